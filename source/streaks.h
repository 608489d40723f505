// Thin zonal streaks: a detail layer of signed noise stretched east-west, added to the band
// value with a small amplitude, so that the fine structure of the bands runs along them. At
// its default amount 0 there are none.
#pragma once

#include "planet_flow.h"
#include "sdk.h"

class StreakLayer {
 public:
  static void WriteDefaults(sdk::ParameterContainer& data);
  // Round on the sphere when the planet flows on the sphere, closed across u = 0/1 otherwise;
  // the seed moves the streaks' noise domain as it moves the bands'.
  void prepare(const sdk::ParameterContainer& data, const PlanetSettings& planet);
  bool active() const { return amount != 0; }  // a NaN amount is carried into the band
  // What the streaks add to the band value at u and the band's latitude v. Only while active().
  sdk::Float at(sdk::Float u, sdk::Float v, sdk::Float w) const;

 private:
  sdk::Float amount = 0;
  sdk::Float along = 0;   // noise units per unit of latitude
  sdk::Float across = 0;  // noise units per unit of distance east-west: along / stretch
  bool sphere = false;
  sdk::Vector offset;
};
