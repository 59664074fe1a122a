// Insert and send effects: the base contract, the parameter hand-over and
// comparison, the group's effect upkeep, and the sound of each effect.

#include "FilterTestSupport.h"

#include "Engine/Dsp/EffectModules.h"
#include "Engine/Dsp/SendEffects.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace zorvik {
namespace {

using test::FailingSlot;

/// A group's six slots; any may be made to fail.
struct GroupSlots {
    // Each slot can be told to fail a number of allocations, so a test can break one effect kind
    // while the other five build normally.
    FailingSlot loFi, compressor, inverter, stereo, shaper, distortion;
    // The braces fill the view by position, so the order here must match the member order of
    // GroupEffectSlots. The view holds plain addresses, so the GroupSlots object must outlive the
    // call that uses it.
    GroupEffectSlots view() { return {&loFi, &compressor, &inverter, &stereo, &shaper, &distortion}; }
};

// Hands an effect its buffers and frame count and runs one block. Insert effects rewrite l and r
// in place, and a null r means mono. For a send effect these are only the inputs: its outLeft and
// outRight must be set before the call.
template <class Effect> void run(Effect& e, float* l, float* r, int n)
{
    e.left = l;
    e.right = r;
    e.setFrameCount(n);
    e.process();
}

// ---------------------------------------------------------------------------
// Insert effect base

TEST(InsertEffectBase, OffLeavesBuffersAndOutLevelScales)
{
    // With neither phase nor channel flag set the inverter changes nothing itself, so the only
    // effect left to see is the base's output level. The samples and the 0.5 gain are exact in
    // binary, which is why whole vectors can be compared for equality.
    InverterEffect e;
    e.setSampleRate(44100.0f);
    e.outLevel = 0.5f;
    std::vector<float> l{1.0f, -0.5f, 0.25f}, r{0.5f, 0.5f, 0.5f};
    run(e, l.data(), r.data(), 3); // executionOrder 0: off
    EXPECT_EQ(l, (std::vector<float>{1.0f, -0.5f, 0.25f}));
    e.executionOrder = 1;
    run(e, l.data(), r.data(), 3);
    EXPECT_EQ(l, (std::vector<float>{0.5f, -0.25f, 0.125f}));
    EXPECT_EQ(r, (std::vector<float>{0.25f, 0.25f, 0.25f}));
    run(e, l.data(), r.data(), 0); // no frames: nothing changes
    EXPECT_EQ(l[0], 0.5f);
}

TEST(InsertEffectBase, CloneIntoCopiesSettingsAndRefusesSmallPlaces)
{
    LoFiParameters p;
    p.executionOrder = 2;
    p.bits = 8.0f;
    LoFiEffect e;
    e.setSampleRate(44100.0f);
    p.applyTo(e);
    // Raw storage for a placement copy. The alignment of 64 is generous so that the size is the
    // only reason a place can be refused, and one byte too few must give null.
    alignas(64) unsigned char place[sizeof(LoFiEffect)];
    EXPECT_EQ(e.cloneInto(place, sizeof place - 1), nullptr);
    InsertEffect* copy = e.cloneInto(place, sizeof place);
    ASSERT_NE(copy, nullptr);
    // The derived value travels with the copy: 8 bits give a scale of 2^8 = 256, without the
    // record being applied again.
    EXPECT_EQ(static_cast<LoFiEffect*>(copy)->quantScale, 256.0f);
    EXPECT_EQ(copy->executionOrder, 2);
    // The copy lives in the local array, so its destructor is called by hand. Deleting it would
    // hand stack memory to the heap.
    copy->~InsertEffect();
}

// ---------------------------------------------------------------------------
// Parameter records

TEST(EffectParameters, LoFiHandOverFigures)
{
    LoFiEffect e;
    e.setSampleRate(44100.0f);
    LoFiParameters p;
    p.bits = 8.0f;
    p.downSample = 11025.0f;
    p.noiseLevel = 0.3f;
    p.noiseColor = 1.0f;
    p.applyTo(e);
    // 8 bits give 2^8 = 256 steps, and the step size is the reciprocal. The hold period is the
    // rate divided by the wanted rate: 44100 / 11025 = 4 frames. That is why the sample rate has
    // to be set before the record is applied.
    EXPECT_EQ(e.quantScale, 256.0f);
    EXPECT_EQ(e.quantStep, 1.0f / 256.0f);
    EXPECT_EQ(e.holdPeriod, 4);
    EXPECT_FLOAT_EQ(e.noiseColorCoefficient, 0.1f);
    EXPECT_EQ(e.noiseLevelNow, 0.3f);

    // Out of range: the stage switches off and the derived values stay.
    for (float bits : {16.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        // The bad record goes to the same effect that just took the good one, so 256, 4 and 0.1
        // can only be left over from that first hand-over. A 15500 Hz reduction would have given a
        // period of about 2.8 frames, and 16 bits a scale of 65536, so a wrongly accepted value
        // would show.
        LoFiParameters q = p;
        q.bits = bits;
        q.downSample = 15500.0f;
        q.noiseColor = -1.0f;
        q.noiseLevel = 0.7f;
        q.applyTo(e);
        EXPECT_EQ(e.bits, 0.0f);
        EXPECT_EQ(e.bitsNow, 0.0f);
        EXPECT_EQ(e.downSampleNow, 0.0f);
        EXPECT_EQ(e.quantScale, 256.0f);
        EXPECT_EQ(e.holdPeriod, 4);
        EXPECT_FLOAT_EQ(e.noiseColorCoefficient, 0.1f);
        // The noise level is in range and is still taken, so one refused field does not hold back
        // the rest of the record.
        EXPECT_EQ(e.noiseLevelNow, 0.7f);
    }
}

TEST(EffectParameters, ShaperStereoInverterHandOver)
{
    StereoEffect st;
    StereoParameters sp;
    // Spread runs from -1 to 1 and maps to an amount of (spread + 1) / 2: -1 gives 0, 0 gives 0.5
    // and 1 gives 1.
    for (auto [spread, amount] : {std::pair{0.0f, 0.5f}, {1.0f, 1.0f}, {-1.0f, 0.0f}}) {
        sp.spread = spread;
        sp.applyTo(st);
        EXPECT_EQ(st.amount, amount);
        // The working value is set together with the base value, so an effect without modulation
        // plays the new width from its next block.
        EXPECT_EQ(st.amountNow, amount);
    }
    ShaperEffect sh;
    ShaperParameters shp;
    shp.shape = -0.25f;
    shp.executionOrder = 3;
    shp.outLevel = 0.8f;
    shp.bypass = true;
    shp.applyTo(sh);
    // Shape passes through unscaled, and the common fields (order, output level, bypass) arrive by
    // the same call.
    EXPECT_EQ(sh.amountNow, -0.25f);
    EXPECT_EQ(sh.executionOrder, 3);
    EXPECT_EQ(sh.outLevel, 0.8f);
    EXPECT_TRUE(sh.bypass);
    InverterEffect inv;
    InverterParameters ip;
    ip.phase = true;
    ip.applyTo(inv);
    EXPECT_TRUE(inv.invertPhase);
    // The record's phase flag sets invertPhase alone. The channel swap comes from the record's
    // panorama flag, which keeps its default here.
    EXPECT_FALSE(inv.swapChannels);
}

TEST(EffectParameters, DiffersComparesTheListedFieldsOnly)
{
    // Bypass takes no part in the compressor comparison, while ratio does. Setting bypass first
    // proves that the later difference comes from the ratio.
    CompressorParameters c1, c2;
    c2.bypass = true;
    EXPECT_FALSE(c1.differs(c2));
    c2.ratio = 0.5f;
    EXPECT_TRUE(c1.differs(c2));

    // For this record a change of bits or bypass does not count as a difference, and the noise
    // colour is compared with a tolerance: 0.0000001 still counts as equal, 0.01 does not.
    LoFiParameters l1, l2;
    l2.bits = 4.0f;
    l2.bypass = true;
    EXPECT_FALSE(l1.differs(l2));
    l2.noiseColor = 0.0000001f; // within tolerance
    EXPECT_FALSE(l1.differs(l2));
    l2.noiseColor = 0.01f;
    EXPECT_TRUE(l1.differs(l2));

    // The inverter comparison leaves out output level and order. A caller that needs to notice
    // those must look at them itself or use the group comparison.
    InverterParameters i1, i2;
    i2.outLevel = 0.1f;
    i2.executionOrder = 5;
    EXPECT_FALSE(i1.differs(i2));
    i2.panorama = true;
    EXPECT_TRUE(i1.differs(i2));

    GroupEffectParameters g1, g2;
    EXPECT_FALSE(g1.differs(g2));
    g2.distortion.executionOrder = 1;
    EXPECT_TRUE(g1.differs(g2));
    // Resetting g2 removes the distortion difference, so the next check can pass only if the
    // stereo record's output level is compared as well. Unlike the inverter's own comparison,
    // these group checks do notice an order and an output level.
    g2 = g1;
    g2.stereo.outLevel = 0.5f;
    EXPECT_TRUE(g1.differs(g2));
}

// ---------------------------------------------------------------------------
// Group effect upkeep

TEST(EffectModules, CreateBuildsSetsRateAndEmpties)
{
    DspModuleSlot slot;
    bool changed = false;
    // The return value and the changed flag say different things: the first whether the slot now
    // holds what was asked for, the second whether the module was replaced on the way.
    ASSERT_TRUE(createEffectModule(&slot, kShaperEffect, &changed, 48000.0f));
    EXPECT_TRUE(changed);
    ASSERT_NE(slotEffect(slot), nullptr);
    EXPECT_EQ(slotEffect(slot)->sampleRate, 48000.0f);
    EXPECT_EQ(slotEffect(slot)->moduleClass, kShaperEffect);
    EXPECT_EQ(slotEffect(slot)->outLevel, 1.0f);
    // Asking for the class already in the slot succeeds and keeps the module, so changed goes back
    // to false. Callers can repeat the call each time without rebuilding anything.
    EXPECT_TRUE(createEffectModule(&slot, kShaperEffect, &changed, 48000.0f));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(createEffectModule(&slot, kFilterEffect, &changed, 48000.0f));
    EXPECT_TRUE(changed);
    // A new filter effect has no filter inside yet. One is built when filter parameters are
    // synchronised, so code must check filter() for null before that.
    EXPECT_EQ(static_cast<FilterEffect*>(slotEffect(slot))->filter(), nullptr);
    // An unknown class fails, and the module that was there is released too: the slot ends empty
    // with class 0, not with the old filter effect.
    EXPECT_FALSE(createEffectModule(&slot, 44, &changed, 48000.0f));
    EXPECT_EQ(slot.data(), nullptr);
    EXPECT_EQ(slot.moduleClass, 0);
    // Class 0 means no effect. On a slot that is already empty it counts as success without a
    // change.
    EXPECT_TRUE(createEffectModule(&slot, 0, &changed, 48000.0f));
    EXPECT_FALSE(changed);
}

// A failed build used to record the class before allocating, so the retry
// reported success with an empty slot.
TEST(EffectModules, FailedBuildResetsClassAndRetryBuilds)
{
    FailingSlot slot;
    // One failure is used up by the first attempt, so the second attempt on the same slot finds
    // memory.
    slot.failures = 1;
    bool changed = true;
    EXPECT_FALSE(createEffectModule(&slot, kLoFiEffect, &changed, 44100.0f));
    // The class must fall back to 0 here. If it kept the requested class, the next call would take
    // the slot as already right and skip the build.
    EXPECT_EQ(slot.moduleClass, 0);
    EXPECT_EQ(slot.data(), nullptr);
    EXPECT_TRUE(createEffectModule(&slot, kLoFiEffect, &changed, 44100.0f));
    EXPECT_TRUE(changed);
    EXPECT_NE(slot.data(), nullptr);
}

TEST(EffectModules, UpkeepBuildsAppliesAndReleases)
{
    GroupEffectParameters records;
    GroupSlots slots;
    // Starting from true shows that the upkeep writes the flag even when it has nothing to do.
    // With default records every order is 0 and no module is built.
    bool changed = true;
    ASSERT_TRUE(updateEffectParameters(records, slots.view(), 44100.0f, &changed));
    EXPECT_FALSE(changed);

    records.loFi.executionOrder = 2;
    records.loFi.bits = 4.0f;
    ASSERT_TRUE(updateEffectParameters(records, slots.view(), 44100.0f, &changed));
    EXPECT_TRUE(changed);
    auto* lofi = static_cast<LoFiEffect*>(slotEffect(slots.loFi));
    ASSERT_NE(lofi, nullptr);
    // 4 bits give 2^4 = 16. The new module has had its sample rate and its record applied in the
    // same call that built it.
    EXPECT_EQ(lofi->quantScale, 16.0f);
    EXPECT_EQ(lofi->sampleRate, 44100.0f);

    records.loFi.bits = 2.0f; // a setting only: applied, nothing rebuilt
    ASSERT_TRUE(updateEffectParameters(records, slots.view(), 44100.0f, &changed));
    EXPECT_FALSE(changed);
    // The same address proves that the module was kept, so its running state survives a parameter
    // change. The scale moves from 16 to 2^2 = 4 in place.
    EXPECT_EQ(slotEffect(slots.loFi), lofi);
    EXPECT_EQ(lofi->quantScale, 4.0f);

    records.stereo.executionOrder = 1;
    records.stereo.spread = 1.0f;
    ASSERT_TRUE(updateEffectParameters(records, slots.view(), 44100.0f, &changed));
    // Spread 1 maps to amount 1, so a second kind can be added while the first one stays.
    EXPECT_EQ(static_cast<StereoEffect*>(slotEffect(slots.stereo))->amount, 1.0f);

    // Order 0 releases the module. From here on the lofi pointer is dangling and must not be used;
    // only the slot is examined.
    records.loFi.executionOrder = 0;
    ASSERT_TRUE(updateEffectParameters(records, slots.view(), 44100.0f, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(slots.loFi.data(), nullptr);
}

TEST(EffectModules, FailedKindStopsTheVisitAndRetryBuilds)
{
    GroupEffectParameters records;
    GroupSlots slots;
    records.compressor.executionOrder = 1;
    records.shaper.executionOrder = 1;
    records.distortion.executionOrder = 2;
    records.distortion.drive = 0.5f;
    records.distortion.type = 1;
    // The compressor is visited before the shaper and the distortion, so its failure has to leave
    // both of those slots empty although their records ask for an effect.
    slots.compressor.failures = 1;
    bool changed = false;
    EXPECT_FALSE(updateEffectParameters(records, slots.view(), 44100.0f, &changed));
    EXPECT_EQ(slots.shaper.data(), nullptr);
    EXPECT_EQ(slots.distortion.data(), nullptr);
    // The failed slot is back at class 0, which lets the same call with the same records finish
    // the job the next time.
    EXPECT_EQ(slots.compressor.moduleClass, 0);
    // The failure has been used up, so this visit builds the compressor and goes on to the kinds
    // it did not reach before.
    ASSERT_TRUE(updateEffectParameters(records, slots.view(), 44100.0f, &changed));
    EXPECT_TRUE(changed);
    ASSERT_NE(slots.compressor.data(), nullptr);
    auto* d = static_cast<DistortionEffect*>(slotEffect(slots.distortion));
    ASSERT_NE(d, nullptr);
    // The distortion comes late in the visit, so its rate, type, drive and order show that the
    // retry also handed over parameters and did not merely fill the slot.
    EXPECT_EQ(d->sampleRate, 44100.0f);
    EXPECT_EQ(d->type, 1);
    EXPECT_EQ(d->driveNow, 0.5f);
    EXPECT_EQ(d->executionOrder, 2);
}

// ---------------------------------------------------------------------------
// Insert effect sound

TEST(LoFi, HoldBitsAndNoise)
{
    LoFiEffect e;
    e.setSampleRate(44100.0f);
    LoFiParameters p;
    p.executionOrder = 1;
    p.downSample = 11025.0f;
    p.applyTo(e);
    std::vector<float> l(12), r(12);
    for (int i = 0; i < 12; ++i)
        l[i] = r[i] = static_cast<float>(i + 1);
    // The counter starts at the period of 4, so frame 0 is taken at once. Four held frames bring
    // it back to 4, and the captures fall on frames 0, 5 and 10, whose input values are 1, 6 and
    // 11.
    e.holdCounter = e.holdPeriod; // capture at once
    run(e, l.data(), r.data(), 12);
    // Every fifth frame is captured and held for four frames.
    EXPECT_EQ(l, (std::vector<float>{1, 1, 1, 1, 1, 6, 6, 6, 6, 6, 11, 11}));
    EXPECT_EQ(r, l);

    LoFiEffect b;
    b.setSampleRate(44100.0f);
    LoFiParameters q;
    q.executionOrder = 1;
    // One bit gives a scale of 2 and a step of 0.5, with the product cut toward zero: 0.99 x 2 =
    // 1.98 becomes 1 and then 0.5, and -0.75 x 2 = -1.5 becomes -1 and then -0.5. Rounding to
    // nearest would turn 0.49 into 0.5.
    q.bits = 1.0f;
    q.applyTo(b);
    std::vector<float> x{0.49f, 0.5f, 0.99f, -0.49f, -0.75f};
    run(b, x.data(), nullptr, 5);
    EXPECT_EQ(x, (std::vector<float>{0.0f, 0.5f, 0.5f, 0.0f, -0.5f}));

    LoFiEffect n;
    n.setSampleRate(44100.0f);
    LoFiParameters w;
    w.executionOrder = 1;
    w.noiseLevel = 1.0f;
    w.noiseColor = 0.0f;
    w.applyTo(n);
    // Silence goes in, so what comes out is the noise alone. At full level it must stay within
    // 0.075, and 4096 frames are enough for a peak above 0.06.
    std::vector<float> s(4096, 0.0f);
    run(n, s.data(), nullptr, 4096);
    float peak = 0.0f;
    for (float v : s)
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.06f);
    EXPECT_LE(peak, 0.075f);
}

TEST(LoFi, ModulatedControlPointsStayFinite)
{
    LoFiEffect e;
    e.setSampleRate(44100.0f);
    LoFiParameters p;
    p.executionOrder = 1;
    p.bits = 8.0f;
    p.downSample = 8000.0f;
    p.noiseLevel = 0.2f;
    p.applyTo(e);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Three control values for 96 frames, 32 frames each. The modulated value can leave its range
    // or be undefined in the middle of a block, so the limits of the hand-over have to hold again
    // at each control step.
    float control[3] = {nan, 1e30f, -1e30f};
    e.bitsMod = e.downSampleMod = e.noiseLevelMod = control;
    std::vector<float> l(96, 0.3f);
    run(e, l.data(), nullptr, 96);
    for (float v : l)
        EXPECT_TRUE(std::isfinite(v));
    // The counter moves by frames, not by control values, so a following block carries on at the
    // right place in the control buffer.
    EXPECT_EQ(e.controlCounter, 96);
}

TEST(Shaper, Figures)
{
    struct Case {
        float shape, in, out;
    };
    // Shape 0 passes the sample unchanged. A positive shape lifts quiet samples (0.1 becomes 0.64)
    // and holds the output at full scale (-0.3 becomes -1). A negative one pushes quiet samples
    // down, here 0.1 to its square 0.01, while full scale stays at 1.
    for (Case c : {Case{0.5f, 0.1f, 0.64f}, Case{0.5f, -0.3f, -1.0f}, Case{-0.5f, 0.1f, 0.01f},
             Case{-0.5f, 1.0f, 1.0f}, Case{0.0f, 0.37f, 0.37f}}) {
        float x = c.in;
        ShaperEffect::shape(&x, 1, c.shape);
        EXPECT_NEAR(x, c.out, 1e-6f) << c.shape << " " << c.in;
    }
}

TEST(Stereo, WidthNarrowingAndModulation)
{
    StereoEffect e;
    e.setSampleRate(44100.0f);
    StereoParameters p;
    p.executionOrder = 1;
    p.spread = 1.0f;
    p.applyTo(e);
    // Left 1 and right 0 mean a middle of 0.5 and a side of 0.5. The widest setting triples the
    // side: 0.5 + 1.5 = 2 on the left and 0.5 - 1.5 = -1 on the right.
    float l = 1.0f, r = 0.0f;
    run(e, &l, &r, 1);
    EXPECT_EQ(l, 2.0f);
    EXPECT_EQ(r, -1.0f);

    p.spread = 0.0f;
    p.applyTo(e);
    // A spread of 0 with a modulation of -1 lands on the narrowest image, so both channels carry
    // the middle of 0.5. The counter is set to 0 because the control buffer has a single value and
    // the one-frame block must read exactly that.
    float control[1] = {-1.0f};
    e.amountMod = control;
    e.controlCounter = 0;
    l = 1.0f;
    r = 0.0f;
    run(e, &l, &r, 1);
    EXPECT_EQ(l, 0.5f);
    EXPECT_EQ(r, 0.5f);
}

// The record's spread is limited at the hand-over as a modulated one is: a
// damaged huge spread gives the widest image, never inf.
TEST(Stereo, SpreadOutsideItsRangeIsLimitedWithoutModulation)
{
    struct Case {
        float spread, amount, left, right; // L = 1, R = 0 in
    } cases[] = {
        {1e30f, 1.0f, 2.0f, -1.0f},
        {3.0f, 1.0f, 2.0f, -1.0f},
        {-1e30f, 0.0f, 0.5f, 0.5f},
        {-3.0f, 0.0f, 0.5f, 0.5f},
        {0.5f, 0.75f, 1.5f, -0.5f},
    };
    // The amounts are (limited spread + 1) / 2, so 1e30 and 3 both give 1. The last case is in
    // range and shows that limiting leaves ordinary values alone: 0.5 gives 0.75, which doubles
    // the side of 0.5, so 0.5 + 1 = 1.5 and 0.5 - 1 = -0.5.
    for (const Case& c : cases) {
        StereoEffect e;
        e.setSampleRate(44100.0f);
        StereoParameters p;
        p.executionOrder = 1;
        p.spread = c.spread;
        p.applyTo(e);
        EXPECT_EQ(e.amountNow, c.amount) << c.spread;
        float l = 1.0f, r = 0.0f;
        run(e, &l, &r, 1);
        EXPECT_EQ(l, c.left) << c.spread;
        EXPECT_EQ(r, c.right) << c.spread;
    }
}

TEST(Inverter, BothFlagsAndMono)
{
    InverterEffect e;
    InverterParameters p;
    p.executionOrder = 1;
    p.phase = p.panorama = true;
    p.applyTo(e);
    float l[2] = {1.0f, 2.0f}, r[2] = {3.0f, 4.0f};
    run(e, l, r, 2);
    // Swap and inversion combine: the left output is the negated right input and the other way
    // round. In place this needs both samples of a frame to be read before either is written.
    EXPECT_EQ(l[0], -3.0f);
    EXPECT_EQ(r[1], -2.0f);
    float m[1] = {0.5f};
    // In mono there is no second channel to swap with, so only the inversion remains even though
    // both flags are set.
    run(e, m, nullptr, 1);
    EXPECT_EQ(m[0], -0.5f);
}

TEST(Compressor, HandOverFigures)
{
    CompressorEffect e;
    e.setSampleRate(44100.0f);
    CompressorParameters p;
    p.threshold = 0.5f;
    p.ratio = 2.0f;
    p.attack = 10.0f;
    p.release = 100.0f;
    p.applyTo(e);
    // The minimum gain is the threshold raised to 1 - ratio, so a ratio above 1 makes it larger
    // than 1 and a ratio of 1 gives exactly 1.
    EXPECT_FLOAT_EQ(e.minimumGain, 2.0f); // 0.5^(1 - 2)
    // The factors are per-frame roots: 10 ms are 441 frames, and multiplying by the factor 441
    // times gives 0.625. The release works the same way toward 1/3 over 100 ms, or 4410 frames.
    EXPECT_DOUBLE_EQ(e.attackFactor, std::pow(0.625, 1.0 / 441));
    EXPECT_DOUBLE_EQ(e.releaseFactor, std::pow(1.0 / 3.0, 1.0 / 4410));
    p.attack = 0.5f;
    p.applyTo(e);
    // 0.5 ms are 22.05 frames and are cut to 22. A time of 0 counts as one frame, which avoids a
    // division by zero and leaves the plain 0.625.
    EXPECT_DOUBLE_EQ(e.attackFactor, std::pow(0.625, 1.0 / 22));
    p.attack = 0.0f;
    p.applyTo(e);
    EXPECT_DOUBLE_EQ(e.attackFactor, 0.625);

    p.model = 1;
    p.threshold = 0.0f;
    p.ratio = 0.03f;
    p.attack = 1000.0f;
    p.applyTo(e);
    // The enhanced model divides by a figure that comes from the threshold, so the curve uses a
    // floor. Thresholds of 0 and 0.0001 both give 15 / 0.0004 = 37500, while the stored threshold
    // stays as the record had it.
    EXPECT_NEAR(e.curveScale, 5.0f * 3.0f / 0.0004f, 1.0f);
    EXPECT_EQ(e.threshold, 0.0f) << "the floor is the curve's: the effect keeps the threshold as set";
    p.threshold = 0.0001f;
    p.applyTo(e);
    EXPECT_EQ(e.threshold, 0.0001f);
    EXPECT_NEAR(e.curveScale, 5.0f * 3.0f / 0.0004f, 1.0f);
}

// A threshold of 0 used to give an infinite or undefined minimum gain, and an
// attack of 0 an infinite curve scale: the output was NaN or infinite. A
// threshold far below zero made the enhanced detector's excess overflow, and
// its filter then went from infinite to not a number.
TEST(Compressor, HostileSettingsGiveFiniteOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int model;
        float threshold, ratio, attack, release;
        float outLevel = 1.0f;
        bool stereoLink = false;
        float rate = 44100.0f;
    };
    // Several rows aim at the power in the minimum gain: threshold 0 with ratio 4 asks for 0^-3,
    // which is infinite, and -1 with ratio 0.5 asks for the square root of a negative number,
    // which is not a number. Others put NaN, zero or negative values into the times, or a huge
    // negative threshold into the detector, with and without the stereo link.
    for (Case c : {Case{0, 0.0f, 1.0f, 10, 100}, Case{0, 0.0f, 4.0f, 10, 100}, Case{0, -1.0f, 0.5f, 10, 100},
             Case{0, nan, nan, nan, nan}, Case{1, 0.0f, 2.0f, 0.0f, 0.0f}, Case{1, 0.1f, nan, -5.0f, nan},
             Case{0, 1e-30f, 40.0f, 1e30f, -1.0f},
             Case{1, -1.76e34f, 0.001f, 4096, 262144, 20000.0f, false, 48000},
             Case{1, -1.76e34f, 0.001f, 4096, 262144, 20000.0f, true, 48000},
             Case{0, -1.76e34f, 0.001f, 4096, 262144, 20000.0f, false, 48000},
             Case{1, -std::numeric_limits<float>::max(), 40.0f, 1.0f, 50.0f, 1.0f, false, 8000}}) {
        CompressorEffect e;
        e.setSampleRate(c.rate);
        CompressorParameters p;
        p.executionOrder = 1;
        p.outLevel = c.outLevel;
        p.stereoLink = c.stereoLink;
        p.model = c.model;
        p.threshold = c.threshold;
        p.ratio = c.ratio;
        p.attack = c.attack;
        p.release = c.release;
        p.applyTo(e);
        // The derived figures are checked before any audio runs, so a failure here points at the
        // hand-over and a later one at the processing loop.
        EXPECT_TRUE(std::isfinite(e.minimumGain));
        EXPECT_TRUE(std::isfinite(e.curveScale));
        std::vector<float> l(512), r(512);
        for (int i = 0; i < 512; ++i)
            l[i] = r[i] = std::sin(0.05f * static_cast<float>(i));
        run(e, l.data(), r.data(), 512);
        for (int i = 0; i < 512; ++i)
            ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i]))
                << c.model << " " << c.threshold << " " << i;
    }
}

