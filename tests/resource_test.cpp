/*
 * Checks the resource parsers against the project's real folder, inline snippets, malformed text
 * and random bytes. Data flows in a fixed order: parseSymbolHeader fills a SymbolTable,
 * parseDescription resolves its names through that table, and parseStringTable supplies texts that
 * applyDescriptionStrings or resolveModuleStrings attach by symbol. loadModuleResources does the
 * same for a whole folder. Each step returns false on failure and describes it in a ResourceError
 * with path, line and message. Tests that damage files work on a TempRes copy, so the real folder
 * is only read.
 */
#include "host/resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "host_abi.h"
#include "xnimbara.h"

namespace {

namespace fs = std::filesystem;
using host::Description;
using host::ParamDesc;
using host::ParamType;
using host::ResourceError;
using host::StringTable;
using host::SymbolTable;

// Taken from a build-time macro, so the tests find the folder whatever directory they are started
// from.
const fs::path kResFolder = fs::path(NIMBARA_SOURCE_DIR) / "res";
// Short form for "the resource does not state this value", which keeps the long table below
// readable.
constexpr std::nullopt_t kNone = std::nullopt;

// Binary mode keeps bytes and line endings as they are on disk, which the line counts and byte
// mutations below depend on. A file that cannot be opened gives an empty string, not an error.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
// the statement, before the loader opens the file.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// ---- The module's real res/ folder.

struct ExpectedParam {
  const char* symbol;
  int32_t id;
  ParamType type;
  // ID of the enclosing named group, or 0 for an element that sits directly in the container.
  int32_t parent;
  // Empty means that the resource leaves the property out, which is not the same as 0: a MIN of 0
  // has to be stored as a value.
  std::optional<double> min, max, minSlider, maxSlider, step;
  // The text from the en-US string table, or the built-in name for a built-in symbol.
  const char* name;
};

// Loads the real folder and compares the parsed description with a hand-written table, element by
// element and in file order. A change to the .res, .h or .str file that affects a listed property
// therefore needs a matching change here.
TEST(Resources, RealFolderDescribesEveryParameter) {
  host::ModuleResources res;
  ResourceError error;
  // A failed load ends the test here, with the parser's own message, because nothing below makes
  // sense without the descriptions.
  ASSERT_TRUE(host::loadModuleResources(kResFolder, res, error)) << error.message();

  EXPECT_EQ(res.folder, kResFolder);
  EXPECT_EQ(res.string(20000), "Nimbara");
  EXPECT_EQ(res.string(20001), "");
  ASSERT_EQ(res.descriptions.size(), 1u);
  // The lookup ignores case, while d->name below keeps the spelling used in the file.
  const Description* d = res.findDescription("xNIMBARA");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "XNimbara");
  EXPECT_EQ(d->displayName, "Nimbara");
  // Ignoring case must not turn into prefix matching: a name one letter short finds nothing.
  EXPECT_EQ(res.findDescription("Xnimbar"), nullptr);

