// The block process with 256 full voices, as the audio host runs it
// (SamplerEngine::runBlock): one
// instrument whose group plays a looped 24-bit tone through the 4-pole
// low-pass, with an amplitude AHDSR on volume, a filter AHDSR (control rate)
// and a sine LFO on the cutoff; 256 notes held. The engine renders through
// the program's render path (one voice at a time and the batch renderer).
//
//   build/bench/bin/bench_engine_core --benchmark_filter=blockProcessFit
//
// prints ns per voice-frame at 64- and 512-frame blocks and the fixed cost
// per voice and block fitted through the two (the time of one voice's block
// is a + b x frames). The two block sizes run in alternating rounds on the
// same engine and this thread's CPU clock, so a busy machine slows both
// alike; the median of the rounds is taken. The reference beside it is the
// same fit of the block process with the voices' render left out (the
// engine's own per-voice bookkeeping alone).
//
//   build/bench/bin/bench_engine_core --benchmark_filter=blockProcessPhases
//
// sets the same voices started at different frames of a block beside those
// started together (live notes start anywhere; the filters' design updates
// then fall on different frames);
//
//   build/bench/bin/bench_engine_core --benchmark_filter=blockProcessAssignments
//
// sets the same voices with a new instrument's default velocity, key and
// pitch bend assignments (half the channels bent, every bend settled) beside
// the voices without them, as the program's audio host plays them;
//
//   build/bench/bin/bench_engine_core --benchmark_filter=blockProcess256
//
// runs 64-frame blocks for a profiler;
//
//   valgrind --tool=callgrind build/bench/bin/bench_engine_core --benchmark_filter=blockProcessCounted
//
// runs exactly 256 blocks of 64 frames after the rig's warm-up, so that two
// builds' instruction and cache-miss counts compare block for block;
//
//   build/bench/bin/bench_engine_core --benchmark_filter=blockProcessDigest
//
// prints a digest of the rig's output bits over blocks of 64 and 512 frames,
// notes started together and at different frames, so that a change meant to
// leave the sound as it is can be checked bit for bit against the build
// before it.
#include "bench/Engine/Core/EngineVoiceRig.h"
#include "bench/PairedRounds.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace zorvik;

