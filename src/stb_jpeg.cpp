// stb_image with its JPEG decoder only.
#define STBI_ONLY_JPEG
#include "stb_unit.h"

namespace lumenfeed::image::detail {
const StbFormat& jpeg_format() { return kStbFormat; }
}  // namespace lumenfeed::image::detail
