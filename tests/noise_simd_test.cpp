// The vector and scalar paths of fbm and turbulence must give the same bits for every input.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host/noise.h"
#include "random_points.h"

namespace {

namespace noise = host::noise;

// Sanitised builds are unoptimised: fewer ordinary points there, every special one still.
#ifdef NIMBARA_SANITIZED
constexpr int kRandomPointsPerScale = 40;
// Step between partners when special values are paired. The list has 47 of them, so a step of 7
// gives each one 7 partners, 329 pairs in all.
constexpr size_t kPairStride = 7;
#else
// With these settings testPoints() returns 235 points with single special values, 752 pairs, 1500
// random points and 21 around the lattice: 2508 in all, each evaluated at 28 octave counts, or
// 70224 sums per path.
constexpr int kRandomPointsPerScale = 300;
constexpr size_t kPairStride = 3;
#endif

// Serves as an input and also as the reference bit pattern that NaNResultsAreCanonical expects
// back.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const char* nameOf(noise::Path path) {
  switch (path) {
    case noise::Path::automatic:
      return "automatic";
    case noise::Path::scalar:
      return "scalar";
    case noise::Path::avx2:
      return "avx2";
    case noise::Path::neon:
      return "neon";
    case noise::Path::avx512:
      return "avx512";
  }
  // Reached only for a value outside the enumerators above.
  return "?";
}

// Comparing bits tells 0.0 from -0.0, which compare equal as doubles, and lets two NaNs match,
// which they never do with ==. The copy through memcpy avoids reading a double through a pointer
// to another type.
uint64_t bitsOf(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Every vector path this build and processor can run, fastest last.
std::vector<noise::Path> vectorPaths() {
  // Stays empty where no vector path can run, so a loop over the result then does nothing.
  std::vector<noise::Path> paths;
  if (noise::avx2Supported()) paths.push_back(noise::Path::avx2);
  if (noise::avx512Supported()) paths.push_back(noise::Path::avx512);
  if (noise::neonSupported()) paths.push_back(noise::Path::neon);
  return paths;
}

// Restores the path the test found.
class PathScope {
 public:
  // The member is initialised before the body runs, so it holds the earlier path and not the
  // requested one.
  explicit PathScope(noise::Path path) : saved_(noise::path()) { noise::setPath(path); }
  ~PathScope() { noise::setPath(saved_); }
  // A copy would restore the path a second time, possibly after another scope had set a new one.
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  noise::Path saved_;
};

// Coordinates where a vector floor, cell or fraction could part from the scalar one: signed
// zeros, tiny and subnormal values, lattice points and their neighbours, the int32, 2^52,
// int64 and 2^60 boundaries, huge values and non-finite ones.
const std::vector<double>& specialCoordinates() {
  // Built on the first call and shared afterwards, so returning a reference is valid for the rest
  // of the program.
  static const std::vector<double> values = [] {
    // For -1e-300 the floor is -1 and the fraction rounds to exactly 1.0, outside the usual
    // half-open range. 2^52 - 0.5 and 2^60 - 128 are the largest doubles below their powers of
    // two, and from 2^52 on a double has no fractional part left.
    std::vector<double> v = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.5,
                             -0.5,
                             3.0,
                             -7.0,
                             255.0,
                             256.0,
                             -256.0,
                             257.75,
                             -1e-300,
                             1e-300,
                             5e-324,
                             -5e-324,
                             0x1p-53,
                             -0x1p-53,
                             1.0 - 0x1p-53,
                             -1.0 + 0x1p-53,
                             0x1p31 - 0.5,
                             -0x1p31 - 0.5,
                             0x1p31 + 0.5,
                             1e15,
                             -1e15,
                             1e15 + 0.25,
                             0x1p51 + 0.5,
                             -0x1p51 - 0.5,
                             0x1p52 - 0.5,
                             -0x1p52 + 0.5,
                             0x1p52 + 0.5,  // rounds to 2^52
                             0x1p52 + 3,
                             0x1p53 + 2,
                             0x1p60 - 128,
                             -0x1p60 + 128,
                             0x1p60,
                             -0x1p60,
                             0x1p63,
                             -0x1p63,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(),
                             kInf,
                             -kInf,
                             kNaN,
                             -kNaN};
    return v;
  }();
  return values;
}

