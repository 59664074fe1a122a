// Draws skin set 1000 from code: its pictures as 32-bit TGA, its bitmap fonts
// rendered with FreeType from DejaVu into 256-glyph strips with a marker row,
// the picture map, the font map and the font records.
//
// Usage: zorvik_skingen OUTPUT_FOLDER [SCALE] [FONT_FOLDER] [SET]
// SET is 1000 (the audio setup, the default), 1 (the main window: text font
// 10, caption font 11, frame picture 12) or 10000 (the About dialog: text
// font 10001 on picture 10048, caption font 10002 on picture 10049, panel
// 10050, button 10051); 1100 (the OSC setup dialog: button strip 1102,
// caption font 1102 on picture 1110, text font 1101 on picture 1111, drawn
// as set 1's); 127 writes the window icon, icon_127.tga. The output
// is the same bytes on every run; the files
// in resources/skin1000, skin1, skin1100 and skin10000 are this tool's output
// at scale 1.
#include "gp/ByteStream.h"
#include "vgl/SkinResources.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

int g_scale = 1;

int s(int v)
{
    return v * g_scale;
}

struct Image {
    int w = 0, h = 0;
    std::vector<std::uint32_t> px;
    Image(int width, int height)
        : w(width)
        , h(height)
        , px(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0)
    {
    }
    std::uint32_t& at(int x, int y)
    {
        return px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x];
    }
};

// --- colours of the dark theme ---
constexpr std::uint32_t kPanelFill = 0xFF2A2F36, kPanelEdge = 0xFF3B424C;
constexpr std::uint32_t kButton = 0xFF3A424C, kButtonPressed = 0xFF2F80ED, kButtonHover = 0xFF46505C,
                        kButtonDisabled = 0xFF2C3036;
constexpr std::uint32_t kField = 0xFF1A1D21, kInk = 0xFFD8DCE1, kAccent = 0xFF2F80ED;

/// Straight-alpha "over" of a colour with extra coverage onto a pixel.
void blend(std::uint32_t& dst, std::uint32_t colour, double coverage)
{
    const double a = ((colour >> 24) / 255.0) * std::clamp(coverage, 0.0, 1.0);
    if (a <= 0.0)
        return;
    const double da = (dst >> 24) / 255.0;
    const double oa = a + da * (1.0 - a);
    std::uint32_t out = static_cast<std::uint32_t>(std::lround(oa * 255.0)) << 24;
    for (int shift : {16, 8, 0}) {
        const double sc = ((colour >> shift) & 0xFF) / 255.0, dc = ((dst >> shift) & 0xFF) / 255.0;
        const double c = oa > 0 ? (sc * a + dc * da * (1.0 - a)) / oa : 0.0;
        out |= static_cast<std::uint32_t>(std::lround(c * 255.0)) << shift;
    }
    dst = out;
}

/// Coverage-sampled shape: `inside(x, y)` on a 4 x 4 grid per pixel.
template <typename Inside>
void fillShape(Image& im, int x0, int y0, int w, int h, std::uint32_t colour, Inside inside)
{
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int hits = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    hits += inside(x + (i + 0.5) / 4.0, y + (j + 0.5) / 4.0) ? 1 : 0;
            if (hits > 0)
                blend(im.at(x0 + x, y0 + y), colour, hits / 16.0);
        }
}

