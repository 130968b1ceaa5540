// What the codec's format units share: the decoding budget every decoder
// allocates under, and the BMP image bytes they write into.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.h"
#include "image_codec.h"

namespace lumenfeed::image::detail {

// The decoders' allocator. While a decode runs on a thread, every request is
// counted against that decode's budget and refused (nullptr) beyond it.
// codec_malloc's blocks start zeroed (stb_image), library_malloc's do not
// (libjpeg and libpng, which never read what they did not write).
void* codec_malloc(std::size_t size);
void* library_malloc(std::size_t size);
void* codec_realloc(void* block, std::size_t size);
void codec_free(void* block);

// What the running decode may still allocate; unlimited outside a decode.
std::uint64_t budget_left();
// A request of the running (or else the last) decode was beyond its budget.
bool budget_refused();
// Why a decode ended: beyond the limit when its budget refused memory, else
// `reason` when it has one, else `fallback`.
Error decode_failure(const char* reason, std::string_view fallback);

// The allocation budget of one decode.
struct Budget {
    std::uint64_t limit = 0;
    std::uint64_t live = 0;
    DecodeStats stats;
};

// Installs a budget of `limit` bytes for one decode on this thread and keeps
// what it saw for last_decode_stats() afterwards.
class BudgetScope {
public:
    explicit BudgetScope(std::uint64_t limit);
    ~BudgetScope();
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

private:
    Budget budget_;
    Budget* previous_ = nullptr;
};

inline constexpr std::size_t kBmpHeaderSize = 54;

// Bytes of one BMP pixel row: 3 x width filled up to a multiple of four.
inline std::uint64_t bmp_stride(std::uint32_t width) { return (3 * std::uint64_t(width) + 3) & ~std::uint64_t(3); }

// BMP image bytes of width x height with the header written and every pixel
// and fill byte zero; an error when the size cannot be had or written down.
Expected<ImageBytes> new_bmp(std::uint32_t width, std::uint32_t height);

// The decoded header against the decoding limit.
inline bool header_within_limit(std::uint32_t width, std::uint32_t height, int channels, int bytes_per_sample) {
    return within_decode_limit(ImageHeader{width, height, channels, bytes_per_sample});
}

Expected<ImageBytes> decode_jpeg_to_bmp(ByteSource& source);
Expected<ImageBytes> decode_png_to_bmp(ByteSource& source);

}  // namespace lumenfeed::image::detail
