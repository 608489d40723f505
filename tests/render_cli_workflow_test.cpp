// Settings that travel: --write-preset, the preset every picture carries (PNG iTXt, OpenEXR
// string attribute) and --preset reading it back, presets found by name in the build tree
// and in an installed tree, and --list-presets.
#include <png.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <cstring>
#include <map>

#include "cli_fixture.h"
#include "host/image.h"
#include "host/image_stream.h"

namespace {

using nbtest::lines;
using nbtest::readText;
using nbtest::Result;
namespace fs = std::filesystem;

// Pixels compared bit for bit, so that NaN equals NaN and -0 differs from 0.
bool samePixels(const host::Image& a, const host::Image& b) {
  // The shape is compared before the bytes, so a 2x6 picture never equals a 3x4 one with the same
  // number of values. The two pixel counts are also known to match before memcmp runs, which keeps
  // its length valid for both buffers.
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         a.pixels.size() == b.pixels.size() &&
         std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * sizeof(float)) == 0;
}

// Gives the value of the first entry with this key, or an empty string when there is none. A
// failed read is recorded as a test failure without stopping the caller, because EXPECT does not
// return.
std::string pictureText(const fs::path& file, const std::string& key) {
  host::ImageText text;
  std::string error;
  EXPECT_TRUE(host::readImageText(file, text, error)) << error;
  for (const auto& [k, v] : text) {
    if (k == key) return v;
  }
  return {};
}

// A picture's preset without its [view] table, which comes last: what --write-preset saves of
// the same settings without view options.
std::string withoutView(const std::string& preset) {
  // The newline before the table is part of the match, so the blank line between the sections goes
  // too: "a = 1\n\n[view]\n..." becomes "a = 1\n". A preset with no such table comes back
  // unchanged.
  const size_t at = preset.find("\n[view]\n");
  return at == std::string::npos ? preset : preset.substr(0, at);
}

// Renders small pictures into the work folder for the tests below, which read them back and
// compare pixels or carried text.
class RenderCliWorkflow : public nbtest::RenderCli {
 protected:
  // The fixed size keeps each render quick and lets any two results be compared. A failed ASSERT
  // leaves only this helper: the calling test goes on, and fails again when it reads the picture.
  void render(std::vector<std::string> args, const std::string& output) {
    args.insert(args.end(), {"--size", "48x24", "-q", "-o", output});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Path of a preset in the source tree, for comparing a preset loaded as a file with the same
  // preset found by name.
  fs::path sourcePreset(const std::string& name) const {
    return fs::path(NIMBARA_SOURCE_DIR) / "presets" / (name + ".toml");
  }
};

// One set of command-line settings that must survive being saved and read back. The name becomes
// the end of the test's name, so it must be unique and made of letters, digits or underscores.
struct RoundTrip {
  const char* name;
  std::vector<std::string> args;  // "{files}" stands for the test's files folder
  // True when the settings include values that are stored only under --unchecked. Reading the
  // saved preset then needs that option as well.
  bool unchecked;
};

// A gradient with every interpolation, brightness and bias, and knots out of order.
const char* kGradientPreset = R"(# A custom gradient.
[parameters]
NIMBARA_BAND_OCTAVES = 3.25
NIMBARA_FLOW_STRENGTH = 0.013
NIMBARA_FLOW_ITERATIONS = 3

[[gradient]]
color = [0.1, 0.2, 0.30000000000000004]
position = 0.7
brightness = 1.7000000000000002
bias = 0.31
interpolation = "cubicbias"
[[gradient]]
color = [1, 0.5, 0]
position = 0.1
interpolation = "expup"
[[gradient]]
color = [0, 0, 1]
position = 0.45000000000000007
bias = 0.9
interpolation = "none"
[[gradient]]
color = [0.3, 1, 0.3]
position = 1.0
brightness = -0.25
interpolation = "linearknot"
)";

// Calm and turbulent latitudes on the sphere: the profile is saved under its own key.
const char* kFlowProfilePreset = R"([parameters]
NIMBARA_FLOW_SPACE = "sphere"
NIMBARA_FLOW_STRENGTH = 0.02
NIMBARA_FLOW_ITERATIONS = 2

