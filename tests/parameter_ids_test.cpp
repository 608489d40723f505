// The numbers of the description's symbols. Documents and presets store every parameter
// under its number, and choices by their values: a symbol that changes its number loses
// every stored value, so a renumbering has to fail here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/resource.h"
#include "xnimbara.h"

namespace {

struct Pinned {
  const char* symbol;
  int32_t compiled;  // the header's value, as the module and the tests are built with it
  int32_t number;    // the value documents were stored with
};

#define PIN(symbol, number) \
  { #symbol, symbol, number }
constexpr Pinned kPinned[] = {
    PIN(NIMBARA_BAND_OCTAVES, 1000),
    PIN(NIMBARA_BRIGHTNESS, 1001),
    PIN(NIMBARA_BAND_LACUNARITY, 1002),
    PIN(NIMBARA_BAND_OFFSET, 1003),
    PIN(NIMBARA_BAND_REMAP, 1004),
    PIN(NIMBARA_GRADIENT, 1005),
    PIN(NIMBARA_BAND_MODE, 1006),
    PIN(NIMBARA_CONTRAST, 1007),
    PIN(NIMBARA_GAMMA, 1008),
    PIN(NIMBARA_SATURATION, 1009),
    PIN(NIMBARA_GROUP_FLOW, 1010),
    PIN(NIMBARA_FLOW_STRENGTH, 1011),
    PIN(NIMBARA_FLOW_SHADER, 1012),
    PIN(NIMBARA_FLOW_MODE, 1013),
    PIN(NIMBARA_FLOW_SCALE, 1014),
    PIN(NIMBARA_FLOW_OCTAVES, 1015),
    PIN(NIMBARA_FLOW_ITERATIONS, 1016),
    PIN(NIMBARA_MIRROR, 1017),
    PIN(NIMBARA_CURL_OFFSET, 1018),
    PIN(NIMBARA_ANIMATION_SPEED, 1019),
    PIN(NIMBARA_GROUP_OVERLAY, 1020),
    PIN(NIMBARA_OVERLAY_COLOR, 1021),
    PIN(NIMBARA_OVERLAY_STRENGTH, 1022),
    PIN(NIMBARA_GROUP_BANDS, 1030),
    PIN(NIMBARA_GROUP_TONE, 1040),
    PIN(NIMBARA_GROUP_PLANET, 1045),
    PIN(NIMBARA_FLOW_SPACE, 1050),
    PIN(NIMBARA_SEED, 1051),
    PIN(NIMBARA_DRIFT_SPEED, 1052),
    PIN(NIMBARA_DRIFT_JETS, 1053),
    PIN(NIMBARA_GROUP_STORMS, 1059),
    PIN(NIMBARA_STORM_COUNT, 1060),
    PIN(NIMBARA_STORM_LATITUDE_MIN, 1061),
    PIN(NIMBARA_STORM_LATITUDE_MAX, 1062),
    PIN(NIMBARA_STORM_SIZE, 1063),
    PIN(NIMBARA_STORM_SIZE_SPREAD, 1064),
    PIN(NIMBARA_STORM_ASPECT, 1065),
    PIN(NIMBARA_STORM_SWIRL, 1066),
    PIN(NIMBARA_STORM_COLOR, 1067),
    PIN(NIMBARA_STORM_COLOR_STRENGTH, 1068),
    PIN(NIMBARA_MAIN_STORM, 1069),
    PIN(NIMBARA_MAIN_STORM_U, 1070),
    PIN(NIMBARA_MAIN_STORM_V, 1071),
    PIN(NIMBARA_MAIN_STORM_SIZE, 1072),
    PIN(NIMBARA_MAIN_STORM_COLOR, 1073),
    PIN(NIMBARA_FLOW_PROFILE, 1080),
    PIN(NIMBARA_STREAK_AMOUNT, 1081),
    PIN(NIMBARA_STREAK_SCALE, 1082),
    PIN(NIMBARA_STREAK_STRETCH, 1083),
    PIN(NIMBARA_BAND_MODE_NOISE, 0),
    PIN(NIMBARA_BAND_MODE_LATITUDE, 1),
    PIN(NIMBARA_FLOW_MODE_TURBULENCE, 0),
    PIN(NIMBARA_FLOW_MODE_SHADER, 1),
    PIN(NIMBARA_FLOW_MODE_CURL, 2),
    PIN(NIMBARA_MIRROR_NONE, 0),
    PIN(NIMBARA_MIRROR_LINEAR, 1),
    PIN(NIMBARA_MIRROR_CURVED, 2),
    PIN(NIMBARA_FLOW_SPACE_TEXTURE, 0),
    PIN(NIMBARA_FLOW_SPACE_WRAPPED, 1),
    PIN(NIMBARA_FLOW_SPACE_SPHERE, 2),
};
#undef PIN

// Compiled and as the host reads the header for the module's description: every symbol keeps
// its number, and none is left unpinned.
TEST(ParameterIds, KeepTheNumbersDocumentsAreStoredWith) {
  for (const Pinned& p : kPinned) EXPECT_EQ(p.compiled, p.number) << p.symbol;

  const std::filesystem::path header =
      std::filesystem::path(NIMBARA_SOURCE_DIR) / "res" / "description" / "xnimbara.h";
  std::ifstream in(header, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  host::SymbolTable symbols;
  host::ResourceError error;
  ASSERT_TRUE(host::parseSymbolHeader(text, header, symbols, error)) << error.message();
  for (const auto& [name, symbol] : symbols.defined()) {
    const Pinned* pinned = nullptr;
    for (const Pinned& p : kPinned) {
      if (name == p.symbol) pinned = &p;
    }
    if (pinned == nullptr) {
      ADD_FAILURE() << name << " = " << symbol.value << " is not pinned";
    } else {
      EXPECT_EQ(symbol.value, pinned->number) << name;
    }
  }
  EXPECT_EQ(symbols.defined().size(), std::size(kPinned));
}

}  // namespace
