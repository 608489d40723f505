#include "session/render.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "host/objects.h"
#include "host/text.h"
#include "nimbara_math.h"
#include "session/errors.h"

#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#endif

namespace nrender {

namespace {

int32_t currentThreadIndex() {
  const int index = tbb::this_task_arena::current_thread_index();
  return index < 0 ? 0 : index;
}

// Moves each worker thread, the first time it takes up a row of any render, to a CPU of its
// own among the process's: the one its slot in the arena gives, counted on from the CPU the
// render started on. Then it may run on all of them again. Linux starts the threads TBB
// creates on the cores of the threads that create them and takes tens of milliseconds to
// move them apart: a picture that takes a fraction of a second on every core spends much of
// it with two threads to a core and others idle. Only the start is placed: the scheduler
// stays free to move a thread off a core that other work needs.
class SpreadWorkers {
 public:
  SpreadWorkers() {
#if defined(__linux__)
    CPU_ZERO(&allowed_);
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    count_ = CPU_COUNT(&allowed_);
    const int home = sched_getcpu();
    for (int cpu = 0; cpu < home && cpu < CPU_SETSIZE; ++cpu) first_ += CPU_ISSET(cpu, &allowed_);
#endif
  }

  // On the thread about to work; cheap after its first call.
  void place() const {
#if defined(__linux__)
    thread_local bool placed = false;
    if (placed) return;
    placed = true;
    // Slot 0 is the thread that started the render; it stays where it is.
    const int slot = tbb::this_task_arena::current_thread_index();
    if (count_ < 2 || slot <= 0) return;
    const int target = (first_ + slot) % count_;
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed_) || seen++ != target) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) == 0) {
        sched_setaffinity(0, sizeof allowed_, &allowed_);
      }
      return;
    }
#endif
  }

 private:
#if defined(__linux__)
  cpu_set_t allowed_;
  int count_ = 0;
  int first_ = 0;  // the render's own CPU, counted among the allowed ones
#endif
};

// Floats for the band pixels, uninitialised. On Linux the block asks for 2 MiB pages: its
// release at the end of a render then frees a few pages rather than thousands (about 3 ms of
// a 15-thread 4096x2048 picture, every other core idle), and touching it faults a few.
class PixelBlock {
 public:
  explicit PixelBlock(size_t floats) {
#if defined(__linux__)
    constexpr size_t kPage = size_t{2} << 20;
    const size_t bytes = (floats * sizeof(float) + kPage - 1) / kPage * kPage;
    data_ = static_cast<float*>(std::aligned_alloc(kPage, bytes));
    if (data_ == nullptr) throw std::bad_alloc();
    madvise(data_, bytes, MADV_HUGEPAGE);  // only a hint: without it the pages are small
#else
    data_ = new float[floats];
#endif
  }
  ~PixelBlock() {
#if defined(__linux__)
    std::free(data_);
#else
    delete[] data_;
#endif
  }
  PixelBlock(const PixelBlock&) = delete;
  PixelBlock& operator=(const PixelBlock&) = delete;

  float* data() const {
    return data_;
  }

 private:
  float* data_;
};

// What a band needs from its rendering to its encoding, lent out and taken back: its pixels
// and the encoder's scratch. Far fewer bands are between the two than are in flight, about
// one a thread, so a run touches memory for those only. The pixels are slices of one block,
// allocated uninitialised when first needed, so that only the slices in use are ever
// touched, and released in one piece: released one by one, each release took its turn to
// interrupt the render's other cores (4 ms of a 15-thread picture). A thread that waits
// inside one band may take up another, so more can be out at once than the block holds;
// those beyond it are allocated on their own.
class BandWork {
 public:
  struct Lent {
    explicit Lent(float* p) : pixels(p) {}
    float* pixels;
    host::EncodeScratch scratch;
  };

  BandWork(size_t floats, size_t slices) : floats_(floats), slices_(slices) {}

