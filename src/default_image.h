// The picture the library carries with it: shown from the opening of a source
// until a scan delivers something else, and the stand-in for an unusable
// transfer image.
#pragma once

#include <cstdint>
#include <span>

namespace lumenfeed {

inline constexpr std::size_t kDefaultImageSize = 921654;

// DEFAULT_IMAGE_BMP: one whole 640 x 480 24-bit BMP file in read-only data.
// Never modified, so it may be read from any thread without a lock.
std::span<const std::uint8_t> default_image_bmp();

}  // namespace lumenfeed
