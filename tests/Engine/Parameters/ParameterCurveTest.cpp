/*
 * Pins down how a parameter curve converts between a control position from 0 to 1, a raw unit
 * value and its display text. The first tests build single curves by hand, place them through
 * control or setFromValue, and read back the unit value or text. The later ones reach the same
 * conversions by parameter id through the table, where fromControl also moves the row's stored
 * curve, so calls on one table share state.
 */
#include "Engine/Parameters/ParameterCurve.h"
#include "Engine/Parameters/ParameterCurveTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace zorvik {
namespace {

ParameterCurve makeCurve(std::int32_t kind, float lo, float hi, float p, float dflt = 0.0f)
{
    ParameterCurve c;
    c.init();
    c.setRange(kind, lo, hi, p, dflt);
    return c;
}

std::string text(const ParameterCurve& c)
{
    // The filler shows whether format wrote anything: a curve without a mapping must leave it as
    // it is.
    char buf[32] = "untouched";
    c.format(buf, sizeof buf);
    return buf;
}

TEST(ParameterCurve, CubicVolumeCurveMapsDecibelsGainAndText)
{
    ParameterCurve c = makeCurve(ParameterCurve::kCubicGain, 0.0f, 12.0f, 0.0f);
    // The true flag marks a value in display units, here decibels. -6 dB is a gain of about 0.5,
    // and 4 * 0.5^3 = 0.5 puts the control at the middle. The result false means nothing was
    // clamped.
    EXPECT_FALSE(c.setFromValue(-6.0f, true));
    EXPECT_NEAR(c.control, 0.5f, 1e-6f);
    c.control = 1.0f;
    EXPECT_NEAR(c.unitValue(), 4.0f, 1e-5f);
    EXPECT_EQ(text(c), "12.0");
    // Gain 0 has no finite decibel value, so the text is a fixed one.
    c.control = 0.0f;
    EXPECT_EQ(text(c), "-oo");
}

TEST(ParameterCurve, BalanceCurveTexts)
{
    // The position is control * 200 - 100, shown without a sign: 0.75 gives 50 and "50 r", 0.1
    // gives -80 and "80 l". The exact middle has its own text.
    ParameterCurve c = makeCurve(ParameterCurve::kBalance, -100.0f, 100.0f, 0.0f);
    const struct {
        float control;
        const char* text;
    } cases[] = {{0.5f, "[c]"}, {0.75f, "50 r"}, {0.1f, "80 l"}, {0.0f, "100 l"}, {1.0f, "100 r"}};
    for (const auto& k : cases) {
        c.control = k.control;
        EXPECT_EQ(text(c), k.text) << k.control;
    }
    c.setFromValue(-100.0f, true);
    EXPECT_EQ(c.control, 0.0f);
}

TEST(ParameterCurve, LogarithmicTimeCurveWithOffset)
{
    ParameterCurve c = makeCurve(ParameterCurve::kLogOffset, 0.0f, 25000.0f, 2.0f);
    // Zero has no logarithm, yet control 0 must still land on unit value 0.
    c.control = 0.0f;
    EXPECT_NEAR(c.unitValue(), 0.0f, 1e-5f);
    c.control = 1.0f;
    EXPECT_NEAR(c.unitValue(), 25000.0f, 0.05f);
    // Texts show fewer decimals as values grow and shorten thousands with k, behind a leading
    // space.
    EXPECT_EQ(text(c), " 25.0k");
    c.setFromValue(0.5f, false);
    EXPECT_EQ(text(c), " 0.50");
    c.setFromValue(12.5f, false);
    EXPECT_EQ(text(c), " 12.5");
}

TEST(ParameterCurve, SpeedCurveHasOneAtTheMiddle)
{
    // Both range ends are 0 here and the curve still reaches 8, so this kind does not take its
    // ends from them. The points checked fit (2 * control)^3: 0.5 gives 1 and 1.0 gives 8.
    ParameterCurve c = makeCurve(ParameterCurve::kSpeed, 0.0f, 0.0f, 100.0f);
    // Starts as true so that the check below proves toControl writes the flag even when nothing is
    // clamped.
    bool clamped = true;
    EXPECT_NEAR(c.toControl(1.0f, false, clamped), 0.5f, 1e-6f);
    EXPECT_FALSE(clamped);
    EXPECT_NEAR(c.toControl(8.0f, false, clamped), 1.0f, 1e-6f);
    EXPECT_NEAR(c.toControl(0.0f, false, clamped), 0.0f, 1e-6f);
    c.control = 0.5f;
    EXPECT_NEAR(c.unitValue(), 1.0f, 1e-6f);
    EXPECT_EQ(text(c), "100.00");
}

TEST(ParameterCurve, STaperAroundTheMiddle)
{
    ParameterCurve c = makeCurve(ParameterCurve::kSTaper, -1.0f, 1.0f, 100.0f);
    bool clamped = true;
    EXPECT_NEAR(c.toControl(0.0f, false, clamped), 0.5f, 1e-6f);
    EXPECT_NEAR(c.toControl(1.0f, false, clamped), 1.0f, 1e-6f);
    // Halfway between the middle and the top, the cube of 0.5 gives 0.125, shown as 12.5 percent.
    c.control = 0.75f;
    EXPECT_NEAR(c.unitValue(), 0.125f, 1e-6f);
    EXPECT_EQ(text(c), "12.5");
}

TEST(ParameterCurve, ValuesBeyondTheRangeClampAndReportIt)
{
    const ParameterCurve curves[] = {
        makeCurve(ParameterCurve::kLinear, 0.0f, 1.0f, 100.0f),
        makeCurve(ParameterCurve::kLogOffset, 20.0f, 20000.0f, 0.0f),
        makeCurve(ParameterCurve::kDecibelGain, -18.0f, 18.0f, 0.0f),
        makeCurve(ParameterCurve::kTune, -12.0f, 12.0f, 0.0f),
        makeCurve(ParameterCurve::kSTaper, -1.0f, 1.0f, 100.0f),
    };
    // Works on a copy, since setFromValue moves the control and the array is const.
    for (ParameterCurve c : curves) {
        EXPECT_TRUE(c.setFromValue(1e9f, false)) << c.kind;
        EXPECT_EQ(c.control, 1.0f) << c.kind;
        EXPECT_TRUE(c.setFromValue(-1e9f, false)) << c.kind;
        EXPECT_EQ(c.control, 0.0f) << c.kind;
        // Logarithms of values at or below zero are not numbers: control 0.
        EXPECT_TRUE(c.setFromValue(std::nanf(""), false)) << c.kind;
        EXPECT_EQ(c.control, 0.0f) << c.kind;
    }
}

TEST(ParameterCurve, CurveWithoutMappingConvertsNothing)
{
    ParameterCurve c;
    c.init();
    EXPECT_EQ(c.kind, ParameterCurve::kNone);
    bool clamped = true;
    EXPECT_EQ(c.toControl(0.7f, false, clamped), 0.0f);
    EXPECT_FALSE(clamped);
    EXPECT_EQ(c.unitValue(), 0.0f);
    EXPECT_EQ(text(c), "untouched");
}

TEST(ParameterCurve, LinearGainKindZero)
{
    // 0..12 dB: the top of the range is the raw gain 4.
    ParameterCurve c = makeCurve(ParameterCurve::kLinearGain, 0.0f, 12.0f, 0.0f);
    // 12 dB is two doublings, hence 4. Control is gain divided by this scale: -6 dB is about 0.5,
    // and 0.5 / 4 = 0.125. Back again, control 0.5 is gain 2, or 6 dB.
    EXPECT_NEAR(c.scale, 4.0f, 1e-6f);
    c.setFromValue(-6.0f, true);
    EXPECT_NEAR(c.control, 0.125f, 1e-6f);
    c.control = 0.5f;
    EXPECT_EQ(text(c), "6.0");
}

TEST(ParameterCurve, DescriptorGivesNameKindAndRangeButNoDefault)
{
    ParameterCurve c;
    c.init();
    c.setFromDescriptor(116);
    EXPECT_EQ(c.descriptorIndex, 116);
    EXPECT_STREQ(c.name, "Volume");
    EXPECT_EQ(c.kind, ParameterCurve::kCubicGain);
    // The table rests this same row at control 0.5, so a caller that needs the default cannot take
    // it from the descriptor call alone.
    EXPECT_EQ(c.defaultValue, 0.0f);
}

// The curve table.

TEST(ParameterCurveTable, EmptyRowsAndIdsOutsideTheTablePassValuesThrough)
{
    ParameterCurveTable t;
    EXPECT_EQ(parameterCount(), 164);
    // Mixes ids outside the table (-1, 164, 1000) with unnamed rows inside it. The value 123 comes
    // back unclamped although controls otherwise end at 1.
    for (std::int32_t id : {-1, 0, 1, 4, 27, 163, 164, 1000}) {
        EXPECT_EQ(t.fromControl(id, 0.3f), 0.3f) << id;
        EXPECT_EQ(t.toControl(id, 123.0f, true), 123.0f) << id;
        EXPECT_STREQ(t.formatValue(id, 0.5f), "-") << id;
        EXPECT_EQ(t.defaultControl(id), 0.0f) << id;
    }
}

TEST(ParameterCurveTable, NamedRowsAreExactlyTheAutomatableOnes)
{
    const std::set<int> empty = {0, 1, 4, 16, 17, 27, 28, 29, 37, 38, 39, 43, 44, 50, 51, 54, 55, 57, 58, 61,
        62, 68, 69, 70, 71, 76, 77, 84, 85, 91, 92, 99, 100, 106, 107, 108, 114, 115, 119, 120, 121, 128, 129,
        133, 134, 136, 137, 144, 145, 150, 151, 155, 156, 157, 159, 160, 161, 163};
    ParameterCurveTable t;
    for (int id = 0; id < parameterCount(); ++id) {
        // Unnamed rows still have a descriptor, so the pointer is valid for every id below
        // parameterCount().
        const bool named = parameterDescriptor(id)->name != nullptr;
        // Compared in both directions: a row that gains a name fails just as one that loses it.
        EXPECT_EQ(named, !empty.count(id)) << id;
        EXPECT_EQ(t.curve(id) != nullptr, id > 0 && named) << id;
    }
    EXPECT_EQ(parameterDescriptor(164), nullptr);
    EXPECT_EQ(parameterDescriptor(-1), nullptr);
}

TEST(ParameterCurveTable, FormatsRawValuesOfRows)
{
    ParameterCurveTable t;
    const struct {
        int id;
        float raw;
        const char* text;
    } cases[] = {
        {117, 0.25f, "50 l"}, // pan
        {123, 10000.0f, " 10.0k"}, // attack in ms
        {123, 20000.0f, " 15.0k"}, // beyond the range: the end of the range
        {118, 2.0f, "12.00"}, // tune as a frequency ratio
        {116, 0.5f, "-6.0"}, // volume as a gain
        {20, 1.0f, "0.0"}, // EQ gain 0 dB
        {3, 0.5f, " 50.0"}, // resonance in percent
        {46, 2500.0f, "  2.5k"}, // lo-fi sample rate
    };
    // formatValue takes the raw unit, not the control position: ratio 2 for tune reads as 12
    // semitones, gain 0.5 for volume as -6 dB.
    for (const auto& k : cases)
        EXPECT_STREQ(t.formatValue(k.id, k.raw), k.text) << k.id;
}

TEST(ParameterCurveTable, ConversionsOfRows)
{
    ParameterCurveTable t;
    EXPECT_NEAR(t.fromControl(116, 1.0f), 4.0f, 1e-5f);
    EXPECT_NEAR(t.fromControl(153, 0.0f), 0.02f, 1e-7f);
    EXPECT_NEAR(t.toControl(116, -6.0f, true), 0.5f, 1e-6f);
    EXPECT_NEAR(t.toControl(116, 0.5f, false), 0.5f, 1e-6f);
    // fromControl does not clamp: the curve extrapolates.
    EXPECT_NEAR(t.fromControl(2, 1.5f), 1.5f, 1e-6f);
    EXPECT_NEAR(t.defaultControl(116), 0.5f, 1e-6f);
    EXPECT_NEAR(t.defaultControl(117), 0.5f, 1e-6f);
    EXPECT_NEAR(t.defaultControl(18), 0.3657f, 1e-4f);
    // fromControl leaves the curve resting at the value it converted.
    t.fromControl(123, 0.25f);
    EXPECT_EQ(t.curve(123)->targetControl, 0.25f);
    EXPECT_EQ(t.curve(123)->control, 0.25f);
    EXPECT_FALSE(t.curve(123)->moving);
}

// Every curve of the table: control -> unit -> control returns the control
// value within 1e-6. Where a float unit value cannot resolve that finely (the
// flat middle of the S-tapers), the control found must give the same unit
// value back.
TEST(ParameterCurveTable, ControlUnitRoundTripsOfEveryRow)
{
    ParameterCurveTable t;
    for (int id = 1; id < parameterCount(); ++id) {
        // Rows without a curve return their input, so a round trip would prove nothing.
        if (!t.curve(id))
            continue;
        for (int i = 0; i <= 200; ++i) {
            const float c = static_cast<float>(i) / 200.0f;
            const float unit = t.fromControl(id, c);
            const float back = t.toControl(id, unit, false);
            if (std::fabs(back - c) <= 1e-6f)
                continue;
            const float again = t.fromControl(id, back);
            // The tolerance is absolute up to 1 and relative above it: for a unit value of 20000
            // it is 0.02.
            EXPECT_NEAR(again, unit, 1e-6f * std::fmax(1.0f, std::fabs(unit)))
                << "id " << id << " control " << c;
        }
    }
}

TEST(ParameterCurveTable, DisplayUnitsAgreeWithRawUnits)
{
    ParameterCurveTable t;
    // 6 dB is a doubling of the gain; 12 semitones a doubling of the ratio.
    EXPECT_NEAR(t.toControl(116, -6.0f, true), t.toControl(116, 0.5f, false), 1e-6f);
    EXPECT_NEAR(t.toControl(20, 6.0f, true), t.toControl(20, 2.0f, false), 1e-6f);
    EXPECT_NEAR(t.toControl(118, -12.0f, true), t.toControl(118, 0.5f, false), 1e-6f);
    // Pan displays -100 to 100, so 50 lies at (50 + 100) / 200 = 0.75.
    EXPECT_NEAR(t.toControl(117, 50.0f, true), 0.75f, 1e-6f);
}

} // namespace
} // namespace zorvik
