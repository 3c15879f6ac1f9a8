/*
 * Tests device selection. parseDevices splits a visible-devices value on commas, trims Unicode
 * white space from each item with trimSpace, and drops repeats with removeDuplication.
 * getPciePaths maps the items to /dev node paths, and nodePath checks each node name the
 * management library reports. simhost runs each getPciePaths call in a child process against a
 * TOML inventory and records a trace of library calls. Tests count entries in that trace to check
 * the library is started and released once.
 */
#include "core/devices/selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/simhost.hpp"

namespace jcr {
namespace {

using List = std::vector<std::string>;

struct ParseCase {
  const char* name;
  std::string value;
  List ids;
};

TEST(ParseDevices, Table) {
  // Only commas split. Empty items are kept, and repeats are dropped with the first occurrence
  // keeping its place, so ",," gives three empty items that collapse to {""}. There is no case
  // folding or numeric reading, and every value parses without error.
  const ParseCase cases[] = {
      {"keyword", "all", {"all"}},
      {"keyword in white space", " \t\nall\r\n ", {"all"}},
      {"keyword in wide white space",
       "\xC2\xA0"
       "all"
       "\xE3\x80\x80",
       {"all"}},
      {"two cards", "0,1", {"0", "1"}},
      {"items trimmed, repeat dropped", " 1 , 0 ,\t1 ", {"1", "0"}},
      {"same die thrice", "0.1,0.1,0.1", {"0.1"}},
      {"empty item kept", "0,,1", {"0", "", "1"}},
      {"trailing comma", "0,", {"0", ""}},
      {"leading comma", ",0", {"", "0"}},
      {"only commas", ",,", {""}},
      {"blanks only", "   ", {""}},
      {"empty value", "", {""}},
      {"upper-case keyword", "ALL", {"ALL"}},
      {"mixed-case keyword", "All", {"All"}},
      {"keyword inside a list", "all,0", {"all", "0"}},
      {"keyword with a trailing comma", "all,", {"all", ""}},
      {"keyword with inner blank", "a ll", {"a ll"}},
      {"blank inside an identifier", "0 1", {"0 1"}},
      {"semicolon does not split", "0;1", {"0;1"}},
      {"no numeric reading", "00,0,+0", {"00", "0", "+0"}},
      {"wide space around items",
       "\xC2\x85"
       "0"
       "\xE2\x80\xA8,\xE2\x80\x8A"
       "1",
       {"0", "1"}},
  };
  for (const ParseCase& c : cases) {
    Result<List> got = parseDevices(c.value);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.ids) << c.name;
  }
}

TEST(TrimSpace, EveryUnicodeSpaceAtBothEndsOnly) {
  const char* spaces[] = {"\t",           "\n",           "\v",
                          "\f",           "\r",           " ",
                          "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                          "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                          "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                          "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Each space is doubled at both ends and appears once inside, so the ends are stripped
  // completely while "x" + w + "y" keeps its inner space.
  for (const char* s : spaces) {
    std::string w(s);
    EXPECT_EQ(trimSpace(w + w + "x" + w + "y" + w + w), "x" + w + "y") << "space " << w;
  }
}

TEST(TrimSpace, WhatIsNotWhiteSpaceStays) {
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"zero-width space U+200B",
       "\xE2\x80\x8B"
       "0",
       "\xE2\x80\x8B"
       "0"},
      {"U+200C after U+200A", "0\xE2\x80\x8C", "0\xE2\x80\x8C"},
      {"NUL",
       std::string("\0"
                   "0",
                   2),
       std::string("\0"
                   "0",
                   2)},
      {"other control characters",
       "\x01"
       "0\x1F",
       "\x01"
       "0\x1F"},
      {"lone lead byte", "\xC2", "\xC2"},
      {"lone continuation byte", "\x85 ", "\x85"},
      {"truncated sequence", " \xE2\x80", "\xE2\x80"},
      {"overlong encoding of a blank",
       "\xC0\xA0"
       "0",
       "\xC0\xA0"
       "0"},
      {"invalid lead before a valid space", "0\xE2\xC2\xA0", "0\xE2"},
      {"space with a continuation byte too many", "0\xE2\x80\x80\x80", "0\xE2\x80\x80\x80"},
      {"stray continuation bytes before a space", "0\x80\x80\xE2\x80\x80", "0\x80\x80"},
      {"continuation bytes only", "\x80\x80\x80\x80", "\x80\x80\x80\x80"},
  };
  // Control characters, NUL and broken UTF-8 are not white space. A valid space at the end is
  // still trimmed after stray or invalid bytes, which stay. A space followed by an extra
  // continuation byte does not end the text, so nothing is trimmed.
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.name;
}

