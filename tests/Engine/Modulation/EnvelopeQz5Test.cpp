// QZ5 envelope: the stage machine (hold, curves, loop, release, end), update
// counts with their carried rounding, positions, copies, the switched-off
// render operations and hostile stage indices.
#include "Engine/Modulation/EnvelopeQz5.h"
#include "ModulationTestSupport.h"

#include <cmath>
#include <vector>

namespace zorvik {
namespace {

/// The stage table a new internal modulator record converts to.
void resetValues(EnvelopeQz5& e)
{
    e.setSampleRate(44100.0f);
    e.setRenderStep(1);
    e.setIntensity(1.0f, false);
    e.stages[0] = {0.25f, 1.0f, 961.0f};
    e.stages[1] = {0.8f, 0.3f, 0.00041649f};
    e.stages[2] = {1.25f, 1e-12f, 0.048186f};
    e.loopStart = 0;
    e.loopEnd = 1;
    e.releaseEnd = 2;
}

/// Updates until the envelope leaves the stage it is in; returns their count.
int updatesOfStage(EnvelopeQz5& e)
{
    const std::int32_t n = e.stageCountdown;
    for (std::int32_t i = 0; i < n; ++i)
        e.update();
    return n;
}

TEST(EnvelopeQz5, ResetValuesRun)
{
    test::Built<EnvelopeQz5> e;
    resetValues(*e);
    e->trigger();
    // The first stage is longer than 0.1 s: a hold of 0.005 s comes first.
    EXPECT_EQ(e->stageCountdown, 7);
    EXPECT_NEAR(e->timeCarry, 0.109375f, 1e-5f);
    EXPECT_EQ(e->nextStage, 0);
    EXPECT_FLOAT_EQ(e->stageValue, 1e-12f);
    updatesOfStage(*e);
    EXPECT_EQ(e->stageCountdown, 344); // stage 0 rises to 1.0
    EXPECT_NEAR(e->timeCarry, -0.421875f, 1e-5f);
    updatesOfStage(*e);
    EXPECT_NEAR(e->stageValue, 1.0f, 1e-3f);
    EXPECT_EQ(e->stageCountdown, 1103); // stage 1 falls to 0.3
    EXPECT_EQ(e->nextStage, 1); // and repeats
    updatesOfStage(*e);
    EXPECT_NEAR(e->stageValue, 0.3f, 1e-4f);
    updatesOfStage(*e);
    EXPECT_NEAR(e->stageValue, 0.3f, 1e-4f); // the loop holds the level
    EXPECT_FALSE(e->isFinished());

    e->release(0);
    EXPECT_TRUE(e->isReleased());
    e->update(); // one more step of stage 1, then stage 2, shortened
    EXPECT_NEAR(e->stageCountdown, 1076, 1);
    EXPECT_NEAR(e->stageCountdown * 32.0 / 44100.0, 0.7805, 0.001);
    updatesOfStage(*e);
    EXPECT_NEAR(e->stageValue, 0.0f, 1e-6f);
    EXPECT_TRUE(e->isFinished());
    EXPECT_EQ(e->stageCountdown, EnvelopeQz5::kIdleCountdown);
}

TEST(EnvelopeQz5, UpdateCountsCarryTheirRounding)
{
    test::Built<EnvelopeQz5> e;
    resetValues(*e);
    e->stages[0].time = 0.05f; // no hold
    e->stages[1].time = 0.25f;
    e->trigger();
    updatesOfStage(*e);
    e->timeCarry = 0.0f;
    e->enterStage(1);
    // 0.25 s at 44100 Hz is 344.53125 updates of 32 samples: the count is
    // rounded to the nearest whole update and the carry keeps what rounding
    // added, for the next stage to take off.
    const double updates = 0.25 * 44100.0 / EnvelopeQz5::kDefaultUpdatePeriod;
    const long whole = std::lround(updates);
    EXPECT_EQ(e->stageCountdown, whole);
    EXPECT_FLOAT_EQ(e->timeCarry, static_cast<float>(whole - updates));
    EXPECT_GT(e->timeCarry, 0.0f); // rounded up here: the next stage is shorter
    // The same stage again takes the carry off: 344.53125 - 0.46875 updates.
    const float carried = e->timeCarry;
    e->enterStage(1);
    const double next = updates - carried;
    EXPECT_EQ(e->stageCountdown, std::lround(next));
    EXPECT_FLOAT_EQ(e->timeCarry, static_cast<float>(std::lround(next) - next));
}

TEST(EnvelopeQz5, HoldStartsAboveOneTenthOfASecond)
{
    for (float ms : {100.0f, 99.0f}) {
        test::Built<EnvelopeQz5> e;
        resetValues(*e);
        e->stages[0].time = ms * 0.001f;
        e->trigger();
        const bool hold = e->stageCountdown == 7 && e->nextStage == 0;
        EXPECT_EQ(hold, ms == 100.0f) << ms;
    }
}

TEST(EnvelopeQz5, StraightStageAndStageAtItsLevel)
{
    test::Built<EnvelopeQz5> e;
    resetValues(*e);
    e->stages[0] = {0.05f, 1.0f, 1.0f};
    e->trigger();
    EXPECT_EQ(e->stageCoefficient, 1.0f);
    const std::int32_t n = e->stageCountdown;
    EXPECT_FLOAT_EQ(e->stageIncrement, static_cast<float>((1.0 - 1e-12) / n));

    // The stage after the loop entered at its own level lasts one update.
    e->stageValue = e->stages[2].level;
    e->enterStage(2);
    EXPECT_EQ(e->stageCountdown, 1);
}

TEST(EnvelopeQz5, ReleaseSkipSustainAndRenderSteps)
{
    test::Built<EnvelopeQz5> e;
    resetValues(*e);
    e->trigger();
    e->release(0); // during the hold
    e->stageCountdown = 5;
    e->release(0); // the second changes nothing
    EXPECT_EQ(e->stageCountdown, 5);
    EXPECT_EQ(e->nextStage, 2);

    e->trigger();
    e->skipSustain();
    updatesOfStage(*e); // hold
    updatesOfStage(*e); // stage 0
    EXPECT_EQ(e->nextStage, 2); // no loop back
    e->trigger();
    EXPECT_EQ(e->sustainDisabled, 0);

    e->setRenderStep(1);
    EXPECT_EQ(e->updatePeriod, 32);
    EXPECT_EQ(e->controlRate, 0);
    e->setRenderStep(32);
    EXPECT_EQ(e->updatePeriod, 32);
    EXPECT_EQ(e->controlRate, 1);
}

TEST(EnvelopeQz5, TicksInterpolateBetweenUpdates)
{
    test::Built<EnvelopeQz5> e;
    resetValues(*e);
    e->stages[0] = {0.05f, 1.0f, 1.0f};
    e->trigger();
    e->tick();
    const float target = e->stageValue;
    for (int i = 1; i < 32; ++i)
        e->tick();
    EXPECT_FLOAT_EQ(e->interpolatedValue, target);
    EXPECT_LT(e->smoothedValue, target);
    EXPECT_FLOAT_EQ(e->currentValue(), target);
}

// Switched off, the operations leave signals and buffers they add to alone;
// as a buffer's first writer they leave its neutral value, never what an
// earlier chunk left (stale cutoff values, a stale pitch factor).
TEST(EnvelopeQz5, RenderOperationsAreSwitchedOffAndFirstWritersLeaveTheNeutralValue)
{
    test::Built<EnvelopeQz5> e;
    resetValues(*e);
    e->trigger();
    std::vector<float> a(64, 0.5f), b(64, 0.5f);
    StereoBuffers stereo{a.data(), b.data()};
    const float value = e->stageValue;
    e->renderMultiply(a.data(), 64);
    e->renderMultiplyStereo(&stereo, 64);
    e->renderControlCombine(a.data(), 64, 32, false);
    e->renderControlAdd(a.data(), 64, 1, false);
    e->renderFullRate(b.data(), 64, false);
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_TRUE(a[i] == 0.5f && b[i] == 0.5f);
    EXPECT_EQ(e->stageValue, value);
    EXPECT_EQ(e->tickCounter, 0);

    std::vector<float> combine(4, 11.0f), add(4, 11.0f), factors(64, 1.5f);
    e->renderControlCombine(combine.data(), 64, 32, true);
    e->renderControlAdd(add.data(), 64, 32, true);
    e->renderFullRate(factors.data(), 64, true);
    EXPECT_EQ(combine, (std::vector<float>{0.0f, 0.0f, 11.0f, 11.0f})) << "one value per 32 frames";
    EXPECT_EQ(add, (std::vector<float>{0.0f, 0.0f, 11.0f, 11.0f}));
    EXPECT_EQ(factors, std::vector<float>(64, 1.0f));
    EXPECT_EQ(e->stageValue, value);
}

TEST(EnvelopeQz5, PositionsAndCopies)
{
    test::Built<EnvelopeQz5> a, b;
    resetValues(*a);
    a->trigger();
    updatesOfStage(*a);
    a->update();
    ModulatorPosition pos;
    a->getPhase(&pos);
    b->setPhase(&pos);
    EXPECT_EQ(b->stageValue, a->stageValue);
    EXPECT_EQ(b->nextStage, a->nextStage);
    EXPECT_EQ(b->stageCountdown, a->stageCountdown);
    EXPECT_EQ(b->stageCoefficient, a->stageCoefficient);
    EXPECT_EQ(b->stageIncrement, a->stageIncrement);
    for (auto [stored, restored] : {std::pair{-1, 31}, std::pair{32, 0}}) {
        a->nextStage = stored;
        a->getPhase(&pos);
        b->setPhase(&pos);
        EXPECT_EQ(b->nextStage, restored);
    }

    test::Built<EnvelopeQz5> c;
    c->copySettings(a.get());
    EXPECT_EQ(c->releaseEnd, 2);
    EXPECT_EQ(c->stages[1].level, 0.3f);
    c->copyState(a.get());
    EXPECT_EQ(c->stageCountdown, a->stageCountdown);
}

TEST(EnvelopeQz5, HostileIndicesStayInsideTheTable)
{
    struct Case {
        std::int32_t releaseEnd, loopStart, loopEnd;
    };
    const Case cases[] = {{100, 5, 99}, {31, 40, -5}, {-7, 3, 3}, {2, -99, 50}, {-1, -1, -1}};
    for (const Case& c : cases) {
        test::Built<EnvelopeQz5> source;
        resetValues(*source);
        source->releaseEnd = c.releaseEnd;
        source->loopStart = c.loopStart;
        source->loopEnd = c.loopEnd;
        source->trigger();
        EXPECT_GE(source->releaseEnd, -1);
        EXPECT_LE(source->releaseEnd, 31);
        EXPECT_LE(source->loopEnd, source->releaseEnd);
        EXPECT_LE(source->loopStart, source->releaseEnd);
        for (int i = 0; i < 5000; ++i)
            EXPECT_TRUE(std::isfinite(source->update()));
        source->release(0);
        for (int i = 0; i < 5000; ++i)
            source->update();

        test::Built<EnvelopeQz5> copy;
        source->releaseEnd = c.releaseEnd; // straight from a damaged record
        copy->copySettings(source.get());
        EXPECT_LE(copy->releaseEnd, 31);
        copy->trigger();
        copy->update();
    }
}

} // namespace
} // namespace zorvik
