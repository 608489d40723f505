// The band axis of the real module: latitude (the default, every look as before it existed)
// or radius, the distance from the texture's centre, along which the bands, the flow and the
// storms then run, so that a disc's UVs give rings.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "module_fixture.h"
#include "support/module_helpers.h"

using namespace nbtest;

namespace {

constexpr int32_t kLatitude = NIMBARA_BAND_AXIS_LATITUDE, kRadius = NIMBARA_BAND_AXIS_RADIUS;

// The looks the axis meets: no flow, each flow with and without folds, the planet's flow
// spaces, seed and drift, raw latitude bands and the remap.
const Look kLooks[] = {
    {"Plain"},
    {"Turbulence", kTurbulence, 0.3, 0, 2, 0.7, {0, 0, 0}, 0.5},
    {"TurbulenceCurved", kTurbulence, 0.3, 2, 2, 2.0},
    {"ShaderNoLinkLinear", kShaderFlow, 0.6, 1},
    {"CurlLinear", kCurl, 0.2, 1, 3, 3, {0.3, 1.7, 0}},
    {"LatitudeBandsRemap", kTurbulence, 0.2, 0, 1, 1, {0, 0, 0}, 0, 1, true},
    {"WrappedSeededDrift", kTurbulence, 0.05, 0, 1, 3, {0, 0, 0}, 0, 0, false, kWrapped, 7, 0.02},
    {"SphereCurl", kCurl, 0.03, 0, 3, 12, {0.3, 1.7, 0}, 0, 0, true, kSphere},
};

class BandAxisTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    doc_.timeNumerator = 2;  // the drift and the animation move
    doc_.timeDenominator = 1;
  }

  HostNode* node(const Look& look, int32_t axis) {
    HostNode* n = createNimbara();
    Apply(*n, look);
    n->container.setInt32(NIMBARA_BAND_AXIS, axis);
    return n;
  }
};

TEST_F(BandAxisTest, InitializeWritesLatitudeAndTheAxisIsAlwaysEnabled) {
  HostNode* n = createNimbara();
  ASSERT_TRUE(n->container.contains(NIMBARA_BAND_AXIS));
  EXPECT_EQ(n->container.getInt32(NIMBARA_BAND_AXIS, -1), kLatitude);
  n->container.setInt32(NIMBARA_BAND_AXIS, kRadius);
  ASSERT_TRUE(shaderClass().initialize(n->instance, n));
  EXPECT_EQ(n->container.getInt32(NIMBARA_BAND_AXIS, -1), kLatitude);
  for (int32_t bandMode : {0, 1}) {
    for (int32_t flowMode : {0, 1, 2}) {
      n->container.setInt32(NIMBARA_BAND_MODE, bandMode);
      n->container.setInt32(NIMBARA_FLOW_MODE, flowMode);
      HostDescID d{};
      d.depth = 1;
      d.level[0].id = NIMBARA_BAND_AXIS;
      EXPECT_NE(shaderClass().isParameterEnabled(n->instance, n, &d), 0);
    }
  }
}

// A document stored before the axis existed, one at latitude and one with a value the
// shader does not know render the same bits and leave the same position in the record.
TEST_F(BandAxisTest, LatitudeLeavesEveryLookBitForBit) {
  const HostVector positions[] = {{0.1, 0.2, 0}, {0.5, 0.5, 0}, {0.93, 0.77, 0.3}, {-0.3, 1.4, 0}};
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    std::vector<HostVector> reference, referenceLeft;
    HostNode* stored = node(look, kLatitude);
    stored->container.erase(NIMBARA_BAND_AXIS);
    renderAt(stored, positions, reference, referenceLeft);
    for (int32_t axis : {kLatitude, 7}) {
      std::vector<HostVector> colors, left;
      renderAt(node(look, axis), positions, colors, left);
      ASSERT_EQ(colors.size(), reference.size());
      for (size_t i = 0; i < colors.size(); ++i) {
        EXPECT_TRUE(SameBits(colors[i], reference[i])) << axis << " " << i;
        EXPECT_TRUE(SameBits(left[i], referenceLeft[i])) << axis << " " << i;
      }
    }
  }
}

