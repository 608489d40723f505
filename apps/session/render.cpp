#include "session/render.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <unordered_set>
#include <variant>
#include <vector>

#include "host/objects.h"
#include "host/text.h"
#include "nimbara_math.h"
#include "session/errors.h"

namespace nrender {

namespace {

int32_t currentThreadIndex() {
  const int index = tbb::this_task_arena::current_thread_index();
  return index < 0 ? 0 : index;
}

const HostNode* firstLinked(const HostNode& node) {
  for (const auto& entry : node.container.values) {
    const auto* link = std::get_if<host::LinkValue>(&entry.second.value);
    if (link == nullptr || link->nodeId == 0) continue;
    if (const HostNode* target = host::findNode(link->nodeId)) return target;
  }
  return nullptr;
}

// The shaders `shader` links, one through the other: "Nimbara shader linking image shader".
// A shader reports a failed preparation only for what it links, so the last one is the cause.
std::string linkedShaders(const HostNode& shader) {
  std::string out;
  std::unordered_set<const HostNode*> seen{&shader};
  for (const HostNode* n = firstLinked(shader); n != nullptr && seen.insert(n).second;
       n = firstLinked(*n)) {
    out += (out.empty() ? "" : " linking ") + host::shaderName(*n);
  }
  return out;
}

// Sine and cosine of an angle in degrees, exact at multiples of 90 (cos 90 is 0, not 6e-17),
// and never -0, so that a pole seen head on keeps atan2(0, +0) = 0 for its longitude.
void sinCosDegrees(double degrees, double& s, double& c) {
  const double turn = std::fmod(degrees, 360.0);
  const double quadrant = std::round(turn / 90.0);
  const double rest = (turn - quadrant * 90.0) * (std::numbers::pi / 180.0);
  const double rs = nbmath::sin(rest), rc = nbmath::cos(rest);
  switch (((static_cast<int>(quadrant) % 4) + 4) % 4) {
    case 0:
      s = rs, c = rc;
      break;
    case 1:
      s = rc, c = 0.0 - rs;
      break;
    case 2:
      s = 0.0 - rs, c = 0.0 - rc;
      break;
    default:
      s = 0.0 - rc, c = rs;
      break;
  }
  s += 0.0;  // -0 to +0
  c += 0.0;
}

}  // namespace

int32_t maxRenderThreads() {
  const size_t limit =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<int32_t>(std::clamp<size_t>(limit, 1, INT32_MAX));
}

PixelEncoding encodingFor(host::ImageFormat format, int pngBitDepth, const host::Document& document,
                          const HostTable& table, std::optional<host::SrgbLevels>& levels) {
  PixelEncoding encoding;
  if (format == host::ImageFormat::Png) {
    encoding.straightAlpha = true;
    encoding.toSrgb = document.linearWorkflow;
  }
  if (encoding.toSrgb && pngBitDepth == 8) {
    levels.emplace(table.colorTransform);
    encoding.levels = &*levels;
  }
  return encoding;
}

Renderer::Renderer(const HostTable& table, HostNode* shader, const ViewOptions& view)
    : table_(table), shader_(shader), view_(view) {
  // Scaled by its largest component first, so that the squares can neither overflow
  // (1e200) nor vanish (1e-200).
  const HostVector& l = view.light;
  const double largest = std::max({std::abs(l.x), std::abs(l.y), std::abs(l.z)});
  if (largest > 0 && std::isfinite(largest)) {
    const HostVector s{l.x / largest, l.y / largest, l.z / largest};
    const double length = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
    light_ = HostVector{s.x / length, s.y / length, s.z / length};
  }
  cx_ = view.width * 0.5;
  cy_ = view.height * 0.5;
  radius_ = 0.48 * std::min(view.width, view.height);
  const double turn = std::fmod(view.rotate, 360.0) / 360.0;
  if (turn != 0) {
    turned_ = true;
    uOffset_ = turn < 0 ? turn + 1.0 : turn;
  }
  if (view.tilt != 0) {
    tilted_ = true;
    sinCosDegrees(view.tilt, sinTilt_, cosTilt_);
  }
}

Renderer::~Renderer() {
  release();
}

void Renderer::prepare(host::Document& document) {
  release();
  setup_ = host::renderSetupForDocument(document);
  setup_.xres = view_.width;
  setup_.yres = view_.height;
  prepared_ = true;
  const int32_t result = table_.shaderPrepareRender(shader_, &setup_);
  if (result == HOST_INITRENDER_OK) return;
  const std::string linked = shader_ != nullptr ? linkedShaders(*shader_) : std::string();
  const std::string who = linked.empty() ? "the shader" : "the linked " + linked;
  switch (result) {
    case HOST_INITRENDER_OUTOFMEMORY:
      throw UsageError(who + " ran out of memory preparing the render");
    case HOST_INITRENDER_ASSETMISSING:
      throw UsageError(who + " is missing an asset");
    case HOST_INITRENDER_USERBREAK:
      throw UsageError(who + ": the preparation was cancelled");
    default:
      throw UsageError(who + " failed to prepare the render (" + std::to_string(result) + ")");
  }
}

void Renderer::release() {
  if (!prepared_) return;
  table_.shaderReleaseRender(shader_);
  table_.renderSetupRelease(&setup_);
  prepared_ = false;
}

PreparedRender::PreparedRender(Renderer& renderer, host::Document& document) : renderer_(renderer) {
  host::setActiveDocument(&document);
  try {
    renderer_.prepare(document);
  } catch (...) {
    renderer_.release();
    host::setActiveDocument(nullptr);
    throw;
  }
}

PreparedRender::~PreparedRender() {
  renderer_.release();
  host::setActiveDocument(nullptr);
}

HostVector Renderer::sample(HostVector position, int32_t threadIndex) const {
  HostSampleContext context{};
  context.position = position;
  context.threadIndex = threadIndex;
  return table_.shaderSample(shader_, &context);
}

// The front of the unit sphere at screen offset (nx, ny), y up, the viewer on +z. The
// texture wraps around with u the longitude (0.5 facing the viewer, growing to the right)
// and v running from the north pole (0) to the south pole (1). The planet is tilted about
// the screen's x axis and turned about its own axis; the normal and the view direction go
// to the shader in screen space, so N.V is the facing ratio whatever the turn and tilt.
HostVector Renderer::sampleSphere(double nx, double ny, int32_t threadIndex) const {
  const double nz = std::sqrt(std::max(0.0, 1.0 - nx * nx - ny * ny));
  // The point in the planet's frame: north along +y, u = 0.5 towards +z before the turn.
  double by = ny, bz = nz;
  if (tilted_) {
    by = cosTilt_ * ny + sinTilt_ * nz;
    bz = cosTilt_ * nz - sinTilt_ * ny;
  }
  double u = 0.5 + nbmath::atan2(nx, bz) / (2.0 * std::numbers::pi);
  if (turned_) {
    u += uOffset_;
    u -= std::floor(u);
  }
  if (u >= 1.0) u -= 1.0;
  const double v = nbmath::acos(std::clamp(by, -1.0, 1.0)) / std::numbers::pi;
  HostSampleContext context{};
  context.position = HostVector{u, v, 0.0};
  context.normal = HostVector{nx, ny, nz};
  context.view = HostVector{0.0, 0.0, 1.0};
  context.hasNormal = 1;
  context.hasView = 1;
  context.threadIndex = threadIndex;
  const HostVector c = table_.shaderSample(shader_, &context);
  const double lambert = std::max(0.0, nx * light_.x + ny * light_.y + nz * light_.z);
  double shade = view_.ambient + (1.0 - view_.ambient) * lambert;
  // Linear limb darkening with mu = N.V = nz: 1 at the centre, 1 - K at the edge.
  if (view_.limb > 0) shade *= 1.0 - view_.limb * (1.0 - nz);
  return HostVector{c.x * shade, c.y * shade, c.z * shade};
}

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
  const double count = n * n;
  p.rgb = HostVector{p.rgb.x / count, p.rgb.y / count, p.rgb.z / count};
  p.alpha = hits / count;
  return p;
}

