// Health in the ListAndWatch stream: nodes leaving and coming back, a failing library.
#include <gtest/gtest.h>

#include <set>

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

// A node that goes is reported at once, not at the next interval's look (10 minutes here): in
// /dev, in /dev/dri, and with /dev/dri itself gone and made again (its watch goes with it and is
// made anew). The bound is the tests' patience, far below the interval; bench/plugin_bench.cpp's
// NodeGone64x8 measures how soon.
TEST(PluginNodeWatch, ReportsAGoneNodeLongBeforeTheInterval) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    std::vector<std::string> nodes;  // taken away, then made again
    bool directory;                  // /dev/dri removed with them
    std::string without;
  } cases[] = {
      {"node_in_dev", {"jtacc3"}, false, "0000:3b:00.0=Healthy 0000:AF:00.0=Unhealthy"},
      {"node_in_dev_dri", {"dri/renderD128"}, false, "0000:3b:00.0=Unhealthy 0000:AF:00.0=Healthy"},
      {"dev_dri_itself",
       {"dri/renderD128", "dri/renderD129", "dri/renderD130", "dri/renderD131"},
       true,
       "0000:3b:00.0=Unhealthy 0000:AF:00.0=Unhealthy"},
  };
  const std::string healthy = "0000:3b:00.0=Healthy 0000:AF:00.0=Healthy";
  Host host(kJX300, kJX300Nodes);
  host.start({"--interval", "600000"});
  ASSERT_TRUE(host.serving("jentor-card.sock")) << host.log();
  auto stub = host.client("jentor-card.sock");
  Watch watch(*stub);
  ASSERT_EQ(health(watch.waitFor([](const auto&) { return true; })), healthy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = watch.count();
    for (const std::string& n : c.nodes) host.removeNode(n);
    if (c.directory) fs::remove(host.dev / "dri");
    EXPECT_TRUE(watch.waitForIndex([&](const auto& l) { return health(l) == c.without; }, from))
        << host.log();
    from = watch.count();
    for (const std::string& n : c.nodes) ASSERT_TRUE(host.addNode(n));
    EXPECT_TRUE(watch.waitForIndex([&](const auto& l) { return health(l) == healthy; }, from))
        << host.log();
  }
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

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

// The processes below pid, children first seen from every thread.
std::set<pid_t> descendants(pid_t pid) {
  std::set<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t c; children >> c;) {
      found.insert(c);
      for (pid_t g : descendants(c)) found.insert(g);
    }
  }
  return found;
}

// The plugin's own threads; gRPC's pools (threads named by gRPC) grow and shrink on their own.
size_t ownThreads(const fs::path& proc) {
  size_t n = 0;
  for (const auto& t : fs::directory_iterator(proc / "task"))
    n += slurp(t.path() / "comm").starts_with("jentor-device");
  return n;
}

size_t entries(const fs::path& dir) {
  std::error_code ec;
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

// Processes anywhere whose environment names this host's inventory: the plugin's own.
std::vector<pid_t> processesOf(const Host& host) {
  std::string mark = "JTML_SIM_INVENTORY=" + (host.dir / "inventory.toml").string();
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = slurp(e.path() / "environ");
    for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
      if (env.compare(at, mark.size() + 1, mark + '\0') == 0) found.push_back(std::stoi(name));
      if (env.find('\0', at) == std::string::npos) break;
    }
  }
  return found;
}

const std::string kHang = "\n[behaviour]\nhangInit = true\n";

