// A group's modulator objects built from its records: the internal setup,
// the external assignments with their mapping tables, the exchange of two
// modulators and the routing check.
#include "Engine/Core/Group.h"
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/EnvelopeQz5.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/StepModulator.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

using namespace zorvik;

namespace {

// Each test fills a group's records, runs the setup and inspects the objects it made. Internal
// slots are filled with makeLfo, route or plain field writes and built by setUp; external ones are
// filled by assign and built by setUpExternal. A record must be complete before its setup runs,
// and a later edit is followed by another setup to reach the object. The routing check tests pass
// kOtherVariant, under which routings without a valid target are removed; variants 0 and 4 leave
// the records as they are.
constexpr std::int32_t kOtherVariant = 1;

// Replaces the table rather than adding to it: entries are appended at count, so count has to be 0
// first, whatever clear() leaves there. The list must not be longer than the table.
void route(ModulationRouting& r, std::initializer_list<RoutingEntry> entries)
{
    r.clear();
    r.count = 0;
    for (const RoutingEntry& e : entries)
        r.entries[r.count++] = e;
}

// Fills the record only; the object appears with setUp. The routing becomes a single entry of
// intensity 0.5 that names no modulator, so a test that needs other routings calls route
// afterwards.
void makeLfo(Group& g, int i, std::int32_t waveform, std::int16_t target = kTargetPitch)
{
    g.intMods[i].kind = kModLfo;
    g.intMods[i].waveform = waveform;
    route(g.intMods[i].routing, {{target, -1, 0.5f}});
}

// Builds or refreshes slot i from its record and returns the object, or null if the slot ends up
// empty. The result of updateModulator is dropped here, so tests that check it call that method
// themselves.
Modulator* setUp(Group& g, int i, bool* changed = nullptr)
{
    bool c = false;
    g.updateModulator(i, c);
    if (changed)
        *changed = c;
    return g.modulatorAt(i);
}

} // namespace

// ---------------------------------------------------------------------------
// Internal modulators

TEST(GroupModulation, SameTypeKeepsTheObjectNewTypeRebuildsIt)
{
    Group g;
    makeLfo(g, 0, 0);
    bool changed = false;
    Modulator* sine = setUp(g, 0, &changed);
    ASSERT_NE(sine, nullptr);
    EXPECT_TRUE(changed);
    EXPECT_EQ(sine->type, kModulatorClassSine);
    // Marks the object, so that the rebuild further down shows whether the count is carried over.
    sine->voiceCount = 3;

    g.intMods[0].routing.entries[0].intensity = 0.8f; // settings pushed again
    // The waveform is unchanged, so the object is updated in place: same pointer, nothing reported
    // as changed, and the intensity moves from 0.5 to 0.8.
    EXPECT_EQ(setUp(g, 0, &changed), sine);
    EXPECT_FALSE(changed);
    EXPECT_FLOAT_EQ(sine->intensity, 0.8f);

    g.intMods[0].waveform = 2; // triangle
    Modulator* triangle = setUp(g, 0, &changed);
    ASSERT_NE(triangle, nullptr);
    EXPECT_TRUE(changed);
    EXPECT_EQ(triangle->type, kModulatorClassTriangle);
    // The replacement takes over the count of 3 from the object it displaces.
    EXPECT_EQ(triangle->voiceCount, 3);
}

TEST(GroupModulation, KindZeroEmptiesTheSlot)
{
    Group g;
    makeLfo(g, 4, 3);
    ASSERT_NE(setUp(g, 4), nullptr);
    g.intMods[4].kind = kModEmpty;
    bool changed = false, emptied = false;
    float position = 0.0f;
    // Called directly because updateModulator does not hand out the emptied flag.
    EXPECT_TRUE(g.buildModulator(g.intMods[4], *g.modulatorSlot(4), changed, emptied, position));
    EXPECT_TRUE(emptied);
    EXPECT_EQ(g.modulatorAt(4), nullptr);
    // Emptying an empty slot still succeeds but reports neither flag, so a repeated setup does not
    // look like a change.
    EXPECT_TRUE(g.buildModulator(g.intMods[4], *g.modulatorSlot(4), changed, emptied, position));
    EXPECT_FALSE(emptied);
    EXPECT_FALSE(changed);
}

// A known kind with a selector outside its list answers false, whereas the unknown kind 77 answers
// true. In both cases the slot stays empty.
TEST(GroupModulation, SelectorsThatNameNoTypeBuildNothing)
{
    struct Case {
        std::int32_t kind, waveform, envelopeType, stepType, followerType;
        bool result;
    } const cases[] = {
        {kModLfo, 9, 0, 0, 0, false},
        {kModLfo, -1, 0, 0, 0, false},
        {kModEnvelope, 0, 3, 0, 0, false},
        {kModArpeggiator, 0, 0, 1, 0, false},
        {kModEnvFollow, 0, 0, 0, 1, false},
        {kModXSync, 0, 0, 0, 0, false},
        {77, 0, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        Group g;
        InternalModulatorSlot& r = g.intMods[1];
        r.kind = c.kind;
        r.waveform = c.waveform;
        r.envelope.type = c.envelopeType;
        r.stepType = c.stepType;
        r.followerType = c.followerType;
        // Starts as true, so the check below proves that the call itself writes false.
        bool changed = true;
        EXPECT_EQ(g.updateModulator(1, changed), c.result) << c.kind;
        EXPECT_FALSE(changed);
        EXPECT_EQ(g.modulatorAt(1), nullptr);
    }
}

TEST(GroupModulation, EveryKindBuildsItsClass)
{
    struct Case {
        std::int32_t kind, selector, moduleClass;
    } const cases[] = {
        {kModLfo, 0, kModulatorClassSine},
        {kModLfo, 1, kModulatorClassRectangle},
        {kModLfo, 2, kModulatorClassTriangle},
        {kModLfo, 3, kModulatorClassSawtooth},
        {kModLfo, 4, kModulatorClassRandom},
        {kModLfo, 5, kModulatorClassMulti},
        {kModEnvelope, 0, kModulatorClassAhdsr},
        {kModEnvelope, 1, kModulatorClassQz5},
        {kModEnvelope, 2, kModulatorClassDbd},
        {kModArpeggiator, 0, kModulatorClassStep},
        {kModEnvFollow, 0, kModulatorClassFollower},
        {kModGlide, 0, kModulatorClassGlide},
    };
    for (const Case& c : cases) {
        Group g;
        g.intMods[0].kind = c.kind;
        // The selector goes into both fields because the kind decides which one is read: the
        // waveform for an LFO, the envelope type for an envelope.
        g.intMods[0].waveform = c.selector;
        g.intMods[0].envelope.type = c.selector;
        bool changed = false;
        EXPECT_TRUE(g.updateModulator(0, changed)) << c.kind << "/" << c.selector;
        ASSERT_NE(g.modulatorAt(0), nullptr);
        EXPECT_EQ(g.modulatorAt(0)->type, c.moduleClass);
    }
}

TEST(GroupModulation, StepValuesFollowTheRouting)
{
    Group g;
    InternalModulatorSlot& r = g.intMods[2];
    r.kind = kModArpeggiator;
    r.numSteps = 4;
    route(r.routing, {{kTargetPitch, -1, 0.5f}});
    r.retrigger = 1;
    // With retrigger on, the routing to pitch yields one factor per step in use. With 4 steps,
    // index 1 is filled and index 4 stays 0.
    auto* step = static_cast<StepModulator*>(setUp(g, 2));
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->numSteps, 4);
    EXPECT_FLOAT_EQ(step->stepValues[1], -0.5f);
    EXPECT_NE(step->pitchFactors[1], 0.0f);
    EXPECT_EQ(step->pitchFactors[4], 0.0f); // only the steps in use

    Group plain;
    plain.intMods[2] = r;
    // The same record with retrigger off takes another course: the depth of 0.5 shows in intensity
    // and no pitch factors are made.
    plain.intMods[2].retrigger = 0;
    auto* s2 = static_cast<StepModulator*>(setUp(plain, 2));
    ASSERT_NE(s2, nullptr);
    EXPECT_FLOAT_EQ(s2->intensity, 0.5f);
    EXPECT_FLOAT_EQ(s2->stepValues[3], 0.0f);
    EXPECT_FLOAT_EQ(s2->stepValues[0], 0.25f);
    EXPECT_EQ(s2->pitchFactors[0], 0.0f);
}

