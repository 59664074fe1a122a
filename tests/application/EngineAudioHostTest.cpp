// The program's audio host runs the engine's block: notes queued on the
// engine start and end voices through the real block process.
#include "application/host/EngineAudioHost.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Samples/SampleData.h"
#include "tests/Engine/Core/GainRender.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvik {
namespace {

TEST(EngineAudioHost, RunsTheEngineBlockAndBridgesTheLayout)
{
    if (!engineHeapExists())
        createEngineHeap();
    SampleData sample; // outlives the engine that plays it
    SamplerEngine engine;
    EngineAudioHost host(engine);
    host.setOutputLayout(2, 1);
    EXPECT_EQ(engine.audioIO()->stereoOutputCount(), 2);
    EXPECT_EQ(engine.audioIO()->monoOutputCount(), 1);
    EXPECT_EQ(host.outputChannelCount(), 5);
    host.setSampleRate(48000.0f);
    EXPECT_EQ(engine.sampleRate(), 48000.0f);

    sample.allocate(1, 16, 48000.0f, 4800);
    Instrument* ins = engine.multi().createSlot(0, 48000.0f, 0.0f, &engine.voicePool(), 0);
    Zone* z = ins->addZone(0);
    z->sample = &sample;
    z->lowKey = 0, z->highKey = 127, z->lowVelocity = 1, z->highVelocity = 127;
    ins->voiceGroups[0].maxNumVoices = 256;
    engine.multi().voiceLimits.maxNumVoices = 256;
    ins->masterVolume = 1.0f;
    ins->markAllZonesChanged();
    ins->present.store(1);
    engine.setRenderer(&testrender::gainRender);
    engine.activate();

    std::vector<std::vector<float>> buffers(5, std::vector<float>(128, 9.0f));
    float* outs[5];
    for (int c = 0; c < 5; ++c)
        outs[c] = buffers[c].data();
    engine.playMidiEvent(0x90, 60, 100, 0);
    host.process(nullptr, outs, 0, 5, 128);
    EXPECT_EQ(engine.voicePool().activeVoiceCount.load(), 1);
    // The device's channel routing decides where the pairs land (no device
    // is configured here); the engine's block itself ran.
    EXPECT_GT(engine.frameCounter(), 0u);
    engine.playMidiEvent(0x80, 60, 0, 0);
    host.process(nullptr, outs, 0, 5, 128);
    EXPECT_EQ(engine.voicePool().activeVoiceCount.load(), 0);
    engine.deactivate();
}

} // namespace
} // namespace zorvik
