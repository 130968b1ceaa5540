// Decoding, conversion, BMP encoding, the decoding limit and the file
// reader: free of the data source, so built natively too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "image_codec.h"
#include "image_file.h"
#include "stb_format.h"
#include "test_env.h"
#include "transfer_image_fixtures.h"

namespace fs = std::filesystem;
namespace img = lumenfeed::image;
using fixtures::Bytes;
using fixtures::PngColour;
using fixtures::jpeg_noise;
using fixtures::noise;
using fixtures::pattern_rgb;
using fixtures::png_rgb;
using Rgb = std::array<std::uint8_t, 3>;

namespace {

// Decodes on a thread of its own: a decoder caught in a loop ends the test
// program at once instead of at the test's time-out.
lumenfeed::Expected<Bytes> decode_bytes(img::Format format, const Bytes& bytes) {
    // The worker refers to the promise, the format and the bytes in this frame, so the function
    // may not return while it still runs. An exception leaving the worker would end the program
    // through std::terminate, as nothing passes it on to the future.
    std::promise<lumenfeed::Expected<Bytes>> promise;
    auto result = promise.get_future();
    std::thread worker([&] {
        img::MemorySource source(bytes);
        promise.set_value(img::decode_to_bmp(format, source));
    });
    // A running thread cannot be stopped from outside, and destroying a joinable std::thread calls
    // std::terminate. Hence the exit on time-out: _Exit skips destructors and exit handlers, which
    // could themselves wait for the stuck decoder, and stderr is flushed by hand first because
    // _Exit need not do it.
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "decoder still running after 20 s on a %zu-byte file\n", bytes.size());
        std::fflush(stderr);
        std::_Exit(3);
    }
    // Joining before the result is taken makes sure that set_value has returned; the promise must
    // not be destroyed while the worker is still inside it.
    worker.join();
    return result.get();
}

// Takes int so that sample lists can be written without casts. The iterator constructor narrows
// each value to 16 bits, so a value must lie in 0..65535 or it wraps.
std::vector<std::uint16_t> samples(std::initializer_list<int> values) {
    return std::vector<std::uint16_t>(values.begin(), values.end());
}

// Distinct, position-dependent RGB pixels.

void put_le32(Bytes& bytes, std::size_t at, std::uint32_t v) {
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01. The four bytes from at onwards must
    // exist, since the index is not checked.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A colour JPEG whose frame header claims other dimensions.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
    // The entropy data stays that of an 8 x 8 picture; just the frame header changes, so a decoder
    // that believes it would ask for memory the file cannot fill.
    Bytes jpeg = fixtures::jpeg_image(8, 8, fixtures::solid_rgb(8, 8, {1, 2, 3}));
    // The bound keeps i + 8, the last byte written, inside the file. After the marker FF C0 come
    // two length bytes and one precision byte, so the height starts at i + 5 and the width at i +
    // 7, both high byte first: 14000 is 0x36B0 and is written as 36 B0.
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no SOF0 marker";
    return jpeg;
}

// The file header takes 14 bytes and the info header starts with its own 4-byte size, which puts
// the width at 18 and the height at 22. Four pixels of data remain, whatever the header claims.
Bytes bmp_claiming(std::uint32_t width, std::uint32_t height) {
    Bytes bmp = fixtures::bmp_image(2, 2, 3, fixtures::solid_rgb(2, 2, {1, 2, 3}));
    put_le32(bmp, 18, width);
    put_le32(bmp, 22, height);
    return bmp;
}

// A smaller decoding limit for the scope.
struct LimitScope {
    // The destructor runs also when a failed ASSERT returns from the test early, so the small
    // limit does not carry over into the tests that follow.
    explicit LimitScope(std::size_t bytes) { img::set_decode_limit_for_tests(bytes); }
    ~LimitScope() { img::set_decode_limit_for_tests(0); }
};

}  // namespace

// ---- decoding and conversion ----

