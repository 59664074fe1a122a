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

constexpr bool in(std::int32_t id, std::int32_t lo, std::int32_t hi) { return id >= lo && id <= hi; }

/// How mode 2 turns a stored value back into the parameter's unit.
enum class Unit { kPlain, kTime, kFrequency, kScaledRate };
/// Where mode 3 takes its text from.
enum class Text { kCurve, kNumber, kOff, kMono };

/// One answered continuous parameter (ids 2..158).
struct Continuous {
    bool answered = false;
    float value = 0.0f;
    Unit unit = Unit::kPlain;
    const TempoSync* sync = nullptr;
    Text text = Text::kCurve;
    float textValue = 0.0f;
};

/// One answered setting (ids 166..277): its raw word.
struct Setting {
    bool answered = false;
    ParameterWord word;
};

Setting integer(std::int32_t v) { return {true, ParameterWord::ofInt(v)}; }
Setting byte(std::uint8_t v) { return {true, ParameterWord::ofInt(v)}; }
Setting real(float v) { return {true, ParameterWord::ofFloat(v)}; }

Continuous plain(float v)
{
    Continuous c;
    c.answered = true;
    c.value = v;
    c.textValue = v;
    return c;
}

Continuous synced(float v, Unit unit, const TempoSync& sync)
{
    Continuous c = plain(v);
    c.unit = unit;
    c.sync = &sync;
    c.text = Text::kNumber;
    return c;
}

bool basicFilter(std::int32_t t) { return t != 0 && !(t >= 16 && t <= 18); }

Continuous readFilter(const FilterParameters& f, std::int32_t id)
{
    const std::int32_t t = f.type;
    if (id == 2 || id == 3) {
        if (!basicFilter(t))
            return {};
        Continuous c = plain(id == 2 ? f.cutoff : f.resonance);
        if (id == 2 && t >= 11 && t <= 13) {
            c.text = Text::kNumber;
            c.textValue = f.cutoff * 100.0f;
        }
        return c;
    }
    if (in(id, 5, 15)) {
        if (t != kVersatileFilterSetting)
            return {};
        const float values[] = {f.shiftB, f.shiftC, f.resB, f.resC, f.typeA, f.typeB,
                                f.typeC,  f.bypA,   f.bypB, f.bypC, f.gain};
        return plain(values[id - 5]);
    }
    if (in(id, 18, 26)) {
        if (!(t >= 16 && t <= 18))
            return {};
        const float values[] = {f.freq_1, f.bandWidth_1, f.gain_1, f.freq_2, f.bandWidth_2,
                                f.gain_2, f.freq_3,      f.bandWidth_3, f.gain_3};
        return plain(values[id - 18]);
    }
    return {};
}

