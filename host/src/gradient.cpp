// Gradients, their prepared render snapshots and the pixel lookup.
#include <algorithm>
#include <cmath>
#include <limits>

#include "host/objects.h"

namespace host {

namespace {

// Bias values at or beyond 0 and 1 would divide by zero in the bias function.
constexpr double kMinBias = 1e-6;
constexpr double kMaxBias = 1.0 - 1e-6;

double safeBias(double bias) {
  if (std::isnan(bias)) return 0.5;
  return std::clamp(bias, kMinBias, kMaxBias);
}

// Knot positions live in [0, 1]; anything else (NaN included) would break the ordering or
// the segment parameter.
double safePosition(double position) {
  if (std::isnan(position)) return 0.0;
  return std::clamp(position, 0.0, 1.0);
}

HostVector lerp(const HostVector& a, const HostVector& b, double t) {
  return HostVector{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
}

double catmullRom(double p0, double p1, double p2, double p3, double t) {
  const double t2 = t * t;
  const double t3 = t2 * t;
  return 0.5 * (2.0 * p1 + (p2 - p0) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t2 +
                (3.0 * p1 - p0 - 3.0 * p2 + p3) * t3);
}

HostVector catmullRom(const HostVector& p0, const HostVector& p1, const HostVector& p2,
                      const HostVector& p3, double t) {
  return HostVector{catmullRom(p0.x, p1.x, p2.x, p3.x, t), catmullRom(p0.y, p1.y, p2.y, p3.y, t),
                    catmullRom(p0.z, p1.z, p2.z, p3.z, t)};
}

}  // namespace

double applyBias(double t, double bias) {
  const double b = safeBias(bias);
  return t / ((1.0 / b - 2.0) * (1.0 - t) + 1.0);
}

const HostGradientRenderData& defaultGradientRenderData() {
  static const HostGradientRenderData data{{
      {HostVector{0, 0, 0}, 0.0, 0.5, HOST_GRADIENT_INTERP_LINEAR},
      {HostVector{1, 1, 1}, 1.0, 0.5, HOST_GRADIENT_INTERP_LINEAR},
  }};
  return data;
}

}  // namespace host

// Direct: a linear scan for the segment among few knots, and no bias function at bias 0.5,
// where it is exactly the identity (t / (0 * (1 - t) + 1) with t in [0, 1]).
template <bool Direct>
[[gnu::always_inline]] inline HostVector HostGradientRenderData::lookup(double position) const {
  if (knots.empty()) return HostVector{0, 0, 0};
  const Knot& first = knots.front();
  const Knot& last = knots.back();
  if (!(position > first.position)) return first.color;  // also NaN
  if (position >= last.position) return last.color;

  // The segment [k_i, k_i+1] with k_i.position <= position < k_i+1.position.
  size_t i;
  if (Direct && knots.size() <= 8) {
    size_t next = 1;
    while (!(position < knots[next].position)) ++next;  // stops at the last knot at the latest
    i = next - 1;
  } else {
    const auto next = std::upper_bound(knots.begin(), knots.end(), position,
                                       [](double p, const Knot& k) { return p < k.position; });
    i = static_cast<size_t>(next - knots.begin()) - 1;
  }
  const Knot& a = knots[i];
  const Knot& b = knots[i + 1];
  double t = (position - a.position) / (b.position - a.position);
  if (!Direct || a.bias != 0.5) t = host::applyBias(t, a.bias);

  switch (a.interpolation) {
    case HOST_GRADIENT_INTERP_CUBICKNOT: {
      const HostVector& before = i > 0 ? knots[i - 1].color : a.color;
      const HostVector& after = i + 2 < knots.size() ? knots[i + 2].color : b.color;
      return host::catmullRom(before, a.color, b.color, after, t);
    }
    case HOST_GRADIENT_INTERP_CUBICBIAS:
    case HOST_GRADIENT_INTERP_SMOOTHKNOT:
      return host::lerp(a.color, b.color, t * t * (3.0 - 2.0 * t));
    case HOST_GRADIENT_INTERP_NONE:
      return a.color;
    case HOST_GRADIENT_INTERP_EXP_UP:
      return host::lerp(a.color, b.color, t * t);
    case HOST_GRADIENT_INTERP_EXP_DOWN:
      return host::lerp(a.color, b.color, 1.0 - (1.0 - t) * (1.0 - t));
    case HOST_GRADIENT_INTERP_LINEARKNOT:
    case HOST_GRADIENT_INTERP_LINEAR:
    default:
      return host::lerp(a.color, b.color, t);
  }
}

HostVector HostGradientRenderData::calcPixel(double position) const {
  return lookup<true>(position);
}

HostVector HostGradientRenderData::calcPixelGeneral(double position) const {
  return lookup<false>(position);
}

int32_t HostGradient::insertKnot(const HostKnot& knot) {
  if (knots_.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  knots_.push_back(knot);
  rebuild();
  return static_cast<int32_t>(knots_.size() - 1);
}

HostKnot HostGradient::knot(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= knots_.size()) return HostKnot{};
  return knots_[static_cast<size_t>(index)];
}

void HostGradient::setKnot(int32_t index, const HostKnot& knot) {
  if (index < 0 || static_cast<size_t>(index) >= knots_.size()) return;
  knots_[static_cast<size_t>(index)] = knot;
  rebuild();
}

void HostGradient::setInt32(int32_t id, int32_t value) {
  settings_[id] = value;
  rebuild();
}

int32_t HostGradient::getInt32(int32_t id, int32_t def) const {
  const auto it = settings_.find(id);
  return it == settings_.end() ? def : it->second;
}

void HostGradient::rebuild() {
  std::vector<HostGradientRenderData::Knot> prepared;
  prepared.reserve(knots_.size());
  for (const HostKnot& k : knots_) {
    prepared.push_back(
        {HostVector{k.color.x * k.brightness, k.color.y * k.brightness, k.color.z * k.brightness},
         host::safePosition(k.position), host::safeBias(k.bias), k.interpolation});
  }
  std::stable_sort(prepared.begin(), prepared.end(),
                   [](const HostGradientRenderData::Knot& a,
                      const HostGradientRenderData::Knot& b) { return a.position < b.position; });
  linearPrepared_.knots = prepared;
  for (HostGradientRenderData::Knot& k : linearPrepared_.knots) {
    k.color = host::colorTransform(k.color, HOST_COLORSPACE_SRGB_TO_LINEAR);
  }
  prepared_.knots = std::move(prepared);
}