  // 910 is the ID of the built-in group ID_SHADERPROPERTIES, which no module header defines. The
  // remaining names only shorten the parent column of the table.
  constexpr int32_t kShader = 910, kBands = NIMBARA_GROUP_BANDS, kTone = NIMBARA_GROUP_TONE,
                    kFlow = NIMBARA_GROUP_FLOW, kOverlay = NIMBARA_GROUP_OVERLAY,
                    kPlanet = NIMBARA_GROUP_PLANET, kStorms = NIMBARA_GROUP_STORMS,
                    kPlacedStorms = NIMBARA_GROUP_PLACED_STORMS;
  using T = ParamType;
  // Columns are symbol, ID, type, parent, min, max, slider min, slider max, step and displayed
  // name. NIMBARA_BAND_OCTAVES, for example, accepts 0 to 20, its slider covers 1 to 12, and it
  // moves in steps of 0.1. Rows follow the order of the .res file, with each group ahead of its
  // members, so a new parameter needs its row at the same position and not at the end.
  const ExpectedParam expected[] = {
      {"ID_SHADERPROPERTIES", kShader, T::Group, 0, kNone, kNone, kNone, kNone, kNone, "Shader"},
      {"NIMBARA_GROUP_BANDS", kBands, T::Group, kShader, kNone, kNone, kNone, kNone, kNone,
       "Bands"},
      {"NIMBARA_GRADIENT", NIMBARA_GRADIENT, T::Gradient, kBands, kNone, kNone, kNone, kNone, kNone,
       "Gradient"},
      {"NIMBARA_BAND_MODE", NIMBARA_BAND_MODE, T::Long, kBands, kNone, kNone, kNone, kNone, kNone,
       "Band mode"},
      {"NIMBARA_BAND_AXIS", NIMBARA_BAND_AXIS, T::Long, kBands, kNone, kNone, kNone, kNone, kNone,
       "Band axis"},
      {"NIMBARA_BAND_OCTAVES", NIMBARA_BAND_OCTAVES, T::Real, kBands, 0, 20, 1, 12, 0.1,
       "Band octaves"},
      {"NIMBARA_BAND_LACUNARITY", NIMBARA_BAND_LACUNARITY, T::Real, kBands, 1, 4, 1.5, 3, 0.01,
       "Band lacunarity"},
      {"NIMBARA_BAND_OFFSET", NIMBARA_BAND_OFFSET, T::Real, kBands, -5, 5, -2, 3, kNone,
       "Band offset"},
      {"NIMBARA_BAND_REMAP", NIMBARA_BAND_REMAP, T::Bool, kBands, kNone, kNone, kNone, kNone, kNone,
       "Remap bands"},
      {"NIMBARA_STREAK_AMOUNT", NIMBARA_STREAK_AMOUNT, T::Real, kBands, 0, 1, 0, 0.1, 0.001,
       "Streak amount"},
      {"NIMBARA_STREAK_SCALE", NIMBARA_STREAK_SCALE, T::Real, kBands, 1, 2000, 50, 600, 1,
       "Streak scale"},
      {"NIMBARA_STREAK_STRETCH", NIMBARA_STREAK_STRETCH, T::Real, kBands, 1, 1000, 1, 100, 0.1,
       "Streak stretch"},
      {"NIMBARA_MIRROR", NIMBARA_MIRROR, T::Long, kBands, kNone, kNone, kNone, kNone, kNone,
       "Mirror"},
      {"NIMBARA_GROUP_TONE", kTone, T::Group, kShader, kNone, kNone, kNone, kNone, kNone, "Tone"},
      {"NIMBARA_BRIGHTNESS", NIMBARA_BRIGHTNESS, T::Real, kTone, -2, 2, -0.5, 0.5, 0.01,
       "Brightness"},
      {"NIMBARA_CONTRAST", NIMBARA_CONTRAST, T::Real, kTone, -1, 10, -0.75, 1, kNone, "Contrast"},
      {"NIMBARA_GAMMA", NIMBARA_GAMMA, T::Real, kTone, 0.05, 10, 0.25, 4, kNone, "Gamma"},
      {"NIMBARA_SATURATION", NIMBARA_SATURATION, T::Real, kTone, -1, 10, -1, 1, kNone,
       "Saturation"},
      {"NIMBARA_GROUP_FLOW", kFlow, T::Group, kShader, kNone, kNone, kNone, kNone, kNone, "Flow"},
      {"NIMBARA_FLOW_MODE", NIMBARA_FLOW_MODE, T::Long, kFlow, kNone, kNone, kNone, kNone, kNone,
       "Flow mode"},
      {"NIMBARA_FLOW_STRENGTH", NIMBARA_FLOW_STRENGTH, T::Real, kFlow, 0, 4, 0, 0.2, 0.001,
       "Flow strength"},
      {"NIMBARA_FLOW_SCALE", NIMBARA_FLOW_SCALE, T::Real, kFlow, 0.01, 100, 0.5, 20, kNone,
       "Flow scale"},
      {"NIMBARA_FLOW_OCTAVES", NIMBARA_FLOW_OCTAVES, T::Real, kFlow, 0, 16, 1, 8, 0.1,
       "Flow octaves"},
      {"NIMBARA_FLOW_ITERATIONS", NIMBARA_FLOW_ITERATIONS, T::Long, kFlow, 0, 16, kNone, kNone,
       kNone, "Flow iterations"},
      {"NIMBARA_FLOW_SHADER", NIMBARA_FLOW_SHADER, T::ShaderLink, kFlow, kNone, kNone, kNone, kNone,
       kNone, "Flow shader"},
      {"NIMBARA_CURL_OFFSET", NIMBARA_CURL_OFFSET, T::Vector, kFlow, -100, 100, kNone, kNone, 0.01,
       "Curl offset"},
      {"NIMBARA_ANIMATION_SPEED", NIMBARA_ANIMATION_SPEED, T::Real, kFlow, -100, 100, -2, 2, 0.01,
       "Animation speed"},
      {"NIMBARA_FLOW_PROFILE", NIMBARA_FLOW_PROFILE, T::Gradient, kFlow, kNone, kNone, kNone, kNone,
       kNone, "Flow profile"},
      {"NIMBARA_GROUP_OVERLAY", kOverlay, T::Group, kShader, kNone, kNone, kNone, kNone, kNone,
       "Overlay"},
      {"NIMBARA_OVERLAY_COLOR", NIMBARA_OVERLAY_COLOR, T::Color, kOverlay, kNone, kNone, kNone,
       kNone, kNone, "Overlay color"},
      {"NIMBARA_OVERLAY_STRENGTH", NIMBARA_OVERLAY_STRENGTH, T::Real, kOverlay, 0, 4, 0, 1, kNone,
       "Overlay strength"},
      {"NIMBARA_GROUP_PLANET", kPlanet, T::Group, kShader, kNone, kNone, kNone, kNone, kNone,
       "Planet"},
      {"NIMBARA_FLOW_SPACE", NIMBARA_FLOW_SPACE, T::Long, kPlanet, kNone, kNone, kNone, kNone,
       kNone, "Flow space"},
      {"NIMBARA_SEED", NIMBARA_SEED, T::Long, kPlanet, 0, 2147483647, kNone, kNone, kNone, "Seed"},
      {"NIMBARA_DRIFT_SPEED", NIMBARA_DRIFT_SPEED, T::Real, kPlanet, -10, 10, -0.05, 0.05, 0.001,
       "Drift speed"},
      {"NIMBARA_DRIFT_JETS", NIMBARA_DRIFT_JETS, T::Real, kPlanet, 0, 32, 0, 12, 0.1, "Drift jets"},
      {"NIMBARA_DRIFT_CYCLE", NIMBARA_DRIFT_CYCLE, T::Real, kPlanet, 0, 3600, 0, 60, 0.1,
       "Drift cycle"},
      {"NIMBARA_LOOP_SECONDS", NIMBARA_LOOP_SECONDS, T::Real, kPlanet, 0, 3600, 0, 20, 0.01,
       "Loop seconds"},
      {"NIMBARA_GROUP_STORMS", kStorms, T::Group, kShader, kNone, kNone, kNone, kNone, kNone,
       "Storms"},
      {"NIMBARA_STORM_COUNT", NIMBARA_STORM_COUNT, T::Long, kStorms, 0, 1000, kNone, kNone, kNone,
       "Storm count"},
      {"NIMBARA_STORM_LATITUDE_MIN", NIMBARA_STORM_LATITUDE_MIN, T::Real, kStorms, -90, 90, -80, 80,
       0.1, "Storm latitude min"},
      {"NIMBARA_STORM_LATITUDE_MAX", NIMBARA_STORM_LATITUDE_MAX, T::Real, kStorms, -90, 90, -80, 80,
       0.1, "Storm latitude max"},
      {"NIMBARA_STORM_SIZE", NIMBARA_STORM_SIZE, T::Real, kStorms, 0.001, 0.25, 0.005, 0.1, 0.001,
       "Storm size"},
      {"NIMBARA_STORM_SIZE_SPREAD", NIMBARA_STORM_SIZE_SPREAD, T::Real, kStorms, 0, 1, 0, 0.9, 0.01,
       "Storm size spread"},
      {"NIMBARA_STORM_ASPECT", NIMBARA_STORM_ASPECT, T::Real, kStorms, 0.25, 10, 1, 4, 0.01,
       "Storm aspect"},
      {"NIMBARA_STORM_SWIRL", NIMBARA_STORM_SWIRL, T::Real, kStorms, -50, 50, -10, 10, 0.01,
       "Storm swirl"},
      {"NIMBARA_STORM_COLOR", NIMBARA_STORM_COLOR, T::Color, kStorms, kNone, kNone, kNone, kNone,
       kNone, "Storm color"},
      {"NIMBARA_STORM_COLOR_STRENGTH", NIMBARA_STORM_COLOR_STRENGTH, T::Real, kStorms, 0, 2, 0, 1,
       0.01, "Storm color strength"},
      {"NIMBARA_MAIN_STORM", NIMBARA_MAIN_STORM, T::Bool, kStorms, kNone, kNone, kNone, kNone,
       kNone, "Main storm"},
      {"NIMBARA_MAIN_STORM_U", NIMBARA_MAIN_STORM_U, T::Real, kStorms, -10, 10, 0, 1, 0.001,
       "Main storm u"},
      {"NIMBARA_MAIN_STORM_V", NIMBARA_MAIN_STORM_V, T::Real, kStorms, 0, 1, 0.05, 0.95, 0.001,
       "Main storm v"},
      {"NIMBARA_MAIN_STORM_SIZE", NIMBARA_MAIN_STORM_SIZE, T::Real, kStorms, 0.001, 0.25, 0.01,
       0.15, 0.001, "Main storm size"},
      {"NIMBARA_MAIN_STORM_COLOR", NIMBARA_MAIN_STORM_COLOR, T::Color, kStorms, kNone, kNone, kNone,
       kNone, kNone, "Main storm color"},
      {"NIMBARA_STORM_SIZE_MIN", NIMBARA_STORM_SIZE_MIN, T::Real, kStorms, 0, 0.25, 0, 0.05, 0.001,
       "Storm size min"},
      {"NIMBARA_STORM_COLLAR", NIMBARA_STORM_COLLAR, T::Real, kStorms, 0, 0.95, 0, 0.9, 0.01,
       "Storm collar"},
      {"NIMBARA_STORM_COLLAR_REACH", NIMBARA_STORM_COLLAR_REACH, T::Real, kStorms, 1.5, 8, 1.5, 5,
       0.01, "Storm collar reach"},
      {"NIMBARA_STORM_RINGS", NIMBARA_STORM_RINGS, T::Real, kStorms, 0, 1, 0, 0.9, 0.01,
       "Storm rings"},
      {"NIMBARA_STORM_RING_COUNT", NIMBARA_STORM_RING_COUNT, T::Real, kStorms, 1, 12, 1, 6, 0.1,
       "Storm ring count"},
      {"NIMBARA_STORM_WAKE", NIMBARA_STORM_WAKE, T::Real, kStorms, 0, 2, 0, 1.5, 0.01,
       "Storm wake"},
      {"NIMBARA_STORM_WAKE_LENGTH", NIMBARA_STORM_WAKE_LENGTH, T::Real, kStorms, 1, 16, 1, 8, 0.1,
       "Storm wake length"},
      {"NIMBARA_STORM_RIM", NIMBARA_STORM_RIM, T::Real, kStorms, -1, 1, -0.8, 0.8, 0.01,
       "Storm rim"},
      {"NIMBARA_MAIN_STORM_OWN_SHAPE", NIMBARA_MAIN_STORM_OWN_SHAPE, T::Bool, kStorms, kNone, kNone,
       kNone, kNone, kNone, "Main storm own shape"},
      {"NIMBARA_MAIN_STORM_ASPECT", NIMBARA_MAIN_STORM_ASPECT, T::Real, kStorms, 0.25, 10, 1, 4,
       0.01, "Main storm aspect"},
      {"NIMBARA_MAIN_STORM_SWIRL", NIMBARA_MAIN_STORM_SWIRL, T::Real, kStorms, -50, 50, -10, 10,
       0.01, "Main storm swirl"},
      {"NIMBARA_MAIN_STORM_COLOR_STRENGTH", NIMBARA_MAIN_STORM_COLOR_STRENGTH, T::Real, kStorms, 0,
       2, 0, 1, 0.01, "Main storm color strength"},
      {"NIMBARA_MAIN_STORM_COLLAR", NIMBARA_MAIN_STORM_COLLAR, T::Real, kStorms, 0, 0.95, 0, 0.9,
       0.01, "Main storm collar"},
      {"NIMBARA_MAIN_STORM_RINGS", NIMBARA_MAIN_STORM_RINGS, T::Real, kStorms, 0, 1, 0, 0.9, 0.01,
       "Main storm rings"},
      {"NIMBARA_MAIN_STORM_WAKE", NIMBARA_MAIN_STORM_WAKE, T::Real, kStorms, 0, 2, 0, 1.5, 0.01,
       "Main storm wake"},
      {"NIMBARA_MAIN_STORM_RIM", NIMBARA_MAIN_STORM_RIM, T::Real, kStorms, -1, 1, -0.8, 0.8, 0.01,
       "Main storm rim"},
      {"NIMBARA_GROUP_PLACED_STORMS", kPlacedStorms, T::Group, kShader, kNone, kNone, kNone, kNone,
       kNone, "Placed storms"},
      {"NIMBARA_STORM_2", NIMBARA_STORM_2, T::Bool, kPlacedStorms, kNone, kNone, kNone, kNone,
       kNone, "Storm 2"},
      {"NIMBARA_STORM_2_U", NIMBARA_STORM_2_U, T::Real, kPlacedStorms, -10, 10, 0, 1, 0.001,
       "Storm 2 u"},
      {"NIMBARA_STORM_2_V", NIMBARA_STORM_2_V, T::Real, kPlacedStorms, 0, 1, 0.05, 0.95, 0.001,
       "Storm 2 v"},
      {"NIMBARA_STORM_2_SIZE", NIMBARA_STORM_2_SIZE, T::Real, kPlacedStorms, 0.001, 0.25, 0.005,
       0.15, 0.001, "Storm 2 size"},
      {"NIMBARA_STORM_2_ASPECT", NIMBARA_STORM_2_ASPECT, T::Real, kPlacedStorms, 0.25, 10, 1, 4,
       0.01, "Storm 2 aspect"},
      {"NIMBARA_STORM_2_SWIRL", NIMBARA_STORM_2_SWIRL, T::Real, kPlacedStorms, -50, 50, -10, 10,
       0.01, "Storm 2 swirl"},
      {"NIMBARA_STORM_2_COLOR", NIMBARA_STORM_2_COLOR, T::Color, kPlacedStorms, kNone, kNone, kNone,
       kNone, kNone, "Storm 2 color"},
      {"NIMBARA_STORM_2_COLOR_STRENGTH", NIMBARA_STORM_2_COLOR_STRENGTH, T::Real, kPlacedStorms, 0,
       2, 0, 1, 0.01, "Storm 2 color strength"},
      {"NIMBARA_STORM_2_COLLAR", NIMBARA_STORM_2_COLLAR, T::Real, kPlacedStorms, 0, 0.95, 0, 0.9,
       0.01, "Storm 2 collar"},
      {"NIMBARA_STORM_2_RINGS", NIMBARA_STORM_2_RINGS, T::Real, kPlacedStorms, 0, 1, 0, 0.9, 0.01,
       "Storm 2 rings"},
      {"NIMBARA_STORM_2_WAKE", NIMBARA_STORM_2_WAKE, T::Real, kPlacedStorms, 0, 2, 0, 1.5, 0.01,
       "Storm 2 wake"},
      {"NIMBARA_STORM_2_RIM", NIMBARA_STORM_2_RIM, T::Real, kPlacedStorms, -1, 1, -0.8, 0.8, 0.01,
       "Storm 2 rim"},
      {"NIMBARA_STORM_3", NIMBARA_STORM_3, T::Bool, kPlacedStorms, kNone, kNone, kNone, kNone,
       kNone, "Storm 3"},
      {"NIMBARA_STORM_3_U", NIMBARA_STORM_3_U, T::Real, kPlacedStorms, -10, 10, 0, 1, 0.001,
       "Storm 3 u"},
      {"NIMBARA_STORM_3_V", NIMBARA_STORM_3_V, T::Real, kPlacedStorms, 0, 1, 0.05, 0.95, 0.001,
       "Storm 3 v"},
      {"NIMBARA_STORM_3_SIZE", NIMBARA_STORM_3_SIZE, T::Real, kPlacedStorms, 0.001, 0.25, 0.005,
       0.15, 0.001, "Storm 3 size"},
      {"NIMBARA_STORM_3_ASPECT", NIMBARA_STORM_3_ASPECT, T::Real, kPlacedStorms, 0.25, 10, 1, 4,
       0.01, "Storm 3 aspect"},
      {"NIMBARA_STORM_3_SWIRL", NIMBARA_STORM_3_SWIRL, T::Real, kPlacedStorms, -50, 50, -10, 10,
       0.01, "Storm 3 swirl"},
      {"NIMBARA_STORM_3_COLOR", NIMBARA_STORM_3_COLOR, T::Color, kPlacedStorms, kNone, kNone, kNone,
       kNone, kNone, "Storm 3 color"},
      {"NIMBARA_STORM_3_COLOR_STRENGTH", NIMBARA_STORM_3_COLOR_STRENGTH, T::Real, kPlacedStorms, 0,
       2, 0, 1, 0.01, "Storm 3 color strength"},
      {"NIMBARA_STORM_3_COLLAR", NIMBARA_STORM_3_COLLAR, T::Real, kPlacedStorms, 0, 0.95, 0, 0.9,
       0.01, "Storm 3 collar"},
      {"NIMBARA_STORM_3_RINGS", NIMBARA_STORM_3_RINGS, T::Real, kPlacedStorms, 0, 1, 0, 0.9, 0.01,
       "Storm 3 rings"},
      {"NIMBARA_STORM_3_WAKE", NIMBARA_STORM_3_WAKE, T::Real, kPlacedStorms, 0, 2, 0, 1.5, 0.01,
       "Storm 3 wake"},
      {"NIMBARA_STORM_3_RIM", NIMBARA_STORM_3_RIM, T::Real, kPlacedStorms, -1, 1, -0.8, 0.8, 0.01,
       "Storm 3 rim"},
      {"NIMBARA_STORM_4", NIMBARA_STORM_4, T::Bool, kPlacedStorms, kNone, kNone, kNone, kNone,
       kNone, "Storm 4"},
      {"NIMBARA_STORM_4_U", NIMBARA_STORM_4_U, T::Real, kPlacedStorms, -10, 10, 0, 1, 0.001,
       "Storm 4 u"},
      {"NIMBARA_STORM_4_V", NIMBARA_STORM_4_V, T::Real, kPlacedStorms, 0, 1, 0.05, 0.95, 0.001,
       "Storm 4 v"},
      {"NIMBARA_STORM_4_SIZE", NIMBARA_STORM_4_SIZE, T::Real, kPlacedStorms, 0.001, 0.25, 0.005,
       0.15, 0.001, "Storm 4 size"},
      {"NIMBARA_STORM_4_ASPECT", NIMBARA_STORM_4_ASPECT, T::Real, kPlacedStorms, 0.25, 10, 1, 4,
       0.01, "Storm 4 aspect"},
      {"NIMBARA_STORM_4_SWIRL", NIMBARA_STORM_4_SWIRL, T::Real, kPlacedStorms, -50, 50, -10, 10,
       0.01, "Storm 4 swirl"},
      {"NIMBARA_STORM_4_COLOR", NIMBARA_STORM_4_COLOR, T::Color, kPlacedStorms, kNone, kNone, kNone,
       kNone, kNone, "Storm 4 color"},
      {"NIMBARA_STORM_4_COLOR_STRENGTH", NIMBARA_STORM_4_COLOR_STRENGTH, T::Real, kPlacedStorms, 0,
       2, 0, 1, 0.01, "Storm 4 color strength"},
      {"NIMBARA_STORM_4_COLLAR", NIMBARA_STORM_4_COLLAR, T::Real, kPlacedStorms, 0, 0.95, 0, 0.9,
       0.01, "Storm 4 collar"},
      {"NIMBARA_STORM_4_RINGS", NIMBARA_STORM_4_RINGS, T::Real, kPlacedStorms, 0, 1, 0, 0.9, 0.01,
       "Storm 4 rings"},
      {"NIMBARA_STORM_4_WAKE", NIMBARA_STORM_4_WAKE, T::Real, kPlacedStorms, 0, 2, 0, 1.5, 0.01,
       "Storm 4 wake"},
      {"NIMBARA_STORM_4_RIM", NIMBARA_STORM_4_RIM, T::Real, kPlacedStorms, -1, 1, -0.8, 0.8, 0.01,
       "Storm 4 rim"},
      {"NIMBARA_STORM_5", NIMBARA_STORM_5, T::Bool, kPlacedStorms, kNone, kNone, kNone, kNone,
       kNone, "Storm 5"},
      {"NIMBARA_STORM_5_U", NIMBARA_STORM_5_U, T::Real, kPlacedStorms, -10, 10, 0, 1, 0.001,
       "Storm 5 u"},
      {"NIMBARA_STORM_5_V", NIMBARA_STORM_5_V, T::Real, kPlacedStorms, 0, 1, 0.05, 0.95, 0.001,
       "Storm 5 v"},
      {"NIMBARA_STORM_5_SIZE", NIMBARA_STORM_5_SIZE, T::Real, kPlacedStorms, 0.001, 0.25, 0.005,
       0.15, 0.001, "Storm 5 size"},
      {"NIMBARA_STORM_5_ASPECT", NIMBARA_STORM_5_ASPECT, T::Real, kPlacedStorms, 0.25, 10, 1, 4,
       0.01, "Storm 5 aspect"},
      {"NIMBARA_STORM_5_SWIRL", NIMBARA_STORM_5_SWIRL, T::Real, kPlacedStorms, -50, 50, -10, 10,
       0.01, "Storm 5 swirl"},
      {"NIMBARA_STORM_5_COLOR", NIMBARA_STORM_5_COLOR, T::Color, kPlacedStorms, kNone, kNone, kNone,
       kNone, kNone, "Storm 5 color"},
      {"NIMBARA_STORM_5_COLOR_STRENGTH", NIMBARA_STORM_5_COLOR_STRENGTH, T::Real, kPlacedStorms, 0,
       2, 0, 1, 0.01, "Storm 5 color strength"},
      {"NIMBARA_STORM_5_COLLAR", NIMBARA_STORM_5_COLLAR, T::Real, kPlacedStorms, 0, 0.95, 0, 0.9,
       0.01, "Storm 5 collar"},
      {"NIMBARA_STORM_5_RINGS", NIMBARA_STORM_5_RINGS, T::Real, kPlacedStorms, 0, 1, 0, 0.9, 0.01,
       "Storm 5 rings"},
      {"NIMBARA_STORM_5_WAKE", NIMBARA_STORM_5_WAKE, T::Real, kPlacedStorms, 0, 2, 0, 1.5, 0.01,
       "Storm 5 wake"},
      {"NIMBARA_STORM_5_RIM", NIMBARA_STORM_5_RIM, T::Real, kPlacedStorms, -1, 1, -0.8, 0.8, 0.01,
       "Storm 5 rim"},
  };
  // Must stop the test on a mismatch, since the loop indexes both lists with the same i. A single
  // missing element would otherwise also shift and fail all the rows after it.
  ASSERT_EQ(d->params.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const ExpectedParam& e = expected[i];
    const ParamDesc& p = d->params[i];
    // Adds the symbol to any failure message inside the loop, since the index alone would not tell
    // which of the many rows is wrong.
    SCOPED_TRACE(e.symbol);
    EXPECT_EQ(p.symbol, e.symbol);
    EXPECT_EQ(p.id, e.id);
    // Compared as text so that a failure prints type names instead of bare enum values.
    EXPECT_EQ(host::toString(p.type), host::toString(e.type));
    EXPECT_EQ(p.parentGroup, e.parent);
    // Optionals are compared whole: two empty ones are equal, and an empty one never equals a
    // number. A limit lost in parsing therefore fails even where its value would have been 0.
    EXPECT_EQ(p.min, e.min);
    EXPECT_EQ(p.max, e.max);
    EXPECT_EQ(p.minSlider, e.minSlider);
    EXPECT_EQ(p.maxSlider, e.maxSlider);
    EXPECT_EQ(p.step, e.step);
    // Ties the two properties together: an element with a slider range must ask for the REALSLIDER
    // gui, and one without must name no gui at all.
    EXPECT_EQ(p.customGui, p.minSlider ? "REALSLIDER" : "");
    EXPECT_EQ(p.unit, "");
    EXPECT_EQ(p.name, e.name);
    // Compares addresses, not contents, so both lookups must return this very element. It also
    // shows that no other element with the same ID or symbol is found first.
    EXPECT_EQ(d->findId(e.id), &p);
    EXPECT_EQ(d->findSymbol(e.symbol), &p);
    // Only Long elements may carry a CYCLE. Those named in the cycles list further down have their
    // choices checked there.
    if (p.type != ParamType::Long) {
      EXPECT_TRUE(p.choices.empty());
    }
  }

