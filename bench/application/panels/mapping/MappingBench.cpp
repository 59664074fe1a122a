// The mapping panel's hot paths, each beside its reference:
// - one pointer move over the zone strip of an instrument of 4,096 zones
//   (hit tests, key colours, both strips drawn) beside a bare walk over the
//   zones' 4,096 key bytes;
// - setZoneMapping while 64 voices play, in milliseconds beside one block
//   period of 512 frames at 48 kHz;
// - applying 64 pasted records of 1,000 slice markers each beside decoding
//   their clipboard block alone;
// - a drop of 61 WAV files on the keys (zones made, samples loaded) beside
//   loading the same files with loadSampleFile alone.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ZoneClipboard.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleFiles.h"
#include "application/forms/MainForm.h"
#include "application/panels/mapping/MappingForm.h"
#include "application/panels/mapping/ZoneEditors.h"
#include "resources/ProgramResources.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/LevelMonitor.h"
#include "vgl/ProgramSkin.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zorvik;

// Fixed answers for the engine's audio queries: no load, two stereo outputs, no mono ones. With
// these the voice benchmark runs without a real device.
struct Bridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 2; }
    std::int32_t monoOutputCount() const override { return 0; }
};

/// An instrument of `zones` zones of a few keys each over the keyboard.
Instrument* fill(SamplerEngine& engine, SampleData& sample, int zones)
{
    // Every zone stores a bare pointer to the caller's sample, so that sample has to stay alive as
    // long as the engine does.
    Instrument* ins = engine.multi().createSlot(0, 48000.0f, 0.0f, &engine.voicePool(), 0);
    ins->voiceGroups[0].maxNumVoices = 256;
    for (int i = 0; i < zones; ++i) {
        Zone* z = ins->addZone(0);
        z->sample = &sample;
        // Low keys step by 7 and wrap at 120, so neighbouring zones in the list lie apart on the
        // keyboard: zone 17 covers 119 to 122, zone 18 wraps to 6 to 9. The highest key reached is
        // 122, within the MIDI range. Beyond 120 zones the same ranges repeat, so many zones share
        // a key.
        z->lowKey = static_cast<std::uint8_t>((i * 7) % 120);
        z->highKey = static_cast<std::uint8_t>(z->lowKey + 3);
        z->rootKey = z->lowKey;
        z->lowVelocity = 1;
        z->highVelocity = 127;
    }
    ins->markAllZonesChanged();
    ins->present.store(1);
    return ins;
}

// Member order matters here, because C++ destroys members in reverse: the form goes before the
// engine, and the engine before the sample its zones point at.
struct Panel {
    vgltest::ProgramSkin skin;
    SampleData sample;
    SamplerEngine engine;
    MainForm panel;
    MappingForm* map = nullptr;
    uia::Picture picture;

    explicit Panel(int zones)
    {
        if (!engineHeapExists())
            createEngineHeap();
        gpSetModuleHandle(programResources());
        vgl::registerLibraryControls();
        registerMappingPanel();
        skin.open(1, 1);
        sample.allocate(1, 16, 48000.0f, 48000);
        fill(engine, sample, zones);
        panel.setSkin(&skin);
        panel.setEngine(&engine);
        engine.attachEditor(&panel);
        // The cast gives null if the sub-form is absent or of another type, so each benchmark
        // tests map before using it.
        map = dynamic_cast<MappingForm*>(panel.subForm(MainForm::kMapping));
        picture.resize(796, 116, false);
    }
    // Detaches the editor while both objects still exist. The panel is destroyed before the
    // engine, which would otherwise be left with a pointer to a dead form.
    ~Panel() { engine.attachEditor(nullptr); }
};

void BM_PointerMoveOverPanel4096Zones(benchmark::State& state)
{
    Panel p(4096);
    if (!p.map) {
        state.SkipWithError("form 4 did not load");
        return;
    }
    uia::MouseEvent move;
    move.y = 3;
    int x = 109;
    for (auto _ : state) {
        move.x = x;
        // Walks x from 109 in steps of 13 up to 759, then starts again at 109. That makes 51
        // positions, and successive moves never hit the same pixel.
        x = x >= 750 ? 109 : x + 13;
        p.map->dispatchPointer(uia::EvMouseMove, &move);
        p.map->refreshKeys();
        p.map->drawZoneBars(p.picture);
        p.map->drawRootKeys(p.picture);
        // Reading a pixel back makes the drawing count as used, so the compiler cannot drop it.
        benchmark::DoNotOptimize(p.picture.pixel(200, 3));
    }
    state.counters["zones"] = 4096;
}
BENCHMARK(BM_PointerMoveOverPanel4096Zones)->Unit(benchmark::kMicrosecond);