namespace {

constexpr std::int32_t kRate = enginebench::kRigRate;
constexpr std::int32_t kVoices = 256;
constexpr std::int32_t kFramesPerRound = 8192;
constexpr int kRounds = 15;

/// 256 held notes of the full voice in a running engine.
struct VoiceBlockRig : enginebench::EngineVoiceRig {
    explicit VoiceBlockRig(bool render, bool staggered = false, bool defaultAssignments = false)
        : EngineVoiceRig(kVoices, render, staggered, defaultAssignments)
    {
    }
};

struct BlockFit {
    double ns64 = 0.0; ///< ns per voice-frame
    double ns512 = 0.0;
    double fixed = 0.0; ///< ns per voice and block, fitted round by round
};

/// 64- and 512-frame blocks in alternating rounds.
BlockFit pairedFit(VoiceBlockRig& rig)
{
    const auto s = bench::roundRobin(
        {[&] { rig.run(64, kFramesPerRound); }, [&] { rig.run(512, kFramesPerRound); }}, kRounds);
    const double voiceFrames = static_cast<double>(kFramesPerRound) * kVoices;
    return {1e9 * bench::median(s[0]) / voiceFrames, 1e9 * bench::median(s[1]) / voiceFrames,
        bench::pairedFixedCost(s[0], s[1], voiceFrames)};
}

void blockProcessFit(benchmark::State& state)
{
    for (auto _ : state) {
        VoiceBlockRig full(true);
        VoiceBlockRig bookkeeping(false);
        if (full.voices() != kVoices || bookkeeping.voices() != kVoices) {
            state.SkipWithError("the rig did not hold 256 voices");
            return;
        }
        const BlockFit f = pairedFit(full);
        const BlockFit b = pairedFit(bookkeeping);
        std::printf(
            "\n| Block process, 256 full voices | 64-frame blocks | 512-frame blocks | fixed cost per "
            "voice and block (64/512 fit) |\n|---|---|---|---|\n");
        std::printf("| with the render | %.3g ns/voice-frame | %.3g ns/voice-frame | %.0f ns |\n", f.ns64,
            f.ns512, f.fixed);
        std::printf("| bookkeeping alone, no render (reference) | %.3g | %.3g | %.0f ns |\n", b.ns64, b.ns512,
            b.fixed);
        std::printf("| share of a core at 48 kHz, 64 frames | %.1f%% | %.1f%% | goal <= 60 ns |\n",
            f.ns64 * kVoices * kRate * 1e-7, f.ns512 * kVoices * kRate * 1e-7);
        std::fflush(stdout);
    }
}
BENCHMARK(blockProcessFit)->Iterations(1)->Unit(benchmark::kSecond);

/// 64-frame blocks of notes started together against notes started at
/// different frames (their filters' updates fall on different frames), in
/// alternating rounds.
void blockProcessPhases(benchmark::State& state)
{
    for (auto _ : state) {
        VoiceBlockRig together(true);
        VoiceBlockRig staggered(true, true);
        if (together.voices() != kVoices || staggered.voices() != kVoices) {
            state.SkipWithError("the rig did not hold 256 voices");
            return;
        }
        const auto [a, b] = bench::pairedRounds(
            [&] { together.run(64, kFramesPerRound); }, [&] { staggered.run(64, kFramesPerRound); }, kRounds);
        const double perVoiceFrame = 1e9 / (static_cast<double>(kFramesPerRound) * kVoices);
        std::printf(
            "\n| 256 full voices, 64-frame blocks | started together | started at different frames |\n"
            "|---|---|---|\n| ns/voice-frame | %.3g | %.3g |\n",
            a * perVoiceFrame, b * perVoiceFrame);
        std::fflush(stdout);
    }
}
BENCHMARK(blockProcessPhases)->Iterations(1)->Unit(benchmark::kSecond);

/// 64- and 512-frame blocks of voices without assignments against voices
/// with a new instrument's default ones, in alternating rounds.
void blockProcessAssignments(benchmark::State& state)
{
    for (auto _ : state) {
        VoiceBlockRig plain(true);
        VoiceBlockRig assigned(true, false, true);
        if (plain.voices() != kVoices || assigned.voices() != kVoices) {
            state.SkipWithError("the rig did not hold 256 voices");
            return;
        }
        const double perVoiceFrame = 1e9 / (static_cast<double>(kFramesPerRound) * kVoices);
        std::printf("\n| 256 full voices | no assignments | default assignments, bends settled |\n"
                    "|---|---|---|\n");
        for (const std::int32_t block : {64, 512}) {
            const auto [a, b] = bench::pairedRounds([&] { plain.run(block, kFramesPerRound); },
                [&] { assigned.run(block, kFramesPerRound); }, kRounds);
            std::printf("| %d-frame blocks, ns/voice-frame | %.3g | %.3g |\n", block, a * perVoiceFrame,
                b * perVoiceFrame);
        }
        std::fflush(stdout);
    }
}
BENCHMARK(blockProcessAssignments)->Iterations(1)->Unit(benchmark::kSecond);

void blockProcess256(benchmark::State& state)
{
    VoiceBlockRig rig(true);
    const auto block = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state)
        rig.run(block, block);
    state.counters["ns_per_voice_frame"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * block * rig.voices(),
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(blockProcess256)->Arg(64)->Arg(512);

void blockProcessCounted(benchmark::State& state)
{
    VoiceBlockRig rig(true);
    for (auto _ : state)
        rig.run(64, 64 * 256);
}
BENCHMARK(blockProcessCounted)->Iterations(1)->Unit(benchmark::kMillisecond);

/// FNV-1a over the bits of every output sample of `blocks` blocks.
std::uint64_t outputDigest(VoiceBlockRig& rig, std::int32_t block, int blocks, std::uint64_t h)
{
    for (int k = 0; k < blocks; ++k) {
        std::fill(rig.left.begin(), rig.left.end(), 0.0f);
        std::fill(rig.right.begin(), rig.right.end(), 0.0f);
        rig.run(block, block);
        for (const std::vector<float>* channel : {&rig.left, &rig.right})
            for (std::int32_t i = 0; i < block; ++i) {
                std::uint32_t bits;
                std::memcpy(&bits, &(*channel)[static_cast<std::size_t>(i)], sizeof bits);
                h = (h ^ bits) * 0x100000001b3ull;
            }
    }
    return h;
}

void blockProcessDigest(benchmark::State& state)
{
    for (auto _ : state) {
        for (const bool staggered : {false, true}) {
            VoiceBlockRig rig(true, staggered);
            std::uint64_t h = 0xcbf29ce484222325ull;
            h = outputDigest(rig, 64, 750, h);
            h = outputDigest(rig, 512, 94, h);
            h = outputDigest(rig, 37, 100, h);
            std::printf("\nOutput digest, notes started %s: %016llx\n", staggered ? "apart" : "together",
                static_cast<unsigned long long>(h));
        }
        std::fflush(stdout);
    }
}
BENCHMARK(blockProcessDigest)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