  // Choices are compared in order, each with its value, symbol and displayed text, because the
  // value comes from the header and the text from the string table.
  const std::vector<host::ParamChoice> bandModes{
      {NIMBARA_BAND_MODE_NOISE, "NIMBARA_BAND_MODE_NOISE", "Noise"},
      {NIMBARA_BAND_MODE_LATITUDE, "NIMBARA_BAND_MODE_LATITUDE", "Latitude"}};
  const std::vector<host::ParamChoice> flowModes{
      {NIMBARA_FLOW_MODE_TURBULENCE, "NIMBARA_FLOW_MODE_TURBULENCE", "Turbulence"},
      {NIMBARA_FLOW_MODE_SHADER, "NIMBARA_FLOW_MODE_SHADER", "Shader"},
      {NIMBARA_FLOW_MODE_CURL, "NIMBARA_FLOW_MODE_CURL", "Curl"}};
  const std::vector<host::ParamChoice> mirrors{
      {NIMBARA_MIRROR_NONE, "NIMBARA_MIRROR_NONE", "None"},
      {NIMBARA_MIRROR_LINEAR, "NIMBARA_MIRROR_LINEAR", "Linear"},
      {NIMBARA_MIRROR_CURVED, "NIMBARA_MIRROR_CURVED", "Curved"}};
  const std::vector<host::ParamChoice> spaces{
      {NIMBARA_FLOW_SPACE_TEXTURE, "NIMBARA_FLOW_SPACE_TEXTURE", "Texture"},
      {NIMBARA_FLOW_SPACE_WRAPPED, "NIMBARA_FLOW_SPACE_WRAPPED", "Wrapped"},
      {NIMBARA_FLOW_SPACE_SPHERE, "NIMBARA_FLOW_SPACE_SPHERE", "Sphere"}};
  const std::vector<host::ParamChoice> axes{
      {NIMBARA_BAND_AXIS_LATITUDE, "NIMBARA_BAND_AXIS_LATITUDE", "Latitude"},
      {NIMBARA_BAND_AXIS_RADIUS, "NIMBARA_BAND_AXIS_RADIUS", "Radius"}};
  // Pairs Long parameters with the choices they must offer. A nullptr marks a plain number, such
  // as the seed, which must offer none.
  const std::pair<const char*, const std::vector<host::ParamChoice>*> cycles[] = {
      {"NIMBARA_BAND_MODE", &bandModes},   {"NIMBARA_BAND_AXIS", &axes},
      {"NIMBARA_FLOW_SPACE", &spaces},     {"NIMBARA_SEED", nullptr},
      {"NIMBARA_FLOW_MODE", &flowModes},   {"NIMBARA_MIRROR", &mirrors},
      {"NIMBARA_FLOW_ITERATIONS", nullptr}};
  for (const auto& [symbol, choices] : cycles) {
    SCOPED_TRACE(symbol);
    const std::vector<host::ParamChoice>& actual = d->findSymbol(symbol)->choices;
    // A nullptr entry becomes a count of 0, so the loop below does not run and the null pointer is
    // never dereferenced.
    const size_t count = choices ? choices->size() : 0;
    // Stops before the element comparison if the lengths differ, as both lists are indexed with
    // the same i.
    ASSERT_EQ(actual.size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(actual[i].value, (*choices)[i].value);
      EXPECT_EQ(actual[i].symbol, (*choices)[i].symbol);
      EXPECT_EQ(actual[i].name, (*choices)[i].name);
    }
  }

