// The test tone, the voice sets and the FluidSynth SoundFont shared by the
// voice render benchmarks.
#pragma once

#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/EngineBuffer.h"
#include "Engine/Core/Voice.h"
#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "bench/PairedRounds.h"
#include "tests/support/EngineHeap.h"

#include "gp/ByteOrder.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace zorvik::voicebench {

using bench::fixedCost;
using bench::median;
using bench::pairedFixedCost;
using bench::pairedRounds;
using bench::roundRobin;
using bench::threadSeconds;

inline constexpr int kRate = 48000;
// One second at kRate, so a frame index divided by 48000 is also the time in seconds.
inline constexpr int kSampleFrames = 48000;
// FluidSynth reaches the same number as 16 keys on each of 16 channels.
inline constexpr int kVoices = 256;

using testsupport::ensureQuietEngineHeap;

// Frame i of the tone at middle C, the key the pitch factors and the SoundFont's root key 60 count
// from.
inline double sampleValue(int i)
{
    // A bright tone: fundamental and partials, so the filter has work to do.
    const double t = 2.0 * M_PI * 261.6256 * i / kRate;
    // The amplitudes add up to 0.7, so the value stays within ±0.7 and scaling to 16 or 24 bits
    // cannot overflow.
    return 0.4 * std::sin(t) + 0.2 * std::sin(3.0 * t) + 0.1 * std::sin(7.0 * t);
}