TEST(GroupModulation, FreeRunningModulatorGetsItsSharedBuffer)
{
    for (std::uint8_t retrigger : {0, 1}) {
        Group g;
        makeLfo(g, 0, 0);
        g.intMods[0].retrigger = retrigger;
        Modulator* m = setUp(g, 0);
        ASSERT_NE(m, nullptr);
        // Retrigger 0 must allocate the buffer and retrigger 1 must go without it.
        EXPECT_EQ(m->sharedBuffer.isAllocated(), retrigger == 0);
    }
}

TEST(GroupModulation, OneRoutingToIntensityUpperInverts)
{
    Group g;
    makeLfo(g, 0, 0, kTargetIntensityUpper);
    // A single routing to the upper intensity sets the inverted flag. The setup writes the flag
    // both ways, so adding a second routing below clears it again on the same slot.
    g.intMods[0].routing.entries[0].targetModIdx = 1;
    EXPECT_TRUE(setUp(g, 0)->inverted);
    route(g.intMods[0].routing, {{kTargetIntensityUpper, 1, 1.0f}, {kTargetPitch, -1, 1.0f}});
    EXPECT_FALSE(setUp(g, 0)->inverted);
}

TEST(GroupModulation, RatePositionAndLimits)
{
    // Positions run with the logarithm of the rate. From 0.02 to 1 Hz is 3.91 in natural logs and
    // from 1 to 210 Hz is 5.35; the positions rise by 0.366 and 0.500, about 0.0935 per unit both
    // times.
    struct Case {
        float hz;
        float position;
    } const cases[] = {
        {0.02f, 0.0848f},
        {210.0f, 0.951f},
        {1.0f, 0.4506f},
        // Outside input: held to the lower limit, never a zero increment.
        {0.0f, 0.0848f},
        {-1.0f, 0.0848f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0848f},
        {1e9f, 0.951f},
    };
    for (const Case& c : cases) {
        Group g;
        makeLfo(g, 0, 0);
        g.intMods[0].frequency = c.hz;
        g.intMods[0].delay = -50.0f; // a negative fade-in from a file
        auto* lfo = static_cast<LfoSine*>(setUp(g, 0));
        ASSERT_NE(lfo, nullptr);
        EXPECT_NEAR(g.intMods[0].frequencyPosition, c.position, 5e-4) << c.hz;
        // The object gets the position that the setup wrote back to the record, so both show the
        // same rate.
        EXPECT_FLOAT_EQ(lfo->rateNormalised, g.intMods[0].frequencyPosition);
    }
}

TEST(GroupModulation, SyncedRateFollowsTheTempo)
{
    Group g;
    g.tempo = 120.0f;
    makeLfo(g, 0, 0);
    g.intMods[0].frequency = 2.0f; // two note values
    g.intMods[0].frequencySync.synced = 1;
    g.intMods[0].frequencySync.noteLength = 1.0f; // a beat: 0.5 s at 120 BPM
    setUp(g, 0);
    // One cycle in two beats: 1 Hz.
    EXPECT_NEAR(g.intMods[0].frequencyPosition, 0.4506f, 5e-4);
    // At 240 BPM a beat lasts 0.25 s, so two beats make 2 Hz instead of 1 Hz. On the logarithmic
    // scale that adds about 0.065, well above the 0.01 asked for below.
    g.tempo = 240.0f;
    bool changed = true;
    // The tempo is read during a setup, so the new rate needs this call. It updates the object in
    // place and therefore reports no change.
    g.updateAllModulators(changed);
    EXPECT_FALSE(changed);
    EXPECT_GT(g.intMods[0].frequencyPosition, 0.4506f + 0.01f);
}

