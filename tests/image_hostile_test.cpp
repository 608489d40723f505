// Images whose headers lie about their size, and corrupt or truncated ones: each is refused
// with one line naming the file and the fault, before memory is taken for what it claims.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "host/image.h"

namespace fs = std::filesystem;

namespace {

using namespace nbtest;

// ---- Byte helpers.

void putLe32(std::string& b, size_t at, uint32_t v) {
  // Writes in place, so the four bytes at `at` must already exist; indexing does not grow the
  // string. The low byte goes first: 70000 is 0x00011170 and is stored as 70 11 01 00.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void putLe64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void putBe32(std::string& b, size_t at, uint32_t v) {
  // PNG integers are big-endian, so the shift runs the other way: 70000 is stored as 00 01 11 70.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
}
uint32_t getLe32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Reads from the top byte down. The cast to unsigned char matters where char is signed: a byte
  // of 0x80 would otherwise widen to 0xffffff80 and overwrite the higher bytes in the OR.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint64_t getLe64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint32_t getBe32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
void appendLe32(std::string& b, uint32_t v) {
  // putLe32 cannot grow the string, so room is made first and then filled.
  b.append(4, '\0');
  putLe32(b, b.size() - 4, v);
}
void appendFloat(std::string& b, float f) {
  uint32_t v = 0;
  // Copies the bit pattern, not the numeric value: 1.0f is appended as 00 00 80 3f.
  std::memcpy(&v, &f, 4);
  appendLe32(b, v);
}

// ---- PNG: chunks are length, type, data, CRC-32 of type and data.

uint32_t crc32(const std::string& bytes, size_t at, size_t length) {
  // Bitwise CRC-32 with the register preset to all ones and inverted at the end, as PNG requires.
  // The range from `at` over `length` bytes must lie inside the string.
  uint32_t c = 0xffffffffu;
  for (size_t i = at; i < at + length; ++i) {
    c ^= static_cast<unsigned char>(bytes[i]);
    // The subtraction turns the low bit into a mask: 1 gives all ones and applies the polynomial,
    // 0 gives zero and leaves just the shift.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

// Offset of the first chunk of `type` (its length field).
size_t pngChunk(const std::string& png, const char* type) {
  // The first chunk follows the 8-byte signature. A chunk takes 12 bytes besides its data (length,
  // type, CRC), so an IHDR with 13 data bytes puts the next chunk at 8 + 25 = 33.
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + getBe32(png, at)) {
    if (png.compare(at + 4, 4, type) == 0) return at;
  }
  ADD_FAILURE() << "no " << type << " chunk";
  // Falls back to the first chunk, so a caller still gets an offset it can use while the test is
  // already marked as failed.
  return 8;
}

// To be called after a chunk's type or data has been changed. The CRC sits behind the data and
// covers type and data but not the length: for IHDR that is 17 bytes from chunk + 4, stored at
// chunk + 21.
void fixCrc(std::string& png, size_t chunk) {
  const uint32_t length = getBe32(png, chunk);
  putBe32(png, chunk + 8 + length, crc32(png, chunk + 4, length + 4));
}

// Width and height are the first two fields of the IHDR data. The CRC is renewed so that a reader
// gets past the checksum and has to judge the claimed size itself.
void setPngSize(std::string& png, uint32_t width, uint32_t height) {
  const size_t ihdr = pngChunk(png, "IHDR");
  putBe32(png, ihdr + 8, width);
  putBe32(png, ihdr + 12, height);
  fixCrc(png, ihdr);
}

// ---- OpenEXR: magic, version, attributes (name, type, size, value) up to an empty name,
// the chunk offset table, then the chunks.

std::string exrAttribute(const std::string& name, const std::string& type,
                         const std::string& value) {
  // The terminators are added as single characters, because a zero inside a string literal would
  // end it. The size field counts the value alone, not the names or itself.
  std::string a = name + '\0' + type + '\0';
  appendLe32(a, static_cast<uint32_t>(value.size()));
  return a + value;
}

// Both corners are inclusive, so a 4x3 image is 0, 0, 3, 2.
std::string box(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  std::string b;
  for (int32_t v : {x0, y0, x1, y1}) appendLe32(b, static_cast<uint32_t>(v));
  return b;
}

// What buildExr is to write. With the defaults there are three scanline chunks of 4 pixels x 3
// channels x 4 bytes = 48 bytes, the figure the expected messages quote. Designated initializers
// must keep the order of these fields.
struct ExrBuild {
  int32_t width = 4, height = 3;
  std::vector<std::string> channels{"B", "G", "R"};  // FLOAT, sorted by name
  int32_t tile = 0;                                  // tile side; 0: scanlines
};

// Channel c of pixel (x, y) as buildExr stores it.
float exrValue(size_t c, int32_t x, int32_t y) {
  // Differs by channel, column and row, so swapped channels or shifted pixels show up: channel 2
  // at (3, 1) is 0.75 + 0.03 + 0.001 = 0.781. Writing and checking share this function, which lets
  // the tests compare exactly.
  return static_cast<float>(0.25 * static_cast<double>(c + 1) + 0.01 * x + 0.001 * y);
}

// An uncompressed OpenEXR file, written here byte by byte.
std::string buildExr(const ExrBuild& b) {
  std::string chlist;
  for (const std::string& name : b.channels) {
    chlist += name + '\0';
    appendLe32(chlist, 2);  // FLOAT
    appendLe32(chlist, 0);  // pLinear and reserved
    appendLe32(chlist, 1);  // x sampling
    appendLe32(chlist, 1);  // y sampling
  }
  // An empty name ends the channel list, just as one ends the header.
  chlist += '\0';
  std::string f;
  appendLe32(f, 20000630);
  // Format version 2; the added 0x200 bit marks a single-part tiled file.
  appendLe32(f, b.tile > 0 ? 0x202 : 2);
  f += exrAttribute("channels", "chlist", chlist);
  f += exrAttribute("compression", "compression", std::string(1, '\0'));
  f += exrAttribute("dataWindow", "box2i", box(0, 0, b.width - 1, b.height - 1));
  f += exrAttribute("displayWindow", "box2i", box(0, 0, b.width - 1, b.height - 1));
  f += exrAttribute("lineOrder", "lineOrder", std::string(1, '\0'));
  std::string one;
  appendFloat(one, 1.0f);
  f += exrAttribute("pixelAspectRatio", "float", one);
  f += exrAttribute("screenWindowCenter", "v2f", std::string(8, '\0'));
  f += exrAttribute("screenWindowWidth", "float", one);
  if (b.tile > 0) {
    std::string tiles;
    appendLe32(tiles, static_cast<uint32_t>(b.tile));
    appendLe32(tiles, static_cast<uint32_t>(b.tile));
    tiles += '\0';  // one level, rounding down
    f += exrAttribute("tiles", "tiledesc", tiles);
  }
  // exrTable stops at this empty name, and the offset table must follow it directly.
  f += '\0';

  // Blocks of pixels: (x0, y0, x1, y1) inclusive; each is one chunk.
  std::vector<std::array<int32_t, 4>> blocks;
  if (b.tile > 0) {
    // Tiles go row by row, so in an 8x8 image with side 4 entry 2 is tile 0,1 and entry 3 is tile
    // 1,1. Tiles at the right and bottom edges are clipped: 9x7 with side 4 gives 3 x 2 tiles, the
    // last covering (8, 4) to (8, 6).
    for (int32_t y = 0; y < b.height; y += b.tile) {
      for (int32_t x = 0; x < b.width; x += b.tile) {
        blocks.push_back(
            {x, y, std::min(x + b.tile, b.width) - 1, std::min(y + b.tile, b.height) - 1});
      }
    }
  } else {
    for (int32_t y = 0; y < b.height; ++y) blocks.push_back({0, y, b.width - 1, y});
  }
  const size_t table = f.size();
  // The table comes before the chunks but holds their offsets, so it is reserved as zeros and
  // filled in as the chunks are appended.
  f.append(8 * blocks.size(), '\0');
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto [x0, y0, x1, y1] = blocks[i];
    // Must run before anything of this chunk is appended, while the end of the string is still
    // where the chunk starts.
    putLe64(f, table + 8 * i, f.size());
    if (b.tile > 0) {
      // A tile chunk starts with tile x, tile y and two level numbers, which puts its size field
      // 16 bytes in; a scanline chunk has just y, which puts it 4 bytes in.
      appendLe32(f, static_cast<uint32_t>(x0 / b.tile));
      appendLe32(f, static_cast<uint32_t>(y0 / b.tile));
      appendLe32(f, 0);
      appendLe32(f, 0);
    } else {
      appendLe32(f, static_cast<uint32_t>(y0));
    }
    std::string data;
    // Within a line the samples are grouped by channel, not by pixel: all of B, then all of G,
    // then all of R.
    for (int32_t y = y0; y <= y1; ++y) {
      for (size_t c = 0; c < b.channels.size(); ++c) {
        for (int32_t x = x0; x <= x1; ++x) appendFloat(data, exrValue(c, x, y));
      }
    }
    // Set from the real data, so a file is consistent until a test damages it.
    appendLe32(f, static_cast<uint32_t>(data.size()));
    f += data;
  }
  return f;
}

// Offset of the chunk offset table: just past the header's terminating empty name.
size_t exrTable(const std::string& f) {
  // Starts behind magic and version and steps over whole attributes, so a zero byte inside a value
  // cannot be taken for the end. There is no bounds check: the header must be intact, so offsets
  // are looked up before a file is cut.
  size_t at = 8;
  while (f[at] != '\0') {
    at = f.find('\0', at) + 1;  // name
    at = f.find('\0', at) + 1;  // type
    at += 4 + getLe32(f, at);
  }
  return at + 1;
}

// Offset of the value of attribute `name`.
size_t exrValueAt(const std::string& f, const std::string& name) {
  // Takes the first match, with the terminator included so that a longer name does not match. For
  // "compression", whose type has the same name, the first match is the attribute name.
  const size_t at = f.find(name + '\0');
  EXPECT_NE(at, std::string::npos) << name;
  const size_t type = at + name.size() + 1;
  // Skips the type, its terminator and the 4-byte size field.
  return f.find('\0', type) + 1 + 4;
}

// Rewrites just the inclusive maximum corner, taking the minimum to be 0, 0: width 65536 is stored
// as 65535. The display window, offset table and chunks stay as they were, which is what makes the
// header lie.
void setDataWindow(std::string& f, int32_t width, int32_t height) {
  const size_t at = exrValueAt(f, "dataWindow");
  putLe32(f, at + 8, static_cast<uint32_t>(width - 1));
  putLe32(f, at + 12, static_cast<uint32_t>(height - 1));
}

// The size field of scanline chunk `i` (single part: y, then the size).
size_t exrChunkSizeAt(const std::string& f, size_t i) {
  // Reads the chunk's start from entry i of the table and skips y. The table must still hold the
  // true offset at this point.
  return getLe64(f, exrTable(f) + 8 * i) + 4;
}

// ---- Files built with the host's own writers, then damaged.

host::Image ramp(int32_t w, int32_t h, int32_t channels) {
  host::Image image(w, h, channels);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    // Counts samples, not pixels, so neighbouring channels differ. The values run from 0 to 1 in
    // steps of 1/16, which a half float holds exactly; sample 49 is 49 % 17 = 15, or 0.9375.
    image.pixels[i] = static_cast<float>(static_cast<double>(i % 17) / 16.0);
  }
  return image;
}

