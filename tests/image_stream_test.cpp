// Pictures written band by band: valid files, the same pixels as a whole-picture write, and
// bytes that do not depend on the order the bands were encoded in.
#include "host/image_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/objects.h"
#include "host/platform.h"

namespace fs = std::filesystem;

namespace {

struct StreamCase {
  const char* name;
  host::ImageFormat format;
  int depth;  // PNG
  host::ExrPixelType type;
  int32_t width, height, channels;
  bool randomBits = false;  // values of random bits, which deflate cannot shrink
};

std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Smooth values with noise and values outside [0, 1] and NaN, so every filter gets used and
// the clamping shows.
host::Image testImage(int32_t w, int32_t h, int32_t channels, bool randomBits) {
  host::Image image(w, h, channels);
  std::mt19937 rng(7);
  if (randomBits) {
    for (float& v : image.pixels) v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    return image;
  }
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      float* p = image.at(x, y);
      for (int32_t c = 0; c < channels; ++c) {
        p[c] = static_cast<float>(0.5 + 0.6 * std::sin(0.01 * x * (c + 1) + 0.03 * y)) + noise(rng);
      }
    }
  }
  image.at(0, 0)[0] = std::numeric_limits<float>::quiet_NaN();
  return image;
}

class ImageStreamTest : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() / ("nimbara-stream-test-" + std::to_string(host::processId()) +
                                        "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Streams `image` into `file`, encoding the bands in reverse order if `reversed`.
  void stream(const host::Image& image, const fs::path& file, bool reversed,
              const host::ImageText& text = {}) {
    const StreamCase c = GetParam();
    host::PngOptions png;
    png.bitDepth = c.depth;
    host::ExrOptions exr;
    exr.pixelType = c.type;
    std::string error;
    auto s = host::ImageStream::open(file, c.format, image.width, image.height, image.channels, png,
                                     exr, error, text);
    ASSERT_NE(s, nullptr) << error;
    std::vector<host::EncodedBand> bands(static_cast<size_t>(s->bandCount()));
    for (int32_t i = 0; i < s->bandCount(); ++i) {
      const int32_t b = reversed ? s->bandCount() - 1 - i : i;
      s->encode(b, image.at(0, s->firstRow(b)), bands[static_cast<size_t>(b)]);
    }
    for (const host::EncodedBand& band : bands) ASSERT_TRUE(s->write(band, error)) << error;
    ASSERT_TRUE(s->finish(error)) << error;
  }

  fs::path dir_;
};

TEST_P(ImageStreamTest, DecodesToTheWholePictureWritersPixels) {
  const StreamCase c = GetParam();
  const host::Image image = testImage(c.width, c.height, c.channels, c.randomBits);
  // A keyword longer than 31 characters makes OpenEXR flag long names in the version field.
  const host::ImageText text = {{"Software", "nimbara test"},
                                {"a-keyword-longer-than-thirty-one-characters", "long"}};
  const fs::path streamed = dir_ / (c.format == host::ImageFormat::Png ? "s.png" : "s.exr");
  const fs::path whole = dir_ / (c.format == host::ImageFormat::Png ? "w.png" : "w.exr");
  stream(image, streamed, false, text);
  std::string error;
  if (c.format == host::ImageFormat::Png) {
    host::PngOptions png;
    png.bitDepth = c.depth;
    ASSERT_TRUE(host::writePng(whole, image, png, error, text)) << error;
  } else {
    host::ExrOptions exr;
    exr.pixelType = c.type;
    ASSERT_TRUE(host::writeExr(whole, image, exr, error, text)) << error;
  }
  host::ReadImage a, b;
  ASSERT_TRUE(host::readImage(streamed, a, error)) << error;
  ASSERT_TRUE(host::readImage(whole, b, error)) << error;
  ASSERT_EQ(a.image.width, c.width);
  ASSERT_EQ(a.image.height, c.height);
  ASSERT_EQ(a.image.channels, c.channels);
  ASSERT_EQ(a.srgb, b.srgb);
  ASSERT_EQ(a.image.pixels.size(), b.image.pixels.size());
  for (size_t i = 0; i < a.image.pixels.size(); ++i) {
    const float x = a.image.pixels[i], y = b.image.pixels[i];
    ASSERT_TRUE(x == y || (std::isnan(x) && std::isnan(y))) << "sample " << i;
  }
  // The stream compresses the chunks itself; the file is OpenEXR's own, byte for byte.
  if (c.format == host::ImageFormat::Exr) {
    EXPECT_EQ(readBytes(streamed), readBytes(whole));
  }
}

