// nimbara-render against hostile and unlucky use of its session: presets too long to be read
// back, preset names the reader takes for pictures, a disk that fills, more threads than the
// machine runs, faults deep in linked presets, and storms under a folding flow.
#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_fixture.h"

using namespace nbtest;

namespace {

constexpr size_t kPresetLimit = size_t{1} << 20;  // what --preset reads

class HostileSession : public RenderCli {
 protected:
  // A preset of knots that differ only in their positions, given as text: numbers of at most
  // 15 digits are written back as they are spelt here. The other numbers are long, so that
  // few knots make a long preset.
  fs::path knotPreset(const std::string& name, const std::vector<std::string>& positions) {
    const std::string n = "0.123456789012345";
    std::string text = "gradient = [\n";
    for (const std::string& p : positions) {
      text += "{color=[" + n + "," + n + "," + n + "],brightness=" + n + ",bias=" + n +
              ",position=" + p + "},\n";
    }
    return writeFile(name, text + "]\n");
  }

  size_t writtenSize(const fs::path& preset, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--preset", preset.string(), "--write-preset", "-"};
    args.insert(args.end(), more.begin(), more.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.size();
  }

  // The view options that an 8x4 picture of the texture view records (a PNG its --depth as
  // well), given on the command line so that --write-preset saves the same [view]; quiet, as
  // the texture view notes that it does not use some of them.
  const std::vector<std::string> kPictureView{
      "-q",     "--view", "texture", "--limb", "0",         "--size", "8x4",       "--rotate", "0",
      "--tilt", "0",      "--light", "-1,1,1", "--ambient", "0.04",   "--samples", "1"};
  std::vector<std::string> pngView() const {
    std::vector<std::string> a = kPictureView;
    a.insert(a.end(), {"--depth", "8"});
    return a;
  }

  // A preset that the program writes back in exactly kPresetLimit bytes at frame 0: knots at
  // 0.5 each add the same, and the first ones take longer spellings (0.55, 0.555, ...) for the
  // bytes left over.
  fs::path presetOfTheLimit() {
    const size_t one = writtenSize(knotPreset("one.toml", {"0.5"}), pngView());
    const size_t knot = writtenSize(knotPreset("two.toml", {"0.5", "0.5"}), pngView()) - one;
    const size_t base = one - knot;
    std::vector<std::string> positions((kPresetLimit - base) / knot, "0.5");
    size_t rest = kPresetLimit - base - positions.size() * knot;
    for (std::string& p : positions) {
      const size_t longer = std::min<size_t>(rest, 14);
      p += std::string(longer, '5');
      rest -= longer;
    }
    return knotPreset("limit.toml", positions);
  }
};

// ---------------------------------------------------------------------------------------
// Storms under a mirrored flow

// A storm shows at its own longitude only, whatever the flow folds: one main storm at
// u = 0.3 in the northern half, where the latitude is not folded, probed there and at the
// longitude that the fold takes to 0.3, with the storm and without.
TEST_F(HostileSession, StormsShowOnceUnderAMirroredFlow) {
  const std::vector<std::string> storm{
      "--set", "NIMBARA_MAIN_STORM=true",        "--set", "NIMBARA_MAIN_STORM_U=0.3",
      "--set", "NIMBARA_MAIN_STORM_V=0.4",       "--set", "NIMBARA_MAIN_STORM_SIZE=0.08",
      "--set", "NIMBARA_STORM_COLOR_STRENGTH=1", "--set", "NIMBARA_MAIN_STORM_COLOR=1,0,0"};
  struct Case {
    const char* name;
    std::vector<std::string> flow;
  };
  const Case cases[] = {
      {"shader", {"--set", "NIMBARA_FLOW_MODE=SHADER", "--flow-shader", "color:0,0.4,0"}},
      {"turbulence", {"--set", "NIMBARA_FLOW_MODE=TURBULENCE"}},
      {"curl", {"--set", "NIMBARA_FLOW_MODE=CURL"}},
      {"curl wrapped", {"--set", "NIMBARA_FLOW_MODE=CURL", "--set", "NIMBARA_FLOW_SPACE=WRAPPED"}},
      {"turbulence on the sphere",
       {"--set", "NIMBARA_FLOW_MODE=TURBULENCE", "--set", "NIMBARA_FLOW_SPACE=SPHERE"}},
  };
  // The longitude each fold takes to 0.3: 1 - u, and 2u(1 - u).
  const std::pair<const char*, const char*> mirrors[] = {{"LINEAR", "0.7,0.4"},
                                                         {"CURVED", "0.816227766016838,0.4"}};
  for (const auto& [mirror, image] : mirrors) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", mirror " + mirror);
      std::vector<std::string> base{"--set", "NIMBARA_FLOW_STRENGTH=0.01", "--set",
                                    std::string("NIMBARA_MIRROR=") + mirror};
      base.insert(base.end(), c.flow.begin(), c.flow.end());
      std::vector<std::string> withStorm = base;
      withStorm.insert(withStorm.end(), storm.begin(), storm.end());
      const auto at = [&](std::vector<std::string> args, const char* uv) {
        args.insert(args.end(), {"--probe", uv});
        return probe(args);
      };
      EXPECT_NE(at(withStorm, "0.3,0.4"), at(base, "0.3,0.4"));
      EXPECT_EQ(at(withStorm, image), at(base, image));
    }
  }
}

