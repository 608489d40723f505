// Every look's pixels pinned: each preset of the library and a set of settings that reach the
// shader's other paths are rendered through the real program (texture map and sphere, float
// EXR) and probed at a few points, and compared with the values stored in
// tests/data/stored_looks.txt. A change of one bit in one look fails here, so a commit that
// changes pixels on purpose updates that file and says why. To write the file anew:
//
//   NIMBARA_PRINT_LOOKS=1 build/tests/nimbara_tests --gtest_filter='Looks/StoredLooks.*' |
//       sed -n 's/^stored-look: //p' > tests/data/stored_looks.txt
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "host/image.h"

namespace {

namespace fs = std::filesystem;
using nbtest::Result;

struct Look {
  const char* name;
  std::vector<std::string> args;  // "@files" stands for the test's files folder
};

void PrintTo(const Look& look, std::ostream* os) {
  *os << look.name;
}

// The presets, and settings for what they leave out: texture and wrapped flow spaces, the
// mirror folds, curl and linked-shader flow, tone controls, time, storms without flow, rings.
std::vector<Look> looks() {
  std::vector<Look> all{
      {"default", {}},
      {"gamma_0_45", {"--set", "NIMBARA_GAMMA=0.45"}},
      {"gamma_2_2", {"--set", "NIMBARA_GAMMA=2.2"}},
      {"tone_and_curved_mirror",
       {"--set", "NIMBARA_FLOW_STRENGTH=0.05", "--set", "NIMBARA_MIRROR=CURVED", "--set",
        "NIMBARA_BAND_REMAP=true", "--set", "NIMBARA_CONTRAST=0.5", "--set",
        "NIMBARA_SATURATION=0.4", "--set", "NIMBARA_BRIGHTNESS=0.1", "--set",
        "NIMBARA_BAND_OFFSET=0.7"}},
      {"curl_linear_mirror_in_time",
       {"--set", "NIMBARA_FLOW_MODE=CURL", "--set", "NIMBARA_FLOW_STRENGTH=0.03", "--set",
        "NIMBARA_MIRROR=LINEAR", "--set", "NIMBARA_FLOW_ITERATIONS=3", "--set",
        "NIMBARA_CURL_OFFSET=0.3,1.7,0", "--set", "NIMBARA_ANIMATION_SPEED=0.5", "--time", "1.5"}},
      {"latitude_bands_shader_flow",
       {"--set", "NIMBARA_BAND_MODE=LATITUDE", "--set", "NIMBARA_FLOW_MODE=SHADER", "--set",
        "NIMBARA_FLOW_STRENGTH=0.2", "--flow-shader", "image:@files/flow.png"}},
      {"wrapped_seeded_drift",
       {"--set", "NIMBARA_FLOW_SPACE=WRAPPED", "--set", "NIMBARA_SEED=7", "--set",
        "NIMBARA_DRIFT_SPEED=0.02", "--set", "NIMBARA_FLOW_STRENGTH=0.03", "--set",
        "NIMBARA_FLOW_SCALE=3", "--time", "2"}},
      {"storms_without_flow",
       {"--set", "NIMBARA_STORM_COUNT=20", "--set", "NIMBARA_MAIN_STORM=true", "--set",
        "NIMBARA_STORM_SIZE=0.05", "--linear-workflow", "off"}},
      // The rings show in the sphere and its pixel probe; the map and the probes are the
      // planet's alone.
      {"ringed_saturnian", {"--preset", "saturnian", "--rings", "saturn_rings"}},
  };
  for (const char* preset : {"hot_giant", "ice_giant", "jet_streams", "jovian", "jovian_storms",
                             "saturn_rings", "saturnian", "storm_giant", "uranian"}) {
    all.push_back({preset, {"--preset", preset}});
  }
  return all;
}

// FNV-1a over the size and every value's bits, little-endian, so that the stored figure is
// the same on every platform that renders the same pixels.
uint64_t pixelHash(const host::Image& image) {
  uint64_t h = 0xcbf29ce484222325u;
  const auto add = [&h](uint32_t word) {
    for (int i = 0; i < 4; ++i) {
      h ^= (word >> (8 * i)) & 0xffu;
      h *= 0x100000001b3u;
    }
  };
  add(static_cast<uint32_t>(image.width));
  add(static_cast<uint32_t>(image.height));
  add(static_cast<uint32_t>(image.channels));
  for (const float f : image.pixels) add(std::bit_cast<uint32_t>(f));
  return h;
}

// The stored values by "look output" key: a hash in hex for a picture, three numbers for a
// probe.
const std::map<std::string, std::string>& storedValues() {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> out;
    std::ifstream in(fs::path(NIMBARA_TEST_DATA_DIR) / "stored_looks.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string look, output, value;
      if (!(fields >> look >> output)) continue;
      std::getline(fields >> std::ws, value);
      out[look + " " + output] = value;
    }
    return out;
  }();
  return values;
}

