// Multi slots, instrument tables and the voice pool.
#include "Engine/Core/Instrument.h"
#include "Engine/Core/Multi.h"
#include "Engine/Core/Voice.h"
#include "Engine/Dsp/EffectModules.h"
#include "Engine/Dsp/VoiceFilter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace zorvik;

TEST(MultiSlots, NewMulti)
{
    Multi m;
    for (int s = 0; s < Multi::kSlots; ++s)
        EXPECT_EQ(m.instrument(s), nullptr);
    EXPECT_EQ(m.name, "New Multi");
    EXPECT_EQ(m.numOutStereo, 4);
    EXPECT_EQ(m.numOutMono, 4);
    EXPECT_EQ(m.voiceLimits.maxNumVoices, 256);
    EXPECT_EQ(m.voiceLimits.msFadeTime, 10);
    EXPECT_EQ(m.voiceLimits.mode, kKillOldest);
}

TEST(MultiSlots, CreateTwiceAndPrepare)
{
    // One Instrument goes through the whole life of slot 3: created once, refused a second time,
    // then emptied and reused in place. The pointer taken at creation stays valid across
    // prepareSlot, so the later checks through b look at the same object.
    Multi m;
    Instrument* a = m.createSlot(3, 48000.0f, 120.0f, nullptr, 0x1234);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->groupCount(), 1);
    EXPECT_EQ(a->group(0)->sampleRate, 48000.0f);
    EXPECT_EQ(a->fingerPrint, 0x1234);
    // An occupied slot is not replaced. The second createSlot returns null and leaves the first
    // instrument with its one group, so a caller has to test the result before using it.
    EXPECT_EQ(m.createSlot(3, 48000.0f, 120.0f, nullptr, 0), nullptr);
    EXPECT_EQ(a->groupCount(), 1);

    // These settings are moved away from their starting values so the next step can tell what
    // survives. MIDI channel, output and key range belong to the slot's place in the multi and are
    // kept when true is passed as the fifth argument. Zones, groups, name and master volume belong
    // to the sound and go back to an empty state, so 0.9 becomes 0.5 again.
    a->midiChannel = 5;
    a->output = 2;
    a->lowKey = 36;
    a->highKey = 48;
    a->masterVolume = 0.9f;
    a->addZone(0);
    Instrument* b = m.prepareSlot(3, nullptr, false, 0x55, true);
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->groupCount(), 0);
    EXPECT_EQ(b->zoneCount(), 0);
    EXPECT_EQ(b->name, "Empty Instrument");
    EXPECT_EQ(b->midiChannel, 5);
    EXPECT_EQ(b->output, 2);
    EXPECT_EQ(b->lowKey, 36);
    EXPECT_EQ(b->highKey, 48);
    EXPECT_EQ(b->masterVolume, 0.5f);
    EXPECT_EQ(b->fingerPrint, 0x55);

    // Slot numbers just outside the table, 16 above and -1 below, give null instead of an access
    // beyond the slots.
    EXPECT_EQ(m.prepareSlot(16, nullptr, false, 0), nullptr);
    EXPECT_EQ(m.prepareSlot(-1, nullptr, false, 0), nullptr);
    // Preparing a slot that held nothing creates an instrument, here without the default group
    // that createSlot adds. The last argument arrives in muteMode, which is atomic and therefore
    // read with load.
    Instrument* c = m.prepareSlot(7, nullptr, true, 0, false, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->groupCount(), 0);
    EXPECT_EQ(c->muteMode.load(), 1);
    // The instrument in slot 7 has no groups, and after refreshSlot the slot is empty. The pointer
    // c must not be used from here on.
    m.refreshSlot(7);
    EXPECT_EQ(m.instrument(7), nullptr);
    m.clear();
    EXPECT_EQ(m.instrument(3), nullptr);
}

TEST(MultiSlots, BankParameters)
{
    Multi m;
    // Keys are matched with their case: "NumOutMono" differs from "numOutMono" only in its first
    // letter and has to be ignored. Were it accepted, the last pair would win and numOutMono would
    // end at 9 instead of 0.
    std::vector<ValuePairNode> pairs{{"numOutStereo", "2"}, {"numOutMono", "0"}, {"NumOutMono", "9"}};
    EXPECT_EQ(m.readBankParameters(pairs, 0), 0);
    EXPECT_EQ(m.numOutStereo, 2);
    EXPECT_EQ(m.numOutMono, 0);
}

TEST(InstrumentTables, LimitsAndPublication)
{
    Instrument ins;
    ins.addDefaultGroup(44100.0f, 0.0f);
    // A second default group on an instrument that already has one changes nothing, so code that
    // builds a slot may ask for it again without doubling the group.
    ins.addDefaultGroup(44100.0f, 0.0f);
    EXPECT_EQ(ins.groupCount(), 1);
    for (int i = 0; i < Instrument::kMaxZones; ++i)
        ASSERT_NE(ins.addZone(0), nullptr);
    // The table is full, so the add returns null and neither the instrument's count nor the
    // group's count moves. Both counts have to agree, because each zone here belongs to group 0.
    EXPECT_EQ(ins.addZone(0), nullptr);
    EXPECT_EQ(ins.zoneCount(), Instrument::kMaxZones);
    EXPECT_EQ(ins.group(0)->zoneCount, Instrument::kMaxZones);
    EXPECT_EQ(ins.addZone(5), nullptr); // no such group
    Zone* z = ins.zone(0);
    EXPECT_EQ(z->group, ins.group(0));
    // A zone that exists is not yet one that may be played. playableZone answers null until the
    // zone has been marked through markAllZonesChanged, while zone(0) returns it at once.
    EXPECT_EQ(ins.playableZone(0), nullptr); // not ready yet
    ins.markAllZonesChanged();
    EXPECT_EQ(ins.playableZone(0), z);
    EXPECT_TRUE(ins.isPresent());
    // Starts at 1 because the default group already fills one of the kMaxGroups places. The loop
    // takes the remaining ones, and the next add must return null.
    for (int i = 1; i < Instrument::kMaxGroups; ++i)
        ASSERT_NE(ins.addGroup(-1, 44100.0f, 0.0f), nullptr);
    EXPECT_EQ(ins.addGroup(-1, 44100.0f, 0.0f), nullptr);
}

TEST(InstrumentTables, RemoveZoneRenumbers)
{
    Instrument ins;
    ins.addDefaultGroup(44100.0f, 0.0f);
    for (int i = 0; i < 10; ++i)
        ins.addZone(0);
    Group* g = ins.group(0);
    // Slice triggers and source zones refer to zones by index, so a removal has to repair them.
    // Criterion 0 points at the zone that goes away and criterion 1 at a later one, which covers
    // both outcomes: cleared to -1, or lowered by one.
    g->startCriteria[0].mode = Group::kSliceTrigger;
    g->startCriteria[0].sliceZoneIdx = 3;
    g->startCriteria[0].sliceZoneSliceIdx = 2;
    g->startCriteria[1].mode = Group::kSliceTrigger;
    g->startCriteria[1].sliceZoneIdx = 5;
    g->startCriteria[1].sliceZoneSliceIdx = 1;
    // The repair has to visit the zones that keep their own index as well as those that move down.
    // Zones 1 and 2 stay in place, zones 8 and 9 move, and each pair has one reference to the
    // removed zone 3 and one to zone 7.
    ins.zone(1)->sourceZoneIdx = 3; // before the removed index
    ins.zone(2)->sourceZoneIdx = 7;
    ins.zone(8)->sourceZoneIdx = 7;
    ins.zone(9)->sourceZoneIdx = 3;
    ins.zone(9)->sourceZoneSliceIdx = 4;
    Zone* z4 = ins.zone(4);
    EXPECT_TRUE(ins.removeZone(3));
    EXPECT_EQ(ins.zoneCount(), 9);
    // The later zones close the gap, so the former zone 4 now answers to index 3 and is the same
    // object. Pointers to the remaining zones stay good while their indices change.
    EXPECT_EQ(ins.zone(3), z4);
    EXPECT_EQ(g->zoneCount, 9);
    EXPECT_EQ(g->startCriteria[0].sliceZoneIdx, -1);
    EXPECT_EQ(g->startCriteria[0].sliceZoneSliceIdx, -1);
    EXPECT_EQ(g->startCriteria[1].sliceZoneIdx, 4);
    EXPECT_EQ(ins.zone(1)->sourceZoneIdx, -1);
    EXPECT_EQ(ins.zone(2)->sourceZoneIdx, 6);
    // Old zone 8 is read at index 7 and old zone 9 at index 8. The reference to zone 7 has become
    // 6, and the reference to zone 3 has lost its slice index together with its zone index.
    EXPECT_EQ(ins.zone(7)->sourceZoneIdx, 6);
    EXPECT_EQ(ins.zone(8)->sourceZoneIdx, -1);
    EXPECT_EQ(ins.zone(8)->sourceZoneSliceIdx, -1);
    // Nine zones remain, at 0 to 8, so index 9 is refused with false.
    EXPECT_FALSE(ins.removeZone(9));
}

TEST(InstrumentTables, RemoveGroupAndActiveGroup)
{
    Instrument ins;
    ins.addDefaultGroup(44100.0f, 0.0f);
    ins.addGroup(-1, 44100.0f, 0.0f);
    ins.addGroup(-1, 44100.0f, 0.0f);
    // The zone sits in the last of three groups. Removing group 1 moves that group from 2 to 1,
    // and the zone has to follow in both of its links: the stored index and the direct pointer. If
    // only one were updated, the two would name different groups.
    Zone* z = ins.addZone(2);
    EXPECT_TRUE(ins.removeGroup(1));
    EXPECT_EQ(z->groupIndex, 1);
    EXPECT_EQ(z->group, ins.group(1));

    // With this flag cleared, group 0 is the only selected one, so making group 1 active carries
    // the selection over to it. With two groups selected the flags are left alone, which keeps a
    // multiple selection whole, yet activeGroupIdx still changes.
    ins.group(1)->selectedForEdit = 0; // new groups start selected
    ins.setActiveGroup(1);
    EXPECT_EQ(ins.group(1)->selectedForEdit, 1);
    EXPECT_EQ(ins.group(0)->selectedForEdit, 0);
    ins.group(0)->selectedForEdit = 1; // two selected: no change
    ins.setActiveGroup(0);
    EXPECT_EQ(ins.group(0)->selectedForEdit, 1);
    EXPECT_EQ(ins.group(1)->selectedForEdit, 1);
    EXPECT_EQ(ins.activeGroupIdx, 0);
}

