// nimbara-render's command line: the table of options and every check that needs no module,
// into one typed record whose mode is decided here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/image.h"
#include "host_abi.h"
#include "session/render.h"
#include "session/session.h"

// Set by the build: where the installed program finds its plug-in folder and its presets,
// relative to its own folder, and its version.
#ifndef NIMBARA_PLUGIN_FROM_BINDIR
#define NIMBARA_PLUGIN_FROM_BINDIR "../lib/nimbara/plugins/nimbara"
#endif
#ifndef NIMBARA_PRESETS_FROM_BINDIR
#define NIMBARA_PRESETS_FROM_BINDIR "../share/nimbara/presets"
#endif
#ifndef NIMBARA_VERSION
#define NIMBARA_VERSION "0"
#endif

namespace nrender {

// What the pictures and presets say wrote them.
inline constexpr const char* kProgram = "nimbara-render " NIMBARA_VERSION;

enum class Mode {
  Help,            // print `Options::text`: the help or the version
  ListPresets,     // --list-presets
  ListParameters,  // --list-parameters
  Probe,           // --probe: the colour at one texture position
  ProbePixel,      // --probe-pixel: the colour of one pixel of the view
  WritePreset,     // --write-preset without -o: the settings as a preset, nothing else
  Render,          // the picture, or the frames of --frames; first the preset with --write-preset
};

// The command line as given (options.cpp).
struct GivenOptions;

struct FrameRange {
  int64_t first = 0, last = 0;
};

// The output name for a frame: the run of '#' in the file name replaced by the frame number,
// zero-padded to the run's length. Without a run the name is used as it is.
struct OutputPattern {
  std::filesystem::path dir;
  std::string prefix, suffix;
  size_t width = 0;  // 0: no run

  // A UsageError when the file name holds more than one run.
  static OutputPattern parse(const std::filesystem::path& output);
  std::filesystem::path forFrame(int64_t frame) const;
};

struct Options {
  Mode mode = Mode::Render;
  std::string text;  // Mode::Help
  bool quiet = false;
  bool unchecked = false;
  std::optional<std::string> pluginsDir;  // --plugins
  ViewOptions view;
  int32_t threads = 1;  // render threads, all cores unless --threads says otherwise

  // Mode::Probe and Mode::ProbePixel; the cube view's face is view.face.
  HostVector probePosition{0, 0, 0};
  int32_t probeX = 0, probeY = 0;

  // Mode::Render.
  std::string output;  // -o as given
  OutputPattern pattern;
  host::ImageFormat format = host::ImageFormat::Png;
  host::PngOptions png;
  bool dither = false;  // --dither, 8-bit PNG only
  host::ExrOptions exr;
  // The frames to render: those of --frames (a sequence, each frame at its own time), or the
  // one of --frame (0 without it) at the document's time.
  FrameRange frames;
  bool sequence = false;

  std::string writePreset;  // --write-preset FILE, "-" for stdout; empty for none

  // --set, --preset, --flow-shader, the document and the view options in command-line order.
  std::vector<Setting> settings;

  // The options as given, for restoreView and recordedView.
  std::shared_ptr<const GivenOptions> given;
};

// The command line checked; a bad one is a UsageError. Notes go to stderr unless --quiet.
Options parseOptions(int argc, char** argv);

// The view that the settings gave (Session::apply's `view`: the presets' [view] tables, with
// options given after a preset overriding it) made the options' view, output format and
// probe, checked as the options are; a value of a preset that does not pass is a UsageError
// naming its place. Without a preset's view the options stay as they are.
void restoreView(Options& options, const ViewSettings& view);

// The view as a preset records it: with `picture`, every view option that the output uses
// (what a picture holds); else those given or restored (what --write-preset saves).
std::vector<ViewValue> recordedView(const Options& options, bool picture);

}  // namespace nrender
