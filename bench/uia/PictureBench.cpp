// Picture fills and copies in pixels per second, portable against the vector
// routines, beside a plain memset/memcpy of the same bytes (the limit); a full
// window repaint; and the copy to an X window through shared memory against
// plain XPutImage (needs an X server: ZORVIK_TEST_DISPLAY or DISPLAY).
#include "oslayer/ui/WindowSystem.h"
#include "uia/Picture.h"
#include "uia/Window.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using uia::Picture;
using uia::PictureKernels;

// Index 0 selects the portable routines and any other value the vector ones. The reference stays
// usable after the call, since setKernels and label are both handed it directly.
const PictureKernels& kernelsOf(int index)
{
    return index == 0 ? uia::portablePictureKernels() : uia::vectorPictureKernels();
}

// Appends the routines' own name to the caption, so runs that share a size but differ in the first
// argument can be told apart in the output.
void label(benchmark::State& state, int kernels, const char* what)
{
    state.SetLabel(std::string(what) + " " + kernelsOf(kernels).name);
}

// args: kernels (0 portable, 1 vector), width, height
void BM_FillOpaque(benchmark::State& state)
{
    const int k = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1)),
              h = static_cast<int>(state.range(2));
    Picture p;
    // The picture is as large as the largest registered size, 1024 x 768, so each fill from (0, 0)
    // stays inside it. A size added in sizes() beyond that needs a larger picture here and in the
    // copy benchmarks.
    p.resize(1024, 768, false);
    p.setKernels(kernelsOf(k));
    std::uint32_t c = 0xFF102030;
    for (auto _ : state) {
        // The colour changes from pass to pass, and the OR holds alpha at 0xFF when the counter
        // runs over: after 0xFFFFFFFF the counter is 0, and 0 | 0xFF000000 is still opaque.
        // Without it later passes would measure blending.
        p.fillAreaUC(0, 0, w, h, c++ | 0xFF000000u);
        // Makes the compiler treat the pixels as read by someone else, so the writes of a pass
        // cannot be dropped or merged with the next.
        benchmark::ClobberMemory();
    }
    // One item is one pixel, which makes the reported rate pixels per second. The iteration count
    // comes first because it is 64 bits wide, so the whole product is computed in 64 bits.
    state.SetItemsProcessed(state.iterations() * w * h);
    label(state, k, "opaque");
}

void BM_FillAlpha(benchmark::State& state)
{
    const int k = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1)),
              h = static_cast<int>(state.range(2));
    Picture p;
    p.resize(1024, 768, false);
    p.setKernels(kernelsOf(k));
    // Gives the first blend a defined opaque grey to work on. The picture is not reset inside the
    // loop, so later passes blend over the result of the pass before.
    p.fillRect(0, 0, 1024, 768, 0xFF808080);
    for (auto _ : state) {
        p.fillAreaUC(0, 0, w, h, 0x80FF4020);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * w * h);
    label(state, k, "alpha");
}

void BM_CopyAlpha(benchmark::State& state)
{
    const int k = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1)),
              h = static_cast<int>(state.range(2));
    Picture dst, src;
    dst.resize(1024, 768, false);
    src.resize(1024, 768, false);
    dst.setKernels(kernelsOf(k));
    // The unsigned product wraps modulo 2^32, which scatters the colours. Every third pixel is
    // opaque and the others have alpha 0x60, so the copy meets both kinds side by side: i = 0
    // gives 0xFF000000, i = 1 gives 0x603779B1.
    for (int i = 0; i < 1024 * 768; ++i)
        src.pixels()[i] = (static_cast<std::uint32_t>(i * 2654435761u) & 0xFFFFFF)
            | (static_cast<std::uint32_t>(i % 3) == 0 ? 0xFF000000u : 0x60000000u);
    // Set by hand because the pixels were written directly through pixels(). BM_CopyOpaque leaves
    // the flag alone to measure the copy without alpha.
    src.setAlphaFlag(true);
    for (auto _ : state) {
        dst.copyAreaUC(0, 0, w, h, src, 0, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * w * h);
    label(state, k, "copy alpha");
}

