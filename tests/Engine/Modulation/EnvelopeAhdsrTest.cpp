#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/ModulationDisplay.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "ModulationTestSupport.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace zorvik {
namespace {

using test::Built;
using test::forEachRenderPath;
using Env = EnvelopeAhdsr;

struct Times {
    float attack, hold, decay, sustain, release;
};

// At 1000 Hz one millisecond is one sample, so times read as step counts.
void configure(Env& e, const Times& t, float rate = 1000.0f, int renderStep = 1, float curve = 0.0f)
{
    e.setSampleRate(rate);
    e.setRenderStep(renderStep);
    e.setIntensity(1.0f, false);
    e.setSustain(t.sustain);
    e.setAttackCurve(curve);
    e.setAttackTime(t.attack);
    e.setHoldTime(t.hold);
    e.setDecayTime(t.decay);
    e.setReleaseTime(t.release);
    e.trigger();
}

// Steps spent in each stage 0..4; the note-off comes when sustain is reached.
std::vector<int> stageLengths(Env& e)
{
    std::vector<int> n(5, 0);
    for (int guard = 0; guard < 1000000 && !e.isFinished(); ++guard) {
        if (e.stage == Env::kSustain && !e.released)
            e.release(0);
        ++n[e.stage];
        e.step();
    }
    return n;
}

TEST(EnvelopeAhdsr, StageLengthsAreMStepsForPowersOfTwoElseMPlusOne)
{
    struct Case {
        Times t;
        std::vector<int> expect;
    };
    const Case cases[] = {
        {{64, 128, 256, 0.5f, 64}, {64, 128, 256, 1, 64}},
        {{100, 100, 300, 0.5f, 1000}, {101, 101, 301, 1, 1001}},
        {{0, 0, 0, 0.5f, 10}, {0, 0, 0, 1, 11}},
        // One sample is a whole stage in one step: skipped at the start like 0 ms.
        {{1, 0, 2, 0.5f, 0}, {0, 0, 2, 1, 1}},
    };
    for (const Case& c : cases) {
        Built<Env> e;
        configure(*e, c.t);
        EXPECT_EQ(stageLengths(*e), c.expect)
            << c.t.attack << "/" << c.t.hold << "/" << c.t.decay << "/" << c.t.release;
    }
}

TEST(EnvelopeAhdsr, DecayAndReleaseArriveAtTheirTargets)
{
    Built<Env> e;
    configure(*e, {10, 0, 300, 0.25f, 500});
    std::vector<float> out;
    while (e->stage <= Env::kDecay)
        out.push_back(e->step());
    EXPECT_NEAR(out.back(), 0.25f, 1e-6); // M + 1 steps: last one at the target
    EXPECT_FLOAT_EQ(e->step(), 0.25f); // sustain
    e->release(0);
    float last = 0.0f;
    float first = -1.0f;
    while (e->stage <= Env::kRelease) {
        const bool inRelease = e->stage == Env::kRelease;
        last = e->step();
        if (inRelease && first < 0.0f)
            first = last;
    }
    EXPECT_FLOAT_EQ(first, 0.25f);
    EXPECT_NEAR(last, 0.0f, 1e-6);
    EXPECT_TRUE(e->isFinished());
    EXPECT_FLOAT_EQ(e->step(), 0.0f);
}

TEST(EnvelopeAhdsr, AttackCurveConstants)
{
    struct Case {
        float c;
        double e;
        double ratio;
        double start;
        double scale;
    };
    const Case cases[] = {
        {0.0f, 25.000000000000007, 26.0 / 25.000000000000007, 25.000000000000007, 1.0},
        {-1.0f, 4.9999998736893724e-05, 20001.000505242522, 4.9999998736893724e-05, 1.0},
        {1.0f, 4.9999998736893724e-05, 1.0 / 20001.000505242522, 1.0 + 4.9999998736893724e-05, -1.0},
        {-0.5f, 0.03535533861275187, (1.0 + 0.03535533861275187) / 0.03535533861275187, 0.03535533861275187,
            1.0},
        {0.5f, 0.03535533861275187, 0.03535533861275187 / 1.03535533861275187, 1.03535533861275187, -1.0},
    };
    for (const Case& c : cases) {
        Built<Env> e;
        e->setSampleRate(1000.0f);
        e->setAttackCurve(c.c);
        EXPECT_NEAR(e->attackRatio / c.ratio, 1.0, 1e-12) << c.c;
        EXPECT_NEAR(e->attackStart / c.start, 1.0, 1e-12) << c.c;
        EXPECT_DOUBLE_EQ(e->attackScale, c.scale);
        EXPECT_NEAR(e->attackOffset, c.c <= 0.0f ? 0.075 - c.e : (1.0 + c.e) - 0.075, 1e-12);
    }
    Built<Env> straight;
    straight->setSampleRate(1000.0f);
    straight->setAttackCurve(0.0f);
    EXPECT_NEAR(straight->attackRatio, 1.04, 1e-12);

    // Every curve rises from 0 to 1 over the attack.
    for (float c : {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}) {
        Built<Env> e;
        configure(*e, {256, 0, 10, 0.5f, 10}, 1000.0f, 1, c);
        const float first = e->step();
        float last = first;
        while (e->stage == Env::kAttack)
            last = e->step();
        EXPECT_NEAR(first, 0.0f, 1e-5) << c;
        EXPECT_NEAR(last, 1.0f, 0.05) << c; // a power-of-two attack hands over one step early
        EXPECT_NEAR(e->step(), 1.0f, 1e-6) << c; // hold
    }
}

TEST(EnvelopeAhdsr, ZeroLengthStages)
{
    Built<Env> all;
    configure(*all, {0, 0, 0, 0.4f, 10});
    EXPECT_EQ(all->stage, Env::kSustain);
    EXPECT_FLOAT_EQ(all->step(), 0.4f);

    Built<Env> hold;
    configure(*hold, {3, 0, 5, 0.4f, 10});
    std::vector<float> out;
    std::vector<int> stages;
    for (int i = 0; i < 6; ++i) {
        stages.push_back(hold->stage);
        out.push_back(hold->step());
    }
    ASSERT_EQ(stages[4], Env::kHold);
    EXPECT_FLOAT_EQ(out[4], 1.0f);
    EXPECT_EQ(stages[5], Env::kDecay);
}

TEST(EnvelopeAhdsr, NegativeOrUndefinedTimesCountAsZero)
{
    for (float bad : {-5.0f, -1e30f, NAN}) {
        Built<Env> e;
        configure(*e, {bad, bad, bad, 0.5f, bad});
        EXPECT_EQ(e->stepIncrement[Env::kAttack], Env::kWholeStage);
        EXPECT_EQ(e->stepIncrement[Env::kDecay], Env::kWholeStage);
        EXPECT_EQ(e->stepIncrement[Env::kRelease], Env::kWholeStage);
        EXPECT_GE(e->attackTime, 0.0f);
        EXPECT_EQ(e->stage, Env::kSustain);
    }
    Built<Env> huge;
    configure(*huge, {1e30f, 0, 0, 0.5f, 0}, 192000.0f);
    EXPECT_GE(huge->stepIncrement[Env::kAttack], 1u);
    Built<Env> step0;
    step0->setRenderStep(0);
    EXPECT_EQ(step0->renderStep, 1);
}

// The setters change what the next trigger starts from, never the running
// curve: the group's object is edited while voices copy it, and each voice
// triggers its own copy. Edited in the decay, an envelope runs on exactly as
// an unedited twin; triggered again, it runs as one set up with the new values.
TEST(EnvelopeAhdsr, EditsReachTheNextTriggerNotTheRunningCurve)
{
    Built<Env> edited, twin, fresh;
    configure(*edited, {5, 3, 40, 0.5f, 30});
    configure(*twin, {5, 3, 40, 0.5f, 30});
    configure(*fresh, {12, 0, 9, 0.25f, 7}, 1000.0f, 1, 0.4f);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(edited->step(), twin->step()) << i;
    ASSERT_EQ(edited->stage, Env::kDecay);
    edited->setAttackCurve(0.4f);
    edited->setAttackTime(12);
    edited->setHoldTime(0);
    edited->setDecayTime(9);
    edited->setSustain(0.25f);
    edited->setReleaseTime(7);
    for (int i = 0; i < 100; ++i) {
        if (i == 60) {
            edited->release(0);
            twin->release(0);
        }
        ASSERT_EQ(edited->step(), twin->step()) << i;
    }
    edited->trigger();
    std::vector<int> a = stageLengths(*edited), b = stageLengths(*fresh);
    EXPECT_EQ(a, b);
    edited->trigger();
    fresh->trigger();
    for (int i = 0; i < 40; ++i) {
        if (i == 25) {
            edited->release(0);
            fresh->release(0);
        }
        ASSERT_EQ(edited->step(), fresh->step()) << i;
    }
}

TEST(EnvelopeAhdsr, ReleaseDuringSustain)
{
    struct Case {
        std::int32_t frames;
        int sustainSteps;
    };
    // n steps to go: ceil(2^31 / (2^31 div n)) more sustain steps; 0 counts as 1.
    for (const Case& c : {Case{4, 4}, Case{5, 6}, Case{0, 1}, Case{1, 1}}) {
        Built<Env> e;
        configure(*e, {0, 0, 0, 0.3f, 20});
        e->release(c.frames);
        int sustain = 0;
        while (e->stage == Env::kSustain) {
            EXPECT_FLOAT_EQ(e->step(), 0.3f);
            ++sustain;
        }
        EXPECT_EQ(sustain, c.sustainSteps) << c.frames;
        EXPECT_FLOAT_EQ(e->step(), 0.3f); // the release starts from the sustain level
    }
}

TEST(EnvelopeAhdsr, ReleaseDuringAttack)
{
    Built<Env> e, twin;
    const Times t{100, 10, 50, 0.5f, 20};
    configure(*e, t);
    configure(*twin, t);
    std::vector<float> reference;
    for (int i = 0; i < 200; ++i)
        reference.push_back(twin->step());
    for (int i = 0; i < 40; ++i)
        e->step();
    e->release(10);
    EXPECT_TRUE(e->isReleased());
    const float level = e->stages[Env::kRelease].scale;
    EXPECT_NEAR(level, reference[50], 1e-6); // the level the attack reaches at the note-off

    std::vector<float> out;
    std::vector<int> stages;
    while (!e->isFinished()) {
        stages.push_back(e->stage);
        out.push_back(e->step());
    }
    int attackSteps = 0;
    while (stages[attackSteps] == Env::kAttack) {
        EXPECT_FLOAT_EQ(out[attackSteps], reference[40 + attackSteps]);
        ++attackSteps;
    }
    EXPECT_GE(attackSteps, 10);
    EXPECT_LE(attackSteps, 11);
    for (int k = 0; k < 3; ++k) { // hold, decay, sustain: one step each at the level
        EXPECT_EQ(stages[attackSteps + k], Env::kHold + k);
        EXPECT_FLOAT_EQ(out[attackSteps + k], level);
    }
    const int releaseStart = attackSteps + 3;
    EXPECT_EQ(stages[releaseStart], Env::kRelease);
    EXPECT_FLOAT_EQ(out[releaseStart], level);
    EXPECT_EQ(static_cast<int>(out.size()) - releaseStart, 21);
    EXPECT_NEAR(out.back(), 0.0f, 1e-6);
}

TEST(EnvelopeAhdsr, RepeatedOrLateReleaseOnlySetsFlags)
{
    Built<Env> master;
    configure(*master, {10, 0, 10, 0.5f, 10});
    test::VoiceCopy<Env> copy(*master);

    Built<Env> untriggered;
    untriggered->setSampleRate(1000.0f);
    untriggered->release(5);
    EXPECT_TRUE(untriggered->isReleased());
    EXPECT_EQ(untriggered->stage, 0);

    copy->trigger();
    copy->release(3);
    const std::uint32_t shaped = copy->stages[Env::kAttack].increment;
    master->setReleased(false);
    copy->release(7); // second release: only the master's flag
    EXPECT_EQ(copy->stages[Env::kAttack].increment, shaped);
    EXPECT_TRUE(master->isReleased());

    Built<Env> ended;
    configure(*ended, {0, 0, 0, 0.5f, 0});
    ended->release(0);
    while (!ended->isFinished())
        ended->step();
    ended->setReleased(false);
    const std::uint32_t inc = ended->stages[Env::kSustain].increment;
    ended->release(10);
    EXPECT_TRUE(ended->isReleased());
    EXPECT_EQ(ended->stages[Env::kSustain].increment, inc);
}

TEST(EnvelopeAhdsr, NeverReleasedStaysInSustain)
{
    Built<Env> e;
    configure(*e, {5, 5, 5, 0.7f, 5});
    for (int i = 0; i < 100000; ++i)
        e->step();
    EXPECT_EQ(e->stage, Env::kSustain);
    EXPECT_FALSE(e->isFinished());
    EXPECT_FLOAT_EQ(e->step(), 0.7f);
}

TEST(EnvelopeAhdsr, SkipSustain)
{
    Built<Env> before;
    configure(*before, {2, 0, 2, 0.6f, 4});
    before->skipSustain();
    int sustainSteps = 0;
    int releaseSteps = 0;
    for (int i = 0; i < 1000 && !before->isFinished(); ++i) {
        sustainSteps += before->stage == Env::kSustain;
        releaseSteps += before->stage == Env::kRelease;
        before->step();
    }
    EXPECT_TRUE(before->isFinished()); // never released, still passes sustain in one step
    EXPECT_EQ(sustainSteps, 1);
    EXPECT_EQ(releaseSteps, 4);

    Built<Env> after;
    configure(*after, {0, 0, 0, 0.6f, 4});
    after->release(100);
    after->skipSustain();
    after->step();
    EXPECT_EQ(after->stage, Env::kRelease);
}

TEST(EnvelopeAhdsr, RenderOperationValues)
{
    struct Case {
        float intensity;
        bool inverted;
    };
    for (const Case& c : {Case{0.8f, false}, Case{0.5f, true}, Case{-0.6f, false}, Case{-0.6f, true}}) {
        Built<Env> a, b, d, f;
        for (Env* e : {a.get(), b.get(), d.get(), f.get()}) {
            e->inverted = c.inverted;
            configure(*e, {20, 5, 40, 0.4f, 30});
            e->setIntensity(c.intensity, false);
        }
        Built<Env> raw;
        configure(*raw, {20, 5, 40, 0.4f, 30});
        std::vector<float> v(64);
        for (float& x : v)
            x = raw->step();
        std::vector<float> gain(64, 2.0f), combine(64, 0.25f), add(64, 1.0f), factor(64, 3.0f);
        a->renderMultiply(gain.data(), 64);
        b->renderControlCombine(combine.data(), 64, 1, false);
        d->renderControlAdd(add.data(), 64, 1, false);
        f->renderFullRate(factor.data(), 64, false);
        const float depth = a->depth, offset = a->offset;
        // The vectorised paths round v * depth + offset once (fused), the
        // plain ones twice, and may land the envelope's value, made in double,
        // on the neighbouring float: the results agree within a few units in
        // the last place of the terms' size (not of the result, which can be
        // far smaller), in every build type.
        const auto within = [](float terms) { return 4.0f * FLT_EPSILON * terms; };
        for (int i = 0; i < 64; ++i) {
            const float g = v[i] * depth + offset;
            const float terms = std::fabs(v[i] * depth) + std::fabs(offset);
            EXPECT_NEAR(gain[i], 2.0f * g, within(2.0f * terms)) << i;
            EXPECT_NEAR(combine[i], 1.0f - 0.75f * (1.0f - g), within(1.0f + terms)) << i;
            EXPECT_NEAR(add[i], 1.0f + v[i] * depth, within(1.0f + terms)) << i; // no offset
            EXPECT_NEAR(factor[i], 3.0f * std::exp2(v[i] * depth), 3e-4);
        }
    }
}

// Control-rate outputs taken every few frames through every stage, the held
// ones (hold, sustain) included, in chunks that split the stages anywhere:
// each output is the envelope's value at its frame.
TEST(EnvelopeAhdsr, ControlOutputsEveryFewFramesFollowTheSteppedValues)
{
    for (const int step : {1, 3, 8, 32}) {
        SCOPED_TRACE(step);
        Built<Env> e, raw;
        configure(*e, {20, 5, 40, 0.4f, 30});
        configure(*raw, {20, 5, 40, 0.4f, 30});
        const float depth = e->depth, offset = e->offset;
        int frame = 0;
        for (const int chunk : {64, 37, 100, 99, 64, 5}) {
            if (frame >= 300) {
                e->release(0);
                raw->release(0);
            }
            std::vector<float> combine((chunk + step - 1) / step + 1, 0.25f);
            e->renderControlCombine(combine.data(), chunk, step, false);
            for (int i = 0, k = 0; i < chunk; ++i) {
                const float v = raw->step();
                if (i % step != 0)
                    continue;
                const float g = v * depth + offset;
                EXPECT_NEAR(combine[k], 1.0f - 0.75f * (1.0f - g), 4.0f * FLT_EPSILON * 2.0f) << frame + i;
                ++k;
            }
            EXPECT_EQ(combine.back(), 0.25f) << "nothing written past the chunk's outputs";
            frame += chunk;
        }
    }
}

TEST(EnvelopeAhdsr, IntensityRule)
{
    struct Case {
        float x;
        bool inverted;
        float offset;
    };
    for (const Case& c : {Case{0.5f, false, 0.0f}, Case{0.5f, true, 0.5f}, Case{-0.4f, false, 0.4f},
             Case{-0.4f, true, -1.0f}}) {
        Built<Env> e;
        e->inverted = c.inverted;
        e->setIntensity(c.x, false);
        EXPECT_FLOAT_EQ(e->depth, c.x);
        EXPECT_FLOAT_EQ(e->intensity, c.x);
        EXPECT_FLOAT_EQ(e->offset, c.offset);
    }
}

TEST(EnvelopeAhdsr, FullRateIsExactlyOneForTinyExponents)
{
    Built<Env> e;
    configure(*e, {0, 0, 0, 1.0f, 10});
    e->setIntensity(1e-5f, false); // x = 1 * 1e-5 * ln2 < 1e-5
    std::vector<float> f(16, 0.0f);
    e->renderFullRate(f.data(), 16, true);
    for (float x : f)
        EXPECT_EQ(x, 1.0f);
}

TEST(EnvelopeAhdsr, PhaseAndCurrentValue)
{
    Built<Env> e;
    configure(*e, {100, 50, 200, 0.5f, 300});
    for (const auto& [p, s] : {std::pair{0.3, 0}, std::pair{0.77, 2}, std::pair{0.0, 4}, std::pair{0.5, 1}}) {
        ModulatorPosition pos;
        pos.position = p;
        pos.stage = s;
        e->setPhase(&pos);
        ModulatorPosition out;
        e->getPhase(&out);
        EXPECT_EQ(out.stage, s);
        EXPECT_DOUBLE_EQ(out.position, std::trunc(p * 2147483648.0) / 2147483648.0);
        e->setIntensity(0.5f, false);
        e->inverted = true;
        e->setIntensity(0.5f, false);
        const float expect = e->currentValue();
        EXPECT_FLOAT_EQ(e->step() * 0.5f + 0.5f, expect);
        e->inverted = false;
    }
    ModulatorPosition bad;
    bad.stage = 99;
    bad.position = 7.0;
    e->setPhase(&bad);
    EXPECT_EQ(e->stage, Env::kEnd);
    EXPECT_LT(e->phase, Env::kWholeStage);
}

TEST(EnvelopeAhdsr, StoreDisplayState)
{
    Built<Env> e;
    configure(*e, {12, 3, 400, 0.45f, 800});
    ModulationDisplayState display;
    e->storeDisplayState(&display, 5);
    EXPECT_FLOAT_EQ(display.ahdsr[5].attack, 12.0f);
    EXPECT_FLOAT_EQ(display.ahdsr[5].hold, 3.0f);
    EXPECT_FLOAT_EQ(display.ahdsr[5].decay, 400.0f);
    EXPECT_FLOAT_EQ(display.ahdsr[5].sustain, 0.45f);
    EXPECT_FLOAT_EQ(display.ahdsr[5].release, 800.0f);
    EXPECT_EQ(display.ahdsr[5].changed, 1);
    e->storeDisplayState(&display, 16);
    e->storeDisplayState(&display, -1);
    e->storeDisplayState(nullptr, 0);
    EXPECT_EQ(display.ahdsr[0].changed, 0);
}

// ---- control-rate timing ------------------------------------------------------

struct Snapshot {
    int stage;
    std::uint32_t phase;
    double value;
    bool operator==(const Snapshot&) const = default;
};

struct ChunkRun {
    std::map<long, int> stepStage; // stage that the step at this frame uses (frame-by-frame run)
    std::map<long, Snapshot> atChunkEnd;
    std::map<long, float> valueAt; // absolute frame of each control value
};

// Renders `total` frames in chunks of `chunk` with one control-rate routing
// (step 32), the note-off at absolute frame `noteOff`.
ChunkRun renderInChunks(int chunk, long total, long noteOff)
{
    Built<Env> e;
    configure(*e, {10, 5, 50, 0.5f, 30}, 44100.0f, 32, -0.3f);
    ChunkRun run;
    std::vector<float> control(kModulatorChunkFrames / 32 + 1);
    for (long start = 0; start < total; start += chunk) {
        const int n = static_cast<int>(std::min<long>(chunk, total - start));
        if (noteOff >= start && noteOff < start + n)
            e->release(static_cast<std::int32_t>(noteOff - start));
        if (chunk == 1 && e->gridFrames == 0)
            run.stepStage[start] = e->stage;
        e->renderControlAdd(control.data(), n, 32, true);
        for (int k = 0; k * 32 < n; ++k)
            run.valueAt[start + k * 32] = control[k];
        run.atChunkEnd[start + n] = {e->stage, e->phase, e->stages[e->stage].value};
    }
    return run;
}

TEST(EnvelopeAhdsr, ControlRateTimingDoesNotDependOnChunkSize)
{
    for (long noteOff : {300L, 8010L}) {
        const long total = 12000;
        const ChunkRun reference = renderInChunks(1, total, noteOff);
        std::vector<long> changes;
        int last = 0;
        for (const auto& [frame, stage] : reference.stepStage) {
            if (stage != last)
                changes.push_back(frame);
            last = stage;
        }
        ASSERT_GE(changes.size(), 4u);
        for (int chunk : {32, 100, 441, 512}) {
            const ChunkRun r = renderInChunks(chunk, total, noteOff);
            for (const auto& [frame, snap] : r.atChunkEnd)
                ASSERT_EQ(snap, reference.atChunkEnd.at(frame)) << "chunk " << chunk << " frame " << frame;
            for (const auto& [frame, v] : r.valueAt)
                ASSERT_EQ(v, reference.valueAt.at(frame)) << "chunk " << chunk << " frame " << frame;
        }
        std::printf("note-off at frame %ld: hold, decay, sustain, release, end start at frames", noteOff);
        for (long f : changes)
            std::printf(" %ld", f);
        std::printf("\n");
    }
}

TEST(EnvelopeAhdsr, HundredFramesAdvanceAControlRateEnvelopeByHundred)
{
    Built<Env> e, ref;
    configure(*e, {0, 0, 1000, 0.2f, 100}, 44100.0f, 32);
    configure(*ref, {0, 0, 1000, 0.2f, 100}, 44100.0f, 32);
    std::vector<float> control(4);
    for (int i = 0; i < 32; ++i)
        e->renderControlAdd(control.data(), 100, 32, true);
    // 3200 frames: exactly 100 steps of 32.
    for (int i = 0; i < 100; ++i)
        ref->step();
    EXPECT_EQ(e->phase, ref->phase);
    EXPECT_EQ(e->stage, ref->stage);
    EXPECT_EQ(e->gridFrames, 0);
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

// The per-frame render takes its values from powers of the stage multiplier
// (one multiplication of the running value per block of steps) where step()
// multiplies once per step. Both are double products of the same multiplier,
// so they part by a few double roundings per block: far below one float ulp of
// the output, and still so after 10^7 frames of one stage. The bound held at
// every frame is 1e-5 relative to the value (1e-6 absolute near 0).
TEST(EnvelopeAhdsr, BlockedRenderStaysWithinBoundOfSteppingOverTenMillionFrames)
{
    struct Case {
        Times t;
        long noteOff;
        long frames;
    };
    const Case cases[] = {
        {{5000, 0, 1.0e7f, 0.3f, 1000}, -1, 10000000L}, // one decay of 10^7 steps
        {{100, 100, 200, 0.5f, 1.0e7f}, 1000, 10000000L}, // one release of 10^7 steps
        {{300, 20, 700, 0.25f, 900}, 5000, 8000L}, // every stage, short
    };
    for (const Case& c : cases) {
        Built<Env> rendered, stepped;
        configure(*rendered, c.t, 1000.0f, 1, -0.4f);
        configure(*stepped, c.t, 1000.0f, 1, -0.4f);
        std::vector<float> out(4093);
        double worst = 0.0, worstLate = 0.0;
        auto compare = [&](long start, int from, int to) {
            for (int i = from; i < to; ++i) {
                const float expect = stepped->step();
                const double d = std::fabs(static_cast<double>(out[i]) - expect)
                    / std::max(std::fabs(static_cast<double>(expect)), 0.1);
                worst = std::max(worst, d);
                if (start + i >= c.frames * 9 / 10)
                    worstLate = std::max(worstLate, d);
            }
        };
        for (long start = 0; start < c.frames; start += static_cast<long>(out.size())) {
            const int n = static_cast<int>(std::min<long>(static_cast<long>(out.size()), c.frames - start));
            int from = 0;
            if (c.noteOff >= start && c.noteOff < start + n) {
                // Split the chunk at the note-off so that both see it at the same step.
                from = static_cast<int>(c.noteOff - start);
                rendered->renderControlAdd(out.data(), from, 1, true);
                compare(start, 0, from);
                rendered->release(0);
                stepped->release(0);
            }
            rendered->renderControlAdd(out.data() + from, n - from, 1, true);
            compare(start, from, n);
            ASSERT_LE(worst, 1e-5) << "chunk at frame " << start;
        }
        EXPECT_EQ(rendered->stage, stepped->stage);
        EXPECT_EQ(rendered->phase, stepped->phase);
        std::printf("%ld frames: worst relative difference %.3g, in the last tenth %.3g\n", c.frames, worst,
            worstLate);
    }
}

// The value kernel of the fused multiply-add path against the portable one.
TEST(EnvelopeAhdsr, FusedAndPortableRenderAgree)
{
    if (!modulatorFmaAvailable())
        GTEST_SKIP() << "no fused multiply-add on this processor";
    const bool saved = modulatorFmaEnabled();
    Built<Env> a, b;
    configure(*a, {300, 20, 5000, 0.25f, 900}, 1000.0f, 1, 0.3f);
    configure(*b, {300, 20, 5000, 0.25f, 900}, 1000.0f, 1, 0.3f);
    std::vector<float> x(512, 1.0f), y(512, 1.0f);
    double worst = 0.0;
    for (int round = 0; round < 20; ++round) {
        if (round == 12) {
            a->release(100);
            b->release(100);
        }
        std::fill(x.begin(), x.end(), 1.0f);
        std::fill(y.begin(), y.end(), 1.0f);
        setModulatorFmaEnabled(false);
        a->renderMultiply(x.data(), 512);
        setModulatorFmaEnabled(true);
        b->renderMultiply(y.data(), 512);
        for (int i = 0; i < 512; ++i)
            worst = std::max(worst, std::fabs(static_cast<double>(x[i]) - y[i]));
    }
    setModulatorFmaEnabled(saved);
    EXPECT_LE(worst, 1e-6);
    EXPECT_EQ(a->stage, b->stage);
}

// The fused path sums the values of slowly changing blocks in float. Each
// value stays the float nearest the stepped double value or its neighbour
// (or within 1e-9 where a release crosses 0 and the double value itself is
// that coarse), and nearly all are the nearest: on slow decays and releases,
// the settled sustain, strongly curved attacks (values near 26 mapped to
// 0..1) and the tail of a release towards 0.
TEST(EnvelopeAhdsr, FusedValuesAreTheNearestFloatOrItsNeighbour)
{
    if (!modulatorFmaAvailable())
        GTEST_SKIP() << "no fused multiply-add on this processor";
    const bool saved = modulatorFmaEnabled();
    setModulatorFmaEnabled(true);
    struct Case {
        Times t;
        float curve;
        long noteOff;
        long frames;
    };
    const Case cases[] = {
        {{5, 0, 20000, 0.5f, 300}, -0.4f, -1, 300000L}, // slow decay into the sustain
        {{3000, 100, 800, 0.3f, 300}, 0.0f, -1, 250000L}, // long attack, start ratio 25
        {{3000, 0, 800, 0.3f, 300}, 0.6f, -1, 200000L}, // long attack curved the other way
        {{5, 0, 100, 0.8f, 4000}, -0.4f, 20000, 240000L}, // slow release down to 0
    };
    for (const Case& c : cases) {
        Built<Env> rendered, stepped, stereo;
        configure(*rendered, c.t, 48000.0f, 1, c.curve);
        configure(*stepped, c.t, 48000.0f, 1, c.curve);
        configure(*stereo, c.t, 48000.0f, 1, c.curve);
        std::vector<float> out(512), left(512), right(512);
        long frames = 0, nearest = 0, beyond = 0, stereoApart = 0;
        // The stereo gain takes the same values: left = e, right = 3 e.
        auto gains = [&](int from, int to) {
            std::fill(left.begin() + from, left.begin() + to, 1.0f);
            std::fill(right.begin() + from, right.begin() + to, 3.0f);
            StereoBuffers pair{left.data() + from, right.data() + from};
            stereo->renderMultiplyStereo(&pair, to - from);
            for (int i = from; i < to; ++i)
                stereoApart += (left[i] != out[i] || right[i] != 3.0f * out[i]) ? 1 : 0;
        };
        for (long start = 0; start < c.frames; start += static_cast<long>(out.size())) {
            int from = 0;
            const int n = static_cast<int>(out.size());
            if (c.noteOff >= start && c.noteOff < start + n) {
                from = static_cast<int>(c.noteOff - start);
                rendered->renderControlAdd(out.data(), from, 1, true);
                gains(0, from);
                for (int i = 0; i < from; ++i)
                    nearest += out[i] == stepped->step() ? 1 : 0;
                frames += from;
                rendered->release(0);
                stepped->release(0);
                stereo->release(0);
            }
            rendered->renderControlAdd(out.data() + from, n - from, 1, true);
            gains(from, n);
            for (int i = from; i < n; ++i, ++frames) {
                const float expect = stepped->step();
                const float up = std::nextafter(expect, 2.0f), down = std::nextafter(expect, -2.0f);
                if (out[i] == expect)
                    ++nearest;
                else if (out[i] != up && out[i] != down && std::fabs(out[i] - expect) > 1e-9f)
                    ++beyond;
            }
        }
        EXPECT_EQ(beyond, 0) << c.t.attack << "/" << c.curve;
        EXPECT_GE(static_cast<double>(nearest), 0.99 * static_cast<double>(frames))
            << c.t.attack << "/" << c.curve;
        EXPECT_EQ(stereoApart, 0) << c.t.attack << "/" << c.curve;
        EXPECT_EQ(rendered->stage, stepped->stage);
        std::printf("%ld frames: %ld not the nearest float\n", frames, frames - nearest);
    }
    setModulatorFmaEnabled(saved);
}

// The powers a run of blocked steps starts from are kept between calls for
// the multiplier they belong to. An envelope that keeps them renders bit for
// bit what one that takes them anew every call renders: across the stage
// changes, after a new multiplier in the middle of a stage (an edit of the
// running stage's time, taken into the stage record) and after the release,
// in blocks with and without a partial last run.
TEST(EnvelopeAhdsr, HeldRunPowersFollowStageChangesAndEdits)
{
    if (!modulatorFmaAvailable())
        GTEST_SKIP() << "no fused multiply-add on this processor";
    const bool saved = modulatorFmaEnabled();
    setModulatorFmaEnabled(true);
    Built<Env> held, fresh;
    for (Env* e : {held.get(), fresh.get()})
        configure(*e, {40, 10, 20000, 0.5f, 3000}, 48000.0f, 1, -0.3f);
    const int sizes[] = {64, 100, 37, 512, 64, 64};
    std::vector<float> x(512), y(512);
    long apart = 0, frames = 0;
    double decayMultiplier = 0.0;
    for (int block = 0; block < 600; ++block) {
        if (block == 60) { // in the decay: a new decay time for the running stage
            ASSERT_EQ(held->stage, Env::kDecay);
            decayMultiplier = held->stages[Env::kDecay].multiplier;
            for (Env* e : {held.get(), fresh.get()}) {
                e->setDecayTime(3000.0f);
                e->stages[Env::kDecay].multiplier = e->stageMultiplier[Env::kDecay];
            }
        }
        if (block == 400)
            for (Env* e : {held.get(), fresh.get()})
                e->release(20);
        const int n = sizes[block % std::size(sizes)];
        std::fill(x.begin(), x.begin() + n, 1.0f);
        std::fill(y.begin(), y.begin() + n, 1.0f);
        held->renderMultiply(x.data(), n);
        fresh->runPowers = {};
        fresh->renderMultiply(y.data(), n);
        for (int i = 0; i < n; ++i, ++frames)
            apart += std::memcmp(&x[i], &y[i], sizeof(float)) != 0 ? 1 : 0;
        if (block == 61) {
            EXPECT_NE(held->runPowers.multiplier, decayMultiplier) << "the edit's multiplier is taken";
        }
    }
    setModulatorFmaEnabled(saved);
    EXPECT_EQ(apart, 0) << "of " << frames << " frames";
    EXPECT_EQ(held->stage, Env::kRelease);
    EXPECT_EQ(held->stage, fresh->stage);
}

// A voice's usual call, 64 frames, takes a straight road through a slow
// decay or release and through the sustain. Against a twin that takes the
// general run (its held powers dropped before every call of a moving stage,
// a call inside the settled stage in two calls of 32), every value and the state are bit
// for bit the same, mono and stereo, from the attack to the end of the
// release.
TEST(EnvelopeAhdsr, UsualBlockCallsEqualTheGeneralRun)
{
    if (!modulatorFmaAvailable())
        GTEST_SKIP() << "no fused multiply-add on this processor";
    const bool saved = modulatorFmaEnabled();
    const bool savedWide = modulatorWideVectorsEnabled();
    setModulatorFmaEnabled(true);
    for (const bool wide : {false, true})
        for (const bool stereo : {false, true}) {
            if (wide && !modulatorWideVectorsAvailable())
                continue;
            setModulatorWideVectorsEnabled(wide);
            SCOPED_TRACE(std::string(stereo ? "stereo" : "mono") + (wide ? ", 512-bit vectors" : ""));
            Built<Env> usual, general;
            for (Env* e : {usual.get(), general.get()})
                configure(*e, {20, 5, 400, 0.4f, 600}, 48000.0f, 1, -0.3f);
            std::vector<float> x(128), y(128);
            auto render = [stereo](Env& e, float* p, int n) {
                if (stereo) {
                    StereoBuffers pair{p, p + 64};
                    e.renderMultiplyStereo(&pair, n);
                } else {
                    e.renderMultiply(p, n);
                }
            };
            long apart = 0;
            int settledBlocks = 0;
            for (int block = 0; block < 1500 && !usual->isFinished(); ++block) {
                if (block == 900)
                    for (Env* e : {usual.get(), general.get()})
                        e->release(0);
                for (int i = 0; i < 128; ++i)
                    x[i] = y[i] = 0.25f + 0.001f * static_cast<float>(i);
                render(*usual, x.data(), 64);
                const Env::StageState& now = general->stages[general->stage];
                if (now.multiplier == 1.0
                    && general->phase + std::uint64_t{now.increment} * 64 < Env::kWholeStage) {
                    ++settledBlocks;
                    if (stereo) {
                        StereoBuffers first{y.data(), y.data() + 64}, second{y.data() + 32, y.data() + 96};
                        general->renderMultiplyStereo(&first, 32);
                        general->renderMultiplyStereo(&second, 32);
                    } else {
                        general->renderMultiply(y.data(), 32);
                        general->renderMultiply(y.data() + 32, 32);
                    }
                } else {
                    general->runPowers = {};
                    render(*general, y.data(), 64);
                }
                apart += std::memcmp(x.data(), y.data(), sizeof(float) * 128) != 0 ? 1 : 0;
                ASSERT_EQ(usual->stage, general->stage) << "block " << block;
                ASSERT_EQ(usual->phase, general->phase) << "block " << block;
                ASSERT_EQ(std::memcmp(&usual->stages[usual->stage].value,
                              &general->stages[general->stage].value, sizeof(double)),
                    0)
                    << "block " << block;
                ASSERT_EQ(std::memcmp(&usual->output, &general->output, sizeof(float)), 0)
                    << "block " << block;
            }
            EXPECT_EQ(apart, 0);
            EXPECT_GT(settledBlocks, 100);
            EXPECT_TRUE(usual->isFinished());
        }
    setModulatorWideVectorsEnabled(savedWide);
    setModulatorFmaEnabled(saved);
}

// Each call that may take a short road (a 64-frame gain block inside a
// moving or settled stage, a control call of whole grid steps) renders what
// the general render renders for it, and leaves the same state. The twin
// takes the general road for every call: its held powers dropped first, and
// for a control grid above one frame the combining operation, which has no
// short road and, with no offset, writes the same products. Calls of 1, 63,
// 64, 65 and 512 frames carry the stage ends, a retrigger and a release
// through them at render steps 1, 32 and 64, mono and stereo.
// The running state two envelopes must share after the same calls: stage,
// phase, grid position, the finished marks, the stage's value to the bit and
// the last output.
::testing::AssertionResult sameRunningState(const Env& a, const Env& b)
{
    const auto sameFloat
        = [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0 || (x == 0.0f && y == 0.0f); };
    if (a.stage != b.stage || a.phase != b.phase || a.gridFrames != b.gridFrames)
        return ::testing::AssertionFailure()
            << "stage " << a.stage << "/" << b.stage << ", phase " << a.phase << "/" << b.phase << ", grid "
            << a.gridFrames << "/" << b.gridFrames;
    if (a.isFinished() != b.isFinished() || a.envelopeFinished() != b.envelopeFinished())
        return ::testing::AssertionFailure() << "finished " << a.isFinished() << "/" << b.isFinished();
    if (std::memcmp(&a.stages[a.stage].value, &b.stages[b.stage].value, sizeof(double)) != 0)
        return ::testing::AssertionFailure()
            << "stage value " << a.stages[a.stage].value << "/" << b.stages[b.stage].value;
    if (!sameFloat(a.output, b.output))
        return ::testing::AssertionFailure() << "output " << a.output << "/" << b.output;
    return ::testing::AssertionSuccess();
}

TEST(EnvelopeAhdsr, ShortRoadsEqualTheGeneralRenderAcrossStates)
{
    struct Case {
        const char* name;
        int renderStep;
        Times times;
        bool control; ///< control add with replace, else a gain multiply
        bool stereo;
        std::vector<int> calls; ///< frame counts, in turn
        int retriggerAt; ///< call index, -1 for none
        int releaseAt;
        int releaseOffset;
    };
    const std::vector<Case> cases = {
        {"gain, stage ends inside calls", 1, {3, 2, 40, 0.5f, 30}, false, false, {64, 63, 1, 65, 64, 512}, 40,
            90, 17},
        {"gain, usual blocks, slow decay", 1, {3, 2, 20000, 0.5f, 300}, false, false, {64}, 300, 600, 0},
        {"gain, usual blocks through the sustain", 1, {3, 0, 30, 0.4f, 200}, false, false, {64, 64, 64, 65},
            -1, 400, 63},
        {"stereo gain, mixed calls", 1, {5, 1, 60, 0.3f, 40}, false, true, {65, 64, 1, 512, 63, 64}, 30, 70,
            5},
        {"stereo gain, slow decay", 1, {2, 0, 15000, 0.6f, 2000}, false, true, {64}, 200, 400, 1},
        {"control, step 1", 1, {3, 2, 40, 0.5f, 30}, true, false, {64, 63, 1, 65, 512}, 40, 90, 17},
        {"control, step 32", 32, {10, 5, 300, 0.5f, 200}, true, false, {64, 64, 63, 1, 65, 512, 64}, 60, 150,
            40},
        {"control, step 32, usual blocks", 32, {20, 0, 15000, 0.4f, 500}, true, false, {64}, 500, 900, 0},
        {"control, step 64", 64, {10, 5, 300, 0.5f, 200}, true, false, {64, 512, 65, 63, 1, 64}, 45, 120,
            100},
    };
    auto same
        = [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0 || (x == 0.0f && y == 0.0f); };
    forEachRenderPath([&](bool fused) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fused ? ", fused" : ", portable"));
            Built<Env> usual, general;
            for (Env* e : {usual.get(), general.get()}) {
                configure(*e, c.times, 48000.0f, c.renderStep, -0.3f);
                e->setIntensity(c.control ? 0.7f : 0.8f, false);
            }
            std::vector<float> x(1024), y(1024);
            long compared = 0;
            for (int call = 0; call < 1200 && !usual->isFinished(); ++call) {
                if (call == c.retriggerAt)
                    for (Env* e : {usual.get(), general.get()})
                        e->trigger();
                if (call == c.releaseAt)
                    for (Env* e : {usual.get(), general.get()})
                        e->release(c.releaseOffset);
                const int n = c.calls[static_cast<std::size_t>(call) % c.calls.size()];
                for (int i = 0; i < 1024; ++i)
                    x[i] = y[i] = 0.25f + 0.001f * static_cast<float>(i % 700);
                general->runPowers = {};
                int values = n;
                if (c.control) {
                    const int step = c.renderStep;
                    values = (n + step - 1) / step;
                    usual->renderControlAdd(x.data(), n, step, true);
                    if (step > 1)
                        general->renderControlCombine(y.data(), n, step, true);
                    else
                        general->renderControlAdd(y.data(), n, step, true);
                } else if (c.stereo) {
                    StereoBuffers left{x.data(), x.data() + 512}, right{y.data(), y.data() + 512};
                    usual->renderMultiplyStereo(&left, n);
                    general->renderMultiplyStereo(&right, n);
                    values = 512 + n;
                } else {
                    usual->renderMultiply(x.data(), n);
                    general->renderMultiply(y.data(), n);
                }
                for (int i = 0; i < values; ++i)
                    ASSERT_TRUE(same(x[i], y[i]))
                        << "call " << call << " value " << i << ": " << x[i] << " against " << y[i];
                compared += values;
                ASSERT_TRUE(sameRunningState(*usual, *general)) << "call " << call;
            }
            EXPECT_GT(compared, 0);
            EXPECT_EQ(usual->stage, general->stage);
        }
    });
}