TEST(RemoveDuplication, FirstOccurrenceKeptInOrder) {
  // Empty strings are compared like any other item. Only first occurrences survive, in their
  // original order.
  EXPECT_EQ(removeDuplication({}), List{});
  EXPECT_EQ(removeDuplication({"b", "a", "b", "", "a", "", "c"}), (List{"b", "a", "", "c"}));
  // Equal means same length and bytes: an embedded NUL makes a different text.
  EXPECT_EQ(removeDuplication({"a", std::string("a\0", 2), "a"}),
            (List{"a", std::string("a\0", 2)}));
}

TEST(ParseDevices, MegabyteOfDistinctIdentifiers) {
  std::string value;
  size_t n = 0;
  // The loop stops once the value reaches 2^20 bytes, so n distinct items "0" to "n-1" must all
  // come back in order.
  for (; value.size() < (1u << 20); ++n) {
    if (n > 0) value += ',';
    value += std::to_string(n);
  }
  Result<List> got = parseDevices(value);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), n);
  EXPECT_EQ(got->front(), "0");
  EXPECT_EQ(got->back(), std::to_string(n - 1));
}

TEST(ParseDevices, StrangeBytesAreIdentifiers) {
  const char raw[] = "\xFF\xFE,\x00,\x1B[0m,\xC2";
  std::string value(raw, sizeof raw - 1);
  // Bytes that are not text, a NUL and an escape sequence are items like any other. The lone lead
  // byte is kept because it is no space.
  Result<List> got = parseDevices(value);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (List{"\xFF\xFE", std::string(1, '\0'), "\x1B[0m", "\xC2"}));
}

// Node path lists, on the end-to-end tests' host: two cards (library numbers 3 and 7) of two dies
// each.
const std::string kTwoCards = simhost::slurp(JCR_SOURCE_DIR "/tests/data/hosts/two-cards.toml");

// The outcome of getPciePaths as text: the paths one a line, or "error: <text>".
std::string paths(std::string_view value) {
  // Each path gets its own newline, so an empty list gives empty text, which differs from any
  // error line.
  Result<List> r = getPciePaths(value);
  if (!r) return "error: " + r.error().message();
  std::string s;
  for (const std::string& p : *r) s += p + "\n";
  return s;
}

simhost::Scenario pathsOn(const std::string& inventory, std::string value) {
  // The check on the exit code fails the test if the child crashed, and the child's stderr is
  // shown.
  simhost::Scenario r = simhost::inChild(inventory, [&] { return paths(value); });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r;
}

List sortedTail(const std::string& out) {
  List l = simhost::lines(out);
  // The first line, the control node, stays in place and the rest are sorted. min keeps begin() +
  // 1 within range when the output is empty.
  std::sort(l.begin() + std::min<size_t>(1, l.size()), l.end());
  return l;
}

TEST(GetPciePaths, KeywordTakesEveryCardOnce) {
  for (const char* value : {"all", " all\t"}) {
    simhost::Scenario r = pathsOn(kTwoCards, value);
    EXPECT_EQ(sortedTail(r.out),
              (List{"/dev/jttools", "/dev/dri/renderD128", "/dev/dri/renderD129",
                    "/dev/dri/renderD130", "/dev/dri/renderD131", "/dev/jtacc0", "/dev/jtacc1",
                    "/dev/jtacc2", "/dev/jtacc3", "/dev/jtpcie0", "/dev/jtpcie1",
                    "/dev/jtpcie_ctl0", "/dev/jtpcie_ctl1", "/dev/jtpcie_ver0", "/dev/jtpcie_ver1",
                    "/dev/jtvideo0", "/dev/jtvideo1", "/dev/jtvideo2", "/dev/jtvideo3"}))
        << value;
    // Card entries only: one die-handle query for the family choice and one per card-wide
    // record, none for die records.
    EXPECT_EQ(simhost::count(r.trace, "jtmlGetDieHandleByIndex"), 3u) << value;
    // The library is started and released once.
    EXPECT_EQ(simhost::count(r.trace, "jtmlInit"), 1u);
    EXPECT_EQ(simhost::count(r.trace, "jtmlShutDown"), 1u);
  }
}

