// Device records of JX300-family and JT24 cards, built from what the simulated library reports.
#include <gtest/gtest.h>

#include "core/jtml/jtml.hpp"
#include "tests/support/simhost.hpp"

namespace {

using simhost::countOf;
using simhost::inChild;
using simhost::Scenario;

// The package path that the wrappers put in library error texts; the cases compare those texts
// whole.
const std::string kPkg = "jentor.com/jentor-container-runtime/internal/jtml";
// Every die count above 16 is expected to give this same text, whether dieNum is 17 or 4000000000.
const std::string kIndexError = "index out of range [16] with length 16";

// Selects the builder that build() runs: card runs NewDevice, dies runs NewDieDevice, jt24 runs
// JT24NewDieDevice.
enum class Builder { card, dies, jt24 };

std::string describe(const jtml::Device& d) {
  std::string paths;
  for (const std::string& p : d.Paths) paths += (paths.empty() ? "" : ",") + p;
  // A record reads like "5-2 die=2 idx=2 dev=5 type=JX300/JX300 paths=…", with CardType before the
  // slash and Model after it. " (zero handle)" is added when either handle is null, so expected
  // texts without it show both handles were set.
  return d.UUID + " die=" + std::to_string(d.DieID) + " idx=" + std::to_string(d.handle.devIndex) +
         " dev=" + std::to_string(d.DeviceID) + " type=" + d.CardType + "/" + d.Model +
         " paths=" + paths + (d.handle.dev && d.handle.die ? "" : " (zero handle)");
}

// Builds the records of the inventory's first card; one line per record, or the error.
std::string build(Builder which) {
  // A failed Init comes back as the output text rather than failing the test here, so it shows up
  // in the compared result.
  if (jcr::Status s = jtml::Init(); !s.ok()) return "Init: " + s.error().message();
  auto cards = jtml::GetDeviceInfoList();
  // A failed list and an empty list both read "no card". Only the first card of the inventory is
  // ever built.
  if (!cards.ok() || cards->empty()) return "no card";
  const jtml::jtmlJX300CardInfo& card = (*cards)[0];
  std::vector<jtml::Device> records;
  if (which == Builder::card) {
    jcr::Result<jtml::Device> d = jtml::NewDevice(card);
    if (!d.ok()) return "error: " + d.error().message();
    records.push_back(*d);
  } else {
    // Both die builders return a list, and on failure only the error message is kept, not any
    // records.
    auto list = which == Builder::dies ? jtml::NewDieDevice(card) : jtml::JT24NewDieDevice(card);
    if (!list.ok()) return "error: " + list.error().message();
    records = *list;
  }
  std::string out;
  for (const jtml::Device& d : records) out += describe(d) + "\n";
  return out;
}

struct Case {
  const char* name;
  std::string inventory;
  Builder builder;
  std::string out;
};

// Each case runs in its own child with its own simulated inventory. SCOPED_TRACE labels any
// failure with the case name, and the child must exit with 0.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario r = inChild(c.inventory, [&] { return build(c.builder); });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

// Two dies; the first entry's dieIndex (2) differs from its slot, the second has no jtacc node.
const std::string kJX300 = R"(
[[card]]
cardId = 5
type = "JX300"
pcie = ["jtpcie0", "jtpcie_ver0", "jtpcie_ctl0"]
  [[card.die]]
  dieIndex = 2
  jtacc = "jtacc0"
  render = "renderD128"
  video = "jtvideo0"
  [[card.die]]
  render = "renderD129"
  video = "jtvideo1"
)";

// The card gets cardId 4 and a type only if fields gives one. The cases show that a missing or
// empty type comes out as JT2/JT2.
std::string card(const std::string& fields) {
  return "[[card]]\ncardId = 4\n" + fields + "\n";
}
// Sixteen die entries named jtacc0 to jtacc15 with no other nodes. Prefixing "dieNum = 17" makes
// the count one more than the entries.
std::string sixteenDies() {
  std::string s;
  for (int i = 0; i < 16; ++i)
    s += "  [[card.die]]\n  jtacc = \"jtacc" + std::to_string(i) + "\"\n";
  return s;
}

