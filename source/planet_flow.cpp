// Flow on the planet.
//
// texture  the shader's passes at the drifted u, the seed's offset added to every noise point.
// wrapped  the noise is read on a cylinder, (R cos 2piu, v, w + R sin 2piu) with R = 1 / 2pi,
//          u is folded modulo 1 and pulled by s Tu instead of s (Tu - u): every pass's inputs
//          are periodic in u.
// sphere   the noise is read on the sphere the map covers, radius 1 / pi plus w along z; the
//          point moves along the tangent part of a 3D flow vector and v' is its colatitude
//          over pi. No seam and no pole: every pass is a continuous map of the sphere.
// In both, the curl direction is softened where its length L is small, so that the passes stay
// continuous there too and their picture resolves as the map grows.
#include "planet_flow.h"

#include <cmath>

#include "flow.h"
#include "nimbara_math.h"

using namespace sdk;

namespace {

// Radius of the wrapped flow's cylinder: one turn of u is one unit, as across the texture.
constexpr Float kCylinderRadius = 1 / (2 * kPi);
// Radius of the sphere flow's sphere: pole to pole is one unit, as down the texture.
constexpr Float kSphereRadius = 1 / kPi;
// Mean of one octave of the host's absolute turbulence with time, measured over 4e6 points.
constexpr Float kTurbulenceOctaveMean = 0.2357;

// The least e of the softened curl direction, against L of the order of 1 to 3 for the
// host's noise; and the e per noise unit of a flow's whole travel. Both found on a latitude
// ramp under storm_giant's flow, where the steps between pixels now thin out as the map grows
// (scripts/flow-tears.py ramp), for a third less mean displacement there than unsoftened.
constexpr Float kCurlSoftening = 0.5;
constexpr Float kCurlSofteningPerTravel = 2;

// The curl direction of the wrapped and sphere spaces, (D1, D2, D3) / sqrt(L^2 + e^2): where
// L falls towards 0 the direction shrinks with it rather than turning at full length, so
// neighbouring trajectories do not part there.
template <typename ToNoise>
Vector SoftCurlDirection(const Vector& p, const FlowStage& stage, Float softening,
                         ToNoise toNoise) {
  const Vector d = CurlDifferences(p, stage.scale, stage.curlOffset, toNoise);
  return d * (1 / std::sqrt(((d.x * d.x + d.y * d.y) + d.z * d.z) + softening * softening));
}

// The fold of u on the cylinder: of u modulo 1, so it is the same for u and u + 1.
Float WrappedFold(Int32 mirror, Float u) {
  if (mirror != NIMBARA_MIRROR_LINEAR && mirror != NIMBARA_MIRROR_CURVED) return u;
  return Fold(mirror, u - std::floor(u));
}

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A coordinate in [0, 256), the period of the host's noise lattice, so every offset gives a
// different domain and none loses precision.
Float SeedCoordinate(uint64_t& state) {
  return SeedUnit(state) * 256;
}

}  // namespace

Float SeedUnit(uint64_t& state) {
  return static_cast<Float>(SplitMix(state) >> 11) * 0x1p-53;
}

Float ZonalDrift::at(Float v) const {
  const Float turn = time * nbmath::cos(jets * kPi * (v - 0.5));
  return wholeTurns ? std::round(turn) * loopPart : turn;
}

// The host sums octaves of amplitude 2^-i, the last one weighted by the fraction.
Float TurbulenceMean(Float octaves) {
  if (!(octaves > 0)) return 0;
  if (octaves > 32) octaves = 32;
  Float mean = 0, amplitude = 1;
  for (Int32 i = 0; i + 1 <= octaves; ++i, amplitude *= 0.5) mean += amplitude;
  mean += (octaves - std::floor(octaves)) * amplitude;
  return mean * kTurbulenceOctaveMean;
}