void BM_BareWalkOver4096KeyBytes(benchmark::State& state)
{
    SampleData sample; // outlives the engine, whose zones point at it
    sample.allocate(1, 16, 48000.0f, 16);
    SamplerEngine engine;
    Instrument* ins = fill(engine, sample, 4096);
    for (auto _ : state) {
        unsigned sum = 0;
        // Reads the low and the high key of each zone through the same accessor each time, with no
        // hit test or drawing. The sum exists only to keep the reads alive.
        for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
            const Zone* z = ins->zone(i);
            sum += static_cast<unsigned>(z->lowKey) + z->highKey;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["zones"] = 4096;
}
BENCHMARK(BM_BareWalkOver4096KeyBytes)->Unit(benchmark::kMicrosecond);

void BM_SetZoneMappingWithVoicesPlaying(benchmark::State& state)
{
    // The benchmarks share one process, so the heap is made only if an earlier one has not done so
    // already.
    if (!engineHeapExists())
        createEngineHeap();
    Bridge bridge;
    SampleData sample;
    sample.allocate(1, 16, 48000.0f, 48000 * 10);
    SamplerEngine engine;
    engine.setAudioIO(&bridge);
    engine.setSampleRate(48000);
    // This limit and the group limit set in fill are both 256, well above the 64 notes started
    // below.
    engine.multi().voiceLimits.maxNumVoices = 256;
    fill(engine, sample, static_cast<int>(state.range(0)));
    engine.activate();
    // Starts keys 30 to 93 at velocity 100, which lies inside the 1 to 127 range that fill gives
    // its zones.
    for (int k = 0; k < 64; ++k)
        engine.noteOn(1, static_cast<std::uint8_t>(30 + k), 100, 0, 0, -1, -1, 0);
    int step = 0;
    for (auto _ : state) {
        // Low runs from 20 to 59 and then repeats, so each call moves zone 0 to a range other than
        // the one it has just been given.
        const int low = 20 + (step++ % 40);
        engine.setZoneMapping(0, 0, low, low + 3, low, -1);
    }
    // Read from the engine instead of assumed to be 64: key ranges overlap, so one note may match
    // several zones or none.
    state.counters["voices"] = engine.voicePool().activeVoiceCount.load();
    state.counters["zones"] = static_cast<double>(state.range(0));
    // 512 frames at 48 kHz last about 10,667 microseconds, the time available for one audio block.
    state.counters["blockPeriod_us"] = 512.0 / 48000.0 * 1e6;
    engine.deactivate();
}
BENCHMARK(BM_SetZoneMappingWithVoicesPlaying)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);

std::vector<unsigned char> pasteBlock(int records, int markers, const SampleData& sample)
{
    ZoneClipboard clip;
    for (int r = 0; r < records; ++r) {
        ZoneClipboardFields f;
        f.location = "@v000d003tmpf005000a.wav";
        f.lowKey = 40;
        f.highKey = 44;
        f.frameCount = sample.frames;
        f.hasMarkers = true;
        // Spreads the markers evenly using whole-number division. With 192,000 frames and 1,000
        // markers they fall at 0, 192, 384 and so on up to 191,808, all inside the sample. With no
        // markers the loop body, and so the division, is never reached.
        for (int m = 0; m < markers; ++m)
            f.markers.push_back({m * (sample.frames / markers), 0});
        clip.addZone(f);
    }
    return clip.encode();
}

void BM_ApplyPasted64RecordsOf1000Markers(benchmark::State& state)
{
    if (!engineHeapExists())
        createEngineHeap();
    SampleData sample;
    sample.allocate(1, 16, 48000.0f, 48000 * 4);
    SamplerEngine engine;
    fill(engine, sample, 64);
    const std::vector<unsigned char> block = pasteBlock(64, 1000, sample);
    // Decoding is timed together with applying, so the cost of applying alone is this result minus
    // that of the decode benchmark.
    for (auto _ : state) {
        ZoneClipboard clip;
        clip.decode(block.data(), block.size());
        // Record r goes to zone r of slot 0, so the instrument needs at least as many zones as the
        // block has records; both are 64 here.
        for (std::size_t r = 0; r < clip.records().size(); ++r)
            MappingForm::applyClipboardRecord(
                engine, 0, static_cast<std::int32_t>(r), clip.records(), clip.extras(), r);
        benchmark::DoNotOptimize(engine.instrument(0)->zone(63)->sliceMarkers.count());
    }
    state.counters["records"] = 64;
}
BENCHMARK(BM_ApplyPasted64RecordsOf1000Markers)->Unit(benchmark::kMicrosecond);

