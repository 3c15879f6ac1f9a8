// Throughput of reading and writing a large config.json.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/oci_config.hpp"
#include "core/oci/codec.hpp"

namespace {

const std::string& config() {
  static const std::string text = bench::largeConfig();
  return text;
}

void DecodeEncode(benchmark::State& state) {
  const std::string& text = config();
  for (auto _ : state) {
    auto spec = oci::decode(text);
    if (!spec) std::abort();
    auto out = oci::encode(*spec);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["input_bytes"] = double(text.size());
}
BENCHMARK(DecodeEncode)->Unit(benchmark::kMicrosecond)->UseRealTime();

void Decode(benchmark::State& state) {
  const std::string& text = config();
  for (auto _ : state) {
    auto spec = oci::decode(text);
    benchmark::DoNotOptimize(spec);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(Decode)->Unit(benchmark::kMicrosecond)->UseRealTime();

// As the create decodes: strings refer to the text instead of being copied.
void DecodeBorrowing(benchmark::State& state) {
  const std::string& text = config();
  for (auto _ : state) {
    auto spec = oci::decodeBorrowing(text);
    benchmark::DoNotOptimize(spec);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(DecodeBorrowing)->Unit(benchmark::kMicrosecond)->UseRealTime();

void Encode(benchmark::State& state) {
  const std::string& text = config();
  auto spec = oci::decode(text);
  if (!spec) std::abort();
  for (auto _ : state) {
    auto out = oci::encode(*spec);
    benchmark::DoNotOptimize(out);
  }
  // Measured against the input size, so the figures add up with the two above.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(Encode)->Unit(benchmark::kMicrosecond);

// The create path's form: the text in pieces, each handed on (here only summed up).
void EncodePieces(benchmark::State& state) {
  const std::string& text = config();
  auto spec = oci::decode(text);
  if (!spec) std::abort();
  for (auto _ : state) {
    size_t written = 0;
    jcr::Status s = oci::encode(*spec, [&written](std::string_view piece) {
      written += piece.size();
      return jcr::Status();
    });
    if (!s) std::abort();
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(EncodePieces)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
