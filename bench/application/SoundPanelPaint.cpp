// The filter panel's response display beside a reference drawing the same
// 103 columns from precomputed heights, and the refresh of the effect panels
// after a change flag beside as many plain parameter reads.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/Instrument.h"
#include "application/forms/MainForm.h"
#include "application/panels/sound/EffectPanels.h"
#include "application/panels/sound/ModulationPanels.h"
#include "gp/Assert.h"
#include "support/AllocationCounter.h"
#include "uia/Picture.h"
#include "vgl/LevelMonitor.h"
#include "vgl/ProgramSkin.h"

#include <benchmark/benchmark.h>

#include <array>

namespace {

using namespace zorvik;

// An engine with one instrument and an attached main panel, built anew for each benchmark function
// call. The form pointers are borrowed from the panel and are null where a form is absent or of
// another class, so a benchmark tests the one it needs before use. The member order matters: the
// panel is destroyed before the engine and the skin it was given.
struct SoundPanels {
    vgltest::ProgramSkin skin;
    SamplerEngine engine;
    MainForm panel;
    EfxForm* efx = nullptr;
    EffectsSubFilter* filter = nullptr;

    SoundPanels()
    {
        if (!engineHeapExists())
            createEngineHeap();
        vgl::registerLibraryControls();
        registerSoundPanels();
        skin.open(1, 1);
        Instrument* ins = engine.multi().createSlot(0, 48000.0f, 120.0f, &engine.voicePool(), 0);
        ins->addGroup(-1, 48000.0f, 120.0f);
        ins->present.store(1);
        // The group's filter gets fixed settings, so that each run paints the same response.
        // Parameters 184, 2 and 3 are also among those that the refresh reference reads.
        engine.setParameter(0, 184, ParameterWord::ofInt(6), -1, 0, 0);
        engine.setParameter(0, 2, ParameterWord::ofFloat(0.3f), -1, 0, 0);
        engine.setParameter(0, 3, ParameterWord::ofFloat(0.6f), -1, 0, 0);
        panel.setSkin(&skin);
        engine.attachEditor(&panel);
        // The forms are looked up only after the panel has its skin and is attached to the engine.
        efx = dynamic_cast<EfxForm*>(panel.subForm(MainForm::kEfx));
        filter = efx ? dynamic_cast<EffectsSubFilter*>(efx->member(0)) : nullptr;
        // The instrument's filter effect: an equaliser with its three bands.
        engine.insertInstrumentEffect(0, 4, 0);
        // The same parameter as above, but with -1 instead of 0 as the fifth argument: this write
        // is meant for the effect just inserted, so it has to follow the insertion.
        engine.setParameter(0, 184, ParameterWord::ofInt(18), -1, -1, 0);
        master = efx ? dynamic_cast<EffectsSubMasterfilter*>(efx->member(4)) : nullptr;
        modulation = dynamic_cast<ModulationForm*>(panel.subForm(MainForm::kModulation));
    }
    // These two initialisers stand below the constructor but still run before its body, so they do
    // not wipe out the pointers assigned there.
    EffectsSubMasterfilter* master = nullptr;
    ModulationForm* modulation = nullptr;
    // The body runs before any member is destroyed, so the engine drops the panel while both still
    // exist.
    ~SoundPanels() { engine.attachEditor(nullptr); }
};

void BM_FilterPanelPaint(benchmark::State& state)
{
    SoundPanels p;
    if (!p.filter) {
        // The return has to follow: SkipWithError only marks the run as failed, and the code below
        // would go through the null pointer.
        state.SkipWithError("no filter panel");
        return;
    }
    uia::Picture picture;
    picture.resize(p.filter->width(), p.filter->height(), false);
    // The region covers the whole panel, so no part of the paint is clipped away and each pass
    // does the full work.
    const Region all(0, 0, p.filter->width(), p.filter->height());
    // Building the panels and sizing the picture are left out of the count. The figure is the
    // total over all iterations, so even a single allocation in a paint shows up clearly.
    testsupport::startCountingAllocations();
    for (auto _ : state) {
        p.filter->paint(picture, all);
        benchmark::DoNotOptimize(picture.pixel(70, 50));
    }
    state.counters["allocations"] = static_cast<double>(testsupport::stopCountingAllocations());
    state.counters["columns"] = EffectsSubFilter::kResponsePoints;
}
BENCHMARK(BM_FilterPanelPaint);

/// The reference: the form's own paint plus 103 columns from heights ready made.
void BM_FilterPanelPaintReference(benchmark::State& state)
{
    SoundPanels p;
    if (!p.filter) {
        state.SkipWithError("no filter panel");
        return;
    }
    uia::Picture picture;
    picture.resize(p.filter->width(), p.filter->height(), false);
    const Region all(0, 0, p.filter->width(), p.filter->height());
    // Worked out before the loop, so that the reference pays for drawing but not for computing a
    // response.
    std::array<int, EffectsSubFilter::kResponsePoints> heights{};
    // Heights run 0 to 34 and start over. Three of the 103 columns (0, 35 and 70) get 0 and are
    // not drawn.
    for (std::size_t i = 0; i < heights.size(); ++i)
        heights[i] = static_cast<int>(i % 35);
    for (auto _ : state) {
        // The qualified name bypasses virtual dispatch: only the base form is painted, without the
        // panel's own response display, which the lines below stand in for.
        p.filter->vgl::Form::paint(picture, all);
        for (std::size_t i = 0; i < heights.size(); ++i)
            if (heights[i] > 0) {
                // Columns stand on y = 60 and fill x = 68 to 170. A height of 34 starts at y = 26
                // and is 34 pixels long.
                picture.drawVLine(68 + static_cast<int>(i), 60 - heights[i], heights[i], 0xFF4381BC);
                // Drawn over the top pixel of the column, so it must come after the body, which
                // would cover it otherwise.
                picture.drawVLine(68 + static_cast<int>(i), 60 - heights[i], 1, 0xFF98D4EB);
            }
        benchmark::DoNotOptimize(picture.pixel(70, 50));
    }
}
BENCHMARK(BM_FilterPanelPaintReference);

void BM_EffectPanelsRefresh(benchmark::State& state)
{
    // No parameter changes between the iterations, so each update meets the same values.
    SoundPanels p;
    if (!p.efx) {
        state.SkipWithError("no effect panel");
        return;
    }
    for (auto _ : state)
        p.efx->update();
}
BENCHMARK(BM_EffectPanelsRefresh);

/// The reference: as many parameter reads as the refresh makes (filter 5,
/// lofi 3, distortion 4, layout 3).
void BM_EffectPanelsRefreshReference(benchmark::State& state)
{
    SoundPanels p;
    // Fifteen ids in the order 5, 3, 4, 3 of the groups named above. 158 stands twice on purpose
    // of the count: each entry is one read, not one distinct parameter. The list has to follow the
    // refresh if that comes to read more or fewer.
    const std::int32_t ids[] = {2, 3, 184, 158, 158, 45, 46, 49, 40, 41, 42, 216, 186, 220, 218};
    for (auto _ : state)
        for (std::int32_t id : ids)
            benchmark::DoNotOptimize(p.engine.getParameter(0, id, kReadRaw, -1, 0, 0).word.bits);
}
BENCHMARK(BM_EffectPanelsRefreshReference);

} // namespace

