// A group's modulation slots: equivalent slots across groups, send-level
// bookkeeping, default modulation and the conversions of older files.
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"

#include <array>
#include <utility>

#include <gtest/gtest.h>

using namespace zorvik;

namespace {

void sineToPitch(InternalModulatorSlot& m)
{
    m.kind = kModLfo;
    m.waveform = 0;
    m.routing.entries[0] = {kTargetPitch, -1, 1.0f};
    m.routing.count = 1;
}

/// An assignment that is on, routing `source` to `target` at full depth.
void assignOn(
    ExternalModulationSlot& e, decltype(e.source) source, decltype(e.routing.entries[0].target) target)
{
    e.state = 1;
    e.source = source;
    e.routing.entries[0] = {target, -1, 1.0f};
    e.routing.count = 1;
}

} // namespace

TEST(ModulationSlots, EquivalentSlotsAcrossGroups)
{
    Group a, b, c;
    for (int i : {0, 2, 5}) {
        sineToPitch(a.intMods[i]);
        sineToPitch(b.intMods[i]);
    }
    sineToPitch(c.intMods[1]);
    sineToPitch(c.intMods[3]);
    a.intMods[3].kind = kModLfo;
    a.intMods[3].waveform = 1; // a rectangle: not an equal
    a.intMods[3].routing.entries[0] = {kTargetPitch, -1, 1.0f};
    EXPECT_EQ(a.countMatchingEntries(5), 2);
    EXPECT_EQ(b.findInternalModulator(a, 5, 2), 5);
    EXPECT_EQ(c.findInternalModulator(a, 5, 2), -1);
    EXPECT_EQ(c.findInternalModulator(a, 5, 1), 3);
    EXPECT_EQ(c.findInternalModulator(a, 99, 0), -1);

    a.extMods[4].state = 1;
    a.extMods[4].source = kSourceMidiCC;
    a.extMods[4].ccNumber = 7;
    a.extMods[4].routing.entries[0] = {kTargetVolume, -1, 1.0f};
    a.extMods[9] = a.extMods[4];
    a.extMods[9].ccNumber = 8;
    EXPECT_EQ(a.externalModulatorOrdinal(9), 0);
    a.extMods[9].ccNumber = 7;
    EXPECT_EQ(a.externalModulatorOrdinal(9), 1);
    EXPECT_EQ(a.findExternalModulator(a.extMods[4], 1), 9);
}