TEST(ImageCodec, ConvertsEachLayoutToRgb) {
    // An expected pixel in picture coordinates, with y counted from the top although the BMP
    // stores its bottom row first.
    struct Point {
        int x, y;
        Rgb rgb;
    };
    // The size is that of the decoded picture, not of the sample list: grey_jpeg(2, 1, ...) gives
    // each level a block of 8 x 8 pixels and so a 16 x 8 picture. The tolerance stays 0 for PNG
    // and BMP, which are lossless, and is raised for JPEG. The 16-bit samples sit at the rounding
    // edges: 65406 + 128 = 65534 is just below 255 x 257 and gives 254, while 65407 gives 255.
    struct Case {
        const char* name;
        img::Format format;
        Bytes bytes;
        int width, height;
        std::vector<Point> points;
        int tolerance = 0;
    } cases[] = {
        {"png rgb", img::Format::Png, png_rgb(3, 2), 3, 2, {{0, 0, {10, 5, 200}}, {2, 1, {90, 65, 183}}}},
        {"png rgba: alpha dropped, transparent pixel keeps its colour",
         img::Format::Png,
         fixtures::png_image(2, 1, PngColour::Rgba, 8, samples({10, 20, 30, 0, 200, 100, 50, 255})),
         2,
         1,
         {{0, 0, {10, 20, 30}}, {1, 0, {200, 100, 50}}}},
        // A transparency chunk makes the decoder add an alpha channel of its
        // own accord; the result must still be read as what was asked for.
        {"png rgb with transparent colour", img::Format::Png,
         fixtures::png_image(2, 1, PngColour::Rgb, 8, samples({10, 20, 30, 40, 50, 60}),
                             fixtures::png_chunk("tRNS", {0, 10, 0, 20, 0, 30})),
         2, 1, {{0, 0, {10, 20, 30}}, {1, 0, {40, 50, 60}}}},
        {"png grey with transparent level", img::Format::Png,
         fixtures::png_image(3, 1, PngColour::Grey, 8, samples({7, 100, 7}), fixtures::png_chunk("tRNS", {0, 7})), 3,
         1, {{0, 0, {7, 7, 7}}, {1, 0, {100, 100, 100}}, {2, 0, {7, 7, 7}}}},
        {"png palette", img::Format::Png,
         fixtures::png_image(2, 1, PngColour::Palette, 8, samples({1, 0}), fixtures::png_chunk("PLTE", {9, 8, 7, 1, 2, 3})),
         2, 1, {{0, 0, {1, 2, 3}}, {1, 0, {9, 8, 7}}}},
        {"png palette with alpha", img::Format::Png,
         fixtures::png_image(3, 1, PngColour::Palette, 8, samples({1, 0, 1}),
                             [] {
                                 // PLTE has to come before tRNS in a PNG, so the order of joining
                                 // matters. The alphas 0 and 128 belong to palette entries 0 and
                                 // 1; the expected pixels show the palette's colours unchanged by
                                 // either.
                                 Bytes chunks = fixtures::png_chunk("PLTE", {9, 8, 7, 1, 2, 3});
                                 Bytes trns = fixtures::png_chunk("tRNS", {0, 128});
                                 chunks.insert(chunks.end(), trns.begin(), trns.end());
                                 return chunks;
                             }()),
         3, 1, {{0, 0, {1, 2, 3}}, {1, 0, {9, 8, 7}}, {2, 0, {1, 2, 3}}}},
        {"png grey", img::Format::Png, fixtures::png_image(2, 1, PngColour::Grey, 8, samples({0, 77})), 2, 1,
         {{0, 0, {0, 0, 0}}, {1, 0, {77, 77, 77}}}},
        {"png grey + alpha", img::Format::Png,
         fixtures::png_image(2, 1, PngColour::GreyAlpha, 8, samples({90, 0, 250, 128})), 2, 1,
         {{0, 0, {90, 90, 90}}, {1, 0, {250, 250, 250}}}},
        {"png 16-bit rgb: (v + 128) / 257",
         img::Format::Png,
         fixtures::png_image(2, 1, PngColour::Rgb, 16, samples({65535, 129, 128, 65406, 65407, 32767})),
         2,
         1,
         {{0, 0, {255, 1, 0}}, {1, 0, {254, 255, 127}}}},
        {"png 16-bit grey + alpha", img::Format::Png,
         fixtures::png_image(3, 1, PngColour::GreyAlpha, 16, samples({385, 0, 386, 65535, 65535, 0})), 3, 1,
         {{0, 0, {1, 1, 1}}, {1, 0, {2, 2, 2}}, {2, 0, {255, 255, 255}}}},
        {"png 16-bit rgba", img::Format::Png,
         fixtures::png_image(1, 1, PngColour::Rgba, 16, samples({65535, 129, 128, 0})), 1, 1,
         {{0, 0, {255, 1, 0}}}},
        {"bmp 24-bit", img::Format::Bmp, fixtures::bmp_image(3, 2, 3, pattern_rgb(3, 2)), 3, 2,
         {{0, 0, {10, 5, 200}}, {2, 1, {90, 65, 183}}}},
        {"bmp 32-bit", img::Format::Bmp, fixtures::bmp_image(2, 1, 4, {1, 2, 3, 0, 250, 251, 252, 255}), 2, 1,
         {{0, 0, {1, 2, 3}}, {1, 0, {250, 251, 252}}}},
        // Rows stored top row first, told by a negative height.
        {"bmp top-down", img::Format::Bmp,
         [] {
             // The fixture stores the bottom row first. With the height set to -2 the same bytes
             // mean top row first, so the picture turns over: {10, 5, 200}, at (0, 0) in the
             // pattern, is expected at (0, 1).
             Bytes bmp = fixtures::bmp_image(3, 2, 3, pattern_rgb(3, 2));
             put_le32(bmp, 22, static_cast<std::uint32_t>(-2));
             return bmp;
         }(),
         3, 2, {{0, 1, {10, 5, 200}}, {2, 0, {90, 65, 183}}}},
        {"jpeg colour", img::Format::Jpeg, fixtures::jpeg_image(16, 16, fixtures::solid_rgb(16, 16, {200, 40, 90})),
         16, 16, {{0, 0, {200, 40, 90}}, {15, 15, {200, 40, 90}}}, 6},
        {"jpeg grey", img::Format::Jpeg, fixtures::grey_jpeg(2, 1, {30, 220}), 16, 8,
         {{0, 0, {30, 30, 30}}, {7, 7, {30, 30, 30}}, {8, 0, {220, 220, 220}}, {15, 7, {220, 220, 220}}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bmp = decode_bytes(c.format, c.bytes);
        // ASSERT rather than EXPECT, because value() below needs a decoded picture; a failure here
        // also ends the remaining cases.
        ASSERT_TRUE(bmp) << bmp.error().message;
        auto view = fixtures::view_bmp(bmp.value());
        ASSERT_TRUE(view.ok);
        EXPECT_EQ(view.width, c.width);
        EXPECT_EQ(view.height, c.height);
        EXPECT_EQ(view.bits, 24);
        for (const Point& p : c.points) {
            Rgb got = view.rgb(p.x, p.y);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(got[k], p.rgb[k], c.tolerance) << "pixel " << p.x << "," << p.y << " channel " << k;
        }
    }
}

// Every layout the decoders take, read from a file as a scan reads it,
// against what Debian's djpeg -bmp and pngtopnm (the same library versions)
// make of the same file: byte for byte, 16-bit samples as (v + 128) / 257.
// Arithmetic-coded JPEGs among them.
TEST(ImageCodec, PixelsMatchTheReferenceDecoders) {
    const fs::path dir = testenv::binary_dir() / "reference-images";
    std::istringstream cases(testenv::read_file(dir / "cases.txt"));
    int count = 0;
    // Names are split at white space, so neither may contain a blank. The count goes up in the
    // loop's own step and therefore covers cases that ran to their end.
    for (std::string file, reference; cases >> file >> reference; ++count) {
        SCOPED_TRACE(file);
        auto format = img::format_for_path(file);
        ASSERT_TRUE(format);
        // Goes through FileSource and decodes on the test's own thread, so the buffered reader is
        // exercised together with each decoder, without the time limit of decode_bytes.
        auto source = img::FileSource::open(dir / file);
        ASSERT_TRUE(source) << source.error().message;
        auto bmp = img::decode_to_bmp(*format, source.value());
        ASSERT_TRUE(bmp) << bmp.error().message;
        auto view = fixtures::view_bmp(bmp.value());
        ASSERT_TRUE(view.ok);
        // 54 is the 14-byte file header plus the 40-byte info header; the pixel rows follow
        // directly, with nothing after them.
        EXPECT_EQ(bmp.value().size(), 54 + view.stride * view.height);
        auto want = fixtures::read_reference(testenv::read_bytes(dir / reference));
        ASSERT_TRUE(want) << "unreadable " << reference;
        fixtures::Picture got = fixtures::picture_of(view);
        ASSERT_EQ(got.width, want->width);
        ASSERT_EQ(got.height, want->height);
        // This form of mismatch reads as many bytes from the reference as the decoded picture has,
        // so the two size checks above must come first.
        auto differ = std::mismatch(got.rgb.begin(), got.rgb.end(), want->rgb.begin());
        if (differ.first != got.rgb.end()) {
            // Turns the byte offset back into a place. In a picture 10 pixels wide, offset 65 is
            // pixel 21, so x = 1 and y = 2, and channel 2, which is blue.
            std::size_t at = static_cast<std::size_t>(differ.first - got.rgb.begin());
            ADD_FAILURE() << "pixel " << at / 3 % got.width << "," << at / 3 / got.width << " channel " << at % 3
                          << ": " << int(*differ.first) << " instead of " << int(*differ.second);
        }
    }
    // A list that came out empty or cut short would run few cases and still pass; the minimum
    // turns that into a failure.
    EXPECT_GE(count, 27);
}

// Compares the channels with each other and not with the input levels. JPEG rounding may move a
// level by a step, but it has to move the three channels alike, so no tolerance is needed.
TEST(ImageCodec, GreyJpegGivesEqualChannels) {
    auto bmp = decode_bytes(img::Format::Jpeg, fixtures::grey_jpeg(3, 2, {0, 64, 128, 191, 250, 255}));
    ASSERT_TRUE(bmp) << bmp.error().message;
    auto view = fixtures::view_bmp(bmp.value());
    for (int y = 0; y < view.height; ++y) {
        for (int x = 0; x < view.width; ++x) {
            Rgb p = view.rgb(x, y);
            ASSERT_EQ(p[0], p[1]) << x << "," << y;
            ASSERT_EQ(p[1], p[2]) << x << "," << y;
        }
    }
}

// Every header field, the bottom-up BGR rows and the zero fill, for widths
// whose 3 x width leaves each remainder modulo four.
TEST(ImageCodec, BmpLayoutWithRowFill) {
    for (int width : {1, 2, 3, 4, 5, 7}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const int height = 3;
        auto bmp = decode_bytes(img::Format::Png, png_rgb(width, height));
        ASSERT_TRUE(bmp) << bmp.error().message;
        const Bytes& bytes = bmp.value();
        auto v = fixtures::view_bmp(bytes);
        ASSERT_TRUE(v.ok);
        // Rounds 3 x width up to a multiple of four. Width 1 gives 3 bytes in a row of 4, width 2
        // gives 6 in 8, width 3 gives 9 in 12, and width 4 fills its 12 exactly.
        std::size_t stride = (3 * width + 3) / 4 * 4;
        EXPECT_EQ(bytes.size(), 54 + stride * height);
        EXPECT_EQ(v.file_size, bytes.size());
        EXPECT_EQ(v.reserved, 0u);
        EXPECT_EQ(v.pixel_offset, 54u);
        EXPECT_EQ(v.header_size, 40u);
        EXPECT_EQ(v.width, width);
        EXPECT_EQ(v.height, height);
        EXPECT_EQ(v.planes, 1);
        EXPECT_EQ(v.bits, 24);
        EXPECT_EQ(v.compression, 0u);
        EXPECT_EQ(v.image_size, stride * height);
        EXPECT_EQ(v.x_ppm, 0u);
        EXPECT_EQ(v.y_ppm, 0u);
        EXPECT_EQ(v.colours, 0u);
        EXPECT_EQ(v.important, 0u);
        // The source pixels of the PNG decoded above, three bytes each with the top row first. The
        // loops below map every stored byte back to them, so a swapped channel and a flipped
        // picture both show.
        Bytes rgb = pattern_rgb(width, height);
        for (int row = 0; row < height; ++row) {
            const std::uint8_t* line = bytes.data() + 54 + row * stride;  // bottom row first
            // With three rows, stored row 0 is y = 2 and stored row 2 is y = 0.
            int y = height - 1 - row;
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* want = rgb.data() + 3 * (y * width + x);
                EXPECT_EQ(line[3 * x + 0], want[2]) << "blue " << x << "," << y;
                EXPECT_EQ(line[3 * x + 1], want[1]) << "green " << x << "," << y;
                EXPECT_EQ(line[3 * x + 2], want[0]) << "red " << x << "," << y;
            }
            // Runs from the end of the pixels to the end of the row, so not at all for width 4.
            // The fill must be written as zeros, or the file would carry whatever the memory held.
            for (std::size_t fill = 3 * width; fill < stride; ++fill) EXPECT_EQ(line[fill], 0) << "fill of row " << row;
        }
    }
}

// The caller's format decides, and the content is not sniffed: valid bytes given to the wrong
// decoder must fail, not be handed on to the right one.
TEST(ImageCodec, DecoderChosenByExtensionOnly) {
    struct Case {
        const char* name;
        Bytes bytes;
        img::Format right;
        std::vector<img::Format> wrong;
    } cases[] = {
        {"png", png_rgb(4, 4), img::Format::Png, {img::Format::Jpeg, img::Format::Bmp}},
        {"jpeg", jpeg_noise(8, 8), img::Format::Jpeg, {img::Format::Png, img::Format::Bmp}},
        {"bmp", fixtures::bmp_image(4, 4, 3, pattern_rgb(4, 4)), img::Format::Bmp, {img::Format::Png, img::Format::Jpeg}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(decode_bytes(c.right, c.bytes));
        for (img::Format f : c.wrong) EXPECT_FALSE(decode_bytes(f, c.bytes)) << "decoder " << int(f);
    }

    // The last row is a file called "png" without a dot: it has no extension, so the name alone
    // must not select a format.
    struct Name {
        const char* file;
        std::optional<img::Format> format;
    } names[] = {{"image.bmp", img::Format::Bmp}, {"image.jpg", img::Format::Jpeg}, {"image.jpeg", img::Format::Jpeg},
                 {"image.png", img::Format::Png}, {"image.webp", std::nullopt}, {"image", std::nullopt},
                 {"png", std::nullopt}};
    for (const Name& n : names) EXPECT_EQ(img::format_for_path(n.file), n.format) << n.file;
}

TEST(ImageCodec, RgbImageIsNotCopiedOthersAreConverted) {
    Bytes rgb_bmp = fixtures::bmp_image(4, 2, 3, pattern_rgb(4, 2));
    img::MemorySource rgb_source(rgb_bmp);
    auto rgb = img::decode(img::Format::Bmp, rgb_source);
    ASSERT_TRUE(rgb);
    // The address is taken before the image is moved from. Finding the same address afterwards
    // proves that the buffer changed hands without a copy, which saves a second full-size
    // allocation for a picture near the limit.
    const std::uint8_t* decoded = rgb.value().pixels.get();
    auto same = img::to_rgb8(std::move(rgb.value()));
    ASSERT_TRUE(same);
    EXPECT_EQ(same.value().pixels.get(), decoded);

    // Four channels cannot be passed on as they are, so this takes the converting path. The source
    // pixel 1, 2, 3, 4 must come out as 1, 2, 3.
    Bytes rgba_bmp = fixtures::bmp_image(1, 1, 4, {1, 2, 3, 4});
    img::MemorySource rgba_source(rgba_bmp);
    auto rgba = img::decode(img::Format::Bmp, rgba_source);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba.value().channels, 4);
    auto converted = img::to_rgb8(std::move(rgba.value()));
    ASSERT_TRUE(converted);
    EXPECT_EQ(0, std::memcmp(converted.value().pixels.get(), "\x01\x02\x03", 3));
}

// ---- the decoding limit ----

TEST(ImageCodec, LimitCountsEveryByteOfTheDecodedForm) {
    // The size counted is width x height x channels x bytes per sample: 8192 x 16384 x 4 is
    // 536870912 bytes, and one more row adds 32768. The square case is the widest that fits at one
    // byte per pixel, as 23170 squared is 536848900 and 23171 squared is already beyond.
    struct Case {
        img::ImageHeader header;
        bool within;
    } cases[] = {
        {{8192, 16384, 4, 1}, true},   // exactly 512 MiB
        {{8192, 16385, 4, 1}, false},  // one row more
        {{8192, 8192, 4, 2}, true},    // 16-bit samples count twice
        {{8192, 8193, 4, 2}, false},
        {{23170, 23170, 1, 1}, true},
        {{0xFFFFFFFF, 0xFFFFFFFF, 4, 2}, false},  // no 64-bit wrap-around
    };
    for (const Case& c : cases) {
        EXPECT_EQ(img::within_decode_limit(c.header), c.within)
            << c.header.width << "x" << c.header.height << "x" << c.header.channels << "x" << c.header.bytes_per_sample;
    }
}

// Each header claims more than 512 MiB: 576 MB for the first PNG, 600 MB for the second, 588 MB
// for the JPEG and 600 MB for the BMP, both of the latter at three bytes per pixel. The files
// themselves hold next to no pixel data, so a decoder that failed later for lack of data would
// give another message.
TEST(ImageCodec, HeaderBeyondLimitRefusedBeforeAllocating) {
    struct Case {
        const char* name;
        img::Format format;
        Bytes bytes;
    } cases[] = {
        {"png 12000 x 12000 rgba", img::Format::Png,
         fixtures::png_with_idat(12000, 12000, 8, PngColour::Rgba, fixtures::zlib_stored({0, 1, 2}))},
        // 300 MB at 8 bits: only counting the 16-bit samples puts it beyond.
        {"png 10000 x 10000 rgb 16-bit", img::Format::Png,
         fixtures::png_with_idat(10000, 10000, 16, PngColour::Rgb, fixtures::zlib_stored({0, 1, 2}))},
        {"jpeg 14000 x 14000", img::Format::Jpeg, jpeg_claiming(14000, 14000)},
        {"bmp 20000 x 10000", img::Format::Bmp, bmp_claiming(20000, 10000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoded directly, with the statistics read straight afterwards, because they describe
        // the last decode and another one in between would replace them.
        img::MemorySource source(c.bytes);
        auto decoded = img::decode_to_bmp(c.format, source);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, img::kBeyondLimitText);
        auto stats = img::last_decode_stats();
        // A failed decode alone does not show when it gave up. The largest single request does: 64
        // KiB leaves room for a decoder's own working memory but not for the picture.
        EXPECT_LT(stats.largest_request, 64u * 1024) << "asked for the image's memory";
        EXPECT_FALSE(stats.refused);
    }
}

// Files whose headers promise a small image but whose data would make a
// decoder allocate far more: they fail, having held no more than a small
// image needs.
TEST(ImageCodec, LyingFilesStayWithinTheLimit) {
    // 1 MiB, well below the 8 MiB and 16 MiB that the two files try to provoke, and far above what
    // a 16 x 16 picture takes.
    const std::size_t limit = 1 << 20;
    LimitScope scope(limit);

    Bytes claimed_chunk = fixtures::png_signature();
    Bytes ihdr = fixtures::png_ihdr(16, 16, 8, PngColour::Rgb);
    claimed_chunk.insert(claimed_chunk.end(), ihdr.begin(), ihdr.end());
    // A chunk starts with its length, high byte first, so 00 80 00 00 claims 8 MiB. Three bytes of
    // data follow and then the file ends; memory may not be reserved on the strength of the length
    // alone.
    claimed_chunk.insert(claimed_chunk.end(), {0x00, 0x80, 0x00, 0x00, 'I', 'D', 'A', 'T', 0x78, 0x01, 0x01});

    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"IDAT chunk claiming 8 MiB", claimed_chunk},
        {"16 x 16 header, 16 MiB of inflated data",
         fixtures::png_with_idat(16, 16, 8, PngColour::Rgb, fixtures::zlib_zeros(16u << 20))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        img::MemorySource source(c.bytes);
        auto decoded = img::decode_to_bmp(img::Format::Png, source);
        ASSERT_FALSE(decoded);
        auto stats = img::last_decode_stats();
        // Tighter than the limit itself: staying under 1 MiB could just mean that the limit
        // stepped in, while 128 KiB shows that the claimed sizes were not followed at all.
        EXPECT_LE(stats.peak_bytes, 128u * 1024) << decoded.error().message;
    }

    // The same bomb, inflating to exactly what the header needs, decodes.
    Bytes honest = fixtures::png_with_idat(16, 16, 8, PngColour::Rgb, fixtures::zlib_zeros(16 * (16 * 3 + 1)));
    // The small limit is still in force here. Each of the 16 rows is one filter byte and 48 bytes
    // of pixels, 784 in all; filter 0 means unfiltered, so the zeros decode as black.
    auto bmp = decode_bytes(img::Format::Png, honest);
    ASSERT_TRUE(bmp) << bmp.error().message;
    EXPECT_EQ(fixtures::view_bmp(bmp.value()).rgb(15, 15), (Rgb{0, 0, 0}));
}

TEST(ImageCodec, DamagedFilesFailCleanly) {
    struct Kind {
        const char* name;
        img::Format format;
        Bytes valid;
    } kinds[] = {
        {"png", img::Format::Png, png_rgb(32, 32)},
        {"jpeg", img::Format::Jpeg, jpeg_noise(32, 32)},
        {"grey jpeg", img::Format::Jpeg, fixtures::grey_jpeg(4, 4, noise(16, 3))},
        {"bmp", img::Format::Bmp, fixtures::bmp_image(32, 32, 3, pattern_rgb(32, 32))},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        // The undamaged file must decode first; otherwise the failures below would say nothing
        // about the damage.
        ASSERT_TRUE(decode_bytes(k.format, k.valid));
        std::vector<std::pair<std::string, Bytes>> damaged = {
            {"empty", {}},
            {"garbage", noise(4096, 11)},
            {"first 8 bytes", Bytes(k.valid.begin(), k.valid.begin() + 8)},
        };
        // A file of 1000 bytes is cut to 100, 500, 900 and 999. The last cut is the hardest to
        // notice, as nearly the whole picture is there and a lenient decoder would fill in the
        // rest.
        for (std::size_t keep : {k.valid.size() / 10, k.valid.size() / 2, k.valid.size() * 9 / 10, k.valid.size() - 1})
            damaged.push_back({"first " + std::to_string(keep) + " bytes",
                               Bytes(k.valid.begin(), k.valid.begin() + static_cast<std::ptrdiff_t>(keep))});
        Bytes scrambled = k.valid;  // header intact, the rest noise
        // The file must be longer than 64 bytes, since the unsigned subtraction would wrap
        // otherwise.
        Bytes tail = noise(scrambled.size() - 64, 5);
        std::copy(tail.begin(), tail.end(), scrambled.begin() + 64);
        // BMP is left out because its pixels carry no structure or checksum: noise behind an
        // intact header is simply another valid picture.
        if (k.format != img::Format::Bmp) damaged.push_back({"scrambled after 64 bytes", scrambled});
        for (const auto& [what, bytes] : damaged) EXPECT_FALSE(decode_bytes(k.format, bytes)) << what;
    }
}

namespace {

// A JPEG segment: marker, big-endian length, payload.
Bytes segment(std::uint8_t marker, const Bytes& payload) {
    // The length counts its own two bytes but not the marker: a payload of 300 bytes gives 302,
    // written as 01 2E. A payload may have at most 65533 bytes, or the length no longer fits.
    Bytes out = {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                 static_cast<std::uint8_t>(payload.size() + 2)};
    for (std::uint8_t b : payload) out.push_back(b);  // not insert: a false GCC 12 warning
    return out;
}

// A Huffman table segment: class and id, sixteen counts, then the values.
Bytes huffman_table(std::uint8_t class_and_id, const std::array<std::uint8_t, 16>& counts) {
    // Class 1 in the high half of the byte means an AC table and class 0 a DC table; the low half
    // is the table's number, so 0x13 is AC table 3.
    Bytes payload = {class_and_id};
    for (std::uint8_t c : counts) payload.push_back(c);
    // Summed as int because sixteen counts of 255 make 4080, far beyond a byte. That many values
    // are then written, repeating after 256, so the segment's length agrees with its counts even
    // when the table is oversized.
    int n = 0;
    for (auto c : counts) n += c;
    for (int i = 0; i < n; ++i) payload.push_back(static_cast<std::uint8_t>(i));
    return segment(0xC4, payload);
}

// Takes the file by value and returns the changed copy, so one valid file can serve several cases.
// The position may be anything from 0 to the size.
Bytes insert_at(Bytes bytes, std::size_t at, const Bytes& part) {
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), part.begin(), part.end());
    return bytes;
}

}  // namespace

