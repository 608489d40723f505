// Raster images: PNG (libpng) and OpenEXR files, written through writeFileAtomic, and the
// built-in image shader (HOST_SHADER_IMAGE) that samples one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host_abi.h"

namespace host {

// Interleaved float pixels, top row first. `channels` is 3 (RGB) or 4 (RGBA, straight alpha
// for PNG, premultiplied for EXR, as those formats expect).
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 3;
  std::vector<float> pixels;

  Image() = default;
  Image(int32_t w, int32_t h, int32_t c)
      : width(w), height(h), channels(c), pixels(static_cast<size_t>(w) * h * c, 0.0f) {}

  float* at(int32_t x, int32_t y) {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * channels;
  }
  const float* at(int32_t x, int32_t y) const {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * channels;
  }
};

enum class ImageFormat { Png, Exr };

// The format a file name's extension selects (case-insensitive); false for any other.
bool formatFromExtension(const std::filesystem::path& file, ImageFormat& format);

// Text stored with a picture, as keyword and value pairs: PNG iTXt chunks (before the pixel
// data, uncompressed, UTF-8) and OpenEXR string attributes of the header.
using ImageText = std::vector<std::pair<std::string, std::string>>;

// Whether the pairs can be stored: keywords of 1 to 79 printable ASCII characters without
// leading, trailing or doubled spaces (PNG's rule), each once, values valid UTF-8 without
// NUL. `error` names the first fault.
bool checkImageText(const ImageText& text, std::string& error);

struct PngOptions {
  int bitDepth = 8;  // 8 or 16
};

enum class ExrPixelType { Half, Float };

// Threads OpenEXR may compress and decompress with (0: none; the default), from its next read
// or write of a whole file on.
void setExrThreads(int threads);

struct ExrOptions {
  ExrPixelType pixelType = ExrPixelType::Half;
};

// PNG stores the values as they are (the caller encodes them), clamped to [0, 1] and rounded;
// NaN is stored as 0. EXR stores them unchanged. Both write through writeFileAtomic. `text`
// is stored with the picture (see ImageText; for EXR a keyword that names a standard
// attribute, such as channels, is refused).
bool writePng(const std::filesystem::path& file, const Image& image, const PngOptions& options,
              std::string& error, const ImageText& text = {});
bool writeExr(const std::filesystem::path& file, const Image& image, const ExrOptions& options,
              std::string& error, const ImageText& text = {});

struct ReadImage {
  Image image;  // RGB or RGBA
  // PNG samples are the file's values in [0, 1], sRGB-encoded; EXR ones are linear.
  bool srgb = false;
};

// The largest image readImage accepts: at most kMaxImageSide pixels wide and high and at
// most kMaxImagePixels pixels in all, the limits of the pictures nimbara-render writes.
inline constexpr int64_t kMaxImageSide = 65536;
inline constexpr int64_t kMaxImagePixels = (int64_t{1} << 29) - 1;

// Reads a PNG (any bit depth and colour type, expanded to RGB or RGBA) or an OpenEXR file
// (its R, G, B and optional A channels, or Y as grey; the first part of a multi-part file).
// The format comes from the file's signature, not its name.
//
// A file is checked against what its header claims before memory is taken for the pixels:
// the size limits above, and enough compressed data in the file for that many pixels (a PNG
// at most 1032:1 as deflate allows; each OpenEXR chunk inside the file, not empty, and not
// holding more pixels than its compression can expand to). So the memory used stays in
// proportion to the file. A truncated or corrupt file (bad CRC, short or missing data,
// missing channels) is an error; `error` is one line naming the file and the fault.
bool readImage(const std::filesystem::path& file, ReadImage& out, std::string& error);

// An image's colour samples as its file stores them: RGB, interleaved, top row first, without
// alpha. PNG samples stay 8 or 16 bits (U8: k / 255, U16: k / 65535, sRGB-encoded); OpenEXR
// ones stay half when every colour channel read is half (Half, as the half's bits), and are
// float otherwise (Float). Exactly one of the vectors holds the width x height x 3 samples.
struct ImageSamples {
  enum class Type { U8, U16, Half, Float };
  Type type = Type::Float;
  int32_t width = 0;
  int32_t height = 0;
  bool srgb = false;
  std::vector<uint8_t> u8;
  std::vector<uint16_t> u16;  // U16 and Half
  std::vector<float> f32;
};

// The most the samples of one image shader's picture may take: 1 GiB (for example 16384 x
// 16384 8-bit, 16384 x 8192 16-bit or half, 16384 x 4096 float).
inline constexpr uint64_t kMaxImageShaderBytes = uint64_t{1} << 30;

// Reads a PNG or OpenEXR file with readImage's checks into its samples. An image whose
// samples would take more than `maxBytes` is refused before memory is taken for them.
bool readImageSamples(const std::filesystem::path& file, ImageSamples& out, std::string& error,
                      uint64_t maxBytes = kMaxImageShaderBytes);

// The text of a PNG (tEXt, zTXt and iTXt chunks, before and after the pixel data) or of an
// OpenEXR file (the string attributes of its first part), in file order, without reading
// the pixels into memory. Values are whole: a NUL in one is kept. A chunk or attribute larger
// than 8 MB, or a corrupt file (a text chunk with a bad CRC or compressed text that does not
// unpack), is an error naming the file.
bool readImageText(const std::filesystem::path& file, ImageText& out, std::string& error);

// ---------------------------------------------------------------------------------------
// The image shader: the file is read when the shader is made; sample() returns the colour at
// (u, v) = (position.x, position.y) with bilinear filtering and repeat wrapping. sRGB-encoded
// pixels are decoded to linear when the shader was last prepared for a render with linear
// workflow on and colour profile 0, unless the render's colour space keeps colours as they
// are (the query the other colours follow), or when it is not prepared yet; they are
// returned as stored otherwise. Texel (i, j) has its centre at ((i + 0.5) / width,
// (j + 0.5) / height), row 0 at v = 0.

// Null with `error` set when the file is missing or unreadable, or its samples take more than
// kMaxImageShaderBytes. The shader holds the file's samples (readImageSamples) and nothing
// else of the size of the picture.
std::unique_ptr<BuiltinShader> makeImageShader(const std::filesystem::path& file,
                                               std::string& error);
// From samples as readImageSamples gives them.
std::unique_ptr<BuiltinShader> makeImageShader(ImageSamples samples);
// From pixels in memory; `srgb` when they are sRGB-encoded.
std::unique_ptr<BuiltinShader> makeImageShader(const Image& image, bool srgb);

// A node of type HOST_SHADER_IMAGE around makeImageShader(file); null with `error` set.
HostNode* createImageShaderNode(const std::filesystem::path& file, std::string& error);

}  // namespace host
