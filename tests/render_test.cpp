// Render preparation, release and sampling of the real module, observed through the host
// table: the host services a render calls, what they are given, and the colours that result.
#include <gmock/gmock.h>

#include <limits>
#include <optional>
#include <thread>

#include "module_fixture.h"
#include "support/module_helpers.h"

using namespace nbtest;

namespace {

// Expected value where the gamma step overflows: 1.5 raised to an infinite exponent, or 0 raised
// to -1.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal to itself, so the tests that expect it check with std::isnan instead of a
// tolerance.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// What the overrides below saw, and what they answer. Tests that use them sample on one
// thread.
struct Recorder {
  // Grows by one entry per Fbm call, in step with fbmOctaves, so equal indexes belong to the same
  // call. An empty list proves that no noise was asked for.
  std::vector<HostVector> fbmPoints;
  std::vector<double> fbmOctaves;
  std::optional<double> fbmValue;   // answer of fbm instead of the host's
  // Checked before emptyRenderData, so an error set here wins and the out pointer is left
  // untouched.
  int32_t prepareResult = HOST_OK;  // HOST_OK or an error
  // Makes preparation report success yet hand back a null pointer, which the module has to treat
  // differently from an error.
  bool emptyRenderData = false;
  bool noDefaultRenderData = false;
  // Has to be set before the node is created, because the child shader already exists by the first
  // preparation.
  bool failChildren = false;
  std::optional<bool> keepsColors;  // answer of the colour-space query
  // Counts calls of the query, so a test can tell "not asked" from "asked and answered yes".
  int queries = 0;
  // Falloff shaders in creation order. The recorder only observes these pointers and never frees
  // them.
  std::vector<HostNode*> children;
  int childSamples = 0;
};
// The override signatures carry no context argument, so their shared state has to be a global. It
// outlives a single test, hence the reset in adjustTable.
Recorder g_rec;

// Passes creation on to the default host and remembers the gradient falloff shaders, the type the
// module uses for its overlay child.
HostNode* ShaderCreate(int32_t type) {
  // Returning before the host call means nothing is created and children stays empty, so child()
  // then gives nullptr.
  if (type == HOST_SHADER_GRADIENT_FALLOFF && g_rec.failChildren) return nullptr;
  HostNode* n = host::defaultTable().shaderCreate(type);
  if (type == HOST_SHADER_GRADIENT_FALLOFF) g_rec.children.push_back(n);
  return n;
}

// Counts a sample only when the shader is one of the recorded children, so sampling the node
// itself or a linked shader leaves childSamples alone. The colour still comes from the default
// host.
HostVector ShaderSample(HostNode* shader, HostSampleContext* cx) {
  for (HostNode* c : g_rec.children) {
    if (c == shader) ++g_rec.childSamples;
  }
  return host::defaultTable().shaderSample(shader, cx);
}

// Records the arguments first, so a canned answer still leaves the point and octave count for the
// test to inspect.
double Fbm(const double* table, HostVector p, double octaves) {
  g_rec.fbmPoints.push_back(p);
  g_rec.fbmOctaves.push_back(octaves);
  // The optional is tested for presence, not for its value, so a canned 0 is a real answer and
  // does not fall back to the host.
  return g_rec.fbmValue ? *g_rec.fbmValue : host::defaultTable().fbm(table, p, octaves);
}

// Gives one of three outcomes: the configured error, success with null data, or the host's own
// preparation.
int32_t PrepareRenderData(const HostGradient* g, const HostRenderSetup* rs,
                          HostGradientRenderData** out) {
  if (g_rec.prepareResult != HOST_OK) return g_rec.prepareResult;
  if (g_rec.emptyRenderData) {
    *out = nullptr;
    return HOST_OK;
  }
  return host::defaultTable().gradientPrepareRenderData(g, rs, out);
}

// Reads the flag on each call, so a test can change the answer between two samples without
// preparing again.
const HostGradientRenderData* DefaultRenderData() {
  return g_rec.noDefaultRenderData ? nullptr : host::defaultTable().gradientDefaultRenderData();
}

// Counts the query, then answers with the canned value if there is one and with the host's
// otherwise.
uint8_t KeepsColors(const HostColorSpace* cs) {
  ++g_rec.queries;
  return g_rec.keepsColors ? (*g_rec.keepsColors ? 1 : 0)
                           : host::defaultTable().colorSpaceKeepsColors(cs);
}

class RenderTest : public ModuleTest {
 protected:
  // Starts from a fresh Recorder and then points the table at the overrides. They forward to
  // host::defaultTable() rather than to t, so they do not call themselves.
  void adjustTable(HostTable& t) override {
    g_rec = Recorder();
    t.shaderCreate = ShaderCreate;
    t.shaderSample = ShaderSample;
    t.fbm = Fbm;
    t.gradientPrepareRenderData = PrepareRenderData;
    RecordGradientLookups(t);
    t.gradientDefaultRenderData = DefaultRenderData;
    t.colorSpaceKeepsColors = KeepsColors;
  }