// The multiply and the mix in one pass give, block after block from the
// attack to the end of the release, the samples, both outputs and the state
// that renderMultiply followed by the voice's mix (each product and sum
// rounded, left before right) give; also into one buffer for both outputs,
// and for calls of several 64-frame pairs, the held sustain among them. A
// call it declines (the processor's other paths, other lengths, a call
// across a stage end) leaves samples, outputs and state as they were.
TEST(EnvelopeAhdsr, MultiplyAndMixInOnePassEqualTheTwoSteps)
{
    auto mix = [](float* left, float* right, const float* x, float gl, float gr, int n) {
        for (int i = 0; i < n; ++i) {
            left[i] += gl * x[i];
            right[i] += gr * x[i];
        }
    };
    const int lengths[] = {64, 63, 128, 512, 96};
    int onePass[std::size(lengths)] = {};
    int sustainOnePass[std::size(lengths)] = {};
    forEachRenderPath([&](bool) {
        for (const bool oneBuffer : {false, true})
            for (std::size_t c = 0; c < std::size(lengths); ++c) {
                const int frames = lengths[c];
                SCOPED_TRACE(std::string(oneBuffer ? "one output buffer" : "two") + ", "
                    + std::to_string(frames) + " frames");
                Built<Env> fused, steps;
                for (Env* e : {fused.get(), steps.get()})
                    configure(*e, {20, 5, 400, 0.4f, 600}, 48000.0f, 1, -0.3f);
                const std::size_t n = static_cast<std::size_t>(frames);
                std::vector<float> x(n), y(n), outA(2 * n, 0.0f), outB(2 * n, 0.0f);
                float* const leftA = outA.data();
                float* const rightA = oneBuffer ? leftA : outA.data() + n;
                float* const leftB = outB.data();
                float* const rightB = oneBuffer ? leftB : outB.data() + n;
                const float gl = 0.7f, gr = 0.45f;
                const int releaseBlock = 900 * 64 / frames;
                for (int block = 0; block < 1500 * 64 / frames + 200 && !steps->isFinished(); ++block) {
                    if (block == releaseBlock)
                        for (Env* e : {fused.get(), steps.get()})
                            e->release(0);
                    for (int i = 0; i < frames; ++i)
                        x[i] = y[i] = 0.25f + 0.001f * static_cast<float>(i % 64 + block % 7);
                    const std::vector<float> samplesBefore = x, outBefore = outA;
                    const int stageBefore = fused->stage;
                    const std::uint32_t phaseBefore = fused->phase;
                    if (fused->renderMultiplyMix(x.data(), leftA, rightA, gl, gr, frames)) {
                        ++onePass[c];
                        sustainOnePass[c] += stageBefore == Env::kSustain ? 1 : 0;
                        ASSERT_EQ(frames % 64, 0);
                    } else {
                        ASSERT_EQ(x, samplesBefore) << "block " << block;
                        ASSERT_EQ(outA, outBefore) << "block " << block;
                        ASSERT_EQ(fused->stage, stageBefore);
                        ASSERT_EQ(fused->phase, phaseBefore);
                        fused->renderMultiply(x.data(), frames);
                        mix(leftA, rightA, x.data(), gl, gr, frames);
                    }
                    steps->renderMultiply(y.data(), frames);
                    mix(leftB, rightB, y.data(), gl, gr, frames);
                    ASSERT_EQ(std::memcmp(x.data(), y.data(), sizeof(float) * n), 0) << "block " << block;
                    ASSERT_EQ(std::memcmp(outA.data(), outB.data(), sizeof(float) * 2 * n), 0)
                        << "block " << block;
                    ASSERT_TRUE(sameRunningState(*fused, *steps)) << "block " << block;
                }
                EXPECT_TRUE(steps->isFinished());
            }
    });
    if (modulatorWideVectorsAvailable()) {
        for (std::size_t c = 0; c < std::size(lengths); ++c)
            if (lengths[c] % 64 == 0) {
                EXPECT_GT(onePass[c], 500 * 64 / lengths[c])
                    << lengths[c] << " frames: the decay and release blocks take the one pass";
                EXPECT_GT(sustainOnePass[c], 0) << lengths[c] << " frames: so do the sustain's";
            }
    }
}

