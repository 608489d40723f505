// PNG and OpenEXR reading and writing, and atomic file output.
#include "host/image.h"

#include <ImathBox.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfPixelType.h>
#include <ImfStringAttribute.h>
#include <ImfThreading.h>
#include <half.h>
#include <openexr.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>

#include "host/atomic_file.h"
#include "host/platform.h"
#include "host/text.h"
#include "image_text.h"

namespace host {

namespace {

// The thread count asked of setExrThreads, given to OpenEXR only when it is about to read or
// write a file: its pool starts that many threads at once, which a run that never has OpenEXR
// read or write a whole file should not pay for, nor have sleeping on the cores its render
// threads start on.
std::mutex g_exrThreadsLock;
// Both counts are read and written under g_exrThreadsLock. They start equal at 0, so as long as no
// count above 0 is asked for, applyExrThreads returns without calling OpenEXR at all.
int g_exrThreadsWanted = 0;
int g_exrThreadsGiven = 0;

// Brings OpenEXR's global pool to the wanted size. Called just before an Imf file object is built.
// The lock is held across the resize so that two threads starting on files at once do not both
// change the pool.
void applyExrThreads() {
  std::lock_guard<std::mutex> lock(g_exrThreadsLock);
  if (g_exrThreadsGiven == g_exrThreadsWanted) return;
  Imf::setGlobalThreadCount(g_exrThreadsWanted);
  // Recorded after the call, so if setGlobalThreadCount throws, the next caller tries again.
  g_exrThreadsGiven = g_exrThreadsWanted;
}

// True when the picture has a positive size and its sample count fits in an int32_t, which lets
// loops over one row's samples use int32_t. Dividing the limit by the channels keeps the test
// itself from overflowing: with 4 channels the limit is 536870911 pixels, so 23170x23170
// (536848900) passes and 23171x23171 (536895241) does not.
bool validSize(int64_t width, int64_t height, int64_t channels) {
  if (width <= 0 || height <= 0 || channels <= 0) return false;
  const auto limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max());
  return width <= limit && height <= limit && width * height <= limit / channels;
}

// ---- PNG. libpng reports errors by longjmp, so the functions that call it keep no
// objects with destructors of their own between setjmp and the calls.

struct PngWriteState {
  // What one PNG write needs, kept in the frame of writePngFile. The rows and text are borrowed by
  // pointer, so their vectors live outside the function that calls setjmp and are destroyed
  // normally after an error jump.
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  const std::vector<png_bytep>* rows = nullptr;
  std::vector<png_text>* text = nullptr;
  int width = 0, height = 0, bitDepth = 8, colorType = PNG_COLOR_TYPE_RGB;
  // This array itself is libpng's error pointer, and pngError writes to it with the literal size
  // 256, so the two sizes have to change together.
  char message[256] = {};
};

// libpng requires that an error handler does not return. The text is copied first, cut to 255
// characters if longer, and the jump then lands in the setjmp of pngWriteRows.
void pngError(png_structp png, png_const_charp text) {
  auto* message = static_cast<char*>(png_get_error_ptr(png));
  std::snprintf(message, 256, "%s", text);
  png_longjmp(png, 1);
}

// Drops warnings. Also used by the text reader, whose error state has no place for them.
void pngWarning(png_structp, png_const_charp) {}

// Runs the libpng calls of one write. An error in any of them comes back through setjmp as false
// with s.message filled. `s` belongs to the caller, so what it holds is still valid after the
// jump.
bool pngWriteRows(PngWriteState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_init_io(s.png, s.file);
  png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height),
               s.bitDepth, s.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Has to come before png_write_info, which writes this chunk ahead of the pixels. The float
  // samples were scaled without a transfer curve, so the caller's values are taken as sRGB-encoded
  // already.
  png_set_sRGB(s.png, s.info, PNG_sRGB_INTENT_PERCEPTUAL);
  // Set before png_write_info so that the text goes out with the header, ahead of the pixel data.
  // png_write_end gets no info structure and adds no text of its own.
  if (!s.text->empty())
    png_set_text(s.png, s.info, s.text->data(), static_cast<int>(s.text->size()));
  png_write_info(s.png, s.info);
  png_write_image(s.png, const_cast<png_bytepp>(s.rows->data()));
  png_write_end(s.png, nullptr);
  return true;
}

// Converts the floats to packed integer rows, then lets pngWriteRows encode them. Relies on
// writePng having checked the bit depth, the channel count and the length of image.pixels, since
// nothing here checks them again.
bool writePngFile(const std::filesystem::path& file, const Image& image, int bitDepth,
                  const ImageText& imageText, std::string& error) {
  const int32_t channels = image.channels;
  const size_t bytesPerSample = bitDepth == 16 ? 2 : 1;
  // The cast on the width makes the whole product size_t. A 1920 pixel RGB row at 16 bits takes
  // 1920 * 3 * 2 = 11520 bytes.
  const size_t rowBytes = static_cast<size_t>(image.width) * channels * bytesPerSample;
  std::vector<unsigned char> data(rowBytes * static_cast<size_t>(image.height));
  const double maxValue = bitDepth == 16 ? 65535.0 : 255.0;
  for (int32_t y = 0; y < image.height; ++y) {
    const float* src = image.at(0, y);
    unsigned char* dst = data.data() + rowBytes * static_cast<size_t>(y);
    // A row is handled as one flat run of samples, so alpha is clamped and scaled just like the
    // colours.
    for (int32_t i = 0; i < image.width * channels; ++i) {
      double v = static_cast<double>(src[i]);
      if (!(v > 0.0)) v = 0.0;  // NaN too
      if (v > 1.0) v = 1.0;
      // The clamps above keep the product within what lround and the target bytes can hold, even
      // for infinities. Halves round away from zero: 0.5 gives 127.5 and so 128 at 8 bits, or
      // 32767.5 and so 32768 at 16 bits, stored as the bytes 80 00.
      const auto q = static_cast<unsigned>(std::lround(v * maxValue));
      if (bitDepth == 16) {
        dst[2 * i] = static_cast<unsigned char>(q >> 8);  // PNG is big-endian
        dst[2 * i + 1] = static_cast<unsigned char>(q & 0xFF);
      } else {
        dst[i] = static_cast<unsigned char>(q);
      }
    }
  }
  // The row pointers point into `data`, which must not be resized from here until the write is
  // over.
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = data.data() + rowBytes * y;
  // libpng takes the strings as mutable pointers but only reads them.
  std::vector<png_text> text;
  // The png_text entries borrow the strings of `imageText` instead of copying them, so it has to
  // outlive the write. checkImageText has refused values with a NUL inside, so a C string carries
  // each one whole.
  for (const auto& [key, value] : imageText) {
    png_text t{};
    // iTXt is the PNG text chunk defined as UTF-8, the encoding checkImageText demands; tEXt and
    // zTXt are Latin-1.
    t.compression = PNG_ITXT_COMPRESSION_NONE;
    t.key = const_cast<char*>(key.c_str());
    t.text = const_cast<char*>(value.c_str());
    // For the iTXt kinds libpng has this separate length field; text_length belongs to the tEXt
    // and zTXt kinds.
    t.itxt_length = value.size();
    t.lang = nullptr;
    t.lang_key = nullptr;
    text.push_back(t);
  }

  PngWriteState s;
  s.text = &text;
  // Opened after the buffers are built, so that running out of memory while building them cannot
  // leave the file open.
  s.file = openFile(file, "wb");
  if (s.file == nullptr) {
    error = "cannot open " + quoted(file) + " for writing: " + errnoText(errno);
    return false;
  }
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s.message, pngError, pngWarning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  bool ok = false;
  // A failed create call leaves no message from pngError, so one is put in place for the common
  // error path below.
  if (s.png == nullptr || s.info == nullptr) {
    std::snprintf(s.message, sizeof s.message, "out of memory");
  } else {
    s.rows = &rows;
    s.width = image.width;
    s.height = image.height;
    s.bitDepth = bitDepth;
    s.colorType = channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    ok = pngWriteRows(s);
  }
  // Both pointers may still be null here, and libpng accepts null for either. This runs after
  // success and failure alike.
  png_destroy_write_struct(s.png != nullptr ? &s.png : nullptr,
                           s.info != nullptr ? &s.info : nullptr);
  // Syncing needs the open handle, so it comes before fclose. Its errno is saved at once because
  // fclose may overwrite it. The file is closed even when the PNG failed.
  const bool flushed = syncFile(s.file);
  const int flushErr = errno;
  const bool closed = std::fclose(s.file) == 0;
  // An encoding error is reported ahead of a sync or close error, as it says more about what went
  // wrong.
  if (!ok) {
    error = "cannot write PNG " + quoted(file) + ": " + s.message;
    return false;
  }
  if (!flushed || !closed) {
    error = "cannot write " + quoted(file) + ": " + errnoText(flushed ? errno : flushErr);
    return false;
  }
  return true;
}

