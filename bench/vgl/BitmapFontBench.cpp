// Drawing a 100-character string in a bitmap font (glyphs 7 pixels wide, 12
// high, blended by alpha), beside the reference of one alpha copy of the
// same 700 x 12 area from a picture of the same kind; and a full repaint of
// the program's form 1001.
#include "gp/ByteStream.h"
#include "uia/Picture.h"
#include "vgl/BitmapFont.h"
#include "vgl/Control.h"
#include "vgl/FormHost.h"
#include "vgl/LevelMonitor.h"
#include "vgl/ProgramSkin.h"
#include "vgl/SkinResources.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

/// A 1792 x 13 glyph strip: markers 7 apart, half-transparent ink.
std::vector<std::uint8_t> strip()
{
    // 1792 is 256 cells of 7 pixels; 13 is one marker row plus 12 glyph rows. The width takes two
    // header bytes, low first (0x00, 0x07), while the height fits in one.
    const int w = 1792, h = 13;
    std::vector<std::uint8_t> t(18, 0);
    t[2] = 2;
    t[12] = static_cast<std::uint8_t>(w);
    t[13] = static_cast<std::uint8_t>(w >> 8);
    t[14] = h;
    t[16] = 32;
    t[17] = 0x28;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Row 0 holds only the markers, at x = 0, 7, 14 and so on. Below it a third of the
            // pixels carry ink and the rest are clear, so text drawing has both to handle.
            const std::uint32_t p
                = y == 0 ? (x % 7 == 0 ? 0xFFFF0000u : 0u) : ((x + y) % 3 == 0 ? 0x80E0E0E0u : 0x00000000u);
            // Bytes go out lowest first: 0x80E0E0E0 becomes E0 E0 E0 80.
            for (int i = 0; i < 4; ++i)
                t.push_back(static_cast<std::uint8_t>(p >> (8 * i)));
        }
    return t;
}

// Holds the skin together with the font obtained from its loader, so the font is used only while
// its skin exists. Each benchmark builds its own before the timed loop.
struct FontFixture {
    vgl::SkinResources skin;
    vgl::BitmapFont* font = nullptr;
    uia::Picture target;
    std::string text;

    FontFixture()
    {
        const auto s = strip();
        skin.addResource("PICTURE", 1, s.data(), s.size());
        std::vector<std::uint8_t> fnt;
        // Ten 32-bit values, written byte by byte with the lowest first, make a 40-byte resource
        // whatever the machine's byte order.
        for (std::uint32_t v : {1u, 0u, 1u, 1u, 1u, 0u, 1u, 0u, 0xFFFFFFFFu, 0xFF000000u})
            for (int i = 0; i < 4; ++i)
                fnt.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        skin.addResource("FNT", 1, fnt.data(), fnt.size());
        skin.open(0, 0);
        // Asked for only after both resources are in place and the skin is open; keep that order.
        font = skin.fontLoader()->get(1, false);
        target.resize(800, 40, true);
        target.fillRect(0, 0, 800, 40, 0xFF202428u);
        // Runs through the 58 codes from 'A' to 'z' and starts again: i = 57 gives 'z', i = 58
        // gives 'A'. No zero byte occurs, so c_str() carries all 100 characters.
        for (int i = 0; i < 100; ++i)
            text += static_cast<char>('A' + i % 58);
    }
};

void BM_DrawText100Characters(benchmark::State& state)
{
    FontFixture f;
    for (auto _ : state) {
        f.font->drawText(f.target, 10, 10, 0, 0, 780, 20, f.text.c_str(), false);
        benchmark::DoNotOptimize(f.target.pixels());
    }
}
BENCHMARK(BM_DrawText100Characters)->Unit(benchmark::kMicrosecond);

void BM_MeasureText100Characters(benchmark::State& state)
{
    FontFixture f;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.font->textWidth(f.text.c_str(), -1));
}
BENCHMARK(BM_MeasureText100Characters)->Unit(benchmark::kNanosecond);

void BM_ReferenceAlphaCopy700x12(benchmark::State& state)
{
    FontFixture f;
    const uia::Picture& glyphs = *f.font->glyphPicture().picture;
    for (auto _ : state) {
        // Source row 1 skips the marker row, leaving exactly the 12 glyph rows. The width of 700
        // equals 100 characters of 7 pixels.
        f.target.copyRect(10, 10, 700, 12, glyphs, 0, 1);
        benchmark::DoNotOptimize(f.target.pixels());
    }
}
BENCHMARK(BM_ReferenceAlphaCopy700x12)->Unit(benchmark::kMicrosecond);

} // namespace

namespace {

/// Form 1001 of the program's skin set 1000 (captions, fields, buttons).
void BM_FullRepaintForm1001(benchmark::State& state)
{
    // The registry is filled before the form resource is loaded and emptied again at the end,
    // because it is reached through free functions and does not belong to this window.
    vgl::registerLibraryControls();
    vgltest::ProgramSkin skin;
    skin.open(1000, 1000);
    vgl::FormWindow window;
    window.setSkin(&skin);
    window.setOwnsForms(true);
    window.appendFormResource(new vgl::Form, 1001, true);
    for (auto _ : state) {
        window.repaint(window.picture(), false);
        benchmark::DoNotOptimize(window.picture().pixels());
        // Takes the invalidated area out in each pass, so it does not carry over into the next
        // one.
        window.takeInvalidated();
    }
    window.removeAllForms();
    vgl::clearControlRegistry();
}
BENCHMARK(BM_FullRepaintForm1001)->Unit(benchmark::kMicrosecond);

} // namespace