// Per-frame calls that stay inside one stage take a shorter road than calls
// that cross a stage end. Against an envelope stepped frame by frame, calls
// that end one frame before, exactly at and one frame after a stage's end
// leave the same stage and phase, and every value is the stepped one within
// float rounding; the stereo form writes both channels as the mono form
// writes its one. With and without the fused path.
TEST(EnvelopeAhdsr, PerFrameCallsEndingAtStageEndsKeepStepTiming)
{
    struct Case {
        const char* name;
        std::vector<int> calls;
    };
    // Stages of 64, 128 and 256 steps, a 64-step release from frame 576.
    const Case cases[] = {
        {"calls ending at every stage end", {64}},
        {"a frame short of the stage ends", {63, 65}},
        {"a frame past the stage ends", {65, 63}},
        {"calls across stage ends", {48, 96, 40}},
    };
    forEachRenderPath([&](bool fused) {
        for (const Case& c : cases) {
            Built<Env> mono, stereo, stepped;
            for (Env* e : {mono.get(), stereo.get(), stepped.get()})
                configure(*e, {64, 128, 256, 0.5f, 64});
            std::vector<float> x(128), left(128), right(128);
            int frame = 0;
            for (int call = 0; frame < 800; ++call) {
                if (frame >= 576 && !mono->released)
                    for (Env* e : {mono.get(), stereo.get(), stepped.get()})
                        e->release(0);
                const int n = c.calls[call % c.calls.size()];
                std::fill(x.begin(), x.begin() + n, 1.0f);
                std::fill(left.begin(), left.begin() + n, 1.0f);
                std::fill(right.begin(), right.begin() + n, 1.0f);
                mono->renderMultiply(x.data(), n);
                const StereoBuffers channels{left.data(), right.data()};
                stereo->renderMultiplyStereo(&channels, n);
                for (int i = 0; i < n; ++i) {
                    const float v = stepped->step();
                    ASSERT_NEAR(x[i], v, 4.0f * FLT_EPSILON * std::fabs(v) + 1e-9f)
                        << c.name << (fused ? ", fused" : "") << ", frame " << frame + i;
                    ASSERT_EQ(std::memcmp(&x[i], &left[i], sizeof(float)), 0)
                        << c.name << ", frame " << frame + i;
                    ASSERT_EQ(std::memcmp(&x[i], &right[i], sizeof(float)), 0)
                        << c.name << ", frame " << frame + i;
                }
                frame += n;
                for (Env* e : {mono.get(), stereo.get()}) {
                    ASSERT_EQ(e->stage, stepped->stage) << c.name << ", after frame " << frame;
                    ASSERT_EQ(e->phase, stepped->phase) << c.name << ", after frame " << frame;
                }
            }
            EXPECT_TRUE(mono->isFinished()) << c.name;
        }
    });
}