Region Renderer::area() const {
  if (view_.region.width > 0 && view_.region.height > 0) return view_.region;
  return Region{0, 0, view_.width, view_.height};
}

void Renderer::renderRow(int32_t y, int32_t thread, const PixelEncoding& encoding,
                         float* out) const {
  const bool alpha = view_.kind == ViewKind::Sphere;
  const int32_t channels = alpha ? 4 : 3;
  const Region r = area();
  // One sample per texture pixel, at its centre: what pixel() computes then, without its
  // divisions by one, which give the same bits (0 + c keeps turning -0 into +0).
  const bool single = view_.kind == ViewKind::Texture && view_.samples <= 1;
  const double v = (r.y + y + 0.5) / view_.height;
  const double width = view_.width;
  for (int32_t x = 0; x < r.width; ++x) {
    // Pixels keep the coordinates they have in the whole picture.
    Pixel p;
    if (single) {
      // The context is filled here rather than through sample(): a position passed by value
      // is stored in two halves and reloaded whole, which stalls the load.
      HostSampleContext context{};
      context.position.x = (r.x + x + 0.5) / width;
      context.position.y = v;
      context.threadIndex = thread;
      const HostVector c = table_.shaderSample(shader_, &context);
      p.rgb = HostVector{0.0 + c.x, 0.0 + c.y, 0.0 + c.z};
    } else {
      p = pixel(r.x + x, r.y + y, thread);
    }
    // Encoded from the stored single-precision values, as a reader of the float picture would.
    HostVector c{static_cast<float>(p.rgb.x), static_cast<float>(p.rgb.y),
                 static_cast<float>(p.rgb.z)};
    if (encoding.straightAlpha && alpha) {
      const double a = static_cast<float>(p.alpha);
      c = a > 0 ? HostVector{c.x / a, c.y / a, c.z / a} : HostVector{0, 0, 0};
    }
    float* dst = out + static_cast<size_t>(x) * channels;
    if (encoding.toSrgb && encoding.levels != nullptr) {
      dst[0] = encoding.levels->stored(c.x);
      dst[1] = encoding.levels->stored(c.y);
      dst[2] = encoding.levels->stored(c.z);
    } else {
      if (encoding.toSrgb) c = table_.colorTransform(c, HOST_COLORSPACE_LINEAR_TO_SRGB);
      dst[0] = static_cast<float>(c.x);
      dst[1] = static_cast<float>(c.y);
      dst[2] = static_cast<float>(c.z);
    }
    if (alpha) dst[3] = static_cast<float>(p.alpha);
  }
}

