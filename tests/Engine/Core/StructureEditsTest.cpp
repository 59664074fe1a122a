// The panels' structure edits: new instruments, emptied slots, groups added
// and removed, sample files added as zones, the start-up file, and the
// queries about a group's zones.
#include "SampleFileEngine.h"
#include "tests/Engine/Core/EngineProbe.h"

#include "Engine/Base/LocationPath.h"
#include "Engine/Core/Group.h"
#include "Engine/Modulation/ModulationRouting.h"
#include "oslayer/ui/Alert.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik {
namespace {

namespace alerts = oslayer::ui::headless;

// Drives the engine's slot, group, zone and start-up file calls from outside and checks both their
// return codes and the state they leave. Successful additions return the index of what was added,
// and refusals return a negative code and should leave the instrument as it was. The tests build
// up in order: a slot needs an instrument before groups can be added, and a group before zones.
// Since later steps count on indices made by earlier ones, inserting a step shifts the expected
// numbers after it.
class StructureEdits : public test::SampleFileEngine { };

TEST_F(StructureEdits, NewInstrumentsTakeTheFirstFreeSlotUntilAllAreTaken)
{
    // Stale meter values are planted in two slots that are still empty, so the later checks can
    // tell a reset from values that were zero all along.
    EngineProbe::levelMeters(*engine)[2].clipHold = 9;
    EngineProbe::levelMeters(*engine)[3].peaks[4] = 0.7f;
    ASSERT_EQ(engine->newInstrument(-1), 0) << "-1 means slot 0";
    EXPECT_EQ(engine->newInstrument(0), -1) << "a taken slot is not changed";
    ASSERT_EQ(engine->newInstrument(3), 3);
    engine->multi().modified.store(0);

    EXPECT_EQ(engine->createEmptyInstrument(), 1);
    // Slot 2 has no instrument yet at this point, so making one in slot 1 must also clear the
    // meters of other slots.
    EXPECT_EQ(EngineProbe::levelMeters(*engine)[2].clipHold, 0);
    EXPECT_EQ(EngineProbe::levelMeters(*engine)[3].peaks[4], 0.0f);
    EXPECT_EQ(EngineProbe::levelMeters(*engine)[3].ring, LevelMeter::kRing);
    EXPECT_EQ(engine->createEmptyInstrument(), 2);
    EXPECT_EQ(engine->createEmptyInstrument(), 4) << "slot 3 was taken";

    const Instrument& made = *engine->instrument(1);
    EXPECT_EQ(made.groupCount(), 1);
    EXPECT_EQ(made.zoneCount(), 0);
    EXPECT_TRUE(made.isPresent());
    EXPECT_EQ(made.samplePool, &engine->voicePool());
    EXPECT_EQ(made.group(0)->sampleRate, 44100.0f);

    // The loop relies on the negative result of a full multi to end; a call that kept succeeding
    // would hang the test.
    while (engine->createEmptyInstrument() >= 0) { }
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        EXPECT_TRUE(engine->hasInstrument(s)) << s;
    // Comparing the pointer shows that the refused call did not replace an instrument that was
    // already there.
    const Instrument* before = engine->instrument(9);
    EXPECT_EQ(engine->createEmptyInstrument(), -1);
    EXPECT_EQ(engine->instrument(9), before);

    // Emptying slot 9 leaves it as the single gap, so the next instrument has to land there and
    // not in slot 0.
    EXPECT_EQ(engine->refreshSlot(9), 0);
    EXPECT_FALSE(engine->hasInstrument(9));
    EXPECT_EQ(engine->createEmptyInstrument(), 9);
    // Edits that suspend processing must resume it on refused paths too; a depth left above 0
    // would show an unbalanced pair.
    EXPECT_EQ(engine->suspendDepth(), 0);
}

TEST_F(StructureEdits, GroupsAreAddedAndRemovedWithTheirChecks)
{
    EXPECT_EQ(engine->addGroup(0, -1), -1) << "no instrument";
    EXPECT_EQ(engine->removeGroup(0, 0), -1);
    ASSERT_EQ(engine->newInstrument(0), 0);
    EXPECT_EQ(engine->removeGroup(0, 0), -2) << "the last group stays";

    // An unusual volume marks group 0, so a copy (second argument 0) can be told from a group made
    // with defaults (second argument -1).
    ins().group(0)->volume = 0.3f;
    ASSERT_EQ(engine->addGroup(0, 0), 1);
    EXPECT_FLOAT_EQ(ins().group(1)->volume, 0.3f) << "a copy of group 0";
    ASSERT_EQ(engine->addGroup(0, -1), 2);
    EXPECT_NE(ins().group(2)->volume, 0.3f);
    // This zone is what makes the removal of group 1 fail with -3 below.
    ASSERT_GE(addZone(1, "a.wav"), 0);

    struct Case {
        std::int32_t group;
        std::int32_t result;
    };
    // The instrument has groups 0 to 2 here: 3 is one past the end, -1 is below the range, and 1
    // still holds a zone.
    for (const Case& c : {Case{3, -1}, Case{-1, -1}, Case{1, -3}})
        EXPECT_EQ(engine->removeGroup(0, c.group), c.result) << c.group;
    EXPECT_EQ(ins().groupCount(), 3);

    ins().activeGroupIdx = 2;
    EXPECT_EQ(engine->removeGroup(0, 2), 0);
    EXPECT_EQ(ins().activeGroupIdx, 0) << "the removed group was the active one";
    // The active group lies in front of the removed one, so its index must not move.
    ins().activeGroupIdx = 1;
    ASSERT_EQ(engine->addGroup(0, -1), 2);
    EXPECT_EQ(engine->removeGroup(0, 2), 0);
    EXPECT_EQ(ins().activeGroupIdx, 1);
    // A group before the active one goes: the active group stays the same.
    ASSERT_EQ(engine->addGroup(0, -1), 2);
    ins().activeGroupIdx = 2;
    // The pointer is kept because the index has to change: with group 0 gone, the active group
    // slides from 2 to 1.
    const Group* active = ins().group(2);
    EXPECT_EQ(engine->removeGroup(0, 0), 0);
    EXPECT_EQ(ins().group(ins().activeGroupIdx), active);
    EXPECT_EQ(engine->suspendDepth(), 0);
    EXPECT_FALSE(engine->processingSuspended());
}

TEST_F(StructureEdits, AddedSamplesBecomeReadyZonesAndAFailedLoadAddsNone)
{
    EXPECT_EQ(engine->addSamplesToGroup(0, sampleFile("a.wav"), 0, 0, 1, nullptr), -1) << "no instrument";
    ASSERT_EQ(engine->newInstrument(0), 0);
    // Zone indices run through the whole instrument, in the order the zones were added.
    EXPECT_EQ(addZone(0, "a.wav"), 0);
    EXPECT_EQ(addZone(0, "b.wav"), 1);
    EXPECT_EQ(ins().group(0)->zoneCount, 2);
    EXPECT_TRUE(zone(1).isReady());
    EXPECT_EQ(fileOf(1), "b.wav");
    EXPECT_EQ(zone(0).nameClash, 0);
    std::filesystem::create_directories(root / "other");
    test::writeSineWav(root / "other" / "a.wav", 4000, 330.0);
    EXPECT_EQ(engine->addSamplesToGroup(0, test::locationOf(root / "other" / "a.wav"), 0, 0, 1, nullptr), 2);
    EXPECT_EQ(zone(2).nameClash, 1) << "same file name as zone 0's";

    // A missing file: the loader asks about it; no zone is left behind.
    EXPECT_EQ(engine->addSamplesToGroup(0, test::locationOf(root / "gone.wav"), 0, 0, 1, nullptr), -1);
    EXPECT_EQ(ins().zoneCount(), 3);
    EXPECT_EQ(ins().group(0)->zoneCount, 3);
    EXPECT_EQ(engine->addSamplesToGroup(0, sampleFile("a.wav"), 5, 0, 1, nullptr), -1) << "no such group";

    // A tone-machine group gets the sample's period markers with it.
    ins().group(0)->playback.playbackMode = kModeToneMachine;
    // Index 3 follows directly on the three earlier zones, so the failed adds used up no index.
    ASSERT_EQ(addZone(0, "c.wav"), 3);
    EXPECT_TRUE(zone(3).sample->periodList().isAllocated());
    EXPECT_TRUE(std::filesystem::exists(samplePath("c.vac")));
}

TEST_F(StructureEdits, SamplesOutsidePlainFilesAndStreamedGroups)
{
    ASSERT_EQ(engine->newInstrument(0), 0);
    ASSERT_EQ(engine->addGroup(0, -1), 1);
    // A sample inside a SoundFont file (its file is not there: the load fails
    // after the group checks).
    LocationPath sf2 = test::locationOf(root / "bank.sf2");
    // The appended item turns a plain file path into a place inside the SoundFont, which is what
    // the group check looks at.
    sf2.appendItem(LocationItem(LocationItem::kSf2Item, String("piano"), 0));
    ASSERT_EQ(sf2.kind(), LocationPath::kInSf2);

    // Into an empty streamed group: the group plays from memory from now on.
    ins().group(1)->playback.playbackMode = kModeStreaming;
    // Alerts left from earlier are thrown away, so the check below sees only what this add shows.
    alerts::takeShown();
    // The result is ignored because the load cannot succeed; the mode switch happens before the
    // load and stays although no zone arrives.
    engine->addSamplesToGroup(0, sf2, 1, 0, 1, nullptr);
    EXPECT_EQ(ins().group(1)->playback.playbackMode, kModeSampler);
    EXPECT_TRUE(alerts::takeShown().empty());

    // Into a streamed group with zones: refused with the alert.
    ins().group(0)->playback.playbackMode = kModeStreaming;
    // A plain file is still accepted by a streamed group, and it gives the group the zone that
    // causes the refusal next.
    ASSERT_EQ(addZone(0, "a.wav"), 0);
    EXPECT_EQ(engine->addSamplesToGroup(0, sf2, 0, 0, 1, nullptr), -1);
    const auto shown = alerts::takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
        "You cannot add [Giga], [AKAI] or [SF2] samples\nto a group with direct from disc mode.\n"
        "Please save and reload your patch first");
    EXPECT_EQ(ins().zoneCount(), 1);
    EXPECT_EQ(ins().group(0)->playback.playbackMode, kModeStreaming);
}

