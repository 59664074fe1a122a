// Voice filter throughput: nanoseconds per frame for each filter class,
// mono and stereo (processStereo, which equals the render path's state replay
// and history swap and designs each update once for both channels), settled
// (fixed coefficients) and modulated (cutoff and resonance control buffers,
// a new design every 32 frames), with the portable and the vectorised loops.
//
// Counters (Google Benchmark prints inverted rates with an "s" suffix and
// rates with "/s"; read the numbers):
//   time_per_frame             seconds per frame (2.1n = 2.1 ns)
//   cycles_per_section_sample  at the nominal clock the library reports; the
//                              feedback recursion of one section bounds a
//                              filter at a few cycles per section and sample
//   voices_per_core_48k        stereo voices one core can filter in real time
//                              at 48 kHz (filter alone)

#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Dsp/FilterKernels.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace zorvik {
namespace {

struct ClassEntry {
    int moduleClass;
    const char* name;
    int sections; // recursive sections per sample (first-order counted as one)
};

const ClassEntry kClasses[] = {
    {kLp1Pole, "lp1pole", 1},
    {kHp1Pole, "hp1pole", 1},
    {kLp2Pole, "lp2pole", 1},
    {kHp2Pole, "hp2pole", 1},
    {kBp2Pole, "bp2pole", 2},
    {kLp4Pole, "lp4pole", 2},
    {kHp4Pole, "hp4pole", 2},
    {kBp4Pole, "bp4pole", 2},
    {kBr4Pole, "br4pole", 2},
    {kLp6Pole, "lp6pole", 3},
};

std::unique_ptr<VoiceFilter> make(int cls)
{
    switch (cls) {
    case kLp1Pole:
        return std::make_unique<Lp1PoleFilter>();
    case kHp1Pole:
        return std::make_unique<Hp1PoleFilter>();
    case kLp2Pole:
        return std::make_unique<Lp2PoleFilter>();
    case kHp2Pole:
        return std::make_unique<Hp2PoleFilter>();
    case kBp2Pole:
        return std::make_unique<Bp2PoleFilter>();
    case kLp4Pole:
        return std::make_unique<Lp4PoleFilter>();
    case kHp4Pole:
        return std::make_unique<Hp4PoleFilter>();
    case kBp4Pole:
        return std::make_unique<Bp4PoleFilter>();
    case kBr4Pole:
        return std::make_unique<Br4PoleFilter>();
    default:
        return std::make_unique<Lp6PoleFilter>();
    }
}

void runFilter(benchmark::State& state, ClassEntry entry, bool stereo, bool modulated, FilterKernelPath path)
{
    setFilterKernelPath(path);
    constexpr int kChunk = 512;
    auto filter = make(entry.moduleClass);
    auto& f = static_cast<CutoffFilter&>(*filter);
    f.setSampleRate(48000.0f);
    f.setCutoffResonance(0.6f, 0.5f);
    f.reset();
    float cutoffMod[16], resonanceMod[16];
    for (int i = 0; i < 16; ++i) {
        cutoffMod[i] = 0.2f * float(i % 5) - 0.4f;
        resonanceMod[i] = 0.05f * float(i % 7);
    }
    std::vector<float> input(kChunk), left(kChunk), right(kChunk);
    std::uint32_t seed = 1;
    for (float& v : input) {
        seed = seed * 1664525u + 1013904223u;
        v = 0.5f * (float(seed >> 8) / 8388608.0f - 1.0f);
    }
    for (auto _ : state) {
        left = input;
        f.cutoffMod = modulated ? cutoffMod : nullptr;
        f.resonanceMod = modulated ? resonanceMod : nullptr;
        if (stereo) {
            right = input;
            f.processStereo(left.data(), right.data(), kChunk);
            benchmark::DoNotOptimize(right.data());
        } else {
            f.process(left.data(), kChunk);
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    const double frames = double(state.iterations()) * kChunk;
    state.counters["time_per_frame"]
        = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const double channels = stereo ? 2.0 : 1.0;
    const double ghz = benchmark::CPUInfo::Get().cycles_per_second * 1e-9;
    state.counters["cycles_per_section_sample"]
        = benchmark::Counter(frames * channels * entry.sections / ghz * 1e-9,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (stereo)
        state.counters["voices_per_core_48k"]
            = benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate);
    setFilterKernelPath(FilterKernelPath::Portable);
}

const int kRegistered = [] {
    for (const ClassEntry& e : kClasses)
        for (int stereo = 0; stereo < 2; ++stereo)
            for (int modulated = 0; modulated < 2; ++modulated)
                for (int p = 0; p < 2; ++p) {
                    FilterKernelPath path = p ? FilterKernelPath::Vectorised : FilterKernelPath::Portable;
                    std::string name = std::string("Filter/") + e.name + (stereo ? "/stereo" : "/mono")
                        + (modulated ? "/modulated" : "/settled") + (p ? "/vectorised" : "/portable");
                    benchmark::RegisterBenchmark(
                        name.c_str(), runFilter, e, stereo != 0, modulated != 0, path);
                }
    return 0;
}();

// Eight voices' four-pole low-passes over one chunk: side by side in the
// lanes of the series kernel (processLanes), beside the same filters one
// after the other (process). time_per_voice_frame is the figure to compare.
// lanes-ymm holds the lanes at four per register where AVX-512 would take
// all eight in one (the same form elsewhere). The voices are at their own
// phases of the update grid, or (together) at one phase, as voices started
// together are: their runs then switch at the same samples.
void lanesFilter(benchmark::State& state, bool modulated, int form, int chunk, bool together)
{
    const bool lanes = form != 0;
    setFilterKernelPath(FilterKernelPath::Vectorised);
    allowLaneKernelsAvx512(form != 2);
    constexpr int kVoices = 8;
    std::vector<Lp4PoleFilter> filters(kVoices);
    const auto length = static_cast<std::size_t>(chunk);
    std::vector<std::vector<float>> io(kVoices, std::vector<float>(length));
    std::vector<float> input(length);
    std::uint32_t seed = 1;
    for (float& v : input) {
        seed = seed * 1664525u + 1013904223u;
        v = 0.5f * (float(seed >> 8) / 8388608.0f - 1.0f);
    }
    float cutoffMod[kVoices][16];
    Lp4PoleFilter* pointers[kVoices];
    float* samples[kVoices];
    int frames[kVoices];
    for (int v = 0; v < kVoices; ++v) {
        Lp4PoleFilter& f = filters[std::size_t(v)];
        f.setSampleRate(48000.0f);
        f.setCutoffResonance(0.5f + 0.03f * float(v), 0.4f);
        f.sampleCounter = together ? 0u : std::uint32_t(5 * v);
        for (int i = 0; i < 16; ++i)
            cutoffMod[v][i] = 0.1f * float((i + v) % 5) - 0.2f;
        pointers[v] = &f;
        samples[v] = io[std::size_t(v)].data();
        frames[v] = chunk;
    }
    for (auto _ : state) {
        for (int v = 0; v < kVoices; ++v) {
            io[std::size_t(v)] = input;
            filters[std::size_t(v)].cutoffMod = modulated ? cutoffMod[v] : nullptr;
        }
        if (lanes) {
            Lp4PoleFilter::processLanes(pointers, samples, frames, kVoices);
        } else {
            for (int v = 0; v < kVoices; ++v)
                filters[std::size_t(v)].process(samples[v], chunk);
        }
        benchmark::DoNotOptimize(samples[0]);
        benchmark::ClobberMemory();
    }
    state.counters["time_per_voice_frame"] = benchmark::Counter(double(state.iterations()) * chunk * kVoices,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    allowLaneKernelsAvx512(true);
    setFilterKernelPath(FilterKernelPath::Portable);
}

const int kLanesRegistered = [] {
    const char* forms[] = {"/one-by-one", "/lanes", "/lanes-ymm"};
    const char* states[] = {"settled", "modulated", "modulated-together"};
    for (int chunk : {64, 512})
        for (int st = 0; st < 3; ++st)
            for (int form = 0; form < 3; ++form) {
                const std::string name
                    = std::string("Lanes/lp4pole/") + std::to_string(chunk) + "/" + states[st] + forms[form];
                benchmark::RegisterBenchmark(name.c_str(), lanesFilter, st != 0, form, chunk, st == 2);
            }
    return 0;
}();

// The four-pole low-pass designs alone: `points` update points of moving
// cutoffs and resonances through designLanes (two lanes with the portable
// loops, four in the AVX registers with the vectorised ones), beside
// design() one point after the other, and through designLanesByLane (the
// designs of voices in step, lane-major). time_per_design is the figure.
void designs(benchmark::State& state, int points, int form)
{
    setFilterKernelPath(form == 1 ? FilterKernelPath::Portable : FilterKernelPath::Vectorised);
    Lp4PoleFilter f;
    f.setSampleRate(48000.0f);
    const auto size = static_cast<std::size_t>(points);
    std::vector<float> c(size), r(size);
    std::vector<float> table(size * Lp4PoleFilter::kCoefficientWords), gains(size);
    for (int k = 0; k < points; ++k) {
        c[std::size_t(k)] = 0.3f + 0.04f * float(k % 11);
        r[std::size_t(k)] = 0.2f + 0.05f * float(k % 7);
    }
    for (auto _ : state) {
        if (form == 0) {
            for (int k = 0; k < points; ++k) {
                f.design(c[std::size_t(k)], r[std::size_t(k)]);
                benchmark::DoNotOptimize(f.coefficients);
            }
        } else if (form == 3) {
            f.designLanesByLane(c.data(), r.data(), points, table.data(), gains.data());
        } else {
            f.designLanes(c.data(), r.data(), points, table.data(), gains.data());
        }
        benchmark::DoNotOptimize(table.data());
        benchmark::ClobberMemory();
        c[0] += 1e-7f; // a new design every time
    }
    state.counters["time_per_design"] = benchmark::Counter(
        double(state.iterations()) * points, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    setFilterKernelPath(FilterKernelPath::Portable);
}

const int kDesignsRegistered = [] {
    const char* forms[] = {"one-by-one", "lanes-portable", "lanes-vectorised", "by-lane"};
    for (int points : {2, 8, 16})
        for (int form = 0; form < 4; ++form) {
            if (form == 3 && points % 8 != 0)
                continue; // whole groups of eight only
            const std::string name
                = std::string("Designs/lp4pole/") + std::to_string(points) + "/" + forms[form];
            benchmark::RegisterBenchmark(name.c_str(), designs, points, form);
        }
    return 0;
}();

} // namespace
} // namespace zorvik

// ---------------------------------------------------------------------------
// Paired figures: the engine's filter and the reference biquads of
// ReferenceKernels.h over the same input, timed alternately block by block
// in one benchmark, so load on the machine hits both alike. Counters:
//   ns_per_sample      ours, per sample and channel
//   reference_ns       the reference, per sample and channel
//   ratio              ours / reference (targets: 2-pole settled <= 1.2,
//                      modulated <= 1.5; 4-pole <= 1.3 / <= 1.6)

#include "bench/Engine/Dsp/ReferenceKernels.h"

#include <chrono>

namespace zorvik {
namespace {

// Cutoff of the control value v (normalised) in hertz for the reference
// design: the same sweep the engine's curve covers, roughly.
double referenceHz(float v)
{
    const double c = v < 0.0f ? 0.0 : (v > 1.0f ? 1.0 : static_cast<double>(v));
    return 20.0 * std::pow(1000.0, c);
}

void pairFilter(benchmark::State& state, int cls, int sections, bool stereo, bool modulated)
{
    constexpr int kChunk = 512;
    setFilterKernelPath(
        filterKernelsVectorised() ? FilterKernelPath::Vectorised : FilterKernelPath::Portable);
    auto filter = make(cls);
    auto& f = static_cast<CutoffFilter&>(*filter);
    f.setSampleRate(48000.0f);
    f.setCutoffResonance(0.6f, 0.5f);
    f.reset();
    float cutoffMod[16];
    for (int i = 0; i < 16; ++i)
        cutoffMod[i] = 0.2f * float(i % 5) - 0.4f;
    f.cutoffMod = modulated ? cutoffMod : nullptr;
    reference::Biquad ref[2][2];
    for (auto& channel : ref)
        for (int k = 0; k < sections; ++k)
            channel[k].designLowpass(referenceHz(0.6f), 48000.0, k ? 0.54 : 1.31);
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
        auto t0 = Clock::now();
        if (stereo)
            f.processStereo(left.data(), right.data(), kChunk);
        else
            f.process(left.data(), kChunk);
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        left = input;
        right = input;
        auto t2 = Clock::now();
        for (int p = 0; p < kChunk; p += 32) {
            if (modulated)
                for (int k = 0; k < sections; ++k) {
                    ref[0][k].designLowpass(referenceHz(0.6f + cutoffMod[p / 32]), 48000.0, k ? 0.54 : 1.31);
                    const reference::Biquad& d = ref[0][k];
                    ref[1][k].b0 = d.b0, ref[1][k].b1 = d.b1, ref[1][k].b2 = d.b2;
                    ref[1][k].a1 = d.a1, ref[1][k].a2 = d.a2;
                }
            if (sections == 1) {
                reference::biquads<1>(ref[0], left.data() + p, 32);
                if (stereo)
                    reference::biquads<1>(ref[1], right.data() + p, 32);
            } else {
                reference::biquads<2>(ref[0], left.data() + p, 32);
                if (stereo)
                    reference::biquads<2>(ref[1], right.data() + p, 32);
            }
        }
        auto t3 = Clock::now();
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        ours += t1 - t0;
        theirs += t3 - t2;
    }
    const double samples = double(state.iterations()) * kChunk * (stereo ? 2 : 1);
    const double oursNs = std::chrono::duration<double, std::nano>(ours).count() / samples;
    const double refNs = std::chrono::duration<double, std::nano>(theirs).count() / samples;
    state.counters["ns_per_sample"] = oursNs;
    state.counters["reference_ns"] = refNs;
    state.counters["ratio"] = oursNs / refNs;
    setFilterKernelPath(FilterKernelPath::Portable);
}

const int kPairsRegistered = [] {
    struct Pair {
        const char* name;
        int cls, sections;
        bool stereo, modulated;
    };
    const Pair pairs[] = {
        {"Pair/lp2pole/mono/settled", kLp2Pole, 1, false, false},
        {"Pair/lp2pole/mono/modulated", kLp2Pole, 1, false, true},
        {"Pair/lp4pole/mono/settled", kLp4Pole, 2, false, false},
        {"Pair/lp4pole/mono/modulated", kLp4Pole, 2, false, true},
        {"Pair/lp4pole/stereo/modulated", kLp4Pole, 2, true, true},
    };
    for (const Pair& p : pairs)
        benchmark::RegisterBenchmark(p.name, pairFilter, p.cls, p.sections, p.stereo, p.modulated);
    return 0;
}();

} // namespace
} // namespace zorvik
