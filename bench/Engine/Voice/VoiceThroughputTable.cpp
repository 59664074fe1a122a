// The voice throughput table: every row measured beside its peer in the same
// process, on this thread's CPU clock, as the median of paired rounds (ours,
// then the peer's, then ours again ...), so that a busy machine slows both
// sides alike.
//
//   build/bench/bin/bench_engine_voice_render --benchmark_filter=throughputTable
//
// prints one markdown table. The "before" column holds the figures this same
// program measured on the code before the voice work of this table began
// (same machine); the goal column the target throughput against the peer.
//
// The typical voice: the looped test tone (48 kHz source played at the
// pitches of C3..D#4), the 4-pole low-pass, an amplitude AHDSR, a filter AHDSR
// and a sine LFO on the cutoff and a pitch-bend source on pitch (settled, as
// it is between bend moves); 256 voices. FluidSynth's voice: TimGM6mb program
// 19 (its own 2-pole low-pass, envelopes and LFOs), 16 keys on 16 channels,
// reverb and chorus off, one thread; the 16-bit row plays the test tone as a
// SoundFont instead. The plain voice has neither filter nor modulators.
//
// The voice rows run ours and the peer at 64 and at 512 frames in turn within
// every round. The fixed cost per voice and block comes from the two block
// sizes: the time of one block of one voice is a + b x frames, fitted through
// 64 and 512 within each round, the median over the rounds.
#include "bench/Engine/Dsp/ReferenceKernels.h"
#include "bench/Engine/Voice/VoiceBenchRig.h"

#include "Engine/Dsp/SendEffects.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Voice/InterpolationKernels.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>
#include <xmmintrin.h>