// The audio side reads zones while the main side appends them: every zone it
// can see is linked to its group.
TEST(InstrumentTables, ZonesAppearOnlyLinked)
{
    Instrument ins;
    ins.addDefaultGroup(44100.0f, 0.0f);
    std::atomic<bool> done{false};
    std::atomic<int> unlinked{0};
    std::thread audio([&] {
        while (!done.load(std::memory_order_acquire)) {
            // The count is read once per pass and bounds the walk. A zone covered by it must
            // already have its pointer and its group set, so the adding side has to publish the
            // count after the links. The other order would show here as a null zone or a zone with
            // a null group.
            const int n = ins.zoneCount();
            for (int i = 0; i < n; ++i) {
                Zone* z = ins.zone(i);
                if (!z || !z->group)
                    ++unlinked;
            }
        }
    });
    for (int i = 0; i < Instrument::kMaxZones; ++i)
        ins.addZone(0);
    done.store(true, std::memory_order_release);
    // The thread leaves its loop only after done is set, so the join has to follow the store. The
    // counter is read after the join, when it can no longer change.
    audio.join();
    EXPECT_EQ(unlinked.load(), 0);
}

// ---------------------------------------------------------------------------

namespace {
struct PoolFixture : ::testing::Test {
    VoicePool pool;
    // Fills in a voice and activates it, returning null when the pool refuses. The fields are set
    // before activateVoice because the pool's counters for slot, voice group and outputs are taken
    // from them. Each voice plays to outputs 0 and 1.
    Voice* start(std::int16_t slot, std::int16_t voiceGroup = -1, bool own = false, bool streaming = false)
    {
        // Running voices occupy the front of voicesByActivity, so the entry at activeVoiceCount is
        // the first idle one. Activating that position extends the running part by one.
        const int p = pool.activeVoiceCount.load();
        Voice* v = pool.voicesByActivity[p];
        v->instrumentSlot = slot;
        v->voiceGroup = voiceGroup;
        v->ownOutput = own;
        v->outputLeft = 0;
        v->outputRight = 1;
        return pool.activateVoice(p, streaming) ? v : nullptr;
    }
    // resetVoice takes a position in the activity order, not a voice's fixed index, and positions
    // change when other voices end. Tests therefore look the position up right before each reset.
    // The voice must be running: -1 cast to uint16_t would become 65535.
    int positionOf(Voice* v)
    {
        for (int i = 0; i < pool.activeVoiceCount.load(); ++i)
            if (pool.voicesByActivity[i] == v)
                return i;
        return -1;
    }
};
} // namespace

TEST_F(PoolFixture, ConstructionAndOrder)
{
    for (int i = 0; i < kMaxVoices; ++i) {
        ASSERT_NE(pool.voicesByIndex[i], nullptr);
        EXPECT_EQ(pool.voicesByIndex[i]->index, i);
        EXPECT_EQ(pool.voicesByActivity[i], pool.voicesByIndex[i]);
        // kZoneLoops is one past the last entry of a zone's loop array, so a fresh voice starts
        // with no loop chosen.
        EXPECT_EQ(pool.voicesByIndex[i]->loopIndex, kZoneLoops);
    }
    EXPECT_TRUE(pool.noVoicesSignalled());
    Voice* a = start(0);
    Voice* b = start(0);
    Voice* c = start(1);
    EXPECT_FALSE(pool.noVoicesSignalled());
    // The order is a, b, c. The middle voice ends first and then the first one, and c has to
    // arrive at position 0. The running part stays free of gaps, and the per-slot counts go down
    // for slot 0 only.
    pool.resetVoice(static_cast<std::uint16_t>(positionOf(b)));
    pool.resetVoice(static_cast<std::uint16_t>(positionOf(a)));
    EXPECT_EQ(pool.voicesByActivity[0], c);
    EXPECT_EQ(pool.activeVoiceCount.load(), 1);
    EXPECT_EQ(pool.instrumentVoiceCount[0], 0);
    EXPECT_EQ(pool.instrumentVoiceCount[1], 1);
    pool.resetVoice(0);
    EXPECT_TRUE(pool.noVoicesSignalled());
    // A timeout of 0 still succeeds, because the signal is already set once the pool is empty and
    // no waiting is needed.
    EXPECT_TRUE(pool.waitForNoVoices(0));
}

TEST_F(PoolFixture, WaiterWakesWhenTheLastVoiceEnds)
{
    start(0);
    // This is checked before the thread exists, since a failed ASSERT returns from the test and
    // destroying a thread that was never joined would end the process.
    ASSERT_FALSE(pool.noVoicesSignalled());
    std::atomic<bool> waiting{false};
    bool woke = false;
    std::thread waiter([&] {
        waiting.store(true);
        woke = pool.waitForNoVoices(5000);
    });
    // The flag is raised just before the wait begins, so the reset may come shortly before the
    // waiter blocks or while it is blocked. Both must wake it, because the signal stays set while
    // no voice runs. woke is a plain bool and is read only after the join.
    while (!waiting.load())
        std::this_thread::yield();
    pool.resetVoice(0);
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(pool.noVoicesSignalled());
}

TEST_F(PoolFixture, OutputCounters)
{
    // A counter holds 0 for an unused output, 1 for an output with only a tail left, and from 2
    // upward one more than the number of voices. Taking an output therefore goes from 0 or 1
    // straight to 2, and leaving goes from 2 to 1, so the last voice leaves a tail behind. Leaving
    // at 0 stays at 0 instead of turning negative.
    struct Case {
        std::int16_t before, taken, left;
    } cases[] = {{0, 2, 0}, {1, 2, 0}, {2, 3, 1}, {5, 6, 4}};
    for (const auto& c : cases) {
        std::int16_t v = c.before;
        VoicePool::takeOutput(v);
        EXPECT_EQ(v, c.taken);
        v = c.before;
        VoicePool::leaveOutput(v);
        EXPECT_EQ(v, c.left);
    }
    // Output 0 begins with a tail and output 1 unused, yet both read 2 once the voice starts.
    // After the voice ends, output 0 is back at 1 and not at 0, as the tail goes on.
    pool.instrumentOutputUse[2][0] = 1; // a tail
    Voice* v = start(2);
    EXPECT_EQ(pool.instrumentOutputUse[2][0], 2);
    EXPECT_EQ(pool.instrumentOutputUse[2][1], 2);
    pool.resetVoice(static_cast<std::uint16_t>(positionOf(v)));
    EXPECT_EQ(pool.instrumentOutputUse[2][0], 1);
    // A voice with its own output is counted in directOutputUse, which has no slot index, while
    // the voices before it were counted per instrument.
    start(0, -1, true);
    EXPECT_EQ(pool.directOutputUse[0], 2);
    EXPECT_EQ(pool.directOutputUse[1], 2);
}

TEST_F(PoolFixture, VoiceGroupOutOfRangeCountsNowhere)
{
    // Group 200 has no counter. The voice still starts, but its group is rewritten to -1 at
    // activation, so neither the start nor the reset touches a counter outside the table. Group 63
    // is accepted and counted.
    Voice* v = start(1, 200);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->voiceGroup, -1);
    Voice* w = start(1, 63);
    EXPECT_EQ(pool.voiceGroupVoiceCount[1][63], 1);
    // Both voices end and both counters return to 0. The start and the reset have to use the same
    // stored group, or a count would stay behind after the voice is gone.
    pool.resetVoice(static_cast<std::uint16_t>(positionOf(w)));
    pool.resetVoice(static_cast<std::uint16_t>(positionOf(v)));
    EXPECT_EQ(pool.voiceGroupVoiceCount[1][63], 0);
    EXPECT_EQ(pool.instrumentVoiceCount[1], 0);
}

TEST_F(PoolFixture, StreamingSlots)
{
    // Streaming voices need a slot from the pool, and none has been set up yet. The activation
    // fails as a whole: null comes back and the active count stays at 0.
    EXPECT_EQ(start(0, -1, false, true), nullptr); // no slots
    EXPECT_EQ(pool.activeVoiceCount.load(), 0);
    ASSERT_TRUE(pool.setStreamingSlots(2, 4096));
    Voice* a = start(0, -1, false, true);
    Voice* b = start(0, -1, false, true);
    ASSERT_TRUE(a && b);
    // Two slots serve two voices and the third is refused. The counts after it stay at 2, which
    // shows that a refused start leaves no trace in the active count or in the instrument's count.
    EXPECT_EQ(start(0, -1, false, true), nullptr);
    EXPECT_EQ(pool.activeVoiceCount.load(), 2);
    EXPECT_EQ(pool.instrumentVoiceCount[0], 2);
    pool.resetVoice(static_cast<std::uint16_t>(positionOf(a)));
    // Ending a voice clears its link to the slot and frees the slot, so the next streaming start
    // succeeds where the one before the reset failed.
    EXPECT_EQ(a->streamSlotFree, nullptr);
    EXPECT_NE(start(0, -1, false, true), nullptr);
}

