/*
 * Layers optional settings, then resolves them into a host document whose time is a fraction in
 * seconds.
 */
#include "session/document.h"

namespace nrender {

void DocumentSettings::update(const DocumentSettings& later) {
  if (later.linearWorkflow) linearWorkflow = later.linearWorkflow;
  if (later.colorProfile) colorProfile = later.colorProfile;
  if (later.fps) fps = later.fps;
  // Value and unit move together; a flag without a time is ignored.
  if (later.time) {
    time = later.time;
    timeIsFrame = later.timeIsFrame;
  }
}

host::Document DocumentSettings::document() const {
  host::Document doc;
  doc.linearWorkflow = linearWorkflow.value_or(true);
  doc.colorProfile = colorProfile.value_or(0);
  doc.fps = fps.value_or(30);
  if (time && !timeIsFrame) {
    doc.timeNumerator = *time;
    doc.timeDenominator = 1;
  } else {
    // Reads doc.fps, so it must follow that assignment: frame 45 at 30 fps becomes 45/30.
    setFrame(doc, time.value_or(0));
  }
  return doc;
}

void setFrame(host::Document& document, double frame) {
  document.timeNumerator = frame;
  // Copied now: if fps changes later, the old denominator stays.
  document.timeDenominator = document.fps;
}

}  // namespace nrender
