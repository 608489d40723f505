// The curl flow of the wrapped and sphere spaces softens its direction near L = 0, so that its
// passes are continuous and a map of them resolves as it grows; the texture space keeps the
// unit direction exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "module_fixture.h"
#include "support/module_helpers.h"

using namespace nbtest;

namespace {

std::optional<double> g_noise;  // every SNoise value, when set

double ConstantOrHostNoise(HostVector p) {
  return g_noise ? *g_noise : host::defaultTable().snoise(p);
}

// storm_giant's flow.
const Look kStormGiant{"StormGiant", kCurl, 0.015, 0, 12, 8, {0, 0, 0}, 0, 1};

class CurlSofteningTest : public ModuleTest {
 protected:
  void adjustTable(HostTable& t) override {
    RecordGradientLookups(t);
    t.snoise = ConstantOrHostNoise;
  }
  void TearDown() override {
    g_noise.reset();
    ModuleTest::TearDown();
  }

  double vPrime(HostNode* node, double u, double v, double w = 0) {
    HostSampleContext cx = Context(u, v, w);
    return LookedUpPosition(node, cx);
  }

  // The largest step of v' between neighbours of a grid over u in [0, 1/8), v in [3/8, 1/2),
  // pixels of a map `width` wide.
  double largestStep(HostNode* node, int width) {
    const int nu = width / 8, nv = width / 16;
    std::vector<double> grid(static_cast<size_t>(nu) * nv);
    for (int j = 0; j < nv; ++j) {
      for (int i = 0; i < nu; ++i) {
        grid[static_cast<size_t>(j) * nu + i] =
            vPrime(node, (i + 0.5) / width, 0.375 + (j + 0.5) / (width / 2.0));
      }
    }
    double largest = 0;
    for (int j = 0; j < nv; ++j) {
      for (int i = 0; i < nu; ++i) {
        const double a = grid[static_cast<size_t>(j) * nu + i];
        if (i + 1 < nu) largest = std::max(largest, std::fabs(grid[j * nu + i + 1] - a));
        if (j + 1 < nv) largest = std::max(largest, std::fabs(grid[(j + 1) * nu + i] - a));
      }
    }
    return largest;
  }
};

// A direction through 0: with every noise value n, D = (-2n, -2n, -2n). The texture's unit
// direction flips from one full-length target to the opposite one as n changes sign; the
// softened one shrinks with n, so v' hardly moves and does not jump.
TEST_F(CurlSofteningTest, DirectionThroughZeroJumpsOnlyInTheTextureSpace) {
  const double strength = 0.05, v = 0.3;
  for (int32_t space : {kTexture, kWrapped, kSphere}) {
    SCOPED_TRACE(space);
    HostNode* node = createNimbara();
    Look look{"Curl", kCurl, strength, 0, 1, 4, {0, 0, 0}, 0, 1};
    look.space = space;
    Apply(*node, look);
    ASSERT_EQ(prepare(node), 0);
    g_noise = 1e-6;
    const double above = vPrime(node, 0.2, v);
    g_noise = -1e-6;
    const double below = vPrime(node, 0.2, v);
    g_noise.reset();
    if (space == kTexture) {
      // Tv = -20 s sign(n) / sqrt 3, pulled in by the factor s.
      EXPECT_NEAR(above - below, -2 * 20 * strength * strength / std::sqrt(3.0), 1e-12);
    } else {
      EXPECT_LT(std::fabs(above - below), 1e-6);
    }
  }
}

// The texture space is the specified flow to the bit: v' against the unit-direction passes
// written out here from the host's own noise.
TEST_F(CurlSofteningTest, TextureSpaceKeepsTheUnitDirection) {
  const double s = 0.04, scale = 6;
  const HostVector offset{0.3, 1.7, 0};
  const HostTable& t = host::defaultTable();
  const auto reference = [&](double u, double v, double w, int passes) {
    for (int pass = 0; pass < passes; ++pass) {
      const auto n = [&](double x, double y, double z) {
        return t.snoise(HostVector{x * scale, y * scale, z * scale});
      };
      const double d1 = ((n(u, v + (offset.z + 1), w) - n(u, v + (offset.z - 1), w)) -
                         n(u, v, w + (offset.y + 1))) -
                        n(u, v, w + (offset.y - 1));
      const double d2 = ((n(u, v, w + (offset.x + 1)) - n(u, v, w + (offset.x - 1))) -
                         n(u + (offset.z + 1), v, w)) -
                        n(u + (offset.z - 1), v, w);
      const double d3 = ((n(u + (offset.y + 1), v, w) - n(u + (offset.y - 1), v, w)) -
                         n(u, v + (offset.x + 1), w)) -
                        n(u, v + (offset.x - 1), w);
      const double length = std::sqrt((d1 * d1 + d2 * d2) + d3 * d3);
      const double r = length == 0 ? 0.0 : 1 / length;
      const double tu = ((d1 * r) * s) * 20, tv = ((d2 * r) * s) * 20;
      u = u + (tu - u) * s;
      v = v + (tv - v) * s;
    }
    return v;
  };
  for (int passes : {1, 3, 12}) {
    SCOPED_TRACE(passes);
    HostNode* node = createNimbara();
    Apply(*node, Look{"Curl", kCurl, s, 0, passes, scale, offset, 0, 1});
    ASSERT_EQ(prepare(node), 0);
    for (const HostVector& p :
         {HostVector{0.1, 0.2, 0}, HostVector{0.63, 0.48, 0.25}, HostVector{0.9, 0.81, -0.5}}) {
      const double want = reference(p.x, p.y, p.z, passes);
      EXPECT_EQ(vPrime(node, p.x, p.y, p.z), want) << p.x << "," << p.y;
    }
  }
}

// On the wrapped and sphere spaces, storm_giant's flow and one twice as strong: the largest
// step of v' between neighbouring pixels falls as the map grows from 1024 to 4096 px, as a
// continuous map's does; a tear would keep its height at every size.
TEST_F(CurlSofteningTest, MapsResolveAsTheyGrow) {
  for (double strength : {kStormGiant.strength, 2 * kStormGiant.strength}) {
    for (int32_t space : {kWrapped, kSphere}) {
      SCOPED_TRACE(testing::Message() << "strength " << strength << " space " << space);
      Look look = kStormGiant;
      look.strength = strength;
      look.space = space;
      HostNode* node = createNimbara();
      Apply(*node, look);
      ASSERT_EQ(prepare(node), 0);
      const double small = largestStep(node, 1024), large = largestStep(node, 4096);
      EXPECT_GT(small, 0.0);
      EXPECT_LT(large, small / 2);
    }
  }
}

}  // namespace
