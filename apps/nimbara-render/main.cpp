// nimbara-render: loads the Nimbara module into the stand-in host and renders its shader to
// a texture map or a lit sphere, prints samples or lists the shader's parameters.
#include <tbb/info.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/image.h"
#include "host/objects.h"
#include "host/platform.h"
#include "host/resource.h"
#include "host/text.h"
#include "progress.h"
#include "region.h"
#include "session/errors.h"
#include "session/params.h"
#include "session/preset.h"
#include "session/preset_library.h"
#include "session/preset_writer.h"
#include "session/render.h"
#include "session/session.h"

#ifndef NIMBARA_PLUGIN_FROM_BINDIR
#define NIMBARA_PLUGIN_FROM_BINDIR "../lib/nimbara/plugins/nimbara"
#endif
#ifndef NIMBARA_PRESETS_FROM_BINDIR
#define NIMBARA_PRESETS_FROM_BINDIR "../share/nimbara/presets"
#endif
#ifndef NIMBARA_VERSION
#define NIMBARA_VERSION "0"
#endif

namespace fs = std::filesystem;

namespace nrender {

namespace {

constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

std::atomic<bool> g_cancel{false};

void onInterrupt() {
  g_cancel.store(true);
  host::removePendingTemporaryFiles();
}

// Every line on stderr goes through here: messages carry file names, file contents, library
// texts and the user's arguments, none of which may break the line or drive the terminal.
void printLine(const std::string& text) {
  std::fprintf(stderr, "nimbara-render: %s\n", host::printable(text).c_str());
}

void note(bool quiet, const std::string& text) {
  if (!quiet) printLine(text);
}

// Whatever went to stdout must have arrived: `--probe ... > /dev/full` is a failure.
bool flushStandardOutput(std::string& error) {
  std::cout.flush();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  if (flushed && std::ferror(stdout) == 0 && !std::cout.fail()) return true;
  error = "cannot write to the standard output";
  if (err != 0) error += ": " + std::generic_category().message(err);
  return false;
}

// ---------------------------------------------------------------------------------------
// Command-line values

struct Size {
  int32_t width = 0, height = 0;
};

// Four float channels per pixel of the rendered picture must stay addressable with 32-bit
// counts.
constexpr int64_t kMaxPixels = (int64_t{1} << 31) / 4 - 1;

// The picture's size; its pixel count is checked where the rendered area is known, since a
// --region of a bigger picture is rendered alone.
Size parseSize(const std::string& text) {
  const size_t x = text.find_first_of("xX");
  int64_t w = 0, h = 0;
  if (x == std::string::npos || !parseInt(text.substr(0, x), w) ||
      !parseInt(text.substr(x + 1), h) || w < 1 || h < 1) {
    throw UsageError{"--size '" + text + "': expected WIDTHxHEIGHT, e.g. 2048x1024"};
  }
  if (w > 65536 || h > 65536) {
    throw UsageError{"--size '" + text + "' is too large"};
  }
  return Size{static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

std::vector<double> parseNumbers(const std::string& option, const std::string& text,
                                 size_t minCount, size_t maxCount, const char* form) {
  std::vector<double> v;
  if (!parseNumberList(text, v) || v.size() < minCount || v.size() > maxCount) {
    throw UsageError{option + " '" + text + "': expected " + form};
  }
  return v;
}

// "OPTION 'TEXT': expected a whole number from LO to HI"
std::string expectedWholeNumber(const std::string& option, const std::string& text, int64_t lo,
                                int64_t hi) {
  return option + " '" + text + "': expected a whole number from " + std::to_string(lo) + " to " +
         std::to_string(hi);
}

std::optional<int64_t> wholeNumber(const std::string& text, int64_t lo, int64_t hi) {
  int64_t v = 0;
  if (!parseInt(text, v) || v < lo || v > hi) return std::nullopt;
  return v;
}

int64_t parseIntOption(const std::string& option, const std::string& text, int64_t lo, int64_t hi) {
  const std::optional<int64_t> v = wholeNumber(text, lo, hi);
  if (!v) throw UsageError(expectedWholeNumber(option, text, lo, hi));
  return *v;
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
  DocumentSettings d;
  double fps = 0;
  if (!parseDouble(text, fps) || !(fps > 0)) {
    return refusedSetting("--fps '" + text + "': expected a number > 0");
  }
  d.fps = fps;
  return documentSetting(d);
}

constexpr int64_t kMaxFrame = 99999999;

Setting frameSetting(const std::string& text) {
  const std::optional<int64_t> frame = wholeNumber(text, -kMaxFrame, kMaxFrame);
  if (!frame) return refusedSetting(expectedWholeNumber("--frame", text, -kMaxFrame, kMaxFrame));
  DocumentSettings d;
  d.time = static_cast<double>(*frame);
  d.timeIsFrame = true;
  return documentSetting(d);
}

Setting timeSetting(const std::string& text) {
  DocumentSettings d;
  double t = 0;
  if (!parseDouble(text, t)) return refusedSetting("--time '" + text + "': expected seconds");
  d.time = t;
  return documentSetting(d);
}

struct FrameRange {
  int64_t first = 0, last = 0;
};

FrameRange parseFrames(const std::string& text) {
  const size_t dash = text.find('-');
  int64_t a = 0, b = 0;
  const bool ok = dash == std::string::npos
                      ? parseInt(text, a) && (b = a, true)
                      : parseInt(text.substr(0, dash), a) && parseInt(text.substr(dash + 1), b);
  if (!ok || a < 0 || b < a || b > 99999999) {
    throw UsageError{"--frames '" + text + "': expected FIRST-LAST, e.g. 1-24"};
  }
  return FrameRange{a, b};
}

// The output name for a frame: the run of '#' in the file name replaced by the frame number,
// zero-padded to the run's length. Without a run the name is used as it is.
struct OutputPattern {
  fs::path dir;
  std::string prefix, suffix;
  size_t width = 0;  // 0: no run

  static OutputPattern parse(const fs::path& output) {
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
      throw UsageError{"-o '" + output.string() + "': the file name may hold one run of #"};
    }
    p.prefix = name.substr(0, first);
    p.suffix = name.substr(stop);
    p.width = stop - first;
    return p;
  }

  fs::path forFrame(int64_t frame) const {
    if (width == 0) return dir / prefix;
    std::string digits = std::to_string(frame < 0 ? -frame : frame);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return dir / (prefix + (frame < 0 ? "-" : "") + digits + suffix);
  }
};

// ---------------------------------------------------------------------------------------
// Finding and loading the module

fs::path executableDir() {
  return host::executablePath().parent_path();
}

fs::path findPluginFolder(const std::optional<std::string>& given) {
  const auto problem = [](const fs::path& dir) -> std::string {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return "no such folder";
    if (!fs::is_regular_file(dir / host::kModuleFileName, ec)) {
      return std::string("no module ") + host::kModuleFileName + " in it";
    }
    if (!fs::is_directory(dir / "res", ec)) return "no res/ folder in it";
    return "";
  };
  if (given) {
    const fs::path dir(*given);
    const std::string why = problem(dir);
    if (!why.empty()) throw UsageError{"--plugins '" + dir.string() + "': " + why};
    return dir;
  }
  const fs::path exeDir = executableDir();
  std::vector<fs::path> candidates;
  const fs::path installed(NIMBARA_PLUGIN_FROM_BINDIR);
  candidates.push_back(installed.is_absolute() ? installed : exeDir / installed);
  candidates.push_back(exeDir / ".." / "plugins" / "nimbara");
  std::string tried;
  for (const fs::path& c : candidates) {
    const std::string why = problem(c);
    if (why.empty()) return c.lexically_normal();
    tried += (tried.empty() ? "" : "; ") + c.lexically_normal().string() + " (" + why + ")";
  }
  throw UsageError{"cannot find the Nimbara plug-in folder (tried " + tried +
                   "); pass --plugins DIR"};
}

void listParameters(Session& session, HostNode* node, const HostContainer& defaults) {
  constexpr size_t kColumns = 9;
  using Row = std::array<std::string, kColumns>;
  std::vector<Row> rows{
      {"SYMBOL", "NAME", "ID", "TYPE", "DEFAULT", "VALUE", "RANGE", "SLIDER", "ENABLED"}};
  // Symbols, names and values come from the module's resource files.
  for (const ParameterRow& p : session.parameters(*node, defaults)) {
    rows.push_back(Row{host::printable(p.symbol), host::printable(p.name.empty() ? "-" : p.name),
                       p.id, p.type, host::printable(p.defaultValue), host::printable(p.value),
                       host::printable(p.range), host::printable(p.slider),
                       p.enabled ? "yes" : "no"});
  }
  // Display names are UTF-8: pad by code points, not bytes.
  const auto length = [](const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  };
  std::array<size_t, kColumns> width{};
  for (const Row& r : rows) {
    for (size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], length(r[i]));
  }
  for (const Row& r : rows) {
    std::string line;
    for (size_t i = 0; i + 1 < kColumns; ++i) {
      line += r[i] + std::string(width[i] - length(r[i]) + 2, ' ');
    }
    std::printf("%s%s\n", line.c_str(), r[kColumns - 1].c_str());
  }
}

// "1.2 MB": decimal units, as file managers show them.
std::string fileSize(uintmax_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, s < 0.1 ? "%.2f s" : "%.1f s", s);
  return text;
}

// Writes `text` to `file` and flushes it to disk.
bool writeTextFile(const fs::path& file, const std::string& text, std::string& error) {
  FILE* f = host::openFile(file, "wb");
  if (f == nullptr) {
    error = "cannot write " + file.string() + ": " + std::generic_category().message(errno);
    return false;
  }
  const bool wrote =
      std::fwrite(text.data(), 1, text.size(), f) == text.size() && host::syncFile(f);
  const int err = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    error = "cannot write " + file.string() + ": " +
            std::generic_category().message(wrote ? errno : err);
    return false;
  }
  return true;
}