Continuous readInsertEffect(const GroupEffectParameters& fx, std::int32_t id)
{
    const auto inserted = [](const EffectParameters& e) { return e.executionOrder > 0; };
    switch (id) {
    case 40: return inserted(fx.distortion) ? plain(fx.distortion.drive) : Continuous{};
    case 41: return inserted(fx.distortion) ? plain(fx.distortion.damping) : Continuous{};
    case 42: return inserted(fx.distortion) ? plain(fx.distortion.outLevel) : Continuous{};
    case 45: {
        if (!inserted(fx.loFi))
            return {};
        Continuous c = plain(fx.loFi.bits < 1.0f ? 15.1f : fx.loFi.bits);
        if (c.value > 15.0f)
            c.text = Text::kOff;
        return c;
    }
    case 46: {
        if (!inserted(fx.loFi))
            return {};
        Continuous c = plain(fx.loFi.downSample < 1.0f ? 16000.0f : fx.loFi.downSample);
        if (c.value >= 16000.0f)
            c.text = Text::kOff;
        return c;
    }
    case 47: return inserted(fx.loFi) ? plain(fx.loFi.noiseLevel) : Continuous{};
    case 48: return inserted(fx.loFi) ? plain(fx.loFi.noiseColor) : Continuous{};
    case 49: return inserted(fx.loFi) ? plain(fx.loFi.outLevel) : Continuous{};
    case 52: {
        if (!inserted(fx.stereo))
            return {};
        Continuous c = plain(fx.stereo.spread);
        if (c.value < -0.999f)
            c.text = Text::kMono;
        return c;
    }
    case 53: return inserted(fx.stereo) ? plain(fx.stereo.outLevel) : Continuous{};
    case 56: return inserted(fx.inverter) ? plain(fx.inverter.outLevel) : Continuous{};
    case 59: return inserted(fx.shaper) ? plain(fx.shaper.shape) : Continuous{};
    case 60: return inserted(fx.shaper) ? plain(fx.shaper.outLevel) : Continuous{};
    case 63: return inserted(fx.compressor) ? plain(fx.compressor.attack) : Continuous{};
    case 64: return inserted(fx.compressor) ? plain(fx.compressor.release) : Continuous{};
    case 65: return inserted(fx.compressor) ? plain(fx.compressor.threshold) : Continuous{};
    case 66: {
        if (!inserted(fx.compressor))
            return {};
        Continuous c = plain(fx.compressor.ratio);
        c.text = Text::kNumber;
        c.textValue = 1.0f / fx.compressor.ratio;
        return c;
    }
    case 67: return inserted(fx.compressor) ? plain(fx.compressor.outLevel) : Continuous{};
    default: return {};
    }
}

Continuous readSend(const InstrumentSendSettings& s, std::int32_t id)
{
    if (in(id, 72, 75) && s.chorus.on) {
        if (id == 73)
            return synced(s.chorus.speed, Unit::kFrequency, s.chorus.sync);
        return plain(id == 72 ? s.chorus.depth : id == 74 ? s.chorus.phase : s.chorus.returnLevel);
    }
    if (in(id, 78, 83) && s.flanger.on) {
        if (id == 79)
            return synced(s.flanger.speed, Unit::kFrequency, s.flanger.sync);
        const float v[] = {s.flanger.depth, 0.0f, s.flanger.phase, s.flanger.feedback, s.flanger.color,
                           s.flanger.returnLevel};
        return plain(v[id - 78]);
    }
    if (in(id, 86, 90) && s.phaser.on) {
        if (id == 87)
            return synced(s.phaser.speed, Unit::kFrequency, s.phaser.sync);
        const float v[] = {s.phaser.depth, 0.0f, s.phaser.phase, s.phaser.feedback, s.phaser.returnLevel};
        return plain(v[id - 86]);
    }
    if (in(id, 93, 98) && s.reverb.on) {
        const float v[] = {s.reverb.preDelay, s.reverb.roomsize, s.reverb.color,
                           s.reverb.stereo,   s.reverb.filter,   s.reverb.returnLevel};
        return plain(v[id - 93]);
    }
    if (in(id, 101, 105) && s.delay.on) {
        if (id == 101)
            return synced(s.delay.time, Unit::kTime, s.delay.sync);
        const float v[] = {0.0f, s.delay.damping, s.delay.panning, s.delay.feedback, s.delay.returnLevel};
        return plain(v[id - 101]);
    }
    return {};
}

const RoutingEntry& routeAt(const ModulationRouting& r, std::int32_t sub)
{
    return r.entries[sub >= 0 && sub < kRoutingEntries ? sub : 0];
}

Continuous intensity(const ModulationRouting& r, std::int32_t sub)
{
    const RoutingEntry& e = routeAt(r, sub);
    Continuous c = plain(e.intensity);
    c.text = Text::kNumber;
    c.textValue = e.intensity * (e.target == kTargetPitch || e.target == kTargetFormantShift ? 12.0f : 100.0f);
    return c;
}

