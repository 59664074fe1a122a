// Cost of the voice render path.
//
//   Kernel/<words>/<path>/<case>   ns per output frame of one interpolation
//                                  kernel (512-frame runs; path 0 portable,
//                                  1 SSE2, 2 AVX2, 3 AVX-512); reference: a
//                                  plain float copy of the same frames.
//   kernelCall64/<words>/<path>/<rate x 1000>  ns per 64-frame call of the
//                                  constant-rate kernel.
//   Voice/<words>/<path>           one sampler-mode voice (mono sample at a
//                                  pitch of 1.19, 4-pole low-pass, AHDSR on
//                                  volume, sine LFO on cutoff), ns per frame.
//   pitchVoice/<words>/<source>    one voice (envelope on volume, no filter)
//                                  whose pitch moves every frame: source 0 a
//                                  sine LFO through the pitched kernel (the
//                                  reference), 1 the voice's own envelope
//                                  follower stepped frame by frame in the
//                                  voice loop; ns per frame.
//   engine256/<words>/<block>/<full> 256 such voices at 48 kHz: share of the
//                                  block's real time (budget 5 %); full 0
//                                  leaves out the filter and the LFO, which
//                                  shows the render path's own share.
//   plain256/<words>/<block>       256 plain voices (no filter, no
//                                  modulators) through the batch renderer, as
//                                  the throughput table plays them: ns per
//                                  voice-frame, for profiling the per-block
//                                  cost alone.
//   full256/<words>/<block>        256 typical voices of the throughput
//                                  table (filter, two envelopes, LFO, bend)
//                                  through the batch renderer: ns per
//                                  voice-frame, for profiling the full voice.
//   FluidSynth256/<block>          FluidSynth's library rendering the same 256
//                                  notes over the same sample (4-point
//                                  interpolation, reverb and chorus off,
//                                  polyphony 256).
// The voice-seconds counter (voice-seconds rendered per CPU second) compares
// the last two directly.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/EngineBuffer.h"
#include "Engine/Core/Voice.h"
#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Voice/InterpolationKernels.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "bench/Engine/Voice/VoiceBenchRig.h"
#include "tests/support/EngineHeap.h"