  Lent& take() {
    std::lock_guard<std::mutex> lock(lock_);
    if (!free_.empty()) {
      Lent* work = free_.back();
      free_.pop_back();
      return *work;
    }
    float* pixels = nullptr;
    if (lent_.size() < slices_) {
      if (!block_) block_ = std::make_unique<PixelBlock>(floats_ * slices_);
      pixels = block_->data() + floats_ * lent_.size();
    } else {
      pixels = extra_.emplace_back(new float[floats_]).get();
    }
    return lent_.emplace_back(pixels);
  }
  void give(Lent& work) {
    std::lock_guard<std::mutex> lock(lock_);
    free_.push_back(&work);
  }

 private:
  const size_t floats_, slices_;
  std::mutex lock_;
  std::unique_ptr<PixelBlock> block_;
  std::vector<std::unique_ptr<float[]>> extra_;
  std::deque<Lent> lent_;  // keeps its elements in place as it grows
  std::vector<Lent*> free_;
};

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

// Why `shader` (the "ring " shader, or the plain one) refused to prepare with `result`.
std::string preparationFailure(const HostNode* shader, int32_t result, const std::string& kind) {
  const std::string linked = shader != nullptr ? linkedShaders(*shader) : std::string();
  const std::string who = linked.empty() ? "the " + kind + "shader" : "the linked " + linked;
  switch (result) {
    case HOST_INITRENDER_OUTOFMEMORY:
      return who + " ran out of memory preparing the render";
    case HOST_INITRENDER_ASSETMISSING:
      return who + " is missing an asset";
    case HOST_INITRENDER_USERBREAK:
      return who + ": the preparation was cancelled";
    default:
      return who + " failed to prepare the render (" + std::to_string(result) + ")";
  }
}

}  // namespace

const char* cubeFaceName(CubeFace face) {
  static constexpr const char* kNames[kCubeFaces] = {"px", "nx", "py", "ny", "pz", "nz"};
  return kNames[static_cast<int>(face)];
}

HostVector cubeDirection(CubeFace face, double sc, double tc) {
  switch (face) {
    case CubeFace::PositiveX:
      return HostVector{1.0, -tc, -sc};
    case CubeFace::NegativeX:
      return HostVector{-1.0, -tc, sc};
    case CubeFace::PositiveY:
      return HostVector{sc, 1.0, tc};
    case CubeFace::NegativeY:
      return HostVector{sc, -1.0, -tc};
    case CubeFace::PositiveZ:
      return HostVector{sc, -tc, 1.0};
    case CubeFace::NegativeZ:
    default:
      return HostVector{-sc, -tc, -1.0};
  }
}

HostVector directionPosition(HostVector d) {
  // atan2 of the distance from the axis keeps v accurate near the poles, where acos of a
  // normalised y would not.
  double u = 0.5 + nbmath::atan2(d.x, d.z) / (2.0 * std::numbers::pi);
  if (u >= 1.0) u -= 1.0;
  const double v = nbmath::atan2(std::sqrt(d.x * d.x + d.z * d.z), d.y) / std::numbers::pi;
  return HostVector{u, v, 0.0};
}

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

