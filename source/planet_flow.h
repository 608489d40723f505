// Flow on the planet: the wrapped and sphere flow spaces, the seed's noise offsets, the zonal
// drift and the flow profile. Each of them takes the turbulence and curl flows over from the
// shader's own passes; at their defaults none is active and the shader flows as on the texture.
#pragma once

#include <cstdint>

#include "flow_profile.h"
#include "sdk.h"
#include "xnimbara.h"

inline constexpr sdk::Float kPi = 3.14159265358979323846;

// A draw in [0, 1) from the seed's generator, which advances state.
sdk::Float SeedUnit(uint64_t& state);

// The zonal drift: the flow's domain, and every storm with it, turns east by the jet speed of
// the latitude.
struct ZonalDrift {
  sdk::Float time = 0;  // document seconds times drift speed: map widths at the equator
  sdk::Float jets = 0;
  // In a loop, for what travels rigidly (the storms): `time` is the drift of one whole loop,
  // rounded at each latitude to whole turns, of which `loopPart` is done, so the turn comes
  // back at the loop's end.
  bool wholeTurns = false;
  sdk::Float loopPart = 0;

  // The turn at latitude v, in map widths.
  sdk::Float at(sdk::Float v) const;
};

// The planet settings of one render: four features, each of which on its own hands the
// turbulence and curl flows to the planet flow. The storms read the space, seed and drift too.
struct PlanetSettings {
  sdk::Int32 flowSpace = NIMBARA_FLOW_SPACE_TEXTURE;
  sdk::Int32 seed = 0;
  ZonalDrift drift;
  sdk::Vector flowShift;  // added to the flow's noise points: a time phase's own domain
  FlowProfile profile;

  // At their defaults none of the three is active.
  static void WriteDefaults(sdk::ParameterContainer& data);
  static PlanetSettings Read(const sdk::ParameterContainer& data, sdk::Float seconds);

  // The noise is read on the cylinder or on the sphere rather than at the texture point.
  bool spaceActive() const {
    return flowSpace == NIMBARA_FLOW_SPACE_WRAPPED || flowSpace == NIMBARA_FLOW_SPACE_SPHERE;
  }
  // The band and the flow noise are read at points moved by the seed.
  bool seedActive() const { return seed != 0; }
  bool driftActive() const { return drift.time != 0; }  // a NaN time drifts too
  bool changesFlow() const {
    return spaceActive() || seedActive() || driftActive() || profile.active();
  }
};

// The mean of the host's absolute turbulence with time at an octave count.
sdk::Float TurbulenceMean(sdk::Float octaves);

// The render state of the turbulence and curl flows, as the shader prepared it.
struct FlowStage {
  sdk::Float strength = 0;
  sdk::Int32 mode = 0;
  sdk::Float scale = 0;
  sdk::Float octaves = 0;
  sdk::Int32 iterations = 0;
  sdk::Int32 mirrorMode = 0;
  sdk::Vector curlOffset;
  sdk::Float time = 0;  // the animation time
};

class PlanetFlow {
 public:
  // At render preparation, once the flow stage is prepared.
  void prepare(const PlanetSettings& planetSettings, const FlowStage& flowStage);
  const PlanetSettings& settings() const { return planet; }

  // The band noise point (0, v, w) moved by the seed in x and z; y stays the latitude.
  sdk::Vector seededBandPoint(sdk::Float v, sdk::Float w) const {
    return sdk::Vector(bandSeedOffset.x, v, w + bandSeedOffset.z);
  }
  // The distorted v of the turbulence and curl flows, while settings().changesFlow().
  sdk::Float flowV(sdk::Float u, sdk::Float v, sdk::Float w) const;

 private:
  sdk::Float sphereFlowV(sdk::Float u, sdk::Float v, sdk::Float w, sdk::Float strength) const;
  void sphereFold(sdk::Vector& p) const;
  sdk::Vector sphereTurbulenceAt(const sdk::Vector& p) const;

  PlanetSettings planet;
  FlowStage stage;
  sdk::Vector bandSeedOffset;
  sdk::Vector flowSeedOffset;
  sdk::Float sphereTurbulenceMean = 0;
  sdk::Float curlSoftening = 0;  // e of the wrapped and sphere spaces' curl direction
};