#include "gp/ByteOrder.h"
#include "gp/CpuDispatch.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace zorvik {
namespace {

using namespace voicebench;

// ---- kernels ----------------------------------------------------------------

void kernel(benchmark::State& state)
{
    const int format = static_cast<int>(state.range(0));
    const auto isa = static_cast<render::KernelIsa>(state.range(1));
    const int kind = static_cast<int>(state.range(2)); // 0 constant, 1 pitched, 2 copy
    const SampleData& s = sample(format);
    const auto* origin = static_cast<const std::uint8_t*>(s.channelBuffer(0)->firstFrame());
    const render::KernelSet& k = *render::interpolationKernels(format, isa);
    static const char* const isaNames[] = {"/portable/", "/sse2/", "/avx2/", "/avx512/"};
    if ((isa == render::KernelIsa::Avx2 && !cpuSimd().avx2)
        || (isa == render::KernelIsa::Avx512 && !cpuSimd().avx512)) {
        state.SkipWithError("this processor lacks the path");
        return;
    }
    alignas(64) float out[512];
    alignas(64) float factors[512];
    for (int i = 0; i < 512; ++i)
        factors[i] = 1.0f + 0.01f * std::sin(i * 0.05f);
    std::int32_t start = 0;
    for (auto _ : state) {
        std::int32_t frames = 512;
        if (kind == 2) {
            std::int32_t p = 1;
            runKernel(k.copy[0], out, origin + start * s.channelBuffer(0)->wordSize(), p, frames, 1 << 20);
        } else {
            float r = 1.25f;
            const std::uint8_t* o = origin + start * s.channelBuffer(0)->wordSize();
            if (kind == 0)
                runKernel(k.cubic[0], out, o, r, 1.1892071f, frames, 1 << 20);
            else
                runKernel(k.pitched[0], out, factors, o, r, 1.1892071f, frames, 1 << 20);
        }
        benchmark::DoNotOptimize(out);
        start = (start + 700) % (kSampleFrames - 2000);
    }
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * 512,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    static const char* const kinds[] = {"constant", "pitched", "copy"};
    state.SetLabel(std::string(kFormatNames[format]) + isaNames[static_cast<int>(isa)] + kinds[kind]);
}
BENCHMARK(kernel)->ArgsProduct({{3, 2, 1}, {0, 1, 2, 3}, {0, 1, 2}})->Unit(benchmark::kNanosecond);

/// One constant-rate call of a 64-frame block, as the voice loop makes it
/// once per voice and block: ns per call, so that the call's own set-up
/// shows beside the frames'.
void kernelCall64(benchmark::State& state)
{
    const int format = static_cast<int>(state.range(0));
    const auto isa = static_cast<render::KernelIsa>(state.range(1));
    const float rate = static_cast<float>(state.range(2)) / 1000.0f;
    if ((isa == render::KernelIsa::Avx2 && !cpuSimd().avx2)
        || (isa == render::KernelIsa::Avx512 && !cpuSimd().avx512)) {
        state.SkipWithError("this processor lacks the path");
        return;
    }
    const SampleData& s = sample(format);
    const auto* origin = static_cast<const std::uint8_t*>(s.channelBuffer(0)->firstFrame());
    const render::KernelSet& k = *render::interpolationKernels(format, isa);
    alignas(64) float out[64];
    std::int32_t start = 0;
    for (auto _ : state) {
        std::int32_t frames = 64;
        float r = 1.25f;
        runKernel(k.cubic[0], out, origin + start * s.channelBuffer(0)->wordSize(), r, rate, frames, 1 << 20);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(r);
        start = (start + 700) % (kSampleFrames - 2000);
    }
    static const char* const isaNames[] = {"/portable", "/sse2", "/avx2", "/avx512"};
    state.SetLabel(std::string(kFormatNames[format]) + isaNames[static_cast<int>(isa)]);
}
BENCHMARK(kernelCall64)->ArgsProduct({{2, 1}, {2, 3}, {919, 1189}})->Unit(benchmark::kNanosecond);

void kernelReferenceCopy(benchmark::State& state)
{
    const SampleData& s = sample(3);
    const float* in = s.channelsFloat[0].frames();
    alignas(64) float out[512];
    std::int32_t start = 0;
    for (auto _ : state) {
        std::memcpy(out, in + start, sizeof out);
        benchmark::DoNotOptimize(out);
        start = (start + 700) % (kSampleFrames - 2000);
    }
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * 512,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel("reference: memcpy of float frames");
}
BENCHMARK(kernelReferenceCopy);

// ---- voices -------------------------------------------------------------------

void oneVoice(benchmark::State& state)
{
    const int format = static_cast<int>(state.range(0));
    const bool vectorised = state.range(1) != 0;
    VoiceSet set(format, 1);
    std::vector<float> left(256), right(256);
    const RenderVoiceFunction render = vectorised ? &render::renderVoiceSse2 : &render::renderVoicePortable;
    for (auto _ : state) {
        render(set.scratch, OutputPair{left.data(), right.data()}, set.voices[0], 256);
        benchmark::DoNotOptimize(left.data());
    }
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * 256,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string(kFormatNames[format]) + (vectorised ? "/sse2" : "/portable"));
}
BENCHMARK(oneVoice)->ArgsProduct({{3, 2, 1}, {0, 1}});

void pitchVoice(benchmark::State& state)
{
    const int format = static_cast<int>(state.range(0));
    const bool follower = state.range(1) != 0;
    VoiceSet set(format, 1, false);
    Voice& v = set.voices[0];
    Modulator* pitch = nullptr;
    if (follower) {
        auto* f = buildZeroed<EnvelopeFollower>(set.store);
        f->setSampleRate(static_cast<float>(kRate));
        f->gain = 1.0f;
        f->setIntensity(0.3f, false);
        f->trigger();
        pitch = f;
    } else {
        auto* lfo = buildZeroed<LfoSine>(set.store);
        lfo->setSampleRate(static_cast<float>(kRate));
        lfo->setRenderStep(32);
        lfo->setFadeTime(0.0f);
        lfo->setIntensity(0.05f, false);
        lfo->setFrequency(5.0f);
        lfo->trigger();
        pitch = lfo;
    }
    v.modulators[1] = pitch;
    v.routing[1].clear();
    v.routing[1].entries[0] = {kTargetPitch, -1, 1.0f};
    v.modulatorCount = 2;
    std::vector<float> left(256), right(256);
    const RenderVoiceFunction render = render::voiceRenderer();
    for (auto _ : state) {
        render(set.scratch, OutputPair{left.data(), right.data()}, v, 256);
        benchmark::DoNotOptimize(left.data());
    }
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * 256,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string(kFormatNames[format])
        + (follower ? "/envelope follower" : "/sine LFO (reference: pitched kernel)"));
}
BENCHMARK(pitchVoice)->ArgsProduct({{3, 1}, {0, 1}});

