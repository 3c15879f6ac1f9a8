#include "core/devices/devicemap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/devices/render.hpp"
#include "tests/support/simhost.hpp"

namespace jcr {
namespace {

using simhost::count;

// The outcome of getDeviceMap as text: simhost::describe of the map, or "error: <text>".
simhost::Scenario mapOn(const std::string& inventory, bool scope) {
  simhost::Scenario r = simhost::inChild(inventory, [scope] {
    Result<DeviceMap> m = getDeviceMap(scope);
    return m ? simhost::describe(*m) : "error: " + m.error().message();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r;
}

size_t closingLines(const simhost::Scenario& r) {
  return count(r.log, "Shutdown of jtml returned:");
}

TEST(Render, PlainMap) {
  jtml::Device d{
      {4096, 8192, 5, 0}, "5", "JX300", 5, 0, {"jtpcie0", "jtacc0", "dri/renderD128"}, "JX300"};
  jtml::Device e{{}, "", "JT2", 0, 0, {}, "JT2"};
  const std::string dText = "{{4096 8192 5 0} 5 JX300 5 0 [jtpcie0 jtacc0 dri/renderD128] JX300}";
  const std::string eText = "{{0 0 0 0}  JT2 0 0 [] JT2}";
  // Keys in byte order: "10" before "2".
  EXPECT_EQ(plain(DeviceMap{{"2", e}, {"10", e}, {"0.1", d}}),
            "map[0.1:" + dText + " 10:" + eText + " 2:" + eText + "]");
  EXPECT_EQ(plain(DeviceMap{{"0", e}}), "map[0:" + eText + "]");
  EXPECT_EQ(plain(DeviceMap{}), "map[]");
}

// Two JX300 cards, library numbers 5 and 9; the second card's dies carry die numbers 3 and 4.
const char* kTwoJX300 = R"(
[[card]]
cardId = 5
type = "JX300"
pcie = ["jtpcie0", "jtpcie_ver0", "jtpcie_ctl0"]
  [[card.die]]
  jtacc = "jtacc0"
  render = "renderD128"
  video = "jtvideo0"
  [[card.die]]
  jtacc = "jtacc1"
  render = "renderD129"
  video = "jtvideo1"
[[card]]
cardId = 9
type = "JX300"
pcie = ["jtpcie1", "", ""]
  [[card.die]]
  dieIndex = 3
  jtacc = "jtacc2"
  render = "renderD130"
  video = "jtvideo2"
  [[card.die]]
  dieIndex = 4
  jtacc = "jtacc3"
  render = "renderD131"
  video = ""
)";

TEST(GetDeviceMap, JX300CardsBothScopes) {
  const std::string card0 =
      "0 5 JX300 5 0 [jtpcie0 jtpcie_ver0 jtpcie_ctl0 jtacc0 dri/renderD128 jtvideo0 jtacc1 "
      "dri/renderD129 jtvideo1]\n";
  const std::string card1 =
      "1 9 JX300 9 0 [jtpcie1 jtacc2 dri/renderD130 jtvideo2 jtacc3 dri/renderD131]\n";
  simhost::Scenario cards = mapOn(kTwoJX300, false);
  EXPECT_EQ(cards.out, card0 + card1);

  simhost::Scenario dies = mapOn(kTwoJX300, true);
  EXPECT_EQ(dies.out,
            card0 +
                "0.0 5-0 JX300 5 0 [jtpcie0 jtpcie_ver0 jtpcie_ctl0 jtacc0 dri/renderD128 "
                "jtvideo0]\n"
                "0.1 5-1 JX300 5 1 [jtpcie0 jtpcie_ver0 jtpcie_ctl0 jtacc1 dri/renderD129 "
                "jtvideo1]\n" +
                card1 +
                "1.0 9-3 JX300 9 3 [jtpcie1 jtacc2 dri/renderD130 jtvideo2]\n"
                "1.1 9-4 JX300 9 4 [jtpcie1 jtacc3 dri/renderD131]\n");

  // One line per card, the family line and the closing line; no line for dies or the map.
  // Card handles of the simulated library are 0xCA00 + position, die handles (position+1)<<32.
  for (const simhost::Scenario* r : {&cards, &dies}) {
    ASSERT_EQ(r->log.size(), 4u);
    EXPECT_EQ(r->log[0], "deviceCardType: JX300");
    EXPECT_EQ(r->log[1], "[device 0]::: {{51712 4294967296 5 0} " +
                             card0.substr(2, card0.size() - 3) + " JX300}");
    EXPECT_EQ(r->log[2], "[device 1]::: {{51713 8589934592 9 0} " +
                             card1.substr(2, card1.size() - 3) + " JX300}");
    EXPECT_EQ(r->log[3], "Shutdown of jtml returned:<nil>");
    EXPECT_EQ(count(r->trace, "jtmlShutDown"), 1u);
  }
}

// One JT24 card with two dies whose PCIe nodes come from each die's own PCI information.
const std::string kJT24 = simhost::slurp(JCR_SOURCE_DIR "/tests/data/hosts/one-jt24.toml");

TEST(GetDeviceMap, JT24CardCarriesAllDieNodes) {
  const std::string die0 = "3-0 JT24 3 0 [jtpcie0 jtpcie_ctl jtacc0 dri/renderD128 jtvideo0]";
  const std::string die1 = "3-1 JT24 3 1 [jtpcie1 jtpcie_ctl jtacc1 dri/renderD129 jtvideo1]";
  // Die record 0 with the nodes of both dies, duplicates kept.
  const std::string card =
      "3-0 JT24 3 0 [jtpcie0 jtpcie_ctl jtacc0 dri/renderD128 jtvideo0 jtpcie1 jtpcie_ctl jtacc1 "
      "dri/renderD129 jtvideo1]";
  simhost::Scenario all = mapOn(kJT24, false);
  EXPECT_EQ(all.out, "0 " + card + "\n");
  simhost::Scenario die = mapOn(kJT24, true);
  EXPECT_EQ(die.out, "0 " + card + "\n0.0 " + die0 + "\n0.1 " + die1 + "\n");

  // The trace lines, with the simulated library's card and die handles blanked.
  std::vector<std::string> log;
  for (std::string l : die.log) {
    for (size_t at = l.find("{{"); at != std::string::npos; at = l.find("{{", at + 2)) {
      size_t second = l.find(' ', l.find(' ', at) + 1);
      l.replace(at + 2, second - at - 2, 1, 'h');
    }
    log.push_back(l);
  }
  const std::string rec0 =
      "{{h 3 0} 3-0 JT24 3 0 [jtpcie0 jtpcie_ctl jtacc0 dri/renderD128 jtvideo0] JT24}";
  const std::string rec1 =
      "{{h 3 1} 3-1 JT24 3 1 [jtpcie1 jtpcie_ctl jtacc1 dri/renderD129 jtvideo1] JT24}";
  const std::string whole =
      "{{h 3 0} 3-0 JT24 3 0 [jtpcie0 jtpcie_ctl jtacc0 dri/renderD128 jtvideo0 jtpcie1 "
      "jtpcie_ctl jtacc1 dri/renderD129 jtvideo1] JT24}";
  EXPECT_EQ(log,
            (std::vector<std::string>{
                "deviceCardType: JT24",
                ">>>>jentorDeviceListDie 0.0::: " + rec0,
                ">>>>jentorDeviceListDie 0.1::: " + rec1,
                ">>>>jentorDeviceListAll 0::: map[0:" + whole + "]",
                ">>>>jentorDeviceList ::: map[0:" + whole + " 0.0:" + rec0 + " 0.1:" + rec1 + "]",
                "Shutdown of jtml returned:<nil>",
            }));
  // With scope false the closing map line shows the card entries only.
  EXPECT_EQ(count(all.log, ">>>>jentorDeviceList ::: map[0:{{"), 1u);
  EXPECT_EQ(all.log.at(4).find(" 0.0:"), std::string::npos);
}

TEST(GetDeviceMap, JT24CardWithoutDies) {
  const std::string inventory = R"(
[[card]]
cardId = 4
type = "JT24"
pcie = ["cardpcie", "", ""]
dieNum = 0
  [[card.die]]
  pcie = ["jtpcie0", "jtpcie_ver0", ""]
)";
  EXPECT_EQ(mapOn(inventory, false).out, "0 4 JT24 4 0 [jtpcie0 jtpcie_ver0]\n");
  EXPECT_EQ(mapOn(inventory, true).out,
            "0 4 JT24 4 0 [jtpcie0 jtpcie_ver0]\n0.0 4 JT24 4 0 [jtpcie0 jtpcie_ver0]\n");
}

TEST(GetDeviceMap, FirstCardDecidesTheFamily) {
  // A JT24 first card takes the second card, of another type, through the JT24 builders:
  // its entry is die record 0 (UUID "9-0") with its die's own PCIe nodes.
  const std::string mixed = R"(
[[card]]
cardId = 5
type = "JT24"
  [[card.die]]
  jtacc = "jtacc0"
  render = "renderD128"
  pcie = ["jtpcie0", "", ""]
[[card]]
cardId = 9
type = "JX300"
pcie = ["cardpcie1", "", ""]
  [[card.die]]
  jtacc = "jtacc1"
  render = "renderD129"
  pcie = ["jtpcie1", "", ""]
)";
  EXPECT_EQ(mapOn(mixed, false).out,
            "0 5-0 JT24 5 0 [jtpcie0 jtacc0 dri/renderD128]\n"
            "1 9-0 JX300 9 0 [jtpcie1 jtacc1 dri/renderD129]\n");