// libjpeg pads corrupt or cut-off entropy data and only warns; such a file
// fails like any other damage.
TEST(ImageCodec, JpegWarningsEndTheDecode) {
    const Bytes valid = jpeg_noise(32, 32);
    ASSERT_TRUE(decode_bytes(img::Format::Jpeg, valid));
    // The end marker FF D9 is the last two bytes, so this is the offset where the entropy data
    // ends.
    const auto eoi = static_cast<std::ptrdiff_t>(valid.size() - 2);
    // Closing the cut file with a proper end marker leaves the missing entropy data as the one
    // fault; without it, the decoder might fail merely for running out of file.
    auto with_end = [](Bytes bytes) {
        bytes.insert(bytes.end(), {0xFF, 0xD9});
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"junk before the end marker", insert_at(valid, static_cast<std::size_t>(eoi), {0x12, 0x34, 0x56})},
        {"entropy data cut short, then the end marker",
         with_end(Bytes(valid.begin(), valid.begin() + eoi * 2 / 3))},
        {"entropy data cut short, then junk and the end marker",
         with_end(insert_at(Bytes(valid.begin(), valid.begin() + eoi * 2 / 3), eoi * 2 / 3 - 1, {0xFF, 0x00, 0x55}))},
    };
    for (const Case& c : cases) {
        auto bmp = decode_bytes(img::Format::Jpeg, c.bytes);
        EXPECT_FALSE(bmp) << c.name;
    }
}

