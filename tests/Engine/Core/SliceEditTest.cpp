// The beat-slice panel's edits through the engine: single markers, detection
// brackets, slice zones and their links to the zone they were cut from, and
// the MIDI file of the slices read back by python3-mido.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/String.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SamplePool.h"
#include "support/RequireTool.h"
#include "tests/Engine/Core/OneZoneEngine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Drives slice edits through the engine on one zone of a silent 12000-frame sample, whose loader
// makes the data in memory so that no audio file is needed. Tests lay down markers, call the
// engine by slot and zone number, then read back the marker list, the zones cut from it and the
// sample's reference count. Slice zones follow their source: slice i of zone 0 becomes zone i + 1,
// and moving a source marker moves the zones on both sides of it. Edits that suspend processing
// must have ended that suspension when they return, unless a token or an outer bracket holds it.
constexpr std::int32_t kFrames = 12000;

// Stands in for the pool's file reader: whatever path is asked for, it yields 12000 frames at 48
// kHz and reports success with 0. The rate matters to the envelope and MIDI tests, which turn
// frames into milliseconds.
int loadSilence(SampleData& s, const LocationPath& path, bool, std::int32_t)
{
    s.allocate(1, 16, 48000.0f, kFrames);
    s.path.assign(path);
    return 0;
}

// Copies the positions alone, so a failed comparison prints the whole list. Flags are checked
// separately where they matter.
std::vector<std::int32_t> positions(const MarkerList& list)
{
    std::vector<std::int32_t> out;
    for (std::int32_t i = 0; i < list.count(); ++i)
        out.push_back(list.position(i));
    return out;
}

// An engine whose slot 0 plays one zone of a pooled 12000-frame sample
// "beat.wav", with markers at the given positions (0 and 12000 included).
class SliceEdits : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process number keeps test processes running side by side out of each other's
        // directory.
        dir = fs::path(::testing::TempDir()) / ("slice-edits-" + std::to_string(::getpid()));
        // A directory may be left from an earlier run that had the same process number.
        fs::remove_all(dir);
        fs::create_directories(dir);
        rig.build(kFrames);
        // The loader must be in place before findOrLoad, because beat.wav never exists on disk.
        engine().voicePool().setLoader(&loadSilence);
        pooled = engine().voicePool().findOrLoad(pathOf(dir / "beat.wav"), false, 0, 0, nullptr, true);
        ASSERT_NE(pooled, nullptr);
        rig.zone->sample = pooled;
        // Activation comes last, when the zone already points at the pooled sample.
        rig.activate();
    }
    void TearDown() override
    {
        // Destroys the engine before the directory goes. The rig's zone and group pointers and the
        // pooled sample must not be used after this.
        rig.engine.reset();
        fs::remove_all(dir);
    }
    SamplerEngine& engine() { return *rig.engine; }
    Instrument& ins() { return *rig.ins; }
    static LocationPath pathOf(const fs::path& p)
    {
        LocationPath lp;
        lp.fromText(String(p.c_str()), LocationPath::kSlash);
        return lp;
    }
    // Builds the flat list that assign takes, two words per marker: the position, then a zero. {0,
    // 3000} becomes {0, 0, 3000, 0}. The count passed on is the number of markers, here 2, not the
    // number of words.
    void setMarkers(const std::vector<std::int32_t>& at)
    {
        std::vector<std::int32_t> pairs;
        for (std::int32_t p : at)
            pairs.insert(pairs.end(), {p, 0});
        ASSERT_TRUE(
            rig.zone->sliceMarkers.assign(pairs.data(), static_cast<std::int32_t>(at.size()), kFrames));
    }
    // Counts the references to the pooled sample. Tests compare it before and after an edit, so a
    // slice zone that fails to take or return its reference shows up.
    std::int32_t holders() const
    {
        return rig.engine->voicePool().refCount(rig.engine->voicePool().indexOf(pooled));
    }

    testrig::OneZoneEngine rig;
    // Owned by the pool. It is kept here so that a test can take the sample off the zone and put
    // it back.
    SampleData* pooled = nullptr;
    fs::path dir;
};

