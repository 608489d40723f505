// An image linked as the flow shader is seen in the render's colour handling: with the linear
// workflow off it pulls v exactly as a colour shader of the same stored value does.

#include <filesystem>
#include <string>
#include <vector>

#include "host/image.h"
#include "host/platform.h"
#include "module_fixture.h"
#include "support/module_helpers.h"

using namespace nbtest;
namespace fs = std::filesystem;

namespace {

class ImageFlowTest : public ModuleTest {
 protected:
  void adjustTable(HostTable& t) override { RecordGradientLookups(t); }

  void TearDown() override {
    ModuleTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Linked-shader flow at strength 1 without a fold: v' is the linked shader's green.
  double vPrimeWith(HostNode* linked, host::Document& doc) {
    HostNode* node = createNimbara();
    MakePlain(*node);
    node->container.setInt32(NIMBARA_FLOW_MODE, 1);
    node->container.setFloat(NIMBARA_FLOW_STRENGTH, 1);
    node->container.setLink(NIMBARA_FLOW_SHADER, linked);
    EXPECT_EQ(prepare(node, doc), 0);
    HostSampleContext cx = Context(0.3, 0.6);
    const double v = LookedUpPosition(node, cx);
    host::releaseRender(node);
    return v;
  }

  fs::path dir_ =
      fs::temp_directory_path() / ("nimbara-image-flow-" + std::to_string(host::processId()));
};

TEST_F(ImageFlowTest, PngFollowsTheDocumentsLinearWorkflow) {
  fs::create_directories(dir_);
  const double stored = 153.0 / 255.0;  // exactly representable in an 8-bit PNG
  host::Image png(1, 1, 3);
  png.pixels = {0.1f, static_cast<float>(stored), 0.9f};
  std::string error;
  ASSERT_TRUE(host::writePng(dir_ / "green.png", png, {}, error)) << error;
  HostNode* image = adopt(host::createImageShaderNode(dir_ / "green.png", error));
  ASSERT_NE(image, nullptr) << error;
  HostNode* color = adopt(host::createShader(HOST_SHADER_COLOR));
  ASSERT_NE(color, nullptr);
  color->container.setVector(host::kColorShaderColor, {0.1, stored, 0.9});

  const struct {
    bool linearWorkflow;
    int32_t colorProfile;
    bool decoded;
  } cases[] = {{true, 0, true}, {false, 0, false}, {true, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "linear workflow " << c.linearWorkflow << ", profile " << c.colorProfile);
    host::Document doc;
    doc.linearWorkflow = c.linearWorkflow;
    doc.colorProfile = c.colorProfile;
    const double fromImage = vPrimeWith(image, doc);
    EXPECT_NEAR(fromImage, c.decoded ? host::srgbToLinear(static_cast<float>(stored)) : stored,
                1e-7);
    if (!c.decoded) {
      EXPECT_NEAR(fromImage, vPrimeWith(color, doc), 1e-7);
    }
  }
}

}  // namespace
