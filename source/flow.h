// The arithmetic of the iterated flows: the mirror fold and the turbulence and curl targets.
// The shader's flow stage reads the noise at the texture point itself; the planet flow reads
// it at points of its own spaces, moved by the seed's offset. Both call these functions.
#pragma once

#include <cmath>

#include "sdk.h"
#include "xnimbara.h"

// Turbulence points are the coordinates times kTurbulenceFrequency / flowScale.
inline constexpr sdk::Float kTurbulenceFrequency = 60;
// The v target's turbulence is read this far from the point, in texture units.
inline constexpr sdk::Vector kTurbulenceVShift(0.34, 13, 2.43);
// Length of the curl target per unit of flow strength.
inline constexpr sdk::Float kCurlLength = 20;

// The targets a pass pulls u and v towards.
struct FlowTarget {
  sdk::Float u = 0, v = 0;
};

// Where a flow point lands in noise space: as it is, or moved by an offset. The offset is
// added even when it is 0, which is not nothing: -0 + 0 is +0.
struct NoiseAsIs {
  sdk::Vector operator()(const sdk::Vector& q) const { return q; }
};
struct NoiseMovedBy {
  sdk::Vector offset;
  sdk::Vector operator()(const sdk::Vector& q) const { return q + offset; }
};

inline sdk::Float TurbulenceFactor(sdk::Float flowScale) {
  return kTurbulenceFrequency / flowScale;
}

// The fold of one coordinate: only a above 0.5 changes.
inline sdk::Float Fold(sdk::Int32 mirrorMode, sdk::Float a) {
  if (!(a > 0.5)) return a;
  switch (mirrorMode) {
    case NIMBARA_MIRROR_LINEAR:
      return 1 - a;
    case NIMBARA_MIRROR_CURVED:
      return a + a * ((1 - a) - a);
    default:
      return a;
  }
}

// Tu without time at p, Tv with time at p shifted; both absolute, both times the factor.
template <typename ToNoise>
FlowTarget TurbulenceTarget(const sdk::Vector& p, sdk::Float flowScale, sdk::Float flowOctaves,
                            sdk::Float time, ToNoise toNoise) {
  const sdk::Float k = TurbulenceFactor(flowScale);
  return {sdk::Turbulence(toNoise(p * k), flowOctaves, true),
          sdk::Turbulence(toNoise((p + kTurbulenceVShift) * k), time, flowOctaves, true)};
}

// The curl flow's differences (D1, D2, D3) at p. Each of the twelve points moves one
// coordinate of p by an offset plus or minus 1 before the scale, and they are read in the order
// s1 to s12.
template <typename ToNoise>
sdk::Vector CurlDifferences(const sdk::Vector& p, sdk::Float flowScale,
                            const sdk::Vector& curlOffset, ToNoise toNoise) {
  using sdk::Float, sdk::Vector;
  const Float s = flowScale;
  const Float cx = curlOffset.x, cy = curlOffset.y, cz = curlOffset.z;
  const Vector ps = p * s;
  const auto atX = [&](Float d) { return sdk::SNoise(toNoise(Vector((p.x + d) * s, ps.y, ps.z))); };
  const auto atY = [&](Float d) { return sdk::SNoise(toNoise(Vector(ps.x, (p.y + d) * s, ps.z))); };
  const auto atZ = [&](Float d) { return sdk::SNoise(toNoise(Vector(ps.x, ps.y, (p.z + d) * s))); };
  const Float s1 = atY(cz + 1), s2 = atY(cz - 1), s3 = atZ(cy + 1), s4 = atZ(cy - 1);
  const Float s5 = atZ(cx + 1), s6 = atZ(cx - 1), s7 = atX(cz + 1), s8 = atX(cz - 1);
  const Float s9 = atX(cy + 1), s10 = atX(cy - 1), s11 = atY(cx + 1), s12 = atY(cx - 1);
  // a - b - c - d: the third and fourth values are both subtracted.
  return Vector(((s1 - s2) - s3) - s4, ((s5 - s6) - s7) - s8, ((s9 - s10) - s11) - s12);
}

// The curl flow's unit direction (D1, D2, D3) / L at p, or 0 where L is 0.
template <typename ToNoise>
sdk::Vector CurlDirection(const sdk::Vector& p, sdk::Float flowScale, const sdk::Vector& curlOffset,
                          ToNoise toNoise) {
  const sdk::Vector d = CurlDifferences(p, flowScale, curlOffset, toNoise);
  const sdk::Float length = std::sqrt((d.x * d.x + d.y * d.y) + d.z * d.z);
  const sdk::Float r = length == 0 ? 0.0 : 1 / length;
  return d * r;
}

// Tu and Tv of the curl flow from its direction: D3 enters only the length.
inline FlowTarget CurlTarget(const sdk::Vector& direction, sdk::Float flowStrength) {
  return {(direction.x * flowStrength) * kCurlLength, (direction.y * flowStrength) * kCurlLength};
}
