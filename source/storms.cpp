// A storm is an oval about its centre (u, v): in its round frame, x = du * 2c / aspect and
// y = dv, with du the u offset to the nearest image and c the cosine of the latitude on the
// sphere (1 on the map), it is the disc of radius `size`. Inside it the latitude sampled
// turns about the centre by swirl * (1 - r^2)^2 (r the radius over size), so the belts wrap
// around it, and its colour is blended in, whole out to kStormCore and fading to the edge.
#include "storms.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "nimbara_math.h"

using namespace sdk;

namespace {

// The storm grid: cells by latitude (rows, v) and longitude (columns, u).
constexpr Int32 kStormRows = 32;
constexpr Int32 kStormColumns = 64;
constexpr Int32 kMaxStorms = 1000;
// Candidates drawn for one scattered storm before it is left out.
constexpr Int32 kStormTries = 16;
// Two storms may overlap by this fraction of the sum of their radii.
constexpr Float kStormOverlap = 0.1;
// The colour shift is whole out to this fraction of the radius and fades to none at the edge
// (smoothly in the square of the radius, which needs no root).
constexpr Float kStormCore = 0.5;
constexpr Float kStormCoreSquared = kStormCore * kStormCore;
// A unit of u is twice as long as a unit of v, as around the equator against pole to pole.
constexpr Float kMapWidth = 2;
constexpr uint64_t kStormSalt = 0x53746F726D73ull;

// Offset in u to the nearest image, in [-1/2, 1/2], of d in (-1, 1): the difference of two
// u in [0, 1). Without floor, which is a library call on plain x86-64.
Float NearestImage(Float d) {
  if (d > 0.5) return d - 1;
  if (d < -0.5) return d + 1;
  return d;
}

Int32 StormRow(Float v) {
  const Float x = v * kStormRows;
  if (!(x >= 0)) return 0;
  if (x >= kStormRows - 1) return kStormRows - 1;
  return static_cast<Int32>(x);  // truncation is floor here
}

// Of u in [0, 1]: 1 itself, which rounding can give, falls into the last column.
Int32 StormColumn(Float u) {
  const Int32 c = static_cast<Int32>(u * kStormColumns);
  return c < kStormColumns ? c : kStormColumns - 1;
}

Float SmoothStep(Float a, Float b, Float x) {
  Float t = (x - a) / (b - a);
  if (t < 0) t = 0;
  if (t > 1) t = 1;
  return t * t * (3 - 2 * t);
}

}  // namespace

void StormField::WriteDefaults(ParameterContainer& data) {
  data.SetInt32(NIMBARA_STORM_COUNT, 0);
  data.SetFloat(NIMBARA_STORM_LATITUDE_MIN, -40);
  data.SetFloat(NIMBARA_STORM_LATITUDE_MAX, 40);
  data.SetFloat(NIMBARA_STORM_SIZE, 0.03);
  data.SetFloat(NIMBARA_STORM_SIZE_SPREAD, 0.5);
  data.SetFloat(NIMBARA_STORM_ASPECT, 2);
  data.SetFloat(NIMBARA_STORM_SWIRL, 3);
  data.SetVector(NIMBARA_STORM_COLOR, Vector(1, 1, 1));
  data.SetFloat(NIMBARA_STORM_COLOR_STRENGTH, 0.6);
  data.SetBool(NIMBARA_MAIN_STORM, false);
  data.SetFloat(NIMBARA_MAIN_STORM_U, 0.5);
  data.SetFloat(NIMBARA_MAIN_STORM_V, 0.62);
  data.SetFloat(NIMBARA_MAIN_STORM_SIZE, 0.06);
  data.SetVector(NIMBARA_MAIN_STORM_COLOR, Vector(0.75, 0.32, 0.18));
}

void StormField::prepare(const ParameterContainer& data, bool linearColors,
                         const PlanetSettings& planet) {
  storms.clear();
  sphere = planet.flowSpace == NIMBARA_FLOW_SPACE_SPHERE;
  try {
    place(data, linearColors, planet);
    grid();
  } catch (const std::bad_alloc&) {
    storms.clear();  // without the memory the render goes on without storms
  }
}