TEST_P(ImageStreamTest, BytesDoNotDependOnEncodingOrder) {
  const StreamCase c = GetParam();
  const host::Image image = testImage(c.width, c.height, c.channels, c.randomBits);
  stream(image, dir_ / "forward", false);
  stream(image, dir_ / "reversed", true);
  EXPECT_EQ(readBytes(dir_ / "forward"), readBytes(dir_ / "reversed"));
}

using host::ExrPixelType;
using host::ImageFormat;
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageStreamTest,
    ::testing::Values(
        StreamCase{"Png8Rgb", ImageFormat::Png, 8, ExrPixelType::Half, 300, 700, 3},
        StreamCase{"Png8RgbaOneBand", ImageFormat::Png, 8, ExrPixelType::Half, 40, 3, 4},
        StreamCase{"Png16Rgb", ImageFormat::Png, 16, ExrPixelType::Half, 257, 301, 3},
        StreamCase{"Png16Rgba", ImageFormat::Png, 16, ExrPixelType::Half, 513, 129, 4},
        StreamCase{"Png8OnePixelWide", ImageFormat::Png, 8, ExrPixelType::Half, 1, 1000, 3},
        StreamCase{"ExrHalfRgb", ImageFormat::Exr, 8, ExrPixelType::Half, 300, 150, 3},
        StreamCase{"ExrFloatRgba", ImageFormat::Exr, 8, ExrPixelType::Float, 64, 129, 4},
        // Several bands, the last one ending in a chunk of 12 rows.
        StreamCase{"ExrHalfRgbaBands", ImageFormat::Exr, 8, ExrPixelType::Half, 300, 700, 4},
        StreamCase{"ExrFloatRgbOneRow", ImageFormat::Exr, 8, ExrPixelType::Float, 37, 1, 3},
        StreamCase{"ExrHalfOnePixelWide", ImageFormat::Exr, 8, ExrPixelType::Half, 1, 70, 3},
        // Chunks stored without compression, as they would grow.
        StreamCase{"ExrFloatRandomBits", ImageFormat::Exr, 8, ExrPixelType::Float, 200, 40, 3,
                   true},
        StreamCase{"ExrHalfRandomBits", ImageFormat::Exr, 8, ExrPixelType::Half, 200, 40, 4, true}),
    [](const ::testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

// A row so wide that a chunk's length would not fit the file's 32 bits is refused, not
// written with a wrapped length.
TEST(ImageStream, RefusesExrChunksTooLongForTheFile) {
  const fs::path file = fs::temp_directory_path() /
                        ("nimbara-stream-wide-" + std::to_string(host::processId()) + ".exr");
  host::ExrOptions exr;
  exr.pixelType = host::ExrPixelType::Float;
  std::string error;
  EXPECT_EQ(host::ImageStream::open(file, host::ImageFormat::Exr, 1 << 24, 1, 4, {}, exr, error),
            nullptr);
  EXPECT_NE(error.find("too wide"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(file));
}

// Scratch kept from band to band carries nothing over: pictures of both formats and different
// settings encoded by turns with one scratch are the same files as with fresh scratch for
// every band.
TEST(ImageStream, PicturesEncodedByTurnsWithOneScratchMatchThoseEncodedAlone) {
  struct Picture {
    host::ImageFormat format;
    int depth;
    host::ExrPixelType type;
    int32_t channels;
    bool randomBits;
  };
  const Picture pictures[] = {
      {host::ImageFormat::Png, 8, host::ExrPixelType::Half, 3, false},
      {host::ImageFormat::Exr, 8, host::ExrPixelType::Half, 4, false},
      {host::ImageFormat::Png, 16, host::ExrPixelType::Half, 4, true},
      {host::ImageFormat::Exr, 8, host::ExrPixelType::Float, 3, true},
  };
  constexpr int32_t kWidth = 300, kHeight = 500;
  const fs::path dir =
      fs::temp_directory_path() / ("nimbara-stream-turns-" + std::to_string(host::processId()));
  fs::create_directories(dir);
  std::vector<host::Image> images;
  for (const Picture& p : pictures)
    images.push_back(testImage(kWidth, kHeight, p.channels, p.randomBits));
  const auto open = [&](size_t i, const fs::path& file) {
    host::PngOptions png;
    png.bitDepth = pictures[i].depth;
    host::ExrOptions exr;
    exr.pixelType = pictures[i].type;
    std::string error;
    auto s = host::ImageStream::open(file, pictures[i].format, kWidth, kHeight,
                                     pictures[i].channels, png, exr, error);
    EXPECT_NE(s, nullptr) << error;
    return s;
  };
  const auto finish = [](host::ImageStream& s, const std::vector<host::EncodedBand>& bands) {
    std::string error;
    for (const host::EncodedBand& band : bands) EXPECT_TRUE(s.write(band, error)) << error;
    EXPECT_TRUE(s.finish(error)) << error;
  };
  const size_t n = std::size(pictures);
  for (size_t i = 0; i < n; ++i) {
    auto s = open(i, dir / ("alone" + std::to_string(i)));
    ASSERT_NE(s, nullptr);
    std::vector<host::EncodedBand> bands(static_cast<size_t>(s->bandCount()));
    for (int32_t b = 0; b < s->bandCount(); ++b) {
      s->encode(b, images[i].at(0, s->firstRow(b)), bands[static_cast<size_t>(b)]);
    }
    finish(*s, bands);
  }
  std::vector<std::unique_ptr<host::ImageStream>> streams;
  std::vector<std::vector<host::EncodedBand>> bands;
  for (size_t i = 0; i < n; ++i) {
    streams.push_back(open(i, dir / ("turns" + std::to_string(i))));
    ASSERT_NE(streams.back(), nullptr);
    bands.emplace_back(static_cast<size_t>(streams.back()->bandCount()));
  }
  host::EncodeScratch scratch;
  for (int32_t b = 0;; ++b) {
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (b >= streams[i]->bandCount()) continue;
      any = true;
      streams[i]->encode(b, images[i].at(0, streams[i]->firstRow(b)),
                         bands[i][static_cast<size_t>(b)], scratch);
    }
    if (!any) break;
  }
  for (size_t i = 0; i < n; ++i) {
    finish(*streams[i], bands[i]);
    EXPECT_GT(bands[i].size(), 1u) << "picture " << i << " is one band";
    EXPECT_EQ(readBytes(dir / ("turns" + std::to_string(i))),
              readBytes(dir / ("alone" + std::to_string(i))))
        << "picture " << i;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The levels must be exactly what evaluating the curve gives: around every step, where an
// error would show first, and over values spread across the whole range.
TEST(SrgbLevels, MatchTheCurveEverywhere) {
  const host::SrgbLevels levels(host::colorTransform);
  const auto check = [&](double x) {
    ASSERT_EQ(levels.level(x), host::SrgbLevels::direct(host::colorTransform, x)) << x;
    ASSERT_EQ(levels.stored(x), static_cast<float>(levels.level(x) / 255.0)) << x;
  };
  for (const double x :
       {0.0, -0.0, -1.0, 1e-300, 0.0031308, 0.5, 1.0, 1.5, 1e300,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    check(x);
  }
  // Every float in [0, 1] with a stride, and doubles between them.
  const uint32_t one = std::bit_cast<uint32_t>(1.0f);
  for (uint32_t b = 0; b <= one; b += 997) {
    const double x = std::bit_cast<float>(b);
    check(x);
    check(std::nextafter(x, 2.0));
  }
  // Around each step: the first value of level q and its neighbours.
  for (int q = 1; q <= 255; ++q) {
    double lo = 0, hi = 1;
    while (std::nextafter(lo, 2.0) < hi) {
      const double mid = lo + (hi - lo) / 2;
      if (mid == lo || mid == hi) break;
      (host::SrgbLevels::direct(host::colorTransform, mid) >= q ? hi : lo) = mid;
    }
    double x = hi;
    for (int i = 0; i < 64; ++i) x = std::nextafter(x, 0.0);
    for (int i = 0; i < 128; ++i, x = std::nextafter(x, 2.0)) check(x);
  }
}

// The dither pattern is fixed: these values hold on every platform. Any 16×16 block of it
// spreads its thresholds evenly over [0, 1).
TEST(Dither, ThresholdsAreFixedAndSpreadEvenly) {
  EXPECT_EQ(host::ditherThreshold(0, 0), 0.0);
  EXPECT_EQ(host::ditherThreshold(1, 0), 3242174889.0 / 4294967296.0);
  EXPECT_EQ(host::ditherThreshold(0, 1), 2447445414.0 / 4294967296.0);
  EXPECT_EQ(host::ditherThreshold(65535, 32767), 3713747121.0 / 4294967296.0);
  for (const auto& [x0, y0] : {std::pair{0, 0}, std::pair{1000, 37}, std::pair{65520, 32752}}) {
    std::vector<int> bins(16);
    for (int y = y0; y < y0 + 16; ++y) {
      for (int x = x0; x < x0 + 16; ++x) {
        const double t = host::ditherThreshold(x, y);
        ASSERT_TRUE(t >= 0 && t < 1) << t;
        ++bins[static_cast<size_t>(t * 16)];
      }
    }
    for (const int n : bins) EXPECT_NEAR(n, 16, 4) << x0 << "," << y0;
  }
}

// A dithered level is the plain one (the stream's rounding) at threshold 0.5, at most one
// away from it otherwise, and over evenly spread thresholds its mean is the value.
TEST(Dither, LevelsStayWithinOneAndKeepTheMean) {
  struct Case {
    float value;
    double threshold;
    int level;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c :
       {Case{0.0f, 0.999, 0}, Case{-1.0f, 0.999, 0}, Case{nan, 0.999, 0}, Case{1.0f, 0.0, 255},
        Case{1.0f, 0.999, 255}, Case{2.0f, 0.999, 255}, Case{inf, 0.0, 255}, Case{0.5f, 0.5, 128},
        Case{0.5f, 0.4, 127}, Case{0.5f, 0.999, 128}, Case{0.5f, 0.0, 127}}) {
    EXPECT_EQ(host::ditheredLevel(c.value, c.threshold), c.level) << c.value << " " << c.threshold;
  }
  const uint32_t one = std::bit_cast<uint32_t>(1.0f);
  for (uint32_t b = 0; b <= one; b += 99991) {
    const float v = std::bit_cast<float>(b);
    // The PNG stream's own rounding of the value, as the plain picture stores it.
    const int stored = static_cast<int>(static_cast<double>(v) * 255.0 + 0.5);
    ASSERT_EQ(host::ditheredLevel(v, 0.5), stored) << v;
    ASSERT_EQ(host::SrgbLevels::storedLevel(stored), static_cast<float>(stored / 255.0));
    double sum = 0;
    constexpr int kSteps = 1024;
    for (int k = 0; k < kSteps; ++k) {
      const int level = host::ditheredLevel(v, (k + 0.5) / kSteps);
      ASSERT_LE(std::abs(level - stored), 1) << v;
      sum += level;
    }
    ASSERT_NEAR(sum / kSteps, std::min(static_cast<double>(v) * 255.0, 255.0), 1.0 / kSteps) << v;
  }
}

}  // namespace
