// What the modulators of the typical voice cost per voice and 64-frame block,
// one row per modulator, each beside a reference that does the same job in
// the plainest vectorised form: 256 voices, each with an amplitude AHDSR
// multiplying the block (one value per frame), a filter AHDSR and a sine LFO
// adding to the cutoff control (one value per 32 frames) and a settled bend
// source on pitch, every one framed per block as a voice frames it
// (markBlockStart, linkSync). The objects of one voice lie apart from those
// of the next, as in the voices' own memory. Rows and reference alternate in
// paired rounds on this thread's CPU clock; medians of the rounds. A last
// row, outside the sum, takes the amplitude AHDSR once it holds its sustain,
// where a long note spends most of its time.
//
//   build/bench/bin/bench_engine_modulation --benchmark_filter=voiceModulatorsPerBlock
#include "bench/Engine/Dsp/ReferenceKernels.h"
#include "bench/PairedRounds.h"

#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/LfoSine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <vector>
#include <xmmintrin.h>

namespace zorvik {
namespace {

// One round covers 400 blocks of 256 voices, 102400 voice blocks, and paired() divides by that
// product. Changing either constant changes the length of a round but not the unit of the result.
constexpr int kVoices = 256;
// Must stay a multiple of 32: the control rows use a step of 32, and Rig::control holds exactly
// kFrames / 32 = 2 values.
constexpr int kFrames = 64;
constexpr int kBlocksPerRound = 400;
constexpr int kRounds = 15;

// One voice's modulators in a block of their own, padded apart like a voice.
struct alignas(64) VoiceMods {
    // Raw storage for five objects, each beginning on its own cache line so that no two of them
    // share one. The constructor clears each array before it builds the object inside it; the
    // reverse order would destroy what was built.
    alignas(64) unsigned char ampMemory[sizeof(EnvelopeAhdsr)];
    alignas(64) unsigned char filterMemory[sizeof(EnvelopeAhdsr)];
    alignas(64) unsigned char lfoMemory[sizeof(LfoSine)];
    alignas(64) unsigned char bendMemory[sizeof(ExternalModSource)];
    alignas(64) unsigned char sustainMemory[sizeof(EnvelopeAhdsr)];
    // These pointers lead into the arrays above and own no heap memory.
    EnvelopeAhdsr* amp = nullptr;
    EnvelopeAhdsr* sustained = nullptr;
    EnvelopeAhdsr* filter = nullptr;
    LfoSine* lfo = nullptr;
    ExternalModSource* bend = nullptr;
    // Shared by the references of the amplitude and the filter rows, so the second of them carries
    // on from the value the first one left.
    reference::ReferenceSegment segment;
    double phase = 0.0;

