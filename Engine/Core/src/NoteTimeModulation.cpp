/*
 * Turns per-note sources such as key, velocity, release counter and release velocity into changes
 * of a group's sound. Two writers store each source's current number in the value field of the
 * group's external modulation records. One function then pushes those values into the group's
 * modulators, filter, inserts and playback engine, and another fills a plain struct with volume,
 * pan, tune, sends and offsets. Both only read the value field, so the writers must have run
 * first. Records are taken in order and compound on copies of the stored settings, so the stored
 * settings stay as they are and repeated calls do not drift.
 */
#include "Engine/Core/NoteTimeModulation.h"

#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Core/Group.h"
#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Dsp/InsertEffects.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/EnvelopeDbd.h"
#include "Engine/Modulation/EnvelopeQz5.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/ModulatorFactory.h"
#include "Engine/Modulation/StepModulator.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zorvik {

// ---------------------------------------------------------------------------
// Scaling rules

namespace notemod {

// Gives the multiplier that the scaling rules share. A positive s lowers the result as x falls,
// and a negative s lowers it as x rises. With s = 0.5, x = 0 gives 0.5 and x = 1 gives 1; with s =
// -0.5 the two swap. An s of 0 gives 1 and changes nothing.
float factor(float s, float x) noexcept
{
    return s >= 0.0f ? 1.0f - s * (1.0f - x) : 1.0f + s * x;
}

// Cubes the factor, so s = 0.5 at x = 0 leaves 0.125 of p. The result can change sign: with s = 1
// and x = -2, which key 36 yields without a table, the factor is -2 and p is multiplied by -8.
float cubic(float p, float s, float x) noexcept
{
    const float f = factor(s, x);
    return p * f * f * f;
}

float clampUnit(float v) noexcept
{
    if (v >= 1.0f)
        return 1.0f;
    if (v <= -1.0f)
        return -1.0f;
    return v;
}

// Scales by the plain factor and limits the result to -1..1. Unlike product, an s of 0 leaves p as
// it is, apart from the limit.
float linear(float p, float s, float x) noexcept
{
    return clampUnit(p * factor(s, x));
}

// Moves p part of the way to 1 for a positive s, and part of the way to 0 for a negative s as x
// falls. From p = 0.4, s = 0.5 with x = 1 gives 0.7, and s = -0.5 with x = 0 gives 0.2. Nothing is
// clamped, so p stays within 0..1 only while p and x are within 0..1 and s within -1..1.
float towardBound(float p, float s, float x) noexcept
{
    return s >= 0.0f ? p + s * x * (1.0f - p) : p + s * (1.0f - x) * p;
}

// Here s is the full depth, not an amount of deviation: an s of 0 gives 0, and so does x = 0 with
// a positive s. For p = 0.8, s = 1 and x = 0.5 the result is 0.4. A negative s mirrors x and uses
// its magnitude, so the sign of p is kept while x is in 0..1.
float product(float p, float s, float x) noexcept
{
    return s >= 0.0f ? clampUnit(p * x * s) : clampUnit(p * (1.0f - x) * -s);
}

} // namespace notemod

namespace {

using namespace notemod;

// Used for times, frequencies and grain length, where a negative result of cubic would have no
// meaning.
float cubicFloored(float p, float s, float x) noexcept
{
    return std::max(cubic(p, s, x), 0.0f);
}

float clamp01(float v) noexcept
{
    return std::min(std::max(v, 0.0f), 1.0f);
}

// A range test, so it depends on the note sources being numbered without a gap between these two
// constants.
bool noteSource(std::uint8_t source) noexcept
{
    return source >= kSourceKeyPos && source <= kSourceRlsTrigCounter;
}

// What note-start modulation reads and compounds of a modulator record,
// held plainly: the record's stage and step tables are copied by value.
struct WorkingEnvelope {
    std::int32_t type = kEnvelopeAhdsr;
    float sustain = 0.0f, attack = 0.0f, hold = 0.0f, decay = 0.0f, release = 0.0f;
    TempoSync attackSync, holdSync, decaySync, releaseSync;
    float breakLevel = 0.0f, decay1 = 0.0f, decay2 = 0.0f;
    TempoSync decay1Sync, decay2Sync;
    TempoSync gridSync;
    float level[EnvelopeSettings::kQz5Stages] = {};
    float time[EnvelopeSettings::kQz5Stages] = {};
    float slope[EnvelopeSettings::kQz5Stages] = {};
};

struct WorkingModulator {
    ModulationRouting routing;
    std::int32_t kind = kModEmpty;
    float frequencyPosition = 0.0f;
    float pulseWidth = 0.0f;
    WorkingEnvelope envelope;
    float steps[InternalModulatorSlot::kSteps] = {};