TEST_F(SliceEdits, SingleMarkerEditsKeepTheListSortedAndItsEndsFixed)
{
    EXPECT_EQ(engine().sliceMarkerPosition(0, 0, 0), -1) << "no markers yet";
    setMarkers({0, 3000, 6000, 9000, kFrames});
    rig.zone->sliceMarkers.setFlags(4, MarkerList::kBoundary);

    struct Read {
        std::int32_t index, expected;
    } const reads[] = {{-1, -1}, {0, 0}, {2, 6000}, {4, kFrames}, {5, -1}};
    // Covers both ends of the list and one index beyond each; an index outside the list gives -1.
    for (const Read& r : reads)
        EXPECT_EQ(engine().sliceMarkerPosition(0, 0, r.index), r.expected) << r.index;
    EXPECT_EQ(engine().sliceMarkerPosition(0, 7, 0), -1) << "no such zone";

    // Moves: marker 0 never; onto the previous marker yes, onto the next no.
    struct Move {
        std::int32_t index, to;
        // The whole list expected after the move, not just the moved marker, so a refused move
        // must leave everything as it was.
        std::vector<std::int32_t> after;
    } const moves[] = {
        {0, 100, {0, 3000, 6000, 9000, kFrames}},
        {2, 9000, {0, 3000, 6000, 9000, kFrames}},
        {2, 3000, {0, 3000, 3000, 9000, kFrames}},
        {2, 5000, {0, 3000, 5000, 9000, kFrames}},
        {4, kFrames, {0, 3000, 5000, 9000, kFrames}},
        {4, 11000, {0, 3000, 5000, 9000, 11000}},
        {7, 100, {0, 3000, 5000, 9000, 11000}},
    };
    // The moves build on one another: the marker put on 3000 by the third row is the one the
    // fourth row takes to 5000. The last marker does move to 11000 although it carries the
    // boundary flag; a move is refused here for marker 0, for reaching the next marker and for an
    // index outside the list.
    for (const Move& m : moves) {
        engine().moveSliceMarker(0, 0, m.index, m.to);
        EXPECT_EQ(positions(rig.zone->sliceMarkers), m.after) << "move " << m.index << " to " << m.to;
    }

    // A sample start at 1000 puts a fixed marker there.
    setMarkers({0, 3000, 6000, 9000, kFrames});
    // With the start at 1000 the new marker lands at index 1, which makes the list six long and
    // index 5 its last.
    rig.zone->sampleStart = 1000;
    rig.zone->insertBoundaryMarkers();
    ASSERT_EQ(rig.zone->sliceMarkers.flags(1), MarkerList::kBoundary);
    for (std::int32_t fixed : {0, 1, 5, -1, 6})
        engine().removeSliceMarker(0, 0, fixed);
    EXPECT_EQ(
        positions(rig.zone->sliceMarkers), (std::vector<std::int32_t>{0, 1000, 3000, 6000, 9000, kFrames}))
        << "the ends, a fixed marker and indices outside the list stay";
    // Index 4 is the marker at 9000. Removing the one at 3000 shifts it to index 3, and its flag
    // has to move along with it.
    rig.zone->sliceMarkers.setFlags(4, MarkerList::kLocked);
    engine().removeSliceMarker(0, 0, 2);
    EXPECT_EQ(positions(rig.zone->sliceMarkers), (std::vector<std::int32_t>{0, 1000, 6000, 9000, kFrames}));
    EXPECT_EQ(rig.zone->sliceMarkers.flags(3), MarkerList::kLocked) << "the others keep their flags";
    EXPECT_EQ(rig.zone->sliceMarkers.flags(1), MarkerList::kBoundary);

    // Only 1500 lies within 0 to 12000, so it alone is inserted, in sorted place between 1000 and
    // 6000. The other two positions fall just outside at either end.
    engine().addSliceMarker(0, 0, 1500);
    engine().addSliceMarker(0, 0, -20);
    engine().addSliceMarker(0, 0, kFrames + 1);
    EXPECT_EQ(
        positions(rig.zone->sliceMarkers), (std::vector<std::int32_t>{0, 1000, 1500, 6000, 9000, kFrames}))
        << "a position outside the sample is no marker";
    EXPECT_FALSE(engine().processingSuspended());

    // Toggling twice must come back to no flags at all, so the second call clears what the first
    // one set.
    engine().toggleSliceMarkerFlag(0, 0, 2);
    EXPECT_EQ(rig.zone->sliceMarkers.flags(2), MarkerList::kLocked);
    engine().toggleSliceMarkerFlag(0, 0, 2);
    EXPECT_EQ(rig.zone->sliceMarkers.flags(2), 0);
    // What comes back is the frame count that setMarkers handed to assign, unchanged by the edits
    // in between.
    EXPECT_EQ(engine().zoneSliceFlags(0, 0), kFrames) << "the list's header word";
}