  // Anything but the exact four bytes JT24 is the JX300 family: card entries are card-wide.
  const struct {
    const char* name;
    std::string type, entry;
  } cases[] = {
      {"lower case", "jt24", "0 6 jt24 6 0 [cardpcie jtacc0 dri/renderD128]\n"},
      {"trailing blank", "JT24 ", "0 6 JT24  6 0 [cardpcie jtacc0 dri/renderD128]\n"},
      {"further character", "JT240", "0 6 JT240 6 0 [cardpcie jtacc0 dri/renderD128]\n"},
      {"prefix only", "JT2", "0 6 JT2 6 0 [cardpcie jtacc0 dri/renderD128]\n"},
      {"empty name", "", "0 6 JT2 6 0 [cardpcie jtacc0 dri/renderD128]\n"},
  };
  for (const auto& c : cases) {
    std::string inventory = "[[card]]\ncardId = 6\ntype = \"" + c.type +
                            "\"\npcie = [\"cardpcie\", \"\", \"\"]\n"
                            "  [[card.die]]\n  jtacc = \"jtacc0\"\n  render = \"renderD128\"\n  "
                            "pcie = [\"diepcie\", \"\", \"\"]\n";
    simhost::Scenario r = mapOn(inventory, false);
    EXPECT_EQ(r.out, c.entry) << c.name;
    EXPECT_EQ(count(r.trace, "jtmlGetDiePciInfo"), 0u) << c.name;
  }
}

TEST(GetDeviceMap, HostWithoutCards) {
  for (bool scope : {false, true}) {
    simhost::Scenario r = mapOn("", scope);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.log, std::vector<std::string>{"Shutdown of jtml returned:<nil>"});
  }
}

