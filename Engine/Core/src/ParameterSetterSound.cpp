// The setter's cases for the sound of groups and instruments: filter,
// playback mode, insert and send effects, send levels, volume, pan, tune, the
// playing settings and the start criteria.
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/src/ParameterCall.h"
#include "Engine/Parameters/ParameterIds.h"

#include <cmath>

namespace zorvik {

namespace {

using namespace parameters;
using F = ParameterFamily;

// --- Insert effects (ids 40..67 and 212..228, the same at both levels) --------

void setInsertEffectValue(GroupEffectParameters& fx, std::int32_t id, float v)
{
    // The value goes into the record whether or not the effect is bypassed, so a setting made
    // while it is off is there when it is switched on. An id without a case changes nothing.
    switch (id) {
    case kDrive:
        fx.distortion.drive = v;
        break;
    case kDamping:
        fx.distortion.damping = v;
        break;
    case kDistOutput:
        fx.distortion.outLevel = v;
        break;
    case kBits:
        // Depths above 15 are stored as 0, while 15 itself is kept: 12 stays 12 and 16 becomes 0.
        fx.loFi.bits = v > 15.0f ? 0.0f : v;
        break;
    case kLoFiFrequency:
        // The same folding at the top of the range: 15999 is kept and 16000 is stored as 0.
        fx.loFi.downSample = v > 15999.0f ? 0.0f : v;
        break;
    case kNoiseLevel:
        fx.loFi.noiseLevel = v;
        break;
    case kNoiseColor:
        fx.loFi.noiseColor = v;
        break;
    case kLoFiOutput:
        fx.loFi.outLevel = v;
        break;
    case kStereo:
        fx.stereo.spread = v;
        break;
    case kStereoOutput:
        fx.stereo.outLevel = v;
        break;
    case kInverterOutput:
        fx.inverter.outLevel = v;
        break;
    case kShape:
        fx.shaper.shape = v;
        break;
    case kWaveshaperOutput:
        fx.shaper.outLevel = v;
        break;
    case kCompAttack:
        fx.compressor.attack = v;
        break;
    case kCompDecay:
        fx.compressor.release = v;
        break;
    case kThreshold:
        fx.compressor.threshold = v;
        break;
    case kRatio:
        fx.compressor.ratio = v;
        break;
    case kCompressorOutput:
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
    // The word is read both ways before the case is known. Switches take the low byte, where any
    // nonzero value means on; types, models and execution orders take the whole integer.
    const bool on = w.lowByte() != 0;
    const std::int32_t n = w.asInt();
    switch (id) {
    case kShaperBypass:
        fx.shaper.bypass = on;
        return true;
    case kShaperExecutionOrder:
        fx.shaper.executionOrder = n;
        break;
    case kStereoBypass:
        fx.stereo.bypass = on;
        return true;
    case kStereoExecutionOrder:
        fx.stereo.executionOrder = n;
        break;
    case kDistortionType:
        fx.distortion.type = n;
        break;
    case kDistortionBypass:
        fx.distortion.bypass = on;
        return true;
    case kDistortionExecutionOrder:
        fx.distortion.executionOrder = n;
        break;
    case kLoFiBypass:
        fx.loFi.bypass = on;
        return true;
    case kLoFiExecutionOrder:
        fx.loFi.executionOrder = n;
        break;
    case kCompressorBypass:
        fx.compressor.bypass = on;
        return true;
    case kCompressorStereoLink:
        // An on/off value but not a bypass, so it leaves through the false return and causes no
        // gain refresh. The inverter's phase and panorama do the same.
        fx.compressor.stereoLink = on;
        break;
    case kCompressorModel:
        fx.compressor.model = n;
        break;
    case kCompressorExecutionOrder:
        fx.compressor.executionOrder = n;
        break;
    case kInverterBypass:
        fx.inverter.bypass = on;
        return true;
    case kInverterPhase:
        fx.inverter.phase = on;
        break;
    case kInverterPanorama:
        fx.inverter.panorama = on;
        break;
    case kInverterExecutionOrder:
        fx.inverter.executionOrder = n;
        break;
    default:
        break;
    }
    // Reached by types, models, orders, the switches that are no bypass, and ids without a case.
    return false;
}

// --- Playback mode --------------------------------------------------------------

void prepareTimeMachine2(ParameterCall& call)
{
    // Asked first so that samples which are already prepared cost no suspension of the processing.
    if (call.ins.timeMachine2SamplesReady(call.visited))
        return;
    ProcessingSuspension bracket(call.engine);
    // If the suspension was not obtained nothing is prepared. The function returns nothing, so its
    // callers go on the same way in either case.
    if (bracket.ok())
        call.ins.prepareTimeMachine2Samples(call.visited);
}

/// The playback-mode switch of one visited group.
void switchPlaybackMode(ParameterCall& call)
{
    Group& g = *call.group;
    PlaybackRecord& p = g.playback;
    // Kept apart from the record because p.playbackMode is overwritten below before the switch is
    // certain. The reload, the cancel and the refused slice mode all restore from this copy.
    const std::int32_t oldMode = p.playbackMode;
    const std::int32_t newMode = call.value.asInt();
    // Running voices keep their engines through a change of class; a change
    // that reloads the samples or that the slice tables follow ends them, and
    // waits for the bracket.
    if (newMode != oldMode
        && ((oldMode == kModeStreaming) != (newMode == kModeStreaming) || oldMode == kModeSliceMachine
            || newMode == kModeSliceMachine)
        && !call.suspendOnce())
        return;

    // Judged by the new mode alone. Choosing a grain mode that is already set therefore skips the
    // reload but still runs the analysis below.
    const bool grains = newMode == kModeToneMachine || newMode == kModeTimeMachine;
    if ((oldMode == kModeStreaming) != (newMode == kModeStreaming)) {
        // Into or out of streaming: the samples are held in the new form. While
        // the analysis window shows, the reload keeps its own window shut.
        p.playbackMode = newMode;
        // The reload runs with the new mode in the record, which is put back right after because
        // the analysis can still be cancelled. The last argument is true only when that analysis
        // follows.
        call.engine.reloadSamples(call.slot, call.visited, grains && !call.cancelled);
        p.playbackMode = oldMode;
    }
    // The cancelled flag lives in the call, not in the group, so once one group has set it the
    // groups visited later skip their analysis and are restored further down.
    if (grains && !call.cancelled) {
        // The grain modes play from the samples' period markers; Cancel keeps
        // this group and the later ones in their old mode.
        if (!call.engine.analyzeSamples(
                call.slot, call.visited, call.selectedCount, call.analysed, call.window.get()))
            call.cancelled = true;
        // Counts the cancelled analysis too. The number is handed to the next analyzeSamples
        // together with the count of selected groups.
        ++call.analysed;
    }

    // With a block hung the group keeps its mode (nothing else was changed).
    if (!call.engine.withBlocksHeld([&] {
            // The mode and the routing built for it change inside one held section, so no block
            // runs between the two steps.
            p.playbackMode = newMode;
            g.rebuildModulationRouting(true, true, true, true, true);
        }))
        return;
    if (call.cancelled) {
        p.playbackMode = oldMode;
        // A group that came from streaming had its samples reloaded for the new mode, so they are
        // loaded once more for the old one. The old mode must be back in the record first, as the
        // earlier reload also ran with its target mode in place.
        if (oldMode == kModeStreaming)
            call.engine.reloadSamples(call.slot, call.visited, false);
    }

    // Takes the mode as an argument because the refused slice mode below falls back to the old
    // mode, while the ordinary path passes the one now stored.
    const auto applyTimeMachine2 = [&](std::int32_t mode) {
        if (mode == kModeTimeMachine2)
            prepareTimeMachine2(call);
    };
    // Tests the stored mode, not the requested one. After a cancelled switch from the slice
    // machine to a grain mode, the record says slice machine again and the slice state is checked
    // anew.
    if (p.playbackMode == kModeSliceMachine) {
        // Any other state leaves the group in slice mode with nothing more to do.
        if (call.engine.groupSliceState(call.slot, call.visited) == 2) {
            const std::int32_t zone = call.engine.onlyZoneOfGroup(call.slot, call.visited);
            if (zone < 0) {
                p.playbackMode = oldMode; // refused: several zones, one without slices
                applyTimeMachine2(oldMode);
            } else {
                // The slicing is not done here. The call only notes the zone, and whether the
                // group came from streaming, so that it can be completed afterwards.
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
    // The mode decides which settings are accepted. A value the current mode has no use for is
    // dropped, not stored for later, so the mode has to be set before smooth, formant, grain
    // length or the slice times.
    const std::int32_t mode = p.playbackMode;
    const bool grains = mode == kModeToneMachine || mode == kModeTimeMachine;
    const float v = call.value.asFloat();
    switch (call.id) {
    case kSmooth:
        if (grains)
            p.smooth = v;
        break;
    case kFormant:
        if (grains)
            p.formantShift = v;
        break;
    case kSpeed:
        // The record holds a number of notes while the value arrives as a rate, so it is converted
        // with the current tempo. The lower bound on the scale keeps zero and negative scales away
        // from the conversion.
        if (grains || mode == kModeSliceMachine || mode == kModeTimeMachine2) {
            // A speed setting without a scale has no note count to give:
            // an unsynced speed is kept as given, a synced one as it was.
            if (p.noteValue_speed.scale >= 1e-9f)
                p.speed = static_cast<float>(p.noteValue_speed.notesFromScaledRate(v, call.tempo()));
            else if (!p.noteValue_speed.synced)
                p.speed = v;
        }
        break;
    case kGrainLength:
        if (grains)
            p.grainLength = v;
        break;
    case kSliceAttack:
        if (mode == kModeSliceMachine)
            p.sliceAttack = v;
        break;
    case kSliceRelease:
        if (mode == kModeSliceMachine)
            p.sliceRelease = v;
        break;
    case kTransientSize:
        // Converting a float outside the integer's range is undefined in C++, so NaN, infinities
        // and magnitudes from 2147483520 up are ignored and the old size stays. Other values are
        // cut toward zero: 12.9 gives 12.
        if (mode == kModeTimeMachine2 && std::isfinite(v) && std::fabs(v) < 2147483520.0f)
            p.transientSize = static_cast<std::int32_t>(v);
        break;
    case kPlaybackMode:
        switchPlaybackMode(call);
        break;
    case kHiQuality:
        // The byte is stored as it comes, not reduced to 0 or 1 as the effect bypasses are. The DC
        // filter, retrigger, auto play and transient copy are kept the same way.
        p.hiQuality = call.value.lowByte();
        break;
    case kDcFilter:
        p.dcFilter = call.value.lowByte();
        break;
    case kPlaybackRetrigger:
        p.retrigger = call.value.lowByte();
        break;
    case kNoteValueSpeed: {
        const float tempo = call.tempo();
        const TempoSync& sync = p.noteValue_speed;
        // The rate must be worked out before setByIndex, since sync refers to the very record that
        // call changes. Afterwards the same rate is turned back into notes of the new value, so
        // the speed is carried over and only its note count differs.
        const float rate = sync.synced && sync.scale >= 1e-9f
            ? static_cast<float>(sync.scaledRateFromNotes(p.speed, tempo, 0.125f, 8.0f))
            : p.speed;
        p.noteValue_speed.setByIndex(call.value.asInt());
        // Without a scale there is no note count: the speed is kept.
        if (p.noteValue_speed.scale >= 1e-9f)
            p.speed = static_cast<float>(p.noteValue_speed.notesFromScaledRate(rate, tempo));
        // Called even when the speed was kept, because the note value itself may have changed.
        call.engine.updateTempoDependence();
        break;
    }
    case kSliceAutoPlay:
        p.sliceAutoPlay = call.value.lowByte();
        break;
    case kAnalysisGrainSize:
        // Stored in every mode, but only time machine 2 prepares its samples at once. For another
        // mode the preparation comes when switchPlaybackMode changes the group to time machine 2.
        p.analysisGrainSize = call.value.asInt();
        if (mode == kModeTimeMachine2)
            prepareTimeMachine2(call);
        break;
    case kTransientCopy:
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
    // Checked before the suspension, so an index outside 0 to kStartCriteria - 1 neither reads
    // past the array nor stops the processing.
    if (k < 0 || k >= Group::kStartCriteria)
        return; // names no criterion
    Group& g = *call.group;
    // The note handler's key index is built from the criteria: the edit is
    // made in the call's bracket, whose end rebuilds it.
    if (!call.suspendOnce())
        return;
    GroupStartCriterion& c = g.startCriteria[k];
    const std::int32_t n = call.value.asInt();
    switch (call.id) {
    case kCriterionMode:
        c.mode = n;
        // Runs after the new mode is in the criterion, and only for a change of mode; the other
        // fields leave the list as it is.
        g.compactSlotList();
        break;
    case kCriterionKeyMin:
        c.key_min = n;
        break;
    case kCriterionKeyMax:
        c.key_max = n;
        break;
    case kCriterionController:
        c.controller = n;
        break;
    case kCriterionCcMin:
        c.cc_min = n;
        break;
    case kCriterionCcMax:
        c.cc_max = n;
        break;
    case kCriterionCycleClass:
        // The class is accepted only while the criterion is in round robin, so a caller setting
        // both must send the mode first.
        if (c.mode == GroupStartCriterion::kRoundRobin)
            c.cycleClass = n;
        break;
    case kCriterionSliceZoneIdx:
        c.sliceZoneIdx = n;
        break;
    case kCriterionSliceZoneSliceIdx:
        c.sliceZoneSliceIdx = n;
        break;
    case kCriterionSequencerOnly:
        c.sequencerOnly = call.value.lowByte();
        break;
    case kCriterionNextCriteria:
        c.nextCriteria = n;
        break;
    default:
        break;
    }
}

} // namespace

// Sets one parameter of the visited group, which must not be null. A row with a field function is
// written through it and is then finished; every other row goes by its family to a helper or a
// case below.
void setGroupSoundParameter(ParameterCall& call)
{
    Group& g = *call.group;
    const ParameterRow& row = call.row;
    const std::int32_t id = call.id;
    const ParameterWord w = call.value;
    if (row.field) {
        // A plain float of the group's filter, where its type uses it.
        if (float* f = row.field(ParameterRecords{.filter = &g.inserts.filter}))
            *f = w.asFloat();
        return;
    }
    switch (row.family) {
    case F::kFilter:
        if (id == kFilterType) {
            g.inserts.filter.type = w.asInt();
            // The routing is rebuilt after the new type is stored, so it is made for that filter.
            // Bypass and execution order are stored without a rebuild.
            g.rebuildModulationRouting(true, true, true, true, true);
        } else if (id == kFilterBypass) {
            g.inserts.filter.bypass = w.lowByte() != 0;
        } else if (id == kFilterExecutionOrder) {
            g.inserts.filter.executionOrder = w.asInt();
        }
        break;
    case F::kPlayback:
        setPlaybackParameter(call);
        break;
    case F::kInsertEffect:
        // The row's reading picks the helper, since floats and switches are handled by separate
        // functions. The bypass result is dropped here; the instrument's setter is the one that
        // acts on it.
        if (row.reading == ValueReading::kFloat)
            setInsertEffectValue(g.inserts, id, w.asFloat());
        else
            setInsertEffectSwitch(g.inserts, id, w);
        break;
    case F::kSendLevel:
        // The family guards the index: only ids 109 to 113 carry it, so sendOfLevelId is not asked
        // about any other id.
        g.sendLevels.level[sendOfLevelId(id)] = w.asFloat();
        break;
    case F::kLevel:
        (id == kVolume ? g.volume : id == kPan ? g.pan : g.tune) = w.asFloat();
        // Comes after the write so that the gains are worked out from the new value. The visited
        // group is named here, where the instrument's setter passes -1.
        call.engine.refreshVoiceGains(call.slot, call.visited, -1);
        break;
    case F::kSetting: {
        const std::uint8_t b = w.lowByte();
        switch (id) {
        case kReverse:
            g.reverse = b;
            break;
        case kOutput:
            // The cast makes the byte signed, so 255 is stored as -1. The MIDI channel is treated
            // alike, while the voice group and trigger counter use the whole integer.
            g.output = static_cast<std::int8_t>(b);
            break;
        case kVoiceGroup:
            g.voiceGroup = w.asInt();
            break;
        case kMidiChannel:
            g.midiChannel = static_cast<std::int8_t>(b);
            break;
        case kKeyTracking:
            g.keyTracking = b;
            break;
        case kReleaseTrigger:
            g.releaseTrigger = b;
            break;
        case kRlsTrigCounter:
            g.rlsTrigCounter = w.asInt();
            break;
        case kReleaseTriggerNoteMonophonic:
            g.releaseTriggerNoteMonophonic = b;
            break;
        default:
            break;
        }
        break;
    }
    case F::kStartCriterion:
        setStartCriterion(call);
        break;
    default:
        break;
    }
}

// Sets one parameter of the instrument in three steps: rows with a field function first, then ids
// with a case of their own, and last the insert effects by family. Each step returns when it has
// handled the id, so the insert effects see only what the switch left over.
void setInstrumentSoundParameter(ParameterCall& call)
{
    Instrument& ins = call.ins;
    SamplerEngine& engine = call.engine;
    const ParameterRow& row = call.row;
    const std::int32_t id = call.id;
    const ParameterWord w = call.value;
    const float v = w.asFloat();
    const float tempo = call.tempo();
    InstrumentSendSettings& s = ins.sendSettings;
    // Changes a note value while keeping the frequency. The frequency is read under the old sync,
    // then the sync is replaced, then the speed is rewritten in the new unit; reading it after
    // setByIndex would mix the old count with the new note value.
    const auto frequencyNoteValue = [&](float& speed, TempoSync& sync) {
        const float f = effectiveFrequency(sync, speed, tempo);
        sync.setByIndex(w.asInt());
        speed = static_cast<float>(sync.notesFromFrequency(f, tempo));
        engine.updateTempoDependence();
    };

    if (row.field) {
        // A plain float of the filter effect's filter or of a send effect.
        if (float* f = row.field(ParameterRecords{.filter = &ins.inserts.filter.filter, .sends = &s}))
            *f = v;
        return;
    }
    switch (id) {
    case kChSpeed:
        // The value arrives as a frequency but is kept as a note count, which is why the speeds
        // have a case here and no field in the table. The delay does the same with a time.
        s.chorus.speed = static_cast<float>(s.chorus.sync.notesFromFrequency(v, tempo));
        return;
    case kFlSpeed:
        s.flanger.speed = static_cast<float>(s.flanger.sync.notesFromFrequency(v, tempo));
        return;
    case kPhSpeed:
        s.phaser.speed = static_cast<float>(s.phaser.sync.notesFromFrequency(v, tempo));
        return;
    case kDlTime:
        s.delay.time = static_cast<float>(s.delay.sync.notesFromTime(v, tempo));
        return;
    case kVolume:
    case kPan:
    case kTune:
        (id == kVolume ? ins.masterVolume : id == kPan ? ins.masterPan : ins.masterTune) = v;
        // Passes -1 in the place of the group, because master volume, pan and tune belong to no
        // single group.
        engine.refreshVoiceGains(call.slot, -1, -1);
        return;
    case kOutput:
        ins.output = static_cast<std::int8_t>(w.lowByte());
        return;
    case kTranspose: {
        // The key index is rebuilt at the bracket's end.
        ProcessingSuspension bracket(engine);
        // Without the suspension the old transposition stays. The bracket closes on return, after
        // the write, so the rebuilt index already uses the new value.
        if (bracket.ok())
            ins.transpose = static_cast<std::int8_t>(w.lowByte());
        return;
    }
    case kLowKey:
        ins.lowKey = w.lowByte();
        return;
    case kHighKey:
        ins.highKey = w.lowByte();
        return;
    case kMidiChannel:
        ins.midiChannel = static_cast<std::int8_t>(w.lowByte());
        return;
    case kFilterType:
        ins.inserts.filter.filter.type = w.asInt();
        return;
    case kFilterBypass:
        // The effect and the filter inside it each have a bypass flag. Both are written from the
        // same byte so that they agree before the gains are refreshed.
        ins.inserts.filter.bypass = w.lowByte() != 0;
        ins.inserts.filter.filter.bypass = w.lowByte() != 0;
        engine.refreshVoiceGains(call.slot, -1, -1);
        return;
    case kChorusBypass:
        // Send effect bypasses are only stored; unlike the filter and insert effect bypasses they
        // ask for no gain refresh.
        s.chorus.bypass = w.lowByte() != 0;
        return;
    case kFlangerBypass:
        s.flanger.bypass = w.lowByte() != 0;
        return;
    case kPhaserBypass:
        s.phaser.bypass = w.lowByte() != 0;
        return;
    case kDelayBypass:
        s.delay.bypass = w.lowByte() != 0;
        return;
    case kReverbBypass:
        s.reverb.bypass = w.lowByte() != 0;
        return;
    case kChorusNoteValueSpeed:
        frequencyNoteValue(s.chorus.speed, s.chorus.sync);
        return;
    case kFlangerNoteValueSpeed:
        frequencyNoteValue(s.flanger.speed, s.flanger.sync);
        return;
    case kPhaserNoteValueSpeed:
        frequencyNoteValue(s.phaser.speed, s.phaser.sync);
        return;
    case kDelayNoteValueTime: {
        // The same order as for the speeds, with a time in place of a frequency: read under the
        // old note value, switch, then convert back.
        const float t = effectiveTime(s.delay.sync, s.delay.time, tempo);
        s.delay.sync.setByIndex(w.asInt());
        s.delay.time = static_cast<float>(s.delay.sync.notesFromTime(t, tempo));
        engine.updateTempoDependence();
        return;
    }
    case kAutomationValue:
        setGroupModulationParameter(call); // the instrument's automation table
        return;
    default:
        break;
    }
    if (row.family == F::kInsertEffect) {
        // Float values are only stored. A switch refreshes the instrument's gains when the helper
        // reports a bypass, so changing a type, model or execution order does not.
        if (row.reading == ValueReading::kFloat)
            setInsertEffectValue(ins.inserts, id, v);
        else if (setInsertEffectSwitch(ins.inserts, id, w))
            engine.refreshVoiceGains(call.slot, -1, -1);
    }
}

} // namespace zorvik