void printColor(const HostVector& c) {
  std::printf("%.17g %.17g %.17g\n", c.x, c.y, c.z);
}

int run(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  CLI::App app{"Renders the Nimbara banded-planet shader through the stand-in host.",
               "nimbara-render"};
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

  std::optional<std::string> pluginsDir;
  std::string output = "nimbara.png", size = "2048x1024", view = "texture";
  std::string light = "-1,1,1", ambient = "0.04", samples = "1";
  std::string rotate = "0", tilt = "0", limb = "0";
  std::string depth = "8", exrType = "half", threads;
  std::string frame = "0", fps = "30", time, frames, linearWorkflow = "on", colorProfile = "0";
  std::vector<std::string> sets, presets;
  std::string flowShader, probe, probePixel, region;
  bool listParams = false, quiet = false, unchecked = false;

  // Defaults are part of the descriptions: CLI11's "=VALUE" form reads badly with
  // placeholders such as SYMBOL=VALUE.
  const auto option = [&app](const std::string& names, auto& variable, const std::string& text,
                             const std::string& type, const std::string& def) {
    return app.add_option(names, variable, text + " [default: " + def + "]")->type_name(type);
  };
  option("--plugins", pluginsDir, "Plug-in folder (module and res/)", "DIR",
         std::string("BIN/") + NIMBARA_PLUGIN_FROM_BINDIR +
             ", then BIN/../plugins/nimbara, BIN being the program's folder");
  option("-o,--output", output, "Output file, .png or .exr; a run of # takes the frame number",
         "FILE", output);
  option("--size", size, "Picture size", "WxH", size);
  CLI::Option* regionOpt =
      option("--region", region,
             "Render only this rectangle of the --size picture, as a picture of its own", "X,Y,W,H",
             "the whole picture");
  option("--view", view, "texture: the equirectangular map; sphere: a lit planet", "texture|sphere",
         view);
  option("--light", light, "Direction towards the light (sphere view)", "X,Y,Z", light);
  option("--ambient", ambient, "Ambient light on the night side (sphere view)", "A", ambient);
  CLI::Option* rotateOpt =
      option("--rotate", rotate,
             "Longitude facing the viewer in degrees (sphere view); 180 shows the seam at u = 0/1",
             "DEG", "0, u = 0.5");
  CLI::Option* tiltOpt =
      option("--tilt", tilt,
             "How far the north pole leans towards the viewer in degrees, -90 to 90 (sphere view)",
             "DEG", tilt);
  CLI::Option* limbOpt =
      option("--limb", limb,
             "Limb darkening K from 0 to 1: I = 1 - K (1 - cos of the view angle) (sphere view)",
             "K", "0, none");
  option("--samples", samples,
         "Sub-samples per pixel along each axis; the sphere's edge gets at least 4", "N", samples);
  option("--depth", depth, "PNG bits per channel", "8|16", depth);
  option("--exr-type", exrType, "EXR channel type", "half|float", exrType);
  option("--threads", threads, "Render threads; 0 means all cores", "N",
         "all cores, " + std::to_string(tbb::info::default_concurrency()));
  CLI::Option* frameOpt = option("--frame", frame, "Document frame", "N", frame);
  CLI::Option* fpsOpt = option("--fps", fps, "Document frame rate", "F", fps);
  CLI::Option* timeOpt = option("--time", time, "Document time in seconds, instead of --frame",
                                "SECONDS", "the frame's time");
  CLI::Option* framesOpt =
      option("--frames", frames, "Render the frames FIRST to LAST; the output name needs #",
             "FIRST-LAST", "one frame");
  CLI::Option* linearOpt = option("--linear-workflow", linearWorkflow,
                                  "Document linear workflow; PNG output is sRGB-encoded when on",
                                  "on|off", linearWorkflow);
  CLI::Option* profileOpt = option("--color-profile", colorProfile,
                                   "Document colour profile (0 = sRGB)", "N", colorProfile);
  CLI::Option* setOpt =
      option("--set", sets, "Set a shader parameter; repeatable", "SYMBOL=VALUE", "none")
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* presetOpt =
      option("--preset", presets,
             "Apply a TOML preset, a preset of the library by name, or the preset a .png or "
             ".exr picture written by this program holds; flags after it override it",
             "FILE|NAME", "none")
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* flowOpt =
      option("--flow-shader", flowShader,
             "Link NIMBARA_FLOW_SHADER: color:R,G,B, image:PATH or preset:FILE", "SHADER", "none");
  std::string writePreset;
  bool listPresetsFlag = false;
  CLI::Option* writePresetOpt =
      option("--write-preset", writePreset,
             "Save the settings as a TOML preset that reproduces the picture (- for the standard "
             "output) and exit; with -o, render as well",
             "FILE", "none");
  CLI::Option* listPresetsOpt =
      app.add_flag("--list-presets", listPresetsFlag,
                   "List the presets found by name, with the first comment line of each, and exit "
                   "[default: off]");
  CLI::Option* listOpt = app.add_flag("--list-parameters", listParams,
                                      "List the shader's parameters and exit [default: off]");
  CLI::Option* probeOpt = option(
      "--probe", probe, "Print the colour at one texture position and exit", "U,V[,W]", "off");
  CLI::Option* probePixelOpt =
      option("--probe-pixel", probePixel, "Print the colour of one pixel of the view and exit",
             "X,Y", "off");
  app.add_flag("--unchecked", unchecked,
               "Store --set and preset values outside a parameter's range or choices, and nan, "
               "inf, -inf, with a note each; types are still checked [default: off]");
  app.add_flag("-q,--quiet", quiet, "No progress bar or notes [default: off]");

  timeOpt->excludes(frameOpt);
  framesOpt->excludes(frameOpt)->excludes(timeOpt);
  probeOpt->excludes(probePixelOpt)->excludes(framesOpt);
  probePixelOpt->excludes(framesOpt);
  listOpt->excludes(probeOpt)->excludes(probePixelOpt);
  regionOpt->excludes(probeOpt)->excludes(probePixelOpt)->excludes(listOpt);
  writePresetOpt->excludes(listOpt)->excludes(probeOpt)->excludes(probePixelOpt);
  listPresetsOpt->excludes(listOpt)
      ->excludes(probeOpt)
      ->excludes(probePixelOpt)
      ->excludes(writePresetOpt);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    printLine(std::string(e.what()) + " (see --help)");
    return kExitUsage;
  }

  const std::vector<fs::path> presetLibrary =
      presetFolders(executableDir(), fs::path(NIMBARA_PRESETS_FROM_BINDIR));
  if (listPresetsFlag) {
    if (presetLibrary.empty()) {
      throw UsageError{"--list-presets: no presets folder was found beside the program"};
    }
    const std::vector<LibraryPreset> found = listPresets(presetLibrary);
    size_t width = 0;
    for (const LibraryPreset& p : found) width = std::max(width, host::printable(p.name).size());
    for (const LibraryPreset& p : found) {
      std::printf("%-*s  %s\n", static_cast<int>(width), host::printable(p.name).c_str(),
                  host::printable(p.summary).c_str());
    }
    return 0;
  }

  // ---- Options that do not depend on the module.
  ViewOptions viewOptions;
  const Size dims = parseSize(size);
  viewOptions.width = dims.width;
  viewOptions.height = dims.height;
  if (regionOpt->count() > 0) {
    viewOptions.region = parseRegion(region, dims.width, dims.height);
    if (int64_t{viewOptions.region.width} * viewOptions.region.height > kMaxPixels) {
      throw UsageError{"--region '" + region +
                       "' is too large; render the picture in smaller pieces"};
    }
  } else if (int64_t{dims.width} * dims.height > kMaxPixels) {
    throw UsageError{"--size '" + size + "' is too large; render it in pieces with --region"};
  }
  if (view == "texture") {
    viewOptions.kind = ViewKind::Texture;
  } else if (view == "sphere") {
    viewOptions.kind = ViewKind::Sphere;
  } else {
    throw UsageError{"--view '" + view + "': expected texture or sphere"};
  }
  {
    const std::vector<double> l = parseNumbers("--light", light, 3, 3, "X,Y,Z");
    if (l[0] == 0 && l[1] == 0 && l[2] == 0)
      throw UsageError{"--light '" + light + "': the direction is zero"};
    viewOptions.light = HostVector{l[0], l[1], l[2]};
    double a = 0;
    if (!parseDouble(ambient, a) || a < 0 || a > 1) {
      throw UsageError{"--ambient '" + ambient + "': expected a number from 0 to 1"};
    }
    viewOptions.ambient = a;
    viewOptions.samples = static_cast<int32_t>(parseIntOption("--samples", samples, 1, 64));
    if (!parseDouble(rotate, viewOptions.rotate)) {
      throw UsageError{"--rotate '" + rotate + "': expected degrees"};
    }
    if (!parseDouble(tilt, viewOptions.tilt) || viewOptions.tilt < -90 || viewOptions.tilt > 90) {
      throw UsageError{"--tilt '" + tilt + "': expected degrees from -90 to 90"};
    }
    if (!parseDouble(limb, viewOptions.limb) || viewOptions.limb < 0 || viewOptions.limb > 1) {
      throw UsageError{"--limb '" + limb + "': expected a number from 0 to 1"};
    }
    if (viewOptions.kind == ViewKind::Texture) {
      for (const CLI::Option* opt : {rotateOpt, tiltOpt, limbOpt}) {
        if (opt->count() > 0) note(quiet, "note: " + opt->get_name() + " is for --view sphere");
      }
    }
  }
  int32_t threadCount =
      threads.empty() ? 0 : static_cast<int32_t>(parseIntOption("--threads", threads, 0, 4096));
  if (threadCount == 0) threadCount = tbb::info::default_concurrency();
  host::setExrThreads(threadCount);

  // --write-preset alone saves the settings only; -o asks for the picture too.
  const bool rendering = !listParams && probe.empty() && probePixel.empty() &&
                         (writePreset.empty() || app.count("--output") > 0);
  host::ImageFormat format = host::ImageFormat::Png;
  host::PngOptions pngOptions;
  host::ExrOptions exrOptions;
  OutputPattern pattern;
  FrameRange range;
  const bool sequence = !frames.empty();
  if (sequence) range = parseFrames(frames);
  if (rendering) {
    if (!host::formatFromExtension(output, format)) {
      throw UsageError{"-o '" + output + "': the name must end in .png or .exr"};
    }
    if (format == host::ImageFormat::Png) {
      pngOptions.bitDepth = static_cast<int>(parseIntOption("--depth", depth, 8, 16));
      if (pngOptions.bitDepth != 8 && pngOptions.bitDepth != 16) {
        throw UsageError{"--depth '" + depth + "': expected 8 or 16"};
      }
      if (app.count("--exr-type") > 0) throw UsageError{"--exr-type is for .exr output"};
    } else {
      if (exrType == "half") {
        exrOptions.pixelType = host::ExrPixelType::Half;
      } else if (exrType == "float") {
        exrOptions.pixelType = host::ExrPixelType::Float;
      } else {
        throw UsageError{"--exr-type '" + exrType + "': expected half or float"};
      }
      if (app.count("--depth") > 0) throw UsageError{"--depth is for .png output"};
    }
    pattern = OutputPattern::parse(output);
    if (sequence && range.last > range.first && pattern.width == 0) {
      throw UsageError{
          "--frames: the output name needs a run of # for the frame number, e.g. "
          "out.####.png"};
    }
  }
  double probeX = 0, probeY = 0;
  HostVector probePosition{0, 0, 0};
  if (!probe.empty()) {
    const std::vector<double> p = parseNumbers("--probe", probe, 2, 3, "U,V or U,V,W");
    probePosition = HostVector{p[0], p[1], p.size() > 2 ? p[2] : 0.0};
  }
  if (!probePixel.empty()) {
    const std::vector<double> p = parseNumbers("--probe-pixel", probePixel, 2, 2, "X,Y");
    probeX = p[0];
    probeY = p[1];
    if (probeX != std::floor(probeX) || probeY != std::floor(probeY) || probeX < 0 || probeY < 0 ||
        probeX >= dims.width || probeY >= dims.height) {
      throw UsageError{"--probe-pixel '" + probePixel + "': expected whole X,Y inside the " + size +
                       " picture"};
    }
  }

  // ---- The host and the module.
  const fs::path pluginFolder = findPluginFolder(pluginsDir);
  host::Host host;
  {
    // A load error already carries the cause that the module and the host wrote to the
    // output, so their lines are shown only when the module loads.
    const size_t logged = host::output().lines().size();
    std::string error;
    if (!host.loadPluginFolder(pluginFolder, error)) throw UsageError{error};
    const std::vector<host::OutputLine> lines = host::output().lines();
    for (size_t i = logged; i < lines.size(); ++i)
      std::fprintf(stderr, "%s\n", lines[i].text.c_str());
    host::output().setEcho(true);
  }
  const host::ShaderPlugin* plugin = host.findShaderPlugin(kNimbaraId);
  const host::Description* description = host.description(kNimbaraId);
  if (plugin == nullptr || description == nullptr) {
    throw UsageError{pluginFolder.string() + ": the module registered no Nimbara shader (" +
                     std::to_string(kNimbaraId) + ") with a description"};
  }
  const HostTable& table = host.table();

  Session session(*description, *plugin, unchecked, presetLibrary,
                  [quiet](const std::string& text) { note(quiet, "note: " + text); });
  HostNode* node = session.createNimbara();
  const HostContainer defaults = node->container;

  // ---- Settings in command-line order: a flag overrides a preset given before it.
  std::vector<Setting> settings;
  int64_t singleFrame = 0;
  {
    std::map<const CLI::Option*, size_t> seen;
    for (const CLI::Option* opt : app.parse_order()) {
      const bool ordered = opt == setOpt || opt == presetOpt || opt == flowOpt ||
                           opt == linearOpt || opt == profileOpt || opt == fpsOpt ||
                           opt == frameOpt || opt == timeOpt;
      const size_t index = seen[opt]++;
      const std::vector<std::string>& results = opt->results();
      if (!ordered || results.empty()) continue;
      const std::string& value = results[std::min(index, results.size() - 1)];
      if (opt == setOpt) {
        settings.push_back(Setting{Setting::Kind::Parameter, value, {}, {}});
      } else if (opt == presetOpt) {
        settings.push_back(Setting{Setting::Kind::Preset, value, {}, {}});
      } else if (opt == flowOpt) {
        settings.push_back(Setting{Setting::Kind::FlowShader, value, {}, {}});
      } else if (opt == linearOpt) {
        settings.push_back(linearWorkflowSetting(value));
      } else if (opt == profileOpt) {
        settings.push_back(colorProfileSetting(value));
      } else if (opt == fpsOpt) {
        settings.push_back(fpsSetting(value));
      } else if (opt == frameOpt) {
        settings.push_back(frameSetting(value));
        singleFrame = wholeNumber(value, -kMaxFrame, kMaxFrame).value_or(0);
      } else if (opt == timeOpt) {
        settings.push_back(timeSetting(value));
      }
    }
  }
  const DocumentSettings docSettings = session.apply(node, settings);
  for (const std::string& line : session.ineffectiveSettings(*node)) note(quiet, "note: " + line);

  host::Document doc = docSettings.document();

  const std::string program = std::string("nimbara-render ") + NIMBARA_VERSION;
  // The settings as a preset, with the document at the time `settings` holds.
  const auto settingsText = [&](const host::Document& document) {
    return presetText(PresetSource{*description, node->container, defaults, session.linksOf(node),
                                   document, program});
  };
  if (!writePreset.empty()) {
    const fs::path file(writePreset);
    std::string text, error;
    try {
      text = settingsText(doc);
    } catch (const UsageError& e) {
      throw UsageError("--write-preset: " + e.message());
    }
    if (writePreset == "-") {
      std::fwrite(text.data(), 1, text.size(), stdout);
      if (!rendering) return 0;
    } else {
      // Replacing a device or a pipe by a file (--write-preset /dev/stdout) is never meant.
      std::error_code ec;
      const fs::file_status st = fs::status(file, ec);
      if (fs::exists(st) && !fs::is_regular_file(st)) {
        throw UsageError{"--write-preset '" + writePreset +
                         "': not a regular file (- writes to the standard output)"};
      }
      if (!host::checkWritable(file, error)) {
        throw UsageError{"--write-preset '" + writePreset + "': " + error};
      }
      const bool written = host::writeFileAtomic(
          file,
          [&](const fs::path& tmp, std::string& err) { return writeTextFile(tmp, text, err); },
          error);
      if (!written) throw RuntimeError{error};
      if (!rendering) return 0;
    }
  }

  if (listParams) {
    listParameters(session, node, defaults);
    return 0;
  }

  Renderer renderer(table, node, viewOptions);
  if (!probe.empty() || !probePixel.empty()) {
    const PreparedRender prepared(renderer, doc);
    if (!probe.empty()) {
      printColor(renderer.sample(probePosition, 0));
    } else {
      const Pixel p = renderer.pixel(static_cast<int32_t>(probeX), static_cast<int32_t>(probeY), 0);
      printColor(p.rgb);
    }
    return 0;
  }

  // ---- Rendering: frames first to last, one at a time.
  const int64_t firstFrame = sequence ? range.first : singleFrame;
  const int64_t lastFrame = sequence ? range.last : firstFrame;
  // The last frame has the longest name.
  for (const int64_t f : {firstFrame, lastFrame}) {
    std::string error;
    if (!host::checkWritable(pattern.forFrame(f), error)) {
      throw UsageError{"-o '" + output + "': " + error};
    }
  }

  host::onInterrupt(onInterrupt);

  PixelEncoding encoding;
  if (format == host::ImageFormat::Png) {
    encoding.straightAlpha = true;
    encoding.toSrgb = doc.linearWorkflow;
  }
  std::optional<host::SrgbLevels> levels;
  if (encoding.toSrgb && pngOptions.bitDepth == 8) {
    levels.emplace(table.colorTransform);
    encoding.levels = &*levels;
  }
  Progress progress(!quiet && host::isTerminal(stderr), lastFrame - firstFrame + 1,
                    renderer.area().height);
  uintmax_t bytesWritten = 0;
  for (int64_t frameNumber = firstFrame; frameNumber <= lastFrame; ++frameNumber) {
    if (sequence) setFrame(doc, static_cast<double>(frameNumber));
    progress.startFrame(frameNumber - firstFrame);
    const fs::path file = pattern.forFrame(frameNumber);
    std::string error;
    bool written = false;
    // The picture records how it was made; a preset that cannot be written is left out.
    host::ImageText pictureText{{kSoftwareTextKey, program}};
    try {
      pictureText.emplace_back(kPictureTextKey, settingsText(doc));
    } catch (const UsageError& e) {
      if (frameNumber == firstFrame)
        note(quiet, "note: the pictures hold no preset: " + e.message());
    }
    {
      const PreparedRender prepared(renderer, doc);
      // The picture streams into the temporary file while it renders.
      written = host::writeFileAtomic(
          file,
          [&](const fs::path& tmp, std::string& err) {
            try {
              const int32_t channels = viewOptions.kind == ViewKind::Sphere ? 4 : 3;
              const Region area = renderer.area();
              std::unique_ptr<host::ImageStream> stream =
                  host::ImageStream::open(tmp, format, area.width, area.height, channels,
                                          pngOptions, exrOptions, err, pictureText);
              return stream != nullptr &&
                     renderer.render(*stream, encoding, threadCount, &progress, g_cancel, err);
            } catch (const std::exception& e) {
              err = "cannot write " + file.string() + ": " + e.what();
              return false;
            }
          },
          error);
    }
    if (g_cancel.load()) {
      progress.finish();
      printLine("interrupted; no picture written for this frame");
      return kExitInterrupted;
    }
    if (!written) {
      progress.finish();
      throw RuntimeError{error};
    }
    std::error_code ec;
    const uintmax_t bytes = fs::file_size(file, ec);
    if (!ec) bytesWritten += bytes;
  }
  progress.finish();
  if (!quiet) {
    const Region area = renderer.area();
    const std::string what = firstFrame == lastFrame
                                 ? pattern.forFrame(firstFrame).string()
                                 : std::to_string(lastFrame - firstFrame + 1) + " frames, " +
                                       pattern.forFrame(firstFrame).string() + " to " +
                                       pattern.forFrame(lastFrame).string();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printLine("wrote " + what + " (" + std::to_string(area.width) + "\u00d7" +
              std::to_string(area.height) + ", " + fileSize(bytesWritten) +
              (firstFrame == lastFrame ? "" : " in all") + ") in " + seconds(elapsed));
  }
  return 0;
}

}  // namespace

}  // namespace nrender

int main(int argc, char** argv) {
  // Pictures and presets go to stdout byte for byte, and lines end in LF on every system.
  host::setBinaryMode(stdout);
  host::setBinaryMode(stderr);
  std::vector<std::string> args = host::commandLineArguments(argc, argv);
  std::vector<char*> utf8Argv;
  for (std::string& a : args) utf8Argv.push_back(a.data());
  utf8Argv.push_back(nullptr);
  int status = 0;
  try {
    status = nrender::run(static_cast<int>(args.size()), utf8Argv.data());
  } catch (const nrender::UsageError& e) {
    nrender::printLine(e.message());
    return nrender::kExitUsage;
  } catch (const nrender::RuntimeError& e) {
    nrender::printLine(e.message());
    return nrender::kExitRuntime;
  } catch (const std::bad_alloc&) {
    nrender::printLine("out of memory");
    return nrender::kExitRuntime;
  } catch (const std::exception& e) {
    nrender::printLine(e.what());
    return nrender::kExitRuntime;
  }
  std::string error;
  if (status == 0 && !nrender::flushStandardOutput(error)) {
    nrender::printLine(error);
    return nrender::kExitRuntime;
  }
  return status;
}
