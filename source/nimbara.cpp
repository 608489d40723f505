#include "nimbara.h"

#include <cmath>

#include "band_axis.h"
#include "flow.h"
#include "nimbara_math.h"

using namespace sdk;

namespace {

constexpr Int32 kFbmOctaves = 20;
constexpr Float kFbmH = 0.5;

const GradientKnot kDefaultKnots[2] = {
    {Color(0, 0.121, 0.729), 1, 0, 0.5, 0, GRADIENT_INTERPOLATION_TYPE::SMOOTHKNOT},
    {Color(0.478, 1, 0.956), 1, 1, 0.5, 0, GRADIENT_INTERPOLATION_TYPE::SMOOTHKNOT},
};

// Knot 0 of the overlay gradient until the first render writes the overlay colour.
const Color kOverlayCreationColor(0.478, 1, 0.956);

DescID OverlayGradientId() {
  return DescID(DescLevel{OVERLAY_SHADER_GRADIENT, 0, 0});
}

// A failed preparation's result as the host's value; one outside the host's set is an
// unknown error.
INITRENDERRESULT RenderResultOf(Int32 result) {
  switch (result) {
    case static_cast<Int32>(INITRENDERRESULT::OUTOFMEMORY):
    case static_cast<Int32>(INITRENDERRESULT::ASSETMISSING):
    case static_cast<Int32>(INITRENDERRESULT::USERBREAK):
      return static_cast<INITRENDERRESULT>(result);
    default:
      return INITRENDERRESULT::UNKNOWNERROR;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Node life

bool NimbaraShader::initialize(ShaderNode node) {
  ParameterContainer data = node.GetDataInstance();
  data.SetFloat(NIMBARA_BAND_OCTAVES, 8);
  data.SetFloat(NIMBARA_BRIGHTNESS, 0);
  data.SetFloat(NIMBARA_BAND_LACUNARITY, 2);
  data.SetFloat(NIMBARA_BAND_OFFSET, 0);
  data.SetBool(NIMBARA_BAND_REMAP, false);
  data.SetInt32(NIMBARA_BAND_MODE, NIMBARA_BAND_MODE_NOISE);
  data.SetFloat(NIMBARA_CONTRAST, 0);
  data.SetFloat(NIMBARA_GAMMA, 1);
  data.SetFloat(NIMBARA_SATURATION, 0);
  data.SetVector(NIMBARA_OVERLAY_COLOR, Vector(1, 1, 1));
  data.SetFloat(NIMBARA_OVERLAY_STRENGTH, 0.35);
  data.SetFloat(NIMBARA_FLOW_STRENGTH, 0);
  data.SetInt32(NIMBARA_FLOW_MODE, NIMBARA_FLOW_MODE_TURBULENCE);
  data.SetFloat(NIMBARA_FLOW_SCALE, 1);
  data.SetFloat(NIMBARA_FLOW_OCTAVES, 4);
  data.SetInt32(NIMBARA_FLOW_ITERATIONS, 1);
  data.SetInt32(NIMBARA_MIRROR, NIMBARA_MIRROR_NONE);
  data.SetVector(NIMBARA_CURL_OFFSET, Vector(0, 0, 0));
  data.SetFloat(NIMBARA_ANIMATION_SPEED, 0);
  PlanetSettings::WriteDefaults(data);
  StormField::WriteDefaults(data);
  PlanetTime::WriteDefaults(data);
  data.SetInt32(NIMBARA_BAND_AXIS, NIMBARA_BAND_AXIS_LATITUDE);
  StreakLayer::WriteDefaults(data);
  // NIMBARA_FLOW_SHADER is left alone: a link set earlier stays.

  Gradient bands = Gradient::Create();
  if (bands) {
    bands.SetData(HOST_GRADIENT_MODE, 0);
    for (const GradientKnot& knot : kDefaultKnots) bands.InsertKnot(knot);
    GenericData value;
    if (value) {
      value.SetGradient(CUSTOMDATATYPE_GRADIENT, bands);
      data.SetData(NIMBARA_GRADIENT, value);
    }
  }
  Gradient::Free(bands);

  // A render still prepared is released first: resetting the counts alone would leave the
  // linked and the overlay shader prepared for good.
  releaseFlowShader();
  releaseOverlayShader();
  flowShaderRenderCount = 0;
  overlayShaderRenderCount = 0;
  if (overlayGradientReady == 0) createOverlayShader();
  return true;
}

void NimbaraShader::free(ShaderNode) {
  if (overlayShader) ShaderNode::Free(overlayShader);
  overlayGradientReady = 0;
}

bool NimbaraShader::message(ShaderNode, Int32, void*) {
  return true;
}

SHADERINFO NimbaraShader::renderInfo() const {
  return SHADERINFO::ALPHA_SUPPORT;
}

bool NimbaraShader::isParameterEnabled(ShaderNode node, const DescID& id) const {
  const ParameterContainer data = node.GetDataInstance();
  const auto bandModeIs = [&](Int32 v) { return data.GetInt32(NIMBARA_BAND_MODE, 0) == v; };
  const auto flowModeIs = [&](Int32 v) { return data.GetInt32(NIMBARA_FLOW_MODE, 0) == v; };
  switch (id[0].id) {
    case NIMBARA_BAND_OCTAVES:
    case NIMBARA_BAND_LACUNARITY:
    case NIMBARA_BAND_REMAP:
      return bandModeIs(NIMBARA_BAND_MODE_NOISE);
    case NIMBARA_BAND_OFFSET:
      return bandModeIs(NIMBARA_BAND_MODE_NOISE) && data.GetBool(NIMBARA_BAND_REMAP, false);
    case NIMBARA_FLOW_SHADER:
      return flowModeIs(NIMBARA_FLOW_MODE_SHADER);
    case NIMBARA_FLOW_SCALE:
    case NIMBARA_FLOW_ITERATIONS:
      return flowModeIs(NIMBARA_FLOW_MODE_TURBULENCE) || flowModeIs(NIMBARA_FLOW_MODE_CURL);
    case NIMBARA_FLOW_OCTAVES:
    case NIMBARA_ANIMATION_SPEED:
      return flowModeIs(NIMBARA_FLOW_MODE_TURBULENCE);
    case NIMBARA_CURL_OFFSET:
      return flowModeIs(NIMBARA_FLOW_MODE_CURL);
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------------------
// Overlay shader

void NimbaraShader::createOverlayShader() {
  overlayShader = ShaderNode::Create(OVERLAY_SHADER_TYPE);
  if (overlayShader) writeOverlayKnots(kOverlayCreationColor);
  overlayGradientReady = 1;
}

void NimbaraShader::writeOverlayKnots(const Color& knot0Color) {
  GenericData value;
  if (!overlayShader.GetParameter(OverlayGradientId(), value, 0)) return;
  Gradient g = value.GetGradientWritable(CUSTOMDATATYPE_GRADIENT);
  if (!g) return;
  GradientKnot k0 = g.GetKnot(0);
  k0.col = knot0Color;
  k0.pos = 0;
  g.SetKnot(0, k0);
  GradientKnot k1 = g.GetKnot(1);
  k1.col = Color(0, 0, 0);
  k1.pos = 0.5;
  g.SetKnot(1, k1);
  value.SetGradient(CUSTOMDATATYPE_GRADIENT, g);
  overlayShader.SetParameter(OverlayGradientId(), value, 0);
}

// ---------------------------------------------------------------------------------------
// Render preparation and release

INITRENDERRESULT NimbaraShader::prepareRender(ShaderNode node, const RenderSetup& setup) {
  // Reached again through the linked shader while preparing: the links form a cycle that the
  // host did not refuse. Failing here makes each shader on the cycle drop its link.
  if (preparing) return INITRENDERRESULT::UNKNOWNERROR;
  preparing = true;
  const INITRENDERRESULT result = prepareRenderState(node, setup);
  preparing = false;
  return result;
}

INITRENDERRESULT NimbaraShader::prepareRenderState(ShaderNode node, const RenderSetup& setup) {
  const ParameterContainer data = node.GetDataInstance();
  bandOctaves = data.GetFloat(NIMBARA_BAND_OCTAVES);
  brightness = data.GetFloat(NIMBARA_BRIGHTNESS);
  bandOffset = data.GetFloat(NIMBARA_BAND_OFFSET) * 0.2;
  bandRemap = data.GetBool(NIMBARA_BAND_REMAP);
  bandLacunarity = data.GetFloat(NIMBARA_BAND_LACUNARITY);
  gradient = data.GetData(NIMBARA_GRADIENT).GetGradient(CUSTOMDATATYPE_GRADIENT);
  bandMode = data.GetInt32(NIMBARA_BAND_MODE);
  contrast = data.GetFloat(NIMBARA_CONTRAST);
  // Not guarded: gamma 0 gives an infinite exponent, a negative gamma a negative one.
  inverseGamma = 1.0 / data.GetFloat(NIMBARA_GAMMA);
  saturation = data.GetFloat(NIMBARA_SATURATION);

  overlayColor = data.GetVector(NIMBARA_OVERLAY_COLOR);
  const bool linearColors =
      setup.linearWorkflow() && setup.colorProfile() == 0 &&
      !(setup.colorSpaceActive() && ColorSpaceKeepsColors(setup.colorSpace()));
  if (linearColors)
    overlayColor = TransformColor(overlayColor, COLORSPACETRANSFORMATION::SRGB_TO_LINEAR);
  overlayStrength = data.GetFloat(NIMBARA_OVERLAY_STRENGTH);
  if (overlayShader) writeOverlayKnots(overlayColor);

  InitFbm(fbmTable, kFbmOctaves, bandLacunarity, kFbmH);

  flowStrength = data.GetFloat(NIMBARA_FLOW_STRENGTH);
  flowMode = data.GetInt32(NIMBARA_FLOW_MODE);
  flowIterations = data.GetInt32(NIMBARA_FLOW_ITERATIONS);
  flowScale = data.GetFloat(NIMBARA_FLOW_SCALE);
  if (0.01 > flowScale) flowScale = 0.01;  // a NaN scale stays as it is
  flowOctaves = data.GetFloat(NIMBARA_FLOW_OCTAVES);
  mirrorMode = data.GetInt32(NIMBARA_MIRROR);
  curlOffset = data.GetVector(NIMBARA_CURL_OFFSET);
  animationSpeed = data.GetFloat(NIMBARA_ANIMATION_SPEED);

  renderDocument = setup.document();
  Float numerator = 0, denominator = 1;
  GetDocumentTime(renderDocument, numerator, denominator);
  const Float seconds = denominator == 0 ? 0.0 : numerator / denominator;
  animationTime = seconds * animationSpeed;
  planetFlow.prepare(data, numerator, denominator,
                     FlowStage{flowStrength, flowMode, flowScale, flowOctaves, flowIterations,
                               mirrorMode, curlOffset, animationTime});
  stormField.prepare(data, linearColors, planetFlow.settings());
  bandAxis = data.GetInt32(NIMBARA_BAND_AXIS);
  streaks.prepare(data, planetFlow.settings());

  ShaderNode linked = data.GetLink(NIMBARA_FLOW_SHADER);
  // A link to this very node would sample itself without end: it counts as no link.
  if (linked == node) linked = ShaderNode();
  // Preparations of a shader that is no longer linked are released now: the count only
  // ever refers to the shader held in flowShader.
  if (!(linked == flowShader)) releaseFlowShader();
  flowShader = linked;
  INITRENDERRESULT result = INITRENDERRESULT::OK;
  if (flowShader) {
    const Int32 prepared = flowShader.InitRender(setup);
    if (prepared == static_cast<Int32>(INITRENDERRESULT::OK)) {
      ++flowShaderRenderCount;
    } else {
      // A shader that failed to prepare is neither sampled nor released for this render;
      // the flow runs as without a link and the host learns why.
      releaseFlowShader();
      flowShader = ShaderNode();
      result = RenderResultOf(prepared);
    }
  }

  if (overlayShader) {
    overlayShader.InitRender(setup);
    ++overlayShaderRenderCount;
  }
  // A failed preparation is released by no one: the overlay's preparation of this call is
  // released before the failure is reported, so that every count balances.
  if (result != INITRENDERRESULT::OK && overlayShader && overlayShaderRenderCount > 0) {
    overlayShader.FreeRender();
    --overlayShaderRenderCount;
  }
  return result;
}

void NimbaraShader::releaseFlowShader() {
  if (!flowShader) {
    flowShaderRenderCount = 0;
    return;
  }
  for (; flowShaderRenderCount > 0; --flowShaderRenderCount) flowShader.FreeRender();
}

void NimbaraShader::releaseOverlayShader() {
  if (!overlayShader) return;
  for (; overlayShaderRenderCount > 0; --overlayShaderRenderCount) overlayShader.FreeRender();
}

void NimbaraShader::releaseRender(ShaderNode) {
  releaseFlowShader();
  releaseOverlayShader();
}

// ---------------------------------------------------------------------------------------
// Flow stage

Float NimbaraShader::flow(SampleContext& context) const {
  Float u = context.position.x;
  Float v = context.position.y;
  const Float w = context.position.z;
  if (!(flowStrength > 0)) return v;

  if (flowMode == NIMBARA_FLOW_MODE_SHADER) {
    v = Fold(mirrorMode, v);
    u = Fold(mirrorMode, u);
    // The linked shader and, later in this sample, the overlay see the folded position.
    context.position.x = u;
    context.position.y = v;
    const Float g = flowShader ? flowShader.Sample(context).y : 0.0;
    return v + (g - v) * flowStrength;
  }

  // A flow space, a seed, a drift, a flow profile or a loop: the planet flow runs the passes
  // instead.
  if (planetFlow.changesFlow()) return planetFlow.flowV(u, v, w);
  for (Int32 pass = 0; pass < flowIterations; ++pass) {
    v = Fold(mirrorMode, v);
    u = Fold(mirrorMode, u);
    const Vector p(u, v, w);
    const FlowTarget t =
        flowMode == NIMBARA_FLOW_MODE_TURBULENCE
            ? TurbulenceTarget(p, flowScale, flowOctaves, animationTime, NoiseAsIs())
            : CurlTarget(CurlDirection(p, flowScale, curlOffset, NoiseAsIs()), flowStrength);
    u = u + (t.u - u) * flowStrength;
    v = v + (t.v - v) * flowStrength;
  }
  return v;
}

// ---------------------------------------------------------------------------------------
// Sampling

namespace {

// The conversions on plain values, so that a sample keeps its colour in registers from the
// gradient lookup to the return.
struct Hsv {
  Float h, s, v;
};

inline Hsv HsvOf(Float r, Float g, Float b) {
  Float maxc = r;
  if (g > maxc) maxc = g;
  if (b > maxc) maxc = b;
  Float minc = r;
  if (g < minc) minc = g;
  if (b < minc) minc = b;
  if (!(maxc > 0)) return Hsv{0, 0, 0};
  // Both quotients only need the extremes: issued together, the second division does not
  // wait for the first and the branch on s. A d of exactly 0 means minc == maxc > 0, so s is
  // 0 and the near-grey return comes before i is used: its 1 / 0 needs no test.
  const Float d = maxc - minc;
  const Float i = 1 / d;
  const Float s = 1 - minc / maxc;
  // Near-grey colours keep their smallest channel as the value.
  if (s < 0.001) return Hsv{0, 0, minc};
  Float h;
  if (r == maxc) {
    h = (g - b) * i;
  } else if (g == maxc) {
    h = (b - r) * i + 2;
  } else {
    h = (r - g) * i + 4;
  }
  Float hue = h / 6;
  if (hue < 0) hue += 1;
  return Hsv{hue, s, maxc};
}

inline Color RgbOf(const Hsv& hsv) {
  const Float s = hsv.s, v = hsv.v;
  if (s < 0.001) return Color(v, v, v);
  const Float h = hsv.h == 1 ? 0.0 : hsv.h;
  const Float x = 6 * h;
  // Kept as a float: NaN and huge hues pick the default sector. For the hues of [0, 1)
  // truncation is the floor, in fewer steps; -0 becomes +0 there, which changes neither
  // sector nor channels (f then only enters as 1 - s f and 1 - s (1 - f)).
  const Float n = x >= 0 && x < 6 ? static_cast<Float>(static_cast<int>(x)) : std::floor(x);
  const Float f = x - n;
  const Float p = v * (1 - s);
  const Float q = v * (1 - s * f);
  const Float t = v * (1 - s * (1 - f));
  if (n == 1) return Color(q, v, p);
  if (n == 2) return Color(p, v, t);
  if (n == 3) return Color(p, q, v);
  if (n == 4) return Color(t, p, v);
  if (n == 5) return Color(v, p, q);
  return Color(v, t, p);
}

}  // namespace

Vector NimbaraShader::rgbToHsv(const Color& rgb) {
  const Hsv hsv = HsvOf(rgb.x, rgb.y, rgb.z);
  return Vector(hsv.h, hsv.s, hsv.v);
}

Color NimbaraShader::hsvToRgb(const Vector& hsv) {
  return RgbOf(Hsv{hsv.x, hsv.y, hsv.z});
}

Color NimbaraShader::sample(ShaderNode, SampleContext& given) const {
  // On the radius axis the stages see the angle and radius about the texture's centre, on a
  // copy: the caller's position stays the texture's.
  SampleContext polar;
  SampleContext& context = bandAxis == NIMBARA_BAND_AXIS_RADIUS ? RingContext(given, polar) : given;

  // The storms see the sample's own position, before any flow or mirror fold, so that their
  // ovals keep their shape; the flow then reads the position they moved.
  const Float u = context.position.x;
  const Float v = context.position.y;
  StormShift storm{u, v, 0, Color()};
  if (!stormField.empty()) storm = stormField.shift(u, v);
  // Without strength the flow stage hands on v as it is; that needs no call.
  Float vBand = storm.v;
  if (flowStrength > 0) {
    if (storm.moved) {
      context.position.x = storm.u;
      context.position.y = storm.v;
    }
    vBand = flow(context);
    // Only shader flow leaves its folded position in the context, for the overlay.
    if (storm.moved && flowMode != NIMBARA_FLOW_MODE_SHADER) {
      context.position.x = u;
      context.position.y = v;
    }
  }
  const Float w = context.position.z;

  Float band;
  if (bandMode == NIMBARA_BAND_MODE_NOISE) {
    // The unseeded point is built in the call's argument slots: a copy of a point built first
    // would reload it in wider pieces than it was stored in.
    band = std::abs(planetFlow.settings().seedActive()
                        ? Fbm(fbmTable, planetFlow.seededBandPoint(vBand, w), bandOctaves)
                        : Fbm(fbmTable, 0, vBand, w, bandOctaves));
    if (bandRemap) {
      Float x = band + bandOffset;
      if (x < -1) x = -1;
      if (x > 1) x = 1;
      band = x * 2.5 - 0.75;
    }
  } else {
    band = vBand;
  }
  if (streaks.active()) band = band + streaks.at(u, vBand, w);

  // The host calls that do not need the band come after the noise is issued, so that they
  // run while it is computed and the next sample's noise is not queued behind them.
  Color looked;
  Color overlay;
  {
    RenderSetup setup;  // the host's default state, private to this call
    // The gradient follows the document being rendered; the active one only stands in when
    // the render was prepared without a document.
    setup.setDocument(renderDocument != nullptr ? renderDocument : GetActiveDocument());
    // Declared after setup, so it is released first.
    Result<GradientRenderData> renderData = Gradient::PrepareRenderData(gradient, setup);
    if (!renderData) return Color(0, 0, 0);
    if (overlayShader) overlay = overlayShader.Sample(context);
    looked = renderData.value().CalcGradientPixel(band);
  }
  // The colour stays in three values from here to the return.
  Float r = looked.x, g = looked.y, b = looked.z;
  if (storm.weight > 0) {
    const Float keep = 1 - storm.weight;
    r = r * keep + storm.color.x * storm.weight;
    g = g * keep + storm.color.y * storm.weight;
    b = b * keep + storm.color.z * storm.weight;
  }

  if (overlayShader) {
    r = r + overlayStrength * overlay.x;
    g = g + overlayStrength * overlay.y;
    b = b + overlayStrength * overlay.z;
  }

  // At the defaults the steps that change nothing are left out, which shortens the chain
  // from the lookup to the return: x * 1 is x, and x + 0 is x because the sums before it
  // are never -0.
  if (contrast != 0) {
    const Float k = 1 + contrast;
    r = (r - 0.5) * k;
    g = (g - 0.5) * k;
    b = (b - 0.5) * k;
  } else {
    r = r - 0.5;
    g = g - 0.5;
    b = b - 0.5;
  }
  r = r + 0.5;
  g = g + 0.5;
  b = b + 0.5;
  if (brightness != 0) {
    r = r + brightness;
    g = g + brightness;
    b = b + brightness;
  }

  Hsv hsv = HsvOf(r, g, b);
  Float s = hsv.s + hsv.s * saturation;
  if (s < 0) s = 0;
  if (s > 1) s = 1;
  hsv.s = s;
  const Color toned = RgbOf(hsv);

  // pow(x, 1) is x bit for bit except for NaNs, which it returns quiet and positive (the
  // NaN of 0 / 0 is negative on x86), so only those still go through pow at gamma 1.
  const auto gamma = [this](Float x) {
    return inverseGamma == 1 && x == x ? x : nbmath::pow(x, inverseGamma);
  };
  return Color(gamma(toned.x), gamma(toned.y), gamma(toned.z));
}
