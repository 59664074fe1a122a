// Cost of the modulators' render operations, in nanoseconds per frame, and of a
// full voice load: 256 voices with 4 modulators each at 48 kHz, as a share of
// one core (the budget is 10 %).
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/LfoSawtooth.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/LfoTriangle.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace zorvik {
namespace {

// Has to stay a multiple of 32: buffers at control rate are sized kChunk / 32, here 16 values.
constexpr int kChunk = 512;

// The values serve as benchmark arguments and as indices into kOpNames, and allOps walks from the
// first to the last. A new operation needs a name at the same position and a case in run.
enum Op { kMultiply, kStereo, kCombine32, kAdd32, kAdd1, kFullRate };
const char* const kOpNames[]
    = {"Multiply", "MultiplyStereo", "ControlCombine/32", "ControlAdd/32", "ControlAdd/1", "FullRate"};

// Keeps a modulator in its own zeroed storage, aligned to 64 bytes, and builds it there with
// placement new. obj points into mem, so a Slot must stay where it was made: a copy would point at
// the other Slot's storage. Containers therefore hold Slots through unique_ptr.
template <class T> struct Slot {
    alignas(64) unsigned char mem[sizeof(T)];
    T* obj;
    Slot()
    {
        std::memset(mem, 0, sizeof(mem));
        obj = new (mem) T();
    }
    // Placement new has no matching delete: the destructor is called by hand, and the storage goes
    // with the Slot.
    ~Slot() { obj->~T(); }
};

// The settings shared by the three LFO types. trigger comes last, so the modulator starts with all
// of them in place.
template <class L> void setUp(L& l)
{
    l.setSampleRate(48000.0f);
    l.setFadeTime(200.0f);
    l.setIntensity(0.7f, false);
    l.setFrequency(5.0f);
    l.trigger();
}

// The envelope's overload, told apart by its second argument. renderStep is 32 where the caller
// asks for one value every 32 frames and 1 where it renders each frame.
void setUp(EnvelopeAhdsr& e, int renderStep)
{
    e.setSampleRate(48000.0f);
    e.setRenderStep(renderStep);
    e.setIntensity(1.0f, false);
    e.setSustain(0.5f);
    e.setAttackCurve(-0.4f);
    e.setAttackTime(5.0f);
    e.setHoldTime(0.0f);
    e.setDecayTime(20000.0f); // a long decay: the envelope keeps moving
    e.setReleaseTime(300.0f);
    e.trigger();
}

struct Buffers {
    std::vector<float> a = std::vector<float>(kChunk, 1.0f);
    std::vector<float> b = std::vector<float>(kChunk, 1.0f);
    std::vector<float> c = std::vector<float>(kChunk, 0.0f);
};

// Runs one operation on one chunk. The refill for the two gain operations lies inside the timed
// loop, so their figures include it; the control operations write to c, which is not refilled.
void run(Modulator& m, Op op, Buffers& buf)
{
    // Fresh gains every call: repeated gains would decay into denormals.
    if (op == kMultiply || op == kStereo) {
        std::fill(buf.a.begin(), buf.a.end(), 1.0f);
        std::fill(buf.b.begin(), buf.b.end(), 1.0f);
    }
    switch (op) {
    case kMultiply:
        m.renderMultiply(buf.a.data(), kChunk);
        break;
    case kStereo: {
        StereoBuffers s{buf.a.data(), buf.b.data()};
        m.renderMultiplyStereo(&s, kChunk);
        break;
    }
    case kCombine32:
        m.renderControlCombine(buf.c.data(), kChunk, 32, true);
        break;
    case kAdd32:
        m.renderControlAdd(buf.c.data(), kChunk, 32, true);
        break;
    case kAdd1:
        m.renderControlAdd(buf.c.data(), kChunk, 1, true);
        break;
    case kFullRate:
        m.renderFullRate(buf.c.data(), kChunk, true);
        break;
    }
}

void report(benchmark::State& state)
{
    // A rate counter is divided by the measured seconds and then inverted, which leaves seconds
    // over value. With frames scaled by 1e-9 the result is nanoseconds per frame: 1000 iterations
    // in 512 microseconds give 5.12e-4 / 5.12e-4 = 1 ns.
    state.counters["ns_per_frame"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * kChunk * 1e-9,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Generating: the modulator computes every frame.
template <class T> void generate(benchmark::State& state, T& m)
{
    const Op op = static_cast<Op>(state.range(0));
    state.SetLabel(kOpNames[op]);
    Buffers buf;
    for (auto _ : state) {
        // Called before every chunk, with the modulator left in its default sync mode; replay
        // below sets linkState by hand instead.
        m.linkSync(0);
        run(m, op, buf);
        benchmark::DoNotOptimize(buf.a.data());
        benchmark::DoNotOptimize(buf.c.data());
    }
    report(state);
}

// Replaying: a copy with several routings replays the values recorded by the
// first render call of its chunk.
template <class T> void replay(benchmark::State& state, T& m)
{
    const Op op = static_cast<Op>(state.range(0));
    state.SetLabel(kOpNames[op]);
    Buffers buf;
    // Both fields are set before linkSync and the first render, since that render has to find them
    // when it records the chunk.
    m.syncMode = kSyncOwn;
    m.multiTarget = true;
    m.linkSync(0);
    m.renderControlAdd(buf.c.data(), kChunk, 1, true); // records
    for (auto _ : state) {
        // Set anew for each iteration, so every run starts in the replaying state whatever the
        // previous one left behind.
        m.linkState = kLinkReplay;
        run(m, op, buf);
        benchmark::DoNotOptimize(buf.a.data());
        benchmark::DoNotOptimize(buf.c.data());
    }
    // Without a replay buffer nothing was recorded and the loop timed something else, so the
    // result is marked as an error instead of passing for a replay figure.
    if (!m.replayBuffer)
        state.SkipWithError("did not replay");
    report(state);
}

void BM_SineGenerate(benchmark::State& state)
{
    Slot<LfoSine> s;
    setUp(*s.obj);
    generate(state, *s.obj);
}

void BM_SineReplay(benchmark::State& state)
{
    Slot<LfoSine> s;
    setUp(*s.obj);
    replay(state, *s.obj);
}

template <class L> void BM_RampGenerate(benchmark::State& state)
{
    Slot<L> s;
    setUp(*s.obj);
    generate(state, *s.obj);
}

void BM_AhdsrGenerate(benchmark::State& state)
{
    Slot<EnvelopeAhdsr> s;
    const Op op = static_cast<Op>(state.range(0));
    // The envelope's step has to agree with the step that run passes: 32 for the two operations
    // with 32 in their names, 1 for the rest.
    setUp(*s.obj, op == kCombine32 || op == kAdd32 ? 32 : 1);
    generate(state, *s.obj);
}

void BM_AhdsrReplay(benchmark::State& state)
{
    Slot<EnvelopeAhdsr> s;
    // The step is 1 for every operation here, because the recording render in replay takes one
    // value per frame.
    setUp(*s.obj, 1);
    replay(state, *s.obj);
}

void allOps(benchmark::internal::Benchmark* b)
{
    // Registers each benchmark once per operation, with the enum value as its argument.
    for (int op = kMultiply; op <= kFullRate; ++op)
        b->Arg(op);
}

BENCHMARK(BM_SineGenerate)->Apply(allOps);
BENCHMARK(BM_SineReplay)->Apply(allOps);
BENCHMARK_TEMPLATE(BM_RampGenerate, LfoSawtooth)->Apply(allOps);
BENCHMARK_TEMPLATE(BM_RampGenerate, LfoTriangle)->Apply(allOps);
BENCHMARK(BM_AhdsrGenerate)->Apply(allOps);
BENCHMARK(BM_AhdsrReplay)->Apply(allOps);

// 256 voices, each with a volume envelope (stereo gain), a filter envelope at
// control rate, a pitch LFO and a filter LFO (control add): one 512-frame
// block per iteration. core_percent is the share of one core that rendering
// at 48 kHz takes.
void BM_Budget256Voices4Modulators(benchmark::State& state)
{
    constexpr int kVoices = 256;
    // Growing these vectors moves only the pointers; the Slots stay put, so their obj pointers
    // remain valid.
    std::vector<std::unique_ptr<Slot<EnvelopeAhdsr>>> amp, filter;
    std::vector<std::unique_ptr<Slot<LfoSine>>> pitch, wobble;
    for (int v = 0; v < kVoices; ++v) {
        amp.push_back(std::make_unique<Slot<EnvelopeAhdsr>>());
        filter.push_back(std::make_unique<Slot<EnvelopeAhdsr>>());
        pitch.push_back(std::make_unique<Slot<LfoSine>>());
        wobble.push_back(std::make_unique<Slot<LfoSine>>());
        setUp(*amp.back()->obj, 1);
        // Step 32 matches the renderControlAdd call in the loop below.
        setUp(*filter.back()->obj, 32);
        setUp(*pitch.back()->obj);
        setUp(*wobble.back()->obj);
        // Spreads the pitch LFOs from 4.00 to 6.55 Hz so that the voices drift apart instead of
        // moving in step. The wobble LFOs keep the 5 Hz from setUp.
        pitch.back()->obj->setFrequency(4.0f + 0.01f * v);
    }
    Buffers buf;
    std::vector<float> pitchFactor(kChunk), cutoff(kChunk / 32);
    StereoBuffers stereo{buf.a.data(), buf.b.data()};
    for (auto _ : state) {
        for (int v = 0; v < kVoices; ++v) {
            Modulator* mods[] = {amp[v]->obj, filter[v]->obj, pitch[v]->obj, wobble[v]->obj};
            // All four modulators of a voice are told about the new block before any of them
            // renders.
            for (Modulator* m : mods) {
                m->markBlockStart();
                m->linkSync(0);
            }
            pitch[v]->obj->renderFullRate(pitchFactor.data(), kChunk, true);
            // The envelope and the LFO after it share the cutoff buffer: the first passes true as
            // its last argument and the second false, so their order matters.
            filter[v]->obj->renderControlAdd(cutoff.data(), kChunk, 32, true);
            wobble[v]->obj->renderControlAdd(cutoff.data(), kChunk, 32, false);
            // Fresh gains for each voice, for the reason given in run: multiplying the same buffer
            // 256 times over would shrink it towards denormals.
            std::fill(buf.a.begin(), buf.a.end(), 0.5f);
            std::fill(buf.b.begin(), buf.b.end(), 0.5f);
            amp[v]->obj->renderMultiplyStereo(&stereo, kChunk);
        }
        benchmark::DoNotOptimize(pitchFactor.data());
        benchmark::DoNotOptimize(cutoff.data());
    }
    const double blockSeconds = static_cast<double>(kChunk) / 48000.0;
    // Inverted as in report, this gives 100 * time / audio time. A block lasts 512 / 48000 s =
    // 10.67 ms, so an iteration of 1.067 ms shows as 10 percent.
    state.counters["core_percent"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * blockSeconds / 100.0,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // One iteration covers 256 * 4 * 512 = 524,288 modulator frames. The gain refills are spread
    // over them too.
    state.counters["ns_per_modulator_frame"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * kVoices * 4 * kChunk * 1e-9,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Budget256Voices4Modulators)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace zorvik

// ---------------------------------------------------------------------------
// Paired figures: the modulators against the reference kernels of
// bench/Engine/Dsp/ReferenceKernels.h, and the voice budget against the same
// voice built from reference kernels, timed alternately block by block in
// one benchmark. Counters: ns_per_frame (ours), reference_ns, ratio.

#include "Engine/Dsp/CutoffFilters.h"
#include "bench/Engine/Dsp/ReferenceKernels.h"

#include <chrono>

namespace zorvik {
namespace {

using Clock = std::chrono::steady_clock;

// Sums the time of each side over all iterations. The braces matter: a duration without an
// initialiser would start with an indeterminate value. A ratio below 1 means that the modulators
// are faster than the reference.
struct PairTimes {
    Clock::duration ours{}, theirs{};
    void report(benchmark::State& state, double frames)
    {
        const double oursNs = std::chrono::duration<double, std::nano>(ours).count() / frames;
        const double refNs = std::chrono::duration<double, std::nano>(theirs).count() / frames;
        state.counters["ns_per_frame"] = oursNs;
        state.counters["reference_ns"] = refNs;
        state.counters["ratio"] = oursNs / refNs;
    }
};

// Runs both sides in turn within every iteration, so a change of clock speed or load on the
// machine touches both about equally. The time that the library itself reports covers the two
// together; only the counters tell them apart.
template <class Ours, class Theirs>
void timePair(benchmark::State& state, Ours&& ours, Theirs&& theirs, double framesPerIteration)
{
    PairTimes t;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ours();
        // One reading ends our span and starts the reference's, so nothing between the two goes
        // uncounted.
        auto t1 = Clock::now();
        theirs();
        auto t2 = Clock::now();
        t.ours += t1 - t0;
        t.theirs += t2 - t1;
    }
    t.report(state, double(state.iterations()) * framesPerIteration);
}

void BM_PairSineValueEvery32(benchmark::State& state)
{
    Slot<LfoSine> s;
    setUp(*s.obj);
    std::vector<float> control(kChunk / 32), wave(kChunk);
    double phase = 0.0;
    // Ours yields 16 values per chunk and the reference all 512, yet both are divided by the 512
    // frames of audio they serve.
    timePair(
        state,
        [&] {
            s.obj->linkSync(0);
            s.obj->renderControlAdd(control.data(), kChunk, 32, true);
            benchmark::DoNotOptimize(control.data());
        },
        [&] {
            // 5.0 / 48000.0 is the phase step per frame for the LFO's 5 Hz at 48 kHz, and 0.7
            // repeats its intensity from setUp.
            reference::referenceSine(wave.data(), kChunk, phase, 5.0 / 48000.0, 0.7f);
            benchmark::DoNotOptimize(wave.data());
        },
        kChunk);
}
BENCHMARK(BM_PairSineValueEvery32);

/// The sine, sawtooth and triangle LFOs as a gain, against the same reference
/// waveform kernel.
template <class L> void BM_PairLfoMultiply(benchmark::State& state)
{
    Slot<L> s;
    setUp(*s.obj);
    std::vector<float> a(kChunk), b(kChunk), wave(kChunk);
    double phase = 0.0;
    timePair(
        state,
        [&] {
            std::fill(a.begin(), a.end(), 1.0f);
            s.obj->linkSync(0);
            s.obj->renderMultiply(a.data(), kChunk);
            benchmark::DoNotOptimize(a.data());
        },
        [&] {
            std::fill(b.begin(), b.end(), 1.0f);
            // With amplitude 0.35 around 0.65 the reference gain swings between 0.30 and 1.00, a
            // depth of 0.7 like the LFO's intensity. The refill to 1 is timed on both sides.
            reference::referenceSine(wave.data(), kChunk, phase, 5.0 / 48000.0, 0.35f);
            for (int i = 0; i < kChunk; ++i)
                b[i] *= 0.65f + wave[i];
            benchmark::DoNotOptimize(b.data());
        },
        kChunk);
}
BENCHMARK_TEMPLATE(BM_PairLfoMultiply, LfoSine);
BENCHMARK_TEMPLATE(BM_PairLfoMultiply, LfoSawtooth);
BENCHMARK_TEMPLATE(BM_PairLfoMultiply, LfoTriangle);

/// The AHDSR against the reference exponential segment. Rows 0 and 1 keep the
/// envelope in its moving stages (it is triggered anew when it reaches the
/// sustain, as the reference restarts its segment), so both sides step a
/// per-frame exponential; rows 2 and 3 let it settle into the sustain, the
/// state of most of a held note.
void BM_PairAhdsr(benchmark::State& state)
{
    // Bit 0 picks the operation and values from 2 up the settled state: 0 moving values, 1 moving
    // multiply, 2 settled values, 3 settled multiply.
    const bool multiply = (state.range(0) & 1) != 0;
    const bool settled = state.range(0) >= 2;
    state.SetLabel(std::string(settled ? "Settled" : "") + (multiply ? "Multiply" : "ValuePerFrame"));
    Slot<EnvelopeAhdsr> s;
    setUp(*s.obj, 1);
    reference::ReferenceSegment segment;
    segment.setRatio(0.99999, kChunk);
    std::vector<float> a(kChunk), b(kChunk);
    if (settled) {
        // Renders whole chunks, untimed, until the envelope reaches the sustain. Like the test in
        // the lambda below, this relies on the stages being numbered in playing order.
        while (s.obj->stage < EnvelopeAhdsr::kSustain)
            s.obj->renderControlAdd(a.data(), kChunk, 1, true);
    }
    timePair(
        state,
        [&] {
            // The retrigger is inside the timed span but comes only when the long decay has ended,
            // so it hardly weighs on the mean.
            if (!settled && s.obj->stage >= EnvelopeAhdsr::kSustain)
                s.obj->trigger();
            s.obj->linkSync(0);
            if (multiply) {
                std::fill(a.begin(), a.end(), 1.0f);
                s.obj->renderMultiply(a.data(), kChunk);
            } else {
                s.obj->renderControlAdd(a.data(), kChunk, 1, true);
            }
            benchmark::DoNotOptimize(a.data());
        },
        [&] {
            // Restarts the segment before it fades to denormals. This happens in all four rows:
            // the reference keeps stepping its exponential even where our envelope has settled.
            if (segment.value < 1e-3f)
                segment.value = 1.0f;
            if (multiply) {
                std::fill(b.begin(), b.end(), 1.0f);
                segment.multiply(b.data(), nullptr, kChunk, 0.5f, 0.5f);
            } else {
                segment.values(b.data(), kChunk, 0.5f, 0.5f);
            }
            benchmark::DoNotOptimize(b.data());
        },
        kChunk);
}
// DenseRange includes both ends, so this gives the four rows.
BENCHMARK(BM_PairAhdsr)->DenseRange(0, 3);

// The voice budget: 256 stereo voices, each with an AHDSR on the amplitude,
// a sine LFO on the cutoff (one value every 32 frames) and a modulated
// four-pole low-pass, one 512-frame block per iteration at 48 kHz. The
// reference voice: a reference exponential segment on the amplitude, the
// vectorised sine at the 16 control points, two reference biquads per
// channel redesigned every 32 frames. core_percent and reference_percent are
// the shares of one core.
void BM_PairBudget256Voices(benchmark::State& state)
{
    constexpr int kVoices = 256;
    // Both voices' state side by side. ref is indexed by channel first and then by filter section.
    // The Slots inside are why voices are held through unique_ptr and not by value.
    struct Voice {
        Slot<EnvelopeAhdsr> amp;
        Slot<LfoSine> lfo;
        Lp4PoleFilter filter;
        reference::ReferenceSegment segment;
        reference::Biquad ref[2][2];
        double phase = 0.0;
    };
    std::vector<std::unique_ptr<Voice>> voices;
    for (int v = 0; v < kVoices; ++v) {
        auto voice = std::make_unique<Voice>();
        setUp(*voice->amp.obj, 1);
        setUp(*voice->lfo.obj);
        voice->lfo.obj->setFrequency(4.0f + 0.01f * v);
        voice->filter.setSampleRate(48000.0f);
        voice->filter.setCutoffResonance(0.6f, 0.4f);
        voice->filter.reset();
        voice->segment.setRatio(0.99999, kChunk);
        voices.push_back(std::move(voice));
    }
    std::vector<float> input(kChunk);
    // A fixed seed gives the same noise in every run. The unsigned product wraps modulo 2^32; the
    // top 24 bits divided by 2^23 lie between 0 and 2, so the samples end up between -0.5 and 0.5.
    std::uint32_t seed = 7;
    for (float& x : input) {
        seed = seed * 1664525u + 1013904223u;
        x = 0.5f * (float(seed >> 8) / 8388608.0f - 1.0f);
    }
    std::vector<float> left(kChunk), right(kChunk), cutoff(kChunk / 32), wave(kChunk / 32);
    PairTimes t;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // All 256 voices of ours run first, then all 256 of the reference, so the two sides
        // alternate once per block and not per voice.
        for (auto& voice : voices) {
            // The filter and the gain work in place, so each voice needs a new copy of the input.
            // The sizes match, so assigning does not allocate, and the reference pays for the same
            // copies.
            left = input;
            right = input;
            LfoSine& lfo = *voice->lfo.obj;
            EnvelopeAhdsr& amp = *voice->amp.obj;
            lfo.markBlockStart();
            lfo.linkSync(0);
            amp.markBlockStart();
            amp.linkSync(0);
            // The cutoff values have to exist before processStereo, which gets at them through the
            // cutoffMod pointer set next. The buffer is shared by all voices and overwritten by
            // the following one.
            lfo.renderControlAdd(cutoff.data(), kChunk, 32, true);
            voice->filter.cutoffMod = cutoff.data();
            voice->filter.processStereo(left.data(), right.data(), kChunk);
            StereoBuffers stereo{left.data(), right.data()};
            amp.renderMultiplyStereo(&stereo, kChunk);
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
        }
        auto t1 = Clock::now();
        for (auto& voice : voices) {
            left = input;
            right = input;
            // Computes only the 16 control points, so the phase step per value is 32 times that of
            // one frame.
            reference::referenceSine(wave.data(), kChunk / 32, voice->phase, 32 * 5.0 / 48000.0, 0.35f);
            for (int p = 0; p < kChunk; p += 32) {
                // Maps a control value to a frequency exponentially, 20 Hz at 0 and 20 kHz at 1.
                // The centre 0.6 matches the cutoff given to our filter and lies near 1262 Hz; a
                // swing of 0.35 either way reaches from about 112 Hz to about 14.2 kHz, below half
                // the sample rate.
                const double hz = 20.0 * std::pow(1000.0, 0.6 + static_cast<double>(wave[p / 32]));
                for (int k = 0; k < 2; ++k) {
                    voice->ref[0][k].designLowpass(hz, 48000.0, k ? 0.54 : 1.31);
                    const reference::Biquad& d = voice->ref[0][k];
                    // The design is computed once, for the left channel, and its five coefficients
                    // are copied to the right. Copying the whole Biquad would also overwrite
                    // whatever else it holds for that channel.
                    voice->ref[1][k].b0 = d.b0, voice->ref[1][k].b1 = d.b1, voice->ref[1][k].b2 = d.b2;
                    voice->ref[1][k].a1 = d.a1, voice->ref[1][k].a2 = d.a2;
                }
                // Filters just the 32 frames that belong to this control point, before the next
                // turn redesigns the sections.
                reference::biquads<2>(voice->ref[0], left.data() + p, 32);
                reference::biquads<2>(voice->ref[1], right.data() + p, 32);
            }
            if (voice->segment.value < 1e-3f)
                voice->segment.value = 1.0f;
            voice->segment.multiply(left.data(), right.data(), kChunk, 0.5f, 0.5f);
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
        }
        auto t2 = Clock::now();
        t.ours += t1 - t0;
        t.theirs += t2 - t1;
    }
    // The audio time of all iterations in nanoseconds, about 10.67 million per block; each side's
    // total is set against it.
    const double blockNs
        = static_cast<double>(kChunk) / 48000.0 * 1e9 * static_cast<double>(state.iterations());
    state.counters["core_percent"]
        = 100.0 * std::chrono::duration<double, std::nano>(t.ours).count() / blockNs;
    state.counters["reference_percent"]
        = 100.0 * std::chrono::duration<double, std::nano>(t.theirs).count() / blockNs;
    // Both totals are counts of the same clock's ticks, so they divide without conversion.
    state.counters["ratio"] = static_cast<double>(t.ours.count()) / static_cast<double>(t.theirs.count());
}
BENCHMARK(BM_PairBudget256Voices)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace zorvik
