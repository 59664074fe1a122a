// Pictures: the alpha rule, clipping, frames, stretching, TGA reading, and the
// vectorised row routines against the portable ones.
#include "uia/Picture.h"
#include "gp/ByteStream.h"
#include "support/RequireTool.h"
#include "uia/Window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace uia {
namespace {

std::uint32_t channel(std::uint32_t v, int shift)
{
    return (v >> shift) & 0xFF;
}

TEST(Picture, AlphaRuleOfFillsAndCopies)
{
    Picture p;
    ASSERT_TRUE(p.resize(4, 4, false));
    p.fillRect(0, 0, 4, 4, 0xFFFFFFFF);
    p.fillRect(0, 0, 1, 1, 0x80FF0000);
    EXPECT_EQ(p.pixel(0, 0), 0x00FF7F7Fu); // red 255, green 127, blue 127, alpha 0
    p.fillRect(1, 0, 1, 1, 0x00123456); // alpha 0: untouched
    EXPECT_EQ(p.pixel(1, 0), 0xFFFFFFFFu);

    Picture src;
    ASSERT_TRUE(src.resize(1, 1, false));
    src.pixel(0, 0) = 0x80FF0000;
    src.setAlphaFlag(true);
    p.copyRect(2, 0, 1, 1, src, 0, 0);
    EXPECT_EQ(p.pixel(2, 0), 0x00FE7E7Eu); // 254, 126, 126, alpha 0

    src.setAlphaFlag(false); // copied unchanged, alpha byte included
    p.copyRect(3, 0, 1, 1, src, 0, 0);
    EXPECT_EQ(p.pixel(3, 0), 0x80FF0000u);
}

TEST(Picture, ClipAndOrigin)
{
    Picture p;
    ASSERT_TRUE(p.resize(20, 20, false));
    p.fillRect(0, 0, 20, 20, 0xFF000000);
    p.setClip(Rect{5, 5, 15, 15});
    p.setOrigin(10, 10); // the clip stays over the same pixels
    EXPECT_EQ(p.clipLeft(), -5);
    EXPECT_EQ(p.clipTop(), -5);
    EXPECT_EQ(p.clipRight(), 5);
    EXPECT_EQ(p.clipBottom(), 5);
    p.fillRect(-20, -20, 60, 60, 0xFFFFFFFF);
    EXPECT_EQ(p.pixel(4, 4), 0xFF000000u);
    EXPECT_EQ(p.pixel(5, 5), 0xFFFFFFFFu);
    EXPECT_EQ(p.pixel(14, 14), 0xFFFFFFFFu);
    EXPECT_EQ(p.pixel(15, 15), 0xFF000000u);

    // clipRect: normalised, cut, offsets of the cut and reversed again.
    p.resetOrigin();
    p.setClip(Rect{5, 5, 15, 15});
    Rect r{20, 20, 2, 3};
    int dx = 9, dy = 9;
    ASSERT_TRUE(p.clipRect(r, &dx, &dy));
    EXPECT_EQ(dx, -3);
    EXPECT_EQ(dy, -2);
    EXPECT_EQ(r.left, 15);
    EXPECT_EQ(r.right, 5);
    Rect outside{30, 30, 40, 40};
    EXPECT_FALSE(p.clipRect(outside, nullptr, nullptr));

    // A copy cut on the left and top moves its source by the same amount.
    Picture src;
    ASSERT_TRUE(src.resize(10, 10, false));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            src.pixel(x, y) = 0xFF000000u | static_cast<std::uint32_t>(y * 10 + x);
    p.copyRect(2, 3, 10, 10, src, 0, 0);
    EXPECT_EQ(p.pixel(5, 5), src.pixel(3, 2));
    EXPECT_EQ(p.pixel(11, 12), src.pixel(9, 9));
}

TEST(Picture, LinesAndFrames)
{
    Picture p;
    ASSERT_TRUE(p.resize(6, 4, false));
    p.fillRect(0, 0, 6, 4, 0xFF000000);
    p.drawLine(0, 0, 4, 2, 0xFFFFFFFF);
    std::vector<std::pair<int, int>> lit;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            if (p.pixel(x, y) == 0xFFFFFFFFu)
                lit.emplace_back(x, y);
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}};
    std::sort(lit.begin(), lit.end(), [](auto a, auto b) { return a.first < b.first; });
    EXPECT_EQ(lit, expected);

    Picture strip;
    ASSERT_TRUE(strip.resize(300, 10, false));
    strip.setOrientation(2);
    strip.setFrameCount(3);
    EXPECT_EQ(strip.frameWidth(), 100);
    strip.setFrameCount(0);
    EXPECT_EQ(strip.frameWidth(), 300);
    strip.setFrameCount(3);
    for (int f = 0; f < 3; ++f)
        strip.fillRect(f * 100, 0, 100, 10, 0xFF000000u | static_cast<std::uint32_t>(f + 1));
    Picture dst;
    ASSERT_TRUE(dst.resize(100, 10, false));
    dst.drawFrame(0, 0, strip, 7, nullptr); // limited to the last frame
    EXPECT_EQ(dst.pixel(50, 5), 0xFF000003u);
}

