#include "host/image_stream.h"

#include <ImathBox.h>
#include <ImfChannelList.h>
#include <ImfGenericOutputFile.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <half.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "host/platform.h"
#include "host/text.h"
#include "image_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define NIMBARA_PNG_SSE2 1
#endif

namespace host {

namespace {

// Flushes a written file to disk and closes it; false with errno set on failure.
bool syncAndClose(FILE* f) {
  const bool flushed = syncFile(f);
  const int flushErr = errno;
  const bool closed = std::fclose(f) == 0;
  if (!flushed) errno = flushErr;
  return flushed && closed;
}

void putU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A deflate stream kept from one use to the next: deflateReset starts it afresh with the
// same settings, without allocating its state again.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }

  // The stream, at its start, for these settings (memory level 8, zlib's default).
  z_stream& start(int level, int windowBits, int strategy) {
    if (ready_ && level == level_ && windowBits == windowBits_ && strategy == strategy_ &&
        deflateReset(&z_) == Z_OK) {
      return z_;
    }
    if (ready_) deflateEnd(&z_);
    ready_ = false;
    z_ = z_stream{};
    if (deflateInit2(&z_, level, Z_DEFLATED, windowBits, 8, strategy) != Z_OK) {
      throw std::bad_alloc();
    }
    ready_ = true;
    level_ = level;
    windowBits_ = windowBits;
    strategy_ = strategy;
    return z_;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  int level_ = 0, windowBits_ = 0, strategy_ = 0;
};

}  // namespace

struct EncodeScratch::Buffers {
  Deflater deflater;
  std::vector<unsigned char> rows;    // what is compressed
  std::vector<unsigned char> packed;  // what compression makes of it
  std::vector<unsigned char> raw;     // PNG: a row and the one above, before filtering
};

EncodeScratch::EncodeScratch() : buffers_(std::make_unique<Buffers>()) {}
EncodeScratch::~EncodeScratch() = default;

namespace {

// Starts the disk writing a picture's data every MiB as the picture grows, so that the sync
// at its end, with every other core of the render idle, has less left to wait for: for a
// 3.9 MB EXR about 9 ms instead of 14.
class Writeback {
 public:
  void wrote(FILE* file, size_t bytes) {
    pending_ += bytes;
    if (pending_ < kEvery) return;
    startWriteback(file);
    pending_ = 0;
  }

 private:
  static constexpr size_t kEvery = size_t{1} << 20;
  size_t pending_ = 0;
};

// A buffer of at least `size` bytes; what it held before is not kept.
unsigned char* sized(std::vector<unsigned char>& buffer, size_t size) {
  if (buffer.size() < size) {
    buffer.clear();
    buffer.resize(size);
  }
  return buffer.data();
}

// ---- PNG

constexpr int kPngFilters = 5;  // None, Sub, Up, Average, Paeth

unsigned char paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  return static_cast<unsigned char>(pb <= pc ? b : c);
}

// The byte filter `Type` predicts at position i; `prior` is null for a row without a usable
// row above (it then counts as zeros).
template <int Type>
inline int predict(const unsigned char* row, const unsigned char* prior, size_t i, size_t bpp) {
  const int a = i >= bpp ? row[i - bpp] : 0;
  if constexpr (Type == 1) return a;
  const int b = prior != nullptr ? prior[i] : 0;
  if constexpr (Type == 2) return b;
  if constexpr (Type == 3) return (a + b) / 2;
  const int c = prior != nullptr && i >= bpp ? prior[i - bpp] : 0;
  return paeth(a, b, c);
}

template <int Type>
inline unsigned char filterByte(const unsigned char* row, const unsigned char* prior, size_t i,
                                size_t bpp) {
  if constexpr (Type == 0) return row[i];
  return static_cast<unsigned char>(row[i] - predict<Type>(row, prior, i, bpp));
}

// filterByte past the first pixel of a row with a row above (None and Sub need none): no edge to
// check, so that the loops over the rest of a row compile without branches (and vectorise where
// they can).
template <int Type>
inline unsigned char filterInner(const unsigned char* row, const unsigned char* prior, size_t i,
                                 size_t bpp) {
  const int x = row[i];
  if constexpr (Type == 0) return static_cast<unsigned char>(x);
  const int a = row[i - bpp];
  if constexpr (Type == 1) return static_cast<unsigned char>(x - a);
  const int b = prior[i];
  if constexpr (Type == 2) return static_cast<unsigned char>(x - b);
  if constexpr (Type == 3) return static_cast<unsigned char>(x - ((a + b) >> 1));
  // paeth(a, b, c) with p - a, p - b and p - c written out.
  const int c = prior[i - bpp];
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  return static_cast<unsigned char>(x - predicted);
}

inline unsigned signedMagnitude(unsigned d) {
  return d < 128 ? d : 256 - d;
}

// Where filterInner may start: a row without a row above keeps its edge checks for the
// filters that read that row.
template <int Type>
inline size_t innerStart(const unsigned char* prior, size_t length, size_t bpp) {
  return prior != nullptr || Type <= 1 ? std::min(bpp, length) : length;
}

#if NIMBARA_PNG_SSE2
inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// paeth on 16-bit lanes holding bytes.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  const __m128i pa = abs16(_mm_sub_epi16(b, c));
  const __m128i pb = abs16(_mm_sub_epi16(a, c));
  const __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i pickC = _mm_cmpgt_epi16(pb, pc);
  const __m128i bc = _mm_or_si128(_mm_and_si128(pickC, c), _mm_andnot_si128(pickC, b));
  return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bc));
}

