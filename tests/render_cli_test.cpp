// nimbara-render: pictures, probes, presets and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "host/image.h"
#include "host/objects.h"
#include "host/platform.h"
#include "xnimbara.h"

namespace fs = std::filesystem;

namespace {

using namespace nbtest;

// Formats a pixel the way --probe-pixel takes it, column first: pixelArg(3, 5) gives "3,5". Rows
// count from the top of the picture, as in Image::at.
std::string pixelArg(int x, int y) {
  return std::to_string(x) + "," + std::to_string(y);
}

// Ties three results together: the default picture on disk, --probe-pixel and --probe. The two
// probes must agree exactly, while the picture may differ from them only by the sRGB encoding, the
// clamp and the rounding to 8 bits.
TEST_F(RenderCli, DefaultRunWritesTheFullSizeTextureMap) {
  const Result r = run({});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole folder listing is compared, so a stray second file fails the test as well as a
  // missing picture.
  EXPECT_EQ(workEntries(), std::vector<std::string>{"nimbara.png"});
  const host::Image image = readBack(work_ / "nimbara.png");
  ASSERT_EQ(image.width, 2048);
  ASSERT_EQ(image.height, 1024);
  ASSERT_EQ(image.channels, 3);
  // Pixels hold the sRGB-encoded sample at their centre (the document works linear).
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {1000, 517}, {2047, 1023}}) {
    const std::vector<double> c = probe({"--probe-pixel", pixelArg(x, y)});
    char position[80];
    // Pixel centres lie half a pixel in: column 1000 of 2048 is u = 1000.5 / 2048. With 17
    // significant digits the text reads back as the same double, which the exact comparison of the
    // two probes below depends on.
    std::snprintf(position, sizeof position, "%.17g,%.17g", (x + 0.5) / 2048, (y + 0.5) / 1024);
    const std::vector<double> uv = probe({"--probe", position});
    for (int i = 0; i < 3; ++i) {
      // A probe returns the linear colour before encoding and clamping, so the test repeats both
      // steps. An encoded 0.7 becomes round(178.5) = 179, and the picture then reads back 179 /
      // 255; the 1e-6 only covers the float the image holds.
      const double encoded = std::clamp(host::linearToSrgb(c[i]), 0.0, 1.0);
      EXPECT_NEAR(image.at(x, y)[i], std::round(encoded * 255) / 255, 1e-6) << x << "," << y;
      EXPECT_EQ(uv[i], c[i]);
    }
  }
}

// With the preset from latitudePreset each channel equals the vertical coordinate, so a probe at v
// = 0.25 must print 0.25 three times. The list includes both ends, 0 and 1, where a wrapped or
// clamped coordinate would show.
TEST_F(RenderCli, ProbeOfRawLatitudeGivesV) {
  const fs::path preset = latitudePreset();
  for (const double v : {0.0, 0.1, 0.25, 0.5, 0.9, 1.0}) {
    char pos[64];
    std::snprintf(pos, sizeof pos, "0.3,%.17g", v);
    const Result r = run({"--preset", preset.string(), "--probe", pos});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> c = numbers(r.out);
    ASSERT_EQ(c.size(), 3u) << r.out;
    for (double channel : c) EXPECT_DOUBLE_EQ(channel, v) << pos;
    // 17 significant digits: the printed value reads back exactly.
    EXPECT_EQ(lines(r.out).size(), 1u);
  }
  // A probe only prints; none of the six runs may leave a picture behind.
  EXPECT_TRUE(workEntries().empty());
}