[[flow_profile]]
color = [1, 1, 1]
position = 0.2
[[flow_profile]]
color = [0.1, 0.1, 0.1]
position = 0.55
interpolation = "linear"
)";

class RenderCliWorkflowRoundTrip : public RenderCliWorkflow,
                                   public ::testing::WithParamInterface<RoundTrip> {};

// Each entry covers another kind of setting: plain parameters, values outside the checked ranges,
// gradients, flow profiles, linked flow shaders, and the time and colour options. A new kind of
// setting needs its own entry here, since the round trip is tested only for what is listed.
std::vector<RoundTrip> roundTrips() {
  return {
      {"Defaults", {}, false},
      {"PresetByNameAndSet",
       {"--preset", "jovian", "--set", "NIMBARA_GAMMA=1.2345678901234567", "--set",
        "NIMBARA_CURL_OFFSET=0.1,-2.5e-7,3"},
       false},
      {"Unchecked",
       {"--unchecked", "--set", "NIMBARA_GAMMA=0.01", "--set", "NIMBARA_FLOW_MODE=7", "--set",
        "NIMBARA_BAND_OFFSET=-9.75", "--set", "NIMBARA_FLOW_STRENGTH=0.03", "--set",
        "NIMBARA_OVERLAY_COLOR=nan,inf,-0"},
       true},
      {"CustomGradient", {"--preset", "{files}/gradient.toml"}, false},
      {"FlowProfile", {"--preset", "{files}/profile.toml"}, false},
      {"ColorLink",
       {"--set", "NIMBARA_FLOW_MODE=NIMBARA_FLOW_MODE_SHADER", "--set", "NIMBARA_FLOW_STRENGTH=0.2",
        "--flow-shader", "color:0.25,0.7,0.1"},
       false},
      // Relative to the working folder, which the preset must not depend on.
      {"ImageLink",
       {"--set", "NIMBARA_FLOW_MODE=1", "--set", "NIMBARA_FLOW_STRENGTH=0.3", "--flow-shader",
        "image:../files/flow.png"},
       false},
      {"PresetLink",
       {"--set", "NIMBARA_FLOW_MODE=1", "--set", "NIMBARA_FLOW_STRENGTH=0.3", "--flow-shader",
        "preset:{files}/gradient.toml"},
       false},
      {"Document",
       {"--preset", "ice_giant", "--set", "NIMBARA_FLOW_MODE=0", "--set",
        "NIMBARA_ANIMATION_SPEED=0.7", "--fps", "24", "--frame", "7", "--linear-workflow", "off",
        "--color-profile", "1"},
       false},
      // Placed storms and the storms' shape are parameters like any other.
      {"PlacedStorms",
       {"--preset", "jovian_storms",
        "--set",    "NIMBARA_MAIN_STORM_OWN_SHAPE=on",
        "--set",    "NIMBARA_MAIN_STORM_ASPECT=1.7",
        "--set",    "NIMBARA_MAIN_STORM_COLLAR=0.6",
        "--set",    "NIMBARA_MAIN_STORM_RINGS=0.4",
        "--set",    "NIMBARA_MAIN_STORM_WAKE=1",
        "--set",    "NIMBARA_STORM_RIM=-0.5",
        "--set",    "NIMBARA_STORM_SIZE_MIN=0.01",
        "--set",    "NIMBARA_STORM_2=true",
        "--set",    "NIMBARA_STORM_2_U=0.1",
        "--set",    "NIMBARA_STORM_2_V=0.3",
        "--set",    "NIMBARA_STORM_2_ASPECT=3.5",
        "--set",    "NIMBARA_STORM_2_COLOR=0.2,0.1,0.05",
        "--set",    "NIMBARA_STORM_5=true",
        "--set",    "NIMBARA_STORM_5_SWIRL=-4",
        "--set",    "NIMBARA_STORM_5_RIM=0.4"},
       false},
      {"DocumentSeconds",
       {"--preset", "jovian", "--set", "NIMBARA_ANIMATION_SPEED=3", "--time", "0.1"},
       false},
  };
}

