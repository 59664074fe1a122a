/*
 * Exercises MarkerList, a list of sample positions with one 32-bit flags or level value each,
 * through editing, searching, loop mapping and audio analysis. Most tests load a list with fill,
 * call one operation, and compare the whole result through positionsOf and flagsOf. The search
 * tests combine a table of exact rules with a randomised comparison against a brute-force scan.
 * The analysis tests feed synthetic waves through FloatChannelReader, and Progress stands in for
 * the caller that can stop a run.
 */
#include "Engine/Analysis/MarkerList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

using namespace zorvik;

namespace {

// Replaces the whole list; markers without a matching entry in attributes get flags 0. A failed
// ASSERT leaves only this helper, and the calling test carries on.
void fill(MarkerList& list, const std::vector<std::int32_t>& positions, std::int32_t length = 10000,
    const std::vector<std::int32_t>& attributes = {})
{
    ASSERT_TRUE(list.resize(static_cast<std::int32_t>(positions.size()), length));
    for (std::size_t i = 0; i < positions.size(); ++i) {
        list.setPosition(static_cast<std::int32_t>(i), positions[i]);
        list.setFlags(static_cast<std::int32_t>(i), i < attributes.size() ? attributes[i] : 0);
    }
}

std::vector<std::int32_t> positionsOf(const MarkerList& list)
{
    std::vector<std::int32_t> out;
    for (std::int32_t i = 0; i < list.count(); ++i)
        out.push_back(list.position(i));
    return out;
}

std::vector<std::int32_t> flagsOf(const MarkerList& list)
{
    std::vector<std::int32_t> out;
    for (std::int32_t i = 0; i < list.count(); ++i)
        out.push_back(list.flags(i));
    return out;
}

class Progress final : public AnalysisProgress {
public:
    explicit Progress(int cancelAfter)
        : m_cancelAfter(cancelAfter)
    {
    }
    bool update(float fraction) override
    {
        // Fractions may repeat but must not go backwards, and the first may not be below 0.
        EXPECT_GE(fraction, last);
        last = fraction;
        // The call is counted before the comparison, so a limit of 3 asks for cancellation on the
        // third call.
        return ++calls >= m_cancelAfter;
    }
    void markCancelled() override { cancelled = true; }
    int calls = 0;
    float last = 0.0f;
    bool cancelled = false;

private:
    int m_cancelAfter;
};

} // namespace

TEST(MarkerList, UnallocatedListReadsZeroAndAccessorsClamp)
{
    MarkerList list;
    EXPECT_FALSE(list.isAllocated());
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.length(), 0);
    EXPECT_EQ(list.position(3), 0);
    EXPECT_EQ(list.flags(-1), 0);
    // Without a list the index search gives the position itself back, whereas findNearest answers
    // -1.
    EXPECT_EQ(list.findNearestIndex(1234, 0, MarkerList::kNearest), 1234);
    EXPECT_EQ(list.findNearest(1234, MarkerList::kNearest), -1);
    EXPECT_FLOAT_EQ(list.sampleRate, 44100.0f);
    EXPECT_EQ(list.startMarkerIndex, -1);
    EXPECT_EQ(list.endMarkerIndex, -1);
    EXPECT_EQ(list.lastOnsetAnalysis, -1);

    fill(list, {10, 20, 30}, 40, {1, 2, 3});
    EXPECT_EQ(list.length(), 40);
    // Once there are markers, an index outside the list is clamped to the first or last one.
    EXPECT_EQ(list.position(-5), 10);
    EXPECT_EQ(list.position(99), 30);
    EXPECT_EQ(list.flags(99), 3);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(list.data()) % 64u, 0u) << "usable start aligned";

    // Resizing discards the old markers even when shrinking: 10 and 20 are not kept, both entries
    // start at zero.
    EXPECT_TRUE(list.resize(2, 7));
    EXPECT_EQ(positionsOf(list), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(flagsOf(list), (std::vector<std::int32_t>{0, 0}));
    // A refused size also drops the list that was there before.
    EXPECT_FALSE(list.resize(-1, 7));
    EXPECT_FALSE(list.isAllocated());
    EXPECT_FALSE(list.resize(MarkerList::kMaxMarkers + 1, 7));
}

