// Filter selection: setting-to-class table, slot rebuilds, parameter
// hand-over, allocation failures, and the filter insert effect's blocks.

#include "FilterTestSupport.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

/// A block whose next allocations fail on request.
template <class Base>
class FailingBlock : public Base {
public:
    int failures = 0;
    int allocate(std::uint32_t size, bool zeroFill) override
    {
        if (failures > 0) {
            --failures;
            return kMemoryOutOfMemory;
        }
        return Base::allocate(size, zeroFill);
    }
};
using FailingSlot = FailingBlock<DspModuleSlot>;

FilterParameters params(int type, float cutoff = 0.5f, float resonance = 0.2f)
{
    FilterParameters p;
    p.type = type;
    p.cutoff = cutoff;
    p.resonance = resonance;
    p.executionOrder = 2;
    p.bypass = false;
    return p;
}

TEST(FilterSelection, SettingsMapToClassesByTable)
{
    const int expected[19] = {0, 14, 15, 17, 16, 18, 21, 22, 19, 20, 28, 23, 24, 25, 26, 27, 29, 30, 31};
    for (int s = 0; s < 19; ++s)
        EXPECT_EQ(filterClassForSetting(s), expected[s]) << s;
    EXPECT_EQ(filterClassForSetting(19), 0);
    EXPECT_EQ(filterClassForSetting(-1), 0);
}

TEST(FilterSelection, BuildsConfiguresAndReportsChanges)
{
    struct Case {
        int setting;
        int cls;
    } cases[] = {{1, 14}, {2, 15}, {3, 17}, {4, 16}, {5, 18}, {6, 21}, {7, 22}, {8, 19}, {9, 20}, {10, 28}};
    for (const Case& c : cases) {
        DspModuleSlot slot;
        bool changed = false;
        FilterParameters p = params(c.setting, 0.7f, 0.3f);
        p.bypass = true;
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, 48000.0f)) << c.setting;
        EXPECT_TRUE(changed);
        EXPECT_EQ(slot.moduleClass, c.cls);
        auto* f = static_cast<CutoffFilter*>(slot.filter());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->moduleClass, c.cls);
        EXPECT_EQ(f->sampleRate(), 48000.0f);
        EXPECT_EQ(f->cutoff, 0.7f);
        EXPECT_EQ(f->targetCutoff, 0.7f);
        EXPECT_EQ(f->resonance, 0.3f);
        EXPECT_EQ(f->executionOrder, 2);
        EXPECT_TRUE(f->bypass);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot.data()) % 64, 0u);

        // the same setting again: nothing rebuilt, the record applied again
        void* before = slot.data();
        p.cutoff = 0.2f;
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, 48000.0f));
        EXPECT_FALSE(changed);
        EXPECT_EQ(slot.data(), before);
        EXPECT_EQ(f->cutoff, 0.2f);

        // setting 0 empties the slot, a second time reports no change
        p.type = 0;
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, 48000.0f));
        EXPECT_TRUE(changed);
        EXPECT_FALSE(slot.isAllocated());
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, 48000.0f));
        EXPECT_FALSE(changed);
    }
}

TEST(FilterSelection, SettingsOutsideTheTableTouchNothing)
{
    DspModuleSlot slot;
    bool changed = false;
    FilterParameters p = params(3);
    ASSERT_TRUE(setFilterType(&p, &slot, &changed, 44100.0f));
    void* before = slot.data();
    for (int bad : {19, -1, 1000}) {
        FilterParameters q = params(bad, 0.9f);
        bool flag = true;
        EXPECT_FALSE(setFilterType(&q, &slot, &flag, 44100.0f)) << bad;
        EXPECT_TRUE(flag) << "changed must not be written";
        EXPECT_EQ(slot.data(), before);
        EXPECT_EQ(slot.moduleClass, kLp2Pole);
        EXPECT_EQ(static_cast<CutoffFilter*>(slot.filter())->cutoff, 0.5f);
    }
}