TEST_F(SliceEdits, DetectionHoldsTheBracketAcrossADragAndNests)
{
    // Takes the sample off the zone for a moment: with nothing to cut, all three calls must refuse
    // and return false. It goes back before anything else uses the zone.
    SampleData* held = rig.zone->sample;
    rig.zone->sample = nullptr;
    EXPECT_FALSE(engine().detectZoneSlices(0, 0, 0.5f));
    EXPECT_FALSE(engine().setZoneSliceGrid(0, 0, 4));
    EXPECT_FALSE(engine().ensureZoneSlices(0, 0, 0.5f));
    rig.zone->sample = held;

    // The checks in this test show three states: 2 for a zone without markers, 1 once it has them,
    // 0 for a group without zones.
    EXPECT_EQ(engine().groupSliceState(0, 0), 2);
    EXPECT_TRUE(engine().ensureZoneSlices(0, 0, 0.5f));
    EXPECT_TRUE(rig.zone->sliceMarkers.isAllocated());
    EXPECT_FALSE(engine().ensureZoneSlices(0, 0, 0.5f)) << "only a zone without markers";
    EXPECT_EQ(engine().groupSliceState(0, 0), 1);
    ins().addGroup(0, 48000.0f, 0.0f);
    EXPECT_EQ(engine().groupSliceState(0, 1), 0) << "a group without zones";

    {
        SuspensionToken drag;
        // The first call with an empty token suspends processing and leaves the suspension in the
        // token. Later calls find it there and reuse it, so the depth stays at 1 until the token
        // is released.
        EXPECT_TRUE(engine().detectZoneSlices(0, 0, 0.3f, drag));
        EXPECT_TRUE(engine().processingSuspended());
        EXPECT_TRUE(engine().detectZoneSlices(0, 0, 0.4f, drag));
        EXPECT_TRUE(engine().processingSuspended()) << "still inside the drag";
        EXPECT_EQ(engine().suspendDepth(), 1) << "one bracket for the whole drag";
        EXPECT_TRUE(engine().detectZoneSlices(0, 0, 0.5f, drag));
        drag.release();
        EXPECT_FALSE(engine().processingSuspended());
        EXPECT_EQ(engine().suspendDepth(), 0);
    }
    {
        // A drag whose last call names no zone (removed meanwhile), or whose
        // holder goes away without a last call, still ends it.
        SuspensionToken drag;
        EXPECT_TRUE(engine().detectZoneSlices(0, 0, 0.3f, drag));
        // The failed call returns false but does not release the token. The suspension ends when
        // the token goes out of scope, which the checks after the block confirm.
        EXPECT_FALSE(engine().detectZoneSlices(0, 99, 0.5f, drag));
        EXPECT_TRUE(engine().processingSuspended());
    }
    EXPECT_FALSE(engine().processingSuspended());
    EXPECT_EQ(engine().suspendDepth(), 0);

    {
        ProcessingSuspension outer(engine());
        // Without a token the call closes its own suspension before it returns. Inside an outer
        // one that must only step back one level and not resume processing.
        engine().detectZoneSlices(0, 0, 0.5f);
        EXPECT_TRUE(engine().processingSuspended()) << "the outer bracket stays";
    }
    EXPECT_FALSE(engine().processingSuspended());

    // Four equal slices of 12000 frames put the markers 3000 apart.
    EXPECT_TRUE(engine().setZoneSliceGrid(0, 0, 4));
    EXPECT_EQ(positions(rig.zone->sliceMarkers), (std::vector<std::int32_t>{0, 3000, 6000, 9000, kFrames}));
    // Refusing must come before the old markers are touched, as the next check finds them
    // unchanged.
    EXPECT_FALSE(engine().setZoneSliceGrid(0, 0, 0)) << "no grid of no slices";
    EXPECT_EQ(positions(rig.zone->sliceMarkers), (std::vector<std::int32_t>{0, 3000, 6000, 9000, kFrames}));
}