TEST_F(PoolFixture, ZoneRemovalRenumbersRunningVoices)
{
    Voice* a = start(0);
    Voice* b = start(0);
    Voice* c = start(0);
    Voice* other = start(1);
    a->zoneIndex = 2;
    b->zoneIndex = 3;
    c->zoneIndex = 7;
    c->sliceZoneIndex = 3;
    other->zoneIndex = 7;
    // Zone 3 of slot 0 goes away while voices play. Index 2 lies below it and stays, 3 becomes -1,
    // and 7 becomes 6. The slice zone index follows the same rule by itself, so one voice can keep
    // its zone and lose its slice zone. Slot 1 has its own zones, and its voice keeps 7.
    pool.zoneRemoved(0, 3);
    EXPECT_EQ(a->zoneIndex, 2);
    EXPECT_EQ(b->zoneIndex, -1);
    EXPECT_EQ(c->zoneIndex, 6);
    EXPECT_EQ(c->sliceZoneIndex, -1);
    EXPECT_EQ(other->zoneIndex, 7);
}

TEST(VoiceLoop, WorkingLoopStaysInsideTheSample)
{
    // The working loop is cut to fit the sample. Start 900 with length 500 would end at 1400 of
    // 1000 frames, so the length becomes 100. A loop over all 1000 frames is held to 999, and a
    // start of -5000 is raised to 0 while its length of 20 stays. With start 10 and length
    // INT32_MAX, a 32-bit sum would overflow, yet the result has to be 990. An inactive loop or a
    // 3-frame sample gives no loop, with start and length 0.
    struct Case {
        const char* what;
        std::int8_t mode;
        std::int32_t start, length, frames;
        bool valid;
        std::int32_t wantStart, wantLength;
    } cases[] = {
        {"inside", kLoopUntilEnd, 10, 100, 1000, true, 10, 100},
        {"end past the sample", kLoopUntilEnd, 900, 500, 1000, true, 900, 100},
        {"length of the whole sample", kLoopUntilEnd, 0, 1000, 1000, true, 0, 999},
        {"start + length overflows", kLoopUntilRelease, 10, INT32_MAX, 1000, true, 10, 990},
        {"negative start", kLoopOneShot, -5000, 20, 1000, true, 0, 20},
        {"inactive", kLoopNone, 0, 100, 1000, false, 0, 0},
        {"sample too short", kLoopUntilEnd, 0, 2, 3, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the voice, so the array is still there for as long as the voice points
        // at it. Only entry 1 is filled, which also checks that loadLoop goes by the index it is
        // given.
        ZoneLoop loops[kZoneLoops];
        loops[1].mode = c.mode;
        loops[1].loopStart = c.start;
        loops[1].loopLength = c.length;
        Voice v;
        v.loops = loops;
        EXPECT_EQ(v.loadLoop(1, c.frames), c.valid);
        EXPECT_EQ(v.workingLoop.start, c.wantStart);
        EXPECT_EQ(v.workingLoop.length, c.wantLength);
        if (c.valid) {
            // The sum is formed in 64 bits, so a wrong start or length cannot wrap around and pass
            // the comparison.
            EXPECT_LE(std::int64_t{v.workingLoop.start} + v.workingLoop.length, c.frames);
        }
        EXPECT_EQ(loops[1].loopStart, c.start); // the stored record is untouched
    }
    // This voice has not been given a loop array, and loadLoop has to answer false instead of
    // reading through the pointer.
    Voice v;
    EXPECT_FALSE(v.loadLoop(0, 1000));
}

TEST(VoiceArea, SizeRule)
{
    std::int32_t places[kVoicePlaces];
    const std::int32_t area = voiceAreaSize(places);
    std::int64_t sum = 0;
    for (int p = 0; p < kVoicePlaces; ++p) {
        // Each place is a multiple of 8 and strictly larger than the size asked for, so a size of
        // 16 needs a place of at least 24.
        EXPECT_EQ(places[p] % 8, 0);
        EXPECT_GT(places[p], voicePlaceSize(p));
        // Place 0 is laid out 48 times and the other places once. The LL suffix makes the product
        // 64 bits wide, so the expected sum cannot overflow where the 32-bit sizes might.
        sum += p == 0 ? 48LL * places[p] : places[p];
    }
    EXPECT_EQ(area % 64, 0);
    // Together with the multiple of 64 these bounds leave exactly one value, the next multiple
    // strictly above the sum. A sum of 1000 gives 1024, and a sum of 1024 gives 1088, not 1024.
    EXPECT_GT(area, sum);
    EXPECT_LE(area, sum + 64);
    const std::int32_t before = maxPlaybackEngineSize();
    // The sizes belong to no object, so they outlast this test. Asking for one byte less than the
    // present size must change nothing, otherwise a small request could shrink a place that larger
    // engines need.
    raiseVoicePlaceSize(2, before - 1); // never lowers
    EXPECT_EQ(maxPlaybackEngineSize(), before);
}

// ---------------------------------------------------------------------------

TEST(GroupRecord, Defaults)
{
    Group g;
    g.sampleRate = 48000.0f;
    // createDefault resets the record but leaves the sample rate set before it, so the rate may be
    // assigned first.
    g.createDefault();
    EXPECT_EQ(g.name, "default group");
    EXPECT_EQ(g.sampleRate, 48000.0f);
    EXPECT_EQ(g.volume, 0.5f);
    EXPECT_EQ(g.pan, 0.5f);
    EXPECT_EQ(g.tune, 1.0f);
    EXPECT_EQ(g.keyTracking, 1);
    for (const auto& c : g.startCriteria) {
        EXPECT_EQ(c.mode, 0);
        EXPECT_EQ(c.key_min, 24);
        EXPECT_EQ(c.key_max, 24);
        EXPECT_EQ(c.controller, 1);
        EXPECT_EQ(c.cc_min, 0);
        EXPECT_EQ(c.cc_max, 64);
    }
    EXPECT_EQ(g.inserts.filter.type, 0);
    EXPECT_EQ(g.inserts.filter.executionOrder, 1);
    for (float l : g.sendLevels.level)
        EXPECT_EQ(l, 1.0f);
}

// Groups enough to fill four of the store's 2 MiB chunks, whatever a group's size.
constexpr int kFourChunksOfGroups = static_cast<int>(4 * (std::size_t{2} << 20) / sizeof(Group));

// Groups come from a store of large blocks: every one is a default group at
// an address of its own, a freed block serves the next group, and an emptied
// store gives most of its memory back.
TEST(GroupRecord, StoreReusesAndReturnsBlocks)
{
    // The store is shared by the whole process and may already hold groups or spare chunks from
    // other tests, so the later checks compare with this reading and not with zero.
    const Group::StorageCounts before = Group::storageCounts();
    constexpr int kGroups = kFourChunksOfGroups;
    std::vector<std::unique_ptr<Group>> groups;
    for (int i = 0; i < kGroups; ++i) {
        groups.emplace_back(new Group());
        Group& g = *groups.back();
        // The blocks come from the store's own memory, so the alignment that ordinary new would
        // give has to be proved for each one.
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(&g) % alignof(Group), 0u);
        EXPECT_EQ(g.name, "default group");
        EXPECT_EQ(g.volume, 0.5f);
        EXPECT_EQ(g.intMods[15].kind, kModEmpty);
        EXPECT_FALSE(g.extMods[31].mappingTable.made());
        // Writing the record's last assignment must not reach a neighbour.
        g.name.assign(40, static_cast<char>('a' + i % 26));
        // These writes go to the tail of the record. If blocks were spaced too closely they would
        // run into the next group, and the name check after the loop would find the damage.
        std::memset(g.extMods[31].setEntryMask, 0xff, sizeof g.extMods[31].setEntryMask);
        g.extMods[31].delay = -1.0f;
    }
    // Run only after each block has been written, so a late write over an early block is seen too.
    // Group 27 has to read forty times 'b', as 27 % 26 is 1.
    for (int i = 0; i < kGroups; ++i)
        EXPECT_EQ(
            groups[static_cast<std::size_t>(i)]->name, std::string(40, static_cast<char>('a' + i % 26)));
    const Group::StorageCounts full = Group::storageCounts();
    EXPECT_EQ(full.live, before.live + kGroups);
    // Rounds the bytes needed up to whole chunks. If a group took 3000 bytes, 2796 of them would
    // need 8,388,000 bytes, and adding 2,097,151 before dividing by 2,097,152 gives 4.
    EXPECT_GE(full.chunks, (kGroups * sizeof(Group) + (std::size_t{2} << 20) - 1) / (std::size_t{2} << 20))
        << "2 MiB chunks";
    EXPECT_GE(full.chunks, 2u);
    EXPECT_GT(full.chunks, before.chunks);

    // Half freed and made again: the freed blocks serve, no chunk is added.
    for (int i = 0; i < kGroups; i += 2)
        groups[static_cast<std::size_t>(i)].reset();
    // The holes are spread over the chunks because every second group was freed. These blocks last
    // held groups with 40-letter names, so reading "default group" shows that the constructor ran
    // afresh over the old contents. The nothrow form of new has to draw on the same store.
    for (int i = 0; i < kGroups; i += 2) {
        groups[static_cast<std::size_t>(i)].reset(new (std::nothrow) Group());
        ASSERT_NE(groups[static_cast<std::size_t>(i)], nullptr);
        EXPECT_EQ(groups[static_cast<std::size_t>(i)]->name, "default group");
    }
    EXPECT_EQ(Group::storageCounts().chunks, full.chunks);
    EXPECT_EQ(Group::storageCounts().live, full.live);

    groups.clear();
    const Group::StorageCounts after = Group::storageCounts();
    EXPECT_EQ(after.live, before.live);
    EXPECT_LT(after.chunks, full.chunks) << "empty chunks go back to the system";
    // The store may keep a few empty chunks for later use, so the count need not fall back to its
    // old value: up to three more than at the start are accepted.
    EXPECT_LE(after.chunks, before.chunks + 3);
}

