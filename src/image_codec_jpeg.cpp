// JPEG through libjpeg-turbo, decoded straight into the BMP image bytes.
//
// libjpeg reports errors by calling back and never returning: our callbacks
// longjmp to a setjmp in the two phase functions below. Between a setjmp and
// its longjmp there is no C++ object that needs destruction, and no C++
// exception ever reaches libjpeg's frames (it is C, built without unwind
// tables): whatever the byte source throws is caught in a helper of its own
// and reported through libjpeg's error path.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "image_codec.h"
#include "image_codec_detail.h"

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
#include <jmemsys.h>
}

namespace lumenfeed::image::detail {

namespace {

// Everything a decode's callbacks reach, in one block that the outer
// function owns; the phase functions keep nothing in locals that outlives
// their setjmp.
struct JpegReader {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_source_mgr src;
    std::jmp_buf jump;
    ByteSource* source;
    bool source_threw;
    char message[JMSG_LENGTH_MAX];
};

JpegReader& reader_of(j_common_ptr cinfo) { return *static_cast<JpegReader*>(cinfo->client_data); }

[[noreturn]] void fail(j_common_ptr cinfo) {
    JpegReader& r = reader_of(cinfo);
    (*cinfo->err->format_message)(cinfo, r.message);
    std::longjmp(r.jump, 1);
}

// A warning means corrupt or cut-off data that libjpeg would pad and deliver
// anyway: it ends the decode like an error. Trace messages are dropped.
void message(j_common_ptr cinfo, int level) {
    if (level < 0) fail(cinfo);
}

void no_output(j_common_ptr) {}

// The byte source's calls, each in a frame of its own that returns normally,
// so that an exception is caught before any libjpeg frame.
[[gnu::noinline]] std::span<const std::uint8_t> next_block(JpegReader& r) noexcept {
    try {
        return r.source->next_block();
    } catch (...) {
        r.source_threw = true;
        return {};
    }
}

[[gnu::noinline]] void skip(JpegReader& r, std::uint64_t count) noexcept {
    try {
        r.source->skip(count);
    } catch (...) {
        r.source_threw = true;
    }
}

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

// The reader's own 8 KiB buffer is handed to libjpeg as it is; the end of
// the file is an error, not the fake end-of-image marker libjpeg's own
// sources insert.
boolean fill_input_buffer(j_decompress_ptr cinfo) {
    JpegReader& r = reader_of(reinterpret_cast<j_common_ptr>(cinfo));
    std::span<const std::uint8_t> block = next_block(r);
    if (r.source_threw) ERREXIT(cinfo, JERR_FILE_READ);
    if (block.empty()) ERREXIT(cinfo, JERR_INPUT_EOF);
    cinfo->src->next_input_byte = block.data();
    cinfo->src->bytes_in_buffer = block.size();
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    const auto wanted = static_cast<unsigned long>(count);
    if (wanted <= src->bytes_in_buffer) {
        src->next_input_byte += wanted;
        src->bytes_in_buffer -= wanted;
        return;
    }
    JpegReader& r = reader_of(reinterpret_cast<j_common_ptr>(cinfo));
    const std::uint64_t beyond = wanted - src->bytes_in_buffer;
    src->bytes_in_buffer = 0;
    skip(r, beyond);
    if (r.source_threw) ERREXIT(cinfo, JERR_FILE_READ);
}

// Header, colour space and output size. False with the reason in r.message.
bool read_header(JpegReader& r) {
    if (setjmp(r.jump)) return false;
    jpeg_create_decompress(&r.cinfo);
    r.cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(budget_left(), 0x7FFFFFFF));
    r.cinfo.src = &r.src;
    jpeg_read_header(&r.cinfo, TRUE);
    switch (r.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
        r.cinfo.out_color_space = JCS_EXT_BGR;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        r.cinfo.out_color_space = JCS_CMYK;
        break;
    default:
        std::snprintf(r.message, sizeof r.message, "JPEG colour space %d not supported", r.cinfo.jpeg_color_space);
        return false;
    }
    jpeg_calc_output_dimensions(&r.cinfo);
    return true;
}

// CMYK rows as libjpeg's own BMP writer turns them into RGB (the samples
// as Adobe stores them: inverted).
void cmyk_to_bgr(const JSAMPLE* in, std::uint8_t* out, JDIMENSION width) {
    for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
        const double k = in[3];
        out[0] = static_cast<std::uint8_t>(in[2] * k / 255.0 + 0.5);
        out[1] = static_cast<std::uint8_t>(in[1] * k / 255.0 + 0.5);
        out[2] = static_cast<std::uint8_t>(in[0] * k / 255.0 + 0.5);
    }
}

