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

// Cubic Hermite basis on s in [0, 1]: values y0, y1 and slopes d0, d1 per unit of s.
double hermite(double y0, double y1, double d0, double d1, double s) {
  const double s2 = s * s;
  const double s3 = s2 * s;
  return (2.0 * s3 - 3.0 * s2 + 1.0) * y0 + (s3 - 2.0 * s2 + s) * d0 + (3.0 * s2 - 2.0 * s3) * y1 +
         (s3 - s2) * d1;
}

// The monotone slope (per unit of position) at an inner knot from the secants either side,
// over spans h0 (before) and h1 (after): 0 at a local extremum or a flat side, otherwise the
// weighted harmonic mean of Fritsch and Butland, which is at most three times the smaller
// secant, so neither neighbouring segment overshoots its knots.
double monotoneSlope(double y0, double y1, double y2, double h0, double h1) {
  if (!(h0 > 0.0) || !(h1 > 0.0)) return 0.0;
  const double d0 = (y1 - y0) / h0;
  const double d1 = (y2 - y1) / h1;
  if (!(d0 * d1 > 0.0)) return 0.0;
  const double w0 = 2.0 * h1 + h0;
  const double w1 = h1 + 2.0 * h0;
  const double m = (w0 + w1) / (w0 / d0 + w1 / d1);
  return std::isfinite(m) ? m : 0.0;
}

// The per-channel slopes at knot k. The first and last knot get slope 0: beyond them the
// gradient holds their colour, so the slope stays continuous there too.
HostVector knotSlope(const std::vector<HostGradientRenderData::Knot>& knots, size_t k) {
  if (k == 0 || k + 1 >= knots.size()) return HostVector{0, 0, 0};
  const HostGradientRenderData::Knot& a = knots[k - 1];
  const HostGradientRenderData::Knot& b = knots[k];
  const HostGradientRenderData::Knot& c = knots[k + 1];
  const double h0 = b.position - a.position;
  const double h1 = c.position - b.position;
  return HostVector{monotoneSlope(a.color.x, b.color.x, c.color.x, h0, h1),
                    monotoneSlope(a.color.y, b.color.y, c.color.y, h0, h1),
                    monotoneSlope(a.color.z, b.color.z, c.color.z, h0, h1)};
}

// Bias-aware cubic from 0 to 1: two cubic pieces, flat at both ends, that meet at
// t = 1 - bias with value 0.5 and slope 1.5 (where the bias puts the midpoint for every other
// type, since applyBias(1 - bias, bias) = 0.5). The curve has a continuous slope, rises
// monotonically for every bias, and at bias 0.5 is the plain cubic 3t^2 - 2t^3.
double biasedCubic(double t, double bias) {
  if (bias == 0.5) return t * t * (3.0 - 2.0 * t);
  const double mid = 1.0 - bias;  // in (0, 1), bias being safe
  if (t < mid) return 0.5 * hermite(0.0, 1.0, 0.0, 3.0 * mid, t / mid);
  return 0.5 + 0.5 * hermite(0.0, 1.0, 3.0 * (1.0 - mid), 0.0, (t - mid) / (1.0 - mid));
}

