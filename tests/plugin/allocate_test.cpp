// Allocate in its four forms, its refusals, and many calls beside an open stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "tests/support/plugin_inventories.hpp"
#include "tests/support/plugin_kubelet.hpp"

namespace {

using namespace fakekubelet;
using plugintest::kJX300;
using plugintest::kJX300Nodes;

// One Allocate for one container.
grpc::Status allocate(v1beta1::DevicePlugin::Stub& stub, const std::vector<std::string>& ids,
                      v1beta1::ContainerAllocateResponse* out) {
  v1beta1::AllocateRequest req;
  v1beta1::ContainerAllocateRequest* c = req.add_container_requests();
  for (const std::string& id : ids) c->add_devices_ids(id);
  v1beta1::AllocateResponse resp;
  grpc::ClientContext ctx;
  grpc::Status s = stub.Allocate(&ctx, req, &resp);
  if (s.ok() && resp.container_responses_size() == 1) *out = resp.container_responses(0);
  return s;
}

// A running plugin on a host, with a client on its socket.
struct Running {
  Running(const std::string& inventory, const std::vector<std::string>& nodes,
          const std::vector<std::string>& args)
      : host(inventory, nodes) {
    host.start(args);
    std::string socket = "jentor-card.sock";
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--resource") socket = "jentor-" + args[i + 1] + ".sock";
    ready = host.serving(socket);
    stub = host.client(socket);
  }
  Host host;
  bool ready = false;
  std::unique_ptr<v1beta1::DevicePlugin::Stub> stub;
};

// The answer as a running plugin gives it, and its log line with what the pod sees (the answers
// of every strategy are compared in-process in answers_test.cpp).
TEST(PluginAnswerOverGrpc, IsGivenAndLoggedWithWhatThePodSees) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Running p(kJX300, kJX300Nodes, {"--resource", "die"});
  ASSERT_TRUE(p.ready) << p.host.log();
  v1beta1::ContainerAllocateResponse r;
  grpc::Status s = allocate(*p.stub, {"0000:AF:00.0-die0", "0000:3b:00.0-die1"}, &r);
  ASSERT_TRUE(s.ok()) << s.error_message() << "\n" << p.host.log();
  EXPECT_EQ(answer(r), "JENTOR_VISIBLE_DEVICES=0000:3b:00.0-die1,0000:AF:00.0-die0\n");
  EXPECT_NE(p.host.log().find("Allocate 0000:AF:00.0-die0"), std::string::npos) << p.host.log();
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> ids;
  std::string removeNode;
  grpc::StatusCode code;
  std::string message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PluginRefusal, FailsWithAClearGrpcError) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  const RefusalCase& c = GetParam();
  Running p(kJX300, kJX300Nodes, {"--resource", "die"});
  ASSERT_TRUE(p.ready) << p.host.log();
  if (!c.removeNode.empty()) p.host.removeNode(c.removeNode);
  v1beta1::ContainerAllocateResponse r;
  grpc::Status s = allocate(*p.stub, c.ids, &r);
  EXPECT_EQ(s.error_code(), c.code) << s.error_message();
  EXPECT_EQ(s.error_message(), c.message);
  EXPECT_NE(p.host.log().find("refused: " + c.message), std::string::npos) << p.host.log();
}

INSTANTIATE_TEST_SUITE_P(
    Ids, PluginRefusal,
    ::testing::Values(
        RefusalCase{"unknown_id",
                    {"0000:3b:00.0-die0", "card3-die0"},
                    "",
                    grpc::StatusCode::NOT_FOUND,
                    "Allocate: device ID \"card3-die0\" is no jentor.com/die device of this node "
                    "now (removed card, or an ID of another node)"},
        RefusalCase{"card_id_for_die_resource",
                    {"0000:3b:00.0"},
                    "",
                    grpc::StatusCode::NOT_FOUND,
                    "Allocate: device ID \"0000:3b:00.0\" is no jentor.com/die device of this "
                    "node now (removed card, or an ID of another node)"},
        RefusalCase{"unhealthy",
                    {"0000:AF:00.0-die1"},
                    "jtvideo3",
                    grpc::StatusCode::FAILED_PRECONDITION,
                    "Allocate: device 0000:AF:00.0-die1 (position 1.1) is Unhealthy: "
                    "/dev/jtvideo3: No such file or directory"},
        // An ID is echoed shortened: a whole 100 KB ID would make the error too big to send.
        RefusalCase{"huge_unknown_id",
                    {std::string(size_t{100} * 1024, 'x')},
                    "",
                    grpc::StatusCode::NOT_FOUND,
                    "Allocate: device ID \"" + std::string(64, 'x') +
                        "…(102400 bytes)\" is no jentor.com/die device of this node now (removed "
                        "card, or an ID of another node)"},
        RefusalCase{"no_id",
                    {},
                    "",
                    grpc::StatusCode::INVALID_ARGUMENT,
                    "Allocate: the container request names no device"}),
    [](const auto& info) { return std::string(info.param.name); });