namespace {

// Hands out the bytes, then throws where a read error would come.
class ThrowingSource final : public img::ByteSource {
public:
    // Capping good at the file's size keeps position_ <= good_ <= bytes_.size() from the start,
    // and every method preserves it. The unsigned differences good_ - position_ below rely on
    // this.
    ThrowingSource(const Bytes& bytes, std::size_t good) : bytes_(bytes), good_(std::min(good, bytes.size())) {}
    std::size_t read(std::uint8_t* out, std::size_t size) override {
        // Gives a short read while some bytes are left and throws once there are none, so a
        // decoder meets the error in the middle of its work and not as an end of file.
        std::size_t n = std::min(size, good_ - position_);
        if (n == 0 && size > 0) throw std::runtime_error("read failed");
        std::memcpy(out, bytes_.data() + position_, n);
        position_ += n;
        return n;
    }
    // Blocks of at most 100 bytes make the decoder fetch many times, so the error comes after
    // several good blocks. The position moves first, hence the step back by n in the returned
    // span.
    std::span<const std::uint8_t> next_block() override {
        std::size_t n = std::min<std::size_t>(100, good_ - position_);
        if (n == 0) throw std::runtime_error("read failed");
        position_ += n;
        return {bytes_.data() + position_ - n, n};
    }
    // Skipping exactly to the end of the good bytes is allowed. The 64-bit count is compared
    // before it is cast, so a huge value cannot be cut down to one that seems to fit.
    void skip(std::uint64_t count) override {
        if (count > good_ - position_) throw std::runtime_error("seek failed");
        position_ += static_cast<std::size_t>(count);
    }
    // Reports the end of the good bytes, even if the file has more.
    bool at_end() override { return position_ >= good_; }
    bool rewind() override {
        position_ = 0;
        return true;
    }

private:
    // A reference: the bytes must outlive the source, and the spans from next_block point straight
    // into them.
    const Bytes& bytes_;
    std::size_t good_;
    std::size_t position_ = 0;
};

}  // namespace

