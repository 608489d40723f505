// PNG and OpenEXR files, atomic output and the image shader.
#include "host/image.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "host/objects.h"
#include "host/platform.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder of its own, so entries() can check exactly which files a call
// left behind, stray temporary files included.
class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates tests within one process and the process id separates test processes
    // running at the same time, so no two tests share a folder.
    static int counter = 0;
    dir_ = fs::temp_directory_path() / ("nimbara-image-test-" + std::to_string(host::processId()) +
                                        "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure here instead of throwing, so a file that
    // cannot be deleted does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Bare file names in whatever order the directory iterator gives. The tests compare against
  // lists of at most one name, so no sorting is needed; a longer expected list would need it.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

// A repeating ramp from 0 to scale inclusive with a period of 97 samples: sample 48 is scale / 2,
// sample 96 is scale and sample 97 is 0 again. The period is no multiple of 3 or 4 channels, so
// the channels of a pixel differ and a mix-up of channels or rows shows.
host::Image gradientImage(int32_t w, int32_t h, int32_t channels, double scale) {
  host::Image image(w, h, channels);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<float>(static_cast<double>(i % 97) / 96.0 * scale);
  }
  return image;
}

struct PngCase {
  int depth;
  int32_t channels;
};

// Combines the folder fixture with a parameter, so a TEST_P body can use both dir_ and GetParam().
class PngRoundTrip : public ImageFiles, public ::testing::WithParamInterface<PngCase> {};

TEST_P(PngRoundTrip, StoresQuantisedValues) {
  const PngCase c = GetParam();
  host::Image image = gradientImage(7, 5, c.channels, 1.0);
  // Out-of-range and NaN values are clamped, not wrapped.
  image.pixels[0] = -0.5f;
  // Samples 0 to 2 are the channels of the first pixel, so one pixel holds a value below the
  // range, one above it and a NaN.
  image.pixels[1] = 2.0f;
  image.pixels[2] = std::numeric_limits<float>::quiet_NaN();
  const fs::path file = dir_ / "a.png";
  std::string error;
  ASSERT_TRUE(host::writePng(file, image, host::PngOptions{c.depth}, error)) << error;

  host::ReadImage read;
  ASSERT_TRUE(host::readImage(file, read, error)) << error;
  EXPECT_TRUE(read.srgb);
  ASSERT_EQ(read.image.width, 7);
  ASSERT_EQ(read.image.height, 5);
  ASSERT_EQ(read.image.channels, c.channels);
  // The largest code of the chosen depth; a stored sample is an integer from 0 to this, read back
  // divided by it.
  const double levels = c.depth == 16 ? 65535.0 : 255.0;
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    double v = image.pixels[i];
    // Written as a negated comparison because every comparison with NaN is false: this sends NaN
    // to 0 along with the negatives, where v <= 0 would let it through.
    if (!(v > 0)) v = 0;
    if (v > 1) v = 1;
    // At 8 bits the sample 0.5 becomes 127.5, rounds to 128 and is read back as 128 / 255, about
    // 0.50196. The tolerance leaves room for float rounding only, as even a 16-bit step is about
    // 1.5e-5.
    const double expected = std::round(v * levels) / levels;
    ASSERT_NEAR(read.image.pixels[i], expected, 1e-7) << "sample " << i;
  }
  // The finished file must be the only entry, so no temporary file of the write is left.
  EXPECT_EQ(entries(), std::vector<std::string>{"a.png"});
}

// Both depths with and without a fourth channel, since the sample size and the channel count each
// change the row layout.
INSTANTIATE_TEST_SUITE_P(DepthsAndChannels, PngRoundTrip,
                         ::testing::Values(PngCase{8, 3}, PngCase{8, 4}, PngCase{16, 3},
                                           PngCase{16, 4}));

