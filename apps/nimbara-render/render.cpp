/*
 * Renders a flat texture or a lit sphere through the host's function table and turns the linear
 * result into values for a PNG. A Renderer is used in the order prepare, render, release: prepare
 * hands setup_ to the shader, render spreads the rows over threads, and pixel averages the samples
 * of one pixel. The object is only read during render, so the threads share it without a lock.
 * Sphere pixels carry color multiplied by coverage, which encodeForPng divides out again.
 */
#include "render.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nrender {

namespace {

// TBB gives a negative index to a thread outside an arena; it becomes 0 so that the shader is not
// handed a negative thread index.
int32_t currentThreadIndex() {
  const int index = tbb::this_task_arena::current_thread_index();
  return index < 0 ? 0 : index;
}

}  // namespace

Renderer::Renderer(const HostTable& table, HostNode* shader, const ViewOptions& view)
    : table_(table), shader_(shader), view_(view) {
  const HostVector& l = view.light;
  const double length = std::sqrt(l.x * l.x + l.y * l.y + l.z * l.z);
  // A light of zero or non-finite length leaves light_ at its initial value, since dividing by
  // that length gives no direction.
  if (length > 0 && std::isfinite(length))
    light_ = HostVector{l.x / length, l.y / length, l.z / length};
  cx_ = view.width * 0.5;
  cy_ = view.height * 0.5;
  // Leaves a margin around the sphere: a 100x50 view gives a radius of 24 around (50, 25).
  radius_ = 0.48 * std::min(view.width, view.height);
}

Renderer::~Renderer() {
  release();
}

bool Renderer::prepare(host::Document& document, std::string& error) {
  release();
  setup_ = host::renderSetupForDocument(document);
  setup_.xres = view_.width;
  setup_.yres = view_.height;
  // Set before the call so that a preparation that fails is released too.
  prepared_ = true;
  const int32_t result = table_.shaderPrepareRender(shader_, &setup_);
  if (result == HOST_INITRENDER_OK) return true;
  switch (result) {
    case HOST_INITRENDER_OUTOFMEMORY:
      error = "the shader ran out of memory preparing the render";
      break;
    case HOST_INITRENDER_ASSETMISSING:
      error = "the shader is missing an asset";
      break;
    case HOST_INITRENDER_USERBREAK:
      error = "the shader's preparation was cancelled";
      break;
    default:
      error = "the shader failed to prepare the render (" + std::to_string(result) + ")";
      break;
  }
  return false;
}

// The flag makes a repeated call do nothing, which prepare() and the destructor rely on.
void Renderer::release() {
  if (!prepared_) return;
  table_.shaderReleaseRender(shader_);
  table_.renderSetupRelease(&setup_);
  prepared_ = false;
}

HostVector Renderer::sample(HostVector position, int32_t threadIndex) const {
  HostSampleContext context{};
  context.position = position;
  context.threadIndex = threadIndex;
  return table_.shaderSample(shader_, &context);
}

// The front of the unit sphere at screen offset (nx, ny), y up, the viewer on +z. The
// texture wraps around with u the longitude (0.5 facing the viewer, growing to the right)
// and v running from the north pole (0) to the south pole (1).
HostVector Renderer::sampleSphere(double nx, double ny, int32_t threadIndex) const {
  // Rounding at the rim can push the difference just below zero; the clamp keeps the root from
  // becoming NaN.
  const double nz = std::sqrt(std::max(0.0, 1.0 - nx * nx - ny * ny));
  // The center (nx = 0, nz = 1) gives u = 0.5, the right rim (nx = 1, nz = 0) gives 0.5 + 0.25 =
  // 0.75.
  double u = 0.5 + std::atan2(nx, nz) / (2.0 * std::numbers::pi);
  if (u >= 1.0) u -= 1.0;
  const double v = std::acos(std::clamp(ny, -1.0, 1.0)) / std::numbers::pi;
  HostSampleContext context{};
  context.position = HostVector{u, v, 0.0};
  context.normal = HostVector{nx, ny, nz};
  context.view = HostVector{0.0, 0.0, 1.0};
  context.hasNormal = 1;
  context.hasView = 1;
  context.threadIndex = threadIndex;
  const HostVector c = table_.shaderSample(shader_, &context);
  const double lambert = std::max(0.0, nx * light_.x + ny * light_.y + nz * light_.z);
  const double shade = view_.ambient + (1.0 - view_.ambient) * lambert;
  return HostVector{c.x * shade, c.y * shade, c.z * shade};
}