bool inRoundRect(double x, double y, double l, double t, double r, double b, double radius)
{
    if (x < l || x > r || y < t || y > b)
        return false;
    const double cx = std::clamp(x, l + radius, r - radius), cy = std::clamp(y, t + radius, b - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

/// A rounded box with a one-pixel (scaled) edge in the block at (x0, y0).
void box(Image& im, int x0, int y0, int w, int h, std::uint32_t fill, std::uint32_t edge, double radius)
{
    const double e = g_scale;
    fillShape(
        im, x0, y0, w, h, edge, [&](double x, double y) { return inRoundRect(x, y, 0, 0, w, h, radius); });
    fillShape(im, x0, y0, w, h, fill,
        [&](double x, double y) { return inRoundRect(x, y, e, e, w - e, h - e, std::max(0.0, radius - e)); });
}

std::uint32_t lighter(std::uint32_t c, int by)
{
    std::uint32_t out = c & 0xFF000000u;
    for (int shift : {16, 8, 0})
        out |= static_cast<std::uint32_t>(std::clamp(static_cast<int>((c >> shift) & 0xFF) + by, 0, 255))
            << shift;
    return out;
}

// --- files ---

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<std::uint8_t> targa(const Image& im)
{
    std::vector<std::uint8_t> t(18, 0);
    t[2] = 2;
    t[12] = static_cast<std::uint8_t>(im.w);
    t[13] = static_cast<std::uint8_t>(im.w >> 8);
    t[14] = static_cast<std::uint8_t>(im.h);
    t[15] = static_cast<std::uint8_t>(im.h >> 8);
    t[16] = 32;
    t[17] = 0x28; // top-left origin, 8 alpha bits
    t.reserve(t.size() + im.px.size() * 4);
    for (std::uint32_t p : im.px)
        for (int i = 0; i < 4; ++i)
            t.push_back(static_cast<std::uint8_t>(p >> (8 * i)));
    return t;
}

template <typename Fn> std::vector<std::uint8_t> record(Fn fn)
{
    std::vector<std::uint8_t> buffer(1 << 16);
    MemoryReader out;
    out.openWritable(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    fn(static_cast<StreamReader&>(out));
    buffer.resize(static_cast<std::size_t>(out.stream->position()));
    return buffer;
}

// --- pictures ---

/// Frames stacked vertically: normal, pressed, hover, disabled.
Image buttonStrip(int w, int h, bool arrow)
{
    const std::uint32_t fills[4] = {kButton, kButtonPressed, kButtonHover, kButtonDisabled};
    Image im(w, h * 4);
    for (int f = 0; f < 4; ++f) {
        box(im, 0, f * h, w, h, fills[f], lighter(fills[f], f == 3 ? 8 : 22), s(4));
        // A soft highlight along the top edge of the raised frames.
        if (f != 1 && f != 3)
            for (int x = s(4); x < w - s(4); ++x)
                blend(im.at(x, f * h + g_scale), 0xFFFFFFFF, 0.08);
        if (arrow) {
            const double cx = w / 2.0, cy = f * h + h / 2.0 + (f == 1 ? g_scale : 0), r = h * 0.22;
            const std::uint32_t ink = f == 3 ? 0xFF6A717A : kInk;
            fillShape(im, 0, f * h, w, h, ink, [&](double x, double y) {
                const double yy = y + f * h;
                // A downward triangle.
                return yy >= cy - r * 0.6 && yy <= cy + r * 0.6
                    && std::fabs(x - cx) <= (cy + r * 0.6 - yy) * 1.2;
            });
        }
    }
    return im;
}

Image knobStrip(int size, int frames)
{
    Image im(size, size * frames);
    const double c = size / 2.0, outer = size / 2.0 - g_scale, inner = outer * 0.72;
    for (int f = 0; f < frames; ++f) {
        const double value = f / static_cast<double>(frames - 1);
        const double start = 0.75 * M_PI, sweep = 1.5 * M_PI;
        fillShape(im, 0, f * size, size, size, 0xFF1A1D21,
            [&](double x, double y) { return std::hypot(x - c, y - c) <= outer; });
        fillShape(im, 0, f * size, size, size, kAccent, [&](double x, double y) {
            const double d = std::hypot(x - c, y - c);
            if (d > outer || d < inner)
                return false;
            double a = std::atan2(y - c, x - c) - start;
            while (a < 0)
                a += 2 * M_PI;
            return a <= sweep * value;
        });
        fillShape(im, 0, f * size, size, size, 0xFF3A424C,
            [&](double x, double y) { return std::hypot(x - c, y - c) <= inner - g_scale; });
        const double a = start + sweep * value;
        const double px = c + std::cos(a) * inner * 0.55, py = c + std::sin(a) * inner * 0.55;
        fillShape(im, 0, f * size, size, size, kInk,
            [&](double x, double y) { return std::hypot(x - px, y - py) <= 1.6 * g_scale; });
    }
    return im;
}

/// Two frames stacked vertically: off (raised grey) and on (accent).
Image toggleStrip(int w, int h)
{
    Image im(w, h * 2);
    box(im, 0, 0, w, h, kButton, lighter(kButton, 18), s(3));
    box(im, 0, h, w, h, kAccent, lighter(kAccent, 30), s(3));
    return im;
}

/// Two round lamps stacked vertically: unlit and lit.
Image lampStrip(int size)
{
    Image im(size, size * 2);
    const double c = size / 2.0, r = size * 0.32;
    for (int f = 0; f < 2; ++f)
        fillShape(im, 0, f * size, size, size, f == 0 ? 0xFF3A424C : 0xFF30D158,
            [&](double x, double y) { return std::hypot(x - c, y - c) <= r; });
    return im;
}

Image faderHandle(int w, int h)
{
    Image im(w, h);
    box(im, 0, 0, w, h, 0xFF505A66, 0xFF6B7683, s(3));
    for (int x = s(4); x < w - s(4); ++x)
        for (int y = h / 2 - g_scale / 2 - (g_scale == 1 ? 0 : 0); y < h / 2 + (g_scale + 1) / 2; ++y)
            im.at(x, y) = kInk;
    return im;
}

/// Two frames side by side: the unlit and the lit meter.
Image meterStrip(int w, int h)
{
    Image im(w * 2, h);
    for (int y = 0; y < h; ++y) {
        const double level = 1.0 - y / static_cast<double>(h - 1);
        std::uint32_t lit = level > 0.9 ? 0xFFE5484D : level > 0.7 ? 0xFFF5A524 : 0xFF30A46C;
        const bool gap = (y % s(3)) == s(3) - 1;
        for (int x = 0; x < w; ++x) {
            im.at(x, y) = gap ? 0xFF15181B : 0xFF22272D;
            im.at(w + x, y) = gap ? 0xFF15181B : lit;
        }
    }
    return im;
}

/// Icons side by side: file, folder, sample, instrument.
Image listIcons(int size)
{
    Image im(size * 4, size);
    const double u = size / 16.0;
    fillShape(im, 0, 0, size, size, 0xFFAEB6BF,
        [&](double x, double y) { return x >= 3 * u && x <= 12 * u && y >= 1.5 * u && y <= 14.5 * u; });
    fillShape(im, size, 0, size, size, 0xFFE2B340, [&](double x, double y) {
        return (x >= 1 * u && x <= 15 * u && y >= 4 * u && y <= 13.5 * u)
            || (x >= 1 * u && x <= 7 * u && y >= 2.5 * u && y <= 5 * u);
    });
    fillShape(im, 2 * size, 0, size, size, 0xFF30A46C, [&](double x, double y) {
        const double wave = 8 * u + std::sin((x / u - 1) * 0.9) * 5 * u * std::exp(-std::fabs(x / u - 8) / 6);
        return x >= 1 * u && x <= 15 * u && std::fabs(y - wave) <= 1.1 * u;
    });
    fillShape(im, 3 * size, 0, size, size, kAccent, [&](double x, double y) {
        return inRoundRect(x, y, 1.5 * u, 3 * u, 14.5 * u, 13 * u, 1.5 * u)
            && !(y < 9 * u && static_cast<int>(x / (2.6 * u)) % 2 == 1);
    });
    return im;
}

/// Collapsed and expanded markers side by side.
Image treeIcons(int size)
{
    Image im(size * 2, size);
    const double c = size / 2.0, r = size * 0.3;
    fillShape(im, 0, 0, size, size, kInk, [&](double x, double y) {
        return x >= c - r * 0.6 && x <= c + r * 0.6 && std::fabs(y - c) <= (c + r * 0.6 - x) * 0.9;
    });
    fillShape(im, size, 0, size, size, kInk, [&](double x, double y) {
        return y >= c - r * 0.6 && y <= c + r * 0.6 && std::fabs(x - c) <= (c + r * 0.6 - y) * 0.9;
    });
    return im;
}

// --- fonts ---

/// The character of each code: CP-1252 above 127, nothing for the control codes.
std::uint32_t unicodeOf(int code)
{
    static const std::uint16_t high[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6,
        0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013,
        0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
    if (code < 32 || code == 127)
        return 0;
    if (code >= 128 && code < 160)
        return high[code - 128];
    return static_cast<std::uint32_t>(code);
}

bool fontStrip(const std::string& path, int pixelSize, std::uint32_t colour, Image& out)
{
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib) != 0)
        return false;
    if (FT_New_Face(lib, path.c_str(), 0, &face) != 0
        || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize)) != 0) {
        FT_Done_FreeType(lib);
        return false;
    }
    const int ascent = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
    const int descent = static_cast<int>((-face->size->metrics.descender + 63) >> 6);
    const int height = ascent + descent;
    std::vector<int> widths(256);
    for (int c = 0; c < 256; ++c) {
        const std::uint32_t u = unicodeOf(c);
        int advance = 1;
        if (u != 0 && FT_Load_Char(face, u, FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT) == 0)
            advance = std::max(1, static_cast<int>((face->glyph->advance.x + 32) >> 6));
        widths[static_cast<std::size_t>(c)] = advance;
    }
    int total = 0;
    for (int w : widths)
        total += w;
    Image im(total, height + 1);
    int x0 = 0;
    for (int c = 0; c < 256; ++c) {
        im.at(x0, 0) = 0xFFFF0000u; // the marker of glyph c
        const std::uint32_t u = unicodeOf(c);
        if (u != 0 && FT_Load_Char(face, u, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) == 0) {
            const FT_Bitmap& bm = face->glyph->bitmap;
            const int left = x0 + face->glyph->bitmap_left, top = 1 + ascent - face->glyph->bitmap_top;
            for (unsigned row = 0; row < bm.rows; ++row)
                for (unsigned col = 0; col < bm.width; ++col) {
                    const int x = left + static_cast<int>(col), y = top + static_cast<int>(row);
                    // Ink stays inside the glyph's own cell and below the marker row.
                    if (x < x0 || x >= x0 + widths[static_cast<std::size_t>(c)] || y < 1 || y > height)
                        continue;
                    const unsigned char a
                        = bm.buffer[static_cast<int>(row) * bm.pitch + static_cast<int>(col)];
                    if (a != 0)
                        blend(im.at(x, y), colour, a / 255.0);
                }
        }
        x0 += widths[static_cast<std::size_t>(c)];
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    out = std::move(im);
    return true;
}

std::vector<std::uint8_t> fontRecord(std::uint32_t glyphPicture, std::uint32_t selectionColour)
{
    return record([&](StreamReader& out) {
        out.writeU32(1); // record version
        out.writeU32(0); // active
        out.writeU32(1);
        out.writeU32(glyphPicture);
        out.writeU32(1);
        out.writeU32(0); // no selection strip
        out.writeU32(1);
        out.writeU32(0); // no caret picture
        out.writeU32(selectionColour);
        out.writeU32(0xFFD8DCE1u); // caret colour: the ink
    });
}

// --- selector pictures (ids from 1200) ---

/// The handle of a horizontal fader: a narrow upright cap with a centre mark.
Image sliderHandle(int w, int h)
{
    Image im(w, h);
    box(im, 0, 0, w, h, 0xFF505A66, 0xFF6B7683, s(2));
    for (int y = s(3); y < h - s(3); ++y)
        for (int x = w / 2 - g_scale / 2; x < w / 2 + (g_scale + 1) / 2; ++x)
            im.at(x, y) = kInk;
    return im;
}

/// The groove a horizontal fader runs in, stretched with fixed ends.
Image sliderTrack(int w, int h)
{
    Image im(w, h);
    const int groove = s(4);
    box(im, 0, (h - groove) / 2, w, groove, kField, kPanelEdge, s(2));
    return im;
}

struct Layout {
    std::uint32_t id;
    std::uint32_t orientation, frames, fixed, border;
};

/// Writes a picture map of the layouts and a font map of the fonts.
bool writeMaps(
    const std::string& dir, const std::vector<Layout>& layouts, const std::vector<std::uint32_t>& fonts)
{
    vgl::SkinResources none;
    vgl::PictureMapLoader map(none);
    for (const Layout& l : layouts) {
        map.get(l.id, false);
        vgl::SkinPicture& e = *map.entry(l.id);
        e.setAlphaFlag(true);
        e.setOrientation(l.orientation);
        e.setFrameCount(l.frames);
        e.setFixedTopBottom((l.fixed & 1u) != 0);
        e.setFixedLeftRight((l.fixed & 2u) != 0);
        e.setTopBorder(l.border);
        e.setBottomBorder(l.border);
        e.setLeftBorder(l.border);
        e.setRightBorder(l.border);
    }
    vgl::FontMapLoader fontMap(none, nullptr);
    for (std::uint32_t f : fonts)
        fontMap.get(f, false);
    return writeFile(dir + "/skin.pm", record([&](StreamReader& out) { map.write(out); }))
        && writeFile(dir + "/skin.fm", record([&](StreamReader& out) { fontMap.write(out); }));
}

bool writePicture(const std::string& dir, std::uint32_t id, const Image& image)
{
    return writeFile(dir + "/picture_" + std::to_string(id) + ".tga", targa(image));
}

// --- mapping panel (set 1, pictures 200 to 204) ---

/// A key strip of 12 frames: free, sampler, preview, machines, slices,
/// linked; then the same six lit (played or held).
Image keyStrip(int w, int h, bool black)
{
    const std::uint32_t marks[6] = {0, 0xFF4F8FE0u, 0xFFE0C040u, 0xFF49B07Au, 0xFFE08A3Cu, 0xFFA070D8u};
    const std::uint32_t base = black ? 0xFF1B1E22u : 0xFFE6E8EBu;
    Image im(w, h * 12);
    for (int f = 0; f < 12; ++f) {
        const bool lit = f >= 6;
        const std::uint32_t mark = marks[f % 6];
        const std::uint32_t fill = lit ? (black ? 0xFF3A4450u : 0xFFB8C4D2u) : base;
        box(im, 0, f * h, w, h, fill, black ? 0xFF000000u : 0xFF5A616Au, s(1));
        // The mapped colour fills the lower part of the key.
        if (mark != 0)
            for (int y = h * 3 / 5; y < h - s(2); ++y)
                for (int x = s(2); x < w - s(2); ++x)
                    blend(im.at(x, f * h + y), mark, lit ? 0.95 : 0.8);
    }
    return im;
}

// --- file browser (skin set 1, pictures 300..305) ---

/// One glyph per frame, side by side: a page, a folder, a waveform, a box, a
/// disc or a drive, in the colour the browser gives the kind.
enum class Glyph { None, Page, Folder, OpenFolder, Wave, Patch, Drive, Disc, Removable, Root };

Image glyphStrip(int size, const std::vector<std::pair<Glyph, std::uint32_t>>& frames)
{
    Image im(size * static_cast<int>(frames.size()), size);
    const double u = size / 16.0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const int x0 = static_cast<int>(f) * size;
        const std::uint32_t c = frames[f].second;
        switch (frames[f].first) {
        case Glyph::None:
            break;
        case Glyph::Page:
            fillShape(im, x0, 0, size, size, c, [&](double x, double y) {
                return x >= 3 * u && x <= 12 * u && y >= 1.5 * u && y <= 14.5 * u;
            });
            break;
        case Glyph::Folder:
        case Glyph::OpenFolder: {
            const bool open = frames[f].first == Glyph::OpenFolder;
            fillShape(im, x0, 0, size, size, c, [&](double x, double y) {
                const bool tab = x >= 1 * u && x <= 7 * u && y >= 2.5 * u && y <= 5 * u;
                const double slant = open ? (13.5 * u - y) * 0.35 : 0.0;
                return tab
                    || (x >= 1 * u + slant && x <= 15 * u - (open ? 0 : 0) && y >= 4 * u && y <= 13.5 * u);
            });
            break;
        }
        case Glyph::Wave:
            fillShape(im, x0, 0, size, size, c, [&](double x, double y) {
                const double wave
                    = 8 * u + std::sin((x / u - 1) * 0.9) * 5 * u * std::exp(-std::fabs(x / u - 8) / 6);
                return x >= 1 * u && x <= 15 * u && std::fabs(y - wave) <= 1.1 * u;
            });
            break;
        case Glyph::Patch:
            fillShape(im, x0, 0, size, size, c, [&](double x, double y) {
                return inRoundRect(x, y, 1.5 * u, 3 * u, 14.5 * u, 13 * u, 1.5 * u)
                    && !(y < 9 * u && static_cast<int>(x / (2.6 * u)) % 2 == 1);
            });
            break;
        case Glyph::Drive:
        case Glyph::Removable:
            fillShape(im, x0, 0, size, size, c, [&](double x, double y) {
                const bool body = inRoundRect(x, y, 1 * u, 5 * u, 15 * u, 12 * u, 1.5 * u);
                const bool led = std::hypot(x - 12 * u, y - 9.5 * u) < 1.2 * u;
                const bool plug = frames[f].first == Glyph::Removable && x >= 5 * u && x <= 11 * u
                    && y >= 2 * u && y <= 5 * u;
                return (body && !led) || plug;
            });
            break;
        case Glyph::Disc:
            fillShape(im, x0, 0, size, size, c, [&](double x, double y) {
                const double r = std::hypot(x - 8 * u, y - 8 * u);
                return r <= 7 * u && r >= 2 * u;
            });
            break;
        case Glyph::Root:
            fillShape(im, x0, 0, size, size, c, [&](double x, double y) {
                return inRoundRect(x, y, 1 * u, 2 * u, 15 * u, 11 * u, 1 * u)
                    || (x >= 6 * u && x <= 10 * u && y >= 11 * u && y <= 14 * u);
            });
            break;
        }
    }
    return im;
}

