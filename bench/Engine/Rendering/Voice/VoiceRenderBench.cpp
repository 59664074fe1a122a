// Cost of the voice render path.
//
//   Kernel/<words>/<path>/<case>   ns per output frame of one interpolation
//                                  kernel (512-frame runs); reference: a plain
//                                  float copy of the same frames.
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
//   FluidSynth256/<block>          FluidSynth's library rendering the same 256
//                                  notes over the same sample (4-point
//                                  interpolation, reverb and chorus off,
//                                  polyphony 256).
// The voice-seconds counter (voice-seconds rendered per CPU second) compares
// the last two directly.
#include "Engine/Base/MemoryBlock.h"
#include "tests/support/EngineHeap.h"
#include "Engine/Core/EngineBuffer.h"
#include "Engine/Core/Voice.h"
#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Rendering/Voice/InterpolationKernels.h"
#include "Engine/Rendering/Voice/VoiceRenderer.h"
#include "Engine/Samples/SampleData.h"

#include "gp/ByteOrder.h"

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

constexpr int kRate = 48000;
// As many frames as the rate has per second, so the tone lasts exactly one second.
constexpr int kSampleFrames = 48000;
constexpr int kVoices = 256;

using testsupport::ensureQuietEngineHeap;

double sampleValue(int i)
{
    // A bright tone: fundamental and partials, so the filter has work to do.
    const double t = 2.0 * M_PI * 261.6256 * i / kRate;
    // The amplitudes add up to 0.7, so the tone stays inside -1..1 and the integer formats never
    // clip.
    return 0.4 * std::sin(t) + 0.2 * std::sin(3.0 * t) + 0.1 * std::sin(7.0 * t);
}

/// The test tone in word format 1, 2 or 3.
SampleData& sample(int format)
{
    // Indexed by word format, so slot 0 stays empty. Each format is made on first request and kept
    // until the program ends, which lets all voices point at the same data.
    static std::unique_ptr<SampleData> samples[4];
    ensureQuietEngineHeap();
    auto& s = samples[format];
    if (!s) {
        s = std::make_unique<SampleData>();
        s->allocate(1, format == 1 ? 16 : format == 2 ? 24 : 32, static_cast<float>(kRate), kSampleFrames);
        for (int i = 0; i < kSampleFrames; ++i) {
            const double x = sampleValue(i);
            if (format == 3) {
                s->channelsFloat[0].frames()[i] = static_cast<float>(x);
            } else if (format == 2) {
                // Packed 24-bit words, three bytes per frame with the low byte first. For x = 0.5
                // the product 4194303.5 rounds to 4194304, which is 0x400000, stored as 00 00 40.
                // Negative values keep their two's complement bits through the shifts and casts.
                const auto w = static_cast<std::int32_t>(std::lround(x * 8388607.0));
                std::uint8_t* p = s->channels24[0].frames() + 3 * i;
                p[0] = static_cast<std::uint8_t>(w);
                p[1] = static_cast<std::uint8_t>(w >> 8);
                p[2] = static_cast<std::uint8_t>(w >> 16);
            } else {
                s->channels16[0].frames()[i] = static_cast<std::int16_t>(std::lround(x * 32767.0));
            }
        }
    }
    return *s;
}

const char* const kFormatNames[] = {"", "int16", "int24", "float"};

// ---- kernels ----------------------------------------------------------------

