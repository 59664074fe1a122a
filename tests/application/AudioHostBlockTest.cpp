// The audio host's block: the MIDI walk in frame order, what the editor is
// shown, the output buffers it renders into and the names and counts the
// setup dialog shows.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Samples/SampleData.h"
#include "application/host/EngineAudioHost.h"
#include "tests/Engine/Core/EngineProbe.h"
#include "tests/Engine/Core/GainRender.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

/// A host whose MIDI cursor, time record and routing come from the test:
/// the cursor behaves as the device layer's (arrival order, an event is
/// handed out only at its own offset, the next event's offset is named).
class ScriptedHost : public EngineAudioHost {
public:
    using EngineAudioHost::EngineAudioHost;

    void queue(std::uint8_t status, std::uint8_t d1, std::uint8_t d2, int offset)
    {
        AudioMidiEvent ev;
        ev.type = 1;
        ev.bytes[0] = status, ev.bytes[1] = d1, ev.bytes[2] = d2;
        ev.frameOffset = offset;
        m_midi.push_back(ev);
    }
    float** mapOutputs(float** device, int) override { return device; }
    double rate = 0.0;

protected:
    bool pullMidiEvent(int frame, AudioMidiEvent* ev, int* next) override
    {
        *next = m_midi.empty() ? -1 : m_midi.front().frameOffset;
        if (m_midi.empty() || m_midi.front().frameOffset != frame)
            return false;
        *ev = m_midi.front();
        m_midi.pop_front();
        *next = m_midi.empty() ? -1 : m_midi.front().frameOffset;
        return true;
    }
    void readTimeInfo(AudioTimeInfo* info) override { info->sampleRate = rate; }

private:
    std::deque<AudioMidiEvent> m_midi;
};

struct RecordingEditor : EngineEditor {
    std::string log;
    void showKey(std::int32_t k, bool on) override
    {
        log += "key " + std::to_string(k) + (on ? " on;" : " off;");
    }
    void showPitchBend(float v) override { log += "bend " + std::to_string(v) + ";"; }
    void showModWheel(float v) override { log += "wheel " + std::to_string(v) + ";"; }
    bool quitAllowed() override { return true; }
};

struct Block {
    explicit Block(int channels, int frames)
        : data(channels, std::vector<float>(frames, 7.0f))
    {
        for (auto& c : data)
            ptrs.push_back(c.data());
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
};

class AudioHostBlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!engineHeapExists())
            createEngineHeap();
    }
    // A zone over the whole keyboard whose sample is 1.0 throughout.
    void addConstantZone()
    {
        sample.allocate(1, 16, 48000.0f, 48000);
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
    }
    SampleData sample; // outlives the engine that plays it
    SamplerEngine engine;
};

TEST_F(AudioHostBlock, EditorIsShownEveryMessageOfTheBlockInFrameOrder)
{
    struct Case {
        const char* what;
        std::vector<std::array<int, 4>> events; // status, data 1, data 2, offset
        const char* shown;
    };
    const Case cases[] = {
        {"velocity 0 releases", {{0x90, 60, 100, 0}, {0x90, 60, 0, 10}}, "key 60 on;key 60 off;"},
        {"note-off releases", {{0x80, 61, 64, 0}}, "key 61 off;"},
        {"bend centre", {{0xE0, 0x00, 0x40, 0}}, "bend 0.000000;"},
        {"bend top", {{0xE0, 0x7F, 0x7F, 0}}, "bend 0.999878;"},
        {"bend bottom", {{0xE0, 0x00, 0x00, 0}}, "bend -1.000000;"},
        {"wheel full", {{0xB1, 1, 127, 0}}, "wheel 1.000000;"},
        {"all notes off, volume and pan release every key",
            {{0xB0, 123, 0, 0}, {0xB0, 7, 100, 1}, {0xB0, 10, 64, 2}}, "key -1 off;key -1 off;key -1 off;"},
        // A late event names a lower offset: the walk takes it and goes on,
        // so the note-off at 200 is not lost.
        {"lower offset mid-block", {{0x90, 1, 9, 100}, {0x90, 2, 9, 50}, {0x80, 1, 0, 200}},
            "key 1 on;key 2 on;key 1 off;"},
        // Data bytes with the high bit set are read as 7-bit values.
        {"high-bit data bytes", {{0x90, 0xBC, 0xFF, 0}, {0xE0, 0xFF, 0xFF, 1}, {0xB0, 0x81, 0xFF, 2}},
            "key 60 on;bend 0.999878;wheel 1.000000;"},
    };
    RecordingEditor editor;
    engine.setEditor(&editor);
    ScriptedHost host(engine);
    host.setOutputLayout(1, 0);
    Block block(2, 256);
    for (const Case& c : cases) {
        editor.log.clear();
        for (const auto& e : c.events)
            host.queue(std::uint8_t(e[0]), std::uint8_t(e[1]), std::uint8_t(e[2]), e[3]);
        host.process(nullptr, block.ptrs.data(), 0, 2, 256);
        EXPECT_EQ(editor.log, c.shown) << c.what;
    }
    engine.setEditor(nullptr);
}

