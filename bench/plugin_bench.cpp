// The device plugin's costs, measured against the built binary on the simulated two-card host of
// the tests (root and a mount namespace needed, as for tests/plugin/):
//   Startup/<program>: from starting the process to its Register call reaching the kubelet;
//   <program> is `plugin`, the program as built, or `shared_grpc`, the same program linked
//   against the shared gRPC, absl and protobuf libraries (bench/jentor-device-plugin-shared-grpc).
//   Allocate/<strategy>: one Allocate of one die over the plugin's socket, answer included;
//   the counter plugin_cpu_ms is the CPU time the plugin and its library sessions (child
//   processes) spent per call, which a busy machine does not inflate as it does the wall time.
//   ProcessStart/<program>: `--version` from fork to exit, with the CPU time of the child
//   (counter cpu_ms): what loading and starting the program costs, before any work.
//   Preferred/3000: one GetPreferredAllocation of 3000 available IDs (unknown ones: the cost of
//   the choice, whatever the host), for all 3000.
// On a simulated host of 64 JX300 cards x 8 dies (1,729 device nodes), the plugin serving dies:
//   TrivialRpc64x8: one GetDevicePluginOptions, which reads nothing: the anchor of the rows below;
//   Allocate64x8/<which>: one Allocate (env) of the first-listed die, of the last-listed one, of
//   every die in turn (the mean over the list), and of the last-listed one with device-specs;
//   NodeGone64x8: from a die's node removed to the ListAndWatch list that reports the die
//   Unhealthy, with an interval of 10 minutes (what notices is not the interval's look);
//   IdleCpu64x8: the CPU share of a core the plugin and its sessions use over 20 s with the
//   default interval and one ListAndWatch stream open, nothing changing (counter cpu_percent).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/plugin_inventories.hpp"
#include "tests/support/plugin_kubelet.hpp"

