// Image information, layout, memory set-up and the two transfers of
// SimpleDs, driven through call().
#include <cfenv>
#include <optional>
#include <string>

#include "simple_ds_bmp.h"

#include "simple_ds_fixture.h"

namespace sdtest {
namespace {

// 640 pixels of three bytes make 1920, already a multiple of four, so rows of this picture carry
// no fill bytes.
constexpr TW_UINT32 kStride = 1920;  // the built-in 640 x 480 picture
constexpr TW_UINT32 kWholeImage = kStride * 480;

// Wraps the two transfers so that they return the raw result: the tests check refusals as often as
// successes, and a helper that asserted success could not be used for both.
class ImageTest : public SimpleDsTest {
protected:
    // Enabled without user interface, the transfer announced: state 6.
    void enableReady() {
        // The ASSERT macros return from the enclosing function without a value, so this helper has
        // to return void.
        ASSERT_EQ(enable(), Twpp::success());
        ASSERT_EQ(state(), 6);
    }

    Twpp::Result strip(TW_IMAGEMEMXFER& xfer) { return call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer); }
    Twpp::Result native(TW_HANDLE& handle) { return call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle); }

    // The record only borrows the vector's storage. The vector must outlive the record and must
    // not be resized while the record is in use, or Memory would point at released bytes.
    static TW_IMAGEMEMXFER pointerBuffer(std::vector<std::uint8_t>& buffer) {
        TW_IMAGEMEMXFER x{};
        // Length is the vector's size, so a test picks the strip size simply by sizing its buffer.
        x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
        return x;
    }

    // Top-down red-green-blue rows as the application should receive them.
    static std::vector<std::uint8_t> expectedRgb(int width, int height, const PixelFn& pixel, std::uint8_t fill) {
        const TW_UINT32 stride = strideOf(width);
        // The fill value goes in first and the loop overwrites pixels only, so what remains of it
        // is exactly the padding after the last pixel of a row. The cast widens the product before
        // it is taken.
        std::vector<std::uint8_t> out(std::size_t(stride) * height, fill);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                Rgb p = pixel(x, y);
                // For width 3 the stride is 12, so pixel (2, 1) starts at 12 + 6 = 18.
                std::uint8_t* px = out.data() + std::size_t(y) * stride + 3 * x;
                px[0] = p.r;
                px[1] = p.g;
                px[2] = p.b;
            }
        return out;
    }

    // Tests call start() just before the calls they examine, so texts() can be compared as a
    // complete list without lines from the set-up.
    HostLog log;
};

TEST_F(ImageTest, BuiltInPictureInformation) {
    enableReady();
    TW_IMAGEINFO info;
    // A non-zero pattern tells fields the source wrote from fields it skipped: an untouched 16-bit
    // field still reads 0x7777, while a zero the source wrote, as in Frac or Planar, differs from
    // it.
    std::memset(&info, 0x77, sizeof info);
    ASSERT_EQ(call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), Twpp::success());
    EXPECT_EQ(info.XResolution.Whole, 85);
    EXPECT_EQ(info.XResolution.Frac, 0);
    EXPECT_EQ(info.YResolution.Whole, 85);
    EXPECT_EQ(info.YResolution.Frac, 0);
    EXPECT_EQ(info.ImageWidth, 640);
    EXPECT_EQ(info.ImageLength, 480);
    EXPECT_EQ(info.SamplesPerPixel, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(info.BitsPerSample[i], 8);
    // Left as the application passed them.
    for (int i = 3; i < 8; ++i) EXPECT_EQ(info.BitsPerSample[i], 0x7777) << i;
    // The source does not fill in Compression here, so an application cannot take this field as an
    // answer.
    EXPECT_EQ(info.Compression, 0x7777);
    EXPECT_EQ(info.BitsPerPixel, 24);
    EXPECT_EQ(info.Planar, 0);
    EXPECT_EQ(info.PixelType, TWPT_RGB);
}

