// The planet parameters of the real module: flow space (texture, wrapped, sphere), seed and
// zonal drift. At their defaults every look renders bit for bit as without them.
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

// The flow settings of the two measured planets, on the default gradient: a Jovian with
// turbulence, an ice giant with curl flow.
const Look kJovian{"Jovian", kTurbulence, 0.02, 0, 2, 5, {0, 0, 0}, 0, 0, true};
const Look kIceGiant{"IceGiant", kCurl, 0.03, 0, 3, 12, {0.3, 1.7, 0}, 0, 0, true};

class PlanetTest : public ModuleTest {
 protected:
  HostNode* planet(const Look& look) {
    HostNode* node = createNimbara();
    Apply(*node, look);
    return node;
  }

  void setTime(double seconds) {
    doc_.timeNumerator = seconds;
    doc_.timeDenominator = 1;
  }

  // Colours of a row of `width` pixel centres at latitude v.
  std::vector<HostVector> row(HostNode* node, double v, int width, double w = 0) {
    std::vector<HostVector> out;
    for (int x = 0; x < width; ++x) out.push_back(sampleAt(node, (x + 0.5) / width, v, w));
    return out;
  }
};

// ---------------------------------------------------------------------------------------
// Defaults

TEST_F(PlanetTest, InitializeWritesTheDefaultsAndEveryParameterIsEnabled) {
  HostNode* node = createNimbara();
  const HostContainer& c = node->container;
  ASSERT_TRUE(c.contains(NIMBARA_FLOW_SPACE) && c.contains(NIMBARA_SEED) &&
              c.contains(NIMBARA_DRIFT_SPEED) && c.contains(NIMBARA_DRIFT_JETS));
  EXPECT_EQ(c.getInt32(NIMBARA_FLOW_SPACE, -1), kTexture);
  EXPECT_EQ(c.getInt32(NIMBARA_SEED, -1), 0);
  EXPECT_EQ(c.getFloat(NIMBARA_DRIFT_SPEED, -1), 0.0);
  EXPECT_EQ(c.getFloat(NIMBARA_DRIFT_JETS, -1), 6.0);

  // Edited, then initialised again: back to the defaults.
  node->container.setInt32(NIMBARA_FLOW_SPACE, kSphere);
  node->container.setInt32(NIMBARA_SEED, 9);
  node->container.setFloat(NIMBARA_DRIFT_SPEED, 0.3);
  node->container.setFloat(NIMBARA_DRIFT_JETS, 2);
  ASSERT_TRUE(shaderClass().initialize(node->instance, node));
  EXPECT_EQ(c.getInt32(NIMBARA_FLOW_SPACE, -1), kTexture);
  EXPECT_EQ(c.getInt32(NIMBARA_SEED, -1), 0);
  EXPECT_EQ(c.getFloat(NIMBARA_DRIFT_SPEED, -1), 0.0);
  EXPECT_EQ(c.getFloat(NIMBARA_DRIFT_JETS, -1), 6.0);

  for (int32_t bandMode : {0, 1}) {
    for (int32_t flowMode : {0, 1, 2, 3}) {
      node->container.setInt32(NIMBARA_BAND_MODE, bandMode);
      node->container.setInt32(NIMBARA_FLOW_MODE, flowMode);
      for (int32_t id :
           {NIMBARA_FLOW_SPACE, NIMBARA_SEED, NIMBARA_DRIFT_SPEED, NIMBARA_DRIFT_JETS}) {
        HostDescID d{};
        d.depth = 1;
        d.level[0].id = id;
        EXPECT_NE(shaderClass().isParameterEnabled(node->instance, node, &d), 0)
            << id << " band mode " << bandMode << " flow mode " << flowMode;
      }
    }
  }
}