int writeMappingPictures(const std::string& dir, std::vector<Layout>& layouts)
{
    const Image white = keyStrip(s(18), s(109), false), black = keyStrip(s(13), s(67), true);
    // Wheels: a dark slot and a ribbed handle.
    Image slot(s(24), s(63));
    box(slot, 0, 0, slot.w, slot.h, 0xFF15181B, kPanelEdge, s(4));
    Image handle(s(20), s(12));
    box(handle, 0, 0, handle.w, handle.h, 0xFF6B7683, 0xFF8A95A3, s(2));
    // Small two-state buttons (off, on).
    Image small(s(16), s(16) * 2);
    box(small, 0, 0, small.w, s(16), kButton, lighter(kButton, 22), s(3));
    box(small, 0, s(16), small.w, s(16), kButtonPressed, lighter(kButtonPressed, 22), s(3));
    if (!writePicture(dir, 200, white) || !writePicture(dir, 201, black) || !writePicture(dir, 202, slot)
        || !writePicture(dir, 203, handle) || !writePicture(dir, 204, small))
        return 1;
    const std::vector<Layout> own
        = {{200, 1, 12, 0, 0}, {201, 1, 12, 0, 0}, {202, 1, 1, 3, static_cast<std::uint32_t>(s(5))},
            {203, 1, 1, 0, 0}, {204, 1, 2, 3, static_cast<std::uint32_t>(s(4))}};
    layouts.insert(layouts.end(), own.begin(), own.end());
    return 0;
}