// ---------------------------------------------------------------------------------------
// A disk that fills: the messages name the output, not the temporary

TEST_F(HostileSession, WriteFailuresNameTheOutput) {
#if defined(_WIN32)
  GTEST_SKIP() << "the file size limit is a POSIX resource limit";
#else
  // A file size limit stands in for a full disk: writes beyond it fail with EFBIG, through
  // the same paths. It is in blocks of 512 or 1024 bytes, by the shell; stderr stays below it.
  const std::string gradient =
      knotPreset("gradient.toml", std::vector<std::string>(300, "0.5")).string();
  struct Case {
    const char* output;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"out.png", {"--size", "1024x512", "--depth", "16", "-o", "out.png"}},
      {"out.exr", {"--size", "1024x512", "--exr-type", "float", "-o", "out.exr"}},
      // The first face fails: no face is written.
      {"cube-px.png", {"--view", "cube", "--size", "512x512", "--depth", "16", "-o", "cube.png"}},
      {"saved.toml", {"--preset", gradient, "--write-preset", "saved.toml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -f 4 && trap '' XFSZ && exec \"$@\"",
                                  "sh"};
#if defined(NIMBARA_RENDER_EMULATOR)
    for (const char* a : {NIMBARA_RENDER_EMULATOR}) argv.push_back(a);
#endif
    argv.insert(argv.end(), {exe_.string(), "-q"});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Child child = runProcess(argv, work_, root_ / "out.txt", root_ / "err.txt");
    const std::string err = readText(root_ / "err.txt");
    EXPECT_EQ(child.status, 1) << err;
    ASSERT_EQ(lines(err).size(), 1u) << err;
    EXPECT_NE(err.find(c.output), std::string::npos) << err;
    EXPECT_EQ(err.find(".nimbara-tmp-"), std::string::npos) << err;
    EXPECT_TRUE(workEntries().empty());
  }
#endif
}

// ---------------------------------------------------------------------------------------
// More threads than the machine runs