  // Octave counts index the host's spectral table.
  EXPECT_LE(*d->findSymbol("NIMBARA_BAND_OCTAVES")->max, HOST_FBM_TABLE_SIZE);
  EXPECT_LE(*d->findSymbol("NIMBARA_FLOW_OCTAVES")->max, HOST_FBM_TABLE_SIZE);
}

// Module parameters use IDs from 1000 to 1100, so a built-in inside that range, both ends
// included, could collide with one of them. 910 passes because it lies below.
TEST(Resources, BuiltinsAreOutsideModuleRange) {
  for (const host::BuiltinSymbol& b : host::builtinSymbols()) {
    EXPECT_TRUE(b.id < 1000 || b.id > 1100) << b.name;
    // The display name is the fallback text when a string table does not mention the symbol, so an
    // empty one would leave the element unnamed.
    EXPECT_FALSE(b.displayName.empty()) << b.name;
  }
}

// ---- Grammar on inline snippets.

TEST(Resources, SymbolHeaderGrammar) {
  // One header that packs in the accepted forms: a byte order mark, an include guard, a comment
  // spanning two lines, ignored directives, implicit and explicit values, negative and hexadecimal
  // numbers, a reference to an earlier name, the 32-bit limits, a trailing comma, and a name
  // defined again with the same value.
  const char* text =
      "\xEF\xBB\xBF// leading comment\n"
      "#ifndef GUARD_H_\n"
      "#define GUARD_H_ /* a comment spanning\n"
      "   two lines */\n"
      "#include \"other.h\"\n"
      "#pragma once\n"
      "enum Named {\n"
      "  FIRST,          // implicit: 0\n"
      "  SECOND,\n"
      "  TEN = 10, ELEVEN,\n"
      "  NEG = -3, NEG_NEXT,\n"
      "  HEX = 0x10,\n"
      "  SAME = TEN, AFTER_SAME,\n"
      "  BIG = 2147483647, SMALL = -2147483648,\n"
      "  /* block */ LAST,  // trailing comma\n"
      "};\n"
      "enum { AGAIN = 0, FIRST = 0 };  // identical redefinition is harmless\n"
      "#endif\n";
  SymbolTable symbols;
  ResourceError error;
  ASSERT_TRUE(host::parseSymbolHeader(text, "x.h", symbols, error)) << error.message();
  // An enumerator without a value is one more than its predecessor, whatever form that took: SAME
  // = TEN gives 10, so AFTER_SAME is 11, and LAST follows the smallest 32-bit value, so it is
  // -2147483647. SMALL is written as a subtraction because 2147483648 does not fit an int, and the
  // minus sign would be applied only afterwards.
  const std::pair<const char*, int32_t> expected[] = {{"FIRST", 0},
                                                      {"SECOND", 1},
                                                      {"TEN", 10},
                                                      {"ELEVEN", 11},
                                                      {"NEG", -3},
                                                      {"NEG_NEXT", -2},
                                                      {"HEX", 16},
                                                      {"SAME", 10},
                                                      {"AFTER_SAME", 11},
                                                      {"BIG", 2147483647},
                                                      {"SMALL", -2147483647 - 1},
                                                      {"LAST", -2147483647},
                                                      {"AGAIN", 0}};
  for (const auto& [name, value] : expected) EXPECT_EQ(symbols.lookup(name), value) << name;
  // FIRST occurs twice with the same value and counts once. Built-in symbols are not part of
  // defined(), although lookup finds them, as the next check shows.
  EXPECT_EQ(symbols.defined().size(), std::size(expected));
  EXPECT_EQ(symbols.lookup("ID_SHADERPROPERTIES"), 910);
  // The block comment after #define contains a line break, so this also checks that lines inside
  // comments are counted. Without that, TEN would be reported one line too early.
  EXPECT_EQ(symbols.defined().at("TEN").line, 10);
  // The tag after enum is only skipped. It must not become a symbol, and an unknown name gives an
  // empty optional instead of some default value.
  EXPECT_EQ(symbols.lookup("Named"), std::nullopt);
}