// The bytes of `image` as the host's writers store it, through a file in `dir`.
struct Writer {
  fs::path dir;
  std::string written(const host::Image& image, bool exr) const {
    // The same two names are used again for each call, so a new base file replaces the last one.
    const fs::path file = dir / (exr ? "base.exr" : "base.png");
    std::string error;
    // Half takes 2 bytes a sample, which the expected byte counts rely on: 65536 pixels x 3
    // channels x 2 = 393216.
    const bool ok = exr ? host::writeExr(file, image, {host::ExrPixelType::Half}, error)
                        : host::writePng(file, image, {8}, error);
    // An ASSERT needs a function returning void, so a failure is recorded here and the read still
    // goes ahead.
    EXPECT_TRUE(ok) << error;
    return readText(file);
  }
};

fs::path save(const fs::path& dir, const std::string& name, const std::string& bytes) {
  const fs::path p = dir / name;
  // Binary mode keeps newline bytes unchanged on Windows. The temporary stream closes at the end
  // of the statement, so the file is complete when its path is returned.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Gives each test a folder of its own, made before it and removed after it.
class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates tests within one process and the process id separates processes
    // running side by side.
    static int counter = 0;
    files_ =
        fs::temp_directory_path() / ("nimbara-hostile-test-" + std::to_string(host::processId()) +
                                     "-" + std::to_string(counter++));
    fs::create_directories(files_);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(files_, ec);
  }
  fs::path save(const std::string& name, const std::string& bytes) {
    // The qualifier is needed: inside the class the plain name finds this member and hides the
    // free function.
    return ::save(files_, name, bytes);
  }
  std::string written(const host::Image& image, bool exr) const {
    // The writer is made per call because the folder has no name until SetUp has run.
    return Writer{files_}.written(image, exr);
  }

  fs::path files_;
};

