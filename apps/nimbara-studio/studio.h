// The studio's server: the HTTP API of docs/studio.md around one loaded module, and the page's
// files. The settings are immutable states swapped whole, so a request that fails changes
// nothing and a render works on the state it started with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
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
struct Request;
struct Response;
}  // namespace httplib

namespace nrender {

struct StudioConfig {
  const HostTable& table;
  Module module;
  std::vector<std::filesystem::path> library;  // the preset folders
  std::filesystem::path pageFolder;            // the page's files; none served when empty
  std::vector<Setting> initial;                // --preset
  int32_t threads = 1;                         // render threads
  std::filesystem::path outputFolder;  // where render jobs write; the current folder when empty
};

// Whether `name` may name a render job's file: a plain name of the output folder ending in
// .png or .exr (docs/studio.md). Empty when it may, else why not.
std::string refusedFileName(const std::string& name);

// 256 bits from the operating system's random source as URL-safe base64 (43 characters).
std::string randomToken();

// A mutex taken in the order asked for: a render job that takes it again right after each
// slice cannot keep a waiting picture out (std::mutex lets the last holder win).
class TurnLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0, serving_ = 0;
};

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
  struct Job;

 private:
  // The handlers, one family of requests each.
  void routes();
  void guardRoutes();
  void stateRoutes();
  void gradientAndLinkRoutes();
  void renderRoutes();
  void jobRoutes();
  void pageRoutes();
  void sendPicture(const httplib::Request& req, httplib::Response& res, bool exr);
  void startJob(const httplib::Request& req, httplib::Response& res);
  Job* findJob(const std::string& id);  // with jobsMutex_ held
  // Builds a new state from the latest one with `f` and swaps it in.
  std::shared_ptr<const State> change(
      const std::function<std::shared_ptr<const State>(const State&)>& f);
  std::shared_ptr<const State> current() const;
  // A new state: the shader's defaults, then `base` when given, then `settings`.
  std::shared_ptr<const State> build(const Preset* base, const std::vector<Setting>& settings);
  void swap(std::shared_ptr<const State> state);
  void runJob(Job& job);
  // Cancels the running job and waits until every job's thread has ended.
  void endJobs();

  StudioConfig config_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::map<std::string, std::filesystem::path> pageFiles_;  // URL path -> file

  mutable std::mutex stateMutex_;  // guards state_
  std::shared_ptr<const State> state_;
  std::mutex changeMutex_;  // one change at a time, each from the latest state
  TurnLock moduleMutex_;    // the module renders one picture (or a job's slice) at a time

  std::mutex jobsMutex_;                   // guards jobs_ and nextJob_
  std::deque<std::unique_ptr<Job>> jobs_;  // the latest ones, oldest first
  int64_t nextJob_ = 1;
};

}  // namespace nrender
