#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "ModulationTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace zorvik {
namespace {

using test::Built;
using test::forEachRenderPath;

// An LFO at full intensity with the fade already complete: renderControlAdd
// with step 1 then writes y (the smoothed sine) once per frame.
void setUpPlain(LfoSine& l, float hz, float rate = 44100.0f)
{
    l.setSampleRate(rate);
    l.setFadeTime(0.0f);
    l.setIntensity(1.0f, false);
    l.setFrequency(hz);
    l.trigger();
}

// Frequency from upward zero crossings (linear interpolation between frames).
double measureFrequency(LfoSine& l, double rate, long frames)
{
    std::vector<float> buf(4096);
    double first = -1.0, last = -1.0;
    long crossings = 0;
    float prev = 0.0f;
    long n = 0;
    while (n < frames) {
        const int chunk = static_cast<int>(std::min<long>(4096, frames - n));
        l.renderControlAdd(buf.data(), chunk, 1, true);
        for (int i = 0; i < chunk; ++i, ++n) {
            const float v = buf[i];
            if (n > 0 && prev < 0.0f && v >= 0.0f) {
                const double t = static_cast<double>(n - 1) + prev / (prev - v);
                if (first < 0.0)
                    first = t;
                last = t;
                ++crossings;
            }
            prev = v;
        }
    }
    if (crossings < 2)
        return 0.0;
    return static_cast<double>(crossings - 1) / ((last - first) / rate);
}

TEST(LfoSine, OneHertzFirstFrameAndFullCycle)
{
    Built<LfoSine> l;
    setUpPlain(*l, 1.0f);
    EXPECT_FLOAT_EQ(l->rotation, 0.00014247585f);

    std::vector<float> buf(44100);
    l->renderControlAdd(buf.data(), 1, 1, true);
    EXPECT_FLOAT_EQ(l->sine, -0.00014247585f);
    EXPECT_FLOAT_EQ(l->cosine, 1.0f - 0.00014247585f * 0.00014247585f);

    l->renderControlAdd(buf.data(), 44099, 1, true);
    EXPECT_NEAR(l->sine, 0.0f, 1e-5);
    EXPECT_NEAR(l->cosine, 1.0f, 1e-5);
    std::printf("1 Hz after 44100 frames: sine %.3g, cosine - 1 %.3g\n", l->sine, l->cosine - 1.0f);
}

TEST(LfoSine, MeasuredFrequencyWithinTenthOfPercent)
{
    struct Case {
        float hz;
        long frames;
    };
    const Case cases[] = {{0.02f, 44100L * 125}, {1.0f, 44100L * 20}, {210.0f, 44100L * 2}};
    for (const Case& c : cases) {
        Built<LfoSine> l;
        setUpPlain(*l, c.hz);
        const double f = measureFrequency(*l, 44100.0, c.frames);
        EXPECT_NEAR(f / c.hz, 1.0, 0.001) << c.hz << " Hz measured as " << f;
        std::printf("sine LFO set to %g Hz measures %.6f Hz (%+.4f %%)\n", c.hz, f, (f / c.hz - 1.0) * 100.0);
    }
}

TEST(LfoSine, WaveformFallsFirstAndPeaksNearOne)
{
    Built<LfoSine> l;
    setUpPlain(*l, 210.0f);
    float lo = 0.0f, hi = 0.0f;
    for (int i = 0; i < 44100; ++i) {
        float v;
        l->renderControlAdd(&v, 1, 1, true);
        if (i == 0) {
            EXPECT_LT(l->sine, 0.0f);
        }
        lo = std::min(lo, l->sine);
        hi = std::max(hi, l->sine);
    }
    // Peaks lie between 1 and 1 / sqrt(1 - k^2 / 4).
    EXPECT_GT(hi, 0.999f);
    EXPECT_LT(hi, 1.0002f);
    EXPECT_LT(lo, -0.999f);
    EXPECT_GT(lo, -1.0002f);
}

TEST(LfoSine, SetPhaseAndGetPhase)
{
    Built<LfoSine> l;
    setUpPlain(*l, 1.0f);
    ModulatorPosition pos;

    pos.position = 0.25;
    l->setPhase(&pos);
    EXPECT_NEAR(l->sine, -1.0f, 1e-6);
    EXPECT_NEAR(l->cosine, 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(l->smoothedValue, l->sine);
    pos.position = 0.75;
    l->setPhase(&pos);
    EXPECT_NEAR(l->sine, 1.0f, 1e-6);

    for (double p : {0.1, 0.3, 0.5, 0.6, 0.9}) {
        pos.position = p;
        l->setPhase(&pos);
        ModulatorPosition out;
        out.stage = 77;
        l->getPhase(&out);
        EXPECT_NEAR(out.position, p, 1e-6) << p;
        EXPECT_EQ(out.stage, 77);
    }

    l->trigger();
    ModulatorPosition out;
    l->getPhase(&out);
    EXPECT_DOUBLE_EQ(out.position, 1.0);

    // Without a rotation the direction is unknown: only 0.5 .. 1.0.
    Built<LfoSine> still;
    still->setSampleRate(44100.0f);
    for (double p : {0.1, 0.3, 0.7, 0.9}) {
        pos.position = p;
        still->setPhase(&pos);
        still->getPhase(&out);
        EXPECT_GE(out.position, 0.5);
        EXPECT_LE(out.position, 1.0);
    }
}

TEST(LfoSine, AdvancePhaseByWholeCycleKeepsPosition)
{
    Built<LfoSine> l;
    setUpPlain(*l, 1.0f);
    ModulatorPosition pos;
    pos.position = 0.3;
    l->setPhase(&pos);
    l->advancePhase(44100);
    ModulatorPosition out;
    l->getPhase(&out);
    EXPECT_NEAR(out.position, 0.3, 1e-6);

    l->advancePhase(11025);
    l->getPhase(&out);
    EXPECT_NEAR(out.position, 0.55, 1e-6);
}

TEST(LfoSine, AdvancePhaseWithoutFrequencyLeavesStateDefined)
{
    Built<LfoSine> l;
    l->setSampleRate(44100.0f);
    l->trigger();
    l->advancePhase(1000);
    EXPECT_FALSE(std::isnan(l->sine));
    EXPECT_FALSE(std::isnan(l->cosine));
}

TEST(LfoSine, CurrentValueRightAfterTriggerIsOne)
{
    Built<LfoSine> l;
    l->setSampleRate(44100.0f);
    l->setFadeTime(100.0f);
    l->setIntensity(0.8f, false);
    l->setFrequency(5.0f);
    l->trigger();
    EXPECT_FLOAT_EQ(l->currentValue(), 1.0f);
}

TEST(LfoSine, CopySettingsRespectsBoundControls)
{
    Built<LfoSine> src;
    src->setSampleRate(44100.0f);
    src->setFrequency(7.0f);
    src->setIntensity(0.6f, false);
    src->rateNormalised = 0.4f;
    src->bypassed = true;

    Built<LfoSine> free;
    free->setSampleRate(44100.0f);
    free->copySettings(src.get());
    EXPECT_TRUE(free->bypassed);
    EXPECT_FLOAT_EQ(free->rotation, src->rotation);
    EXPECT_FLOAT_EQ(free->depth, 0.3f);
    EXPECT_FLOAT_EQ(free->rateNormalised, 0.4f);

    float control[16] = {};
    Built<LfoSine> bound;
    bound->setSampleRate(44100.0f);
    bound->setFrequency(2.0f);
    bound->setIntensity(1.0f, false);
    const float ownRotation = bound->rotation;
    bound->rateControl = control;
    bound->intensityControl = control;
    bound->copySettings(src.get());
    EXPECT_FLOAT_EQ(bound->rotation, ownRotation);
    EXPECT_FLOAT_EQ(bound->depth, 0.5f);
    EXPECT_FLOAT_EQ(bound->intensity, 0.6f);
}

TEST(LfoSine, SampleRateChangeKeepsRotationAndResetsPair)
{
    Built<LfoSine> l;
    setUpPlain(*l, 3.0f);
    float buf[100];
    l->renderControlAdd(buf, 100, 1, true);
    const float rotation = l->rotation;
    l->setSampleRate(48000.0f);
    EXPECT_FLOAT_EQ(l->rotation, rotation);
    EXPECT_FLOAT_EQ(l->sine, 0.0f);
    EXPECT_FLOAT_EQ(l->cosine, 1.0f);
    EXPECT_FLOAT_EQ(l->smoothedValue, 0.0f);
}

// Once the fade has settled, a control-rate call takes each group of 32 frames
// as one leap of 32 frames (a product with coefficients derived in double),
// its value the smoothed first step from the group's starting state. The
// rotation pair is carried in double by both, so the leap and the
// frame-by-frame steps part only by double roundings; the float smoother of
// the frame-by-frame run contracts its own rounding by 1 - 0.075 per frame, so
// its difference stays at a few float ulps however long the note. Held at
// every value over 10^7 frames: 1e-5 of full scale, and the rotation pair
// itself within 1e-9.
TEST(LfoSine, ControlRateLeapsStayWithinBoundOfFrameStepsOverTenMillionFrames)
{
    for (float hz : {0.02f, 5.0f, 210.0f, 1000.0f}) {
        Built<LfoSine> grouped, perFrame;
        setUpPlain(*grouped, hz, 48000.0f);
        setUpPlain(*perFrame, hz, 48000.0f);
        const long total = 10000000L;
        const int chunk = 4096;
        std::vector<float> values(chunk / 32), all(chunk);
        double worst = 0.0, worstEarly = 0.0, worstLate = 0.0;
        for (long start = 0; start < total; start += chunk) {
            grouped->renderControlAdd(values.data(), chunk, 32, true);
            perFrame->renderControlAdd(all.data(), chunk, 1, true);
            for (int k = 0; k < chunk / 32; ++k) {
                const double d = std::fabs(static_cast<double>(values[k]) - all[k * 32]);
                worst = std::max(worst, d);
                if (start < total / 10)
                    worstEarly = std::max(worstEarly, d);
                if (start >= total * 9 / 10)
                    worstLate = std::max(worstLate, d);
            }
            ASSERT_LE(worst, 1e-5) << hz << " Hz, chunk at frame " << start;
        }
        EXPECT_NEAR(grouped->sineState, perFrame->sineState, 1e-9) << hz;
        EXPECT_NEAR(grouped->cosineState, perFrame->cosineState, 1e-9) << hz;
        EXPECT_NEAR(grouped->smoothedValue, perFrame->smoothedValue, 1e-5) << hz;
        std::printf("%g Hz over %ld frames: worst difference %.3g (first tenth %.3g, last tenth %.3g), "
                    "pair %.3g\n",
            hz, total, worst, worstEarly, worstLate, std::fabs(grouped->sineState - perFrame->sineState));
    }
}

// A control-rate call writes each group's first value from the state at the
// group's start and then leaps over the whole group. Calls whose length is no
// multiple of the step end in frames stepped one by one, and a change of step
// between calls takes a leap of the new length: every value written stays
// within 1e-5 of full scale of the frame-by-frame run at the same frame, for
// call lengths on and off the step and steps alternating from call to call.
TEST(LfoSine, ControlRateGroupsHoldBoundForAnyCallLengthAndStep)
{
    struct Case {
        const char* name;
        std::vector<int> lengths; // frames per call, in turn
        std::vector<int> steps; // step per call, in turn
    };
    const Case cases[] = {
        {"blocks of 64, step 32", {64}, {32}},
        {"calls off the step", {100, 37, 512, 33}, {32}},
        {"steps alternating", {96, 96, 64}, {32, 16, 8}},
        {"short steps", {61, 128}, {7, 3}},
    };
    for (const Case& c : cases) {
        for (float hz : {0.5f, 90.0f, 700.0f}) {
            Built<LfoSine> grouped, perFrame;
            setUpPlain(*grouped, hz, 48000.0f);
            setUpPlain(*perFrame, hz, 48000.0f);
            std::vector<float> values(512), all(512);
            double worst = 0.0;
            long frame = 0;
            for (std::size_t call = 0; frame < 400000; ++call) {
                const int n = c.lengths[call % c.lengths.size()];
                const int step = c.steps[call % c.steps.size()];
                grouped->renderControlAdd(values.data(), n, step, true);
                perFrame->renderControlAdd(all.data(), n, 1, true);
                for (int p = 0, k = 0; p < n; p += step, ++k)
                    worst = std::max(worst, std::fabs(static_cast<double>(values[k]) - all[p]));
                frame += n;
            }
            EXPECT_LE(worst, 1e-5) << c.name << ", " << hz << " Hz";
            EXPECT_NEAR(grouped->sineState, perFrame->sineState, 1e-9) << c.name << ", " << hz << " Hz";
            EXPECT_NEAR(grouped->smoothedValue, perFrame->smoothedValue, 1e-5)
                << c.name << ", " << hz << " Hz";
        }
    }
}

// Once the fade has settled, control calls of whole groups leave the same
// state bit for bit however the groups are split into calls: a voice's usual
// block (two groups) against one group a call and against long calls, adding
// or replacing, across an edit of the rotation and the smoothing between
// calls. Replacing, the values agree bit for bit too; adding, the usual
// block adds each value with one rounding where a longer call may round the
// product first, so a value may differ by that last rounding alone. Both
// objects take the same first call (one group, in which the fade settles).
TEST(LfoSine, WholeGroupCallsAgreeHoweverSplit)
{
    struct Case {
        const char* name;
        float hz, intensity, fadeMs;
        bool replace;
        int step;
        std::vector<int> groupsPerCall; // the other object's calls, in turn
    };
    const Case cases[] = {
        {"one group a call", 5.0f, 0.2f, 0.0f, false, 32, {1}},
        {"one group a call, replacing", 90.0f, 1.0f, 0.0f, true, 32, {1}},
        {"long calls", 5.0f, -0.7f, 0.0f, false, 32, {16, 4, 6}},
        {"mixed calls", 700.0f, 0.5f, 0.0f, true, 32, {1, 3, 2, 16}},
        {"step 16", 20.0f, 0.4f, 0.0f, false, 16, {1, 5}},
        {"step 64", 2.0f, 1.0f, 0.0f, true, 64, {1, 3}},
    };
    for (const Case& c : cases) {
        Built<LfoSine> pairs, other;
        for (LfoSine* l : {&*pairs, &*other}) {
            l->setSampleRate(48000.0f);
            l->setRenderStep(32);
            l->setFadeTime(c.fadeMs);
            l->setIntensity(c.intensity, false);
            l->setFrequency(c.hz);
            l->trigger();
        }
        const int blockFrames = 2 * c.step;
        constexpr int kEditGroup = 801; // an edit falls before this group of both
        auto edit = [&](LfoSine& l) {
            l.setFrequency(c.hz * 1.5f);
            l.setSmoothing(0.2f);
        };
        std::vector<float> a(64), b(64);
        std::vector<float> fromPairs, fromOther;
        std::fill(a.begin(), a.end(), 0.25f);
        std::fill(b.begin(), b.end(), 0.25f);
        pairs->renderControlAdd(a.data(), c.step, c.step, c.replace);
        other->renderControlAdd(b.data(), c.step, c.step, c.replace);
        fromPairs.push_back(a[0]);
        fromOther.push_back(b[0]);
        std::size_t call = 0;
        int pairGroups = 1, otherGroups = 1;
        for (int block = 0; block < 1200; ++block) {
            if (pairGroups == kEditGroup)
                edit(*pairs);
            std::fill(a.begin(), a.end(), 0.25f);
            pairs->renderControlAdd(a.data(), blockFrames, c.step, c.replace);
            fromPairs.insert(fromPairs.end(), a.begin(), a.begin() + 2);
            pairGroups += 2;
            while (otherGroups < pairGroups) {
                if (otherGroups == kEditGroup)
                    edit(*other);
                int groups = c.groupsPerCall[call++ % c.groupsPerCall.size()];
                if (otherGroups < kEditGroup)
                    groups = std::min(groups, kEditGroup - otherGroups);
                std::fill(b.begin(), b.end(), 0.25f);
                other->renderControlAdd(b.data(), groups * c.step, c.step, c.replace);
                fromOther.insert(fromOther.end(), b.begin(), b.begin() + groups);
                otherGroups += groups;
            }
        }
        const std::size_t n = std::min(fromPairs.size(), fromOther.size());
        ASSERT_GE(n, 2400u) << c.name;
        std::size_t mismatches = 0;
        for (std::size_t k = 0; k < n; ++k) {
            // Adding, the rounding of the product (added to 0.25) may
            // differ: within a unit in the last place of the product and one
            // of the sum.
            const float size = std::max(std::fabs(fromPairs[k]), std::fabs(fromOther[k]));
            const float product = std::max(std::fabs(fromPairs[k] - 0.25f), std::fabs(fromOther[k] - 0.25f));
            const float bound = c.replace ? 0.0f : 0x1p-23f * (size + product);
            mismatches += !(std::fabs(fromPairs[k] - fromOther[k]) <= bound);
        }
        EXPECT_EQ(mismatches, 0u) << c.name;
        if (otherGroups == pairGroups) {
            EXPECT_EQ(pairs->sineState, other->sineState) << c.name;
            EXPECT_EQ(pairs->cosineState, other->cosineState) << c.name;
            EXPECT_EQ(pairs->smoothedValue, other->smoothedValue) << c.name;
        }
    }
}

// A steady call of two groups keeps the leap it derived for its group length,
// rotation and smoothing, and takes it again while all three stay. Pair calls
// whose group length, rate or smoothing change between blocks (each change
// alone, and together) must land where calls of one group each land: the
// same state after every block, the same values (replacing) or values within
// the rounding of the addition. A leap kept for the wrong length or rate
// moves the pair elsewhere. Fused and portable.
TEST(LfoSine, SteadyPairsFollowChangesOfLengthRateAndSmoothing)
{
    struct Change {
        int step;
        float hz, smoothing; // 0: unchanged
    };
    struct Case {
        const char* name;
        bool replace;
        std::vector<Change> changes; // one per block, in turn
    };
    const Case cases[] = {
        {"length alone", true, {{32, 0, 0}, {32, 0, 0}, {64, 0, 0}, {16, 0, 0}, {64, 0, 0}}},
        {"rate alone", false, {{32, 5.0f, 0}, {32, 0, 0}, {32, 7.5f, 0}, {32, 0, 0}, {32, 5.0f, 0}}},
        {"smoothing alone", true, {{32, 0, 0.2f}, {32, 0, 0}, {32, 0, 0.05f}, {32, 0, 0.05f}}},
        {"all at once", false,
            {{64, 90.0f, 0.3f}, {64, 0, 0}, {32, 3.0f, 0.1f}, {16, 3.0f, 0.1f}, {32, 0, 0}}},
    };
    forEachRenderPath([&](bool fused) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fused ? ", fused" : ", portable"));
            Built<LfoSine> pairs, single;
            for (LfoSine* l : {&*pairs, &*single}) {
                l->setSampleRate(48000.0f);
                l->setRenderStep(32);
                l->setFadeTime(0.0f);
                l->setIntensity(0.6f, false);
                l->setFrequency(5.0f);
                l->trigger();
                // Past the first group, which starts the fade.
                float v = 0.0f;
                l->renderControlAdd(&v, 32, 32, true);
            }
            std::vector<float> a(8), b(8);
            int compared = 0;
            for (int block = 0; block < 400; ++block) {
                const Change& ch = c.changes[static_cast<std::size_t>(block) % c.changes.size()];
                for (LfoSine* l : {&*pairs, &*single}) {
                    if (ch.hz > 0.0f)
                        l->setFrequency(ch.hz);
                    if (ch.smoothing > 0.0f)
                        l->setSmoothing(ch.smoothing);
                }
                std::fill(a.begin(), a.end(), 0.25f);
                std::fill(b.begin(), b.end(), 0.25f);
                pairs->renderControlAdd(a.data(), 2 * ch.step, ch.step, c.replace);
                single->renderControlAdd(b.data(), ch.step, ch.step, c.replace);
                single->renderControlAdd(b.data() + 1, ch.step, ch.step, c.replace);
                for (int k = 0; k < 2; ++k, ++compared) {
                    const float size = std::max(std::fabs(a[k]), std::fabs(b[k]));
                    const float product = std::max(std::fabs(a[k] - 0.25f), std::fabs(b[k] - 0.25f));
                    const float bound = c.replace ? 0.0f : 0x1p-23f * (size + product);
                    ASSERT_LE(std::fabs(a[k] - b[k]), bound) << "block " << block << " group " << k;
                }
                EXPECT_EQ(a[2], 0.25f) << "block " << block;
                ASSERT_EQ(pairs->sineState, single->sineState) << "block " << block;
                ASSERT_EQ(pairs->cosineState, single->cosineState) << "block " << block;
                ASSERT_EQ(pairs->smoothedValue, single->smoothedValue) << "block " << block;
            }
            EXPECT_EQ(compared, 800);
        }
    });
}

// A pair set through the float fields alone is taken up by the next call.
TEST(LfoSine, FloatPairSetDirectlyIsTakenUp)
{
    Built<LfoSine> l;
    setUpPlain(*l, 1.0f);
    float v;
    l->renderControlAdd(&v, 1, 1, true);
    l->sine = 0.6f;
    l->cosine = 0.8f;
    l->renderControlAdd(&v, 1, 1, true);
    EXPECT_FLOAT_EQ(l->sine, 0.6f - l->rotation * 0.8f);
    EXPECT_EQ(static_cast<float>(l->sineState), l->sine);
}

} // namespace
} // namespace zorvik
