// Nodes, links and the built-in shaders, through the host table.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "host/objects.h"

namespace {

const HostTable& T() {
  return host::defaultTable();
}

// The tolerance is absolute and applies to each component on its own, so a failure names the axis
// that is off.
void expectNear(HostVector actual, HostVector expected, double tol = 1e-12) {
  EXPECT_NEAR(actual.x, expected.x, tol);
  EXPECT_NEAR(actual.y, expected.y, tol);
  EXPECT_NEAR(actual.z, expected.z, tol);
}

HostVector grey(double v) {
  return HostVector{v, v, v};
}

// With hasView false only the flag is cleared and the view vector stays filled in. A shader that
// ignored the flag would then compute a facing ratio from it and give a different result.
HostSampleContext context(HostVector normal, HostVector view, bool hasView = true) {
  HostSampleContext c{};
  c.position = HostVector{0.5, 0.5, 0};
  c.normal = normal;
  c.view = view;
  c.hasNormal = 1;
  c.hasView = hasView ? 1 : 0;
  return c;
}

TEST(HostLink, ResolvesToTheLiveTargetAndToNullOnceItIsFreed) {
  HostNode* target = T().shaderCreate(HOST_SHADER_COLOR);
  HostNode* other = T().shaderCreate(HOST_SHADER_COLOR);
  ASSERT_NE(target, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(target->id, other->id);

  HostContainer* c = T().nodeContainer(other);
  // Three kinds of entry share one container: a live link, a null link and a float. Together with
  // the absent key 13 they show that everything but the live link reads back as null.
  T().containerSetLink(c, 10, target);
  T().containerSetLink(c, 11, nullptr);
  T().containerSetFloat(c, 12, 1.0);
  EXPECT_EQ(T().containerGetLink(c, 10), target);
  EXPECT_EQ(T().containerGetLink(c, 11), nullptr);
  EXPECT_EQ(T().containerGetLink(c, 12), nullptr);  // not a link
  EXPECT_EQ(T().containerGetLink(c, 13), nullptr);  // absent
  EXPECT_EQ(T().dataType(T().containerGetData(c, 10)), host::kDataLink);

  // The copy is taken while the link still resolves. Freeing the target must then clear the link
  // in both containers, so a lookup has to check that the node lives and not return a stored
  // pointer.
  const HostContainer copy = *c;
  T().nodeFree(target);
  EXPECT_EQ(T().containerGetLink(c, 10), nullptr);
  EXPECT_EQ(copy.getLink(10), nullptr);

  // A new node never takes over the freed node's ID.
  host::NodePtr again(T().shaderCreate(HOST_SHADER_COLOR));
  // The new node is still alive here and may even sit at the freed node's address, so a link
  // matched by address could wrongly resolve to it.
  EXPECT_EQ(T().containerGetLink(c, 10), nullptr);
  T().nodeFree(other);
}

TEST(HostNode, UnknownTypesAndNullHandles) {
  EXPECT_EQ(T().shaderCreate(4711), nullptr);
  EXPECT_EQ(T().shaderCreate(HOST_SHADER_IMAGE), nullptr);  // made by its owner only
  T().nodeFree(nullptr);
  EXPECT_EQ(T().nodeContainer(nullptr), nullptr);
  HostRenderSetup rs;
  T().renderSetupInitDefault(&rs);
  EXPECT_EQ(T().shaderPrepareRender(nullptr, &rs), HOST_INITRENDER_UNKNOWNERROR);
  T().shaderReleaseRender(nullptr);
  HostSampleContext c = context(HostVector{0, 0, 1}, HostVector{0, 0, 1});
  // Sampling without a node gives black, and so does sampling a real node without a context below.
  expectNear(T().shaderSample(nullptr, &c), grey(0));
  EXPECT_EQ(host::createBuiltinShaderNode(1, nullptr), nullptr);

  host::NodePtr node(T().shaderCreate(HOST_SHADER_COLOR));
  EXPECT_EQ(T().shaderPrepareRender(node.get(), nullptr), HOST_INITRENDER_UNKNOWNERROR);
  expectNear(T().shaderSample(node.get(), nullptr), grey(0));
}

TEST(HostColorShader, SamplesItsColourParameter) {
  host::NodePtr node(T().shaderCreate(HOST_SHADER_COLOR));
  ASSERT_NE(node, nullptr);
  HostSampleContext c = context(HostVector{0, 0, 1}, HostVector{0, 0, 1});
  HostRenderSetup rs;
  T().renderSetupInitDefault(&rs);

  ASSERT_EQ(T().shaderPrepareRender(node.get(), &rs), HOST_INITRENDER_OK);
  expectNear(T().shaderSample(node.get(), &c), grey(1));
  T().shaderReleaseRender(node.get());

  // The colour is changed between a release and the next prepare, so the second cycle must pick up
  // the new value and not the white of the first.
  T().containerSetVector(T().nodeContainer(node.get()), host::kColorShaderColor,
                         HostVector{0.2, 0.4, 0.6});
  ASSERT_EQ(T().shaderPrepareRender(node.get(), &rs), HOST_INITRENDER_OK);
  expectNear(T().shaderSample(node.get(), &c), HostVector{0.2, 0.4, 0.6});
  T().shaderReleaseRender(node.get());

  const host::ShaderRenderCounts counts = host::renderCounts(node.get());
  EXPECT_EQ(counts.prepared, 2);
  EXPECT_EQ(counts.released, 2);
}

// Each test gets its own fixture and so a fresh node, which lets the counts below start from zero.
// NodePtr frees the node with the fixture.
class GradientFalloff : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.reset(T().shaderCreate(HOST_SHADER_GRADIENT_FALLOFF));
    ASSERT_NE(node_, nullptr);
    T().renderSetupInitDefault(&rs_);
  }

