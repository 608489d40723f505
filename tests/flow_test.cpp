// The flow stage of the real module: folds, the gate, linked-shader flow, and turbulence
// and curl flow observed through a host table that records and answers the noise calls.
#include <gmock/gmock.h>

#include <cstring>
#include <limits>
#include <optional>

#include "module_fixture.h"
#include "support/module_helpers.h"

using namespace nbtest;

namespace {

// Doubles as a marker for "called without a time" in NoiseCall and as a strength in GateTest. NaN
// is unequal even to itself, so tests must look for it with std::isnan.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One call to either turbulence entry of the host table. Both forms share this record, so their
// order within a sample is kept in a single list.
struct NoiseCall {
  HostVector p;
  double time;  // NaN for the form without time
  double octaves;
  uint8_t absolute;
};

// The replacement table entries are free functions without a fixture to hold state, so what they
// see and what they answer goes through this struct. An unset value lets the host's own noise
// answer; a set one is returned for each point, which makes v' computable by hand.
struct Recorder {
  std::vector<NoiseCall> turbulence;
  std::vector<HostVector> snoise;
  std::optional<double> snoiseValue;
  std::optional<double> turbulenceValue;
  // Falloff nodes seen by ShaderCreate; the pointers are only compared here, never freed.
  std::vector<HostNode*> children;
  std::vector<HostVector> childPositions;
};
Recorder g_rec;

// Remembers the falloff nodes made through the table, so that ShaderSample can tell them from a
// shader the test has linked.
HostNode* ShaderCreate(int32_t type) {
  HostNode* n = host::defaultTable().shaderCreate(type);
  if (type == HOST_SHADER_GRADIENT_FALLOFF) g_rec.children.push_back(n);
  return n;
}

// Records the position before forwarding the call, so the list holds what the caller passed in.
HostVector ShaderSample(HostNode* shader, HostSampleContext* cx) {
  for (HostNode* c : g_rec.children) {
    if (c == shader) g_rec.childPositions.push_back(cx->position);
  }
  return host::defaultTable().shaderSample(shader, cx);
}

double Turbulence(HostVector p, double octaves, uint8_t absolute) {
  g_rec.turbulence.push_back({p, kNaN, octaves, absolute});
  return g_rec.turbulenceValue ? *g_rec.turbulenceValue
                               : host::defaultTable().turbulence(p, octaves, absolute);
}

double TurbulenceTime(HostVector p, double t, double octaves, uint8_t absolute) {
  g_rec.turbulence.push_back({p, t, octaves, absolute});
  return g_rec.turbulenceValue ? *g_rec.turbulenceValue
                               : host::defaultTable().turbulenceTime(p, t, octaves, absolute);
}

double SNoise(HostVector p) {
  g_rec.snoise.push_back(p);
  return g_rec.snoiseValue ? *g_rec.snoiseValue : host::defaultTable().snoise(p);
}

class FlowTest : public ModuleTest {
 protected:
  // The recorder is replaced first, so calls and forced noise values of an earlier test do not
  // carry over.
  void adjustTable(HostTable& t) override {
    g_rec = Recorder();
    t.shaderCreate = ShaderCreate;
    t.shaderSample = ShaderSample;
    RecordGradientLookups(t);
    t.turbulence = Turbulence;
    t.turbulenceTime = TurbulenceTime;
    t.snoise = SNoise;
  }

  // Raw latitude, so the gradient is asked at v' itself.
  HostNode* flowNode(int32_t mode, double strength, int32_t mirror = 0) {
    HostNode* node = createNimbara();
    MakePlain(*node);
    // The node is returned unprepared: tests set further parameters on it and then call prepare().
    node->container.setInt32(NIMBARA_FLOW_MODE, mode);
    node->container.setFloat(NIMBARA_FLOW_STRENGTH, strength);
    node->container.setInt32(NIMBARA_MIRROR, mirror);
    return node;
  }