TEST(Compressor, ClassicSettlesAtMinimumGainAndRatioOnePasses)
{
    CompressorEffect e;
    e.setSampleRate(44100.0f);
    CompressorParameters p;
    p.executionOrder = 1;
    p.threshold = 0.5f;
    // Ratio 0 gives a minimum gain of 0.5^1 = 0.5. A constant input of 1 for 8820 frames (200 ms)
    // is long against the 1 ms attack, so the output must have settled near 0.5.
    p.ratio = 0.0f;
    p.attack = 1.0f;
    p.release = 100.0f;
    p.applyTo(e);
    std::vector<float> l(8820, 1.0f);
    run(e, l.data(), nullptr, 8820);
    EXPECT_NEAR(l.back(), 0.5f, 0.02f);
    EXPECT_GE(e.envelopeLeft, 0.985 * 0.999);

    // With ratio 1 the minimum gain is 0.5^0 = 1. The input of 0.9 is above the threshold and must
    // still come out exactly equal, without a rounding error from the gain.
    p.ratio = 1.0f;
    p.applyTo(e);
    std::vector<float> x(256, 0.9f);
    run(e, x.data(), nullptr, 256);
    EXPECT_EQ(x.back(), 0.9f);

    // A model number that is neither 0 nor 1 leaves the buffer alone. Not even the output level of
    // 0.1 is applied, which is why x still ends in the 0.9 of the previous run.
    p.model = 2;
    p.outLevel = 0.1f;
    p.applyTo(e);
    run(e, x.data(), nullptr, 256);
    EXPECT_EQ(x.back(), 0.9f);
}