// A hold (a load between clearing a slot and building it again) keeps the
// chunks freed groups leave empty, for the groups built next; the end of the
// last hold gives back what is spare, as a free without a hold does.
TEST(GroupRecord, HeldStoreKeepsFreedChunksUntilTheLastHoldEnds)
{
    constexpr int kGroups = kFourChunksOfGroups;
    std::vector<std::unique_ptr<Group>> groups;
    const auto build = [&] {
        for (int i = 0; i < kGroups; ++i)
            groups.emplace_back(new Group());
    };
    build();
    const Group::StorageCounts full = Group::storageCounts();
    {
        // The hold lasts until the end of this block. The groups are freed, built again and freed
        // once more inside it, so at its end only empty chunks from this test remain to be given
        // back.
        Group::StorageHold hold;
        groups.clear();
        EXPECT_EQ(Group::storageCounts().chunks, full.chunks) << "nothing goes back while held";
        build();
        // The mapped figure is compared across the free and the rebuild. Equal values mean the
        // second set of groups needed no new memory, and the live count shows that all of them
        // were built.
        EXPECT_EQ(Group::storageCounts().mapped, full.mapped) << "the new groups take the freed blocks";
        EXPECT_EQ(Group::storageCounts().live, full.live);
        groups.clear();
        {
            // Holds nest. The groups are already gone when this one ends, so the chunks are empty
            // and would be returned at once if the end of an inner hold counted as the last.
            Group::StorageHold inner;
        }
        EXPECT_EQ(Group::storageCounts().chunks, full.chunks) << "an inner hold is not the last";
    }
    EXPECT_LT(Group::storageCounts().chunks, full.chunks) << "the last hold gives the spare chunks back";
}

TEST(GroupRecord, CopyNames)
{
    // A copy gets the next number after the last '#': 12 becomes 13, and 9 becomes 10 with one
    // more digit. A name without '#' receives " #1", while a bare '#' at the end takes the digit
    // directly. Twenty nines do not fit in 64 bits, so the number is capped at 2000000000 before
    // one is added.
    struct Case {
        const char* from;
        const char* to;
    } cases[] = {{"Strings #12", "Strings #13"}, {"Strings", "Strings #1"}, {"Pads #1", "Pads #2"},
        {"Hit#9", "Hit#10"}, {"Odd#", "Odd#1"}, {"#99999999999999999999", "#2000000001"}};
    for (const auto& c : cases) {
        Group src, dst;
        src.name = c.from;
        src.volume = 0.9f;
        // The target's MIDI channel is its own and survives copyFrom, whereas the volume comes
        // from the source.
        dst.midiChannel = 5;
        dst.copyFrom(src);
        EXPECT_EQ(dst.name, c.to) << c.from;
        EXPECT_EQ(dst.volume, 0.9f);
        EXPECT_EQ(dst.midiChannel, 5);
    }
}

// A copied group (addGroup, the split) holds every record of its source, the
// last fields of the last slots too, and owns what it holds: its stage, step
// and mapping tables are its own, and it starts without the source's
// objects and automation. Built in a fresh block and over a group kept for
// reuse; the sanitizer build sees any table or object both would free.
TEST(GroupRecord, ACopyHoldsTheRecordsAndOwnsItsTables)
{
    constexpr float kRate = 48000.0f;
    for (const bool overKeptGroup : {false, true}) {
        SCOPED_TRACE(overKeptGroup ? "over a kept group" : "fresh block");
        Group::StorageHold hold;
        if (overKeptGroup) {
            // The old group is given things it must free: a long name, a step table, a mapping
            // table and an automation entry. Clearing with false leaves it for reuse, and the copy
            // made further down then has to replace these contents without losing or sharing them.
            Instrument replaced;
            replaced.addDefaultGroup(kRate, 0.0f);
            Group& old = *replaced.group(0);
            old.name = std::string(40, 'x'); // a name on the heap
            old.intMods[15].steps[3] = 0.5f;
            old.extMods[31].resetMappingTable(false);
            ASSERT_NE(
                old.automation.assign(nullptr, 116, AutomationObject::kHostAutomation, 0, 0, 0), nullptr);
            replaced.clear(false);
        }
        Instrument ins;
        ins.addDefaultGroup(kRate, 0.0f);
        Group& src = *ins.group(0);
        src.name = "A group name longer than the short-string buffer";
        src.volume = 0.25f;
        src.startCriteria[3].mode = GroupStartCriterion::kOnController;
        src.startCriteria[3].cc_max = 99;
        src.playback.playbackMode = kModeTimeMachine;
        src.inserts.filter.type = 2;
        src.inserts.filter.cutoff = 0.3f;
        src.intMods[0].kind = kModLfo;
        src.intMods[0].routing.entries[0] = {kTargetPitch, -1, 0.5f};
        // The first and the last slots are both filled, and the last ones down to their final
        // fields. A copy that stops one entry or one field short would otherwise go unnoticed.
        src.intMods[15].envelope.level[7] = 0.75f;
        src.intMods[15].steps[31] = -1.0f;
        src.intMods[15].frequencySync.noteLength = 3.0f;
        src.intMods[15].version = 0x61;
        src.extMods[31].resetMappingTable(true);
        src.extMods[31].mappingTable[64] = 0.125f;
        src.extMods[31].source = kSourceVelocity;
        src.extMods[31].delay = 12.5f;
        ASSERT_NE(src.automation.assign(nullptr, 116, AutomationObject::kHostAutomation, 0, 0, 0), nullptr);
        bool changed = false;
        // The objects are built before the copy is made. The source then holds live pointers for a
        // modulator and a filter, and a copy that merely took over the record would share them.
        ASSERT_TRUE(src.updateAllModulators(changed));
        ASSERT_TRUE(src.updateFilter(changed));
        ASSERT_NE(src.modulatorAt(0), nullptr);

        const Group* const made = ins.addGroup(0, kRate, 120.0f);
        ASSERT_NE(made, nullptr);
        // Reading through a const reference keeps the checks from writing to the copy's records.
        const Group& copy = *made;
        EXPECT_EQ(copy.name, src.name + " #1");
        EXPECT_EQ(copy.volume, 0.25f);
        EXPECT_EQ(copy.startCriteria[3].cc_max, 99);
        EXPECT_EQ(copy.playback.playbackMode, kModeTimeMachine);
        // For playback engine, filter and modulator alike, the copy must have an object and it
        // must be a different one. Sharing one would let two groups free it or change it under
        // each other.
        EXPECT_NE(copy.playbackEngine(), nullptr);
        EXPECT_NE(copy.playbackEngine(), src.playbackEngine());
        EXPECT_EQ(copy.inserts.filter.cutoff, 0.3f);
        ASSERT_NE(copy.filterObject(), nullptr);
        EXPECT_NE(copy.filterObject(), src.filterObject());
        ASSERT_NE(copy.modulatorAt(0), nullptr);
        EXPECT_NE(copy.modulatorAt(0), src.modulatorAt(0));
        // Automation and zones are not part of a copy. The source has an automation entry at this
        // point, so the 0 shows that it was left out and not just that there was nothing to take.
        EXPECT_EQ(copy.automation.count(), 0);
        EXPECT_EQ(copy.zoneCount, 0);
        EXPECT_EQ(copy.sampleRate, kRate);
        EXPECT_TRUE(slotsMatch(copy.intMods[0], src.intMods[0]));

        const InternalModulatorSlot& lastInt = copy.intMods[15];
        EXPECT_EQ(lastInt.envelope.level[7], 0.75f);
        EXPECT_EQ(lastInt.steps[31], -1.0f);
        EXPECT_EQ(lastInt.frequencySync.noteLength, 3.0f);
        EXPECT_EQ(lastInt.version, 0x61);
        EXPECT_NE(lastInt.envelope.level.data(), src.intMods[15].envelope.level.data());
        EXPECT_NE(lastInt.steps.data(), src.intMods[15].steps.data());
        // Tables are made only when first needed, and a copy must not make one that the source
        // lacks. Slot 14 was never touched in the source, and the same goes for mapping table 30
        // below.
        EXPECT_FALSE(copy.intMods[14].steps.made()) << "a table the source never made";
        const ExternalModulationSlot& lastExt = copy.extMods[31];
        EXPECT_EQ(lastExt.mappingTable[64], 0.125f);
        EXPECT_EQ(lastExt.mappingTable[0], -1.0f);
        EXPECT_NE(lastExt.mappingTable.data(), src.extMods[31].mappingTable.data());
        EXPECT_EQ(lastExt.source, kSourceVelocity);
        EXPECT_EQ(lastExt.delay, 12.5f);
        EXPECT_FALSE(copy.extMods[30].mappingTable.made());

        // The source is changed after the copy, so values that still match below cannot come from
        // shared storage.
        src.intMods[15].steps[31] = 0.0f;
        src.extMods[31].mappingTable[64] = 0.0f;
        src.name = "edited";
        EXPECT_EQ(lastInt.steps[31], -1.0f) << "the copy's tables are its own";
        EXPECT_EQ(lastExt.mappingTable[64], 0.125f);
        EXPECT_EQ(copy.name, "A group name longer than the short-string buffer #1");
    }
}