TEST_F(StructureEdits, QueriesAboutAGroupsZones)
{
    for (std::int32_t s : {-1, 0, 16})
        EXPECT_EQ(engine->onlyZoneOfGroup(s, 0), -1) << s;
    EXPECT_FALSE(engine->groupHasNonFileSamples(0, 0));
    EXPECT_FALSE(engine->groupHasLoopModulation(0, 0));
    EXPECT_FALSE(engine->groupHasLoopCrossfades(0, 0));
    ASSERT_EQ(engine->newInstrument(0), 0);
    ASSERT_EQ(engine->addGroup(0, -1), 1);
    ASSERT_EQ(engine->addGroup(0, -1), 2);
    // The zones are interleaved on purpose: group 1 owns zones 0 and 2, group 2 owns zone 1. A
    // query that took zones by position instead of by group would answer wrongly.
    ASSERT_EQ(addZone(1, "a.wav"), 0);
    ASSERT_EQ(addZone(2, "b.wav"), 1);
    ASSERT_EQ(addZone(1, "c.wav"), 2);
    EXPECT_EQ(engine->onlyZoneOfGroup(0, 0), -1) << "no zone";
    EXPECT_EQ(engine->onlyZoneOfGroup(0, 1), -1) << "two zones";
    EXPECT_EQ(engine->onlyZoneOfGroup(0, 2), 1);
    EXPECT_FALSE(engine->groupHasNonFileSamples(0, 1));

    // Loop crossfades: only a used loop (mode above 2) with a length counts.
    ZoneLoop& l = zone(0).loops[3];
    struct Case {
        std::int8_t mode;
        std::int32_t xfade;
        bool counts;
    };
    for (const Case& c : {Case{kLoopUntilEnd, 0, false}, Case{kLoopOneShot, 100, false},
             Case{kLoopUntilRelease, 100, true}, Case{kLoopUntilEnd, 1, true}}) {
        l.mode = c.mode;
        l.xfadeLength = c.xfade;
        EXPECT_EQ(engine->groupHasLoopCrossfades(0, 1), c.counts) << int(c.mode) << " " << c.xfade;
        // Group 2 holds only zone 1, whose loops are untouched, so the edits to zone 0 must not
        // leak into its answer.
        EXPECT_FALSE(engine->groupHasLoopCrossfades(0, 2));
    }

    // Loop modulation: a present modulator routed to a loop or play position.
    Group& g = *ins().group(2);
    InternalModulatorSlot& m = g.intMods[5];
    // The target sits in the second of two counted entries of slot 5, so both the slots and their
    // routings have to be searched past the first.
    m.routing.count = 2;
    m.routing.entries[1].target = kTargetLoopLength;
    EXPECT_FALSE(engine->groupHasLoopModulation(0, 2)) << "an empty slot routes nothing";
    m.kind = kModLfo;
    for (std::int16_t target : {kTargetLoopStart, kTargetLoopLength, kTargetPlayPos}) {
        m.routing.entries[1].target = target;
        EXPECT_TRUE(engine->groupHasLoopModulation(0, 2)) << target;
    }
    // The same modulator aimed at pitch no longer counts, which shows that the target decides and
    // not the mere presence of a modulator.
    m.routing.entries[1].target = kTargetPitch;
    EXPECT_FALSE(engine->groupHasLoopModulation(0, 2));
    EXPECT_FALSE(engine->groupHasLoopModulation(0, 1));

    EXPECT_FALSE(engine->isZonePlaying(0, 0));
}

TEST_F(StructureEdits, AStartupFileThatFailsLeavesTheSlotsAsTheyWere)
{
    ASSERT_EQ(engine->newInstrument(0), 0);
    // The file does not exist, so the load must fail before it clears slot 0 or fills another one.
    const std::int32_t r = engine->loadStartupFile(-1, false, test::locationOf(root / "nothing.mvm"), false);
    EXPECT_NE(r, 0);
    EXPECT_TRUE(engine->hasInstrument(0));
    EXPECT_FALSE(engine->hasInstrument(1));
}

} // namespace
} // namespace zorvik
