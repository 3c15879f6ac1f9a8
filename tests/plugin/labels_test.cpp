// The plugin's node-feature-discovery feature file on simulated hosts of both families: the lines
// `jentor-ctk labels` prints for the same host and options, written at start and again when the
// inventory changes, replaced whole, removed at stop; none with an empty --nfd-features-file.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/plugin_inventories.hpp"
#include "tests/support/plugin_kubelet.hpp"

namespace {

using namespace fakekubelet;

// What `jentor-ctk labels ARGS` prints on the host.
std::string ctkLabels(const Host& host, const std::string& args) {
  // The command runs jentor-ctk against the same simulated library and the same inventory file
  // that the host's plugin reads, so both see one card list. The inventory path is single-quoted
  // for the shell.
  std::string command = "LD_LIBRARY_PATH=" JCR_BINARY_DIR "/sim JTML_SIM_INVENTORY='" +
                        (host.dir / "inventory.toml").string() +
                        "' " JCR_BINARY_DIR "/jentor-ctk labels " + args;
  std::string out;
  // If popen fails, out stays empty and cannot equal the plugin's file, so the test fails there.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    // Reads in 4096-byte chunks until fread returns 0 at the end of the output.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A nonzero exit status is appended to the text, so the comparison with the file fails and the
    // message shows why.
    if (pclose(p) != 0) out += "(exit status not 0)";
  }
  return out;
}

// Names the entries directly in dir, in directory order. Used to check that the features directory
// holds only the plugin's file, or nothing after stop.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// One family's host: the inventory and node list point at plugintest constants, and args go
// unchanged to both the plugin and jentor-ctk.
struct FileCase {
  const char* name;
  const std::string* inventory;
  const std::vector<std::string>* nodes;
  std::vector<std::string> args;  // the plugin's and jentor-ctk's options
  std::string firstLines;         // the file's first lines
  std::string oneCardLines;       // the same after the inventory loses its second card
};
// Prints only the name, so gtest reports show the case name rather than the whole struct.
void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginNodeLabels : public ::testing::TestWithParam<FileCase> {};

TEST_P(PluginNodeLabels, AreTheLinesOfJentorCtkLabelsKeptCurrentAndRemovedAtStop) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  const FileCase& c = GetParam();
  Host host(*c.inventory, *c.nodes);
  fs::path file = host.features / "jentor";
  host.start(c.args);
  // The file is written after start, not at once, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return fs::exists(file); })) << host.log();
  std::string args;
  // The options are joined with a trailing space: {"--strategy", "volume-mounts"} becomes
  // "--strategy volume-mounts ", which follows "labels " in the command.
  for (const std::string& a : c.args) args += a + " ";
  std::string first = slurp(file);
  // The whole file must equal the CLI's output; the prefix check then pins the known first lines.
  EXPECT_EQ(first, ctkLabels(host, args));
  EXPECT_TRUE(first.starts_with(c.firstLines)) << first;

  // Keeps the inventory up to its second "[[card]]" header. Searching from offset 10 passes over a
  // header at the very start, so the first card stays.
  host.writeInventory(c.inventory->substr(0, c.inventory->find("[[card]]", 10)));
  // Polls until the rewrite shows one card, e.g. card.count=1 and die.count=2.
  EXPECT_TRUE(eventually([&] { return slurp(file).starts_with(c.oneCardLines); })) << slurp(file);
  EXPECT_EQ(slurp(file), ctkLabels(host, args));
  // Only "jentor" is in the directory, so the replacement leaves no temporary file beside it.
  EXPECT_EQ(names(host.features), std::vector<std::string>{"jentor"}) << "no dot-file is left";
  EXPECT_NE(host.log().find("node labels written to " + file.string()), std::string::npos);

  // After a clean stop with exit 0, the features directory must be empty because the plugin
  // removed its file.
  EXPECT_EQ(host.terminate(), 0) << host.log();
  EXPECT_TRUE(names(host.features).empty()) << host.log();
}

INSTANTIATE_TEST_SUITE_P(
    Families, PluginNodeLabels,
    ::testing::Values(
        FileCase{"jx300_dies_shared",
                 &plugintest::kJX300,
                 &plugintest::kJX300Nodes,
                 {"--resource", "die", "--replicas", "3", "--rename-shared"},
                 "jentor.com/card.count=2\njentor.com/die.count=4\njentor.com/card.type=JX300\n"
                 "jentor.com/card.family=JX300\njentor.com/card.dies=2\n"
                 "jentor.com/plugin.resource=die.shared\njentor.com/plugin.strategy=env\n"
                 "jentor.com/sharing.mode=replicas\njentor.com/sharing.replicas=3\n",
                 "jentor.com/card.count=1\njentor.com/die.count=2\n"},
        FileCase{"jt24_cards",
                 &plugintest::kJT24,
                 &plugintest::kJT24Nodes,
                 {"--strategy", "volume-mounts"},
                 "jentor.com/card.count=2\njentor.com/die.count=3\njentor.com/card.type=JT24\n"
                 "jentor.com/card.family=JT24\njentor.com/card.dies.1=1\n"
                 "jentor.com/card.dies.2=1\njentor.com/plugin.resource=card\n"
                 "jentor.com/plugin.strategy=volume-mounts\njentor.com/sharing.mode=none\n",
                 "jentor.com/card.count=1\njentor.com/die.count=2\njentor.com/card.type=JT24\n"
                 "jentor.com/card.family=JT24\njentor.com/card.dies=2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginNodeLabelsOff, AnEmptyFileNameWritesNone) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Host host(plugintest::kJX300, plugintest::kJX300Nodes);
  host.start({"--nfd-features-file="});
  ASSERT_TRUE(host.serving("jentor-card.sock")) << host.log();
  // Waits for the first device list, so the check below comes after the point at which a file
  // would have been written.
  ASSERT_TRUE(eventually([&] { return host.log().find("device list:") != std::string::npos; }));
  EXPECT_TRUE(names(host.features).empty());
  // No "node labels" line is logged either.
  EXPECT_EQ(host.log().find("node labels"), std::string::npos) << host.log();
}

}  // namespace
