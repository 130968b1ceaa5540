// A transfer-image file as a provider may leave it: any bytes under the name
// "image.<extension>" (LUMENFEED_FUZZ_EXTENSION; one target per extension).
// Decoded the way a scan reads a candidate: decoder by extension, the file
// read through FileSource, decode_to_bmp. The same bytes are decoded from
// memory too and must give the same answer, and whatever is delivered must
// be BMP image bytes of the promised form, within the decoding limit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "image_codec.h"
#include "image_file.h"

#ifndef LUMENFEED_FUZZ_EXTENSION
#error "LUMENFEED_FUZZ_EXTENSION names the file extension (fuzz/CMakeLists.txt)"
#endif

namespace {

namespace img = lumenfeed::image;

// Small enough that the limit paths are cheap to reach and each run stays
// short; the limit itself is the fuzz build's, not the library's.
constexpr std::size_t kFuzzDecodeLimit = 256 * 1024;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "image fuzz (" LUMENFEED_FUZZ_EXTENSION "): %s\n", what);
    std::abort();
}

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void check_bmp(const ImageBytes& bmp) {
    if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') fail("no BMP header");
    const std::uint32_t width = le32(&bmp[18]), height = le32(&bmp[22]);
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) fail("bad BMP size");
    const std::uint64_t stride = (3 * std::uint64_t(width) + 3) & ~std::uint64_t(3);
    const std::uint64_t image_size = stride * height;
    if (le32(&bmp[2]) != bmp.size() || bmp.size() != 54 + image_size) fail("BMP file size mismatch");
    if (le32(&bmp[10]) != 54 || le32(&bmp[14]) != 40 || le16(&bmp[26]) != 1 || le16(&bmp[28]) != 24 ||
        le32(&bmp[30]) != 0 || le32(&bmp[34]) != image_size)
        fail("BMP header fields");
    // The decoded form was at least width x height x 1 byte.
    if (std::uint64_t(width) * height > kFuzzDecodeLimit) fail("image beyond the decoding limit delivered");
    const std::size_t fill = stride - 3 * width;
    for (std::uint32_t y = 0; y < height && fill; ++y)
        for (std::size_t k = 0; k < fill; ++k)
            if (bmp[54 + y * stride + 3 * width + k] != 0) fail("row fill not zero");
}

struct Setup {
    std::filesystem::path file;
    Setup() {
        img::set_decode_limit_for_tests(kFuzzDecodeLimit);
        std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("lumenfeed-fuzz-" LUMENFEED_FUZZ_EXTENSION "-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        file = folder / "image." LUMENFEED_FUZZ_EXTENSION;
    }
    ~Setup() {
        std::error_code ec;
        std::filesystem::remove_all(file.parent_path(), ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    {
        std::ofstream out(setup.file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) fail("cannot write the fuzz file");
    }

    auto format = img::format_for_path(setup.file);
    if (!format) fail("no decoder for the extension");
    auto file = img::FileSource::open(setup.file);
    if (!file) fail("cannot open the fuzz file");
    auto from_file = img::decode_to_bmp(*format, file.value());
    const img::DecodeStats stats = img::last_decode_stats();
    if (stats.peak_bytes > kFuzzDecodeLimit) fail("decoder held more than the limit");

    img::MemorySource memory(std::span<const std::uint8_t>(data, size));
    auto from_memory = img::decode_to_bmp(*format, memory);

    if (from_file.has_value() != from_memory.has_value()) fail("file and memory decodes disagree");
    if (!from_file) {
        return 0;
    }
    if (from_file.value() != from_memory.value()) fail("file and memory decodes differ");
    check_bmp(from_file.value());
    return 0;
}
