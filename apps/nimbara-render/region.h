// One rectangle of the picture, so that a big picture can be rendered in pieces on several
// machines and joined afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nrender {

// Pixel coordinates of the full picture: columns x to x + width - 1, rows y to y + height - 1.
struct Region {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// "X,Y,W,H" for a `pictureWidth`×`pictureHeight` picture: whole numbers, a positive size and
// the rectangle inside the picture. False with `error`, one line naming --region.
bool parseRegion(std::string_view text, int32_t pictureWidth, int32_t pictureHeight, Region& out,
                 std::string& error);

}  // namespace nrender
