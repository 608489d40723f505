// Which document the real module's band gradient is looked up in: the one the render was
// prepared for, whatever document is active.
#include <gtest/gtest.h>

#include "module_fixture.h"

using namespace nbtest;

namespace {

enum class Which { None, Rendered, Other };

struct DocumentCase {
  const char* name;
  bool setupHasDocument;  // the render is prepared for `rendered`, or without a document
  bool renderedLinear;    // linear workflow of `rendered`; `other` has the opposite
  Which active;
  bool linearExpected;  // the knot colour comes back converted to linear
};

void PrintTo(const DocumentCase& c, std::ostream* os) {
  *os << c.name;
}

class DocumentTest : public ModuleTest, public ::testing::WithParamInterface<DocumentCase> {};

TEST_P(DocumentTest, GradientFollowsTheRenderedDocument) {
  const DocumentCase& c = GetParam();
  host::Document rendered;
  host::Document other;
  rendered.linearWorkflow = c.renderedLinear;
  other.linearWorkflow = !c.renderedLinear;
  host::setActiveDocument(c.active == Which::Rendered ? &rendered
                          : c.active == Which::Other  ? &other
                                                      : nullptr);
  HostNode* node = createNimbara();
  MakePlain(*node);
  node->container.setData(NIMBARA_GRADIENT,
                          GradientValue({Knot({0.5, 0.5, 0.5}, 0), Knot({0.5, 0.5, 0.5}, 1)}));
  HostRenderSetup rs =
      c.setupHasDocument ? host::renderSetupForDocument(rendered) : host::defaultRenderSetup();
  ASSERT_EQ(host::prepareRender(node, &rs), HOST_INITRENDER_OK);
  const double want = c.linearExpected ? host::srgbToLinear(0.5) : 0.5;
  ExpectColor(sampleAt(node, 0.3, 0.6), {want, want, want});
  host::releaseRender(node);
  host::defaultTable().renderSetupRelease(&rs);
}

// The two documents differ in their linear workflow, which tells which one the lookup used.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentTest,
    ::testing::Values(DocumentCase{"RenderedIsActive", true, true, Which::Rendered, true},
                      DocumentCase{"OtherIsActive", true, true, Which::Other, true},
                      DocumentCase{"OtherIsActiveAndLinear", true, false, Which::Other, false},
                      DocumentCase{"NoneIsActive", true, true, Which::None, true},
                      DocumentCase{"NoDocumentFallsBackToTheActive", false, true, Which::Rendered,
                                   true},
                      DocumentCase{"NoDocumentAndOtherActive", false, true, Which::Other, false},
                      DocumentCase{"NoDocumentAtAll", false, true, Which::None, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
