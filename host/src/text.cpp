/*
 * Stateless helpers that make text fit to show, check its encoding or fold its case. They go
 * through the input byte by byte and return a new string or a verdict, leaving the input
 * unchanged. Quoting a path goes through the plain text version, which adds the quotes but escapes
 * nothing.
 */
#include "host/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace host {

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass through, so UTF-8 text stays intact. A backslash is not escaped
    // either, so the result cannot be reliably turned back.
    if (byte >= 0x20 && byte != 0x7f) {
      out += ch;
      continue;
    }
    switch (byte) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        // High nibble first: byte 0x1b becomes \x1b.
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
  }
  return out;
}

bool isUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t cp = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, so they are no lead bytes here, and the check
    // after the loop needs no two-byte case.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The last continuation byte is at i + extra: a three-byte lead at index 0 of a two-byte text
    // gives 2 >= 2 and fails.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
      cp = (cp << 6) | (d & 0x3Fu);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string quoted(const std::filesystem::path& path) {
  return quotedText(path.string());
}

// Appended rather than "'" + text + "'": GCC 12 at -O3 sees a false overlap in
// operator+(const char*, std::string&&) and warns with -Wrestrict.
std::string quotedText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace host
