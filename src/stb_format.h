// The seam between the codec and its per-format stb_image units. Each unit
// compiles stb_image with one format only and with its own private copy of
// the library, so a file can only ever reach the decoder its extension names.
#pragma once

#include <cstddef>

namespace lumenfeed::image::detail {

// The decoders' allocator. While a decode runs on a thread, every request is
// counted against that decode's budget and refused (nullptr) beyond it, which
// stb_image reports as an ordinary failure.
void* codec_malloc(std::size_t size);
void* codec_realloc(void* block, std::size_t size);
void codec_free(void* block);

// stb_image's reading callbacks, without its header.
struct Callbacks {
    int (*read)(void* user, char* data, int size);
    void (*skip)(void* user, int n);
    int (*eof)(void* user);
};

// One format's entry points: header only, 16-bit test, full decodes.
struct StbFormat {
    int (*info)(const Callbacks& io, void* user, int* x, int* y, int* channels);
    int (*is_16_bit)(const Callbacks& io, void* user);
    unsigned char* (*load_8)(const Callbacks& io, void* user, int* x, int* y, int* channels, int wanted);
    unsigned short* (*load_16)(const Callbacks& io, void* user, int* x, int* y, int* channels, int wanted);
    const char* (*failure_reason)();
};

const StbFormat& bmp_format();
const StbFormat& jpeg_format();
const StbFormat& png_format();

}  // namespace lumenfeed::image::detail