Continuous readInternal(const InternalModulatorSlot& m, std::int32_t id, std::int32_t sub)
{
    const EnvelopeSettings& env = m.envelope;
    const bool ahdsr = m.kind == kModEnvelope && env.type == kEnvelopeAhdsr;
    const bool dbd = m.kind == kModEnvelope && env.type == kEnvelopeDbd;
    const bool multiWave = m.kind == kModLfo && m.waveform == 5;
    switch (id) {
    case 122: return ahdsr ? plain(env.atkCurving) : Continuous{};
    case 123: return ahdsr ? synced(env.attack, Unit::kTime, env.attackSync) : Continuous{};
    case 124: return ahdsr ? synced(env.hold, Unit::kTime, env.holdSync) : Continuous{};
    case 125: return ahdsr ? synced(env.decay, Unit::kTime, env.decaySync) : Continuous{};
    case 126: return ahdsr ? plain(env.sustain) : Continuous{};
    case 127: return ahdsr ? synced(env.release, Unit::kTime, env.releaseSync) : Continuous{};
    case 130: return dbd ? synced(env.decay1, Unit::kTime, env.decay1Sync) : Continuous{};
    case 131: return dbd ? plain(env.breakLevel) : Continuous{};
    case 132: return dbd ? synced(env.decay2, Unit::kTime, env.decay2Sync) : Continuous{};
    case 135: return m.kind == kModGlide ? synced(m.coef, Unit::kTime, m.coefSync) : Continuous{};
    case 138: return m.kind == kModLfo ? synced(m.delay, Unit::kTime, m.delaySync) : Continuous{};
    case 139: return multiWave ? plain(m.levelSine) : Continuous{};
    case 140: return multiWave ? plain(m.levelRectangle) : Continuous{};
    case 141: return multiWave ? plain(m.levelTriangle) : Continuous{};
    case 142: return multiWave ? plain(m.levelSawtooth) : Continuous{};
    case 143: return multiWave ? plain(m.levelRandom) : Continuous{};
    case 146: return m.kind == kModEnvFollow ? plain(m.followerAttack) : Continuous{};
    case 147: return m.kind == kModEnvFollow ? plain(m.followerDecay) : Continuous{};
    case 148: return m.kind == kModEnvFollow ? plain(m.gain) : Continuous{};
    case 149: return m.kind == kModEnvFollow ? plain(m.adaptionSpeed) : Continuous{};
    case 152: return intensity(m.routing, sub);
    case 153: return synced(m.frequency, Unit::kFrequency, m.frequencySync);
    case 154: return plain(m.pulseWidth);
    default: return {};
    }
}

bool routesSomewhere(const ModulationRouting& r)
{
    for (std::int32_t i = 0; i < r.count && i < kRoutingEntries; ++i)
        if (r.entries[i].target != kTargetNone)
            return true;
    return false;
}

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
    case 242: return integer(m.kind);
    case 243:
        switch (m.kind) {
        case kModLfo: return integer(m.waveform);
        case kModEnvelope: return integer(env.type);
        case kModArpeggiator: return integer(m.stepType);
        case kModEnvFollow: return integer(m.followerType);
        default: return integer(-1);
        }
    case 244: return byte(m.bypass);
    case 245: return integer(routeAt(m.routing, sub).target);
    case 246:
        return m.kind != kModEmpty && routesSomewhere(m.routing) ? integer(routeAt(m.routing, sub).targetModIdx)
                                                                  : Setting{};
    case 247: return integer(noteValueIndex(m.frequencySync));
    case 248: return byte(m.retrigger);
    case 250: return lfo ? noteValue(true, m.delaySync) : Setting{};
    case 251: return lfo ? integer(m.waveform) : Setting{};
    case 252: return ahdsr ? noteValue(true, env.attackSync) : Setting{};
    case 253: return ahdsr ? noteValue(true, env.decaySync) : Setting{};
    case 254: return ahdsr ? noteValue(true, env.holdSync) : Setting{};
    case 255: return ahdsr ? noteValue(true, env.releaseSync) : Setting{};
    case 256: return dbd ? noteValue(true, env.decay1Sync) : Setting{};
    case 257: return dbd ? noteValue(true, env.decay2Sync) : Setting{};
    case 260: return step ? byte(m.singleTrigger) : Setting{};
    case 261:
        return step && sub >= 0 && sub < InternalModulatorSlot::kSteps ? real(m.steps[sub]) : Setting{};
    case 262: return step ? integer(m.numSteps) : Setting{};
    case 263: return glide ? integer(m.glideType) : Setting{};
    case 264: return glide ? noteValue(true, m.coefSync) : Setting{};
    default: return {};
    }
}

