// The two failures every part of the applications throws. The host library reports with a
// flag and a message instead; where the applications call it, they turn those into these.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace nrender {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // One line for the user; it may hold any byte (file names, file contents, arguments),
  // NUL included, so it is shown through host::printable.
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Bad input: an option, a parameter value, a preset, an image, the plug-in folder;
// nimbara-render exits with status 2.
class UsageError : public Error {
 public:
  using Error::Error;
};

// A failure while working: the module, memory, writing the output. nimbara-render exits with
// status 1.
class RuntimeError : public Error {
 public:
  using Error::Error;
};

}  // namespace nrender