// Shrinks a storm until its oval stays clear of the meridian opposite its centre and, on the
// sphere, of the poles, so that the nearest-image offsets are continuous inside it. False when
// it cannot be fitted.
bool StormField::fit(Storm& storm, Float aspect) const {
  if (!std::isfinite(storm.u) || !std::isfinite(storm.v) || !std::isfinite(storm.size) ||
      !(storm.size > 0))
    return false;
  for (Int32 i = 0; i < 64; ++i, storm.size *= 0.9) {
    Float c = 1;
    if (sphere) {
      const Float top = storm.v - storm.size, bottom = storm.v + storm.size;
      if (!(top > 0 && bottom < 1)) continue;
      c = std::min(nbmath::sin(top * kPi), nbmath::sin(bottom * kPi));
    }
    if (aspect * storm.size < 0.45 * kMapWidth * c) {
      storm.kx = kMapWidth / (aspect * storm.size);
      storm.ky = 1 / storm.size;
      return true;
    }
  }
  return false;
}

void StormField::place(const ParameterContainer& data, bool linearColors,
                       const PlanetSettings& planet) {
  const auto color = [&](Int32 id) {
    const Color c = data.GetVector(id);
    return linearColors ? TransformColor(c, COLORSPACETRANSFORMATION::SRGB_TO_LINEAR) : c;
  };
  const Float aspectSet = data.GetFloat(NIMBARA_STORM_ASPECT);
  const Float aspect = aspectSet > 0.01 ? aspectSet : 0.01;  // and NaN
  const Float swirlSet = data.GetFloat(NIMBARA_STORM_SWIRL);
  const Float swirl = std::isfinite(swirlSet) ? swirlSet : 0.0;
  const Float strengthSet = data.GetFloat(NIMBARA_STORM_COLOR_STRENGTH);
  const Float strength = strengthSet > 0 ? std::min(strengthSet, 2.0) : 0.0;  // and NaN

  // Placement ignores the drift, so the same storms are found in every frame.
  const auto clearOfOthers = [&](const Storm& s) {
    for (const Storm& t : storms) {
      const Float c = sphere ? nbmath::sin((s.v + t.v) * 0.5 * kPi) : 1.0;
      const Float x = NearestImage(s.u - t.u) * kMapWidth * c / aspect;
      const Float y = s.v - t.v;
      const Float reach = (s.size + t.size) * (1 - kStormOverlap);
      if (x * x + y * y < reach * reach) return false;
    }
    return true;
  };

  const Int32 count = std::clamp(data.GetInt32(NIMBARA_STORM_COUNT), 0, kMaxStorms);
  const bool main = data.GetBool(NIMBARA_MAIN_STORM);
  if (count == 0 && !main) return;
  storms.reserve(static_cast<size_t>(count) + 1);

  if (main) {
    const Float u = data.GetFloat(NIMBARA_MAIN_STORM_U);
    Storm s{u - std::floor(u),
            data.GetFloat(NIMBARA_MAIN_STORM_V),
            data.GetFloat(NIMBARA_MAIN_STORM_SIZE),
            0,
            0,
            swirl,
            strength,
            color(NIMBARA_MAIN_STORM_COLOR)};
    if (fit(s, aspect)) storms.push_back(s);
  }

  Float latMin = data.GetFloat(NIMBARA_STORM_LATITUDE_MIN);
  Float latMax = data.GetFloat(NIMBARA_STORM_LATITUDE_MAX);
  if (latMin > latMax) std::swap(latMin, latMax);
  // v runs from the north pole (0) to the south pole (1).
  const Float vNorth = std::clamp((90 - latMax) / 180, 0.0, 1.0);
  const Float vSouth = std::clamp((90 - latMin) / 180, 0.0, 1.0);
  const Float size = data.GetFloat(NIMBARA_STORM_SIZE);
  const Float spread = std::clamp(data.GetFloat(NIMBARA_STORM_SIZE_SPREAD), 0.0, 1.0);
  const Color scatteredColor = color(NIMBARA_STORM_COLOR);
  const uint64_t seed = static_cast<uint32_t>(planet.seed);
  for (Int32 i = 0; i < count; ++i) {
    // Each storm's candidates come from a hash of the seed and its index alone.
    uint64_t state = ((seed << 32) | static_cast<uint32_t>(i)) ^ kStormSalt;
    for (Int32 attempt = 0; attempt < kStormTries; ++attempt) {
      Storm s{};
      s.u = SeedUnit(state);
      s.v = vNorth + (vSouth - vNorth) * SeedUnit(state);
      s.size = size * (1 + spread * (2 * SeedUnit(state) - 1));
      s.swirl = swirl;
      s.strength = strength;
      s.color = scatteredColor;
      if (fit(s, aspect) && clearOfOthers(s)) {
        storms.push_back(s);
        break;
      }
    }
  }

  // Zonal drift: each storm travels with the band at its centre.
  if (planet.driftActive()) {
    for (Storm& s : storms) {
      const Float u = s.u + planet.drift.at(s.v);
      if (std::isfinite(u)) s.u = u - std::floor(u);
    }
  }
}

