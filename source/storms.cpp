// A storm is an oval about its centre (u, v): in its round frame, x = du * 2c / aspect and
// y = dv, with du the u offset to the nearest image and c the cosine of the latitude on the
// sphere (1 on the map), it is the disc of radius `size`. Inside it the latitude sampled
// turns about the centre by swirl * (1 - r^2)^2 (r the radius over size), so the belts wrap
// around it, and its colour is blended in, whole out to kStormCore and fading to the edge.
// The storms move the position the flow then reads, so the flowed bands wind about the core
// while the outline and the colour stay the undistorted oval. Around the oval a collar
// deflects the bands: their latitude offset from the centre is scaled by 1 - collar inside
// and by 1 - collar h outside, with h = ((1/r^2 - 1/R^2) / (1 - 1/R^2))^2 falling from 1 at
// the edge to 0 at the collar's reach R, so that the bands crowd round the oval. Rings blend the
// inner latitude towards one of the radius alone and shade the colour; a wake stirs the latitude by
// noise downstream; a rim shades the edge.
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
// Placed storms after the main one, and the layout of each one's block of IDs.
constexpr Int32 kPlacedStorms = 4;
constexpr Int32 kPlacedBlock = 12;
static_assert(NIMBARA_STORM_3 - NIMBARA_STORM_2 == kPlacedBlock &&
              NIMBARA_STORM_5 == NIMBARA_STORM_2 + 3 * kPlacedBlock &&
              NIMBARA_STORM_2_RIM == NIMBARA_STORM_2 + kPlacedBlock - 1);
// Rings and the rim: the rings fade out from this squared radius to the edge; the rim covers
// squared radii within kRimWidth of the edge.
constexpr Float kRingFade2 = 0.36;
constexpr Float kRingShade = 0.5;     // the most the rings take from the storm's colour
constexpr Float kRingLatitude = 0.5;  // the rings' latitude swing, in radii
constexpr Float kRimWidth = 0.3;
// The wake: it starts on the downstream half of the edge, reaches this far across (radii,
// widening to kWakeWiden more at its end) and stirs with noise of this frequency per radius.
constexpr Float kWakeEdge2 = 1.6;
constexpr Float kWakeWidth = 0.7;
constexpr Float kWakeWiden = 0.5;
constexpr Float kWakeFrequency = 1.7;
constexpr Float kWakeAmplitude = 1.5;  // in radii, at wake 1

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

Float Clamped(Float x, Float lo, Float hi) {
  return x > lo ? (x < hi ? x : hi) : lo;  // NaN gives lo
}

// The IDs of one storm's block: switch, centre, size, shape, colour.
struct StormIds {
  Int32 on, u, v, size, aspect, swirl, color, strength, collar, rings, wake, rim;
};

StormIds PlacedIds(Int32 n) {
  const Int32 b = NIMBARA_STORM_2 + n * kPlacedBlock;
  return {b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11};
}

constexpr StormIds kMainIds{NIMBARA_MAIN_STORM,        NIMBARA_MAIN_STORM_U,
                            NIMBARA_MAIN_STORM_V,      NIMBARA_MAIN_STORM_SIZE,
                            NIMBARA_MAIN_STORM_ASPECT, NIMBARA_MAIN_STORM_SWIRL,
                            NIMBARA_MAIN_STORM_COLOR,  NIMBARA_MAIN_STORM_COLOR_STRENGTH,
                            NIMBARA_MAIN_STORM_COLLAR, NIMBARA_MAIN_STORM_RINGS,
                            NIMBARA_MAIN_STORM_WAKE,   NIMBARA_MAIN_STORM_RIM};

// Where the placed storms sit until moved: spread over both hemispheres.
constexpr Float kPlacedU[kPlacedStorms] = {0.15, 0.35, 0.7, 0.85};
constexpr Float kPlacedV[kPlacedStorms] = {0.38, 0.7, 0.33, 0.66};

