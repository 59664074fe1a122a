/*
 * Checks what modulators share, mostly through LfoSine: the state of a fresh object, the
 * conversion of intensity, fade time and frequency into render values, the fade during rendering,
 * and voice copies. Settings are applied first, since the fade and phase increments depend on the
 * sample rate and render step in force when they are computed; trigger and render calls follow.
 * The copy test counts live heap blocks to show who owns the shared buffer, and the last test
 * swaps the global tick source.
 */
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/ModulatorClock.h"
#include "ModulationTestSupport.h"

#include <cmath>

namespace zorvik {
namespace {

using test::Built;
using test::VoiceCopy;

TEST(ModulatorBase, FreshObjectIsItsOwnMasterAndRendersWithoutBuffering)
{
    Built<LfoSine> l;
    // An object on its own points to itself as sync source; a voice copy points to its master
    // instead, as the copy test below checks.
    EXPECT_EQ(l->syncSource, l.get());
    EXPECT_EQ(l->syncMode, kSyncFree);
    EXPECT_EQ(l->linkState, kLinkNone);
    EXPECT_FALSE(l->sharedBuffer.isAllocated());
    EXPECT_TRUE(l->hasIntensityInput);
    EXPECT_TRUE(l->hasRateInput);
    EXPECT_FALSE(l->hasRelease);
    EXPECT_EQ(l->family, kFamilyLfo);
    EXPECT_FLOAT_EQ(l->smoothing, 0.075f);
    EXPECT_FLOAT_EQ(l->fadeLevel, 0.3f);
    EXPECT_FLOAT_EQ(l->fadeHoldFactor, 1.0f);
    EXPECT_FLOAT_EQ(l->ln2, 0.6931472f);
    EXPECT_FLOAT_EQ(l->expSeries[6], 0.000024801588f);

    l->setSampleRate(44100.0f);
    l->setFrequency(2.0f);
    l->setIntensity(1.0f, false);
    l->trigger();
    l->linkSync(0);
    float buf[64];
    l->renderControlAdd(buf, 64, 1, true);
    EXPECT_EQ(l->replayBuffer, nullptr);
    EXPECT_EQ(l->recordBuffer, nullptr);
}

TEST(ModulatorBase, LfoIntensityRule)
{
    struct Case {
        float x;
        bool inverted;
        float depth, halfDepth, offset;
    };
    // The rule behind the rows: depth is x / 2, halfDepth its magnitude, and offset is 1 - |x|
    // when inverted, otherwise 0. For x = -0.3 inverted this gives -0.15, 0.15 and 0.7.
    const Case cases[] = {
        {-1.0f, false, -0.5f, 0.5f, 0.0f},
        {-1.0f, true, -0.5f, 0.5f, 0.0f},
        {0.4f, true, 0.2f, 0.2f, 0.6f},
        {0.4f, false, 0.2f, 0.2f, 0.0f},
        {-0.3f, true, -0.15f, 0.15f, 0.7f},
    };
    for (const Case& c : cases) {
        Built<LfoSine> l;
        // Set before setIntensity, which reads the flag to work out the offset.
        l->inverted = c.inverted;
        l->setIntensity(c.x, false);
        EXPECT_FLOAT_EQ(l->intensity, c.x);
        EXPECT_FLOAT_EQ(l->depth, c.depth) << c.x;
        EXPECT_FLOAT_EQ(l->halfDepth, c.halfDepth) << c.x;
        EXPECT_NEAR(l->offset, c.offset, 1e-6) << c.x << " inverted " << c.inverted;
    }
}

TEST(ModulatorBase, FadeTimeConversion)
{
    // The fade level climbs from 0.3 to 1.3, a ratio of 1.3 / 0.3. Multiplying by the n-th root of
    // that ratio covers the climb in n values.
    const float g = 1.3f * 3.3333333f;
    struct Case {
        float ms;
        int step;
        std::uint32_t increment;
        unsigned n;
    };
    // The increment is 2^31 divided by the number of rendered values. 1000 ms at 44100 Hz with
    // step 32 is 44100 / 32 = 1378.125 values, and the factor uses the whole number 1378.
    const Case cases[] = {
        {0.0f, 1, 0x80000000u, 1},
        {10.0f, 1, static_cast<std::uint32_t>(2147483648.0 / 441.0), 441},
        {1000.0f, 32, static_cast<std::uint32_t>(2147483648.0 / 1378.125), 1378},
        // Outside input: a negative or undefined time is no fade, not undefined behaviour.
        {-50.0f, 1, 0x80000000u, 1},
        {NAN, 1, 0x80000000u, 1},
    };
    for (const Case& c : cases) {
        Built<LfoSine> l;
        l->setSampleRate(44100.0f);
        l->setRenderStep(c.step);
        l->setFadeTime(c.ms);
        EXPECT_EQ(l->fadeIncrement, c.increment) << c.ms;
        EXPECT_NEAR(l->fadeFactor, std::pow(static_cast<double>(g), 1.0 / c.n), 1e-6) << c.ms;
    }
    // Dividing 2^31 by so long a fade would truncate to 0, and a counter that never moves would
    // never end the fade. The increment therefore stays at 1 or more.
    Built<LfoSine> huge;
    huge->setSampleRate(192000.0f);
    huge->setFadeTime(1e30f);
    EXPECT_GE(huge->fadeIncrement, 1u);
}

TEST(ModulatorBase, FadeRisesFromZeroToFullOverFadeTime)
{
    Built<LfoSine> l;
    l->setSampleRate(44100.0f);
    l->setFadeTime(10.0f); // 441 values
    l->setIntensity(1.0f, false);
    l->setFrequency(1.0f);
    l->trigger();
    float buf[441];
    // Bit 31 of fadeCounter marks the end of the fade. After 440 of 441 values it is still clear;
    // the next two values carry the counter past it, and the level then holds.
    l->renderControlAdd(buf, 440, 1, true);
    EXPECT_EQ(l->fadeCounter >> 31, 0u);
    EXPECT_LT(l->fadeLevel - 0.3f, 1.0f);
    l->renderControlAdd(buf, 2, 1, true);
    EXPECT_EQ(l->fadeCounter >> 31, 1u);
    EXPECT_NEAR(l->fadeLevel - 0.3f, 1.0f, 0.01);
    const float held = l->fadeLevel;
    l->renderControlAdd(buf, 100, 1, true);
    EXPECT_FLOAT_EQ(l->fadeLevel, held);
}

TEST(ModulatorBase, PhaseIncrementStaysDivisible)
{
    Built<LfoSine> l;
    l->setSampleRate(44100.0f);
    struct Case {
        float hz;
        std::uint32_t expect;
    };
    // Results are truncated and kept within 2 to 0x7FFFFFFF. 44100 Hz would give exactly 2^31, one
    // above the top, so it is lowered to the limit.
    const Case cases[] = {
        {1.0f, 48695}, // 2^31 / 44100
        {210.0f, 10226112}, {0.0f, 2}, {-3.0f, 2}, {NAN, 2}, {1e-9f, 2}, {44100.0f, 0x7FFFFFFFu},
        {1e30f, 0x7FFFFFFFu}, {INFINITY, 2}, // not a usable rate: the lowest, like an undefined one
    };
    for (const Case& c : cases)
        EXPECT_EQ(l->phaseIncrement(c.hz), c.expect) << c.hz;
    // The step is multiplied in before truncation: 48695.77 * 32 gives 1558264, while 48695 * 32
    // would give only 1558240.
    l->setRenderStep(32);
    EXPECT_EQ(l->phaseIncrement(1.0f), 1558264u);
    EXPECT_EQ(Lfo::limitIncrement(0), 2u);
    EXPECT_EQ(Lfo::limitIncrement(1), 2u);
    EXPECT_EQ(Lfo::limitIncrement(12345), 12345u);
    EXPECT_EQ(Lfo::limitIncrement(0x80000000u), 0x7FFFFFFFu);
}

TEST(ModulatorBase, FamiliesByClass)
{
    Built<LfoSine> l;
    Built<EnvelopeAhdsr> e;
    EXPECT_EQ(l->getFamily(), 2);
    EXPECT_EQ(e->getFamily(), 1);
}

TEST(ModulatorBase, SampleRateClearsCounters)
{
    Built<LfoSine> l;
    // Nonzero marks, so that the zeros read below can only come from setSampleRate.
    l->voiceCount = 3;
    l->auxCounter = 9;
    l->setSampleRate(48000.0f);
    EXPECT_FLOAT_EQ(l->sampleRate, 48000.0f);
    EXPECT_EQ(l->voiceCount, 0);
    EXPECT_EQ(l->auxCounter, 0);
    l->assignSampleRate(96000.0f);
    EXPECT_FLOAT_EQ(l->sampleRate, 96000.0f);
}

TEST(ModulatorBase, VoiceCopyReachesTheMastersBufferAndOwnsNothing)
{
    test::ensureHeap();
    const std::size_t before = engineHeapLiveBlocks();
    {
        // The inner scope destroys the master before the final block count, which must then be
        // back at its starting value.
        Built<LfoSine> master;
        ASSERT_TRUE(master->ensureBuffer());
        ASSERT_TRUE(master->ensureBuffer()); // a second call keeps the buffer
        EXPECT_EQ(engineHeapLiveBlocks(), before + 1);
        master->setSampleRate(44100.0f);
        master->setFrequency(3.0f);
        VoiceCopy<LfoSine> copy(*master);
        ASSERT_NE(copy.get(), nullptr);
        EXPECT_EQ(copy->syncSource, master.get());
        EXPECT_FALSE(copy->sharedBuffer.isAllocated());
        EXPECT_EQ(copy->syncSource->sharedBuffer.data(), master->sharedBuffer.data());
        EXPECT_FLOAT_EQ(copy->rotation, master->rotation);

        // A copy may be destroyed: it frees nothing of the master's.
        alignas(64) unsigned char place[sizeof(LfoSine)];
        Modulator* second = master->cloneInto(place, sizeof(place));
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->objectSize(), sizeof(LfoSine));
        // The object sits in a local array, so its destructor is called directly; delete would
        // hand stack memory to the heap.
        second->~Modulator();
        EXPECT_EQ(engineHeapLiveBlocks(), before + 1);
        EXPECT_TRUE(master->sharedBuffer.isAllocated());

        // Too small for an LfoSine: cloneInto returns null instead of writing past the end, and
        // does the same for a null destination.
        unsigned char small[16];
        EXPECT_EQ(master->cloneInto(small, sizeof(small)), nullptr);
        EXPECT_EQ(master->cloneInto(nullptr, sizeof(LfoSine)), nullptr);
    }
    EXPECT_EQ(engineHeapLiveBlocks(), before);
}

TEST(ModulatorClock, InjectableTickSource)
{
    const std::uint32_t a = modulatorTickCount();
    const std::uint32_t b = modulatorTickCount();
    // Unsigned subtraction gives the right distance even if the counter wraps between the two
    // reads.
    EXPECT_LE(b - a, 1000u);
    setModulatorTickSource([]() -> std::uint32_t { return 12345u; });
    EXPECT_EQ(modulatorTickCount(), 12345u);
    // The tick source is global, so the fixed one must be removed or later tests in the same
    // program would read a clock that stands still.
    setModulatorTickSource(nullptr);
    EXPECT_NE(modulatorTickCount(), 12345u);
}

} // namespace
} // namespace zorvik