// A read that throws inside a decoder ends that decode as a failure; the
// exception never passes through the libraries' frames.
TEST(ImageCodec, ThrowingReadsFailTheDecode) {
    struct Kind {
        const char* name;
        img::Format format;
        Bytes bytes;
    } kinds[] = {
        {"jpeg", img::Format::Jpeg, jpeg_noise(32, 32)},
        {"png", img::Format::Png, png_rgb(32, 32)},
        {"bmp", img::Format::Bmp, fixtures::bmp_image(8, 8, 3, pattern_rgb(8, 8))},
    };
    for (const Kind& k : kinds) {
        // 0 throws at the first read and 30 inside the headers, half the size lies in the middle
        // of the file, and the last leaves one byte missing.
        for (std::size_t good : {std::size_t(0), std::size_t(30), k.bytes.size() / 2, k.bytes.size() - 1}) {
            SCOPED_TRACE(std::string(k.name) + " after " + std::to_string(good) + " bytes");
            ThrowingSource source(k.bytes, good);
            // Starts out as an error because the assignment happens inside the macro. The decode
            // runs on this thread on purpose: an exception escaping from it is caught and reported
            // here, while on the worker of decode_bytes it would end the program.
            lumenfeed::Expected<Bytes> bmp = lumenfeed::Error("not run");
            EXPECT_NO_THROW(bmp = img::decode_to_bmp(k.format, source));
            EXPECT_FALSE(bmp);
        }
        // With every byte readable the same class decodes, so the failures above come from the
        // throw and not from the small blocks.
        ThrowingSource whole(k.bytes, k.bytes.size());
        EXPECT_TRUE(img::decode_to_bmp(k.format, whole)) << k.name;
    }
}

