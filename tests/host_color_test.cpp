// Colour transformations, colour spaces, documents, render setups and the output log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "host/objects.h"

namespace {

// Calls written as T().name(...) go through the function pointers of the default table, so an
// entry wired to the wrong function fails here just as a wrong function does.
const HostTable& T() {
  return host::defaultTable();
}

TEST(HostColor, SrgbCurveAtPinnedValues) {
  struct Case {
    double srgb;
    double linear;
  };
  // The negative case falls on the linear segment too: -0.1 becomes -0.1 / 12.92, about -0.0077,
  // so input below zero is neither clamped nor passed to the power curve.
  const Case cases[] = {
      {0.0, 0.0},
      {0.04045, 0.04045 / 12.92},  // the end of the linear segment
      {0.5, 0.21404114048223255},  // ((0.5 + 0.055) / 1.055)^2.4
      {0.8, 0.6038273388553378},
      {1.0, 1.0},
      {-0.1, -0.1 / 12.92},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.srgb);
    const HostVector lin =
        T().colorTransform(HostVector{k.srgb, k.srgb, 0.5}, HOST_COLORSPACE_SRGB_TO_LINEAR);
    EXPECT_NEAR(lin.x, k.linear, 1e-15);
    EXPECT_NEAR(lin.y, k.linear, 1e-15);
    EXPECT_NEAR(lin.z, 0.21404114048223255, 1e-15);  // channels are independent
    // The way back starts from the pinned linear value rather than from lin, so an error in the
    // forward curve cannot cancel out here. The other two channels carry the end points 0 and 1.
    const HostVector back =
        T().colorTransform(HostVector{k.linear, 0, 1}, HOST_COLORSPACE_LINEAR_TO_SRGB);
    // The two curves' thresholds do not quite meet (0.04045 / 12.92 > 0.0031308), so the
    // round trip is off by up to 3e-8 there.
    EXPECT_NEAR(back.x, k.srgb, 5e-8);
    EXPECT_EQ(back.y, 0.0);
    EXPECT_NEAR(back.z, 1.0, 1e-15);
  }
  // Either side of the linear-to-sRGB threshold.
  EXPECT_DOUBLE_EQ(host::linearToSrgb(0.0031308), 12.92 * 0.0031308);
  // 0.01 lies above the threshold and takes the power branch, giving about 0.0999, while 0.0031308
  // itself still belongs to the linear segment.
  EXPECT_DOUBLE_EQ(host::linearToSrgb(0.01), 1.055 * std::pow(0.01, 1 / 2.4) - 0.055);
}

TEST(HostColor, UnknownTransformationsLeaveTheColourAlone) {
  // None of these codes selects a curve. The 2.0 in the third channel also shows that the fallback
  // does not clamp to 1.
  for (const int32_t tf : {0, 3, -1, 1000}) {
    const HostVector c = T().colorTransform(HostVector{0.5, 0.25, 2.0}, tf);
    EXPECT_EQ(c.x, 0.5);
    EXPECT_EQ(c.y, 0.25);
    EXPECT_EQ(c.z, 2.0);
  }
}

TEST(HostColor, ColourSpacesKeepingColours) {
  EXPECT_EQ(T().colorSpaceKeepsColors(host::srgbColorSpace()), 0);
  EXPECT_EQ(T().colorSpaceKeepsColors(host::linearColorSpace()), 1);
  EXPECT_EQ(T().colorSpaceKeepsColors(nullptr), 0);
}

TEST(HostRenderSetup, DefaultHasNoDocumentAndReleaseZeroes) {
  HostRenderSetup rs;
  // The fill pattern makes a field that the initialiser skips show up as garbage instead of
  // passing by chance as zero.
  std::memset(&rs, 0xAB, sizeof(rs));
  T().renderSetupInitDefault(&rs);
  EXPECT_EQ(rs.document, nullptr);
  EXPECT_EQ(rs.timeNumerator, 0.0);
  EXPECT_EQ(rs.timeDenominator, 1.0);
  EXPECT_EQ(rs.fps, 30.0);
  EXPECT_EQ(rs.linearWorkflow, 0);
  EXPECT_EQ(rs.colorProfile, 0);
  EXPECT_EQ(rs.colorSpaceActive, 1);
  EXPECT_EQ(rs.colorSpace, host::srgbColorSpace());
  EXPECT_EQ(rs.xres, 0);

  T().renderSetupRelease(&rs);
  const HostRenderSetup zero{};
  // Comparing bytes covers the whole struct, so release has to reset the plain numbers, such as
  // fps and the time denominator, as well as the pointers.
  EXPECT_EQ(std::memcmp(&rs, &zero, sizeof(rs)), 0);
  // Both calls must accept null; returning without a crash is the whole check.
  T().renderSetupRelease(nullptr);
  T().renderSetupInitDefault(nullptr);
}

