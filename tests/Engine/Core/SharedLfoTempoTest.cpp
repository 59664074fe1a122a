// Group-wide LFOs at voice start (their phase follows the engine's frame
// count) and the set-up of tempo-synced modulators after a tempo change.
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/ModulatorFactory.h"
#include "tests/Engine/Core/EngineProbe.h"
#include "tests/Engine/Core/OneZoneEngine.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

struct SharedLfo : ::testing::Test, testrig::OneZoneEngine {
    // One group whose internal modulator 0 is a sine LFO on the pitch; with
    // perVoice clear all voices of the group share it.
    void SetUp() override
    {
        OneZoneEngine::build(48000);
        InternalModulatorSlot& m = group->intMods[0];
        m.kind = kModLfo;
        m.waveform = 0;
        m.frequency = 1.0f;
        m.routing.count = 1;
        m.routing.entries[0].target = kTargetPitch;
    }
    void build(bool perVoice)
    {
        group->intMods[0].retrigger = perVoice ? 1 : 0;
        bool rebuilt = false;
        group->updateAllModulators(rebuilt);
        ASSERT_NE(group->modulatorAt(0), nullptr);
        activate();
    }
    Voice& play(std::uint8_t key, std::int32_t offset = 0) { return OneZoneEngine::play(key, 100, offset); }
    /// The copy's phase measured from `expected` around the cycle (-0.5..0.5).
    static double phaseFrom(const Modulator* m, double expected)
    {
        ModulatorPosition pos;
        m->getPhase(&pos);
        const double d = pos.position - expected;
        return d - std::round(d);
    }
};

// A 1 Hz LFO at 48 kHz: the first voice of a shared LFO starts at the phase
// of the frame count plus its start offset; a second voice while the first
// plays does not move it again; an LFO each voice runs for itself starts
// from its own beginning.
TEST_F(SharedLfo, TheFirstVoiceOfASharedLfoTakesThePhaseOfTheFrameCount)
{
    struct Case {
        std::uint32_t frameCounter;
        std::int32_t offset;
        bool perVoice;
        double expected;
    };
    const Case cases[] = {
        {12000, 0, false, 0.25}, {48000 * 1000 + 24000, 0, false, 0.5}, // whole cycles drop out
        {12000, 12000, false, 0.5}, // the note's offset in the block counts
        {12000, 0, true, 0.0}, // per voice: its own start
    };
    for (const Case& c : cases) {
        SetUp();
        build(c.perVoice);
        EngineProbe::frameCounter(*engine).store(c.frameCounter);
        testsupport::startCountingAllocations();
        Voice& first = play(60, c.offset);
        EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
        ASSERT_EQ(first.modulatorCount, 1);
        EXPECT_NEAR(phaseFrom(first.modulators[0], c.expected), 0.0, 1e-4)
            << "frame counter " << c.frameCounter;

        // A second note a quarter cycle later: the shared LFO is in use, so
        // the new copy is not moved (it replays the first one's curve).
        EngineProbe::frameCounter(*engine).store(c.frameCounter + 12000);
        Voice& second = play(62);
        ASSERT_EQ(second.modulatorCount, 1);
        EXPECT_NEAR(phaseFrom(second.modulators[0], 0.0), 0.0, 1e-4);
        engine.reset();
    }
}

// ---------------------------------------------------------------------------
// Tempo

// An LFO whose rate is one note value (a beat): 2 Hz at 120 BPM, 1 Hz at 60.
struct TempoSetUp : SharedLfo {
    void SetUp() override
    {
        SharedLfo::SetUp();
        group->intMods[0].frequencySync.synced = 1;
        group->intMods[0].frequencySync.noteLength = 1.0f;
        engine->setSongTempo(120.0f);
        group->tempo = 120.0f;
    }
    float masterRate() const { return static_cast<const Lfo*>(group->modulatorAt(0))->stepFrequency; }
};