// Checks the alpha and colour of a 64x48 sphere picture against a disc computed here: centre (32,
// 24) and radius 0.48 * 48 = 23.04 pixels.
TEST_F(RenderCli, SphereIsBlackAndTransparentOutsideTheDisc) {
  const Result r = run({"--view", "sphere", "--size", "64x48", "-o", "s.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const host::Image image = readBack(work_ / "s.png");
  ASSERT_EQ(image.channels, 4);
  int outside = 0, inside = 0;
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      // Distances are taken from the pixel's centre, hence the 0.5. Pixel (32, 24) is thus about
      // 0.71 away from the middle of the picture, not 0.
      const double dx = x + 0.5 - 32, dy = y + 0.5 - 24;
      const double d = std::sqrt(dx * dx + dy * dy);
      const float* p = image.at(x, y);
      // Pixels within one pixel of the edge, from 22.04 to 24.04, are left out of both checks
      // because the edge may cover them only in part.
      if (d > 0.48 * 48 + 1) {
        ++outside;
        // One sum covers all four channels: values read from a PNG are not negative, so a sum of
        // zero means each of them is zero. ASSERT stops at the first wrong pixel rather than
        // reporting hundreds.
        ASSERT_EQ(p[0] + p[1] + p[2] + p[3], 0.0f) << x << "," << y;
      } else if (d < 0.48 * 48 - 1) {
        ++inside;
        ASSERT_EQ(p[3], 1.0f) << x << "," << y;
      }
    }
  }
  // Without these two counts the loop would also pass if no pixel had reached one of the branches.
  EXPECT_GT(outside, 0);
  EXPECT_GT(inside, 0);
  // The lit side faces the default light (upper left), the night side is dim but not black.
  const float* lit = image.at(22, 14);
  // Both sample points lie well inside the disc, on opposite sides of its centre: (22, 14) is
  // about 13 pixels to the upper left, (44, 36) about 18 to the lower right.
  const float* night = image.at(44, 36);
  EXPECT_GT(lit[0] + lit[1] + lit[2], night[0] + night[1] + night[2]);
  EXPECT_GT(night[0] + night[1] + night[2], 0.0f);
}

// One combination of view and EXR pixel type. The tolerance is multiplied by the expected value,
// so 0.0 demands the very same float, and a black pixel must be exactly black in any case.
struct ExrCase {
  const char* view;
  const char* type;
  double tolerance;  // relative
};

class RenderCliExr : public RenderCli, public ::testing::WithParamInterface<ExrCase> {};

// Renders a small EXR and probes four of its pixels with the same options, so a difference can
// only come from how the file stores the colours.
TEST_P(RenderCliExr, PixelsMatchProbesUnclamped) {
  const ExrCase c = GetParam();
  // Brightness pushes the colours above 1: EXR keeps them.
  const std::vector<std::string> look{"--view", c.view,
                                      "--size", "32x24",
                                      "--set",  "NIMBARA_BRIGHTNESS=1.5",
                                      "--set",  "NIMBARA_FLOW_STRENGTH=0.2"};
  // The look is shared by the render and the probes. An option added to only one of them would
  // make the two describe different pictures.
  std::vector<std::string> args = look;
  args.insert(args.end(), {"-o", "a.exr", "--exr-type", c.type});
  const Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const host::Image image = readBack(work_ / "a.exr");
  ASSERT_EQ(image.width, 32);
  ASSERT_EQ(image.height, 24);
  // The sphere view adds an alpha channel; the loop below compares only the three colour channels,
  // as a probe prints no alpha.
  ASSERT_EQ(image.channels, std::string(c.view) == "sphere" ? 4 : 3);
  bool above1 = false;
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{16, 12}, {3, 5}, {0, 23}, {27, 4}}) {
    std::vector<std::string> p = look;
    p.insert(p.end(), {"--probe-pixel", pixelArg(x, y)});
    const std::vector<double> probe = this->probe(p);
    for (int i = 0; i < 3; ++i) {
      // The probe gives doubles and the file holds floats at best. Converting first is what lets
      // the float cases ask for equality.
      const float expected = static_cast<float>(probe[i]);
      EXPECT_NEAR(image.at(x, y)[i], expected, std::fabs(expected) * c.tolerance) << x << "," << y;
      above1 = above1 || probe[i] > 1.0;
    }
  }
  // Shows that the test met a colour above 1 at all; otherwise a file clamped to 1 would pass
  // unnoticed. In the sphere case this rests on the middle pixel (16, 12), since the other three
  // fall outside the disc and are black.
  EXPECT_TRUE(above1);
}

