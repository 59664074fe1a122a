#include "Engine/Core/Group.h"
#include "Engine/Core/ModulationSlots.h"

#include <cmath>

namespace zorvik {

namespace {

bool routingsMatch(const ModulationRoutingEntry* a, std::int32_t na, const ModulationRoutingEntry* b,
                   std::int32_t nb)
{
    if (na != nb)
        return false;
    for (std::int32_t i = 0; i < na; ++i) {
        if (a[i].target != b[i].target)
            return false;
        if (targetNamesModulator(a[i].target) && a[i].param != b[i].param)
            return false;
    }
    return true;
}

/// Index into the send levels of a send target, -1 for other targets.
int sendOfTarget(std::int32_t t)
{
    switch (t) {
    case kTargetSendLevelDelay: return SendLevels::kDelay;
    case kTargetSendLevelChorus: return SendLevels::kChorus;
    case kTargetSendLevelReverb: return SendLevels::kReverb;
    case kTargetSendLevelFlanger: return SendLevels::kFlanger;
    case kTargetSendLevelPhaser: return SendLevels::kPhaser;
    default: return -1;
    }
}

float signOf(float a)
{
    return a < 0.0f ? -1.0f : 1.0f;
}

} // namespace

bool IntModSlot::hasTarget() const
{
    for (std::int32_t i = 0; i < entries(); ++i)
        if (routing[i].target != kTargetNone)
            return true;
    return false;
}

bool ExtModSlot::hasTarget() const
{
    for (std::int32_t i = 0; i < entries(); ++i)
        if (routing[i].target != kTargetNone)
            return true;
    return false;
}

bool slotsMatch(const IntModSlot& a, const IntModSlot& b)
{
    if (a.kind != b.kind || a.kind < kModLfo || a.kind > kModXSync)
        return false;
    if (a.kind == kModLfo && a.waveform != b.waveform)
        return false;
    if (a.kind == kModEnvelope && a.envelopeType != b.envelopeType)
        return false;
    return routingsMatch(a.routing, a.entries(), b.routing, b.entries());
}

bool slotsMatch(const ExtModSlot& a, const ExtModSlot& b)
{
    if (a.active != b.active || a.source != b.source)
        return false;
    if (a.source == kSourceMidiCC && a.ccNumber != b.ccNumber)
        return false;
    return routingsMatch(a.routing, a.entries(), b.routing, b.entries());
}

// ---------------------------------------------------------------------------

void Group::setDefaults()
{
    for (IntModSlot& m : intMods)
        m = IntModSlot();
    for (ExtModSlot& m : extMods)
        m = ExtModSlot();
}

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
    for (std::int32_t i = 0; i < kIntMods; ++i)
        if (slotsMatch(intMods[i], other.intMods[slot]) && ordinal-- == 0)
            return i;
    return -1;
}

std::int32_t Group::findExternalModulator(const ExtModSlot& record, std::int32_t ordinal) const
{
    for (std::int32_t i = 0; i < kExtMods; ++i)
        if (slotsMatch(extMods[i], record) && ordinal-- == 0)
            return i;
    return -1;
}

std::int32_t Group::modulatorKindOfTarget(const ModulationRoutingEntry& e) const
{
    if (e.target != kTargetIntensity && e.target != kTargetIntensityUpper)
        return 0;
    if (e.param < 0 || e.param >= kIntMods)
        return 0;
    // The kind the modulator object reports, not the slot's kind number.
    switch (intMods[e.param].kind) {
    case kModEnvelope:
        return kModulatorObjectEnvelope;
    case kModLfo:
    case kModArpeggiator:
        return kModulatorObjectPeriodic;
    default:
        return 0;
    }
}

bool Group::updateSourceUseCounts(const ModulationRoutingEntry* oldList, std::int32_t oldCount,
                                  const ModulationRoutingEntry* newList, std::int32_t newCount)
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
    } const defaults[] = {{kSourceVelocity, kTargetVolume, 1.0f, 0.0f},
                          {kSourceKeyPos, kTargetFilterCutoff, 0.25f, 0.0f},
                          {kSourcePitchBend, kTargetPitch, 1.0f / 6.0f, 250.0f}};
    for (int i = 0; i < 3; ++i) {
        ExtModSlot& m = extMods[i];
        m.active = 1;
        m.source = defaults[i].source;
        m.routing[0] = {defaults[i].target, -1, defaults[i].amount};
        m.routingCount = 1;
        m.delay = defaults[i].delay;
    }
}

bool Group::convertXSyncModulators()
{
    bool converted = false;
    for (std::int32_t i = 0; i < kIntMods; ++i) {
        IntModSlot& x = intMods[i];
        if (x.kind != kModXSync)
            continue;
        const std::int32_t m = x.syncTarget;
        // A target from the file that names no other slot gets nothing appended.
        if (m >= 0 && m < kIntMods && m != i && intMods[m].entries() < kRoutingEntries) {
            IntModSlot& t = intMods[m];
            const std::int32_t at = t.entries();
            t.routing[at] = x.routing[0];
            t.routingCount = at + 1;
        }
        const IntModSlot old = x;
        x = IntModSlot();
        updateSourceUseCounts(old.routing, old.entries(), nullptr, 0);
        converted = true;
    }
    return converted;
}