// A position and a time. The sums without a time argument ignore t.
struct Point {
  HostVector p;
  double t;
};

// Seventeen significant digits are enough to get the same double back, so a reported point can be
// pasted into a test.
std::string describe(const Point& point) {
  std::ostringstream out;
  out.precision(17);
  out << "(" << point.p.x << ", " << point.p.y << ", " << point.p.z << ") t " << point.t;
  return out.str();
}

// Special values on each axis (with ordinary values on the others), pairs of special values,
// and random points at several scales, negative ones included.
std::vector<Point> testPoints() {
  const auto& special = specialCoordinates();
  // The constant start value keeps the points the same from run to run, so a reported difference
  // can be looked for again.
  nbtest::RandomPoints random(987654321);
  std::vector<Point> points;
  for (double s : special) {
    const double a = random.next(-20, 20), b = random.next(-20, 20), c = random.next(-20, 20);
    points.push_back({{s, a, b}, c});
    points.push_back({{a, s, b}, c});
    points.push_back({{a, b, s}, c});
    points.push_back({{a, b, c}, s});
    points.push_back({{s, s, s}, s});
  }
  for (size_t i = 0; i < special.size(); ++i) {
    for (size_t j = 0; j < special.size(); j += kPairStride) {
      // The pair goes on y and z with x at zero, and the time is a third special value. For i = 30
      // and j = 21 its index is 51 % 47 = 4, which is 0.5.
      points.push_back({{0.0, special[i], special[j]}, special[(i + j) % special.size()]});
    }
  }
  for (double scale : {1.0, 300.0, 1e6, 1e12, 1e17}) {
    for (int i = 0; i < kRandomPointsPerScale; ++i) {
      // Braced initialisers are evaluated from left to right, so the draws go to x, y, z and t in
      // that order with every compiler.
      points.push_back(
          {{random.next(-scale, scale), random.next(-scale, scale), random.next(-scale, scale)},
           random.next(-scale, scale)});
    }
  }
  // Integer lattice points and points just beside them.
  for (int i = -3; i <= 3; ++i) {
    const double d = i;
    // For i = 2 this is (2, -2, 4) at time 2. The third point of each round puts x just above the
    // lattice value and y just below it.
    points.push_back({{d, -d, 2 * d}, d});
    points.push_back({{0.0, d, 0.0}, 0.0});
    points.push_back({{std::nextafter(d, kInf), std::nextafter(d, -kInf), d}, d});
  }
  return points;
}

// Whole and fractional counts on both sides of 20, the number of octaves most tables here are
// filled with, and of 32, then huge, negative and non-finite ones.
const double kOctaveCounts[] = {0,     1,   3,   4,  5,  8,    20,    0.5, 2.5, 4.5,
                                7.999, 9.5, 16,  17, 19, 19.5, 20.25, 21,  31,  31.5,
                                32,    33,  1e9, -1, -0, kInf, -kInf, kNaN};