TEST_F(ImageTest, LayoutIsTheWholePictureInInches) {
    // All three messages must give the same frame, since the source has no other layout to offer.
    // The record is refilled with the pattern on each pass, so one answer cannot stand in for the
    // next.
    for (TW_UINT16 msg : {MSG_GET, MSG_GETDEFAULT, MSG_RESET}) {
        SCOPED_TRACE(msg);
        TW_IMAGELAYOUT layout;
        std::memset(&layout, 0x77, sizeof layout);
        ASSERT_EQ(call(DG_IMAGE, DAT_IMAGELAYOUT, msg, &layout), Twpp::success());
        EXPECT_EQ(layout.Frame.Left.Whole, 0);
        EXPECT_EQ(layout.Frame.Left.Frac, 0);
        EXPECT_EQ(layout.Frame.Top.Whole, 0);
        EXPECT_EQ(layout.Frame.Top.Frac, 0);
        EXPECT_EQ(layout.Frame.Right.Whole, 7);
        // 640 / 85 is 7.5294; the fraction times 65536 is about 34695.53, which rounds to 34696.
        // The bottom edge works the same way: 480 / 85 is 5.6471, and 0.6471 gives about 42405.65,
        // hence 42406.
        EXPECT_EQ(layout.Frame.Right.Frac, 34696);
        EXPECT_EQ(layout.Frame.Bottom.Whole, 5);
        EXPECT_EQ(layout.Frame.Bottom.Frac, 42406);
        EXPECT_EQ(layout.DocumentNumber, 1u);
        EXPECT_EQ(layout.PageNumber, 1u);
        EXPECT_EQ(layout.FrameNumber, 1u);
    }
}

TEST_F(ImageTest, LayoutEdgesUseSinglePrecision) {
    // 212 / 85 in double precision would give Frac 32382.
    setImage(makeBmp(212, 85, patterned));
    TW_IMAGELAYOUT layout{};
    ASSERT_EQ(call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), Twpp::success());
    EXPECT_EQ(layout.Frame.Right.Whole, 2);
    // The exact product is about 32382.494, which rounds down. A float near 2.49 moves in steps
    // that are 1/64 of a Frac unit, so the quotient lands on 32382.5 and rounds up to 32383.
    EXPECT_EQ(layout.Frame.Right.Frac, 32383);
    // 85 rows at 85 per inch are exactly one inch, so this edge has no fraction to round.
    EXPECT_EQ(layout.Frame.Bottom.Whole, 1);
    EXPECT_EQ(layout.Frame.Bottom.Frac, 0);
}

// The frame edges of a 10,881 pixel wide picture: the sum scaled + 0.5 is
// 8,389,380.5 before rounding, which single precision rounds to even (Frac
// 772) and an 80-bit intermediate would truncate (Frac 771).
TEST_F(ImageTest, LayoutEdgesRoundTheSumInSinglePrecision) {
    setImage(makeBmp(10881, 1, patterned));
    TW_IMAGELAYOUT layout{};
    ASSERT_EQ(call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), Twpp::success());
    EXPECT_EQ(layout.Frame.Right.Whole, 128);
    EXPECT_EQ(layout.Frame.Right.Frac, 772);
}

// Past 2,785,279 pixels the edge is 32,768 inches or more, beyond TW_FIX32:
// it saturates at the largest value, and the conversion raises no
// floating-point exception (a host that unmasks them would crash).
TEST_F(ImageTest, LayoutOfAPictureWiderThanFix32SaturatesWithoutAnInvalidOperation) {
    struct Case {
        TW_INT32 width, height;
        TW_FIX32 right, bottom;
    } cases[] = {
        {2785279, 1, {32767, 64768}, {0, 771}},
        {2785280, 1, {32767, 65535}, {0, 771}},
        {3000000, 1, {32767, 65535}, {0, 771}},
        {1, 2785281, {0, 771}, {32767, 65535}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        std::vector<std::uint8_t> header = makeBmp(1, 1, patterned);
        std::memcpy(header.data() + 18, &c.width, 4);
        std::memcpy(header.data() + 22, &c.height, 4);
        header.resize(54);  // the layout reads the header only
        setImage(header);
        TW_IMAGELAYOUT layout{};
        std::feclearexcept(FE_ALL_EXCEPT);
        ASSERT_EQ(call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), Twpp::success());
        EXPECT_FALSE(std::fetestexcept(FE_INVALID)) << "invalid operation raised";
        EXPECT_EQ(layout.Frame.Right.Whole, c.right.Whole);
        EXPECT_EQ(layout.Frame.Right.Frac, c.right.Frac);
        EXPECT_EQ(layout.Frame.Bottom.Whole, c.bottom.Whole);
        EXPECT_EQ(layout.Frame.Bottom.Frac, c.bottom.Frac);
    }
}

