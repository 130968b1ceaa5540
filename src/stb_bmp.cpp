// stb_image with its BMP decoder only.
#define STBI_ONLY_BMP
#include "stb_unit.h"

namespace lumenfeed::image::detail {
const StbFormat& bmp_format() { return kStbFormat; }
}  // namespace lumenfeed::image::detail
