// nbmath's pow, sin, cos, atan2 and acos: the same bits on every platform (a pinned hash of
// many results), the special values of C99 Annex F, and the error in ulp against the system's
// maths library and, on x86-64 glibc, against the 64-bit long double functions.
//
// NIMBARA_MATH_SAMPLES=N sets the random samples per range (default 150000, 10000 in
// sanitized builds). The measured figures are printed and recorded as test properties:
//   build/tests/nimbara_tests --gtest_filter='Math*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "nimbara_math.h"
#include "random_points.h"

namespace {

// Copies the bytes, which is defined behaviour where a pointer cast is not. The bits tell apart
// what == cannot: +0 from -0, and one NaN from another.
uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The inverse of Bits, used to make NaNs with a chosen sign and payload and to draw inputs by bit
// pattern.
double FromBits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

int Samples() {
  // atoi gives 0 for text that is no number, and max raises that and negative values to 1. So at
  // least one sample is drawn, and Report can divide by the count.
  if (const char* s = std::getenv("NIMBARA_MATH_SAMPLES")) return std::max(1, std::atoi(s));
#ifdef NIMBARA_SANITIZED
  return 10000;
#else
  return 150000;
#endif
}

// Distance in representable doubles; NaNs of either sign count as equal.
double UlpDistance(double a, double b) {
  // Both NaN is a match whatever the payload; one NaN alone is infinitely far away, so it fails
  // any bound. The integer mapping below would give NaNs a meaningless finite distance.
  if (std::isnan(a) && std::isnan(b)) return 0;
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::infinity();
  // Maps doubles to integers that rise with the value. The bits of negative doubles grow with
  // magnitude, so they are mirrored: -0.0 maps to 0 like +0.0, and the smallest negative subnormal
  // to -1. It is therefore 2 steps from the smallest positive one.
  auto ordered = [](double v) {
    const auto i = static_cast<int64_t>(Bits(v));
    return i < 0 ? std::numeric_limits<int64_t>::min() - i : i;
  };
  const int64_t d = ordered(a) - ordered(b);
  return static_cast<double>(d < 0 ? -d : d);
}

#if defined(__GLIBC__) && defined(__x86_64__)
// Here long double has 64 significant bits against 53, so the reference is fine enough to measure
// errors of a small fraction of an ulp.
#define NIMBARA_LONG_DOUBLE_REFERENCE 1
// The error of got against the more precise ref, in ulp of the double result.
double UlpError(double got, long double ref) {
  if (std::isnan(got) && std::isnan(ref)) return 0;
  const long double largest = std::numeric_limits<double>::max();
  // An infinite result is exact when the reference lies beyond the largest double on the same
  // side. For pow(2, 1024) the reference is the finite 2^1024 and infinity is the right double, so
  // the error is 0.
  if (std::isinf(got) && (ref > largest) == (got > 0) && std::fabs(ref) > largest) return 0;
  const double r = std::fabs(static_cast<double>(ref));
  // The spacing of doubles just above the result, which is the unit the error is counted in.
  double ulp = std::nextafter(r, std::numeric_limits<double>::infinity()) - r;
  // Subnormals and zero all share one spacing, the smallest subnormal.
  if (r < std::numeric_limits<double>::min()) ulp = std::numeric_limits<double>::denorm_min();
  // Above the largest double the next step is infinity, so the spacing below it is used. That
  // difference is negative, which is why the division takes its absolute value.
  if (!std::isfinite(ulp)) ulp = std::nextafter(r, 0.0) - r;
  // The subtraction is done in long double, since in double the fraction of an ulp being measured
  // would be lost.
  return static_cast<double>(std::fabs(static_cast<long double>(got) - ref) / std::fabs(ulp));
}
#endif

// Results of one range. The maxima start at 0 and only grow; differing counts samples whose
// distance from the system's result is not 0.
struct Measure {
  double maxVsSystem = 0;
  double maxVsLongDouble = 0;        // stays 0 without the reference
  double systemMaxVsLongDouble = 0;  // the system's own error, for comparison
  long differing = 0;
  long count = 0;
};

// One range of one function: x and y drawn by `draw`, results compared.
struct Range {
  const char* name;
  // Sets x and y for one sample. Functions of one argument leave y alone, and it stays 0.
  std::function<void(nbtest::RandomPoints&, double&, double&)> draw;
};

// All functions share one signature with two arguments so that one loop can measure them; sin, cos
// and acos ignore the second.
struct Function {
  const char* name;
  double (*ours)(double, double);
  double (*system)(double, double);
  long double (*reference)(long double, long double);
};

// Prints one line and records it with the test. With 15 of 150000 samples differing, the share
// reads 0.0100%.
void Report(const char* function, const char* range, const Measure& m) {
  char line[256];
  std::snprintf(line, sizeof line,
                "%-6s %-28s %.0f ulp from the system's (%.4f%% differ); error %.5f ulp "
                "(the system's %.5f)",
                function, range, m.maxVsSystem,
                100.0 * static_cast<double>(m.differing) / static_cast<double>(m.count),
                m.maxVsLongDouble, m.systemMaxVsLongDouble);
  std::printf("%s\n", line);
  // The key joins function and range because a later property with the same key replaces the
  // earlier one, and ranges such as "x in [-pi, pi]" occur for both sin and cos.
  const std::string key = std::string(function) + " " + range;
  ::testing::Test::RecordProperty(key, line);
}

// Starts its own generator from the seed, so a range draws the same inputs on each run with the
// same sample count, whatever other ranges do.
Measure Measured(const Function& f, const Range& r, int samples, uint64_t seed) {
  nbtest::RandomPoints rng(seed);
  Measure m;
  for (int i = 0; i < samples; ++i) {
    double x = 0, y = 0;
    r.draw(rng, x, y);
    const double got = f.ours(x, y);
    const double d = UlpDistance(got, f.system(x, y));
    m.maxVsSystem = std::max(m.maxVsSystem, d);
    if (d != 0) ++m.differing;
#ifdef NIMBARA_LONG_DOUBLE_REFERENCE
    // Widening x and y to long double is exact, so the reference is computed for the very same
    // inputs.
    const long double ref = f.reference(x, y);
    m.maxVsLongDouble = std::max(m.maxVsLongDouble, UlpError(got, ref));
    m.systemMaxVsLongDouble = std::max(m.systemMaxVsLongDouble, UlpError(f.system(x, y), ref));
#endif
    ++m.count;
  }
  return m;
}

// Spreads values evenly over the exponents rather than over the numbers: from -1074 to 1024, a
// draw is as likely between 2^-1000 and 2^-999 as between 1 and 2. A uniform draw would almost
// never reach small magnitudes. It uses nbmath's own pow, so the inputs do not depend on the
// system's library.
double Exponential(nbtest::RandomPoints& rng, double lo, double hi) {
  return nbmath::pow(2.0, rng.next(lo, hi));
}

// Takes one more number from the generator for the sign. A magnitude drawn in the argument is
// evaluated before it, which keeps the order of draws fixed.
double Signed(nbtest::RandomPoints& rng, double v) {
  return rng.next(0, 1) < 0.5 ? -v : v;
}

// The long double arguments pick the long double overload of std::pow; the same holds for the
// references below.
const Function kPow{"pow", [](double x, double y) { return nbmath::pow(x, y); },
                    [](double x, double y) { return std::pow(x, y); },
                    [](long double x, long double y) { return std::pow(x, y); }};
const Function kSin{"sin", [](double x, double) { return nbmath::sin(x); },
                    [](double x, double) { return std::sin(x); },
                    [](long double x, long double) { return std::sin(x); }};
const Function kCos{"cos", [](double x, double) { return nbmath::cos(x); },
                    [](double x, double) { return std::cos(x); },
                    [](long double x, long double) { return std::cos(x); }};
// atan2 takes y first, so the arguments are swapped here and x and y keep their usual meaning in
// the ranges.
const Function kAtan2{"atan2", [](double x, double y) { return nbmath::atan2(y, x); },
                      [](double x, double y) { return std::atan2(y, x); },
                      [](long double x, long double y) { return std::atan2(y, x); }};
const Function kAcos{"acos", [](double x, double) { return nbmath::acos(x); },
                     [](double x, double) { return std::acos(x); },
                     [](long double x, long double) { return std::acos(x); }};

struct Case {
  const Function* f;
  Range range;
};

// The position in this table decides the seed of a range, so inserting an entry changes the inputs
// of those after it. In the lambdas the comma operator draws x before y, which a function's
// argument list would not guarantee.
const Case kCases[] = {
    {&kPow,
     {"x in [0,1], y = 1/2.2",
      [](auto& g, double& x, double& y) { x = g.next(0, 1), y = 1 / 2.2; }}},
    {&kPow,
     {"x in [0,1], y = 1/2.4",
      [](auto& g, double& x, double& y) { x = g.next(0, 1), y = 1 / 2.4; }}},
    {&kPow,
     {"x in [0,1], y = 2.4", [](auto& g, double& x, double& y) { x = g.next(0, 1), y = 2.4; }}},
    {&kPow,
     {"x in [0,1], y in [0.1,10]",
      [](auto& g, double& x, double& y) { x = g.next(0, 1), y = g.next(0.1, 10); }}},
    {&kPow,
     {"x in [0,2^16], y in [-1,1]",
      [](auto& g, double& x, double& y) { x = g.next(0, 65536), y = g.next(-1, 1); }}},
    {&kPow,
     {"x = 2^[-1074,1024), |y| < 2",
      [](auto& g, double& x, double& y) { x = Exponential(g, -1074, 1024), y = g.next(-2, 2); }}},
    {&kPow,
     {"x near 1, |y| large",
      [](auto& g, double& x, double& y) { x = 1 + g.next(-1e-6, 1e-6), y = g.next(-5e8, 5e8); }}},
    {&kPow,
     {"x < 0, y integer",
      [](auto& g, double& x, double& y) {
        // Whole exponents from -300 to 299, odd and even, so both signs of result occur. A
        // fractional y with negative x would give only NaN.
        x = -g.next(0, 10), y = std::floor(g.next(-300, 300));
      }}},
    {&kPow,
     {"results near over/underflow",
      [](auto& g, double& x, double& y) {
        // The magnitudes run from 1.5^1000, about 2^585, to 3^1600, about 2^2536, across the
        // overflow limit at 2^1024. A negative y mirrors this into the subnormals and to 0.
        x = g.next(1.5, 3), y = Signed(g, g.next(1000, 1600));
      }}},
    {&kSin, {"x in [-pi, pi]", [](auto& g, double& x, double&) { x = g.next(-3.2, 3.2); }}},
    {&kSin, {"x in [-1e6, 1e6]", [](auto& g, double& x, double&) { x = g.next(-1e6, 1e6); }}},
    {&kSin,
     {"|x| = 2^[-30,1024)",
      [](auto& g, double& x, double&) { x = Signed(g, Exponential(g, -30, 1024)); }}},
    {&kCos, {"x in [-pi, pi]", [](auto& g, double& x, double&) { x = g.next(-3.2, 3.2); }}},
    {&kCos, {"x in [-1e6, 1e6]", [](auto& g, double& x, double&) { x = g.next(-1e6, 1e6); }}},
    {&kCos,
     {"|x| = 2^[-30,1024)",
      [](auto& g, double& x, double&) { x = Signed(g, Exponential(g, -30, 1024)); }}},
    {&kAtan2,
     {"x, y in [-1,1]",
      [](auto& g, double& x, double& y) { x = g.next(-1, 1), y = g.next(-1, 1); }}},
    {&kAtan2,
     {"|x|, |y| = 2^[-1074,1024)",
      [](auto& g, double& x, double& y) {
        x = Signed(g, Exponential(g, -1074, 1024)), y = Signed(g, Exponential(g, -1074, 1024));
      }}},
    {&kAtan2,
     {"|y/x| in [2^-70, 2^70]",
      [](auto& g, double& x, double& y) {
        // y is built from the x just assigned, so the ratio covers its range evenly in exponent.
        // As |x| is between 0.5 and 1, neither argument gets near overflow or the subnormals.
        x = Signed(g, g.next(0.5, 1)), y = Signed(g, x * Exponential(g, -70, 70));
      }}},
    {&kAcos, {"x in [-1,1]", [](auto& g, double& x, double&) { x = g.next(-1, 1); }}},
    {&kAcos,
     {"|x| near 1 or 0",
      [](auto& g, double& x, double&) {
        // Half the draws approach 1 or -1, as close as 1 - 2^-53, the largest double below 1; the
        // others approach 0 down to 2^-70. A uniform draw would rarely reach either region.
        x = Signed(g, g.next(0, 1) < 0.5 ? 1 - Exponential(g, -53, 0) : Exponential(g, -70, 0));
      }}},
};

// Against the system's functions at most 1 ulp apart (they are within 1 ulp themselves), and
// at most a hair above half an ulp from the long double reference: nearly correctly rounded.
TEST(Math, AccurateOverManyInputs) {
  const int samples = Samples();
  // Each range gets the next seed, so no two ranges share a sequence of draws.
  uint64_t seed = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.f->name) + " " + c.range.name);
    const Measure m = Measured(*c.f, c.range, samples, seed++);
    Report(c.f->name, c.range.name, m);
