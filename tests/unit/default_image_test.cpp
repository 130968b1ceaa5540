/*
 * Reads the built-in bitmap through rs_read_default_image and checks it from the outside in: its
 * bytes against the constant, its header fields, its pixels, the independence of the copies and
 * the log line of a read. The pixel checks go through pixel(), whose offsets rely on the size,
 * depth and row order that the header test pins down. When that test fails, failures in the pixel
 * tests may only follow from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "default_image.h"
#include "log.h"
#include "services.h"
#include "test_env.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Three bytes for each of 640 pixels make 1920, already a multiple of four, so the rows carry no
// padding.
constexpr std::size_t kStride = 1920;
constexpr std::size_t kPixels = 54;

std::uint32_t le32(const ImageBytes& b, std::size_t at) {
    // The top byte is widened before the shift because a value of 128 or more would otherwise be
    // shifted into the sign bit of an int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t le16(const ImageBytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

struct Rgb {
    // The order matches the bytes in the file, which lets pixel() fill the struct straight from
    // three consecutive bytes.
    std::uint8_t b, g, r;
    bool white() const { return b == 255 && g == 255 && r == 255; }
    bool black() const { return b == 0 && g == 0 && r == 0; }
};

// Row counted from the top of the picture; the file stores rows bottom-up.
Rgb pixel(const ImageBytes& bmp, int x, int row_from_top) {
    // The top row comes last in the file: row 0 at x 0 gives 54 + 479 * 1920 = 919734, while row
    // 479 starts at 54, right behind the header.
    const std::size_t at = kPixels + static_cast<std::size_t>(kHeight - 1 - row_from_top) * kStride + 3 * x;
    return {bmp[at], bmp[at + 1], bmp[at + 2]};
}

// Where each text line's glyphs are meant to be, counted from the top.
struct Box {
    const char* text;
    int top, bottom, left, right;  // inclusive
    bool contains(int x, int y, int margin) const {
        // A margin widens the box on all four sides, and 0 leaves the inclusive edges as they are.
        return x >= left - margin && x <= right + margin && y >= top - margin && y <= bottom + margin;
    }
};
constexpr Box kTextBoxes[] = {
    {"Image file", 131, 220, 57, 569},
    {"not found", 267, 337, 55, 540},
};

}  // namespace

// Called before anything in this process has built or looked for the
// data-source instance: the picture needs none.
TEST(DefaultImage, CopyIsTheWholeConstantWithoutAnyInstance) {
    const ImageBytes bmp = rs_read_default_image();
    ASSERT_EQ(bmp.size(), lumenfeed::kDefaultImageSize);
    const auto constant = lumenfeed::default_image_bmp();
    ASSERT_EQ(constant.size(), lumenfeed::kDefaultImageSize);
    EXPECT_TRUE(std::equal(bmp.begin(), bmp.end(), constant.begin()));
}

TEST(DefaultImage, HeaderDescribes640By480TwentyFourBitBottomUp) {
    const ImageBytes bmp = rs_read_default_image();
    // That is 54 header bytes plus 640 * 480 * 3 = 921600 bytes of pixels. The assertion stops the
    // test before a shorter buffer could be read out of range below.
    ASSERT_EQ(bmp.size(), 921654u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    struct Field {
        std::size_t offset;
        int size;
        std::uint32_t value;
    } fields[] = {
        {2, 4, 921654}, {6, 2, 0},   {8, 2, 0},   {10, 4, 54}, {14, 4, 40}, {18, 4, 640}, {22, 4, 480},
        {26, 2, 1},     {28, 2, 24}, {30, 4, 0},  {34, 4, 921600}, {38, 4, 0}, {42, 4, 0}, {46, 4, 0},
        {50, 4, 0},
    };
    for (const auto& f : fields) {
        // Two-byte fields are read on their own, since a four-byte read at 26 would mix in the
        // field at 28.
        const std::uint32_t got = f.size == 4 ? le32(bmp, f.offset) : le16(bmp, f.offset);
        EXPECT_EQ(got, f.value) << "offset " << f.offset;
    }
}

TEST(DefaultImage, TopAndBottomRowsAreWhite) {
    const ImageBytes bmp = rs_read_default_image();
    for (int row : {0, kHeight - 1})
        for (int x = 0; x < kWidth; ++x) ASSERT_TRUE(pixel(bmp, x, row).white()) << "x " << x << " row " << row;
}

// Black glyphs with smoothed edges inside each line's box, spread over the
// whole width of the line, and nothing but white away from the text.
TEST(DefaultImage, TextLinesSitInTheirBoxesOnWhite) {
    const ImageBytes bmp = rs_read_default_image();
    // Leaves the picture on disk so that a failure can be looked at.
    testenv::write_bytes(testenv::artifacts_dir() / "default_image.bmp", bmp);

    for (const Box& box : kTextBoxes) {
        int black = 0, smoothed = 0;
        int black_by_quarter[4] = {};
        const int width = box.right - box.left + 1;
        for (int y = box.top; y <= box.bottom; ++y) {
            for (int x = box.left; x <= box.right; ++x) {
                const Rgb p = pixel(bmp, x, y);
                if (p.black()) {
                    ++black;
                    // Maps the column to a quarter from 0 to 3. In the first box the width is 513,
                    // so its last column gives 512 * 4 / 513 = 3 and the index never reaches 4.
                    ++black_by_quarter[(x - box.left) * 4 / width];
                } else if (!p.white()) {
                    ++smoothed;
                }
            }
        }
        // Bold text of this size covers several thousand pixels, its edges
        // several hundred.
        EXPECT_GT(black, 5000) << box.text;
        EXPECT_GT(smoothed, 500) << box.text;
        for (int q = 0; q < 4; ++q) EXPECT_GT(black_by_quarter[q], 200) << box.text << " quarter " << q;
    }

    constexpr int kMargin = 8;  // the boxes are approximate
    int stray = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // A pixel is stray only if it lies outside both widened boxes and is not pure white.
            bool near_text = false;
            for (const Box& box : kTextBoxes) near_text = near_text || box.contains(x, y, kMargin);
            if (!near_text && !pixel(bmp, x, y).white()) ++stray;
        }
    }
    EXPECT_EQ(stray, 0);
}

TEST(DefaultImage, EveryCallReturnsItsOwnCopy) {
    ImageBytes first = rs_read_default_image();
    const ImageBytes second = rs_read_default_image();
    ASSERT_EQ(first, second);
    EXPECT_NE(first.data(), second.data());

    const std::uint8_t original = first[1000];
    // Inverting the bits is certain to change the byte, whatever its value, so a shared buffer
    // would show up in the comparisons below.
    first[1000] = static_cast<std::uint8_t>(~original);
    EXPECT_EQ(second[1000], original);
    EXPECT_EQ(lumenfeed::default_image_bmp()[1000], original);
    EXPECT_EQ(rs_read_default_image()[1000], original);
}

TEST(DefaultImage, EachReadIsLoggedAtDebug) {
    namespace log = lumenfeed::log;
    testenv::TempDir dir("lf-default-image");
    {
        // The handle lives only in this block, because the file is read back after its release.
        auto handle = log::setup_logger({dir.path(), "img", log::Level::Debug, 14, {}});
        ASSERT_TRUE(handle) << handle.error().report();
        rs_read_default_image();
    }  // releasing the handle flushes
    log::uninstall_logger_for_tests();

    const std::string text = testenv::read_file(dir / "img_rCURRENT.log");
    const auto at = text.find("rs_read_default_image called\n");
    ASSERT_NE(at, std::string::npos) << text;
    // Starts at the line that holds the message. If it is the first line, rfind returns npos and
    // adding 1 wraps to 0, the start of the text.
    const std::string line = text.substr(text.rfind('\n', at) + 1);
    EXPECT_NE(line.find("DEBUG [lumenfeed] "), std::string::npos) << line;
    EXPECT_NE(line.find(": rs_read_default_image called\n"), std::string::npos) << line;
}