// TWAIN's rule computed without any floating point: the float nearest to
// pixels / 85 (ties cannot occur, 85 is odd), scaled by 2^16 (exact), plus
// one half rounded to 24 significant bits with ties to even, truncated.
Twpp::Fix32 singlePrecisionReference(std::uint32_t pixels) {
    // pixels / 85 = m x 2^-s with 2^23 <= m < 2^24 (pixels below 85 x 2^23).
    int shift = 0;
    while ((std::uint64_t(pixels) << shift) / 85 < (1u << 23)) ++shift;
    const std::uint64_t num = std::uint64_t(pixels) << shift;
    std::uint64_t m = num / 85;
    if (2 * (num % 85) > 85) ++m;
    int e = -shift;
    if (m == (1u << 24)) {
        m >>= 1;
        ++e;
    }
    // p = m x 2^k; in units of 2^-L (L >= 1, so one half is a whole unit).
    const int k = e + 16;
    const int L = k < -1 ? -k : 1;
    std::uint64_t sum = (m << (k + L)) + (std::uint64_t(1) << (L - 1));
    int bits = 0;
    while ((sum >> bits) != 0) ++bits;
    if (bits > 24) {
        const int shift = bits - 24;
        std::uint64_t kept = sum >> shift;
        const std::uint64_t rest = sum & ((std::uint64_t(1) << shift) - 1);
        const std::uint64_t half = std::uint64_t(1) << (shift - 1);
        if (rest > half || (rest == half && (kept & 1))) ++kept;
        sum = kept << shift;
    }
    const auto fixed = static_cast<std::int32_t>(sum >> L);
    return Twpp::Fix32{static_cast<TW_INT16>(fixed >> 16), static_cast<TW_UINT16>(fixed & 0xFFFF)};
}

TEST(LayoutInches, EveryWidthUpTo200000FollowsSinglePrecision) {
    // The reference itself, on the values known from TWAIN's examples.
    EXPECT_EQ(singlePrecisionReference(640), (Twpp::Fix32{7, 34696}));
    EXPECT_EQ(singlePrecisionReference(480), (Twpp::Fix32{5, 42406}));
    EXPECT_EQ(singlePrecisionReference(212), (Twpp::Fix32{2, 32383}));
    EXPECT_EQ(singlePrecisionReference(85), (Twpp::Fix32{1, 0}));
    EXPECT_EQ(singlePrecisionReference(10881), (Twpp::Fix32{128, 772}));

    int differing = 0;
    std::string first;
    for (std::uint32_t width = 1; width <= 200000; ++width) {
        const Twpp::Fix32 want = singlePrecisionReference(width);
        const Twpp::Fix32 got = simple_ds::inchesAt85Dpi(static_cast<TW_INT32>(width));
        if (got == want) continue;
        if (++differing <= 5)
            first += " " + std::to_string(width) + ": {" + std::to_string(got.Whole) + ", " +
                     std::to_string(got.Frac) + "} not {" + std::to_string(want.Whole) + ", " +
                     std::to_string(want.Frac) + "};";
    }
    EXPECT_EQ(differing, 0) << "widths off single precision, first:" << first;
}

