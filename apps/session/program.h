// The door every program of the applications leaves through.
#pragma once

#include <functional>
#include <string>

namespace nrender {

inline constexpr int kExitRuntime = 1;  // a RuntimeError
inline constexpr int kExitUsage = 2;    // a UsageError

// Runs `run` with the command line as UTF-8 on every system and stdout and stderr in binary
// mode (pictures and presets go to stdout byte for byte, lines end in LF), and turns what it
// throws into the exit status, its message shown by `print`.
int runProgram(int argc, char** argv, const std::function<int(int, char**)>& run,
               const std::function<void(const std::string&)>& print);

}  // namespace nrender