TEST(GroupRecord, StartCriteria)
{
    using C = GroupStartCriterion;
    struct Case {
        const char* what;
        std::int32_t join;
        bool starts;
    } cases[] = {{"or", C::kOr, true}, {"and", C::kAnd, false}, {"and_not", C::kAndNot, true}};
    // The join stored in the first criterion links it to the second. The key is satisfied and the
    // controller is not, so "or" starts, "and" does not, and "and_not" does, as it asks for the
    // second to be unsatisfied.
    for (const auto& c : cases) {
        Group g;
        g.startCriteria[0].mode = C::kOnKey;
        g.startCriteria[0].satisfied = 1;
        g.startCriteria[0].nextCriteria = c.join;
        g.startCriteria[1].mode = C::kOnController;
        g.startCriteria[1].satisfied = 0;
        EXPECT_EQ(g.combineStartCriteria(), c.starts) << c.what;
    }
    // With no criterion set nothing holds the group back, so it starts.
    Group none;
    EXPECT_TRUE(none.combineStartCriteria());

    Group g;
    g.startCriteria[1].mode = C::kOnKey;
    g.startCriteria[1].key_min = 40;
    g.startCriteria[3].mode = C::kRoundRobin;
    // Used criteria move to the front in their old order: 1 goes to 0 and 3 goes to 1. The whole
    // record moves, as key_min 40 shows, and the places left behind are cleared so the same
    // criterion is not counted twice.
    g.compactSlotList();
    EXPECT_EQ(g.startCriteria[0].mode, C::kOnKey);
    EXPECT_EQ(g.startCriteria[0].key_min, 40);
    EXPECT_EQ(g.startCriteria[1].mode, C::kRoundRobin);
    EXPECT_EQ(g.startCriteria[2].mode, C::kNone);
    EXPECT_EQ(g.startCriteria[3].mode, C::kNone);
}

TEST(GroupRecord, SampleLength)
{
    Group g;
    g.playback.noteValue_speed.scale = 250.0f;
    // With the second argument false, the new length reaches the two offset scales and leaves the
    // speed scale at 250. With true in the next call the speed scale is replaced as well.
    g.setSampleLength(100.0f, false, false);
    EXPECT_EQ(g.playback.noteValue_speed.scale, 250.0f);
    EXPECT_EQ(g.playPosOffset.noteValue_offset.scale, 100.0f);
    EXPECT_EQ(g.loopOffset.noteValue_offsetLoopLength.scale, 100.0f);
    g.setSampleLength(80.0f, true, false);
    EXPECT_EQ(g.playback.noteValue_speed.scale, 80.0f);
}

namespace {
// Stands in for the patch loader's element readers: takes "order" and
// "bypass" into the effect of the kind, counts the criterion index it got.
std::int32_t g_lastIndex = -1;
std::int32_t fakeModuleReader(
    Group& g, std::int32_t kind, std::int32_t index, ValuePairList pairs, std::uint16_t)
{
    g_lastIndex = index;
    // Only kind 9 leads to an effect. For another kind the pairs are counted but stored nowhere,
    // so the return value tells that the reader ran, not that a value was taken.
    EffectParameters* r = kind == 9 ? &g.inserts.compressor : nullptr;
    for (const auto& p : pairs) {
        if (r && p.name == "order")
            r->executionOrder = patchInt(p.value);
        if (r && p.name == "bypass")
            r->bypass = patchFlag(p.value);
        if (r && p.name == "level")
            r->outLevel = patchFloat(p.value);
    }
    return static_cast<std::int32_t>(pairs.size());
}
} // namespace

TEST(GroupRecord, ModuleElementsAndPresets)
{
    setGroupModuleReader(&fakeModuleReader);
    const std::vector<ValuePairNode> preset{{"order", "1"}, {"bypass", "no"}, {"level", "0.5"}};
    Group g;
    // These values differ from the ones in the pairs, so the checks can tell whether they were
    // kept or overwritten.
    g.inserts.compressor.executionOrder = 3;
    g.inserts.compressor.bypass = 1;
    // The last argument marks the pairs as a preset. A preset brings the sound, here the level of
    // 0.5, but the effect keeps its place in the chain and its bypass state, although both keys
    // are in the list. Read as a plain element in the next call, the same pairs change order and
    // bypass too.
    EXPECT_EQ(g.readModuleElement(preset, 9, 0, 0x70, true), 3);
    EXPECT_EQ(g.inserts.compressor.executionOrder, 3);
    EXPECT_EQ(g.inserts.compressor.bypass, 1);
    EXPECT_FLOAT_EQ(g.inserts.compressor.outLevel, 0.5f);
    g.readModuleElement(preset, 9, 0, 0x70, false);
    EXPECT_EQ(g.inserts.compressor.executionOrder, 1);
    EXPECT_EQ(g.inserts.compressor.bypass, 0);

    g.readModuleElement(preset, 8, 7, 0x70, false);
    EXPECT_EQ(g_lastIndex, 0); // a criterion index outside 0..3 reads criterion 0
    // Kinds 2 and 15 give 0, although the fake reader would have returned 3 for these pairs, so
    // they are turned away before they reach it.
    EXPECT_EQ(g.readModuleElement(preset, 2, 0, 0x70, false), 0);
    EXPECT_EQ(g.readModuleElement(preset, 15, 0, 0x70, false), 0);
    // The reader is registered for the whole process, and taking it out keeps the fake from
    // serving later tests. Without a reader an element is skipped and counts as 0 pairs.
    setGroupModuleReader(nullptr);
    EXPECT_EQ(g.readModuleElement(preset, 9, 0, 0x70, false), 0);
}

// ---------------------------------------------------------------------------

#include "Engine/Samples/SampleData.h"

TEST(ZoneLayout, CrossfadesOfOverlappingKeyRanges)
{
    Instrument ins;
    ins.addDefaultGroup(44100.0f, 0.0f);
    Zone* a = ins.addZone(0);
    Zone* b = ins.addZone(0);
    a->lowKey = 40;
    a->highKey = 60;
    b->lowKey = 50;
    b->highKey = 70;
    a->lowVelocity = b->lowVelocity = 1;
    a->highVelocity = b->highVelocity = 127;
    // Keys 40 to 60 and 50 to 70 share 50 to 60, which is 11 keys with both ends counted. The
    // lower zone fades out over them at its high end and the upper zone fades in at its low end,
    // while the outer ends stay without a fade.
    EXPECT_EQ(ins.updateZoneMap(0, false, true), 11);
    EXPECT_EQ(a->fadeHighKey, 11);
    EXPECT_EQ(a->fadeLowKey, 0);
    EXPECT_EQ(b->fadeLowKey, 11);
    EXPECT_EQ(ins.updateZoneMap(7, false, true), 0); // no such zone

    // Disjoint velocity ranges: no overlap, no fade.
    b->lowVelocity = 100;
    a->highVelocity = 99;
    // The velocities now run 1 to 99 and 100 to 127, so the zones no longer meet although their
    // keys still do. The fade of 11 from before has to be taken back to 0, not left standing.
    EXPECT_EQ(ins.updateZoneMap(0, false, false), 0);
    EXPECT_EQ(a->fadeHighKey, 0);
}

TEST(ZoneLayout, MergeVelocityHalves)
{
    SampleData s;
    Instrument ins;
    ins.addDefaultGroup(44100.0f, 0.0f);
    Zone* a = ins.addZone(0);
    Zone* b = ins.addZone(0);
    for (Zone* z : {a, b}) {
        z->sample = &s;
        z->lowKey = 36;
        z->highKey = 48;
    }
    a->lowVelocity = 1;
    a->highVelocity = 64;
    b->lowVelocity = 65;
    b->highVelocity = 127;
    // The two zones have the same sample and keys, and their velocities adjoin at 64 and 65. With
    // false the call only reports the partner. With true it also widens the partner to cover both,
    // 1 to 127.
    EXPECT_EQ(ins.findOverlappingZone(b, false), a);
    EXPECT_EQ(a->highVelocity, 64);
    EXPECT_EQ(ins.findOverlappingZone(b, true), a);
    EXPECT_EQ(a->lowVelocity, 1);
    EXPECT_EQ(a->highVelocity, 127);
    // With a root key of its own, b would sound at another pitch from the same sample, so it is no
    // longer a partner for a.
    b->rootKey = 40;
    EXPECT_EQ(ins.findOverlappingZone(b, false), nullptr);
    a->sample = b->sample = nullptr; // the stack record is not pooled
}

TEST(ZoneLayout, SplitSelectedZonesIntoGroups)
{
    SampleData s1, s2;
    s1.path.fromText("C:\\Kits\\Snare Hit.wav", 0);
    s1.frames = 44100;
    s1.rate = 44100;
    Instrument ins;
    ins.addDefaultGroup(44100.0f, 0.0f);
    ins.group(0)->name = "Drums";
    ins.group(0)->volume = 0.8f;
    Zone* a = ins.addZone(0);
    Zone* b = ins.addZone(0);
    a->sample = &s1;
    b->sample = &s2;
    a->selectedForEdit = 1;
    // Only the selected zone leaves for a new group, which is a copy of the old one and so keeps
    // the volume of 0.8. Its name comes from the sample file, without folder and extension.
    EXPECT_TRUE(ins.splitZonesToGroups(48000.0f, 120.0f));
    ASSERT_EQ(ins.groupCount(), 2);
    EXPECT_EQ(a->groupIndex, 1);
    EXPECT_EQ(a->group, ins.group(1));
    EXPECT_EQ(ins.group(1)->name, "Snare Hit");
    EXPECT_EQ(ins.group(1)->volume, 0.8f);
    EXPECT_EQ(ins.group(1)->zoneCount, 1);
    EXPECT_EQ(ins.group(0)->zoneCount, 1);
    // The new group's speed scale is the length of its sample in milliseconds: 44100 frames at
    // 44100 per second last 1000 ms.
    EXPECT_FLOAT_EQ(ins.group(1)->playback.noteValue_speed.scale, 1000.0f);
    EXPECT_FALSE(ins.splitZonesToGroups(48000.0f, 120.0f)); // each group holds one zone now
    a->sample = b->sample = nullptr;
}