// A class that cannot be built must not be recorded: otherwise the next
// request for it reports success with an empty slot.
TEST(FilterSelection, FailedBuildLeavesAnEmptySlotThatARetryRebuilds)
{
    for (int setting : {3, 6, 10}) {
        FailingSlot slot;
        bool changed = false;
        FilterParameters lp1 = params(1);
        ASSERT_TRUE(setFilterType(&lp1, &slot, &changed, 44100.0f));

        slot.failures = 1;
        FilterParameters p = params(setting, 0.6f);
        EXPECT_FALSE(setFilterType(&p, &slot, &changed, 44100.0f));
        EXPECT_TRUE(changed) << "the previous filter was released";
        EXPECT_FALSE(slot.isAllocated());
        EXPECT_EQ(slot.moduleClass, 0);

        // the retry builds and configures
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, 44100.0f)) << setting;
        EXPECT_TRUE(changed);
        ASSERT_NE(slot.filter(), nullptr);
        EXPECT_EQ(slot.moduleClass, filterClassForSetting(setting));
        EXPECT_EQ(slot.filter()->moduleClass, filterClassForSetting(setting));
        EXPECT_EQ(static_cast<CutoffFilter*>(slot.filter())->cutoff, 0.6f);
        std::vector<float> x = test::noise(64, 0.5f);
        slot.filter()->process(x.data(), 64);
    }
}

TEST(FilterSelection, ClassesWithoutAFilterFailWithoutRecordingTheClass)
{
    DspModuleSlot slot;
    bool changed = false;
    FilterParameters p = params(4);
    ASSERT_TRUE(setFilterType(&p, &slot, &changed, 44100.0f));
    for (int cls : {5, 13, 32, 40, -3}) {
        EXPECT_FALSE(createDspModule(&slot, cls, &changed, 44100.0f)) << cls;
        EXPECT_FALSE(slot.isAllocated());
        EXPECT_EQ(slot.moduleClass, 0);
    }
    // A filter type whose class this build does not provide (the phaser).
    FilterParameters phaser = params(11);
    EXPECT_FALSE(setFilterType(&phaser, &slot, &changed, 44100.0f));
    EXPECT_EQ(slot.moduleClass, 0);
    EXPECT_EQ(filterCreateRoutine(kPhaserFilter), nullptr);
    EXPECT_NE(filterCreateRoutine(kLp6Pole), nullptr);
}

TEST(FilterSelection, CreateRoutineReportsTheAllocationCode)
{
    FailingBlock<AlignedMemoryBlock> block;
    block.failures = 1;
    EXPECT_EQ(filterCreateRoutine(kLp4Pole)(&block), kMemoryOutOfMemory);
    EXPECT_FALSE(block.isAllocated());
    EXPECT_EQ(filterCreateRoutine(kLp4Pole)(&block), kMemoryOk);
    EXPECT_EQ(block.size(), sizeof(Lp4PoleFilter));
    EXPECT_EQ(filterCreateRoutine(kLp4Pole)(&block), kMemoryAlreadyAllocated);
}

// ---------------------------------------------------------------------------
// The filter insert effect's hand-over. The effect itself is built with the
// insert effects; these stand-ins carry the fields the hand-over uses.

struct EffectRecord {
    std::int32_t executionOrder = 1;
    float outLevel = 1.0f;
    bool bypass = false;
    FilterParameters filter;
};

struct Effect {
    std::int32_t executionOrder = 0;
    float outLevel = 0.0f;
    bool bypass = false;
    float sampleRate = 44100.0f;
    FailingBlock<AlignedMemoryBlock> activeFilter;
    FailingBlock<AlignedMemoryBlock> spareFilter;
};

EffectRecord record(int type, int order = 1)
{
    EffectRecord r;
    r.executionOrder = order;
    r.outLevel = 0.8f;
    r.filter = params(type, 0.4f);
    return r;
}

VoiceFilter* active(const Effect& e) { return static_cast<VoiceFilter*>(e.activeFilter.data()); }

TEST(FilterEffectSync, BuildsAppliesAndKeepsThePreviousFilterAsSpare)
{
    Effect e;
    EffectRecord r = record(6);
    ASSERT_TRUE(syncWithParameters(&r, &e));
    EXPECT_EQ(e.executionOrder, 1);
    EXPECT_EQ(e.outLevel, 0.8f);
    ASSERT_NE(active(e), nullptr);
    EXPECT_EQ(active(e)->moduleClass, kLp4Pole);
    EXPECT_EQ(static_cast<CutoffFilter*>(active(e))->cutoff, 0.4f);
    void* first = e.activeFilter.data();

    r = record(3);
    ASSERT_TRUE(syncWithParameters(&r, &e));
    EXPECT_EQ(active(e)->moduleClass, kLp2Pole);
    EXPECT_EQ(e.spareFilter.data(), first);  // kept until the next rebuild
    void* second = e.activeFilter.data();

    r = record(10);
    ASSERT_TRUE(syncWithParameters(&r, &e));
    EXPECT_EQ(active(e)->moduleClass, kLp6Pole);
    EXPECT_EQ(e.spareFilter.data(), second);
}