// ---- Reading. Every check on a file's claims runs before the pixels are allocated.

// Deflate expands its input at most 1032:1.
constexpr uint64_t kDeflateRatio = 1032;
// Memory libpng may take for one chunk other than IDAT (text, ICC profile, ...).
constexpr png_alloc_size_t kPngChunkMax = 8'000'000;

std::string named(const std::filesystem::path& p) {
  return "'" + printable(p.string()) + "'";
}

// The sides are tested before the product. A data window can be up to 2^32 on a side, and
// multiplying two such sides would overflow int64_t; && stops before that.
bool withinLimits(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

std::string sizeText(int64_t width, int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

std::string tooLargeText(int64_t width, int64_t height) {
  return "image too large: " + sizeText(width, height) + " pixels (at most " +
         std::to_string(kMaxImageSide) + " a side and " + std::to_string(kMaxImagePixels) +
         " in all)";
}

// State of one PNG read, shared by the callbacks and the two kinds of destination. One of `image`
// and `samples` is set by the caller and the other stays null; pngReadRows picks the output layout
// by testing `samples`. It is also libpng's error and read pointer, so it must not move during the
// read.
struct PngReadState {
  FILE* file = nullptr;
  uint64_t fileSize = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Image* image = nullptr;  // the float image, or:
  ImageSamples* samples = nullptr;
  // Looked at when `samples` is set; a float image is bound by withinLimits alone.
  uint64_t maxBytes = 0;  // what the samples may take
  std::vector<png_bytep>* rows = nullptr;
  png_uint_32 width = 0, height = 0;  // as read
  int bitDepth = 0;
  // Plain arrays, as the error handlers fill them just before a longjmp and must not leave objects
  // waiting for a destructor.
  char message[384] = {};
  char warning[128] = {};
};

// libpng reports the reason for some errors (an IHDR field out of range, ...) only as a
// warning just before; the first warning is kept to go with the error.
void pngReadError(png_structp png, png_const_charp text) {
  // The cast has to match the pointer given to png_create_read_struct in readPngInto, which is the
  // whole state and not just a message buffer as on the writing side.
  auto* s = static_cast<PngReadState*>(png_get_error_ptr(png));
  if (s->warning[0] != '\0') {
    std::snprintf(s->message, sizeof s->message, "%s (%s)", text, s->warning);
  } else {
    std::snprintf(s->message, sizeof s->message, "%s", text);
  }
  png_longjmp(png, 1);
}

void pngReadWarning(png_structp png, png_const_charp text) {
  auto* s = static_cast<PngReadState*>(png_get_error_ptr(png));
  // A non-empty buffer means a warning is already held, so later ones are dropped.
  if (s->warning[0] == '\0') std::snprintf(s->warning, sizeof s->warning, "%s", text);
}

// libpng's read callback for a state that holds the open `file`.
template <typename State>
void pngReadFile(png_structp png, png_bytep data, size_t length) {
  // Works for PngReadState and PngTextState, as it needs no member but `file`. libpng expects
  // exactly `length` bytes or an error, so a short read ends in png_error, which jumps and does
  // not return.
  auto* s = static_cast<State*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, s->file) == length) return;
  png_error(png, std::ferror(s->file) != 0 ? "read error" : "the file ends early (truncated)");
}

// Reads a big-endian number, as PNG stores its lengths: 00 00 00 0D gives 13. Each byte is widened
// before the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t pngU32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Uses the 64-bit seek of each platform, because the offset of plain fseek is a long, which has 32
// bits on Windows and would stop at 2 GiB.
bool seekTo(FILE* f, uint64_t offset) {
#if defined(_WIN32)
  return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// `type` points at four bytes inside a chunk header with no NUL after them, so they are compared
// by length and not as C strings.
bool isPngText(const unsigned char* type) {
  return std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
         std::memcmp(type, "iTXt", 4) == 0;
}

// Walks the chunk headers up to IEND and refuses a chunk that claims more bytes than the file
// has left: libpng takes memory for an ancillary chunk's claim (and touches it) before it
// finds the data missing. With `texts`, a text chunk too large for libpng's chunk limit is
// refused too, as libpng would only skip it. What libpng itself rejects (a length above
// 2^31 - 1, a file that ends between chunks) is left to it. Leaves `f` at its start.
bool pngCheckChunks(FILE* f, uint64_t fileSize, bool texts, std::string& what) {
  bool ok = true;
  // Starts behind the 8-byte signature. `at <= fileSize` is tested first so that the unsigned
  // subtraction cannot wrap. A chunk takes 12 bytes besides its data (length, type and CRC): an
  // IHDR of 13 bytes at 8 puts the next header at 8 + 13 + 12 = 33.
  for (uint64_t at = 8; ok && at <= fileSize && fileSize - at >= 8;) {
    unsigned char head[8];
    // Leaving by break keeps `ok` true: the walk passes no verdict and libpng meets the same bytes
    // itself.
    if (!seekTo(f, at) || std::fread(head, 1, sizeof head, f) != sizeof head) break;
    const uint32_t length = pngU32(head);
    if (length > 0x7fffffffu) break;
    const std::string type = printable(std::string(head + 4, head + 8));
    // Widened before adding 12 so the sum cannot wrap. With a file of 100 bytes and a chunk at 33,
    // 67 bytes are left: a length of 55 just fits and 56 is refused.
    if (uint64_t{length} + 12 > fileSize - at) {
      what = "the file ends early (truncated): its " + type + " chunk at byte " +
             std::to_string(at) + " claims " + std::to_string(length) +
             " bytes, past the end of the file at byte " + std::to_string(fileSize);
      ok = false;
    } else if (texts && isPngText(head + 4) && length > kPngChunkMax) {
      what = "its " + type + " chunk at byte " + std::to_string(at) + " holds " +
             std::to_string(length) + " bytes, more than the " + std::to_string(kPngChunkMax) +
             " a text chunk may hold";
      ok = false;
    } else if (std::memcmp(head + 4, "IEND", 4) == 0) {
      // Whatever follows IEND is not looked at.
      break;
    }
    at += uint64_t{length} + 12;
  }
  // libpng reads the signature itself and so needs the file from byte 0. The rewind also clears
  // the end-of-file and error flags a failed read above may have set, which pngReadFile would
  // otherwise see through ferror.
  std::rewind(f);
  return ok;
}

// Reads the header with the size and chunk limits in place; libpng's errors jump to the
// caller's setjmp.
template <typename State>
void pngReadHeader(State& s) {
  png_set_read_fn(s.png, &s, pngReadFile<State>);
  // The limits have to be set before png_read_info, which is where libpng checks the header's size
  // and takes memory for the chunks in front of the pixels.
  png_set_user_limits(s.png, static_cast<png_uint_32>(kMaxImageSide),
                      static_cast<png_uint_32>(kMaxImageSide));
  png_set_chunk_malloc_max(s.png, kPngChunkMax);
  png_read_info(s.png, s.info);
}

// Reads the rows straight into the storage of the float image; readPng widens them there.
bool pngReadRows(PngReadState& s) {
  // Any libpng error below returns here with the message already in `s`. The strings built below
  // are temporaries that are gone before the next libpng call, so no jump passes over a live one.
  if (setjmp(png_jmpbuf(s.png))) return false;
  pngReadHeader(s);
  const png_uint_32 fileWidth = png_get_image_width(s.png, s.info);
  const png_uint_32 fileHeight = png_get_image_height(s.png, s.info);
  // libpng has checked each side against its limit; this adds the limit on the total number of
  // pixels.
  if (!withinLimits(fileWidth, fileHeight)) {
    std::snprintf(s.message, sizeof s.message, "%s", tooLargeText(fileWidth, fileHeight).c_str());
    return false;
  }
  // The filtered rows are deflated: the file must hold at least 1/1032 of their bytes.
  const uint64_t bitsPerPixel =
      static_cast<uint64_t>(png_get_bit_depth(s.png, s.info)) * png_get_channels(s.png, s.info);
  // Each row is rounded up to whole bytes and has one filter byte in front. For 1000x1000 8-bit
  // RGB that is 3001 * 1000 = 3001000 bytes, and divided by 1032 it gives 2907: a smaller file
  // cannot hold the picture. Uses the layout in the file, before the conversions below widen it.
  const uint64_t rawBytes = ((fileWidth * bitsPerPixel + 7) / 8 + 1) * fileHeight;
  if (s.fileSize < rawBytes / kDeflateRatio) {
    std::snprintf(s.message, sizeof s.message,
                  "%s pixels need at least %llu bytes of image data, the file has %llu bytes "
                  "(truncated or corrupt)",
                  sizeText(fileWidth, fileHeight).c_str(),
                  static_cast<unsigned long long>(rawBytes / kDeflateRatio),
                  static_cast<unsigned long long>(s.fileSize));
    return false;
  }
  const int colorType = png_get_color_type(s.png, s.info);
  const int depth = png_get_bit_depth(s.png, s.info);
  // These calls only register conversions, which take effect in png_read_update_info. Together
  // they bring every colour type to 8 or 16 bits and at least three channels.
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
  // Samples are plain RGB, so alpha is dropped for them. For the float image a tRNS chunk, which
  // marks transparent colours, becomes a real fourth channel.
  if (s.samples != nullptr) {
    png_set_strip_alpha(s.png);
  } else if (png_get_valid(s.png, s.info, PNG_INFO_tRNS)) {
    png_set_tRNS_to_alpha(s.png);
  }
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(s.png);
  }
  // Has to be requested before png_read_update_info; png_read_image then merges the passes into
  // full rows.
  if (png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE) {
    png_set_interlace_handling(s.png);
  }
  // From here on the getters describe the converted rows and not the file, so size, channels and
  // depth are asked for again.
  png_read_update_info(s.png, s.info);
  const png_uint_32 width = png_get_image_width(s.png, s.info);
  const png_uint_32 height = png_get_image_height(s.png, s.info);
  const int channels = png_get_channels(s.png, s.info);
  s.bitDepth = png_get_bit_depth(s.png, s.info);
  const size_t rowBytes = png_get_rowbytes(s.png, s.info);
  // The allocation below and the loops in readPng and readPngSamples depend on exactly this
  // layout: 3 or 4 channels, 8 or 16 bits, no padding. An RGBA row of 100 pixels at 16 bits must
  // take 100 * 8 = 800 bytes.
  if ((channels != 3 && channels != 4) || (s.samples != nullptr && channels != 3) ||
      (s.bitDepth != 8 && s.bitDepth != 16) ||
      rowBytes != static_cast<size_t>(width) * static_cast<size_t>(channels * s.bitDepth / 8)) {
    std::snprintf(s.message, sizeof s.message, "unsupported pixel layout");
    return false;
  }
  // Tested before anything is allocated; a picture that takes exactly maxBytes still passes.
  // 100x100 pixels at 16 bits take 60000 bytes.
  if (s.samples != nullptr && uint64_t{rowBytes} * height > s.maxBytes) {
    std::snprintf(s.message, sizeof s.message,
                  "its %s pixels take %llu bytes as %d-bit RGB samples, more than the %llu an "
                  "image shader may hold",
                  sizeText(width, height).c_str(),
                  static_cast<unsigned long long>(uint64_t{rowBytes} * height), s.bitDepth,
                  static_cast<unsigned long long>(s.maxBytes));
    return false;
  }
  png_bytep base = nullptr;
  // Running out of memory is turned into a message here, since an exception leaving this function
  // would skip the png_destroy_read_struct call in readPngInto.
  try {
    const size_t count = static_cast<size_t>(width) * height * 3;
    if (s.samples == nullptr) {
      *s.image = Image(static_cast<int32_t>(width), static_cast<int32_t>(height), channels);
      // A file sample takes one or two bytes and a float four, so the packed rows fill at most the
      // front half of the pixel storage and need no buffer of their own.
      base = reinterpret_cast<png_bytep>(s.image->pixels.data());
    } else if (s.bitDepth == 16) {
      // Gets the file's big-endian bytes as they are; readPngSamples turns them into host numbers
      // afterwards.
      s.samples->u16.resize(count);
      base = reinterpret_cast<png_bytep>(s.samples->u16.data());
    } else {
      s.samples->u8.resize(count);
      base = s.samples->u8.data();
    }
    s.rows->resize(height);
  } catch (const std::bad_alloc&) {
    std::snprintf(s.message, sizeof s.message, "out of memory");
    return false;
  }
  for (size_t y = 0; y < height; ++y) (*s.rows)[y] = base + rowBytes * y;
  png_read_image(s.png, s.rows->data());
  // Reads on to IEND, so a file damaged or cut off after its pixels fails as well. With no info
  // structure the late chunks are not kept.
  png_read_end(s.png, nullptr);
  // Set once everything has been read, so they stay 0 after a failure.
  s.width = width;
  s.height = height;
  return true;
}