// The device hands the engine its rate after the start-up instruments were
// built, and again whenever it changes: the modulators must then play as if
// built at that rate. A modulator's own rate change starts its curve afresh
// (an envelope's render step, attack curve and stage lengths, an LFO's
// phase); the group lays the records out again.
TEST(GroupModulation, ARateHandedOnPlaysAsIfBuiltAtIt)
{
    auto build = [](Group& g, float rate) {
        // Set as a plain field, before any object exists, so the setup below builds for this rate
        // directly. The cases under test go through setSampleRate instead.
        g.sampleRate = rate;
        for (int i : {0, 1}) {
            InternalModulatorSlot& e = g.intMods[i];
            e.kind = kModEnvelope;
            e.envelope.type = kEnvelopeAhdsr;
            e.envelope.attack = 20.0f;
            e.envelope.hold = 0.0f;
            e.envelope.decay = 400.0f;
            e.envelope.sustain = 0.4f;
            e.envelope.release = 300.0f;
            e.retrigger = 1;
        }
        // Only the volume envelope gets a curved attack, so a curve left over from the old rate
        // would show in its samples.
        g.intMods[0].envelope.atkCurving = 0.5f;
        route(g.intMods[0].routing, {{kTargetVolume, -1, 1.0f}});
        // One control-rate target: the envelope steps every 32 frames.
        route(g.intMods[1].routing, {{kTargetFilterCutoff, -1, 0.3f}});
        makeLfo(g, 2, 0, kTargetFilterCutoff);
        g.intMods[2].frequency = 5.0f;
        g.intMods[2].retrigger = 1;
        bool changed = false;
        g.updateAllModulators(changed);
    };
    // 0.4 s of each modulator from its trigger, in 64-frame blocks: the
    // volume envelope at every frame, the other two one value per 32 frames.
    auto render = [](Group& g) {
        std::vector<float> out;
        for (int i = 0; i < 3; ++i) {
            Modulator* m = g.modulatorAt(i);
            if (!m)
                return std::vector<float>{};
            // Starts the curve from its beginning, so the reference and the group under test are
            // read from the same point.
            m->trigger();
            float block[64];
            // 300 blocks of 64 frames are 19200 frames, which is 0.4 s at 48000.
            for (int b = 0; b < 300; ++b) {
                if (i == 0) {
                    // renderMultiply scales what is already in the block, so filling it with ones
                    // leaves the bare envelope to read.
                    std::fill(std::begin(block), std::end(block), 1.0f);
                    m->renderMultiply(block, 64);
                    out.insert(out.end(), block, block + 64);
                } else {
                    // 64 frames at one value per 32 frames give two values, which is why two are
                    // taken from the block.
                    m->renderControlAdd(block, 64, 32, true);
                    out.insert(out.end(), block, block + 2);
                }
            }
        }
        return out;
    };
    struct Case {
        const char* what;
        float builtAt, handedOn;
    } const cases[] = {
        {"the same rate again", 48000.0f, 48000.0f},
        {"a higher rate", 44100.0f, 48000.0f},
        {"a lower rate", 96000.0f, 48000.0f},
    };
    Group reference;
    build(reference, 48000.0f);
    const std::vector<float> expected = render(reference);
    // Each block adds 64 values of the volume envelope and 2 of each control-rate modulator, 20400
    // in all. The check also catches the empty vector that render returns when a modulator is
    // missing.
    ASSERT_EQ(expected.size(), 300u * (64 + 2 + 2));
    for (const Case& c : cases) {
        Group g;
        build(g, c.builtAt);
        g.setSampleRate(c.handedOn);
        const std::vector<float> got = render(g);
        ASSERT_EQ(got.size(), expected.size()) << c.what;
        std::size_t differing = 0;
        // Compares bits instead of using a tolerance, so the smallest deviation counts. Identical
        // NaNs would count as equal, and zeros of different sign as different.
        for (std::size_t k = 0; k < got.size(); ++k)
            differing += std::bit_cast<std::uint32_t>(got[k]) != std::bit_cast<std::uint32_t>(expected[k]);
        EXPECT_EQ(differing, 0u) << c.what;
    }
}

// Handing a rate on builds and frees nothing: the audio host does it on its
// own thread when the device changes rate.
TEST(GroupModulation, ARateHandedOnAllocatesNothing)
{
    Group g;
    g.sampleRate = 44100.0f;
    makeLfo(g, 0, 0);
    g.intMods[1].kind = kModEnvelope;
    g.intMods[1].envelope.type = kEnvelopeAhdsr;
    route(g.intMods[1].routing, {{kTargetFilterCutoff, -1, 0.3f}});
    g.intMods[2].kind = kModEnvelope;
    g.intMods[2].envelope.type = kEnvelopeQz5;
    route(g.intMods[2].routing, {{kTargetVolume, -1, 1.0f}});
    bool changed = false;
    g.updateAllModulators(changed);
    // Kept to show that the objects survive the rate change and are not replaced by new ones.
    Modulator* before[3] = {g.modulatorAt(0), g.modulatorAt(1), g.modulatorAt(2)};
    // Counting begins after the setup, because building the three modulators does allocate.
    testsupport::startCountingAllocations();
    g.setSampleRate(48000.0f);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u) << testsupport::lastAllocationCounts();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(g.modulatorAt(i), before[i]) << i;
}

TEST(GroupModulation, FollowerAndGlideSettings)
{
    Group g;
    g.sampleRate = 44100.0f;
    InternalModulatorSlot& f = g.intMods[0];
    f.kind = kModEnvFollow;
    f.followerAttack = 10.0f; // 441 samples
    f.followerDecay = -3.0f; // from a file: one sample
    f.adaptionSpeed = 0.25f;
    f.gain = 2.0f;
    route(f.routing, {{kTargetFilterCutoff, -1, 0.5f}});
    auto* follower = static_cast<EnvelopeFollower*>(setUp(g, 0));
    ASSERT_NE(follower, nullptr);
    // The factor applied 441 times must give the adaption speed: 10 ms at 44100 are 441 samples,
    // hence the 441st root of 0.25.
    EXPECT_FLOAT_EQ(follower->attackFactor, static_cast<float>(std::pow(0.25, 1.0 / 441.0)));
    // The negative time is held to one sample, so the whole factor of 0.25 applies in a single
    // step.
    EXPECT_FLOAT_EQ(follower->decayFactor, 0.25f);
    EXPECT_FLOAT_EQ(follower->gain, 2.0f);

    InternalModulatorSlot& gl = g.intMods[1];
    gl.kind = kModGlide;
    gl.glideType = 1;
    // Above the upper limit; the object receives 25000.
    gl.coef = 90000.0f;
    auto* glide = static_cast<GlideModulator*>(setUp(g, 1));
    ASSERT_NE(glide, nullptr);
    EXPECT_TRUE(glide->timeMode);
    EXPECT_FLOAT_EQ(glide->glideTime, 25000.0f);
    gl.glideType = 0;
    gl.coef = -5.0f;
    // The kind is unchanged, so the setup updates the same object and the pointer from above stays
    // valid. The negative value is held to 0.
    setUp(g, 1);
    EXPECT_FALSE(glide->timeMode);
    EXPECT_FLOAT_EQ(glide->glideTime, 0.0f);
}

TEST(GroupModulation, HostileEnvelopeAndStepRecords)
{
    Group g;
    InternalModulatorSlot& q = g.intMods[0];
    q.kind = kModEnvelope;
    q.envelope.type = kEnvelopeQz5;
    // The out-of-range points are limited on their way into the object. The release point must end
    // at 31 or below, the last of 32 stages, and the loop end may not lie beyond the release
    // point.
    q.envelope.releaseEnd = 100;
    q.envelope.loopEnd = 1000;
    q.envelope.loopStart = -7;
    q.envelope.time[5] = -20.0f;
    q.routing.count = 1000;
    auto* qz5 = static_cast<EnvelopeQz5*>(setUp(g, 0));
    ASSERT_NE(qz5, nullptr);
    EXPECT_LE(qz5->releaseEnd, 31);
    EXPECT_LE(qz5->loopEnd, qz5->releaseEnd);

    InternalModulatorSlot& s = g.intMods[1];
    s.kind = kModArpeggiator;
    s.numSteps = 1000;
    // Even a negative rate must give an increment above 0; with 0 the sequence would never leave
    // its first step.
    s.frequency = -1.0f;
    auto* step = static_cast<StepModulator*>(setUp(g, 1));
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->numSteps, 32);
    EXPECT_GT(step->increment, 0u);
    // The lower limit is one step, so -4 becomes 1, just as 1000 became 32 above.
    s.numSteps = -4;
    setUp(g, 1);
    EXPECT_EQ(step->numSteps, 1);
}