void BM_DecodeTheSameBlockAlone(benchmark::State& state)
{
    SampleData sample;
    // Only the frame count is used, to place the markers. It must match the apply benchmark's
    // sample for the two blocks to be the same.
    sample.allocate(1, 16, 48000.0f, 48000 * 4);
    const std::vector<unsigned char> block = pasteBlock(64, 1000, sample);
    for (auto _ : state) {
        ZoneClipboard clip;
        benchmark::DoNotOptimize(clip.decode(block.data(), block.size()));
    }
    state.counters["records"] = 64;
}
BENCHMARK(BM_DecodeTheSameBlockAlone)->Unit(benchmark::kMicrosecond);

/// 61 mono 16-bit WAV files of half a second each in a folder of their own.
const std::vector<std::string>& wavFiles()
{
    // The static initialiser runs once, on the first call, so both file benchmarks get the same
    // paths. The names are fixed, and a later run overwrites the files.
    static std::vector<std::string> files = [] {
        std::vector<std::string> out;
        const auto dir = std::filesystem::temp_directory_path() / "zorvik_mapping_bench";
        std::filesystem::create_directories(dir);
        for (int i = 0; i < 61; ++i) {
            const auto path = dir / ("s" + std::to_string(i) + ".wav");
            const std::uint32_t frames = 24000, bytes = frames * 2;
            std::vector<unsigned char> b;
            // Writes the lowest byte first, as WAV requires: 48000, or 0xBB80, becomes 80 BB 00
            // 00.
            auto u32 = [&](std::uint32_t v) {
                for (int k = 0; k < 4; ++k)
                    b.push_back(static_cast<unsigned char>(v >> (8 * k)));
            };
            auto u16 = [&](std::uint32_t v) {
                b.push_back(static_cast<unsigned char>(v));
                b.push_back(static_cast<unsigned char>(v >> 8));
            };
            b.insert(b.end(), {'R', 'I', 'F', 'F'});
            // The RIFF size counts everything after itself: 4 bytes for WAVE, 24 for the format
            // chunk, 8 for the data chunk's header, then the samples. Here that is 48,036.
            u32(36 + bytes);
            b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
            u32(16);
            // The format fields in order: PCM, one channel, 48,000 frames per second, 96,000 bytes
            // per second, 2 bytes per frame, 16 bits per sample.
            u16(1);
            u16(1);
            u32(48000);
            u32(96000);
            u16(2);
            u16(16);
            b.insert(b.end(), {'d', 'a', 't', 'a'});
            u32(bytes);
            // Each file gets its own pitch. The phase step grows by 0.05 radians per file and
            // reaches 3.05 in the last one, just below pi, so none goes past half the sample rate.
            for (std::uint32_t f = 0; f < frames; ++f)
                u16(static_cast<std::uint16_t>(
                    static_cast<std::int16_t>(8000.0 * std::sin(f * 0.05 * (i + 1)))));
            // The temporary stream closes at the end of this statement, so the file is complete
            // before its path is handed out.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            out.push_back(path.string());
        }
        return out;
    }();
    return files;
}

void BM_Drop61WavFiles(benchmark::State& state)
{
    Panel p(0);
    if (!p.map) {
        state.SkipWithError("form 4 did not load");
        return;
    }
    // Fetched before the loop so that writing the files on first use is not timed.
    const std::vector<std::string>& files = wavFiles();
    for (auto _ : state) {
        // Gives slot 0 a new instrument and selects it with the clock stopped, so zones from one
        // drop do not pile up into the next.
        state.PauseTiming();
        p.engine.refreshSlot(0);
        p.engine.newInstrument(0);
        p.panel.selectInstrument(0);
        state.ResumeTiming();
        p.map->dropSamples(files, -1, -1);
        benchmark::DoNotOptimize(p.engine.instrument(0));
    }
    state.counters["files"] = 61;
}
BENCHMARK(BM_Drop61WavFiles)->Unit(benchmark::kMillisecond);

void BM_LoadSampleFileOfTheSame61(benchmark::State& state)
{
    const std::vector<std::string>& files = wavFiles();
    for (auto _ : state) {
        for (const std::string& f : files) {
            // A new sample for each file means that allocating and freeing its memory is part of
            // the measured time.
            SampleData sample;
            LocationPath path;
            path.fromText(f.c_str(), f.size(), LocationPath::kSlash);
            benchmark::DoNotOptimize(loadSampleFile(sample, path, true, 0));
        }
    }
    state.counters["files"] = 61;
}
BENCHMARK(BM_LoadSampleFileOfTheSame61)->Unit(benchmark::kMillisecond);

} // namespace
