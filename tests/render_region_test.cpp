// nimbara-render --region: tiles of a picture joined back are the picture, pixel for pixel.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "host/image.h"

namespace fs = std::filesystem;

namespace {

using namespace nbtest;

// A part of a picture in whole pixels: x and y are its left and top edge, counted from 0. arg()
// writes it as --region expects, so {19, 0, 26, 12} gives "19,0,26,12".
struct Rect {
  int x, y, w, h;
  std::string arg() const {
    return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
           std::to_string(h);
  }
};

// Pastes `tile` into `whole` at the rectangle's place.
void paste(const host::Image& tile, const Rect& r, host::Image& whole) {
  // The tile must have exactly the rectangle's size and the same channels, or the copy would read
  // past its end. The rectangle itself must lie inside `whole`. A failed ASSERT leaves only this
  // function, with `whole` unchanged.
  ASSERT_EQ(tile.width, r.w);
  ASSERT_EQ(tile.height, r.h);
  ASSERT_EQ(tile.channels, whole.channels);
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) {
      for (int c = 0; c < whole.channels; ++c) whole.at(r.x + x, r.y + y)[c] = tile.at(x, y)[c];
    }
  }
}

// Pixel for pixel; the first difference names its place.
void expectSamePixels(const host::Image& a, const host::Image& b, const std::string& what) {
  // The sizes come first so that every index below is valid in both pictures. Values are compared
  // as numbers, so -0 equals 0 and a NaN would count as a difference. The first mismatch ends the
  // comparison instead of reporting thousands.
  ASSERT_EQ(a.width, b.width) << what;
  ASSERT_EQ(a.height, b.height) << what;
  ASSERT_EQ(a.channels, b.channels) << what;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      for (int c = 0; c < a.channels; ++c) {
        ASSERT_EQ(a.at(x, y)[c], b.at(x, y)[c])
            << what << " at " << x << "," << y << "[" << c << "]";
      }
    }
  }
}

// One way of rendering whose tiles must fit together: the view, the sampling and the file format.
struct TileCase {
  const char* name;
  std::vector<std::string> look;  // view and sampling
  const char* extension;
  std::vector<std::string> format;  // --depth or --exr-type
};
// GoogleTest finds this function through the type's namespace and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const TileCase& c, std::ostream* os) {
  *os << c.name;
}

class RenderRegionTiles : public RenderCli, public ::testing::WithParamInterface<TileCase> {};

TEST_P(RenderRegionTiles, FourTilesJoinIntoTheWholePicture) {
  const TileCase& c = GetParam();
  // An odd size and an off-centre split: tiles of unequal sizes, and the sphere's edge
  // crosses every tile.
  constexpr int kWidth = 45, kHeight = 31, kSplitX = 19, kSplitY = 12;
  // The tiles measure 19x12, 26x12, 19x19 and 26x19. Together that is 228 + 312 + 361 + 494 = 1395
  // = 45 * 31 pixels, so they cover the picture without gap or overlap.
  const std::vector<Rect> tiles{{0, 0, kSplitX, kSplitY},
                                {kSplitX, 0, kWidth - kSplitX, kSplitY},
                                {0, kSplitY, kSplitX, kHeight - kSplitY},
                                {kSplitX, kSplitY, kWidth - kSplitX, kHeight - kSplitY}};
  // The whole picture and its tiles share these arguments. Only the output name and --region
  // differ, so any difference in pixels comes from the region.
  const auto args = [&](const std::string& output) {
    std::vector<std::string> a{"-q",
                               "--size",
                               std::to_string(kWidth) + "x" + std::to_string(kHeight),
                               "--set",
                               "NIMBARA_FLOW_STRENGTH=0.2",
                               "-o",
                               output};
    a.insert(a.end(), c.look.begin(), c.look.end());
    a.insert(a.end(), c.format.begin(), c.format.end());
    return a;
  };
  const std::string wholeName = std::string("whole.") + c.extension;
  const Result r = run(args(wholeName));
  ASSERT_EQ(r.status, 0) << r.err;
  const host::Image whole = readBack(work_ / wholeName);

  host::Image joined(kWidth, kHeight, whole.channels);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const std::string name = "tile" + std::to_string(i) + "." + c.extension;
    std::vector<std::string> a = args(name);
    // --size still gives the whole picture's size. The region selects pixels from that picture and
    // does not scale it.
    a.insert(a.end(), {"--region", tiles[i].arg()});
    const Result t = run(a);
    ASSERT_EQ(t.status, 0) << t.err;
    paste(readBack(work_ / name), tiles[i], joined);
  }
  expectSamePixels(joined, whole, c.name);
}

