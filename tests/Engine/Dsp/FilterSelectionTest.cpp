// Filter selection: setting-to-class table, slot rebuilds, parameter
// hand-over, allocation failures, and the filter insert effect's blocks.

#include "FilterTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

using test::FailingBlock;
using test::FailingSlot;

// Order 2 and bypass off are fixed here, so a test that finds order 2 on a built filter knows it
// came from the record. Fields not set here keep the defaults of FilterParameters.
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
    // The index is the setting and the entry its class. Settings 1 to 18 cover classes 14 to 31
    // once each, but not in rising order: setting 3 gives 17 and setting 4 gives 16, so the class
    // cannot be computed by adding an offset.
    const int expected[19] = {0, 14, 15, 17, 16, 18, 21, 22, 19, 20, 28, 23, 24, 25, 26, 27, 29, 30, 31};
    for (int s = 0; s < 19; ++s)
        EXPECT_EQ(filterClassForSetting(s), expected[s]) << s;
    // Both sides of the table give 0, the same answer as setting 0. The class alone therefore
    // cannot tell "no filter" from "unknown setting"; setFilterType makes that difference through
    // its result, true for 0 and false for 19.
    EXPECT_EQ(filterClassForSetting(19), 0);
    EXPECT_EQ(filterClassForSetting(-1), 0);
}

TEST(FilterSelection, BuildsConfiguresAndReportsChanges)
{
    // The checks below cast the built object to CutoffFilter without testing it, so a setting
    // whose filter works with bands must not be added to this list.
    struct Case {
        int setting;
        int cls;
    } cases[] = {{1, 14}, {2, 15}, {3, 17}, {4, 16}, {5, 18}, {6, 21}, {7, 22}, {8, 19}, {9, 20}, {10, 28}};
    for (const Case& c : cases) {
        DspModuleSlot slot;
        bool changed = false;
        FilterParameters p = params(c.setting, 0.7f, 0.3f);
        // The helper sets bypass to false, so turning it on here shows that the flag travels from
        // the record to the filter.
        p.bypass = true;
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, 48000.0f)) << c.setting;
        EXPECT_TRUE(changed);
        EXPECT_EQ(slot.moduleClass, c.cls);
        auto* f = static_cast<CutoffFilter*>(slot.filter());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->moduleClass, c.cls);
        EXPECT_EQ(f->sampleRate(), 48000.0f);
        EXPECT_EQ(f->cutoff, 0.7f);
        // The current and the target cutoff must agree after the hand-over, so that a newly
        // configured filter has no distance left to move.
        EXPECT_EQ(f->targetCutoff, 0.7f);
        EXPECT_EQ(f->resonance, 0.3f);
        EXPECT_EQ(f->executionOrder, 2);
        EXPECT_TRUE(f->bypass);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot.data()) % 64, 0u);

        // the same setting again: nothing rebuilt, the record applied again
        void* before = slot.data();
        p.cutoff = 0.2f;
        // With the class unchanged the object stays in place, which is why f, taken before this
        // call, may still be read afterwards.
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, 48000.0f));
        EXPECT_FALSE(changed);
        EXPECT_EQ(slot.data(), before);
        EXPECT_EQ(f->cutoff, 0.2f);

        // setting 0 empties the slot, a second time reports no change
        p.type = 0;
        // Emptying the slot counts as success. From here on f and before point to a released
        // object and must not be dereferenced.
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, 48000.0f));
        EXPECT_TRUE(changed);
        EXPECT_FALSE(slot.isAllocated());
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, 48000.0f));
        EXPECT_FALSE(changed);
    }
}