// A control-rate envelope steps once per 32 frames on its grid: the values it
// hands out and the state it leaves are those of step() taken at every grid
// point, bit for bit, through every stage and a release, for chunks that
// start on and off the grid; also from a phase placed at a stage's very end,
// and with a value so small that the denormal guard takes part.
TEST(EnvelopeAhdsr, ControlRateGridStepsEqualSingleSteps)
{
    struct Case {
        const char* name;
        void (*prepare)(Env&);
    };
    const Case cases[] = {
        {"from the trigger", [](Env&) {}},
        {"phase at the stage end", [](Env& e) { e.phase = Env::kWholeStage; }},
        {"value under the guard",
            [](Env& e) {
                e.stage = Env::kDecay;
                e.phase = 0;
                e.stages[Env::kDecay].value = 1e-12;
            }},
    };
    const int chunks[] = {64, 100, 441, 512, 7, 28, 64};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built<Env> e, ref;
        configure(*e, {10, 5, 50, 0.5f, 30}, 44100.0f, 32, -0.3f);
        configure(*ref, {10, 5, 50, 0.5f, 30}, 44100.0f, 32, -0.3f);
        c.prepare(*e);
        c.prepare(*ref);
        std::vector<float> control(kModulatorChunkFrames / 32 + 1);
        float held = 0.0f;
        bool released = false;
        int outputs = 0;
        long start = 0;
        for (int round = 0; start < 12000; ++round) {
            const int n = chunks[round % 7];
            if (!released && start >= 6000) {
                // release() counts from the grid position, which step() leaves alone.
                ref->gridFrames = e->gridFrames;
                e->release(3);
                ref->release(3);
                released = true;
            }
            e->renderControlAdd(control.data(), n, 32, true);
            for (int i = 0, k = 0; i < n; ++i) {
                if ((start + i) % 32 == 0)
                    held = ref->step();
                if (i % 32 == 0) {
                    ASSERT_EQ(control[k], held) << "frame " << start + i;
                    ++k;
                    ++outputs;
                }
            }
            start += n;
            ASSERT_EQ(e->stage, ref->stage) << "chunk end " << start;
            ASSERT_EQ(e->phase, ref->phase) << "chunk end " << start;
            ASSERT_EQ(e->stages[e->stage].value, ref->stages[ref->stage].value) << "chunk end " << start;
            ASSERT_EQ(e->output, ref->output) << "chunk end " << start;
        }
        EXPECT_TRUE(e->isFinished());
        EXPECT_GT(outputs, 300);
    }
}

