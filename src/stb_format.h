// The seam between the codec and its stb_image unit, which compiles
// stb_image with the BMP format only, in a private copy of the library. It
// allocates through codec_malloc (image_codec_detail.h), whose refusals
// beyond the budget it reports as ordinary failures.
#pragma once

#include <cstddef>

#include "image_codec_detail.h"

namespace lumenfeed::image::detail {

// stb_image's reading callbacks, without its header.
struct Callbacks {
    int (*read)(void* user, char* data, int size);
    void (*skip)(void* user, int n);
    int (*eof)(void* user);
};

// The format's entry points: header only, and the full 8-bit decode.
struct StbFormat {
    int (*info)(const Callbacks& io, void* user, int* x, int* y, int* channels);
    unsigned char* (*load_8)(const Callbacks& io, void* user, int* x, int* y, int* channels, int wanted);
    const char* (*failure_reason)();
};

const StbFormat& bmp_format();

}  // namespace lumenfeed::image::detail
