// Random, rectangle and multi-wave LFOs: seeding, rates, pulse width, levels,
// positions and the copies used by sync.
#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/LfoRandom.h"
#include "Engine/Modulation/LfoRectangle.h"
#include "Engine/Modulation/ModulatorClock.h"
#include "ModulationTestSupport.h"

#include <bit>
#include <cmath>
#include <limits>

namespace zorvik {
namespace {

// Fixed tick sources make the seed repeatable. With a tick of 0, one generator step s * 196314165
// + 907633515 gives 907633515, the first draw that the seeding test expects.
std::uint32_t tickZero()
{
    return 0;
}
std::uint32_t tickLater()
{
    return 12345;
}

// Installs a tick source for one scope. The source is a global setting, so the destructor takes it
// out again even when an assertion leaves the test early.
struct TickSource {
    explicit TickSource(ModulatorTickSource s) { setModulatorTickSource(s); }
    ~TickSource() { setModulatorTickSource(nullptr); }
};

TEST(LfoRandom, SeedsFromTheTickCount)
{
    // Declared before the LFO so that the fixed tick is in place when the seed is drawn, and stays
    // until the LFO is destroyed.
    TickSource ticks(tickZero);
    test::Built<LfoRandom> l;
    l->setSampleRate(44100.0f);
    // The low 23 bits become the mantissa of a float in [2, 4), and subtracting 3 moves it to [-1,
    // 1). Here the mantissa is 1663851, so 2 * (1 + 1663851 / 2^23) = 2.3967 and the held value is
    // -0.6033.
    const float held = std::bit_cast<float>((907633515u & 0x7FFFFFu) | 0x40000000u) - 3.0f;
    EXPECT_FLOAT_EQ(l->heldValue, held);
    EXPECT_NEAR(l->heldValue, -0.6033f, 1e-4f);
    // The second draw, wrapping modulo 2^32. It becomes the next value, so seeding leaves the
    // generator two draws on.
    const std::uint32_t second = 907633515u * 196314165u + 907633515u;
    EXPECT_EQ(l->generatorState, second);
    EXPECT_EQ(l->generatorBits, (second & 0x7FFFFFu) | 0x40000000u);
    EXPECT_GE(l->nextValue, -1.0f);
    EXPECT_LT(l->nextValue, 1.0f);

    // A trigger in another millisecond draws another sequence.
    setModulatorTickSource(tickLater);
    l->trigger();
    EXPECT_NE(l->heldValue, held);
    EXPECT_EQ(l->phase, 0u);
}

TEST(LfoRandom, PositionRoundTripAndRates)
{
    test::Built<LfoRandom> a, b;
    a->setSampleRate(48000.0f);
    a->setFrequency(3.0f);
    ModulatorPosition pos;
    pos.position = 0.3;
    // A negative stage checks that the integer survives the round trip with its sign.
    pos.stage = -123456;
    a->setPhase(&pos);
    ModulatorPosition back;
    a->getPhase(&back);
    EXPECT_NEAR(back.position, 0.3, 1e-9);
    EXPECT_EQ(back.stage, -123456);
    b->copyState(a.get());
    EXPECT_EQ(b->generatorState, a->generatorState);
    EXPECT_EQ(b->phase, a->phase);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN compares false with every limit, so a plain range check could let it through. Whatever
    // the input, the increment must stay at 2 or more.
    for (float hz : {0.0f, -1.0f, nan, 1e9f}) {
        a->setFrequency(hz);
        EXPECT_GE(a->increment, 2u) << hz;
        EXPECT_TRUE(std::isfinite(a->stepFrequency)) << hz;
    }
}

TEST(LfoRectangle, PulseWidthPhaseAndCopies)
{
    test::Built<LfoRectangle> r;
    r->setSampleRate(44100.0f);
    EXPECT_EQ(r->pulseThreshold, 0x40000000);
    EXPECT_TRUE(r->hasShapeInput);
    // The threshold is the width times 2^31, so 0.25 gives 536870912.
    r->setPulseWidth(0.25f);
    EXPECT_EQ(r->pulseThreshold, 536870912);
    r->setPulseWidth(7.0f); // held at a full width
    EXPECT_EQ(static_cast<std::uint32_t>(r->pulseThreshold), 0x80000000u); // 2^31 units
    // Back to a threshold of 2^30, on which the phase checks below rest.
    r->setPulseWidth(0.5f);

    // Positions scale by 2^32; the top bit of (p - threshold) flips bit 31.
    ModulatorPosition pos;
    pos.position = 0.25; // p = 2^30 = threshold: no flip, first half
    r->setPhase(&pos);
    EXPECT_EQ(r->phase, 0x40000000u);
    EXPECT_FALSE(std::signbit(r->value));
    // 0.125 gives p = 2^29. Subtracting 2^30 wraps to 0xE0000000, whose top bit is set, so the
    // stored phase is 0xA0000000.
    pos.position = 0.125; // p below the threshold: flipped
    r->setPhase(&pos);
    EXPECT_EQ(r->phase, 0x20000000u | 0x80000000u);
    EXPECT_TRUE(std::signbit(r->value));

    r->setFrequency(5.0f);
    test::Built<LfoRectangle> copy;
    float shape[1] = {0.0f};
    copy->shapeControl = shape;
    // The copy has had neither a sample rate nor a frequency set, so a matching increment can only
    // come from this call.
    copy->copySettings(r.get());
    EXPECT_EQ(copy->increment, r->increment);
    EXPECT_EQ(copy->pulseWidth, 0.5f);
    EXPECT_EQ(copy->pulseThreshold, 0x40000000); // its own (the input drives it)
    EXPECT_NEAR(r->stepFrequency, 5.0f, 0.01f);
}

TEST(LfoMulti, LevelsNormaliseTheDepth)
{
    test::Built<LfoMulti> m;
    m->setSampleRate(44100.0f);
    m->setIntensity(0.8f, false);
    // Levels that sum to zero must not be used as a divisor; the depth then stays unscaled.
    m->setLevels(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(m->mixDepth, m->depth);
    m->setLevels(0.5f, 0.5f, 0.5f, 0.5f, 0.5f);
    // The depth is half the intensity, 0.4, and the levels sum to 2.5, which gives 0.16.
    EXPECT_FLOAT_EQ(m->mixDepth, m->depth / 2.5f);
    // A new intensity must be normalised again with the levels already set. Only the mix depth
    // takes the sign: -0.16 against a half depth of +0.16.
    m->setIntensity(-0.8f, false);
    EXPECT_FLOAT_EQ(m->mixDepth, -0.4f / 2.5f);
    EXPECT_FLOAT_EQ(m->mixHalfDepth, 0.4f / 2.5f);
}

TEST(LfoMulti, PhaseSetsEveryComponent)
{
    test::Built<LfoMulti> m;
    m->setSampleRate(44100.0f);
    m->setFrequency(2.0f);
    ModulatorPosition pos;
    pos.position = 0.75;
    pos.stage = 99;
    m->setPhase(&pos);
    EXPECT_FLOAT_EQ(m->triangleValue, 0.0f);
    EXPECT_TRUE(m->triangleFalling());
    EXPECT_NEAR(m->sine, 1.0, 1e-12); // sin((1 - 0.75) * 2 pi)
    // The stage carries the state of the random component, and getPhase hands it back.
    EXPECT_EQ(m->randomState, 99u);
    ModulatorPosition back;
    m->getPhase(&back);
    EXPECT_DOUBLE_EQ(back.position, 0.75);
    EXPECT_EQ(back.stage, 99);
}

TEST(LfoMulti, StateCopyTakesTheTriangleToo)
{
    // A shared curve hands its state from voice to voice: the triangle part
    // must follow, or the mix jumps whenever the recording voice changes.
    test::Built<LfoMulti> source, copy;
    source->setSampleRate(44100.0f);
    copy->setSampleRate(44100.0f);
    source->setFrequency(4.0f);
    copy->setFrequency(4.0f);
    ModulatorPosition pos;
    // At 0.6 the triangle is falling, while a fresh copy rises, so a direction left behind would
    // show.
    pos.position = 0.6;
    source->setPhase(&pos);
    copy->copyState(source.get());
    EXPECT_EQ(copy->triangleValue, source->triangleValue);
    EXPECT_EQ(copy->trianglePhase, source->trianglePhase);
    EXPECT_TRUE(copy->triangleFalling());
    // The magnitudes alone say nothing of direction, which the check before this one covers.
    EXPECT_EQ(std::fabs(copy->triangleSlope), std::fabs(source->triangleSlope));
    EXPECT_EQ(copy->sine, source->sine);
}

TEST(LfoMulti, SettingsCopyKeepsTheOwnDirection)
{
    test::Built<LfoMulti> source, copy;
    source->setSampleRate(44100.0f);
    copy->setSampleRate(44100.0f);
    source->setIntensity(0.5f, false);
    source->setLevels(1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    source->setFrequency(6.0f);
    ModulatorPosition pos;
    // The source is in its falling half here, so the copy would fall too if settings carried the
    // direction along.
    pos.position = 0.9;
    source->setPhase(&pos);
    copy->setFrequency(1.0f);
    copy->copySettings(source.get());
    EXPECT_EQ(copy->increment, source->increment);
    EXPECT_FALSE(copy->triangleFalling());
    EXPECT_EQ(copy->levelTriangle, 1.0f);
    // Depth 0.25 divided by a level sum of 2.
    EXPECT_FLOAT_EQ(copy->mixDepth, 0.125f);
    EXPECT_EQ(copy->rotation, source->rotation);
}

} // namespace
} // namespace zorvik
