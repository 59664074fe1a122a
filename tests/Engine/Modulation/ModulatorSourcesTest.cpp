// Step modulator, envelope follower, glide and external source: settings,
// limits of patch values, copies and the ownership of the mapping table.
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/ModulatorFactory.h"
#include "Engine/Modulation/ModulatorSizes.h"
#include "Engine/Modulation/StepModulator.h"
#include "ModulationTestSupport.h"

#include <cmath>
#include <vector>

namespace zorvik {
namespace {

TEST(StepModulator, StepCountSetsTheMasks)
{
    test::Built<StepModulator> s;
    s->setNumSteps(16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(s->stepMasks[i], 0xFFFFFFFFu) << i;
    // Entries below the step count are all ones; the entry at the count is 0x7FFFFFFF less count *
    // 0x04000000. For 16 steps that is 0x7FFFFFFF - 0x40000000 = 0x3FFFFFFF.
    EXPECT_EQ(s->stepMasks[16], 0x3FFFFFFFu);
    s->setNumSteps(8);
    EXPECT_EQ(s->stepMasks[8], (0x7FFFFFFFu - 8u * 0x04000000u) & 0x7FFFFFFFu);
    EXPECT_EQ(s->stepMasks[9], 0xFFFFFFFFu); // entries above stay
    EXPECT_EQ(s->stepMasks[16], 0x3FFFFFFFu);
    s->setNumSteps(32);
    // 32 * 0x04000000 is 0x80000000, so the subtraction wraps to 0xFFFFFFFF; masking off the top
    // bit leaves 0x7FFFFFFF.
    EXPECT_EQ(s->stepMasks[32], 0x7FFFFFFFu);

    // Counts from a damaged record stay inside the table.
    s->setNumSteps(1000);
    EXPECT_EQ(s->numSteps, 32);
    s->setNumSteps(-5);
    EXPECT_EQ(s->numSteps, 1);
    // Indices beyond both ends of the table. Nothing is read back, so a stray write would show
    // only as a crash or a sanitizer report.
    s->setStepValue(99, 1.0f);
    s->setPitchStepValue(-1, 1.0f);
}

TEST(StepModulator, PitchFactorsOfTheActiveStepsOnly)
{
    test::Built<StepModulator> s;
    s->setNumSteps(4);
    for (int i = 0; i < 8; ++i)
        s->setStepValue(i, 0.5f);
    // The factor is 2^(intensity * step value): 2^(2 * 0.5) = 2 for the four active steps. Step 4
    // has a value too, but its factor keeps the zero of the cleared memory.
    s->setPitchIntensity(2.0f);
    EXPECT_FLOAT_EQ(s->pitchFactors[3], 2.0f);
    EXPECT_EQ(s->pitchFactors[4], 0.0f);
    EXPECT_FLOAT_EQ(s->depth, 1.0f);
    // Setting a single pitch step computes its factor at once, even above the step count: 2^(2 *
    // 1) = 4.
    s->setPitchStepValue(5, 1.0f);
    EXPECT_FLOAT_EQ(s->pitchFactors[5], 4.0f);

    s->setSingleTrigger(true);
    EXPECT_EQ(s->repeatMask, 0u);
    s->setSingleTrigger(false);
    EXPECT_EQ(s->repeatMask, 0xFFFFFFFFu);

    s->setNumSteps(16);
    // A position of 1.0 corresponds to 2^31 in stepPhase, so 0.25 becomes 0x20000000.
    s->stepPhase = 0x80000000u;
    ModulatorPosition pos;
    EXPECT_DOUBLE_EQ(s->getPhase(&pos)->position, 1.0);
    pos.position = 0.25;
    s->setPhase(&pos);
    EXPECT_EQ(s->stepPhase, 0x20000000u);
}

TEST(StepModulator, RatesAndCopies)
{
    test::Built<StepModulator> a, b;
    a->setSampleRate(44100.0f);
    a->setFrequency(4.0f);
    // 67108864 is 0x04000000, the length of one step in the masks, so the rate counts steps: 4 Hz
    // at 44100 Hz gives 6086.
    EXPECT_EQ(a->increment, static_cast<std::uint32_t>(67108864.0 * 4.0 / 44100.0));
    for (float hz : {0.0f, -3.0f, std::nanf("")}) {
        b->setSampleRate(44100.0f);
        b->setFrequency(hz);
        EXPECT_GE(b->increment, 1u);
    }
    a->setNumSteps(5);
    a->setStepValue(2, 0.7f);
    // Different step counts show what copySettings leaves alone: b takes over the step values and
    // the increment but keeps its own 9 steps.
    b->setNumSteps(9);
    b->copySettings(a.get());
    EXPECT_EQ(b->stepValues[2], 0.7f);
    EXPECT_EQ(b->numSteps, 9);
    EXPECT_EQ(b->increment, a->increment);
}

TEST(EnvelopeFollower, FactorsAndIntensity)
{
    test::Built<EnvelopeFollower> f;
    f->setSampleRate(44100.0f);
    // Each factor is 0.5^(1/n), which halves the level over n samples. For the attack n is 1102,
    // the whole part of 44100 * 0.025.
    EXPECT_FLOAT_EQ(f->attackFactor, static_cast<float>(std::pow(0.5, 1.0 / 1102.0)));
    const double decaySamples = std::trunc(44100.0f * 0.75000006f);
    EXPECT_FLOAT_EQ(f->decayFactor, static_cast<float>(std::pow(0.5, 1.0 / decaySamples)));
    EXPECT_EQ(f->adaptionSpeed, 0.5f);
    // A rate of 0 would make n zero; the result 0.5 shows that n is held at 1.
    f->setSampleRate(0.0f);
    EXPECT_FLOAT_EQ(f->attackFactor, 0.5f);

    f->setIntensity(-0.4f, false);
    EXPECT_FLOAT_EQ(f->offset, 0.4f);
    f->envelope = 0.5f;
    // 0.5 * -0.4 + 0.4 = 0.2: the offset lifts a negative depth so that the value falls from 0.4
    // towards 0 as the envelope rises.
    EXPECT_FLOAT_EQ(f->currentValue(), 0.5f * -0.4f + 0.4f);
    f->trigger();
    EXPECT_EQ(f->envelope, 0.0f);
}

TEST(GlideAndExternal, IntensityRules)
{
    test::Built<GlideModulator> g;
    g->setIntensity(0.5f, false);
    EXPECT_FLOAT_EQ(g->signedDepth, -0.5f);
    EXPECT_FLOAT_EQ(g->offset, 0.5f);
    g->inverted = true;
    // Changing the flag alone updates nothing; the offset is worked out again only in
    // setIntensity.
    g->setIntensity(0.5f, false);
    EXPECT_FLOAT_EQ(g->offset, -1.0f);
    EXPECT_TRUE(g->isFinished());

    test::Built<ExternalModSource> e;
    e->setSampleRate(44100.0f);
    e->setIntensity(-0.5f, false);
    EXPECT_FLOAT_EQ(e->offset, 0.5f);
    EXPECT_FLOAT_EQ(e->gainOffset, 1.0f);
    EXPECT_FLOAT_EQ(e->bipolarDepth, -0.25f);
    EXPECT_FLOAT_EQ(e->bipolarOffset, 0.25f);
    // Unlike LfoSine, this class does not store the requested value in intensity here; only the
    // derived fields change.
    EXPECT_EQ(e->intensity, 0.0f);
    e->inverted = true;
    e->setIntensity(-0.5f, false);
    EXPECT_FLOAT_EQ(e->offset, 1.0f);
    e->targetValue = 0.3f;
    e->trigger();
    // trigger() jumps straight to the target, so a new note does not ramp from an old value.
    EXPECT_EQ(e->rampValue, 0.3f);
    EXPECT_TRUE(e->settled);
}

TEST(ExternalModSource, MasterOwnsTheMappingTableCopiesBorrowIt)
{
    test::ensureHeap();
    std::vector<float> curve(MappingTableRef::kEntries);
    for (int i = 0; i < MappingTableRef::kEntries; ++i)
        curve[i] = i / 127.0f;
    // Toggling an assignment: every build and rebuild of the slot frees the
    // previous table (LeakSanitizer checks the end of the run).
    ModulatorSlot slot;
    for (int round = 0; round < 1000; ++round) {
        bool changed = false;
        ASSERT_TRUE(createModulator(&slot, kModulatorClassExternal, &changed, 44100.0f));
        auto* master = static_cast<ExternalModSource*>(slot.modulator());
        ASSERT_TRUE(master->mappingTable.assign(curve.data()));
        ASSERT_TRUE(master->mappingTable.assign(curve.data())); // a second table is written over the first
        // Sized and aligned for the largest modulator class, so a copy of any class fits.
        alignas(kModulatorObjectAlignment) unsigned char area[kMaxModulatorObjectSize];
        auto* copy = static_cast<ExternalModSource*>(master->cloneInto(area, sizeof area));
        EXPECT_EQ(copy->mappingTable.get(), master->mappingTable.get());
        // Destroyed while the master still lives, so that the next line can read the table again.
        copy->~ExternalModSource(); // a copy never frees the master's table
        EXPECT_EQ(master->mappingTable.get()[127], 1.0f);
        // Odd rounds empty the slot and even rounds put a sine in it, so both ways of removing the
        // external source must free its table.
        ASSERT_TRUE(createModulator(&slot, round % 2 ? 0 : kModulatorClassSine, &changed, 44100.0f));
    }
}

} // namespace
} // namespace zorvik
