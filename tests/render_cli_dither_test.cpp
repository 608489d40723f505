// nimbara-render --dither: 8-bit PNG levels dithered by a fixed pattern of the pixel's place,
// at most one level from the plain picture, the same bytes at any thread count and in every
// tile, and a smooth ramp kept between its levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "host/image.h"

namespace {

using nbtest::readText;
using nbtest::Result;
namespace fs = std::filesystem;

class RenderCliDither : public nbtest::RenderCli {
 protected:
  host::ImageSamples samples(const std::string& name) {
    host::ImageSamples s;
    std::string error;
    EXPECT_TRUE(host::readImageSamples(work_ / name, s, error)) << error;
    EXPECT_EQ(s.type, host::ImageSamples::Type::U8);
    return s;
  }

  void render(std::vector<std::string> args) {
    args.push_back("-q");
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
  }
};

// The documented pattern: the R2 sequence x / g + y / g² modulo 1 in 32-bit fixed point.
double threshold(int x, int y) {
  const uint32_t h =
      static_cast<uint32_t>(x) * 0xC13FA9A9u + static_cast<uint32_t>(y) * 0x91E10DA6u;
  return std::ldexp(static_cast<double>(h), -32);
}

// Every view and encoding: no level moves by more than one, and many move.
TEST_F(RenderCliDither, LevelsStayWithinOneOfThePlainPicture) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"texture", {"--preset", "jovian", "--size", "96x48"}, {"%.png"}},
      {"sphere", {"--preset", "jovian", "--view", "sphere", "--size", "64x64"}, {"%.png"}},
      {"linear", {"--preset", "jovian", "--size", "96x48", "--linear-workflow", "off"}, {"%.png"}},
      {"cube",
       {"--preset", "ice_giant", "--view", "cube", "--size", "24x24"},
       {"%-px.png", "%-nz.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = std::string(c.name) + "-plain",
                      dithered = std::string(c.name) + "-dither";
    std::vector<std::string> a = c.args;
    a.insert(a.end(), {"-o", plain + ".png"});
    render(a);
    a = c.args;
    a.insert(a.end(), {"--dither", "-o", dithered + ".png"});
    render(a);
    for (const std::string& pattern : c.files) {
      const auto name = [&](const std::string& stem) {
        std::string n = pattern;
        return n.replace(n.find('%'), 1, stem);
      };
      const host::ImageSamples p = samples(name(plain)), d = samples(name(dithered));
      ASSERT_EQ(p.u8.size(), d.u8.size());
      size_t moved = 0;
      for (size_t i = 0; i < p.u8.size(); ++i) {
        ASSERT_LE(std::abs(int{p.u8[i]} - int{d.u8[i]}), 1) << name(dithered) << " sample " << i;
        moved += p.u8[i] != d.u8[i];
      }
      EXPECT_GT(moved, p.u8.size() / 10) << name(dithered);
    }
  }
  // Coverage is not dithered.
  const host::Image p = readBack(work_ / "sphere-plain.png"),
                    d = readBack(work_ / "sphere-dither.png");
  ASSERT_EQ(p.channels, 4);
  for (size_t i = 3; i < p.pixels.size(); i += 4) ASSERT_EQ(p.pixels[i], d.pixels[i]) << i;
}

// A node that returns v, stored without the sRGB curve: each level is floor(v × 255 + t) with
// t the pixel's threshold, exactly, and each row's mean is v × 255 where the plain picture
// stands on the nearest level.
TEST_F(RenderCliDither, RampKeepsItsValueBetweenLevels) {
  constexpr int kWidth = 256, kHeight = 64;
  const std::vector<std::string> base{"--preset",
                                      latitudePreset().string(),
                                      "--linear-workflow",
                                      "off",
                                      "--size",
                                      std::to_string(kWidth) + "x" + std::to_string(kHeight)};
  std::vector<std::string> a = base;
  a.insert(a.end(), {"--dither", "-o", "ramp.png"});
  render(a);
  a = base;
  a.insert(a.end(), {"-o", "plain.png"});
  render(a);
  const host::ImageSamples d = samples("ramp.png"), p = samples("plain.png");
  ASSERT_EQ(d.width, kWidth);
  double worstDithered = 0, worstPlain = 0;
  for (int y = 0; y < kHeight; ++y) {
    const double v = static_cast<float>((y + 0.5) / kHeight);
    double sum = 0, plainSum = 0;
    for (int x = 0; x < kWidth; ++x) {
      const size_t i = (static_cast<size_t>(y) * kWidth + x) * 3;
      const int expected = static_cast<int>(std::floor(v * 255.0 + threshold(x, y)));
      for (int c = 0; c < 3; ++c) ASSERT_EQ(int{d.u8[i + c]}, expected) << x << "," << y;
      sum += d.u8[i];
      plainSum += p.u8[i];
    }
    worstDithered = std::max(worstDithered, std::abs(sum / kWidth - v * 255.0));
    worstPlain = std::max(worstPlain, std::abs(plainSum / kWidth - v * 255.0));
  }
  EXPECT_LT(worstDithered, 0.02);
  EXPECT_GT(worstPlain, 0.3);
}

// The same bytes on one thread or several, and a tile holds the whole picture's levels.
TEST_F(RenderCliDither, SameBytesAtAnyThreadCountAndInEveryTile) {
  const std::vector<std::string> base{"--preset", "jovian", "--size", "200x100", "--dither"};
  for (const char* threads : {"1", "2", "5"}) {
    std::vector<std::string> a = base;
    a.insert(a.end(), {"--threads", threads, "-o", std::string("t") + threads + ".png"});
    render(a);
  }
  EXPECT_EQ(readText(work_ / "t1.png"), readText(work_ / "t2.png"));
  EXPECT_EQ(readText(work_ / "t1.png"), readText(work_ / "t5.png"));
  std::vector<std::string> a = base;
  a.insert(a.end(), {"--region", "37,11,50,40", "-o", "tile.png"});
  render(a);
  const host::ImageSamples whole = samples("t1.png"), tile = samples("tile.png");
  ASSERT_EQ(tile.width, 50);
  ASSERT_EQ(tile.height, 40);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 50 * 3; ++x) {
      ASSERT_EQ(tile.u8[static_cast<size_t>(y) * 150 + x],
                whole.u8[static_cast<size_t>(y + 11) * 600 + 37 * 3 + x])
          << x / 3 << "," << y;
    }
  }
}

TEST_F(RenderCliDither, OnlyFor8BitPng) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dither", "-o", "a.exr"},
        std::vector<std::string>{"--dither", "--depth", "16", "-o", "a.png"}}) {
    expectBadInput(run(args), "--dither is for 8-bit .png output");
  }
}

}  // namespace