// Groups split from one group hold effect prototypes and a filter object
// each, the same as a group copied on its own would build, and an edit of
// one split group leaves the others as they are.
TEST(ZoneLayout, SplitGroupsOwnTheirEffectsAndFilter)
{
    constexpr float kRate = 48000.0f;
    Instrument ins;
    ins.addDefaultGroup(kRate, 0.0f);
    Group& source = *ins.group(0);
    source.inserts.compressor.executionOrder = 1;
    source.inserts.compressor.threshold = -12.0f;
    source.inserts.compressor.ratio = 4.0f;
    source.inserts.distortion.executionOrder = 2;
    source.inserts.distortion.drive = 0.6f;
    source.inserts.filter.type = 2;
    source.inserts.filter.cutoff = 0.3f;
    source.inserts.filter.resonance = 0.5f;
    // The prototypes and the filter object are built on the source first, so the split has
    // finished objects to copy and not only settings.
    ASSERT_TRUE(source.updateEffectParameters());
    bool changed = false;
    ASSERT_TRUE(source.updateFilter(changed));
    // Three of the four zones are selected. Each gets a group of its own and the fourth stays
    // behind, which makes four groups.
    for (int i = 0; i < 4; ++i)
        ins.addZone(0)->selectedForEdit = i < 3 ? 1 : 0;
    ASSERT_TRUE(ins.splitZonesToGroups(kRate, 120.0f));
    ASSERT_EQ(ins.groupCount(), 4);
    // Built from the records, not copied from another split group.
    const Group& built = *ins.addGroup(0, kRate, 120.0f);

    // Two objects are the same when they are separate, equally large and equal byte for byte. That
    // includes the padding and the running state, so a copy has to reproduce these as well, and a
    // pointer into its own memory would make the comparison fail.
    auto same = [](const auto* a, const auto* b) {
        return a && b && a != b && a->objectSize() == b->objectSize()
            && std::memcmp(static_cast<const void*>(a), static_cast<const void*>(b), a->objectSize()) == 0;
    };
    auto compressor = [](const Group& g) { return slotEffect(g.effectModules.compressor); };
    auto distortion = [](const Group& g) { return slotEffect(g.effectModules.distortion); };
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const Group& g = *ins.group(i);
        EXPECT_TRUE(same(compressor(g), compressor(built)));
        EXPECT_TRUE(same(distortion(g), distortion(built)));
        EXPECT_EQ(slotEffect(g.effectModules.loFi), nullptr);
        EXPECT_EQ(g.effectModules.compressor.moduleClass, built.effectModules.compressor.moduleClass);
        EXPECT_TRUE(same(g.filterObject(), built.filterObject()));
        EXPECT_EQ(g.filterModule.moduleClass, built.filterModule.moduleClass);
        EXPECT_FALSE(g.modulatorObjects) << "a filter alone makes no modulator block";
    }

    // The edit rebuilds the objects of one group. If split groups shared a prototype or filter,
    // the change would show in groups 1 and 3 below.
    Group& edited = *ins.group(2);
    edited.inserts.compressor.threshold = -30.0f;
    ASSERT_TRUE(edited.updateEffectParameters());
    edited.inserts.filter.cutoff = 0.9f;
    ASSERT_TRUE(edited.updateFilter(changed));
    EXPECT_FALSE(same(compressor(edited), compressor(built)));
    EXPECT_FALSE(same(edited.filterObject(), built.filterObject()));
    for (int i : {1, 3}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(same(compressor(*ins.group(i)), compressor(built)));
        EXPECT_TRUE(same(ins.group(i)->filterObject(), built.filterObject()));
    }
}

// Groups split from one group share its modulation records until one of
// them writes: an edit of one group's records (settings, stage and mapping
// tables) reaches that group alone, and groups taken apart in any order
// leave the others' records whole (the sanitizer build checks). Setting the
// copies up writes nothing, whether the records build no modulator object
// (an emptied slot keeps its settings, an assignment is off) or a played
// group's (an LFO on the pitch, an envelope on the volume, the velocity on
// the volume through a table): each copy builds its own objects from the
// shared records, and a copy's rebuilt LFO rewrites only its own records.
TEST(ZoneLayout, SplitGroupsShareRecordsUntilOneIsWritten)
{
    constexpr float kRate = 48000.0f;
    const auto routeTo = [](ModulationRouting& r, std::int16_t target, float intensity) {
        r.entries[0].target = target;
        r.entries[0].intensity = intensity;
        r.count = 1;
    };
    for (const bool modulated : {false, true}) {
        SCOPED_TRACE(modulated ? "modulated" : "no objects");
        Instrument ins;
        ins.addDefaultGroup(kRate, 0.0f);
        {
            // Slot 2 gets settings and a step table but no kind, so it builds no object. It still
            // has to be carried along by the split, and the inner block ends this writable
            // reference before the split takes place.
            Group& source = *ins.group(0);
            source.intMods[2].frequency = 3.0f;
            source.intMods[2].steps[5] = 0.25f;
            source.extMods[4].resetMappingTable(false);
            source.extMods[4].source = kSourceVelocity;
            if (modulated) {
                InternalModulatorSlot& lfo = source.intMods[0];
                lfo.kind = kModLfo;
                lfo.waveform = 0;
                lfo.frequency = 5.5f;
                routeTo(lfo.routing, kTargetPitch, 0.05f);
                InternalModulatorSlot& envelope = source.intMods[1];
                envelope.kind = kModEnvelope;
                envelope.envelope.type = kEnvelopeAhdsr;
                envelope.envelope.attack = 10.0f;
                envelope.envelope.sustain = 0.6f;
                envelope.retrigger = 1;
                routeTo(envelope.routing, kTargetVolume, 1.0f);
                ExternalModulationSlot& velocity = source.extMods[0];
                velocity.state = 1;
                velocity.source = kSourceVelocity;
                velocity.tableUsed = 1;
                velocity.mappingTable[64] = 0.7f;
                velocity.tableReady = 1;
                routeTo(velocity.routing, kTargetVolume, 1.0f);
                bool changed = false;
                source.updateAllModulators(changed);
                source.updateAllExtModulators(changed);
                ASSERT_NE(source.modulatorAt(0), nullptr);
            }
        }
        // All four zones are selected, yet the result is four groups and not five: one zone keeps
        // the old group and three move out.
        for (int i = 0; i < 4; ++i)
            ins.addZone(0)->selectedForEdit = 1;
        ASSERT_TRUE(ins.splitZonesToGroups(kRate, 120.0f));
        ASSERT_EQ(ins.groupCount(), 4);
        const Group& first = *ins.group(0);
        // Taken from group 0 after the split, through a const reference, as the values each group
        // has to show while the records are shared.
        const float mapped = first.extMods[4].mappingTable[64];
        const float position = first.intMods[0].frequencyPosition;
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const Group& g = *ins.group(i);
            EXPECT_TRUE(g.intMods.shared());
            EXPECT_TRUE(g.extMods.shared());
            EXPECT_EQ(g.intMods[2].frequency, 3.0f);
            EXPECT_EQ(g.intMods[2].steps[5], 0.25f);
            EXPECT_EQ(g.extMods[4].mappingTable[64], mapped);
            if (!modulated)
                continue;
            ASSERT_NE(g.modulatorAt(0), nullptr);
            ASSERT_NE(g.modulatorAt(1), nullptr);
            EXPECT_EQ(g.modulatorAt(0)->type, kModulatorClassSine);
            EXPECT_EQ(g.modulatorAt(1)->type, kModulatorClassAhdsr);
            // The position belongs to the record, not to the object. Equal values here, together
            // with records that are still shared, mean that building each copy's LFO wrote nothing
            // back.
            EXPECT_EQ(g.intMods[0].frequencyPosition, position);
            const ExternalModulationState* velocity = g.externalState(0);
            ASSERT_NE(velocity, nullptr);
            EXPECT_EQ(velocity->source, kSourceVelocity);
            ASSERT_TRUE(velocity->mappingTable);
            EXPECT_EQ(velocity->mappingTable[64], 0.7f);
        }

        Group& edited = *ins.group(2);
        // The first write to a shared record gives this group its own copy. The step table and the
        // mapping table have to be separated along with the plain settings, which is why each of
        // them is written once.
        edited.intMods[2].frequency = 7.0f;
        edited.intMods[2].steps[5] = -1.0f;
        edited.extMods[4].mappingTable[64] = 0.9f;
        if (modulated) {
            // A lower frequency, 0.5 instead of 5.5, makes the update write a new
            // frequencyPosition into the record. It must fall below the shared value in this group
            // and stay as it was in the others.
            edited.intMods[0].frequency = 0.5f;
            bool changed = false;
            ASSERT_TRUE(edited.updateModulator(0, changed));
        }
        // The state is looked at through a const reference, so that asking about the records does
        // not count as writing to them.
        const Group& read = edited;
        EXPECT_FALSE(read.intMods.shared());
        EXPECT_FALSE(read.extMods.shared());
        EXPECT_EQ(read.intMods[2].frequency, 7.0f);
        EXPECT_EQ(read.intMods[2].steps[5], -1.0f);
        EXPECT_EQ(read.extMods[4].mappingTable[64], 0.9f);
        EXPECT_EQ(read.extMods[4].source, kSourceVelocity);
        if (modulated) {
            EXPECT_LT(read.intMods[0].frequencyPosition, position);
        }
        for (int i : {0, 1, 3}) {
            SCOPED_TRACE(i);
            const Group& g = *ins.group(i);
            EXPECT_EQ(g.intMods[2].frequency, 3.0f);
            EXPECT_EQ(g.intMods[2].steps[5], 0.25f);
            EXPECT_EQ(g.extMods[4].mappingTable[64], mapped);
            EXPECT_EQ(g.intMods[0].frequencyPosition, position);
            // Three groups still use the common records, so they go on reporting them as shared
            // after the fourth has left.
            EXPECT_TRUE(g.intMods.shared());
        }

        // A plain copy or assignment holds records of its own.
        Group assigned;
        assigned = *ins.group(1);
        const Group copied(*ins.group(3));
        EXPECT_FALSE(std::as_const(assigned).intMods.shared());
        EXPECT_FALSE(copied.extMods.shared());
        // Writing to the assigned group must not reach group 1, which it was taken from.
        assigned.intMods[2].frequency = 5.0f;
        EXPECT_EQ(std::as_const(*ins.group(1)).intMods[2].frequency, 3.0f);
        EXPECT_EQ(copied.intMods[2].steps[5], 0.25f);

        // The group that first held the records goes first, while others still use them. The
        // edited group then moves from index 2 to 1 and is removed as well, so the two that remain
        // were groups 1 and 3 and must still read the original values.
        ASSERT_TRUE(ins.removeGroup(0));
        ASSERT_TRUE(ins.removeGroup(1)); // the edited group
        ASSERT_EQ(ins.groupCount(), 2);
        for (int i = 0; i < 2; ++i) {
            const Group& g = *ins.group(i);
            EXPECT_EQ(g.intMods[2].steps[5], 0.25f);
            EXPECT_EQ(g.extMods[4].mappingTable[64], mapped);
        }
    }
}

