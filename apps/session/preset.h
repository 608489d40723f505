// Preset files (TOML):
//
//   [parameters]            symbols of the shader's description as keys
//   NIMBARA_FLOW_MODE = "NIMBARA_FLOW_MODE_CURL"
//   NIMBARA_CURL_OFFSET = [0.1, 0, 0]
//
//   [[gradient]]            optional: knots replacing the band gradient
//   color = [r, g, b]
//   position = 0.0
//   brightness = 1.0        optional
//   bias = 0.5              optional
//   interpolation = "linear"  optional, default "smoothknot"
//
//   [[flow_profile]]        optional: knots replacing the flow profile, keys as [[gradient]]
//
//   [document]              optional
//   linear_workflow = true
//   color_profile = 0
//   fps = 30
//   time = 0.0              seconds
//
//   [view]                  optional: the picture's view, as nimbara-render's options
//   view = "sphere"         (the option without its dashes, - as _) and their values:
//   size = "1024x1024"      text, numbers, true or false, and arrays of numbers for
//   light = [-1, 1, 1]      comma-separated lists
//   [rings]                 optional, read when the preset shades the ring disc (--rings)
//   opacity = 0.8           0 to 1 as seen face on; without it the colour's brightness
//
// Pictures written by nimbara-render carry their preset (a PNG iTXt chunk, an OpenEXR string
// attribute, keyword kPictureTextKey), so a .png or .exr file name loads that.
//
// Loading checks the syntax and the layout; parameter symbols and values are checked against
// the description when the preset is applied, with the location kept for the message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host_abi.h"
#include "session/document.h"
#include "session/params.h"

namespace nrender {

struct Location {
  std::filesystem::path file;
  uint32_t line = 0;
  uint32_t column = 0;

  // "FILE:LINE:COLUMN"
  std::string str() const;
};

struct PresetParameter {
  std::string symbol;
  RawValue value;
  Location key;    // of the symbol
  Location where;  // of the value
};

struct PresetKnot {
  HostVector color{0, 0, 0};
  double position = 0;
  double brightness = 1;
  double bias = 0.5;
  int32_t interpolation = HOST_GRADIENT_INTERP_SMOOTHKNOT;
};

// One option of the view: its key in [view] ("size", "exr_type") and its value, the
// option's text ("2048x1024", "-1,1,1", "30") or a switch. Which keys there are is the
// program's business; the session only carries them.
struct ViewValue {
  std::string key;
  std::variant<std::string, bool> value;
  std::string where;        // "FILE:LINE:COLUMN" of the value, or the option: "--size"
  bool fromPreset = false;  // read from a preset's [view] rather than given as an option
};

struct Preset {
  std::filesystem::path file;
  std::vector<PresetParameter> parameters;  // in file order
  std::optional<std::vector<PresetKnot>> gradient;
  std::optional<std::vector<PresetKnot>> flowProfile;
  DocumentSettings document;    // the time in seconds
  std::vector<ViewValue> view;  // in file order; empty: the preset sets no view
  // [rings] opacity: how much of what lies behind the ring disc it hides, seen face on.
  std::optional<double> ringOpacity;
};

// Presets are small; a longer file (or a device such as /dev/zero) is refused unread.
inline constexpr size_t kMaxPresetBytes = size_t{1} << 20;

// The picture text holding the preset, and the one naming the program that wrote it.
inline constexpr const char* kPictureTextKey = "nimbara-preset";
inline constexpr const char* kSoftwareTextKey = "Software";

// Whether loadPreset takes `file` for a picture (a .png or .exr name, in any case) rather than
// a preset file.
bool isPictureName(const std::filesystem::path& file);

// Reads a regular file of at most kMaxPresetBytes, or the preset a .png or .exr picture
// carries. A fault is a UsageError of one line: "FILE:LINE:COLUMN: what" (or "FILE: what").
Preset loadPreset(const std::filesystem::path& file);
// The same for preset text already read; `file` names it in messages.
Preset parsePreset(const std::filesystem::path& file, const std::string& text);

}  // namespace nrender
