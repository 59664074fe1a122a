// What the importers share on the engine side: building a new group's
// processing objects in one go, the merge test that lets zones with equal
// settings share one group, and the reset of a new zone's loops.
//
// The merge test is deliberately loose where the source formats round
// (times by ratio, levels within 1e-6, filter values within 0.05) and exact
// where a difference changes what plays (modes, targets, sources).
#include "Engine/Core/EquivalentGroups.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/Zone.h"
#include "Engine/Dsp/FilterSelection.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zorvik {

namespace {

/// Values that differ by less than 1e-6; a NaN is never near anything.
bool near(float a, float b)
{
    return std::fabs(a - b) < 0.000001f;
}

/// Times and rates: both tiny, or a over b within 0.95..1.05 (bounds as
/// 32-bit floats, both included). Not symmetric; a NaN is never alike.
bool alike(float a, float b)
{
    if (std::fabs(a) < 0.01f && std::fabs(b) < 0.01f)
        return true;
    const float ratio = a / b;
    return ratio >= 0.95f && ratio <= 1.05f;
}

bool sameCriterion(const GroupStartCriterion& a, const GroupStartCriterion& b)
{
    if (a.mode != b.mode)
        return false;
    switch (a.mode) {
    case GroupStartCriterion::kOnKey:
        return a.key_min == b.key_min && a.key_max == b.key_max;
    case GroupStartCriterion::kOnController:
        // Two ranges of different controllers start on different events.
        return a.controller == b.controller && a.cc_min == b.cc_min && a.cc_max == b.cc_max;
    case GroupStartCriterion::kRoundRobin:
        return a.cycleClass == b.cycleClass;
    default:
        return true;
    }
}

bool sameRouting(const ModulationRouting& a, const ModulationRouting& b)
{
    if (a.count != b.count)
        return false;
    const int n = a.activeCount();
    for (int i = 0; i < n; ++i) {
        const RoutingEntry& x = a.entries[i];
        const RoutingEntry& y = b.entries[i];
        if (x.target != y.target || x.targetModIdx != y.targetModIdx || !near(x.intensity, y.intensity))
            return false;
    }
    return true;
}

bool sameEnvelope(const InternalModulatorSlot& a, const InternalModulatorSlot& b)
{
    const EnvelopeSettings& x = a.envelope;
    const EnvelopeSettings& y = b.envelope;
    if (x.type != y.type || a.retrigger != b.retrigger)
        return false;
    switch (x.type) {
    case kEnvelopeAhdsr:
        return alike(x.attack, y.attack) && alike(x.hold, y.hold) && alike(x.decay, y.decay)
            && alike(x.release, y.release) && near(x.sustain, y.sustain);
    case kEnvelopeQz5: {
        if (x.releaseEnd != y.releaseEnd || x.loopStart != y.loopStart || x.loopEnd != y.loopEnd)
            return false;
        // The stored release point is outside input: never past the 32 points.
        const int last
            = x.releaseEnd < EnvelopeSettings::kQz5Stages ? x.releaseEnd : EnvelopeSettings::kQz5Stages - 1;
        for (int k = 0; k <= last; ++k)
            if (!alike(x.time[k], y.time[k]) || !near(x.level[k], y.level[k]))
                return false;
        return true;
    }
    case kEnvelopeDbd:
        return alike(x.decay1, y.decay1) && alike(x.decay2, y.decay2) && near(x.breakLevel, y.breakLevel);
    default:
        return true;
    }
}

bool sameInternal(const InternalModulatorSlot& a, const InternalModulatorSlot& b)
{
    if (a.kind != b.kind)
        return false;
    if (a.kind == kModEmpty)
        return true;
    if (!sameRouting(a.routing, b.routing))
        return false;
    return a.kind != kModEnvelope || sameEnvelope(a, b);
}

bool sameExternal(const ExternalModulationSlot& a, const ExternalModulationSlot& b)
{
    if (a.state != b.state)
        return false;
    if (a.state == 0)
        return true;
    if (a.routing.count != b.routing.count || a.source != b.source)
        return false;
    if (a.source == kSourceMidiCC && a.ccNumber != b.ccNumber)
        return false;
    if (!alike(a.delay, b.delay))
        return false;
    if (!sameRouting(a.routing, b.routing))
        return false;
    if (a.tableUsed != b.tableUsed)
        return false;
    if (a.tableUsed == 0)
        return true;
    for (int w = 0; w < 4; ++w)
        if (a.setEntryMask[w] != b.setEntryMask[w])
            return false;
    for (int k = 0; k < ExternalModulationSlot::kTableEntries; ++k)
        if (!near(a.mappingTable[k], b.mappingTable[k]))
            return false;
    return true;
}

bool isEqualiserSetting(std::int32_t type)
{
    return type == 16 || type == 17 || type == 18;
}

} // namespace