TEST(Distortion, CurveFiguresAndDcRemoval)
{
    DistortionEffect e;
    e.setSampleRate(44100.0f);
    // The type 1 curve is asymmetric around zero: at full drive 0.01 rises to about 0.13, while
    // -0.01 almost vanishes. Such a curve gives a symmetric input a constant offset, so the effect
    // needs the DC removal checked below.
    e.setDrive(1.0f, 0.0f, 1);
    EXPECT_NEAR(e.shapeSample(0.01f), 0.1313f, 0.0005f);
    EXPECT_NEAR(e.shapeSample(-0.01f), -0.0000391f, 0.000001f);
    EXPECT_EQ(e.shapeSample(0.5f), 0.5f);
    e.setDrive(1.0f, 0.0f, 0);
    // At full drive the type 0 curve gives 1 - 0.5^6 = 0.984375 for an input of 0.5. Drive 0 must
    // return the sample exactly.
    EXPECT_NEAR(e.shapeSample(0.5f), 0.984375f, 1e-6f);
    e.setDrive(0.0f, 0.0f, 0);
    EXPECT_EQ(e.shapeSample(0.3f), 0.3f);

    DistortionParameters p;
    p.executionOrder = 1;
    p.drive = 0.8f;
    p.damping = 0.5f;
    p.type = 0;
    p.applyTo(e);
    // One second of a constant input is pure DC, with opposite signs in the two channels. Both
    // must fade to zero, so each channel needs its own filter state.
    std::vector<float> l(44100, 0.5f), r(44100, -0.5f);
    run(e, l.data(), r.data(), 44100);
    EXPECT_NEAR(l.back(), 0.0f, 1e-3f);
    EXPECT_NEAR(r.back(), 0.0f, 1e-3f);
}