  // Runs one whole prepare, sample and release cycle, so each call adds one to both render counts.
  // The check is an EXPECT because ASSERT can't be used in a function that returns a value.
  HostVector sample(HostSampleContext c) {
    EXPECT_EQ(T().shaderPrepareRender(node_.get(), &rs_), HOST_INITRENDER_OK);
    const HostVector v = T().shaderSample(node_.get(), &c);
    T().shaderReleaseRender(node_.get());
    return v;
  }

  host::NodePtr node_;
  HostRenderSetup rs_{};
};

TEST_F(GradientFalloff, HasAWhiteToBlackSmoothGradientParameter) {
  const HostData* d =
      T().containerGetData(T().nodeContainer(node_.get()), host::kGradientFalloffGradient);
  const HostGradient* g = T().dataGetGradientConst(d, HOST_DTYPE_GRADIENT);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(T().gradientKnotCount(g), 2);
  const HostKnot k0 = T().gradientGetKnot(g, 0);
  const HostKnot k1 = T().gradientGetKnot(g, 1);
  EXPECT_EQ(k0.position, 0.0);
  expectNear(k0.color, grey(1));
  EXPECT_EQ(k1.position, 1.0);
  expectNear(k1.color, grey(0));
  for (const HostKnot& k : {k0, k1}) {
    EXPECT_EQ(k.interpolation, HOST_GRADIENT_INTERP_SMOOTHKNOT);
    EXPECT_EQ(k.brightness, 1.0);
    EXPECT_EQ(k.bias, 0.5);
  }
}