bool Group::applyAllSettings()
{
    bool changed = false;
    bool step = false;
    if (DspModuleSlot* slot = playbackSlot())
        setPlaybackMode(playback, *slot, step);
    changed = changed || step;
    updateAllModulators(step);
    changed = changed || step;
    updateAllExtModulators(step);
    changed = changed || step;
    step = false;
    updateFilter(step);
    changed = changed || step;
    step = false;
    updateEffectParameters(&step);
    return changed || step;
}

bool Group::hasSameSettings(const Group& other) const
{
    if (gigaDimensionRegion != other.gigaDimensionRegion || gigaAlternationMask != other.gigaAlternationMask
        || gigaAlternationRandom != other.gigaAlternationRandom || !near(tune, other.tune)
        || !near(pan, other.pan))
        return false;
    if (keyTracking != other.keyTracking || reverse != other.reverse || midiChannel != other.midiChannel
        || output != other.output || voiceGroup != other.voiceGroup)
        return false;
    if (releaseTrigger != other.releaseTrigger)
        return false;
    if (releaseTrigger != 0 && rlsTrigCounter != other.rlsTrigCounter)
        return false;
    for (std::int32_t i = 0; i < kStartCriteria; ++i)
        if (!sameCriterion(startCriteria[i], other.startCriteria[i]))
            return false;
    if (!near(playPosOffset.offset, other.playPosOffset.offset)
        || playPosOffset.snapToZero != other.playPosOffset.snapToZero)
        return false;
    for (std::int32_t i = 0; i < kIntMods; ++i)
        if (!sameInternal(intMods[i], other.intMods[i]))
            return false;
    for (std::int32_t i = 0; i < kExtMods; ++i)
        if (!sameExternal(extMods[i], other.extMods[i]))
            return false;
    const FilterParameters& f = inserts.filter;
    const FilterParameters& g = other.inserts.filter;
    if (f.type != g.type)
        return false;
    if (f.type != 0 && !isEqualiserSetting(f.type)) {
        if (!(std::fabs(f.cutoff - g.cutoff) < 0.05f) || !(std::fabs(f.resonance - g.resonance) < 0.05f))
            return false;
    }
    return !static_cast<const GroupEffectParameters&>(inserts).differs(other.inserts);
}

std::int32_t Instrument::findEquivalentGroup(const Group& group) const
{
    const std::int32_t n = groupCount();
    for (std::int32_t i = 0; i < n; ++i) {
        const Group* other = m_groups[i];
        if (other != &group && other != nullptr && group.hasSameSettings(*other))
            return i;
    }
    return -1;
}

void Zone::resetLoops()
{
    for (ZoneLoop& loop : loops)
        loop = ZoneLoop();
}

// ---- buckets -----------------------------------------------------------------------------------

