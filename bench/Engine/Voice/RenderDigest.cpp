// Digests of the output bits of the render paths the throughput table
// times, so that a change meant to leave the sound as it is can be checked
// bit for bit against the build before it (run it native and with
// ZORVIK_PORTABLE_DSP=1):
//
//   build/bench/bin/bench_engine_voice_render --benchmark_filter=renderDigest
//
// One line per path: 256 held notes through SamplerEngine::runBlock with the
// program's renderers (blocks of 64, 512 and 37 frames; notes started
// together and at different frames; with a new instrument's default
// assignments and bent channels), the typical voices handed to the batch
// renderer, one voice through the batch renderer and through the one-voice
// renderer, and the chorus and the reverb over a noise buffer.
#include "bench/Engine/Core/EngineVoiceRig.h"
#include "bench/Engine/Voice/VoiceBenchRig.h"

#include "Engine/Dsp/SendEffects.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace zorvik {
namespace {

using namespace voicebench;

constexpr std::uint64_t kFnvStart = 0xcbf29ce484222325ull;

/// FNV-1a over the bits of n floats.
std::uint64_t digest(const float* x, int n, std::uint64_t h)
{
    for (int i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        h = (h ^ bits) * 0x100000001b3ull;
    }
    return h;
}

/// assignments: the group's default velocity, key and pitch bend
/// assignments, channels 1..8 bent before the notes and channel 3 bent again
/// while they play (its voices' bend moves, then settles).
std::uint64_t engineDigest(bool staggered, bool assignments = false)
{
    enginebench::EngineVoiceRig rig(kVoices, true, staggered, assignments);
    std::uint64_t h = kFnvStart;
    const std::pair<int, int> runs[] = {{64, 750}, {512, 94}, {37, 100}};
    for (const auto& [block, blocks] : runs)
        for (int k = 0; k < blocks; ++k) {
            if (assignments && block == 64 && k == 100)
                rig.bend(3, 12000);
            rig.run(block, block);
            h = digest(rig.left.data(), block, h);
            h = digest(rig.right.data(), block, h);
        }
    return h;
}

std::uint64_t voicesDigest(int count, bool oneByOne)
{
    ZorvikVoices z(2, true, oneByOne, count);
    std::uint64_t h = kFnvStart;
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040u);
    for (const int block : {64, 512, 37})
        for (int k = 0; k < 100; ++k) {
            z.renderBlock(z.left.data(), z.right.data(), block);
            h = digest(z.left.data(), block, h);
            h = digest(z.right.data(), block, h);
        }
    _mm_setcsr(saved);
    return h;
}

template <class Effect> std::uint64_t effectDigest(Effect& effect)
{
    constexpr int kChunk = 512;
    std::vector<float> inL(kChunk), inR(kChunk), outL(kChunk), outR(kChunk);
    effect.left = inL.data();
    effect.right = inR.data();
    effect.outLeft = outL.data();
    effect.outRight = outR.data();
    std::uint32_t seed = 7;
    std::uint64_t h = kFnvStart;
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040u);
    for (int k = 0; k < 400; ++k) {
        // Blocks of changing length, the last ones silent (the tails).
        const int n = k % 3 == 0 ? 37 : kChunk;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            inL[static_cast<std::size_t>(i)]
                = k < 300 ? 0.5f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f) : 0.0f;
            inR[static_cast<std::size_t>(i)] = -0.5f * inL[static_cast<std::size_t>(i)];
        }
        std::fill(outL.begin(), outL.end(), 0.0f);
        std::fill(outR.begin(), outR.end(), 0.0f);
        effect.setFrameCount(n);
        effect.process();
        h = digest(outL.data(), n, h);
        h = digest(outR.data(), n, h);
    }
    _mm_setcsr(saved);
    return h;
}

void renderDigest(benchmark::State& state)
{
    ensureQuietEngineHeap();
    for (auto _ : state) {
        std::printf("\nrunBlock, 256 notes started together: %016llx\n",
            static_cast<unsigned long long>(engineDigest(false)));
        std::printf("runBlock, 256 notes started apart: %016llx\n",
            static_cast<unsigned long long>(engineDigest(true)));
        std::printf("runBlock, 256 notes, default assignments, bent: %016llx\n",
            static_cast<unsigned long long>(engineDigest(false, true)));
        std::printf("batch renderer, 256 voices: %016llx\n",
            static_cast<unsigned long long>(voicesDigest(kVoices, false)));
        std::printf(
            "batch renderer, 1 voice: %016llx\n", static_cast<unsigned long long>(voicesDigest(1, false)));
        std::printf(
            "one-voice renderer, 1 voice: %016llx\n", static_cast<unsigned long long>(voicesDigest(1, true)));
        ChorusEffect chorus;
        chorus.setSampleRate(48000.0f);
        const ChorusParameters chorusParameters{};
        chorus.setOutputGain(chorusParameters.returnLevel);
        chorus.applyParameters(chorusParameters, 120.0f);
        chorus.enabled = true;
        std::printf("chorus: %016llx\n", static_cast<unsigned long long>(effectDigest(chorus)));
        auto reverb = std::make_unique<ReverbEffect>();
        reverb->setSampleRate(48000.0f);
        reverb->reset();
        const ReverbParameters reverbParameters{};
        reverb->setOutputGain(reverbParameters.returnLevel);
        reverb->applyParameters(reverbParameters);
        reverb->enabled = true;
        std::printf("reverb: %016llx\n", static_cast<unsigned long long>(effectDigest(*reverb)));
        std::fflush(stdout);
    }
}
BENCHMARK(renderDigest)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace zorvik
