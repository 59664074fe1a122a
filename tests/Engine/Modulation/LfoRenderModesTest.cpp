/*
 * Drives the sine LFO through its render operations and checks that they share one waveform and
 * fade state and differ only in how they write the value. Most cases compare objects prepared
 * alike by configure, one of them serving as the reference. renderKind turns an enum value into
 * the matching call, so a loop can cover several operations, and expectSameState compares what is
 * left afterwards. Control inputs, the control counter and the normalised rate are set after
 * configure, just before the render that uses them.
 */
#include "Engine/Modulation/LfoRender.h"
#include "Engine/Modulation/LfoSine.h"
#include "ModulationTestSupport.h"

#include <cmath>
#include <vector>

namespace zorvik {
namespace {

using test::Built;
using test::VoiceCopy;

// Triggers last, once rate, fade, depth and frequency are in place, so objects given the same
// arguments start from the same state and can be compared sample by sample.
void configure(LfoSine& l, float hz, float intensity, float fadeMs)
{
    l.setSampleRate(44100.0f);
    l.setFadeTime(fadeMs);
    l.setIntensity(intensity, false);
    l.setFrequency(hz);
    l.trigger();
}

// Covers the oscillator pair, the smoother and the fade. Depth and the control counter are left
// out, so tests that depend on them check them separately. The floats may differ by a few rounding
// steps, the fade counter not at all.
void expectSameState(const LfoSine& a, const LfoSine& b)
{
    EXPECT_FLOAT_EQ(a.sine, b.sine);
    EXPECT_FLOAT_EQ(a.cosine, b.cosine);
    EXPECT_FLOAT_EQ(a.smoothedValue, b.smoothedValue);
    EXPECT_FLOAT_EQ(a.fadeLevel, b.fadeLevel);
    EXPECT_EQ(a.fadeCounter, b.fadeCounter);
}

enum class Kind { Multiply, Stereo, Combine, Add, FullRate };

// Only Stereo touches b, only Combine and Add use step, and Multiply and Stereo ignore replace.
// The control operations write one float per started group of step frames, so a can be shorter
// than n when step is above 1.
void renderKind(
    LfoSine& l, Kind k, std::vector<float>& a, std::vector<float>& b, int n, int step, bool replace)
{
    StereoBuffers s{a.data(), b.data()};
    switch (k) {
    case Kind::Multiply:
        l.renderMultiply(a.data(), n);
        break;
    case Kind::Stereo:
        l.renderMultiplyStereo(&s, n);
        break;
    case Kind::Combine:
        l.renderControlCombine(a.data(), n, step, replace);
        break;
    case Kind::Add:
        l.renderControlAdd(a.data(), n, step, replace);
        break;
    case Kind::FullRate:
        l.renderFullRate(a.data(), n, replace);
        break;
    }
}

// 300 is not a multiple of 32: the control operations write ten values, and the last group has
// only 12 frames. Advancing by whole groups would move the waveform by 320 frames and break the
// match with the per-frame reference.
TEST(LfoRenderModes, EveryOperationAdvancesTheWaveformByFrameCount)
{
    Built<LfoSine> ref;
    configure(*ref, 5.0f, 0.7f, 20.0f);
    std::vector<float> a(300, 1.0f), b(300, 1.0f);
    ref->renderControlAdd(a.data(), 300, 1, true);
    for (Kind k : {Kind::Multiply, Kind::Stereo, Kind::Combine, Kind::Add, Kind::FullRate}) {
        for (int step : {1, 32}) {
            Built<LfoSine> l;
            configure(*l, 5.0f, 0.7f, 20.0f);
            std::vector<float> x(300, 1.0f), y(300, 1.0f);
            renderKind(*l, k, x, y, 300, step, true);
            expectSameState(*l, *ref);
        }
    }
}

TEST(LfoRenderModes, ControlStep32TakesValueAtFirstFrameOfEachGroup)
{
    for (Kind k : {Kind::Combine, Kind::Add}) {
        Built<LfoSine> perFrame, grouped;
        configure(*perFrame, 40.0f, 0.8f, 5.0f);
        configure(*grouped, 40.0f, 0.8f, 5.0f);
        // Eight slots are prefilled with -7 although only four values are due, so a fifth write
        // would show.
        std::vector<float> all(100), four(8, -7.0f), dummy(100);
        renderKind(*perFrame, k, all, dummy, 100, 1, true);
        renderKind(*grouped, k, four, dummy, 100, 32, true);
        EXPECT_FLOAT_EQ(four[0], all[0]);
        EXPECT_FLOAT_EQ(four[1], all[32]);
        EXPECT_FLOAT_EQ(four[2], all[64]);
        EXPECT_FLOAT_EQ(four[3], all[96]);
        EXPECT_FLOAT_EQ(four[4], -7.0f); // ceil(100 / 32) values, no more
        expectSameState(*grouped, *perFrame);
    }
}

TEST(LfoRenderModes, CombiningWithEarlierWriters)
{
    Built<LfoSine> ref, l;
    configure(*ref, 3.0f, 0.9f, 0.0f);
    configure(*l, 3.0f, 0.9f, 0.0f);
    std::vector<float> m(3), dummy(3);
    renderKind(*ref, Kind::Combine, m, dummy, 3, 1, true);
    // Combining follows 1 - (1 - old) * (1 - new). An old value of 0 gives the new value, 1 stays
    // 1, and 0.5 with a new value of 0.8 would give 0.9.
    std::vector<float> existing = {0.0f, 1.0f, 0.5f};
    renderKind(*l, Kind::Combine, existing, dummy, 3, 1, false);
    EXPECT_FLOAT_EQ(existing[0], m[0]);
    EXPECT_FLOAT_EQ(existing[1], 1.0f);
    EXPECT_FLOAT_EQ(existing[2], 1.0f - 0.5f * (1.0f - m[2]));

    Built<LfoSine> refAdd, add;
    configure(*refAdd, 3.0f, 0.9f, 0.0f);
    configure(*add, 3.0f, 0.9f, 0.0f);
    // The starting values lie partly outside 0 to 1, which shows that adding does not clamp the
    // sum.
    std::vector<float> b(3), sum = {0.25f, -1.0f, 2.0f};
    renderKind(*refAdd, Kind::Add, b, dummy, 3, 1, true);
    renderKind(*add, Kind::Add, sum, dummy, 3, 1, false);
    EXPECT_FLOAT_EQ(sum[0], 0.25f + b[0]);
    EXPECT_FLOAT_EQ(sum[1], -1.0f + b[1]);
    EXPECT_FLOAT_EQ(sum[2], 2.0f + b[2]);
}

TEST(LfoRenderModes, FirstFrameAfterTriggerIsNearNeutral)
{
    // Multiply starts from 1 so that the buffer ends up holding the gain itself. The others
    // replace the buffer content, so their start value must not matter.
    struct Case {
        Kind kind;
        float start;
        float expect;
    };
    const Case cases[] = {
        {Kind::Multiply, 1.0f, 1.0f}, // gain near 1
        {Kind::Combine, 0.0f, 0.6f}, // near offset (inverted, intensity 0.4)
        {Kind::Add, 0.0f, 0.0f}, {Kind::FullRate, 0.0f, 1.0f}, // exponent near 0
    };
    for (const Case& c : cases) {
        Built<LfoSine> l;
        // Set ahead of configure, so setIntensity already runs with the flag in place. Inverted at
        // intensity 0.4, the combine value starts near 1 - 0.4 = 0.6.
        l->inverted = c.kind == Kind::Combine;
        configure(*l, 2.0f, 0.4f, 1000.0f);
        std::vector<float> a(1, c.start), b(1, 1.0f);
        renderKind(*l, c.kind, a, b, 1, 1, true);
        const float tolerance = c.kind == Kind::Multiply ? 1e-4f : 1e-4f;
        EXPECT_NEAR(a[0], c.expect, tolerance);
    }
}

TEST(LfoRenderModes, FullRateSeries)
{
    // The first argument works out to ln 2. The series for e^x summed through the sixth power
    // gives 1.99998 there; a seventh term would give 1.999998 and miss the tolerance.
    Built<LfoSine> l;
    // 2^1 by the truncated series, and exactly 1 near 0.
    EXPECT_NEAR(lfo_render::fullRateFactor(l->expSeries, 0.5f * 1.0f * l->twoLn2), 1.99998f, 1e-5);
    // Exact equality is meant: 1 + 9.9e-6 is some 80 float steps away from 1, so rounding alone
    // could not produce it. The cut-off to a plain 1 lies between 9.9e-6 and 1.1e-5 and applies to
    // both signs.
    EXPECT_EQ(lfo_render::fullRateFactor(l->expSeries, 9.9e-6f), 1.0f);
    EXPECT_EQ(lfo_render::fullRateFactor(l->expSeries, -9.9e-6f), 1.0f);
    EXPECT_NE(lfo_render::fullRateFactor(l->expSeries, 1.1e-5f), 1.0f);
}

TEST(LfoRenderModes, FrequencyInputLimits)
{
    struct Case {
        float normalised;
        float input;
        float hz;
    };
    // The input is added to the normalised rate and the sum is held within 0 to 1 before it
    // becomes a frequency. 0.9 + 0.5 = 1.4 counts as 1 and gives 213.3 Hz; 0.1 - 0.5 = -0.4 counts
    // as 0 and gives 0.0104 Hz.
    const Case cases[] = {
        {0.9f, 0.5f, 213.3f}, // pushed above 1
        {0.1f, -0.5f, 0.0104f}, // pushed below 0
        {0.0f, 0.0f, 0.0104f},
        {1.0f, 0.0f, 213.3f},
    };
    for (const Case& c : cases) {
        Built<LfoSine> l;
        configure(*l, 1.0f, 1.0f, 0.0f);
        l->rateNormalised = c.normalised;
        float input[2] = {c.input, c.input};
        l->rateControl = input;
        std::vector<float> buf(32);
        l->renderControlAdd(buf.data(), 32, 1, true);
        EXPECT_NEAR(l->stepFrequency, c.hz, c.hz * 0.002f) << c.normalised << " + " << c.input;
        // The base rate must survive the render, otherwise the input would pile up from block to
        // block.
        EXPECT_FLOAT_EQ(l->rateNormalised, c.normalised);
    }
    // A NaN result would fail this comparison as well, so a NaN rate must turn into a real,
    // positive frequency.
    EXPECT_GT(lfo_render::frequencyFromControl(NAN, 0.0f), 0.0f);
}

TEST(LfoRenderModes, IntensityInputRaisingAndMultiplying)
{
    struct Case {
        bool linear;
        float applied;
    };
    // Without the linear flag the input raises the magnitude towards 1 and keeps the sign: 1 - 0.5
    // * 0.5 = 0.75, so -0.75. With it the input multiplies: -0.5 * 0.5 = -0.25. Depth is half of
    // the result, -0.375 or -0.125.
    for (const Case& c : {Case{false, -0.75f}, Case{true, -0.25f}}) {
        Built<LfoSine> l;
        configure(*l, 1.0f, -0.5f, 0.0f);
        float input[1] = {0.5f};
        l->intensityControl = input;
        l->linearIntensityControl = c.linear;
        std::vector<float> buf(1);
        l->renderControlAdd(buf.data(), 1, 1, true);
        EXPECT_FLOAT_EQ(l->depth, c.applied * 0.5f);
        EXPECT_FLOAT_EQ(l->intensity, -0.5f); // restored
        EXPECT_EQ(l->controlCounter, 1);
    }
}

TEST(LfoRenderModes, NoInputUpdateWhenCounterIsOffTheGrid)
{
    Built<LfoSine> l;
    configure(*l, 1.0f, 0.5f, 0.0f);
    float input[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    l->intensityControl = input;
    // Starting at 5, the counter passes 37, 69 and 101 in steps of 32 and never hits a multiple of
    // 32, so the input is not read. Had it been, an input of 1 would have raised the depth from
    // 0.25 to 0.5.
    l->controlCounter = 5;
    std::vector<float> buf(4);
    l->renderControlCombine(buf.data(), 100, 32, true);
    EXPECT_FLOAT_EQ(l->depth, 0.25f);
    // The counter moves by whole steps, 4 * 32 = 128 for 100 frames, unlike the waveform, which
    // advances by the exact frame count.
    EXPECT_EQ(l->controlCounter, 5 + 4 * 32);
}

TEST(LfoRenderModes, MultiTargetAppliesIntensityInputBeforeFirstFrame)
{
    Built<LfoSine> l;
    configure(*l, 1.0f, 0.2f, 0.0f);
    float input[2] = {0.5f, 1.0f};
    l->intensityControl = input;
    l->multiTarget = true;
    // 7 is off the 32-frame grid, so the new depth after a single frame can only come from the
    // extra update that multiTarget makes ahead of the loop.
    l->controlCounter = 7;
    std::vector<float> buf(40);
    l->renderControlAdd(buf.data(), 1, 1, true);
    // Raised from 0.2 by 0.5: 1 - 0.5 * 0.8 = 0.6.
    EXPECT_FLOAT_EQ(l->depth, 0.3f);
    EXPECT_EQ(l->controlCounter, 8);

    // The first in-loop update (counter 32 at frame 24) reads input[0] again,
    // the second (frame 56) input[1].
    l->controlCounter = 8;
    std::vector<float> more(64);
    l->renderControlAdd(more.data(), 30, 1, true);
    EXPECT_FLOAT_EQ(l->depth, 0.3f);
    // The 30-frame render moved the counter to 38. Putting it back to 8 makes the updates fall on
    // frames 24 and 56 again, and 60 frames are enough to reach both.
    l->controlCounter = 8;
    l->renderControlAdd(more.data(), 60, 1, true);
    // An input of 1 raises the intensity fully, 1 - 0 * 0.8 = 1, and depth is half of that.
    EXPECT_FLOAT_EQ(l->depth, 0.5f);
}

TEST(LfoRenderModes, RecordedAddReplayedAsGainDuringAndAfterFade)
{
    test::ensureHeap();
    for (float fadeMs : {50.0f, 0.0f}) {
        Built<LfoSine> master;
        configure(*master, 6.0f, 0.8f, fadeMs);
        master->syncMode = kSyncOwn;
        master->multiTarget = true;
        VoiceCopy<LfoSine> copy(*master);
        Built<LfoSine> twin;
        configure(*twin, 6.0f, 0.8f, fadeMs);

        // Linking has to come before the first render, because that render must leave the
        // recording which the multiply below plays back.
        copy->linkSync(0);
        std::vector<float> b(256), gain(256, 1.0f), direct(256, 1.0f);
        copy->renderControlAdd(b.data(), 256, 1, true); // records y * F
        copy->renderMultiply(gain.data(), 256); // replays
        ASSERT_NE(copy->replayBuffer, nullptr);
        twin->renderMultiply(direct.data(), 256);
        // A stride of 17 checks 16 samples spread over the block, from frame 0 to the last one,
        // 255.
        for (int i = 0; i < 256; i += 17) {
            // The add form writes 2 * depth * r, so this division recovers the recorded wave,
            // already scaled by the fade.
            const float r = b[i] / (2.0f * copy->depth);
            EXPECT_NEAR(gain[i], 1.0f - (r * copy->depth + copy->halfDepth + copy->offset), 1e-5) << i;
            // The replay fades only the wave term while half depth and offset stay at full size. A
            // direct multiply starts near a gain of 1 during a fade, so the two are compared only
            // when there is no fade.
            if (fadeMs == 0.0f) {
                EXPECT_NEAR(gain[i], direct[i], 1e-5) << i;
            }
        }
    }
}

// Zero and negative frame counts must neither write nor advance the oscillator, so sine stays at
// its trigger value of 0.
TEST(LfoRenderModes, ZeroFramesWritesNothing)
{
    Built<LfoSine> l;
    configure(*l, 1.0f, 1.0f, 0.0f);
    float buf[2] = {5.0f, 5.0f};
    l->renderControlAdd(buf, 0, 32, true);
    l->renderMultiply(buf, -3);
    EXPECT_FLOAT_EQ(buf[0], 5.0f);
    EXPECT_FLOAT_EQ(l->sine, 0.0f);
}

} // namespace
} // namespace zorvik