Setting readExternalSetting(const ExternalModulationSlot& x, std::int32_t id, std::int32_t sub)
{
    switch (id) {
    case 267: return integer(x.source);
    case 268: return integer(x.ccNumber);
    case 269:
        return x.tableReady && sub >= 0 && sub < ExternalModulationSlot::kTableEntries ? real(x.mappingTable[sub])
                                                                                        : Setting{};
    case 271: return integer(routeAt(x.routing, sub).target);
    case 272:
        return x.state && x.source != kSourceNone && routesSomewhere(x.routing)
                   ? integer(routeAt(x.routing, sub).targetModIdx)
                   : Setting{};
    case 273: return real(x.delay);
    case 274: return byte(x.tableUsed);
    case 275: return byte(x.editorFlag);
    default: return {};
    }
}

Setting readEffectSwitch(const GroupEffectParameters& fx, std::int32_t id)
{
    const auto inserted = [](const EffectParameters& e) { return e.executionOrder > 0; };
    const auto bypass = [&](const EffectParameters& e) { return inserted(e) ? byte(e.bypass ? 1 : 0) : Setting{}; };
    switch (id) {
    case 212: return bypass(fx.shaper);
    case 213: return integer(fx.shaper.executionOrder);
    case 214: return bypass(fx.stereo);
    case 215: return integer(fx.stereo.executionOrder);
    case 216: return inserted(fx.distortion) ? integer(fx.distortion.type) : Setting{};
    case 217: return bypass(fx.distortion);
    case 218: return integer(fx.distortion.executionOrder);
    case 219: return bypass(fx.loFi);
    case 220: return integer(fx.loFi.executionOrder);
    case 221: return bypass(fx.compressor);
    case 222: return inserted(fx.compressor) ? byte(fx.compressor.stereoLink ? 1 : 0) : Setting{};
    case 223: return inserted(fx.compressor) ? integer(fx.compressor.model) : Setting{};
    case 224: return integer(fx.compressor.executionOrder);
    case 225: return bypass(fx.inverter);
    case 226: return inserted(fx.inverter) ? byte(fx.inverter.phase ? 1 : 0) : Setting{};
    case 227: return inserted(fx.inverter) ? byte(fx.inverter.panorama ? 1 : 0) : Setting{};
    case 228: return integer(fx.inverter.executionOrder);
    default: return {};
    }
}

Continuous readPlayback(const PlaybackRecord& p, std::int32_t id)
{
    const std::int32_t mode = p.playbackMode;
    const bool grains = mode == kModeToneMachine || mode == kModeTimeMachine;
    switch (id) {
    case 30: return grains ? plain(p.smooth) : Continuous{};
    case 31: return grains ? plain(p.formantShift) : Continuous{};
    case 32: {
        if (!(grains || mode == kModeSliceMachine || mode == kModeTimeMachine2))
            return {};
        Continuous c = synced(p.speed, Unit::kScaledRate, p.noteValue_speed);
        c.textValue = p.noteValue_speed.synced ? p.speed : p.speed * 100.0f;
        return c;
    }
    case 33: return grains ? plain(p.grainLength) : Continuous{};
    case 34: return mode == kModeSliceMachine ? plain(p.sliceAttack) : Continuous{};
    case 35: return mode == kModeSliceMachine ? plain(p.sliceRelease) : Continuous{};
    case 36: return mode == kModeTimeMachine2 ? plain(static_cast<float>(p.transientSize)) : Continuous{};
    default: return {};
    }
}

