#include "nimbara.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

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

constexpr Float kPi = 3.14159265358979323846;
// Radius of the wrapped flow's cylinder: one turn of u is one unit, as across the texture.
constexpr Float kCylinderRadius = 1 / (2 * kPi);
// Radius of the sphere flow's sphere: pole to pole is one unit, as down the texture.
constexpr Float kSphereRadius = 1 / kPi;
// Mean of one octave of the host's absolute turbulence with time, measured over 4e6 points.
constexpr Float kTurbulenceOctaveMean = 0.2357;

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A coordinate in [0, 256), the period of the host's noise lattice, so every offset gives a
// different domain and none loses precision.
Float SeedCoordinate(uint64_t& state) {
  return static_cast<Float>(SplitMix(state) >> 11) * 0x1p-53 * 256;
}

// The storm grid: cells by latitude (rows, v) and longitude (columns, u).
constexpr Int32 kStormRows = 32;
constexpr Int32 kStormColumns = 64;
constexpr Int32 kMaxStorms = 1000;
// Candidates drawn for one scattered storm before it is left out.
constexpr Int32 kStormTries = 16;
// Two storms may overlap by this fraction of the sum of their radii.
constexpr Float kStormOverlap = 0.1;
// The colour shift is whole out to this fraction of the radius and fades to none at the edge
// (smoothly in the square of the radius, which needs no root).
constexpr Float kStormCore = 0.5;
constexpr Float kStormCoreSquared = kStormCore * kStormCore;
// A unit of u is twice as long as a unit of v, as around the equator against pole to pole.
constexpr Float kMapWidth = 2;
constexpr uint64_t kStormSalt = 0x53746F726D73ull;

Float Unit(uint64_t& state) {
  return static_cast<Float>(SplitMix(state) >> 11) * 0x1p-53;
}

// Offset in u to the nearest image, in [-1/2, 1/2], of d in (-1, 1): the difference of two
// u in [0, 1). Without floor, which is a library call on plain x86-64.
Float NearestImage(Float d) {
  if (d > 0.5) return d - 1;
  if (d < -0.5) return d + 1;
  return d;
}

Int32 StormRow(Float v) {
  const Float x = v * kStormRows;
  if (!(x >= 0)) return 0;
  if (x >= kStormRows - 1) return kStormRows - 1;
  return static_cast<Int32>(x);  // truncation is floor here
}

// Of u in [0, 1]: 1 itself, which rounding can give, falls into the last column.
Int32 StormColumn(Float u) {
  const Int32 c = static_cast<Int32>(u * kStormColumns);
  return c < kStormColumns ? c : kStormColumns - 1;
}

Float SmoothStep(Float a, Float b, Float x) {
  Float t = (x - a) / (b - a);
  if (t < 0) t = 0;
  if (t > 1) t = 1;
  return t * t * (3 - 2 * t);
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
  data.SetInt32(NIMBARA_FLOW_SPACE, NIMBARA_FLOW_SPACE_TEXTURE);
  data.SetInt32(NIMBARA_SEED, 0);
  data.SetFloat(NIMBARA_DRIFT_SPEED, 0);
  data.SetFloat(NIMBARA_DRIFT_JETS, 6);
  data.SetInt32(NIMBARA_STORM_COUNT, 0);
  data.SetFloat(NIMBARA_STORM_LATITUDE_MIN, -40);
  data.SetFloat(NIMBARA_STORM_LATITUDE_MAX, 40);
  data.SetFloat(NIMBARA_STORM_SIZE, 0.03);
  data.SetFloat(NIMBARA_STORM_SIZE_SPREAD, 0.5);
  data.SetFloat(NIMBARA_STORM_ASPECT, 2);
  data.SetFloat(NIMBARA_STORM_SWIRL, 3);
  data.SetVector(NIMBARA_STORM_COLOR, Vector(1, 1, 1));
  data.SetFloat(NIMBARA_STORM_COLOR_STRENGTH, 0.6);
  data.SetBool(NIMBARA_MAIN_STORM, false);
  data.SetFloat(NIMBARA_MAIN_STORM_U, 0.5);
  data.SetFloat(NIMBARA_MAIN_STORM_V, 0.62);
  data.SetFloat(NIMBARA_MAIN_STORM_SIZE, 0.06);
  data.SetVector(NIMBARA_MAIN_STORM_COLOR, Vector(0.75, 0.32, 0.18));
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
  preparePlanet(data, seconds);
  prepareStorms(data, linearColors);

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
  return result;
}

