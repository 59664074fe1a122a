// Render operations of the glide and the external modulation source: the ramps,
// the smoother, the block snapshot of a linked glide, the settled pitch factor
// and the limits of the smoothing time.
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "Engine/Modulation/ModulatorSizes.h"
#include "ModulationTestSupport.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace zorvik {
namespace {

/// The ratio polynomial with the modulators' single-precision coefficients.
float ratioOf(float y)
{
    if (y > -1e-5f && y < 1e-5f)
        return 1.0f;
    const double d = y;
    return static_cast<float>(1.0 + d + d * d / 2 + d * d * d / 6 + d * d * d * d / 24 + std::pow(d, 5) / 120
        + std::pow(d, 6) / 720);
}

void setUpGlide(GlideModulator& g, bool timeMode, float time, float depth = 1.0f)
{
    g.setSampleRate(44100.0f);
    g.setIntensity(depth, false);
    g.timeMode = timeMode;
    g.glideTime = time;
}

// ---- glide ---------------------------------------------------------------------

TEST(GlideRender, FourSemitonesUpIn100MsInBothTimeModes)
{
    struct Case {
        bool timeMode;
        float time;
    } const cases[] = {{true, 100.0f}, {false, 25.0f}};
    for (const Case& c : cases) {
        test::Built<GlideModulator> g;
        setUpGlide(*g, c.timeMode, c.time);
        g->start(60, 64);
        EXPECT_EQ(g->direction, -4);
        ASSERT_EQ(g->countdown, 4410) << c.timeMode;
        EXPECT_FLOAT_EQ(g->rampIncrement, 1.0f / 4410.0f);
        std::vector<float> out(9 * 512, 0.0f);
        for (int b = 0; b < 9; ++b)
            g->renderFullRate(out.data() + b * 512, 512, true);
        EXPECT_NEAR(out[0], 0.7937005f, 1e-6f);
        // The float factor's rounding, 4410 times over: well under a cent.
        EXPECT_NEAR(out[4410], 1.0f, 3e-4f);
        EXPECT_EQ(out[4410], out.back()); // held, not snapped
        for (int i = 1; i <= 4410; ++i)
            ASSERT_GT(out[i], out[i - 1]) << i; // rises monotonically
        EXPECT_TRUE(g->isFinished());
    }
}

TEST(GlideRender, RampEndsInsideABlockAndHolds)
{
    test::Built<GlideModulator> g;
    setUpGlide(*g, true, 300.5f / 44.1f); // 300 frames
    g->start(62, 60); // downward: interval +2
    ASSERT_EQ(g->countdown, 300);
    std::vector<float> gain(512, 1.0f);
    g->renderMultiply(gain.data(), 512);
    EXPECT_EQ(g->countdown, 0);
    // Downward, depth 1, not inverted: slope -1, offset 1: factor 1 - (1 - v) = v.
    EXPECT_FLOAT_EQ(gain[0], 0.0f);
    EXPECT_NEAR(gain[150], 0.5f, 1e-5f);
    for (int i = 300; i < 512; ++i)
        ASSERT_EQ(gain[i], gain[300]);
    EXPECT_NEAR(gain[300], 1.0f, 1e-5f);
    std::vector<float> next(512, 2.0f);
    g->renderMultiply(next.data(), 512);
    EXPECT_EQ(g->countdown, 0);
    EXPECT_FLOAT_EQ(next[0], 2.0f * gain[300]);
}

TEST(GlideRender, SameKeyAndUpwardGlideValues)
{
    // Same key again in speed mode: no ramp at all.
    test::Built<GlideModulator> g;
    setUpGlide(*g, false, 25.0f);
    g->start(60, 60);
    EXPECT_EQ(g->countdown, 0);
    std::vector<float> gain(64, 3.0f), ctl(2, 0.5f), ratio(64, 0.0f);
    g->renderMultiply(gain.data(), 64);
    EXPECT_EQ(gain[10], 0.0f);
    g->renderControlCombine(ctl.data(), 64, 32, true);
    EXPECT_EQ(ctl[1], 1.0f);
    g->renderControlAdd(ctl.data(), 64, 32, true);
    EXPECT_EQ(ctl[0], 0.0f);
    g->renderFullRate(ratio.data(), 64, true);
    EXPECT_EQ(ratio[63], 1.0f);

    // Upward glide (interval -4): added values run 0 .. 2, gains 1 .. 0.
    test::Built<GlideModulator> up;
    setUpGlide(*up, true, 1000.0f * 128.5f / 44100.0f); // 128 frames
    up->start(60, 64);
    ASSERT_EQ(up->countdown, 128);
    std::vector<float> add(5, 0.0f);
    up->renderControlAdd(add.data(), 160, 32, true);
    EXPECT_FLOAT_EQ(add[0], 0.0f);
    EXPECT_NEAR(add[2], 1.0f, 1e-5f);
    EXPECT_NEAR(add[4], 2.0f, 1e-5f); // the ramp ended at frame 128
    up->start(60, 64);
    std::vector<float> g2(160, 1.0f);
    up->renderMultiply(g2.data(), 160);
    EXPECT_FLOAT_EQ(g2[0], 1.0f);
    EXPECT_NEAR(g2[159], 0.0f, 1e-5f);
}

TEST(GlideRender, ControlValuesFromEveryStepthFrameCombined)
{
    test::Built<GlideModulator> g;
    setUpGlide(*g, true, 1000.0f * 100.5f / 44100.0f); // 100 frames
    g->start(64, 60);
    std::vector<float> ctl(4, 0.5f);
    g->renderControlCombine(ctl.data(), 100, 32, false);
    // o = 1 - v with v = frame / 100 (downward, slope -1, offset 1).
    for (int j = 0; j < 4; ++j) {
        const float o = 1.0f - static_cast<float>(32 * j) / 100.0f;
        EXPECT_NEAR(ctl[j], 1.0f - 0.5f * (1.0f - o), 1e-5f) << j;
    }
    EXPECT_EQ(g->countdown, 0);
}

TEST(GlideRender, LinkedRoutingsShareOneSegmentAndAdvanceOnce)
{
    test::Built<GlideModulator> g;
    setUpGlide(*g, true, 100.0f);
    g->start(60, 64);
    g->syncMode = kSyncOwn;
    g->multiTarget = true;
    std::vector<float> ratio(256), gain(256, 1.0f), again(256);
    g->markBlockStart();
    g->linkSync(0);
    g->renderFullRate(ratio.data(), 256, true);
    g->renderMultiply(gain.data(), 256);
    g->renderFullRate(again.data(), 256, true);
    EXPECT_EQ(g->countdown, 4410 - 256);
    EXPECT_EQ(ratio, again);
    EXPECT_FLOAT_EQ(gain[0], 1.0f);

    // Unlinked, each render advances.
    test::Built<GlideModulator> free;
    setUpGlide(*free, true, 100.0f);
    free->start(60, 64);
    free->renderFullRate(ratio.data(), 256, true);
    free->renderMultiply(gain.data(), 256);
    EXPECT_EQ(free->countdown, 4410 - 512);
}

// ---- external source --------------------------------------------------------------

TEST(ExternalRender, RampSpansOneCallAndSettles)
{
    test::Built<ExternalModSource> e;
    e->setSampleRate(44100.0f);
    e->setIntensity(1.0f, false); // gainOffset 0
    e->targetValue = 1.0f;
    e->settled = false;
    std::vector<float> buf(4, 1.0f);
    e->renderMultiply(buf.data(), 4);
    EXPECT_EQ(buf, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f}));
    EXPECT_FLOAT_EQ(e->rampValue, 1.0f);
    EXPECT_FALSE(e->settled);
    std::vector<float> next(4, 1.0f);
    e->renderMultiply(next.data(), 4);
    EXPECT_EQ(next, std::vector<float>(4, 1.0f));
    EXPECT_TRUE(e->settled);
}