// Neither dimension has a limit of its own, beyond libpng's default of a
// million pixels too.
TEST(ImageCodec, NoLimitOnWidthOrHeight) {
    constexpr std::uint32_t kLong = 1'000'001;
    std::vector<std::uint16_t> line(kLong);
    // The levels repeat every 251 pixels, a prime, so data displaced by a power of two would not
    // match. The last pixel, index 1000000, has level 16.
    for (std::uint32_t i = 0; i < kLong; ++i) line[i] = static_cast<std::uint16_t>(i % 251);
    for (bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide" : "tall");
        // The same samples serve as one long row or as a column of one-pixel rows, so each
        // dimension in turn goes beyond a million while the other is 1.
        const std::uint32_t w = wide ? kLong : 1, h = wide ? 1 : kLong;
        auto bmp = decode_bytes(img::Format::Png, fixtures::png_image(w, h, PngColour::Grey, 8, line));
        ASSERT_TRUE(bmp) << bmp.error().message;
        auto view = fixtures::view_bmp(bmp.value());
        EXPECT_EQ(view.width, static_cast<std::int32_t>(w));
        EXPECT_EQ(view.height, static_cast<std::int32_t>(h));
        const int last = static_cast<int>(kLong - 1);
        EXPECT_EQ(wide ? view.rgb(last, 0) : view.rgb(0, last), (Rgb{last % 251, last % 251, last % 251}));
    }
}