void kernel(benchmark::State& state)
{
    const int format = static_cast<int>(state.range(0));
    const bool vectorised = state.range(1) != 0;
    const int kind = static_cast<int>(state.range(2)); // 0 constant, 1 pitched, 2 copy
    const SampleData& s = sample(format);
    // A byte pointer serves all three word widths; the calls below turn a frame offset into bytes
    // by multiplying with wordSize().
    const auto* origin = static_cast<const std::uint8_t*>(s.channelBuffer(0)->firstFrame());
    const render::KernelSet& k = *render::interpolationKernels(format, vectorised);
    alignas(64) float out[512];
    alignas(64) float factors[512];
    // The factors swing between 0.99 and 1.01, so the pitched kernel gets a value that changes
    // from frame to frame.
    for (int i = 0; i < 512; ++i)
        factors[i] = 1.0f + 0.01f * std::sin(i * 0.05f);
    std::int32_t start = 0;
    for (auto _ : state) {
        // The frame count and the start position are set anew in every iteration, so each call
        // does the same amount of work whatever the kernel does with its arguments.
        std::int32_t frames = 512;
        if (kind == 2) {
            std::int32_t p = 1;
            k.copy[0](out, origin + start * s.channelBuffer(0)->wordSize(), p, frames, 1 << 20);
        } else {
            float r = 1.25f;
            const std::uint8_t* o = origin + start * s.channelBuffer(0)->wordSize();
            if (kind == 0)
                k.cubic[0](out, o, r, 1.1892071f, frames, 1 << 20);
            else
                k.pitched[0](out, factors, o, r, 1.1892071f, frames, 1 << 20);
        }
        benchmark::DoNotOptimize(out);
        // Moving on by 700 frames keeps the runs from reading the same stretch each time. The
        // start stays below 46,000, and 512 output frames at a ratio of 1.1892 use about 609
        // source frames, so a run ends well before frame 48,000.
        start = (start + 700) % (kSampleFrames - 2000);
    }
    // An inverted rate is elapsed time divided by the count. 1000 iterations are 512,000 frames;
    // if they take 1.024 ms, the counter holds 2e-9 seconds, which the console prints with an SI
    // prefix as 2n.
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * 512,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    static const char* const kinds[] = {"constant", "pitched", "copy"};
    state.SetLabel(std::string(kFormatNames[format]) + (vectorised ? "/sse2/" : "/portable/") + kinds[kind]);
}
BENCHMARK(kernel)->ArgsProduct({{3, 2, 1}, {0, 1}, {0, 1, 2}})->Unit(benchmark::kNanosecond);

void kernelReferenceCopy(benchmark::State& state)
{
    const SampleData& s = sample(3);
    const float* in = s.channelsFloat[0].frames();
    alignas(64) float out[512];
    std::int32_t start = 0;
    for (auto _ : state) {
        std::memcpy(out, in + start, sizeof out);
        benchmark::DoNotOptimize(out);
        // The same stride and wrap as in kernel(), so both walk through the sample alike.
        start = (start + 700) % (kSampleFrames - 2000);
    }
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * 512,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel("reference: memcpy of float frames");
}
BENCHMARK(kernelReferenceCopy);

// ---- voices -------------------------------------------------------------------

template <class T> T* buildZeroed(std::vector<std::unique_ptr<unsigned char[]>>& store)
{
    // The trailing parentheses zero the bytes before T is constructed in them. The 64 spare bytes
    // cover the largest shift std::align can need, 63. The store owns only raw bytes and frees
    // them without running T's destructor. Growing the store moves its pointers, not the blocks,
    // so earlier results stay valid.
    store.emplace_back(new unsigned char[sizeof(T) + 64]());
    void* p = store.back().get();
    std::size_t space = sizeof(T) + 64;
    std::align(64, sizeof(T), p, space);
    return new (p) T();
}

/// 256 voices playing the test tone at keys C3..D#4 across the voices, each
/// with its own filter, envelope and LFO.
struct VoiceSet {
    // The voices hold plain pointers to the loops, filters and modulators kept here, so a set must
    // stay where it was built and outlive any rendering of its voices.
    EngineBuffer scratch;
    ZoneLoop loops[9];
    // Always holds all 256 voices; the constructor sets up only the first count of them.
    std::vector<Voice> voices = std::vector<Voice>(kVoices);
    std::vector<std::unique_ptr<Lp4PoleFilter>> filters;
    std::vector<std::unique_ptr<unsigned char[]>> store;