    // Lets workingCopy assign a stored record directly. The arrays are copied over the whole
    // source range, so the stored tables must not be longer than the arrays here. A field added to
    // the working structs must be added here too, or it keeps a value from an earlier call.
    WorkingModulator& operator=(const InternalModulatorSlot& m) noexcept
    {
        routing = m.routing;
        kind = m.kind;
        frequencyPosition = m.frequencyPosition;
        pulseWidth = m.pulseWidth;
        const EnvelopeSettings& e = m.envelope;
        WorkingEnvelope& w = envelope;
        w.type = e.type;
        w.sustain = e.sustain;
        w.attack = e.attack;
        w.hold = e.hold;
        w.decay = e.decay;
        w.release = e.release;
        w.attackSync = e.attackSync;
        w.holdSync = e.holdSync;
        w.decaySync = e.decaySync;
        w.releaseSync = e.releaseSync;
        w.breakLevel = e.breakLevel;
        w.decay1 = e.decay1;
        w.decay2 = e.decay2;
        w.decay1Sync = e.decay1Sync;
        w.decay2Sync = e.decay2Sync;
        w.gridSync = e.gridSync;
        std::copy(e.level.begin(), e.level.end(), w.level);
        std::copy(e.time.begin(), e.time.end(), w.time);
        std::copy(e.slope.begin(), e.slope.end(), w.slope);
        std::copy(m.steps.begin(), m.steps.end(), steps);
        return *this;
    }
};

// The working copies of one call: each set is copied from the group when an
// entry first touches it and compounds from there. One set per thread, kept
// for the thread's life, so that nothing is allocated per call.
struct WorkingCopies {
    WorkingModulator modulators[Group::kIntMods];
    bool modulatorCopied[Group::kIntMods] = {};
    FilterParameters filter;
    bool filterCopied = false;
    LoFiParameters loFi;
    ShaperParameters shaper;
    StereoParameters stereo;
    DistortionParameters distortion;
    bool loFiCopied = false, shaperCopied = false, stereoCopied = false, distortionCopied = false;

