#include "streaks.h"

#include <cstdint>

#include "nimbara_math.h"
#include "xnimbara.h"

using namespace sdk;

namespace {

// The seed's generator for the streaks starts apart from the flow's, so that turning streaks
// on moves nothing else.
constexpr uint64_t kStreakSeedSalt = 0x53545245414B53ull;

}  // namespace

void StreakLayer::WriteDefaults(ParameterContainer& data) {
  data.SetFloat(NIMBARA_STREAK_AMOUNT, 0);
  data.SetFloat(NIMBARA_STREAK_SCALE, 200);
  data.SetFloat(NIMBARA_STREAK_STRETCH, 40);
}

void StreakLayer::prepare(const ParameterContainer& data, const PlanetSettings& planet) {
  amount = data.GetFloat(NIMBARA_STREAK_AMOUNT);
  along = data.GetFloat(NIMBARA_STREAK_SCALE);
  const Float stretch = data.GetFloat(NIMBARA_STREAK_STRETCH);
  across = along / (stretch > 1 ? stretch : 1);  // a NaN stretch counts as 1
  sphere = planet.flowSpace == NIMBARA_FLOW_SPACE_SPHERE;
  offset = Vector();
  if (planet.seedActive()) {
    uint64_t state = static_cast<uint32_t>(planet.seed) ^ kStreakSeedSalt;
    offset.x = SeedUnit(state) * 256;
    offset.y = SeedUnit(state) * 256;
    offset.z = SeedUnit(state) * 256;
  }
}

// Latitude v runs along y at `along` per unit; east-west the point goes round a circle whose
// circumference is the distance round the planet at v (one texture unit on the cylinder,
// 2 sin(pi v) on the sphere of pole-to-pole length 1), at `across` per unit. So the streaks
// keep their height and length everywhere, and on the sphere every u meets at the poles.
Float StreakLayer::at(Float u, Float v, Float w) const {
  const Float radius = sphere ? nbmath::sin(kPi * v) / kPi : 1 / (2 * kPi);
  const Float angle = 2 * kPi * u;
  const Float r = radius * across;
  const Vector p(offset.x + r * nbmath::cos(angle), offset.y + v * along,
                 offset.z + (r * nbmath::sin(angle) + w * along));
  return amount * SNoise(p);
}
