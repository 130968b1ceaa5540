/*
 * Builds PNG, BMP and JPEG files in memory and turns BMP and PNM bytes back into RGB pictures with
 * the top row first, so results can be compared pixel by pixel. PNG data flows from png_image,
 * which adds the filter bytes, through zlib_stored into png_with_idat, which frames everything
 * with png_chunk; a stream from zlib_zeros can go to png_with_idat directly. Grey JPEGs are
 * entropy-coded here through MsbBits, while colour JPEGs and bmp_image go through stb, which hands
 * its output to append_to. Reading takes two paths: view_bmp with picture_of, and read_reference,
 * which picks a parser by the magic bytes. The functions keep no state of their own between calls.
 */
#include "transfer_image_fixtures.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace fixtures {

namespace {

void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// push_back rather than insert: GCC 12 at -O3 warns falsely about inserts
// into a vector that was just built.
void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) out.push_back(b);
}

void append(Bytes& out, const Bytes& bytes) {
    for (std::uint8_t b : bytes) out.push_back(b);
}

void put_be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The zlib checksum: a is one plus the sum of the bytes, b the sum of every intermediate a. The
// single byte 1 gives a = 2 and b = 2, so 0x00020002. Reducing at each step keeps both below
// 65521, so b fits the upper 16 bits.
std::uint32_t adler32(const Bytes& data) {
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Callback for the stb writers. The context must point to a Bytes; data is appended because stb
// may deliver one file in several calls.
void append_to(void* context, void* data, int size) {
    auto* out = static_cast<Bytes*>(context);
    auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// Deflate and JPEG bit order differ; one writer for each.
struct LsbBits {
    Bytes out;
    std::uint32_t acc = 0;
    // Number of bits waiting in acc, 0 to 7 between calls; a full byte moves to out at once.
    int count = 0;
    // Bits fill each byte from its low end: put(1, 1) followed by put(1, 2) leaves acc at binary
    // 011.
    void put(std::uint32_t value, int bits) {  // value's low bit first
        for (int i = 0; i < bits; ++i) {
            acc |= ((value >> i) & 1u) << count;
            if (++count == 8) {
                out.push_back(static_cast<std::uint8_t>(acc));
                acc = 0;
                count = 0;
            }
        }
    }
    void put_code(std::uint32_t code, int bits) {  // Huffman codes go high bit first
        for (int i = bits - 1; i >= 0; --i) put((code >> i) & 1u, 1);
    }
    // Pads the last partial byte with zero bits. Does nothing on a byte boundary, so no stray byte
    // gets in front of the checksum.
    void flush() {
        if (count) out.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        count = 0;
    }
};

// Fills each byte from its high end, as JPEG entropy data requires. Only scan data may pass
// through it, since stuffing would damage a marker.
struct MsbBits {
    Bytes out;
    std::uint32_t acc = 0;
    int count = 0;
    void put(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc = (acc << 1) | ((value >> i) & 1u);
            if (++count == 8) emit();
        }
    }
    void emit() {
        auto byte = static_cast<std::uint8_t>(acc);
        out.push_back(byte);
        // A decoder takes 0xFF in scan data for the start of a marker unless a zero byte follows.
        if (byte == 0xFF) out.push_back(0x00);  // byte stuffing
        acc = 0;
        count = 0;
    }
    // The loop ends because the eighth bit makes emit reset count. Three waiting bits 101 become
    // 10111111; a padded byte that turns out as 0xFF is stuffed too.
    void flush() {
        while (count) put(1, 1);  // pad with one bits
    }
};

}  // namespace

int channels_of(PngColour colour) {
    switch (colour) {
    case PngColour::Grey:
    case PngColour::Palette:
        return 1;
    case PngColour::GreyAlpha:
        return 2;
    case PngColour::Rgb:
        return 3;
    case PngColour::Rgba:
        return 4;
    }
    // Reached only by a value outside the enum, for instance from a cast.
    return 0;
}

// Bitwise CRC-32 with the reflected polynomial. Inverting on entry and exit lets a caller pass an
// earlier result as crc to carry on over the next piece of data.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

Bytes png_signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

Bytes png_chunk(std::string_view type, const Bytes& data) {
    Bytes out;
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    for (char c : type) out.push_back(static_cast<std::uint8_t>(c));
    append(out, data);
    // The CRC covers type and data but not the four length bytes in front, hence the offset of 4.
    std::uint32_t crc = crc32(out.data() + 4, out.size() - 4);
    put_be32(out, crc);
    return out;
}