// Averages a grid of evenly spread samples. With samples = 2 in the Texture view, pixel 0 is
// sampled at the offsets 0.25 and 0.75 on each axis and the sum is divided by 4.
Pixel Renderer::pixel(int32_t x, int32_t y, int32_t threadIndex) const {
  Pixel p;
  const int32_t base = std::max(1, view_.samples);
  if (view_.kind == ViewKind::Texture) {
    const double n = base;
    for (int32_t j = 0; j < base; ++j) {
      for (int32_t i = 0; i < base; ++i) {
        const double u = (x + (i + 0.5) / n) / view_.width;
        const double v = (y + (j + 0.5) / n) / view_.height;
        const HostVector c = sample(HostVector{u, v, 0.0}, threadIndex);
        p.rgb.x += c.x;
        p.rgb.y += c.y;
        p.rgb.z += c.z;
      }
    }
    const double count = n * n;
    p.rgb = HostVector{p.rgb.x / count, p.rgb.y / count, p.rgb.z / count};
    return p;
  }

  // Pixels the silhouette crosses get at least kEdgeSamples per axis; pixels wholly
  // outside are background.
  const double dx = x + 0.5 - cx_;
  const double dy = y + 0.5 - cy_;
  const double distance = std::sqrt(dx * dx + dy * dy);
  // Half the diagonal of a pixel, sqrt(2)/2 rounded up: an outline farther than this from the
  // pixel's center cannot cross it.
  constexpr double kHalfDiagonal = 0.7072;
  if (distance >= radius_ + kHalfDiagonal) {
    p.alpha = 0;
    return p;
  }
  const bool edge = distance > radius_ - kHalfDiagonal;
  const int32_t grid = edge ? std::max(base, kEdgeSamples) : base;
  const double n = grid;
  int32_t hits = 0;
  for (int32_t j = 0; j < grid; ++j) {
    for (int32_t i = 0; i < grid; ++i) {
      const double nx = (x + (i + 0.5) / n - cx_) / radius_;
      const double ny = (cy_ - (y + (j + 0.5) / n)) / radius_;
      if (nx * nx + ny * ny > 1.0) continue;
      const HostVector c = sampleSphere(nx, ny, threadIndex);
      p.rgb.x += c.x;
      p.rgb.y += c.y;
      p.rgb.z += c.z;
      ++hits;
    }
  }
  // Divides by all grid points, not by the hits, so the color comes out multiplied by coverage:
  // with 16 of 64 points hit, alpha is 0.25 and the color a quarter of the surface's average.
  const double count = n * n;
  p.rgb = HostVector{p.rgb.x / count, p.rgb.y / count, p.rgb.z / count};
  p.alpha = hits / count;
  return p;
}

Region Renderer::area() const {
  if (view_.region.width > 0 && view_.region.height > 0) return view_.region;
  return Region{0, 0, view_.width, view_.height};
}

// Call it after prepare() has succeeded. It returns false when cancelled, and `out` may then lack
// rows.
bool Renderer::render(int32_t threads, Progress* progress, const std::atomic<bool>& cancel,
                      host::Image& out) const {
  const bool alpha = view_.kind == ViewKind::Sphere;
  const Region r = area();
  out = host::Image(r.width, r.height, alpha ? 4 : 3);
  tbb::task_arena arena(std::max(1, threads));
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<int32_t>(0, r.height, 1),
        [&](const tbb::blocked_range<int32_t>& rows) {
          const int32_t thread = currentThreadIndex();
          for (int32_t y = rows.begin(); y != rows.end(); ++y) {
            // The grain of 1 and the simple partitioner make each task a single row, so a cancel
            // is noticed before the next row starts.
            if (cancel.load(std::memory_order_relaxed)) return;
            float* row = out.at(0, y);
            for (int32_t x = 0; x < r.width; ++x) {
              // Pixels keep the coordinates they have in the whole picture.
              const Pixel p = pixel(r.x + x, r.y + y, thread);
              float* dst = row + static_cast<size_t>(x) * out.channels;
              dst[0] = static_cast<float>(p.rgb.x);
              dst[1] = static_cast<float>(p.rgb.y);
              dst[2] = static_cast<float>(p.rgb.z);
              if (alpha) dst[3] = static_cast<float>(p.alpha);
            }
            if (progress != nullptr) progress->rowDone();
          }
        },
        tbb::simple_partitioner());
  });
  return !cancel.load();
}

host::Image encodeForPng(const host::Image& linear, bool toSrgb, const HostTable& table,
                         int32_t threads) {
  host::Image out = linear;
  // Rows are independent; the sRGB curve's pow calls make this worth spreading over threads.
  tbb::task_arena arena(std::max(1, threads));
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, out.height), [&](const auto& rows) {
      for (int32_t y = rows.begin(); y != rows.end(); ++y) {
        for (int32_t x = 0; x < out.width; ++x) {
          float* p = out.at(x, y);
          HostVector c{p[0], p[1], p[2]};
          if (out.channels == 4) {
            const double a = p[3];
            // Alpha is divided out before the sRGB curve, because the curve is not linear and
            // would shift the color of partly covered pixels. Uncovered pixels become black
            // instead of dividing by zero.
            c = a > 0 ? HostVector{c.x / a, c.y / a, c.z / a} : HostVector{0, 0, 0};
          }
          if (toSrgb) c = table.colorTransform(c, HOST_COLORSPACE_LINEAR_TO_SRGB);
          p[0] = static_cast<float>(c.x);
          p[1] = static_cast<float>(c.y);
          p[2] = static_cast<float>(c.z);
        }
      }
    });
  });
  return out;
}

}  // namespace nrender
