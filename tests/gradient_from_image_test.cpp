// --gradient-from-image: the band gradient from a picture's latitude profile, which raw-latitude
// bands without flow give back as the rendered map's row means.
#include <cmath>
#include <cstdint>

#include "cli_fixture.h"
#include "host/image.h"
#include "host/objects.h"

namespace {

using nbtest::lines;
using nbtest::Result;
namespace fs = std::filesystem;

// The mean colour of each row, top first.
std::vector<HostVector> rowMeans(const host::Image& image) {
  std::vector<HostVector> means;
  for (int32_t y = 0; y < image.height; ++y) {
    double r = 0, g = 0, b = 0;
    for (int32_t x = 0; x < image.width; ++x) {
      const float* px = image.at(x, y);
      r += px[0], g += px[1], b += px[2];
    }
    means.push_back(HostVector{r / image.width, g / image.width, b / image.width});
  }
  return means;
}

void expectSameProfile(const std::vector<HostVector>& got, const std::vector<HostVector>& want,
                       double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t y = 0; y < got.size(); ++y) {
    EXPECT_NEAR(got[y].x, want[y].x, tolerance) << "row " << y;
    EXPECT_NEAR(got[y].y, want[y].y, tolerance) << "row " << y;
    EXPECT_NEAR(got[y].z, want[y].z, tolerance) << "row " << y;
  }
}

// The gradient positions of the knots in a preset that --write-preset printed.
std::vector<double> knotPositions(const std::string& preset) {
  std::vector<double> positions;
  for (const std::string& line : lines(preset)) {
    if (line.rfind("position = ", 0) == 0) positions.push_back(std::stod(line.substr(11)));
  }
  return positions;
}

class GradientFromImage : public nbtest::RenderCli {
 protected:
  // A picture whose pixels vary along the rows as well, so that no pixel is its row's mean.
  static host::Image scatteredPicture(int32_t width, int32_t height) {
    host::Image image(width, height, 3);
    uint32_t state = 12345;
    for (float& v : image.pixels) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    }
    return image;
  }

  fs::path writePicture(const std::string& name, const host::Image& image, int pngDepth) {
    const fs::path file = files_ / name;
    std::string error;
    const bool ok = file.extension() == ".exr"
                        ? host::writeExr(file, image, {host::ExrPixelType::Float}, error)
                        : host::writePng(file, image, {pngDepth}, error);
    EXPECT_TRUE(ok) << error;
    return file;
  }
};

struct Reproduction {
  const char* name;
  const char* picture;  // .png or .exr
  int pngDepth;
  const char* linearWorkflow;
};

class GradientFromImageReproduces : public GradientFromImage,
                                    public ::testing::WithParamInterface<Reproduction> {};

// One knot per row (the default 64 knots exceed the 24 rows), so every row mean comes back
// to within the 16-bit output's rounding, under either workflow. An EXR holds linear values:
// its mean is the knot's decoded colour, and the EXR output gives it back as such.
TEST_P(GradientFromImageReproduces, RowMeansComeBack) {
  const Reproduction& c = GetParam();
  const fs::path picture = writePicture(c.picture, scatteredPicture(7, 24), c.pngDepth);
  const bool exr = picture.extension() == ".exr";
  const std::string output = exr ? "map.exr" : "map.png";
  // The latitude preset's own gradient comes first and is replaced.
  std::vector<std::string> args{"--preset",
                                latitudePreset().string(),
                                "--gradient-from-image",
                                picture.string(),
                                "--linear-workflow",
                                c.linearWorkflow,
                                "--size",
                                "7x24",
                                "-q",
                                "-o",
                                output};
  const std::vector<std::string> encoding = exr ? std::vector<std::string>{"--exr-type", "float"}
                                                : std::vector<std::string>{"--depth", "16"};
  args.insert(args.end(), encoding.begin(), encoding.end());
  const Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const double tolerance = exr ? 1e-6 : 0.51 / 65535;
  expectSameProfile(rowMeans(readBack(work_ / output)), rowMeans(readBack(picture)), tolerance);
}