// filterInner for the 16 bytes from i on.
template <int Type>
inline __m128i filterInner16(const unsigned char* row, const unsigned char* prior, size_t i,
                             size_t bpp) {
  const __m128i x = load16(row + i);
  if constexpr (Type == 0) return x;
  const __m128i a = load16(row + i - bpp);
  if constexpr (Type == 1) return _mm_sub_epi8(x, a);
  const __m128i b = load16(prior + i);
  if constexpr (Type == 2) return _mm_sub_epi8(x, b);
  if constexpr (Type == 3) {
    // pavgb rounds up; the filter's average rounds down.
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    return _mm_sub_epi8(x, _mm_sub_epi8(_mm_avg_epu8(a, b), odd));
  }
  const __m128i c = load16(prior + i - bpp);
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo =
      paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
  const __m128i hi =
      paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
  return _mm_sub_epi8(x, _mm_packus_epi16(lo, hi));
}
#endif

// The usual heuristic's cost of a filter: the sum of its output read as signed bytes. It
// stops counting once it reaches `limit`, where the filter has lost already (checked every
// few hundred bytes, so any cost returned at or above `limit` means the same).
template <int Type>
uint64_t filterCost(const unsigned char* row, const unsigned char* prior, size_t length, size_t bpp,
                    uint64_t limit) {
  uint64_t sum = 0;
  size_t i = 0;
  const size_t head = innerStart<Type>(prior, length, bpp);
  for (; i < head && sum < limit; ++i) sum += signedMagnitude(filterByte<Type>(row, prior, i, bpp));
  constexpr size_t kBlock = 256;
  while (i < length && sum < limit) {
    const size_t end = std::min(length, i + kBlock);
#if NIMBARA_PNG_SSE2
    // signedMagnitude of a byte d is min(d, 256 - d) unsigned; psadbw sums 8 of them.
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    for (; i + 16 <= end; i += 16) {
      const __m128i d = filterInner16<Type>(row, prior, i, bpp);
      sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_min_epu8(d, _mm_sub_epi8(zero, d)), zero));
    }
    sum += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    unsigned block = 0;
    for (; i < end; ++i) block += signedMagnitude(filterInner<Type>(row, prior, i, bpp));
    sum += block;
  }
  return sum;
}

template <int Type>
void filterRow(const unsigned char* row, const unsigned char* prior, size_t length, size_t bpp,
               unsigned char* out) {
  size_t i = 0;
  const size_t head = innerStart<Type>(prior, length, bpp);
  for (; i < head; ++i) out[i] = filterByte<Type>(row, prior, i, bpp);
#if NIMBARA_PNG_SSE2
  for (; i + 16 <= length; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), filterInner16<Type>(row, prior, i, bpp));
  }
#endif
  for (; i < length; ++i) out[i] = filterInner<Type>(row, prior, i, bpp);
}