// An unknown setting has to be refused before the old filter is released. Setting 0 also maps to
// class 0 but does empty the slot, so the two cases must be told apart before the class is looked
// at.
TEST(FilterSelection, SettingsOutsideTheTableTouchNothing)
{
    DspModuleSlot slot;
    bool changed = false;
    FilterParameters p = params(3);
    ASSERT_TRUE(setFilterType(&p, &slot, &changed, 44100.0f));
    void* before = slot.data();
    for (int bad : {19, -1, 1000}) {
        FilterParameters q = params(bad, 0.9f);
        // Starts as true so that a false written on the refused path would show.
        bool flag = true;
        EXPECT_FALSE(setFilterType(&q, &slot, &flag, 44100.0f)) << bad;
        EXPECT_TRUE(flag) << "changed must not be written";
        EXPECT_EQ(slot.data(), before);
        EXPECT_EQ(slot.moduleClass, kLp2Pole);
        // 0.5 is the helper's default from the first record; the 0.9 of the refused record must
        // not have reached the filter.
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
        // A working filter goes in first, so that the failing build has something to release and
        // changed has a reason to be true.
        FilterParameters lp1 = params(1);
        ASSERT_TRUE(setFilterType(&lp1, &slot, &changed, 44100.0f));

        // Counts the allocations still to be refused: with 1, the next build fails and the retry
        // after it gets its memory.
        slot.failures = 1;
        FilterParameters p = params(setting, 0.6f);
        EXPECT_FALSE(setFilterType(&p, &slot, &changed, 44100.0f));
        // A false result does not mean that nothing happened. The caller has to read changed as
        // well, because the old filter is gone and pointers to it are no longer valid.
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
        // Running a block shows that the rebuilt object is usable, beyond having the right class
        // number and cutoff.
        slot.filter()->process(x.data(), 64);
    }
}

TEST(FilterSelection, ClassesWithoutAFilterFailWithoutRecordingTheClass)
{
    DspModuleSlot slot;
    bool changed = false;
    FilterParameters p = params(4);
    ASSERT_TRUE(setFilterType(&p, &slot, &changed, 44100.0f));
    // The values lie below, above and far outside the range 14 to 31. The first pass releases the
    // filter of setting 4, the later ones start from an empty slot, and both must end with class
    // 0. Unlike setFilterType with an unknown setting, createDspModule does not keep the old
    // filter.
    for (int cls : {5, 13, 32, 40, -3}) {
        EXPECT_FALSE(createDspModule(&slot, cls, &changed, 44100.0f)) << cls;
        EXPECT_FALSE(slot.isAllocated());
        EXPECT_EQ(slot.moduleClass, 0);
    }
    // Every filter class has its builder; nothing outside them does.
    for (int cls = 14; cls <= 31; ++cls)
        EXPECT_NE(filterCreateRoutine(cls), nullptr) << cls;
    EXPECT_EQ(filterCreateRoutine(13), nullptr);
    EXPECT_EQ(filterCreateRoutine(32), nullptr);
}

