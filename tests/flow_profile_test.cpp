// The flow profile: a gradient over the unflowed latitude whose brightness scales the strength
// of the turbulence and curl flows, set by a preset's [[flow_profile]] and saved with the
// settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "module_fixture.h"
#include "support/module_helpers.h"

using namespace nbtest;

namespace {

class FlowProfileTest : public ModuleTest {
 protected:
  void adjustTable(HostTable& t) override { RecordGradientLookups(t); }

  // v', the last gradient lookup of one sample: the band stage's (the profile's comes first).
  double vPrime(HostNode* node, double u, double v, double w = 0) {
    HostSampleContext cx = Context(u, v, w);
    RecordedLookups().positions.clear();
    host::sample(node, &cx);
    EXPECT_FALSE(RecordedLookups().positions.empty());
    return RecordedLookups().positions.back();
  }

  // A node with the look and, unless empty, the profile's knots (linear).
  HostNode* node(const Look& look, const std::vector<std::pair<double, double>>& profile) {
    HostNode* n = createNimbara();
    Apply(*n, look);
    if (!profile.empty()) {
      std::vector<HostKnot> knots;
      for (const auto& [position, grey] : profile) {
        knots.push_back(Knot(HostVector{grey, grey, grey}, position, HOST_GRADIENT_INTERP_LINEAR));
      }
      n->container.setData(NIMBARA_FLOW_PROFILE, GradientValue(knots));
    }
    EXPECT_EQ(prepare(n), 0);
    return n;
  }
};

bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A calm zone from 0.35 to 0.65 between turbulent belts: inside, v' is v exactly (nothing moves,
// nothing is folded); in the white belts every flow is the one without a profile to the bit; in
// the grey band at 0.8 to 0.9 it is the flow at half the strength (where no softening enters).
TEST_F(FlowProfileTest, BlackStillsItsLatitudesWhiteKeepsTheFullFlowGreyScalesIt) {
  const std::vector<std::pair<double, double>> profile{{0, 1},      {0.3, 1},    {0.35, 0},
                                                       {0.65, 0},   {0.7, 1},    {0.75, 1},
                                                       {0.78, 0.5}, {0.92, 0.5}, {1, 1}};
  std::vector<Look> looks;
  for (int32_t space : {kTexture, kWrapped, kSphere}) {
    for (const Look& base : {Look{"Turbulence", kTurbulence, 0.3, 1, 3, 0.7, {0, 0, 0}, 0.5, 1},
                             Look{"Curl", kCurl, 0.05, 2, 4, 3, {0.3, 1.7, 0}, 0, 1},
                             Look{"CurlSeeded", kCurl, 0.05, 0, 2, 5, {0, 0, 0}, 0, 1}}) {
      Look look = base;
      look.space = space;
      if (std::strcmp(base.name, "CurlSeeded") == 0) look.seed = 11;
      looks.push_back(look);
    }
  }
  for (const Look& look : looks) {
    SCOPED_TRACE(testing::Message() << look.name << " space " << look.space);
    HostNode* profiled = node(look, profile);
    HostNode* full = node(look, {});
    Look half = look;
    half.strength = look.strength / 2;
    HostNode* halved = node(half, {});
    for (double u : {0.05, 0.4, 0.77}) {
      for (double v : {0.36, 0.5, 0.64}) EXPECT_TRUE(SameBits(vPrime(profiled, u, v), v)) << v;
      for (double v : {0.1, 0.25, 0.71, 0.74}) {
        EXPECT_TRUE(SameBits(vPrime(profiled, u, v), vPrime(full, u, v))) << v;
      }
      // The curl's softening of the wrapped and sphere spaces follows the full strength.
      const bool softened = look.flowMode == kCurl && look.space != kTexture;
      for (double v : {0.8, 0.85, 0.9}) {
        if (!softened) {
          EXPECT_TRUE(SameBits(vPrime(profiled, u, v), vPrime(halved, u, v))) << v;
        }
      }
      // The flow does move the white and grey latitudes.
      EXPECT_NE(vPrime(profiled, u, 0.25), 0.25);
      EXPECT_NE(vPrime(profiled, u, 0.85), 0.85);
    }
  }
}

// White everywhere, however many knots, is no profile: the same bits, one gradient lookup.
TEST_F(FlowProfileTest, WhiteEverywhereIsNoProfile) {
  const Look look{"Curl", kCurl, 0.05, 0, 3, 4, {0, 0, 0}, 0, 1, false, kSphere};
  HostNode* white = node(look, {{0, 1}, {0.2, 1}, {0.7, 1}, {1, 1}});
  HostNode* plain = node(look, {});
  for (double v : {0.1, 0.5, 0.9}) {
    HostSampleContext cx = Context(0.3, v);
    EXPECT_TRUE(SameBits(LookedUpPosition(white, cx), vPrime(plain, 0.3, v)));
  }
}

class FlowProfileCli : public RenderCli {};

// [[flow_profile]] sets the profile; --write-preset saves it under its own key, and the saved
// preset reproduces the picture.
TEST_F(FlowProfileCli, PresetKeyIsReadAndWritten) {
  writeFile("calm.toml", R"([parameters]
NIMBARA_FLOW_SPACE = "sphere"
NIMBARA_FLOW_MODE = "curl"
NIMBARA_FLOW_STRENGTH = 0.03
NIMBARA_FLOW_ITERATIONS = 3

[[flow_profile]]
color = [1, 1, 1]
position = 0.0
interpolation = "linear"
[[flow_profile]]
color = [1, 1, 1]
position = 0.3
interpolation = "linear"
[[flow_profile]]
color = [0, 0, 0]
position = 0.5
interpolation = "linear"
)");
  const Result saved = run(expandPaths({"--preset", "@files/calm.toml", "--write-preset", "-"}));
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_NE(saved.out.find("\n[[flow_profile]]\ncolor = [0.0, 0.0, 0.0]\nposition = 0.5\n"),
            std::string::npos)
      << saved.out;
  EXPECT_EQ(saved.out.find("[[gradient]]"), std::string::npos) << saved.out;
  writeFile("saved.toml", saved.out);

  const auto probe = [&](const std::string& preset, const char* at) {
    const Result r = run(expandPaths({"--preset", preset, "--probe", at}));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  for (const char* at : {"0.3,0.2", "0.3,0.8"}) {
    EXPECT_EQ(probe("@files/calm.toml", at), probe("@files/saved.toml", at)) << at;
  }
  // The calm half differs from the same flow without the profile, the turbulent one does not.
  writeFile("full.toml", saved.out.substr(0, saved.out.find("\n[[flow_profile]]")));
  EXPECT_EQ(probe("@files/calm.toml", "0.3,0.1"), probe("@files/full.toml", "0.3,0.1"));
  EXPECT_NE(probe("@files/calm.toml", "0.3,0.8"), probe("@files/full.toml", "0.3,0.8"));

  writeFile("bad.toml", "[[flow_profile]]\nposition = 0.5\n");
  const Result bad = run(expandPaths({"--preset", "@files/bad.toml", "--write-preset", "-"}));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("a [[flow_profile]] knot needs a color"), std::string::npos) << bad.err;
  const Result set = run(expandPaths({"--set", "NIMBARA_FLOW_PROFILE=1", "--write-preset", "-"}));
  EXPECT_EQ(set.status, 2);
  EXPECT_NE(set.err.find("preset's [[flow_profile]]"), std::string::npos) << set.err;
}

}  // namespace