Bytes png_ihdr(std::uint32_t width, std::uint32_t height, int depth, PngColour colour) {
    Bytes data;
    put_be32(data, width);
    put_be32(data, height);
    data.push_back(static_cast<std::uint8_t>(depth));
    // The enum values are PNG's own colour type numbers, so the cast writes the right byte.
    // Renumbering the enum would break the files.
    data.push_back(static_cast<std::uint8_t>(colour));
    data.push_back(0);  // deflate
    data.push_back(0);  // adaptive filtering
    data.push_back(0);  // not interlaced
    return png_chunk("IHDR", data);
}

Bytes zlib_stored(const Bytes& raw) {
    // Deflate with a 32 KiB window; the two bytes read as one big-endian number must be a multiple
    // of 31, and 0x7801 = 31 * 991.
    Bytes out = {0x78, 0x01};
    std::size_t at = 0;
    // The body runs at least once, so empty input still gets the final block a valid stream needs.
    // A block's length has 16 bits: 70000 bytes become blocks of 65535 and 4465.
    do {
        std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        bool last = at + n == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        // The length is repeated as its ones' complement, low byte first, which inflaters check.
        out.push_back(static_cast<std::uint8_t>(~n));
        out.push_back(static_cast<std::uint8_t>(~n >> 8));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                   raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    put_be32(out, adler32(raw));
    return out;
}

Bytes zlib_zeros(std::size_t count) {
    LsbBits bits;
    // The header goes straight into out, before any bits, so the block starts on a byte boundary.
    bits.out = {0x78, 0x01};
    bits.put(1, 1);  // final block
    bits.put(1, 2);  // fixed Huffman codes
    if (count > 0) {
        bits.put_code(0x30, 8);  // literal 0
        // A match copies from output that already exists, so the literal zero must come first. For
        // count = 600, 599 remain: two matches cover 516 and 83 literals the rest.
        std::size_t left = count - 1;
        for (; left >= 258; left -= 258) {
            bits.put_code(0xC5, 8);  // length 258 (code 285)
            bits.put_code(0, 5);     // distance 1
        }
        for (; left > 0; --left) bits.put_code(0x30, 8);
    }
    bits.put_code(0, 7);  // end of block
    bits.flush();
    // Adler-32 of count zero bytes: a = 1, b = count mod 65521.
    put_be32(bits.out, static_cast<std::uint32_t>(((count % 65521) << 16) | 1));
    return bits.out;
}

// The zlib bytes and extra chunks are inserted as given, without checking them against the size,
// depth or colour in the header.
Bytes png_with_idat(std::uint32_t width, std::uint32_t height, int depth, PngColour colour, const Bytes& zlib,
                    const Bytes& chunks) {
    Bytes out = png_signature();
    Bytes ihdr = png_ihdr(width, height, depth, colour);
    Bytes idat = png_chunk("IDAT", zlib);
    Bytes iend = png_chunk("IEND", {});
    append(out, ihdr);
    append(out, chunks);
    append(out, idat);
    append(out, iend);
    return out;
}

Bytes png_image(std::uint32_t width, std::uint32_t height, PngColour colour, int depth,
                const std::vector<std::uint16_t>& samples, const Bytes& chunks) {
    std::size_t per_row = std::size_t(width) * channels_of(colour);
    // Catches a wrong fixture here instead of reading past samples in the loop below.
    if (samples.size() != per_row * height) throw std::invalid_argument("png_image: sample count");
    Bytes raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        for (std::size_t i = 0; i < per_row; ++i) {
            std::uint16_t v = samples[y * per_row + i];
            // PNG stores 16-bit samples high byte first. At other depths each sample takes one
            // byte and only its low eight bits are kept.
            if (depth == 16) {
                put_be16(raw, v);
            } else {
                raw.push_back(static_cast<std::uint8_t>(v));
            }
        }
    }
    return png_with_idat(width, height, depth, colour, zlib_stored(raw), chunks);
}

Bytes bmp_image(int width, int height, int channels, const Bytes& pixels) {
    Bytes out;
    // stb reports failure by returning zero, which becomes an exception so that a test can't go on
    // with partial output.
    if (!stbi_write_bmp_to_func(append_to, &out, width, height, channels, pixels.data()))
        throw std::runtime_error("stbi_write_bmp_to_func failed");
    return out;
}

