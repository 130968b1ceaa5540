// Writes triggerpad's application icon: a blue pad with a white trigger arrow,
// as 48/32/24/16 px at 4 and 8 bpp and 256/48/32/24/16 px at 32 bpp.
// Host tool; usage: make_icon OUT.ico

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

struct Rgba {
    double r, g, b, a;
};

struct Rgb {
    uint8_t r, g, b;
};

// Signed distance to a rounded square centred in the unit square.
double rounded_square(double x, double y, double half, double radius)
{
    // The flat sides are measured from an inner square of half-width half - radius. With 0.46 and
    // 0.16 the centre gives qx = qy = -0.30, so the result is -0.46: negative inside, zero on the
    // edge.
    const double qx = std::fabs(x - 0.5) - (half - radius);
    const double qy = std::fabs(y - 0.5) - (half - radius);
    const double ox = std::max(qx, 0.0);
    const double oy = std::max(qy, 0.0);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - radius;
}

bool in_arrow(double x, double y)
{
    // Right-pointing triangle, a little right of centre so it looks balanced.
    const double left = 0.36, right = 0.72, top = 0.27, bottom = 0.73;
    if (x < left || x > right)
        return false;
    // t runs from 0 at the left edge to 1 at the tip, shrinking the half height from 0.23 to 0; at
    // x = 0.54 it is 0.115.
    const double t = (x - left) / (right - left);
    const double halfHeight = (bottom - top) / 2 * (1 - t);
    return std::fabs(y - 0.5) <= halfHeight;
}

struct Style {
    Rgba top, bottom, border;
};

// Palette images get flat colours that their palettes hold exactly; a gradient
// would break into bands there.
constexpr Style kTrueColour = {{0.2, 0.4, 0.8, 1}, {0.0, 0.2, 0.6, 1}, {0.06, 0.18, 0.42, 1}};
// Equal top and bottom colours make the blend in shade() constant. The fill comes to 51, 102, 204,
// all multiples of 51 and so in the colour cube.
constexpr Style kPalette256 = {{0.2, 0.4, 0.8, 1}, {0.2, 0.4, 0.8, 1}, {0.0, 0.2, 0.4, 1}};
// 0.5 becomes 128 because to_byte() rounds 127.5 up, which matches the dark blue entry of
// palette_16().
constexpr Style kPalette16 = {{0.0, 0.0, 1.0, 1}, {0.0, 0.0, 1.0, 1}, {0.0, 0.0, 0.5, 1}};

// One pixel at unit coordinates, straight (not premultiplied) alpha.
Rgba shade(const Style& style, double x, double y, double pixel)
{
    const double d = rounded_square(x, y, 0.46, 0.16);
    if (d > 0)
        return {0, 0, 0, 0};
    if (in_arrow(x, y))
        return {1, 1, 1, 1};
    // The border is at least one output pixel wide: at 16 px a pixel is 0.0625 and wins, at 48 px
    // it is about 0.021 and 0.035 applies.
    if (d > -std::max(pixel, 0.035))
        return style.border;
    const Rgba& a = style.top;
    const Rgba& b = style.bottom;
    return {a.r + (b.r - a.r) * y, a.g + (b.g - a.g) * y, a.b + (b.b - a.b) * y, 1};
}

