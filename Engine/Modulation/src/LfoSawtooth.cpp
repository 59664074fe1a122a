/*
 * Produces a falling sawtooth from a 31-bit phase, with 1 at phase 0. Frequency becomes a phase
 * increment and a slope per step, and positions given from outside are shifted by half a cycle
 * against the phase. The render methods differ only in the operation, buffers and step they pass
 * to one shared template.
 */
#include "Engine/Modulation/LfoSawtooth.h"

#include "Engine/Modulation/LfoRender.h"

#include <cmath>

namespace zorvik {

LfoSawtooth::LfoSawtooth() noexcept
{
    smoothing = 0.015f;
}

void LfoSawtooth::setSampleRate(float rate)
{
    Modulator::setSampleRate(rate);
    value = 1.0f;
    // The smoothed value jumps along with the raw one, so the output does not glide in from an old
    // level.
    smoothedValue = 1.0f;
    phase = 0;
}

void LfoSawtooth::trigger()
{
    Lfo::trigger();
    value = 1.0f;
    smoothedValue = 1.0f;
    phase = 0;
}

void LfoSawtooth::setFrequency(float hz)
{
    increment = phaseIncrement(hz);
    // The whole number of steps in a cycle; the increment must not be 0. An increment of 4473924
    // gives 480 steps, which at 48000 Hz is a stepFrequency of 100 and a slope of -2/481.
    const std::uint32_t p = 0x80000000u / increment;
    stepFrequency = static_cast<float>(static_cast<double>(sampleRate) * (1.0 / static_cast<double>(p)));
    slope = static_cast<float>(-2.0L / (static_cast<long double>(p) + 1.0L));
    value = rampAt(phase, increment, slope);
}

void LfoSawtooth::setPhase(const ModulatorPosition* position)
{
    // Position 0 is the middle of the ramp, value 0; 0.25 gives r = 0.75 and value -0.5, and 0.5
    // wraps to the top, value 1.
    double r = wrapCyclePosition(position->position) + 0.5;
    if (r >= 1.0)
        r -= 1.0;
    phase = static_cast<std::uint32_t>(static_cast<std::int64_t>(r * 2147483648.0)) & 0x7FFFFFFFu;
    value = static_cast<float>(1.0 - 2.0 * r);
    smoothedValue = value;
}

ModulatorPosition* LfoSawtooth::getPhase(ModulatorPosition* position) const
{
    // Undoes the half-cycle shift of setPhase: phase 0 is reported as 0.5.
    double q = static_cast<double>(phase) * 4.656612873077393e-10 - 0.5;
    if (q < 0.0)
        q += 1.0;
    position->position = q;
    return position;
}

void LfoSawtooth::copySettings(const Modulator* other)
{
    const auto* o = dynamic_cast<const LfoSawtooth*>(other);
    if (!o)
        return;
    copyLfoSettings(*o);
    // Under rate control this object keeps its own increment and slope. Otherwise the value is
    // recomputed, since its phase now belongs to another ramp.
    if (!rateControl) {
        increment = limitIncrement(o->increment);
        slope = o->slope;
        value = rampAt(phase, increment, slope);
    }
}

void LfoSawtooth::copyState(const Modulator* other)
{
    // Unchecked cast: other must be an LfoSawtooth.
    const auto* o = static_cast<const LfoSawtooth*>(other);
    fadeLevel = o->fadeLevel;
    fadeCounter = o->fadeCounter;
    value = o->value;
    phase = o->phase;
    smoothedValue = o->smoothedValue;
}

void LfoSawtooth::renderMultiply(float* samples, std::int32_t frameCount)
{
    lfo_render::render<lfo_render::Op::Multiply, Kernel>(*this, samples, nullptr, frameCount, 1, false);
}

void LfoSawtooth::renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount)
{
    lfo_render::render<lfo_render::Op::MultiplyStereo, Kernel>(
        *this, channels->left, channels->right, frameCount, 1, false);
}

void LfoSawtooth::renderControlCombine(
    float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    lfo_render::render<lfo_render::Op::Combine, Kernel>(*this, control, nullptr, frameCount, step, replace);
}

void LfoSawtooth::renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    lfo_render::render<lfo_render::Op::Add, Kernel>(*this, control, nullptr, frameCount, step, replace);
}

void LfoSawtooth::renderFullRate(float* samples, std::int32_t frameCount, bool replace)
{
    lfo_render::render<lfo_render::Op::FullRate, Kernel>(*this, samples, nullptr, frameCount, 1, replace);
}

} // namespace zorvik
