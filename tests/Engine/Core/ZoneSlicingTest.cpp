// Beat slicing of a zone, the slice loops, zero-crossing lists and the MIDI
// file of the slices (read back by python3-mido when it is installed).
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/String.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Zone.h"
#include "Engine/Samples/SampleAnalysis.h"
#include "Engine/Samples/SampleData.h"
#include "support/RequireTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Copies the marker positions into a plain vector, so a test can compare a whole list with one
// EXPECT_EQ and see both lists when it fails.
std::vector<std::int32_t> positions(const MarkerList& list)
{
    std::vector<std::int32_t> out;
    for (std::int32_t i = 0; i < list.count(); ++i)
        out.push_back(list.position(i));
    return out;
}

// The fixture wires a group, a zone and a sample together by raw pointers, with the fixture owning
// all three. The tests fill the sample through drumLoop or plainSample, which also attach it to
// the zone.
class Slicing : public ::testing::Test {
protected:
    void SetUp() override
    {
        zone.group = &group;
        // The energy curve is a single shared instance that outlives a test, so it is cleared
        // before and after each one to keep a curve of one test's sample from reaching the next.
        EnergyCurve::instance().clear();
    }
    void TearDown() override
    {
        EnergyCurve::instance().clear();
        // Members are destroyed in reverse order, so the sample goes before the zone. Dropping the
        // pointer here keeps the zone from holding a dead sample while it is destroyed.
        zone.sample = nullptr;
    }

    /// A float sample of quiet noise with a short loud burst at each hit.
    void drumLoop(std::int32_t frames, const std::vector<std::int32_t>& hits)
    {
        sample.allocate(1, 32, 44100.0f, frames);
        float* f = sample.channelsFloat[0].frames();
        // The fixed seed gives the same noise on each run, so the detected positions can be
        // repeated. The unsigned multiplication below wraps modulo 2^32, which is well defined.
        std::uint32_t noise = 12345;
        for (std::int32_t i = 0; i < frames; ++i) {
            noise = noise * 1664525u + 1013904223u;
            f[i] = 0.001f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
        }
        // Each burst starts at a level of 0.8, flips its sign every 20 frames (about 1100 Hz at
        // 44100) and decays by a factor of e every 400 frames. It is added to the noise, so bursts
        // closer than 2000 frames overlap and sum; std::min stops the last one at the end of the
        // sample.
        for (std::int32_t hit : hits)
            for (std::int32_t i = hit; i < std::min(hit + 2000, frames); ++i)
                f[i] += 0.8f * std::exp(-(i - hit) / 400.0f) * (((i - hit) / 20) % 2 ? 1.0f : -1.0f);
        zone.sample = &sample;
    }

    // Sets only the format and the length. The frames are not filled in, which is enough for tests
    // whose slices follow from the frame count alone.
    void plainSample(std::int32_t frames)
    {
        sample.allocate(1, 16, 44100.0f, frames);
        zone.sample = &sample;
    }

    Group group;
    Zone zone;
    SampleData sample;
};

