// stb_image with its PNG decoder only.
#define STBI_ONLY_PNG
#include "stb_unit.h"

namespace lumenfeed::image::detail {
const StbFormat& png_format() { return kStbFormat; }
}  // namespace lumenfeed::image::detail
