// nimbara-render: the turned, tilted and limb-darkened sphere view, and the command line's
// words: ranges and names in --list-parameters, notes, choices by name, threads, the summary
// line and the help.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using nbtest::lines;
using nbtest::numbers;
using nbtest::Result;
namespace fs = std::filesystem;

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
  static constexpr int kSize = 65;  // the centre pixel's centre is the disc's centre

  std::vector<std::string> sphere(std::vector<std::string> extra) const {
    std::vector<std::string> a{"--view",    "sphere",
                               "--size",    std::to_string(kSize) + "x" + std::to_string(kSize),
                               "--ambient", "1",
                               "--set",     "NIMBARA_FLOW_STRENGTH=0.05",
                               "--set",     "NIMBARA_OVERLAY_STRENGTH=0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::vector<double> pixel(const std::vector<std::string>& view, int x, int y) {
    std::vector<std::string> a = sphere(view);
    a.insert(a.end(), {"--probe-pixel", std::to_string(x) + "," + std::to_string(y)});
    return probe(a);
  }

  std::vector<double> at(double u, double v) { return probe(sphere({"--probe", pair(u, v)})); }
};

// The untouched view maps a pixel to u = 0.5 + atan2(nx, nz) / 2pi, v = acos(ny) / pi, as it
// always did: whether the new options are absent or at their zero values.
TEST_F(RenderCliView, DefaultViewIsUnchanged) {
  const double c = kSize * 0.5, radius = 0.48 * kSize;
  for (const auto& [x, y] :
       std::vector<std::pair<int, int>>{{32, 32}, {10, 20}, {50, 9}, {40, 55}}) {
    const double nx = (x + 0.5 - c) / radius, ny = (c - (y + 0.5)) / radius;
    const double nz = std::sqrt(std::max(0.0, 1.0 - nx * nx - ny * ny));
    double u = 0.5 + std::atan2(nx, nz) / (2.0 * std::numbers::pi);
    if (u >= 1.0) u -= 1.0;
    const double v = std::acos(std::clamp(ny, -1.0, 1.0)) / std::numbers::pi;
    const std::vector<double> expected = at(u, v);
    EXPECT_EQ(pixel({}, x, y), expected) << x << "," << y;
    EXPECT_EQ(pixel({"--rotate", "0", "--tilt", "0", "--limb", "0"}, x, y), expected)
        << x << "," << y;
  }
  // Whole pictures, edge pixels and the default light and overlay included.
  const std::vector<std::string> base{"--view", "sphere", "--size",
                                      "48x40",  "--set",  "NIMBARA_FLOW_STRENGTH=0.05"};
  std::vector<std::string> a = base;
  a.insert(a.end(), {"-o", "a.exr", "--exr-type", "float"});
  ASSERT_EQ(run(a).status, 0);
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
  ASSERT_NE(at(0.0, 0.5), at(0.5, 0.5));  // the shader depends on u
  struct Case {
    const char* rotate;
    double u;
  };
  for (const Case& k : {Case{"180", 0.0}, Case{"-180", 0.0}, Case{"540", 0.0}, Case{"90", 0.75},
                        Case{"-90", 0.25}, Case{"45", 0.625}}) {
    EXPECT_EQ(pixel({"--rotate", k.rotate}, 32, 32), at(k.u, 0.5)) << k.rotate;
  }
  // Turned half way, the seam runs down the middle: u just below 1 left of it, just above 0
  // right of it, so the pixels either side match probes near u = 1 and u = 0.
  const std::vector<double> left = pixel({"--rotate", "180"}, 31, 32);
  const std::vector<double> right = pixel({"--rotate", "180"}, 33, 32);
  const std::vector<double> nearOne = at(1.0 - 0.5 / (std::numbers::pi * 0.48 * kSize), 0.5);
  const std::vector<double> nearZero = at(0.5 / (std::numbers::pi * 0.48 * kSize), 0.5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(left[i], nearOne[i], 2e-3);
    EXPECT_NEAR(right[i], nearZero[i], 2e-3);
  }
}

TEST_F(RenderCliView, TiltBringsAPoleToTheCentre) {
  ASSERT_NE(at(0.5, 0.0), at(0.5, 0.5));
  EXPECT_EQ(pixel({"--tilt", "90"}, 32, 32), at(0.5, 0.0));
  EXPECT_EQ(pixel({"--tilt", "-90"}, 32, 32), at(0.5, 1.0));
  EXPECT_EQ(pixel({"--tilt", "90", "--rotate", "180"}, 32, 32), at(0.0, 0.0));
  // Raw latitude shows v itself: 45 degrees of tilt put latitude 45 N at the centre, and
  // with the pole facing the viewer v grows with the distance from the centre.
  const std::string latitude = latitudePreset().string();
  const auto lat = [&](const std::vector<std::string>& view, int x, int y) {
    std::vector<std::string> a = sphere(view);
    a.insert(a.end(), {"--preset", latitude, "--set", "NIMBARA_FLOW_STRENGTH=0", "--probe-pixel",
                       std::to_string(x) + "," + std::to_string(y)});
    return probe(a)[0];
  };
  EXPECT_NEAR(lat({"--tilt", "45"}, 32, 32), 0.25, 1e-12);
  const double c = kSize * 0.5, radius = 0.48 * kSize;
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{32, 3}, {3, 32}, {50, 45}}) {
    const double nx = (x + 0.5 - c) / radius, ny = (c - (y + 0.5)) / radius;
    const double nz = std::sqrt(1.0 - nx * nx - ny * ny);
    EXPECT_NEAR(lat({"--tilt", "90"}, x, y), std::acos(nz) / std::numbers::pi, 1e-12);
  }
  // Tilted towards the viewer, the north pole moves down from the top of the disc.
  EXPECT_LT(lat({"--tilt", "30"}, 32, 12), lat({}, 32, 12));
}

TEST_F(RenderCliView, LimbDarkensTheEdgeNotTheCentre) {
  EXPECT_EQ(pixel({"--limb", "0.6"}, 32, 32), pixel({}, 32, 32));
  // x = 4 lies inside the disc but off its edge, so one sample at the pixel's centre.
  const double c = kSize * 0.5, radius = 0.48 * kSize;
  const double nx = (4 + 0.5 - c) / radius;
  const double mu = std::sqrt(1.0 - nx * nx);
  for (const double k : {0.3, 0.6, 1.0}) {
    const std::vector<double> dark = pixel({"--limb", std::to_string(k)}, 4, 32);
    const std::vector<double> plain = pixel({}, 4, 32);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(dark[i], plain[i] * (1.0 - k * (1.0 - mu)), 1e-12) << k;
      EXPECT_LT(dark[i], plain[i]) << k;
    }
  }
}

TEST_F(RenderCliView, BadViewValuesGiveOneLineAndExitTwo) {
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
    EXPECT_TRUE(workEntries().empty());
  }
  // In the texture view the options do nothing, and say so.
  const Result r = run({"--rotate", "90", "--probe", "0.5,0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("--rotate is for --view sphere"), std::string::npos) << r.err;
}

}  // namespace
