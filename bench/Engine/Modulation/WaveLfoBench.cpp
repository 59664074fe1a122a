// Cost of the rectangle, random and multi-wave LFOs' render operations, in
// nanoseconds per frame, on the path the processor gets (FMA or portable) and
// on the portable one. Beside them a reference kernel: the least work a
// smoothed rectangle applied as a gain can take (phase step, sign, smoothing,
// gain, multiply), as one plain loop without fade or inputs.
#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/LfoRandom.h"
#include "Engine/Modulation/LfoRectangle.h"
#include "Engine/Modulation/ModulatorIsa.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace zorvik {
namespace {

constexpr int kFrames = 512;

// The order is tied to kWaveOpNames, which is indexed by these values, and to the loops in
// waveOps() and waveOpsOnly(), which run from kMultiply to kFullRate. Add an operation to the
// enum, the names and renderOnce() together.
enum WaveOp { kMultiply, kStereo, kCombine32, kAdd32, kAdd1, kFullRate };
const char* const kWaveOpNames[]
    = {"Multiply", "MultiplyStereo", "ControlCombine/32", "ControlAdd/32", "ControlAdd/1", "FullRate"};

// Zeroes the storage first and then constructs the LFO in it, on a cache-line boundary. Placement
// new leaves destruction to the explicit call below.
template <class T> struct WaveSlot {
    alignas(64) unsigned char mem[sizeof(T)];
    T* obj;
    WaveSlot()
    {
        std::memset(mem, 0, sizeof(mem));
        obj = new (mem) T();
    }
    ~WaveSlot() { obj->~T(); }
};

// Common settings for the LFO types without an overload of their own. The trigger comes last, so
// the LFO starts with its settings in place.
template <class L> void configure(L& l)
{
    l.setSampleRate(48000.0f);
    l.setFadeTime(200.0f);
    l.setIntensity(0.7f, false);
    l.setFrequency(5.0f);
    l.setPulseWidth(0.3f);
    l.trigger();
}

// Overload resolution prefers this plain function to the template for an LfoMulti, which also
// needs the levels of its five waves.
void configure(LfoMulti& l)
{
    l.setSampleRate(48000.0f);
    l.setFadeTime(200.0f);
    l.setFrequency(5.0f);
    l.setPulseWidth(0.3f);
    l.setLevels(1.0f, 0.5f, 0.5f, 0.25f, 0.25f);
    l.setIntensity(0.7f, false);
    l.trigger();
}

struct WaveBuffers {
    std::vector<float> a = std::vector<float>(kFrames, 1.0f);
    std::vector<float> b = std::vector<float>(kFrames, 1.0f);
    std::vector<float> c = std::vector<float>(kFrames, 0.0f);
};

void renderOnce(Modulator& m, WaveOp op, WaveBuffers& buf)
{
    // The two multiply operations change the samples in place, so they start from ones on each
    // call; the gains would otherwise build up across iterations. The other operations write to c
    // and skip the fill.
    if (op == kMultiply || op == kStereo) {
        std::fill(buf.a.begin(), buf.a.end(), 1.0f);
        std::fill(buf.b.begin(), buf.b.end(), 1.0f);
    }
    switch (op) {
    case kMultiply:
        m.renderMultiply(buf.a.data(), kFrames);
        break;
    case kStereo: {
        StereoBuffers s{buf.a.data(), buf.b.data()};
        m.renderMultiplyStereo(&s, kFrames);
        break;
    }
    case kCombine32:
        m.renderControlCombine(buf.c.data(), kFrames, 32, true);
        break;
    case kAdd32:
        m.renderControlAdd(buf.c.data(), kFrames, 32, true);
        break;
    case kAdd1:
        m.renderControlAdd(buf.c.data(), kFrames, 1, true);
        break;
    case kFullRate:
        m.renderFullRate(buf.c.data(), kFrames, true);
        break;
    }
}

void perFrame(benchmark::State& state)
{
    // The frames are counted in units of 1e9, so the inverted rate comes out in nanoseconds: a
    // million iterations give 0.512, and over 0.256 s that is a rate of 2, inverted 0.5 ns per
    // frame.
    state.counters["ns_per_frame"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-9,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/// range(0): operation; range(1): 1 for the portable path.
template <class L> void BM_WaveLfo(benchmark::State& state)
{
    const WaveOp op = static_cast<WaveOp>(state.range(0));
    const bool portable = state.range(1) != 0;
    // The switch is global, so its state is kept here and restored after the loop; later
    // benchmarks would otherwise run on whichever path this one chose.
    const bool saved = modulatorFmaEnabled();
    setModulatorFmaEnabled(!portable);
    // Asks for the setting again instead of repeating the argument, so the label names the path
    // that is really in force.
    state.SetLabel(std::string(kWaveOpNames[op]) + (modulatorFmaEnabled() ? " fma" : " portable"));
    WaveSlot<L> slot;
    configure(*slot.obj);
    WaveBuffers buf;
    for (auto _ : state) {
        renderOnce(*slot.obj, op, buf);
        benchmark::DoNotOptimize(buf.a.data());
        benchmark::DoNotOptimize(buf.c.data());
    }
    setModulatorFmaEnabled(saved);
    perFrame(state);
}

/// The same with all three control inputs bound (refreshes every 32 frames).
template <class L> void BM_WaveLfoWithInputs(benchmark::State& state)
{
    const WaveOp op = static_cast<WaveOp>(state.range(0));
    state.SetLabel(kWaveOpNames[op]);
    WaveSlot<L> slot;
    configure(*slot.obj);
    // One value per 32 frames, 512 / 32 = 16 for each input. The LFO is given bare pointers to
    // them, so the vectors must stay alive and keep their size while it renders.
    std::vector<float> rate(16, 0.02f), amount(16, 0.3f), width(16, 0.1f);
    slot.obj->rateNormalised = 0.4f;
    slot.obj->rateControl = rate.data();
    slot.obj->intensityControl = amount.data();
    slot.obj->shapeControl = width.data();
    WaveBuffers buf;
    for (auto _ : state) {
        renderOnce(*slot.obj, op, buf);
        benchmark::DoNotOptimize(buf.a.data());
        benchmark::DoNotOptimize(buf.c.data());
    }
    perFrame(state);
}

/// Reference: a smoothed rectangle multiplied into the samples, nothing else.
void BM_ReferenceSmoothedPulseGain(benchmark::State& state)
{
    std::vector<float> a(kFrames, 1.0f);
    std::uint32_t phase = 0;
    // The phase uses the full 32-bit range as one cycle and wraps by unsigned overflow. 2^32 x 5 /
    // 48000 is about 447392, so this is the 5 Hz at 48 kHz that configure() sets.
    const std::uint32_t inc = 447392;
    float y = -1.0f;
    const float s = 0.05f, depth = 0.35f, half = 0.35f;
    for (auto _ : state) {
        std::fill(a.begin(), a.end(), 1.0f);
        for (int i = 0; i < kFrames; ++i) {
            // Places the top bit of the phase in the sign bit of 1.0f: the first half of the cycle
            // gives +1 and the second half -1, without a branch.
            const float w = std::bit_cast<float>(0x3F800000u | (phase & 0x80000000u));
            phase += inc;
            // Moves y a twentieth of the way to the target per frame: from -1 towards +1 the first
            // step reaches -0.9.
            y += (w - y) * s;
            // Maps y from -1..+1 to a gain from 1 down to 0.3: 1 - (0.35 x 1 + 0.35) = 0.3.
            a[i] *= 1.0f - (depth * y + half);
        }
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(y);
    }
    perFrame(state);
}

// Registers 6 operations x 2 paths = 12 runs per LFO. The order of the pair must match range(0)
// and range(1) in BM_WaveLfo.
void waveOps(benchmark::internal::Benchmark* b)
{
    for (int op = kMultiply; op <= kFullRate; ++op)
        for (int portable : {0, 1})
            b->Args({op, portable});
}

// For the benchmark with bound inputs, which reads one argument and leaves the path switch as it
// finds it.
void waveOpsOnly(benchmark::internal::Benchmark* b)
{
    for (int op = kMultiply; op <= kFullRate; ++op)
        b->Arg(op);
}

BENCHMARK(BM_ReferenceSmoothedPulseGain);
BENCHMARK_TEMPLATE(BM_WaveLfo, LfoRectangle)->Apply(waveOps);
BENCHMARK_TEMPLATE(BM_WaveLfo, LfoRandom)->Apply(waveOps);
BENCHMARK_TEMPLATE(BM_WaveLfo, LfoMulti)->Apply(waveOps);
BENCHMARK_TEMPLATE(BM_WaveLfoWithInputs, LfoRectangle)->Apply(waveOpsOnly);
BENCHMARK_TEMPLATE(BM_WaveLfoWithInputs, LfoRandom)->Apply(waveOpsOnly);
BENCHMARK_TEMPLATE(BM_WaveLfoWithInputs, LfoMulti)->Apply(waveOpsOnly);

} // namespace
} // namespace zorvik