Setting readGroupSetting(const Group& g, std::int32_t id, std::int32_t sub)
{
    const PlaybackRecord& p = g.playback;
    if (in(id, 199, 209)) {
        if (sub < 0 || sub >= Group::kStartCriteria)
            return {};
        const GroupStartCriterion& c = g.startCriteria[sub];
        const std::int32_t v[] = {c.mode,   c.key_min, c.key_max,      c.controller,        c.cc_min, c.cc_max,
                                  c.cycleClass, c.sliceZoneIdx, c.sliceZoneSliceIdx, 0, c.nextCriteria};
        if (id == 205 && c.mode != GroupStartCriterion::kRoundRobin)
            return {};
        if (id == 208)
            return byte(c.sequencerOnly);
        return integer(v[id - 199]);
    }
    switch (id) {
    case 166: return byte(g.reverse);
    case 167: return integer(g.output);
    case 171: return integer(g.voiceGroup);
    case 172: return integer(g.midiChannel);
    case 173: return byte(g.keyTracking);
    case 174: return byte(g.releaseTrigger);
    case 175: return integer(g.rlsTrigCounter);
    case 176: return byte(g.releaseTriggerNoteMonophonic);
    case 184: return integer(g.inserts.filter.type);
    case 185: return byte(g.inserts.filter.bypass ? 1 : 0);
    case 186: return integer(g.inserts.filter.executionOrder);
    case 189: return integer(p.playbackMode);
    case 190: return byte(p.hiQuality);
    case 191: return byte(p.dcFilter);
    case 192: return byte(p.retrigger);
    case 193: return integer(noteValueIndex(p.noteValue_speed));
    case 194: return byte(p.sliceAutoPlay);
    case 195: return integer(p.analysisGrainSize);
    case 196: return byte(p.transientCopy);
    default: return in(id, 212, 228) ? readEffectSwitch(g.inserts, id) : Setting{};
    }
}

Setting readInstrumentSetting(const Instrument& ins, std::int32_t id)
{
    const InstrumentSendSettings& s = ins.sendSettings;
    const bool filterInserted = ins.inserts.filter.executionOrder > 0;
    const auto sendBypass = [](const SendParameters& p) { return p.on ? byte(p.bypass ? 1 : 0) : Setting{}; };
    switch (id) {
    case 167: return integer(ins.output);
    case 168: return integer(ins.transpose);
    case 169: return integer(ins.lowKey);
    case 170: return integer(ins.highKey);
    case 172: return integer(ins.midiChannel);
    case 184: return filterInserted ? integer(ins.inserts.filter.filter.type) : Setting{};
    case 185: return filterInserted ? byte(ins.inserts.filter.filter.bypass ? 1 : 0) : Setting{};
    case 231: return sendBypass(s.chorus);
    case 232: return sendBypass(s.flanger);
    case 233: return sendBypass(s.phaser);
    case 234: return sendBypass(s.delay);
    case 235: return sendBypass(s.reverb);
    case 236: return s.chorus.on ? integer(noteValueIndex(s.chorus.sync)) : Setting{};
    case 237: return s.flanger.on ? integer(noteValueIndex(s.flanger.sync)) : Setting{};
    case 238: return s.phaser.on ? integer(noteValueIndex(s.phaser.sync)) : Setting{};
    case 239: return s.delay.on ? integer(noteValueIndex(s.delay.sync)) : Setting{};
    default: return in(id, 212, 228) ? readEffectSwitch(ins.inserts, id) : Setting{};
    }
}

/// The control position of a value in its parameter's unit.
float parameterControlValue(SamplerEngine& engine, std::int32_t id, float unit)
{
    return engine.parameterCurves().toControl(id, unit, false);
}