// One insertion: the list before, the arguments, then the expected return index, found value and
// list afterwards. An index of -1 means nothing was inserted.
struct InsertCase {
    const char* name;
    std::vector<std::int32_t> positions;
    std::vector<std::int32_t> flags;
    std::int32_t insert;
    bool dropBoundary;
    std::int32_t index;
    bool found;
    std::vector<std::int32_t> after;
    std::vector<std::int32_t> flagsAfter;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// InsertCase; failures then show the case name instead of raw bytes.
void PrintTo(const InsertCase& c, std::ostream* os)
{
    *os << c.name;
}

class MarkerInsert : public ::testing::TestWithParam<InsertCase> { };

TEST_P(MarkerInsert, InsertsBeforeTheFirstGreaterMarker)
{
    const InsertCase& c = GetParam();
    MarkerList list;
    fill(list, c.positions, 5000, c.flags);
    // Starts as the opposite of the expected value, so the check fails if insertSorted does not
    // write it.
    bool found = !c.found;
    EXPECT_EQ(list.insertSorted(c.insert, &found, c.dropBoundary), c.index);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(positionsOf(list), c.after);
    EXPECT_EQ(flagsOf(list), c.flagsAfter);
    EXPECT_EQ(list.length(), 5000);
}

// With dropBoundary, markers with flags 2 are removed before the search. In dropsBoundaries 0 and
// 200 go, leaving 100 and 300, and 250 lands at index 1. The removal happens even if the position
// lies beyond the last marker and is not inserted, and a dropped marker at the same position does
// not count as found.
INSTANTIATE_TEST_SUITE_P(Cases, MarkerInsert,
    ::testing::Values(InsertCase{"middle", {0, 100, 200}, {1, 1, 1}, 150, false, 2, false, {0, 100, 150, 200},
                          {1, 1, 0, 1}},
        InsertCase{"beforeFirst", {100, 200}, {}, 50, false, 0, false, {50, 100, 200}, {0, 0, 0}},
        InsertCase{
            "equalKeepsFlags", {0, 100, 200}, {0, 1, 0}, 100, false, 1, true, {0, 100, 200}, {0, 1, 0}},
        InsertCase{"beyondLast", {0, 100, 200}, {}, 300, false, -1, false, {0, 100, 200}, {0, 0, 0}},
        InsertCase{"emptyList", {}, {}, 10, false, -1, false, {}, {}},
        InsertCase{"dropsBoundaries", {0, 100, 200, 300}, {2, 0, 2, 0}, 250, true, 1, false, {100, 250, 300},
            {0, 0, 0}},
        InsertCase{"boundaryDroppedEvenWhenBeyond", {0, 100, 200}, {0, 0, 2}, 500, true, -1, false, {0, 100},
            {0, 0}},
        InsertCase{"boundaryNotComparedWhenDropped", {0, 100, 200}, {0, 2, 0}, 100, true, 1, false,
            {0, 100, 200}, {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarkerList, MergeKeepsOrderAndChoosesFlags)
{
    MarkerList list, locked;
    fill(list, {0, 1000, 5000}, 6000, {0, 0, 0});
    fill(locked, {2000, 3000}, 1, {1, 1});
    // The second argument decides whose flags win where both lists hold the same position; here
    // none coincide, so each marker keeps its own.
    list.merge(locked, false);
    EXPECT_EQ(positionsOf(list), (std::vector<std::int32_t>{0, 1000, 2000, 3000, 5000}));
    EXPECT_EQ(flagsOf(list), (std::vector<std::int32_t>{0, 0, 1, 1, 0}));
    EXPECT_EQ(list.length(), 6000) << "this list's length stays";

    MarkerList a, b;
    fill(a, {0, 10, 20}, 30, {0, 4, 0});
    fill(b, {10, 40, 50}, 30, {7, 1, 1});
    // A second copy of the first list is needed because merge changes the list it is called on.
    // Both hold position 10, with flags 4 here and 7 in the other list: true gives 7, false keeps
    // 4, and the position appears once.
    MarkerList c;
    fill(c, {0, 10, 20}, 30, {0, 4, 0});
    a.merge(b, true);
    EXPECT_EQ(positionsOf(a), (std::vector<std::int32_t>{0, 10, 20, 40, 50}));
    EXPECT_EQ(flagsOf(a), (std::vector<std::int32_t>{0, 7, 0, 1, 1}));
    c.merge(b, false);
    EXPECT_EQ(flagsOf(c), (std::vector<std::int32_t>{0, 4, 0, 1, 1}));

    // Merging into an unallocated list takes over the other list's markers.
    MarkerList empty;
    empty.merge(b, false);
    EXPECT_EQ(positionsOf(empty), (std::vector<std::int32_t>{10, 40, 50}));
}

struct SearchCase {
    std::int32_t position;
    std::int32_t hint;
    std::uint8_t mode;
    std::int32_t expected;
};

TEST(MarkerList, FindNearestIndexFollowsTheSearchRules)
{
    MarkerList list;
    fill(list, {0, 100, 200}, 200);
    // Mode 0 is the nearest marker, mode 1 the upper and mode 2 the lower neighbour. The hint is
    // where the scan starts, and it matters for ties and exact hits: 150 lies midway between 100
    // and 200, so hint 0 scans up to index 2 and hint 2 scans down to index 1. For position 100 in
    // mode 1, hint 0 gives index 1 but hint 2 gives index 2. Past the end, mode 2 gives the marker
    // before the last.
    const SearchCase cases[] = {
        {150, 0, 0, 2}, {150, 1, 0, 2}, {150, 2, 0, 1}, // a tie goes the way the search came from
        {150, 0, 1, 2}, {150, 1, 1, 2}, {150, 2, 1, 2}, {150, 0, 2, 1}, {150, 1, 2, 1}, {150, 2, 2, 1},
        {300, 0, 0, 2}, {300, 1, 1, 2}, {300, 0, 2, 1}, // beyond the last marker
        {100, 1, 0, 1}, {100, 1, 1, 1}, {100, 1, 2, 1}, // an exact first guess in every mode
        {100, 0, 0, 1}, {100, 2, 0, 1}, // exact hits reached by a scan
        {100, 0, 1, 1}, {100, 0, 2, 0}, // from below: at, and the one before
        {100, 2, 1, 2}, {100, 2, 2, 1}, // from above: the one after, and at
        {140, 2, 0, 1}, {160, 0, 0, 2}, {40, 2, 0, 0}, {150, -7, 0, 2},
        {150, 99, 0, 1}, // hints clamp into the list
    };
    for (const SearchCase& c : cases)
        EXPECT_EQ(list.findNearestIndex(c.position, c.hint, c.mode), c.expected)
            << "position " << c.position << " hint " << c.hint << " mode " << int(c.mode);
}

TEST(MarkerList, FindNearestAnswersTheClosestMarkerFromAnyGuess)
{
    // The fixed seed makes each run test the same lists.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const int n = 1 + static_cast<int>(rng() % 40);
        std::vector<std::int32_t> pos;
        std::int32_t p = 0;
        for (int i = 0; i < n; ++i) {
            pos.push_back(p);
            // A step of at least 1 keeps the positions strictly increasing, so no two markers
            // share a place.
            p += 1 + static_cast<std::int32_t>(rng() % 500);
        }
        // Every tenth round uses length 0, so the answer must hold even when length says nothing
        // about where the markers lie; otherwise it is 0 to 99 past the last marker.
        const std::int32_t length = round % 10 == 0 ? 0 : pos.back() + static_cast<std::int32_t>(rng() % 100);
        MarkerList list;
        fill(list, pos, length);
        for (int q = 0; q < 50; ++q) {
            // Reaches up to 199 past the last marker, so positions beyond the end are tried too.
            const std::int32_t at
                = static_cast<std::int32_t>(rng() % static_cast<unsigned>(pos.back() + 200));
            // Mode 0: no marker is strictly closer; mode 1: the first at or after
            // (the last when none); mode 2: the last one before (or the first).
            const std::int32_t near = list.findNearest(at, 0);
            ASSERT_GE(near, 0);
            // Checks distance instead of index, since in a tie either neighbour is a right answer.
            for (std::int32_t m : pos)
                ASSERT_LE(std::abs(list.position(near) - at), std::abs(m - at));
            // Between two markers modes 1 and 2 give the pair around the position.
            std::int32_t after = n - 1;
            // Walking downwards leaves the lowest index whose marker is at or after the position.
            for (int i = n - 1; i >= 0; --i)
                if (pos[static_cast<std::size_t>(i)] >= at)
                    after = i;
            // Exact hits and positions outside the markers are left out, because there the results
            // of modes 1 and 2 depend on the hint or on the end rules. Strictly between two
            // markers, every hint must give the same pair.
            if (after > 0 && pos[static_cast<std::size_t>(after)] > at
                && pos[static_cast<std::size_t>(after) - 1] < at) {
                const std::int32_t hint = static_cast<std::int32_t>(rng() % static_cast<unsigned>(n));
                EXPECT_EQ(list.findNearest(at, 1), after);
                EXPECT_EQ(list.findNearestIndex(at, hint, 1), after);
                EXPECT_EQ(list.findNearest(at, 2), after - 1);
                EXPECT_EQ(list.findNearestIndex(at, hint, 2), after - 1);
            }
        }
    }
}

TEST(MarkerList, FindNearestWithLengthZeroOrHostileValuesStaysInside)
{
    MarkerList list;
    fill(list, {0, 100, 200}, 0); // length 0, as a damaged side file may hold
    EXPECT_EQ(list.findNearest(150, 1), 2);
    EXPECT_EQ(list.findNearest(-50, 0), 0);
    // Read as unsigned, -1 becomes 4294967295.
    fill(list, {0, 100, 200}, -1); // a huge unsigned length
    EXPECT_EQ(list.findNearest(2147483647, 0), 2);
    fill(list, {0, 100, 200}, 1);
    EXPECT_EQ(list.findNearest(2147483647, 2), 1);
    // Written as a subtraction because 2147483648 does not fit an int. The distance from this
    // value to marker 0 does not fit a signed 32-bit integer either, yet index 0 must come out.
    EXPECT_EQ(list.findNearest(-2147483647 - 1, 0), 0);

    // An allocated list with no markers gives -1 from both searches, unlike the unallocated one,
    // where findNearestIndex returns the position.
    MarkerList empty;
    ASSERT_TRUE(empty.resize(0, 100));
    EXPECT_EQ(empty.findNearest(50, 0), -1);
    EXPECT_EQ(empty.findNearestIndex(50, 0, 0), -1);
}

TEST(MarkerList, DividePositionsTruncatesTowardZero)
{
    MarkerList list;
    fill(list, {0, 7, 100, -7, 2000000000}, 500);
    // 7 / 2 = 3.5 becomes 3 and -3.5 becomes -3, where rounding down would give -4. The length is
    // not divided.
    list.dividePositions(2.0);
    EXPECT_EQ(positionsOf(list), (std::vector<std::int32_t>{0, 3, 50, -3, 1000000000}));
    EXPECT_EQ(list.length(), 500);
    // 1000000000 / 0.0001 is 10^13, far outside 32 bits, so it is held at the largest value.
    list.dividePositions(0.0001);
    EXPECT_EQ(list.position(4), 2147483647) << "kept inside the 32-bit range";
    // Zero and NaN divisors leave the list alone: marker 2 still has 50 / 0.0001 = 500000 from the
    // call before.
    list.dividePositions(0.0);
    list.dividePositions(std::nan(""));
    EXPECT_EQ(list.position(2), 500000);
}

TEST(MarkerList, MapLoopsCountsSlices)
{
    struct Loop {
        std::int32_t loopStart, loopLength, loopCount;
        std::uint8_t alternatingLoop;
        std::int8_t mode;
        std::uint8_t edited;
        float loopTuning;
        std::int32_t xfadeLength;
    };
    Loop loops[8] = {};
    // The start 150 maps to the first marker at or after it, 200 at index 2; the end 150 + 300 =
    // 450 maps to 500 at index 4, so the length is 4 - 2 = 2 slices.
    loops[0] = {150, 300, 2, 1, 3, 1, 0.5f, 9}; // slices 2 .. 4
    loops[1] = {100, 50, 0, 0, 1, 0, 1.0f, 0}; // oneshot: not mapped
    loops[2] = {0, 5000, 7, 0, 4, 0, 1.0f, 0}; // no marker at its end: length 0
    loops[3] = {100, 0, 0, 0, 4, 0, 1.0f, 0};

    MarkerList list;
    fill(list, {0, 100, 200, 300, 500, 600});
    // A leftover value in the ninth record, which has no matching entry among the eight loops,
    // shows whether mapLoops clears it.
    list.sliceLoops[8].loopStart = 77;
    list.mapLoops(loops);
    EXPECT_EQ(list.sliceLoops[0].loopStart, 2);
    EXPECT_EQ(list.sliceLoops[0].loopLength, 2);
    EXPECT_EQ(list.sliceLoops[0].loopCount, 2);
    EXPECT_EQ(list.sliceLoops[0].mode, 3);
    EXPECT_EQ(list.sliceLoops[0].alternatingLoop, 0) << "only mode and count are taken";
    EXPECT_FLOAT_EQ(list.sliceLoops[0].loopTuning, 1.0f);
    EXPECT_EQ(list.sliceLoops[1].mode, 0);
    EXPECT_EQ(list.sliceLoops[2].loopStart, 0);
    // The end, 5000, lies past the last marker at 600, so the length becomes 0 while mode and
    // count are still taken over.
    EXPECT_EQ(list.sliceLoops[2].loopLength, 0);
    EXPECT_EQ(list.sliceLoops[2].loopCount, 7);
    EXPECT_EQ(list.sliceLoops[3].loopStart, 1);
    EXPECT_EQ(list.sliceLoops[3].loopLength, 0);
    EXPECT_EQ(list.sliceLoops[8].loopStart, 0) << "the ninth record is reset";
}

TEST(MarkerList, ZeroCrossings)
{
    MarkerList list;
    const float one[] = {0.5f};
    FloatChannelReader single(one, 1);
    // The second argument is the smallest gap between crossings, the third picks upward (1) or
    // downward (0). Even a single frame gives a marker at 0 and one at the end.
    list.findZeroCrossings(&single, 1, 1);
    EXPECT_EQ(positionsOf(list), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(list.length(), 1);

    //                   0     1     2    3     4     5    6     7    8
    const float wave[] = {0.5f, -1.f, -1.f, 0.f, 0.5f, -.5f, .5f, -.5f, .5f};
    FloatChannelReader reader(wave, 9);
    // Zero counts as the upper side: the step from -1 to 0 is a crossing at frame 3, and the rise
    // from 0 to 0.5 after it is not another one.
    list.findZeroCrossings(&reader, 1, 1); // upward at 3, 6, 8
    EXPECT_EQ(positionsOf(list), (std::vector<std::int32_t>{0, 3, 6, 8, 9}));
    // A downward crossing is placed on the last frame before the fall, so the drop from frame 0 to
    // 1 gives a second marker at 0.
    list.findZeroCrossings(&reader, 1, 0); // downward at 0, 4, 6
    EXPECT_EQ(positionsOf(list), (std::vector<std::int32_t>{0, 0, 4, 6, 9}));
    // 3 is only 3 frames after 0, and 8 only 2 after 6. The end marker at 9 is exempt from the
    // gap, being 3 after 6.
    list.findZeroCrossings(&reader, 4, 1); // a gap of 4 from frame 0 skips 3 and, after 6, 8
    EXPECT_EQ(positionsOf(list), (std::vector<std::int32_t>{0, 6, 9}));

    // A long sine crosses once per period, across the reading runs.
    const int period = 100, frames = 20000;
    std::vector<float> sine(frames);
    for (int i = 0; i < frames; ++i)
        sine[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(2 * M_PI * (i + 0.5) / period));
    FloatChannelReader sr(sine.data(), frames);
    list.findZeroCrossings(&sr, 10, 1);
    // 20000 / 100 - 1 = 199 crossings inside the wave, plus the start and end markers, make 201.
    ASSERT_EQ(list.count(), 2 + frames / period - 1);
    for (std::int32_t i = 1; i + 1 < list.count(); ++i)
        EXPECT_EQ(list.position(i), i * period);

    FloatChannelReader invalid(nullptr, 100);
    // Input that cannot be analysed also removes the result of the previous run.
    list.findZeroCrossings(&invalid, 1, 1);
    EXPECT_FALSE(list.isAllocated());
    list.findZeroCrossings(nullptr, 1, 1);
    EXPECT_FALSE(list.isAllocated());
}

TEST(MarkerList, PeriodsFollowTheWaveform)
{
    MarkerList list;
    list.sampleRate = 44100.0f;
    // These match the window and longest lag at this rate: 44100 / 200 = 220.5 cut to 220, and 3%
    // of 44100 = 1323.
    const std::int32_t W = 220, L = 1323;
    // Silence advances by the window.
    std::vector<float> silence(10000, 0.0f);
    FloatChannelReader quiet(silence.data(), 10000);
    list.detectPeriods(&quiet, nullptr);
    ASSERT_TRUE(list.isAllocated());
    EXPECT_EQ(list.length(), 10000);
    EXPECT_EQ(list.position(list.count() - 1), 10000);
    for (std::int32_t i = 0; i + 1 < list.count(); ++i) {
        EXPECT_EQ(list.position(i), i * W);
        EXPECT_EQ(list.level(i), 0.0f);
    }
    // The scan ends at the first position whose lag range reaches the end.
    const std::int32_t last = list.position(list.count() - 2);
    // One scan needs 220 + 1323 - 1 = 1542 frames ahead. 8360 + 1542 = 9902 still fits in 10000,
    // so the scan steps on to 8580, where 10122 does not fit, and stops; the end marker follows.
    EXPECT_GE(last + W + L - 1, 10000);
    EXPECT_LT(last - W + W + L - 1, 10000);

    // A 147 Hz sine at 44.1 kHz (300 frames per period): markers about every
    // 300 frames (the plain correlation sum over 220 frames leans a few frames
    // with the phase), averaging the period, each level the sine's RMS.
    const int period = 300, frames = 30000;
    std::vector<float> sine(frames);
    for (int i = 0; i < frames; ++i)
        sine[static_cast<std::size_t>(i)] = 0.8f * static_cast<float>(std::sin(2 * M_PI * i / period));
    FloatChannelReader sr(sine.data(), frames);
    list.detectPeriods(&sr, nullptr);
    ASSERT_GT(list.count(), 10);
    // The gap before the end marker is left out, as it is whatever remained of the wave and not a
    // period.
    for (std::int32_t i = 1; i + 1 < list.count(); ++i)
        EXPECT_NEAR(list.position(i) - list.position(i - 1), period, 12) << i;
    // count - 2 is the index of the last scanned marker, and so the number of periods from 0 up to
    // it. Averaging over them cancels the lean of single markers, which allows a tolerance of 1
    // instead of 12.
    const std::int32_t spans = list.count() - 2;
    EXPECT_NEAR(double(list.position(spans)) / spans, period, 1.0);
    for (std::int32_t i = 0; i + 2 < list.count(); ++i)
        EXPECT_NEAR(list.level(i), 0.8 / std::sqrt(2.0), 0.02) << i;
    // The end marker closes the list and carries no level.
    EXPECT_EQ(list.flags(list.count() - 1), 0);
}

TEST(MarkerList, PeriodsNeedARateOfAtLeast200AndCanBeCancelled)
{
    std::vector<float> noise(5000);
    std::mt19937 rng(3);
    for (float& v : noise)
        v = static_cast<float>(rng() % 2000) / 1000.0f - 1.0f;
    FloatChannelReader reader(noise.data(), 5000);

    // At 199 the window, rate / 200, would be cut to 0 frames and a scan could not advance. The
    // other values are zero, negative, not a number or absurdly large, and must likewise end
    // without a list.
    for (float rate : {199.0f, 0.0f, -44100.0f, std::nanf(""), 1.0e30f}) {
        MarkerList list;
        list.sampleRate = rate;
        list.detectPeriods(&reader, nullptr); // ends, and builds nothing
        EXPECT_FALSE(list.isAllocated()) << rate;
    }
    MarkerList low;
    low.sampleRate = 200.0f; // W = 1, L = 6
    low.detectPeriods(&reader, nullptr);
    ASSERT_TRUE(low.isAllocated());
    EXPECT_EQ(low.position(low.count() - 1), 5000);

    MarkerList list;
    // Cancelling on the third call must stop the run at once: no further update, no partial list,
    // and markCancelled called.
    Progress progress(3);
    list.detectPeriods(&reader, &progress);
    EXPECT_FALSE(list.isAllocated());
    EXPECT_TRUE(progress.cancelled);
    EXPECT_EQ(progress.calls, 3);

    Progress never(1 << 30);
    list.detectPeriods(&reader, &never);
    EXPECT_TRUE(list.isAllocated());
    EXPECT_FALSE(never.cancelled);
    // A full run reports two times fewer than there are markers, so the count here ties progress
    // to the scan steps.
    EXPECT_EQ(never.calls, list.count() - 2);
}