// Without a clip, copies and fills keep to both pictures: a source larger
// than the target, places half or wholly outside it, source rectangles past
// the source. Only the pixels both pictures hold change.
TEST(Picture, CopiesAndFillsWithoutAClipStayInsideBothPictures)
{
    Picture tall;
    ASSERT_TRUE(tall.resize(3, 16, false));
    tall.fillAreaUC(0, 0, 3, 16, 0xFF00FF00u);
    struct Case {
        const char* what;
        int x, y, w, h, sx, sy; // the copy (w < 0: drawFrame of the whole source)
        Rect changed; // in the 8 x 8 target
    } cases[] = {
        {"whole source, taller than the target", 2, 0, -1, -1, 0, 0, {2, 0, 5, 8}},
        {"at the bottom right corner", 6, 6, -1, -1, 0, 0, {6, 6, 8, 8}},
        {"above and left of the target", -2, -10, -1, -1, 0, 0, {0, 0, 1, 6}},
        {"wholly outside", 9, 0, -1, -1, 0, 0, {0, 0, 0, 0}},
        {"source rectangle past the source", 0, 0, 8, 8, 1, 10, {0, 0, 2, 6}},
        {"source origin before the source", 0, 0, 8, 8, -2, -3, {2, 3, 5, 8}},
        {"huge sizes", 1, 1, 0x7FFFFFFF, 0x7FFFFFFF, 0, 0, {1, 1, 4, 8}},
    };
    for (const Case& c : cases) {
        Picture target;
        ASSERT_TRUE(target.resize(8, 8, false));
        target.fillAreaUC(0, 0, 8, 8, 0xFF000000u);
        if (c.w < 0)
            target.drawFrame(c.x, c.y, tall, 0, nullptr);
        else
            target.copyRect(c.x, c.y, c.w, c.h, tall, c.sx, c.sy);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool inside = x >= c.changed.left && x < c.changed.right && y >= c.changed.top
                    && y < c.changed.bottom;
                ASSERT_EQ(target.pixel(x, y), inside ? 0xFF00FF00u : 0xFF000000u)
                    << c.what << " " << x << "," << y;
            }
    }
    Picture target;
    ASSERT_TRUE(target.resize(8, 8, false));
    target.fillAreaUC(0, 0, 8, 8, 0xFF000000u);
    target.fillRect(-5, 6, 100, 0x7FFFFFFF, 0xFFFF0000u);
    target.fillRect(0x7FFFFFF0, 0, 0x7FFFFFFF, 8, 0xFFFF0000u);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(target.pixel(x, y), y >= 6 ? 0xFFFF0000u : 0xFF000000u) << x << "," << y;
}