    // Only the flags are reset. The parameter values stay from the last call on this thread until
    // workingCopy overwrites them on first use, so nothing should read a set without going through
    // workingCopy.
    void clearFlags() noexcept
    {
        std::fill(std::begin(modulatorCopied), std::end(modulatorCopied), false);
        filterCopied = loFiCopied = shaperCopied = stereoCopied = distortionCopied = false;
    }
};

thread_local WorkingCopies t_working;

// The first request in a call loads the stored settings; later ones return the copy with the
// earlier changes in it. Two records that each move a cutoff of 0.4 with s = 0.5 and x = 1
// therefore give 0.7 and then 0.85, not 0.7 twice.
template <class T, class Stored> T& workingCopy(T& copy, bool& copied, const Stored& stored) noexcept
{
    if (!copied) {
        copy = stored;
        copied = true;
    }
    return copy;
}

// Relies on the one-, two- and three-band classes having consecutive numbers, as does the band
// count in applyFilterTarget.
bool isEqualiser(std::int32_t moduleClass) noexcept
{
    return moduleClass >= kEq1Band && moduleClass <= kEq3Band;
}

// ---- modulator targets -------------------------------------------------------

struct ModulatorTarget {
    // What the apply functions below share. They cast object to a concrete type without a check of
    // their own, so applyModulatorTarget must have matched the module class to the target first;
    // it also ensures that object is not null.
    Group& group;
    Modulator* object;
    std::int32_t moduleClass;
    WorkingModulator& work;
};

// Scales the intensity of every active routing in the working copy, but hands a value to the
// object only when there is exactly one routing.
void applyIntensity(const ModulatorTarget& t, const ExternalModulationState& r)
{
    ModulationRouting& routing = t.work.routing;
    const std::int32_t n = routing.activeCount();
    for (std::int32_t e = 0; e < n; ++e) {
        float& i = routing.entries[e].intensity;
        // kTargetIntensity can bring the intensity down to 0 at x = 0, while the other intensity
        // target only reduces it by the share that s sets.
        i = r.target == kTargetIntensity ? product(i, r.intensity, r.value) : linear(i, r.intensity, r.value);
    }
    if (n != 1)
        return; // with several routings the object keeps its intensity
    // A DBD envelope takes its intensity on a scale three times as wide, so 0.5 in the routing
    // becomes 1.5 on the object.
    const bool dbd = t.work.kind == kModEnvelope && t.work.envelope.type == kEnvelopeDbd;
    t.object->setIntensity(routing.entries[0].intensity * (dbd ? 3.0f : 1.0f), true);
}

// Serves both LFOs and step modulators, which is why the cast goes to their common periodic type.
// The normalised position is what compounds; the frequency is derived from it afresh each time.
void applyFrequency(const ModulatorTarget& t, const ExternalModulationState& r)
{
    auto& periodic = static_cast<PeriodicModulator&>(*t.object);
    const float p = towardBound(t.work.frequencyPosition, r.intensity, r.value);
    t.work.frequencyPosition = p;
    periodic.rateNormalised = p;
    // The rate scale's curve through its eighth-order series.
    const double y = 10.695 * static_cast<double>(p) - 2.74;
    // e approximates exp(y), and the rate is an eighth of it: a position of about 0.2562 makes y
    // nearly 0 and the frequency 0.125. Near the top, where y approaches 7.955, eight terms fall
    // well short of the true exponential, so replacing the series with std::exp would change the
    // fast rates.
    double e = 1.0;
    if (!(y > -0.0001 && y < 0.0001)) {
        double term = 1.0;
        for (int k = 1; k <= 8; ++k) {
            // Each pass turns the previous term into y^k / k!, so no power or factorial is
            // computed separately.
            term *= y / k;
            e += term;
        }
    }
    periodic.setFrequency(static_cast<float>(e * 0.125));
}

void applyPulseWidth(const ModulatorTarget& t, const ExternalModulationState& r)
{
    const float p = towardBound(t.work.pulseWidth, r.intensity, r.value);
    t.work.pulseWidth = p;
    static_cast<Lfo&>(*t.object).setPulseWidth(p);
}

// Converts a working time for the envelope's setter. Callers keep the unconverted value in the
// working copy, so a later record scales the setting itself and not a time already converted for
// the tempo.
float syncedTime(const TempoSync& sync, float value, float tempo, float max)
{
    return static_cast<float>(sync.timeFromNotes(value, tempo, 0.0f, max));
}

// Each case scales one field of the working copy and then calls only the matching setter, so the
// object's other stages are not touched.
void applyAhdsr(const ModulatorTarget& t, const ExternalModulationState& r)
{
    WorkingEnvelope& s = t.work.envelope;
    auto& e = static_cast<EnvelopeAhdsr&>(*t.object);
    const float tempo = t.group.tempo;
    switch (r.target) {
    case kTargetAhdsrAttack:
        s.attack = cubicFloored(s.attack, r.intensity, r.value);
        e.setAttackTime(syncedTime(s.attackSync, s.attack, tempo, 15000.0f));
        break;
    case kTargetAhdsrHold:
        s.hold = cubicFloored(s.hold, r.intensity, r.value);
        e.setHoldTime(syncedTime(s.holdSync, s.hold, tempo, 15000.0f));
        break;
    case kTargetAhdsrDecay:
        s.decay = cubicFloored(s.decay, r.intensity, r.value);
        e.setDecayTime(syncedTime(s.decaySync, s.decay, tempo, 25000.0f));
        break;
    case kTargetAhdsrSustain:
        // Kept as scaled in the working copy; the envelope takes 0..1.
        s.sustain = cubic(s.sustain, r.intensity, r.value);
        // The clamp is applied to the outgoing value only. If one record raises 0.5 to 4 and the
        // next multiplies by 0.125, the envelope ends at 0.5; clamping the copy in between would
        // give 0.125.
        e.setSustain(clamp01(s.sustain));
        break;
    case kTargetAhdsrRelease:
        s.release = cubicFloored(s.release, r.intensity, r.value);
        e.setReleaseTime(syncedTime(s.releaseSync, s.release, tempo, 25000.0f));
        break;
    default:
        break;
    }
}

void applyDbd(const ModulatorTarget& t, const ExternalModulationState& r)
{
    WorkingEnvelope& s = t.work.envelope;
    auto& e = static_cast<EnvelopeDbd&>(*t.object);
    const float tempo = t.group.tempo;
    switch (r.target) {
    case kTargetDbdDecay1:
        s.decay1 = cubicFloored(s.decay1, r.intensity, r.value);
        e.setDecay1Time(syncedTime(s.decay1Sync, s.decay1, tempo, 25000.0f));
        break;
    case kTargetDbdBreak:
        s.breakLevel = product(s.breakLevel, r.intensity, r.value);
        // product limits the level to -1..1, so the envelope receives a break between -3 and 3.
        e.setBreak(3.0f * s.breakLevel, true);
        break;
    case kTargetDbdDecay2:
        s.decay2 = cubicFloored(s.decay2, r.intensity, r.value);
        e.setDecay2Time(syncedTime(s.decay2Sync, s.decay2, tempo, 25000.0f));
        break;
    default:
        break;
    }
}

void applyQz5(const ModulatorTarget& t, const ExternalModulationState& r)
{
    WorkingEnvelope& s = t.work.envelope;
    const bool level = r.target < kTargetQz5Time1;
    // Level and time targets form two runs of ids with the level run first, and k is the stage
    // within its run: kTargetQz5Time1 + 2 is the time of stage index 2.
    const std::int32_t k = r.target - (level ? kTargetQz5Level1 : kTargetQz5Time1);
    if (level)
        s.level[k] = clamp01(cubic(s.level[k], r.intensity, r.value));
    else
        s.time[k] = cubicFloored(s.time[k], r.intensity, r.value);
    // The stage is written whole from the working copy.
    Qz5Stage& stage = static_cast<EnvelopeQz5&>(*t.object).stages[k];
    // The time is held to at least 1 before the factor 0.001, so a stage is never written shorter
    // than 0.001 even when modulation brings its time to 0.
    stage.time = std::max(syncedTime(s.gridSync, s.time[k], t.group.tempo, 40000.0f), 1.0f) * 0.001f;
    float l = s.level[k];
    // Levels within 1e-12 of zero, on either side, are replaced by +1e-12, so the stage never
    // holds an exact zero. The working copy keeps the real value for later records.
    if (l > -1e-12f && l < 1e-12f)
        l = 1e-12f;
    stage.level = l;
    stage.shape = qz5ShapeOfSlope(s.slope[k]);
}

void applyStep(const ModulatorTarget& t, const ExternalModulationState& r)
{
    const std::int32_t j = r.target - kTargetStep1;
    float& v = t.work.steps[j];
    v = product(v, r.intensity, r.value);
    auto& step = static_cast<StepModulator&>(*t.object);
    const ModulationRouting& routing = t.work.routing;
    // When the modulator's single active routing goes to pitch, the step is written through the
    // pitch setter; with several routings, or another destination, it goes through the ordinary
    // one.
    if (routing.activeCount() == 1 && routing.entries[0].target == kTargetPitch)
        step.setPitchStepValue(j, v);
    else
        step.setStepValue(j, v);
}

// Decides whether a record may reach its modulator and then dispatches it. The checks protect the
// unchecked casts in the apply functions, so a new target needs both a rule here and a branch in
// the dispatch below.
void applyModulatorTarget(Group& g, WorkingCopies& w, const ExternalModulationState& r)
{
    const std::int32_t k = r.targetModIdx;
    if (k >= Group::kIntMods || !g.modulatorObjects)
        return;
    Modulator* m = g.modulatorAt(k);
    if (!m)
        return; // an empty slot
    const std::int32_t cls = g.modulatorObjects->slots[k].moduleClass;
    const bool envelope
        = cls == kModulatorClassAhdsr || cls == kModulatorClassDbd || cls == kModulatorClassQz5;
    // The step class is excluded so that lfo and step never hold together, whatever family a step
    // modulator reports.
    const bool lfo = m->family == kFamilyLfo && cls != kModulatorClassStep;
    const bool step = cls == kModulatorClassStep;
    const bool fromNote = noteSource(r.source);

    // Which targets reach which modulator.
    const std::int32_t id = r.target;
    // Stays false for ids that no rule names. Envelope stage and step targets accept any source
    // that gets this far, while frequency and pulse width need a note source; intensity needs one
    // only when the modulator is not an envelope.
    bool applies = false;
    if (id == kTargetIntensity || id == kTargetIntensityUpper)
        applies = envelope || fromNote;
    else if (id == kTargetFrequency)
        applies = (lfo || step) && fromNote;
    else if (id == kTargetPulseWidth)
        applies = cls == kModulatorClassRectangle && fromNote;
    else if (id >= kTargetAhdsrAttack && id <= kTargetAhdsrRelease)
        applies = cls == kModulatorClassAhdsr;
    else if (id >= kTargetDbdDecay1 && id <= kTargetDbdDecay2)
        applies = cls == kModulatorClassDbd;
    else if (id >= kTargetQz5Level1 && id <= (kTargetQz5Time1 + 7))
        applies = cls == kModulatorClassQz5;
    else if (id >= kTargetStep1 && id <= kTargetLast)
        applies = step;
    if (!applies)
        return;

    // The working copy is requested only after the checks, so rejected records cost no copying.
    const ModulatorTarget t{
        g, m, cls, workingCopy(w.modulators[k], w.modulatorCopied[k], std::as_const(g).intMods[k])};
    // The chain compares upper bounds only, so it depends on the order of the target ids and on
    // the checks above having discarded everything between the ranges.
    if (id == kTargetIntensity || id == kTargetIntensityUpper)
        applyIntensity(t, r);
    else if (id == kTargetFrequency)
        applyFrequency(t, r);
    else if (id == kTargetPulseWidth)
        applyPulseWidth(t, r);
    else if (id <= kTargetAhdsrRelease)
        applyAhdsr(t, r);
    else if (id <= kTargetDbdDecay2)
        applyDbd(t, r);
    else if (id <= (kTargetQz5Time1 + 7))
        applyQz5(t, r);
    else
        applyStep(t, r);
}

// ---- filter and insert targets ---------------------------------------------

void applyFilterTarget(Group& g, WorkingCopies& w, const ExternalModulationState& r)
{
    // A group without a filter object, or a record from another kind of source, is skipped before
    // any copy is made.
    VoiceFilter* f = g.filterObject();
    if (!f || !noteSource(r.source))
        return;
    const std::int32_t id = r.target;
    const bool eq = isEqualiser(f->moduleClass);
    FilterParameters& p = workingCopy(w.filter, w.filterCopied, g.inserts.filter);
    const float s = r.intensity, x = r.value;
    if (id == kTargetFilterCutoff || id == kTargetFilterQ) {
        if (eq)
            return;
        if (id == kTargetFilterCutoff)
            p.cutoff = towardBound(p.cutoff, s, x);
        else
            p.resonance = towardBound(p.resonance, s, x);
        // Cutoff and resonance are sent as a pair from the working copy, so a record for one keeps
        // what an earlier record did to the other.
        f->setCutoffResonance(p.cutoff, p.resonance);
        if (id == kTargetFilterQ && f->moduleClass == kVersatile) {
            // Stages B and C follow the scaled resonance of stage A.
            FilterParameters stages = p;
            stages.resB = stages.resC = p.resonance;
            f->applyStageParameters(stages);
        }
        return;
    }
    if (id >= kTargetEqFreq1 && id <= kTargetEqGain3) {
        if (!eq)
            return;
        // The ids run frequency, bandwidth, gain for each band in turn. An offset of 5 from the
        // first gives band 1 and which 2, the gain of the second band.
        const std::int32_t band = (id - kTargetEqFreq1) / 3;
        const std::int32_t which = (id - kTargetEqFreq1) % 3;
        float* bands[3][3] = {{&p.freq_1, &p.bandWidth_1, &p.gain_1}, {&p.freq_2, &p.bandWidth_2, &p.gain_2},
            {&p.freq_3, &p.bandWidth_3, &p.gain_3}};
        float& v = *bands[band][which];
        // Frequency must not go below 0 and is floored; bandwidth moves within its 0..1 range;
        // gain has no floor, so a negative gain keeps its sign while the factor is positive.
        v = which == 0 ? cubicFloored(v, s, x) : which == 1 ? towardBound(v, s, x) : cubic(v, s, x);
        // Gives 1 to 3 bands. A record for a band that the equaliser lacks changes the working
        // copy but is not sent to the filter.
        const std::int32_t count = f->moduleClass - kEq1Band + 1;
        for (std::int32_t b = 0; b < count; ++b)
            f->setBand(b, *bands[b][0], *bands[b][1], *bands[b][2]);
        return;
    }
    if (id >= kTargetVfShift && id <= kTargetVfBypass) {
        if (f->moduleClass != kVersatile)
            return;
        // One record moves several stages by the same s and x, each from its own stored position.
        // Shift covers stages B and C only, while type and bypass cover A as well.
        if (id == kTargetVfShift) {
            p.shiftB = towardBound(p.shiftB, s, x);
            p.shiftC = towardBound(p.shiftC, s, x);
        } else if (id == kTargetVfType) {
            p.typeA = towardBound(p.typeA, s, x);
            p.typeB = towardBound(p.typeB, s, x);
            p.typeC = towardBound(p.typeC, s, x);
        } else {
            p.bypA = towardBound(p.bypA, s, x);
            p.bypB = towardBound(p.bypB, s, x);
            p.bypC = towardBound(p.bypC, s, x);
        }
        f->applyStageParameters(p);
    }
}

void applyInsertTarget(Group& g, WorkingCopies& w, const ExternalModulationState& r)
{
    if (!noteSource(r.source))
        return;
    const float s = r.intensity, x = r.value;
    GroupEffectModules& fx = g.effectModules;
    // Every case does nothing when its effect slot is empty. Otherwise it changes one field of the
    // working copy and applies the whole set, which keeps the changes of earlier records to the
    // same effect.
    switch (r.target) {
    case kTargetDistortionIntensity:
        if (InsertEffect* e = slotEffect(fx.distortion)) {
            DistortionParameters& p = workingCopy(w.distortion, w.distortionCopied, g.inserts.distortion);
            p.drive = towardBound(p.drive, s, x);
            p.applyTo(static_cast<DistortionEffect&>(*e));
        }
        break;
    case kTargetStereoSpreadIntensity:
        if (InsertEffect* e = slotEffect(fx.stereo)) {
            StereoParameters& p = workingCopy(w.stereo, w.stereoCopied, g.inserts.stereo);
            p.spread = towardBound(p.spread, s, x);
            p.applyTo(static_cast<StereoEffect&>(*e));
        }
        break;
    case kTargetShaper:
        if (InsertEffect* e = slotEffect(fx.shaper)) {
            ShaperParameters& p = workingCopy(w.shaper, w.shaperCopied, g.inserts.shaper);
            p.shape = towardBound(p.shape, s, x);
            p.applyTo(static_cast<ShaperEffect&>(*e));
        }
        break;
    case kTargetBitdepth:
    case kTargetDownsample:
    case kTargetNoiselevel:
        if (InsertEffect* e = slotEffect(fx.loFi)) {
            LoFiParameters& p = workingCopy(w.loFi, w.loFiCopied, g.inserts.loFi);
            // Bits span 1..16 and the downsample rate 50..16000, so both are mapped to 0..1 for
            // towardBound and back. Bits of 8.5 are 0.5 on that scale; s = 1 with x = 0.5 moves
            // them to 0.75, which is 12.25 bits.
            if (r.target == kTargetBitdepth)
                p.bits = 1.0f + 15.0f * towardBound((p.bits - 1.0f) / 15.0f, s, x);
            else if (r.target == kTargetDownsample)
                p.downSample = 50.0f + 15950.0f * towardBound((p.downSample - 50.0f) / 15950.0f, s, x);
            else
                p.noiseLevel = towardBound(p.noiseLevel, s, x);
            p.applyTo(static_cast<LoFiEffect&>(*e));
        }
        break;
    default:
        break;
    }
}

/// The value of a 0..127 source through the record's table, or x itself.
float tableValue(const ExternalModulationState& r, std::int32_t index, float x) noexcept
{
    // The index is clamped to the table's 128 entries, but without a table x passes through
    // unclamped.
    return r.mappingTable ? mappingEntry(r.mappingTable.get(), std::clamp(index, 0, 127)) : x;
}

/// Grain size and speed of the group's playback-mode engine. The settings
/// compound in record order from the stored ones, like the other targets.
struct PlaybackWork {
    float grainLength;
    float speed;
};

// Compounds in the caller's PlaybackWork and writes to whichever engine is active. Grain size
// needs one of the grain engines; speed also reaches the second time machine.
void applyPlaybackTarget(Group& g, PlaybackWork& w, const ExternalModulationState& r) noexcept
{
    PlaybackEngine* e = g.playbackEngine();
    if (!e)
        return;
    const std::int32_t c = e->moduleClass;
    const bool grainEngine = c >= kEngineToneMachine && c <= kEngineTimeMachine;
    if (r.target == kTargetGrainSize) {
        if (!grainEngine)
            return;
        w.grainLength = cubicFloored(w.grainLength, r.intensity, r.value);
        // The length is in milliseconds: 50 at a sample rate of 48000 gives 2400 samples, with any
        // fraction cut off.
        static_cast<GrainEngine&>(*e).setGrainSize(
            static_cast<std::int32_t>(w.grainLength * 0.001f * g.sampleRate));
        return;
    }
    w.speed = product(w.speed, r.intensity, r.value);
    const double v = w.speed;
    if (grainEngine) {
        auto& grain = static_cast<GrainEngine&>(*e);
        // The comparison has to come before the assignment below, since it looks at the old
        // exponent; updateSpeed is skipped when the value has not really changed.
        const bool moved = std::fabs(v - grain.speedExponent) > 1e-9;
        grain.speedExponent = v;
        if (moved)
            grain.updateSpeed();
    } else if (c == kEngineTimeMachine2) {
        static_cast<TimeMachine2Engine&>(*e).setSpeed(w.speed);
    }
    // The slice machine is left as it is: the routing check admits grain
    // speed only in the grain and time machine modes, and 1 / v of a speed
    // of 0 would have no bound.
}

} // namespace

