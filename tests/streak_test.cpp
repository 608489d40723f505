// Thin zonal streaks of the real module: a detail layer added to the band value, stretched
// east-west, seamless on the wrapped and sphere spaces, nothing at its default amount 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "module_fixture.h"
#include "support/module_helpers.h"

using namespace nbtest;

namespace {

class StreakTest : public ModuleTest {
 protected:
  void adjustTable(HostTable& t) override { RecordGradientLookups(t); }

  // The band value the gradient is looked up at.
  double band(HostNode* node, double u, double v, double w = 0) {
    HostSampleContext cx = Context(u, v, w);
    return LookedUpPosition(node, cx);
  }

  HostNode* streaked(const Look& look, double amount, double scale = 200, double stretch = 40) {
    HostNode* node = createNimbara();
    Apply(*node, look);
    node->container.setFloat(NIMBARA_STREAK_AMOUNT, amount);
    node->container.setFloat(NIMBARA_STREAK_SCALE, scale);
    node->container.setFloat(NIMBARA_STREAK_STRETCH, stretch);
    EXPECT_EQ(prepare(node), 0);
    return node;
  }
};

bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(StreakTest, DefaultsAreWrittenAlwaysEnabledAndChangeNothing) {
  HostNode* node = createNimbara();
  EXPECT_EQ(node->container.getFloat(NIMBARA_STREAK_AMOUNT, -1), 0.0);
  EXPECT_EQ(node->container.getFloat(NIMBARA_STREAK_SCALE, -1), 200.0);
  EXPECT_EQ(node->container.getFloat(NIMBARA_STREAK_STRETCH, -1), 40.0);
  for (int32_t id : {NIMBARA_STREAK_AMOUNT, NIMBARA_STREAK_SCALE, NIMBARA_STREAK_STRETCH}) {
    HostDescID d{};
    d.depth = 1;
    d.level[0].id = id;
    EXPECT_NE(shaderClass().isParameterEnabled(node->instance, node, &d), 0) << id;
  }
  // Amount 0 with any scale and stretch, and the parameters absent, give the same bits.
  for (const Look& look : {Look{"Plain"}, Look{"Latitude", kTurbulence, 0, 0, 1, 1, {}, 0, 1},
                           Look{"Sphere", kCurl, 0.03, 0, 2, 5, {}, 0, 0, false, kSphere, 3}}) {
    SCOPED_TRACE(look.name);
    HostNode* absent = createNimbara();
    Apply(*absent, look);
    for (int32_t id : {NIMBARA_STREAK_AMOUNT, NIMBARA_STREAK_SCALE, NIMBARA_STREAK_STRETCH})
      absent->container.erase(id);
    ASSERT_EQ(prepare(absent), 0);
    HostNode* off = streaked(look, 0, 37, 3);
    for (double v : {0.1, 0.45, 0.8}) {
      EXPECT_TRUE(SameBits(band(absent, 0.3, v), band(off, 0.3, v))) << v;
      EXPECT_TRUE(SameBits(sampleAt(absent, 0.3, v).x, sampleAt(off, 0.3, v).x)) << v;
    }
  }
}

// With the latitude as the band value and no flow, what the streaks add changes far more from
// one row to the next than along a row over the same distance, by about the stretch; and it
// grows with the amount.
TEST_F(StreakTest, StreaksRunEastWestAndScaleWithTheAmount) {
  const Look latitude{"Latitude", kTurbulence, 0, 0, 1, 1, {}, 0, 1};
  for (int32_t space : {kTexture, kSphere}) {
    SCOPED_TRACE(space);
    Look look = latitude;
    look.space = space;
    HostNode* node = streaked(look, 0.05);
    HostNode* doubled = streaked(look, 0.1);
    constexpr double kStep = 1.0 / 2048;
    double down = 0, across = 0;
    int n = 0;
    for (int j = 0; j < 40; ++j) {
      const double v = 0.3 + j * 0.01;
      for (int i = 0; i < 20; ++i) {
        const double u = i * 0.05;
        const double s = band(node, u, v) - v;
        down += std::fabs((band(node, u, v + kStep) - (v + kStep)) - s);
        // The same distance east-west on the sphere: the row's circumference is 2 sin(pi v).
        const double du = space == kSphere ? kStep / (2 * std::sin(std::acos(-1.0) * v)) : kStep;
        across += std::fabs((band(node, u + du, v) - v) - s);
        EXPECT_NEAR(band(doubled, u, v) - v, 2 * s, 1e-12);
        ++n;
      }
    }
    EXPECT_GT(down / n, 1e-3);
    EXPECT_GT(down, 10 * across);
  }
}

// Closed across u = 0/1 in the wrapped and sphere spaces; on the sphere every u meets at the
// poles.
TEST_F(StreakTest, NoSeamAndNoPinch) {
  for (int32_t space : {kTexture, kWrapped, kSphere}) {
    SCOPED_TRACE(space);
    Look look{"Latitude", kTurbulence, 0, 0, 1, 1, {}, 0, 1};
    look.space = space;
    look.seed = 5;
    HostNode* node = streaked(look, 0.2, 300, 10);
    for (double v : {0.2, 0.5, 0.77}) EXPECT_NEAR(band(node, 0, v), band(node, 1, v), 1e-12) << v;
    if (space == kSphere) {
      for (double u : {0.1, 0.6}) {
        EXPECT_EQ(band(node, u, 0), band(node, 0.35, 0));
        EXPECT_NEAR(band(node, u, 1), band(node, 0.35, 1), 1e-12);
      }
    }
  }
}

}  // namespace
