// An instrument's own effects per 512-frame stereo block: the insert chain
// with six effects in place (distortion, compressor, shaper, lo-fi, stereo,
// inverter), and the four send effects fed from the instrument's mix through
// the block process's send step. Each reports nanoseconds per frame; the
// reference beside them scales both channels in place once, the least any
// effect pass costs.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace zorvik;

namespace {

// Times one 512-frame stereo block through an instrument's insert effects and through its send
// effects, beside a plain scaling of both channels. All three take their input from signal() and
// report through perFrame, so the figures compare directly. The insert benchmark drives an
// Instrument on its own, while the send benchmark sets up an engine with bridge, sample rate, slot
// and activation before it calls processInstrumentSends.
constexpr std::int32_t kFrames = 512;

// Fixed answers in place of an audio device: no load and one stereo output, which matches the two
// channel pointers the send benchmark passes.
struct Bridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 1; }
    std::int32_t monoOutputCount() const override { return 0; }
};

// The inverted rate is elapsed time divided by the value given here, and 1e-9 turns seconds into
// nanoseconds. With 1000 iterations in 1 ms the value is 0.000512, and 0.001 / 0.000512 gives
// about 1.95 ns per frame.
void perFrame(benchmark::State& state)
{
    state.counters["ns_per_frame"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-9,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A sine of peak 0.5 that advances 0.05 radians per frame, so a block holds about four cycles.
// Each call returns the same samples, which makes left and right equal.
std::vector<float> signal()
{
    std::vector<float> x(kFrames);
    for (std::int32_t i = 0; i < kFrames; ++i)
        x[static_cast<std::size_t>(i)] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    return x;
}

void BM_ReferenceScaleInPlace(benchmark::State& state)
{
    std::vector<float> left = signal(), right = signal();
    for (auto _ : state) {
        for (std::int32_t i = 0; i < kFrames; ++i) {
            left[static_cast<std::size_t>(i)] *= 0.999f;
            right[static_cast<std::size_t>(i)] *= 0.999f;
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    perFrame(state);
}
BENCHMARK(BM_ReferenceScaleInPlace);

void BM_InstrumentInsertChain(benchmark::State& state)
{
    if (!engineHeapExists())
        createEngineHeap();
    auto ins = std::make_unique<Instrument>();
    InstrumentInserts& r = ins->inserts;
    // The six effects get distinct positions from 1 to 6, in the order they are set up here.
    r.distortion.executionOrder = 1;
    r.distortion.drive = 0.4f;
    r.distortion.damping = 0.2f;
    r.compressor.executionOrder = 2;
    r.compressor.threshold = 0.2f;
    r.compressor.ratio = 0.5f;
    r.compressor.attack = 5.0f;
    r.compressor.release = 100.0f;
    r.compressor.model = static_cast<std::int32_t>(state.range(0));
    r.shaper.executionOrder = 3;
    r.shaper.shape = 0.3f;
    r.loFi.executionOrder = 4;
    r.loFi.bits = 12.0f;
    r.loFi.downSample = 22050.0f;
    r.stereo.executionOrder = 5;
    r.stereo.spread = 0.5f;
    r.inverter.executionOrder = 6;
    r.inverter.panorama = true;
    // Runs once the settings are complete and before the first block; effect state then carries
    // over from pass to pass.
    ins->resetInsertEffects(48000.0f);
    const std::vector<float> source = signal();
    std::vector<float> left = source, right = source;
    float* buffers[2] = {left.data(), right.data()};
    for (auto _ : state) {
        state.PauseTiming();
        // The chain works in place, so its input is restored untimed. Source and target have equal
        // sizes, so the assignment reuses the storage and the pointers in buffers stay valid.
        left = source;
        right = source;
        state.ResumeTiming();
        ins->process(buffers, kFrames);
        benchmark::DoNotOptimize(left.data());
    }
    perFrame(state);
}
// Argument: the compressor model (0 classic, 1 enhanced).
BENCHMARK(BM_InstrumentInsertChain)->Arg(0)->Arg(1);

void BM_InstrumentSends(benchmark::State& state)
{
    if (!engineHeapExists())
        createEngineHeap();
    // Declared before the engine, which keeps a pointer to it, so that it is destroyed after the
    // engine.
    Bridge bridge;
    auto engine = std::make_unique<SamplerEngine>();
    engine->setAudioIO(&bridge);
    engine->setSampleRate(48000);
    Instrument* ins = engine->multi().createSlot(0, 48000.0f, 0.0f, &engine->voicePool(), 0);
    ins->present.store(1);
    InstrumentSendSettings& s = ins->sendSettings;
    s.delay.on = s.chorus.on = s.flanger.on = s.reverb.on = true;
    engine->touchInstrument(0, false);
    engine->activate();
    const std::vector<float> source = signal();
    // The block process does not run here, so the test signal is put straight into both channels
    // of slot 0 as the instrument's mix.
    std::copy(source.begin(), source.end(), engine->instrumentBuffer(0, 0));
    std::copy(source.begin(), source.end(), engine->instrumentBuffer(0, 1));
    std::vector<float> left(kFrames), right(kFrames);
    float* outs[2] = {left.data(), right.data()};
    for (auto _ : state) {
        processInstrumentSends(*engine, outs, kFrames);
        benchmark::DoNotOptimize(left.data());
    }
    perFrame(state);
    engine->deactivate();
}
BENCHMARK(BM_InstrumentSends);

} // namespace