// Every look, every flow mode and fold: the new parameters absent, at their defaults, or set
// in ways that change nothing (an unknown flow space, a drift while the time is 0, jets
// without drift, a drift cycle without drift, a loop at time 0) give the same bits, and the same
// position left in the sample record.
TEST_F(PlanetTest, DefaultsLeaveEveryLookBitForBit) {
  const Look looks[] = {
      {"Plain"},
      {"TurbulenceNoFold", kTurbulence, 0.3, 0, 1, 0.7},
      {"TurbulenceLinear", kTurbulence, 0.3, 1, 3, 0.7, {0, 0, 0}, 0.5},
      {"TurbulenceCurved", kTurbulence, 0.3, 2, 2, 2.0, {0, 0, 0}, -1.5},
      {"ShaderNoLinkLinear", kShaderFlow, 0.6, 1},
      {"ShaderNoLinkCurved", kShaderFlow, 0.6, 2},
      {"CurlNoFold", kCurl, 0.2, 0, 2, 3, {0.3, 1.7, 0}},
      {"CurlLinear", kCurl, 0.2, 1, 1, 3, {0, 0, 0.5}},
      {"CurlCurved", kCurl, 0.2, 2, 4, 1, {-1, 0.25, 2}},
      {"UnknownModeRunsCurl", 3, 0.2, 3, 2, 3},
      {"NoPasses", kTurbulence, 0.3, 1, 0},
      {"RemapLatitude", kTurbulence, 0.3, 0, 2, 0.7, {0, 0, 0}, 0, 1, true},
      {"Remap", kCurl, 0.1, 1, 2, 5, {0, 0, 0}, 0, 0, true},
      kJovian,
      kIceGiant,
  };
  struct Variant {
    const char* name;
    int32_t space;
    int32_t seed;
    double driftSpeed;
    double jets;
    double seconds;
    double loop = 0;
    double driftCycle = 0;
  };
  const Variant variants[] = {
      {"Defaults", kTexture, 0, 0, 6, 2},
      {"DefaultsAtTimeZero", kTexture, 0, 0, 6, 0},
      {"UnknownSpace", 7, 0, 0, 6, 2},
      {"JetsWithoutDrift", kTexture, 0, 0, 3.5, 2},
      {"DriftAtTimeZero", kTexture, 0, 0.4, 6, 0},
      {"CycleWithoutDrift", kTexture, 0, 0, 6, 2, 0, 10},
      {"LoopAndCycleAtTimeZero", kTexture, 0, 0.4, 6, 0, 1.6, 0.5},
  };
  const HostVector positions[] = {{0.1, 0.2, 0},    {0.5, 0.5, 0},  {0.93, 0.77, 0.3},
                                  {0.3, 0.6, -1.2}, {-0.3, 1.4, 0}, {0.7, 0.05, 2}};
  // Colours and the positions left in the record, at `seconds`.
  const auto render = [&](const Look& look, const Variant* variant, double seconds,
                          std::vector<HostVector>& colors, std::vector<HostVector>& left) {
    HostNode* node = planet(look);
    if (variant == nullptr) {
      for (int32_t id : {NIMBARA_FLOW_SPACE, NIMBARA_SEED, NIMBARA_DRIFT_SPEED, NIMBARA_DRIFT_JETS,
                         NIMBARA_LOOP_SECONDS, NIMBARA_DRIFT_CYCLE})
        node->container.erase(id);
    } else {
      node->container.setInt32(NIMBARA_FLOW_SPACE, variant->space);
      node->container.setInt32(NIMBARA_SEED, variant->seed);
      node->container.setFloat(NIMBARA_DRIFT_SPEED, variant->driftSpeed);
      node->container.setFloat(NIMBARA_DRIFT_JETS, variant->jets);
      node->container.setFloat(NIMBARA_LOOP_SECONDS, variant->loop);
      node->container.setFloat(NIMBARA_DRIFT_CYCLE, variant->driftCycle);
    }
    setTime(seconds);
    renderAt(node, positions, colors, left);
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    for (const Variant& variant : variants) {
      SCOPED_TRACE(variant.name);
      std::vector<HostVector> reference, referenceLeft, colors, left;
      render(look, nullptr, variant.seconds, reference, referenceLeft);
      render(look, &variant, variant.seconds, colors, left);
      ASSERT_EQ(colors.size(), reference.size());
      for (size_t i = 0; i < colors.size(); ++i) {
        EXPECT_TRUE(SameBits(colors[i], reference[i])) << i;
        EXPECT_TRUE(SameBits(left[i], referenceLeft[i])) << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Flow space

struct SpaceCase {
  const char* name;
  Look look;
};

// Wrapped and sphere are periodic in u at every iteration count, fold and mode: the colour
// at u = 0 and u = 1 is the same; unfolded texture flow is not.
TEST_F(PlanetTest, WrappedAndSphereMeetAtTheSeamAtEveryIterationCount) {
  const SpaceCase cases[] = {
      {"Turbulence", {"", kTurbulence, 0.3, 0, 1, 0.7}},
      {"TurbulenceLinear", {"", kTurbulence, 0.3, 1, 1, 0.7}},
      {"TurbulenceCurved", {"", kTurbulence, 0.3, 2, 1, 0.7}},
      {"Curl", {"", kCurl, 0.25, 0, 1, 3, {0.3, 1.7, 0}}},
      {"CurlLinear", {"", kCurl, 0.25, 1, 1, 3}},
      {"CurlCurved", {"", kCurl, 0.25, 2, 1, 3}},
  };
  for (const SpaceCase& c : cases) {
    for (int32_t iterations : {1, 2, 3, 5}) {
      SCOPED_TRACE(std::string(c.name) + " iterations " + std::to_string(iterations));
      double textureSeam = 0;
      for (int32_t space : {kTexture, kWrapped, kSphere}) {
        SCOPED_TRACE(space);
        HostNode* node = planet(c.look);
        node->container.setInt32(NIMBARA_FLOW_ITERATIONS, iterations);
        node->container.setInt32(NIMBARA_FLOW_SPACE, space);
        ASSERT_EQ(prepare(node), 0);
        double seam = 0;
        for (double v : {0.05, 0.3, 0.5, 0.71, 0.97}) {
          for (double w : {0.0, 0.6}) {
            seam = std::max(seam, Difference(sampleAt(node, 0, v, w), sampleAt(node, 1, v, w)));
          }
        }
        if (space == kTexture) {
          textureSeam = seam;
        } else {
          EXPECT_LT(seam, 1e-6);
        }
        host::releaseRender(node);
      }
      // A u fold closes the texture's seam as well (1 folds to 0); without one it is open.
      if (c.look.mirror == 0) {
        EXPECT_GT(textureSeam, 1e-3);
      }
    }
  }
}

// The figure of merit on a map: the mean difference between the first and last column
// against the mean difference between neighbouring columns, here those of the 16 columns on
// either side of the seam, over every row of a 1024 x 512 map.
TEST_F(PlanetTest, SeamOfMapsIsLikeNeighbouringColumns) {
  constexpr int kWidth = 1024, kHeight = 512, kEdge = 16;
  for (const Look& look : {kJovian, kIceGiant}) {
    for (int32_t space : {kTexture, kWrapped, kSphere}) {
      SCOPED_TRACE(std::string(look.name) + " space " + std::to_string(space));
      HostNode* node = planet(look);
      node->container.setInt32(NIMBARA_FLOW_SPACE, space);
      ASSERT_EQ(prepare(node), 0);
      double seam = 0, neighbours = 0;
      for (int y = 0; y < kHeight; ++y) {
        const double v = (y + 0.5) / kHeight;
        std::vector<HostVector> left, right;
        for (int x = 0; x < kEdge; ++x) {
          left.push_back(sampleAt(node, (x + 0.5) / kWidth, v));
          right.push_back(sampleAt(node, (kWidth - kEdge + x + 0.5) / kWidth, v));
        }
        seam += Difference(left.front(), right.back());
        for (int x = 0; x + 1 < kEdge; ++x) {
          neighbours += Difference(left[x], left[x + 1]) + Difference(right[x], right[x + 1]);
        }
      }
      seam /= kHeight;
      neighbours /= kHeight * 2 * (kEdge - 1.0);
      ASSERT_GT(neighbours, 0);
      if (space == kTexture) {
        EXPECT_GT(seam, 5 * neighbours);  // 31 and 41 times on 2048 x 1024 maps
      } else {
        EXPECT_LE(seam, 1.5 * neighbours);
      }
      host::releaseRender(node);
    }
  }
}

// Rows within 0.011 degrees of the poles: on the sphere they hardly vary across u; in texture
// space the flow varies there as at the equator.
TEST_F(PlanetTest, SphereDoesNotPinchAtThePoles) {
  constexpr int kWidth = 128, kHeight = 8192;
  const auto spread = [](const std::vector<HostVector>& r) {
    HostVector lo = r[0], hi = r[0];
    for (const HostVector& c : r) {
      lo = {std::min(lo.x, c.x), std::min(lo.y, c.y), std::min(lo.z, c.z)};
      hi = {std::max(hi.x, c.x), std::max(hi.y, c.y), std::max(hi.z, c.z)};
    }
    return ((hi.x - lo.x) + (hi.y - lo.y) + (hi.z - lo.z)) / 3;
  };
  for (const Look& look : {kJovian, kIceGiant}) {
    for (int32_t space : {kTexture, kSphere}) {
      SCOPED_TRACE(std::string(look.name) + " space " + std::to_string(space));
      HostNode* node = planet(look);
      node->container.setInt32(NIMBARA_FLOW_SPACE, space);
      ASSERT_EQ(prepare(node), 0);
      const double equator = spread(row(node, 0.5, kWidth));
      const double north = spread(row(node, 0.5 / kHeight, kWidth));
      const double south = spread(row(node, 1 - 0.5 / kHeight, kWidth));
      ASSERT_GT(equator, 0.05);
      if (space == kSphere) {
        EXPECT_LT(north, equator / 10);
        EXPECT_LT(south, equator / 10);
        // At the poles themselves every u is the same point.
        for (double v : {0.0, 1.0}) {
          const std::vector<HostVector> pole = row(node, v, 16);
          for (const HostVector& c : pole) EXPECT_LT(Difference(c, pole[0]), 1e-9) << v;
        }
      } else {
        EXPECT_GT(std::max(north, south), equator / 2);
      }
      host::releaseRender(node);
    }
  }
}

// The folds on the sphere: the v fold mirrors about the equator, the u fold mirrors u > 1/2
// onto 1 - u (for the first pass's point, exactly the texture's folds).
TEST_F(PlanetTest, SphereFoldsMirrorAboutTheEquatorAndTheHalfMeridian) {
  for (int32_t mode : {kTurbulence, kCurl}) {
    SCOPED_TRACE(mode);
    HostNode* node = planet({"", mode, 0.2, 1, 3, 2});
    node->container.setInt32(NIMBARA_FLOW_SPACE, kSphere);
    ASSERT_EQ(prepare(node), 0);
    for (const auto& [u, v] : {std::pair{0.2, 0.3}, {0.37, 0.1}, {0.05, 0.45}}) {
      const HostVector c = sampleAt(node, u, v);
      EXPECT_LT(Difference(c, sampleAt(node, u, 1 - v)), 1e-9);
      EXPECT_LT(Difference(c, sampleAt(node, 1 - u, v)), 1e-9);
      EXPECT_LT(Difference(c, sampleAt(node, 1 - u, 1 - v)), 1e-9);
    }
    host::releaseRender(node);
  }
}

// ---------------------------------------------------------------------------------------
// Seed

double MeanDifference(const std::vector<HostVector>& a, const std::vector<HostVector>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += Difference(a[i], b[i]);
  return sum / static_cast<double>(a.size());
}

TEST_F(PlanetTest, SeedsGiveDifferentPlanets) {
  const Look looks[] = {{"Bands"}, kJovian, kIceGiant};
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    std::vector<std::vector<HostVector>> maps;
    for (int32_t seed : {0, 1, 2}) {
      HostNode* node = planet(look);
      node->container.setInt32(NIMBARA_SEED, seed);
      ASSERT_EQ(prepare(node), 0);
      std::vector<HostVector> map;
      for (int y = 0; y < 24; ++y) {
        const std::vector<HostVector> r = row(node, (y + 0.5) / 24, 24);
        map.insert(map.end(), r.begin(), r.end());
      }
      maps.push_back(map);
      host::releaseRender(node);
    }
    // The default gradient runs about 0.7 per channel: a mean change of 0.05 is a
    // different map, not a nudge.
    EXPECT_GT(MeanDifference(maps[0], maps[1]), 0.05);
    EXPECT_GT(MeanDifference(maps[0], maps[2]), 0.05);
    EXPECT_GT(MeanDifference(maps[1], maps[2]), 0.05);
  }
}

// The seed moves the flow's domain too: with the latitude as the band value only the flow
// can make a difference.
TEST_F(PlanetTest, SeedMovesTheFlowDomain) {
  for (int32_t mode : {kTurbulence, kCurl}) {
    SCOPED_TRACE(mode);
    std::vector<std::vector<HostVector>> rows;
    for (int32_t seed : {0, 1}) {
      HostNode* node = planet({"", mode, 0.3, 0, 2, 2, {0, 0, 0}, 0, 1});
      node->container.setInt32(NIMBARA_SEED, seed);
      ASSERT_EQ(prepare(node), 0);
      rows.push_back(row(node, 0.4, 64));
      host::releaseRender(node);
    }
    EXPECT_GT(MeanDifference(rows[0], rows[1]), 0.01);
  }
}

// ---------------------------------------------------------------------------------------
// Zonal drift

// Drift turns the flow's domain east by speed x time x cos(jets pi (v - 1/2)): a frame later
// each row is the earlier one moved by its jet's distance, east at the equator and west in
// the next belt, and in the wrapped and sphere spaces still without a seam.
TEST_F(PlanetTest, DriftMovesFeaturesEastWestByLatitude) {
  constexpr double kSpeed = 0.05, kJets = 6, kT1 = 1.5, kT2 = 2.5;
  const Look looks[] = {{"Turbulence", kTurbulence, 0.3, 0, 2, 0.7},
                        {"Curl", kCurl, 0.25, 1, 2, 3, {0.3, 1.7, 0}}};
  for (const Look& look : looks) {
    for (int32_t space : {kTexture, kWrapped, kSphere}) {
      SCOPED_TRACE(std::string(look.name) + " space " + std::to_string(space));
      HostNode* node = planet(look);
      node->container.setInt32(NIMBARA_FLOW_SPACE, space);
      node->container.setFloat(NIMBARA_DRIFT_SPEED, kSpeed);
      node->container.setFloat(NIMBARA_DRIFT_JETS, kJets);
      // v = 1/2: the equatorial jet, eastward; v = 2/3: the next belt, westward.
      for (double v : {0.5, 2.0 / 3.0, 0.41}) {
        SCOPED_TRACE(v);
        const double shift = kSpeed * (kT2 - kT1) * std::cos(kJets * std::numbers::pi * (v - 0.5));
        double moved = 0, stayed = 0;
        for (double u : {0.2, 0.45, 0.6, 0.8}) {
          setTime(kT1);
          ASSERT_EQ(prepare(node), 0);
          const HostVector before = sampleAt(node, u, v);
          host::releaseRender(node);
          setTime(kT2);
          ASSERT_EQ(prepare(node), 0);
          moved = std::max(moved, Difference(before, sampleAt(node, u + shift, v)));
          stayed += Difference(before, sampleAt(node, u, v));
          if (space != kTexture) {
            EXPECT_LT(Difference(sampleAt(node, 0, v), sampleAt(node, 1, v)), 1e-6);
          }
          host::releaseRender(node);
        }
        EXPECT_LT(moved, 1e-9);
        EXPECT_GT(stayed, 1e-3);  // the features did move: curl flow animates as well
      }
    }
  }
}

// With a drift, a frame's map is seamless across u = 0/1 in the wrapped and sphere spaces,
// while the frames differ.
TEST_F(PlanetTest, DriftAnimationHasNoSeam) {
  constexpr int kWidth = 96, kHeight = 48;
  for (int32_t space : {kWrapped, kSphere}) {
    SCOPED_TRACE(space);
    HostNode* node = planet(kJovian);
    node->container.setInt32(NIMBARA_FLOW_SPACE, space);
    node->container.setFloat(NIMBARA_DRIFT_SPEED, 0.02);
    node->container.setFloat(NIMBARA_ANIMATION_SPEED, 0.3);
    std::vector<HostVector> frames[2];
    for (int frame = 0; frame < 2; ++frame) {
      setTime(frame * 4.0);
      ASSERT_EQ(prepare(node), 0);
      double seam = 0, neighbours = 0;
      for (int y = 0; y < kHeight; ++y) {
        const std::vector<HostVector> r = row(node, (y + 0.5) / kHeight, kWidth);
        seam += Difference(r.front(), r.back());
        for (int x = 0; x + 1 < kWidth; ++x) neighbours += Difference(r[x], r[x + 1]);
        frames[frame].insert(frames[frame].end(), r.begin(), r.end());
      }
      EXPECT_LE(seam / kHeight, 1.5 * neighbours / (kHeight * (kWidth - 1.0))) << frame;
      host::releaseRender(node);
    }
    EXPECT_GT(MeanDifference(frames[0], frames[1]), 1e-3);
  }
}

}  // namespace
