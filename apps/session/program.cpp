/*
 * Sets up the output streams and the arguments first, then runs the program's body inside one try
 * block whose handlers each print a line and choose the exit status.
 */
#include "session/program.h"

#include <new>
#include <vector>

#include "host/platform.h"
#include "session/errors.h"

namespace nrender {

int runProgram(int argc, char** argv, const std::function<int(int, char**)>& run,
               const std::function<void(const std::string&)>& print) {
  host::setBinaryMode(stdout);
  host::setBinaryMode(stderr);
  std::vector<std::string> args = host::commandLineArguments(argc, argv);
  // These point into the strings of args, which must stay alive and unresized during the run; the
  // closing null, not counted in argc, keeps argv[argc] null as in main.
  std::vector<char*> utf8Argv;
  for (std::string& a : args) utf8Argv.push_back(a.data());
  utf8Argv.push_back(nullptr);
  try {
    return run(static_cast<int>(args.size()), utf8Argv.data());
  } catch (const UsageError& e) {
    print(e.message());
    return kExitUsage;
  } catch (const RuntimeError& e) {
    print(e.message());
    return kExitRuntime;
  } catch (const std::bad_alloc&) {
    // Caught before std::exception, its base, whose handler would print the library's own wording.
    print("out of memory");
    return kExitRuntime;
  } catch (const std::exception& e) {
    print(e.what());
    return kExitRuntime;
  }
}

}  // namespace nrender
