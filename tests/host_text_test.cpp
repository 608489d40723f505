/*
 * Checks host::printable against a table: control bytes and DEL become backslash escapes, while
 * backslashes and UTF-8 bytes pass through unchanged.
 */
#include <gtest/gtest.h>

#include "host/text.h"

namespace {

TEST(HostText, PrintableEscapesControlBytesOnly) {
  struct Case {
    std::string in, out;
  };
  // The explicit length 7 keeps the NUL and the text after it in the input.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"\r\t", "\\r\\t"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(host::printable(c.in), c.out) << c.out;
}

}  // namespace