TEST_F(GradientFalloff, SamplesTheGradientAtTheFacingRatio) {
  struct Case {
    const char* name;
    HostSampleContext context;
    double position;  // on the white-to-black smooth gradient
  };
  const double c60 = 0.5;  // cos 60 degrees
  // The position is |N.V| with both vectors brought to unit length, or 1 when the view or a usable
  // normal is absent. In the 60 degree case the normal has length 3 and the view 10, so the dot
  // product 15 divided by 30 gives 0.5.
  const Case cases[] = {
      {"rim", context(HostVector{1, 0, 0}, HostVector{0, 0, 1}), 0.0},
      {"facing", context(HostVector{0, 0, 1}, HostVector{0, 0, 1}), 1.0},
      {"back facing", context(HostVector{0, 0, -1}, HostVector{0, 0, 1}), 1.0},
      {"60 degrees, unnormalised",
       context(HostVector{0, 3 * std::sqrt(3.0) / 2, 3 * c60}, HostVector{0, 0, 10}), c60},
      {"no view", context(HostVector{1, 0, 0}, HostVector{0, 0, 1}, false), 1.0},
      {"zero normal", context(HostVector{0, 0, 0}, HostVector{0, 0, 1}), 1.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const double t = k.position;
    // White to black with smooth knots is one minus the smoothstep: t = 0 gives 1, t = 0.5 gives 1
    // - 0.25 * 2 = 0.5, and t = 1 gives 0.
    expectNear(sample(k.context), grey(1.0 - t * t * (3 - 2 * t)), 1e-12);
  }
}

TEST_F(GradientFalloff, RendersAChangedGradientAndCountsPreparations) {
  HostContainer* c = T().nodeContainer(node_.get());
  HostData* d = T().dataCreate();
  HostGradient* g = T().gradientCreate();
  const HostKnot red{HostVector{1, 0, 0}, 1.0, 0.0, 0.5, 0, HOST_GRADIENT_INTERP_LINEAR};
  const HostKnot blue{HostVector{0, 0, 1}, 1.0, 1.0, 0.5, 1, HOST_GRADIENT_INTERP_LINEAR};
  // Blue at position 1 goes in before red at position 0, so the result must depend on the knot
  // positions and not on the order of insertion.
  T().gradientInsertKnot(g, &blue);
  T().gradientInsertKnot(g, &red);
  T().dataSetGradient(d, HOST_DTYPE_GRADIENT, g);
  T().containerSetData(c, host::kGradientFalloffGradient, d);

  // The rim lands on position 0 and gives red; the next sample lands on position 1 and gives blue.
  expectNear(sample(context(HostVector{1, 0, 0}, HostVector{0, 0, 1})), HostVector{1, 0, 0});
  expectNear(sample(context(HostVector{0, 0, 1}, HostVector{0, 0, 1}, false)), HostVector{0, 0, 1});

  // Without knots it renders the default black-to-white gradient.
  HostGradient* empty = T().gradientCreate();
  T().dataSetGradient(d, HOST_DTYPE_GRADIENT, empty);
  T().containerSetData(c, host::kGradientFalloffGradient, d);
  // Facing means position 1, which is white here but black on the gradient the node was created
  // with, so a fallback to that one would fail.
  expectNear(sample(context(HostVector{0, 0, 1}, HostVector{0, 0, 1})), grey(1));

  const host::ShaderRenderCounts counts = host::renderCounts(node_.get());
  // One for each of the three sample() calls above.
  EXPECT_EQ(counts.prepared, 3);
  EXPECT_EQ(counts.released, 3);
  T().gradientFree(empty);
  T().gradientFree(g);
  T().dataFree(d);
}

// Render threads sample one prepared node and take its gradient's render data per sample
// while other threads create, link and free nodes (run under the thread sanitizer).
TEST_F(GradientFalloff, ConcurrentSamplingAndNodeTraffic) {
  // One preparation serves all sampling threads. It is made before they start and released only
  // after the joins, so no thread samples an unprepared node.
  ASSERT_EQ(T().shaderPrepareRender(node_.get(), &rs_), HOST_INITRENDER_OK);
  const HostGradient* g = T().dataGetGradientConst(
      T().containerGetData(T().nodeContainer(node_.get()), host::kGradientFalloffGradient),
      HOST_DTYPE_GRADIENT);
  ASSERT_NE(g, nullptr);
  const HostVector expected = grey(0.5);  // |N.V| = 0.5 on the smooth gradient
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The normal has unit length, since 0.75 + 0.25 = 1, and its dot product with the view is
      // 0.5.
      HostSampleContext c = context(HostVector{0, std::sqrt(0.75), 0.5}, HostVector{0, 0, 1});
      for (int i = 0; i < 2000; ++i) {
        const HostVector v = T().shaderSample(node_.get(), &c);
        // Each pass owns its render data and releases it before the next, while the gradient it
        // comes from is shared and only read.
        HostGradientRenderData* rd = nullptr;
        T().gradientPrepareRenderData(g, &rs_, &rd);
        const HostVector w = T().gradientCalcPixel(rd, 0.5);
        T().gradientReleaseRenderData(rd);
        if (std::fabs(v.x - expected.x) > 1e-12 || std::fabs(w.x - expected.x) > 1e-12) {
          ++mismatches;
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        host::NodePtr a(T().shaderCreate(HOST_SHADER_COLOR));
        HostNode* b = T().shaderCreate(HOST_SHADER_COLOR);
        // Both nodes belong to this thread alone. The link must resolve while b lives and read
        // null straight after b is freed, whatever the other threads create or free meanwhile.
        T().containerSetLink(T().nodeContainer(a.get()), 1, b);
        if (T().containerGetLink(T().nodeContainer(a.get()), 1) != b) ++mismatches;
        T().nodeFree(b);
        if (T().containerGetLink(T().nodeContainer(a.get()), 1) != nullptr) ++mismatches;
      }
    });
  }
  // The lambdas hold references to locals of this test, so the joins must come before the release,
  // the final count and the end of the scope.
  for (std::thread& t : threads) t.join();
  T().shaderReleaseRender(node_.get());
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