namespace {

/// The master filter display: 169 response columns and three band handles.
void BM_MasterFilterPanelPaint(benchmark::State& state)
{
    SoundPanels p;
    if (!p.master) {
        state.SkipWithError("no master filter panel");
        return;
    }
    uia::Picture picture;
    // Sized from the panel itself, as in the reference, so that both draw into pictures of equal
    // size.
    picture.resize(p.master->width(), p.master->height(), false);
    const Region all(0, 0, p.master->width(), p.master->height());
    testsupport::startCountingAllocations();
    for (auto _ : state) {
        p.master->paint(picture, all);
        benchmark::DoNotOptimize(picture.pixel(70, 50));
    }
    state.counters["allocations"] = static_cast<double>(testsupport::stopCountingAllocations());
    // Shows whether the equaliser set up in SoundPanels reached the display: without its bands the
    // paint would have less to draw, and the timing would not compare with other runs.
    state.counters["handles"] = p.master->handleCount();
}
BENCHMARK(BM_MasterFilterPanelPaint);

/// The reference: the form's own paint plus 169 columns from heights ready made.
void BM_MasterFilterPanelPaintReference(benchmark::State& state)
{
    SoundPanels p;
    if (!p.master) {
        state.SkipWithError("no master filter panel");
        return;
    }
    uia::Picture picture;
    picture.resize(p.master->width(), p.master->height(), false);
    const Region all(0, 0, p.master->width(), p.master->height());
    std::array<int, EffectsSubMasterfilter::kResponsePoints> heights{};
    // Heights run 1 to 70. As none is 0, the drawing loop needs no test for empty columns, unlike
    // that of the filter panel.
    for (std::size_t i = 0; i < heights.size(); ++i)
        heights[i] = 1 + static_cast<int>(i % 70);
    for (auto _ : state) {
        p.master->vgl::Form::paint(picture, all);
        for (std::size_t i = 0; i < heights.size(); ++i) {
            // Columns stand on y = 102 and fill x = 13 to 181. The tallest, 70 at i = 69, starts
            // at y = 32.
            picture.drawVLine(13 + static_cast<int>(i), 102 - heights[i], heights[i], 0xFF4381BC);
            picture.drawVLine(13 + static_cast<int>(i), 102 - heights[i], 1, 0xFF98D4EB);
        }
        benchmark::DoNotOptimize(picture.pixel(70, 50));
    }
}
BENCHMARK(BM_MasterFilterPanelPaintReference);

/// The modulation panel: AHDSR (173 columns), DBD (83) and two LFOs (53 each).
void BM_ModulationPanelPaint(benchmark::State& state)
{
    SoundPanels p;
    // The modulation form hangs directly on the main panel, so it can be present even when the
    // effect form is not; only its own pointer is tested.
    if (!p.modulation) {
        state.SkipWithError("no modulation panel");
        return;
    }
    uia::Picture picture;
    picture.resize(p.modulation->width(), p.modulation->height(), false);
    const Region all(0, 0, p.modulation->width(), p.modulation->height());
    // Counts all the curves of the panel together, summed over the iterations.
    testsupport::startCountingAllocations();
    for (auto _ : state) {
        p.modulation->paint(picture, all);
        benchmark::DoNotOptimize(picture.pixel(200, 20));
    }
    state.counters["allocations"] = static_cast<double>(testsupport::stopCountingAllocations());
}
BENCHMARK(BM_ModulationPanelPaint);

/// The reference: the form's own paint plus the same 362 columns ready made.
void BM_ModulationPanelPaintReference(benchmark::State& state)
{
    SoundPanels p;
    if (!p.modulation) {
        state.SkipWithError("no modulation panel");
        return;
    }
    uia::Picture picture;
    picture.resize(p.modulation->width(), p.modulation->height(), false);
    const Region all(0, 0, p.modulation->width(), p.modulation->height());
    for (auto _ : state) {
        p.modulation->vgl::Form::paint(picture, all);
        // 173 + 83 + 106 = 362 columns, the total of the four curves. They are drawn side by side
        // rather than where the curves lie, as only the amount of drawing matters here.
        for (int i = 0; i < 173 + 83 + 2 * 53; ++i) {
            // Heights run 1 to 33, so columns standing on y = 40 reach up to y = 7. For i = 361
            // the height is 1 + 31 = 32.
            const int h = 1 + i % 33;
            picture.drawVLine(i % 790, 40 - h, h, 0xFF4381BC);
            picture.drawVLine(i % 790, 40 - h, 1, 0xFF98D4EB);
        }
        benchmark::DoNotOptimize(picture.pixel(200, 20));
    }
}
BENCHMARK(BM_ModulationPanelPaintReference);

} // namespace