// A new record's qz5 settings, converted and triggered by the setup, run
// the reset-values course: a hold of 7 updates, then 344 up to the peak.
TEST(GroupModulation, Qz5ResetValuesThroughTheSetup)
{
    Group g;
    g.sampleRate = 44100.0f;
    g.intMods[0].kind = kModEnvelope;
    g.intMods[0].envelope.type = kEnvelopeQz5;
    route(g.intMods[0].routing, {{kTargetVolume, -1, 1.0f}});
    auto* e = static_cast<EnvelopeQz5*>(setUp(g, 0));
    ASSERT_NE(e, nullptr);
    const float times[3] = {0.25f, 0.8f, 1.25f}, levels[3] = {1.0f, 0.3f, 1e-12f},
                shapes[3] = {961.0f, 0.00041649f, 0.048186f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(e->stages[i].time, times[i]) << i;
        EXPECT_FLOAT_EQ(e->stages[i].level, levels[i]) << i;
        // The shapes range from 0.0004 to 961, so the tolerance is scaled by the expected value; a
        // fixed one would be too loose or too strict.
        EXPECT_NEAR(e->stages[i].shape, shapes[i], shapes[i] * 1e-4f) << i;
    }
    EXPECT_EQ(e->loopStart, 0);
    EXPECT_EQ(e->loopEnd, 1);
    EXPECT_EQ(e->releaseEnd, 2);
    EXPECT_EQ(e->stageCountdown, 7);
    // The fraction of an update left over from the hold is kept and counted into the next stage,
    // so rounding each stage to whole updates does not add up over the curve.
    EXPECT_NEAR(e->timeCarry, 0.109375f, 1e-5f);
    for (int i = 0; i < 7; ++i)
        e->update();
    // The figure fits 0.25 s at one update per 32 frames: 0.25 * 44100 / 32 is 344.53, and with
    // the carry of 0.11 it is 344.64, of which 344 are whole.
    EXPECT_EQ(e->stageCountdown, 344);
}

TEST(GroupModulation, SlotIndicesFromOutside)
{
    Group g;
    // Internal slots run from 0 to 15, so 16 is the first index past them. The external ones below
    // run to 31.
    for (std::int32_t index : {-5, 16, 99}) {
        bool changed = true;
        EXPECT_FALSE(g.updateModulator(index, changed)) << index;
        EXPECT_FALSE(changed);
    }
    for (std::int32_t index : {-5, 32, 99}) {
        bool changed = true;
        EXPECT_FALSE(g.updateExtModulator(index, changed)) << index;
        EXPECT_FALSE(changed);
        EXPECT_EQ(g.externalState(index), nullptr);
    }
    EXPECT_EQ(g.modulatorSlot(-5), nullptr);
    // kModulatorSlots is a count, so used as an index it is the first one outside.
    EXPECT_EQ(g.modulatorSlot(Group::kModulatorSlots), nullptr);
    EXPECT_EQ(g.modulatorAt(99), nullptr);
    // A target that names a modulator outside the slots belongs to family 0, and no slot is looked
    // up for it.
    EXPECT_EQ(g.targetFamily({kTargetIntensity, 99, 1.0f}), 0);
    EXPECT_EQ(g.targetFamily({kTargetIntensity, -5, 1.0f}), 0);
}

TEST(GroupModulation, SwapRenumbersEveryReference)
{
    Group g;
    makeLfo(g, 2, 0);
    g.intMods[5].kind = kModEnvelope;
    route(g.intMods[0].routing,
        {{kTargetIntensity, 2, 1.0f}, {kTargetAhdsrAttack, 5, 1.0f}, {kTargetPitch, 2, 1.0f}});
    // Volume names no modulator, so its 5 must survive the swap although the other two entries are
    // renumbered.
    route(g.extMods[3].routing,
        {{kTargetFrequency, 5, 1.0f}, {kTargetStep1, 2, 1.0f}, {kTargetVolume, 5, 1.0f}});
    // The records in slots 2 and 5 trade places. Routings aimed at a modulator must follow it, so
    // a 2 becomes 5 and a 5 becomes 2, in internal and external tables alike. Without this a
    // routing would drive whichever modulator moved into the old slot.
    EXPECT_EQ(g.swapModulators(2, 5), 0);
    EXPECT_EQ(g.intMods[5].kind, kModLfo);
    EXPECT_EQ(g.intMods[2].kind, kModEnvelope);
    EXPECT_EQ(g.intMods[0].routing.entries[0].targetModIdx, 5);
    EXPECT_EQ(g.intMods[0].routing.entries[1].targetModIdx, 2);
    EXPECT_EQ(g.intMods[0].routing.entries[2].targetModIdx, 2); // pitch names no modulator
    EXPECT_EQ(g.extMods[3].routing.entries[0].targetModIdx, 2);
    EXPECT_EQ(g.extMods[3].routing.entries[1].targetModIdx, 5);
    EXPECT_EQ(g.extMods[3].routing.entries[2].targetModIdx, 5);
    // Indices from outside change nothing.
    EXPECT_EQ(g.swapModulators(-5, 99), 0);
    EXPECT_EQ(g.intMods[5].kind, kModLfo);
}

TEST(GroupModulation, NewGroupsAreSetUp)
{
    Group g;
    // These values come from the constructor alone; neither createDefault nor a setup has run.
    for (const InternalModulatorSlot& m : g.intMods) {
        EXPECT_EQ(m.kind, kModEmpty);
        EXPECT_EQ(m.numSteps, 16);
        EXPECT_FLOAT_EQ(m.envelope.atkCurving, -0.332f);
        EXPECT_EQ(m.envelope.releaseEnd, 2);
        EXPECT_EQ(m.envelope.gridSync.wholeCounts, 0);
        EXPECT_EQ(m.envelope.attackSync.wholeCounts, 1);
    }
    EXPECT_FLOAT_EQ(g.intMods[0].steps[9], -0.5f);
}

// ---------------------------------------------------------------------------
// External assignments

namespace {

// Switches the record on and fills its routing. The returned reference points into the group, so a
// caller can still set the delay or table fields before running the setup.
ExternalModulationSlot& assign(
    Group& g, int k, std::uint8_t source, std::initializer_list<RoutingEntry> entries)
{
    ExternalModulationSlot& e = g.extMods[k];
    e.state = 1;
    e.source = source;
    route(e.routing, entries);
    return e;
}

// External objects share one numbering with the internal ones and follow them, so assignment k
// sits at kIntMods + k. Null is a normal answer: an assignment handled directly has no object.
Modulator* setUpExternal(Group& g, int k, bool* changed = nullptr)
{
    bool c = false;
    g.updateExtModulator(k, c);
    if (changed)
        *changed = c;
    return g.modulatorAt(Group::kIntMods + k);
}

} // namespace