TEST(JX300Builders, Records) {
  const std::string pcie = "jtpcie0,jtpcie_ver0,jtpcie_ctl0";
  // A 35-character type, 32 T's then XYZ, is expected to come back as only the 32 T's. Likewise
  // the 68-character node "<64 n>more" comes back as the 64 n's.
  const std::string full(32, 'T');
  const std::string longName(64, 'n');
  // In the dies case, the first record takes die 2 from dieIndex but its nodes from slot 0, and
  // the second, having no dieIndex, is die 1. With dieNum = 0, the card builder lists the card's
  // PCIe names without the empty one and without the die's jtacc x, while the die builder returns
  // no records.
  runCases({
      {"card-wide record of two dies", kJX300, Builder::card,
       "5 die=0 idx=0 dev=5 type=JX300/JX300 paths=" + pcie +
           ",jtacc0,dri/renderD128,jtvideo0,dri/renderD129,jtvideo1\n"},
      {"die records take their number from dieIndex and their nodes from the slot", kJX300,
       Builder::dies,
       "5-2 die=2 idx=2 dev=5 type=JX300/JX300 paths=" + pcie +
           ",jtacc0,dri/renderD128,jtvideo0\n" +
           "5-1 die=1 idx=1 dev=5 type=JX300/JX300 paths=" + pcie + ",dri/renderD129,jtvideo1\n"},
      {"empty type name", card("type = \"\""), Builder::card,
       "4 die=0 idx=0 dev=4 type=JT2/JT2 paths=\n"},
      {"type name filling the field", card("type = \"" + full + "XYZ\""), Builder::card,
       "4 die=0 idx=0 dev=4 type=" + full + "/" + full + " paths=\n"},
      {"node name filling the field",
       card("pcie = [\"" + longName + "\"]\n  [[card.die]]\n  jtacc = \"" + longName + "more\""),
       Builder::dies,
       "4-0 die=0 idx=0 dev=4 type=JT2/JT2 paths=" + longName + "," + longName + "\n"},
      {"no die: card-wide",
       card("pcie = [\"a\", \"\", \"c\"]\ndieNum = 0\n  [[card.die]]\n  jtacc = \"x\""),
       Builder::card, "4 die=0 idx=0 dev=4 type=JT2/JT2 paths=a,c\n"},
      {"no die: empty list", card("pcie = [\"a\"]\ndieNum = 0"), Builder::dies, ""},
      {"no PCIe names: die nodes first", card("[[card.die]]\nvideo = \"v\""), Builder::card,
       "4 die=0 idx=0 dev=4 type=JT2/JT2 paths=v\n"},
      {"16 dies is the most", card(sixteenDies()), Builder::card,
       "4 die=0 idx=0 dev=4 type=JT2/JT2 paths=jtacc0,jtacc1,jtacc2,jtacc3,jtacc4,jtacc5,jtacc6,"
       "jtacc7,jtacc8,jtacc9,jtacc10,jtacc11,jtacc12,jtacc13,jtacc14,jtacc15\n"},
      {"17 dies: card-wide", card("dieNum = 17\n" + sixteenDies()), Builder::card,
       "error: " + kIndexError},
      {"17 dies: die list", card("dieNum = 17\n" + sixteenDies()), Builder::dies,
       "error: " + kIndexError},
      {"absurd die count", card("dieNum = 4000000000\n" + sixteenDies()), Builder::dies,
       "error: " + kIndexError},
      {"handle lookup fails",
       kJX300 + "[fail]\njtmlGetDieHandleByIndex = { status = 8, call = 2 }\n", Builder::dies,
       "error: JTML lib func: " + kPkg + ".getHandle, errorCode: 8, msg: simulated error 8"},
  });
}

TEST(JX300Builders, NoRecordIsBuiltForSlot16) {
  Scenario r = inChild(card("dieNum = 17\n" + sixteenDies()), [] { return build(Builder::dies); });
  EXPECT_EQ(r.out, "error: " + kIndexError);
  // Exactly 16 die-handle lookups happen. Slots 0 to 15 are looked up first and slot 16 then
  // fails, so no check on dieNum stops the build before any lookup.
  EXPECT_EQ(countOf(r.trace, "jtmlGetDieHandleByIndex\n"), 16) << r.trace;
  EXPECT_EQ(r.err, "");  // nothing shown for JX300 records
}

// Two dies whose entries carry dieIndex 7 and 9; the card's own PCIe names must never appear.
const std::string kJT24 = simhost::slurp(JCR_SOURCE_DIR "/tests/data/hosts/one-jt24.toml");