TEST(ExternalRender, SmoothingCoefficientFollowsTheControlStep)
{
    test::Built<ExternalModSource> e;
    e->setSampleRate(44100.0f);
    e->smoothingTime = 10.0f;
    e->smoothingCoefficient = e->coefficientFor(1);
    EXPECT_NEAR(e->smoothingCoefficient, 0.0103882f, 1e-7f);
    std::vector<float> ctl(4);
    e->renderControlCombine(ctl.data(), 128, 32, true);
    EXPECT_NEAR(e->smoothingCoefficient, 0.2840622f, 1e-7f);
    EXPECT_EQ(e->rampPending, 32);
    std::vector<float> buf(16, 1.0f);
    e->renderMultiply(buf.data(), 16);
    EXPECT_NEAR(e->smoothingCoefficient, 0.2840622f, 1e-7f);
}

TEST(ExternalRender, ControlRampOvershootsByTheLastPartialStep)
{
    test::Built<ExternalModSource> e;
    e->setSampleRate(44100.0f);
    e->setIntensity(1.0f, false);
    e->targetValue = 1.0f;
    std::vector<float> ctl(4, -1.0f);
    e->renderControlAdd(ctl.data(), 100, 32, true);
    EXPECT_NEAR(e->rampValue, 1.28f, 1e-6f);
    // c = 1: the smoother holds the ramp value of each output, x before its step.
    EXPECT_NEAR(ctl[0], 0.0f, 1e-7f);
    EXPECT_NEAR(ctl[3], 0.96f, 1e-6f);
}

