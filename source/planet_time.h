// Time on the planet: loops, and a drift whose shear stays bounded.
//
// A drift u - D(v) t shears the flow's features without end, and no drift but a rigid turn comes
// back to where it started. So the flow is run in two phases half a renewal cycle apart: each
// drifts and boils over a limited age, from half a cycle before to half a cycle after its
// middle, and is renewed in a new noise domain when its weight is 0; the two flowed latitudes
// are blended around their mean so that the detail keeps its strength through the blend. A
// loop is a whole number of cycles, with the domains and the turbulence's time repeating, so
// that the last frame leads into the first as any frame into the next. Storms travel rigidly:
// in a loop each travels the whole number of turns nearest to its band's drift over the loop.
#pragma once

#include "planet_flow.h"
#include "sdk.h"

struct PlanetTime {
  sdk::Float loopSeconds = 0;  // 0: no loop
  sdk::Float driftCycle = 0;   // seconds a phase drifts; 0: one phase, drifting without end

  // At their defaults every time is as without them.
  static void WriteDefaults(sdk::ParameterContainer& data);
  static PlanetTime Read(const sdk::ParameterContainer& data);
};

// The planet flow in one or two time phases, and the planet settings of the render.
class PhasedFlow {
 public:
  // At render preparation: the document time as its numerator and denominator, the flow stage
  // with the turbulence's time of today's single phase.
  void prepare(const sdk::ParameterContainer& data, sdk::Float numerator, sdk::Float denominator,
               const FlowStage& flowStage);
  // The seed, the flow space and the drift as the storms and the bands see them.
  const PlanetSettings& settings() const { return planet; }
  sdk::Vector seededBandPoint(sdk::Float v, sdk::Float w) const {
    return phases[0].seededBandPoint(v, w);
  }
  // The planet flow runs the turbulence and curl passes instead of the shader.
  bool changesFlow() const { return phased || phases[0].settings().changesFlow(); }
  sdk::Float flowV(sdk::Float u, sdk::Float v, sdk::Float w) const;

 private:
  sdk::Float meanFlowV(sdk::Float v) const;

  PlanetSettings planet;
  PlanetFlow phases[2];
  sdk::Float weights[2] = {1, 0};
  sdk::Float norm = 1;  // 1 over the root sum of the weights' squares
  bool phased = false;
  FlowStage stage;
  sdk::Float targetMean = 0;  // mean of the v target of a turbulence pass
};
