#include "host/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "random_points.h"

namespace {

namespace noise = host::noise;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The table the shader prepares: 20 octaves, lacunarity 2, h = 0.5.
std::array<double, noise::kFbmTableSize> shaderTable() {
  std::array<double, noise::kFbmTableSize> table{};
  noise::initFbm(table.data(), 20, 2.0, 0.5);
  return table;
}

HostVector withAxis(HostVector p, int axis, double value) {
  (axis == 0 ? p.x : axis == 1 ? p.y : p.z) = value;
  return p;
}

// Every noise entry point as a function of a 4D point (x, y, z, t); t is ignored by the 3D
// ones.
struct NamedNoise {
  const char* name;
  std::function<double(HostVector, double)> eval;
};

std::vector<NamedNoise> allNoises() {
  const auto table = shaderTable();
  return {
      {"noise3", [](HostVector p, double) { return noise::noise3(p); }},
      {"noise4", [](HostVector p, double t) { return noise::noise4(p, t); }},
      {"snoise", [](HostVector p, double) { return noise::snoise(p); }},
      {"fbm20", [table](HostVector p, double) { return noise::fbm(table.data(), p, 20); }},
      {"turbulence", [](HostVector p, double) { return noise::turbulence(p, 32, true); }},
      {"turbulenceSigned", [](HostVector p, double) { return noise::turbulence(p, 32, false); }},
      {"turbulenceTime", [](HostVector p, double t) { return noise::turbulence(p, t, 32, true); }},
  };
}

TEST(Noise, PinnedValues) {
  const auto table = shaderTable();
  const struct {
    const char* what;
    double actual, expected;
  } cases[] = {
      // Perlin's published reference code gives this value at (3.14, 42, 7).
      {"noise3 reference", noise::noise3({3.14, 42, 7}), 0.13691995878400012},
      {"noise3", noise::noise3({-1.25, 0.5, 1000.3}), -0.26910831640632438},
      {"noise4", noise::noise4({0.3, -2.7, 5.1}, 1.9), -0.077933652387650043},
      {"snoise", noise::snoise({-1.25, 0.5, 1000.3}), -0.055004116593588115},
      {"snoise at the origin", noise::snoise({0, 0, 0}), -0.30283426827922394},
      {"fbm 20", noise::fbm(table.data(), {0, 0.37, 0}, 20), -0.055068025802903514},
      {"fbm 8", noise::fbm(table.data(), {1.5, -0.25, 2}, 8), 0.38865460007466424},
      {"turbulence", noise::turbulence({0.1, 0.2, 0.3}, 4, true), 0.4618507563271006},
      {"turbulence signed", noise::turbulence({0.1, 0.2, 0.3}, 4, false), 0.30596885098501747},
      {"turbulence time", noise::turbulence({0.1, 0.2, 0.3}, 0.75, 4.5, true), 0.91703077946477052},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// Results must not depend on call order or on other threads (no hidden mutable state).
TEST(Noise, SameArgumentsGiveIdenticalResultsAcrossThreads) {
  const auto noises = allNoises();
  nbtest::RandomPoints points(12345);
  std::vector<std::pair<HostVector, double>> inputs;
  for (int i = 0; i < 500; ++i) inputs.push_back({points.vector(-50, 50), points.next(-50, 50)});

  auto evaluateAll = [&] {
    std::vector<double> out;
    for (const auto& n : noises)
      for (const auto& [p, t] : inputs) out.push_back(n.eval(p, t));
    return out;
  };
  const std::vector<double> expected = evaluateAll();
  std::vector<std::vector<double>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r, &evaluateAll] { r = evaluateAll(); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(Noise, ZeroAtIntegerLatticePoints) {
  const double coords[] = {0, 1, -1, 7, -13, 255, 256, -256, 1e6, 0x1p53, -0x1p60, 1e300};
  for (double x : coords) {
    for (double y : coords) {
      EXPECT_EQ(noise::noise3({x, y, -x}), 0.0) << x << ", " << y;
      EXPECT_EQ(noise::noise4({x, y, 3}, -y), 0.0) << x << ", " << y;
    }
  }
}

// snoise is noise3 on a shifted domain: no zeros at integer points (where curl flow with
// whole-number scales samples it), still continuous across its own, shifted cell boundaries.
TEST(Snoise, ShiftedDomainHasNoZerosAtIntegerPoints) {
  const double* o = noise::kSnoiseOffset;
  const double coords[] = {0, 1, -1, 2, 7, -13, 255, 256, -256, 1e6, 0x1p40};
  for (double x : coords) {
    for (double y : coords) {
      for (double z : {0.0, 1.0, -x}) {
        const HostVector p{x, y, z};
        EXPECT_EQ(noise::snoise(p), noise::noise3({x + o[0], y + o[1], z + o[2]}));
        EXPECT_GT(std::abs(noise::snoise(p)), 1e-4) << x << ", " << y << ", " << z;
      }
    }
  }
  constexpr double kStep = 1e-12;
  const HostVector cellCorner{3 - o[0], -1 - o[1], -o[2]};  // a lattice point of noise3
  const double there = noise::snoise(cellCorner);
  for (int axis = 0; axis < 3; ++axis) {
    for (double d : {-kStep, kStep}) {
      const double c = axis == 0 ? cellCorner.x : axis == 1 ? cellCorner.y : cellCorner.z;
      EXPECT_NEAR(noise::snoise(withAxis(cellCorner, axis, c + d)), there, 1e-7) << axis;
    }
  }
}

// The lattice repeats every 256 cells on each axis; the cell index must be computed without
// overflow for every double, including ones far beyond the integer range.
TEST(Noise, LatticeWrapsModulo256OnEveryAxis) {
  const struct {
    double coord, equivalent;
  } cases[] = {
      {256, 0},          {-1, 255},          {-0.75, 255.25},     {259.25, 3.25},
      {-763, 5},         {0x1p31, 0},        {0x1p31 + 7, 7},     {-0x1p31 - 7, 249},
      {0x1p55 + 40, 40}, {-0x1p55 + 40, 40}, {0x1p60 - 128, 128}, {0x1p62, 0},
      {-0x1p62, 0},      {1e300, 0},         {-1e300, 0},         {0x1p1023, 0},
  };
  const HostVector base{0.31, 0.62, 0.47};
  for (const auto& c : cases) {
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_EQ(noise::noise3(withAxis(base, axis, c.coord)),
                noise::noise3(withAxis(base, axis, c.equivalent)))
          << c.coord << " on axis " << axis;
      EXPECT_EQ(noise::noise4(withAxis(base, axis, c.coord), 0.53),
                noise::noise4(withAxis(base, axis, c.equivalent), 0.53))
          << c.coord << " on axis " << axis;
    }
    EXPECT_EQ(noise::noise4(base, c.coord), noise::noise4(base, c.equivalent)) << c.coord;
  }
}

TEST(Noise, NonFiniteCoordinatesGiveNaN) {
  for (const auto& n : allNoises()) {
    for (double bad : {kNaN, kInf, -kInf}) {
      for (int axis = 0; axis < 3; ++axis) {
        EXPECT_TRUE(std::isnan(n.eval(withAxis({0.3, 0.4, 0.5}, axis, bad), 0.2)))
            << n.name << " " << bad << " on axis " << axis;
      }
    }
  }
  for (double bad : {kNaN, kInf, -kInf}) {
    EXPECT_TRUE(std::isnan(noise::noise4({0.3, 0.4, 0.5}, bad))) << bad;
    EXPECT_TRUE(std::isnan(noise::turbulence({0.3, 0.4, 0.5}, bad, 4, true))) << bad;
  }
}

// A tiny step gives a tiny change, also across cell boundaries and the 256-cell wrap, where a
// wrong hash or gradient would show as a jump.
TEST(Noise, ContinuousAcrossCellBoundaries) {
  constexpr double kStep = 1e-12;
  const struct {
    HostVector p;
    double t;
  } starts[] = {
      {{0.3, 0.7, 0.1}, 0.2},
      {{-kStep / 2, 1 - kStep / 2, 5 - kStep / 2}, -kStep / 2},
      {{256 - kStep / 2, -256 - kStep / 2, 0.5}, 256 - kStep / 2},
      {{-3.999, 12.0001, 77.5}, 3.0},
  };
  for (const auto& n : allNoises()) {
    for (const auto& s : starts) {
      const double v = n.eval(s.p, s.t);
      for (int axis = 0; axis < 3; ++axis) {
        const HostVector q = withAxis(s.p, axis,
                                      (axis == 0   ? s.p.x
                                       : axis == 1 ? s.p.y
                                                   : s.p.z) +
                                          kStep);
        EXPECT_NEAR(n.eval(q, s.t), v, 1e-7) << n.name << " axis " << axis;
      }
      EXPECT_NEAR(n.eval(s.p, s.t + kStep), v, 1e-7) << n.name << " time";
    }
  }
}

TEST(Noise, StaysWithinDocumentedRanges) {
  const auto table = shaderTable();
  double weightSum = 1;
  for (int i = 1; i < noise::kFbmTableSize; ++i) weightSum += table[i];
  const double b3 = noise::kNoise3Bound, b4 = noise::kNoise4Bound;

  nbtest::RandomPoints points(12345);
  double largest3 = 0, largest4 = 0;
  for (int i = 0; i < 20000; ++i) {
    const HostVector p = points.vector(-300, 300);
    const double t = points.next(-300, 300);
    const double n3 = noise::noise3(p), n4 = noise::noise4(p, t);
    largest3 = std::max(largest3, std::abs(n3));
    largest4 = std::max(largest4, std::abs(n4));
    EXPECT_LE(std::abs(n3), b3);
    EXPECT_LE(std::abs(n4), b4);
    EXPECT_LE(std::abs(noise::snoise(p)), b3);
    EXPECT_LE(std::abs(noise::fbm(table.data(), p, 20)), b3 * weightSum);

    const double turbulence = noise::turbulence(p, 32, true);
    EXPECT_GE(turbulence, 0);
    EXPECT_LT(turbulence, 2 * b3);
    EXPECT_LT(std::abs(noise::turbulence(p, 32, false)), 2 * b3);
    const double turbulenceTime = noise::turbulence(p, t, 32, true);
    EXPECT_GE(turbulenceTime, 0);
    EXPECT_LT(turbulenceTime, 2 * b4);
    EXPECT_LT(std::abs(noise::turbulence(p, t, 32, false)), 2 * b4);
  }
  // The bounds are close to what the noise reaches, so a scaling or hashing fault shows.
  EXPECT_GT(largest3, 0.8);
  EXPECT_GT(largest4, 0.9);
}

TEST(Fbm, InitFillsWholeTable) {
  const struct {
    int32_t octaves;
    double lacunarity, h;
    int prepared;
  } cases[] = {
      {20, 2.0, 0.5, 20}, {25, 2.0, 0.5, 20}, {INT32_MAX, 2.0, 0.5, 20}, {7, 3.0, 1.0, 7},
      {1, 2.0, 0.5, 1},   {0, 2.0, 0.5, 0},   {-5, 2.0, 0.5, 0},         {INT32_MIN, 2.0, 0.5, 0},
  };
  for (const auto& c : cases) {
    // Exactly kFbmTableSize doubles on the heap, so AddressSanitizer sees any overrun, filled
    // with garbage so that entries left unwritten show.
    auto table = std::make_unique<double[]>(noise::kFbmTableSize);
    for (int i = 0; i < noise::kFbmTableSize; ++i) table[i] = kNaN;
    noise::initFbm(table.get(), c.octaves, c.lacunarity, c.h);

    EXPECT_EQ(table[0], c.lacunarity) << c.octaves;
    double weight = 1;
    for (int i = 1; i < noise::kFbmTableSize; ++i) {
      weight /= std::pow(c.lacunarity, c.h);
      const double expected = i < c.prepared ? weight : 0.0;
      EXPECT_NEAR(table[i], expected, 1e-14 * expected)
          << "entry " << i << " for " << c.octaves << " octaves";
    }
  }
}

// fbm may only read table[0..19]: the table sits at the end of a heap block of exactly 20
// doubles (for AddressSanitizer) and, for builds without it, in front of NaN entries.
TEST(Fbm, OctaveCountNeverReadsPastTheTable) {
  auto exact = std::make_unique<double[]>(noise::kFbmTableSize);
  noise::initFbm(exact.get(), 20, 2.0, 0.5);
  std::array<double, 2 * noise::kFbmTableSize> padded;
  padded.fill(kNaN);
  noise::initFbm(padded.data(), 20, 2.0, 0.5);

  const HostVector p{0.0, 0.37, 0.0};
  const double all = noise::fbm(exact.get(), p, 20);
  ASSERT_TRUE(std::isfinite(all));
  const struct {
    double octaves, expected;
  } cases[] = {
      {20, all}, {20.5, all}, {21, all}, {1e9, all}, {kInf, all},
      {kNaN, 0}, {-kInf, 0},  {-1, 0},   {-0.5, 0},  {0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noise::fbm(exact.get(), p, c.octaves), c.expected) << c.octaves;
    EXPECT_EQ(noise::fbm(padded.data(), p, c.octaves), c.expected) << c.octaves;
  }
  EXPECT_TRUE(std::isfinite(noise::fbm(padded.data(), p, 19.5)));
}

// A fractional count blends the next octave in linearly, so animating the count changes the
// picture continuously and monotonically between whole counts.
TEST(Fbm, FractionalOctavesBlendTheLastOctave) {
  const auto table = shaderTable();
  const struct {
    const char* name;
    std::function<double(HostVector, double)> eval;  // (point, octaves)
    double from;
  } sums[] = {
      {"fbm", [&](HostVector p, double o) { return noise::fbm(table.data(), p, o); }, 2},
      {"fbm last entry", [&](HostVector p, double o) { return noise::fbm(table.data(), p, o); },
       19},
      {"turbulence", [](HostVector p, double o) { return noise::turbulence(p, o, true); }, 2},
      {"turbulence signed", [](HostVector p, double o) { return noise::turbulence(p, o, false); },
       2},
      {"turbulence time", [](HostVector p, double o) { return noise::turbulence(p, 0.8, o, true); },
       2},
      {"turbulence last octave",
       [](HostVector p, double o) { return noise::turbulence(p, o, true); }, 31},
  };
  nbtest::RandomPoints points(12345);
  for (const auto& s : sums) {
    for (int i = 0; i < 20; ++i) {
      const HostVector p = points.vector(-10, 10);
      const double lo = s.eval(p, s.from), hi = s.eval(p, s.from + 1);
      double previous = lo;
      for (double f : {0.25, 0.5, 0.75, 1.0}) {
        const double v = s.eval(p, s.from + f);
        EXPECT_NEAR(v, lo + f * (hi - lo), 1e-14) << s.name << " at +" << f;
        EXPECT_GE((v - previous) * (hi - lo), 0.0) << s.name << " not monotone at +" << f;
        previous = v;
      }
      EXPECT_NEAR(s.eval(p, s.from + 1 - 1e-9), hi, 1e-8) << s.name;
      EXPECT_NEAR(s.eval(p, s.from + 1e-9), lo, 1e-8) << s.name;
    }
  }
}

// The shader samples along x = 0 (and often z = 0, t = 0), which are lattice planes; the
// per-octave offsets must keep the sums from collapsing to 0 at integer y there.
TEST(Fbm, LatticeAlignedSamplesAreNotZero) {
  const auto table = shaderTable();
  for (int y = -4; y <= 4; ++y) {
    const HostVector p{0, static_cast<double>(y), 0};
    EXPECT_NE(noise::fbm(table.data(), p, 20), 0.0) << y;
    EXPECT_NE(noise::fbm(table.data(), p, 1), 0.0) << y;
    EXPECT_NE(noise::turbulence(p, 1, true), 0.0) << y;
    EXPECT_NE(noise::turbulence(p, 0.0, 1, true), 0.0) << y;
  }
}

TEST(Turbulence, OctaveCountIsBounded) {
  const HostVector p{0.4, -1.3, 2.2};
  for (bool absolute : {true, false}) {
    const double all = noise::turbulence(p, noise::kMaxTurbulenceOctaves, absolute);
    const double allTime = noise::turbulence(p, 0.6, noise::kMaxTurbulenceOctaves, absolute);
    ASSERT_TRUE(std::isfinite(all) && std::isfinite(allTime));
    const struct {
      double octaves;
      bool everything;  // capped at the maximum; otherwise no octaves, 0
    } cases[] = {{33, true},    {1e9, true}, {1e300, true},  {kInf, true},
                 {kNaN, false}, {-1, false}, {-kInf, false}, {0, false}};
    for (const auto& c : cases) {
      EXPECT_EQ(noise::turbulence(p, c.octaves, absolute), c.everything ? all : 0.0) << c.octaves;
      EXPECT_EQ(noise::turbulence(p, 0.6, c.octaves, absolute), c.everything ? allTime : 0.0)
          << c.octaves;
    }
  }
}

// The host table entries: same results as the C++ functions, any non-zero flag is true.
TEST(NoiseAbi, TableEntriesMatchTheFunctions) {
  HostTable host{};
  host.initFbm = &noise::abi::initFbm;
  host.fbm = &noise::abi::fbm;
  host.turbulence = &noise::abi::turbulence;
  host.turbulenceTime = &noise::abi::turbulenceTime;
  host.snoise = &noise::abi::snoise;

  auto table = std::make_unique<double[]>(HOST_FBM_TABLE_SIZE);
  host.initFbm(table.get(), 20, 2.0, 0.5);
  const auto expectedTable = shaderTable();
  EXPECT_EQ(std::vector<double>(table.get(), table.get() + HOST_FBM_TABLE_SIZE),
            std::vector<double>(expectedTable.begin(), expectedTable.end()));

  const HostVector p{0.1, 0.2, 0.3};  // where the absolute and signed sums differ
  EXPECT_EQ(host.fbm(table.get(), p, 8.5), noise::fbm(table.get(), p, 8.5));
  EXPECT_EQ(host.snoise(p), noise::snoise(p));
  for (uint8_t flag : std::array<uint8_t, 4>{0, 1, 2, 255}) {
    EXPECT_EQ(host.turbulence(p, 4, flag), noise::turbulence(p, 4, flag != 0)) << int{flag};
    EXPECT_EQ(host.turbulenceTime(p, 0.3, 4, flag), noise::turbulence(p, 0.3, 4, flag != 0))
        << int{flag};
  }
  EXPECT_NE(host.turbulence(p, 4, 0), host.turbulence(p, 4, 1));
}

}  // namespace