// Reads the PNG in `f` into the float image or the samples `s` points to.
bool readPngInto(const std::filesystem::path& file, PngReadState& s, std::string& error) {
  // Owned by this frame and not by pngReadRows, so that an error jump cannot skip its destructor.
  // s.rows dangles once this function returns; callers use the other members only.
  std::vector<png_bytep> rows;
  s.rows = &rows;
  std::string what;
  // Text chunks are not wanted here, so a huge one is no reason to refuse the picture: with
  // `false` it is left for libpng to skip.
  if (!pngCheckChunks(s.file, s.fileSize, false, what)) {
    error = "cannot read PNG " + named(file) + ": " + what;
    return false;
  }
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, pngReadError, pngReadWarning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  bool ok = false;
  if (s.png == nullptr || s.info == nullptr) {
    std::snprintf(s.message, sizeof s.message, "out of memory");
  } else {
    ok = pngReadRows(s);
  }
  // Reached after success and failure alike, with either pointer possibly null. The file stays
  // open, as readByFormat owns it.
  png_destroy_read_struct(s.png != nullptr ? &s.png : nullptr,
                          s.info != nullptr ? &s.info : nullptr, nullptr);
  if (!ok) {
    error = "cannot read PNG " + named(file) + ": " + printable(s.message);
    return false;
  }
  return true;
}

bool readPng(const std::filesystem::path& file, FILE* f, uint64_t fileSize, ReadImage& out,
             std::string& error) {
  // Everything is read into locals and moved to `out` at the end, so a failed read leaves the
  // caller's object as it was.
  Image image;
  PngReadState s;
  s.file = f;
  s.fileSize = fileSize;
  s.image = &image;
  if (!readPngInto(file, s, error)) return false;
  // Widen the samples to floats in place, last first: float i overwrites only the bytes of
  // samples i and above, which have been read by then.
  const auto* bytes = reinterpret_cast<const unsigned char*>(image.pixels.data());
  float* pixels = image.pixels.data();
  if (s.bitDepth == 16) {
    // Counting down with `i-- > 0` lets an unsigned index reach 0 without wrapping. For i = 1 the
    // sample is bytes 2 and 3 and the float goes to bytes 4 to 7, leaving sample 0 intact. `v` is
    // fully read before the store, which matters at i = 0, where both share the same bytes.
    for (size_t i = image.pixels.size(); i-- > 0;) {
      const unsigned v = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
      pixels[i] = static_cast<float>(v / 65535.0);
    }
  } else {
    // The same walk with one byte per sample: i = 3 reads byte 3 and writes bytes 12 to 15. 255
    // becomes exactly 1.0 and 128 about 0.50196.
    for (size_t i = image.pixels.size(); i-- > 0;) {
      const unsigned v = bytes[i];
      pixels[i] = static_cast<float>(v / 255.0);
    }
  }
  out.image = std::move(image);
  // Set for each PNG; no gamma or profile chunk of the file is consulted.
  out.srgb = true;
  return true;
}

bool readPngSamples(const std::filesystem::path& file, FILE* f, uint64_t fileSize,
                    uint64_t maxBytes, ImageSamples& out, std::string& error) {
  ImageSamples samples;
  PngReadState s;
  s.file = f;
  s.fileSize = fileSize;
  s.samples = &samples;
  s.maxBytes = maxBytes;
  if (!readPngInto(file, s, error)) return false;
  // readPngInto leaves the size in the state, because the sample vectors know their length but not
  // their shape.
  samples.width = static_cast<int32_t>(s.width);
  samples.height = static_cast<int32_t>(s.height);
  samples.srgb = true;
  if (s.bitDepth == 16) {
    samples.type = ImageSamples::Type::U16;
    // The file's samples are big-endian.
    for (uint16_t& v : samples.u16) {
      // Taking the value apart by bytes works on a host of either byte order: the stored bytes 12
      // 34 become 0x1234.
      unsigned char b[2];
      std::memcpy(b, &v, 2);
      v = static_cast<uint16_t>((b[0] << 8) | b[1]);
    }
  } else {
    samples.type = ImageSamples::Type::U8;
  }
  out = std::move(samples);
  return true;
}

// ---- OpenEXR.

