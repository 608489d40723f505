// A band gradient taken from a picture: the latitude profile of an equirectangular map (its
// row means), so that raw-latitude bands without flow give the picture's row means back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "host_abi.h"
#include "session/preset.h"

namespace nrender {

inline constexpr int32_t kDefaultImageGradientKnots = 64;
inline constexpr int32_t kMaxImageGradientKnots = 65536;

// At most `maxKnots` (at least 2) linear knots through `profile`, whose row y (top first)
// sits at gradient position (y + 0.5) / rows. The first and last rows are always knots; each
// further knot goes to the row that lies farthest (in any channel) from the line between its
// neighbouring knots, the first such row on a tie, so the knots gather where the profile bends
// most. A profile that the knots already follow exactly takes no more.
std::vector<PresetKnot> profileKnots(const std::vector<HostVector>& profile, int32_t maxKnots);

// The profile of the picture `file`: the mean of each row's colour as the file stores it
// (a PNG's sRGB-encoded samples; an OpenEXR's linear ones, whose mean is then sRGB-encoded,
// since gradient colours are entered so). Alpha is ignored. A picture that cannot be read is
// a UsageError whose message begins with `where`.
std::vector<HostVector> imageRowMeans(const std::filesystem::path& file, const std::string& where);

}  // namespace nrender