// No filter type, or a type outside the table from damaged patch input,
// switches the effect off and leaves its filter as it was.
TEST(FilterEffectSync, TypeOutsideTheTableSwitchesTheEffectOff)
{
    for (int type : {0, 19, -1, 255}) {
        Effect e;
        EffectRecord r = record(4);
        ASSERT_TRUE(syncWithParameters(&r, &e));
        void* before = e.activeFilter.data();
        r = record(type, 2);
        EXPECT_TRUE(syncWithParameters(&r, &e)) << type;
        EXPECT_EQ(e.executionOrder, 0) << type;
        EXPECT_EQ(e.activeFilter.data(), before);
        EXPECT_EQ(active(e)->moduleClass, kHp2Pole);

        Effect empty;  // and never touches an empty block
        EXPECT_TRUE(syncWithParameters(&r, &empty));
        EXPECT_EQ(empty.executionOrder, 0);
        EXPECT_FALSE(empty.activeFilter.isAllocated());
    }
}

TEST(FilterEffectSync, AllocationFailureKeepsThePreviousFilterActive)
{
    Effect e;
    EffectRecord r = record(3);
    ASSERT_TRUE(syncWithParameters(&r, &e));
    void* previous = e.activeFilter.data();
    const float previousCutoff = static_cast<CutoffFilter*>(active(e))->cutoff;

    e.spareFilter.failures = 1;
    r = record(9);
    r.filter.cutoff = 0.9f;
    EXPECT_FALSE(syncWithParameters(&r, &e));
    EXPECT_EQ(e.activeFilter.data(), previous);
    EXPECT_EQ(active(e)->moduleClass, kLp2Pole);
    EXPECT_EQ(static_cast<CutoffFilter*>(active(e))->cutoff, previousCutoff);
    std::vector<float> x = test::noise(64, 0.5f);
    active(e)->process(x.data(), 64);

    ASSERT_TRUE(syncWithParameters(&r, &e));  // the retry rebuilds
    EXPECT_EQ(active(e)->moduleClass, kBr4Pole);
    EXPECT_EQ(static_cast<CutoffFilter*>(active(e))->cutoff, 0.9f);
}

TEST(FilterEffectSync, FailureWithNothingActiveLeavesTheEffectEmpty)
{
    Effect e;
    e.spareFilter.failures = 1;
    e.activeFilter.failures = 1;
    EffectRecord r = record(7);
    EXPECT_FALSE(syncWithParameters(&r, &e));
    EXPECT_FALSE(e.activeFilter.isAllocated());

    // a type whose class this build lacks keeps the previous filter
    r = record(2);
    ASSERT_TRUE(syncWithParameters(&r, &e));
    void* previous = e.activeFilter.data();
    r = record(12);
    EXPECT_FALSE(syncWithParameters(&r, &e));
    EXPECT_EQ(e.activeFilter.data(), previous);
    EXPECT_EQ(active(e)->moduleClass, kHp1Pole);
}

TEST(FilterEffectSync, SameClassOnlyAppliesTheRecord)
{
    Effect e;
    EffectRecord r = record(5);
    ASSERT_TRUE(syncWithParameters(&r, &e));
    void* before = e.activeFilter.data();
    r.filter.cutoff = 0.1f;
    r.filter.executionOrder = 4;
    ASSERT_TRUE(syncWithParameters(&r, &e));
    EXPECT_EQ(e.activeFilter.data(), before);
    EXPECT_FALSE(e.spareFilter.isAllocated());
    EXPECT_EQ(static_cast<CutoffFilter*>(active(e))->cutoff, 0.1f);
    EXPECT_EQ(active(e)->executionOrder, 4);
}

} // namespace
} // namespace zorvik