// A library that hangs: every session is killed at the time limit, the devices go Unhealthy and
// come back with the library; Allocate answers at once meanwhile, and nothing is left behind.
TEST(PluginLibraryHang, MakesEveryDeviceUnhealthyUntilTheLibraryAnswers) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Host host(kJX300, kJX300Nodes);
  host.start({"--library-timeout", "2000"});
  ASSERT_TRUE(host.serving("jentor-card.sock")) << host.log();
  auto stub = host.client("jentor-card.sock");
  Watch watch(*stub);
  const std::string healthy = "0000:3b:00.0=Healthy 0000:AF:00.0=Healthy";
  ASSERT_EQ(health(watch.waitFor([](const auto&) { return true; })), healthy);
  fs::path proc = "/proc/" + std::to_string(host.pid());
  // The fewest descriptors and the most threads seen while idle (a look may be under way).
  size_t threads = 0, fds = SIZE_MAX;
  for (int i = 0; i < 20; ++i, std::this_thread::sleep_for(10ms)) {
    threads = std::max(threads, ownThreads(proc));
    fds = std::min(fds, entries(proc / "fd"));
  }

  host.writeInventory(kJX300 + kHang);
  EXPECT_EQ(health(watch.waitFor([&](const auto& l) { return health(l) != healthy; })),
            "0000:3b:00.0=Unhealthy 0000:AF:00.0=Unhealthy")
      << host.log();
  // Refused at once, never waiting for the library: the calls' deadline is a tenth of its limit.
  for (int i = 0; i < 5; ++i) {
    v1beta1::AllocateRequest req;
    req.add_container_requests()->add_devices_ids("0000:3b:00.0");
    v1beta1::AllocateResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 200ms);
    EXPECT_EQ(stub->Allocate(&ctx, req, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  host.writeInventory(kJX300);
  EXPECT_TRUE(eventually([&] { return health(watch.lists().back()) == healthy; })) << host.log();
  EXPECT_NE(host.log().find("gave no answer within 2 s"), std::string::npos) << host.log();
  // The killed sessions are gone (the session server stays); threads and descriptors as before.
  EXPECT_TRUE(eventually([&] { return descendants(host.pid()).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return ownThreads(proc) <= threads; }))
      << ownThreads(proc) << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return entries(proc / "fd") <= fds; }))
      << entries(proc / "fd") << " descriptors, " << fds << " before";
  EXPECT_EQ(host.terminate(), 0) << host.log();
  EXPECT_TRUE(eventually([&] { return processesOf(host).empty(); }));
}

// Hung from the start, with the default limit (10 s): the plugin serves, registers and answers
// (after 2 s at most), and SIGTERM ends it promptly, the hung session with it.
TEST(PluginLibraryHang, AtStartStillServesRegistersAndStopsPromptly) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Host host(kJX300 + kHang, kJX300Nodes);
  Kubelet kubelet(host.sockets);
  kubelet.start();
  host.start();
  ASSERT_TRUE(host.serving("jentor-card.sock")) << host.log();
  EXPECT_TRUE(eventually([&] { return !kubelet.requests().empty(); }, 5s)) << host.log();
  auto stub = host.client("jentor-card.sock");
  v1beta1::AllocateRequest req;
  req.add_container_requests()->add_devices_ids("0000:3b:00.0");
  v1beta1::AllocateResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);  // waits 2 s for a first list
  grpc::Status s = stub->Allocate(&ctx, req, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  ASSERT_FALSE(processesOf(host).empty());
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(host.terminate(), 0) << host.log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "SIGTERM waited for the library";
  EXPECT_TRUE(eventually([&] { return processesOf(host).empty(); }, 5s));
}

// Hung from the start with a short limit: the first look times out and lists no device, yet an
// Allocate then is UNAVAILABLE (the library may list the ID once it answers), never NOT_FOUND;
// once the library answers, the same ID is allocated.
TEST(PluginLibraryHang, AfterTheFirstTimeOutAllocateIsUnavailableUntilTheLibraryAnswers) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Host host(kJX300 + kHang, kJX300Nodes);
  host.start({"--library-timeout", "300"});
  ASSERT_TRUE(host.serving("jentor-card.sock")) << host.log();
  ASSERT_TRUE(eventually([&] { return host.log().find("gave no answer") != std::string::npos; }))
      << host.log();
  auto stub = host.client("jentor-card.sock");
  auto allocate = [&](v1beta1::AllocateResponse& resp) {
    v1beta1::AllocateRequest req;
    req.add_container_requests()->add_devices_ids("0000:3b:00.0");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    return stub->Allocate(&ctx, req, &resp);
  };
  v1beta1::AllocateResponse resp;
  grpc::Status s = allocate(resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  EXPECT_NE(s.error_message().find("the management library fails"), std::string::npos)
      << s.error_message();

  host.writeInventory(kJX300);
  EXPECT_TRUE(eventually([&] {
    resp.Clear();
    return allocate(resp).ok();
  })) << host.log();
  ASSERT_EQ(resp.container_responses_size(), 1);
  EXPECT_EQ(resp.container_responses(0).envs().at("JENTOR_VISIBLE_DEVICES"), "0000:3b:00.0");
}

