// The setter's cases for the modulation of a group: the internal modulator
// slot and the external modulation slot resolved in each visited group, and
// the automation value.
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/src/ParameterCall.h"

#include <cmath>
#include <cstring>

namespace zorvik {

namespace {

constexpr bool in(std::int32_t id, std::int32_t lo, std::int32_t hi) { return id >= lo && id <= hi; }

/// Route selector of the intensity ids: 0..15 plain, 16..31 the same routes
/// with the pitch snap, 32 and above route 0 with it, negative route 0.
struct RouteChoice {
    std::int32_t route;
    bool pitchSnap;
};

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

void setRouteIntensity(ModulationRouting& routing, std::int32_t selector, float v)
{
    const RouteChoice c = chooseRoute(selector);
    RoutingEntry& e = routing.entries[c.route];
    if (e.target == kTargetFormantShift || (c.pitchSnap && e.target == kTargetPitch))
        v = snapToTwelfths(v);
    e.intensity = v;
}

/// 0..15, or 0 for anything else.
std::int32_t routeIndex(std::int32_t second) { return second >= 0 && second < kRoutingEntries ? second : 0; }

/// The target of one route and the group's send counters and the
/// instrument's send modes after it.
void setRouteTarget(ParameterCall& call, ModulationRouting& routing, std::int32_t route)
{
    const std::int16_t target = call.value.low16();
    RoutingEntry& e = routing.entries[route];
    if (e.target == target)
        return;
    call.suspendOnce(); // the target decides which object the slot holds
    const ModulationRouting before = routing;
    e.target = target;
    call.group->updateSourceUseCounts(before.entries, before.count, routing.entries, routing.count);
    call.ins.updateGroupParameters();
}

/// targetModIdx of a route, when the named slot of the visited group is in
/// use and routes somewhere.
void setRouteTargetModIdx(ParameterCall& call, ModulationRouting& routing, std::int32_t route)
{
    const std::int32_t m = call.value.asInt();
    if (m < 0 || m >= Group::kIntMods)
        return; // names no modulator slot
    const InternalModulatorSlot& named = call.group->intMods[m];
    if (named.kind == kModEmpty)
        return;
    bool routes = false;
    for (std::int32_t i = 0; i < named.routing.count && i < kRoutingEntries; ++i)
        routes = routes || named.routing.entries[i].target != kTargetNone;
    if (!routes)
        return;
    RoutingEntry& e = routing.entries[route];
    if (e.targetModIdx != call.value.low16())
        call.suspendOnce();
    e.targetModIdx = call.value.low16();
}

void setExternalSlot(ParameterCall& call)
{
    ExternalModulationSlot& x = call.group->extMods[call.extSlot];
    const ParameterWord w = call.value;
    switch (call.id) {
    case 158: setRouteIntensity(x.routing, call.second, w.asFloat()); break;
    case 267: {
        const std::uint8_t state = w.asInt() != 0 ? 1 : 0;
        if (x.source != w.lowByte() || x.state != state)
            call.suspendOnce(); // a source object may come or go
        x.source = w.lowByte();
        x.state = state;
        break;
    }
    case 268: x.ccNumber = w.lowByte(); break;
    case 269:
    case 270: {
        const std::int32_t p = call.second;
        if (p < 0 || p >= ExternalModulationSlot::kTableEntries)
            return; // names no table point
        if (!x.tableReady)
            x.resetMappingTable(x.source == kSourcePitchBend || x.source == kSourceKeyPos);
        x.tableReady = 1;
        const std::uint32_t bit = 1u << (p % 32);
        if (call.id == 269) {
            x.mappingTable[p] = w.asFloat();
            x.setEntryMask[p / 32] |= bit;
        } else {
            x.setEntryMask[p / 32] &= ~bit;
        }
        break;
    }
    case 271: setRouteTarget(call, x.routing, routeIndex(call.second)); break;
    case 272: setRouteTargetModIdx(call, x.routing, routeIndex(call.second)); break;
    case 273: x.delay = w.asFloat(); break;
    case 274:
        if (x.tableUsed != w.lowByte())
            call.suspendOnce(); // the table copy the voices read is made or freed
        x.tableUsed = w.lowByte();
        break;
    case 275: x.editorFlag = w.lowByte(); break;
    default: break;
    }
}

/// A note-value change of a time setting: the same milliseconds in the new
/// note length.
void timeNoteValue(ParameterCall& call, float& field, TempoSync& sync)
{
    const float tempo = call.tempo();
    const float t = effectiveTime(sync, field, tempo);
    sync.setByIndex(call.value.asInt());
    field = static_cast<float>(sync.notesFromTime(t, tempo));
}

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
    const bool multiWave = lfo && m.waveform == 5;
    const bool follower = m.kind == kModEnvFollow;
    const bool step = m.kind == kModArpeggiator;
    const bool glide = m.kind == kModGlide;
    const auto time = [tempo](const TempoSync& s, float x) { return static_cast<float>(s.notesFromTime(x, tempo)); };

