/*
 * Draws a one-line progress display on stderr from a background thread, which redraws until
 * finish() stops it. Render threads touch only the atomic counters; the mutex guards just the stop
 * flag. The destructor calls finish() too, so the thread is joined before the members go.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace nrender {

namespace {

std::string duration(double seconds) {
  // Rounded before the split, so 3599.6 becomes 3600 and prints as 1:00:00.
  const auto s = static_cast<int64_t>(seconds + 0.5);
  char buffer[32];
  if (s >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  }
  return buffer;
}

}  // namespace

Progress::Progress(bool enabled, int64_t frames, int64_t rowsPerFrame, const char* unit)
    : enabled_(enabled),
      frames_(frames),
      rowsPerFrame_(rowsPerFrame),
      unit_(unit),
      start_(std::chrono::steady_clock::now()) {
  if (enabled_) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  finish();
}

void Progress::startFrame(int64_t index) {
  frame_.store(index, std::memory_order_relaxed);
}

void Progress::finish() {
  {
    std::lock_guard lock(mutex_);
    // A second call, such as the destructor's after an explicit one, ends here.
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
    // The thread may have last drawn before the final rows, so the end state is drawn once more.
    draw();
    std::fputc('\n', stderr);
  }
}

void Progress::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    draw();
    // Releases the mutex while waiting, which lets finish() set stop_ and cut the wait short.
    wake_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

void Progress::draw() {
  const int64_t total = frames_ * rowsPerFrame_;
  const int64_t done = rows_.load(std::memory_order_relaxed);
  const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  constexpr int kWidth = 30;
  const auto filled = static_cast<int>(fraction * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '-');
  // Rows count across frames: with 100 per frame, 250 done in frame index 2 gives 50.
  const int64_t frameRows =
      std::clamp<int64_t>(done - frame_.load() * rowsPerFrame_, 0, rowsPerFrame_);
  std::string left = "--:--";
  // Assumes a steady pace: 30 s at a quarter done projects 120 s, leaving 1:30.
  if (done > 0 && done < total) left = duration(elapsed / fraction - elapsed);
  if (done >= total) left = duration(0);
  std::fprintf(stderr, "\r\033[K%s %lld/%lld [%s] %3d%%  rows %lld/%lld  left %s", unit_,
               static_cast<long long>(frame_.load() + 1), static_cast<long long>(frames_),
               bar.c_str(), static_cast<int>(fraction * 100), static_cast<long long>(frameRows),
               static_cast<long long>(rowsPerFrame_), left.c_str());
  std::fflush(stderr);
}

}  // namespace nrender