void NimbaraShader::preparePlanet(const ParameterContainer& data, Float seconds) {
  flowSpace = data.GetInt32(NIMBARA_FLOW_SPACE);
  const Int32 seed = data.GetInt32(NIMBARA_SEED);
  driftTime = seconds * data.GetFloat(NIMBARA_DRIFT_SPEED);
  driftJets = data.GetFloat(NIMBARA_DRIFT_JETS);

  bandSeeded = seed != 0;
  bandSeedOffset = Vector();
  flowSeedOffset = Vector();
  if (bandSeeded) {
    uint64_t state = static_cast<uint32_t>(seed);
    // The band noise's y is the latitude: the seed moves x and z only.
    bandSeedOffset.x = SeedCoordinate(state);
    bandSeedOffset.z = SeedCoordinate(state);
    flowSeedOffset.x = SeedCoordinate(state);
    flowSeedOffset.y = SeedCoordinate(state);
    flowSeedOffset.z = SeedCoordinate(state);
  }
  planetFlow = flowSpace == NIMBARA_FLOW_SPACE_WRAPPED || flowSpace == NIMBARA_FLOW_SPACE_SPHERE ||
               bandSeeded || driftTime != 0;

  // The sphere's turbulence is centred, so that its mean does not drift everything towards one
  // point; the host sums octaves of amplitude 2^-i, the last one weighted by the fraction.
  sphereTurbulenceMean = 0;
  if (flowOctaves > 0) {
    const Float octaves = flowOctaves < 32 ? flowOctaves : 32;
    Float amplitude = 1;
    for (Int32 i = 0; i + 1 <= octaves; ++i, amplitude *= 0.5) sphereTurbulenceMean += amplitude;
    sphereTurbulenceMean += (octaves - std::floor(octaves)) * amplitude;
    sphereTurbulenceMean *= kTurbulenceOctaveMean;
  }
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

  if (planetFlow) return planetFlowV(u, v, w);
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
// Flow on the planet: the wrapped and sphere spaces, the seed and the zonal drift.
//
// texture  the passes above at the drifted u, the seed's offset added to every noise point.
// wrapped  the noise is read on a cylinder, (R cos 2piu, v, w + R sin 2piu) with R = 1 / 2pi,
//          u is folded modulo 1 and pulled by s Tu instead of s (Tu - u): every pass's inputs
//          are periodic in u.
// sphere   the noise is read on the sphere the map covers, radius 1 / pi plus w along z; the
//          point moves along the tangent part of a 3D flow vector and v' is its colatitude
//          over pi. No seam and no pole: every pass is a continuous map of the sphere.

// Three centred turbulence values, all with time, so the animation moves every direction.
Vector NimbaraShader::sphereTurbulenceAt(const Vector& p) const {
  const Float k = TurbulenceFactor(flowScale);
  const Vector& o = flowSeedOffset;
  const auto at = [&](Float dx, Float dy, Float dz) {
    return Turbulence(p * k + (o + Vector(dx, dy, dz)), animationTime, flowOctaves, true) -
           sphereTurbulenceMean;
  };
  return Vector(at(0, 0, 0), at(37.3, 101.7, 59.1), at(173.9, 71.3, 211.7));
}

// The fold of u on the cylinder: of u modulo 1, so it is the same for u and u + 1.
Float NimbaraShader::wrappedFold(Float u) const {
  if (mirrorMode != NIMBARA_MIRROR_LINEAR && mirrorMode != NIMBARA_MIRROR_CURVED) return u;
  return Fold(mirrorMode, u - std::floor(u));
}

// The folds on the sphere, through colatitude v and longitude u: the v fold is about the
// equator, the u fold about the plane of the meridians u = 0 and u = 1/2 (the half u > 1/2
// onto the other). The linear folds are plain reflections.
void NimbaraShader::sphereFold(Vector& p) const {
  if (mirrorMode == NIMBARA_MIRROR_LINEAR) {
    p.y = std::fabs(p.y);
    p.z = std::fabs(p.z);
    return;
  }
  if (mirrorMode != NIMBARA_MIRROR_CURVED) return;
  const Float ring = std::sqrt(p.x * p.x + p.z * p.z);
  const Float v = Fold(mirrorMode, nbmath::atan2(ring, p.y) / kPi);
  Float u = nbmath::atan2(p.z, p.x) / (2 * kPi);
  if (u < 0) u += 1;
  u = Fold(mirrorMode, u);
  const Float sinV = nbmath::sin(v * kPi);
  p = Vector(sinV * nbmath::cos(2 * kPi * u), nbmath::cos(v * kPi),
             sinV * nbmath::sin(2 * kPi * u));
}

Float NimbaraShader::planetFlowV(Float u, Float v, Float w) const {
  if (flowIterations < 1) return v;
  // Zonal drift: the flow's domain turns east by the jet speed of the latitude.
  if (driftTime != 0) u = u - driftTime * nbmath::cos(driftJets * kPi * (v - 0.5));
  if (flowSpace == NIMBARA_FLOW_SPACE_SPHERE) return sphereFlowV(u, v, w);
  const bool wrapped = flowSpace == NIMBARA_FLOW_SPACE_WRAPPED;
  const NoiseMovedBy seeded{flowSeedOffset};
  for (Int32 pass = 0; pass < flowIterations; ++pass) {
    v = Fold(mirrorMode, v);
    u = wrapped ? wrappedFold(u) : Fold(mirrorMode, u);
    const Vector p = wrapped ? Vector(kCylinderRadius * nbmath::cos(2 * kPi * u), v,
                                      w + kCylinderRadius * nbmath::sin(2 * kPi * u))
                             : Vector(u, v, w);
    const FlowTarget t =
        flowMode == NIMBARA_FLOW_MODE_TURBULENCE
            ? TurbulenceTarget(p, flowScale, flowOctaves, animationTime, seeded)
            : CurlTarget(CurlDirection(p, flowScale, curlOffset, seeded), flowStrength);
    u = wrapped ? u + t.u * flowStrength : u + (t.u - u) * flowStrength;
    v = v + (t.v - v) * flowStrength;
  }
  return v;
}

Float NimbaraShader::sphereFlowV(Float u, Float v, Float w) const {
  const Float sinV = nbmath::sin(v * kPi);
  Vector p(sinV * nbmath::cos(2 * kPi * u), nbmath::cos(v * kPi), sinV * nbmath::sin(2 * kPi * u));
  // A displacement of d texture units is d / radius radians on the unit sphere.
  const Float step = flowStrength / kSphereRadius;
  for (Int32 pass = 0; pass < flowIterations; ++pass) {
    sphereFold(p);
    const Vector q(p.x * kSphereRadius, p.y * kSphereRadius, p.z * kSphereRadius + w);
    const Vector d = flowMode == NIMBARA_FLOW_MODE_TURBULENCE
                         ? sphereTurbulenceAt(q)
                         : CurlDirection(q, flowScale, curlOffset, NoiseMovedBy{flowSeedOffset}) *
                               (flowStrength * kCurlLength);
    const Vector tangent = d + p * -Dot(d, p);
    p = p + tangent * step;
    p = p * (1 / std::sqrt(Dot(p, p)));
  }
  return nbmath::atan2(std::sqrt(p.x * p.x + p.z * p.z), p.y) / kPi;
}

// ---------------------------------------------------------------------------------------
// Storms
//
// A storm is an oval about its centre (u, v): in its round frame, x = du * 2c / aspect and
// y = dv, with du the u offset to the nearest image and c the cosine of the latitude on the
// sphere (1 on the map), it is the disc of radius `size`. Inside it the latitude sampled
// turns about the centre by swirl * (1 - r^2)^2 (r the radius over size), so the belts wrap
// around it, and its colour is blended in, whole out to kStormCore and fading to the edge.

void NimbaraShader::prepareStorms(const ParameterContainer& data, bool linearColors) {
  storms.clear();
  stormSphere = flowSpace == NIMBARA_FLOW_SPACE_SPHERE;
  try {
    placeStorms(data, linearColors);
    gridStorms();
  } catch (const std::bad_alloc&) {
    storms.clear();  // without the memory the render goes on without storms
  }
}

// Shrinks a storm until its oval stays clear of the meridian opposite its centre and, on the
// sphere, of the poles, so that the nearest-image offsets are continuous inside it. False when
// it cannot be fitted.
bool NimbaraShader::fitStorm(Storm& storm, Float aspect) const {
  if (!std::isfinite(storm.u) || !std::isfinite(storm.v) || !std::isfinite(storm.size) ||
      !(storm.size > 0))
    return false;
  for (Int32 i = 0; i < 64; ++i, storm.size *= 0.9) {
    Float c = 1;
    if (stormSphere) {
      const Float top = storm.v - storm.size, bottom = storm.v + storm.size;
      if (!(top > 0 && bottom < 1)) continue;
      c = std::min(nbmath::sin(top * kPi), nbmath::sin(bottom * kPi));
    }
    if (aspect * storm.size < 0.45 * kMapWidth * c) {
      storm.kx = kMapWidth / (aspect * storm.size);
      storm.ky = 1 / storm.size;
      return true;
    }
  }
  return false;
}

void NimbaraShader::placeStorms(const ParameterContainer& data, bool linearColors) {
  const auto color = [&](Int32 id) {
    const Color c = data.GetVector(id);
    return linearColors ? TransformColor(c, COLORSPACETRANSFORMATION::SRGB_TO_LINEAR) : c;
  };
  const Float aspectSet = data.GetFloat(NIMBARA_STORM_ASPECT);
  const Float aspect = aspectSet > 0.01 ? aspectSet : 0.01;  // and NaN
  const Float swirlSet = data.GetFloat(NIMBARA_STORM_SWIRL);
  const Float swirl = std::isfinite(swirlSet) ? swirlSet : 0.0;
  const Float strengthSet = data.GetFloat(NIMBARA_STORM_COLOR_STRENGTH);
  const Float strength = strengthSet > 0 ? std::min(strengthSet, 2.0) : 0.0;  // and NaN

  // Placement ignores the drift, so the same storms are found in every frame.
  const auto clearOfOthers = [&](const Storm& s) {
    for (const Storm& t : storms) {
      const Float c = stormSphere ? nbmath::sin((s.v + t.v) * 0.5 * kPi) : 1.0;
      const Float x = NearestImage(s.u - t.u) * kMapWidth * c / aspect;
      const Float y = s.v - t.v;
      const Float reach = (s.size + t.size) * (1 - kStormOverlap);
      if (x * x + y * y < reach * reach) return false;
    }
    return true;
  };

  const Int32 count = std::clamp(data.GetInt32(NIMBARA_STORM_COUNT), 0, kMaxStorms);
  const bool main = data.GetBool(NIMBARA_MAIN_STORM);
  if (count == 0 && !main) return;
  storms.reserve(static_cast<size_t>(count) + 1);

  if (main) {
    const Float u = data.GetFloat(NIMBARA_MAIN_STORM_U);
    Storm s{u - std::floor(u),
            data.GetFloat(NIMBARA_MAIN_STORM_V),
            data.GetFloat(NIMBARA_MAIN_STORM_SIZE),
            0,
            0,
            swirl,
            strength,
            color(NIMBARA_MAIN_STORM_COLOR)};
    if (fitStorm(s, aspect)) storms.push_back(s);
  }

  Float latMin = data.GetFloat(NIMBARA_STORM_LATITUDE_MIN);
  Float latMax = data.GetFloat(NIMBARA_STORM_LATITUDE_MAX);
  if (latMin > latMax) std::swap(latMin, latMax);
  // v runs from the north pole (0) to the south pole (1).
  const Float vNorth = std::clamp((90 - latMax) / 180, 0.0, 1.0);
  const Float vSouth = std::clamp((90 - latMin) / 180, 0.0, 1.0);
  const Float size = data.GetFloat(NIMBARA_STORM_SIZE);
  const Float spread = std::clamp(data.GetFloat(NIMBARA_STORM_SIZE_SPREAD), 0.0, 1.0);
  const Color scatteredColor = color(NIMBARA_STORM_COLOR);
  const uint64_t seed = static_cast<uint32_t>(data.GetInt32(NIMBARA_SEED));
  for (Int32 i = 0; i < count; ++i) {
    // Each storm's candidates come from a hash of the seed and its index alone.
    uint64_t state = ((seed << 32) | static_cast<uint32_t>(i)) ^ kStormSalt;
    for (Int32 attempt = 0; attempt < kStormTries; ++attempt) {
      Storm s{};
      s.u = Unit(state);
      s.v = vNorth + (vSouth - vNorth) * Unit(state);
      s.size = size * (1 + spread * (2 * Unit(state) - 1));
      s.swirl = swirl;
      s.strength = strength;
      s.color = scatteredColor;
      if (fitStorm(s, aspect) && clearOfOthers(s)) {
        storms.push_back(s);
        break;
      }
    }
  }

  // Zonal drift: each storm travels with the band at its centre.
  if (driftTime != 0) {
    for (Storm& s : storms) {
      const Float u = s.u + driftTime * nbmath::cos(driftJets * kPi * (s.v - 0.5));
      if (std::isfinite(u)) s.u = u - std::floor(u);
    }
  }
}

void NimbaraShader::gridStorms() {
  constexpr size_t kCells = static_cast<size_t>(kStormRows) * kStormColumns;
  stormCellStart.assign(kCells + 1, 0);
  stormCellList.clear();
  if (storms.empty()) return;
  // Calls visit(cell, storm) for every cell a storm's oval may reach.
  const auto forEachCell = [this](auto&& visit) {
    for (size_t i = 0; i < storms.size(); ++i) {
      const Storm& s = storms[i];
      const Float top = s.v - s.size, bottom = s.v + s.size;
      const Int32 lastRow = StormRow(bottom);
      for (Int32 row = StormRow(top); row <= lastRow; ++row) {
        // The oval's widest reach within the row: at the row's latitude nearest the centre
        // and, on the sphere, nearest the pole.
        const Float a = row == 0 ? top : std::max(top, static_cast<Float>(row) / kStormRows);
        const Float b = row == kStormRows - 1
                            ? bottom
                            : std::min(bottom, static_cast<Float>(row + 1) / kStormRows);
        const Float c = stormSphere ? std::min(nbmath::sin(a * kPi), nbmath::sin(b * kPi)) : 1.0;
        const Float dy = (s.v < a ? a - s.v : s.v > b ? s.v - b : 0) * s.ky;
        const Float half = std::sqrt(std::max(0.0, 1 - dy * dy)) / (s.kx * c) * (1 + 1e-9) + 1e-12;
        Int32 first = static_cast<Int32>(std::floor((s.u - half) * kStormColumns));
        Int32 last = static_cast<Int32>(std::floor((s.u + half) * kStormColumns));
        if (last - first + 1 >= kStormColumns) first = 0, last = kStormColumns - 1;
        for (Int32 column = first; column <= last; ++column) {
          const Int32 wrapped = (column % kStormColumns + kStormColumns) % kStormColumns;
          visit(static_cast<size_t>(row * kStormColumns + wrapped), static_cast<uint32_t>(i));
        }
      }
    }
  };
  forEachCell([this](size_t cell, uint32_t) { ++stormCellStart[cell + 1]; });
  for (size_t cell = 0; cell < kCells; ++cell) stormCellStart[cell + 1] += stormCellStart[cell];
  stormCellList.resize(stormCellStart[kCells]);
  std::vector<uint32_t> fill(stormCellStart.begin(), stormCellStart.end() - 1);
  forEachCell([&](size_t cell, uint32_t storm) { stormCellList[fill[cell]++] = storm; });
}

NimbaraShader::StormShift NimbaraShader::stormShift(Float u, Float v) const {
  StormShift out{v, 0, Color()};
  const Float uw = u >= 0 && u < 1 ? u : u - std::floor(u);
  if (!(uw == uw) || !(v == v)) return out;
  const size_t cell = static_cast<size_t>(StormRow(v) * kStormColumns + StormColumn(uw));
  const uint32_t begin = stormCellStart[cell], end = stormCellStart[cell + 1];
  if (begin == end) return out;

  const Float c = stormSphere ? nbmath::sin(v * kPi) : 1.0;
  Float shift = 0, remaining = 1, weights = 0;
  Color tint;
  // Every storm sees the undistorted (u, v), so overlapping ones add up continuously.
  for (uint32_t k = begin; k < end; ++k) {
    const Storm& s = storms[stormCellList[k]];
    const Float x = NearestImage(uw - s.u) * s.kx * c;
    const Float dv = v - s.v;
    const Float y = dv * s.ky;
    const Float r2 = x * x + y * y;
    if (!(r2 < 1)) continue;
    const Float t = 1 - r2;
    const Float angle = s.swirl * (t * t);
    // The turned offset's v less the offset's: exactly 0 where the angle is.
    shift += (x * s.size) * nbmath::sin(angle) + dv * (nbmath::cos(angle) - 1);
    const Float weight = s.strength * (1 - SmoothStep(kStormCoreSquared, 1, r2));
    remaining *= 1 - weight;
    weights += weight;
    tint = tint + weight * s.color;
  }
  out.v = v + shift;
  if (weights > 0) {
    out.weight = 1 - remaining;
    out.color = tint / weights;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Sampling

Vector NimbaraShader::rgbToHsv(const Color& rgb) {
  const Float r = rgb.x, g = rgb.y, b = rgb.z;
  Float maxc = r;
  if (g > maxc) maxc = g;
  if (b > maxc) maxc = b;
  Float minc = r;
  if (g < minc) minc = g;
  if (b < minc) minc = b;
  if (!(maxc > 0)) return Vector(0, 0, 0);
  const Float s = 1 - minc / maxc;
  // Near-grey colours keep their smallest channel as the value.
  if (s < 0.001) return Vector(0, 0, minc);
  const Float d = maxc - minc;
  const Float i = d == 0 ? 0.0 : 1 / d;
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
  return Vector(hue, s, maxc);
}

Color NimbaraShader::hsvToRgb(const Vector& hsv) {
  const Float s = hsv.y, v = hsv.z;
  if (s < 0.001) return Color(v, v, v);
  const Float h = hsv.x == 1 ? 0.0 : hsv.x;
  const Float x = 6 * h;
  const Float n = std::floor(x);  // kept as a float: NaN and huge hues pick the default sector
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

Color NimbaraShader::sample(ShaderNode, SampleContext& context) const {
  RenderSetup setup;  // the host's default state, private to this call

  // Without strength the flow stage hands on v as it is; that needs no call.
  const Float vFlow = flowStrength > 0 ? flow(context) : context.position.y;
  const Float w = context.position.z;
  StormShift storm{vFlow, 0, Color()};
  if (!storms.empty()) storm = stormShift(context.position.x, vFlow);
  const Float vBand = storm.v;

  Float band;
  if (bandMode == NIMBARA_BAND_MODE_NOISE) {
    const Vector point =
        bandSeeded ? Vector(bandSeedOffset.x, vBand, w + bandSeedOffset.z) : Vector(0, vBand, w);
    band = std::abs(Fbm(fbmTable, point, bandOctaves));
    if (bandRemap) {
      Float x = band + bandOffset;
      if (x < -1) x = -1;
      if (x > 1) x = 1;
      band = x * 2.5 - 0.75;
    }
  } else {
    band = vBand;
  }

  // The gradient follows the document being rendered; the active one only stands in when
  // the render was prepared without a document.
  setup.setDocument(renderDocument != nullptr ? renderDocument : GetActiveDocument());
  // Declared after setup, so it is released first on every return.
  Result<GradientRenderData> renderData = Gradient::PrepareRenderData(gradient, setup);
  if (!renderData) return Color(0, 0, 0);
  Color c = renderData.value().CalcGradientPixel(band);
  if (storm.weight > 0) {
    const Float keep = 1 - storm.weight;
    c = c * keep + storm.color * storm.weight;
  }

  if (overlayShader) {
    const Color e = overlayShader.Sample(context);
    c = c + overlayStrength * e;
  }

  const Float k = 1 + contrast;
  c.x = ((c.x - 0.5) * k + 0.5) + brightness;
  c.y = ((c.y - 0.5) * k + 0.5) + brightness;
  c.z = ((c.z - 0.5) * k + 0.5) + brightness;

  Vector hsv = rgbToHsv(c);
  Float s = hsv.y + hsv.y * saturation;
  if (s < 0) s = 0;
  if (s > 1) s = 1;
  hsv.y = s;
  c = hsvToRgb(hsv);

  // pow(x, 1) is x bit for bit except for NaNs, which it returns quiet and positive (the
  // NaN of 0 / 0 is negative on x86), so only those still go through pow at gamma 1.
  const auto gamma = [this](Float x) {
    return inverseGamma == 1 && x == x ? x : nbmath::pow(x, inverseGamma);
  };
  c.x = gamma(c.x);
  c.y = gamma(c.y);
  c.z = gamma(c.z);
  return c;
}
