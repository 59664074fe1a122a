// The setter's cases for the sound of groups and instruments: filter,
// playback mode, insert and send effects, send levels, volume, pan, tune, the
// playing settings and the start criteria.
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/src/ParameterCall.h"

#include <cmath>

namespace zorvik {

namespace {

constexpr bool in(std::int32_t id, std::int32_t lo, std::int32_t hi)
{
    return id >= lo && id <= hi;
}

// --- Filter ------------------------------------------------------------------

/// The field of a filter id, or null when the record's type does not use it.
float* filterField(FilterParameters& f, std::int32_t id)
{
    const std::int32_t t = f.type;
    const bool basic = t != 0 && !(t >= 16 && t <= 18);
    const bool versatile = t == kVersatileFilterSetting;
    const bool equaliser = t >= 16 && t <= 18;
    switch (id) {
    case 2:
        return basic ? &f.cutoff : nullptr;
    case 3:
        return basic ? &f.resonance : nullptr;
    case 5:
        return versatile ? &f.shiftB : nullptr;
    case 6:
        return versatile ? &f.shiftC : nullptr;
    case 7:
        return versatile ? &f.resB : nullptr;
    case 8:
        return versatile ? &f.resC : nullptr;
    case 9:
        return versatile ? &f.typeA : nullptr;
    case 10:
        return versatile ? &f.typeB : nullptr;
    case 11:
        return versatile ? &f.typeC : nullptr;
    case 12:
        return versatile ? &f.bypA : nullptr;
    case 13:
        return versatile ? &f.bypB : nullptr;
    case 14:
        return versatile ? &f.bypC : nullptr;
    case 15:
        return versatile ? &f.gain : nullptr;
    case 18:
        return equaliser ? &f.freq_1 : nullptr;
    case 19:
        return equaliser ? &f.bandWidth_1 : nullptr;
    case 20:
        return equaliser ? &f.gain_1 : nullptr;
    case 21:
        return equaliser ? &f.freq_2 : nullptr;
    case 22:
        return equaliser ? &f.bandWidth_2 : nullptr;
    case 23:
        return equaliser ? &f.gain_2 : nullptr;
    case 24:
        return equaliser ? &f.freq_3 : nullptr;
    case 25:
        return equaliser ? &f.bandWidth_3 : nullptr;
    case 26:
        return equaliser ? &f.gain_3 : nullptr;
    default:
        return nullptr;
    }
}

// --- Insert effects (ids 40..67 and 212..228, the same at both levels) --------

void setInsertEffectValue(GroupEffectParameters& fx, std::int32_t id, float v)
{
    switch (id) {
    case 40:
        fx.distortion.drive = v;
        break;
    case 41:
        fx.distortion.damping = v;
        break;
    case 42:
        fx.distortion.outLevel = v;
        break;
    case 45:
        fx.loFi.bits = v > 15.0f ? 0.0f : v;
        break;
    case 46:
        fx.loFi.downSample = v > 15999.0f ? 0.0f : v;
        break;
    case 47:
        fx.loFi.noiseLevel = v;
        break;
    case 48:
        fx.loFi.noiseColor = v;
        break;
    case 49:
        fx.loFi.outLevel = v;
        break;
    case 52:
        fx.stereo.spread = v;
        break;
    case 53:
        fx.stereo.outLevel = v;
        break;
    case 56:
        fx.inverter.outLevel = v;
        break;
    case 59:
        fx.shaper.shape = v;
        break;
    case 60:
        fx.shaper.outLevel = v;
        break;
    case 63:
        fx.compressor.attack = v;
        break;
    case 64:
        fx.compressor.release = v;
        break;
    case 65:
        fx.compressor.threshold = v;
        break;
    case 66:
        fx.compressor.ratio = v;
        break;
    case 67:
        fx.compressor.outLevel = v;
        break;
    default:
        break;
    }
}

/// True when the id is a bypass switch (the instrument then recomputes its
/// voices' gains).
bool setInsertEffectSwitch(GroupEffectParameters& fx, std::int32_t id, ParameterWord w)
{
    const bool on = w.lowByte() != 0;
    const std::int32_t n = w.asInt();
    switch (id) {
    case 212:
        fx.shaper.bypass = on;
        return true;
    case 213:
        fx.shaper.executionOrder = n;
        break;
    case 214:
        fx.stereo.bypass = on;
        return true;
    case 215:
        fx.stereo.executionOrder = n;
        break;
    case 216:
        fx.distortion.type = n;
        break;
    case 217:
        fx.distortion.bypass = on;
        return true;
    case 218:
        fx.distortion.executionOrder = n;
        break;
    case 219:
        fx.loFi.bypass = on;
        return true;
    case 220:
        fx.loFi.executionOrder = n;
        break;
    case 221:
        fx.compressor.bypass = on;
        return true;
    case 222:
        fx.compressor.stereoLink = on;
        break;
    case 223:
        fx.compressor.model = n;
        break;
    case 224:
        fx.compressor.executionOrder = n;
        break;
    case 225:
        fx.inverter.bypass = on;
        return true;
    case 226:
        fx.inverter.phase = on;
        break;
    case 227:
        fx.inverter.panorama = on;
        break;
    case 228:
        fx.inverter.executionOrder = n;
        break;
    default:
        break;
    }
    return false;
}

// --- Playback mode --------------------------------------------------------------

void prepareTimeMachine2(ParameterCall& call)
{
    if (call.ins.timeMachine2SamplesReady(call.visited))
        return;
    ProcessingSuspension bracket(call.engine);
    if (bracket.ok())
        call.ins.prepareTimeMachine2Samples(call.visited);
}

/// The playback-mode switch of one visited group.
void switchPlaybackMode(ParameterCall& call)
{
    Group& g = *call.group;
    PlaybackRecord& p = g.playback;
    const std::int32_t oldMode = p.playbackMode;
    const std::int32_t newMode = call.value.asInt();
    // Running voices keep their engines through a change of class; a change
    // that reloads the samples or that the slice tables follow ends them.
    if (newMode != oldMode
        && ((oldMode == kModeStreaming) != (newMode == kModeStreaming) || oldMode == kModeSliceMachine
            || newMode == kModeSliceMachine))
        call.suspendOnce();

    const bool grains = newMode == kModeToneMachine || newMode == kModeTimeMachine;
    if ((oldMode == kModeStreaming) != (newMode == kModeStreaming)) {
        // Into or out of streaming: the samples are held in the new form. While
        // the analysis window shows, the reload keeps its own window shut.
        p.playbackMode = newMode;
        call.engine.reloadSamples(call.slot, call.visited, grains && !call.cancelled);
        p.playbackMode = oldMode;
    }
    if (grains && !call.cancelled) {
        // The grain modes play from the samples' period markers; Cancel keeps
        // this group and the later ones in their old mode.
        if (!call.engine.analyzeSamples(
                call.slot, call.visited, call.selectedCount, call.analysed, call.window.get()))
            call.cancelled = true;
        ++call.analysed;
    }

    p.playbackMode = newMode;
    call.engine.withBlocksHeld([&] { g.rebuildModulationRouting(true, true, true, true, true); });
    if (call.cancelled) {
        p.playbackMode = oldMode;
        if (oldMode == kModeStreaming)
            call.engine.reloadSamples(call.slot, call.visited, false);
    }

    const auto applyTimeMachine2 = [&](std::int32_t mode) {
        if (mode == kModeTimeMachine2)
            prepareTimeMachine2(call);
    };
    if (p.playbackMode == kModeSliceMachine) {
        if (call.engine.groupSliceState(call.slot, call.visited) == 2) {
            const std::int32_t zone = call.engine.onlyZoneOfGroup(call.slot, call.visited);
            if (zone < 0) {
                p.playbackMode = oldMode; // refused: several zones, one without slices
                applyTimeMachine2(oldMode);
            } else {
                call.slice.pending = true;
                call.slice.zone = zone;
                call.slice.reload = oldMode == kModeStreaming;
            }
        }
    } else {
        applyTimeMachine2(p.playbackMode);
    }
}

/// Ids 30..36 and 189..196 on the visited group's playback record.
void setPlaybackParameter(ParameterCall& call)
{
    Group& g = *call.group;
    PlaybackRecord& p = g.playback;
    const std::int32_t mode = p.playbackMode;
    const bool grains = mode == kModeToneMachine || mode == kModeTimeMachine;
    const float v = call.value.asFloat();
    switch (call.id) {
    case 30:
        if (grains)
            p.smooth = v;
        break;
    case 31:
        if (grains)
            p.formantShift = v;
        break;
    case 32:
        if (grains || mode == kModeSliceMachine || mode == kModeTimeMachine2) {
            // A speed setting without a scale has no note count to give:
            // an unsynced speed is kept as given, a synced one as it was.
            if (p.noteValue_speed.scale >= 1e-9f)
                p.speed = static_cast<float>(p.noteValue_speed.notesFromScaledRate(v, call.tempo()));
            else if (!p.noteValue_speed.synced)
                p.speed = v;
        }
        break;
    case 33:
        if (grains)
            p.grainLength = v;
        break;
    case 34:
        if (mode == kModeSliceMachine)
            p.sliceAttack = v;
        break;
    case 35:
        if (mode == kModeSliceMachine)
            p.sliceRelease = v;
        break;
    case 36:
        if (mode == kModeTimeMachine2 && std::isfinite(v) && std::fabs(v) < 2147483520.0f)
            p.transientSize = static_cast<std::int32_t>(v);
        break;
    case 189:
        switchPlaybackMode(call);
        break;
    case 190:
        p.hiQuality = call.value.lowByte();
        break;
    case 191:
        p.dcFilter = call.value.lowByte();
        break;
    case 192:
        p.retrigger = call.value.lowByte();
        break;
    case 193: {
        const float tempo = call.tempo();
        const TempoSync& sync = p.noteValue_speed;
        const float rate = sync.synced && sync.scale >= 1e-9f
            ? static_cast<float>(sync.scaledRateFromNotes(p.speed, tempo, 0.125f, 8.0f))
            : p.speed;
        p.noteValue_speed.setByIndex(call.value.asInt());
        // Without a scale there is no note count: the speed is kept.
        if (p.noteValue_speed.scale >= 1e-9f)
            p.speed = static_cast<float>(p.noteValue_speed.notesFromScaledRate(rate, tempo));
        call.engine.updateTempoDependence();
        break;
    }
    case 194:
        p.sliceAutoPlay = call.value.lowByte();
        break;
    case 195:
        p.analysisGrainSize = call.value.asInt();
        if (mode == kModeTimeMachine2)
            prepareTimeMachine2(call);
        break;
    case 196:
        p.transientCopy = call.value.lowByte();
        break;
    default:
        break;
    }
}

// --- Start criteria ----------------------------------------------------------------

void setStartCriterion(ParameterCall& call)
{
    const std::int32_t k = call.second;
    if (k < 0 || k >= Group::kStartCriteria)
        return; // names no criterion
    Group& g = *call.group;
    // The note handler's key index is built from the criteria: the edit is
    // made in the call's bracket, whose end rebuilds it.
    call.suspendOnce();
    GroupStartCriterion& c = g.startCriteria[k];
    const std::int32_t n = call.value.asInt();
    switch (call.id) {
    case 199:
        c.mode = n;
        g.compactSlotList();
        break;
    case 200:
        c.key_min = n;
        break;
    case 201:
        c.key_max = n;
        break;
    case 202:
        c.controller = n;
        break;
    case 203:
        c.cc_min = n;
        break;
    case 204:
        c.cc_max = n;
        break;
    case 205:
        if (c.mode == GroupStartCriterion::kRoundRobin)
            c.cycleClass = n;
        break;
    case 206:
        c.sliceZoneIdx = n;
        break;
    case 207:
        c.sliceZoneSliceIdx = n;
        break;
    case 208:
        c.sequencerOnly = call.value.lowByte();
        break;
    case 209:
        c.nextCriteria = n;
        break;
    default:
        break;
    }
}

} // namespace

void setGroupSoundParameter(ParameterCall& call)
{
    Group& g = *call.group;
    const std::int32_t id = call.id;
    const ParameterWord w = call.value;
    if (in(id, 2, 27)) {
        if (float* f = filterField(g.inserts.filter, id))
            *f = w.asFloat();
    } else if (in(id, 30, 36) || in(id, 189, 196)) {
        setPlaybackParameter(call);
    } else if (in(id, 40, 67)) {
        setInsertEffectValue(g.inserts, id, w.asFloat());
    } else if (in(id, 109, 113)) {
        static constexpr int kSendOfId[] = {SendLevels::kChorus, SendLevels::kFlanger, SendLevels::kPhaser,
            SendLevels::kReverb, SendLevels::kDelay};
        g.sendLevels.level[kSendOfId[id - 109]] = w.asFloat();
    } else if (in(id, 116, 118)) {
        (id == 116 ? g.volume : id == 117 ? g.pan : g.tune) = w.asFloat();
        call.engine.refreshVoiceGains(call.slot, call.visited, -1);
    } else if (in(id, 166, 176)) {
        const std::uint8_t b = w.lowByte();
        switch (id) {
        case 166:
            g.reverse = b;
            break;
        case 167:
            g.output = static_cast<std::int8_t>(b);
            break;
        case 171:
            g.voiceGroup = w.asInt();
            break;
        case 172:
            g.midiChannel = static_cast<std::int8_t>(b);
            break;
        case 173:
            g.keyTracking = b;
            break;
        case 174:
            g.releaseTrigger = b;
            break;
        case 175:
            g.rlsTrigCounter = w.asInt();
            break;
        case 176:
            g.releaseTriggerNoteMonophonic = b;
            break;
        default:
            break;
        }
    } else if (id == 184) {
        g.inserts.filter.type = w.asInt();
        g.rebuildModulationRouting(true, true, true, true, true);
    } else if (id == 185) {
        g.inserts.filter.bypass = w.lowByte() != 0;
    } else if (id == 186) {
        g.inserts.filter.executionOrder = w.asInt();
    } else if (in(id, 199, 209)) {
        setStartCriterion(call);
    } else if (in(id, 212, 228)) {
        setInsertEffectSwitch(g.inserts, id, w);
    }
}

void setInstrumentSoundParameter(ParameterCall& call)
{
    Instrument& ins = call.ins;
    SamplerEngine& engine = call.engine;
    const std::int32_t id = call.id;
    const ParameterWord w = call.value;
    const float v = w.asFloat();
    const float tempo = call.tempo();
    InstrumentSendSettings& s = ins.sendSettings;
    const auto frequencyNoteValue = [&](float& speed, TempoSync& sync) {
        const float f = effectiveFrequency(sync, speed, tempo);
        sync.setByIndex(w.asInt());
        speed = static_cast<float>(sync.notesFromFrequency(f, tempo));
        engine.updateTempoDependence();
    };

    if (in(id, 2, 27)) {
        if (float* f = filterField(ins.inserts.filter.filter, id))
            *f = v;
    } else if (in(id, 40, 67)) {
        setInsertEffectValue(ins.inserts, id, v);
    } else if (in(id, 72, 105)) {
        switch (id) {
        case 72:
            s.chorus.depth = v;
            break;
        case 73:
            s.chorus.speed = static_cast<float>(s.chorus.sync.notesFromFrequency(v, tempo));
            break;
        case 74:
            s.chorus.phase = v;
            break;
        case 75:
            s.chorus.returnLevel = v;
            break;
        case 78:
            s.flanger.depth = v;
            break;
        case 79:
            s.flanger.speed = static_cast<float>(s.flanger.sync.notesFromFrequency(v, tempo));
            break;
        case 80:
            s.flanger.phase = v;
            break;
        case 81:
            s.flanger.feedback = v;
            break;
        case 82:
            s.flanger.color = v;
            break;
        case 83:
            s.flanger.returnLevel = v;
            break;
        case 86:
            s.phaser.depth = v;
            break;
        case 87:
            s.phaser.speed = static_cast<float>(s.phaser.sync.notesFromFrequency(v, tempo));
            break;
        case 88:
            s.phaser.phase = v;
            break;
        case 89:
            s.phaser.feedback = v;
            break;
        case 90:
            s.phaser.returnLevel = v;
            break;
        case 93:
            s.reverb.preDelay = v;
            break;
        case 94:
            s.reverb.roomsize = v;
            break;
        case 95:
            s.reverb.color = v;
            break;
        case 96:
            s.reverb.stereo = v;
            break;
        case 97:
            s.reverb.filter = v;
            break;
        case 98:
            s.reverb.returnLevel = v;
            break;
        case 101:
            s.delay.time = static_cast<float>(s.delay.sync.notesFromTime(v, tempo));
            break;
        case 102:
            s.delay.damping = v;
            break;
        case 103:
            s.delay.panning = v;
            break;
        case 104:
            s.delay.feedback = v;
            break;
        case 105:
            s.delay.returnLevel = v;
            break;
        default:
            break;
        }
    } else if (in(id, 116, 118)) {
        (id == 116 ? ins.masterVolume : id == 117 ? ins.masterPan : ins.masterTune) = v;
        engine.refreshVoiceGains(call.slot, -1, -1);
    } else if (in(id, 167, 172)) {
        const std::uint8_t b = w.lowByte();
        switch (id) {
        case 167:
            ins.output = static_cast<std::int8_t>(b);
            break;
        case 168: {
            // The key index is rebuilt at the bracket's end.
            ProcessingSuspension bracket(engine);
            if (bracket.ok())
                ins.transpose = static_cast<std::int8_t>(b);
            break;
        }
        case 169:
            ins.lowKey = b;
            break;
        case 170:
            ins.highKey = b;
            break;
        case 172:
            ins.midiChannel = static_cast<std::int8_t>(b);
            break;
        default:
            break;
        }
    } else if (id == 184) {
        ins.inserts.filter.filter.type = w.asInt();
    } else if (id == 185) {
        ins.inserts.filter.bypass = w.lowByte() != 0;
        ins.inserts.filter.filter.bypass = w.lowByte() != 0;
        engine.refreshVoiceGains(call.slot, -1, -1);
    } else if (in(id, 212, 228)) {
        if (setInsertEffectSwitch(ins.inserts, id, w))
            engine.refreshVoiceGains(call.slot, -1, -1);
    } else if (in(id, 231, 239)) {
        switch (id) {
        case 231:
            s.chorus.bypass = w.lowByte() != 0;
            break;
        case 232:
            s.flanger.bypass = w.lowByte() != 0;
            break;
        case 233:
            s.phaser.bypass = w.lowByte() != 0;
            break;
        case 234:
            s.delay.bypass = w.lowByte() != 0;
            break;
        case 235:
            s.reverb.bypass = w.lowByte() != 0;
            break;
        case 236:
            frequencyNoteValue(s.chorus.speed, s.chorus.sync);
            break;
        case 237:
            frequencyNoteValue(s.flanger.speed, s.flanger.sync);
            break;
        case 238:
            frequencyNoteValue(s.phaser.speed, s.phaser.sync);
            break;
        case 239: {
            const float t = effectiveTime(s.delay.sync, s.delay.time, tempo);
            s.delay.sync.setByIndex(w.asInt());
            s.delay.time = static_cast<float>(s.delay.sync.notesFromTime(t, tempo));
            engine.updateTempoDependence();
            break;
        }
        default:
            break;
        }
    } else if (id == 277) {
        setGroupModulationParameter(call); // the instrument's automation table
    }
}

} // namespace zorvik