void PlanetSettings::WriteDefaults(ParameterContainer& data) {
  data.SetInt32(NIMBARA_FLOW_SPACE, NIMBARA_FLOW_SPACE_TEXTURE);
  data.SetInt32(NIMBARA_SEED, 0);
  data.SetFloat(NIMBARA_DRIFT_SPEED, 0);
  data.SetFloat(NIMBARA_DRIFT_JETS, 6);
  FlowProfile::WriteDefaults(data);
}

PlanetSettings PlanetSettings::Read(const ParameterContainer& data, Float seconds) {
  PlanetSettings s;
  s.flowSpace = data.GetInt32(NIMBARA_FLOW_SPACE);
  s.seed = data.GetInt32(NIMBARA_SEED);
  s.drift.time = seconds * data.GetFloat(NIMBARA_DRIFT_SPEED);
  s.drift.jets = data.GetFloat(NIMBARA_DRIFT_JETS);
  s.profile.prepare(data);
  return s;
}

void PlanetFlow::prepare(const PlanetSettings& planetSettings, const FlowStage& flowStage) {
  planet = planetSettings;
  stage = flowStage;
  bandSeedOffset = Vector();
  flowSeedOffset = Vector();
  if (planet.seedActive()) {
    uint64_t state = static_cast<uint32_t>(planet.seed);
    // The band noise's y is the latitude: the seed moves x and z only.
    bandSeedOffset.x = SeedCoordinate(state);
    bandSeedOffset.z = SeedCoordinate(state);
    flowSeedOffset.x = SeedCoordinate(state);
    flowSeedOffset.y = SeedCoordinate(state);
    flowSeedOffset.z = SeedCoordinate(state);
  }
  flowSeedOffset = flowSeedOffset + planet.flowShift;

  // Each pass moves a point up to kCurlLength strength^2 texture units, scale times that in
  // noise units. Near a small L the softened direction turns at a rate of about 1 / e per
  // noise unit, and the turns compound over the passes: e grows with the whole travel, so
  // that a strong flow winds the bands no tighter than the map can show.
  const Float travel =
      stage.iterations * (kCurlLength * stage.strength * stage.strength) * stage.scale;
  curlSoftening = kCurlSoftening;
  if (kCurlSofteningPerTravel * travel > curlSoftening)
    curlSoftening = kCurlSofteningPerTravel * travel;

  // The sphere's turbulence is centred, so that its mean does not drift everything towards one
  // point.
  sphereTurbulenceMean = TurbulenceMean(stage.octaves);
}

// Three centred turbulence values, all with time, so the animation moves every direction.
Vector PlanetFlow::sphereTurbulenceAt(const Vector& p) const {
  const Float k = TurbulenceFactor(stage.scale);
  const Vector& o = flowSeedOffset;
  const auto at = [&](Float dx, Float dy, Float dz) {
    return Turbulence(p * k + (o + Vector(dx, dy, dz)), stage.time, stage.octaves, true) -
           sphereTurbulenceMean;
  };
  return Vector(at(0, 0, 0), at(37.3, 101.7, 59.1), at(173.9, 71.3, 211.7));
}

// The folds on the sphere, through colatitude v and longitude u: the v fold is about the
// equator, the u fold about the plane of the meridians u = 0 and u = 1/2 (the half u > 1/2
// onto the other). The linear folds are plain reflections.
void PlanetFlow::sphereFold(Vector& p) const {
  const Int32 mirror = stage.mirrorMode;
  if (mirror == NIMBARA_MIRROR_LINEAR) {
    p.y = std::fabs(p.y);
    p.z = std::fabs(p.z);
    return;
  }
  if (mirror != NIMBARA_MIRROR_CURVED) return;
  const Float ring = std::sqrt(p.x * p.x + p.z * p.z);
  const Float v = Fold(mirror, nbmath::atan2(ring, p.y) / kPi);
  Float u = nbmath::atan2(p.z, p.x) / (2 * kPi);
  if (u < 0) u += 1;
  u = Fold(mirror, u);
  const Float sinV = nbmath::sin(v * kPi);
  p = Vector(sinV * nbmath::cos(2 * kPi * u), nbmath::cos(v * kPi),
             sinV * nbmath::sin(2 * kPi * u));
}