TEST(Resources, StringTableGrammar) {
  // Covers the escapes a string may contain, four-digit unicode escapes in either letter case, a
  // surrogate pair, raw UTF-8 bytes, an empty string, and comments before the keyword and after an
  // entry.
  const char* text =
      "/* module strings */ STRINGTABLE Name\n"
      "{\n"
      "  PLAIN \"Plain\";   // comment\n"
      "  ESCAPES \"a \\\"q\\\" b\\\\c\\nd\\te\\'\";\n"
      "  UNICODE \"\\u00e9\\u20AC\\uD83D\\uDE00 raw \xC3\xA9\";\n"
      "  EMPTY \"\";\n"
      "};\n";
  StringTable table;
  ResourceError error;
  ASSERT_TRUE(host::parseStringTable(text, "x.str", table, error)) << error.message();
  EXPECT_EQ(table.name, "Name");
  EXPECT_EQ(table.line, 1);
  // Unicode escapes turn into UTF-8. The pair D83D DE00 must be joined into one character of four
  // bytes, F0 9F 98 80, not two separate ones. Bytes that are already UTF-8 pass through
  // unchanged, so the escaped and the raw form of the same letter end up identical.
  const std::pair<const char*, const char*> expected[] = {
      {"PLAIN", "Plain"},
      {"ESCAPES", "a \"q\" b\\c\nd\te'"},
      {"UNICODE", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 raw \xC3\xA9"},
      {"EMPTY", ""}};
  ASSERT_EQ(table.entries.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(table.entries[i].symbol, expected[i].first);
    EXPECT_EQ(table.entries[i].text, expected[i].second);
    // The first entry stands on the third line of the text, after the keyword and the opening
    // brace, and each later entry is one line further down.
    EXPECT_EQ(table.entries[i].line, static_cast<int>(i) + 3);
  }
}

// Symbols shared by the snippets below. A to F are 1000 to 1005, G and H are 1100 and 1101, M0 and
// M1 are 0 and 1. ALIAS_A and IDS_X_AGAIN repeat existing values under new names, so duplicates
// can be tested by ID as well as by name. The whole enum is on one line of test.h, which is why an
// expected message says "test.h:1"; splitting the string with line breaks would change that.
SymbolTable testSymbols() {
  SymbolTable symbols;
  ResourceError error;
  EXPECT_TRUE(host::parseSymbolHeader(
      "enum { A = 1000, B, C, D, E, F, ALIAS_A = 1000, G = 1100, H, L = 1200, M0 = 0, M1,"
      " IDS_X = 20000, IDS_Y, IDS_X_AGAIN = 20000 };",
      "test.h", symbols, error))
      << error.message();
  return symbols;
}

TEST(Resources, DescriptionGrammar) {
  // A single description that uses each element type, nested named and unnamed groups, optional
  // semicolons after closing braces, flags without values, and the number forms -1e1, .5, +0 and
  // 1E-3. It includes xBASE in odd case, and its contents are checked row by row below.
  const char* res =
      "CONTAINER XTest { NAME TestName; INCLUDE xBASE; // include is matched without case\n"
      "  GROUP ID_SHADERPROPERTIES { DEFAULT 1; COLUMNS 2; SCALE_H;\n"
      "    REAL A { UNIT PERCENT; MIN -1e1; MAX .5; MINSLIDER +0; MAXSLIDER 0.25; STEP 1E-3;\n"
      "             CUSTOMGUI REALSLIDER; ANIM OFF; HIDDEN; PARENTCOLLAPSE; };\n"
      "    GROUP { OPEN;  /* anonymous group: children report the enclosing group */\n"
      "      LONG B { MIN 0; MAX 16; CYCLE { M1; M0; }; ANIM MIX; }\n"
      "      SEPARATOR { LINE; }\n"
      "      GROUP G { BOOL C { } }\n"
      "    };\n"
      "    LINK D { ACCEPT { Obase; Xbase; } REFUSE { Osky; }; }\n"
      "    STRING E { } VECTOR F { UNIT METER; } COLOR H { } SEPARATOR L { }\n"
      "  }\n"
      "  SHADERLINK M1 { }  // elements may sit in the container itself\n"
      "};\n";
  const SymbolTable symbols = testSymbols();
  Description d;
  ResourceError error;
  ASSERT_TRUE(host::parseDescription(res, "x.res", symbols, d, error)) << error.message();
  EXPECT_EQ(d.name, "XTest");
  EXPECT_EQ(d.nameSymbol, "TestName");

  // The part of an element that the table below compares. Properties such as limits and units are
  // checked separately afterwards.
  struct Row {
    const char* symbol;
    int32_t id;
    ParamType type;
    int32_t parent;
  };
  // Elements are listed in the order they open, so a group precedes its members. An unnamed group
  // gets an empty symbol and ID 0 and is skipped as a parent: B sits inside one and reports 910. C
  // reports 1100, as G has a name, and M1 sits directly in the container and reports 0.
  const Row rows[] = {{"ID_SHADERPROPERTIES", 910, ParamType::Group, 0},
                      {"A", 1000, ParamType::Real, 910},
                      {"", 0, ParamType::Group, 910},
                      {"B", 1001, ParamType::Long, 910},
                      {"", 0, ParamType::Separator, 910},
                      {"G", 1100, ParamType::Group, 910},
                      {"C", 1002, ParamType::Bool, 1100},
                      {"D", 1003, ParamType::Link, 910},
                      {"E", 1004, ParamType::String, 910},
                      {"F", 1005, ParamType::Vector, 910},
                      {"H", 1101, ParamType::Color, 910},
                      {"L", 1200, ParamType::Separator, 910},
                      {"M1", 1, ParamType::ShaderLink, 0}};
  ASSERT_EQ(d.params.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.params[i].symbol, rows[i].symbol);
    EXPECT_EQ(d.params[i].id, rows[i].id);
    EXPECT_EQ(host::toString(d.params[i].type), host::toString(rows[i].type));
    EXPECT_EQ(d.params[i].parentGroup, rows[i].parent);
  }
  // Index 1 is A, the first element inside the outer group. The size assertion above makes this
  // access valid.
  const ParamDesc& a = d.params[1];
  EXPECT_EQ(a.unit, "PERCENT");
  EXPECT_EQ(a.customGui, "REALSLIDER");
  EXPECT_EQ(a.min, -10.0);
  EXPECT_EQ(a.max, 0.5);
  EXPECT_EQ(a.minSlider, 0.0);
  EXPECT_EQ(a.maxSlider, 0.25);
  EXPECT_EQ(a.step, 1e-3);
  EXPECT_EQ(d.findSymbol("F")->unit, "METER");
  // This reference is read again after applyDescriptionStrings, so that call has to fill in names
  // in place. If it rebuilt the params list, b would be left dangling.
  const ParamDesc& b = *d.findSymbol("B");
  ASSERT_EQ(b.choices.size(), 2u);
  // Choices keep the order in which they are written, not the order of their values: M1 comes
  // first with value 1.
  EXPECT_EQ(b.choices[0].value, 1);
  EXPECT_EQ(b.choices[1].value, 0);
  // Unnamed elements do hold an empty symbol and ID 0, yet neither lookup may return one, as such
  // a match would be arbitrary.
  EXPECT_EQ(d.findSymbol(""), nullptr);
  EXPECT_EQ(d.findId(0), nullptr);

  // The string table's name is matched without regard to case; unnamed symbols stay "".
  StringTable table;
  // Besides element symbols, the table has entries for TestName and XTest, which testSymbols does
  // not define. They must be accepted because they are the description's own NAME and container
  // name.
  ASSERT_TRUE(host::parseStringTable(
      "STRINGTABLE xtest { TestName \"Test\"; A \"Alpha\"; M0 \"Zero\"; G \"Gee\"; XTest \"X\"; }",
      "x.str", table, error))
      << error.message();
  ASSERT_TRUE(host::applyDescriptionStrings(table, "x.str", symbols, d, error)) << error.message();
  // The displayed name comes from the entry for the NAME symbol, TestName, and not from the one
  // for XTest, whose text is "X".
  EXPECT_EQ(d.displayName, "Test");
  EXPECT_EQ(d.findSymbol("A")->name, "Alpha");
  EXPECT_EQ(d.findSymbol("G")->name, "Gee");
  EXPECT_EQ(d.findSymbol("C")->name, "");
  // M1 has no entry in the string table, so its text stays empty while the neighbouring choice
  // gets "Zero". Missing strings are not an error.
  EXPECT_EQ(b.choices[0].name, "");
  EXPECT_EQ(b.choices[1].name, "Zero");
  EXPECT_EQ(d.findSymbol("ID_SHADERPROPERTIES")->name, "Shader");  // built-in default
}

