// The engine's audio-thread work against the period of a 64-frame block at
// 48 kHz (1.333 ms): the block process with no voice, a note-on in the worst
// case (16 instruments of 4096 groups and 4096 zones that it must all look
// at), and a controller flushed over the same 16 x 4096 idle groups. Each
// prints its share of the block period; the reference beside them clears the
// 32 output channels of one block, the least a block process must do.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace zorvik;

namespace {

constexpr std::int32_t kFrames = 64;
constexpr double kBlockPeriodSeconds = kFrames / 48000.0;

struct Bridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 16; }
    std::int32_t monoOutputCount() const override { return 0; }
};

struct Rig {
    Bridge bridge;
    std::unique_ptr<SamplerEngine> engine;
    std::vector<std::vector<float>> buffers{32, std::vector<float>(kFrames, 0.0f)};
    float* outs[32] = {};

    explicit Rig(std::int32_t groupsAndZones)
    {
        if (!engineHeapExists())
            createEngineHeap();
        engine = std::make_unique<SamplerEngine>();
        engine->setAudioIO(&bridge);
        engine->setSampleRate(48000);
        for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
            Instrument* ins = engine->multi().createSlot(s, 48000.0f, 0.0f, &engine->voicePool(), 0);
            for (std::int32_t g = 1; g < groupsAndZones; ++g)
                ins->addGroup(0, 48000.0f, 0.0f);
            for (std::int32_t z = 0; z < groupsAndZones; ++z) {
                Zone* zone = ins->addZone(z);
                // Every zone is looked at, none matches: the whole walk, no voice.
                zone->lowKey = zone->highKey = 0;
                zone->lowVelocity = 1;
                zone->highVelocity = 127;
            }
            for (std::int32_t g = 0; g < groupsAndZones; ++g) {
                GroupStartCriterion& c = ins->group(g)->startCriteria[0];
                c.mode = GroupStartCriterion::kOnController;
                c.controller = 1;
            }
            ins->markAllZonesChanged();
            ins->present.store(1);
        }
        engine->activate();
        for (int c = 0; c < 32; ++c)
            outs[c] = buffers[c].data();
    }
    ~Rig() { engine->deactivate(); }
};

// Time per iteration as a percentage of the block period (a rate counter,
// inverted: elapsed seconds over iterations x period / 100).
void shareOfBlock(benchmark::State& state)
{
    state.counters["block_pct"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockPeriodSeconds / 100.0,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReferenceClearOutputs(benchmark::State& state)
{
    std::vector<std::vector<float>> buffers(32, std::vector<float>(kFrames, 1.0f));
    for (auto _ : state) {
        for (auto& b : buffers)
            std::memset(b.data(), 0, kFrames * sizeof(float));
        benchmark::ClobberMemory();
    }
    shareOfBlock(state);
}
BENCHMARK(BM_ReferenceClearOutputs);

void BM_ProcessBlockNoVoices(benchmark::State& state)
{
    Rig rig(1);
    for (auto _ : state) {
        rig.engine->runBlock(rig.outs, 32, kFrames, nullptr, 0, nullptr);
        benchmark::ClobberMemory();
    }
    shareOfBlock(state);
}
BENCHMARK(BM_ProcessBlockNoVoices);

void BM_NoteOnWorstCase(benchmark::State& state)
{
    Rig rig(Instrument::kMaxZones);
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.engine->noteOn(1, 60, 100, 0, 0, -1, -1, 0));
    shareOfBlock(state);
}
BENCHMARK(BM_NoteOnWorstCase)->Unit(benchmark::kMicrosecond);

void BM_ControllerFlushOverIdleGroups(benchmark::State& state)
{
    Rig rig(Instrument::kMaxGroups);
    std::uint8_t value = 0;
    for (auto _ : state) {
        rig.engine->handleMidi(0xB0, 1, value++ & 0x7F, 0, 0);
        rig.engine->handleMidi(0x00, 0, 0, 0, 0);
    }
    shareOfBlock(state);
}
BENCHMARK(BM_ControllerFlushOverIdleGroups)->Unit(benchmark::kMicrosecond);

} // namespace
