// nimbara-render --rings: a ring disc in the planet's equatorial plane, shaded by a second
// node, beside the planet and across it, in front of it or behind it as the tilt puts it,
// with the planet's shadow on the rings and the rings' shadow on the planet; the framing that
// fits the rings, and the options' faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using nbtest::Result;
namespace fs = std::filesystem;

constexpr double kAmbient = 0.1;
constexpr double kOuter = 1.9;  // of --ring-radii 1.3,1.9

double luminance(const std::vector<double>& c) {
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}

// A planet of one colour and rings of another, both without overlay, in a document that
// keeps the colours as written; a ring preset hiding everything behind it and one hiding
// nothing.
class RenderCliRings : public nbtest::RenderCli {
 protected:
  void SetUp() override {
    RenderCli::SetUp();
    const std::string plain = "NIMBARA_BAND_MODE = \"latitude\"\nNIMBARA_OVERLAY_STRENGTH = 0\n";
    writeFile("planet.toml",
              "[parameters]\n" + plain + "[[gradient]]\ncolor = [0.2, 0.6, 0.3]\nposition = 0\n");
    const std::string ring = "[parameters]\nNIMBARA_BAND_AXIS = \"radius\"\n" + plain +
                             "[[gradient]]\ncolor = [0.8, 0.4, 0.2]\nposition = 0\n";
    writeFile("ring.toml", ring);
    writeFile("opaque.toml", ring + "[rings]\nopacity = 1\n");
    writeFile("clear.toml", ring + "[rings]\nopacity = 0\n");
  }

  // The sphere view of the planet with the rings of `ringPreset` (a file of files_).
  std::vector<std::string> view(const std::string& ringPreset, int width, int height, double tilt,
                                const std::string& light) const {
    return {"--preset",
            (files_ / "planet.toml").string(),
            "--view",
            "sphere",
            "--rings",
            (files_ / ringPreset).string(),
            "--ring-radii",
            "1.3,1.9",
            "--size",
            std::to_string(width) + "x" + std::to_string(height),
            "--tilt",
            std::to_string(tilt),
            "--light",
            light,
            "--ambient",
            "0.1",
            "--linear-workflow",
            "off",
            "--quiet"};
  }

  std::vector<double> pixel(std::vector<std::string> args, int x, int y) {
    args.insert(args.end(), {"--probe-pixel", std::to_string(x) + "," + std::to_string(y)});
    return probe(args);
  }

  // The colour a preset's node returns (both presets have one colour everywhere).
  std::vector<double> colorOf(const std::string& preset) {
    return probe({"--preset", (files_ / preset).string(), "--linear-workflow", "off", "--probe",
                  "0.9,0.5", "--quiet"});
  }

  // The pixel whose area holds the screen point (nx, ny), in planet radii from the centre, y
  // up, in a picture framed for the rings.
  struct Frame {
    double cx, cy, radius;
    int x(double nx) const { return static_cast<int>(std::floor(cx + nx * radius)); }
    int y(double ny) const { return static_cast<int>(std::floor(cy - ny * radius)); }
  };
  static Frame frame(int width, int height, double tilt) {
    const double tall = std::max(1.0, kOuter * std::abs(std::sin(tilt * std::numbers::pi / 180)));
    return Frame{width * 0.5, height * 0.5, 0.48 * std::min(width / kOuter, height / tall)};
  }

