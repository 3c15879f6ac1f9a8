// Allocate in its four forms, its refusals, and many calls beside an open stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/plugin_inventories.hpp"
#include "tests/support/plugin_kubelet.hpp"

namespace {

using namespace fakekubelet;
using plugintest::kJT24;
using plugintest::kJT24Nodes;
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

// Everything the answer gives the container, as text: envs, CDI names, "host>container:perm",
// "mount host>container:ro|rw".
std::string answer(const v1beta1::ContainerAllocateResponse& r) {
  std::string s;
  for (const auto& [k, v] : r.envs()) s += k + "=" + v + "\n";
  for (const auto& d : r.cdi_devices()) s += "cdi " + d.name() + "\n";
  for (const auto& d : r.devices())
    s += d.host_path() + ">" + d.container_path() + ":" + d.permissions() + "\n";
  for (const auto& m : r.mounts())
    s += "mount " + m.host_path() + ">" + m.container_path() + (m.read_only() ? ":ro\n" : ":rw\n");
  if (r.annotations_size()) s += "unexpected annotations\n";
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

struct AnswerCase {
  const char* name;
  const std::string* inventory;
  const std::vector<std::string>* nodes;
  std::vector<std::string> args;
  std::vector<std::string> ids;
  std::string expected;
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PluginAnswer, GivesTheDevicesInTheStrategysForm) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  const AnswerCase& c = GetParam();
  Running p(*c.inventory, *c.nodes, c.args);
  ASSERT_TRUE(p.ready) << p.host.log();
  v1beta1::ContainerAllocateResponse r;
  grpc::Status s = allocate(*p.stub, c.ids, &r);
  ASSERT_TRUE(s.ok()) << s.error_message() << "\n" << p.host.log();
  EXPECT_EQ(answer(r), c.expected);
  // The allocation is logged with what the pod sees.
  EXPECT_NE(p.host.log().find("Allocate " + c.ids[0]), std::string::npos) << p.host.log();
}

const std::string kDie01Specs =
    "/dev/jttools>/dev/jttools:rwm\n/dev/jtpcie0>/dev/jtpcie0:rwm\n"
    "/dev/jtpcie_ver0>/dev/jtpcie_ver0:rwm\n/dev/jtpcie_ctl0>/dev/jtpcie_ctl0:rwm\n"
    "/dev/jtacc1>/dev/jtacc1:rwm\n/dev/dri/renderD129>/dev/dri/renderD129:rwm\n"
    "/dev/jtvideo1>/dev/jtvideo1:rwm\n";

INSTANTIATE_TEST_SUITE_P(
    Strategies, PluginAnswer,
    ::testing::Values(
        // Stable IDs in the device list's order, whatever the request's order.
        AnswerCase{"env_cards",
                   &kJX300,
                   &kJX300Nodes,
                   {},
                   {"0000:AF:00.0", "0000:3b:00.0"},
                   "JENTOR_VISIBLE_DEVICES=0000:3b:00.0,0000:AF:00.0\n"},
        AnswerCase{"env_dies",
                   &kJX300,
                   &kJX300Nodes,
                   {"--resource", "die"},
                   {"0000:AF:00.0-die0", "0000:3b:00.0-die1"},
                   "JENTOR_VISIBLE_DEVICES=0000:3b:00.0-die1,0000:AF:00.0-die0\n"},
        AnswerCase{"env_jt24_card",
                   &kJT24,
                   &kJT24Nodes,
                   {"--strategy", "env"},
                   {"card2"},
                   "JENTOR_VISIBLE_DEVICES=card2\n"},
        AnswerCase{"cdi_dies",
                   &kJX300,
                   &kJX300Nodes,
                   {"--resource", "die", "--strategy", "cdi", "--cdi-spec", "/tmp/unused.json"},
                   {"0000:3b:00.0-die1", "0000:AF:00.0-die0"},
                   "cdi jentor.com/device=0000:3b:00.0-die1\n"
                   "cdi jentor.com/device=0000:AF:00.0-die0\n"},
        AnswerCase{"cdi_jt24_card",
                   &kJT24,
                   &kJT24Nodes,
                   {"--strategy", "cdi", "--cdi-spec", "/tmp/unused.json"},
                   {"card2"},
                   "cdi jentor.com/device=card2\n"},
        AnswerCase{"device_specs_die",
                   &kJX300,
                   &kJX300Nodes,
                   {"--resource", "die", "--strategy", "device-specs"},
                   {"0000:3b:00.0-die1"},
                   kDie01Specs},
        // One read-only /dev/null per ID, in the device list's order, and nothing else.
        AnswerCase{"volume_mounts_dies",
                   &kJX300,
                   &kJX300Nodes,
                   {"--resource", "die", "--strategy", "volume-mounts"},
                   {"0000:AF:00.0-die0", "0000:3b:00.0-die1"},
                   "mount /dev/null>/var/run/jentor-container-devices/0000:3b:00.0-die1:ro\n"
                   "mount /dev/null>/var/run/jentor-container-devices/0000:AF:00.0-die0:ro\n"},
        AnswerCase{"volume_mounts_jt24_card",
                   &kJT24,
                   &kJT24Nodes,
                   {"--strategy", "volume-mounts"},
                   {"card2"},
                   "mount /dev/null>/var/run/jentor-container-devices/card2:ro\n"},
        // A JT24 card: the PCIe nodes of each of its dies, and every die's nodes.
        AnswerCase{"device_specs_jt24_card",
                   &kJT24,
                   &kJT24Nodes,
                   {"--strategy", "device-specs"},
                   {"card5"},
                   "/dev/jttools>/dev/jttools:rwm\n/dev/jtpcie0>/dev/jtpcie0:rwm\n"
                   "/dev/jtpcie_ctl0>/dev/jtpcie_ctl0:rwm\n/dev/jtacc0>/dev/jtacc0:rwm\n"
                   "/dev/dri/renderD128>/dev/dri/renderD128:rwm\n/dev/jtvideo0>/dev/jtvideo0:rwm\n"
                   "/dev/jtpcie1>/dev/jtpcie1:rwm\n/dev/jtpcie_ctl1>/dev/jtpcie_ctl1:rwm\n"
                   "/dev/jtacc1>/dev/jtacc1:rwm\n/dev/dri/renderD129>/dev/dri/renderD129:rwm\n"
                   "/dev/jtvideo1>/dev/jtvideo1:rwm\n"}),
    [](const auto& info) { return std::string(info.param.name); });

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
// be answered with a stale node or position. Long interval: the monitor does not look on its own.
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
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << s.error_message();
  EXPECT_NE(s.error_message().find("/dev/jtacc2: now c 120:"), std::string::npos)
      << s.error_message();
  // The refusal asked the monitor to look again: the new node is then accepted.
  EXPECT_TRUE(eventually([&] { return allocate(*p.stub, {"0000:AF:00.0"}, &r).ok(); }))
      << p.host.log();