// A slow library at the start: the plugin serves and registers before the first list is read,
// the stream gets the list once the library answers, and an Allocate sent meanwhile waits for it.
TEST(PluginLibrarySlow, NeitherRegistrationNorAllocateFailsForTheFirstList) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  // Shorter than the 2 s an Allocate waits for the first list.
  Host host(kJX300 + "\n[behaviour]\ninitDelayMs = 1500\n", kJX300Nodes);
  Kubelet kubelet(host.sockets);
  kubelet.start();
  host.start();
  ASSERT_TRUE(eventually([&] { return !kubelet.requests().empty(); }, 5s)) << host.log();
  auto stub = host.client("jentor-card.sock");
  Watch watch(*stub);
  v1beta1::AllocateRequest req;
  req.add_container_requests()->add_devices_ids("0000:3b:00.0");
  v1beta1::AllocateResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Status s = stub->Allocate(&ctx, req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message() << "\n" << host.log();
  ASSERT_EQ(resp.container_responses_size(), 1);
  EXPECT_EQ(resp.container_responses(0).envs().at("JENTOR_VISIBLE_DEVICES"), "0000:3b:00.0");
  EXPECT_EQ(health(watch.waitFor([](const auto&) { return true; })),
            "0000:3b:00.0=Healthy 0000:AF:00.0=Healthy");
  // The registration came first, the list with the library's late answer.
  std::string log = host.log();
  size_t registered = log.find("registered "), listed = log.find("device list:");
  ASSERT_NE(listed, std::string::npos) << log;
  EXPECT_LT(registered, listed) << log;
}

// The session server killed: it is started again and the devices keep being watched.
TEST(PluginSessionServer, IsStartedAgainWhenItDies) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  Host host(kJX300, kJX300Nodes);
  host.start();
  ASSERT_TRUE(host.serving("jentor-card.sock")) << host.log();
  auto stub = host.client("jentor-card.sock");
  Watch watch(*stub);
  const std::string healthy = "0000:3b:00.0=Healthy 0000:AF:00.0=Healthy";
  ASSERT_EQ(health(watch.waitFor([](const auto&) { return true; })), healthy);
  std::set<pid_t> children;
  ASSERT_TRUE(eventually([&] {
    children.clear();
    std::ifstream in("/proc/" + std::to_string(host.pid()) + "/task/" + std::to_string(host.pid()) +
                     "/children");
    for (pid_t c; in >> c;) children.insert(c);
    return children.size() == 1;
  }));
  kill(*children.begin(), SIGKILL);
  EXPECT_TRUE(eventually([&] {
    return host.log().find(
               "library the session server ended on signal 9 (Killed); started it "
               "again") != std::string::npos;
  })) << host.log();

  // The library is still asked: a card taken out shows.
  const std::string changed = "0000:3b:00.0=Healthy 0000:AF:00.0=Unhealthy";
  host.writeInventory(kJX300.substr(0, kJX300.find("[[card]]", 10)));
  EXPECT_EQ(health(watch.waitFor([&](const auto& l) { return health(l) == changed; })), changed)
      << host.log();
  EXPECT_TRUE(host.running());
  EXPECT_EQ(host.terminate(), 0) << host.log();
  EXPECT_TRUE(eventually([&] { return processesOf(host).empty(); }));
}

}  // namespace
