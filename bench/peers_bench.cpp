// Other fractal noises at the same points as the host's Fbm: libnoise's Perlin module and
// stb_perlin's fbm, each with lacunarity 2 and gain 0.5.
#define STB_PERLIN_IMPLEMENTATION
#include <libnoise/noise.h>
#include <stb/stb_perlin.h>

#include "bench.h"

namespace {

template <int Octaves>
struct LibnoisePerlin {
  explicit LibnoisePerlin(benchmark::State&) {
    perlin.SetOctaveCount(Octaves);
    perlin.SetFrequency(1.0);
    perlin.SetLacunarity(2.0);
    perlin.SetPersistence(0.5);
  }
  noise::module::Perlin perlin;
  bench::Walk walk;
  double operator()() {
    const HostVector p = walk.nextBand();
    return perlin.GetValue(p.x, p.y, p.z);
  }
};

template <int Octaves>
struct StbFbm {
  explicit StbFbm(benchmark::State&) {}
  bench::Walk walk;
  double operator()() {
    const HostVector p = walk.nextBand();
    return stb_perlin_fbm_noise3(static_cast<float>(p.x), static_cast<float>(p.y),
                                 static_cast<float>(p.z), 2.0f, 0.5f, Octaves);
  }
};

const bench::Add kAdd{
    {"Libnoise8", bench::Run<LibnoisePerlin<8>>, false},
    {"Libnoise20", bench::Run<LibnoisePerlin<20>>, false},
    {"Stb8", bench::Run<StbFbm<8>>, false},
    {"Stb20", bench::Run<StbFbm<20>>, false},
};

}  // namespace
