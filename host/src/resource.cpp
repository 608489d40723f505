/*
 * Reads a module's resource folder: symbol headers that map names to numbers, string tables that
 * map names to text, and descriptions that list parameters. Each text goes through one Lexer into
 * a token list ending in an End token, which a small recursive-descent parser then walks. Headers
 * must be read first, since string tables and descriptions refer to their symbols. Functions
 * return false on the first problem and leave its path, line and text in a ResourceError. The
 * public parse and load functions build their result aside and hand it over only on success, so a
 * failed call leaves the caller's output as it was.
 */
#include "host/resource.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

namespace host {

namespace fs = std::filesystem;

namespace {

// Names that resolve without any header. SymbolTable::lookup tries them first and
// SymbolTable::define refuses to redefine them; the third member is the text shown when a
// description's string table has no entry for the symbol.
constexpr std::array<BuiltinSymbol, 3> kBuiltinSymbols{{
    {"ID_BASELIST_NAME", 900, "Name"},
    {"ID_BASEPROPERTIES", 901, "Basic"},
    {"ID_SHADERPROPERTIES", 910, "Shader"},
}};

// Names that INCLUDE accepts and that a CONTAINER may not take; compared without regard to case.
constexpr std::array<std::string_view, 1> kBuiltinDescriptions{{"Xbase"}};

// Folds the ASCII letters only, so the result does not depend on the locale; bytes of UTF-8
// sequences must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

const BuiltinSymbol* findBuiltin(std::string_view name) {
  for (const BuiltinSymbol& b : kBuiltinSymbols)
    if (b.name == name) return &b;
  return nullptr;
}

bool isBuiltinDescription(std::string_view name) {
  return std::any_of(kBuiltinDescriptions.begin(), kBuiltinDescriptions.end(),
                     [&](std::string_view d) { return equalsIgnoreCase(d, name); });
}

bool setError(ResourceError& error, const fs::path& path, int line, std::string what) {
  error.path = path;
  error.line = line;
  error.what = std::move(what);
  return false;
}

std::string inQuotes(std::string_view s) {
  return "'" + std::string(s) + "'";
}

// ---------------------------------------------------------------------------------------------
// Lexer, shared by all three formats. Headers additionally get preprocessor lines.

enum class Tok { End, Ident, Int, Real, String, Punct };

// For Punct the text is a single character, for a String the decoded contents without quotes. The
// line is the one the token starts on and ends up in error messages.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier, punctuation or number spelling; decoded string contents
  int64_t intValue = 0;
  double realValue = 0;  // also set for Int
  int line = 1;
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentChar(char c) {
  return isIdentStart(c) || isDigit(c);
}

// A printable character is quoted, another is given as hex: 0xe9 becomes "byte 0xe9". The
// conversion to unsigned comes first because a plain char may be negative, and the shift would
// then index outside kHex.
std::string describeChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u > 0x20 && u < 0x7f) return inQuotes(std::string_view(&c, 1));
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15];
}

// Encodes one code point in one to four bytes. U+00E9 takes the second branch: 0xc0 | 3 is 0xc3
// and 0x80 | 0x29 is 0xa9. Surrogates must already be joined by the caller, as they would be
// encoded here like any other value.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Used for one run over one text. It keeps a view and references, so the text, the path and the
// error must outlive it.
class Lexer {
 public:
  Lexer(std::string_view text, const fs::path& path, bool directives, ResourceError& error)
      : text_(text), path_(path), directives_(directives), error_(error) {}