/// The browser's pictures: list icons (kinds' icons 0..10), tree icons
/// (expanded/collapsed pairs 0..11, leaf folders 16/17), the button strip,
/// the splitter handle and its groove.
bool writeBrowserPictures(const std::string& dir, const std::string& fonts, std::vector<Layout>& layouts)
{
    constexpr std::uint32_t kSample = 0xFF30A46C, kPatch = kAccent, kMulti = 0xFF9B6CF0, kKit = 0xFFF5A524,
                            kAkai = 0xFFE5484D, kScript = 0xFFAEB6BF, kFolder = 0xFFE2B340,
                            kMarked = 0xFFFFD866, kDrive = 0xFF9AA3AE;
    const Image list = glyphStrip(s(16),
        {{Glyph::Wave, kSample}, {Glyph::Patch, kPatch}, {Glyph::Patch, kMulti}, {Glyph::Patch, kKit},
            {Glyph::None, 0}, {Glyph::None, 0}, {Glyph::Patch, kAkai}, {Glyph::Page, kScript},
            {Glyph::Folder, kFolder}, {Glyph::Patch, 0xFF5FB4C9}, {Glyph::Page, 0xFF6B7480}});
    const Image tree = glyphStrip(s(16),
        {{Glyph::Root, kInk}, {Glyph::Root, kInk}, {Glyph::Removable, kDrive}, {Glyph::Removable, kDrive},
            {Glyph::Drive, kDrive}, {Glyph::Drive, kDrive}, {Glyph::Disc, kDrive}, {Glyph::Disc, kDrive},
            {Glyph::OpenFolder, kFolder}, {Glyph::Folder, kFolder}, {Glyph::OpenFolder, kMarked},
            {Glyph::Folder, kMarked}, {Glyph::None, 0}, {Glyph::None, 0}, {Glyph::None, 0}, {Glyph::None, 0},
            {Glyph::Folder, kFolder}, {Glyph::Folder, kMarked}});
    const Image button = buttonStrip(s(24), s(20), false);
    const Image handle = sliderHandle(s(8), s(12));
    Image groove(s(8), s(24));
    box(groove, 0, 0, groove.w, groove.h, kField, kPanelEdge, s(2));
    // The file list's rows: a condensed face of the panels' family, so that
    // a preset name of 20 characters and every size text fit the list's
    // columns whole.
    Image rows(1, 1);
    if (!fontStrip(fonts + "/DejaVuSansCondensed.ttf", s(9), kInk, rows))
        return false;
    if (!writePicture(dir, 300, list) || !writePicture(dir, 301, tree) || !writePicture(dir, 302, button)
        || !writePicture(dir, 303, handle) || !writePicture(dir, 304, groove)
        || !writePicture(dir, 305, rows))
        return false;
    layouts.push_back({300, 2, 11, 0, 0});
    layouts.push_back({301, 2, 18, 0, 0});
    layouts.push_back({305, 1, 1, 0, 0});
    layouts.push_back({302, 1, 4, 3, static_cast<std::uint32_t>(s(6))});
    layouts.push_back({303, 1, 1, 0, 0});
    layouts.push_back({304, 1, 1, 1, static_cast<std::uint32_t>(s(6))});
    return true;
}

