// nimbara-render: the turned, tilted and limb-darkened sphere view, and the command line's
// words: ranges and names in --list-parameters, notes, choices by name, threads, the summary
// line and the help.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using nbtest::lines;
using nbtest::numbers;
using nbtest::Result;
namespace fs = std::filesystem;

// Seventeen significant digits are enough for a double to survive the trip through text, so the
// program can parse the very value the test computed. Exact comparisons against at() depend on
// that; fewer digits would probe a neighbouring point. The buffer has room to spare: one number
// takes at most 24 characters.
std::string pair(double a, double b) {
  char text[80];
  std::snprintf(text, sizeof text, "%.17g,%.17g", a, b);
  return text;
}

// A small sphere whose shading is exactly 1 everywhere (ambient 1), so a pixel holds the
// sample at its centre, and whose shader depends on u (texture-space flow) but has no
// overlay, which a probe without a view would not see.
class RenderCliView : public nbtest::RenderCli {
 protected:
  // Being odd is what matters: 65 * 0.5 = 32.5, the centre of pixel 32. With an even size the
  // disc's centre would fall on a pixel boundary. The tests write 32 as a literal, so a new size
  // means new coordinates there too.
  static constexpr int kSize = 65;  // the centre pixel's centre is the disc's centre

  // The extra arguments go last, after the defaults set here. The tilt test counts on this order
  // when it passes NIMBARA_FLOW_STRENGTH a second time with 0.
  std::vector<std::string> sphere(std::vector<std::string> extra) const {
    std::vector<std::string> a{"--view",    "sphere",
                               "--size",    std::to_string(kSize) + "x" + std::to_string(kSize),
                               "--ambient", "1",
                               "--set",     "NIMBARA_FLOW_STRENGTH=0.05",
                               "--set",     "NIMBARA_OVERLAY_STRENGTH=0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Asks for the colour by pixel, so the view's mapping takes part in the answer. Comparing it
  // with at(), which names the texture point directly, tests the mapping without knowing what
  // colour the shader gives.
  std::vector<double> pixel(const std::vector<std::string>& view, int x, int y) {
    std::vector<std::string> a = sphere(view);
    a.insert(a.end(), {"--probe-pixel", std::to_string(x) + "," + std::to_string(y)});
    return probe(a);
  }

  // Goes through sphere() as well, so both sides of a comparison run with the same settings and
  // differ only in how the point is named.
  std::vector<double> at(double u, double v) { return probe(sphere({"--probe", pair(u, v)})); }
};

// The untouched view maps a pixel to u = 0.5 + atan2(nx, nz) / 2pi, v = acos(ny) / pi, as it
// always did: whether the new options are absent or at their zero values.
TEST_F(RenderCliView, DefaultViewIsUnchanged) {
  // The disc's radius is 0.48 * 65 = 31.2 pixels, and the expected positions in these tests are
  // all derived from it.
  const double c = kSize * 0.5, radius = 0.48 * kSize;
  for (const auto& [x, y] :
       std::vector<std::pair<int, int>>{{32, 32}, {10, 20}, {50, 9}, {40, 55}}) {
    // Pixel rows count downwards while ny points up, hence the swapped subtraction. Pixel (10, 20)
    // gives nx = -22 / 31.2 = -0.705 and ny = 12 / 31.2 = 0.385.
    const double nx = (x + 0.5 - c) / radius, ny = (c - (y + 0.5)) / radius;
    const double nz = std::sqrt(std::max(0.0, 1.0 - nx * nx - ny * ny));
    // nz is never negative on the visible half, so atan2 stays within a quarter turn either way
    // and u runs from 0.25 at the left edge to 0.75 at the right. The centre gives u = 0.5, v =
    // 0.5.
    double u = 0.5 + std::atan2(nx, nz) / (2.0 * std::numbers::pi);
    if (u >= 1.0) u -= 1.0;
    const double v = std::acos(std::clamp(ny, -1.0, 1.0)) / std::numbers::pi;
    const std::vector<double> expected = at(u, v);
    // The comparison is exact, so the formula above has to land on the same doubles as the
    // program. Rearranging it, even in a mathematically equal way, may change the last bit and
    // fail here.
    EXPECT_EQ(pixel({}, x, y), expected) << x << "," << y;
    EXPECT_EQ(pixel({"--rotate", "0", "--tilt", "0", "--limb", "0"}, x, y), expected)
        << x << "," << y;
  }
  // Whole pictures, edge pixels and the default light and overlay included.
  const std::vector<std::string> base{"--view", "sphere", "--size",
                                      "48x40",  "--set",  "NIMBARA_FLOW_STRENGTH=0.05"};
  // The reference picture is written once and each variant below is compared with it. Float
  // samples keep small differences that a narrower pixel type could round away.
  std::vector<std::string> a = base;
  a.insert(a.end(), {"-o", "a.exr", "--exr-type", "float"});
  ASSERT_EQ(run(a).status, 0);
  // Full turns have to come out equal to no turn at all, pixel for pixel; a small remainder left
  // over from reducing the angle could show up as a difference.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--rotate", "0", "--tilt", "0", "--limb", "0"},
        std::vector<std::string>{"--rotate", "360"},
        std::vector<std::string>{"--rotate", "-720"}}) {
    std::vector<std::string> b = base;
    b.insert(b.end(), extra.begin(), extra.end());
    b.insert(b.end(), {"-o", "b.exr", "--exr-type", "float"});
    ASSERT_EQ(run(b).status, 0);
    EXPECT_EQ(readBack(work_ / "b.exr").pixels, readBack(work_ / "a.exr").pixels) << extra[1];
  }
}

