// Linked shaders of the real module: links that would make a shader sample itself, linked
// shaders whose preparation fails, and node re-initialisation between preparation and release.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "module_fixture.h"

using namespace nbtest;

namespace {

const HostTable& T() {
  return host::defaultTable();
}

std::vector<HostNode*> g_children;  // the overlay shaders the module created

HostNode* ShaderCreate(int32_t type) {
  HostNode* n = host::defaultTable().shaderCreate(type);
  if (type == HOST_SHADER_GRADIENT_FALLOFF) g_children.push_back(n);
  return n;
}

// A linked shader with a fixed colour whose preparation returns `result`.
class ScriptedShader final : public host::BuiltinShader {
 public:
  explicit ScriptedShader(int32_t result) : result_(result) {}
  int32_t prepareRender(HostNode&, const HostRenderSetup&) override { return result_; }
  void releaseRender(HostNode&) override {}
  HostVector sample(const HostNode&, HostSampleContext&) const override {
    samples.fetch_add(1, std::memory_order_relaxed);
    return HostVector{0, 0.8, 0};
  }

  int32_t result_;
  mutable std::atomic<int> samples{0};
};

class LinkTest : public ModuleTest {
 protected:
  void adjustTable(HostTable& t) override {
    g_children.clear();
    t.shaderCreate = ShaderCreate;
  }

  static HostNode* child() { return g_children.empty() ? nullptr : g_children.back(); }

  // Raw latitude through a black-to-white gradient in a document without linear workflow:
  // a sample's red is the v' of its flow stage.
  HostNode* flowNode(double strength = 0.5) {
    HostNode* node = createNimbara();
    MakePlain(*node);
    node->container.setData(NIMBARA_GRADIENT,
                            GradientValue({Knot({0, 0, 0}, 0), Knot({1, 1, 1}, 1)}));
    node->container.setInt32(NIMBARA_FLOW_MODE, 1);
    node->container.setFloat(NIMBARA_FLOW_STRENGTH, strength);
    doc_.linearWorkflow = false;
    return node;
  }

  HostNode* scripted(int32_t result, ScriptedShader*& impl) {
    auto shader = std::make_unique<ScriptedShader>(result);
    impl = shader.get();
    return adopt(host::createBuiltinShaderNode(HOST_SHADER_COLOR, std::move(shader)));
  }

  double vPrime(HostNode* node, double u, double v) { return sampleAt(node, u, v).x; }

