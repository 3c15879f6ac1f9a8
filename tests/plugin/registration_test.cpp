// The plugin's life beside the kubelet: registration, refusals, kubelet restarts, SIGTERM.
#include <gtest/gtest.h>

#include "tests/support/plugin_kubelet.hpp"

namespace {

using namespace fakekubelet;

const std::string kInventory = slurp(JCR_SOURCE_DIR "/tests/data/hosts/two-cards.toml");

class PluginLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
    host = std::make_unique<Host>(kInventory, twoCardNodes());
  }
  std::unique_ptr<Host> host;
};

struct RegistrationCase {
  const char* name;
  std::vector<std::string> args;
  std::string endpoint;
  std::string resource;
};
void PrintTo(const RegistrationCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginRegistration : public PluginLifecycle,
                           public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(PluginRegistration, SendsVersionEndpointResourceAndOptions) {
  const RegistrationCase& c = GetParam();
  Kubelet kubelet(host->sockets);
  kubelet.start();
  host->start(c.args);
  ASSERT_TRUE(eventually([&] { return kubelet.requests().size() == 1; })) << host->log();
  v1beta1::RegisterRequest r = kubelet.requests()[0];
  EXPECT_EQ(r.version(), "v1beta1");
  EXPECT_EQ(r.endpoint(), c.endpoint);
  EXPECT_EQ(r.resource_name(), c.resource);
  EXPECT_TRUE(r.options().get_preferred_allocation_available());
  EXPECT_FALSE(r.options().pre_start_required());

  // The endpoint is served, and says the same options when asked.
  EXPECT_TRUE(fs::exists(host->sockets / c.endpoint));
  grpc::ClientContext ctx;
  v1beta1::DevicePluginOptions o;
  ASSERT_TRUE(host->client(c.endpoint)->GetDevicePluginOptions(&ctx, {}, &o).ok());
  EXPECT_TRUE(o.get_preferred_allocation_available());
  EXPECT_FALSE(o.pre_start_required());
  EXPECT_NE(host->log().find("registered " + c.resource + " with the kubelet"), std::string::npos)
      << host->log();
}

INSTANTIATE_TEST_SUITE_P(
    Resources, PluginRegistration,
    ::testing::Values(
        RegistrationCase{"card_by_default", {}, "jentor-card.sock", "jentor.com/card"},
        RegistrationCase{"die", {"--resource", "die"}, "jentor-die.sock", "jentor.com/die"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginLifecycle, RefusedRegistrationIsRetriedWithBackOff) {
  Kubelet kubelet(host->sockets, 2);
  kubelet.start();
  host->start();
  // Back-off 0.5 s, then 1 s: the third call comes after about 1.5 s and is accepted.
  ASSERT_TRUE(eventually([&] { return kubelet.requests().size() >= 3; })) << host->log();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(kubelet.requests().size(), 3u) << "no further call once accepted";
  EXPECT_TRUE(host->running());
  std::string log = host->log();
  EXPECT_NE(
      log.find("registration failed: Register on " + (host->sockets / "kubelet.sock").string() +
               ": resource name taken (gRPC code 6); retrying in 500 ms"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("retrying in 1000 ms"), std::string::npos) << log;
}

TEST_F(PluginLifecycle, WaitsForAKubeletThatIsNotUpYet) {
  host->start();
  EXPECT_TRUE(eventually([&] {
    return host->log().find("kubelet.sock does not exist (is the kubelet up?)") !=
           std::string::npos;
  })) << host->log();
  EXPECT_TRUE(host->running());
  Kubelet kubelet(host->sockets);
  kubelet.start();
  EXPECT_TRUE(eventually([&] { return kubelet.requests().size() == 1; })) << host->log();
}

TEST_F(PluginLifecycle, KubeletRestartLeadsToServingAndRegisteringAgain) {
  auto first = std::make_unique<Kubelet>(host->sockets);
  first->start();
  host->start();
  ASSERT_TRUE(eventually([&] { return first->requests().size() == 1; })) << host->log();
  auto stub = host->client("jentor-card.sock");
  Watch before(*stub);
  ASSERT_EQ(before.waitFor([](const auto&) { return true; }).devices_size(), 2);

  // The kubelet goes away taking every socket with it, and comes back.
  first->stopAndClean();
  ASSERT_FALSE(fs::exists(host->sockets / "jentor-card.sock"));
  Kubelet second(host->sockets);
  second.start();
  ASSERT_TRUE(eventually([&] { return second.requests().size() == 1; })) << host->log();
  EXPECT_EQ(second.requests()[0].endpoint(), "jentor-card.sock");
  EXPECT_TRUE(eventually([&] { return before.ended(); })) << "the old stream is closed";

  // The new socket serves the list.
  auto again = host->client("jentor-card.sock");
  Watch after(*again);
  EXPECT_EQ(health(after.waitFor([](const auto&) { return true; })), "card3=Healthy card7=Healthy");
  EXPECT_NE(host->log().find("was removed (kubelet restart): serving again"), std::string::npos);
}

// A kubelet that starts again without emptying the directory: the plugin's socket stays, and
// only the new kubelet.sock shows the restart; the plugin registers with the new kubelet.
TEST_F(PluginLifecycle, KubeletSocketCreatedAgainLeadsToRegisteringAgain) {
  auto first = std::make_unique<Kubelet>(host->sockets);
  first->start();
  host->start();
  ASSERT_TRUE(eventually([&] { return first->requests().size() == 1; })) << host->log();
  first.reset();
  Kubelet second(host->sockets);
  second.start();
  ASSERT_TRUE(eventually([&] { return second.requests().size() == 1; })) << host->log();
  EXPECT_EQ(second.requests()[0].endpoint(), "jentor-card.sock");
  EXPECT_TRUE(host->serving("jentor-card.sock"));
  EXPECT_NE(host->log().find("kubelet.sock was created again (kubelet restart): registering again"),
            std::string::npos)
      << host->log();
  // Once registered, no further call while kubelet.sock stays the same.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(second.requests().size(), 1u);
}

// SIGHUP (a closed terminal, `systemctl reload`) is no stop: the plugin keeps its socket and its
// registration and looks at the library and /dev again at once.
TEST_F(PluginLifecycle, SighupKeepsServingAndLooksAgainAtOnce) {
  Kubelet kubelet(host->sockets);
  kubelet.start();
  host->start({"--interval", "600000"});  // no look but the first, unless asked
  ASSERT_TRUE(eventually([&] { return kubelet.requests().size() == 1; })) << host->log();
  auto stub = host->client("jentor-card.sock");
  Watch watch(*stub);
  ASSERT_EQ(health(watch.waitFor([](const auto&) { return true; })), "card3=Healthy card7=Healthy");
  // A card the library stops reporting: only a look at the library sees it (a node that goes is
  // noticed by the node watch already), and no look comes before the interval but on SIGHUP.
  host->writeInventory(
      kInventory.substr(0, kInventory.find("[[card]]", kInventory.find("[[card]]") + 1)));
  kill(host->pid(), SIGHUP);
  EXPECT_EQ(health(watch.waitFor(
                [](const auto& l) { return health(l) != "card3=Healthy card7=Healthy"; })),
            "card3=Healthy card7=Unhealthy")
      << host->log();
  EXPECT_TRUE(host->running());
  EXPECT_TRUE(fs::exists(host->sockets / "jentor-card.sock"));
  EXPECT_FALSE(watch.ended());
  EXPECT_EQ(kubelet.requests().size(), 1u);
  EXPECT_NE(host->log().find("received SIGHUP: looking at the library and /dev again"),
            std::string::npos)
      << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();
  EXPECT_FALSE(fs::exists(host->sockets / "jentor-card.sock"));
}

TEST_F(PluginLifecycle, SigtermWithAnOpenStreamRemovesTheSocketAndExitsZero) {
  Kubelet kubelet(host->sockets);
  kubelet.start();
  host->start();
  ASSERT_TRUE(eventually([&] { return kubelet.requests().size() == 1; })) << host->log();
  auto stub = host->client("jentor-card.sock");
  Watch watch(*stub);
  ASSERT_EQ(watch.waitFor([](const auto&) { return true; }).devices_size(), 2);

  EXPECT_EQ(host->terminate(), 0) << host->log();
  EXPECT_FALSE(fs::exists(host->sockets / "jentor-card.sock"));
  EXPECT_TRUE(eventually([&] { return watch.ended(); }));
  EXPECT_NE(host->log().find("received SIGTERM, stopping"), std::string::npos) << host->log();
}

}  // namespace
