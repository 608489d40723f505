// Presets by name: `--preset jovian` finds jovian.toml in the presets folders, the
// installed one (BIN/<data>/nimbara/presets) and the build tree's (BIN/../presets).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nrender {

// Whether the argument of --preset names a preset of the library rather than a file: it has
// no path separator and no extension.
bool isPresetName(std::string_view text);

// The presets folders that exist, in search order, for a program in `exeDir`;
// `installedFromBin` is the installed folder relative to it (or absolute).
std::vector<std::filesystem::path> presetFolders(const std::filesystem::path& exeDir,
                                                 const std::filesystem::path& installedFromBin);

struct LibraryPreset {
  std::string name;
  std::filesystem::path file;
  std::string summary;  // the file's first comment line, without '#'
};

// The presets of the folders by name, a name in an earlier folder hiding a later one.
std::vector<LibraryPreset> listPresets(const std::vector<std::filesystem::path>& folders);

// The file of the preset `name`; a UsageError (one line, naming the folders searched and the
// closest names, and the option that asked, `option`) when there is none.
std::filesystem::path findPreset(std::string_view name,
                                 const std::vector<std::filesystem::path>& folders,
                                 std::string_view option = "--preset");

}  // namespace nrender