namespace zorvik {
namespace {

using namespace voicebench;

constexpr int kRounds = 15;

/// Medians of seconds per round of two alternating workloads (one warm-up round first).
std::pair<double, double> paired(const std::function<void()>& ours, const std::function<void()>& peer)
{
    ours();
    peer();
    return pairedRounds(ours, peer, kRounds);
}

// ---- the table ---------------------------------------------------------------------

struct Row {
    std::string name;
    std::string before;
    double ours = 0.0;
    double peer = 0.0;
    std::string peerName;
    std::string unit;
    std::string goal;
    bool throughput = true; ///< ratio printed as peer / ours (higher is better)
};

void print(const std::vector<Row>& rows)
{
    std::printf(
        "\n| Row | before | Zorvik now | peer / reference | ratio | goal |\n|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        char ratio[64];
        if (r.ours <= 0.0 || r.peer <= 0.0)
            std::snprintf(ratio, sizeof ratio, "n/a");
        else if (r.throughput)
            std::snprintf(ratio, sizeof ratio, "%.2fx throughput", r.peer / r.ours);
        else
            std::snprintf(ratio, sizeof ratio, "%.2fx the time", r.ours / r.peer);
        std::printf("| %s | %s | %.3g %s | %.3g %s (%s) | %s | %s |\n", r.name.c_str(), r.before.c_str(),
            r.ours, r.unit.c_str(), r.peer, r.unit.c_str(), r.peerName.c_str(), ratio, r.goal.c_str());
    }
    std::fflush(stdout);
}

/// One voice kind at both block sizes, beside its peer.
struct VoiceFigures {
    double ours[2] = {}; ///< ns per voice-frame at 64- and 512-frame blocks
    double peer[2] = {};
    double oursFixed = 0.0; ///< ns per voice and block, fitted round by round
    double peerFixed = 0.0;
    int peerVoices = 0;
};

constexpr int kBlocks[2] = {64, 512};

/// Ours and the peer at 64 and at 512 frames, the four in turn in every round
/// (after one warm-up round), so that each round holds both sides at both
/// block sizes and the fixed cost is fitted within it.
VoiceFigures voiceRows(int format, bool full, bool organ, bool oneByOne = false)
{
    ZorvikVoices z(format, full, oneByOne);
    Fluid f(organ ? std::string(kOrganFont) : writeSoundFont(), !organ, organ ? 19 : 0, kVoices, false);
    if (!f.ok)
        return {};
    const std::vector<std::function<void()>> workloads = {
        [&] { z.run(kBlocks[0]); },
        [&] { f.run(kBlocks[0]); },
        [&] { z.run(kBlocks[1]); },
        [&] { f.run(kBlocks[1]); },
    };
    for (const auto& w : workloads)
        w();
    const auto s = roundRobin(workloads, kRounds);
    VoiceFigures out;
    out.peerVoices = f.voices();
    const double ourFrames = static_cast<double>(kFramesPerRound) * kVoices;
    const double peerFrames = static_cast<double>(kFramesPerRound) * out.peerVoices;
    for (int b = 0; b < 2; ++b) {
        out.ours[b] = 1e9 * median(s[2 * b]) / ourFrames;
        out.peer[b] = out.peerVoices > 0 ? 1e9 * median(s[2 * b + 1]) / peerFrames : 0.0;
    }
    out.oursFixed = pairedFixedCost(s[0], s[2], ourFrames);
    out.peerFixed = out.peerVoices > 0 ? pairedFixedCost(s[1], s[3], peerFrames) : 0.0;
    return out;
}

double sharePercent(double nsPerVoiceFrame)
{
    return nsPerVoiceFrame * kVoices * kRate * 1e-9 * 100.0;
}

std::pair<double, double> filterRow()
{
    constexpr int kChunk = 512;
    Lp4PoleFilter f;
    f.moduleClass = kLp4Pole;
    f.setSampleRate(48000.0f);
    f.setCutoffResonance(0.6f, 0.5f);
    f.reset();
    float cutoffMod[16];
    reference::Biquad ref[2];
    std::vector<float> input(kChunk), io(kChunk);
    std::uint32_t seed = 1;
    for (float& v : input) {
        seed = seed * 1664525u + 1013904223u;
        v = 0.5f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    int call = 0;
    const int chunks = kFramesPerRound / kChunk;
    auto moveCutoff = [&] {
        ++call;
        for (int i = 0; i < 16; ++i)
            cutoffMod[i] = 0.3f * std::sin(0.05f * static_cast<float>(call * 16 + i));
    };
    const auto [a, b] = paired(
        [&] {
            for (int c = 0; c < chunks; ++c) {
                moveCutoff();
                io = input;
                f.cutoffMod = cutoffMod;
                f.process(io.data(), kChunk);
                benchmark::DoNotOptimize(io.data());
            }
        },
        [&] {
            for (int c = 0; c < chunks; ++c) {
                moveCutoff();
                io = input;
                for (int p = 0; p < kChunk; p += 32) {
                    const double hz = 20.0 * std::pow(1000.0, std::clamp(0.6 + cutoffMod[p / 32], 0.0, 1.0));
                    ref[0].designLowpass(hz, 48000.0, 1.31);
                    ref[1].designLowpass(hz, 48000.0, 0.54);
                    reference::biquads<2>(ref, io.data() + p, 32);
                }
                benchmark::DoNotOptimize(io.data());
            }
        });
    // Both sides copy the input once per chunk; that is part of either figure.
    return {1e9 * a / kFramesPerRound, 1e9 * b / kFramesPerRound};
}

std::pair<double, double> kernelRow(int format, render::KernelIsa isa)
{
    const SampleData& s = sample(format);
    const auto* origin = static_cast<const std::uint8_t*>(s.channelBuffer(0)->firstFrame());
    const std::int32_t word = s.channelBuffer(0)->wordSize();
    const render::KernelSet& k = *render::interpolationKernels(format, isa);
    const SampleData& floats = sample(3);
    alignas(64) float out[512];
    std::int32_t start = 0;
    const auto [a, b] = paired(
        [&] {
            for (int c = 0; c < kFramesPerRound / 512; ++c) {
                float r = 1.25f;
                std::int32_t frames = 512;
                runKernel(k.cubic[0], out, origin + start * word, r, 1.1892071f, frames, 1 << 20);
                benchmark::DoNotOptimize(out);
                start = (start + 700) % (kSampleFrames - 2000);
            }
        },
        [&] {
            for (int c = 0; c < kFramesPerRound / 512; ++c) {
                std::memcpy(out, floats.channelsFloat[0].frames() + start, sizeof out);
                benchmark::DoNotOptimize(out);
                start = (start + 700) % (kSampleFrames - 2000);
            }
        });
    return {1e9 * a / kFramesPerRound, 1e9 * b / kFramesPerRound};
}

std::pair<double, double> lfoRow()
{
    constexpr int kChunk = 512;
    std::vector<std::unique_ptr<unsigned char[]>> store;
    auto* lfo = buildZeroed<LfoSine>(store);
    lfo->setSampleRate(48000.0f);
    lfo->setRenderStep(32);
    lfo->setFadeTime(0.0f);
    lfo->setIntensity(0.7f, false);
    lfo->setFrequency(5.0f);
    lfo->trigger();
    std::vector<float> control(kChunk), out(kChunk);
    double phase = 0.0;
    const auto [a, b] = paired(
        [&] {
            for (int c = 0; c < kFramesPerRound / kChunk; ++c) {
                lfo->linkSync(0);
                lfo->renderControlAdd(control.data(), kChunk, 32, true);
                benchmark::DoNotOptimize(control.data());
            }
        },
        [&] {
            for (int c = 0; c < kFramesPerRound / kChunk; ++c) {
                reference::referenceSine(out.data(), kChunk, phase, 5.0 / 48000.0, 0.7f);
                benchmark::DoNotOptimize(out.data());
            }
        });
    return {1e9 * a / kFramesPerRound, 1e9 * b / kFramesPerRound};
}

std::pair<double, double> chorusRow()
{
    constexpr int kChunk = 512;
    ChorusEffect chorus;
    chorus.setSampleRate(48000.0f);
    const ChorusParameters parameters{};
    chorus.setOutputGain(parameters.returnLevel);
    chorus.applyParameters(parameters, 120.0f);
    chorus.enabled = true;
    std::vector<float> inL(kChunk), inR(kChunk), outL(kChunk), outR(kChunk);
    std::uint32_t seed = 7;
    for (int i = 0; i < kChunk; ++i) {
        seed = seed * 1664525u + 1013904223u;
        inL[static_cast<std::size_t>(i)] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        inR[static_cast<std::size_t>(i)] = -0.5f * inL[static_cast<std::size_t>(i)];
    }
    chorus.left = inL.data();
    chorus.right = inR.data();
    chorus.outLeft = outL.data();
    chorus.outRight = outR.data();
    chorus.setFrameCount(kChunk);
    // FluidSynth's chorus alone: one quiet note with the chorus on, less the same note with it off.
    Fluid on(writeSoundFont(), true, 0, 1, true);
    Fluid off(writeSoundFont(), true, 0, 1, false);
    if (!on.ok || !off.ok)
        return {};
    std::vector<double> ours, theirs;
    for (int r = 0; r <= kRounds; ++r) {
        double t = threadSeconds();
        for (int c = 0; c < kFramesPerRound / kChunk; ++c) {
            chorus.process();
            benchmark::DoNotOptimize(outL.data());
        }
        const double a = threadSeconds() - t;
        t = threadSeconds();
        on.run(kChunk);
        const double withChorus = threadSeconds() - t;
        t = threadSeconds();
        off.run(kChunk);
        const double without = threadSeconds() - t;
        if (r > 0) {
            ours.push_back(a);
            theirs.push_back(withChorus - without);
        }
    }
    return {1e9 * median(ours) / kFramesPerRound, 1e9 * median(theirs) / kFramesPerRound};
}

// Figures of this program on the code before the voice work, ours / the
// peer's, measured on this 8-vCPU machine under the load of a shared build.
constexpr const char* kBefore[] = {
    "17.6 / 8.34 (0.47x)", // full voice 24-bit, 64
    "9.31 / 6.32 (0.68x)", // full voice 24-bit, 512
    "12.0 / 6.94 (0.58x)", // full voice 16-bit, 64
    "8.82 / 7.17 (0.81x)", // full voice 16-bit, 512
    "4.03 / 6.42 (1.59x)", // plain voice, 64
    "3.43 / 6.14 (1.79x)", // plain voice, 512
    "609 / 147", // fixed cost, full voice
    "43.7 / 20.8", // fixed cost, plain voice
    "4.35 / 3.76 (1.16x)", // modulated 4-pole
    "2.88 (SSE2)", // 24-bit cubic, best path
    "2.88", // 24-bit cubic, SSE2
    "2.40 (SSE2)", // 16-bit cubic
    "36.5 / 12.5 (2.91x)", // chorus
    "0.345 / 0.352 (0.98x)", // sine LFO
};

void throughputTable(benchmark::State& state)
{
    ensureQuietEngineHeap();
    for (auto _ : state) {
        std::vector<Row> rows;
        const VoiceFigures full24 = voiceRows(2, true, true);
        const VoiceFigures full16 = voiceRows(1, true, false);
        const VoiceFigures plain = voiceRows(2, false, true);
        for (int b = 0; b < 2; ++b) {
            char name[160];
            std::snprintf(name, sizeof name, "Full voice 24-bit, %d-frame blocks (%.1f%% of a core for 256)",
                kBlocks[b], sharePercent(full24.ours[b]));
            rows.push_back({name, "", full24.ours[b], full24.peer[b],
                "FluidSynth TimGM6mb #19, " + std::to_string(full24.peerVoices) + " voices", "ns/voice-frame",
                b == 0 ? ">= 1.5x, <= 6% of a core" : ">= 2x"});
        }
        for (int b = 0; b < 2; ++b)
            rows.push_back({"Full voice 16-bit, " + std::to_string(kBlocks[b]) + "-frame blocks", "",
                full16.ours[b], full16.peer[b],
                "FluidSynth, same tone as SoundFont, " + std::to_string(full16.peerVoices) + " voices",
                "ns/voice-frame", ""});
        for (int b = 0; b < 2; ++b)
            rows.push_back({"Plain voice 24-bit, " + std::to_string(kBlocks[b]) + "-frame blocks", "",
                plain.ours[b], plain.peer[b], "FluidSynth TimGM6mb #19", "ns/voice-frame", ">= 3x"});
        rows.push_back({"Fixed cost per voice and block, full voice (64/512 fit)", "", full24.oursFixed,
            full24.peerFixed, "FluidSynth's fit", "ns", "<= 60 ns", false});
        rows.push_back({"Fixed cost per voice and block, plain voice (64/512 fit)", "", plain.oursFixed,
            plain.peerFixed, "FluidSynth's fit", "ns", "<= 60 ns", false});
        const auto filter = filterRow();
        rows.push_back({"Modulated 4-pole low-pass (new design every 32 frames)", "", filter.first,
            filter.second, "two float biquads redesigned every 32", "ns/sample", "<= 1.2x the time", false});
        const bool avx512 = render::avx512Available();
        const bool avx2 = render::avx2Available();
        const render::KernelIsa best = avx512 ? render::KernelIsa::Avx512
            : avx2                            ? render::KernelIsa::Avx2
                                              : render::KernelIsa::Sse2;
        const char* const bestName = avx512 ? "AVX-512" : avx2 ? "AVX2" : "SSE2";
        const auto k24 = kernelRow(2, best);
        rows.push_back({std::string("24-bit cubic kernel, constant rate, ") + bestName, "", k24.first,
            k24.second, "memcpy of float frames", "ns/frame", "<= 1.5 ns/frame", false});
        const auto k24Sse2 = kernelRow(2, render::KernelIsa::Sse2);
        rows.push_back({"24-bit cubic kernel, constant rate, SSE2", "", k24Sse2.first, k24Sse2.second,
            "memcpy of float frames", "ns/frame", "", false});
        const auto k16 = kernelRow(1, best);
        rows.push_back({std::string("16-bit cubic kernel, constant rate, ") + bestName, "", k16.first,
            k16.second, "memcpy of float frames", "ns/frame", "", false});
        const auto chorus = chorusRow();
        rows.push_back({"Chorus (stereo, 512-frame blocks)", "", chorus.first, chorus.second,
            "FluidSynth's chorus", "ns/frame", "<= 1.5x the time", false});
        const auto lfo = lfoRow();
        rows.push_back({"Sine LFO, control step 32", "", lfo.first, lfo.second,
            "vectorised sine, every frame", "ns/frame", "<= 1.5x the time", false});
        if (avx512 && avx2) {
            const auto k24Avx2 = kernelRow(2, render::KernelIsa::Avx2);
            rows.push_back({"24-bit cubic kernel, constant rate, AVX2", "", k24Avx2.first, k24Avx2.second,
                "memcpy of float frames", "ns/frame", "", false});
        }
        // The same voices through the one-voice renderer, each filter alone.
        const VoiceFigures single = voiceRows(2, true, true, true);
        for (int b = 0; b < 2; ++b)
            rows.push_back({"Full voice 24-bit, " + std::to_string(kBlocks[b])
                    + "-frame blocks, one voice after the other (no lanes)",
                "", single.ours[b], single.peer[b], "FluidSynth TimGM6mb #19", "ns/voice-frame", ""});
        for (std::size_t r = 0; r < rows.size() && r < std::size(kBefore); ++r)
            rows[r].before = kBefore[r];
        print(rows);
    }
}
BENCHMARK(throughputTable)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace zorvik