// A control addition of a copy that links nothing takes the two-step road
// when it is one voice block of two grid steps from the grid, and every other
// call the grid run or the general render. Calls of every such shape (pairs
// inside a stage and across stage ends, other lengths, off the grid, another
// output step than the envelope's, single frames, renderStep 2, whole grid
// steps from between two grid points) with a retrigger and a release
// mid-stage leave the same values and state as the general render. Fused and
// portable.
TEST(EnvelopeAhdsr, ControlCallsOfEveryShapeEqualTheGeneralRender)
{
    struct Case {
        const char* name;
        int renderStep;
        int outputStep; ///< the calls' step; 0: the envelope's own
        Times times; ///< at 48 kHz
        std::vector<int> calls; ///< frame counts, in turn
        int retriggerAt, releaseAt, releaseOffset; ///< call indexes, -1 for none
    };
    const std::vector<Case> cases = {
        {"pairs across short stages", 32, 0, {1, 1, 3, 0.5f, 2}, {64}, 20, 60, 7},
        {"pairs and odd lengths", 32, 0, {4, 2, 30, 0.3f, 20}, {64, 64, 33, 31, 64, 1, 63, 64, 512}, 70, 150,
            0},
        {"another output step", 32, 16, {4, 2, 30, 0.3f, 20}, {64, 64, 128, 64}, 60, 100, 20},
        // A note started off the block grid: whole grid steps between grid points.
        {"pairs off the grid", 32, 0, {4, 2, 30, 0.3f, 20}, {13, 64, 64, 96, 64, 32, 64, 19, 64, 64}, 50, 120,
            5},
        {"step 2, pairs of frames", 2, 0, {0.2f, 0.1f, 2, 0.6f, 1}, {4, 4, 4, 3, 4}, 200, 300, 1},
        {"single frames and empty calls", 32, 0, {2, 0, 5, 0.4f, 3}, {1, 0, 64, 31, 64}, 30, 80, 63},
    };
    auto same
        = [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0 || (x == 0.0f && y == 0.0f); };
    forEachRenderPath([&](bool fused) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fused ? ", fused" : ", portable"));
            Built<Env> road, general;
            for (Env* e : {road.get(), general.get()}) {
                configure(*e, c.times, 48000.0f, c.renderStep, 0.4f);
                e->setIntensity(0.7f, false);
            }
            const int step = c.outputStep > 0 ? c.outputStep : c.renderStep;
            std::vector<float> x(600), y(600);
            long compared = 0;
            for (int call = 0; call < 800 && !road->isFinished(); ++call) {
                if (call == c.retriggerAt)
                    for (Env* e : {road.get(), general.get()})
                        e->trigger();
                if (call == c.releaseAt)
                    for (Env* e : {road.get(), general.get()})
                        e->release(c.releaseOffset);
                const int n = c.calls[static_cast<std::size_t>(call) % c.calls.size()];
                std::fill(x.begin(), x.end(), -3.0f);
                std::fill(y.begin(), y.end(), -3.0f);
                road->renderControlAdd(x.data(), n, step, true);
                general->renderControlCombine(y.data(), n, step, true);
                const int values = (n + step - 1) / step;
                for (int i = 0; i < values + 1; ++i)
                    ASSERT_TRUE(same(x[i], y[i]))
                        << "call " << call << " value " << i << ": " << x[i] << " against " << y[i];
                compared += values;
                ASSERT_TRUE(sameRunningState(*road, *general)) << "call " << call;
            }
            EXPECT_GT(compared, 60);
        }
    });
}