TEST_F(HostileSession, MoreThreadsThanTheMachineRunsKeepTheProgramsOwnLines) {
  const Result quiet = run({"--threads", "4096", "-q", "--size", "64x32", "-o", "a.png"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  const Result told = run({"--threads", "4096", "--size", "64x32", "-o", "b.png"});
  EXPECT_EQ(told.status, 0) << told.err;
  for (const std::string& line : lines(told.err)) {
    EXPECT_EQ(line.rfind("nimbara-render: ", 0), 0u) << told.err;
  }
  EXPECT_NE(told.err.find("--threads 4096"), std::string::npos) << told.err;
  // The same pixels as on one thread.
  ASSERT_EQ(run({"--threads", "1", "-q", "--size", "64x32", "-o", "c.png"}).status, 0);
  EXPECT_EQ(readText(work_ / "a.png"), readText(work_ / "c.png"));
}

// ---------------------------------------------------------------------------------------
// Faults in linked presets

TEST_F(HostileSession, FaultsInLinkedPresetsNameWhatLinkedThem) {
  writeFile("bad_value.toml", "[parameters]\nNIMBARA_BRIGHTNESS = \"x\"\n");
  writeFile("bad_syntax.toml", "[parameters\n");
  const std::string linking = "[parameters]\nNIMBARA_FLOW_MODE = 1\nNIMBARA_FLOW_SHADER = ";
  writeFile("top.toml", linking + "\"preset:bad_value.toml\"\n");
  writeFile("middle.toml", linking + "\"preset:bad_syntax.toml\"\n");
  writeFile("outer.toml", linking + "\"preset:middle.toml\"\n");
  const std::string top = (files_ / "top.toml").string();
  const std::string outer = (files_ / "outer.toml").string();
  const std::string middle = (files_ / "middle.toml").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> named;  // in this order on the line
  };
  const Case cases[] = {
      {{"--preset", top}, {"bad_value.toml:2:", "NIMBARA_BRIGHTNESS", top + ":3:"}},
      {{"--preset", outer}, {"bad_syntax.toml:1:", middle + ":3:", outer + ":3:"}},
      {{"--flow-shader", "preset:" + top},
       {"bad_value.toml:2:", top + ":3:", "--flow-shader preset:" + top}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--probe", "0.5,0.5"});
    const Result r = run(args);
    expectBadInput(r, c.named.front());
    size_t at = 0;
    for (const std::string& name : c.named) {
      const size_t found = r.err.find(name, at);
      EXPECT_NE(found, std::string::npos) << name << " in " << r.err;
      if (found != std::string::npos) at = found + name.size();
    }
  }
}

// ---------------------------------------------------------------------------------------
// Preset names that the reader takes for pictures

TEST_F(HostileSession, PresetNamesOfPicturesAreRefused) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--write-preset", "saved.png"},
           {"--write-preset", "saved.EXR"},
           {"--write-preset", "saved.Png", "--size", "8x4", "-o", "other.png"},
           {"--write-preset", "same.png", "--size", "8x4", "-o", "same.png"},
       }) {
    SCOPED_TRACE(args[1]);
    expectBadInput(run(args), "--write-preset '" + args[1] + "'");
  }
  // Other names stay presets, and a picture of the same stem is a different file.
  const Result r = run({"--write-preset", "same.toml", "--size", "8x4", "-o", "same.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(workEntries(), (std::vector<std::string>{"same.png", "same.toml"}));
}

// ---------------------------------------------------------------------------------------
// Presets longer than the reader takes

// At the limit the preset goes through files and pictures; at frame 1 its time (left out at
// time 0) takes 27 bytes more, and the preset is refused before anything is written.
TEST_F(HostileSession, PresetsAreWrittenUpToTheLimitThatTheyAreReadBackWith) {
  const std::string preset = presetOfTheLimit().string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // An EXR records exr_type = "half" where a PNG records depth = 8.
  const Case over[] = {
      {"preset file", {"--depth", "8", "--frame", "1", "--write-preset", "saved.toml"}},
      {"picture", {"--frame", "1", "-o", "out.exr"}},
      {"sequence", {"--depth", "8", "--frames", "0-1", "-o", "out.#.png"}},
  };
  for (const Case& c : over) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--preset", preset};
    args.insert(args.end(), kPictureView.begin(), kPictureView.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    expectBadInput(run(args), "more than the 1048576 bytes");
  }

  std::vector<std::string> args{"--preset", preset, "--write-preset", "-", "-o", "out.png"};
  const std::vector<std::string> view = pngView();
  args.insert(args.end(), view.begin(), view.end());
  const Result saved = run(args);
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out.size(), kPresetLimit);
  // In binary: a text stream on Windows would make every line one byte longer.
  const fs::path file = files_ / "saved.toml";
  std::ofstream(file, std::ios::binary) << saved.out;
  for (const fs::path& source : {file, work_ / "out.png"}) {
    SCOPED_TRACE(source.string());
    const Result again = run({"--preset", source.string(), "--write-preset", "-"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, saved.out);
  }
}

}  // namespace
