// nimbara-render with hostile or unusual input: control characters, devices and oversized
// presets, unwritable standard output, extreme lights, long and linked output names, stale
// temporaries, and values outside the description's ranges (--unchecked).
#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>

#include "cli_fixture.h"
#include "host/atomic_file.h"

namespace {

using nbtest::lines;
using nbtest::Result;
namespace fs = std::filesystem;

// A device that reads endless bytes: not a regular file.
#if defined(_WIN32)
constexpr const char* kDevice = "\\\\.\\NUL";
#else
constexpr const char* kDevice = "/dev/zero";
#endif

// Makes a symbolic link, or skips the test where the system does not let this user.
#define MAKE_SYMLINK_OR_SKIP(target, link)                                                     \
  do {                                                                                         \
    std::error_code symlinkError;                                                              \
    fs::create_symlink((target), (link), symlinkError);                                        \
    if (symlinkError) {                                                                        \
      GTEST_SKIP() << "cannot make symbolic links here (Windows needs a privilege for them): " \
                   << symlinkError.message();                                                  \
    }                                                                                          \
  } while (false)

class RenderCliInput : public nbtest::RenderCli {
 protected:
  // Like run(), with stdout sent to `stdoutPath` and the child's address space capped at
  // `addressSpace` bytes (0: no cap).
  Result runWith(const std::vector<std::string>& args, const fs::path& stdoutPath,
                 nbtest::AddressSpace addressSpace = 0) {
    return run(args, nbtest::RunOptions{stdoutPath, addressSpace});
  }