// Summed modulation above 1.25 used to put the transistor curve's exponent
// through its pole (infinite or undefined output).
TEST(Distortion, DriveModulationIsLimited)
{
    DistortionEffect e;
    e.setSampleRate(44100.0f);
    DistortionParameters p;
    p.executionOrder = 1;
    p.drive = 0.9f;
    p.type = 1;
    p.applyTo(e);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Four control values for 128 frames, 32 frames each: far above the limit twice, then
    // undefined, then far below. The drive is limited after the modulation is added, so the curve
    // itself only meets values it is defined for.
    float control[4] = {5.0f, 40.0f, nan, -9.0f};
    e.driveMod = control;
    std::vector<float> l(128), r(128);
    for (int i = 0; i < 128; ++i)
        l[i] = r[i] = 0.2f * std::sin(0.3f * static_cast<float>(i));
    run(e, l.data(), r.data(), 128);
    // This comparison also fails for NaN, so it rules out an undefined drive left over from the
    // third control value.
    EXPECT_LE(e.driveNow, 1.0f);
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << i;
    // A record gets the same upper limit as modulation does, so 7 is stored as a working drive of
    // 1.
    p.drive = 7.0f;
    p.applyTo(e);
    EXPECT_EQ(e.driveNow, 1.0f);
}

// A filter type outside the table used to leave the active block empty and
// hand the settings to a null filter; copying settings between effects of
// which one has no filter dereferenced null.
TEST(FilterEffectSafety, HostileTypeAndEmptyCopies)
{
    FilterEffect e;
    e.setSampleRate(44100.0f);
    FilterEffectParameters p;
    p.executionOrder = 1;
    // Values above the range, below zero and inside a gap must all end the same way: the effect's
    // order drops to 0, so it is off, and no filter is left behind. The record still says order 1;
    // it is the effect that refuses.
    for (int type : {25, -3, 19}) {
        p.filter.type = type;
        syncWithParameters(&p, &e);
        EXPECT_EQ(e.executionOrder, 0) << type;
        EXPECT_EQ(e.filter(), nullptr);
    }
    p.filter.type = 2;
    p.filter.cutoff = 0.5f;
    ASSERT_TRUE(syncWithParameters(&p, &e));
    ASSERT_NE(e.filter(), nullptr);
    FilterEffect empty;
    // Copying takes the settings but does not build a filter, so the target reports order 1 while
    // its filter stays null.
    empty.copySettings(e); // no filter here: settings only
    EXPECT_EQ(empty.executionOrder, 1);
    // The opposite direction copies from an effect without a filter. The target must remain able
    // to run afterwards, which the block below shows; equal inputs on both channels must also give
    // equal outputs.
    e.copySettings(empty);
    std::vector<float> l(64, 1.0f), r(64, 1.0f);
    run(e, l.data(), r.data(), 64);
    EXPECT_TRUE(std::isfinite(l[63]));
    EXPECT_EQ(l, r);
}

// ---------------------------------------------------------------------------
// Send effects

using test::SendRig;

// The rate is set before the parameters because the delay in frames is computed from it. Enabling
// comes last, since a disabled effect ignores process(). The object is held on the heap as it
// carries its delay line with it.
std::unique_ptr<DelayEffect> makeDelay(float rate, DelayParameters p)
{
    auto e = std::make_unique<DelayEffect>();
    e->setSampleRate(rate);
    e->setOutputGain(p.returnLevel);
    e->applyParameters(p, 120.0f);
    e->enabled = true;
    return e;
}

TEST(Delay, FirstEchoComesDelayPlusOneFramesLater)
{
    DelayParameters p;
    p.time = 10.0f;
    p.feedback = 0.5f;
    p.damping = 0.0f;
    p.panning = 0.0f;
    p.returnLevel = 2.0f;
    auto e = makeDelay(44100.0f, p);
    const int n = 441; // 10 ms
    EXPECT_EQ(e->delayFrames(10.0), 441u);
    SendRig rig(2048);
    // A single sample of 1 on the left, with panning 0, keeps all repeats on the left. Nothing
    // appears at frame 0, because a send effect adds just its own sound and not the dry input.
    rig.inL[0] = 1.0f;
    rig.attach(*e);
    e->process();
    for (int i = 0; i < 2048; ++i) {
        // Every repeat multiplies by feedback x 0.98.
        const int repeat = i / (n + 1);
        // Echoes sit at multiples of 442 frames. The first is 2 x 0.49 = 0.98 at frame 442, the
        // second 2 x 0.2401 = 0.4802 at frame 884, where 2 is the return level.
        const float expect
            = (i > 0 && i % (n + 1) == 0) ? 2.0f * static_cast<float>(std::pow(0.49, repeat)) : 0.0f;
        ASSERT_NEAR(rig.outL[i], expect, 1e-6f) << i;
        ASSERT_NEAR(rig.outR[i], 0.0f, 1e-6f) << i;
    }
}

