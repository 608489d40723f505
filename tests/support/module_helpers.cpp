/*
 * Puts flow and band settings into a node, and swaps a host table's gradient lookup for one that
 * logs each position in a single file-wide record, which the tests read back after sampling.
 */
#include "module_helpers.h"

#include <gtest/gtest.h>

#include <limits>

#include "host/host.h"

namespace nbtest {

namespace {

GradientLookups g_lookups;

HostVector RecordingCalcPixel(const HostGradientRenderData* rd, double position) {
  g_lookups.positions.push_back(position);
  return g_lookups.answer ? *g_lookups.answer
                          : host::defaultTable().gradientCalcPixel(rd, position);
}

}  // namespace

void Apply(HostNode& node, const Look& look) {
  HostContainer& c = node.container;
  c.setInt32(NIMBARA_FLOW_MODE, look.flowMode);
  c.setFloat(NIMBARA_FLOW_STRENGTH, look.strength);
  c.setInt32(NIMBARA_MIRROR, look.mirror);
  c.setInt32(NIMBARA_FLOW_ITERATIONS, look.iterations);
  c.setFloat(NIMBARA_FLOW_SCALE, look.scale);
  c.setVector(NIMBARA_CURL_OFFSET, look.curlOffset);
  c.setFloat(NIMBARA_ANIMATION_SPEED, look.animationSpeed);
  c.setInt32(NIMBARA_BAND_MODE, look.bandMode);
  c.setBool(NIMBARA_BAND_REMAP, look.remap);
  // Written even without remap, so applying a second look to the same node resets an earlier 1.5
  // to 0.
  c.setFloat(NIMBARA_BAND_OFFSET, look.remap ? 1.5 : 0);
  c.setInt32(NIMBARA_FLOW_SPACE, look.space);
  c.setInt32(NIMBARA_SEED, look.seed);
  c.setFloat(NIMBARA_DRIFT_SPEED, look.driftSpeed);
}

void RecordGradientLookups(HostTable& table) {
  // This also drops a preset answer, so set one only after this call.
  g_lookups = GradientLookups();
  table.gradientCalcPixel = RecordingCalcPixel;
}

GradientLookups& RecordedLookups() {
  return g_lookups;
}

double LookedUpPosition(HostNode* node, HostSampleContext& cx) {
  // Only the positions are cleared; a preset answer stays in force.
  g_lookups.positions.clear();
  host::sample(node, &cx);
  // The expectation does not stop the test, hence the NaN below, which compares equal to nothing.
  EXPECT_EQ(g_lookups.positions.size(), 1u);
  return g_lookups.positions.size() == 1 ? g_lookups.positions.back()
                                         : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace nbtest
