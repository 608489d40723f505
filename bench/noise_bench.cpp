#include <benchmark/benchmark.h>

#include <array>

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

}  // namespace