bool writeExrFile(const std::filesystem::path& file, const Image& image, ExrPixelType type,
                  const ImageText& text, std::string& error) {
  // OpenEXR's C++ interface reports errors by throwing, so the whole write sits in one try block
  // and each exception derived from std::exception ends as a message.
  try {
    const Imf::PixelType pixelType = type == ExrPixelType::Half ? Imf::HALF : Imf::FLOAT;
    // This constructor puts the data window at 0,0, so the slices below can start at the first
    // sample without the offset the readers need.
    Imf::Header header(image.width, image.height);
    // Listed in the order the samples are interleaved in image.pixels. OpenEXR matches channels by
    // name, so its own order in the file does not matter.
    const char* names[4] = {"R", "G", "B", "A"};
    for (int32_t c = 0; c < image.channels; ++c) {
      header.channels().insert(names[c], Imf::Channel(pixelType));
    }
    // addExrText names the offending keyword but not the file, which is put in front here. It runs
    // before the output file is created.
    if (!detail::addExrText(header, text, error)) {
      error = "cannot write OpenEXR " + quoted(file) + ": " + error;
      return false;
    }
    const size_t count = image.pixels.size();
    // Stays empty for float output, which is written straight from image.pixels. For half output
    // the slices point into it, so it has to live until writePixels returns.
    std::vector<half> halves;
    if (pixelType == Imf::HALF) {
      halves.resize(count);
      // Rounds to the nearest half. A finite value too large for the type, from about 65520 up,
      // becomes infinity.
      for (size_t i = 0; i < count; ++i) halves[i] = half(image.pixels[i]);
    }
    const size_t sampleBytes = pixelType == Imf::HALF ? sizeof(half) : sizeof(float);
    // Slice takes a non-const pointer for reading and writing alike; writing only reads through
    // it.
    char* base = pixelType == Imf::HALF
                     ? reinterpret_cast<char*>(halves.data())
                     : reinterpret_cast<char*>(const_cast<float*>(image.pixels.data()));
    // Half RGBA at a width of 100 gives 8 bytes from pixel to pixel and 800 from row to row, with
    // B starting at byte 4.
    const size_t xStride = sampleBytes * static_cast<size_t>(image.channels);
    const size_t yStride = xStride * static_cast<size_t>(image.width);
    Imf::FrameBuffer frame;
    for (int32_t c = 0; c < image.channels; ++c) {
      frame.insert(names[c], Imf::Slice(pixelType, base + sampleBytes * static_cast<size_t>(c),
                                        xStride, yStride));
    }
    {
      // The inner block ends the life of `out`, which finishes and closes the file before it is
      // synced by name.
      applyExrThreads();
      Imf::OutputFile out(libraryFileName(file).c_str(), header);
      out.setFrameBuffer(frame);
      out.writePixels(image.height);
    }
    // OpenEXR closes the file without syncing it; do that before the rename makes it visible.
    std::string why;
    if (!syncFileByName(file, why)) {
      error = "cannot write " + quoted(file) + ": " + why;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    error = "cannot write OpenEXR " + quoted(file) + ": " + e.what();
    return false;
  }
}

// The most a chunk's data can expand when decompressed; a chunk that claims more pixel bytes
// than that is corrupt. The lossless ones follow from deflate's 1032:1 (PXR24 also narrows
// 32-bit floats to 24 bits) and RLE's two-byte runs of at most 128 bytes; the others are
// generous bounds (PIZ's Huffman runs reach about 410:1, B44A stores a flat 4x4 block of
// halves in 3 bytes, DWA's DC and AC streams together about 33000:1).
uint64_t exrMaxExpansion(exr_compression_t compression) {
  switch (compression) {
    case EXR_COMPRESSION_NONE:
      return 1;
    case EXR_COMPRESSION_RLE:
      return 64;
    case EXR_COMPRESSION_ZIPS:
    case EXR_COMPRESSION_ZIP:
    case EXR_COMPRESSION_PIZ:
      return kDeflateRatio;
    case EXR_COMPRESSION_PXR24:
      // 1032 * 4 / 3 = 1376, since PXR24 drops one byte of each 32-bit float before deflating.
      return kDeflateRatio * 4 / 3;
    case EXR_COMPRESSION_B44:
    case EXR_COMPRESSION_B44A:
      // A flat 4x4 block of halves is 32 bytes held in 3, about 10.7:1, which stays under this
      // bound.
      return 16;
    case EXR_COMPRESSION_DWAA:
    case EXR_COMPRESSION_DWAB:
    default:
      // A compression not listed gets the loosest bound as well, so that it is not refused for
      // lack of a known ratio.
      return 65536;
  }
}

// OpenEXR's low-level library reports details through a callback; the first one is kept.
thread_local std::string t_exrMessage;

// One failure can report several times, the first closest to the cause. The kept text has to be
// cleared before new work starts, or it would be blamed for a later failure.
void exrErrorHandler(exr_const_context_t, exr_result_t, const char* message) {
  if (t_exrMessage.empty() && message != nullptr) t_exrMessage = message;
}

// Prefers the detail from the callback over the library's general text for the code, and clears it
// so that the next failure reports its own.
std::string exrFailure(exr_result_t result) {
  std::string text = t_exrMessage.empty() ? exr_get_default_error_message(result) : t_exrMessage;
  t_exrMessage.clear();
  return printable(text);
}

// The number of bytes OpenEXR's run-length coding of `data` unpacks to, or -1 when a run
// reaches past the end. OpenEXR does not notice RLE data that unpacks short, and would read
// its buffer's stale bytes for the rest.
int64_t rleUnpackedSize(const std::vector<unsigned char>& data) {
  // Follows OpenEXR's coding: a negative count byte -n is followed by n literal bytes, a count
  // byte n of 0 or more by one byte to repeat n + 1 times. FD a b c 04 d is 3 literals and then a
  // run of 5, so it unpacks to 8.
  int64_t out = 0;
  size_t at = 0;
  while (at < data.size()) {
    const auto code = static_cast<signed char>(data[at++]);
    if (code < 0) {
      // The count is an int by now, so -128 negates to 128 without overflow. `at` may step past
      // the end here, which stops the loop.
      at += static_cast<size_t>(-code);  // literal bytes follow
      out += -code;
    } else {
      at += 1;  // one byte, repeated
      out += code + 1;
    }
  }
  // A whole stream ends exactly at the last byte; anything else means the last run lacks its
  // bytes.
  return at == data.size() ? out : -1;
}

// What checkExr learned about the picture, for readExr and readExrSamples to choose channels and
// sample type by. To be used only when checkExr returned true.
struct ExrLayout {
  // Both corners belong to the picture, so its width is max.x - min.x + 1. The corner need not be
  // 0,0 and may be negative.
  Imath::Box2i window;
  // True when the file has Y and none of R, G and B; a Y beside colour channels is ignored.
  bool grey = false;
  bool alpha = false;
  bool half = false;  // every colour channel read (R, G and B, or Y) is half
};

// OpenEXR's tile side when a writer does not choose one; a tile may exceed a small picture by
// that much.
constexpr int64_t kDefaultTileSide = 64;

// Checks what part 0 of an OpenEXR file claims against the file itself, reading only its
// header, offset table and chunk headers: the size limits, the channels read, and each chunk
// of the full-resolution level inside the file, not empty, and not short for its pixels.
bool checkExr(const std::filesystem::path& file, uint64_t size, ExrLayout& layout,
              std::string& what) {
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = exrErrorHandler;
  // Makes a broken offset table an error. Otherwise the library would try to rebuild it by
  // searching the file for chunks.
  init.flags = EXR_CONTEXT_FLAG_DISABLE_CHUNK_RECONSTRUCTION;
  // Drops a message an earlier call on this thread may have left behind.
  t_exrMessage.clear();
  exr_context_t ctxt = nullptr;
  exr_result_t rv = exr_start_read(&ctxt, libraryFileName(file).c_str(), &init);
  // Closes the context on each return path. It holds a reference, so it sees the current pointer,
  // which may be null when the start failed.
  struct Finish {
    exr_context_t& c;
    ~Finish() {
      if (c != nullptr) exr_finish(&c);
    }
  } finish{ctxt};
  if (rv != EXR_ERR_SUCCESS) {
    what = exrFailure(rv);
    return false;
  }
  exr_storage_t storage = EXR_STORAGE_LAST_TYPE;
  exr_attr_box2i_t window{};
  exr_compression_t compression = EXR_COMPRESSION_LAST_TYPE;
  const exr_attr_chlist_t* channels = nullptr;
  // The chain stops at the first failing call, so `rv` holds that call's code for the message.
  if ((rv = exr_get_storage(ctxt, 0, &storage)) != EXR_ERR_SUCCESS ||
      (rv = exr_get_data_window(ctxt, 0, &window)) != EXR_ERR_SUCCESS ||
      (rv = exr_get_compression(ctxt, 0, &compression)) != EXR_ERR_SUCCESS ||
      (rv = exr_get_channels(ctxt, 0, &channels)) != EXR_ERR_SUCCESS || channels == nullptr) {
    what = exrFailure(rv);
    return false;
  }
  if (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED) {
    what = "deep images are not supported";
    return false;
  }
  // Computed in 64 bits, because a window from the lowest to the highest int32_t is 2^32 wide.
  const int64_t width = int64_t{window.max.x} - window.min.x + 1;
  const int64_t height = int64_t{window.max.y} - window.min.y + 1;
  if (!withinLimits(width, height)) {
    what = width <= 0 || height <= 0 ? "empty data window " + sizeText(width, height)
                                     : tooLargeText(width, height);
    return false;
  }
  // Finds a channel by its exact name, so R inside a layer, such as "diffuse.R", does not count.
  // The pointer stays valid as long as the context is open.
  const auto find = [&](const char* name) -> const exr_attr_chlist_entry_t* {
    for (int i = 0; i < channels->num_channels; ++i) {
      const exr_attr_chlist_entry_t& c = channels->entries[i];
      if (c.name.str != nullptr && std::strcmp(c.name.str, name) == 0) return &c;
    }
    return nullptr;
  };
  // One colour channel is enough. The readers fill those the file lacks with 0.
  const bool rgb = find("R") != nullptr || find("G") != nullptr || find("B") != nullptr;
  layout.grey = !rgb && find("Y") != nullptr;
  layout.alpha = find("A") != nullptr;
  if (!rgb && !layout.grey) {
    what = "it has no R, G, B or Y channel";
    return false;
  }
  // A subsampled channel holds fewer pixels than the image it would be read into.
  for (const char* name : {"R", "G", "B", "Y", "A"}) {
    const exr_attr_chlist_entry_t* c = find(name);
    if (c != nullptr && (c->x_sampling != 1 || c->y_sampling != 1)) {
      what = std::string("channel ") + name + " is subsampled, which is not supported";
      return false;
    }
  }
  // Starts true and is cleared by the first channel that is not half: half R and G with a float B
  // gives float samples. Missing channels do not count, and neither does alpha, which the sample
  // reader does not read.
  layout.half = true;
  for (const char* name :
       layout.grey ? std::vector<const char*>{"Y"} : std::vector<const char*>{"R", "G", "B"}) {
    const exr_attr_chlist_entry_t* c = find(name);
    if (c != nullptr && c->pixel_type != EXR_PIXEL_HALF) layout.half = false;
  }

  const uint64_t expansion = exrMaxExpansion(compression);
  // Sum over all chunks. Entries of the offset table that point at the same bytes would each pass
  // the range test, but together they cannot claim more than the file holds.
  uint64_t packedTotal = 0;
  std::vector<unsigned char> packed;
  // The callers fetch the chunk information in the same argument list. `chunk` is a reference, so
  // the body sees it filled in, and a failed fetch is reported before any field is used.
  const auto checkChunk = [&](exr_result_t result, const exr_chunk_info_t& chunk,
                              const std::string& where) {
    if (result != EXR_ERR_SUCCESS) {
      what = "the chunk of " + where + " is unreadable: " + exrFailure(result);
      return false;
    }
    // The subtraction is reached only when the offset lies within the file, so it cannot wrap.
    if (chunk.data_offset > size || chunk.packed_size > size - chunk.data_offset) {
      what = "the chunk of " + where + " runs past the end of the file (truncated)";
      return false;
    }
    if (chunk.packed_size == 0) {
      what = "the chunk of " + where + " is empty";
      return false;
    }
    // Uncompressed data must match to the byte. Otherwise the division gives the least plausible
    // size without risk of overflow: 1000000 bytes of ZIP pixels need 1000000 / 1032 = 968 packed
    // bytes, so 968 passes and 967 is refused.
    const bool shortChunk = compression == EXR_COMPRESSION_NONE
                                ? chunk.packed_size != chunk.unpacked_size
                                : chunk.unpacked_size / expansion > chunk.packed_size;
    if (shortChunk) {
      what = "the chunk of " + where + " holds " + std::to_string(chunk.packed_size) +
             " bytes, too few for its " + std::to_string(chunk.unpacked_size) + " bytes of pixels";
      return false;
    }
    packedTotal += chunk.packed_size;
    if (packedTotal > size) {
      what = "its chunks claim more data than the file holds";
      return false;
    }
    // A chunk that packing would not shrink is stored raw with equal sizes, so only a smaller one
    // holds runs to count. `packed` keeps its memory from chunk to chunk.
    if (compression == EXR_COMPRESSION_RLE && chunk.packed_size < chunk.unpacked_size) {
      packed.resize(chunk.packed_size);
      // Fetches the stored bytes without unpacking them.
      const exr_result_t read = exr_read_chunk(ctxt, 0, &chunk, packed.data());
      if (read != EXR_ERR_SUCCESS) {
        what = "the chunk of " + where + " is unreadable: " + exrFailure(read);
        return false;
      }
      const int64_t unpacked = rleUnpackedSize(packed);
      if (unpacked != static_cast<int64_t>(chunk.unpacked_size)) {
        what = "the run-length data of " + where +
               (unpacked < 0 ? std::string(" is cut off")
                             : " unpacks to " + std::to_string(unpacked) + " bytes, not " +
                                   std::to_string(chunk.unpacked_size));
        return false;
      }
    }
    return true;
  };
  exr_chunk_info_t chunk{};
  if (storage == EXR_STORAGE_SCANLINE) {
    int32_t lines = 0;
    if ((rv = exr_get_scanlines_per_chunk(ctxt, 0, &lines)) != EXR_ERR_SUCCESS || lines <= 0) {
      what = exrFailure(rv);
      return false;
    }
    for (int64_t y = window.min.y; y <= window.max.y; y += lines) {
      const auto line = static_cast<int>(y);
      if (!checkChunk(exr_read_scanline_chunk_info(ctxt, 0, line, &chunk), chunk,
                      "line " + std::to_string(line))) {
        return false;
      }
    }
  } else {
    // Level 0,0 is the full-resolution picture, the one the readers ask for; chunks of smaller
    // levels are not checked.
    int32_t tileWidth = 0, tileHeight = 0, levelWidth = 0, levelHeight = 0;
    if ((rv = exr_get_tile_sizes(ctxt, 0, 0, 0, &tileWidth, &tileHeight)) != EXR_ERR_SUCCESS ||
        (rv = exr_get_level_sizes(ctxt, 0, 0, 0, &levelWidth, &levelHeight)) != EXR_ERR_SUCCESS ||
        tileWidth <= 0 || tileHeight <= 0) {
      what = exrFailure(rv);
      return false;
    }
    // The reader sets aside buffers of whole tiles, however much of them the picture covers
    // (the sizes above are clipped to the level).
    uint32_t tileXSize = 0, tileYSize = 0;
    exr_tile_level_mode_t levels{};
    exr_tile_round_mode_t rounding{};
    if ((rv = exr_get_tile_descriptor(ctxt, 0, &tileXSize, &tileYSize, &levels, &rounding)) !=
        EXR_ERR_SUCCESS) {
      what = exrFailure(rv);
      return false;
    }
    // A 40x30 picture may have 64x64 tiles but not 128x128 ones. Each side is tested by itself, so
    // 128x128 tiles are also refused for a 200x100 picture, as 128 is more than its height.
    if (tileXSize > std::max(width, kDefaultTileSide) ||
        tileYSize > std::max(height, kDefaultTileSide)) {
      what = "its tiles of " + sizeText(tileXSize, tileYSize) + " pixels are larger than its " +
             sizeText(width, height) + " data window";
      return false;
    }
    // Rounds up, so that a partly covered tile at the edge counts: 100 pixels in tiles of 64 make
    // 2. Computed in 64 bits to keep the addition from overflowing.
    const int tilesX = static_cast<int>((int64_t{levelWidth} + tileWidth - 1) / tileWidth);
    const int tilesY = static_cast<int>((int64_t{levelHeight} + tileHeight - 1) / tileHeight);
    for (int ty = 0; ty < tilesY; ++ty) {
      for (int tx = 0; tx < tilesX; ++tx) {
        if (!checkChunk(exr_read_tile_chunk_info(ctxt, 0, tx, ty, 0, 0, &chunk), chunk,
                        "tile " + std::to_string(tx) + "," + std::to_string(ty))) {
          return false;
        }
      }
    }
  }
  layout.window =
      Imath::Box2i(Imath::V2i(window.min.x, window.min.y), Imath::V2i(window.max.x, window.max.y));
  return true;
}

bool readExr(const std::filesystem::path& file, uint64_t fileSize, ReadImage& out,
             std::string& error) {
  // checkExr runs first and opens the file on its own; the C++ interface then opens it again by
  // name to decode the pixels. `out` is assigned only at the end.
  ExrLayout layout;
  std::string what;
  if (!checkExr(file, fileSize, layout, what)) {
    error = "cannot read OpenEXR " + named(file) + ": " + what;
    return false;
  }
  try {
    applyExrThreads();
    Imf::InputFile in(libraryFileName(file).c_str());
    const Imath::Box2i window = in.header().dataWindow();
    // The size limits and chunk checks hold for the window checkExr saw, and the buffer strides
    // below are built on it. A different window means they no longer apply.
    if (window != layout.window) {
      error = "cannot read OpenEXR " + named(file) + ": the file changed while it was read";
      return false;
    }
    const int64_t width = static_cast<int64_t>(window.max.x) - window.min.x + 1;
    const int64_t height = static_cast<int64_t>(window.max.y) - window.min.y + 1;
    const int32_t channels = layout.alpha ? 4 : 3;
    Image image(static_cast<int32_t>(width), static_cast<int32_t>(height), channels);
    const size_t xStride = sizeof(float) * static_cast<size_t>(channels);
    // With the window starting at 10,20, a width of 100 and three channels, a pixel takes 12 bytes
    // and a row 1200. The origin then lies 10 * 12 + 20 * 1200 = 24120 bytes before the data, and
    // pixel 10,20 lands on the first float.
    const size_t yStride = xStride * static_cast<size_t>(width);
    // The slices are addressed by absolute data-window coordinates.
    char* origin = reinterpret_cast<char*>(image.pixels.data()) -
                   static_cast<ptrdiff_t>(window.min.x) * static_cast<ptrdiff_t>(xStride) -
                   static_cast<ptrdiff_t>(window.min.y) * static_cast<ptrdiff_t>(yStride);
    Imf::FrameBuffer frame;
    // A frame buffer holds one slice per channel name: grey goes into red, then is copied.
    const char* names[3] = {"R", "G", "B"};
    // The last Slice argument is the value for a channel the file lacks, so a file with only R
    // reads as G and B of 0. Asking for FLOAT makes OpenEXR convert other sample types on the way.
    for (int c = 0; c < (layout.grey ? 1 : 3); ++c) {
      frame.insert(layout.grey ? "Y" : names[c],
                   Imf::Slice(Imf::FLOAT, origin + sizeof(float) * static_cast<size_t>(c), xStride,
                              yStride, 1, 1, 0.0));
    }
    if (layout.alpha) {
      frame.insert("A",
                   Imf::Slice(Imf::FLOAT, origin + sizeof(float) * 3, xStride, yStride, 1, 1, 1.0));
    }
    in.setFrameBuffer(frame);
    // Both line numbers are inclusive and absolute, like the window.
    in.readPixels(window.min.y, window.max.y);
    if (layout.grey) {
      // Steps by whole pixels and sets the second and third sample, so an alpha in the fourth is
      // left alone.
      for (size_t i = 0; i < image.pixels.size(); i += static_cast<size_t>(channels)) {
        image.pixels[i + 1] = image.pixels[i + 2] = image.pixels[i];
      }
    }
    out.image = std::move(image);
    // OpenEXR colours are taken as linear light, unlike those of a PNG.
    out.srgb = false;
    return true;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to stand first to be reached.
    error = "cannot read OpenEXR " + named(file) + ": out of memory";
    return false;
  } catch (const std::exception& e) {
    error = "cannot read OpenEXR " + named(file) + ": " + printable(e.what());
    return false;
  }
}

bool readExrSamples(const std::filesystem::path& file, uint64_t fileSize, uint64_t maxBytes,
                    ImageSamples& out, std::string& error) {
  // Follows readExr, with two differences: the samples keep the file's precision where they can,
  // and alpha is left out even when the file has it.
  ExrLayout layout;
  std::string what;
  if (!checkExr(file, fileSize, layout, what)) {
    error = "cannot read OpenEXR " + named(file) + ": " + what;
    return false;
  }
  const Imath::Box2i& window = layout.window;
  const int64_t width = static_cast<int64_t>(window.max.x) - window.min.x + 1;
  const int64_t height = static_cast<int64_t>(window.max.y) - window.min.y + 1;
  const size_t sampleBytes = layout.half ? sizeof(uint16_t) : sizeof(float);
  const auto count = static_cast<size_t>(width * height * 3);
  // Tested before the second open and before any allocation. 1000x1000 pixels take 6000000 bytes
  // as half and 12000000 as float.
  if (count * sampleBytes > maxBytes) {
    error = "cannot read OpenEXR " + named(file) + ": its " + sizeText(width, height) +
            " pixels take " + std::to_string(count * sampleBytes) + " bytes as " +
            (layout.half ? "half" : "float") + " RGB samples, more than the " +
            std::to_string(maxBytes) + " an image shader may hold";
    return false;
  }
  try {
    applyExrThreads();
    Imf::InputFile in(libraryFileName(file).c_str());
    if (in.header().dataWindow() != window) {
      error = "cannot read OpenEXR " + named(file) + ": the file changed while it was read";
      return false;
    }
    ImageSamples samples;
    samples.width = static_cast<int32_t>(width);
    samples.height = static_cast<int32_t>(height);
    samples.srgb = false;
    char* data = nullptr;
    // Halves are kept as their raw 16-bit patterns in u16, the vector that also serves 16-bit
    // integers; `type` tells the two apart.
    if (layout.half) {
      samples.type = ImageSamples::Type::Half;
      samples.u16.resize(count);
      data = reinterpret_cast<char*>(samples.u16.data());
    } else {
      samples.type = ImageSamples::Type::Float;
      samples.f32.resize(count);
      data = reinterpret_cast<char*>(samples.f32.data());
    }
    const size_t xStride = sampleBytes * 3;
    const size_t yStride = xStride * static_cast<size_t>(width);
    // The slices are addressed by absolute data-window coordinates.
    char* origin = data - static_cast<ptrdiff_t>(window.min.x) * static_cast<ptrdiff_t>(xStride) -
                   static_cast<ptrdiff_t>(window.min.y) * static_cast<ptrdiff_t>(yStride);
    Imf::FrameBuffer frame;
    const char* names[3] = {"R", "G", "B"};
    for (int c = 0; c < (layout.grey ? 1 : 3); ++c) {
      frame.insert(
          layout.grey ? "Y" : names[c],
          Imf::Slice(layout.half ? Imf::HALF : Imf::FLOAT,
                     origin + sampleBytes * static_cast<size_t>(c), xStride, yStride, 1, 1, 0.0));
    }
    in.setFrameBuffer(frame);
    in.readPixels(window.min.y, window.max.y);
    if (layout.grey) {
      // Generic, so that one loop serves both vector types. A step of 3 is right here because
      // samples have no alpha.
      const auto spread = [](auto& v) {
        for (size_t i = 0; i < v.size(); i += 3) v[i + 1] = v[i + 2] = v[i];
      };
      if (layout.half) {
        spread(samples.u16);
      } else {
        spread(samples.f32);
      }
    }
    out = std::move(samples);
    return true;
  } catch (const std::bad_alloc&) {
    error = "cannot read OpenEXR " + named(file) + ": out of memory";
    return false;
  } catch (const std::exception& e) {
    error = "cannot read OpenEXR " + named(file) + ": " + printable(e.what());
    return false;
  }
}

// The writers walk image.pixels by pointer without further checks, so its length must match the
// stated size exactly. validSize is tested before the product is formed, which rules out negative
// sides.
bool validForWriting(const Image& image, std::string& error) {
  if ((image.channels != 3 && image.channels != 4) ||
      !validSize(image.width, image.height, image.channels) ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * image.channels) {
    error = "invalid image: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
            " with " + std::to_string(image.channels) + " channels";
    return false;
  }
  return true;
}

// Opens an image for reading. Regular files only: the checks need the file's size, and
// opening a pipe could block. Null with `error` set otherwise; `st` describes the file.
FILE* openImageFile(const std::filesystem::path& file, uint64_t& size, std::string& error) {
  FileKind kind = FileKind::Other;
  std::string why;
  FILE* f = openForReading(file, kind, size, why);
  if (f == nullptr) {
    // A reason given by openForReading comes first. When it gives none, the kind of the file
    // explains the refusal.
    error = "cannot read image " + named(file) + ": " +
            (!why.empty()               ? why
             : kind == FileKind::Folder ? "it is a folder"
                                        : "not a regular file");
  }
  // The caller owns the open file and has to close it.
  return f;
}

// Opens `file` and hands it to `png(f, size)` or `exr(size)` by its signature, not its name.
template <typename Png, typename Exr>
bool readByFormat(const std::filesystem::path& file, std::string& error, Png png, Exr exr) {
  uint64_t fileSize = 0;
  FILE* f = openImageFile(file, fileSize, error);
  if (f == nullptr) return false;
  // A file shorter than 8 bytes leaves the rest zero. `got` is tested as well, so a short file
  // cannot pass as a PNG.
  unsigned char signature[8] = {};
  const size_t got = std::fread(signature, 1, sizeof signature, f);
  if (got == 8 && png_sig_cmp(signature, 0, 8) == 0) {
    std::rewind(f);
    bool ok = false;
    // Running out of memory is caught here so that fclose below still runs; `f` stays owned by
    // this function while `png` uses it.
    try {
      ok = png(f, fileSize);
    } catch (const std::bad_alloc&) {
      error = "cannot read PNG " + named(file) + ": out of memory";
    }
    std::fclose(f);
    return ok;
  }
  // The OpenEXR readers open the file by name themselves, so this handle is not kept open beside
  // theirs.
  std::fclose(f);
  // OpenEXR's magic number 20000630, little-endian.
  if (got >= 4 && signature[0] == 0x76 && signature[1] == 0x2f && signature[2] == 0x31 &&
      signature[3] == 0x01) {
    // Needed although the readers catch bad_alloc too, because checkExr runs outside their try
    // blocks and allocates as well.
    try {
      return exr(fileSize);
    } catch (const std::bad_alloc&) {
      error = "cannot read OpenEXR " + named(file) + ": out of memory";
      return false;
    }
  }
  error = "cannot read image " + named(file) + ": not a PNG or OpenEXR file";
  return false;
}

}  // namespace

