/*
 * Turns preset text, read from a TOML file or taken out of a picture, into a Preset. loadPreset
 * chooses the source by the file name and hands the text to parsePreset, which parses it and
 * passes the root table to one reader per section. The readers fill the caller's structure and
 * throw a UsageError at the first fault, so a half-read Preset is not returned. Parameter symbols
 * and values are carried on with their locations instead of being looked up here. TOML tables
 * iterate by key, so lists whose order matters are sorted back into file order.
 */
#include "session/preset.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "host/image.h"
#include "host/platform.h"
#include "session/errors.h"

namespace nrender {

namespace {

Location locationOf(const std::filesystem::path& file, const toml::source_region& region) {
  return Location{file, region.begin.line, region.begin.column};
}

// Because this cannot return, callers may test a pointer for null, call it, and use the pointer on
// the next line without an else.
[[noreturn]] void fail(const std::filesystem::path& file, const toml::source_region& region,
                       const std::string& what) {
  throw UsageError(locationOf(file, region).str() + ": " + what);
}

// Integers and finite floats both count as numbers; an integer beyond 2^53 may be rounded. On
// false, out holds nan or inf if the node was such a float, and is untouched for other types.
bool numberOf(const toml::node& node, double& out) {
  if (const auto* i = node.as_integer()) {
    out = static_cast<double>(i->get());
    return true;
  }
  if (const auto* d = node.as_floating_point()) {
    out = d->get();
    return std::isfinite(out);
  }
  return false;
}

// A TOML value as the parameter checks see it; false when it has no such form.
bool rawValueOf(const toml::node& node, RawValue& out) {
  if (const auto* s = node.as_string()) {
    out = s->get();
  } else if (const auto* i = node.as_integer()) {
    // A lone integer is passed on as an integer, whereas array elements are widened: 5 stays
    // whole, but [5, 0.5] becomes {5.0, 0.5}.
    out = i->get();
  } else if (const auto* d = node.as_floating_point()) {
    out = d->get();
  } else if (const auto* b = node.as_boolean()) {
    out = b->get();
  } else if (const auto* a = node.as_array()) {
    std::vector<double> v;
    for (const toml::node& e : *a) {
      // nan and inf stay: whether a parameter takes them is decided when it is set.
      const auto* real = e.as_floating_point();
      double number = 0;
      if (real != nullptr) {
        number = real->get();
      } else if (!numberOf(e, number)) {
        // One element of another type, such as a string or a nested array, rejects the whole
        // array, and out is left unwritten.
        return false;
      }
      v.push_back(number);
    }
    out = std::move(v);
  } else {
    return false;
  }
  return true;
}

// Both ends of the range are allowed. The two comparisons are enough only because numberOf has
// already refused nan, which would compare false with both limits and pass.
double knotNumber(const std::filesystem::path& file, const toml::node& node, const char* key,
                  double lo, double hi) {
  double v = 0;
  if (!numberOf(node, v)) fail(file, node.source(), std::string(key) + " must be a number");
  if (v < lo || v > hi) {
    fail(file, node.source(),
         std::string(key) + " " + formatNumber(v) + " is outside [" + formatNumber(lo) + ", " +
             formatNumber(hi) + "]");
  }
  return v;
}

// Reads one knot. Optional keys that are absent keep the PresetKnot defaults, while color and
// position are tracked by flags because their defaults could not be told from given values.
PresetKnot readKnot(const std::filesystem::path& file, const toml::table& t,
                    const std::string& table) {
  PresetKnot knot;
  bool hasColor = false, hasPosition = false;
  for (const auto& [key, node] : t) {
    const std::string_view k = key.str();
    if (k == "color") {
      const toml::array* a = node.as_array();
      std::vector<double> c;
      if (a != nullptr) {
        for (const toml::node& e : *a) {
          double d = 0;
          // Stopping at the first bad element leaves c shorter than the array, which the size
          // check below turns into the error.
          if (!numberOf(e, d)) break;
          c.push_back(d);
        }
      }
      // Both sizes are needed: [1, 0, 0, "x"] yields three numbers in c but has four elements, so
      // testing c alone would accept it.
      if (a == nullptr || c.size() != 3 || a->size() != 3) {
        fail(file, node.source(), "color must be three numbers [r, g, b]");
      }
      knot.color = HostVector{c[0], c[1], c[2]};
      hasColor = true;
    } else if (k == "position") {
      knot.position = knotNumber(file, node, "position", 0.0, 1.0);
      hasPosition = true;
    } else if (k == "brightness") {
      // The widest finite range, so only the type and finiteness matter here; negative brightness
      // is accepted.
      knot.brightness = knotNumber(file, node, "brightness", -std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::max());
    } else if (k == "bias") {
      knot.bias = knotNumber(file, node, "bias", 0.0, 1.0);
    } else if (k == "interpolation") {
      const auto* s = node.as_string();
      if (s == nullptr || !interpolationFromName(s->get(), knot.interpolation)) {
        fail(file, node.source(), "interpolation must be one of " + interpolationNames());
      }
    } else {
      // The location is the key's, not the value's. Refusing unknown keys keeps a misspelled
      // optional key from silently leaving the default in place.
      fail(file, key.source(),
           "unknown key '" + std::string(k) + "' in [[" + table +
               "]] (known: color, position, brightness, bias, interpolation)");
    }
  }
  // This can be decided only after the loop, since keys may come in any order. If both are
  // missing, the message names the color.
  if (!hasColor || !hasPosition) {
    fail(file, t.source(),
         "a [[" + table + "]] knot needs " + (!hasColor ? "a color" : "a position"));
  }
  return knot;
}

// Overwrites only the settings whose keys are present; the rest of doc stays as the caller passed
// it.
void readDocument(const std::filesystem::path& file, const toml::table& t, DocumentSettings& doc) {
  for (const auto& [key, node] : t) {
    const std::string_view k = key.str();
    if (k == "linear_workflow") {
      const auto* b = node.as_boolean();
      if (b == nullptr) fail(file, node.source(), "linear_workflow must be true or false");
      doc.linearWorkflow = b->get();
    } else if (k == "color_profile") {
      const auto* i = node.as_integer();
      // The range is checked on the 64-bit value before the cast: 2147483648 is refused here
      // instead of being narrowed. A float such as 1.0 is refused too, as it is not a TOML
      // integer.
      if (i == nullptr || i->get() < 0 || i->get() > std::numeric_limits<int32_t>::max()) {
        fail(file, node.source(), "color_profile must be a whole number >= 0");
      }
      doc.colorProfile = static_cast<int32_t>(i->get());
    } else if (k == "fps") {
      double v = 0;
      // Zero and negative rates are refused; time below has no such limit and may be negative.
      if (!numberOf(node, v) || !(v > 0)) fail(file, node.source(), "fps must be a number > 0");
      doc.fps = v;
    } else if (k == "time") {
      double v = 0;
      if (!numberOf(node, v)) fail(file, node.source(), "time must be a number of seconds");
      doc.time = v;
    } else {
      fail(file, key.source(),
           "unknown key '" + std::string(k) +
               "' in [document] (known: linear_workflow, color_profile, fps, time)");
    }
  }
}

// A [view] value as the option's text: numbers in their shortest form, arrays as
// comma-separated lists.
void readView(const std::filesystem::path& file, const toml::table& t,
              std::vector<ViewValue>& out) {
  // The table is ordered by key; file order keeps the first fault reported first.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  // The entries point into the table, which is not changed while they are in use, so sorting moves
  // only pointers.
  for (const auto& [key, node] : t) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position x = a.second->source().begin, y = b.second->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  for (const auto& [key, value] : entries) {
    const toml::node& node = *value;
    // The value starts as an empty string; the end of the loop relies on this to tell text from a
    // switch. The final true marks the value as read from a preset.
    ViewValue v{std::string(key->str()), std::string(), locationOf(file, node.source()).str(),
                true};
    std::string text;
    bool ok = true;
    if (const auto* s = node.as_string()) {
      text = s->get();
    } else if (const auto* b = node.as_boolean()) {
      v.value = b->get();
    } else if (const auto* i = node.as_integer()) {
      // Converted directly and not through double, which keeps every digit: 9007199254740993 would
      // otherwise be rounded.
      text = std::to_string(i->get());
    } else if (const auto* a = node.as_array()) {
      for (const toml::node& e : *a) {
        double d = 0;
        // Once one element fails, ok stays false and the text built so far is of no use, because
        // the check below throws. For good input, [-1, 1, 1] becomes "-1,1,1".
        ok = ok && numberOf(e, d);
        // Appended in two steps: GCC 12 at -O3 sees a false overlap in "," + string.
        if (!text.empty()) text += ',';
        text += formatNumber(d);
      }
      // An empty array would give empty text, the same as an empty string, so it is refused.
      ok = ok && !a->empty();
    } else {
      double d = 0;
      // Floats end up here, and so do types with no option text, such as tables and dates, for
      // which numberOf returns false.
      ok = numberOf(node, d);
      text = formatNumber(d);
    }
    if (!ok) {
      fail(file, node.source(),
           "the value of " + v.key +
               " in [view] must be text, a finite number, true or false, or an array of numbers");
    }
    // A boolean has already replaced the string alternative and must not be overwritten by the
    // unused text.
    if (std::holds_alternative<std::string>(v.value)) v.value = std::move(text);
    out.push_back(std::move(v));
  }
}

// ringOpacity stays unset without the key, so a given 0 remains distinct from no setting. Both 0
// and 1 are allowed.
void readRings(const std::filesystem::path& file, const toml::table& t, Preset& out) {
  for (const auto& [key, node] : t) {
    const std::string_view k = key.str();
    if (k == "opacity") {
      double v = 0;
      if (!numberOf(node, v) || v < 0 || v > 1) {
        fail(file, node.source(), "opacity must be a number from 0 to 1");
      }
      out.ringOpacity = v;
    } else {
      fail(file, key.source(), "unknown key '" + std::string(k) + "' in [rings] (known: opacity)");
    }
  }
}

// Sections are visited in key order, so with faults in both [document] and [parameters] the one in
// [document] is reported, wherever it stands in the file.
void readPreset(const std::filesystem::path& file, const toml::table& root, Preset& out) {
  for (const auto& [key, node] : root) {
    const std::string_view k = key.str();
    if (k == "parameters") {
      const toml::table* t = node.as_table();
      if (t == nullptr) fail(file, node.source(), "[parameters] must be a table");
      for (const auto& [symbol, value] : *t) {
        RawValue raw;
        if (!rawValueOf(value, raw)) {
          fail(file, value.source(),
               "the value of " + std::string(symbol.str()) +
                   " must be a number, a boolean, a string or an array of numbers");
        }
        // Both locations are kept, since a later message may concern either the symbol or its
        // value.
        out.parameters.push_back(PresetParameter{std::string(symbol.str()), std::move(raw),
                                                 locationOf(file, symbol.source()),
                                                 locationOf(file, value.source())});
      }
    } else if (k == "gradient" || k == "flow_profile") {
      const std::string name(k);
      const toml::array* a = node.as_array();
      if (a == nullptr || !a->is_array_of_tables()) {
        fail(file, node.source(), name + " must be an array of tables: [[" + name + "]]");
      }
      if (a->empty()) {
        fail(file, node.source(),
             std::string(k == "gradient" ? "the gradient" : "the flow profile") +
                 " needs at least one knot");
      }
      std::vector<PresetKnot> knots;
      // as_table cannot return null here, because is_array_of_tables held for the whole array.
      // Knots keep their order in the file and are not sorted by position.
      for (const toml::node& e : *a) knots.push_back(readKnot(file, *e.as_table(), name));
      (k == "gradient" ? out.gradient : out.flowProfile) = std::move(knots);
    } else if (k == "document") {
      const toml::table* t = node.as_table();
      if (t == nullptr) fail(file, node.source(), "[document] must be a table");
      readDocument(file, *t, out.document);
    } else if (k == "view") {
      const toml::table* t = node.as_table();
      if (t == nullptr) fail(file, node.source(), "[view] must be a table");
      readView(file, *t, out.view);
    } else if (k == "rings") {
      const toml::table* t = node.as_table();
      if (t == nullptr) fail(file, node.source(), "[rings] must be a table");
      readRings(file, *t, out);
    } else {
      fail(file, key.source(),
           "unknown key '" + std::string(k) +
               "' (known: [parameters], [[gradient]], [[flow_profile]], [document], [view], "
               "[rings])");
    }
  }
  // The table is ordered by key; keep the file's order so the first fault is reported first.
  std::stable_sort(out.parameters.begin(), out.parameters.end(),
                   [](const PresetParameter& a, const PresetParameter& b) {
                     // Compares where the values stand. With FLOW_MODE written above CURL_OFFSET,
                     // as in the header's example, key order would put CURL_OFFSET first; this
                     // puts FLOW_MODE back in front.
                     return a.where.line != b.where.line ? a.where.line < b.where.line
                                                         : a.where.column < b.where.column;
                   });
}

}  // namespace

std::string Location::str() const {
  if (line == 0) return file.string();
  return file.string() + ":" + std::to_string(line) + ":" + std::to_string(column);
}

namespace {

// The preset text a picture carries.
std::string pictureText(const std::filesystem::path& file) {
  host::ImageText pairs;
  std::string error;
  // The reader's message is thrown as it comes, with no file name added here.
  if (!host::readImageText(file, pairs, error)) throw UsageError(error);
  for (const auto& [key, value] : pairs) {
    // The first entry with the preset keyword decides; later ones with the same keyword are not
    // looked at.
    if (key != kPictureTextKey) continue;
    if (value.size() > kMaxPresetBytes) {
      throw UsageError(file.string() + ": the picture's preset is longer than " +
                       std::to_string(kMaxPresetBytes) + " bytes");
    }
    return value;
  }
  throw UsageError(file.string() + ": the picture holds no preset (nimbara-render stores one in " +
                   "the pictures it writes)");
}

// The text of a preset file.
std::string presetFileText(const std::filesystem::path& file) {
  host::FileKind kind = host::FileKind::Other;
  uint64_t size = 0;
  std::string why;
  FILE* f = host::openForReading(file, kind, size, why);
  if (f == nullptr) {
    // A non-empty reason means that opening failed; with an empty one, kind tells what was found
    // instead of a regular file.
    if (!why.empty()) throw UsageError(file.string() + ": cannot open the preset file: " + why);
    if (kind == host::FileKind::Folder) {
      throw UsageError(file.string() + ": is a folder, not a preset file");
    }
    throw UsageError(file.string() + ": not a regular file, so not a preset file");
  }
  const std::string tooLong =
      file.string() + ": a preset file holds at most " + std::to_string(kMaxPresetBytes) + " bytes";
  // From here faults are collected in error instead of being thrown at once, so that the file is
  // closed before the throw at the end.
  std::string text, error;
  if (size > kMaxPresetBytes) {
    error = tooLong;
  } else {
    // The file may grow while it is read: read one byte more than allowed to notice.
    text.resize(kMaxPresetBytes + 1);
    // A short count means either the end of the file or a failure, and only ferror tells them
    // apart.
    const size_t got = std::fread(text.data(), 1, text.size(), f);
    if (std::ferror(f) != 0) {
      error = file.string() +
              ": cannot read the preset file: " + std::generic_category().message(errno);
    }
    // Cuts off the zero bytes that resize added beyond what was read; the parser would otherwise
    // see them.
    text.resize(got);
    // The buffer is one byte over the limit, so a full one proves the file too long, while exactly
    // kMaxPresetBytes still passes. A read error already noted keeps its message.
    if (error.empty() && got > kMaxPresetBytes) error = tooLong;
  }
  std::fclose(f);
  if (!error.empty()) throw UsageError(error);
  return text;
}

}  // namespace

bool isPictureName(const std::filesystem::path& file) {
  host::ImageFormat format{};
  return host::formatFromExtension(file, format);
}

// Text from a picture goes through the same parser, so its messages name the picture while the
// line and column count within the text it carries.
Preset loadPreset(const std::filesystem::path& file) {
  if (isPictureName(file)) return parsePreset(file, pictureText(file));
  return parsePreset(file, presetFileText(file));
}

Preset parsePreset(const std::filesystem::path& file, const std::string& text) {
  Preset preset;
  preset.file = file;
  try {
    // The readers copy what they need out of root, which is gone once this block ends. Their
    // UsageErrors pass the handler below, which only gives syntax errors the same
    // "FILE:LINE:COLUMN: what" form.
    const toml::table root = toml::parse(text, file.string());
    readPreset(file, root, preset);
  } catch (const toml::parse_error& e) {
    throw UsageError(locationOf(file, e.source()).str() + ": " + std::string(e.description()));
  }
  return preset;
}

}  // namespace nrender