TEST(GetPciePaths, ChosenDevices) {
  const struct {
    const char* value;
    List paths;  // the control node, then the rest sorted
  } cases[] = {
      {"1",
       {"/dev/jttools", "/dev/dri/renderD130", "/dev/dri/renderD131", "/dev/jtacc2", "/dev/jtacc3",
        "/dev/jtpcie1", "/dev/jtpcie_ctl1", "/dev/jtpcie_ver1", "/dev/jtvideo2", "/dev/jtvideo3"}},
      // A card with one of its dies: the die's nodes are the card's, each comes once.
      {"0,0.1",
       {"/dev/jttools", "/dev/dri/renderD128", "/dev/dri/renderD129", "/dev/jtacc0", "/dev/jtacc1",
        "/dev/jtpcie0", "/dev/jtpcie_ctl0", "/dev/jtpcie_ver0", "/dev/jtvideo0", "/dev/jtvideo1"}},
      {"0.1, 0.1",
       {"/dev/jttools", "/dev/dri/renderD129", "/dev/jtacc1", "/dev/jtpcie0", "/dev/jtpcie_ctl0",
        "/dev/jtpcie_ver0", "/dev/jtvideo1"}},
  };
  // A die alone brings only its own nodes plus its card's card-wide nodes, and the control node
  // always comes first.
  for (const auto& c : cases)
    EXPECT_EQ(sortedTail(pathsOn(kTwoCards, c.value).out), c.paths) << c.value;
}

TEST(GetPciePaths, NodeNamedLikeTheControlNodeComesOnce) {
  std::string inventory = R"(
[[card]]
cardId = 1
type = "JX300"
pcie = ["jttools", "jtpcie0", ""]
)";
  // The card's "jttools" name matches the control node and is not listed twice, and the empty
  // third name gives no path.
  EXPECT_EQ(pathsOn(inventory, "0").out, "/dev/jttools\n/dev/jtpcie0\n");
  EXPECT_EQ(pathsOn(inventory, "all").out, "/dev/jttools\n/dev/jtpcie0\n");
}

TEST(GetPciePaths, DeviceNotFound) {
  std::string megabyte;
  for (size_t n = 100; megabyte.size() < (1u << 20); ++n) megabyte += std::to_string(n) + ",";
  // The library's card numbers (3 and 7) are no identifiers.
  const char* values[] = {"0,",  ",0",    "0,2", "3",    "7",        "0.2",
                          "ALL", "all,0", "00",  "0 .1", "\xFF,\x01"};
  for (const char* v : values) {
    simhost::Scenario r = pathsOn(kTwoCards, v);
    EXPECT_EQ(r.out, "error: device not found") << v;
    // The map was built, and the library released, before the lookup failed.
    EXPECT_EQ(simhost::count(r.trace, "jtmlShutDown"), 1u) << v;
  }
  EXPECT_EQ(pathsOn(kTwoCards, megabyte).out, "error: device not found");
}

