// The setter's cases for the modulation of a group: the internal modulator
// slot and the external modulation slot resolved in each visited group, and
// the automation value.
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/src/ParameterCall.h"
#include "Engine/Parameters/ParameterIds.h"

#include <cmath>

namespace zorvik {

namespace {

using namespace parameters;

/// Route selector of the intensity ids: 0..15 plain, 16..31 the same routes
/// with the pitch snap, 32 and above route 0 with it, negative route 0.
struct RouteChoice {
    // Once chooseRoute has run, this lies within 0..kRoutingEntries - 1, so it can index the
    // routing entries without another check.
    std::int32_t route;
    bool pitchSnap;
};

// Subtracts the snap offset once, then sends whatever is still out of range to route 0. Selector
// 18 becomes route 2 with the snap, 40 becomes 24 and so route 0 with the snap, and -3 becomes
// route 0 without it.
RouteChoice chooseRoute(std::int32_t selector)
{
    RouteChoice c{selector, false};
    if (c.route >= kRoutingEntries) {
        c.pitchSnap = true;
        c.route -= kRoutingEntries;
    }
    if (c.route < 0 || c.route >= kRoutingEntries)
        c.route = 0;
    return c;
}

// A formant shift target is snapped whatever the selector says, a pitch target only when the
// selector asks for it, and other targets take the value as it is. For a pitch route, 0.30 through
// selector 2 is stored as 0.30, through selector 18 as 4/12, about 0.333.
void setRouteIntensity(ModulationRouting& routing, std::int32_t selector, float v)
{
    const RouteChoice c = chooseRoute(selector);
    const RoutingEntry& e = routing.entries[c.route];
    if (e.target == kTargetFormantShift || (c.pitchSnap && e.target == kTargetPitch))
        v = snapToTwelfths(v);
    routing.storeIntensity(c.route, v);
}

/// 0..15, or 0 for anything else.
std::int32_t routeIndex(std::int32_t second)
{
    return second >= 0 && second < kRoutingEntries ? second : 0;
}

/// The target of one route and the group's send counters and the
/// instrument's send modes after it.
void setRouteTarget(ParameterCall& call, ModulationRouting& routing, std::int32_t route)
{
    const std::int16_t target = call.value.low16();
    RoutingEntry& e = routing.entries[route];
    // An unchanged target leaves here, before the bracket is asked for, so repeating a value does
    // not stop processing.
    if (e.target == target)
        return;
    // On a refusal nothing has been written yet, so the old target and its counts still agree;
    // groupWalk then sees the refusal and ends the walk.
    if (!call.suspendOnce()) // the target decides which object the slot holds
        return;
    // The counts are updated from the routing before and after the edit, so the copy has to be
    // taken before the target is overwritten; taken later, both lists would be equal.
    const ModulationRouting before = routing;
    e.target = target;
    call.group->updateSourceUseCounts(before.entries, before.count, routing.entries, routing.count);
    call.ins.updateGroupParameters();
}

/// targetModIdx of a route, when the named slot of the visited group is in
/// use and routes somewhere.
void setRouteTargetModIdx(ParameterCall& call, ModulationRouting& routing, std::int32_t route)
{
    // The value is a slot index used directly in the visited group. It is not matched against the
    // given group's slot the way call.modSlot is.
    const std::int32_t m = call.value.asInt();
    if (m < 0 || m >= Group::kIntMods)
        return; // names no modulator slot
    const InternalModulatorSlot& named = call.group->intMods[m];
    if (named.kind == kModEmpty)
        return;
    bool routes = false;
    // The second bound keeps the scan inside the entry array whatever the count says.
    for (std::int32_t i = 0; i < named.routing.count && i < kRoutingEntries; ++i)
        routes = routes || named.routing.entries[i].target != kTargetNone;
    if (!routes)
        return;
    RoutingEntry& e = routing.entries[route];
    // The bracket is needed only when the index really changes; an equal value falls through and
    // is written again without one.
    if (e.targetModIdx != call.value.low16() && !call.suspendOnce())
        return;
    e.targetModIdx = call.value.low16();
}

// Writes the record of the slot that groupWalk resolved for this group; the object behind it is
// brought up to date afterwards by commonStep. Cases that may need the bracket ask for it before
// their first write, so a refused call leaves the slot as it was.
void setExternalSlot(ParameterCall& call)
{
    ExternalModulationSlot& x = call.group->extMods[call.extSlot];
    const ParameterWord w = call.value;
    switch (call.id) {
    case kExtmodIntensity:
        setRouteIntensity(x.routing, call.second, w.asFloat());
        break;
    case kExtmodSource: {
        // The whole word decides the state, but only its low byte becomes the source: a word of
        // 256 gives state 1 with source 0.
        const std::uint8_t state = w.asInt() != 0 ? 1 : 0;
        if (x.source == w.lowByte() && x.state == state)
            break; // nothing changes: the audio thread may be reading both
        if (!call.suspendOnce())
            return; // a source object may come or go
        x.source = w.lowByte();
        x.state = state;
        break;
    }
    case kExtmodCcNumber:
        // A controller's value is matched against it while the edit lands.
        storeRelaxed(x.ccNumber, w.lowByte());
        break;
    case kExtmodTablePoint:
    case kExtmodTableClearPoint: {
        const std::int32_t p = call.second;
        if (p < 0 || p >= ExternalModulationSlot::kTableEntries)
            return; // names no table point
        // The first edit of a point, set or clear, fills the table with its defaults. Later edits
        // must not do so again, or they would wipe the points already entered.
        if (!x.tableReady)
            x.resetMappingTable(x.source == kSourcePitchBend || x.source == kSourceKeyPos);
        x.tableReady = 1;
        // The mask holds one bit for each point in 32-bit words: point 37 is bit 5 of word 1.
        const std::uint32_t bit = 1u << (p % 32);
        if (call.id == kExtmodTablePoint) {
            float* table = x.mappingTable.values();
            if (!table)
                return; // no memory for the table: the point is not set
            // The value goes in before its mask bit, and the bit is reached only when the table
            // exists, so no point is marked as set without a stored value.
            table[p] = w.asFloat();
            x.setEntryMask[p / 32] |= bit;
        } else {
            // Only the mark is removed here; the number in the table is left alone.
            x.setEntryMask[p / 32] &= ~bit;
        }
        break;
    }
    case kExtmodTarget:
        setRouteTarget(call, x.routing, routeIndex(call.second));
        break;
    case kExtmodTargetModIdx:
        setRouteTargetModIdx(call, x.routing, routeIndex(call.second));
        break;
    case kExtmodDelay:
        x.delay = w.asFloat();
        break;
    case kExtmodTableOn:
        if (x.tableUsed != w.lowByte() && !call.suspendOnce())
            return; // the table copy the voices read is made or freed
        x.tableUsed = w.lowByte();
        break;
    // groupWalk lets this id through to groups that are not selected for edit as well, provided a
    // matching slot is found in them.
    case kExtmodSpare:
        x.editorFlag = w.lowByte();
        break;
    default:
        break;
    }
}

/// A note-value change of a time setting: the same milliseconds in the new
/// note length.
void timeNoteValue(ParameterCall& call, float& field, TempoSync& sync)
{
    const float tempo = call.tempo();
    // The time must be read under the old note value, before setByIndex replaces it. At tempo 120,
    // two quarter notes last 1000 ms; after a change to eighth notes the same 1000 ms is stored as
    // 4.
    const float t = effectiveTime(sync, field, tempo);
    sync.setByIndex(call.value.asInt());
    field = static_cast<float>(sync.notesFromTime(t, tempo));
}

// Writes one setting into the slot resolved for this group. A setting that does not fit the slot's
// kind or envelope type is skipped silently, which matters because the edit-selected groups may
// hold different modulators. The call is not refused by that, so commonStep still runs.
void setInternalSlot(ParameterCall& call)
{
    Group& g = *call.group;
    InternalModulatorSlot& m = g.intMods[call.intSlot];
    EnvelopeSettings& env = m.envelope;
    const ParameterWord w = call.value;
    const float v = w.asFloat();
    const float tempo = call.tempo();
    const bool envelope = m.kind == kModEnvelope;
    const bool ahdsr = envelope && env.type == kEnvelopeAhdsr;
    const bool dbd = envelope && env.type == kEnvelopeDbd;
    const bool lfo = m.kind == kModLfo;
    const bool step = m.kind == kModArpeggiator;
    const bool glide = m.kind == kModGlide;
    // Turns an incoming time into the unit the field is stored in, using that field's own sync
    // setting. Each stage has its own, so the sync passed must belong to the field being written.
    const auto time
        = [tempo](const TempoSync& s, float x) { return static_cast<float>(s.notesFromTime(x, tempo)); };

    // Ids with a field accessor end here, whether or not the slot's kind uses the field, and so
    // never reach the cases or the tempo refresh below.
    if (call.row.field) {
        // A plain float of the slot, where its kind uses it.
        if (float* f = call.row.field(ParameterRecords{.modulator = &m}))
            *f = v;
        return;
    }
    switch (call.id) {
    case kAttack:
        if (ahdsr)
            env.attack = time(env.attackSync, v);
        break;
    case kHold:
        if (ahdsr)
            env.hold = time(env.holdSync, v);
        break;
    case kDecay:
        if (ahdsr)
            env.decay = time(env.decaySync, v);
        break;
    case kRelease:
        if (ahdsr)
            env.release = time(env.releaseSync, v);
        break;
    case kDecay1:
        if (dbd)
            env.decay1 = time(env.decay1Sync, v);
        break;
    case kDecay2:
        if (dbd)
            env.decay2 = time(env.decay2Sync, v);
        break;
    case kGlideCoef:
        if (glide)
            m.coef = time(m.coefSync, v);
        break;
    case kLfoDelay:
        if (lfo)
            m.delay = time(m.delaySync, v);
        break;
    case kIntmodIntensity:
        // The selector is passed unclipped, since routeIndex would turn 16..31 into 0 and lose the
        // pitch snap.
        setRouteIntensity(m.routing, call.second, v);
        break;
    case kIntmodFrequency:
        m.frequency = static_cast<float>(m.frequencySync.notesFromFrequency(v, tempo));
        break;
    case kRoutingBypass:
        m.bypass = w.lowByte();
        break;
    case kRouteTarget:
        // A grain-speed target needs a mode that plays grains.
        if (w.asInt() == kTargetGrainSpeed && g.playback.playbackMode != kModeToneMachine
            && g.playback.playbackMode != kModeTimeMachine && g.playback.playbackMode != kModeTimeMachine2)
            break;
        setRouteTarget(call, m.routing, routeIndex(call.second));
        break;
    case kRouteTargetModIdx:
        setRouteTargetModIdx(call, m.routing, routeIndex(call.second));
        break;
    case kNoteValueFrequency: {
        // As with the times, the frequency is worked out under the old note value first and then
        // expressed in the new one, so the rate is kept while its unit changes.
        const float f = effectiveFrequency(m.frequencySync, m.frequency, tempo);
        m.frequencySync.setByIndex(w.asInt());
        m.frequency = static_cast<float>(m.frequencySync.notesFromFrequency(f, tempo));
        break;
    }
    case kModulatorRetrigger:
        // Only a free-running object that still lacks its record buffer gets
        // one, and only that allocation needs the audio thread stopped.
        if (g.isModulatorIdle(call.intSlot, w.lowByte()) && !call.suspendOnce())
            return;
        g.setModulatorRetrigger(call.intSlot, w.lowByte());
        break;
    case kNoteValueDelay:
        if (lfo)
            timeNoteValue(call, m.delay, m.delaySync);
        break;
    case kLfoType:
        if (lfo) {
            // The bracket is asked for only when the waveform differs, and before the write, so a
            // refusal keeps the old one.
            if (m.waveform != w.asInt() && !call.suspendOnce())
                return;
            m.waveform = w.asInt();
        }
        break;
    case kNoteValueAttack:
        if (ahdsr)
            timeNoteValue(call, env.attack, env.attackSync);
        break;
    case kNoteValueDecay:
        if (ahdsr)
            timeNoteValue(call, env.decay, env.decaySync);
        break;
    case kNoteValueHold:
        if (ahdsr)
            timeNoteValue(call, env.hold, env.holdSync);
        break;
    case kNoteValueRelease:
        if (ahdsr)
            timeNoteValue(call, env.release, env.releaseSync);
        break;
    case kNoteValueDecay1:
        if (dbd)
            timeNoteValue(call, env.decay1, env.decay1Sync);
        break;
    case kNoteValueDecay2:
        if (dbd)
            timeNoteValue(call, env.decay2, env.decay2Sync);
        break;
    case kEnvelopeStageCopy: {
        // The given group and modSlot can be used unchecked here: resolveInternalSlot returns -1
        // without a given group or with a slot out of range, and groupWalk then skips the group.
        const InternalModulatorSlot& source = call.given->intMods[call.modSlot];
        const bool qz5 = envelope && env.type == kEnvelopeQz5;
        // The value word is not used: the curve is copied from the given group's slot. Both ends
        // must be envelopes of the same type, and the given group is left out because it would
        // copy onto itself.
        if (qz5 && call.group != call.given && source.kind == kModEnvelope
            && source.envelope.type == kEnvelopeQz5) {
            env.level = source.envelope.level;
            env.time = source.envelope.time;
            env.slope = source.envelope.slope;
            env.loopEnd = source.envelope.loopEnd;
            env.loopStart = source.envelope.loopStart;
            env.releaseEnd = source.envelope.releaseEnd;
            env.gridSync = source.envelope.gridSync;
        }
        break;
    }
    case kSingleTrigger:
        if (step)
            m.singleTrigger = w.lowByte();
        break;
    case kStep: {
        const std::int32_t s = call.second;
        // A step is written only where the sequence is as long as the given one. If the given slot
        // has 16 steps, a visited slot with 8 keeps its values; the given group itself passes this
        // test by definition.
        if (step && s >= 0 && s < InternalModulatorSlot::kSteps
            && m.numSteps == call.given->intMods[call.modSlot].numSteps)
            m.steps[s] = v;
        break;
    }
    case kNumSteps:
        if (step)
            m.numSteps = w.asInt();
        break;
    case kGlideType:
        if (glide)
            m.glideType = w.asInt();
        break;
    case kNoteValueCoef:
        if (glide)
            timeNoteValue(call, m.coef, m.coefSync);
        break;
    default:
        break;
    }
    // These ids change how a stored value depends on the tempo, so the refresh must follow the
    // writes above. It also runs when the kind check skipped the write, and kIntmodRefresh, which
    // has no case above, does nothing but this.
    switch (call.id) {
    case kNoteValueFrequency:
    case kNoteValueDelay:
    case kNoteValueAttack:
    case kNoteValueDecay:
    case kNoteValueHold:
    case kNoteValueRelease:
    case kNoteValueDecay1:
    case kNoteValueDecay2:
    case kIntmodRefresh:
    case kNoteValueCoef:
        call.engine.updateTempoDependence();
        break;
    default:
        break;
    }
}

} // namespace

// Sends the call to the record it concerns. groupWalk resets both slot numbers for each group and
// resolves at most one, so the order of the two slot tests does not matter.
void setGroupModulationParameter(ParameterCall& call)
{
    if (call.row.family == ParameterFamily::kAutomationValue) {
        // The automation objects of the target follow the panel's change.
        AutomationTable& table
            = call.group ? static_cast<AutomationTable&>(call.group->automation) : call.ins.automation;
        // modSlot is handed on as the caller gave it, without being matched to a slot of the
        // visited group.
        table.applyValue(call.second, 5, call.modSlot, call.value.asFloat());
        return;
    }
    if (call.extSlot >= 0)
        setExternalSlot(call);
    else if (call.intSlot >= 0)
        setInternalSlot(call);
}

// --- Shared helpers -----------------------------------------------------------

std::int32_t noteValueIndex(const TempoSync& sync) noexcept
{
    // Index 0 stands for an unsynced setting, which is why the search below starts at 1.
    if (!sync.synced)
        return 0;
    // Lengths are compared with a small tolerance because they are floats. The first match wins,
    // and a synced length found nowhere in the table is reported as index 5.
    for (std::int32_t i = 1; i < TempoSync::kNoteValues; ++i)
        if (std::fabs(sync.noteLength - TempoSync::kNoteValueLengths[i]) < 1e-6f)
            return i;
    return 5;
}

float effectiveFrequency(const TempoSync& sync, float value, float tempo) noexcept
{
    // An unsynced value is already a frequency and passes unchanged; the tempo and the two bounds
    // matter only for a synced one.
    return sync.synced ? static_cast<float>(sync.frequencyFromNotes(value, tempo, 0.02f, 210.0f)) : value;
}

float effectiveTime(const TempoSync& sync, float value, float tempo) noexcept
{
    // The same rule as for frequencies: only a synced value is converted, and an unsynced one is
    // returned without applying the bounds.
    return sync.synced ? static_cast<float>(sync.timeFromNotes(value, tempo, 0.0f, 25000.0f)) : value;
}

float snapToTwelfths(float v) noexcept
{
    const float scaled = v >= 0.0f ? v * 12.0f + 0.5f : v * 12.0f - 0.5f;
    // Converting NaN, infinity or a number beyond the 32-bit range to an integer is undefined, so
    // such values are returned unsnapped before the cast.
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 2147483520.0f)
        return v;
    const auto n = static_cast<std::int32_t>(scaled);
    return static_cast<float>(n) * (1.0f / 12.0f);
}

} // namespace zorvik
