// Held notes of the full voice in a running engine, rendered block by block
// through SamplerEngine::runBlock as the program's audio host calls it, with
// the renderers the program installs (the one-voice renderer and the batch
// renderer beside it). One instrument whose group plays a looped 24-bit tone
// through the 4-pole low-pass, with an amplitude AHDSR on volume, a filter
// AHDSR (control rate) and a sine LFO on the cutoff; on request also the
// velocity, key and pitch bend assignments a new instrument gets.
#pragma once

#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/ModulatorFactory.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Voice/VoiceRenderer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>
#include <xmmintrin.h>

namespace zorvik::enginebench {

inline constexpr std::int32_t kRigRate = 48000;
inline constexpr std::int32_t kRigSampleFrames = 48000;

struct RigBridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 1; }
    std::int32_t monoOutputCount() const override { return 0; }
};

/// `notes` held notes of the full voice (keys C3..D#4 on the 16 channels).
struct EngineVoiceRig {
    RigBridge bridge;
    SampleData sample;
    std::unique_ptr<SamplerEngine> engine;
    std::vector<float> left = std::vector<float>(512), right = std::vector<float>(512);
    std::int32_t notes = 0;

    /// render: with the program's renderers (otherwise the voices run their
    /// bookkeeping alone); staggered: the notes start at different frames of
    /// the first block, so their filters update at different frames, as live
    /// notes do; defaultAssignments: the group has a new instrument's
    /// velocity, key and pitch bend assignments, and channels 1..8 are bent
    /// by different amounts before the notes start.
    explicit EngineVoiceRig(
        std::int32_t noteCount, bool render = true, bool staggered = false, bool defaultAssignments = false)
        : notes(noteCount)
    {
        if (!engineHeapExists())
            createEngineHeap();
        gProgramSettings.cpuThrottleThreshold = 0;
        sample.allocate(1, 24, static_cast<float>(kRigRate), kRigSampleFrames);
        for (std::int32_t i = 0; i < kRigSampleFrames; ++i) {
            // A bright tone: fundamental and partials, so the filter has work to do.
            const double t = 2.0 * M_PI * 261.6256 * i / kRigRate;
            const double x = 0.4 * std::sin(t) + 0.2 * std::sin(3.0 * t) + 0.1 * std::sin(7.0 * t);
            const auto w = static_cast<std::int32_t>(std::lround(x * 8388607.0));
            std::uint8_t* p = sample.channels24[0].frames() + 3 * i;
            p[0] = static_cast<std::uint8_t>(w);
            p[1] = static_cast<std::uint8_t>(w >> 8);
            p[2] = static_cast<std::uint8_t>(w >> 16);
        }

        engine = std::make_unique<SamplerEngine>();
        engine->setAudioIO(&bridge);
        engine->setSampleRate(kRigRate);
        if (render) {
            // As application/main.cpp installs them.
            engine->setRenderer(render::voiceRenderer());
            engine->setBatchRenderer(render::voicesRenderer());
        }
        engine->multi().voiceLimits.maxNumVoices = std::max(notes, 1);
        Instrument* ins
            = engine->multi().createSlot(0, static_cast<float>(kRigRate), 0.0f, &engine->voicePool(), 0);
        ins->voiceGroups[0].maxNumVoices = std::max(notes, 1);
        Zone* z = ins->addZone(0);
        z->sample = &sample;
        z->lowKey = 0;
        z->highKey = 127;
        z->lowVelocity = 1;
        z->highVelocity = 127;
        z->rootKey = 60;
        z->loops[0].loopStart = kRigSampleFrames / 2;
        z->loops[0].loopLength = kRigSampleFrames / 2 - 100;
        z->loops[0].mode = kLoopUntilEnd;

        Group& g = *ins->group(0);
        bool changed = false;
        createModulator(g.modulatorSlot(0), kModulatorClassAhdsr, &changed, static_cast<float>(kRigRate));
        createModulator(g.modulatorSlot(1), kModulatorClassAhdsr, &changed, static_cast<float>(kRigRate));
        createModulator(g.modulatorSlot(2), kModulatorClassSine, &changed, static_cast<float>(kRigRate));
        createDspModule(g.filterSlot(), kLp4Pole, &changed, static_cast<float>(kRigRate));
        auto envelope = [&](int k, float attack, float decay, float sustain, float depth, int step) {
            g.intMods[k].retrigger = 1;
            auto* e = static_cast<EnvelopeAhdsr*>(g.modulatorAt(k));
            e->setRenderStep(step);
            e->setIntensity(depth, false);
            e->setSustain(sustain);
            e->setAttackTime(attack);
            e->setHoldTime(0.0f);
            e->setDecayTime(decay);
            e->setReleaseTime(300.0f);
        };
        envelope(0, 5.0f, 20000.0f, 0.5f, 1.0f, 1);
        g.intMods[0].routing.count = 1;
        g.intMods[0].routing.entries[0] = {kTargetVolume, -1, 1.0f};
        envelope(1, 20.0f, 15000.0f, 0.4f, 0.3f, 32);
        g.intMods[1].routing.count = 1;
        g.intMods[1].routing.entries[0] = {kTargetFilterCutoff, -1, 1.0f};
        g.intMods[2].retrigger = 1;
        auto* lfo = static_cast<LfoSine*>(g.modulatorAt(2));
        lfo->setRenderStep(32);
        lfo->setFadeTime(0.0f);
        lfo->setIntensity(0.2f, false);
        lfo->setFrequency(5.0f);
        g.intMods[2].routing.count = 1;
        g.intMods[2].routing.entries[0] = {kTargetFilterCutoff, -1, 1.0f};
        static_cast<CutoffFilter*>(g.filterObject())->setCutoffResonance(0.55f, 0.3f);
        if (defaultAssignments)
            g.addDefaultModulation();
        ins->markAllZonesChanged();
        ins->present.store(1);
        engine->activate();
        if (defaultAssignments) {
            for (std::uint8_t ch = 1; ch <= 8; ++ch)
                bend(ch, 8192 + (ch - 4) * 1500);
            run(64, 64);
        }
        for (std::int32_t n = 0; n < notes; ++n)
            engine->noteOn(1 + n % 16, static_cast<std::uint8_t>(48 + n % 16), 100,
                staggered ? (n * 13) % 32 : 0, 0, -1, -1, 0);
        run(64, 4096); // past the attacks
    }
    ~EngineVoiceRig() { engine->deactivate(); }
    EngineVoiceRig(const EngineVoiceRig&) = delete;
    EngineVoiceRig& operator=(const EngineVoiceRig&) = delete;

    /// A pitch bend (0..16383, 8192 the centre) on channel ch (1..16).
    void bend(std::uint8_t ch, std::int32_t value)
    {
        engine->handleMidi(0xE0, static_cast<std::uint8_t>(value & 0x7F),
            static_cast<std::uint8_t>((value >> 7) & 0x7F), 0, ch);
    }

    std::int32_t voices() const { return engine->voicePool().activeVoiceCount.load(); }

    /// `frames` frames in blocks of `block` through the audio host's block
    /// call, flush-to-zero and denormals-are-zero set as the audio device
    /// sets them.
    void run(std::int32_t block, std::int32_t frames)
    {
        const unsigned saved = _mm_getcsr();
        _mm_setcsr(saved | 0x8040u);
        float* outs[2] = {left.data(), right.data()};
        for (std::int32_t done = 0; done < frames; done += block)
            engine->runBlock(outs, 2, block, nullptr, 0);
        benchmark::DoNotOptimize(left.data());
        _mm_setcsr(saved);
    }
};

} // namespace zorvik::enginebench