// Both views appear with 8-bit and 16-bit PNG and with EXR, and some cases take several samples
// per pixel, which must also fall in the same places in a tile.
INSTANTIATE_TEST_SUITE_P(
    ViewsAndFormats, RenderRegionTiles,
    ::testing::Values(
        TileCase{"TexturePng8", {}, "png", {}},
        TileCase{"TexturePng16Supersampled", {"--samples", "2"}, "png", {"--depth", "16"}},
        TileCase{"TextureExrHalf", {}, "exr", {"--exr-type", "half"}},
        TileCase{"SpherePng8", {"--view", "sphere"}, "png", {}},
        TileCase{"SpherePng16", {"--view", "sphere"}, "png", {"--depth", "16"}},
        TileCase{"SphereExrFloat", {"--view", "sphere"}, "exr", {"--exr-type", "float"}},
        TileCase{"SphereExrHalfSupersampled",
                 {"--view", "sphere", "--samples", "3"},
                 "exr",
                 {"--exr-type", "half"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(RenderCli, RegionOfASequenceIsThatPartOfEveryFrame) {
  const std::vector<std::string> look{"-q",
                                      "--size",
                                      "24x16",
                                      "--set",
                                      "NIMBARA_FLOW_STRENGTH=0.3",
                                      "--set",
                                      "NIMBARA_ANIMATION_SPEED=2",
                                      "--frames",
                                      "3-4"};
  std::vector<std::string> a = look;
  a.insert(a.end(), {"-o", "whole.#.exr", "--exr-type", "float"});
  ASSERT_EQ(run(a).status, 0);
  a = look;
  // Covers columns 5 to 15 and rows 3 to 11 of the 24x16 picture, so it touches no edge, and a
  // wrong offset in either direction would show.
  a.insert(a.end(), {"-o", "part.#.exr", "--exr-type", "float", "--region", "5,3,11,9"});
  const Result r = run(a);
  ASSERT_EQ(r.status, 0) << r.err;
  const Rect part{5, 3, 11, 9};
  std::vector<host::Image> wholes;
  for (const char* frame : {"3", "4"}) {
    const host::Image whole = readBack(work_ / (std::string("whole.") + frame + ".exr"));
    const host::Image tile = readBack(work_ / (std::string("part.") + frame + ".exr"));
    // Cuts the same rectangle out of the whole frame, the reverse of paste(), and compares it with
    // the tile at full float precision.
    host::Image crop(part.w, part.h, whole.channels);
    for (int y = 0; y < part.h; ++y) {
      for (int x = 0; x < part.w; ++x) {
        for (int c = 0; c < whole.channels; ++c)
          crop.at(x, y)[c] = whole.at(part.x + x, part.y + y)[c];
      }
    }
    expectSamePixels(tile, crop, std::string("frame ") + frame);
    wholes.push_back(whole);
  }
  // The frames differ, so each tile really comes from its own frame.
  EXPECT_NE(wholes[0].pixels, wholes[1].pixels);
}

// A picture too big to render in one piece still has its corner pixels at the centres the
// whole picture gives them.
TEST_F(RenderCli, RegionOfAPictureTooBigForOnePiece) {
  // This makes 2^31 = 2147483648 pixels, one more than a signed 32-bit integer can hold.
  const std::vector<std::string> size{"--size", "65536x32768"};
  std::vector<std::string> a = size;
  // The region ends exactly at the far corner: 65533 + 3 = 65536 and 32766 + 2 = 32768. Positions
  // are largest there, so rounding errors in the pixel centres would be most likely to show.
  a.insert(a.end(),
           {"-q", "--region", "65533,32766,3,2", "-o", "corner.exr", "--exr-type", "float"});
  const Result r = run(a);
  ASSERT_EQ(r.status, 0) << r.err;
  const host::Image corner = readBack(work_ / "corner.exr");
  ASSERT_EQ(corner.width, 3);
  ASSERT_EQ(corner.height, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      char position[80];
      // A pixel's centre is half a pixel past its edge: for x = 0 it is 65533.5 / 65536 =
      // 0.99996185302734375. 17 significant digits are enough to bring a double back unchanged
      // from text.
      std::snprintf(position, sizeof position, "%.17g,%.17g", (65533 + x + 0.5) / 65536,
                    (32766 + y + 0.5) / 32768);
      const std::vector<double> c = probe({"--probe", position});
      for (int i = 0; i < 3; ++i) {
        // The probe gives doubles and the EXR holds floats, so the sample is rounded to float
        // first. After that the two must be exactly equal.
        EXPECT_EQ(corner.at(x, y)[i], static_cast<float>(c[i])) << x << "," << y;
      }
    }
  }
  // In one piece it is refused before anything is rendered.
  a = size;
  a.insert(a.end(), {"-o", "all.exr"});
  const Result whole = run(a);
  EXPECT_EQ(whole.status, 2);
  // The message must point to the option to change, and the folder check below shows that no
  // all.exr was begun.
  EXPECT_NE(whole.err.find("--size"), std::string::npos) << whole.err;
  EXPECT_EQ(workEntries(), std::vector<std::string>{"corner.exr"});
}

// A --region value or combination that must be refused, with the text that tells its error from
// the others.
struct BadRegion {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // part of the one line on stderr
};
void PrintTo(const BadRegion& c, std::ostream* os) {
  *os << c.name;
}

class RenderRegionBadInput : public RenderCli, public ::testing::WithParamInterface<BadRegion> {};

TEST_P(RenderRegionBadInput, OneLineExitTwoNoFile) {
  // The size fixes the bounds for the cases: valid columns are 0 to 63 and valid rows 0 to 31. The
  // messages quote it as 64x32.
  std::vector<std::string> args{"--size", "64x32", "-o", "out.png"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const Result r = run(args);
  EXPECT_EQ(r.status, 2) << r.err;
  const std::vector<std::string> errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  EXPECT_NE(errLines[0].find("--region"), std::string::npos) << errLines[0];
  EXPECT_NE(errLines[0].find(GetParam().message), std::string::npos) << errLines[0];
  EXPECT_TRUE(workEntries().empty());
}

// The cases sit close to the limits: 1 + 64 = 65 is one column too wide, and 16 + 17 = 33 one row
// too tall. In HugeNoOverflow, x plus width exceeds a signed 64-bit integer and must still be
// found outside. The 20-digit width does not fit in 64 bits at all, so it is reported as a
// malformed number.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderRegionBadInput,
    ::testing::Values(
        BadRegion{"ThreeNumbers", {"--region", "0,0,8"}, "expected X,Y,WIDTH,HEIGHT"},
        BadRegion{"FiveNumbers", {"--region", "0,0,8,8,8"}, "expected X,Y,WIDTH,HEIGHT"},
        BadRegion{"Fraction", {"--region", "0.5,0,8,8"}, "expected X,Y,WIDTH,HEIGHT"},
        BadRegion{"Words", {"--region", "a,b,c,d"}, "expected X,Y,WIDTH,HEIGHT"},
        BadRegion{"EmptyPart", {"--region", "0,,8,8"}, "expected X,Y,WIDTH,HEIGHT"},
        BadRegion{"Empty", {"--region", ""}, "expected X,Y,WIDTH,HEIGHT"},
        BadRegion{"ControlBytesEscaped", {"--region", "1,2\x1b,3,4"}, "'1,2\\x1b,3,4'"},
        BadRegion{"ZeroWidth", {"--region", "0,0,0,8"}, "at least 1"},
        BadRegion{"NegativeHeight", {"--region", "0,0,8,-2"}, "at least 1"},
        BadRegion{"NegativeX", {"--region", "-1,0,8,8"}, "outside the 64x32 picture"},
        BadRegion{"StartsOutside", {"--region", "64,0,1,1"}, "outside the 64x32 picture"},
        BadRegion{"TooWide", {"--region", "1,0,64,32"}, "outside the 64x32 picture"},
        BadRegion{"TooTall", {"--region", "0,16,8,17"}, "outside the 64x32 picture"},
        BadRegion{"HugeNoOverflow", {"--region", "1,0,9223372036854775807,1"}, "outside"},
        BadRegion{"OutOfRange", {"--region", "0,0,99999999999999999999,1"}, "expected"},
        BadRegion{"WithProbe", {"--region", "0,0,8,8", "--probe", "0.5,0.5"}, "excludes"},
        BadRegion{"WithListParameters", {"--region", "0,0,8,8", "--list-parameters"}, "excludes"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
