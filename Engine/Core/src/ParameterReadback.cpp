// SamplerEngine::getParameter: the current value of a numbered parameter of
// one instrument, group or modulation slot, raw, as a control position or as
// display text.
#include "Engine/Base/String.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/src/ParameterCall.h"
#include "Engine/Parameters/ParameterIds.h"

#include <cstdio>
#include <cstring>

namespace zorvik {

namespace {

using namespace parameters;
using F = ParameterFamily;

/// How mode 2 turns a stored value back into the parameter's unit.
enum class Unit { kPlain, kTime, kFrequency, kScaledRate };
/// Where mode 3 takes its text from.
enum class Text { kCurve, kNumber, kOff, kMono };

/// One answered continuous parameter (ids 2..158).
struct Continuous {
    // Stays false when the parameter does not apply, for example for an effect that is not
    // inserted. getParameter then returns its reading unfilled.
    bool answered = false;
    float value = 0.0f;
    Unit unit = Unit::kPlain;
    // Points into the record that was read, so it is good only while that record lives. Null means
    // the value cannot be tempo-synced.
    const TempoSync* sync = nullptr;
    Text text = Text::kCurve;
    // The number shown for Text::kNumber. It can differ from value: a compressor ratio of 0.25 is
    // shown as 4.
    float textValue = 0.0f;
};

/// One answered setting (ids 166..277): its raw word.
struct Setting {
    // Keeps a setting that does not apply apart from one whose value is really 0.
    bool answered = false;
    ParameterWord word;
};

Setting integer(std::int32_t v)
{
    return {true, ParameterWord::ofInt(v)};
}
// Flags are widened to an integer word, the same form integer() gives.
Setting byte(std::uint8_t v)
{
    return {true, ParameterWord::ofInt(v)};
}
Setting real(float v)
{
    return {true, ParameterWord::ofFloat(v)};
}

// Starting point of the answered values: the text comes from the curve, and textValue begins as
// the value itself, so a reader can switch to Text::kNumber without setting it.
Continuous plain(float v)
{
    Continuous c;
    c.answered = true;
    c.value = v;
    c.textValue = v;
    return c;
}

// For values that may be stored in note lengths. The text shows the stored number whether sync is
// on or off; the unit matters only for the control position, where getParameter converts a synced
// value.
Continuous synced(float v, Unit unit, const TempoSync& sync)
{
    Continuous c = plain(v);
    c.unit = unit;
    c.sync = &sync;
    c.text = Text::kNumber;
    return c;
}

/// The plain float a row names in records the read-back only reads.
const float* fieldOf(const ParameterRow& row, const ParameterRecords& records)
{
    // Null can mean that the row has no accessor or that the accessor found no field. The callers
    // leave the parameter unanswered in both cases.
    return row.field ? row.field(records) : nullptr;
}

Continuous readFilter(const ParameterRow& row, const FilterParameters& f)
{
    // ParameterRecords holds pointers to writable records, hence the const_cast. It is sound as
    // long as the accessor merely returns an address, because the field is read through a const
    // pointer here.
    const float* field = fieldOf(row, ParameterRecords{.filter = const_cast<FilterParameters*>(&f)});
    if (!field)
        return {};
    Continuous c = plain(*field);
    // For types 11 to 13 the cutoff is shown as a number times 100 and not through the curve, so
    // 0.5 reads as 50. The raw value and the control position are not affected.
    if (row.id == kCutoff && f.type >= 11 && f.type <= 13) {
        c.text = Text::kNumber;
        c.textValue = f.cutoff * 100.0f;
    }
    return c;
}

// Reads groups and the instrument alike, since both pass the same kind of effect record. An effect
// with an execution order of 0 or less is not inserted, and its parameters go unanswered even
// though the record still holds values.
Continuous readInsertEffect(const GroupEffectParameters& fx, std::int32_t id)
{
    const auto inserted = [](const EffectParameters& e) { return e.executionOrder > 0; };
    switch (id) {
    case kDrive:
        return inserted(fx.distortion) ? plain(fx.distortion.drive) : Continuous{};
    case kDamping:
        return inserted(fx.distortion) ? plain(fx.distortion.damping) : Continuous{};
    case kDistOutput:
        return inserted(fx.distortion) ? plain(fx.distortion.outLevel) : Continuous{};
    case kBits: {
        if (!inserted(fx.loFi))
            return {};
        // A stored depth below 1 stands for off and is reported as 15.1, just past the limit, so
        // that the next test picks the off text. A stored 12 stays 12, and exactly 15 still gets
        // its curve text.
        Continuous c = plain(fx.loFi.bits < 1.0f ? 15.1f : fx.loFi.bits);
        if (c.value > 15.0f)
            c.text = Text::kOff;
        return c;
    }
    case kLoFiFrequency: {
        if (!inserted(fx.loFi))
            return {};
        // Here the limit itself counts as off: a stored 0 becomes 16000 and reads as off, as does
        // a stored 16000, while 8000 gets its curve text.
        Continuous c = plain(fx.loFi.downSample < 1.0f ? 16000.0f : fx.loFi.downSample);
        if (c.value >= 16000.0f)
            c.text = Text::kOff;
        return c;
    }
    case kNoiseLevel:
        return inserted(fx.loFi) ? plain(fx.loFi.noiseLevel) : Continuous{};
    case kNoiseColor:
        return inserted(fx.loFi) ? plain(fx.loFi.noiseColor) : Continuous{};
    case kLoFiOutput:
        return inserted(fx.loFi) ? plain(fx.loFi.outLevel) : Continuous{};
    case kStereo: {
        if (!inserted(fx.stereo))
            return {};
        Continuous c = plain(fx.stereo.spread);
        // The margin lets a spread that rounding has left slightly above -1 still read as mono;
        // -0.99 does not.
        if (c.value < -0.999f)
            c.text = Text::kMono;
        return c;
    }
    case kStereoOutput:
        return inserted(fx.stereo) ? plain(fx.stereo.outLevel) : Continuous{};
    case kInverterOutput:
        return inserted(fx.inverter) ? plain(fx.inverter.outLevel) : Continuous{};
    case kShape:
        return inserted(fx.shaper) ? plain(fx.shaper.shape) : Continuous{};
    case kWaveshaperOutput:
        return inserted(fx.shaper) ? plain(fx.shaper.outLevel) : Continuous{};
    case kCompAttack:
        return inserted(fx.compressor) ? plain(fx.compressor.attack) : Continuous{};
    case kCompDecay:
        return inserted(fx.compressor) ? plain(fx.compressor.release) : Continuous{};
    case kThreshold:
        return inserted(fx.compressor) ? plain(fx.compressor.threshold) : Continuous{};
    case kRatio: {
        if (!inserted(fx.compressor))
            return {};
        // The ratio is stored as a fraction and shown as its inverse, so 0.25 appears as 4 while
        // the raw reading stays 0.25.
        Continuous c = plain(fx.compressor.ratio);
        c.text = Text::kNumber;
        c.textValue = 1.0f / fx.compressor.ratio;
        return c;
    }
    case kCompressorOutput:
        return inserted(fx.compressor) ? plain(fx.compressor.outLevel) : Continuous{};
    default:
        return {};
    }
}

/// The send effect an id of the send range belongs to.
const SendParameters& sendOfEffectId(const InstrumentSendSettings& s, std::int32_t id)
{
    // Each test uses the last id of one effect as the upper bound, so the ids must stay in the
    // order chorus, flanger, phaser, reverb, delay. An id from outside the send range is not
    // noticed and would be taken for the first or the last effect.
    if (id <= kChReturn)
        return s.chorus;
    if (id <= kFlReturn)
        return s.flanger;
    if (id <= kPhReturn)
        return s.phaser;
    if (id <= kRvReturn)
        return s.reverb;
    return s.delay;
}

Continuous readSend(const ParameterRow& row, const InstrumentSendSettings& s)
{
    // A send effect that is switched off answers none of its parameters.
    if (!sendOfEffectId(s, row.id).on)
        return {};
    // These four can follow the tempo, so their sync record has to travel with the value. The
    // other send ids are plain floats found through the row's accessor.
    switch (row.id) {
    case kChSpeed:
        return synced(s.chorus.speed, Unit::kFrequency, s.chorus.sync);
    case kFlSpeed:
        return synced(s.flanger.speed, Unit::kFrequency, s.flanger.sync);
    case kPhSpeed:
        return synced(s.phaser.speed, Unit::kFrequency, s.phaser.sync);
    case kDlTime:
        return synced(s.delay.time, Unit::kTime, s.delay.sync);
    default:
        break;
    }
    const float* field = fieldOf(row, ParameterRecords{.sends = const_cast<InstrumentSendSettings*>(&s)});
    return field ? plain(*field) : Continuous{};
}

const RoutingEntry& routeAt(const ModulationRouting& r, std::int32_t sub)
{
    // An index outside the table falls back to route 0, so -1 reads the first route and not memory
    // before the array. The number of routes in use is not consulted.
    return r.entries[sub >= 0 && sub < kRoutingEntries ? sub : 0];
}

Continuous intensity(const ModulationRouting& r, std::int32_t sub)
{
    const RoutingEntry& e = routeAt(r, sub);
    Continuous c = plain(e.intensity);
    c.text = Text::kNumber;
    // The scale depends on the target of the same route: an intensity of 0.5 is shown as 6 for
    // pitch and formant shift, and as 50 for other targets.
    c.textValue
        = e.intensity * (e.target == kTargetPitch || e.target == kTargetFormantShift ? 12.0f : 100.0f);
    return c;
}

Continuous readInternal(const ParameterRow& row, const InternalModulatorSlot& m, std::int32_t sub)
{
    // A row that names its field is settled here, even when the accessor returns null. What
    // remains for the switch are values that carry a sync record, belong to one kind, or need the
    // sub-index.
    if (row.field) {
        const float* field
            = fieldOf(row, ParameterRecords{.modulator = const_cast<InternalModulatorSlot*>(&m)});
        return field ? plain(*field) : Continuous{};
    }
    const std::int32_t id = row.id;
    const EnvelopeSettings& env = m.envelope;
    // Both envelope types live in one settings record but use different stages, so asking an AHDSR
    // envelope for its first DBD decay gives no answer.
    const bool ahdsr = m.kind == kModEnvelope && env.type == kEnvelopeAhdsr;
    const bool dbd = m.kind == kModEnvelope && env.type == kEnvelopeDbd;
    switch (id) {
    case kAttack:
        return ahdsr ? synced(env.attack, Unit::kTime, env.attackSync) : Continuous{};
    case kHold:
        return ahdsr ? synced(env.hold, Unit::kTime, env.holdSync) : Continuous{};
    case kDecay:
        return ahdsr ? synced(env.decay, Unit::kTime, env.decaySync) : Continuous{};
    case kRelease:
        return ahdsr ? synced(env.release, Unit::kTime, env.releaseSync) : Continuous{};
    case kDecay1:
        return dbd ? synced(env.decay1, Unit::kTime, env.decay1Sync) : Continuous{};
    case kDecay2:
        return dbd ? synced(env.decay2, Unit::kTime, env.decay2Sync) : Continuous{};
    case kGlideCoef:
        return m.kind == kModGlide ? synced(m.coef, Unit::kTime, m.coefSync) : Continuous{};
    case kLfoDelay:
        return m.kind == kModLfo ? synced(m.delay, Unit::kTime, m.delaySync) : Continuous{};
    case kIntmodIntensity:
        return intensity(m.routing, sub);
    case kIntmodFrequency:
        // The kind is not tested, so the frequency is answered whatever the slot holds.
        return synced(m.frequency, Unit::kFrequency, m.frequencySync);
    default:
        return {};
    }
}

// Tells whether at least one used route has a target. The loop is also bounded by the array size,
// so a count that is too large cannot read past the end; a count of 0 gives false.
bool routesSomewhere(const ModulationRouting& r)
{
    for (std::int32_t i = 0; i < r.count && i < kRoutingEntries; ++i)
        if (r.entries[i].target != kTargetNone)
            return true;
    return false;
}

// Settings tied to one kind are unanswered for the others. Kind, type, bypass, route target,
// retrigger and the frequency's note length are answered even for an empty slot.
Setting readInternalSetting(const InternalModulatorSlot& m, std::int32_t id, std::int32_t sub)
{
    const EnvelopeSettings& env = m.envelope;
    const bool ahdsr = m.kind == kModEnvelope && env.type == kEnvelopeAhdsr;
    const bool dbd = m.kind == kModEnvelope && env.type == kEnvelopeDbd;
    const bool lfo = m.kind == kModLfo;
    const bool step = m.kind == kModArpeggiator;
    const bool glide = m.kind == kModGlide;
    const auto noteValue = [](bool ok, const TempoSync& s) { return integer(ok ? noteValueIndex(s) : 0); };
    switch (id) {
    case kModulatorKind:
        return integer(m.kind);
    case kModulatorType:
        // The number has a different meaning for each kind, so it must be read together with the
        // kind. A glide yields -1 here and reports its type under kGlideType.
        switch (m.kind) {
        case kModLfo:
            return integer(m.waveform);
        case kModEnvelope:
            return integer(env.type);
        case kModArpeggiator:
            return integer(m.stepType);
        case kModEnvFollow:
            return integer(m.followerType);
        default:
            return integer(-1);
        }
    case kRoutingBypass:
        return byte(m.bypass);
    case kRouteTarget:
        return integer(routeAt(m.routing, sub).target);
    case kRouteTargetModIdx:
        // One route with a target is enough for an answer. The route picked by the sub-index may
        // itself have none.
        return m.kind != kModEmpty && routesSomewhere(m.routing)
            ? integer(routeAt(m.routing, sub).targetModIdx)
            : Setting{};
    case kNoteValueFrequency:
        return integer(noteValueIndex(m.frequencySync));
    case kModulatorRetrigger:
        return byte(m.retrigger);
    case kNoteValueDelay:
        return lfo ? noteValue(true, m.delaySync) : Setting{};
    case kLfoType:
        return lfo ? integer(m.waveform) : Setting{};
    case kNoteValueAttack:
        return ahdsr ? noteValue(true, env.attackSync) : Setting{};
    case kNoteValueDecay:
        return ahdsr ? noteValue(true, env.decaySync) : Setting{};
    case kNoteValueHold:
        return ahdsr ? noteValue(true, env.holdSync) : Setting{};
    case kNoteValueRelease:
        return ahdsr ? noteValue(true, env.releaseSync) : Setting{};
    case kNoteValueDecay1:
        return dbd ? noteValue(true, env.decay1Sync) : Setting{};
    case kNoteValueDecay2:
        return dbd ? noteValue(true, env.decay2Sync) : Setting{};
    case kSingleTrigger:
        return step ? byte(m.singleTrigger) : Setting{};
    case kStep:
        // A step is returned as a float word. Unlike a route, an index out of range is refused and
        // does not fall back to entry 0.
        return step && sub >= 0 && sub < InternalModulatorSlot::kSteps ? real(m.steps[sub]) : Setting{};
    case kNumSteps:
        return step ? integer(m.numSteps) : Setting{};
    case kGlideType:
        return glide ? integer(m.glideType) : Setting{};
    case kNoteValueCoef:
        return glide ? noteValue(true, m.coefSync) : Setting{};
    default:
        return {};
    }
}

// Settings of one external slot. The route target falls back to route 0 through routeAt, while a
// table point outside the table is left unanswered.
Setting readExternalSetting(const ExternalModulationSlot& x, std::int32_t id, std::int32_t sub)
{
    switch (id) {
    case kExtmodSource:
        return integer(x.source);
    case kExtmodCcNumber:
        return integer(x.ccNumber);
    case kExtmodTablePoint:
        // The mapping table is read only once it is marked ready, and the index is tested before
        // it is used.
        return x.tableReady && sub >= 0 && sub < ExternalModulationSlot::kTableEntries
            ? real(x.mappingTable[sub])
            : Setting{};
    case kExtmodTarget:
        return integer(routeAt(x.routing, sub).target);
    case kExtmodTargetModIdx:
        // The slot needs its state, a source and at least one route with a target before the
        // modulator index is answered.
        return x.state && x.source != kSourceNone && routesSomewhere(x.routing)
            ? integer(routeAt(x.routing, sub).targetModIdx)
            : Setting{};
    case kExtmodDelay:
        return real(x.delay);
    case kExtmodTableOn:
        return byte(x.tableUsed);
    case kExtmodSpare:
        return byte(x.editorFlag);
    default:
        return {};
    }
}

// The execution order is answered even for an effect that is not inserted, because that number is
// what tells whether it is. The bypass flags and the other settings require insertion.
Setting readEffectSwitch(const GroupEffectParameters& fx, std::int32_t id)
{
    const auto inserted = [](const EffectParameters& e) { return e.executionOrder > 0; };
    const auto bypass
        = [&](const EffectParameters& e) { return inserted(e) ? byte(e.bypass ? 1 : 0) : Setting{}; };
    switch (id) {
    case kShaperBypass:
        return bypass(fx.shaper);
    case kShaperExecutionOrder:
        return integer(fx.shaper.executionOrder);
    case kStereoBypass:
        return bypass(fx.stereo);
    case kStereoExecutionOrder:
        return integer(fx.stereo.executionOrder);
    case kDistortionType:
        return inserted(fx.distortion) ? integer(fx.distortion.type) : Setting{};
    case kDistortionBypass:
        return bypass(fx.distortion);
    case kDistortionExecutionOrder:
        return integer(fx.distortion.executionOrder);
    case kLoFiBypass:
        return bypass(fx.loFi);
    case kLoFiExecutionOrder:
        return integer(fx.loFi.executionOrder);
    case kCompressorBypass:
        return bypass(fx.compressor);
    case kCompressorStereoLink:
        return inserted(fx.compressor) ? byte(fx.compressor.stereoLink ? 1 : 0) : Setting{};
    case kCompressorModel:
        return inserted(fx.compressor) ? integer(fx.compressor.model) : Setting{};
    case kCompressorExecutionOrder:
        return integer(fx.compressor.executionOrder);
    case kInverterBypass:
        return bypass(fx.inverter);
    case kInverterPhase:
        return inserted(fx.inverter) ? byte(fx.inverter.phase ? 1 : 0) : Setting{};
    case kInverterPanorama:
        return inserted(fx.inverter) ? byte(fx.inverter.panorama ? 1 : 0) : Setting{};
    case kInverterExecutionOrder:
        return integer(fx.inverter.executionOrder);
    default:
        return {};
    }
}

Continuous readPlayback(const PlaybackRecord& p, std::int32_t id)
{
    const std::int32_t mode = p.playbackMode;
    // These two modes share smoothing, formant and grain length. kModeTimeMachine2 is not among
    // them: it answers the speed and the transient size.
    const bool grains = mode == kModeToneMachine || mode == kModeTimeMachine;
    switch (id) {
    case kSmooth:
        return grains ? plain(p.smooth) : Continuous{};
    case kFormant:
        return grains ? plain(p.formantShift) : Continuous{};
    case kSpeed: {
        if (!(grains || mode == kModeSliceMachine || mode == kModeTimeMachine2))
            return {};
        Continuous c = synced(p.speed, Unit::kScaledRate, p.noteValue_speed);
        // Replaces the text value set by synced(): a free speed of 1.0 is shown as 100, while a
        // synced speed is shown as stored.
        c.textValue = p.noteValue_speed.synced ? p.speed : p.speed * 100.0f;
        return c;
    }
    case kGrainLength:
        return grains ? plain(p.grainLength) : Continuous{};
    case kSliceAttack:
        return mode == kModeSliceMachine ? plain(p.sliceAttack) : Continuous{};
    case kSliceRelease:
        return mode == kModeSliceMachine ? plain(p.sliceRelease) : Continuous{};
    case kTransientSize:
        return mode == kModeTimeMachine2 ? plain(static_cast<float>(p.transientSize)) : Continuous{};
    default:
        return {};
    }
}

// Answers the settings of a group that belong to no modulator slot; getParameter sends those of a
// slot elsewhere. The sub-index matters here for start criteria alone.
Setting readGroupSetting(const Group& g, std::int32_t id, std::int32_t sub)
{
    const PlaybackRecord& p = g.playback;
    if (parameterRow(id).family == F::kStartCriterion) {
        if (sub < 0 || sub >= Group::kStartCriteria)
            return {};
        const GroupStartCriterion& c = g.startCriteria[sub];
        // The entries follow the order of the ids from kCriterionMode, as the offset of the id
        // picks the entry. The 0 fills offset 9 so that nextCriteria stays at 10; a new id inside
        // this block needs an entry at the same place.
        const std::int32_t v[] = {c.mode, c.key_min, c.key_max, c.controller, c.cc_min, c.cc_max,
            c.cycleClass, c.sliceZoneIdx, c.sliceZoneSliceIdx, 0, c.nextCriteria};
        // This id applies to round-robin criteria; in the other modes it is left unanswered.
        if (id == 205 && c.mode != GroupStartCriterion::kRoundRobin)
            return {};
        // Handled ahead of the array lookup, because this flag is not one of the entries.
        if (id == 208)
            return byte(c.sequencerOnly);
        return integer(v[id - kCriterionMode]);
    }
    switch (id) {
    case kReverse:
        return byte(g.reverse);
    case kOutput:
        return integer(g.output);
    case kVoiceGroup:
        return integer(g.voiceGroup);
    case kMidiChannel:
        return integer(g.midiChannel);
    case kKeyTracking:
        return byte(g.keyTracking);
    case kReleaseTrigger:
        return byte(g.releaseTrigger);
    case kRlsTrigCounter:
        return integer(g.rlsTrigCounter);
    case kReleaseTriggerNoteMonophonic:
        return byte(g.releaseTriggerNoteMonophonic);
    case kFilterType:
        // A group's filter settings are answered without a test for insertion, whereas
        // readInstrumentSetting requires it for type and bypass.
        return integer(g.inserts.filter.type);
    case kFilterBypass:
        return byte(g.inserts.filter.bypass ? 1 : 0);
    case kFilterExecutionOrder:
        return integer(g.inserts.filter.executionOrder);
    case kPlaybackMode:
        return integer(p.playbackMode);
    case kHiQuality:
        return byte(p.hiQuality);
    case kDcFilter:
        return byte(p.dcFilter);
    case kPlaybackRetrigger:
        return byte(p.retrigger);
    case kNoteValueSpeed:
        return integer(noteValueIndex(p.noteValue_speed));
    case kSliceAutoPlay:
        return byte(p.sliceAutoPlay);
    case kAnalysisGrainSize:
        return integer(p.analysisGrainSize);
    case kTransientCopy:
        return byte(p.transientCopy);
    default:
        // The effect switches share one reader with the instrument. An id that is neither listed
        // above nor an insert effect's stays unanswered.
        return parameterRow(id).family == F::kInsertEffect ? readEffectSwitch(g.inserts, id) : Setting{};
    }
}

// Used when there is no group to read. Ids that groups have too, such as kOutput and kMidiChannel,
// then mean the instrument's own fields.
Setting readInstrumentSetting(const Instrument& ins, std::int32_t id)
{
    const InstrumentSendSettings& s = ins.sendSettings;
    const bool filterInserted = ins.inserts.filter.executionOrder > 0;
    // Gives the bypass flag of a send effect only while the effect is on, in line with readSend.
    const auto sendBypass = [](const SendParameters& p) { return p.on ? byte(p.bypass ? 1 : 0) : Setting{}; };
    switch (id) {
    case kOutput:
        return integer(ins.output);
    case kTranspose:
        return integer(ins.transpose);
    case kLowKey:
        return integer(ins.lowKey);
    case kHighKey:
        return integer(ins.highKey);
    case kMidiChannel:
        return integer(ins.midiChannel);
    case kFilterType:
        return filterInserted ? integer(ins.inserts.filter.filter.type) : Setting{};
    case kFilterBypass:
        // The effect's own switch: the one a patch stores and a preset keeps.
        // An edit sets the inner filter's flag with it, but a load clears
        // that flag, so after a load only this one tells what plays.
        return filterInserted ? byte(ins.inserts.filter.bypass ? 1 : 0) : Setting{};
    case kChorusBypass:
        return sendBypass(s.chorus);
    case kFlangerBypass:
        return sendBypass(s.flanger);
    case kPhaserBypass:
        return sendBypass(s.phaser);
    case kDelayBypass:
        return sendBypass(s.delay);
    case kReverbBypass:
        return sendBypass(s.reverb);
    case kChorusNoteValueSpeed:
        return s.chorus.on ? integer(noteValueIndex(s.chorus.sync)) : Setting{};
    case kFlangerNoteValueSpeed:
        return s.flanger.on ? integer(noteValueIndex(s.flanger.sync)) : Setting{};
    case kPhaserNoteValueSpeed:
        return s.phaser.on ? integer(noteValueIndex(s.phaser.sync)) : Setting{};
    case kDelayNoteValueTime:
        return s.delay.on ? integer(noteValueIndex(s.delay.sync)) : Setting{};
    default:
        return parameterRow(id).family == F::kInsertEffect ? readEffectSwitch(ins.inserts, id) : Setting{};
    }
}

/// The control position of a value in its parameter's unit.
float parameterControlValue(SamplerEngine& engine, std::int32_t id, float unit)
{
    // The value must already be in the parameter's unit; getParameter converts note lengths before
    // it calls this.
    return engine.parameterCurves().toControl(id, unit, false);
}

/// The curve's text of a value; "-" for an id without a curve.
const char* parameterValueText(SamplerEngine& engine, std::int32_t id, float value)
{
    return engine.parameterCurves().formatValue(id, value);
}

} // namespace

// Finds the record, lets the reader for the id's family fetch the value, then shapes it for the
// requested mode. A missing instrument, an unknown id or a parameter that does not apply returns
// the reading as constructed, without an error.
ParameterReading SamplerEngine::getParameter(std::int32_t slot, std::int32_t id, std::int32_t mode,
    std::int32_t modulatorSlot, std::int32_t groupIndex, std::int32_t subIndex)
{
    ParameterReading out;
    const Instrument* ins = m_multi.instrument(slot);
    // Stops ids outside the table before a row is looked up for them.
    if (!ins || id < kFirstParameterId || id > kLastParameterId)
        return out;
    const Group* g = groupIndex >= 0 ? ins->group(groupIndex) : nullptr;
    // Internal and external slots have separate limits, so the same index can be good for one and
    // not for the other. Without a group both pointers stay null, which the branches below test.
    const InternalModulatorSlot* im
        = g && modulatorSlot >= 0 && modulatorSlot < Group::kIntMods ? &g->intMods[modulatorSlot] : nullptr;
    const ExternalModulationSlot* em
        = g && modulatorSlot >= 0 && modulatorSlot < Group::kExtMods ? &g->extMods[modulatorSlot] : nullptr;

    const ParameterRow& row = parameterRow(id);
    // Settings leave through this branch and ignore the mode: control positions and text exist for
    // the continuous ids only.
    if (id > kLastCurveId) {
        // A setting: its raw word.
        Setting s;
        if (!g)
            s = readInstrumentSetting(*ins, id);
        else if (row.usesInternalModulator())
            s = im ? readInternalSetting(*im, id, subIndex) : Setting{};
        else if (row.usesExternalModulator())
            s = em ? readExternalSetting(*em, id, subIndex) : Setting{};
        else
            s = readGroupSetting(*g, id, subIndex);
        if (s.answered)
            out.word = s.word;
        return out;
    }

    Continuous c;
    switch (row.family) {
    case F::kFilter:
        // A group keeps its filter record directly among the inserts, while the instrument's sits
        // one level deeper, inside the record that holds the execution order.
        c = readFilter(row, g ? g->inserts.filter : ins->inserts.filter.filter);
        break;
    case F::kPlayback:
        c = g ? readPlayback(g->playback, id) : Continuous{};
        break;
    case F::kInsertEffect:
        // The casts bring both sides to the common record type, so that one reader serves the
        // group and the instrument.
        c = readInsertEffect(g ? static_cast<const GroupEffectParameters&>(g->inserts)
                               : static_cast<const GroupEffectParameters&>(ins->inserts),
            id);
        break;
    case F::kSendEffect:
        // Send effects belong to the instrument and send levels to the groups, so this case is
        // unanswered with a group and the next one without.
        c = g ? Continuous{} : readSend(row, ins->sendSettings);
        break;
    case F::kSendLevel:
        c = g ? plain(g->sendLevels.level[sendOfLevelId(id)]) : Continuous{};
        break;
    case F::kLevel:
        // Whatever is neither volume nor pan is read as tune, so a further id in this family would
        // need its own test here.
        c = g ? plain(id == kVolume ? g->volume
                    : id == kPan    ? g->pan
                                    : g->tune)
              : plain(id == kVolume ? ins->masterVolume
                      : id == kPan  ? ins->masterPan
                                    : ins->masterTune);
        break;
    case F::kInternalModulator:
        c = im ? readInternal(row, *im, subIndex) : Continuous{};
        break;
    case F::kExternalModulator:
        // An external slot has one continuous parameter, the intensity of a route, so the id needs
        // no further switch.
        c = em ? intensity(em->routing, subIndex) : Continuous{};
        break;
    default:
        break;
    }
    if (!c.answered)
        return out;

    // The tempo is loaded once, so one reading is based on one tempo even if the song tempo
    // changes meanwhile.
    const float tempo = m_songTempo.load(std::memory_order_relaxed);
    switch (mode) {
    case kReadRaw:
        out.word = ParameterWord::ofFloat(c.value);
        break;
    case kReadControl: {
        // The curve expects milliseconds, hertz or a rate factor, so a value held in note lengths
        // is converted at the current tempo first. Without sync the stored value is already in the
        // right unit and passes unchanged.
        float unit = c.value;
        if (c.sync && c.sync->synced) {
            if (c.unit == Unit::kTime)
                unit = static_cast<float>(c.sync->timeFromNotes(c.value, tempo, 0.0f, 25000.0f));
            else if (c.unit == Unit::kFrequency)
                unit = static_cast<float>(c.sync->frequencyFromNotes(c.value, tempo, 0.02f, 210.0f));
            else if (c.unit == Unit::kScaledRate)
                unit = static_cast<float>(c.sync->scaledRateFromNotes(c.value, tempo, 0.125f, 8.0f));
        }
        out.word = ParameterWord::ofFloat(parameterControlValue(*this, id, unit));
        break;
    }
    case kReadText:
        switch (c.text) {
        case Text::kOff:
            out.text = "off";
            break;
        case Text::kMono:
            out.text = "mono";
            break;
        case Text::kNumber: {
            // This string ends with the block, so its characters are copied to a member buffer
            // that outlives the call. The next number shown by the same engine overwrites it, and
            // snprintf cuts text that does not fit.
            const String s = formatNumber(c.textValue);
            std::snprintf(m_parameterText, sizeof m_parameterText, "%s", s.c_str());
            out.text = m_parameterText;
            break;
        }
        case Text::kCurve:
            // The curve formats the value itself; textValue plays no part here.
            out.text = parameterValueText(*this, id, c.value);
            break;
        }
        break;
    default:
        break;
    }
    return out;
}

// Returns the default control position of the parameter's curve, not the current value of an
// instrument, which is why no slot is asked for. Without a curve the result is 0, which looks the
// same as a default of 0.
float SamplerEngine::automatableParameterValue(std::int32_t index)
{
    if (!parameterRow(index).curve || !m_parameterCurves.curve(index))
        return 0.0f;
    return m_parameterCurves.defaultControl(index);
}

} // namespace zorvik