// The kubelet keeps IDs across restarts: when the first card goes, the second keeps its ID and
// the answer still names it by that ID (the shim resolves it to its new position), and the first
// card's ID is refused.
TEST(PluginAllocateIds, MapToTodaysPositionsAfterACardIsRemoved) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Running p(kJX300, kJX300Nodes, {});
  ASSERT_TRUE(p.ready) << p.host.log();
  v1beta1::ContainerAllocateResponse before;
  ASSERT_TRUE(allocate(*p.stub, {"0000:AF:00.0"}, &before).ok());
  EXPECT_EQ(answer(before), "JENTOR_VISIBLE_DEVICES=0000:AF:00.0\n");

  p.host.writeInventory(kJX300.substr(kJX300.find("[[card]]", 10)));
  Watch watch(*p.stub);
  v1beta1::ListAndWatchResponse now = watch.waitFor(
      [](const auto& l) { return health(l) == "0000:AF:00.0=Healthy 0000:3b:00.0=Unhealthy"; });
  EXPECT_EQ(health(now), "0000:AF:00.0=Healthy 0000:3b:00.0=Unhealthy") << p.host.log();

  v1beta1::ContainerAllocateResponse after;
  ASSERT_TRUE(allocate(*p.stub, {"0000:AF:00.0"}, &after).ok());
  EXPECT_EQ(answer(after), "JENTOR_VISIBLE_DEVICES=0000:AF:00.0\n");
  grpc::Status gone = allocate(*p.stub, {"0000:3b:00.0"}, &after);
  EXPECT_EQ(gone.error_code(), grpc::StatusCode::NOT_FOUND) << gone.error_message();
}

// Allocate answers from the monitor's last list, so the host may have changed since: a card
// taken out (its nodes gone, the library no longer reporting it) or a node replaced must never
// be answered with a stale node or position. Long interval: the monitor looks only when a node
// changes (it notices at once, so a call may come before or after that look: both are right) or
// a refusal asks it to. The exact refusals, without a monitor, are tested in answers_test.cpp.
TEST(PluginAllocateIds, AChangeBetweenTwoLooksIsNeverAnsweredFromTheOldList) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Running p(kJX300, kJX300Nodes, {"--interval", "600000"});
  ASSERT_TRUE(p.ready) << p.host.log();
  v1beta1::ContainerAllocateResponse r;
  ASSERT_TRUE(allocate(*p.stub, {"0000:AF:00.0"}, &r).ok()) << p.host.log();
  EXPECT_EQ(answer(r), "JENTOR_VISIBLE_DEVICES=0000:AF:00.0\n");

  // A node of the second card replaced by another (new minor number).
  p.host.removeNode("jtacc2");
  ASSERT_TRUE(p.host.addNode("jtacc2"));
  grpc::Status s = allocate(*p.stub, {"0000:AF:00.0"}, &r);
  if (!s.ok()) {  // before the monitor's look at the new node
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << s.error_message();
    EXPECT_NE(s.error_message().find("/dev/jtacc2: now c 120:"), std::string::npos)
        << s.error_message();
  }
  // After the look (the node's or the one the refusal asked for) the new node is accepted.
  EXPECT_TRUE(eventually([&] { return allocate(*p.stub, {"0000:AF:00.0"}, &r).ok(); }))
      << p.host.log();

  std::this_thread::sleep_for(500ms);  // the looks the refusals asked for are over
  // The first card taken out: the library numbers the second one 0 now.
  p.host.writeInventory(kJX300.substr(kJX300.find("[[card]]", 10)));
  for (const char* n : {"jtpcie0", "jtpcie_ver0", "jtpcie_ctl0", "jtacc0", "dri/renderD128",
                        "jtvideo0", "jtacc1", "dri/renderD129", "jtvideo1"})
    p.host.removeNode(n);
  // The gone card: refused for its missing nodes, or unknown once the new list is in place.
  s = allocate(*p.stub, {"0000:3b:00.0"}, &r);
  if (s.error_code() != grpc::StatusCode::NOT_FOUND) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << s.error_message();
    EXPECT_NE(s.error_message().find("No such file or directory"), std::string::npos)
        << s.error_message();
  }
  // The card listed after it is answered by its ID, from the old list as from the new one: the
  // shim resolves the ID at the create, wherever the card is numbered then. (Answers that name
  // positions, and what Allocate looks at for them, are tested in-process in answers_test.cpp.)
  s = allocate(*p.stub, {"0000:AF:00.0"}, &r);
  ASSERT_TRUE(s.ok()) << s.error_message() << "\n" << p.host.log();
  EXPECT_EQ(answer(r), "JENTOR_VISIBLE_DEVICES=0000:AF:00.0\n");

  // After the look the refusals asked for, the gone card is unknown and the card that moved is
  // answered by its ID. (A look already under way may have read the library before the change:
  // its list holds for a moment, and the gone card's refusal tells the new list.)
  EXPECT_TRUE(eventually([&] {
    return allocate(*p.stub, {"0000:3b:00.0"}, &r).error_code() == grpc::StatusCode::NOT_FOUND;
  })) << p.host.log();
  ASSERT_TRUE(allocate(*p.stub, {"0000:AF:00.0"}, &r).ok()) << p.host.log();
  EXPECT_EQ(answer(r), "JENTOR_VISIBLE_DEVICES=0000:AF:00.0\n");
}

