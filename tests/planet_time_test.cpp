// Loops and the drift cycle through the real module and the real program: a loop's frame one
// period later is the same frame and the step into it an ordinary step, with storms too; the
// drift cycle keeps the shear of a drifting flow at what it is at time 0, for any length of
// shot; and time 0 looks as without either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "module_fixture.h"
#include "support/module_helpers.h"

using namespace nbtest;

namespace {

// jet_streams' flow: a drifting, boiling giant on the sphere.
const Look kJets{"JetStreams", kTurbulence, 0.025, 0,       2,  4,   {0, 0, 0},
                 0.3,          0,           false, kSphere, 42, 0.03};

class PlanetTimeTest : public ModuleTest {
 protected:
  HostNode* planet(const Look& look, double jets) {
    HostNode* node = createNimbara();
    Apply(*node, look);
    node->container.setFloat(NIMBARA_FLOW_OCTAVES, 5);
    node->container.setFloat(NIMBARA_DRIFT_JETS, jets);
    return node;
  }

  void setFrame(double frame, double fps) {
    doc_.timeNumerator = frame;
    doc_.timeDenominator = fps;
  }

  // The colours of a width x height grid of pixel centres.
  std::vector<HostVector> frame(HostNode* node, int width, int height) {
    std::vector<HostVector> out;
    EXPECT_EQ(prepare(node), 0);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        out.push_back(sampleAt(node, (x + 0.5) / width, (y + 0.5) / height));
    host::releaseRender(node);
    return out;
  }
};

double MeanDifference(const std::vector<HostVector>& a, const std::vector<HostVector>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += Difference(a[i], b[i]);
  return sum / static_cast<double>(a.size());
}

bool SameFrame(const std::vector<HostVector>& a, const std::vector<HostVector>& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (!SameBits(a[i], b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------------------
// Loops

// 1.6 s at 30 fps: frame 49 is frame 1, and the step from frame 48 to it is like the others,
// whether the flow drifts, only boils, renews in several cycles per loop, or carries storms a
// whole turn per loop. Without the loop the same settings jump.
TEST_F(PlanetTimeTest, LoopClosesWithAnOrdinaryStep) {
  struct Case {
    const char* name;
    Look look;
    double jets;
    double driftCycle;
    bool storms;
    double loop;
  };
  const Look boiling{"Boiling", kTurbulence, 0.05, 1, 2, 2, {0, 0, 0}, 0.5};
  Look turning{"Turning", kCurl, 0.03, 0, 2, 3, {0.3, 1.7, 0}, 0, 0, false, kWrapped, 3, 0.9};
  const Case cases[] = {
      {"DriftAndStorms", kJets, 6, 0, true, 1.6},
      {"BoilingOnly", boiling, 6, 0, false, 1.6},
      {"FourCyclesPerLoop", kJets, 4, 0.4, true, 1.6},
      {"StormsTurnOnce", turning, 2, 0, true, 1.6},  // 1.44 turns a loop at the equator: 1
      {"NoLoop", kJets, 6, 0, true, 0},
  };
  constexpr int kWidth = 48, kHeight = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostNode* node = planet(c.look, c.jets);
    HostContainer& data = node->container;
    data.setFloat(NIMBARA_LOOP_SECONDS, c.loop);
    data.setFloat(NIMBARA_DRIFT_CYCLE, c.driftCycle);
    if (c.storms) {
      data.setBool(NIMBARA_MAIN_STORM, true);
      data.setFloat(NIMBARA_MAIN_STORM_V, 0.55);
      data.setFloat(NIMBARA_MAIN_STORM_SIZE, 0.08);
      data.setInt32(NIMBARA_STORM_COUNT, 6);
    }
    std::vector<std::vector<HostVector>> frames;
    for (int f = 1; f <= 49; ++f) {
      setFrame(f, 30);
      frames.push_back(frame(node, kWidth, kHeight));
    }
    double steps = 0, least = 1e9, most = 0;
    for (int f = 0; f + 1 < 48; ++f) {
      const double step = MeanDifference(frames[f], frames[f + 1]);
      steps += step;
      least = std::min(least, step);
      most = std::max(most, step);
    }
    const double mean = steps / 47;
    EXPECT_GT(least, 0.1 * mean) << "a frame stands still";
    if (c.loop == 0) {
      EXPECT_GT(MeanDifference(frames[47], frames[0]), 3 * mean);
      continue;
    }
    EXPECT_TRUE(SameFrame(frames[48], frames[0])) << "frame 49 is not frame 1";
    const double wrap = MeanDifference(frames[47], frames[48]);
    EXPECT_GE(wrap, 0.8 * least) << "mean step " << mean;
    EXPECT_LE(wrap, 1.25 * most) << "mean step " << mean;
  }
}

// A loop that is no whole number of frames still repeats with its period, up to rounding.
TEST_F(PlanetTimeTest, LoopRepeatsAtAnyPeriod) {
  HostNode* node = planet(kJets, 6);
  node->container.setFloat(NIMBARA_LOOP_SECONDS, 1.37);
  node->container.setFloat(NIMBARA_DRIFT_CYCLE, 0.5);
  for (double t : {0.25, 3.9}) {
    SCOPED_TRACE(t);
    setFrame(t, 1);
    const std::vector<HostVector> a = frame(node, 16, 8);
    setFrame(t + 2 * 1.37, 1);
    const std::vector<HostVector> b = frame(node, 16, 8);
    setFrame(t + 0.3, 1);
    const std::vector<HostVector> other = frame(node, 16, 8);
    EXPECT_LT(MeanDifference(a, b), 1e-9);
    EXPECT_GT(MeanDifference(a, other), 1e-3);
  }
}

// Time 0 with a loop or a drift cycle is time 0 without them, bit for bit; a time that is not
// a number, or a document time with denominator 0, renders as without them as well.
TEST_F(PlanetTimeTest, TimeZeroAndTimesThatAreNotNumbersAreAsWithoutPhases) {
  struct Case {
    const char* name;
    double numerator, denominator;
  };
  const Case cases[] = {{"Zero", 0, 1},
                        {"ZeroOverFps", 0, 30},
                        {"NoDenominator", 5, 0},
                        {"NaN", std::nan(""), 1},
                        {"Infinite", INFINITY, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setFrame(c.numerator, c.denominator);
    HostNode* reference = planet(kJets, 6);
    reference->container.setBool(NIMBARA_MAIN_STORM, true);
    const std::vector<HostVector> want = frame(reference, 16, 8);
    for (double loop : {0.0, 1.6}) {
      HostNode* node = planet(kJets, 6);
      node->container.setBool(NIMBARA_MAIN_STORM, true);
      node->container.setFloat(NIMBARA_LOOP_SECONDS, loop);
      node->container.setFloat(NIMBARA_DRIFT_CYCLE, 10);
      EXPECT_TRUE(SameFrame(frame(node, 16, 8), want)) << "loop " << loop;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Bounded shear

class PlanetShearTest : public PlanetTimeTest {
 protected:
  void adjustTable(HostTable& t) override { RecordGradientLookups(t); }

  // The mean change of v' from row to row over that from column to column of a 1024 x 512 map,
  // taken at a grid of pixels: about 2.4 for jet_streams' flow at time 0, growing with the
  // drift's shear.
  double rowsOverColumns(HostNode* node, double seconds) {
    constexpr int kWidth = 64, kHeight = 32;
    constexpr double kRow = 1.0 / 512, kColumn = 1.0 / 1024;
    setFrame(seconds, 1);
    EXPECT_EQ(prepare(node), 0);
    const auto at = [&](double u, double v) {
      HostSampleContext cx = Context(u, v);
      return LookedUpPosition(node, cx);
    };
    double rows = 0, columns = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const double u = (x + 0.5) / kWidth, v = (y + 0.5) / kHeight;
        const double here = at(u, v);
        rows += std::abs(at(u, v + kRow) - here);
        columns += std::abs(at(u + kColumn, v) - here);
      }
    }
    host::releaseRender(node);
    return rows / columns;
  }
};

// With a drift cycle of 10 s the row/column statistics at 300 s and 10^4 s, at a phase's middle
// and half-way through a blend, are those of time 0 within 1.5x; without one they are not.
TEST_F(PlanetShearTest, DriftCycleKeepsTheShearOfTimeZero) {
  HostNode* node = planet(kJets, 4);
  node->container.setInt32(NIMBARA_BAND_MODE, 1);
  node->container.setFloat(NIMBARA_OVERLAY_STRENGTH, 0);
  const double atZero = rowsOverColumns(node, 0);
  EXPECT_GT(rowsOverColumns(node, 300), 2 * atZero) << "the drift shears without a cycle";

  node->container.setFloat(NIMBARA_DRIFT_CYCLE, 10);
  EXPECT_EQ(rowsOverColumns(node, 0), atZero);
  for (double t : {300.0, 302.5, 306.0, 1e4, 1e4 + 2.5}) {
    const double ratio = rowsOverColumns(node, t);
    EXPECT_LT(ratio, 1.5 * atZero) << t << " s";
    EXPECT_GT(ratio, atZero / 1.5) << t << " s";
  }
}

// ---------------------------------------------------------------------------------------
// Through the program

class PlanetTimeCli : public RenderCli {};

// jet_streams looped over 1.6 s: frame 49 has frame 1's pixels and frame 48 does not; at 10^4 s
// the preset's flowed latitude has the row/column statistics of time 0 (its drift cycle).
TEST_F(PlanetTimeCli, JetStreamsLoopsAndKeepsItsShear) {
  const Result r = run({"--preset", "jet_streams", "--set", "NIMBARA_LOOP_SECONDS=1.6", "--view",
                        "sphere", "--size", "24x24", "--exr-type", "float", "--frames", "48-49",
                        "-o", (root_ / "loop-##.exr").string(), "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Result first = run({"--preset", "jet_streams", "--set", "NIMBARA_LOOP_SECONDS=1.6",
                            "--view", "sphere", "--size", "24x24", "--exr-type", "float", "--frame",
                            "1", "-o", (root_ / "loop-01.exr").string(), "-q"});
  ASSERT_EQ(first.status, 0) << first.err;
  const host::Image one = readBack(root_ / "loop-01.exr");
  EXPECT_EQ(readBack(root_ / "loop-49.exr").pixels, one.pixels);
  EXPECT_NE(readBack(root_ / "loop-48.exr").pixels, one.pixels);

  std::vector<double> ratios;
  for (const char* t : {"0", "10000"}) {
    const std::string out = (root_ / (std::string("lat-") + t + ".exr")).string();
    const Result lat =
        run({"--preset", "jet_streams", "--preset", latitudePreset().string(), "--set",
             "NIMBARA_OVERLAY_STRENGTH=0", "--linear-workflow", "off", "--exr-type", "float",
             "--size", "128x64", "--time", t, "-o", out, "-q"});
    ASSERT_EQ(lat.status, 0) << lat.err;
    const host::Image image = readBack(out);
    const auto at = [&](int x, int y) {
      return static_cast<double>(image.pixels[(y * image.width + x) * image.channels]);
    };
    double rows = 0, columns = 0;
    for (int y = 0; y + 1 < image.height; ++y)
      for (int x = 0; x + 1 < image.width; ++x) {
        rows += std::abs(at(x, y + 1) - at(x, y));
        columns += std::abs(at(x + 1, y) - at(x, y));
      }
    ratios.push_back(rows / columns);
  }
  EXPECT_LT(ratios[1], 1.5 * ratios[0]);
  EXPECT_GT(ratios[1], ratios[0] / 1.5);
}

}  // namespace
