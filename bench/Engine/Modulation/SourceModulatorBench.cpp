// Cost of the render operations of the glide, the external source, the
// envelope follower and the step modulator, in nanoseconds per frame of a
// 512-frame chunk, each beside two reference kernels measured in the same
// run: a plain gain multiply and the ratio polynomial over a chunk (the
// compiler vectorises both).
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/ModulatorVariant.h"
#include "Engine/Modulation/StepModulator.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace zorvik {
namespace {

// Both the buffers and the per-frame figure depend on this length. It is a multiple of 32, so the
// control operations, called with a step of 32, cover 512 / 32 = 16 steps per chunk.
constexpr int kChunk = 512;

// These values double as benchmark arguments: modes() registers the run from kMultiply to
// kFullRate, and each benchmark casts range(0) back. A new operation must lie inside that run and
// needs a case in render().
enum Mode { kMultiply, kStereo, kCombine32, kAdd32, kFullRate };

// Builds T by placement new in storage aligned to a 64-byte cache line. The bytes are cleared
// before construction, since clearing them afterwards would wipe the finished object. obj points
// into this same struct, so a Slot has to stay where it was built.
template <class T> struct Slot {
    alignas(64) unsigned char mem[sizeof(T)];
    T* obj;
    Slot()
    {
        std::memset(mem, 0, sizeof(mem));
        obj = new (mem) T();
    }
    // Placement new has no matching delete, so the destructor is called by hand; the storage goes
    // away with the Slot.
    ~Slot() { obj->~T(); }
};

struct Buffers {
    std::vector<float> a = std::vector<float>(kChunk, 1.0f);
    std::vector<float> b = std::vector<float>(kChunk, 1.0f);
    std::vector<float> c = std::vector<float>(kChunk, 0.0f);
    std::vector<float> input = std::vector<float>(kChunk);
    Buffers()
    {
        // A sine of peak 0.8 that advances 0.37 radians per frame, about 17 frames per period, so
        // the input swings through both signs some 30 times in a chunk.
        for (int i = 0; i < kChunk; ++i)
            input[static_cast<std::size_t>(i)] = 0.8f * std::sin(static_cast<float>(i) * 0.37f);
    }
};

void render(Modulator& m, Mode mode, Buffers& buf)
{
    switch (mode) {
    case kMultiply:
        // Refilled before each multiply because the operation works in place: gains below one
        // would otherwise pile up from chunk to chunk and shrink the samples towards zero. The
        // fill is part of the measured time.
        std::fill(buf.a.begin(), buf.a.end(), 1.0f);
        m.renderMultiply(buf.a.data(), kChunk);
        break;
    case kStereo: {
        std::fill(buf.a.begin(), buf.a.end(), 1.0f);
        std::fill(buf.b.begin(), buf.b.end(), 1.0f);
        const StereoBuffers s{buf.a.data(), buf.b.data()};
        m.renderMultiplyStereo(&s, kChunk);
        break;
    }
    case kCombine32:
        m.renderControlCombine(buf.c.data(), kChunk, 32, true);
        break;
    case kAdd32:
        m.renderControlAdd(buf.c.data(), kChunk, 32, true);
        break;
    case kFullRate:
        m.renderFullRate(buf.a.data(), kChunk, true);
        break;
    }
    benchmark::DoNotOptimize(buf.a.data());
    benchmark::DoNotOptimize(buf.c.data());
}

void finish(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * kChunk);
    // kIsRate divides the frame count by the elapsed time and kInvert turns the result over,
    // giving time per frame: 1000 iterations are 512000 frames, and 1 ms for them comes to about
    // 1.95 ns each.
    state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kChunk,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SourceGlide(benchmark::State& state)
{
    Slot<GlideModulator> g;
    g.obj->setSampleRate(48000.0f);
    g.obj->setIntensity(1.0f, false);
    g.obj->timeMode = true;
    g.obj->glideTime = 10000.0f; // ramping all the time
    g.obj->start(48, 60);
    Buffers buf;
    const auto mode = static_cast<Mode>(state.range(0));
    for (auto _ : state) {
        // Starts the glide again as soon as less than one chunk is left on the countdown, so that
        // no render begins with fewer than 512 counts to go. The test itself is inside the timed
        // loop.
        if (g.obj->countdown < kChunk)
            g.obj->start(48, 60);
        render(*g.obj, mode, buf);
    }
    finish(state);
}

void BM_SourceExternal(benchmark::State& state)
{
    Slot<ExternalModSource> e;
    e.obj->setSampleRate(48000.0f);
    e.obj->bipolar = 1;
    e.obj->setIntensity(1.0f / 6.0f, false);
    e.obj->smoothingTime = 250.0f;
    // The smoothing fields are written directly, so the coefficient is stored by hand as well,
    // after the sample rate and the smoothing time are in place.
    e.obj->smoothingCoefficient = e.obj->coefficientFor(1);
    Buffers buf;
    const auto mode = static_cast<Mode>(state.range(0));
    float target = 0.3f;
    for (auto _ : state) {
        target = -target; // a moving wheel: never the steady case
        e.obj->targetValue = target;
        // Cleared together with the new target, which jumps between -0.3 and 0.3, so each chunk
        // starts out marked as unsettled.
        e.obj->settled = false;
        render(*e.obj, mode, buf);
    }
    finish(state);
}

void BM_SourceFollower(benchmark::State& state)
{
    Slot<EnvelopeFollower> f;
    f.obj->setSampleRate(48000.0f);
    f.obj->gain = 1.0f;
    f.obj->setIntensity(0.8f, false);
    Buffers buf;
    const auto mode = static_cast<Mode>(state.range(0));
    for (auto _ : state) {
        f.obj->setInputBuffer(buf.input.data());
        render(*f.obj, mode, buf);
    }
    finish(state);
}

void BM_SourceStep(benchmark::State& state)
{
    // The step modulator renders only outside this program's variant.
    modulator_variant::setForTesting(1);
    Slot<StepModulator> s;
    s.obj->setSampleRate(48000.0f);
    s.obj->setNumSteps(8);
    s.obj->setSingleTrigger(false);
    s.obj->setFrequency(8.0f);
    s.obj->setIntensity(0.9f, false);
    // The values cycle through -1, 0 and 1, so neighbouring steps differ: -1, 0, 1, -1, 0, 1, -1,
    // 0.
    for (int i = 0; i < 8; ++i)
        s.obj->setStepValue(i, static_cast<float>(i % 3) - 1.0f);
    Buffers buf;
    const auto mode = static_cast<Mode>(state.range(0));
    for (auto _ : state)
        render(*s.obj, mode, buf);
    finish(state);
    // The variant is shared beyond this function, so it goes back to 0 once the last render is
    // done; benchmarks that run later would otherwise inherit 1.
    modulator_variant::setForTesting(0);
}

/// Reference: a constant gain multiplied into a chunk.
void BM_SourceReferenceMultiply(benchmark::State& state)
{
    Buffers buf;
    float g = 0.999f;
    for (auto _ : state) {
        float* a = buf.a.data();
        for (int i = 0; i < kChunk; ++i)
            a[i] *= g;
        // Alternates between 0.999 and about 1.001001, so two successive chunks nearly cancel and
        // the samples stay close to one however many iterations run.
        g = 1.0f / g;
        benchmark::DoNotOptimize(a);
    }
    finish(state);
}

/// Reference: the ratio polynomial of every frame of a chunk, vectorised.
void BM_SourceReferenceRatioPolynomial(benchmark::State& state)
{
    Buffers buf;
    const float c[5] = {0.5f, 0.16666667f, 0.041666668f, 0.008333334f, 0.0013888889f};
    for (auto _ : state) {
        const float* in = buf.input.data();
        float* out = buf.a.data();
        for (int i = 0; i < kChunk; ++i) {
            const float y = in[i] * 0.6931472f;
            // The series of e^y up to the sixth power, nested so that each power costs one
            // multiply and one add. With y = x ln 2 it approximates 2^x: an input of 0.5 gives y =
            // 0.34657 and a result of about 1.4142.
            out[i] = 1.0f + y * (1.0f + y * (c[0] + y * (c[1] + y * (c[2] + y * (c[3] + y * c[4])))));
        }
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}

void modes(benchmark::internal::Benchmark* b)
{
    b->ArgName("mode");
    for (int m = kMultiply; m <= kFullRate; ++m)
        b->Arg(m);
}

BENCHMARK(BM_SourceReferenceMultiply);
BENCHMARK(BM_SourceReferenceRatioPolynomial);
BENCHMARK(BM_SourceGlide)->Apply(modes);
BENCHMARK(BM_SourceExternal)->Apply(modes);
BENCHMARK(BM_SourceFollower)->Apply(modes);
BENCHMARK(BM_SourceStep)->Apply(modes);

} // namespace
} // namespace zorvik