TEST(Delay, DelayFramesTable)
{
    auto e = std::make_unique<DelayEffect>();
    struct Case {
        float rate;
        double ms;
        std::uint32_t frames;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The longest delay is 262143 frames, one less than 2^18. At 48000 Hz, 5800 ms would be 278400
    // frames and are limited; at 44100 Hz they are 255780 and fit. Negative and undefined times
    // become 0, and the limit must act before the conversion to an integer, as 1e30 does not fit
    // one.
    for (Case c : {Case{48000.0f, 5800.0, 262143u}, Case{44100.0f, 5800.0, 255780u}, Case{44100.0f, 0.0, 0u},
             Case{44100.0f, -20.0, 0u}, Case{44100.0f, nan, 0u}, Case{44100.0f, 1e30, 262143u}}) {
        e->setSampleRate(c.rate);
        EXPECT_EQ(e->delayFrames(c.ms), c.frames) << c.ms;
    }
    // time 0: the first echo one frame later.
    DelayParameters p;
    p.time = 0.0f;
    p.feedback = 1.0f;
    p.damping = 0.0f;
    p.panning = 0.0f;
    auto z = makeDelay(44100.0f, p);
    SendRig rig(4);
    rig.inL[0] = 1.0f;
    rig.attach(*z);
    z->process();
    // The read happens one frame behind the write even without a delay, so frame 0 stays silent
    // and frame 1 carries 1 x 0.98. The factor 0.98 keeps the loop below unity gain at full
    // feedback.
    EXPECT_EQ(rig.outL[0], 0.0f);
    EXPECT_FLOAT_EQ(rig.outL[1], 0.98f);
}

TEST(Delay, PingPongIgnoresRightInputAndDampedFeedbackDecays)
{
    DelayParameters p;
    p.time = 1.0f;
    p.feedback = 0.7f;
    p.panning = 1.0f;
    auto e = makeDelay(44100.0f, p);
    SendRig rig(512);
    rig.inR[0] = 1.0f;
    rig.attach(*e);
    e->process();
    // 1 ms is 44 frames, so 512 frames leave room for many repeats. The impulse exists only in the
    // right input, and none of it may show on either side.
    for (int i = 0; i < 512; ++i)
        ASSERT_LT(std::fabs(rig.outL[i]) + std::fabs(rig.outR[i]), 1e-20f);

    // The hardest case for stability: full feedback and full damping. Noise for the first 4410
    // frames is followed by silence, and the peak of the last tenth of a second must be below that
    // of the first.
    p.feedback = 1.0f;
    p.damping = 1.0f;
    p.panning = 0.3f;
    auto d = makeDelay(44100.0f, p);
    SendRig noise(44100);
    std::uint32_t seed = 1;
    for (int i = 0; i < 4410; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits of the generator divided by 2^23, less 1, give values from -1 up to just
        // below 1. The fixed seed makes each run identical.
        noise.inL[i] = noise.inR[i] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    noise.attach(*d);
    d->process();
    float early = 0.0f, late = 0.0f;
    for (int i = 0; i < 4410; ++i)
        early = std::max(early, std::fabs(noise.outL[i]));
    for (int i = 44100 - 4410; i < 44100; ++i)
        late = std::max(late, std::fabs(noise.outL[i]));
    EXPECT_LT(late, early);
    EXPECT_TRUE(std::isfinite(late));
}

// Same order as for the delay: rate, gain, parameters, then enabled, because the pre-delay and the
// line lengths depend on the rate.
std::unique_ptr<ReverbEffect> makeReverb(float rate, ReverbParameters p)
{
    auto e = std::make_unique<ReverbEffect>();
    e->setSampleRate(rate);
    e->setOutputGain(p.returnLevel);
    e->applyParameters(p);
    e->enabled = true;
    return e;
}

TEST(Reverb, LineLengthsAt44100And48000)
{
    auto e = makeReverb(44100.0f, {});
    // Entries come in pairs, left then right, and the right line is 23 frames longer: 1116 and
    // 1139. The all-pass lines follow the same pattern. The offset makes the two channels differ.
    const std::uint32_t combs[16]
        = {1116, 1139, 1188, 1211, 1277, 1300, 1356, 1379, 1422, 1445, 1491, 1514, 1557, 1580, 1617, 1640};
    const std::uint32_t allpasses[8] = {556, 579, 441, 464, 341, 364, 225, 248};
    for (int c = 0; c < 16; ++c)
        EXPECT_EQ(e->combLength(c), combs[c]) << c;
    for (int a = 0; a < 8; ++a)
        EXPECT_EQ(e->allpassLength(a), allpasses[a]) << a;
    // Changing the rate afterwards recomputes the lengths from the 44100 Hz figures and cuts the
    // fraction: 1116 x 48000 / 44100 = 1214.7 becomes 1214. The output gain must come through
    // unchanged.
    e->setSampleRate(48000.0f);
    const std::uint32_t left48[8] = {1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(e->combLength(2 * c), left48[c]) << c;
    EXPECT_EQ(e->outputGain, 3.0f);
}

TEST(Reverb, MonoWidthGivesIdenticalChannels)
{
    ReverbParameters p;
    p.stereo = 0.0f;
    auto e = makeReverb(44100.0f, p);
    SendRig rig(8192);
    rig.inL[0] = 1.0f;
    rig.inR[3] = -0.5f;
    rig.attach(*e);
    e->process();
    float energy = 0.0f;
    for (int i = 0; i < 8192; ++i) {
        // Exact equality is required, not closeness: with stereo 0 both outputs have to be the
        // same mix even though the two inputs differ in size and position. The energy sum below
        // rules out a pass on plain silence.
        ASSERT_EQ(rig.outL[i], rig.outR[i]) << i;
        energy += rig.outL[i] * rig.outL[i];
    }
    EXPECT_GT(energy, 0.0f);
}

TEST(Reverb, LongestRoomDecaysAndHostileValuesStayFinite)
{
    ReverbParameters p;
    p.roomsize = 1.0f;
    p.color = 1.0f;
    p.preDelay = 0.0f;
    auto e = makeReverb(44100.0f, p);
    const int n = 44100;
    SendRig rig(n);
    for (int i = 0; i < 441; ++i)
        rig.inL[i] = rig.inR[i] = (i % 2) ? 1.0f : -1.0f;
    rig.attach(*e);
    // The second rig has empty inputs, but the reverb keeps its lines between blocks, so the
    // second call plays the tail of the first.
    SendRig second(n);
    e->process();
    second.attach(*e);
    e->process(); // the next second: silence in
    auto peak = [](const std::vector<float>& v, int from, int to) {
        float m = 0.0f;
        for (int i = from; i < to; ++i)
            m = std::max(m, std::fabs(v[i]));
        return m;
    };
    const float first = peak(rig.outL, 0, n);
    const float last = peak(second.outL, n - 4410, n);
    EXPECT_GT(first, 0.0f);
    // Compares the last tenth of the second second with the whole first one. With the longest room
    // the loop gain is closest to 1, so a tail that grew would show here.
    EXPECT_LT(last, first);
    EXPECT_TRUE(std::isfinite(last));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An undefined, a negative and a huge pre-delay must each end as a span inside the reverb's
    // memory, because the span decides where the line is read and written.
    for (float pre : {nan, -5.0f, 1e9f}) {
        ReverbParameters h;
        h.preDelay = pre;
        auto r = makeReverb(48000.0f, h);
        EXPECT_LE(r->preDelaySpan, ReverbEffect::kFrames);
        SendRig x(256);
        x.inL[0] = 1.0f;
        x.attach(*r);
        r->process();
        for (int i = 0; i < 256; ++i)
            ASSERT_TRUE(std::isfinite(x.outL[i]));
    }
}

TEST(Reverb, EqualsItsFrameByFrameReferenceBitForBit)
{
    // Each case runs two equal reverbs over the same blocks: one through process(), the other
    // through the plain frame-by-frame loop. Rates, lengths and widths vary because they decide
    // where lines wrap inside a block. At 40 Hz the 1116-frame line shrinks to 1 frame and the
    // 225-frame line to 0, so a block loop cannot assume that a line holds a whole stretch.
    struct Case {
        float rate, preDelay, roomsize, color, stereo, filter;
        bool inPlace; // outputs on the inputs, as a caller may run it
        float laterPreDelay; // applied again without a reset half way (-1: not)
    } cases[] = {
        {48000.0f, 25.0f, 0.75f, 0.5f, 0.8f, 0.5f, false, -1.0f},
        {44100.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, false, -1.0f},
        {192000.0f, 40.0f, 0.3f, 0.0f, 0.0f, 1.0f, true, -1.0f},
        {22050.0f, 170.0f, 0.9f, 0.2f, 0.5f, 0.7f, false, 3.0f},
        {96000.0f, 5.0f, 0.5f, 0.5f, 0.8f, 0.5f, true, 0.0f},
        {40.0f, 25.0f, 0.75f, 0.5f, 0.8f, 0.5f, false, -1.0f}, // lines of a frame or none
    };
    std::uint32_t seed = 5;
    const auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    };
    for (const Case& c : cases) {
        ReverbParameters p;
        p.preDelay = c.preDelay;
        p.roomsize = c.roomsize;
        p.color = c.color;
        p.stereo = c.stereo;
        p.filter = c.filter;
        p.returnLevel = 0.6f;
        auto fast = makeReverb(c.rate, p);
        auto slow = makeReverb(c.rate, p);
        fast->setInputGain(0.9f);
        slow->setInputGain(0.9f);
        int block = 0;
        // Blocks of every kind of length, past every line's wrap many times.
        for (const int n : {1, 7, 64, 513, 4096, 3, 2000, 8191, 128, 1, 300}) {
            // The new pre-delay arrives before the sixth block, the one with 3 frames, while the
            // lines are full of sound. A value of 0 is a real setting, so only a negative one
            // means no change.
            if (++block == 6 && c.laterPreDelay >= 0.0f) {
                p.preDelay = c.laterPreDelay;
                fast->applyParameters(p);
                slow->applyParameters(p);
            }
            std::vector<float> l(static_cast<std::size_t>(n)), r(l.size());
            for (std::size_t i = 0; i < l.size(); ++i) {
                // Half noise, half silence in each block covers both the driven state and the
                // decay. A block of one frame has an empty first half and is silent.
                l[i] = i < l.size() / 2 ? noise() : 0.0f;
                r[i] = i < l.size() / 2 ? noise() : 0.0f;
            }
            std::vector<float> fl = l, fr = r, sl = l, sr = r;
            // The outputs start with different non-zero contents, so both versions must combine
            // with what is already there in the same way. A version that overwrote the buffer or
            // mixed up the channels would differ.
            std::vector<float> fol(l.size(), 0.25f), for_(l.size(), -0.5f), sol = fol, sor = for_;
            // In the in-place cases the outputs are the inputs themselves, so a loop that writes
            // output ahead of reading input would feed on its own result.
            fast->outLeft = c.inPlace ? fl.data() : fol.data();
            fast->outRight = c.inPlace ? fr.data() : for_.data();
            slow->outLeft = c.inPlace ? sl.data() : sol.data();
            slow->outRight = c.inPlace ? sr.data() : sor.data();
            run(*fast, fl.data(), fr.data(), n);
            slow->left = sl.data();
            slow->right = sr.data();
            slow->processFrameByFrame(n);
            const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
                // Comparing bytes is stricter than comparing floats: 0 and -0 count as different
                // here, and equal NaN patterns count as equal.
                return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
            };
            ASSERT_TRUE(same(fl, sl) && same(fr, sr) && same(fol, sol) && same(for_, sor))
                << "rate " << c.rate << " block " << n;
            // The inner state is compared after each block as well as the sound. A wrong index or
            // stored value may need thousands of frames to reach the output, and this reports it
            // in the block where it arises.
            ASSERT_EQ(std::memcmp(fast->combIndex, slow->combIndex, sizeof slow->combIndex), 0);
            ASSERT_EQ(std::memcmp(fast->allpassIndex, slow->allpassIndex, sizeof slow->allpassIndex), 0);
            ASSERT_EQ(fast->preDelayIndex, slow->preDelayIndex);
            ASSERT_EQ(std::memcmp(fast->combStore, slow->combStore, sizeof slow->combStore), 0);
            ASSERT_EQ(std::memcmp(&fast->inputFilter.historyA, &slow->inputFilter.historyA,
                          sizeof slow->inputFilter.historyA),
                0);
            ASSERT_EQ(std::memcmp(fast->memory, slow->memory, sizeof slow->memory), 0);
        }
    }
}

TEST(SendEffects, DisabledOrEmptyCallsDoNothing)
{
    auto e = makeDelay(44100.0f, {});
    SendRig rig(16);
    rig.inL[0] = 1.0f;
    rig.attach(*e);
    e->enabled = false;
    e->process();
    e->enabled = true;
    e->setFrameCount(-4);
    e->process();
    // Neither a disabled call nor a negative frame count may move the line. The write index is
    // still one default delay ahead, 500 ms or 22050 frames, with the read index at 0.
    EXPECT_EQ(e->writeIndex, e->delayFrames(500.0));
    EXPECT_EQ(e->readIndex, 0u);
    EXPECT_EQ(e->allocateSendBuffers(512), kMemoryOk);
    EXPECT_EQ(e->sendCapacity(), 512u);
}

// Builds a chorus or a flanger, whose applyParameters takes the second figure that the reverb's
// does not. The rate must come first here too, since delays and sweep depths are counted in
// frames.
template <class Effect, class Block> std::unique_ptr<Effect> makeModulated(float rate, const Block& p)
{
    auto e = std::make_unique<Effect>();
    e->setSampleRate(rate);
    e->setOutputGain(p.returnLevel);
    e->applyParameters(p, 120.0f);
    e->enabled = true;
    return e;
}

// The chorus's block loop as it ran one tap at a time: the reference the
// packed loop must equal bit for bit (same operations in each lane's order).
void referenceChorusProcess(ChorusEffect& e, std::int32_t frames)
{
    constexpr float kAntiDenormal = static_cast<float>(1e-28);
    constexpr float kTapSmoothing = 0.949999988079071f;
    constexpr std::uint32_t kIndexMask = ChorusEffect::kIndexMask;
    // The masked start position gets the block length added, so it stays positive when an
    // oscillator swings below it near the start of the line. The same length is passed to tap(),
    // so both must change together.
    float b1 = static_cast<float>(((e.writeIndex - static_cast<std::uint32_t>(e.baseDelay)) & kIndexMask)
        + static_cast<std::uint32_t>(frames));
    float b2 = static_cast<float>(((e.writeIndex - static_cast<std::uint32_t>(e.halfDelay)) & kIndexMask)
        + static_cast<std::uint32_t>(frames));
    // Both inputs of a frame go into the line before any output of that frame is written, so the
    // outputs may share memory with the inputs. The write also comes before the taps read, which
    // matters for delays short enough to reach the current frame.
    for (std::int32_t i = 0; i < frames; ++i) {
        e.line[e.writeIndex][0] = e.inputGain * e.left[i];
        e.line[e.writeIndex][1] = e.inputGain * e.right[i];
        // Taps 0 and 1 read at the full delay, 2 and 3 at half of it. Even taps feed the left
        // channel and odd ones the right, as the lowest bit of t selects.
        const float bases[4] = {b1, b1, b2, b2};
        for (int t = 0; t < 4; ++t) {
            e.tapPosition = bases[t] + e.lfo[t].step();
            const float y = e.tap(t & 1, e.tapPosition, frames);
            // Each tap moves 95 percent of the way to its new value per frame. The tiny constant
            // keeps the state from sinking into denormal numbers in silence. The order of these
            // additions is part of the contract, since regrouping them changes the last bits.
            e.tapSmoothing[t] = e.tapSmoothing[t] + kAntiDenormal + kTapSmoothing * (y - e.tapSmoothing[t]);
            float* out = (t & 1) ? e.outRight : e.outLeft;
            out[i] += e.outputGain * e.tapSmoothing[t];
        }
        // The mask wraps the index, which relies on the line length being a power of two. The two
        // positions simply grow through the block and are set afresh at the next one.
        e.writeIndex = (e.writeIndex + 1) & kIndexMask;
        b1 += 1.0f;
        b2 += 1.0f;
    }
}

TEST(ChorusFlanger, ChorusEqualsItsTapByTapReferenceBitForBit)
{
    struct Case {
        // The oneOutput cases add four taps into one buffer, where the order of the additions
        // affects the rounding. A packed loop that added all left taps before the right ones could
        // differ there and nowhere else.
        float rate, delay, depth, speed, phase;
        bool inPlace; // outputs on the inputs, as a caller may run it
        bool oneOutput = false; // both channels added into one buffer
    } cases[] = {
        {44100.0f, 20.0f, 0.75f, 0.85f, 0.85f, false},
        {48000.0f, 20.0f, 1.0f, 8.0f, 0.0f, false},
        {96000.0f, 3.0f, 0.0f, 0.1f, 1.0f, false},
        {22050.0f, 1.0f, 1.0f, 5.0f, 0.3f, true},
        {48000.0f, 85.0f, 0.5f, 0.01f, 0.5f, true},
        {48000.0f, 20.0f, 0.75f, 0.85f, 0.85f, false, true},
        // The fastest sweep against a short line; then a line of four frames
        // whose taps read the frame just written and the ones ahead of it.
        {8000.0f, 20.0f, 1.0f, 8.0f, 0.6f, false},
        {1000.0f, 4.0f, 1.0f, 8.0f, 0.25f, true},
    };
    std::uint32_t seed = 99;
    const auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    };
    // Both vector paths (the sixteen-lane one where the processor has it).
    struct RestorePath {
        ChorusEffect::Path saved = ChorusEffect::path();
        ~RestorePath() { ChorusEffect::setPath(saved); }
    } restore;
    for (const ChorusEffect::Path path : {ChorusEffect::Path::FourLanes, ChorusEffect::Path::SixteenLanes})
        for (const Case& c : cases) {
            // Set before the effects are built and kept for all their blocks, so one case runs on
            // one path from start to end.
            ChorusEffect::setPath(path);
            ChorusParameters cp;
            cp.delay = c.delay;
            cp.depth = c.depth;
            cp.speed = c.speed;
            cp.phase = c.phase;
            cp.returnLevel = 0.8f;
            auto fast = makeModulated<ChorusEffect>(c.rate, cp);
            auto slow = makeModulated<ChorusEffect>(c.rate, cp);
            fast->setInputGain(0.7f);
            slow->setInputGain(0.7f);
            // Blocks of every kind of length (whole stretches of 64 frames and
            // one frame either side), past the line's wrap several times.
            for (const int n : {1, 7, 64, 513, 4096, 3, 2000, 4095, 128, 1, 63, 65, 129, 191}) {
                std::vector<float> l(static_cast<std::size_t>(n)), r(l.size());
                for (std::size_t i = 0; i < l.size(); ++i) {
                    l[i] = noise();
                    r[i] = noise();
                }
                std::vector<float> fl = l, fr = r, sl = l, sr = r;
                std::vector<float> fol(l.size(), 0.25f), for_(l.size(), -0.5f), sol = fol, sor = for_;
                fast->outLeft = c.inPlace ? fl.data() : fol.data();
                // With oneOutput both pointers name the same buffer, and for_ stays as it was
                // filled on both sides, so comparing it still holds.
                fast->outRight = c.inPlace ? fr.data() : c.oneOutput ? fol.data() : for_.data();
                slow->outLeft = c.inPlace ? sl.data() : sol.data();
                slow->outRight = c.inPlace ? sr.data() : c.oneOutput ? sol.data() : sor.data();
                run(*fast, fl.data(), fr.data(), n);
                slow->left = sl.data();
                slow->right = sr.data();
                referenceChorusProcess(*slow, n);
                const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
                    return a.size() == b.size()
                        && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
                };
                ASSERT_TRUE(same(fl, sl) && same(fr, sr) && same(fol, sol) && same(for_, sor))
                    << "path " << static_cast<int>(ChorusEffect::path()) << " rate " << c.rate << " delay "
                    << c.delay << " block " << n;
                // The state has to match after each block because the next one starts from it. The
                // position of the last tap is compared too, as the reference leaves it in the
                // object.
                ASSERT_EQ(fast->writeIndex, slow->writeIndex);
                ASSERT_EQ(std::memcmp(fast->tapSmoothing, slow->tapSmoothing, sizeof slow->tapSmoothing), 0);
                ASSERT_EQ(std::memcmp(&fast->tapPosition, &slow->tapPosition, sizeof(float)), 0);
                for (int t = 0; t < 4; ++t) {
                    // The oscillators advance once per tap and frame. Exact equality after long
                    // blocks shows that a loop stepping several frames at once does not drift from
                    // single steps.
                    const TapOscillator &a = fast->lfo[t], &b = slow->lfo[t];
                    ASSERT_TRUE(a.s == b.s && a.c == b.c && a.m == b.m) << "tap " << t << " block " << n;
                }
            }
        }
}