TEST_F(RenderCliView, RotateTurnsTheLongitudeFacingTheViewer) {
  // Without this guard a shader that ignored u would let each rotation check below pass, whatever
  // the option did.
  ASSERT_NE(at(0.0, 0.5), at(0.5, 0.5));  // the shader depends on u
  struct Case {
    const char* rotate;
    double u;
  };
  // The centre shows u = 0.5 + degrees / 360, wrapped into [0, 1). So 90 gives 0.75 and 45 gives
  // 0.625, while 180, -180 and 540 reach 1, 0 and 2, which all wrap to 0.
  for (const Case& k : {Case{"180", 0.0}, Case{"-180", 0.0}, Case{"540", 0.0}, Case{"90", 0.75},
                        Case{"-90", 0.25}, Case{"45", 0.625}}) {
    EXPECT_EQ(pixel({"--rotate", k.rotate}, 32, 32), at(k.u, 0.5)) << k.rotate;
  }
  // Turned half way, the seam runs down the middle: u just below 1 left of it, just above 0
  // right of it, so the pixels either side match probes near u = 1 and u = 0.
  const std::vector<double> left = pixel({"--rotate", "180"}, 31, 32);
  const std::vector<double> right = pixel({"--rotate", "180"}, 33, 32);
  // One pixel from the centre is an angle of about 1 / 31.2 radians, and dividing by 2 pi gives a
  // step in u of about 0.0051. The probes therefore sit near 0.9949 and 0.0051. Taking the sine
  // for the angle makes this approximate, as does leaving it to the tolerance of 2e-3 below.
  const std::vector<double> nearOne = at(1.0 - 0.5 / (std::numbers::pi * 0.48 * kSize), 0.5);
  const std::vector<double> nearZero = at(0.5 / (std::numbers::pi * 0.48 * kSize), 0.5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(left[i], nearOne[i], 2e-3);
    EXPECT_NEAR(right[i], nearZero[i], 2e-3);
  }
}