  // A node whose band value is the latitude, with a constant colour and no overlay weight.
  HostNode* plainNode(HostVector color = {0.25, 0.25, 0.25}) {
    HostNode* node = createNimbara();
    MakePlain(*node);
    // Equal colours at both ends make the lookup give this colour for any band value between the
    // knots, so later stages can be tested alone.
    node->container.setData(NIMBARA_GRADIENT, GradientValue({Knot(color, 0), Knot(color, 1)}));
    return node;
  }

  // The newest falloff shader, which is the child of the node created last. It is nullptr when
  // none was created, for example under failChildren.
  HostNode* child() const { return g_rec.children.empty() ? nullptr : g_rec.children.back(); }

  // Dereferences child() without a check, so call it only when a child was created.
  HostVector childKnot0() const {
    return GradientOf(*child(), host::kGradientFalloffGradient)->knot(0).color;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Render state derived at preparation

struct GammaCase {
  double gamma;
  double channel;
  // The channel raised to 1 / gamma.
  double expected;
};

class GammaTest : public RenderTest, public ::testing::WithParamInterface<GammaCase> {};

// A grey knot colour goes through the whole render, so what comes out differs from what went in
// only by the gamma step.
TEST_P(GammaTest, RaisesChannelsToTheInverseGamma) {
  const GammaCase& c = GetParam();
  HostNode* node = plainNode({c.channel, c.channel, c.channel});
  node->container.setFloat(NIMBARA_GAMMA, c.gamma);
  doc_.linearWorkflow = false;  // the knot colour reaches the gamma step as entered
  prepare(node);
  const HostVector got = sampleAt(node, 0.3, 0.5);
  EXPECT_DOUBLE_EQ(got.x, c.expected);
  EXPECT_DOUBLE_EQ(got.z, c.expected);
}

// With exponent 1 / gamma, gamma 2 turns 0.25 into 0.5 and gamma -1 turns it into 4. Gamma 0 gives
// an infinite exponent, which sends 0.25 to 0, keeps 1 at 1 and sends 1.5 to infinity.
INSTANTIATE_TEST_SUITE_P(Cases, GammaTest,
                         ::testing::Values(GammaCase{1, 0.25, 0.25}, GammaCase{2, 0.25, 0.5},
                                           GammaCase{0, 0.25, 0}, GammaCase{0, 1, 1},
                                           GammaCase{0, 1.5, kInf}, GammaCase{-1, 0.25, 4},
                                           GammaCase{-1, 0, kInf}));

// A missing gamma acts like 0, not like the neutral 1, so 0.5 raised to infinity gives 0.
TEST_F(RenderTest, AbsentGammaGivesAnInfiniteExponent) {
  HostNode* node = plainNode({0.5, 0.5, 0.5});
  node->container.erase(NIMBARA_GAMMA);
  prepare(node);
  EXPECT_EQ(sampleAt(node, 0.5, 0.5).y, 0);
}

TEST_F(RenderTest, BandOffsetIsTakenTimesAFifth) {
  HostNode* node = plainNode();
  node->container.setInt32(NIMBARA_BAND_MODE, 0);
  node->container.setBool(NIMBARA_BAND_REMAP, true);
  node->container.setFloat(NIMBARA_BAND_OFFSET, 1);
  g_rec.fbmValue = 0.1;  // 0.1 + 0.2 = 0.3 maps to 0
  prepare(node);
  sampleAt(node, 0.5, 0.5);
  // Asserting the count first stops the test before positions[0] could index an empty list.
  ASSERT_EQ(RecordedLookups().positions.size(), 1u);
  // A tolerance is needed because 0.1 + 0.2 is not exactly 0.3 in binary floating point.
  EXPECT_NEAR(RecordedLookups().positions[0], 0, 1e-12);
}

// ---------------------------------------------------------------------------------------
// Overlay colour conversion

struct ConversionCase {
  const char* name;
  bool linearWorkflow;
  int32_t profile;
  bool colorSpaceActive;
  // What KeepsColors returns. It has no effect in the cases where asked is false.
  bool queryAnswer;
  bool converted;
  // Whether the module should reach the colour-space query at all.
  bool asked;
};
// googletest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << c.name;
}

class ConversionTest : public RenderTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, ConvertsTheOverlayColourOnlyWhenTheSetupSaysSo) {
  const ConversionCase& c = GetParam();
  HostNode* node = createNimbara();
  const HostVector color{0.5, 0.2, 1.0};
  node->container.setVector(NIMBARA_OVERLAY_COLOR, color);
  g_rec.keepsColors = c.queryAnswer;
  doc_.linearWorkflow = c.linearWorkflow;
  doc_.colorProfile = c.profile;
  // Built after the workflow and profile are set, because the setup is derived from the document.
  // The colour-space flag is then forced by hand, which is why this test calls host::prepareRender
  // itself.
  HostRenderSetup rs = host::renderSetupForDocument(doc_);
  rs.colorSpaceActive = c.colorSpaceActive ? 1 : 0;
  host::prepareRender(node, &rs);