TEST_F(TempoSetUp, InsideABlockTheTempoIsOnlyStoredAndTheMainThreadAppliesIt)
{
    build(true);
    ASSERT_FLOAT_EQ(masterRate(), 2.0f);
    engine->updateTempoDependence();
    Voice& v = play(60);
    ASSERT_EQ(engine->voicePool().activeVoiceCount.load(), 1);
    // A record waiting for its object: applying the tempo would build it.
    group->intMods[1] = group->intMods[0];
    ASSERT_TRUE(group->modulatorSlotWillFill(1));

    // The network step runs on the audio thread, inside the block.
    ASSERT_TRUE(engine->beginBlock());
    EXPECT_TRUE(engine->insideBlockOnThisThread());
    engine->setSongTempo(60.0f);
    const std::size_t heapBlocks = engineHeapLiveBlocks();
    testsupport::startCountingAllocations();
    engine->updateTempo();
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u) << testsupport::lastAllocationCounts();
    engine->endOfBlock();
    EXPECT_FALSE(engine->insideBlockOnThisThread());
    EXPECT_EQ(engineHeapLiveBlocks(), heapBlocks);
    EXPECT_FLOAT_EQ(masterRate(), 2.0f) << "the audio thread changed a modulator";
    EXPECT_EQ(group->tempo, 120.0f) << "the audio thread changed the group";
    EXPECT_EQ(group->modulatorAt(1), nullptr) << "the audio thread built an object";
    EXPECT_TRUE(engine->tempoPending());

    // The main thread applies it, building the object inside the bracket.
    EXPECT_TRUE(engine->applyPendingTempo());
    EXPECT_FALSE(engine->tempoPending());
    EXPECT_FALSE(engine->applyPendingTempo()) << "applied once";
    EXPECT_FLOAT_EQ(masterRate(), 1.0f);
    EXPECT_EQ(group->tempo, 60.0f);
    EXPECT_NE(group->modulatorAt(1), nullptr);
    EXPECT_EQ(engine->suspendDepth(), 0);
    (void)v;
}

// With the main thread's bracket held, a block (the network step sets a new
// tempo) changes nothing and takes nothing from either heap.
TEST_F(TempoSetUp, ABlockWithTheBracketHeldChangesNothing)
{
    build(true);
    engine->updateTempoDependence();
    group->intMods[1] = group->intMods[0];
    ASSERT_TRUE(group->modulatorSlotWillFill(1));
    ProcessingSuspension bracket(*engine);
    ASSERT_TRUE(bracket.ok());
    const std::size_t heapBlocks = engineHeapLiveBlocks();
    testsupport::AllocationCounts counts;
    std::thread audio([&] {
        testsupport::startCountingAllocations();
        if (engine->beginBlock()) {
            engine->setSongTempo(60.0f);
            engine->updateTempo();
            engine->endOfBlock();
        }
        testsupport::stopCountingAllocations();
        counts = testsupport::lastAllocationCounts();
    });
    audio.join();
    EXPECT_EQ(counts.total(), 0u) << counts;
    EXPECT_EQ(engineHeapLiveBlocks(), heapBlocks);
    EXPECT_EQ(group->tempo, 120.0f);
    EXPECT_FLOAT_EQ(masterRate(), 2.0f);
    EXPECT_EQ(group->modulatorAt(1), nullptr);
}

TEST_F(TempoSetUp, AnotherThreadChangesTheRatesInPlaceAndLeavesTheVoicesPlaying)
{
    build(true);
    engine->updateTempoDependence();
    Voice& v = play(60);
    engine->setSongTempo(60.0f);
    engine->updateTempo();
    EXPECT_FLOAT_EQ(masterRate(), 1.0f);
    EXPECT_EQ(engine->suspendDepth(), 0);
    EXPECT_FALSE(engine->processingSuspended());
    EXPECT_EQ(engine->voicePool().activeVoiceCount.load(), 1)
        << "a tempo change is a value change: notes go on";
    EXPECT_EQ(v.needsUpdate.load(), 1);
}

TEST_F(TempoSetUp, ASetUpThatBuildsAnObjectTakesTheBracket)
{
    build(true);
    engine->updateTempoDependence();
    play(60);
    // A record that has no object yet: setting it up builds one.
    group->intMods[1] = group->intMods[0];
    ASSERT_TRUE(group->modulatorSlotWillFill(1));
    engine->setSongTempo(60.0f);
    engine->updateTempo();
    EXPECT_NE(group->modulatorAt(1), nullptr);
    EXPECT_EQ(engine->suspendDepth(), 0) << "the bracket was closed again";
    EXPECT_EQ(engine->voicePool().activeVoiceCount.load(), 0) << "the bracket ended the voices";
}

TEST_F(TempoSetUp, WithoutATempoSyncedModulationNoBracketIsTaken)
{
    group->intMods[0].frequencySync.synced = 0;
    build(true);
    engine->updateTempoDependence();
    play(60);
    engine->setSongTempo(60.0f);
    engine->updateTempo();
    EXPECT_EQ(engine->voicePool().activeVoiceCount.load(), 1);
}

} // namespace
} // namespace zorvik