bool Renderer::render(host::ImageStream& stream, const PixelEncoding& encoding, int32_t threads,
                      RenderProgress* progress, const std::atomic<bool>& cancel,
                      std::string& error) const {
  // TBB runs no more threads than the process may use, and asked for an arena of more it
  // says so on stderr in lines of its own.
  threads = std::clamp(threads, 1, maxRenderThreads());
  const size_t rowFloats = static_cast<size_t>(stream.width()) * stream.channels();
  const size_t bandBytes = rowFloats * sizeof(float) * 3 / 2 * stream.bandRows();
  // Bands in flight: enough for every thread to encode one, within a fixed memory budget.
  const size_t budget = size_t{96} << 20;
  const auto tokens = static_cast<size_t>(std::clamp<int64_t>(
      static_cast<int64_t>(budget / std::max<size_t>(bandBytes, 1)), 2, std::max(2, threads + 1)));
  const int32_t bands = stream.bandCount();
  int32_t next = 0;
  // Set by the write stage, read by the input stage, which may run on another thread at the
  // same time.
  std::atomic<bool> failed{false};

  // One buffer pair per band in flight, reused: band b takes slot b % tokens. The last stage
  // runs in order, so band b has been written before band b + tokens starts.
  struct Slot {
    std::vector<float> pixels;
    host::EncodedBand encoded;
  };
  std::vector<Slot> slots(tokens);
  const auto slotOf = [&](int32_t band) -> Slot& {
    return slots[static_cast<size_t>(band) % tokens];
  };

  const auto renderBand = [&](int32_t band) {
    Slot& slot = slotOf(band);
    const int32_t y0 = stream.firstRow(band);
    const int32_t rows = stream.rowsIn(band);
    slot.pixels.resize(rowFloats * static_cast<size_t>(rows));
    tbb::parallel_for(
        tbb::blocked_range<int32_t>(0, rows, 1),
        [&](const tbb::blocked_range<int32_t>& r) {
          const int32_t thread = currentThreadIndex();
          for (int32_t y = r.begin(); y != r.end(); ++y) {
            if (cancel.load(std::memory_order_relaxed)) return;
            renderRow(y0 + y, thread, encoding,
                      slot.pixels.data() + rowFloats * static_cast<size_t>(y));
            if (progress != nullptr) progress->rowDone();
          }
        },
        tbb::simple_partitioner());
    if (!cancel.load(std::memory_order_relaxed)) {
      stream.encode(band, slot.pixels.data(), slot.encoded);
    }
    return band;
  };
  const auto writeBand = [&](int32_t band) {
    if (failed.load() || cancel.load(std::memory_order_relaxed)) return;
    if (!stream.write(slotOf(band).encoded, error)) failed.store(true);
  };

  tbb::task_arena arena(threads);
  arena.execute([&] {
    tbb::parallel_pipeline(
        tokens, tbb::make_filter<void, int32_t>(tbb::filter_mode::serial_in_order,
                                                [&](tbb::flow_control& fc) -> int32_t {
                                                  if (next == bands || failed.load() ||
                                                      cancel.load(std::memory_order_relaxed)) {
                                                    fc.stop();
                                                    return 0;
                                                  }
                                                  return next++;
                                                }) &
                    tbb::make_filter<int32_t, int32_t>(tbb::filter_mode::parallel, renderBand) &
                    tbb::make_filter<int32_t, void>(tbb::filter_mode::serial_in_order, writeBand));
  });
  if (failed.load() || cancel.load()) return false;
  return stream.finish(error);
}

}  // namespace nrender