/// The test tone in word format 1, 2 or 3.
inline SampleData& sample(int format)
{
    // One slot per format, each filled on first use and kept until the program ends, so voices may
    // hold plain pointers to it. The format indexes the array directly and has to be 1, 2 or 3;
    // slot 0 stays empty.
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
                // Three little-endian bytes per frame. For x = 0.5 the product 4194303.5 rounds to
                // 4194304, or 0x400000, stored as 00 00 40; for x = -0.5 the bytes are 00 00 C0,
                // with the sign in the top bit of the third byte.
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

inline const char* const kFormatNames[] = {"", "int16", "int24", "float"};

// Builds a T on a 64-byte boundary inside zeroed memory owned by the store. The object lives as
// long as its store entry, and growth of the store moves only the owning pointers, so the returned
// address stays good. The entry frees bytes only and runs no destructor of T.
template <class T> inline T* buildZeroed(std::vector<std::unique_ptr<unsigned char[]>>& store)
{
    store.emplace_back(new unsigned char[sizeof(T) + 64]());
    void* p = store.back().get();
    std::size_t space = sizeof(T) + 64;
    // The 64 spare bytes cover the shift: a block at an address ending in 0x10 moves up 48 bytes
    // to the next multiple of 64 and still has room for a T.
    std::align(64, sizeof(T), p, space);
    return new (p) T();
}

/// 256 voices playing the test tone at keys C3..D#4 across the voices, each
/// with its own filter, envelope and LFO.
struct VoiceSet {
    EngineBuffer scratch;
    // Every voice points into this array, so a VoiceSet has to stay at the address where it was
    // built; a copied or moved set would leave its voices pointing at the old loops.
    ZoneLoop loops[9];
    std::vector<Voice> voices = std::vector<Voice>(kVoices);
    std::vector<std::unique_ptr<Lp4PoleFilter>> filters;
    std::vector<std::unique_ptr<unsigned char[]>> store;

    /// full: filter, envelope and LFO; otherwise the envelope alone.
    explicit VoiceSet(int format, int count = kVoices, bool full = true)
        : voices(static_cast<std::size_t>(count))
    {
        scratch.setSampleRate(static_cast<float>(kRate));
        // The loop runs from frame 24000 for 23900 frames and ends at 47900, which leaves 100
        // frames of the tone behind it. The SoundFont's sample header uses the same two points.
        loops[0].loopStart = kSampleFrames / 2;
        loops[0].loopLength = kSampleFrames / 2 - 100;
        loops[0].mode = kLoopUntilEnd;
        for (int i = 0; i < count; ++i) {
            Voice& v = voices[static_cast<std::size_t>(i)];
            v.sample = &sample(format);
            v.loops = loops;
            v.loopIndex = 0;
            // Comes after sample, loops and loopIndex, because the voice is all it is given to
            // work from.
            render::loadLoop(v);
            // Keys 48 to 63 repeat every 16 voices. Key 48 gives 2^(-12/12) = 0.5 and key 63 gives
            // 2^(3/12), about 1.189; the factor 1.0001 keeps key 60 from landing on exactly 1.
            v.pitchFactor = static_cast<float>(std::pow(2.0, (48 + i % 16 - 60) / 12.0)) * 1.0001f;
            v.gain = v.panGain = 0.7f;
            v.currentGain[0] = v.currentGain[1] = 0.7f;

            filters.push_back(std::make_unique<Lp4PoleFilter>());
            Lp4PoleFilter& f = *filters.back();
            f.moduleClass = kLp4Pole;
            f.setSampleRate(static_cast<float>(kRate));
            f.setCutoffResonance(0.55f, 0.3f);
            v.filter = &f;

            // Sustain 0.5, attack 5 ms, decay 20 s and release 300 ms are the values the
            // SoundFont's volume envelope repeats in its own units. The trigger follows once all
            // parameters are set.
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
            v.modulators[0] = env;
            v.routing[0].clear();
            v.routing[0].entries[0] = {kTargetVolume, -1, 1.0f};
            v.modulators[1] = lfo;
            v.routing[1].clear();
            v.routing[1].entries[0] = {kTargetFilterCutoff, -1, 1.0f};
            v.modulatorCount = 2;
            // The filter and the LFO are still built and owned by the set, but with a null filter
            // and a count of 1 the plan is built without slot 1.
            if (!full) {
                v.filter = nullptr;
                v.modulatorCount = 1;
            }
            // As the voice start does once the routings are set.
            v.routingPlan.build(v.modulators, v.routing, v.modulatorCount);
        }
    }
};

// ---- FluidSynth -------------------------------------------------------------------

inline void put(std::vector<std::uint8_t>& b, const void* p, std::size_t n)
{
    const auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
}
// RIFF numbers are little-endian whatever the host: 0x0102 is appended as 02 01.
inline void put16(std::vector<std::uint8_t>& b, std::uint16_t v)
{
    std::uint8_t w[2];
    bytes::storeLE16(w, v);
    put(b, w, 2);
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    std::uint8_t w[4];
    bytes::storeLE32(w, v);
    put(b, w, 4);
}
inline void putName(std::vector<std::uint8_t>& b, const char* name)
{
    // SoundFont names are fixed 20-byte fields. Copying at most 19 characters into the zeroed
    // array keeps a terminating zero even for a longer name.
    char n[20] = {};
    std::strncpy(n, name, 19);
    put(b, n, 20);
}
// Appends the four-character id, the body size and the body. b and body have to be different
// vectors, since the body is inserted while b grows.
inline void chunk(std::vector<std::uint8_t>& b, const char* id, const std::vector<std::uint8_t>& body)
{
    put(b, id, 4);
    put32(b, static_cast<std::uint32_t>(body.size()));
    put(b, body.data(), body.size());
    // RIFF chunks start on even offsets. A 7-byte body gets one pad byte, yet its size field still
    // says 7.
    if (body.size() & 1)
        b.push_back(0);
}
// Puts the list type in front of the body, so the size that chunk() writes for the LIST counts
// these four bytes too.
inline std::vector<std::uint8_t> list(const char* type, const std::vector<std::uint8_t>& body)
{
    std::vector<std::uint8_t> l;
    put(l, type, 4);
    put(l, body.data(), body.size());
    return l;
}

/// A SoundFont with one preset over the 16-bit test tone: looped over its
/// second half, 2-pole low-pass with the LFO on its cutoff, AHDSR on volume.
inline std::string writeSoundFont()
{
    const SampleData& s = sample(1);
    std::vector<std::uint8_t> info, sdta, pdta, smpl, b;
    std::vector<std::uint8_t> ifil;
    put16(ifil, 2);
    put16(ifil, 1);
    chunk(info, "ifil", ifil);
    chunk(info, "isng", {'E', 'M', 'U', '8', '0', '0', '0', 0});
    chunk(info, "INAM", {'b', 'e', 'n', 'c', 'h', 0});
    for (int i = 0; i < kSampleFrames; ++i)
        put16(smpl, static_cast<std::uint16_t>(s.channels16[0].frames()[i]));
    // The SoundFont format asks for at least 46 zero samples after each sample.
    for (int i = 0; i < 46; ++i)
        put16(smpl, 0);
    chunk(sdta, "smpl", smpl);

    // The two modulator tables hold a single all-zero 10-byte record, the terminator, and so
    // define no modulators.
    std::vector<std::uint8_t> phdr, pbag, pmod(10, 0), pgen, inst, ibag, imod(10, 0), igen, shdr;
    // Each table ends in a terminal record whose index closes the range of the one before. "tone"
    // starts at bag 0 and "EOP" at bag 1, which gives the preset exactly one zone.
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
    put16(pbag, 0);
    put16(pbag, 0);
    put16(pbag, 1);
    put16(pbag, 0);
    // Generator 41 links the preset zone to instrument 0; the zero pair after it is the
    // terminator.
    put16(pgen, 41);
    put16(pgen, 0);
    put16(pgen, 0);
    put16(pgen, 0);
    putName(inst, "tone");
    put16(inst, 0);
    putName(inst, "EOI");
    // sampleID has to stay last, because readers ignore generators that follow it in a zone. Times
    // are in timecents, 1200 * log2(seconds): 0.005 s gives -9173 and 20 s gives 5186.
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
        // Negative amounts go out as two's complement: -9173 becomes 0xDC2B.
        put16(igen, static_cast<std::uint16_t>(static_cast<std::int16_t>(g.second)));
    }
    put16(igen, 0);
    put16(igen, 0);
    // Completes the "EOI" record begun above with its bag index, so nothing else may be appended
    // to inst in between.
    put16(inst, 1);
    put16(ibag, 0);
    put16(ibag, 0);
    // The terminal bag starts at generator 11, the size of gens, so adding an entry to gens moves
    // it along.
    put16(ibag, static_cast<std::uint16_t>(std::size(gens)));
    put16(ibag, 0);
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
    for (int i = 0; i < 26; ++i)
        shdr.push_back(0);
    // The format fixes the order of these nine chunks.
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
    // The process id keeps benchmarks running side by side from sharing a file. The path is
    // returned even when the file could not be opened, in which case the load fails; deleting the
    // file is left to the caller.
    const std::string path = "/tmp/zorvik_bench_tone_" + std::to_string(getpid()) + ".sf2";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    return path;
}