TEST_F(ImageTest, LayoutSetAcceptsOnlyTheDefaultFrame) {
    TW_IMAGELAYOUT defaults{};
    ASSERT_EQ(call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, &defaults), Twpp::success());

    // The numbers are not compared; the record stays as sent.
    TW_IMAGELAYOUT same = defaults;
    same.DocumentNumber = 9;
    same.PageNumber = 8;
    same.FrameNumber = 7;
    // Taken after the edits, so the comparison below shows that a successful set does not put the
    // default numbers back into the record.
    const TW_IMAGELAYOUT sent = same;
    EXPECT_EQ(call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &same), Twpp::success());
    EXPECT_EQ(std::memcmp(&same, &sent, sizeof same), 0);

    // One Frac unit off on any edge, or one Whole, is refused.
    TW_FIX32 TW_FRAME::*edges[] = {&TW_FRAME::Left, &TW_FRAME::Top, &TW_FRAME::Right, &TW_FRAME::Bottom};
    // Four edges times two fields make eight records, each with a single deviation. An edge left
    // out of the source's comparison would therefore let its own record through.
    for (auto edge : edges) {
        for (bool whole : {false, true}) {
            // Starts from the defaults again on each pass; otherwise deviations would add up and
            // an earlier one could cause the refusal.
            TW_IMAGELAYOUT off = defaults;
            if (whole) {
                (off.Frame.*edge).Whole += 1;
            } else {
                (off.Frame.*edge).Frac += 1;
            }
            const TW_IMAGELAYOUT before = off;
            EXPECT_EQ(call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &off), Twpp::badValue());
            EXPECT_EQ(std::memcmp(&off, &before, sizeof off), 0);
        }
    }
}

TEST_F(ImageTest, LayoutHandlersLogInCallOrder) {
    log.start();
    TW_IMAGELAYOUT layout{};
    call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, &layout);
    call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, &layout);
    // RESET has just filled the record with the default frame, so this one step is what makes the
    // set below fail.
    layout.Frame.Right.Frac += 1;
    EXPECT_EQ(call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), Twpp::badValue());
    // Each handler logs before it delegates. GETDEFAULT and RESET both go on to the plain get,
    // giving the first four lines. The set adds no line of its own but fetches the defaults to
    // compare with, which gives the last two.
    const std::vector<std::string> want = {
        "SimpleDs::imageLayoutGetDefault", "SimpleDs::imageLayoutGet", "SimpleDs::imageLayoutReset",
        "SimpleDs::imageLayoutGet",        "SimpleDs::imageLayoutGetDefault", "SimpleDs::imageLayoutGet"};
    EXPECT_EQ(log.texts(), want);
}

TEST_F(ImageTest, MemorySetupOfTheBuiltInPicture) {
    TW_SETUPMEMXFER setup{};
    ASSERT_EQ(call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), Twpp::success());
    // The smallest buffer is one row, because strips carry whole rows only. The largest and the
    // preferred size are the full picture, which then goes out in a single strip.
    EXPECT_EQ(setup.MinBufSize, kStride);
    EXPECT_EQ(setup.MaxBufSize, kWholeImage);
    EXPECT_EQ(setup.Preferred, kWholeImage);
}

TEST_F(ImageTest, NativeTransferHandsOverAPackedDibInANewHandle) {
    const std::vector<std::uint8_t> picture = makeBmp(640, 480, patterned);
    enableReady();
    setImage(picture);
    TW_HANDLE handle = FakeMemory::get().appAllocate(16, 0x11);  // whatever the application left there
    // native() overwrites the variable with the new handle, so the old one has to be kept for the
    // checks below.
    const TW_HANDLE own = handle;
    ASSERT_EQ(native(handle), Twpp::xferDone());
    EXPECT_EQ(state(), 7);
    ASSERT_NE(handle, own);
    EXPECT_FALSE(FakeMemory::get().freed(own)) << "the application's handle was freed";
    // The source has to lock the block to fill it and must unlock it before handing it over, since
    // the application becomes its owner.
    EXPECT_EQ(FakeMemory::get().locks(handle), 0);
    const std::vector<std::uint8_t>& dib = FakeMemory::get().bytes(handle);
    // 40 header bytes plus 1920 * 480 = 921600 pixel bytes.
    ASSERT_EQ(dib.size(), 921640u);
    // BITMAPINFOHEADER first, then the rows exactly as in the file: bottom-up,
    // blue-green-red.
    EXPECT_EQ(sdtest::u32At(dib, 0), 40u);
    // A packed DIB is a BMP file without its 14-byte file header, so the comparison starts at byte
    // 14 of the picture.
    EXPECT_TRUE(std::equal(dib.begin(), dib.end(), picture.begin() + 14));
    // Rows are stored bottom-up, so the first pixel after the header is from row 479. Its bytes
    // stand in the order blue, green, red.
    const Rgb bottomLeft = patterned(0, 479);
    EXPECT_EQ(dib[40], bottomLeft.b);
    EXPECT_EQ(dib[41], bottomLeft.g);
    EXPECT_EQ(dib[42], bottomLeft.r);

    EXPECT_EQ(pendingCount(), 0);
    // The dispatch refuses a second one in state 7; the transfer ends as usual.
    EXPECT_EQ(native(handle), Twpp::seqError());
    EXPECT_EQ(endXfer(), Twpp::success());
    EXPECT_EQ(state(), 5);
    // The block is the application's to free. That no engine block is left afterwards shows that
    // the refused second call allocated nothing.
    FakeMemory::get().appFree(handle);
    EXPECT_EQ(FakeMemory::get().liveEngineBlocks(), 0u);
}