namespace {

// The passes of the texture and wrapped spaces, reading the noise through toNoise.
template <typename ToNoise>
Float FlatFlowV(const FlowStage& stage, bool wrapped, Float softening, Float strength, Float u,
                Float v, Float w, ToNoise toNoise) {
  for (Int32 pass = 0; pass < stage.iterations; ++pass) {
    v = Fold(stage.mirrorMode, v);
    u = wrapped ? WrappedFold(stage.mirrorMode, u) : Fold(stage.mirrorMode, u);
    const Vector p = wrapped ? Vector(kCylinderRadius * nbmath::cos(2 * kPi * u), v,
                                      w + kCylinderRadius * nbmath::sin(2 * kPi * u))
                             : Vector(u, v, w);
    const FlowTarget t =
        stage.mode == NIMBARA_FLOW_MODE_TURBULENCE
            ? TurbulenceTarget(p, stage.scale, stage.octaves, stage.time, toNoise)
            : CurlTarget(wrapped ? SoftCurlDirection(p, stage, softening, toNoise)
                                 : CurlDirection(p, stage.scale, stage.curlOffset, toNoise),
                         strength);
    u = wrapped ? u + t.u * strength : u + (t.u - u) * strength;
    v = v + (t.v - v) * strength;
  }
  return v;
}

}  // namespace

Float PlanetFlow::flowV(Float u, Float v, Float w) const {
  if (stage.iterations < 1) return v;
  Float strength = stage.strength;
  // The profile scales the strength by the unflowed latitude; where it leaves none, nothing
  // moves and nothing is folded.
  if (planet.profile.active()) {
    strength = strength * planet.profile.at(v);
    if (!(strength > 0)) return v;
  }
  // Zonal drift: the flow's domain turns east by the jet speed of the latitude.
  if (planet.driftActive()) u = u - planet.drift.at(v);
  if (planet.flowSpace == NIMBARA_FLOW_SPACE_SPHERE) return sphereFlowV(u, v, w, strength);
  const bool wrapped = planet.flowSpace == NIMBARA_FLOW_SPACE_WRAPPED;
  // With only the profile set, the texture's passes read the noise as the shader's own do.
  if (!wrapped && !planet.seedActive() && !planet.driftActive())
    return FlatFlowV(stage, false, curlSoftening, strength, u, v, w, NoiseAsIs());
  return FlatFlowV(stage, wrapped, curlSoftening, strength, u, v, w, NoiseMovedBy{flowSeedOffset});
}

Float PlanetFlow::sphereFlowV(Float u, Float v, Float w, Float strength) const {
  const Float sinV = nbmath::sin(v * kPi);
  Vector p(sinV * nbmath::cos(2 * kPi * u), nbmath::cos(v * kPi), sinV * nbmath::sin(2 * kPi * u));
  // A displacement of d texture units is d / radius radians on the unit sphere.
  const Float step = strength / kSphereRadius;
  for (Int32 pass = 0; pass < stage.iterations; ++pass) {
    sphereFold(p);
    const Vector q(p.x * kSphereRadius, p.y * kSphereRadius, p.z * kSphereRadius + w);
    // The curl direction's full 3D vector, its length the curl target's.
    const Vector d =
        stage.mode == NIMBARA_FLOW_MODE_TURBULENCE
            ? sphereTurbulenceAt(q)
            : SoftCurlDirection(q, stage, curlSoftening, NoiseMovedBy{flowSeedOffset}) *
                  (strength * kCurlLength);
    const Vector tangent = d + p * -Dot(d, p);
    p = p + tangent * step;
    p = p * (1 / std::sqrt(Dot(p, p)));
  }
  return nbmath::atan2(std::sqrt(p.x * p.x + p.z * p.z), p.y) / kPi;
}