  // Stores a link the way a host that does not check would: straight into the container.
  static void forceLink(HostNode* from, const HostNode* to) {
    from->container.values[NIMBARA_FLOW_SHADER] = HostData(host::LinkValue{to->id});
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The host refuses links that close a cycle

TEST_F(LinkTest, HostRefusesLinksThatLeadBackToTheLinkingNode) {
  HostNode* a = flowNode();
  HostNode* b = flowNode();
  HostNode* c = adopt(host::createShader(HOST_SHADER_COLOR));
  HostContainer* ca = T().nodeContainer(a);
  HostContainer* cb = T().nodeContainer(b);
  HostContainer* cc = T().nodeContainer(c);

  // To itself.
  EXPECT_EQ(T().containerSetLink(ca, NIMBARA_FLOW_SHADER, a), 0);
  EXPECT_EQ(T().containerGetLink(ca, NIMBARA_FLOW_SHADER), nullptr);
  EXPECT_FALSE(a->container.contains(NIMBARA_FLOW_SHADER));

  // Two nodes: the second link of the pair is refused and the earlier value stays.
  EXPECT_EQ(T().containerSetLink(ca, NIMBARA_FLOW_SHADER, b), 1);
  EXPECT_EQ(T().containerSetLink(cb, NIMBARA_FLOW_SHADER, c), 1);
  EXPECT_EQ(T().containerSetLink(cb, NIMBARA_FLOW_SHADER, a), 0);
  EXPECT_EQ(T().containerGetLink(cb, NIMBARA_FLOW_SHADER), c);

  // Longer cycles, through any parameter that holds a link.
  EXPECT_EQ(T().containerSetLink(cc, 77, a), 0);
  EXPECT_EQ(T().containerGetLink(cc, 77), nullptr);

  // The same through the generic value and the parameter writes.
  HostData toA(host::LinkValue{a->id});
  EXPECT_EQ(T().containerSetData(cc, 77, &toA), 0);
  EXPECT_FALSE(c->container.contains(77));
  HostDescID id{};
  id.depth = 1;
  id.level[0] = HostDescLevel{NIMBARA_FLOW_SHADER, 0, 0};
  EXPECT_EQ(T().nodeSetParameter(b, &id, &toA, 0), 0);
  EXPECT_EQ(T().containerGetLink(cb, NIMBARA_FLOW_SHADER), c);
  EXPECT_FALSE(host::setParameter(*a, NIMBARA_FLOW_SHADER, HostData(host::LinkValue{a->id})));

  // Links that close nothing are stored: a shared target, no target, a freed target, and
  // a container that belongs to no node.
  HostNode* d = flowNode();
  EXPECT_EQ(T().containerSetLink(T().nodeContainer(d), NIMBARA_FLOW_SHADER, c), 1);
  EXPECT_EQ(T().containerSetLink(T().nodeContainer(d), NIMBARA_FLOW_SHADER, b), 1);
  EXPECT_EQ(T().containerSetLink(cc, 77, nullptr), 1);
  HostNode* gone = host::createShader(HOST_SHADER_COLOR);
  const uint64_t goneId = gone->id;
  host::freeNode(gone);
  EXPECT_TRUE(c->container.setData(78, HostData(host::LinkValue{goneId})));
  HostContainer loose;
  EXPECT_TRUE(loose.setLink(NIMBARA_FLOW_SHADER, a));
  EXPECT_EQ(T().containerSetData(ca, 79, &toA), 0);  // a value linking the node itself
}

TEST_F(LinkTest, TwoNimbaraNodesCannotDriveEachOther) {
  HostNode* a = flowNode(0.5);
  HostNode* b = flowNode(0.5);
  ASSERT_TRUE(a->container.setLink(NIMBARA_FLOW_SHADER, b));
  EXPECT_FALSE(b->container.setLink(NIMBARA_FLOW_SHADER, a));
  EXPECT_EQ(prepare(a), HOST_INITRENDER_OK);
  // b, without a link, gives the grey v/2 = 0.2; a pulls v = 0.4 half way towards it.
  EXPECT_NEAR(vPrime(a, 0.2, 0.4), 0.4 + (0.2 - 0.4) * 0.5, 1e-12);
  host::releaseRender(a);
}

// ---------------------------------------------------------------------------------------
// Cycles stored behind the host's back

TEST_F(LinkTest, LinkToItsOwnNodeCountsAsNoLink) {
  HostNode* node = flowNode(0.5);
  forceLink(node, node);
  EXPECT_EQ(prepare(node), HOST_INITRENDER_OK);
  EXPECT_EQ(host::renderCounts(node).prepared, 1);  // not prepared again through the link
  // As without a link: v is pulled towards 0.
  EXPECT_NEAR(vPrime(node, 0.2, 0.4), 0.2, 1e-12);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(node).released, 1);
}

TEST_F(LinkTest, LongerCycleFailsThePreparationAndIsNeverSampled) {
  HostNode* a = flowNode(0.5);
  HostNode* b = flowNode(0.5);
  HostNode* c = flowNode(0.5);
  forceLink(a, b);
  forceLink(b, c);
  forceLink(c, a);
  // a's preparation comes back to a through c: that preparation fails, and with it every
  // one on the cycle, so no shader keeps its link.
  EXPECT_EQ(prepare(a), HOST_INITRENDER_UNKNOWNERROR);
  EXPECT_EQ(host::renderCounts(a).prepared, 2);
  EXPECT_EQ(host::renderCounts(b).prepared, 1);
  EXPECT_EQ(host::renderCounts(c).prepared, 1);
  for (HostNode* n : {a, b, c}) EXPECT_NEAR(vPrime(n, 0.2, 0.4), 0.2, 1e-12);
  host::releaseRender(a);
  EXPECT_EQ(host::renderCounts(b).released, 0);
}

// ---------------------------------------------------------------------------------------
// Failed preparation of the linked shader

struct FailureCase {
  const char* name;
  int32_t linkedResult;
  int32_t reported;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class FailedLinkTest : public LinkTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedLinkTest, IsReportedNotSampledAndNotReleased) {
  const FailureCase& c = GetParam();
  HostNode* node = flowNode(0.5);
  node->container.setFloat(NIMBARA_BRIGHTNESS, 0.25);
  ScriptedShader* impl = nullptr;
  HostNode* linked = scripted(c.linkedResult, impl);
  ASSERT_TRUE(node->container.setLink(NIMBARA_FLOW_SHADER, linked));

  EXPECT_EQ(prepare(node), c.reported);
  // Flow as without a link; the rest of the render state is in place (brightness).
  EXPECT_NEAR(vPrime(node, 0.2, 0.4), 0.2 + 0.25, 1e-12);
  EXPECT_EQ(impl->samples.load(), 0);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(linked).prepared, 1);
  EXPECT_EQ(host::renderCounts(linked).released, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Results, FailedLinkTest,
    ::testing::Values(
        FailureCase{"AssetMissing", HOST_INITRENDER_ASSETMISSING, HOST_INITRENDER_ASSETMISSING},
        FailureCase{"OutOfMemory", HOST_INITRENDER_OUTOFMEMORY, HOST_INITRENDER_OUTOFMEMORY},
        FailureCase{"UserBreak", HOST_INITRENDER_USERBREAK, HOST_INITRENDER_USERBREAK},
        FailureCase{"Unknown", HOST_INITRENDER_UNKNOWNERROR, HOST_INITRENDER_UNKNOWNERROR},
        FailureCase{"OutsideTheHostsValues", 7, HOST_INITRENDER_UNKNOWNERROR}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LinkTest, FailedLinkedPreparationStillPreparesTheOverlay) {
  HostNode* node = flowNode(0.5);
  ASSERT_NE(child(), nullptr);
  ScriptedShader* impl = nullptr;
  HostNode* linked = scripted(HOST_INITRENDER_ASSETMISSING, impl);
  node->container.setLink(NIMBARA_FLOW_SHADER, linked);
  EXPECT_EQ(prepare(node), HOST_INITRENDER_ASSETMISSING);
  EXPECT_EQ(host::renderCounts(child()).prepared, 1);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(child()).released, 1);
  EXPECT_EQ(host::renderCounts(linked).released, 0);
}

TEST_F(LinkTest, FailureAfterASuccessReleasesTheEarlierPreparation) {
  HostNode* node = flowNode(0.5);
  ScriptedShader* impl = nullptr;
  HostNode* linked = scripted(HOST_INITRENDER_OK, impl);
  node->container.setLink(NIMBARA_FLOW_SHADER, linked);
  EXPECT_EQ(prepare(node), HOST_INITRENDER_OK);
  EXPECT_NEAR(vPrime(node, 0.2, 0.4), 0.4 + (0.8 - 0.4) * 0.5, 1e-12);
  EXPECT_EQ(impl->samples.load(), 1);

  impl->result_ = HOST_INITRENDER_ASSETMISSING;
  EXPECT_EQ(prepare(node), HOST_INITRENDER_ASSETMISSING);
  EXPECT_EQ(host::renderCounts(linked).released, 1);  // the earlier one, at once
  EXPECT_NEAR(vPrime(node, 0.2, 0.4), 0.2, 1e-12);
  EXPECT_EQ(impl->samples.load(), 1);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(linked).prepared, 2);
  EXPECT_EQ(host::renderCounts(linked).released, 1);