  const HostVector want =
      c.converted ? host::colorTransform(color, HOST_COLORSPACE_SRGB_TO_LINEAR) : color;
  // Zero tolerance: an unconverted colour must arrive unchanged, and a converted one must equal
  // the host transform exactly.
  ExpectColor(childKnot0(), want, 0);
  EXPECT_EQ(g_rec.queries, c.asked ? 1 : 0);
  EXPECT_EQ(GradientOf(*child(), host::kGradientFalloffGradient)->knot(1).position, 0.5);
  host::releaseRender(node);
}

// The colour is converted when the workflow is linear and the profile is 0, unless an active
// colour space says it keeps colours. The query is made only if the first two conditions hold and
// the space is active, so the last two cases expect no query.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionTest,
    ::testing::Values(ConversionCase{"LinearInactiveSpace", true, 0, false, true, true, false},
                      ConversionCase{"LinearSpaceKeeps", true, 0, true, true, false, true},
                      ConversionCase{"LinearSpaceConverts", true, 0, true, false, true, true},
                      ConversionCase{"WorkflowOff", false, 0, true, true, false, false},
                      ConversionCase{"OtherProfile", true, 1, true, true, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// With conversion off, knot 0 shows the default overlay colour as stored, and the second knot is
// black at 0.5.
TEST_F(RenderTest, DefaultOverlayColourMakesTheChildWhiteToBlack) {
  HostNode* node = createNimbara();
  doc_.linearWorkflow = false;
  prepare(node);
  ExpectColor(childKnot0(), {1, 1, 1}, 0);
  const HostKnot k1 = GradientOf(*child(), host::kGradientFalloffGradient)->knot(1);
  ExpectColor(k1.color, {0, 0, 0}, 0);
  EXPECT_EQ(k1.position, 0.5);
}

// ---------------------------------------------------------------------------------------
// Preparations and releases of the linked and the child shader

TEST_F(RenderTest, ReleasesEachShaderAsOftenAsItWasPrepared) {
  HostNode* node = createNimbara();
  HostNode* a = adopt(host::createShader(HOST_SHADER_COLOR));
  node->container.setLink(NIMBARA_FLOW_SHADER, a);

  // Releasing before any preparation does nothing.
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(child()).released, 0);

  prepare(node);
  EXPECT_EQ(host::renderCounts(a).prepared, 1);
  EXPECT_EQ(host::renderCounts(a).released, 0);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(a).released, 1);
  EXPECT_EQ(host::renderCounts(child()).prepared, 1);
  EXPECT_EQ(host::renderCounts(child()).released, 1);

  // Two preparations followed by a single release: that one release has to give back both, taking
  // the totals from 1 to 3 on each side.
  prepare(node);
  prepare(node);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(a).prepared, 3);
  EXPECT_EQ(host::renderCounts(a).released, 3);
  EXPECT_EQ(host::renderCounts(child()).prepared, 3);
  EXPECT_EQ(host::renderCounts(child()).released, 3);

