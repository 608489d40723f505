// Small text helpers of messages: text from files and libraries made safe to print as one
// line, quoted paths, case-folded names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace host {

// Escapes the bytes below 0x20 and 0x7f (\n, \r, \t, \x1b, ...) so that text read from a
// file or handed over by a library cannot break a message line or drive the terminal.
// A backslash stays as it is; every other byte, UTF-8 included, is kept.
std::string printable(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values beyond
// U+10FFFF). NUL counts as text.
bool isUtf8(std::string_view text);

// The path in single quotes, as messages name files: 'out/map.png'.
std::string quoted(const std::filesystem::path& path);

// The text in single quotes, as it stands.
std::string quotedText(std::string_view text);

// The text with the letters of the C locale in lower case (file extensions, option values).
std::string lower(std::string_view text);

}  // namespace host