// The parser has to stop at a fixed depth, since input nested without a limit could exhaust the
// stack. The test checks both sides of the limit and then depths far beyond it.
TEST(Resources, GroupNestingLimit) {
  // Builds a description with the given number of unnamed groups inside one another. Depth 2 gives
  // "CONTAINER X { GROUP { GROUP {" and three closing braces, the extra one being for the
  // container.
  auto nested = [](int depth) {
    std::string s = "CONTAINER X {";
    for (int i = 0; i < depth; ++i) s += " GROUP {";
    return s + std::string(static_cast<size_t>(depth) + 1, '}');
  };
  const SymbolTable symbols = testSymbols();
  Description d;
  ResourceError error;
  EXPECT_TRUE(host::parseDescription(nested(host::kMaxResourceNesting), "x.res", symbols, d, error))
      << error.message();
  // Each unnamed group adds one element, so the count shows that the deepest allowed level was
  // really parsed and not dropped.
  EXPECT_EQ(d.params.size(), static_cast<size_t>(host::kMaxResourceNesting));
  // One level more must fail, which places the limit exactly at kMaxResourceNesting.
  EXPECT_FALSE(
      host::parseDescription(nested(host::kMaxResourceNesting + 1), "x.res", symbols, d, error));
  EXPECT_EQ(error.what, "nesting too deep");
  // Far beyond the limit: refused, not a stack overflow.
  EXPECT_FALSE(host::parseDescription(nested(50000), "x.res", symbols, d, error));
  // The braces after ACCEPT are a different kind of nesting from groups, so the limit has to hold
  // there as well.
  EXPECT_FALSE(host::parseDescription("CONTAINER X { REAL A { ACCEPT " + std::string(50000, '{'),
                                      "x.res", symbols, d, error));
  EXPECT_EQ(error.what, "nesting too deep");
}

// ---- Malformed inputs.

enum class Kind { Header, Strings, Res, DescStrings, ModuleStrings };

// One malformed input with the error it must produce. The text is parsed from memory, so no files
// are involved.
struct BadCase {
  // Selects the parser, or the pair of parsers, that receives the text.
  Kind kind;
  const char* text;
  // Where the error must be reported, counted from 1 within text.
  int line;
  const char* what;  // a fragment of the message
};

// Runs one case through its parser, checks that it fails, and returns the error for the caller to
// compare. If the parser wrongly succeeds, the returned error is blank and the caller's checks
// fail too.
ResourceError parseExpectingFailure(const BadCase& c) {
  // Never opened. The parsers only copy the path into the error, where it forms the start of the
  // message.
  const fs::path path = "dir/file";
  // A fresh table for each case, since the header parser writes into it and one case must not
  // influence the next.
  SymbolTable symbols = testSymbols();
  ResourceError error;
  bool ok = false;
  StringTable table;
  switch (c.kind) {
    case Kind::Header:
      ok = host::parseSymbolHeader(c.text, path, symbols, error);
      // A header that fails must leave the table as it was, even when valid enumerators came
      // before the fault. Otherwise, names from a rejected file could still be resolved later.
      EXPECT_EQ(symbols.defined().size(), testSymbols().defined().size());  // nothing half-done
      break;
    case Kind::Strings:
      ok = host::parseStringTable(c.text, path, table, error);
      break;
    case Kind::Res: {
      Description d;
      ok = host::parseDescription(c.text, path, symbols, d, error);
      break;
    }
    case Kind::DescStrings: {
      Description d;
      // The description itself is valid and has to parse first, so that a later failure can only
      // come from the strings. It gives them a container name, XTest, and the symbols A, L, M0 and
      // M1 to refer to.
      EXPECT_TRUE(
          host::parseDescription("CONTAINER XTest { REAL A { } LONG L { CYCLE { M0; M1; } } }",
                                 "x.res", symbols, d, error));
      // The second step runs only if the text parses. Either step may be the one that fails, and
      // both report through the same error object.
      ok = host::parseStringTable(c.text, path, table, error) &&
           host::applyDescriptionStrings(table, path, symbols, d, error);
      break;
    }
    case Kind::ModuleStrings: {
      std::map<int32_t, std::string> strings;
      // Works as above, but entries are resolved to numeric IDs for the module's own table instead
      // of being attached to a description.
      ok = host::parseStringTable(c.text, path, table, error) &&
           host::resolveModuleStrings(table, path, symbols, strings, error);
      break;
    }
  }
  EXPECT_FALSE(ok);
  return error;
}

