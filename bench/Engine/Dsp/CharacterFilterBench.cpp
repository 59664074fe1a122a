// Throughput of the phaser, vowel, sample-and-hold, versatile and equaliser
// filters: nanoseconds per frame of a stereo voice (processStereo, 512-frame
// chunks), settled and modulated (a control value every 32 frames), with the
// reference biquads of ReferenceKernels.h timed alternately in the same
// benchmark over the same input. The reference runs as many textbook
// sections per channel as the class runs recursive stages of comparable
// work (the phaser's four first-order stages count as two sections, the
// versatile filter's three state-variable stages as three).
//
// Counters:
//   ns_per_frame   ours, per stereo frame
//   reference_ns   the reference sections, per stereo frame
//   ratio          ours / reference
// The phaser and versatile filters are measured on both of their stereo
// loops (portable, and packed when the processor allows it).

#include "Engine/Dsp/CharacterFilters.h"
#include "Engine/Dsp/FilterSelection.h"
#include "bench/Engine/Dsp/ReferenceKernels.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zorvik {
namespace {

struct Entry {
    int setting;
    const char* name;
    int sections;
    bool hasPackedPath;
};

const Entry kEntries[] = {
    {11, "phaser", 2, true},
    {12, "vowelA", 2, false},
    {13, "vowelB", 2, false},
    {14, "sampleAndHold", 2, false},
    {15, "versatile", 3, true},
    {16, "eq1band", 1, false},
    {17, "eq2band", 2, false},
    {18, "eq3band", 3, false},
};

std::unique_ptr<VoiceFilter> make(int setting)
{
    std::unique_ptr<VoiceFilter> f;
    switch (setting) {
    case 11:
        f = std::make_unique<PhaserFilter>();
        break;
    case 12:
        f = std::make_unique<VowelAFilter>();
        break;
    case 13:
        f = std::make_unique<VowelBFilter>();
        break;
    case 14:
        f = std::make_unique<SampleAndHoldFilter>();
        break;
    case 15:
        f = std::make_unique<VersatileFilter>();
        break;
    case 16:
        f = std::make_unique<Eq1BandFilter>();
        break;
    case 17:
        f = std::make_unique<Eq2BandFilter>();
        break;
    default:
        f = std::make_unique<Eq3BandFilter>();
        break;
    }
    f->setSampleRate(48000.0f);
    FilterParameters p;
    p.type = setting;
    p.cutoff = 0.6f;
    p.resonance = 0.5f;
    p.shiftB = p.shiftC = 0.2f;
    p.bypA = p.bypB = p.bypC = 1.0f;
    p.typeB = 0.5f;
    p.gain_1 = 2.0f;
    p.gain_2 = 0.5f;
    p.gain_3 = 1.5f;
    applyParameters(&p, f.get());
    f->reset();
    return f;
}

void attach(VoiceFilter& f, const float* control, bool on)
{
    if (auto* c = dynamic_cast<CutoffFilter*>(&f)) {
        c->cutoffMod = on ? control : nullptr;
        c->resonanceMod = on ? control : nullptr;
    }
    if (auto* eq = dynamic_cast<EqFilter*>(&f))
        for (EqBand& b : eq->bands) {
            b.bandFreqMod = on ? control : nullptr;
            b.bandGainMod = on ? control : nullptr;
        }
}

void run(benchmark::State& state, Entry entry, bool modulated, CharacterFilterPath path)
{
    constexpr int kChunk = 512;
    setCharacterFilterPath(path);
    auto filter = make(entry.setting);
    float control[16];
    for (int i = 0; i < 16; ++i)
        control[i] = 0.04f * float(i % 5) - 0.08f;
    attach(*filter, control, modulated);
    reference::Biquad ref[2][3];
    for (auto& channel : ref)
        for (int k = 0; k < entry.sections; ++k)
            channel[k].designLowpass(1000.0 * (k + 1), 48000.0, 0.9);
    std::vector<float> input(kChunk), left(kChunk), right(kChunk);
    std::uint32_t seed = 1;
    for (float& v : input) {
        seed = seed * 1664525u + 1013904223u;
        v = 0.5f * (float(seed >> 8) / 8388608.0f - 1.0f);
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        left = input;
        right = input;
        const auto t0 = Clock::now();
        filter->processStereo(left.data(), right.data(), kChunk);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        left = input;
        right = input;
        const auto t2 = Clock::now();
        for (int p = 0; p < kChunk; p += 32) {
            if (modulated)
                for (int k = 0; k < entry.sections; ++k) {
                    ref[0][k].designLowpass(1000.0 * (k + 1) * (1.0 + control[p / 32]), 48000.0, 0.9);
                    ref[1][k].b0 = ref[0][k].b0, ref[1][k].b1 = ref[0][k].b1, ref[1][k].b2 = ref[0][k].b2;
                    ref[1][k].a1 = ref[0][k].a1, ref[1][k].a2 = ref[0][k].a2;
                }
            for (int ch = 0; ch < 2; ++ch) {
                float* io = (ch ? right.data() : left.data()) + p;
                switch (entry.sections) {
                case 1:
                    reference::biquads<1>(ref[ch], io, 32);
                    break;
                case 2:
                    reference::biquads<2>(ref[ch], io, 32);
                    break;
                default:
                    reference::biquads<3>(ref[ch], io, 32);
                    break;
                }
            }
        }
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        ours += t1 - t0;
        theirs += t3 - t2;
    }
    const double frames = double(state.iterations()) * kChunk;
    const double oursNs = std::chrono::duration<double, std::nano>(ours).count() / frames;
    const double refNs = std::chrono::duration<double, std::nano>(theirs).count() / frames;
    state.counters["ns_per_frame"] = oursNs;
    state.counters["reference_ns"] = refNs;
    state.counters["ratio"] = oursNs / refNs;
    setCharacterFilterPath(CharacterFilterPath::Vectorised);
}

const int kRegistered = [] {
    for (const Entry& e : kEntries)
        for (int modulated = 0; modulated < 2; ++modulated)
            for (int p = 0; p < (e.hasPackedPath ? 2 : 1); ++p) {
                const auto path = p ? CharacterFilterPath::Vectorised : CharacterFilterPath::Portable;
                std::string name = std::string("CharacterFilter/") + e.name
                    + (modulated ? "/modulated" : "/settled")
                    + (e.hasPackedPath ? (p ? "/packed" : "/portable") : "");
                benchmark::RegisterBenchmark(name.c_str(), run, e, modulated != 0, path);
            }
    return 0;
}();

} // namespace
} // namespace zorvik
