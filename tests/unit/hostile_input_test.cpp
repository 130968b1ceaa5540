// Regression cases found by the fuzz targets (fuzz/): each input once made
// the library read or write out of bounds, depend on uninitialised memory or
// answer differently for the same bytes. Built in both trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "image_codec.h"
#include "image_file.h"
#include "memory.h"
#include "test_env.h"
#include "transfer_image_fixtures.h"
#include "twpp/twpp.h"
#include "twpp_test_memory.h"

using Twpp::Capability;
using twpptest::CountingMemory;
using twpptest::put16;
using twpptest::put32;
using Bytes = std::vector<std::uint8_t>;

namespace {


Bytes header(TW_UINT16 itemType, std::initializer_list<TW_UINT32> fields) {
    Bytes b;
    put16(b, itemType);
    for (TW_UINT32 f : fields) put32(b, f);
    return b;
}

Bytes cut(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

class HostileContainers : public ::testing::Test {
protected:
    void SetUp() override { Twpp::appContainer = nullptr; }
    void TearDown() override {
        Twpp::appContainer = nullptr;
        EXPECT_EQ(memory.openLocks(), 0);
        EXPECT_EQ(memory.misuse(), 0);
    }
    CountingMemory memory;
};

enum class Read { CurrentUInt16, CurrentFix32, CurrentBool, OneValue, Enumeration, Array };

void read(Read how, const Capability& cap) {
    switch (how) {
    case Read::CurrentUInt16: (void)Twpp::currentItem<TW_UINT16>(cap); return;
    case Read::CurrentFix32: (void)Twpp::currentItem<Twpp::Fix32>(cap); return;
    case Read::CurrentBool: (void)Twpp::currentItem<Twpp::Bool>(cap); return;
    case Read::OneValue: (void)Twpp::oneValue<TW_UINT16>(cap).item(); return;
    case Read::Enumeration: {
        auto view = Twpp::enumeration<Twpp::Bool>(cap);
        (void)view.currentIndex();
        return;
    }
    case Read::Array: (void)Twpp::array<TW_UINT16>(cap).numItems(); return;
    }
}

}  // namespace

// The application's block is all there is: a header that claims more than
// the block holds is an unexpected container (TWCC_BADVALUE), not a read
// past its end. The first case is the fuzzer's: a TW_ENUMERATION of TWTY_BOOL
// cut off after NumItems.
TEST_F(HostileContainers, BlocksShorterThanTheirHeaderClaims) {
    const Bytes oneValue = header(TWTY_UINT16, {TWSX_MEMORY});
    const Bytes range = header(TWTY_UINT16, {0, 1, 1, 0, 1});
    struct Case {
        const char* name;
        TW_UINT16 conType;
        Bytes bytes;
        Read how;
    } cases[] = {
        {"enumeration cut after NumItems", TWON_ENUMERATION, {0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},
         Read::Enumeration},
        {"enumeration cut after NumItems, current item", TWON_ENUMERATION,
         {0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}, Read::CurrentBool},
        {"enumeration whose list ends early", TWON_ENUMERATION, cut(header(TWTY_UINT16, {3, 2, 0}), 14),
         Read::CurrentUInt16},
        {"enumeration claiming 2^31 items", TWON_ENUMERATION, header(TWTY_FIX32, {0x80000000u, 0, 0}),
         Read::CurrentFix32},
        {"one value without its item", TWON_ONEVALUE, cut(oneValue, 3), Read::OneValue},
        {"one value, current item", TWON_ONEVALUE, cut(oneValue, 5), Read::CurrentUInt16},
        {"one value of one byte", TWON_ONEVALUE, {TWTY_UINT16}, Read::CurrentUInt16},
        {"empty block", TWON_ONEVALUE, {}, Read::CurrentUInt16},
        {"range without CurrentValue", TWON_RANGE, cut(range, 20), Read::CurrentUInt16},
        {"array whose list ends early", TWON_ARRAY, header(TWTY_UINT16, {2}), Read::Array},
    };
    for (const auto& c : cases) {
        TW_HANDLE h = memory.appBlock(c.bytes);
        TW_CAPABILITY raw{ICAP_XFERMECH, c.conType, h};
        const TW_CAPABILITY before = raw;
        Twpp::appContainer = h;
        EXPECT_THROW(read(c.how, Capability::inPlace(raw)), Twpp::ContainerException) << c.name;
        EXPECT_EQ(std::memcmp(&raw, &before, sizeof raw), 0) << c.name;
        EXPECT_EQ(memory.lockDepth(h), 0) << c.name;
        EXPECT_TRUE(memory.isLive(h)) << c.name;
        EXPECT_EQ(memory.bytes(h), c.bytes.empty() ? Bytes{0} : c.bytes) << c.name;
    }
}

// Whole containers still read, also exactly at their size and where the
// memory functions cannot tell a size (the manager's own).
TEST_F(HostileContainers, WholeContainersReadWithOrWithoutKnownSizes) {
    Bytes enumeration = header(TWTY_UINT16, {2, 1, 0});
    put16(enumeration, TWSX_NATIVE);
    put16(enumeration, TWSX_MEMORY);
    for (bool sizeKnown : {true, false}) {
        if (!sizeKnown) engine::memoryFunctions().size = nullptr;
        TW_HANDLE e = memory.appBlock(enumeration);
        TW_CAPABILITY rawEnum{ICAP_XFERMECH, TWON_ENUMERATION, e};
        EXPECT_EQ(Twpp::currentItem<TW_UINT16>(Capability::inPlace(rawEnum)), TWSX_MEMORY) << sizeKnown;
        EXPECT_EQ(Twpp::enumeration<TW_UINT16>(Capability::inPlace(rawEnum)).item(1), TWSX_MEMORY) << sizeKnown;

        TW_HANDLE r = memory.appBlock(header(TWTY_UINT16, {0, 1, 1, 0, 1}));
        TW_CAPABILITY rawRange{ICAP_XFERMECH, TWON_RANGE, r};
        EXPECT_EQ(Twpp::currentItem<TW_UINT16>(Capability::inPlace(rawRange)), 1) << sizeKnown;
    }
}

// The same headers under memory functions that can tell a block's size (a
// GlobalAlloc manager) and under ones that cannot (a calloc manager whose
// lock returns the pointer): a list beyond the block, or beyond
// kMaxItemsOfUnsizedList where the size is unknown, is TWCC_BADVALUE, never
// a read. The first case is a host's: 14 bytes claiming 10^9 items.
TEST_F(HostileContainers, ListsAreBoundedByTheBlockOrByACapWhenItsSizeIsUnknown) {
    auto list = [](TW_UINT16 conType, TW_UINT32 numItems, TW_UINT32 current, std::size_t itemsPresent) {
        Bytes b = conType == TWON_ENUMERATION ? header(TWTY_UINT16, {numItems, current, 0})
                                              : header(TWTY_UINT16, {numItems});
        for (std::size_t i = 0; i < itemsPresent; ++i) put16(b, static_cast<TW_UINT16>(i));
        return b;
    };
    constexpr TW_UINT32 cap = Twpp::kMaxItemsOfUnsizedList;
    struct Case {
        const char* name;
        TW_UINT16 conType;
        Bytes bytes;
        bool readsSized, readsUnsized;
    } cases[] = {
        {"enumeration of 14 bytes claiming 10^9 items", TWON_ENUMERATION, list(TWON_ENUMERATION, 1000000000u,
                                                                               999999999u, 0), false, false},
        {"array of 6 bytes claiming 10^9 items", TWON_ARRAY, list(TWON_ARRAY, 1000000000u, 0, 0), false, false},
        {"enumeration at the cap, whole", TWON_ENUMERATION, list(TWON_ENUMERATION, cap, cap - 1, cap), true, true},
        {"enumeration past the cap, whole", TWON_ENUMERATION, list(TWON_ENUMERATION, cap + 1, cap, cap + 1), true,
         false},
        {"array past the cap, whole", TWON_ARRAY, list(TWON_ARRAY, cap + 1, 0, cap + 1), true, false},
    };
    const engine::MemoryFunctions sized = engine::memoryFunctions();
    for (bool sizeKnown : {true, false}) {
        engine::memoryFunctions() = sized;
        if (!sizeKnown) engine::memoryFunctions().size = nullptr;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sizeKnown ? ", size known" : ", size unknown"));
            TW_HANDLE h = memory.appBlock(c.bytes);
            TW_CAPABILITY raw{ICAP_XFERMECH, c.conType, h};
            Twpp::appContainer = h;
            const bool reads = sizeKnown ? c.readsSized : c.readsUnsized;
            auto access = [&] {
                const Capability& cap = Capability::inPlace(raw);
                if (c.conType == TWON_ARRAY) {
                    auto view = Twpp::array<TW_UINT16>(cap);
                    (void)view.item(view.numItems() - 1);
                } else {
                    (void)Twpp::currentItem<TW_UINT16>(cap);
                }
            };
            if (reads) {
                EXPECT_NO_THROW(access());
            } else {
                EXPECT_THROW(access(), Twpp::ContainerException);
            }
            EXPECT_EQ(memory.lockDepth(h), 0);
        }
    }
    Twpp::appContainer = nullptr;
}

