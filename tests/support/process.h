// Starts a program for the command-line tests and waits for it: fork and exec on POSIX,
// CreateProcessW inside a job object on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nbtest {

// A cap in bytes on the child's address space (POSIX) or on the memory it commits (Windows).
using AddressSpace = unsigned long long;

struct Child {
  int status = -1;    // the exit status, 128 + the signal that ended it; -1: it did not start
  long peakKb = -1;   // its peak resident memory
  int64_t pid = 0;    // its process ID, once started
  std::string error;  // why it did not start
};

// Runs `argv` (the program's path first) in `dir` with stdout and stderr sent to the files
// (the same file twice is allowed) and waits for it. The child inherits this environment; on
// Windows its stdin is the null device and it inherits no handle but the three. A cap of 0
// leaves it uncapped. On POSIX a child that cannot open its files or change to `dir` exits
// with 127, one whose cap cannot be set with 126, one whose program does not start with 127.
Child runProcess(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                 const std::filesystem::path& outFile, const std::filesystem::path& errFile,
                 AddressSpace addressSpace = 0);

}  // namespace nbtest
