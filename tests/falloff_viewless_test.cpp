// The gradient falloff shader without a view direction: the colour at position 1 of the
// gradient it holds, whether it is prepared or not, and never one of an earlier render.
#include <gtest/gtest.h>

#include "host/objects.h"

namespace {

const HostTable& T() {
  return host::defaultTable();
}

void SetGradient(HostNode* node, HostVector first, HostVector last) {
  HostGradient g;
  g.insertKnot(HostKnot{first, 1.0, 0.0, 0.5, 0, HOST_GRADIENT_INTERP_LINEAR});
  g.insertKnot(HostKnot{last, 1.0, 1.0, 0.5, 1, HOST_GRADIENT_INTERP_LINEAR});
  HostData value;
  value.setGradient(HOST_DTYPE_GRADIENT, g);
  T().containerSetData(T().nodeContainer(node), host::kGradientFalloffGradient, &value);
}

void ExpectColor(HostVector got, HostVector want) {
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.z, want.z);
}

TEST(GradientFalloffViewless, FollowsTheGradientBetweenAndOutsideRenders) {
  host::NodePtr node(T().shaderCreate(HOST_SHADER_GRADIENT_FALLOFF));
  ASSERT_NE(node, nullptr);
  HostRenderSetup rs;
  T().renderSetupInitDefault(&rs);
  HostSampleContext noView{};
  HostSampleContext noNormal{};
  noNormal.hasView = 1;
  noNormal.view = HostVector{0, 0, 1};

  const HostVector blue{0, 0, 1}, yellow{1, 1, 0}, white{1, 1, 1};
  SetGradient(node.get(), HostVector{1, 0, 0}, blue);
  ASSERT_EQ(T().shaderPrepareRender(node.get(), &rs), HOST_INITRENDER_OK);
  ExpectColor(T().shaderSample(node.get(), &noView), blue);
  ExpectColor(T().shaderSample(node.get(), &noNormal), blue);
  T().shaderReleaseRender(node.get());

  // Changed after the render: the next sample, unprepared, and the next render see it.
  SetGradient(node.get(), HostVector{0, 1, 0}, yellow);
  ExpectColor(T().shaderSample(node.get(), &noView), yellow);
  ASSERT_EQ(T().shaderPrepareRender(node.get(), &rs), HOST_INITRENDER_OK);
  ExpectColor(T().shaderSample(node.get(), &noView), yellow);
  T().shaderReleaseRender(node.get());

  // No knots: the default black-to-white gradient, white at 1.
  HostData empty;
  empty.setGradient(HOST_DTYPE_GRADIENT, HostGradient{});
  T().containerSetData(T().nodeContainer(node.get()), host::kGradientFalloffGradient, &empty);
  ASSERT_EQ(T().shaderPrepareRender(node.get(), &rs), HOST_INITRENDER_OK);
  ExpectColor(T().shaderSample(node.get(), &noView), white);
  T().shaderReleaseRender(node.get());
  T().renderSetupRelease(&rs);
}

}  // namespace
