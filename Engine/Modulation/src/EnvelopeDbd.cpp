/*
 * Generates a gain curve of two decays: it starts at 2^depth, moves to 2^(depth * breakLevel) and
 * then to 1, where it rests. Each stage has a running value scaled by a fixed ratio per sample,
 * while a 31-bit phase measures the stage and ends it when bit 31 sets. The setters turn times,
 * depth and break into ratios and increments, trigger loads the start values, and step yields one
 * sample. The curve reaches the audio through the full-rate render; the control renders contribute
 * nothing.
 */
#include "Engine/Modulation/EnvelopeDbd.h"

#include "Engine/Modulation/ModulationDisplay.h"

#include <cmath>

namespace zorvik {

namespace {

struct StageLength {
    std::int32_t samples = 1;
    // Sets bit 31 on the first addition, so the stage ends after one sample.
    std::uint32_t increment = 0x80000000u;
};

/// Samples and phase increment of a stage of `milliseconds` at `rate`.
StageLength stageLength(float milliseconds, float rate)
{
    float s = milliseconds * 0.001f * rate;
    // A stage lasts at least one sample and at most 2^31 - 1; anything else
    // (negative, undefined, huge) could not become a count.
    if (!(s >= 1.0f))
        return {};
    // This is the largest float below 2^31, so the cast to a signed count below cannot overflow.
    if (s > 2147483520.0f)
        s = 2147483520.0f;
    // A stage spans 2^31 phase units: 512 samples give an increment of 4194304, and the 512th
    // addition sets bit 31.
    const auto increment = static_cast<std::uint32_t>(2147483648.0 / static_cast<double>(s));
    return {static_cast<std::int32_t>(s), increment == 0 ? 1u : increment};
}

} // namespace

EnvelopeDbd::EnvelopeDbd() noexcept
{
    family = kFamilyEnvelope;
    smoothing = 0.2f;
    offset = 0.0f;
    renderStepReciprocal = 1.0f;
    renderStep = 1;
    curveReset();
}

void EnvelopeDbd::curveReset()
{
    multiplier[kEnd] = 1.0;
    // With increments of 0 the phase stands still and no stage ends, so both decay times must be
    // set again after this.
    increment[0] = increment[1] = increment[2] = 0;
}

void EnvelopeDbd::setSampleRate(float rate)
{
    Modulator::setSampleRate(rate);
    curveReset();
}

void EnvelopeDbd::storeDisplayState(ModulationDisplayState* display, std::int32_t index)
{
    if (!display || index < 0 || index >= kDisplayEntries)
        return;
    DbdDisplayEntry& e = display->dbd[index];
    e.decay1 = decay1Time;
    e.breakLevel = breakParameter;
    e.decay2 = decay2Time;
}

void EnvelopeDbd::setIntensity(float x, bool recompute)
{
    depth = x;
    intensity = x;
    offset = envelopeOffset(x, inverted);
    // Without recompute the ratios still belong to the old depth until the decay time setters
    // rebuild them.
    if (recompute) {
        computeMultiplier0();
        computeMultiplier1();
    }
}

void EnvelopeDbd::setRenderStep(std::int32_t n)
{
    if (n < 1)
        n = 1;
    renderStep = n;
    renderStepReciprocal = 1.0f / static_cast<float>(n);
}

void EnvelopeDbd::computeMultiplier0()
{
    const double i = depth;
    const double b = breakLevel;
    // The ratio that leads from 2^i to 2^(i * b) in decay1Samples multiplications: depth 2, break
    // 0.5 and 100 samples give (2 / 4)^(1 / 100), about 0.9931.
    multiplier[kDecay1] = std::pow(std::exp2(i * b) / std::exp2(i), 1.0 / decay1Samples);
}

void EnvelopeDbd::computeMultiplier1()
{
    const double i = depth;
    const double b = breakLevel;
    multiplier[kDecay2] = std::pow(1.0 / std::exp2(i * b), 1.0 / decay2Samples);
}

void EnvelopeDbd::setDecay1Time(float milliseconds)
{
    decay1Time = milliseconds;
    const StageLength length = stageLength(milliseconds, sampleRate);
    decay1Samples = length.samples;
    increment[kDecay1] = length.increment;
    computeMultiplier0();
}

void EnvelopeDbd::setBreak(float level, bool recompute)
{
    breakParameter = level;
    breakLevel = level;
    if (recompute) {
        computeMultiplier0();
        computeMultiplier1();
    }
}

void EnvelopeDbd::setDecay2Time(float milliseconds)
{
    decay2Time = milliseconds;
    const StageLength length = stageLength(milliseconds, sampleRate);
    decay2Samples = length.samples;
    increment[kDecay2] = length.increment;
    computeMultiplier1();
}

void EnvelopeDbd::trigger()
{
    phase = 0;
    stage = kDecay1;
    finished = false;
    const double top = std::exp2(static_cast<double>(depth));
    const double atBreak = std::exp2(static_cast<double>(depth) * static_cast<double>(breakLevel));
    // The start values stay unchanged while the stage values run, so that setPhase can compute any
    // point of the curve from them.
    startValue[0] = static_cast<float>(top);
    stageValue[0] = top;
    startValue[1] = static_cast<float>(atBreak);
    stageValue[1] = atBreak;
    stageValue[kEnd] = 1.0;
}

float EnvelopeDbd::step()
{
    const std::int32_t s = stage;
    output = static_cast<float>(stageValue[s]);
    // The output was taken before this scaling, so a stage's first sample is its start value.
    stageValue[s] *= multiplier[s];
    const std::uint32_t p = phase + increment[s];
    if (p & 0x80000000u) {
        // The next stage begins at the value trigger loaded for it, so rounding gathered in this
        // stage is not carried over.
        stage = s + 1;
        finished = s + 1 == kEnd;
        phase = 0;
    } else {
        phase = p;
    }
    return output;
}

void EnvelopeDbd::setPhase(const ModulatorPosition* position)
{
    std::int32_t s = position->stage;
    if (s < kDecay1 || s > kEnd)
        s = s < kDecay1 ? kDecay1 : kEnd;
    double q = position->position;
    // A negative or undefined position becomes 0. The upper substitute scales to 2147483646, which
    // leaves bit 31 clear.
    if (!(q >= 0.0 && q < 1.0))
        q = q >= 1.0 ? 0.9999999995 : 0.0;
    stage = s;
    finished = s == kEnd;
    const double units = q * 2147483648.0;
    phase = static_cast<std::uint32_t>(static_cast<std::int64_t>(units));
    stageValue[0] = startValue[0];
    stageValue[1] = startValue[1];
    // units / increment is the number of samples already run: half a stage at increment 4194304 is
    // 256 multiplications. The end stage has increment 0, which must not become a divisor.
    if (increment[s] != 0)
        stageValue[s] *= std::pow(multiplier[s], units / static_cast<double>(increment[s]));
}

ModulatorPosition* EnvelopeDbd::getPhase(ModulatorPosition* position) const
{
    position->stage = stage;
    position->position = static_cast<double>(phase) * static_cast<double>(4.656612873077393e-10f);
    return position;
}

void EnvelopeDbd::copySettings(const Modulator* other)
{
    if (!other)
        return;
    bypassed = other->bypassed;
    intensity = other->intensity;
}

void EnvelopeDbd::copyState(const Modulator* other)
{
    // The cast is unchecked, so other must be an EnvelopeDbd. Ratios and increments are not
    // copied; both objects need equal settings to continue alike.
    const auto* o = static_cast<const EnvelopeDbd*>(other);
    phase = o->phase;
    stage = o->stage;
    finished = o->stage == kEnd;
    for (int s = 0; s < kStages; ++s)
        stageValue[s] = o->stageValue[s];
}

void EnvelopeDbd::renderControlCombine(
    float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    renderControlAdd(control, frameCount, step, replace);
}

void EnvelopeDbd::renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    if (!replace)
        return;
    if (step < 1)
        step = 1;
    // One entry per started group: 65 frames at step 32 clear three entries.
    for (std::int32_t p = 0, k = 0; p < frameCount; p += step, ++k)
        control[k] = 0.0f;
}

void EnvelopeDbd::renderFullRate(float* samples, std::int32_t frameCount, bool replace)
{
    beginBlock(frameCount);
    // A replayed block applies the recorded curve without calling step, so this object's own stage
    // and phase stay where they are.
    if (replayBuffer) {
        const float* src = replayBuffer;
        if (replace) {
            for (std::int32_t i = 0; i < frameCount; ++i)
                samples[i] = src[i];
        } else {
            for (std::int32_t i = 0; i < frameCount; ++i)
                samples[i] *= src[i];
        }
        return;
    }
    float* const rec = recordBuffer;
    for (std::int32_t i = 0; i < frameCount; ++i) {
        const float v = step();
        // Records the bare curve, before it is multiplied into the samples, as the replay path
        // above expects.
        if (rec)
            rec[i] = v;
        samples[i] = replace ? v : samples[i] * v;
    }
    updateSyncSource();
}

} // namespace zorvik
