// stb_image with its BMP decoder only. STB_IMAGE_STATIC keeps this private
// copy's symbols inside this unit.
#include "stb_format.h"

#define STBI_ONLY_BMP
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// stb_image takes these three macros together or not at all, and they must be defined before its
// header is included. Pixels returned by load_8 therefore come from codec_malloc and have to be
// released with codec_free, not with plain free.
#define STBI_MALLOC(size) ::lumenfeed::image::detail::codec_malloc(size)
#define STBI_REALLOC(block, size) ::lumenfeed::image::detail::codec_realloc(block, size)
#define STBI_FREE(block) ::lumenfeed::image::detail::codec_free(block)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wtype-limits"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wcast-qual"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace lumenfeed::image::detail {
namespace {

// The initialisation is positional: stbi_io_callbacks declares read, skip and eof in this order.
stbi_io_callbacks to_stb(const Callbacks& io) { return stbi_io_callbacks{io.read, io.skip, io.eof}; }

// The lambdas follow the member order of StbFormat and capture nothing, which is what lets them
// convert to its plain function pointers.
const StbFormat kStbFormat = {
    [](const Callbacks& io, void* user, int* x, int* y, int* channels) {
        // The converted callbacks live on the stack, which suffices because stb_image uses them
        // only during the call.
        stbi_io_callbacks c = to_stb(io);
        return stbi_info_from_callbacks(&c, user, x, y, channels);
    },
    [](const Callbacks& io, void* user, int* x, int* y, int* channels, int wanted) {
        stbi_io_callbacks c = to_stb(io);
        return stbi_load_from_callbacks(&c, user, x, y, channels, wanted);
    },
    [] { return stbi_failure_reason(); },
};

}  // namespace

const StbFormat& bmp_format() { return kStbFormat; }

}  // namespace lumenfeed::image::detail
