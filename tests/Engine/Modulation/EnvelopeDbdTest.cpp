// DBD envelope: the two decays with their break, one-sample stages, phase
// positions, the inert render operations and hostile times.
#include "Engine/Modulation/EnvelopeDbd.h"
#include "Engine/Modulation/ModulationDisplay.h"
#include "ModulationTestSupport.h"

#include <cmath>
#include <limits>
#include <vector>

namespace zorvik {
namespace {

// Loads the settings into an envelope and triggers it last, so sample 0 in the tests is the first
// step after the trigger. At the default rate of 1000 Hz one millisecond is one sample, which lets
// decay times be read directly as sample counts.
void configure(
    EnvelopeDbd& e, float octaves, float breakLevel, float decay1, float decay2, float rate = 1000.0f)
{
    e.setSampleRate(rate);
    e.setRenderStep(1);
    e.setIntensity(octaves, false);
    e.setBreak(breakLevel, false);
    e.setDecay1Time(decay1);
    e.setDecay2Time(decay2);
    e.trigger();
}

// Advances the envelope itself by n steps, so v[i] is the value i samples after the trigger only
// when nothing has stepped it since. A further call continues from where this one stopped.
std::vector<float> run(EnvelopeDbd& e, int n)
{
    std::vector<float> v(n);
    for (float& x : v)
        x = e.step();
    return v;
}

TEST(EnvelopeDbd, FallsThroughTheBreakToOne)
{
    test::Built<EnvelopeDbd> e;
    // 1000 Hz: 10 ms = 10 samples, 20 ms = 20 samples.
    configure(*e, 2.0f, 0.5f, 10.0f, 20.0f);
    EXPECT_EQ(e->decay1Samples, 10);
    EXPECT_EQ(e->decay2Samples, 20);
    // A stage lasts ceil(2^31 / increment) samples: one more than its count
    // when the increment is rounded down, the last one at the stage's end value.
    const std::vector<float> v = run(*e, 40);
    EXPECT_FLOAT_EQ(v[0], 4.0f);
    EXPECT_NEAR(v[5], std::exp2(2.0f * (1.0f - 0.5f * 0.5f)), 1e-4f); // halfway down the first decay
    EXPECT_FLOAT_EQ(v[10], 2.0f); // break level 2^(I b)
    EXPECT_FLOAT_EQ(v[11], 2.0f); // the second decay starts there
    // Ten of the second decay's twenty steps are done, so half of the remaining octave is left:
    // 2^(2 * 0.5 * 0.5).
    EXPECT_NEAR(v[21], std::exp2(0.5f), 1e-4f);
    EXPECT_FLOAT_EQ(v[31], 1.0f);
    EXPECT_FLOAT_EQ(v[39], 1.0f);
    EXPECT_TRUE(e->isFinished());
    // Equal neighbours are allowed because the break level appears twice, at samples 10 and 11,
    // and the end value repeats.
    for (int i = 1; i < 40; ++i)
        EXPECT_LE(v[i], v[i - 1]) << i;
    // A strict drop here shows that 1.0 is reached at sample 31 and not earlier.
    EXPECT_LT(v[31], v[30]);
}

TEST(EnvelopeDbd, BreakAndIntensityEdges)
{
    struct Case {
        float octaves, breakLevel;
        float first, atBreak; // values at sample 0 and 9 (end of the first decay)
    };
    const Case cases[] = {
        {0.0f, 0.5f, 1.0f, 1.0f}, // intensity 0: 1.0 throughout
        {1.0f, 1.0f, 2.0f, 2.0f}, // break 1: the first decay holds 2^I
        {1.0f, 0.0f, 2.0f, std::exp2(0.1f)}, // break 0: down to 1.0 in the first decay
    };
    for (const Case& c : cases) {
        test::Built<EnvelopeDbd> e;
        configure(*e, c.octaves, c.breakLevel, 10.0f, 10.0f);
        const std::vector<float> v = run(*e, 30);
        EXPECT_NEAR(v[0], c.first, 1e-5f) << c.octaves << " " << c.breakLevel;
        EXPECT_NEAR(v[9], c.atBreak, 1e-5f) << c.octaves << " " << c.breakLevel;
        EXPECT_NEAR(v[25], 1.0f, 1e-6f);
        // With break 0 the second decay starts and ends at 1.0, so its middle must be flat. With
        // break 1 it would still be falling at sample 15.
        if (c.breakLevel == 0.0f) {
            EXPECT_NEAR(v[15], 1.0f, 1e-6f);
        }
    }
}

TEST(EnvelopeDbd, ZeroAndHostileTimesGiveOneSampleStages)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // At 1000 Hz, 0.5 ms is half a sample and is raised to one, like zero, negative and NaN times.
    for (float t : {0.0f, -5.0f, nan, 0.5f}) {
        test::Built<EnvelopeDbd> e;
        configure(*e, 1.0f, 0.5f, t, 3.0f);
        EXPECT_EQ(e->decay1Samples, 1) << t;
        // An increment of 2^31 crosses the whole stage in one step. Sample 0 still gives the full
        // 2^1, and sample 1 is already the start of the second decay at 2^0.5.
        EXPECT_EQ(e->increment[0], 0x80000000u) << t;
        const std::vector<float> v = run(*e, 2);
        EXPECT_FLOAT_EQ(v[0], 2.0f) << t;
        EXPECT_NEAR(v[1], std::sqrt(2.0f), 1e-5f) << t;
    }
    test::Built<EnvelopeDbd> e;
    // Huge and infinite times must still give a positive count and a nonzero increment, since a
    // zero increment would never move the stage forward.
    configure(*e, 1.0f, 0.5f, 1e30f, std::numeric_limits<float>::infinity(), 48000.0f);
    EXPECT_GT(e->decay1Samples, 0);
    EXPECT_GT(e->increment[1], 0u);
    EXPECT_TRUE(std::isfinite(e->step()));
}

TEST(EnvelopeDbd, OnlyTheFullRateOperationActs)
{
    test::ensureHeap();
    test::Built<EnvelopeDbd> e;
    configure(*e, 1.0f, 0.5f, 10.0f, 10.0f);
    std::vector<float> a(64, 0.5f), b(64, 0.5f);
    StereoBuffers stereo{a.data(), b.data()};
    e->renderMultiply(a.data(), 64);
    e->renderMultiplyStereo(&stereo, 64);
    e->renderControlCombine(a.data(), 64, 32, false);
    e->renderControlAdd(a.data(), 64, 32, false);
    for (float x : a)
        EXPECT_EQ(x, 0.5f);
    // The value and phase are still as the trigger left them, so the calls above did not advance
    // the envelope either.
    EXPECT_EQ(e->currentValue(), 0.0f);
    EXPECT_EQ(e->phase, 0u);

    e->renderControlAdd(a.data(), 64, 30, true); // ceil(64 / 30) = 3 zeros
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_EQ(a[2], 0.0f);
    EXPECT_EQ(a[3], 0.5f);

    // With false the envelope multiplies what is in the buffer: 2 * 2^1 = 4 at the start. Both
    // decays last 22 samples together, so the last frame is multiplied by 1.0.
    std::fill(b.begin(), b.end(), 2.0f);
    e->renderFullRate(b.data(), 64, false);
    EXPECT_FLOAT_EQ(b[0], 4.0f);
    EXPECT_FLOAT_EQ(b[63], 2.0f);
    e->trigger();
    e->release(0);
    e->skipSustain();
    // With true the buffer is overwritten: b[0] held 4.0, and multiplying it would have given 8.0
    // instead of 2.0.
    e->renderFullRate(b.data(), 64, true);
    EXPECT_FLOAT_EQ(b[0], 2.0f);
    EXPECT_TRUE(e->isFinished()); // the note-off changed nothing
}

TEST(EnvelopeDbd, PhasePositionsAndCopies)
{
    test::Built<EnvelopeDbd> e;
    configure(*e, 1.0f, 0.5f, 10.0f, 20.0f);
    ModulatorPosition pos;
    pos.stage = 1;
    pos.position = 0.5;
    e->setPhase(&pos);
    EXPECT_EQ(e->stage, 1);
    // Halfway through the second decay, half of the break's 0.5 octave is left, which gives
    // 2^0.25.
    EXPECT_NEAR(e->stageValue[1], std::exp2(0.25), 1e-6);
    ModulatorPosition back;
    e->getPhase(&back);
    EXPECT_EQ(back.stage, 1);
    EXPECT_DOUBLE_EQ(back.position, 0.5);
    // Stage numbers from outside are limited to the three stages.
    pos.stage = 99;
    e->setPhase(&pos);
    EXPECT_EQ(e->stage, EnvelopeDbd::kEnd);
    pos.stage = -5;
    e->setPhase(&pos);
    EXPECT_EQ(e->stage, EnvelopeDbd::kDecay1);

    test::Built<EnvelopeDbd> other;
    configure(*other, 1.0f, 0.5f, 10.0f, 20.0f);
    // Thirteen steps are the 11 samples of the first decay and two of the second, so the copy is
    // taken in the middle of a stage. The target was last set to the first decay, so equal next
    // values must come from the copied state.
    run(*other, 13);
    e->copyState(other.get());
    EXPECT_EQ(e->step(), other->step());

    ModulationDisplayState display;
    e->storeDisplayState(&display, 3);
    EXPECT_EQ(display.dbd[3].decay1, 10.0f);
    EXPECT_EQ(display.dbd[3].breakLevel, 0.5f);
    EXPECT_EQ(display.dbd[3].decay2, 20.0f);
    e->storeDisplayState(&display, 16); // outside the entries: ignored
}

TEST(EnvelopeDbd, RecomputeAfterIntensityChange)
{
    test::Built<EnvelopeDbd> e;
    configure(*e, 1.0f, 0.5f, 10.0f, 10.0f);
    // The intensity changes after a trigger has already used the old one. The new run must follow
    // it at the start (2^3), at the break (2^(3 * 0.5)) and at the end of the second decay, sample
    // 21.
    e->setIntensity(3.0f, true);
    e->trigger();
    const std::vector<float> v = run(*e, 22);
    EXPECT_FLOAT_EQ(v[0], 8.0f);
    EXPECT_NEAR(v[10], std::exp2(1.5f), 1e-4f);
    EXPECT_NEAR(v[21], 1.0f, 1e-5f);
}

// envelopeFinished() stands in for the virtual isFinished() in a voice.
TEST(EnvelopeDbd, FinishedFieldFollowsTheStage)
{
    test::Built<EnvelopeDbd> e;
    configure(*e, 2.0f, 0.5f, 10.0f, 20.0f);
    // The two decays take 32 samples, so 40 steps compare both answers while the envelope runs and
    // after it has ended.
    for (int i = 0; i < 40; ++i) {
        e->step();
        ASSERT_EQ(e->envelopeFinished(), e->isFinished()) << i;
    }
    EXPECT_TRUE(e->envelopeFinished());
    test::Built<EnvelopeDbd> other;
    configure(*other, 2.0f, 0.5f, 10.0f, 20.0f);
    // The target was just triggered and is not finished, so the true result has to arrive with the
    // copied state.
    other->copyState(e.get());
    EXPECT_TRUE(other->envelopeFinished());
    e->trigger();
    EXPECT_FALSE(e->envelopeFinished());
    ModulatorPosition at;
    at.stage = EnvelopeDbd::kEnd;
    // A jump by position must update the answer in both directions: set on entering the end stage,
    // cleared on going back to a decay.
    e->setPhase(&at);
    EXPECT_TRUE(e->envelopeFinished());
    at.stage = EnvelopeDbd::kDecay2;
    e->setPhase(&at);
    EXPECT_FALSE(e->envelopeFinished());
}

} // namespace
} // namespace zorvik
