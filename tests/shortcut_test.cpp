// The shortcuts of the sample path give exactly the bits of the long way: the gradient
// lookup's direct paths (few knots, bias 0.5) and the gamma step without pow at gamma 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "host/objects.h"
#include "module_fixture.h"
#include "nimbara_math.h"

namespace {

uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

constexpr int32_t kInterpolations[] = {
    HOST_GRADIENT_INTERP_CUBICKNOT,
    HOST_GRADIENT_INTERP_CUBICBIAS,
    HOST_GRADIENT_INTERP_SMOOTHKNOT,
    HOST_GRADIENT_INTERP_LINEARKNOT,
    HOST_GRADIENT_INTERP_LINEAR,
    HOST_GRADIENT_INTERP_NONE,
    HOST_GRADIENT_INTERP_EXP_UP,
    HOST_GRADIENT_INTERP_EXP_DOWN,
    99,  // unknown: linear
};

// Knot positions that stress the segment search: repeated ones, both ends, near neighbours.
double KnotPosition(std::mt19937_64& rng, const std::vector<HostKnot>& earlier) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  switch (rng() % 6) {
    case 0:
      return 0.0;
    case 1:
      return 1.0;
    case 2:
      if (!earlier.empty()) return earlier[rng() % earlier.size()].position;  // a repeat
      return 0.5;
    case 3:
      if (!earlier.empty()) return std::nextafter(earlier.back().position, 2.0);
      return 0.25;
    default:
      return unit(rng);
  }
}

double KnotBias(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  switch (rng() % 5) {
    case 0:
    case 1:
      return 0.5;  // the direct path
    case 2:
      return std::nextafter(0.5, 1.0);  // just off it
    case 3:
      return rng() % 2 == 0 ? 0.0 : 1.0;  // clamped into (0, 1)
    default:
      return unit(rng);
  }
}

// Positions around every knot and segment, outside [0, 1], and not numbers at all.
std::vector<double> Positions(std::mt19937_64& rng, const HostGradientRenderData& rd) {
  std::uniform_real_distribution<double> wide(-0.25, 1.25);
  std::vector<double> p = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           -0.0,
                           0.0,
                           1.0};
  for (const HostGradientRenderData::Knot& k : rd.knots) {
    p.push_back(k.position);
    p.push_back(std::nextafter(k.position, -1.0));
    p.push_back(std::nextafter(k.position, 2.0));
  }
  for (int i = 0; i < 200; ++i) p.push_back(wide(rng));
  return p;
}

// The table's lookup (what the module calls) against the general binary search with the
// bias function, for knot counts on both sides of the linear-scan limit.
TEST(GradientShortcuts, DirectLookupMatchesTheGeneralOneBitForBit) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> colour(-0.5, 1.5);
  const HostTable& table = host::defaultTable();
  int compared = 0;
  for (int count : {1, 2, 3, 4, 7, 8, 9, 12, 20}) {
    for (int32_t interpolation : kInterpolations) {
      for (int set = 0; set < 12; ++set) {
        HostGradient g;
        std::vector<HostKnot> knots;
        for (int i = 0; i < count; ++i) {
          // Mostly the type under test, sometimes another, so segments mix their types.
          const int32_t type =
              rng() % 4 == 0 ? kInterpolations[rng() % std::size(kInterpolations)] : interpolation;
          HostKnot k{HostVector{colour(rng), colour(rng), colour(rng)},
                     rng() % 3 == 0 ? 0.7 : 1.0,
                     KnotPosition(rng, knots),
                     KnotBias(rng),
                     i,
                     type};
          knots.push_back(k);
          g.insertKnot(k);
        }
        for (bool linear : {false, true}) {
          const HostGradientRenderData* rd = g.renderData(linear);
          ASSERT_NE(rd, nullptr);
          for (double position : Positions(rng, *rd)) {
            const HostVector fast = table.gradientCalcPixel(rd, position);
            const HostVector general = rd->calcPixelGeneral(position);
            ASSERT_EQ(Bits(fast.x), Bits(general.x)) << count << " knots at " << position;
            ASSERT_EQ(Bits(fast.y), Bits(general.y)) << count << " knots at " << position;
            ASSERT_EQ(Bits(fast.z), Bits(general.z)) << count << " knots at " << position;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 100000);
}

// The host's default render data (two knots, bias 0.5) takes the direct path too.
TEST(GradientShortcuts, DefaultRenderDataMatchesTheGeneralLookup) {
  const HostGradientRenderData* rd = host::defaultTable().gradientDefaultRenderData();
  ASSERT_NE(rd, nullptr);
  for (int i = -10; i <= 1010; ++i) {
    const double position = i / 1000.0;
    const HostVector fast = rd->calcPixel(position);
    const HostVector general = rd->calcPixelGeneral(position);
    EXPECT_EQ(Bits(fast.x), Bits(general.x)) << position;
    EXPECT_EQ(Bits(fast.y), Bits(general.y)) << position;
    EXPECT_EQ(Bits(fast.z), Bits(general.z)) << position;
  }
}

// A gradient colour whose green is a negative NaN, as x86 makes it (0 / 0): the saturation
// step carries it into the colour that reaches the gamma step.
HostVector NaNGreen(const HostGradientRenderData*, double) {
  return HostVector{1, -std::numeric_limits<double>::quiet_NaN(), 0};
}

class GammaShortcut : public nbtest::ModuleTest {
 protected:
  void adjustTable(HostTable& t) override { t.gradientCalcPixel = NaNGreen; }
};

// pow(x, 1) returns a NaN positive; skipping pow at gamma 1 must not change that, nor any
// other channel.
TEST_F(GammaShortcut, GammaOneGivesWhatPowGives) {
  const double nan = -std::numeric_limits<double>::quiet_NaN();
  for (double gamma : {1.0, 2.0, 0.5}) {
    SCOPED_TRACE(gamma);
    HostNode* node = createNimbara();
    ASSERT_NE(node, nullptr);
    nbtest::MakePlain(*node);
    node->container.setFloat(NIMBARA_GAMMA, gamma);
    ASSERT_EQ(prepare(node), HOST_INITRENDER_OK);
    const HostVector c = sampleAt(node, 0.5, 0.5);
    EXPECT_EQ(Bits(c.x), Bits(nbmath::pow(1.0, 1 / gamma)));
    EXPECT_EQ(Bits(c.y), Bits(nbmath::pow(nan, 1 / gamma)));
    EXPECT_EQ(Bits(c.z), Bits(nbmath::pow(0.0, 1 / gamma)));
    host::releaseRender(node);
  }
}

}  // namespace