  static void expectColor(const std::vector<double>& got, const std::vector<double>& want,
                          double tol = 1e-12) {
    ASSERT_EQ(got.size(), 3u);
    ASSERT_EQ(want.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
  }
  static std::vector<double> scaled(const std::vector<double>& c, double k) {
    return {c[0] * k, c[1] * k, c[2] * k};
  }
};

// Tilted 30 degrees and lit from the right, low over the rings (mu0 = 0.3 against the view's
// mu = 0.5): the right ansa is lit by 2 mu0 / (mu0 + mu), the left one lies in the planet's
// shadow (ambient only), and both cover what is behind them by 1 - (1 - a)^(1 / mu), a being
// the ring colour's brightness. Between the planet and the inner edge and beyond the outer
// one there is nothing.
TEST_F(RenderCliRings, BesideThePlanetLitAndInItsShadow) {
  const std::vector<double> ring = colorOf("ring.toml");
  const double seen = 1 - std::pow(1 - luminance(ring), 1 / 0.5);
  const double lit = 2 * 0.3 / (0.3 + 0.5);
  const std::vector<std::string> v = view("ring.toml", 400, 200, 30, "0.8,0,0.6");
  const Frame f = frame(400, 200, 30);
  const int row = f.y(0);
  expectColor(pixel(v, f.x(1.5), row), scaled(ring, (kAmbient + (1 - kAmbient) * lit) * seen));
  expectColor(pixel(v, f.x(-1.5), row), scaled(ring, kAmbient * seen));
  for (double nx : {1.15, -1.15, 2.0, -2.0}) {
    SCOPED_TRACE(nx);
    expectColor(pixel(v, f.x(nx), row), {0, 0, 0}, 0);
  }

  // The picture's alpha is the ring's cover.
  std::vector<std::string> render = v;
  render.insert(render.end(), {"--exr-type", "float", "-o", "rings.exr"});
  const Result r = run(render);
  ASSERT_EQ(r.status, 0) << r.err;
  const host::Image image = readBack(work_ / "rings.exr");
  ASSERT_EQ(image.channels, 4);
  EXPECT_FLOAT_EQ(image.at(f.x(1.5), row)[3], static_cast<float>(seen));
  EXPECT_FLOAT_EQ(image.at(f.x(-1.5), row)[3], static_cast<float>(seen));
  EXPECT_EQ(image.at(f.x(2.0), row)[3], 0.0f);
  EXPECT_EQ(image.at(f.x(1.15), row)[3], 0.0f);
}

// On the planet's central column at ny = -0.8 and 0.8 the view ray meets the ring plane at
// radius 1.6, once on the near half and once on the far one: tilted north towards the viewer
// the near half crosses in front of the southern hemisphere and the far one is hidden behind
// the northern; tilted south it is the other way round. An opaque ring hides the planet; one
// as opaque as it is bright lets the rest through; a hidden one leaves the planet's pixel as
// it is without any. The light, high over the lit face, sends neither shadow there, and
// shades the ring at most as a surface facing it (2 mu0 / (mu0 + mu) is above 1).
TEST_F(RenderCliRings, AcrossThePlanetInFrontOrBehindAsTheTiltPutsThem) {
  const std::vector<double> ring = colorOf("ring.toml");
  const std::vector<double> front = ring;
  const double seen = 1 - std::pow(1 - luminance(ring), 1 / 0.5);
  for (double tilt : {30.0, -30.0}) {
    SCOPED_TRACE(tilt);
    const Frame f = frame(400, 200, tilt);
    const int x = f.x(0);
    const int nearRow = f.y(tilt > 0 ? -0.8 : 0.8), farRow = f.y(tilt > 0 ? 0.8 : -0.8);
    const std::string light = tilt > 0 ? "0.3,0.6,0.742" : "0.3,-0.6,0.742";
    const auto at = [&](const char* preset, int y) {
      return pixel(view(preset, 400, 200, tilt, light), x, y);
    };
    const std::vector<double> planetNear = at("clear.toml", nearRow);
    const std::vector<double> planetFar = at("clear.toml", farRow);
    EXPECT_GT(planetNear[1], planetNear[0]);  // the green planet
    expectColor(at("opaque.toml", nearRow), front);
    std::vector<double> blended = scaled(front, seen);
    for (size_t i = 0; i < 3; ++i) blended[i] += (1 - seen) * planetNear[i];
    expectColor(at("ring.toml", nearRow), blended);
    expectColor(at("opaque.toml", farRow), planetFar, 0);
    expectColor(at("ring.toml", farRow), planetFar, 0);
  }
}

// Edge on (tilt 0) the disc is not seen but its shadow is: lit from the viewer's side 30
// degrees above the ring plane, the point at latitude 30 south on the central meridian sends
// its ray to the light through radius cos 30 + sin 30 cot 30 = 1.73 of the ring plane, which
// the rings of 1.3 to 1.9 cover: an opaque ring leaves the ambient light, one as opaque as it
// is bright lets (1 - a)^(1 / mu0) of the direct light through. The north, and the south near
// the equator whose rays pass inside the inner edge, are lit as without rings.
TEST_F(RenderCliRings, RingsShadowThePlanet) {
  const std::vector<double> planet = colorOf("planet.toml");
  const std::vector<double> ring = colorOf("ring.toml");
  const double through = std::pow(1 - luminance(ring), 1 / 0.5);
  const Frame f = frame(400, 400, 0);
  const std::string light = "0,0.5,0.8660254037844386";
  const int x = f.x(0);
  const int shadowed = f.y(-0.5);
  const std::vector<double> clear = pixel(view("clear.toml", 400, 400, 0, light), x, shadowed);
  const std::vector<double> ambient = scaled(planet, kAmbient);
  expectColor(pixel(view("opaque.toml", 400, 400, 0, light), x, shadowed), ambient);
  std::vector<double> translucent = ambient;
  for (size_t i = 0; i < 3; ++i) translucent[i] += (clear[i] - ambient[i]) * through;
  expectColor(pixel(view("ring.toml", 400, 400, 0, light), x, shadowed), translucent);
  EXPECT_GT(clear[1], 2 * ambient[1]);

  for (double ny : {0.5, -0.1}) {
    SCOPED_TRACE(ny);
    expectColor(pixel(view("opaque.toml", 400, 400, 0, light), x, f.y(ny)),
                pixel(view("clear.toml", 400, 400, 0, light), x, f.y(ny)), 0);
  }
  // Beside the planet the edge-on disc covers nothing.
  expectColor(pixel(view("opaque.toml", 400, 400, 0, light), f.x(1.6), f.y(0)), {0, 0, 0}, 0);
}

// The picture is framed so that the rings fit: whether the width (the outer radius either
// side) or the height (outer × sin tilt above and below) limits them, the outermost pixels
// are empty and the rings reach to within 4 % of the limiting edges.
TEST_F(RenderCliRings, RingsFitThePicture) {
  struct Case {
    double tilt;
    int width, height;
    bool wide;  // the width limits
  };
  for (const Case& c : {Case{30, 250, 150, true}, Case{80, 200, 200, false}}) {
    SCOPED_TRACE(c.tilt);
    std::vector<std::string> args = view("opaque.toml", c.width, c.height, c.tilt, "-1,1,1");
    args.insert(args.end(), {"--exr-type", "float", "-o", "fit.exr"});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const host::Image image = readBack(work_ / "fit.exr");
    float border = 0, nearEdge = 0;
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x) {
        const float a = image.at(x, y)[3];
        if (x == 0 || y == 0 || x == image.width - 1 || y == image.height - 1) {
          border = std::max(border, a);
        }
        const int32_t fromEdge =
            c.wide ? std::min(x, image.width - 1 - x) : std::min(y, image.height - 1 - y);
        if (fromEdge < (c.wide ? image.width : image.height) / 25) {
          nearEdge = std::max(nearEdge, a);
        }
      }
    }
    EXPECT_EQ(border, 0.0f);
    EXPECT_GT(nearEdge, 0.5f);
  }
}