// Handles one of two separate sets of records per call: those from release velocity when release
// is true, all others when it is false. Without modulator objects it does nothing.
void startVoiceModulation(Group& g, bool release) noexcept
{
    if (!g.modulatorObjects)
        return;
    WorkingCopies& w = t_working;
    // The thread's copies may come from another group or an earlier note, so the flags must be
    // cleared before any record is applied.
    w.clearFlags();
    PlaybackWork playback{g.playback.grainLength, g.playback.speed};
    for (std::int32_t i = 0; i < Group::kExtMods; ++i) {
        const ExternalModulationState& r = g.modulatorObjects->externalStates[i];
        // The comparison yields whether the record is a release record and skips it when that
        // differs from the requested phase. A velocity record gives false, so it runs at note
        // start and is skipped at release.
        if (r.source == kSourceNone || (r.source == kSourceReleaseVelocity) != release)
            continue;
        const std::int32_t id = r.target;
        if (id == kTargetFilterCutoff || id == kTargetFilterQ
            || (id >= kTargetEqFreq1 && id <= kTargetVfBypass))
            applyFilterTarget(g, w, r);
        else if (id >= kTargetDistortionIntensity && id <= kTargetNoiselevel)
            applyInsertTarget(g, w, r);
        else if ((id >= kTargetIntensity && id <= kTargetPulseWidth)
            || (id >= kTargetAhdsrAttack && id <= kTargetLast))
            applyModulatorTarget(g, w, r);
        else if (id == kTargetGrainSize || id == kTargetGrainSpeed)
            applyPlaybackTarget(g, playback, r);
        // The other targets are applied to the voice itself at its start.
    }
}