// Whether a source gets an object depends on the source, on the number of routings and on the
// target. A controller on the AHDSR attack alone is direct, but with a second routing it needs an
// object; velocity stays direct even with two.
TEST(GroupModulation, ExternalSourceObjectOrDirect)
{
    struct Case {
        const char* what;
        std::uint8_t source;
        std::initializer_list<RoutingEntry> routing;
        bool object;
    } const cases[] = {
        {"velocity", kSourceVelocity, {{kTargetVolume, -1, 1.0f}, {kTargetPan, -1, 1.0f}}, false},
        {"cc, two routings", kSourceMidiCC, {{kTargetAhdsrAttack, 0, 1.0f}, {kTargetAhdsrDecay, 0, 1.0f}},
            true},
        {"cc to cutoff", kSourceMidiCC, {{kTargetFilterCutoff, -1, 1.0f}}, true},
        {"cc to ahdsr attack", kSourceMidiCC, {{kTargetAhdsrAttack, 0, 1.0f}}, false},
        {"bend to intensity of an lfo", kSourcePitchBend, {{kTargetIntensity, 1, 1.0f}}, true},
        {"bend to intensity of an envelope", kSourcePitchBend, {{kTargetIntensity, 0, 1.0f}}, false},
        {"bend to intensity of slot 99", kSourcePitchBend, {{kTargetIntensity, 99, 1.0f}}, false},
        {"bend to intensity of slot -5", kSourcePitchBend, {{kTargetIntensity, -5, 1.0f}}, false},
    };
    for (const Case& c : cases) {
        Group g;
        // Slot 0 holds an envelope and slot 1 an LFO, so the same intensity target leads to
        // different outcomes depending on the slot it names. Slots 99 and -5 do not exist and fall
        // back to direct.
        g.intMods[0].kind = kModEnvelope;
        makeLfo(g, 1, 0);
        bool changed = false;
        // The internal modulators are set up first, so the ones that the assignment refers to are
        // in place.
        g.updateAllModulators(changed);
        assign(g, 7, c.source, c.routing);
        Modulator* m = setUpExternal(g, 7, &changed);
        EXPECT_EQ(m != nullptr, c.object) << c.what;
        // A direct assignment is reported as a change too, although no object was made.
        EXPECT_TRUE(changed) << c.what;
        const ExternalModulationState* s = g.externalState(7);
        ASSERT_NE(s, nullptr);
        if (c.object) {
            EXPECT_EQ(m->type, kModulatorClassExternal);
            // With an object in charge the direct state names no source; otherwise it carries the
            // source, target and intensity of the first routing.
            EXPECT_EQ(s->source, kSourceNone);
        } else {
            EXPECT_EQ(s->source, c.source) << c.what;
            EXPECT_EQ(s->target, c.routing.begin()->target);
            EXPECT_FLOAT_EQ(s->intensity, 1.0f);
        }
    }
}

// The table is made by its first write; until then it reads as zeros, and
// copies carry exactly what the original holds.
TEST(GroupModulation, MappingTableIsMadeByItsFirstWriteAndCopiedWhole)
{
    ExternalModulationSlot a;
    // Reads go through a const view, because writable access to the table is what makes it.
    const ExternalModulationSlot& view = a;
    EXPECT_FALSE(a.mappingTable.made());
    EXPECT_EQ(view.mappingTable[5], 0.0f);
    ASSERT_NE(view.mappingTable.data(), nullptr);
    EXPECT_FALSE(a.mappingTable.made()) << "reading makes no table";

    ExternalModulationSlot empty = a;
    EXPECT_FALSE(empty.mappingTable.made());

    a.resetMappingTable(true);
    ASSERT_TRUE(a.mappingTable.made());
    // The argument true selects the ramp from -1 upwards, i / 64 - 1: point 0 gives -1, point 64
    // gives 0 and point 127 gives 63 / 64 = 0.984375.
    EXPECT_EQ(view.mappingTable[0], -1.0f);
    ExternalModulationSlot copy = a;
    ASSERT_TRUE(copy.mappingTable.made());
    EXPECT_NE(copy.mappingTable.data(), a.mappingTable.data());
    // Written after the copy was taken, so the 0 read from the copy below shows that it has
    // storage of its own.
    a.mappingTable.values()[64] = 0.25f;
    EXPECT_EQ(std::as_const(copy).mappingTable[64], 0.0f) << "a copy is no alias";
    EXPECT_EQ(std::as_const(copy).mappingTable[127], 0.984375f);

    // The target had a table of its own here, and assigning a slot without one must remove those
    // values.
    copy = empty; // an assignment without a table reads as zeros again
    EXPECT_EQ(std::as_const(copy).mappingTable[127], 0.0f);
    empty = a;
    EXPECT_EQ(std::as_const(empty).mappingTable[64], 0.25f);
    ExternalModulationSlot moved = std::move(empty);
    EXPECT_EQ(std::as_const(moved).mappingTable[64], 0.25f);

    // The voices' copy of a table never made is the zeros it reads as.
    Group g;
    ExternalModulationSlot& vel = assign(g, 2, kSourceVelocity, {{kTargetVolume, -1, 1.0f}});
    vel.tableUsed = 1;
    // Marked as ready, the table does not get the default ramp from the setup, so the state
    // receives zeros.
    vel.tableReady = 1; // as a file whose table names no point leaves it
    setUpExternal(g, 2);
    const ExternalModulationState* s = g.externalState(2);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->mappingTable, nullptr);
    EXPECT_EQ(s->mappingTable[127], 0.0f);
}

