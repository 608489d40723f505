// The view a picture records: --preset PICTURE renders the same picture again, options after
// it override what it restores, presets without a [view] set none, --write-preset saves the
// view options given; and the small frictions of --set and --write-preset.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "host/image.h"

namespace {

using nbtest::lines;
using nbtest::readText;
using nbtest::Result;
namespace fs = std::filesystem;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RenderCliRecordedView : public nbtest::RenderCli {
 protected:
  // Renders into the work folder and returns the file's bytes.
  std::string render(const std::vector<std::string>& args, const std::string& output) {
    const Result r = run(args + std::vector<std::string>{"-q", "-o", output});
    EXPECT_EQ(r.status, 0) << r.err;
    return readText(work_ / output);
  }

  std::string written(const std::vector<std::string>& args) {
    const Result r = run(args + std::vector<std::string>{"--write-preset", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // A look that moves with time, at a time of its own: the document travels too.
  const std::vector<std::string> look_{"--preset", "jovian", "--set", "NIMBARA_ANIMATION_SPEED=2",
                                       "--time",   "0.5"};
};

struct ViewCase {
  const char* name;
  std::vector<std::string> view;  // every view option but --size
  const char* extension;
};

// Each view option away from its default, in both views and both formats.
const ViewCase kViewCases[] = {
    {"sphere PNG",
     {"--view", "sphere", "--rotate", "30", "--tilt", "20", "--limb", "0.5", "--light", "1,0.5,1",
      "--ambient", "0.1", "--samples", "2", "--depth", "16"},
     "png"},
    {"sphere EXR",
     {"--view", "sphere", "--rotate", "-75.5", "--tilt", "-10", "--light", "0,1,0", "--samples",
      "3", "--exr-type", "float"},
     "exr"},
    {"sphere with rings",
     {"--view", "sphere", "--tilt", "25", "--rings", "saturn_rings", "--ring-radii", "1.3,2.1"},
     "png"},
    {"texture PNG", {"--samples", "2"}, "png"},
    {"texture EXR", {"--view", "texture"}, "exr"},
};

// The picture alone gives the same file, pixels and metadata; an option after it overrides
// what it restores and one before it is overridden.
TEST_F(RenderCliRecordedView, PictureReRenderedFromItselfIsTheSamePicture) {
  for (const ViewCase& c : kViewCases) {
    SCOPED_TRACE(c.name);
    const std::string ext = c.extension;
    const std::vector<std::string> size{"--size", "40x28"};
    const std::string original = render(look_ + c.view + size, "a." + ext);
    EXPECT_EQ(render({"--preset", "a." + ext}, "b." + ext), original);

    const std::string smaller =
        render(look_ + c.view + std::vector<std::string>{"--size", "24x24"}, "c." + ext);
    EXPECT_NE(smaller, original);
    EXPECT_EQ(render({"--preset", "a." + ext, "--size", "24x24"}, "d." + ext), smaller);
    EXPECT_EQ(render({"--size", "24x24", "--preset", "a." + ext}, "e." + ext), original);
    // A picture of the other format keeps the view, and its own format's default.
    const std::string other = ext == "png" ? "exr" : "png";
    std::vector<std::string> view;
    for (size_t i = 0; i < c.view.size(); i += 2) {
      if (c.view[i] != "--depth" && c.view[i] != "--exr-type")
        view.insert(view.end(), {c.view[i], c.view[i + 1]});
    }
    EXPECT_EQ(render({"--preset", "a." + ext}, "f." + other),
              render(look_ + view + size, "g." + other));
  }
}

// A dithered picture records its dither; a picture of another format or depth made from it
// leaves the dither out, as it was never given there.
TEST_F(RenderCliRecordedView, DitherIsRecordedWhereItApplies) {
  const std::vector<std::string> view{"--view", "sphere", "--size", "40x28", "--dither"};
  const std::string dithered = render(look_ + view, "a.png");
  EXPECT_NE(
      dithered,
      render(look_ + std::vector<std::string>{"--view", "sphere", "--size", "40x28"}, "plain.png"));
  EXPECT_EQ(render({"--preset", "a.png"}, "b.png"), dithered);
  const std::vector<std::string> undithered{"--view", "sphere", "--size", "40x28"};
  EXPECT_EQ(render({"--preset", "a.png"}, "c.exr"), render(look_ + undithered, "d.exr"));
  EXPECT_EQ(render({"--preset", "a.png", "--depth", "16"}, "e.png"),
            render(look_ + undithered + std::vector<std::string>{"--depth", "16"}, "f.png"));
}

// A preset by name, a plain TOML preset and a picture of an older build hold no [view]: the
// view is the options', wherever they stand.
TEST_F(RenderCliRecordedView, PresetsWithoutAViewSetNone) {
  const fs::path plain = latitudePreset();
  {
    host::Image image(2, 2, 3);
    std::string error;
    ASSERT_TRUE(
        host::writePng(files_ / "old.png", image, {}, error, {{"nimbara-preset", readText(plain)}}))
        << error;
  }
  const std::vector<std::string> view{"--view", "sphere", "--size", "20x16", "--tilt", "15"};
  for (const std::string& preset :
       {std::string("jovian"), plain.string(), (files_ / "old.png").string()}) {
    SCOPED_TRACE(preset);
    EXPECT_EQ(render(view + std::vector<std::string>{"--preset", preset}, "before.png"),
              render(std::vector<std::string>{"--preset", preset} + view, "after.png"));
    const host::Image picture = readBack(work_ / "before.png");
    EXPECT_EQ(picture.width, 20);
    EXPECT_EQ(picture.channels, 4);  // the sphere's alpha
    EXPECT_EQ(written({"--preset", preset}).find("[view]"), std::string::npos);
  }
}

// --write-preset saves the view options given (or restored from a picture), nothing of a view
// that nobody set; the saved preset renders the same picture as the options.
TEST_F(RenderCliRecordedView, WritePresetSavesTheViewOptionsGiven) {
  EXPECT_EQ(written(look_).find("[view]"), std::string::npos);
  const std::vector<std::string> view{"--view", "sphere", "--tilt", "20", "--light", "-1,0.5,2"};
  const std::string saved = written(look_ + view);
  EXPECT_TRUE(saved.ends_with("\n[view]\nview = \"sphere\"\ntilt = 20\nlight = [-1, 0.5, 2]\n"))
      << saved;
  writeFile("saved.toml", saved);
  const std::vector<std::string> size{"--size", "24x20"};
  const std::string picture = render(look_ + view + size, "a.png");
  EXPECT_EQ(render(std::vector<std::string>{"--preset", (files_ / "saved.toml").string()} + size,
                   "b.png"),
            picture);

  // From a picture: its whole view, the same preset that the picture holds.
  host::ImageText text;
  std::string error;
  ASSERT_TRUE(host::readImageText(work_ / "a.png", text, error)) << error;
  const auto preset = std::find_if(
      text.begin(), text.end(), [](const auto& entry) { return entry.first == "nimbara-preset"; });
  ASSERT_NE(preset, text.end());
  EXPECT_EQ(written({"--preset", "a.png"}), preset->second);
}

// A [view] value that its option would refuse names its place in the preset; so do unknown
// keys and values of no option's form.
TEST_F(RenderCliRecordedView, BadViewValuesNameTheirPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {"size = \"big\"", "v.toml:2:8: [view] --size 'big': expected WIDTHxHEIGHT"},
      {"view = \"cylinder\"", "v.toml:2:8: [view] --view 'cylinder'"},
      {"tilt = 91", "v.toml:2:8: [view] --tilt '91'"},
      {"light = [0, 0, 0]", "v.toml:2:9: [view] --light '0,0,0': the direction is zero"},
      {"samples = 0.5", "v.toml:2:11: [view] --samples '0.5'"},
      {"depth = 12", "v.toml:2:9: [view] --depth '12'"},
      {"exr_type = \"double\"", "v.toml:2:12: [view] --exr-type 'double'"},
      {"zoom = 2", "v.toml:2:8: unknown key 'zoom' in [view] (known: view, size,"},
      {"light = {x = 1}", "v.toml:2:9: the value of light in [view] must be"},
      {"ambient = nan", "v.toml:2:11: the value of ambient in [view] must be"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    const fs::path preset = writeFile("v.toml", std::string("[view]\n") + line + "\n");
    expectBadInput(run({"--preset", preset.string(), "-o", "x.png"}), message);
  }
  // A value overridden by a later option is still checked: the preset is at fault.
  const fs::path preset = writeFile("v.toml", "[view]\nsize = \"0x0\"\n");
  expectBadInput(run({"--preset", preset.string(), "--size", "8x8", "-o", "x.png"}),
                 "v.toml:2:8: [view] --size '0x0'");
  // A pixel to probe lies inside the restored size.
  writeFile("v.toml", "[view]\nsize = \"16x8\"\n");
  expectBadInput(run({"--preset", preset.string(), "--probe-pixel", "20,2"}),
                 "inside the 16x8 picture");
}

// --set takes a symbol in any case and without its NIMBARA_ prefix.
TEST_F(RenderCliRecordedView, SetTakesSymbolsInAnyCaseWithoutThePrefix) {
  const auto at = [&](const std::string& set) {
    return probe({"--set", set, "--set", "NIMBARA_FLOW_MODE=curl", "--probe", "0.3,0.4"});
  };
  const std::vector<double> full = at("NIMBARA_FLOW_STRENGTH=0.02");
  EXPECT_NE(full, at("NIMBARA_FLOW_STRENGTH=0"));
  for (const char* set :
       {"flow_strength=0.02", "Nimbara_Flow_Strength=0.02", "FLOW_STRENGTH=0.02"}) {
    EXPECT_EQ(at(set), full) << set;
  }
  expectBadInput(run({"--set", "flow_strenght=0.02", "-o", "x.png"}),
                 "unknown parameter flow_strenght (closest: NIMBARA_FLOW_STRENGTH");
}

// --write-preset writes choices by their short names, knot fields at their defaults not at all
// and the time only when there is one; what it writes reads back to the same settings.
TEST_F(RenderCliRecordedView, WritePresetWritesWhatWasChosen) {
  const fs::path gradient = writeFile("knots.toml", R"([parameters]
NIMBARA_FLOW_MODE = "NIMBARA_FLOW_MODE_CURL"
[[gradient]]
color = [0, 0, 0]
position = 0
brightness = 1.0
bias = 0.5
interpolation = "smoothknot"
[[gradient]]
color = [1, 1, 1]
position = 1
brightness = 2
bias = 0.25
interpolation = "linear"
)");
  const std::string text = written({"--preset", gradient.string()});
  EXPECT_NE(text.find("NIMBARA_FLOW_MODE = \"curl\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[[gradient]]\ncolor = [0.0, 0.0, 0.0]\nposition = 0.0\n\n[[gradient]]\n"
                      "color = [1.0, 1.0, 1.0]\nposition = 1.0\nbrightness = 2.0\nbias = 0.25\n"
                      "interpolation = \"linear\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("time ="), std::string::npos) << text;
  EXPECT_EQ(text.find("NIMBARA_FLOW_MODE_CURL"), std::string::npos) << text;

  const std::map<std::vector<std::string>, std::string> times{
      {{"--time", "0.25"}, "time = 0.25\n"},
      {{"--frame", "3"}, "time = 0.1\n"},
      {{"--fps", "24", "--frame", "6"}, "time = 0.25\n"},
  };
  for (const auto& [args, line] : times) {
    SCOPED_TRACE(args.front());
    EXPECT_NE(written(args).find(line), std::string::npos);
  }

  writeFile("saved.toml", text);
  for (const char* at : {"0.1,0.2", "0.6,0.45"}) {
    EXPECT_EQ(probe({"--preset", gradient.string(), "--probe", at}),
              probe({"--preset", (files_ / "saved.toml").string(), "--probe", at}));
  }
}

}  // namespace
