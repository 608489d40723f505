// The band axis: the coordinate the bands run along. The latitude is the texture's v; the
// radius is the distance from the texture's centre, so that a disc's UVs give rings.
#pragma once

#include <cmath>

#include "nimbara_math.h"
#include "planet_flow.h"
#include "sdk.h"
#include "xnimbara.h"

// On the radius axis every stage takes, in place of u and v, the angle about the texture's
// centre (0 along +u, a quarter turn at +v, in [0, 1)) and the radius (0 at the centre, 1 at
// the middle of an edge). `polar` receives `context` with that position; w stays.
inline sdk::SampleContext& RingContext(const sdk::SampleContext& context,
                                       sdk::SampleContext& polar) {
  polar = context;
  const sdk::Float x = context.position.x - 0.5;
  const sdk::Float y = context.position.y - 0.5;
  sdk::Float angle = nbmath::atan2(y, x) / (2 * kPi);
  if (angle < 0) angle += 1;
  // -1e-20 + 1 rounds to 1, the same direction as 0.
  if (angle >= 1) angle = 0;
  polar.position.x = angle;
  polar.position.y = 2 * std::sqrt(x * x + y * y);
  return polar;
}