TEST(GroupModulation, TheFilterNeedsNoModulatorBlock)
{
    // The filter is built in the group itself: with no memory for the
    // modulator block a filter still builds, no block is made for it, and
    // what does need the block (a modulator) answers false and builds nothing.
    Group g;
    // The block is made on demand, so a new group starts without one; the rest of the test depends
    // on that.
    ASSERT_FALSE(g.modulatorObjects);
    g.inserts.filter.type = 1;
    g.intMods[0].kind = kModLfo;
    // Refuses allocations of exactly this size, so only the modulator block fails to be made while
    // other requests still succeed.
    testsupport::refuseNothrowAllocationsOf(sizeof(Group::ModulatorObjects));
    bool changed = false;
    const bool built = g.updateFilter(changed);
    bool rebuilt = true;
    const bool modulatorBuilt = g.updateModulator(0, rebuilt);
    // The refusal is lifted before the checks, so it covers just the two calls under test.
    testsupport::refuseNothrowAllocationsOf(0);
    EXPECT_TRUE(built);
    EXPECT_TRUE(changed);
    ASSERT_NE(g.filterObject(), nullptr);
    EXPECT_EQ(g.filterObject()->moduleClass, filterClassForSetting(1));
    EXPECT_FALSE(modulatorBuilt);
    EXPECT_FALSE(rebuilt);
    EXPECT_FALSE(g.modulatorObjects);
    EXPECT_EQ(g.modulatorAt(0), nullptr);

    // No filter asked for empties the slot again, still without a block.
    g.inserts.filter.type = 0;
    EXPECT_TRUE(g.updateFilter(changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(g.filterObject(), nullptr);
    EXPECT_FALSE(g.modulatorObjects);
}

TEST(GroupModulation, MappingTableDefaultRamps)
{
    Group g;
    ExternalModulationSlot& bend
        = assign(g, 0, kSourcePitchBend, {{kTargetPitch, -1, 1.0f}, {kTargetPan, -1, 1.0f}});
    // In use but not ready, the table is filled with the default ramp by the setup, which then
    // marks it ready.
    bend.tableUsed = 1;
    auto* source = static_cast<ExternalModSource*>(setUpExternal(g, 0));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(bend.tableReady, 1);
    EXPECT_FLOAT_EQ(bend.mappingTable[0], -1.0f);
    EXPECT_FLOAT_EQ(bend.mappingTable[127], 0.984375f);
    EXPECT_EQ(bend.setEntryMask[0], 1u);
    EXPECT_EQ(bend.setEntryMask[1], 0u);
    // The mask holds one bit per point in words of 32. Point 127 is bit 31 of word 3, since 3 * 32
    // + 31 = 127, and point 0 is bit 0 of word 0; both ends of the ramp are marked.
    EXPECT_EQ(bend.setEntryMask[3], 0x80000000u);
    ASSERT_NE(source->mappingTable.get(), nullptr);
    EXPECT_FLOAT_EQ(source->mappingTable.get()[64], 0.0f);
    EXPECT_EQ(source->bipolar, 1);
    // A later setup writes the same table: voice copies borrow its address.
    const float* table = source->mappingTable.get();
    bend.mappingTable[64] = 0.5f;
    EXPECT_EQ(setUpExternal(g, 0), source);
    EXPECT_EQ(source->mappingTable.get(), table);
    // Read through the old pointer on purpose: the edit must arrive at the address that was handed
    // out earlier.
    EXPECT_FLOAT_EQ(table[64], 0.5f);

    ExternalModulationSlot& cc = assign(g, 1, kSourceMidiCC, {{kTargetFilterCutoff, -1, 1.0f}});
    cc.tableUsed = 1;
    auto* ccSource = static_cast<ExternalModSource*>(setUpExternal(g, 1));
    ASSERT_NE(ccSource, nullptr);
    // A controller has no negative half, so its ramp is i / 128 and point 127 gives 0.9921875.
    EXPECT_FLOAT_EQ(cc.mappingTable[127], 0.9921875f);
    EXPECT_EQ(ccSource->bipolar, 0);

    ExternalModulationSlot& off = assign(g, 2, kSourceMidiCC, {{kTargetFilterCutoff, -1, 1.0f}});
    // The table is not switched on here. The setup gives the object none, yet the value stored in
    // the record must stay.
    off.mappingTable[5] = 0.3f;
    auto* plain = static_cast<ExternalModSource*>(setUpExternal(g, 2));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->mappingTable.get(), nullptr);
    EXPECT_EQ(off.tableReady, 0);
    EXPECT_FLOAT_EQ(off.mappingTable[5], 0.3f);

    // A direct assignment takes its own copy.
    ExternalModulationSlot& velocity = assign(g, 3, kSourceVelocity, {{kTargetVolume, -1, 1.0f}});
    velocity.tableUsed = 1;
    setUpExternal(g, 3);
    ASSERT_NE(g.externalState(3)->mappingTable, nullptr);
    EXPECT_FLOAT_EQ(g.externalState(3)->mappingTable[127], 0.9921875f);
    // Switching the table off and running the setup again must drop the state's copy, or voices
    // would go on using the old mapping.
    velocity.tableUsed = 0;
    setUpExternal(g, 3);
    EXPECT_EQ(g.externalState(3)->mappingTable, nullptr);
}

TEST(GroupModulation, OldInvertedMappingBecomesATable)
{
    // A row converts only if three things agree: a version below 0x60 (0x5F does, 0x60 does not),
    // velocity or the release counter as source, and pitch or volume as target.
    struct Case {
        std::int16_t target;
        std::uint16_t version;
        std::uint8_t source;
        bool converted;
    } const cases[] = {
        {kTargetPitch, 0x50, kSourceVelocity, true},
        {kTargetVolume, 0x5F, kSourceRlsTrigCounter, true},
        {kTargetPan, 0x50, kSourceVelocity, false},
        {kTargetPlayPos, 0x50, kSourceVelocity, false},
        {kTargetPitch, 0x60, kSourceVelocity, false},
        {kTargetPitch, 0x50, kSourceMidiCC, false},
    };
    for (const Case& c : cases) {
        Group g;
        ExternalModulationSlot& e = assign(g, 0, c.source, {{c.target, -1, -1.0f}});
        e.version = c.version;
        e.upgradeInvertedMapping();
        EXPECT_EQ(e.tableUsed, c.converted ? 1 : 0) << c.target << " " << c.version;
        // The intensity stays at -1 even where a table was made; the inversion is expressed by the
        // table's falling ramp.
        EXPECT_FLOAT_EQ(e.routing.entries[0].intensity, -1.0f);
        if (c.converted) {
            EXPECT_FLOAT_EQ(e.mappingTable[0], 1.0f);
            // The falling ramp is 1 - i / 128, so the last point is 1 / 128 = 0.0078125, not 0.
            EXPECT_FLOAT_EQ(e.mappingTable[127], 0.0078125f);
        }
    }
}

TEST(GroupModulation, SmoothingTime)
{
    Group g;
    g.sampleRate = 44100.0f;
    ExternalModulationSlot& e = assign(g, 0, kSourceMidiCC, {{kTargetPitch, -1, 1.0f}});
    e.delay = 10.0f;
    auto* s = static_cast<ExternalModSource*>(setUpExternal(g, 0));
    ASSERT_NE(s, nullptr);
    // The constant is the natural logarithm of 0.01. After 10 ms, 441 samples at 44100, one
    // hundredth of a step is left to cover.
    EXPECT_FLOAT_EQ(s->smoothingCoefficient, static_cast<float>(1.0 - std::exp(-4.605170185988092 / 441.0)));
    EXPECT_EQ(s->rampPending, 1);
    // Zero, negative and NaN delays all mean no smoothing: a coefficient of 1 reaches the new
    // value in one step.
    for (float d : {0.0f, -10.0f, std::numeric_limits<float>::quiet_NaN()}) {
        e.delay = d;
        setUpExternal(g, 0);
        EXPECT_FLOAT_EQ(s->smoothingCoefficient, 1.0f) << d;
    }
}

// Run under LeakSanitizer: each table copy is freed with its slot or state.
TEST(GroupModulation, TogglingAnAssignmentFreesItsTables)
{
    Group g;
    ExternalModulationSlot& cc = assign(g, 0, kSourceMidiCC, {{kTargetFilterCutoff, -1, 1.0f}});
    ExternalModulationSlot& vel = assign(g, 1, kSourceVelocity, {{kTargetVolume, -1, 1.0f}});
    cc.tableUsed = vel.tableUsed = 1;
    for (int i = 0; i < 1000; ++i) {
        // Even rounds switch both assignments on and odd rounds switch them off. The source
        // changes every third round, so it changes in both on and off rounds.
        cc.state = vel.state = static_cast<std::uint8_t>(i & 1 ? 0 : 1);
        if (i % 3 == 0)
            cc.source = cc.source == kSourceMidiCC ? kSourceKeyPos : kSourceMidiCC; // object <-> direct
        bool changed = false;
        g.updateAllExtModulators(changed);
    }
    cc.state = 1;
    // After all the toggling, the slot must still be able to build its object.
    cc.source = kSourceMidiCC;
    EXPECT_NE(setUpExternal(g, 0), nullptr);
}

// ---------------------------------------------------------------------------
// Routing check

TEST(GroupModulation, RoutingCheckOnlyInTheOtherVariants)
{
    for (std::int32_t variant : {0, 4}) {
        Group g;
        makeLfo(g, 0, 0, kTargetFilterCutoff);
        // A check that ran would reset a count of 0 to 1, as a later test shows, so the 0 still
        // found below means the record was not touched.
        g.extMods[0].routing.count = 0;
        g.rebuildModulationRouting(false, false, false, false, false, variant);
        EXPECT_EQ(g.intMods[0].kind, kModLfo);
        EXPECT_EQ(g.intMods[0].routing.entries[0].target, kTargetFilterCutoff);
        EXPECT_EQ(g.extMods[0].routing.count, 0);
    }
    // This program's own call changes nothing either.
    Group g;
    makeLfo(g, 0, 0, kTargetFilterCutoff);
    // The variant is left to its default here, and the cutoff routing stays although the group has
    // no filter set.
    g.rebuildModulationRouting(true, true, true, true, true);
    EXPECT_EQ(g.intMods[0].routing.entries[0].target, kTargetFilterCutoff);
}

TEST(GroupModulation, RoutingCheckKeepsValidRoutingsInOrder)
{
    Group g;
    g.inserts.filter.type = 2;
    makeLfo(g, 0, 0);
    route(g.intMods[0].routing,
        {{kTargetFilterCutoff, -1, 0.1f}, {kTargetFilterQ, -1, 0.2f}, {kTargetEqFreq1, -1, 0.3f},
            {kTargetEqGain2, -1, 0.4f}, {kTargetEqBandWidth3, -1, 0.5f}, {kTargetPitch, -1, 0.6f}});
    // A two-band equaliser has neither cutoff nor resonance, and no third band. Of the six
    // routings, those to band 1, band 2 and pitch remain, closed up without gaps and in their old
    // order.
    g.inserts.filter.type = 17; // eq2band
    g.rebuildModulationRouting(true, true, true, true, true, kOtherVariant);
    const ModulationRouting& r = g.intMods[0].routing;
    ASSERT_EQ(r.count, 3);
    EXPECT_EQ(r.entries[0].target, kTargetEqFreq1);
    EXPECT_EQ(r.entries[1].target, kTargetEqGain2);
    EXPECT_EQ(r.entries[2].target, kTargetPitch);

    Group none;
    makeLfo(none, 3, 4);
    route(none.intMods[3].routing,
        {{kTargetPitch, -1, 1.0f}, {kTargetFilterCutoff, -1, 1.0f}, {kTargetVolume, -1, 1.0f}});
    none.intMods[3].frequency = 5.0f;
    // Without a filter only the cutoff entry goes. The modulator keeps its other settings because
    // it still has targets.
    none.rebuildModulationRouting(true, true, true, true, true, kOtherVariant);
    EXPECT_EQ(none.intMods[3].routing.count, 2);
    EXPECT_EQ(none.intMods[3].routing.entries[1].target, kTargetVolume);
    EXPECT_EQ(none.intMods[3].kind, kModLfo);
    EXPECT_FLOAT_EQ(none.intMods[3].frequency, 5.0f);
    ASSERT_NE(none.modulatorAt(3), nullptr); // set up again
}

TEST(GroupModulation, RoutingCheckResetsAModulatorLeftWithoutTargets)
{
    Group g;
    g.playback.playbackMode = 1;
    g.intMods[6].kind = kModEnvelope;
    g.intMods[6].envelope.decay = 5.0f;
    // Formant shift is valid only while the playback mode offers it, so changing the mode below
    // takes away the modulator's sole target.
    route(g.intMods[6].routing, {{kTargetFormantShift, -1, 1.0f}});
    ASSERT_NE(setUp(g, 6), nullptr);
    g.rebuildModulationRouting(true, true, true, true, true, kOtherVariant);
    EXPECT_EQ(g.intMods[6].kind, kModEnvelope); // tone machine has the target
    g.playback.playbackMode = 0;
    g.rebuildModulationRouting(true, true, true, true, true, kOtherVariant);
    EXPECT_EQ(g.intMods[6].kind, kModEmpty);
    // The whole record went back to its defaults, not just its routing: the decay of 5 is replaced
    // by 750.
    EXPECT_FLOAT_EQ(g.intMods[6].envelope.decay, 750.0f);
    // A reset table has a count of 1, not 0.
    EXPECT_EQ(g.intMods[6].routing.count, 1);
    EXPECT_EQ(g.modulatorAt(6), nullptr);
}

TEST(GroupModulation, RoutingCheckResolvesChains)
{
    // LFO a modulates the intensity of envelope c, whose only routing dies.
    for (auto [a, c] : {std::pair{2, 9}, std::pair{9, 2}}) {
        Group g;
        makeLfo(g, a, 0, kTargetIntensity);
        g.intMods[a].routing.entries[0].targetModIdx = static_cast<std::int16_t>(c);
        g.intMods[c].kind = kModEnvelope;
        route(g.intMods[c].routing, {{kTargetGrainSize, -1, 1.0f}});
        // Depends on c as well, so the assignment must be switched off once c is reset.
        assign(g, 4, kSourceMidiCC, {{kTargetAhdsrAttack, static_cast<std::int16_t>(c), 1.0f}});
        g.rebuildModulationRouting(true, true, true, true, true, kOtherVariant);
        EXPECT_EQ(g.intMods[c].kind, kModEmpty) << a;
        EXPECT_EQ(g.intMods[a].kind, kModEmpty) << a;
        EXPECT_EQ(g.extMods[4].state, 0) << a;
    }
}

TEST(GroupModulation, RoutingValidity)
{
    struct Case {
        std::int16_t target;
        std::int16_t modIdx;
        bool kept;
    } const cases[] = {
        {kTargetStep1 + 4, -1, false},
        {kTargetStep1 + 4, 1, false},
        {kTargetStep1 + 4, 3, true},
        {kTargetAhdsrAttack, 2, false},
        {kTargetDbdBreak, 2, true},
        {kTargetQz5Time1, 2, false},
        {kTargetPulseWidth, 1, true},
        {kTargetPulseWidth, 3, false},
        {kTargetFrequency, 3, true},
        {kTargetFrequency, 2, false},
        {kTargetIntensity, 2, true},
        {kTargetIntensityUpper, 4, false},
        {kTargetIntensity, 99, false},
        {kTargetIntensity, -5, false},
        {kTargetNone, -1, true},
        {kTargetReserved38, -1, true},
        {kTargetReserved41, -1, true},
        {-3, -1, true},
        {120, -1, true},
        {kTargetShaper, -1, false},
        {kTargetBitdepth, -1, true},
        {kTargetPlayPos, -1, true},
        {kTargetVfType, -1, false},
    };
    for (const Case& c : cases) {
        // One modulator of each sort gives the step, envelope, pulse width and frequency targets
        // something to match or to miss: a rectangle LFO in slot 1, a DBD envelope in 2, a step
        // modulator in 3 and a glide in 4.
        Group g;
        makeLfo(g, 1, 1);
        g.intMods[2].kind = kModEnvelope;
        g.intMods[2].envelope.type = kEnvelopeDbd;
        g.intMods[3].kind = kModArpeggiator;
        g.intMods[4].kind = kModGlide;
        // Given a place in the order so that the bit depth target is valid; the shaper is left as
        // it is, and its target is dropped.
        g.inserts.loFi.executionOrder = 2;
        makeLfo(g, 0, 0);
        // The pitch routing is valid in each row. It keeps slot 0 from being reset, so the count
        // shows the fate of the first entry alone: 2 if kept, 1 if dropped.
        route(g.intMods[0].routing, {{c.target, c.modIdx, 1.0f}, {kTargetPitch, -1, 1.0f}});
        g.rebuildModulationRouting(true, true, true, true, true, kOtherVariant);
        EXPECT_EQ(g.intMods[0].routing.count, c.kept ? 2 : 1) << c.target << "/" << c.modIdx;
    }
}

TEST(GroupModulation, RoutingCheckSendsAndCounts)
{
    const std::int16_t sends[] = {kTargetSendLevelDelay, kTargetSendLevelChorus, kTargetSendLevelReverb,
        kTargetSendLevelFlanger, kTargetSendLevelPhaser};
    for (bool allowed : {false, true}) {
        Group g;
        for (int i = 0; i < 5; ++i)
            assign(g, i, kSourceMidiCC, {{sends[i], -1, 1.0f}, {kTargetPitch, -1, 1.0f}});
        // The flags say which sends exist. A send routing without its flag is dropped, while the
        // pitch entry next to it stays.
        g.rebuildModulationRouting(allowed, allowed, allowed, allowed, allowed, kOtherVariant);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(g.extMods[i].routing.count, allowed ? 2 : 1) << i;
    }
    // Reverb is the last flag although its id lies between chorus and flanger.
    Group g;
    assign(g, 0, kSourceMidiCC, {{kTargetSendLevelReverb, -1, 1.0f}, {kTargetPitch, -1, 1.0f}});
    // Only the fifth flag is off. If it stood for flanger or phaser instead, the reverb routing
    // would survive and the count would be 2.
    g.rebuildModulationRouting(true, true, true, true, false, kOtherVariant);
    EXPECT_EQ(g.extMods[0].routing.count, 1);

    // A cleared table is never changed again; a count of 0 is reset; a
    // count past the table is limited to it.
    Group counts;
    makeLfo(counts, 0, 0);
    counts.intMods[0].routing.count = 0;
    makeLfo(counts, 1, 0);
    counts.intMods[1].routing.count = 1000;
    // A negative count is treated like 0: the table is reset and comes back with one entry.
    counts.extMods[2].routing.count = -7;
    counts.rebuildModulationRouting(true, true, true, true, true, kOtherVariant);
    EXPECT_EQ(counts.intMods[0].kind, kModEmpty);
    EXPECT_EQ(counts.intMods[0].routing.count, 1);
    EXPECT_EQ(counts.intMods[1].routing.count, kRoutingEntries);
    EXPECT_EQ(counts.intMods[1].kind, kModLfo);
    EXPECT_EQ(counts.extMods[2].routing.count, 1);
}

// An external assignment's object follows a rate handed on as if built at it
// (its smoothing covers the same time), keeps its depth, polarity and
// offsets, and keeps the value it last received: new notes start from the
// controller where the player left it. Slot 2 is a new instrument's pitch
// bend on pitch.
TEST(GroupModulation, AnExternalAssignmentKeepsItsSettingsWhenARateIsHandedOn)
{
    auto build = [](Group& g, float rate) {
        g.sampleRate = rate;
        // Slot 5 below modulates this LFO's intensity. A pitch bend gets an object for an LFO
        // target but not for an envelope, so the LFO must be there first.
        makeLfo(g, 1, 0);
        bool changed = false;
        g.updateAllModulators(changed);
        g.addDefaultModulation();
        assign(g, 4, kSourceMidiCC, {{kTargetFilterCutoff, -1, 0.5f}}).delay = 100.0f;
        assign(g, 5, kSourcePitchBend, {{kTargetIntensity, 1, -0.7f}}).delay = 20.0f;
        for (int k : {2, 4, 5})
            ASSERT_NE(setUpExternal(g, k), nullptr);
    };
    auto source = [](const Group& g, int k) {
        return static_cast<const ExternalModSource*>(g.modulatorAt(Group::kIntMods + k));
    };
    // The first round hands on the rate the group already has, the second doubles it.
    for (const float handedOn : {48000.0f, 96000.0f}) {
        Group reference;
        build(reference, handedOn);
        Group g;
        build(g, 48000.0f);
        // Stands for a controller that has been moved. Slot 5 gets no such value, so its 0 below
        // shows that the rate change does not invent one.
        static_cast<ExternalModSource*>(g.modulatorAt(Group::kIntMods + 4))->targetValue = 0.75f;
        const Modulator* before[3] = {source(g, 2), source(g, 4), source(g, 5)};
        testsupport::startCountingAllocations();
        g.setSampleRate(handedOn);
        EXPECT_EQ(testsupport::stopCountingAllocations(), 0u) << testsupport::lastAllocationCounts();
        int n = 0;
        for (int k : {2, 4, 5}) {
            const ExternalModSource& e = *source(g, k);
            const ExternalModSource& r = *source(reference, k);
            // The index n walks the saved pointers in step with the loop, so the slot numbers must
            // be listed in the same order in both places.
            EXPECT_EQ(&e, before[n++]) << k;
            EXPECT_EQ(e.depth, r.depth) << k << " at " << handedOn;
            EXPECT_EQ(e.bipolar, r.bipolar) << k << " at " << handedOn;
            EXPECT_EQ(e.offset, r.offset) << k << " at " << handedOn;
            EXPECT_EQ(e.bipolarDepth, r.bipolarDepth) << k << " at " << handedOn;
            // A delay of 100 ms is 4800 samples at 48000 but 9600 at 96000, so the coefficient has
            // to be worked out again in the second round. Exact equality holds because both groups
            // use the same calculation.
            EXPECT_EQ(e.smoothingCoefficient, r.smoothingCoefficient) << k << " at " << handedOn;
            EXPECT_EQ(e.smoothingTime, r.smoothingTime) << k << " at " << handedOn;
        }
        EXPECT_EQ(source(g, 4)->targetValue, 0.75f) << "the controller's position at " << handedOn;
        EXPECT_EQ(source(g, 5)->targetValue, 0.0f);
    }
}
