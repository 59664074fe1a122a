// The voice throughput table: every row measured beside its peer in the same
// process, on this thread's CPU clock, as the median of paired rounds (ours,
// then the peer's, then ours again ...), so that a busy machine slows both
// sides alike.
//
//   build/bench/bin/bench_engine_voice_render --benchmark_filter=throughputTable
//
// prints one markdown table. The first rows render through the engine as the
// program runs it: SamplerEngine::runBlock with the renderers
// application/main.cpp installs (the batch renderer on), held notes of the
// full voice (bench/Engine/Core/EngineVoiceRig.h). The rows labelled
// "renderer only" hand the voices straight to the renderers, skipping the
// engine. The "before" column holds the figures this same program measured
// on the code before the voice work of this table began (same machine),
// where the row and its peer were the same then; the goal column the target
// against the peer. Every ratio comes with its range over the rounds.
//
// The cold rows write 4 or 16 MB between the blocks of 64 held notes (as
// another program would), timing the blocks alone.
//
// The effects are timed alone on both sides: ours on a 512-frame noise
// buffer, FluidSynth's as its synth with that effect on and no voice
// sounding less the same synth with every effect off (the mixer's own work
// of an empty block taken out).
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
#include "bench/Engine/Core/EngineVoiceRig.h"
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

/// Seconds of every round of two alternating workloads (one warm-up round first).
std::vector<std::vector<double>> pairedSeries(
    const std::function<void()>& ours, const std::function<void()>& peer)
{
    ours();
    peer();
    return roundRobin({ours, peer}, kRounds);
}

/// The lowest and highest of the rounds' ratios: peer / ours per unit of
/// work (throughput) or ours / peer (time). The two sides' work per round
/// is oursWork and peerWork.
struct RatioRange {
    double low = 0.0, high = 0.0;
};
RatioRange ratioRange(const std::vector<double>& ours, const std::vector<double>& peer, double oursWork,
    double peerWork, bool throughput)
{
    RatioRange r{1e300, 0.0};
    for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
        const double a = ours[i] / oursWork, b = peer[i] / peerWork;
        if (a <= 0.0 || b <= 0.0)
            continue;
        const double q = throughput ? b / a : a / b;
        r.low = std::min(r.low, q);
        r.high = std::max(r.high, q);
    }
    if (r.high == 0.0)
        r = {};
    return r;
}

/// Medians per unit of work of both sides and the range of the rounds' ratios.
struct Measured {
    double ours = 0.0, peer = 0.0;
    RatioRange range;
};
Measured measured(
    const std::vector<std::vector<double>>& s, double oursWork, double peerWork, bool throughput)
{
    if (s.size() < 2)
        return {};
    return {median(s[0]) / oursWork, median(s[1]) / peerWork,
        ratioRange(s[0], s[1], oursWork, peerWork, throughput)};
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
    RatioRange range;
};

/// The rows, and the core's effective clock before them (`clockBefore`) and
/// now: rows of runs whose clocks differ were taken on differently loaded
/// cores.
void print(const std::vector<Row>& rows, double clockBefore)
{
    std::printf(
        "\n| Row | before | Zorvik now | peer / reference | ratio | goal |\n|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        char ratio[64];
        if (r.ours <= 0.0 || r.peer <= 0.0)
            std::snprintf(ratio, sizeof ratio, "n/a");
        else if (r.range.high <= 0.0) // no rounds of ratios behind the row
            std::snprintf(ratio, sizeof ratio, r.throughput ? "%.2fx throughput" : "%.2fx the time",
                r.throughput ? r.peer / r.ours : r.ours / r.peer);
        else if (r.throughput)
            std::snprintf(ratio, sizeof ratio, "%.2fx throughput [%.2f-%.2f]", r.peer / r.ours, r.range.low,
                r.range.high);
        else
            std::snprintf(ratio, sizeof ratio, "%.2fx the time [%.2f-%.2f]", r.ours / r.peer, r.range.low,
                r.range.high);
        std::printf("| %s | %s | %.3g %s | %.3g %s (%s) | %s | %s |\n", r.name.c_str(), r.before.c_str(),
            r.ours, r.unit.c_str(), r.peer, r.unit.c_str(), r.peerName.c_str(), ratio, r.goal.c_str());
    }
    std::printf("\nThe core's effective clock: %.2f GHz before the rows, %.2f GHz after them.\n", clockBefore,
        bench::effectiveClockGhz());
    std::fflush(stdout);
}

