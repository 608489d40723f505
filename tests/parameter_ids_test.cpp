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

// One row per symbol. The value the compiler sees and the literal are kept apart, so the test can
// tell a renumbered header from one the host's parser reads differently.
struct Pinned {
  const char* symbol;
  int32_t compiled;  // the header's value, as the module and the tests are built with it
  int32_t number;    // the value documents were stored with
};

// The symbol is used twice: # turns its spelling into a string without expanding it, while the
// second use yields its value from the header. PIN(NIMBARA_SEED, 1051) becomes { "NIMBARA_SEED",
// NIMBARA_SEED, 1051 }. A symbol dropped or renamed in the header therefore stops this table from
// compiling.
#define PIN(symbol, number) \
  { #symbol, symbol, number }
// Rows are found by name, so their order is free: 1074 follows 1167 here. The number cannot serve
// as a key, because choice values repeat: 0 belongs to NIMBARA_BAND_MODE_NOISE and
// NIMBARA_MIRROR_NONE alike. A new symbol in the header needs one row here, and a second row for
// the same symbol would upset the count compared at the end of the test.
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
    PIN(NIMBARA_STORM_SIZE_MIN, 1100),
    PIN(NIMBARA_STORM_COLLAR, 1101),
    PIN(NIMBARA_STORM_COLLAR_REACH, 1102),
    PIN(NIMBARA_STORM_RINGS, 1103),
    PIN(NIMBARA_STORM_RING_COUNT, 1104),
    PIN(NIMBARA_STORM_WAKE, 1105),
    PIN(NIMBARA_STORM_WAKE_LENGTH, 1106),
    PIN(NIMBARA_STORM_RIM, 1107),
    PIN(NIMBARA_MAIN_STORM_OWN_SHAPE, 1110),
    PIN(NIMBARA_MAIN_STORM_ASPECT, 1111),
    PIN(NIMBARA_MAIN_STORM_SWIRL, 1112),
    PIN(NIMBARA_MAIN_STORM_COLOR_STRENGTH, 1113),
    PIN(NIMBARA_MAIN_STORM_COLLAR, 1114),
    PIN(NIMBARA_MAIN_STORM_RINGS, 1115),
    PIN(NIMBARA_MAIN_STORM_WAKE, 1116),
    PIN(NIMBARA_MAIN_STORM_RIM, 1117),
    PIN(NIMBARA_GROUP_PLACED_STORMS, 1119),
    PIN(NIMBARA_STORM_2, 1120),
    PIN(NIMBARA_STORM_2_U, 1121),
    PIN(NIMBARA_STORM_2_V, 1122),
    PIN(NIMBARA_STORM_2_SIZE, 1123),
    PIN(NIMBARA_STORM_2_ASPECT, 1124),
    PIN(NIMBARA_STORM_2_SWIRL, 1125),
    PIN(NIMBARA_STORM_2_COLOR, 1126),
    PIN(NIMBARA_STORM_2_COLOR_STRENGTH, 1127),
    PIN(NIMBARA_STORM_2_COLLAR, 1128),
    PIN(NIMBARA_STORM_2_RINGS, 1129),
    PIN(NIMBARA_STORM_2_WAKE, 1130),
    PIN(NIMBARA_STORM_2_RIM, 1131),
    PIN(NIMBARA_STORM_3, 1132),
    PIN(NIMBARA_STORM_3_U, 1133),
    PIN(NIMBARA_STORM_3_V, 1134),
    PIN(NIMBARA_STORM_3_SIZE, 1135),
    PIN(NIMBARA_STORM_3_ASPECT, 1136),
    PIN(NIMBARA_STORM_3_SWIRL, 1137),
    PIN(NIMBARA_STORM_3_COLOR, 1138),
    PIN(NIMBARA_STORM_3_COLOR_STRENGTH, 1139),
    PIN(NIMBARA_STORM_3_COLLAR, 1140),
    PIN(NIMBARA_STORM_3_RINGS, 1141),
    PIN(NIMBARA_STORM_3_WAKE, 1142),
    PIN(NIMBARA_STORM_3_RIM, 1143),
    PIN(NIMBARA_STORM_4, 1144),
    PIN(NIMBARA_STORM_4_U, 1145),
    PIN(NIMBARA_STORM_4_V, 1146),
    PIN(NIMBARA_STORM_4_SIZE, 1147),
    PIN(NIMBARA_STORM_4_ASPECT, 1148),
    PIN(NIMBARA_STORM_4_SWIRL, 1149),
    PIN(NIMBARA_STORM_4_COLOR, 1150),
    PIN(NIMBARA_STORM_4_COLOR_STRENGTH, 1151),
    PIN(NIMBARA_STORM_4_COLLAR, 1152),
    PIN(NIMBARA_STORM_4_RINGS, 1153),
    PIN(NIMBARA_STORM_4_WAKE, 1154),
    PIN(NIMBARA_STORM_4_RIM, 1155),
    PIN(NIMBARA_STORM_5, 1156),
    PIN(NIMBARA_STORM_5_U, 1157),
    PIN(NIMBARA_STORM_5_V, 1158),
    PIN(NIMBARA_STORM_5_SIZE, 1159),
    PIN(NIMBARA_STORM_5_ASPECT, 1160),
    PIN(NIMBARA_STORM_5_SWIRL, 1161),
    PIN(NIMBARA_STORM_5_COLOR, 1162),
    PIN(NIMBARA_STORM_5_COLOR_STRENGTH, 1163),
    PIN(NIMBARA_STORM_5_COLLAR, 1164),
    PIN(NIMBARA_STORM_5_RINGS, 1165),
    PIN(NIMBARA_STORM_5_WAKE, 1166),
    PIN(NIMBARA_STORM_5_RIM, 1167),
    PIN(NIMBARA_LOOP_SECONDS, 1074),
    PIN(NIMBARA_DRIFT_CYCLE, 1075),
    PIN(NIMBARA_BAND_AXIS, 1077),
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
    PIN(NIMBARA_BAND_AXIS_LATITUDE, 0),
    PIN(NIMBARA_BAND_AXIS_RADIUS, 1),
};
#undef PIN