// Writes the row's filter type and its filtered bytes, with the filter of least cost. A row
// without a row above may use None or Sub only, so that bands stay independent.
void filterBest(const unsigned char* row, const unsigned char* prior, size_t length, size_t bpp,
                unsigned char* out) {
  using Cost = uint64_t (*)(const unsigned char*, const unsigned char*, size_t, size_t, uint64_t);
  using Filter =
      void (*)(const unsigned char*, const unsigned char*, size_t, size_t, unsigned char*);
  static constexpr Cost kCosts[kPngFilters] = {filterCost<0>, filterCost<1>, filterCost<2>,
                                               filterCost<3>, filterCost<4>};
  static constexpr Filter kFilters[kPngFilters] = {filterRow<0>, filterRow<1>, filterRow<2>,
                                                   filterRow<3>, filterRow<4>};
  int best = 0;
  uint64_t bestCost = UINT64_MAX;
  const int filters = prior != nullptr ? kPngFilters : 2;
  for (int type = 0; type < filters; ++type) {
    const uint64_t cost = kCosts[type](row, prior, length, bpp, bestCost);
    if (cost < bestCost) {
      bestCost = cost;
      best = type;
    }
  }
  out[0] = static_cast<unsigned char>(best);
  kFilters[best](row, prior, length, bpp, out + 1);
}

class PngStream final : public ImageStream {
 public:
  PngStream(FILE* file, std::filesystem::path path, int32_t width, int32_t height, int32_t channels,
            int bitDepth, int32_t bandRows)
      : ImageStream(width, height, channels, bandRows),
        file_(file),
        path_(std::move(path)),
        bitDepth_(bitDepth),
        bpp_(static_cast<size_t>(channels) * (bitDepth == 16 ? 2 : 1)),
        rowBytes_(bpp_ * static_cast<size_t>(width)) {}

  ~PngStream() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  static int32_t bandRowsFor(size_t rowBytes) {
    // About 256 KiB of filtered data per band: large enough to compress well, small enough
    // that many bands are in flight on many threads.
    const size_t target = 256 * 1024;
    return static_cast<int32_t>(std::clamp<size_t>((target + rowBytes) / (rowBytes + 1), 1, 256));
  }

  // The text goes before the pixel data, where readers that stop there find it too.
  bool writeHeader(const ImageText& text, std::string& error) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char ihdr[13];
    putU32(ihdr, static_cast<uint32_t>(width_));
    putU32(ihdr + 4, static_cast<uint32_t>(height_));
    ihdr[8] = static_cast<unsigned char>(bitDepth_);
    ihdr[9] = channels_ == 4 ? 6 : 2;  // RGBA or RGB
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    const unsigned char srgb[1] = {0};  // perceptual intent
    if (std::fwrite(kSignature, 1, sizeof kSignature, file_) != sizeof kSignature ||
        !chunk("IHDR", ihdr, sizeof ihdr) || !chunk("sRGB", srgb, sizeof srgb)) {
      return failed(error);
    }
    for (const auto& [key, value] : text) {
      const std::vector<unsigned char> data = detail::pngItxtData(key, value);
      if (!chunk("iTXt", data.data(), data.size())) return failed(error);
    }
    return true;
  }

  void encode(int32_t band, const float* pixels, EncodedBand& out,
              EncodeScratch& work) const override {
    const int32_t rows = rowsIn(band);
    const size_t samples = static_cast<size_t>(width_) * channels_;
    const double maxValue = bitDepth_ == 16 ? 65535.0 : 255.0;
    EncodeScratch::Buffers& scratch = work.buffers();
    unsigned char* const raw = sized(scratch.raw, rowBytes_ * 2);  // this row and the one above
    const size_t filteredSize = (rowBytes_ + 1) * static_cast<size_t>(rows);
    unsigned char* const filtered = sized(scratch.rows, filteredSize);
    for (int32_t y = 0; y < rows; ++y) {
      unsigned char* row = raw + rowBytes_ * static_cast<size_t>(y % 2);
      const unsigned char* prior =
          y > 0 ? raw + rowBytes_ * static_cast<size_t>(1 - y % 2) : nullptr;
      const float* src = pixels + samples * static_cast<size_t>(y);
      // v is a float, so v * maxValue is exact and has at most 40 significant bits, and
      // adding 0.5 is exact too: the truncation rounds half up, as lround does.
      const auto level = [maxValue](float value) {
        double v = static_cast<double>(value);
        v = v > 0.0 ? v : 0.0;  // NaN too
        v = v > 1.0 ? 1.0 : v;
        return static_cast<unsigned>(v * maxValue + 0.5);
      };
      if (bitDepth_ == 16) {
        for (size_t i = 0; i < samples; ++i) {
          const unsigned q = level(src[i]);
          row[2 * i] = static_cast<unsigned char>(q >> 8);  // PNG is big-endian
          row[2 * i + 1] = static_cast<unsigned char>(q & 0xFF);
        }
      } else {
        size_t i = 0;
#if NIMBARA_PNG_SSE2
        // The same steps on two values at a time: maxpd gives its second operand, 0, for NaN.
        const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
        const __m128d scale = _mm_set1_pd(maxValue), half = _mm_set1_pd(0.5);
        const auto levels2 = [&](__m128 values) {
          const __m128d v = _mm_min_pd(_mm_max_pd(_mm_cvtps_pd(values), zero), one);
          return _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(v, scale), half));
        };
        for (; i + 4 <= samples; i += 4) {
          const __m128 values = _mm_loadu_ps(src + i);
          const __m128i q =
              _mm_unpacklo_epi64(levels2(values), levels2(_mm_movehl_ps(values, values)));
          const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(q, q), q);
          const int packed = _mm_cvtsi128_si32(bytes);
          std::memcpy(row + i, &packed, 4);
        }