TEST_F(SliceEdits, SliceZonesPlayOneSliceEachFromTheirOwnKeys)
{
    // Ten markers: nine slices, of which base key 120 leaves room for eight.
    std::vector<std::int32_t> at;
    // Gives markers at 0, 1200 and so on up to 9600. With the end marker added below, the first
    // eight slices have 1200 frames and the ninth, which gets no key, has 2400.
    for (std::int32_t i = 0; i < 9; ++i)
        at.push_back(i * 1200);
    at.push_back(kFrames);
    setMarkers(at);
    const std::int32_t before = holders();
    const float groupVolume = rig.group->volume;
    // Keys stop at 127, so from 120 on there is room for 120 to 127 and the ninth slice is left
    // out without making the call fail.
    EXPECT_TRUE(engine().createSliceZones(0, 0, 120, true, 5.0f, 10.0f, true, true, 0.0f));
    ASSERT_EQ(ins().zoneCount(), 9);
    ASSERT_EQ(ins().groupCount(), 9);
    EXPECT_EQ(holders(), before + 8) << "each slice zone holds the sample";
    for (std::int32_t i = 0; i < 8; ++i) {
        const Zone& z = *ins().zone(i + 1);
        const Group& g = *z.group;
        SCOPED_TRACE(i);
        EXPECT_EQ(z.sample, pooled);
        EXPECT_EQ(z.sampleStart, at[i]);
        // The end is stored as an offset from the end of the sample, zero or negative, while the
        // start counts from its beginning. Slice 0 ends at frame 1200, which is 1200 - 12000 =
        // -10800.
        EXPECT_EQ(z.sampleEnd, at[i + 1] - kFrames);
        EXPECT_EQ(z.lowKey, 120 + i);
        EXPECT_EQ(z.highKey, 120 + i);
        EXPECT_EQ(z.rootKey, 120 + i);
        EXPECT_EQ(z.expandedSliceKey, 120 + i);
        // The link back to the source is a zone number and a slice number. The start criterion of
        // the group repeats both, so the two must agree.
        EXPECT_EQ(z.sourceZoneIdx, 0);
        EXPECT_EQ(z.sourceZoneSliceIdx, i);
        EXPECT_TRUE(z.isReady());
        EXPECT_EQ(g.name, "slice #" + std::to_string(i) + " (from: beat)");
        EXPECT_EQ(g.playback.playbackMode, kModeSampler);
        EXPECT_EQ(g.startCriteria[0].mode, GroupStartCriterion::kSliceTrigger);
        EXPECT_EQ(g.startCriteria[0].sliceZoneIdx, 0);
        EXPECT_EQ(g.startCriteria[0].sliceZoneSliceIdx, i);
        EXPECT_EQ(g.startCriteria[0].sequencerOnly, 1);
        // 1200 frames at 48 kHz: 25 ms; hold = 25 - (5 + 10).
        EXPECT_EQ(g.intMods[0].kind, kModEnvelope);
        EXPECT_FLOAT_EQ(g.intMods[0].envelope.attack, 5.0f);
        EXPECT_FLOAT_EQ(g.intMods[0].envelope.hold, 10.0f);
        EXPECT_FLOAT_EQ(g.intMods[0].envelope.decay, 10.0f) << "no tail: the decay as given";
        EXPECT_FLOAT_EQ(g.intMods[0].envelope.release, 10.0f);
        EXPECT_EQ(g.intMods[0].routing.entries[0].target, kTargetVolume);
        EXPECT_EQ(g.extMods[0].source, kSourceVelocity);
        EXPECT_FLOAT_EQ(g.volume, 2.0f * groupVolume);
        EXPECT_EQ(z.loops[0].mode, rig.zone->loops[0].mode) << "no tail: no loop";
    }
    // The link is asked for in both directions: whether zones were cut from this one, and which
    // zone this one was cut from. A slice zone has no slices of its own, and the source has no
    // source.
    EXPECT_TRUE(engine().hasZonesLinkedTo(0, 0));
    EXPECT_FALSE(engine().hasZonesLinkedTo(0, 3));
    EXPECT_EQ(engine().linkedZone(0, 3), rig.zone);
    EXPECT_EQ(engine().linkedZone(0, 0), nullptr);
    EXPECT_EQ(engine().linkedZone(-1, 3), nullptr);
    EXPECT_EQ(engine().lowestSliceKey(0, 0), 120);
    EXPECT_TRUE(engine().hasExpandedLinkedZones(0, 0));

    // Collapse onto the source's keys for the slice sequence, then back.
    rig.zone->lowKey = 36;
    // A key range and root that differ from those of the slices, so the collapse is visible in all
    // three values.
    rig.zone->highKey = 48;
    rig.zone->rootKey = 40;
    engine().collapseSliceZones(0, 0);
    EXPECT_FALSE(engine().hasExpandedLinkedZones(0, 0));
    for (std::int32_t i = 1; i <= 8; ++i) {
        EXPECT_EQ(ins().zone(i)->lowKey, 36);
        EXPECT_EQ(ins().zone(i)->highKey, 48);
        EXPECT_EQ(ins().zone(i)->rootKey, 40);
        EXPECT_EQ(ins().zone(i)->group->startCriteria[0].sequencerOnly, 1);
    }
    // The collapse overwrote the low and high keys, so the slice keys have to be remembered apart
    // from them. Zone 1 returns to 120 and zone 8 to 127, and the sequencer-only mark is cleared.
    engine().expandSliceZones(0, 0);
    for (std::int32_t i = 1; i <= 8; ++i) {
        EXPECT_EQ(ins().zone(i)->lowKey, 119 + i);
        EXPECT_EQ(ins().zone(i)->highKey, 119 + i);
        EXPECT_EQ(ins().zone(i)->group->startCriteria[0].sequencerOnly, 0);
    }

    // A marker of the source moves the two slice zones around it.
    engine().moveSliceMarker(0, 0, 3, 3500);
    // Marker 3 moved from 3600 to 3500. It is the end of slice 2, held by zone 3, and the start of
    // slice 3, held by zone 4, so -8500 and 3500 are expected there.
    EXPECT_EQ(ins().zone(3)->sampleEnd, 3500 - kFrames) << "slice 2 ends at the marker";
    EXPECT_EQ(ins().zone(4)->sampleStart, 3500) << "slice 3 starts at it";
    // The outer edges of the neighbouring zones must not move: slice 1 still starts at 1200 and
    // slice 4 still ends at 6000.
    EXPECT_EQ(ins().zone(2)->sampleStart, 1200);
    EXPECT_EQ(ins().zone(5)->sampleEnd, 6000 - kFrames);

    // Removing them (from any of them) leaves the source and its group.
    engine().removeSliceZones(0, 5);
    // Zone 5 was itself a slice zone. Removing through it must find the source first and then take
    // away all eight zones with their groups.
    EXPECT_EQ(ins().zoneCount(), 1);
    EXPECT_EQ(ins().groupCount(), 1);
    // The pointers are compared, not just the counts, to show that the source itself survived and
    // was not replaced by a copy.
    EXPECT_EQ(ins().zone(0), rig.zone);
    EXPECT_EQ(ins().group(0), rig.group);
    EXPECT_EQ(holders(), before);
    EXPECT_FALSE(engine().hasZonesLinkedTo(0, 0));
    EXPECT_EQ(engine().lowestSliceKey(0, 0), -1);
}