TEST_F(ImageTest, NativeTransferOutOfMemoryLeavesEverythingForARetry) {
    enableReady();
    TW_HANDLE handle = nullptr;
    // Just one allocation fails, so the second attempt below succeeds without any further set-up.
    FakeMemory::get().failAllocations = 1;
    EXPECT_EQ(native(handle), Twpp::lowMemory());
    EXPECT_EQ(handle, nullptr);
    // State and pending count may move only once the handle is ready. Had either changed on the
    // failure, the retry would be refused as a sequence error.
    EXPECT_EQ(state(), 6);
    EXPECT_EQ(pendingCount(), 1);
    EXPECT_EQ(native(handle), Twpp::xferDone());
    FakeMemory::get().appFree(handle);
    EXPECT_EQ(FakeMemory::get().liveEngineBlocks(), 0u);
}

// One way of receiving the picture. rowsPerStrip is the number of whole rows that fit in length:
// 2880 bytes hold one and a half rows and so deliver one.
struct StripCase {
    const char* name;
    TW_UINT32 length;
    // A handle has to be locked and unlocked by the source for each strip, while a pointer is used
    // as it is, so both paths need cases.
    bool asHandle;
    TW_UINT32 rowsPerStrip;
};

TEST_F(ImageTest, MemoryStripsDeliverWholeRowsTopFirstInRgbOrder) {
    const StripCase cases[] = {
        {"one row", kStride, false, 1},
        {"one row, handle", kStride, true, 1},
        {"one and a half rows", kStride + kStride / 2, false, 1},
        {"seven rows, handle", 7 * kStride, true, 7},
        {"whole picture", kWholeImage, false, 480},
        {"whole picture, handle", kWholeImage, true, 480},
    };
    const std::vector<std::uint8_t> want = expectedRgb(640, 480, patterned, 0);
    for (const StripCase& k : cases) {
        SCOPED_TRACE(k.name);
        // The previous case ended in state 5 with nothing pending, so each case needs a new source
        // taken through the whole opening sequence.
        ds = std::make_unique<SimpleDs>();
        open();
        enableReady();
        setImage(makeBmp(640, 480, patterned));

        std::vector<std::uint8_t> received;
        std::vector<std::uint8_t> buffer(k.length, 0xEE);
        TW_HANDLE handle = k.asHandle ? FakeMemory::get().appAllocate(k.length, 0xEE) : nullptr;
        TW_UINT32 rowsDone = 0;
        int strips = 0;
        for (;;) {
            TW_IMAGEMEMXFER x = k.asHandle ? TW_IMAGEMEMXFER{} : pointerBuffer(buffer);
            if (k.asHandle) x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_HANDLE, k.length, handle};
            // The application still owns the buffer description, so the source may write the
            // result fields around it but not Memory itself.
            const TW_MEMORY sentMemory = x.Memory;
            const Twpp::Result r = strip(x);
            ++strips;
            // The last strip can be shorter. With seven rows per strip, 68 strips deliver 476 rows
            // and the 69th holds the remaining 4.
            const TW_UINT32 rows = std::min(k.rowsPerStrip, 480 - rowsDone);
            // The strip that brings the last row reports the end itself; there is no extra empty
            // call after it.
            ASSERT_EQ(r, rowsDone + rows == 480 ? Twpp::xferDone() : Twpp::success()) << "strip " << strips;
            EXPECT_EQ(state(), 7);
            EXPECT_EQ(x.Compression, TWCP_NONE);
            // The unary plus passes a copy, so the assertion's reference parameters do not bind to
            // a field that packing may leave misaligned.
            EXPECT_EQ(+x.BytesPerRow, kStride);
            EXPECT_EQ(+x.Columns, 640u);
            EXPECT_EQ(+x.Rows, rows);
            EXPECT_EQ(+x.XOffset, 0u);
            EXPECT_EQ(+x.YOffset, rowsDone);
            EXPECT_EQ(+x.BytesWritten, rows * kStride);
            EXPECT_EQ(std::memcmp(&x.Memory, &sentMemory, sizeof sentMemory), 0);
            const std::uint8_t* got = k.asHandle ? FakeMemory::get().bytes(handle).data() : buffer.data();
            if (k.asHandle) {
                EXPECT_EQ(FakeMemory::get().locks(handle), 0) << "buffer left locked";
            }
            // Takes BytesWritten and not the buffer's length, since anything after the last whole
            // row is no picture data.
            received.insert(received.end(), got, got + x.BytesWritten);
            rowsDone += rows;
            if (r.rc == TWRC_XFERDONE) break;
            // Ends the loop if the source never reports the end. One row per strip is the slowest
            // case and needs 480 strips.
            ASSERT_LT(strips, 481);
        }
        // Division rounded up: for seven rows, (480 + 6) / 7 = 69.
        EXPECT_EQ(strips, int((480 + k.rowsPerStrip - 1) / k.rowsPerStrip));
        EXPECT_TRUE(received == want) << "pixels differ from the picture in RGB order";
        EXPECT_EQ(pendingCount(), 0);

        // Nothing is pending once the last strip went out.
        TW_IMAGEMEMXFER again = pointerBuffer(buffer);
        log.start();
        EXPECT_EQ(strip(again), Twpp::seqError());
        // Refusal (1) comes before the memory set-up is consulted, so no setupMemXferGet line
        // appears between the two.
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"SimpleDs::imageMemXferGet start",
                                                         "seqError at SimpleDs::imageMemXferGet (1)"}));
        EXPECT_EQ(endXfer(), Twpp::success());
        EXPECT_EQ(state(), 5);
    }
}