TEST(ChorusFlanger, DelayFramesAndDepthLimits)
{
    auto chorus = makeModulated<ChorusEffect>(44100.0f, ChorusParameters{});
    // The default of 20 ms is 882 frames at 44100 Hz, and the second pair of taps sits at half of
    // that, 441.
    EXPECT_EQ(chorus->baseDelay, 882);
    EXPECT_EQ(chorus->halfDelay, 441);
    ChorusParameters cp;
    cp.depth = 1.0f;
    chorus->applyParameters(cp, 120.0f);
    // The amplitude is half the full swing, so a depth of 1 sweeps over 75 frames.
    EXPECT_FLOAT_EQ(chorus->lfo[0].amplitude * 2.0f, 75.0f);

    struct Case {
        float color, depth;
        std::int32_t base;
        float swing;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The swing is limited by the delay so that a tap cannot pass the write position: 1.5 ms give
    // 66 frames and the full 50, while 0.5 ms give 22 frames and allow just 21. The huge colour
    // stops at 4092 - 50 = 4042, and 4042 + 50 + 4 fills the 4096 frames exactly.
    for (Case c : {Case{1.5f, 1.0f, 66, 50.0f}, Case{0.5f, 1.0f, 22, 21.0f}, Case{nan, nan, 0, 0.0f},
             Case{-3.0f, -1.0f, 0, 0.0f}, Case{1e9f, 1.0f, 4092 - 50, 50.0f}}) {
        FlangerParameters fp;
        fp.color = c.color;
        fp.depth = c.depth;
        auto flanger = makeModulated<FlangerEffect>(44100.0f, fp);
        EXPECT_EQ(flanger->baseDelay, c.base) << c.color;
        EXPECT_FLOAT_EQ(flanger->lfo[0].amplitude * 2.0f, c.swing) << c.color;
        // The deepest read stays inside the line.
        EXPECT_LE(flanger->baseDelay + static_cast<std::int32_t>(c.swing) + 4, 4096);
    }
}

TEST(ChorusFlanger, ImpulseResponsesWithoutModulation)
{
    ChorusParameters cp;
    cp.depth = 0.0f;
    cp.speed = 0.0f;
    auto chorus = makeModulated<ChorusEffect>(44100.0f, cp);
    SendRig rig(2048);
    rig.inL[0] = 1.0f;
    rig.attach(*chorus);
    chorus->process();
    // Tap 3 (half delay) and tap 1 (full delay), each smoothed by 0.95.
    EXPECT_FLOAT_EQ(rig.outL[441 + 1], 0.95f);
    // The half-delay tap's own tail shrinks to a twentieth per frame, so after 441 more frames its
    // part is zero in floating point and the expected value is simply 0.95.
    EXPECT_FLOAT_EQ(rig.outL[882 + 1], 0.95f + 0.95f * 0.05f * static_cast<float>(std::pow(0.05, 440)));
    EXPECT_LT(std::fabs(rig.outL[441]), 1e-20f);
    EXPECT_LT(std::fabs(rig.outR[883]), 1e-20f);

    FlangerParameters fp;
    fp.depth = 0.0f;
    fp.speed = 0.0f;
    fp.feedback = 1.0f;
    auto flanger = makeModulated<FlangerEffect>(44100.0f, fp);
    SendRig f(512);
    f.inR[0] = 1.0f;
    f.attach(*flanger);
    flanger->process();
    // The first copy arrives at 66 + 1 = 67 frames with full level. Each further pass adds 67
    // frames and multiplies by -0.95, so full feedback still decays: 1, -0.95, 0.9025.
    EXPECT_FLOAT_EQ(f.outR[67], 1.0f);
    EXPECT_FLOAT_EQ(f.outR[134], -0.95f);
    EXPECT_FLOAT_EQ(f.outR[201], 0.95f * 0.95f);
    EXPECT_LT(std::fabs(f.outL[67]), 1e-20f);
}

TEST(ChorusFlanger, ModulatedOutputIsFiniteAndPhasesFollowTheOffset)
{
    ChorusParameters cp;
    cp.speed = 8.0f;
    cp.depth = 1.0f;
    auto chorus = makeModulated<ChorusEffect>(48000.0f, cp);
    // Phases are fractions of a cycle. The right taps lead by 0.85 x 0.25 = 0.2125, the second
    // pair by 0.015, and the last tap by the sum of both, 0.2275.
    EXPECT_NEAR(chorus->lfo[1].phase(), 0.85 * 0.25, 1e-4);
    EXPECT_NEAR(chorus->lfo[2].phase(), 0.015, 1e-4);
    EXPECT_NEAR(chorus->lfo[3].phase(), 0.015 + 0.85 * 0.25, 1e-4);
    FlangerParameters fp;
    fp.speed = 1e9f; // limited to 8 Hz
    fp.feedback = 1.0f;
    auto flanger = makeModulated<FlangerEffect>(48000.0f, fp);
    for (SendEffect* e : {static_cast<SendEffect*>(chorus.get()), static_cast<SendEffect*>(flanger.get())}) {
        for (int block = 0; block < 20; ++block) {
            SendRig rig(37); // short blocks: read positions below the block length
            // The sine continues over the block borders through block * 37 + i, so a jump in the
            // output would come from the effect and not from the input. The bound of 50 catches a
            // feedback loop that grows while still finite.
            for (int i = 0; i < 37; ++i)
                rig.inL[i] = rig.inR[i] = std::sin(0.1f * static_cast<float>(block * 37 + i));
            rig.attach(*e);
            e->process();
            for (int i = 0; i < 37; ++i)
                ASSERT_TRUE(std::isfinite(rig.outL[i]) && std::fabs(rig.outL[i]) < 50.0f) << i;
        }
    }
}

/// Hostile patch values: NaN, infinities, huge, tiny, negative, and random.
class HostileValues {
public:
    // The top four bits choose: 0 to 11 pick a special value, 12 to 15 a random one. Those last
    // seeds are negative as signed numbers, so the random values lie between about -10.7 and 0.
    float next()
    {
        seed = seed * 1664525u + 1013904223u;
        static const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 1e30f, -1e30f,
            0.0f, -0.0f, 1e-40f, -1.0f, 1.0f, 0.5f, 20000.0f};
        const std::uint32_t pick = seed >> 28;
        if (pick < 12)
            return kSpecial[pick];
        return static_cast<float>(static_cast<std::int32_t>(seed)) / 1e8f;
    }
    /// An integer field from a hostile value: saturated as a converting reader
    /// would (NaN gives 0), never an out-of-range float conversion.
    std::int32_t nextInt()
    {
        const float v = next();
        // NaN has to be caught first, since clamping does not remove it and converting it to an
        // integer is undefined. The remainder then leaves a number from -4 to 4, which covers
        // valid types as well as wrong ones on both sides.
        if (std::isnan(v))
            return 0;
        const float limit = 2147483520.0f; // the largest float below 2^31
        return static_cast<std::int32_t>(std::clamp(v, -limit, limit)) % 5;
    }

private:
    // A fixed start keeps the sequence the same in each run, so the round number in a failure
    // message is enough to find the values again. Adding or removing a draw shifts all later ones.
    std::uint32_t seed = 12345;
};

