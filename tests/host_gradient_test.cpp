// Gradients through the host table: knots, render data and the pixel lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "host/objects.h"

namespace {

// The gradient functions are reached through this table's entries, so the tests cover the table
// wiring as well as the gradient code behind it.
const HostTable& T() {
  return host::defaultTable();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Defaults give a plain linear knot: bias 0.5 leaves the position in a segment unwarped, and
// brightness 1 leaves the colour as given.
HostKnot knot(double position, HostVector color,
              int32_t interpolation = HOST_GRADIENT_INTERP_LINEAR, double bias = 0.5,
              double brightness = 1.0) {
  // HostKnot is filled in member order: colour, brightness, position, bias, index, interpolation.
  // That differs from the parameter order above, and swapped doubles would still compile.
  return HostKnot{color, brightness, position, bias, 0, interpolation};
}

HostVector grey(double v) {
  return HostVector{v, v, v};
}

// A table-owned gradient with the knots inserted in the given order.
class Gradient {
 public:
  // Knots go in one at a time in vector order, because the order matters for knots that share a
  // position. An empty vector gives a gradient without knots.
  explicit Gradient(const std::vector<HostKnot>& knots) : g_(T().gradientCreate()) {
    for (const HostKnot& k : knots) T().gradientInsertKnot(g_, &k);
  }
  ~Gradient() { T().gradientFree(g_); }
  // The destructor frees g_, so a copy would free the same gradient twice.
  Gradient(const Gradient&) = delete;
  Gradient& operator=(const Gradient&) = delete;

  HostGradient* get() const { return g_; }

  // Prepares a new snapshot of the current knots. The caller has to release it, as at() does; the
  // result is null for a gradient without knots.
  const HostGradientRenderData* renderData() const {
    HostRenderSetup rs;
    T().renderSetupInitDefault(&rs);
    // A non-null marker, so a prepare call that leaves the out parameter untouched cannot pass for
    // one that wrote null.
    HostGradientRenderData* rd = reinterpret_cast<HostGradientRenderData*>(1);
    EXPECT_EQ(T().gradientPrepareRenderData(g_, &rs, &rd), HOST_OK);
    return rd;
  }

  // Each lookup prepares, reads and releases its own snapshot, so knot changes made between two
  // calls show up in the second one.
  HostVector at(double position) const {
    const HostGradientRenderData* rd = renderData();
    EXPECT_NE(rd, nullptr);
    // NaN compares false with everything, so the caller's range and equality checks fail too,
    // without a null pointer being dereferenced.
    if (rd == nullptr) return HostVector{kNaN, kNaN, kNaN};
    const HostVector c = T().gradientCalcPixel(rd, position);
    // The release entry takes a non-const pointer while renderData() hands out a const one, hence
    // the cast.
    T().gradientReleaseRenderData(const_cast<HostGradientRenderData*>(rd));
    return c;
  }

 private:
  HostGradient* g_;
};

// The default tolerance allows for rounding in the interpolation; tests that need bit-exact
// results compare with EXPECT_EQ instead.
void expectNear(HostVector actual, HostVector expected, double tol = 1e-12) {
  EXPECT_NEAR(actual.x, expected.x, tol);
  EXPECT_NEAR(actual.y, expected.y, tol);
  EXPECT_NEAR(actual.z, expected.z, tol);
}

TEST(HostGradient, InterpolationTypesBetweenTwoKnots) {
  // From black at 0 to (1, 2, 4) x brightness 0.5 at 1, read at 0.25.
  struct Case {
    int32_t interpolation;
    double fraction;  // of the way from the first colour to the second
  };
  // Worked values at t = 0.25: smooth is 0.0625 * 2.5 = 0.15625, EXP_UP gives 0.0625 and EXP_DOWN
  // gives 1 - 0.5625 = 0.4375, so the curve families can be told apart at this point.
  const double t = 0.25;
  const double smooth = t * t * (3 - 2 * t);
  // The last two entries, 99 and -1, match none of the named types and are expected to fall back
  // to linear.
  const Case cases[] = {
      // Between the only two knots, both flat at the ends: the plain cubic.
      {HOST_GRADIENT_INTERP_CUBICKNOT, smooth},
      {HOST_GRADIENT_INTERP_CUBICBIAS, smooth},
      {HOST_GRADIENT_INTERP_SMOOTHKNOT, smooth},
      {HOST_GRADIENT_INTERP_LINEARKNOT, t},
      {HOST_GRADIENT_INTERP_LINEAR, t},
      {HOST_GRADIENT_INTERP_NONE, 0.0},
      {HOST_GRADIENT_INTERP_EXP_UP, t * t},
      {HOST_GRADIENT_INTERP_EXP_DOWN, 1 - (1 - t) * (1 - t)},
      {99, t},
      {-1, t},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.interpolation);
    // The type under test is set on the left knot alone. The right one stays linear, so the
    // expected curves also show that the left knot decides the segment.
    const Gradient g({knot(0, grey(0), k.interpolation),
                      knot(1, HostVector{1, 2, 4}, HOST_GRADIENT_INTERP_LINEAR, 0.5, 0.5)});
    // Brightness 0.5 scales the end colour (1, 2, 4) to (0.5, 1, 2) before blending, so linear at
    // 0.25 gives (0.125, 0.25, 0.5).
    expectNear(g.at(t), HostVector{0.5 * k.fraction, 1.0 * k.fraction, 2.0 * k.fraction});
  }
}

TEST(HostGradient, CubicKnotPassesThroughTheNeighbouringKnots) {
  // 0 -> 1 -> 0: the middle knot is a maximum, so its slope is 0 and both segments are the
  // plain cubic rather than rising above 1.
  const Gradient g({knot(0, grey(0), HOST_GRADIENT_INTERP_CUBICKNOT),
                    knot(0.5, grey(1), HOST_GRADIENT_INTERP_CUBICKNOT),
                    knot(1, grey(0), HOST_GRADIENT_INTERP_CUBICKNOT)});
  // 0.25 is the middle of the first segment: t = 0.5 and 3t^2 - 2t^3 = 0.75 - 0.25 = 0.5. The
  // lookup at 0.75 mirrors it on the falling side.
  expectNear(g.at(0.25), grey(0.5));
  expectNear(g.at(0.5), grey(1));
  expectNear(g.at(0.75), grey(0.5));
  expectNear(g.at(0.125), grey(0.15625));  // 3t^2 - 2t^3 at t = 0.25
}

// The slope of a gradient's red channel just left and just right of `position`.
struct OneSidedSlopes {
  double left, right;
};
// Difference quotients over a tiny step. A smaller step would let rounding dominate: an error near
// 1e-16 in the colour becomes about 1e-8 in the slope here, far below the 1e-3 tolerances used by
// the callers.
OneSidedSlopes slopesAt(const Gradient& g, double position, double step = 1e-8) {
  const double here = g.at(position).x;
  return {(here - g.at(position - step).x) / step, (g.at(position + step).x - here) / step};
}

// Knot-wise cubic: through every knot, never outside the range of the two knots around a
// position (on every channel), and with a slope that is continuous at the knots also where
// they are unevenly spaced.
TEST(HostGradient, CubicKnotStaysWithinItsKnotsWithAContinuousSlope) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, HostVector>> knots;  // position, colour
  };
  // The flat cases have segments whose two ends are equal, where the curve may not move at all. In
  // the last case the channels disagree at 0.3: red is rising, green is falling and blue is just
  // leaving a flat stretch, so a slope chosen for one channel would not suit the others.
  const Case cases[] = {
      {"uneven rise", {{0, grey(0)}, {0.2, grey(0.5)}, {1, grey(1)}}},
      {"flat then rise", {{0, grey(0)}, {0.1, grey(0)}, {0.2, grey(1)}, {1, grey(1)}}},
      {"flat then fall", {{0, grey(1)}, {0.1, grey(1)}, {0.15, grey(0)}}},
      {"zigzag", {{0, grey(0)}, {0.05, grey(1)}, {0.5, grey(0.2)}, {0.6, grey(0.9)}, {1, grey(0)}}},
      {"channels apart",
       {{0, HostVector{0, 1, 0.5}},
        {0.3, HostVector{0.8, 0.1, 0.5}},
        {0.35, HostVector{1, 0, 2}},
        {0.9, HostVector{0.2, 0.6, -1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HostKnot> knots;
    for (const auto& [position, color] : c.knots)
      knots.push_back(knot(position, color, HOST_GRADIENT_INTERP_CUBICKNOT));
    const Gradient g(knots);
    // Walks the segments between neighbouring knots; i + 1 is the right end, so the last knot is
    // left for the check after the loop.
    for (size_t i = 0; i + 1 < c.knots.size(); ++i) {
      const auto& [p0, c0] = c.knots[i];
      const auto& [p1, c1] = c.knots[i + 1];
      expectNear(g.at(p0), c0);
      // j runs from 1 to 199, strictly inside the segment; the left knot has just been checked
      // against its exact colour.
      for (int j = 1; j < 200; ++j) {
        const double p = p0 + (p1 - p0) * j / 200.0;
        const HostVector v = g.at(p);
        const double got[3] = {v.x, v.y, v.z};
        const double lo[3] = {std::min(c0.x, c1.x), std::min(c0.y, c1.y), std::min(c0.z, c1.z)};
        const double hi[3] = {std::max(c0.x, c1.x), std::max(c0.y, c1.y), std::max(c0.z, c1.z)};
        for (int k = 0; k < 3; ++k) {
          // The slack of 1e-15 covers rounding and nothing more. A cubic through the knots without
          // limited slopes would overshoot next to a flat stretch and fail here.
          EXPECT_GE(got[k], lo[k] - 1e-15) << "channel " << k << " at " << p;
          EXPECT_LE(got[k], hi[k] + 1e-15) << "channel " << k << " at " << p;
        }
      }
    }
    expectNear(g.at(c.knots.back().first), c.knots.back().second);
    // Inner knots only, since a slope on both sides needs a segment on both sides.
    for (size_t i = 1; i + 1 < c.knots.size(); ++i) {
      const OneSidedSlopes s = slopesAt(g, c.knots[i].first);
      // The tolerance grows with the slope, because narrow segments are steep: a rise of 1 over
      // 0.05 has an average slope of 20. Below slope 1 it stays at 1e-3.
      EXPECT_NEAR(s.left, s.right, 1e-3 * std::max(1.0, std::abs(s.left)))
          << "at the knot at " << c.knots[i].first;
    }
    // Flat into the end colours, which hold beyond the first and last knot.
    EXPECT_NEAR(slopesAt(g, c.knots.front().first + 1e-8).right, 0, 1e-3);
    // Measured 1e-8 inside the last segment, so both samples lie before the knot. Past it the
    // colour is constant, and a slope taken there would be 0 whatever the curve does.
    EXPECT_NEAR(slopesAt(g, c.knots.back().first - 1e-8).left, 0, 1e-3);
  }
}

// Bias-aware cubic: the left knot's bias puts the segment's mid colour at 1 - bias, as it
// does for the other types, with a continuous slope there; at bias 0.5 it is the plain cubic.
TEST(HostGradient, CubicBiasPutsTheMidColourWhereTheBiasSays) {
  // The values lie on both sides of 0.5 and close to both ends, where the mid colour is pushed
  // against one of the knots.
  const double biases[] = {0.05, 0.25, 0.4, 0.5, 0.6, 0.75, 0.95};
  for (const double bias : biases) {
    SCOPED_TRACE(bias);
    const Gradient cubic(
        {knot(0.2, grey(0), HOST_GRADIENT_INTERP_CUBICBIAS, bias), knot(0.6, grey(1))});
    const Gradient smooth(
        {knot(0.2, grey(0), HOST_GRADIENT_INTERP_SMOOTHKNOT, bias), knot(0.6, grey(1))});
    // The segment starts at 0.2 and is 0.4 wide. For bias 0.25 the mid colour belongs at 0.2 + 0.4
    // * 0.75 = 0.5, for bias 0.75 at 0.3.
    const double mid = 0.2 + 0.4 * (1 - bias);
    EXPECT_NEAR(cubic.at(mid).x, 0.5, 1e-12);
    const OneSidedSlopes s = slopesAt(cubic, mid);
    EXPECT_NEAR(s.left, s.right, 1e-3 * s.left);
    // The plain cubic has slope 1.5 at its middle; divided by the width 0.4 that is 3.75. The same
    // slope is expected for each bias, so bias moves the middle without tilting it.
    EXPECT_NEAR(s.left, 1.5 / 0.4, 1e-3);

    // previous starts at 0 and follows the last value, so one comparison checks both the lower
    // bound and that the curve never falls.
    double previous = 0, largestGap = 0;
    for (int j = 0; j <= 400; ++j) {
      const double p = 0.2 + 0.4 * j / 400.0;
      const double v = cubic.at(p).x;
      EXPECT_GE(v, previous) << p;
      EXPECT_LE(v, 1.0) << p;
      previous = v;
      // Records how far the curve departs from smoothknot with the same bias, which warps the
      // position first and then applies the cubic.
      largestGap = std::max(largestGap, std::abs(v - smooth.at(p).x));
    }
    EXPECT_NEAR(slopesAt(cubic, 0.2 + 1e-8).right, 0, 1e-3);
    EXPECT_NEAR(slopesAt(cubic, 0.6 - 1e-8).left, 0, 1e-3);
    // At bias 0.5 both types have to agree bit for bit, not just within a tolerance.
    if (bias == 0.5) {
      EXPECT_EQ(largestGap, 0);
      // Written as differences of the knot positions rather than as 0.25, so that it rounds the
      // way the lookup's own division does; the exact comparison below depends on it.
      const double t = (0.3 - 0.2) / (0.6 - 0.2);
      EXPECT_EQ(cubic.at(0.3).x, t * t * (3 - 2 * t));
    } else {
      EXPECT_GT(largestGap, 0.01) << "the same as smoothknot";
    }
  }
}

// Every other type keeps its curve after the bias warp, value for value.
TEST(HostGradient, OtherTypesCurveTheBiasedParameter) {
  // The lambdas capture nothing and so convert to plain function pointers, which keeps each curve
  // beside its type.
  const struct {
    int32_t interpolation;
    double (*curve)(double);
  } cases[] = {
      {HOST_GRADIENT_INTERP_LINEAR, [](double t) { return t; }},
      {HOST_GRADIENT_INTERP_LINEARKNOT, [](double t) { return t; }},
      {HOST_GRADIENT_INTERP_NONE, [](double) { return 0.0; }},
      {HOST_GRADIENT_INTERP_SMOOTHKNOT, [](double t) { return t * t * (3.0 - 2.0 * t); }},
      {HOST_GRADIENT_INTERP_EXP_UP, [](double t) { return t * t; }},
      {HOST_GRADIENT_INTERP_EXP_DOWN, [](double t) { return 1.0 - (1.0 - t) * (1.0 - t); }},
  };
  for (const auto& c : cases) {
    for (const double bias : {0.5, 0.3, 0.8}) {
      SCOPED_TRACE(::testing::Message() << c.interpolation << ", bias " << bias);
      const Gradient g({knot(0.1, grey(0.2), c.interpolation, bias), knot(0.7, grey(0.9))});
      // 0.1 is the left knot itself and 0.69 lies just short of the right one, so the lookups stay
      // in the segment whose curve is tested.
      for (const double p : {0.1, 0.25, 0.4, 0.55, 0.69}) {
        // The warp is taken from host::applyBias, so this test fixes the order, warp first and
        // curve second, and not the warp formula itself.
        const double f = c.curve(host::applyBias((p - 0.1) / (0.7 - 0.1), bias));
        // Exact equality also pins the form of the blend, a + (b - a) * f. An algebraically equal
        // form such as a * (1 - f) + b * f may differ in the last bit.
        EXPECT_EQ(g.at(p).x, 0.2 + (0.9 - 0.2) * f) << p;
      }
    }
  }
}

TEST(HostGradient, TheSegmentUsesTheBiasOfItsLeftKnot) {
  struct Case {
    double bias;
    double expected;  // at t = 0.5
  };
  // The warp is t / ((1 / bias - 2) * (1 - t) + 1). At t = 0.5 it returns the bias itself: 0.75
  // gives 0.5 / (2 / 3) = 0.75. A NaN bias is expected to act like 0.5.
  const Case cases[] = {
      {0.5, 0.5},
      {0.25, 0.25},  // 0.5 / ((4 - 2) * 0.5 + 1)
      {0.75, 0.5 / ((4.0 / 3.0 - 2.0) * 0.5 + 1.0)},
      {kNaN, 0.5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bias);
    // The right knot has bias 0.25, so a lookup that took its bias would return 0.25 in each case
    // and fail the other three.
    const Gradient g({knot(0, grey(0), HOST_GRADIENT_INTERP_LINEAR, k.bias),
                      knot(1, grey(1), HOST_GRADIENT_INTERP_LINEAR, 0.25)});
    expectNear(g.at(0.5), grey(k.expected));
  }
}

// The warp divides by the bias, which breaks down at 0, and it returns the bias itself at t = 0.5,
// so -3 or 7 used as given would leave the range 0 to 1.
TEST(HostGradient, ExtremeBiasStaysFiniteAndInRange) {
  for (const double bias : {0.0, 1.0, -3.0, 7.0, kInf, -kInf}) {
    SCOPED_TRACE(bias);
    const Gradient g({knot(0, grey(0), HOST_GRADIENT_INTERP_LINEAR, bias), knot(1, grey(1))});
    // Positions right next to the knots are included because extreme biases squeeze the whole
    // transition towards one end.
    for (const double p : {1e-12, 0.001, 0.5, 0.999, 1 - 1e-12}) {
      const double v = g.at(p).x;
      EXPECT_TRUE(std::isfinite(v)) << p;
      EXPECT_GE(v, 0.0) << p;
      EXPECT_LE(v, 1.0) << p;
    }
  }
}

TEST(HostGradient, PositionsOutsideTheKnotsAndNaN) {
  const Gradient g({knot(0.2, HostVector{1, 0, 0}), knot(0.8, HostVector{0, 0, 1})});
  struct Case {
    double position;
    HostVector expected;
  };
  // Outside the knots the nearest end colour holds, infinities included. NaN is expected to give
  // the first colour; as comparisons with it are false, reordering the lookup's range tests could
  // change that. At 0.5, halfway between the knots, the two colours mix equally.
  const Case cases[] = {
      {0.2, HostVector{1, 0, 0}},   {0.0, HostVector{1, 0, 0}},  {-5, HostVector{1, 0, 0}},
      {-kInf, HostVector{1, 0, 0}}, {kNaN, HostVector{1, 0, 0}}, {0.8, HostVector{0, 0, 1}},
      {1.0, HostVector{0, 0, 1}},   {kInf, HostVector{0, 0, 1}}, {0.5, HostVector{0.5, 0, 0.5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.position);
    expectNear(g.at(k.position), k.expected);
  }
}

TEST(HostGradient, InsertionOrderDoesNotMatter) {
  std::array<HostKnot, 4> knots = {knot(0, grey(0)), knot(0.3, HostVector{1, 0, 0}),
                                   knot(0.6, HostVector{0, 1, 0}), knot(1, grey(1))};
  const Gradient reference({knots.begin(), knots.end()});
  // next_permutation stops when it wraps round to sorted order, so starting from sorted knots is
  // what makes the loop visit all 24 orders. Both calls need the same ordering by position.
  std::sort(knots.begin(), knots.end(),
            [](const HostKnot& a, const HostKnot& b) { return a.position < b.position; });
  do {
    const Gradient g({knots.begin(), knots.end()});
    for (const double p : {0.0, 0.1, 0.3, 0.45, 0.6, 0.9, 1.0}) {
      const HostVector a = g.at(p);
      const HostVector b = reference.at(p);
      // Equal knots in equal order go through the same arithmetic, so the results must be
      // identical and no tolerance is needed.
      EXPECT_EQ(a.x, b.x);
      EXPECT_EQ(a.y, b.y);
      EXPECT_EQ(a.z, b.z);
    }
  } while (std::next_permutation(
      knots.begin(), knots.end(),
      [](const HostKnot& a, const HostKnot& b) { return a.position < b.position; }));
}

TEST(HostGradient, KnotsAtTheSamePositionKeepTheirInsertionOrder) {
  const HostKnot red = knot(0.5, HostVector{1, 0, 0});
  const HostKnot green = knot(0.5, HostVector{0, 1, 0});
  // Of two knots at 0.5 the first inserted ends the left segment and the second starts the right
  // one. At 0.25 black and red mix to (0.5, 0, 0); at 0.75 green and white mix to (0.5, 1, 0.5).
  const Gradient redFirst({knot(0, grey(0)), red, green, knot(1, grey(1))});
  expectNear(redFirst.at(0.25), HostVector{0.5, 0, 0});
  expectNear(redFirst.at(0.75), HostVector{0.5, 1, 0.5});
  // The end knots are inserted in reverse as well: they still sort by position, and just the tie
  // at 0.5 follows insertion order.
  const Gradient greenFirst({knot(1, grey(1)), green, red, knot(0, grey(0))});
  expectNear(greenFirst.at(0.25), HostVector{0, 0.5, 0});
  expectNear(greenFirst.at(0.75), HostVector{1, 0.5, 0.5});
}

TEST(HostGradient, NonFiniteKnotPositionsDoNotBreakTheLookup) {
  // Used unchanged, an infinite position would turn the segment fraction into infinity over
  // infinity, which is NaN, and a NaN position has no place in a sorted order.
  const Gradient g({knot(kNaN, HostVector{1, 0, 0}), knot(0.5, grey(1)),
                    knot(kInf, HostVector{0, 0, 1}), knot(-kInf, HostVector{0, 1, 0})});
  for (const double p : {-1.0, 0.0, 0.25, 0.5, 0.75, 1.0, 2.0}) {
    const HostVector c = g.at(p);
    EXPECT_TRUE(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z)) << p;
  }
  // The knot at +infinity acts as if it stood at 1: halfway from white at 0.5 to (0, 0, 1) at 1 is
  // (0.5, 0.5, 1).
  expectNear(g.at(0.75), HostVector{0.5, 0.5, 1});
}

TEST(HostGradient, RenderDataOfEmptyAndNullGradients) {
  HostRenderSetup rs;
  T().renderSetupInitDefault(&rs);
  HostGradientRenderData* rd = reinterpret_cast<HostGradientRenderData*>(1);
  const Gradient empty({});
  // A gradient without knots is not an error: the call succeeds and reports the absence through a
  // null result, so callers must test the pointer as well as the code.
  EXPECT_EQ(T().gradientPrepareRenderData(empty.get(), &rs, &rd), HOST_OK);
  EXPECT_EQ(rd, nullptr);

  // The marker is set again, so the null seen below must have been written by the failing call.
  rd = reinterpret_cast<HostGradientRenderData*>(1);
  EXPECT_EQ(T().gradientPrepareRenderData(nullptr, &rs, &rd), HOST_ERR_NULL_GRADIENT);
  EXPECT_EQ(rd, nullptr);
  // A missing out parameter is answered with the same code as a missing gradient.
  EXPECT_EQ(T().gradientPrepareRenderData(empty.get(), &rs, nullptr), HOST_ERR_NULL_GRADIENT);

  // What a module falls back to for an empty render data: black to white, linear.
  const HostGradientRenderData* def = T().gradientDefaultRenderData();
  // ASSERT rather than EXPECT, because the lookups below need the pointer.
  ASSERT_NE(def, nullptr);
  expectNear(T().gradientCalcPixel(def, 0.25), grey(0.25));
  expectNear(T().gradientCalcPixel(def, -1), grey(0));
  expectNear(T().gradientCalcPixel(def, 2), grey(1));
}

TEST(HostGradient, RenderDataFollowsEveryChange) {
  Gradient g({knot(0, grey(0)), knot(1, grey(1))});
  expectNear(g.at(0.5), grey(0.5));

  // Brightness 3 makes the right end (3, 3, 3), so the middle moves from 0.5 to 1.5.
  const HostKnot brighter = knot(1, grey(1), HOST_GRADIENT_INTERP_LINEAR, 0.5, 3.0);
  T().gradientSetKnot(g.get(), 1, &brighter);
  expectNear(g.at(0.5), grey(1.5));

  const HostKnot middle = knot(0.5, grey(0));
  // The answer is the next free index, 2, although the knot sorts between the other two. Indices
  // follow insertion, not position.
  EXPECT_EQ(T().gradientInsertKnot(g.get(), &middle), 2);
  expectNear(g.at(0.75), grey(1.5));

  // Moving a knot re-sorts: the first knot goes between the other two.
  const HostKnot moved = knot(0.9, HostVector{1, 0, 0});
  // Index 0 is the black knot that stood at 0. Sorted, the knots are now black at 0.5, red at 0.9
  // and white x 3 at 1, so 0.95 gives the mean of (1, 0, 0) and (3, 3, 3), which is (2, 1.5, 1.5).
  T().gradientSetKnot(g.get(), 0, &moved);
  expectNear(g.at(0.0), grey(0));
  expectNear(g.at(0.7), HostVector{0.5, 0, 0});
  expectNear(g.at(0.95), HostVector{2, 1.5, 1.5});
}

TEST(HostGradient, KnotAccessAndSettings) {
  Gradient g({});
  EXPECT_EQ(T().gradientKnotCount(g.get()), 0);
  HostKnot k = knot(0.3, HostVector{0.1, 0.2, 0.3}, HOST_GRADIENT_INTERP_EXP_UP, 0.4, 2.0);
  // The index member is data carried along with the knot: the two inserts below answer 0 and 1,
  // and 17 comes back unchanged.
  k.index = 17;
  EXPECT_EQ(T().gradientInsertKnot(g.get(), &k), 0);
  // Inserting an equal knot again adds a second entry instead of replacing the first.
  EXPECT_EQ(T().gradientInsertKnot(g.get(), &k), 1);
  EXPECT_EQ(T().gradientKnotCount(g.get()), 2);

  const HostKnot back = T().gradientGetKnot(g.get(), 1);
  EXPECT_EQ(back.position, 0.3);
  EXPECT_EQ(back.bias, 0.4);
  EXPECT_EQ(back.brightness, 2.0);
  EXPECT_EQ(back.index, 17);
  EXPECT_EQ(back.interpolation, HOST_GRADIENT_INTERP_EXP_UP);
  EXPECT_EQ(back.color.z, 0.3);

  // One below the range, the first index past the two knots, and one far beyond. Reading gives a
  // zeroed knot, and writing must neither add nor grow anything.
  for (const int32_t index : {-1, 2, 1000}) {
    const HostKnot none = T().gradientGetKnot(g.get(), index);
    EXPECT_EQ(none.position, 0.0);
    EXPECT_EQ(none.brightness, 0.0);
    EXPECT_EQ(none.interpolation, 0);
    T().gradientSetKnot(g.get(), index, &k);  // ignored
  }
  EXPECT_EQ(T().gradientKnotCount(g.get()), 2);
  EXPECT_EQ(T().gradientInsertKnot(nullptr, &k), -1);
  EXPECT_EQ(T().gradientInsertKnot(g.get(), nullptr), -1);
  EXPECT_EQ(T().gradientKnotCount(nullptr), 0);

  // The last argument is the answer for a setting that was never set. Storing 0 afterwards shows
  // that a stored zero is not mistaken for an unset value.
  EXPECT_EQ(T().gradientGetInt32(g.get(), HOST_GRADIENT_MODE, -1), -1);
  T().gradientSetInt32(g.get(), HOST_GRADIENT_MODE, 0);
  EXPECT_EQ(T().gradientGetInt32(g.get(), HOST_GRADIENT_MODE, -1), 0);
}

TEST(HostGradient, DataSetGradientCopiesTheKnotsAndTheSnapshot) {
  Gradient source({knot(0, grey(0)), knot(1, grey(1))});
  HostData* d = T().dataCreate();
  T().dataSetGradient(d, HOST_DTYPE_GRADIENT, source.get());

  const HostKnot white = knot(0, grey(1));
  // Turns the source white at both ends. The copy must still run from black to white and give 0.5
  // in the middle, while the source gives 1.
  T().gradientSetKnot(source.get(), 0, &white);  // after the copy

  HostRenderSetup rs;
  T().renderSetupInitDefault(&rs);
  HostGradientRenderData* rd = nullptr;
  ASSERT_EQ(
      T().gradientPrepareRenderData(T().dataGetGradientConst(d, HOST_DTYPE_GRADIENT), &rs, &rd),
      HOST_OK);
  ASSERT_NE(rd, nullptr);
  expectNear(T().gradientCalcPixel(rd, 0.5), grey(0.5));
  expectNear(source.at(0.5), grey(1));
  T().dataFree(d);
}

}  // namespace

TEST(HostGradient, LinearWorkflowDocumentsLookUpLinearColours) {
  // Both knots have the same colour, so interpolation cannot change it and any difference in the
  // lookup comes from the colour conversion.
  HostGradient g;
  g.insertKnot(knot(0, HostVector{0.5, 0.2, 1}));
  g.insertKnot(knot(1, HostVector{0.5, 0.2, 1}));
  const HostVector linear = host::colorTransform({0.5, 0.2, 1}, HOST_COLORSPACE_SRGB_TO_LINEAR);
  // Conversion needs everything at once: a document, its linear workflow switched on, profile 0
  // and no colour space set. Each row other than the second breaks one of these conditions.
  const struct {
    bool hasDocument, linearWorkflow;
    int32_t profile;
    HostColorSpace* space;
    bool converted;
  } cases[] = {{false, true, 0, nullptr, false},
               {true, true, 0, nullptr, true},
               {true, false, 0, nullptr, false},
               {true, true, 1, nullptr, false},
               {true, true, 0, host::linearColorSpace(), false}};
  for (const auto& c : cases) {
    // A new document and setup for each case, so no flag carries over. The document is declared
    // before the setup that refers to it and outlives the setup's release.
    host::Document doc;
    doc.linearWorkflow = c.linearWorkflow;
    doc.colorProfile = c.profile;
    doc.colorSpace = c.space;
    HostRenderSetup rs{};
    T().renderSetupInitDefault(&rs);
    if (c.hasDocument) rs.document = host::toHandle(&doc);
    HostGradientRenderData* rd = nullptr;
    ASSERT_EQ(T().gradientPrepareRenderData(&g, &rs, &rd), HOST_OK);
    const HostVector got = T().gradientCalcPixel(rd, 0.5);
    const HostVector want = c.converted ? linear : HostVector{0.5, 0.2, 1};
    EXPECT_DOUBLE_EQ(got.x, want.x);
    EXPECT_DOUBLE_EQ(got.y, want.y);
    EXPECT_DOUBLE_EQ(got.z, want.z);
    T().gradientReleaseRenderData(rd);
    T().renderSetupRelease(&rs);
  }
}