// Chooses by name alone and regardless of case, so "A.PNG" is a PNG. `format` is left as it was
// when the extension is unknown. Reading does not use this and goes by the file's signature.
bool formatFromExtension(const std::filesystem::path& file, ImageFormat& format) {
  const std::string ext = lower(file.extension().string());
  if (ext == ".png") {
    format = ImageFormat::Png;
    return true;
  }
  if (ext == ".exr") {
    format = ImageFormat::Exr;
    return true;
  }
  return false;
}

bool writePng(const std::filesystem::path& file, const Image& image, const PngOptions& options,
              std::string& error, const ImageText& text) {
  // All checks on the options, image and text come before writeFileAtomic, so bad input does not
  // touch the disk.
  if (options.bitDepth != 8 && options.bitDepth != 16) {
    error = "PNG bit depth must be 8 or 16";
    return false;
  }
  if (!validForWriting(image, error) || !checkImageText(text, error)) return false;
  // The callback is given a path of its own to write and does not write to `file` directly.
  return writeFileAtomic(
      file,
      [&](const std::filesystem::path& tmp, std::string& err) {
        return writePngFile(tmp, image, options.bitDepth, text, err);
      },
      error);
}

// Only records the wish, with negative counts taken as 0; the next read or write of whole OpenEXR
// pixels applies it. With 0, OpenEXR uses no worker threads and does the work in the calling
// thread.
void setExrThreads(int threads) {
  std::lock_guard<std::mutex> lock(g_exrThreadsLock);
  g_exrThreadsWanted = std::max(0, threads);
}

