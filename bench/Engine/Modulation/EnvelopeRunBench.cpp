// The amplitude envelope's fixed cost per render call: 256 AHDSR envelopes in
// a slow decay, each multiplying a 64-frame block (the per-frame volume of a
// voice at the smallest block size), once with the powers of the stage's
// multiplier kept between calls and once with them taken anew every call
// (the reference: what every call did before they were kept). The two run
// in alternating rounds on this thread's CPU clock; medians of the rounds.
//
//   build/bench/bin/bench_engine_modulation --benchmark_filter=envelopeRunPowers
#include "bench/PairedRounds.h"

#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/ModulatorIsa.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

namespace zorvik {
namespace {

constexpr int kEnvelopes = 256;
constexpr int kFrames = 64;
constexpr int kBlocksPerRound = 200;
constexpr int kRounds = 21;

struct Envelopes {
    std::vector<std::unique_ptr<unsigned char[]>> memory;
    std::vector<EnvelopeAhdsr*> envelopes;
    std::vector<float> block = std::vector<float>(kFrames);

    Envelopes()
    {
        for (int i = 0; i < kEnvelopes; ++i) {
            memory.emplace_back(new unsigned char[sizeof(EnvelopeAhdsr) + 64]());
            void* p = memory.back().get();
            std::size_t space = sizeof(EnvelopeAhdsr) + 64;
            std::align(64, sizeof(EnvelopeAhdsr), p, space);
            auto* e = new (p) EnvelopeAhdsr();
            e->setSampleRate(48000.0f);
            e->setRenderStep(1);
            e->setIntensity(1.0f, false);
            e->setSustain(0.5f);
            e->setAttackTime(5.0f);
            e->setHoldTime(0.0f);
            e->setDecayTime(20000.0f + static_cast<float>(i)); // each its own multiplier
            e->setReleaseTime(300.0f);
            e->trigger();
            envelopes.push_back(e);
        }
        run(false, 20); // past the attacks
    }

    void run(bool anew, int blocks)
    {
        for (int b = 0; b < blocks; ++b)
            for (EnvelopeAhdsr* e : envelopes) {
                std::fill(block.begin(), block.end(), 1.0f);
                if (anew)
                    e->runPowers = {};
                e->renderMultiply(block.data(), kFrames);
                benchmark::DoNotOptimize(block.data());
            }
    }
};

void envelopeRunPowers(benchmark::State& state)
{
    for (auto _ : state) {
        Envelopes held, anew;
        const auto [a, b] = bench::pairedRounds(
            [&] { held.run(false, kBlocksPerRound); }, [&] { anew.run(true, kBlocksPerRound); }, kRounds);
        const double perCall = 1e9 / (static_cast<double>(kBlocksPerRound) * kEnvelopes);
        const double heldNs = a * perCall, anewNs = b * perCall;
        std::printf("\n| AHDSR decay, 64-frame multiply (%s) | powers kept | taken every call (reference) | "
                    "saved |\n|---|---|---|---|\n| ns per call | %.1f | %.1f | %.1f ns (%.2fx the time) |\n",
            modulatorFmaEnabled() ? "fused path" : "portable path", heldNs, anewNs, anewNs - heldNs,
            heldNs / anewNs);
        std::fflush(stdout);
    }
}
BENCHMARK(envelopeRunPowers)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace zorvik
