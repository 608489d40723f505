// The built-in image shader (HOST_SHADER_IMAGE): a picture read once, sampled bilinearly with
// repeat wrapping.
#include <cmath>

#include "host/image.h"
#include "host/objects.h"

namespace host {

namespace {

class ImageShader final : public BuiltinShader {
 public:
  // `rgb` is linear RGB, three floats per texel.
  ImageShader(int32_t width, int32_t height, std::vector<float> rgb)
      : width_(width), height_(height), rgb_(std::move(rgb)) {}

  int32_t prepareRender(HostNode& node, const HostRenderSetup& setup) override {
    (void)node;
    (void)setup;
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
      const double top = a[i] + (b[i] - a[i]) * fx;
      const double bottom = c[i] + (d[i] - c[i]) * fx;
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

  const float* texel(int32_t x, int32_t y) const {
    return rgb_.data() + (static_cast<size_t>(y) * width_ + x) * 3;
  }

  int32_t width_;
  int32_t height_;
  std::vector<float> rgb_;
};

}  // namespace

std::unique_ptr<BuiltinShader> makeImageShader(const Image& image, bool srgb) {
  if (image.width <= 0 || image.height <= 0 || image.channels < 3) return nullptr;
  std::vector<float> rgb(static_cast<size_t>(image.width) * image.height * 3);
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const float* src = image.at(x, y);
      float* dst = rgb.data() + (static_cast<size_t>(y) * image.width + x) * 3;
      for (int c = 0; c < 3; ++c) {
        dst[c] = srgb ? static_cast<float>(srgbToLinear(src[c])) : src[c];
      }
    }
  }
  return std::make_unique<ImageShader>(image.width, image.height, std::move(rgb));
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