  // No link any more: nothing of the earlier linked shader is touched.
  node->container.erase(NIMBARA_FLOW_SHADER);
  prepare(node);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(a).prepared, 3);
  EXPECT_EQ(host::renderCounts(a).released, 3);
}

// The node has to remember which shader each preparation went to. If it looked only at the current
// link, b would be released twice and a not at all.
TEST_F(RenderTest, ChangedLinkBetweenPreparationsReleasesEachShaderItsOwnCount) {
  HostNode* node = createNimbara();
  HostNode* a = adopt(host::createShader(HOST_SHADER_COLOR));
  HostNode* b = adopt(host::createShader(HOST_SHADER_COLOR));
  node->container.setLink(NIMBARA_FLOW_SHADER, a);
  prepare(node);
  node->container.setLink(NIMBARA_FLOW_SHADER, b);
  prepare(node);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(a).prepared, 1);
  EXPECT_EQ(host::renderCounts(a).released, 1);
  EXPECT_EQ(host::renderCounts(b).prepared, 1);
  EXPECT_EQ(host::renderCounts(b).released, 1);

  node->container.setLink(NIMBARA_FLOW_SHADER, a);
  prepare(node);
  // The link is gone by the time of the release, yet the preparation made through it must still be
  // given back.
  node->container.erase(NIMBARA_FLOW_SHADER);
  prepare(node);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(a).prepared, 2);
  EXPECT_EQ(host::renderCounts(a).released, 2);
}

TEST_F(RenderTest, LinkToAFreedShaderIsNoLink) {
  HostNode* node = createNimbara();
  // Not passed to adopt, because the test frees this shader itself.
  HostNode* a = host::createShader(HOST_SHADER_COLOR);
  node->container.setLink(NIMBARA_FLOW_SHADER, a);
  host::freeNode(a);
  EXPECT_EQ(prepare(node), HOST_INITRENDER_OK);
  host::releaseRender(node);
}

// Initialising a node again must first give back what earlier renders still hold, here two
// preparations each of the linked shader and the child.
TEST_F(RenderTest, InitializeReleasesOutstandingPreparations) {
  HostNode* node = createNimbara();
  HostNode* a = adopt(host::createShader(HOST_SHADER_COLOR));
  node->container.setLink(NIMBARA_FLOW_SHADER, a);
  prepare(node);
  prepare(node);
  shaderClass().initialize(node->instance, node);
  EXPECT_EQ(host::renderCounts(a).released, 2);
  EXPECT_EQ(host::renderCounts(child()).released, 2);
  // Nothing is left to release, and the link survives for the next render.
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(a).released, 2);
  EXPECT_EQ(host::renderCounts(child()).released, 2);
  prepare(node);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(a).prepared, 3);
  EXPECT_EQ(host::renderCounts(a).released, 3);

  // Re-initialising a node that was never prepared, or already released, releases nothing.
  shaderClass().initialize(node->instance, node);
  EXPECT_EQ(host::renderCounts(a).released, 3);
  EXPECT_EQ(host::renderCounts(child()).released, 3);
}

// ---------------------------------------------------------------------------------------
// Band value and remap

struct BandCase {
  const char* name;
  // 0 selects noise. Any other value, including -4, selects latitude.
  int32_t bandMode;
  bool remap;
  // Multiplied by 0.2 before use, and ignored unless remap is on in noise mode.
  double offsetParam;
  double fbm;
  double v;
  double expected;
};
void PrintTo(const BandCase& c, std::ostream* os) {
  *os << c.name;
}

