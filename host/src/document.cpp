// Documents, render setups, colour spaces and the application output.
#include <atomic>
#include <cmath>
#include <cstdio>

#include "host/objects.h"
#include "host/text.h"
#include "nimbara_math.h"

namespace host {

namespace {

// Holds the process-wide state around rendering, namely the active document pointer and the output
// log, and builds the render setups and colour conversions that shaders work with. A setup comes
// either from fixed defaults or from a document's time, frame rate and colour settings, with sRGB
// standing in when the document names no colour space. Log access is serialised by the log's own
// mutex, while the document pointer is a plain relaxed atomic.
std::atomic<Document*> g_activeDocument{nullptr};

}  // namespace

HostColorSpace detail::srgbSpace{"sRGB", false};
HostColorSpace detail::linearSpace{"linear", true};

// ---------------------------------------------------------------------------------------
// Output.

void OutputLog::write(OutputLine line) {
  // Held across the echo and the append, so stderr shows the lines in the order they are stored.
  std::lock_guard lock(mutex_);
  // Module text: one line, whatever it holds.
  if (echo_) std::fprintf(stderr, "%s\n", printable(line.text).c_str());
  // Must follow the echo, which still reads the text. The unescaped line is what gets stored.
  lines_.push_back(std::move(line));
}

// Returns a copy, so the caller can walk it while other threads keep writing.
std::vector<OutputLine> OutputLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void OutputLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void OutputLog::setEcho(bool echo) {
  std::lock_guard lock(mutex_);
  echo_ = echo;
}

OutputLog& output() {
  static OutputLog log;
  return log;
}

// ---------------------------------------------------------------------------------------
// Documents.

void setActiveDocument(Document* doc) {
  // Relaxed order makes only the pointer itself atomic; it does not publish changes made to the
  // document's contents.
  g_activeDocument.store(doc, std::memory_order_relaxed);
}

Document* activeDocument() {
  return g_activeDocument.load(std::memory_order_relaxed);
}

HostRenderSetup defaultRenderSetup() {
  HostRenderSetup rs{};
  rs.document = nullptr;
  rs.timeNumerator = 0;
  rs.timeDenominator = 1;
  rs.fps = 30;
  rs.colorSpace = srgbColorSpace();
  rs.colorProfile = 0;
  rs.linearWorkflow = 0;
  rs.colorSpaceActive = 1;
  return rs;
}

HostRenderSetup renderSetupForDocument(Document& doc) {
  HostRenderSetup rs{};
  rs.document = toHandle(&doc);
  rs.timeNumerator = doc.timeNumerator;
  rs.timeDenominator = doc.timeDenominator;
  rs.fps = doc.fps;
  rs.colorSpace = doc.colorSpace != nullptr ? doc.colorSpace : srgbColorSpace();
  rs.colorProfile = doc.colorProfile;
  rs.linearWorkflow = doc.linearWorkflow ? 1 : 0;
  rs.colorSpaceActive = 1;
  return rs;
}

void releaseRenderSetup(HostRenderSetup& rs) {
  // Colour spaces are static here, so there is no reference to drop.
  rs = HostRenderSetup{};
}

// ---------------------------------------------------------------------------------------
// Colour.

double srgbToLinear(double c) {
  // Negative input takes the linear branch, so pow gets no negative base. For example 0.5 becomes
  // (0.555 / 1.055)^2.4, about 0.214.
  return c <= 0.04045 ? c / 12.92 : nbmath::pow((c + 0.055) / 1.055, 2.4);
}

double linearToSrgb(double c) {
  return c <= 0.0031308 ? 12.92 * c : 1.055 * nbmath::pow(c, 1.0 / 2.4) - 0.055;
}

HostVector colorTransform(HostVector color, int32_t transformation) {
  switch (transformation) {
    case HOST_COLORSPACE_SRGB_TO_LINEAR:
      return HostVector{srgbToLinear(color.x), srgbToLinear(color.y), srgbToLinear(color.z)};
    case HOST_COLORSPACE_LINEAR_TO_SRGB:
      return HostVector{linearToSrgb(color.x), linearToSrgb(color.y), linearToSrgb(color.z)};
    default:
      return color;
  }
}

}  // namespace host
