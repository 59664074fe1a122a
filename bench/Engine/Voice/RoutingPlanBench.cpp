// The typical full voice of the throughput table with its routings walked
// through the flat list the voice start builds, beside the same voices walking
// every modulator's table (the reference), in paired rounds on this thread's
// CPU clock; and the fixed cost per voice and block of each, fitted through
// 64- and 512-frame blocks.
//
//   build/bench/bin/bench_engine_voice_render --benchmark_filter=routingPlanPaired
#include "bench/Engine/Voice/VoiceBenchRig.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace zorvik {
namespace {

using namespace voicebench;

/// ns per voice-frame of the flat list and of the table walk at `block`.
std::pair<double, double> pairedRow(int block)
{
    constexpr int kRounds = 21;
    ZorvikVoices listed(2, true);
    ZorvikVoices walked(2, true);
    for (Voice& v : walked.set.voices)
        v.routingPlan.clear();
    listed.run(block);
    walked.run(block);
    const auto [a, b] = pairedRounds([&] { listed.run(block); }, [&] { walked.run(block); }, kRounds);
    const double perVoiceFrame = 1e9 / (static_cast<double>(kFramesPerRound) * kVoices);
    return {a * perVoiceFrame, b * perVoiceFrame};
}

void routingPlanPaired(benchmark::State& state)
{
    ensureQuietEngineHeap();
    for (auto _ : state) {
        const auto r64 = pairedRow(64);
        const auto r512 = pairedRow(512);
        std::printf("\n| Full voice 24-bit | flat routing list | table walk (reference) | ratio |\n"
                    "|---|---|---|---|\n");
        std::printf("| 64-frame blocks | %.3g ns/voice-frame | %.3g | %.3fx the time |\n", r64.first,
            r64.second, r64.first / r64.second);
        std::printf("| 512-frame blocks | %.3g ns/voice-frame | %.3g | %.3fx the time |\n", r512.first,
            r512.second, r512.first / r512.second);
        std::printf("| per voice and block, 64-frame blocks | %.0f ns | %.0f ns | saved %.0f ns |\n",
            r64.first * 64.0, r64.second * 64.0, (r64.second - r64.first) * 64.0);
        std::printf("| fixed cost per voice and block (64/512 fit) | %.0f ns | %.0f ns | |\n",
            fixedCost(r64.first, r512.first), fixedCost(r64.second, r512.second));
        std::fflush(stdout);
    }
}
BENCHMARK(routingPlanPaired)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace zorvik
