/*
 * Turns the command line into a checked Options and later merges in the view values that presets
 * bring. CLI11 writes the raw texts into a GivenOptions; the check functions read them and throw
 * UsageError at the first fault. Settings whose order matters become a list in command-line order,
 * applied elsewhere. The GivenOptions stays attached to the Options, so that restoreView can
 * replace single values and run the same checks again, and recordedView can tell what a picture or
 * preset should store. restoreView has to run before recordedView for restored values to be
 * recorded.
 */
#include "options.h"

#include <tbb/info.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <variant>

#include "console.h"
#include "host/text.h"
#include "session/errors.h"
#include "session/image_gradient.h"
#include "session/params.h"
#include "session/preset.h"

namespace fs = std::filesystem;

namespace nrender {

// The options as given, before any check, and the declared options whose presence or
// order matters; `option` holds them only while the command line is parsed.
struct GivenOptions {
  // Numbers are kept as text too: CLI11 only collects them, and the checks below read them and
  // word the errors. The initial values are the defaults, which go through the same checks as
  // typed ones.
  std::optional<std::string> plugins;
  std::string output = "nimbara.png", size = "2048x1024", view = "texture";
  std::string light = "-1,1,1", ambient = "0.04", samples = "1";
  std::string rotate = "0", tilt = "0", limb = "0";
  std::string rings, ringRadii = "1.24,2.27";
  std::string depth = "8", exrType = "half", threads;
  std::string frame = "0", fps = "30", time, frames, linearWorkflow = "on", colorProfile = "0";
  std::vector<std::string> sets, presets;
  std::string flowShader, probe, probePixel, region, writePreset, gradientImage, gradientKnots;
  bool listParameters = false, listPresets = false, unchecked = false, quiet = false;
  bool dither = false;

  // Holds the long name where there is one, so -o is found as "--output". restoreView moves a view
  // option from here to `restored` when a preset's value wins, which exempts it from the checks
  // that refuse or remark on an option given needlessly.
  std::set<std::string> given;     // the options given: "--size"
  std::set<std::string> restored;  // the [view] keys a preset set, which no later option did

