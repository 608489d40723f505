// Prints fbm and turbulence at a fixed list of points with %a, so that builds for different
// processors and paths can be compared with diff; or times the vector path against the scalar
// one. Built and run by scripts/check-neon.sh.
//   noise-values values scalar|vector
//   noise-values time
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "host/noise.h"
#include "random_points.h"

namespace {

namespace noise = host::noise;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A position and a time. Only the turbulence overload that takes a time uses t.
struct Point {
  HostVector p;
  double t;
};

// Special coordinates on each axis, then random points at several scales.
std::vector<Point> points() {
  // These sit where the arithmetic changes character: signed zeros, the smallest subnormal, the
  // limits of 32-bit and 64-bit integers, magnitudes from 2^52 up where a double has no fractional
  // bits left, and values that are not finite.
  const double special[] = {
      0.0,         -0.0,         1.0,         -1.0,         0.5,
      -0.5,        255.0,        256.0,       -256.0,       -1e-300,
      5e-324,      0x1p-53,      1 - 0x1p-53, 0x1p31 - 0.5, -0x1p31 - 0.5,
      1e15 + 0.25, 0x1p52 - 0.5, 0x1p53 + 2,  0x1p60 - 128, -0x1p60,
      0x1p63,      -0x1p63,      1e300,       -1e300,       std::numeric_limits<double>::max(),
      kInf,        -kInf,        kNaN};
  // The fixed seed gives every run the same points, without which outputs could not be compared
  // line by line.
  nbtest::RandomPoints random(20240611);
  std::vector<Point> out;
  for (double s : special) {
    const double a = random.next(-20, 20), b = random.next(-20, 20), c = random.next(-20, 20);
    // The special value moves through x, y, z and t while the other coordinates keep the same
    // three random values.
    out.push_back({{s, a, b}, c});
    out.push_back({{a, s, b}, c});
    out.push_back({{a, b, s}, c});
    out.push_back({{a, b, c}, s});
  }
  for (double scale : {1.0, 300.0, 1e6, 1e12, 1e17}) {
    for (int i = 0; i < 60; ++i) {
      // Braced initialisers are evaluated left to right, so the draws reach x, y, z and t in the
      // same order under every compiler.
      out.push_back(
          {{random.next(-scale, scale), random.next(-scale, scale), random.next(-scale, scale)},
           random.next(-scale, scale)});
    }
  }
  // 28 special values in 4 places and 5 scales of 60 points make 412 points.
  return out;
}

// Keeps the timed sums alive.
volatile double gSink;

using Table = std::array<double, noise::kFbmTableSize>;

Table table(int32_t octaves, double lacunarity, double h) {
  // Zeroed first, so an element that initFbm might not write still has a fixed value.
  Table t{};
  noise::initFbm(t.data(), octaves, lacunarity, h);
  return t;
}

int printValues() {
  const struct {
    const char* name;
    Table table;
  } tables[] = {{"2.0", table(20, 2.0, 0.5)},
                {"1.87", table(20, 1.87, 0.5)},
                {"0.5", table(20, 0.5, 0.5)},
                {"1e30", table(20, 1e30, 0.5)}};
  // Whole and fractional counts, below, at and above the 20 octaves the tables are set up with.
  const double counts[] = {1, 2.5, 3, 8, 19.5, 20, 31.5, 32};
  for (const Point& q : points()) {
    const HostVector& p = q.p;
    // Hexadecimal floats lose no bits, so results that differ only in the last bit still give
    // different lines.
    std::printf("point %a %a %a %a\n", p.x, p.y, p.z, q.t);
    for (double octaves : counts) {
      for (const auto& t : tables)
        std::printf("fbm %s %g %a\n", t.name, octaves, noise::fbm(t.table.data(), p, octaves));
      std::printf("turbulence %g %a %a\n", octaves, noise::turbulence(p, octaves, true),
                  noise::turbulence(p, octaves, false));
      std::printf("turbulence time %g %a %a\n", octaves, noise::turbulence(p, q.t, octaves, true),
                  noise::turbulence(p, q.t, octaves, false));
    }
  }
  return 0;
}

// Scalar and vector path interleaved in blocks over the same points.
template <class Sum>
void time(const char* name, Sum sum) {
  using Clock = std::chrono::steady_clock;
  nbtest::RandomPoints random(20240611);
  std::vector<HostVector> walk(4096);
  for (HostVector& p : walk) p = {random.next(-10, 10), random.next(-10, 10), random.next(-10, 10)};
  // vectorPath must not be the scalar path here, or both columns would time the same code;
  // printTimes checks this first.
  const noise::Path paths[2] = {noise::Path::scalar, noise::vectorPath()};
  Clock::duration took[2] = {};
  double sink = 0.0;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
  long blocks = 0;
  // The clock is tested only between blocks, so both paths have covered the same points equally
  // often when the loop ends.
  for (; Clock::now() < end; ++blocks) {
    for (int k = 0; k < 2; ++k) {
      // The order alternates: block 0 runs scalar then vector, block 1 vector then scalar. Warm
      // caches and clock drift therefore do not favour one path.
      const int which = static_cast<int>((blocks + k) % 2);
      // The path is shared state of the noise code, so it is switched before the timer starts and
      // stays out of the measurement.
      noise::setPath(paths[which]);
      const Clock::time_point start = Clock::now();
      for (const HostVector& p : walk) sink += sum(p);
      took[which] += Clock::now() - start;
    }
  }
  // Calls per path, not in total: 10 blocks of 4096 points are 40960 calls for each. A printed
  // ratio below 1 means the vector path is faster.
  const double calls = static_cast<double>(blocks) * static_cast<double>(walk.size());
  const double scalarNs = std::chrono::duration<double, std::nano>(took[0]).count() / calls;
  const double vectorNs = std::chrono::duration<double, std::nano>(took[1]).count() / calls;
  std::printf("%-16s scalar %8.1f ns  vector %8.1f ns  vector/scalar %.3f\n", name, scalarNs,
              vectorNs, vectorNs / scalarNs);
  // The volatile write makes the sums observable, so the optimiser cannot drop the timed calls.
  gSink = sink;
}

int printTimes() {
  const noise::Path vector = noise::vectorPath();
  std::printf("vector path: %s\n", vector == noise::Path::avx2   ? "avx2"
                                   : vector == noise::Path::neon ? "neon"
                                                                 : "none");
  // vectorPath answers scalar when the processor has no vector path, which leaves nothing to
  // compare.
  if (vector == noise::Path::scalar) return 1;
  const Table shader = table(20, 2.0, 0.5);
  time("Fbm8", [&](HostVector p) { return noise::fbm(shader.data(), p, 8.0); });
  time("Fbm20", [&](HostVector p) { return noise::fbm(shader.data(), p, 20.0); });
  time("Turbulence4", [](HostVector p) { return noise::turbulence(p, 4.0, true); });
  // The four-argument overload: time 0.25, then 4 octaves.
  time("TurbulenceTime4", [](HostVector p) { return noise::turbulence(p, 0.25, 4.0, true); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "values") == 0) {
    if (std::strcmp(argv[2], "scalar") == 0) {
      // The path has to be chosen before printValues, which uses whichever one is set.
      noise::setPath(noise::Path::scalar);
    } else if (std::strcmp(argv[2], "vector") == 0 && noise::vectorPath() != noise::Path::scalar) {
      noise::setPath(noise::vectorPath());
    } else {
      // Reached by a misspelt path name as well as by asking for vector where there is none.
      // Failing here keeps scalar results from being passed off as vector ones.
      std::fprintf(stderr, "noise-values: no path %s on this processor\n", argv[2]);
      return 2;
    }
    return printValues();
  }
  if (argc == 2 && std::strcmp(argv[1], "time") == 0) return printTimes();
  std::fprintf(stderr, "usage: noise-values values scalar|vector | noise-values time\n");
  return 2;
}