// Evaluates `sum(point, octaves)` for every point and count on the scalar path and on the
// processor's vector path and reports every difference in the bits.
void expectSameBits(const char* name, const std::function<double(const Point&, double)>& sum) {
  const std::vector<Point> points = testPoints();
  const auto evaluate = [&](noise::Path path) {
    PathScope scope(path);
    // A path the processor lacks falls back to scalar. Without this check the scalar results could
    // be compared with themselves and pass.
    EXPECT_EQ(noise::path(), path);
    std::vector<double> out;
    out.reserve(points.size() * std::size(kOctaveCounts));
    for (const Point& point : points)
      for (double octaves : kOctaveCounts) out.push_back(sum(point, octaves));
    return out;
  };
  // Computed once and compared with each vector path in turn.
  const std::vector<double> scalar = evaluate(noise::Path::scalar);
  for (const noise::Path vectorPath : vectorPaths()) {
    const std::vector<double> vector = evaluate(vectorPath);
    int reported = 0, differences = 0;
    // Index into both result lists. The loops must nest as in evaluate(), points outside and
    // counts inside: point 2 with count 3 is entry 2 * 28 + 3 = 59.
    size_t k = 0;
    for (const Point& point : points) {
      for (double octaves : kOctaveCounts) {
        if (bitsOf(scalar[k]) != bitsOf(vector[k])) {
          ++differences;
          // Prints the first ten differences in full and keeps the log short after that; the total
          // is still counted and reported below.
          if (++reported <= 10) {
            ADD_FAILURE() << name << " at " << describe(point) << ", " << octaves
                          << " octaves: scalar " << scalar[k] << " (0x" << std::hex
                          << bitsOf(scalar[k]) << "), " << nameOf(vectorPath) << " " << vector[k]
                          << " (0x" << bitsOf(vector[k]) << std::dec << ")";
          }
        }
        ++k;
      }
    }
    EXPECT_EQ(differences, 0) << name << " on " << nameOf(vectorPath) << " over " << scalar.size()
                              << " evaluations";
  }
}

class NoiseSimd : public testing::Test {
 protected:
  // Skipping in SetUp also skips the test body, so a run with nothing to compare shows as skipped
  // and not as passed.
  void SetUp() override {
    if (noise::vectorPath() == noise::Path::scalar)
      GTEST_SKIP() << "no vector path on this processor or build";
  }
};

TEST_F(NoiseSimd, FbmMatchesScalarBitForBit) {
  // The shader's table, other lacunarities (2.5 and 0.5 give inexact frequencies, 1e30
  // overflows to infinity within 20 octaves), another exponent and partial tables.
  const struct {
    // With lacunarity 1e30 the tenth power, 1e300, still fits in a double and the eleventh does
    // not. The tables of 7 and 1 octaves are also asked for counts well beyond what they were
    // filled with.
    const char* name;
    int32_t octaves;
    double lacunarity, h;
  } tables[] = {
      {"fbm 2.0", 20, 2.0, 0.5},     {"fbm 1.87", 20, 1.87, 0.5}, {"fbm 2.5 h 0.9", 20, 2.5, 0.9},
      {"fbm 0.5", 20, 0.5, 0.5},     {"fbm 1e30", 20, 1e30, 0.5}, {"fbm 7 of 3.0", 7, 3.0, 1.0},
      {"fbm 1 of 2.0", 1, 2.0, 0.5},
  };
  for (const auto& t : tables) {
    // Zeroed first, so an entry that initFbm leaves unwritten has the same known value on every
    // path.
    std::array<double, noise::kFbmTableSize> table{};
    noise::initFbm(table.data(), t.octaves, t.lacunarity, t.h);
    // Capturing the table by reference is fine because expectSameBits calls the function only
    // before it returns.
    expectSameBits(t.name, [&table](const Point& point, double octaves) {
      return noise::fbm(table.data(), point.p, octaves);
    });
  }
}

TEST_F(NoiseSimd, TurbulenceMatchesScalarBitForBit) {
  for (bool absolute : {true, false}) {
    expectSameBits(absolute ? "turbulence" : "turbulence signed",
                   [absolute](const Point& point, double octaves) {
                     return noise::turbulence(point.p, octaves, absolute);
                   });
    expectSameBits(absolute ? "turbulence with time" : "turbulence with time signed",
                   [absolute](const Point& point, double octaves) {
                     return noise::turbulence(point.p, point.t, octaves, absolute);
                   });
  }
}

// The table entries go through the same selection.
TEST_F(NoiseSimd, HostTableEntriesFollowThePath) {
  std::array<double, noise::kFbmTableSize> table{};
  noise::abi::initFbm(table.data(), 20, 2.0, 0.5);
  const HostVector p{-41.3, 0.37, 1e9};
  // Evaluates the three entries anew at each call, so the results belong to the path set at that
  // moment.
  const auto all = [&] {
    return std::vector<double>{noise::abi::fbm(table.data(), p, 8.0),
                               noise::abi::turbulence(p, 4.0, 1),
                               noise::abi::turbulenceTime(p, -2.5, 4.0, 1)};
  };
  std::vector<double> scalar, vector;
  {
    // The inner block ends before the loop, which puts the earlier path back before the vector
    // paths are tried.
    PathScope scope(noise::Path::scalar);
    scalar = all();
  }
  for (const noise::Path path : vectorPaths()) {
    PathScope scope(path);
    vector = all();
    EXPECT_EQ(scalar, vector) << nameOf(path);
  }
}

