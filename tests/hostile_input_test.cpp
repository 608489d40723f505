// Files that claim far more than they hold or than a reader should hold for them, given to
// nimbara-render as presets, flow images and pictures to write: each is refused with one
// line, or read within memory that follows the file or the stated caps, not the claim.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "host/image.h"

namespace {

using nbtest::lines;
using nbtest::Result;
namespace fs = std::filesystem;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A PNG chunk: length, type, data, CRC; `claimed` replaces the length field when given.
std::string pngChunk(const std::string& type, const std::string& data, int64_t claimed = -1) {
  const std::string body = type + data;
  const auto crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return be32(claimed >= 0 ? static_cast<uint32_t>(claimed) : static_cast<uint32_t>(data.size())) +
         body + be32(crc);
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::string pngHeader(uint32_t width, uint32_t height) {
  return kPngSignature +
         pngChunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5));
}

// Writes a PNG of `rows` rows through libpng; `row(y, bytes)` fills each row.
void writePng(const fs::path& file, uint32_t width, uint32_t height, int depth, int colorType,
              const std::function<void(uint32_t, std::vector<unsigned char>&)>& row) {
  FILE* f = std::fopen(file.string().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, depth, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<unsigned char> bytes(png_get_rowbytes(png, info));
  for (uint32_t y = 0; y < height; ++y) {
    row(y, bytes);
    png_write_row(png, bytes.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

class HostileInput : public nbtest::RenderCli {
 protected:
  // Outside the sanitizers (which reserve terabytes of address space) the child's address
  // space is capped, so that a regression fails instead of swapping.
  Result runCapped(const std::vector<std::string>& args) {
#if defined(NIMBARA_SANITIZED)
    return run(args);
#else
    return run(args, nbtest::RunOptions{{}, nbtest::AddressSpace{2} << 30});
#endif
  }

  fs::path save(const std::string& name, const std::string& bytes) {
    const fs::path p = files_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  static std::vector<std::string> flowImage(const fs::path& file) {
    return {"--set",         "NIMBARA_FLOW_MODE=shader", "--set", "NIMBARA_FLOW_STRENGTH=1",
            "--flow-shader", "image:" + file.string()};
  }

  // A probe's own needs, with room; far below what the files below claim.
  static constexpr long kProbeKb = 128 * 1024;
};

// A chunk that claims 2^31 - 1 bytes in a file of a few dozen: libpng would take (and touch)
// memory for the claim before it finds the data missing.
TEST_F(HostileInput, PngChunkClaimingMoreThanTheFileIsRefusedFromItsHeader) {
  for (const char* type : {"iTXt", "tEXt", "zTXt", "sPLT", "iCCP"}) {
    SCOPED_TRACE(type);
    const std::string bytes = pngHeader(1, 1) + be32(0x7fffffff) + type + "nimbara-preset";
    const fs::path file = save(std::string(type) + ".png", bytes);
    std::vector<std::string> preset{"--preset", file.string(), "--probe", "0.5,0.5"};
    std::vector<std::string> flow = flowImage(file);
    flow.insert(flow.end(), {"--probe", "0.5,0.5"});
    for (const std::vector<std::string>& args : {preset, flow}) {
      const Result r = runCapped(args);
      EXPECT_EQ(r.status, 2) << r.err;
      const std::vector<std::string> errLines = lines(r.err);
      ASSERT_EQ(errLines.size(), 1u) << r.err;
      EXPECT_NE(errLines[0].find(file.filename().string()), std::string::npos) << errLines[0];
      EXPECT_NE(errLines[0].find(std::string("its ") + type +
                                 " chunk at byte 33 claims 2147483647 "
                                 "bytes"),
                std::string::npos)
          << errLines[0];
      EXPECT_NE(errLines[0].find("ends early (truncated)"), std::string::npos) << errLines[0];
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_LT(r.peakKb, kProbeKb);
    }
  }
}

// The preset text of a picture reaches the preset reader whole, in both formats: a NUL in it
// is refused there, with the same line for a PNG as for an OpenEXR file.
TEST_F(HostileInput, NulInAPicturesPresetIsRefusedInBothFormats) {
  std::vector<std::string> messages;
  for (const char* name : {"p.png", "p.exr"}) {
    SCOPED_TRACE(name);
    const fs::path file = files_ / name;
    ASSERT_EQ(run({"--set", "NIMBARA_GAMMA=1.5", "--set", "NIMBARA_CONTRAST=0.25", "--size", "4x2",
                   "-q", "-o", file.string()})
                  .status,
              0);
    std::string bytes = nbtest::readText(file);
    // The second parameter's line starts with a NUL: read up to it, the preset would be whole
    // but for that parameter.
    const size_t at = bytes.find("NIMBARA_GAMMA = 1.5\n");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = '\0';
    if (bytes.compare(1, 3, "PNG") == 0) {
      const size_t chunk = bytes.rfind("iTXt", at) - 4;
      uint32_t length = 0;
      for (int i = 0; i < 4; ++i)
        length = (length << 8) | static_cast<unsigned char>(bytes[chunk + i]);
      const auto crc = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + chunk + 4), length + 4));
      bytes.replace(chunk + 8 + length, 4, be32(crc));
    }
    save(name, bytes);
    const Result r = run({"--preset", file.string(), "--probe", "0.5,0.5"});
    EXPECT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> errLines = lines(r.err);
    ASSERT_EQ(errLines.size(), 1u) << r.err;
    EXPECT_NE(errLines[0].find("\\u0000"), std::string::npos) << errLines[0];
    EXPECT_TRUE(r.out.empty()) << r.out;
    messages.push_back(errLines[0].substr(errLines[0].find(name) + std::strlen(name)));
  }
  EXPECT_EQ(messages[0], messages[1]);
}

// An uncompressed tiled OpenEXR file of width x height FLOAT RGB pixels in tiles of the given
// size, one level.
std::string tiledExr(int32_t width, int32_t height, int32_t tileWidth, int32_t tileHeight) {
  const auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const auto attribute = [&](const std::string& name, const std::string& type,
                             const std::string& value) {
    return name + '\0' + type + '\0' + le32(static_cast<uint32_t>(value.size())) + value;
  };
  const auto box = [&](int32_t x1, int32_t y1) {
    return le32(0) + le32(0) + le32(static_cast<uint32_t>(x1)) + le32(static_cast<uint32_t>(y1));
  };
  std::string chlist;
  for (const char* c : {"B", "G", "R"})
    chlist += std::string(c) + '\0' + le32(2) + le32(0) + le32(1) + le32(1);
  chlist += '\0';
  const std::string one = le32(0x3f800000);  // 1.0f
  std::string f = le32(20000630) + le32(0x202);
  f += attribute("channels", "chlist", chlist);
  f += attribute("compression", "compression", std::string(1, '\0'));
  f += attribute("dataWindow", "box2i", box(width - 1, height - 1));
  f += attribute("displayWindow", "box2i", box(width - 1, height - 1));
  f += attribute("lineOrder", "lineOrder", std::string(1, '\0'));
  f += attribute("pixelAspectRatio", "float", one);
  f += attribute("screenWindowCenter", "v2f", std::string(8, '\0'));
  f += attribute("screenWindowWidth", "float", one);
  f += attribute("tiles", "tiledesc",
                 le32(static_cast<uint32_t>(tileWidth)) + le32(static_cast<uint32_t>(tileHeight)) +
                     std::string(1, '\0'));
  f += '\0';
  const int32_t tilesX = (width + tileWidth - 1) / tileWidth;
  const int32_t tilesY = (height + tileHeight - 1) / tileHeight;
  const size_t table = f.size();
  f.append(8 * static_cast<size_t>(tilesX * tilesY), '\0');
  for (int32_t ty = 0; ty < tilesY; ++ty) {
    for (int32_t tx = 0; tx < tilesX; ++tx) {
      const uint64_t at = f.size();
      for (int i = 0; i < 8; ++i)
        f[table + 8 * (ty * tilesX + tx) + i] = static_cast<char>(at >> (8 * i));
      const int32_t w = std::min(tileWidth, width - tx * tileWidth);
      const int32_t h = std::min(tileHeight, height - ty * tileHeight);
      f += le32(static_cast<uint32_t>(tx)) + le32(static_cast<uint32_t>(ty)) + le32(0) + le32(0);
      f += le32(static_cast<uint32_t>(w * h * 3 * 4));
      for (int32_t i = 0; i < w * h * 3; ++i) f += one;
    }
  }
  return f;
}

// OpenEXR sets buffers aside for whole tiles: tiles far larger than the picture claim
// gigabytes of address space for a file of a few hundred bytes (and beyond 8192 a side it
// refuses them itself).
TEST_F(HostileInput, TilesLargerThanThePictureAreRefused) {
  const fs::path huge = save("huge-tiles.exr", tiledExr(4, 4, 8192, 8192));
  std::vector<std::string> args = flowImage(huge);
  args.insert(args.end(), {"--probe", "0.5,0.5"});
  const Result r = runCapped(args);
  EXPECT_EQ(r.status, 2) << r.err;
  const std::vector<std::string> errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  EXPECT_NE(errLines[0].find("huge-tiles.exr"), std::string::npos) << errLines[0];
  EXPECT_NE(errLines[0].find("its tiles of 8192x8192 pixels are larger than its 4x4 data window"),
            std::string::npos)
      << errLines[0];
  EXPECT_LT(r.peakKb, kProbeKb);

  // A small picture in OpenEXR's default tiles of 64, and tiles as large as the picture.
  for (const auto& [w, h, tw, th] :
       {std::array<int32_t, 4>{16, 8, 64, 64}, std::array<int32_t, 4>{200, 100, 200, 100},
        std::array<int32_t, 4>{200, 100, 200, 30}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h << " in tiles of " << tw << "x" << th);
    host::ReadImage read;
    std::string error;
    ASSERT_TRUE(host::readImage(save("tiles.exr", tiledExr(w, h, tw, th)), read, error)) << error;
    EXPECT_EQ(read.image.width, w);
    EXPECT_EQ(read.image.height, h);
    EXPECT_EQ(read.image.pixels.front(), 1.0f);
  }
}

// A flow image is held once, as its file stores the samples: a 16-bit picture as 16-bit RGB,
// not as float RGBA and a float RGB copy beside it.
TEST_F(HostileInput, AFlowImageIsHeldOnceInItsOwnSamples) {
  constexpr uint32_t kWidth = 8192, kHeight = 1024;
  const fs::path file = files_ / "wide16.png";
  writePng(file, kWidth, kHeight, 16, PNG_COLOR_TYPE_RGB_ALPHA,
           [](uint32_t y, std::vector<unsigned char>& row) {
             for (size_t i = 0; i < row.size(); ++i)
               row[i] = static_cast<unsigned char>((i + y) / 8);
           });
  std::vector<std::string> args = flowImage(file);
  args.insert(args.end(), {"--probe", "0.25,0.5"});
  const Result r = runCapped(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The samples take 8192 x 1024 x 3 x 2 bytes = 48 MiB; the float RGBA image alone took 128.
  const long samplesKb = long{kWidth} * kHeight * 3 * 2 / 1024;
  EXPECT_LT(r.peakKb, samplesKb + 48 * 1024);
}

// What one flow image may cost is capped: a file of a few dozen kilobytes that unpacks to
// 1.6 GB of 8-bit RGB samples is refused before they are allocated.
TEST_F(HostileInput, AFlowImageBeyondTheCapIsRefusedWithOneLine) {
  const fs::path file = files_ / "grey1.png";
  writePng(file, 65536, 8191, 1, PNG_COLOR_TYPE_GRAY,
           [](uint32_t, std::vector<unsigned char>& row) { std::fill(row.begin(), row.end(), 0); });
  ASSERT_LT(fs::file_size(file), 200'000u);
  std::vector<std::string> args = flowImage(file);
  args.insert(args.end(), {"--probe", "0.5,0.5"});
  const Result r = runCapped(args);
  EXPECT_EQ(r.status, 2) << r.err;
  const std::vector<std::string> errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  EXPECT_NE(errLines[0].find("grey1.png"), std::string::npos) << errLines[0];
  EXPECT_NE(errLines[0].find("its 65536x8191 pixels take 1610416128 bytes as 8-bit RGB samples, "
                             "more than the 1073741824 an image shader may hold"),
            std::string::npos)
      << errLines[0];
  EXPECT_LT(r.peakKb, kProbeKb);
}

// OpenEXR keeps buffers for twice the threads it is told to write with; handed the render's
// thread count, a wide float picture took 324 MiB at 16 threads and 3.2 GiB at 256. Memory
// follows the bands in flight (a budget of 96 MiB, and their encoded copies) instead.
TEST_F(HostileInput, ExrOutputMemoryFollowsTheBandsNotTheThreads) {
#if defined(NIMBARA_SANITIZED)
  GTEST_SKIP() << "the sanitizers' own memory hides the figure, and they render slowly";
#else
  const Result r = run(
      {"--size", "16384x2048", "--exr-type", "float", "--threads", "256", "-q", "-o", "wide.exr"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.peakKb, 256 * 1024);
#endif
}

}  // namespace