// A stretched picture with a one-pixel middle over a huge destination walks
// only the tiles inside the clip, and damaged borders or frame counts never
// read outside the source.
TEST(Picture, StretchingWalksTheClipOnlyAndKeepsToTheSource)
{
    Picture src;
    ASSERT_TRUE(src.resize(3, 3, false));
    src.fillAreaUC(0, 0, 3, 3, 0xFF0000FFu);
    src.setFixedTopBottom(true);
    src.setFixedLeftRight(true);
    src.setTopBorder(1);
    src.setBottomBorder(1);
    src.setLeftBorder(1);
    src.setRightBorder(1);
    Picture dst;
    ASSERT_TRUE(dst.resize(16, 16, false));
    const auto before = Picture::copyRectCount();
    dst.drawStretched(Rect{-32000, -32000, 32000, 32000}, src, 0, nullptr);
    EXPECT_LE(Picture::copyRectCount() - before, 16u * 16u + 64u) << "tiles outside the picture were visited";
    EXPECT_EQ(dst.pixel(15, 15), 0xFF0000FFu);

    struct Damage {
        const char* what;
        std::uint32_t frames, border;
    } damages[] = {{"frame count 2^32 - 1", 0xFFFFFFFFu, 1}, {"frame count 2^31", 0x80000000u, 1},
        {"border 2^32 - 1", 1, 0xFFFFFFFFu}, {"border 2^31", 1, 0x80000000u}};
    for (const Damage& d : damages) {
        src.setFrameCount(d.frames);
        src.setLeftBorder(d.border);
        dst.drawStretched(Rect{0, 0, 16, 16}, src, 7, nullptr);
        dst.drawStretched(Rect{0, 0, 16, 16}, src, 0x7FFFFFFF, nullptr);
        dst.drawFrame(0, 0, src, 0x7FFFFFFF, nullptr);
        SUCCEED() << d.what; // ASan reports any pixel read outside the source
    }
}

TEST(Picture, StretchedPiecesKeepBordersAndRepeatTheMiddle)
{
    Picture src;
    ASSERT_TRUE(src.resize(30, 30, false));
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x)
            src.pixel(x, y) = 0xFF000000u | static_cast<std::uint32_t>((y << 8) | x);
    src.setFixedTopBottom(true);
    src.setFixedLeftRight(true);
    src.setTopBorder(10);
    src.setBottomBorder(10);
    src.setLeftBorder(10);
    src.setRightBorder(10);

    for (int width : {100, 95}) {
        SCOPED_TRACE(width);
        Picture dst;
        ASSERT_TRUE(dst.resize(width, 50, false));
        const auto before = Picture::copyRectCount();
        dst.drawStretched(Rect{0, 0, width, 50}, src, 0, nullptr);
        // 5 rows (top, 3 middle, bottom) of a left piece, 8 middle pieces and a right piece.
        EXPECT_EQ(Picture::copyRectCount() - before, 50u);
        EXPECT_EQ(dst.pixel(0, 0), src.pixel(0, 0)); // top-left corner
        EXPECT_EQ(dst.pixel(width - 1, 49), src.pixel(29, 29)); // bottom-right corner
        EXPECT_EQ(dst.pixel(width - 11, 5), src.pixel(width == 100 ? 19 : 14, 5)); // last middle piece
        EXPECT_EQ(dst.pixel(10, 40), src.pixel(10, 20)); // bottom row, middle
        EXPECT_EQ(dst.pixel(25, 35), src.pixel(15, 15)); // repeated centre
    }
    EXPECT_FALSE(Picture().clipOn());
}

// --- TGA ---

std::vector<std::uint8_t> tga(int bits, int w, int h, bool topLeft, const std::vector<std::uint8_t>& pixels,
    int idLength = 0, int mapType = 0, int mapLength = 0, int imageType = 2)
{
    std::vector<std::uint8_t> f(18, 0);
    f[0] = static_cast<std::uint8_t>(idLength);
    f[1] = static_cast<std::uint8_t>(mapType);
    f[2] = static_cast<std::uint8_t>(imageType);
    f[5] = static_cast<std::uint8_t>(mapLength);
    f[7] = mapType ? 24 : 0;
    f[12] = static_cast<std::uint8_t>(w);
    f[13] = static_cast<std::uint8_t>(w >> 8);
    f[14] = static_cast<std::uint8_t>(h);
    f[15] = static_cast<std::uint8_t>(h >> 8);
    f[16] = static_cast<std::uint8_t>(bits);
    f[17] = static_cast<std::uint8_t>((topLeft ? 0x20 : 0) | (bits == 32 ? 8 : 0));
    for (int i = 0; i < idLength; ++i)
        f.push_back(0xEE);
    for (int i = 0; i < mapLength * 3; ++i)
        f.push_back(0xDD);
    f.insert(f.end(), pixels.begin(), pixels.end());
    return f;
}

std::vector<std::uint8_t> randomPixels(int bits, int count, std::mt19937& rng)
{
    std::vector<std::uint8_t> px(static_cast<std::size_t>(count * bits / 8));
    for (auto& b : px)
        b = static_cast<std::uint8_t>(rng());
    if (bits == 16)
        for (std::size_t i = 1; i < px.size(); i += 2)
            px[i] &= 0x7F; // no alpha bit: ImageMagick and we agree on colour
    return px;
}

