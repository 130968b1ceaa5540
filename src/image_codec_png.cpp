// PNG through libpng (and zlib), decoded straight into the BMP image bytes.
//
// libpng reports errors by calling back and never returning: our callback
// longjmps to a setjmp in the two phase functions below. Between a setjmp and
// its longjmp there is no C++ object that needs destruction, and no C++
// exception ever reaches libpng's frames (it is C, built without unwind
// tables): whatever the byte source throws is caught in a helper of its own
// and reported through libpng's error path.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>

#include "image_codec.h"
#include "image_codec_detail.h"

#include <png.h>

namespace lumenfeed::image::detail {

namespace {

struct PngReader {
    png_structp png;
    png_infop info;
    std::jmp_buf jump;
    ByteSource* source;
    bool source_threw;
    char message[200];
    // From the header.
    png_uint_32 width, height;
    int depth, colour, interlace;
    bool has_trns;
};

PngReader& reader_of(png_structp png) { return *static_cast<PngReader*>(png_get_error_ptr(png)); }

[[noreturn]] void fail(png_structp png, png_const_charp text) {
    PngReader& r = reader_of(png);
    std::snprintf(r.message, sizeof r.message, "%s", text ? text : "cannot decode the PNG image");
    std::longjmp(r.jump, 1);
}

// Warnings are about ancillary data we never use (and skip): not a reason to
// refuse the pixels.
void warning(png_structp, png_const_charp) {}

png_voidp allocate(png_structp, png_alloc_size_t size) { return library_malloc(size); }
void release(png_structp, png_voidp block) { codec_free(block); }

// The byte source's call in a frame of its own that returns normally, so that
// an exception is caught before any libpng frame.
[[gnu::noinline]] std::size_t read_from(PngReader& r, std::uint8_t* out, std::size_t size) noexcept {
    try {
        return r.source->read(out, size);
    } catch (...) {
        r.source_threw = true;
        return 0;
    }
}

// Any read past the end fails the decode.
void read_data(png_structp png, png_bytep out, std::size_t size) {
    PngReader& r = *static_cast<PngReader*>(png_get_io_ptr(png));
    const std::size_t n = read_from(r, out, size);
    if (r.source_threw) png_error(png, "cannot read the file");
    if (n != size) png_error(png, kTruncatedText.data());
}

// Everything up to the first image data. False with the reason in r.message.
bool read_header(PngReader& r) {
    if (setjmp(r.jump)) return false;
    png_set_read_fn(r.png, &r, read_data);
    // No width or height limit of libpng's own: the format's maximum, and
    // the decoding limit in bytes for the image and every chunk.
    png_set_user_limits(r.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    const png_alloc_size_t limit = static_cast<png_alloc_size_t>(std::min<std::uint64_t>(decode_limit(), SIZE_MAX));
    png_set_chunk_malloc_max(r.png, limit);
    png_set_chunk_cache_max(r.png, 128);
    // The ancillary chunks (gamma, colour profiles, text, ...) are not
    // applied, so they are skipped unread; tRNS stays known for the count of
    // samples a pixel below.
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // Too much image data and the like are errors, as any damage is.
    png_set_benign_errors(r.png, 0);
    png_read_info(r.png, r.info);
    png_get_IHDR(r.png, r.info, &r.width, &r.height, &r.depth, &r.colour, &r.interlace, nullptr, nullptr);
    r.has_trns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    return true;
}

// Samples a pixel in the file's own layout, as the decoding limit has always
// counted them: a palette image as RGB, or RGBA with a transparency chunk.
int stored_channels(const PngReader& r) {
    switch (r.colour) {
    case PNG_COLOR_TYPE_GRAY:
        return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_PALETTE:
        return r.has_trns ? 4 : 3;
    default:
        return 4;
    }
}

std::uint8_t to8(const png_byte* big_endian) {
    const unsigned v = unsigned(big_endian[0]) << 8 | big_endian[1];
    return static_cast<std::uint8_t>((v + 128) / 257);
}

// One row of 16-bit samples (grey or RGB, big-endian) as a BMP row.
void row16_to_bgr(const png_byte* in, std::uint8_t* out, png_uint_32 width, int channels) {
    if (channels == 1) {
        for (png_uint_32 x = 0; x < width; ++x, in += 2, out += 3) out[0] = out[1] = out[2] = to8(in);
    } else {
        for (png_uint_32 x = 0; x < width; ++x, in += 6, out += 3) {
            out[0] = to8(in + 4);
            out[1] = to8(in + 2);
            out[2] = to8(in);
        }
    }
}

// What reading the pixels needs from outside the phase.
struct PixelPlan {
    std::uint8_t* pixels;  // the BMP's pixel area
    std::size_t stride;
    int channels16;         // 16-bit: 1 or 3 samples a pixel as read; 0 for 8-bit
    std::size_t rowbytes;   // of a row as libpng hands it out
    png_byte* work;         // 16-bit: one row, or every row when interlaced
};

// Decodes every row, 8-bit ones straight into the BMP's pixel area bottom
// row first as blue-green-red, 16-bit ones through `work`, then reads the
// rest of the file up to its end chunk.
bool read_pixels(PngReader& r, const PixelPlan& plan) {
    if (setjmp(r.jump)) return false;
    png_structp png = r.png;
    if (r.colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (r.colour & PNG_COLOR_MASK_ALPHA || (r.colour == PNG_COLOR_TYPE_PALETTE && r.has_trns)) png_set_strip_alpha(png);
    if (r.depth < 8 && r.colour == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
    if (!plan.channels16) {
        if (!(r.colour & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
        png_set_bgr(png);
    }
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, r.info);
    if (png_get_rowbytes(png, r.info) != plan.rowbytes) png_error(png, "unexpected PNG row layout");

    const png_uint_32 height = r.height;
    auto bmp_row = [&](png_uint_32 y) { return plan.pixels + std::size_t(height - 1 - y) * plan.stride; };
    const bool whole16 = plan.channels16 && passes > 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            if (!plan.channels16) {
                png_read_row(png, bmp_row(y), nullptr);
            } else if (whole16) {
                png_read_row(png, plan.work + std::size_t(y) * plan.rowbytes, nullptr);
            } else {
                png_read_row(png, plan.work, nullptr);
                row16_to_bgr(plan.work, bmp_row(y), r.width, plan.channels16);
            }
        }
    }
    if (whole16) {
        for (png_uint_32 y = 0; y < height; ++y)
            row16_to_bgr(plan.work + std::size_t(y) * plan.rowbytes, bmp_row(y), r.width, plan.channels16);
    }
    png_read_end(png, nullptr);
    return true;
}

// Frees libpng's memory on every path, after a longjmp too.
struct PngDestroy {
    PngReader* r;
    ~PngDestroy() {
        if (r->png) png_destroy_read_struct(&r->png, &r->info, nullptr);
    }
};

}  // namespace

Expected<ImageBytes> decode_png_to_bmp(ByteSource& source) {
    BudgetScope budget(decode_limit());
    PngReader r;
    std::memset(&r, 0, sizeof r);
    r.source = &source;
    PngDestroy destroy{&r};
    r.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &r, fail, warning, nullptr, allocate, release);
    if (r.png) r.info = png_create_info_struct(r.png);
    if (!r.png || !r.info) return decode_failure(nullptr, kOutOfMemoryText);

    auto failure = [&r] { return decode_failure(r.message, "cannot decode the PNG image"); };
    if (!read_header(r)) return failure();
    const int bytes_per_sample = r.depth == 16 ? 2 : 1;
    if (!header_within_limit(r.width, r.height, stored_channels(r), bytes_per_sample))
        return Error(std::string(kBeyondLimitText));

    auto bmp = new_bmp(r.width, r.height);
    if (!bmp) return bmp.error();
    PixelPlan plan{};
    plan.pixels = bmp.value().data() + kBmpHeaderSize;
    plan.stride = static_cast<std::size_t>(bmp_stride(r.width));
    plan.rowbytes = 3 * std::size_t(r.width);
    Pixels work;
    if (bytes_per_sample == 2) {
        plan.channels16 = r.colour & PNG_COLOR_MASK_COLOR ? 3 : 1;
        plan.rowbytes = std::size_t(r.width) * plan.channels16 * 2;
        // An interlaced image is only whole after its last pass.
        const std::uint64_t rows = r.interlace != PNG_INTERLACE_NONE ? r.height : 1;
        const std::uint64_t size = rows * plan.rowbytes;
        if (size <= SIZE_MAX) work.reset(static_cast<std::uint8_t*>(library_malloc(static_cast<std::size_t>(size))));
        if (!work) return decode_failure(nullptr, kOutOfMemoryText);
        plan.work = work.get();
    }
    if (!read_pixels(r, plan)) return failure();
    return std::move(bmp.value());
}

}  // namespace lumenfeed::image::detail
