/*
 * Finds the plug-in folder on disk and loads it into the host, turning a failure into a UsageError
 * that says what was wrong. findPluginFolder only looks at the file system; loadModule takes a
 * folder, loads it, passes on the lines logged meanwhile and then looks up the shader and its
 * description by id. The Module it returns holds references to what the host handed out, not
 * copies.
 */
#include "session/module.h"

#include <cstdio>
#include <vector>

#include "host/image.h"
#include "session/errors.h"
#include "session/session.h"

namespace fs = std::filesystem;

namespace nrender {

fs::path findPluginFolder(const std::optional<std::string>& given, const fs::path& exeDir,
                          const fs::path& installedFromBin) {
  // Gives the first thing missing, or an empty string for a usable folder. The error_code
  // overloads report a file system error as a missing item instead of throwing.
  const auto problem = [](const fs::path& dir) -> std::string {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return "no such folder";
    if (!fs::is_regular_file(dir / host::kModuleFileName, ec)) {
      return std::string("no module ") + host::kModuleFileName + " in it";
    }
    if (!fs::is_directory(dir / "res", ec)) return "no res/ folder in it";
    return "";
  };
  // A folder given explicitly is the sole candidate: when it fails, the installed ones are not
  // tried.
  if (given) {
    const fs::path dir(*given);
    const std::string why = problem(dir);
    if (!why.empty()) throw UsageError("--plugins '" + dir.string() + "': " + why);
    return dir;
  }
  std::vector<fs::path> candidates;
  candidates.push_back(installedFromBin.is_absolute() ? installedFromBin
                                                      : exeDir / installedFromBin);
  candidates.push_back(exeDir / ".." / "plugins" / "nimbara");
  std::string tried;
  for (const fs::path& c : candidates) {
    const std::string why = problem(c);
    // Folds ".." textually, so /opt/app/bin/../plugins/nimbara becomes /opt/app/plugins/nimbara.
    if (why.empty()) return c.lexically_normal();
    tried += (tried.empty() ? "" : "; ") + c.lexically_normal().string() + " (" + why + ")";
  }
  throw UsageError("cannot find the Nimbara plug-in folder (tried " + tried +
                   "); pass --plugins DIR");
}

Module loadModule(host::Host& host, const fs::path& pluginFolder) {
  {
    // A load error already carries the cause that the module and the host wrote to the
    // output, so their lines are shown only when the module loads.
    const size_t logged = host::output().lines().size();
    std::string error;
    if (!host.loadPluginFolder(pluginFolder, error)) throw UsageError(error);
    const std::vector<host::OutputLine> lines = host::output().lines();
    // Starts at the count taken before loading, so earlier lines are not printed again.
    for (size_t i = logged; i < lines.size(); ++i)
      std::fprintf(stderr, "%s\n", lines[i].text.c_str());
    // Turned on after the loop, so that the stored lines come out ahead of later ones.
    host::output().setEcho(true);
  }
  const host::ShaderPlugin* plugin = host.findShaderPlugin(kNimbaraId);
  const host::Description* description = host.description(kNimbaraId);
  if (plugin == nullptr || description == nullptr) {
    throw UsageError(pluginFolder.string() + ": the module registered no Nimbara shader (" +
                     std::to_string(kNimbaraId) + ") with a description");
  }
  return Module{*plugin, *description};
}

}  // namespace nrender