TEST(FilterSelection, CreateRoutineReportsTheAllocationCode)
{
    FailingBlock<AlignedMemoryBlock> block;
    block.failures = 1;
    // The three calls on one block walk through its states: refused memory leaves it empty, the
    // next call fills it, and a further call finds it occupied.
    EXPECT_EQ(filterCreateRoutine(kLp4Pole)(&block), kMemoryOutOfMemory);
    EXPECT_FALSE(block.isAllocated());
    EXPECT_EQ(filterCreateRoutine(kLp4Pole)(&block), kMemoryOk);
    EXPECT_EQ(block.size(), sizeof(Lp4PoleFilter));
    // An occupied block is reported with its own code instead of being replaced, so a caller has
    // to release it before building again.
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

// The defaults differ from those of EffectRecord, order 0 against 1 and level 0 against 1, so a
// value found here after a sync was copied from the record. Order 0 is also the state of a
// switched-off effect.
struct Effect {
    Relaxed<std::int32_t> executionOrder{0};
    Relaxed<float> outLevel{0.0f};
    Relaxed<bool> bypass{false};
    float sampleRate = 44100.0f;
    // The two blocks trade roles on a rebuild: the new filter ends up here and the one it replaced
    // in spareFilter. Each can be told separately to refuse memory.
    FailingBlock<AlignedMemoryBlock> activeFilter;
    FailingBlock<AlignedMemoryBlock> spareFilter;
};

// The order argument is that of the effect. The filter inside the record has its own order, fixed
// at 2 by params, and the two must not be mixed up.
EffectRecord record(int type, int order = 1)
{
    EffectRecord r;
    r.executionOrder = order;
    r.outLevel = 0.8f;
    r.filter = params(type, 0.4f);
    return r;
}

VoiceFilter* active(const Effect& e)
{
    // The cast from an untyped pointer holds only if the VoiceFilter part begins at the first byte
    // of the block, so filter classes must keep it there.
    return static_cast<VoiceFilter*>(e.activeFilter.data());
}

// The setting a copy must take whole from one edit or the other: the
// cutoff, or the first equaliser band's position.
float editedSetting(const VoiceFilter& f)
{
    // The two filter families share no field for this value, so hasBands has to be asked before
    // the cast; the wrong cast would read unrelated memory.
    if (f.hasBands)
        return static_cast<const EqFilter&>(f).bands[0].position;
    return static_cast<const CutoffFilter&>(f).cutoff;
}

// Value-only edits redesign a group's prototype in place on the main thread
// while the audio thread copies it into voices (no bracket: a bracket would
// end the playing notes). Every copy must come out whole: a setting of one
// edit or the other and a usable filter. The thread sanitizer build of this
// test finds any word of the prototype that the two threads meet on
// without an atomic access.
TEST(FilterSelection, ValueEditsMeetVoiceCopiesWithoutARace)
{
    for (int setting : {1, 3, 5, 6, 9, 10, 11, 12, 14, 15, 16, 17, 18}) {
        DspModuleSlot slot;
        bool changed = false;
        FilterParameters low = params(setting, 0.3f, 0.1f);
        FilterParameters high = params(setting, 0.8f, 0.6f);
        high.bypass = true;
        // Versatile stages and equaliser bands move with the edit as well.
        high.shiftB = 0.5f;
        high.shiftC = 0.25f;
        high.resB = high.resC = 0.7f;
        high.typeA = 0.8f;
        high.typeC = 0.4f;
        high.bypB = 0.6f;
        high.gain = 0.7f;
        // Equaliser filters ignore the cutoff, so the first band's frequency has to differ between
        // the two records, or editedSetting would give the same value for both.
        high.freq_1 = 3000.0f;
        high.bandWidth_1 = 2.0f;
        high.gain_1 = 4.0f;
        high.freq_2 = 90.0f;
        high.gain_2 = 0.25f;
        high.freq_3 = 12000.0f;
        high.bandWidth_3 = 0.1f;
        ASSERT_TRUE(setFilterType(&high, &slot, &changed, 48000.0f)) << setting;
        const VoiceFilter* prototype = slot.filter();
        // Both reference values are read before the editor thread starts, while nothing else
        // touches the prototype. The slot is built with the high record and then redesigned with
        // the low one, the same in-place edit that the thread repeats.
        const float highValue = editedSetting(*prototype);
        applyParameters(&low, slot.filter());
        const float lowValue = editedSetting(*prototype);
        // With equal values the check on each copy could not tell which edit it came from.
        ASSERT_NE(lowValue, highValue) << setting;
        std::atomic<bool> done{false};
        std::thread editor([&] {
            for (int i = 0; i < 3000; ++i)
                applyParameters(i % 2 ? &high : &low, slot.filter());
            // The release store pairs with the acquire load in the loop condition: once the loop
            // sees true, all 3000 edits have happened before it.
            done.store(true, std::memory_order_release);
        });
        // A failed assertion leaves the loop below: the editor ends first.
        struct Joined {
            // Destroying a std::thread that can still be joined ends the program. This object is
            // declared after the editor, the slot and the records, so it is destroyed before them,
            // and the thread has stopped by the time the things it refers to go away.
            std::thread& t;
            ~Joined() { t.join(); }
        } joined{editor};
        // cloneInto builds the object in storage given by the caller. One buffer is reused for
        // each fresh copy, the other holds a single voice that lives through the whole loop.
        alignas(kFilterObjectAlignment) unsigned char place[kMaxFilterObjectSize];
        alignas(kFilterObjectAlignment) unsigned char playing[kMaxFilterObjectSize];
        VoiceFilter* voice = prototype->cloneInto(playing, sizeof playing);
        ASSERT_NE(voice, nullptr);
        int copies = 0;
        // The editor may finish before the first pass, so at least ten copies are made in any
        // case.
        while (!done.load(std::memory_order_acquire) || copies < 10) {
            VoiceFilter* copy = prototype->cloneInto(place, sizeof place);
            ASSERT_NE(copy, nullptr);
            const float value = editedSetting(*copy);
            // A value that is neither of the two would be a mixture, or a state in the middle of
            // an edit.
            ASSERT_TRUE(value == lowValue || value == highValue) << setting << " " << value;
            (void)copy->bypass.load();
            // This is the second way to take over the prototype: the long-lived voice is refreshed
            // in place, while copy was constructed anew. Both read it during the edits.
            voice->copyFrom(prototype);
            float block[64];
            // An impulse excites the filter. The copy writes its response back into the block and
            // the voice then filters that, so one check of the block covers both.
            for (int i = 0; i < 64; ++i)
                block[i] = i == 0 ? 1.0f : 0.0f;
            copy->process(block, 64);
            voice->process(block, 64);
            for (float v : block)
                ASSERT_TRUE(std::isfinite(v)) << setting;
            // The object lives in a local buffer, so its destructor is called by hand and nothing
            // is freed. It has to run before the next cloneInto uses the same bytes.
            copy->~VoiceFilter();
            ++copies;
        }
        voice->~VoiceFilter();
    }
}

// The addresses show that a rebuild moves whole blocks and copies no filter. With builds A, B and
// C the pair active and spare goes from A and empty to B and A, then to C and B. A replaced filter
// thus survives one rebuild, and a pointer to it must not be used after the next.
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
    EXPECT_EQ(e.spareFilter.data(), first); // kept until the next rebuild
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
        // The record asks for order 2, yet the effect must end at 0: a type without a filter
        // overrides the order given. The call still returns true, because switching off is not a
        // failure.
        r = record(type, 2);
        EXPECT_TRUE(syncWithParameters(&r, &e)) << type;
        EXPECT_EQ(e.executionOrder, 0) << type;
        EXPECT_EQ(e.activeFilter.data(), before);
        EXPECT_EQ(active(e)->moduleClass, kHp2Pole);

        Effect empty; // and never touches an empty block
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

    // The replacement is built in the spare block, so refusing memory there stops the rebuild
    // while the active filter has not been touched.
    e.spareFilter.failures = 1;
    r = record(9);
    r.filter.cutoff = 0.9f;
    EXPECT_FALSE(syncWithParameters(&r, &e));
    EXPECT_EQ(e.activeFilter.data(), previous);
    EXPECT_EQ(active(e)->moduleClass, kLp2Pole);
    // The record's values must wait for a successful rebuild as well: applying the 0.9 to the old
    // filter would change the sound of a filter the record did not mean.
    EXPECT_EQ(static_cast<CutoffFilter*>(active(e))->cutoff, previousCutoff);
    std::vector<float> x = test::noise(64, 0.5f);
    active(e)->process(x.data(), 64);

    ASSERT_TRUE(syncWithParameters(&r, &e)); // the retry rebuilds
    EXPECT_EQ(active(e)->moduleClass, kBr4Pole);
    EXPECT_EQ(static_cast<CutoffFilter*>(active(e))->cutoff, 0.9f);
}

