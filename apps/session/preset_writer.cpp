/*
 * Writes the current settings as preset text that the preset reader accepts. presetText walks the
 * parameter description, leaves out what equals its default, and collects parameter lines and
 * gradient tables apart before joining them with the document and view settings. Values are
 * compared by their written form, so two that print alike count as equal. Text that TOML cannot
 * hold ends in a UsageError, and a result beyond the reader's size limit in PresetTooLong.
 */
#include "session/preset_writer.h"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "host/text.h"
#include "session/errors.h"
#include "session/preset.h"

namespace nrender {

namespace {

// Shortest round-trip form, always a TOML float (5 becomes 5.0, not the integer 5).
std::string tomlFloat(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = formatNumber(v);
  // An exponent alone already makes a TOML float, so a number with 'e' needs no ".0" added.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string tomlVector(const HostVector& v) {
  // Appended in turn: GCC 12 at -O3 warns of a false overlap (-Wrestrict) in
  // "[" + std::string&& and in assigning a one-character literal.
  std::string s(1, '[');
  s += tomlFloat(v.x);
  s += ", ";
  s += tomlFloat(v.y);
  s += ", ";
  s += tomlFloat(v.z);
  s += ']';
  return s;
}

// A TOML basic string; false when the text is not UTF-8, which TOML cannot hold.
bool tomlString(std::string_view text, std::string& out) {
  if (!host::isUtf8(text)) return false;
  out.assign(1, '"');
  for (const char ch : text) {
    // Through unsigned char, the bytes of multi-byte UTF-8 characters are 0x80 or more and pass
    // unescaped; as negative chars they would fall under the control-character test.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out += ch;
    }
  }
  out += '"';
  return true;
}

// Other keys must be quoted: a bare a.b would be read as key b inside a table a.
std::string tomlKey(const std::string& key) {
  const bool bare = !key.empty() && key.find_first_not_of(
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "abcdefghijklmnopqrstuvwxyz"
                                        "0123456789_-") == std::string::npos;
  if (bare) return key;
  std::string quoted;
  return tomlString(key, quoted) ? quoted : "\"?\"";
}

// nan compares false with both limits, so it is handled first and counts as outside as soon as
// there is one. Infinity is outside even without limits.
bool outside(const host::ParamDesc& param, double v) {
  if (std::isnan(v)) return param.min || param.max;
  return (param.min && v < *param.min) || (param.max && v > *param.max) || std::isinf(v);
}

// The outcome of writing one value. The caller looks at fault first, then at present, and uses
// text only when both allow it.
struct Value {
  std::string text;
  bool unchecked = false;  // reads back only with --unchecked
  bool present = true;     // false for a value not worth writing (an empty link)
  std::string fault;       // why the value has no TOML form; empty when it has one
};

// Writes "color:R,G,B", "image:FILE" or "preset:FILE"; a kind without its own case is written as a
// preset. False means the text is not UTF-8.
bool linkText(const LinkTarget& target, Value& out) {
  switch (target.kind) {
    case LinkTarget::Kind::Color:
      return tomlString("color:" + formatNumber(target.color.x) + "," +
                            formatNumber(target.color.y) + "," + formatNumber(target.color.z),
                        out.text);
    case LinkTarget::Kind::Image:
      return tomlString("image:" + target.file.string(), out.text);
    case LinkTarget::Kind::Preset:
    default:
      return tomlString("preset:" + target.file.string(), out.text);
  }
}

// The form follows the type the data holds. Range and choice violations do not stop the writing;
// they only set unchecked.
Value valueText(const host::ParamDesc& param, const HostData& data, const PresetSource& source) {
  Value out;
  if (const auto* d = std::get_if<double>(&data.value)) {
    out.text = tomlFloat(*d);
    out.unchecked = outside(param, *d);
  } else if (const auto* i = std::get_if<int32_t>(&data.value)) {
    out.text = std::to_string(*i);
    if (!param.choices.empty()) {
      // Assumed unlisted until a choice matches. With choices 0 to 2, the value 7 stays a plain 7
      // and is marked, while a listed value is replaced by its choice text.
      out.unchecked = true;
      for (const host::ParamChoice& c : param.choices) {
        if (c.value == *i) {
          tomlString(choiceText(param, c), out.text);
          out.unchecked = false;
        }
      }
    } else {
      out.unchecked = outside(param, *i);
    }
  } else if (const auto* b = std::get_if<bool>(&data.value)) {
    out.text = *b ? "true" : "false";
  } else if (const auto* v = std::get_if<HostVector>(&data.value)) {
    out.text = tomlVector(*v);
    out.unchecked = outside(param, v->x) || outside(param, v->y) || outside(param, v->z);
  } else if (const auto* s = std::get_if<std::string>(&data.value)) {
    if (!tomlString(*s, out.text)) {
      out.fault = param.symbol + ": the text is not UTF-8, which a preset cannot hold";
    }
  } else if (std::holds_alternative<host::LinkValue>(data.value)) {
    // The target comes from source.links and not from data, so a link gives the same text
    // whichever data is passed in. It is written only if the values hold the link as well.
    const auto it = source.links.find(param.id);
    out.present = it != source.links.end() && source.values.getLink(param.id) != nullptr;
    if (out.present && !linkText(it->second, out)) {
      out.fault = param.symbol + ": the file name is not UTF-8, which a preset cannot hold";
    }
  } else {
    out.present = false;
  }
  return out;
}

// Knots are compared in order and by their written numbers, so nan equals nan, which == on doubles
// would deny. Two missing gradients are equal; one missing is a difference.
bool sameKnots(const HostGradient* a, const HostGradient* b) {
  if (a == nullptr || b == nullptr) return a == b;
  const std::vector<HostKnot>& x = a->knots();
  const std::vector<HostKnot>& y = b->knots();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (tomlVector(x[i].color) != tomlVector(y[i].color) ||
        tomlFloat(x[i].brightness) != tomlFloat(y[i].brightness) ||
        tomlFloat(x[i].position) != tomlFloat(y[i].position) ||
        tomlFloat(x[i].bias) != tomlFloat(y[i].bias) || x[i].interpolation != y[i].interpolation) {
      return false;
    }
  }
  return true;
}

