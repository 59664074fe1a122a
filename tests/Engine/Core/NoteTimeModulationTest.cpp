// Note-time modulation: a group's key-position, velocity and release
// records set its objects up before each voice starts; which target reaches
// which object; records that meet compound; every call starts again from the
// group's stored settings.
#include "Engine/Core/NoteTimeModulation.h"
#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/EnvelopeQz5.h"
#include "Engine/Modulation/LfoRectangle.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/ModulatorFactory.h"
#include "Engine/Modulation/StepModulator.h"
#include "tests/Engine/Core/OneZoneEngine.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace zorvik {
namespace {

using namespace notemod;

// ---------------------------------------------------------------------------
// The scaling rules

TEST(NoteTimeRules, TheFactorRulesAtTheirEnds)
{
    struct Case {
        float p, s, x, cubic, towardBound, product, linear;
    };
    const Case cases[] = {
        // x = 1 with s >= 0 leaves a cubic-rule setting as it is; x = 0 with s = 1
        // gives 0 (the other rules are for settings of 0..1 and skip these rows).
        {100.0f, 1.0f, 1.0f, 100.0f, 0.0f, 0.0f, 0.0f},
        {100.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        // A negative intensity: full at x = 0, 1 + s at x = 1.
        {0.5f, -1.0f, 0.0f, 0.5f, 0.0f, 0.5f, 0.5f},
        {0.5f, -0.5f, 1.0f, 0.0625f, 0.5f, 0.0f, 0.25f},
        // Towards the bound: half way up at s = 1, x = 0.5.
        {0.2f, 1.0f, 0.5f, 0.025f, 0.6f, 0.1f, 0.1f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(cubic(c.p, c.s, c.x), c.cubic) << c.p << " " << c.s << " " << c.x;
        if (c.p <= 1.0f) {
            EXPECT_FLOAT_EQ(towardBound(c.p, c.s, c.x), c.towardBound) << c.p << " " << c.s << " " << c.x;
            EXPECT_FLOAT_EQ(product(c.p, c.s, c.x), c.product) << c.p << " " << c.s << " " << c.x;
            EXPECT_FLOAT_EQ(linear(c.p, c.s, c.x), c.linear) << c.p << " " << c.s << " " << c.x;
        }
    }
    // The product and linear rules keep the magnitude at 1 and the sign.
    EXPECT_FLOAT_EQ(product(-4.0f, 1.0f, 1.0f), -1.0f);
    EXPECT_FLOAT_EQ(linear(3.0f, 0.5f, 1.0f), 1.0f);
}

// ---------------------------------------------------------------------------
// A group with its objects

struct NoteTime : ::testing::Test, testrig::OneZoneEngine {
    void SetUp() override { OneZoneEngine::build(4800); }
    // Internal modulator k: an ahdsr envelope on the volume, attack 100 ms.
    void envelope(std::int32_t k)
    {
        InternalModulatorSlot& m = group->intMods[k];
        m.kind = kModEnvelope;
        m.envelope.type = kEnvelopeAhdsr;
        m.envelope.attack = 100.0f;
        m.envelope.sustain = 0.5f;
        m.routing.count = 1;
        m.routing.entries[0].target = kTargetVolume;
        m.routing.entries[0].intensity = 1.0f;
        m.retrigger = 1;
    }
    void lfo(std::int32_t k, std::int32_t waveform)
    {
        InternalModulatorSlot& m = group->intMods[k];
        m.kind = kModLfo;
        m.waveform = waveform;
        m.frequency = 2.0f;
        m.pulseWidth = 0.3f;
        m.routing.count = 1;
        m.routing.entries[0].target = kTargetPitch;
        m.routing.entries[0].intensity = 0.5f;
        m.retrigger = 1;
    }
    // External assignment k applied at note start: source, one target.
    void assign(
        std::int32_t k, std::uint8_t source, std::int16_t target, std::int16_t modulator, float intensity)
    {
        ExternalModulationSlot& e = group->extMods[k];
        e.state = 1;
        e.source = source;
        e.routing.count = 1;
        e.routing.entries[0].target = target;
        e.routing.entries[0].targetModIdx = modulator;
        e.routing.entries[0].intensity = intensity;
    }
    void build()
    {
        bool rebuilt = false;
        group->updateAllModulators(rebuilt);
        group->updateAllExtModulators(rebuilt);
    }
    /// The note-time state of assignment k; a group whose only object is its
    /// filter has no modulator block yet, so the slot asked for makes it.
    ExternalModulationState& record(std::int32_t k)
    {
        group->modulatorSlot(Group::kIntMods + k);
        return group->modulatorObjects->externalStates[k];
    }
    EnvelopeAhdsr& ahdsr(std::int32_t k) { return *static_cast<EnvelopeAhdsr*>(group->modulatorAt(k)); }
};

// Attack 100 ms, a velocity record (s = 1, x = 0.5) and a key-position record
// (s = 1, x = 0.5): 100 x 0.125 x 0.125 = 1.5625 ms, and the same again on a
// second call.
TEST_F(NoteTime, TwoRecordsOnOneSettingCompoundAndEveryCallStartsFromTheStoredValue)
{
    envelope(0);
    assign(0, kSourceVelocity, kTargetAhdsrAttack, 0, 1.0f);
    assign(1, kSourceKeyPos, kTargetAhdsrAttack, 0, 1.0f);
    build();
    ASSERT_EQ(record(0).source, kSourceVelocity);
    ASSERT_EQ(record(1).target, kTargetAhdsrAttack);
    record(0).value = 0.5f;
    record(1).value = 0.5f;
    for (int call = 0; call < 2; ++call) {
        testsupport::startCountingAllocations();
        startVoiceModulation(*group, false);
        EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
        EXPECT_FLOAT_EQ(ahdsr(0).attackTime, 1.5625f) << "call " << call;
    }
    EXPECT_EQ(group->intMods[0].envelope.attack, 100.0f) << "the stored setting stays";

    // A release call applies only release-velocity records: the attack keeps
    // what the start call gave it.
    startVoiceModulation(*group, true);
    EXPECT_FLOAT_EQ(ahdsr(0).attackTime, 1.5625f);
}

// Grain size (cubic rule) and grain speed (product rule) reach the group's
// playback engine where the engine has them.
TEST_F(NoteTime, GrainSizeAndSpeedReachTheEnginesThatHaveThem)
{
    assign(0, kSourceVelocity, kTargetGrainSize, 0, 1.0f);
    assign(1, kSourceKeyPos, kTargetGrainSpeed, 0, 1.0f);
    build();
    record(0).value = 0.5f;
    record(1).value = 0.5f;
    group->playback.grainLength = 8.0f;
    group->playback.speed = 0.5f;

    group->playback.playbackMode = kModeToneMachine;
    ASSERT_TRUE(group->updatePlaybackEngine());
    auto& tone = static_cast<ToneMachineEngine&>(*group->playbackEngine());
    startVoiceModulation(*group, false);
    EXPECT_EQ(tone.grainSize, 48) << "8 ms x 0.125 at 48 kHz";
    EXPECT_DOUBLE_EQ(tone.speedExponent, 0.25) << "0.5 x 0.5";
    EXPECT_DOUBLE_EQ(tone.speed, tone.speedFactor * std::sqrt(2.0)) << "4^0.25";
    EXPECT_EQ(group->playback.grainLength, 8.0f) << "the stored setting stays";

    group->playback.playbackMode = kModeSliceMachine;
    ASSERT_TRUE(group->updatePlaybackEngine());
    const auto before = static_cast<SliceMachineEngine&>(*group->playbackEngine()).pendingTimeScale;
    startVoiceModulation(*group, false);
    EXPECT_EQ(static_cast<SliceMachineEngine&>(*group->playbackEngine()).pendingTimeScale, before)
        << "the slice machine has neither";
}

TEST_F(NoteTime, StartAndReleaseCallsTakeTheirOwnRecords)
{
    envelope(0);
    assign(0, kSourceReleaseVelocity, kTargetAhdsrRelease, 0, 1.0f);
    assign(1, kSourceVelocity, kTargetAhdsrDecay, 0, 1.0f);
    group->intMods[0].envelope.release = 200.0f;
    group->intMods[0].envelope.decay = 80.0f;
    build();
    record(0).value = 0.0f; // s = 1, x = 0: scaled to 0
    record(1).value = 0.0f;
    startVoiceModulation(*group, false);
    EXPECT_FLOAT_EQ(ahdsr(0).releaseTime, 200.0f) << "a start call leaves release-velocity records alone";
    EXPECT_FLOAT_EQ(ahdsr(0).decayTime, 0.0f);
    startVoiceModulation(*group, true);
    EXPECT_FLOAT_EQ(ahdsr(0).releaseTime, 0.0f);

    // The sustain is scaled above 1 in the working copy, the envelope takes 1.
    assign(2, kSourceVelocity, kTargetAhdsrSustain, 0, -1.0f);
    build();
    record(2).value = 1.0f; // s = -1, x = 1: factor 0
    startVoiceModulation(*group, false);
    EXPECT_FLOAT_EQ(ahdsr(0).sustain, 0.0f);
}

// Which target reaches which object: the guards. Each case builds one object
// and one record and tells whether the call may change the object at all.
TEST_F(NoteTime, EachTargetReachesOnlyTheObjectsItNames)
{
    enum Object { kSine, kRectangle, kStep, kEnvelope, kLowPass, kEqualiser };
    struct Case {
        const char* what;
        Object object;
        std::uint8_t source;
        std::int16_t target;
        bool changes;
    };
    const Case cases[] = {
        {"rate of an LFO from the velocity", kSine, kSourceVelocity, kTargetFrequency, true},
        {"rate of the step modulator", kStep, kSourceVelocity, kTargetFrequency, true},
        {"rate of an envelope", kEnvelope, kSourceVelocity, kTargetFrequency, false},
        {"rate from the pitch bend", kSine, kSourcePitchBend, kTargetFrequency, false},
        {"pulse width of the rectangle", kRectangle, kSourceKeyPos, kTargetPulseWidth, true},
        {"pulse width of the sine", kSine, kSourceKeyPos, kTargetPulseWidth, false},
        {"intensity of an envelope from a controller", kEnvelope, kSourceMidiCC, kTargetIntensity, true},
        {"intensity of an LFO from a controller", kSine, kSourceMidiCC, kTargetIntensity, false},
        {"intensity of an LFO from the velocity", kSine, kSourceVelocity, kTargetIntensity, true},
        {"attack of an LFO", kSine, kSourceVelocity, kTargetAhdsrAttack, false},
        {"cutoff of a low-pass", kLowPass, kSourceVelocity, kTargetFilterCutoff, true},
        {"cutoff of an equaliser", kEqualiser, kSourceVelocity, kTargetFilterCutoff, false},
        {"band of an equaliser", kEqualiser, kSourceVelocity, kTargetEqGain1, true},
        {"band of a low-pass", kLowPass, kSourceVelocity, kTargetEqGain1, false},
        {"grain size without a grain engine", kLowPass, kSourceVelocity, kTargetGrainSize, false},
    };
    for (const Case& c : cases) {
        SetUp();
        bool changed = false;
        switch (c.object) {
        case kSine:
            lfo(0, 0);
            break;
        case kRectangle:
            lfo(0, 1);
            break;
        case kStep:
            group->intMods[0].kind = kModArpeggiator;
            group->intMods[0].numSteps = 4;
            group->intMods[0].frequency = 2.0f;
            group->intMods[0].routing.count = 1;
            group->intMods[0].routing.entries[0].target = kTargetVolume;
            break;
        case kEnvelope:
            envelope(0);
            break;
        case kLowPass:
        case kEqualiser:
            group->inserts.filter.type = c.object == kLowPass ? 1 : 16;
            ASSERT_TRUE(setFilterType(&group->inserts.filter, group->filterSlot(), &changed, 48000.0f));
            break;
        }
        build();
        // The record as the slot set-up leaves it for a note-time assignment.
        ExternalModulationState& r = record(0);
        r.source = c.source;
        r.target = c.target;
        r.targetModIdx = 0;
        r.intensity = 1.0f;
        r.value = 0.25f;
        const bool filter = c.object == kLowPass || c.object == kEqualiser;
        const void* object = filter ? static_cast<const void*>(group->filterObject())
                                    : static_cast<const void*>(group->modulatorAt(0));
        ASSERT_NE(object, nullptr) << c.what;
        const std::size_t size
            = filter ? group->filterObject()->objectSize() : group->modulatorAt(0)->objectSize();
        std::vector<unsigned char> before(
            static_cast<const unsigned char*>(object), static_cast<const unsigned char*>(object) + size);
        startVoiceModulation(*group, false);
        const bool differs = std::memcmp(before.data(), object, size) != 0;
        EXPECT_EQ(differs, c.changes) << c.what;
        engine.reset();
    }
}

TEST_F(NoteTime, TheRateFollowsTheScaleThroughItsSeries)
{
    lfo(0, 0);
    build();
    ExternalModulationState& r = record(0);
    r.source = kSourceVelocity;
    r.target = kTargetFrequency;
    r.targetModIdx = 0;
    r.intensity = -1.0f;
    r.value = 0.0f; // towards 0: the bottom of the rate scale
    startVoiceModulation(*group, false);
    auto& sine = *static_cast<LfoSine*>(group->modulatorAt(0));
    EXPECT_FLOAT_EQ(sine.rateNormalised, 0.0f);
    // 0.125 x the series of -2.74 (not e^-2.74) at the bottom.
    double e = 1.0, term = 1.0;
    for (int k = 1; k <= 8; ++k)
        e += term *= -2.74 / k;
    EXPECT_NEAR(sine.stepFrequency, 0.125 * e, 1e-6);
    EXPECT_GT(std::fabs(0.125 * e - 0.125 * std::exp(-2.74)), 1e-4) << "the fixture tells the two apart";
}

// Through the note-on: key 66 is half an octave up (x = 0.5), so a key
// position record with intensity 1 gives the voice an eighth of the attack.
TEST_F(NoteTime, ANoteStartsItsVoiceWithItsOwnValues)
{
    envelope(0);
    assign(0, kSourceKeyPos, kTargetAhdsrAttack, 0, 1.0f);
    build();
    activate();
    testsupport::startCountingAllocations();
    const std::int32_t p = engine->noteOn(1, 66, 100, 0, 0, -1, -1, 0);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
    ASSERT_GE(p, 0);
    const Voice& v = *engine->voicePool().voicesByActivity[p];
    ASSERT_EQ(v.modulatorCount, 1);
    EXPECT_FLOAT_EQ(static_cast<const EnvelopeAhdsr*>(v.modulators[0])->attackTime, 12.5f);

    // Key 60 is the centre (x = 0): factor 0, no attack.
    const std::int32_t q = engine->noteOn(1, 60, 100, 0, 0, -1, -1, 0);
    ASSERT_GE(q, 0);
    EXPECT_FLOAT_EQ(
        static_cast<const EnvelopeAhdsr*>(engine->voicePool().voicesByActivity[q]->modulators[0])->attackTime,
        0.0f);
    EXPECT_FLOAT_EQ(static_cast<const EnvelopeAhdsr*>(v.modulators[0])->attackTime, 12.5f)
        << "the first voice keeps its own copy";
}

TEST_F(NoteTime, AReleaseVelocityRecordIsAppliedWhenTheNoteIsReleased)
{
    envelope(0);
    group->intMods[0].envelope.release = 300.0f;
    assign(0, kSourceReleaseVelocity, kTargetAhdsrRelease, 0, 1.0f);
    build();
    activate();
    ASSERT_GE(engine->noteOn(1, 60, 100, 0, 0, -1, -1, 0), 0);
    EXPECT_FLOAT_EQ(ahdsr(0).releaseTime, 300.0f);
    engine->noteOff(1, 60, 0, 0, -1, -1, -1, 0);
    EXPECT_FLOAT_EQ(record(0).value, 0.0f);
    EXPECT_FLOAT_EQ(ahdsr(0).releaseTime, 0.0f) << "release velocity 0 with intensity 1";
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

// What a voice takes from the records that act on the voice itself: the
// cubic gain rule on the volume, about 2^(s x) on the tune, the position rule
// on the pan and the offsets (the play position from any source).
TEST_F(NoteTime, AVoiceStartsFromTheGroupsValuesScaledByItsNote)
{
    struct Case {
        const char* what;
        std::uint8_t source;
        std::int16_t target;
        float intensity;
        std::uint8_t key, velocity;
        float volumeFactor, tune, pan;
    };
    const float b = 64.0f / 127.0f;
    const Case cases[] = {
        {"velocity on the volume", kSourceVelocity, kTargetVolume, 1.0f, 60, 64, b * b * b, 1.0f, 0.5f},
        {"velocity on the volume, inverted", kSourceVelocity, kTargetVolume, -1.0f, 60, 64,
            (1.0f - b) * (1.0f - b) * (1.0f - b), 1.0f, 0.5f},
        {"full velocity leaves the volume", kSourceVelocity, kTargetVolume, 1.0f, 60, 127, 1.0f, 1.0f, 0.5f},
        {"an octave up on the pitch", kSourceKeyPos, kTargetPitch, 1.0f, 72, 100, 1.0f, 2.0f, 0.5f},
        {"half an octave down on the pan", kSourceKeyPos, kTargetPan, -1.0f, 54, 100, 1.0f, 1.0f, 0.75f},
        {"a controller on the volume is not a note source", kSourceMidiCC, kTargetVolume, 1.0f, 60, 64, 1.0f,
            1.0f, 0.5f},
    };
    for (const Case& c : cases) {
        SetUp();
        assign(0, c.source, c.target, 0, c.intensity);
        build();
        // The slot set-up keeps no record for a controller on the volume:
        // write one as if it had, to show the voice start ignores it.
        if (c.source == kSourceMidiCC) {
            record(0).source = c.source;
            record(0).target = c.target;
            record(0).intensity = c.intensity;
            record(0).value = 0.0f;
        }
        activate();
        const std::int32_t p = engine->noteOn(1, c.key, c.velocity, 0, 0, -1, -1, 0);
        ASSERT_GE(p, 0) << c.what;
        const Voice& v = *engine->voicePool().voicesByActivity[p];
        EXPECT_NEAR(v.volumeFactor, c.volumeFactor, 1e-5) << c.what;
        EXPECT_NEAR(v.workingTune, c.tune, 1e-4) << c.what;
        EXPECT_NEAR(group->pan + v.panOffset, c.pan, 1e-6) << c.what;
        engine.reset();
    }
}

TEST_F(NoteTime, APlayPositionRecordMovesTheStartFromAnySource)
{
    assign(0, kSourceMidiCC, kTargetPlayPos, 0, 1.0f);
    build();
    record(0).source = kSourceMidiCC;
    record(0).target = kTargetPlayPos;
    record(0).intensity = 1.0f;
    record(0).value = 0.5f; // u 0.5 -> 0.75: offset 0.5
    activate();
    const std::int32_t p = engine->noteOn(1, 60, 100, 0, 0, -1, -1, 0);
    ASSERT_GE(p, 0);
    EXPECT_EQ(engine->voicePool().voicesByActivity[p]->position, 2400) << "half way into the 4800 frames";
}

// Stage and step targets compound from the record's tables, written or still
// at their defaults, without allocating; each call starts again from the
// stored table, which stays as it was (a table not written stays unmade). The
// object ends as the record holding the scaled value would build it.
TEST_F(NoteTime, StageAndStepTargetsStartFromTheStoredTables)
{
    enum Table { kLevel, kTime, kStep };
    struct Case {
        const char* what;
        Table table;
        std::int32_t index;
        bool written;
    };
    const Case cases[] = {
        {"qz5 level, defaults", kLevel, 1, false},
        {"qz5 level, written", kLevel, 2, true},
        {"qz5 time, defaults", kTime, 2, false},
        {"qz5 time, written", kTime, 0, true},
        {"step, defaults", kStep, 4, false},
        {"step, written", kStep, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        InternalModulatorSlot& m = group->intMods[0];
        m.routing.count = 1;
        m.routing.entries[0] = {kTargetVolume, -1, 1.0f};
        m.retrigger = 1;
        std::int16_t target = 0;
        if (c.table == kStep) {
            m.kind = kModArpeggiator;
            m.numSteps = 8;
            m.frequency = 2.0f;
            target = static_cast<std::int16_t>(kTargetStep1 + c.index);
        } else {
            m.kind = kModEnvelope;
            m.envelope.type = kEnvelopeQz5;
            m.envelope.releaseEnd = 3;
            target = static_cast<std::int16_t>(
                (c.table == kLevel ? kTargetQz5Level1 : kTargetQz5Time1) + c.index);
        }
        const auto stored = [&]() -> const float* {
            const InternalModulatorSlot& r = m;
            return c.table == kLevel ? r.envelope.level.data()
                : c.table == kTime   ? r.envelope.time.data()
                                     : r.steps.data();
        };
        const auto write = [&](float v) {
            if (c.table == kLevel)
                m.envelope.level[c.index] = v;
            else if (c.table == kTime)
                m.envelope.time[c.index] = v;
            else
                m.steps[c.index] = v;
        };
        const auto made = [&] {
            return c.table == kLevel ? m.envelope.level.made()
                : c.table == kTime   ? m.envelope.time.made()
                                     : m.steps.made();
        };
        const auto object = [&] {
            if (c.table == kStep)
                return static_cast<const StepModulator*>(group->modulatorAt(0))->stepValues[c.index];
            const Qz5Stage& stage = static_cast<const EnvelopeQz5*>(group->modulatorAt(0))->stages[c.index];
            return c.table == kLevel ? stage.level.load() : stage.time.load();
        };
        if (c.written)
            write(c.table == kTime ? 300.0f : 0.6f);
        const float before = stored()[c.index];
        assign(0, kSourceVelocity, target, 0, 0.5f);
        build();
        ASSERT_NE(group->modulatorAt(0), nullptr);
        record(0).value = 0.25f;
        testsupport::startCountingAllocations();
        startVoiceModulation(*group, false);
        EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
        const float first = object();
        startVoiceModulation(*group, false);
        EXPECT_EQ(object(), first) << "the second call starts from the stored value again";
        EXPECT_EQ(made(), c.written);
        EXPECT_EQ(stored()[c.index], before);
        if (c.table != kTime) { // the object holds the time in seconds
            EXPECT_NE(first, before) << "the target changed the value";
        }

        write(c.table == kStep ? product(before, 0.5f, 0.25f) : cubic(before, 0.5f, 0.25f));
        build();
        EXPECT_EQ(object(), first);
    }
}

} // namespace
} // namespace zorvik