  std::this_thread::sleep_for(500ms);  // the looks the refusals asked for are over
  // The first card taken out: the library numbers the second one 0 now.
  p.host.writeInventory(kJX300.substr(kJX300.find("[[card]]", 10)));
  for (const char* n : {"jtpcie0", "jtpcie_ver0", "jtpcie_ctl0", "jtacc0", "dri/renderD128",
                        "jtvideo0", "jtacc1", "dri/renderD129", "jtvideo1"})
    p.host.removeNode(n);
  s = allocate(*p.stub, {"0000:3b:00.0"}, &r);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << s.error_message();
  EXPECT_NE(s.error_message().find("No such file or directory"), std::string::npos)
      << s.error_message();
  // The card listed after it: refused as one that may have moved, unless the look the refusal
  // above asked for has already put the new list in place, which answers it by its ID.
  s = allocate(*p.stub, {"0000:AF:00.0"}, &r);
  if (s.ok()) {
    EXPECT_EQ(answer(r), "JENTOR_VISIBLE_DEVICES=0000:AF:00.0\n");
    EXPECT_EQ(allocate(*p.stub, {"0000:3b:00.0"}, &r).error_code(), grpc::StatusCode::NOT_FOUND)
        << "answered from the old list";
  } else {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << s.error_message();
    EXPECT_NE(s.error_message().find("may have moved"), std::string::npos) << s.error_message();
  }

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
        if (s.ok() && (toggled || answer(r) == kDie01Specs)) {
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

namespace cdispec {

// The node paths a CDI-capable engine gives a container for these CDI device names of the CDI spec:
// the CDI spec-wide nodes, then each named device's nodes, each path once.
std::vector<std::string> nodesFor(const std::string& specText,
                                  const std::vector<std::string>& names) {
  nlohmann::json spec = nlohmann::json::parse(specText);
  std::vector<std::string> paths;
  auto add = [&](const nlohmann::json& edits) {
    for (const auto& n : edits.value("deviceNodes", nlohmann::json::array())) {
      std::string p = n.at("path");
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    }
  };
  add(spec.at("containerEdits"));
  for (const std::string& name : names) {
    std::string kind = spec.at("kind");
    for (const auto& d : spec.at("devices"))
      if (kind + "=" + d.at("name").get<std::string>() == name) add(d.at("containerEdits"));
  }
  return paths;
}

}  // namespace cdispec

struct SameNodesCase {
  const char* name;
  const std::string* inventory;
  const std::vector<std::string>* nodes;
  std::string resource;
  std::vector<std::string> ids;
};
void PrintTo(const SameNodesCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginThreeStrategies : public ::testing::TestWithParam<SameNodesCase> {};

// The cdi answer's names, looked up in the CDI spec the plugin wrote, give the nodes of the
// device-specs answer; the volume-mounts answer mounts one path per ID that the env answer
// names.
TEST_P(PluginThreeStrategies, GiveTheSameNodes) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  const SameNodesCase& c = GetParam();
  Host host(*c.inventory, *c.nodes);
  std::string socket = "jentor-" + c.resource + ".sock";
  std::string specPath = (host.dir / "jentor.json").string();
  std::map<std::string, v1beta1::ContainerAllocateResponse> answers;
  for (std::string strategy : {"env", "cdi", "device-specs", "volume-mounts"}) {
    host.start({"--resource", c.resource, "--strategy", strategy, "--cdi-spec", specPath});
    ASSERT_TRUE(host.serving(socket)) << host.log();
    grpc::Status s = allocate(*host.client(socket), c.ids, &answers[strategy]);
    ASSERT_TRUE(s.ok()) << strategy << ": " << s.error_message();
    ASSERT_EQ(host.terminate(), 0);
  }
  std::vector<std::string> specs;
  for (const auto& d : answers["device-specs"].devices()) specs.push_back(d.host_path());
  std::vector<std::string> names;
  for (const auto& d : answers["cdi"].cdi_devices()) names.push_back(d.name());
  ASSERT_TRUE(fs::exists(specPath)) << host.log();
  EXPECT_EQ(cdispec::nodesFor(slurp(specPath), names), specs);
  std::string mounted;
  for (const auto& m : answers["volume-mounts"].mounts()) {
    if (!mounted.empty()) mounted += ',';
    mounted += m.container_path().substr(m.container_path().rfind('/') + 1);
  }
  EXPECT_EQ(mounted, answers["env"].envs().at("JENTOR_VISIBLE_DEVICES"));
  EXPECT_GT(specs.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Families, PluginThreeStrategies,
    ::testing::Values(
        SameNodesCase{
            "jx300_cards", &kJX300, &kJX300Nodes, "card", {"0000:AF:00.0", "0000:3b:00.0"}},
        SameNodesCase{
            "jx300_dies", &kJX300, &kJX300Nodes, "die", {"0000:3b:00.0-die1", "0000:AF:00.0-die0"}},
        SameNodesCase{"jt24_card", &kJT24, &kJT24Nodes, "card", {"card5"}},
        SameNodesCase{"jt24_dies", &kJT24, &kJT24Nodes, "die", {"card5-die1", "card2-die0"}}),
    [](const auto& info) { return std::string(info.param.name); });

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