TEST_F(ImageFiles, ExrFloatKeepsValuesExactlyAndUnclamped) {
  // The scale of 3 puts most samples above 1, so a writer that clamped as for PNG would be
  // noticed.
  host::Image image = gradientImage(6, 4, 4, 3.0);
  image.pixels[0] = -2.5f;
  // Needs more significant bits than a half has, so the exact comparison below would fail if the
  // file were stored as half.
  image.pixels[5] = 1234.5678f;
  const fs::path file = dir_ / "a.exr";
  std::string error;
  ASSERT_TRUE(host::writeExr(file, image, host::ExrOptions{host::ExrPixelType::Float}, error))
      << error;
  host::ReadImage read;
  ASSERT_TRUE(host::readImage(file, read, error)) << error;
  EXPECT_FALSE(read.srgb);
  ASSERT_EQ(read.image.width, 6);
  ASSERT_EQ(read.image.height, 4);
  ASSERT_EQ(read.image.channels, 4);
  // Exact equality works because the image holds no NaN, which would not equal itself.
  EXPECT_EQ(read.image.pixels, image.pixels);
}

TEST_F(ImageFiles, ExrHalfRoundsToHalfPrecision) {
  host::Image image = gradientImage(5, 3, 3, 2.0);
  image.pixels[0] = 0.5f;     // exact in half
  image.pixels[1] = -3.0f;    // exact in half
  image.pixels[2] = 1000.0f;  // exact in half, far above 1
  const fs::path file = dir_ / "a.exr";
  std::string error;
  ASSERT_TRUE(host::writeExr(file, image, host::ExrOptions{host::ExrPixelType::Half}, error))
      << error;
  host::ReadImage read;
  ASSERT_TRUE(host::readImage(file, read, error)) << error;
  ASSERT_EQ(read.image.pixels.size(), image.pixels.size());
  EXPECT_EQ(read.image.pixels[0], 0.5f);
  EXPECT_EQ(read.image.pixels[1], -3.0f);
  EXPECT_EQ(read.image.pixels[2], 1000.0f);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    // A half has 11 significant bits, so rounding moves a normal value by at most 1 part in 2048,
    // about 4.9e-4, within the relative 1e-3. The absolute 1e-4 covers samples at or near 0, where
    // the relative part vanishes.
    EXPECT_NEAR(read.image.pixels[i], image.pixels[i], std::fabs(image.pixels[i]) * 1e-3 + 1e-4);
  }
}

TEST_F(ImageFiles, FailedWriteLeavesNoFileAndKeepsTheOldOne) {
  const fs::path file = dir_ / "out.png";
  std::string error;
  // A writer that produces part of a file and then fails.
  const auto failing = [](const fs::path& tmp, std::string& err) {
    // The unnamed stream closes at the end of the statement, so the partial file is on disk and no
    // longer open when the failure is returned.
    std::ofstream(tmp) << "partial";
    err = "disk full";
    return false;
  };
  EXPECT_FALSE(host::writeFileAtomic(file, failing, error));
  // The writer's own message has to reach the caller unchanged.
  EXPECT_EQ(error, "disk full");
  EXPECT_TRUE(entries().empty());

  // Now a target exists: the same failure must leave both its name and its content as they were.
  std::ofstream(file) << "previous";
  EXPECT_FALSE(host::writeFileAtomic(file, failing, error));
  EXPECT_EQ(entries(), std::vector<std::string>{"out.png"});
  std::string content;
  std::ifstream(file) >> content;  // closed again: Windows cannot replace an open file
  EXPECT_EQ(content, "previous");

  // The writer sees a temporary name beside the target, never the target itself.
  fs::path seen;
  ASSERT_TRUE(host::writeFileAtomic(
      file,
      [&](const fs::path& tmp, std::string&) {
        // Keeps the name the writer was given, to compare it with the target after the call.
        seen = tmp;
        std::ofstream(tmp) << "new";
        return true;
      },
      error))
      << error;
  // A name in the same folder is on the same filesystem, which a rename onto the target relies on.
  EXPECT_EQ(seen.parent_path(), file.parent_path());
  EXPECT_NE(seen, file);
  EXPECT_EQ(entries(), std::vector<std::string>{"out.png"});
}

TEST_F(ImageFiles, WritesIntoMissingFolderFailWithoutLeavingFiles) {
  const host::Image image = gradientImage(2, 2, 3, 1.0);
  std::string error;
  EXPECT_FALSE(host::writePng(dir_ / "missing" / "a.png", image, {}, error));
  // The message has to contain the path, so that the user can tell which folder is wrong.
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  EXPECT_FALSE(host::writeExr(dir_ / "missing" / "a.exr", image, {}, error));
  EXPECT_TRUE(entries().empty());
}

