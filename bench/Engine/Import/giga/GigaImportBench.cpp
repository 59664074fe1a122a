// A Giga program of 32 dimension regions (a velocity dimension of five bits,
// each dimension region with a wave of its own, 0.25 s at 44.1 kHz) imported
// into a slot, beside our reader's read of the file plus decoding all its
// waves, and beside libgig loading the file and every sample's data.
// The file is written with libgig. Figures in milliseconds.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Giga.h"
#include "Engine/Samples/DlsReader.h"
#include "Engine/Samples/GigaSampleReader.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleFiles.h"
#include "gp/Settings.h"
#include "oslayer/ui/Alert.h"

#include <benchmark/benchmark.h>
#include <gig.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace zorvik;

namespace {

// The first benchmark to run builds one shared Environment, which sets up the engine's settings
// and sample readers and writes the Giga file; all three benchmarks then read that same file. The
// import hands a fresh reader to the voice pool, imports into slot 0, counts the zones, and tidies
// up with the clock paused. The two peers do the reading without the engine's slot. The same
// feature flags go to the reader, the sample hook and the importer.
constexpr std::uint32_t kOn = kProductFeatureFlags | kFeatureImporters | kFeatureGigaDls;
constexpr int kWaves = 32;
constexpr unsigned kFrames = 11025;

struct Environment {
    Environment()
    {
        // mkdtemp writes the final name over the X's, so the template must be a writable array,
        // not a pointer to a literal.
        char tmpl[] = "/tmp/zorvik-gigabench-XXXXXX";
        folder = mkdtemp(tmpl);
        setenv("ZORVIK_CONFIG_DIR", folder.c_str(), 1);
        gpCreateSettings(kProductKeyName);
        ProgramSettings::resetToInitialState();
        createEngineHeap();
        installSampleReaders();
        SampleReaderHooks hooks;
        hooks.readGigaSample = [](SampleData& s, const LocationPath& p, bool loadData) {
            return readGigaSample(s, p, loadData, kOn);
        };
        setSampleReaderHooks(hooks);
        oslayer::ui::headless::setEcho(false);
        file = folder + "/bench.gig";
        write();
    }
    // The Environment is a function-local static, so this runs at normal program exit and takes
    // the bench file with the folder.
    ~Environment() { std::filesystem::remove_all(folder); }

    // Works in two passes: the structure with sized but unfilled samples is saved first, then the
    // wave data goes in. libgig's Sample::Write puts data straight into the file, so it needs the
    // room that Resize and Save have made.
    void write() const
    {
        gig::File f;
        if (f.pVersion)
            *f.pVersion = gig::File::VERSION_2;
        std::vector<gig::Sample*> samples;
        for (int i = 0; i < kWaves; ++i) {
            gig::Sample* s = f.AddSample();
            s->Channels = 1;
            s->BitDepth = 16;
            s->SamplesPerSecond = 44100;
            s->FrameSize = 2;
            s->BlockAlign = 2;
            s->AverageBytesPerSecond = 88200;
            s->pInfo->Name = "v" + std::to_string(i);
            s->Resize(kFrames);
            samples.push_back(s);
        }
        gig::Instrument* ins = f.AddInstrument();
        ins->pInfo->Name = "Layers";
        gig::Region* r = ins->AddRegion();
        r->SetSample(samples[0]);
        gig::dimension_def_t d{};
        d.dimension = gig::dimension_velocity;
        // Five bits select among 2^5 = 32 zones, one for each wave.
        d.bits = 5;
        d.zones = 32;
        r->AddDimension(&d);
        for (unsigned i = 0; i < r->DimensionRegions; ++i) {
            r->pDimensionRegions[i]->pSample = samples[i % kWaves];
            // Splits the velocities 0 to 127 into steps of four: region 0 ends at 3, region 1 at 7
            // and region 31 at 127.
            r->pDimensionRegions[i]->VelocityUpperLimit = static_cast<std::uint8_t>(4 * i + 3);
        }
        f.Save(file);
        std::vector<std::int16_t> points(kFrames);
        for (int i = 0; i < kWaves; ++i) {
            // Each wave has its own pitch: wave 0 advances 0.01 radians per frame (about 70 Hz),
            // wave 31 0.32 (about 2.2 kHz). The peak of 10000 stays within 16 bits.
            for (unsigned k = 0; k < kFrames; ++k)
                points[k] = static_cast<std::int16_t>(10000.0 * std::sin(0.01 * (i + 1) * k));
            samples[static_cast<std::size_t>(i)]->Write(points.data(), kFrames);
        }
    }