/// One voice kind at both block sizes, beside its peer.
struct VoiceFigures {
    double ours[2] = {}; ///< ns per voice-frame at 64- and 512-frame blocks
    double peer[2] = {};
    RatioRange range[2];
    double oursFixed = 0.0; ///< ns per voice and block, fitted round by round
    double peerFixed = 0.0;
    int oursVoices = 0;
    int peerVoices = 0;
};

constexpr int kBlocks[2] = {64, 512};

/// Ours (rendering `run(block)` of oursVoices voices) and the peer at 64 and
/// at 512 frames, the four in turn in every round (after one warm-up round),
/// so that each round holds both sides at both block sizes and the fixed
/// cost is fitted within it.
template <class Ours> VoiceFigures voiceFigures(Ours& run, int oursVoices, Fluid& f)
{
    const std::vector<std::function<void()>> workloads = {
        [&] { run(kBlocks[0]); },
        [&] { f.run(kBlocks[0]); },
        [&] { run(kBlocks[1]); },
        [&] { f.run(kBlocks[1]); },
    };
    for (const auto& w : workloads)
        w();
    const auto s = roundRobin(workloads, kRounds);
    VoiceFigures out;
    out.oursVoices = oursVoices;
    out.peerVoices = f.voices();
    const double ourFrames = static_cast<double>(kFramesPerRound) * oursVoices;
    const double peerFrames = static_cast<double>(kFramesPerRound) * out.peerVoices;
    for (int b = 0; b < 2; ++b) {
        out.ours[b] = 1e9 * median(s[2 * b]) / ourFrames;
        out.peer[b] = out.peerVoices > 0 ? 1e9 * median(s[2 * b + 1]) / peerFrames : 0.0;
        if (out.peerVoices > 0)
            out.range[b] = ratioRange(s[2 * b], s[2 * b + 1], ourFrames, peerFrames, true);
    }
    out.oursFixed = pairedFixedCost(s[0], s[2], ourFrames);
    out.peerFixed = out.peerVoices > 0 ? pairedFixedCost(s[1], s[3], peerFrames) : 0.0;
    return out;
}

/// The voices handed straight to the renderers (no engine).
VoiceFigures voiceRows(int format, bool full, bool organ, bool oneByOne = false)
{
    ZorvikVoices z(format, full, oneByOne);
    Fluid f(organ ? std::string(kOrganFont) : writeSoundFont(), !organ, organ ? 19 : 0, kVoices, false);
    if (!f.ok)
        return {};
    auto run = [&](int block) { z.run(block); };
    return voiceFigures(run, kVoices, f);
}

/// 256 held notes of the full voice through SamplerEngine::runBlock with the
/// program's renderers.
VoiceFigures engineRows()
{
    enginebench::EngineVoiceRig rig(kVoices);
    Fluid f(kOrganFont, false, 19, kVoices, false);
    if (!f.ok || rig.voices() != kVoices)
        return {};
    auto run = [&](int block) { rig.run(block, kFramesPerRound); };
    return voiceFigures(run, rig.voices(), f);
}

/// One voice through the batch renderer against the same voice through the
/// one-voice renderer, at one block size: ns per voice-frame of each.
Measured oneVoiceRow(int block)
{
    ZorvikVoices batch(2, true, false, 1);
    ZorvikVoices single(2, true, true, 1);
    constexpr int kRepeats = 32; // a round of one voice is short
    const auto s = pairedSeries(
        [&] {
            for (int k = 0; k < kRepeats; ++k)
                batch.run(block);
        },
        [&] {
            for (int k = 0; k < kRepeats; ++k)
                single.run(block);
        });
    const double frames = 1e-9 * kFramesPerRound * kRepeats;
    return measured(s, frames, frames, false);
}

