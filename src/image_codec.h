// Transfer images: decoding BMP, JPEG and PNG, conversion to 8-bit RGB and
// the 24-bit BMP image bytes the engine understands. Free of platform calls:
// everything here interprets outside data and is built natively for fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "error.h"
#include "services.h"

namespace lumenfeed::image {

enum class Format { Bmp, Jpeg, Png };

// The decoder for a file name's extension ("bmp", "jpg", "jpeg", "png");
// nothing for any other. The content is never consulted.
std::optional<Format> format_for_path(const std::filesystem::path& path);

// Where encoded bytes come from. The decoders read front to back and skip
// forward; the BMP decoder goes back to the start between its header pass and
// its decoding pass.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes into `out`; 0 at the end and after a read error.
    virtual std::size_t read(std::uint8_t* out, std::size_t size) = 0;
    // The next bytes in place, without a copy: valid until the next call on
    // the source, counted as read. Empty at the end and after a read error.
    virtual std::span<const std::uint8_t> next_block() = 0;
    // Moves forward; skipping beyond the end leaves the source at its end.
    virtual void skip(std::uint64_t count) = 0;
    // True when no further byte can be read.
    virtual bool at_end() = 0;
    // Back to the first byte; false when that is impossible.
    virtual bool rewind() = 0;
};

// Bytes already in memory (tests, fuzzing, the benchmark).
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t read(std::uint8_t* out, std::size_t size) override;
    std::span<const std::uint8_t> next_block() override;
    void skip(std::uint64_t count) override;
    bool at_end() override { return position_ >= bytes_.size(); }
    bool rewind() override {
        position_ = 0;
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// At most this much memory for the decoded image, and for the decoder's own
// working memory as well.
inline constexpr std::size_t kDecodeLimit = 536'870'912;

std::size_t decode_limit();
// Test and fuzz seam: a smaller limit makes the limit paths cheap to reach.
// Zero restores kDecodeLimit.
void set_decode_limit_for_tests(std::size_t bytes);

// What a file's header promises, read before any pixel is decoded.
struct ImageHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;          // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    int bytes_per_sample = 1;  // 1 or 2
};

// width x height x channels x bytes per sample, in 64 bits.
std::uint64_t decoded_size(const ImageHeader& header);
bool within_decode_limit(const ImageHeader& header);

// Pixel memory of the decoders and conversions; released through the
// decoders' own allocator.
struct PixelFree {
    void operator()(void* pixels) const;
};
using Pixels = std::unique_ptr<std::uint8_t[], PixelFree>;

// 8-bit samples as the decoder left them: rows top first, channels
// interleaved.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    Pixels pixels;
};

// 8-bit RGB, rows top first, no padding.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Pixels pixels;
};

// Error texts a caller (or a test) can tell apart; decoder failures carry the
// decoder's own reason.
inline constexpr std::string_view kBeyondLimitText = "image beyond the decoding limit";
inline constexpr std::string_view kTruncatedText = "image data ends early";
inline constexpr std::string_view kOutOfMemoryText = "not enough memory for the image";
// libjpeg's own reason for a Huffman table it refuses (more than 256 codes).
inline constexpr std::string_view kBadHuffmanTableText = "Bogus Huffman table definition";

// The BMP decoder's own steps (JPEG and PNG are decoded straight into the
// BMP image bytes by decode_to_bmp). Decodes the whole image within
// decode_limit(); any other format is refused.
Expected<DecodedImage> decode(Format format, ByteSource& source);

// Grey becomes R = G = B, alpha is dropped, a 16-bit sample v becomes
// (v + 128) / 257. An image that already is 8-bit RGB is passed through
// without a copy; otherwise the decoded form is freed once converted.
Expected<RgbImage> to_rgb8(DecodedImage decoded);

// The BMP image bytes: 54-byte header, rows bottom first, blue-green-red,
// each row filled with zeros to a multiple of four bytes.
Expected<ImageBytes> encode_bmp(const RgbImage& image);

// The whole image as BMP image bytes, with the decoder of `format` only.
// JPEG and PNG rows go straight into the BMP's pixel area, bottom row first,
// blue-green-red (one full-size form); BMP files go through decode, to_rgb8
// and encode_bmp with at most two full-size forms alive.
Expected<ImageBytes> decode_to_bmp(Format format, ByteSource& source);

// What the decoders' allocator saw during the calling thread's last decode
// (the libraries' working memory and ours; not the BMP image bytes handed
// out).
struct DecodeStats {
    std::uint64_t peak_bytes = 0;       // most memory held at once
    std::uint64_t largest_request = 0;  // granted or not
    bool refused = false;               // a request was beyond the budget
};
DecodeStats last_decode_stats();

}  // namespace lumenfeed::image
