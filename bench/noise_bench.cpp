#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>

#include "host/noise.h"

namespace {

namespace noise = host::noise;

// Walks the sample point along an irrational direction so every call lands somewhere new.
struct Walk {
  HostVector p{0.1, 0.2, 0.3};
  HostVector next() {
    p.x += 0.0137;
    p.y += 0.0211;
    p.z += 0.0059;
    return p;
  }
};

void BM_Snoise(benchmark::State& state) {
  Walk walk;
  for (auto _ : state) benchmark::DoNotOptimize(noise::snoise(walk.next()));
}
BENCHMARK(BM_Snoise);

void BM_Turbulence4(benchmark::State& state) {
  Walk walk;
  for (auto _ : state) benchmark::DoNotOptimize(noise::turbulence(walk.next(), 4.0, true));
}
BENCHMARK(BM_Turbulence4);

void BM_TurbulenceTime4(benchmark::State& state) {
  Walk walk;
  for (auto _ : state) benchmark::DoNotOptimize(noise::turbulence(walk.next(), 0.75, 4.0, true));
}
BENCHMARK(BM_TurbulenceTime4);

void BM_Fbm8(benchmark::State& state) {
  std::array<double, noise::kFbmTableSize> table{};
  noise::initFbm(table.data(), 20, 2.0, 0.5);
  Walk walk;
  for (auto _ : state) benchmark::DoNotOptimize(noise::fbm(table.data(), walk.next(), 8.0));
}
BENCHMARK(BM_Fbm8);

// The vector path against the scalar one, interleaved in blocks over the same points; the
// counter simd/scalar is the ratio of their times (below 1: the vector path is faster).
template <class Sum>
void BM_NoisePath(benchmark::State& state, Sum sum) {
  if (!noise::avx2Supported()) {
    state.SkipWithError("no AVX2 path on this processor");
    return;
  }
  const noise::Path saved = noise::path();
  constexpr int kBlock = 4096;
  using Clock = std::chrono::steady_clock;
  Clock::duration took[2] = {};
  Walk walks[2];
  bool scalarFirst = true;
  const auto run = [&](int which) {
    noise::setPath(which == 0 ? noise::Path::scalar : noise::Path::avx2);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(sum(walks[which].next()));
    took[which] += Clock::now() - start;
  };
  for (auto _ : state) {
    run(scalarFirst ? 0 : 1);
    run(scalarFirst ? 1 : 0);
    scalarFirst = !scalarFirst;
  }
  noise::setPath(saved);
  const double calls = static_cast<double>(state.iterations()) * kBlock;
  const double scalarNs = std::chrono::duration<double, std::nano>(took[0]).count() / calls;
  const double simdNs = std::chrono::duration<double, std::nano>(took[1]).count() / calls;
  state.counters["scalar_ns"] = scalarNs;
  state.counters["simd_ns"] = simdNs;
  state.counters["simd/scalar"] = simdNs / scalarNs;
}

const double* shaderTable() {
  static const std::array<double, noise::kFbmTableSize> table = [] {
    std::array<double, noise::kFbmTableSize> t{};
    noise::initFbm(t.data(), 20, 2.0, 0.5);
    return t;
  }();
  return table.data();
}

BENCHMARK_CAPTURE(BM_NoisePath, Fbm8,
                  [](HostVector p) { return noise::fbm(shaderTable(), p, 8.0); });
BENCHMARK_CAPTURE(BM_NoisePath, Fbm20,
                  [](HostVector p) { return noise::fbm(shaderTable(), p, 20.0); });
BENCHMARK_CAPTURE(BM_NoisePath, Turbulence4,
                  [](HostVector p) { return noise::turbulence(p, 4.0, true); });
BENCHMARK_CAPTURE(BM_NoisePath, TurbulenceTime4,
                  [](HostVector p) { return noise::turbulence(p, 0.75, 4.0, true); });
BENCHMARK_CAPTURE(BM_NoisePath, TurbulenceTime4_5,
                  [](HostVector p) { return noise::turbulence(p, 0.75, 4.5, true); });

}  // namespace