bool readTga(Picture& p, const std::vector<std::uint8_t>& file, bool detectAlpha = false)
{
    MemoryReader in;
    in.open(file.data(), static_cast<std::uint32_t>(file.size()));
    return p.readTarga(in, 0, detectAlpha);
}

TEST(Targa, SixteenBitRuleAndOrientation)
{
    Picture p;
    // 2 x 2, bottom-up: the first stored row is the bottom one.
    std::vector<std::uint8_t> px = {0xFF, 0x7F, 0x00, 0x00, 0x1F, 0x00, 0xE0, 0x03};
    ASSERT_TRUE(readTga(p, tga(16, 2, 2, false, px), true));
    EXPECT_EQ(p.pixel(0, 1), 0xFFF8F8F8u); // 0x7FFF
    EXPECT_EQ(p.pixel(1, 1), 0x00000000u); // 0: transparent
    EXPECT_TRUE(p.hasAlpha);
    EXPECT_EQ(p.pixel(0, 0), 0xFF0000F8u); // blue
    EXPECT_EQ(p.pixel(1, 0), 0xFF00F800u); // green
    ASSERT_TRUE(readTga(p, tga(16, 2, 2, true, px), true));
    EXPECT_EQ(p.pixel(0, 0), 0xFFF8F8F8u);
}

TEST(Targa, RefusesWhatItCannotReadAndSkipsIdAndColourMap)
{
    std::mt19937 rng(7);
    Picture p;
    auto px = randomPixels(24, 6, rng);
    ASSERT_TRUE(readTga(p, tga(24, 3, 2, true, px, 5, 1, 4))); // ID field and colour map skipped
    EXPECT_EQ(p.pixel(0, 0), 0xFF000000u | px[2] << 16 | px[1] << 8 | px[0]);
    EXPECT_FALSE(readTga(p, tga(24, 3, 2, true, px, 0, 0, 0, 10))); // run-length coded
    EXPECT_FALSE(readTga(p, tga(8, 3, 2, true, std::vector<std::uint8_t>(6), 0, 1, 4, 1))); // colour-mapped
    EXPECT_FALSE(readTga(p, tga(8, 3, 2, true, std::vector<std::uint8_t>(6)))); // 8 bits
    auto shortFile = tga(24, 3, 2, true, px);
    shortFile.pop_back();
    EXPECT_FALSE(readTga(p, shortFile));
    EXPECT_FALSE(readTga(p, std::vector<std::uint8_t>(10, 0))); // short header
    // 65535 x 65535 is beyond the limit: refused before anything is allocated.
    EXPECT_FALSE(readTga(p, tga(32, 65535, 65535, true, {})));
    // Within the limit but without the data: refused before the gigabyte is asked for.
    EXPECT_FALSE(readTga(p, tga(32, 16384, 16384, true, std::vector<std::uint8_t>(64))));
}