TEST_F(ImageFiles, CheckWritable) {
  std::string error;
  EXPECT_TRUE(host::checkWritable(dir_ / "a.png", error)) << error;
  EXPECT_TRUE(entries().empty());  // the probe file is gone again
  EXPECT_FALSE(host::checkWritable(dir_ / "missing" / "a.png", error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  // The name looks like an image file, but the path is a folder, so the extension alone must not
  // make it acceptable.
  fs::create_directory(dir_ / "sub.png");
  EXPECT_FALSE(host::checkWritable(dir_ / "sub.png", error));
  EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
#if !defined(_WIN32)     // a read-only attribute does not stop new files in a Windows folder
  if (geteuid() != 0) {  // root writes into read-only folders anyway
    fs::create_directory(dir_ / "ro");
    // Owner may list and enter the folder but not create files in it.
    fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(host::checkWritable(dir_ / "ro" / "a.png", error));
    EXPECT_NE(error.find("not writable"), std::string::npos) << error;
    // Gives write permission back before TearDown, which could not delete anything inside the
    // folder without it.
    fs::permissions(dir_ / "ro", fs::perms::owner_all);
  }
#endif
}

TEST_F(ImageFiles, ReadErrorsNameTheFile) {
  host::ReadImage read;
  std::string error;
  EXPECT_FALSE(host::readImage(dir_ / "none.png", read, error));
  EXPECT_NE(error.find("none.png"), std::string::npos) << error;

  // The extension says PNG and the content does not, so this error has to come from looking at the
  // content.
  std::ofstream(dir_ / "junk.png") << "not an image at all";
  EXPECT_FALSE(host::readImage(dir_ / "junk.png", read, error));
  EXPECT_NE(error.find("not a PNG or OpenEXR"), std::string::npos) << error;

  // A PNG cut short.
  ASSERT_TRUE(host::writePng(dir_ / "whole.png", gradientImage(64, 64, 3, 1.0), {}, error));
  const auto size = fs::file_size(dir_ / "whole.png");
  fs::copy_file(dir_ / "whole.png", dir_ / "cut.png");
  // Even the smallest PNG is several times longer than its signature, so half the file is still
  // recognised as PNG and the failure comes from the missing data.
  fs::resize_file(dir_ / "cut.png", size / 2);
  EXPECT_FALSE(host::readImage(dir_ / "cut.png", read, error));
  EXPECT_NE(error.find("cut.png"), std::string::npos) << error;
}

TEST(FormatFromExtension, PicksByExtensionIgnoringCase) {
  host::ImageFormat f{};
  EXPECT_TRUE(host::formatFromExtension("a/b.PNG", f));
  EXPECT_EQ(f, host::ImageFormat::Png);
  EXPECT_TRUE(host::formatFromExtension("b.exr", f));
  EXPECT_EQ(f, host::ImageFormat::Exr);
  EXPECT_FALSE(host::formatFromExtension("b.jpg", f));
  // A bare "png" is a file name without an extension, so it must not be taken for a format.
  EXPECT_FALSE(host::formatFromExtension("png", f));
}

// ---------------------------------------------------------------------------------------
// The image shader

// 2x2 texels: (0,0)=0, (1,0)=1, (0,1)=2, (1,1)=3 in the red channel; green is 10x red.
host::Image twoByTwo() {
  host::Image image(2, 2, 3);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 2; ++x) {
      float* p = image.at(x, y);
      // Numbers the texels row by row: x = 1, y = 1 gives 1 * 2 + 1 = 3. Distinct values make a
      // swap of u and v, or of rows, visible in the result.
      p[0] = static_cast<float>(y * 2 + x);
      p[1] = p[0] * 10;
      p[2] = 0;
    }
  }
  return image;
}

// Samples with a context that is zero except for the position, whose x and y carry u and v. It
// does not prepare the node, so a test that depends on the render setup must call prepareRender
// first.
HostVector sampleAt(HostNode* node, double u, double v) {
  HostSampleContext c{};
  c.position = HostVector{u, v, 0};
  return host::sample(node, &c);
}

struct FilterCase {
  double u, v;
  double red;
};

class ImageShaderFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ImageShaderFilter, BilinearWithRepeat) {
  // The false marks the pixels as not sRGB, so the samples are plain blends of the stored numbers.
  host::NodePtr node(
      host::createBuiltinShaderNode(HOST_SHADER_IMAGE, host::makeImageShader(twoByTwo(), false)));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type, HOST_SHADER_IMAGE);
  const FilterCase c = GetParam();
  const HostVector s = sampleAt(node.get(), c.u, c.v);
  EXPECT_NEAR(s.x, c.red, 1e-12) << "u=" << c.u << " v=" << c.v;
  EXPECT_NEAR(s.y, c.red * 10, 1e-11);
}

// The expected values follow from the texel position u * 2 - 0.5. For u = 0.375 that is 0.25, a
// quarter of the way from texel 0 to texel 1. For u = 0 it is -0.5, halfway between texel -1,
// which wraps to texel 1, and texel 0, so red is 0.5. Whole periods drop out: 3.75 and -1.25 both
// act as 0.75.
INSTANTIATE_TEST_SUITE_P(
    TwoByTwo, ImageShaderFilter,
    ::testing::Values(
        // Texel centres give the texels.
        FilterCase{0.25, 0.25, 0}, FilterCase{0.75, 0.25, 1}, FilterCase{0.25, 0.75, 2},
        FilterCase{0.75, 0.75, 3},
        // Halfway between centres: the mean.
        FilterCase{0.5, 0.25, 0.5}, FilterCase{0.25, 0.5, 1}, FilterCase{0.5, 0.5, 1.5},
        // A quarter of the way from texel 0 to texel 1.
        FilterCase{0.375, 0.25, 0.25},
        // The edges blend with the opposite side.
        FilterCase{0.0, 0.25, 0.5}, FilterCase{1.0, 0.25, 0.5}, FilterCase{0.25, 0.0, 1},
        FilterCase{0.0, 0.0, 1.5},
        // Repeat: whole periods away, negative too.
        FilterCase{1.25, 0.25, 0}, FilterCase{-0.25, 0.25, 1}, FilterCase{3.75, -1.25, 3},
        FilterCase{1e12 + 0.25, 0.25, 0},
        // A coordinate that is no number counts as 0 rather than indexing anywhere.
        FilterCase{std::numeric_limits<double>::quiet_NaN(), 0.25, 0.5}));

// The node is sampled without any preparation, and sRGB pixels are decoded in that state too. With
// a single texel every position gives the same colour, so no filtering enters the result.
TEST(ImageShader, PngIsDecodedFromSrgb) {
  host::Image image(1, 1, 3);
  image.pixels = {0.5f, 1.0f, 0.0f};
  host::NodePtr node(
      host::createBuiltinShaderNode(HOST_SHADER_IMAGE, host::makeImageShader(image, true)));
  const HostVector s = sampleAt(node.get(), 0.3, 0.6);
  EXPECT_NEAR(s.x, host::srgbToLinear(0.5), 1e-7);
  EXPECT_NEAR(s.y, 1.0, 1e-7);
  EXPECT_NEAR(s.z, 0.0, 1e-12);
}

