// --region: one rectangle of the picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "session/render.h"

namespace nrender {

// "X,Y,W,H" for a `pictureWidth`×`pictureHeight` picture: whole numbers, a positive size and
// the rectangle inside the picture; a UsageError naming --region otherwise.
Region parseRegion(std::string_view text, int32_t pictureWidth, int32_t pictureHeight);

}  // namespace nrender