class HostileFilesCli : public RenderCli {
 protected:
  // Runs nimbara-render like run(). Where the build allows (not under a sanitizer, which
  // reserves terabytes of address space), the child's address space is capped, so that a
  // regression fails instead of swapping.
  Result runMeasured(const std::vector<std::string>& args) {
#if defined(NIMBARA_SANITIZED)
    return run(args);
#else
    return run(args, nbtest::RunOptions{{}, kAddressSpace});
#endif
  }

#if !defined(NIMBARA_SANITIZED)
  // 2 GiB. The value gets the wide type before the shift, since 2 << 30 does not fit a 32-bit int.
  static constexpr nbtest::AddressSpace kAddressSpace = nbtest::AddressSpace{2} << 30;
#endif
  // Far below what the lying files claim (gigabytes), well above a probe's own needs.
  static constexpr long kPeakKb = 128 * 1024;
};

// One damaged file and the refusal expected for it, shared by the library test and the
// command-line test.
struct BadFile {
  // Serves as the trace label and as the stem of the saved file's name.
  const char* name;
  // A function rather than finished bytes, because the host's writers need the test's folder,
  // which exists only while the test runs.
  std::function<std::string(const Writer&)> make;
  const char* message;  // part of the one line
  bool memory;          // the file claims far more pixels than it holds
};