  // Appends the tokens of the whole text to out. Each round of the loop consumes at least one
  // character or fails, so it ends. On failure out holds the tokens found so far, which callers
  // discard.
  bool run(std::vector<Token>& out) {
    // Skips a UTF-8 byte order mark, whose bytes would otherwise be refused as unexpected
    // characters.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    // True until a token appears on the line; blanks and comments leave it set. A '#' behind a
    // token is therefore not a directive but an unexpected character.
    bool lineStart = true;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
        lineStart = true;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && peek(1) == '/') {
        skipLineComment();
      } else if (c == '/' && peek(1) == '*') {
        if (!skipBlockComment()) return false;
      } else if (c == '#' && directives_ && lineStart) {
        if (!directive()) return false;
      } else {
        lineStart = false;
        Token t;
        t.line = line_;
        if (isIdentStart(c)) {
          const size_t start = pos_;
          while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
          t.kind = Tok::Ident;
          t.text = std::string(text_.substr(start, pos_ - start));
        } else if (isDigit(c) || (c == '.' && isDigit(peek(1))) ||
                   ((c == '-' || c == '+') &&
                    (isDigit(peek(1)) || (peek(1) == '.' && isDigit(peek(2)))))) {
          // A sign is part of the number when a digit, or a dot and a digit, follows it. There are
          // no operators in these formats, so a lone '-' ends in the error below.
          if (!lexNumber(t)) return false;
        } else if (c == '"') {
          if (!lexString(t)) return false;
        } else if (c == '{' || c == '}' || c == ';' || c == '=' || c == ',' || c == '(' ||
                   c == ')') {
          t.kind = Tok::Punct;
          t.text = std::string(1, c);
          ++pos_;
        } else {
          return fail(line_, "unexpected character " + describeChar(c));
        }
        out.push_back(std::move(t));
      }
    }
    // Reports the innermost conditional still open, at the line where it began.
    if (!open_.empty()) return fail(open_.back(), "missing '#endif'");
    // The parsers rely on this final End token: the cursor stops on it instead of running past the
    // list, and its line serves errors about a premature end of the file.
    Token end;
    end.line = line_;
    out.push_back(std::move(end));
    return true;
  }

 private:
  // Beyond the end this gives NUL, which matches none of the characters tested for, so lookahead
  // needs no bounds check.
  char peek(size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool fail(int line, std::string what) { return setError(error_, path_, line, std::move(what)); }

  void skipLineComment() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }

  // Comments do not nest: the first closing mark ends them. Line breaks inside are counted here
  // because run() does not see them, and an unclosed comment is reported where it started.
  bool skipBlockComment() {
    const int start = line_;
    pos_ += 2;
    while (pos_ < text_.size()) {
      if (text_[pos_] == '*' && peek(1) == '/') {
        pos_ += 2;
        return true;
      }
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    return fail(start, "unterminated comment");
  }

  // A preprocessor line. Only what symbol headers use is accepted; conditionals are not
  // evaluated (include guards), so #if/#else would silently change meaning and are refused.
  bool directive() {
    const int line = line_;
    ++pos_;
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    const size_t start = pos_;
    while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
    const std::string_view name = text_.substr(start, pos_ - start);
    // Both forms are merely counted; the lines between them and #endif are read whatever the
    // condition says.
    if (name == "ifndef" || name == "ifdef") {
      open_.push_back(line);
    } else if (name == "endif") {
      if (open_.empty()) return fail(line, "'#endif' without '#ifndef'");
      // The accepted directives besides the conditionals have no effect: a #define adds no symbol
      // and an #include reads no file. An empty name is a lone '#', which C allows as well.
      open_.pop_back();
    } else if (!(name.empty() || name == "define" || name == "undef" || name == "include" ||
                 name == "pragma")) {
      return fail(line, "unsupported preprocessor directive '#" + std::string(name) + "'");
    }
    // Rest of the line, with continuations and comments that may span lines.
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      // An escaped line break continues the directive. It must be stepped over here, as the loop
      // would otherwise stop at the break and the next line would be read as enum text; the line
      // count is kept up by hand.
      if (text_[pos_] == '\\' && peek(1) == '\n') {
        pos_ += 2;
        ++line_;
      } else if (text_[pos_] == '\\' && peek(1) == '\r' && peek(2) == '\n') {
        pos_ += 3;
        ++line_;
      } else if (text_[pos_] == '/' && peek(1) == '*') {
        if (!skipBlockComment()) return false;
      } else if (text_[pos_] == '/' && peek(1) == '/') {
        skipLineComment();
      } else {
        ++pos_;
      }
    }
    return true;
  }

  // Scans the extent of the number first and converts it afterwards. Hex digits or decimal digits
  // alone give an Int; a dot or an exponent gives a Real, so 2 is Int while 2. and 2e0 are Real.
  // Called with pos_ on a sign, a digit or a dot, as run() has checked.
  bool lexNumber(Token& t) {
    const size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (text_[pos_] == '-' || text_[pos_] == '+') ++pos_;
    bool integer = true;
    int base = 10;
    // Where the digits begin, behind the sign and, for hex, behind the 0x. Comparing it with the
    // end detects a bare "0x", and the conversion starts from it.
    size_t digits = pos_;
    if (text_[pos_] == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      base = 16;
      pos_ += 2;
      digits = pos_;
      while (pos_ < text_.size() && isHexDigit(text_[pos_])) ++pos_;
    } else {
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '.') {
        integer = false;
        ++pos_;
        while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
      }
      // An exponent counts only with a digit behind it. In "1e" the letter is left over and makes
      // the number invalid below.
      if ((peek(0) == 'e' || peek(0) == 'E') &&
          (isDigit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && isDigit(peek(2))))) {
        integer = false;
        // Steps over the letter and the sign or first digit after it; the loop takes the remaining
        // digits.
        pos_ += 2;
        while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
      }
    }
    const size_t end = pos_;
    // Glued letters or dots ("1x", "1.2.3") make the whole run one bad number.
    while (pos_ < text_.size() && (isIdentChar(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    t.text = std::string(text_.substr(start, pos_ - start));
    if (pos_ != end || end == digits) return fail(line_, "invalid number " + inQuotes(t.text));

    // from_chars accepts neither a leading '+' nor a 0x prefix, so it gets the bare digits and the
    // sign is applied afterwards. It also ignores the locale, so the decimal mark is a dot
    // everywhere.
    const char* first = text_.data() + digits;
    const char* last = text_.data() + end;
    std::from_chars_result r{};
    if (integer) {
      uint64_t magnitude = 0;
      r = std::from_chars(first, last, magnitude, base);
      // The limit holds for the magnitude, whatever the sign. That keeps both the cast to int64_t
      // and the negation from overflowing.
      constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      if (r.ec == std::errc::result_out_of_range || magnitude > kMax)
        return fail(line_, "number out of range " + inQuotes(t.text));
      t.kind = Tok::Int;
      t.intValue = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
      // Lets numberFlag take integers and reals alike: "MIN 0;" is as good as "MIN 0.0;".
      t.realValue = static_cast<double>(t.intValue);
    } else {
      double value = 0;
      r = std::from_chars(first, last, value, std::chars_format::general);
      // Covers a value too large for a double, such as 1e999, and one too small to represent.
      if (r.ec == std::errc::result_out_of_range)
        return fail(line_, "number out of range " + inQuotes(t.text));
      t.kind = Tok::Real;
      t.realValue = negative ? -value : value;
    }
    if (r.ec != std::errc() || r.ptr != last)
      return fail(line_, "invalid number " + inQuotes(t.text));
    return true;
  }

  // Reads four hex digits at the cursor, which moves only if all four are there. Setting bit 0x20
  // turns an upper-case letter into lower case: 'A' (0x41) becomes 0x61, and minus 'a' plus 10
  // that is 10.
  bool hex4(uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = peek(static_cast<size_t>(i));
      if (!isHexDigit(c)) return false;
      const auto d = static_cast<uint32_t>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      cp = cp * 16 + d;
    }
    pos_ += 4;
    return true;
  }

  // Decodes the string into t.text. A string cannot span lines, not even with a backslash before
  // the break, so a missing quote is reported on its own line instead of swallowing the following
  // entries.
  bool lexString(Token& t) {
    const int start = line_;
    t.kind = Tok::String;
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] == '\n') return fail(start, "unterminated string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 >= text_.size() || text_[pos_ + 1] == '\n')
          return fail(start, "unterminated string");
        const char e = text_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '"':
            t.text += '"';
            break;
          case '\\':
            t.text += '\\';
            break;
          case '\'':
            t.text += '\'';
            break;
          case 'n':
            t.text += '\n';
            break;
          case 't':
            t.text += '\t';
            break;
          case 'u': {
            uint32_t cp = 0;
            // Zero would cut the text short as a C string, and the second half of a surrogate pair
            // may not come first.
            if (!hex4(cp) || cp == 0 || (cp >= 0xdc00 && cp < 0xe000))
              return fail(line_, "invalid unicode escape");
            if (cp >= 0xd800 && cp < 0xdc00) {
              uint32_t low = 0;
              // The first half of a pair needs its second half directly after it, as another
              // escape.
              if (peek(0) != '\\' || peek(1) != 'u') return fail(line_, "invalid unicode escape");
              pos_ += 2;
              if (!hex4(low) || low < 0xdc00 || low >= 0xe000)
                return fail(line_, "invalid unicode escape");
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            }
            appendUtf8(t.text, cp);
            break;
          }
          default:
            // describeChar adds its own quotes, so a printable character is shown together with
            // its backslash here, while a space or an unprintable byte takes the wording below.
            if (static_cast<unsigned char>(e) > 0x20 && static_cast<unsigned char>(e) < 0x7f)
              return fail(line_, "invalid escape '\\" + std::string(1, e) + "'");
            return fail(line_, "invalid escape: '\\' followed by " + describeChar(e));
        }
        continue;
      }
      // Strings end up as C strings on the module side: no NUL, no raw control characters.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
        return fail(line_, "control character in string");
      t.text += c;
      ++pos_;
    }
  }

  std::string_view text_;
  const fs::path& path_;
  bool directives_;
  ResourceError& error_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<int> open_;  // lines of unclosed #ifndef/#ifdef
};

