// What nimbara-render tells the user besides its output: one line per message on stderr,
// the notes, and its exit statuses.
#pragma once

#include <string>

#include "session/program.h"

namespace nrender {

inline constexpr int kExitInterrupted = 130;  // SIGINT or SIGTERM

// "nimbara-render: TEXT" on stderr. Every line on stderr goes through here: messages carry
// file names, file contents, library texts and the user's arguments, none of which may break
// the line or drive the terminal.
void printLine(const std::string& text);

// "nimbara-render: note: TEXT", unless `quiet`.
void note(bool quiet, const std::string& text);

// Whatever went to stdout must have arrived: `--probe ... > /dev/full` is a RuntimeError.
void flushStandardOutput();

}  // namespace nrender