  std::vector<std::string> entries(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A pid that was just used and is no longer alive.
  int64_t deadPid() {
#if defined(_WIN32)
    // The ID of a process stays taken while a handle to it is open: the fixture's closes it.
    return nbtest::runProcess({exe_.string(), "--version"}, work_, root_ / "dead.txt",
                              root_ / "dead.txt")
        .pid;
#else
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
#endif
  }
};

// Every byte of a message line is printable: no control character reaches the terminal.
void expectPrintable(const std::string& text) {
  const std::string body =
      text.empty() || text.back() != '\n' ? text : text.substr(0, text.size() - 1);
  for (const char c : body) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "byte " << int(byte) << " in " << text;
  }
}

struct BadInput {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // part of the one line on stderr
};
void PrintTo(const BadInput& c, std::ostream* os) {
  *os << c.name;
}

class RenderCliHostileInput : public RenderCliInput,
                              public ::testing::WithParamInterface<BadInput> {};

TEST_P(RenderCliHostileInput, OneEscapedLineExitTwoNoFile) {
  writeFile("key.toml", "[parameters]\n\"NIMBARA_\\u001b[31mGAMMA\" = 1\n");
  writeFile("toml_error.toml", "[parameters]\nNIMBARA_BAND_REMAP = tr\x1b[2J\n");
  writeFile("string.toml", "[parameters]\nNIMBARA_FLOW_SHADER = \"colour:\\u001b]0;x\\u0007\"\n");
  writeFile("zero_link.toml",
            std::string("[parameters]\nNIMBARA_FLOW_SHADER = 'preset:") + kDevice + "'\n");
  writeFile("nan.toml", "[parameters]\nNIMBARA_GAMMA = nan\n");
  writeFile("nan_vector.toml", "[parameters]\nNIMBARA_CURL_OFFSET = [0, inf, 0]\n");
  {
    std::string big = "[parameters]\nNIMBARA_GAMMA = 2\n";
    while (big.size() <= (size_t{1} << 20)) big += "# padding padding padding padding padding\n";
    writeFile("big.toml", big);
  }
  fs::create_directories(files_ / "folder.toml");

  std::vector<std::string> args = expandPaths(GetParam().args);
  std::string message = GetParam().message;
  for (std::string* s : {&message, &args.back()}) {
    if (const size_t at = s->find("/dev/zero"); at != std::string::npos) s->replace(at, 9, kDevice);
  }
  const Result r = run(args);
  expectBadInput(r, message);
  expectPrintable(r.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderCliHostileInput,
    ::testing::Values(
        BadInput{"ControlInSetSymbol",
                 {"--set", "NIMBARA_\x1b[2J\nX=1"},
                 "unknown parameter NIMBARA_\\x1b[2J\\nX"},
        BadInput{"ControlInSetValue",
                 {"--set", "NIMBARA_GAMMA=\x1b]0;x\x07"},
                 "takes a number, not '\\x1b]0;x\\x07'"},
        BadInput{"ControlInOption", {"--col\x1bour"}, "--col\\x1bour"},
        BadInput{"ControlInTomlKey",
                 {"--preset", "@files/key.toml"},
                 "key.toml:2:1: unknown parameter NIMBARA_\\x1b[31mGAMMA"},
        BadInput{"ControlInTomlError", {"--preset", "@files/toml_error.toml"}, "'tr\\x1b'"},
        BadInput{
            "ControlInTomlString", {"--preset", "@files/string.toml"}, "colour:\\x1b]0;x\\x07"},
        BadInput{"ControlInOutputName", {"-o", "@root/no\nwhere/x.png"}, "no\\nwhere"},
        BadInput{"PresetIsADevice", {"--preset", "/dev/zero"}, "/dev/zero: not a regular file"},
        BadInput{"LinkedPresetIsADevice",
                 {"--preset", "@files/zero_link.toml"},
                 "/dev/zero: not a regular file"},
        BadInput{"PresetIsAFolder", {"--preset", "@files/folder.toml"}, "is a folder"},
        BadInput{"PresetTooLarge", {"--preset", "@files/big.toml"}, "at most 1048576 bytes"},
        BadInput{"LightZero", {"--view", "sphere", "--light", "0,0,0"}, "direction is zero"},
        BadInput{"LightOverflows", {"--view", "sphere", "--light", "1e400,0,0"}, "--light"},
        BadInput{"LightNotANumber", {"--view", "sphere", "--light", "nan,1,0"}, "--light"},
        BadInput{"OutputNameTooLong",
                 {"-o", std::string(252, 'n') + ".png"},
                 "256 bytes long; the folder takes at most 255"},
        BadInput{"HugeSequenceBadOutput",
                 {"--frames", "0-99999999", "-o", "@root/nowhere/x.########.png"},
                 "does not exist"},
        BadInput{"NanNeedsUnchecked", {"--set", "NIMBARA_GAMMA=nan"}, "need --unchecked"},
        BadInput{"InfNeedsUnchecked", {"--set", "NIMBARA_GAMMA=-Inf"}, "need --unchecked"},
        BadInput{"PresetNanNeedsUnchecked", {"--preset", "@files/nan.toml"}, "need --unchecked"},
        BadInput{"PresetVectorInfNeedsUnchecked",
                 {"--preset", "@files/nan_vector.toml"},
                 "need --unchecked"},
        BadInput{"UncheckedStillChecksNumbers",
                 {"--unchecked", "--set", "NIMBARA_GAMMA=lots"},
                 "takes a number"},
        BadInput{"UncheckedOverflowIsNoInfinity",
                 {"--unchecked", "--set", "NIMBARA_GAMMA=1e400"},
                 "takes a number"},
        BadInput{"UncheckedStillWantsWholeNumbers",
                 {"--unchecked", "--set", "NIMBARA_FLOW_ITERATIONS=1.5"},
                 "whole number"},
        BadInput{"UncheckedLongMustFit32Bits",
                 {"--unchecked", "--set", "NIMBARA_FLOW_MODE=3000000000"},
                 "does not fit"},
        BadInput{"UncheckedNoNanInLong",
                 {"--unchecked", "--set", "NIMBARA_FLOW_ITERATIONS=nan"},
                 "whole number"},
        BadInput{"UncheckedUnknownChoiceSymbol",
                 {"--unchecked", "--set", "NIMBARA_FLOW_MODE=NIMBARA_FLOW_MODE_WIND"},
                 "not a choice"},
        BadInput{"UncheckedVectorNeedsThree",
                 {"--unchecked", "--set", "NIMBARA_CURL_OFFSET=1,2"},
                 "three numbers"},
        BadInput{
            "UncheckedBoolStaysBool", {"--unchecked", "--set", "NIMBARA_BAND_REMAP=2"}, "BOOL"}),
    [](const ::testing::TestParamInfo<BadInput>& param) { return std::string(param.param.name); });

TEST_F(RenderCliInput, UnwritableStandardOutputIsAFailure) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no device that refuses writes as /dev/full does";
#endif
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--probe", "0.5,0.5"}, {"--list-parameters"}, {"--help"}, {"--version"}}) {
    const Result full = runWith(args, "/dev/full");
    EXPECT_EQ(full.status, 1) << args[0] << ": " << full.err;
    const std::vector<std::string> errLines = lines(full.err);
    ASSERT_EQ(errLines.size(), 1u) << args[0] << ": " << full.err;
    EXPECT_NE(errLines[0].find("cannot write to the standard output"), std::string::npos)
        << errLines[0];
    EXPECT_TRUE(workEntries().empty());
    // A writable stdout still succeeds.
    const Result ok = runWith(args, root_ / "out.txt");
    EXPECT_EQ(ok.status, 0) << args[0] << ": " << ok.err;
    EXPECT_FALSE(nbtest::readText(root_ / "out.txt").empty()) << args[0];
  }
}