TEST_F(AudioHostBlock, EveryNoteOffOfABlockWithALateEventReachesTheEngine)
{
    addConstantZone();
    engine.activate();
    ScriptedHost host(engine);
    host.setOutputLayout(1, 0);
    Block block(2, 256);
    host.queue(0x90, 60, 100, 0);
    host.queue(0x90, 64, 100, 0);
    host.process(nullptr, block.ptrs.data(), 0, 2, 256);
    ASSERT_EQ(engine.voicePool().activeVoiceCount.load(), 2);
    host.queue(0x80, 60, 0, 100);
    host.queue(0x80, 64, 0, 50); // arrived late, lower offset
    for (int i = 0; i < 20; ++i)
        host.process(nullptr, block.ptrs.data(), 0, 2, 256);
    EXPECT_EQ(engine.voicePool().activeVoiceCount.load(), 0);
    engine.deactivate();
}

TEST_F(AudioHostBlock, ALongBlockRendersInSlicesAndTheSecondLandsBehindTheFirst)
{
    addConstantZone();
    engine.activate();
    ScriptedHost host(engine);
    host.setOutputLayout(1, 0);
    host.rate = 48000.0;
    Block block(2, 1000);
    host.queue(0x90, 60, 127, 0);
    const auto before = engine.frameCounter();
    host.process(nullptr, block.ptrs.data(), 0, 2, 1000);
    EXPECT_EQ(engine.sampleRate(), 48000.0f); // taken from the first block
    EXPECT_EQ(engine.frameCounter() - before, 1000u);
    EXPECT_EQ(EngineProbe::lastFrameCount(engine), 488); // 512 + 488
    // The second slice is written 512 samples into each buffer.
    EXPECT_NE(block.data[0][511], 0.0f);
    EXPECT_NE(block.data[0][512], 0.0f);
    EXPECT_NE(block.data[0][999], 0.0f);
    EXPECT_NE(block.data[0][999], 7.0f);
    engine.deactivate();
}