class BandTest : public RenderTest, public ::testing::WithParamInterface<BandCase> {};

TEST_P(BandTest, HandsTheBandValueToTheGradientUnclamped) {
  const BandCase& c = GetParam();
  HostNode* node = plainNode();
  node->container.setInt32(NIMBARA_BAND_MODE, c.bandMode);
  node->container.setBool(NIMBARA_BAND_REMAP, c.remap);
  node->container.setFloat(NIMBARA_BAND_OFFSET, c.offsetParam);
  // A fractional octave count, so rounding on the way to the host would show.
  node->container.setFloat(NIMBARA_BAND_OCTAVES, 5.5);
  g_rec.fbmValue = c.fbm;
  prepare(node);
  // The first coordinate, 0.9, must not reach the noise: the recorded point is expected to be (0,
  // v, 0.25).
  sampleAt(node, 0.9, c.v, 0.25);
  ASSERT_EQ(RecordedLookups().positions.size(), 1u);
  // EXPECT_NEAR fails for NaN on either side, so this case needs its own check.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(RecordedLookups().positions[0]));
  } else {
    EXPECT_NEAR(RecordedLookups().positions[0], c.expected, 1e-12);
  }
  if (c.bandMode == 0) {
    ASSERT_EQ(g_rec.fbmPoints.size(), 1u);
    ExpectColor(g_rec.fbmPoints[0], {0, c.v, 0.25}, 0);
    EXPECT_EQ(g_rec.fbmOctaves[0], 5.5);
  } else {
    EXPECT_TRUE(g_rec.fbmPoints.empty());
  }
}