bool writeExr(const std::filesystem::path& file, const Image& image, const ExrOptions& options,
              std::string& error, const ImageText& text) {
  // The text is held to the PNG keyword rules here too, so the same text can go with either
  // format.
  if (!validForWriting(image, error) || !checkImageText(text, error)) return false;
  return writeFileAtomic(
      file,
      [&](const std::filesystem::path& tmp, std::string& err) {
        return writeExrFile(tmp, image, options.pixelType, text, err);
      },
      error);
}

bool readImage(const std::filesystem::path& file, ReadImage& out, std::string& error) {
  // `error` is shared by the format test and both readers. Each of them sets it before it returns
  // false.
  return readByFormat(
      file, error, [&](FILE* f, uint64_t size) { return readPng(file, f, size, out, error); },
      [&](uint64_t size) { return readExr(file, size, out, error); });
}

bool readImageSamples(const std::filesystem::path& file, ImageSamples& out, std::string& error,
                      uint64_t maxBytes) {
  // The byte limit goes to both readers, which compare it with the size of the samples before
  // allocating them.
  return readByFormat(
      file, error,
      [&](FILE* f, uint64_t size) { return readPngSamples(file, f, size, maxBytes, out, error); },
      [&](uint64_t size) { return readExrSamples(file, size, maxBytes, out, error); });
}

}  // namespace host