TEST_F(RenderCliView, TiltBringsAPoleToTheCentre) {
  // The same kind of guard for v: if pole and equator had one colour, the tilt checks would prove
  // nothing.
  ASSERT_NE(at(0.5, 0.0), at(0.5, 0.5));
  // All longitudes meet at a pole, so u there is a matter of convention, and the shader does
  // depend on it. These lines fix it as the longitude that faces the viewer: 0.5 unturned, 0 after
  // half a turn.
  EXPECT_EQ(pixel({"--tilt", "90"}, 32, 32), at(0.5, 0.0));
  EXPECT_EQ(pixel({"--tilt", "-90"}, 32, 32), at(0.5, 1.0));
  EXPECT_EQ(pixel({"--tilt", "90", "--rotate", "180"}, 32, 32), at(0.0, 0.0));
  // Raw latitude shows v itself: 45 degrees of tilt put latitude 45 N at the centre, and
  // with the pole facing the viewer v grows with the distance from the centre.
  const std::string latitude = latitudePreset().string();
  // Returns the first channel, which under this preset is v at the given pixel. Flow is switched
  // off because it would shift the point that is sampled, and the checks below allow only 1e-12.
  const auto lat = [&](const std::vector<std::string>& view, int x, int y) {
    std::vector<std::string> a = sphere(view);
    a.insert(a.end(), {"--preset", latitude, "--set", "NIMBARA_FLOW_STRENGTH=0", "--probe-pixel",
                       std::to_string(x) + "," + std::to_string(y)});
    return probe(a)[0];
  };
  // Latitude 45 N is 45 degrees from the north pole, and v counts 180 degrees from pole to pole:
  // 45 / 180 = 0.25.
  EXPECT_NEAR(lat({"--tilt", "45"}, 32, 32), 0.25, 1e-12);
  const double c = kSize * 0.5, radius = 0.48 * kSize;
  // With the pole in front, the angle from the pole is the angle from the line of sight, whose
  // cosine is nz. Pixels (32, 3) and (3, 32) are both 29 pixels from the centre, so both expect v
  // of about 0.38. The points must lie inside the disc, or the square root below has a negative
  // argument.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{32, 3}, {3, 32}, {50, 45}}) {
    const double nx = (x + 0.5 - c) / radius, ny = (c - (y + 0.5)) / radius;
    const double nz = std::sqrt(1.0 - nx * nx - ny * ny);
    EXPECT_NEAR(lat({"--tilt", "90"}, x, y), std::acos(nz) / std::numbers::pi, 1e-12);
  }
  // Tilted towards the viewer, the north pole moves down from the top of the disc.
  EXPECT_LT(lat({"--tilt", "30"}, 32, 12), lat({}, 32, 12));
}

TEST_F(RenderCliView, LimbDarkensTheEdgeNotTheCentre) {
  // At the centre the surface faces the viewer, mu is 1 and the darkening factor 1 - k * (1 - mu)
  // is exactly 1, so equality can be exact.
  EXPECT_EQ(pixel({"--limb", "0.6"}, 32, 32), pixel({}, 32, 32));
  // x = 4 lies inside the disc but off its edge, so one sample at the pixel's centre.
  const double c = kSize * 0.5, radius = 0.48 * kSize;
  // Row 32 has ny = 0, so nx alone decides mu. Here nx = -28 / 31.2 = -0.897 and mu is about
  // 0.441; a limb of 0.6 then leaves a factor of about 0.665, and a limb of 1 leaves mu itself.
  const double nx = (4 + 0.5 - c) / radius;
  const double mu = std::sqrt(1.0 - nx * nx);
  for (const double k : {0.3, 0.6, 1.0}) {
    // std::to_string writes six decimals, enough for these three strengths to be read back
    // unchanged. A strength with more digits would be rounded on the command line but not in the
    // expected value.
    const std::vector<double> dark = pixel({"--limb", std::to_string(k)}, 4, 32);
    const std::vector<double> plain = pixel({}, 4, 32);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(dark[i], plain[i] * (1.0 - k * (1.0 - mu)), 1e-12) << k;
      // A strict comparison needs light in all three channels; a shader that was black in one of
      // them would fail here.
      EXPECT_LT(dark[i], plain[i]) << k;
    }
  }
}

