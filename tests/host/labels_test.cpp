// The node labels of node-feature-discovery's feature file: what they say for hosts of both
// families and mixed ones, that every line keeps the label rules, and the file replaced whole.
#include <gtest/gtest.h>

#include <regex>

#include "core/base/version.hpp"
#include "core/host/labels.hpp"
#include "tests/support/files.hpp"

namespace {

using jcr::labels::Served;

// Cards of these types with these numbers of dies, as the device map holds them.
jcr::Inventory host(const std::vector<std::pair<std::string, int>>& cards) {
  jcr::Inventory inv;
  // Card c is stored under key "<c>" and each of its dies under "<c>.<d>", all holding the same
  // Device with only CardType set. For example, {{"JX300", 2}} gives the keys 0, 0.0 and 0.1.
  for (size_t c = 0; c < cards.size(); ++c) {
    jtml::Device card;
    card.CardType = cards[c].first;
    inv.map[std::to_string(c)] = card;
    for (int d = 0; d < cards[c].second; ++d)
      inv.map[std::to_string(c) + "." + std::to_string(d)] = card;
    // One empty bus id is added per card, so busIds has as many entries as there are cards.
    inv.busIds.push_back("");
  }
  return inv;
}

// Every line "<key>=<value>": the key jentor.com/ and a name of at most 63 characters, the value
// at most 63, each of [A-Za-z0-9-_.] beginning and ending with a letter or digit.
void expectValidLines(const std::vector<std::string>& lines) {
  // One letter or digit, then optionally up to 61 characters of the set and a closing letter or
  // digit. That allows 1 to 63 characters, and a single character matches because the group is
  // optional.
  static const std::regex name("[A-Za-z0-9]([A-Za-z0-9._-]{0,61}[A-Za-z0-9])?");
  for (const std::string& l : lines) {
    size_t eq = l.find('=');
    // ASSERT returns from this helper at the first line without '=', before substr could be
    // reached with npos.
    ASSERT_NE(eq, std::string::npos) << l;
    std::string key = l.substr(0, eq), value = l.substr(eq + 1);
    ASSERT_TRUE(key.starts_with("jentor.com/")) << l;
    // The 11 skipped characters are "jentor.com/", which starts_with has already checked, so only
    // the name after the prefix must fit the pattern.
    EXPECT_TRUE(std::regex_match(key.substr(11), name)) << "key name of " << l;
    EXPECT_TRUE(std::regex_match(value, name)) << "value of " << l;
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  // Every line, the last included, ends in a newline, so each expected text ends in "\n" and an
  // empty list joins to "".
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// These are the closing labels of every case whose Served is value-initialised ({}): resource
// card, strategy env, no sharing, one replica, then the build's version.
const std::string kPlain =
    "jentor.com/plugin.resource=card\njentor.com/plugin.strategy=env\n"
    "jentor.com/sharing.mode=none\njentor.com/sharing.replicas=1\n"
    "jentor.com/plugin.version=" +
    std::string(jcr::kVersion) + "\n";

struct LabelCase {
  const char* name;
  std::vector<std::pair<std::string, int>> cards;
  // Brace order as the cases use it: resource, sharing flag, strategy, replicas. For example,
  // {"card", true, "cdi", 4} is expected to give plugin.resource=card.shared,
  // sharing.mode=replicas and sharing.replicas=4.
  Served served;
  std::string expected;
};
// With this, gtest names a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const LabelCase& c, std::ostream* os) {
  *os << c.name;
}

class NodeLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(NodeLabels, SayTheCardsAndWhatThePluginServes) {
  const LabelCase& c = GetParam();
  // The lines are compared joined, so both their order and their count are part of the
  // expectation; each line is then checked against the label rules.
  std::vector<std::string> lines = jcr::labels::nodeLabels(host(c.cards), c.served);
  EXPECT_EQ(joined(lines), c.expected);
  expectValidLines(lines);
}

// This type name is longer than any label name. types_sanitised expects 53 Q's in its key because
// "card.type." takes 10 characters, and 10 + 53 = 63.
const std::string kLong(100, 'Q');

// Each instance is named after its case, so case names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Hosts, NodeLabels,
    ::testing::Values(
        LabelCase{"two_jx300_cards",
                  {{"JX300", 2}, {"JX300", 2}},
                  {},
                  "jentor.com/card.count=2\njentor.com/die.count=4\njentor.com/card.type=JX300\n"
                  "jentor.com/card.family=JX300\njentor.com/card.dies=2\n" +
                      kPlain},
        // Cards that differ: one label per value, counting the cards.
        LabelCase{"jt24_cards_with_one_and_two_dies",
                  {{"JT24", 2}, {"JT24", 1}},
                  {"die", false, "volume-mounts", 1},
                  "jentor.com/card.count=2\njentor.com/die.count=3\njentor.com/card.type=JT24\n"
                  "jentor.com/card.family=JT24\njentor.com/card.dies.1=1\n"
                  "jentor.com/card.dies.2=1\njentor.com/plugin.resource=die\n"
                  "jentor.com/plugin.strategy=volume-mounts\njentor.com/sharing.mode=none\n"
                  "jentor.com/sharing.replicas=1\njentor.com/plugin.version=" +
                      std::string(jcr::kVersion) + "\n"},
        LabelCase{"mixed_types_and_families",
                  {{"JX300", 2}, {"JT24", 2}, {"JX300", 2}},
                  {"card", true, "cdi", 4},
                  "jentor.com/card.count=3\njentor.com/die.count=6\n"
                  "jentor.com/card.type.JT24=1\njentor.com/card.type.JX300=2\n"
                  "jentor.com/card.family.JT24=1\njentor.com/card.family.JX300=2\n"
                  "jentor.com/card.dies=2\njentor.com/plugin.resource=card.shared\n"
                  "jentor.com/plugin.strategy=cdi\njentor.com/sharing.mode=replicas\n"
                  "jentor.com/sharing.replicas=4\njentor.com/plugin.version=" +
                      std::string(jcr::kVersion) + "\n"},
        // A type no label value could hold: sanitised; a type key cut to the name's limit.
        LabelCase{"types_sanitised",
                  {{"Jentor JX300 /Pro (rev.2)", 2}, {kLong, 2}},
                  {},
                  "jentor.com/card.count=2\njentor.com/die.count=4\n"
                  "jentor.com/card.type.Jentor-JX300-Pro-rev.2=1\njentor.com/card.type." +
                      std::string(53, 'Q') +
                      "=1\njentor.com/card.family=JX300\njentor.com/card.dies=2\n" + kPlain},
        LabelCase{
            "no_cards", {}, {}, "jentor.com/card.count=0\njentor.com/die.count=0\n" + kPlain}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NodeLabelValue, KeepsTheLabelRules) {
  // Input text, then the value expected. Whitespace runs become one '-', other characters outside
  // [A-Za-z0-9-_.] are dropped, and -_. are trimmed from both ends. A result that ends up empty,
  // as for "" or "///", becomes "unknown".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"JX300", "JX300"},
      {"  Jentor\tJX300   Pro ", "Jentor-JX300-Pro"},
      {"-_.x._-", "x"},
      {"jx300/é\n", "jx300"},
      {"", "unknown"},
      {"///", "unknown"},
      {std::string(62, 'a') + ".b", std::string(62, 'a')},  // cut at 63, then trimmed
      {"v0.4.1+git~1", "v0.4.1git1"}};
  // The input is printed with a failure so the failing pair can be found.
  for (const auto& [text, value] : cases) EXPECT_EQ(jcr::labels::labelValue(text), value) << text;
}

TEST(FeatureFile, IsReplacedWholeAndLeavesNoDotFile) {
  testfiles::TempDir dir;
  std::string path = dir.path() + "/jentor";
  // The first write of two lines gives a file of exactly those lines, each followed by a newline.
  ASSERT_TRUE(jcr::labels::writeFeatureFile(path, {"jentor.com/a=1", "jentor.com/b=2"}).ok());
  EXPECT_EQ(testfiles::slurp(path), "jentor.com/a=1\njentor.com/b=2\n");
  // A shorter second write leaves no trace of b=2, so the file is replaced, not appended to or
  // partly overwritten.
  ASSERT_TRUE(jcr::labels::writeFeatureFile(path, {"jentor.com/a=3"}).ok());
  EXPECT_EQ(testfiles::slurp(path), "jentor.com/a=3\n");
  // Only "jentor" remains in the directory, so nothing written beside the file while replacing it
  // is left behind.
  EXPECT_EQ(testfiles::names(dir.path()), std::vector<std::string>{"jentor"});

  // The parent directory does not exist, so even an empty line list must fail at create.
  jcr::Status missing = jcr::labels::writeFeatureFile(dir.path() + "/none/jentor", {});
  ASSERT_FALSE(missing.ok());
  // The message names the full path and the failing step, then adds the directory hint checked
  // below.
  EXPECT_TRUE(
      missing.error().message().starts_with("feature file " + dir.path() + "/none/jentor: create "))
      << missing.error().message();
  EXPECT_NE(missing.error().message().find("check that its directory exists"), std::string::npos);
}

}  // namespace