#endif
        for (; i < samples; ++i) row[i] = static_cast<unsigned char>(level(src[i]));
      }
      filterBest(row, prior, rowBytes_, bpp_, filtered + (rowBytes_ + 1) * static_cast<size_t>(y));
    }

    out.index = band;
    out.rawLength = filteredSize;
    out.checksum = static_cast<uint32_t>(adler32(1L, filtered, static_cast<uInt>(filteredSize)));
    // Raw deflate: the zlib header and the checksum are written around the bands.
    z_stream& z = scratch.deflater.start(6, -15, Z_FILTERED);
    std::vector<unsigned char>& packed = scratch.packed;
    sized(packed, deflateBound(&z, static_cast<uLong>(filteredSize)) + 64);
    z.next_in = filtered;
    z.avail_in = static_cast<uInt>(filteredSize);
    const bool last = band == bandCount() - 1;
    size_t produced = 0;
    for (;;) {
      z.next_out = packed.data() + produced;
      z.avail_out = static_cast<uInt>(packed.size() - produced);
      const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
      produced = packed.size() - z.avail_out;
      if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
      packed.resize(packed.size() * 2);
    }
    // The band keeps only what deflate made, not room for the most it could have made.
    out.bytes.assign(packed.data(), packed.data() + produced);
  }

  bool write(const EncodedBand& band, std::string& error) override {
    std::vector<unsigned char> data;
    const bool first = band.index == 0;
    const bool last = band.index == bandCount() - 1;
    data.reserve(band.bytes.size() + 6);
    if (first) {
      data.push_back(0x78);  // deflate, 32 KiB window
      data.push_back(0x9c);  // default level; header checksum
    }
    data.insert(data.end(), band.bytes.begin(), band.bytes.end());
    adler_ = first ? band.checksum
                   : static_cast<uint32_t>(adler32_combine(adler_, band.checksum,
                                                           static_cast<z_off_t>(band.rawLength)));
    if (last) {
      unsigned char trailer[4];
      putU32(trailer, adler_);
      data.insert(data.end(), trailer, trailer + 4);
    }
    if (!chunk("IDAT", data.data(), data.size())) return failed(error);
    writeback_.wrote(file_, data.size());
    return true;
  }

  bool finish(std::string& error) override {
    if (!chunk("IEND", nullptr, 0)) return failed(error);
    FILE* f = file_;
    file_ = nullptr;
    if (!syncAndClose(f)) {
      error = "cannot write " + quoted(path_) + ": " + errnoText(errno);
      return false;
    }
    return true;
  }

 private:
  bool chunk(const char type[4], const unsigned char* data, size_t length) {
    unsigned char head[8];
    putU32(head, static_cast<uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    if (length > 0) crc = crc32(crc, data, static_cast<uInt>(length));
    unsigned char tail[4];
    putU32(tail, static_cast<uint32_t>(crc));
    return std::fwrite(head, 1, 8, file_) == 8 &&
           (length == 0 || std::fwrite(data, 1, length, file_) == length) &&
           std::fwrite(tail, 1, 4, file_) == 4;
  }

  bool failed(std::string& error) const {
    error = "cannot write PNG " + quoted(path_) + ": " + errnoText(errno);
    return false;
  }

  FILE* file_;
  Writeback writeback_;
  std::filesystem::path path_;
  int bitDepth_;
  size_t bpp_, rowBytes_;
  uint32_t adler_ = 1;
};