// The cases start from well-formed files and keep the rest consistent with the damage where
// needed, so that the message names the intended fault and not an earlier one.
std::vector<BadFile> badFiles() {
  using W = const Writer;
  std::vector<BadFile> cases;
  // PNG.
  cases.push_back({"PngClaims16000Squared",
                   [](W& w) {
                     // The file holds four pixels but claims 16000 x 16000 x 3 = 768,000,000 bytes
                     // of them. Its header CRC is valid, so the claim has to be caught by
                     // comparing it with the data.
                     std::string png = w.written(ramp(2, 2, 3), false);
                     setPngSize(png, 16000, 16000);
                     return png;
                   },
                   "16000x16000 pixels need at least", true});
  cases.push_back({"PngTallerThanItsData",
                   [](W& w) {
                     // The data unpacks to 4 rows of 25 bytes (a filter byte and 8 x 3 samples),
                     // 100 bytes in all, where 40 rows need 1000.
                     std::string png = w.written(ramp(8, 4, 3), false);
                     setPngSize(png, 8, 40);
                     return png;
                   },
                   "Not enough image data", false});
  cases.push_back({"PngWiderThanTheLimit",
                   [](W& w) {
                     std::string png = w.written(ramp(2, 2, 3), false);
                     setPngSize(png, 70000, 1);
                     return png;
                   },
                   "Invalid IHDR data (Image width exceeds user limit in IHDR)", false});
  cases.push_back({"PngZeroHeight",
                   [](W& w) {
                     std::string png = w.written(ramp(2, 2, 3), false);
                     setPngSize(png, 2, 0);
                     return png;
                   },
                   "Invalid IHDR data (Image height is zero in IHDR)", false});
  cases.push_back({"PngTruncatedInImageData",
                   [](W& w) {
                     std::string png = w.written(ramp(64, 64, 3), false);
                     // Keeps the chunk's length and type and 12 bytes of its compressed data.
                     return png.substr(0, pngChunk(png, "IDAT") + 20);
                   },
                   "ends early (truncated)", false});
  cases.push_back({"PngWithoutEnd",
                   [](W& w) {
                     std::string png = w.written(ramp(8, 8, 3), false);
                     // All the pixel data is there; the missing end chunk alone must be enough for
                     // a refusal.
                     return png.substr(0, pngChunk(png, "IEND"));
                   },
                   "ends early (truncated)", false});
  cases.push_back({"PngBadDataCrc",
                   [](W& w) {
                     std::string png = w.written(ramp(8, 8, 3), false);
                     const size_t idat = pngChunk(png, "IDAT");
                     // Behind 8 bytes of length and type and the data comes the first CRC byte, so
                     // the checksum is wrong while the pixels are intact.
                     png[idat + 8 + getBe32(png, idat)] ^= 0x55;
                     return png;
                   },
                   "IDAT: CRC error", false});
  cases.push_back({"PngBadHeaderCrc",
                   [](W& w) {
                     std::string png = w.written(ramp(8, 8, 3), false);
                     // IHDR data is 13 bytes long, so this is the first byte of its CRC.
                     png[pngChunk(png, "IHDR") + 8 + 13] ^= 0x01;
                     return png;
                   },
                   "IHDR: CRC error", false});
  // OpenEXR, from the host's writer (ZIP, 16 lines a chunk).
  cases.push_back({"ExrClaims700MillionWideWithAnEmptyChunk",
                   [](W& w) {
                     std::string exr = w.written(ramp(4, 1, 3), true);
                     // At 2 bytes a sample this claims 4.2 GB. The size limit has to speak before
                     // the empty chunk is looked at.
                     setDataWindow(exr, 700'000'000, 1);
                     const size_t size = exrChunkSizeAt(exr, 0);
                     putLe32(exr, size, 0);
                     return exr.substr(0, size + 4);
                   },
                   "image too large: 700000000x1 pixels", true});
  cases.push_back({"ExrWideWithAnEmptyChunk",
                   [](W& w) {
                     std::string exr = w.written(ramp(4, 1, 3), true);
                     // This width passes the size limit, unlike the case above, so the refusal has
                     // to come from the chunk.
                     setDataWindow(exr, 65536, 1);
                     const size_t size = exrChunkSizeAt(exr, 0);
                     putLe32(exr, size, 0);
                     return exr.substr(0, size + 4);
                   },
                   "the chunk of line 0 is unreadable: Invalid packed size of 0", true});
  cases.push_back({"ExrWideWithAShortChunk",
                   [](W& w) {
                     std::string exr = w.written(ramp(4, 1, 3), true);
                     setDataWindow(exr, 65536, 1);
                     return exr;
                   },
                   "too few for its 393216 bytes of pixels", true});
  cases.push_back({"ExrClaims23000SquaredWithoutData",
                   [](W& w) {
                     std::string exr = w.written(ramp(4, 1, 3), true);
                     // At 16 lines a chunk, 23000 lines need 1438 chunks, and a table of 1438 x 8
                     // = 11504 bytes, the number in the message.
                     setDataWindow(exr, 23000, 23000);
                     return exr;
                   },
                   "chunk table size (11504) too big for file size", true});
  cases.push_back({"ExrCorruptZipData",
                   [](W& w) {
                     std::string exr = w.written(ramp(16, 16, 3), true);
                     const size_t size = exrChunkSizeAt(exr, 0);
                     // Changes the packed bytes but not their count, so the size checks pass and
                     // the decompressor has to fail. The expected text leaves out the first letter
                     // to match either case.
                     for (size_t i = size + 4; i < size + 4 + getLe32(exr, size); ++i) {
                       exr[i] = static_cast<char>(exr[i] ^ 0x5a);
                     }
                     return exr;
                   },
                   "ecompress", false});
  cases.push_back({"ExrZipChunkDecodesShort",
                   [](W& w) {
                     std::string exr = w.written(ramp(4, 1, 3), true);
                     // The chunk unpacks to one line of 4 x 3 x 2 = 24 bytes, but two lines need
                     // 48.
                     setDataWindow(exr, 4, 2);  // still one chunk, now of two lines
                     return exr;
                   },
                   "Data decompression (zlib) failed", false});
  // OpenEXR, uncompressed and built here.
  cases.push_back({"ExrEmptyChunk",
                   [](W&) {
                     std::string exr = buildExr({});
                     putLe32(exr, exrChunkSizeAt(exr, 1), 0);
                     return exr;
                   },
                   "the chunk of line 1 is unreadable: Invalid packed size of 0", false});
  cases.push_back({"ExrShortChunk",
                   [](W&) {
                     std::string exr = buildExr({});
                     // The size field drops from 48 to 40 and the last 8 bytes are cut to match.
                     // Chunk 2 is the last one, so the file is consistent but for the missing
                     // pixels.
                     putLe32(exr, exrChunkSizeAt(exr, 2), 40);
                     return exr.substr(0, exr.size() - 8);
                   },
                   "the chunk of line 2 holds 40 bytes, too few for its 48", false});
  cases.push_back({"ExrRleChunkDecodesShort",
                   [](W&) {
                     std::string exr = buildExr({.width = 4, .height = 1});
                     exr[exrValueAt(exr, "compression")] = 1;  // RLE
                     const size_t size = exrChunkSizeAt(exr, 0);
                     putLe32(exr, size, 2);
                     // A count byte of 5 repeats the next byte 5 + 1 = 6 times, hence the 6 bytes
                     // in the message.
                     return exr.substr(0, size + 4) + std::string("\x05\x3f", 2);
                   },
                   "the run-length data of line 0 unpacks to 6 bytes, not 48", false});
  cases.push_back({"ExrRleChunkCutOff",
                   [](W&) {
                     std::string exr = buildExr({.width = 4, .height = 1});
                     exr[exrValueAt(exr, "compression")] = 1;  // RLE
                     const size_t size = exrChunkSizeAt(exr, 0);
                     putLe32(exr, size, 3);
                     // 0xf0 is -16 as a signed byte and announces 16 literal bytes, but just two
                     // follow.
                     return exr.substr(0, size + 4) + std::string("\xf0\x01\x02", 3);
                   },
                   "the run-length data of line 0 is cut off", false});
  cases.push_back({"ExrTruncated",
                   [](W&) {
                     std::string exr = buildExr({});
                     return exr.substr(0, exr.size() - 1);
                   },
                   "the chunk of line 2 is unreadable", false});
  cases.push_back({"ExrChunkOffsetOutsideTheFile",
                   [](W&) {
                     std::string exr = buildExr({});
                     // Entry 1 of the table, 8 bytes in, now points a tebibyte past the start of
                     // the file.
                     putLe64(exr, exrTable(exr) + 8, uint64_t{1} << 40);
                     return exr;
                   },
                   "the chunk of line 1 is unreadable", false});
  cases.push_back({"ExrChunkOffsetIntoTheHeader",
                   [](W&) {
                     std::string exr = buildExr({});
                     // Offset 8 is inside the file but holds the name of the first attribute, so a
                     // reader would take the letters "chan" for a line number.
                     putLe64(exr, exrTable(exr), 8);
                     return exr;
                   },
                   "the chunk of line 0 is unreadable", false});
  cases.push_back({"ExrTileOutsideTheFile",
                   [](W&) {
                     std::string exr = buildExr({.width = 8, .height = 8, .tile = 4});
                     // Entry 3 of the 2 x 2 tiles, which is tile 1,1.
                     putLe64(exr, exrTable(exr) + 24, exr.size() + 100);
                     return exr;
                   },
                   "the chunk of tile 1,1 is unreadable", false});
  cases.push_back({"ExrShortTile",
                   [](W&) {
                     std::string exr = buildExr({.width = 8, .height = 8, .tile = 4});
                     // Entry 2 is tile 0,1. Its size field follows four 4-byte numbers; a full
                     // tile holds 4 x 4 x 3 x 4 = 192 bytes.
                     const size_t tile = getLe64(exr, exrTable(exr) + 16);
                     putLe32(exr, tile + 16, 4);
                     return exr;
                   },
                   "the chunk of tile 0,1 holds 4 bytes", false});
  // Byte 60 falls inside the entry of the second channel, so the cut is in the middle of the first
  // attribute.
  cases.push_back({"ExrTruncatedHeader", [](W&) { return buildExr({}).substr(0, 60); },
                   "cannot read OpenEXR", false});
  cases.push_back({"ExrWithoutColourChannels",
                   [](W&) {
                     return buildExr({.channels = {"U", "V"}});
                   },
                   "it has no R, G, B or Y channel", false});
  cases.push_back({"ExrChannelNameWithEscapes",
                   [](W&) {
                     std::string exr = buildExr({.channels = {"\x1b[2J\n"}});
                     // A sampling of 0 is invalid; the library's message names the channel.
                     putLe32(exr, exr.find("\x1b[2J\n") + 6 + 8, 0);
                     return exr;
                   },
                   "\\x1b[2J\\n", false});
  cases.push_back({"ExrSubsampledChannel",
                   [](W&) {
                     std::string exr = buildExr({.width = 4, .height = 2, .channels = {"G"}});
                     // The length is given because a literal would end at the zero. Two bytes of
                     // name and 8 of type and reserved fields lead to x sampling, set to 2.
                     putLe32(exr, exr.find(std::string("G\0", 2)) + 2 + 8, 2);
                     return exr;
                   },
                   "channel G is subsampled", false});
  return cases;
}