// A fused per-frame run takes the slow blocks on a quick test whose factor it
// holds with the run's powers; the test is sound only for slowly falling
// runs (multiplier^31 - 1 in [-1/32, 0)). Held for every other run, the
// factor must make it decline (NaN), and for a slow fall lie in (0, 1).
TEST(EnvelopeAhdsr, HeldQuickTestAcceptsOnlySlowlyFallingRuns)
{
    if (!modulatorFmaAvailable())
        GTEST_SKIP() << "no fused multiply-add on this processor";
    struct Case {
        const char* name;
        Times times; ///< at 48 kHz
        float curve;
        int stage;
        bool release; ///< released once in the sustain
        bool accepts;
    };
    const Case cases[] = {
        {"rising attack", {200, 0, 300, 0.5f, 300}, -0.3f, Env::kAttack, false, false},
        {"steep attack", {40, 0, 300, 0.5f, 300}, -1.0f, Env::kAttack, false, false},
        {"fast decay", {1, 0, 30, 0.5f, 300}, 0.0f, Env::kDecay, false, false},
        {"slow decay", {1, 0, 20000, 0.5f, 300}, 0.0f, Env::kDecay, false, true},
        {"fast release", {1, 0, 2, 0.5f, 20}, 0.0f, Env::kRelease, true, false},
        {"slow release", {1, 0, 2, 0.5f, 3000}, 0.0f, Env::kRelease, true, true},
    };
    const bool saved = modulatorFmaEnabled();
    setModulatorFmaEnabled(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built<Env> e;
        configure(*e, c.times, 48000.0f, 1, c.curve);
        std::vector<float> x(64, 1.0f);
        bool held = false;
        for (int call = 0; call < 2000 && !held && !e->isFinished(); ++call) {
            if (c.release && e->stage == Env::kSustain)
                e->release(0);
            const int before = e->stage;
            e->renderMultiply(x.data(), 64);
            held = before == c.stage && e->stage == c.stage
                && e->runPowers.multiplier == e->stages[c.stage].multiplier;
        }
        ASSERT_TRUE(held);
        const double factor = e->runPowers.slowFactor;
        if (c.accepts) {
            EXPECT_GT(factor, 0.0);
            EXPECT_LT(factor, 1.0);
        } else {
            EXPECT_TRUE(std::isnan(factor)) << factor;
        }
    }
    setModulatorFmaEnabled(saved);
}

