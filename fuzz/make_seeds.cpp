// Writes the seed corpora of the fuzz targets: small valid inputs of every
// kind, made here (images through the tests' own fixtures, containers through
// the engine's own builders), so no file from elsewhere is needed.
//
//   fuzz_make_seeds <folder>   ->  <folder>/{config,bmp,jpg,png,container,triplets}/...
//
// A PPM of the colour picture is written too (<folder>/progressive.ppm), for
// the build to turn into a progressive JPEG with cjpeg when it has one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memory.h"
#include "transfer_image_fixtures.h"
#include "twpp/twpp.h"

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::PngColour;

namespace {

// Set once by main before any seed is written; write() and the PPM output build their paths from
// it.
fs::path g_root;

// Creates the corpus folder on demand and replaces a file of the same name, so the program can be
// run again over its own output. A file that failed to open is caught by the same test after the
// write, because the stream stays in its failed state.
void write(const std::string& corpus, const std::string& name, const Bytes& bytes) {
    fs::path folder = g_root / corpus;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s/%s\n", corpus.c_str(), name.c_str());
        std::exit(1);
    }
}

// Goes through the binary write(), so line ends reach the file exactly as spelled in the literal,
// "\r\n" as well as "\n".
void write_text(const std::string& corpus, const std::string& name, const std::string& text) {
    write(corpus, name, Bytes(text.begin(), text.end()));
}

// Three bytes per pixel, row by row from y = 0. The first byte follows x, the second y and the
// third both, so neighbouring pixels differ. Pixel (1, 0) is 20, 7, 244. Values wrap modulo 256:
// at x + y = 24 the third would be -9 and is stored as 247.
Bytes pattern_rgb(int width, int height) {
    Bytes out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.insert(out.end(), {static_cast<std::uint8_t>(17 * x + 3), static_cast<std::uint8_t>(29 * y + 7),
                                   static_cast<std::uint8_t>(255 - 11 * (x + y))});
    return out;
}

// Scattered but repeatable sample values, so each run writes the same seeds. The product is
// unsigned and wraps by definition, and the remainder keeps its low 8 or 16 bits: for 8 bits, i =
// 1 gives 177 and i = 2 gives 98. A depth other than 16 gets the 8-bit range.
std::vector<std::uint16_t> samples(int count, int depth) {
    std::vector<std::uint16_t> out;
    const unsigned top = depth == 16 ? 65535u : 255u;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint16_t>((i * 2654435761u) % (top + 1)));
    return out;
}

