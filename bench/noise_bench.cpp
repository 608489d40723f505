// The host's noise calls alone, at the points a sample would use them.
#include <array>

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

struct TurbulenceTime4 {
  explicit TurbulenceTime4(benchmark::State&) {}
  bench::Walk walk;
  double operator()() { return noise::turbulence(walk.next(), 0.75, 4.0, true); }
};

// The band noise as a default sample calls it: the table of lacunarity 2, h 0.5.
template <int Octaves>
struct Fbm {
  explicit Fbm(benchmark::State&) { noise::initFbm(table.data(), 20, 2.0, 0.5); }
  std::array<double, noise::kFbmTableSize> table{};
  bench::Walk walk;
  double operator()() { return noise::fbm(table.data(), walk.nextBand(), Octaves); }
};

const bench::Add kAdd{
    {"Empty", bench::Run<Empty>, false},
    {"Fbm8", bench::Run<Fbm<8>>, false},
    {"Fbm20", bench::Run<Fbm<20>>, false},
    {"Turbulence4", bench::Run<Turbulence4>, false},
    {"TurbulenceTime4", bench::Run<TurbulenceTime4>, false},
    {"Snoise", bench::Run<Snoise>, false},
};

}  // namespace