/// The main window's set: the text of the panels, the captions, the frame.
int writeMainSet(const std::string& dir, const std::string& fonts)
{
    Image text(1, 1), caption(1, 1);
    if (!fontStrip(fonts + "/DejaVuSans.ttf", s(11), 0xFF9AA3AE, text)
        || !fontStrip(fonts + "/DejaVuSans-Bold.ttf", s(12), kInk, caption))
        return 1;
    Image frame(s(24), s(24));
    box(frame, 0, 0, frame.w, frame.h, kPanelFill, kPanelEdge, s(4));
    std::vector<Layout> layouts
        = {{10, 1, 1, 0, 0}, {11, 1, 1, 0, 0}, {12, 1, 1, 3, static_cast<std::uint32_t>(s(8))}};
    // Mapping panel: key strips, wheels, small buttons.
    if (writeMappingPictures(dir, layouts) != 0)
        return 1;
    // Sound-shaping panels: knob strips (large and small), a toggle button
    // (off, on), a lamp (off, on), the frame of the curve displays and the
    // cap of the output sliders.
    {
        const Image bigKnob = knobStrip(s(38), 64), smallKnob = knobStrip(s(27), 64);
        const Image toggle = toggleStrip(s(16), s(16)), lamp = lampStrip(s(14));
        Image display(s(16), s(16));
        box(display, 0, 0, display.w, display.h, 0xFF15181B, kPanelEdge, s(2));
        const Image fader = faderHandle(s(11), s(7));
        if (!writePicture(dir, 250, bigKnob) || !writePicture(dir, 251, smallKnob)
            || !writePicture(dir, 252, toggle) || !writePicture(dir, 253, lamp)
            || !writePicture(dir, 254, display) || !writePicture(dir, 255, fader))
            return 1;
        layouts.insert(layouts.end(),
            {{250, 1, 64, 0, 0}, {251, 1, 64, 0, 0}, {252, 1, 2, 3, static_cast<std::uint32_t>(s(5))},
                {253, 1, 2, 0, 0}, {254, 1, 1, 3, static_cast<std::uint32_t>(s(4))}, {255, 1, 1, 0, 0}});
    }
    // Source panel: knob (64 frames), button (4 frames), meter (2 frames),
    // the sample editor's label font 6 and ruler font 7, and the compact
    // panel font 155 (9 px high: the channel menu, voice count, memory value
    // and the small switches).
    Image editorLabel(1, 1), editorRuler(1, 1), compact(1, 1);
    if (!fontStrip(fonts + "/DejaVuSans.ttf", s(9), kInk, editorLabel)
        || !fontStrip(fonts + "/DejaVuSansMono.ttf", s(8), 0xFF00161Au, editorRuler)
        || !fontStrip(fonts + "/DejaVuSansCondensed.ttf", s(7), kInk, compact))
        return 1;
    const Image sourceKnob = knobStrip(s(28), 64), sourceButton = buttonStrip(s(16), s(16), false),
                sourceMeter = meterStrip(s(6), s(132));
    if (!writePicture(dir, 150, sourceKnob) || !writePicture(dir, 151, sourceButton)
        || !writePicture(dir, 152, sourceMeter) || !writePicture(dir, 153, editorLabel)
        || !writePicture(dir, 154, editorRuler) || !writePicture(dir, 155, compact))
        return 1;
    layouts.insert(layouts.end(),
        {{150, 1, 64, 0, 0}, {151, 1, 4, 3, static_cast<std::uint32_t>(s(4))}, {152, 2, 2, 0, 0},
            {153, 1, 1, 0, 0}, {154, 1, 1, 0, 0}, {155, 1, 1, 0, 0}});
    if (!writePicture(dir, 10, text) || !writePicture(dir, 11, caption) || !writePicture(dir, 12, frame)
        || !writeBrowserPictures(dir, fonts, layouts) || !writeMaps(dir, layouts, {10, 11, 6, 7, 155, 12})
        || !writeFile(dir + "/font_10.fnt", fontRecord(10, 0xFF3D5A80u))
        // The browser's file list.
        || !writeFile(dir + "/font_12.fnt", fontRecord(305, 0xFF3D5A80u))
        || !writeFile(dir + "/font_11.fnt", fontRecord(11, 0xFF3D5A80u))
        // Source panel: the sample editor's fonts and the compact panel font.
        || !writeFile(dir + "/font_6.fnt", fontRecord(153, 0xFF3D5A80u))
        || !writeFile(dir + "/font_7.fnt", fontRecord(154, 0xFF3D5A80u))
        || !writeFile(dir + "/font_155.fnt", fontRecord(155, 0xFF3D5A80u)))
        return 1;
    return 0;
}

