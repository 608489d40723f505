// Storms of the real module: oval vortices that turn the band latitude about their centres and
// tint it, scattered by the seed or placed as one main storm, drifting with their band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "support/module_helpers.h"

using namespace nbtest;

namespace {

constexpr int32_t kStormIds[] = {
    NIMBARA_STORM_COUNT, NIMBARA_STORM_LATITUDE_MIN, NIMBARA_STORM_LATITUDE_MAX, NIMBARA_STORM_SIZE,
    NIMBARA_STORM_SIZE_SPREAD, NIMBARA_STORM_ASPECT, NIMBARA_STORM_SWIRL, NIMBARA_STORM_COLOR,
    NIMBARA_STORM_COLOR_STRENGTH, NIMBARA_MAIN_STORM, NIMBARA_MAIN_STORM_U, NIMBARA_MAIN_STORM_V,
    NIMBARA_MAIN_STORM_SIZE, NIMBARA_MAIN_STORM_COLOR,
    // The vortex's shape, the main storm's own and the placed storms.
    NIMBARA_STORM_SIZE_MIN, NIMBARA_STORM_COLLAR, NIMBARA_STORM_COLLAR_REACH, NIMBARA_STORM_RINGS,
    NIMBARA_STORM_RING_COUNT, NIMBARA_STORM_WAKE, NIMBARA_STORM_WAKE_LENGTH, NIMBARA_STORM_RIM,
    NIMBARA_MAIN_STORM_OWN_SHAPE, NIMBARA_MAIN_STORM_ASPECT, NIMBARA_MAIN_STORM_SWIRL,
    NIMBARA_MAIN_STORM_COLOR_STRENGTH, NIMBARA_MAIN_STORM_COLLAR, NIMBARA_MAIN_STORM_RINGS,
    NIMBARA_MAIN_STORM_WAKE, NIMBARA_MAIN_STORM_RIM, NIMBARA_STORM_2, NIMBARA_STORM_2_U,
    NIMBARA_STORM_2_V, NIMBARA_STORM_2_SIZE, NIMBARA_STORM_2_ASPECT, NIMBARA_STORM_2_SWIRL,
    NIMBARA_STORM_2_COLOR, NIMBARA_STORM_2_COLOR_STRENGTH, NIMBARA_STORM_2_COLLAR,
    NIMBARA_STORM_2_RINGS, NIMBARA_STORM_2_WAKE, NIMBARA_STORM_2_RIM, NIMBARA_STORM_3,
    NIMBARA_STORM_3_RIM, NIMBARA_STORM_4, NIMBARA_STORM_4_RIM, NIMBARA_STORM_5, NIMBARA_STORM_5_U,
    NIMBARA_STORM_5_RIM};

class StormTest : public ModuleTest {
 protected:
  // Raw latitude bands, no overlay: the colour follows the latitude the band lookup takes.
  HostNode* plain(int32_t space = kTexture) {
    HostNode* node = createNimbara();
    MakePlain(*node);
    node->container.setInt32(NIMBARA_FLOW_SPACE, space);
    return node;
  }

  // One main storm, no scattered ones.
  static void mainStorm(HostNode& node, double u, double v, double size, HostVector color,
                        double strength, double swirl, double aspect = 2) {
    HostContainer& c = node.container;
    c.setBool(NIMBARA_MAIN_STORM, true);
    c.setFloat(NIMBARA_MAIN_STORM_U, u);
    c.setFloat(NIMBARA_MAIN_STORM_V, v);
    c.setFloat(NIMBARA_MAIN_STORM_SIZE, size);
    c.setVector(NIMBARA_MAIN_STORM_COLOR, color);
    c.setFloat(NIMBARA_STORM_COLOR_STRENGTH, strength);
    c.setFloat(NIMBARA_STORM_SWIRL, swirl);
    c.setFloat(NIMBARA_STORM_ASPECT, aspect);
  }

