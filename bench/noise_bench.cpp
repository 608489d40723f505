// The host's noise calls alone, at the points a sample would use them.
#include <array>
#include <chrono>
#include <string>

#include "bench.h"
#include "host/noise.h"

namespace {

namespace noise = host::noise;

// The loop's own cost: the walk and nothing else.
struct Empty {
  explicit Empty(benchmark::State&) {}
  bench::Walk walk;
  double operator()() { return walk.next().x; }
};

struct Snoise {
  explicit Snoise(benchmark::State&) {}
  bench::Walk walk;
  double operator()() { return noise::snoise(walk.next()); }
};

struct Turbulence4 {
  explicit Turbulence4(benchmark::State&) {}
  bench::Walk walk;
  double operator()() { return noise::turbulence(walk.next(), 4.0, true); }
};

// Points and octave count match Turbulence4, so the difference in time is the cost of the overload
// taking the extra 0.75.
struct TurbulenceTime4 {
  explicit TurbulenceTime4(benchmark::State&) {}
  bench::Walk walk;
  double operator()() { return noise::turbulence(walk.next(), 0.75, 4.0, true); }
};

// The band noise as a default sample calls it: the table of lacunarity 2, h 0.5.
template <int Octaves>
struct Fbm {
  // Filled in the constructor to stay out of the measured loop, and for 20 octaves whatever
  // Octaves is, so both kernels read the same table.
  explicit Fbm(benchmark::State&) { noise::initFbm(table.data(), 20, 2.0, 0.5); }
  std::array<double, noise::kFbmTableSize> table{};
  bench::Walk walk;
  double operator()() { return noise::fbm(table.data(), walk.nextBand(), Octaves); }
};

// main's ratio table looks up Fbm8 and Fbm20 by these names; renamed here alone, their rows would
// silently disappear.
const bench::Add kAdd{
    {"Empty", bench::Run<Empty>, false},
    {"Fbm8", bench::Run<Fbm<8>>, false},
    {"Fbm20", bench::Run<Fbm<20>>, false},
    {"Turbulence4", bench::Run<Turbulence4>, false},
    {"TurbulenceTime4", bench::Run<TurbulenceTime4>, false},
    {"Snoise", bench::Run<Snoise>, false},
};

// The vector path against the scalar one, interleaved in blocks over the same points; the
// counter simd/scalar is the ratio of their times (below 1: the vector path is faster).
template <class Sum>
void BM_NoisePath(benchmark::State& state, Sum sum) {
  const noise::Path vectorPath = noise::vectorPath();
  if (vectorPath == noise::Path::scalar) {
    state.SkipWithError("no vector path on this processor");
    return;
  }
  // The setting made by setPath outlives this function, so the current path is kept and put back
  // after the loop.
  const noise::Path saved = noise::path();
  constexpr int kBlock = 4096;
  using Clock = std::chrono::steady_clock;
  Clock::duration took[2] = {};
  bench::Walk walks[2];
  bool scalarFirst = true;
  // Index 0 is the scalar path and 1 the vector path, each with its own walk from the same start.
  // The path is switched before the clock is read, so the switch isn't timed.
  const auto run = [&](int which) {
    noise::setPath(which == 0 ? noise::Path::scalar : vectorPath);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(sum(walks[which].next()));
    took[which] += Clock::now() - start;
  };
  // Blocks run scalar, vector, vector, scalar and so on, so neither path gains from always going
  // second.
  for (auto _ : state) {
    run(scalarFirst ? 0 : 1);
    run(scalarFirst ? 1 : 0);
    scalarFirst = !scalarFirst;
  }
  noise::setPath(saved);
  // Each iteration gives each path one block: 10 iterations are 40,960 calls per path. The
  // benchmark's own time covers both blocks together, hence the separate counters.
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

// Registered directly with the library, not through Entries(), so main's thread and callgrind
// settings don't apply. These points keep their x, where the Fbm kernel sets it to 0.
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