TEST_F(RenderCliView, BadViewValuesGiveOneLineAndExitTwo) {
  // Covers words, non-finite numbers, an empty value and values just past the limits. The limits
  // themselves, 90 and -90 for tilt and 0 and 1 for limb, are accepted in the tests above.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--rotate", "east"},
                                             {"--rotate", "nan"},
                                             {"--rotate", "inf"},
                                             {"--rotate", ""},
                                             {"--tilt", "91"},
                                             {"--tilt", "-90.5"},
                                             {"--tilt", "x"},
                                             {"--limb", "-0.1"},
                                             {"--limb", "1.5"},
                                             {"--limb", "nan"}}) {
    std::vector<std::string> a{"--view", "sphere", "--size", "8x8", "-o", "s.png"};
    a.insert(a.end(), bad.begin(), bad.end());
    const Result r = run(a);
    EXPECT_EQ(r.status, 2) << bad[0] << " " << bad[1];
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(bad[0]), std::string::npos) << r.err;
    // The working directory must still be empty after each refusal, so nothing in this test may
    // write a file before the loop ends.
    EXPECT_TRUE(workEntries().empty());
  }
  // In the texture view the options do nothing, and say so.
  const Result r = run({"--rotate", "90", "--probe", "0.5,0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("--rotate is for --view sphere"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------------------
// Words and ranges

// --list-parameters as cells by column, split where the header's words start.
std::map<std::string, std::map<std::string, std::string>> parameterTable(const std::string& out) {
  const std::vector<std::string> rows = lines(out);
  std::map<std::string, std::map<std::string, std::string>> table;
  if (rows.empty()) return table;
  std::vector<std::pair<size_t, std::string>> columns;
  std::istringstream header(rows[0]);
  for (std::string word; header >> word;) {
    // Each search starts just past the start of the previous column, so a header word that also
    // occurs further left is not found there again.
    columns.emplace_back(rows[0].find(word, columns.empty() ? 0 : columns.back().first + 1), word);
  }
  const auto trim = [](std::string t) {
    // For a cell of nothing but spaces find_last_not_of returns npos, and npos + 1 wraps to 0, so
    // the whole text is erased.
    t.erase(t.find_last_not_of(' ') + 1);
    return t;
  };
  for (size_t r = 1; r < rows.size(); ++r) {
    std::map<std::string, std::string> cells;
    for (size_t c = 0; c < columns.size(); ++c) {
      const size_t from = columns[c].first;
      const size_t to = c + 1 < columns.size() ? columns[c + 1].first : std::string::npos;
      // Cutting at fixed positions rather than at spaces keeps values such as "Flow strength"
      // whole. A row that ends before the column gives an empty cell, since substr throws when it
      // starts beyond the end.
      cells[columns[c].second] = from < rows[r].size() ? trim(rows[r].substr(from, to - from)) : "";
    }
    table[cells["SYMBOL"]] = cells;
  }
  return table;
}

// "[a, b]" into a and b.
bool interval(const std::string& text, double& lo, double& hi) {
  return std::sscanf(text.c_str(), "[%lf, %lf]", &lo, &hi) == 2;
}

TEST_F(RenderCliView, ListParametersShowsNamesAndBothRanges) {
  const Result r = run({"--list-parameters"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto table = parameterTable(r.out);
  ASSERT_TRUE(table.count("NIMBARA_FLOW_STRENGTH")) << r.out;
  EXPECT_EQ(table.at("NIMBARA_FLOW_STRENGTH").at("NAME"), "Flow strength");
  EXPECT_EQ(table.at("NIMBARA_FLOW_MODE").at("NAME"), "Flow mode");
  EXPECT_EQ(table.at("NIMBARA_FLOW_MODE").at("SLIDER"), "-");
  EXPECT_EQ(table.at("NIMBARA_FLOW_STRENGTH").at("ENABLED"), "yes");
  // Hard ranges no narrower than documents and presets may already hold.
  const std::map<std::string, std::pair<double, double>> stored{
      {"NIMBARA_BAND_OCTAVES", {0, 20}},        {"NIMBARA_BAND_LACUNARITY", {1, 4}},
      {"NIMBARA_BAND_OFFSET", {-5, 5}},         {"NIMBARA_BRIGHTNESS", {-2, 2}},
      {"NIMBARA_CONTRAST", {-1, 10}},           {"NIMBARA_GAMMA", {0.05, 10}},
      {"NIMBARA_SATURATION", {-1, 10}},         {"NIMBARA_FLOW_STRENGTH", {0, 4}},
      {"NIMBARA_FLOW_SCALE", {0.01, 100}},      {"NIMBARA_FLOW_OCTAVES", {0, 16}},
      {"NIMBARA_ANIMATION_SPEED", {-100, 100}}, {"NIMBARA_OVERLAY_STRENGTH", {0, 4}}};
  int reals = 0;
  for (const auto& [symbol, cells] : table) {
    EXPECT_NE(cells.at("NAME"), "-") << symbol;
    if (cells.at("TYPE") != "REAL") continue;
    ++reals;
    // Every float has a slider inside its hard range, and narrower than it.
    double lo = 0, hi = 0, slo = 0, shi = 0;
    ASSERT_TRUE(interval(cells.at("RANGE"), lo, hi)) << symbol << ": " << cells.at("RANGE");
    ASSERT_TRUE(interval(cells.at("SLIDER"), slo, shi)) << symbol << ": " << cells.at("SLIDER");
    EXPECT_LE(lo, slo) << symbol;
    EXPECT_LT(slo, shi) << symbol;
    EXPECT_LE(shi, hi) << symbol;
    // Sharing one end is allowed, for example when both ranges start at 0; sharing both is not.
    EXPECT_TRUE(lo < slo || shi < hi) << symbol;
    if (stored.count(symbol)) {
      EXPECT_LE(lo, stored.at(symbol).first) << symbol;
      EXPECT_GE(hi, stored.at(symbol).second) << symbol;
    }
  }
  // Keeps the loop from passing on nothing: if the table wrote another word for the type, every
  // row would be skipped.
  EXPECT_GE(reals, 12);
}

TEST_F(RenderCliView, ChoicesByShortNameAnyCaseOrNumber) {
  struct Case {
    std::string assignment;
    std::string symbol, shown;
  };
  // The table prints the number and the full name together, so one run shows which choice a
  // spelling resolved to, without rendering. The last case has spaces around the word, which must
  // be ignored.
  const std::vector<Case> cases{
      {"NIMBARA_FLOW_MODE=curl", "NIMBARA_FLOW_MODE", "2 (NIMBARA_FLOW_MODE_CURL)"},
      {"NIMBARA_FLOW_MODE=CURL", "NIMBARA_FLOW_MODE", "2 (NIMBARA_FLOW_MODE_CURL)"},
      {"NIMBARA_FLOW_MODE=Shader", "NIMBARA_FLOW_MODE", "1 (NIMBARA_FLOW_MODE_SHADER)"},
      {"NIMBARA_FLOW_MODE=2", "NIMBARA_FLOW_MODE", "2 (NIMBARA_FLOW_MODE_CURL)"},
      {"NIMBARA_FLOW_MODE=nimbara_flow_mode_curl", "NIMBARA_FLOW_MODE",
       "2 (NIMBARA_FLOW_MODE_CURL)"},
      {"NIMBARA_BAND_MODE=latitude", "NIMBARA_BAND_MODE", "1 (NIMBARA_BAND_MODE_LATITUDE)"},
      {"NIMBARA_MIRROR=linear", "NIMBARA_MIRROR", "1 (NIMBARA_MIRROR_LINEAR)"},
      {"NIMBARA_MIRROR= Curved ", "NIMBARA_MIRROR", "2 (NIMBARA_MIRROR_CURVED)"}};
  for (const Case& c : cases) {
    const Result r = run({"--set", c.assignment, "--list-parameters"});
    ASSERT_EQ(r.status, 0) << c.assignment << ": " << r.err;
    EXPECT_EQ(parameterTable(r.out)[c.symbol]["VALUE"], c.shown) << c.assignment;
  }
  // The same words in a preset.
  const fs::path preset = writeFile("words.toml", R"([parameters]
NIMBARA_FLOW_MODE = "curl"
NIMBARA_BAND_MODE = "Latitude"
NIMBARA_MIRROR = 2
)");
  const Result r = run({"--preset", preset.string(), "--list-parameters"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto table = parameterTable(r.out);
  EXPECT_EQ(table["NIMBARA_FLOW_MODE"]["VALUE"], "2 (NIMBARA_FLOW_MODE_CURL)");
  EXPECT_EQ(table["NIMBARA_BAND_MODE"]["VALUE"], "1 (NIMBARA_BAND_MODE_LATITUDE)");
  EXPECT_EQ(table["NIMBARA_MIRROR"]["VALUE"], "2 (NIMBARA_MIRROR_CURVED)");
  // Words of another parameter, parts of names and unknown numbers are refused.
  for (const char* bad :
       {"NIMBARA_MIRROR=curl", "NIMBARA_FLOW_MODE=curly", "NIMBARA_FLOW_MODE=MODE_CURL",
        "NIMBARA_FLOW_MODE=", "NIMBARA_FLOW_MODE=7"}) {
    const Result refused = run({"--set", bad, "--probe", "0.5,0.5"});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_EQ(lines(refused.err).size(), 1u) << refused.err;
    EXPECT_NE(refused.err.find("not a choice"), std::string::npos) << refused.err;
  }
}

TEST_F(RenderCliView, ZeroThreadsMeansAllCores) {
  const std::vector<std::string> look{"--view", "sphere", "--size",
                                      "40x32",  "--set",  "NIMBARA_FLOW_STRENGTH=0.1"};
  std::vector<std::string> zero = look, one = look;
  zero.insert(zero.end(), {"--threads", "0", "-o", "zero.png"});
  one.insert(one.end(), {"--threads", "1", "-o", "one.png"});
  ASSERT_EQ(run(zero).status, 0);
  ASSERT_EQ(run(one).status, 0);
  // Compares the files byte for byte, so neither the pixels nor anything else stored in the PNG
  // may depend on the number of threads.
  EXPECT_EQ(nbtest::readText(work_ / "zero.png"), nbtest::readText(work_ / "one.png"));
  EXPECT_NE(run({"--help"}).out.find("0 means all cores"), std::string::npos);
}

TEST_F(RenderCliView, FinalLineSaysWhatWasWritten) {
  // Kept apart from the patterns because they are raw strings, in which the escape would not be
  // turned into the character.
  const std::string times = "\u00d7";  // UTF-8, byte for byte in the pattern
  const std::regex single(R"(nimbara-render: wrote (\S+) \((\d+))" + times +
                          R"((\d+), ([0-9.]+) (B|kB|MB)\) in [0-9.]+ s)");
  // The matches point into the string that was searched. Read them before errLines is assigned
  // again, and run a new match after each assignment.
  std::smatch m;
  Result r = run({"--size", "8x4", "-o", "small.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  ASSERT_TRUE(std::regex_match(errLines[0], m, single)) << errLines[0];
  EXPECT_EQ(m[1], "small.png");
  EXPECT_EQ(m[2], "8");
  EXPECT_EQ(m[3], "4");
  EXPECT_EQ(m[5], "B");
  // Below a kilobyte the size is given in whole bytes, so it can be compared exactly with the
  // file.
  EXPECT_EQ(std::stoull(m[4]), fs::file_size(work_ / "small.png"));

  // Bigger files in decimal kilobytes; a region gives its own size.
  r = run({"--size", "512x256", "--region", "0,0,200,100", "-o", "big.exr", "--exr-type", "float"});
  ASSERT_EQ(r.status, 0) << r.err;
  errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  ASSERT_TRUE(std::regex_match(errLines[0], m, single)) << errLines[0];
  EXPECT_EQ(m[2], "200");
  EXPECT_EQ(m[3], "100");
  EXPECT_EQ(m[5], "kB");
  // A kilobyte is 1000 bytes here, not 1024, and 0.05 is half a step of the one decimal shown.
  EXPECT_NEAR(std::stod(m[4]), static_cast<double>(fs::file_size(work_ / "big.exr")) / 1000.0,
              0.05);

  // A sequence: one line for all frames.
  r = run({"--size", "8x4", "--frames", "1-2", "-o", "f.#.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  // The groups are numbered afresh in this pattern: the only one is the total, the sizes of both
  // frames added together. The # in the name is replaced by the frame number.
  const std::regex sequence(R"(nimbara-render: wrote 2 frames, f\.1\.png to f\.2\.png \(8)" +
                            times + R"(4, (\d+) B in all\) in [0-9.]+ s)");
  ASSERT_TRUE(std::regex_match(errLines[0], m, sequence)) << errLines[0];
  EXPECT_EQ(std::stoull(m[1]), fs::file_size(work_ / "f.1.png") + fs::file_size(work_ / "f.2.png"));

  // Nothing with -q, and nothing when nothing is written.
  for (const std::vector<std::string>& quiet : std::vector<std::vector<std::string>>{
           {"-q", "--size", "8x4", "-o", "q.png"}, {"--probe", "0.5,0.5"}, {"--list-parameters"}}) {
    r = run(quiet);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << quiet[0];
  }
}

TEST_F(RenderCliView, NoEffectNoteNamesTheSettingThatEnablesIt) {
  struct Case {
    std::vector<std::string> args;
    std::string note;
  };
  const std::string prefix = "nimbara-render: note: ";
  // In a note, "or" lists values of one setting, any of which is enough, while "and" joins
  // settings that must both change. The last two cases differ only in the band mode: once latitude
  // is set, turning on the remap is no longer sufficient by itself.
  const std::vector<Case> cases{
      {{"--set", "NIMBARA_FLOW_MODE=curl", "--set", "NIMBARA_FLOW_OCTAVES=3"},
       "NIMBARA_FLOW_OCTAVES has no effect under the current settings; it takes effect with "
       "NIMBARA_FLOW_MODE=turbulence"},
      {{"--set", "NIMBARA_FLOW_MODE=shader", "--set", "NIMBARA_FLOW_SCALE=2"},
       "NIMBARA_FLOW_SCALE has no effect under the current settings; it takes effect with "
       "NIMBARA_FLOW_MODE=turbulence or curl"},
      {{"--set", "NIMBARA_CURL_OFFSET=1,0,0"},
       "NIMBARA_CURL_OFFSET has no effect under the current settings; it takes effect with "
       "NIMBARA_FLOW_MODE=curl"},
      {{"--flow-shader", "color:0,1,0"},
       "NIMBARA_FLOW_SHADER has no effect under the current settings; it takes effect with "
       "NIMBARA_FLOW_MODE=shader"},
      {{"--set", "NIMBARA_BAND_OFFSET=1"},
       "NIMBARA_BAND_OFFSET has no effect under the current settings; it takes effect with "
       "NIMBARA_BAND_REMAP=true"},
      // Two settings at once.
      {{"--set", "NIMBARA_BAND_MODE=latitude", "--set", "NIMBARA_BAND_OFFSET=1"},
       "NIMBARA_BAND_OFFSET has no effect under the current settings; it takes effect with "
       "NIMBARA_BAND_MODE=noise and NIMBARA_BAND_REMAP=true"}};
  for (const Case& c : cases) {
    std::vector<std::string> a = c.args;
    a.push_back("--list-parameters");
    const Result r = run(a);
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares all of the error output, so a second note or any other line fails as well.
    EXPECT_EQ(r.err, prefix + c.note + "\n");
    // The settings tried for the note are put back.
    const auto table = parameterTable(r.out);
    for (const auto& [symbol, cells] : table) {
      // Skips the symbols that the cases themselves change; a new case that sets another one has
      // to add it here. NIMBARA_BAND_REMAP is deliberately checked: no case sets it, yet two notes
      // suggest it, so a trial value left behind would show.
      if (symbol == "NIMBARA_FLOW_MODE" || symbol == "NIMBARA_BAND_MODE" ||
          symbol == "NIMBARA_BAND_OFFSET" || symbol == "NIMBARA_CURL_OFFSET" ||
          symbol == "NIMBARA_FLOW_OCTAVES" || symbol == "NIMBARA_FLOW_SCALE" ||
          symbol == "NIMBARA_FLOW_SHADER")
        continue;
      EXPECT_EQ(cells.at("VALUE"), cells.at("DEFAULT")) << symbol << " after " << c.note;
    }
  }
}

TEST_F(RenderCliView, HelpEndsWithThreeExamplesThatRun) {
  const Result help = run({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const std::vector<std::string> all = lines(help.out);
  const auto examples = std::find(all.begin(), all.end(), "Examples:");
  ASSERT_NE(examples, all.end()) << help.out;
  // Commands, continued over lines ending in a backslash.
  std::vector<std::string> commands;
  // Reads to the end of the help, so text after the examples would be taken for part of the last
  // command. A line that starts with the program's name after two spaces opens a command; any
  // other line is joined to the one before, and the first line must therefore be a command.
  for (auto it = examples + 1; it != all.end(); ++it) {
    std::string line = *it;
    const bool continued = !line.empty() && line.back() == '\\';
    if (continued) line.pop_back();
    if (line.rfind("  nimbara-render ", 0) == 0) {
      commands.push_back(line);
    } else {
      ASSERT_FALSE(commands.empty()) << line;
      commands.back() += " " + line;
    }
  }
  ASSERT_EQ(commands.size(), 3u) << help.out;
  // Each runs, small, with the source tree's presets.
  for (const std::string& command : commands) {
    // Words are split at white space with no shell involved, so an example with a quoted argument
    // containing spaces would not come through intact.
    std::istringstream in(command);
    std::vector<std::string> args;
    std::string word;
    in >> word;  // the program
    bool sized = false;
    while (in >> word) {
      if (word.rfind("presets/", 0) == 0) word = std::string(NIMBARA_SOURCE_DIR) + "/" + word;
      // Looks at the argument before: the value after --size is replaced, whatever the example
      // asks for. If no --size was seen, one is added after the loop.
      if (!args.empty() && args.back() == "--size") {
        word = "16x8";
        sized = true;
      }
      args.push_back(word);
    }
    if (!sized) args.insert(args.end(), {"--size", "16x8"});
    args.push_back("-q");
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  }
  // At least one of the examples has to write a file, so that exit status 0 is not the only
  // evidence that they work.
  EXPECT_FALSE(workEntries().empty());
}

TEST_F(RenderCliView, OverlayIsARimGlowOnlyTheSphereShows) {
  // No view direction in a texture map: the overlay adds exactly nothing.
  const auto sample = [&](const std::string& strength, std::vector<std::string> where) {
    std::vector<std::string> a{"--set", "NIMBARA_OVERLAY_STRENGTH=" + strength, "--set",
                               "NIMBARA_OVERLAY_COLOR=1,0.5,0.25"};
    a.insert(a.end(), where.begin(), where.end());
    return probe(a);
  };
  for (const std::string& pos : {std::string("0.1,0.2"), std::string("0.7,0.95")}) {
    EXPECT_EQ(sample("4", {"--probe", pos}), sample("0", {"--probe", pos})) << pos;
    EXPECT_EQ(sample("4", {"--probe-pixel", "3,1", "--size", "8x4"}),
              sample("0", {"--probe-pixel", "3,1", "--size", "8x4"}));
  }
  // On the sphere it brightens the rim and leaves the centre alone.
  const std::vector<std::string> view{"--view", "sphere", "--size", "65x65", "--ambient", "1"};
  // Pixel (2, 32) is 30 pixels out on a radius of 31.2, still inside the disc but steeply turned
  // away, with the normal's share towards the viewer about 0.27. At the centre the surface faces
  // the viewer and the glow must be exactly zero.
  std::vector<std::string> centre = view, rim = view;
  centre.insert(centre.end(), {"--probe-pixel", "32,32"});
  rim.insert(rim.end(), {"--probe-pixel", "2,32"});
  EXPECT_EQ(sample("1", centre), sample("0", centre));
  const std::vector<double> glow = sample("1", rim), plain = sample("0", rim);
  // The overlay colour is 1, 0.5, 0.25, so red must gain more than blue. The plain values are
  // subtracted because the surface's own colour need not be grey.
  EXPECT_GT(glow[0] - plain[0], glow[2] - plain[2]);  // in the overlay's colour
  EXPECT_GT(glow[2], plain[2]);
}

}  // namespace