  void setTime(double seconds) {
    doc_.timeNumerator = seconds;
    doc_.timeDenominator = 1;
  }

  std::vector<HostVector> map(HostNode* node, int width, int height) {
    std::vector<HostVector> out;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        out.push_back(sampleAt(node, (x + 0.5) / width, (y + 0.5) / height));
      }
    }
    return out;
  }

  // The largest colour step between neighbours along a line of `steps` points.
  double largestStep(HostNode* node, HostVector from, HostVector to, int steps) {
    double largest = 0;
    HostVector last = sampleAt(node, from.x, from.y);
    for (int i = 1; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      const HostVector c =
          sampleAt(node, from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
      largest = std::max(largest, Difference(c, last));
      last = c;
    }
    return largest;
  }
};

// ---------------------------------------------------------------------------------------
// Defaults

TEST_F(StormTest, InitializeWritesDefaultsThatAreAlwaysEnabled) {
  HostNode* node = createNimbara();
  const HostContainer& c = node->container;
  for (int32_t id : kStormIds) EXPECT_TRUE(c.contains(id)) << id;
  EXPECT_EQ(c.getInt32(NIMBARA_STORM_COUNT, -1), 0);
  EXPECT_FALSE(c.getBool(NIMBARA_MAIN_STORM, true));
  EXPECT_EQ(c.getFloat(NIMBARA_STORM_ASPECT, -1), 2.0);
  const HostVector white = c.getVector(NIMBARA_STORM_COLOR, HostVector{0, 0, 0});
  EXPECT_TRUE(white.x == 1 && white.y == 1 && white.z == 1);
  for (int32_t flowMode : {0, 1, 2, 3}) {
    node->container.setInt32(NIMBARA_FLOW_MODE, flowMode);
    node->container.setInt32(NIMBARA_BAND_MODE, flowMode % 2);
    for (int32_t id : kStormIds) {
      HostDescID d{};
      d.depth = 1;
      d.level[0].id = id;
      EXPECT_NE(shaderClass().isParameterEnabled(node->instance, node, &d), 0) << id;
    }
  }
}

