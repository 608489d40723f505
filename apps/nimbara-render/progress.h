// A progress bar on stderr: frames, rows and the time left. Drawn from a thread of its own
// a few times a second, so the render threads only bump a counter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "session/render.h"

namespace nrender {

class Progress final : public RenderProgress {
 public:
  // Draws nothing unless `enabled`; `unit` names what is counted ("frame", "face").
  Progress(bool enabled, int64_t frames, int64_t rowsPerFrame, const char* unit = "frame");
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void startFrame(int64_t index);  // 0-based
  void rowDone() override { rows_.fetch_add(1, std::memory_order_relaxed); }
  // Stops drawing and ends the line.
  void finish();

 private:
  void run();
  void draw();

  const bool enabled_;
  const int64_t frames_;
  const int64_t rowsPerFrame_;
  const char* const unit_;
  std::atomic<int64_t> frame_{0};
  std::atomic<int64_t> rows_{0};  // over all frames
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace nrender