// Render, save the settings, render from the saved preset and from the preset each picture
// carries: the pixels are the same, and saving again gives the same preset (the pictures'
// add their view).
TEST_P(RenderCliWorkflowRoundTrip, ReproducesThePictureBitForBit) {
  const RoundTrip& c = GetParam();
  writeFile("gradient.toml", kGradientPreset);
  writeFile("profile.toml", kFlowProfilePreset);
  {
    // The values run from 0 to 1 and repeat every 7 floats, while a row holds 5 * 3 = 15. Each row
    // therefore starts one step later than the row above, so a flipped or shifted picture would
    // give other samples.
    host::Image flow(5, 3, 3);
    for (size_t i = 0; i < flow.pixels.size(); ++i) flow.pixels[i] = static_cast<float>(i % 7) / 6;
    std::string error;
    ASSERT_TRUE(host::writePng(files_ / "flow.png", flow, {}, error)) << error;
  }
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    // Replaces the first placeholder, which is 7 characters long. In
    // "preset:{files}/gradient.toml" it is found at 7, so "preset:" is kept, the folder is
    // inserted, and the rest continues from position 14 with "/gradient.toml".
    const size_t at = a.find("{files}");
    args.push_back(at == std::string::npos ? a
                                           : a.substr(0, at) + files_.string() + a.substr(at + 7));
  }
  // Options for reading a saved preset back. The original settings are left out on purpose: the
  // replay must get them from the preset alone.
  const std::vector<std::string> reading =
      c.unchecked ? std::vector<std::string>{"--unchecked"} : std::vector<std::string>{};
  // Takes the first list by value, so args and reading stay as they are and can be extended afresh
  // for each command.
  const auto with = [&](std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };

  for (const char* view : {"texture", "sphere"}) {
    SCOPED_TRACE(view);
    const std::vector<std::string> viewArgs{"--view", view};
    // Both formats are rendered as references. A replay is later compared with the one in its own
    // format, because 8-bit PNG values cannot be compared bit for bit with EXR ones.
    render(with(args, viewArgs), "a.png");
    render(with(args, viewArgs), "a.exr");
    // The view options are not passed here, so saved.toml gets no [view] table. The comparisons at
    // the end of this loop depend on that.
    std::vector<std::string> save = args;
    save.insert(save.end(), {"--write-preset", "saved.toml"});
    const Result saved = run(save);
    ASSERT_EQ(saved.status, 0) << saved.err;
    // The preset alone writes no picture.
    EXPECT_FALSE(fs::exists(work_ / "nimbara.png"));

    // Pairs of preset source and new picture. The sources cover the three carriers of a preset: a
    // TOML file, PNG text and an EXR attribute.
    const std::vector<std::pair<std::string, std::string>> replays{
        {"saved.toml", "b.png"}, {"a.png", "c.png"}, {"a.exr", "d.exr"}};
    for (const auto& [source, output] : replays) {
      SCOPED_TRACE(source);
      // The view is given again because saved.toml does not hold one. The size is repeated by
      // render().
      render(with(with(reading, {"--preset", source}), viewArgs), output);
      const std::string original = output.ends_with(".exr") ? "a.exr" : "a.png";
      EXPECT_TRUE(samePixels(readBack(work_ / original), readBack(work_ / output)));
      // The replayed picture must carry the same preset text as the original, so reading and
      // saving again changes nothing: no digit is lost and no key is added or reordered.
      EXPECT_EQ(pictureText(work_ / output, "nimbara-preset"),
                pictureText(work_ / original, "nimbara-preset"));
    }
    EXPECT_EQ(withoutView(pictureText(work_ / "a.png", "nimbara-preset")),
              readText(work_ / "saved.toml"));
    EXPECT_EQ(withoutView(pictureText(work_ / "a.exr", "nimbara-preset")),
              readText(work_ / "saved.toml"));
  }

  // Pictures round values; the stored values and the samples (17 digits) show any change.
  const auto output = [&](std::vector<std::string> a) {
    // A lambda that returns a value cannot use ASSERT, which needs a void function. A failed run
    // is recorded, and its output is still compared.
    const Result r = run(a);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  for (const char* source : {"saved.toml", "a.exr"}) {
    SCOPED_TRACE(source);
    // These files remain from the last pass of the view loop, so a.exr carries the sphere view.
    // The commands built from args name no view, and the listed parameters and samples must match
    // all the same.
    const std::vector<std::string> replay = with(reading, {"--preset", source});
    EXPECT_EQ(output(with(args, {"--list-parameters"})),
              output(with(replay, {"--list-parameters"})));
    // The positions have two or three numbers, so both forms that --probe accepts are compared.
    for (const char* at : {"0.1,0.2", "0.5,0.5,0.25", "0.93,0.71"}) {
      EXPECT_EQ(output(with(args, {"--probe", at})), output(with(replay, {"--probe", at})));
    }
  }

  // Values that only --unchecked stores say so, and are refused without it.
  const std::string text = readText(work_ / "saved.toml");
  // Comparing the two truth values checks both directions: the word must appear for unchecked
  // settings and must be absent from an ordinary preset.
  EXPECT_EQ(text.find("--unchecked") != std::string::npos, c.unchecked) << text;
  if (c.unchecked) {
    const Result refused = run({"--preset", "saved.toml", "-o", "refused.png"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(lines(refused.err).size(), 1u) << refused.err;
    EXPECT_FALSE(fs::exists(work_ / "refused.png"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderCliWorkflowRoundTrip, ::testing::ValuesIn(roundTrips()),
                         [](const auto& c) { return std::string(c.param.name); });

// Each frame of a sequence records its own time.
TEST_F(RenderCliWorkflow, EveryFrameOfASequenceRecordsItsTime) {
  // The # in the output name is replaced by the frame number, giving f.2.png and f.3.png. The
  // animation speed makes the two frames differ.
  const Result r = run({"--preset", "jovian", "--set", "NIMBARA_ANIMATION_SPEED=2", "--frames",
                        "2-3", "--size", "48x24", "-q", "-o", "f.#.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The replay gives no frame or time option, so the moment it shows can come only from the preset
  // inside f.3.png.
  render({"--preset", "f.3.png"}, "again.png");
  EXPECT_TRUE(samePixels(readBack(work_ / "f.3.png"), readBack(work_ / "again.png")));
  // Guards the check above: if both frames looked alike, a replay at the wrong time would pass
  // unnoticed.
  EXPECT_FALSE(samePixels(readBack(work_ / "f.2.png"), readBack(work_ / "again.png")));
}

// What libpng itself reads from a picture: the preset and the program, as iTXt chunks.
TEST_F(RenderCliWorkflow, PngTextIsReadableByLibpng) {
  render({"--preset", "saturnian"}, "s.png");
  const Result version = run({"--version"});
  ASSERT_EQ(version.status, 0);
  // The Software text must be the program's name followed by the first line that --version prints,
  // so the expected value follows the version without being written down here.
  const std::string expectedSoftware = "nimbara-render " + lines(version.out).at(0);

  FILE* f = host::openFile(work_ / "s.png", "rb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::map<std::string, std::pair<std::string, int>> found;
  // With no error handler set, libpng reports an error by jumping back to this point with a
  // nonzero value. The reading is then skipped, the cleanup below still runs, and the empty map
  // fails the count check.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_read_info(png, info);  // only the chunks before the pixel data
    png_textp text = nullptr;
    const int count = png_get_text(png, info, &text, nullptr);
    for (int i = 0; i < count; ++i) {
      // For iTXt chunks libpng puts the length in itxt_length and leaves text_length at 0. The
      // compression field also tells the kind of chunk, so it is kept for the check below.
      found[text[i].key] = {std::string(text[i].text, text[i].itxt_length), text[i].compression};
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  // Must come before the lookups with [], which would quietly insert an empty entry for a missing
  // key.
  ASSERT_EQ(found.count("nimbara-preset"), 1u);
  // This value stands for an uncompressed iTXt chunk. A tEXt or zTXt chunk with the same key would
  // report a different one.
  EXPECT_EQ(found["nimbara-preset"].second, PNG_ITXT_COMPRESSION_NONE);
  EXPECT_NE(found["nimbara-preset"].first.find("NIMBARA_FLOW_SCALE = 3.3"), std::string::npos)
      << found["nimbara-preset"].first;
  EXPECT_EQ(found["Software"].first, expectedSoftware);

  render({"--preset", "saturnian"}, "s.exr");
  EXPECT_EQ(pictureText(work_ / "s.exr", "Software"), expectedSoftware);
  // Both formats must carry the same settings. The view tables are cut from both sides, so only
  // what comes before them is compared.
  EXPECT_EQ(withoutView(pictureText(work_ / "s.exr", "nimbara-preset")),
            withoutView(found["nimbara-preset"].first));
}

// The bytes are made unsigned so that a value above 127 does not turn negative when lengths are
// put together by shifting.
std::vector<unsigned char> bytesOf(const fs::path& file) {
  const std::string s = readText(file);
  return std::vector<unsigned char>(s.begin(), s.end());
}

// Chunk types and their data, after the signature.
std::vector<std::pair<std::string, std::vector<unsigned char>>> pngChunks(
    const std::vector<unsigned char>& b) {
  std::vector<std::pair<std::string, std::vector<unsigned char>>> out;
  // A chunk is a 4-byte big-endian length n, a 4-byte type, n bytes of data and a 4-byte CRC, so
  // the next one starts 12 + n further on. The 13-byte IHDR at 8 has its data at 16 to 28, and the
  // next chunk starts at 33. The input must be a well-formed PNG, as n is used as read.
  for (size_t at = 8; at + 12 <= b.size();) {
    const size_t n =
        (size_t{b[at]} << 24) | (size_t{b[at + 1]} << 16) | (size_t{b[at + 2]} << 8) | b[at + 3];
    out.emplace_back(
        std::string(b.begin() + static_cast<long>(at) + 4, b.begin() + static_cast<long>(at) + 8),
        std::vector<unsigned char>(b.begin() + static_cast<long>(at) + 8,
                                   b.begin() + static_cast<long>(at + 8 + n)));
    at += 12 + n;
  }
  return out;
}

// The band writer puts its text before the first IDAT, and the reader also finds text after
// the pixel data (where other programs may move it), in both whole-image writers too.
TEST_F(RenderCliWorkflow, PictureTextBeforeAndAfterThePixels) {
  // The accented letter and the line breaks check that the text is kept as UTF-8 exactly, which is
  // what iTXt is for.
  const host::ImageText text{{"Software", "test"}, {"nimbara-preset", "# é\n[parameters]\n"}};
  std::string error;
  {
    // The stream lives in its own block, so it is finished and destroyed before the file is read
    // below.
    auto stream = host::ImageStream::open(files_ / "band.png", host::ImageFormat::Png, 4, 600, 3,
                                          {}, {}, error, text);
    ASSERT_NE(stream, nullptr) << error;
    // One buffer with the rows of a full band serves every band, including a last one that may
    // have fewer rows. 600 rows are meant to be written through the loop, band by band and in
    // order.
    std::vector<float> pixels(static_cast<size_t>(4 * 3 * stream->bandRows()), 0.5f);
    for (int32_t band = 0; band < stream->bandCount(); ++band) {
      host::EncodedBand encoded;
      stream->encode(band, pixels.data(), encoded);
      ASSERT_TRUE(stream->write(encoded, error)) << error;
    }
    ASSERT_TRUE(stream->finish(error)) << error;
  }
  const std::vector<unsigned char> bytes = bytesOf(files_ / "band.png");
  const auto chunks = pngChunks(bytes);
  std::vector<std::string> types;
  for (const auto& c : chunks) types.push_back(c.first);
  // Makes sure the three indexes used below exist. Chunk 0 is IHDR, which PNG requires to come
  // first; one more chunk precedes the two texts.
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(types[2], "iTXt");
  EXPECT_EQ(types[3], "iTXt");
  EXPECT_EQ(types[4], "IDAT");

  host::ImageText read;
  ASSERT_TRUE(host::readImageText(files_ / "band.png", read, error)) << error;
  // Compares the whole list, so the order of the entries counts as well as their keys and values.
  EXPECT_EQ(read, text);

  // The same chunks moved behind the pixel data (each chunk carries its own CRC).
  std::vector<unsigned char> moved(bytes.begin(), bytes.begin() + 8);
  std::vector<std::vector<unsigned char>> texts;
  // Copies chunk by chunk, but holds back the text chunks until IEND comes. IEND must stay last in
  // a PNG, so they are inserted just ahead of it, in their old order and after all the IDAT data.
  for (size_t at = 8; at < bytes.size();) {
    const size_t n = (size_t{bytes[at]} << 24) | (size_t{bytes[at + 1]} << 16) |
                     (size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    std::vector<unsigned char> whole(bytes.begin() + static_cast<long>(at),
                                     bytes.begin() + static_cast<long>(at + 12 + n));
    const std::string type(whole.begin() + 4, whole.begin() + 8);
    if (type == "iTXt") {
      texts.push_back(whole);
    } else {
      if (type == "IEND") {
        for (const auto& t : texts) moved.insert(moved.end(), t.begin(), t.end());
      }
      moved.insert(moved.end(), whole.begin(), whole.end());
    }
    at += 12 + n;
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read.
  std::ofstream(files_ / "moved.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(moved.data()),
             static_cast<std::streamsize>(moved.size()));
  // Emptied first, so that entries left from the previous file cannot pass for what this one
  // holds.
  read.clear();
  ASSERT_TRUE(host::readImageText(files_ / "moved.png", read, error)) << error;
  EXPECT_EQ(read, text);

  const host::Image image(3, 2, 4);
  ASSERT_TRUE(host::writePng(files_ / "whole.png", image, {}, error, text)) << error;
  ASSERT_TRUE(host::writeExr(files_ / "whole.exr", image, {}, error, text)) << error;
  for (const char* name : {"whole.png", "whole.exr"}) {
    read.clear();
    ASSERT_TRUE(host::readImageText(files_ / name, read, error)) << error;
    EXPECT_EQ(read.size(), 2u) << name;
    // Here only the number of entries and the presence of each pair are checked. The whole-image
    // writers may store them in another order.
    for (const auto& pair : text) {
      EXPECT_NE(std::find(read.begin(), read.end(), pair), read.end()) << name << " " << pair.first;
    }
  }
}

// Text a picture cannot hold is refused before anything is written.
TEST_F(RenderCliWorkflow, PictureTextThatCannotBeStored) {
  // The keys break the PNG keyword rules: 1 to 79 characters, no leading or doubled spaces and no
  // control characters. The rest are a repeated key, bytes that are not UTF-8, and a NUL. That
  // last string needs its length, 3 + 1 + 6 = 10, because a plain literal would end at the NUL.
  const std::vector<host::ImageText> bad{
      {{"", "x"}},
      {{std::string(80, 'k'), "x"}},
      {{" lead", "x"}},
      {{"two  spaces", "x"}},
      {{"tab\there", "x"}},
      {{"same", "a"}, {"same", "b"}},
      {{"key", std::string("not \xff utf-8")}},
      {{"key", std::string("nul\0inside", 10)}},
  };
  const host::Image image(2, 2, 3);
  for (const host::ImageText& text : bad) {
    std::string error;
    EXPECT_FALSE(host::writePng(files_ / "bad.png", image, {}, error, text));
    EXPECT_FALSE(error.empty());
    // The EXR stream must refuse the same texts, so a text accepted for one format can be stored
    // in the other.
    EXPECT_EQ(host::ImageStream::open(files_ / "bad.exr", host::ImageFormat::Exr, 2, 2, 3, {}, {},
                                      error, text),
              nullptr);
  }
  std::string error;
  // An OpenEXR header has a required attribute named channels, so a text with this key would clash
  // with it. The message must name the key.
  EXPECT_FALSE(host::writeExr(files_ / "bad.exr", image, {}, error, {{"channels", "RGB"}}));
  EXPECT_NE(error.find("channels"), std::string::npos) << error;
  // Each round used the same file name, so a single check after the loop covers them all.
  EXPECT_FALSE(fs::exists(files_ / "bad.png"));
}

// Pictures without a preset, and files that are not pictures, are bad input.
TEST_F(RenderCliWorkflow, PictureWithoutAPresetIsBadInput) {
  std::string error;
  ASSERT_TRUE(host::writePng(files_ / "plain.png", host::Image(2, 2, 3), {}, error)) << error;
  ASSERT_TRUE(host::writeExr(files_ / "plain.exr", host::Image(2, 2, 3), {}, error)) << error;
  // This file holds preset text under a picture's name. It must be refused like a broken picture,
  // not read as TOML.
  writeFile("text.png", "[parameters]\n");
  for (const char* name : {"plain.png", "plain.exr", "text.png", "missing.exr"}) {
    SCOPED_TRACE(name);
    const Result r = run({"--preset", (files_ / name).string(), "-o", "out.png"});
    EXPECT_EQ(r.status, 2);
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    // Checks the whole folder, so neither out.png nor a partial file under another name may be
    // left.
    EXPECT_TRUE(workEntries().empty());
  }
  // A sound picture that carries no preset gets its own message, which tells it apart from a file
  // that cannot be read.
  EXPECT_NE(run({"--preset", (files_ / "plain.png").string()}).err.find("holds no preset"),
            std::string::npos);
}

TEST_F(RenderCliWorkflow, WritePresetTargets) {
  // Written atomically over an existing file, nothing else left behind; with -o the picture
  // is rendered as well.
  writeFile("old.toml", "old");
  Result r = run({"--preset", "jovian", "--write-preset", (files_ / "old.toml").string(), "--size",
                  "8x4", "-o", "with.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The command names a size, so the saved preset ends with a [view] table holding just that. The
  // picture's own [view] table is cut off first and the expected one added in its place.
  EXPECT_EQ(readText(files_ / "old.toml"),
            withoutView(pictureText(work_ / "with.png", "nimbara-preset")) +
                "\n[view]\nsize = \"8x4\"\n");
  // Listing both folders in full would reveal a temporary file left behind by the atomic write,
  // whatever its name.
  EXPECT_EQ(workEntries(), std::vector<std::string>{"with.png"});
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(files_))
    files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"old.toml"});

  // "-" prints it.
  r = run({"--preset", "jovian", "--write-preset", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without view options the printed text is the saved file minus its [view] table, with nothing
  // else on standard output.
  EXPECT_EQ(r.out, withoutView(readText(files_ / "old.toml")));

  // A folder, a pipe, a missing folder: one line, exit 2, the target untouched.
  std::vector<fs::path> targets{files_, files_ / "no" / "such.toml"};
#if !defined(_WIN32)  // Windows has no FIFO in the file system
  // Created only after the folder listing above, which expects a single file. Opening a FIFO for
  // writing normally waits for a reader, so a program that simply opened this target would hang
  // the test.
  ASSERT_EQ(::mkfifo((files_ / "fifo").c_str(), 0600), 0);
  targets.push_back(files_ / "fifo");
#endif
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target);
    r = run({"--write-preset", target.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  }
#if !defined(_WIN32)
  struct stat st {};
  // Looks at the entry itself without opening it. It must still be a FIFO, not a regular file
  // renamed over it.
  ASSERT_EQ(::lstat((files_ / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
#endif
}

TEST_F(RenderCliWorkflow, PresetsByName) {
  render({"--preset", "hot_giant"}, "by-name.png");
  render({"--preset", sourcePreset("hot_giant").string()}, "by-file.png");
  EXPECT_TRUE(samePixels(readBack(work_ / "by-name.png"), readBack(work_ / "by-file.png")));

  // An unknown name: one line with the closest names; a name with an extension or a path
  // is a file.
  const Result unknown = run({"--preset", "jovain", "-o", "x.png"});
  EXPECT_EQ(unknown.status, 2);
  ASSERT_EQ(lines(unknown.err).size(), 1u) << unknown.err;
  EXPECT_NE(unknown.err.find("closest: jovian"), std::string::npos) << unknown.err;
  // Differs from the jovian preset that is found by name: it sets only the gamma. Which of the two
  // was loaded can therefore be seen in the picture.
  writeFile("jovian", "[parameters]\nNIMBARA_GAMMA = 2\n");
  fs::copy_file(files_ / "jovian", work_ / "jovian.toml");
  render({"--preset", "jovian.toml"}, "local.png");
  // The defaults with gamma 2 are what the local file describes, so equal pixels show that
  // "jovian.toml" was read as a file.
  render({"--set", "NIMBARA_GAMMA=2"}, "gamma.png");
  EXPECT_TRUE(samePixels(readBack(work_ / "local.png"), readBack(work_ / "gamma.png")));
}

// Each preset with the first comment line of its file.
TEST_F(RenderCliWorkflow, ListsPresets) {
  const Result r = run({"--list-presets"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected;
  std::vector<fs::path> sources;
  for (const auto& e : fs::directory_iterator(fs::path(NIMBARA_SOURCE_DIR) / "presets")) {
    if (e.path().extension() == ".toml") sources.push_back(e.path());
  }
  // Directory iteration has no fixed order, so the files are sorted. The program must list its
  // presets in this same order, as the lines are compared by index.
  std::sort(sources.begin(), sources.end());
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), sources.size()) << r.out;
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string first = lines(readText(sources[i])).at(0);
    ASSERT_EQ(first.rfind("# ", 0), 0u) << sources[i];
    // The space after the name matters: without it, the line for "jovian_storms" would also pass
    // for "jovian".
    EXPECT_EQ(got[i].rfind(sources[i].stem().string() + " ", 0), 0u) << got[i];
    // Only the start and the end of the line are checked, so the padding between name and
    // description may vary as long as two spaces come before the description.
    EXPECT_TRUE(got[i].ends_with("  " + first.substr(2))) << got[i];
  }
}

// `cmake --install` puts the presets in the data folder, where the installed program finds
// and lists them without the build tree.
#if defined(NIMBARA_RENDER_EXE)
TEST_F(RenderCliWorkflow, InstalledProgramFindsItsPresets) {
#if defined(_WIN32)
  GTEST_SKIP() << "installs with the build's cmake through a POSIX shell, which a Windows "
                  "program under Wine cannot start";
#endif
  if (std::system("cmake --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no cmake";
  // Goes up two levels from the program to the build folder: build/x/nimbara-render gives build.
  const fs::path build = fs::path(NIMBARA_RENDER_EXE).parent_path().parent_path();
  const fs::path prefix = root_ / "prefix";
  // The paths are quoted for the shell because they may contain spaces. The output goes to a log,
  // which is shown if the install fails.
  const std::string command = "cmake --install '" + build.string() + "' --prefix '" +
                              prefix.string() + "' > '" + (root_ / "install.log").string() +
                              "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << readText(root_ / "install.log");
  EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "nimbara" / "presets" / "jovian.toml"));
  // From here run() starts the installed program, until exe_ is set back below to render the
  // picture it is compared with.
  exe_ = prefix / "bin" / "nimbara-render";
  const Result listed = run({"--list-presets"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("jovian "), std::string::npos) << listed.out;
  render({"--preset", "jovian"}, "installed.png");
  exe_ = NIMBARA_RENDER_EXE;
  render({"--preset", "jovian"}, "built.png");
  EXPECT_TRUE(samePixels(readBack(work_ / "installed.png"), readBack(work_ / "built.png")));
}
#endif

}  // namespace
