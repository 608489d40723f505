// Pictures written band by band, so that memory is a few bands rather than the frame and the
// costly part of encoding (PNG's and EXR's deflate, EXR's half conversion) runs on many threads.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/image.h"

namespace host {

// One band encoded and ready to be written.
struct EncodedBand {
  int32_t index = 0;
  std::vector<unsigned char> bytes;
  uint32_t checksum = 1;               // PNG: Adler-32 of the band's filtered rows
  uint64_t rawLength = 0;              // PNG: length of those rows
  std::vector<uint64_t> chunkLengths;  // EXR: length of each chunk's record in `bytes`
};

// What encoding a band uses besides its pixels and its output: buffers and a compression
// stream. Kept from band to band, it lets encoding allocate nothing once it has grown
// (allocated for every band, the buffers went back to the system and were faulted in again
// each time); a caller needs one for each band it encodes at the same time.
class EncodeScratch {
 public:
  EncodeScratch();
  ~EncodeScratch();
  EncodeScratch(const EncodeScratch&) = delete;
  EncodeScratch& operator=(const EncodeScratch&) = delete;

  struct Buffers;  // the streams' own
  Buffers& buffers() { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

// A picture of `bandCount()` bands of `bandRows()` rows (the last one may be shorter). Bands
// are encoded independently, from any thread and in any order, and written in order. The
// band height depends only on the picture's format and width, so the file's bytes do not
// depend on how many threads encoded it.
//
// PNG: every band is filtered and deflated on its own into one valid zlib stream (each band
// ends on a byte boundary with a sync flush, the last one finishes the stream; the Adler-32
// checksums are combined as the bands are written). Values are clamped to [0, 1] and
// rounded as writePng does; the caller encodes them (sRGB, straight alpha).
// EXR: every band's chunks are converted to the pixel type and compressed (ZIP) as OpenEXR
// would, so that writing them is a copy; the file is the one Imf::OutputFile writes. Values
// are stored unchanged.
class ImageStream {
 public:
  virtual ~ImageStream() = default;

  // Opens `file` (normally the temporary of writeFileAtomic) for a picture of the given size
  // with 3 (RGB) or 4 (RGBA) channels; null with `error` set on failure. `text` is stored
  // with the picture as writePng and writeExr store it (PNG: before the first IDAT).
  static std::unique_ptr<ImageStream> open(const std::filesystem::path& file, ImageFormat format,
                                           int32_t width, int32_t height, int32_t channels,
                                           const PngOptions& png, const ExrOptions& exr,
                                           std::string& error, const ImageText& text = {});

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t channels() const { return channels_; }
  int32_t bandRows() const { return bandRows_; }
  int32_t bandCount() const { return (height_ + bandRows_ - 1) / bandRows_; }
  int32_t firstRow(int32_t band) const { return band * bandRows_; }
  int32_t rowsIn(int32_t band) const;

  // Thread-safe, for calls with different `scratch`. `pixels` holds the band's rows,
  // interleaved, top row first.
  virtual void encode(int32_t band, const float* pixels, EncodedBand& out,
                      EncodeScratch& scratch) const = 0;
  // The same with scratch of its own, for a caller that encodes a band now and then.
  void encode(int32_t band, const float* pixels, EncodedBand& out) const {
    EncodeScratch scratch;
    encode(band, pixels, out, scratch);
  }
  // In band order, one thread at a time.
  virtual bool write(const EncodedBand& band, std::string& error) = 0;
  // After the last band: completes the file, flushes it to disk and closes it.
  virtual bool finish(std::string& error) = 0;

 protected:
  ImageStream(int32_t width, int32_t height, int32_t channels, int32_t bandRows)
      : width_(width), height_(height), channels_(channels), bandRows_(bandRows) {}

  const int32_t width_, height_, channels_, bandRows_;
};

// The 8-bit PNG level of a linear value under a linear-to-sRGB curve, exactly as quantising
// the curve's result (rounded to float, clamped to [0, 1], rounded to the nearest of 255
// levels) gives it, but found among the 255 values where the level changes instead of
// evaluating the curve for every sample. Those values are found once, by bisection over the
// doubles, which relies on the curve being monotonic (a test compares the two).
class SrgbLevels {
 public:
  using Transform = HostVector (*)(HostVector color, int32_t transformation);
  explicit SrgbLevels(Transform transform);

  // The level 0..255 of `linear`; NaN and values below the first step give 0.
  int level(double linear) const {
    if (!(linear >= steps_[1])) return 0;  // NaN too
    if (linear >= steps_[255]) return 255;
    const uint64_t bucket = (std::bit_cast<uint64_t>(linear) >> kBucketShift) - firstBucket_;
    int q = buckets_[bucket];
    while (linear >= steps_[static_cast<size_t>(q) + 1]) ++q;
    return q;
  }
  // What the curve would have stored for the level: level / 255 as a float.
  float stored(double linear) const { return kStored[static_cast<size_t>(level(linear))]; }

  // The level by evaluating the curve, for comparison.
  static int direct(Transform transform, double linear);
  // level / 255 as a float, which an 8-bit PNG stream stores as that level.
  static float storedLevel(int level) { return kStored[static_cast<size_t>(level)]; }

 private:
  static constexpr int kBucketShift = 44;  // keeps sign, exponent and 8 bits of mantissa
  static const std::array<float, 256> kStored;
  std::array<double, 257> steps_{};  // steps_[q]: the least value of level q, for q >= 1
  // The level at the start of each bucket of values with the same top 20 bits (sign,
  // exponent and 8 bits of mantissa), from the bucket of steps_[1] on: a lookup starts there
  // and moves up at most a step or two.
  std::vector<uint8_t> buckets_;
  uint64_t firstBucket_ = 0;
};

// Dither for 8-bit pictures, so that a smooth gradient keeps its mean between two levels
// instead of standing in plateaus. The threshold of pixel (x, y) of the whole picture, in
// [0, 1): the R2 low-discrepancy sequence x / g + y / g² modulo 1 (g the plastic number) in
// 32-bit fixed point, the same on every platform, at every thread count and in every tile.
double ditherThreshold(int32_t x, int32_t y);

// The 8-bit level of an encoded value, clamped to [0, 1] (NaN as 0) as the PNG stream clamps
// it: floor(v × 255 + threshold), against the plain floor(v × 255 + 0.5). So it is at most one
// level from the plain level, and over thresholds spread evenly its mean is v × 255.
int ditheredLevel(float encoded, double threshold);

}  // namespace host
