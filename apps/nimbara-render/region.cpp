/*
 * Turns the text of --region into a Region lying wholly inside the picture, or throws a UsageError
 * that quotes the text. It splits at commas, reads four integers, checks the size and then the
 * position.
 */
#include "region.h"

#include <vector>

#include "host/text.h"
#include "session/errors.h"
#include "session/params.h"

namespace nrender {

Region parseRegion(std::string_view text, int32_t pictureWidth, int32_t pictureHeight) {
  const std::string quoted = "--region '" + host::printable(text) + "'";
  std::vector<std::string_view> parts;
  // Empty pieces are kept: "0,0,5,5," gives five parts and is refused by the count below.
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  int64_t v[4] = {};
  bool ok = parts.size() == 4;
  for (size_t i = 0; ok && i < 4; ++i) ok = parseInt(parts[i], v[i]);
  if (!ok)
    throw UsageError(quoted + ": expected X,Y,WIDTH,HEIGHT in whole pixels, e.g. 0,0,512,256");
  const auto [x, y, w, h] = v;
  if (w < 1 || h < 1) throw UsageError(quoted + ": the width and height must be at least 1");
  // Compared without sums that could overflow for huge values.
  if (x < 0 || y < 0 || x >= pictureWidth || y >= pictureHeight || w > pictureWidth - x ||
      h > pictureHeight - y) {
    throw UsageError(quoted + ": the rectangle reaches outside the " +
                     std::to_string(pictureWidth) + "x" + std::to_string(pictureHeight) +
                     " picture");
  }
  // The checks above bound each value by the picture's int32_t size, so the casts lose nothing.
  return Region{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w),
                static_cast<int32_t>(h)};
}

}  // namespace nrender
