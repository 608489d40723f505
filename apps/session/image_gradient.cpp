/*
 * Reduces a picture to one mean colour per row, and that column of colours to a small set of
 * linear gradient knots. imageRowMeans builds the profile in sRGB-encoded colour, and profileKnots
 * thins it by greedy splitting. A priority queue holds the stretches between neighbouring knots,
 * and the stretch that strays most from its straight line is split at its worst row. Splitting
 * ends at the knot limit or when no row strays.
 */
#include "session/image_gradient.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <string>

#include "host/image.h"
#include "host/objects.h"
#include "session/errors.h"

namespace nrender {

namespace {

// The rows strictly between knots `a` and `b`, and the one of them farthest from the line
// between the two.
struct Segment {
  size_t a = 0, b = 0;
  size_t farthest = 0;
  double distance = 0;  // 0 when no row lies farther than that, or none lies between
};

// Neighbouring rows leave the loop empty and the distance 0. For values 0, 0.9, 1 in one channel,
// the middle row has t = 0.5, the line gives 0.5 there, and the distance is 0.4.
Segment segment(const std::vector<HostVector>& p, size_t a, size_t b) {
  Segment s{a, b, a, 0.0};
  const double span = static_cast<double>(b - a);
  for (size_t y = a + 1; y < b; ++y) {
    const double t = static_cast<double>(y - a) / span;
    const double dx = std::abs(p[y].x - (p[a].x + (p[b].x - p[a].x) * t));
    const double dy = std::abs(p[y].y - (p[a].y + (p[b].y - p[a].y) * t));
    const double dz = std::abs(p[y].z - (p[a].z + (p[b].z - p[a].z) * t));
    const double d = std::max({dx, dy, dz});
    if (d > s.distance) s.distance = d, s.farthest = y;  // NaN never wins
  }
  return s;
}

// The segment to split first: the farthest row, the upper one on a tie.
struct SplitsLater {
  // std::priority_queue keeps its greatest element on top, so "less" here means "split later".
  bool operator()(const Segment& l, const Segment& r) const {
    if (l.distance != r.distance) return l.distance < r.distance;
    return l.farthest > r.farthest;
  }
};

}  // namespace

std::vector<PresetKnot> profileKnots(const std::vector<HostVector>& profile, int32_t maxKnots) {
  const size_t rows = profile.size();
  std::vector<bool> knot(rows, false);
  if (rows > 0) knot.front() = knot.back() = true;
  size_t count = rows > 1 ? 2 : rows;
  // Both end rows are knots anyway, so the limit starts at 2; the clamp also keeps a negative
  // count from becoming a huge size_t.
  const size_t limit = static_cast<size_t>(std::max(maxKnots, 2));
  std::priority_queue<Segment, std::vector<Segment>, SplitsLater> queue;
  if (rows > 2) queue.push(segment(profile, 0, rows - 1));
  // A top distance of 0 means that no queued stretch has a row left worth a knot.
  while (count < limit && !queue.empty() && queue.top().distance > 0) {
    const Segment s = queue.top();
    queue.pop();
    knot[s.farthest] = true;
    ++count;
    // The new knot lies strictly between the old ends, so both parts are shorter and share it as
    // an end.
    queue.push(segment(profile, s.a, s.farthest));
    queue.push(segment(profile, s.farthest, s.b));
  }

  std::vector<PresetKnot> knots;
  knots.reserve(count);
  for (size_t y = 0; y < rows; ++y) {
    if (!knot[y]) continue;
    PresetKnot k;
    k.color = profile[y];
    // Row centres: 4 rows sit at 0.125, 0.375, 0.625 and 0.875.
    k.position = (static_cast<double>(y) + 0.5) / static_cast<double>(rows);
    k.interpolation = HOST_GRADIENT_INTERP_LINEAR;
    knots.push_back(k);
  }
  return knots;
}

std::vector<HostVector> imageRowMeans(const std::filesystem::path& file, const std::string& where) {
  host::ReadImage read;
  std::string error;
  if (!host::readImage(file, read, error)) throw UsageError(where + ": " + error);
  const host::Image& image = read.image;
  std::vector<HostVector> means;
  means.reserve(static_cast<size_t>(image.height));
  for (int32_t y = 0; y < image.height; ++y) {
    double r = 0, g = 0, b = 0;
    for (int32_t x = 0; x < image.width; ++x) {
      const float* px = image.at(x, y);
      r += px[0], g += px[1], b += px[2];
    }
    const double n = image.width;
    HostVector mean{r / n, g / n, b / n};
    if (!read.srgb) mean = host::colorTransform(mean, HOST_COLORSPACE_LINEAR_TO_SRGB);
    means.push_back(mean);
  }
  return means;
}

}  // namespace nrender