    std::string folder, file;
};

Environment& environment()
{
    // Built on the first call only. The benchmarks call this ahead of their loops, so writing the
    // file is never timed.
    static Environment e;
    return e;
}

LocationPath plain(const std::string& path)
{
    LocationPath p;
    p.fromText(String(path.c_str()), LocationPath::kSlash);
    return p;
}

void BM_GigaProgramOf32DimensionRegions(benchmark::State& state)
{
    Environment& env = environment();
    Sf2File sf2;
    SamplerEngine engine;
    LocationPath program;
    // "Layers" must match the instrument name given in write().
    program.makeGigaItemPath(plain(env.file), nullptr, "Layers", -1, 0);
    std::int32_t zones = 0;
    for (auto _ : state) {
        // A reader of its own each time: the file is read, not answered from memory.
        DlsReader reader(kOn);
        engine.voicePool().setContainerReaders(&sf2, &reader);
        benchmark::DoNotOptimize(GigaImporter::import(engine, 0, program, kOn));
        // Counted before the slot is refreshed below; an empty slot gives 0.
        zones = engine.multi().instrument(0) ? engine.multi().instrument(0)->zoneCount() : 0;
        state.PauseTiming();
        {
            // The inner braces end the suspension before the pool's readers are changed.
            ProcessingSuspension suspension(engine);
            engine.multi().refreshSlot(0);
        }
        // The reader is local to this iteration, so the pool must let go of its address before the
        // closing brace destroys it. That destruction comes after ResumeTiming and is therefore
        // part of the measured time.
        engine.voicePool().setContainerReaders(&sf2, nullptr);
        oslayer::ui::headless::reset();
        state.ResumeTiming();
    }
    // Checks the last iteration's count, so an import that yields too few zones shows as an error
    // and not as a fast time.
    if (zones != kWaves)
        state.SkipWithError(("imported " + std::to_string(zones) + " zones").c_str());
    state.counters["zones"] = zones;
}

void BM_GigaProgramOf32DimensionRegions_PeerReadAndDecode(benchmark::State& state)
{
    Environment& env = environment();
    for (auto _ : state) {
        DlsReader reader(kOn);
        // One read serves all 32 decodes: each SampleData below is pointed at this reader. The
        // paths use the names "v0" to "v31" from write() together with the wave's index.
        benchmark::DoNotOptimize(reader.read(plain(env.file)));
        for (int i = 0; i < kWaves; ++i) {
            LocationPath p;
            p.makeGigaItemPath(plain(env.file), ("v" + std::to_string(i)).c_str(), nullptr, i, -1);
            SampleData s;
            s.dlsReader = &reader;
            benchmark::DoNotOptimize(readGigaSample(s, p, true, kOn));
        }
    }
}

void BM_GigaProgramOf32DimensionRegions_PeerLibgig(benchmark::State& state)
{
    Environment& env = environment();
    for (auto _ : state) {
        // Declared before the gig::File that uses it, so it is destroyed after it.
        RIFF::File riff(env.file);
        gig::File f(&riff);
        gig::Instrument* ins = f.GetFirstInstrument();
        benchmark::DoNotOptimize(ins);
        for (gig::Sample* s = f.GetFirstSample(); s; s = f.GetNextSample())
            benchmark::DoNotOptimize(s->LoadSampleData().pStart);
    }
}

} // namespace

BENCHMARK(BM_GigaProgramOf32DimensionRegions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GigaProgramOf32DimensionRegions_PeerReadAndDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GigaProgramOf32DimensionRegions_PeerLibgig)->Unit(benchmark::kMillisecond);