// Goes through malformed inputs and checks that each error names the right line as well as the
// cause.
TEST(Resources, MalformedInputsNameLineAndFault) {
  // The expected line shows where a fault is noticed. A missing token is reported at the token
  // found in its place, so "enum { Q =" with the brace on the next line gives 2. Something left
  // open, such as a comment, a string or an #ifndef, is reported where it began. A missing closing
  // brace is reported at the end of the text. For duplicates, the line is that of the second
  // occurrence, and the message may name the first.
  const BadCase cases[] = {
      // Lexical, any file.
      {Kind::Header, "enum {\n/* open\n\n", 2, "unterminated comment"},
      {Kind::Header, "enum { Q = 1 };\n\x01", 2, "unexpected character byte 0x01"},
      {Kind::Res, "CONTAINER X { @ }", 1, "unexpected character '@'"},
      {Kind::Res, "#define X\n", 1, "unexpected character '#'"},
      {Kind::Header, "enum { X = 1x };", 1, "invalid number '1x'"},
      {Kind::Header, "enum { X = 99999999999999999999 };", 1, "number out of range"},
      {Kind::Res, "CONTAINER X { REAL A {\nMIN 1e999; } }", 2, "number out of range"},
      {Kind::Res, "CONTAINER X { REAL A { MIN 1.2.3; } }", 1, "invalid number '1.2.3'"},
      {Kind::Strings, "STRINGTABLE {\n A \"abc\n\"; }", 2, "unterminated string"},
      {Kind::Strings, "STRINGTABLE { A \"abc\\", 1, "unterminated string"},
      {Kind::Strings, "STRINGTABLE { A \"a\\qb\"; }", 1, "invalid escape '\\q'"},
      {Kind::Strings, "STRINGTABLE { A \"a\\\x01\"; }", 1, "invalid escape"},
      {Kind::Strings, "STRINGTABLE { A \"\\u12\"; }", 1, "invalid unicode escape"},
      {Kind::Strings, "STRINGTABLE { A \"\\u0000\"; }", 1, "invalid unicode escape"},
      {Kind::Strings, "STRINGTABLE { A \"\\uD800x\"; }", 1, "invalid unicode escape"},
      {Kind::Strings, "STRINGTABLE { A \"\\uDC00\"; }", 1, "invalid unicode escape"},
      {Kind::Strings, "STRINGTABLE { A \"a\tb\x7f\x02\"; }", 1, "control character in string"},
      // Headers.
      {Kind::Header, "int x;", 1, "expected 'enum'"},
      {Kind::Header, "enum { Q =\n};", 2, "expected integer value after '='"},
      {Kind::Header, "enum { Q = 1.5 };", 1, "expected integer value after '='"},
      {Kind::Header, "enum { P, Q R };", 1, "expected ',' or '}'"},
      {Kind::Header, "enum { Q = 1 }\n", 2, "expected ';' after enum"},
      {Kind::Header, "enum { , };", 1, "expected enumerator or '}'"},
      {Kind::Header, "enum { X = NIMBARA_FOO };", 1, "unknown symbol 'NIMBARA_FOO'"},
      {Kind::Header, "enum {\n X = 2147483647,\n Y };", 3, "value of 'Y' out of range"},
      {Kind::Header, "enum { X = -2147483649 };", 1, "out of range"},
      {Kind::Header, "enum { A = 5 };", 1, "'A' redefined as 5 (was 1000 at test.h:1)"},
      {Kind::Header, "enum { ID_SHADERPROPERTIES = 5 };", 1, "redefines a built-in symbol"},
      {Kind::Header, "#if 0\nenum { X };\n#endif\n", 1, "unsupported preprocessor directive '#if'"},
      {Kind::Header, "#ifndef G\n#define G\nenum { X };\n", 1, "missing '#endif'"},
      {Kind::Header, "enum { X };\n#endif\n", 2, "'#endif' without '#ifndef'"},
      // String tables.
      {Kind::Strings, "STRINGTABLE { A \"x\" }", 1, "expected ';' after string"},
      {Kind::Strings, "STRINGTABLE { A ; }", 1, "expected string after 'A'"},
      {Kind::Strings, "STRINGTABLE { \"x\"; }", 1, "expected '}'"},
      {Kind::Strings, "STRINGTABLE {\n A \"x\";\n", 3, "expected '}'"},
      {Kind::Strings, "STRINGTABLE X \"x\"", 1, "expected '{'"},
      {Kind::Strings, "STRINGTABLE { };;", 1, "expected end of file"},
      {Kind::Strings, "STRINGS { }", 1, "expected 'STRINGTABLE'"},
      {Kind::Strings, "", 1, "expected 'STRINGTABLE'"},
      // Descriptions.
      {Kind::Res, "CONTAINER X { REAL A {\n MIN 0.0 MAX 1.0; } }", 2,
       "expected ';' after MIN value"},
      {Kind::Res, "CONTAINER X { REAL A { MAXSLIDER x; } }", 1, "expected number after MAXSLIDER"},
      {Kind::Res, "CONTAINER X { REAL A { MIN 0; MIN 1; } }", 1, "duplicate MIN"},
      {Kind::Res, "CONTAINER X { REAL A { UNIT; } }", 1, "expected name after UNIT"},
      {Kind::Res, "CONTAINER X { REAL A { CUSTOMGUI A B; } }", 1,
       "expected ';' after CUSTOMGUI value"},
      {Kind::Res, "CONTAINER X {\n GROUP ID_SHADERPROPERTIES {\n REAL NIMBARA_FOO { } } }", 3,
       "unknown symbol 'NIMBARA_FOO'"},
      {Kind::Res, "CONTAINER X { REAL A { }\n BOOL A { } }", 2,
       "duplicate ID 1000: 'A' and 'A' (line 1)"},
      {Kind::Res, "CONTAINER X { GROUP G { REAL A { } }\n BOOL ALIAS_A { } }", 2,
       "duplicate ID 1000: 'ALIAS_A' and 'A'"},
      {Kind::Res, "CONTAINER X { GROUP ID_SHADERPROPERTIES { } GROUP ID_SHADERPROPERTIES { } }", 1,
       "duplicate ID 910"},
      {Kind::Res, "CONTAINER X { REAL A {\n CYCLE { M0; M1; } } }", 2,
       "CYCLE on non-LONG element A"},
      {Kind::Res, "CONTAINER X { LONG A { CYCLE { M0;\n ALIAS_M0; M0; } } }", 2,
       "unknown symbol 'ALIAS_M0'"},
      {Kind::Res, "CONTAINER X { LONG A { CYCLE { M0; M1;\n M0; } } }", 2,
       "duplicate CYCLE value 0: 'M0' and 'M0'"},
      {Kind::Res, "CONTAINER X { LONG A { CYCLE { M0 } } }", 1, "expected ';' after CYCLE entry"},
      {Kind::Res, "CONTAINER X { LONG A { CYCLE { } CYCLE { } } }", 1, "duplicate CYCLE"},
      {Kind::Res, "CONTAINER X { LONG A { CYCLE M0; } }", 1, "expected '{' after CYCLE"},
      {Kind::Res, "CONTAINER X {\n REAL A { MIN 2; MAX 1; } }", 2, "MIN greater than MAX in A"},
      {Kind::Res, "CONTAINER X { REAL A { MINSLIDER 2; MAXSLIDER 1; } }", 1,
       "MINSLIDER greater than MAXSLIDER"},
      {Kind::Res, "CONTAINER X { REAL A { STEP 0; } }", 1, "STEP must be positive"},
      {Kind::Res, "CONTAINER X { REAL A { STEP -0.1; } }", 1, "STEP must be positive"},
      {Kind::Res, "CONTAINER X { GROUP {\n REALL A { } } }", 2, "unknown element type 'REALL'"},
      {Kind::Res, "CONTAINER X { REAL { } }", 1, "expected symbol after REAL"},
      {Kind::Res, "CONTAINER X { REAL A ; }", 1, "expected '{' after A"},
      {Kind::Res, "CONTAINER X { REAL A { BOOL B { } } }", 1,
       "'BOOL' is only allowed inside a GROUP"},
      {Kind::Res, "CONTAINER X { REAL A { OPEN } }", 1, "expected ';' after OPEN"},
      {Kind::Res, "CONTAINER X { REAL A { ACCEPT { Obase; } }", 1, "expected '}'"},
      {Kind::Res, "CONTAINER X { INCLUDE Obase; }", 1, "unknown description 'Obase'"},
      {Kind::Res, "CONTAINER X { NAME; }", 1, "expected name after NAME"},
      {Kind::Res, "CONTAINER X { INCLUDE Xbase }", 1, "expected ';' after INCLUDE value"},
      {Kind::Res, "CONTAINER X {\n GROUP ID_SHADERPROPERTIES {\n", 3, "expected '}'"},
      {Kind::Res, "CONTAINER X { ; }", 1, "expected '}'"},
      {Kind::Res, "CONTAINER X { }\nCONTAINER Y { }", 2, "expected end of file"},
      {Kind::Res, "CONTAINER { }", 1, "expected description name after CONTAINER"},
      {Kind::Res, "CONTAINER xbase { }", 1, "description 'xbase' redefines a built-in"},
      {Kind::Res, "DESCRIPTION X { }", 1, "expected 'CONTAINER'"},
      // Strings applied to a description, and the module's string table.
      {Kind::DescStrings, "STRINGTABLE XOther { }", 1,
       "string table 'XOther' does not match description 'XTest'"},
      {Kind::DescStrings, "STRINGTABLE { }", 1, "expected STRINGTABLE XTest"},
      {Kind::DescStrings, "STRINGTABLE XTest {\n A \"a\";\n NIMBARA_FOO \"x\"; }", 3,
       "unknown symbol 'NIMBARA_FOO'"},
      {Kind::DescStrings, "STRINGTABLE XTest { A \"a\";\n A \"b\"; }", 2,
       "duplicate string for 'A'"},
      {Kind::ModuleStrings, "STRINGTABLE {\n IDS_FOO \"x\"; }", 2, "unknown symbol 'IDS_FOO'"},
      {Kind::ModuleStrings, "STRINGTABLE Named { }", 1, "expected an unnamed STRINGTABLE"},
      {Kind::ModuleStrings, "STRINGTABLE { IDS_X \"a\";\n IDS_X_AGAIN \"b\"; }", 2,
       "duplicate string ID 20000: 'IDS_X_AGAIN' and 'IDS_X' (line 1)"},
  };
  for (const BadCase& c : cases) {
    // Prints the offending text with a failure, since the cases have no names of their own.
    SCOPED_TRACE(c.text);
    const ResourceError error = parseExpectingFailure(c);
    EXPECT_EQ(error.line, c.line);
    // Only a fragment has to match, so wording around it may change without touching the table.
    // Putting error.what in the failure output shows what was really reported.
    EXPECT_NE(error.what.find(c.what), std::string::npos) << error.what;
    // The full message is path, line and cause, for example "dir/file:2: unterminated comment".
    // Editors and build tools commonly recognise this form.
    EXPECT_EQ(error.message(), "dir/file:" + std::to_string(c.line) + ": " + error.what);
  }
}

// ---- Whole folders: missing and broken files name their path.