// ---------------------------------------------------------------------------------------------
// Parser base: a token cursor.

class Cursor {
 public:
  Cursor(const std::vector<Token>& tokens, const fs::path& path, ResourceError& error)
      : tokens_(tokens), path_(path), error_(error) {}

 protected:
  const Token& peek(size_t ahead = 0) const {
    // Clamped to the last token: looking ahead past the end yields End again.
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  // Returns the current token and moves on, but never beyond End. A loop that calls it must
  // therefore test for End or fail on an unfitting kind, or it would not finish.
  const Token& next() {
    const Token& t = peek();
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  static bool isPunct(const Token& t, char c) {
    return t.kind == Tok::Punct && t.text.size() == 1 && t.text[0] == c;
  }
  static bool isIdent(const Token& t, std::string_view s) {
    return t.kind == Tok::Ident && t.text == s;
  }
  // Consumes the character if it is next; otherwise the cursor stays and no error is set, which
  // makes it fit for optional parts.
  bool accept(char c) {
    if (!isPunct(peek(), c)) return false;
    next();
    return true;
  }
  bool fail(const Token& at, std::string what) { return fail(at.line, std::move(what)); }
  bool fail(int line, std::string what) { return setError(error_, path_, line, std::move(what)); }
  bool expect(char c, std::string_view context = {}) {
    if (accept(c)) return true;
    std::string what = "expected '" + std::string(1, c) + "'";
    if (!context.empty()) what += " " + std::string(context);
    return fail(peek(), std::move(what));
  }
  // Text left over behind the outer closing brace is an error, so a second container or table in
  // the same file is refused.
  bool expectEnd() {
    accept(';');  // a stray ';' after the closing brace
    return peek().kind == Tok::End || fail(peek(), "expected end of file");
  }

  const std::vector<Token>& tokens_;
  const fs::path& path_;
  ResourceError& error_;
  size_t pos_ = 0;
};

bool tokenize(std::string_view text, const fs::path& path, bool directives, std::vector<Token>& out,
              ResourceError& error) {
  return Lexer(text, path, directives, error).run(out);
}

// ---------------------------------------------------------------------------------------------

class HeaderParser : Cursor {
 public:
  HeaderParser(const std::vector<Token>& tokens, const fs::path& path, SymbolTable& symbols,
               ResourceError& error)
      : Cursor(tokens, path, error), symbols_(symbols) {}

  bool run() {
    while (peek().kind != Tok::End) {
      if (!isIdent(peek(), "enum")) return fail(peek(), "expected 'enum'");
      next();
      if (peek().kind == Tok::Ident) next();  // enum name
      if (!expect('{') || !enumerators() || !expect(';', "after enum")) return false;
    }
    return true;
  }

 private:
  // Numbers the enumerators as C does: { A, B = 5, C } gives 0, 5 and 6. After '=' it takes one
  // integer or one known symbol, not an expression.
  bool enumerators() {
    // Kept in 64 bits, so that the step past the largest int32_t does not overflow; the range
    // check then refuses it if another enumerator needs that value.
    int64_t nextValue = 0;
    while (!accept('}')) {
      const Token& name = next();
      if (name.kind != Tok::Ident) return fail(name, "expected enumerator or '}'");
      int64_t value = nextValue;
      if (accept('=')) {
        const Token& v = next();
        if (v.kind == Tok::Int) {
          value = v.intValue;
        } else if (v.kind == Tok::Ident) {
          // Finds built-in symbols, those of headers read earlier and the enumerators defined
          // above this one.
          const std::optional<int32_t> known = symbols_.lookup(v.text);
          if (!known) return fail(v, "unknown symbol " + inQuotes(v.text));
          value = *known;
        } else {
          return fail(v, "expected integer value after '='");
        }
      }
      if (value < std::numeric_limits<int32_t>::min() ||
          value > std::numeric_limits<int32_t>::max())
        return fail(name, "value of " + inQuotes(name.text) + " out of range");
      if (!symbols_.define(name.text, static_cast<int32_t>(value), path_, name.line, error_))
        return false;
      nextValue = value + 1;
      // Leaves the brace for the loop condition. As a comma may also stand right before it, a
      // trailing comma is accepted.
      if (isPunct(peek(), '}')) continue;
      if (!accept(',')) return fail(peek(), "expected ',' or '}'");
    }
    return true;
  }

  SymbolTable& symbols_;
};

// ---------------------------------------------------------------------------------------------

class StringTableParser : Cursor {
 public:
  StringTableParser(const std::vector<Token>& tokens, const fs::path& path, StringTable& out,
                    ResourceError& error)
      : Cursor(tokens, path, error), out_(out) {}

  bool run() {
    if (!isIdent(peek(), "STRINGTABLE")) return fail(peek(), "expected 'STRINGTABLE'");
    out_.line = next().line;
    if (peek().kind == Tok::Ident) out_.name = next().text;
    if (!expect('{')) return false;
    while (!accept('}')) {
      const Token& symbol = next();
      if (symbol.kind != Tok::Ident) return fail(symbol, "expected '}'");
      const Token& text = next();
      if (text.kind != Tok::String)
        return fail(text, "expected string after " + inQuotes(symbol.text));
      if (!expect(';', "after string")) return false;
      out_.entries.push_back({symbol.text, text.text, symbol.line});
    }
    return expectEnd();
  }

 private:
  StringTable& out_;
};

// ---------------------------------------------------------------------------------------------

std::optional<ParamType> elementType(std::string_view keyword) {
  static constexpr std::array<std::pair<std::string_view, ParamType>, 11> kTypes{{
      {"GROUP", ParamType::Group},
      {"SEPARATOR", ParamType::Separator},
      {"REAL", ParamType::Real},
      {"LONG", ParamType::Long},
      {"BOOL", ParamType::Bool},
      {"VECTOR", ParamType::Vector},
      {"COLOR", ParamType::Color},
      {"GRADIENT", ParamType::Gradient},
      {"SHADERLINK", ParamType::ShaderLink},
      {"LINK", ParamType::Link},
      {"STRING", ParamType::String},
  }};
  for (const auto& [name, type] : kTypes)
    if (name == keyword) return type;
  return std::nullopt;
}

// Turns the nested elements of a container into the flat list out_.params. An element is appended
// before its contents are parsed, so a group precedes its members, and the nesting survives as
// parentGroup. Names are resolved through the symbols, which must already be loaded.
class DescriptionParser : Cursor {
 public:
  DescriptionParser(const std::vector<Token>& tokens, const fs::path& path,
                    const SymbolTable& symbols, Description& out, ResourceError& error)
      : Cursor(tokens, path, error), symbols_(symbols), out_(out) {}

  bool run() {
    if (!isIdent(peek(), "CONTAINER")) return fail(peek(), "expected 'CONTAINER'");
    next();
    const Token& name = next();
    if (name.kind != Tok::Ident) return fail(name, "expected description name after CONTAINER");
    if (isBuiltinDescription(name.text))
      return fail(name, "description " + inQuotes(name.text) + " redefines a built-in");
    out_.name = name.text;
    if (!expect('{') || !body(nullptr, 0, 0)) return false;
    // Without a NAME line the container's own name doubles as the key of its title in the string
    // table.
    if (out_.nameSymbol.empty()) out_.nameSymbol = out_.name;
    return expectEnd();
  }

 private:
  // The inside of the container (element == nullptr), a group or another element, up to and
  // including its closing brace. Only the container and groups hold elements.
  bool body(const size_t* element, int depth, int32_t parentGroup) {
    const bool holdsElements = element == nullptr || param(*element).type == ParamType::Group;
    // Belongs to this one element, since each body() call has its own.
    bool sawCycle = false;
    while (!accept('}')) {
      const Token& t = peek();
      if (t.kind != Tok::Ident) return fail(t, "expected '}'");
      // The order of these tests matters. Element keywords come first; an unknown word followed by
      // a name and a brace is then reported as a bad type, before flag() could take it for a flag
      // and complain about a missing ';'.
      if (const std::optional<ParamType> type = elementType(t.text)) {
        if (!holdsElements) return fail(t, inQuotes(t.text) + " is only allowed inside a GROUP");
        if (!parseElement(*type, depth, parentGroup)) return false;
      } else if (peek(1).kind == Tok::Ident && isPunct(peek(2), '{')) {
        return fail(t, "unknown element type " + inQuotes(t.text));
      } else if (element == nullptr && (t.text == "NAME" || t.text == "INCLUDE")) {
        if (!containerFlag()) return false;
      } else if (!flag(element, depth, sawCycle)) {
        return false;
      }
    }
    return true;
  }

  // The reference is valid only until the next push_back on params, which is why elements are
  // passed around by index.
  ParamDesc& param(size_t index) { return out_.params[index]; }

  // Parses one element from its keyword to its closing brace, with the contents handled by body(),
  // which calls back here for the members of a group.
  bool parseElement(ParamType type, int depth, int32_t parentGroup) {
    const Token& keyword = next();
    ParamDesc p;
    p.type = type;
    p.parentGroup = parentGroup;
    if (peek().kind == Tok::Ident) {
      const Token& symbol = next();
      const std::optional<int32_t> id = symbols_.lookup(symbol.text);
      if (!id) return fail(symbol, "unknown symbol " + inQuotes(symbol.text));
      // Two different symbols may share a value, so the ID is what must be unique. The index
      // stored is the one the element gets at the push_back below; nothing is appended in between.
      if (const auto [it, added] = ids_.emplace(*id, out_.params.size()); !added)
        return fail(symbol, "duplicate ID " + std::to_string(*id) + ": " + inQuotes(symbol.text) +
                                " and " + inQuotes(param(it->second).symbol) + " (line " +
                                std::to_string(lines_[it->second]) + ")");
      p.symbol = symbol.text;
      p.id = *id;
    } else if (type != ParamType::Group && type != ParamType::Separator) {
      return fail(peek(), "expected symbol after " + keyword.text);
    }
    if (!expect('{', p.symbol.empty() ? "after " + keyword.text : "after " + p.symbol))
      return false;
    // Bounds the recursion between body() and parseElement(), so that a deeply nested text gives
    // an error instead of exhausting the stack.
    if (type == ParamType::Group && depth + 1 > kMaxResourceNesting)
      return fail(keyword, "nesting too deep");

    const size_t index = out_.params.size();
    // A group without a symbol is transparent: its members get the ID of the nearest enclosing
    // group that has one, or 0 if there is none. With GROUP A { GROUP { REAL B { } } } the parent
    // of B is A.
    const int32_t childParent = p.symbol.empty() ? parentGroup : p.id;
    out_.params.push_back(std::move(p));
    // Must grow in step with out_.params, as both are read with the same index.
    lines_.push_back(keyword.line);
    if (!body(&index, depth + 1, childParent) || !validate(index, keyword.line)) return false;
    accept(';');  // a stray ';' after the closing brace
    return true;
  }

  // Runs after the closing brace because the flags may come in any order. A pair is compared only
  // when both ends are given, and equal ends are accepted.
  bool validate(size_t index, int line) {
    const ParamDesc& p = param(index);
    const std::string& who = p.symbol.empty() ? std::string(toString(p.type)) : p.symbol;
    if (p.min && p.max && *p.min > *p.max) return fail(line, "MIN greater than MAX in " + who);
    if (p.minSlider && p.maxSlider && *p.minSlider > *p.maxSlider)
      return fail(line, "MINSLIDER greater than MAXSLIDER in " + who);
    if (p.step && !(*p.step > 0)) return fail(line, "STEP must be positive in " + who);
    return true;
  }

  // Handles NAME and INCLUDE of the container. A repeated NAME replaces the earlier one. INCLUDE
  // is checked against the built-in descriptions and then dropped: nothing is read or recorded for
  // it.
  bool containerFlag() {
    const Token& keyword = next();
    const Token& value = next();
    if (value.kind != Tok::Ident) return fail(value, "expected name after " + keyword.text);
    if (keyword.text == "NAME") {
      out_.nameSymbol = value.text;
    } else if (!isBuiltinDescription(value.text)) {
      return fail(value, "unknown description " + inQuotes(value.text));
    }
    return expect(';', "after " + keyword.text + " value");
  }

  // The optional doubles as the record of whether the flag was seen, so an explicit 0 still counts
  // as set.
  bool numberFlag(const Token& keyword, std::optional<double>& slot) {
    if (slot) return fail(keyword, "duplicate " + keyword.text);
    const Token& v = next();
    if (v.kind != Tok::Int && v.kind != Tok::Real)
      return fail(v, "expected number after " + keyword.text);
    slot = v.realValue;
    return expect(';', "after " + keyword.text + " value");
  }

  bool nameFlag(const Token& keyword, std::string& slot) {
    // Empty means not set yet; this works because an identifier token has at least one character.
    if (!slot.empty()) return fail(keyword, "duplicate " + keyword.text);
    const Token& v = next();
    if (v.kind != Tok::Ident) return fail(v, "expected name after " + keyword.text);
    slot = v.text;
    return expect(';', "after " + keyword.text + " value");
  }

  // Reads the choices of a LONG element in the order written. Their display names stay empty until
  // applyDescriptionStrings fills them in.
  bool cycleFlag(const Token& keyword, ParamDesc& p, bool& seen) {
    if (p.type != ParamType::Long)
      return fail(keyword, "CYCLE on non-LONG element " +
                               (p.symbol.empty() ? std::string(toString(p.type)) : p.symbol));
    // Needs its own marker: an empty CYCLE { } leaves no choices from which a second one could be
    // recognised.
    if (seen) return fail(keyword, "duplicate CYCLE");
    seen = true;
    if (!expect('{', "after CYCLE")) return false;
    std::map<int32_t, size_t> values;  // index in p.choices by value
    while (!accept('}')) {
      const Token& entry = next();
      if (entry.kind != Tok::Ident) return fail(entry, "expected CYCLE entry or '}'");
      const std::optional<int32_t> value = symbols_.lookup(entry.text);
      if (!value) return fail(entry, "unknown symbol " + inQuotes(entry.text));
      // Choices are told apart by value, so two symbols with the same number clash although their
      // names differ.
      if (const auto [it, added] = values.emplace(*value, p.choices.size()); !added)
        return fail(entry, "duplicate CYCLE value " + std::to_string(*value) + ": " +
                               inQuotes(entry.text) + " and " +
                               inQuotes(p.choices[it->second].symbol));
      p.choices.push_back({*value, entry.text, {}});
      if (!expect(';', "after CYCLE entry")) return false;
    }
    accept(';');
    return true;
  }

  // One flag of an element (or of the container when element is null). MIN/MAX/MINSLIDER/
  // MAXSLIDER/STEP/UNIT/CUSTOMGUI/CYCLE are kept; any other `FLAG values;` or `FLAG { ... }`
  // is skipped.
  bool flag(const size_t* element, int depth, bool& sawCycle) {
    const Token& keyword = next();
    // For the container itself these words have no slot to go to and are skipped like unknown
    // flags.
    if (element) {
      const std::string& k = keyword.text;
      ParamDesc& p = param(*element);
      if (k == "MIN") return numberFlag(keyword, p.min);
      if (k == "MAX") return numberFlag(keyword, p.max);
      if (k == "MINSLIDER") return numberFlag(keyword, p.minSlider);
      if (k == "MAXSLIDER") return numberFlag(keyword, p.maxSlider);
      if (k == "STEP") return numberFlag(keyword, p.step);
      if (k == "UNIT") return nameFlag(keyword, p.unit);
      if (k == "CUSTOMGUI") return nameFlag(keyword, p.customGui);
      if (k == "CYCLE") return cycleFlag(keyword, p, sawCycle);
    }
    if (accept('{')) {
      // Skips a block by counting braces. Starting at 1 for the brace just taken, "{ A { } }" goes
      // to 2, back to 1 and ends at 0. The depth of the surrounding element is added, so the
      // nesting limit applies to the file as a whole.
      int open = 1;
      while (open > 0) {
        const Token& t = next();
        if (t.kind == Tok::End) return fail(t, "expected '}'");
        if (isPunct(t, '{') && depth + ++open > kMaxResourceNesting)
          return fail(t, "nesting too deep");
        if (isPunct(t, '}')) --open;
      }
      accept(';');
      return true;
    }
    // Stops at a brace as well as at ';', so a forgotten semicolon is reported here instead of
    // skipping into the next element or out of this one.
    while (peek().kind != Tok::End && !isPunct(peek(), ';') && !isPunct(peek(), '{') &&
           !isPunct(peek(), '}'))
      next();
    return expect(';', "after " + keyword.text);
  }

  const SymbolTable& symbols_;
  Description& out_;
  std::vector<int> lines_;         // line of each element in out_.params
  std::map<int32_t, size_t> ids_;  // index in out_.params by ID, for elements with a symbol
};

// ---------------------------------------------------------------------------------------------

bool readFile(const fs::path& path, std::string& text, ResourceError& error) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) return setError(error, path, 0, "missing file");
  if (!fs::is_regular_file(status)) return setError(error, path, 0, "not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return setError(error, path, 0, "cannot read file");
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return setError(error, path, 0, "cannot read file");
  return true;
}

bool loadHeader(const fs::path& path, SymbolTable& symbols, ResourceError& error) {
  std::string text;
  return readFile(path, text, error) && parseSymbolHeader(text, path, symbols, error);
}

bool loadStringTable(const fs::path& path, StringTable& table, ResourceError& error) {
  std::string text;
  return readFile(path, text, error) && parseStringTable(text, path, table, error);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view toString(ParamType type) {
  switch (type) {
    case ParamType::Group:
      return "GROUP";
    case ParamType::Separator:
      return "SEPARATOR";
    case ParamType::Real:
      return "REAL";
    case ParamType::Long:
      return "LONG";
    case ParamType::Bool:
      return "BOOL";
    case ParamType::Vector:
      return "VECTOR";
    case ParamType::Color:
      return "COLOR";
    case ParamType::Gradient:
      return "GRADIENT";
    case ParamType::ShaderLink:
      return "SHADERLINK";
    case ParamType::Link:
      return "LINK";
    case ParamType::String:
      return "STRING";
  }
  // Reached only by a value that is not one of the enumerators.
  return "?";
}

const ParamDesc* Description::findSymbol(std::string_view symbol) const {
  // Groups and separators without a symbol have an empty one, which an empty search must not
  // match.
  if (symbol.empty()) return nullptr;
  for (const ParamDesc& p : params)
    if (p.symbol == symbol) return &p;
  return nullptr;
}

// Elements without a symbol are passed over, since no ID was assigned to them while parsing.
const ParamDesc* Description::findId(int32_t id) const {
  for (const ParamDesc& p : params)
    if (!p.symbol.empty() && p.id == id) return &p;
  return nullptr;
}

const Description* ModuleResources::findDescription(std::string_view name) const {
  for (const Description& d : descriptions)
    if (equalsIgnoreCase(d.name, name)) return &d;
  return nullptr;
}

const std::string& ModuleResources::string(int32_t id) const {
  // Static, so that the reference returned for an unknown ID stays valid. A caller cannot tell a
  // missing string from an empty one.
  static const std::string kEmpty;
  const auto it = strings.find(id);
  return it == strings.end() ? kEmpty : it->second;
}

// Gives "path:12: text", or "path: text" when the error concerns the file as a whole.
std::string ResourceError::message() const {
  std::string s = path.string();
  if (line > 0) s += ":" + std::to_string(line);
  return s + ": " + what;
}

std::span<const BuiltinSymbol> builtinSymbols() {
  return kBuiltinSymbols;
}

std::span<const std::string_view> builtinDescriptions() {
  return kBuiltinDescriptions;
}

// Built-in symbols win, though no clash can come from define(), which refuses their names.
std::optional<int32_t> SymbolTable::lookup(std::string_view name) const {
  if (const BuiltinSymbol* b = findBuiltin(name)) return b->id;
  const auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second.value;
}

// The place of the first definition is kept, so that a conflict can name both: the new one in the
// error's path and line, the old one in its text.
bool SymbolTable::define(std::string_view name, int32_t value, const fs::path& path, int line,
                         ResourceError& error) {
  if (findBuiltin(name))
    return setError(error, path, line, inQuotes(name) + " redefines a built-in symbol");
  const auto it = symbols_.find(name);
  if (it == symbols_.end()) {
    symbols_.emplace(std::string(name), Symbol{value, path, line});
    return true;
  }
  // The same header seen twice, or two headers agreeing, is harmless.
  if (it->second.value == value) return true;
  return setError(error, path, line,
                  inQuotes(name) + " redefined as " + std::to_string(value) + " (was " +
                      std::to_string(it->second.value) + " at " + it->second.path.string() + ":" +
                      std::to_string(it->second.line) + ")");
}

// Adds the header's symbols to those already given, which its enumerators may refer to. The work
// is done on a copy: an error halfway through an enum leaves the caller's table without the first
// half.
bool parseSymbolHeader(std::string_view text, const fs::path& path, SymbolTable& symbols,
                       ResourceError& error) {
  std::vector<Token> tokens;
  SymbolTable result = symbols;
  if (!tokenize(text, path, true, tokens, error) ||
      !HeaderParser(tokens, path, result, error).run())
    return false;
  symbols = std::move(result);
  return true;
}

// Directives are off here and for descriptions, so a '#' in such a file is an unexpected
// character.
bool parseStringTable(std::string_view text, const fs::path& path, StringTable& out,
                      ResourceError& error) {
  std::vector<Token> tokens;
  StringTable table;
  if (!tokenize(text, path, false, tokens, error) ||
      !StringTableParser(tokens, path, table, error).run())
    return false;
  out = std::move(table);
  return true;
}

bool parseDescription(std::string_view text, const fs::path& path, const SymbolTable& symbols,
                      Description& out, ResourceError& error) {
  std::vector<Token> tokens;
  Description description;
  if (!tokenize(text, path, false, tokens, error) ||
      !DescriptionParser(tokens, path, symbols, description, error).run())
    return false;
  out = std::move(description);
  return true;
}

// Gives the description, its parameters and their choices their display names. Every check on the
// table comes before the first assignment, so a refused table leaves the description untouched.
bool applyDescriptionStrings(const StringTable& table, const fs::path& path,
                             const SymbolTable& symbols, Description& description,
                             ResourceError& error) {
  if (table.name.empty())
    return setError(error, path, table.line,
                    "expected STRINGTABLE " + description.name + " (the table has no name)");
  if (!equalsIgnoreCase(table.name, description.name))
    return setError(error, path, table.line,
                    "string table " + inQuotes(table.name) + " does not match description " +
                        inQuotes(description.name));
  // Keyed by symbol and not by ID, because the container's name need not have a number. The keys
  // are views into the table's entries, which outlive the map.
  std::map<std::string_view, const StringEntry*> bySymbol;
  for (const StringEntry& e : table.entries) {
    if (e.symbol != description.nameSymbol && e.symbol != description.name &&
        !symbols.lookup(e.symbol))
      return setError(error, path, e.line, "unknown symbol " + inQuotes(e.symbol));
    if (!bySymbol.emplace(e.symbol, &e).second)
      return setError(error, path, e.line, "duplicate string for " + inQuotes(e.symbol));
  }
  // The table's own entry comes first, then the built-in text, then nothing: ID_SHADERPROPERTIES
  // reads "Shader" unless the table says otherwise. A missing string is thus not an error.
  auto text = [&](const std::string& symbol) -> std::string {
    if (symbol.empty()) return {};
    if (const auto it = bySymbol.find(symbol); it != bySymbol.end()) return it->second->text;
    if (const BuiltinSymbol* b = findBuiltin(symbol)) return std::string(b->displayName);
    return {};
  };
  description.displayName = text(description.nameSymbol);
  for (ParamDesc& p : description.params) {
    p.name = text(p.symbol);
    for (ParamChoice& c : p.choices) c.name = text(c.symbol);
  }
  return true;
}

// Turns the module's table into a map by number. Two symbols with the same value would compete for
// one slot, so they are refused even when their texts agree.
bool resolveModuleStrings(const StringTable& table, const fs::path& path,
                          const SymbolTable& symbols, std::map<int32_t, std::string>& out,
                          ResourceError& error) {
  if (!table.name.empty())
    return setError(error, path, table.line,
                    "expected an unnamed STRINGTABLE, found " + inQuotes(table.name));
  std::map<int32_t, std::string> strings;
  // Remembers the entry behind each ID, so that a duplicate can be reported with the symbol and
  // line of the first.
  std::map<int32_t, const StringEntry*> seen;
  for (const StringEntry& e : table.entries) {
    const std::optional<int32_t> id = symbols.lookup(e.symbol);
    if (!id) return setError(error, path, e.line, "unknown symbol " + inQuotes(e.symbol));
    if (const auto [it, added] = seen.emplace(*id, &e); !added)
      return setError(error, path, e.line,
                      "duplicate string ID " + std::to_string(*id) + ": " + inQuotes(e.symbol) +
                          " and " + inQuotes(it->second->symbol) + " (line " +
                          std::to_string(it->second->line) + ")");
    strings.emplace(*id, e.text);
  }
  out = std::move(strings);
  return true;
}

bool loadModuleResources(const fs::path& resFolder, ModuleResources& out, ResourceError& error) {
  std::error_code ec;
  if (!fs::is_directory(resFolder, ec)) return setError(error, resFolder, 0, "missing folder");

  ModuleResources result;
  result.folder = resFolder;
  SymbolTable moduleSymbols;
  StringTable moduleStrings;
  const fs::path stringsPath = resFolder / "strings_en-US" / "c4d_strings.str";
  if (!loadHeader(resFolder / "c4d_symbols.h", moduleSymbols, error) ||
      !loadStringTable(stringsPath, moduleStrings, error) ||
      !resolveModuleStrings(moduleStrings, stringsPath, moduleSymbols, result.strings, error))
    return false;

  const fs::path descriptionDir = resFolder / "description";
  std::vector<fs::path> resFiles;
  if (fs::exists(descriptionDir, ec)) {
    if (!fs::is_directory(descriptionDir, ec))
      return setError(error, descriptionDir, 0, "not a folder");
    fs::directory_iterator it(descriptionDir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // A separate code, so that a failed query about one entry skips that entry and does not end
      // the listing through ec.
      std::error_code typeEc;
      if (it->path().extension() == ".res" && it->is_regular_file(typeEc))
        resFiles.push_back(it->path());
    }
    if (ec) return setError(error, descriptionDir, 0, "cannot list folder: " + ec.message());
  }
  // The order in which a folder is listed is unspecified. Sorting makes the order of the
  // descriptions, and which error is met first, the same on each run.
  std::sort(resFiles.begin(), resFiles.end());

  for (const fs::path& resPath : resFiles) {
    const fs::path stem = resPath.stem();
    // A fresh copy for each description: it sees the module's symbols but not those of its
    // siblings, so two description headers may give one name different values.
    SymbolTable symbols = moduleSymbols;
    Description description;
    std::string text;
    // The extension is appended to the stem, not replaced, so that dots in the name survive:
    // "a.b.res" leads to "a.b.h", where a replacement would give "a.h".
    if (!loadHeader(descriptionDir / fs::path(stem).concat(".h"), symbols, error) ||
        !readFile(resPath, text, error) ||
        !parseDescription(text, resPath, symbols, description, error))
      return false;
    // Compared without regard to case, like every search through findDescription, which would
    // otherwise find just the first of the two.
    if (const Description* other = result.findDescription(description.name))
      return setError(error, resPath, 0,
                      "duplicate description " + inQuotes(description.name) + " (also named " +
                          inQuotes(other->name) + " by an earlier file)");
    const fs::path strPath =
        resFolder / "strings_en-US" / "description" / fs::path(stem).concat(".str");
    StringTable strings;
    if (!loadStringTable(strPath, strings, error) ||
        !applyDescriptionStrings(strings, strPath, symbols, description, error))
      return false;
    result.descriptions.push_back(std::move(description));
  }
  out = std::move(result);
  return true;
}

}  // namespace host