bool Group::upgradeArpeggiatorModulation()
{
    bool result = true;
    for (std::int32_t i = 0; i < kIntMods; ++i) {
        const IntModSlot& a = intMods[i];
        if (a.kind != kModArpeggiator || a.version >= 0x70)
            continue;
        bool drivesPitch = false;
        for (std::int32_t k = 0; k < a.entries(); ++k)
            drivesPitch = drivesPitch || a.routing[k].target == kTargetPitch;
        if (!drivesPitch)
            continue;
        if (a.routingCount != 1) {
            result = false;
            continue;
        }
        auto invert = [i](ModulationRoutingEntry* r, std::int32_t n) {
            for (std::int32_t k = 0; k < n; ++k)
                if (r[k].target == kTargetIntensity && r[k].param == i)
                    r[k].amount = -r[k].amount;
        };
        for (std::int32_t j = 0; j < kIntMods; ++j)
            if (j != i)
                invert(intMods[j].routing, intMods[j].entries());
        for (ExtModSlot& e : extMods)
            invert(e.routing, e.entries());
    }
    return result;
}

void Group::finishLoadedRouting()
{
    for (ExtModSlot& e : extMods) {
        if (!e.active || e.source == kSourceNone || !e.hasTarget() || e.version > 0x7F)
            continue;
        ModulationRoutingEntry& first = e.routing[0];
        if (first.target != kTargetIntensity)
            continue;
        if ((e.source >= kSourceKeyPos && e.source <= kSourceRlsTrigCounter) ||
            (e.source >= kSourcePitchBend && e.source <= kSourceMidiCC && modulatorKindOfTarget(first) != kModulatorObjectPeriodic))
            first.target = kTargetIntensityUpper;
    }
}

bool Group::upgradeFilterModulation()
{
    FilterParameters& f = inserts.filter;
    if (f.type == 0 || f.version >= 0x70)
        return true;
    const float c = f.cutoff;
    const float r = f.resonance;
    bool result = true;
    auto slotFor = [](std::int32_t t) {
        switch (t) {
        case kTargetFilterCutoff: return 0;
        case kTargetFilterQ: return 1;
        case kTargetVfShift: return 2;
        case kTargetVfType: return 3;
        case kTargetVfBypass: return 4;
        default: return -1;
        }
    };
    int counts[5] = {0, 0, 0, 0, 0}; // routings met per target: only the first is converted
    auto versatile = [&](ModulationRoutingEntry& e, std::initializer_list<float*> bases) {
        const float a = e.amount;
        float sum = 0.0f;
        for (float* b : bases) {
            const float d = 1.0f - (1.0f - a) * (1.0f - *b) - *b;
            sum += d;
            *b += d / 2.0f;
        }
        e.amount = sum / static_cast<float>(bases.size());
        result = false;
    };
    auto convert = [&](ModulationRoutingEntry& e) {
        const int t = slotFor(e.target);
        if (t < 0 || counts[t]++ > 0) {
            if (t >= 0)
                result = false;
            return;
        }
        const float a = e.amount;
        switch (e.target) {
        case kTargetFilterCutoff: {
            const float s = c + (1.0f - c) * std::fabs(a);
            e.amount = signOf(a) * (s - c);
            if (a < 1.0f)
                f.cutoff = s;
            break;
        }
        case kTargetFilterQ:
            if (f.type != kVersatileFilterSetting)
                e.amount = signOf(a) * (1.0f - r) * std::fabs(a);
            else
                versatile(e, {&f.resonance, &f.resB, &f.resC});
            break;
        case kTargetVfShift: versatile(e, {&f.shiftB, &f.shiftC}); break;
        case kTargetVfType: versatile(e, {&f.typeA, &f.typeB, &f.typeC}); break;
        case kTargetVfBypass: versatile(e, {&f.bypA, &f.bypB, &f.bypC}); break;
        default: break;
        }
    };
    for (IntModSlot& m : intMods) {
        for (std::int32_t k = 0; k < m.entries(); ++k) {
            ModulationRoutingEntry& e = m.routing[k];
            if (e.target == kTargetFilterCutoff && (m.kind == kModLfo || m.kind == kModArpeggiator))
                e.amount = (1.0f - c) * e.amount;
            else
                convert(e);
        }
    }
    for (ExtModSlot& m : extMods) {
        for (std::int32_t k = 0; k < m.entries(); ++k) {
            ModulationRoutingEntry& e = m.routing[k];
            if (e.target == kTargetFilterCutoff) {
                if (m.source == kSourcePitchBend)
                    e.amount = (1.0f - c) * e.amount;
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
    for (IntModSlot& m : intMods)
        if (m.kind != kModEmpty && m.hasTarget() && m.bypass)
            m = IntModSlot();
}

} // namespace zorvik
