// Zones made where freed zones lay: they start as new zones, and no two live
// zones ever share memory, however many threads make and free them.
#include "Engine/Core/Zone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

// Marks zones, frees them and looks for traces of the marks, or of another owner's values, in the
// zones made afterwards. The first test compares a new zone with a default one before scribble
// writes to it, so from the second round on, recycled memory would show its old marks. The second
// mixes the nothrow form with smart pointers. The third gives each of four threads its own tags
// and counts the zones whose tag has changed.
void scribble(Zone& z, int seed)
{
    // The modulo keeps the low key within 0 to 127, no higher than the high key set next: seed 130
    // gives 2.
    z.lowKey = static_cast<std::uint8_t>(seed % 128);
    z.highKey = 127;
    z.rootKey = 5;
    z.lowVelocity = 9;
    z.sampleStart = 1000 + seed;
    z.sampleEnd = -7;
    z.zoneVolume = 0.25f;
    z.zoneTune = 2.0f;
    z.sourceZoneIdx = seed;
    z.origTempo = 133.0f;
    z.mRetriggerInfo.bars = 4;
    z.loops[0].loopStart = 77;
    z.groupIndex = seed;
    z.viewFirstFrame = 4096;
    z.viewZoomExponent = 3;
    z.viewBarNumerator = 7;
}

TEST(ZoneBlockReuse, ZoneMadeAfterFreedOnesStartsAsNew)
{
    // More than an instrument's worth, so that some go to the heap and back.
    constexpr int kZones = 5000;
    // The first round puts marks into memory that is then freed; only the later rounds can be
    // handed memory marked by an earlier one.
    for (int round = 0; round < 3; ++round) {
        std::vector<Zone*> zones;
        for (int i = 0; i < kZones; ++i) {
            Zone* z = new Zone;
            // A zone outside the heap supplies the expected values, so a changed default needs no
            // edit here.
            const Zone fresh;
            EXPECT_EQ(z->lowKey, fresh.lowKey);
            EXPECT_EQ(z->highKey, fresh.highKey);
            EXPECT_EQ(z->rootKey, fresh.rootKey);
            EXPECT_EQ(z->lowVelocity, fresh.lowVelocity);
            EXPECT_EQ(z->sampleStart, fresh.sampleStart);
            EXPECT_EQ(z->sampleEnd, fresh.sampleEnd);
            EXPECT_EQ(z->zoneVolume, fresh.zoneVolume);
            EXPECT_EQ(z->zoneTune, fresh.zoneTune);
            EXPECT_EQ(z->sourceZoneIdx, fresh.sourceZoneIdx);
            EXPECT_EQ(z->origTempo, fresh.origTempo);
            EXPECT_EQ(z->mRetriggerInfo.bars, fresh.mRetriggerInfo.bars);
            EXPECT_EQ(z->loops[0].loopStart, fresh.loops[0].loopStart);
            EXPECT_EQ(z->groupIndex, fresh.groupIndex);
            EXPECT_EQ(z->group, nullptr);
            EXPECT_EQ(z->sample, nullptr);
            EXPECT_EQ(z->viewFirstFrame, fresh.viewFirstFrame);
            EXPECT_EQ(z->viewZoomExponent, fresh.viewZoomExponent);
            EXPECT_EQ(z->viewBarNumerator, fresh.viewBarNumerator);
            EXPECT_FALSE(z->isReady());
            // One bad zone ends the test, or the same failure could be reported for up to 15000
            // zones.
            if (::testing::Test::HasFailure())
                return;
            scribble(*z, i);
            zones.push_back(z);
        }
        for (Zone* z : zones)
            delete z;
    }
}

TEST(ZoneBlockReuse, NothrowFormAndOwnersAgree)
{
    // The engine makes zones with the nothrow form; owners free them with
    // plain delete or through smart pointers.
    for (int i = 0; i < 100; ++i) {
        Zone* a = new (std::nothrow) Zone;
        ASSERT_NE(a, nullptr);
        auto b = std::make_unique<Zone>();
        EXPECT_NE(static_cast<void*>(a), static_cast<void*>(b.get()));
        scribble(*a, i);
        // The seed differs from a's, so if both lay in the same memory, a's group index would now
        // read i + 1.
        scribble(*b, i + 1);
        EXPECT_EQ(a->groupIndex, i);
        EXPECT_EQ(b->groupIndex, i + 1);
        delete a;
    }
}

TEST(ZoneBlockReuse, LiveZonesNeverShareMemoryAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    constexpr int kHeld = 64;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &clashes] {
            std::vector<Zone*> held;
            for (int r = 0; r < kRounds; ++r) {
                for (int i = 0; i < kHeld; ++i) {
                    Zone* z = new Zone;
                    // No two tags are equal: i stays below 1000 and r * 1000 below 1000000. Thread
                    // 2, round 3, slot 5 gives 2003005.
                    z->groupIndex = t * 1000000 + r * 1000 + i;
                    held.push_back(z);
                }
                // Read only after all 64 are written, so a zone handed out twice shows the later
                // tag in the earlier slot.
                for (int i = 0; i < kHeld; ++i)
                    if (held[static_cast<std::size_t>(i)]->groupIndex != t * 1000000 + r * 1000 + i)
                        clashes.fetch_add(1);
                // The later half freed last made first, then the earlier half
                // first made first.
                for (std::size_t i = held.size(); i-- > held.size() / 2;)
                    delete held[i];
                // Drops slots 32 to 63, already freed, so that the next loop deletes only slots 0
                // to 31.
                held.resize(held.size() / 2);
                for (Zone* z : held)
                    delete z;
                held.clear();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(clashes.load(), 0);
}

} // namespace
} // namespace zorvik
