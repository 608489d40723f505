// Finding the plug-in folder and loading the Nimbara module from it, as the programs that
// drive the shader do.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host/host.h"
#include "host/resource.h"

namespace nrender {

// The plug-in folder: `given` (--plugins) checked, or else the installed one
// (`installedFromBin`, relative to `exeDir` or absolute), then `exeDir`/../plugins/nimbara.
// A UsageError saying what was tried when none holds the module and its res/ folder.
std::filesystem::path findPluginFolder(const std::optional<std::string>& given,
                                       const std::filesystem::path& exeDir,
                                       const std::filesystem::path& installedFromBin);

struct Module {
  const host::ShaderPlugin& plugin;
  const host::Description& description;
};

// Loads the plug-in folder into `host` (a UsageError carrying the load error) and returns its
// Nimbara shader and description. The lines the module and the host wrote while loading go
// to stderr, and the host's output is echoed from then on.
Module loadModule(host::Host& host, const std::filesystem::path& pluginFolder);

}  // namespace nrender
