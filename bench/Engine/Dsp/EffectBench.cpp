// Effect throughput: nanoseconds per stereo frame of each send and insert
// effect over 512-frame blocks of noise, beside a reference kernel in the same
// run: a plain stereo copy-and-scale over the same buffers (the memory traffic
// every effect pays at least).
//
// Counter: time_per_frame, seconds per stereo frame (2.1n = 2.1 ns).

#include "Engine/Dsp/InsertEffects.h"
#include "Engine/Dsp/SendEffects.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace zorvik {
namespace {

// Times effects through two drivers that share one noise source and one counter. Send effects go
// through runSend, which builds the effect from a parameter block and has it read the input
// buffers and write to separate output buffers. Insert effects go through runInsert, which works
// in place on a fresh copy of the noise, after a small lambda has written the effect's settings.
// Both end in report, which turns the iteration count into time per frame, as does the
// copy-and-scale reference.
constexpr int kBlock = 512;

struct Buffers {
    std::vector<float> inL, inR, outL, outR;
    Buffers()
        : inL(kBlock)
        , inR(kBlock)
        , outL(kBlock)
        , outR(kBlock)
    {
        // The fixed seed gives every benchmark the same noise. seed >> 8 leaves 24 bits, which a
        // float holds exactly, so dividing by 8388608 and subtracting 1 yields -1 up to just under
        // 1.
        std::uint32_t seed = 7;
        for (int i = 0; i < kBlock; ++i) {
            seed = seed * 1664525u + 1013904223u;
            inL[i] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
            inR[i] = -0.5f * inL[i];
        }
    }
};

void report(benchmark::State& state)
{
    // Rate and invert together give elapsed time divided by frames: 1000 iterations in 1.024 ms
    // are 512000 frames, so 2 ns. Call this after the loop, when the iteration count is final.
    state.counters["time_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Effect, class Block> void runSend(benchmark::State& state, const Block& block)
{
    auto effect = std::make_unique<Effect>();
    effect->setSampleRate(48000.0f);
    effect->setOutputGain(block.returnLevel);
    // Chosen at compile time: parameter blocks whose effect takes a second argument get 120, the
    // others are applied alone.
    if constexpr (requires { effect->applyParameters(block, 120.0f); })
        effect->applyParameters(block, 120.0f);
    else
        effect->applyParameters(block);
    effect->enabled = true;
    Buffers b;
    // The pointers and frame count are set once and the input is not refilled, so the loop times
    // process() without any copying.
    effect->left = b.inL.data();
    effect->right = b.inR.data();
    effect->outLeft = b.outL.data();
    effect->outRight = b.outR.data();
    effect->setFrameCount(kBlock);
    for (auto _ : state) {
        effect->process();
        benchmark::DoNotOptimize(b.outL.data());
    }
    report(state);
}

template <class Effect, class Prepare> void runInsert(benchmark::State& state, Prepare prepare)
{
    Effect effect;
    effect.setSampleRate(48000.0f);
    effect.executionOrder = 1;
    // Runs after the sample rate is set, so the lambda's values are the last written before the
    // loop.
    prepare(effect);
    Buffers b;
    for (auto _ : state) {
        // Without this refill, each pass would process the previous pass's output. The copy is
        // inside the timed loop, so insert figures include it, as the reference does.
        b.outL = b.inL;
        b.outR = b.inR;
        effect.left = b.outL.data();
        effect.right = b.outR.data();
        effect.setFrameCount(kBlock);
        effect.process();
        benchmark::DoNotOptimize(b.outL.data());
    }
    report(state);
}

void BM_Reference_CopyScale(benchmark::State& state)
{
    Buffers b;
    for (auto _ : state) {
        // A fresh copy also stops the halving from accumulating, which would reach subnormal
        // floats after about 126 passes.
        b.outL = b.inL;
        b.outR = b.inR;
        for (int i = 0; i < kBlock; ++i) {
            b.outL[i] *= 0.5f;
            b.outR[i] *= 0.5f;
        }
        benchmark::DoNotOptimize(b.outL.data());
    }
    report(state);
}
BENCHMARK(BM_Reference_CopyScale);

void BM_Delay(benchmark::State& s)
{
    runSend<DelayEffect>(s, DelayParameters{});
}
void BM_Chorus(benchmark::State& s)
{
    runSend<ChorusEffect>(s, ChorusParameters{});
}
void BM_Flanger(benchmark::State& s)
{
    runSend<FlangerEffect>(s, FlangerParameters{});
}
void BM_Reverb(benchmark::State& s)
{
    runSend<ReverbEffect>(s, ReverbParameters{});
}
void BM_PhaserPortable(benchmark::State& s)
{
    PhaserEffect::setPath(PhaserEffect::Path::Portable);
    runSend<PhaserEffect>(s, PhaserParameters{});
    // The path is static and outlives this benchmark, so it is put back for whatever runs next.
    PhaserEffect::setPath(PhaserEffect::Path::Vectorised);
}
void BM_PhaserVectorised(benchmark::State& s)
{
    PhaserEffect::setPath(PhaserEffect::Path::Vectorised);
    runSend<PhaserEffect>(s, PhaserParameters{});
}
BENCHMARK(BM_PhaserPortable);
BENCHMARK(BM_PhaserVectorised);
BENCHMARK(BM_Delay);
BENCHMARK(BM_Chorus);
BENCHMARK(BM_Flanger);
BENCHMARK(BM_Reverb);

void BM_LoFi(benchmark::State& s)
{
    runInsert<LoFiEffect>(s, [](LoFiEffect& e) {
        e.bits = e.bitsNow = 8.0f;
        e.takeBits(8.0f);
        e.downSample = e.downSampleNow = 11025.0f;
        // 48000 / 11025 is about 4.35, and 4 is its whole part.
        e.holdPeriod = 4;
        e.noiseLevel = e.noiseLevelNow = 0.3f;
        e.noiseColorCoefficient = 0.5f;
    });
}
void BM_Shaper(benchmark::State& s)
{
    runInsert<ShaperEffect>(s, [](ShaperEffect& e) { e.amount = e.amountNow = 0.3f; });
}
void BM_Stereo(benchmark::State& s)
{
    runInsert<StereoEffect>(s, [](StereoEffect& e) { e.amount = e.amountNow = 0.8f; });
}
void BM_Inverter(benchmark::State& s)
{
    runInsert<InverterEffect>(s, [](InverterEffect& e) { e.invertPhase = e.swapChannels = true; });
}
void BM_CompressorClassic(benchmark::State& s)
{
    runInsert<CompressorEffect>(s, [](CompressorEffect& e) {
        e.threshold = 0.2f;
        e.minimumGain = 0.25f;
        e.attackFactor = 0.999;
        e.releaseFactor = 0.9999;
    });
}
void BM_CompressorEnhanced(benchmark::State& s)
{
    runInsert<CompressorEffect>(s, [](CompressorEffect& e) {
        e.model = 1;
        e.threshold = 0.2f;
        e.detectorSpeed = 0.05f;
        e.peakRelease = 0.999f;
        e.curveScale = 10.0f;
    });
}
void BM_DistortionTube(benchmark::State& s)
{
    // Same arguments as the transistor run except the last, so the two figures differ only by that
    // choice.
    runInsert<DistortionEffect>(s, [](DistortionEffect& e) { e.setDrive(0.7f, 0.5f, 0); });
}
void BM_DistortionTransistor(benchmark::State& s)
{
    runInsert<DistortionEffect>(s, [](DistortionEffect& e) { e.setDrive(0.7f, 0.5f, 1); });
}
BENCHMARK(BM_LoFi);
BENCHMARK(BM_Shaper);
BENCHMARK(BM_Stereo);
BENCHMARK(BM_Inverter);
BENCHMARK(BM_CompressorClassic);
BENCHMARK(BM_CompressorEnhanced);
BENCHMARK(BM_DistortionTube);
BENCHMARK(BM_DistortionTransistor);

} // namespace
} // namespace zorvik