TEST(FilterEffectSync, FailureWithNothingActiveLeavesTheEffectEmpty)
{
    Effect e;
    e.spareFilter.failures = 1;
    // Both blocks refuse, so the result does not depend on which of them the first build asks for
    // memory.
    e.activeFilter.failures = 1;
    EffectRecord r = record(7);
    EXPECT_FALSE(syncWithParameters(&r, &e));
    EXPECT_FALSE(e.activeFilter.isAllocated());

    // a rebuild that cannot get its memory keeps the previous filter
    r = record(2);
    ASSERT_TRUE(syncWithParameters(&r, &e));
    void* previous = e.activeFilter.data();
    r = record(12);
    e.spareFilter.failures = 1;
    e.activeFilter.failures = 1;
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
    // This is the filter's own order, checked on the filter below; the order of the effect in the
    // same record stays at 1.
    r.filter.executionOrder = 4;
    ASSERT_TRUE(syncWithParameters(&r, &e));
    EXPECT_EQ(e.activeFilter.data(), before);
    // An empty spare proves that no second filter was built along the way, even for a moment that
    // ended in the same address.
    EXPECT_FALSE(e.spareFilter.isAllocated());
    EXPECT_EQ(static_cast<CutoffFilter*>(active(e))->cutoff, 0.1f);
    EXPECT_EQ(active(e)->executionOrder, 4);
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

// Records what the hand-over calls, in order.
class RecordingFilter : public CutoffFilter {
public:
    // The setters append a text and the other overrides do nothing, so a comparison with a list
    // checks the calls, their arguments and their order at once.
    std::vector<std::string> calls;
    void swapHistory() noexcept override { }
    void getState(FilterState*) const noexcept override { }
    void setState(const FilterState*) noexcept override { }
    void reset() noexcept override { }
    void setCutoffResonance(float c, float r) noexcept override
    {
        calls.push_back("cutoff " + std::to_string(c) + " " + std::to_string(r));
    }
    void setBand(int band, float f, float w, float g) noexcept override
    {
        // The casts drop fractions, so band values in the test have to be whole numbers to be told
        // apart.
        calls.push_back("band " + std::to_string(band) + " " + std::to_string(int(f)) + " "
            + std::to_string(int(w)) + " " + std::to_string(int(g)));
    }
    void setHoldFactor(float h) noexcept override { calls.push_back("hold " + std::to_string(h)); }
    void applyStageParameters(const FilterParameters&) noexcept override { calls.push_back("stages"); }
    std::size_t objectSize() const noexcept override { return sizeof(RecordingFilter); }
    // Returning null is enough here, since the test applies parameters to this filter and does not
    // copy it.
    VoiceFilter* cloneInto(void*, std::size_t) const noexcept override { return nullptr; }

protected:
    void copyLiveCoefficients(const CutoffFilter&) noexcept override { }
    void clearCurrentHistory() noexcept override { }
};

TEST(ApplyParameters, CallsTheSettersOfEachFilterType)
{
    FilterParameters p;
    p.cutoff = 0.5f;
    p.resonance = 0.25f;
    p.holdRate = 0.75f;
    // Each band has its own frequency, width and gain, so swapped bands or swapped arguments would
    // change the recorded text.
    p.freq_1 = 100, p.bandWidth_1 = 1, p.gain_1 = 2;
    p.freq_2 = 200, p.bandWidth_2 = 3, p.gain_2 = 4;
    p.freq_3 = 300, p.bandWidth_3 = 5, p.gain_3 = 6;
    p.executionOrder = 5;
    p.bypass = true;
    // std::to_string prints a float with six decimals, which gives 0.500000 for 0.5. The test
    // values are exact in binary, so no rounding can disturb the text.
    const std::string cutoff = "cutoff 0.500000 0.250000";
    struct Case {
        int type;
        std::vector<std::string> calls;
    } cases[] = {
        {3, {cutoff}},
        {14, {"hold 0.750000", cutoff}}, // the hold factor first, so the first design uses it
        {15, {cutoff, "stages"}},
        {16, {"band 0 100 1 2"}},
        {17, {"band 0 100 1 2", "band 1 200 3 4"}}, // band 3 values ignored
        {18, {"band 0 100 1 2", "band 1 200 3 4", "band 2 300 5 6"}},
    };
    for (const Case& c : cases) {
        // A new filter for each case starts with an empty call list; p is shared and changes only
        // its type.
        RecordingFilter f;
        p.type = c.type;
        applyParameters(&p, &f);
        EXPECT_EQ(f.calls, c.calls) << c.type;
        EXPECT_EQ(f.executionOrder, 5);
        EXPECT_TRUE(f.bypass);
    }
}

// Embedding modules design a fixed-corner high-pass straight from an angle.
TEST(TwoPoleAngleDesign, FifteenHertzHighPass)
{
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        Hp2PoleFilter f;
        f.setSampleRate(rate);
        // The angle is half of the usual 2 pi f / rate: for 15 Hz at 48000 it is about 0.00098.
        // Passing the full angle would put the corner near 30 Hz.
        f.designHighpassAngle(3.141592653589793 * 15.0 / rate, 0.0f);
        // The corner is where the magnitude reaches the square root of one half, about 0.707 or 3
        // dB down.
        double corner = test::crossing(f, rate, std::sqrt(0.5), 1.0, 1000.0);
        EXPECT_NEAR(corner, 15.0, 0.1) << rate;
        // The angle pi is half the sample rate, the top of the band, where a high-pass has to let
        // the signal through at full level.
        EXPECT_NEAR(test::magnitude(test::liveResponse(f), 3.141592653589793), 1.0, 1e-6);
    }
}

