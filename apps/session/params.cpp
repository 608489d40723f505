/*
 * Turns text and typed preset values into data for a described parameter, and such data back into
 * text. convertValue binds the parameter, the raw value and its origin into a Check and picks a
 * converter by type; the converter settles the type first, then the range or the choices, and then
 * stores the result. A refusal leaves as a UsageError, while an out-of-range value kept unchecked
 * comes back with a note. Symbol lookup with suggestions and the display forms stand beside this.
 * choiceText mirrors the reading rules of convertLong, so the two must change together.
 */
#include "session/params.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "host/text.h"
#include "session/errors.h"

namespace nrender {

namespace {

using host::lower;

// The result points into the caller's text and lives no longer than it. The casts are needed
// because std::isspace is undefined for a negative char.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Text is put in quotes, so that a message tells the string '5' from the number 5.
std::string describe(const RawValue& raw) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return formatNumber(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::vector<double>& v) const {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + formatNumber(v[i]);
      return s + "]";
    }
  };
  return std::visit(Visitor{}, raw);
}

// " (nan and inf need --unchecked)" when `raw` is one of those words, else empty.
std::string nonFiniteHint(const RawValue& raw) {
  const auto* s = std::get_if<std::string>(&raw);
  if (s == nullptr) {
    const auto* d = std::get_if<double>(&raw);
    const auto* a = std::get_if<std::vector<double>>(&raw);
    const bool nonFinite = (d != nullptr && !std::isfinite(*d)) ||
                           (a != nullptr && !std::all_of(a->begin(), a->end(), [](double v) {
                              return std::isfinite(v);
                            }));
    return nonFinite ? " (nan and inf need --unchecked)" : "";
  }
  // Looks at each comma-separated part, so "1, NaN, 2" is caught at its second part. Without a
  // comma, substr(0, npos) takes all that is left, and the loop ends after it.
  for (std::string_view text = *s;;) {
    const size_t comma = text.find(',');
    const std::string t = lower(trim(text.substr(0, comma)));
    if (t == "nan" || t == "inf" || t == "+inf" || t == "-inf") {
      return " (nan and inf need --unchecked)";
    }
    if (comma == std::string_view::npos) return "";
    text.remove_prefix(comma + 1);
  }
}

std::string typeName(const host::ParamDesc& param) {
  return std::string(host::toString(param.type));
}

bool inRange(const host::ParamDesc& param, double v) {
  // NaN lies in no range, and an unbounded parameter has none to lie outside of.
  if (std::isnan(v)) return !param.min && !param.max;
  // Both bounds are inclusive and either may be absent: with a minimum of 0 and no maximum, 0
  // passes and -0.1 does not.
  return !(param.min && v < *param.min) && !(param.max && v > *param.max);
}

[[noreturn]] void refuse(const std::string& where, const std::string& why) {
  throw UsageError(where + ": " + why);
}

// One value being checked for one parameter; a refusal names where the value came from.
struct Check {
  // The reference members tie a Check to the arguments of the convertValue call that builds it, so
  // it must not be stored beyond that call.
  const host::ParamDesc& param;
  const RawValue& raw;
  bool unchecked;
  const std::string& where;

  [[noreturn]] void refuse(const std::string& why) const { nrender::refuse(where, why); }
};

// The values are checked against the description's range; unchecked, values outside of it
// are kept and the note returned says so.
std::string checkRange(const Check& c, const std::vector<double>& values,
                       const std::string& shown) {
  // A refusal names the first value outside the range, while the note for a kept value shows
  // `shown`, which for a vector is all three components.
  const auto outside =
      std::find_if(values.begin(), values.end(), [&](double v) { return !inRange(c.param, v); });
  if (outside == values.end()) return {};
  if (!c.unchecked) {
    c.refuse(formatNumber(*outside) + " is outside the range of " + c.param.symbol + " " +
             formatRange(c.param));
  }
  return c.param.symbol + " " + shown + " is outside its range " + formatRange(c.param) +
         "; stored unchecked";
}

std::string checkRange(const Check& c, double v) {
  return checkRange(c, {v}, formatNumber(v));
}