void BM_CopyOpaque(benchmark::State& state)
{
    // The first argument is not read and no routines are set, so this copy runs with whatever a
    // new Picture uses.
    const int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
    Picture dst, src;
    dst.resize(1024, 768, false);
    src.resize(1024, 768, false);
    for (auto _ : state) {
        dst.copyAreaUC(0, 0, w, h, src, 0, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * w * h);
    state.SetLabel("copy without alpha (row moves)");
}

// The limit: plain memset and memcpy of the same rows.
void BM_MemsetRows(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
    // Same row length as the pictures above, so the small case also steps 1024 pixels from row to
    // row: 32 x 32 writes 128 bytes at every 4096.
    std::vector<std::uint32_t> buf(1024 * 768);
    int v = 1;
    for (auto _ : state) {
        for (int y = 0; y < h; ++y)
            std::memset(buf.data() + y * 1024, v, static_cast<std::size_t>(w) * 4);
        ++v;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * w * h);
    state.SetLabel("reference memset");
}

void BM_MemcpyRows(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
    std::vector<std::uint32_t> a(1024 * 768), b(1024 * 768, 7);
    for (auto _ : state) {
        for (int y = 0; y < h; ++y)
            std::memcpy(a.data() + y * 1024, b.data() + y * 1024, static_cast<std::size_t>(w) * 4);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * w * h);
    state.SetLabel("reference memcpy");
}

// Registers four runs per benchmark, both routine sets at both sizes. The order in Args must match
// the range(0), range(1) and range(2) reads in the benchmarks.
void sizes(benchmark::internal::Benchmark* b)
{
    for (int k : {0, 1})
        for (auto [w, h] : {std::pair{1024, 768}, std::pair{32, 32}})
            b->Args({k, w, h});
}
// The leading 0 only fills the slot of the routine index, so that width and height stay at
// range(1) and range(2).
void sizesOnly(benchmark::internal::Benchmark* b)
{
    for (auto [w, h] : {std::pair{1024, 768}, std::pair{32, 32}})
        b->Args({0, w, h});
}

BENCHMARK(BM_FillOpaque)->Apply(sizes);
BENCHMARK(BM_FillAlpha)->Apply(sizes);
BENCHMARK(BM_CopyAlpha)->Apply(sizes);
BENCHMARK(BM_CopyOpaque)->Apply(sizesOnly);
BENCHMARK(BM_MemsetRows)->Apply(sizesOnly);
BENCHMARK(BM_MemcpyRows)->Apply(sizesOnly);

// A full repaint of a 1000 x 700 window as the skins draw it: background,
// stretched panels with fixed borders, translucent overlays and a strip of
// control frames with alpha.
void BM_FullRepaint1000x700(benchmark::State& state)
{
    const int k = static_cast<int>(state.range(0));
    Picture frame, panel, knob;
    frame.resize(1000, 700, false);
    // Only the frame gets the chosen routines, because it is the destination of each draw in the
    // loop; panel and knob serve as sources.
    frame.setKernels(kernelsOf(k));
    panel.resize(30, 30, false);
    panel.fillRect(0, 0, 30, 30, 0xFF303840);
    // With borders of 8 on each side, the 30-pixel panel keeps 30 - 8 - 8 = 14 pixels in the
    // middle to stretch.
    panel.setFixedTopBottom(true);
    panel.setFixedLeftRight(true);
    panel.setTopBorder(8);
    panel.setBottomBorder(8);
    panel.setLeftBorder(8);
    panel.setRightBorder(8);
    knob.resize(32, 32 * 64, false);
    // Clear pixels are decided first, so i = 15 is clear although it also divides by 3. In each
    // run of 15 pixels 3 are clear, 4 half transparent and 8 opaque.
    for (int i = 0; i < 32 * 32 * 64; ++i)
        knob.pixels()[i] = (i % 5 == 0) ? 0x00000000u : (i % 3 == 0 ? 0x80C0C0C0u : 0xFF606060u);
    knob.setAlphaFlag(true);
    // The strip is 64 frames of 32 x 32 stacked vertically; the loop below draws frames 0 to 47,
    // so the count must stay above 47.
    knob.setFrameCount(64);
    for (auto _ : state) {
        frame.fillRect(0, 0, 1000, 700, 0xFF202428);
        frame.drawStretched(uia::Rect{10, 10, 490, 690}, panel, 0, nullptr);
        frame.drawStretched(uia::Rect{510, 10, 990, 690}, panel, 0, nullptr);
        // Eight columns by five rows. The last overlay starts at (426, 520) and ends at (476,
        // 620), inside the left panel.
        for (int i = 0; i < 40; ++i)
            frame.fillRect(20 + (i % 8) * 58, 40 + (i / 8) * 120, 50, 100, 0x60FF8000);
        // Twelve columns by four rows, each with a different frame. The last starts at (938, 490),
        // so its 32 pixels end at 970, within the right panel.
        for (int i = 0; i < 48; ++i)
            frame.drawFrame(520 + (i % 12) * 38, 40 + (i / 12) * 150, knob, i, nullptr);
        benchmark::ClobberMemory();
    }
    // Counts the window's pixels once, although the layers overlap, so the rate is not comparable
    // with that of a single fill.
    state.SetItemsProcessed(state.iterations() * 1000 * 700);
    label(state, k, "repaint");
}
BENCHMARK(BM_FullRepaint1000x700)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The copy of a whole 1000 x 700 window to the X server.
void BM_WindowBlit(benchmark::State& state)
{
    const bool shm = state.range(0) != 0;
    const char* display = std::getenv("ZORVIK_TEST_DISPLAY");
    // An empty variable counts as unset and falls back to DISPLAY; if that is empty or missing
    // too, no window system is opened and the benchmark is skipped.
    if (!display || !*display)
        display = std::getenv("DISPLAY");
    std::unique_ptr<oslayer::ui::WindowSystem> ws
        = display && *display ? oslayer::ui::openX11WindowSystem(display) : nullptr;
    if (!ws) {
        state.SkipWithError("no X display");
        return;
    }
    oslayer::ui::WindowParams p;
    p.width = 1000;
    p.height = 700;
    p.title = "blit";
    const auto id = ws->createWindow(p);
    ws->showWindow(id, true);
    oslayer::ui::WsEvent ev;
    // Drains the events that follow showing the window until a wait of 100 brings none, so that
    // this work stays out of the timed loop.
    while (ws->nextEvent(ev, 100)) { }
    const bool available = oslayer::ui::setX11SharedMemory(*ws, shm);
    // A refusal matters only when shared memory was asked for. Going on would report the plain
    // path under the XShmPutImage label.
    if (shm && !available) {
        state.SkipWithError("the X server has no MIT-SHM");
        return;
    }
    std::vector<std::uint32_t> pixels(1000 * 700, 0xFF336699);
    for (auto _ : state) {
        ws->putPixels(id, pixels.data(), 1000, 700, 0, 0, oslayer::ui::WsRect{0, 0, 1000, 700});
        // Xlib may hold requests in a client-side buffer, so each pass sends its own instead of
        // leaving them to pile up.
        ws->flush();
        // Changes one pixel so that no two successive passes send the same picture.
        pixels[0]++;
    }
    state.SetItemsProcessed(state.iterations() * 1000 * 700);
    state.SetLabel(shm ? "XShmPutImage" : "XPutImage");
}
BENCHMARK(BM_WindowBlit)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
