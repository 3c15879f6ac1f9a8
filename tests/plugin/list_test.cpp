// ListAndWatch: the first device list of simulated hosts of both families, for cards and dies,
// with stable IDs and NUMA topology.
#include <gtest/gtest.h>

#include "tests/support/plugin_inventories.hpp"
#include "tests/support/plugin_kubelet.hpp"

namespace {

using namespace fakekubelet;
using plugintest::kJT24;
using plugintest::kJT24Nodes;
using plugintest::kJX300;
using plugintest::kJX300Nodes;
using plugintest::kRepeatedDieNumber;

// "ID=health@numa" for every device of a list ("-" for no topology).
std::string listed(const v1beta1::ListAndWatchResponse& l) {
  std::string s;
  for (const v1beta1::Device& d : l.devices()) {
    s += (s.empty() ? "" : " ") + d.id() + "=" + d.health() + "@";
    if (!d.has_topology() || d.topology().nodes().empty()) s += "-";
    for (const v1beta1::NUMANode& n : d.topology().nodes()) s += std::to_string(n.id());
  }
  return s;
}

struct ListCase {
  const char* name;
  const std::string* inventory;
  const std::vector<std::string>* nodes;
  std::string resource;
  std::string expected;
};
void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginFirstList : public ::testing::TestWithParam<ListCase> {};

TEST_P(PluginFirstList, ListsEveryDeviceHealthyWithItsNumaNode) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  const ListCase& c = GetParam();
  Host host(*c.inventory, *c.nodes);
  // The library reports the bus id in upper case; sysfs names it in lower case. -1 is "none".
  host.setNuma("0000:3b:00.0", "1");
  host.setNuma("0000:af:00.0", "-1");
  host.start({"--resource", c.resource});
  auto stub = host.client("jentor-" + c.resource + ".sock");
  ASSERT_TRUE(host.serving(("jentor-" + c.resource + ".sock"))) << host.log();
  Watch watch(*stub);
  v1beta1::ListAndWatchResponse first = watch.waitFor([](const auto&) { return true; });
  EXPECT_EQ(listed(first), c.expected) << host.log();
  // Nothing changes on the host: no second list.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(watch.lists().size(), 1u);
}

const std::vector<std::string> kNoNodes;

INSTANTIATE_TEST_SUITE_P(
    Hosts, PluginFirstList,
    ::testing::Values(
        ListCase{"jx300_cards", &kJX300, &kJX300Nodes, "card",
                 "0000:3b:00.0=Healthy@1 0000:AF:00.0=Healthy@-"},
        ListCase{"jx300_dies", &kJX300, &kJX300Nodes, "die",
                 "0000:3b:00.0-die0=Healthy@1 0000:3b:00.0-die1=Healthy@1 "
                 "0000:AF:00.0-die0=Healthy@- 0000:AF:00.0-die1=Healthy@-"},
        ListCase{"jt24_cards", &kJT24, &kJT24Nodes, "card", "card5=Healthy@- card2=Healthy@-"},
        ListCase{"jt24_dies", &kJT24, &kJT24Nodes, "die",
                 "card5-die0=Healthy@- card5-die1=Healthy@- card2-die0=Healthy@-"},
        // The second card's third die has the library's die number of its first: it is told
        // apart by its slot, and the other IDs stay as they were.
        ListCase{"repeated_die_number", &kRepeatedDieNumber, &kJX300Nodes, "die",
                 "0000:3b:00.0-die0=Healthy@1 0000:3b:00.0-die1=Healthy@1 card5-die0=Healthy@- "
                 "card5-die1=Healthy@- card5-die2=Healthy@-"},
        // A /dev without the cards' nodes (only the control node): every device is Unhealthy.
        ListCase{"no_nodes", &kJX300, &kNoNodes, "card",
                 "0000:3b:00.0=Unhealthy@1 0000:AF:00.0=Unhealthy@-"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
