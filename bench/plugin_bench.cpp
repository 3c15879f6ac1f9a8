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

}  // namespace

BENCHMARK_MAIN();
