#include "image_codec.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "image_codec_detail.h"
#include "stb_format.h"

namespace lumenfeed::image {

namespace {

std::atomic<std::size_t> g_decode_limit{kDecodeLimit};

using detail::Budget;
using detail::BudgetScope;

// The budget of the decode running on this thread, if any.
thread_local Budget* t_budget = nullptr;
thread_local DecodeStats t_last_stats;

// Each block carries its size in front so that realloc and free can keep the
// budget's count; 16 bytes keep the malloc alignment of the block itself.
constexpr std::size_t kBlockHeader = 16;

std::size_t block_size(void* block) {
    std::size_t size;
    std::memcpy(&size, static_cast<unsigned char*>(block) - kBlockHeader, sizeof size);
    return size;
}

bool budget_grants(std::uint64_t growth) {
    Budget* b = t_budget;
    if (!b) return true;
    b->stats.largest_request = std::max(b->stats.largest_request, growth);
    if (growth > b->limit - b->live) {
        b->stats.refused = true;
        return false;
    }
    return true;
}

void budget_add(std::uint64_t bytes) {
    if (Budget* b = t_budget) {
        b->live += bytes;
        b->stats.peak_bytes = std::max(b->stats.peak_bytes, b->live);
    }
}

void budget_remove(std::uint64_t bytes) {
    // Blocks that outlive their decode (the pixels handed out) are freed
    // with no budget installed, or under a later one that never counted them.
    if (Budget* b = t_budget) b->live -= std::min(b->live, bytes);
}

// Bridges stb_image's callbacks to a ByteSource. Any read that finds nothing
// left marks the image as cut short: stb_image itself fills missing bytes
// with zeros and would otherwise deliver a truncated BMP as a whole.
struct Bridge {
    ByteSource* source;
    bool ran_dry = false;

    explicit Bridge(ByteSource& s) : source(&s) {}

    // Back to the start of the file for the next pass.
    bool rewind() {
        ran_dry = false;
        return source->rewind();
    }