// ---------------------------------------------------------------------------
// Transfer images

namespace {

namespace img = lumenfeed::image;

Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

lumenfeed::Expected<Bytes> decode(img::Format format, const Bytes& bytes) {
    img::MemorySource source(bytes);
    return img::decode_to_bmp(format, source);
}

// Leaves recognisable garbage where the next calls' locals and the next
// allocations will be, so that a decoder that reads memory it never wrote
// gives a different picture from one run to the next.
[[gnu::noinline]] void dirty_stack() {
    volatile std::uint8_t area[64 * 1024];
    for (std::size_t i = 0; i < sizeof area; ++i) area[i] = static_cast<std::uint8_t>(0xA5 ^ i);
}
void dirty_heap(std::uint8_t fill) {
    std::vector<void*> blocks;
    for (std::size_t size : {64u, 1024u, 4096u, 16384u, 65536u, 262144u}) {
        void* p = std::malloc(size);
        if (p == nullptr) continue;
        std::memset(p, fill, size);
        blocks.push_back(p);
    }
    for (void* p : blocks) std::free(p);
}

// JPEGs from the fuzzer, hex.
constexpr std::string_view kJpegIdctOverflow =  // quantisers and coefficients that overflow the IDCT
        "ffd8ffdb0043010909090c0b0c180d0d1832211c21323232323232323232323232323232323232323232323232323232"
        "640d9efea8669532323232323232323232323232323232ffc00011080008001003012200021101031101ffc400150001"
        "0100000000000000000000000000000005ffc40020100001030207000000000000000000000000040623010203253141"
        "4362a1ffc40014010100000000000000000000000000000004ffc4001e11000102070100000000000000000000000500"
        "04010212132131414fffda000c03010002110311003f009fa47e156fad400a4106bf";
constexpr std::string_view kJpegReadFreshMemory =  // components using a quantisation table never defined
        "ffd8ffe000104a4649460a000100000100010000ffdb004300080634341f27393d38323c2e333432ffdb004301090909"
        "0c0b0c180d0d1832211c2132323232323232323232323232323232323232323232323232323232323232323232323232"
        "413232010000000000010f323232ffc00011080008001003012200021101031101ffc400150001010000000000000000"
        "0000000000000005ffc400201000010302070000000000000000000000000406230102032531414362a1ffc400140101"
        "00000000000000000000000000000004ffc4001e110001020701000000000000000000000005000401021213213241b1"
        "ffdd00040a01ffda000c03010002110311003f008c8d9fa47e157199f95aa8f86fdbad400a7cc3bab6410649c589b3c8"
        "f8bfffd9";
constexpr std::string_view kJpegLoopAfterRefusal =  // a refused Huffman table, then junk to scan for a marker
        "ffd8ffe000104a46494600010100000100010000ffdb004300080606070605080707070909080a0c140d0c0b0b0c1912"
        "130f141d1a1f1e1d1a1c1c20242e2720222c231c1c2837292c30313434341f27393d38323c2e333432ffdb0043010909"
        "090c0b0c180d0d1832211c21323232323232323232323232323232323232323232323232323232323232323232323232"
        "3232323232323232323232323232ffc20011080008001003012200021101031101ffc400150001013f017dc96f4fffc4"
        "001810000203000000000000000000000000000002213141ffda0008010100063f02a1a30fffc4001610010101000000"
        "000000000000000000000081b1ffda0008010100013f210b2e3fffda000c0301000200030000001083ffc40018110002"
        "030000000000000000000000000000013141b1ffda0008010301013f109153c3ffc40014110100000000000000000000"
        "000000000000ffda0008010201013f1053ffc4001710000301000000000000000000000000000031c161ffda00080101"
        "00013f1044100e8fffd9";
constexpr std::string_view kJpegHuffmanOverflow = "ffd8ffc400a701a7a7";  // 334 codes in one table
constexpr std::string_view kJpegBitReaderStarved =  // entropy data that ends inside a block
        "ffd8ffc00011080009001103012200021101031101ffc401a20000010501010101010100000000000000000102030405"
        "060708090a0b100002010303020403050504040000017df5728225041105122160410613516107227114328191a10823"
        "42b1c11552d1f02433627282090a161718191a2526276363636363636363636363636363636363636363ffc000110800"
        "09001103012200121101031101ffc401a20000010588898a92939495969798999aa2a3a4a5a6a7a8a9aab2b4b4b5b6b7"
        "b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa01000301010101"
        "010101010100000000000001020304050607080b080b1100020102040403040705040400010277002302031104052131"
        "061241510761711322328108144291a1b1c109233352f0156272d10a162434e125f11718191a2600c7acbfee1fe55cb8"
        "fcc6b5ce4c0e36a723f4383fec7ff668fec7ff00662a2b34ead5bfe7e7e1ff0004f1ff00bcffda0008d7d8d9dae2e3e4"
        "e5e6e7e8e9eaf2f3f4f5f6f7f8f9faffda000c03010002110311003f00a50e8ffecd5b7d1ffd165f97f80ff2e7e8b0ea"
        "f2f3f4f5f6f7f8f9faffda000c03010002110311003f00e7e1ff0004f1ff00bcffda00";
constexpr std::string_view kPngEmptyFirstIdat =
        "89504e470d0a1a0a0000000d49484452000000030000000210060000005a0000000000000049444154be000000000000"
        "000a1a13e6c460295b0000000049454e44ae42608289504e470d0a1a5100003440ea3a9b00b40101003a";

}  // namespace

