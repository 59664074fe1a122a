// The sample editor's edits of a zone's loops and played range.
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SampleData.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

// Calls the engine's loop and range setters on one zone and compares the stored fields with worked
// values. The numbers rest on SetUp: a sample of 10000 frames and a first loop of 1000 frames from
// frame 1000. The engine is not activated, so edits take effect without any block being processed.
// A zone's sampleEnd counts back from the sample's end: 0 is the end itself and -2000 is frame
// 8000.
struct ZoneRangeEdits : ::testing::Test {
    SampleData sample; // outlives the engine, whose zones point at it
    SamplerEngine engine;
    Instrument* ins = nullptr;
    Zone* zone = nullptr;

    void SetUp() override
    {
        sample.allocate(1, 16, 48000.0f, 10000);
        ins = engine.multi().createSlot(0, 48000.0f, 0.0f, &engine.voicePool(), 0);
        zone = ins->addZone(0);
        zone->sample = &sample;
        ZoneLoop& l = zone->loops[0];
        l.mode = kLoopUntilEnd;
        l.loopStart = 1000;
        l.loopLength = 1000;
    }
    const ZoneLoop& loop() const { return zone->loops[0]; }
};

TEST_F(ZoneRangeEdits, LoopSettersKeepTheLoopInsideTheSample)
{
    struct Case {
        const char* what;
        int setter; // 0 start, 1 end, 2 length
        std::int32_t value;
        std::int32_t startBefore, lengthBefore;
        std::int32_t start, length;
    };
    // A start of 12000 is past the end, so the loop keeps its 1000 frames and moves to 9000. A
    // start of 9500 is inside, so it is kept and the length drops to 500. An end of 20000 is taken
    // as 10000, which leaves 9000 frames from 1000.
    const Case cases[] = {
        {"a start past the end moves the loop back whole", 0, 12000, 1000, 1000, 9000, 1000},
        {"a start inside shortens a loop running past the end", 0, 9500, 1000, 1000, 9500, 500},
        {"a negative start becomes 0", 0, -20, 1000, 1000, 0, 1000},
        {"a loop longer than the sample never starts before 0", 0, 12000, 0, 15000, 0, 10000},
        {"an end before the start gives 4 frames", 1, 500, 1000, 1000, 1000, 4},
        {"an end past the sample stops at it", 1, 20000, 1000, 1000, 1000, 9000},
        {"a length of 2 becomes 4", 2, 2, 1000, 1000, 1000, 4},
        {"a length past the end stops at it", 2, 20000, 1000, 1000, 1000, 9000},
    };
    for (const Case& c : cases) {
        // All cases share one zone, so the loop and the modified flag are put back before each.
        zone->loops[0].loopStart = c.startBefore;
        zone->loops[0].loopLength = c.lengthBefore;
        ins->modified.store(0);
        std::int32_t r = -2;
        switch (c.setter) {
        case 0:
            r = engine.setLoopStart(0, 0, 0, c.value, false);
            break;
        case 1:
            r = engine.setLoopEnd(0, 0, 0, c.value, false);
            break;
        default:
            r = engine.setLoopLength(0, 0, 0, c.value, false);
            break;
        }
        EXPECT_EQ(r, 0) << c.what;
        EXPECT_EQ(loop().loopStart, c.start) << c.what;
        EXPECT_EQ(loop().loopLength, c.length) << c.what;
        EXPECT_EQ(ins->modified.load(), 1) << c.what;
        EXPECT_EQ(loop().edited, 1) << c.what << ": a sample in memory prepares the loop again";
    }
}