    switch (call.id) {
    case 122: if (ahdsr) env.atkCurving = v; break;
    case 123: if (ahdsr) env.attack = time(env.attackSync, v); break;
    case 124: if (ahdsr) env.hold = time(env.holdSync, v); break;
    case 125: if (ahdsr) env.decay = time(env.decaySync, v); break;
    case 126: if (ahdsr) env.sustain = v; break;
    case 127: if (ahdsr) env.release = time(env.releaseSync, v); break;
    case 130: if (dbd) env.decay1 = time(env.decay1Sync, v); break;
    case 131: if (dbd) env.breakLevel = v; break;
    case 132: if (dbd) env.decay2 = time(env.decay2Sync, v); break;
    case 135: if (glide) m.coef = time(m.coefSync, v); break;
    case 138: if (lfo) m.delay = time(m.delaySync, v); break;
    case 139: if (multiWave) m.levelSine = v; break;
    case 140: if (multiWave) m.levelRectangle = v; break;
    case 141: if (multiWave) m.levelTriangle = v; break;
    case 142: if (multiWave) m.levelSawtooth = v; break;
    case 143: if (multiWave) m.levelRandom = v; break;
    case 146: if (follower) m.followerAttack = v; break;
    case 147: if (follower) m.followerDecay = v; break;
    case 148: if (follower) m.gain = v; break;
    case 149: if (follower) m.adaptionSpeed = v; break;
    case 152: setRouteIntensity(m.routing, call.second, v); break;
    case 153: m.frequency = static_cast<float>(m.frequencySync.notesFromFrequency(v, tempo)); break;
    case 154: m.pulseWidth = v; break;
    case 244: m.bypass = w.lowByte(); break;
    case 245:
        // A grain-speed target needs a mode that plays grains.
        if (w.asInt() == kTargetGrainSpeed && g.playback.playbackMode != kModeToneMachine &&
            g.playback.playbackMode != kModeTimeMachine && g.playback.playbackMode != kModeTimeMachine2)
            break;
        setRouteTarget(call, m.routing, routeIndex(call.second));
        break;
    case 246: setRouteTargetModIdx(call, m.routing, routeIndex(call.second)); break;
    case 247: {
        const float f = effectiveFrequency(m.frequencySync, m.frequency, tempo);
        m.frequencySync.setByIndex(w.asInt());
        m.frequency = static_cast<float>(m.frequencySync.notesFromFrequency(f, tempo));
        break;
    }
    case 248:
        // Only a free-running object that still lacks its record buffer gets
        // one, and only that allocation needs the audio thread stopped.
        if (g.isModulatorIdle(call.intSlot, w.lowByte()))
            call.suspendOnce();
        g.setModulatorRetrigger(call.intSlot, w.lowByte());
        break;
    case 250: if (lfo) timeNoteValue(call, m.delay, m.delaySync); break;
    case 251:
        if (lfo) {
            if (m.waveform != w.asInt())
                call.suspendOnce();
            m.waveform = w.asInt();
        }
        break;
    case 252: if (ahdsr) timeNoteValue(call, env.attack, env.attackSync); break;
    case 253: if (ahdsr) timeNoteValue(call, env.decay, env.decaySync); break;
    case 254: if (ahdsr) timeNoteValue(call, env.hold, env.holdSync); break;
    case 255: if (ahdsr) timeNoteValue(call, env.release, env.releaseSync); break;
    case 256: if (dbd) timeNoteValue(call, env.decay1, env.decay1Sync); break;
    case 257: if (dbd) timeNoteValue(call, env.decay2, env.decay2Sync); break;
    case 258: {
        const InternalModulatorSlot& source = call.given->intMods[call.modSlot];
        const bool qz5 = envelope && env.type == kEnvelopeQz5;
        if (qz5 && call.group != call.given && source.kind == kModEnvelope && source.envelope.type == kEnvelopeQz5) {
            std::memcpy(env.level, source.envelope.level, sizeof env.level);
            std::memcpy(env.time, source.envelope.time, sizeof env.time);
            std::memcpy(env.slope, source.envelope.slope, sizeof env.slope);
            env.loopEnd = source.envelope.loopEnd;
            env.loopStart = source.envelope.loopStart;
            env.releaseEnd = source.envelope.releaseEnd;
            env.gridSync = source.envelope.gridSync;
        }
        break;
    }
    case 260: if (step) m.singleTrigger = w.lowByte(); break;
    case 261: {
        const std::int32_t s = call.second;
        if (step && s >= 0 && s < InternalModulatorSlot::kSteps &&
            m.numSteps == call.given->intMods[call.modSlot].numSteps)
            m.steps[s] = v;
        break;
    }
    case 262: if (step) m.numSteps = w.asInt(); break;
    case 263: if (glide) m.glideType = w.asInt(); break;
    case 264: if (glide) timeNoteValue(call, m.coef, m.coefSync); break;
    default: break;
    }
    if (call.id == 247 || call.id == 250 || in(call.id, 252, 257) || call.id == 259 || call.id == 264)
        call.engine.updateTempoDependence();
}

} // namespace

void setGroupModulationParameter(ParameterCall& call)
{
    if (call.id == 277) {
        // The automation objects of the target follow the panel's change.
        AutomationTable& table = call.group ? static_cast<AutomationTable&>(call.group->automation) : call.ins.automation;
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
    if (!sync.synced)
        return 0;
    for (std::int32_t i = 1; i < TempoSync::kNoteValues; ++i)
        if (std::fabs(sync.noteLength - TempoSync::kNoteValueLengths[i]) < 1e-6f)
            return i;
    return 5;
}

float effectiveFrequency(const TempoSync& sync, float value, float tempo) noexcept
{
    return sync.synced ? static_cast<float>(sync.frequencyFromNotes(value, tempo, 0.02f, 210.0f)) : value;
}

float effectiveTime(const TempoSync& sync, float value, float tempo) noexcept
{
    return sync.synced ? static_cast<float>(sync.timeFromNotes(value, tempo, 0.0f, 25000.0f)) : value;
}

float snapToTwelfths(float v) noexcept
{
    const float scaled = v >= 0.0f ? v * 12.0f + 0.5f : v * 12.0f - 0.5f;
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 2147483520.0f)
        return v;
    const auto n = static_cast<std::int32_t>(scaled);
    return static_cast<float>(n) * (1.0f / 12.0f);
}

} // namespace zorvik
