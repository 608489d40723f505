// Helpers of the tests that drive the real module: looks of the flow and band parameters, and
// a host table entry that records where the module looks its band gradient up.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/objects.h"
#include "xnimbara.h"

namespace nbtest {

inline constexpr int32_t kTurbulence = NIMBARA_FLOW_MODE_TURBULENCE,
                         kShaderFlow = NIMBARA_FLOW_MODE_SHADER, kCurl = NIMBARA_FLOW_MODE_CURL;
inline constexpr int32_t kTexture = NIMBARA_FLOW_SPACE_TEXTURE,
                         kWrapped = NIMBARA_FLOW_SPACE_WRAPPED, kSphere = NIMBARA_FLOW_SPACE_SPHERE;

// A look: the parameters of the flow and the bands, and the planet's flow space, seed and
// drift. The defaults are those a new node has.
struct Look {
  const char* name;
  int32_t flowMode = kTurbulence;
  double strength = 0;
  int32_t mirror = 0;
  int32_t iterations = 1;
  double scale = 1;
  HostVector curlOffset{0, 0, 0};
  double animationSpeed = 0;
  int32_t bandMode = 0;
  bool remap = false;
  int32_t space = kTexture;
  int32_t seed = 0;
  double driftSpeed = 0;
};

// Writes every parameter of the look into the node; a remapped look has band offset 1.5.
void Apply(HostNode& node, const Look& look);

// What the recording gradient lookup saw, and what it answers (tests sample on one thread).
struct GradientLookups {
  std::vector<double> positions;     // the band positions, in the order of the lookups
  std::optional<HostVector> answer;  // returned instead of the gradient's colour
};

// Replaces the table's gradientCalcPixel by one that records into RecordedLookups(), which
// it clears.
void RecordGradientLookups(HostTable& table);
GradientLookups& RecordedLookups();

// Samples the node once and returns v', the one band position its gradient was looked up at
// (NaN, after a failed expectation, when there was not exactly one lookup).
double LookedUpPosition(HostNode* node, HostSampleContext& cx);

}  // namespace nbtest