// A Huffman table of more than 256 codes is refused wherever it stands,
// while everything that only looks like one passes.
TEST(ImageCodec, OversizedJpegHuffmanTablesRefused) {
    Bytes jpeg = fixtures::grey_jpeg(2, 2, {10, 80, 160, 240});
    // The start and end markers are two bytes each, so a segment inserted at either offset falls
    // between whole markers and leaves the rest of the file intact.
    std::size_t after_soi = 2, before_eoi = jpeg.size() - 2;
    std::array<std::uint8_t, 16> oversized;
    oversized.fill(255);  // 4080 codes
    // The position gives the code length: 255 codes of 8 bits and one of 9 bits. One 8-bit prefix
    // remains for the longer code, so this is a valid table and must pass.
    std::array<std::uint8_t, 16> full{0, 0, 0, 0, 0, 0, 0, 255, 1};  // 256 codes: the most there can be
    Bytes lookalike(1000, 0x11);
    Bytes fake = huffman_table(0x13, oversized);
    // 21 bytes are the marker, the length, the class and id, and the sixteen counts: everything
    // needed to take it for an oversized table. A check has to step over segments by their length;
    // one that searched for FF C4 would refuse this harmless file.
    std::copy(fake.begin(), fake.begin() + 21, lookalike.begin() + 600);  // beyond the decoder's first buffer
    std::copy(fake.begin(), fake.begin() + 21, lookalike.begin() + 20);

    // In the third case 300 bytes of application data come first, and the table behind them
    // consists of its counts alone: length 19 covers the length itself, the id and the counts. It
    // must be refused on the sum of the counts, before any values are looked at. In the fourth,
    // extra FF bytes precede the marker, which JPEG permits.
    struct Case {
        const char* name;
        Bytes bytes;
        bool decodes;
    } cases[] = {
        {"oversized table before the frame", insert_at(jpeg, after_soi, huffman_table(0x13, oversized)), false},
        {"oversized table after the scan", insert_at(jpeg, before_eoi, huffman_table(0x13, oversized)), false},
        // Refused in a later read of the file.
        {"oversized table after a long application segment",
         insert_at(jpeg, after_soi,
                   insert_at(Bytes{0xFF, 0xC4, 0x00, 19, 0x00, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                   255, 255, 255, 255, 255},
                             0, segment(0xE1, Bytes(300, 0x11)))),
         false},
        {"oversized table behind fill bytes",
         insert_at(jpeg, after_soi, insert_at(huffman_table(0x01, oversized), 0, {0xFF, 0xFF})), false},
        {"table of 256 codes", insert_at(jpeg, after_soi, huffman_table(0x13, full)), true},
        {"table bytes inside an application segment", insert_at(jpeg, after_soi, segment(0xE1, lookalike)), true},
        {"table bytes inside a comment", insert_at(jpeg, after_soi, segment(0xFE, Bytes(fake.begin(), fake.end()))),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bmp = decode_bytes(img::Format::Jpeg, c.bytes);
        EXPECT_EQ(static_cast<bool>(bmp), c.decodes) << (bmp ? "" : bmp.error().message);
        if (bmp) {
            // The picture is 2 x 2 blocks of 8 x 8 pixels, so (12, 12) lies in the lower right
            // one, whose level is 240. This shows that the inserted segment left the picture
            // itself unharmed.
            EXPECT_NEAR(fixtures::view_bmp(bmp.value()).rgb(12, 12)[0], 240, 1);
        } else if (!c.decodes) {
            // The text ties the failure to the table check; a decoder stumbling over the same
            // bytes later would give a different one.
            EXPECT_EQ(bmp.error().message, img::kBadHuffmanTableText);
        }
    }
}

// The BMP decoder's blocks start zeroed. A JPEG scan may name Huffman tables
// the file never defined: it fails, or decodes as a flat picture.
TEST(ImageCodec, DecoderMemoryStartsZeroed) {
    for (std::size_t size : {64u, 18u << 10, 1u << 20}) {
        // malloc often hands a freed block out again but need not, so several rounds raise the
        // chance of getting the patterned memory back.
        for (int round = 0; round < 8; ++round) {
            // Leave a freed block of the same size full of a pattern.
            void* dirty = std::malloc(size + 16);
            ASSERT_NE(dirty, nullptr);
            std::memset(dirty, 0xA5, size + 16);
            std::free(dirty);
            auto* block = static_cast<std::uint8_t*>(img::detail::codec_malloc(size));
            ASSERT_NE(block, nullptr);
            // The whole block is checked before it is freed, and it is freed before the ASSERT, so
            // a failure does not leak it.
            bool zero = std::all_of(block, block + size, [](std::uint8_t b) { return b == 0; });
            img::detail::codec_free(block);
            ASSERT_TRUE(zero) << size << " bytes, round " << round;
        }
    }

    Bytes jpeg = fixtures::grey_jpeg(2, 2, {10, 80, 160, 240});
    for (std::size_t i = 0; i + 6 < jpeg.size(); ++i) {
        // After FF DA come two length bytes, the component count and the component's id, so i + 6
        // holds the table numbers of the first component, which is the sole one in a grey file: DC
        // in the high half, AC in the low half.
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) jpeg[i + 6] = 0x33;  // DC and AC table 3, never defined
    }
    // A scan that names tables never defined is refused, never decoded
    // from whatever its memory held.
    EXPECT_FALSE(decode_bytes(img::Format::Jpeg, jpeg));
}

