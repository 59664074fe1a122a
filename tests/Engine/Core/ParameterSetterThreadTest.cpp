// The parameter setter against a running audio thread: random structural
// changes (filter and effect classes, LFO waveforms, playback modes, source
// objects, start criteria) in several groups while blocks render and notes
// play. Every call ends with the bracket closed, the audio thread never
// allocates, and the thread sanitizer build runs the same test.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SampleData.h"
#include "tests/Engine/Core/GainRender.h"
#include "tests/Engine/Core/SilentBridge.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

TEST(ParameterSetterThreads, StructuralChangesWhileBlocksRender)
{
    gProgramSettings.localOff = 0;
    gProgramSettings.cpuThrottleThreshold = 0;
    testbridge::SilentBridge bridge;
    SamplerEngine engine;
    engine.setAudioIO(&bridge);
    engine.setSampleRate(48000);
    engine.setRenderer(&testrender::gainRender);
    engine.multi.voiceLimits.maxNumVoices = 256;
    SampleData sample;
    sample.allocate(1, 16, 48000.0f, 48000);
    ASSERT_TRUE(sample.isLoaded());

    constexpr std::int32_t kGroups = 3;
    Instrument* ins = engine.multi.createSlot(0, 48000.0f, 0.0f, nullptr, 0);
    ASSERT_NE(ins, nullptr);
    for (std::int32_t g = 1; g < kGroups; ++g)
        ins->addGroup(0, 48000.0f, 0.0f);
    for (std::int32_t g = 0; g < kGroups; ++g) {
        Zone* z = ins->addZone(g);
        z->sample = &sample;
        z->lowKey = 0;
        z->highKey = 127;
        z->lowVelocity = 1;
        z->highVelocity = 127;
        z->rootKey = 60;
        InternalModulatorSlot& m = ins->group(g)->intMods[0];
        m.kind = kModLfo;
        m.routing.clear();
        m.routing.entries[0] = {kTargetVolume, -1, 0.5f};
        ExternalModulationSlot& x = ins->group(g)->extMods[0];
        x.state = 1;
        x.source = kSourceMidiCC;
        x.routing.clear();
        x.routing.entries[0] = {kTargetPan, -1, 0.5f};
    }
    ins->voiceGroups[0].maxNumVoices = 256;
    ins->markAllZonesChanged();
    ins->present.store(1);
    engine.activate();

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> allocations{0};
    std::atomic<std::int64_t> blocks{0};
    std::thread audio([&] {
        std::vector<float> l(64), r(64);
        float* outs[2] = {l.data(), r.data()};
        while (!stop.load(std::memory_order_acquire)) {
            testsupport::startCountingAllocations();
            engine.runBlock(outs, 2, 64, nullptr, 0, nullptr);
            allocations.fetch_add(testsupport::stopCountingAllocations());
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    std::mt19937 random(25);
    const auto pick = [&](std::int32_t n) { return static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(n)); };
    for (int call = 0; call < 10000; ++call) {
        if (call % 50 == 0)
            engine.playMidiEvent(0x90, static_cast<std::uint8_t>(40 + pick(40)), 100, 0);
        const std::int32_t group = pick(kGroups);
        switch (pick(9)) {
        case 0: engine.setParameter(0, 184, ParameterWord::ofInt(pick(19)), 0, group, 0); break;
        case 1: engine.setParameter(0, 213 + 2 * pick(2), ParameterWord::ofInt(pick(3)), 0, group, 0); break;
        case 2: engine.setParameter(0, 224, ParameterWord::ofInt(pick(3)), 0, group, 0); break;
        case 3: engine.setParameter(0, 251, ParameterWord::ofInt(pick(6)), 0, group, 0); break;
        case 4: engine.setParameter(0, 189, ParameterWord::ofInt(pick(2) ? 0 : 3), 0, group, 0); break;
        case 5: engine.setParameter(0, 267, ParameterWord::ofInt(pick(9)), 0, group, 0); break;
        case 6: engine.setParameter(0, 274, ParameterWord::ofInt(pick(2)), 0, group, 0); break;
        case 7: engine.setParameter(0, 199, ParameterWord::ofInt(pick(3)), 0, group, pick(4)); break;
        default: engine.setParameter(0, 184, ParameterWord::ofInt(pick(19)), 0, -1, 0); break;
        }
        ASSERT_EQ(engine.suspendDepth(), 0) << call;
        ASSERT_FALSE(engine.processingSuspended()) << call;
    }
    const std::int64_t seen = blocks.load();
    while (blocks.load() < seen + 3)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    audio.join();
    engine.deactivate();
    EXPECT_GT(engine.parameterSuspensions(), 0u);
    EXPECT_EQ(allocations.load(), 0u) << "the audio thread allocated";
}

// Table point edits are value edits: no bracket, while the audio thread
// reads the tables at note start (velocity, applied by the voice code) and
// through a controller's source object. The thread sanitizer build finds any
// table word the two threads meet on without an atomic access. No call takes
// the bracket and the audio thread allocates nothing.
TEST(ParameterSetterThreads, TablePointEditsMeetNoteStartsAndControllers)
{
    gProgramSettings.localOff = 0;
    gProgramSettings.cpuThrottleThreshold = 0;
    testbridge::SilentBridge bridge;
    SamplerEngine engine;
    engine.setAudioIO(&bridge);
    engine.setSampleRate(48000);
    engine.setRenderer(&testrender::gainRender);
    engine.multi.voiceLimits.maxNumVoices = 256;
    // Long enough that no voice ends while the edits run: this test is about
    // the tables, not about voices leaving the pool.
    SampleData sample;
    sample.allocate(1, 16, 48000.0f, 48000 * 30);
    ASSERT_TRUE(sample.isLoaded());

    Instrument* ins = engine.multi.createSlot(0, 48000.0f, 0.0f, nullptr, 0);
    ASSERT_NE(ins, nullptr);
    Zone* z = ins->addZone(0);
    z->sample = &sample;
    z->lowKey = 0;
    z->highKey = 127;
    z->lowVelocity = 1;
    z->highVelocity = 127;
    z->rootKey = 60;
    const std::uint8_t sources[2] = {kSourceVelocity, kSourceMidiCC};
    for (std::int32_t k = 0; k < 2; ++k) {
        ExternalModulationSlot& x = ins->group(0)->extMods[k];
        x.state = 1;
        x.source = sources[k];
        x.ccNumber = 1;
        x.tableUsed = 1;
        x.routing.clear();
        x.routing.entries[0] = {kTargetPan, -1, 0.5f};
    }
    ins->voiceGroups[0].maxNumVoices = 256;
    ins->markAllZonesChanged();
    ins->present.store(1);
    engine.activate();
    for (std::int32_t k = 0; k < 2; ++k)
        engine.setParameter(0, 269, ParameterWord::ofFloat(0.5f), k, 0, 0);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> allocations{0};
    std::atomic<std::int64_t> blocks{0};
    std::thread audio([&] {
        std::vector<float> l(64), r(64);
        float* outs[2] = {l.data(), r.data()};
        while (!stop.load(std::memory_order_acquire)) {
            testsupport::startCountingAllocations();
            engine.runBlock(outs, 2, 64, nullptr, 0, nullptr);
            allocations.fetch_add(testsupport::stopCountingAllocations());
            blocks.fetch_add(1);
        }
    });

    std::mt19937 random(269);
    const auto pick = [&](std::int32_t n) { return static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(n)); };
    for (int call = 0; call < 4000; ++call) {
        if (call % 40 == 0) {
            // One note per key, so that no note ends another.
            engine.playMidiEvent(0x90, static_cast<std::uint8_t>(20 + call / 40),
                static_cast<std::uint8_t>(1 + pick(127)), 0);
            engine.playMidiEvent(0xB0, 1, static_cast<std::uint8_t>(pick(128)), 0);
        }
        const auto value = ParameterWord::ofFloat(static_cast<float>(pick(1000)) / 1000.0f);
        engine.setParameter(0, 269, value, pick(2), 0, pick(ExternalModulationSlot::kTableEntries));
        ASSERT_EQ(engine.suspendDepth(), 0) << call;
    }
    const std::int64_t seen = blocks.load();
    while (blocks.load() < seen + 3)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    audio.join();
    engine.deactivate();
    EXPECT_EQ(engine.parameterSuspensions(), 0u) << "a table point edit ended the playing notes";
    EXPECT_EQ(allocations.load(), 0u) << "the audio thread allocated";
}

} // namespace
} // namespace zorvik