// ---- OpenEXR

// The bytes OpenEXR writes for a header, gathered in memory.
class ExrHeaderBytes final : public Imf::OStream {
 public:
  ExrHeaderBytes() : Imf::OStream("header") {}
  void write(const char c[], int n) override {
    const size_t end = static_cast<size_t>(position_) + static_cast<size_t>(n);
    if (bytes.size() < end) bytes.resize(end);
    std::memcpy(bytes.data() + position_, c, static_cast<size_t>(n));
    position_ = end;
  }
  uint64_t tellp() override { return position_; }
  void seekp(uint64_t pos) override { position_ = pos; }

  std::vector<char> bytes;

 private:
  uint64_t position_ = 0;
};

// The start of a single-part file: magic number, version and flags, then the header, as
// Imf::OutputFile writes them.
class ExrPreamble final : public Imf::GenericOutputFile {
 public:
  void write(Imf::OStream& os, const Imf::Header& header) {
    writeMagicNumberAndVersionField(os, header);
    header.writeTo(os);
  }
};

template <typename T>
inline void putLittleEndian(unsigned char* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A scanline file with ZIP compression written as Imf::OutputFile writes it, byte for byte,
// but with every chunk compressed in `encode`: OpenEXR would compress them in writePixels,
// which the band hand-off calls one band at a time, so that its compression would run in the
// pipeline's serial stage (or on OpenEXR's own threads, competing with the render's). Each
// chunk is what OpenEXR's ZIP compressor makes of the chunk's rows (every row holds each
// channel in turn, in the channel list's order, little-endian): the bytes split into even
// and odd ones, each byte stored as the difference to the one before (plus 128), deflated by
// zlib at the header's level; a chunk that would not shrink is stored as it is. A test
// compares the files with those of Imf::OutputFile.
class ExrStream final : public ImageStream {
 public:
  static constexpr int32_t kChunkRows = 16;  // of ZIP compression
  // A band covers as many chunks as fit in about 1 MiB of rendered floats, up to 16: small
  // bands keep the band being encoded in cache and the last band's encoding short, and a
  // narrow picture's band still holds enough work to be worth handing over.
  static constexpr int32_t kMaxBandChunks = 16;
  static constexpr size_t kBandFloatBytes = size_t{1} << 20;

  static int32_t bandChunksFor(int32_t width, int32_t channels) {
    const size_t chunkBytes =
        static_cast<size_t>(width) * static_cast<size_t>(channels) * sizeof(float) * kChunkRows;
    return static_cast<int32_t>(
        std::clamp<size_t>(kBandFloatBytes / std::max<size_t>(chunkBytes, 1), 1, kMaxBandChunks));
  }

  ExrStream(std::filesystem::path path, int32_t width, int32_t height, int32_t channels,
            Imf::PixelType type, const ImageText& text)
      : ImageStream(width, height, channels,
                    std::min(bandChunksFor(width, channels) * kChunkRows, height)),
        path_(std::move(path)),
        type_(type),
        sampleBytes_(type == Imf::HALF ? sizeof(uint16_t) : sizeof(float)),
        lineBytes_(sampleBytes_ * static_cast<size_t>(width) * static_cast<size_t>(channels)),
        offsets_(static_cast<size_t>((height + kChunkRows - 1) / kChunkRows)) {
    Imf::Header header(width, height);
    for (int32_t c = 0; c < channels; ++c) header.channels().insert(kNames[c], Imf::Channel(type));
    std::string error;
    if (!detail::addExrText(header, text, error)) throw std::invalid_argument(error);
    header.sanityCheck();
    // A chunk's length is stored in 32 bits, with room for what deflate may add.
    if (lineBytes_ * kChunkRows > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
      throw std::length_error("picture too wide for OpenEXR's chunks");
    }
    if (header.compression() != Imf::ZIP_COMPRESSION || header.lineOrder() != Imf::INCREASING_Y) {
      throw std::logic_error("unexpected default compression or line order");
    }
    zipLevel_ = header.zipCompressionLevel();
    // The file stores the channels sorted by name; the band holds them interleaved.
    for (auto i = header.channels().begin(); i != header.channels().end(); ++i) {
      const auto* name = std::find_if(std::begin(kNames), std::end(kNames),
                                      [&](const char* n) { return std::strcmp(n, i.name()) == 0; });
      fileOrder_.push_back(static_cast<int32_t>(name - std::begin(kNames)));
    }
    ExrHeaderBytes head;
    ExrPreamble().write(head, header);
    file_ = openFile(path_, "wb");
    if (file_ == nullptr) {
      throw std::runtime_error("cannot open for writing: " + errnoText(errno));
    }
    // The chunk offsets follow the header; they are known once the chunks are written.
    const std::vector<char> zeros(offsets_.size() * sizeof(uint64_t), 0);
    if (std::fwrite(head.bytes.data(), 1, head.bytes.size(), file_) != head.bytes.size() ||
        std::fwrite(zeros.data(), 1, zeros.size(), file_) != zeros.size()) {
      const std::string why = errnoText(errno);
      std::fclose(file_);  // the destructor does not run
      file_ = nullptr;
      throw std::runtime_error(why);
    }
    offsetsPosition_ = head.bytes.size();
    position_ = offsetsPosition_ + zeros.size();
  }

  ~ExrStream() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  // The band's chunks, each as the file stores it: first row, length, data.
  void encode(int32_t band, const float* pixels, EncodedBand& out,
              EncodeScratch& work) const override {
    const int32_t y0 = firstRow(band), rows = rowsIn(band);
    const size_t bound = compressBound(static_cast<uLong>(lineBytes_ * kChunkRows));
    out.index = band;
    out.chunkLengths.clear();
    out.bytes.clear();
    EncodeScratch::Buffers& scratch = work.buffers();
    unsigned char* const split = sized(scratch.rows, lineBytes_ * kChunkRows);
    unsigned char* const packed = sized(scratch.packed, bound);
    for (int32_t r0 = 0; r0 < rows; r0 += kChunkRows) {
      const int32_t chunkRows = std::min(kChunkRows, rows - r0);
      const float* chunk = pixels + samples() * static_cast<size_t>(r0);
      const size_t rawSize = lineBytes_ * static_cast<size_t>(chunkRows);
      // Every value has an even length and starts at an even offset, so its low bytes go to
      // the first half and its high bytes to the second.
      unsigned char* even = split;
      unsigned char* odd = split + rawSize / 2;
      forEachValue(chunk, chunkRows, [&](uint32_t bits) {
        *even++ = static_cast<unsigned char>(bits);
        *odd++ = static_cast<unsigned char>(bits >> 8);
        if (type_ == Imf::FLOAT) {
          *even++ = static_cast<unsigned char>(bits >> 16);
          *odd++ = static_cast<unsigned char>(bits >> 24);
        }
      });
      for (size_t i = rawSize - 1; i > 0; --i) {
        split[i] = static_cast<unsigned char>(split[i] - split[i - 1] + 128);
      }
      // What compress2 makes of the chunk, in a stream kept from chunk to chunk.
      z_stream& z = scratch.deflater.start(zipLevel_, MAX_WBITS, Z_DEFAULT_STRATEGY);
      z.next_in = split;
      z.avail_in = static_cast<uInt>(rawSize);
      z.next_out = packed;
      z.avail_out = static_cast<uInt>(bound);
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("Data compression (zlib) failed.");
      }
      uLongf length = static_cast<uLongf>(bound - z.avail_out);
      const bool stored = length >= rawSize;  // as it is: the values in order, little-endian
      if (stored) length = static_cast<uLongf>(rawSize);
      const size_t start = out.bytes.size();
      out.bytes.resize(start + 8 + length);
      unsigned char* record = out.bytes.data() + start;
      putLittleEndian(record, static_cast<uint32_t>(y0 + r0));
      putLittleEndian(record + 4, static_cast<uint32_t>(length));
      if (stored) {
        unsigned char* raw = record + 8;
        const size_t bytes = sampleBytes_;
        forEachValue(chunk, chunkRows, [&](uint32_t bits) {
          for (size_t i = 0; i < bytes; ++i) *raw++ = static_cast<unsigned char>(bits >> (8 * i));
        });
      } else {
        std::memcpy(record + 8, packed, length);
      }
      out.chunkLengths.push_back(8 + static_cast<uint64_t>(length));
    }
  }

  bool write(const EncodedBand& band, std::string& error) override {
    size_t chunk = static_cast<size_t>(firstRow(band.index) / kChunkRows);
    for (const uint64_t length : band.chunkLengths) {
      offsets_[chunk++] = position_;
      position_ += length;
    }
    if (std::fwrite(band.bytes.data(), 1, band.bytes.size(), file_) != band.bytes.size()) {
      return failed(error);
    }
    writeback_.wrote(file_, band.bytes.size());
    return true;
  }

  bool finish(std::string& error) override {
    std::vector<unsigned char> table(offsets_.size() * sizeof(uint64_t));
    for (size_t i = 0; i < offsets_.size(); ++i) putLittleEndian(&table[i * 8], offsets_[i]);
    if (std::fseek(file_, static_cast<long>(offsetsPosition_), SEEK_SET) != 0 ||
        std::fwrite(table.data(), 1, table.size(), file_) != table.size()) {
      return failed(error);
    }
    FILE* f = file_;
    file_ = nullptr;
    if (!syncAndClose(f)) return failed(error);
    return true;
  }

 private:
  static constexpr const char* kNames[4] = {"R", "G", "B", "A"};

  size_t samples() const { return static_cast<size_t>(width_) * static_cast<size_t>(channels_); }

  // Calls f with the bits of every value of `rows` rows of interleaved pixels, in the order the
  // file stores them: row by row, each channel's values in turn.
  template <typename F>
  void forEachValue(const float* pixels, int32_t rows, F&& f) const {
    const size_t step = static_cast<size_t>(channels_);
    for (int32_t y = 0; y < rows; ++y) {
      const float* row = pixels + samples() * static_cast<size_t>(y);
      for (const int32_t c : fileOrder_) {
        const float* src = row + c;
        if (type_ == Imf::HALF) {
          for (int32_t x = 0; x < width_; ++x) f(half(src[static_cast<size_t>(x) * step]).bits());
        } else {
          for (int32_t x = 0; x < width_; ++x) {
            f(std::bit_cast<uint32_t>(src[static_cast<size_t>(x) * step]));
          }
        }
      }
    }
  }

  bool failed(std::string& error) const {
    error = "cannot write OpenEXR " + quoted(path_) + ": " + errnoText(errno);
    return false;
  }

  std::filesystem::path path_;
  Imf::PixelType type_;
  size_t sampleBytes_, lineBytes_;
  int zipLevel_ = 0;
  std::vector<int32_t> fileOrder_;  // band channel of each channel the file stores, in order
  FILE* file_ = nullptr;
  Writeback writeback_;
  uint64_t offsetsPosition_ = 0, position_ = 0;
  std::vector<uint64_t> offsets_;  // of every chunk in the file
};

}  // namespace

