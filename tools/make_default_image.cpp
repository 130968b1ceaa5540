// Renders the library's built-in picture: a 640 x 480 white 24-bit BMP with
// "Image file" above "not found" in black bold sans-serif, smoothed edges.
// Runs on the build machine; the output is embedded into the library as is.
//
// usage: make_default_image <font.ttf> <out.bmp>

#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kStride = kWidth * 3;  // already a multiple of four
constexpr int kImageSize = kStride * kHeight;
constexpr int kFileSize = 54 + kImageSize;

// Where the text goes, in pixels from the top-left corner: the left edge of
// the ink of both lines, the em size, and the top row of each line's ink.
constexpr double kInkLeft = 55.0;
constexpr double kEmPixels = 92.0;
struct Line {
    const char* text;
    int ink_top;
};
constexpr Line kLines[] = {{"Image file", 131}, {"not found", 267}};

// Coverage is kept to 65 levels (0..64), so the picture holds at most 65
// colours: white, black and 63 greys on the edges.
constexpr int kLevels = 64;

struct InkBox {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -(1 << 30), y1 = -(1 << 30);
};

// Pen advance from one character to the next, kerning included, in font units.
int advance(const stbtt_fontinfo& font, const char* p) {
    int adv = 0, lsb = 0;
    stbtt_GetCodepointHMetrics(&font, p[0], &adv, &lsb);
    if (p[1]) adv += stbtt_GetCodepointKernAdvance(&font, p[0], p[1]);
    return adv;
}

// The ink of a whole line in font units (y up, pen starting at 0).
InkBox measure(const stbtt_fontinfo& font, const char* text) {
    InkBox box;
    int pen = 0;
    for (const char* p = text; *p; ++p) {
        int x0, y0, x1, y1;
        if (stbtt_GetCodepointBox(&font, *p, &x0, &y0, &x1, &y1) && x1 > x0) {
            box.x0 = std::min(box.x0, pen + x0);
            box.x1 = std::max(box.x1, pen + x1);
            box.y0 = std::min(box.y0, y0);
            box.y1 = std::max(box.y1, y1);
        }
        pen += advance(font, p);
    }
    return box;
}

// Adds one line's glyph coverage into the canvas (top-down, one byte per
// pixel), the pen starting at pen_x on the given baseline row.
void draw_line(const stbtt_fontinfo& font, float scale, const char* text, double pen_x, int baseline,
               std::vector<int>& canvas) {
    for (const char* p = text; *p; ++p) {
        const double left = std::floor(pen_x);
        const float shift = static_cast<float>(pen_x - left);
        int w = 0, h = 0, xoff = 0, yoff = 0;
        unsigned char* bitmap =
            stbtt_GetCodepointBitmapSubpixel(&font, scale, scale, shift, 0.0f, *p, &w, &h, &xoff, &yoff);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const int cx = static_cast<int>(left) + xoff + x;
                const int cy = baseline + yoff + y;
                if (cx < 0 || cy < 0 || cx >= kWidth || cy >= kHeight) continue;
                int& cell = canvas[static_cast<std::size_t>(cy) * kWidth + cx];
                cell = std::min(255, cell + bitmap[y * w + x]);
            }
        }
        stbtt_FreeBitmap(bitmap, nullptr);
        pen_x += advance(font, p) * scale;
    }
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> encode_bmp(const std::vector<int>& canvas) {
    std::vector<std::uint8_t> out(kFileSize, 0);
    out[0] = 'B';
    out[1] = 'M';
    put32(out, 2, kFileSize);
    put32(out, 10, 54);
    put32(out, 14, 40);
    put32(out, 18, kWidth);
    put32(out, 22, kHeight);
    put16(out, 26, 1);
    put16(out, 28, 24);
    put32(out, 34, kImageSize);
    for (int row = 0; row < kHeight; ++row) {
        // Bottom-up: the first stored row is the picture's last.
        const int src = kHeight - 1 - row;
        std::uint8_t* dst = out.data() + 54 + static_cast<std::size_t>(row) * kStride;
        for (int x = 0; x < kWidth; ++x) {
            const int coverage = canvas[static_cast<std::size_t>(src) * kWidth + x];
            const int level = (coverage * kLevels + 127) / 255;
            const auto grey = static_cast<std::uint8_t>(255 - (level * 255 + kLevels / 2) / kLevels);
            dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = grey;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <font.ttf> <out.bmp>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> ttf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    stbtt_fontinfo font;
    if (ttf.empty() || !stbtt_InitFont(&font, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0))) {
        std::fprintf(stderr, "%s: cannot read font %s\n", argv[0], argv[1]);
        return 1;
    }
    const float scale = stbtt_ScaleForMappingEmToPixels(&font, static_cast<float>(kEmPixels));

    // One pen origin for both lines, so that they share their left edge and the
    // leftmost ink of the block lands on kInkLeft.
    int leftmost = 1 << 30;
    for (const Line& line : kLines) leftmost = std::min(leftmost, measure(font, line.text).x0);
    const double pen_x = kInkLeft - leftmost * scale;

    std::vector<int> canvas(static_cast<std::size_t>(kWidth) * kHeight, 0);
    for (const Line& line : kLines) {
        const InkBox box = measure(font, line.text);
        const int baseline = line.ink_top + static_cast<int>(std::lround(box.y1 * scale));
        draw_line(font, scale, line.text, pen_x, baseline, canvas);
    }

    const std::vector<std::uint8_t> bmp = encode_bmp(canvas);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
