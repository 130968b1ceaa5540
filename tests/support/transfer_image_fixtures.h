// Image files for the transfer-image tests, generated in the tests: PNG with
// a small stored-block encoder (8 and 16 bits, any colour type, hand-made
// chunks), BMP and colour JPEG through stb_image_write, one-component JPEG
// with a DC-only encoder. Plus a reader for the BMP image bytes produced.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

enum class PngColour : std::uint8_t { Grey = 0, Rgb = 2, Palette = 3, GreyAlpha = 4, Rgba = 6 };
// Samples per pixel in the image data (a palette index is one).
int channels_of(PngColour colour);

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

Bytes png_signature();
Bytes png_chunk(std::string_view type, const Bytes& data);
Bytes png_ihdr(std::uint32_t width, std::uint32_t height, int depth, PngColour colour);
// A zlib stream of the bytes in stored (uncompressed) blocks.
Bytes zlib_stored(const Bytes& raw);
// A tiny zlib stream that inflates to `count` zero bytes (fixed Huffman,
// length-258 matches).
Bytes zlib_zeros(std::size_t count);
// Signature, IHDR, one IDAT with the given zlib stream, IEND.
Bytes png_with_idat(std::uint32_t width, std::uint32_t height, int depth, PngColour colour, const Bytes& zlib,
                    const Bytes& chunks = {});
// A whole PNG; samples row-major with channels interleaved, each below
// 2^depth (depth 8 or 16). Filter type 0 on every row. `chunks` (whole
// chunks, e.g. PLTE or tRNS) go between IHDR and IDAT.
Bytes png_image(std::uint32_t width, std::uint32_t height, PngColour colour, int depth,
                const std::vector<std::uint16_t>& samples, const Bytes& chunks = {});

// 24-bit (3 channels) or 32-bit (4 channels) BMP, pixels RGB(A) top row first.
Bytes bmp_image(int width, int height, int channels, const Bytes& pixels);
// 24-bit BMP in the form the library produces itself (54-byte headers,
// bottom-up rows padded to four bytes with `fill`), pixels RGB top row
// first.
Bytes bmp24(int width, int height, const Bytes& rgb, std::uint8_t fill = 0);
// Baseline colour JPEG, pixels RGB top row first.
Bytes jpeg_image(int width, int height, const Bytes& rgb, int quality = 95);
// Baseline one-component JPEG of blocks_x x blocks_y flat 8x8 blocks; values
// row-major, one per block.
Bytes grey_jpeg(int blocks_x, int blocks_y, const Bytes& block_values);

// Every pixel the same colour.
Bytes solid_rgb(int width, int height, std::array<std::uint8_t, 3> rgb);

// An RGB picture whose every pixel differs from its neighbours, and the same
// as an 8-bit PNG.
Bytes pattern_rgb(int width, int height);
Bytes png_rgb(int width, int height);
// Repeatable random bytes, and a JPEG of random pixels.
Bytes noise(std::size_t size, unsigned seed);
Bytes jpeg_noise(int width, int height);

// BMP image bytes read back.
struct BmpView {
    bool ok = false;  // signature and 54-byte header present
    std::uint32_t file_size = 0, reserved = 0, pixel_offset = 0, header_size = 0;
    std::int32_t width = 0, height = 0;
    std::uint16_t planes = 0, bits = 0;
    std::uint32_t compression = 0, image_size = 0, x_ppm = 0, y_ppm = 0, colours = 0, important = 0;
    std::size_t stride = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    // R, G, B of the pixel at column x of row y, counted from the top.
    std::array<std::uint8_t, 3> rgb(int x, int y) const;
};
BmpView view_bmp(const std::vector<std::uint8_t>& bytes);

// A picture as RGB, top row first.
struct Picture {
    int width = 0, height = 0;
    Bytes rgb;
};
Picture picture_of(const BmpView& bmp);
// What a reference decoder wrote: a BMP of 24 bits, or of 8 bits with a
// palette (djpeg -bmp), or a PNM (pngtopnm: P4, P5 or P6). PNM samples of
// 16 bits become (v + 128) / 257, smaller maxvals v * 255 / maxval.
// Nothing for anything else.
std::optional<Picture> read_reference(const Bytes& bytes);

}  // namespace fixtures