TEST(GetDeviceMap, Failures) {
  const struct {
    const char* name;
    std::string inventory;
    bool scope;
    const char* errorCode;  // part of the returned error's text
    size_t closing;         // closing lines written
  } cases[] = {
      {"Init fails", std::string(kTwoJX300) + "[fail]\njtmlInit = 21\n", true, "errorCode: 21", 0},
      {"library cannot initialise", std::string(kTwoJX300) + "[fail]\njtmlInit = 70005\n", false,
       "could not load JTML library", 0},
      {"card count fails", std::string(kTwoJX300) + "[fail]\njtmlGetCardCount = 11\n", true,
       "errorCode: 11", 1},
      {"card list fails", std::string(kTwoJX300) + "[fail]\njtmlGetCardInfo = 12\n", false,
       "errorCode: 12", 1},
      {"first card's handle fails",
       std::string(kTwoJX300) + "[fail]\njtmlGetCardHandleByCardId = 13\n", false, "errorCode: 13",
       1},
      // Calls: family choice 1, card 0 2, its dies 3 and 4, card 1 5, its first die 6.
      {"second JX300 card's die list fails",
       std::string(kTwoJX300) + "[fail]\njtmlGetDieHandleByIndex = { status = 14, call = 6 }\n",
       true, "errorCode: 14", 1},
      // The second card's first die is the third PCI information query.
      {"second JT24 card's die list fails", std::string(kJT24) + R"(
[[card]]
cardId = 4
type = "JT24"
  [[card.die]]
  jtacc = "jtacc2"
[fail]
jtmlGetDiePciInfo = { status = 15, call = 3 }
)",
       false, "errorCode: 15", 1},
      {"card with 17 dies", "[[card]]\ncardId = 1\ntype = \"JX300\"\ndieNum = 17\n", false, "16",
       1},
  };
  for (const auto& c : cases) {
    simhost::Scenario r = mapOn(c.inventory, c.scope);
    EXPECT_TRUE(r.out.starts_with("error: ")) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find(c.errorCode), std::string::npos) << c.name << ": " << r.out;
    EXPECT_EQ(closingLines(r), c.closing) << c.name;
    EXPECT_EQ(count(r.trace, "jtmlShutDown"), c.closing) << c.name;
  }
}

// Texts from the library cannot break the trace lines: each record stays on its own line.
TEST(GetDeviceMap, LibraryTextsAreEscapedInTraceLines) {
  simhost::Scenario r = mapOn(R"(
[[card]]
cardId = 3
type = "JX\nforged\n"
pcie = ["a\tb", "", ""]
  [[card.die]]
  jtacc = "x\u2028y\r"
  render = ""
  video = ""
)",
                              false);
  const std::string type = "JX\\nforged\\n";
  EXPECT_EQ(r.log, (std::vector<std::string>{"deviceCardType: " + type,
                                             "[device 0]::: {{51712 4294967296 3 0} 3 " + type +
                                                 " 3 0 [a\\tb x\\u2028y\\u000d] " + type + "}",
                                             "Shutdown of jtml returned:<nil>"}));
}

TEST(GetDeviceMap, FailingShutdownLeavesTheResult) {
  simhost::Scenario r = mapOn(std::string(kTwoJX300) + "[fail]\njtmlShutDown = 16\n", false);
  EXPECT_EQ(r.out.substr(0, 4), "0 5 ");
  ASSERT_EQ(closingLines(r), 1u);
  const std::string& line = r.log.back();
  EXPECT_TRUE(line.starts_with("Shutdown of jtml returned:JTML lib func: ")) << line;
  EXPECT_NE(line.find("errorCode: 16"), std::string::npos) << line;
}

}  // namespace
}  // namespace jcr
