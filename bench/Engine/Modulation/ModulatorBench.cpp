// Cost of the modulators' render operations, in nanoseconds per frame, and of a
// full voice load: 256 voices with 4 modulators each at 48 kHz, as a share of
// one core (the budget is 10 %).
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/LfoSine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zorvik {
namespace {

constexpr int kChunk = 512;

enum Op { kMultiply, kStereo, kCombine32, kAdd32, kAdd1, kFullRate };
const char* const kOpNames[] = {"Multiply", "MultiplyStereo", "ControlCombine/32", "ControlAdd/32",
                                 "ControlAdd/1", "FullRate"};

template <class T>
struct Slot {
    alignas(64) unsigned char mem[sizeof(T)];
    T* obj;
    Slot()
    {
        std::memset(mem, 0, sizeof(mem));
        obj = new (mem) T();
    }
    ~Slot() { obj->~T(); }
};

void setUp(LfoSine& l)
{
    l.setSampleRate(48000.0f);
    l.setFadeTime(200.0f);
    l.setIntensity(0.7f, false);
    l.setFrequency(5.0f);
    l.trigger();
}

void setUp(EnvelopeAhdsr& e, int renderStep)
{
    e.setSampleRate(48000.0f);
    e.setRenderStep(renderStep);
    e.setIntensity(1.0f, false);
    e.setSustain(0.5f);
    e.setAttackCurve(-0.4f);
    e.setAttackTime(5.0f);
    e.setHoldTime(0.0f);
    e.setDecayTime(20000.0f);   // a long decay: the envelope keeps moving
    e.setReleaseTime(300.0f);
    e.trigger();
}

struct Buffers {
    std::vector<float> a = std::vector<float>(kChunk, 1.0f);
    std::vector<float> b = std::vector<float>(kChunk, 1.0f);
    std::vector<float> c = std::vector<float>(kChunk, 0.0f);
};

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
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kChunk * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Generating: the modulator computes every frame.
template <class T>
void generate(benchmark::State& state, T& m)
{
    const Op op = static_cast<Op>(state.range(0));
    state.SetLabel(kOpNames[op]);
    Buffers buf;
    for (auto _ : state) {
        m.linkSync(0);
        run(m, op, buf);
        benchmark::DoNotOptimize(buf.a.data());
        benchmark::DoNotOptimize(buf.c.data());
    }
    report(state);
}

// Replaying: a copy with several routings replays the values recorded by the
// first render call of its chunk.
template <class T>
void replay(benchmark::State& state, T& m)
{
    const Op op = static_cast<Op>(state.range(0));
    state.SetLabel(kOpNames[op]);
    Buffers buf;
    m.syncMode = kSyncOwn;
    m.multiTarget = true;
    m.linkSync(0);
    m.renderControlAdd(buf.c.data(), kChunk, 1, true);   // records
    for (auto _ : state) {
        m.linkState = kLinkReplay;
        run(m, op, buf);
        benchmark::DoNotOptimize(buf.a.data());
        benchmark::DoNotOptimize(buf.c.data());
    }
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

void BM_AhdsrGenerate(benchmark::State& state)
{
    Slot<EnvelopeAhdsr> s;
    const Op op = static_cast<Op>(state.range(0));
    setUp(*s.obj, op == kCombine32 || op == kAdd32 ? 32 : 1);
    generate(state, *s.obj);
}

void BM_AhdsrReplay(benchmark::State& state)
{
    Slot<EnvelopeAhdsr> s;
    setUp(*s.obj, 1);
    replay(state, *s.obj);
}

void allOps(benchmark::internal::Benchmark* b)
{
    for (int op = kMultiply; op <= kFullRate; ++op)
        b->Arg(op);
}

BENCHMARK(BM_SineGenerate)->Apply(allOps);
BENCHMARK(BM_SineReplay)->Apply(allOps);
BENCHMARK(BM_AhdsrGenerate)->Apply(allOps);
BENCHMARK(BM_AhdsrReplay)->Apply(allOps);

// 256 voices, each with a volume envelope (stereo gain), a filter envelope at
// control rate, a pitch LFO and a filter LFO (control add): one 512-frame
// block per iteration. core_percent is the share of one core that rendering
// at 48 kHz takes.
void BM_Budget256Voices4Modulators(benchmark::State& state)
{
    constexpr int kVoices = 256;
    std::vector<std::unique_ptr<Slot<EnvelopeAhdsr>>> amp, filter;
    std::vector<std::unique_ptr<Slot<LfoSine>>> pitch, wobble;
    for (int v = 0; v < kVoices; ++v) {
        amp.push_back(std::make_unique<Slot<EnvelopeAhdsr>>());
        filter.push_back(std::make_unique<Slot<EnvelopeAhdsr>>());
        pitch.push_back(std::make_unique<Slot<LfoSine>>());
        wobble.push_back(std::make_unique<Slot<LfoSine>>());
        setUp(*amp.back()->obj, 1);
        setUp(*filter.back()->obj, 32);
        setUp(*pitch.back()->obj);
        setUp(*wobble.back()->obj);
        pitch.back()->obj->setFrequency(4.0f + 0.01f * v);
    }
    Buffers buf;
    std::vector<float> pitchFactor(kChunk), cutoff(kChunk / 32);
    StereoBuffers stereo{buf.a.data(), buf.b.data()};
    for (auto _ : state) {
        for (int v = 0; v < kVoices; ++v) {
            Modulator* mods[] = {amp[v]->obj, filter[v]->obj, pitch[v]->obj, wobble[v]->obj};
            for (Modulator* m : mods) {
                m->markBlockStart();
                m->linkSync(0);
            }
            pitch[v]->obj->renderFullRate(pitchFactor.data(), kChunk, true);
            filter[v]->obj->renderControlAdd(cutoff.data(), kChunk, 32, true);
            wobble[v]->obj->renderControlAdd(cutoff.data(), kChunk, 32, false);
            std::fill(buf.a.begin(), buf.a.end(), 0.5f);
            std::fill(buf.b.begin(), buf.b.end(), 0.5f);
            amp[v]->obj->renderMultiplyStereo(&stereo, kChunk);
        }
        benchmark::DoNotOptimize(pitchFactor.data());
        benchmark::DoNotOptimize(cutoff.data());
    }
    const double blockSeconds = static_cast<double>(kChunk) / 48000.0;
    state.counters["core_percent"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * blockSeconds / 100.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns_per_modulator_frame"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kVoices * 4 * kChunk * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Budget256Voices4Modulators)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace zorvik
