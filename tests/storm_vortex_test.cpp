// Storms as vortices in the real module: the outline and colour keep their oval under any
// flow, the bands crowd round a storm within its collar's reach, a wake stirs them downstream,
// and the placed storms and the scattered ones each keep their own shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "support/module_helpers.h"

using namespace nbtest;

namespace {

// The IDs of one placed storm's block (storms 2 to 5).
struct PlacedIds {
  int32_t on, u, v, size, aspect, swirl, color, strength, collar, rings, wake, rim;
};

PlacedIds Placed(int n) {
  const int32_t b = NIMBARA_STORM_2 + (n - 2) * (NIMBARA_STORM_3 - NIMBARA_STORM_2);
  return {b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11};
}

class StormVortexTest : public ModuleTest {
 protected:
  void adjustTable(HostTable& t) override { RecordGradientLookups(t); }

  void TearDown() override {
    RecordedLookups().answer.reset();
    ModuleTest::TearDown();
  }

  // Raw latitude bands, no overlay, one main storm of its own shape.
  HostNode* stormy(int32_t space, double u, double v, double size) {
    HostNode* node = createNimbara();
    MakePlain(*node);
    HostContainer& c = node->container;
    c.setInt32(NIMBARA_FLOW_SPACE, space);
    c.setBool(NIMBARA_MAIN_STORM, true);
    c.setBool(NIMBARA_MAIN_STORM_OWN_SHAPE, true);
    c.setFloat(NIMBARA_MAIN_STORM_U, u);
    c.setFloat(NIMBARA_MAIN_STORM_V, v);
    c.setFloat(NIMBARA_MAIN_STORM_SIZE, size);
    return node;
  }

  static void turbulence(HostNode& node, double strength) {
    node.container.setInt32(NIMBARA_FLOW_MODE, kTurbulence);
    node.container.setFloat(NIMBARA_FLOW_STRENGTH, strength);
    node.container.setInt32(NIMBARA_FLOW_ITERATIONS, 2);
    node.container.setFloat(NIMBARA_FLOW_SCALE, 2);
  }

  // v', the latitude the band lookup took at (u, v).
  static double vPrime(HostNode* node, double u, double v) {
    HostSampleContext cx = Context(u, v);
    return LookedUpPosition(node, cx);
  }

