// Voice filter throughput: nanoseconds per frame for each filter class,
// mono and stereo (the render path's state replay and history swap), settled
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
    int sections;  // recursive sections per sample (first-order counted as one)
};

const ClassEntry kClasses[] = {
    {kLp1Pole, "lp1pole", 1}, {kHp1Pole, "hp1pole", 1}, {kLp2Pole, "lp2pole", 1}, {kHp2Pole, "hp2pole", 1},
    {kBp2Pole, "bp2pole", 2}, {kLp4Pole, "lp4pole", 2}, {kHp4Pole, "hp4pole", 2}, {kBp4Pole, "bp4pole", 2},
    {kBr4Pole, "br4pole", 2}, {kLp6Pole, "lp6pole", 3},
};

std::unique_ptr<VoiceFilter> make(int cls)
{
    switch (cls) {
    case kLp1Pole: return std::make_unique<Lp1PoleFilter>();
    case kHp1Pole: return std::make_unique<Hp1PoleFilter>();
    case kLp2Pole: return std::make_unique<Lp2PoleFilter>();
    case kHp2Pole: return std::make_unique<Hp2PoleFilter>();
    case kBp2Pole: return std::make_unique<Bp2PoleFilter>();
    case kLp4Pole: return std::make_unique<Lp4PoleFilter>();
    case kHp4Pole: return std::make_unique<Hp4PoleFilter>();
    case kBp4Pole: return std::make_unique<Bp4PoleFilter>();
    case kBr4Pole: return std::make_unique<Br4PoleFilter>();
    default: return std::make_unique<Lp6PoleFilter>();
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
            FilterState saved;
            f.getState(&saved);
            f.process(left.data(), kChunk);
            f.setState(&saved);
            f.swapHistory();
            f.process(right.data(), kChunk);
            f.swapHistory();
            benchmark::DoNotOptimize(right.data());
        } else {
            f.process(left.data(), kChunk);
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    const double frames = double(state.iterations()) * kChunk;
    state.counters["time_per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const double channels = stereo ? 2.0 : 1.0;
    const double ghz = benchmark::CPUInfo::Get().cycles_per_second * 1e-9;
    state.counters["cycles_per_section_sample"] = benchmark::Counter(
        frames * channels * entry.sections / ghz * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (stereo)
        state.counters["voices_per_core_48k"] =
            benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate);
    setFilterKernelPath(FilterKernelPath::Portable);
}

const int kRegistered = [] {
    for (const ClassEntry& e : kClasses)
        for (int stereo = 0; stereo < 2; ++stereo)
            for (int modulated = 0; modulated < 2; ++modulated)
                for (int p = 0; p < 2; ++p) {
                    FilterKernelPath path = p ? FilterKernelPath::Vectorised : FilterKernelPath::Portable;
                    std::string name = std::string("Filter/") + e.name + (stereo ? "/stereo" : "/mono") +
                                       (modulated ? "/modulated" : "/settled") + (p ? "/vectorised" : "/portable");
                    benchmark::RegisterBenchmark(name.c_str(), runFilter, e, stereo != 0, modulated != 0, path);
                }
    return 0;
}();

} // namespace
} // namespace zorvik