/// 64 held notes through runBlock against FluidSynth's 64 voices of the
/// tone, 256-frame blocks, with `bytes` written between the blocks (another
/// program's work pushing the voices out of the caches). Only the blocks are
/// timed; ns per voice-frame and the range of the rounds' ratios.
struct ColdFigures {
    double ours = 0.0, peer = 0.0;
    RatioRange range;
};
ColdFigures coldRow(std::size_t bytes)
{
    constexpr int kNotes = 64;
    constexpr int kBlock = 256;
    enginebench::EngineVoiceRig rig(kNotes);
    Fluid f(writeSoundFont(), true, 0, kNotes, false);
    if (!f.ok || rig.voices() != kNotes || f.voices() <= 0)
        return {};
    std::vector<std::uint8_t> other(std::max<std::size_t>(bytes, 64));
    std::uint8_t fill = 0;
    auto blocks = [&](const std::function<void()>& block) {
        double seconds = 0.0;
        for (int done = 0; done < kFramesPerRound; done += kBlock) {
            if (bytes > 0) {
                std::memset(other.data(), ++fill, bytes);
                benchmark::DoNotOptimize(other.data());
            }
            const double t = threadSeconds();
            block();
            seconds += threadSeconds() - t;
        }
        return seconds;
    };
    auto ours = [&] { rig.run(kBlock, kBlock); };
    auto peer = [&] { f.renderBlock(f.left.data(), f.right.data(), kBlock); };
    blocks(ours);
    blocks(peer);
    std::vector<double> a, b;
    for (int r = 0; r < kRounds; ++r) {
        a.push_back(blocks(ours));
        b.push_back(blocks(peer));
    }
    const double ourFrames = 1e-9 * kFramesPerRound * kNotes;
    const double peerFrames = 1e-9 * kFramesPerRound * f.voices();
    return {median(a) / ourFrames, median(b) / peerFrames, ratioRange(a, b, ourFrames, peerFrames, true)};
}

/// The cold rows: nothing, 4 MB and 16 MB written between the blocks.
void addColdRows(std::vector<Row>& rows)
{
    for (const std::size_t megabytes : {0, 4, 16}) {
        const ColdFigures cold = coldRow(megabytes << 20);
        rows.push_back({"64 voices through runBlock, 256-frame blocks, " + std::to_string(megabytes)
                + " MB written between blocks",
            "", cold.ours, cold.peer, "FluidSynth, the tone as SoundFont, 64 voices", "ns/voice-frame",
            megabytes == 16 ? ">= 2x" : "", true, cold.range});
    }
}

double sharePercent(double nsPerVoiceFrame)
{
    return nsPerVoiceFrame * kVoices * kRate * 1e-9 * 100.0;
}

/// Our modulated 4-pole low-pass against two float biquads in series
/// redesigned in float every 32 frames; ns per sample.
Measured filterRow()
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
    const auto s = pairedSeries(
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
                    const float hz
                        = 20.0f * std::pow(1000.0f, std::clamp(0.6f + cutoffMod[p / 32], 0.0f, 1.0f));
                    ref[0].designLowpassFloat(hz, 48000.0f, 1.31f);
                    ref[1].designLowpassFloat(hz, 48000.0f, 0.54f);
                    reference::biquads<2>(ref, io.data() + p, 32);
                }
                benchmark::DoNotOptimize(io.data());
            }
        });
    // Both sides copy the input once per chunk; that is part of either figure.
    return measured(s, 1e-9 * kFramesPerRound, 1e-9 * kFramesPerRound, false);
}