// ---- the file source ----

TEST(ImageFile, ReadsSkipsAndRewindsAcrossBuffers) {
    testenv::TempDir dir("lf-image-file");
    // Three full buffers and a partial one, so reads and skips cross buffer borders and the last
    // fill comes up short.
    Bytes content(3 * img::kReadBufferSize + 123);
    // i * 7 alone would repeat every 256 bytes; adding i / 251 breaks that. Byte 0 is 0 but byte
    // 256 is 1, so data taken from the wrong buffer does not match by chance.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    testenv::write_bytes(dir / "data.bin", content);

    auto opened = img::FileSource::open(dir / "data.bin");
    ASSERT_TRUE(opened) << opened.error().message;
    img::FileSource& file = opened.value();
    // The offset is not passed to the file; it states where the file should stand by now, so each
    // call depends on the reads and skips before it. A failed ASSERT leaves just the lambda, and
    // the test goes on.
    auto expect_read = [&](std::size_t offset, std::size_t size, std::size_t expected) {
        Bytes got(size);
        ASSERT_EQ(file.read(got.data(), size), expected) << "at " << offset;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expected),
                               content.begin() + static_cast<std::ptrdiff_t>(offset)))
            << "at " << offset;
    };
    expect_read(0, 100, 100);
    EXPECT_TRUE(file.rewind());  // within the first buffer
    expect_read(0, 128, 128);
    file.skip(9000);  // beyond the buffer
    // 128 bytes read and 9000 skipped put the file at 9128; this read ends at 19128.
    expect_read(9128, 10000, 10000);
    EXPECT_FALSE(file.at_end());
    EXPECT_TRUE(file.rewind());  // back from the third buffer
    expect_read(0, 5, 5);
    // From position 5 this leads to three bytes before the end. The next read asks for ten and
    // must report three, without touching what lies beyond the content.
    file.skip(content.size() - 5 - 3);
    expect_read(content.size() - 3, 10, 3);
    EXPECT_TRUE(file.at_end());
    // At the end a read returns 0 and is no error, which is how callers tell the end of the file
    // from a failure.
    EXPECT_EQ(file.read(content.data(), 1), 0u);
    EXPECT_TRUE(file.rewind());
    // Skipping past the end is accepted and leaves the file at its end, so a length claimed by a
    // damaged file cannot move the position anywhere else.
    file.skip(content.size() + 100);
    EXPECT_TRUE(file.at_end());

    EXPECT_FALSE(img::FileSource::open(dir / "missing.bin"));
}