TEST_F(ImageTest, FillBytesAfterTheLastPixelArriveUnchanged) {
    enableReady();
    // Width 3: nine pixel bytes, three fill bytes per row.
    setImage(makeBmp(3, 2, patterned, 0xA5));
    // Two rows of 12 bytes, the whole picture, so one call ends the transfer.
    std::vector<std::uint8_t> buffer(24, 0xEE);
    TW_IMAGEMEMXFER x = pointerBuffer(buffer);
    ASSERT_EQ(strip(x), Twpp::xferDone());
    EXPECT_EQ(+x.BytesPerRow, 12u);
    EXPECT_EQ(+x.Rows, 2u);
    EXPECT_EQ(buffer, expectedRgb(3, 2, patterned, 0xA5));
}

TEST_F(ImageTest, BufferOutsideTheLimitsIsRefusedAndTheSameStripCanBeRetried) {
    enableReady();
    setImage(makeBmp(640, 480, patterned));
    const std::vector<std::uint8_t> want = expectedRgb(640, 480, patterned, 0);
    std::vector<std::uint8_t> tooSmall(kStride - 1), tooLarge(kWholeImage + 1), good(kStride);

    struct Bad {
        const char* name;
        TW_MEMORY memory;
    };
    // A live handle whose lock is refused, which differs from a null handle: the source finds out
    // only when it tries to lock it.
    TW_HANDLE unlockable = FakeMemory::get().appAllocate(kStride);
    FakeMemory::get().refuseLock.push_back(unlockable);
    const Bad bad[] = {
        {"one byte below a row", {TWMF_POINTER, kStride - 1, tooSmall.data()}},
        {"one byte above the picture", {TWMF_POINTER, kWholeImage + 1, tooLarge.data()}},
        {"null pointer", {TWMF_POINTER, kStride, nullptr}},
        {"null handle", {TWMF_HANDLE, kStride, nullptr}},
        {"handle that does not lock", {TWMF_HANDLE, kStride, unlockable}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        TW_IMAGEMEMXFER x;
        // Any field the source wrote before refusing would break this pattern and show in the
        // comparison.
        std::memset(&x, 0x33, sizeof x);
        x.Memory = b.memory;
        const TW_IMAGEMEMXFER sent = x;
        EXPECT_EQ(strip(x), Twpp::badValue());
        EXPECT_EQ(std::memcmp(&x, &sent, sizeof x), 0) << "record written for a refused strip";
        // A refused strip must not start the transfer. The next bad buffer, and finally the good
        // one, depend on still being in state 6 with one image pending.
        EXPECT_EQ(state(), 6);
        EXPECT_EQ(pendingCount(), 1);
    }
    // Still the first strip, with a good buffer.
    TW_IMAGEMEMXFER x = pointerBuffer(good);
    ASSERT_EQ(strip(x), Twpp::success());
    EXPECT_EQ(+x.YOffset, 0u);
    EXPECT_TRUE(std::equal(good.begin(), good.end(), want.begin()));
    EXPECT_EQ(state(), 7);
}

TEST_F(ImageTest, StripsFollowTheCurrentImageAndStopWhenNoRowIsLeft) {
    enableReady();
    std::vector<std::uint8_t> buffer(100 * kStride);
    TW_IMAGEMEMXFER x = pointerBuffer(buffer);
    // The same record serves for both strips; the source keeps the position itself and does not
    // take it from YOffset.
    ASSERT_EQ(strip(x), Twpp::success());
    ASSERT_EQ(strip(x), Twpp::success());  // 200 of 480 rows done
    // A scan replaced the picture with a shorter one in between.
    setImage(makeBmp(640, 150, patterned));
    log.start();
    // 200 rows are done and the new picture has 150, so the rows left must be tested by
    // comparison: an unsigned 150 - 200 would wrap to a huge count.
    EXPECT_EQ(strip(x), Twpp::seqError());
    // The size limits are looked up from the current picture first; refusal (2) then marks the
    // case where an image is pending but no row remains.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"SimpleDs::imageMemXferGet start", "SimpleDs::setupMemXferGet",
                                                     "seqError at SimpleDs::imageMemXferGet (2)"}));
    EXPECT_EQ(pendingCount(), 1);
}