TEST_F(ZoneRangeEdits, ALoopEditWithoutASampleOrOutsideTheEightChangesNothing)
{
    // Loop indices run from 0 to 7, so 8 and -1 are refused on either side of the range.
    EXPECT_EQ(engine.setLoopStart(0, 0, 8, 10, false), -1);
    EXPECT_EQ(engine.setLoopLength(0, 0, -1, 10, false), -1);
    EXPECT_EQ(engine.zoneLoop(0, 0, 8), nullptr);
    EXPECT_EQ(engine.zoneLoop(0, 0, 7), &zone->loops[7]);
    zone->sample = nullptr;
    // Cleared here so that the 0 checked at the end speaks for the two refused calls.
    ins->modified.store(0);
    EXPECT_EQ(engine.setLoopEnd(0, 0, 0, 10, false), -1);
    EXPECT_EQ(engine.setLoopMode(0, 0, 0, kLoopUntilRelease, false), -1);
    EXPECT_EQ(loop().loopLength, 1000);
    EXPECT_EQ(loop().mode, kLoopUntilEnd);
    EXPECT_EQ(ins->modified.load(), 0) << "nothing marked changed";
}

TEST_F(ZoneRangeEdits, AlternationStaysOffInTheGrainAndSliceModes)
{
    struct Case {
        std::int32_t mode;
        bool alternates;
    };
    const Case cases[] = {{kModeSampler, true}, {kModeStreaming, true}, {kModeToneMachine, false},
        {kModeTimeMachine, false}, {kModeSliceMachine, false}, {kModeTimeMachine2, false}};
    for (const Case& c : cases) {
        ins->group(0)->playback.playbackMode = c.mode;
        // Alternation is asked for in every case and the group's mode decides whether it is
        // stored. The loop mode itself is accepted either way.
        EXPECT_EQ(engine.setLoopMode(0, 0, 0, kLoopUntilRelease, true), 0);
        EXPECT_EQ(loop().mode, kLoopUntilRelease);
        EXPECT_EQ(loop().alternatingLoop, c.alternates ? 1 : 0) << "mode " << c.mode;
    }
}

TEST_F(ZoneRangeEdits, TheRangeKeepsFourFramesAndMovesTheSliceBoundariesOnTheLastCall)
{
    EXPECT_EQ(engine.setZoneSampleStart(0, 0, -10, false), 0);
    EXPECT_EQ(zone->sampleStart, 0);
    engine.setZoneSampleEnd(0, 0, -2000, false);
    // The end lies at frame 8000, so the last start that leaves 4 frames is 7996.
    engine.setZoneSampleStart(0, 0, 7999, false);
    EXPECT_EQ(zone->sampleStart, 7996) << "pulled back to 4 frames before the end";
    // -2010 would be frame 7990, before the start at 7996; the end is held at 7996 + 4 = 8000,
    // stored as -2000.
    engine.setZoneSampleEnd(0, 0, -2010, false);
    EXPECT_EQ(zone->sampleEnd, -2000) << "the end stays 4 frames after the start";
    engine.setZoneSampleEnd(0, 0, 5, false);
    EXPECT_EQ(zone->sampleEnd, 0) << "a positive end becomes 0";

    // With slice markers a drag's first call stores nothing.
    engine.setZoneSampleStart(0, 0, 0, false);
    engine.setZoneSampleEnd(0, 0, 0, false);
    ASSERT_EQ(zone->sliceEvenly(4), 4);
    engine.setZoneSampleStart(0, 0, 1000, true);
    EXPECT_EQ(zone->sampleStart, 0);
    // False as the last argument marks the end of the drag: now the start is stored and its
    // boundary marker follows.
    engine.setZoneSampleStart(0, 0, 1000, false);
    EXPECT_EQ(zone->sampleStart, 1000);
    const MarkerList& m = zone->sliceMarkers;
    ASSERT_GE(m.startMarkerIndex, 0);
    EXPECT_EQ(m.position(m.startMarkerIndex), 1000) << "the boundary marker moved with the start";
    // An edit that suspends processing has to resume it before returning, or the engine would stay
    // silent after a drag.
    EXPECT_EQ(engine.suspendDepth(), 0);
    EXPECT_FALSE(engine.processingSuspended());
}

} // namespace
} // namespace zorvik