/// The About dialog's set.
int writeAboutSet(const std::string& dir, const std::string& fonts)
{
    Image text(1, 1), caption(1, 1);
    if (!fontStrip(fonts + "/DejaVuSans.ttf", s(11), kInk, text)
        || !fontStrip(fonts + "/DejaVuSans-Bold.ttf", s(11), 0xFF8FB8F0u, caption))
        return 1;
    Image panel(s(24), s(24));
    box(panel, 0, 0, panel.w, panel.h, kPanelFill, kPanelEdge, s(5));
    const Image button = buttonStrip(s(24), s(24), false);
    if (!writePicture(dir, 10048, text) || !writePicture(dir, 10049, caption)
        || !writePicture(dir, 10050, panel) || !writePicture(dir, 10051, button)
        || !writeMaps(dir,
            {{10048, 1, 1, 0, 0}, {10049, 1, 1, 0, 0}, {10050, 1, 1, 3, static_cast<std::uint32_t>(s(8))},
                {10051, 1, 4, 3, static_cast<std::uint32_t>(s(8))}},
            {10001, 10002})
        || !writeFile(dir + "/font_10001.fnt", fontRecord(10048, 0xFF3D5A80u))
        || !writeFile(dir + "/font_10002.fnt", fontRecord(10049, 0x7F1000FFu)))
        return 1;
    return 0;
}