const std::array<float, 256> SrgbLevels::kStored = [] {
  std::array<float, 256> stored{};
  for (size_t q = 0; q < stored.size(); ++q)
    stored[q] = static_cast<float>(static_cast<int>(q) / 255.0);
  return stored;
}();

int SrgbLevels::direct(Transform transform, double linear) {
  const HostVector c = transform(HostVector{linear, 0, 0}, HOST_COLORSPACE_LINEAR_TO_SRGB);
  double v = static_cast<float>(c.x);
  if (!(v > 0.0)) v = 0.0;  // NaN too
  if (v > 1.0) v = 1.0;
  return static_cast<int>(std::lround(v * 255.0));
}

SrgbLevels::SrgbLevels(Transform transform) {
  // Positive doubles are ordered as their bit patterns, so a bisection over the patterns
  // finds the least value of each level. The level starts where the curve reaches the middle
  // between the least float of the level and the float below it, so the inverse curve there
  // lands within a few patterns of it: a bracket around that guess, once checked, leaves 17
  // steps of the 62 over [0, 1], and a guess that misses falls back on the whole range.
  const auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
  const auto value = [](uint64_t b) { return std::bit_cast<double>(b); };
  constexpr uint64_t kReach = uint64_t{1} << 16;
  for (int q = 1; q <= 255; ++q) {
    uint64_t lo = bits(0.0), hi = bits(1.0);  // direct(lo) < q <= direct(hi)
    float least = static_cast<float>((q - 0.5) / 255.0);
    if (static_cast<double>(least) * 255.0 < q - 0.5) least = std::nextafter(least, 2.0f);
    const double middle =
        (static_cast<double>(std::nextafter(least, 0.0f)) + static_cast<double>(least)) / 2;
    const double guess =
        transform(HostVector{middle, middle, middle}, HOST_COLORSPACE_SRGB_TO_LINEAR).x;
    if (guess > 0.0 && guess < 1.0 && bits(guess) > kReach && bits(guess) + kReach < hi) {
      const uint64_t below = bits(guess) - kReach, above = bits(guess) + kReach;
      if (direct(transform, value(below)) < q && direct(transform, value(above)) >= q) {
        lo = below;
        hi = above;
      }
    }
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (direct(transform, value(mid)) >= q) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    steps_[static_cast<size_t>(q)] = value(hi);
  }
  steps_[256] = std::numeric_limits<double>::infinity();  // stops the walk at 255
  firstBucket_ = bits(steps_[1]) >> kBucketShift;
  const uint64_t lastBucket = bits(steps_[255]) >> kBucketShift;
  buckets_.resize(lastBucket - firstBucket_ + 1);
  int q = 0;
  for (uint64_t b = firstBucket_; b <= lastBucket; ++b) {
    const double start = value(b << kBucketShift);
    while (q < 255 && start >= steps_[static_cast<size_t>(q) + 1]) ++q;
    buckets_[b - firstBucket_] = static_cast<uint8_t>(q);
  }
}

