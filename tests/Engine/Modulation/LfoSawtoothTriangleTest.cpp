// Sawtooth and triangle LFOs: phase mapping, rate changes, long-run bounds of
// the ramp, state copies, hostile rates and the render operations.
#include "Engine/Modulation/LfoSawtooth.h"
#include "Engine/Modulation/LfoTriangle.h"
#include "ModulationTestSupport.h"

#include <cmath>
#include <limits>
#include <vector>

namespace zorvik {
namespace {

// Frequency comes after the sample rate because a later rate change keeps the old phase increment.
// No trigger is sent, so tests see the state of a new object. Intensity 1 means depth 0.5, and a
// fade time of 0 gives full level at once.
template <class T> void setUp(T& l, float rate, float hz)
{
    l.setSampleRate(rate);
    l.setRenderStep(1);
    l.setIntensity(1.0f, false);
    l.setFadeTime(0.0f);
    l.setFrequency(hz);
}

TEST(LfoSawtooth, PhasePositionsMapToTheFallingRamp)
{
    struct Case {
        double q;
        float value;
        std::uint32_t phase;
    };
    // Phase counts 31 bits per cycle from the top of the ramp, half a cycle ahead of the position:
    // phase = ((q + 0.5) mod 1) * 2^31, and value = 1 - 2 * phase / 2^31. For q = 0.25 the phase
    // is 0.75 * 2^31 = 1610612736 and the value -0.5.
    const Case cases[]
        = {{0.0, 0.0f, 1073741824u}, {0.25, -0.5f, 1610612736u}, {0.5, 1.0f, 0u}, {0.75, 0.5f, 536870912u}};
    test::Built<LfoSawtooth> l;
    setUp(*l, 44100.0f, 5.0f);
    for (const Case& c : cases) {
        ModulatorPosition pos;
        pos.position = c.q;
        l->setPhase(&pos);
        EXPECT_FLOAT_EQ(l->value, c.value) << c.q;
        EXPECT_FLOAT_EQ(l->smoothedValue, c.value) << c.q;
        EXPECT_EQ(l->phase, c.phase) << c.q;
        ModulatorPosition back;
        // A marker: getPhase must fill in the position and leave the stage field alone.
        back.stage = 7;
        l->getPhase(&back);
        EXPECT_DOUBLE_EQ(back.position, c.q);
        EXPECT_EQ(back.stage, 7);
    }
    // Trigger goes back to the top of the ramp, which is position 0.5 and not 0.
    l->trigger();
    ModulatorPosition pos;
    EXPECT_DOUBLE_EQ(l->getPhase(&pos)->position, 0.5);
}

TEST(LfoSawtooth, NewObjectStartsAtTheTopAndFallsBySlope)
{
    test::Built<LfoSawtooth> l;
    setUp(*l, 44100.0f, 100.0f);
    // Whole steps per cycle, from the 31-bit phase range. The slope divides the fall of 2 by p +
    // 1, while the reported frequency divides by p. At 100 Hz a cycle is about 441 frames, so the
    // slope is close to -0.0045.
    const std::uint32_t p = 0x80000000u / l->increment;
    EXPECT_FLOAT_EQ(l->value, 1.0f);
    EXPECT_FLOAT_EQ(l->slope, static_cast<float>(-2.0 / (p + 1.0)));
    EXPECT_FLOAT_EQ(l->stepFrequency, static_cast<float>(44100.0 / p));
    LfoSawtooth::Kernel k(*l);
    // step returns the value from before the advance, so the first frame is the exact top and k.v
    // already holds the next one.
    EXPECT_FLOAT_EQ(k.step(), 1.0f);
    EXPECT_FLOAT_EQ(k.v, 1.0f + l->slope);
}

TEST(LfoTriangle, PhasePositionsMapToTheTriangle)
{
    struct Case {
        double q;
        float value;
        bool falling;
        std::uint32_t phase;
    };
    // Each half cycle runs through the full 31-bit phase, so 0.25 and 0.75 share both phase and
    // value and only the direction tells them apart. Rising, the value is -1 + 2 * phase / 2^31;
    // falling, it is 1 - 2 * phase / 2^31.
    const Case cases[] = {{0.0, -1.0f, false, 0u}, {0.25, 0.0f, false, 1073741824u}, {0.5, 1.0f, true, 0u},
        {0.75, 0.0f, true, 1073741824u}};
    test::Built<LfoTriangle> l;
    setUp(*l, 44100.0f, 5.0f);
    for (const Case& c : cases) {
        ModulatorPosition pos;
        pos.position = c.q;
        l->setPhase(&pos);
        EXPECT_FLOAT_EQ(l->value, c.value) << c.q;
        EXPECT_EQ(l->falling(), c.falling) << c.q;
        EXPECT_EQ(l->phase, c.phase) << c.q;
        ModulatorPosition back;
        EXPECT_DOUBLE_EQ(l->getPhase(&back)->position, c.q);
    }
    l->trigger();
    ModulatorPosition pos;
    EXPECT_DOUBLE_EQ(l->getPhase(&pos)->position, 0.0);
    EXPECT_FALSE(l->falling());
}

TEST(LfoTriangle, PeakFallsInTheStepThatCrossesTheHalfCycle)
{
    test::Built<LfoTriangle> l;
    setUp(*l, 44100.0f, 3.0f);
    const std::uint32_t half = 0x80000000u / l->increment;
    // The start value is worked back from the peak, so that half + 1 slopes lead exactly to 1.
    EXPECT_FLOAT_EQ(l->value, 1.0f - static_cast<float>(half + 1) * l->slope);
    LfoTriangle::Kernel k(*l);
    float w = 0.0f;
    std::uint32_t steps = 0;
    // The sign of k.d is the direction. The loop ends with the step that turned it, so w keeps the
    // value of that step, which should be the peak.
    while (!std::signbit(k.d)) {
        w = k.step();
        ++steps;
    }
    // At 3 Hz a half cycle is about 7350 frames, a slope of roughly 0.00027. The tolerance is
    // smaller than that, so a turn one step early or late is noticed.
    EXPECT_NEAR(w, 1.0f, 1e-4f);
    EXPECT_TRUE(steps == half || steps == half + 1) << steps;
    EXPECT_NEAR(k.step(), 1.0f + k.d, 1e-4f); // back down by one slope
}

/// Every raw waveform value of `seconds` at `hz` stays within +-1 plus one
/// slope (the ramp is re-derived at each turn; it used to drift by a slope
/// every cycle or two).
template <class T> float largestExcess(float hz, int seconds)
{
    test::Built<T> l;
    setUp(*l, 44100.0f, hz);
    typename T::Kernel k(*l);
    // One slope, plus the rounding of the float additions within one cycle
    // (which matters only for slow rates).
    const float framesPerTurn = static_cast<float>(0x80000000u / l->increment);
    // The last term allows about one float rounding step per addition between turns. For the
    // sawtooth at 0.37 Hz that is some 119000 frames and 0.014; at 200 Hz it is negligible.
    const float bound = 1.0f + std::fabs(l->slope) * 1.001f + framesPerTurn * 1.2e-7f;
    float worst = 0.0f;
    float low = 0.0f, high = 0.0f;
    for (long i = 0; i < 44100L * seconds; ++i) {
        const float w = k.step();
        // Starts at 0 and grows only when a value passes the bound, so a return of 0 means the
        // ramp stayed inside and a positive one tells by how much it left.
        worst = std::max(worst, std::fabs(w) - bound);
        low = std::min(low, w);
        high = std::max(high, w);
    }
    // Without these two checks a flat or shrunken wave would also satisfy the upper bound.
    EXPECT_LT(low, -0.99f) << hz;
    EXPECT_GT(high, 0.99f) << hz;
    return worst;
}

TEST(LfoSawtoothTriangle, RampsStayWithinTheirRangeForThirtySeconds)
{
    // Thirty seconds is 1323000 steps, about 6000 sawtooth cycles at 200 Hz, so even a small error
    // left over at each turn would add up to a visible excess.
    for (float hz : {49.94f, 200.0f, 209.0f, 0.37f, 7.3f}) {
        EXPECT_LE(largestExcess<LfoSawtooth>(hz, 30), 0.0f) << "sawtooth " << hz;
        EXPECT_LE(largestExcess<LfoTriangle>(hz, 30), 0.0f) << "triangle " << hz;
    }
}

TEST(LfoSawtoothTriangle, RenderedControlValuesStayBounded)
{
    test::ensureHeap();
    test::Built<LfoTriangle> tri;
    test::Built<LfoSawtooth> saw;
    setUp(*tri, 44100.0f, 209.0f);
    setUp(*saw, 44100.0f, 200.0f);
    std::vector<float> c(512);
    float peakTri = 0.0f, peakSaw = 0.0f;
    // The division gives 861 whole blocks, just under ten seconds. Both objects carry their state
    // from block to block, so drift across block borders would show as well.
    for (int block = 0; block < 44100 * 10 / 512; ++block) {
        tri->renderControlAdd(c.data(), 512, 1, true);
        for (float v : c)
            peakTri = std::max(peakTri, std::fabs(v));
        saw->renderControlAdd(c.data(), 512, 1, true);
        for (float v : c)
            peakSaw = std::max(peakSaw, std::fabs(v));
    }
    // Add form: 2 * depth * y * fade; depth 0.5 and a finished fade (no fade
    // time) give |y|.
    const float fullFade = 1.0f;
    EXPECT_LE(peakTri, (1.0f + std::fabs(tri->slope)) * fullFade * 1.0001f);
    EXPECT_LE(peakSaw, (1.0f + std::fabs(saw->slope)) * fullFade * 1.0001f);
    // The lower limits make sure the upper ones were not met by a silent or barely moving output.
    EXPECT_GT(peakTri, 0.9f * fullFade);
    EXPECT_GT(peakSaw, 0.9f * fullFade);
}

TEST(LfoSawtoothTriangle, FrequencyChangeKeepsThePhase)
{
    test::Built<LfoTriangle> tri;
    setUp(*tri, 48000.0f, 2.0f);
    ModulatorPosition pos;
    // Position 0.6 lies a fifth of the way down the triangle's falling half, so the value is 1 - 2
    // * 0.2 = 0.6. The sawtooth is a tenth past its top there, which gives 0.8.
    pos.position = 0.6;
    tri->setPhase(&pos);
    const std::uint32_t phase = tri->phase;
    tri->setFrequency(11.0f);
    EXPECT_EQ(tri->phase, phase);
    EXPECT_TRUE(tri->falling());
    // The value is compared within two of the new slopes, since it may be derived again for the
    // new rate, while the phase above must match exactly.
    EXPECT_NEAR(tri->value, 0.6f, 2.0f * std::fabs(tri->slope));

    test::Built<LfoSawtooth> saw;
    setUp(*saw, 48000.0f, 2.0f);
    saw->setPhase(&pos);
    saw->setFrequency(11.0f);
    EXPECT_NEAR(saw->value, 1.0f - 2.0f * 0.1f, 2.0f * std::fabs(saw->slope));
}

TEST(LfoSawtoothTriangle, HostileRatesKeepTheIncrementUsable)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Includes a frequency equal to the sample rate, which asks for a whole cycle in every frame.
    for (float hz : {0.0f, -1.0f, nan, inf, -inf, 1e30f, 44100.0f, 1e-30f}) {
        test::Built<LfoSawtooth> saw;
        test::Built<LfoTriangle> tri;
        setUp(*saw, 44100.0f, hz);
        setUp(*tri, 44100.0f, hz);
        for (std::uint32_t inc : {saw->increment, tri->increment}) {
            // Tests above divide 2^31 by the increment, so it must not be 0, and staying below
            // 2^31 keeps the quotient at 1 or more.
            EXPECT_GE(inc, 2u) << hz;
            EXPECT_LE(inc, 0x7FFFFFFFu) << hz;
        }
        std::vector<float> c(256);
        saw->renderControlAdd(c.data(), 256, 1, true);
        for (float v : c)
            EXPECT_TRUE(std::isfinite(v)) << hz;
        tri->renderControlAdd(c.data(), 256, 1, true);
        for (float v : c)
            EXPECT_TRUE(std::isfinite(v)) << hz;
    }
    // A settings copy from an object that never had a frequency.
    test::Built<LfoTriangle> blank, tri;
    setUp(*tri, 44100.0f, 3.0f);
    tri->copySettings(blank.get());
    // A source without a frequency still hands over the smallest allowed increment, not 0,
    // replacing the one set for 3 Hz.
    EXPECT_EQ(tri->increment, 2u);
}

TEST(LfoTriangle, CopiesTakeStateOrSettingsOnly)
{
    test::Built<LfoTriangle> source, copy;
    setUp(*source, 44100.0f, 4.0f);
    setUp(*copy, 44100.0f, 9.0f);
    ModulatorPosition pos;
    pos.position = 0.8;
    source->setPhase(&pos);
    // An easily recognised level that shows whether the fade travels with the state.
    source->fadeLevel = 2.0f;
    copy->copyState(source.get());
    EXPECT_TRUE(copy->falling());
    EXPECT_EQ(copy->phase, source->phase);
    EXPECT_EQ(copy->value, source->value);
    EXPECT_EQ(copy->fadeLevel, 2.0f);
    // State means direction, phase, value and fade. The copy keeps its own rate, so the increment
    // and the size of the slope still belong to 9 Hz. Slopes are compared by magnitude because the
    // sign holds the direction.
    EXPECT_NE(copy->increment, source->increment);
    EXPECT_NE(std::fabs(copy->slope), std::fabs(source->slope));

    // Settings: rate and depth unless an input drives them.
    source->setIntensity(0.4f, false);
    float rate[1] = {0.0f};
    // A connected rate input blocks the copying of the rate, while the depth still comes across as
    // half of 0.4. The running value must not jump in either case.
    copy->rateControl = rate;
    const float valueBefore = copy->value;
    copy->copySettings(source.get());
    EXPECT_FLOAT_EQ(copy->depth, 0.2f);
    EXPECT_NE(copy->increment, source->increment);
    EXPECT_EQ(copy->value, valueBefore);
    // With the input removed, the same call takes over the rate, and the copy goes on falling with
    // the new slope size.
    copy->rateControl = nullptr;
    copy->copySettings(source.get());
    EXPECT_EQ(copy->increment, source->increment);
    EXPECT_TRUE(copy->falling());
    EXPECT_FLOAT_EQ(std::fabs(copy->slope), std::fabs(source->slope));
}

// The two waveforms differ here on purpose of the check: the triangle's trigger sets the counter
// to 0, while the sawtooth's leaves it at 13, so its input updates keep their old grid.
TEST(LfoTriangle, TriggerRestartsTheInputCounter)
{
    test::Built<LfoTriangle> tri;
    setUp(*tri, 44100.0f, 4.0f);
    tri->controlCounter = 13;
    tri->trigger();
    EXPECT_EQ(tri->controlCounter, 0);
    test::Built<LfoSawtooth> saw;
    setUp(*saw, 44100.0f, 4.0f);
    saw->controlCounter = 13;
    saw->trigger();
    EXPECT_EQ(saw->controlCounter, 13);
}

TEST(LfoSawtoothTriangle, SampleRateChangeKeepsTheIncrement)
{
    test::Built<LfoSawtooth> saw;
    setUp(*saw, 44100.0f, 4.0f);
    const std::uint32_t inc = saw->increment;
    saw->setSampleRate(96000.0f);
    EXPECT_EQ(saw->increment, inc);
    EXPECT_EQ(saw->value, 1.0f);
    test::Built<LfoTriangle> tri;
    setUp(*tri, 44100.0f, 4.0f);
    ModulatorPosition pos;
    pos.position = 0.7;
    tri->setPhase(&pos);
    tri->setSampleRate(96000.0f);
    // The triangle was falling at position 0.7. The rate change puts it back at the start of its
    // cycle, rising from -1.
    EXPECT_FALSE(tri->falling());
    EXPECT_EQ(tri->value, -1.0f);
}

} // namespace
} // namespace zorvik
