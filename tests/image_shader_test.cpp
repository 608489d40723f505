// The image shader holds a picture's samples as its file stores them and samples them exactly
// as it sampled the float image it used to hold; it decodes sRGB pictures under the same
// colour handling as the render's other colours.
#include <png.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/image.h"
#include "host/platform.h"
#include "module_fixture.h"

namespace fs = std::filesystem;

namespace {

using nbtest::SameBits;

// Each test gets a directory of its own: the process id keeps concurrent runs apart, and the
// counter keeps apart the tests within one process.
class ImageShaderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ =
        fs::temp_directory_path() / ("nimbara-image-shader-" + std::to_string(host::processId()) +
                                     "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload taking an error code does not throw, so a directory that cannot be removed does
    // not fail the test.
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

// The name becomes the file's stem, so it must be unique within a table, and depth and colour type
// must be a pair that PNG allows.
struct PngKind {
  const char* name;
  int depth;
  int colorType;
  bool interlaced;
  bool transparent;  // a tRNS chunk
};

// Writes a small PNG of the kind with pseudo-random samples.
fs::path writeKind(const fs::path& dir, const PngKind& kind, uint32_t width, uint32_t height) {
  const fs::path file = dir / (std::string(kind.name) + ".png");
  FILE* f = std::fopen(file.string().c_str(), "wb");
  EXPECT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here with a nonzero result. The branch then releases
  // both structures and closes the file, and the caller still gets the path.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng failed writing " << kind.name;
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return file;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, kind.depth, kind.colorType,
               kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  if (kind.colorType == PNG_COLOR_TYPE_PALETTE) {
    // One entry for every index the depth can express, 4 at depth 2 and 256 at depth 8, so random
    // sample bytes never index past the palette. The casts wrap: entry 7 has red 259, stored as 3.
    for (int i = 0; i < (1 << kind.depth); ++i) {
      palette.push_back({static_cast<png_byte>(i * 37), static_cast<png_byte>(255 - i * 11),
                         static_cast<png_byte>(i * 101)});
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  // A tRNS chunk means different things by colour type: palette pictures take these alphas for
  // their first four entries and leave the rest opaque, while grey and RGB pictures take the key
  // below, the one colour that is transparent.
  png_byte alphas[4] = {0, 128, 255, 7};
  png_color_16 key{};
  key.red = key.green = key.blue = key.gray = 1;
  if (kind.transparent) png_set_tRNS(png, info, alphas, 4, &key);
  png_write_info(png, info);
  // The fixed seed gives the same bytes on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  // This counts packed samples: 13 pixels take 2 bytes at depth 1 in grey and 104 bytes as 16-bit
  // RGBA.
  const size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<std::vector<png_byte>> rows(height, std::vector<png_byte>(rowBytes));
  std::vector<png_bytep> pointers;
  for (auto& row : rows) {
    for (png_byte& b : row) b = static_cast<png_byte>(random());
    pointers.push_back(row.data());
  }
  // Takes all rows at once because libpng then makes the Adam7 passes itself; an interlaced
  // picture needs each row in several passes.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return file;
}

// Samples of the two shaders at the same positions, unprepared and after preparations that
// decode and that do not, are the same to the bit.
void expectSameSamples(const fs::path& file) {
  SCOPED_TRACE(file.filename().string());
  std::string error;
  host::NodePtr fromFile(host::createImageShaderNode(file, error));
  ASSERT_NE(fromFile, nullptr) << error;
  host::ReadImage read;
  ASSERT_TRUE(host::readImage(file, read, error)) << error;
  // The reference side: the same file decoded to a float image first, with the sRGB flag the
  // reader found.
  host::NodePtr fromImage(host::createBuiltinShaderNode(
      HOST_SHADER_IMAGE, host::makeImageShader(read.image, read.srgb)));
  ASSERT_NE(fromImage, nullptr);

  // The generator is shared by all three rounds of comparison, so each round draws new positions.
  // The range reaches beyond 0 to 1 on both sides, which covers coordinates outside the picture.
  std::mt19937 random(11);
  std::uniform_real_distribution<double> coordinate(-2.0, 3.0);
  const auto compare = [&] {
    // Of every four positions, one has u on a texel centre, one has v on a texel edge and two are
    // random. For a 13×7 picture, i = 20 gives u = 5.5/13 and i = 21 gives v = 5/7.
    for (int i = 0; i < 400; ++i) {
      // Texel centres and edges as well as anywhere.
      const double u =
          i % 4 == 0 ? (i / 4 % read.image.width + 0.5) / read.image.width : coordinate(random);
      const double v =
          i % 4 == 1 ? (i / 4 % read.image.height) / double(read.image.height) : coordinate(random);
      HostSampleContext a = nbtest::Context(u, v), b = nbtest::Context(u, v);
      const HostVector ca = host::sample(fromFile.get(), &a);
      const HostVector cb = host::sample(fromImage.get(), &b);
      // A failure here leaves only the lambda, so the later rounds still run.
      ASSERT_TRUE(SameBits(ca, cb)) << u << "," << v << ": " << ca.x << " " << ca.y << " " << ca.z
                                    << " vs " << cb.x << " " << cb.y << " " << cb.z;
    }
  };
  compare();  // unprepared: sRGB pictures decode
  for (const bool linear : {true, false}) {
    host::Document doc;
    doc.linearWorkflow = linear;
    HostRenderSetup setup = host::renderSetupForDocument(doc);
    host::prepareRender(fromFile.get(), &setup);
    host::prepareRender(fromImage.get(), &setup);
    compare();
    // Both nodes are released before the next round prepares them again with the other setting.
    host::releaseRender(fromFile.get());
    host::releaseRender(fromImage.get());
  }
}

TEST_F(ImageShaderFiles, SamplesOfEveryPngKindAreThoseOfTheFloatImage) {
  const PngKind kinds[] = {
      {"rgb8", 8, PNG_COLOR_TYPE_RGB, false, false},
      {"rgba8", 8, PNG_COLOR_TYPE_RGB_ALPHA, false, false},
      {"rgb16", 16, PNG_COLOR_TYPE_RGB, false, false},
      {"rgba16", 16, PNG_COLOR_TYPE_RGB_ALPHA, false, false},
      {"grey8", 8, PNG_COLOR_TYPE_GRAY, false, false},
      {"grey16-transparent", 16, PNG_COLOR_TYPE_GRAY, false, true},
      {"grey-alpha8", 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, false},
      {"grey-alpha16", 16, PNG_COLOR_TYPE_GRAY_ALPHA, false, false},
      {"grey1", 1, PNG_COLOR_TYPE_GRAY, false, false},
      {"grey4-interlaced", 4, PNG_COLOR_TYPE_GRAY, true, false},
      {"palette2", 2, PNG_COLOR_TYPE_PALETTE, false, false},
      {"palette8-transparent", 8, PNG_COLOR_TYPE_PALETTE, false, true},
      {"rgb8-transparent-interlaced", 8, PNG_COLOR_TYPE_RGB, true, true},
      {"rgba16-interlaced", 16, PNG_COLOR_TYPE_RGB_ALPHA, true, false},
  };
  // A width of 13 makes rows of packed samples end inside a byte: 13 bits at depth 1, 52 at depth
  // 4. A failed assertion leaves only that call, so the remaining kinds are still compared.
  for (const PngKind& kind : kinds) expectSameSamples(writeKind(dir_, kind, 13, 7));
}

TEST_F(ImageShaderFiles, SamplesOfOpenExrFilesAreThoseOfTheFloatImage) {
  std::mt19937 random(5);
  // Includes negative values and values far above 1, which both EXR types can hold. Rounding to
  // half does no harm, as both shaders read the written file and neither is compared with this
  // image.
  std::uniform_real_distribution<float> value(-0.5f, 40.0f);
  for (const int32_t channels : {3, 4}) {
    for (const host::ExrPixelType type : {host::ExrPixelType::Half, host::ExrPixelType::Float}) {
      host::Image image(11, 6, channels);
      for (float& p : image.pixels) p = value(random);
      const fs::path file =
          dir_ / ("exr" + std::to_string(channels) +
                  (type == host::ExrPixelType::Half ? "-half" : "-float") + ".exr");
      std::string error;
      ASSERT_TRUE(host::writeExr(file, image, {type}, error)) << error;
      expectSameSamples(file);
    }
  }
}

// The samples as the files store them, and the cap on what they may take.
TEST_F(ImageShaderFiles, SamplesKeepTheFilesTypeUpToTheCap) {
  struct Case {
    fs::path file;
    host::ImageSamples::Type type;
    size_t bytesPerSample;
  };
  host::Image image(5, 3, 4);
  // The 60 values run from 0 to 59/64, so none is clamped in the PNG files.
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<float>(i) / 64;
  std::string error;
  ASSERT_TRUE(host::writePng(dir_ / "a8.png", image, {8}, error)) << error;
  ASSERT_TRUE(host::writePng(dir_ / "a16.png", image, {16}, error)) << error;
  ASSERT_TRUE(host::writeExr(dir_ / "a-half.exr", image, {host::ExrPixelType::Half}, error));
  ASSERT_TRUE(host::writeExr(dir_ / "a-float.exr", image, {host::ExrPixelType::Float}, error));
  const Case cases[] = {{dir_ / "a8.png", host::ImageSamples::Type::U8, 1},
                        {dir_ / "a16.png", host::ImageSamples::Type::U16, 2},
                        {dir_ / "a-half.exr", host::ImageSamples::Type::Half, 2},
                        {dir_ / "a-float.exr", host::ImageSamples::Type::Float, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    host::ImageSamples samples;
    ASSERT_TRUE(host::readImageSamples(c.file, samples, error)) << error;
    EXPECT_EQ(samples.type, c.type);
    EXPECT_EQ(samples.width, 5);
    EXPECT_EQ(samples.height, 3);
    // The image was written with four channels, but only 45 samples are expected, three per pixel:
    // alpha is not kept. Adding the sizes avoids having to know which vector each type fills.
    EXPECT_EQ(samples.u8.size() + samples.u16.size() + samples.f32.size(), 5u * 3 * 3);
    // Exactly the samples' bytes fit under the cap; one byte less does not.
    const uint64_t bytes = 5 * 3 * 3 * c.bytesPerSample;
    EXPECT_TRUE(host::readImageSamples(c.file, samples, error, bytes)) << error;
    EXPECT_FALSE(host::readImageSamples(c.file, samples, error, bytes - 1));
    // The message must name the bytes needed, not the cap that was given.
    EXPECT_NE(error.find("take " + std::to_string(bytes) + " bytes as"), std::string::npos)
        << error;
    EXPECT_NE(error.find(c.file.string()), std::string::npos) << error;
  }
}

// Linked as the flow shader, an sRGB picture is decoded under the same colour handling as the
// overlay colour: linear workflow and profile 0, unless the render's colour space keeps
// colours as they are.
class ImageShaderColourSpace : public nbtest::ModuleTest {
 protected:
  void TearDown() override {
    nbtest::ModuleTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Linked-shader flow at strength 1: the band value is the linked shader's green.
  HostVector colourWith(HostNode* linked, host::Document& doc) {
    // A new node for each call, so nothing prepared under one document reaches the next.
    HostNode* node = createNimbara();
    nbtest::MakePlain(*node);
    node->container.setInt32(NIMBARA_FLOW_MODE, NIMBARA_FLOW_MODE_SHADER);
    node->container.setFloat(NIMBARA_FLOW_STRENGTH, 1);
    node->container.setLink(NIMBARA_FLOW_SHADER, linked);
    EXPECT_EQ(prepare(node, doc), 0);
    const HostVector c = sampleAt(node, 0.3, 0.6);
    host::releaseRender(node);
    return c;
  }

  // The process id alone is enough while a single test uses this fixture; the test creates the
  // directory itself.
  fs::path dir_ = fs::temp_directory_path() /
                  ("nimbara-image-colour-space-" + std::to_string(host::processId()));
};

TEST_F(ImageShaderColourSpace, FollowsTheQueryOfTheOtherColours) {
  fs::create_directories(dir_);
  // 0.6 falls exactly on a level at 8 bits (153) and at 16 bits (39321), so writing the PNG does
  // not round the green.
  const double stored = 153.0 / 255.0;
  host::Image png(1, 1, 3);
  // Red and blue differ from green, so a flow that read another channel would give a different
  // value.
  png.pixels = {0.1f, static_cast<float>(stored), 0.9f};
  std::string error;
  ASSERT_TRUE(host::writePng(dir_ / "green.png", png, {}, error)) << error;
  HostNode* image = adopt(host::createImageShaderNode(dir_ / "green.png", error));
  ASSERT_NE(image, nullptr) << error;
  // Two references for the band's green: this one holds 0.6 as stored, the other its linear value,
  // about 0.319.
  HostNode* stays = adopt(host::createShader(HOST_SHADER_COLOR));
  stays->container.setVector(host::kColorShaderColor, {0, stored, 0});
  HostNode* decoded = adopt(host::createShader(HOST_SHADER_COLOR));
  decoded->container.setVector(host::kColorShaderColor,
                               {0, host::srgbToLinear(static_cast<float>(stored)), 0});
  const struct {
    const char* name;
    HostColorSpace* space;
    bool decoded;
  } cases[] = {{"sRGB", host::srgbColorSpace(), true},
               {"a space that keeps colours", host::linearColorSpace(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::Document doc;
    // Workflow and profile are the same in both cases, so only the colour space decides whether
    // the picture is decoded.
    doc.linearWorkflow = true;
    doc.colorProfile = 0;
    doc.colorSpace = c.space;
    const HostVector fromImage = colourWith(image, doc);
    // The reference passes through the same flow node setup, so whatever the node does to the
    // linked green applies to both sides.
    const HostVector expected = colourWith(c.decoded ? decoded : stays, doc);
    nbtest::ExpectColor(fromImage, expected, 1e-7);
  }
}

}  // namespace
