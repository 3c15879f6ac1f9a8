// The card count, the card list, card and die handles and die PCI information.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>

#include "core/jtml/bindings.hpp"
#include "core/jtml/jtml.hpp"
#include "tests/support/simhost.hpp"

namespace {

using simhost::countOf;
using simhost::inChild;
using simhost::Scenario;

const std::string kPkg = "jentor.com/jentor-container-runtime/internal/jtml";

// Card 5 has one die with a jtacc node and PCIe name jtpcie5; card 9 has no die entries.
const std::string kTwoCards = R"(
[[card]]
cardId = 5
type = "JX300"
  [[card.die]]
  jtacc = "jtacc0"
  pcie = ["jtpcie5"]
[[card]]
cardId = 9
type = "JX300"
)";

std::string text(const jcr::Status& s) {
  return s.ok() ? "ok" : s.error().message();
}

// "count=<n> cards=<cardId>,... status=<text>" after a successful Init.
std::string listCards() {
  if (jcr::Status s = jtml::Init(); !s.ok()) return "Init: " + text(s);
  // The result carries the count, the cards read and the status together, so a partial list can
  // come back alongside a failed status.
  jtml::deviceInfoResult r = jtml::deviceInfoGet();
  std::string ids;
  for (const auto& c : r.cards) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(c.cardId);
  }
  return "count=" + std::to_string(r.count) + " cards=" + ids + " status=" + text(r.status);
}

struct ListCase {
  const char* name;
  std::string inventory;
  std::string out;
  bool infoCalled;  // whether jtmlGetCardInfo was called
};

TEST(Queries, CardList) {
  const std::string three = kTwoCards + "[[card]]\ncardId = 11\n";
  // More cards than the least capacity: every one is read.
  std::string many, manyIds;
  // The 100 cards with ids 0 to 99 are more than the 64-record room, so the list must be read past
  // it.
  for (int id = 0; id < 100; ++id) {
    many += "[[card]]\ncardId = " + std::to_string(id) + "\n";
    manyIds += (id ? "," : "") + std::to_string(id);
  }
  // The cases show a list as long as the smaller of the reported count and the records written,
  // with an unwritten record read as zeros. A count above 1024 or a failed count is expected to
  // skip jtmlGetCardInfo.
  const ListCase cases[] = {
      {"two cards in the library's order", kTwoCards, "count=2 cards=5,9 status=ok", true},
      {"fewer written than counted", kTwoCards + "[behaviour]\ncardInfoCount = 1\n",
       "count=2 cards=5 status=ok", true},
      {"more written than counted", kTwoCards + "[behaviour]\ncardInfoCount = 100\n",
       "count=2 cards=5,9 status=ok", true},
      // The library writes all three records: the list has room for them, and keeps one.
      {"more records than counted", three + "[behaviour]\ncardCount = 1\n",
       "count=1 cards=5 status=ok", true},
      {"count above the records", kTwoCards + "[behaviour]\ncardCount = 70\n",
       "count=70 cards=5,9 status=ok", true},
      // A record counted and reported written that the library left alone reads as zeros.
      {"record not written", kTwoCards + "[behaviour]\ncardCount = 3\ncardInfoCount = 3\n",
       "count=3 cards=5,9,0 status=ok", true},
      {"no card", "", "count=0 cards= status=ok", false},
      {"100 cards, more than 64", many, "count=100 cards=" + manyIds + " status=ok", true},
      {"absurd count", kTwoCards + "[behaviour]\ncardCount = 4000000000\n",
       "count=4000000000 cards= status=jtmlGetCardCount reported 4000000000 cards, more than the "
       "1024 this program reads",
       false},
      {"count fails", kTwoCards + "[fail]\njtmlGetCardCount = 3\n",
       "count=2 cards= status=JTML lib func: " + kPkg +
           ".getCount, errorCode: 3, msg: simulated error 3",
       false},
      {"card info fails: the cut list comes with the error",
       kTwoCards + "[fail]\njtmlGetCardInfo = 4\n[behaviour]\ncardInfoCount = 1\n",
       "count=2 cards=5 status=JTML lib func: " + kPkg +
           ".deviceInfoGet, errorCode: 4, msg: simulated error 4",
       true},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario r = inChild(c.inventory, listCards);
    EXPECT_EQ(r.out, c.out);
    // jtmlGetCardInfo is called once, or not at all, whatever the count.
    EXPECT_EQ(countOf(r.trace, "jtmlGetCardInfo\n"), c.infoCalled ? 1 : 0) << r.trace;
    // Exactly one error line is expected when the status comes from a library function, and none
    // otherwise.
    EXPECT_EQ(countOf(r.err, "level=error"),
              c.out.find("JTML lib func") != std::string::npos ? 1 : 0)
        << r.err;
  }
}