// Storm noise: three octaves of the host's signed noise.
Float WakeNoise(Float x, Float y, Float z) {
  Float sum = 0, amplitude = 1, frequency = 1;
  for (Int32 i = 0; i < 3; ++i, amplitude *= 0.5, frequency *= 2.03) {
    sum += amplitude * SNoise(Vector(x * frequency, y * frequency, z + 5.1 * i));
  }
  return sum;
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
  data.SetFloat(NIMBARA_STORM_SIZE_MIN, 0);
  data.SetFloat(NIMBARA_STORM_COLLAR, 0);
  data.SetFloat(NIMBARA_STORM_COLLAR_REACH, 3);
  data.SetFloat(NIMBARA_STORM_RINGS, 0);
  data.SetFloat(NIMBARA_STORM_RING_COUNT, 3);
  data.SetFloat(NIMBARA_STORM_WAKE, 0);
  data.SetFloat(NIMBARA_STORM_WAKE_LENGTH, 4);
  data.SetFloat(NIMBARA_STORM_RIM, 0);
  // Off, the main storm takes the scattered storms' aspect, swirl and strength, as it always
  // did.
  data.SetBool(NIMBARA_MAIN_STORM_OWN_SHAPE, false);
  const auto shapeDefaults = [&](const StormIds& ids) {
    data.SetFloat(ids.aspect, 2);
    data.SetFloat(ids.swirl, 3);
    data.SetFloat(ids.strength, 0.6);
    data.SetFloat(ids.collar, 0);
    data.SetFloat(ids.rings, 0);
    data.SetFloat(ids.wake, 0);
    data.SetFloat(ids.rim, 0);
  };
  shapeDefaults(kMainIds);
  for (Int32 n = 0; n < kPlacedStorms; ++n) {
    const StormIds ids = PlacedIds(n);
    data.SetBool(ids.on, false);
    data.SetFloat(ids.u, kPlacedU[n]);
    data.SetFloat(ids.v, kPlacedV[n]);
    data.SetFloat(ids.size, 0.03);
    data.SetVector(ids.color, Vector(1, 1, 1));
    shapeDefaults(ids);
  }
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
      storm.aspect = aspect;
      storm.kx = kMapWidth / (aspect * storm.size);
      storm.ky = 1 / storm.size;
      return true;
    }
  }
  return false;
}

void StormField::shape(Storm& s, const Shape& shape, Float wakeSide) const {
  s.swirl = shape.swirl;
  s.strength = shape.strength;
  s.collar = shape.collar;
  s.rings = shape.rings;
  s.rim = shape.rim;
  s.wakeSide = wakeSide;
  s.reach2 = 1;
  if (s.collar > 0) s.reach2 = collarReach2;
  if (s.rim != 0) s.reach2 = std::max(s.reach2, 1 + kRimWidth);
  if (shape.wake > 0) {
    // No longer than keeps the wake within half the planet's width at its latitudes, so that
    // the offsets to the storm stay continuous over it.
    Float c = 1;
    if (sphere) {
      const Float top = s.v - s.size * kWakeWidth * (1 + kWakeWiden);
      const Float bottom = s.v + s.size * kWakeWidth * (1 + kWakeWiden);
      c = top > 0 && bottom < 1 ? std::min(nbmath::sin(top * kPi), nbmath::sin(bottom * kPi)) : 0.0;
    }
    const Float longest = 0.45 * s.kx * c - 1;
    const Float length = std::min(wakeLength, longest);
    if (length > 0) {
      s.wake = shape.wake;
      s.wakeLength = length;
      const Float across = kWakeWidth * (1 + kWakeWiden);
      s.reach2 = std::max(s.reach2, (1 + length) * (1 + length) + across * across);
    }
  }
  s.reach = std::sqrt(s.reach2);
}

