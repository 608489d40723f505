// nimbara-studio: a local web server around the Nimbara module, for shaping the shader's
// settings live in the browser (docs/studio.md).
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/image.h"
#include "host/platform.h"
#include "host/text.h"
#include "options.h"
#include "session/errors.h"
#include "session/module.h"
#include "session/preset_library.h"
#include "session/program.h"
#include "studio.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first
#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#ifndef NIMBARA_PAGE_FROM_BINDIR
#define NIMBARA_PAGE_FROM_BINDIR "../share/nimbara/page"
#endif

namespace fs = std::filesystem;

namespace nrender {

namespace {

// Set by the interrupt handler and polled by run().
std::atomic<bool> g_stop{false};

// Only sets the flag, because an interrupt may come at any moment; run() does the actual shutdown.
void onStop() {
  g_stop.store(true);
}

void printLine(const std::string& text) {
  std::fprintf(stderr, "nimbara-studio: %s\n", host::printable(text).c_str());
}

// The default browser on `url`; nothing when there is none.
void openBrowser(const std::string& url) {
#if defined(_WIN32)
  const std::wstring wide(url.begin(), url.end());  // the URL is ASCII
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
#if defined(__APPLE__)
  const char* program = "open";
#else
  const char* program = "xdg-open";
#endif
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard streams go to /dev/null, so the browser's messages do not mix with the
  // studio's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp takes argv as pointers to non-const text, so the words need strings of their own
  // that last until the call returns.
  std::string name = program, target = url;
  char* argv[] = {name.data(), target.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) == 0) {
    // Reaped on a thread of its own so that it leaves no zombie.
    std::thread([pid] {
      // Uses only its own copy of pid, so the thread may outlast this function.
      int status = 0;
      waitpid(pid, &status, 0);
    }).detach();
  }
  posix_spawn_file_actions_destroy(&actions);
#endif
}

// Goes from the options to the folders and the module, then binds, serves on a second thread and
// waits for an interrupt. Exceptions pass on to runProgram.
int run(int argc, char** argv) {
  CLI::App app{
      "Shapes the Nimbara shader live in the browser: a local web server around the "
      "module, on 127.0.0.1 only.",
      "nimbara-studio"};
  app.set_version_flag("--version", std::string(NIMBARA_VERSION));
  int port = 0;
  std::optional<std::string> preset, plugins, outputDir;
  bool noBrowser = false;
  app.add_option("--port", port, "Port on 127.0.0.1; 0 takes any free port [default: 0]")
      ->check(CLI::Range(0, 65535));
  app.add_option("--preset", preset,
                 "Start from a TOML preset, a preset of the library by name, or a picture "
                 "holding one")
      ->type_name("NAME|FILE|PICTURE");
  app.add_option("--plugins", plugins, "Plug-in folder (module and res/)")->type_name("DIR");
  app.add_option("--output-dir", outputDir,
                 "Folder that render jobs write their files into [default: the current folder]")
      ->type_name("DIR");
  app.add_flag("--no-browser", noBrowser, "Do not open the default browser");
  // CLI11 reports help and version requests as exceptions too. They are caught before ParseError,
  // their base class, which would otherwise turn them into usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    throw UsageError(std::string(e.what()) + " (see --help)");
  }

  const fs::path exeDir = host::executablePath().parent_path();
  const std::vector<fs::path> library =
      presetFolders(exeDir, fs::path(NIMBARA_PRESETS_FROM_BINDIR));
  // May be 0 when the count is unknown, hence the fallback to 1 where the StudioConfig is filled.
  const int32_t threads = static_cast<int32_t>(std::thread::hardware_concurrency());
  host::setExrThreads(threads);
  const fs::path pluginFolder =
      findPluginFolder(plugins, exeDir, fs::path(NIMBARA_PLUGIN_FROM_BINDIR));
  // Declared before the module and the studio, so it is destroyed after both.
  host::Host host;
  const Module module = loadModule(host, pluginFolder);

  std::vector<Setting> initial;
  if (preset) {
    Setting s;
    s.kind = Setting::Kind::Preset;
    s.text = *preset;
    initial.push_back(s);
  }
  // The page: installed in the data folder, in the build tree beside bin/.
  fs::path page = fs::path(NIMBARA_PAGE_FROM_BINDIR);
  // A relative path counts from the program's folder, not from the working folder: with the
  // default, a program in /opt/bin looks in /opt/bin/../share/nimbara/page.
  if (!page.is_absolute()) page = exeDir / page;
  std::error_code ec;
  if (!fs::is_directory(page, ec)) page = exeDir / ".." / "page";

  // Jobs write here whatever the working folder becomes later.
  const fs::path output = fs::absolute(outputDir ? fs::path(*outputDir) : fs::current_path(), ec);
  // A missing folder is refused here, at the start, rather than by the first job.
  if (ec || !fs::is_directory(output, ec)) {
    throw UsageError("--output-dir '" + (outputDir ? *outputDir : output.string()) +
                     "': not a folder");
  }

  Studio studio(StudioConfig{host.table(), module, library, page.lexically_normal(), initial,
                             threads > 0 ? threads : 1, output.lexically_normal()});
  // Binding comes before the server thread and the URL: with port 0 the real number is known only
  // afterwards, and a port in use fails here on the main thread.
  studio.bind(port);
  host::onInterrupt(onStop);
  // Tells the last loop that serve() has returned. Joining alone would not do, since stop() may
  // have to be called more than once.
  std::atomic<bool> served{false};
  std::thread server([&studio, &served] {
    studio.serve();
    served.store(true);
  });
  const std::string url =
      "http://127.0.0.1:" + std::to_string(studio.port()) + "/?token=" + studio.token();
  std::printf("nimbara-studio: %s\n", url.c_str());
  // Flushed at once because stdout is buffered when piped, and whoever reads the URL needs it
  // while the program runs.
  std::fflush(stdout);
  if (!noBrowser) openBrowser(url);
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A stop that comes before the server listens is repeated until it ends.
  while (!served.load()) {
    studio.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.join();
  return 0;
}

}  // namespace

}  // namespace nrender

int main(int argc, char** argv) {
  return nrender::runProgram(argc, argv, nrender::run, nrender::printLine);
}
