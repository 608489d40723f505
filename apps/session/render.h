// Rendering a shader node into a picture: the flat texture map or a lit sphere.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "host/host.h"
#include "host/image.h"
#include "host/image_stream.h"
#include "host_abi.h"

namespace nrender {

// One rectangle of the picture, so that a big picture can be rendered in pieces on several
// machines and joined afterwards. Pixel coordinates of the full picture: columns x to
// x + width - 1, rows y to y + height - 1.
struct Region {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// Told of every row that Renderer::render finishes, from the render threads.
class RenderProgress {
 public:
  virtual void rowDone() = 0;

 protected:
  ~RenderProgress() = default;
};

enum class ViewKind { Texture, Sphere, Cube };

// The faces of a cube map in OpenGL's order (GL_TEXTURE_CUBE_MAP_POSITIVE_X + index). Face
// pixel (x, y) of a W×W face has its centre at s = (x + 0.5) / W, t = (y + 0.5) / W, row 0 at
// t = 0, and looks along OpenGL's direction for (s, t) with sc = 2s - 1, tc = 2t - 1:
//   +X (1, -tc, -sc)   -X (-1, -tc, sc)   +Y (sc, 1, tc)
//   -Y (sc, -1, -tc)   +Z (sc, -tc, 1)    -Z (-sc, -tc, -1)
// A file's rows go top first, so a face loaded as it is stored is the face OpenGL expects.
enum class CubeFace { PositiveX, NegativeX, PositiveY, NegativeY, PositiveZ, NegativeZ };
inline constexpr int32_t kCubeFaces = 6;

// "px", "nx", "py", "ny", "pz", "nz": how file names and --probe-pixel name the face.
const char* cubeFaceName(CubeFace face);

// The direction through face coordinates (sc, tc), both from -1 to 1 (see CubeFace); not
// normalised.
HostVector cubeDirection(CubeFace face, double sc, double tc);

// The texture position in direction d from the planet's centre, in the sphere view's frame
// (north along +y, u = 0.5 towards +z, u = 0.75 towards +x): u = 0.5 + atan2(x, z) / 2pi in
// [0, 1), v = atan2(sqrt(x² + z²), y) / pi, w = 0.
HostVector directionPosition(HostVector d);

struct ViewOptions {
  ViewKind kind = ViewKind::Texture;
  int32_t width = 2048;
  int32_t height = 1024;
  HostVector light{-1, 1, 1};  // towards the light; need not be normalised
  double ambient = 0.04;
  int32_t samples = 1;  // sub-samples per pixel along each axis
  // Sphere view: the longitude facing the viewer in degrees (0 faces u = 0.5, 180 the seam
  // at u = 0/1), how far the north pole leans towards the viewer in degrees (90 faces it),
  // and the limb darkening K of I(mu) = 1 - K (1 - mu), 0 for none.
  double rotate = 0;
  double tilt = 0;
  double limb = 0;
  // The part of the width×height picture that render() makes, pixel for pixel as in the whole
  // picture. An empty one (width 0) stands for the whole picture.
  Region region{};
  // Cube view: the face that pixel() and render() make; width and height are equal then.
  CubeFace face = CubeFace::PositiveX;
  // Sphere view: a ring disc in the planet's equatorial plane, shaded by the preset of
  // --rings as given (empty for none), from ringInner to ringOuter planet radii
  // (--ring-radii). The Renderer is handed the ring's shader node itself (RingShader).
  std::string rings;
  double ringInner = 1.24, ringOuter = 2.27;
};

// The node that shades the ring disc, its texture the disc's UVs: u = 0.5 + x / (2 outer),
// v = 0.5 + z / (2 outer) of a point (x, 0, z) of the ring plane, north up, so that the
// radius band axis runs from 0 at the planet's centre to 1 at the outer edge. Its opacity is
// the preset's [rings] opacity, or else the brightness (Rec. 709 luminance, 0 to 1) of the
// colour it returns.
struct RingShader {
  HostNode* node = nullptr;
  std::optional<double> opacity;
};

// The most threads a render runs at once: those the process may use.
int32_t maxRenderThreads();

// Sub-samples along each axis at least used on the pixels the sphere's edge crosses.
inline constexpr int32_t kEdgeSamples = 4;

// Colour premultiplied by coverage (linear, as the shader returns it) and the coverage.
struct Pixel {
  HostVector rgb{0, 0, 0};
  double alpha = 1;
};

// How rendered pixels are stored. PNG wants straight alpha and, for a document that works
// linear, the linear-to-sRGB curve (the table's colorTransform); EXR keeps the shader's
// linear, premultiplied values. Values are not clamped here.
struct PixelEncoding {
  bool straightAlpha = false;
  bool toSrgb = false;
  // With toSrgb for an 8-bit PNG: the levels of the same curve, found without evaluating it.
  const host::SrgbLevels* levels = nullptr;
  // 8-bit PNG only: each level dithered by its pixel's threshold (host::ditheredLevel), the
  // sRGB curve evaluated instead of looked up.
  bool dither = false;
};

// How a picture of `format` (PNG of `pngBitDepth` bits) stores the rendered pixels for the
// document; `levels` holds the 8-bit sRGB levels when they are used.
PixelEncoding encodingFor(host::ImageFormat format, int pngBitDepth, const host::Document& document,
                          const HostTable& table, std::optional<host::SrgbLevels>& levels);

// Samples one shader node through the host table. prepare() and release() bracket any use
// of sample(), pixel() and render(); the document must be the host's active one meanwhile
// (PreparedRender does both).
class Renderer {
 public:
  // With `rings` in the sphere view, the ring disc of view.ringInner to view.ringOuter.
  Renderer(const HostTable& table, HostNode* shader, const ViewOptions& view,
           const RingShader& rings = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // A UsageError when the shader refuses, naming the shaders it links (whose failure it
  // reports); release() is still due then.
  void prepare(host::Document& document);
  void release();

  // One sample at a texture position, without normal or view.
  HostVector sample(HostVector position, int32_t threadIndex) const;
  Pixel pixel(int32_t x, int32_t y, int32_t threadIndex) const;

  // The picture's rectangle that render() makes, in the picture's pixel coordinates.
  Region area() const;

  // Cube view: the face that pixel() and render() make from now on.
  void setCubeFace(CubeFace face) { view_.face = face; }

  // The whole view into `stream` on `threads` threads: RGB for the texture view, RGBA
  // (premultiplied unless `encoding` says otherwise) for the sphere. Each band is sampled on
  // all threads, encoded on one of them and written while later bands render. False when
  // `cancel` became true (error empty) or writing failed (error set); the caller removes
  // the file then. It reports as the host's stream does, with a flag and a message, since it
  // runs as the writer that host::writeFileAtomic calls.
  bool render(host::ImageStream& stream, const PixelEncoding& encoding, int32_t threads,
              RenderProgress* progress, const std::atomic<bool>& cancel, std::string& error) const;

 private:
  // Row y of area(), encoded.
  void renderRow(int32_t y, int32_t thread, const PixelEncoding& encoding, float* out) const;
  HostVector sampleSphere(double nx, double ny, int32_t threadIndex) const;
  // The sphere view with rings (see render.cpp).
  struct RingHit;
  Pixel ringedPixel(int32_t x, int32_t y, int32_t threadIndex) const;
  bool ringPixelNeedsSamples(int32_t x, int32_t y) const;
  bool ringAt(double nx, double ny, double hiddenBelow, int32_t threadIndex, RingHit& hit) const;
  HostVector ringColor(double bx, double bz, int32_t threadIndex) const;
  double ringOpacity(const HostVector& color) const;
  int ringShadowClass(double nx, double ny, double nz, double& bx, double& bz) const;
  double ringTransmission(double nx, double ny, double nz, int32_t threadIndex) const;

  const HostTable& table_;
  HostNode* shader_;
  ViewOptions view_;
  HostVector light_{0, 0, 0};  // normalised
  HostRenderSetup setup_{};
  bool prepared_ = false;
  double cx_ = 0, cy_ = 0, radius_ = 1;
  // The turn as an offset of u in [0, 1) and the tilt's sine and cosine; with neither, the
  // sphere is sampled exactly as before they existed.
  double uOffset_ = 0;
  double sinTilt_ = 0, cosTilt_ = 1;
  bool turned_ = false, tilted_ = false;
  // The ring disc: its shader while prepared, and the sine and cosine of the tilt being
  // those of the ring plane's normal (0, cos, sin) on the screen.
  RingShader rings_;
  bool ringed_ = false, ringsPrepared_ = false;
};

// The renderer prepared for `document`, which is the host's active document for as long as
// this lives: prepared on construction (a UsageError when the shader refuses), released and
// the document no longer active when it goes.
class PreparedRender {
 public:
  PreparedRender(Renderer& renderer, host::Document& document);
  ~PreparedRender();
  PreparedRender(const PreparedRender&) = delete;
  PreparedRender& operator=(const PreparedRender&) = delete;

 private:
  Renderer& renderer_;
};

}  // namespace nrender
