// Runs nimbara-render as a child process the way users and pipelines run it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/image.h"
#include "host/platform.h"
#include "support/process.h"

#if defined(__SANITIZE_THREAD__)
#define NIMBARA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NIMBARA_TSAN 1
#endif
#endif

namespace nbtest {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
  long peakKb = -1;  // the child's peak resident memory
};

// How run() starts the child: where its stdout goes (default: a file that run() reads back
// into Result::out) and a cap on its address space (0: none; on Windows a cap on the memory
// the child commits).
struct RunOptions {
  fs::path stdoutPath;
  AddressSpace addressSpace = 0;
};

inline std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  for (double v; in >> v;) out.push_back(v);
  return out;
}

class RenderCli : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(NIMBARA_RENDER_EXE)
    GTEST_SKIP() << "nimbara-render is not built";
#elif defined(NIMBARA_TSAN)
    // The system's oneTBB is not instrumented: ThreadSanitizer misses the hand-over of tasks
    // between its workers and reports every parallel render as a race inside TBB.
    GTEST_SKIP() << "the program renders with an uninstrumented oneTBB";
#else
    exe_ = NIMBARA_RENDER_EXE;
    static int counter = 0;
    // Windows reuses process ids soon: a random part keeps the folders of processes apart.
    static const unsigned salt = std::random_device{}();
    root_ =
        fs::temp_directory_path() / ("nimbara-cli-test-" + std::to_string(host::processId()) + "-" +
                                     std::to_string(salt) + "-" + std::to_string(counter++));
    work_ = root_ / "work";
    files_ = root_ / "files";
    fs::create_directories(work_);
    fs::create_directories(files_);
#endif
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Runs the program in the work folder; stdout and stderr are kept outside it.
  Result run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    const fs::path outFile = options.stdoutPath.empty() ? root_ / "stdout.txt" : options.stdoutPath;
    const fs::path errFile = root_ / "stderr.txt";
#if defined(NIMBARA_RENDER_EMULATOR)
    std::vector<std::string> all{NIMBARA_RENDER_EMULATOR, exe_.string()};
#else
    std::vector<std::string> all{exe_.string()};
#endif
    all.insert(all.end(), args.begin(), args.end());
    const Child child = runProcess(all, work_, outFile, errFile, options.addressSpace);
    Result r;
    r.status = child.status;
    r.peakKb = child.peakKb;
    if (child.status < 0) {
      r.err = "the program could not be started in " + work_.string() + ": " + child.error;
      return r;
    }
    if (options.stdoutPath.empty()) r.out = readText(outFile);
    r.err = readText(errFile);
    return r;
  }

  // The arguments with @files and @root replaced by the fixture's folders.
  std::vector<std::string> expandPaths(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    for (std::string s : args) {
      for (const auto& [key, dir] : {std::pair{"@files", files_}, std::pair{"@root", root_}}) {
        const std::string k = key;
        if (s.find(k) != std::string::npos) s.replace(s.find(k), k.size(), dir.string());
      }
      out.push_back(s);
    }
    return out;
  }

  // Bad input: exit 2, one line on stderr that contains `message`, nothing on stdout and no
  // file left in the work folder.
  void expectBadInput(const Result& r, const std::string& message) {
    EXPECT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> errLines = lines(r.err);
    ASSERT_EQ(errLines.size(), 1u) << r.err;
    EXPECT_NE(errLines[0].find(message), std::string::npos) << errLines[0];
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(workEntries().empty());
  }

  fs::path writeFile(const std::string& name, const std::string& text) {
    const fs::path p = files_ / name;
    std::ofstream(p) << text;
    return p;
  }

  // A raw-latitude node whose band gradient is linear black to white: it returns v.
  fs::path latitudePreset() {
    return writeFile("latitude.toml", R"(
[parameters]
NIMBARA_BAND_MODE = 1

[[gradient]]
color = [0, 0, 0]
position = 0.0
interpolation = "linear"

[[gradient]]
color = [1, 1, 1]
position = 1.0
interpolation = "linear"
)");
  }

  std::vector<std::string> workEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  host::Image readBack(const fs::path& file) {
    host::ReadImage read;
    std::string error;
    EXPECT_TRUE(host::readImage(file, read, error)) << error;
    return read.image;
  }

  std::vector<double> probe(std::vector<std::string> args) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<double> v = numbers(r.out);
    EXPECT_EQ(v.size(), 3u) << r.out;
    return v;
  }

  fs::path exe_, root_, work_, files_;
};

}  // namespace nbtest