// Hermite through the knots of segment i with monotone slopes from the neighbouring knots,
// scaled from position to segment units; the bias warps t as for the other types. Out of
// line: it needs registers and stack that the other types would otherwise pay for too.
[[gnu::noinline]] HostVector cubicKnot(const std::vector<HostGradientRenderData::Knot>& knots,
                                       size_t i, double span, double t) {
  const HostGradientRenderData::Knot& a = knots[i];
  const HostGradientRenderData::Knot& b = knots[i + 1];
  const HostVector ma = knotSlope(knots, i);
  const HostVector mb = knotSlope(knots, i + 1);
  return HostVector{hermite(a.color.x, b.color.x, ma.x * span, mb.x * span, t),
                    hermite(a.color.y, b.color.y, ma.y * span, mb.y * span, t),
                    hermite(a.color.z, b.color.z, ma.z * span, mb.z * span, t)};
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

namespace host {
namespace {

// The types that need no function of their own, at parameter t of segment [a, b].
[[gnu::always_inline]] inline HostVector interpolate(const HostGradientRenderData::Knot& a,
                                                     const HostGradientRenderData::Knot& b,
                                                     double t) {
  switch (a.interpolation) {
    case HOST_GRADIENT_INTERP_SMOOTHKNOT:
      return lerp(a.color, b.color, t * t * (3.0 - 2.0 * t));
    case HOST_GRADIENT_INTERP_NONE:
      return a.color;
    case HOST_GRADIENT_INTERP_EXP_UP:
      return lerp(a.color, b.color, t * t);
    case HOST_GRADIENT_INTERP_EXP_DOWN:
      return lerp(a.color, b.color, 1.0 - (1.0 - t) * (1.0 - t));
    case HOST_GRADIENT_INTERP_LINEARKNOT:
    case HOST_GRADIENT_INTERP_LINEAR:
    default:
      return lerp(a.color, b.color, t);
  }
}

}  // namespace
}  // namespace host

// Direct: a linear scan for the segment among few knots, and no bias function at bias 0.5,
// where it is exactly the identity (t / (0 * (1 - t) + 1) with t in [0, 1]). A segment that
// needs a function call (another bias, the cubic types) goes to the general lookup, so that
// the direct one calls nothing and saves no registers.
template <bool Direct>
[[gnu::always_inline]] inline HostVector HostGradientRenderData::lookup(double position) const {
  if (knots.empty()) return HostVector{0, 0, 0};
  const Knot& first = knots.front();
  const Knot& last = knots.back();
  if (!(position > first.position)) return first.color;  // also NaN
  if (position >= last.position) return last.color;

  // The segment [k_i, k_i+1] with k_i.position <= position < k_i+1.position.
  size_t i;
  if (Direct && knots.size() == 2) {
    i = 0;
  } else if (Direct && knots.size() <= 8) {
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
  if constexpr (Direct) {
    if (a.bias != 0.5 || a.interpolation == HOST_GRADIENT_INTERP_CUBICKNOT ||
        a.interpolation == HOST_GRADIENT_INTERP_CUBICBIAS) {
      return calcPixelGeneral(position);
    }
    // The division is the longest step of a lookup, and a span of 1 (the whole range between
    // two knots, as in the default gradients) needs none: x / 1 is x.
    const double offset = position - a.position, span = b.position - a.position;
    if (span == 1.0) return host::interpolate(a, b, offset);
    return host::interpolate(a, b, offset / span);
  } else {
    const double span = b.position - a.position;
    const double unbiased = (position - a.position) / span;
    const double t = host::applyBias(unbiased, a.bias);
    switch (a.interpolation) {
      case HOST_GRADIENT_INTERP_CUBICKNOT:
        return host::cubicKnot(knots, i, span, t);
      case HOST_GRADIENT_INTERP_CUBICBIAS:
        return host::lerp(a.color, b.color, host::biasedCubic(unbiased, a.bias));
      default:
        return host::interpolate(a, b, t);
    }
  }
}

HostVector HostGradientRenderData::calcPixel(double position) const {
  return lookup<true>(position);
}

[[gnu::noinline]] HostVector HostGradientRenderData::calcPixelGeneral(double position) const {
  return lookup<false>(position);
}

namespace {

constexpr size_t kMaxKnots = static_cast<size_t>(std::numeric_limits<int32_t>::max());

HostGradientRenderData::Knot preparedKnot(const HostKnot& k) {
  return {HostVector{k.color.x * k.brightness, k.color.y * k.brightness, k.color.z * k.brightness},
          host::safePosition(k.position), host::safeBias(k.bias), k.interpolation};
}

HostGradientRenderData::Knot linearKnot(HostGradientRenderData::Knot k) {
  k.color = host::colorTransform(k.color, HOST_COLORSPACE_SRGB_TO_LINEAR);
  return k;
}

}  // namespace

int32_t HostGradient::insertKnot(const HostKnot& knot) {
  if (knots_.size() >= kMaxKnots) return -1;
  knots_.push_back(knot);
  // The snapshot is the knots stably sorted by position. The new knot comes last in their
  // order, so the sort would put it after every knot at or before its position: there.
  const HostGradientRenderData::Knot k = preparedKnot(knot);
  std::vector<HostGradientRenderData::Knot>& knots = prepared_.knots;
  const auto at = std::upper_bound(
      knots.begin(), knots.end(), k.position,
      [](double p, const HostGradientRenderData::Knot& other) { return p < other.position; });
  const auto offset = at - knots.begin();
  knots.insert(at, k);
  linearPrepared_.knots.insert(linearPrepared_.knots.begin() + offset, linearKnot(k));
  return static_cast<int32_t>(knots_.size() - 1);
}

bool HostGradient::setKnots(std::vector<HostKnot> knots) {
  if (knots.size() > kMaxKnots) return false;
  knots_ = std::move(knots);
  rebuild();
  return true;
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
  for (const HostKnot& k : knots_) prepared.push_back(preparedKnot(k));
  std::stable_sort(prepared.begin(), prepared.end(),
                   [](const HostGradientRenderData::Knot& a,
                      const HostGradientRenderData::Knot& b) { return a.position < b.position; });
  linearPrepared_.knots.clear();
  linearPrepared_.knots.reserve(prepared.size());
  for (const HostGradientRenderData::Knot& k : prepared) {
    linearPrepared_.knots.push_back(linearKnot(k));
  }
  prepared_.knots = std::move(prepared);
}