TEST_F(SliceEdits, AMarkerDraggedOntoItsNeighbourLeavesSliceZonesFourFramesLong)
{
    setMarkers({0, 3000, 6000, 9000, kFrames});
    engine().createSliceZones(0, 0, 60, false, 0.0f, 0.0f, false, false, 0.0f);
    ASSERT_EQ(ins().zoneCount(), 5);
    engine().moveSliceMarker(0, 0, 2, 3000); // onto marker 1: slice 1 would be empty
    const Zone& slice1 = *ins().zone(2);
    EXPECT_EQ(slice1.sampleStart, 3000);
    // Length is 12000 plus the negative end offset minus the start. An end at exactly 3000 would
    // be stored as -9000 and give 0 frames, so the engine has to keep the end further out than the
    // marker.
    EXPECT_GE(kFrames + slice1.sampleEnd - slice1.sampleStart, kMinZoneFrames);
    engine().moveSliceMarker(0, 0, 3, 11999); // slice 3 would keep one frame
    const Zone& slice3 = *ins().zone(4);
    // Here the end cannot give way, as it is the end of the sample. The start must stay behind the
    // marker at 11999 instead.
    EXPECT_LE(slice3.sampleStart, kFrames - kMinZoneFrames);
    EXPECT_GE(kFrames + slice3.sampleEnd - slice3.sampleStart, kMinZoneFrames);
}

