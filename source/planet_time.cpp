// Time on the planet: the loop and the drift's renewal cycle.
//
// With the time in cycles x, phase 0 is at x and phase 1 at x + 1/2. A phase at the fraction f
// of its cycle has the age (f - 1/2) R, R the cycle in seconds, and phase 0 the weight
// sin(pi/2 (1 - |2f - 1|)), phase 1 the cosine of that: 1 in the middle of a phase's cycle, 0
// where it is renewed. So at time 0 phase 1 alone shows, at age 0 and in the flow's own domain:
// the picture of time 0 without phases.
#include "planet_time.h"

#include <cmath>
#include <cstdint>

#include "flow.h"
#include "nimbara_math.h"

using namespace sdk;

namespace {

constexpr uint64_t kPhaseSalt = 0x6a09e667f3bcc909ull;

// The noise domain of one phase in one cycle: a point of [0, 256)^3, the noise lattice's
// period, from a hash of the two.
Vector PhaseShift(Float cycle, Int32 phase) {
  Float c = std::fmod(cycle, 4294967296.0);
  if (c < 0) c += 4294967296.0;
  uint64_t state = ((static_cast<uint64_t>(c) << 1) | static_cast<uint64_t>(phase)) ^ kPhaseSalt;
  const Float x = SeedUnit(state) * 256;
  const Float y = SeedUnit(state) * 256;
  const Float z = SeedUnit(state) * 256;
  return Vector(x, y, z);
}

bool Positive(Float x) {
  return x > 0 && std::isfinite(x);
}

}  // namespace

void PlanetTime::WriteDefaults(ParameterContainer& data) {
  data.SetFloat(NIMBARA_LOOP_SECONDS, 0);
  data.SetFloat(NIMBARA_DRIFT_CYCLE, 0);
}

PlanetTime PlanetTime::Read(const ParameterContainer& data) {
  PlanetTime t;
  t.loopSeconds = data.GetFloat(NIMBARA_LOOP_SECONDS);
  t.driftCycle = data.GetFloat(NIMBARA_DRIFT_CYCLE);
  return t;
}

void PhasedFlow::prepare(const ParameterContainer& data, Float numerator, Float denominator,
                         const FlowStage& flowStage) {
  const Float seconds = denominator == 0 ? 0.0 : numerator / denominator;
  planet = PlanetSettings::Read(data, seconds);
  stage = flowStage;
  phases[0].prepare(planet, stage);
  weights[0] = 1;
  weights[1] = 0;
  norm = 1;
  phased = false;
  targetMean = TurbulenceMean(stage.octaves);

  const PlanetTime time = PlanetTime::Read(data);
  const Float driftSpeed = data.GetFloat(NIMBARA_DRIFT_SPEED);
  const Float animationSpeed = data.GetFloat(NIMBARA_ANIMATION_SPEED);
  const bool looping = Positive(time.loopSeconds);
  const bool drifting = driftSpeed != 0 && std::isfinite(driftSpeed);
  const bool boiling = animationSpeed != 0 && std::isfinite(animationSpeed) &&
                       stage.mode == NIMBARA_FLOW_MODE_TURBULENCE;
  const bool renewing = drifting && Positive(time.driftCycle);
  if (!(drifting || boiling) || !(looping || renewing)) return;

  // The time in cycles, and the cycle in seconds.
  Float position = 0, cycle = time.driftCycle, count = 0, loopPart = 0;
  if (looping) {
    count = renewing ? std::round(time.loopSeconds / time.driftCycle) : 1.0;
    if (!(count >= 1)) count = 1;
    cycle = time.loopSeconds / count;
    // The loop in the document's time steps: where it is a whole number of them (48 frames at
    // 30 fps for 1.6 s), the remainder is exact, so the frame one loop later is the same frame.
    Float n = numerator, d = denominator;
    if (d == 0) n = 0, d = 1;
    if (d < 0) n = -n, d = -d;
    Float period = d * time.loopSeconds;
    const Float whole = std::round(period);
    if (std::fabs(period - whole) <= 1e-9 * period) period = whole;
    Float rest = std::fmod(n, period);
    if (rest < 0) rest += period;
    loopPart = rest / period;
    position = loopPart * count;
  } else {
    position = seconds / cycle;
  }
  if (!std::isfinite(position)) return;  // a time that is not a number runs as without phases
  phased = true;

  for (Int32 i = 0; i < 2; ++i) {
    const Float shifted = position + (i == 0 ? 0.0 : 0.5);
    Float index = std::floor(shifted);
    const Float f = shifted - index;
    if (looping) index = index - count * std::floor(index / count);
    const Float age = (f - 0.5) * cycle;
    PlanetSettings phase = planet;
    phase.drift.time = age * driftSpeed;
    // Phase 1 of cycle 0 is the flow's own domain: time 0 looks as without phases.
    if (!(i == 1 && index == 0)) phase.flowShift = PhaseShift(index, i);
    FlowStage phaseStage = stage;
    if (looping) phaseStage.time = age * animationSpeed;
    phases[i].prepare(phase, phaseStage);
    if (i == 0) {
      // The blend turns at a constant rate from one phase to the other, their squares summing
      // to 1: the picture changes as fast at the renewal as in the middle of the blend.
      const Float turn = (1 - 2 * std::fabs(f - 0.5)) * (kPi / 2);
      weights[0] = nbmath::sin(turn);
      weights[1] = nbmath::cos(turn);
    }
  }
  norm = 1 / std::sqrt(weights[0] * weights[0] + weights[1] * weights[1]);

  // What travels rigidly comes back after a loop in whole turns.
  if (looping && drifting) {
    planet.drift.time = time.loopSeconds * driftSpeed;
    planet.drift.wholeTurns = true;
    planet.drift.loopPart = loopPart;
  }
}

// The flowed v with the flow's targets at their means: around it the two phases vary.
Float PhasedFlow::meanFlowV(Float v) const {
  if (stage.iterations < 1 || planet.flowSpace == NIMBARA_FLOW_SPACE_SPHERE) return v;
  const Float target = stage.mode == NIMBARA_FLOW_MODE_TURBULENCE ? targetMean : 0.0;
  for (Int32 pass = 0; pass < stage.iterations; ++pass) {
    v = Fold(stage.mirrorMode, v);
    v = v + (target - v) * stage.strength;
  }
  return v;
}

Float PhasedFlow::flowV(Float u, Float v, Float w) const {
  if (!phased || weights[1] == 0) return phases[0].flowV(u, v, w);
  if (weights[0] == 0) return phases[1].flowV(u, v, w);
  const Float a = phases[0].flowV(u, v, w);
  const Float b = phases[1].flowV(u, v, w);
  // Independent phases blended plainly would lose detail towards the middle of the blend; the
  // weights over their root sum of squares keep its variance.
  const Float mean = meanFlowV(v);
  return mean + (weights[0] * (a - mean) + weights[1] * (b - mean)) * norm;
}