TEST(NoisePath, SelectionFollowsTheProcessor) {
  // At most one vector path per build, and automatic picks it.
  EXPECT_FALSE(noise::avx2Supported() && noise::neonSupported());
  // AVX-512 implies AVX2.
  EXPECT_TRUE(!noise::avx512Supported() || noise::avx2Supported());
  // Tries the widest path first: a processor with AVX-512 also reports AVX2, so the opposite order
  // would never choose avx512.
  const noise::Path best = noise::avx512Supported() ? noise::Path::avx512
                           : noise::avx2Supported() ? noise::Path::avx2
                           : noise::neonSupported() ? noise::Path::neon
                                                    : noise::Path::scalar;
  EXPECT_EQ(noise::vectorPath(), best);
#if defined(__aarch64__)
  EXPECT_EQ(best, noise::Path::neon);
#endif
  // Selects the automatic path and also protects later tests: the loop below calls setPath
  // directly, and this scope restores the original path at the end.
  PathScope scope(noise::Path::automatic);
  EXPECT_EQ(noise::path(), best);
  // A path the processor lacks falls back to scalar.
  const struct {
    noise::Path requested, expected;
  } cases[] = {
      {noise::Path::scalar, noise::Path::scalar},
      {noise::Path::avx2, noise::avx2Supported() ? noise::Path::avx2 : noise::Path::scalar},
      {noise::Path::neon, noise::neonSupported() ? noise::Path::neon : noise::Path::scalar},
      {noise::Path::avx512, noise::avx512Supported() ? noise::Path::avx512 : noise::Path::scalar},
      {noise::Path::automatic, best},
  };
  for (const auto& c : cases) {
    // The return value is the path actually in force, not the requested one, and path() must agree
    // with it.
    EXPECT_EQ(noise::setPath(c.requested), c.expected) << nameOf(c.requested);
    EXPECT_EQ(noise::path(), c.expected) << nameOf(c.requested);
  }
}

// Whatever NaN the arithmetic produced, every path returns the one quiet NaN.
TEST(NoisePath, NaNResultsAreCanonical) {
  std::array<double, noise::kFbmTableSize> table{};
  noise::initFbm(table.data(), 20, 2.0, 0.5);
  const uint64_t quiet = bitsOf(kNaN);
  std::vector<noise::Path> paths = vectorPaths();
  // Scalar is added so that the check runs on every machine. For the same reason this test stays
  // out of the NoiseSimd fixture, which skips when there is no vector path.
  paths.push_back(noise::Path::scalar);
  for (noise::Path path : paths) {
    PathScope scope(path);
    // NaNs of both signs as well as infinities, whose fraction is infinity minus infinity and so a
    // NaN made by the arithmetic itself.
    for (const HostVector& p : {HostVector{kNaN, 0.5, 0.5}, HostVector{-kNaN, kInf, 0.5},
                                HostVector{0.5, -kInf, std::copysign(kNaN, -1.0)}}) {
      EXPECT_EQ(bitsOf(noise::fbm(table.data(), p, 8)), quiet);
      EXPECT_EQ(bitsOf(noise::turbulence(p, 4, true)), quiet);
      EXPECT_EQ(bitsOf(noise::turbulence(p, 4, false)), quiet);
      EXPECT_EQ(bitsOf(noise::turbulence(p, -kInf, 4, true)), quiet);
    }
    // The position is ordinary here, so the NaN can come only from the time.
    EXPECT_EQ(bitsOf(noise::turbulence({0.1, 0.2, 0.3}, kNaN, 4, false)), quiet);
  }
}

}  // namespace