// Fills v completely from the group first, so it holds usable base values even when there are no
// modulator objects. Records then compound in v, and the group is only read.
void applyNoteStartModulation(const Group& g, NoteStartValues& v) noexcept
{
    v.volume = g.volume;
    v.pan = g.pan;
    v.tune = g.tune;
    for (std::int32_t i = 0; i < SendLevels::kCount; ++i)
        v.sendLevels[i] = g.sendLevels.level[i];
    v.offset = g.playPosOffset.offset;
    v.offsetLoopStart = g.loopOffset.offsetLoopStart;
    v.offsetLoopLength = g.loopOffset.offsetLoopLength;
    if (!g.modulatorObjects)
        return;
    // A position u in 0..1 moves towards 1 (s >= 0) or 0 by s x.
    auto position
        = [](float u, float s, float x) { return s >= 0.0f ? u + s * x * (1.0f - u) : u + s * x * u; };
    // Maps an offset from -1..1 to 0..1, moves it and maps it back: 0 with s = 0.5 and x = 1 goes
    // 0.5, 0.75, 0.5. With a negative s, position grows its shift with x, whereas towardBound
    // shifts most at x = 0, so the two are not interchangeable.
    auto offset = [&](float& o, float s, float x) { o = 2.0f * (position(o * 0.5f + 0.5f, s, x) - 0.5f); };
    for (const ExternalModulationState& r : g.modulatorObjects->externalStates) {
        // The play position accepts any source; every other target here needs a note source.
        if (r.target == kTargetNone || !(noteSource(r.source) || r.target == kTargetPlayPos))
            continue;
        const float s = r.intensity, x = r.value;
        switch (r.target) {
        case kTargetVolume:
            v.volume = cubic(v.volume, s, x);
            break;
        case kTargetSendLevelDelay:
            v.sendLevels[SendLevels::kDelay] = cubic(v.sendLevels[SendLevels::kDelay], s, x);
            break;
        case kTargetSendLevelChorus:
            v.sendLevels[SendLevels::kChorus] = cubic(v.sendLevels[SendLevels::kChorus], s, x);
            break;
        case kTargetSendLevelReverb:
            v.sendLevels[SendLevels::kReverb] = cubic(v.sendLevels[SendLevels::kReverb], s, x);
            break;
        case kTargetSendLevelFlanger:
            v.sendLevels[SendLevels::kFlanger] = cubic(v.sendLevels[SendLevels::kFlanger], s, x);
            break;
        case kTargetSendLevelPhaser:
            v.sendLevels[SendLevels::kPhaser] = cubic(v.sendLevels[SendLevels::kPhaser], s, x);
            break;
        case kTargetPitch: {
            // About 2^(s x) through its series; tiny exponents change nothing.
            const double e = static_cast<double>(s) * static_cast<double>(x) * 0.6931471805599453;
            if (std::fabs(e) >= 0.00001) {
                double sum = 1.0, term = 1.0;
                // Adds e^k / k! up to k = 6 by updating term in place; for one octave the sum is
                // about 1.99998.
                for (int k = 1; k <= 6; ++k)
                    sum += term *= e / k;
                v.tune = static_cast<float>(static_cast<double>(v.tune) * sum);
            }
            break;
        }
        case kTargetPan:
            v.pan = position(v.pan, s, x);
            break;
        case kTargetLoopStart:
            offset(v.offsetLoopStart, s, x);
            break;
        case kTargetLoopLength:
            offset(v.offsetLoopLength, s, x);
            break;
        case kTargetPlayPos:
            offset(v.offset, s, x);
            break;
        default:
            break;
        }
    }
}