  // Samples once and returns v', the position the gradient was asked for.
  double vPrime(HostNode* node, HostSampleContext& cx) { return LookedUpPosition(node, cx); }
};

// The expected fold, written independently of the module. Values up to 0.5 stay as they are, and
// so does NaN, because the comparison is negated.
double Fold(int32_t mirror, double a) {
  if (!(a > 0.5)) return a;
  if (mirror == 1) return 1 - a;
  // Meets the unfolded half at 0.5 and reaches 0 at 1, but along a curve: 0.75 gives 0.75 + 0.75 *
  // (0.25 - 0.75) = 0.375, where mirror 1 gives 0.25.
  if (mirror == 2) return a + a * ((1 - a) - a);
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Folds, seen through the position linked-shader flow writes back

struct FoldCase {
  int32_t mirror;
  double a;
  double folded;
};

class FoldTest : public FlowTest, public ::testing::WithParamInterface<FoldCase> {};

// Uses the same value for u and v, so each case checks both coordinates, while w = 0.7 must come
// back untouched. Mode 1 is used because it leaves the folded position in the context, where the
// test can read it.
TEST_P(FoldTest, FoldsBothCoordinatesAndWritesThemBack) {
  const FoldCase& c = GetParam();
  HostNode* node = flowNode(1, 0.5, c.mirror);
  prepare(node);
  HostSampleContext cx = Context(c.a, c.a, 0.7);
  const double v = vPrime(node, cx);
  EXPECT_DOUBLE_EQ(cx.position.x, c.folded);
  EXPECT_DOUBLE_EQ(cx.position.y, c.folded);
  EXPECT_EQ(cx.position.z, 0.7);
  // No linked shader: the target is 0.
  EXPECT_DOUBLE_EQ(v, c.folded - c.folded * 0.5);
}

// Covers the limit 0.5, which does not fold, negative input, which passes through, and input above
// 1, which folds below 0. Mirror values other than 1 and 2 do not fold.
INSTANTIATE_TEST_SUITE_P(
    Table, FoldTest,
    ::testing::Values(FoldCase{1, 0.5, 0.5}, FoldCase{2, 0.5, 0.5}, FoldCase{1, 1, 0},
                      FoldCase{2, 1, 0}, FoldCase{1, 0.75, 0.25}, FoldCase{2, 0.75, 0.375},
                      FoldCase{1, 0.3, 0.3}, FoldCase{2, 0.3, 0.3}, FoldCase{1, -0.4, -0.4},
                      FoldCase{2, -0.4, -0.4}, FoldCase{1, 1.5, -0.5}, FoldCase{2, 1.5, -1.5},
                      FoldCase{0, 0.9, 0.9}, FoldCase{3, 0.75, 0.75}, FoldCase{-1, 0.75, 0.75}));

// ---------------------------------------------------------------------------------------
// The gate

class GateTest : public FlowTest, public ::testing::WithParamInterface<double> {};

// Mirror 1 with u and v above 0.5 would turn 0.9 into 0.1, so an unchanged v' shows that the gate
// comes before the folds as well as before the noise.
TEST_P(GateTest, NonPositiveStrengthDoesNothing) {
  for (int32_t mode : {0, 1, 2}) {
    HostNode* node = flowNode(mode, GetParam(), 1);
    // Gives mode 1 a shader to pull towards, so that only the gate can keep v' in place.
    node->container.setLink(NIMBARA_FLOW_SHADER, adopt(host::createShader(HOST_SHADER_COLOR)));
    prepare(node);
    HostSampleContext cx = Context(0.8, 0.9, 0.1);
    const HostSampleContext before = cx;
    EXPECT_EQ(vPrime(node, cx), 0.9) << "mode " << mode;
    // Compares the whole context, not just the position, since mode 1 writes to it once the gate
    // is open.
    EXPECT_EQ(std::memcmp(&cx, &before, sizeof cx), 0) << "mode " << mode;
    EXPECT_TRUE(g_rec.turbulence.empty());
    EXPECT_TRUE(g_rec.snoise.empty());
    host::releaseRender(node);
  }
}

// NaN fails each ordered comparison, so a gate written as "strength <= 0" would let it through.
INSTANTIATE_TEST_SUITE_P(Strengths, GateTest, ::testing::Values(0.0, -0.5, kNaN));

// ---------------------------------------------------------------------------------------
// Linked-shader flow

TEST_F(FlowTest, LinkedShaderPullsVTowardsItsGreen) {
  // Traced: v = 0.7 folds to 0.3, then moves a quarter of the way to 0.8, giving 0.425.
  HostNode* node = flowNode(1, 0.25, 1);
  HostNode* linked = adopt(host::createShader(HOST_SHADER_COLOR));
  // Three different channels, so a pull towards red or blue would give another v'.
  linked->container.setVector(host::kColorShaderColor, {0.1, 0.8, 0.3});
  node->container.setLink(NIMBARA_FLOW_SHADER, linked);
  // Turns the overlay on, so that its falloff child is sampled and its position recorded.
  node->container.setFloat(NIMBARA_OVERLAY_STRENGTH, 0.35);
  node->container.setInt32(NIMBARA_FLOW_ITERATIONS, 0);  // plays no part in this flow
  prepare(node);
  HostSampleContext cx = Context(0.9, 0.7, 0.2);
  const double v = vPrime(node, cx);
  const double folded = 1 - 0.7;
  EXPECT_DOUBLE_EQ(v, folded + (0.8 - folded) * 0.25);
  // The overlay sees the folded position.
  ASSERT_EQ(g_rec.childPositions.size(), 1u);
  EXPECT_DOUBLE_EQ(g_rec.childPositions[0].x, 1 - 0.9);
  EXPECT_DOUBLE_EQ(g_rec.childPositions[0].y, folded);
  EXPECT_EQ(g_rec.childPositions[0].z, 0.2);
  EXPECT_TRUE(g_rec.turbulence.empty());
  host::releaseRender(node);
}

// At strength 1 the target replaces v entirely, and with no link the target is 0. Mirror is off,
// so the position written back equals the one passed in.
TEST_F(FlowTest, LinkedShaderFlowWithoutLinkPullsTowardsZero) {
  HostNode* node = flowNode(1, 1);
  prepare(node);
  HostSampleContext cx = Context(0.3, 0.6);
  EXPECT_EQ(vPrime(node, cx), 0);
  EXPECT_EQ(cx.position.x, 0.3);
  EXPECT_EQ(cx.position.y, 0.6);
}

TEST_F(FlowTest, OneNimbaraNodeDrivesAnothersFlow) {
  HostNode* driver = createNimbara();
  MakePlain(*driver);
  // Both knots have the same colour, so the driver returns one green wherever it is looked up.
  driver->container.setData(NIMBARA_GRADIENT,
                            GradientValue({Knot({0.2, 0.9, 0.2}, 0), Knot({0.2, 0.9, 0.2}, 1)}));
  HostNode* node = flowNode(1, 0.5);
  node->container.setLink(NIMBARA_FLOW_SHADER, driver);
  prepare(node);
  HostSampleContext cx = Context(0.2, 0.4);
  // Sampled directly because both recorded positions matter here, while vPrime returns only one.
  host::sample(node, &cx);
  // The driver's lookup comes first, then this node's at v'. The driver looks its knots up
  // in the rendered document's linear workflow.
  const double green = host::srgbToLinear(0.9);
  ASSERT_EQ(RecordedLookups().positions.size(), 2u);
  EXPECT_DOUBLE_EQ(RecordedLookups().positions[0], 0.4);
  EXPECT_DOUBLE_EQ(RecordedLookups().positions[1], 0.4 + (green - 0.4) * 0.5);
  // Preparing and releasing the outer node must each reach the linked node exactly once.
  EXPECT_EQ(host::renderCounts(driver).prepared, 1);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(driver).released, 1);
}

// ---------------------------------------------------------------------------------------
// Iterated flows

TEST_F(FlowTest, NoPassesMeansNoFlow) {
  // Strength 0.5 passes the gate, so it is the pass count that stops the flow. The folds belong to
  // the passes: with mirror 1, u and v above 0.5 still come back unfolded.
  for (int32_t iterations : {0, -3}) {
    for (int32_t mode : {0, 2}) {
      HostNode* node = flowNode(mode, 0.5, 1);
      node->container.setInt32(NIMBARA_FLOW_ITERATIONS, iterations);
      prepare(node);
      HostSampleContext cx = Context(0.8, 0.9);
      EXPECT_EQ(vPrime(node, cx), 0.9);
      EXPECT_EQ(cx.position.x, 0.8);
      EXPECT_TRUE(g_rec.turbulence.empty());
      EXPECT_TRUE(g_rec.snoise.empty());
    }
  }
}

// Two noise calls mean a single pass, u first and then v. The time is 2 / 1 * 0.5 = 1, and v' is
// 0.5 + (0.2 - 0.5) * 0.5 = 0.35.
TEST_F(FlowTest, TurbulenceAsksAtTheScaledPointsAndOnlyVSeesTheTime) {
  HostNode* node = flowNode(0, 0.5);
  node->container.setFloat(NIMBARA_FLOW_SCALE, 0.005);  // raised to 0.01
  node->container.setFloat(NIMBARA_FLOW_OCTAVES, 2.5);
  node->container.setFloat(NIMBARA_ANIMATION_SPEED, 0.5);
  doc_.timeNumerator = 2;
  doc_.timeDenominator = 1;
  g_rec.turbulenceValue = 0.2;
  prepare(node);
  HostSampleContext cx = Context(0.25, 0.5, 0.1);
  const double v = vPrime(node, cx);
  ASSERT_EQ(g_rec.turbulence.size(), 2u);
  const double k = 60 / 0.01;
  const NoiseCall& tu = g_rec.turbulence[0];
  ExpectColor(tu.p, {0.25 * k, 0.5 * k, 0.1 * k}, 0);
  EXPECT_TRUE(std::isnan(tu.time));
  // The shift that separates v's noise from u's is added before scaling, so it grows with k too.
  const NoiseCall& tv = g_rec.turbulence[1];
  ExpectColor(tv.p, {(0.25 + 0.34) * k, (0.5 + 13) * k, (0.1 + 2.43) * k}, 0);
  EXPECT_EQ(tv.time, 1);
  for (const NoiseCall& c : g_rec.turbulence) {
    EXPECT_EQ(c.octaves, 2.5);
    EXPECT_EQ(c.absolute, 1);
  }
  EXPECT_DOUBLE_EQ(v, 0.5 + (0.2 - 0.5) * 0.5);
  // The context is not written by this flow.
  EXPECT_EQ(cx.position.y, 0.5);
}

struct ScaleCase {
  double param;
  double effective;
};

class FlowScaleTest : public FlowTest, public ::testing::WithParamInterface<ScaleCase> {};

// Smaller, zero and negative scales all act as 0.01, which keeps 60 / scale finite and positive: u
// = 0.5 is then asked at 3000, and at 12 for scale 2.5.
TEST_P(FlowScaleTest, ScaleIsRaisedToAHundredth) {
  HostNode* node = flowNode(0, 1);
  node->container.setFloat(NIMBARA_FLOW_SCALE, GetParam().param);
  prepare(node);
  HostSampleContext cx = Context(0.5, 0.25);
  vPrime(node, cx);
  ASSERT_FALSE(g_rec.turbulence.empty());
  EXPECT_DOUBLE_EQ(g_rec.turbulence[0].p.x, 0.5 * (60 / GetParam().effective));
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowScaleTest,
                         ::testing::Values(ScaleCase{1, 1}, ScaleCase{0.01, 0.01},
                                           ScaleCase{0.005, 0.01}, ScaleCase{0, 0.01},
                                           ScaleCase{-3, 0.01}, ScaleCase{2.5, 2.5}));

// The time is numerator / denominator * speed, so 90 / 30 * 2 gives 6. A zero denominator gives
// time 0 instead of a division.
TEST_F(FlowTest, AnimationTimeFollowsTheDocument) {
  const struct {
    double num, den, speed, time;
  } cases[] = {{2, 1, 0.5, 1}, {2, 1, 0, 0}, {90, 30, 2, 6}, {5, 0, 3, 0}};
  for (const auto& c : cases) {
    HostNode* node = flowNode(0, 1);
    node->container.setFloat(NIMBARA_ANIMATION_SPEED, c.speed);
    doc_.timeNumerator = c.num;
    doc_.timeDenominator = c.den;
    prepare(node);
    // The recorder lasts for the whole test; without this, index 1 would still be the first case's
    // call.
    g_rec.turbulence.clear();
    HostSampleContext cx = Context(0.5, 0.5);
    vPrime(node, cx);
    ASSERT_EQ(g_rec.turbulence.size(), 2u);
    EXPECT_EQ(g_rec.turbulence[1].time, c.time) << c.num << "/" << c.den;
  }
}

TEST_F(FlowTest, PassesFoldThenPullBothCoordinates) {
  HostNode* node = flowNode(0, 0.5, 1);
  node->container.setInt32(NIMBARA_FLOW_ITERATIONS, 3);
  g_rec.turbulenceValue = 0.9;
  prepare(node);
  HostSampleContext cx = Context(0.8, 0.7);
  const double got = vPrime(node, cx);
  double u = 0.8, v = 0.7;
  for (int i = 0; i < 3; ++i) {
    v = Fold(1, v);
    u = Fold(1, u);
    // Each pass makes two calls, so u's is at the even index. Its point must use the folded u: 0.2
    // * 60 = 12 in the first pass.
    ASSERT_DOUBLE_EQ(g_rec.turbulence[2 * i].p.x, u * 60);
    u = u + (0.9 - u) * 0.5;
    v = v + (0.9 - v) * 0.5;
  }
  EXPECT_DOUBLE_EQ(got, v);
  EXPECT_GT(got, 0.5);  // not folded after the last pass
}

// ---------------------------------------------------------------------------------------
// Curl flow

struct CurlCase {
  const char* name;
  int32_t mode;
  // The value returned for every noise point.
  double n;
  double strength;
};
void PrintTo(const CurlCase& c, std::ostream* os) {
  *os << c.name;
}

class CurlTest : public FlowTest, public ::testing::WithParamInterface<CurlCase> {};

// With equal noise everywhere the differences cancel and each component of the direction is -2n.
// Normalising leaves only the sign of n: for n = 0.3 and strength 0.5 the target is -10 / sqrt 3,
// about -5.774, and v' about -2.587.
TEST_P(CurlTest, ConstantNoiseGivesTheTabledTargets) {
  const CurlCase& c = GetParam();
  HostNode* node = flowNode(c.mode, c.strength);
  g_rec.snoiseValue = c.n;
  prepare(node);
  HostSampleContext cx = Context(0.3, 0.6);
  const double got = vPrime(node, cx);
  EXPECT_EQ(g_rec.snoise.size(), 12u);
  // Zero noise gives a direction of length 0, which must yield target 0 and not a division by
  // zero.
  const double target = c.n == 0 ? 0 : -20 * c.strength * (c.n > 0 ? 1 : -1) / std::sqrt(3.0);
  EXPECT_NEAR(got, 0.6 + (target - 0.6) * c.strength, 1e-12);
}

// Modes 3 and -2 show that whatever is neither 0 nor 1 runs the curl.
INSTANTIATE_TEST_SUITE_P(Cases, CurlTest,
                         ::testing::Values(CurlCase{"Zero", 2, 0, 0.5},
                                           CurlCase{"Positive", 2, 0.3, 0.5},
                                           CurlCase{"Negative", 2, -0.7, 0.25},
                                           CurlCase{"ModeThreeIsCurl", 3, 0.3, 1},
                                           CurlCase{"AnyOtherModeIsCurl", -2, 0, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// The list is compared by index, so the order of the calls is fixed too: four points for each
// component of the direction, in plus and minus pairs.
TEST_F(FlowTest, CurlAsksAtTheTwelveTabledPoints) {
  HostNode* node = flowNode(2, 0.5);
  node->container.setFloat(NIMBARA_FLOW_SCALE, 0.01);
  node->container.setVector(NIMBARA_CURL_OFFSET, {0.1, 0.2, 0.3});
  prepare(node);
  // Here cx, cy and cz are the curl offset, hence the name ctx for the context. The scale
  // multiplies the point directly, without turbulence's 60 / scale: the first point's second
  // coordinate is (0.7 + 1.3) * 0.01 = 0.02.
  const double u = 0.4, v = 0.7, w = 0.2, s = 0.01, cx = 0.1, cy = 0.2, cz = 0.3;
  HostSampleContext ctx = Context(u, v, w);
  vPrime(node, ctx);
  const HostVector want[12] = {
      {u * s, (v + (cz + 1)) * s, w * s}, {u * s, (v + (cz - 1)) * s, w * s},
      {u * s, v * s, (w + (cy + 1)) * s}, {u * s, v * s, (w + (cy - 1)) * s},
      {u * s, v * s, (w + (cx + 1)) * s}, {u * s, v * s, (w + (cx - 1)) * s},
      {(u + (cz + 1)) * s, v * s, w * s}, {(u + (cz - 1)) * s, v * s, w * s},
      {(u + (cy + 1)) * s, v * s, w * s}, {(u + (cy - 1)) * s, v * s, w * s},
      {u * s, (v + (cx + 1)) * s, w * s}, {u * s, (v + (cx - 1)) * s, w * s}};
  ASSERT_EQ(g_rec.snoise.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    ExpectColor(g_rec.snoise[i], want[i], 0);
  }
  EXPECT_TRUE(g_rec.turbulence.empty());
}

// Runs on the host's own noise, so only a bound is known: one component of a vector of length 20
// cannot exceed 20, apart from rounding.
TEST_F(FlowTest, CurlTargetHasTheLengthOfTwentyTimesTheStrength) {
  HostNode* node = flowNode(2, 1);
  prepare(node);
  HostSampleContext cx = Context(0.37, 0.61, 0.05);
  const double got = vPrime(node, cx);
  // With strength 1 the target replaces v: |Tv| <= 20.
  EXPECT_LE(std::abs(got), 20 + 1e-9);
  // Without this, a flow that did nothing would also satisfy the bound.
  EXPECT_NE(got, 0.61);
}