/// The curve's text of a value; "-" for an id without a curve.
const char* parameterValueText(SamplerEngine& engine, std::int32_t id, float value)
{
    return engine.parameterCurves().formatValue(id, value);
}

} // namespace

ParameterReading SamplerEngine::getParameter(std::int32_t slot, std::int32_t id, std::int32_t mode,
                                             std::int32_t modulatorSlot, std::int32_t groupIndex,
                                             std::int32_t subIndex)
{
    ParameterReading out;
    const Instrument* ins = multi.instrument(slot);
    if (!ins || id < parameters::kFirstParameterId || id > parameters::kLastParameterId)
        return out;
    const Group* g = groupIndex >= 0 ? ins->group(groupIndex) : nullptr;
    const InternalModulatorSlot* im =
        g && modulatorSlot >= 0 && modulatorSlot < Group::kIntMods ? &g->intMods[modulatorSlot] : nullptr;
    const ExternalModulationSlot* em =
        g && modulatorSlot >= 0 && modulatorSlot < Group::kExtMods ? &g->extMods[modulatorSlot] : nullptr;

    if (id >= 166) {
        Setting s;
        if (!g)
            s = readInstrumentSetting(*ins, id);
        else if (in(id, 242, 264))
            s = im ? readInternalSetting(*im, id, subIndex) : Setting{};
        else if (in(id, 267, 275))
            s = em ? readExternalSetting(*em, id, subIndex) : Setting{};
        else
            s = readGroupSetting(*g, id, subIndex);
        if (s.answered)
            out.word = s.word;
        return out;
    }

    Continuous c;
    if (in(id, 2, 26))
        c = readFilter(g ? g->inserts.filter : ins->inserts.filter.filter, id);
    else if (in(id, 30, 36))
        c = g ? readPlayback(g->playback, id) : Continuous{};
    else if (in(id, 40, 67))
        c = readInsertEffect(g ? static_cast<const GroupEffectParameters&>(g->inserts)
                               : static_cast<const GroupEffectParameters&>(ins->inserts),
                             id);
    else if (in(id, 72, 105))
        c = g ? Continuous{} : readSend(ins->sendSettings, id);
    else if (in(id, 109, 113)) {
        static constexpr int kSendOfId[] = {SendLevels::kChorus, SendLevels::kFlanger, SendLevels::kPhaser,
                                            SendLevels::kReverb, SendLevels::kDelay};
        c = g ? plain(g->sendLevels.level[kSendOfId[id - 109]]) : Continuous{};
    } else if (in(id, 116, 118)) {
        c = g ? plain(id == 116 ? g->volume : id == 117 ? g->pan : g->tune)
              : plain(id == 116 ? ins->masterVolume : id == 117 ? ins->masterPan : ins->masterTune);
    } else if (in(id, 122, 154))
        c = im ? readInternal(*im, id, subIndex) : Continuous{};
    else if (id == 158)
        c = em ? intensity(em->routing, subIndex) : Continuous{};
    if (!c.answered)
        return out;

    const float tempo = songTempo.load(std::memory_order_relaxed);
    switch (mode) {
    case kReadRaw:
        out.word = ParameterWord::ofFloat(c.value);
        break;
    case kReadControl: {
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
        case Text::kOff: out.text = "off"; break;
        case Text::kMono: out.text = "mono"; break;
        case Text::kNumber: {
            const String s = formatNumber(c.textValue);
            std::snprintf(m_parameterText, sizeof m_parameterText, "%s", s.c_str());
            out.text = m_parameterText;
            break;
        }
        case Text::kCurve: out.text = parameterValueText(*this, id, c.value); break;
        }
        break;
    default: break;
    }
    return out;
}

float SamplerEngine::automatableParameterValue(std::int32_t index)
{
    if (index < 1 || index > parameters::kLastCurveId || !m_parameterCurves.curve(index))
        return 0.0f;
    return m_parameterCurves.defaultControl(index);
}

} // namespace zorvik