// Many Allocate calls from several threads while a ListAndWatch stream is open and a node comes
// and goes (the sanitizer builds run this too): every call answers, correctly or refused naming
// the missing node, and the plugin stays up and stops cleanly.
TEST(PluginAllocateIds, ManyConcurrentCallsBesideAnOpenStream) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Running p(kJX300, kJX300Nodes, {"--resource", "die", "--strategy", "device-specs"});
  ASSERT_TRUE(p.ready) << p.host.log();
  Watch watch(*p.stub);
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    while (!done) {
      p.host.removeNode("jtvideo3");
      std::this_thread::sleep_for(150ms);
      p.host.addNode("jtvideo3");
      std::this_thread::sleep_for(150ms);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        v1beta1::ContainerAllocateResponse r;
        std::vector<std::string> ids{t % 2 ? "0000:AF:00.0-die1" : "0000:3b:00.0-die1"};
        grpc::Status s = allocate(*p.stub, ids, &r);
        bool toggled = t % 2;
        if (s.ok() && (toggled || answer(r) == plugintest::kJX300Die01Specs)) {
          ++ok;
        } else if (toggled && s.error_message().find("jtvideo3") != std::string::npos) {
          // Found missing by the health check, or gone between the check and the node lookup.
          ++refused;
        } else {
          ++other;
          ADD_FAILURE() << s.error_code() << " " << s.error_message() << "\n" << answer(r);
        }
      }
    });
  }
  for (std::thread& c : callers) c.join();
  done = true;
  toggler.join();
  EXPECT_EQ(other, 0) << p.host.log();
  EXPECT_GE(ok, 50);  // the calls for card 0's die never meet a missing node
  EXPECT_EQ(ok + refused, 100);
  EXPECT_GE(watch.lists().size(), 2u) << "the stream saw the node go";
  EXPECT_TRUE(p.host.running());
  EXPECT_EQ(p.host.terminate(), 0) << p.host.log();
}

// The cdi strategy writes the CDI spec at start and again when the inventory changes.
TEST(PluginCdiSpec, IsWrittenAtStartAndOnInventoryChange) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Host host(kJX300, kJX300Nodes);
  fs::path spec = host.dir / "cdi" / "jentor.yaml";
  fs::create_directories(spec.parent_path());
  host.start({"--strategy", "cdi", "--cdi-spec", spec.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(spec); })) << host.log();
  EXPECT_NE(slurp(spec).find("name: \"1.1\""), std::string::npos) << slurp(spec);
  host.writeInventory(kJX300.substr(0, kJX300.find("[[card]]", 10)));
  EXPECT_TRUE(eventually([&] { return slurp(spec).find("1.1") == std::string::npos; }))
      << slurp(spec) << host.log();
  EXPECT_NE(slurp(spec).find("0.1"), std::string::npos);
}

// A spec that cannot be written leaves every device Unhealthy (the engine could not resolve the
// names Allocate gives); the CDI spec is tried again at every look, its missing directories made.
TEST(PluginCdiSpec, UnwrittenSpecMakesTheDevicesUnhealthyUntilItIsWritten) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Host host(kJX300, kJX300Nodes);
  fs::path blocker = host.dir / "etc";
  std::ofstream(blocker) << "a file where the directory should be";
  fs::path spec = blocker / "cdi" / "jentor.json";
  host.start({"--strategy", "cdi", "--cdi-spec", spec.string()});
  ASSERT_TRUE(host.serving("jentor-card.sock")) << host.log();
  auto stub = host.client("jentor-card.sock");
  Watch watch(*stub);
  const std::string unhealthy = "0000:3b:00.0=Unhealthy 0000:AF:00.0=Unhealthy";
  EXPECT_EQ(health(watch.waitFor([](const auto&) { return true; })), unhealthy) << host.log();
  v1beta1::ContainerAllocateResponse r;
  grpc::Status s = allocate(*stub, {"0000:3b:00.0"}, &r);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(s.error_message().find("CDI spec not written to " + spec.string()), std::string::npos)
      << s.error_message();

  fs::remove(blocker);
  const std::string healthy = "0000:3b:00.0=Healthy 0000:AF:00.0=Healthy";
  EXPECT_EQ(health(watch.waitFor([&](const auto& l) { return health(l) == healthy; })), healthy)
      << host.log();
  ASSERT_TRUE(fs::exists(spec)) << host.log();
  EXPECT_EQ(fs::status(spec.parent_path()).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(blocker).permissions(), fs::perms(0755));
  EXPECT_TRUE(allocate(*stub, {"0000:3b:00.0"}, &r).ok());
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

}  // namespace