// Averages a 4 x 4 grid of samples per pixel, which smooths the edges that shade() leaves hard.
// Rows run top to bottom.
std::vector<Rgba> render(const Style& style, int size)
{
    constexpr int ss = 4;
    std::vector<Rgba> px(static_cast<size_t>(size) * size);
    const double pixel = 1.0 / size;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            Rgba acc{0, 0, 0, 0};
            for (int sy = 0; sy < ss; ++sy) {
                for (int sx = 0; sx < ss; ++sx) {
                    const Rgba s = shade(style, (x + (sx + 0.5) / ss) * pixel, (y + (sy + 0.5) / ss) * pixel, pixel);
                    // Weighting by alpha keeps the black of transparent samples out of the edge
                    // colour: 4 white samples of 16 give white at alpha 0.25, not dark grey.
                    acc.r += s.r * s.a;
                    acc.g += s.g * s.a;
                    acc.b += s.b * s.a;
                    acc.a += s.a;
                }
            }
            Rgba& out = px[static_cast<size_t>(y) * size + x];
            out.a = acc.a / (ss * ss);
            // A pixel without coverage keeps its zeroed colour; dividing would be 0 / 0.
            if (acc.a > 0) {
                out.r = acc.r / acc.a;
                out.g = acc.g / acc.a;
                out.b = acc.b / acc.a;
            }
        }
    }
    return px;
}

