// --region: one rectangle of the picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "session/render.h"

namespace nrender {

// "X,Y,W,H" for a `pictureWidth`×`pictureHeight` picture: whole numbers, a positive size and
// the rectangle inside the picture. False with `error`, one line naming --region.
bool parseRegion(std::string_view text, int32_t pictureWidth, int32_t pictureHeight, Region& out,
                 std::string& error);

}  // namespace nrender