    /// full: filter, envelope and LFO; otherwise the envelope alone.
    explicit VoiceSet(int format, int count = kVoices, bool full = true)
    {
        scratch.setSampleRate(static_cast<float>(kRate));
        // The loop runs from frame 24,000 for 23,900 frames and so ends at 47,900, the same range
        // that writeSoundFont() gives its sample.
        loops[0].loopStart = kSampleFrames / 2;
        loops[0].loopLength = kSampleFrames / 2 - 100;
        loops[0].mode = kLoopUntilEnd;
        for (int i = 0; i < count; ++i) {
            Voice& v = voices[static_cast<std::size_t>(i)];
            v.sample = &sample(format);
            v.loops = loops;
            v.loopIndex = 0;
            // loadLoop() is given nothing but the voice, so the sample, the loops and the loop
            // index have to be in place first.
            render::loadLoop(v);
            // Equal temperament around key 60, with keys 48 to 63 repeating every 16 voices. Voice
            // 0 plays key 48: 2^(-12/12) * 1.0001 = 0.50005. Voice 12 plays the root key, where
            // the extra factor gives 1.0001 in place of an exact 1.
            v.pitchFactor = static_cast<float>(std::pow(2.0, (48 + i % 16 - 60) / 12.0)) * 1.0001f;
            v.gain = v.panGain = 0.7f;
            v.currentGain[0] = v.currentGain[1] = 0.7f;

            // Each filter is allocated on its own, so the pointer stored in the voice stays good
            // when the vector grows.
            filters.push_back(std::make_unique<Lp4PoleFilter>());
            Lp4PoleFilter& f = *filters.back();
            f.moduleClass = kLp4Pole;
            f.setSampleRate(static_cast<float>(kRate));
            f.setCutoffResonance(0.55f, 0.3f);
            v.filter = &f;

            // The times are in milliseconds and match the SoundFont generators below: 5 ms attack,
            // 20 s decay, 300 ms release, and a sustain of 0.5, about 6 dB down. The long decay
            // keeps the level moving for many blocks before it settles.
            auto* env = buildZeroed<EnvelopeAhdsr>(store);
            env->setSampleRate(static_cast<float>(kRate));
            env->setRenderStep(1);
            env->setIntensity(1.0f, false);
            env->setSustain(0.5f);
            env->setAttackTime(5.0f);
            env->setHoldTime(0.0f);
            env->setDecayTime(20000.0f);
            env->setReleaseTime(300.0f);
            env->trigger();
            auto* lfo = buildZeroed<LfoSine>(store);
            lfo->setSampleRate(static_cast<float>(kRate));
            lfo->setRenderStep(32);
            lfo->setFadeTime(0.0f);
            lfo->setIntensity(0.2f, false);
            lfo->setFrequency(5.0f);
            lfo->trigger();
            // A modulator and its routing share an index: modulators[0] acts through routing[0].
            // The routing is cleared before its first entry is written.
            v.modulators[0] = env;
            v.routing[0].clear();
            v.routing[0].entries[0] = {kTargetVolume, -1, 1.0f};
            v.modulators[1] = lfo;
            v.routing[1].clear();
            v.routing[1].entries[0] = {kTargetFilterCutoff, -1, 1.0f};
            v.modulatorCount = 2;
            // The LFO sits in slot 1, so lowering the count to 1 leaves it out and keeps the
            // envelope in slot 0. pitchVoice() relies on this order when it puts its own modulator
            // into slot 1.
            if (!full) {
                v.filter = nullptr;
                v.modulatorCount = 1;
            }
        }
    }
};

