// The built-in image shader (HOST_SHADER_IMAGE): a picture read once, sampled bilinearly with
// repeat wrapping. sRGB-encoded pictures are decoded to linear only for renders in a linear
// workflow with the sRGB profile, as the document's own colours are.
#include <array>
#include <cmath>
#include <memory>

#include "host/image.h"
#include "host/objects.h"

namespace host {

namespace {

// PNG samples of 8 and 16 bits are read as k / 255 and k / 65535, both of which are some
// k' / 65535; their decoded values come from this table rather than from pow per tap.
constexpr int kQuantisedLevels = 65536;

float quantisedLevel(int k) {
  return static_cast<float>(k / 65535.0);
}

const std::array<float, kQuantisedLevels>& decodedLevels() {
  static const auto table = [] {
    auto t = std::make_unique<std::array<float, kQuantisedLevels>>();
    for (int k = 0; k < kQuantisedLevels; ++k)
      (*t)[k] = static_cast<float>(srgbToLinear(quantisedLevel(k)));
    return t;
  }();
  return *table;
}

int levelIndex(float value) {
  return static_cast<int>(value * 65535.0 + 0.5);
}

bool allQuantised(const std::vector<float>& values) {
  for (float v : values) {
    if (!(v >= 0.0f && v <= 1.0f) || quantisedLevel(levelIndex(v)) != v) return false;
  }
  return true;
}

class ImageShader final : public BuiltinShader {
 public:
  // `rgb` is RGB as stored, three floats per texel; `srgb` when sRGB-encoded.
  ImageShader(int32_t width, int32_t height, std::vector<float> rgb, bool srgb)
      : width_(width),
        height_(height),
        rgb_(std::move(rgb)),
        srgb_(srgb),
        levels_(srgb && allQuantised(rgb_) ? decodedLevels().data() : nullptr),
        decode_(srgb) {}

  // The latest preparation decides for all samples until the next: a render with linear
  // workflow and the sRGB profile sees sRGB pixels decoded, any other one sees them as stored.
  int32_t prepareRender(HostNode& node, const HostRenderSetup& setup) override {
    (void)node;
    decode_ = srgb_ && setup.linearWorkflow != 0 && setup.colorProfile == 0;
    return HOST_INITRENDER_OK;
  }

  void releaseRender(HostNode& node) override { (void)node; }

  HostVector sample(const HostNode& node, HostSampleContext& context) const override {
    (void)node;
    int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    double fx = 0, fy = 0;
    taps(context.position.x, width_, x0, x1, fx);
    taps(context.position.y, height_, y0, y1, fy);
    const float* a = texel(x0, y0);
    const float* b = texel(x1, y0);
    const float* c = texel(x0, y1);
    const float* d = texel(x1, y1);
    double out[3];
    for (int i = 0; i < 3; ++i) {
      float ta = a[i], tb = b[i], tc = c[i], td = d[i];
      if (decode_) {
        ta = decode(ta);
        tb = decode(tb);
        tc = decode(tc);
        td = decode(td);
      }
      const double top = ta + (tb - ta) * fx;
      const double bottom = tc + (td - tc) * fx;
      out[i] = top + (bottom - top) * fy;
    }
    return HostVector{out[0], out[1], out[2]};
  }

 private:
  // The two texels around coordinate t (in texture units, repeating) and the weight of the
  // second. Only the fractional part of t is used, so huge coordinates cannot overflow the
  // texel index; a coordinate that is not finite counts as 0.
  static void taps(double t, int32_t size, int32_t& i0, int32_t& i1, double& f) {
    double r = std::isfinite(t) ? t - std::floor(t) : 0.0;  // [0, 1]
    const double x = r * size - 0.5;                        // [-0.5, size - 0.5]
    const double fl = std::floor(x);
    f = x - fl;
    auto i = static_cast<int64_t>(fl);
    i0 = static_cast<int32_t>(((i % size) + size) % size);
    i1 = static_cast<int32_t>(((i + 1) % size + size) % size);
  }

  // Texels are decoded before filtering, in single precision, as if decoded when read.
  float decode(float value) const {
    return levels_ != nullptr ? levels_[levelIndex(value)]
                              : static_cast<float>(srgbToLinear(value));
  }

  const float* texel(int32_t x, int32_t y) const {
    return rgb_.data() + (static_cast<size_t>(y) * width_ + x) * 3;
  }

  int32_t width_;
  int32_t height_;
  std::vector<float> rgb_;
  bool srgb_;
  const float* levels_;  // decodedLevels() when every value is one of its levels
  bool decode_;          // unprepared samples decode sRGB pictures
};

}  // namespace

std::unique_ptr<BuiltinShader> makeImageShader(const Image& image, bool srgb) {
  if (image.width <= 0 || image.height <= 0 || image.channels < 3) return nullptr;
  std::vector<float> rgb(static_cast<size_t>(image.width) * image.height * 3);
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const float* src = image.at(x, y);
      float* dst = rgb.data() + (static_cast<size_t>(y) * image.width + x) * 3;
      for (int c = 0; c < 3; ++c) dst[c] = src[c];
    }
  }
  return std::make_unique<ImageShader>(image.width, image.height, std::move(rgb), srgb);
}

std::unique_ptr<BuiltinShader> makeImageShader(const std::filesystem::path& file,
                                               std::string& error) {
  ReadImage read;
  if (!readImage(file, read, error)) return nullptr;
  return makeImageShader(read.image, read.srgb);
}

HostNode* createImageShaderNode(const std::filesystem::path& file, std::string& error) {
  std::unique_ptr<BuiltinShader> impl = makeImageShader(file, error);
  if (impl == nullptr) return nullptr;
  return createBuiltinShaderNode(HOST_SHADER_IMAGE, std::move(impl));
}

}  // namespace host