TEST_F(RenderCliInput, HelpListsTheExitStatuses) {
  const Result r = run({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t footer = r.out.find("Exit status:");
  ASSERT_NE(footer, std::string::npos) << r.out;
  for (const char* status : {"  0 ", "  1 ", "  2 ", "  130 "}) {
    EXPECT_NE(r.out.find(status, footer), std::string::npos) << status;
  }
  EXPECT_NE(r.out.find("--unchecked"), std::string::npos);
}

// The light direction is normalised whatever its magnitude: very large and very small
// directions light the sphere as the unit one does.
TEST_F(RenderCliInput, ExtremeLightDirectionsAreNormalised) {
  const std::vector<std::string> base{"--view", "sphere", "--size", "32x32", "--probe-pixel"};
  for (const char* pixel : {"24,16", "8,16", "16,8"}) {
    std::vector<std::string> unit = base;
    unit.insert(unit.end(), {pixel, "--light", "1,0,0"});
    const std::vector<double> expected = probe(unit);
    for (const char* light : {"1e200,0,0", "1e-200,0,0", "1.7e308,1e-300,0"}) {
      std::vector<std::string> args = base;
      args.insert(args.end(), {pixel, "--light", light});
      EXPECT_EQ(probe(args), expected) << light << " at " << pixel;
    }
  }
  // The lit side is brighter than the night side.
  std::vector<std::string> lit = base, night = base;
  lit.insert(lit.end(), {"24,16", "--light", "1e200,0,0"});
  night.insert(night.end(), {"8,16", "--light", "1e200,0,0"});
  EXPECT_GT(probe(lit)[0], 4 * probe(night)[0]);
}

TEST_F(RenderCliInput, LongOutputNamesWork) {
  const std::string single = std::string(251, 's') + ".png";  // 255 bytes
  Result r = run({"--size", "8x4", "-o", single});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(workEntries(), std::vector<std::string>{single});
  EXPECT_EQ(readBack(work_ / single).width, 8);

  fs::remove(work_ / single);
  const std::string stem(245, 'q');  // with ".##.exr": 252 bytes
  r = run({"--size", "8x4", "--frames", "1-2", "-o", stem + ".##.exr"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(workEntries(), (std::vector<std::string>{stem + ".01.exr", stem + ".02.exr"}));
}

TEST_F(RenderCliInput, StaleTemporariesOfTheSameTargetAreRemoved) {
  const fs::path target = work_ / "planet.png";
  const int64_t dead = deadPid();
  ASSERT_GT(dead, 0);
  const fs::path stale = host::temporaryPath(target, dead, 0);
  const fs::path staleToo = host::temporaryPath(target, dead, 17);
  // What must stay: a live process's temporary of the same target (this test's own and
  // init's), a dead process's temporary of another target, names that only look similar,
  // and a link named like a stale temporary.
  const fs::path live = host::temporaryPath(target, host::processId(), 0);
#if defined(_WIN32)
  // No process ID is alive on every Windows (or under Wine): a second one of this process.
  const fs::path init = host::temporaryPath(target, host::processId(), 3);
#else
  const fs::path init = host::temporaryPath(target, 1, 3);
#endif
  const fs::path other = host::temporaryPath(work_ / "other.png", dead, 0);
  const fs::path junk = fs::path(stale.string() + "x");
  const fs::path prefixOnly = work_ / ".nimbara-tmp-planet.png";
  const fs::path link = host::temporaryPath(target, dead, 5);
  EXPECT_NE(stale.filename().string().find(".nimbara-tmp-"), std::string::npos);
  for (const fs::path& p : {stale, staleToo, live, init, other, junk, prefixOnly}) {
    std::ofstream(p) << "partial";
  }
  writeFile("keep.txt", "kept");
  // Windows gives symbolic links to privileged users only: without one that case is left out.
  std::error_code linkError;
  fs::create_symlink(files_ / "keep.txt", link, linkError);
#if !defined(_WIN32)
  ASSERT_FALSE(linkError) << linkError.message();
#endif

  const Result r = run({"--size", "8x4", "-o", "planet.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(staleToo));
  for (const fs::path& p : {live, init, other, junk, prefixOnly}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  if (!linkError) {
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_EQ(nbtest::readText(files_ / "keep.txt"), "kept");
  EXPECT_EQ(entries(work_).size(), linkError ? 6u : 7u);
}

TEST_F(RenderCliInput, OutputThroughASymlinkReplacesItsTarget) {
  writeFile("old.png", "old");
  fs::create_directories(files_ / "deep");
  // A relative link, to a relative link, to the file.
  MAKE_SYMLINK_OR_SKIP("../old.png", files_ / "deep" / "hop.png");
  MAKE_SYMLINK_OR_SKIP("../files/deep/hop.png", work_ / "link.png");
  Result r = run({"--size", "8x4", "-o", "link.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(work_ / "link.png"));
  EXPECT_TRUE(fs::is_symlink(files_ / "deep" / "hop.png"));
  EXPECT_EQ(readBack(files_ / "old.png").width, 8);
  EXPECT_EQ(entries(work_), std::vector<std::string>{"link.png"});
  EXPECT_EQ(entries(files_), (std::vector<std::string>{"deep", "old.png"}));

  // A dangling link creates the file it names.
  MAKE_SYMLINK_OR_SKIP(files_ / "new.exr", work_ / "dangling.exr");
  r = run({"--size", "8x4", "-o", "dangling.exr"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(work_ / "dangling.exr"));
  EXPECT_EQ(readBack(files_ / "new.exr").width, 8);

  // The link's folder is not where the check for a writable folder looks.
  MAKE_SYMLINK_OR_SKIP(root_ / "nowhere" / "x.png", work_ / "broken.png");
  r = run({"--size", "8x4", "-o", "broken.png"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
}

TEST_F(RenderCliInput, ReplacedFilesKeepTheirPermissions) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows files have no POSIX permission bits and no umask";
#else
  struct Case {
    const char* name;
    fs::perms mode;
  };
  for (const Case& c : {Case{"shared.png", fs::perms(0664)}, Case{"private.exr", fs::perms(0600)},
                        Case{"readonly.png", fs::perms(0444)}}) {
    std::ofstream(work_ / c.name) << "old";
    fs::permissions(work_ / c.name, c.mode);
    const Result r = run({"--size", "8x4", "-o", c.name});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(fs::status(work_ / c.name).permissions(), c.mode) << c.name;
    EXPECT_EQ(readBack(work_ / c.name).width, 8) << c.name;
  }
  // A new file gets 0666 less the umask, as any program's.
  const mode_t old = umask(027);
  const Result r = run({"--size", "8x4", "-o", "new.png"});
  umask(old);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::status(work_ / "new.png").permissions(), fs::perms(0640));
#endif
}

// A long frame range is walked, not listed: it costs no memory before the first frame.
TEST_F(RenderCliInput, FrameRangesNeedNoMemoryUpFront) {
#if defined(NIMBARA_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve more address space than the cap allows";
#else
  constexpr nbtest::AddressSpace kCap = nbtest::AddressSpace{512}
                                        << 20;  // a list of 10^8 frames would need 800 MB
  const fs::path out = root_ / "out.txt";
  Result r = runWith({"--threads", "2", "--frames", "0-99999999", "-o",
                      (root_ / "nowhere" / "x.########.png").string()},
                     out, kCap);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
  // The cap leaves room for a real sequence.
  r = runWith({"--threads", "2", "--size", "8x4", "--frames", "1-3", "-o", "s.#.png"}, out, kCap);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(workEntries(), (std::vector<std::string>{"s.1.png", "s.2.png", "s.3.png"}));
#endif
}

// --unchecked: out-of-range values reach the shader, which treats them as it defines.
class RenderCliUnchecked : public RenderCliInput {
 protected:
  // A probe with --unchecked; the notes it printed go to `notes`.
  std::vector<double> uncheckedProbe(std::vector<std::string> args,
                                     std::vector<std::string>* notes = nullptr) {
    args.insert(args.begin(), "--unchecked");
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (notes != nullptr) *notes = lines(r.err);
    const std::vector<double> v = nbtest::numbers(r.out);
    EXPECT_EQ(v.size(), 3u) << r.out;
    return v;
  }
};

TEST_F(RenderCliUnchecked, ValuesOutsideTheRangesActAsTheShaderDefines) {
  const std::string flow = "NIMBARA_FLOW_STRENGTH=0.3";
  for (const char* position : {"0.3,0.4", "0.71,0.18", "0.05,0.93"}) {
    SCOPED_TRACE(position);
    // Flow mode 3 runs curl flow.
    std::vector<std::string> notes;
    EXPECT_EQ(uncheckedProbe({"--set", flow, "--set", "NIMBARA_FLOW_MODE=3", "--probe", position},
                             &notes),
              probe({"--set", flow, "--set", "NIMBARA_FLOW_MODE=2", "--probe", position}));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("NIMBARA_FLOW_MODE 3 is not one of its choices"), std::string::npos)
        << notes[0];
    // Mirror mode 3 is no mirror.
    EXPECT_EQ(uncheckedProbe({"--set", flow, "--set", "NIMBARA_MIRROR=3", "--probe", position}),
              probe({"--set", flow, "--set", "NIMBARA_MIRROR=0", "--probe", position}));
    // A negative strength switches the flow off.
    EXPECT_EQ(uncheckedProbe({"--set", "NIMBARA_FLOW_STRENGTH=-0.5", "--probe", position}),
              probe({"--set", "NIMBARA_FLOW_STRENGTH=0", "--probe", position}));
    // 25 band octaves: the host's noise stops at the 20 its table holds.
    EXPECT_EQ(uncheckedProbe({"--set", "NIMBARA_BAND_OCTAVES=25", "--probe", position}),
              probe({"--set", "NIMBARA_BAND_OCTAVES=20", "--probe", position}));
  }
}

TEST_F(RenderCliUnchecked, GammaZeroAndNegative) {
  const std::string latitude = latitudePreset().string();
  const std::vector<std::string> plain{"--preset", latitude, "--set", "NIMBARA_OVERLAY_STRENGTH=0"};
  const auto at = [&](const char* gamma, const char* position) {
    std::vector<std::string> args = plain;
    args.insert(args.end(), {"--set", std::string("NIMBARA_GAMMA=") + gamma, "--probe", position});
    return uncheckedProbe(args);
  };
  // The node returns v: channels are raised to 1 / gamma.
  const std::vector<double> v25 =
      probe({"--preset", latitude, "--set", "NIMBARA_OVERLAY_STRENGTH=0", "--probe", "0.5,0.25"});
  ASSERT_NEAR(v25[0], 0.25, 1e-12);
  for (double c : at("0", "0.5,0.25")) EXPECT_EQ(c, 0.0);  // [0, 1) to the power of infinity
  for (double c : at("-1", "0.5,0.25")) EXPECT_NEAR(c, 1 / v25[0], 1e-12);
  for (double c : at("-0.5", "0.5,0.25")) EXPECT_NEAR(c, 1 / (v25[0] * v25[0]), 1e-9);
}

TEST_F(RenderCliUnchecked, EveryValueOutsideItsRangeGetsOneNote) {
  const fs::path preset = writeFile("odd.toml", R"([parameters]
NIMBARA_BAND_OCTAVES = 25
NIMBARA_CURL_OFFSET = [0, 0, 250]
NIMBARA_GAMMA = inf
)");
  // --unchecked after the preset still covers it.
  Result r = run({"--preset", preset.string(), "--set", "NIMBARA_FLOW_MODE=3", "--set",
                  "NIMBARA_GAMMA=2", "--unchecked", "--probe", "0.3,0.4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nbtest::numbers(r.out).size(), 3u) << r.out;
  std::vector<std::string> notes;
  for (const std::string& line : lines(r.err)) {
    if (line.find("stored unchecked") != std::string::npos) notes.push_back(line);
  }
  ASSERT_EQ(notes.size(), 4u) << r.err;
  EXPECT_NE(notes[0].find("odd.toml:2:24: NIMBARA_BAND_OCTAVES 25 is outside its range [0, 20]"),
            std::string::npos)
      << notes[0];
  EXPECT_NE(notes[1].find("NIMBARA_CURL_OFFSET 0,0,250 is outside its range [-100, 100]"),
            std::string::npos)
      << notes[1];
  EXPECT_NE(notes[2].find("NIMBARA_GAMMA inf is outside its range [0.05, 10]"), std::string::npos)
      << notes[2];
  EXPECT_NE(notes[3].find("NIMBARA_FLOW_MODE 3 is not one of its choices {0=TURBULENCE"),
            std::string::npos)
      << notes[3];

  // Values inside the ranges give no note; --quiet keeps the notes back.
  r = run({"--unchecked", "--set", "NIMBARA_GAMMA=2", "--probe", "0.3,0.4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  r = run({"--unchecked", "-q", "--set", "NIMBARA_GAMMA=0", "--probe", "0.3,0.4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  // Without --unchecked the same value is refused.
  r = run({"--set", "NIMBARA_FLOW_MODE=3", "--probe", "0.3,0.4"});
  EXPECT_EQ(r.status, 2);
}

TEST_F(RenderCliUnchecked, NanAndInfinityOnlyWhenAskedFor) {
  const std::string latitude = latitudePreset().string();
  for (const char* word : {"nan", "NaN", "inf", "-INF"}) {
    const Result refused = run({"--set", std::string("NIMBARA_GAMMA=") + word, "--probe", "0,0.5"});
    EXPECT_EQ(refused.status, 2) << word;
  }
  // Gamma infinity: every channel to the power 0 is 1.
  for (double c : uncheckedProbe(
           {"--preset", latitude, "--set", "NIMBARA_GAMMA=Inf", "--probe", "0.5,0.25"})) {
    EXPECT_EQ(c, 1.0);
  }
  // Gamma NaN: NaN exponents give NaN (a channel of exactly 1 would stay 1).
  const Result r = run(
      {"--unchecked", "--preset", latitude, "--set", "NIMBARA_GAMMA=nan", "--probe", "0.5,0.25"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "nan nan nan\n");
  // In a vector too.
  const Result v =
      run({"--unchecked", "--set", "NIMBARA_CURL_OFFSET=0,-inf,nan", "--list-parameters"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("0,-inf,nan"), std::string::npos) << v.out;
}

}  // namespace