void oneVoice(benchmark::State& state)
{
    const int format = static_cast<int>(state.range(0));
    const bool vectorised = state.range(1) != 0;
    // Only voice 0 is set up, with filter, envelope and LFO. It is handed to the renderer in every
    // iteration without being reset in between.
    VoiceSet set(format, 1);
    std::vector<float> left(256), right(256);
    // The argument picks the renderer here, so both paths can be measured on one machine;
    // pitchVoice() and engine256() ask voiceRenderer() instead.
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
    // Without the full set the voice has no filter and uses slot 0 alone, so slot 1 is free for
    // the pitch modulator.
    VoiceSet set(format, 1, false);
    Voice& v = set.voices[0];
    Modulator* pitch = nullptr;
    if (follower) {
        // Built in the set's own store, so the modulator lives as long as the voice that points to
        // it.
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
    // The reduced set left the count at 1; raising it to 2 brings the pitch modulator in slot 1
    // into use.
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
        // All voices render one after another into the same two buffers, so these start each block
        // from silence. The clearing is part of the measured time.
        std::memset(left.data(), 0, left.size() * sizeof(float));
        std::memset(right.data(), 0, right.size() * sizeof(float));
        for (Voice& v : set.voices)
            render(set.scratch, OutputPair{left.data(), right.data()}, v, block);
        benchmark::DoNotOptimize(left.data());
    }
    // One block of 256 frames is 256 / 48000 s = 5.33 ms of audio. If it takes 0.2 ms to render,
    // the share is 0.2 / 5.33 = 3.75 %, and the 256 voices yield 1.365 voice-seconds in that time,
    // about 6,800 per second.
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
// The product gives six runs with the full voices, and the two extra lines add the reduced voices
// at block 256. UseRealTime() bases the rate counters on wall-clock time.
BENCHMARK(engine256)
    ->ArgsProduct({{3, 1}, {64, 256, 512}, {1}})
    ->Args({3, 256, 0})
    ->Args({1, 256, 0})
    ->UseRealTime();

// ---- FluidSynth -------------------------------------------------------------------

void put(std::vector<std::uint8_t>& b, const void* p, std::size_t n)
{
    const auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v)
{
    // Stored low byte first whatever the host's byte order, as RIFF files require.
    std::uint8_t w[2];
    bytes::storeLE16(w, v);
    put(b, w, 2);
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    std::uint8_t w[4];
    bytes::storeLE32(w, v);
    put(b, w, 4);
}
void putName(std::vector<std::uint8_t>& b, const char* name)
{
    // Names are fixed fields of 20 bytes. At most 19 characters are copied into a zeroed array, so
    // a longer name is cut and the field still ends in a zero.
    char n[20] = {};
    std::strncpy(n, name, 19);
    put(b, n, 20);
}
void chunk(std::vector<std::uint8_t>& b, const char* id, const std::vector<std::uint8_t>& body)
{
    // A RIFF chunk is a 4-byte id, the body length and the body. An odd body gets a padding byte
    // that the length leaves out: 3 bytes of body are stored as length 3 and take up 4 + 4 + 4 =
    // 12 bytes.
    put(b, id, 4);
    put32(b, static_cast<std::uint32_t>(body.size()));
    put(b, body.data(), body.size());
    if (body.size() & 1)
        b.push_back(0);
}
std::vector<std::uint8_t> list(const char* type, const std::vector<std::uint8_t>& body)
{
    // The list type becomes the first four bytes of the body, so the length that chunk() writes
    // includes it.
    std::vector<std::uint8_t> l;
    put(l, type, 4);
    put(l, body.data(), body.size());
    return l;
}

/// A SoundFont with one preset over the 16-bit test tone: looped over its
/// second half, 2-pole low-pass with the LFO on its cutoff, AHDSR on volume.
std::string writeSoundFont()
{
    const SampleData& s = sample(1);
    std::vector<std::uint8_t> info, sdta, pdta, smpl, b;
    std::vector<std::uint8_t> ifil;
    // The format version as two words, major 2 and minor 1.
    put16(ifil, 2);
    put16(ifil, 1);
    chunk(info, "ifil", ifil);
    chunk(info, "isng", {'E', 'M', 'U', '8', '0', '0', '0', 0});
    chunk(info, "INAM", {'b', 'e', 'n', 'c', 'h', 0});
    for (int i = 0; i < kSampleFrames; ++i)
        put16(smpl, static_cast<std::uint16_t>(s.channels16[0].frames()[i]));
    // The SoundFont format asks for at least 46 zero frames after each sample, which gives
    // interpolation room to read past the end.
    for (int i = 0; i < 46; ++i)
        put16(smpl, 0);
    chunk(sdta, "smpl", smpl);

    // Every table in pdta ends with a terminal record. The modulator tables hold nothing else,
    // hence their 10 zero bytes.
    std::vector<std::uint8_t> phdr, pbag, pmod(10, 0), pgen, inst, ibag, imod(10, 0), igen, shdr;
    // A preset header takes 20 + 3 * 2 + 3 * 4 = 38 bytes. Its third word is the index of its
    // first bag; the terminal record says 1, so the preset owns bag 0 alone.
    putName(phdr, "tone");
    put16(phdr, 0);
    put16(phdr, 0);
    put16(phdr, 0);
    put32(phdr, 0);
    put32(phdr, 0);
    put32(phdr, 0);
    putName(phdr, "EOP");
    put16(phdr, 0);
    put16(phdr, 0);
    put16(phdr, 1);
    put32(phdr, 0);
    put32(phdr, 0);
    put32(phdr, 0);
    // Each bag is a pair of first generator and first modulator. Bag 0 starts at generator 0 and
    // the terminal bag at 1, which leaves the preset one generator.
    put16(pbag, 0);
    put16(pbag, 0);
    put16(pbag, 1);
    put16(pbag, 0);
    // Generator 41 names the instrument, here number 0; the second pair is the terminal record.
    put16(pgen, 41);
    put16(pgen, 0);
    put16(pgen, 0);
    put16(pgen, 0);
    putName(inst, "tone");
    put16(inst, 0);
    putName(inst, "EOI");
    // The order matters at the end: sampleID has to be the last generator of an instrument zone.
    // Times and the LFO frequency are logarithmic, with 1200 units to the octave: 8.176 Hz *
    // 2^(-851/1200) is 5 Hz, and 2^(-9173/1200) s is 5 ms.
    const std::pair<int, int> gens[] = {
        {8, 9000}, // initialFilterFc, absolute cents
        {9, 60}, // initialFilterQ, cB
        {10, 1200}, // modLfoToFilterFc, cents
        {22, -851}, // freqModLFO: 5 Hz
        {34, -9173}, // attackVolEnv: 5 ms
        {36, 5186}, // decayVolEnv: 20 s
        {37, 60}, // sustainVolEnv: 6 dB
        {38, -2084}, // releaseVolEnv: 300 ms
        {54, 1}, // sampleModes: loop
        {58, 60}, // overridingRootKey
        {53, 0}, // sampleID
    };
    for (const auto& g : gens) {
        put16(igen, static_cast<std::uint16_t>(g.first));
        // Negative amounts go through a signed 16-bit value to keep their bit pattern: -851 is
        // stored as 0xFCAD.
        put16(igen, static_cast<std::uint16_t>(static_cast<std::int16_t>(g.second)));
    }
    put16(igen, 0);
    put16(igen, 0);
    // Completes the EOI record begun above, whose name was written without its bag index. Nothing
    // else may be appended to inst in between.
    put16(inst, 1);
    put16(ibag, 0);
    put16(ibag, 0);
    // The terminal bag points just past the 11 generators of the list, so taking the count from
    // the array keeps it right when the list changes.
    put16(ibag, static_cast<std::uint16_t>(std::size(gens)));
    put16(ibag, 0);
    // Start, end, loop start and loop end are counted in frames: 0, 48,000, 24,000 and 47,900.
    // After the rate come root key 60, no pitch correction, no linked sample and type 1 for mono.
    putName(shdr, "tone");
    put32(shdr, 0);
    put32(shdr, kSampleFrames);
    put32(shdr, kSampleFrames / 2);
    put32(shdr, kSampleFrames - 100);
    put32(shdr, kRate);
    shdr.push_back(60);
    shdr.push_back(0);
    put16(shdr, 0);
    put16(shdr, 1);
    putName(shdr, "EOS");
    // The name and these 26 zeros fill the 46 bytes of a sample header.
    for (int i = 0; i < 26; ++i)
        shdr.push_back(0);
    // The format fixes the order of these nine tables, and likewise that of the three lists below.
    chunk(pdta, "phdr", phdr);
    chunk(pdta, "pbag", pbag);
    chunk(pdta, "pmod", pmod);
    chunk(pdta, "pgen", pgen);
    chunk(pdta, "inst", inst);
    chunk(pdta, "ibag", ibag);
    chunk(pdta, "imod", imod);
    chunk(pdta, "igen", igen);
    chunk(pdta, "shdr", shdr);

    std::vector<std::uint8_t> body;
    put(body, "sfbk", 4);
    chunk(body, "LIST", list("INFO", info));
    chunk(body, "LIST", list("sdta", sdta));
    chunk(body, "LIST", list("pdta", pdta));
    chunk(b, "RIFF", std::vector<std::uint8_t>(body.begin(), body.end()));
    // The process id in the name keeps benchmark programs running at the same time from
    // overwriting each other's file.
    const std::string path = "/tmp/zorvik_bench_tone_" + std::to_string(getpid()) + ".sf2";
    FILE* f = std::fopen(path.c_str(), "wb");
    // If the file cannot be opened, the path is returned all the same; the load in fluidSynth256()
    // then fails and the benchmark is skipped with an error.
    if (f) {
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    return path;
}

void fluidSynth256(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    // The synth takes its set-up from the settings when it is created, so they are all made before
    // new_fluid_synth().
    fluid_settings_setnum(settings, "synth.sample-rate", kRate);
    fluid_settings_setint(settings, "synth.polyphony", kVoices);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_synth_t* synth = new_fluid_synth(settings);
    const std::string path = writeSoundFont();
    const int font = fluid_synth_sfload(synth, path.c_str(), 1);
    // Removed before the result is checked, so a failed load leaves no file behind either.
    std::remove(path.c_str());
    if (font < 0) {
        state.SkipWithError("FluidSynth did not load the test SoundFont");
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        return;
    }
    fluid_synth_set_interp_method(synth, -1, FLUID_INTERP_4THORDER);
    // 16 channels with keys 48 to 63 make 256 notes, the same keys as in VoiceSet. Selecting the
    // preset explicitly gives channel 9, which is for percussion by default, the tone as well.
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
    // The voices still sounding after the last block are counted, and the voice-seconds rest on
    // that number, not on the 256 notes started.
    active = fluid_synth_get_active_voice_count(synth);
    const double audioSeconds = static_cast<double>(state.iterations()) * block / kRate;
    state.counters["share_of_real_time_pct"]
        = benchmark::Counter(audioSeconds / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["voice_s_per_cpu_s"]
        = benchmark::Counter(active * audioSeconds, benchmark::Counter::kIsRate);
    state.counters["active_voices"] = active;
    state.SetLabel(
        "reference: FluidSynth " + std::string(fluid_version_str()) + " block " + std::to_string(block));
    // The synth goes first because it refers to the settings while it exists.
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
}
BENCHMARK(fluidSynth256)->Arg(64)->Arg(256)->Arg(512)->UseRealTime();

} // namespace
} // namespace zorvik