  // The largest step of f between neighbours along a line of `steps` points.
  template <class F>
  static double largestStep(F f, double u0, double v0, double u1, double v1, int steps) {
    double largest = 0, last = f(u0, v0);
    for (int i = 1; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      const double x = f(u0 + (u1 - u0) * t, v0 + (v1 - v0) * t);
      largest = std::max(largest, std::abs(x - last));
      last = x;
    }
    return largest;
  }
};

// With the gradient answering black, a sample's colour is the storms' tint alone: the map of
// it is the same bits with strong turbulence as without, on the map and on the sphere, while
// the flow moves the latitudes the bands are looked up at, inside the storm too.
TEST_F(StormVortexTest, ColourMaskKeepsItsOvalUnderTurbulence) {
  RecordedLookups().answer = HostVector{0, 0, 0};
  for (int32_t space : {kTexture, kSphere}) {
    SCOPED_TRACE(space);
    HostNode* still = stormy(space, 0.4, 0.55, 0.06);
    HostNode* flowing = stormy(space, 0.4, 0.55, 0.06);
    for (HostNode* n : {still, flowing}) {
      HostContainer& c = n->container;
      c.setVector(NIMBARA_MAIN_STORM_COLOR, HostVector{1, 0.5, 0.25});
      c.setFloat(NIMBARA_MAIN_STORM_COLOR_STRENGTH, 1);
      c.setFloat(NIMBARA_MAIN_STORM_COLLAR, 0.5);
      c.setFloat(NIMBARA_MAIN_STORM_RINGS, 0.5);
      c.setFloat(NIMBARA_MAIN_STORM_WAKE, 1);
      c.setFloat(NIMBARA_MAIN_STORM_RIM, -0.5);
      // Scattered ones too.
      c.setInt32(NIMBARA_STORM_COUNT, 30);
    }
    turbulence(*flowing, 0.3);
    ASSERT_EQ(prepare(still), 0);
    ASSERT_EQ(prepare(flowing), 0);
    int tinted = 0, moved = 0, movedInside = 0;
    for (int y = 0; y < 80; ++y) {
      for (int x = 0; x < 160; ++x) {
        const double u = (x + 0.5) / 160, v = 0.2 + 0.6 * (y + 0.5) / 80;
        const HostVector a = sampleAt(still, u, v), b = sampleAt(flowing, u, v);
        ASSERT_TRUE(SameBits(a, b)) << u << ", " << v;
        tinted += a.x > 0 ? 1 : 0;
        const bool differs = vPrime(still, u, v) != vPrime(flowing, u, v);
        moved += differs ? 1 : 0;
        movedInside += differs && a.x > 0 ? 1 : 0;
      }
    }
    EXPECT_GT(tinted, 160 * 80 / 50);
    EXPECT_GT(moved, 160 * 80 * 9 / 10);
    EXPECT_GT(movedInside, tinted / 2);
    host::releaseRender(still);
    host::releaseRender(flowing);
  }
}

// Outside a storm with a collar the bands bend round it: north of it a latitude reads one
// nearer the centre's, more so nearer the edge, keeping the bands' order, and beyond the
// collar's reach nothing changes. East of the storm the bands bend too.
TEST_F(StormVortexTest, CollarDeflectsTheBandsOutsideAndFadesByItsReach) {
  constexpr double kU = 0.5, kV = 0.5, kSize = 0.05, kCollar = 0.6, kReach = 2.5;
  HostNode* node = stormy(kTexture, kU, kV, kSize);
  node->container.setFloat(NIMBARA_MAIN_STORM_COLOR_STRENGTH, 0);
  node->container.setFloat(NIMBARA_MAIN_STORM_SWIRL, 0);
  node->container.setFloat(NIMBARA_MAIN_STORM_COLLAR, kCollar);
  node->container.setFloat(NIMBARA_STORM_COLLAR_REACH, kReach);
  ASSERT_EQ(prepare(node), 0);
  double last = -1, lastScale = 0;
  for (double r = 0.225; r < 2.45; r += 0.05) {
    SCOPED_TRACE(r);
    const double v = kV - r * kSize;
    const double vp = vPrime(node, kU, v);
    const double scale = (kV - vp) / (kV - v);
    if (r < 1) {
      EXPECT_NEAR(scale, 1 - kCollar, 1e-12);  // inside, the offset is scaled evenly
    } else {
      EXPECT_GT(scale, lastScale);  // recovering towards the reach
      EXPECT_LT(scale, 1);
    }
    if (last >= 0) {
      EXPECT_LT(vp, last);  // the bands keep their order
    }
    last = vp;
    lastScale = scale;
  }
  for (double r : {kReach + 0.01, 3.0, 5.0}) {
    EXPECT_EQ(vPrime(node, kU, kV - r * kSize), kV - r * kSize) << r;
  }
  // East of the oval (u reach size x aspect / 2), a little off the centre's latitude.
  const double east = kU + 1.3 * kSize * 2 / 2, v = kV + 0.5 * kSize;
  EXPECT_LT(std::abs(vPrime(node, east, v) - kV), 0.5 * kSize * 0.95);
  host::releaseRender(node);
}

// Every shape part on: along lines through the storm, over its edge, the collar's reach and
// the wake, a tenth of the step gives far smaller jumps of the band latitude and of the
// colour, which a discontinuity would not. Under turbulence, which is steep on its own, the
// flowed latitude and the colour meet at the edge and at the reach from either side.
TEST_F(StormVortexTest, VortexIsContinuousEverywhere) {
  constexpr double kU = 0.02, kV = 0.45, kSize = 0.06, kAspect = 2, kReach = 3;
  for (int32_t space : {kTexture, kSphere}) {
    for (double flow : {0.0, 0.05}) {
      SCOPED_TRACE("space " + std::to_string(space) + " flow " + std::to_string(flow));
      HostNode* node = stormy(space, kU, kV, kSize);
      HostContainer& c = node->container;
      c.setFloat(NIMBARA_MAIN_STORM_ASPECT, kAspect);
      c.setFloat(NIMBARA_MAIN_STORM_SWIRL, 6);
      c.setFloat(NIMBARA_MAIN_STORM_COLOR_STRENGTH, 0.8);
      c.setFloat(NIMBARA_MAIN_STORM_COLLAR, 0.7);
      c.setFloat(NIMBARA_MAIN_STORM_RINGS, 0.8);
      c.setFloat(NIMBARA_MAIN_STORM_WAKE, 1.5);
      c.setFloat(NIMBARA_MAIN_STORM_RIM, 0.6);
      c.setFloat(NIMBARA_STORM_COLLAR_REACH, kReach);
      c.setInt32(NIMBARA_STORM_COUNT, 20);
      c.setFloat(NIMBARA_STORM_COLLAR, 0.5);
      c.setFloat(NIMBARA_STORM_WAKE, 1);
      c.setFloat(NIMBARA_STORM_RIM, -0.7);
      if (flow > 0) turbulence(*node, flow);
      ASSERT_EQ(prepare(node), 0);
      const auto band = [&](double u, double v) { return vPrime(node, u, v); };
      const auto green = [&](double u, double v) { return sampleAt(node, u, v).y; };
      if (flow == 0) {
        const struct {
          double u0, v0, u1, v1;
        } lines[] = {
            {-0.25, 0.45, 0.35, 0.45},  // through the centre, over the seam and the wake
            {0.02, 0.2, 0.02, 0.7},     // north to south over edges and reach
            {-0.1, 0.3, 0.2, 0.6},      // diagonal
            {0.1, 0.47, 0.3, 0.43},     // along the wake
            {0, 0.3, 1, 0.7},           // across the scattered storms
        };
        for (const auto& l : lines) {
          SCOPED_TRACE(std::to_string(l.u0) + ", " + std::to_string(l.v0));
          for (const auto& f : {std::function<double(double, double)>(band),
                                std::function<double(double, double)>(green)}) {
            const double coarse = largestStep(f, l.u0, l.v0, l.u1, l.v1, 2000);
            const double fine = largestStep(f, l.u0, l.v0, l.u1, l.v1, 20000);
            ASSERT_GT(coarse, 0);
            EXPECT_LT(fine, coarse / 4);
          }
        }
      }
      // Either side of the edge and of the reach, all round; the oval is round where the
      // storm is, at the sample's own latitude on the sphere.
      for (double radius : {1.0, kReach}) {
        for (int k = 0; k < 48; ++k) {
          const double angle = 2 * std::numbers::pi * (k + 0.5) / 48;
          const auto at = [&](const auto& f, double r) {
            const double v = kV + std::sin(angle) * r * kSize;
            const double cosine = space == kSphere ? std::sin(v * std::numbers::pi) : 1.0;
            return f(kU + std::cos(angle) * r * kSize * kAspect / (2 * cosine), v);
          };
          SCOPED_TRACE(std::to_string(radius) + " at " + std::to_string(angle));
          EXPECT_LT(std::abs(at(band, radius * (1 - 1e-9)) - at(band, radius * (1 + 1e-9))), 1e-6);
          EXPECT_LT(std::abs(at(green, radius * (1 - 1e-9)) - at(green, radius * (1 + 1e-9))),
                    1e-6);
        }
      }
      // The texture space's own flow has a seam; the storms add none.
      for (double v = 0.3; v < 0.7 && (flow == 0 || space == kSphere); v += 0.0123) {
        EXPECT_LT(Difference(sampleAt(node, 0, v), sampleAt(node, 1, v)), 1e-9) << v;
      }
      host::releaseRender(node);
    }
  }
}

// The wake stirs the bands downstream only: east of the storm without a drift, or where the
// drift carries the storm's band east, west where it carries it west.
TEST_F(StormVortexTest, WakeLiesDownstream) {
  constexpr double kU = 0.5, kV = 0.5, kSize = 0.04, kHalfWidth = kSize * 2 / 2;
  for (double speed : {0.0, 0.02, -0.02}) {
    SCOPED_TRACE(speed);
    HostNode* node = stormy(kTexture, kU, kV, kSize);
    node->container.setFloat(NIMBARA_MAIN_STORM_COLOR_STRENGTH, 0);
    node->container.setFloat(NIMBARA_MAIN_STORM_WAKE, 1);
    // At time 0 the storms have not moved, but the drift's direction is known.
    node->container.setFloat(NIMBARA_DRIFT_SPEED, speed);
    ASSERT_EQ(prepare(node), 0);
    int east = 0, west = 0;
    for (double x = 1.2; x < 4.5; x += 0.1) {
      for (double y : {-0.3, 0.0, 0.25}) {
        const double v = kV + y * kSize;
        east += vPrime(node, kU + x * kHalfWidth, v) != v ? 1 : 0;
        west += vPrime(node, kU - x * kHalfWidth, v) != v ? 1 : 0;
      }
    }
    EXPECT_GT(speed < 0 ? west : east, 60);
    EXPECT_EQ(speed < 0 ? east : west, 0);
    host::releaseRender(node);
  }
}

// Four placed storms and the main one, each with its own position, size, aspect, swirl, colour
// and strength: each is its colour times its strength at its centre (the gradient answers
// black), reaches size x aspect / 2 in u and size in v, and turns the latitude by its own
// swirl. The main storm takes the scattered storms' aspect unless it has its own shape.
TEST_F(StormVortexTest, PlacedStormsKeepTheirOwnShapes) {
  struct Storm {
    double u, v, size, aspect, swirl, strength;
    HostVector color;
  };
  const Storm storms[] = {
      {0.15, 0.3, 0.04, 1.0, 2, 1.0, {1, 0, 0}},    // the main storm, with its own shape
      {0.4, 0.35, 0.05, 1.5, -3, 0.5, {0, 1, 0}},   // storm 2
      {0.65, 0.7, 0.03, 3.0, 5, 0.8, {0, 0, 1}},    // storm 3
      {0.85, 0.3, 0.02, 4.5, 1, 1.0, {1, 1, 0}},    // storm 4
      {0.3, 0.75, 0.06, 0.6, -6, 0.25, {0, 1, 1}},  // storm 5
  };
  HostNode* node = createNimbara();
  MakePlain(*node);
  HostNode* bare = createNimbara();
  MakePlain(*bare);
  HostContainer& c = node->container;
  c.setBool(NIMBARA_MAIN_STORM, true);
  c.setBool(NIMBARA_MAIN_STORM_OWN_SHAPE, true);
  c.setFloat(NIMBARA_MAIN_STORM_U, storms[0].u);
  c.setFloat(NIMBARA_MAIN_STORM_V, storms[0].v);
  c.setFloat(NIMBARA_MAIN_STORM_SIZE, storms[0].size);
  c.setFloat(NIMBARA_MAIN_STORM_ASPECT, storms[0].aspect);
  c.setFloat(NIMBARA_MAIN_STORM_SWIRL, storms[0].swirl);
  c.setVector(NIMBARA_MAIN_STORM_COLOR, storms[0].color);
  c.setFloat(NIMBARA_MAIN_STORM_COLOR_STRENGTH, storms[0].strength);
  for (int n = 2; n <= 5; ++n) {
    const PlacedIds ids = Placed(n);
    const Storm& s = storms[n - 1];
    c.setBool(ids.on, true);
    c.setFloat(ids.u, s.u);
    c.setFloat(ids.v, s.v);
    c.setFloat(ids.size, s.size);
    c.setFloat(ids.aspect, s.aspect);
    c.setFloat(ids.swirl, s.swirl);
    c.setVector(ids.color, s.color);
    c.setFloat(ids.strength, s.strength);
  }
  // The scattered storms' shape, which the main storm does not take here.
  c.setFloat(NIMBARA_STORM_ASPECT, 3);
  c.setFloat(NIMBARA_STORM_SWIRL, 9);
  c.setFloat(NIMBARA_STORM_COLOR_STRENGTH, 0.1);
  ASSERT_EQ(prepare(bare), 0);

  const auto check = [&](const Storm& s) {
    RecordedLookups().answer = HostVector{0, 0, 0};
    ExpectColor(sampleAt(node, s.u, s.v),
                HostVector{s.color.x * s.strength, s.color.y * s.strength, s.color.z * s.strength});
    RecordedLookups().answer.reset();
    const double reachU = s.size * s.aspect / 2;
    const HostVector edges[] = {{reachU, 0, 0}, {-reachU, 0, 0}, {0, s.size, 0}, {0, -s.size, 0}};
    for (const HostVector& e : edges) {
      const auto at = [&](HostNode* n, double k) {
        return sampleAt(n, s.u + e.x * k, s.v + e.y * k);
      };
      EXPECT_FALSE(SameBits(at(node, 0.99), at(bare, 0.99))) << e.x << ", " << e.y;
      EXPECT_TRUE(SameBits(at(node, 1.01), at(bare, 1.01))) << e.x << ", " << e.y;
    }
    // Half way out east the latitude turns by swirl x (1 - r^2)^2 about the centre.
    const double angle = s.swirl * 0.75 * 0.75;
    EXPECT_NEAR(vPrime(node, s.u + reachU / 2, s.v), s.v + 0.5 * s.size * std::sin(angle), 1e-12);
  };
  ASSERT_EQ(prepare(node), 0);
  for (const Storm& s : storms) {
    SCOPED_TRACE(s.u);
    check(s);
  }
  host::releaseRender(node);

  // Without its own shape the main storm is the scattered storms' oval, as before.
  c.setBool(NIMBARA_MAIN_STORM_OWN_SHAPE, false);
  ASSERT_EQ(prepare(node), 0);
  SCOPED_TRACE("main storm, the scattered storms' shape");
  check(Storm{storms[0].u, storms[0].v, storms[0].size, 3, 9, 0.1, storms[0].color});
  host::releaseRender(node);
  host::releaseRender(bare);
}

// The scattered storms get an aspect of their own, and a floor under their sizes: with every
// drawn size below the floor, each storm is the floor's size where it would have been.
TEST_F(StormVortexTest, ScatteredStormsHaveTheirAspectAndASizeFloor) {
  const auto map = [&](double size, double spread, double floor, double aspect) {
    HostNode* node = createNimbara();
    MakePlain(*node);
    HostContainer& c = node->container;
    c.setInt32(NIMBARA_STORM_COUNT, 40);
    c.setFloat(NIMBARA_STORM_SIZE, size);
    c.setFloat(NIMBARA_STORM_SIZE_SPREAD, spread);
    c.setFloat(NIMBARA_STORM_SIZE_MIN, floor);
    c.setFloat(NIMBARA_STORM_ASPECT, aspect);
    // A placed storm of another aspect does not change theirs.
    c.setBool(NIMBARA_STORM_2, true);
    c.setFloat(NIMBARA_STORM_2_ASPECT, 5);
    c.setFloat(NIMBARA_STORM_2_V, 0.1);
    std::vector<HostVector> out;
    EXPECT_EQ(prepare(node), 0);
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 96; ++x) out.push_back(sampleAt(node, (x + 0.5) / 96, (y + 0.5) / 48));
    }
    host::releaseRender(node);
    return out;
  };
  const auto same = [](const std::vector<HostVector>& a, const std::vector<HostVector>& b) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameBits(a[i], b[i])) return false;
    }
    return true;
  };
  const std::vector<HostVector> floored = map(0.01, 1, 0.03, 2);
  EXPECT_TRUE(same(floored, map(0.03, 0, 0, 2)));
  EXPECT_FALSE(same(map(0.01, 1, 0, 2), floored));
  EXPECT_FALSE(same(map(0.03, 0, 0, 2.5), floored));
}

}  // namespace