    explicit VoiceMods(int i)
    {
        std::memset(ampMemory, 0, sizeof ampMemory);
        std::memset(filterMemory, 0, sizeof filterMemory);
        std::memset(lfoMemory, 0, sizeof lfoMemory);
        std::memset(bendMemory, 0, sizeof bendMemory);
        std::memset(sustainMemory, 0, sizeof sustainMemory);
        amp = new (ampMemory) EnvelopeAhdsr();
        amp->setSampleRate(48000.0f);
        // Has to agree with how the rows render: step 1 for the envelopes that multiply single
        // samples, 32 for the filter envelope and the LFO, whose control calls pass 32.
        amp->setRenderStep(1);
        amp->setIntensity(1.0f, false);
        amp->setSustain(0.5f);
        amp->setAttackTime(5.0f);
        amp->setHoldTime(0.0f);
        // The decay is very long beside the attack, because one run of the row already moves the
        // envelope on by 400 x 64 = 25600 frames, about 0.53 s at 48 kHz. Adding the index gives
        // each voice a slightly different slope, from 20000 to 20255.
        amp->setDecayTime(20000.0f + static_cast<float>(i));
        amp->setReleaseTime(300.0f);
        amp->trigger();
        filter = new (filterMemory) EnvelopeAhdsr();
        filter->setSampleRate(48000.0f);
        filter->setRenderStep(32);
        filter->setIntensity(0.3f, false);
        filter->setSustain(0.4f);
        filter->setAttackTime(20.0f);
        filter->setHoldTime(0.0f);
        filter->setDecayTime(15000.0f);
        filter->setReleaseTime(300.0f);
        filter->trigger();
        lfo = new (lfoMemory) LfoSine();
        lfo->setSampleRate(48000.0f);
        lfo->setRenderStep(32);
        lfo->setFadeTime(0.0f);
        lfo->setIntensity(0.2f, false);
        // Spreads the voices from 5.00 Hz to 7.55 Hz, so their LFOs drift apart in phase instead
        // of moving in step.
        lfo->setFrequency(5.0f + 0.01f * static_cast<float>(i));
        lfo->trigger();
        sustained = new (sustainMemory) EnvelopeAhdsr();
        sustained->setSampleRate(48000.0f);
        sustained->setRenderStep(1);
        sustained->setIntensity(1.0f, false);
        sustained->setSustain(0.5f);
        sustained->setAttackTime(1.0f);
        sustained->setHoldTime(0.0f);
        sustained->setDecayTime(2.0f);
        sustained->setReleaseTime(300.0f);
        sustained->trigger();
        float settle[kFrames];
        // Runs the short attack and decay out before anything is timed: 8 x 64 = 512 frames, about
        // 10.7 ms at 48 kHz. The samples only serve as a target and are thrown away.
        for (int b = 0; b < 8; ++b) {
            std::fill(settle, settle + kFrames, 1.0f);
            sustained->renderMultiply(settle, kFrames);
        }
        bend = new (bendMemory) ExternalModSource();
        bend->setSampleRate(48000.0f);
        bend->setIntensity(2.0f / 12.0f, false);
        bend->trigger();
        segment.setRatio(0.99999, kFrames);
    }
    // The objects were built in byte arrays, whose own destruction does nothing for them, so each
    // destructor is called here.
    ~VoiceMods()
    {
        amp->~EnvelopeAhdsr();
        sustained->~EnvelopeAhdsr();
        filter->~EnvelopeAhdsr();
        lfo->~LfoSine();
        bend->~ExternalModSource();
    }
    // A copy would hold pointers into the memory of its source, and both would then destroy the
    // same objects.
    VoiceMods(const VoiceMods&) = delete;
    VoiceMods& operator=(const VoiceMods&) = delete;
};

// State shared by all the rows. Each voice has a heap allocation of its own, while the output
// buffers are common to all voices, so the memory that changes from voice to voice is that of the
// modulators.
struct Rig {
    std::vector<std::unique_ptr<VoiceMods>> voices;
    std::vector<float> block = std::vector<float>(kFrames, 0.5f);
    float control[kFrames / 32] = {};
    float sink = 0.0f;

    Rig()
    {
        for (int i = 0; i < kVoices; ++i)
            voices.push_back(std::make_unique<VoiceMods>(i));
    }

