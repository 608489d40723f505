#include "flow_profile.h"

#include "xnimbara.h"

using namespace sdk;

void FlowProfile::WriteDefaults(ParameterContainer& data) {
  Gradient profile = Gradient::Create();
  if (!profile) return;
  for (const Float position : {0.0, 1.0}) {
    profile.InsertKnot(
        GradientKnot{Color(1, 1, 1), 1, position, 0.5, 0, GRADIENT_INTERPOLATION_TYPE::SMOOTHKNOT});
  }
  GenericData value;
  if (value) {
    value.SetGradient(CUSTOMDATATYPE_GRADIENT, profile);
    data.SetData(NIMBARA_FLOW_PROFILE, value);
  }
  Gradient::Free(profile);
}

void FlowProfile::prepare(const ParameterContainer& data) {
  gradient = data.GetData(NIMBARA_FLOW_PROFILE).GetGradient(CUSTOMDATATYPE_GRADIENT);
  if (gradient == nullptr) return;
  const Gradient profile(const_cast<HostGradient*>(gradient));
  const Int32 count = profile.GetKnotCount();
  bool white = true;
  for (Int32 i = 0; i < count && white; ++i) {
    const GradientKnot k = profile.GetKnot(i);
    white =
        k.col.x * k.brightness == 1 && k.col.y * k.brightness == 1 && k.col.z * k.brightness == 1;
  }
  // No knots reads as black in the host's gradient: that one stays active.
  if (white && count > 0) gradient = nullptr;
}

Float FlowProfile::at(Float v) const {
  // A render setup without a document: the profile is a factor, read as stored, never
  // converted for a linear workflow.
  const RenderSetup setup;
  Result<GradientRenderData> renderData = Gradient::PrepareRenderData(gradient, setup);
  if (!renderData) return 1;
  const Color c = renderData.value().CalcGradientPixel(v);
  const Float b = ((c.x + c.y) + c.z) / 3;
  if (!(b > 0)) return 0;  // NaN too
  return b < 1 ? b : 1;
}