// Records as a damaged patch may leave them: every effect gives finite output
// for finite input, and no conversion runs on an undefined value.
TEST(HostileRecords, EveryEffectStaysFinite)
{
    HostileValues v;
    for (int round = 0; round < 200; ++round) {
        GroupEffectParameters r;
        r.compressor = {};
        r.compressor.executionOrder = 1;
        r.compressor.threshold = v.next();
        r.compressor.ratio = v.next();
        r.compressor.attack = v.next();
        r.compressor.release = v.next();
        // The lowest bit of the round picks the model and the next one the stereo link, so four
        // rounds in a row cover all four combinations.
        r.compressor.model = round % 2;
        r.compressor.stereoLink = (round & 2) != 0;
        r.loFi.executionOrder = 1;
        r.loFi.bits = v.next();
        r.loFi.downSample = v.next();
        r.loFi.noiseLevel = std::fabs(v.next()) < 2.0f ? v.next() : 0.5f;
        r.loFi.noiseColor = v.next();
        r.distortion.executionOrder = 1;
        r.distortion.drive = v.next();
        r.distortion.damping = v.next();
        r.distortion.type = v.nextInt();
        r.shaper.executionOrder = 1;
        r.shaper.shape = v.next();
        // Finite shapes are brought into the open range from -2 to 2, still beyond the normal one.
        // Infinities and NaN are passed on as they are, because the remainder of an infinity would
        // be NaN.
        if (std::isfinite(r.shaper.shape))
            r.shaper.shape = std::fmod(r.shaper.shape, 2.0f);

        CompressorEffect c;
        LoFiEffect l;
        DistortionEffect d;
        ShaperEffect sh;
        // The rate is set before the records are applied, as their derived values depend on it.
        // Each third round uses 8000 Hz.
        for (InsertEffect* e : std::initializer_list<InsertEffect*>{&c, &l, &d, &sh})
            e->setSampleRate(round % 3 ? 44100.0f : 8000.0f);
        r.compressor.applyTo(c);
        r.loFi.applyTo(l);
        r.distortion.applyTo(d);
        r.shaper.applyTo(sh);
        float control[16];
        for (float& x : control)
            x = std::isfinite(v.next()) ? v.next() : 1.0f;
        // Each fourth round adds modulation. At 32 frames per control value, 300 frames use ten of
        // the 16 entries, so the buffer is long enough.
        if (round % 4 == 0) {
            l.bitsMod = l.downSampleMod = l.noiseLevelMod = control;
            d.driveMod = control;
        }
        for (InsertEffect* e : std::initializer_list<InsertEffect*>{&c, &l, &d, &sh}) {
            // Each effect gets a fresh copy of the same sine, so a bad result is not passed on to
            // the next effect and the message names the one that caused it.
            std::vector<float> left(300), right(300);
            for (int i = 0; i < 300; ++i)
                left[i] = right[i] = 0.9f * std::sin(0.07f * static_cast<float>(i + round));
            run(*e, left.data(), right.data(), 300);
            for (int i = 0; i < 300; ++i)
                ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]))
                    << "round " << round << " effect "
                    << (e == &c          ? "compressor"
                               : e == &l ? "lofi"
                               : e == &d ? "distortion"
                                         : "shaper")
                    << " frame " << i << " " << r.compressor.threshold << " " << r.compressor.ratio << " "
                    << r.compressor.attack << " " << r.loFi.noiseLevel << " " << r.loFi.noiseColor << " "
                    << r.distortion.damping << " " << d.type;
        }
    }
    // Send effects with hostile blocks.
    for (int round = 0; round < 20; ++round) {
        DelayParameters dp;
        dp.time = v.next();
        // Damping is chosen between two ordinary values, so the time is the hostile field here.
        // The gains of all four send effects stay at their defaults.
        dp.damping = std::fabs(v.next()) <= 1.0f ? 0.5f : 0.2f;
        auto delay = makeDelay(44100.0f, dp);
        ReverbParameters rp;
        rp.preDelay = v.next();
        auto reverb = makeReverb(44100.0f, rp);
        FlangerParameters fp;
        fp.color = v.next();
        fp.depth = v.next();
        fp.speed = v.next();
        fp.phase = v.next();
        auto flanger = makeModulated<FlangerEffect>(44100.0f, fp);
        ChorusParameters cp;
        cp.delay = v.next();
        cp.depth = v.next();
        cp.speed = v.next();
        cp.phase = v.next();
        auto chorus = makeModulated<ChorusEffect>(44100.0f, cp);
        for (SendEffect* e :
            std::initializer_list<SendEffect*>{delay.get(), reverb.get(), flanger.get(), chorus.get()}) {
            SendRig rig(256);
            // The impulses sit at different frames on the two channels, so both sides of each
            // effect get sound of their own.
            rig.inL[0] = rig.inR[5] = 1.0f;
            rig.attach(*e);
            e->process();
            for (int i = 0; i < 256; ++i)
                ASSERT_TRUE(std::isfinite(rig.outL[i]) && std::isfinite(rig.outR[i])) << round << " " << i;
        }
    }
}