TEST_F(ImageTest, MalformedCurrentImageIsRefusedRatherThanRead) {
    enableReady();
    // The header claims 480 rows; the bytes hold ten.
    std::vector<std::uint8_t> truncated = makeBmp(640, 480, patterned);
    // 54 bytes are the file header and the information header, 14 + 40; ten rows of 1920 follow,
    // 19254 bytes in all.
    truncated.resize(54 + 10 * kStride);
    setImage(truncated);
    std::vector<std::uint8_t> buffer(kStride);
    TW_IMAGEMEMXFER x = pointerBuffer(buffer);
    EXPECT_EQ(strip(x), Twpp::bummer());
    EXPECT_EQ(pendingCount(), 1);

    // Too short for its headers: nothing is read at all.
    setImage(std::vector<std::uint8_t>(20, 0x42));
    TW_IMAGEINFO info{};
    EXPECT_EQ(call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), Twpp::bummer());
    TW_HANDLE handle = nullptr;
    EXPECT_EQ(native(handle), Twpp::bummer());
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(state(), 6);
    EXPECT_EQ(FakeMemory::get().liveEngineBlocks(), 0u);
}

TEST_F(ImageTest, TransfersWithNothingPendingAreSequenceErrors) {
    std::vector<std::uint8_t> buffer(kStride);
    TW_IMAGEMEMXFER x = pointerBuffer(buffer);
    // After the image went out, a new announcement (as a scan makes) puts
    // the source in state 6 with nothing pending.
    enableReady();
    TW_HANDLE handle = nullptr;
    ASSERT_EQ(native(handle), Twpp::xferDone());
    FakeMemory::get().appFree(handle);
    ASSERT_EQ(endXfer(), Twpp::success());
    ASSERT_EQ(state(), 5);
    // Announcing moves the state from 5 to 6 but does not raise the pending count, so state and
    // count disagree on purpose here.
    ASSERT_EQ(ds->notifyApp(MSG_XFERREADY), TWRC_SUCCESS);
    ASSERT_EQ(state(), 6);

    log.start();
    handle = nullptr;
    EXPECT_EQ(native(handle), Twpp::seqError());
    EXPECT_EQ(strip(x), Twpp::seqError());
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(state(), 6);
    // The state check lets both calls through to their handlers, which then refuse by the pending
    // count. Neither gets as far as asking for the buffer sizes.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"SimpleDs::imageNativeXferGet start",
                                                     "seqError at SimpleDs::imageNativeXferGet",
                                                     "SimpleDs::imageMemXferGet start",
                                                     "seqError at SimpleDs::imageMemXferGet (1)"}));
}