// The first block's rate reaches the engine without the audio thread waiting
// for an edit: while the main thread holds the blocks off (a load's bracket),
// the block is silent and leaves the engine as it was; the next block that
// runs takes the rate, allocating nothing. A rate the main thread sets later
// wins over one still pending.
TEST_F(AudioHostBlock, FirstBlockRateNeverWaitsForTheMainThread)
{
    addConstantZone();
    engine.activate();
    const float initial = engine.sampleRate();
    ASSERT_NE(initial, 96000.0f);
    Block block(2, 256);
    auto onAudioThread = [&](ScriptedHost& host) {
        std::uint64_t allocations = 0;
        std::thread audio([&] {
            testsupport::startCountingAllocations();
            host.process(nullptr, block.ptrs.data(), 0, 2, 256);
            allocations = testsupport::stopCountingAllocations();
        });
        audio.join();
        return allocations;
    };
    {
        ScriptedHost host(engine);
        host.rate = 96000.0;
        {
            ProcessingSuspension edit(engine);
            ASSERT_TRUE(edit.ok());
            onAudioThread(host);
            // Nothing the bracket guards changed under it.
            EXPECT_EQ(engine.sampleRate(), initial);
        }
        EXPECT_EQ(onAudioThread(host), 0u);
        EXPECT_EQ(engine.sampleRate(), 96000.0f);
    }
    {
        ScriptedHost host(engine);
        host.rate = 44100.0;
        {
            ProcessingSuspension edit(engine);
            ASSERT_TRUE(edit.ok());
            onAudioThread(host);
        }
        host.setSampleRate(48000.0f); // the device's rate set afterwards
        onAudioThread(host);
        EXPECT_EQ(engine.sampleRate(), 48000.0f);
    }
    engine.deactivate();
}

TEST_F(AudioHostBlock, MissingBuffersLowerTheOutputsInUseAndNamesFollowTheLayout)
{
    ScriptedHost host(engine);
    host.setOutputLayout(8, 2);
    EXPECT_EQ(host.outputChannelCount(), 18);
    Block block(10, 64);
    host.process(nullptr, block.ptrs.data(), 0, 10, 64);
    EXPECT_EQ(engine.stereoOutputs(), 5);
    EXPECT_EQ(engine.monoOutputs(), 0);
    for (auto& c : block.data)
        EXPECT_EQ(c[63], 0.0f); // every buffer of the block cleared

    // A gap in the buffers: only the ones before it count.
    host.setOutputLayout(2, 1);
    block.ptrs[3] = nullptr;
    host.process(nullptr, block.ptrs.data(), 0, 5, 64);
    EXPECT_EQ(host.stereoOutputsInUse(), 1);
    EXPECT_EQ(host.monoOutputsInUse(), 1);

    const char* names[] = {"Channel [1/2] Left", "Channel [1/2] Right", "Channel [3/4] Left",
        "Channel [3/4] Right", "Channel [5]"};
    std::string name;
    for (int i = 0; i < 5; ++i) {
        host.outputChannelName(i, name);
        EXPECT_EQ(name, names[i]);
    }
    host.inputChannelName(0, name);
    EXPECT_EQ(name, "Input (not available)");
    EXPECT_EQ(host.inputChannelCount(), 0);
}

TEST_F(AudioHostBlock, OverloadReleasesEveryVoiceAndAsksForMuting)
{
    addConstantZone();
    engine.activate();
    ScriptedHost host(engine);
    Block block(2, 64);
    host.queue(0x90, 60, 100, 0);
    host.process(nullptr, block.ptrs.data(), 0, 2, 64);
    ASSERT_EQ(engine.voicePool().activeVoiceCount.load(), 1);
    EXPECT_FALSE(host.onOverload());
    for (int i = 0; i < 200 && engine.voicePool().activeVoiceCount.load() > 0; ++i)
        host.process(nullptr, block.ptrs.data(), 0, 2, 64);
    EXPECT_EQ(engine.voicePool().activeVoiceCount.load(), 0);
    engine.deactivate();
}

TEST_F(AudioHostBlock, TheBlockAllocatesNothing)
{
    addConstantZone();
    engine.activate();
    struct Silent : EngineEditor {
        bool quitAllowed() override { return true; }
    } silent;
    engine.setEditor(&silent);
    ScriptedHost host(engine);
    Block block(2, 4096);
    for (int i = 0; i < 200; ++i)
        host.queue(i % 2 ? 0x80 : 0x90, std::uint8_t(40 + i % 40), 100, i * 16);
    testsupport::startCountingAllocations();
    host.process(nullptr, block.ptrs.data(), 0, 2, 4096);
    host.process(nullptr, block.ptrs.data(), 0, 2, 4096);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
    engine.setEditor(nullptr);
    engine.deactivate();
}

} // namespace
} // namespace zorvik