const HostGradient* gradientOf(const HostData* data) {
  return data != nullptr ? data->gradient(HOST_DTYPE_GRADIENT) : nullptr;
}

// One knot of a gradient's table ("\n[[gradient]]\n"); the fields a preset knot defaults to
// are left out.
std::string knotText(const std::string& table, const HostKnot& k) {
  // Taking the defaults from the struct the reader fills keeps both sides in step: a field left
  // out here reads back as this same value.
  const PresetKnot defaults;
  std::string out =
      table + "color = " + tomlVector(k.color) + "\nposition = " + tomlFloat(k.position) + "\n";
  if (tomlFloat(k.brightness) != tomlFloat(defaults.brightness)) {
    out += "brightness = " + tomlFloat(k.brightness) + "\n";
  }
  if (tomlFloat(k.bias) != tomlFloat(defaults.bias)) out += "bias = " + tomlFloat(k.bias) + "\n";
  std::string interpolation;
  tomlString(interpolationName(k.interpolation), interpolation);
  // A quoted empty name is just the two quotes, so a size above 2 means there is a name to write.
  if (k.interpolation != defaults.interpolation && interpolation.size() > 2) {
    out += "interpolation = " + interpolation + "\n";
  }
  return out;
}

// Whether `text` is a number that, written as a TOML number, reads back as the same text.
bool wholeNumberText(const std::string& text) {
  // The comparison keeps spellings that a number would lose: "30" passes, but "007" would come
  // back as "7" and so stays a string.
  int64_t v = 0;
  return parseInt(text, v) && std::to_string(v) == text;
}
bool realNumberText(const std::string& text) {
  double v = 0;
  return parseDouble(text, v) && formatNumber(v) == text;
}

