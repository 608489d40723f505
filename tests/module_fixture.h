// Loads the real Nimbara module into a host whose table a test may change, and gives
// shorthands for driving a node through the host.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/objects.h"
#include "xnimbara.h"

namespace nbtest {

inline constexpr int32_t kNimbaraId = 1063165;

inline HostKnot Knot(HostVector color, double position,
                     int32_t interpolation = HOST_GRADIENT_INTERP_LINEAR) {
  return HostKnot{color, 1, position, 0.5, 0, interpolation};
}

// A gradient value holding the given knots.
inline HostData GradientValue(const std::vector<HostKnot>& knots) {
  HostGradient g;
  for (const HostKnot& k : knots) g.insertKnot(k);
  HostData value;
  value.setGradient(HOST_DTYPE_GRADIENT, g);
  return value;
}

// Colours the same to the bit (NaN payloads and the sign of zero included).
inline bool SameBits(const HostVector& a, const HostVector& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The mean absolute difference of the channels.
inline double Difference(const HostVector& a, const HostVector& b) {
  return (std::fabs(a.x - b.x) + std::fabs(a.y - b.y) + std::fabs(a.z - b.z)) / 3;
}

// The gradient a node's container holds under `id`, or null.
inline const HostGradient* GradientOf(const HostNode& node, int32_t id) {
  const HostData* d = node.container.getData(id);
  return d != nullptr ? d->gradient(HOST_DTYPE_GRADIENT) : nullptr;
}

inline HostSampleContext Context(double u, double v, double w = 0) {
  HostSampleContext cx{};
  cx.position = HostVector{u, v, w};
  return cx;
}

class ModuleTest : public ::testing::Test {
 protected:
  // Override to replace entries of the table before the module is loaded.
  virtual void adjustTable(HostTable& table) { (void)table; }

  void SetUp() override {
    HostTable table = host::defaultTable();
    adjustTable(table);
    host_ = std::make_unique<host::Host>(table);
    std::string error;
    ASSERT_TRUE(host_->loadPluginFolder(NIMBARA_PLUGIN_DIR, error)) << error;
  }

  void TearDown() override {
    host::setActiveDocument(nullptr);
    nodes_.clear();
    host_.reset();
  }

  HostNode* createNimbara() {
    HostNode* node = host::createShader(kNimbaraId);
    if (node != nullptr) nodes_.emplace_back(node);
    return node;
  }

  HostNode* adopt(HostNode* node) {
    nodes_.emplace_back(node);
    return node;
  }

  const HostShaderClass& shaderClass() const {
    return host_->findShaderPlugin(kNimbaraId)->shaderClass;
  }

  int32_t prepare(HostNode* node, host::Document& doc) {
    HostRenderSetup rs = host::renderSetupForDocument(doc);
    const int32_t r = host::prepareRender(node, &rs);
    host::defaultTable().renderSetupRelease(&rs);
    return r;
  }

  int32_t prepare(HostNode* node) { return prepare(node, doc_); }

  HostVector sampleAt(HostNode* node, double u, double v, double w = 0) {
    HostSampleContext cx = Context(u, v, w);
    return host::sample(node, &cx);
  }

  // One render of `node` at `positions`: the colours, and the positions the samples left in
  // their records (the flow stage may write them).
  template <class Positions>
  void renderAt(HostNode* node, const Positions& positions, std::vector<HostVector>& colors,
                std::vector<HostVector>& left) {
    ASSERT_EQ(prepare(node), 0);
    for (const HostVector& p : positions) {
      HostSampleContext cx = Context(p.x, p.y, p.z);
      colors.push_back(host::sample(node, &cx));
      left.push_back(cx.position);
    }
    host::releaseRender(node);
  }

  std::unique_ptr<host::Host> host_;
  host::Document doc_;
  std::vector<host::NodePtr> nodes_;
};

// Parameters that make a node's colour easy to predict: raw latitude, no overlay weight.
inline void MakePlain(HostNode& node) {
  node.container.setInt32(NIMBARA_BAND_MODE, 1);
  node.container.setFloat(NIMBARA_OVERLAY_STRENGTH, 0);
}

inline void ExpectColor(const HostVector& got, const HostVector& want, double tol = 1e-12) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

}  // namespace nbtest
