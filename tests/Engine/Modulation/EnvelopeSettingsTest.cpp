// Conversion of an internal modulator's envelope settings into the working
// values of its envelope object.
#include "Engine/Modulation/EnvelopeSettings.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/EnvelopeDbd.h"
#include "Engine/Modulation/EnvelopeQz5.h"
#include "ModulationTestSupport.h"

namespace zorvik {
namespace {

// Builds the routing each test passes to applyEnvelopeSettings: cleared first, then only entry 0
// filled and count set to 1, because a single routing is the case in which the intensity reaches
// the envelope's depth.
ModulationRouting singleRouting(std::int16_t target, float intensity)
{
    ModulationRouting r;
    r.clear();
    r.entries[0].target = target;
    r.entries[0].intensity = intensity;
    r.count = 1;
    return r;
}

TEST(EnvelopeSettings, Qz5StagesLevelsAndShapes)
{
    test::Built<EnvelopeQz5> e;
    e->setSampleRate(44100.0f);
    EnvelopeSettings s;
    s.type = kEnvelopeQz5;
    s.releaseEnd = 2;
    s.loopStart = 0;
    s.loopEnd = 1;
    s.time[0] = 0.0f;
    s.time[1] = 250.0f;
    s.time[2] = 800.0f;
    // Set only to prove it is not copied: releaseEnd is 2 and inclusive, so stages 0 to 2 are
    // converted and stage 3 keeps its 0.
    s.time[3] = 999.0f;
    s.level[0] = 0.0f;
    s.level[1] = -0.5f;
    s.level[2] = 0.3f;
    s.slope[0] = 0.0f;
    s.slope[1] = 0.1f;
    s.slope[2] = 1.0f;
    applyEnvelopeSettings(s, singleRouting(kTargetVolume, 0.7f), true, 120.0f, e.get());
    EXPECT_TRUE(e->bypassed);
    EXPECT_EQ(e->depth, 0.7f);
    // Times go from milliseconds to seconds, 250 to 0.25, but a time of 0 becomes 0.001 s.
    EXPECT_FLOAT_EQ(e->stages[0].time, 0.001f);
    EXPECT_FLOAT_EQ(e->stages[1].time, 0.25f);
    EXPECT_EQ(e->stages[3].time, 0.0f); // beyond releaseEnd: untouched
    // A level of exactly 0 is replaced by a tiny positive value, while the negative level of stage
    // 1 passes through unchanged.
    EXPECT_EQ(e->stages[0].level, 1e-12f);
    EXPECT_EQ(e->stages[1].level, -0.5f);
    EXPECT_FLOAT_EQ(e->stages[0].shape, 1.0f);
    EXPECT_FLOAT_EQ(e->stages[1].shape, 2401.0f);
    // Slope 1 is treated as 0.999, and small nonzero slopes are raised to 0.001. Slope 0 is a case
    // of its own, with shape 1. Slopes 0.1 and 0.9 give reciprocal shapes, 2401 and 1/2401.
    EXPECT_FLOAT_EQ(e->stages[2].shape, qz5ShapeOfSlope(0.999f));
    EXPECT_FLOAT_EQ(qz5ShapeOfSlope(0.0005f), qz5ShapeOfSlope(0.001f));
    EXPECT_NEAR(qz5ShapeOfSlope(0.9f), 0.0004165f, 1e-6f);
    EXPECT_EQ(e->releaseEnd, 2);
    EXPECT_EQ(e->loopEnd, 1);

    // A damaged record's stage count stays inside the table.
    s.releaseEnd = 100;
    applyEnvelopeSettings(s, singleRouting(kTargetVolume, 0.7f), false, 120.0f, e.get());
    e->trigger();
    EXPECT_EQ(e->releaseEnd, 31);
}

TEST(EnvelopeSettings, DbdTriplesIntensityAndBreak)
{
    test::Built<EnvelopeDbd> e;
    // The rate must be known before the settings are applied, since the decays are stored as
    // sample counts: 10 ms x 44.1 = 441.
    e->setSampleRate(44100.0f);
    EnvelopeSettings s;
    s.type = kEnvelopeDbd;
    s.breakLevel = 0.2f;
    s.decay1 = 10.0f;
    s.decay2 = -40.0f; // negative: limited to 0
    applyEnvelopeSettings(s, singleRouting(kTargetPitch, 0.5f), false, 120.0f, e.get());
    EXPECT_FLOAT_EQ(e->depth, 1.5f);
    EXPECT_EQ(e->breakLevel, 0.6f);
    EXPECT_EQ(e->breakParameter, 0.6f);
    EXPECT_EQ(e->decay1Samples, 441);
    // The limited decay of 0 ms still lasts one sample.
    EXPECT_EQ(e->decay2Samples, 1);
}

TEST(EnvelopeSettings, AhdsrRenderStepAndTimes)
{
    test::Built<EnvelopeAhdsr> e;
    e->setSampleRate(44100.0f);
    EnvelopeSettings s;
    s.type = kEnvelopeAhdsr;
    s.attack = 99999.0f; // limited to 15 s
    s.decay = 100.0f;
    s.sustain = 0.5f;
    applyEnvelopeSettings(s, singleRouting(kTargetFilterCutoff, 1.0f), false, 120.0f, e.get());
    EXPECT_EQ(e->renderStep, 32);
    EXPECT_EQ(e->attackTime, 15000.0f);
    EXPECT_EQ(e->decayTime, 100.0f);
    ModulationRouting two = singleRouting(kTargetVolume, 0.25f);
    // Only the count changes; entry 1 stays as clear() left it.
    two.count = 2;
    applyEnvelopeSettings(s, two, false, 120.0f, e.get());
    EXPECT_EQ(e->renderStep, 1);
    // The object is reused, so depth is still the 1.0 of the first call and not the 0.25 of entry
    // 0.
    EXPECT_EQ(e->depth, 1.0f); // intensity only from a single routing

    // Another envelope type than the object's: only the common values.
    s.type = kEnvelopeDbd;
    applyEnvelopeSettings(s, two, true, 120.0f, e.get());
    EXPECT_TRUE(e->bypassed);
    EXPECT_EQ(e->attackTime, 15000.0f);
}

} // namespace
} // namespace zorvik
