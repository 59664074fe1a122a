// A group that snaps its start or its loop to zero crossings starts its
// voices on the crossings of the sample, whether the switch was set before
// the sample was added or came with a loaded instrument.
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchWriter.h"
#include "tests/Engine/Core/PlayedInstrument.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zorvik::test {
namespace {

class ZeroSnap : public PlayedInstrument {
protected:
    static void SetUpTestSuite() { createEngineHeap(); }

    // 132.25 periods fit into 0.3 of the second: the unsnapped start lies on
    // a peak, a quarter period from the nearest crossing. The period (108.9
    // frames) is not a whole number of frames.
    static constexpr double kHz = 132.25 / 0.3;
    static constexpr float kOffset = 0.3f;
    static constexpr std::int32_t kFrames = kRate;

    LocationPath tone() { return sineFile(kHz, 1.0); }

    struct Started {
        std::int32_t start = -1; // the frame the voice started at
        std::int32_t loopStart = -1, loopEnd = -1;
    };

    /// Plays the root key of slot `slot` for one block: where its voice started.
    Started play(std::int32_t slot)
    {
        noteOn(69, 100);
        render(kBlock);
        Started s;
        if (engine->voicePool().activeVoiceCount.load() != 1)
            return s;
        const Voice& v = *engine->voicePool().voicesByActivity[0];
        // At the root key the voice reads one frame per output frame.
        s.start = v.position - kBlock;
        s.loopStart = v.loopStart;
        s.loopEnd = v.loopStart + v.loopLength;
        noteOff(69);
        render(kRate / 2);
        (void)slot;
        return s;
    }

    static bool isCrossing(std::int32_t frame)
    {
        const auto at = [](std::int32_t i) { return std::sin(2.0 * M_PI * kHz * i / kRate); };
        return frame > 0 && at(frame) >= 0.0 && at(frame - 1) < 0.0;
    }

    void setSnaps(Group& g, bool start, bool loop)
    {
        g.playPosOffset.offset = kOffset;
        g.playPosOffset.snapToZero = start ? 1 : 0;
        g.loopOffset.snapToZero = loop ? 1 : 0;
    }

    static void loopZone(Zone& z)
    {
        ZoneLoop& l = z.loops[0];
        l.mode = kLoopUntilRelease;
        l.loopStart = 20000;
        l.loopLength = 10000;
    }
};

TEST_F(ZeroSnap, SwitchesSetBeforeTheSampleIsAdded)
{
    const struct {
        bool start, loop;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << ", loop " << c.loop);
        ASSERT_EQ(engine->newInstrument(0), 0);
        {
            ProcessingSuspension bracket(*engine);
            setSnaps(group0(), c.start, c.loop);
        }
        const std::int32_t zi = engine->addSamplesToGroup(0, tone(), 0, 0, 1, nullptr);
        ASSERT_GE(zi, 0);
        {
            ProcessingSuspension bracket(*engine);
            Zone& z = *engine->zone(0, zi);
            z.lowKey = 0;
            z.highKey = 127;
            z.lowVelocity = 1;
            z.highVelocity = 127;
            z.rootKey = 69;
            loopZone(z);
            engine->instrument(0)->markAllZonesChanged();
        }
        const Started s = play(0);
        if (c.start) {
            EXPECT_TRUE(isCrossing(s.start)) << s.start;
            EXPECT_LE(std::abs(s.start - 14400), 55) << "the nearest crossing";
        } else {
            EXPECT_EQ(s.start, 14400) << "trunc(offset x frames)";
        }
        if (c.loop) {
            EXPECT_TRUE(isCrossing(s.loopStart)) << s.loopStart;
            EXPECT_TRUE(isCrossing(s.loopEnd)) << s.loopEnd;
            EXPECT_LE(std::abs(s.loopStart - 20000), 55);
            EXPECT_GE(s.loopEnd - s.loopStart, 10000) << "the first crossing at or beyond the end";
            EXPECT_LT(s.loopEnd - s.loopStart, 10000 + 110);
        } else {
            EXPECT_EQ(s.loopStart, 20000);
            EXPECT_EQ(s.loopEnd, 30000);
        }
        ProcessingSuspension bracket(*engine);
        engine->refreshSlot(0);
    }
}

TEST_F(ZeroSnap, ALoadedInstrumentSnapsAsSaved)
{
    ASSERT_TRUE(makeInstrument(tone(), 0, 69));
    {
        ProcessingSuspension bracket(*engine);
        // Set by hand after the sample came: the crossings are not listed yet.
        setSnaps(group0(), true, true);
        loopZone(*engine->zone(0, 0));
    }
    const std::filesystem::path file = root / "patch" / "snapped.mvp";
    std::string error;
    ASSERT_EQ(savePatchFile(*engine, 0, file.string(), &error), PatchSaveResult::Saved) << error;
    {
        ProcessingSuspension bracket(*engine);
        engine->refreshSlot(0);
    }
    PatchLoader loader;
    ASSERT_EQ(loader.loadInstrumentFile(*engine, locationOf(file), false, 2, false), PatchLoadResult::Loaded);
    const Started s = play(2);
    EXPECT_TRUE(isCrossing(s.start)) << s.start;
    EXPECT_TRUE(isCrossing(s.loopStart)) << s.loopStart;
    EXPECT_TRUE(isCrossing(s.loopEnd)) << s.loopEnd;
}

// The switches turned on through the engine after the sample came (as a
// panel does): the crossings are listed then, and the next note snaps; off
// again, the next note starts where the offset says.
TEST_F(ZeroSnap, SwitchesTurnedOnAfterTheSampleCame)
{
    ASSERT_TRUE(makeInstrument(tone(), 0, 69));
    {
        ProcessingSuspension bracket(*engine);
        setSnaps(group0(), false, false);
        loopZone(*engine->zone(0, 0));
    }
    const SampleData& sample = *engine->zone(0, 0)->sample;
    ASSERT_FALSE(sample.zeroCrossingList().isAllocated()) << "nothing asked for the crossings yet";
    Started s = play(0);
    ASSERT_EQ(s.start, 14400);

    EXPECT_TRUE(engine->setGroupZeroSnap(0, 0, false, true));
    EXPECT_TRUE(engine->setGroupZeroSnap(0, 0, true, true));
    EXPECT_TRUE(sample.zeroCrossingList().isAllocated());
    s = play(0);
    EXPECT_TRUE(isCrossing(s.start)) << s.start;
    EXPECT_LE(std::abs(s.start - 14400), 55);
    EXPECT_TRUE(isCrossing(s.loopStart)) << s.loopStart;
    EXPECT_TRUE(isCrossing(s.loopEnd)) << s.loopEnd;

    EXPECT_FALSE(engine->setGroupZeroSnap(0, 0, false, false));
    EXPECT_FALSE(engine->setGroupZeroSnap(0, 0, true, false));
    s = play(0);
    EXPECT_EQ(s.start, 14400);
    EXPECT_EQ(s.loopStart, 20000);
    EXPECT_EQ(s.loopEnd, 30000);

    EXPECT_FALSE(engine->setGroupZeroSnap(0, 7, false, true)) << "no such group";
    EXPECT_FALSE(engine->setGroupZeroSnap(5, 0, false, true)) << "no such instrument";
}

} // namespace
} // namespace zorvik::test