// Here dies are numbered by slot, not by their dieIndex 7 and 9, and their PCIe nodes come from
// each die's own pcie list. With no die, the single record takes only die 0's non-empty PCIe
// names, without its jtacc0.
TEST(JT24Builders, Records) {
  runCases({
      {"die number from the slot, PCIe nodes from the die", kJT24, Builder::jt24,
       "3-0 die=0 idx=0 dev=3 type=JT24/JT24 "
       "paths=jtpcie0,jtpcie_ctl,jtacc0,dri/renderD128,jtvideo0\n"
       "3-1 die=1 idx=1 dev=3 type=JT24/JT24 "
       "paths=jtpcie1,jtpcie_ctl,jtacc1,dri/renderD129,jtvideo1\n"},
      {"no die: one card-wide record with die 0's PCIe nodes",
       "[[card]]\ncardId = 7\ntype = \"JT24\"\npcie = [\"cardpcie\"]\ndieNum = 0\n"
       "  [[card.die]]\n  jtacc = \"jtacc0\"\n  pcie = [\"\", \"jtpcie_ver0\"]\n",
       Builder::jt24, "7 die=0 idx=0 dev=7 type=JT24/JT24 paths=jtpcie_ver0\n"},
      {"dies sharing PCIe names each list them",
       "[[card]]\ncardId = 7\ntype = \"JT24\"\n"
       "  [[card.die]]\n  pcie = [\"p\", \"v\"]\n  [[card.die]]\n  pcie = [\"p\", \"v\"]\n",
       Builder::jt24,
       "7-0 die=0 idx=0 dev=7 type=JT24/JT24 paths=p,v\n7-1 die=1 idx=1 dev=7 type=JT24/JT24 "
       "paths=p,v\n"},
      {"17 dies", card("type = \"JT24\"\ndieNum = 17\n" + sixteenDies()), Builder::jt24,
       "error: " + kIndexError},
      {"card handle fails", kJT24 + "[fail]\njtmlGetCardHandleByCardId = 2\n", Builder::jt24,
       "error: JTML lib func: " + kPkg + ".getHandle, errorCode: 2, msg: simulated error 2"},
  });
}

TEST(JT24Builders, InfoLinePerRecord) {
  // The JT24 builder writes one info line per record to standard error. The record's paths appear
  // in the quoted msg, so their quotes show up as \" in the line.
  Scenario r = inChild(kJT24, [] { return build(Builder::jt24); });
  std::vector<std::string> shown = simhost::lines(r.err);
  // The inventory's two dies give two lines, one per record in slot order.
  ASSERT_EQ(shown.size(), 2u) << r.err;
  EXPECT_NE(
      shown[0].find(" level=info msg=\"devicePath:[]string{\\\"jtpcie0\\\", \\\"jtpcie_ctl\\\", "
                    "\\\"jtacc0\\\", \\\"dri/renderD128\\\", \\\"jtvideo0\\\"}\""),
      std::string::npos)
      << shown[0];
  EXPECT_NE(shown[1].find("msg=\"devicePath:[]string{\\\"jtpcie1\\\", \\\"jtpcie_ctl\\\", "
                          "\\\"jtacc1\\\", \\\"dri/renderD129\\\", \\\"jtvideo1\\\"}\""),
            std::string::npos)
      << shown[1];
}

TEST(JT24Builders, FailingSecondDieFailsTheList) {
  // call = 2 makes the second die's PCI query fail while the first succeeds.
  Scenario r = inChild(kJT24 + "[fail]\njtmlGetDiePciInfo = { status = 7, call = 2 }\n",
                       [] { return build(Builder::jt24); });
  // The whole list fails: the first die's record, already built, is not returned.
  EXPECT_EQ(r.out, "error: JTML lib func: " + kPkg +
                       ".handle.getDiePciInfo, errorCode: 7, msg: simulated error 7");
  // The first die's info line, then the failure's error line; no info line after the failure.
  EXPECT_EQ(countOf(r.err, "level=info"), 1) << r.err;
  EXPECT_EQ(countOf(r.err, "level=error"), 1) << r.err;
}

TEST(JT24Builders, NoRecordIsBuiltForSlot16) {
  Scenario r = inChild(card("type = \"JT24\"\ndieNum = 17\n" + sixteenDies()),
                       [] { return build(Builder::jt24); });
  EXPECT_EQ(r.out, "error: " + kIndexError);
  // The 16 PCI queries and 16 info lines show that slots 0 to 15 are each built and logged before
  // slot 16 fails.
  EXPECT_EQ(countOf(r.trace, "jtmlGetDiePciInfo\n"), 16) << r.trace;
  EXPECT_EQ(countOf(r.err, "level=info"), 16) << r.err;
}

}  // namespace