void StormField::place(const ParameterContainer& data, bool linearColors,
                       const PlanetSettings& planet) {
  const auto color = [&](Int32 id) {
    const Color c = data.GetVector(id);
    return linearColors ? TransformColor(c, COLORSPACETRANSFORMATION::SRGB_TO_LINEAR) : c;
  };
  const auto aspectOf = [&](Int32 id) {
    const Float set = data.GetFloat(id);
    return set > 0.01 ? set : 0.01;  // and NaN
  };
  const auto swirlOf = [&](Int32 id) {
    const Float set = data.GetFloat(id);
    return std::isfinite(set) ? set : 0.0;
  };
  const auto strengthOf = [&](Int32 id) {
    const Float set = data.GetFloat(id);
    return set > 0 ? std::min(set, 2.0) : 0.0;  // and NaN
  };
  // The shape that the IDs of a storm's block give.
  const auto shapeOf = [&](const StormIds& ids) {
    return Shape{aspectOf(ids.aspect),
                 swirlOf(ids.swirl),
                 strengthOf(ids.strength),
                 Clamped(data.GetFloat(ids.collar), 0, 0.95),
                 Clamped(data.GetFloat(ids.rings), 0, 1),
                 Clamped(data.GetFloat(ids.wake), 0, 2),
                 Clamped(data.GetFloat(ids.rim), -1, 1)};
  };
  const Shape scattered = shapeOf(StormIds{
      0, 0, 0, 0, NIMBARA_STORM_ASPECT, NIMBARA_STORM_SWIRL, 0, NIMBARA_STORM_COLOR_STRENGTH,
      NIMBARA_STORM_COLLAR, NIMBARA_STORM_RINGS, NIMBARA_STORM_WAKE, NIMBARA_STORM_RIM});
  const Float aspect = scattered.aspect;

  const Float collarReach = Clamped(data.GetFloat(NIMBARA_STORM_COLLAR_REACH), 1.5, 8);
  collarReach2 = collarReach * collarReach;
  collarReachInverse2 = 1 / collarReach2;
  ringCount = Clamped(data.GetFloat(NIMBARA_STORM_RING_COUNT), 1, 12);
  wakeLength = Clamped(data.GetFloat(NIMBARA_STORM_WAKE_LENGTH), 1, 16);
  // Downstream is the way the drift carries the band at the storm's centre; east without one.
  const Float driftSpeed = data.GetFloat(NIMBARA_DRIFT_SPEED);
  const Float driftJets = data.GetFloat(NIMBARA_DRIFT_JETS);
  const auto sideAt = [&](Float v) {
    return driftSpeed * nbmath::cos(driftJets * kPi * (v - 0.5)) < 0 ? -1.0 : 1.0;
  };

  // Placement ignores the drift, so the same storms are found in every frame.
  const auto clearOfOthers = [&](const Storm& s) {
    for (const Storm& t : storms) {
      const Float c = sphere ? nbmath::sin((s.v + t.v) * 0.5 * kPi) : 1.0;
      const Float x = NearestImage(s.u - t.u) * kMapWidth * c / ((s.aspect + t.aspect) / 2);
      const Float y = s.v - t.v;
      const Float reach = (s.size + t.size) * (1 - kStormOverlap);
      if (x * x + y * y < reach * reach) return false;
    }
    return true;
  };

  const Int32 count = std::clamp(data.GetInt32(NIMBARA_STORM_COUNT), 0, kMaxStorms);
  bool placed[1 + kPlacedStorms] = {data.GetBool(NIMBARA_MAIN_STORM)};
  bool anyPlaced = placed[0];
  for (Int32 n = 0; n < kPlacedStorms; ++n) {
    placed[1 + n] = data.GetBool(PlacedIds(n).on);
    anyPlaced = anyPlaced || placed[1 + n];
  }
  if (count == 0 && !anyPlaced) return;
  storms.reserve(static_cast<size_t>(count) + 1 + kPlacedStorms);

  // The placed storms, the main one first; the main one takes the scattered storms' shape
  // unless it has its own.
  for (Int32 n = 0; n <= kPlacedStorms; ++n) {
    if (!placed[n]) continue;
    const StormIds ids = n == 0 ? kMainIds : PlacedIds(n - 1);
    Shape own = shapeOf(ids);
    if (n == 0 && !data.GetBool(NIMBARA_MAIN_STORM_OWN_SHAPE)) {
      own.aspect = scattered.aspect;
      own.swirl = scattered.swirl;
      own.strength = scattered.strength;
    }
    const Float u = data.GetFloat(ids.u);
    Storm s{};
    s.u = u - std::floor(u);
    s.v = data.GetFloat(ids.v);
    s.size = data.GetFloat(ids.size);
    s.color = color(ids.color);
    if (fit(s, own.aspect)) {
      shape(s, own, sideAt(s.v));
      s.wakeNoise = 37.7 * static_cast<Float>(n + 1);
      storms.push_back(s);
    }
  }

  Float latMin = data.GetFloat(NIMBARA_STORM_LATITUDE_MIN);
  Float latMax = data.GetFloat(NIMBARA_STORM_LATITUDE_MAX);
  if (latMin > latMax) std::swap(latMin, latMax);
  // v runs from the north pole (0) to the south pole (1).
  const Float vNorth = std::clamp((90 - latMax) / 180, 0.0, 1.0);
  const Float vSouth = std::clamp((90 - latMin) / 180, 0.0, 1.0);
  const Float size = data.GetFloat(NIMBARA_STORM_SIZE);
  const Float spread = std::clamp(data.GetFloat(NIMBARA_STORM_SIZE_SPREAD), 0.0, 1.0);
  // The floor keeps the smallest of a wide spread from shrinking to specks.
  const Float sizeMin = Clamped(data.GetFloat(NIMBARA_STORM_SIZE_MIN), 0, 0.25);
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
      if (s.size < sizeMin) s.size = sizeMin;
      s.color = scatteredColor;
      if (fit(s, aspect) && clearOfOthers(s)) {
        shape(s, scattered, sideAt(s.v));
        s.wakeNoise = 37.7 * static_cast<Float>(kPlacedStorms + 2 + i);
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
      // Everything the storm changes lies within its reach, an oval `reach` times its own.
      const Float top = s.v - s.size * s.reach, bottom = s.v + s.size * s.reach;
      const Int32 lastRow = StormRow(bottom);
      for (Int32 row = StormRow(top); row <= lastRow; ++row) {
        // The oval's widest reach within the row: at the row's latitude nearest the centre
        // and, on the sphere, nearest the pole.
        const Float a = row == 0 ? top : std::max(top, static_cast<Float>(row) / kStormRows);
        const Float b = row == kStormRows - 1
                            ? bottom
                            : std::min(bottom, static_cast<Float>(row + 1) / kStormRows);
        const Float c = sphere ? std::min(nbmath::sin(a * kPi), nbmath::sin(b * kPi)) : 1.0;
        const Float dy = (s.v < a ? a - s.v : s.v > b ? s.v - b : 0) * s.ky / s.reach;
        const Float half =
            std::sqrt(std::max(0.0, 1 - dy * dy)) * s.reach / (s.kx * c) * (1 + 1e-9) + 1e-12;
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
  StormShift out{u, v, 0, Color()};
  const Float uw = u >= 0 && u < 1 ? u : u - std::floor(u);
  if (!(uw == uw) || !(v == v)) return out;
  const size_t cell = static_cast<size_t>(StormRow(v) * kStormColumns + StormColumn(uw));
  const uint32_t begin = cellStart[cell], end = cellStart[cell + 1];
  if (begin == end) return out;

  const Float c = sphere ? nbmath::sin(v * kPi) : 1.0;
  Float shiftU = 0, shift = 0, remaining = 1, weights = 0;
  Color tint;
  const auto blend = [&](Float weight, const Color& color) {
    remaining *= 1 - weight;
    weights += weight;
    tint = tint + weight * color;
  };
  // Every storm sees the undistorted (u, v), so overlapping ones add up continuously.
  for (uint32_t k = begin; k < end; ++k) {
    const Storm& s = storms[cellList[k]];
    const Float x = NearestImage(uw - s.u) * s.kx * c;
    const Float dv = v - s.v;
    const Float y = dv * s.ky;
    const Float r2 = x * x + y * y;
    if (!(r2 < s.reach2)) continue;
    out.moved = true;
    if (r2 < 1) {
      const Float t = 1 - r2;
      const Float angle = s.swirl * (t * t);
      const Float sine = nbmath::sin(angle), cosine = nbmath::cos(angle);
      // The latitude offset as the collar scales it, in radii.
      const Float yc = s.collar > 0 ? y * (1 - s.collar) : y;
      Float weight = s.strength * (1 - SmoothStep(kStormCoreSquared, 1, r2));
      if (s.collar == 0 && s.rings == 0) {
        // The turned offset's v less the offset's: exactly 0 where the angle is.
        shift += (x * s.size) * sine + dv * (cosine - 1);
      } else {
        Float turned = yc * cosine + x * sine;
        if (s.rings > 0) {
          // Towards a latitude of the radius alone, fading out before the edge, and the
          // colour shaded in step.
          const Float wave = nbmath::cos(2 * kPi * ringCount * std::sqrt(r2));
          const Float ring = s.rings * (1 - SmoothStep(kRingFade2, 1, r2));
          const Float target = (1 - s.collar) * kRingLatitude * wave;
          turned += ring * (target - turned);
          weight *= 1 - ring * kRingShade * 0.5 * (1 - wave);
        }
        shift += turned * s.size - dv;
      }
      // The turn moves u too, which the flow reads.
      shiftU += (x * (cosine - 1) - yc * sine) / (s.kx * c);
      blend(weight, s.color);
    } else if (s.collar > 0 && r2 < collarReach2) {
      // Outside, the bands crowd round the oval as streamlines round an obstacle: the
      // offset's scale rises from 1 - collar at the edge to 1 at the reach, steepest at the
      // edge and with no step in value there or in value or slope at the reach.
      const Float q = (1 / r2 - collarReachInverse2) / (1 - collarReachInverse2);
      shift -= s.collar * (q * q) * dv;
    }
    if (s.wake > 0 && r2 > 1) {
      const Float along = x * s.wakeSide;
      const Float width = kWakeWidth * (1 + kWakeWiden * Clamped(along / (1 + s.wakeLength), 0, 1));
      const Float envelope = SmoothStep(1, kWakeEdge2, r2) * SmoothStep(0, 1, along) *
                             (1 - SmoothStep(1, 1 + s.wakeLength, along)) *
                             (1 - SmoothStep(0, width * width, y * y));
      if (envelope > 0) {
        const Float n = WakeNoise(x * kWakeFrequency, y * (2 * kWakeFrequency), s.wakeNoise);
        shift += s.wake * kWakeAmplitude * s.size * envelope * n;
      }
    }
    if (s.rim != 0) {
      const Float q = (r2 - 1) / kRimWidth;
      if (q * q < 1) {
        const Float bump = (1 - q * q) * (1 - q * q);
        blend(std::abs(s.rim) * bump, s.rim < 0 ? Color(0, 0, 0) : Color(1, 1, 1));
      }
    }
  }
  out.u = u + shiftU;
  out.v = v + shift;
  if (weights > 0) {
    out.weight = 1 - remaining;
    out.color = tint / weights;
  }
  return out;
}