void StormField::grid() {
  constexpr size_t kCells = static_cast<size_t>(kStormRows) * kStormColumns;
  cellStart.assign(kCells + 1, 0);
  cellList.clear();
  if (storms.empty()) return;
  // Calls visit(cell, storm) for every cell a storm's oval may reach.
  const auto forEachCell = [this](auto&& visit) {
    for (size_t i = 0; i < storms.size(); ++i) {
      const Storm& s = storms[i];
      const Float top = s.v - s.size, bottom = s.v + s.size;
      const Int32 lastRow = StormRow(bottom);
      for (Int32 row = StormRow(top); row <= lastRow; ++row) {
        // The oval's widest reach within the row: at the row's latitude nearest the centre
        // and, on the sphere, nearest the pole.
        const Float a = row == 0 ? top : std::max(top, static_cast<Float>(row) / kStormRows);
        const Float b = row == kStormRows - 1
                            ? bottom
                            : std::min(bottom, static_cast<Float>(row + 1) / kStormRows);
        const Float c = sphere ? std::min(nbmath::sin(a * kPi), nbmath::sin(b * kPi)) : 1.0;
        const Float dy = (s.v < a ? a - s.v : s.v > b ? s.v - b : 0) * s.ky;
        const Float half = std::sqrt(std::max(0.0, 1 - dy * dy)) / (s.kx * c) * (1 + 1e-9) + 1e-12;
        Int32 first = static_cast<Int32>(std::floor((s.u - half) * kStormColumns));
        Int32 last = static_cast<Int32>(std::floor((s.u + half) * kStormColumns));
        if (last - first + 1 >= kStormColumns) first = 0, last = kStormColumns - 1;
        for (Int32 column = first; column <= last; ++column) {
          const Int32 wrapped = (column % kStormColumns + kStormColumns) % kStormColumns;
          visit(static_cast<size_t>(row * kStormColumns + wrapped), static_cast<uint32_t>(i));
        }
      }
    }
  };
  forEachCell([this](size_t cell, uint32_t) { ++cellStart[cell + 1]; });
  for (size_t cell = 0; cell < kCells; ++cell) cellStart[cell + 1] += cellStart[cell];
  cellList.resize(cellStart[kCells]);
  std::vector<uint32_t> fill(cellStart.begin(), cellStart.end() - 1);
  forEachCell([&](size_t cell, uint32_t storm) { cellList[fill[cell]++] = storm; });
}

StormShift StormField::shift(Float u, Float v) const {
  StormShift out{v, 0, Color()};
  const Float uw = u >= 0 && u < 1 ? u : u - std::floor(u);
  if (!(uw == uw) || !(v == v)) return out;
  const size_t cell = static_cast<size_t>(StormRow(v) * kStormColumns + StormColumn(uw));
  const uint32_t begin = cellStart[cell], end = cellStart[cell + 1];
  if (begin == end) return out;

  const Float c = sphere ? nbmath::sin(v * kPi) : 1.0;
  Float shift = 0, remaining = 1, weights = 0;
  Color tint;
  // Every storm sees the undistorted (u, v), so overlapping ones add up continuously.
  for (uint32_t k = begin; k < end; ++k) {
    const Storm& s = storms[cellList[k]];
    const Float x = NearestImage(uw - s.u) * s.kx * c;
    const Float dv = v - s.v;
    const Float y = dv * s.ky;
    const Float r2 = x * x + y * y;
    if (!(r2 < 1)) continue;
    const Float t = 1 - r2;
    const Float angle = s.swirl * (t * t);
    // The turned offset's v less the offset's: exactly 0 where the angle is.
    shift += (x * s.size) * nbmath::sin(angle) + dv * (nbmath::cos(angle) - 1);
    const Float weight = s.strength * (1 - SmoothStep(kStormCoreSquared, 1, r2));
    remaining *= 1 - weight;
    weights += weight;
    tint = tint + weight * s.color;
  }
  out.v = v + shift;
  if (weights > 0) {
    out.weight = 1 - remaining;
    out.color = tint / weights;
  }
  return out;
}
