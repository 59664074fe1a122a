// Repainting forms: a full repaint of a large form, and the incremental repaint
// of one tick in which two meters change. The reference beside them is a plain
// opaque fill of the same picture area (the least any repaint must do).
#include "uia/Picture.h"
#include "vgl/FormHost.h"
#include "vgl/LevelMonitor.h"

#include <benchmark/benchmark.h>

namespace {

/// A 1000 x 700 form with a grid of 200 shaded tiles and two meters.
struct LargeForm {
    vgl::FormWindow window;
    vgl::Form* form = new vgl::Form;
    vgl::ShadeArea* meters[2] = {};

    LargeForm()
    {
        form->setSize({1000, 700});
        form->setBackgroundMode(1);
        form->setBackgroundColour(0xFF1E1E24u);
        int id = 1;
        for (int y = 0; y < 10; ++y) {
            for (int x = 0; x < 20; ++x) {
                auto* s = new vgl::ShadeArea;
                s->setId(id++);
                s->setColour(0x40FFFFFFu);
                s->setBounds({x * 50 + 2, y * 70 + 2, x * 50 + 48, y * 70 + 68});
                form->addControl(s);
            }
        }
        for (auto*& m : meters) {
            m = new vgl::ShadeArea;
            m->setId(id++);
            m->setBounds({10 + 20 * (id & 1), 10, 15 + 20 * (id & 1), 142});
            form->addControl(m);
        }
        window.setOwnsForms(true);
        window.appendForm(form, true);
        window.repaint(window.picture(), false);
    }
};

void BM_FullRepaint1000x700(benchmark::State& state)
{
    LargeForm f;
    for (auto _ : state) {
        f.window.repaint(f.window.picture(), false);
        benchmark::DoNotOptimize(f.window.picture().pixels());
        f.window.takeInvalidated();
    }
}
BENCHMARK(BM_FullRepaint1000x700)->Unit(benchmark::kMillisecond);

void BM_IncrementalTickTwoMeters(benchmark::State& state)
{
    LargeForm f;
    std::uint32_t colour = 0xFF00FF00u;
    for (auto _ : state) {
        colour ^= 0x00FF0000u;
        f.meters[0]->setColour(colour);
        f.meters[1]->setColour(colour ^ 0x0000FF00u);
        f.window.tick(nullptr);
        f.window.takeInvalidated();
    }
}
BENCHMARK(BM_IncrementalTickTwoMeters)->Unit(benchmark::kMicrosecond);

void BM_ReferenceOpaqueFill1000x700(benchmark::State& state)
{
    uia::Picture p;
    p.resize(1000, 700, true);
    for (auto _ : state) {
        p.fillRect(0, 0, 1000, 700, 0xFF1E1E24u);
        benchmark::DoNotOptimize(p.pixels());
    }
}
BENCHMARK(BM_ReferenceOpaqueFill1000x700)->Unit(benchmark::kMillisecond);

} // namespace