// Block sizes should divide this: 64 gives 128 blocks and 512 gives 16, while 100 would render
// 8200 frames and skew the per-frame figures.
inline constexpr int kFramesPerRound = 8192; // frames each side renders per measured round
inline const char* const kOrganFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// ---- the two synthesizers of the throughput comparisons ---------------------------------------

/// 256 typical (or plain) voices rendered block by block into one stereo pair.
struct ZorvikVoices {
    VoiceSet set;
    std::vector<float> left, right;
    RenderVoiceFunction render = render::voiceRenderer();
    /// The batch renderer (filter stages side by side) unless oneByOne.
    RenderVoicesFunction renderAll = render::voicesRenderer();
    bool oneByOne = false;
    std::unique_ptr<VoiceLanes> lanes = std::make_unique<VoiceLanes>();
    // Kept between blocks, so building the list is not part of each block's cost while the output
    // buffer stays the same.
    std::vector<VoiceJob> jobs;

    int count = kVoices; ///< voices rendered, the first of the set

    ZorvikVoices(int format, bool full, bool oneVoiceAtATime = false, int voiceCount = kVoices)
        : set(format, voiceCount, full)
        , left(512)
        , right(512)
        , oneByOne(oneVoiceAtATime)
        , count(voiceCount)
    {
        for (Voice& v : set.voices) {
            if (!full) {
                // The set's constructor already listed the envelope in the plan, so lowering the
                // count calls for a new build.
                v.modulatorCount = 0; // plain: the sample, gain and mix alone
                v.routingPlan.build(v.modulators, v.routing, v.modulatorCount);
                continue;
            }
            // Slots 2 and 3 extend the two modulators the set built. This envelope shares the
            // cutoff target with the LFO in slot 1, so the full voice has two sources on one
            // target.
            auto* filterEnvelope = buildZeroed<EnvelopeAhdsr>(set.store);
            filterEnvelope->setSampleRate(static_cast<float>(kRate));
            filterEnvelope->setRenderStep(32);
            filterEnvelope->setIntensity(0.3f, false);
            filterEnvelope->setSustain(0.4f);
            filterEnvelope->setAttackTime(20.0f);
            filterEnvelope->setHoldTime(0.0f);
            filterEnvelope->setDecayTime(15000.0f);
            filterEnvelope->setReleaseTime(300.0f);
            filterEnvelope->trigger();
            v.modulators[2] = filterEnvelope;
            v.routing[2].clear();
            v.routing[2].entries[0] = {kTargetFilterCutoff, -1, 1.0f};
            auto* bend = buildZeroed<ExternalModSource>(set.store);
            bend->setSampleRate(static_cast<float>(kRate));
            bend->setIntensity(2.0f / 12.0f, false);
            bend->trigger();
            v.modulators[3] = bend;
            v.routing[3].clear();
            v.routing[3].entries[0] = {kTargetPitch, -1, 1.0f};
            // Has to equal the number of filled slots before the plan is rebuilt from it.
            v.modulatorCount = 4;
            v.routingPlan.build(v.modulators, v.routing, v.modulatorCount);
        }
    }