// Every look: the storm parameters absent, at their defaults, or edited while there is no
// storm (count 0, main storm off), give the same bits and leave the same position.
TEST_F(StormTest, DefaultsLeaveEveryLookBitForBit) {
  const Look looks[] = {
      {"Plain"},
      {"Turbulence", kTurbulence, 0.3, 0, 2, 0.7},
      {"TurbulenceCurvedRemap", kTurbulence, 0.3, 2, 2, 2.0, {0, 0, 0}, 0, 0, true},
      {"ShaderNoLinkLinear", kShaderFlow, 0.6, 1},
      {"Curl", kCurl, 0.2, 1, 2, 3},
      {"Latitude", kTurbulence, 0.3, 0, 1, 0.7, {0, 0, 0}, 0, 1},
      {"SphereSeedDrift", kTurbulence, 0.02, 0, 2, 5, {0, 0, 0}, 0, 0, true, kSphere, 7, 0.03},
      {"WrappedCurl", kCurl, 0.03, 0, 3, 12, {0, 0, 0}, 0, 0, true, kWrapped},
  };
  enum Variant { kAbsent, kDefaults, kEditedWithoutStorms };
  const HostVector positions[] = {{0.1, 0.2, 0},    {0.5, 0.5, 0},  {0.93, 0.45, 0.3},
                                  {0.3, 0.6, -1.2}, {-0.3, 1.4, 0}, {0.7, 0.55, 2}};
  const auto render = [&](const Look& look, Variant variant, std::vector<HostVector>& colors,
                          std::vector<HostVector>& left) {
    HostNode* node = createNimbara();
    Apply(*node, look);
    HostContainer& c = node->container;
    if (variant == kAbsent) {
      for (int32_t id : kStormIds) c.erase(id);
    } else if (variant == kEditedWithoutStorms) {
      c.setFloat(NIMBARA_STORM_SIZE, 0.2);
      c.setFloat(NIMBARA_STORM_SWIRL, -9);
      c.setFloat(NIMBARA_STORM_COLOR_STRENGTH, 1);
      c.setVector(NIMBARA_STORM_COLOR, HostVector{1, 0, 0});
      c.setFloat(NIMBARA_MAIN_STORM_SIZE, 0.2);
      c.setFloat(NIMBARA_STORM_COLLAR, 0.5);
      c.setFloat(NIMBARA_STORM_WAKE, 1);
      c.setFloat(NIMBARA_STORM_RIM, -0.5);
      c.setBool(NIMBARA_MAIN_STORM_OWN_SHAPE, true);
      c.setFloat(NIMBARA_MAIN_STORM_COLLAR, 0.5);
      c.setFloat(NIMBARA_STORM_3_SIZE, 0.2);
      c.setFloat(NIMBARA_STORM_3_WAKE, 1);
    }
    setTime(2);
    renderAt(node, positions, colors, left);
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    std::vector<HostVector> reference, referenceLeft;
    render(look, kAbsent, reference, referenceLeft);
    for (Variant variant : {kDefaults, kEditedWithoutStorms}) {
      SCOPED_TRACE(variant);
      std::vector<HostVector> colors, left;
      render(look, variant, colors, left);
      ASSERT_EQ(colors.size(), reference.size());
      for (size_t i = 0; i < colors.size(); ++i) {
        EXPECT_TRUE(SameBits(colors[i], reference[i])) << i;
        EXPECT_TRUE(SameBits(left[i], referenceLeft[i])) << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// How a storm looks

// At its centre a storm of strength 1 is its colour; inside, the latitude turns; just beyond
// its edge nothing changes. Its oval reaches size x aspect / (2 cos latitude) in u on the
// sphere (round there) and size x aspect / 2 on the map, and size in v.
TEST_F(StormTest, CentreTakesTheColourAndBeyondTheEdgeNothingChanges) {
  constexpr double kU = 0.3, kSize0 = 0.05, kAspect0 = 2;
  for (int32_t space : {kTexture, kWrapped, kSphere}) {
    for (double v : {0.5, 0.25, 0.8}) {
      SCOPED_TRACE("space " + std::to_string(space) + " v " + std::to_string(v));
      HostNode* bare = plain(space);
      HostNode* stormy = plain(space);
      mainStorm(*stormy, kU, v, kSize0, HostVector{1, 0, 0}, 1, 3, kAspect0);
      ASSERT_EQ(prepare(bare), 0);
      ASSERT_EQ(prepare(stormy), 0);
      ExpectColor(sampleAt(stormy, kU, v), HostVector{1, 0, 0});

      const double c = space == kSphere ? std::sin(v * std::numbers::pi) : 1.0;
      const double reachU = kSize0 * kAspect0 / (2 * c);
      const HostVector edges[] = {{reachU, 0, 0}, {-reachU, 0, 0}, {0, kSize0, 0}, {0, -kSize0, 0}};
      for (const HostVector& e : edges) {
        SCOPED_TRACE(std::to_string(e.x) + ", " + std::to_string(e.y));
        const auto at = [&](HostNode* n, double k) {
          return sampleAt(n, kU + e.x * k, v + e.y * k);
        };
        EXPECT_FALSE(SameBits(at(stormy, 0.999), at(bare, 0.999)));
        EXPECT_TRUE(SameBits(at(stormy, 1.001), at(bare, 1.001)));
        EXPECT_TRUE(SameBits(at(stormy, 1.5), at(bare, 1.5)));
      }
      // Half way out, without a tint the colour is that of another latitude: the vortex.
      stormy->container.setFloat(NIMBARA_STORM_COLOR_STRENGTH, 0);
      ASSERT_EQ(prepare(stormy), 0);
      EXPECT_GT(
          Difference(sampleAt(stormy, kU + reachU / 2, v), sampleAt(bare, kU + reachU / 2, v)),
          1e-3);
      host::releaseRender(bare);
      host::releaseRender(stormy);
      host::releaseRender(stormy);
    }
  }
}

// Along lines through a storm, over its edge and over u = 0/1: a tenth of the step gives far
// smaller jumps, which a discontinuity would not. At u = 0 and 1 the colour is the same.
TEST_F(StormTest, StormsAreContinuousAtTheirEdgeAndAcrossTheSeam) {
  for (int32_t space : {kTexture, kSphere}) {
    SCOPED_TRACE(space);
    HostNode* node = plain(space);
    mainStorm(*node, 0.01, 0.45, 0.06, HostVector{1, 1, 1}, 0.8, 6);
    // Scattered ones as well, some of them crossing the seam.
    node->container.setInt32(NIMBARA_STORM_COUNT, 40);
    ASSERT_EQ(prepare(node), 0);
    const struct {
      HostVector from, to;
    } lines[] = {
        {{-0.1, 0.45, 0}, {0.1, 0.45, 0}},    // through the centre, over the seam
        {{0.9, 0.42, 0}, {1.1, 0.47, 0}},     // the same in u beyond 1
        {{0.01, 0.35, 0}, {0.01, 0.55, 0}},   // north to south over both edges
        {{-0.05, 0.38, 0}, {0.07, 0.52, 0}},  // diagonal
        {{0, 0.3, 0}, {1, 0.7, 0}},           // across the scattered storms
    };
    for (const auto& line : lines) {
      const double coarse = largestStep(node, line.from, line.to, 2000);
      const double fine = largestStep(node, line.from, line.to, 20000);
      ASSERT_GT(coarse, 0);
      EXPECT_LT(fine, coarse / 4) << line.from.x << ", " << line.from.y;
    }
    for (double v = 0.3; v < 0.7; v += 0.0123) {
      EXPECT_LT(Difference(sampleAt(node, 0, v), sampleAt(node, 1, v)), 1e-9) << v;
      EXPECT_LT(Difference(sampleAt(node, -0.004, v), sampleAt(node, 0.996, v)), 1e-9) << v;
    }
    host::releaseRender(node);
  }
}

// ---------------------------------------------------------------------------------------
// Placement

TEST_F(StormTest, SameSeedPlacesTheSameStormsAnotherSeedOthers) {
  constexpr int kWidth = 96, kHeight = 48;
  for (int32_t space : {kTexture, kSphere}) {
    SCOPED_TRACE(space);
    std::vector<std::vector<HostVector>> maps;
    for (int32_t seed : {-1, 3, 3, 4}) {
      HostNode* node = plain(space);
      // -1: no storms; the band colour does not depend on the seed in raw-latitude mode.
      node->container.setInt32(NIMBARA_STORM_COUNT, seed < 0 ? 0 : 25);
      node->container.setInt32(NIMBARA_SEED, seed < 0 ? 3 : seed);
      node->container.setFloat(NIMBARA_STORM_COLOR_STRENGTH, 1);
      ASSERT_EQ(prepare(node), 0);
      maps.push_back(map(node, kWidth, kHeight));
      host::releaseRender(node);
    }
    const auto differing = [&](size_t a, size_t b) {
      int n = 0;
      for (size_t i = 0; i < maps[a].size(); ++i) n += SameBits(maps[a][i], maps[b][i]) ? 0 : 1;
      return n;
    };
    const int covered = differing(0, 1);
    // 25 storms of radius 0.015 to 0.045 cover some percent of the map.
    EXPECT_GT(covered, kWidth * kHeight / 50);
    EXPECT_LT(covered, kWidth * kHeight / 2);
    EXPECT_EQ(differing(1, 2), 0);
    EXPECT_GT(differing(1, 3), covered / 2);
    // Only inside the latitude band, 40 degrees either side of the equator (v 0.28 to 0.72),
    // widened by the largest radius.
    for (int y = 0; y < kHeight; ++y) {
      const double v = (y + 0.5) / kHeight;
      if (v > 0.23 && v < 0.77) continue;
      for (int x = 0; x < kWidth; ++x) {
        const size_t i = static_cast<size_t>(y * kWidth + x);
        EXPECT_TRUE(SameBits(maps[0][i], maps[1][i])) << x << ", " << y;
      }
    }
  }
}

// Storms asked for beyond what a belt holds are left out rather than piled up: a belt 10
// degrees high (centres within 0.056 in v) takes two staggered rows of ovals 0.04 high and
// wide, which cover about half of the band sampled (v 0.44 to 0.56); 1000 storms placed
// regardless would cover the whole reach of their ovals, 0.096 of its 0.12.
TEST_F(StormTest, ScatteredStormsOverlapOnlyALittle) {
  constexpr int kWidth = 400, kHeight = 40;
  HostNode* bare = plain();
  HostNode* node = plain();
  node->container.setFloat(NIMBARA_STORM_LATITUDE_MIN, -5);
  node->container.setFloat(NIMBARA_STORM_LATITUDE_MAX, 5);
  node->container.setFloat(NIMBARA_STORM_SIZE_SPREAD, 0);
  node->container.setFloat(NIMBARA_STORM_SIZE, 0.02);
  node->container.setFloat(NIMBARA_STORM_COLOR_STRENGTH, 1);
  ASSERT_EQ(prepare(bare), 0);
  const auto covered = [&](int32_t count) {
    node->container.setInt32(NIMBARA_STORM_COUNT, count);
    EXPECT_EQ(prepare(node), 0);
    int n = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const double u = (x + 0.5) / kWidth, v = 0.44 + 0.12 * (y + 0.5) / kHeight;
        n += SameBits(sampleAt(node, u, v), sampleAt(bare, u, v)) ? 0 : 1;
      }
    }
    host::releaseRender(node);
    return static_cast<double>(n) / (kWidth * kHeight);
  };
  const double few = covered(4), many = covered(1000);
  EXPECT_GT(few, 0.01);
  EXPECT_GT(many, 3 * few);
  EXPECT_LT(many, 0.6);
  host::releaseRender(bare);
}

// ---------------------------------------------------------------------------------------
// Drift

// A storm travels with its band: at a later time it sits speed x dt x cos(jets pi (v - 1/2))
// further east, whatever the flow does (here none).
TEST_F(StormTest, DriftMovesStormsWithTheirBand) {
  constexpr double kSpeed = 0.04, kJets = 6, kT1 = 1, kT2 = 3.5;
  for (int32_t space : {kTexture, kSphere}) {
    for (double v : {0.5, 0.6}) {
      SCOPED_TRACE("space " + std::to_string(space) + " v " + std::to_string(v));
      HostNode* node = plain(space);
      mainStorm(*node, 0.95, v, 0.05, HostVector{1, 0, 0}, 0.7, 4);
      node->container.setFloat(NIMBARA_DRIFT_SPEED, kSpeed);
      node->container.setFloat(NIMBARA_DRIFT_JETS, kJets);
      const double shift = kSpeed * (kT2 - kT1) * std::cos(kJets * std::numbers::pi * (v - 0.5));
      double moved = 0, stayed = 0;
      for (double du : {-0.04, -0.01, 0.0, 0.02, 0.045}) {
        for (double dv : {-0.02, 0.0, 0.03}) {
          setTime(kT1);
          ASSERT_EQ(prepare(node), 0);
          const HostVector before = sampleAt(node, 0.95 + du, v + dv);
          host::releaseRender(node);
          setTime(kT2);
          ASSERT_EQ(prepare(node), 0);
          moved = std::max(moved, Difference(before, sampleAt(node, 0.95 + du + shift, v + dv)));
          stayed += Difference(before, sampleAt(node, 0.95 + du, v + dv));
          host::releaseRender(node);
        }
      }
      EXPECT_LT(moved, 1e-9);
      EXPECT_GT(stayed, 1e-2);
    }
  }
}

}  // namespace