Measured kernelRow(int format, render::KernelIsa isa)
{
    const SampleData& s = sample(format);
    const auto* origin = static_cast<const std::uint8_t*>(s.channelBuffer(0)->firstFrame());
    const std::int32_t word = s.channelBuffer(0)->wordSize();
    const render::KernelSet& k = *render::interpolationKernels(format, isa);
    const SampleData& floats = sample(3);
    alignas(64) float out[512];
    std::int32_t start = 0;
    const auto series = pairedSeries(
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
    return measured(series, 1e-9 * kFramesPerRound, 1e-9 * kFramesPerRound, false);
}

Measured lfoRow()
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
    const auto s = pairedSeries(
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
    return measured(s, 1e-9 * kFramesPerRound, 1e-9 * kFramesPerRound, false);
}

/// FluidSynth with no voice sounding and one effect (or none) on: the
/// effect's own work, with its default settings.
struct EmptyFluid {
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    std::vector<float> left = std::vector<float>(512), right = std::vector<float>(512);

    EmptyFluid(bool chorus, bool reverb)
    {
        fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
        fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
        settings = new_fluid_settings();
        fluid_settings_setnum(settings, "synth.sample-rate", kRate);
        fluid_settings_setint(settings, "synth.reverb.active", reverb ? 1 : 0);
        fluid_settings_setint(settings, "synth.chorus.active", chorus ? 1 : 0);
        fluid_settings_setint(settings, "synth.cpu-cores", 1);
        synth = new_fluid_synth(settings);
    }
    ~EmptyFluid()
    {
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
    }
    EmptyFluid(const EmptyFluid&) = delete;
    EmptyFluid& operator=(const EmptyFluid&) = delete;

    void run(int block)
    {
        for (int done = 0; done < kFramesPerRound; done += block) {
            fluid_synth_write_float(synth, block, left.data(), 0, 1, right.data(), 0, 1);
            benchmark::DoNotOptimize(left.data());
        }
    }
};

/// Our send effect over a 512-frame stereo noise buffer against FluidSynth's
/// same effect alone (its empty synth with the effect on, less the empty
/// synth with every effect off, both in every round); ns per frame.
template <class Effect> Measured effectRow(Effect& effect, bool chorus)
{
    constexpr int kChunk = 512;
    std::vector<float> inL(kChunk), inR(kChunk), outL(kChunk), outR(kChunk);
    std::uint32_t seed = 7;
    for (int i = 0; i < kChunk; ++i) {
        seed = seed * 1664525u + 1013904223u;
        inL[static_cast<std::size_t>(i)] = 0.5f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        inR[static_cast<std::size_t>(i)] = -0.5f * inL[static_cast<std::size_t>(i)];
    }
    effect.left = inL.data();
    effect.right = inR.data();
    effect.outLeft = outL.data();
    effect.outRight = outR.data();
    effect.setFrameCount(kChunk);
    EmptyFluid on(chorus, !chorus);
    EmptyFluid off(false, false);
    auto ours = [&] {
        const unsigned saved = _mm_getcsr();
        _mm_setcsr(saved | 0x8040u);
        for (int c = 0; c < kFramesPerRound / kChunk; ++c) {
            std::fill(outL.begin(), outL.end(), 0.0f);
            std::fill(outR.begin(), outR.end(), 0.0f);
            effect.process();
            benchmark::DoNotOptimize(outL.data());
        }
        _mm_setcsr(saved);
    };
    const std::vector<std::function<void()>> workloads
        = {ours, [&] { on.run(kChunk); }, [&] { off.run(kChunk); }};
    for (const auto& w : workloads)
        w();
    auto s = roundRobin(workloads, kRounds);
    // The peer's effect alone, round by round.
    for (std::size_t r = 0; r < s[1].size(); ++r)
        s[1][r] -= s[2][r];
    s.resize(2);
    return measured(s, 1e-9 * kFramesPerRound, 1e-9 * kFramesPerRound, false);
}

Measured chorusRow()
{
    ChorusEffect chorus;
    chorus.setSampleRate(48000.0f);
    const ChorusParameters parameters{};
    chorus.setOutputGain(parameters.returnLevel);
    chorus.applyParameters(parameters, 120.0f);
    chorus.enabled = true;
    return effectRow(chorus, true);
}

Measured reverbRow()
{
    auto reverb = std::make_unique<ReverbEffect>();
    reverb->setSampleRate(48000.0f);
    reverb->reset();
    const ReverbParameters parameters{};
    reverb->setOutputGain(parameters.returnLevel);
    reverb->applyParameters(parameters);
    reverb->enabled = true;
    return effectRow(*reverb, false);
}

// Figures of this program on the code before the voice work, ours / the
// peer's, measured on this 8-vCPU machine under the load of a shared build.
// The renderer-only rows were the table then; the engine, filter and effect
// rows measure differently now and have none.
constexpr const char* kBeforeFull24[] = {"17.6 / 8.34 (0.47x)", "9.31 / 6.32 (0.68x)"};
constexpr const char* kBeforeFull16[] = {"12.0 / 6.94 (0.58x)", "8.82 / 7.17 (0.81x)"};
constexpr const char* kBeforePlain[] = {"4.03 / 6.42 (1.59x)", "3.43 / 6.14 (1.79x)"};

Row timeRow(std::string name, std::string before, const Measured& m, std::string peerName, std::string unit,
    std::string goal)
{
    Row r{std::move(name), std::move(before), m.ours, m.peer, std::move(peerName), std::move(unit),
        std::move(goal), false, m.range};
    return r;
}

void throughputTable(benchmark::State& state)
{
    ensureQuietEngineHeap();
    for (auto _ : state) {
        const double clock = bench::effectiveClockGhz();
        std::vector<Row> rows;
        const VoiceFigures engine = engineRows();
        for (int b = 0; b < 2; ++b) {
            char name[200];
            std::snprintf(name, sizeof name,
                "Full voice 24-bit through runBlock, program's renderers, %d-frame blocks (%.1f%% of a core "
                "for "
                "256)",
                kBlocks[b], sharePercent(engine.ours[b]));
            rows.push_back({name, "", engine.ours[b], engine.peer[b],
                "FluidSynth TimGM6mb #19, " + std::to_string(engine.peerVoices) + " voices", "ns/voice-frame",
                b == 0 ? ">= 2.5x" : ">= 3.5x", true, engine.range[b]});
        }
        rows.push_back({"Fixed cost per voice and block through runBlock (64/512 fit)", "", engine.oursFixed,
            engine.peerFixed, "FluidSynth's fit", "ns", "<= 50 ns", false, {}});

        addColdRows(rows);

        const VoiceFigures full24 = voiceRows(2, true, true);
        const VoiceFigures full16 = voiceRows(1, true, false);
        const VoiceFigures plain = voiceRows(2, false, true);
        for (int b = 0; b < 2; ++b)
            rows.push_back(
                {"Renderer only: full voice 24-bit, " + std::to_string(kBlocks[b]) + "-frame blocks",
                    kBeforeFull24[b], full24.ours[b], full24.peer[b],
                    "FluidSynth TimGM6mb #19, " + std::to_string(full24.peerVoices) + " voices",
                    "ns/voice-frame", "", true, full24.range[b]});
        for (int b = 0; b < 2; ++b)
            rows.push_back(
                {"Renderer only: full voice 16-bit, " + std::to_string(kBlocks[b]) + "-frame blocks",
                    kBeforeFull16[b], full16.ours[b], full16.peer[b],
                    "FluidSynth, same tone as SoundFont, " + std::to_string(full16.peerVoices) + " voices",
                    "ns/voice-frame", "", true, full16.range[b]});
        for (int b = 0; b < 2; ++b)
            rows.push_back(
                {"Renderer only: plain voice 24-bit, " + std::to_string(kBlocks[b]) + "-frame blocks",
                    kBeforePlain[b], plain.ours[b], plain.peer[b], "FluidSynth TimGM6mb #19",
                    "ns/voice-frame", "", true, plain.range[b]});
        rows.push_back({"Renderer only: fixed cost per voice and block, full voice (64/512 fit)", "609 / 147",
            full24.oursFixed, full24.peerFixed, "FluidSynth's fit", "ns", "", false, {}});
        rows.push_back({"Renderer only: fixed cost per voice and block, plain voice (64/512 fit)",
            "43.7 / 20.8", plain.oursFixed, plain.peerFixed, "FluidSynth's fit", "ns", "", false, {}});

        for (const int block : kBlocks) {
            const Measured one = oneVoiceRow(block);
            rows.push_back(timeRow(
                "One voice through the batch renderer, " + std::to_string(block) + "-frame blocks", "", one,
                "the same voice through the one-voice renderer", "ns/voice-frame", "<= 1x the time"));
        }

        rows.push_back(timeRow("Modulated 4-pole low-pass (new design every 32 frames)", "", filterRow(),
            "two float biquads redesigned in float every 32", "ns/sample", "<= 1.2x the time"));
        const bool avx512 = render::avx512Available();
        const bool avx2 = render::avx2Available();
        const render::KernelIsa best = avx512 ? render::KernelIsa::Avx512
            : avx2                            ? render::KernelIsa::Avx2
                                              : render::KernelIsa::Sse2;
        const char* const bestName = avx512 ? "AVX-512" : avx2 ? "AVX2" : "SSE2";
        rows.push_back(timeRow(std::string("24-bit cubic kernel, constant rate, ") + bestName, "2.88 (SSE2)",
            kernelRow(2, best), "memcpy of float frames", "ns/frame", "<= 1.5 ns/frame"));
        rows.push_back(timeRow("24-bit cubic kernel, constant rate, SSE2", "2.88",
            kernelRow(2, render::KernelIsa::Sse2), "memcpy of float frames", "ns/frame", ""));
        rows.push_back(timeRow(std::string("16-bit cubic kernel, constant rate, ") + bestName, "2.40 (SSE2)",
            kernelRow(1, best), "memcpy of float frames", "ns/frame", ""));
        if (avx512 && avx2)
            rows.push_back(timeRow("24-bit cubic kernel, constant rate, AVX2", "",
                kernelRow(2, render::KernelIsa::Avx2), "memcpy of float frames", "ns/frame", ""));
        rows.push_back(timeRow("Chorus alone (stereo, 512-frame blocks)", "", chorusRow(),
            "FluidSynth's chorus alone (empty synth, chorus on less off)", "ns/frame", "<= 1.5x the time"));
        rows.push_back(timeRow("Reverb alone (stereo, 512-frame blocks)", "", reverbRow(),
            "FluidSynth's reverb alone (empty synth, reverb on less off)", "ns/frame", "<= 1.2x the time"));
        rows.push_back(timeRow("Sine LFO, control step 32", "0.345 / 0.352 (0.98x)", lfoRow(),
            "vectorised sine, every frame", "ns/frame", "<= 1.5x the time"));
        // The same voices through the one-voice renderer, each filter alone.
        const VoiceFigures single = voiceRows(2, true, true, true);
        for (int b = 0; b < 2; ++b)
            rows.push_back({"Renderer only: full voice 24-bit, " + std::to_string(kBlocks[b])
                    + "-frame blocks, one voice after the other (no lanes)",
                "", single.ours[b], single.peer[b], "FluidSynth TimGM6mb #19", "ns/voice-frame", "", true,
                single.range[b]});
        print(rows, clock);
    }
}
BENCHMARK(throughputTable)->Iterations(1)->Unit(benchmark::kSecond);

// The rows through runBlock alone (256 voices at 64 and 512 frames and the
// fixed cost fitted from them), for working on the voice path:
//   --benchmark_filter=engineRowsAlone
void engineRowsAlone(benchmark::State& state)
{
    ensureQuietEngineHeap();
    for (auto _ : state) {
        const double clock = bench::effectiveClockGhz();
        std::vector<Row> rows;
        const VoiceFigures engine = engineRows();
        for (int b = 0; b < 2; ++b)
            rows.push_back(
                {"Full voice 24-bit through runBlock, " + std::to_string(kBlocks[b]) + "-frame blocks", "",
                    engine.ours[b], engine.peer[b], "FluidSynth TimGM6mb #19", "ns/voice-frame",
                    b == 0 ? ">= 2.5x" : ">= 3.5x", true, engine.range[b]});
        rows.push_back({"Fixed cost per voice and block through runBlock (64/512 fit)", "", engine.oursFixed,
            engine.peerFixed, "FluidSynth's fit", "ns", "<= 50 ns", false, {}});
        print(rows, clock);
    }
}
BENCHMARK(engineRowsAlone)->Iterations(1)->Unit(benchmark::kSecond);

// The rows of 64 voices with another program's writes between the blocks
// alone, for working on the voices' state out of the caches:
//   --benchmark_filter=coldRowsAlone
void coldRowsAlone(benchmark::State& state)
{
    ensureQuietEngineHeap();
    for (auto _ : state) {
        const double clock = bench::effectiveClockGhz();
        std::vector<Row> rows;
        addColdRows(rows);
        print(rows, clock);
    }
}
BENCHMARK(coldRowsAlone)->Iterations(1)->Unit(benchmark::kSecond);

// The effect rows of the table alone, for working on the effects:
//   --benchmark_filter=effectsAlone
void effectsAlone(benchmark::State& state)
{
    for (auto _ : state) {
        const double clock = bench::effectiveClockGhz();
        std::vector<Row> rows;
        rows.push_back(timeRow("Chorus alone (stereo, 512-frame blocks)", "", chorusRow(),
            "FluidSynth's chorus alone (empty synth, chorus on less off)", "ns/frame", "<= 1.5x the time"));
        rows.push_back(timeRow("Reverb alone (stereo, 512-frame blocks)", "", reverbRow(),
            "FluidSynth's reverb alone (empty synth, reverb on less off)", "ns/frame", "<= 1.2x the time"));
        print(rows, clock);
    }
}
BENCHMARK(effectsAlone)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace zorvik