    // Goes through all voices for one block before the next block starts, as an engine would. A
    // voice's objects are therefore touched once per block, with 255 other voices in between, and
    // the cost of fetching them from cache is part of the result.
    template <class F> void rounds(F&& perVoice)
    {
        for (int b = 0; b < kBlocksPerRound; ++b)
            for (auto& v : voices)
                perVoice(*v);
        benchmark::DoNotOptimize(block.data());
        benchmark::DoNotOptimize(control);
    }
};

/// ns per voice and block of two alternating workloads.
std::pair<double, double> paired(const std::function<void()>& ours, const std::function<void()>& reference)
{
    // One run of each workload whose time is not taken, so that code and data have been touched
    // before the paired rounds begin.
    ours();
    reference();
    const auto [a, b] = bench::pairedRounds(ours, reference, kRounds);
    // Turns seconds per round into nanoseconds per voice and block: 1e9 / 102400 is about 9766, so
    // a round of 1 ms means 9.77 ns. The std::function call happens once per round and hardly
    // weighs in that.
    const double perBlock = 1e9 / (static_cast<double>(kBlocksPerRound) * kVoices);
    return {a * perBlock, b * perBlock};
}

void voiceModulatorsPerBlock(benchmark::State& state)
{
    const unsigned saved = _mm_getcsr();
    // Sets flush-to-zero (0x8000) and denormals-are-zero (0x0040) for this thread. The shared
    // block is multiplied over and over without a refill, so its samples sink towards zero, and
    // subnormal values on the way could slow the arithmetic and distort the timings.
    _mm_setcsr(saved | 0x8040u);
    Rig rig;
    // Runs before each modulator render inside the timed work, so the rows include the per-block
    // framing; the references have no counterpart to it.
    auto framed = [](Modulator& m) {
        m.markBlockStart();
        m.linkSync(0);
    };
    struct Row {
        const char* name;
        const char* reference;
        std::pair<double, double> ns;
    };
    std::vector<Row> rows;
    for (auto _ : state) {
        // The order of the rows below matters: the printing code adds up indices 0 to 3 and shows
        // index 4 on its own.
        rows.clear();
        rows.push_back({"amplitude AHDSR, multiply, 64 values", "exponential segment, multiply",
            paired(
                [&] {
                    rig.rounds([&](VoiceMods& v) {
                        framed(*v.amp);
                        v.amp->renderMultiply(rig.block.data(), kFrames);
                    });
                },
                [&] {
                    rig.rounds([&](VoiceMods& v) {
                        v.segment.multiply(rig.block.data(), nullptr, kFrames, 0.5f, 0.5f);
                        // Restarts the decaying segment at one before it fades away, so the
                        // reference keeps multiplying by gains of ordinary size. The filter
                        // reference does the same.
                        if (v.segment.value < 1e-3f)
                            v.segment.value = 1.0f;
                    });
                })});
        rows.push_back({"filter AHDSR, control add, 2 values", "exponential segment, 2 values",
            paired(
                [&] {
                    rig.rounds([&](VoiceMods& v) {
                        framed(*v.filter);
                        v.filter->renderControlAdd(rig.control, kFrames, 32, true);
                    });
                },
                [&] {
                    rig.rounds([&](VoiceMods& v) {
                        v.segment.values(rig.control, kFrames / 32, 0.3f, 0.1f);
                        if (v.segment.value < 1e-3f)
                            v.segment.value = 1.0f;
                    });
                })});
        rows.push_back({"sine LFO, control add, 2 values", "vectorised sine, 2 values",
            paired(
                [&] {
                    rig.rounds([&](VoiceMods& v) {
                        framed(*v.lfo);
                        v.lfo->renderControlAdd(rig.control, kFrames, 32, false);
                    });
                },
                [&] {
                    rig.rounds([&](VoiceMods& v) {
                        // The phase step is that of 5 Hz at 48 kHz with values 32 frames apart: 32
                        // x 5 / 48000, about 0.00333 cycles.
                        reference::referenceSine(
                            rig.control, kFrames / 32, v.phase, 32 * 5.0 / 48000.0, 0.2f);
                    });
                })});
        rows.push_back({"bend source, settled", "one ratio polynomial",
            paired(
                [&] {
                    rig.rounds([&](VoiceMods& v) {
                        framed(*v.bend);
                        rig.sink += v.bend->settledPitchFactor();
                    });
                },
                [&] {
                    rig.rounds([&](VoiceMods& v) {
                        // The cubic series of 2^intensity. An intensity of 2/12 gives x = 0.1155
                        // and a factor of about 1.1225, the ratio of two semitones.
                        const float x = v.bend->intensity * 0.6931472f;
                        rig.sink += 1.0f + x * (1.0f + x * (0.5f + x * 0.16666667f));
                    });
                })});
        rows.push_back({"amplitude AHDSR at sustain, multiply, 64 values", "constant gain, multiply",
            paired(
                [&] {
                    rig.rounds([&](VoiceMods& v) {
                        framed(*v.sustained);
                        v.sustained->renderMultiply(rig.block.data(), kFrames);
                    });
                },
                [&] {
                    rig.rounds([&](VoiceMods& v) {
                        // The gain is worked out from a field of the voice, so it is read for each
                        // voice and is not a constant known at compile time.
                        const float g = static_cast<float>(v.phase) * 0.5f + 0.5f;
                        float* const x = rig.block.data();
                        for (int i = 0; i < kFrames; ++i)
                            x[i] *= g;
                    });
                })});
        benchmark::DoNotOptimize(rig.sink);
    }
    // The control register belongs to the thread and outlives this function, so the caller's
    // setting is put back.
    _mm_setcsr(saved);
    std::printf("\n| Modulator, 64-frame block | ns per voice and block | reference | ns | ratio |\n"
                "|---|---|---|---|---|\n");
    double ours = 0.0, theirs = 0.0;
    // Sums the four modulators of the typical voice. A ratio above one means the modulator costs
    // more than its reference: 30 ns against 20 ns prints 1.50x.
    for (std::size_t i = 0; i < 4; ++i) {
        const Row& r = rows[i];
        std::printf("| %s | %.1f | %s | %.1f | %.2fx |\n", r.name, r.ns.first, r.reference, r.ns.second,
            r.ns.first / r.ns.second);
        ours += r.ns.first;
        theirs += r.ns.second;
    }
    std::printf("| all four | %.1f | all four references | %.1f | %.2fx |\n", ours, theirs, ours / theirs);
    const Row& r = rows[4];
    std::printf("| %s | %.1f | %s | %.1f | %.2fx |\n", r.name, r.ns.first, r.reference, r.ns.second,
        r.ns.first / r.ns.second);
    std::fflush(stdout);
}
// Fixed at one iteration because the body repeats its own rounds; left to choose, the library
// could run the whole table several times over.
BENCHMARK(voiceModulatorsPerBlock)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace zorvik