  // These point to options owned by the CLI::App in parseOptions. They are null until
  // declareOptions fills them, and are cleared before the struct outlives that App.
  struct {
    CLI::Option *region, *rotate, *tilt, *limb, *frame, *fps, *time, *frames, *linearWorkflow,
        *colorProfile, *set, *preset, *flowShader, *gradientImage, *gradientKnots, *writePreset,
        *listPresets, *listParameters, *probe, *probePixel;
  } option{};
};

namespace {

// ---------------------------------------------------------------------------------------
// The view a picture records

// Which output a view option is for; Rings: a sphere with rings.
enum class For { Any, Png, Exr, Rings };

// A view option: its key in a preset's [view] table, the option, where its value is kept
// and the output it is for. Pictures record every one of these in their preset and
// --preset restores them; a new view option is recorded by adding its line here.
struct ViewField {
  const char* key;
  const char* option;
  // A pointer to the member of GivenOptions, so one table serves any instance: the parsed one, the
  // copy in restoreView and the fresh one in checkViewValue. The alternative held also tells a
  // text option from a switch.
  std::variant<std::string GivenOptions::*, bool GivenOptions::*> value;
  For output = For::Any;
};

// The order here is the order of the keys in recordedView's result and in the error that lists the
// known keys. The option names must match those in declareOptions exactly: orderedSettings looks
// each one up, and CLI11 throws for a name it does not know.
const ViewField kViewFields[] = {
    {"view", "--view", &GivenOptions::view},
    {"size", "--size", &GivenOptions::size},
    {"rotate", "--rotate", &GivenOptions::rotate},
    {"tilt", "--tilt", &GivenOptions::tilt},
    {"limb", "--limb", &GivenOptions::limb},
    {"light", "--light", &GivenOptions::light},
    {"ambient", "--ambient", &GivenOptions::ambient},
    {"samples", "--samples", &GivenOptions::samples},
    {"rings", "--rings", &GivenOptions::rings, For::Rings},
    {"ring_radii", "--ring-radii", &GivenOptions::ringRadii, For::Rings},
    {"depth", "--depth", &GivenOptions::depth, For::Png},
    {"exr_type", "--exr-type", &GivenOptions::exrType, For::Exr},
    {"dither", "--dither", &GivenOptions::dither, For::Png},
};

// Returns null for a key that is not in the table; restoreView reports that as a user's mistake.
// The pointer leads into the static table and stays valid.
const ViewField* viewField(const std::string& key) {
  for (const ViewField& f : kViewFields) {
    if (key == f.key) return &f;
  }
  return nullptr;
}

std::variant<std::string, bool> viewValue(const GivenOptions& g, const ViewField& f) {
  // The value comes out with the member's own type, a text or a bool, so a switch can be told from
  // an option whose text happens to be "true".
  if (const auto* text = std::get_if<std::string GivenOptions::*>(&f.value)) return g.*(*text);
  return g.*std::get<bool GivenOptions::*>(f.value);
}

// A switch takes true or false; an option with a value takes its text, as on the command line.
void setViewValue(GivenOptions& g, const ViewField& f, const std::variant<std::string, bool>& v) {
  if (const auto* text = std::get_if<std::string GivenOptions::*>(&f.value)) {
    const bool* b = std::get_if<bool>(&v);
    // A bool for a text option is turned into a word and left to that option's check: size = true
    // becomes "true", which parseSize refuses for having no x.
    g.*(*text) = b != nullptr ? (*b ? "true" : "false") : std::get<std::string>(v);
  } else if (const bool* b = std::get_if<bool>(&v)) {
    g.*std::get<bool GivenOptions::*>(f.value) = *b;
  } else {
    throw UsageError(std::string(f.key) + " takes true or false, not '" +
                     host::printable(std::get<std::string>(v)) + "'");
  }
}

// Joins the keys as "view, size, rotate, ..." for the unknown-key message, so a new line in the
// table shows up there by itself.
std::string viewKeys() {
  std::string keys;
  for (const ViewField& f : kViewFields) keys += (keys.empty() ? "" : ", ") + std::string(f.key);
  return keys;
}

// ---------------------------------------------------------------------------------------
// Values

// Four float channels per pixel of the rendered picture must stay addressable with 32-bit
// counts.
constexpr int64_t kMaxPixels = (int64_t{1} << 31) / 4 - 1;
// Eight digits. It bounds --frames from above and --frame in both directions, and is small enough
// that a frame number passes through a double and back unchanged.
constexpr int64_t kMaxFrame = 99999999;
// The faces of --view cube without --size.
constexpr const char* kCubeSize = "1024x1024";

struct Size {
  int32_t width = 0, height = 0;
};

// The picture's size; its pixel count is checked where the rendered area is known, since a
// --region of a bigger picture is rendered alone.
Size parseSize(const std::string& text) {
  // Either case of x separates the two numbers: "2048x1024" gives 2048 and 1024.
  const size_t x = text.find_first_of("xX");
  int64_t w = 0, h = 0;
  // The missing x is tested first, and the rest is then skipped. Otherwise x + 1 would wrap round
  // to 0 and the whole text would be read as the height.
  if (x == std::string::npos || !parseInt(text.substr(0, x), w) ||
      !parseInt(text.substr(x + 1), h) || w < 1 || h < 1) {
    throw UsageError("--size '" + text + "': expected WIDTHxHEIGHT, e.g. 2048x1024");
  }
  // This bound comes before the casts, so they lose nothing. The largest picture, 65536x65536, has
  // 4294967296 pixels: more than an int32 holds, which is why checkView multiplies in 64 bits.
  if (w > 65536 || h > 65536) throw UsageError("--size '" + text + "' is too large");
  return Size{static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

// "X,Y,W,H" for a `pictureWidth`×`pictureHeight` picture: whole numbers, a positive size and
// the rectangle inside the picture.
Region parseRegion(std::string_view text, int32_t pictureWidth, int32_t pictureHeight) {
  const std::string quoted = "--region '" + host::printable(text) + "'";
  std::vector<std::string_view> parts;
  // Splits at every comma and keeps empty parts, so the count below sees them: "1,2," gives three
  // parts and an empty text gives one. The loop ends after the part that no comma follows.
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  int64_t v[4] = {};
  bool ok = parts.size() == 4;
  // A wrong number of parts has already cleared `ok`, so the loop does not run and parts[i] is
  // never read past its end.
  for (size_t i = 0; ok && i < 4; ++i) ok = parseInt(parts[i], v[i]);
  if (!ok) {
    throw UsageError(quoted + ": expected X,Y,WIDTH,HEIGHT in whole pixels, e.g. 0,0,512,256");
  }
  const auto [x, y, w, h] = v;
  if (w < 1 || h < 1) throw UsageError(quoted + ": the width and height must be at least 1");
  // Compared without sums that could overflow for huge values.
  if (x < 0 || y < 0 || x >= pictureWidth || y >= pictureHeight || w > pictureWidth - x ||
      h > pictureHeight - y) {
    throw UsageError(quoted + ": the rectangle reaches outside the " +
                     std::to_string(pictureWidth) + "x" + std::to_string(pictureHeight) +
                     " picture");
  }
  // The checks above have bounded all four values by the int32 picture size, so the casts are
  // exact. In a picture 2048 wide, X = 1536 leaves 512 columns: a width of 512 passes and 513 is
  // refused.
  return Region{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w),
                static_cast<int32_t>(h)};
}

// Reads a list of numbers and accepts it only with minCount to maxCount entries, so callers may
// index up to minCount - 1 without a test. `form` completes the sentence "expected ..." in the
// error.
std::vector<double> numberList(const std::string& option, const std::string& text, size_t minCount,
                               size_t maxCount, const char* form) {
  std::vector<double> v;
  if (!parseNumberList(text, v) || v.size() < minCount || v.size() > maxCount) {
    throw UsageError(option + " '" + text + "': expected " + form);
  }
  return v;
}

// Both bounds are allowed values. A text that is no number and a number out of range both give
// nothing; the caller decides whether to throw at once, as wholeNumberOption does, or to keep the
// refusal for later, as frameSetting does.
std::optional<int64_t> wholeNumber(const std::string& text, int64_t lo, int64_t hi) {
  int64_t v = 0;
  if (!parseInt(text, v) || v < lo || v > hi) return std::nullopt;
  return v;
}

// Kept apart from the throw so that an immediate error and a postponed one read the same.
std::string expectedWholeNumber(const std::string& option, const std::string& text, int64_t lo,
                                int64_t hi) {
  return option + " '" + text + "': expected a whole number from " + std::to_string(lo) + " to " +
         std::to_string(hi);
}

int64_t wholeNumberOption(const std::string& option, const std::string& text, int64_t lo,
                          int64_t hi) {
  const std::optional<int64_t> v = wholeNumber(text, lo, hi);
  if (!v) throw UsageError(expectedWholeNumber(option, text, lo, hi));
  return *v;
}

// A single number is a range of one frame: "7" gives 7 to 7, and "1-24" gives 24 frames. The first
// dash is the separator, so negative frames cannot be written here, unlike with --frame.
FrameRange parseFrames(const std::string& text) {
  const size_t dash = text.find('-');
  int64_t a = 0, b = 0;
  // The comma expression copies the first number to the last and yields true, so it runs only when
  // the number could be read.
  const bool ok = dash == std::string::npos
                      ? parseInt(text, a) && (b = a, true)
                      : parseInt(text.substr(0, dash), a) && parseInt(text.substr(dash + 1), b);
  if (!ok || a < 0 || b < a || b > kMaxFrame) {
    throw UsageError("--frames '" + text + "': expected FIRST-LAST, e.g. 1-24");
  }
  return FrameRange{a, b};
}

// ---------------------------------------------------------------------------------------
// The settings that apply in command-line order. A document value is read here; one that is
// refused is raised when its turn comes, after the --set and --preset given before it.

Setting textSetting(Setting::Kind kind, const std::string& text) {
  // The text is stored as it was typed and is not checked here.
  Setting s;
  s.kind = kind;
  s.text = text;
  return s;
}

Setting documentSetting(const DocumentSettings& document) {
  // A DocumentSettings carries just the fields its option sets, and the others stay unset.
  // singleFrame depends on this when it looks for the setting that has a time.
  Setting s;
  s.kind = Setting::Kind::Document;
  s.document = document;
  return s;
}

Setting refusedSetting(const std::string& why) {
  // The kind is still Document, but the values stay unset and `refused` holds the message. A
  // refused --frame therefore has no time, and singleFrame falls back to frame 0 until the refusal
  // is raised.
  Setting s;
  s.kind = Setting::Kind::Document;
  s.refused = why;
  return s;
}

Setting linearWorkflowSetting(const std::string& text) {
  DocumentSettings d;
  // The words are compared exactly, so "On" is refused.
  if (text == "on" || text == "true" || text == "1") {
    d.linearWorkflow = true;
  } else if (text == "off" || text == "false" || text == "0") {
    d.linearWorkflow = false;
  } else {
    return refusedSetting("--linear-workflow '" + text + "': expected on or off");
  }
  return documentSetting(d);
}

Setting colorProfileSetting(const std::string& text) {
  // The upper bound is what makes the narrowing to int32 below exact.
  const std::optional<int64_t> profile = wholeNumber(text, 0, INT32_MAX);
  if (!profile) return refusedSetting(expectedWholeNumber("--color-profile", text, 0, INT32_MAX));
  DocumentSettings d;
  d.colorProfile = static_cast<int32_t>(*profile);
  return documentSetting(d);
}

Setting fpsSetting(const std::string& text) {
  double fps = 0;
  // Written as !(fps > 0) rather than fps <= 0, because the negated form also refuses a nan, for
  // which both comparisons are false.
  if (!parseDouble(text, fps) || !(fps > 0)) {
    return refusedSetting("--fps '" + text + "': expected a number > 0");
  }
  DocumentSettings d;
  d.fps = fps;
  return documentSetting(d);
}

Setting frameSetting(const std::string& text) {
  const std::optional<int64_t> frame = wholeNumber(text, -kMaxFrame, kMaxFrame);
  if (!frame) return refusedSetting(expectedWholeNumber("--frame", text, -kMaxFrame, kMaxFrame));
  DocumentSettings d;
  d.time = static_cast<double>(*frame);
  // Marks the time as a frame number instead of seconds. singleFrame searches for this mark to
  // find the number that goes into the output name.
  d.timeIsFrame = true;
  return documentSetting(d);
}

Setting timeSetting(const std::string& text) {
  double seconds = 0;
  if (!parseDouble(text, seconds)) return refusedSetting("--time '" + text + "': expected seconds");
  DocumentSettings d;
  // timeIsFrame is left alone: a time in seconds gives no frame number, so the output name is
  // filled in with frame 0.
  d.time = seconds;
  return documentSetting(d);
}

// ---------------------------------------------------------------------------------------
// The table

using Given = GivenOptions;

void describeProgram(CLI::App& app) {
  // CLI11 answers --version by throwing CallForVersion, which parseOptions catches and turns into
  // Mode::Help with the version as its text.
  app.set_version_flag("--version", std::string(NIMBARA_VERSION));
  app.get_formatter()->column_width(30);
  app.footer(
      "Exit status:\n"
      "  0    success\n"
      "  1    failure while working: the module, memory, writing the output\n"
      "  2    bad input: an option, a parameter value, a preset, an image, the plug-in folder;\n"
      "       no output file is written\n"
      "  130  interrupted (SIGINT or SIGTERM); the frame in progress is not written\n"
      "\n"
      "Examples:\n"
      "  nimbara-render --preset presets/jovian.toml --view sphere --size 1024x1024 -o jovian.png\n"
      "  nimbara-render --preset presets/ice_giant.toml --view sphere --rotate 180 --tilt 30 \\\n"
      "      --limb 0.6 -o seam.png\n"
      "  nimbara-render --set NIMBARA_FLOW_MODE=curl --set NIMBARA_FLOW_STRENGTH=0.03 \\\n"
      "      --frames 1-48 -o curl.####.exr");
}

// Binds the options to the members of `g`, which must therefore stay in place until the parse is
// over. The default shown for many options is the member's current value, so `g` has to be
// untouched when this is called. Pointers are kept only for options that declareExclusions or
// orderedSettings refer to.
void declareOptions(CLI::App& app, Given& g) {
  // Defaults are part of the descriptions: CLI11's "=VALUE" form reads badly with
  // placeholders such as SYMBOL=VALUE.
  const auto option = [&app](const std::string& names, auto& variable, const std::string& text,
                             const std::string& type, const std::string& def) {
    // CLI11 stores a reference to the variable and writes to it only when the option is given;
    // otherwise the member keeps its initial value.
    return app.add_option(names, variable, text + " [default: " + def + "]")->type_name(type);
  };
  auto& o = g.option;
  option("--plugins", g.plugins, "Plug-in folder (module and res/)", "DIR",
         std::string("BIN/") + NIMBARA_PLUGIN_FROM_BINDIR +
             ", then BIN/../plugins/nimbara, BIN being the program's folder");
  option("-o,--output", g.output, "Output file, .png or .exr; a run of # takes the frame number",
         "FILE", g.output);
  option("--size", g.size,
         std::string("Picture size; for --view cube each face's, square (") + kCubeSize +
             " without --size)",
         "WxH", g.size);
  o.region = option("--region", g.region,
                    "Render only this rectangle of the --size picture, as a picture of its own",
                    "X,Y,W,H", "the whole picture");
  option("--view", g.view,
         "texture: the equirectangular map; sphere: a lit planet; cube: the six faces of a cube "
         "map in OpenGL's convention, NAME-px.EXT to NAME-nz.EXT for -o NAME.EXT",
         "texture|sphere|cube", g.view);
  option("--light", g.light, "Direction towards the light (sphere view)", "X,Y,Z", g.light);
  option("--ambient", g.ambient, "Ambient light on the night side (sphere view)", "A", g.ambient);
  o.rotate =
      option("--rotate", g.rotate,
             "Longitude facing the viewer in degrees (sphere view); 180 shows the seam at u = 0/1",
             "DEG", "0, u = 0.5");
  o.tilt =
      option("--tilt", g.tilt,
             "How far the north pole leans towards the viewer in degrees, -90 to 90 (sphere view)",
             "DEG", g.tilt);
  o.limb =
      option("--limb", g.limb,
             "Limb darkening K from 0 to 1: I = 1 - K (1 - cos of the view angle) (sphere view)",
             "K", "0, none");
  option("--rings", g.rings,
         "A ring disc in the planet's equatorial plane, shaded by this preset (a file, a "
         "library name or a picture) with NIMBARA_BAND_AXIS=radius (sphere view)",
         "PRESET", "none");
  option("--ring-radii", g.ringRadii,
         "Inner and outer radius of the rings in planet radii (sphere view)", "INNER,OUTER",
         g.ringRadii + ", Saturn's C to A ring");
  option("--samples", g.samples,
         "Sub-samples per pixel along each axis; the sphere's edge gets at least 4", "N",
         g.samples);
  option("--depth", g.depth, "PNG bits per channel", "8|16", g.depth);
  app.add_flag("--dither", g.dither,
               "Dither 8-bit PNG output: each level at most one from the plain one, the same "
               "bytes on every machine [default: off]");
  option("--exr-type", g.exrType, "EXR channel type", "half|float", g.exrType);
  // `threads` starts empty instead of with a number, and parseOptions takes both an empty text and
  // 0 to mean all cores. The count shown is that of the machine printing the help.
  option("--threads", g.threads, "Render threads; 0 means all cores", "N",
         "all cores, " + std::to_string(tbb::info::default_concurrency()));
  o.frame = option("--frame", g.frame, "Document frame", "N", g.frame);
  o.fps = option("--fps", g.fps, "Document frame rate", "F", g.fps);
  o.time = option("--time", g.time, "Document time in seconds, instead of --frame", "SECONDS",
                  "the frame's time");
  o.frames =
      option("--frames", g.frames, "Render the frames FIRST to LAST; the output name needs #",
             "FIRST-LAST", "one frame");
  o.linearWorkflow = option("--linear-workflow", g.linearWorkflow,
                            "Document linear workflow; PNG output is sRGB-encoded when on",
                            "on|off", g.linearWorkflow);
  o.colorProfile = option("--color-profile", g.colorProfile, "Document colour profile (0 = sRGB)",
                          "N", g.colorProfile);
  // Each --set takes exactly one value and repetitions add up. Without expected(1), an option
  // bound to a vector would also swallow the words that follow it. orderedSettings relies on one
  // value per occurrence to pair them up.
  o.set = option("--set", g.sets, "Set a shader parameter; repeatable", "SYMBOL=VALUE", "none")
              ->expected(1)
              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  o.preset = option("--preset", g.presets,
                    "Apply a TOML preset, a preset of the library by name, or the preset a .png "
                    "or .exr picture written by this program holds, with its view; flags after "
                    "it override it",
                    "FILE|NAME", "none")
                 ->expected(1)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  o.flowShader =
      option("--flow-shader", g.flowShader,
             "Link NIMBARA_FLOW_SHADER: color:R,G,B, image:PATH or preset:FILE", "SHADER", "none");
  o.gradientImage = option("--gradient-from-image", g.gradientImage,
                           "Set the band gradient to the latitude profile (the row means) of an "
                           "equirectangular .png or .exr picture",
                           "PICTURE", "none");
  o.gradientKnots =
      option("--gradient-knots", g.gradientKnots,
             "At most this many knots for --gradient-from-image, where the profile bends most", "N",
             std::to_string(kDefaultImageGradientKnots));
  o.writePreset =
      option("--write-preset", g.writePreset,
             "Save the settings as a TOML preset that reproduces the picture (- for the standard "
             "output) and exit; with -o, render as well",
             "FILE", "none");
  o.listPresets =
      app.add_flag("--list-presets", g.listPresets,
                   "List the presets found by name, with the first comment line of each, and exit "
                   "[default: off]");
  o.listParameters = app.add_flag("--list-parameters", g.listParameters,
                                  "List the shader's parameters and exit [default: off]");
  o.probe = option("--probe", g.probe, "Print the colour at one texture position and exit",
                   "U,V[,W]", "off");
  o.probePixel = option("--probe-pixel", g.probePixel,
                        "Print the colour of one pixel of the view (for --view cube, of the face "
                        "px, nx, py, ny, pz or nz) and exit",
                        "[FACE,]X,Y", "off");
  app.add_flag("--unchecked", g.unchecked,
               "Store --set and preset values outside a parameter's range or choices, and nan, "
               "inf, -inf, with a note each; types are still checked [default: off]");
  app.add_flag("-q,--quiet", g.quiet, "No progress bar or notes [default: off]");
}

void declareExclusions(const Given& g) {
  // Needs the pointers that declareOptions stored. CLI11 applies an exclusion in both directions,
  // so each pair is stated once, and a violation comes out of app.parse as a ParseError, which
  // parseOptions turns into a UsageError.
  const auto& o = g.option;
  o.time->excludes(o.frame);
  o.frames->excludes(o.frame)->excludes(o.time);
  o.probe->excludes(o.probePixel)->excludes(o.frames);
  o.probePixel->excludes(o.frames);
  o.listParameters->excludes(o.probe)->excludes(o.probePixel);
  o.region->excludes(o.probe)->excludes(o.probePixel)->excludes(o.listParameters);
  // This one goes a single way: --gradient-from-image may stand alone and then uses the default
  // number of knots.
  o.gradientKnots->needs(o.gradientImage);
  o.writePreset->excludes(o.listParameters)->excludes(o.probe)->excludes(o.probePixel);
  o.listPresets->excludes(o.listParameters)
      ->excludes(o.probe)
      ->excludes(o.probePixel)
      ->excludes(o.writePreset);
}

// ---------------------------------------------------------------------------------------
// The checks, in the order their faults are reported

ViewOptions checkView(const Given& g) {
  // Works from the texts alone, so it serves the parsed command line, a single value from a preset
  // and the merged view alike. Defaults are checked along with the rest, and the first fault ends
  // it.
  ViewOptions view;
  const bool cube = g.view == "cube";
  const std::string size = cube && g.given.count("--size") == 0 ? kCubeSize : g.size;
  const Size dims = parseSize(size);
  if (cube && dims.width != dims.height) {
    throw UsageError("--size '" + g.size + "': the faces of --view cube are square, e.g. " +
                     kCubeSize);
  }
  view.width = dims.width;
  view.height = dims.height;
  // The pixel limit applies to what is rendered, not to the whole picture. 65536x32768 has
  // 2147483648 pixels, above the limit of 536870911, and is refused by itself; with a region of
  // 16384x16384, which has 268435456, it is accepted.
  if (g.given.count("--region") > 0) {
    view.region = parseRegion(g.region, dims.width, dims.height);
    if (int64_t{view.region.width} * view.region.height > kMaxPixels) {
      throw UsageError("--region '" + g.region +
                       "' is too large; render the picture in smaller pieces");
    }
  } else if (int64_t{dims.width} * dims.height > kMaxPixels) {
    throw UsageError("--size '" + g.size + "' is too large; render it in pieces with --region");
  }
  if (g.view == "texture") {
    view.kind = ViewKind::Texture;
  } else if (g.view == "sphere") {
    view.kind = ViewKind::Sphere;
  } else if (cube) {
    view.kind = ViewKind::Cube;
  } else {
    throw UsageError("--view '" + g.view + "': expected texture, sphere or cube");
  }
  const std::vector<double> l = numberList("--light", g.light, 3, 3, "X,Y,Z");
  // A zero vector points nowhere, so it cannot be used as a direction. Any other length is
  // accepted.
  if (l[0] == 0 && l[1] == 0 && l[2] == 0) {
    throw UsageError("--light '" + g.light + "': the direction is zero");
  }
  view.light = HostVector{l[0], l[1], l[2]};
  if (!parseDouble(g.ambient, view.ambient) || view.ambient < 0 || view.ambient > 1) {
    throw UsageError("--ambient '" + g.ambient + "': expected a number from 0 to 1");
  }
  // The count is per axis, so the largest value, 64, means 64 × 64 = 4096 samples in a pixel.
  view.samples = static_cast<int32_t>(wholeNumberOption("--samples", g.samples, 1, 64));
  // Any number of degrees is taken here, while the tilt below has to stay between the two poles.
  if (!parseDouble(g.rotate, view.rotate)) {
    throw UsageError("--rotate '" + g.rotate + "': expected degrees");
  }
  if (!parseDouble(g.tilt, view.tilt) || view.tilt < -90 || view.tilt > 90) {
    throw UsageError("--tilt '" + g.tilt + "': expected degrees from -90 to 90");
  }
  if (!parseDouble(g.limb, view.limb) || view.limb < 0 || view.limb > 1) {
    throw UsageError("--limb '" + g.limb + "': expected a number from 0 to 1");
  }
  // Checked in every view and without --rings too; the default of 1.24 and 2.27 passes. The
  // condition below is stated as what must hold and then negated, so a nan, which fails every
  // comparison, is refused.
  const std::vector<double> radii = numberList("--ring-radii", g.ringRadii, 2, 2, "INNER,OUTER");
  // Inside the planet a ring would never be seen; the bound keeps the planet in the picture.
  if (!(radii[0] >= 1 && radii[0] < radii[1] && radii[1] <= 100)) {
    throw UsageError("--ring-radii '" + g.ringRadii +
                     "': expected INNER,OUTER in planet radii with 1 <= INNER < OUTER <= 100");
  }
  view.ringInner = radii[0];
  view.ringOuter = radii[1];
  // An empty text stands for "no rings" wherever view.rings is tested, so an empty --rings typed
  // by the user would be ignored silently if it were not refused here.
  if (g.given.count("--rings") > 0 && g.rings.empty()) {
    throw UsageError("--rings '': expected a preset");
  }
  view.rings = g.rings;
  return view;
}

// Options given that the view does not use.
void viewNotes(const Given& g, bool quiet) {
  // Rings that a preset restored count as much as typed ones, so radii on the command line that
  // adjust a preset's rings bring no note.
  if (g.given.count("--rings") == 0 && g.restored.count("rings") == 0 &&
      g.given.count("--ring-radii") > 0) {
    note(quiet, "--ring-radii is for --rings");
  }
  if (g.view == "sphere") return;
  // Looks only at options still in `given`: a value that came from a preset brings no note, since
  // the user did not type it.
  for (const char* option : {"--rotate", "--tilt", "--limb", "--rings"}) {
    if (g.given.count(option) > 0) note(quiet, std::string(option) + " is for --view sphere");
  }
}

Mode modeOf(const Given& g) {
  // The first match wins. declareExclusions already refuses most combinations of these options,
  // and --list-presets and help have returned before this is called.
  if (g.listParameters) return Mode::ListParameters;
  if (!g.probe.empty()) return Mode::Probe;
  if (!g.probePixel.empty()) return Mode::ProbePixel;
  // --write-preset alone saves the settings only; -o asks for the picture too.
  if (!g.writePreset.empty() && g.given.count("--output") == 0) return Mode::WritePreset;
  return Mode::Render;
}

int pngDepth(const Given& g) {
  // Two steps: the range check refuses texts that are no number and values such as 32, and the
  // comparison below refuses what lies between, such as 12.
  const auto depth = static_cast<int>(wholeNumberOption("--depth", g.depth, 8, 16));
  if (depth != 8 && depth != 16) throw UsageError("--depth '" + g.depth + "': expected 8 or 16");
  return depth;
}

host::ExrPixelType exrPixelType(const Given& g) {
  if (g.exrType == "half") return host::ExrPixelType::Half;
  if (g.exrType == "float") return host::ExrPixelType::Float;
  throw UsageError("--exr-type '" + g.exrType + "': expected half or float");
}

// A view value alone, the others at their defaults, as its option would be checked.
void checkViewValue(const ViewField& f, const ViewValue& v) {
  // A fresh GivenOptions has valid defaults, so a fault found here belongs to this value and
  // restoreView can name the place it came from. Its `given` is empty as well: view = "cube"
  // passes alone, because the cube's own square size is used when --size is not given.
  Given g;
  setViewValue(g, f, v.value);
  checkView(g);
  // Only the exceptions of these two calls matter; their results are dropped.
  pngDepth(g);
  exrPixelType(g);
}

void checkOutput(const Given& g, Options& o) {
  // Needs o.sequence and o.frames to be set already, for the test of the name at the end.
  // restoreView calls it a second time, so it sets the fields of the chosen format anew.
  o.output = g.output;
  if (!host::formatFromExtension(g.output, o.format)) {
    throw UsageError("-o '" + g.output + "': the name must end in .png or .exr");
  }
  if (o.format == host::ImageFormat::Png) {
    o.png.bitDepth = pngDepth(g);
    // Tests `given`, not the value: an exr_type restored from a preset is simply unused for a PNG,
    // while one typed for a PNG is an error. The two tests in the EXR branch work the same way.
    if (g.given.count("--exr-type") > 0) throw UsageError("--exr-type is for .exr output");
    // A dither restored from a picture is left out where it does not apply; given, it is bad.
    const bool given = g.given.count("--dither") > 0;
    if (given && o.png.bitDepth != 8) throw UsageError("--dither is for 8-bit .png output");
    // Off for 16-bit output even when a picture's preset asked for it; restoreView copies this
    // result back, so that it is not recorded.
    o.dither = g.dither && o.png.bitDepth == 8;
  } else {
    o.exr.pixelType = exrPixelType(g);
    if (g.given.count("--depth") > 0) throw UsageError("--depth is for .png output");
    if (g.given.count("--dither") > 0) throw UsageError("--dither is for 8-bit .png output");
  }
  o.pattern = OutputPattern::parse(g.output);
  // Without # forFrame gives the same path for every frame, and each picture would replace the one
  // before. A range of one frame, such as 5-5, needs no #.
  if (o.sequence && o.frames.last > o.frames.first && o.pattern.width == 0) {
    throw UsageError(
        "--frames: the output name needs a run of # for the frame number, e.g. out.####.png");
  }
}

// --probe-pixel FACE,X,Y in the cube view: pixel X,Y of the face named as its file is.
void checkCubeProbe(const std::string& text, Options& o) {
  // Without a comma substr takes the whole text as the face's name; the test below still refuses
  // it. The search for the name ends at kCubeFaces when no face matches.
  const size_t comma = text.find(',');
  const std::string name = text.substr(0, comma);
  int face = 0;
  while (face < kCubeFaces && name != cubeFaceName(static_cast<CubeFace>(face))) ++face;
  std::vector<double> p;
  const int32_t side = o.view.width;
  // The order of the tests matters: the comma is known to exist before the text after it is taken,
  // and p is known to have two entries before they are read. On a face of 1024 pixels the
  // coordinates run from 0 to 1023, so "pz,1024,0" is refused, as is "pz,0.5,0".
  if (comma == std::string::npos || face == kCubeFaces ||
      !parseNumberList(text.substr(comma + 1), p) || p.size() != 2 || p[0] != std::floor(p[0]) ||
      p[1] != std::floor(p[1]) || p[0] < 0 || p[1] < 0 || p[0] >= side || p[1] >= side) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    throw UsageError("--probe-pixel '" + text +
                     "': expected FACE,X,Y with FACE one of px, nx, py, ny, pz, nz and whole X,Y "
                     "inside the " +
                     size + " face, e.g. pz,0,0");
  }
  o.view.face = static_cast<CubeFace>(face);
  o.probeX = static_cast<int32_t>(p[0]);
  o.probeY = static_cast<int32_t>(p[1]);
}

void checkProbes(const Given& g, Options& o) {
  // Needs a finished o.view, since a pixel is checked against its size. That is why restoreView
  // calls this again: pixel 2000,10 lies inside 2048x1024 but outside a restored 512x512.
  if (!g.probe.empty()) {
    const std::vector<double> p = numberList("--probe", g.probe, 2, 3, "U,V or U,V,W");
    // A position without W lies at W = 0.
    o.probePosition = HostVector{p[0], p[1], p.size() > 2 ? p[2] : 0.0};
  }
  if (!g.probePixel.empty() && o.view.kind == ViewKind::Cube) {
    checkCubeProbe(g.probePixel, o);
  } else if (!g.probePixel.empty()) {
    const std::vector<double> p = numberList("--probe-pixel", g.probePixel, 2, 2, "X,Y");
    if (p[0] != std::floor(p[0]) || p[1] != std::floor(p[1]) || p[0] < 0 || p[1] < 0 ||
        p[0] >= o.view.width || p[1] >= o.view.height) {
      throw UsageError("--probe-pixel '" + g.probePixel + "': expected whole X,Y inside the " +
                       g.size + " picture");
    }
    // Whole numbers inside the picture by now, so the casts are exact. The coordinates count from
    // the corner of the whole picture; --region cannot be combined with a probe.
    o.probeX = static_cast<int32_t>(p[0]);
    o.probeY = static_cast<int32_t>(p[1]);
  }
}

// The settings in command-line order: a flag overrides a preset given before it.
std::vector<Setting> orderedSettings(const CLI::App& app, const Given& g) {
  const auto& o = g.option;
  std::map<const CLI::Option*, const ViewField*> viewOptions;
  // Maps each declared option back to its line in kViewFields, since the parse order below lists
  // options and not names.
  for (const ViewField& f : kViewFields) viewOptions[app.get_option(f.option)] = &f;
  // The options whose text becomes a setting through a function of that text alone.
  // --gradient-from-image is handled separately, because it also needs the number of knots.
  const std::map<const CLI::Option*, Setting (*)(const std::string&)> readers{
      {o.set, [](const std::string& v) { return textSetting(Setting::Kind::Parameter, v); }},
      {o.preset, [](const std::string& v) { return textSetting(Setting::Kind::Preset, v); }},
      {o.flowShader,
       [](const std::string& v) { return textSetting(Setting::Kind::FlowShader, v); }},
      {o.linearWorkflow, linearWorkflowSetting},
      {o.colorProfile, colorProfileSetting},
      {o.fps, fpsSetting},
      {o.frame, frameSetting},
      {o.time, timeSetting},
  };
  std::vector<Setting> settings;
  std::map<const CLI::Option*, size_t> seen;
  for (const CLI::Option* opt : app.parse_order()) {
    // Counts the occurrences of this option so far, to pick the value that belongs to this one.
    // For "--set A=1 --preset p --set B=2" the second visit to --set has index 1 and takes B=2,
    // after the preset.
    const size_t index = seen[opt]++;
    if (opt == o.gradientImage) {
      Setting s = textSetting(Setting::Kind::ImageGradient, g.gradientImage);
      // A bad number of knots throws at once instead of waiting for its turn as the document
      // values do. --gradient-knots has no reader of its own, so its place on the command line
      // does not matter.
      s.gradientKnots = g.gradientKnots.empty()
                            ? kDefaultImageGradientKnots
                            : static_cast<int32_t>(wholeNumberOption(
                                  "--gradient-knots", g.gradientKnots, 2, kMaxImageGradientKnots));
      settings.push_back(s);
      continue;
    }
    const std::vector<std::string>& results = opt->results();
    if (const auto field = viewOptions.find(opt); field != viewOptions.end()) {
      const ViewField& f = *field->second;
      // View options join the list so that their order relative to the presets is kept:
      // restoreView must know whether --rotate came before or after a preset that sets rotate. The
      // last field, false, marks the value as typed.
      Setting view;
      view.kind = Setting::Kind::View;
      view.view = ViewValue{f.key, viewValue(g, f), f.option, false};
      auto* text = std::get_if<std::string>(&view.view.value);
      // Replaces the final value by the text given at this place. The index is held to the last
      // result, so it cannot run past the end.
      if (text != nullptr && !results.empty()) *text = results[std::min(index, results.size() - 1)];
      settings.push_back(std::move(view));
      continue;
    }
    const auto reader = readers.find(opt);
    // Options such as --output and --quiet have no reader and are no settings; parseOptions reads
    // them from GivenOptions directly.
    if (reader == readers.end() || results.empty()) continue;
    settings.push_back(reader->second(results[std::min(index, results.size() - 1)]));
  }
  return settings;
}

// The frame of --frame, 0 without it (or with a refused one, which applying the settings
// reports).
FrameRange singleFrame(const std::vector<Setting>& settings) {
  for (const Setting& s : settings) {
    // Seconds from --time do not count here, as they name no frame. A number from --frame lies
    // within kMaxFrame, so the cast back from double is exact.
    if (s.document.time && s.document.timeIsFrame) {
      const auto frame = static_cast<int64_t>(*s.document.time);
      return FrameRange{frame, frame};
    }
  }
  return FrameRange{};
}

Options helpText(const CLI::App& app, const CLI::Error& e) {
  std::ostringstream out;
  // Passing a stream makes CLI11 write the help or version text there instead of to the standard
  // output. The caller prints it, so a write that fails is noticed by the flush at the end of
  // main.
  app.exit(e, out);
  Options o;
  o.mode = Mode::Help;
  o.text = out.str();
  return o;
}

}  // namespace

OutputPattern OutputPattern::parse(const fs::path& output) {
  OutputPattern p;
  // Only the file name is searched for #, so a # in a folder's name is taken literally.
  p.dir = output.parent_path();
  const std::string name = output.filename().string();
  const size_t first = name.find('#');
  if (first == std::string::npos) {
    p.prefix = name;
    return p;
  }
  const size_t end = name.find_first_not_of('#', first);
  // A run that reaches the end of the name has no character after it, so the name's length is its
  // end.
  const size_t stop = end == std::string::npos ? name.size() : end;
  if (name.find('#', stop) != std::string::npos) {
    throw UsageError("-o '" + output.string() + "': the file name may hold one run of #");
  }
  // "curl.####.exr" gives the prefix "curl.", the suffix ".exr" and the width 4.
  p.prefix = name.substr(0, first);
  p.suffix = name.substr(stop);
  p.width = stop - first;
  return p;
}

fs::path OutputPattern::forFrame(int64_t frame) const {
  // Width 0 means the name had no #, and `prefix` is the whole name.
  if (width == 0) return dir / prefix;
  std::string digits = std::to_string(frame < 0 ? -frame : frame);
  // Pads and never cuts: with width 4, frame 7 gives 0007 and frame 12345 gives all five digits.
  // The sign stands before the padding, so -7 becomes -0007.
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return dir / (prefix + (frame < 0 ? "-" : "") + digits + suffix);
}

// The order of the steps below is part of the result: the view is checked before the probes that
// must lie inside it, the settings are collected before the single frame is read from them, and
// the frames are known before the output name is checked.
Options parseOptions(int argc, char** argv) {
  CLI::App app{"Renders the Nimbara banded-planet shader through the stand-in host.",
               "nimbara-render"};
  describeProgram(app);
  Given g;
  declareOptions(app, g);
  declareExclusions(g);
  try {
    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers have to come before the one for ParseError, or --help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return helpText(app, e);
  } catch (const CLI::CallForAllHelp& e) {
    return helpText(app, e);
  } catch (const CLI::CallForVersion& e) {
    return helpText(app, e);
  } catch (const CLI::ParseError& e) {
    throw UsageError(std::string(e.what()) + " (see --help)");
  }

  for (const CLI::Option* opt : app.get_options()) {
    if (opt->count() > 0) g.given.insert(opt->get_name());
  }
  Options o;
  o.quiet = g.quiet;
  o.unchecked = g.unchecked;
  o.pluginsDir = g.plugins;
  // Listing uses nothing but the quiet flag and the folders, so the other options are not checked.
  // `given` stays null, which restoreView and recordedView allow for.
  if (g.listPresets) {
    o.mode = Mode::ListPresets;
    return o;
  }
  o.view = checkView(g);
  // A preset may restore the view: the notes wait for restoreView then.
  if (g.presets.empty()) viewNotes(g, o.quiet);
  // Keeps the number as asked, 0 included, for the note below; o.threads gets the number used.
  const int32_t threads =
      g.threads.empty() ? 0
                        : static_cast<int32_t>(wholeNumberOption("--threads", g.threads, 0, 4096));
  o.threads = threads == 0 ? tbb::info::default_concurrency() : threads;
  // More threads than permitted is no error: with 8 permitted, --threads 64 renders on 8 and says
  // so.
  if (o.threads > maxRenderThreads()) {
    o.threads = maxRenderThreads();
    note(o.quiet, "--threads " + std::to_string(threads) + ": this program may use " +
                      std::to_string(o.threads) + " cores; rendering on " +
                      std::to_string(o.threads) + " threads");
  }
  o.mode = modeOf(g);
  o.settings = orderedSettings(app, g);
  o.sequence = !g.frames.empty();
  o.frames = o.sequence ? parseFrames(g.frames) : singleFrame(o.settings);
  // Only a render writes a picture, so in the other modes the name given with -o is not checked.
  if (o.mode == Mode::Render) checkOutput(g, o);
  // The preset saves them whatever the output.
  if (o.mode == Mode::WritePreset) {
    // Checked for their exceptions alone: checkOutput does not run in this mode, and a bad value
    // would otherwise be saved into the preset.
    if (g.given.count("--depth") > 0) pngDepth(g);
    if (g.given.count("--exr-type") > 0) exrPixelType(g);
  }
  checkProbes(g, o);
  o.writePreset = g.writePreset;
  // A preset saved under a picture's name could never be read back, and -o could replace it.
  if (o.writePreset != "-" && isPictureName(fs::path(o.writePreset))) {
    throw UsageError("--write-preset '" + o.writePreset +
                     "': --preset takes a file of this name for a picture; give the preset "
                     "another ending, such as .toml");
  }
  // The pointers lead into `app`, which is destroyed on return, while the GivenOptions lives on in
  // `o`.
  g.option = {};
  // Shared and const, so copies of the Options can hold the same one; restoreView installs a
  // changed copy instead of altering it.
  o.given = std::make_shared<const GivenOptions>(std::move(g));
  return o;
}

void restoreView(Options& o, const ViewSettings& view) {
  // Null after help and --list-presets, which have no view to restore.
  if (o.given == nullptr) return;
  Given g = *o.given;
  bool restored = false;
  // Each value is checked in order; the last of each key is the view's.
  std::map<std::string, const ViewValue*> last;
  for (const ViewValue& v : view) {
    const ViewField* f = viewField(v.key);
    if (f == nullptr) {
      throw UsageError(v.where + ": unknown key '" + host::printable(v.key) +
                       "' in [view] (known: " + viewKeys() + ")");
    }
    // A value typed as an option was checked by parseOptions. One from a preset is checked here
    // even if a later value replaces it, so a faulty preset is reported regardless of what
    // follows.
    if (v.fromPreset) {
      try {
        checkViewValue(*f, v);
      } catch (const UsageError& e) {
        throw UsageError(v.where + ": [view] " + e.message());
      }
    }
    // A later value of the same key replaces the pointer. With "--preset p --rotate 90" the typed
    // 90 remains and is skipped below; with "--rotate 90 --preset p" the preset's rotate wins. The
    // pointers lead into `view`, which outlives the map.
    last[v.key] = &v;
  }
  for (const auto& [key, v] : last) {
    if (!v->fromPreset) continue;  // an option after the last preset that set it: given
    const ViewField& f = *viewField(key);
    setViewValue(g, f, v->value);
    // Keeps a key out of `given` once it is in `restored`. Were it left there, checkOutput would
    // refuse a preset's depth for an .exr output as if the user had typed --depth.
    g.given.erase(f.option);
    g.restored.insert(f.key);
    restored = true;
  }
  if (restored) {
    // Checked as the options themselves are, for what depends on other values (--region
    // inside the size, the probed pixel).
    o.view = checkView(g);
    if (o.mode == Mode::Render) {
      checkOutput(g, o);
      g.dither = o.dither;  // a restored dither that this output leaves out is not recorded
    }
    checkProbes(g, o);
  }
  if (!g.presets.empty()) viewNotes(g, o.quiet);
  // Replaces the stored options even when nothing was restored; recordedView reads the merged
  // values from here.
  o.given = std::make_shared<const GivenOptions>(std::move(g));
}

std::vector<ViewValue> recordedView(const Options& o, bool picture) {
  std::vector<ViewValue> out;
  if (o.given == nullptr) return out;
  const Given& g = *o.given;
  for (const ViewField& f : kViewFields) {
    // A picture records every field that applies to it, defaults included. A PNG of the texture
    // view made without options records view, size, rotate, tilt, limb, light, ambient, samples
    // and depth, but not the ring fields, exr_type or the dither switch, which is off. A written
    // preset instead records only what was given or restored.
    if (picture) {
      const bool png = o.format == host::ImageFormat::Png;
      if ((f.output == For::Png && !png) || (f.output == For::Exr && png)) continue;
      // Rings are drawn only in the sphere view, so in other views neither the preset's name nor
      // the radii are recorded, even if they were given.
      if (f.output == For::Rings && (o.view.kind != ViewKind::Sphere || o.view.rings.empty())) {
        continue;
      }
      // A switch is recorded when it is on: pictures made without it keep their bytes.
      const std::variant<std::string, bool> value = viewValue(g, f);
      if (const bool* on = std::get_if<bool>(&value); on != nullptr && !*on) continue;
    } else if (g.given.count(f.option) == 0 && g.restored.count(f.key) == 0) {
      continue;
    }
    out.push_back(ViewValue{f.key, viewValue(g, f), f.option, false});
  }
  return out;
}

}  // namespace nrender
