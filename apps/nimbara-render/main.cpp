// nimbara-render: loads the Nimbara module into the stand-in host and renders its shader to
// a texture map or a lit sphere, prints samples or lists the shader's parameters.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "host/host.h"
#include "host/image.h"
#include "host/platform.h"
#include "modes.h"
#include "options.h"
#include "session/errors.h"
#include "session/module.h"
#include "session/preset_library.h"
#include "session/session.h"

namespace fs = std::filesystem;

namespace nrender {

namespace {

fs::path executableDir() {
  return host::executablePath().parent_path();
}

// Goes from the arguments to one mode's function and returns the exit status; failures leave as
// exceptions. The settings are applied before the view is restored, because a preset among them
// may bring view values of its own.
int run(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  Options options = parseOptions(argc, argv);
  if (options.mode == Mode::Help) {
    std::cout << options.text;
    return 0;
  }
  const std::vector<fs::path> presetLibrary =
      presetFolders(executableDir(), fs::path(NIMBARA_PRESETS_FROM_BINDIR));
  // Listing needs just the folders, so it returns before the module is looked for.
  if (options.mode == Mode::ListPresets) {
    listLibrary(presetLibrary);
    return 0;
  }
  host::setExrThreads(options.threads);

  const fs::path pluginFolder =
      findPluginFolder(options.pluginsDir, executableDir(), fs::path(NIMBARA_PLUGIN_FROM_BINDIR));
  // Declared first, so it outlives `loaded`, `session` and the Shader that refers to its table.
  host::Host host;
  const Module loaded = loadModule(host, pluginFolder);
  const bool quiet = options.quiet;
  Session session(loaded.description, loaded.plugin, options.unchecked, presetLibrary,
                  [quiet](const std::string& text) { note(quiet, text); });
  HostNode* node = session.createNimbara();
  // A copy, taken before the settings change the node: Shader::defaults refers to it.
  const HostContainer defaults = node->container;
  ViewSettings view;
  const DocumentSettings document = session.apply(node, options.settings, &view);
  // From here on options.view is final; the ring test below and the modes rely on that.
  restoreView(options, view);
  for (const std::string& line : session.ineffectiveSettings(*node)) note(quiet, line);

  // The ring disc's node, where a picture of the sphere shows it.
  RingShader rings;
  // The other modes draw no sphere, so they leave the ring node unset and do not open its preset.
  if ((options.mode == Mode::Render || options.mode == Mode::ProbePixel) &&
      options.view.kind == ViewKind::Sphere && !options.view.rings.empty()) {
    rings = loadRings(session, options.view.rings, presetLibrary, quiet);
  }
  const Shader shader{host.table(), session, node, defaults, document, rings};
  switch (options.mode) {
    case Mode::WritePreset:
      writePreset(options, shader);
      return 0;
    case Mode::ListParameters:
      listParameters(shader);
      return 0;
    case Mode::Probe:
      probe(options, shader);
      return 0;
    case Mode::ProbePixel:
      probePixel(options, shader);
      return 0;
    case Mode::Render:
    default:
      return render(options, shader, started);
  }
}

}  // namespace

}  // namespace nrender

int main(int argc, char** argv) {
  return nrender::runProgram(
      argc, argv,
      [](int n, char** args) {
        const int status = nrender::run(n, args);
        // An interrupted render keeps its status 130 without this check; after a success, output
        // that did not arrive throws.
        if (status == 0) nrender::flushStandardOutput();
        return status;
      },
      nrender::printLine);
}
