// Repaints of the sample editor over a 10-minute stereo float sample at
// 1400 x 135 pixels (fitted, 127 and 1 frames per pixel; one and two lanes;
// a cursor-only repaint), each beside a reference in the same run that draws
// the same columns from min/max pairs computed beforehand. The first paint
// (which builds the sample's overview) runs beside one plain min/max pass
// over every frame. Also the instrument menu over 2,000 files in 200 folders
// beside one plain recursive walk of the same tree.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Samples/SampleData.h"
#include "application/panels/source/InstrumentMenu.h"
#include "application/panels/source/SampleEditor.h"
#include "support/AllocationCounter.h"
#include "uia/Picture.h"
#include "vgl/Form.h"
#include "vgl/PopupMenu.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using namespace zorvik;

constexpr int kWidth = 1400 + 21, kHeight = 135;
constexpr std::int32_t kFrames = 48000 * 600;

/// One engine with the sample loaded once for every benchmark of the run.
struct Rig {
    SampleData sample;
    std::unique_ptr<SamplerEngine> engine;
    Instrument* ins = nullptr;
    Zone* zone = nullptr;
    vgl::Form form;

    Rig()
    {
        if (!engineHeapExists())
            createEngineHeap();
        sample.allocate(2, 32, 48000.0f, kFrames);
        for (int c = 0; c < 2; ++c) {
            float* f = sample.channelsFloat[c].frames();
            for (std::int32_t i = 0; i < kFrames; ++i)
                f[i] = 0.5f * std::sin(static_cast<float>(i) * (c ? 0.013f : 0.007f))
                    * (0.5f + 0.5f * std::sin(static_cast<float>(i) * 1e-5f));
        }
        engine = std::make_unique<SamplerEngine>();
        engine->setSampleRate(48000);
        ins = engine->multi().createSlot(0, 48000.0f, 0.0f, &engine->voicePool(), 0);
        zone = ins->addZone(0);
        zone->sample = &sample;
        ins->currentZoneIdx = 0;
        ins->present.store(1);
    }
    ~Rig() { engine.reset(); }
};

Rig& rig()
{
    static Rig r;
    return r;
}

std::unique_ptr<SampleEditor> editorAt(double framesPerPixel, bool twoLanes)
{
    Rig& r = rig();
    gProgramSettings.useLog2Zoom = 0;
    r.zone->stereo = twoLanes ? 1 : 0;
    r.zone->viewFramesPerPixel = static_cast<float>(framesPerPixel);
    r.zone->viewFirstFrame = kFrames / 3;
    auto e = std::make_unique<SampleEditor>();
    e->setBounds({0, 0, kWidth, kHeight});
    e->setEngine(r.engine.get());
    e->setSlot(0);
    e->attach(&r.form);
    e->refresh(true);
    return e;
}

// Arg 0: frames per pixel (0 = fitted); arg 1: lanes.
void BM_SampleEditorPaint(benchmark::State& state)
{
    const double f = state.range(0) == 0 ? 1.0e9 : static_cast<double>(state.range(0));
    auto e = editorAt(f, state.range(1) == 2);
    uia::Picture picture;
    picture.resize(kWidth, kHeight, false);
    e->paint(picture); // the overview exists from here on
    testsupport::startCountingAllocations();
    for (auto _ : state) {
        e->redraw(0); // a change: the columns are asked for again
        e->paint(picture);
        benchmark::DoNotOptimize(picture.pixel(100, 60));
    }
    state.counters["allocations"] = static_cast<double>(testsupport::stopCountingAllocations());
    state.counters["frames/px"] = e->framesPerPixel();
}
BENCHMARK(BM_SampleEditorPaint)->ArgsProduct({{0, 127, 1}, {1, 2}})->Unit(benchmark::kMillisecond);