class TempRes {
 public:
  // Copies the real folder to a new directory under the system's temporary path. Two random
  // numbers in the name keep test processes that run at the same time from using the same
  // directory.
  TempRes() {
    std::random_device rd;
    root_ = fs::temp_directory_path() /
            ("nimbara-res-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::copy(kResFolder, root_, fs::copy_options::recursive);
  }
  // Uses the overload that reports through an error code, because an exception leaving a
  // destructor would end the program. A failed clean-up is ignored on purpose and does not fail
  // the test.
  ~TempRes() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Damages one file at a time in a copy of the real folder and checks that the loader names that
// file, gives the line, and leaves its output alone.
TEST(Resources, FolderFaultsNameTheFile) {
  const std::string res = readText(kResFolder / "description/xnimbara.res");
  const std::string str = readText(kResFolder / "strings_en-US/description/xnimbara.str");
  // Removing everything from the last closing brace on leaves a table that is never closed, while
  // the rest of it stays valid.
  const std::string strCut = str.substr(0, str.rfind('}'));  // ends on the last line
  // The parser notices the missing brace only at the end of the text. That line is the number of
  // line breaks plus one, computed here so that adding strings to the real file does not break the
  // test.
  const int strLines = static_cast<int>(std::count(strCut.begin(), strCut.end(), '\n')) + 1;
  // One change to the folder and the error it has to cause.
  struct Case {
    const char* file;                 // relative to res/
    std::optional<std::string> text;  // nullopt: remove the file
    // Path the error must carry, relative to the root of the copy.
    const char* errorFile;
    // 0 stands for a fault of the file as a whole, such as a missing file or a duplicate
    // description, which has no line to point at.
    int line;
    const char* what;
  };
  // The first four remove a file each. The next three replace one with text that breaks off a
  // statement or a table. The last adds a file that is valid by itself but clashes with the
  // existing description.
  const Case cases[] = {
      {"c4d_symbols.h", kNone, "c4d_symbols.h", 0, "missing file"},
      {"strings_en-US/c4d_strings.str", kNone, "strings_en-US/c4d_strings.str", 0, "missing file"},
      {"description/xnimbara.h", kNone, "description/xnimbara.h", 0, "missing file"},
      {"strings_en-US/description/xnimbara.str", kNone, "strings_en-US/description/xnimbara.str", 0,
       "missing file"},
      {"description/xnimbara.res", "CONTAINER XNimbara {\n\n  REAL NIMBARA_GAMMA { MIN 1 }\n}",
       "description/xnimbara.res", 3, "expected ';' after MIN value"},
      {"strings_en-US/description/xnimbara.str", strCut, "strings_en-US/description/xnimbara.str",
       strLines, "expected '}'"},
      {"c4d_symbols.h", "enum { IDS_NIMBARA = 20000 }", "c4d_symbols.h", 1,
       "expected ';' after enum"},
      // A second description of the same name (the name is matched without case).
      {"description/ydup.res", "CONTAINER xnimbara { }", "description/ydup.res", 0,
       "duplicate description 'xnimbara'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A new copy for each case, so the damage done by one case cannot cause the error expected by
    // the next. The copy is deleted at the end of the pass.
    TempRes temp;
    if (c.text) {
      // Creates the file if it does not exist yet, which is what the ydup.res case relies on.
      writeText(temp.root() / c.file, *c.text);
    } else {
      fs::remove(temp.root() / c.file);
    }
    // The loader expects a header next to each .res file and would report that as missing first.
    // Supplying one lets it reach the check for duplicate names. No string table is added for
    // ydup, so the duplicate must be reported before that would be missed.
    if (std::string_view(c.file) == "description/ydup.res")
      fs::copy_file(temp.root() / "description/xnimbara.h", temp.root() / "description/ydup.h");

    host::ModuleResources out;
    // A marker value: if it is still there after the failed load, the loader did not write to its
    // output before it was sure of success.
    out.folder = "untouched";
    ResourceError error;
    EXPECT_FALSE(host::loadModuleResources(temp.root(), out, error));
    EXPECT_EQ(error.path, temp.root() / c.errorFile);
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(error.what.find(c.what), std::string::npos) << error.message();
    // The message uses the platform's own separators, while the paths in the table are written
    // with forward slashes, so the expected path is converted before the search.
    EXPECT_NE(error.message().find((temp.root() / c.errorFile).make_preferred().string()),
              std::string::npos);
    EXPECT_EQ(out.folder, "untouched");
    // Together with the marker above this checks that no partly loaded description is handed to
    // the caller.
    EXPECT_TRUE(out.descriptions.empty());
  }

  // A folder that does not exist at all is reported under its own path and, unlike errors inside a
  // file, without a line number in the message.
  host::ModuleResources out;
  ResourceError error;
  EXPECT_FALSE(host::loadModuleResources(kResFolder / "nowhere", out, error));
  EXPECT_EQ(error.message(), (kResFolder / "nowhere").string() + ": missing folder");
}

// ---- Arbitrary bytes: every parser fails cleanly or succeeds, never crashes.

TEST(Resources, ArbitraryBytesAreHandled) {
  // Real files make better starting points than random text: after a few small changes most of the
  // input is still valid, so the parsers get deep into the grammar before they meet the damage.
  const std::string seeds[] = {
      readText(kResFolder / "c4d_symbols.h"),
      readText(kResFolder / "description/xnimbara.h"),
      readText(kResFolder / "description/xnimbara.res"),
      readText(kResFolder / "strings_en-US/description/xnimbara.str"),
  };
  // Symbols of the undamaged description header. Without them, a description would be rejected at
  // its first parameter name, and little of its grammar would be exercised.
  SymbolTable base;
  ResourceError error;
  ASSERT_TRUE(host::parseSymbolHeader(seeds[1], "x.h", base, error)) << error.message();

  // A fixed seed makes runs with the same standard library repeat the same inputs, so the
  // iteration number printed on failure is enough to find the input again.
  std::mt19937 rng(12345);
  // Returns a number from 0 to n - 1. Zero is handled apart because n - 1 would wrap around to the
  // largest size_t and give an index far outside the text.
  auto pick = [&](size_t n) {
    return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  // Characters that mean something to the parsers: punctuation, quotes, digits, and letters found
  // in escapes, exponents and keywords. Inserting one of these is more likely to change the
  // structure than a random byte.
  const std::string alphabet = "{};=,\"\\/*#-.0123456789eExu\n ABCDGLNORSTUVX_";
  for (int iteration = 0; iteration < 2500; ++iteration) {
    std::string text = seeds[pick(std::size(seeds))];
    // Each eighth input is pure noise of up to 511 bytes. The remaining ones are real files with
    // one to four small changes.
    if (iteration % 8 == 0) {
      text.resize(pick(512));
      for (char& c : text) c = static_cast<char>(pick(256));
    } else {
      for (size_t m = 0, count = 1 + pick(4); m < count; ++m) {
        // The added 1 allows a position just past the last character, where inserting, erasing and
        // truncating are all still valid. It also keeps the range from being empty once the text
        // is.
        const size_t at = pick(text.size() + 1);
        switch (pick(5)) {
          case 0:
            text.insert(at, 1, static_cast<char>(pick(256)));
            break;
          case 1:
            text.insert(at, 1, alphabet[pick(alphabet.size())]);
            break;
          case 2:
            // Removes up to 15 bytes. erase stops at the end of the text, so a position close to
            // it is no problem.
            text.erase(at, pick(16));
            break;
          case 3:
            // Cuts the text off at an arbitrary point, which leaves braces, strings and comments
            // open.
            text.resize(at);
            break;
          default:
            // Copies a piece of up to 63 bytes to another place, which produces duplicate symbols
            // and misplaced statements. substr returns a separate string, so inserting into the
            // same text does not disturb the source.
            text.insert(at, text.substr(pick(text.size() + 1), pick(64)));
            break;
        }
      }
    }
    // The largest line an error may name. An error at the very end counts as being on the last
    // line, even if that line is empty.
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    // A copy, because the header parser adds to the table it is given. The other parsers use base,
    // so they see the same symbols in each iteration.
    SymbolTable symbols = base;
    Description d;
    StringTable table;
    std::map<int32_t, std::string> strings;
    // Each parser either succeeds or names a line of the text.
    auto clean = [&](bool ok) { return ok || (error.line >= 1 && error.line <= lines); };
    // The elements of a braced list are evaluated from left to right, so each check reads the
    // shared error before the next parser can overwrite it. The last two start as true and count
    // as passed when there is nothing to apply.
    bool results[] = {clean(host::parseSymbolHeader(text, "f", symbols, error)),
                      clean(host::parseDescription(text, "f", base, d, error)),
                      clean(host::parseStringTable(text, "f", table, error)), true, true};
    // Entries may be left over from a table that failed part of the way, and d may come from a
    // rejected description. Both steps below have to cope with such incomplete input as well.
    if (!table.entries.empty()) {
      results[3] = clean(host::applyDescriptionStrings(table, "f", base, d, error));
      results[4] = clean(host::resolveModuleStrings(table, "f", base, strings, error));
    }
    // Stops at the first bad result and prints the iteration, since continuing through the other
    // inputs would only bury it.
    for (bool r : results) ASSERT_TRUE(r) << iteration << ": " << error.message();
  }
}

}  // namespace