// A load splits its groups in the blocks of the groups it replaced; the
// split copies take the effect and filter memory those leave where the sizes
// match. Whatever the replaced groups held, the prototypes come out as a
// group built from the records builds them, and the memory of the replaced
// objects is neither lost nor freed twice (the sanitizer build checks).
TEST(ZoneLayout, SplitInTheBlocksOfReplacedGroups)
{
    constexpr float kRate = 48000.0f;
    struct Case {
        const char* what;
        int replacedGroups;
        std::int32_t replacedFilter; ///< filter setting of the replaced groups
        bool replacedLoFi;
        bool takesMemoryOver; ///< a split group's compressor sits where a replaced one did
        /// The replaced effects and filters hold what played ones do, which a
        /// prototype never holds: a copy that leaves any of it in place shows.
        bool replacedPlayed = false;
    };
    const Case cases[] = {
        {"same prototypes", 12, 2, false, true},
        {"same prototypes, played", 12, 2, false, true, true},
        {"other filter, an extra effect", 12, 15, true, true},
        {"nothing replaced", 0, 0, false, false},
    };
    // Static, so the pointer placed in a replaced effect stays valid for as long as that object
    // exists.
    static const float kDriveBuffer[1] = {0.5f};
    // Puts running state into the finished objects: counters, envelopes, gains, a pointer to a
    // modulation buffer and filter histories. If a copy reuses the memory and leaves one of these
    // in place, the byte comparison with a newly built prototype fails.
    auto play = [](Group& g) {
        auto* compressor = static_cast<CompressorEffect*>(slotEffect(g.effectModules.compressor));
        auto* distortion = static_cast<DistortionEffect*>(slotEffect(g.effectModules.distortion));
        ASSERT_NE(compressor, nullptr);
        ASSERT_NE(distortion, nullptr);
        compressor->controlCounter = 17;
        compressor->envelopeLeft = compressor->envelopeRight = 0.5;
        compressor->peakLeft = compressor->peakRight = 0.75f;
        compressor->gainNowLeft = compressor->gainNowRight = 0.25f;
        distortion->controlCounter = 17;
        distortion->driveNow = 0.9f;
        distortion->driveMod = kDriveBuffer;
        VoiceFilter* filter = g.filterModule.filter();
        ASSERT_NE(filter, nullptr);
        float left[96], right[96];
        // The test signal steps from -0.75 to 0.75 and starts again every seven samples, so the
        // filter is left with histories that are not zero.
        for (int i = 0; i < 96; ++i)
            left[i] = right[i] = (i % 7) * 0.25f - 0.75f;
        filter->setCutoffResonance(0.9f, 0.7f);
        filter->processStereo(left, right, 96); // histories and counters as a voice leaves them
    };
    // An execution order of 0 leaves the effect out, so the flags decide which prototypes exist.
    // The filter is updated only if the effects succeeded, as && stops at the first false.
    auto configure = [](Group& g, std::int32_t filter, bool loFi, bool compressor) {
        g.inserts.compressor.executionOrder = compressor ? 1 : 0;
        g.inserts.compressor.threshold = -12.0f;
        g.inserts.compressor.ratio = 4.0f;
        g.inserts.distortion.executionOrder = 2;
        g.inserts.distortion.drive = 0.6f;
        g.inserts.loFi.executionOrder = loFi ? 3 : 0;
        g.inserts.filter.type = filter;
        g.inserts.filter.cutoff = 0.3f;
        g.inserts.filter.resonance = 0.5f;
        bool changed = false;
        return g.updateEffectParameters() && g.updateFilter(changed);
    };
    auto same = [](const auto* a, const auto* b) {
        return a && b && a != b && a->objectSize() == b->objectSize()
            && std::memcmp(static_cast<const void*>(a), static_cast<const void*>(b), a->objectSize()) == 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared ahead of the instruments in this round, so it outlives them and the freed
        // blocks stay in the store until the split has used them.
        Group::StorageHold hold;
        std::vector<const void*> replacedCompressors;
        if (c.replacedGroups > 0) {
            Instrument replaced;
            replaced.addDefaultGroup(kRate, 0.0f);
            ASSERT_TRUE(configure(*replaced.group(0), c.replacedFilter, c.replacedLoFi, true));
            for (int i = 1; i < c.replacedGroups; ++i)
                ASSERT_NE(replaced.addGroup(0, kRate, 120.0f), nullptr);
            // The groups are played after all copies are made, so each one has its own running
            // state and none was copied from a played group.
            for (int i = 0; c.replacedPlayed && i < replaced.groupCount(); ++i)
                play(*replaced.group(i));
            // The addresses are noted before the groups are cleared. Afterwards they are only
            // compared, never followed, because the objects behind them are gone.
            for (int i = 0; i < replaced.groupCount(); ++i)
                replacedCompressors.push_back(slotEffect(replaced.group(i)->effectModules.compressor));
            replaced.clear(false); // kept whole for the groups built next
        }
        Instrument ins;
        ins.addDefaultGroup(kRate, 0.0f);
        ASSERT_TRUE(configure(*ins.group(0), 2, false, true));
        for (int i = 0; i < 5; ++i)
            ins.addZone(0)->selectedForEdit = i < 4 ? 1 : 0;
        ASSERT_TRUE(ins.splitZonesToGroups(kRate, 120.0f));
        ASSERT_EQ(ins.groupCount(), 5);
        // The reference is built after the split, so it cannot take a kept block that a split
        // group would have used.
        Instrument reference;
        reference.addDefaultGroup(kRate, 0.0f);
        ASSERT_TRUE(configure(*reference.group(0), 2, false, true));
        const Group& built = *reference.group(0);

        bool tookOver = false;
        // Group 0 is the source of the split and was configured directly, so only the groups made
        // by the split are compared.
        for (int i = 1; i < ins.groupCount(); ++i) {
            SCOPED_TRACE(i);
            const Group& g = *ins.group(i);
            const GroupEffectModules& m = g.effectModules;
            EXPECT_TRUE(same(slotEffect(m.compressor), slotEffect(built.effectModules.compressor)));
            EXPECT_TRUE(same(slotEffect(m.distortion), slotEffect(built.effectModules.distortion)));
            EXPECT_EQ(slotEffect(m.loFi), nullptr);
            EXPECT_EQ(m.compressor.moduleClass, built.effectModules.compressor.moduleClass);
            EXPECT_EQ(m.distortion.moduleClass, built.effectModules.distortion.moduleClass);
            EXPECT_EQ(m.loFi.moduleClass, 0);
            EXPECT_TRUE(same(g.filterObject(), built.filterObject()));
            EXPECT_EQ(g.filterModule.moduleClass, built.filterModule.moduleClass);
            for (const void* r : replacedCompressors)
                tookOver = tookOver || r == static_cast<const void*>(slotEffect(m.compressor));
        }
        // One split group whose compressor lies at a noted address is enough to show the reuse.
        // With nothing replaced the list is empty and the answer has to be false.
        EXPECT_EQ(tookOver, c.takesMemoryOver);

        // The split groups own what they took: an edit of one leaves the others.
        Group& edited = *ins.group(2);
        // The edit replaces the filter with another type, adds the loFi effect and drops the
        // compressor, so memory is both freed and taken in group 2. The other three must keep
        // their prototypes unchanged.
        ASSERT_TRUE(configure(edited, 15, true, false));
        for (int i : {1, 3, 4}) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(same(slotEffect(ins.group(i)->effectModules.compressor),
                slotEffect(built.effectModules.compressor)));
            EXPECT_TRUE(same(ins.group(i)->filterObject(), built.filterObject()));
        }
    }
}

