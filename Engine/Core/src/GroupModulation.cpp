// The bridge from a group's modulation records to its modulator objects: the
// setup of the 16 internal modulators and 32 external assignments, the
// exchange of two modulators, and the routing check that drops routings to
// targets the group lacks. Main thread, inside the engine's edit bracket.
#include "Engine/Core/Group.h"

#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/EnvelopeSettings.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/StepModulator.h"
#include "gp/Relaxed.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace zorvik {

namespace {

constexpr float kMinFrequency = 0.02f;
constexpr float kMaxFrequency = 210.0f;
constexpr float kMaxFadeMs = 5000.0f;
constexpr float kMaxGlideMs = 25000.0f;

/// The module class an LFO waveform asks for; 0 for none.
std::int32_t lfoClass(std::int32_t waveform)
{
    switch (waveform) {
    case 0:
        return kModulatorClassSine;
    case 1:
        return kModulatorClassRectangle;
    case 2:
        return kModulatorClassTriangle;
    case 3:
        return kModulatorClassSawtooth;
    case 4:
        return kModulatorClassRandom;
    case 5:
        return kModulatorClassMulti;
    default:
        return kModulatorClassNone;
    }
}

std::int32_t envelopeClass(std::int32_t type)
{
    switch (type) {
    case kEnvelopeAhdsr:
        return kModulatorClassAhdsr;
    case kEnvelopeQz5:
        return kModulatorClassQz5;
    case kEnvelopeDbd:
        return kModulatorClassDbd;
    default:
        return kModulatorClassNone;
    }
}

/// 32 for a single routing to a control-rate target, else 1.
std::int32_t renderStepOf(const ModulationRouting& routing)
{
    return routing.count == 1 && isControlRateTarget(routing.entries[0].target) ? 32 : 1;
}

/// Where a rate sits on the rate knob: ln(8 f) mapped to 0..1, held at the ends.
float frequencyPosition(float hz)
{
    double y = 4.0 * (std::log(8.0 * static_cast<double>(hz)) + 2.740000009536743) / 10.695 - 2.0;
    if (!(std::fabs(y) < 2.0))
        y = std::signbit(y) ? -2.0 : 2.0;
    return static_cast<float>(0.25 * (2.0 + y));
}

/// A time in ms as a count of samples: whole part, at least 1, and never
/// past the unsigned range (a time from a file may be negative or undefined).
std::uint32_t sampleCount(float milliseconds, float rate)
{
    const long double n = static_cast<long double>(milliseconds * 0.001f) * static_cast<long double>(rate);
    if (!(n >= 1.0L))
        return 1;
    if (n >= 4294967295.0L)
        return 4294967295u;
    return static_cast<std::uint32_t>(n);
}

template <class T> T* objectOf(ModulatorSlot& slot, std::int32_t moduleClass)
{
    return slot.moduleClass == moduleClass ? static_cast<T*>(slot.modulator()) : nullptr;
}

/// Entries of a routing the check may look at.
std::int32_t examinedCount(const ModulationRouting& routing)
{
    return std::min(routing.count, static_cast<std::int32_t>(kRoutingEntries));
}

/// The families whose free-running objects record one curve for all voices.
bool recordsSharedCurve(const Modulator& m)
{
    return m.family == kFamilyEnvelope || m.family == kFamilyLfo || m.family == kFamilyStep;
}

/// The modulator class an internal record asks for; none for an empty
/// record, a kind that builds nothing or a type without a class.
std::int32_t modulatorClassOf(const InternalModulatorSlot& record)
{
    switch (record.kind) {
    case kModLfo:
        return lfoClass(record.waveform);
    case kModEnvelope:
        return envelopeClass(record.envelope.type);
    case kModArpeggiator:
        return record.stepType == 0 ? kModulatorClassStep : kModulatorClassNone;
    case kModEnvFollow:
        return record.followerType == 0 ? kModulatorClassFollower : kModulatorClassNone;
    case kModGlide:
        return kModulatorClassGlide;
    default:
        return kModulatorClassNone; // empty, cross-sync or an unknown kind
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Module slots

ModulatorSlot* Group::modulatorSlot(std::int32_t index)
{
    if (index < 0 || index >= kModulatorSlots)
        return nullptr;
    if (!modulatorObjects) {
        modulatorObjects.reset(new (std::nothrow) ModulatorObjects);
        if (!modulatorObjects)
            return nullptr;
    }
    return &modulatorObjects->slots[index];
}

Modulator* Group::modulatorAt(std::int32_t index) const
{
    if (!modulatorObjects || index < 0 || index >= kModulatorSlots)
        return nullptr;
    return modulatorObjects->slots[index].modulator();
}

bool Group::updateFilter(bool& changed)
{
    changed = false;
    return setFilterType(&inserts.filter, &filterModule, &changed, sampleRate);
}

VoiceFilter* Group::filterObject() const
{
    return filterModule.filter();
}

const ExternalModulationState* Group::externalState(std::int32_t index) const
{
    if (!modulatorObjects || index < 0 || index >= kExtMods)
        return nullptr;
    return &modulatorObjects->externalStates[index];
}

bool Group::modulatorSlotWillFill(std::int32_t index) const
{
    if (index < 0 || index >= kIntMods)
        return false;
    const std::int32_t kind = intMods[index].kind;
    const bool wantsObject = kind >= kModLfo && kind <= kModGlide;
    // Setting up a free-running object that lacks its record buffer allocates it.
    return wantsObject != (modulatorAt(index) != nullptr) || isModulatorIdle(index, intMods[index].retrigger);
}

bool Group::isModulatorIdle(std::int32_t index, std::uint8_t retrigger) const
{
    const Modulator* m = index >= 0 && index < kIntMods ? modulatorAt(index) : nullptr;
    return m && recordsSharedCurve(*m) && retrigger == 0 && !m->sharedBuffer.isAllocated();
}

void Group::setModulatorRetrigger(std::int32_t index, std::uint8_t retrigger)
{
    if (index < 0 || index >= kIntMods)
        return;
    if (Modulator* m = modulatorAt(index); m && recordsSharedCurve(*m) && retrigger == 0)
        m->ensureBuffer();
    // A starting voice reads it (Voice::updateModulationTargets).
    storeRelaxed(intMods[index].retrigger, retrigger);
}

ExternalModulationState* Group::externalState(std::int32_t index)
{
    return const_cast<ExternalModulationState*>(std::as_const(*this).externalState(index));
}

std::int32_t Group::targetFamily(const RoutingEntry& entry) const
{
    if (entry.target != kTargetIntensity && entry.target != kTargetIntensityUpper)
        return 0;
    const Modulator* m = entry.targetModIdx >= 0 && entry.targetModIdx < kIntMods
        ? modulatorAt(entry.targetModIdx)
        : nullptr;
    return m ? m->getFamily() : 0;
}

// ---------------------------------------------------------------------------
// Internal modulators

bool Group::updateModulator(std::int32_t index, bool& changed)
{
    changed = false;
    if (index >= 0 && index < kIntMods && std::as_const(intMods)[index].kind == kModEmpty
        && !modulatorObjects)
        return true; // an empty record over no objects: nothing to build, nothing to empty
    ModulatorSlot* slot = index >= 0 && index < kIntMods ? modulatorSlot(index) : nullptr;
    if (!slot)
        return false;
    bool emptied = false;
    float position = std::as_const(intMods)[index].frequencyPosition;
    const bool result = buildModulator(std::as_const(intMods)[index], *slot, changed, emptied, position);
    keepFrequencyPosition(index, position);
    return result;
}

void Group::keepFrequencyPosition(std::int32_t index, float position)
{
    // Records shared with split copies are written only to change them.
    if (std::bit_cast<std::uint32_t>(std::as_const(intMods)[index].frequencyPosition)
        != std::bit_cast<std::uint32_t>(position))
        intMods[index].frequencyPosition = position;
}

bool Group::updateAllModulators(bool& changed)
{
    changed = false;
    for (std::int32_t i = 0; i < kIntMods; ++i) {
        bool rebuilt = false;
        updateModulator(i, rebuilt);
        changed = changed || rebuilt;
    }
    return true;
}

bool Group::buildModulator(const InternalModulatorSlot& record, ModulatorSlot& slot, bool& changed,
    bool& emptied, float& frequencyPosition)
{
    changed = false;
    emptied = false;
    const Modulator* before = slot.modulator();
    const bool heldObject = before != nullptr;
    const std::int32_t voiceCount = before ? before->voiceCount : 0;

    // The class the record asks for; the settings go only into an object of it.
    const std::int32_t wanted = modulatorClassOf(record);
    bool result = record.kind != kModXSync;
    const bool buildsObject = record.kind >= kModLfo && record.kind <= kModGlide;
    if (record.kind == kModEmpty) {
        result = createModulator(&slot, kModulatorClassNone, &changed, sampleRate);
    } else if (buildsObject && wanted == kModulatorClassNone) {
        result = false;
    } else if (buildsObject) {
        result = createModulator(&slot, wanted, &changed, sampleRate);
        if (Modulator* m = result ? slot.modulator() : nullptr) {
            // Only a new object starts here: every voice triggers its own
            // copy, and a running group object belongs to the audio thread.
            // A step modulator starts before its steps are set, an LFO or
            // envelope after its settings.
            if (changed && record.kind == kModArpeggiator)
                m->trigger();
            frequencyPosition = applyModulatorSettings(record, *m, frequencyPosition);
            if (changed && (record.kind == kModLfo || record.kind == kModEnvelope))
                m->trigger();
            // A modulator that runs free for all voices records its curve once.
            if (recordsSharedCurve(*m) && record.retrigger == 0)
                m->ensureBuffer();
        }
    }

    if (Modulator* m = slot.modulator()) {
        if (changed)
            m->voiceCount = voiceCount;
        m->inverted = record.routing.count == 1 && record.routing.entries[0].target == kTargetIntensityUpper;
    }
    emptied = heldObject && slot.moduleClass == kModulatorClassNone;
    return result;
}

float Group::applyModulatorSettings(
    const InternalModulatorSlot& record, Modulator& m, float frequencyPosition)
{
    switch (record.kind) {
    case kModLfo:
        return applyLfoSettings(record, static_cast<Lfo&>(m));
    case kModEnvelope:
        applyEnvelopeSettings(record.envelope, record.routing, record.bypass != 0, tempo, &m);
        break;
    case kModArpeggiator:
        return applyStepSettings(record, static_cast<StepModulator&>(m));
    case kModEnvFollow:
        applyFollowerSettings(record, static_cast<EnvelopeFollower&>(m));
        break;
    case kModGlide:
        applyGlideSettings(record, static_cast<GlideModulator&>(m));
        break;
    default:
        break;
    }
    return frequencyPosition;
}

void Group::applyModulatorRate(float rate)
{
    if (!modulatorObjects)
        return; // nothing built yet
    // A modulator's own rate change starts its curve afresh: an envelope's
    // stage lengths, attack curve and render step, an LFO's phase step were
    // laid out for the old rate (or cleared), and an external source falls
    // back to depth 1, unipolar, unsmoothed, at a value of 0. The records lay
    // the settings out again below; the value a source received (a
    // controller's position, which new notes start from) is the player's and
    // stays.
    for (std::int32_t i = 0; i < kModulatorSlots; ++i) {
        Modulator* m = modulatorAt(i);
        if (!m)
            continue;
        if (m->family != kFamilyExternal) {
            m->setSampleRate(rate);
            continue;
        }
        auto& source = static_cast<ExternalModSource&>(*m);
        const float received = source.targetValue;
        m->setSampleRate(rate);
        source.targetValue = received;
        source.rampValue = received;
        source.smoothedValue = received;
    }
    for (std::int32_t i = 0; i < kIntMods; ++i) {
        const InternalModulatorSlot& record = std::as_const(intMods)[i];
        const ModulatorSlot& slot = modulatorObjects->slots[i];
        Modulator* m = slot.modulator();
        // Only an object of the class its record asks for takes the record's
        // settings (a record edited since its object was built waits for its
        // own update, which rebuilds it).
        if (!m || slot.moduleClass != modulatorClassOf(record))
            continue;
        keepFrequencyPosition(i, applyModulatorSettings(record, *m, record.frequencyPosition));
    }
    for (std::int32_t k = 0; k < kExtMods; ++k) {
        const ExternalModulationSlot& record = std::as_const(extMods)[k];
        ModulatorSlot& slot = modulatorObjects->slots[kIntMods + k];
        if (record.state != 1)
            continue;
        if (auto* source = objectOf<ExternalModSource>(slot, kModulatorClassExternal))
            applyExternalSourceSettings(record, *source);
    }
}

float Group::applyLfoSettings(const InternalModulatorSlot& record, Lfo& lfo)
{
    lfo.bypassed = record.bypass != 0;
    const float f = static_cast<float>(
        record.frequencySync.frequencyFromNotes(record.frequency, tempo, kMinFrequency, kMaxFrequency));
    lfo.setFrequency(f);
    const float p = frequencyPosition(f);
    lfo.rateNormalised = p;
    lfo.setFadeTime(
        static_cast<float>(record.delaySync.timeFromNotes(record.delay, tempo, 0.0f, kMaxFadeMs)));
    if (record.routing.count == 1)
        lfo.setIntensity(record.routing.entries[0].intensity, false);
    lfo.setPulseWidth(record.pulseWidth);
    if (record.waveform == 5)
        static_cast<LfoMulti&>(lfo).setLevels(record.levelSine, record.levelRectangle, record.levelTriangle,
            record.levelSawtooth, record.levelRandom);
    return p;
}

float Group::applyStepSettings(const InternalModulatorSlot& record, StepModulator& step)
{
    step.bypassed = record.bypass != 0;
    step.setNumSteps(record.numSteps); // held to 1..32 there
    step.setSingleTrigger(record.singleTrigger != 0);
    const float f = static_cast<float>(
        record.frequencySync.frequencyFromNotes(record.frequency, tempo, kMinFrequency, kMaxFrequency));
    step.setFrequency(f);
    const float p = frequencyPosition(f);
    step.rateNormalised = p;
    const std::int32_t n = step.numSteps;
    const float* const steps = record.steps.data(); // read only: a table not made stays so
    const RoutingEntry& first = record.routing.entries[0];
    if (record.routing.count == 1 && first.target == kTargetPitch && record.retrigger == 1) {
        step.setPitchIntensity(first.intensity);
        for (std::int32_t i = 0; i < n; ++i)
            step.setPitchStepValue(i, steps[i]);
        return p;
    }
    if (record.routing.count == 1)
        step.setIntensity(first.intensity, false);
    for (std::int32_t i = 0; i < n; ++i)
        step.setStepValue(i, steps[i]);
    return p;
}

void Group::applyFollowerSettings(const InternalModulatorSlot& record, EnvelopeFollower& follower)
{
    follower.bypassed = record.bypass != 0;
    follower.setRenderStep(renderStepOf(record.routing));
    const auto factor = [](float base, double exponent) {
        return static_cast<float>(std::pow(static_cast<double>(base), exponent));
    };
    if (record.followerType == 0) {
        follower.adaptionSpeed = record.adaptionSpeed;
        follower.attackFactor
            = factor(record.adaptionSpeed, 1.0 / sampleCount(record.followerAttack, follower.sampleRate));
        follower.decayFactor
            = factor(record.adaptionSpeed, 1.0 / sampleCount(record.followerDecay, follower.sampleRate));
        follower.gain = record.gain;
    } else if (record.followerType == 1) {
        // typeB keeps its decay factor where typeA keeps the attack factor.
        follower.decayFactor = 0.08f * factor(0.00005f, 1.0 - static_cast<double>(record.followerAttack));
        follower.attackFactor = 0.08f * factor(0.00005f, 1.0 - static_cast<double>(record.followerDecay));
        follower.gain = record.gain;
    } else {
        follower.setRenderStep(1);
        return;
    }
    if (record.routing.count == 1)
        follower.setIntensity(record.routing.entries[0].intensity, false);
}

void Group::applyGlideSettings(const InternalModulatorSlot& record, GlideModulator& glide)
{
    glide.bypassed = record.bypass != 0;
    glide.setRenderStep(renderStepOf(record.routing));
    if (record.glideType == 0 || record.glideType == 1) {
        glide.glideTime
            = static_cast<float>(record.coefSync.timeFromNotes(record.coef, tempo, 0.0f, kMaxGlideMs));
        glide.timeMode = record.glideType == 1;
    }
    if (record.routing.count == 1)
        glide.setIntensity(record.routing.entries[0].intensity, false);
}

std::int32_t Group::swapModulators(std::int32_t a, std::int32_t b)
{
    if (a < 0 || a >= kIntMods || b < 0 || b >= kIntMods || a == b)
        return 0;
    std::swap(intMods[a], intMods[b]);
    const auto renumber = [a, b](ModulationRouting& routing) {
        for (RoutingEntry& e : routing.entries) {
            if (!targetNamesModulator(e.target))
                continue;
            if (e.targetModIdx == a)
                e.targetModIdx = static_cast<std::int16_t>(b);
            else if (e.targetModIdx == b)
                e.targetModIdx = static_cast<std::int16_t>(a);
        }
    };
    for (InternalModulatorSlot& m : intMods)
        renumber(m.routing);
    for (ExternalModulationSlot& m : extMods)
        renumber(m.routing);
    // The automation of the two slots' parameters follows them.
    automation.swapModulatorIndices(a, b);
    return 0;
}

// ---------------------------------------------------------------------------
// External assignments

void ExternalModulationSlot::resetMappingTable(bool bipolar)
{
    setEntryMask[0] = 1u;
    setEntryMask[1] = 0u;
    setEntryMask[2] = 0u;
    setEntryMask[3] = 0x80000000u;
    float* table = mappingTable.values();
    if (!table)
        return;
    for (int i = 0; i < kTableEntries; ++i)
        table[i] = bipolar ? -1.0f + static_cast<float>(i) * 0.015625f : static_cast<float>(i) * 0.0078125f;
}

void ExternalModulationSlot::upgradeInvertedMapping()
{
    const RoutingEntry& first = routing.entries[0];
    if (version >= 0x60 || state != 1 || source < kSourceVelocity || source > kSourceRlsTrigCounter)
        return;
    if (!(first.intensity < 0.0f))
        return;
    switch (first.target) {
    case kTargetPan:
    case kTargetLoopStart:
    case kTargetLoopLength:
    case kTargetPlayPos:
        return;
    default:
        break;
    }
    if (!tableUsed)
        resetMappingTable(false);
    tableUsed = 1;
    tableReady = 1;
    if (float* table = mappingTable.values())
        for (int i = 0; i < kTableEntries; ++i)
            table[i] = 1.0f - table[i];
}

namespace {

/// True when an assignment that is on is applied by the voice code at note
/// start (a per-note source, or a single routing without an object to
/// drive) rather than by a source object.
bool appliedAtNoteStart(const Group& g, const ExternalModulationSlot& record)
{
    const RoutingEntry& first = record.routing.entries[0];
    bool needsObject = first.target < kTargetReserved38;
    if (first.target == kTargetIntensity || first.target == kTargetIntensityUpper)
        needsObject = g.targetFamily(first) == kFamilyLfo;
    const bool perNote = record.source >= kSourceKeyPos && record.source <= kSourceRlsTrigCounter;
    return perNote || (record.routing.count == 1 && !needsObject);
}

} // namespace

bool Group::extModulatorWillRebuild(std::int32_t index) const
{
    if (index < 0 || index >= kExtMods)
        return false;
    const ExternalModulationSlot& record = extMods[index];
    if (!modulatorObjects)
        return record.state == 1; // the group's slots are made first
    const ModulatorSlot& slot = modulatorObjects->slots[kIntMods + index];
    if (record.state == 0)
        return slot.moduleClass != kModulatorClassNone;
    if (record.state != 1)
        return false; // set up as it is
    const bool tableUsed = record.tableUsed != 0;
    if (appliedAtNoteStart(*this, record))
        return slot.moduleClass != kModulatorClassNone
            || tableUsed != (modulatorObjects->externalStates[index].mappingTable != nullptr);
    if (slot.moduleClass != kModulatorClassExternal)
        return true;
    // The object's own table is written in place once it has one.
    const auto* source = static_cast<const ExternalModSource*>(slot.modulator());
    return source && tableUsed != (source->mappingTable.get() != nullptr);
}

bool Group::updateExtModulator(std::int32_t index, bool& changed)
{
    changed = false;
    if (index >= 0 && index < kExtMods && std::as_const(extMods)[index].state != 1 && !modulatorObjects) {
        // An assignment that is off builds nothing; its slot stays empty.
        // Records shared with other groups are written only to change them.
        if (std::as_const(extMods)[index].tableReady != 0)
            extMods[index].tableReady = 0;
        return true;
    }
    ModulatorSlot* slot = index >= 0 && index < kExtMods ? modulatorSlot(kIntMods + index) : nullptr;
    if (!slot)
        return false;
    bool emptied = false;
    return buildExternalModulator(index, *slot, modulatorObjects->externalStates[index], changed, emptied);
}

bool Group::updateAllExtModulators(bool& changed)
{
    changed = false;
    for (std::int32_t i = 0; i < kExtMods; ++i) {
        bool rebuilt = false;
        updateExtModulator(i, rebuilt);
        changed = changed || rebuilt;
    }
    return true;
}

bool Group::buildExternalModulator(
    std::int32_t index, ModulatorSlot& slot, ExternalModulationState& state, bool& changed, bool& emptied)
{
    bool result = true;
    changed = false;
    emptied = false;
    state.source = kSourceNone;
    state.ccNumber = 0;
    state.target = kTargetNone;
    state.value = 1.0f;
    state.intensity = 1.0f;
    state.counter = 0;

    // Read through const: records shared with split copies are written only
    // to change them, and `record` then points at the group's own copy.
    const ExternalModulationSlot* record = &std::as_const(extMods)[index];
    const bool bipolar = record->source == kSourcePitchBend || record->source == kSourceKeyPos;
    const auto readyTable = [&] {
        if (!record->tableReady) {
            ExternalModulationSlot& own = extMods[index];
            own.resetMappingTable(bipolar);
            own.tableReady = 1;
            record = &own;
        }
    };

    if (record->state == 0) {
        result = createModulator(&slot, kModulatorClassNone, &changed, sampleRate);
    } else if (record->state == 1) {
        if (appliedAtNoteStart(*this, *record)) {
            // Applied by the voice code at note start: no object.
            const RoutingEntry& first = record->routing.entries[0];
            bool released = false;
            createModulator(&slot, kModulatorClassNone, &released, sampleRate);
            changed = true;
            state.source = record->source;
            state.ccNumber = record->ccNumber;
            state.target = first.target;
            state.targetModIdx = static_cast<std::uint8_t>(first.targetModIdx & 0xFF);
            state.intensity = first.intensity;
            if (record->tableUsed) {
                readyTable();
                if (!state.mappingTable)
                    state.mappingTable.reset(new (std::nothrow) float[ExternalModulationSlot::kTableEntries]);
                if (state.mappingTable)
                    storeMappingTable(
                        state.mappingTable.get(), record->mappingTable.data()); // notes may read it
            } else if (state.mappingTable) {
                // Freed only when there is one: notes read the pointer meanwhile.
                state.mappingTable.reset();
            }
            return true;
        }
        const bool heldObject = slot.modulator() != nullptr;
        result = createModulator(&slot, kModulatorClassExternal, &changed, sampleRate);
        if (changed)
            emptied = heldObject && slot.modulator() == nullptr;
        if (auto* source = result ? objectOf<ExternalModSource>(slot, kModulatorClassExternal) : nullptr) {
            applyExternalSourceSettings(*record, *source);
            if (record->tableUsed) {
                readyTable();
                source->mappingTable.assign(record->mappingTable.data());
                if (source->valueReceived && source->mappingTable.get()) {
                    source->valueReceived = true;
                    source->targetValue = source->mappingTable.get()[0];
                }
            } else {
                source->mappingTable.reset();
            }
        }
    }

    if (!slot.isAllocated() && record->tableReady != 0) {
        extMods[index].tableReady = 0;
        record = &std::as_const(extMods)[index];
    }
    if (Modulator* m = slot.modulator())
        m->inverted
            = record->routing.count == 1 && record->routing.entries[0].target == kTargetIntensityUpper;
    return result;
}

void Group::applyExternalSourceSettings(const ExternalModulationSlot& record, ExternalModSource& source)
{
    source.bypassed = record.bypass != 0;
    source.bipolar = record.source == kSourcePitchBend || record.source == kSourceKeyPos ? 1 : 0;
    if (record.routing.count == 1)
        source.setIntensity(record.routing.entries[0].intensity, false);
    // 1 - exp(ln 0.01 / n): 99 % of a step in `delay` ms. No smoothing for a
    // time of 0 (and for a negative or undefined one from a file).
    const double frames = static_cast<double>(record.delay * 0.001f) * static_cast<double>(source.sampleRate);
    source.smoothingCoefficient
        = frames > 0.0 ? static_cast<float>(1.0 - std::exp(-4.605170185988092 / frames)) : 1.0f;
    source.smoothingTime = record.delay;
    source.rampPending = 1;
}

std::int32_t Group::swapExtModulators(std::int32_t a, std::int32_t b)
{
    if (a >= 0 && a < kExtMods && b >= 0 && b < kExtMods && a != b)
        std::swap(extMods[a], extMods[b]);
    return 0;
}

// ---------------------------------------------------------------------------
// Routing check

bool Group::routingValid(const RoutingEntry& e, const SendPermissions& sends) const
{
    const std::int32_t filter = inserts.filter.type;
    const std::int32_t mode = playback.playbackMode;
    const InternalModulatorSlot* target
        = e.targetModIdx >= 0 && e.targetModIdx < kIntMods ? &intMods[e.targetModIdx] : nullptr;
    const std::int32_t kind = target ? target->kind : -1;
    const auto envelopeOf
        = [&](std::int32_t type) { return kind == kModEnvelope && target->envelope.type == type; };
    const std::int32_t t = e.target;
    if (t >= kTargetEqFreq1 && t <= kTargetEqGain1)
        return filter >= 16 && filter <= 18;
    if (t >= kTargetEqFreq2 && t <= kTargetEqGain2)
        return filter == 17 || filter == 18;
    if (t >= kTargetEqFreq3 && t <= kTargetEqGain3)
        return filter == 18;
    if (t >= kTargetVfShift && t <= kTargetVfBypass)
        return filter == kVersatileFilterSetting;
    if (t >= kTargetAhdsrAttack && t <= kTargetAhdsrRelease)
        return envelopeOf(kEnvelopeAhdsr);
    if (t >= kTargetDbdDecay1 && t <= kTargetDbdDecay2)
        return envelopeOf(kEnvelopeDbd);
    if (t >= kTargetQz5Level1 && t < kTargetStep1)
        return envelopeOf(kEnvelopeQz5);
    if (t >= kTargetStep1 && t <= kTargetLast)
        return kind == kModArpeggiator;
    switch (t) {
    case kTargetFilterCutoff:
    case kTargetFilterQ:
        return filter != 0 && (filter < 16 || filter > 18);
    case kTargetFormantShift:
        return mode == 1;
    case kTargetGrainSize:
        return mode == 2;
    case kTargetGrainSpeed:
        return mode == 1 || mode == 2 || mode == 5;
    case kTargetLoopStart:
    case kTargetLoopLength:
    case kTargetPlayPos:
    case kTargetPlayDirection:
        return mode == 0;
    case kTargetIntensity:
    case kTargetIntensityUpper:
        return kind == kModLfo || kind == kModEnvelope || kind == kModArpeggiator;
    case kTargetFrequency:
        return kind == kModLfo || kind == kModArpeggiator;
    case kTargetPulseWidth:
        return kind == kModLfo;
    case kTargetSendLevelDelay:
        return sends.delay;
    case kTargetSendLevelChorus:
        return sends.chorus;
    case kTargetSendLevelReverb:
        return sends.reverb;
    case kTargetSendLevelFlanger:
        return sends.flanger;
    case kTargetSendLevelPhaser:
        return sends.phaser;
    case kTargetDistortionIntensity:
        return inserts.distortion.executionOrder > 0;
    case kTargetStereoSpreadIntensity:
        return inserts.stereo.executionOrder > 0;
    case kTargetShaper:
        return inserts.shaper.executionOrder > 0;
    case kTargetBitdepth:
    case kTargetDownsample:
    case kTargetNoiselevel:
        return inserts.loFi.executionOrder > 0;
    default:
        return true; // no target, volume, pan, pitch, unnamed ids
    }
}

bool Group::routingKept(const ModulationRouting& routing, const SendPermissions& sends) const
{
    const std::int32_t n = examinedCount(routing);
    if (n <= 0 || routing.count > n)
        return false;
    for (std::int32_t k = 0; k < n; ++k)
        if (!routingValid(routing.entries[k], sends))
            return false;
    return true;
}

bool Group::routingsKept(const SendPermissions& sends) const
{
    for (const InternalModulatorSlot& record : intMods)
        if (!routingKept(record.routing, sends))
            return false;
    for (const ExternalModulationSlot& record : extMods)
        if (!routingKept(record.routing, sends))
            return false;
    return true;
}

Group::RoutingVerdict Group::checkRouting(ModulationRouting& routing, const SendPermissions& sends) const
{
    const std::int32_t n = examinedCount(routing);
    if (n <= 0)
        return RoutingVerdict::kReset;
    bool invalid[kRoutingEntries] = {};
    std::int32_t invalidCount = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        invalid[k] = !routingValid(routing.entries[k], sends);
        invalidCount += invalid[k] ? 1 : 0;
    }
    if (invalidCount == n)
        return RoutingVerdict::kReset;
    // A count past the table from a file is limited, like a removal.
    const bool limited = routing.count > n;
    if (invalidCount == 0 && !limited)
        return RoutingVerdict::kKeep;
    routing.count = n;
    for (std::int32_t k = n - 1; k >= 0; --k) {
        if (!invalid[k])
            continue;
        for (std::int32_t j = k; j + 1 < routing.count; ++j)
            routing.entries[j] = routing.entries[j + 1];
        routing.entries[routing.count - 1] = RoutingEntry();
        --routing.count;
    }
    return RoutingVerdict::kTrimmed;
}

void Group::rebuildModulationRouting(bool delayAllowed, bool chorusAllowed, bool flangerAllowed,
    bool phaserAllowed, bool reverbAllowed, std::int32_t variant)
{
    if (variant == 0 || variant == 4)
        return;
    const SendPermissions sends{delayAllowed, chorusAllowed, flangerAllowed, phaserAllowed, reverbAllowed};
    if (!modulatorObjects && routingsKept(sends))
        return; // nothing to reset or trim, and no objects to build it into
    if (!modulatorSlot(0))
        return; // no memory for the objects: leave the records as they are
    ModulatorObjects& objects = *modulatorObjects;
    // Every pass that resets a record leaves it with one valid routing, so
    // at most one pass per record and a last one that changes nothing.
    for (std::int32_t pass = 0; pass <= kModulatorSlots; ++pass) {
        bool reset = false;
        // A routing kept as it is is only read: records shared with split
        // copies stay shared.
        for (std::int32_t i = 0; i < kIntMods; ++i) {
            if (routingKept(std::as_const(intMods)[i].routing, sends))
                continue;
            InternalModulatorSlot& record = intMods[i];
            const RoutingVerdict verdict = checkRouting(record.routing, sends);
            if (verdict == RoutingVerdict::kKeep)
                continue;
            if (verdict == RoutingVerdict::kReset) {
                record.reset();
                reset = true;
            }
            bool changed = false, emptied = false;
            buildModulator(record, objects.slots[i], changed, emptied, record.frequencyPosition);
        }
        for (std::int32_t k = 0; k < kExtMods; ++k) {
            if (routingKept(std::as_const(extMods)[k].routing, sends))
                continue;
            ExternalModulationSlot& record = extMods[k];
            const RoutingVerdict verdict = checkRouting(record.routing, sends);
            if (verdict == RoutingVerdict::kKeep)
                continue;
            if (verdict == RoutingVerdict::kReset) {
                record.routing.clear();
                record.bypass = 0;
                record.tableUsed = 0;
                record.tableReady = 0;
                record.editorFlag = 0;
                record.state = 0;
                record.source = kSourceNone;
                record.ccNumber = 0;
                record.delay = 0.0f;
                reset = true;
            }
            bool changed = false, emptied = false;
            buildExternalModulator(
                k, objects.slots[kIntMods + k], objects.externalStates[k], changed, emptied);
        }
        if (!reset)
            return;
    }
}

} // namespace zorvik
