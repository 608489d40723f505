// A module's resource folder (res/) in the host's resource formats:
//
//   res/c4d_symbols.h                             enum of the module's string IDs
//   res/strings_en-US/c4d_strings.str             STRINGTABLE { IDS_X "text"; ... }
//   res/description/<stem>.res                    CONTAINER Xname { NAME Xname; ... }
//   res/description/<stem>.h                      enum of the description's symbols
//   res/strings_en-US/description/<stem>.str      STRINGTABLE Xname { SYMBOL "text"; ... }
//
// Symbols of a description resolve against the host's built-ins, c4d_symbols.h and the
// description's own header. Every parse reports the first fault as "PATH:LINE: WHAT".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class ParamType {
  Group,
  Separator,
  Real,
  Long,
  Bool,
  Vector,
  Color,
  Gradient,
  ShaderLink,
  Link,
  String
};

// The .res keyword of a type, e.g. "REAL".
std::string_view toString(ParamType type);

struct ParamChoice {
  int32_t value;
  std::string symbol;
  std::string name;
};

struct ParamDesc {
  std::string symbol;  // "" for an anonymous GROUP or SEPARATOR
  int32_t id = 0;      // 0 when symbol is ""
  ParamType type{};
  // ID of the innermost enclosing group that has a symbol; 0 at the top of the container.
  int32_t parentGroup = 0;
  std::optional<double> min, max, minSlider, maxSlider, step;
  std::string unit, customGui;
  std::vector<ParamChoice> choices;  // CYCLE entries, value from the symbol's ID
  std::string name;                  // display name from the .str; "" when none
};

struct Description {
  std::string name;               // as CONTAINER gives it, e.g. "XNimbara"
  std::string nameSymbol;         // NAME's symbol; the container name when NAME is absent
  std::string displayName;        // the .str's entry for nameSymbol
  std::vector<ParamDesc> params;  // in file order, groups included

  // Both ignore anonymous elements: findSymbol("") and findId(0) find nothing.
  const ParamDesc* findSymbol(std::string_view symbol) const;
  const ParamDesc* findId(int32_t id) const;
};

struct ModuleResources {
  std::filesystem::path folder;
  std::map<int32_t, std::string> strings;  // module string table by ID (c4d_strings.str)
  std::vector<Description> descriptions;   // sorted by .res file name

  const Description* findDescription(std::string_view name) const;  // case-insensitive
  const std::string& string(int32_t id) const;  // "" when absent (a static empty string)
};

struct ResourceError {
  std::filesystem::path path;
  int line = 0;  // 1-based; 0 when the fault is the file as a whole (missing, unreadable)
  std::string what;

  // "PATH:LINE: WHAT", or "PATH: WHAT" when line is 0.
  std::string message() const;
};

// Loads resFolder as laid out above. Descriptions without a .res are not looked for; every
// .res needs its .h and .str. On failure `out` is left unchanged and `error` says why.
bool loadModuleResources(const std::filesystem::path& resFolder, ModuleResources& out,
                         ResourceError& error);

// ---- Lower-level pieces, each parsing text already in memory; `path` names it in errors.
// Each leaves its output unchanged on failure.

// Deepest nesting of GROUPs and of { } blocks inside an element.
inline constexpr int kMaxResourceNesting = 32;

// A symbol the host defines for every module.
struct BuiltinSymbol {
  std::string_view name;
  int32_t id;
  std::string_view displayName;  // used when the module's .str does not name it
};
std::span<const BuiltinSymbol> builtinSymbols();

// Descriptions a .res may INCLUDE (matched without regard to case). They add no elements.
std::span<const std::string_view> builtinDescriptions();

struct Symbol {
  int32_t value = 0;
  std::filesystem::path path;  // where it was defined
  int line = 0;
};

class SymbolTable {
 public:
  // The built-ins first, then the module's own.
  std::optional<int32_t> lookup(std::string_view name) const;
  // Fails when `name` is a built-in or already defined with another value.
  bool define(std::string_view name, int32_t value, const std::filesystem::path& path, int line,
              ResourceError& error);
  const std::map<std::string, Symbol, std::less<>>& defined() const { return symbols_; }

 private:
  std::map<std::string, Symbol, std::less<>> symbols_;
};

// C-style header: comments, #ifndef/#ifdef/#define/#undef/#endif/#include/#pragma lines and
// `enum [Name] { A = 1000, B, C = A, };` declarations.
bool parseSymbolHeader(std::string_view text, const std::filesystem::path& path,
                       SymbolTable& symbols, ResourceError& error);

struct StringEntry {
  std::string symbol;
  std::string text;  // escapes decoded, UTF-8
  int line = 0;
};
struct StringTable {
  std::string name;  // "" for the module's unnamed table
  int line = 0;      // of the STRINGTABLE keyword
  std::vector<StringEntry> entries;
};
bool parseStringTable(std::string_view text, const std::filesystem::path& path, StringTable& out,
                      ResourceError& error);

// A .res file; names stay empty until applyDescriptionStrings.
bool parseDescription(std::string_view text, const std::filesystem::path& path,
                      const SymbolTable& symbols, Description& out, ResourceError& error);

// Names the description, its elements and choices from its string table, whose name must
// match the description's (without regard to case). Entries must be known symbols.
bool applyDescriptionStrings(const StringTable& table, const std::filesystem::path& path,
                             const SymbolTable& symbols, Description& description,
                             ResourceError& error);

// The module's unnamed string table keyed by the IDs of its symbols.
bool resolveModuleStrings(const StringTable& table, const std::filesystem::path& path,
                          const SymbolTable& symbols, std::map<int32_t, std::string>& out,
                          ResourceError& error);

}  // namespace host