// sRGB pixels are decoded only for a render in a linear workflow with the sRGB profile; the
// latest preparation decides. Linear pixels are never converted.
TEST(ImageShader, DecodesSrgbOnlyForLinearWorkflowRenders) {
  // Of the six rows only the first is decoded: each of the others lacks sRGB pixels, the linear
  // workflow or profile 0.
  const struct {
    bool srgb, linearWorkflow;
    int32_t colorProfile;
    bool decoded;
  } cases[] = {
      {true, true, 0, true},   {true, false, 0, false}, {true, true, 1, false},
      {true, false, 2, false}, {false, true, 0, false}, {false, false, 0, false},
  };
  // Values as any source may hold them, and levels of an 8- and a 16-bit PNG.
  const std::vector<std::vector<float>> pixelSets = {
      {0.5f, 0.2f, 1.0f},
      {static_cast<float>(153 / 255.0), static_cast<float>(7 / 255.0), 1.0f},
      {static_cast<float>(40000 / 65535.0), 0.0f, static_cast<float>(1 / 65535.0)}};
  for (const std::vector<float>& pixels : pixelSets) {
    host::Image image(1, 1, 3);
    image.pixels = pixels;
    // Rounded to float because the comparisons below are exact: the shader has to return the float
    // nearest to the decoded value, not just something close.
    const auto decode = [](float v) { return static_cast<float>(host::srgbToLinear(v)); };
    const HostVector decoded{decode(pixels[0]), decode(pixels[1]), decode(pixels[2])};
    const HostVector stored{pixels[0], pixels[1], pixels[2]};
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "pixels " << pixels[0] << ", srgb " << c.srgb << ", linear workflow "
                   << c.linearWorkflow << ", profile " << c.colorProfile);
      host::NodePtr node(
          host::createBuiltinShaderNode(HOST_SHADER_IMAGE, host::makeImageShader(image, c.srgb)));
      host::Document doc;
      doc.linearWorkflow = c.linearWorkflow;
      doc.colorProfile = c.colorProfile;
      // Built after both document settings are in place, since the setup is derived from them.
      HostRenderSetup rs = host::renderSetupForDocument(doc);
      ASSERT_EQ(host::prepareRender(node.get(), &rs), HOST_INITRENDER_OK);
      const HostVector s = sampleAt(node.get(), 0.3, 0.6);
      const HostVector& want = c.decoded ? decoded : stored;
      EXPECT_EQ(s.x, want.x);
      EXPECT_EQ(s.y, want.y);
      EXPECT_EQ(s.z, want.z);
      host::releaseRender(node.get());

      // A later render with the other setting sees the pixels its way.
      doc.linearWorkflow = !c.linearWorkflow;
      rs = host::renderSetupForDocument(doc);
      ASSERT_EQ(host::prepareRender(node.get(), &rs), HOST_INITRENDER_OK);
      const bool decodedNow = c.srgb && doc.linearWorkflow && c.colorProfile == 0;
      EXPECT_EQ(sampleAt(node.get(), 0.3, 0.6).x, decodedNow ? decoded.x : stored.x);
      host::releaseRender(node.get());
    }
  }
}

TEST_F(ImageFiles, ImageShaderReadsFilesWhenMade) {
  std::string error;
  ASSERT_TRUE(host::writeExr(dir_ / "t.exr", twoByTwo(), {host::ExrPixelType::Float}, error));
  host::NodePtr exr(host::createImageShaderNode(dir_ / "t.exr", error));
  ASSERT_NE(exr, nullptr) << error;
  // The centre of texel (1,1), whose red is 3; a clamped or sRGB-decoded value would differ.
  EXPECT_NEAR(sampleAt(exr.get(), 0.75, 0.75).x, 3.0, 1e-12);  // EXR: linear as it is

  host::Image png(1, 1, 3);
  png.pixels = {0.5f, 0.5f, 0.5f};
  ASSERT_TRUE(host::writePng(dir_ / "t.png", png, {}, error));
  host::NodePtr pngNode(host::createImageShaderNode(dir_ / "t.png", error));
  ASSERT_NE(pngNode, nullptr) << error;
  // Expects 128 / 255 rather than 0.5: with default options the file has 8 bits, and 0.5 * 255 =
  // 127.5 is stored as 128 before the shader decodes it.
  EXPECT_NEAR(sampleAt(pngNode.get(), 0.5, 0.5).x, host::srgbToLinear(128.0 / 255.0), 1e-6);

  // The file is read once: removing it afterwards changes nothing.
  fs::remove(dir_ / "t.exr");
  EXPECT_NEAR(sampleAt(exr.get(), 0.25, 0.75).x, 2.0, 1e-12);
}

TEST_F(ImageFiles, ImageShaderOnMissingOrBadFileIsAnError) {
  std::string error;
  EXPECT_EQ(host::createImageShaderNode(dir_ / "missing.png", error), nullptr);
  EXPECT_NE(error.find("missing.png"), std::string::npos) << error;
  std::ofstream(dir_ / "bad.exr") << "garbage";
  // Emptied so that the text checked below can only come from the next call.
  error.clear();
  EXPECT_EQ(host::makeImageShader(dir_ / "bad.exr", error), nullptr);
  EXPECT_NE(error.find("bad.exr"), std::string::npos) << error;
}

}  // namespace