namespace {

using namespace fakekubelet;

constexpr const char* kPlugin = JCR_BINARY_DIR "/jentor-device-plugin";
constexpr const char* kSharedGrpc = JCR_BINARY_DIR "/bench/jentor-device-plugin-shared-grpc";

void Startup(benchmark::State& state, const char* program) {
  if (std::string why = Host::able(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Host host(plugintest::kJX300, plugintest::kJX300Nodes);
  host.program = program;
  for (auto _ : state) {
    Kubelet kubelet(host.sockets);
    kubelet.start();
    host.start({"--interval", "2000"});
    if (!eventually([&] { return !kubelet.times().empty(); })) {
      state.SkipWithError("no registration");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(kubelet.times()[0] - host.startedAt).count());
    host.terminate();
  }
}
BENCHMARK_CAPTURE(Startup, plugin, kPlugin)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(Startup, shared_grpc, kSharedGrpc)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void ProcessStart(benchmark::State& state, const char* path) {
  double cpu = 0;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      execl(path, path, "--version", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError((std::string(path) + " --version failed").c_str());
      break;
    }
    for (const timeval& t : {usage.ru_utime, usage.ru_stime})
      cpu += static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK_CAPTURE(ProcessStart, plugin, kPlugin)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProcessStart, shared_grpc, kSharedGrpc)->Unit(benchmark::kMillisecond);

// User and system time of a process and its waited-for children, in milliseconds.
double ownCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 17 && fields >> f; ++i)
    if (i >= 14) ticks += std::stod(f);  // utime, stime, cutime, cstime
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The plugin's CPU time with that of its living children: the library sessions are children of
// its session server, which lives as long as the plugin, so their time shows only in the server's
// figures until then.
double cpuMs(pid_t pid) {
  std::string p = std::to_string(pid);
  double ms = ownCpuMs(pid);
  std::ifstream children("/proc/" + p + "/task/" + p + "/children");
  for (pid_t child; children >> child;) ms += ownCpuMs(child);
  return ms;
}

void Allocate(benchmark::State& state, const char* strategy) {
  if (std::string why = Host::able(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Host host(plugintest::kJX300, plugintest::kJX300Nodes);
  host.start({"--resource", "die", "--strategy", strategy, "--interval", "2000", "--cdi-spec",
              (host.dir / "jentor.json").string()});
  if (!host.serving("jentor-die.sock")) {
    state.SkipWithError("plugin not serving");
    return;
  }
  auto stub = host.client("jentor-die.sock");
  v1beta1::AllocateRequest req;
  req.add_container_requests()->add_devices_ids("0000:3b:00.0-die1");
  double before = cpuMs(host.pid());
  for (auto _ : state) {
    v1beta1::AllocateResponse resp;
    grpc::ClientContext ctx;
    if (grpc::Status s = stub->Allocate(&ctx, req, &resp); !s.ok()) {
      state.SkipWithError(("Allocate failed: " + s.error_message()).c_str());
      break;
    }
  }
  // The plugin also looks at the host every 2 s; a call costs far more than that share.
  state.counters["plugin_cpu_ms"] = (cpuMs(host.pid()) - before) / state.iterations();
}
BENCHMARK_CAPTURE(Allocate, env, "env")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Allocate, cdi, "cdi")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Allocate, device_specs, "device-specs")->Unit(benchmark::kMillisecond);

void Preferred(benchmark::State& state) {
  if (std::string why = Host::able(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Host host(plugintest::kJX300, plugintest::kJX300Nodes);
  host.start({"--resource", "die", "--interval", "2000"});
  if (!host.serving("jentor-die.sock")) {
    state.SkipWithError("plugin not serving");
    return;
  }
  auto stub = host.client("jentor-die.sock");
  v1beta1::PreferredAllocationRequest req;
  v1beta1::ContainerPreferredAllocationRequest* c = req.add_container_requests();
  for (int i = 0; i < 3000; ++i) c->add_available_deviceids("node-" + std::to_string(i));
  c->set_allocation_size(3000);
  for (auto _ : state) {
    v1beta1::PreferredAllocationResponse resp;
    grpc::ClientContext ctx;
    if (grpc::Status s = stub->GetPreferredAllocation(&ctx, req, &resp); !s.ok()) {
      state.SkipWithError(("GetPreferredAllocation failed: " + s.error_message()).c_str());
      break;
    }
  }
}
BENCHMARK(Preferred)->Unit(benchmark::kMillisecond);

// The plugin serving dies on a host of 64 cards x 8 dies, with a stream open and its first list.
struct LargeHost {
  explicit LargeHost(const std::vector<std::string>& args)
      : generated(plugintest::jx300Host(64, 8)), host(generated.inventory, generated.nodes) {
    std::vector<std::string> all{"--resource", "die"};
    all.insert(all.end(), args.begin(), args.end());
    host.start(all);
    if (!host.serving("jentor-die.sock")) return;
    stub = host.client("jentor-die.sock");
    watch = std::make_unique<Watch>(*stub);
    v1beta1::ListAndWatchResponse first = watch->waitFor([](const auto&) { return true; });
    for (const v1beta1::Device& d : first.devices()) ids.push_back(d.id());
  }
  // Empty when serving with every die listed, else why not.
  std::string problem() const {
    if (!stub) return "plugin not serving";
    if (ids.size() != 512) return "the first list has " + std::to_string(ids.size()) + " dies";
    return "";
  }
  plugintest::GeneratedHost generated;
  Host host;
  std::unique_ptr<v1beta1::DevicePlugin::Stub> stub;
  std::unique_ptr<Watch> watch;
  std::vector<std::string> ids;  // in the list's order
};

void TrivialRpc64x8(benchmark::State& state) {
  if (std::string why = Host::able(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  LargeHost large({"--interval", "2000"});
  if (std::string why = large.problem(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    v1beta1::DevicePluginOptions o;
    grpc::ClientContext ctx;
    if (grpc::Status s = large.stub->GetDevicePluginOptions(&ctx, {}, &o); !s.ok()) {
      state.SkipWithError(("GetDevicePluginOptions failed: " + s.error_message()).c_str());
      break;
    }
  }
}
BENCHMARK(TrivialRpc64x8)->Unit(benchmark::kMillisecond);

enum class Which { first, last, every };

void Allocate64x8(benchmark::State& state, Which which, const char* strategy) {
  if (std::string why = Host::able(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  LargeHost large({"--interval", "2000", "--strategy", strategy});
  if (std::string why = large.problem(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  size_t next = which == Which::last ? large.ids.size() - 1 : 0;
  for (auto _ : state) {
    v1beta1::AllocateRequest req;
    req.add_container_requests()->add_devices_ids(large.ids[next]);
    if (which == Which::every) next = (next + 1) % large.ids.size();
    v1beta1::AllocateResponse resp;
    grpc::ClientContext ctx;
    if (grpc::Status s = large.stub->Allocate(&ctx, req, &resp); !s.ok()) {
      state.SkipWithError(("Allocate failed: " + s.error_message()).c_str());
      break;
    }
  }
}
BENCHMARK_CAPTURE(Allocate64x8, first, Which::first, "env")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Allocate64x8, last, Which::last, "env")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Allocate64x8, every, Which::every, "env")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Allocate64x8, last_device_specs, Which::last, "device-specs")
    ->Unit(benchmark::kMillisecond);

// The health of one device in a list, "" when the list lacks it.
std::string healthOf(const v1beta1::ListAndWatchResponse& l, const std::string& id) {
  for (const v1beta1::Device& d : l.devices())
    if (d.id() == id) return d.health();
  return "";
}

void NodeGone64x8(benchmark::State& state) {
  if (std::string why = Host::able(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  LargeHost large({"--interval", "600000"});
  if (std::string why = large.problem(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The last card's last die: the one furthest down the list.
  const std::string id = "0000:3f:00.0-die7", node = "jtvideo511";
  for (auto _ : state) {
    size_t from = large.watch->count();
    auto gone = std::chrono::steady_clock::now();
    large.host.removeNode(node);
    std::optional<size_t> seen = large.watch->waitForIndex(
        [&](const auto& l) { return healthOf(l, id) == "Unhealthy"; }, from);
    if (!seen) {
      state.SkipWithError("the removed node was not reported within the patience");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(large.watch->arrivedAt(*seen) - gone).count());
    state.PauseTiming();
    large.host.addNode(node);
    bool back =
        large.watch
            ->waitForIndex([&](const auto& l) { return healthOf(l, id) == "Healthy"; }, *seen + 1)
            .has_value();
    state.ResumeTiming();
    if (!back) {
      state.SkipWithError("the node made again was not reported Healthy within the patience");
      break;
    }
  }
}
BENCHMARK(NodeGone64x8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void IdleCpu64x8(benchmark::State& state) {
  if (std::string why = Host::able(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  LargeHost large({"--interval", "2000"});
  if (std::string why = large.problem(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  constexpr auto kWindow = std::chrono::seconds(20);
  double cpu = 0;
  for (auto _ : state) {
    double before = cpuMs(large.host.pid());
    std::this_thread::sleep_for(kWindow);
    cpu = cpuMs(large.host.pid()) - before;
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
  }
  state.counters["cpu_percent"] = cpu / 1000.0 / static_cast<double>(kWindow.count()) * 100.0;
}
BENCHMARK(IdleCpu64x8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