// The room for 64 records (232 KB) is handed to the library untouched: reading two cards costs
// a few page faults, not one for every page of the room.
TEST(Queries, CardListTouchesOnlyTheWrittenRecords) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory adds page faults of its own";
#endif
  Scenario r = inChild(kTwoCards, [] {
    if (jcr::Status s = jtml::Init(); !s.ok()) return "Init: " + text(s);
    // Minor page faults are counted around the list call alone.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    jtml::deviceInfoResult list = jtml::deviceInfoGet();
    getrusage(RUSAGE_SELF, &after);
    return std::to_string(list.cards.size()) + " cards, " +
           std::to_string(after.ru_minflt - before.ru_minflt) + " faults";
  });
  long cards = 0, faults = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%ld cards, %ld faults", &cards, &faults), 2) << r.out;
  EXPECT_EQ(cards, 2);
  // Touching every 4 KB page of 232 KB would take about 58 faults, so staying below 24 shows the
  // room was not filled.
  EXPECT_LT(faults, 24) << r.out;
}

TEST(Queries, GetDeviceInfoListDropsTheListOnError) {
  Scenario r = inChild(kTwoCards + "[fail]\njtmlGetCardInfo = 4\n", [] {
    jcr::Status init = jtml::Init();
    // Unlike deviceInfoGet, a failed card query leaves no partial list here, only the error.
    auto list = jtml::GetDeviceInfoList();
    return text(init) + " " + (list.ok() ? "list" : list.error().message());
  });
  EXPECT_EQ(r.out,
            "ok JTML lib func: " + kPkg + ".deviceInfoGet, errorCode: 4, msg: simulated error 4");
}

// "<dev>/<die>/<cardId>/<devIndex>" of getHandle(cardId, die), then the die PCI query's status.
std::string handleOf(int cardId, int die) {
  if (jcr::Status s = jtml::Init(); !s.ok()) return "Init: " + text(s);
  jcr::Result<jtml::handle> h = jtml::getHandle(cardId, die);
  if (!h.ok()) return "getHandle: " + h.error().message();
  // getDiePciInfo fills pci; fieldText reads its fixed-size name field.
  jtml::jtmlPciInfo pci;
  jcr::Status st = h->getDiePciInfo(pci);
  // dev and die print as 1 when non-null, so a full success reads "1/1/5/0".
  return std::to_string(h->dev != 0) + "/" + std::to_string(h->die != 0) + "/" +
         std::to_string(h->cardId) + "/" + std::to_string(h->devIndex) + " pci " +
         jtml::fieldText(pci.pcieCardBaseInfo.name) + ": " + text(st);
}

struct HandleCase {
  const char* name;
  std::string fail;
  int cardId;
  std::string out;
  int dieQueries;  // calls of jtmlGetDieHandleByIndex
};

TEST(Queries, Handles) {
  // An unknown card and a failed card lookup both fail before any die lookup. A failed die PCI
  // query still leaves the handle's values, as "1/1/5/0" shows.
  const HandleCase cases[] = {
      {"card and die", "", 5, "1/1/5/0 pci jtpcie5: ok", 1},
      {"card lookup fails", "jtmlGetCardHandleByCardId = 5", 5,
       "getHandle: JTML lib func: " + kPkg + ".getHandle, errorCode: 5, msg: simulated error 5", 0},
      {"unknown card number", "", 6,
       "getHandle: JTML lib func: " + kPkg + ".getHandle, errorCode: 70004, msg: not found", 0},
      {"die lookup fails", "jtmlGetDieHandleByIndex = 6", 5,
       "getHandle: JTML lib func: " + kPkg + ".getHandle, errorCode: 6, msg: simulated error 6", 1},
      {"die PCI query fails: the record comes with the error", "jtmlGetDiePciInfo = 7", 5,
       "1/1/5/0 pci jtpcie5: JTML lib func: " + kPkg +
           ".handle.getDiePciInfo, errorCode: 7, msg: simulated error 7",
       1},
  };
  for (const HandleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario r =
        inChild(kTwoCards + "[fail]\n" + c.fail + "\n", [&] { return handleOf(c.cardId, 0); });
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(countOf(r.trace, "jtmlGetDieHandleByIndex\n"), c.dieQueries) << r.trace;
  }
}

}  // namespace
