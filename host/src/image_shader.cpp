// The built-in image shader (HOST_SHADER_IMAGE): a picture read once, sampled bilinearly with
// repeat wrapping. sRGB-encoded pictures are decoded to linear only for renders in a linear
// workflow with the sRGB profile, as the document's own colours are.
#include <half.h>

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

// Texels as stored, three samples each. value() is the sample as a float, decoded() the same
// decoded from sRGB, in single precision, as if decoded when read.

struct U8Texels {
  std::vector<uint8_t> samples;
  float value(size_t i) const { return static_cast<float>(samples[i] / 255.0); }
  float decoded(size_t i) const { return decodedLevels()[samples[i] * 257u]; }
};

struct U16Texels {
  std::vector<uint16_t> samples;
  float value(size_t i) const { return quantisedLevel(samples[i]); }
  float decoded(size_t i) const { return decodedLevels()[samples[i]]; }
};

struct HalfTexels {
  std::vector<uint16_t> bits;
  float value(size_t i) const { return imath_half_to_float(bits[i]); }
  float decoded(size_t i) const { return static_cast<float>(srgbToLinear(value(i))); }
};

struct FloatTexels {
  std::vector<float> samples;
  const float* levels;  // decodedLevels() when every value is one of its levels

  FloatTexels(std::vector<float> s, bool srgb)
      : samples(std::move(s)),
        levels(srgb && allQuantised(samples) ? decodedLevels().data() : nullptr) {}
  float value(size_t i) const { return samples[i]; }
  float decoded(size_t i) const {
    const float v = samples[i];
    return levels != nullptr ? levels[levelIndex(v)] : static_cast<float>(srgbToLinear(v));
  }
};

// The colour-space query the other colours follow: colours are converted from sRGB only
// when the render's colour space does not keep them as they are.
bool keepsColors(const HostRenderSetup& setup) {
  return setup.colorSpaceActive != 0 && setup.colorSpace != nullptr &&
         setup.colorSpace->keepsColors;
}

template <typename Texels>
class ImageShader final : public BuiltinShader {
 public:
  // `srgb` when the texels are sRGB-encoded.
  ImageShader(int32_t width, int32_t height, Texels texels, bool srgb)
      : width_(width), height_(height), texels_(std::move(texels)), srgb_(srgb), decode_(srgb) {}

  // The latest preparation decides for all samples until the next: a render with linear
  // workflow and the sRGB profile in a colour space that does not keep colours sees sRGB
  // pixels decoded, any other one sees them as stored.
  int32_t prepareRender(HostNode& node, const HostRenderSetup& setup) override {
    (void)node;
    decode_ = srgb_ && setup.linearWorkflow != 0 && setup.colorProfile == 0 && !keepsColors(setup);
    return HOST_INITRENDER_OK;
  }

  void releaseRender(HostNode& node) override { (void)node; }

  HostVector sample(const HostNode& node, HostSampleContext& context) const override {
    (void)node;
    int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    double fx = 0, fy = 0;
    taps(context.position.x, width_, x0, x1, fx);
    taps(context.position.y, height_, y0, y1, fy);
    const size_t a = texel(x0, y0);
    const size_t b = texel(x1, y0);
    const size_t c = texel(x0, y1);
    const size_t d = texel(x1, y1);
    double out[3];
    for (size_t i = 0; i < 3; ++i) {
      float ta, tb, tc, td;
      if (decode_) {
        ta = texels_.decoded(a + i);
        tb = texels_.decoded(b + i);
        tc = texels_.decoded(c + i);
        td = texels_.decoded(d + i);
      } else {
        ta = texels_.value(a + i);
        tb = texels_.value(b + i);
        tc = texels_.value(c + i);
        td = texels_.value(d + i);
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

  // The index of the first sample of texel (x, y).
  size_t texel(int32_t x, int32_t y) const { return (static_cast<size_t>(y) * width_ + x) * 3; }

  int32_t width_;
  int32_t height_;
  Texels texels_;
  bool srgb_;
  bool decode_;  // unprepared samples decode sRGB pictures
};

template <typename Texels>
std::unique_ptr<BuiltinShader> make(int32_t width, int32_t height, Texels texels, bool srgb) {
  return std::make_unique<ImageShader<Texels>>(width, height, std::move(texels), srgb);
}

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
  return make(image.width, image.height, FloatTexels(std::move(rgb), srgb), srgb);
}

std::unique_ptr<BuiltinShader> makeImageShader(ImageSamples samples) {
  const size_t count = static_cast<size_t>(std::max(samples.width, 0)) *
                       static_cast<size_t>(std::max(samples.height, 0)) * 3;
  if (count == 0) return nullptr;
  const int32_t w = samples.width, h = samples.height;
  switch (samples.type) {
    case ImageSamples::Type::U8:
      if (samples.u8.size() != count) return nullptr;
      return make(w, h, U8Texels{std::move(samples.u8)}, samples.srgb);
    case ImageSamples::Type::U16:
      if (samples.u16.size() != count) return nullptr;
      return make(w, h, U16Texels{std::move(samples.u16)}, samples.srgb);
    case ImageSamples::Type::Half:
      if (samples.u16.size() != count) return nullptr;
      return make(w, h, HalfTexels{std::move(samples.u16)}, samples.srgb);
    case ImageSamples::Type::Float:
      if (samples.f32.size() != count) return nullptr;
      return make(w, h, FloatTexels(std::move(samples.f32), samples.srgb), samples.srgb);
  }
  return nullptr;
}

std::unique_ptr<BuiltinShader> makeImageShader(const std::filesystem::path& file,
                                               std::string& error) {
  ImageSamples samples;
  if (!readImageSamples(file, samples, error)) return nullptr;
  return makeImageShader(std::move(samples));
}

HostNode* createImageShaderNode(const std::filesystem::path& file, std::string& error) {
  std::unique_ptr<BuiltinShader> impl = makeImageShader(file, error);
  if (impl == nullptr) return nullptr;
  return createBuiltinShaderNode(HOST_SHADER_IMAGE, std::move(impl));
}

}  // namespace host