// A half keeps 11 significant bits, so rounding changes a normal value by at most 1 part in 2048,
// about 0.0005. The tolerance of 0.001 leaves room for that, while a full float must match
// exactly.
INSTANTIATE_TEST_SUITE_P(Views, RenderCliExr,
                         ::testing::Values(ExrCase{"texture", "float", 0.0},
                                           ExrCase{"sphere", "float", 0.0},
                                           ExrCase{"texture", "half", 1e-3}));

TEST_F(RenderCli, PngIsClampedAndSixteenBitKeepsMorePrecision) {
  const Result r = run({"--size", "16x8", "--set", "NIMBARA_BRIGHTNESS=1.5", "-o", "hi.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const host::Image bright = readBack(work_ / "hi.png");
  for (float v : bright.pixels) ASSERT_LE(v, 1.0f);

  // A one pixel wide column of 256 rows turns the latitude preset into a ramp with a known value
  // in each row.
  const fs::path preset = latitudePreset();
  ASSERT_EQ(run({"--preset", preset.string(), "--size", "1x256", "--depth", "16", "-o", "d.png",
                 "--linear-workflow", "off"})
                .status,
            0);
  const host::Image deep = readBack(work_ / "d.png");
  // No sRGB encoding with the linear workflow off: row y holds v = (y + 0.5) / 256.
  for (int32_t y = 0; y < 256; ++y) {
    // The tolerance is half a 16-bit step, about 0.0000076, plus a little for the float. Eight
    // bits could not meet it: row 0 holds 0.00195, which times 255 is 0.498 and would round to 0.
    EXPECT_NEAR(deep.at(0, y)[0], (y + 0.5) / 256, 0.5 / 65535 + 1e-7) << y;
  }
}

// A command line that must be refused. The arguments may contain @files and @root, which
// expandPaths replaces when the test runs; the message is a fragment, so wording around it can
// change freely.
struct BadInput {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // part of the one line on stderr
};
// GoogleTest finds this overload through the namespace of BadInput, so it has to stay beside the
// struct. Without it a failing case would be described by the raw bytes of the struct.
void PrintTo(const BadInput& c, std::ostream* os) {
  *os << c.name;
}

class RenderCliBadInput : public RenderCli, public ::testing::WithParamInterface<BadInput> {};

// Lays out the files and folders that the cases refer to, all of them for each case, then runs the
// one command line of its parameter. A new case that needs a file has to have it written here
// first.
TEST_P(RenderCliBadInput, OneLineExitTwoNoFile) {
  writeFile("broken.toml", "[parameters]\nNIMBARA_FLOW_MODE = = 2\n");
  writeFile("unknown_key.toml", "[parameters]\nNIMBARA_FLOW_MODEE = 1\n");
  writeFile("unknown_table.toml", "[paramters]\nNIMBARA_FLOW_MODE = 1\n");
  writeFile("range.toml", "[parameters]\nNIMBARA_GAMMA = 0.0\n");
  writeFile("knot.toml", "[[gradient]]\ncolor = [1, 1]\nposition = 0.5\n");
  // The link names the file itself, and a relative link resolves beside the preset, so loading it
  // comes back to where it started. The tool has to notice this and stop.
  writeFile("self.toml", "[parameters]\nNIMBARA_FLOW_SHADER = \"preset:self.toml\"\n");
  writeFile("notes.txt", "not a picture");
  // The folder's name ends in .png so that the extension is acceptable and the refusal must come
  // from its being a folder.
  fs::create_directories(root_ / "folder.png");
  // A plugin folder that holds the module but no res folder. Copying the real module in gets the
  // run past the missing module check, which has a case of its own.
  fs::create_directories(root_ / "nores");
  fs::copy_file(fs::path(NIMBARA_PLUGIN_DIR) / host::kModuleFileName,
                root_ / "nores" / host::kModuleFileName);

  // The case values are built when the tests are registered, before a fixture object exists, so
  // the real folder names can only be filled in here.
  const Result r = run(expandPaths(GetParam().args));
  expectBadInput(r, GetParam().message);
}

// Preset faults are located as file:line:column, counted from 1. An unknown key is marked where
// the key starts and a bad value where the value starts: in range.toml the 0.0 follows
// "NIMBARA_GAMMA = ", which is 16 characters, hence 2:17. The lambda at the end turns each name
// into part of a test name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderCliBadInput,
    ::testing::Values(
        BadInput{"UnknownSymbol",
                 {"--set", "NIMBARA_FLOW_MOD=2"},
                 "unknown parameter NIMBARA_FLOW_MOD (closest: NIMBARA_FLOW_MODE"},
        BadInput{"WrongType", {"--set", "NIMBARA_BAND_OCTAVES=lots"}, "takes a number"},
        BadInput{"NotANumber", {"--set", "NIMBARA_BAND_OCTAVES=nan"}, "takes a number"},
        BadInput{"AboveMax", {"--set", "NIMBARA_BAND_OCTAVES=20.5"}, "outside the range"},
        BadInput{"BelowMin", {"--set", "NIMBARA_FLOW_ITERATIONS=-1"}, "outside the range"},
        BadInput{"LongGetsFraction", {"--set", "NIMBARA_FLOW_ITERATIONS=1.5"}, "whole number"},
        BadInput{"NotAChoice", {"--set", "NIMBARA_FLOW_MODE=3"}, "not a choice"},
        BadInput{"UnknownChoiceSymbol",
                 {"--set", "NIMBARA_FLOW_MODE=NIMBARA_FLOW_MODE_WIND"},
                 "not a choice"},
        BadInput{"BadBool", {"--set", "NIMBARA_BAND_REMAP=yes please"}, "BOOL"},
        BadInput{"ShortVector", {"--set", "NIMBARA_CURL_OFFSET=0.1,0"}, "three numbers"},
        BadInput{"VectorOutOfRange", {"--set", "NIMBARA_CURL_OFFSET=0,0,101"}, "outside the range"},
        BadInput{"GroupIsNoParameter", {"--set", "NIMBARA_GROUP_FLOW=1"}, "not a parameter"},
        BadInput{"GradientViaSet", {"--set", "NIMBARA_GRADIENT=1"}, "[[gradient]]"},
        BadInput{"NoEquals", {"--set", "NIMBARA_GAMMA"}, "SYMBOL=VALUE"},
        BadInput{"MalformedPreset", {"--preset", "@files/broken.toml"}, "broken.toml:2:"},
        BadInput{"UnknownPresetSymbol",
                 {"--preset", "@files/unknown_key.toml"},
                 "unknown_key.toml:2:1: unknown parameter NIMBARA_FLOW_MODEE"},
        BadInput{"UnknownPresetTable",
                 {"--preset", "@files/unknown_table.toml"},
                 "unknown_table.toml:1:2: unknown key 'paramters'"},
        BadInput{"PresetValueOutOfRange",
                 {"--preset", "@files/range.toml"},
                 "range.toml:2:17: 0 is outside the range of NIMBARA_GAMMA"},
        BadInput{"BadKnot", {"--preset", "@files/knot.toml"}, "knot.toml:2:9: color"},
        BadInput{"MissingPreset", {"--preset", "@files/none.toml"}, "none.toml"},
        BadInput{"PresetLinksItself", {"--preset", "@files/self.toml"}, "links to itself"},
        BadInput{"MissingModule", {"--plugins", "@root/nowhere"}, "--plugins"},
        BadInput{"MissingResources", {"--plugins", "@root/nores"}, "no res/ folder"},
        BadInput{"MissingFlowImage", {"--flow-shader", "image:@files/none.png"}, "none.png"},
        BadInput{"UnreadableFlowImage",
                 {"--flow-shader", "image:@files/notes.txt"},
                 "not a PNG or OpenEXR"},
        BadInput{"BadFlowShader", {"--flow-shader", "colour:1,0,0"}, "color:R,G,B"},
        BadInput{"OutputFolderMissing", {"-o", "@root/nowhere/x.png"}, "does not exist"},
        BadInput{"OutputIsAFolder", {"-o", "@root/folder.png"}, "is a folder"},
        BadInput{"OutputExtension", {"-o", "x.jpg"}, ".png or .exr"},
        BadInput{"SequenceWithoutHash", {"--frames", "1-3", "-o", "x.png"}, "#"},
        BadInput{"BadSize", {"--size", "64by32"}, "--size"},
        BadInput{"NegativeThreads", {"--threads", "-1"}, "--threads"},
        BadInput{"UnknownOption", {"--colour"}, "--colour"}),
    [](const ::testing::TestParamInfo<BadInput>& param) { return std::string(param.param.name); });

// Renders frames 8 to 10 of a moving look, then reaches frame 10 by two other ways, --frame and
// --time, which must give the same picture.
TEST_F(RenderCli, SequenceWritesOneFilePerFrame) {
  const std::vector<std::string> animated{"--size",   "16x8",
                                          "--set",    "NIMBARA_FLOW_STRENGTH=0.3",
                                          "--set",    "NIMBARA_ANIMATION_SPEED=2",
                                          "--frames", "8-10"};
  std::vector<std::string> args = animated;
  args.insert(args.end(), {"-o", "seq.###.png"});
  const Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The three # signs become the frame number padded to three digits, 8 giving 008. Both ends of
  // the range are included, so 8-10 makes three files.
  EXPECT_EQ(workEntries(), (std::vector<std::string>{"seq.008.png", "seq.009.png", "seq.010.png"}));
  // The frames follow the document time.
  EXPECT_NE(readText(work_ / "seq.008.png"), readText(work_ / "seq.010.png"));
  // Frame 10 of the sequence is the picture of --frame 10.
  ASSERT_EQ(run({"--size", "16x8", "--set", "NIMBARA_FLOW_STRENGTH=0.3", "--set",
                 "NIMBARA_ANIMATION_SPEED=2", "--frame", "10", "-o", "single.png"})
                .status,
            0);
  // The files are compared byte for byte, so whatever is stored beside the pixels must also agree
  // between a sequence frame and a single one.
  EXPECT_EQ(readText(work_ / "seq.010.png"), readText(work_ / "single.png"));
  // --time in seconds: frame 10 at 30 fps.
  ASSERT_EQ(run({"--size", "16x8", "--set", "NIMBARA_FLOW_STRENGTH=0.3", "--set",
                 "NIMBARA_ANIMATION_SPEED=2", "--time", "0.3333333333333333", "-o", "t.png"})
                .status,
            0);
  // Here only the decoded pixels are compared, not the file bytes. The decimal given to --time
  // reads back as the same double as 10.0 / 30.
  EXPECT_EQ(readBack(work_ / "t.png").pixels, readBack(work_ / "single.png").pixels);
}

// The ENABLED column of --list-parameters, by symbol.
std::map<std::string, std::string> enabledColumn(const std::string& listing) {
  // Maps the first word of each line to its last. Headings and other lines get entries too, which
  // does no harm because callers look up full symbols.
  std::map<std::string, std::string> out;
  for (const std::string& line : lines(listing)) {
    std::istringstream in(line);
    std::string symbol, last;
    in >> symbol;
    // Columns in between can contain blanks, as in "2 (NIMBARA_FLOW_MODE_CURL)", so a column
    // cannot be found by counting words. Reading to the end leaves the last word, or an empty
    // string if the line had only one.
    for (std::string word; in >> word;) last = word;
    out[symbol] = last;
  }
  return out;
}

// Runs the listing once for each flow mode and checks which parameters are enabled, then checks
// the rows themselves in mode 2. The mode is given by number and by symbol, so both spellings are
// covered.
TEST_F(RenderCli, ListParametersFollowsTheFlowMode) {
  struct Case {
    const char* mode;
    const char* shader;
    const char* curl;
    const char* octaves;
    const char* scale;
  };
  for (const Case& c : {Case{"0", "no", "no", "yes", "yes"},
                        Case{"NIMBARA_FLOW_MODE_SHADER", "yes", "no", "no", "no"},
                        Case{"2", "no", "yes", "no", "yes"}}) {
    const Result r =
        run({"--set", std::string("NIMBARA_FLOW_MODE=") + c.mode, "--list-parameters"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Not const, because operator[] inserts what it does not find. A symbol absent from the
    // listing gives an empty string, which equals neither "yes" nor "no" and so fails the check.
    std::map<std::string, std::string> enabled = enabledColumn(r.out);
    EXPECT_EQ(enabled["NIMBARA_FLOW_SHADER"], c.shader) << c.mode;
    EXPECT_EQ(enabled["NIMBARA_CURL_OFFSET"], c.curl) << c.mode;
    EXPECT_EQ(enabled["NIMBARA_FLOW_OCTAVES"], c.octaves) << c.mode;
    EXPECT_EQ(enabled["NIMBARA_FLOW_SCALE"], c.scale) << c.mode;
    EXPECT_EQ(enabled["NIMBARA_GAMMA"], "yes");
    // count is used because it does not insert; it tells an absent row from one whose last word is
    // something else.
    EXPECT_EQ(enabled.count("NIMBARA_GROUP_FLOW"), 0u);  // groups are not parameters
  }
  // Every parameter of the description is listed with its ID, type, default and range.
  const Result r = run({"--set", "NIMBARA_FLOW_MODE=2", "--list-parameters"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Counts the lines that begin with NIMBARA_. The expected total is exact, so adding a parameter
  // to the description means changing the number below as well.
  int rows = 0;
  for (const std::string& line : lines(r.out)) {
    if (line.rfind("NIMBARA_", 0) == 0) ++rows;
    // The blank after the symbol makes it match as a whole word, so a longer symbol with the same
    // beginning is not taken for it.
    if (line.rfind("NIMBARA_FLOW_MODE ", 0) == 0) {
      EXPECT_NE(line.find(std::to_string(NIMBARA_FLOW_MODE)), std::string::npos) << line;
      EXPECT_NE(line.find("LONG"), std::string::npos) << line;
      // The default as initialised, then the value as set.
      EXPECT_LT(line.find("0 (NIMBARA_FLOW_MODE_TURBULENCE)"),
                line.find("2 (NIMBARA_FLOW_MODE_CURL)"))
          << line;
    }
    if (line.rfind("NIMBARA_BAND_OCTAVES ", 0) == 0) {
      // This is the range that the AboveMax case relies on when it offers 20.5.
      EXPECT_NE(line.find("[0, 20]"), std::string::npos) << line;
    }
  }
  // IDs 1000..1022 without the two groups, the planet's 1050..1053, the storms' 1060..1073,
  // the loop and drift cycle 1074 and 1075, the band axis 1077, the flow profile 1080, the
  // streaks' 1081..1083, and the storms' shapes and placed storms 1100..1167 without their
  // group.
  EXPECT_EQ(rows, 110);
}

// The two runs differ only in thread count and output name. Since whole files are compared,
// neither of these may leave a trace in the picture's metadata.
TEST_F(RenderCli, AnyThreadCountGivesTheSamePixels) {
  const std::vector<std::string> look{"--view", "sphere",
                                      "--size", "48x40",
                                      "--set",  "NIMBARA_FLOW_STRENGTH=0.4",
                                      "--set",  "NIMBARA_FLOW_MODE=2"};
  std::vector<std::string> one = look, eight = look;
  one.insert(one.end(), {"--threads", "1", "-o", "one.png"});
  eight.insert(eight.end(), {"--threads", "8", "-o", "eight.png"});
  ASSERT_EQ(run(one).status, 0);
  ASSERT_EQ(run(eight).status, 0);
  const std::string a = readText(work_ / "one.png");
  // Two empty strings would be equal as well, so the comparison means something only if the first
  // file has content.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, readText(work_ / "eight.png"));
}

// Options apply in the order given, and a preset counts as one of them. The same brightness flag
// therefore wins after the preset and loses before it.
TEST_F(RenderCli, FlagsAfterAPresetOverrideIt) {
  const fs::path preset = writeFile("bright.toml", R"(
[parameters]
NIMBARA_BAND_MODE = "NIMBARA_BAND_MODE_LATITUDE"
NIMBARA_BRIGHTNESS = 0.25

[[gradient]]
color = [0, 0, 0]
position = 0
interpolation = "linear"

[[gradient]]
color = [1, 1, 1]
position = 1
interpolation = "linear"
)");
  const std::vector<double> fromPreset = probe({"--preset", preset.string(), "--probe", "0,0.5"});
  // At v = 0.5 the black to white gradient gives 0.5, and the preset's brightness adds 0.25. With
  // the brightness set back to 0 the next probe gives the plain 0.5.
  EXPECT_DOUBLE_EQ(fromPreset[0], 0.75);
  const std::vector<double> after =
      probe({"--preset", preset.string(), "--set", "NIMBARA_BRIGHTNESS=0", "--probe", "0,0.5"});
  EXPECT_DOUBLE_EQ(after[0], 0.5);
  const std::vector<double> before =
      probe({"--set", "NIMBARA_BRIGHTNESS=0", "--preset", preset.string(), "--probe", "0,0.5"});
  EXPECT_DOUBLE_EQ(before[0], 0.75);
}

// The preset's [document] table turns the linear workflow off, and a later flag turns it on again.
// The picture shows which one held, because only the linear workflow encodes to sRGB.
TEST_F(RenderCli, PresetDocumentSettings) {
  const fs::path preset = writeFile("doc.toml", R"(
[parameters]
NIMBARA_BAND_MODE = 1
[[gradient]]
color = [0, 0, 0]
position = 0
interpolation = "linear"
[[gradient]]
color = [1, 1, 1]
position = 1
interpolation = "linear"
[document]
linear_workflow = false
)");
  // Four rows put the centre of row 1 at v = 1.5 / 4 = 0.375. Unencoded that is stored as
  // round(95.625) = 96 of 255.
  ASSERT_EQ(run({"--preset", preset.string(), "--size", "1x4", "-o", "a.png"}).status, 0);
  // Not encoded: row 1 holds v = 0.375 as it is.
  EXPECT_NEAR(readBack(work_ / "a.png").at(0, 1)[0], std::round(0.375 * 255) / 255, 1e-6);
  // The same row with encoding comes to about 165 of 255 instead of 96, far enough apart that the
  // two settings cannot be confused.
  ASSERT_EQ(
      run({"--preset", preset.string(), "--linear-workflow", "on", "--size", "1x4", "-o", "b.png"})
          .status,
      0);
  EXPECT_NEAR(readBack(work_ / "b.png").at(0, 1)[0],
              std::round(host::linearToSrgb(0.375) * 255) / 255, 1e-6);
}

// Links a flow shader in three ways: a constant colour, an image file and another preset. The
// first two are checked by the colour they produce, the last by its entry in the parameter
// listing.
TEST_F(RenderCli, FlowShaderLinks) {
  const fs::path preset = latitudePreset();
  const std::vector<std::string> shaderFlow{"--preset", preset.string(),
                                            "--set",    "NIMBARA_FLOW_MODE=1",
                                            "--set",    "NIMBARA_FLOW_STRENGTH=1"};
  // Full strength: the band position is the linked shader's green channel.
  std::vector<std::string> args = shaderFlow;
  // The probe sits at v = 0.8, so 0.8 would mean that the link had no effect. The three channels
  // differ, so 0.3 can only be the green one.
  args.insert(args.end(), {"--flow-shader", "color:0.9,0.3,0.1", "--probe", "0.2,0.8"});
  EXPECT_DOUBLE_EQ(probe(args)[0], 0.3);

  host::Image green(2, 1, 3);
  // Both pixels have the same colour, so neither the position looked up nor any blending between
  // pixels can change the result.
  green.pixels = {0, 0.6f, 0, 0, 0.6f, 0};
  std::string error;
  ASSERT_TRUE(host::writeExr(files_ / "g.exr", green, {host::ExrPixelType::Float}, error));
  args = shaderFlow;
  args.insert(args.end(),
              {"--flow-shader", "image:" + (files_ / "g.exr").string(), "--probe", "0.2,0.8"});
  // The file holds 0.6 as a float, which is off by about 0.00000002; the tolerance allows for
  // that.
  EXPECT_NEAR(probe(args)[0], 0.6, 1e-7);

  // A linked preset node: relative files in a preset resolve beside it.
  writeFile("linked.toml", "[parameters]\nNIMBARA_FLOW_SHADER = \"image:g.exr\"\n");
  // Starts again from the shared options, since args still holds the image link. The linked preset
  // names g.exr without a folder, and that file was written to files_, beside the preset.
  args = shaderFlow;
  args.insert(args.end(),
              {"--set", "NIMBARA_FLOW_SHADER=preset:" + (files_ / "linked.toml").string(),
               "--list-parameters"});
  const Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Nimbara shader"), std::string::npos) << r.out;
}

// Renders each .toml in the source tree's presets folder, so a new preset is covered without
// touching this test. It must render and also do so without a note on stderr.
TEST_F(RenderCli, ShippedPresetsRender) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(NIMBARA_SOURCE_DIR) / "presets")) {
    if (entry.path().extension() != ".toml") continue;
    ++count;
    // The output is named after the preset, so each run writes a file of its own and a picture
    // left by an earlier preset cannot satisfy the check that it exists.
    const std::string name = entry.path().stem().string() + ".png";
    const Result r =
        run({"--preset", entry.path().string(), "--view", "sphere", "--size", "16x16", "-o", name});
    EXPECT_EQ(r.status, 0) << entry.path() << ": " << r.err;
    // No notes: only the line saying what was written.
    const std::vector<std::string> errLines = lines(r.err);
    EXPECT_EQ(errLines.size(), 1u) << entry.path() << ": " << r.err;
    EXPECT_EQ(r.err.rfind("nimbara-render: wrote " + name + " (16\u00d716, ", 0), 0u)
        << entry.path() << ": " << r.err;
    EXPECT_TRUE(fs::exists(work_ / name)) << entry.path();
  }
  // An empty presets folder would run the loop zero times and pass; this asks for at least four.
  EXPECT_GE(count, 4);
}

TEST_F(RenderCli, HelpListsEveryOption) {
  const Result r = run({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "--frame " and "--probe " end in a blank because --frames and --probe-pixel would otherwise
  // satisfy the search for the shorter names.
  for (const char* option : {"--plugins",
                             "--output",
                             "--size",
                             "--view",
                             "--light",
                             "--samples",
                             "--depth",
                             "--exr-type",
                             "--threads",
                             "--frame ",
                             "--fps",
                             "--time",
                             "--frames",
                             "--linear-workflow",
                             "--color-profile",
                             "--set",
                             "--preset",
                             "--flow-shader",
                             "--list-parameters",
                             "--probe ",
                             "--probe-pixel",
                             "--quiet"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  // The default stated in the help has to agree with the picture size that
  // DefaultRunWritesTheFullSizeTextureMap expects, so the two change together.
  EXPECT_NE(r.out.find("[default: 2048x1024]"), std::string::npos);
  EXPECT_TRUE(workEntries().empty());
}

}  // namespace
