// A test engine at 48 kHz whose slot 0 holds one group with one zone over
// every key and velocity, playing a mono sample of its own, through the
// gain-only render path.
#pragma once

#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SampleData.h"
#include "tests/Engine/Core/FullRangeZone.h"
#include "tests/Engine/Core/GainRender.h"

#include <gtest/gtest.h>

#include <memory>

namespace zorvik::testrig {

struct TwoOutputBridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 2; }
    std::int32_t monoOutputCount() const override { return 0; }
};

struct OneZoneEngine {
    TwoOutputBridge bridge;
    SampleData sample; // declared before the engine, whose zone points at it
    std::unique_ptr<SamplerEngine> engine;
    Instrument* ins = nullptr;
    Group* group = nullptr;
    Zone* zone = nullptr;

    /// A fresh engine (the previous one goes) around a sample of `frames`
    /// frames (root key 60).
    void build(std::int32_t frames)
    {
        engine.reset();
        sample.allocate(1, 16, 48000.0f, frames);
        engine = std::make_unique<SamplerEngine>();
        engine->setAudioIO(&bridge);
        engine->setSampleRate(48000);
        engine->setRenderer(&testrender::gainRender);
        engine->multi().voiceLimits.maxNumVoices = 256;
        ins = engine->multi().createSlot(0, 48000.0f, 0.0f, &engine->voicePool(), 0);
        ins->voiceGroups[0].maxNumVoices = 256;
        zone = test::addFullRangeZone(*ins, 0, &sample);
        group = ins->group(0);
    }
    /// The instrument ready to play and the engine active.
    void activate()
    {
        ins->markAllZonesChanged();
        ins->present.store(1);
        engine->activate();
    }
    /// A note on channel 1; the voice it started (the first record when none).
    Voice& play(std::uint8_t key, std::uint8_t velocity = 100, std::int32_t offset = 0)
    {
        const std::int32_t p = engine->noteOn(1, key, velocity, offset, 0, -1, -1, 0);
        EXPECT_GE(p, 0) << "key " << int(key);
        return *engine->voicePool().voicesByActivity[p < 0 ? 0 : p];
    }
};

} // namespace zorvik::testrig
