// Curl flow with whole-number scales and offsets puts all twelve noise points of a sample on
// the noise lattice at u, v = k / scale. The host's signed noise must not vanish there, or the
// curl direction drops to 0 at those points and v' jumps in a grid of pinch points.
#include <algorithm>
#include <cmath>
#include <vector>

#include "module_fixture.h"
#include "support/module_helpers.h"

using namespace nbtest;

namespace {

class CurlLatticeTest : public ModuleTest {
 protected:
  void adjustTable(HostTable& t) override { RecordGradientLookups(t); }

  // v', the position the raw-latitude band stage hands to the gradient.
  double vPrime(HostNode* node, double u, double v) {
    HostSampleContext cx = Context(u, v);
    return LookedUpPosition(node, cx);
  }
};

TEST_F(CurlLatticeTest, NoJumpWhereTheCurlPointsMeetTheLattice) {
  const struct {
    double scale, v, strength;
  } cases[] = {{8, 0.25, 0.05}, {2, 0.5, 0.05}, {4, 0.75, 0.3}};
  constexpr double kStep = 1.0 / 1024;
  constexpr int kHalf = 6;  // samples either side of each lattice u
  for (const auto& c : cases) {
    HostNode* node = createNimbara();
    MakePlain(*node);
    node->container.setInt32(NIMBARA_FLOW_MODE, 2);
    node->container.setFloat(NIMBARA_FLOW_STRENGTH, c.strength);
    node->container.setFloat(NIMBARA_FLOW_SCALE, c.scale);
    ASSERT_EQ(prepare(node), 0);
    for (int k = 0; k <= static_cast<int>(c.scale); ++k) {
      const double lattice = k / c.scale;
      std::vector<double> values;
      for (int j = -kHalf; j <= kHalf; ++j)
        values.push_back(vPrime(node, lattice + j * kStep, c.v));
      // Steps j -> j + 1; the two steps that touch the lattice u are kHalf - 1 and kHalf.
      double across = 0, elsewhere = 0;
      for (int j = 0; j + 1 < static_cast<int>(values.size()); ++j) {
        double& largest = (j == kHalf - 1 || j == kHalf) ? across : elsewhere;
        largest = std::max(largest, std::abs(values[j + 1] - values[j]));
      }
      SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", v " << c.v << ", u " << lattice);
      EXPECT_GT(elsewhere, 0) << "the flow does not move v' here";
      EXPECT_LE(across, 2 * elsewhere)
          << "v' at the lattice u: " << values[kHalf] << ", neighbours " << values[kHalf - 1]
          << ", " << values[kHalf + 1];
    }
    host::releaseRender(node);
  }
}

}  // namespace
