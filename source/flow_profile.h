// Calm zones and turbulent belts: a gradient over the unflowed latitude whose brightness scales
// the strength of the turbulence and curl flows. White everywhere, its default, leaves them as
// they are.
#pragma once

#include "sdk.h"

class FlowProfile {
 public:
  static void WriteDefaults(sdk::ParameterContainer& data);
  // Borrows the node's profile for the render; one whose every knot is white is not active.
  void prepare(const sdk::ParameterContainer& data);
  bool active() const { return gradient != nullptr; }
  // The factor of the flow strength at latitude v: the mean of the profile's stored colour
  // channels there, clamped to [0, 1]. Only while active().
  sdk::Float at(sdk::Float v) const;

 private:
  const HostGradient* gradient = nullptr;
};