// Stores the values that the apply functions read later, so it has to run before them for each
// note. Records from sources not handled here keep the value they already have.
void writeNoteStartValues(Group& g, std::int32_t key, std::int32_t velocity, float releaseCounter) noexcept
{
    if (!g.modulatorObjects)
        return;
    for (ExternalModulationState& r : g.modulatorObjects->externalStates) {
        switch (r.source) {
        case kSourceKeyPos:
            // Without a table the key becomes octaves from key 60, so key 48 gives -1 and values
            // outside 0..1 are normal; the scaling rules above have to cope with them.
            r.value = tableValue(r, key, (static_cast<float>(key) - 60.0f) / 12.0f);
            break;
        case kSourceVelocity:
            r.value = tableValue(r, velocity, static_cast<float>(velocity) / 127.0f);
            break;
        case kSourceRlsTrigCounter:
            // When the group is not a release trigger, the record keeps its previous value instead
            // of being reset.
            if (!g.releaseTrigger)
                break;
            if (r.mappingTable) {
                // Between two table entries by the fraction of the counter.
                const float at = std::clamp(releaseCounter, 0.0f, 1.0f) * 128.0f;
                // A counter of 0.3 lands at 38.4 and reads four tenths of the way from entry 38 to
                // entry 39. A counter of 1 lands at 128, so the index is held at 127 and the last
                // entry is used without reading past it.
                const std::int32_t i = std::min(static_cast<std::int32_t>(at), 127);
                const float* c = r.mappingTable.get();
                const float a = mappingEntry(c, i);
                r.value = i < 127
                    ? a + std::clamp(at - static_cast<float>(i), 0.0f, 1.0f) * (mappingEntry(c, i + 1) - a)
                    : a;
            } else {
                r.value = releaseCounter;
            }
            break;
        default:
            break;
        }
    }
}

// Updates every release-velocity record and returns whether there was one, which tells the caller
// whether startVoiceModulation with release set has anything to apply.
bool writeReleaseValues(Group& g, std::int32_t velocity) noexcept
{
    if (!g.modulatorObjects)
        return false;
    bool any = false;
    for (ExternalModulationState& r : g.modulatorObjects->externalStates)
        if (r.source == kSourceReleaseVelocity) {
            r.value = tableValue(r, velocity, static_cast<float>(velocity) / 127.0f);
            any = true;
        }
    return any;
}

} // namespace zorvik