// A position here is the index stored in the pixels, so entries can't be reordered on their own.
// Black must stay at 0, the index that transparent pixels keep.
std::vector<Rgb> palette_16()
{
    return {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},   {128, 0, 128},
            {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
            {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
}

std::vector<Rgb> palette_256()
{
    // The cube puts a colour at 36r + 6g + b, so the fill of kPalette256 with steps 1, 2, 4 is
    // entry 52.
    std::vector<Rgb> pal;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                pal.push_back({static_cast<uint8_t>(r * 51), static_cast<uint8_t>(g * 51), static_cast<uint8_t>(b * 51)});
    while (pal.size() < 256) {
        // The remaining 40 entries are a grey ramp, from 0 at index 216 to 255 at index 255.
        const auto v = static_cast<uint8_t>((pal.size() - 216) * 255 / 39);
        pal.push_back({v, v, v});
    }
    return pal;
}

uint8_t to_byte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

// Compares squared RGB distance and ignores alpha. On a tie the lowest index wins, so colours held
// by both the cube and the grey ramp resolve to the cube.
int nearest(const std::vector<Rgb>& pal, const Rgba& c)
{
    const int r = to_byte(c.r), g = to_byte(c.g), b = to_byte(c.b);
    int best = 0;
    long bestDist = -1;
    for (size_t i = 0; i < pal.size(); ++i) {
        const long dr = r - pal[i].r, dg = g - pal[i].g, db = b - pal[i].b;
        const long dist = dr * dr + dg * dg + db * db;
        if (bestDist < 0 || dist < bestDist) {
            bestDist = dist;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// Low byte first, as the icon format requires; bits above the 16th are dropped.
void put16(std::vector<uint8_t>& v, unsigned x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Rows are padded to whole 32-bit units: 16 px at 4 bpp take 8 bytes, and a 24 px mask row takes 4
// instead of 3.
size_t row_bytes(int width, int bpp) { return ((static_cast<size_t>(width) * bpp + 31) / 32) * 4; }

// One icon image: BITMAPINFOHEADER (double height), palette, colour rows, AND mask, bottom-up.
std::vector<uint8_t> encode(int size, int bpp)
{
    const Style& style = bpp == 4 ? kPalette16 : bpp == 8 ? kPalette256 : kTrueColour;
    const std::vector<Rgba> px = render(style, size);
    const std::vector<Rgb> pal = bpp == 4 ? palette_16() : bpp == 8 ? palette_256() : std::vector<Rgb>{};
    const size_t colorRow = row_bytes(size, bpp);
    const size_t maskRow = row_bytes(size, 1);

    std::vector<uint8_t> out;
    put32(out, 40);
    put32(out, static_cast<uint32_t>(size));
    put32(out, static_cast<uint32_t>(size * 2));
    put16(out, 1);
    put16(out, static_cast<unsigned>(bpp));
    put32(out, 0);  // BI_RGB
    // Counts pixel and mask rows only, not header or palette: 16 px at 4 bpp gives (8 + 4) * 16 =
    // 192.
    put32(out, static_cast<uint32_t>((colorRow + maskRow) * size));
    put32(out, 0);
    put32(out, 0);
    put32(out, static_cast<uint32_t>(pal.size()));
    put32(out, 0);
    for (const Rgb& c : pal) {
        // Palette entries are stored blue, green, red and a reserved zero.
        out.push_back(c.b);
        out.push_back(c.g);
        out.push_back(c.r);
        out.push_back(0);
    }

    // Zero fill matters: transparent palette pixels are never written and stay black, so that a
    // set mask bit leaves the background unchanged.
    std::vector<uint8_t> color(colorRow * size, 0);
    std::vector<uint8_t> mask(maskRow * size, 0);
    for (int y = 0; y < size; ++y) {
        const size_t row = static_cast<size_t>(size - 1 - y);  // bottom-up
        for (int x = 0; x < size; ++x) {
            const Rgba& p = px[static_cast<size_t>(y) * size + x];
            // Palette images have no alpha, so half coverage decides. At 32 bpp the alpha byte
            // carries partial coverage, and only empty pixels are masked.
            const bool transparent = bpp == 32 ? p.a <= 0 : p.a < 0.5;
            if (transparent)
                mask[row * maskRow + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            uint8_t* dst = &color[row * colorRow];
            if (bpp == 32) {
                dst[x * 4 + 0] = to_byte(p.b);
                dst[x * 4 + 1] = to_byte(p.g);
                dst[x * 4 + 2] = to_byte(p.r);
                dst[x * 4 + 3] = to_byte(p.a);
            } else if (!transparent) {
                // At 4 bpp two pixels share a byte, the left one in the high half: indices 12 and
                // 15 combine to 0xCF.
                const int index = nearest(pal, p);
                if (bpp == 8)
                    dst[x] = static_cast<uint8_t>(index);
                else
                    dst[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? index << 4 : index);
            }
        }
    }
    out.insert(out.end(), color.begin(), color.end());
    out.insert(out.end(), mask.begin(), mask.end());
    return out;
}

struct Image {
    int size;
    int bpp;
};

constexpr std::array<Image, 13> kImages = {{
    {48, 4}, {32, 4}, {24, 4}, {16, 4},
    {48, 8}, {32, 8}, {24, 8}, {16, 8},
    {256, 32}, {48, 32}, {32, 32}, {24, 32}, {16, 32},
}};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon OUT.ico\n");
        return 2;
    }

    // Everything is encoded first because the directory, which precedes the images, needs their
    // sizes.
    std::vector<std::vector<uint8_t>> data;
    for (const Image& im : kImages)
        data.push_back(encode(im.size, im.bpp));

    std::vector<uint8_t> file;
    put16(file, 0);
    put16(file, 1);  // icon
    put16(file, static_cast<unsigned>(kImages.size()));
    // The first image starts after the 6-byte header and 13 entries of 16 bytes, at 214.
    uint32_t offset = static_cast<uint32_t>(6 + 16 * kImages.size());
    for (size_t i = 0; i < kImages.size(); ++i) {
        const Image& im = kImages[i];
        // One byte can't hold 256, so the format writes that size as 0.
        file.push_back(static_cast<uint8_t>(im.size == 256 ? 0 : im.size));
        file.push_back(static_cast<uint8_t>(im.size == 256 ? 0 : im.size));
        file.push_back(static_cast<uint8_t>(im.bpp == 4 ? 16 : 0));
        file.push_back(0);
        put16(file, 1);
        put16(file, static_cast<unsigned>(im.bpp));
        put32(file, static_cast<uint32_t>(data[i].size()));
        put32(file, offset);
        offset += static_cast<uint32_t>(data[i].size());
    }
    // Must follow the order of the directory entries, whose offsets were summed in that order.
    for (const auto& d : data)
        file.insert(file.end(), d.begin(), d.end());

    FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose() comes first so that the file is closed even after a short write; it can also report
    // a failed flush of buffered data.
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