// Noise is used as its absolute value. Remap adds a fifth of the offset, limits the sum to -1..1,
// then computes (x - 0.3) / 0.4. RemapTwo: 1.8 + 0.2 = 2, limited to 1, gives 1.75. RemapMinusTwo:
// 0 - 2, limited to -1, gives -3.25. The result itself is not clamped, and NaN passes through.
INSTANTIATE_TEST_SUITE_P(
    Cases, BandTest,
    ::testing::Values(BandCase{"AbsoluteNoise", 0, false, 0, -0.4, 0.5, 0.4},
                      BandCase{"NoiseAboveOne", 0, false, 0, 1.7, 0.5, 1.7},
                      BandCase{"OffsetIgnoredWithoutRemap", 0, false, 5, 0.3, 0.5, 0.3},
                      BandCase{"RemapTwo", 0, true, 1, 1.8, 0.5, 1.75},
                      BandCase{"RemapOne", 0, true, 0, 1, 0.5, 1.75},
                      BandCase{"RemapZero", 0, true, 0, 0, 0.5, -0.75},
                      BandCase{"RemapMinusTwo", 0, true, -10, 0, 0.5, -3.25},
                      BandCase{"RemapPointThree", 0, true, 0, 0.3, 0.5, 0},
                      BandCase{"RemapPointSeven", 0, true, 0, -0.7, 0.5, 1},
                      BandCase{"RemapNaN", 0, true, 0, kNaN, 0.5, kNaN},
                      BandCase{"LatitudeIgnoresRemap", 1, true, 3, 0.9, 1.3, 1.3},
                      BandCase{"AnyOtherModeIsLatitude", -4, false, 0, 0.9, -0.2, -0.2}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------
// Tone stage

struct ToneCase {
  const char* name;
  HostVector in;
  double saturation;
  double contrast;
  double brightness;
  HostVector out;
};
void PrintTo(const ToneCase& c, std::ostream* os) {
  *os << c.name;
}

class ToneTest : public RenderTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(ToneTest, AdjustsContrastBrightnessAndSaturation) {
  const ToneCase& c = GetParam();
  // Without a child there is no overlay, so the sampled colour is the output of the tone stage.
  g_rec.failChildren = true;
  HostNode* node = plainNode();
  node->container.setFloat(NIMBARA_SATURATION, c.saturation);
  node->container.setFloat(NIMBARA_CONTRAST, c.contrast);
  node->container.setFloat(NIMBARA_BRIGHTNESS, c.brightness);
  // Replaces the gradient's answer, so the stage receives exactly c.in whatever the knots hold.
  RecordedLookups().answer = c.in;
  prepare(node);
  const HostVector got = sampleAt(node, 0.5, 0.5);
  // Counts two NaN values as equal, which plain comparison would not.
  const auto same = [](double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) < 1e-12;
  };
  EXPECT_TRUE(same(got.x, c.out.x) && same(got.y, c.out.y) && same(got.z, c.out.z))
      << got.x << " " << got.y << " " << got.z;
}

// Saturation scales the spread below the largest channel, which itself stays: at -1 the colour
// {0.2, 0.4, 0.8} becomes 0.8 throughout, and at 10 the smallest channel reaches 0 and goes no
// further. Contrast 1 doubles the distance from 0.5, so 0.25 becomes 0 and 0.75 becomes 1.
// Brightness is added without a limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToneTest,
    ::testing::Values(
        ToneCase{"Unchanged", {0.2, 0.4, 0.8}, 0, 0, 0, {0.2, 0.4, 0.8}},
        ToneCase{"Black", {0, 0, 0}, 0, 0, 0, {0, 0, 0}},
        ToneCase{"NoPositiveChannel", {-0.2, -0.1, -0.5}, 0, 0, 0, {0, 0, 0}},
        ToneCase{"NearGreyTakesSmallest", {0.5, 0.5, 0.5004}, 0, 0, 0, {0.5, 0.5, 0.5}},
        // No spread between the channels: the hue's 1 / 0 must not reach the colour.
        ToneCase{"GreyStaysGrey", {0.3, 0.3, 0.3}, 5, 0, 0, {0.3, 0.3, 0.3}},
        ToneCase{"NegativeChannelSaturates", {1, 0.5, -0.5}, 0, 0, 0, {1, 2.0 / 3, 0}},
        ToneCase{"HueTiesGoToRed", {1, 1, 0.5}, 0, 0, 0, {1, 1, 0.5}},
        ToneCase{"Desaturate", {0.2, 0.4, 0.8}, -1, 0, 0, {0.8, 0.8, 0.8}},
        ToneCase{"DesaturateBeyond", {0.2, 0.4, 0.8}, -3, 0, 0, {0.8, 0.8, 0.8}},
        ToneCase{"FullySaturate", {0.2, 0.4, 0.8}, 10, 0, 0, {0, 0.8 * (1 - 2.0 / 3), 0.8}},
        ToneCase{"NaNSaturation", {0.2, 0.4, 0.8}, kNaN, 0, 0, {kNaN, kNaN, 0.8}},
        ToneCase{"Contrast", {0.25, 0.5, 0.75}, 0, 1, 0, {0, 0.5, 1}},
        ToneCase{"BrightnessLiftsUnclamped", {0.5, 0.7, 0.9}, 0, 0, 0.5, {1.0, 1.2, 1.4}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------
// Gradient preparation and the overlay

TEST_F(RenderTest, FailedGradientPreparationIsExactlyBlack) {
  HostNode* node = createNimbara();
  // Brightness, gamma and overlay would each turn black into something else, so an exact 0 shows
  // that these stages were skipped.
  node->container.setFloat(NIMBARA_BRIGHTNESS, 0.7);
  node->container.setFloat(NIMBARA_GAMMA, -1);
  node->container.setFloat(NIMBARA_OVERLAY_STRENGTH, 5);
  g_rec.prepareResult = HOST_ERR_NULL_GRADIENT;
  prepare(node);
  const HostVector got = sampleAt(node, 0.5, 0.5);
  EXPECT_EQ(got.x, 0);
  EXPECT_EQ(got.y, 0);
  EXPECT_EQ(got.z, 0);
  EXPECT_TRUE(RecordedLookups().positions.empty());
  EXPECT_EQ(g_rec.childSamples, 0);
}

TEST_F(RenderTest, MissingGradientServiceIsBlack) {
  HostNode* node = createNimbara();
  // Cleared after the node exists but before preparation, so it is preparation that meets the
  // missing service.
  host_->table().gradientPrepareRenderData = nullptr;
  node->container.setFloat(NIMBARA_BRIGHTNESS, 0.7);
  prepare(node);
  ExpectColor(sampleAt(node, 0.5, 0.5), {0, 0, 0}, 0);
}

TEST_F(RenderTest, NodeWithoutGradientIsBlack) {
  HostNode* node = createNimbara();
  node->container.erase(NIMBARA_GRADIENT);
  node->container.setFloat(NIMBARA_BRIGHTNESS, 0.7);
  prepare(node);
  ExpectColor(sampleAt(node, 0.5, 0.5), {0, 0, 0}, 0);
}

// Success with null data is not a failure: the tone stage still runs. Without a host default the
// base is black, giving 0 + 0.2. With it, position 0.25 gives 0.25 + 0.2 = 0.45.
TEST_F(RenderTest, EmptyRenderDataUsesTheHostDefaultOrBlack) {
  g_rec.failChildren = true;
  HostNode* node = plainNode();
  node->container.setFloat(NIMBARA_BRIGHTNESS, 0.2);
  g_rec.emptyRenderData = true;
  prepare(node);
  g_rec.noDefaultRenderData = true;
  ExpectColor(sampleAt(node, 0.5, 0.25), {0.2, 0.2, 0.2});
  g_rec.noDefaultRenderData = false;  // the host's default runs black to white
  ExpectColor(sampleAt(node, 0.5, 0.25), {0.45, 0.45, 0.45});
}

// The child is sampled once even though its colour is weighted by 0, so skipping the call as an
// optimisation would break this test.
TEST_F(RenderTest, ChildIsSampledEvenAtStrengthZero) {
  HostNode* node = plainNode({0.3, 0.3, 0.3});
  doc_.linearWorkflow = false;
  prepare(node);
  HostSampleContext cx = Context(0.5, 0.5);
  cx.hasView = cx.hasNormal = 1;
  cx.normal = cx.view = HostVector{0, 0, 1};  // facing the viewer
  const HostVector got = host::sample(node, &cx);
  EXPECT_EQ(g_rec.childSamples, 1);
  ExpectColor(got, {0.3, 0.3, 0.3});
}

// At the silhouette the child returns the overlay colour, so red is 0.2 + 0.5 * 0.6 = 0.5, green
// 0.3 and blue 0.4.
TEST_F(RenderTest, OverlayAddsTheChildColourTimesTheStrength) {
  HostNode* node = plainNode({0.2, 0.2, 0.2});
  node->container.setFloat(NIMBARA_OVERLAY_STRENGTH, 0.5);
  node->container.setVector(NIMBARA_OVERLAY_COLOR, {0.6, 0.2, 0.4});
  doc_.linearWorkflow = false;
  prepare(node);
  HostSampleContext rim = Context(0.5, 0.5);
  rim.hasView = rim.hasNormal = 1;
  rim.normal = HostVector{1, 0, 0};
  rim.view = HostVector{0, 0, 1};  // at the silhouette: the child gives its knot 0
  const HostVector got = host::sample(node, &rim);
  ExpectColor(got, {0.2 + 0.5 * 0.6, 0.2 + 0.5 * 0.2, 0.2 + 0.5 * 0.4});
  // A flat texture sample has no view direction, so no rim.
  ExpectColor(sampleAt(node, 0.5, 0.5), {0.2, 0.2, 0.2});
}

TEST_F(RenderTest, DefaultNodeShowsTheGradientAtTheAbsoluteBandNoise) {
  HostNode* node = createNimbara();
  prepare(node);
  double table[HOST_FBM_TABLE_SIZE];
  const HostTable& t = host::defaultTable();
  // The test fills its own noise table, so the expected colour does not depend on the module's
  // state.
  t.initFbm(table, 20, 2, 0.5);
  for (double v : {0.1, 0.37, 0.5, 0.93}) {
    const double b = std::abs(t.fbm(table, HostVector{0, v, 0}, 8));
    // The gradient as the rendered document looks it up.
    HostGradientRenderData* rd = nullptr;
    HostRenderSetup rs = host::renderSetupForDocument(doc_);
    ASSERT_EQ(t.gradientPrepareRenderData(GradientOf(*node, NIMBARA_GRADIENT), &rs, &rd), HOST_OK);
    const HostVector want = t.gradientCalcPixel(rd, b);
    // The data and setup belong to this pass of the loop and are released before the next one
    // allocates again.
    t.gradientReleaseRenderData(rd);
    t.renderSetupRelease(&rs);
    ExpectColor(sampleAt(node, 0.25, v), want, 1e-12);
  }
}

// ---------------------------------------------------------------------------------------
// Many render threads

namespace {

// Thread t takes the samples t, t + threads, t + 2 * threads and so on; with 4 threads, thread 1
// writes 1, 5, 9. No element of out is written by two threads, so no lock is needed.
std::vector<HostVector> SampleGrid(HostNode* node, int threads) {
  constexpr int kW = 64, kH = 48;
  std::vector<HostVector> out(kW * kH);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while threads run. The other captures are
    // references, which stay valid because the threads are joined below.
    pool.emplace_back([&, t] {
      for (int i = t; i < kW * kH; i += threads) {
        // Samples pixel centres: i = 65 is column 1 of row 1, giving 1.5 / 64 and 1.5 / 48.
        HostSampleContext cx = Context((i % kW + 0.5) / kW, (i / kW + 0.5) / kH, 0.1);
        cx.hasView = cx.hasNormal = 1;
        // A unit vector tilted away from the view, so the samples are not taken facing the viewer.
        cx.normal = HostVector{0.6, 0, 0.8};
        cx.view = HostVector{0, 0, 1};
        out[i] = host::sample(node, &cx);
      }
    });
  }
  for (std::thread& th : pool) th.join();
  return out;
}

}  // namespace

using ConcurrencyTest = ModuleTest;

// Built on ModuleTest, not RenderTest, because the recording overrides append to vectors without
// any locking.
TEST_F(ConcurrencyTest, AllThreadsGiveTheColoursOfOne) {
  // hardware_concurrency may return 0 when the count is unknown, so at least two threads are
  // forced.
  const int threads = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  // -1 leaves the flow settings at their defaults; the other values each select a flow mode.
  for (int flowMode : {-1, 0, 1, 2}) {
    HostNode* node = createNimbara();
    // The linked shader is another node of the same module, so the module can be entered again
    // inside one sample. Its different octave count would expose state shared by the two nodes.
    HostNode* linked = createNimbara();
    linked->container.setFloat(NIMBARA_BAND_OCTAVES, 3);
    if (flowMode >= 0) {
      node->container.setFloat(NIMBARA_FLOW_STRENGTH, 0.4);
      node->container.setInt32(NIMBARA_FLOW_MODE, flowMode);
      node->container.setInt32(NIMBARA_MIRROR, 2);
      node->container.setInt32(NIMBARA_FLOW_ITERATIONS, 2);
      node->container.setFloat(NIMBARA_ANIMATION_SPEED, 0.3);
      node->container.setLink(NIMBARA_FLOW_SHADER, linked);
    }
    node->container.setFloat(NIMBARA_OVERLAY_STRENGTH, 0.8);
    node->container.setBool(NIMBARA_BAND_REMAP, true);
    node->container.setFloat(NIMBARA_SATURATION, 0.5);
    doc_.timeNumerator = 7;
    host::setActiveDocument(&doc_);
    prepare(node);
    // Both grids use the same preparation, so only the number of threads differs between them.
    const std::vector<HostVector> one = SampleGrid(node, 1);
    const std::vector<HostVector> many = SampleGrid(node, threads);
    host::releaseRender(node);
    for (size_t i = 0; i < one.size(); ++i) {
      // Compared exactly: threading must not change even the last bit.
      ASSERT_EQ(one[i].x, many[i].x) << "flow mode " << flowMode << " sample " << i;
      ASSERT_EQ(one[i].y, many[i].y);
      ASSERT_EQ(one[i].z, many[i].z);
    }
  }
}