class StoredLooks : public nbtest::RenderCli, public ::testing::WithParamInterface<Look> {
 protected:
  // Checks one output's value against the stored one; prints the line to store when asked.
  void expectStored(const std::string& output, const std::string& value, bool numbers) {
    const std::string key = std::string(GetParam().name) + " " + output;
    if (std::getenv("NIMBARA_PRINT_LOOKS") != nullptr)
      std::printf("stored-look: %s %s\n", key.c_str(), value.c_str());
    const auto it = storedValues().find(key);
    ASSERT_NE(it, storedValues().end())
        << "no stored value for '" << key << "'; store: " << key << " " << value;
    if (numbers) {
      EXPECT_EQ(bits(value), bits(it->second))
          << key << ": stored " << it->second << ", rendered " << value;
    } else {
      EXPECT_EQ(value, it->second) << key << ": stored " << it->second << ", rendered " << value;
    }
  }

  // The bits of the numbers a probe printed, so that "0.5" and "0.50000000000000000" are one.
  static std::vector<uint64_t> bits(const std::string& value) {
    std::istringstream in(value);
    std::vector<uint64_t> out;
    std::string word;
    while (in >> word) out.push_back(std::bit_cast<uint64_t>(std::strtod(word.c_str(), nullptr)));
    return out;
  }

  std::vector<std::string> lookArgs() {
    std::vector<std::string> args = expandPaths(GetParam().args);
    args.push_back("--quiet");
    return args;
  }

  void picture(const std::string& output, std::vector<std::string> view) {
    std::vector<std::string> args = lookArgs();
    args.insert(args.end(), view.begin(), view.end());
    args.insert(args.end(), {"--exr-type", "float", "-o", output + ".exr"});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(pixelHash(readBack(work_ / (output + ".exr")))));
    expectStored(output, hex, false);
  }

  void probeAt(const std::string& output, std::vector<std::string> where) {
    std::vector<std::string> args = lookArgs();
    args.insert(args.end(), where.begin(), where.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string value = r.out;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    expectStored(output, value, true);
  }
};

TEST_P(StoredLooks, PixelsAndProbesAreTheStoredOnes) {
  // A linked picture for the shader-flow look: a smooth 16×8 ramp in all three channels.
  host::Image flow(16, 8, 3);
  for (int32_t y = 0; y < flow.height; ++y) {
    for (int32_t x = 0; x < flow.width; ++x) {
      float* p = flow.at(x, y);
      p[0] = static_cast<float>(x) / 15.0f;
      p[1] = static_cast<float>(y) / 7.0f;
      p[2] = static_cast<float>((x + y) % 5) / 4.0f;
    }
  }
  std::string error;
  ASSERT_TRUE(host::writePng(files_ / "flow.png", flow, {}, error)) << error;

  picture("texture", {"--view", "texture", "--size", "128x64"});
  picture("sphere", {"--view", "sphere", "--size", "64x64", "--tilt", "20", "--limb", "0.4"});
  probeAt("probe_0.25,0.62", {"--probe", "0.25,0.62"});
  probeAt("probe_0.999,0.1,0.5", {"--probe", "0.999,0.1,0.5"});
  probeAt("pixel_5,40", {"--view", "sphere", "--size", "64x64", "--probe-pixel", "5,40"});
}

INSTANTIATE_TEST_SUITE_P(Looks, StoredLooks, ::testing::ValuesIn(looks()),
                         [](const auto& c) { return std::string(c.param.name); });

// A preset added to the library gets stored looks too.
class StoredLookLibrary : public nbtest::RenderCli {};

TEST_F(StoredLookLibrary, EveryPresetHasStoredLooks) {
  const Result r = run({"--list-presets"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> pinned;
  for (const Look& look : looks()) pinned.insert(look.name);
  for (const std::string& line : nbtest::lines(r.out)) {
    const std::string name = line.substr(0, line.find(' '));
    EXPECT_TRUE(pinned.count(name) > 0) << "preset '" << name << "' has no stored looks";
  }
}

}  // namespace