// OSC setup dialog: the set of its two forms, with the look of the main
// window's buttons and fonts.
int writeOscSet(const std::string& dir, const std::string& fonts)
{
    Image text(1, 1), caption(1, 1);
    if (!fontStrip(fonts + "/DejaVuSans.ttf", s(11), 0xFF9AA3AE, text)
        || !fontStrip(fonts + "/DejaVuSans-Bold.ttf", s(12), kInk, caption))
        return 1;
    const Image button = buttonStrip(s(24), s(20), false);
    if (!writePicture(dir, 1102, button) || !writePicture(dir, 1110, caption)
        || !writePicture(dir, 1111, text)
        || !writeMaps(dir,
            {{1102, 1, 4, 3, static_cast<std::uint32_t>(s(6))}, {1110, 1, 1, 0, 0}, {1111, 1, 1, 0, 0}},
            {1101, 1102})
        || !writeFile(dir + "/font_1101.fnt", fontRecord(1111, 0xFF3D5A80u))
        || !writeFile(dir + "/font_1102.fnt", fontRecord(1110, 0xFF3D5A80u)))
        return 1;
    return 0;
}

// The program's window icon (resource ICON 127): a dark rounded tile with
// three keys of a keyboard under a blue wave, 48 x 48 at scale 1.
int writeIcon(const std::string& dir)
{
    const int n = s(48);
    Image im(n, n);
    box(im, 0, 0, n, n, kPanelFill, kPanelEdge, s(9));
    const double u = n / 48.0;
    // Three white keys and two black keys along the bottom.
    for (int k = 0; k < 3; ++k) {
        const double l = (9 + 10.5 * k) * u, r = l + 9.5 * u;
        fillShape(im, 0, 0, n, n, kInk,
            [&](double x, double y) { return inRoundRect(x, y, l, 27 * u, r, 40 * u, 1.5 * u); });
    }
    for (int k = 0; k < 2; ++k) {
        const double l = (16 + 10.5 * k) * u, r = l + 6 * u;
        fillShape(im, 0, 0, n, n, kPanelFill,
            [&](double x, double y) { return inRoundRect(x, y, l, 26 * u, r, 34 * u, 1 * u); });
    }
    // One and a half periods of a sine above them.
    const double half = 1.6 * u;
    fillShape(im, 0, 0, n, n, kAccent, [&](double x, double y) {
        if (x < 8 * u || x > 40 * u)
            return false;
        const double phase = (x - 8 * u) / (32 * u) * 3.0 * 3.14159265358979;
        const double centre = 16 * u - 7 * u * std::sin(phase);
        return std::abs(y - centre) <= half;
    });
    return writeFile(dir + "/icon_127.tga", targa(im)) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [SCALE] [FONT_FOLDER]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    g_scale = argc > 2 ? std::atoi(argv[2]) : 1;
    if (g_scale < 1 || g_scale > 4) {
        std::fprintf(stderr, "scale must be 1 to 4\n");
        return 2;
    }
    const std::string fonts = argc > 3 ? argv[3] : "/usr/share/fonts/truetype/dejavu";
    const int set = argc > 4 ? std::atoi(argv[4]) : 1000;
    if (set == 1)
        return writeMainSet(dir, fonts);
    if (set == 10000)
        return writeAboutSet(dir, fonts);
    if (set == 1100)
        return writeOscSet(dir, fonts);
    if (set == 127)
        return writeIcon(dir);
    if (set != 1000) {
        std::fprintf(stderr, "set must be 1, 127, 1000, 1100 or 10000\n");
        return 2;
    }

    Image regular(1, 1), bold(1, 1);
    if (!fontStrip(fonts + "/DejaVuSans.ttf", s(11), kInk, regular)
        || !fontStrip(fonts + "/DejaVuSans-Bold.ttf", s(11), 0xFFFFFFFFu, bold)) {
        std::fprintf(stderr, "cannot render the DejaVu fonts from %s\n", fonts.c_str());
        return 1;
    }
    Image panel(s(24), s(24));
    box(panel, 0, 0, panel.w, panel.h, kPanelFill, kPanelEdge, s(5));
    Image field(s(24), s(24));
    box(field, 0, 0, field.w, field.h, kField, kPanelEdge, s(3));

    struct Output {
        std::uint32_t id;
        const Image* image;
    };
    const Image button = buttonStrip(s(24), s(24), false), arrow = buttonStrip(s(20), s(20), true),
                knob = knobStrip(s(32), 64), fader = faderHandle(s(28), s(14)),
                meter = meterStrip(s(8), s(120)), icons = listIcons(s(16)), tree = treeIcons(s(12));
    const Output pictures[] = {{1001, &panel}, {1002, &button}, {1003, &arrow}, {1004, &field}, {1005, &knob},
        {1006, &fader}, {1007, &meter}, {1008, &bold}, {1009, &regular}, {1010, &icons}, {1011, &tree}};
    for (const Output& p : pictures)
        if (!writeFile(dir + "/picture_" + std::to_string(p.id) + ".tga", targa(*p.image)))
            return 1;
    const Image handle = sliderHandle(s(8), s(18)), track = sliderTrack(s(24), s(20));
    const Output selectorPictures[] = {{1201, &handle}, {1202, &track}};
    for (const Output& p : selectorPictures)
        if (!writeFile(dir + "/picture_" + std::to_string(p.id) + ".tga", targa(*p.image)))
            return 1;

    // The picture map: frame layouts and fixed borders.
    const Layout layouts[] = {{1001, 1, 1, 3, static_cast<std::uint32_t>(s(8))},
        {1002, 1, 4, 3, static_cast<std::uint32_t>(s(8))}, {1003, 1, 4, 0, 0},
        {1004, 1, 1, 3, static_cast<std::uint32_t>(s(6))}, {1005, 1, 64, 0, 0}, {1006, 1, 1, 0, 0},
        {1007, 2, 2, 0, 0}, {1008, 1, 1, 0, 0}, {1009, 1, 1, 0, 0}, {1010, 2, 4, 0, 0}, {1011, 2, 2, 0, 0},
        {1201, 1, 1, 0, 0}, {1202, 1, 1, 2, static_cast<std::uint32_t>(s(6))}};
    vgl::SkinResources none;
    vgl::PictureMapLoader map(none);
    for (const Layout& l : layouts) {
        map.get(l.id, false); // an entry with the default layout (no picture loaded)
        vgl::SkinPicture& e = *map.entry(l.id);
        e.setAlphaFlag(true);
        e.setOrientation(l.orientation);
        e.setFrameCount(l.frames);
        e.setFixedTopBottom((l.fixed & 1u) != 0);
        e.setFixedLeftRight((l.fixed & 2u) != 0);
        e.setTopBorder(l.border);
        e.setBottomBorder(l.border);
        e.setLeftBorder(l.border);
        e.setRightBorder(l.border);
    }
    vgl::FontMapLoader fontMap(none, nullptr);
    fontMap.get(1001, false);
    fontMap.get(1002, false);
    if (!writeFile(dir + "/skin.pm", record([&](StreamReader& out) { map.write(out); }))
        || !writeFile(dir + "/skin.fm", record([&](StreamReader& out) { fontMap.write(out); }))
        // Selected text of the regular font sits on a muted blue, which its
        // light glyphs stay readable on.
        || !writeFile(dir + "/font_1001.fnt", fontRecord(1009, 0xFF3D5A80u))
        || !writeFile(dir + "/font_1002.fnt", fontRecord(1008, 0x7F1000FFu)))
        return 1;
    return 0;
}
