// Render operations of the envelope follower and the step modulator: the
// follower's stages, shared recordings read by any mode, the intensity input,
// the step oscillator, the ratio table and the product-variant gates.
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "Engine/Modulation/ModulatorVariant.h"
#include "Engine/Modulation/StepModulator.h"
#include "ModulationTestSupport.h"

#include "support/AllocationCounter.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace zorvik {
namespace {

/// Renders under another product-variant word for the life of the object.
class Variant {
public:
    explicit Variant(std::int32_t v) { modulator_variant::setForTesting(v); }
    ~Variant() { modulator_variant::setForTesting(0); }
};

void setUpFollower(EnvelopeFollower& f, float depth = 1.0f)
{
    f.setSampleRate(44100.0f);
    f.gain = 1.0f;
    f.setIntensity(depth, false);
}

// ---- envelope follower -----------------------------------------------------------

TEST(FollowerRender, PeakHalvesIn33075FramesAndTheOutputFollows)
{
    test::Built<EnvelopeFollower> f;
    setUpFollower(*f);
    std::vector<float> input(33076, 0.0f);
    input[0] = 1.0f;
    std::vector<float> buf(input.size(), 1.0f);
    f->setInputBuffer(input.data());
    f->renderMultiply(buf.data(), static_cast<std::int32_t>(input.size()));
    EXPECT_NEAR(f->detectorState, std::pow(0.99997904, 33075.0), 1e-3); // float products
    EXPECT_NEAR(f->detectorState, 0.5f, 1e-3f);
    EXPECT_EQ(f->envelope, f->detectorState);
}

TEST(FollowerRender, RiseToAConstantInputAndTheRectifier)
{
    test::Built<EnvelopeFollower> f;
    setUpFollower(*f);
    std::vector<float> input(400, 0.1f), ctl(13);
    f->setInputBuffer(input.data());
    f->renderControlAdd(ctl.data(), 1, 32, true);
    EXPECT_FLOAT_EQ(f->detectorState, 0.1f);
    f->renderControlAdd(ctl.data(), 399, 32, true);
    EXPECT_FLOAT_EQ(f->envelope, 0.1f);
    // The envelope reaches the peak after about 168 frames.
    test::Built<EnvelopeFollower> g;
    setUpFollower(*g);
    g->setInputBuffer(input.data());
    int reached = 0;
    for (; reached < 400 && g->envelope < 0.1f; ++reached)
        g->renderControlAdd(ctl.data(), 1, 32, true);
    EXPECT_NEAR(reached, 168, 2);

    struct Case {
        float input, gain, peak;
    } const cases[] = {{0.8f, 2.0f, 1.0f}, {-0.3f, 1.0f, 0.3f}, {INFINITY, 1.0f, 1.0f}, {-NAN, 1.0f, 1.0f}};
    for (const Case& c : cases) {
        test::Built<EnvelopeFollower> r;
        setUpFollower(*r);
        r->gain = c.gain;
        float in = c.input;
        float out = 0.0f;
        r->setInputBuffer(&in);
        r->renderControlAdd(&out, 1, 32, true);
        EXPECT_FLOAT_EQ(r->detectorState, c.peak) << c.input;
    }
}

TEST(FollowerRender, ModeOutputs)
{
    std::vector<float> ones(512, 1.0f);
    test::Built<EnvelopeFollower> f;
    setUpFollower(*f);
    f->detectorState = f->envelope = 1.0f;
    std::vector<float> gain(512, 1.0f), ratio(512), add(16, 0.25f);
    f->setInputBuffer(ones.data());
    f->renderMultiply(gain.data(), 512);
    EXPECT_EQ(gain[100], 0.0f); // E = 1 silences
    f->setInputBuffer(ones.data());
    f->renderFullRate(ratio.data(), 512, true);
    EXPECT_NEAR(ratio[0], 1.99998f, 1e-5f);
    f->setInputBuffer(ones.data());
    f->renderControlAdd(add.data(), 512, 32, false);
    EXPECT_EQ(add, std::vector<float>(16, 1.25f));
    // E = 0: factor 1 and ratio exactly 1; unipolar gain is depth x (1 - E).
    f->trigger();
    std::vector<float> silence(512, 0.0f);
    f->setInputBuffer(silence.data());
    f->renderFullRate(ratio.data(), 512, true);
    EXPECT_EQ(ratio[511], 1.0f);
    f->inverted = true;
    f->setIntensity(0.5f, false);
    std::vector<float> g2(8, 1.0f);
    f->setInputBuffer(silence.data());
    f->renderMultiply(g2.data(), 8);
    EXPECT_FLOAT_EQ(g2[0], 0.5f);
}

// A linked follower computes once per chunk; every later render reads the
// recording. The recording holds one value per frame whichever mode made
// it, so a control-rate writer and a per-frame reader (or the reverse)
// see the same envelope as an unlinked follower would.
TEST(FollowerRender, RecordingsServeEveryModeOrder)
{
    std::vector<float> input(512);
    for (int i = 0; i < 512; ++i)
        input[i] = 0.9f * std::sin(i * 0.05f) * (i < 300 ? 1.0f : 0.1f);
    // Reference values per frame from an unlinked follower.
    test::Built<EnvelopeFollower> ref;
    setUpFollower(*ref);
    std::vector<float> expectGain(512, 1.0f);
    ref->setInputBuffer(input.data());
    ref->renderMultiply(expectGain.data(), 512);

    for (const bool controlFirst : {true, false}) {
        test::Built<EnvelopeFollower> f;
        setUpFollower(*f);
        f->syncMode = kSyncOwn;
        f->multiTarget = true;
        f->markBlockStart();
        f->linkSync(0);
        std::vector<float> ctl(16), gain(512, 1.0f), ctl2(16);
        f->setInputBuffer(input.data());
        if (controlFirst) {
            f->renderControlCombine(ctl.data(), 512, 32, true);
            f->setInputBuffer(input.data());
            f->renderMultiply(gain.data(), 512);
        } else {
            f->renderMultiply(gain.data(), 512);
            f->setInputBuffer(input.data());
            f->renderControlCombine(ctl.data(), 512, 32, true);
        }
        EXPECT_EQ(gain, expectGain) << controlFirst;
        for (int j = 0; j < 16; ++j)
            EXPECT_NEAR(ctl[j], 1.0f - expectGain[j * 32], 1e-6f) << j;
        EXPECT_EQ(f->envelope, ref->envelope);
    }
}

TEST(FollowerRender, IntensityInputRulesAndRestore)
{
    struct Case {
        bool scale;
        float depthAfter;
    } const cases[] = {{false, 0.75f}, {true, 0.25f}};
    for (const Case& c : cases) {
        test::Built<EnvelopeFollower> f;
        setUpFollower(*f, 0.5f);
        float input[64] = {};
        float m[2] = {0.5f, 0.5f};
        f->intensityControl = m;
        f->linearIntensityControl = c.scale;
        f->setInputBuffer(input);
        std::vector<float> gain(64, 1.0f);
        f->renderMultiply(gain.data(), 64);
        EXPECT_FLOAT_EQ(f->depth, c.depthAfter);
        EXPECT_EQ(f->intensity, 0.5f);
        EXPECT_EQ(f->controlCounter, 64);
    }
}

// Under variant 4 the follower renders nothing; a first writer still writes
// the neutral value so the caller never reads a stale buffer.
TEST(FollowerRender, VariantFourGateLeavesNeutralValues)
{
    const Variant variant(4);
    test::Built<EnvelopeFollower> f;
    setUpFollower(*f);
    f->detectorState = f->envelope = 0.5f;
    std::vector<float> input(64, 1.0f), gain(64, 0.3f), ratio(64, 7.0f), ctl(2, 7.0f), add(2, 7.0f);
    f->setInputBuffer(input.data());
    f->renderMultiply(gain.data(), 64);
    f->renderFullRate(ratio.data(), 64, true);
    f->renderControlCombine(ctl.data(), 64, 32, true);
    f->renderControlAdd(add.data(), 64, 32, true);
    EXPECT_EQ(gain, std::vector<float>(64, 0.3f));
    EXPECT_EQ(ratio, std::vector<float>(64, 1.0f));
    EXPECT_EQ(ctl, std::vector<float>(2, 0.0f));
    EXPECT_EQ(add, std::vector<float>(2, 0.0f));
    std::vector<float> kept(64, 7.0f);
    f->renderFullRate(kept.data(), 64, false);
    EXPECT_EQ(kept, std::vector<float>(64, 7.0f));
    EXPECT_EQ(f->envelope, 0.5f);
    // The per-frame ratio is not gated.
    EXPECT_GT(f->ratioAt(0), 1.0);
    EXPECT_GT(f->envelope, 0.5f);
}

// ---- step modulator ------------------------------------------------------------

void setUpSteps(StepModulator& s, std::initializer_list<float> values, float rate = 4.0f)
{
    s.setSampleRate(44100.0f);
    s.setNumSteps(static_cast<std::int32_t>(values.size()));
    s.setSingleTrigger(false);
    s.setFrequency(rate);
    s.setIntensity(1.0f, false);
    int i = 0;
    for (float v : values)
        s.setStepValue(i++, v);
}

TEST(StepRender, EightStepsWrapWithoutDrift)
{
    const Variant variant(1);
    test::Built<StepModulator> s;
    setUpSteps(*s, {0, 1, 0, 1, 0, 1, 0, 1});
    ASSERT_EQ(s->increment, 6086u);
    std::vector<float> add(32);
    const std::int64_t frames = 1000000 - 1000000 % 512;
    for (std::int64_t done = 0; done < frames; done += 512)
        s->renderControlAdd(add.data(), 512, 32, true);
    // The phase is exactly the sum of the increments modulo eight steps.
    const std::uint64_t expected = (static_cast<std::uint64_t>(frames) * 6086u) % (8ull << 26);
    EXPECT_EQ(s->stepPhase, expected);
}

// The oscillator against the frame-by-frame rule, through wraps, a single run,
// a lowered step count and a rate change between calls.
TEST(StepRender, OscillatorMatchesTheFrameByFrameRule)
{
    const Variant variant(1);
    struct Reference {
        std::uint32_t phase = 0, inc = 0, loop = 0;
        std::uint32_t masks[33] = {};
        float values[32] = {};
        float value = 0.0f;
        float step()
        {
            const std::uint32_t i = phase >> 26;
            phase &= masks[i];
            const std::uint32_t s = phase >> 26;
            value = value + (values[s] - value) * 0.015f;
            const std::uint32_t t = (masks[s + 1] >> 31) != 0 ? 0xFFFFFFFFu : 0u;
            phase += inc & (t | loop);
            return value;
        }
        void take(const StepModulator& m)
        {
            std::memcpy(masks, m.stepMasks, sizeof masks);
            std::memcpy(values, m.stepValues, sizeof values);
            inc = m.increment;
            loop = m.repeatMask;
        }
    };
    // The step walk is exact; the smoothing is not: a fused multiply-add
    // (the vectorised path, or a compiler contracting the plain one) rounds
    // value + d * 0.015 once where the rule rounds twice. Per frame the two
    // differ by at most half a unit of |d * 0.015| <= 0.03 and one unit of
    // |value| <= 1; the recursion keeps 0.985 of an earlier difference, so
    // the sum stays below (2^-24 * 0.03 + 2^-23) / 0.015.
    const float kSmoothingBound = static_cast<float>((std::ldexp(0.03, -24) + std::ldexp(1.0, -23)) / 0.015);
    test::Built<StepModulator> s;
    setUpSteps(*s, {0.0f, 1.0f, -1.0f, 0.5f, 0.25f, -0.75f}, 300.0f);
    Reference ref;
    ref.take(*s);
    std::vector<float> out(512);
    const struct Call {
        std::int32_t frames;
        int change; // 0 none, 1 fewer steps, 2 single run, 3 faster, 4 looping again
    } calls[] = {{512, 0}, {100, 1}, {512, 0}, {333, 3}, {512, 2}, {512, 0}, {512, 4}, {7, 0}, {512, 0}};
    for (const Call& c : calls) {
        if (c.change == 1)
            s->setNumSteps(3);
        else if (c.change == 2)
            s->setSingleTrigger(true);
        else if (c.change == 3)
            s->setFrequency(2000.0f);
        else if (c.change == 4)
            s->setSingleTrigger(false);
        ref.take(*s);
        s->renderControlAdd(out.data(), c.frames, 1, true);
        for (std::int32_t i = 0; i < c.frames; ++i)
            ASSERT_NEAR(out[static_cast<std::size_t>(i)], ref.step(), kSmoothingBound)
                << "frame " << i << " change " << c.change;
        ASSERT_EQ(s->stepPhase, ref.phase);
    }
}

TEST(StepRender, GlideTowardANewStepValue)
{
    const Variant variant(1);
    test::Built<StepModulator> s;
    setUpSteps(*s, {1.0f}, 1.0f);
    struct Point {
        int frames;
        float value;
    } const points[] = {{1, 0.015f}, {46, 0.501f}, {153, 0.900f}, {305, 0.990f}};
    std::vector<float> ratio(1);
    int done = 0;
    for (const Point& p : points) {
        for (; done < p.frames; ++done)
            s->renderFullRate(ratio.data(), 1, true);
        EXPECT_NEAR(s->stepValue, p.value, 0.0015f) << p.frames;
    }
}

TEST(StepRender, SingleRunStopsOnTheLastStepAndTriggerRestarts)
{
    const Variant variant(1);
    test::Built<StepModulator> s;
    setUpSteps(*s, {0.0f, -1.0f, 1.0f}, 100.0f);
    s->setSingleTrigger(true);
    std::vector<float> add(16);
    for (int b = 0; b < 10; ++b)
        s->renderControlAdd(add.data(), 512, 32, true);
    EXPECT_EQ(s->stepPhase >> 26, 2u);
    EXPECT_NEAR(add[15], 1.0f, 1e-4f);
    const std::uint32_t stopped = s->stepPhase;
    s->renderControlAdd(add.data(), 512, 32, true);
    EXPECT_EQ(s->stepPhase, stopped);
    s->trigger();
    s->renderControlAdd(add.data(), 32, 32, true);
    EXPECT_EQ(s->stepPhase >> 26, 0u);
    EXPECT_LT(add[0], 1.0f);

    // 32 steps wrap at 2^31; one step stays on step 0.
    test::Built<StepModulator> all;
    all->setSampleRate(44100.0f);
    all->setNumSteps(32);
    all->setSingleTrigger(false);
    all->increment = 0x03FFFFFF;
    all->stepPhase = 0x80000000u - 0x03FFFFFFu;
    all->renderControlAdd(add.data(), 2, 32, true);
    EXPECT_LT(all->stepPhase, 0x04000000u);
    test::Built<StepModulator> one;
    setUpSteps(*one, {0.7f}, 200.0f);
    for (int b = 0; b < 20; ++b)
        one->renderControlAdd(add.data(), 512, 32, true);
    EXPECT_NEAR(one->stepValue, 0.7f, 1e-5f);
    EXPECT_LE(one->stepPhase >> 26, 1u);
}

TEST(StepRender, OutputRulesAtIntensityOne)
{
    const Variant variant(1);
    struct Case {
        float step, gain, screen, add, ratio;
    } const cases[] = {{-1.0f, 0.0f, 0.0f, -1.0f, 0.50001f}, {1.0f, 1.0f, 1.0f, 1.0f, 1.99998f},
        {0.0f, 0.5f, 0.5f, 0.0f, 1.0f}};
    for (const Case& c : cases) {
        test::Built<StepModulator> s;
        setUpSteps(*s, {c.step});
        s->stepValue = c.step; // already arrived
        std::vector<float> gain(4, 1.0f), screen(1), add(1), ratio(4);
        s->renderMultiply(gain.data(), 4);
        s->renderControlCombine(screen.data(), 4, 32, true);
        s->renderControlAdd(add.data(), 4, 32, true);
        s->renderFullRate(ratio.data(), 4, true);
        EXPECT_NEAR(gain[3], c.gain, 1e-6f) << c.step;
        EXPECT_NEAR(screen[0], c.screen, 1e-6f) << c.step;
        EXPECT_NEAR(add[0], c.add, 1e-6f) << c.step;
        EXPECT_NEAR(ratio[3], c.ratio, 1e-5f) << c.step;
    }
    // A product inside (-1e-5, 1e-5) is exactly 1: a multiplied buffer keeps its bits.
    test::Built<StepModulator> s;
    setUpSteps(*s, {0.000001f});
    s->stepValue = 0.000001f;
    std::vector<float> out(4, 0.3f);
    s->renderFullRate(out.data(), 4, false);
    EXPECT_EQ(out, std::vector<float>(4, 0.3f));
}

TEST(StepRender, RatioTablePathGlidesBetweenFactors)
{
    const Variant variant(1);
    test::Built<StepModulator> s;
    s->setSampleRate(44100.0f);
    s->setNumSteps(2);
    s->setFrequency(1.0f);
    s->setPitchIntensity(1.0f);
    s->setPitchStepValue(0, 1.0f);
    s->setPitchStepValue(1, -1.0f);
    ASSERT_TRUE(s->pitchTableValid);
    s->stepValue = 2.0f; // arrived at the factor of step 0
    std::vector<float> out(4);
    s->renderFullRate(out.data(), 4, true);
    EXPECT_FLOAT_EQ(out[3], 2.0f); // the factor itself is the ratio
    // With an intensity input the value glides between step values through R.
    float m[1] = {0.0f};
    s->intensityControl = m;
    s->stepValue = 1.0f;
    s->renderFullRate(out.data(), 4, true);
    EXPECT_NEAR(out[3], 1.99998f, 1e-4f); // R(1 x 0.5 x 2 ln 2), not the factor 2 as a value
    s->intensityControl = nullptr;
}

// Factors exist only for a single pitch routing. A single routing to another
// ratio target (setIntensity + setStepValue) used to glide toward factors of
// 0 in a new modulator: a ratio of 0 stalls playback and divides by zero.
TEST(StepRender, RatioWithoutPitchFactorsUsesThePolynomial)
{
    const Variant variant(1);
    test::Built<StepModulator> s;
    setUpSteps(*s, {1.0f, 0.0f});
    EXPECT_FALSE(s->pitchTableValid);
    s->stepValue = 1.0f;
    std::vector<float> out(64);
    s->renderFullRate(out.data(), 64, true);
    for (float r : out)
        ASSERT_NEAR(r, 1.99998f, 1e-4f);
    // A later setIntensity invalidates factors made for another intensity.
    s->setPitchIntensity(1.0f);
    s->setIntensity(0.5f, false);
    EXPECT_FALSE(s->pitchTableValid);
}

TEST(StepRender, ControlInputsScheduleAndLimits)
{
    const Variant variant(1);
    // Frequency input at or below 0 and at or above 1.
    struct Case {
        float input;
        float hz;
    } const cases[] = {{-5.0f, 0.0104f}, {5.0f, 213.32f}};
    for (const Case& c : cases) {
        test::Built<StepModulator> s;
        setUpSteps(*s, {0.0f, 1.0f});
        float rate[1] = {c.input};
        s->rateControl = rate;
        std::vector<float> gain(32, 1.0f);
        s->renderMultiply(gain.data(), 32);
        const double expect = std::trunc(67108864.0 * c.hz / 44100.0);
        EXPECT_NEAR(static_cast<double>(s->increment), expect, expect * 2e-3 + 1) << c.input;
    }
    // Counter at 5: the first update follows frame 27.
    test::Built<StepModulator> s;
    setUpSteps(*s, {-1.0f});
    s->stepValue = -1.0f;
    s->controlCounter = 5;
    float m[2] = {0.0f, 0.0f};
    s->intensityControl = m;
    s->linearIntensityControl = true; // intensity x m = 0
    std::vector<float> add(64, 0.0f);
    std::vector<float> gain(64, 1.0f);
    s->renderMultiply(gain.data(), 64);
    EXPECT_NEAR(gain[27], 0.0f, 1e-6f); // step -1 at intensity 1: silence
    EXPECT_NEAR(gain[28], 1.0f, 1e-6f); // intensity x 0 from here on
    EXPECT_EQ(s->depth, 0.0f);
    EXPECT_EQ(s->intensity, 1.0f);
    // A control call with stride 32 and count 40 writes two values and moves 40 frames.
    test::Built<StepModulator> c;
    setUpSteps(*c, {0.0f, 1.0f});
    std::vector<float> two(3, 9.0f);
    c->renderControlAdd(two.data(), 40, 32, true);
    EXPECT_NE(two[1], 9.0f);
    EXPECT_EQ(two[2], 9.0f);
    EXPECT_EQ(c->stepPhase, 40u * c->increment);
}

TEST(StepRender, LinkedReadersReplayTheFramesTheyOutput)
{
    const Variant variant(1);
    test::Built<StepModulator> s, ref;
    setUpSteps(*s, {0.0f, 1.0f, -1.0f}, 150.0f);
    setUpSteps(*ref, {0.0f, 1.0f, -1.0f}, 150.0f);
    s->syncMode = kSyncOwn;
    s->multiTarget = true;
    s->markBlockStart();
    s->linkSync(0);
    std::vector<float> ctl(16), gain(512, 1.0f), expect(512, 1.0f);
    s->renderControlAdd(ctl.data(), 512, 32, true);
    s->renderMultiply(gain.data(), 512);
    ref->renderMultiply(expect.data(), 512);
    EXPECT_EQ(gain, expect);
    EXPECT_EQ(s->stepPhase, ref->stepPhase);
}

// In this program's variant (0), and in 4, nothing renders; a first writer
// still leaves the neutral value: the caller counts the call as the buffer's
// first writer and would otherwise read what an earlier chunk left there.
TEST(StepRender, ProductVariantGateWritesOnlyNeutralValues)
{
    for (const std::int32_t v : {0, 4}) {
        const Variant variant(v);
        test::Built<StepModulator> s;
        setUpSteps(*s, {1.0f, -1.0f});
        s->stepValue = 0.4f;
        s->controlCounter = 3;
        std::vector<float> gain(64, 0.3f), ratio(64, 7.0f), ctl(2, 7.0f), add(2, 7.0f), kept(64, 7.0f);
        const StereoBuffers pair{gain.data(), gain.data()};
        s->renderMultiply(gain.data(), 64);
        s->renderMultiplyStereo(&pair, 64);
        s->renderFullRate(ratio.data(), 64, true);
        s->renderFullRate(kept.data(), 64, false);
        s->renderControlCombine(ctl.data(), 64, 32, true);
        s->renderControlAdd(add.data(), 64, 32, true);
        EXPECT_EQ(gain, std::vector<float>(64, 0.3f)) << v;
        EXPECT_EQ(kept, std::vector<float>(64, 7.0f)) << v;
        EXPECT_EQ(ratio, std::vector<float>(64, 1.0f)) << v;
        EXPECT_EQ(ctl, std::vector<float>(2, 0.0f)) << v;
        EXPECT_EQ(add, std::vector<float>(2, 0.0f)) << v;
        EXPECT_EQ(s->stepPhase, 0u);
        EXPECT_EQ(s->stepValue, 0.4f);
        EXPECT_EQ(s->controlCounter, 3);
    }
    EXPECT_EQ(modulator_variant::current(), 0);
}

// Step counts and phases from outside never index past the mask table.
TEST(StepRender, HostileCountsPhasesAndRatesStayInTheTable)
{
    const Variant variant(1);
    test::Built<StepModulator> s;
    setUpSteps(*s, {0.5f, 1.0f});
    s->setNumSteps(40);
    EXPECT_EQ(s->numSteps, 32);
    s->setNumSteps(-3);
    EXPECT_EQ(s->numSteps, 1);
    s->setFrequency(1e12f);
    EXPECT_LT(s->increment, 0x04000000u);
    std::vector<float> out(512);
    for (const std::uint32_t phase : {0xFFFFFFFFu, 0x84000000u, 0x7FFFFFFFu}) {
        s->stepPhase = phase;
        s->increment = 0xFFFFFFFFu; // a damaged copy
        s->renderFullRate(out.data(), 512, true);
        for (float r : out)
            ASSERT_TRUE(std::isfinite(r));
    }
}

// The audio-thread paths allocate nothing, with inputs bound and linked.
TEST(SourceRender, OpenVariantRendersAllocateNothing)
{
    const Variant variant(1);
    test::Built<StepModulator> s;
    setUpSteps(*s, {0.0f, 1.0f, -1.0f});
    test::Built<EnvelopeFollower> f;
    setUpFollower(*f);
    std::vector<float> input(512, 0.3f), a(512, 1.0f), b(512, 1.0f), c(16), m(16, 0.5f), r(16, 0.1f);
    const StereoBuffers pair{a.data(), b.data()};
    s->intensityControl = m.data();
    s->rateControl = r.data();
    f->intensityControl = m.data();
    testsupport::startCountingAllocations();
    for (Modulator* x : {static_cast<Modulator*>(s.get()), static_cast<Modulator*>(f.get())}) {
        for (const bool linked : {false, true}) {
            x->syncMode = linked ? kSyncOwn : kSyncFree;
            x->multiTarget = linked;
            x->markBlockStart();
            x->linkSync(0);
            x->setInputBuffer(input.data());
            x->renderMultiply(a.data(), 512);
            x->setInputBuffer(input.data());
            x->renderMultiplyStereo(&pair, 512);
            x->setInputBuffer(input.data());
            x->renderControlCombine(c.data(), 512, 32, true);
            x->setInputBuffer(input.data());
            x->renderControlAdd(c.data(), 512, 32, false);
            x->setInputBuffer(input.data());
            x->renderFullRate(a.data(), 512, true);
        }
    }
    (void)f->ratioAt(3);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
}

// The portable and the fused multiply-add kernels agree within float rounding.
TEST(SourceRender, PortableAndFmaKernelsAgree)
{
    if (!modulatorFmaAvailable())
        GTEST_SKIP() << "no fused multiply-add on this processor";
    const Variant variant(1);
    std::vector<float> input(2048);
    for (int i = 0; i < 2048; ++i)
        input[i] = std::sin(i * 0.01f) * (i % 700 < 350 ? 1.0f : 0.05f);
    std::vector<float> results[2];
    const bool wasFma = modulatorFmaEnabled();
    for (const bool fma : {false, true}) {
        setModulatorFmaEnabled(fma);
        test::Built<StepModulator> s;
        setUpSteps(*s, {0.0f, 1.0f, -0.5f}, 40.0f);
        test::Built<EnvelopeFollower> f;
        setUpFollower(*f);
        std::vector<float>& r = results[fma ? 1 : 0];
        for (int b = 0; b < 4; ++b) {
            std::vector<float> ratio(512), ctl(16), gain(512, 1.0f);
            s->renderFullRate(ratio.data(), 512, true);
            s->renderControlCombine(ctl.data(), 512, 32, true);
            f->setInputBuffer(input.data() + b * 512);
            f->renderMultiply(gain.data(), 512);
            r.insert(r.end(), ratio.begin(), ratio.end());
            r.insert(r.end(), ctl.begin(), ctl.end());
            r.insert(r.end(), gain.begin(), gain.end());
            // The follower's single-frame ratio, as a voice loop steps it.
            for (int k = 0; k < 64; ++k) {
                f->setInputBuffer(input.data() + b * 512 + k * 8);
                r.push_back(static_cast<float>(f->ratioAt(k)));
            }
        }
    }
    setModulatorFmaEnabled(wasFma);
    ASSERT_EQ(results[0].size(), results[1].size());
    for (std::size_t i = 0; i < results[0].size(); ++i)
        ASSERT_NEAR(results[0][i], results[1][i], 1e-5f) << i;
}

} // namespace
} // namespace zorvik