void engine256(benchmark::State& state)
{
    const int format = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    const bool full = state.range(2) != 0;
    VoiceSet set(format, kVoices, full);
    std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    const RenderVoiceFunction render = render::voiceRenderer();
    for (auto _ : state) {
        std::memset(left.data(), 0, left.size() * sizeof(float));
        std::memset(right.data(), 0, right.size() * sizeof(float));
        for (Voice& v : set.voices)
            render(set.scratch, OutputPair{left.data(), right.data()}, v, block);
        benchmark::DoNotOptimize(left.data());
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * block / kRate;
    // share of real time = CPU time / audio time; voice-seconds per CPU second = voices x audio time / CPU
    // time.
    state.counters["share_of_real_time_pct"]
        = benchmark::Counter(audioSeconds / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["voice_s_per_cpu_s"]
        = benchmark::Counter(kVoices * audioSeconds, benchmark::Counter::kIsRate);
    state.counters["ns_per_voice_frame"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * block * kVoices,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string(kFormatNames[format]) + " block " + std::to_string(block)
        + (full ? "" : " (sample, envelope and mix only)"));
}
BENCHMARK(engine256)
    ->ArgsProduct({{3, 1}, {64, 256, 512}, {1}})
    ->Args({3, 256, 0})
    ->Args({1, 256, 0})
    ->UseRealTime();

/// 256 voices of one sample format at one block size, plain or the full voice.
void voices256(benchmark::State& state, bool full)
{
    const int format = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    ensureQuietEngineHeap();
    ZorvikVoices z(format, full);
    for (auto _ : state)
        z.run(block);
    state.counters["ns_per_voice_frame"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * kFramesPerRound * kVoices,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string(kFormatNames[format]) + " block " + std::to_string(block));
}

void plain256(benchmark::State& state)
{
    voices256(state, false);
}
BENCHMARK(plain256)->ArgsProduct({{2, 1}, {64, 512}});

/// The table's typical voice through the batch renderer, without the peer (for profiles).
void full256(benchmark::State& state)
{
    voices256(state, true);
}
BENCHMARK(full256)->ArgsProduct({{2, 1}, {64, 512}});

void fluidSynth256(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", kRate);
    fluid_settings_setint(settings, "synth.polyphony", kVoices);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_synth_t* synth = new_fluid_synth(settings);
    const std::string path = writeSoundFont();
    const int font = fluid_synth_sfload(synth, path.c_str(), 1);
    std::remove(path.c_str());
    if (font < 0) {
        state.SkipWithError("FluidSynth did not load the test SoundFont");
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        return;
    }
    fluid_synth_set_interp_method(synth, -1, FLUID_INTERP_4THORDER);
    for (int c = 0; c < 16; ++c) {
        fluid_synth_program_select(synth, c, font, 0, 0);
        for (int k = 0; k < 16; ++k)
            fluid_synth_noteon(synth, c, 48 + k, 127);
    }
    std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    int active = 0;
    for (auto _ : state) {
        fluid_synth_write_float(synth, block, left.data(), 0, 1, right.data(), 0, 1);
        benchmark::DoNotOptimize(left.data());
    }
    active = fluid_synth_get_active_voice_count(synth);
    const double audioSeconds = static_cast<double>(state.iterations()) * block / kRate;
    state.counters["share_of_real_time_pct"]
        = benchmark::Counter(audioSeconds / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["voice_s_per_cpu_s"]
        = benchmark::Counter(active * audioSeconds, benchmark::Counter::kIsRate);
    state.counters["active_voices"] = active;
    state.SetLabel(
        "reference: FluidSynth " + std::string(fluid_version_str()) + " block " + std::to_string(block));
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
}
BENCHMARK(fluidSynth256)->Arg(64)->Arg(256)->Arg(512)->UseRealTime();

} // namespace
} // namespace zorvik