  // Once it prepares again it is sampled and released again.
  impl->result_ = HOST_INITRENDER_OK;
  EXPECT_EQ(prepare(node), HOST_INITRENDER_OK);
  EXPECT_NEAR(vPrime(node, 0.2, 0.4), 0.6, 1e-12);
  host::releaseRender(node);
  EXPECT_EQ(host::renderCounts(linked).released, 2);
}

TEST_F(LinkTest, FailureReachesTheHostThroughALinkedNimbaraNode) {
  HostNode* top = flowNode(0.5);
  HostNode* middle = flowNode(0.5);
  ScriptedShader* impl = nullptr;
  HostNode* image = scripted(HOST_INITRENDER_ASSETMISSING, impl);
  ASSERT_TRUE(middle->container.setLink(NIMBARA_FLOW_SHADER, image));
  ASSERT_TRUE(top->container.setLink(NIMBARA_FLOW_SHADER, middle));
  EXPECT_EQ(prepare(top), HOST_INITRENDER_ASSETMISSING);
  EXPECT_NEAR(vPrime(top, 0.2, 0.4), 0.2, 1e-12);
  host::releaseRender(top);
  EXPECT_EQ(host::renderCounts(middle).released, 0);
  EXPECT_EQ(impl->samples.load(), 0);
}

// ---------------------------------------------------------------------------------------
// A failed preparation leaves nothing prepared behind it

// A → B → C, C failing: each Nimbara node that reports the failure has released what it
// prepared itself (its overlay shader) before it returns, and a failed preparation is never
// released by the one that asked for it, so every count balances.
TEST_F(LinkTest, FailureThroughALinkedNimbaraNodeLeavesEveryCountBalanced) {
  HostNode* top = flowNode(0.5);
  HostNode* topChild = child();
  HostNode* middle = flowNode(0.5);
  HostNode* middleChild = child();
  ASSERT_NE(topChild, nullptr);
  ASSERT_NE(middleChild, nullptr);
  ScriptedShader* impl = nullptr;
  HostNode* leaf = scripted(HOST_INITRENDER_ASSETMISSING, impl);
  ASSERT_TRUE(middle->container.setLink(NIMBARA_FLOW_SHADER, leaf));
  ASSERT_TRUE(top->container.setLink(NIMBARA_FLOW_SHADER, middle));

  EXPECT_EQ(prepare(top), HOST_INITRENDER_ASSETMISSING);
  // Already balanced when the failure comes back.
  for (HostNode* n : {topChild, middleChild}) {
    EXPECT_EQ(host::renderCounts(n).prepared, 1);
    EXPECT_EQ(host::renderCounts(n).released, 1);
  }
  // A host that releases after a failure all the same releases nothing twice.
  host::releaseRender(top);
  EXPECT_EQ(host::renderCounts(topChild).released, 1);
  EXPECT_EQ(host::renderCounts(middleChild).released, 1);
  EXPECT_EQ(host::renderCounts(middle).prepared, 1);  // failed: no release due
  EXPECT_EQ(host::renderCounts(middle).released, 0);
  EXPECT_EQ(host::renderCounts(leaf).released, 0);
  EXPECT_EQ(impl->samples.load(), 0);

  // Once the leaf prepares, the whole chain renders and is released once each.
  impl->result_ = HOST_INITRENDER_OK;
  EXPECT_EQ(prepare(top), HOST_INITRENDER_OK);
  host::releaseRender(top);
  for (HostNode* n : {topChild, middleChild, middle, leaf}) {
    const host::ShaderRenderCounts counts = host::renderCounts(n);
    // The failed preparations of the middle and the leaf need no release.
    EXPECT_EQ(counts.prepared - counts.released, n == middle || n == leaf ? 1 : 0);
  }
}