TEST_F(ImageTest, AnotherPictureChangesInformationAndLayoutButNotTheCapabilities) {
    enableReady();
    setImage(makeBmp(212, 100, patterned));
    TW_IMAGEINFO info{};
    ASSERT_EQ(call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), Twpp::success());
    EXPECT_EQ(info.ImageWidth, 212);
    EXPECT_EQ(info.ImageLength, 100);
    TW_SETUPMEMXFER setup{};
    ASSERT_EQ(call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), Twpp::success());
    // 212 * 3 = 636 is a multiple of four, so no fill is added; 100 such rows give 63600.
    EXPECT_EQ(setup.MinBufSize, 636u);
    EXPECT_EQ(setup.MaxBufSize, 63600u);

    TW_CAPABILITY width{ICAP_PHYSICALWIDTH, TWON_DONTCARE16, nullptr};
    ASSERT_EQ(cap(MSG_GETCURRENT, width), Twpp::success());
    // Still 640 / 85: the physical width describes the device and not the picture loaded at the
    // moment.
    EXPECT_EQ(readContainer(width).items.at(0), fix32Field(7, 34696));
    FakeMemory::get().appFree(width.hContainer);
}

TEST_F(ImageTest, SmallHandlersAroundATransfer) {
    TW_UINT32 group = 0;
    EXPECT_EQ(call(DG_CONTROL, DAT_XFERGROUP, MSG_GET, &group), Twpp::success());
    EXPECT_EQ(group, DG_IMAGE);

    TW_USERINTERFACE ui{0, 0, nullptr};
    EXPECT_EQ(call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui), Twpp::operationError());
    EXPECT_EQ(state(), 4);

    enableReady();
    EXPECT_EQ(pendingCount(), 1);
    // Any message value other than MSG_NULL would do; it shows that the source overwrites the
    // field even when the event is not its own.
    TW_EVENT event{&group, 0x4444};
    EXPECT_EQ(call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event), Twpp::notDsEvent());
    EXPECT_EQ(event.TWMessage, MSG_NULL);

    // Resetting reports nothing more to come but leaves the mark itself.
    TW_PENDINGXFERS pending{0x5555, {0x12345678}};
    EXPECT_EQ(call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), Twpp::success());
    EXPECT_EQ(pending.Count, 0);
    // Only Count is answered; EOJ keeps what the application put there.
    EXPECT_EQ(+pending.EOJ, 0x12345678u);
    EXPECT_EQ(state(), 5);
    EXPECT_EQ(pendingCount(), 1);

    EXPECT_EQ(disable(), Twpp::success());
    EXPECT_EQ(state(), 4);
    TW_IDENTITY none{};
    EXPECT_EQ(call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &none), Twpp::success());
    EXPECT_EQ(state(), 3);
}

}  // namespace
}  // namespace sdtest