Renderer::Renderer(const HostTable& table, HostNode* shader, const ViewOptions& view,
                   const RingShader& rings)
    : table_(table), shader_(shader), view_(view), rings_(rings) {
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
  ringed_ = view.kind == ViewKind::Sphere && rings.node != nullptr;
  if (ringed_) {
    // Framed so that the rings fit: they reach the outer radius either side and, tilted,
    // outer × |sin tilt| above and below.
    const double tall = std::max(1.0, view.ringOuter * std::abs(sinTilt_));
    radius_ = 0.48 * std::min(view.width / view.ringOuter, view.height / tall);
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
  if (result != HOST_INITRENDER_OK) throw UsageError(preparationFailure(shader_, result, ""));
  if (!ringed_) return;
  ringsPrepared_ = true;
  const int32_t rings = table_.shaderPrepareRender(rings_.node, &setup_);
  if (rings != HOST_INITRENDER_OK) {
    throw UsageError("--rings: " + preparationFailure(rings_.node, rings, "ring "));
  }
}

void Renderer::release() {
  if (ringsPrepared_) {
    table_.shaderReleaseRender(rings_.node);
    ringsPrepared_ = false;
  }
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
  double lambert = std::max(0.0, nx * light_.x + ny * light_.y + nz * light_.z);
  if (ringed_ && lambert > 0) lambert *= ringTransmission(nx, ny, nz, threadIndex);
  double shade = view_.ambient + (1.0 - view_.ambient) * lambert;
  // Linear limb darkening with mu = N.V = nz: 1 at the centre, 1 - K at the edge.
  if (view_.limb > 0) shade *= 1.0 - view_.limb * (1.0 - nz);
  return HostVector{c.x * shade, c.y * shade, c.z * shade};
}

Pixel Renderer::pixel(int32_t x, int32_t y, int32_t threadIndex) const {
  Pixel p;
  const int32_t base = std::max(1, view_.samples);
  if (view_.kind == ViewKind::Cube) {
    // Face coordinates of the sub-sample centres as one division of whole numbers, so that
    // mirrored texels of neighbouring faces get exactly opposite coordinates.
    const int64_t n = base;
    const auto denominator = static_cast<double>(int64_t{view_.width} * n);
    for (int32_t j = 0; j < base; ++j) {
      for (int32_t i = 0; i < base; ++i) {
        const double sc =
            static_cast<double>((2 * int64_t{x} + 1 - view_.width) * n + 2 * i + 1 - n) /
            denominator;
        const double tc =
            static_cast<double>((2 * int64_t{y} + 1 - view_.width) * n + 2 * j + 1 - n) /
            denominator;
        const HostVector c =
            sample(directionPosition(cubeDirection(view_.face, sc, tc)), threadIndex);
        p.rgb.x += c.x;
        p.rgb.y += c.y;
        p.rgb.z += c.z;
      }
    }
    const double count = static_cast<double>(n * n);
    p.rgb = HostVector{p.rgb.x / count, p.rgb.y / count, p.rgb.z / count};
    return p;
  }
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

  if (ringed_) return ringedPixel(x, y, threadIndex);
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

// ---------------------------------------------------------------------------------------
// Rings
//
// The ring plane is the planet's equator, y = 0 in the planet's frame; on the screen (y up,
// the viewer on +z, the planet tilted about the x axis) its normal is (0, cos t, sin t), and a
// screen point (x, y, z) lies at height cos t y + sin t z above it and at z' = cos t z - sin t y
// along it. A view ray through (nx, ny) meets the plane at (nx, 0, -ny / sin t) of the
// planet's frame, at depth -ny cos t / sin t: edge on (tilt 0) the disc is not seen, though
// its shadow is. The light is the planet's, in screen space.
//
// Seen face on a ring hides `opacity` of what lies behind it; along a slant of cosine mu the
// path through it is 1 / mu times as long, so it hides 1 - (1 - opacity)^(1 / mu), and the
// light reaching the planet through it is (1 - opacity)^(1 / mu0). Its lit face is shaded by
// 2 mu0 / (mu0 + mu), the Lommel-Seeliger law of a layer of particles scaled to 1 where light
// and view meet it alike, so that rings stay bright when seen and lit at a low angle, as
// Saturn's are; it is held at 1, no brighter than the planet where it faces the light. From
// the unlit face the light comes through, by the share 1 - opacity. Where the planet stands
// between the ring and the light only the ambient light is left.

struct Renderer::RingHit {
  double depth = 0;         // screen z, towards the viewer
  HostVector rgb{0, 0, 0};  // shaded colour premultiplied by the coverage
  double alpha = 0;
};

double Renderer::ringOpacity(const HostVector& color) const {
  double a =
      rings_.opacity ? *rings_.opacity : 0.2126 * color.x + 0.7152 * color.y + 0.0722 * color.z;
  if (!(a > 0)) a = 0;  // NaN too
  return a > 1 ? 1 : a;
}

HostVector Renderer::ringColor(double bx, double bz, int32_t threadIndex) const {
  const double span = 2 * view_.ringOuter;
  HostSampleContext context{};
  context.position = HostVector{0.5 + bx / span, 0.5 + bz / span, 0.0};
  // The face the viewer sees, whichever way the planet leans.
  const double side = sinTilt_ < 0 ? -1.0 : 1.0;
  context.normal = HostVector{0.0, side * cosTilt_, side * sinTilt_};
  context.view = HostVector{0.0, 0.0, 1.0};
  context.hasNormal = 1;
  context.hasView = 1;
  context.threadIndex = threadIndex;
  return table_.shaderSample(rings_.node, &context);
}

bool Renderer::ringAt(double nx, double ny, double hiddenBelow, int32_t threadIndex,
                      RingHit& hit) const {
  if (sinTilt_ == 0) return false;
  const double bz = -ny / sinTilt_;
  const double rho = std::sqrt(nx * nx + bz * bz);
  if (!(rho >= view_.ringInner && rho <= view_.ringOuter)) return false;
  hit.depth = -ny * cosTilt_ / sinTilt_;
  if (hit.depth <= hiddenBelow) return false;
  const HostVector c = ringColor(nx, bz, threadIndex);
  const double opacity = ringOpacity(c);
  const double mu = std::abs(sinTilt_);
  const double seen = mu == 1 ? opacity : 1 - nbmath::pow(1 - opacity, 1 / mu);

  const double lightHeight = cosTilt_ * light_.y + sinTilt_ * light_.z;
  const double mu0 = std::abs(lightHeight);
  double lit = mu0 > 0 ? std::min(1.0, 2 * mu0 / (mu0 + mu)) : 0.0;
  if (lightHeight * sinTilt_ < 0) lit *= 1 - opacity;
  // In the planet's shadow: the ray towards the light passes within one radius of the centre.
  const double along = nx * light_.x + ny * light_.y + hit.depth * light_.z;
  const double squared = nx * nx + ny * ny + hit.depth * hit.depth;
  if (along < 0 && squared - along * along < 1) lit = 0;
  const double shade = (view_.ambient + (1.0 - view_.ambient) * lit) * seen;
  hit.rgb = HostVector{c.x * shade, c.y * shade, c.z * shade};
  hit.alpha = seen;
  return true;
}

// Where the ray from the planet's surface point (nx, ny, nz) towards the light meets the ring
// plane, (bx, 0, bz) of the planet's frame: 0 when it does not (or inside the inner radius),
// 1 on the rings, 2 beyond them.
int Renderer::ringShadowClass(double nx, double ny, double nz, double& bx, double& bz) const {
  const double lightHeight = cosTilt_ * light_.y + sinTilt_ * light_.z;
  const double height = cosTilt_ * ny + sinTilt_ * nz;
  if (lightHeight == 0) return 0;
  const double t = -height / lightHeight;
  if (!(t > 0)) return 0;
  const double hy = ny + t * light_.y, hz = nz + t * light_.z;
  bx = nx + t * light_.x;
  bz = cosTilt_ * hz - sinTilt_ * hy;
  const double rho = std::sqrt(bx * bx + bz * bz);
  if (rho < view_.ringInner) return 0;
  return rho <= view_.ringOuter ? 1 : 2;
}

double Renderer::ringTransmission(double nx, double ny, double nz, int32_t threadIndex) const {
  double bx = 0, bz = 0;
  if (ringShadowClass(nx, ny, nz, bx, bz) != 1) return 1;
  const double opacity = ringOpacity(ringColor(bx, bz, threadIndex));
  const double mu0 = std::abs(cosTilt_ * light_.y + sinTilt_ * light_.z);
  return nbmath::pow(1 - opacity, 1 / mu0);
}

// Whether pixel (x, y) gets at least kEdgeSamples per axis: where the planet's silhouette
// crosses it, where the rings cover any of it (their fine structure would alias), and where
// the rings' shadow falls on any of the planet it shows (at its corners and centre).
bool Renderer::ringPixelNeedsSamples(int32_t x, int32_t y) const {
  const double dx = x + 0.5 - cx_, dy = y + 0.5 - cy_;
  const double distance = std::sqrt(dx * dx + dy * dy);
  constexpr double kHalfDiagonal = 0.7072;
  if (distance > radius_ - kHalfDiagonal && distance < radius_ + kHalfDiagonal) return true;
  const double x0 = (x - cx_) / radius_, x1 = (x + 1 - cx_) / radius_;
  const double y0 = (cy_ - (y + 1)) / radius_, y1 = (cy_ - y) / radius_;
  if (sinTilt_ != 0) {
    // The radii the pixel's rectangle reaches in the ring plane: the plane's x is the
    // screen's, its z the screen's y over sin t.
    const auto nearest = [](double a, double b) {
      return a <= 0 && b >= 0 ? 0.0 : std::min(std::abs(a), std::abs(b));
    };
    const auto farthest = [](double a, double b) { return std::max(std::abs(a), std::abs(b)); };
    const double s = std::abs(sinTilt_);
    const double zNear = nearest(y0, y1) / s, zFar = farthest(y0, y1) / s;
    const double xNear = nearest(x0, x1), xFar = farthest(x0, x1);
    const double rhoMin = std::sqrt(xNear * xNear + zNear * zNear);
    const double rhoMax = std::sqrt(xFar * xFar + zFar * zFar);
    if (rhoMin <= view_.ringOuter && rhoMax >= view_.ringInner) return true;
  }
  int seen = -1;
  const double points[5][2] = {
      {x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}, {dx / radius_, -dy / radius_}};
  for (const auto& p : points) {
    const double r2 = p[0] * p[0] + p[1] * p[1];
    if (r2 > 1) continue;
    double bx = 0, bz = 0;
    const int c = ringShadowClass(p[0], p[1], std::sqrt(1 - r2), bx, bz);
    if (c == 1 || (seen >= 0 && c != seen)) return true;
    seen = c;
  }
  return false;
}

Pixel Renderer::ringedPixel(int32_t x, int32_t y, int32_t threadIndex) const {
  Pixel p;
  const int32_t base = std::max(1, view_.samples);
  const int32_t grid = ringPixelNeedsSamples(x, y) ? std::max(base, kEdgeSamples) : base;
  const double n = grid;
  double coverage = 0;
  for (int32_t j = 0; j < grid; ++j) {
    for (int32_t i = 0; i < grid; ++i) {
      const double nx = (x + (i + 0.5) / n - cx_) / radius_;
      const double ny = (cy_ - (y + (j + 0.5) / n)) / radius_;
      const double r2 = nx * nx + ny * ny;
      const bool onPlanet = r2 <= 1.0;
      // Behind the planet's surface a ring is hidden.
      RingHit ring;
      const bool hasRing =
          ringAt(nx, ny, onPlanet ? std::sqrt(1.0 - r2) : -HUGE_VAL, threadIndex, ring);
      if (onPlanet) {
        const HostVector c = sampleSphere(nx, ny, threadIndex);
        // A ring in front of the planet covers it by its alpha.
        if (hasRing) {
          const double through = 1.0 - ring.alpha;
          p.rgb.x += ring.rgb.x + through * c.x;
          p.rgb.y += ring.rgb.y + through * c.y;
          p.rgb.z += ring.rgb.z + through * c.z;
        } else {
          p.rgb.x += c.x;
          p.rgb.y += c.y;
          p.rgb.z += c.z;
        }
        coverage += 1;
      } else if (hasRing) {
        p.rgb.x += ring.rgb.x;
        p.rgb.y += ring.rgb.y;
        p.rgb.z += ring.rgb.z;
        coverage += ring.alpha;
      }
    }
  }
  const double count = n * n;
  p.rgb = HostVector{p.rgb.x / count, p.rgb.y / count, p.rgb.z / count};
  p.alpha = coverage / count;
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
    if (encoding.dither) {
      // Pixels are dithered by their place in the whole picture, as a tile of it is too.
      const double threshold = host::ditherThreshold(r.x + x, r.y + y);
      if (encoding.toSrgb) c = table_.colorTransform(c, HOST_COLORSPACE_LINEAR_TO_SRGB);
      dst[0] =
          host::SrgbLevels::storedLevel(host::ditheredLevel(static_cast<float>(c.x), threshold));
      dst[1] =
          host::SrgbLevels::storedLevel(host::ditheredLevel(static_cast<float>(c.y), threshold));
      dst[2] =
          host::SrgbLevels::storedLevel(host::ditheredLevel(static_cast<float>(c.z), threshold));
    } else if (encoding.toSrgb && encoding.levels != nullptr) {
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
  // Bands in flight, within a fixed memory budget: four for every thread, so that while the
  // oldest band waits for a thread that is held up (a busy machine preempts it) and keeps
  // the bands after it from being written, the other threads still find bands to render.
  const size_t budget = size_t{96} << 20;
  const auto tokens = static_cast<size_t>(std::clamp<int64_t>(
      static_cast<int64_t>(budget / std::max<size_t>(bandBytes, 1)), 2, std::max(2, 4 * threads)));
  const int32_t bands = stream.bandCount();
  int32_t next = 0;
  // Set by the write stage, read by the input stage, which may run on another thread at the
  // same time.
  std::atomic<bool> failed{false};

  // One encoded band per band in flight, reused: band b takes slot b % tokens. The last stage
  // runs in order, so band b has been written before band b + tokens starts.
  std::vector<host::EncodedBand> slots(tokens);
  const auto slotOf = [&](int32_t band) -> host::EncodedBand& {
    return slots[static_cast<size_t>(band) % tokens];
  };
  auto work = std::make_unique<BandWork>(
      rowFloats * static_cast<size_t>(stream.bandRows()),
      static_cast<size_t>(std::min<int64_t>({threads, bands, static_cast<int64_t>(tokens)})));

  const SpreadWorkers spread;
  const auto renderBand = [&](int32_t band) {
    const int32_t y0 = stream.firstRow(band);
    const int32_t rows = stream.rowsIn(band);
    BandWork::Lent& lent = work->take();
    float* const pixels = lent.pixels;
    tbb::parallel_for(
        tbb::blocked_range<int32_t>(0, rows, 1),
        [&](const tbb::blocked_range<int32_t>& r) {
          spread.place();
          const int32_t thread = currentThreadIndex();
          for (int32_t y = r.begin(); y != r.end(); ++y) {
            if (cancel.load(std::memory_order_relaxed)) return;
            renderRow(y0 + y, thread, encoding, pixels + rowFloats * static_cast<size_t>(y));
            if (progress != nullptr) progress->rowDone();
          }
        },
        tbb::simple_partitioner());
    if (!cancel.load(std::memory_order_relaxed)) {
      stream.encode(band, pixels, slotOf(band), lent.scratch);
    }
    work->give(lent);
    return band;
  };
  const auto writeBand = [&](int32_t band) {
    if (failed.load() || cancel.load(std::memory_order_relaxed)) return;
    if (!stream.write(slotOf(band), error)) failed.store(true);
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
  // The bands' memory is released on a thread of its own while the file is synced: each
  // takes milliseconds, with every other core of the render idle.
  struct Joined {
    std::thread thread;
    ~Joined() { thread.join(); }
  } release{std::thread([work = std::move(work), slots = std::move(slots)]() mutable {
    work.reset();
    slots = {};
  })};
  return !failed.load() && !cancel.load() && stream.finish(error);
}

}  // namespace nrender
