/*
 * Finds preset files by name in an ordered list of folders. presetFolders builds that list, and
 * its order is the priority: listPresets and findPreset both let the earlier folder win.
 * findPreset tests for the file directly and goes through listPresets only after a miss, to
 * suggest similar names. Nothing is cached, so each call looks at the disk again.
 */
#include "session/preset_library.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include "session/errors.h"
#include "session/params.h"

namespace nrender {

namespace fs = std::filesystem;

namespace {

// Includes the dot, as path::extension returns it. The comparison is case-sensitive, so X.TOML is
// not listed.
constexpr std::string_view kExtension = ".toml";

// A file that cannot be opened yields no lines and so an empty summary, not an error.
std::string firstCommentLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  // A summary is near the top: a file that does not start with comments has none.
  for (int n = 0; n < 64 && std::getline(in, line); ++n) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    if (line[start] != '#') return {};
    // Skips a whole run of '#' and blanks, so "## Jovian bands" gives "Jovian bands".
    const size_t text = line.find_first_not_of(" \t#", start);
    if (text == std::string::npos) continue;
    const size_t end = line.find_last_not_of(" \t\r");
    return line.substr(text, end - text + 1);
  }
  return {};
}

}  // namespace

// A single dot anywhere makes the text a file: "jovian" is a name, "jovian.toml" and "v1.2" are
// not.
bool isPresetName(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of("/.") == std::string_view::npos;
}

std::vector<fs::path> presetFolders(const fs::path& exeDir, const fs::path& installedFromBin) {
  std::vector<fs::path> out;
  for (const fs::path& dir :
       {installedFromBin.is_absolute() ? installedFromBin : exeDir / installedFromBin,
        exeDir / ".." / "presets"}) {
    std::error_code ec;
    // Normalising makes "/opt/bin/../presets" into "/opt/presets", so the search below notices
    // when both candidates are the same folder. It works on the path's text and does not resolve
    // symbolic links.
    const fs::path normal = dir.lexically_normal();
    if (fs::is_directory(normal, ec) && std::find(out.begin(), out.end(), normal) == out.end()) {
      out.push_back(normal);
    }
  }
  return out;
}

std::vector<LibraryPreset> listPresets(const std::vector<fs::path>& folders) {
  // The map both sorts the result by name and records which names an earlier folder has taken.
  std::map<std::string, LibraryPreset> byName;
  for (const fs::path& dir : folders) {
    std::error_code ec;
    // The error_code forms keep an unreadable folder from throwing: its loop ends and the next
    // folder is tried.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& file = it->path();
      std::error_code typeError;
      if (file.extension() != kExtension || !fs::is_regular_file(file, typeError)) continue;
      const std::string name = file.stem().string();
      // A stem with a dot, as in a.b.toml, is left out because "a.b" would be taken for a file
      // name.
      if (!isPresetName(name) || byName.count(name) != 0) continue;
      byName.emplace(name, LibraryPreset{name, file, firstCommentLine(file)});
    }
  }
  std::vector<LibraryPreset> out;
  for (auto& [name, preset] : byName) out.push_back(std::move(preset));
  return out;
}

fs::path findPreset(std::string_view name, const std::vector<fs::path>& folders,
                    std::string_view option) {
  for (const fs::path& dir : folders) {
    const fs::path file = dir / (std::string(name) + std::string(kExtension));
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return file;
  }
  if (folders.empty()) {
    throw UsageError(std::string(option) + " '" + std::string(name) +
                     "': no presets folder was found beside the program; give the preset's "
                     "file, e.g. ./" +
                     std::string(name) + ".toml");
  }
  std::vector<std::pair<size_t, std::string>> scored;
  for (const LibraryPreset& p : listPresets(folders)) {
    scored.emplace_back(editDistance(name, p.name), p.name);
  }
  // Being stable, the sort leaves equally distant names in the alphabetical order of listPresets;
  // the three nearest are shown.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string known;
  for (size_t i = 0; i < scored.size() && i < 3; ++i) known += (i ? ", " : "") + scored[i].second;
  std::string searched;
  for (const fs::path& dir : folders) searched += (searched.empty() ? "" : ", ") + dir.string();
  throw UsageError(std::string(option) + " '" + std::string(name) + "': no such preset in " +
                   searched + (known.empty() ? std::string() : " (closest: " + known + ")") +
                   "; a file needs a path or an extension, e.g. ./" + std::string(name));
}

}  // namespace nrender