namespace {

/// One multiply-xorshift step per value fed in; the key is mixed once more
/// with the tune's cell (`EquivalentGroups::keyOf`).
struct KeyHash {
    std::uint64_t h = 0x243F6A8885A308D3ull;
    void add(std::int64_t v)
    {
        h = (h ^ static_cast<std::uint64_t>(v)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
};

void addRouting(KeyHash& k, const ModulationRouting& r)
{
    k.add(r.count);
    const int n = r.activeCount();
    for (int i = 0; i < n; ++i) {
        k.add(r.entries[i].target);
        k.add(r.entries[i].targetModIdx);
    }
}

/// Tunes this far from 0 are a float step of 1/16 or more apart: near only
/// when equal, so their bit pattern is their cell.
constexpr float kBitCellTune = 1.0e6f;
constexpr double kTuneGrid = 1.0e-6;
constexpr std::int64_t kBitCellBase = std::int64_t{1} << 62;

} // namespace

bool EquivalentGroups::tuneCellOf(const Group& group, std::int64_t& cell)
{
    const float t = group.tune;
    if (!std::isfinite(t))
        return false; // near() holds for no pair with a NaN or an infinity
    if (std::fabs(t) >= kBitCellTune)
        cell = kBitCellBase + std::bit_cast<std::int32_t>(t);
    else
        cell = static_cast<std::int64_t>(std::floor(static_cast<double>(t) / kTuneGrid));
    return true;
}

std::uint64_t EquivalentGroups::keyOf(std::uint64_t settings, std::int64_t tuneCell)
{
    // splitmix64's finaliser over the pair.
    std::uint64_t z = settings ^ (static_cast<std::uint64_t>(tuneCell) * 0xD6E8FEB86659FD93ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t EquivalentGroups::settingsKey(const Group& g)
{
    // Exactly the fields hasSameSettings compares with ==, under the same
    // conditions; everything compared within a tolerance is left to it.
    KeyHash k;
    k.add(g.gigaDimensionRegion);
    k.add(g.gigaAlternationMask);
    k.add(g.gigaAlternationRandom);
    k.add(g.keyTracking);
    k.add(g.reverse);
    k.add(g.midiChannel);
    k.add(g.output);
    k.add(g.voiceGroup);
    k.add(g.releaseTrigger);
    if (g.releaseTrigger != 0)
        k.add(g.rlsTrigCounter);
    for (std::int32_t i = 0; i < Group::kStartCriteria; ++i) {
        const GroupStartCriterion& c = g.startCriteria[i];
        k.add(c.mode);
        if (c.mode == GroupStartCriterion::kOnKey) {
            k.add(c.key_min);
            k.add(c.key_max);
        } else if (c.mode == GroupStartCriterion::kOnController) {
            k.add(c.controller);
            k.add(c.cc_min);
            k.add(c.cc_max);
        } else if (c.mode == GroupStartCriterion::kRoundRobin) {
            k.add(c.cycleClass);
        }
    }
    k.add(g.playPosOffset.snapToZero);
    for (std::int32_t i = 0; i < Group::kIntMods; ++i) {
        const InternalModulatorSlot& m = g.intMods[i];
        k.add(m.kind);
        if (m.kind == kModEmpty)
            continue;
        addRouting(k, m.routing);
        if (m.kind != kModEnvelope)
            continue;
        k.add(m.envelope.type);
        k.add(m.retrigger);
        if (m.envelope.type == kEnvelopeQz5) {
            k.add(m.envelope.releaseEnd);
            k.add(m.envelope.loopStart);
            k.add(m.envelope.loopEnd);
        }
    }
    for (std::int32_t i = 0; i < Group::kExtMods; ++i) {
        const ExternalModulationSlot& m = g.extMods[i];
        k.add(m.state);
        if (m.state == 0)
            continue;
        k.add(m.source);
        if (m.source == kSourceMidiCC)
            k.add(m.ccNumber);
        addRouting(k, m.routing);
        k.add(m.tableUsed);
        if (m.tableUsed != 0)
            for (const std::uint32_t w : m.setEntryMask)
                k.add(w);
    }
    k.add(g.inserts.filter.type);
    return k.h;
}

bool EquivalentGroups::inStep(const Instrument& instrument) const
{
    // A group removed or inserted before the last indexed one moves that
    // one; the first and the last indexed groups in place say the list is.
    const auto n = static_cast<std::size_t>(instrument.groupCount());
    if (m_groups.size() > n)
        return false;
    if (m_groups.empty())
        return true;
    const auto last = static_cast<std::int32_t>(m_groups.size() - 1);
    return instrument.group(0) == m_groups.front() && instrument.group(last) == m_groups.back();
}

void EquivalentGroups::clear()
{
    m_buckets.clear();
    m_groups.clear();
    m_hashed = 0;
}

void EquivalentGroups::rebuild(const Instrument& instrument)
{
    clear();
    // Groups after the last one indexed are searched one by one; a rebuild
    // indexes every group but a new one at the end, whose settings may
    // still change.
    for (std::int32_t i = 0; i + 1 < instrument.groupCount(); ++i)
        add(instrument, i);
}

void EquivalentGroups::add(const Instrument& instrument, std::int32_t index)
{
    if (!inStep(instrument))
        rebuild(instrument);
    // Indexes only in order: a group behind unindexed ones waits for them.
    if (index != static_cast<std::int32_t>(m_groups.size()))
        return;
    const Group* g = instrument.group(index);
    if (g == nullptr)
        return;
    m_groups.push_back(g);
}

void EquivalentGroups::hashPending(const Instrument& instrument)
{
    // Hashing waits for the first search that needs the buckets: an import
    // whose searches all end among the probed groups hashes nothing. The
    // groups are read through the instrument, never through a pointer kept
    // since they were added.
    for (; m_hashed < m_groups.size(); ++m_hashed) {
        const Group* g = instrument.group(static_cast<std::int32_t>(m_hashed));
        if (g != m_groups[m_hashed]) {
            rebuild(instrument);
            hashPending(instrument);
            return;
        }
        std::int64_t cell = 0;
        if (tuneCellOf(*g, cell))
            m_buckets[keyOf(settingsKey(*g), cell)].push_back(static_cast<std::int32_t>(m_hashed));
    }
}

std::int32_t EquivalentGroups::find(const Instrument& instrument, const Group& group)
{
    std::int64_t cell = 0;
    if (!tuneCellOf(group, cell))
        return -1;
    // The instrument's first groups are compared before anything else, as
    // the linear walk compares them: when most groups are alike (a kit of
    // equal pads) the answer is among them and the search costs what the
    // walk's does.
    const std::int32_t probed = std::min(instrument.groupCount(), kProbedGroups);
    for (std::int32_t i = 0; i < probed; ++i) {
        const Group* other = instrument.group(i);
        if (other != &group && other != nullptr && group.hasSameSettings(*other))
            return i;
    }
    if (!inStep(instrument))
        rebuild(instrument);
    hashPending(instrument);
    const std::uint64_t settings = settingsKey(group);
    std::int32_t best = -1;
    // A tune within the tolerance lies in the same grid cell or next to it.
    for (const std::int64_t c : {cell - 1, cell, cell + 1}) {
        const auto bucket = m_buckets.find(keyOf(settings, c));
        if (bucket == m_buckets.end())
            continue;
        for (const std::int32_t i : bucket->second) { // ascending
            if (best >= 0 && i >= best)
                break;
            if (i < probed)
                continue;
            const Group* other = instrument.group(i);
            if (other != &group && other != nullptr && group.hasSameSettings(*other)) {
                best = i;
                break;
            }
        }
    }
    if (best >= 0)
        return best;
    for (std::int32_t i = static_cast<std::int32_t>(m_groups.size()); i < instrument.groupCount(); ++i) {
        const Group* other = instrument.group(i);
        if (other != &group && other != nullptr && group.hasSameSettings(*other))
            return i;
    }
    return -1;
}

} // namespace zorvik