INSTANTIATE_TEST_SUITE_P(Cases, GradientFromImageReproduces,
                         ::testing::Values(Reproduction{"Png8Linear", "p.png", 8, "on"},
                                           Reproduction{"Png8AsStored", "p.png", 8, "off"},
                                           Reproduction{"Png16Linear", "p.png", 16, "on"},
                                           Reproduction{"ExrLinear", "p.exr", 8, "on"}),
                         [](const auto& c) { return std::string(c.param.name); });

// A profile of three straight pieces, bending at rows 9 and 25 of 40: the first knot beyond
// the two ends goes to the sharper bend (row 9), the next to the other, and four knots then
// give the whole profile back.
TEST_F(GradientFromImage, KnotsGoWhereTheProfileBends) {
  host::Image image(1, 40, 3);
  for (int32_t y = 0; y < 40; ++y) {
    const int level = y <= 9 ? 10 + 20 * y : y <= 25 ? 190 - 10 * (y - 9) : 30 + 5 * (y - 25);
    float* px = image.at(0, y);
    px[0] = static_cast<float>(level / 255.0);
    px[1] = static_cast<float>((255 - level) / 255.0);
    px[2] = static_cast<float>(128 / 255.0);
  }
  const fs::path picture = writePicture("bends.png", image, 8);
  const auto positions = [&](const std::string& knots) {
    const Result r = run({"--gradient-from-image", picture.string(), "--gradient-knots", knots,
                          "--write-preset", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    return knotPositions(r.out);
  };
  EXPECT_EQ(positions("2"), (std::vector<double>{0.5 / 40, 39.5 / 40}));
  EXPECT_EQ(positions("3"), (std::vector<double>{0.5 / 40, 9.5 / 40, 39.5 / 40}));
  EXPECT_EQ(positions("4"), (std::vector<double>{0.5 / 40, 9.5 / 40, 25.5 / 40, 39.5 / 40}));

  const Result r = run({"--set", "NIMBARA_BAND_MODE=latitude", "--gradient-from-image",
                        picture.string(), "--gradient-knots", "4", "--linear-workflow", "off",
                        "--size", "3x40", "--depth", "16", "-q", "-o", "map.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectSameProfile(rowMeans(readBack(work_ / "map.png")), rowMeans(image), 0.51 / 65535);
}

// Settings apply in command-line order: a preset's gradient after the option replaces the
// picture's.
TEST_F(GradientFromImage, ALaterGradientReplacesIt) {
  const fs::path picture = writePicture("p.png", scatteredPicture(4, 8), 8);
  const std::string preset = latitudePreset().string();
  EXPECT_EQ(
      probe({"--gradient-from-image", picture.string(), "--preset", preset, "--probe", "0.5,0.3"}),
      probe({"--preset", preset, "--probe", "0.5,0.3"}));
}

struct BadInput {
  const char* name;
  std::vector<std::string> args;  // @files: the test's files folder
  const char* message;
};

class GradientFromImageBadInput : public GradientFromImage,
                                  public ::testing::WithParamInterface<BadInput> {};

TEST_P(GradientFromImageBadInput, IsRefused) {
  writeFile("text.png", "not a picture");
  expectBadInput(run(expandPaths(GetParam().args)), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GradientFromImageBadInput,
    ::testing::Values(
        BadInput{"NoPicture", {"--gradient-from-image", "@files/missing.png"}, "missing.png"},
        BadInput{"NotAPicture", {"--gradient-from-image", "@files/text.png"}, "text.png"},
        BadInput{"OneKnot",
                 {"--gradient-from-image", "@files/text.png", "--gradient-knots", "1"},
                 "--gradient-knots '1': expected a whole number from 2 to 65536"},
        BadInput{"KnotsNotANumber",
                 {"--gradient-from-image", "@files/text.png", "--gradient-knots", "many"},
                 "--gradient-knots 'many'"},
        BadInput{"KnotsWithoutPicture",
                 {"--gradient-knots", "8"},
                 "--gradient-knots requires --gradient-from-image"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
