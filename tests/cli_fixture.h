// Runs nimbara-render as a child process the way users and pipelines run it.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <psapi.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
// into Result::out) and a cap on its address space (0: none).
#if defined(_WIN32)
using AddressSpace = unsigned long long;
#else
using AddressSpace = rlim_t;
#endif
struct RunOptions {
  fs::path stdoutPath;
  AddressSpace addressSpace = 0;  // on Windows a cap on the memory the child commits
};

#if defined(_WIN32)
// One argument quoted for CommandLineToArgvW: backslashes double only before a quote.
inline std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

// Starts `argv` in `dir` with stdout and stderr sent to the files (the same file twice is
// allowed), waits for it and gives its exit status (-1 when it could not start), peak memory
// and process ID. A job object caps the memory the child commits at `memoryCap` (0: none).
// The system's error code of the latest start of a program that failed.
inline unsigned long& lastSpawnError() {
  static unsigned long code = 0;
  return code;
}

inline int runProcess(const std::vector<std::string>& argv, const fs::path& dir,
                      const fs::path& outFile, const fs::path& errFile, long& peakKb,
                      int64_t* pid = nullptr, unsigned long long memoryCap = 0) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto create = [&](const fs::path& file) {
    return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE out = create(outFile);
  const HANDLE err = errFile == outFile ? INVALID_HANDLE_VALUE : create(errFile);
  const HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
  int status = -1;
  HANDLE job = nullptr;
  if (memoryCap != 0) {
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limit.ProcessMemoryLimit = static_cast<SIZE_T>(memoryCap);
    if (job != nullptr && SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit,
                                                  sizeof limit) == 0) {
      CloseHandle(job);
      job = nullptr;
    }
    if (job == nullptr) return -1;
  }
  if (out != INVALID_HANDLE_VALUE && (err != INVALID_HANDLE_VALUE || errFile == outFile) &&
      in != INVALID_HANDLE_VALUE) {
    std::wstring commandLine;
    for (const std::string& a : argv) {
      if (!commandLine.empty()) commandLine += L' ';
      commandLine += quoteArgument(fs::path(a).native());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = errFile == outFile ? out : err;
    PROCESS_INFORMATION process{};
    // The child inherits this environment (a null block) and only the three handles above.
    // Started suspended so that it runs inside the job from its first instruction.
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, nullptr, dir.c_str(),
                       &startup, &process) != 0) {
      if (pid != nullptr) *pid = static_cast<int64_t>(process.dwProcessId);
      if (job != nullptr && AssignProcessToJobObject(job, process.hProcess) == 0) {
        TerminateProcess(process.hProcess, 126);
      }
      ResumeThread(process.hThread);
      WaitForSingleObject(process.hProcess, INFINITE);
      DWORD code = 0;
      if (GetExitCodeProcess(process.hProcess, &code) != 0) status = static_cast<int>(code);
      PROCESS_MEMORY_COUNTERS memory{};
      if (GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory) != 0) {
        peakKb = static_cast<long>(memory.PeakWorkingSetSize / 1024);
      }
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
  }
  if (status == -1) lastSpawnError() = GetLastError();
  for (const HANDLE h : {out, err, in}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (job != nullptr) CloseHandle(job);
  return status;
}
#endif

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
#if defined(_WIN32)
    Result r;
    r.status = runProcess(all, work_, outFile, errFile, r.peakKb, nullptr, options.addressSpace);
    if (r.status < 0) {
      r.err = "the program could not be started in " + work_.string() + ": error " +
              std::to_string(lastSpawnError());
      return r;
    }
    if (options.stdoutPath.empty()) r.out = readText(outFile);
    r.err = readText(errFile);
    return r;
#else
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || chdir(work_.c_str()) != 0) _exit(127);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      if (options.addressSpace != 0) {
        const rlimit limit{options.addressSpace, options.addressSpace};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    Result r;
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peakKb = usage.ru_maxrss;
    if (options.stdoutPath.empty()) r.out = readText(outFile);
    r.err = readText(errFile);
    return r;
#endif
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