// Random settings, non-finite ones included, random control values and
// block lengths: the filters stay finite and bounded on bounded input.
TEST(FilterRobustness, RandomSettingsKeepTheOutputFinite)
{
    // The fixed seed makes each run repeat the same sequence. The multiplication wraps, which is
    // well defined for unsigned numbers. Adding or removing a call of next() changes all later
    // settings.
    std::uint32_t seed = 2024;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    auto value = [&]() -> float {
        switch (next() % 8) {
        case 0:
            return std::numeric_limits<float>::quiet_NaN();
        case 1:
            return -std::numeric_limits<float>::infinity();
        case 2:
            return 1e30f;
        default:
            // Gives -1.000 to 2.999, so values fall on both sides of 0 to 1. The conversion to int
            // comes before the subtraction: with unsigned numbers, 0 - 1000 would wrap to a huge
            // value.
            return float(int(next() % 4000) - 1000) / 1000.0f;
        }
    };
    for (int round = 0; round < 200; ++round) {
        DspModuleSlot slot;
        bool changed = false;
        FilterParameters p;
        p.type = 1 + int(next() % 10);
        p.cutoff = value();
        p.resonance = value();
        const float rates[] = {22050, 32000, 44100, 48000, 96000, 192000};
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, rates[next() % 6]));
        auto* f = static_cast<CutoffFilter*>(slot.filter());
        f->reset();
        float cutoffMod[16], resonanceMod[16];
        for (int i = 0; i < 16; ++i) {
            cutoffMod[i] = value();
            resonanceMod[i] = value();
        }
        std::vector<float> left = test::noise(512, 1.0f, next()), right = left;
        for (int block = 0; block < 8; ++block) {
            // Lengths run from 0 to 512, so an empty block is a valid call too.
            int n = int(next() % 513);
            f->cutoffMod = next() % 2 ? cutoffMod : nullptr;
            f->resonanceMod = next() % 2 ? resonanceMod : nullptr;
            if (next() % 4 == 0)
                f->targetCutoff = value();
            FilterState saved;
            // The state is taken before the left channel runs and put back afterwards, so the
            // right channel starts from the same one. The swaps around the right channel let the
            // two use separate histories, and the second swap brings the left one back for the
            // next block.
            f->getState(&saved);
            f->process(left.data(), n);
            f->setState(&saved);
            f->swapHistory();
            f->process(right.data(), n);
            f->swapHistory();
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(std::isfinite(left[i])) << "type " << p.type << " round " << round;
                ASSERT_LE(std::fabs(left[i]), kRunawayLevel) << "type " << p.type << " round " << round;
            }
            // process works in place and has overwritten the input, so both channels need new
            // noise.
            left = test::noise(512, 1.0f, next());
            right = left;
        }
    }
}