TEST_F(HostileFiles, AreRefusedByReadImage) {
  for (const BadFile& c : badFiles()) {
    SCOPED_TRACE(c.name);
    // The same extension for PNG and OpenEXR, so it gives no hint of the format.
    const fs::path file = save(std::string(c.name) + ".img", c.make(Writer{files_}));
    host::ReadImage read;
    std::string error;
    EXPECT_FALSE(host::readImage(file, read, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // A refusal must not leave pixels behind in the result.
    EXPECT_EQ(read.image.pixels.size(), 0u);
  }
}

TEST_F(HostileFilesCli, AreBadInput) {
  for (const BadFile& c : badFiles()) {
    SCOPED_TRACE(c.name);
    const fs::path file = save(files_, std::string(c.name) + ".img", c.make(Writer{files_}));
    const std::vector<std::string> flow{
        "--set",         "NIMBARA_FLOW_MODE=NIMBARA_FLOW_MODE_SHADER",
        "--set",         "NIMBARA_FLOW_STRENGTH=1",
        "--flow-shader", "image:" + file.string()};
    // The image is loaded for a single probe and for a full render; both have to refuse it in the
    // same way.
    for (const std::vector<std::string>& tail :
         {std::vector<std::string>{"--probe", "0.5,0.5"},
          std::vector<std::string>{"--size", "8x8", "-o", "out.png"}}) {
      std::vector<std::string> args = flow;
      args.insert(args.end(), tail.begin(), tail.end());
      const Result r = runMeasured(args);
      EXPECT_EQ(r.status, 2) << r.err;
      const std::vector<std::string> errLines = lines(r.err);
      // Stops the test if there is no line, since the checks below index the first one.
      ASSERT_EQ(errLines.size(), 1u) << r.err;
      EXPECT_NE(errLines[0].find(c.message), std::string::npos) << errLines[0];
      EXPECT_NE(errLines[0].find(file.filename().string()), std::string::npos) << errLines[0];
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_TRUE(workEntries().empty());
      if (c.memory) {
        EXPECT_LT(r.peakKb, kPeakKb);
      }
    }
  }
}

// The checks need a size, and a pipe would block the read: only regular files are images.
TEST_F(HostileFiles, OnlyRegularFilesAreRead) {
#if defined(_WIN32)
  const std::vector<fs::path> files{fs::path("NUL"), files_};
#else
  // Opening a pipe that has no writer would wait for one, so a missing check would show up here as
  // a hang.
  const fs::path fifo = files_ / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<fs::path> files{fifo, fs::path("/dev/zero"), files_};
#endif
  for (const fs::path& file : files) {
    host::ReadImage read;
    std::string error;
    EXPECT_FALSE(host::readImage(file, read, error));
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    // A folder gets its own wording; the pipe and the devices share the other.
    EXPECT_NE(error.find(file == files_ ? "it is a folder" : "not a regular file"),
              std::string::npos)
        << error;
  }
}

// What the checks must let through: uncompressed and tiled files built here, and images at
// the size limits.
TEST_F(HostileFiles, HonestFilesStillRead) {
  // Covers plain scanlines, a single grey channel, tiles clipped at both edges, and alpha.
  for (const ExrBuild& b : {ExrBuild{}, ExrBuild{.width = 5, .height = 3, .channels = {"Y"}},
                            ExrBuild{.width = 9, .height = 7, .tile = 4},
                            ExrBuild{.width = 3, .height = 2, .channels = {"A", "B", "G", "R"}}}) {
    const fs::path file = save("honest.exr", buildExr(b));
    host::ReadImage read;
    std::string error;
    ASSERT_TRUE(host::readImage(file, read, error)) << error;
    ASSERT_EQ(read.image.width, b.width);
    ASSERT_EQ(read.image.height, b.height);
    const bool grey = b.channels.size() == 1;
    // A lone Y channel is read as three equal ones; four channels appear just when the file has
    // alpha.
    ASSERT_EQ(read.image.channels, b.channels.size() == 4 ? 4 : 3);
    for (int32_t y = 0; y < b.height; ++y) {
      for (int32_t x = 0; x < b.width; ++x) {
        const float* p = read.image.at(x, y);
        // Channel order in the file is by name: A, B, G, R or B, G, R.
        const size_t first = b.channels.size() == 4 ? 1 : 0;
        // Red is the last channel by name, so it is index 2 without alpha and 3 with it. The
        // samples are stored as FLOAT, so they must come back exactly.
        EXPECT_EQ(p[0], grey ? exrValue(0, x, y) : exrValue(first + 2, x, y));
        EXPECT_EQ(p[1], grey ? exrValue(0, x, y) : exrValue(first + 1, x, y));
        EXPECT_EQ(p[2], grey ? exrValue(0, x, y) : exrValue(first, x, y));
        if (read.image.channels == 4) {
          EXPECT_EQ(p[3], exrValue(0, x, y));
        }
      }
    }
  }
  // Run-length coded: every byte 0x3f, so the predictor leaves 0x3f then 0x80s, which pack to
  // a literal run of one and a repeat of 47.
  {
    std::string exr = buildExr({.width = 4, .height = 1});
    exr[exrValueAt(exr, "compression")] = 1;
    const size_t size = exrChunkSizeAt(exr, 0);
    putLe32(exr, size, 4);
    // 0xff is -1 and copies one literal byte; 0x2e is 46 and repeats 0x80 for 47 bytes, 48 in all.
    // The predictor adds each byte less 128 to the one before, so 0x80 keeps 0x3f. The literal has
    // no zero byte that would cut it short.
    const fs::path file = save("rle.exr", exr.substr(0, size + 4) + "\xff\x3f\x2e\x80");
    host::ReadImage read;
    std::string error;
    ASSERT_TRUE(host::readImage(file, read, error)) << error;
    float expected = 0;
    const uint32_t bits = 0x3f3f3f3f;
    std::memcpy(&expected, &bits, 4);
    for (const float v : read.image.pixels) EXPECT_EQ(v, expected);
  }
  // A side at the limit, in both formats, with the writers' compression.
  for (const bool exr : {false, true}) {
    const host::Image wide = ramp(static_cast<int32_t>(host::kMaxImageSide), 1, 3);
    const fs::path file = save(exr ? "wide.exr" : "wide.png", written(wide, exr));
    host::ReadImage read;
    std::string error;
    ASSERT_TRUE(host::readImage(file, read, error)) << error;
    EXPECT_EQ(read.image.width, host::kMaxImageSide);
    EXPECT_EQ(read.image.height, 1);
    // Sample 49 of the ramp is 0.9375. An 8-bit PNG stores it as 239/255, about 0.93725, which is
    // why the comparison has a tolerance.
    EXPECT_NEAR(read.image.at(16, 0)[1], wide.at(16, 0)[1], 1e-3);
  }
}

// The pixel limit itself: one more pixel than allowed is refused from the header alone.
TEST_F(HostileFiles, SizeLimits) {
  struct Case {
    int64_t width, height;
  };
  const int64_t side = host::kMaxImageSide;
  for (const Case& c :
       {Case{side + 1, 1}, Case{1, side + 1}, Case{side, host::kMaxImagePixels / side + 1}}) {
    // The real file has one pixel; just the header is changed, so the refusal cannot depend on the
    // data. The third case adds a row to the rounded-down quotient, which puts the product over
    // the pixel limit while the width stays at its own limit.
    std::string exr = buildExr({.width = 1, .height = 1});
    setDataWindow(exr, static_cast<int32_t>(c.width), static_cast<int32_t>(c.height));
    const fs::path file = save("limit.exr", exr);
    host::ReadImage read;
    std::string error;
    EXPECT_FALSE(host::readImage(file, read, error));
    EXPECT_NE(error.find("image too large"), std::string::npos) << error;
  }
}

}  // namespace