TEST_F(RenderCliRings, AnyThreadCountGivesTheSamePixels) {
  std::vector<std::string> one = view("ring.toml", 96, 64, 20, "-1,1,1");
  std::vector<std::string> eight = one;
  one.insert(one.end(), {"--samples", "2", "--threads", "1", "-o", "one.png"});
  eight.insert(eight.end(), {"--samples", "2", "--threads", "8", "-o", "eight.png"});
  ASSERT_EQ(run(one).status, 0);
  ASSERT_EQ(run(eight).status, 0);
  const std::string a = nbtest::readText(work_ / "one.png");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, nbtest::readText(work_ / "eight.png"));
}

// Faults of the two options and of a ring preset's [rings] table: one line, exit 2.
TEST_F(RenderCliRings, BadOptionsAndPresetsAreRefused) {
  writeFile("loud.toml", "[rings]\nopacity = 1.5\n");
  writeFile("typo.toml", "[rings]\nopaque = 1\n");
  const std::string sphere = "--view=sphere";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--ring-radii", "0.5,2"}, "--ring-radii '0.5,2': expected INNER,OUTER in planet radii"},
      {{"--ring-radii", "2,1.5"}, "1 <= INNER < OUTER <= 100"},
      {{"--ring-radii", "1.5,200"}, "1 <= INNER < OUTER <= 100"},
      {{"--ring-radii", "1.5"}, "--ring-radii '1.5': expected INNER,OUTER"},
      {{sphere, "--rings", ""}, "--rings '': expected a preset"},
      {{sphere, "--rings", "no_such_rings"}, "--rings 'no_such_rings': no such preset"},
      {{sphere, "--rings", (files_ / "loud.toml").string()},
       "loud.toml:2:11: opacity must be a number from 0 to 1"},
      {{sphere, "--rings", (files_ / "typo.toml").string()},
       "typo.toml:2:1: unknown key 'opaque' in [rings] (known: opacity)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--size", "16x16", "-o", "x.png"});
    expectBadInput(run(args), c.message);
  }
}

// What has no effect is said: rings in the texture view, radii without rings, and a ring
// preset whose bands run across the disc rather than round it.
TEST_F(RenderCliRings, NotesWhatHasNoEffect) {
  writeFile("stripes.toml", "[parameters]\nNIMBARA_BAND_MODE = \"latitude\"\n");
  struct Case {
    std::vector<std::string> args;
    const char* note;
  };
  const Case cases[] = {
      {{"--rings", (files_ / "ring.toml").string()}, "--rings is for --view sphere"},
      {{"--view", "sphere", "--ring-radii", "1.5,2"}, "--ring-radii is for --rings"},
      {{"--view", "sphere", "--rings", (files_ / "stripes.toml").string()},
       "NIMBARA_BAND_AXIS=radius makes them rings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--size", "16x16", "-o", "x.png"});
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
  }
}

}  // namespace
