// The studio's server: the HTTP API of docs/studio.md around one loaded module, and the page's
// files. The settings are immutable states swapped whole, so a request that fails changes
// nothing and a render works on the state it started with.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "session/module.h"
#include "session/session.h"

namespace httplib {
class Server;
}

namespace nrender {

struct StudioConfig {
  const HostTable& table;
  Module module;
  std::vector<std::filesystem::path> library;  // the preset folders
  std::filesystem::path pageFolder;            // the page's files; none served when empty
  std::vector<Setting> initial;                // --preset
  int32_t threads = 1;                         // render threads
};

// 256 bits from the operating system's random source as URL-safe base64 (43 characters).
std::string randomToken();

class Studio {
 public:
  // Applies the initial settings: a UsageError when they are bad.
  explicit Studio(StudioConfig config);
  ~Studio();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port); a RuntimeError when it cannot.
  void bind(int port);
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // Serves until stop(); call after bind().
  void serve();
  void stop();

  struct State;

 private:
  void routes();
  std::shared_ptr<const State> current() const;
  // A new state: the shader's defaults, then `base` when given, then `settings`.
  std::shared_ptr<const State> build(const Preset* base, const std::vector<Setting>& settings);
  void swap(std::shared_ptr<const State> state);

  StudioConfig config_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::map<std::string, std::filesystem::path> pageFiles_;  // URL path -> file

  mutable std::mutex stateMutex_;  // guards state_
  std::shared_ptr<const State> state_;
  std::mutex changeMutex_;  // one change at a time, each from the latest state
  std::mutex moduleMutex_;  // the module renders one picture at a time
};

}  // namespace nrender