#ifdef __GLIBC__
    // Checked only with glibc, because the bound depends on the system's functions being accurate
    // themselves.
    EXPECT_LE(m.maxVsSystem, 1);
#endif
    // Perfect rounding would give at most 0.5. Without the long double reference the maximum stays
    // 0 and this holds trivially.
    EXPECT_LE(m.maxVsLongDouble, 0.502);
  }
}

// Fixed inputs, hashed results: any platform, compiler or build that rounds one result
// differently changes the hash.
TEST(Math, SameBitsEverywhere) {
  uint64_t hash = 0xCBF29CE484222325ull;
  auto add = [&hash](double v) {
    const uint64_t b = Bits(v);
    // Takes the bytes by shifting, lowest first, so the byte order of the machine does not enter
    // the hash. The unsigned product wraps at 64 bits on every platform.
    for (int i = 0; i < 8; ++i) hash = (hash ^ ((b >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
  };
  nbtest::RandomPoints g(2025);
  // Each pass adds 8 results, 160000 in all. The hash depends on the order and number of draws as
  // well as on the functions, so any change to this loop needs a new expected value.
  for (int i = 0; i < 20000; ++i) {
    const double u = g.next(0, 1);
    add(nbmath::pow(u, 1 / 2.2));
    add(nbmath::pow(u, 2.4));
    const double base = g.next(0, 1e3);  // drawn in order: argument order is unspecified
    add(nbmath::pow(base, g.next(-40, 40)));
    add(nbmath::sin(g.next(-10, 10)));
    add(nbmath::cos(g.next(-10, 10)));
    // Draws the bit pattern instead of the value: from 2^-27, adding up to 2^62 to the bits
    // reaches about 2^997. This covers huge arguments, where the reduction by multiples of pi is
    // hardest.
    add(nbmath::sin(FromBits(0x3E40000000000000ull + static_cast<uint64_t>(g.next(0, 0x1p62)))));
    // Drawn in a statement of its own for the same reason as base above.
    const double y = g.next(-1, 1);
    add(nbmath::atan2(y, g.next(-1, 1)));
    add(nbmath::acos(g.next(-1, 1)));
  }
  EXPECT_EQ(hash, 0xF3C29636B4E9120Cu) << std::hex << hash;
}

// The description is only for the failure message; got is already computed when the table is
// built.
struct Special {
  const char* what;
  double got;
  double expected;
};

// C99 Annex F's special cases, and the bits of NaN results.
TEST(Math, SpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The sign bit is set: this is the NaN expected when pow, sin or cos gets an invalid argument,
  // while acos is expected to give the positive one.
  const double negativeNaN = FromBits(0xFFF8000000000000ull);
  // A negative quiet NaN with a recognisable payload, which shows whether a function passes its
  // NaN argument on. The table expects pow to keep the sign for exponent 2 and to drop it for 3.
  const double payload = FromBits(0xFFF8000000001234ull);
  // The quiet bit is clear. pow(x, 0) is 1 even for a quiet NaN, but here the expected result is
  // the same payload with the quiet bit set.
  const double signaling = FromBits(0x7FF0000000000333ull);
  // The smallest subnormal, 2^-1074. So pow(-2, -1073) is -2 * tiny, while 2^-1075 is halfway
  // between 0 and tiny and rounds to the even neighbour, giving -0.0.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The doubles nearest to pi and pi/2, not the exact numbers. That is why sin(pi) is expected to
  // be about 1.22e-16, the gap between pi and its double, instead of 0.
  const double pi = 3.141592653589793, halfPi = 1.5707963267948966;
  const Special cases[] = {
      {"pow(x, +0)", nbmath::pow(-3.5, 0.0), 1},
      {"pow(x, -0)", nbmath::pow(inf, -0.0), 1},
      {"pow(qNaN, 0)", nbmath::pow(nan, 0.0), 1},
      {"pow(1, qNaN)", nbmath::pow(1.0, nan), 1},
      {"pow(1, inf)", nbmath::pow(1.0, -inf), 1},
      {"pow(sNaN, 0) quiet", nbmath::pow(signaling, 0.0), FromBits(0x7FF8000000000333ull)},
      {"pow(-NaN, 2)", nbmath::pow(payload, 2.0), payload},
      {"pow(-NaN, 3) positive", nbmath::pow(payload, 3.0), FromBits(0x7FF8000000001234ull)},
      {"pow(-NaN, 1) positive", nbmath::pow(-nan, 1.0), nan},
      {"pow(2, NaN)", nbmath::pow(2.0, payload), payload},
      {"pow(NaN, NaN) first", nbmath::pow(nan, payload), nan},
      {"pow(-2, 0.5) invalid", nbmath::pow(-2.0, 0.5), negativeNaN},
      {"pow(+0, -3)", nbmath::pow(0.0, -3.0), inf},
      {"pow(-0, -3)", nbmath::pow(-0.0, -3.0), -inf},
      {"pow(-0, -2)", nbmath::pow(-0.0, -2.0), inf},
      {"pow(-0, -0.5)", nbmath::pow(-0.0, -0.5), inf},
      {"pow(-0, 3)", nbmath::pow(-0.0, 3.0), -0.0},
      {"pow(-0, 0.5)", nbmath::pow(-0.0, 0.5), 0.0},
      {"pow(-0, -inf)", nbmath::pow(-0.0, -inf), inf},
      {"pow(-1, inf)", nbmath::pow(-1.0, inf), 1},
      {"pow(-1, -inf)", nbmath::pow(-1.0, -inf), 1},
      {"pow(0.5, inf)", nbmath::pow(-0.5, inf), 0},
      {"pow(0.5, -inf)", nbmath::pow(0.5, -inf), inf},
      {"pow(2, inf)", nbmath::pow(-2.0, inf), inf},
      {"pow(2, -inf)", nbmath::pow(2.0, -inf), 0},
      {"pow(-inf, -3)", nbmath::pow(-inf, -3.0), -0.0},
      {"pow(-inf, -2)", nbmath::pow(-inf, -2.0), 0.0},
      {"pow(-inf, 3)", nbmath::pow(-inf, 3.0), -inf},
      {"pow(-inf, 0.5)", nbmath::pow(-inf, 0.5), inf},
      {"pow(inf, -1)", nbmath::pow(inf, -1.0), 0},
      {"pow(-1, 2^60)", nbmath::pow(-1.0, 0x1p60), 1},
      {"pow(-1, 3)", nbmath::pow(-1.0, 3.0), -1},
      {"pow(-2, 3)", nbmath::pow(-2.0, 3.0), -8},
      {"pow(-2, -1075) underflow", nbmath::pow(-2.0, -1075.0), -0.0},
      {"pow(-2, -1073)", nbmath::pow(-2.0, -1073.0), -2 * tiny},
      {"pow(2, -1074)", nbmath::pow(2.0, -1074.0), tiny},
      {"pow(2, 1023)", nbmath::pow(2.0, 1023.0), 0x1p1023},
      {"pow(2, 1024) overflow", nbmath::pow(2.0, 1024.0), inf},
      {"pow(-2, 1025)", nbmath::pow(-2.0, 1025.0), -inf},
      {"pow(tiny, 0.5)", nbmath::pow(tiny, 0.5), 0x1p-537},
      {"pow(10, 308.3) overflow", nbmath::pow(10.0, 308.3), inf},
      {"pow(1 + 2^-52, 2^64)", nbmath::pow(1 + 0x1p-52, 0x1p64), inf},
      {"pow(1 - 2^-53, 2^64)", nbmath::pow(1 - 0x1p-53, 0x1p64), 0},
      {"pow(x, 1e-320)", nbmath::pow(5.0, 1e-320), 1},
      {"pow(9, 0.5)", nbmath::pow(9.0, 0.5), 3},
      {"pow(1.5, 2)", nbmath::pow(1.5, 2.0), 2.25},
      {"pow(2, 0.5)", nbmath::pow(2.0, 0.5), 1.4142135623730951},
      {"sin(+0)", nbmath::sin(0.0), 0.0},
      {"sin(-0)", nbmath::sin(-0.0), -0.0},
      {"sin(subnormal)", nbmath::sin(-tiny), -tiny},
      {"sin(inf) invalid", nbmath::sin(inf), negativeNaN},
      {"sin(-inf) invalid", nbmath::sin(-inf), negativeNaN},
      {"sin(NaN)", nbmath::sin(payload), payload},
      {"sin(pi/2)", nbmath::sin(halfPi), 1},
      {"sin(pi)", nbmath::sin(pi), 1.2246467991473532e-16},
      {"sin(1e22)", nbmath::sin(1e22), -0.8522008497671888},
      {"sin(DBL_MAX)", nbmath::sin(std::numeric_limits<double>::max()), 0.004961954789184062},
      {"cos(-0)", nbmath::cos(-0.0), 1},
      {"cos(inf) invalid", nbmath::cos(-inf), negativeNaN},
      {"cos(NaN)", nbmath::cos(payload), payload},
      {"cos(pi)", nbmath::cos(pi), -1},
      {"cos(pi/2)", nbmath::cos(halfPi), 6.123233995736766e-17},
      {"cos(1e22)", nbmath::cos(1e22), 0.52321478539513894549},
      {"atan2(+0, +0)", nbmath::atan2(0.0, 0.0), 0.0},
      {"atan2(-0, +0)", nbmath::atan2(-0.0, 0.0), -0.0},
      {"atan2(+0, -0)", nbmath::atan2(0.0, -0.0), pi},
      {"atan2(-0, -0)", nbmath::atan2(-0.0, -0.0), -pi},
      {"atan2(-0, -1)", nbmath::atan2(-0.0, -1.0), -pi},
      {"atan2(+0, 1)", nbmath::atan2(0.0, 1.0), 0.0},
      {"atan2(-1, +0)", nbmath::atan2(-1.0, 0.0), -halfPi},
      {"atan2(1, -0)", nbmath::atan2(1.0, -0.0), halfPi},
      {"atan2(1, -inf)", nbmath::atan2(1.0, -inf), pi},
      {"atan2(-1, inf)", nbmath::atan2(-1.0, inf), -0.0},
      {"atan2(-inf, 5)", nbmath::atan2(-inf, 5.0), -halfPi},
      {"atan2(inf, -inf)", nbmath::atan2(inf, -inf), 2.356194490192345},
      {"atan2(-inf, inf)", nbmath::atan2(-inf, inf), -0.7853981633974483},
      {"atan2(NaN, 1)", nbmath::atan2(payload, 1.0), payload},
      {"atan2(1, NaN)", nbmath::atan2(1.0, payload), payload},
      {"atan2(NaN, NaN) second", nbmath::atan2(nan, payload), payload},
      {"atan2(tiny, 1)", nbmath::atan2(tiny, 1.0), tiny},
      {"atan2(-tiny, -1)", nbmath::atan2(-tiny, -1.0), -pi},
      {"atan2(1, 1)", nbmath::atan2(1.0, 1.0), 0.7853981633974483},
      {"atan2(DBL_MAX, DBL_MAX)", nbmath::atan2(1.7976931348623157e308, 1.7976931348623157e308),
       0.7853981633974483},
      {"atan2(tiny, tiny)", nbmath::atan2(-tiny, -tiny), -2.356194490192345},
      {"atan2(1e300, 1e-300)", nbmath::atan2(1e300, 1e-300), halfPi},
      {"acos(1)", nbmath::acos(1.0), 0.0},
      {"acos(-1)", nbmath::acos(-1.0), pi},
      {"acos(0)", nbmath::acos(-0.0), halfPi},
      {"acos(0.5)", nbmath::acos(0.5), 1.0471975511965979},
      {"acos(-0.5)", nbmath::acos(-0.5), 2.0943951023931957},
      {"acos(1.5) invalid", nbmath::acos(1.5), nan},
      {"acos(-inf) invalid", nbmath::acos(-inf), nan},
      {"acos(NaN)", nbmath::acos(payload), payload},
  };
  for (const Special& c : cases) {
    // Compares bits because == would accept +0 for -0 and would reject a NaN even when it is the
    // expected one.
    EXPECT_EQ(Bits(c.got), Bits(c.expected))
        << c.what << ": " << c.got << " (0x" << std::hex << Bits(c.got) << "), expected "
        << c.expected << " (0x" << Bits(c.expected) << ")";
  }
}

}  // namespace