// A [view] value: the option's text as a TOML number or array of numbers where it reads back
// as the same text (see readView), else as a string.
bool viewText(const ViewValue& v, std::string& out) {
  if (const bool* b = std::get_if<bool>(&v.value)) {
    out = *b ? "true" : "false";
    return true;
  }
  const std::string& text = std::get<std::string>(v.value);
  // Whole numbers go first, as 64-bit integers, because large ones could lose digits as doubles.
  if (wholeNumberText(text)) {
    out = text;
    return true;
  }
  if (realNumberText(text)) {
    double d = 0;
    parseDouble(text, d);
    // If tomlFloat adds ".0", the text is still restored, since readView formats the number anew.
    out = tomlFloat(d);
    return true;
  }
  // "-1,1,1" becomes [-1, 1, 1]. If one part is not a number in its shortest form, as the empty
  // part in "1,,2", the whole text is written as a string.
  if (text.find(',') != std::string::npos) {
    std::string list;
    bool numbers = true;
    for (size_t start = 0; numbers;) {
      const size_t comma = text.find(',', start);
      const std::string part =
          text.substr(start, comma == std::string::npos ? comma : comma - start);
      numbers = realNumberText(part);
      list += (list.empty() ? "" : ", ") + part;
      if (comma == std::string::npos) break;
      // After a trailing comma start equals the text's length, which substr still allows; the
      // empty part then fails the number test.
      start = comma + 1;
    }
    if (numbers) {
      out = "[" + list + "]";
      return true;
    }
  }
  return tomlString(text, out);
}

}  // namespace

std::string presetText(const PresetSource& source) {
  std::string parameters, gradients;
  bool unchecked = false;
  for (const host::ParamDesc& param : source.description.params) {
    if (!isValueParameter(param)) continue;
    const HostData* value = source.values.getData(param.id);
    const HostData* def = source.defaults.getData(param.id);
    if (param.type == host::ParamType::Gradient) {
      const HostGradient* g = gradientOf(value);
      // A gradient without knots is left out as well as one equal to its default, so loading the
      // preset does not replace either.
      if (g == nullptr || g->knotCount() == 0 || sameKnots(g, gradientOf(def))) continue;
      const std::string table = std::string("\n[[") + gradientKeyOf(param.symbol) + "]]\n";
      for (const HostKnot& k : g->knots()) gradients += knotText(table, k);
      continue;
    }
    if (value == nullptr) continue;
    const Value text = valueText(param, *value, source);
    if (!text.fault.empty()) throw UsageError(text.fault);
    if (!text.present) continue;
    // Links skip this comparison: valueText would look up the current link for the default too,
    // find equal text and drop every link.
    if (def != nullptr && param.type != host::ParamType::ShaderLink) {
      const Value defText = valueText(param, *def, source);
      if (defText.fault.empty() && defText.present && defText.text == text.text) continue;
    }
    parameters += tomlKey(param.symbol) + " = " + text.text + "\n";
    // Reached only for values that are written, so a default out of range does not cause the note.
    unchecked = unchecked || text.unchecked;
  }

  // This is the file's first comment line, which firstCommentLine shows as the summary when the
  // preset lies in a presets folder.
  std::string out = "# Settings saved by " + source.program + ".\n";
  if (unchecked)
    out += "# Some values lie outside their ranges or choices: read it with --unchecked.\n";
  // Parameters must come before the gradients: after a [[gradient]] header, the key lines would
  // belong to that knot. The [parameters] header is written even when nothing follows it.
  out += "\n[parameters]\n" + parameters + gradients;
  const host::Document& d = source.document;
  out += "\n[document]\n";
  out += std::string("linear_workflow = ") + (d.linearWorkflow ? "true" : "false") + "\n";
  out += "color_profile = " + std::to_string(d.colorProfile) + "\n";
  out += "fps = " + tomlFloat(d.fps) + "\n";
  // In seconds; the time 0, where every document starts, is left out.
  const double time = d.timeNumerator / d.timeDenominator;
  // Negative zero equals 0 in the comparison, so signbit is asked as well and -0.0 is kept.
  if (time != 0 || std::signbit(time)) out += "time = " + tomlFloat(time) + "\n";
  if (!source.view.empty()) {
    out += "\n[view]\n";
    for (const ViewValue& v : source.view) {
      std::string text;
      if (!viewText(v, text))
        throw UsageError(v.key + ": the text is not UTF-8, which a preset cannot hold");
      out += tomlKey(v.key) + " = " + text + "\n";
    }
  }
  // The same limit as in loading, so a text of exactly kMaxPresetBytes passes on both sides. The
  // separate exception type lets a caller catch this case by itself.
  if (out.size() > kMaxPresetBytes) {
    throw PresetTooLong("the preset would be " + std::to_string(out.size()) +
                        " bytes long, more than the " + std::to_string(kMaxPresetBytes) +
                        " bytes that --preset reads");
  }
  return out;
}

}  // namespace nrender