TEST(Targa, MatchesImageMagickPixelForPixel)
{
    if (std::system("command -v convert >/dev/null 2>&1") != 0)
        ZORVIK_REQUIRE_TOOL("ImageMagick's convert is not installed");
    const auto dir = std::filesystem::temp_directory_path() / ("uia-tga-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::mt19937 rng(42);
    for (int bits : {16, 24, 32}) {
        for (bool topLeft : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (topLeft ? " top-left" : " bottom-left"));
            const int w = 13, h = 7;
            auto px = randomPixels(bits, w * h, rng);
            if (bits == 16)
                for (std::size_t i = 0; i < px.size(); i += 2)
                    if (px[i] == 0 && px[i + 1] == 0)
                        px[i] = 1; // 0 is our transparent value
            const auto file = tga(bits, w, h, topLeft, px);
            const auto path = dir / "in.tga";
            const auto raw = dir / "out.rgba";
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
            const std::string cmd
                = "convert " + path.string() + " -auto-orient -depth 8 rgba:" + raw.string() + " 2>/dev/null";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            std::ifstream in(raw, std::ios::binary);
            std::vector<std::uint8_t> ref(
                (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_EQ(ref.size(), static_cast<std::size_t>(w * h * 4));
            Picture p;
            ASSERT_TRUE(readTga(p, file));
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const std::uint8_t* r = &ref[static_cast<std::size_t>((y * w + x) * 4)];
                    const std::uint32_t v = p.pixel(x, y);
                    // 5-bit channels: ImageMagick scales them to 8 bits, we
                    // shift them; the top five bits agree.
                    const std::uint32_t mask = bits == 16 ? 0xF8 : 0xFF;
                    ASSERT_EQ(channel(v, 16), r[0] & mask) << x << "," << y;
                    ASSERT_EQ(channel(v, 8), r[1] & mask) << x << "," << y;
                    ASSERT_EQ(channel(v, 0), r[2] & mask) << x << "," << y;
                    if (bits == 32) {
                        ASSERT_EQ(channel(v, 24), r[3]) << x << "," << y;
                    }
                }
            }
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(ImageLayoutRecord, RoundTripOf33Bytes)
{
    ImageLayout a;
    a.setAlphaFlag(true);
    a.setFramesSideBySide(true);
    a.setFrameCount(4);
    a.setFixedLeftRight(true);
    a.setTopBorder(1);
    a.setBottomBorder(2);
    a.setLeftBorder(3);
    a.setRightBorder(4);
    std::vector<std::uint8_t> buf(33);
    MemoryReader out;
    out.openWritable(buf.data(), 33);
    ASSERT_TRUE(a.write(out));
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[4], 1);
    ImageLayout b;
    MemoryReader in;
    in.open(buf.data(), 33);
    ASSERT_TRUE(b.read(in));
    EXPECT_TRUE(b.hasAlpha);
    EXPECT_EQ(b.orientation, 2u);
    EXPECT_EQ(b.frameCount, 4u);
    EXPECT_EQ(b.fixedBorders, 2u);
    EXPECT_EQ(b.rightBorder, 4u);
    MemoryReader shortIn;
    shortIn.open(buf.data(), 32);
    EXPECT_FALSE(b.read(shortIn));
}

// --- vectorised against portable ---

TEST(PictureKernels, VectorRoutinesMatchPortableOverRandomRectangles)
{
    const PictureKernels& vec = vectorPictureKernels();
    if (&vec == &portablePictureKernels())
        GTEST_SKIP() << "no vectorised routines on this processor";
    std::mt19937 rng(1234);
    Picture a, b, src;
    ASSERT_TRUE(a.resize(300, 200, false));
    ASSERT_TRUE(b.resize(300, 200, false));
    ASSERT_TRUE(src.resize(300, 200, false));
    a.setKernels(portablePictureKernels());
    b.setKernels(vec);
    for (int i = 0; i < 300 * 200; ++i) {
        const std::uint32_t v = rng();
        a.pixels()[i] = b.pixels()[i] = v;
        std::uint32_t s = rng();
        const int pick = static_cast<int>(rng() % 4);
        if (pick == 0)
            s |= 0xFF000000u;
        else if (pick == 1)
            s &= 0x00FFFFFFu;
        src.pixels()[i] = s;
    }
    src.setAlphaFlag(true);
    for (int n = 0; n < 10000; ++n) {
        const int x = static_cast<int>(rng() % 300), y = static_cast<int>(rng() % 200);
        const int w = static_cast<int>(rng() % static_cast<unsigned>(300 - x)) + 1;
        const int h = static_cast<int>(rng() % static_cast<unsigned>(200 - y)) + 1;
        const int op = static_cast<int>(rng() % 3);
        if (op == 2) {
            a.copyAreaUC(x, y, w, h, src, 0, 0);
            b.copyAreaUC(x, y, w, h, src, 0, 0);
        } else {
            std::uint32_t c = rng();
            if (op == 0)
                c |= 0xFF000000u;
            a.fillAreaUC(x, y, w, h, c);
            b.fillAreaUC(x, y, w, h, c);
        }
        if (n % 500 == 0) {
            ASSERT_EQ(0, std::memcmp(a.pixels(), b.pixels(), 300 * 200 * 4)) << "after operation " << n;
        }
    }
    EXPECT_EQ(0, std::memcmp(a.pixels(), b.pixels(), 300 * 200 * 4));
    // Both instruction sets the processor has, not only the best one.
    EXPECT_STRNE(vec.name, "portable");
}

} // namespace
} // namespace uia
