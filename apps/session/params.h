// Parameter values checked against a module's description: parsing, range checks, symbol
// suggestions and display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/objects.h"
#include "host/resource.h"

namespace nrender {

// A value as the user wrote it: a --set string, or a TOML value of a preset.
using RawValue = std::variant<std::string, int64_t, double, bool, std::vector<double>>;

// What a shader link parameter is set to.
struct LinkTarget {
  enum class Kind { Color, Image, Preset };
  Kind kind = Kind::Color;
  HostVector color{1, 1, 1};
  std::filesystem::path file;  // image or preset, already resolved against the base folder
};

// A checked value for one parameter: `data` for plain types, `link` for shader links.
struct ParamValue {
  HostData data;
  std::optional<LinkTarget> link;
  std::string note;  // one line about a value kept unchecked; empty for none
};

// The parameter named `symbol`. A UsageError "WHERE: ..." names the closest known symbols
// when there is none; `where` says where the symbol came from.
const host::ParamDesc& findParameter(const host::Description& description, std::string_view symbol,
                                     const std::string& where);
// The same for a name typed by hand (--set): the symbol in any case, and without the
// NIMBARA_ prefix (flow_strength) where that names one parameter only.
const host::ParamDesc& findTypedParameter(const host::Description& description,
                                          std::string_view name, const std::string& where);

// Checks `raw` against the parameter's type, range and choices; a UsageError "WHERE: ..."
// refuses it. Relative files in a link target are resolved against `baseDir`. `unchecked`
// keeps a value of the right type that lies outside the range or the choices, with a note
// saying so, and accepts NaN and infinity written as nan, inf or -inf; the type is checked
// either way.
ParamValue convertValue(const host::ParamDesc& param, const RawValue& raw,
                        const std::filesystem::path& baseDir, bool unchecked,
                        const std::string& where);

// "color:R,G,B", "image:PATH" or "preset:FILE"; a UsageError "WHERE: ..." otherwise.
LinkTarget parseLinkTarget(std::string_view target, const std::filesystem::path& baseDir,
                           const std::string& where);

// Strict number parsing: the whole text, finite values only.
bool parseDouble(std::string_view text, double& out);
bool parseInt(std::string_view text, int64_t& out);
// Comma-separated numbers ("X,Y,Z") into `out`.
bool parseNumberList(std::string_view text, std::vector<double>& out);

// The gradient parameters a preset gives as knots, each under its own array of tables.
struct GradientKey {
  const char* key;     // "gradient": [[gradient]]
  const char* symbol;  // the parameter
};
inline constexpr GradientKey kGradientKeys[] = {{"gradient", "NIMBARA_GRADIENT"},
                                                {"flow_profile", "NIMBARA_FLOW_PROFILE"}};
// The key of a gradient parameter's table; "gradient" for one not listed.
inline const char* gradientKeyOf(std::string_view symbol) {
  for (const GradientKey& g : kGradientKeys) {
    if (symbol == g.symbol) return g.key;
  }
  return kGradientKeys[0].key;
}

// Gradient interpolation by name ("linear", "smoothknot", ...); false for an unknown one.
bool interpolationFromName(std::string_view name, int32_t& out);
std::string interpolationNames();
// The name of an interpolation value; empty for an unknown one.
std::string interpolationName(int32_t value);

// Levenshtein distance, case-insensitive.
size_t editDistance(std::string_view a, std::string_view b);
// Up to `count` symbols of the description closest to `symbol`, nearest first.
std::vector<std::string> closestSymbols(const host::Description& description,
                                        std::string_view symbol, size_t count);

// Whether the parameter holds a value the user can set (not a group or separator).
bool isValueParameter(const host::ParamDesc& param);

// Display forms for the parameter list.
std::string formatValue(const host::ParamDesc& param, const HostData* value);
std::string formatRange(const host::ParamDesc& param);
// The slider's range (MINSLIDER/MAXSLIDER), "-" when the description gives none.
std::string formatSliderRange(const host::ParamDesc& param);
// A choice's symbol without its parameter's prefix: CURL for NIMBARA_FLOW_MODE_CURL.
std::string choiceShortName(const host::ParamDesc& param, const host::ParamChoice& choice);
// How a preset writes a choice: its short name in lower case ("curl"); where that would read
// back as something else (a number, another choice) its symbol, else its number.
std::string choiceText(const host::ParamDesc& param, const host::ParamChoice& choice);
std::string formatNumber(double v);

}  // namespace nrender