/// The reference: the same number of columns drawn from min/max pairs held
/// beforehand (vertical lines and the joins), plus the background fill.
void BM_ReferenceColumnsFromMinMax(benchmark::State& state)
{
    const int lanes = static_cast<int>(state.range(1));
    const int columns = 1400;
    std::vector<float> pairs(static_cast<std::size_t>(2 * columns * lanes));
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        pairs[i] = -0.3f - 0.2f * std::sin(static_cast<float>(i) * 0.01f);
        pairs[i + 1] = 0.3f + 0.2f * std::sin(static_cast<float>(i) * 0.013f);
    }
    uia::Picture picture;
    picture.resize(kWidth, kHeight, false);
    const int h = (kHeight - 15 - 14) / lanes;
    for (auto _ : state) {
        picture.fillRect(0, 0, kWidth, kHeight, 0xff00161a);
        for (int l = 0; l < lanes; ++l) {
            const int centre = 14 + l * h + h / 2;
            int prevTop = 0, prevBottom = 0;
            for (int c = 0; c < columns; ++c) {
                const float* p = &pairs[static_cast<std::size_t>(2 * (l * columns + c))];
                int y1 = centre - static_cast<int>(p[0] * h * 0.5f),
                    y2 = centre - static_cast<int>(p[1] * h * 0.5f);
                if (y1 > y2)
                    std::swap(y1, y2);
                picture.drawVLine(3 + c, y1, std::max(1, y2 - y1), 0xff95d4dc);
                if (c > 0 && prevBottom < y1)
                    picture.drawLine(2 + c, prevBottom, 3 + c, y1, 0xff95d4dc);
                if (c > 0 && y2 < prevTop)
                    picture.drawLine(2 + c, prevTop, 3 + c, y2, 0xff95d4dc);
                prevTop = y1;
                prevBottom = y2;
            }
        }
        benchmark::DoNotOptimize(picture.pixel(100, 60));
    }
}
BENCHMARK(BM_ReferenceColumnsFromMinMax)->ArgsProduct({{0}, {1, 2}})->Unit(benchmark::kMillisecond);

/// A cursor-only repaint: the play position moved, nothing else did.
void BM_SampleEditorCursorOnly(benchmark::State& state)
{
    auto e = editorAt(1.0e9, true);
    uia::Picture picture;
    picture.resize(kWidth, kHeight, false);
    e->paint(picture);
    for (auto _ : state) {
        e->updatePlayPosition();
        e->paint(picture);
        benchmark::DoNotOptimize(picture.pixel(100, 60));
    }
}
BENCHMARK(BM_SampleEditorCursorOnly)->Unit(benchmark::kMillisecond);

/// The first paint of a sample: its overview is built.
void BM_SampleEditorFirstPaint(benchmark::State& state)
{
    Rig& r = rig();
    uia::Picture picture;
    picture.resize(kWidth, kHeight, false);
    for (auto _ : state) {
        state.PauseTiming();
        r.sample.overview.entries.clearAll();
        r.sample.overview.points = 0;
        auto e = editorAt(1.0e9, true);
        state.ResumeTiming();
        e->paint(picture);
        benchmark::DoNotOptimize(picture.pixel(100, 60));
    }
}
BENCHMARK(BM_SampleEditorFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5);

/// The reference for the first paint: one min/max pass over every frame.
void BM_ReferenceMinMaxPass(benchmark::State& state)
{
    Rig& r = rig();
    for (auto _ : state) {
        float lo = 0.0f, hi = 0.0f;
        for (int c = 0; c < 2; ++c) {
            const float* f = r.sample.channelsFloat[c].frames();
            for (std::int32_t i = 0; i < kFrames; ++i) {
                lo = std::min(lo, f[i]);
                hi = std::max(hi, f[i]);
            }
        }
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
}
BENCHMARK(BM_ReferenceMinMaxPass)->Unit(benchmark::kMillisecond)->Iterations(5);

// --- The instrument menu --------------------------------------------------------

std::filesystem::path menuTree()
{
    namespace fs = std::filesystem;
    static const fs::path root = [] {
        const fs::path p = fs::temp_directory_path() / ("zorvik_menu_bench_" + std::to_string(::getpid()));
        for (int d = 0; d < 200; ++d) {
            const fs::path folder = p / "Instruments" / ("Folder " + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 10; ++f)
                std::ofstream(folder / ("Patch " + std::to_string(f) + ".mvi")) << "x";
        }
        return p;
    }();
    return root;
}

void BM_InstrumentMenuBuild(benchmark::State& state)
{
    const std::string root = (menuTree() / "Instruments").string() + "/";
    LocationPath folder;
    folder.fromText(root.c_str(), root.size(), LocationPath::kSlash);
    std::size_t files = 0;
    for (auto _ : state) {
        vgl::PopupMenu menu;
        PatchMenuBuilder builder(false);
        builder.fill(folder, menu);
        files = builder.fileCount();
    }
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_InstrumentMenuBuild)->Unit(benchmark::kMillisecond);

void BM_ReferenceRecursiveWalk(benchmark::State& state)
{
    const std::filesystem::path root = menuTree() / "Instruments";
    std::size_t files = 0;
    for (auto _ : state) {
        files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            files += entry.is_regular_file() ? 1 : 0;
    }
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ReferenceRecursiveWalk)->Unit(benchmark::kMillisecond);

} // namespace
