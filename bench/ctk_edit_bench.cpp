// `jentor-ctk runtime configure|remove` on large files: the engine edits alone, without the file's
// read and write. Every edit must grow with the file's size, not its square: a 100,000-line
// config.toml configured and removed in well under a second, a 50 MB daemon.json in a few.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>

#include "bench/engine_files.hpp"
#include "ctk/engines/engines.hpp"

namespace {

using namespace jcr::ctk;

const engines::Registration kJentor{"jentor", "/usr/bin/jentor-container-runtime"};

const std::string& containerdFile(size_t lines) {
  static std::map<size_t, std::string> files;
  auto [it, fresh] = files.try_emplace(lines);
  if (fresh) it->second = bench::largeContainerdConfig(lines);
  return it->second;
}

const std::string& dockerFile(size_t megabytes) {
  static std::map<size_t, std::string> files;
  auto [it, fresh] = files.try_emplace(megabytes);
  if (fresh) it->second = bench::largeDaemonJson(megabytes << 20);
  return it->second;
}

template <class F>
void run(benchmark::State& state, const std::string& text, F edit) {
  for (auto _ : state) {
    auto out = edit(text);
    if (!out) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void ContainerdConfigure(benchmark::State& state) {
  run(state, containerdFile(size_t(state.range(0))),
      [](std::string_view t) { return engines::configureContainerd(t, kJentor); });
}
BENCHMARK(ContainerdConfigure)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond);

void ContainerdRemove(benchmark::State& state) {
  static std::map<int64_t, std::string> configured;
  auto [it, fresh] = configured.try_emplace(state.range(0));
  if (fresh) {
    auto c = engines::configureContainerd(containerdFile(size_t(state.range(0))), kJentor);
    if (!c) std::abort();
    it->second = std::move(*c);
  }
  run(state, it->second, [](std::string_view t) { return engines::removeContainerd(t, "jentor"); });
}
BENCHMARK(ContainerdRemove)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond);

void DockerConfigure(benchmark::State& state) {
  run(state, dockerFile(size_t(state.range(0))),
      [](std::string_view t) { return engines::configureDocker(t, kJentor); });
}
BENCHMARK(DockerConfigure)->Arg(1)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);

void DockerRemove(benchmark::State& state) {
  // rt0 is the first runtime: its removal leaves the rest of the file to be kept.
  run(state, dockerFile(size_t(state.range(0))),
      [](std::string_view t) { return engines::removeDocker(t, "rt0"); });
}
BENCHMARK(DockerRemove)->Arg(1)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
