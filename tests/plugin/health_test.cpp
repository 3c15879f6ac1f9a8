// Health in the ListAndWatch stream: nodes leaving and coming back, a failing library.
#include <gtest/gtest.h>

#include "tests/support/plugin_inventories.hpp"
#include "tests/support/plugin_kubelet.hpp"

namespace {

using namespace fakekubelet;
using plugintest::kJX300;
using plugintest::kJX300Nodes;

struct NodeCase {
  const char* name;
  std::string resource;
  std::string node;
  std::string without;  // the list while the node is missing
  std::string with;     // the list with every node there
};
void PrintTo(const NodeCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginMissingNode : public ::testing::TestWithParam<NodeCase> {};

TEST_P(PluginMissingNode, MakesItsDevicesUnhealthyUntilItIsBack) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  const NodeCase& c = GetParam();
  Host host(kJX300, kJX300Nodes);
  host.start({"--resource", c.resource});
  std::string socket = "jentor-" + c.resource + ".sock";
  ASSERT_TRUE(host.serving(socket)) << host.log();
  auto stub = host.client(socket);
  Watch watch(*stub);
  ASSERT_EQ(health(watch.waitFor([](const auto&) { return true; })), c.with);

  host.removeNode(c.node);
  EXPECT_EQ(health(watch.waitFor([&](const auto& l) { return health(l) != c.with; })), c.without)
      << host.log();
  ASSERT_TRUE(host.addNode(c.node));
  EXPECT_TRUE(eventually([&] { return health(watch.lists().back()) == c.with; })) << host.log();
  // Each change is one list: the first, the one without, the one with.
  EXPECT_EQ(watch.lists().size(), 3u);
  EXPECT_NE(host.log().find("Unhealthy (/dev/" + c.node + ": No such file or directory)"),
            std::string::npos)
      << host.log();
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, PluginMissingNode,
    ::testing::Values(NodeCase{"die_node_of_a_card", "card", "jtacc3",
                               "0000:3b:00.0=Healthy 0000:AF:00.0=Unhealthy",
                               "0000:3b:00.0=Healthy 0000:AF:00.0=Healthy"},
                      NodeCase{"die_node_of_one_die", "die", "dri/renderD129",
                               "0000:3b:00.0-die0=Healthy 0000:3b:00.0-die1=Unhealthy "
                               "0000:AF:00.0-die0=Healthy 0000:AF:00.0-die1=Healthy",
                               "0000:3b:00.0-die0=Healthy 0000:3b:00.0-die1=Healthy "
                               "0000:AF:00.0-die0=Healthy 0000:AF:00.0-die1=Healthy"},
                      // The card's PCIe nodes belong to both its dies.
                      NodeCase{"pcie_node_of_both_dies", "die", "jtpcie_ctl0",
                               "0000:3b:00.0-die0=Unhealthy 0000:3b:00.0-die1=Unhealthy "
                               "0000:AF:00.0-die0=Healthy 0000:AF:00.0-die1=Healthy",
                               "0000:3b:00.0-die0=Healthy 0000:3b:00.0-die1=Healthy "
                               "0000:AF:00.0-die0=Healthy 0000:AF:00.0-die1=Healthy"},
                      // Every container gets the control node: without it no device is usable.
                      NodeCase{"control_node", "card", "jttools",
                               "0000:3b:00.0=Unhealthy 0000:AF:00.0=Unhealthy",
                               "0000:3b:00.0=Healthy 0000:AF:00.0=Healthy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginLibraryFault, MakesEveryDeviceUnhealthyAndRecovers) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Host host(kJX300, kJX300Nodes);
  host.start();
  ASSERT_TRUE(host.serving("jentor-card.sock")) << host.log();
  auto stub = host.client("jentor-card.sock");
  Watch watch(*stub);
  const std::string healthy = "0000:3b:00.0=Healthy 0000:AF:00.0=Healthy";
  ASSERT_EQ(health(watch.waitFor([](const auto&) { return true; })), healthy);

  host.writeInventory(kJX300 + "\n[fail]\njtmlGetCardInfo = 70005\n");
  EXPECT_EQ(health(watch.waitFor([&](const auto& l) { return health(l) != healthy; })),
            "0000:3b:00.0=Unhealthy 0000:AF:00.0=Unhealthy");
  EXPECT_TRUE(host.running());
  // Allocate refuses while the library fails.
  v1beta1::AllocateRequest req;
  req.add_container_requests()->add_devices_ids("0000:3b:00.0");
  v1beta1::AllocateResponse resp;
  grpc::ClientContext ctx;
  EXPECT_EQ(stub->Allocate(&ctx, req, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);

  host.writeInventory(kJX300);
  EXPECT_TRUE(eventually([&] { return health(watch.lists().back()) == healthy; })) << host.log();
  std::string log = host.log();
  EXPECT_NE(log.find("management library fails, every device Unhealthy: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("management library answers again"), std::string::npos) << log;
}

}  // namespace
