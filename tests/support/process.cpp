/*
 * Runs one program to its end with its output sent to files, and reports exit status, peak memory
 * and process ID in a Child. Both versions open the files, apply the optional memory cap before
 * the program's first instruction, then block until it ends. A status still at -1 on return goes
 * with an error text. On Windows the parent opens the handles and notes the first failing step; on
 * POSIX the forked child does the setup itself and can report trouble only through its exit code.
 */
#include "process.h"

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

#include <cerrno>
#include <cstring>
#endif

namespace nbtest {

namespace fs = std::filesystem;

#if defined(_WIN32)

namespace {

// One argument quoted for CommandLineToArgvW: backslashes double only before a quote.
std::wstring quoteArgument(const std::wstring& arg) {
  // An empty argument must go on to be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Each pass takes a run of backslashes and the character after it; the loop ends only through
  // the break, once the argument is used up.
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
      // Doubled backslashes plus one more that escapes the quote itself: one backslash before a
      // quote becomes three.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

// A job object that caps the memory each of its processes commits at `cap` bytes.
HANDLE cappingJob(AddressSpace cap) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
  limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  limit.ProcessMemoryLimit = static_cast<SIZE_T>(cap);
  if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit) == 0) {
    // CloseHandle may overwrite the last error, which the caller reads after this returns null.
    const DWORD code = GetLastError();
    CloseHandle(job);
    SetLastError(code);
    return nullptr;
  }
  return job;
}

}  // namespace

Child runProcess(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& outFile,
                 const fs::path& errFile, AddressSpace addressSpace) {
  Child child;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  DWORD failure = ERROR_SUCCESS;  // the system's code of the first step that failed
  // Keeps the code of the first failure only and passes the result through, so it can wrap a
  // condition.
  const auto note = [&](bool ok) {
    if (!ok && failure == ERROR_SUCCESS) failure = GetLastError();
    return ok;
  };
  const auto open = [&](const wchar_t* file, DWORD access, DWORD disposition) {
    const HANDLE h = CreateFileW(file, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    note(h != INVALID_HANDLE_VALUE);
    return h;
  };
  const HANDLE out = open(outFile.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
  // With one file for both streams the handle is shared; a second one would have its own offset
  // and overwrite the first's output.
  const HANDLE err = errFile == outFile ? INVALID_HANDLE_VALUE
                                        : open(errFile.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE job = nullptr;
  if (failure == ERROR_SUCCESS &&
      (addressSpace == 0 || note((job = cappingJob(addressSpace)) != nullptr))) {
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
    if (note(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, nullptr, dir.c_str(),
                            &startup, &process) != 0)) {
      child.pid = static_cast<int64_t>(process.dwProcessId);
      // The process is still suspended here, so one that could not be capped ends with 126 without
      // having run; the wait and exit code below then work as usual.
      if (job != nullptr && AssignProcessToJobObject(job, process.hProcess) == 0) {
        TerminateProcess(process.hProcess, 126);
      }
      ResumeThread(process.hThread);
      WaitForSingleObject(process.hProcess, INFINITE);
      DWORD code = 0;
      if (note(GetExitCodeProcess(process.hProcess, &code) != 0)) {
        child.status = static_cast<int>(code);
      }
      PROCESS_MEMORY_COUNTERS memory{};
      if (GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory) != 0) {
        child.peakKb = static_cast<long>(memory.PeakWorkingSetSize / 1024);
      }
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
  }
  if (child.status == -1) child.error = "error " + std::to_string(failure);
  // Reached on success and failure alike; err is invalid when the file is shared, so out is not
  // closed twice.
  for (const HANDLE h : {out, err, in}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (job != nullptr) CloseHandle(job);
  return child;
}

#else

Child runProcess(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& outFile,
                 const fs::path& errFile, AddressSpace addressSpace) {
  Child child;
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  // The pointers lead into args, which must stay unchanged until execv; building them before the
  // fork spares the child any allocation.
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const bool sameFile = errFile == outFile;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = sameFile ? out : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The files are opened before chdir, so their relative paths start from the caller's
    // directory, while a relative program path is resolved in dir.
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (addressSpace != 0) {
      // Soft and hard limit are both set, and they survive execv.
      const rlimit limit{static_cast<rlim_t>(addressSpace), static_cast<rlim_t>(addressSpace)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    execv(pointers[0], pointers.data());
    // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  if (pid < 0) {
    child.error = std::string("fork: ") + std::strerror(errno);
    return child;
  }
  child.pid = pid;
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this child alone, not a maximum over earlier ones.
  if (wait4(pid, &status, 0, &usage) != pid) {
    child.error = std::string("wait4: ") + std::strerror(errno);
    return child;
  }
  // Exit code 3 gives 3; death by signal 9 gives 137.
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  child.peakKb = usage.ru_maxrss;
  return child;
}

#endif

}  // namespace nbtest