    // A source that throws has ended for stb_image too: nothing is thrown
    // through its frames, whose blocks would be left behind.
    static int read(void* user, char* data, int size) noexcept {
        auto* self = static_cast<Bridge*>(user);
        if (size <= 0) return 0;
        auto* bytes = reinterpret_cast<std::uint8_t*>(data);
        std::size_t n = 0;
        try {
            n = self->source->read(bytes, static_cast<std::size_t>(size));
        } catch (...) {
            n = 0;
        }
        if (n == 0) self->ran_dry = true;
        return static_cast<int>(n);
    }
    static void skip(void* user, int n) noexcept {
        auto* self = static_cast<Bridge*>(user);
        if (n <= 0) return;
        try {
            self->source->skip(static_cast<std::uint64_t>(n));
        } catch (...) {
            self->ran_dry = true;
        }
    }
    // After a refused or failed read the stream has ended for stb_image,
    // whatever the source still holds; it loops on junk until told so.
    static int eof(void* user) noexcept {
        auto* self = static_cast<Bridge*>(user);
        if (self->ran_dry) return 1;
        try {
            return self->source->at_end() ? 1 : 0;
        } catch (...) {
            self->ran_dry = true;
            return 1;
        }
    }
};

constexpr detail::Callbacks kBridgeCallbacks{&Bridge::read, &Bridge::skip, &Bridge::eof};

// Why a pass ended without an image, most telling cause first.
Error failure(const detail::StbFormat& codec, const Bridge& bridge) {
    if (bridge.ran_dry && !detail::budget_refused()) return Error(std::string(kTruncatedText));
    return detail::decode_failure(codec.failure_reason(), "cannot decode the image");
}

// One channel layout converted to RGB: grey to R = G = B, alpha dropped.
template <int Channels>
void convert_pixels(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, in += Channels, out += 3) {
        if constexpr (Channels <= 2) {
            out[0] = out[1] = out[2] = in[0];
        } else {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
}

bool convert_samples(const std::uint8_t* in, int channels, std::uint8_t* out, std::size_t count) {
    switch (channels) {
    case 1:
        convert_pixels<1>(in, out, count);
        return true;
    case 2:
        convert_pixels<2>(in, out, count);
        return true;
    case 3:
        convert_pixels<3>(in, out, count);
        return true;
    case 4:
        convert_pixels<4>(in, out, count);
        return true;
    }
    return false;
}

void* allocate(std::size_t size, bool zeroed) {
    if (size > SIZE_MAX - kBlockHeader || !budget_grants(size)) return nullptr;
    void* base = zeroed ? std::calloc(1, size + kBlockHeader) : std::malloc(size + kBlockHeader);
    if (!base) return nullptr;
    std::memcpy(base, &size, sizeof size);
    budget_add(size);
    return static_cast<unsigned char*>(base) + kBlockHeader;
}

void put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

namespace detail {

BudgetScope::BudgetScope(std::uint64_t limit) {
    budget_.limit = limit;
    previous_ = t_budget;
    t_budget = &budget_;
}

BudgetScope::~BudgetScope() {
    t_budget = previous_;
    t_last_stats = budget_.stats;
}

// Zeroed: stb_image's decoders may read parts of a fresh allocation a file
// never defined; zeros make that the same picture every time. Large blocks
// come zeroed from the system anyway.
void* codec_malloc(std::size_t size) { return allocate(size, true); }

void* library_malloc(std::size_t size) { return allocate(size, false); }

std::uint64_t budget_left() {
    Budget* b = t_budget;
    return b ? b->limit - std::min(b->live, b->limit) : UINT64_MAX;
}

bool budget_refused() { return t_budget ? t_budget->stats.refused : t_last_stats.refused; }

Error decode_failure(const char* reason, std::string_view fallback) {
    if (budget_refused()) return Error(std::string(kBeyondLimitText));
    return Error(std::string(reason && reason[0] ? std::string_view(reason) : fallback));
}

Expected<ImageBytes> new_bmp(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX)
        return Error("image size not representable in a BMP");
    std::uint64_t image_size = bmp_stride(width) * height;
    if (image_size > UINT32_MAX - kBmpHeaderSize || image_size + kBmpHeaderSize > SIZE_MAX)
        return Error("image size not representable in a BMP");
    ImageBytes bmp;
    try {
        bmp.resize(kBmpHeaderSize + static_cast<std::size_t>(image_size));  // fill bytes stay zero
    } catch (const std::bad_alloc&) {
        return Error(std::string(kOutOfMemoryText));
    } catch (const std::length_error&) {
        return Error(std::string(kOutOfMemoryText));
    }
    std::uint8_t* h = bmp.data();
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, static_cast<std::uint32_t>(bmp.size()));
    put32(h + 10, kBmpHeaderSize);
    put32(h + 14, 40);
    put32(h + 18, width);
    put32(h + 22, height);
    put16(h + 26, 1);
    put16(h + 28, 24);
    put32(h + 34, static_cast<std::uint32_t>(image_size));
    return bmp;
}

void* codec_realloc(void* block, std::size_t size) {
    if (!block) return codec_malloc(size);
    std::size_t old_size = block_size(block);
    if (size > SIZE_MAX - kBlockHeader) return nullptr;
    if (size > old_size && !budget_grants(size - old_size)) return nullptr;
    void* base = std::realloc(static_cast<unsigned char*>(block) - kBlockHeader, size + kBlockHeader);
    if (!base) return nullptr;
    std::memcpy(base, &size, sizeof size);
    if (size > old_size) {
        budget_add(size - old_size);
    } else {
        budget_remove(old_size - size);
    }
    return static_cast<unsigned char*>(base) + kBlockHeader;
}

void codec_free(void* block) {
    if (!block) return;
    budget_remove(block_size(block));
    std::free(static_cast<unsigned char*>(block) - kBlockHeader);
}

}  // namespace detail

void PixelFree::operator()(void* pixels) const { detail::codec_free(pixels); }

std::optional<Format> format_for_path(const std::filesystem::path& path) {
    // Compared in the path's own character type: no conversion can fail.
    const std::filesystem::path::string_type extension = path.extension().native();
    struct Entry {
        std::string_view extension;
        Format format;
    };
    static constexpr Entry kByExtension[] = {
        {".bmp", Format::Bmp}, {".jpg", Format::Jpeg}, {".jpeg", Format::Jpeg}, {".png", Format::Png}};
    for (const Entry& e : kByExtension) {
        if (std::equal(extension.begin(), extension.end(), e.extension.begin(), e.extension.end(),
                       [](auto a, char b) { return a == static_cast<unsigned char>(b); }))
            return e.format;
    }
    return std::nullopt;
}

std::span<const std::uint8_t> MemorySource::next_block() {
    std::size_t at = std::min(position_, bytes_.size());
    position_ = bytes_.size();
    return bytes_.subspan(at);
}

std::size_t MemorySource::read(std::uint8_t* out, std::size_t size) {
    std::size_t n = std::min(size, bytes_.size() - std::min(position_, bytes_.size()));
    if (n) std::memcpy(out, bytes_.data() + position_, n);
    position_ += n;
    return n;
}

void MemorySource::skip(std::uint64_t count) {
    std::size_t left = bytes_.size() - std::min(position_, bytes_.size());
    position_ += count < left ? static_cast<std::size_t>(count) : left;
}

std::size_t decode_limit() { return g_decode_limit.load(std::memory_order_relaxed); }

void set_decode_limit_for_tests(std::size_t bytes) {
    g_decode_limit.store(bytes ? bytes : kDecodeLimit, std::memory_order_relaxed);
}

std::uint64_t decoded_size(const ImageHeader& header) {
    // At most 2^32 * 2^32 * 4 * 2 in exact arithmetic: saturate instead.
    std::uint64_t pixels = std::uint64_t(header.width) * header.height;
    std::uint64_t per_pixel = std::uint64_t(std::max(header.channels, 0)) * std::max(header.bytes_per_sample, 0);
    if (per_pixel && pixels > UINT64_MAX / per_pixel) return UINT64_MAX;
    return pixels * per_pixel;
}

bool within_decode_limit(const ImageHeader& header) { return decoded_size(header) <= decode_limit(); }

DecodeStats last_decode_stats() { return t_last_stats; }

Expected<DecodedImage> decode(Format format, ByteSource& source) {
    t_last_stats = {};
    if (format != Format::Bmp) return Error("decoded straight into BMP image bytes only");
    const detail::StbFormat& codec = detail::bmp_format();
    Bridge bridge(source);

    // Header pass: the size the image will take is known before anything
    // of that size is asked for. The first pass must not allocate much
    // either, so it runs under the budget too.
    ImageHeader header;
    {
        BudgetScope scope(decode_limit());
        int x = 0, y = 0, channels = 0;
        if (!codec.info(kBridgeCallbacks, &bridge, &x, &y, &channels)) return failure(codec, bridge);
        // stb_image reports a top-down BMP's height as stored: negative.
        if (y < 0 && y != INT_MIN) y = -y;
        if (x <= 0 || y <= 0 || channels < 1 || channels > 4) return Error("unusable image header");
        header.width = static_cast<std::uint32_t>(x);
        header.height = static_cast<std::uint32_t>(y);
        header.channels = channels;
    }
    if (!within_decode_limit(header)) return Error(std::string(kBeyondLimitText));
    if (!bridge.rewind()) return failure(codec, bridge);

    // The decode pass. Asking for the header's channel count pins the
    // layout of the result; a file rewritten between the passes still gets
    // the channels asked for, and its size is bounded by the budget.
    DecodedImage image;
    int x = 0, y = 0, in_file = 0;
    void* pixels = nullptr;
    {
        BudgetScope scope(decode_limit());
        pixels = codec.load_8(kBridgeCallbacks, &bridge, &x, &y, &in_file, header.channels);
    }
    image.pixels.reset(static_cast<std::uint8_t*>(pixels));
    if (!image.pixels || bridge.ran_dry) return failure(codec, bridge);
    if (x <= 0 || y <= 0) return Error("unusable image header");
    image.width = static_cast<std::uint32_t>(x);
    image.height = static_cast<std::uint32_t>(y);
    image.channels = header.channels;
    return image;
}

Expected<RgbImage> to_rgb8(DecodedImage decoded) {
    RgbImage rgb;
    rgb.width = decoded.width;
    rgb.height = decoded.height;
    if (decoded.channels == 3) {
        rgb.pixels = std::move(decoded.pixels);
        return rgb;
    }
    ImageHeader out_header{decoded.width, decoded.height, 3, 1};
    std::uint64_t bytes = decoded_size(out_header);
    if (bytes > SIZE_MAX) return Error(std::string(kOutOfMemoryText));
    rgb.pixels.reset(static_cast<std::uint8_t*>(detail::codec_malloc(static_cast<std::size_t>(bytes))));
    if (!rgb.pixels) return Error(std::string(kOutOfMemoryText));
    std::size_t count = std::size_t(decoded.width) * decoded.height;
    if (!convert_samples(decoded.pixels.get(), decoded.channels, rgb.pixels.get(), count))
        return Error("unsupported channel layout");
    return rgb;
}

Expected<ImageBytes> encode_bmp(const RgbImage& image) {
    auto made = detail::new_bmp(image.width, image.height);
    if (!made) return made.error();
    ImageBytes bmp = std::move(made.value());
    const std::size_t row = 3 * std::size_t(image.width);
    const std::size_t stride = static_cast<std::size_t>(detail::bmp_stride(image.width));
    const std::uint8_t* src = image.pixels.get();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = src + std::size_t(image.height - 1 - y) * row;
        std::uint8_t* out = bmp.data() + detail::kBmpHeaderSize + std::size_t(y) * stride;
        for (std::uint32_t x = 0; x < image.width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    return bmp;
}

Expected<ImageBytes> decode_to_bmp(Format format, ByteSource& source) {
    switch (format) {
    case Format::Jpeg:
        return detail::decode_jpeg_to_bmp(source);
    case Format::Png:
        return detail::decode_png_to_bmp(source);
    case Format::Bmp:
        break;
    }
    auto decoded = decode(format, source);
    if (!decoded) return decoded.error();
    auto rgb = to_rgb8(std::move(decoded.value()));  // the decoded form ends here
    if (!rgb) return rgb.error();
    return encode_bmp(rgb.value());
}

}  // namespace lumenfeed::image
