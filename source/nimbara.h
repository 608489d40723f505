// The Nimbara shader: latitude bands of cloud belts from fractal noise of the texture's v
// coordinate, looked up in a colour gradient, with flow distortion, an overlay and tone.
#pragma once

#include "planet_flow.h"
#include "planet_time.h"
#include "sdk.h"
#include "storms.h"
#include "streaks.h"
#include "xnimbara.h"

inline constexpr sdk::Int32 NIMBARA_PLUGIN_ID = 1063165;

// The host's shader whose gradient (parameter 1003) gives the overlay.
inline constexpr sdk::Int32 OVERLAY_SHADER_TYPE = HOST_SHADER_GRADIENT_FALLOFF;
inline constexpr sdk::Int32 OVERLAY_SHADER_GRADIENT = 1003;

bool registerNimbaraShader();

class NimbaraShader : public sdk::ShaderData {
 public:
  static sdk::ShaderData* Alloc() { return sdk::NewObjClear<NimbaraShader>(); }

  bool initialize(sdk::ShaderNode node) override;
  void free(sdk::ShaderNode node) override;
  bool message(sdk::ShaderNode node, sdk::Int32 type, void* data) override;
  bool isParameterEnabled(sdk::ShaderNode node, const sdk::DescID& id) const override;
  sdk::INITRENDERRESULT prepareRender(sdk::ShaderNode node, const sdk::RenderSetup& setup) override;
  void releaseRender(sdk::ShaderNode node) override;
  sdk::Color sample(sdk::ShaderNode node, sdk::SampleContext& context) const override;
  sdk::SHADERINFO renderInfo() const override;

  // The colour conversions of the saturation step. H is a fraction of a full turn.
  static sdk::Vector rgbToHsv(const sdk::Color& rgb);
  static sdk::Color hsvToRgb(const sdk::Vector& hsv);

 private:
  void createOverlayShader();
  // prepareRender's work, once it is known not to be re-entered.
  sdk::INITRENDERRESULT prepareRenderState(sdk::ShaderNode node, const sdk::RenderSetup& setup);
  void writeOverlayKnots(const sdk::Color& knot0Color);
  // Releases the counted preparations of the linked and the overlay shader.
  void releaseFlowShader();
  void releaseOverlayShader();
  // The flow stage: distorts u and v, returns the distorted v.
  sdk::Float flow(sdk::SampleContext& context) const;

  // Render state, written by prepareRender only and read by sample.
  sdk::Float bandOctaves = 0;
  sdk::Float brightness = 0;
  sdk::Float fbmTable[sdk::FBM_TABLE_SIZE] = {};
  sdk::Float bandOffset = 0;
  sdk::Float bandLacunarity = 0;
  const HostGradient* gradient = nullptr;  // borrowed from the node's container
  sdk::Int32 bandMode = 0;
  sdk::Float contrast = 0;
  bool bandRemap = false;
  sdk::Float inverseGamma = 0;
  sdk::Float saturation = 0;
  sdk::Float flowStrength = 0;
  sdk::ShaderNode flowShader;  // borrowed from the document
  sdk::Int32 flowMode = 0;
  sdk::Float flowScale = 0;
  sdk::Float flowOctaves = 0;
  sdk::Int32 flowIterations = 0;
  sdk::Int32 mirrorMode = 0;
  sdk::Vector curlOffset;
  sdk::Float animationSpeed = 0;
  sdk::Float animationTime = 0;
  sdk::Int32 flowShaderRenderCount = 0;
  sdk::Int32 overlayGradientReady = 0;
  sdk::Int32 overlayShaderRenderCount = 0;
  sdk::ShaderNode overlayShader;  // owned
  sdk::Color overlayColor;
  sdk::Float overlayStrength = 0;
  // On top of the flow stage and the bands: the planet's flow spaces, seed, drift, flow profile
  // and loop, the storms and the streaks.
  PhasedFlow planetFlow;
  StormField stormField;
  StreakLayer streaks;
  sdk::Int32 bandAxis = 0;                 // NIMBARA_BAND_AXIS
  HostDocument* renderDocument = nullptr;  // the document being rendered, borrowed; may be none
  bool preparing = false;                  // inside prepareRender: a re-entry is a link cycle
};
