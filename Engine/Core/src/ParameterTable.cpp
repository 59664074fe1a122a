// The rows of the parameter table. Each id range belongs to one family; the
// rows below add what each id with a case of its own needs.
#include "Engine/Core/ParameterTable.h"

#include "Engine/Core/InstrumentEffects.h"
#include "Engine/Core/ModulationSlots.h"
#include "Engine/Dsp/FilterSelection.h"

namespace zorvik {

namespace {

using namespace parameters;
using F = ParameterFamily;
using R = ValueReading;
using S = SecondIndex;
using B = BracketRule;

// Both ends belong to the range: with 2 and 27 as limits, 27 is inside and 28 is not. It is
// constexpr because the table is computed while compiling.
constexpr bool in(std::int32_t id, std::int32_t lo, std::int32_t hi)
{
    return id >= lo && id <= hi;
}

// --- Where the plain floats are -------------------------------------------------

constexpr bool isEqualiser(std::int32_t t)
{
    // Types 16, 17 and 18. The basic and the equaliser accessors both ask this function, so a
    // filter type can never satisfy both of them.
    return t >= 16 && t <= 18;
}

/// Cutoff and resonance: every filter type but none and the equalisers.
template <float FilterParameters::*M> float* basicFilterField(const ParameterRecords& r) noexcept
{
    // Returns a pointer into the caller's own record, so the setter writes straight through it, or
    // null when there is no filter or its type has no such value. Type 17 gives null here but a
    // pointer from equaliserField; type 0 gives null from both.
    return r.filter && r.filter->type != 0 && !isEqualiser(r.filter->type) ? &(r.filter->*M) : nullptr;
}

// The member is a template argument, so each use in the table becomes a plain function whose
// address fits the field column. With any type but the versatile filter the result is null and the
// setter drops the value.
template <float FilterParameters::*M> float* versatileFilterField(const ParameterRecords& r) noexcept
{
    return r.filter && r.filter->type == kVersatileFilterSetting ? &(r.filter->*M) : nullptr;
}

/// The bands of the equalisers: all three, whatever number of bands the type has.
template <float FilterParameters::*M> float* equaliserField(const ParameterRecords& r) noexcept
{
    // The null test comes first because the type is read through the pointer. The same order is
    // kept in every accessor here.
    return r.filter && isEqualiser(r.filter->type) ? &(r.filter->*M) : nullptr;
}

/// A field of one send effect's record (stored whether the effect is on or not).
template <auto Send, auto M> float* sendField(const ParameterRecords& r) noexcept
{
    // Send picks the effect inside the settings and M the float inside that effect: &IS::chorus
    // with &ChorusParameters::depth leads to sends->chorus.depth. Null is returned only when no
    // send settings were given.
    return r.sends ? &((r.sends->*Send).*M) : nullptr;
}

// Tests for the accessors below. The slot's kind is checked along with the envelope type, since
// the type says nothing about a slot that is not an envelope.
bool ahdsr(const InternalModulatorSlot& m) noexcept
{
    return m.kind == kModEnvelope && m.envelope.type == kEnvelopeAhdsr;
}
// Opens the break level, in the way the AHDSR test opens attack curve and sustain.
bool dbd(const InternalModulatorSlot& m) noexcept
{
    return m.kind == kModEnvelope && m.envelope.type == kEnvelopeDbd;
}
// The five level rows from lfo_sine to lfo_rand depend on this test, so an LFO with any waveform
// but 5 ignores them.
bool multiWaveLfo(const InternalModulatorSlot& m) noexcept
{
    return m.kind == kModLfo && m.waveform == 5;
}
// The kind alone decides; the attack, release, gain boost and adaption rows of the follower all
// use it.
bool follower(const InternalModulatorSlot& m) noexcept
{
    return m.kind == kModEnvFollow;
}
// For fields that every slot has, such as the pulse width. It fills the accessor's condition so
// that no second template is needed.
bool anyKind(const InternalModulatorSlot&) noexcept
{
    return true;
}

// Reaches a float of the envelope inside the slot. The condition takes the slot by reference, so
// it may be called only after the pointer has been tested. A slot that fails it gives null, and
// its envelope is left untouched.
template <float EnvelopeSettings::*M, bool (*When)(const InternalModulatorSlot&) noexcept>
float* envelopeField(const ParameterRecords& r) noexcept
{
    return r.modulator && When(*r.modulator) ? &(r.modulator->envelope.*M) : nullptr;
}

// As envelopeField, but for floats held by the slot itself and not by its envelope.
template <float InternalModulatorSlot::*M, bool (*When)(const InternalModulatorSlot&) noexcept>
float* modulatorField(const ParameterRecords& r) noexcept
{
    return r.modulator && When(*r.modulator) ? &(r.modulator->*M) : nullptr;
}

using IS = InstrumentSendSettings;
using Mod = InternalModulatorSlot;
using Fp = FilterParameters;
using Env = EnvelopeSettings;

// --- The table ------------------------------------------------------------------

constexpr F familyOfRange(std::int32_t id)
{
    // The ranges do not overlap, so the order of the tests is free. Most families have two ranges,
    // one in the lower ids and one in the higher; a new id has to fall inside its family's range
    // or the table will not compile.
    if (in(id, 2, 27) || in(id, 184, 186))
        return F::kFilter;
    if (in(id, 30, 36) || in(id, 189, 196))
        return F::kPlayback;
    if (in(id, 39, 68) || in(id, 212, 228))
        return F::kInsertEffect;
    if (in(id, 71, 106) || in(id, 231, 239))
        return F::kSendEffect;
    if (in(id, 109, 113))
        return F::kSendLevel;
    if (in(id, 116, 118))
        return F::kLevel;
    if (in(id, 121, 155) || in(id, 242, 264))
        return F::kInternalModulator;
    // The first external modulator id stands alone, well away from the rest of its family at 267
    // to 275.
    if (id == 158 || in(id, 267, 275))
        return F::kExternalModulator;
    if (in(id, 166, 176))
        return F::kSetting;
    if (in(id, 199, 209))
        return F::kStartCriterion;
    if (id == 277)
        return F::kAutomationValue;
    // Ids in the gaps, such as 0, 28 or 156, belong to no family. They keep a row without a name,
    // and an entry for one of them is refused by buildTable.
    return F::kNone;
}

/// Filter, play-mode engine, insert effects and modulators (internal ones and
/// the source objects of external assignments) are objects the rebuild of the
/// whole family may replace; start criteria feed the key index.
constexpr B bracketOfFamily(F family)
{
    // Gives the default for a whole family, which an entry can override. Levels, send effects,
    // settings and automation fall to kNever; transpose belongs to the settings but asks for a
    // bracket in its own entry.
    switch (family) {
    case F::kFilter:
    case F::kPlayback:
    case F::kInsertEffect:
    case F::kInternalModulator:
    case F::kExternalModulator:
        return B::kWhenObjectChanges;
    case F::kStartCriterion:
        return B::kAlways;
    default:
        return B::kNever;
    }
}

/// What one id adds to its range.
struct Entry {
    // The entries below are filled by position, so the order of these members is part of the
    // table: a member inserted in the middle would shift the columns of every row, while one added
    // at the end with a default leaves them valid.
    std::int32_t id;
    // Not unique across the table: bypass, type and executionOrder each name several ids, so a
    // name identifies a parameter only together with its family or effect.
    const char* name;
    std::uint8_t levels;
    R reading;
    // Null for a parameter that needs more than a plain write, such as a tempo conversion, a
    // folded value or a refresh; the setter must then have a case for the id.
    FloatField field = nullptr;
    // Says what the call's second index chooses, for instance a route, a step or a criterion.
    S second = S::kNone;
    // The family's rule unless given.
    std::int8_t bracket = -1;
    // True for the two target modulator index rows, one internal and one external. Being the last
    // column, it forces those rows to write out the bracket column as well.
    bool valueNamesSlot = false;
};

constexpr std::uint8_t G = kGroupLevel;
constexpr std::uint8_t I = kInstrumentLevel;
constexpr std::uint8_t GI = kBothLevels;
// The bracket column is a signed byte so that -1 can mean the family's rule. The enumerators are
// cast to fit, which requires them to be zero or more; a negative one would be taken for no
// override.
constexpr std::int8_t kObjects = static_cast<std::int8_t>(B::kWhenObjectChanges);
// Used by transpose alone, as the key index depends on it while the other settings need no
// bracket.
constexpr std::int8_t kAlways = static_cast<std::int8_t>(B::kAlways);

// The rows may stand in any order, since each is placed by its id. A row with a field function
// needs no code in the setters: ch_depth is written through its pointer, while ch_speed has none
// because the setter first turns the frequency into notes. The external slot rows that name
// kObjects repeat what their family already gives.
constexpr Entry kEntries[] = {
    // Filter
    {kCutoff, "cutoff", GI, R::kFloat, &basicFilterField<&Fp::cutoff>},
    {kResonance, "resonance", GI, R::kFloat, &basicFilterField<&Fp::resonance>},
    {kFilterShiftB, "filter_shiftB", GI, R::kFloat, &versatileFilterField<&Fp::shiftB>},
    {kFilterShiftC, "filter_shiftC", GI, R::kFloat, &versatileFilterField<&Fp::shiftC>},
    {kFilterResB, "filter_resB", GI, R::kFloat, &versatileFilterField<&Fp::resB>},
    {kFilterResC, "filter_resC", GI, R::kFloat, &versatileFilterField<&Fp::resC>},
    {kFilterTypeA, "filter_typeA", GI, R::kFloat, &versatileFilterField<&Fp::typeA>},
    {kFilterTypeB, "filter_typeB", GI, R::kFloat, &versatileFilterField<&Fp::typeB>},
    {kFilterTypeC, "filter_typeC", GI, R::kFloat, &versatileFilterField<&Fp::typeC>},
    {kFilterBypA, "filter_bypA", GI, R::kFloat, &versatileFilterField<&Fp::bypA>},
    {kFilterBypB, "filter_bypB", GI, R::kFloat, &versatileFilterField<&Fp::bypB>},
    {kFilterBypC, "filter_bypC", GI, R::kFloat, &versatileFilterField<&Fp::bypC>},
    {kFilterGain, "filter_gain", GI, R::kFloat, &versatileFilterField<&Fp::gain>},
    {kFilterEqFirst, "filter_eq_first", kNoLevel, R::kNone},
    {kFreq1, "freq1", GI, R::kFloat, &equaliserField<&Fp::freq_1>},
    {kBw1, "bw1", GI, R::kFloat, &equaliserField<&Fp::bandWidth_1>},
    {kGain1, "gain1", GI, R::kFloat, &equaliserField<&Fp::gain_1>},
    {kFreq2, "freq2", GI, R::kFloat, &equaliserField<&Fp::freq_2>},
    {kBw2, "bw2", GI, R::kFloat, &equaliserField<&Fp::bandWidth_2>},
    {kGain2, "gain2", GI, R::kFloat, &equaliserField<&Fp::gain_2>},
    {kFreq3, "freq3", GI, R::kFloat, &equaliserField<&Fp::freq_3>},
    {kBw3, "bw3", GI, R::kFloat, &equaliserField<&Fp::bandWidth_3>},
    {kGain3, "gain3", GI, R::kFloat, &equaliserField<&Fp::gain_3>},
    // Playback-mode settings
    {kSmooth, "smooth", G, R::kFloat},
    {kFormant, "formant", G, R::kFloat},
    {kSpeed, "speed", G, R::kFloat},
    {kGrainLength, "grain_length", G, R::kFloat},
    {kSliceAttack, "sliceAttack", G, R::kFloat},
    {kSliceRelease, "sliceRelease", G, R::kFloat},
    {kTransientSize, "transientSize", G, R::kFloat},
    // Insert effects
    {kDrive, "drive", GI, R::kFloat},
    {kDamping, "damping", GI, R::kFloat},
    {kDistOutput, "dist_output", GI, R::kFloat},
    {kBits, "bits", GI, R::kFloat},
    {kLoFiFrequency, "frequency", GI, R::kFloat},
    {kNoiseLevel, "noiseLevel", GI, R::kFloat},
    {kNoiseColor, "noiseColor", GI, R::kFloat},
    {kLoFiOutput, "lowfi_output", GI, R::kFloat},
    {kStereo, "stereo", GI, R::kFloat},
    {kStereoOutput, "stereo_output", GI, R::kFloat},
    {kInverterOutput, "inverter_output", GI, R::kFloat},
    {kShape, "shape", GI, R::kFloat},
    {kWaveshaperOutput, "waveshaper_output", GI, R::kFloat},
    {kCompAttack, "comp_attack", GI, R::kFloat},
    {kCompDecay, "comp_decay", GI, R::kFloat},
    {kThreshold, "threshold", GI, R::kFloat},
    {kRatio, "ratio", GI, R::kFloat},
    {kCompressorOutput, "compressor_output", GI, R::kFloat},
    // Send effects
    {kChDepth, "ch_depth", I, R::kFloat, &sendField<&IS::chorus, &ChorusParameters::depth>},
    {kChSpeed, "ch_speed", I, R::kFloat},
    {kChPhase, "ch_phase", I, R::kFloat, &sendField<&IS::chorus, &ChorusParameters::phase>},
    {kChReturn, "ch_return", I, R::kFloat, &sendField<&IS::chorus, &ChorusParameters::returnLevel>},
    {kFlDepth, "fl_depth", I, R::kFloat, &sendField<&IS::flanger, &FlangerParameters::depth>},
    {kFlSpeed, "fl_speed", I, R::kFloat},
    {kFlPhase, "fl_phase", I, R::kFloat, &sendField<&IS::flanger, &FlangerParameters::phase>},
    {kFlFeedback, "fl_feedback", I, R::kFloat, &sendField<&IS::flanger, &FlangerParameters::feedback>},
    {kFlColor, "fl_color", I, R::kFloat, &sendField<&IS::flanger, &FlangerParameters::color>},
    {kFlReturn, "fl_return", I, R::kFloat, &sendField<&IS::flanger, &FlangerParameters::returnLevel>},
    {kPhDepth, "ph_depth", I, R::kFloat, &sendField<&IS::phaser, &PhaserParameters::depth>},
    {kPhSpeed, "ph_speed", I, R::kFloat},
    {kPhPhase, "ph_phase", I, R::kFloat, &sendField<&IS::phaser, &PhaserParameters::phase>},
    {kPhFeedback, "ph_feedback", I, R::kFloat, &sendField<&IS::phaser, &PhaserParameters::feedback>},
    {kPhReturn, "ph_return", I, R::kFloat, &sendField<&IS::phaser, &PhaserParameters::returnLevel>},
    {kRvPredelay, "rv_predelay", I, R::kFloat, &sendField<&IS::reverb, &ReverbParameters::preDelay>},
    {kRvSize, "rv_size", I, R::kFloat, &sendField<&IS::reverb, &ReverbParameters::roomsize>},
    {kRvColour, "rv_colour", I, R::kFloat, &sendField<&IS::reverb, &ReverbParameters::color>},
    {kRvStereo, "rv_stereo", I, R::kFloat, &sendField<&IS::reverb, &ReverbParameters::stereo>},
    {kRvDamping, "rv_damping", I, R::kFloat, &sendField<&IS::reverb, &ReverbParameters::filter>},
    {kRvReturn, "rv_return", I, R::kFloat, &sendField<&IS::reverb, &ReverbParameters::returnLevel>},
    {kDlTime, "dl_time", I, R::kFloat},
    {kDlDamping, "dl_damping", I, R::kFloat, &sendField<&IS::delay, &DelayParameters::damping>},
    {kDlPan, "dl_pan", I, R::kFloat, &sendField<&IS::delay, &DelayParameters::panning>},
    {kDlFeedback, "dl_feedback", I, R::kFloat, &sendField<&IS::delay, &DelayParameters::feedback>},
    {kDlReturn, "dl_return", I, R::kFloat, &sendField<&IS::delay, &DelayParameters::returnLevel>},
    // Send levels and levels
    {kChSend, "ch_send", G, R::kFloat},
    {kFlSend, "fl_send", G, R::kFloat},
    {kPhSend, "ph_send", G, R::kFloat},
    {kRvSend, "rv_send", G, R::kFloat},
    {kDlSend, "dl_send", G, R::kFloat},
    {kVolume, "volume", GI, R::kFloat},
    {kPan, "pan", GI, R::kFloat},
    {kTune, "tune", GI, R::kFloat},
    // Internal modulator slot
    {kAtkCurve, "atkCurve", G, R::kFloat, &envelopeField<&Env::atkCurving, ahdsr>},
    {kAttack, "attack", G, R::kFloat},
    {kHold, "hold", G, R::kFloat},
    {kDecay, "decay", G, R::kFloat},
    {kSustain, "sustain", G, R::kFloat, &envelopeField<&Env::sustain, ahdsr>},
    {kRelease, "release", G, R::kFloat},
    {kDecay1, "decay1", G, R::kFloat},
    {kBreak, "break", G, R::kFloat, &envelopeField<&Env::breakLevel, dbd>},
    {kDecay2, "decay2", G, R::kFloat},
    {kGlideCoef, "glide_coef", G, R::kFloat},
    {kLfoDelay, "lfo_delay", G, R::kFloat},
    {kLfoSine, "lfo_sine", G, R::kFloat, &modulatorField<&Mod::levelSine, multiWaveLfo>},
    {kLfoRect, "lfo_rect", G, R::kFloat, &modulatorField<&Mod::levelRectangle, multiWaveLfo>},
    {kLfoTri, "lfo_tri", G, R::kFloat, &modulatorField<&Mod::levelTriangle, multiWaveLfo>},
    {kLfoSaw, "lfo_saw", G, R::kFloat, &modulatorField<&Mod::levelSawtooth, multiWaveLfo>},
    {kLfoRand, "lfo_rand", G, R::kFloat, &modulatorField<&Mod::levelRandom, multiWaveLfo>},
    {kEnvfAttack, "envf_attack", G, R::kFloat, &modulatorField<&Mod::followerAttack, follower>},
    {kEnvfRelease, "envf_release", G, R::kFloat, &modulatorField<&Mod::followerDecay, follower>},
    {kEnvfGainBoost, "envf_gain_boost", G, R::kFloat, &modulatorField<&Mod::gain, follower>},
    {kEnvfAdaption, "envf_adaption", G, R::kFloat, &modulatorField<&Mod::adaptionSpeed, follower>},
    {kIntmodIntensity, "intmod_intensity", G, R::kFloat, nullptr, S::kRoute},
    {kIntmodFrequency, "intmod_frequency", G, R::kFloat},
    {kIntmodPulsewidth, "intmod_pulsewidth", G, R::kFloat, &modulatorField<&Mod::pulseWidth, anyKind>},
    {kExtmodIntensity, "extmod_intensity", G, R::kFloat, nullptr, S::kRoute},
    // Playing settings
    {kReverse, "reverse", G, R::kByte},
    {kOutput, "output", GI, R::kByte},
    {kTranspose, "transpose", I, R::kByte, nullptr, S::kNone, kAlways},
    {kLowKey, "lowKey", I, R::kByte},
    {kHighKey, "highKey", I, R::kByte},
    {kVoiceGroup, "voiceGroup", G, R::kInteger},
    {kMidiChannel, "midiChannel", GI, R::kByte},
    {kKeyTracking, "keyTracking", G, R::kByte},
    {kReleaseTrigger, "releaseTrigger", G, R::kByte},
    {kRlsTrigCounter, "rlsTrigCounter", G, R::kInteger},
    {kReleaseTriggerNoteMonophonic, "releaseTriggerNoteMonophonic", G, R::kByte},
    // Filter type and switches
    {kFilterType, "type", GI, R::kInteger},
    {kFilterBypass, "bypass", GI, R::kByte},
    {kFilterExecutionOrder, "executionOrder", G, R::kInteger},
    // Playback mode and its switches
    {kPlaybackMode, "type", G, R::kInteger},
    {kHiQuality, "hiQuality", G, R::kByte},
    {kDcFilter, "dcFilter", G, R::kByte},
    {kPlaybackRetrigger, "retrigger", G, R::kByte},
    {kNoteValueSpeed, "noteValue_speed", G, R::kInteger},
    {kSliceAutoPlay, "sliceAutoPlay", G, R::kByte},
    {kAnalysisGrainSize, "analysisGrainSize", G, R::kInteger},
    {kTransientCopy, "transientCopy", G, R::kByte},
    // Start criteria
    {kCriterionMode, "mode", G, R::kInteger, nullptr, S::kCriterion},
    {kCriterionKeyMin, "key_min", G, R::kInteger, nullptr, S::kCriterion},
    {kCriterionKeyMax, "key_max", G, R::kInteger, nullptr, S::kCriterion},
    {kCriterionController, "controller", G, R::kInteger, nullptr, S::kCriterion},
    {kCriterionCcMin, "cc_min", G, R::kInteger, nullptr, S::kCriterion},
    {kCriterionCcMax, "cc_max", G, R::kInteger, nullptr, S::kCriterion},
    {kCriterionCycleClass, "cycleClass", G, R::kInteger, nullptr, S::kCriterion},
    {kCriterionSliceZoneIdx, "sliceZoneIdx", G, R::kInteger, nullptr, S::kCriterion},
    {kCriterionSliceZoneSliceIdx, "sliceZoneSliceIdx", G, R::kInteger, nullptr, S::kCriterion},
    {kCriterionSequencerOnly, "sequencerOnly", G, R::kByte, nullptr, S::kCriterion},
    {kCriterionNextCriteria, "nextCriteria", G, R::kInteger, nullptr, S::kCriterion},
    // Insert-effect switches
    {kShaperBypass, "bypass", GI, R::kByte},
    {kShaperExecutionOrder, "executionOrder", GI, R::kInteger},
    {kStereoBypass, "bypass", GI, R::kByte},
    {kStereoExecutionOrder, "executionOrder", GI, R::kInteger},
    {kDistortionType, "type", GI, R::kInteger},
    {kDistortionBypass, "bypass", GI, R::kByte},
    {kDistortionExecutionOrder, "executionOrder", GI, R::kInteger},
    {kLoFiBypass, "bypass", GI, R::kByte},
    {kLoFiExecutionOrder, "executionOrder", GI, R::kInteger},
    {kCompressorBypass, "bypass", GI, R::kByte},
    {kCompressorStereoLink, "stereoLink", GI, R::kByte},
    {kCompressorModel, "model", GI, R::kInteger},
    {kCompressorExecutionOrder, "executionOrder", GI, R::kInteger},
    {kInverterBypass, "bypass", GI, R::kByte},
    {kInverterPhase, "phase", GI, R::kByte},
    {kInverterPanorama, "panorama", GI, R::kByte},
    {kInverterExecutionOrder, "executionOrder", GI, R::kInteger},
    // Send-effect switches and note values
    {kChorusBypass, "bypass", I, R::kByte},
    {kFlangerBypass, "bypass", I, R::kByte},
    {kPhaserBypass, "bypass", I, R::kByte},
    {kDelayBypass, "bypass", I, R::kByte},
    {kReverbBypass, "bypass", I, R::kByte},
    {kChorusNoteValueSpeed, "noteValue_speed", I, R::kInteger},
    {kFlangerNoteValueSpeed, "noteValue_speed", I, R::kInteger},
    {kPhaserNoteValueSpeed, "noteValue_speed", I, R::kInteger},
    {kDelayNoteValueTime, "noteValue_time", I, R::kInteger},
    // Internal modulator slot settings
    {kModulatorKind, "kind", kNoLevel, R::kInteger},
    {kModulatorType, "type", kNoLevel, R::kInteger},
    {kRoutingBypass, "bypass", G, R::kByte},
    {kRouteTarget, "target", G, R::kInteger, nullptr, S::kRoute},
    {kRouteTargetModIdx, "targetModIdx", G, R::kInteger, nullptr, S::kRoute, -1, true},
    {kNoteValueFrequency, "noteValue_frequency", G, R::kInteger},
    {kModulatorRetrigger, "retrigger", G, R::kByte},
    {kNoteValueDelay, "noteValue_delay", G, R::kInteger},
    {kLfoType, "type", G, R::kInteger},
    {kNoteValueAttack, "notevalue_attack", G, R::kInteger},
    {kNoteValueDecay, "notevalue_decay", G, R::kInteger},
    {kNoteValueHold, "notevalue_hold", G, R::kInteger},
    {kNoteValueRelease, "notevalue_release", G, R::kInteger},
    {kNoteValueDecay1, "notevalue_decay1", G, R::kInteger},
    {kNoteValueDecay2, "notevalue_decay2", G, R::kInteger},
    {kEnvelopeStageCopy, "envelope_stage_copy", G, R::kNone},
    {kIntmodRefresh, "intmod_refresh", G, R::kNone},
    {kSingleTrigger, "singleTrigger", G, R::kByte},
    {kStep, "step", G, R::kFloat, nullptr, S::kStep},
    {kNumSteps, "numSteps", G, R::kInteger},
    {kGlideType, "type", G, R::kInteger},
    {kNoteValueCoef, "notevalue_coef", G, R::kInteger},
    // External modulation slot settings
    {kExtmodSource, "extmod_source", G, R::kInteger, nullptr, S::kNone, kObjects},
    {kExtmodCcNumber, "extmod_cc_number", G, R::kInteger},
    {kExtmodTablePoint, "extmod_table_point", G, R::kFloat, nullptr, S::kTablePoint},
    {kExtmodTableClearPoint, "extmod_table_clear_point", G, R::kNone, nullptr, S::kTablePoint},
    {kExtmodTarget, "extmod_target", G, R::kInteger, nullptr, S::kRoute, kObjects},
    {kExtmodTargetModIdx, "extmod_target_mod_idx", G, R::kInteger, nullptr, S::kRoute, kObjects, true},
    {kExtmodDelay, "extmod_delay", G, R::kFloat},
    {kExtmodTableOn, "extmod_table_on", G, R::kInteger, nullptr, S::kNone, kObjects},
    {kExtmodSpare, "extmod_spare", G, R::kInteger},
    // Automation
    {kAutomationValue, "automation_value", GI, R::kFloat, nullptr, S::kTarget},
};

// Builds the table in two passes: every id first gets what its range implies, then the entries add
// names, levels, readings and accessors. Being consteval it runs only while compiling, so a faulty
// entry stops the build and costs nothing at run time.
consteval std::array<ParameterRow, kParameterRows> buildTable()
{
    // Starts with every member cleared. The null name matters, because it is how the second pass
    // knows that an id has not been taken yet.
    std::array<ParameterRow, kParameterRows> t{};
    // Visits every id, named or not, so a lookup of an unused id still finds a row with its own
    // number, family and bracket rule.
    for (std::int32_t id = 0; id < kParameterRows; ++id) {
        ParameterRow& r = t[static_cast<std::size_t>(id)];
        r.id = id;
        r.family = familyOfRange(id);
        // Must follow the line above, as the rule is derived from the family just stored.
        r.bracket = bracketOfFamily(r.family);
        // Holds for ids 1 to kLastCurveId, whether or not an entry names them; id 0 is left out.
        r.curve = id >= 1 && id <= kLastCurveId;
    }
    for (const Entry& s : kEntries) {
        ParameterRow& r = t[static_cast<std::size_t>(s.id)];
        // A throw cannot be part of a constant evaluation, so reaching it makes the compiler
        // reject the table. A second entry for an id finds the first one's name, and an entry for
        // id 28 finds no family. An id beyond the table fails already at the lookup above.
        if (r.name != nullptr || r.family == F::kNone)
            throw "an id is named twice or lies outside every range";
        r.name = s.name;
        r.levels = s.levels;
        r.reading = s.reading;
        r.field = s.field;
        r.second = s.second;
        r.valueNamesSlot = s.valueNamesSlot;
        // Only an explicit rule replaces the family's. Transpose starts with kNever from the
        // settings and ends with kAlways; lowKey, whose column stays at -1, keeps kNever.
        if (s.bracket >= 0)
            r.bracket = static_cast<B>(s.bracket);
    }
    return t;
}

} // namespace

// With constinit the finished table is part of the program's constant data, so code that runs
// during the start-up of other static objects can already read it.
constinit const std::array<ParameterRow, kParameterRows> kParameterTable = buildTable();

} // namespace zorvik
