// The current settings of a node as a preset file (see preset.h) that reproduces them
// exactly: parameters that differ from the defaults (choices by their short names), the
// gradient when it differs (knot fields at their defaults left out), the flow-shader link,
// the document (its time when it is not 0) and the view given. Numbers are written in their
// shortest form that reads back as the same double; nan and inf as TOML's nan and inf.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/objects.h"
#include "host/resource.h"
#include "session/errors.h"
#include "session/params.h"
#include "session/preset.h"

namespace nrender {

struct PresetSource {
  const host::Description& description;
  const HostContainer& values;
  const HostContainer& defaults;
  // What each shader link parameter was last set to (files already absolute).
  const std::map<int32_t, LinkTarget>& links;
  const host::Document& document;
  std::string program;  // "nimbara-render 1.0.0", for the first comment line
  // The [view] table, in this order; empty for none.
  std::vector<ViewValue> view{};
};

// A preset longer than loadPreset reads (kMaxPresetBytes), which presetText refuses.
class PresetTooLong : public UsageError {
 public:
  using UsageError::UsageError;
};

// The preset; a UsageError (one line) when a value has no TOML form (text that is not UTF-8),
// a PresetTooLong when it could not be read back.
std::string presetText(const PresetSource& source);

}  // namespace nrender
