// Fields and non-render operations of the step modulator, the envelope
// follower, the glide modulator and the external modulation source.
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/LfoRender.h"
#include "Engine/Modulation/StepModulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>

namespace zorvik {

// ---- step modulator ----------------------------------------------------------

StepModulator::StepModulator() noexcept
{
    family = kFamilyStep;
    hasIntensityInput = true;
    hasRateInput = true;
    linearIntensityControl = false;
    offset = 0.0f;
    smoothing = 0.015f;
    renderStep = 1.0f;
}

// Restarts the sequence but leaves increment as it was, so setFrequency() has to follow before the
// new rate affects the speed.
void StepModulator::setSampleRate(float rate)
{
    Modulator::setSampleRate(rate);
    stepPhase = 0;
}

void StepModulator::setIntensity(float x, bool)
{
    intensity = x;
    depth = x * 0.5f;
    halfDepth = std::fabs(x * 0.5f);
    // halfDepth is half the absolute intensity, so the inverted offset is 1 - |x|: an intensity of
    // -0.6 gives 0.4.
    offset = inverted ? 1.0f - 2.0f * halfDepth : 0.0f;
    pitchTableValid = false;
}

void StepModulator::setPhase(const ModulatorPosition* position)
{
    // One step spans 2^27 phase units. With 16 steps, position 0.5 becomes 8 * 2^27 = 1073741824,
    // the start of step 8 counted from 0.
    const double units = static_cast<double>(numSteps) * 134217728.0 * position->position;
    // A position outside the sequence (or undefined) starts it again.
    stepPhase = units >= 0.0 && units < 4294967296.0 ? static_cast<std::uint32_t>(units) : 0u;
}

ModulatorPosition* StepModulator::getPhase(ModulatorPosition* position) const
{
    const double span = static_cast<double>(numSteps) * 134217728.0;
    position->position = span > 0.0 ? static_cast<double>(stepPhase) / span : 0.0;
    return position;
}

void StepModulator::copySettings(const Modulator* other)
{
    const auto* o = dynamic_cast<const StepModulator*>(other);
    if (!o)
        return;
    bypassed = o->bypassed;
    intensity = o->intensity;
    rateNormalised = o->rateNormalised;
    // While intensityControl is set, this copy keeps its own depth; rateControl protects the
    // increment in the same way.
    if (!intensityControl) {
        depth = o->depth;
        halfDepth = o->halfDepth;
    }
    if (!rateControl)
        increment = o->increment;
    std::copy(std::begin(o->stepValues), std::end(o->stepValues), stepValues);
    std::copy(std::begin(o->pitchFactors), std::end(o->pitchFactors), pitchFactors);
    std::copy(o->stepMasks, o->stepMasks + kMaxSteps, stepMasks);
    repeatMask = o->repeatMask;
    pitchTableValid = o->pitchTableValid;
}

void StepModulator::copyState(const Modulator* other)
{
    // Unlike in copySettings(), the cast is unchecked: other must be a StepModulator and not null.
    const auto* o = static_cast<const StepModulator*>(other);
    stepPhase = o->stepPhase;
    stepValue = o->stepValue;
}

float StepModulator::currentValue() const
{
    // The level peaks at 1 for either sign of the intensity: 0.5 gives 1 for a step value of 1 and
    // 0.5 for -1; an intensity of -0.5 swaps the two.
    return 1.0f - (halfDepth - depth * stepValue);
}

void StepModulator::setFrequency(float rate)
{
    // 2^26 units per step, times rate and render step, over the sample rate: 8 Hz at 48000 with a
    // render step of 1 gives 11184.8, cut to 11184.
    const double units = 67108864.0
        / ((1.0 / (static_cast<double>(rate) * static_cast<double>(renderStep)))
            * static_cast<double>(sampleRate));
    // Negated so that an undefined result also lands here; a rate of 0 gives 0 units and so the
    // smallest increment, 1.
    if (!(units >= 1.0))
        increment = 1;
    else
        increment = units > 67108863.0 ? 0x03FFFFFFu : static_cast<std::uint32_t>(units);
}

void StepModulator::setPitchIntensity(float x)
{
    intensity = x;
    depth = x * 0.5f;
    // The first mask that is not all ones marks the end of the sequence, as setNumSteps() leaves
    // it; factors behind it are not refreshed.
    for (int i = 0; i < kMaxSteps && stepMasks[i] == 0xFFFFFFFFu; ++i)
        pitchFactors[i]
            = static_cast<float>(std::exp2(static_cast<double>(stepValues[i]) * static_cast<double>(x)));
    pitchTableValid = true;
}

void StepModulator::setStepValue(std::int32_t index, float v)
{
    if (index >= 0 && index < kMaxSteps)
        stepValues[index] = v;
    pitchTableValid = false;
}

void StepModulator::setNumSteps(std::int32_t n)
{
    n = std::clamp(n, 1, kMaxSteps);
    numSteps = static_cast<std::int16_t>(n);
    for (std::int32_t i = 0; i < n; ++i)
        stepMasks[i] = 0xFFFFFFFFu;
    // The entry after the last step gets a mask with the top bit clear, which ends the loop in
    // setPitchIntensity(). For 16 steps it is 0x7FFFFFFF - 0x40000000 = 0x3FFFFFFF. As n can equal
    // kMaxSteps, stepMasks needs one entry more than that.
    stepMasks[n] = (0x7FFFFFFFu - static_cast<std::uint32_t>(n) * 0x04000000u) & 0x7FFFFFFFu;
}

void StepModulator::setPitchStepValue(std::int32_t index, float v)
{
    if (index < 0 || index >= kMaxSteps)
        return;
    stepValues[index] = v;
    // depth is half the intensity, hence the 2.0: an intensity of 0.5 and a value of 1 give 2^0.5,
    // about 1.414.
    pitchFactors[index]
        = static_cast<float>(std::exp2(static_cast<double>(v) * static_cast<double>(depth) * 2.0));
    pitchTableValid = true;
}

// ---- envelope follower ---------------------------------------------------------

EnvelopeFollower::EnvelopeFollower() noexcept
{
    family = kFamilyFollower;
    hasIntensityInput = true;
    linearIntensityControl = false;
    offset = 0.0f;
}

void EnvelopeFollower::setSampleRate(float rate)
{
    Modulator::setSampleRate(rate);
    adaptionSpeed = 0.5f;
    const float attackSamples = rate * 0.025f;
    const float decaySamples = rate * 0.75000006f;
    // Rates from outside: an undefined or tiny one counts as one sample.
    const double c = attackSamples >= 1.0f && attackSamples < 2147483648.0f
        ? std::trunc(static_cast<double>(attackSamples))
        : 1.0;
    const double f = decaySamples >= 1.0f && decaySamples < 2147483648.0f
        ? std::trunc(static_cast<double>(decaySamples))
        : 1.0;
    // Both factors express a half-life: multiplied in once per sample, they halve a value after c
    // or f samples. At 48000 that is 1200 samples (25 ms) for the attack and 36000 (750 ms) for
    // the decay.
    attackFactor = static_cast<float>(std::pow(0.5, 1.0 / c));
    decayFactor = static_cast<float>(std::pow(0.5, 1.0 / f));
}

void EnvelopeFollower::setIntensity(float x, bool)
{
    intensity = x;
    depth = x;
    offset = envelopeOffset(x, inverted);
}

void EnvelopeFollower::copySettings(const Modulator* other)
{
    const auto* o = dynamic_cast<const EnvelopeFollower*>(other);
    if (!o)
        return;
    bypassed = o->bypassed;
    intensity = o->intensity;
    if (!intensityControl) {
        depth = o->depth;
        offset = o->offset;
    }
    attackFactor = o->attackFactor;
    decayFactor = o->decayFactor;
    gain = o->gain;
}

void EnvelopeFollower::copyState(const Modulator* other)
{
    const auto* o = static_cast<const EnvelopeFollower*>(other);
    detectorState = o->detectorState;
    envelope = o->envelope;
}

// ---- glide -------------------------------------------------------------------

void GlideModulator::setIntensity(float x, bool)
{
    intensity = x;
    depth = x;
    signedDepth = direction < 0 ? depth : -depth;
    offset = envelopeOffset(signedDepth, inverted);
}

void GlideModulator::start(std::int32_t previousKey, std::int32_t key) noexcept
{
    // A negative previousKey means there is none: the glide starts at key itself, with direction 0
    // and a ratio of 1.
    const std::int32_t p = previousKey >= 0 ? previousKey : key;
    direction = p - key;
    // Start ratio for the distance in semitones: from key 60 to 72 at depth 1 it is 2^(-12/12) =
    // 0.5.
    const double r0 = std::exp2(static_cast<double>(direction) * static_cast<double>(depth) / 12.0);
    // timeMode takes glideTime as the whole duration; otherwise it counts per semitone, so 100 ms
    // over 5 keys lasts 500 ms.
    const double ms = timeMode ? static_cast<double>(glideTime)
                               : static_cast<double>(glideTime) * std::abs(static_cast<double>(direction));
    const double frames = ms * 0.001 * static_cast<double>(sampleRate);
    // A negative, undefined or absurd time from a patch is no glide or the longest one.
    countdown = frames >= 1.0 ? (frames < 2147483647.0 ? static_cast<std::int32_t>(frames) : 2147483647) : 0;
    if (countdown > 0 && std::isfinite(r0)) {
        // Multiplying glideRatio by this factor countdown times brings it to 1; rampIncrement adds
        // up to 1 over the same count.
        ratioFactor = static_cast<float>(std::pow(r0, -1.0 / countdown));
        glideRatio = static_cast<float>(r0);
        rampIncrement = static_cast<float>(1.0 / countdown);
    } else {
        countdown = 0;
        ratioFactor = 1.0f;
        glideRatio = 1.0f;
        rampIncrement = 0.0f;
    }
    signedDepth = direction < 0 ? depth : -depth;
    offset = envelopeOffset(signedDepth, inverted);
    ramp = 0.0f;
}

// ---- external source -------------------------------------------------------------

bool MappingTableRef::assign(const float* values)
{
    if (values && m_table && m_owned) {
        // In place: voice copies that borrow the table keep a valid pointer
        // and may be reading it.
        storeMappingTable(m_table, values);
        return true;
    }
    // Reached with a borrowed table, an empty reference or null values. A borrowed table is
    // dropped, not overwritten, because it belongs to another reference.
    reset();
    if (!values)
        return true;
    auto* table = new (std::nothrow) float[kEntries];
    if (!table)
        return false;
    std::memcpy(table, values, sizeof(float) * kEntries);
    m_table = table;
    m_owned = true;
    return true;
}

void MappingTableRef::reset() noexcept
{
    // Nothing to drop: no store either, voices may be copying the pointer.
    if (!m_table && !m_owned)
        return;
    // Only the owner deletes; copies that borrowed the pointer must not use it afterwards.
    if (m_owned)
        delete[] m_table;
    m_table = nullptr;
    m_owned = false;
}

// Puts depth, smoothing and the current values back to defaults, so settings have to be applied
// after the sample rate.
void ExternalModSource::setSampleRate(float rate)
{
    Modulator::setSampleRate(rate);
    targetValue = 0.0f;
    smoothedValue = 0.0f;
    rampValue = 0.0f;
    offset = 0.0f;
    depth = 1.0f;
    bipolar = 0;
    smoothingCoefficient = 1.0f;
    rampPending = 1;
    smoothingTime = 0.0f;
}

void ExternalModSource::setIntensity(float x, bool)
{
    depth = x;
    // Keeps depth * value + gainOffset at 1 or below for values from 0 to 1: x = 0.7 spans 0.3 to
    // 1, x = -0.4 spans 1 down to 0.6.
    gainOffset = x >= 0.0f ? 1.0f - x : 1.0f;
    if (inverted)
        offset = gainOffset;
    else
        offset = x >= 0.0f ? 0.0f : -x;
    bipolarDepth = x * 0.5f;
    bipolarOffset = std::fabs(x * 0.5f);
}

void ExternalModSource::trigger()
{
    smoothedValue = targetValue;
    rampValue = targetValue;
    settled = true;
}

void ExternalModSource::copySettings(const Modulator* other)
{
    const auto* o = dynamic_cast<const ExternalModSource*>(other);
    if (!o)
        return;
    bypassed = o->bypassed;
    // Recomputes the offsets from the other's depth, using this object's own inverted flag.
    setIntensity(o->depth, false);
    smoothingCoefficient = o->smoothingCoefficient;
    smoothingTime = o->smoothingTime;
    rampPending = 1;
}

float ExternalModSource::currentValue() const
{
    return bipolar == 0 ? depth * rampValue + gainOffset : bipolarDepth * rampValue + bipolarOffset;
}

float ExternalModSource::settledPitchFactor() const
{
    return lfo_render::fullRateFactor(expSeries, smoothedValue * depth * ln2);
}

float ExternalModSource::holdPitchFactor() noexcept
{
    // The inputs read once, so that the factor and its key agree.
    const float s = smoothedValue;
    const float d = depth;
    m_heldFactor = lfo_render::fullRateFactor(expSeries, s * d * ln2);
    // The keys are kept as bit patterns, so comparing them is exact: an undefined value matches
    // itself, while 0.0 and -0.0 differ.
    m_heldSmoothed = std::bit_cast<std::uint32_t>(s);
    m_heldDepth = std::bit_cast<std::uint32_t>(d);
    m_held = true;
    return m_heldFactor;
}

float ExternalModSource::coefficientFor(std::int32_t step) const noexcept
{
    // ln 0.01 over the number of values in smoothingTime.
    const double values = (1.0 / static_cast<double>(step < 1 ? 1 : step))
        * static_cast<double>(smoothingTime) * 0.001 * static_cast<double>(sampleRate);
    // No smoothing time, or an undefined one, gives 1: the target is reached in a single step.
    if (!(values > 0.0))
        return 1.0f;
    // Leaves 1 percent of the distance after that many values: 10 ms at 48000 is 480 values and c
    // is about 0.00955; with a step of 32 it is 15 values and about 0.264.
    const double c = 1.0 - std::exp(-4.605170185988092 / values);
    return c > 0.0 && c <= 1.0 ? static_cast<float>(c) : 1.0f;
}

} // namespace zorvik