// Each of these once read or wrote out of bounds, hung, overflowed a signed
// sum or shifted a byte past its width inside the decoder used then. They
// must end, and only with a failure or a whole picture.
TEST(HostileImages, FuzzerFindsEndCleanly) {
    struct Case {
        const char* name;
        img::Format format;
        std::string_view hex;
    } cases[] = {
        {"IDCT overflow", img::Format::Jpeg, kJpegIdctOverflow},
        {"loop after a refused table", img::Format::Jpeg, kJpegLoopAfterRefusal},
        {"Huffman table of 334 codes", img::Format::Jpeg, kJpegHuffmanOverflow},
        {"bit reader starved inside a block", img::Format::Jpeg, kJpegBitReaderStarved},
        {"empty first IDAT", img::Format::Png, kPngEmptyFirstIdat},
    };
    for (const auto& c : cases) {
        auto bmp = decode(c.format, from_hex(c.hex));
        if (bmp) {
            EXPECT_TRUE(fixtures::view_bmp(bmp.value()).ok) << c.name;
        }
    }
    EXPECT_FALSE(decode(img::Format::Jpeg, from_hex(kJpegHuffmanOverflow)));
}

// What a file leaves undefined is the same every time and never leftover
// heap or stack contents: the same bytes give the same answer, and the same
// picture, whatever memory held before.
TEST(HostileImages, SameBytesSamePictureWhateverTheHeapHeld) {
    struct Case {
        const char* name;
        img::Format format;
        Bytes bytes;
    } cases[] = {
        {"components using a quantisation table never defined", img::Format::Jpeg, from_hex(kJpegReadFreshMemory)},
        {"jpeg", img::Format::Jpeg, fixtures::jpeg_noise(37, 21)},
        {"png", img::Format::Png, fixtures::png_rgb(37, 21)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dirty_heap(0x00);
        auto first = decode(c.format, c.bytes);
        for (std::uint8_t fill : {0xFF, 0x5A}) {
            dirty_heap(fill);
            dirty_stack();
            auto again = decode(c.format, c.bytes);
            ASSERT_EQ(static_cast<bool>(again), static_cast<bool>(first)) << int(fill);
            if (first) EXPECT_EQ(again.value(), first.value()) << int(fill);
        }
    }
}

// An 8-bit BMP whose pixels name palette entries the file does not have:
// those pixels are black, not whatever the stack held.
TEST(HostileImages, PixelsPastThePaletteAreBlack) {
    Bytes bmp = {'B', 'M'};
    put32(bmp, 62);   // file size
    put32(bmp, 0);    // reserved
    put32(bmp, 58);   // pixels after one palette entry
    put32(bmp, 40);   // BITMAPINFOHEADER
    put32(bmp, 2);    // width
    put32(bmp, 1);    // height
    put16(bmp, 1);    // planes
    put16(bmp, 8);    // bits per pixel
    for (int i = 0; i < 6; ++i) put32(bmp, 0);  // BI_RGB, sizes, resolutions, colours
    bmp.insert(bmp.end(), {10, 20, 30, 0});     // the palette: blue 10, green 20, red 30
    bmp.insert(bmp.end(), {0, 7, 0, 0});        // entry 0, entry 7 (absent), row fill
    for (int run = 0; run < 2; ++run) {
        dirty_stack();
        auto out = decode(img::Format::Bmp, bmp);
        ASSERT_TRUE(out) << out.error().message;
        fixtures::BmpView view = fixtures::view_bmp(out.value());
        ASSERT_TRUE(view.ok);
        EXPECT_EQ(view.rgb(0, 0), (std::array<std::uint8_t, 3>{30, 20, 10}));
        EXPECT_EQ(view.rgb(1, 0), (std::array<std::uint8_t, 3>{0, 0, 0}));
    }
}

// A skip the file cannot make ends the file there: the bytes the reader
// still buffered must not come next as if they followed the skip. (A PNG
// chunk claiming 2 GiB made the 32-bit native reader's seek fail.)
TEST(HostileImages, FailedSkipEndsTheFile) {
    testenv::TempDir dir("lfhostile");
    Bytes bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    testenv::write_bytes(dir / "image.png", bytes);
    auto file = img::FileSource::open(dir / "image.png");
    ASSERT_TRUE(file) << file.error().message;
    std::uint8_t out[64];
    ASSERT_EQ(file->read(out, 10), 10u);
    file->skip(std::uint64_t(1) << 63);  // beyond any offset the system can seek to
    EXPECT_EQ(file->read(out, sizeof out), 0u);
    EXPECT_TRUE(file->at_end());
}
