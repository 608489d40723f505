// The document settings: linear workflow, colour profile, frame rate and time, as a preset's
// [document] table and the command line's document options give them.
#pragma once

#include <cstdint>
#include <optional>

#include "host/host.h"

namespace nrender {

// Each setting is optional: a later DocumentSettings replaces only what it gives, and what
// none gives keeps the document's default.
struct DocumentSettings {
  std::optional<bool> linearWorkflow;
  std::optional<int32_t> colorProfile;
  std::optional<double> fps;
  // The time in seconds, or as a frame number (over fps) when `timeIsFrame`.
  std::optional<double> time;
  bool timeIsFrame = false;

  // Takes over what `later` gives.
  void update(const DocumentSettings& later);
  // The document of these settings: linear workflow on, colour profile 0 (sRGB), 30 fps and
  // frame 0 for those not given.
  host::Document document() const;
};

// Sets the document's time to `frame` over its frame rate.
void setFrame(host::Document& document, double frame);

}  // namespace nrender
