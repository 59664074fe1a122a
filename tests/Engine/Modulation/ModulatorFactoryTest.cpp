// The modulator factory: builds, keeps, replaces and empties a slot's object;
// failed builds leave an empty slot that a retry fills. Also the min-max
// tracker of the modulation monitor.
#include "Engine/Modulation/ModulatorFactory.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/LfoSawtooth.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/LfoTriangle.h"
#include "Engine/Modulation/MinMaxTracker.h"
#include "ModulationTestSupport.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

namespace zorvik {
namespace {

// A slot that can be told to run out of memory. createModulator gets it as a plain ModulatorSlot
// pointer and reaches this allocate through the virtual call, so the factory's own failure path
// runs without exhausting the heap.
class FailingSlot : public ModulatorSlot {
public:
    // Number of coming allocate calls that fail. It counts down to 0, where the slot behaves like
    // its base class again.
    int failures = 0;
    int allocate(std::uint32_t size, bool zeroFill) override
    {
        // Counting down only while positive is what lets a retry succeed: with failures = 1, the
        // first call returns the error and the second reaches the real allocation.
        if (failures > 0) {
            --failures;
            return kMemoryOutOfMemory;
        }
        return ModulatorSlot::allocate(size, zeroFill);
    }
};

TEST(ModulatorFactory, BuildsEachAvailableClassWithItsDefaults)
{
    test::ensureHeap();
    struct Case {
        std::int32_t type;
        std::uint8_t family;
        std::int32_t familyReported;
        float smoothing;
    };
    // The stored family and the one getFamily reports are separate values. The step modulator has
    // its own kFamilyStep yet reports 2 like the LFOs, and follower, glide and external source all
    // report 0.
    const Case cases[] = {
        {kModulatorClassRandom, kFamilyLfo, 2, 0.05f},
        {kModulatorClassMulti, kFamilyLfo, 2, 0.015f},
        {kModulatorClassRectangle, kFamilyLfo, 2, 0.05f},
        {kModulatorClassSawtooth, kFamilyLfo, 2, 0.015f},
        {kModulatorClassSine, kFamilyLfo, 2, 0.075f},
        {kModulatorClassTriangle, kFamilyLfo, 2, 0.025f},
        {kModulatorClassAhdsr, kFamilyEnvelope, 1, 0.2f},
        {kModulatorClassDbd, kFamilyEnvelope, 1, 0.2f},
        {kModulatorClassQz5, kFamilyEnvelope, 1, 0.2f},
        {kModulatorClassStep, kFamilyStep, 2, 0.015f},
        {kModulatorClassFollower, kFamilyFollower, 0, 0.05f},
        {kModulatorClassGlide, kFamilyGlide, 0, 0.05f},
        {kModulatorClassExternal, kFamilyExternal, 0, 0.05f},
    };
    for (const Case& c : cases) {
        // A new slot for each class, so every build starts from empty and must report a change.
        ModulatorSlot slot;
        bool changed = false;
        ASSERT_TRUE(createModulator(&slot, c.type, &changed, 48000.0f)) << c.type;
        EXPECT_TRUE(changed);
        EXPECT_EQ(slot.moduleClass, c.type);
        Modulator* m = slot.modulator();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, c.type);
        EXPECT_EQ(m->family, c.family);
        EXPECT_EQ(m->getFamily(), c.familyReported);
        EXPECT_EQ(m->sampleRate, 48000.0f);
        EXPECT_EQ(m->smoothing, c.smoothing) << c.type;
        // Only the LFO classes are required to have an intensity input; for the other families
        // this passes either way.
        EXPECT_TRUE(m->hasIntensityInput || c.family != kFamilyLfo);
    }
    ModulatorSlot slot;
    bool changed = false;
    ASSERT_TRUE(createModulator(&slot, kModulatorClassTriangle, &changed, 44100.0f));
    // The cast is unchecked, and valid only because the slot was just built as a triangle.
    auto* tri = static_cast<LfoTriangle*>(slot.modulator());
    EXPECT_EQ(tri->value, -1.0f);
    EXPECT_EQ(tri->slope, 1.0f);
    // No frequency has been set yet, so the phase does not advance.
    EXPECT_EQ(tri->increment, 0u);
}

TEST(ModulatorFactory, SameClassKeepsTheRunningObject)
{
    test::ensureHeap();
    ModulatorSlot slot;
    bool changed = false;
    ASSERT_TRUE(createModulator(&slot, kModulatorClassSawtooth, &changed, 44100.0f));
    auto* saw = static_cast<LfoSawtooth*>(slot.modulator());
    saw->setFrequency(3.0f);
    // Values a new object would not hold. If the second request rebuilt the object, or reset it in
    // place, they would be lost.
    saw->phase = 12345;
    saw->fadeLevel = 0.9f;
    // The rate passed here is ignored because the object is kept: sampleRate stays at 44100. A new
    // rate for a running modulator has to go through setSampleRate.
    ASSERT_TRUE(createModulator(&slot, kModulatorClassSawtooth, &changed, 96000.0f));
    EXPECT_FALSE(changed);
    EXPECT_EQ(slot.modulator(), saw);
    EXPECT_EQ(saw->phase, 12345u);
    EXPECT_EQ(saw->fadeLevel, 0.9f);
    EXPECT_EQ(saw->sampleRate, 44100.0f);
}

TEST(ModulatorFactory, SwitchingReleasesTheOldObjectAndItsBuffer)
{
    test::ensureHeap();
    ModulatorSlot slot;
    bool changed = false;
    ASSERT_TRUE(createModulator(&slot, kModulatorClassSine, &changed, 44100.0f));
    // Without a buffer the switch would have nothing but the object to free, and a leaked buffer
    // would go unnoticed.
    ASSERT_TRUE(slot.modulator()->ensureBuffer()); // freed by the switch (LeakSanitizer)
    ASSERT_TRUE(createModulator(&slot, kModulatorClassTriangle, &changed, 44100.0f));
    EXPECT_TRUE(changed);
    // dynamic_cast gives null for an object of another class and for an empty slot, so this one
    // check rules out both.
    EXPECT_NE(dynamic_cast<LfoTriangle*>(slot.modulator()), nullptr);
    ASSERT_TRUE(slot.modulator()->ensureBuffer());

    // 0 empties a full slot; on an empty slot it changes nothing.
    ASSERT_TRUE(createModulator(&slot, 0, &changed, 44100.0f));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(slot.isAllocated());
    EXPECT_EQ(slot.modulator(), nullptr);
    ASSERT_TRUE(createModulator(&slot, 0, &changed, 44100.0f));
    EXPECT_FALSE(changed);
}

TEST(ModulatorFactory, RefusedClassesLeaveAnEmptySlot)
{
    test::ensureHeap();
    // Outside the modulator classes.
    for (std::int32_t type : std::initializer_list<std::int32_t>{14, -1, 1000, 31}) {
        ModulatorSlot slot;
        bool changed = false;
        // The slot is filled first, so that the refused request has an object to remove. That
        // removal is why changed is true here and false on the second request, which finds the
        // slot already empty.
        ASSERT_TRUE(createModulator(&slot, kModulatorClassSine, &changed, 44100.0f));
        EXPECT_FALSE(createModulator(&slot, type, &changed, 44100.0f)) << type;
        EXPECT_TRUE(changed) << type;
        EXPECT_FALSE(slot.isAllocated()) << type;
        // The class goes back to 0 together with the object. A class number left behind would make
        // an empty slot look as if it still held that modulator.
        EXPECT_EQ(slot.moduleClass, 0) << type;
        // Asking again is still a failure, never a success with an empty slot.
        EXPECT_FALSE(createModulator(&slot, type, &changed, 44100.0f)) << type;
        EXPECT_FALSE(changed);
    }
}

TEST(ModulatorFactory, FailedAllocationIsReportedAgainAndRetried)
{
    test::ensureHeap();
    FailingSlot slot;
    bool changed = false;
    ASSERT_TRUE(createModulator(&slot, kModulatorClassAhdsr, &changed, 44100.0f));
    // Armed only after the envelope is built, so the failure hits the switch to the sine. By then
    // the envelope has been released, and a failed switch does not bring it back.
    slot.failures = 1;
    EXPECT_FALSE(createModulator(&slot, kModulatorClassSine, &changed, 44100.0f));
    EXPECT_TRUE(changed); // the envelope is gone
    EXPECT_EQ(slot.moduleClass, 0);
    EXPECT_EQ(slot.modulator(), nullptr);
    // The retry builds the object instead of reporting success with nothing.
    ASSERT_TRUE(createModulator(&slot, kModulatorClassSine, &changed, 44100.0f));
    EXPECT_TRUE(changed);
    ASSERT_NE(dynamic_cast<LfoSine*>(slot.modulator()), nullptr);
    EXPECT_EQ(slot.modulator()->type, kModulatorClassSine);
}

TEST(MinMaxTracker, TracksLastLowestAndHighest)
{
    MinMaxTracker t;
    t.reset();
    EXPECT_EQ(t.state, MinMaxTracker::kEmpty);
    t.update(0.5f);
    t.update(0.2f);
    t.update(0.9f);
    EXPECT_EQ(t.last, 0.9f);
    EXPECT_EQ(t.minimum, 0.2f);
    EXPECT_EQ(t.maximum, 0.9f);
    EXPECT_EQ(t.state, MinMaxTracker::kRecorded);

    // The first value after a reset sets both ends, above or below 0.
    for (float first : {3.0f, -3.0f}) {
        t.reset();
        t.update(first);
        EXPECT_EQ(t.minimum, first);
        EXPECT_EQ(t.maximum, first);
    }
    // An undefined value replaces the minimum, never the maximum.
    t.update(std::numeric_limits<float>::quiet_NaN());
    // The loop ended with -3 at both ends, so the maximum still reads -3. isnan is needed because
    // NaN compares unequal even to itself.
    EXPECT_TRUE(std::isnan(t.minimum));
    EXPECT_EQ(t.maximum, -3.0f);
    EXPECT_TRUE(std::isnan(t.last));
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

TEST(ModulatorSlot, EmptyingOrDestroyingFreesTheModulatorsOwnMemory)
{
    test::ensureHeap();
    std::vector<float> curve(MappingTableRef::kEntries, 0.5f);
    {
        // Leaving the inner scope runs the slot destructors, which must free the sine's buffer and
        // the external source's table along with the objects.
        ModulatorSlot sine, external; // destroyed full, as a group destroys its slots
        bool changed = false;
        ASSERT_TRUE(createModulator(&sine, kModulatorClassSine, &changed, 44100.0f));
        ASSERT_TRUE(sine.modulator()->ensureBuffer());
        ASSERT_TRUE(createModulator(&external, kModulatorClassExternal, &changed, 44100.0f));
        ASSERT_TRUE(static_cast<ExternalModSource*>(external.modulator())->mappingTable.assign(curve.data()));
    }
    ModulatorSlot slot;
    bool changed = false;
    ASSERT_TRUE(createModulator(&slot, kModulatorClassTriangle, &changed, 44100.0f));
    ASSERT_TRUE(slot.modulator()->ensureBuffer());
    // The other way to empty a slot: clear() frees the modulator's buffer as well as the object,
    // without waiting for the destructor.
    slot.clear();
    EXPECT_EQ(slot.moduleClass, 0);
    EXPECT_FALSE(slot.isAllocated());
    slot.clear(); // an empty slot: nothing to do
    // Together with the destructor that follows, this checks that emptying a slot repeatedly frees
    // nothing twice.
    slot.release();
    // LeakSanitizer checks at exit that the buffers and the table are gone.
}

} // namespace
} // namespace zorvik