TEST(ZoneLayout, SampleNameClashes)
{
    // Folders are ignored and the name itself is compared with its case. One ending of .wav, .aif,
    // .aiff or .snd is dropped, whatever its case, so "Kick.WaV" meets "Kick". Other endings
    // belong to the name: "Kick.flac" meets only "Kick.flac", and "Kick.wave" does not meet
    // "Kick". Only one ending is dropped, so "Kick.wav.wav" becomes "Kick.wav" and differs from
    // "Kick". Two paths that end in a folder both have an empty name and do clash.
    struct Case {
        const char* first;
        const char* second;
        bool clash;
    } cases[] = {
        {"C:\\A\\Kick.wav", "C:\\B\\Kick.AIF", true},
        {"C:\\A\\Kick.wav", "C:\\B\\kick.wav", false},
        {"C:\\A\\Kick.wav", "C:\\B\\Kick.flac", false},
        {"C:\\A\\Kick.WaV", "C:\\B\\Kick", true},
        {"C:\\A\\Kick.aiff", "C:\\B\\Kick.snd", true},
        {"C:\\A\\Kick.flac", "C:\\B\\Kick.flac", true},
        {"C:\\A\\Kick.wave", "C:\\B\\Kick", false},
        {"C:\\A\\Kick.wav", "C:\\B\\Kicker.wav", false},
        {"C:\\A\\Kicker.wav", "C:\\B\\Kick.wav", false},
        {"C:\\A\\Kick.wav.wav", "C:\\B\\Kick.wav", false},
        {"C:\\A\\Ki.ck.wav", "C:\\B\\Ki.ck", true},
        {"C:\\A\\Kick", "C:\\B\\Kick.", false},
        {"C:\\A\\", "C:\\B\\", true},
        {"C:\\A\\", "C:\\B\\Kick.wav", false},
    };
    for (const auto& c : cases) {
        SampleData s1, s2;
        s1.path.fromText(c.first, static_cast<std::size_t>(std::strlen(c.first)), 0);
        s2.path.fromText(c.second, static_cast<std::size_t>(std::strlen(c.second)), 0);
        Instrument ins;
        ins.addDefaultGroup(44100.0f, 0.0f);
        Zone* a = ins.addZone(0);
        Zone* b = ins.addZone(0);
        a->sample = &s1;
        b->sample = &s2;
        EXPECT_EQ(ins.handleSampleFile(a), c.clash) << c.first << " / " << c.second;
        a->sample = b->sample = nullptr;
    }
}

// Zones sharing a sample neither clash with each other nor hide a later clash.
TEST(ZoneLayout, SampleNameClashesLookPastSharedSamples)
{
    SampleData kick, snare, kickAif;
    auto place = [](SampleData& s, const char* text) { s.path.fromText(text, std::strlen(text), 0); };
    place(kick, "C:\\A\\Kick.wav");
    place(snare, "C:\\A\\Snare.wav");
    place(kickAif, "C:\\B\\Kick.aif");
    Instrument ins;
    ins.addDefaultGroup(44100.0f, 0.0f);
    // Zones 0 and 1 share one sample, zones 2, 3 and 5 another, and zone 4 has none. A zone that
    // uses the very same sample record is passed over, as it is the same sound and not a second
    // file of that name.
    SampleData* order[] = {&kick, &kick, &snare, &snare, nullptr, &snare};
    for (SampleData* s : order)
        ins.addZone(0)->sample = s;
    EXPECT_FALSE(ins.handleSampleFile(ins.zone(0))) << "only its own sample shares the name";
    EXPECT_FALSE(ins.handleSampleFile(ins.zone(2)));
    EXPECT_FALSE(ins.handleSampleFile(ins.zone(4))) << "a zone without sample";
    ins.addZone(0)->sample = &kickAif;
    // The search for zone 0 has to go on past zone 1, which shares its sample, up to zone 6 with
    // the .aif file. The clash is found from both sides, and the snare zones stay without one.
    EXPECT_TRUE(ins.handleSampleFile(ins.zone(0)));
    EXPECT_TRUE(ins.handleSampleFile(ins.zone(6)));
    EXPECT_FALSE(ins.handleSampleFile(ins.zone(3)));
    for (int i = 0; i < ins.zoneCount(); ++i)
        ins.zone(i)->sample = nullptr;
}

// A load marks name clashes zone by zone through an index: it answers as the
// walk over every zone does for the zone added last, also after an index is
// started on an instrument that already holds zones.
TEST(ZoneLayout, SampleNameIndexAnswersAsTheWalk)
{
    const char* paths[] = {"C:\\A\\Kick.wav", "C:\\B\\Kick.AIF", "C:\\A\\Snare.wav", "C:\\B\\kick.wav",
        "C:\\C\\Kick.flac", "C:\\D\\Kick.flac", "C:\\A\\", "C:\\B\\", "C:\\E\\Kick.wave", "C:\\F\\Kick",
        "C:\\G\\Ki.ck.wav", "C:\\H\\Ki.ck", "C:\\A\\Kicker.wav"};
    constexpr std::size_t kPaths = sizeof paths / sizeof paths[0];
    std::vector<SampleData> samples(kPaths);
    for (std::size_t i = 0; i < kPaths; ++i)
        samples[i].path.fromText(paths[i], std::strlen(paths[i]), 0);
    // Each sample more than once, some zones without one, in a mixed order.
    std::vector<SampleData*> order;
    // The step of 5 has no common factor with the 13 paths, so each run of 13 goes through all of
    // them in a mixed order. Positions 3, 10, 17 and so on hold no sample. They fall on different
    // paths, so each sample is still used at least twice.
    for (std::size_t i = 0; i < 3 * kPaths; ++i)
        order.push_back(i % 7 == 3 ? nullptr : &samples[(i * 5) % kPaths]);
    // The index is started at three points: never reset on an empty instrument, reset after the
    // first zone, and reset after the ninth. Zones before the reset are not passed to it, so with
    // 9 the first eight are skipped.
    for (std::size_t seeded : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
        Instrument ins;
        ins.addDefaultGroup(44100.0f, 0.0f);
        SampleNameIndex index;
        for (std::size_t i = 0; i < order.size(); ++i) {
            Zone* z = ins.addZone(0);
            ASSERT_NE(z, nullptr);
            z->sample = order[i];
            if (i + 1 < seeded)
                continue;
            if (i + 1 == seeded) {
                // The reset reads the names of the zones already in the instrument, the current
                // one included, so this zone is not added again.
                index.reset(ins);
                continue;
            }
            // The walk sees the zone because it is already in the instrument, and the index takes
            // it in with this call. Leaving out one zone would make later answers differ.
            EXPECT_EQ(index.addAndTest(z->sample), ins.handleSampleFile(z))
                << "zone " << i << " of " << (z->sample ? paths[z->sample - samples.data()] : "no sample")
                << ", seeded with " << seeded;
        }
        for (int i = 0; i < ins.zoneCount(); ++i)
            ins.zone(i)->sample = nullptr;
    }
}

// Enough names that the index grows several times while earlier names are
// met again: a name must still be found after it was moved, and names that
// differ only in their folder or extension must still meet.
TEST(ZoneLayout, SampleNameIndexKeepsNamesWhileGrowing)
{
    constexpr std::size_t kNames = 300;
    // The vector gets its full size at once, so the pointers kept in order and in the zones stay
    // valid.
    std::vector<SampleData> samples(2 * kNames);
    for (std::size_t i = 0; i < kNames; ++i) {
        const std::string a = "C:\\N\\S" + std::to_string(i) + ".wav";
        // Odd numbers get .aif, which clashes with the .wav of the same number, and even numbers
        // get .flac, which does not.
        const std::string b = "C:\\M\\S" + std::to_string(i) + (i % 2 ? ".aif" : ".flac");
        samples[i].path.fromText(a.c_str(), a.size(), 0);
        samples[kNames + i].path.fromText(b.c_str(), b.size(), 0);
    }
    // Every first-folder sample, then every second-folder one, then the
    // first ones again: the clashes come after the table has grown.
    std::vector<SampleData*> order;
    for (std::size_t i = 0; i < 2 * kNames; ++i)
        order.push_back(&samples[i]);
    // Every seventh first-folder sample comes back, from 0 to 294. Those with an odd number now
    // meet the .aif entered after them: S7.wav clashes with S7.aif, while S14.wav and S14.flac
    // stay apart.
    for (std::size_t i = 0; i < kNames; i += 7)
        order.push_back(&samples[i]);
    Instrument ins;
    ins.addDefaultGroup(44100.0f, 0.0f);
    SampleNameIndex index;
    index.reset(ins);
    std::size_t clashes = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        Zone* z = ins.addZone(0);
        ASSERT_NE(z, nullptr);
        z->sample = order[i];
        const bool walked = ins.handleSampleFile(z);
        EXPECT_EQ(index.addAndTest(z->sample), walked) << "zone " << i;
        clashes += walked ? 1 : 0;
    }
    // The 150 odd names clash when their .aif is added, and 21 of the returning samples clash
    // again, 171 in all. The bound of 100 shows that the two searches agreed on real clashes and
    // not just on none.
    EXPECT_GT(clashes, kNames / 3) << "the .aif names clash with the .wav ones";
    for (int i = 0; i < ins.zoneCount(); ++i)
        ins.zone(i)->sample = nullptr;
}

TEST(ZoneLayout, SlicedLoopsSnapToMarkers)
{
    SampleData s;
    s.frames = 4000;
    Instrument ins;
    ins.addDefaultGroup(44100.0f, 0.0f);
    // The group has to be in slice mode when it is updated, as the loop is fitted to the slice
    // markers there.
    ins.group(0)->playback.playbackMode = Group::kSliceMachine;
    Zone* z = ins.addZone(0);
    z->sample = &s;
    ASSERT_TRUE(z->sliceMarkers.resize(4, 4000));
    // The markers lie at 0, 1000, 2000 and 3000 in a sample of 4000 frames.
    for (int i = 0; i < 4; ++i)
        z->sliceMarkers.setPosition(i, i * 1000);
    z->loops[0].mode = kLoopUntilEnd;
    z->loops[0].loopStart = 900;
    z->loops[0].loopLength = 1200;
    // Both ends of the loop go to the nearest marker. The start moves from 900 to 1000, and the
    // end at 900 + 1200 = 2100 moves to 2000, which leaves a length of 1000 instead of the stored
    // 1200.
    EXPECT_EQ(ins.updateGroupAll(0), 1);
    EXPECT_EQ(z->loops[0].loopStart, 1000);
    EXPECT_EQ(z->loops[0].loopLength, 1000);
    ins.group(0)->playback.playbackMode = 2;
    EXPECT_EQ(ins.updateGroupAll(0), 2);
    // The instrument has a single group, so index 5 gives 0 and nothing is updated.
    EXPECT_EQ(ins.updateGroupAll(5), 0);
    z->sample = nullptr;
}