namespace host {

namespace {

// ---- Reading text

struct PngTextState {
  // Begins like PngReadState because pngReadHeader and pngReadFile are templates over both and use
  // `file`, `png` and `info` by name.
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ImageText* text = nullptr;
  // Scratch for one decoded row, overwritten by each. Owned by readPngText so that an error jump
  // does not skip its destructor.
  std::vector<unsigned char>* row = nullptr;
  char message[384] = {};
  char fault[384] = {};  // set by the text chunk handler before it fails
};

void pngTextError(png_structp png, png_const_charp text) {
  auto* s = static_cast<PngTextState*>(png_get_error_ptr(png));
  // When the chunk handler fails, libpng calls this with a text of its own that does not know the
  // reason, so the handler's message wins.
  std::snprintf(s->message, sizeof s->message, "%s", s->fault[0] != '\0' ? s->fault : text);
  png_longjmp(png, 1);
}

// Inflates a zlib stream of compressed text, up to the chunk limit.
bool inflateText(const unsigned char* data, size_t size, std::string& out, std::string& why) {
  // Zeroed fields select zlib's default allocator and an empty input for inflateInit.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    why = "out of memory";
    return false;
  }
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  unsigned char buffer[16384];
  bool ok = false;
  for (;;) {
    // The output space is fresh on each round, so Z_BUF_ERROR, which means no progress was
    // possible, can only come from input that ran out.
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Appended before the result is looked at, because the last piece arrives together with
    // Z_STREAM_END.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - z.avail_out);
    // Tested after each piece, so a small chunk that expands enormously is stopped at most 16384
    // bytes past the limit.
    if (out.size() > kPngChunkMax) {
      why = "it unpacks to more than " + std::to_string(kPngChunkMax) + " bytes";
      break;
    }
    if (rc == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (rc != Z_OK) {
      why = rc == Z_BUF_ERROR  ? std::string("its compressed text ends early")
            : z.msg != nullptr ? std::string(z.msg)
                               : "its compressed text is corrupt";
      break;
    }
  }
  inflateEnd(&z);
  return ok;
}

// A tEXt, zTXt or iTXt chunk as keyword and text; the text is kept whole, so that a NUL in it
// reaches the reader instead of ending it early, as libpng's own text handling would. A
// chunk whose header libpng would skip as malformed is skipped; compressed text that does
// not unpack is an error.
bool pngTextChunk(const png_unknown_chunk& chunk, ImageText& out, std::string& why) {
  // Returning true covers both a stored text and a chunk passed over; false stops the whole read
  // with `why` set.
  const auto* data = chunk.data;
  const size_t size = chunk.size;
  const std::string type(reinterpret_cast<const char*>(chunk.name), 4);
  const auto* nul = static_cast<const unsigned char*>(std::memchr(data, 0, size));
  if (type == "tEXt") {
    // libpng takes a chunk without a NUL as a keyword without text.
    const size_t keyLength = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    const size_t textAt = nul != nullptr ? keyLength + 1 : size;
    out.emplace_back(std::string(reinterpret_cast<const char*>(data), keyLength),
                     std::string(reinterpret_cast<const char*>(data) + textAt, size - textAt));
    return true;
  }
  // Keywords have 1 to 79 bytes; an empty, longer or unended one makes the chunk one to skip, not
  // an error.
  if (nul == nullptr || nul == data || nul - data > 79) return true;
  const std::string key(reinterpret_cast<const char*>(data), static_cast<size_t>(nul - data));
  size_t at = key.size() + 1;
  bool compressed = type == "zTXt";
  if (type == "iTXt") {
    // Compression flag and method, then the language tag and the translated keyword.
    if (size - at < 2 || data[at] > 1) return true;
    compressed = data[at] == 1;
    // Steps over the flag and the method byte, whose value is not checked.
    at += 2;
    // Finds the NUL that ends each field and goes one past it. With keyword "Title", a flag and
    // method of 0 and both fields empty, `at` goes 6, 8, 9, 10, and the text starts at 10.
    for (int field = 0; field < 2; ++field) {
      const auto* end = static_cast<const unsigned char*>(std::memchr(data + at, 0, size - at));
      if (end == nullptr) return true;
      at = static_cast<size_t>(end - data) + 1;
    }
  } else if (at == size) {
    return true;  // no compression method
  } else {
    // Skips the method byte of zTXt; the zlib stream follows directly.
    at += 1;
  }
  std::string text;
  if (!compressed) {
    text.assign(reinterpret_cast<const char*>(data) + at, size - at);
  } else if (!inflateText(data + at, size - at, text, why)) {
    why = "its " + type + " chunk '" + printable(key) + "' cannot be read: " + why;
    return false;
  }
  out.emplace_back(key, std::move(text));
  return true;
}

// libpng calls this for each chunk listed in pngReadText. 1 tells it the chunk is dealt with, and
// a negative value makes it raise an error, which ends in pngTextError. Exceptions are caught
// because they must not pass through C code.
int pngTextChunkHandler(png_structp png, png_unknown_chunkp chunk) {
  auto* s = static_cast<PngTextState*>(png_get_user_chunk_ptr(png));
  std::string why;
  try {
    if (pngTextChunk(*chunk, *s->text, why)) return 1;
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  }
  // Copied to the state while `why` is still alive. Returning -1 instead of jumping from here lets
  // `why` be destroyed normally.
  std::snprintf(s->fault, sizeof s->fault, "%s", why.c_str());
  return -1;
}

// The text chunks before the pixel data come with the header; those after it only once the
// rows have been read, which goes through one row buffer. libpng hands the text chunks over
// whole, CRC-checked (a bad CRC is an error here, not a skipped chunk).
bool pngReadText(PngTextState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  // Each name takes five bytes with its NUL, the last one supplied by the literal itself; the 3
  // below is their number.
  static constexpr png_byte kTextChunks[] = "tEXt\0zTXt\0iTXt";
  // Has libpng treat the text chunks as unknown ones, which is what routes them to the handler
  // instead of its own text parser. Must be set before the header is read, as text may stand
  // there.
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_ALWAYS, kTextChunks, 3);
  png_set_read_user_chunk_fn(s.png, &s, pngTextChunkHandler);
  png_set_crc_action(s.png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  pngReadHeader(s);
  // Gives the number of passes over the rows, 7 for an interlaced file and 1 otherwise. Must come
  // before png_read_update_info.
  const int passes = png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  const png_uint_32 height = png_get_image_height(s.png, s.info);
  // Sized for a full-width row, which is also enough for the narrower rows of the interlace
  // passes.
  s.row->resize(png_get_rowbytes(s.png, s.info));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(s.png, s.row->data(), nullptr);
  }
  png_read_end(s.png, s.info);
  return true;
}

bool readPngText(const std::filesystem::path& file, FILE* f, uint64_t fileSize, ImageText& out,
                 std::string& error) {
  std::string what;
  // With `true`, an oversized text chunk is an error with its position, so the caller is not
  // handed a list that silently lacks it.
  if (!pngCheckChunks(f, fileSize, true, what)) {
    error = "cannot read PNG " + named(file) + ": " + what;
    return false;
  }
  ImageText text;
  std::vector<unsigned char> row;
  PngTextState s;
  s.file = f;
  s.text = &text;
  s.row = &row;
  // Hands over the PngTextState that pngTextError casts back to.
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, pngTextError, pngWarning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  bool ok = false;
  if (s.png == nullptr || s.info == nullptr) {
    std::snprintf(s.message, sizeof s.message, "out of memory");
  } else {
    ok = pngReadText(s);
  }
  png_destroy_read_struct(s.png != nullptr ? &s.png : nullptr,
                          s.info != nullptr ? &s.info : nullptr, nullptr);
  if (!ok) {
    error = "cannot read PNG " + named(file) + ": " + printable(s.message);
    return false;
  }
  // The collected text replaces what `out` held, and only after the whole file was read without
  // error.
  out = std::move(text);
  return true;
}

bool readExrText(const std::filesystem::path& file, ImageText& out, std::string& error) {
  // Opens just the header of the file, since attributes live there; pixel chunks are neither
  // checked nor read.
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = exrErrorHandler;
  t_exrMessage.clear();
  exr_context_t ctxt = nullptr;
  exr_result_t rv = exr_start_read(&ctxt, libraryFileName(file).c_str(), &init);
  struct Finish {
    exr_context_t& c;
    ~Finish() {
      if (c != nullptr) exr_finish(&c);
    }
  } finish{ctxt};
  int32_t count = 0;
  // Runs only when the open worked. Later steps test `rv` likewise, so the first failure falls
  // through to the single report below.
  if (rv == EXR_ERR_SUCCESS) rv = exr_get_attribute_count(ctxt, 0, &count);
  ImageText text;
  for (int32_t i = 0; rv == EXR_ERR_SUCCESS && i < count; ++i) {
    const exr_attribute_t* attr = nullptr;
    // File order keeps the texts in the order in which they are stored.
    rv = exr_get_attribute_by_index(ctxt, 0, EXR_ATTR_LIST_FILE_ORDER, i, &attr);
    // Attributes of other types are passed over. A failed call also takes this `continue`, and the
    // loop condition then ends the loop with `rv` still holding the error.
    if (rv != EXR_ERR_SUCCESS || attr == nullptr || attr->type != EXR_ATTR_STRING ||
        attr->string == nullptr) {
      continue;
    }
    const exr_attr_string_t& value = *attr->string;
    // Holds OpenEXR strings to the limit used for PNG text. The sign is tested first, as a
    // negative length would turn huge in the cast.
    if (value.length < 0 || static_cast<uint64_t>(value.length) > kPngChunkMax) {
      error = "cannot read OpenEXR " + named(file) + ": attribute " + printable(attr->name) +
              " is too long";
      return false;
    }
    // Built from the stored length, so a NUL inside the value does not cut it short.
    text.emplace_back(attr->name, value.str != nullptr
                                      ? std::string(value.str, static_cast<size_t>(value.length))
                                      : std::string());
  }
  if (rv != EXR_ERR_SUCCESS) {
    error = "cannot read OpenEXR " + named(file) + ": " + exrFailure(rv);
    return false;
  }
  out = std::move(text);
  return true;
}

}  // namespace

