// Rectangle, random and multi-wave LFOs while rendering: the worked vectors
// (the tick count pinned), the fade, the refreshes, ten-second measurements of
// duty, periods and rates, and hostile rates, positions and frame counts.
#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/LfoRandom.h"
#include "Engine/Modulation/LfoRectangle.h"
#include "Engine/Modulation/LfoRender.h"
#include "Engine/Modulation/ModulatorClock.h"
#include "ModulationTestSupport.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace zorvik {
namespace {

using test::Built;

// A constant tick count makes each trigger reseed the random generators alike, so exact draws can
// be written down as expected values.
std::uint32_t tickZero()
{
    return 0;
}

// Installs the tick source for the length of a scope and passes nullptr when it ends. It has to be
// alive before the trigger whose draws are to be repeatable.
struct PinnedTick {
    explicit PinnedTick(ModulatorTickSource s = tickZero) { setModulatorTickSource(s); }
    ~PinnedTick() { setModulatorTickSource(nullptr); }
};

/// One frame through the additive control mode (no inputs): the LFO steps once.
template <class L> float stepOnce(L& l)
{
    // The last argument makes the call replace the output instead of adding to it.
    float out = 0.0f;
    l.renderControlAdd(&out, 1, 1, true);
    return out;
}

// ---- rectangle ---------------------------------------------------------------

TEST(LfoRectangleRender, WorkedCycleAndSmoothedLevel)
{
    Built<LfoRectangle> r;
    r->setSampleRate(44100.0f);
    r->setPulseWidth(0.5f);
    // The rectangle goes through its period in 2^31 phase units, so a step of 2^27 gives 2^31 /
    // 2^27 = 16 frames. The field is written directly to get a whole number of frames.
    r->increment = 1u << 27; // 16 frames a period
    r->trigger();
    std::vector<float> levels;
    for (int i = 0; i < 32; ++i) {
        stepOnce(*r);
        levels.push_back(r->value);
        if (i == 0) {
            // The smoothed level starts at -1 and moves a twentieth of the way to the target of
            // +1: -1 + 0.05 x 2 = -0.9.
            EXPECT_FLOAT_EQ(r->smoothedValue, -0.9f);
        }
    }
    // The first frame after the trigger is high and takes one frame from the low half, which
    // leaves 7 low frames; after that the halves are 8 frames each.
    std::vector<float> expected{1.0f};
    expected.insert(expected.end(), 7, -1.0f);
    expected.insert(expected.end(), 8, 1.0f);
    expected.insert(expected.end(), 8, -1.0f);
    expected.insert(expected.end(), 8, 1.0f);
    EXPECT_EQ(levels, expected);

    // Width 0: always +1. Width 1: +1 once after the trigger, then -1.
    for (float width : {0.0f, 1.0f}) {
        r->setPulseWidth(width);
        r->trigger();
        for (int i = 0; i < 40; ++i) {
            stepOnce(*r);
            const float want = (width == 0.0f || i == 0) ? 1.0f : -1.0f;
            ASSERT_EQ(r->value, want) << "width " << width << " frame " << i;
        }
    }
}

TEST(LfoRectangleRender, FadeOfNoTimeAndOfAHundredFrames)
{
    Built<LfoRectangle> r;
    r->setSampleRate(44100.0f);
    r->setFrequency(2.0f);
    r->setFadeTime(0.0f);
    // A fade of no time gets a step as large as the whole fade count, so it is finished within one
    // frame. The second step below shows the level resting.
    EXPECT_EQ(r->fadeIncrement, 0x80000000u);
    EXPECT_FLOAT_EQ(r->fadeFactor, Lfo::kFadeEnd);
    r->trigger();
    stepOnce(*r);
    EXPECT_FLOAT_EQ(r->fadeLevel, Lfo::kFadeStart * Lfo::kFadeEnd);
    stepOnce(*r);
    EXPECT_FLOAT_EQ(r->fadeLevel, Lfo::kFadeStart * Lfo::kFadeEnd);

    // 100 frames of fade: settles after 101 frames at a weight of about 1.019.
    r->setFadeTime(100.0f / 44.1f);
    // The trigger restarts the fade, so the level read just after it is the starting value for the
    // comparison.
    r->trigger();
    int frames = 0;
    float previous = r->fadeLevel;
    for (int i = 0; i < 200; ++i) {
        stepOnce(*r);
        // Records the last frame, counted from 1, on which the level still moved. 200 frames leave
        // ample room beyond the expected 101 to catch a late change.
        if (r->fadeLevel != previous)
            frames = i + 1;
        previous = r->fadeLevel;
    }
    EXPECT_EQ(frames, 101);
    // The weight is the level minus its starting value; it ends slightly above 1 because it grows
    // by repeated multiplication up to a fixed count.
    EXPECT_NEAR(r->fadeLevel - Lfo::kFadeStart, 1.019f, 0.002f);
}

TEST(LfoRectangleRender, PositionsOutsideTheWindowMoveByHalfACycle)
{
    Built<LfoRectangle> r;
    r->setSampleRate(44100.0f);
    r->setPulseWidth(0.5f);
    ModulatorPosition pos;
    pos.position = 0.25;
    r->setPhase(&pos);
    // A position is scaled by 2^32, so 0.25 becomes 2^30. It lies inside the window and reads back
    // unchanged.
    EXPECT_EQ(r->phase, 1u << 30);
    EXPECT_EQ(r->value, 1.0f);
    ModulatorPosition back;
    r->getPhase(&back);
    EXPECT_EQ(back.position, 0.25);
    pos.position = 0.1;
    r->setPhase(&pos);
    // 0.1 x 2^32 is cut to 429496729, and the half-cycle move adds 2^31, which makes 2576980377.
    // The level changes with it, from +1 to -1.
    EXPECT_EQ(r->phase, static_cast<std::uint32_t>(0.1 * 4294967296.0) + 0x80000000u);
    EXPECT_EQ(r->value, -1.0f);
    // Negative and past-the-end positions wrap: -0.75 is 0.25.
    pos.position = -0.75;
    r->setPhase(&pos);
    EXPECT_EQ(r->phase, 1u << 30);
    // Whole cycles are dropped first: 3.25 leaves 0.25, which needs no move.
    pos.position = 3.25;
    r->setPhase(&pos);
    EXPECT_EQ(r->phase, 1u << 30);
}

// ---- random ------------------------------------------------------------------

TEST(LfoRandomRender, TickZeroVector)
{
    PinnedTick tick;
    Built<LfoRandom> l;
    l->setSampleRate(44100.0f);
    // The random LFO counts 2^32 units a cycle, so this step gives 16 frames.
    l->increment = 1u << 28;
    l->trigger();
    EXPECT_EQ(l->heldValue, -0.6033070087432861f);
    EXPECT_EQ(l->nextValue, 0.7366070747375488f);
    EXPECT_EQ(l->generatorState, 2641306770u);
    EXPECT_EQ(l->smoothedValue, 0.0f); // a freshly built LFO starts at 0; trigger leaves it
    stepOnce(*l);
    // The generator advances on each frame, even when the held target stays as it is. The number
    // of frames rendered therefore decides which draw becomes the next target.
    EXPECT_EQ(l->generatorState, 4111285669u);
    EXPECT_EQ(l->nextValue, -0.7931125164031982f);
    EXPECT_EQ(l->heldValue, -0.6033070087432861f);
    // Smoothing moves from 0 by a twentieth of the way to the held target.
    EXPECT_FLOAT_EQ(l->smoothedValue, 0.05f * -0.6033070087432861f);

    // 16 frames a period: the target changes at the 8th and 16th frame, each
    // time to the draw of the frame before.
    float drawBefore = l->nextValue;
    // Starts at 2 because the first frame has been stepped above. The target changes twice a
    // cycle, so every 8 frames here.
    for (int frame = 2; frame <= 24; ++frame) {
        const float held = l->heldValue;
        stepOnce(*l);
        if (frame == 8 || frame == 16 || frame == 24) {
            EXPECT_EQ(l->heldValue, drawBefore) << frame;
        } else {
            EXPECT_EQ(l->heldValue, held) << frame;
        }
        // Taken after the step, so at frame 8 this still holds the draw made at frame 7, which is
        // the one the target must take.
        drawBefore = l->nextValue;
    }
    // A trigger draws anew and keeps the smoothed value.
    const float smoothed = l->smoothedValue;
    l->trigger();
    EXPECT_EQ(l->smoothedValue, smoothed);
    // The pinned tick reseeds the generator alike, so the first draw comes back while the smoothed
    // value goes on from where it was. That continuity avoids a jump when a note is triggered
    // again.
    EXPECT_EQ(l->heldValue, -0.6033070087432861f);
}

TEST(LfoRandomRender, ReadsNoPulseWidth)
{
    PinnedTick tick; // both draw the same sequence
    Built<LfoRandom> a, b;
    for (LfoRandom* l : {a.get(), b.get()}) {
        l->setSampleRate(44100.0f);
        l->setFrequency(30.0f);
        l->setIntensity(1.0f, false);
    }
    float width[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // Only b gets a pulse-width input and a changed width; identical output then proves that
    // neither is read.
    b->shapeControl = width;
    b->setPulseWidth(0.9f);
    std::vector<float> x(256, 1.0f), y(256, 1.0f);
    a->renderMultiply(x.data(), 256);
    b->renderMultiply(y.data(), 256);
    EXPECT_EQ(x, y);
    // The counter has not moved in 256 frames, so a pulse-width input alone does not start the
    // 32-frame refresh for this class.
    EXPECT_EQ(b->controlCounter, 0);
}

// ---- multi-wave --------------------------------------------------------------

TEST(LfoMultiRender, FirstFrameAfterTrigger)
{
    PinnedTick tick;
    Built<LfoMulti> m;
    m->setSampleRate(44100.0f);
    m->setFrequency(3.0f);
    m->setPulseWidth(0.5f);
    m->trigger();
    // Read between the trigger and the first step, because each step may replace them.
    const float seed = m->randomValue;
    const double k = m->rotation;
    const float slope = m->triangleSlope;
    stepOnce(*m);
    EXPECT_EQ(m->pulseValue, 1.0f);
    // The sine starts at 0 and heads downwards, so one rotation step from there gives exactly
    // minus the rotation factor. Position 0.25 accordingly stands at -1 in the position test.
    EXPECT_EQ(m->sine, -k);
    // The triangle starts at its lowest point and has risen by one slope.
    EXPECT_EQ(m->triangleValue, -1.0f + slope);
    EXPECT_EQ(m->randomValue, seed);
    stepOnce(*m);
    EXPECT_EQ(m->pulseValue, -1.0f); // inside the pulse from the second frame
    // The sawtooth of the first frame is -1 (the triangle before its step):
    // with only the sawtooth mixed and no smoothing the mix shows it.
    Built<LfoMulti> s;
    s->setSampleRate(44100.0f);
    s->setFrequency(3.0f);
    s->setLevels(0.0f, 0.0f, 0.0f, 1.0f, 0.0f);
    // A smoothing factor of 1 takes the mix over whole in each frame, so smoothedValue shows the
    // raw wave.
    s->setSmoothing(1.0f);
    s->trigger();
    stepOnce(*s);
    EXPECT_EQ(s->smoothedValue, -1.0f);
}

TEST(LfoMultiRender, PhaseSequenceAndRandomSlots)
{
    Built<LfoMulti> m;
    m->setSampleRate(44100.0f);
    m->setFrequency(1.0f);
    // Set after setFrequency, which would otherwise replace it. The triangle covers 2^31 units per
    // half cycle, so four of these steps would reach the turning point.
    m->increment = 1u << 29;
    m->trigger();
    // The fourth step lands exactly on 2^31 and turns: the phase starts again one step in, at
    // 2^29, now falling. A half cycle therefore takes three frames here, not four.
    const std::uint32_t phases[] = {1u << 29, 1u << 30, 3u << 29, 1u << 29};
    const bool falling[] = {false, false, false, true};
    // The slot read at each frame is bit 30 of the phase before the frame.
    const int slot[] = {0, 0, 1, 1, 0};
    std::uint32_t before = m->trianglePhase;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(static_cast<int>(before >> 30), slot[i]) << i;
        const float draw = m->randomNext;
        const float read = m->randomValue;
        stepOnce(*m);
        // The fifth pass checks only the slot, because the lists of phases and directions hold
        // four entries.
        if (i < 4) {
            EXPECT_EQ(m->trianglePhase, phases[i]) << i;
            EXPECT_EQ(m->triangleFalling(), falling[i]) << i;
        }
        // Where the slot changes, the output takes over this frame's draw.
        if ((before ^ m->trianglePhase) & 0x40000000u) {
            // With these steps bit 30 flips on the second frame (2^29 to 2^30), the fourth (3 x
            // 2^29 to 2^29) and the fifth. On the other frames the value must stay as it was.
            EXPECT_NE(m->randomValue, read);
        } else {
            EXPECT_EQ(m->randomValue, read);
        }
        (void)draw;
        before = m->trianglePhase;
    }
}

TEST(LfoMultiRender, PositionsSetEveryGenerator)
{
    Built<LfoMulti> m;
    m->setSampleRate(44100.0f);
    m->setFrequency(2.0f);
    m->setPulseWidth(0.5f);
    ModulatorPosition pos;
    pos.position = 0.25;
    pos.stage = 5;
    m->setPhase(&pos);
    // 2^30 is half-way up the rising half of 2^31 units, so the triangle reads 0 there while the
    // sine is at its lowest.
    EXPECT_EQ(m->trianglePhase, 1u << 30);
    EXPECT_FALSE(m->triangleFalling());
    EXPECT_EQ(m->triangleValue, 0.0f);
    EXPECT_EQ(m->smoothedValue, 0.0f);
    EXPECT_NEAR(m->sine, -1.0, 1e-12);
    EXPECT_NEAR(m->cosine, 0.0, 1e-12);
    // The pulse runs at half the triangle's phase: 2^30 becomes 2^29, and the position then gets
    // the half-cycle move, which sets the top bit.
    EXPECT_EQ(m->pulsePhase, (1u << 29) | 0x80000000u);
    EXPECT_EQ(m->pulseValue, -1.0f);
    ModulatorPosition back;
    m->getPhase(&back);
    EXPECT_EQ(back.position, 0.25);
    pos.position = 0.75;
    m->setPhase(&pos);
    EXPECT_EQ(m->trianglePhase, 1u << 30);
    // Positions 0.25 and 0.75 give the same triangle phase; only the direction tells them apart,
    // and getPhase needs it to return 0.75.
    EXPECT_TRUE(m->triangleFalling());
    EXPECT_NEAR(m->sine, 1.0, 1e-12);
    m->getPhase(&back);
    EXPECT_EQ(back.position, 0.75);
}

TEST(LfoMultiRender, GainOfTheNormalisedMix)
{
    Built<LfoMulti> m;
    m->setSampleRate(44100.0f);
    m->setFrequency(1.0f);
    m->setFadeTime(0.0f);
    m->setIntensity(1.0f, false);
    m->setLevels(1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    // The depth is divided among the levels: two waves at full level get 0.25 each, and one alone
    // gets 0.5.
    EXPECT_EQ(m->mixDepth, 0.25f);
    EXPECT_EQ(m->mixHalfDepth, 0.25f);
    m->setLevels(1.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(m->mixDepth, 0.5f);
    // Fade weight 1, mixed value -1 or +1: gain 1 or 0.
    m->fadeLevel = 1.3f;
    m->fadeCounter = 0x80000000u;
    for (float y : {-1.0f, 1.0f}) {
        // The trigger restarts the fade, so the finished fade has to be written again after it on
        // each pass.
        m->trigger();
        m->fadeLevel = 1.3f;
        m->fadeCounter = 0x80000000u;
        m->setSmoothing(0.0f); // the mix holds y through the frame
        m->smoothedValue = y;
        float sample = 1.0f;
        m->renderMultiply(&sample, 1);
        // The gain falls from 1 at the lowest point of the wave to 0 at its highest, so at full
        // intensity the LFO closes the signal completely.
        EXPECT_NEAR(sample, y < 0.0f ? 1.0f : 0.0f, 1e-6f);
    }
}

TEST(LfoMultiRender, StateCopyCarriesPhaseAndTriangle)
{
    Built<LfoMulti> a, b;
    for (LfoMulti* m : {a.get(), b.get()}) {
        m->setSampleRate(44100.0f);
        m->setFrequency(7.0f);
        m->setLevels(0.2f, 0.2f, 1.0f, 0.5f, 0.0f);
        m->setIntensity(1.0f, false);
    }
    std::vector<float> x(300, 0.0f), y(300, 0.0f);
    // Moves a 300 frames ahead of b. Without this both would stand at their start, and a copy that
    // carried nothing over would still pass.
    a->renderControlAdd(x.data(), 300, 1, true);
    b->copyState(a.get());
    // From here on the copy continues the same curve.
    a->renderControlAdd(x.data(), 300, 1, true);
    b->renderControlAdd(y.data(), 300, 1, true);
    // Exact equality is intended: both run the same code from the same state, so even a last-bit
    // difference means that some state was not copied. The old contents of x do not matter, since
    // the render replaces them.
    EXPECT_EQ(x, y);
}

// ---- refreshes -----------------------------------------------------------------

TEST(WaveLfoRefresh, GridStartsWhereTheCounterSays)
{
    // Counter 30, a pulse-width input, 64 frames: refreshes after frames 2 and
    // 34 with entries 0 and 1; the counter ends at 94.
    Built<LfoMulti> m;
    m->setSampleRate(44100.0f);
    m->setFrequency(5.0f);
    m->setPulseWidth(0.5f);
    float width[2] = {-0.25f, 0.5f};
    m->shapeControl = width;
    // The refresh falls due when the counter reaches a multiple of 32, so a counter of 30 puts the
    // first one two frames into the render.
    m->controlCounter = 30;
    std::vector<float> gain(64, 1.0f);
    std::vector<std::int32_t> thresholds;
    for (int i = 0; i < 64; ++i) {
        m->renderMultiply(&gain[i], 1);
        // Each one-frame call reads entry 0: remember when the threshold moves.
        thresholds.push_back(m->pulseThreshold);
    }
    // The counter advances by one per frame and is not reset by a refresh: 30 + 64 = 94.
    EXPECT_EQ(m->controlCounter, 94);
    // The input is added for the threshold only. The width set by the user stays at 0.5, so the
    // offsets of later refreshes do not pile up.
    EXPECT_EQ(m->pulseWidth, 0.5f);
    // A threshold is the width times 2^31, so 0.5 gives 0x40000000. The counter stands at 32 after
    // the second frame, but the refresh takes place at the start of the third.
    EXPECT_EQ(thresholds[1], 0x40000000);
    EXPECT_EQ(thresholds[2], 0x20000000); // 0.5 - 0.25 after frame 2
    // Within one call: entries 0 then 1.
    Built<LfoRectangle> r;
    r->setSampleRate(44100.0f);
    r->setFrequency(5.0f);
    r->setPulseWidth(0.5f);
    r->shapeControl = width;
    r->controlCounter = 30;
    // These 34 frames bring the counter from 30 to 64. The refresh due there is left to the
    // following call, so this one has applied entry 0 alone.
    r->renderMultiply(gain.data(), 34);
    EXPECT_EQ(r->pulseThreshold, 0x20000000);
    r->renderMultiply(gain.data(), 1);
    // Entry 1 would have raised the width to 0.5 + 0.5 = 1; the unchanged threshold shows that the
    // pending refresh used entry 0. Callers must therefore move the input pointer along with the
    // frames.
    EXPECT_EQ(r->pulseThreshold, 0x20000000); // a new call reads entry 0 again
    EXPECT_EQ(r->pulseWidth, 0.5f);
}

TEST(WaveLfoRefresh, RateScaleEnds)
{
    Built<LfoRandom> l;
    l->setSampleRate(44100.0f);
    float input[1] = {0.0f};
    l->rateControl = input;
    // Any bound rate input switches the LFO to the normalised scale. With an input of 0 the rate
    // comes from this field alone.
    l->rateNormalised = 1.0f;
    // The rate the increment stands for (2^32 units a cycle).
    auto hz = [&] { return static_cast<double>(l->increment) * 44100.0 / 4294967296.0; };
    float out[1];
    l->renderControlAdd(out, 1, 1, true);
    EXPECT_NEAR(hz(), 213.317, 0.01);
    // Zero is a multiple of 32, so clearing the counter makes the next frame refresh at once
    // instead of keeping the old rate for up to 31 frames.
    l->controlCounter = 0;
    l->rateNormalised = 0.0f;
    l->renderControlAdd(out, 1, 1, true);
    EXPECT_NEAR(hz(), 0.0104145, 0.00001);
    // Beyond the scale: the ends.
    l->controlCounter = 0;
    // 0.5 - 5 = -4.5 lies far below the scale and must give the same rate as its lower end.
    input[0] = -5.0f;
    l->rateNormalised = 0.5f;
    l->renderControlAdd(out, 1, 1, true);
    EXPECT_NEAR(hz(), 0.0104145, 0.00001);
    l->controlCounter = 0;
    input[0] = std::numeric_limits<float>::quiet_NaN();
    l->renderControlAdd(out, 1, 1, true);
    // An undefined sum must still leave a usable step: with an increment of zero the phase would
    // stand still.
    EXPECT_GE(l->increment, 2u);
}

// ---- ten-second renders -----------------------------------------------------------

constexpr int kRate = 44100;
// 441000 frames, which the renders below divide into exactly 1000 calls of 441.
constexpr int kTenSeconds = 10 * kRate;

TEST(WaveLfoTenSeconds, RectangleDutyIsThePulseWidth)
{
    for (float width : {0.3f, 0.5f, 0.85f}) {
        Built<LfoRectangle> r;
        r->setSampleRate(static_cast<float>(kRate));
        r->setFrequency(10.0f);
        r->setPulseWidth(width);
        r->setIntensity(1.0f, false);
        r->setSmoothing(1.0f); // the output is the level itself
        r->setFadeTime(0.0f);
        r->trigger();
        std::vector<float> out(kTenSeconds);
        for (int i = 0; i < kTenSeconds; i += 441)
            r->renderControlAdd(out.data() + i, 441, 1, true);
        // Worked out from the increment actually in use instead of the nominal 10 Hz, so that the
        // rounding of the increment does not count as an error. The value is close to 4410 frames.
        const double period = 2147483648.0 / r->increment;
        // Runs of the low level, after the first rising edge.
        std::vector<int> lows, periods;
        int start = -1, lastRise = -1;
        // A low run is stored when it ends and a period from one rising edge to the next, so a
        // piece cut off by the end of the buffer is not measured.
        for (int i = 1; i < kTenSeconds; ++i) {
            const bool low = out[i] < 0.0f, wasLow = out[i - 1] < 0.0f;
            if (low && !wasLow)
                start = i;
            if (!low && wasLow) {
                if (start >= 0)
                    lows.push_back(i - start);
                if (lastRise >= 0)
                    periods.push_back(i - lastRise);
                lastRise = i;
            }
        }
        // Ten seconds at 10 Hz hold 100 periods; the last may be incomplete.
        ASSERT_GE(lows.size(), 99u) << width;
        for (std::size_t p = 0; p < lows.size() && p < 100; ++p) {
            // The width is the low share of the period: 0.3 gives about 1323 of 4410 frames. An
            // edge can only fall on a whole frame, hence the tolerance of one.
            EXPECT_NEAR(lows[p], width * period, 1.0) << "width " << width << " period " << p;
        }
        for (int p : periods)
            EXPECT_NEAR(p, period, 1.0) << width;
    }
}

// Mixes one wave at a time with smoothing off, so the marks found in the output belong to that
// generator alone.
TEST(WaveLfoTenSeconds, MultiSineAndTrianglePeriodsAreExact)
{
    for (float hz : {1.0f, 7.0f, 33.0f}) {
        for (int wave = 0; wave < 2; ++wave) {
            Built<LfoMulti> m;
            m->setSampleRate(static_cast<float>(kRate));
            m->setFrequency(hz);
            m->setIntensity(1.0f, false);
            m->setSmoothing(1.0f);
            m->setFadeTime(0.0f);
            if (wave == 0)
                m->setLevels(1.0f, 0.0f, 0.0f, 0.0f, 0.0f);
            else
                m->setLevels(0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
            m->trigger();
            std::vector<float> out(kTenSeconds);
            for (int i = 0; i < kTenSeconds; i += 441)
                m->renderControlAdd(out.data() + i, 441, 1, true);
            const std::uint32_t h = 0x80000000u / m->increment;
            // The half cycle is the largest number of steps that stays below 2^31. If the
            // increment divides 2^31 exactly, the last step would land on the turning point and
            // one fewer counts: an increment of 2^29 gives 4 - 1 = 3.
            const int half = static_cast<int>((0x80000000u % m->increment) ? h : h - 1);
            // Sine: rising zero crossings; triangle: its lowest turning points.
            std::vector<int> marks;
            for (int i = 1; i + 1 < kTenSeconds; ++i) {
                // The triangle's test is strict on the left and not on the right, so a low point
                // two frames wide is marked once, at its first frame.
                const bool mark = wave == 0 ? (out[i - 1] < 0.0f && out[i] >= 0.0f)
                                            : (out[i] < out[i - 1] && out[i] <= out[i + 1]);
                if (mark)
                    marks.push_back(i);
            }
            ASSERT_GE(marks.size(), 3u);
            // Starts at the second interval, leaving out the one next to the trigger, where the
            // run-in could differ.
            for (std::size_t k = 2; k < marks.size(); ++k) {
                if (wave == 1) {
                    // The triangle turns on the same frame count each time, while the sine's
                    // crossing may fall to either side of a frame.
                    ASSERT_EQ(marks[k] - marks[k - 1], 2 * half) << hz;
                } else {
                    ASSERT_NEAR(marks[k] - marks[k - 1], 2 * half, 1) << hz;
                }
            }
            const double mean
                = static_cast<double>(marks.back() - marks[1]) / static_cast<double>(marks.size() - 2);
            // The mean over all intervals catches what the tolerance of one frame would hide: a
            // period that is slightly too long each time.
            EXPECT_NEAR(mean, 2.0 * half, 0.01) << hz << " wave " << wave;
        }
    }
}

TEST(WaveLfoTenSeconds, RandomTakesTwoLevelsAPeriod)
{
    Built<LfoRandom> l;
    l->setSampleRate(static_cast<float>(kRate));
    l->setFrequency(4.0f);
    l->setIntensity(1.0f, false);
    l->setSmoothing(1.0f);
    l->setFadeTime(0.0f);
    // The tick is not pinned here, so the seed varies from run to run; the checks below are true
    // of any sequence.
    l->trigger();
    std::vector<float> out(kTenSeconds);
    for (int i = 0; i < kTenSeconds; i += 441)
        l->renderControlAdd(out.data() + i, 441, 1, true);
    int changes = 0;
    for (int i = 1; i < kTenSeconds; ++i)
        changes += out[i] != out[i - 1] ? 1 : 0;
    EXPECT_NEAR(changes, 80, 1); // 4 Hz x 10 s x 2 (a repeated draw is vanishingly rare)
    for (float v : out) {
        // Draws include -1 but never reach +1.
        ASSERT_GE(v, -1.0f);
        ASSERT_LT(v, 1.0f);
    }
}

TEST(WaveLfoTenSeconds, FrequencyScaleEndsWithinATenthOfAPercent)
{
    // The rate input at both ends of the scale, measured from the phase the
    // random LFO accumulates (2^32 units a cycle) over ten seconds.
    const struct {
        float position;
        double hz;
    } ends[] = {{0.0f, 0.0104145}, {1.0f, 213.317}};
    for (const auto& end : ends) {
        Built<LfoRandom> l;
        l->setSampleRate(static_cast<float>(kRate));
        l->rateNormalised = end.position;
        // One entry per 32 frames, rounded up: 441000 / 32 = 13781.25 needs 13782 entries, and the
        // last call renders the remaining 8 frames.
        std::vector<float> input((kTenSeconds + 31) / 32, 0.0f);
        l->rateControl = input.data();
        l->trigger();
        std::vector<float> out(32);
        double units = 0.0;
        std::uint32_t before = l->phase;
        for (int i = 0; i < kTenSeconds; i += 32) {
            // Each call reads its input from entry 0, so the pointer is moved on by one entry for
            // each 32 frames.
            l->rateControl = input.data() + i / 32;
            l->renderControlAdd(out.data(), std::min(32, kTenSeconds - i), 32, true);
            // The unsigned difference stays right when the phase wraps, as long as a call covers
            // less than one cycle. At 213 Hz, 32 frames are about 0.15 of a cycle.
            units += static_cast<double>(l->phase - before);
            before = l->phase;
        }
        const double measured = units / 4294967296.0 / 10.0;
        // At the slow end the increment is only about 1014 units, so losing a fraction of a unit
        // costs just under 0.1 %, which sets the tolerance.
        EXPECT_NEAR(measured / end.hz, 1.0, 0.001) << end.hz << " measured " << measured;
    }
}

// ---- hostile values ------------------------------------------------------------

TEST(WaveLfoHostile, RatesPositionsAndFrameCountsStayDefined)
{
    const float hostile[]
        = {NAN, INFINITY, -INFINITY, -1.0f, 0.0f, 1e-30f, 1e30f, 3.4e38f, 22050.0f, 44100.0f};
    const double positions[] = {-0.25, -1e300, 1e300, NAN, -INFINITY, 0.999999999999, -0.0};
    const std::int64_t frames[] = {std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min(), (std::int64_t{1} << 31) + 12345, -(std::int64_t{1} << 40)};
    std::vector<float> a(128, 1.0f), b(128, 1.0f);
    // Puts one value into every setting and input, runs the five render operations, then jumps and
    // advances the phase, and finally returns to ordinary settings to see whether the LFO has
    // recovered.
    auto exercise = [&](Lfo& l, float v) {
        l.setSampleRate(44100.0f);
        l.setFrequency(v);
        l.setFadeTime(v);
        l.setPulseWidth(v);
        l.setIntensity(0.5f, false);
        l.trigger();
        // Four entries cover the longest call here: 100 frames at 32 per entry, rounded up.
        float input[4] = {v, v, v, v};
        l.rateControl = input;
        l.intensityControl = input;
        l.shapeControl = input;
        l.multiTarget = true;
        StereoBuffers st{a.data(), b.data()};
        l.renderMultiply(a.data(), 100);
        l.renderMultiplyStereo(&st, 100);
        l.renderControlCombine(a.data(), 100, 32, true);
        l.renderControlAdd(a.data(), 100, 32, false);
        l.renderFullRate(a.data(), 100, true);
        // The inputs are detached before the recovery render, so that only the state left behind
        // by the extreme values can still affect it.
        l.rateControl = l.intensityControl = l.shapeControl = nullptr;
        for (double p : positions) {
            ModulatorPosition pos;
            pos.position = p;
            pos.stage = -1;
            l.setPhase(&pos);
            l.getPhase(&pos);
            // A NaN position fails this comparison as well, so the pair of checks also proves that
            // the result is a number.
            EXPECT_GE(pos.position, 0.0);
            EXPECT_LT(pos.position, 1.0);
        }
        for (std::int64_t f : frames) {
            // The count is a full 64-bit value, and its lowest one has no positive counterpart, so
            // the advance has to cope without negating it.
            l.advancePhaseFrames(f);
            ModulatorPosition pos;
            l.getPhase(&pos);
            EXPECT_GE(pos.position, 0.0);
            EXPECT_LT(pos.position, 1.0);
        }
        // From here on the settings are ordinary. The render replaces the contents of the buffer,
        // so a non-finite sample can only come from state that kept an extreme value.
        l.setFrequency(3.0f);
        l.setIntensity(0.5f, false);
        l.renderControlAdd(a.data(), 100, 1, true);
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(std::isfinite(a[i])) << v;
        EXPECT_TRUE(std::isfinite(l.currentValue())) << v;
    };
    for (float v : hostile) {
        Built<LfoRectangle> r;
        Built<LfoRandom> q;
        Built<LfoMulti> m;
        exercise(*r, v);
        exercise(*q, v);
        // The extreme level is followed at once by ordinary ones, which must bring the mix back;
        // an undefined sum kept from the first call would show up in the final samples.
        m->setLevels(v, 1.0f, 1.0f, 1.0f, 1.0f);
        m->setLevels(1.0f, 1.0f, 1.0f, 1.0f, 1.0f);
        exercise(*m, v);
        EXPECT_GE(r->increment, 2u);
        EXPECT_LE(r->increment, 0x7FFFFFFFu);
        EXPECT_GE(m->increment, 2u);
        EXPECT_LE(m->increment, 0x7FFFFFFFu);
    }
}

TEST(WaveLfoHostile, AWrappedFrameCountMovesThePhaseByItsRemainder)
{
    // 3 Hz at 48 kHz: 16000 frames a cycle. 2^31 + 8000 frames is half a cycle
    // past 134217 whole cycles and 11648 frames: carried as 64 bits it gives
    // the right position, where a 32-bit count would have gone negative.
    Built<LfoRandom> l;
    l->setSampleRate(48000.0f);
    l->setFrequency(3.0f);
    const std::int64_t frames = (std::int64_t{1} << 31) + 8000;
    // The period comes from the LFO's own step frequency. Over some 134218 cycles an error of one
    // part in a million in the rate would already shift the result by 0.13 of a cycle.
    const double period = 48000.0 / l->stepFrequency;
    // Only the fraction of a cycle remains. With exactly 16000 frames a cycle, 2147491648 frames
    // leave 3648, or 0.228. The LFO has not been moved before, so this is also its final position.
    const double expected = std::fmod(static_cast<double>(frames) / period, 1.0);
    l->advancePhaseFrames(frames);
    ModulatorPosition pos;
    l->getPhase(&pos);
    EXPECT_NEAR(pos.position, expected, 1e-6);
}

} // namespace
} // namespace zorvik