TEST(HostDocument, ActiveDocumentTimeAndRenderSetup) {
  EXPECT_EQ(T().activeDocument(), nullptr);
  host::Document doc;
  doc.timeNumerator = 45;
  doc.timeDenominator = 30;
  doc.fps = 25;
  doc.linearWorkflow = true;
  doc.colorProfile = 1;
  // The handle leads back to this very object, not to a copy, so doc must stay alive for as long
  // as it is active.
  host::setActiveDocument(&doc);
  HostDocument* handle = T().activeDocument();
  EXPECT_EQ(host::fromHandle(handle), &doc);

  double num = -1, den = -1;
  T().documentTime(handle, &num, &den);
  EXPECT_EQ(num, 45.0);
  EXPECT_EQ(den, 30.0);
  // Without a document the time is 0 / 1 rather than 0 / 0, so a caller can divide without
  // checking first. The earlier 45 and 30 must be overwritten.
  T().documentTime(nullptr, &num, &den);
  EXPECT_EQ(num, 0.0);
  EXPECT_EQ(den, 1.0);
  T().documentTime(handle, nullptr, nullptr);

  HostRenderSetup rs = host::renderSetupForDocument(doc);
  EXPECT_EQ(rs.document, handle);
  EXPECT_EQ(rs.timeNumerator, 45.0);
  EXPECT_EQ(rs.timeDenominator, 30.0);
  EXPECT_EQ(rs.fps, 25.0);
  EXPECT_EQ(rs.linearWorkflow, 1);
  EXPECT_EQ(rs.colorProfile, 1);
  EXPECT_EQ(rs.colorSpaceActive, 1);
  EXPECT_EQ(rs.colorSpace, host::srgbColorSpace());
  T().renderSetupRelease(&rs);

  // A setup takes the colour space the document has when the setup is built, hence the second
  // setup after the change.
  doc.colorSpace = host::linearColorSpace();
  rs = host::renderSetupForDocument(doc);
  EXPECT_EQ(T().colorSpaceKeepsColors(rs.colorSpace), 1);
  T().renderSetupRelease(&rs);

  // Active document is state shared by the whole process, so it is cleared before doc goes out of
  // scope; the null check at the top of this test relies on that too.
  host::setActiveDocument(nullptr);
  EXPECT_EQ(T().activeDocument(), nullptr);
}

TEST(HostOutput, KeepsEveryLineWithItsMetadata) {
  // The log is shared by the process. Lines left over from earlier calls would upset the count and
  // the indices below.
  host::output().clear();
  T().outputWrite("hello", HOST_AUDIENCE_USERS, HOST_WRITEMETA_DEFAULT, "file.cpp", 12);
  // Null text and a null file name still make a line, with both stored as empty strings.
  T().outputWrite(nullptr, HOST_AUDIENCE_ALL, 0, nullptr, 0);
  const std::vector<host::OutputLine> lines = host::output().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "hello");
  EXPECT_EQ(lines[0].audience, HOST_AUDIENCE_USERS);
  EXPECT_EQ(lines[0].flags, HOST_WRITEMETA_DEFAULT);
  EXPECT_EQ(lines[0].file, "file.cpp");
  EXPECT_EQ(lines[0].line, 12);
  EXPECT_EQ(lines[1].text, "");
  EXPECT_EQ(lines[1].file, "");
  host::output().clear();
  EXPECT_TRUE(host::output().lines().empty());
}

TEST(HostTable, EveryEntryIsFilled) {
  const HostTable& t = T();
  EXPECT_EQ(t.structSize, sizeof(HostTable));
  EXPECT_EQ(t.apiVersion, HOST_API_VERSION);
  // The entries follow the two header fields, all of them function pointers.
  const auto* begin = reinterpret_cast<const unsigned char*>(&t.outputWrite);
  // Walking up to the struct's size means that an entry added to the table later is checked
  // without touching this test. It relies on the entries lying back to back, each the size of a
  // function pointer.
  const auto* end = reinterpret_cast<const unsigned char*>(&t) + sizeof(HostTable);
  for (const unsigned char* p = begin; p < end; p += sizeof(void (*)())) {
    void (*entry)() = nullptr;
    // Copying the bytes reads each slot as a generic function pointer, whatever signature the
    // entry has.
    std::memcpy(&entry, p, sizeof(entry));
    EXPECT_NE(entry, nullptr) << "entry at offset "
                              << (p - reinterpret_cast<const unsigned char*>(&t));
  }
}

}  // namespace