TEST(NodePath, NamesStayBelowDev) {
  const std::string tail = "; check the management library (libjtml.so) that reports it";
  const std::string odd =
      ", a control or non-text character that engines refuse or misread in a path" + tail;
  const struct {
    const char* name;
    const char* id;
    std::string node;
    std::string want;  // the path, or the error
  } cases[] = {
      {"plain", "0", "jtacc0", "/dev/jtacc0"},
      {"subdirectory", "0.1", "dri/renderD128", "/dev/dri/renderD128"},
      {"dots inside names", "1", "..x/y..", "/dev/..x/y.."},
      {"empty", "0", "", "node name \"\" of card 0 is empty" + tail},
      {"parent", "0", "../sda",
       "node name \"../sda\" of card 0 has a \"..\" part, which leads out of /dev" + tail},
      {"parent inside", "0.1", "dri/../mem",
       "node name \"dri/../mem\" of die 0.1 has a \"..\" part, which leads out of /dev" + tail},
      {"parent at the end", "2", "dri/..",
       "node name \"dri/..\" of card 2 has a \"..\" part, which leads out of /dev" + tail},
      {"far out", "0", "../../etc/x",
       "node name \"../../etc/x\" of card 0 has a \"..\" part, which leads out of /dev" + tail},
      {"absolute", "0.0", "/dev/sda",
       "node name \"/dev/sda\" of die 0.0 is absolute, but node names are relative to /dev" + tail},
      {"directory", "0", "dri/",
       "node name \"dri/\" of card 0 names a directory, not a node" + tail},
      {"dev itself", "0", ".", "node name \".\" of card 0 names a directory, not a node" + tail},
      {"control characters escaped", "0", "../x\n",
       "node name \"../x\\n\" of card 0 has a \"..\" part, which leads out of /dev" + tail},
      // Engines refuse a CDI spec holding these, or read U+0085 as a line break; a terminal acts
      // on the controls.
      {"letters of any script", "0", "j\u00e9t/\u6f22\U0001F600", "/dev/j\u00e9t/\u6f22\U0001F600"},
      {"escape", "0", "jt\x1b[2Jacc",
       "node name \"jt\\x1b[2Jacc\" of card 0 holds the character U+001B" + odd},
      {"carriage return", "0.1", "jt\racc",
       "node name \"jt\\racc\" of die 0.1 holds the character U+000D" + odd},
      {"delete", "0", "jt\x7f", "node name \"jt\\x7f\" of card 0 holds the character U+007F" + odd},
      {"C1 control", "0", "jt\u0080",
       "node name \"jt\\u0080\" of card 0 holds the character U+0080" + odd},
      {"next line", "0", "jt\u0085x",
       "node name \"jt\\u0085x\" of card 0 holds the character U+0085" + odd},
      {"last C1 control", "0", "jt\u009f",
       "node name \"jt\\u009f\" of card 0 holds the character U+009F" + odd},
      {"line separator", "0", "jt\u2028",
       "node name \"jt\\u2028\" of card 0 holds the character U+2028" + odd},
      {"byte order mark", "0", "\ufeffjt",
       "node name \"\\ufeffjt\" of card 0 holds the character U+FEFF" + odd},
      {"noncharacter", "0", "jt\uFFFE",
       "node name \"jt\\ufffe\" of card 0 holds the character U+FFFE" + odd},
      {"noncharacter of a higher plane", "0", "jt\U0010FFFF",
       "node name \"jt\\U0010ffff\" of card 0 holds the character U+10FFFF" + odd},
      {"not UTF-8", "0", "jt\xc3",
       "node name \"jt\\xc3\" of card 0 holds a byte that is not UTF-8 text" + tail},
  };
  for (const auto& c : cases) {
    Result<std::string> r = nodePath(c.id, c.node);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.name;
  }
}

// A library that names nodes outside /dev makes the whole list fail, whichever way the device is
// chosen; the library is still released.
TEST(GetPciePaths, NodeNameLeavingDev) {
  // The render name "../../mem" is reported under dri/, so the failing name is "dri/../../mem".
  // Selecting by card or with "all" names card 0, while selecting the die names die 0.0.
  const std::string inventory = R"(
[[card]]
cardId = 3
type = "JX300"
pcie = ["jtpcie0", "", ""]
  [[card.die]]
  jtacc = "jtacc0"
  render = "../../mem"
  video = "jtvideo0"
)";
  const std::string why =
      " has a \"..\" part, which leads out of /dev; check the management library (libjtml.so) that "
      "reports it";
  const struct {
    const char* value;
    std::string out;
  } cases[] = {
      {"all", "error: node name \"dri/../../mem\" of card 0" + why},
      {"0", "error: node name \"dri/../../mem\" of card 0" + why},
      {"0.0", "error: node name \"dri/../../mem\" of die 0.0" + why},
  };
  for (const auto& c : cases) {
    simhost::Scenario r = pathsOn(inventory, c.value);
    EXPECT_EQ(r.out, c.out) << c.value;
    EXPECT_EQ(simhost::count(r.trace, "jtmlShutDown"), 1u) << c.value;
  }
}

TEST(GetPciePaths, HostWithoutCards) {
  // With no cards, "all" still gives the control node, but any identifier fails.
  EXPECT_EQ(pathsOn("", "all").out, "/dev/jttools\n");
  EXPECT_EQ(pathsOn("", "0").out, "error: device not found");
}

TEST(GetPciePaths, LibraryErrorWinsOverLookup) {
  // A library failure, whether at start-up or at the card count, is reported instead of the lookup
  // result, even for an empty or unknown value. The error includes the library's code.
  for (const char* value : {"all", "7,8", ""}) {
    EXPECT_EQ(pathsOn("[fail]\njtmlInit = 70005\n", value).out,
              "error: could not load JTML library")
        << value;
    simhost::Scenario r =
        pathsOn(std::string(kTwoCards) + "[fail]\njtmlGetCardCount = 21\n", value);
    EXPECT_TRUE(r.out.starts_with("error: JTML lib func: ")) << value << ": " << r.out;
    EXPECT_NE(r.out.find("errorCode: 21"), std::string::npos) << value << ": " << r.out;
  }
}

}  // namespace
}  // namespace jcr