// On the radius axis a texture point is the latitude axis's point (angle, radius): the
// bands, every flow and the drift act along the radius as they act along v. Points on the
// axes through the centre have an exact angle and radius.
TEST_F(BandAxisTest, RadiusIsTheLatitudeAtTheAngle) {
  struct Point {
    double u, v;      // on the radius axis
    double angle, r;  // the same sample on the latitude axis
  };
  const Point points[] = {
      {0.5, 0.5, 0, 0},        {0.75, 0.5, 0, 0.5},        {0.5, 0.8125, 0.25, 0.625},
      {0.125, 0.5, 0.5, 0.75}, {0.5, 0.0625, 0.75, 0.875}, {1.0, 0.5, 0, 1},
      {1.25, 0.5, 0, 1.5},     {0.5, -0.5, 0.75, 2},
  };
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    HostNode* radius = node(look, kRadius);
    HostNode* latitude = node(look, kLatitude);
    ASSERT_EQ(prepare(radius), 0);
    ASSERT_EQ(prepare(latitude), 0);
    for (const Point& p : points) {
      SCOPED_TRACE(std::to_string(p.u) + "," + std::to_string(p.v));
      for (double w : {0.0, 0.4}) {
        HostSampleContext cx = Context(p.u, p.v, w);
        const HostVector got = host::sample(radius, &cx);
        EXPECT_TRUE(SameBits(got, sampleAt(latitude, p.angle, p.r, w)));
        // The polar position is the shader's own: the caller's record keeps its texture point,
        // in shader flow too.
        EXPECT_TRUE(SameBits(cx.position, HostVector{p.u, p.v, w}));
      }
    }
    host::releaseRender(radius);
    host::releaseRender(latitude);
  }
}

// Without flow the colour depends on the radius alone: one colour around every circle, the
// same bits at the eight mirror points of a circle, and within rounding of the radius at
// any angle. With flow the rings bend.
TEST_F(BandAxisTest, RadiusGivesOneColourAroundACircle) {
  for (const Look& look : {kLooks[0], kLooks[5]}) {
    SCOPED_TRACE(look.name);
    HostNode* n = node(look, kRadius);
    n->container.setFloat(NIMBARA_FLOW_STRENGTH, 0);
    ASSERT_EQ(prepare(n), 0);
    // Offsets with few bits, so that u - 0.5 and v - 0.5 are exactly +-a and +-b.
    for (const auto& [a, b] : {std::pair{0.015625, 0.0234375}, std::pair{0.125, 0.0625},
                               std::pair{0.15625, 0.21875}, std::pair{0.375, 0.25}}) {
      SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
      const HostVector first = sampleAt(n, 0.5 + a, 0.5 + b);
      for (double su : {-1.0, 1.0}) {
        for (double sv : {-1.0, 1.0}) {
          EXPECT_TRUE(SameBits(sampleAt(n, 0.5 + su * a, 0.5 + sv * b), first));
          EXPECT_TRUE(SameBits(sampleAt(n, 0.5 + su * b, 0.5 + sv * a), first));
        }
      }
      const double half = std::sqrt(a * a + b * b);  // half the radius, in texture units
      for (int i = 0; i < 64; ++i) {
        const double t = 2 * std::numbers::pi * i / 64;
        ExpectColor(sampleAt(n, 0.5 + half * std::cos(t), 0.5 + half * std::sin(t)), first, 1e-9);
      }
    }
    host::releaseRender(n);
  }

  // The same circle under turbulence flow: the pull depends on the angle too.
  HostNode* flowing = node(kLooks[1], kRadius);
  ASSERT_EQ(prepare(flowing), 0);
  double spread = 0;
  const HostVector onAxis = sampleAt(flowing, 0.5 + 0.3, 0.5);
  for (int i = 0; i < 16; ++i) {
    const double t = 2 * std::numbers::pi * i / 16;
    spread = std::max(
        spread,
        Difference(sampleAt(flowing, 0.5 + 0.3 * std::cos(t), 0.5 + 0.3 * std::sin(t)), onAxis));
  }
  EXPECT_GT(spread, 1e-3);
  host::releaseRender(flowing);
}

}  // namespace