double ditherThreshold(int32_t x, int32_t y) {
  // round(2^32 / g) and round(2^32 / g²); unsigned arithmetic wraps modulo 2^32.
  constexpr uint32_t kA1 = 0xC13FA9A9u, kA2 = 0x91E10DA6u;
  const uint32_t h = static_cast<uint32_t>(x) * kA1 + static_cast<uint32_t>(y) * kA2;
  return std::ldexp(static_cast<double>(h), -32);
}

int ditheredLevel(float encoded, double threshold) {
  double v = static_cast<double>(encoded);
  if (!(v > 0.0)) v = 0.0;  // NaN too
  if (v > 1.0) v = 1.0;
  const double level = std::floor(v * 255.0 + threshold);
  return static_cast<int>(std::clamp(level, 0.0, 255.0));
}

int32_t ImageStream::rowsIn(int32_t band) const {
  return std::min(bandRows_, height_ - firstRow(band));
}

std::unique_ptr<ImageStream> ImageStream::open(const std::filesystem::path& file,
                                               ImageFormat format, int32_t width, int32_t height,
                                               int32_t channels, const PngOptions& png,
                                               const ExrOptions& exr, std::string& error,
                                               const ImageText& text) {
  if ((channels != 3 && channels != 4) || width <= 0 || height <= 0) {
    error = "invalid image: " + std::to_string(width) + "x" + std::to_string(height) + " with " +
            std::to_string(channels) + " channels";
    return nullptr;
  }
  if (!checkImageText(text, error)) return nullptr;
  if (format == ImageFormat::Png) {
    if (png.bitDepth != 8 && png.bitDepth != 16) {
      error = "PNG bit depth must be 8 or 16";
      return nullptr;
    }
    FILE* f = openFile(file, "wb");
    if (f == nullptr) {
      error = "cannot open " + quoted(file) + " for writing: " + errnoText(errno);
      return nullptr;
    }
    const size_t rowBytes =
        static_cast<size_t>(width) * channels * (png.bitDepth == 16 ? 2 : 1) + 1;
    auto stream = std::make_unique<PngStream>(f, file, width, height, channels, png.bitDepth,
                                              PngStream::bandRowsFor(rowBytes));
    if (!stream->writeHeader(text, error)) return nullptr;
    return stream;
  }
  try {
    return std::make_unique<ExrStream>(file, width, height, channels,
                                       exr.pixelType == ExrPixelType::Half ? Imf::HALF : Imf::FLOAT,
                                       text);
  } catch (const std::exception& e) {
    error = "cannot write OpenEXR " + quoted(file) + ": " + e.what();
    return nullptr;
  }
}

}  // namespace host