// Gate for both writers. It applies the keyword rules of PNG and stops at the first entry that
// breaks one, naming it in `error`.
bool checkImageText(const ImageText& text, std::string& error) {
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string& key = text[i].first;
    // char may be signed, so it is cast first; otherwise bytes from 0x80 up would compare as
    // negative. The upper bound leaves out 0x7F, the DEL control character.
    const bool printableAscii = std::all_of(key.begin(), key.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (key.empty() || key.size() > 79 || !printableAscii || key.front() == ' ' ||
        key.back() == ' ' || key.find("  ") != std::string::npos) {
      error = "picture text keyword '" + printable(key) +
              "' must be 1 to 79 printable ASCII characters without leading, trailing or "
              "doubled spaces";
      return false;
    }
    // Compares with the earlier entries only, so the second of two equal keywords is the one
    // reported.
    for (size_t j = 0; j < i; ++j) {
      if (text[j].first == key) {
        error = "picture text keyword '" + key + "' is given twice";
        return false;
      }
    }
    // A NUL has to be refused because writePngFile passes the value on as a C string, which would
    // end there.
    if (!isUtf8(text[i].second) || text[i].second.find('\0') != std::string::npos) {
      error = "picture text '" + key + "' is not UTF-8 text without NUL";
      return false;
    }
  }
  return true;
}

bool readImageText(const std::filesystem::path& file, ImageText& out, std::string& error) {
  // An EXR needs neither the open handle nor the size here, as readExrText opens the header by
  // name.
  return readByFormat(
      file, error, [&](FILE* f, uint64_t size) { return readPngText(file, f, size, out, error); },
      [&](uint64_t) { return readExrText(file, out, error); });
}

namespace detail {

bool addExrText(Imf::Header& header, const ImageText& text, std::string& error) {
  for (const auto& [key, value] : text) {
    // A header starts with attributes of its own, such as "channels" and "compression", and
    // inserting under such a name would change or clash with them. An equal keyword inserted
    // earlier in this loop is caught the same way. On false, the header may already hold some of
    // the texts.
    if (header.find(key) != header.end()) {
      error = "picture text keyword '" + key + "' names an attribute of the header";
      return false;
    }
    header.insert(key, Imf::StringAttribute(value));
  }
  return true;
}

// Builds the data part of an uncompressed iTXt chunk, without length, type or CRC. The layout is
// the one pngTextChunk takes apart: "Title" with "Hi" gives 5 + 5 + 2 = 12 bytes, with the text at
// 10.
std::vector<unsigned char> pngItxtData(const std::string& key, const std::string& value) {
  std::vector<unsigned char> data(key.begin(), key.end());
  // NUL after the keyword, compression flag and method 0, empty language tag and translated
  // keyword, each ended by NUL.
  data.insert(data.end(), 5, 0);
  // The value runs to the end of the chunk and gets no NUL after it, as the chunk length marks its
  // end.
  data.insert(data.end(), value.begin(), value.end());
  return data;
}

}  // namespace detail

}  // namespace host