// Compiled and as the host reads the header for the module's description: every symbol keeps
// its number, and none is left unpinned.
TEST(ParameterIds, KeepTheNumbersDocumentsAreStoredWith) {
  // Checks the header as compiled. EXPECT rather than ASSERT lets one run list every renumbered
  // symbol. This loop sees only symbols that have a row; the walk over the parsed header below
  // finds the others.
  for (const Pinned& p : kPinned) EXPECT_EQ(p.compiled, p.number) << p.symbol;

  // The header is read from the source tree while the test runs, so that tree has to be present at
  // the path built in through NIMBARA_SOURCE_DIR.
  const std::filesystem::path header =
      std::filesystem::path(NIMBARA_SOURCE_DIR) / "res" / "description" / "xnimbara.h";
  // Binary mode hands the parser the file's bytes without newline translation. A file that cannot
  // be opened throws nothing here and leaves the text empty.
  std::ifstream in(header, std::ios::binary);
  // Stream buffer iterators copy whitespace and line ends too, which formatted extraction with >>
  // would skip.
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  host::SymbolTable symbols;
  host::ResourceError error;
  // Fatal, because the comparisons below mean nothing without a fully parsed symbol table.
  ASSERT_TRUE(host::parseSymbolHeader(text, header, symbols, error)) << error.message();
  // Goes the other way, from the header to the pins, to catch a symbol that was added without a
  // row.
  for (const auto& [name, symbol] : symbols.defined()) {
    // Stays null when no row carries this name, which is how an unpinned symbol is recognised.
    const Pinned* pinned = nullptr;
    for (const Pinned& p : kPinned) {
      if (name == p.symbol) pinned = &p;
    }
    if (pinned == nullptr) {
      // Not fatal, so the loop goes on and reports each unpinned symbol with the value its new row
      // would need.
      ADD_FAILURE() << name << " = " << symbol.value << " is not pinned";
    } else {
      // Compares the parsed value with the literal, not with the compiled value, so a number the
      // parser reads wrongly fails even when the first loop passed.
      EXPECT_EQ(symbol.value, pinned->number) << name;
    }
  }
  // Catches what the loop above cannot: a row whose symbol the parser did not report. If the
  // parser missed just NIMBARA_SEED, every symbol it did find would still match its row, but the
  // table would hold one row more than the parsed header has symbols.
  EXPECT_EQ(symbols.defined().size(), std::size(kPinned));
}

}  // namespace