TEST(ExternalRender, IntensityRulesOfEachMode)
{
    struct Case {
        float depth;
        bool inverted;
        float gainAt1, screenAt1, addAt1; // outputs for s = 1
    } const cases[] = {
        {-0.5f, false, 0.5f, 0.0f, -0.5f}, // gain 1 - 0.5 s, screen 0.5 - 0.5 s, add -0.5 s
        {0.4f, true, 1.0f, 1.0f, 0.4f}, // gain and screen 0.6 + 0.4 s
        {0.4f, false, 1.0f, 0.4f, 0.4f},
    };
    for (const Case& c : cases) {
        test::Built<ExternalModSource> e;
        e->setSampleRate(44100.0f);
        e->inverted = c.inverted;
        e->setIntensity(c.depth, false);
        e->targetValue = 1.0f;
        e->trigger();
        std::vector<float> gain(32, 1.0f), screen(1), add(1);
        e->renderMultiply(gain.data(), 32);
        e->renderControlCombine(screen.data(), 32, 32, true);
        e->renderControlAdd(add.data(), 32, 32, true);
        EXPECT_FLOAT_EQ(gain[31], c.gainAt1) << c.depth;
        EXPECT_FLOAT_EQ(screen[0], c.screenAt1) << c.depth;
        EXPECT_FLOAT_EQ(add[0], c.addAt1) << c.depth;
    }
    // A bipolar source: 0.5 I s + |0.5 I| for gain and screen; add stays I s.
    test::Built<ExternalModSource> bend;
    bend->setSampleRate(44100.0f);
    bend->bipolar = 1;
    bend->setIntensity(1.0f, false);
    bend->targetValue = -1.0f;
    bend->trigger();
    std::vector<float> gain(8, 1.0f), add(1);
    bend->renderMultiply(gain.data(), 8);
    bend->renderControlAdd(add.data(), 8, 32, true);
    EXPECT_FLOAT_EQ(gain[7], 0.0f);
    EXPECT_FLOAT_EQ(add[0], -1.0f);
    // Any other source kind writes nothing.
    bend->bipolar = 7;
    std::vector<float> untouched(8, 0.3f);
    bend->renderMultiply(untouched.data(), 8);
    bend->renderControlAdd(untouched.data(), 8, 4, true);
    EXPECT_EQ(untouched, std::vector<float>(8, 0.3f));
}

// The ratio render moves geometrically between the smoother's values at the
// start and the end of a call; it must track the exact per-frame ratio.
TEST(ExternalRender, RatioTracksTheSmoothedValueFrameByFrame)
{
    const bool wasFma = modulatorFmaEnabled();
    for (const bool fma : {false, true}) {
        if (fma && !modulatorFmaAvailable())
            continue;
        setModulatorFmaEnabled(fma);
        for (const float time : {0.0f, 2.0f, 250.0f}) {
            test::Built<ExternalModSource> e;
            e->setSampleRate(44100.0f);
            e->setIntensity(1.0f / 6.0f, false);
            e->smoothingTime = time;
            e->smoothingCoefficient = e->coefficientFor(1);
            double s = 0.0;
            double x = 0.0;
            float worst = 0.0f;
            float worstStep = 0.0f;
            float last = 1.0f;
            std::vector<float> out(512);
            for (int block = 0; block < 200; ++block) {
                const float target = std::sin(block * 0.05f); // a bend sweep
                e->targetValue = target;
                e->settled = false;
                e->renderFullRate(out.data(), 512, true);
                const double inc = (static_cast<double>(target) - x) / 512.0;
                for (int i = 0; i < 512; ++i) {
                    s += (x - s) * static_cast<double>(e->smoothingCoefficient);
                    const double exact = std::exp2(s / 6.0);
                    worst = std::max(worst, static_cast<float>(std::fabs(out[i] / exact - 1.0)));
                    worstStep = std::max(worstStep, std::fabs(out[i] / last - 1.0f));
                    last = out[i];
                    x += inc;
                }
            }
            // Half a cent, and no jump between frames.
            EXPECT_LT(worst, 2.9e-4f) << "time " << time << " fma " << fma;
            EXPECT_LT(worstStep, 1e-4f) << "time " << time << " fma " << fma;
        }
    }
    setModulatorFmaEnabled(wasFma);
}