// Appends the low bytes of v, least significant first: 0x1234 with a count of 2 becomes 0x34,
// 0x12. The count must not exceed 4, as a shift by 32 is undefined for this type.
void put_le(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A BMP with a palette (1, 4 or 8 bits) and optional RLE, which the fixtures
// do not make: the headers here, the pixel data as given.
Bytes palette_bmp(int width, int height, int bits, std::uint32_t compression, const Bytes& pixels) {
    // The palette is always full, 2, 16 or 256 entries of 4 bytes each, so the pixels start at 54
    // + 4 * 16 = 118 for a 4-bit image.
    const std::uint32_t colours = 1u << bits;
    const std::uint32_t offset = 54 + 4 * colours;
    Bytes out = {'B', 'M'};
    put_le(out, offset + static_cast<std::uint32_t>(pixels.size()), 4);
    put_le(out, 0, 4);
    put_le(out, offset, 4);
    put_le(out, 40, 4);
    put_le(out, static_cast<std::uint32_t>(width), 4);
    // A positive height means that the rows are stored bottom row first.
    put_le(out, static_cast<std::uint32_t>(height), 4);
    put_le(out, 1, 2);
    put_le(out, static_cast<std::uint32_t>(bits), 2);
    put_le(out, compression, 4);
    // Taken from the data itself, since the length of RLE data does not follow from width and
    // height.
    put_le(out, static_cast<std::uint32_t>(pixels.size()), 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, colours, 4);
    put_le(out, 0, 4);
    // The mask keeps the fourth byte of each entry zero, as that byte is reserved. Entry 0 is
    // black and entry 1 is stored as 07 1D 3F 00.
    for (std::uint32_t i = 0; i < colours; ++i) put_le(out, (i * 0x3F1D07u) & 0xFFFFFFu, 4);
    // Appended untouched: the caller supplies the row padding, or the complete RLE codes.
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// Each file goes into the corpus named after its extension. Sizes are tiny and mostly odd, so that
// row padding and partly filled bytes or blocks occur.
void image_seeds() {
    write("bmp", "rgb-3x2.bmp", fixtures::bmp_image(3, 2, 3, pattern_rgb(3, 2)));
    write("bmp", "rgba-2x3.bmp", fixtures::bmp_image(2, 3, 4, Bytes(2 * 3 * 4, 0x80)));
    write("bmp", "rgb-5x5.bmp", fixtures::bmp_image(5, 5, 3, pattern_rgb(5, 5)));
    // 8-bit rows of 4 bytes, 4-bit rows of 4 bytes, 1-bit rows of 4 bytes.
    write("bmp", "pal8-3x2.bmp", palette_bmp(3, 2, 8, 0, {1, 2, 3, 0, 4, 5, 6, 0}));
    // Two pixels share a byte, high half first: 0x12, 0x30 holds the indices 1, 2, 3 and an unused
    // half, and two zero bytes fill the row to 4.
    write("bmp", "pal4-3x2.bmp", palette_bmp(3, 2, 4, 0, {0x12, 0x30, 0, 0, 0x45, 0x60, 0, 0}));
    // Nine pixels need one bit more than a byte holds, so the last one sits in the top bit of the
    // second byte.
    write("bmp", "pal1-9x2.bmp", palette_bmp(9, 2, 1, 0, {0xA5, 0x80, 0, 0, 0x5A, 0x00, 0, 0}));
    // RLE8: a run of 3, end of line, literal 2 + 1 pad... end of bitmap.
    write("bmp", "rle8-3x2.bmp", palette_bmp(3, 2, 8, 1, {3, 7, 0, 0, 0, 3, 1, 2, 3, 0, 0, 1}));

    const struct {
        const char* name;
        PngColour colour;
        int depth;
    } pngs[] = {
        {"grey8", PngColour::Grey, 8},          {"grey16", PngColour::Grey, 16},
        {"rgb8", PngColour::Rgb, 8},            {"rgb16", PngColour::Rgb, 16},
        {"greyalpha8", PngColour::GreyAlpha, 8}, {"rgba8", PngColour::Rgba, 8},
        {"rgba16", PngColour::Rgba, 16},
    };
    for (const auto& p : pngs) {
        const int w = 3, h = 2;
        // The sample count has to match the colour type: 3 x 2 pixels in RGBA need 24 samples, in
        // grey 6.
        write("png", std::string(p.name) + "-3x2.png",
              fixtures::png_image(w, h, p.colour, p.depth, samples(w * h * fixtures::channels_of(p.colour), p.depth)));
    }
    // Each PNG row is preceded by a filter byte, hence 16 * (16 * 3 + 1) = 784 zeros. A zero
    // filter byte means an unfiltered row.
    write("png", "zeros-16x16.png",
          fixtures::png_with_idat(16, 16, 8, PngColour::Rgb, fixtures::zlib_zeros(16 * (16 * 3 + 1))));

    write("jpg", "colour-8x8.jpg", fixtures::jpeg_image(8, 8, pattern_rgb(8, 8)));
    // 17 x 9 is one more than a multiple of 8 in both directions, so the last blocks are only
    // partly covered by the picture.
    write("jpg", "colour-17x9.jpg", fixtures::jpeg_image(17, 9, pattern_rgb(17, 9), 50));
    write("jpg", "grey-2x1-blocks.jpg", fixtures::grey_jpeg(2, 1, {40, 200}));

    // For cjpeg -progressive (see fuzz/CMakeLists.txt).
    std::string ppm = "P6\n16 8\n255\n";
    // The dimensions must agree with the "16 8" in the header above: 16 * 8 * 3 = 384 bytes follow
    // it.
    Bytes rgb = pattern_rgb(16, 8);
    Bytes bytes(ppm.begin(), ppm.end());
    bytes.insert(bytes.end(), rgb.begin(), rgb.end());
    std::ofstream(g_root / "progressive.ppm", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Besides plain settings these cover quoting styles, unrelated keys and documents that TOML or the
// expected types rule out, to give the fuzzer a start on both outcomes of the parser.
void config_seeds() {
    write_text("config", "empty.toml", "");
    write_text("config", "all-keys.toml",
               "# every key\n"
               "identity = \"x\"\n"
               "major_ver = 70000\n"
               "minor_ver = 0\n"
               "file_transfer_path = '%UserData%\\scans'\n"
               "ds_ready_semaphore_name = \"\"\"ready\"\"\"\n"
               "file_ready_semaphore_name = '''file'''\n"
               "stop_semaphore_name = \"stop\\u00e9\"\n"
               "external_provider_exe_path = '%DSFolder%\\triggerpad.exe'\n"
               "empty_transfer_folder_on_start = false\n"
               "show_sdk_window = true\n");
    // Starts with a UTF-8 byte order mark. The literal is split because the "f" that follows is a
    // hex digit and would otherwise be read as part of the \xBF escape.
    write_text("config", "shared.toml", "\xEF\xBB\xBF" "file_transfer_path = \"%SharedData%/x\"\r\n");
    // TOML keys are case-sensitive, so Major_Ver is a different key, and each major_ver here lies
    // inside a table, not at the top level.
    write_text("config", "foreign.toml",
               "Major_Ver = 3\nlist = [1, 2.5, \"a\", [true]]\nwhen = 1979-05-27T07:32:00Z\n"
               "inline = { major_ver = 1 }\n[table]\nmajor_ver = 2\n[[tables]]\nx = 1\n");
    write_text("config", "dotted.toml", "a.b = 1\n\"quoted key\" = 'v'\nmajor_ver = 0x10\n");
    write_text("config", "wrong-type.toml", "show_sdk_window = \"yes\"\n");
    write_text("config", "wrong-range.toml", "major_ver = -1\n");
    // 1500 in value, but a float by its TOML type.
    write_text("config", "float.toml", "minor_ver = 1.5e3\n");
    // TOML forbids defining a key twice; the next seed does the same with a table header.
    write_text("config", "duplicate.toml", "major_ver = 1\nmajor_ver = 2\n");
    write_text("config", "duplicate-table.toml", "[a]\nx = 1\n[a]\n");
    // Two errors in one text: a key without a value, then a literal string that is not closed
    // before the line ends.
    write_text("config", "syntax.toml", "major_ver = \n\tfile_transfer_path = 'C:\\T\\in\n");
}

// Byte 0: ConType selector, byte 1: access (fuzz/container_fuzz.cpp).
void container_seed(const std::string& name, std::uint8_t shape, std::uint8_t access, Twpp::Capability cap) {
    // The two selector bytes come first and the raw container block after them, which is how the
    // fuzz target splits its input.
    Bytes out = {shape, access};
    void* p = memLock(cap.container());
    const auto* b = static_cast<const std::uint8_t*>(p);
    std::size_t size = 0;
    // The length is worked out from the container's own header, so that the seed ends with its
    // last item.
    switch (cap.type()) {
    case TWON_ONEVALUE: size = 6; break;
    // 14 bytes of header, then the items: 4 bytes each for FIX32, otherwise 2. Two FIX32 values
    // give 14 + 2 * 4 = 22. Only the low 16 bits of the item count are read, plenty for these
    // short lists, and a new 4-byte item type would need adding here.
    case TWON_ENUMERATION: size = 14 + (b[2] | b[3] << 8) * (b[0] == TWTY_FIX32 ? 4 : 2); break;
    case TWON_ARRAY: size = 6 + (b[2] | b[3] << 8) * 2; break;
    }
    // The copy has to happen before the unlock, because b points into the locked block.
    out.insert(out.end(), b, b + size);
    memUnlock(cap.container());
    write("container", name, out);
}

void container_seeds() {
    using Twpp::Capability;
    // Shapes: 0 array, 1 enumeration, 2 one value, 3 range. Access: type in
    // bits 2-4 (0 INT16, 1 UINT16, 2 UINT16 without ranges, 3 FIX32, 4 BOOL,
    // 5 INT32, 6 and 7 enumerated), reader in bits 0-1.
    container_seed("onevalue-int16", 2, 0 << 2, Capability::createOneValue<TW_INT16>(CAP_XFERCOUNT, -1));
    // Selector 2 takes the reader that is called with Ranges::Refuse.
    container_seed("onevalue-uint16", 2, 2 << 2, Capability::createOneValue<TW_UINT16>(ICAP_XFERMECH, TWSX_MEMORY));
    container_seed("onevalue-fix32", 2, 3 << 2, Capability::createOneValue(ICAP_XRESOLUTION, Twpp::Fix32{85, 0}));
    container_seed("onevalue-pixeltype", 2, 6 << 2 | 1,
                   Capability::createOneValue(ICAP_PIXELTYPE, Twpp::PixelType::Rgb));
    container_seed("enum-uint16", 1, 1 << 2 | 2,
                   Capability::createEnumeration<TW_UINT16>(ICAP_XFERMECH, {TWSX_NATIVE, TWSX_MEMORY}, 1, 0));
    // The second value has a fractional part, 7 + 34696 / 65536, about 7.53. Reader 0 takes the
    // current item, not the enumeration view.
    container_seed("enum-fix32", 1, 3 << 2,
                   Capability::createEnumeration<Twpp::Fix32>(ICAP_XRESOLUTION, {{85, 0}, {7, 34696}}, 1, 0));
    container_seed("enum-bool", 1, 4 << 2 | 2,
                   Capability::createEnumeration<Twpp::Bool>(CAP_UICONTROLLABLE, {Twpp::Bool(true)}, 0, 0));
    container_seed("array-uint16", 0, 1 << 2 | 3,
                   Capability::createArray<TW_UINT16>(CAP_SUPPORTEDCAPS, {CAP_XFERCOUNT, ICAP_XFERMECH, ICAP_UNITS}));
    // A range of numbers: ItemType, then min, max, step, default, current.
    Bytes range = {3, 1 << 2, TWTY_UINT16, 0};
    // Each of the five fields takes 32 bits although the item type has 16, so the block is 2 + 5 *
    // 4 = 22 bytes long.
    for (std::uint32_t v : {0u, 1u, 1u, 0u, 1u}) put_le(range, v, 4);
    // Written directly, as container_seed() has no size for a range and would store only the
    // selectors.
    write("container", "range-uint16", range);
    // The answer path too: bit 7 of the access puts an answer in place.
    container_seed("answer-int16", 2, 0x80, Capability::createOneValue<TW_INT16>(CAP_XFERCOUNT, 1));
}

// Operations of fuzz/triplet_fuzz.cpp: byte 0 is the operation (low four
// bits) and the application (bits 4-5), its arguments follow; every
// notification the manager receives reads one byte (nested triplets, answer).

void triplet_seed(const std::string& name, std::initializer_list<Bytes> ops) {
    Bytes out;
    for (const Bytes& op : ops) out.insert(out.end(), op.begin(), op.end());
    write("triplets", name, out);
}

void triplet_seeds() {
    const Bytes entryPoint = {0x00, 0x00}, callocEntryPoint = {0x00, 0x01}, open = {0x01};
    const Bytes enableNoUi = {0x03, 0x00, 0x00}, enableUi = {0x03, 0x01, 0x00}, disable = {0x03, 0x00, 0x01};
    const Bytes close = {0x02, 0x01}, delivered = {0x00};
    auto withApp = [](Bytes op, std::uint8_t app) {
        op[0] = static_cast<std::uint8_t>(op[0] | app << 4);
        return op;
    };
    Bytes endXfer = {0x05};
    endXfer.resize(7, 0);
    endXfer.push_back(1);
    Bytes info = {0x06};
    info.resize(43, 0);
    Bytes strip = {0x09, 0x00, 0x03};  // four rows per strip
    strip.resize(3 + 38, 0);
    Bytes getXferMech = {0x04, 13, 0x00, 0x00};
    // An enumeration of ICAP_XFERMECH with a plausible header, for MSG_SET.
    // 0x1B: MSG_SET (27 % 12) in an enumeration (27 >> 4).
    Bytes setXferMech = {0x04, 13, 0x1B, 0x01, 0x40 | 0x20 | 18};
    setXferMech.resize(setXferMech.size() + 18, 0);
    setXferMech.push_back(1);

    triplet_seed("acquisition-memory", {entryPoint, open, getXferMech, enableNoUi, delivered, info, {0x08}, strip,
                                        strip, endXfer, disable, close});
    triplet_seed("acquisition-ui-native", {entryPoint, open, enableUi, {0x0E, 0x00, 10, 10}, {0x0D}, delivered,
                                           {0x0A, 0x00}, endXfer, disable, close});
    triplet_seed("two-applications", {callocEntryPoint, open, withApp(open, 1), enableNoUi, delivered,
                                      withApp(enableNoUi, 1), withApp(setXferMech, 1), endXfer, disable,
                                      withApp(enableNoUi, 1), delivered, close, withApp(close, 1)});
    // The host disables and closes from inside the announcement.
    triplet_seed("closing-from-inside", {entryPoint, open, enableNoUi, {0x02}, disable, close});
    triplet_seed("cancel", {entryPoint, open, enableUi, {0x8D}, delivered, disable, close});
    Bytes layout = {0x07};
    layout.resize(30, 0);
    triplet_seed("wide-picture", {entryPoint, open, enableUi, {0x0E, 0x81, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x00}, {0x0D},
                                  delivered, layout, close});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    image_seeds();
    config_seeds();
    container_seeds();
    triplet_seeds();
    return 0;
}
