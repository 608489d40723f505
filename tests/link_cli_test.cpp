// Presets that link presets through nimbara-render: loops are refused with one line, reuse
// without a loop renders.
#include "cli_fixture.h"

using namespace nbtest;

namespace {

TEST_F(RenderCli, PresetsLinkingEachOtherAreRefused) {
  writeFile("a.toml",
            "[parameters]\nNIMBARA_FLOW_MODE = 1\nNIMBARA_FLOW_SHADER = \"preset:b.toml\"\n");
  writeFile("b.toml",
            "[parameters]\nNIMBARA_FLOW_MODE = 1\nNIMBARA_FLOW_SHADER = \"preset:a.toml\"\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--preset", (files_ / "a.toml").string()},
        std::vector<std::string>{"--flow-shader", "preset:" + (files_ / "b.toml").string()}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--size", "8x4", "-o", "out.png"});
    const Result r = run(all);
    EXPECT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("links to itself"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(".toml"), std::string::npos) << r.err;
    EXPECT_TRUE(workEntries().empty());
  }
}

TEST_F(RenderCli, OnePresetLinkedTwiceWithoutALoopRenders) {
  const fs::path leaf = latitudePreset();
  writeFile("mid.toml",
            "[parameters]\nNIMBARA_FLOW_MODE = 1\nNIMBARA_FLOW_STRENGTH = 0.5\n"
            "NIMBARA_FLOW_SHADER = \"preset:" +
                leaf.filename().string() + "\"\n");
  // The leaf drives mid, and mid drives the top node, whose own preset is the leaf again:
  // shared, but no shader links back to itself.
  const std::vector<double> c =
      probe({"--preset", leaf.string(), "--set", "NIMBARA_FLOW_MODE=1", "--set",
             "NIMBARA_FLOW_STRENGTH=0.5", "--flow-shader",
             "preset:" + (files_ / "mid.toml").string(), "--probe", "0.5,0.4"});
  EXPECT_EQ(c.size(), 3u);
}

}  // namespace