    /// Every voice's block added into l and r.
    void renderVoices(float* l, float* r, int frames)
    {
        if (oneByOne) {
            for (Voice& v : set.voices)
                render(set.scratch, OutputPair{l, r}, v, frames);
            return;
        }
        // Jobs carry the output pointers, so a new left buffer forces a rebuild. Only the left one
        // is compared, so l and r have to change together. Clearing keeps the capacity, and later
        // rebuilds for the same voices allocate nothing.
        if (jobs.size() != set.voices.size() || (!jobs.empty() && jobs[0].outputs.left != l)) {
            jobs.clear();
            for (Voice& v : set.voices)
                jobs.push_back({&v, OutputPair{l, r}});
        }
        renderAll(set.scratch, *lanes, jobs.data(), static_cast<std::int32_t>(jobs.size()), frames);
    }

    /// One block of every voice into left and right (cleared first).
    void renderBlock(float* l, float* r, int frames)
    {
        // Unlike run(), this leaves the floating-point control register alone and renders in
        // whatever mode the calling thread has.
        std::memset(l, 0, sizeof(float) * static_cast<std::size_t>(frames));
        std::memset(r, 0, sizeof(float) * static_cast<std::size_t>(frames));
        renderVoices(l, r, frames);
    }

    /// Renders kFramesPerRound frames in blocks.
    void run(int block)
    {
        // The audio device runs each block with flush-to-zero and denormals-are-zero set.
        const unsigned saved = _mm_getcsr();
        // Bit 15 (0x8000) is flush-to-zero and bit 6 (0x0040) is denormals-are-zero; the OR keeps
        // the other control bits.
        _mm_setcsr(saved | 0x8040u);
        for (int done = 0; done < kFramesPerRound; done += block) {
            // Voices add to the buffers, so without clearing, each block would pile onto the last.
            // The buffers hold 512 frames, the largest block allowed.
            std::memset(left.data(), 0, sizeof(float) * static_cast<std::size_t>(block));
            std::memset(right.data(), 0, sizeof(float) * static_cast<std::size_t>(block));
            renderVoices(left.data(), right.data(), block);
            benchmark::DoNotOptimize(left.data());
        }
        _mm_setcsr(saved);
    }
};

/// FluidSynth with 16 keys held on each of 16 channels.
struct Fluid {
    // Both handles are owned and freed in the destructor, so a Fluid must not be copied.
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    std::vector<float> left = std::vector<float>(512), right = std::vector<float>(512);
    bool ok = false;

    /// font: a SoundFont path (removed afterwards when temporary); notes: keys held in total.
    Fluid(const std::string& font, bool temporary, int program, int notes, bool chorus)
    {
        fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
        fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
        settings = new_fluid_settings();
        fluid_settings_setnum(settings, "synth.sample-rate", kRate);
        // Leaves room above 256, since a note of a font may start several voices.
        fluid_settings_setint(settings, "synth.polyphony", 1024);
        fluid_settings_setint(settings, "synth.reverb.active", 0);
        fluid_settings_setint(settings, "synth.chorus.active", chorus ? 1 : 0);
        // With one core the library renders on the calling thread, where a thread CPU clock counts
        // all of its work.
        fluid_settings_setint(settings, "synth.cpu-cores", 1);
        synth = new_fluid_synth(settings);
        const int id = fluid_synth_sfload(synth, font.c_str(), 1);
        // Runs before the check of id, so the temporary file goes away after a failed load as
        // well.
        if (temporary)
            std::remove(font.c_str());
        // ok stays false for the caller to test, and the destructor still frees the synth and the
        // settings.
        if (id < 0)
            return;
        fluid_synth_set_interp_method(synth, -1, FLUID_INTERP_4THORDER);
        // Fills channel after channel with keys 48 to 63, the keys of VoiceSet: n = 17 is key 49
        // on channel 1. Selecting bank 0 explicitly gives the tone to channel 9 too, which is a
        // drum channel by default. FluidSynth's default 16 channels take up to 256 notes.
        for (int n = 0; n < notes; ++n) {
            const int c = n / 16;
            if (n % 16 == 0)
                fluid_synth_program_select(synth, c, id, 0, program);
            fluid_synth_noteon(synth, c, 48 + n % 16, 127);
        }
        ok = true;
    }
    ~Fluid()
    {
        // The synth goes first because it was created from the settings and may still use them.
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
    }
    int voices() const { return fluid_synth_get_active_voice_count(synth); }
    void renderBlock(float* l, float* r, int frames)
    {
        // Offset 0 and stride 1 for each side write two separate buffers. The call overwrites
        // them, so no clearing is needed here.
        fluid_synth_write_float(synth, frames, l, 0, 1, r, 0, 1);
    }

    /// Renders kFramesPerRound frames in blocks.
    void run(int block)
    {
        for (int done = 0; done < kFramesPerRound; done += block) {
            fluid_synth_write_float(synth, block, left.data(), 0, 1, right.data(), 0, 1);
            benchmark::DoNotOptimize(left.data());
        }
    }
};

} // namespace zorvik::voicebench
