// Picture text shared by the whole-image writers and the band streams.
#pragma once

#include <ImfHeader.h>

#include <string>
#include <vector>

#include "host/image.h"

namespace host::detail {

// Adds the pairs to an OpenEXR header as string attributes; false when a keyword is already
// an attribute of the header (a standard one such as channels).
bool addExrText(Imf::Header& header, const ImageText& text, std::string& error);

// The data of an uncompressed PNG iTXt chunk without language tags.
std::vector<unsigned char> pngItxtData(const std::string& key, const std::string& value);

}  // namespace host::detail