// A square-wave control signal over the whole range pumps a ringing section
// until it would overflow; the guard silences that block, clears the
// history and the filter plays on normally once the modulation stops.
TEST(FilterRobustness, RunawayUnderSquareModulationIsStoppedAndRecovers)
{
    for (const auto& info : test::builtClasses())
        for (float r : {0.0f, 1.0f}) {
            auto f = test::makeFilter(info.moduleClass, 44100);
            f->setCutoffResonance(0.0f, r);
            float square[16];
            // The control value jumps between 0 and 1 at each step, the largest and fastest change
            // the array can hold.
            for (int i = 0; i < 16; ++i)
                square[i] = i % 2 ? 1.0f : 0.0f;
            for (int block = 0; block < 400; ++block) {
                f->cutoffMod = square;
                auto x = test::noise(512, 1.0f, unsigned(block + 1));
                f->process(x.data(), 512);
                for (float v : x)
                    ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= kRunawayLevel) << info.name << " r " << r;
            }
            // back to a fixed setting: the output is that of a fresh filter
            f->cutoffMod = nullptr;
            f->setCutoffResonance(0.5f, r);
            // The exact comparison below needs the history cleared, since leftovers of the last
            // modulated block would still sound.
            f->reset();
            auto fresh = test::makeFilter(info.moduleClass, 44100);
            fresh->setCutoffResonance(0.5f, r);
            auto a = test::noise(2048, 0.5f, 77), b = a;
            f->process(a.data(), 2048);
            fresh->process(b.data(), 2048);
            // The samples must be equal bit for bit, so neither the history nor the coefficients
            // may keep a trace of the modulation.
            EXPECT_EQ(a, b) << info.name;
        }
}

TEST(FilterRobustness, NonFiniteInputIsSilencedNotKept)
{
    for (const auto& info : test::builtClasses()) {
        auto f = test::makeFilter(info.moduleClass, 44100);
        f->setCutoffResonance(0.5f, 0.5f);
        auto x = test::noise(64, 0.5f);
        // One bad sample in the middle must silence the whole block, including the ten samples
        // before it.
        x[10] = std::numeric_limits<float>::quiet_NaN();
        f->process(x.data(), 64);
        for (float v : x)
            EXPECT_EQ(v, 0.0f) << info.name;
        auto y = test::noise(64, 0.5f);
        // The same filter runs on without a reset. Had the NaN stayed in its history, feedback
        // would carry it into this block.
        f->process(y.data(), 64);
        for (float v : y)
            ASSERT_TRUE(std::isfinite(v)) << info.name;
    }
}

} // namespace
} // namespace zorvik