// A voice reads envelopeFinished() in place of the virtual isFinished(): the
// two must agree after every call that can move the stage, on every render
// path (blocked runs, grid runs, the general render, single steps) and
// through the calls that set the stage from outside.
TEST(EnvelopeAhdsr, FinishedFieldFollowsTheStage)
{
    test::ensureHeap();
    struct Case {
        const char* name;
        int renderStep;
        int chunk;
        int op; // 0 multiply, 1 stereo, 2 control add, 3 combine, 4 full rate, 5 step()
    };
    const Case cases[] = {
        {"multiply 64", 1, 64, 0},
        {"multiply 17", 1, 17, 0},
        {"stereo 96", 1, 96, 1},
        {"add grid 64", 32, 64, 2},
        {"add 50", 32, 50, 2},
        {"combine 64", 32, 64, 3},
        {"full rate 33", 1, 33, 4},
        {"step", 1, 1, 5},
    };
    for (const Case& c : cases) {
        Built<Env> e;
        configure(*e, {5, 3, 40, 0.5f, 30}, 1000.0f, c.renderStep);
        std::vector<float> a(512, 1.0f), b(512, 1.0f);
        const StereoBuffers both{a.data(), b.data()};
        bool sawEnd = false;
        for (int call = 0; call < 200; ++call) {
            if (call == 3)
                e->release(0);
            switch (c.op) {
            case 0:
                e->renderMultiply(a.data(), c.chunk);
                break;
            case 1:
                e->renderMultiplyStereo(&both, c.chunk);
                break;
            case 2:
                e->renderControlAdd(a.data(), c.chunk, c.renderStep, false);
                break;
            case 3:
                e->renderControlCombine(a.data(), c.chunk, c.renderStep, false);
                break;
            case 4:
                e->renderFullRate(a.data(), c.chunk, false);
                break;
            default:
                e->step();
                break;
            }
            ASSERT_EQ(e->envelopeFinished(), e->isFinished()) << c.name << " call " << call;
            sawEnd = sawEnd || e->isFinished();
        }
        EXPECT_TRUE(sawEnd) << c.name;

        // A copy of a finished envelope, and a state taken over from one.
        test::VoiceCopy<Env> copy(*e);
        EXPECT_TRUE(copy->envelopeFinished()) << c.name;
        Built<Env> other;
        configure(*other, {5, 3, 40, 0.5f, 30}, 1000.0f, c.renderStep);
        other->copyState(e.get());
        EXPECT_TRUE(other->envelopeFinished()) << c.name;

        // A new note, and the stage set from outside.
        e->trigger();
        EXPECT_FALSE(e->envelopeFinished()) << c.name;
        other->copyState(e.get());
        EXPECT_FALSE(other->envelopeFinished()) << c.name;
        ModulatorPosition at;
        at.stage = Env::kEnd;
        e->setPhase(&at);
        EXPECT_TRUE(e->envelopeFinished()) << c.name;
        at.stage = Env::kDecay;
        e->setPhase(&at);
        EXPECT_FALSE(e->envelopeFinished()) << c.name;
    }
}

} // namespace
} // namespace zorvik
