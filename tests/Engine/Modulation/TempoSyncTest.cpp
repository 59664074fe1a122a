/*
 * Checks the arithmetic that turns note counts at a tempo into milliseconds, hertz or a scaled
 * rate, and back again. Most tests build a synced converter, call one direction and compare with a
 * value worked out by hand; at 120 bpm and note length 1 a count lasts 500 ms. Further cases cover
 * rounding to whole counts, tempos that are replaced, results held inside limits, and the unsynced
 * mode in which values pass through. The converter is a plain set of fields that the tests set
 * directly, except for the menu test, which goes through setByIndex and depends on the order of
 * its cases.
 */
#include "Engine/Dsp/TempoSync.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zorvik {
namespace {

// Sets only the sync flag, the note length and the rounding flag; the scale and noRounding keep
// their defaults until a test changes them.
TempoSync synced(float noteLength = 1.0f, bool whole = false)
{
    TempoSync s;
    s.synced = 1;
    s.noteLength = noteLength;
    s.wholeCounts = whole ? 1 : 0;
    return s;
}

TEST(TempoSync, ConversionsAt120Bpm)
{
    const TempoSync s = synced();
    EXPECT_DOUBLE_EQ(s.timeFromNotes(4.0f, 120.0f, 0.0f, 25000.0f), 2000.0);
    // Four counts of 0.5 s make a cycle of 2 s, hence 0.5 Hz.
    EXPECT_DOUBLE_EQ(s.frequencyFromNotes(4.0f, 120.0f, 0.02f, 210.0f), 0.5);
    EXPECT_DOUBLE_EQ(s.notesFromFrequency(0.5f, 120.0f), 4.0);
    EXPECT_DOUBLE_EQ(s.notesFromTime(1750.0f, 120.0f), 3.5);
    // 1750 ms is 3.5 counts, which whole counting takes up to 4.
    EXPECT_DOUBLE_EQ(synced(1.0f, true).notesFromTime(1750.0f, 120.0f), 4.0);
    // 1000 counts: 0.002 Hz, raised to the lower limit.
    EXPECT_NEAR(s.frequencyFromNotes(1000.0f, 120.0f, 0.02f, 210.0f), 0.02, 1e-9);
    // Quarter-note length at 90 bpm: 1/6 s per note value.
    EXPECT_NEAR(synced(0.25f).timeFromNotes(3.0f, 90.0f, 0.0f, 5000.0f), 500.0, 1e-9);
}

TEST(TempoSync, WholeCounts)
{
    const TempoSync s = synced(1.0f, true);
    EXPECT_DOUBLE_EQ(s.notesFromTime(100.0f, 120.0f), 1.0); // 0.2 counts -> 1
    EXPECT_DOUBLE_EQ(s.timeFromNotes(0.3f, 120.0f, 0.0f, 25000.0f), 500.0); // counts as 1
    // An undefined count is treated like one below 1: it becomes a single count of 500 ms.
    EXPECT_DOUBLE_EQ(s.timeFromNotes(NAN, 120.0f, 0.0f, 25000.0f), 500.0);
    EXPECT_DOUBLE_EQ(s.notesFromFrequency(0.3f, 120.0f), 7.0); // 6.67 rounds to 7
}

TEST(TempoSync, TempoGuard)
{
    const TempoSync s = synced();
    // Each of these tempos gives the 120 bpm result, so an unusable tempo falls back to 120 and
    // never reaches the division.
    for (float bpm : {0.0f, 0.05f, -10.0f, NAN})
        EXPECT_DOUBLE_EQ(s.timeFromNotes(4.0f, bpm, 0.0f, 25000.0f), 2000.0) << bpm;
    // 0.1 bpm is the lowest tempo tried that is used as given: four beats last about 2400000 ms.
    // The long constant is the float 0.1f written out as a double.
    EXPECT_NEAR(s.timeFromNotes(4.0f, 0.1f, 0.0f, 1e9f), 4.0 * 60.0 / 0.10000000149011612 * 1000.0, 1e-3);
}

TEST(TempoSync, PlainValuesPassThroughButStayInsideTheirLimits)
{
    // A default-constructed converter is not synced, so the tempo has no influence on its results.
    const TempoSync plain;
    EXPECT_DOUBLE_EQ(plain.notesFromFrequency(3.5f, 120.0f), 3.5);
    EXPECT_DOUBLE_EQ(plain.notesFromTime(123.0f, 120.0f), 123.0);
    EXPECT_DOUBLE_EQ(plain.frequencyFromNotes(3.5f, 120.0f, 0.02f, 210.0f), 3.5);
    EXPECT_DOUBLE_EQ(plain.timeFromNotes(123.0f, 120.0f, 0.0f, 5000.0f), 123.0);
    // A rate or time from a patch outside its range, or undefined, never
    // reaches the modulators unlimited.
    struct Case {
        float value;
        double min, max, expect;
    };
    const Case frequencies[] = {{0.0f, 0.02, 210.0, 0.02}, {-4.0f, 0.02, 210.0, 0.02},
        {NAN, 0.02, 210.0, 0.02}, {1e9f, 0.02, 210.0, 210.0}};
    // The limit passes through float, and 0.02f widened to double is not exactly 0.02, so this
    // comparison needs a tolerance. The time limits below are whole numbers and compare exactly.
    for (const Case& c : frequencies)
        EXPECT_NEAR(
            plain.frequencyFromNotes(c.value, 120.0f, static_cast<float>(c.min), static_cast<float>(c.max)),
            c.expect, 1e-7)
            << c.value;
    const Case times[]
        = {{-20.0f, 0.0, 25000.0, 0.0}, {NAN, 0.0, 5000.0, 0.0}, {1e7f, 0.0, 25000.0, 25000.0}};
    for (const Case& c : times)
        EXPECT_DOUBLE_EQ(
            plain.timeFromNotes(c.value, 120.0f, static_cast<float>(c.min), static_cast<float>(c.max)),
            c.expect)
            << c.value;
}

TEST(TempoSync, ScaledRates)
{
    TempoSync s = synced();
    s.scale = 1000.0f;
    // One beat at 120 bpm is 500 ms: 1000 / (2 * 500) = 1.
    EXPECT_DOUBLE_EQ(s.scaledRateFromNotes(2.0f, 120.0f, 0.0f, 100.0f), 1.0);
    // The way back uses the same relation: 1000 / (500 x 1) = 2 counts.
    EXPECT_DOUBLE_EQ(s.notesFromScaledRate(1.0f, 120.0f), 2.0);
    s.wholeCounts = 1;
    EXPECT_DOUBLE_EQ(s.notesFromScaledRate(0.625f, 120.0f), 3.0); // 3.2 counts
    EXPECT_DOUBLE_EQ(s.notesFromScaledRate(1.6f, 120.0f), 1.0); // 1.25 counts
    s.noRounding = 1;
    // noRounding wins over wholeCounts, which is still set, so 3.2 is kept.
    EXPECT_NEAR(s.notesFromScaledRate(0.625f, 120.0f), 3.2, 1e-12);

    // The copy keeps both rounding flags. With a scale of zero the way to notes gives 0 in either
    // mode, while the unsynced way to a rate passes 7 through untouched.
    TempoSync off = s;
    off.scale = 0.0f;
    EXPECT_DOUBLE_EQ(off.notesFromScaledRate(0.8f, 120.0f), 0.0); // synced or not
    off.synced = 0;
    EXPECT_DOUBLE_EQ(off.notesFromScaledRate(0.8f, 120.0f), 0.0);
    EXPECT_DOUBLE_EQ(off.scaledRateFromNotes(7.0f, 120.0f, 0.0f, 100.0f), 7.0);
}

TEST(TempoSync, ClampOrder)
{
    // NaN ends at the lower limit, which gives callers a defined value for undefined input.
    EXPECT_DOUBLE_EQ(tempoClamp(NAN, 1.0, 2.0), 1.0);
    EXPECT_DOUBLE_EQ(tempoClamp(5.0, 1.0, 2.0), 2.0);
    EXPECT_DOUBLE_EQ(tempoClamp(-5.0, 1.0, 2.0), 1.0);
    EXPECT_DOUBLE_EQ(tempoClamp(1.5, 1.0, 2.0), 1.5);
}

TEST(TempoSync, MenuPositionsSetTheNoteLength)
{
    struct Case {
        std::int32_t index;
        std::uint8_t synced;
        float length;
        std::uint8_t secondFlag;
    } const cases[] = {
        {9, 1, 0.25f, 0},
        {1, 1, 4.0f, 0},
        {2, 1, 8.0f / 3.0f, 0},
        {14, 1, 1.0f / 24.0f, 0},
        {16, 0, 1.0f / 24.0f, 0},
        {-1, 0, 1.0f / 24.0f, 0},
        {0, 0, 1.0f / 24.0f, 0},
        {15, 1, 0.015625f, 1},
        {9, 1, 0.25f, 1},
    };
    // One converter goes through all the cases, so their order matters. Positions 16, -1 and 0
    // only clear the sync flag and leave the 1/24 set by position 14. Position 15 sets noRounding,
    // and the final return to position 9 shows that it stays set.
    TempoSync s;
    for (const Case& c : cases) {
        s.setByIndex(c.index);
        EXPECT_EQ(s.synced, c.synced) << c.index;
        EXPECT_FLOAT_EQ(s.noteLength, c.length) << c.index;
        EXPECT_EQ(s.noRounding, c.secondFlag)
            << c.index << ": the last position sets it, the others leave it";
    }
}

} // namespace
} // namespace zorvik