Bytes bmp24(int width, int height, const Bytes& rgb, std::uint8_t fill) {
    if (rgb.size() != std::size_t(width) * height * 3) throw std::invalid_argument("bmp24: pixels");
    // Rounds the row up to a multiple of four: width 3 needs 9 bytes and gets 12, width 4 needs 12
    // and gets no padding.
    const std::size_t stride = (3 * std::size_t(width) + 3) / 4 * 4;
    // Starts all zero, so header fields not set below, such as compression, resolution and palette
    // size, stay zero. The pixels follow the 14-byte file header and the 40-byte info header.
    Bytes bmp(54 + stride * height, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, static_cast<std::uint32_t>(bmp.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    put32(22, static_cast<std::uint32_t>(height));
    bmp[26] = 1;
    bmp[28] = 24;
    put32(34, static_cast<std::uint32_t>(stride * height));
    for (int y = 0; y < height; ++y) {
        // A positive height means the bottom row is stored first, so picture row 0 lands in the
        // last stored row.
        std::uint8_t* row = bmp.data() + 54 + std::size_t(height - 1 - y) * stride;
        const std::uint8_t* from = rgb.data() + std::size_t(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            row[3 * x] = from[3 * x + 2];
            row[3 * x + 1] = from[3 * x + 1];
            row[3 * x + 2] = from[3 * x];
        }
        // Only the 0 to 3 padding bytes get fill; a nonzero value lets a test see whether a reader
        // mistakes padding for pixels.
        std::fill(row + 3 * std::size_t(width), row + stride, fill);
    }
    return bmp;
}

Bytes jpeg_image(int width, int height, const Bytes& rgb, int quality) {
    Bytes out;
    if (!stbi_write_jpg_to_func(append_to, &out, width, height, 3, rgb.data(), quality))
        throw std::runtime_error("stbi_write_jpg_to_func failed");
    return out;
}

Bytes grey_jpeg(int blocks_x, int blocks_y, const Bytes& block_values) {
    if (block_values.size() != std::size_t(blocks_x) * blocks_y) throw std::invalid_argument("grey_jpeg: values");
    Bytes out = {0xFF, 0xD8};
    // Quantisation table 0: all ones, so coefficients are taken as written.
    append(out, {0xFF, 0xDB, 0x00, 67, 0x00});
    for (int i = 0; i < 64; ++i) out.push_back(1);
    // Baseline frame, 8-bit, one component with id 1, 1x1 sampling, table 0.
    append(out, {0xFF, 0xC0, 0x00, 11, 8});
    // Height comes before width in a frame header. Both are 16-bit, so each side can have at most
    // 8191 blocks.
    put_be16(out, static_cast<std::uint16_t>(blocks_y * 8));
    put_be16(out, static_cast<std::uint16_t>(blocks_x * 8));
    append(out, {1, 1, 0x11, 0});
    // DC table 0: categories 0..11, four-bit codes equal to the category.
    append(out, {0xFF, 0xC4, 0x00, 31, 0x00, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    for (std::uint8_t c = 0; c < 12; ++c) out.push_back(c);
    // AC table 0: end of block only, code "0".
    append(out, {0xFF, 0xC4, 0x00, 20, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
    append(out, {0xFF, 0xDA, 0x00, 8, 1, 1, 0x00, 0, 63, 0});
    MsbBits bits;
    // DC values are coded as differences from the preceding block, starting from 0.
    int previous = 0;
    for (std::uint8_t value : block_values) {
        int dc = 8 * (int(value) - 128);  // a flat block's DC coefficient
        int diff = dc - previous;
        previous = dc;
        int magnitude = diff < 0 ? -diff : diff;
        // The category is the bit length of the difference. The dc range of -1024 to 1016 limits a
        // difference to 2040, which is category 11, the last one in the table.
        int category = 0;
        while ((1 << category) <= magnitude) ++category;
        bits.put(static_cast<std::uint32_t>(category), 4);
        if (category) {
            // A negative difference is stored as diff + 2^category - 1, whose leading bit is 0.
            // Going from value 129 to 127 gives diff -16, category 5 and extra 15, written 01111.
            int extra = diff < 0 ? diff + (1 << category) - 1 : diff;
            bits.put(static_cast<std::uint32_t>(extra), category);
        }
        bits.put(0, 1);  // end of block
    }
    bits.flush();
    // The scan is collected apart and copied in after flush, so the markers around it are not
    // stuffed.
    append(out, bits.out);
    append(out, {0xFF, 0xD9});
    return out;
}

Bytes solid_rgb(int width, int height, std::array<std::uint8_t, 3> rgb) {
    Bytes out;
    out.reserve(std::size_t(width) * height * 3);
    for (int i = 0; i < width * height; ++i) out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

std::array<std::uint8_t, 3> BmpView::rgb(int x, int y) const {
    std::size_t at = pixel_offset + std::size_t(height - 1 - y) * stride + std::size_t(x) * 3;
    // Guards the end of the buffer, so a truncated file throws. The caller must keep x and y
    // inside the picture.
    if (at + 3 > size) throw std::out_of_range("BmpView::rgb");
    return {data[at + 2], data[at + 1], data[at]};
}

BmpView view_bmp(const std::vector<std::uint8_t>& bytes) {
    BmpView v;
    // A default view with ok false comes back for short or foreign input; check ok before using
    // the other fields.
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return v;
    auto u32 = [&](std::size_t at) {
        // Each byte is widened before its shift, since a top byte of 128 or more would otherwise
        // be shifted into the sign bit of an int.
        return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
               std::uint32_t(bytes[at + 3]) << 24;
    };
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
    v.ok = true;
    v.file_size = u32(2);
    v.reserved = u32(6);
    v.pixel_offset = u32(10);
    v.header_size = u32(14);
    v.width = static_cast<std::int32_t>(u32(18));
    v.height = static_cast<std::int32_t>(u32(22));
    v.planes = u16(26);
    v.bits = u16(28);
    v.compression = u32(30);
    v.image_size = u32(34);
    v.x_ppm = u32(38);
    v.y_ppm = u32(42);
    v.colours = u32(46);
    v.important = u32(50);
    // Computed for three bytes per pixel whatever bits says. A negative width counts as 0, so the
    // conversion to size_t can't produce a huge value.
    v.stride = (std::size_t(v.width > 0 ? v.width : 0) * 3 + 3) & ~std::size_t(3);
    // The view borrows the bytes: the vector must outlive it and must not be resized meanwhile.
    v.data = bytes.data();
    v.size = bytes.size();
    return v;
}

// The values wrap modulo 256 in large pictures. Column 1 of row 2 is (50, 125, 187), so swapped
// channels or flipped rows show up in a comparison.
Bytes pattern_rgb(int width, int height) {
    Bytes out;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            out.push_back(static_cast<std::uint8_t>(10 + 40 * x));
            out.push_back(static_cast<std::uint8_t>(5 + 60 * y));
            out.push_back(static_cast<std::uint8_t>(200 - 7 * x - 3 * y));
        }
    }
    return out;
}

Bytes png_rgb(int width, int height) {
    Bytes rgb = pattern_rgb(width, height);
    return png_image(width, height, PngColour::Rgb, 8, std::vector<std::uint16_t>(rgb.begin(), rgb.end()));
}

Bytes noise(std::size_t size, unsigned seed) {
    // The standard fixes the output of mt19937 for a seed, so the bytes are the same on every
    // platform; a library distribution would not promise that.
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

Bytes jpeg_noise(int width, int height) { return jpeg_image(width, height, noise(width * height * 3u, 7)); }

Picture picture_of(const BmpView& bmp) {
    Picture p;
    // An invalid view gives an empty 0 x 0 picture rather than an exception.
    if (!bmp.ok) return p;
    p.width = bmp.width;
    p.height = bmp.height;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            auto rgb = bmp.rgb(x, y);
            p.rgb.insert(p.rgb.end(), rgb.begin(), rgb.end());
        }
    return p;
}

namespace {

std::optional<Picture> read_reference_bmp(const Bytes& b) {
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
               std::uint32_t(b[at + 3]) << 24;
    };
    // Must come before the first u32 call, which indexes without a check.
    if (b.size() < 54) return std::nullopt;
    const std::uint32_t offset = u32(10), info = u32(14), colours = u32(46);
    const auto width = static_cast<std::int32_t>(u32(18)), height = static_cast<std::int32_t>(u32(22));
    const int bits = b[28];
    if (width <= 0 || height <= 0 || (bits != 24 && bits != 8)) return std::nullopt;
    const std::size_t stride = (std::size_t(width) * bits / 8 + 3) / 4 * 4;
    // Checks the whole pixel area once, so the row reads below need no further test.
    if (offset + stride * height > b.size()) return std::nullopt;
    Picture p{width, height, {}};
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = b.data() + offset + std::size_t(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* bgr = row + 3 * x;
            if (bits == 8) {
                // A palette size of 0 in the header stands for the full 256 entries.
                if (row[x] >= (colours ? colours : 256)) return std::nullopt;
                // The palette follows the info header, whose length is read from the file. Entries
                // take four bytes, blue first, so the same bgr order serves both depths.
                bgr = b.data() + 14 + info + 4 * row[x];
            }
            p.rgb.insert(p.rgb.end(), {bgr[2], bgr[1], bgr[0]});
        }
    }
    return p;
}

std::optional<Picture> read_reference_pnm(const Bytes& b) {
    std::size_t at = 2;
    // Skips whitespace, then reads decimal digits. Returns -1 when there are none, which the range
    // check below rejects; a header with a # comment therefore gives no picture.
    auto number = [&]() -> long {
        while (at < b.size() && std::isspace(b[at])) ++at;
        long v = 0;
        bool any = false;
        for (; at < b.size() && std::isdigit(b[at]); ++at, any = true) v = v * 10 + (b[at] - '0');
        return any ? v : -1;
    };
    const char kind = static_cast<char>(b[1]);
    // The declarators are evaluated left to right, which matches the order in the file. P4 has no
    // maxval, and reading one would eat into the samples.
    const long width = number(), height = number(), maxval = kind == '4' ? 1 : number();
    if (width <= 0 || height <= 0 || maxval <= 0 || maxval > 65535) return std::nullopt;
    ++at;  // the one whitespace byte before the samples
    const int channels = kind == '6' ? 3 : 1;
    const int bytes_per_sample = maxval > 255 ? 2 : 1;
    Picture p{int(width), int(height), {}};
    for (long y = 0; y < height; ++y) {
        // P4 packs eight pixels to a byte and starts each row on a new byte: width 10 takes 2
        // bytes.
        const std::size_t row_bytes = kind == '4' ? std::size_t(width + 7) / 8
                                                  : std::size_t(width) * channels * bytes_per_sample;
        if (at + row_bytes > b.size()) return std::nullopt;
        const std::uint8_t* row = b.data() + at;
        for (long x = 0; x < width; ++x) {
            std::uint8_t rgb[3];
            for (int c = 0; c < channels; ++c) {
                const std::size_t i = std::size_t(x) * channels + c;
                unsigned v;
                if (kind == '4') {
                    // The leftmost pixel is the high bit: x = 9 is bit 6 of the second byte.
                    v = (row[x / 8] >> (7 - x % 8) & 1) ? 0 : 255;  // 1 is black
                } else if (bytes_per_sample == 2) {
                    v = (unsigned(row[2 * i]) << 8 | row[2 * i + 1]);
                    // 65535 / 255 is 257, and adding 128 rounds to nearest: 128 gives 0, 129 gives
                    // 1. Other ranges truncate.
                    v = maxval == 65535 ? (v + 128) / 257 : v * 255 / unsigned(maxval);
                } else {
                    v = row[i] * 255u / unsigned(maxval);
                }
                rgb[c] = static_cast<std::uint8_t>(v);
            }
            // Grey and bitmap samples are copied to all three channels, so the result is RGB for
            // every kind.
            if (channels == 1) rgb[1] = rgb[2] = rgb[0];
            p.rgb.insert(p.rgb.end(), rgb, rgb + 3);
        }
        at += row_bytes;
    }
    return p;
}

}  // namespace

std::optional<Picture> read_reference(const Bytes& bytes) {
    // Keeps the magic checks below, and the kind byte the PNM parser reads, inside the buffer.
    if (bytes.size() < 3) return std::nullopt;
    if (bytes[0] == 'B' && bytes[1] == 'M') return read_reference_bmp(bytes);
    if (bytes[0] == 'P' && (bytes[1] == '4' || bytes[1] == '5' || bytes[1] == '6')) return read_reference_pnm(bytes);
    return std::nullopt;
}

}  // namespace fixtures
