#include "default_image.h"

#include "log.h"
#include "services.h"

#ifndef LUMENFEED_DEFAULT_IMAGE_PATH
#error "LUMENFEED_DEFAULT_IMAGE_PATH must name the generated picture (cmake/parts/default_image.cmake)"
#endif

// The picture is rendered at build time and pulled in whole by the assembler,
// which is far quicker to compile than a 900 KB array initialiser. The labels
// get fixed assembler names so that no symbol prefix of the target applies.
#ifdef _WIN32
// COFF has no section stack; the compiler has just emitted .text before this
// top-level block, so that is the section to return to.
__asm__(
    ".section .rdata,\"dr\"\n"
    ".balign 4\n"
    "lumenfeed_default_image_begin:\n"
    ".incbin \"" LUMENFEED_DEFAULT_IMAGE_PATH "\"\n"
    "lumenfeed_default_image_end:\n"
    ".text\n");
#else
__asm__(
    ".pushsection .rodata,\"a\"\n"
    ".balign 4\n"
    "lumenfeed_default_image_begin:\n"
    ".incbin \"" LUMENFEED_DEFAULT_IMAGE_PATH "\"\n"
    "lumenfeed_default_image_end:\n"
    ".popsection\n");
#endif

extern "C" const std::uint8_t lumenfeed_default_image_begin[] __asm__("lumenfeed_default_image_begin");
extern "C" const std::uint8_t lumenfeed_default_image_end[] __asm__("lumenfeed_default_image_end");

namespace lumenfeed {

std::span<const std::uint8_t> default_image_bmp() {
    return {lumenfeed_default_image_begin, lumenfeed_default_image_end};
}

}  // namespace lumenfeed

// Takes no lock and needs no instance: the constant is read-only.
ImageBytes rs_read_default_image() {
    LF_DEBUG(lumenfeed::log::kTargetLib, "rs_read_default_image called");
    const auto bmp = lumenfeed::default_image_bmp();
    return ImageBytes(bmp.begin(), bmp.end());
}
