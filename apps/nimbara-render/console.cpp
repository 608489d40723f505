/*
 * Sends the program's messages to stderr as single printable lines and turns a failed write to
 * stdout into a RuntimeError.
 */
#include "console.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "host/text.h"
#include "session/errors.h"

namespace nrender {

void printLine(const std::string& text) {
  std::fprintf(stderr, "nimbara-render: %s\n", host::printable(text).c_str());
}

void note(bool quiet, const std::string& text) {
  if (!quiet) printLine("note: " + text);
}

void flushStandardOutput() {
  std::cout.flush();
  // Cleared first, so that the message gives a cause only when this flush set one.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  if (flushed && std::ferror(stdout) == 0 && !std::cout.fail()) return;
  std::string error = "cannot write to the standard output";
  if (err != 0) error += ": " + std::generic_category().message(err);
  throw RuntimeError(error);
}

}  // namespace nrender