TEST(ModulationSlots, SendModulationCounts)
{
    struct Case {
        const char* what;
        std::int16_t from, to;
        bool result;
        std::int32_t delay, chorus;
    } cases[] = {
        {"delay to chorus", kTargetSendLevelDelay, kTargetSendLevelChorus, true, 0, 1},
        {"volume to delay", kTargetVolume, kTargetSendLevelDelay, true, 2, 0},
        {"volume to pan", kTargetVolume, kTargetPan, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Group g;
        g.sendModulationCount[SendLevels::kDelay] = 1;
        RoutingEntry from{c.from, -1, 1.0f}, to{c.to, -1, 1.0f};
        EXPECT_EQ(g.updateSourceUseCounts(&from, 1, &to, 1), c.result);
        EXPECT_EQ(g.sendModulationCount[SendLevels::kDelay], c.delay);
        EXPECT_EQ(g.sendModulationCount[SendLevels::kChorus], c.chorus);
    }
}

TEST(ModulationSlots, DefaultModulation)
{
    Group g;
    g.addDefaultModulation();
    EXPECT_EQ(g.extMods[0].source, kSourceVelocity);
    EXPECT_EQ(g.extMods[0].routing.entries[0].target, kTargetVolume);
    EXPECT_EQ(g.extMods[1].source, kSourceKeyPos);
    EXPECT_FLOAT_EQ(g.extMods[1].routing.entries[0].intensity, 0.25f);
    EXPECT_EQ(g.extMods[2].source, kSourcePitchBend);
    EXPECT_FLOAT_EQ(g.extMods[2].routing.entries[0].intensity, 0.1666667f);
    EXPECT_EQ(g.extMods[2].delay, 250.0f);
    EXPECT_EQ(g.extMods[3].state, 0);
}

TEST(ModulationSlots, CrossSyncBecomesARouting)
{
    Group g;
    sineToPitch(g.intMods[0]);
    g.intMods[4].kind = kModXSync;
    g.intMods[4].modIdx = 0;
    g.intMods[4].routing.entries[0] = {kTargetIntensity, 2, 0.5f};
    g.intMods[7].kind = kModXSync;
    g.intMods[7].modIdx = 9999; // names no slot
    EXPECT_TRUE(g.convertXSyncModulators());
    EXPECT_EQ(g.intMods[0].routing.count, 2);
    EXPECT_EQ(g.intMods[0].routing.entries[1].target, kTargetIntensity);
    EXPECT_EQ(g.intMods[4].kind, kModEmpty);
    EXPECT_EQ(g.intMods[7].kind, kModEmpty);
    EXPECT_FALSE(g.convertXSyncModulators());
}

TEST(ModulationSlots, OldArpeggiatorIntensityInverted)
{
    Group g;
    g.intMods[2].kind = kModArpeggiator;
    g.intMods[2].version = 0x60;
    g.intMods[2].routing.entries[0] = {kTargetPitch, -1, 1.0f};
    g.intMods[0].kind = kModLfo;
    g.intMods[0].routing.entries[0] = {kTargetIntensity, 2, 0.5f};
    g.extMods[1].routing.entries[0] = {kTargetIntensity, 2, 0.25f};
    g.extMods[1].routing.entries[1] = {kTargetIntensity, 3, 0.25f};
    g.extMods[1].routing.count = 2;
    EXPECT_TRUE(g.upgradeArpeggiatorModulation());
    EXPECT_FLOAT_EQ(g.intMods[0].routing.entries[0].intensity, -0.5f);
    EXPECT_FLOAT_EQ(g.extMods[1].routing.entries[0].intensity, -0.25f);
    EXPECT_FLOAT_EQ(g.extMods[1].routing.entries[1].intensity, 0.25f);

    g.intMods[2].routing.count = 2;
    EXPECT_FALSE(g.upgradeArpeggiatorModulation());
}

TEST(ModulationSlots, OldExternalIntensityBecomesUpper)
{
    struct Case {
        std::uint8_t source;
        std::int32_t addressedKind;
        std::uint16_t version;
        std::int16_t target;
    } cases[] = {
        {kSourceVelocity, kModEnvelope, 0x70, kTargetIntensityUpper},
        // Controller sources: only an LFO or step modulator keeps the plain intensity.
        {kSourceMidiCC, kModLfo, 0x70, kTargetIntensity},
        {kSourcePitchBend, kModArpeggiator, 0x70, kTargetIntensity},
        {kSourceMidiCC, kModEnvelope, 0x70, kTargetIntensityUpper},
        {kSourceMonoAfterTouch, kModGlide, 0x70, kTargetIntensityUpper},
        {kSourceVelocity, kModLfo, 0x80, kTargetIntensity},
    };
    for (const auto& c : cases) {
        Group g;
        g.intMods[1].kind = c.addressedKind;
        g.extMods[0].state = 1;
        g.extMods[0].source = c.source;
        g.extMods[0].version = c.version;
        g.extMods[0].routing.entries[0] = {kTargetIntensity, 1, 1.0f};
        g.finishLoadedRouting();
        EXPECT_EQ(g.extMods[0].routing.entries[0].target, c.target) << int(c.source) << " v" << c.version;
    }
}

TEST(ModulationSlots, KindOfTheAddressedModulatorObject)
{
    struct Case {
        std::int32_t slotKind;
        std::int16_t target;
        std::int32_t kind;
    } cases[] = {
        {kModEnvelope, kTargetIntensity, kModulatorObjectEnvelope},
        {kModLfo, kTargetIntensityUpper, kModulatorObjectPeriodic},
        {kModArpeggiator, kTargetIntensity, kModulatorObjectPeriodic},
        {kModEnvFollow, kTargetIntensity, 0},
        {kModGlide, kTargetIntensity, 0},
        {kModEmpty, kTargetIntensity, 0},
        {kModEnvelope, kTargetVolume, 0},
    };
    for (const Case& c : cases) {
        Group g;
        g.intMods[3].kind = c.slotKind;
        EXPECT_EQ(g.modulatorKindOfTarget({c.target, 3, 1.0f}), c.kind) << c.slotKind << " " << c.target;
    }
}

TEST(ModulationSlots, OldFilterModulation)
{
    Group g;
    g.inserts.filter.type = 3;
    g.inserts.filter.version = 0x60;
    g.inserts.filter.cutoff = 0.5f;
    g.intMods[0].kind = kModLfo;
    g.intMods[0].routing.entries[0] = {kTargetFilterCutoff, -1, -0.4f};
    g.extMods[0].state = 1;
    g.extMods[0].source = kSourceMonoAfterTouch;
    g.extMods[0].routing.entries[0] = {kTargetFilterCutoff, -1, 0.5f};
    g.extMods[1].source = kSourceVelocity; // left alone
    g.extMods[1].routing.entries[0] = {kTargetFilterCutoff, -1, 0.3f};
    EXPECT_TRUE(g.upgradeFilterModulation());
    EXPECT_FLOAT_EQ(g.intMods[0].routing.entries[0].intensity, -0.2f);
    // s = 0.5 + 0.5 * 0.5 = 0.75: amount 0.25, cutoff 0.75
    EXPECT_FLOAT_EQ(g.extMods[0].routing.entries[0].intensity, 0.25f);
    EXPECT_FLOAT_EQ(g.inserts.filter.cutoff, 0.75f);
    EXPECT_FLOAT_EQ(g.extMods[1].routing.entries[0].intensity, 0.3f);

    Group twice;
    twice.inserts.filter.type = 3;
    twice.intMods[0].kind = kModEnvelope;
    twice.intMods[0].routing.entries[0] = {kTargetFilterQ, -1, 0.5f};
    twice.intMods[1].kind = kModEnvelope;
    twice.intMods[1].routing.entries[0] = {kTargetFilterQ, -1, 0.5f};
    EXPECT_FALSE(twice.upgradeFilterModulation());
    EXPECT_FLOAT_EQ(twice.intMods[0].routing.entries[0].intensity, 0.5f); // (1 - r) * |a| with r 0
    EXPECT_FLOAT_EQ(twice.intMods[1].routing.entries[0].intensity, 0.5f);

    Group current;
    current.inserts.filter.type = 3;
    current.inserts.filter.version = 0x70;
    current.intMods[0].kind = kModLfo;
    current.intMods[0].routing.entries[0] = {kTargetFilterCutoff, -1, -0.4f};
    EXPECT_TRUE(current.upgradeFilterModulation());
    EXPECT_FLOAT_EQ(current.intMods[0].routing.entries[0].intensity, -0.4f);
}

TEST(ModulationSlots, TempoSyncOfModulatorsInUse)
{
    Group g;
    EXPECT_FALSE(g.hasModulationTargets());
    g.intMods[3].kind = kModEnvelope;
    g.intMods[3].envelope.type = kEnvelopeDbd;
    g.intMods[3].envelope.releaseSync.synced = 1; // an ahdsr stage: not the dbd's
    g.intMods[3].routing.entries[0] = {kTargetVolume, -1, 1.0f};
    EXPECT_FALSE(g.hasModulationTargets());
    g.intMods[3].envelope.decay2Sync.synced = 1;
    EXPECT_TRUE(g.hasModulationTargets());
    g.intMods[3].routing.entries[0].target = kTargetNone; // no target: not in use
    EXPECT_FALSE(g.hasModulationTargets());
}

TEST(ModulationSlots, BypassedModulatorsDropped)
{
    Group g;
    sineToPitch(g.intMods[0]);
    g.intMods[0].bypass = 1;
    sineToPitch(g.intMods[1]);
    g.removeBypassedModules();
    EXPECT_EQ(g.intMods[0].kind, kModEmpty);
    EXPECT_EQ(g.intMods[1].kind, kModLfo);
}

// The stage and step tables of a record are made by a write only: a new
// group, a copy of an unwritten record, building the modulators and reading
// make none, and read the reset values. A written table is copied deep, and
// a reset or an assignment puts values back without moving the table, which
// the audio thread may be reading.
TEST(ModulationSlots, StageAndStepTablesAreMadeByWritesOnly)
{
    const auto made = [](const InternalModulatorSlot& m) {
        return std::array<bool, 4>{
            m.envelope.level.made(), m.envelope.time.made(), m.envelope.slope.made(), m.steps.made()};
    };
    constexpr std::array<bool, 4> kNone{};
    constexpr std::array<bool, 4> kAll{true, true, true, true};

    Instrument ins;
    ins.addDefaultGroup(48000.0f, 120.0f);
    Group& g = *ins.group(0);
    for (const InternalModulatorSlot& m : g.intMods)
        EXPECT_EQ(made(m), kNone);
    const InternalModulatorSlot& fresh = g.intMods[0];
    const std::pair<float, float> reads[] = {{fresh.envelope.level[0], 1.0f}, {fresh.envelope.level[1], 0.3f},
        {fresh.envelope.level[3], 0.0f}, {fresh.envelope.time[2], 1250.0f}, {fresh.envelope.slope[0], 0.125f},
        {fresh.steps[9], -0.5f}, {fresh.steps[31], 0.5f}};
    for (const auto& [read, expected] : reads)
        EXPECT_EQ(read, expected);

    // Slot 0 a qz5 envelope and slot 1 a step modulator, both unwritten;
    // slot 2 an envelope with every table written.
    InternalModulatorSlot& qz5 = g.intMods[0];
    qz5.kind = kModEnvelope;
    qz5.envelope.type = kEnvelopeQz5;
    qz5.routing.entries[0] = {kTargetVolume, -1, 1.0f};
    InternalModulatorSlot& step = g.intMods[1];
    step.kind = kModArpeggiator;
    step.routing.entries[0] = {kTargetPan, -1, 1.0f};
    InternalModulatorSlot& written = g.intMods[2];
    written.envelope.level[5] = 0.75f;
    written.envelope.time[0] = 40.0f;
    written.envelope.slope[1] = 0.5f;
    written.steps[4] = -1.0f;
    bool changed = false;
    g.updateAllModulators(changed);
    ASSERT_NE(g.modulatorAt(0), nullptr);
    ASSERT_NE(g.modulatorAt(1), nullptr);
    EXPECT_EQ(made(qz5), kNone) << "building reads the tables";
    EXPECT_EQ(made(step), kNone);
    EXPECT_EQ(made(written), kAll);

    Group* copy = ins.addGroup(0, 48000.0f, 120.0f);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(made(copy->intMods[0]), kNone);
    EXPECT_EQ(made(copy->intMods[1]), kNone);
    InternalModulatorSlot& twin = copy->intMods[2];
    ASSERT_EQ(made(twin), kAll);
    EXPECT_NE(twin.steps.data(), written.steps.data());
    EXPECT_EQ(twin.envelope.level[5], 0.75f);
    EXPECT_EQ(twin.steps[4], -1.0f);
    twin.steps[4] = 0.125f;
    EXPECT_EQ(written.steps[4], -1.0f) << "the copy writes its own table";

    const float* const levels = written.envelope.level.data();
    const float* const steps = written.steps.data();
    written.envelope.level[1] = 0.9f;
    written.reset();
    EXPECT_EQ(written.envelope.level.data(), levels);
    EXPECT_EQ(written.steps.data(), steps);
    EXPECT_EQ(written.envelope.level[1], 0.3f) << "the first three stages are reset";
    EXPECT_EQ(written.envelope.level[5], 0.75f) << "the later stages keep theirs";
    EXPECT_EQ(written.envelope.time[0], 250.0f);
    EXPECT_EQ(written.steps[4], 0.8f);

    written.envelope = qz5.envelope;
    written.steps = step.steps;
    EXPECT_EQ(written.envelope.level.data(), levels) << "an assignment keeps the table where it is";
    EXPECT_EQ(written.steps.data(), steps);
    EXPECT_EQ(written.envelope.level[5], 0.0f);
    EXPECT_EQ(made(qz5), kNone);
}

// A copy builds the modulator objects its records ask for, as the same
// records updated in a group of their own do: a modulator or an assignment
// that is on makes the object block, an assignment that is off has its
// table marked not ready, records asking for nothing leave the copy without
// a block.
TEST(ModulationSlots, ACopyBuildsWhatItsRecordsAskFor)
{
    struct Case {
        const char* what;
        void (*write)(Group&);
    };
    const Case cases[] = {
        {"nothing", [](Group&) {}},
        {"an lfo", [](Group& g) { sineToPitch(g.intMods[3]); }},
        {"a controller to the cutoff",
            [](Group& g) { assignOn(g.extMods[5], kSourceMidiCC, kTargetFilterCutoff); }},
        {"velocity to the volume", [](Group& g) { assignOn(g.extMods[5], kSourceVelocity, kTargetVolume); }},
        {"an assignment off, its table marked ready", [](Group& g) { g.extMods[30].tableReady = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Instrument ins;
        ins.addDefaultGroup(48000.0f, 0.0f);
        c.write(*ins.group(0)); // the records only: the source builds nothing
        const Group* copy = ins.addGroup(0, 48000.0f, 120.0f);
        ASSERT_NE(copy, nullptr);
        Group reference;
        c.write(reference);
        bool changed = false;
        reference.updateAllModulators(changed);
        reference.updateAllExtModulators(changed);

        EXPECT_EQ(static_cast<bool>(copy->modulatorObjects), static_cast<bool>(reference.modulatorObjects));
        for (std::int32_t i = 0; i < Group::kModulatorSlots; ++i) {
            SCOPED_TRACE(i);
            const Modulator* m = copy->modulatorAt(i);
            const Modulator* r = reference.modulatorAt(i);
            EXPECT_EQ(m != nullptr, r != nullptr);
            if (m && r) {
                EXPECT_EQ(m->type, r->type);
            }
        }
        for (std::int32_t k = 0; k < Group::kExtMods; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(copy->extMods[k].tableReady, reference.extMods[k].tableReady);
            const ExternalModulationState* s = copy->externalState(k);
            const ExternalModulationState* r = reference.externalState(k);
            EXPECT_EQ(s != nullptr, r != nullptr);
            if (s && r) {
                EXPECT_EQ(s->source, r->source);
            }
        }
    }
}