TEST(ExternalRender, SteadyRatioAndMultiply)
{
    test::Built<ExternalModSource> e;
    e->setSampleRate(44100.0f);
    e->setIntensity(1.0f, false);
    e->targetValue = 1.0f;
    e->trigger();
    std::vector<float> out(16, 2.0f);
    e->renderFullRate(out.data(), 16, false);
    EXPECT_NEAR(out[15], 2.0f * 1.99998f, 1e-5f);
    e->renderFullRate(out.data(), 16, true);
    EXPECT_FLOAT_EQ(out[0], ratioOf(0.6931472f));
}

// A settled source keeps its bend: the voice multiplies R(s x depth x ln 2)
// into the pitch. The external source never writes `intensity`, so the
// generic rule (level x intensity) lost the bend and the pitch snapped back.
TEST(ExternalRender, SettledPitchFactorKeepsTheBend)
{
    test::Built<ExternalModSource> e;
    e->setSampleRate(44100.0f);
    e->bipolar = 1;
    e->setIntensity(1.0f / 6.0f, false); // two semitones
    for (const float bend : {1.0f, -1.0f, 0.5f}) {
        e->targetValue = bend;
        e->trigger();
        EXPECT_NEAR(e->settledPitchFactor(), std::exp2(bend / 6.0f), 2e-5f) << bend;
        const Modulator& base = *e;
        EXPECT_EQ(base.settledPitchFactor(), e->settledPitchFactor());
    }
}

// The factor a voice takes from a held bend every block is kept on the copy;
// whatever moved the bend or its depth since the copy last gave it (a new
// value, a depth edited while the bend is held, the smoother's last steps, a
// copy of the object, a new sample rate), the factor it gives is the one
// worked out afresh, bit for bit.
TEST(ExternalRender, HeldPitchFactorFollowsTheBendAndTheDepth)
{
    test::Built<ExternalModSource> e;
    e->setSampleRate(48000.0f);
    e->bipolar = 1;
    e->setIntensity(1.0f / 6.0f, false);
    alignas(kModulatorObjectAlignment) unsigned char area[kMaxModulatorObjectSize];
    ExternalModSource* copy = nullptr;
    std::vector<float> out(64);
    auto renderUntilSettled = [&](ExternalModSource& m) {
        for (int blocks = 0; blocks < 1000 && !m.settled; ++blocks)
            m.renderFullRate(out.data(), 64, true);
    };
    struct Step {
        const char* what;
        std::function<ExternalModSource&()> run;
    };
    const Step steps[] = {
        {"held at full bend",
            [&]() -> ExternalModSource& {
                e->targetValue = 1.0f;
                e->trigger();
                return *e;
            }},
        {"asked again", [&]() -> ExternalModSource& { return *e; }},
        {"depth edited while held",
            [&]() -> ExternalModSource& {
                e->setIntensity(1.0f / 12.0f, false);
                return *e;
            }},
        {"new value jumped to",
            [&]() -> ExternalModSource& {
                e->targetValue = -0.5f;
                e->trigger();
                return *e;
            }},
        {"smoothed to a new value",
            [&]() -> ExternalModSource& {
                e->smoothingTime = 20.0f;
                e->smoothingCoefficient = e->coefficientFor(1);
                e->targetValue = 0.25f;
                e->settled = false;
                renderUntilSettled(*e);
                return *e;
            }},
        {"a copy with its own depth",
            [&]() -> ExternalModSource& {
                copy = static_cast<ExternalModSource*>(e->cloneInto(area, sizeof area));
                copy->setIntensity(1.0f / 3.0f, false);
                return *copy;
            }},
        {"the original after its copy", [&]() -> ExternalModSource& { return *e; }},
        {"new sample rate",
            [&]() -> ExternalModSource& {
                e->setSampleRate(44100.0f);
                e->trigger();
                return *e;
            }},
    };
    for (const Step& step : steps) {
        ExternalModSource& m = step.run();
        ASSERT_TRUE(m.settled) << step.what;
        const float fresh = m.settledPitchFactor();
        const float held = m.heldPitchFactor();
        EXPECT_EQ(std::bit_cast<std::uint32_t>(held), std::bit_cast<std::uint32_t>(fresh)) << step.what;
    }
    ASSERT_NE(copy, nullptr);
    copy->~ExternalModSource();
}