// "nan", "inf", "+inf" and "-inf" in any case; only unchecked values may be these.
bool parseNonFinite(std::string_view text, double& out) {
  const std::string t = lower(trim(text));
  if (t == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (t == "inf" || t == "+inf") {
    out = std::numeric_limits<double>::infinity();
  } else if (t == "-inf") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  return true;
}

// The strict parser rejects non-finite values, so the second attempt is the one way in for nan and
// inf, and it runs for unchecked values alone.
bool parseNumber(std::string_view text, bool unchecked, double& out) {
  return parseDouble(text, out) || (unchecked && parseNonFinite(text, out));
}

// An empty part fails, so "1,,2", "1,2," and an empty text are all refused. After a failure `out`
// still holds the numbers read before it, so callers must go by the return value.
bool parseNumbers(std::string_view text, bool unchecked, std::vector<double>& out) {
  out.clear();
  while (true) {
    const size_t comma = text.find(',');
    double v = 0;
    if (!parseNumber(text.substr(0, comma), unchecked, v)) return false;
    out.push_back(v);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// A TOML file can hold NaN and infinity only as the literals nan and inf.
bool toNumber(const RawValue& raw, bool unchecked, double& out) {
  if (const auto* s = std::get_if<std::string>(&raw)) return parseNumber(*s, unchecked, out);
  if (const auto* i = std::get_if<int64_t>(&raw)) {
    // A double holds whole numbers exactly up to 2^53 in magnitude; larger ones may be rounded
    // here.
    out = static_cast<double>(*i);
    return true;
  }
  if (const auto* d = std::get_if<double>(&raw)) {
    out = *d;
    return unchecked || std::isfinite(out);
  }
  // A bool or an array is not taken for a number.
  return false;
}

std::string choiceList(const host::ParamDesc& param) {
  std::string s;
  for (const host::ParamChoice& c : param.choices) {
    s += (s.empty() ? "" : ", ") + std::to_string(c.value) + " " + c.symbol;
  }
  return s;
}

ParamValue convertReal(const Check& c) {
  double v = 0;
  if (!toNumber(c.raw, c.unchecked, v)) {
    // The hint is left out for unchecked values, since those words would have been accepted there
    // and cannot be the cause.
    c.refuse(c.param.symbol + " (REAL) takes a number, not " + describe(c.raw) +
             (c.unchecked ? "" : nonFiniteHint(c.raw)));
  }
  ParamValue out;
  out.note = checkRange(c, v);
  out.data = HostData(v);
  return out;
}

// A number is tried before the choice names, so text that parses as a whole number is always taken
// as the value, even if a choice has that text as its short name.
ParamValue convertLong(const Check& c) {
  const host::ParamDesc& param = c.param;
  ParamValue out;
  int64_t v = 0;
  bool parsed = false;
  if (const auto* s = std::get_if<std::string>(&c.raw)) {
    const std::string_view text = trim(*s);
    parsed = parseInt(text, v);
    if (!parsed && !param.choices.empty()) {
      // The symbol or its short name, in any case: NIMBARA_FLOW_MODE_CURL, curl, Curl.
      const std::string wanted = lower(text);
      for (const host::ParamChoice& choice : param.choices) {
        if (lower(choice.symbol) == wanted || lower(choiceShortName(param, choice)) == wanted) {
          // The value comes from the description itself, so the width and choice checks below are
          // not needed.
          out.data = HostData(int32_t{choice.value});
          return out;
        }
      }
      c.refuse(describe(c.raw) + " is not a choice of " + param.symbol + " (" + choiceList(param) +
               ")");
    }
  } else if (const auto* i = std::get_if<int64_t>(&c.raw)) {
    v = *i;
    parsed = true;
  }
  // Doubles and bools end here too: 1.0 from a preset is refused just as the text "1.5" is for a
  // parameter without choices.
  if (!parsed) {
    c.refuse(param.symbol + " takes a whole number" +
             (param.choices.empty() ? std::string() : " or a choice's symbol") + ", not " +
             describe(c.raw));
  }
  // Applies to unchecked values as well, because the cast below could not keep the number:
  // 2147483648 is one too large.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    c.refuse(std::to_string(v) + " does not fit " + param.symbol + " (a 32-bit LONG)");
  }
  // Where there are choices, they alone decide; the parameter's min and max are not consulted.
  if (!param.choices.empty()) {
    const bool known =
        std::any_of(param.choices.begin(), param.choices.end(),
                    [v](const host::ParamChoice& choice) { return choice.value == v; });
    if (!known && !c.unchecked) {
      c.refuse(std::to_string(v) + " is not a choice of " + param.symbol + " (" +
               choiceList(param) + ")");
    }
    if (!known) {
      out.note = param.symbol + " " + std::to_string(v) + " is not one of its choices " +
                 formatRange(param) + "; stored unchecked";
    }
  } else {
    // Every 32-bit integer is exact as a double, so the comparison with the bounds loses nothing.
    out.note = checkRange(c, static_cast<double>(v));
  }
  out.data = HostData(static_cast<int32_t>(v));
  return out;
}

// Serves both vectors and colours, from text or from an array. The count is checked before any
// component is read, so v[0] to v[2] exist from there on.
ParamValue convertVector(const Check& c) {
  std::vector<double> v;
  bool parsed = false;
  if (const auto* s = std::get_if<std::string>(&c.raw)) {
    parsed = parseNumbers(*s, c.unchecked, v);
  } else if (const auto* a = std::get_if<std::vector<double>>(&c.raw)) {
    v = *a;
    // Holds an array to the same rule as text: nan and inf pass only when unchecked.
    parsed =
        c.unchecked || std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
  }
  if (!parsed || v.size() != 3) {
    c.refuse(c.param.symbol + " (" + typeName(c.param) + ") takes three numbers X,Y,Z, not " +
             describe(c.raw) + (c.unchecked ? "" : nonFiniteHint(c.raw)));
  }
  const std::string shown =
      formatNumber(v[0]) + "," + formatNumber(v[1]) + "," + formatNumber(v[2]);
  ParamValue out;
  out.note = checkRange(c, v, shown);
  out.data = HostData(HostVector{v[0], v[1], v[2]});
  return out;
}

bool parseBool(std::string_view text, bool& out) {
  const std::string t = lower(trim(text));
  if (t == "true" || t == "on" || t == "1") {
    out = true;
    return true;
  }
  if (t == "false" || t == "off" || t == "0") {
    out = false;
    return true;
  }
  return false;
}

ParamValue convertBool(const Check& c) {
  bool v = false;
  bool parsed = false;
  if (const auto* s = std::get_if<std::string>(&c.raw)) {
    parsed = parseBool(*s, v);
  } else if (const auto* b = std::get_if<bool>(&c.raw)) {
    v = *b;
    // Of the integers only 0 and 1 count as a bool; 2 goes on to the refusal, as does any double.
    parsed = true;
  } else if (const auto* i = std::get_if<int64_t>(&c.raw); i != nullptr && (*i == 0 || *i == 1)) {
    v = *i == 1;
    parsed = true;
  }
  if (!parsed) {
    c.refuse(c.param.symbol + " (BOOL) takes true/false/on/off/1/0, not " + describe(c.raw));
  }
  ParamValue out;
  out.data = HostData(v);
  return out;
}

struct InterpolationName {
  std::string_view name;
  int32_t value;
};

// Names must be in lower case, since the lookup lowers only the text it is given. The order here
// is also the order in which interpolationNames lists them.
constexpr InterpolationName kInterpolations[] = {
    {"smoothknot", HOST_GRADIENT_INTERP_SMOOTHKNOT},
    {"linear", HOST_GRADIENT_INTERP_LINEAR},
    {"none", HOST_GRADIENT_INTERP_NONE},
    {"cubic", HOST_GRADIENT_INTERP_CUBICKNOT},
    {"cubicbias", HOST_GRADIENT_INTERP_CUBICBIAS},
    {"linearknot", HOST_GRADIENT_INTERP_LINEARKNOT},
    {"expup", HOST_GRADIENT_INTERP_EXP_UP},
    {"expdown", HOST_GRADIENT_INTERP_EXP_DOWN},
};

}  // namespace

// On failure `out` keeps its old value. std::from_chars ignores the locale, so the decimal
// separator is always a point.
bool parseDouble(std::string_view text, double& out) {
  text = trim(text);
  if (text.empty()) return false;
  // std::from_chars does not accept a leading plus sign, so it is dropped first.
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text: "1.5x" stops at the x. The finite check is needed because
  // std::from_chars itself reads "inf" and "nan".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool parseInt(std::string_view text, int64_t& out) {
  text = trim(text);
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "1.5" stops at the point and is refused, and a number too large for 64 bits is reported
  // through `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

// Reads each part with parseDouble, so unlike parseNumbers it has no way to admit nan or inf.
// Numbers read before a bad part stay in `out`.
bool parseNumberList(std::string_view text, std::vector<double>& out) {
  out.clear();
  while (true) {
    const size_t comma = text.find(',');
    double v = 0;
    if (!parseDouble(text.substr(0, comma), v)) return false;
    out.push_back(v);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool interpolationFromName(std::string_view name, int32_t& out) {
  const std::string n = lower(trim(name));
  for (const InterpolationName& i : kInterpolations) {
    if (i.name == n) {
      out = i.value;
      return true;
    }
  }
  return false;
}

std::string interpolationNames() {
  std::string s;
  for (const InterpolationName& i : kInterpolations)
    s += (s.empty() ? "" : ", ") + std::string(i.name);
  return s;
}

std::string interpolationName(int32_t value) {
  for (const InterpolationName& i : kInterpolations) {
    if (i.value == value) return std::string(i.name);
  }
  return {};
}

// Keeps one row of the distance table: after pass i, row[j] is the distance between the first i
// characters of `a` and the first j of `b`. For "ab" and "b" the row goes from 0,1 to 1,1 to 2,1,
// so the distance is 1.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Saves the previous pass's value one column to the left, which the row itself has already
    // overwritten when a substitution needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = std::toupper(static_cast<unsigned char>(a[i - 1])) ==
                        std::toupper(static_cast<unsigned char>(b[j - 1]));
      // The three terms are a deletion, an insertion, and a match or substitution; before the
      // assignment row[j] still belongs to the previous pass.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool isValueParameter(const host::ParamDesc& param) {
  return !param.symbol.empty() && param.type != host::ParamType::Group &&
         param.type != host::ParamType::Separator;
}

std::vector<std::string> closestSymbols(const host::Description& description,
                                        std::string_view symbol, size_t count) {
  std::vector<std::pair<size_t, std::string>> scored;
  for (const host::ParamDesc& p : description.params) {
    if (isValueParameter(p)) scored.emplace_back(editDistance(symbol, p.symbol), p.symbol);
  }
  // The stable sort leaves equally distant symbols in the order of the description, so the
  // suggestions do not vary between runs.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < count; ++i) out.push_back(scored[i].second);
  return out;
}

namespace {

// The product prefix of every parameter symbol.
constexpr std::string_view kSymbolPrefix = "NIMBARA_";

// "unknown parameter NAME (closest: ...)", the closest found for `lookup`.
[[noreturn]] void unknownParameter(const host::Description& description, std::string_view name,
                                   std::string_view lookup, const std::string& where) {
  std::string error = "unknown parameter " + std::string(name);
  const std::vector<std::string> near = closestSymbols(description, lookup, 3);
  if (!near.empty()) {
    error += " (closest: ";
    for (size_t i = 0; i < near.size(); ++i) error += (i ? ", " : "") + near[i];
    error += ")";
  }
  refuse(where, error);
}

}  // namespace

// Matches through findSymbol alone, without trying the short forms. A symbol that belongs to a
// group or separator gets its own message, since suggesting similar names would hide the real
// cause.
const host::ParamDesc& findParameter(const host::Description& description, std::string_view symbol,
                                     const std::string& where) {
  const host::ParamDesc* p = description.findSymbol(symbol);
  if (p != nullptr && isValueParameter(*p)) return *p;
  if (p != nullptr)
    refuse(where, std::string(symbol) + " is a " + typeName(*p) + ", not a parameter");
  // Ends in a throw and is marked [[noreturn]], which is why no return follows.
  unknownParameter(description, symbol, symbol, where);
}

const host::ParamDesc& findTypedParameter(const host::Description& description,
                                          std::string_view name, const std::string& where) {
  const host::ParamDesc* exact = description.findSymbol(name);
  // An exact match wins at once, so it cannot become ambiguous; findParameter still refuses it if
  // it is a group or separator.
  if (exact != nullptr) return findParameter(description, name, where);
  const std::string wanted = lower(trim(name));
  // "Flow_Strength" is compared both as "flow_strength" and as "nimbara_flow_strength".
  const std::string prefixed = lower(kSymbolPrefix) + wanted;
  std::vector<const host::ParamDesc*> found;
  for (const host::ParamDesc& p : description.params) {
    if (!isValueParameter(p)) continue;
    const std::string symbol = lower(p.symbol);
    if (symbol == wanted || symbol == prefixed) found.push_back(&p);
  }
  if (found.size() == 1) return *found.front();
  // Two hits can arise when one symbol equals the typed name and another equals it with the prefix
  // added, or when symbols differ only in case.
  if (found.size() > 1) {
    std::string names;
    for (const host::ParamDesc* p : found) names += (names.empty() ? "" : " or ") + p->symbol;
    refuse(where, std::string(name) + " is ambiguous: " + names);
  }
  // Measures the distance with the prefix in place; otherwise its eight missing characters would
  // outweigh the actual typing error.
  const bool hasPrefix = wanted.rfind(lower(kSymbolPrefix), 0) == 0;
  unknownParameter(description, name, hasPrefix ? wanted : prefixed, where);
}

// Splits at the first colon only, so later ones stay in the path: "image:C:/a.png" gives the kind
// "image" and the file "C:/a.png". The kind is read in any case, and text without a colon matches
// no kind and is refused at the end.
LinkTarget parseLinkTarget(std::string_view target, const std::filesystem::path& baseDir,
                           const std::string& where) {
  const size_t colon = target.find(':');
  const std::string kind =
      colon == std::string_view::npos ? std::string() : lower(target.substr(0, colon));
  const std::string_view rest =
      colon == std::string_view::npos ? std::string_view() : target.substr(colon + 1);
  const std::string shown = "shader '" + std::string(target) + "'";
  LinkTarget out;
  if (kind == "color") {
    std::vector<double> c;
    // Colour components must be finite even for an unchecked parameter, because that flag is not
    // passed to this function.
    if (!parseNumberList(rest, c) || c.size() != 3) {
      refuse(where, shown + ": color takes three numbers, color:R,G,B");
    }
    out.kind = LinkTarget::Kind::Color;
    out.color = HostVector{c[0], c[1], c[2]};
    return out;
  }
  if (kind == "image" || kind == "preset") {
    if (rest.empty()) refuse(where, shown + ": " + kind + ": needs a file name");
    out.kind = kind == "image" ? LinkTarget::Kind::Image : LinkTarget::Kind::Preset;
    const std::filesystem::path file{std::string(rest)};
    // An absolute path, or any path when the base folder is empty, is kept as written. Whether the
    // file exists is not tested here.
    out.file = file.is_relative() && !baseDir.empty() ? baseDir / file : file;
    return out;
  }
  refuse(where, shown + " is not one of color:R,G,B, image:PATH or preset:FILE");
}

// Exactly one part of the result is filled: `link` for a shader link, `data` for the other types
// that can be set. The cases that end in refuse need no break, since it throws.
ParamValue convertValue(const host::ParamDesc& param, const RawValue& raw,
                        const std::filesystem::path& baseDir, bool unchecked,
                        const std::string& where) {
  const Check c{param, raw, unchecked, where};
  switch (param.type) {
    case host::ParamType::Real:
      return convertReal(c);
    case host::ParamType::Long:
      return convertLong(c);
    case host::ParamType::Bool:
      return convertBool(c);
    case host::ParamType::Vector:
    case host::ParamType::Color:
      return convertVector(c);
    case host::ParamType::String:
      if (const auto* s = std::get_if<std::string>(&raw)) {
        ParamValue out;
        out.data = HostData(*s);
        return out;
      }
      c.refuse(param.symbol + " (STRING) takes text, not " + describe(raw));
    case host::ParamType::ShaderLink: {
      const auto* s = std::get_if<std::string>(&raw);
      if (s == nullptr) {
        c.refuse(param.symbol + " (SHADERLINK) takes color:R,G,B, image:PATH or preset:FILE");
      }
      ParamValue out;
      // The symbol is added to the origin here because parseLinkTarget does not know which
      // parameter it reads for.
      out.link = parseLinkTarget(*s, baseDir, where + ": " + param.symbol);
      return out;
    }
    case host::ParamType::Gradient:
      c.refuse(param.symbol + " is a gradient: set its knots with a preset's [[" +
               gradientKeyOf(param.symbol) + "]]");
    default:
      c.refuse(param.symbol + " (" + typeName(param) + ") cannot be set from here");
  }
}

// std::to_chars without a precision gives the shortest text that reads back as the same double, so
// 0.1 prints as "0.1" and messages and presets lose no digits. That form fits well within the
// buffer.
std::string formatNumber(double v) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

std::string formatValue(const host::ParamDesc& param, const HostData* value) {
  // A missing and an empty value look alike: "none" for the two link types and "-" for the others.
  if (value == nullptr || value->empty()) {
    return param.type == host::ParamType::ShaderLink || param.type == host::ParamType::Link ? "none"
                                                                                            : "-";
  }
  struct Visitor {
    const host::ParamDesc& param;
    std::string operator()(const std::monostate&) const { return "-"; }
    std::string operator()(double v) const { return formatNumber(v); }
    std::string operator()(int32_t v) const {
      // The first choice with this value supplies the symbol; a value outside the choices, as an
      // unchecked one may be, is shown as a bare number.
      for (const host::ParamChoice& c : param.choices) {
        if (c.value == v) return std::to_string(v) + " (" + c.symbol + ")";
      }
      return std::to_string(v);
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const HostVector& v) const {
      return formatNumber(v.x) + "," + formatNumber(v.y) + "," + formatNumber(v.z);
    }
    std::string operator()(const host::GradientValue& g) const {
      const int32_t n = g.gradient.knotCount();
      return "gradient, " + std::to_string(n) + (n == 1 ? " knot" : " knots");
    }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(const host::LinkValue& l) const {
      // The node is looked up at display time, so an id that no longer leads to a node shows as
      // "none", like the id 0.
      const HostNode* node = l.nodeId != 0 ? host::findNode(l.nodeId) : nullptr;
      return node != nullptr ? host::shaderName(*node) : "none";
    }
  };
  return std::visit(Visitor{param}, value->value);
}

std::string choiceShortName(const host::ParamDesc& param, const host::ParamChoice& choice) {
  // Choice symbols usually extend the parameter's: NIMBARA_FLOW_MODE_CURL is CURL.
  const std::string prefix = param.symbol + "_";
  // The symbol must be longer than the prefix, so the short name can never come out empty.
  const bool shorten = choice.symbol.size() > prefix.size() && choice.symbol.rfind(prefix, 0) == 0;
  return shorten ? choice.symbol.substr(prefix.size()) : choice.symbol;
}

// Tries the short name, then the symbol, then the number, and takes the first that reads back as
// the same value. If a choice has value 5 and the short name "2", the name reads as the number 2,
// so its symbol is tried next.
std::string choiceText(const host::ParamDesc& param, const host::ParamChoice& choice) {
  // As convertLong reads it: a number first, then the first choice that the text names.
  const auto readsBack = [&](const std::string& text) {
    int64_t number = 0;
    // Text that parses as a number is settled here, even when it also matches a name, as in
    // convertLong.
    if (parseInt(text, number)) return number == choice.value;
    const std::string wanted = lower(text);
    for (const host::ParamChoice& c : param.choices) {
      if (lower(c.symbol) == wanted || lower(choiceShortName(param, c)) == wanted) {
        return c.value == choice.value;
      }
    }
    return false;
  };
  const std::string name = lower(choiceShortName(param, choice));
  if (readsBack(name)) return name;
  if (readsBack(choice.symbol)) return choice.symbol;
  // Always reads back, because the reader tries a number before any name.
  return std::to_string(choice.value);
}

namespace {

// "[lo, hi]", an absent bound as an infinity. Appended in turn: "[" + std::string&& draws a
// false -Wrestrict from GCC 12 at -O3.
std::string bracketed(const std::optional<double>& lo, const std::optional<double>& hi) {
  std::string s(1, '[');
  s += lo ? formatNumber(*lo) : std::string("-inf");
  s += ", ";
  s += hi ? formatNumber(*hi) : std::string("inf");
  s += ']';
  return s;
}

}  // namespace

// Choices take precedence over bounds and give a form such as "{0=OFF 1=CURL}". With one bound
// missing the range still prints, for example "[0, inf]".
std::string formatRange(const host::ParamDesc& param) {
  if (!param.choices.empty()) {
    std::string s;
    for (const host::ParamChoice& c : param.choices) {
      if (!s.empty()) s += ' ';
      s += std::to_string(c.value);
      s += '=';
      s += choiceShortName(param, c);
    }
    return "{" + s + "}";
  }
  if (!param.min && !param.max) return "-";
  return bracketed(param.min, param.max);
}

std::string formatSliderRange(const host::ParamDesc& param) {
  // Needs at least one slider bound: a parameter with only hard bounds shows "-", as does one with
  // choices.
  if (!param.choices.empty() || (!param.minSlider && !param.maxSlider)) return "-";
  // A slider bound the description leaves out is the hard one.
  const std::optional<double> lo = param.minSlider ? param.minSlider : param.min;
  // With a slider minimum of 0, no slider maximum and a hard maximum of 100, the result is "[0,
  // 100]".
  const std::optional<double> hi = param.maxSlider ? param.maxSlider : param.max;
  return bracketed(lo, hi);
}

}  // namespace nrender