TEST_F(Slicing, EvenSlicesCoverThePlayRange)
{
    // The end is an offset from the last frame, not a position: with 1000 frames, -100 means 900
    // and 0 means the full length.
    struct Case {
        std::int32_t frames, n, start, end;
        std::vector<std::int32_t> expected;
    };
    // The slice length is rounded down and the last slice takes the remainder. For 1003 frames in
    // 4 slices the step is 250 and the last slice has 253 frames; for the range 100 to 900 in 3
    // slices the step is 266, giving 366 and 632, and the last slice has 268.
    const Case cases[] = {
        {1000, 4, 0, 0, {0, 250, 500, 750, 1000}},
        {1003, 4, 0, 0, {0, 250, 500, 750, 1003}},
        {1000, 3, 100, -100, {100, 366, 632, 900}},
        {1000, 1, 0, 0, {0, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        plainSample(c.frames);
        zone.sampleStart = c.start;
        zone.sampleEnd = c.end;
        EXPECT_EQ(zone.sliceEvenly(c.n), c.n);
        // The same zone runs through all the cases, so this also shows that a new slicing replaces
        // the unlocked markers of the one before.
        EXPECT_EQ(positions(zone.sliceMarkers), c.expected);
        EXPECT_EQ(zone.sliceMarkers.startMarkerIndex, 0);
        // n slices need n + 1 markers, so the end marker has index n.
        EXPECT_EQ(zone.sliceMarkers.endMarkerIndex, c.n);
    }
    // n below 1 and a zone without a sample change nothing.
    EXPECT_EQ(zone.sliceEvenly(0), 0);
    EXPECT_EQ(zone.sliceEvenly(-3), 0);
    // This is still the list of the last case above, one slice of 1000 frames, which shows that
    // the refused calls did not clear it.
    EXPECT_EQ(positions(zone.sliceMarkers), (std::vector<std::int32_t>{0, 1000}));
    zone.sample = nullptr;
    EXPECT_EQ(zone.sliceEvenly(4), 0);
}

TEST_F(Slicing, TransientsBecomeSlicesWithinAWindow)
{
    // One hit every quarter of a second in a sample of two seconds, with none at frame 0, so the
    // start marker and the first hit stay distinct.
    const std::vector<std::int32_t> hits = {11025, 22050, 33075, 44100, 55125, 66150, 77175};
    drumLoop(88200, hits);
    const std::int32_t found = zone.detectSlices(0.5f);
    const auto got = positions(zone.sliceMarkers);
    ASSERT_EQ(found, static_cast<std::int32_t>(hits.size()) + 2) << "start, one per hit, end";
    // Checked with ASSERT because the loop below indexes got[i + 1] and would read past the end of
    // a shorter list.
    ASSERT_EQ(got.size(), hits.size() + 2);
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.back(), 88200);
    // Entry 0 is the start of the range, so hit i is found at i + 1. A detected position may be
    // off by 240 frames, about 5.4 ms at 44100.
    for (std::size_t i = 0; i < hits.size(); ++i)
        EXPECT_NEAR(got[i + 1], hits[i], 240) << i;
    EXPECT_FLOAT_EQ(zone.slicerSens, 0.5f);
}

TEST_F(Slicing, HoldsShortRangesAndTheLimitOfTheScan)
{
    // Hits 300 frames apart give one slice; the second falls into the hold.
    drumLoop(20000, {5000, 5300});
    zone.detectSlices(0.5f);
    // The three markers are the start, the one slice for both hits, and the end.
    EXPECT_EQ(positions(zone.sliceMarkers).size(), 3u);

    // A play range shorter than 242 frames is its two ends.
    drumLoop(20000, {5000});
    zone.sampleStart = 5000;
    // The offset is -14800, which puts the end at 5200 and leaves a range of 200 frames.
    zone.sampleEnd = -(20000 - 5200);
    // drumLoop has refilled the same SampleData object, so the curve is cleared to have the
    // detection work from the new frames.
    EnergyCurve::instance().clear();
    zone.detectSlices(1.0f);
    EXPECT_EQ(positions(zone.sliceMarkers), (std::vector<std::int32_t>{5000, 5200}));

    // A range from a patch beyond the sample is held inside it.
    zone.sampleStart = -500;
    zone.sampleEnd = 70000;
    zone.detectSlices(0.5f);
    // Only the detected markers are checked here; those flagged as boundaries are left out of the
    // comparison.
    for (std::int32_t i = 0; i < zone.sliceMarkers.count(); ++i)
        if (!(zone.sliceMarkers.flags(i) & MarkerList::kBoundary)) {
            EXPECT_GE(zone.sliceMarkers.position(i), 0);
            EXPECT_LE(zone.sliceMarkers.position(i), 20000);
        }

    // A hit every 600 frames: the scan stops at 256 positions, the end closes it.
    std::vector<std::int32_t> many;
    // Hits from 1200 up to, but not including, 180000 in steps of 600 make 298, more than the 256
    // positions the scan keeps.
    for (std::int32_t p = 1200; p < 300 * 600; p += 600)
        many.push_back(p);
    drumLoop(300 * 600, many);
    // The earlier steps left an out-of-range start and end in the zone; zero for both selects the
    // whole sample again.
    zone.sampleStart = 0;
    zone.sampleEnd = 0;
    EnergyCurve::instance().clear();
    zone.detectSlices(1.0f);
    EXPECT_EQ(zone.sliceMarkers.count(), 257);
}

TEST_F(Slicing, LockedMarkersSurviveANewSlicing)
{
    drumLoop(44100, {11025});
    zone.detectSlices(0.5f);
    bool found = false;
    // 12345 lies away from the hit at 11025 and from the even slice at 22050, so if it is in a
    // later list it can only have come from this marker.
    const std::int32_t at = zone.sliceMarkers.insertSorted(12345, &found, false);
    ASSERT_GE(at, 0);
    zone.sliceMarkers.setFlags(at, MarkerList::kLocked);
    EnergyCurve::instance().clear();
    zone.detectSlices(0.2f);
    const auto afterDetect = positions(zone.sliceMarkers);
    EXPECT_NE(std::find(afterDetect.begin(), afterDetect.end(), 12345), afterDetect.end());
    zone.sliceEvenly(2);
    // The even slices alone would be 0, 22050 and 44100. The locked marker is merged in at its
    // sorted place and keeps its flag.
    EXPECT_EQ(positions(zone.sliceMarkers), (std::vector<std::int32_t>{0, 12345, 22050, 44100}));
    EXPECT_EQ(zone.sliceMarkers.flags(1), MarkerList::kLocked);
}

TEST_F(Slicing, LoopsSnapToSlicesInSliceMachineMode)
{
    plainSample(4000);
    group.playback.playbackMode = kModeSliceMachine;
    // Locked markers make the list {0, 1000, 2000, 3500, 4000} after an even slicing.
    const std::int32_t locked[]
        = {1000, MarkerList::kLocked, 2000, MarkerList::kLocked, 3500, MarkerList::kLocked};
    ASSERT_TRUE(zone.sliceMarkers.assign(locked, 3, 4000));
    zone.loops[0].mode = kLoopUntilEnd;
    zone.loops[0].loopStart = 1100;
    zone.loops[0].loopLength = 2000;
    zone.loops[1].mode = kLoopNone; // left alone
    zone.loops[1].loopStart = 1100;
    zone.loops[1].loopLength = 2000;
    // One even slice adds only the ends 0 and 4000 to the locked markers, and the same call moves
    // the loops onto the resulting list.
    zone.sliceEvenly(1);
    ASSERT_EQ(positions(zone.sliceMarkers), (std::vector<std::int32_t>{0, 1000, 2000, 3500, 4000}));
    // The loop ran from 1100 to 3100. Its start moves to 1000 and its end to 3500, the nearest
    // markers, so the length becomes 2500.
    EXPECT_EQ(zone.loops[0].loopStart, 1000);
    EXPECT_EQ(zone.loops[0].loopLength, 2500);
    EXPECT_EQ(zone.loops[1].loopStart, 1100);
    // The slice loop counts in slices, not frames: it starts at marker 1 (1000) and covers two
    // slices, 1000 to 2000 and 2000 to 3500.
    EXPECT_EQ(zone.sliceMarkers.sliceLoops[0].loopStart, 1);
    EXPECT_EQ(zone.sliceMarkers.sliceLoops[0].loopLength, 2);
}

TEST_F(Slicing, BoundaryMarkersFollowTheSampleStart)
{
    plainSample(4000);
    zone.sliceEvenly(2); // {0, 2000, 4000}
    zone.sampleStart = 500;
    zone.insertBoundaryMarkers();
    // The new start is added as a marker of its own beside the slice markers, and the one at 0
    // stays although it now lies before the play range.
    EXPECT_EQ(positions(zone.sliceMarkers), (std::vector<std::int32_t>{0, 500, 2000, 4000}));
    EXPECT_EQ(zone.sliceMarkers.flags(1), MarkerList::kBoundary);
    zone.sampleStart = 700;
    zone.insertBoundaryMarkers();
    // Moving the start replaces the earlier boundary marker at 500 instead of adding another,
    // while the slice markers 0, 2000 and 4000 remain. The start index then points at 700.
    EXPECT_EQ(positions(zone.sliceMarkers), (std::vector<std::int32_t>{0, 700, 2000, 4000}));
    EXPECT_EQ(zone.sliceMarkers.startMarkerIndex, 1);
}

TEST_F(Slicing, ZeroCrossingListsAreBuiltForSnappingGroups)
{
    // Four periods of 100 frames cross zero eight times, four in each direction, so the count of
    // at least 4 below holds whether one direction or both are listed. The phase of 0.3 puts the
    // crossings between frames, the first between 45 and 46.
    sample.allocate(1, 16, 44100.0f, 400);
    for (int i = 0; i < 400; ++i)
        sample.channels16[0].frames()[i]
            = static_cast<std::int16_t>(10000 * std::sin(2.0 * M_PI * i / 100.0 + 0.3));
    EXPECT_FALSE(group.prepareStartZeroSnap(false, &sample));
    EXPECT_FALSE(sample.zeroCrossingList().isAllocated());
    // The return value and the flag are separate: without a sample the call returns true, yet
    // snapToZero stays 0 because there is no list to snap to.
    EXPECT_TRUE(group.prepareStartZeroSnap(true, nullptr)) << "no sample: the request is answered";
    EXPECT_EQ(group.playPosOffset.snapToZero, 0);
    EXPECT_TRUE(group.prepareStartZeroSnap(true, &sample));
    EXPECT_EQ(group.playPosOffset.snapToZero, 1);
    ASSERT_TRUE(sample.zeroCrossingList().isAllocated());
    EXPECT_GE(sample.zeroCrossingList().count(), 4);
    EXPECT_TRUE(group.prepareLoopZeroSnap(true, &sample));
    EXPECT_EQ(group.loopOffset.snapToZero, 1);
    EXPECT_FALSE(sample.periodList().isAllocated()) << "the zero crossings have a list of their own";

    SampleData empty;
    EXPECT_FALSE(group.prepareLoopZeroSnap(true, &empty)) << "nothing to build it from";
}

// --- the MIDI file ---------------------------------------------------------

class SliceExport : public Slicing {
protected:
    void SetUp() override
    {
        Slicing::SetUp();
        // The process id keeps test processes running at the same time out of each other's folder;
        // a leftover folder with the same name is removed first.
        dir = fs::path(::testing::TempDir()) / ("slices-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        fs::remove_all(dir);
        Slicing::TearDown();
    }
    LocationPath pathOf(const fs::path& p) const
    {
        LocationPath lp;
        lp.fromText(String(p.c_str()), LocationPath::kSlash);
        return lp;
    }
    // Reads through stream buffer iterators, which do not skip whitespace bytes as formatted input
    // would. A file that cannot be opened gives an empty vector.
    static std::vector<std::uint8_t> bytesOf(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir;
};

TEST_F(SliceExport, OneBarAtTheTempoOfTheRangeWithItsGaps)
{
    plainSample(88200);
    zone.sliceEvenly(8); // slices of 11025 frames
    const fs::path file = dir / "loop.mid";
    // A tempo of 0 asks for one derived from the range: 88200 frames are 2 seconds, and four
    // quarters in 2 seconds make 120 beats per minute. The gap of 10 ms is 19.2 ticks at 1920
    // ticks a second, written as 19.
    EXPECT_DOUBLE_EQ(zone.exportSlicesToMidiFile(pathOf(file), "Loop", 36, 4, 4, 10.0f, 0.0), 120.0);
    const auto b = bytesOf(file);
    // Format 0 with one track and 0x03C0 = 960 ticks per quarter.
    const std::vector<std::uint8_t> head
        = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x03, 0xC0, 'M', 'T', 'r', 'k'};
    ASSERT_GT(b.size(), head.size() + 4);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
    const std::uint32_t length = (b[18] << 24) | (b[19] << 16) | (b[20] << 8) | b[21];
    EXPECT_EQ(length, b.size() - 22) << "the track length counts every byte after it";
    const std::string notice = "MIDI file generated by ";
    // The file and track headers take 22 bytes. Each text event is a delta, 0xFF, a type, a length
    // and the text, so 4 plus the length byte leads to the next event; this works while the length
    // fits in one byte.
    std::size_t at = 22;
    ASSERT_EQ(b[at + 2], 0x02);
    EXPECT_EQ(std::string(b.begin() + static_cast<long>(at) + 4, b.begin() + static_cast<long>(at) + 4 + 23),
        notice);
    at += 4 + b[at + 3];
    ASSERT_EQ(b[at + 2], 0x03);
    at += 4 + b[at + 3];
    // The tempo bytes 07 A1 20 are 500000 microseconds per quarter, which is 120 beats per minute.
    // In the time signature the denominator is stored as a power of two, so 4 is written as 2.
    const std::vector<std::uint8_t> tempo
        = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 4, 2, 0x18, 0x08};
    EXPECT_TRUE(std::equal(tempo.begin(), tempo.end(), b.begin() + static_cast<long>(at)));
    at += tempo.size();
    // First note: on at 0, off after 480 - 19 = 461 ticks (03 4D); the next on after 19.
    const std::vector<std::uint8_t> notes
        = {0x00, 0x90, 36, 0x7F, 0x83, 0x4D, 0x80, 36, 0x00, 19, 0x90, 37, 0x7F};
    EXPECT_TRUE(std::equal(notes.begin(), notes.end(), b.begin() + static_cast<long>(at)));
    const std::vector<std::uint8_t> end = {0x00, 0xFF, 0x2F, 0x00};
    EXPECT_TRUE(std::equal(end.begin(), end.end(), b.end() - 4));

    // python3-mido reads the same file as one bar of eight notes.
    if (!fs::exists("/usr/bin/python3") || std::system("/usr/bin/python3 -c 'import mido' 2>/dev/null") != 0)
        ZORVIK_REQUIRE_TOOL("python3-mido is not installed");
    const fs::path script = dir / "read.py";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before Python runs it. The last note ends 19 ticks short of the bar, hence
    // 3821 ticks and a length about 0.01 s under 2 s.
    std::ofstream(script) << "import sys, mido\n"
                             "m = mido.MidiFile(sys.argv[1])\n"
                             "assert m.ticks_per_beat == 960 and m.type == 0 and len(m.tracks) == 1\n"
                             "msgs = m.tracks[0]\n"
                             "tempo = [x.tempo for x in msgs if x.type == 'set_tempo'][0]\n"
                             "assert round(mido.tempo2bpm(tempo), 6) == 120.0, tempo\n"
                             "ons = [x for x in msgs if x.type == 'note_on']\n"
                             "assert [x.note for x in ons] == list(range(36, 44)), ons\n"
                             "ticks = sum(x.time for x in msgs)\n"
                             "assert ticks == 8 * 480 - 19, ticks\n"
                             "assert abs(m.length - 2.0) < 0.011, m.length\n";
    EXPECT_EQ(std::system(("/usr/bin/python3 " + script.string() + " " + file.string()).c_str()), 0);
}

TEST_F(SliceExport, HostileArgumentsAndFailedWritesLeaveNoFile)
{
    plainSample(88200);
    EXPECT_DOUBLE_EQ(zone.exportSlicesToMidiFile(pathOf(dir / "none.mid"), "", 36, 4, 4, 0.0f, 0.0), 0.0)
        << "no slice list";
    zone.sliceEvenly(4);
    struct Case {
        const char* name;
        std::int32_t numerator, denominator;
        double tempo;
    };
    // In this table only the negative and not-a-number tempos are refused for their tempo; the 0.0
    // in the other rows is a valid request for the zone's own, so those fail on the time
    // signature.
    const Case cases[] = {
        {"denominator 0", 4, 0, 0.0},
        {"denominator not a power of two", 4, 3, 0.0},
        {"numerator 0", 0, 4, 0.0},
        {"negative tempo", 4, 4, -120.0},
        {"tempo not a number", 4, 4, std::nan("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "x.mid";
        EXPECT_DOUBLE_EQ(
            zone.exportSlicesToMidiFile(pathOf(file), "", 36, c.numerator, c.denominator, 0.0f, c.tempo),
            0.0);
        EXPECT_FALSE(fs::exists(file));
    }
    // A device is never replaced by a file.
    struct stat before { };
    ASSERT_EQ(::stat("/dev/full", &before), 0);
    // /dev/full can be opened but fails writes as if the disk were full, so this covers the failed
    // write as well as the device staying in place.
    EXPECT_DOUBLE_EQ(zone.exportSlicesToMidiFile(pathOf("/dev/full"), "", 36, 4, 4, 0.0f, 0.0), 0.0);
    struct stat after { };
    ASSERT_EQ(::stat("/dev/full", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    // A folder that does not exist: nothing is written.
    EXPECT_DOUBLE_EQ(zone.exportSlicesToMidiFile(pathOf(dir / "no" / "x.mid"), "", 36, 4, 4, 0.0f, 0.0), 0.0);

    // A tempo too slow for 24 bits is held to the largest value, and the
    // result says so.
    const fs::path slow = dir / "slow.mid";
    // One beat per minute would need 60000000 microseconds per quarter, but three bytes hold at
    // most 16777215, which is about 3.58 beats per minute.
    EXPECT_DOUBLE_EQ(zone.exportSlicesToMidiFile(pathOf(slow), "", 36, 4, 4, 0.0f, 1.0), 60e6 / 0xFFFFFF);
    const auto b = bytesOf(slow);
    ASSERT_GT(b.size(), 60u);
}

// The tempo returned is the tempo the file holds, the notes are timed at it,
// and what a file cannot say is refused rather than written differently.
TEST_F(SliceExport, TheReturnedTempoIsTheTempoInTheFile)
{
    plainSample(88200);
    zone.sliceEvenly(4); // slices of 22050 frames, half a second each
    struct Case {
        const char* name;
        std::int32_t numerator;
        double tempo;
        bool written;
    } cases[] = {
        {"ordinary", 4, 97.3, true},
        {"from the zone", 4, 0.0, true},
        {"too slow for 24 bits", 4, 1e-300, true},
        {"just slower than 24 bits", 4, 3.5, true},
        {"too fast: notes past four-byte deltas", 4, 1e12, false},
        {"numerator past one byte", 300, 120.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "t.mid";
        // Removes the file of the case before, so that its presence or absence below belongs to
        // this case alone.
        fs::remove(file);
        const double result
            = zone.exportSlicesToMidiFile(pathOf(file), "", 36, c.numerator, 4, 0.0f, c.tempo);
        if (!c.written) {
            EXPECT_EQ(result, 0.0);
            EXPECT_FALSE(fs::exists(file));
            continue;
        }
        const auto b = bytesOf(file);
        const std::vector<std::uint8_t> tempoEvent = {0x00, 0xFF, 0x51, 0x03};
        const auto at = std::search(b.begin(), b.end(), tempoEvent.begin(), tempoEvent.end());
        ASSERT_NE(at, b.end());
        const std::uint32_t us = (std::uint32_t(at[4]) << 16) | (std::uint32_t(at[5]) << 8) | at[6];
        ASSERT_GT(us, 0u);
        // The file stores whole microseconds per quarter, so a request such as 97.3 cannot be held
        // exactly. The result is compared with the tempo decoded from the file and not with the
        // request.
        EXPECT_NEAR(result, 60e6 / us, result * 1e-6) << us;
        // The first note lasts half a second at that tempo (960 ticks a quarter).
        const auto on = std::find(at, b.end(), std::uint8_t{0x90});
        ASSERT_NE(on, b.end());
        // Delta times carry seven bits per byte, highest first, and a set top bit means another
        // byte follows. Four bytes reach 268435455 ticks; half a second at 1e12 beats per minute
        // would need 8e12, so that case is refused.
        std::int64_t length = 0;
        auto q = on + 3;
        do
            length = (length << 7) | (*q & 0x7F);
        while (*q++ & 0x80);
        EXPECT_NEAR(static_cast<double>(length), 500.0 * 960.0 * result / 60000.0, 1.0)
            << "timed at the written tempo";
        EXPECT_GT(length, 0);
    }
}

// A tempo so slow that no slice of a short zone lasts a tick (the tempo event
// holds 3.58 beats per minute at the slowest) is refused with no file,
// however far below it lies; the zone's own tempo writes the same slices.
TEST_F(SliceExport, ATempoThatLeavesEveryNoteWithoutLengthWritesNothing)
{
    plainSample(2000);
    zone.sliceEvenly(4); // slices of 500 frames, about 11 ms
    // At about 3.58 beats per minute a slice of 11 ms lasts about 0.65 of a tick, while at 120 it
    // lasts about 21. The zone's own tempo fits the four slices to one 4/4 bar, so each is a
    // quarter of about 960 ticks.
    const struct {
        const char* name;
        double tempo;
        bool written;
    } cases[] = {
        {"1e-300", 1e-300, false},
        {"the smallest double", 5e-324, false},
        {"3.5 beats per minute", 3.5, false},
        {"from the zone", 0.0, true},
        {"120 beats per minute", 120.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "short.mid";
        fs::remove(file);
        const double result = zone.exportSlicesToMidiFile(pathOf(file), "", 36, 4, 4, 0.0f, c.tempo);
        EXPECT_EQ(fs::exists(file), c.written);
        // The result is positive exactly when a file was written, so a caller can use it as the
        // success flag.
        EXPECT_EQ(result > 0.0, c.written) << result;
    }
}

TEST_F(SliceExport, LongNamesAreCutOnACharacterAndKeysStopAt127)
{
    plainSample(88200);
    zone.sliceEvenly(6);
    // The name is 200 bytes long. After the 120 single-byte letters, a limit of 127 leaves 7
    // bytes, room for three whole two-byte characters, so the cut falls at 126.
    std::string name(120, 'a');
    for (int i = 0; i < 40; ++i)
        name += "\xC3\xA9"; // é: two bytes each
    const fs::path file = dir / "long.mid";
    ASSERT_GT(zone.exportSlicesToMidiFile(pathOf(file), name.c_str(), 125, 4, 4, 0.0f, 0.0), 0.0);
    const auto b = bytesOf(file);
    std::size_t at = 22;
    at += 4 + b[at + 3];
    ASSERT_EQ(b[at + 2], 0x03);
    const std::size_t length = b[at + 3];
    EXPECT_EQ(length, 126u) << "127 would split the last character";
    // Collects the key of each note-on by its pattern of status 0x90 and velocity 0x7F around the
    // key. Six slices from key 125 would reach 130, so the keys stay at 127 once they get there
    // and no slice is dropped.
    std::vector<int> keys;
    for (std::size_t i = at; i + 2 < b.size(); ++i)
        if (b[i] == 0x90 && b[i + 2] == 0x7F)
            keys.push_back(b[i + 1]);
    EXPECT_EQ(keys, (std::vector<int>{125, 126, 127, 127, 127, 127}));
}

} // namespace
} // namespace zorvik