TEST(RealTime, EffectsAllocateNothing)
{
    // Everything that needs memory is built here, before the count starts: the effects, their
    // lines and the rig's buffers. Building one of them inside the counted part would make the
    // test fail for the wrong reason.
    auto delay = makeDelay(44100.0f, {});
    auto reverb = makeReverb(44100.0f, {});
    auto chorus = makeModulated<ChorusEffect>(44100.0f, ChorusParameters{});
    auto flanger = makeModulated<FlangerEffect>(44100.0f, FlangerParameters{});
    CompressorEffect compressor;
    compressor.setSampleRate(44100.0f);
    CompressorParameters cp;
    cp.executionOrder = 1;
    cp.threshold = 0.1f;
    cp.ratio = 4.0f;
    cp.model = 1;
    cp.applyTo(compressor);
    DistortionEffect distortion;
    distortion.setSampleRate(44100.0f);
    DistortionParameters dp;
    dp.executionOrder = 1;
    dp.drive = 0.6f;
    dp.applyTo(distortion);
    LoFiEffect lofi;
    lofi.setSampleRate(44100.0f);
    LoFiParameters lp;
    lp.executionOrder = 1;
    lp.bits = 6.0f;
    lp.downSample = 9000.0f;
    lp.noiseLevel = 0.3f;
    lp.applyTo(lofi);
    // The first entry is 0.5 and the other 15 are 0, so the bit depth changes during the block. 16
    // values match 512 frames.
    float control[16] = {0.5f};
    lofi.bitsMod = control;
    ShaperEffect shaper;
    ShaperParameters sp;
    sp.executionOrder = 1;
    sp.shape = 0.3f;
    sp.applyTo(shaper);
    SendRig rig(512);
    testsupport::startCountingAllocations();
    // One rig serves all effects: the send effects add into its outputs one after another, and the
    // insert effects then work on that buffer in place. No new vector is needed between the two
    // counting calls.
    rig.attach(*delay);
    delay->process();
    rig.attach(*reverb);
    reverb->process();
    rig.attach(*chorus);
    chorus->process();
    rig.attach(*flanger);
    flanger->process();
    run(compressor, rig.outL.data(), rig.outR.data(), 512);
    run(distortion, rig.outL.data(), rig.outR.data(), 512);
    run(lofi, rig.outL.data(), rig.outR.data(), 512);
    run(shaper, rig.outL.data(), rig.outR.data(), 512);
    // The copy is a local object and takes over settings into its own fields, so neither its
    // construction nor copySettings may touch the heap.
    LoFiEffect copy;
    copy.copySettings(lofi);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
}

} // namespace
} // namespace zorvik
