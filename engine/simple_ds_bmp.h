// What the source reads of the current image: three header fields at fixed
// offsets and the pixel rows, which end the file bottom-up. Derived again on
// every call; nothing is cached, since a scan may replace the image between
// two calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "twain.h"
#include "twpp/types.h"

namespace simple_ds {

inline constexpr std::size_t kFileHeaderSize = 14;
inline constexpr std::size_t kHeadersSize = 54;  // file header + BITMAPINFOHEADER

struct BmpHeader {
    TW_INT32 width;      // biWidth, offset 18
    TW_INT32 height;     // biHeight, offset 22
    TW_UINT16 bitCount;  // biBitCount, offset 28

    // ((bitCount x width) + 31) / 32 x 4, in unsigned 32-bit arithmetic.
    TW_UINT32 stride() const {
        return ((TW_UINT32(bitCount) * TW_UINT32(width)) + 31u) / 32u * 4u;
    }
};

// The header fields, or nothing when the bytes are too short to hold both
// headers (so a malformed image is refused rather than read past its end).
inline std::optional<BmpHeader> readHeader(std::span<const std::uint8_t> image) {
    if (image.size() < kHeadersSize) return std::nullopt;
    BmpHeader h;
    std::memcpy(&h.width, image.data() + 18, 4);
    std::memcpy(&h.height, image.data() + 22, 4);
    std::memcpy(&h.bitCount, image.data() + 28, 2);
    return h;
}

// True when the header describes 24-bit bottom-up rows that all lie inside
// the bytes after the headers. Our two producers always make such images;
// anything else is refused before a pixel is read or written.
inline bool rowsInside(const BmpHeader& h, std::size_t imageSize) {
    if (imageSize < kHeadersSize || h.width < 1 || h.height < 1 || h.bitCount != 24) return false;
    const std::uint64_t stride = h.stride();
    if (stride < 3ull * std::uint64_t(h.width)) return false;  // stride wrapped around
    return stride * std::uint64_t(h.height) <= imageSize - kHeadersSize;
}

// A pixel count as inches at 85 dpi, in single precision as TWAIN's rule
// wants (a width of 212 gives Frac 32383; double precision would give 32382).
// Out of line, so that it is computed with the library's floating-point
// code generation wherever it is called from.
Twpp::Fix32 inchesAt85Dpi(TW_INT32 pixels);

}  // namespace simple_ds
