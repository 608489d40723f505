#include "options.h"

#include <tbb/info.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <map>
#include <sstream>
#include <string_view>

#include "console.h"
#include "host/text.h"
#include "session/errors.h"
#include "session/params.h"
#include "session/preset.h"

namespace fs = std::filesystem;

namespace nrender {

namespace {

// ---------------------------------------------------------------------------------------
// Values

// Four float channels per pixel of the rendered picture must stay addressable with 32-bit
// counts.
constexpr int64_t kMaxPixels = (int64_t{1} << 31) / 4 - 1;
constexpr int64_t kMaxFrame = 99999999;

struct Size {
  int32_t width = 0, height = 0;
};

// The picture's size; its pixel count is checked where the rendered area is known, since a
// --region of a bigger picture is rendered alone.
Size parseSize(const std::string& text) {
  const size_t x = text.find_first_of("xX");
  int64_t w = 0, h = 0;
  if (x == std::string::npos || !parseInt(text.substr(0, x), w) ||
      !parseInt(text.substr(x + 1), h) || w < 1 || h < 1) {
    throw UsageError("--size '" + text + "': expected WIDTHxHEIGHT, e.g. 2048x1024");
  }
  if (w > 65536 || h > 65536) throw UsageError("--size '" + text + "' is too large");
  return Size{static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

// "X,Y,W,H" for a `pictureWidth`×`pictureHeight` picture: whole numbers, a positive size and
// the rectangle inside the picture.
Region parseRegion(std::string_view text, int32_t pictureWidth, int32_t pictureHeight) {
  const std::string quoted = "--region '" + host::printable(text) + "'";
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  int64_t v[4] = {};
  bool ok = parts.size() == 4;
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
  return Region{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w),
                static_cast<int32_t>(h)};
}

std::vector<double> numberList(const std::string& option, const std::string& text, size_t minCount,
                               size_t maxCount, const char* form) {
  std::vector<double> v;
  if (!parseNumberList(text, v) || v.size() < minCount || v.size() > maxCount) {
    throw UsageError(option + " '" + text + "': expected " + form);
  }
  return v;
}

std::optional<int64_t> wholeNumber(const std::string& text, int64_t lo, int64_t hi) {
  int64_t v = 0;
  if (!parseInt(text, v) || v < lo || v > hi) return std::nullopt;
  return v;
}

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

FrameRange parseFrames(const std::string& text) {
  const size_t dash = text.find('-');
  int64_t a = 0, b = 0;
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
  Setting s;
  s.kind = kind;
  s.text = text;
  return s;
}

Setting documentSetting(const DocumentSettings& document) {
  Setting s;
  s.kind = Setting::Kind::Document;
  s.document = document;
  return s;
}

Setting refusedSetting(const std::string& why) {
  Setting s;
  s.kind = Setting::Kind::Document;
  s.refused = why;
  return s;
}

Setting linearWorkflowSetting(const std::string& text) {
  DocumentSettings d;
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
  const std::optional<int64_t> profile = wholeNumber(text, 0, INT32_MAX);
  if (!profile) return refusedSetting(expectedWholeNumber("--color-profile", text, 0, INT32_MAX));
  DocumentSettings d;
  d.colorProfile = static_cast<int32_t>(*profile);
  return documentSetting(d);
}

Setting fpsSetting(const std::string& text) {
  double fps = 0;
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
  d.timeIsFrame = true;
  return documentSetting(d);
}

Setting timeSetting(const std::string& text) {
  double seconds = 0;
  if (!parseDouble(text, seconds)) return refusedSetting("--time '" + text + "': expected seconds");
  DocumentSettings d;
  d.time = seconds;
  return documentSetting(d);
}

// ---------------------------------------------------------------------------------------
// The table

// The options as given, before any check, and the declared options whose presence or
// order matters.
struct Given {
  std::optional<std::string> plugins;
  std::string output = "nimbara.png", size = "2048x1024", view = "texture";
  std::string light = "-1,1,1", ambient = "0.04", samples = "1";
  std::string rotate = "0", tilt = "0", limb = "0";
  std::string rings, ringRadii = "1.24,2.27";
  std::string depth = "8", exrType = "half", threads;
  std::string frame = "0", fps = "30", time, frames, linearWorkflow = "on", colorProfile = "0";
  std::vector<std::string> sets, presets;
  std::string flowShader, probe, probePixel, region, writePreset;
  bool listParameters = false, listPresets = false, unchecked = false, quiet = false;

  struct {
    CLI::Option *region, *rotate, *tilt, *limb, *rings, *ringRadii, *frame, *fps, *time, *frames,
        *linearWorkflow, *colorProfile, *set, *preset, *flowShader, *writePreset, *listPresets,
        *listParameters, *probe, *probePixel;
  } option{};
};

void describeProgram(CLI::App& app) {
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

void declareOptions(CLI::App& app, Given& g) {
  // Defaults are part of the descriptions: CLI11's "=VALUE" form reads badly with
  // placeholders such as SYMBOL=VALUE.
  const auto option = [&app](const std::string& names, auto& variable, const std::string& text,
                             const std::string& type, const std::string& def) {
    return app.add_option(names, variable, text + " [default: " + def + "]")->type_name(type);
  };
  auto& o = g.option;
  option("--plugins", g.plugins, "Plug-in folder (module and res/)", "DIR",
         std::string("BIN/") + NIMBARA_PLUGIN_FROM_BINDIR +
             ", then BIN/../plugins/nimbara, BIN being the program's folder");
  option("-o,--output", g.output, "Output file, .png or .exr; a run of # takes the frame number",
         "FILE", g.output);
  option("--size", g.size, "Picture size", "WxH", g.size);
  o.region = option("--region", g.region,
                    "Render only this rectangle of the --size picture, as a picture of its own",
                    "X,Y,W,H", "the whole picture");
  option("--view", g.view, "texture: the equirectangular map; sphere: a lit planet",
         "texture|sphere", g.view);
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
  o.rings = option("--rings", g.rings,
                   "A ring disc in the planet's equatorial plane, shaded by this preset (a file, a "
                   "library name or a picture) with NIMBARA_BAND_AXIS=radius (sphere view)",
                   "PRESET", "none");
  o.ringRadii = option("--ring-radii", g.ringRadii,
                       "Inner and outer radius of the rings in planet radii (sphere view)",
                       "INNER,OUTER", g.ringRadii + ", Saturn's C to A ring");
  option("--samples", g.samples,
         "Sub-samples per pixel along each axis; the sphere's edge gets at least 4", "N",
         g.samples);
  option("--depth", g.depth, "PNG bits per channel", "8|16", g.depth);
  option("--exr-type", g.exrType, "EXR channel type", "half|float", g.exrType);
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
  o.set = option("--set", g.sets, "Set a shader parameter; repeatable", "SYMBOL=VALUE", "none")
              ->expected(1)
              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  o.preset = option("--preset", g.presets,
                    "Apply a TOML preset, a preset of the library by name, or the preset a .png "
                    "or .exr picture written by this program holds; flags after it override it",
                    "FILE|NAME", "none")
                 ->expected(1)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  o.flowShader =
      option("--flow-shader", g.flowShader,
             "Link NIMBARA_FLOW_SHADER: color:R,G,B, image:PATH or preset:FILE", "SHADER", "none");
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
                        "Print the colour of one pixel of the view and exit", "X,Y", "off");
  app.add_flag("--unchecked", g.unchecked,
               "Store --set and preset values outside a parameter's range or choices, and nan, "
               "inf, -inf, with a note each; types are still checked [default: off]");
  app.add_flag("-q,--quiet", g.quiet, "No progress bar or notes [default: off]");
}

void declareExclusions(const Given& g) {
  const auto& o = g.option;
  o.time->excludes(o.frame);
  o.frames->excludes(o.frame)->excludes(o.time);
  o.probe->excludes(o.probePixel)->excludes(o.frames);
  o.probePixel->excludes(o.frames);
  o.listParameters->excludes(o.probe)->excludes(o.probePixel);
  o.region->excludes(o.probe)->excludes(o.probePixel)->excludes(o.listParameters);
  o.writePreset->excludes(o.listParameters)->excludes(o.probe)->excludes(o.probePixel);
  o.listPresets->excludes(o.listParameters)
      ->excludes(o.probe)
      ->excludes(o.probePixel)
      ->excludes(o.writePreset);
}

// ---------------------------------------------------------------------------------------
// The checks, in the order their faults are reported

ViewOptions checkView(const Given& g, bool quiet) {
  ViewOptions view;
  const Size dims = parseSize(g.size);
  view.width = dims.width;
  view.height = dims.height;
  if (g.option.region->count() > 0) {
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
  } else {
    throw UsageError("--view '" + g.view + "': expected texture or sphere");
  }
  const std::vector<double> l = numberList("--light", g.light, 3, 3, "X,Y,Z");
  if (l[0] == 0 && l[1] == 0 && l[2] == 0) {
    throw UsageError("--light '" + g.light + "': the direction is zero");
  }
  view.light = HostVector{l[0], l[1], l[2]};
  if (!parseDouble(g.ambient, view.ambient) || view.ambient < 0 || view.ambient > 1) {
    throw UsageError("--ambient '" + g.ambient + "': expected a number from 0 to 1");
  }
  view.samples = static_cast<int32_t>(wholeNumberOption("--samples", g.samples, 1, 64));
  if (!parseDouble(g.rotate, view.rotate)) {
    throw UsageError("--rotate '" + g.rotate + "': expected degrees");
  }
  if (!parseDouble(g.tilt, view.tilt) || view.tilt < -90 || view.tilt > 90) {
    throw UsageError("--tilt '" + g.tilt + "': expected degrees from -90 to 90");
  }
  if (!parseDouble(g.limb, view.limb) || view.limb < 0 || view.limb > 1) {
    throw UsageError("--limb '" + g.limb + "': expected a number from 0 to 1");
  }
  const std::vector<double> radii = numberList("--ring-radii", g.ringRadii, 2, 2, "INNER,OUTER");
  // Inside the planet a ring would never be seen; the bound keeps the planet in the picture.
  if (!(radii[0] >= 1 && radii[0] < radii[1] && radii[1] <= 100)) {
    throw UsageError("--ring-radii '" + g.ringRadii +
                     "': expected INNER,OUTER in planet radii with 1 <= INNER < OUTER <= 100");
  }
  view.ringInner = radii[0];
  view.ringOuter = radii[1];
  if (g.option.rings->count() > 0) {
    if (g.rings.empty()) throw UsageError("--rings '': expected a preset");
    view.rings = g.rings;
  } else if (g.option.ringRadii->count() > 0) {
    note(quiet, "--ring-radii is for --rings");
  }
  if (view.kind == ViewKind::Texture) {
    for (const CLI::Option* opt : {g.option.rotate, g.option.tilt, g.option.limb, g.option.rings}) {
      if (opt->count() > 0) note(quiet, opt->get_name() + " is for --view sphere");
    }
  }
  return view;
}

Mode modeOf(const Given& g, const CLI::App& app) {
  if (g.listParameters) return Mode::ListParameters;
  if (!g.probe.empty()) return Mode::Probe;
  if (!g.probePixel.empty()) return Mode::ProbePixel;
  // --write-preset alone saves the settings only; -o asks for the picture too.
  if (!g.writePreset.empty() && app.count("--output") == 0) return Mode::WritePreset;
  return Mode::Render;
}

void checkOutput(const Given& g, const CLI::App& app, Options& o) {
  o.output = g.output;
  if (!host::formatFromExtension(g.output, o.format)) {
    throw UsageError("-o '" + g.output + "': the name must end in .png or .exr");
  }
  if (o.format == host::ImageFormat::Png) {
    o.png.bitDepth = static_cast<int>(wholeNumberOption("--depth", g.depth, 8, 16));
    if (o.png.bitDepth != 8 && o.png.bitDepth != 16) {
      throw UsageError("--depth '" + g.depth + "': expected 8 or 16");
    }
    if (app.count("--exr-type") > 0) throw UsageError("--exr-type is for .exr output");
  } else {
    if (g.exrType == "half") {
      o.exr.pixelType = host::ExrPixelType::Half;
    } else if (g.exrType == "float") {
      o.exr.pixelType = host::ExrPixelType::Float;
    } else {
      throw UsageError("--exr-type '" + g.exrType + "': expected half or float");
    }
    if (app.count("--depth") > 0) throw UsageError("--depth is for .png output");
  }
  o.pattern = OutputPattern::parse(g.output);
  if (o.sequence && o.frames.last > o.frames.first && o.pattern.width == 0) {
    throw UsageError(
        "--frames: the output name needs a run of # for the frame number, e.g. out.####.png");
  }
}

void checkProbes(const Given& g, Options& o) {
  if (!g.probe.empty()) {
    const std::vector<double> p = numberList("--probe", g.probe, 2, 3, "U,V or U,V,W");
    o.probePosition = HostVector{p[0], p[1], p.size() > 2 ? p[2] : 0.0};
  }
  if (!g.probePixel.empty()) {
    const std::vector<double> p = numberList("--probe-pixel", g.probePixel, 2, 2, "X,Y");
    if (p[0] != std::floor(p[0]) || p[1] != std::floor(p[1]) || p[0] < 0 || p[1] < 0 ||
        p[0] >= o.view.width || p[1] >= o.view.height) {
      throw UsageError("--probe-pixel '" + g.probePixel + "': expected whole X,Y inside the " +
                       g.size + " picture");
    }
    o.probeX = static_cast<int32_t>(p[0]);
    o.probeY = static_cast<int32_t>(p[1]);
  }
}

// The settings in command-line order: a flag overrides a preset given before it.
std::vector<Setting> orderedSettings(const CLI::App& app, const Given& g) {
  const auto& o = g.option;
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
    const size_t index = seen[opt]++;
    const auto reader = readers.find(opt);
    const std::vector<std::string>& results = opt->results();
    if (reader == readers.end() || results.empty()) continue;
    settings.push_back(reader->second(results[std::min(index, results.size() - 1)]));
  }
  return settings;
}

// The frame of --frame, 0 without it (or with a refused one, which applying the settings
// reports).
FrameRange singleFrame(const std::vector<Setting>& settings) {
  for (const Setting& s : settings) {
    if (s.document.time && s.document.timeIsFrame) {
      const auto frame = static_cast<int64_t>(*s.document.time);
      return FrameRange{frame, frame};
    }
  }
  return FrameRange{};
}

Options helpText(const CLI::App& app, const CLI::Error& e) {
  std::ostringstream out;
  app.exit(e, out);
  Options o;
  o.mode = Mode::Help;
  o.text = out.str();
  return o;
}

}  // namespace

OutputPattern OutputPattern::parse(const fs::path& output) {
  OutputPattern p;
  p.dir = output.parent_path();
  const std::string name = output.filename().string();
  const size_t first = name.find('#');
  if (first == std::string::npos) {
    p.prefix = name;
    return p;
  }
  const size_t end = name.find_first_not_of('#', first);
  const size_t stop = end == std::string::npos ? name.size() : end;
  if (name.find('#', stop) != std::string::npos) {
    throw UsageError("-o '" + output.string() + "': the file name may hold one run of #");
  }
  p.prefix = name.substr(0, first);
  p.suffix = name.substr(stop);
  p.width = stop - first;
  return p;
}

fs::path OutputPattern::forFrame(int64_t frame) const {
  if (width == 0) return dir / prefix;
  std::string digits = std::to_string(frame < 0 ? -frame : frame);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return dir / (prefix + (frame < 0 ? "-" : "") + digits + suffix);
}

Options parseOptions(int argc, char** argv) {
  CLI::App app{"Renders the Nimbara banded-planet shader through the stand-in host.",
               "nimbara-render"};
  describeProgram(app);
  Given g;
  declareOptions(app, g);
  declareExclusions(g);
  try {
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

  Options o;
  o.quiet = g.quiet;
  o.unchecked = g.unchecked;
  o.pluginsDir = g.plugins;
  if (g.listPresets) {
    o.mode = Mode::ListPresets;
    return o;
  }
  o.view = checkView(g, o.quiet);
  const int32_t threads =
      g.threads.empty() ? 0
                        : static_cast<int32_t>(wholeNumberOption("--threads", g.threads, 0, 4096));
  o.threads = threads == 0 ? tbb::info::default_concurrency() : threads;
  if (o.threads > maxRenderThreads()) {
    o.threads = maxRenderThreads();
    note(o.quiet, "--threads " + std::to_string(threads) + ": this program may use " +
                      std::to_string(o.threads) + " cores; rendering on " +
                      std::to_string(o.threads) + " threads");
  }
  o.mode = modeOf(g, app);
  o.settings = orderedSettings(app, g);
  o.sequence = !g.frames.empty();
  o.frames = o.sequence ? parseFrames(g.frames) : singleFrame(o.settings);
  if (o.mode == Mode::Render) checkOutput(g, app, o);
  checkProbes(g, o);
  o.writePreset = g.writePreset;
  // A preset saved under a picture's name could never be read back, and -o could replace it.
  if (o.writePreset != "-" && isPictureName(fs::path(o.writePreset))) {
    throw UsageError("--write-preset '" + o.writePreset +
                     "': --preset takes a file of this name for a picture; give the preset "
                     "another ending, such as .toml");
  }
  return o;
}

}  // namespace nrender