TEST_F(SliceEdits, TailLoopsKeyLimitAndUnheldSamples)
{
    setMarkers({0, 4000, 8000, kFrames});
    engine().createSliceZones(0, 0, 126, true, 2.0f, 20.0f, false, false, 0.5f);
    ASSERT_EQ(ins().zoneCount(), 3) << "keys 126 and 127 only";
    const Zone& z = *ins().zone(1);
    EXPECT_EQ(z.loops[0].mode, 3);
    // 4000 x 0.25641 is about 1025.6, which leaves 2974.4 and is cut to 2974. With a length of
    // 1000 the loop ends at 3974, still inside the slice.
    EXPECT_EQ(z.loops[0].loopStart, 2974) << "trunc(4000 - 4000 x 0.25641...)";
    EXPECT_EQ(z.loops[0].loopLength, 1000);
    EXPECT_EQ(z.loops[0].alternatingLoop, 1);
    // 4000 frames: 83.33 ms; decay 20 + 2 x 0.5 x 83.33.
    EXPECT_NEAR(z.group->intMods[0].envelope.decay, 20.0f + 83.333333f, 1e-3f);
    EXPECT_EQ(z.group->startCriteria[0].mode, rig.group->startCriteria[0].mode)
        << "no slice trigger asked for";
    engine().removeSliceZones(0, 0);
    ASSERT_EQ(ins().zoneCount(), 1);

    // A sample the pool does not hold cannot be shared: nothing is left behind.
    SampleData loose;
    // This sample never went through the pool, so it has no reference count that a slice zone
    // could raise.
    loose.allocate(1, 16, 48000.0f, kFrames);
    rig.zone->sample = &loose;
    engine().createSliceZones(0, 0, 60, true, 1.0f, 1.0f, true, false, 0.0f);
    EXPECT_EQ(ins().zoneCount(), 1);
    EXPECT_EQ(ins().groupCount(), 1);
    // The loose sample ends with this test body while the engine lives until TearDown, so the zone
    // must not keep pointing at it.
    rig.zone->sample = pooled;

    rig.zone->sliceMarkers.free();
    EXPECT_FALSE(engine().createSliceZones(0, 0, 60, false, 0.0f, 0.0f, false, false, 0.0f));
}

TEST_F(SliceEdits, ExportedMidiFileHasOneNotePerSliceAtTheMarkers)
{
    // At 125 bpm and 960 ticks per quarter one tick is 0.5 ms: 24 frames at 48 kHz.
    const std::vector<std::int32_t> at = {0, 2400, 3000, 7200, 9984, kFrames};
    // Every position is a multiple of 24 frames and so falls on a whole tick: 2400 is tick 100 and
    // 9984 is tick 416. The script can therefore compare exactly.
    setMarkers(at);
    const fs::path file = dir / "slices.mid";
    EXPECT_DOUBLE_EQ(
        engine().exportZoneSlicesAsMidi(0, 0, pathOf(file), String("Beat"), 36.0f, 4.0f, 4.0f, 0.0f, 125.0),
        125.0);
    ASSERT_TRUE(fs::exists(file));
    rig.zone->sliceMarkers.free();
    // Without markers there is nothing to write: the result is 0 in place of the tempo, and no
    // file is created.
    EXPECT_EQ(
        engine().exportZoneSlicesAsMidi(0, 0, pathOf(dir / "none.mid"), String("x"), 36, 4, 4, 0, 120.0),
        0.0);
    EXPECT_FALSE(fs::exists(dir / "none.mid"));

    // Asked only now, so the checks above run even where python3 or mido is missing.
    if (std::system("/usr/bin/python3 -c 'import mido' 2>/dev/null") != 0)
        ZORVIK_REQUIRE_TOOL("python3-mido is not installed");
    const fs::path script = dir / "read.py";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before python reads it. It adds up the delta times and turns ticks back
    // into frames. Six markers give five notes on keys 36 to 40, as the last marker only ends the
    // last slice.
    std::ofstream(script) << "import sys, mido\n"
                             "m = mido.MidiFile(sys.argv[1])\n"
                             "t, ons = 0, []\n"
                             "for x in m.tracks[0]:\n"
                             "    t += x.time\n"
                             "    if x.type == 'note_on' and x.velocity > 0:\n"
                             "        ons.append((x.note, t * 24))\n"
                             "print(ons)\n"
                             "assert ons == [(36, 0), (37, 2400), (38, 3000), (39, 7200), (40, 9984)], ons\n";
    // A failed assert in the script ends python with a nonzero status, which is how a wrong note
    // reaches this test.
    EXPECT_EQ(std::system(("/usr/bin/python3 " + script.string() + " " + file.string()).c_str()), 0);
}

} // namespace
} // namespace zorvik