// A settled source's constant for the add targets (pan) is what its add mode
// writes: depth x the smoothed value, whatever its unipolar offsets.
TEST(ExternalRender, SettledControlValueIsWhatTheAddModeWrites)
{
    for (const int bipolar : {0, 1}) {
        test::Built<ExternalModSource> e;
        e->setSampleRate(44100.0f);
        e->bipolar = bipolar;
        e->setIntensity(0.5f, false);
        e->targetValue = 0.8f;
        e->trigger();
        ASSERT_TRUE(e->settled);
        std::vector<float> out(64, -1.0f);
        e->renderControlAdd(out.data(), 64, 1, true);
        for (const float v : out)
            ASSERT_FLOAT_EQ(v, e->settledControlValue()) << bipolar;
        const Modulator& base = *e;
        EXPECT_EQ(base.settledControlValue(), e->settledControlValue());
        EXPECT_NE(e->settledControlValue(), 0.0f);
    }
}

// With a long smoothing time the float smoother stops short of the ramp by
// more than 1e-5 (each step rounds away); the source settles once it no longer
// moves, instead of being rendered for ever.
TEST(ExternalRender, LongSmoothingSettlesWhenTheSmootherStops)
{
    for (const float time : {250.0f, 1000.0f}) {
        test::Built<ExternalModSource> e;
        e->setSampleRate(48000.0f);
        e->bipolar = 1;
        e->setIntensity(1.0f / 6.0f, false);
        e->smoothingTime = time;
        e->smoothingCoefficient = e->coefficientFor(1);
        e->targetValue = 8191.0f / 8192.0f;
        std::vector<float> out(128);
        int blocks = 0;
        for (; blocks < 4000 && !e->settled; ++blocks)
            e->renderFullRate(out.data(), 128, true);
        ASSERT_TRUE(e->settled) << time;
        EXPECT_LT(blocks * 128, static_cast<int>(time * 48.0f * 4.0f)) << time;
        const double cents = 1200.0 * std::log2(e->settledPitchFactor() / std::exp2(e->targetValue / 6.0));
        EXPECT_LT(std::fabs(cents), 0.1) << time;
        EXPECT_NEAR(out[127], e->settledPitchFactor(), 2e-6f) << "no step when the voice takes the constant";
    }
}

// A negative "delay" from a patch made the coefficient negative and the
// smoother ran away to infinity; it counts as no smoothing.
TEST(ExternalRender, NegativeSmoothingTimeIsNoSmoothing)
{
    for (const float time : {-50.0f, -1e30f, std::nanf("")}) {
        test::Built<ExternalModSource> e;
        e->setSampleRate(44100.0f);
        e->setIntensity(1.0f, false);
        e->smoothingTime = time;
        EXPECT_EQ(e->coefficientFor(32), 1.0f) << time;
        e->targetValue = 1.0f;
        std::vector<float> ctl(16), ratio(512);
        for (int b = 0; b < 20; ++b) {
            e->renderControlAdd(ctl.data(), 512, 32, true);
            e->renderFullRate(ratio.data(), 512, true);
        }
        EXPECT_TRUE(std::isfinite(e->smoothedValue));
        EXPECT_NEAR(ratio[511], 1.99998f, 1e-5f);
    }
}

} // namespace
} // namespace zorvik
