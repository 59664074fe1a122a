/*
 * Gives modulation slots their reset values, compares them, and finds, converts and upgrades them
 * within a group. Slots are matched by type and routing targets rather than by position, so an
 * ordinal counted in one group lets the find methods locate the corresponding slot in another. The
 * upgrade methods rewrite loaded settings in place, with version numbers deciding which older
 * records are touched. Slot records may be shared between groups, so several methods read them
 * through std::as_const and take write access only for a change. Mapping tables get memory only
 * once someone writes to them.
 */
#include "Engine/Core/ModulationSlots.h"
#include "Engine/Core/Group.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

namespace zorvik {

namespace {

// Two lists match when they have the same targets in the same order. Amounts are ignored, and the
// modulator index counts only for targets that name a modulator.
bool routingsMatch(const RoutingEntry* a, std::int32_t na, const RoutingEntry* b, std::int32_t nb)
{
    if (na != nb)
        return false;
    for (std::int32_t i = 0; i < na; ++i) {
        if (a[i].target != b[i].target)
            return false;
        if (targetNamesModulator(a[i].target) && a[i].targetModIdx != b[i].targetModIdx)
            return false;
    }
    return true;
}

/// Index into the send levels of a send target, -1 for other targets.
int sendOfTarget(std::int32_t t)
{
    switch (t) {
    case kTargetSendLevelDelay:
        return SendLevels::kDelay;
    case kTargetSendLevelChorus:
        return SendLevels::kChorus;
    case kTargetSendLevelReverb:
        return SendLevels::kReverb;
    case kTargetSendLevelFlanger:
        return SendLevels::kFlanger;
    case kTargetSendLevelPhaser:
        return SendLevels::kPhaser;
    default:
        return -1;
    }
}

float signOf(float a)
{
    return a < 0.0f ? -1.0f : 1.0f;
}

} // namespace

namespace {

/// A plain setting: counts are whole numbers when it is switched to sync.
TempoSync plainSync(std::uint8_t wholeCounts = 1)
{
    TempoSync t;
    t.synced = 0;
    t.noteLength = 1.0f;
    t.wholeCounts = wholeCounts;
    t.scale = 0.0f;
    t.noRounding = 0;
    return t;
}

} // namespace

// A group holds 16 slots and a load makes thousands of groups: a new slot is
// one copy of the reset values instead of the member defaults written and
// then written over by reset(). The reset slot's stage and step tables are
// never made, so the copy makes none either.

const InternalModulatorSlot& InternalModulatorSlot::resetSlot() noexcept
{
    // The tag selects another constructor. The default one copies this very slot, so using it here
    // would enter the initialisation again before it had finished.
    static const InternalModulatorSlot slot{ResetValues{}};
    return slot;
}

InternalModulatorSlot::InternalModulatorSlot() noexcept
    : InternalModulatorSlot(resetSlot())
{
}

void InternalModulatorSlot::reset()
{
    routing.clear();
    bypass = 0;
    waveform = 0;
    delay = 0.0f;
    delaySync = plainSync();
    levelSine = 0.5f;
    levelRectangle = -0.5f;
    levelTriangle = 0.5f;
    levelSawtooth = -0.5f;
    levelRandom = 0.0f;

    EnvelopeSettings& e = envelope;
    e.type = kEnvelopeAhdsr;
    e.sustain = 0.25f;
    e.attack = 1.0f;
    e.hold = 0.0f;
    e.decay = 750.0f;
    e.release = 1050.0f;
    e.atkCurving = -0.332f;
    e.attackSync = e.holdSync = e.decaySync = e.releaseSync = plainSync();
    // The first three stages back to their defaults; a table not made holds
    // them already.
    if (e.level.made())
        std::copy_n(kDefaultStageLevels, 3, e.level.values());
    if (e.time.made())
        std::copy_n(kDefaultStageTimes, 3, e.time.values());
    if (e.slope.made())
        std::copy_n(kDefaultStageSlopes, 3, e.slope.values());
    // The loop and release points name stages 0 to 2, the three restored above.
    e.loopEnd = 1;
    e.loopStart = 0;
    e.releaseEnd = 2;
    e.gridSync = plainSync(0);
    e.breakLevel = -1.0f;
    e.decay1 = 250.0f;
    e.decay2 = 750.0f;
    e.decay1Sync = e.decay2Sync = plainSync();

    stepType = 0;
    numSteps = 16;
    if (steps.made())
        std::copy_n(kDefaultSteps, kSteps, steps.values());
    singleTrigger = 0;

    followerType = 0;
    followerAttack = 25.0f;
    followerDecay = 750.0f;
    gain = 1.0f;
    adaptionSpeed = 0.25f;

    glideType = 0;
    coef = 250.0f;
    coefSync = plainSync();

    kind = kModEmpty;
    frequency = 1.0f;
    pulseWidth = 0.5f;
    retrigger = 1;
    frequencyPosition = 0.4506f;
    frequencySync = plainSync();
}

bool slotsMatch(const InternalModulatorSlot& a, const InternalModulatorSlot& b)
{
    // A kind outside kModLfo to kModXSync matches nothing, not even itself, so such a slot has no
    // earlier matches and is never found in another group.
    if (a.kind != b.kind || a.kind < kModLfo || a.kind > kModXSync)
        return false;
    if (a.kind == kModLfo && a.waveform != b.waveform)
        return false;
    if (a.kind == kModEnvelope && a.envelope.type != b.envelope.type)
        return false;
    return routingsMatch(
        a.routing.entries, a.routing.activeCount(), b.routing.entries, b.routing.activeCount());
}

bool slotsMatch(const ExternalModulationSlot& a, const ExternalModulationSlot& b)
{
    if (a.state != b.state || a.source != b.source)
        return false;
    // The controller number is compared only for MIDI controllers; for other sources a difference
    // there does not matter.
    if (a.source == kSourceMidiCC && a.ccNumber != b.ccNumber)
        return false;
    return routingsMatch(
        a.routing.entries, a.routing.activeCount(), b.routing.entries, b.routing.activeCount());
}

// ---------------------------------------------------------------------------

const float* MappingTable::zeros() noexcept
{
    static const float none[kEntries] = {};
    return none;
}

float* MappingTable::values() noexcept
{
    // The table is made on first use and filled with zeros. If memory runs out the result is null
    // and a later call tries again; writable() turns that null into an exception.
    if (!m_values)
        m_values.reset(new (std::nothrow) float[kEntries]());
    return m_values.get();
}

float* MappingTable::writable()
{
    if (float* v = values())
        return v;
    throw std::bad_alloc();
}

MappingTable::MappingTable(const MappingTable& other)
{
    if (other.m_values)
        std::copy_n(other.m_values.get(), kEntries, writable());
}

MappingTable& MappingTable::operator=(const MappingTable& other)
{
    if (this == &other)
        return *this;
    // An existing buffer is reused. Assigning from a table that was never made frees this one, so
    // the copy is not made either.
    if (other.m_values)
        std::copy_n(other.m_values.get(), kEntries, writable());
    else
        m_values.reset();
    return *this;
}

// ---------------------------------------------------------------------------

void Group::setDefaults()
{
    for (InternalModulatorSlot& m : intMods)
        m = InternalModulatorSlot();
    for (ExternalModulationSlot& m : extMods)
        m = ExternalModulationSlot();
}

// Gives the position of slot n among the slots that match it: if slots 0, 2 and 5 match, slot 5
// gives 2. Passed to findInternalModulator as the ordinal, 2 picks the third match in the other
// group.
std::int32_t Group::countMatchingEntries(std::int32_t n) const
{
    if (n < 0 || n >= kIntMods)
        return 0;
    std::int32_t c = 0;
    for (std::int32_t i = 0; i < n; ++i)
        c += slotsMatch(intMods[i], intMods[n]) ? 1 : 0;
    return c;
}

std::int32_t Group::externalModulatorOrdinal(std::int32_t n) const
{
    if (n < 0 || n >= kExtMods)
        return 0;
    std::int32_t c = 0;
    for (std::int32_t i = 0; i < n; ++i)
        c += slotsMatch(extMods[i], extMods[n]) ? 1 : 0;
    return c;
}

std::int32_t Group::findInternalModulator(const Group& other, std::int32_t slot, std::int32_t ordinal) const
{
    if (slot < 0 || slot >= kIntMods)
        return -1;
    // The ordinal is counted down only on a match, because && skips the right side otherwise.
    for (std::int32_t i = 0; i < kIntMods; ++i)
        if (slotsMatch(intMods[i], other.intMods[slot]) && ordinal-- == 0)
            return i;
    return -1;
}

std::int32_t Group::findExternalModulator(const ExternalModulationSlot& record, std::int32_t ordinal) const
{
    for (std::int32_t i = 0; i < kExtMods; ++i)
        if (slotsMatch(extMods[i], record) && ordinal-- == 0)
            return i;
    return -1;
}

// Returns 0 for routings that do not aim at a modulator's intensity, for an index out of range and
// for other kinds. finishLoadedRouting takes that 0 as not periodic.
std::int32_t Group::modulatorKindOfTarget(const RoutingEntry& e) const
{
    if (e.target != kTargetIntensity && e.target != kTargetIntensityUpper)
        return 0;
    if (e.targetModIdx < 0 || e.targetModIdx >= kIntMods)
        return 0;
    // The kind the modulator object reports, not the slot's kind number.
    switch (intMods[e.targetModIdx].kind) {
    case kModEnvelope:
        return kModulatorObjectEnvelope;
    case kModLfo:
    case kModArpeggiator:
        return kModulatorObjectPeriodic;
    default:
        return 0;
    }
}

// Takes the old list's sends out of the counts and adds those of the new list. The result is true
// when at least one list holds nothing but sends, and a null or empty list counts as such. Old
// {delay, volume} with new {pitch} lowers the delay count and returns false.
bool Group::updateSourceUseCounts(
    const RoutingEntry* oldList, std::int32_t oldCount, const RoutingEntry* newList, std::int32_t newCount)
{
    bool oldOnlySends = true;
    bool newOnlySends = true;
    for (std::int32_t i = 0; oldList && i < oldCount && i < kRoutingEntries; ++i) {
        const int k = sendOfTarget(oldList[i].target);
        if (k < 0)
            oldOnlySends = false;
        else if (sendModulationCount[k] > 0)
            --sendModulationCount[k];
    }
    for (std::int32_t i = 0; newList && i < newCount && i < kRoutingEntries; ++i) {
        const int k = sendOfTarget(newList[i].target);
        if (k < 0)
            newOnlySends = false;
        else
            ++sendModulationCount[k];
    }
    return oldOnlySends || newOnlySends;
}

void Group::addDefaultModulation()
{
    struct Default {
        std::uint8_t source;
        std::int16_t target;
        float amount;
        float delay;
    } const defaults[]
        = {{kSourceVelocity, kTargetVolume, 1.0f, 0.0f}, {kSourceKeyPos, kTargetFilterCutoff, 0.25f, 0.0f},
            {kSourcePitchBend, kTargetPitch, 1.0f / 6.0f, 250.0f}};
    for (int i = 0; i < 3; ++i) {
        ExternalModulationSlot& m = extMods[i];
        m.state = 1;
        m.source = defaults[i].source;
        m.routing.entries[0] = {defaults[i].target, -1, defaults[i].amount};
        m.routing.count = 1;
        m.delay = defaults[i].delay;
    }
    // The slots above are only settings: the modulator objects that voices
    // copy are built from them here, as after any other assignment edit.
    bool changed = false;
    updateAllExtModulators(changed);
}

// Appends the first routing of each XSync slot to the slot it names, then resets the XSync slot.
// If the named slot is out of range, is the slot itself or has a full list, nothing is appended,
// but the slot is still reset and the result is true.
bool Group::convertXSyncModulators()
{
    bool converted = false;
    for (std::int32_t i = 0; i < kIntMods; ++i) {
        // Records shared with other groups are written only to change them.
        if (std::as_const(intMods)[i].kind != kModXSync)
            continue;
        InternalModulatorSlot& x = intMods[i];
        const std::int32_t m = x.modIdx;
        // A target from the file that names no other slot gets nothing appended.
        if (m >= 0 && m < kIntMods && m != i && intMods[m].routing.activeCount() < kRoutingEntries) {
            InternalModulatorSlot& t = intMods[m];
            const std::int32_t at = t.routing.activeCount();
            t.routing.entries[at] = x.routing.entries[0];
            t.routing.count = at + 1;
        }
        // The copy keeps the old routing readable after the next line resets the slot.
        const InternalModulatorSlot old = x;
        x = InternalModulatorSlot();
        updateSourceUseCounts(old.routing.entries, old.routing.activeCount(), nullptr, 0);
        converted = true;
    }
    return converted;
}

// For each arpeggiator below version 0x70 that drives pitch, negates the amounts other slots apply
// to its intensity, so 0.4 becomes -0.4. One with more than one routing is left alone and makes
// the result false. The version is not updated here, so a second call would flip the signs back.
bool Group::upgradeArpeggiatorModulation()
{
    bool result = true;
    for (std::int32_t i = 0; i < kIntMods; ++i) {
        const InternalModulatorSlot& a = std::as_const(intMods)[i];
        if (a.kind != kModArpeggiator || a.version >= 0x70)
            continue;
        bool drivesPitch = false;
        for (std::int32_t k = 0; k < a.routing.activeCount(); ++k)
            drivesPitch = drivesPitch || a.routing.entries[k].target == kTargetPitch;
        if (!drivesPitch)
            continue;
        if (a.routing.count != 1) {
            result = false;
            continue;
        }
        auto invert = [i](RoutingEntry* r, std::int32_t n) {
            for (std::int32_t k = 0; k < n; ++k)
                if (r[k].target == kTargetIntensity && r[k].targetModIdx == i)
                    r[k].intensity = -r[k].intensity;
        };
        for (std::int32_t j = 0; j < kIntMods; ++j)
            if (j != i)
                invert(intMods[j].routing.entries, intMods[j].routing.activeCount());
        for (ExternalModulationSlot& e : extMods)
            invert(e.routing.entries, e.routing.activeCount());
    }
    return result;
}

// In external slots up to version 0x7F, moves a first routing aimed at intensity to the upper
// intensity. Sources from key position to the release trigger counter always change; those from
// pitch bend to MIDI controllers change only if the target modulator is not periodic. Later
// routings stay as they are.
void Group::finishLoadedRouting()
{
    for (std::int32_t i = 0; i < kExtMods; ++i) {
        const ExternalModulationSlot& e = std::as_const(extMods)[i];
        if (!e.state || e.source == kSourceNone || !e.routing.hasTarget() || e.version > 0x7F)
            continue;
        const RoutingEntry& first = e.routing.entries[0];
        if (first.target != kTargetIntensity)
            continue;
        // Records shared with other groups are written only to change them.
        if ((e.source >= kSourceKeyPos && e.source <= kSourceRlsTrigCounter)
            || (e.source >= kSourcePitchBend && e.source <= kSourceMidiCC
                && modulatorKindOfTarget(first) != kModulatorObjectPeriodic))
            extMods[i].routing.entries[0].target = kTargetIntensityUpper;
    }
}

// Rescales the filter routings of settings below version 0x70 and shifts some base values to fit.
// False means that a repeated target was left unconverted or that several base values had to share
// one averaged amount.
bool Group::upgradeFilterModulation()
{
    FilterParameters& f = inserts.filter;
    if (f.type == 0 || f.version >= 0x70)
        return true;
    // The starting values are kept because f.cutoff and f.resonance may change during the loops,
    // while the formulas need the originals.
    const float c = f.cutoff;
    const float r = f.resonance;
    bool result = true;
    auto slotFor = [](std::int32_t t) {
        switch (t) {
        case kTargetFilterCutoff:
            return 0;
        case kTargetFilterQ:
            return 1;
        case kTargetVfShift:
            return 2;
        case kTargetVfType:
            return 3;
        case kTargetVfBypass:
            return 4;
        default:
            return -1;
        }
    };
    int counts[5] = {0, 0, 0, 0, 0}; // routings met per target: only the first is converted
    auto versatile = [&](RoutingEntry& e, std::initializer_list<float*> bases) {
        const float a = e.intensity;
        float sum = 0.0f;
        for (float* b : bases) {
            // This equals a * (1 - b), the share of the room above the base. With a = 0.5 and b =
            // 0.2, d is 0.4 and the base rises by half of it to 0.4. The routing then gets the
            // mean d of all bases.
            const float d = 1.0f - (1.0f - a) * (1.0f - *b) - *b;
            sum += d;
            *b += d / 2.0f;
        }
        e.intensity = sum / static_cast<float>(bases.size());
        result = false;
    };
    auto convert = [&](RoutingEntry& e) {
        const int t = slotFor(e.target);
        // The count goes up on each visit, so only the first routing per target is converted.
        if (t < 0 || counts[t]++ > 0) {
            if (t >= 0)
                result = false;
            return;
        }
        const float a = e.intensity;
        switch (e.target) {
        case kTargetFilterCutoff: {
            // s lies above the cutoff by |a| of the remaining room. With c = 0.4 and a = -0.5, s
            // is 0.7, the amount becomes -0.3 and the cutoff moves to 0.7.
            const float s = c + (1.0f - c) * std::fabs(a);
            e.intensity = signOf(a) * (s - c);
            if (a < 1.0f)
                f.cutoff = s;
            break;
        }
        case kTargetFilterQ:
            // The amount shrinks to the room above the resonance: r = 0.2 and a = -0.5 give -0.4,
            // and the base stays.
            if (f.type != kVersatileFilterSetting)
                e.intensity = signOf(a) * (1.0f - r) * std::fabs(a);
            else
                versatile(e, {&f.resonance, &f.resB, &f.resC});
            break;
        case kTargetVfShift:
            versatile(e, {&f.shiftB, &f.shiftC});
            break;
        case kTargetVfType:
            versatile(e, {&f.typeA, &f.typeB, &f.typeC});
            break;
        case kTargetVfBypass:
            versatile(e, {&f.bypA, &f.bypB, &f.bypC});
            break;
        default:
            break;
        }
    };
    // Internal slots go first, so their routing takes the single conversion of a target before any
    // external slot can.
    for (InternalModulatorSlot& m : intMods) {
        for (std::int32_t k = 0; k < m.routing.activeCount(); ++k) {
            RoutingEntry& e = m.routing.entries[k];
            // LFO and arpeggiator amounts are only scaled to the room above the cutoff: 0.5 at c =
            // 0.4 becomes 0.3. The base stays, and the routing does not use up the one conversion.
            if (e.target == kTargetFilterCutoff && (m.kind == kModLfo || m.kind == kModArpeggiator))
                e.intensity = (1.0f - c) * e.intensity;
            else
                convert(e);
        }
    }
    for (ExternalModulationSlot& m : extMods) {
        for (std::int32_t k = 0; k < m.routing.activeCount(); ++k) {
            RoutingEntry& e = m.routing.entries[k];
            // Pitch bend is scaled like an LFO, sources from poly aftertouch to MIDI controllers
            // are converted, and cutoff routings of other sources keep their amounts.
            if (e.target == kTargetFilterCutoff) {
                if (m.source == kSourcePitchBend)
                    e.intensity = (1.0f - c) * e.intensity;
                else if (m.source >= kSourcePolyAfterTouch && m.source <= kSourceMidiCC)
                    convert(e);
            } else {
                convert(e);
            }
        }
    }
    return result;
}

void Group::removeBypassedModules()
{
    // The same order as the effect records: compressor .. distortion, then the filter.
    inserts.removeBypassedEffects();
    for (std::int32_t i = 0; i < kIntMods; ++i) {
        const InternalModulatorSlot& m = std::as_const(intMods)[i];
        // Only a bypassed slot that is in use and has a target is reset; a bypassed slot without a
        // target stays as it is.
        if (m.kind != kModEmpty && m.routing.hasTarget() && m.bypass)
            intMods[i] = InternalModulatorSlot();
    }
}

} // namespace zorvik