// Decodes every row into the BMP's pixel area, bottom row first. `cmyk_row`
// holds one row of four samples per pixel for a CMYK image.
bool read_pixels(JpegReader& r, std::uint8_t* pixels, std::size_t stride, JSAMPLE* cmyk_row) {
    if (setjmp(r.jump)) return false;
    jpeg_start_decompress(&r.cinfo);
    const JDIMENSION height = r.cinfo.output_height;
    if (cmyk_row) {
        while (r.cinfo.output_scanline < height) {
            std::uint8_t* row = pixels + std::size_t(height - 1 - r.cinfo.output_scanline) * stride;
            JSAMPROW rows[1] = {cmyk_row};
            if (jpeg_read_scanlines(&r.cinfo, rows, 1) != 1) ERREXIT(&r.cinfo, JERR_INPUT_EOF);
            cmyk_to_bgr(cmyk_row, row, r.cinfo.output_width);
        }
    } else {
        constexpr int kBatch = 16;
        while (r.cinfo.output_scanline < height) {
            JSAMPROW rows[kBatch];
            const JDIMENSION first = r.cinfo.output_scanline;
            const int count = static_cast<int>(std::min<JDIMENSION>(kBatch, height - first));
            for (int i = 0; i < count; ++i) rows[i] = pixels + std::size_t(height - 1 - (first + i)) * stride;
            if (jpeg_read_scanlines(&r.cinfo, rows, static_cast<JDIMENSION>(count)) == 0)
                ERREXIT(&r.cinfo, JERR_INPUT_EOF);
        }
    }
    jpeg_finish_decompress(&r.cinfo);
    return true;
}

// Frees libjpeg's memory on every path, after a longjmp too.
struct JpegDestroy {
    JpegReader* r;
    ~JpegDestroy() { jpeg_destroy_decompress(&r->cinfo); }
};

}  // namespace

Expected<ImageBytes> decode_jpeg_to_bmp(ByteSource& source) {
    BudgetScope budget(decode_limit());
    JpegReader r;
    std::memset(&r, 0, sizeof r);
    r.source = &source;
    r.cinfo.err = jpeg_std_error(&r.err);
    r.err.error_exit = fail;
    r.err.emit_message = message;
    r.err.output_message = no_output;
    r.cinfo.client_data = &r;
    r.src.init_source = init_source;
    r.src.fill_input_buffer = fill_input_buffer;
    r.src.skip_input_data = skip_input_data;
    r.src.resync_to_restart = jpeg_resync_to_restart;
    r.src.term_source = term_source;
    JpegDestroy destroy{&r};

    auto failure = [&r] { return decode_failure(r.message, "cannot decode the JPEG image"); };
    if (!read_header(r)) return failure();

    // Colour and grey count as three and one samples a pixel, CMYK as
    // three: what the limit has always been measured in.
    const std::uint32_t width = r.cinfo.output_width, height = r.cinfo.output_height;
    const int channels = r.cinfo.num_components >= 3 ? 3 : 1;
    if (!header_within_limit(width, height, channels, 1)) return Error(std::string(kBeyondLimitText));

    auto bmp = new_bmp(width, height);
    if (!bmp) return bmp.error();
    Pixels cmyk;
    if (r.cinfo.out_color_space == JCS_CMYK) {
        cmyk.reset(static_cast<std::uint8_t*>(library_malloc(std::size_t(width) * 4)));
        if (!cmyk) return decode_failure(nullptr, kOutOfMemoryText);
    }
    ImageBytes& bytes = bmp.value();
    if (!read_pixels(r, bytes.data() + kBmpHeaderSize, static_cast<std::size_t>(bmp_stride(width)),
                     static_cast<JSAMPLE*>(cmyk.get())))
        return failure();
    return std::move(bytes);
}

}  // namespace lumenfeed::image::detail

// libjpeg's memory manager gets its blocks here in place of the library's
// malloc-based module (left out of the static library when it is built), so
// that every block it takes counts against the decode's budget and the
// image-sized arrays of progressive and multi-scan files are refused beyond
// it instead of going to a temporary file.
extern "C" {

void* jpeg_get_small(j_common_ptr, size_t size) { return lumenfeed::image::detail::library_malloc(size); }
void jpeg_free_small(j_common_ptr, void* block, size_t) { lumenfeed::image::detail::codec_free(block); }
void* jpeg_get_large(j_common_ptr, size_t size) { return lumenfeed::image::detail::library_malloc(size); }
void jpeg_free_large(j_common_ptr, void* block, size_t) { lumenfeed::image::detail::codec_free(block); }

size_t jpeg_mem_available(j_common_ptr, size_t, size_t max_bytes_needed, size_t) {
    return static_cast<size_t>(std::min<std::uint64_t>(lumenfeed::image::detail::budget_left(), max_bytes_needed));
}

void jpeg_open_backing_store(j_common_ptr cinfo, backing_store_ptr, long) { ERREXIT(cinfo, JERR_NO_BACKING_STORE); }

long jpeg_mem_init(j_common_ptr) { return 0; }
void jpeg_mem_term(j_common_ptr) {}

}  // extern "C"
