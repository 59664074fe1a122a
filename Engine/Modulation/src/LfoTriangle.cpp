/*
 * Holds a triangle wave as a level, a 31-bit phase within the current half cycle and a slope whose
 * sign tells rising from falling. Rate changes replace the slope's size, while restarts and
 * position changes set its sign, so fabs and copysign leave the other part alone. The render
 * operations pass the object to the shared frame of LfoRender.h with the class's Kernel.
 * setFrequency reads sampleRate, so the sample rate has to be set by then.
 */
#include "Engine/Modulation/LfoTriangle.h"

#include "Engine/Modulation/LfoRender.h"

#include <cmath>

namespace zorvik {

LfoTriangle::LfoTriangle() noexcept
{
    smoothing = 0.025f;
    slope = 1.0f;
}

void LfoTriangle::setSampleRate(float rate)
{
    Modulator::setSampleRate(rate);
    value = -1.0f;
    smoothedValue = -1.0f;
    phase = 0;
    slope = std::fabs(slope);
}

void LfoTriangle::trigger()
{
    Lfo::trigger();
    value = -1.0f;
    smoothedValue = -1.0f;
    phase = 0;
    slope = std::fabs(slope);
    controlCounter = 0;
}

void LfoTriangle::setFrequency(float hz)
{
    // 2^32 units a whole cycle: twice the phase units of the same rate on a
    // 2^31 cycle.
    increment = phaseIncrement(hz * 2.0f);
    // Integer division, so increment must not be 0. An increment of 0x00200000 gives 2047 whole
    // frames here and 1024 for the half cycle below, hence a slope of 2 / 1024.
    stepFrequency = static_cast<float>(
        static_cast<double>(sampleRate) * (1.0 / static_cast<double>(0xFFFFFFFFu / increment)));
    const float size = static_cast<float>(2.0 / static_cast<double>(0x80000000u / increment));
    slope = std::copysign(size, slope);
    value = valueAt(phase, increment, slope);
}

void LfoTriangle::setPhase(const ModulatorPosition* position)
{
    const double q = wrapCyclePosition(position->position);
    const auto p = static_cast<std::uint32_t>(static_cast<std::int64_t>(q * 4294967296.0));
    slope = std::copysign(slope, (p & 0x80000000u) ? -1.0f : 1.0f);
    // Position 0.25 gives 0 on the way up; 0.75 gives 2, which folds back to 0 on the way down.
    long double v = static_cast<long double>(q) * 4.0L - 1.0L;
    if (v > 1.0L)
        v = 2.0L - v;
    value = static_cast<float>(v);
    smoothedValue = value;
    phase = p & 0x7FFFFFFFu;
}

ModulatorPosition* LfoTriangle::getPhase(ModulatorPosition* position) const
{
    // The direction returns as bit 31: falling at phase 0x40000000 reads as 0xC0000000, position
    // 0.75.
    const std::uint32_t whole = (falling() ? 0x80000000u : 0u) | phase;
    position->position = static_cast<double>(whole) * 2.3283064365386963e-10;
    return position;
}

void LfoTriangle::copySettings(const Modulator* other)
{
    const auto* o = dynamic_cast<const LfoTriangle*>(other);
    if (!o)
        return;
    copyLfoSettings(*o);
    // Under rate control the own increment stays. Otherwise the level is worked out anew, because
    // the own phase now belongs to a different slope.
    if (!rateControl) {
        increment = limitIncrement(o->increment);
        slope = std::copysign(o->slope, slope);
        value = valueAt(phase, increment, slope);
    }
}

void LfoTriangle::copyState(const Modulator* other)
{
    const auto* o = static_cast<const LfoTriangle*>(other);
    fadeLevel = o->fadeLevel;
    fadeCounter = o->fadeCounter;
    value = o->value;
    phase = o->phase;
    // Only the direction is taken over; the slope's size belongs to this object's own rate.
    slope = std::copysign(slope, o->slope);
    smoothedValue = o->smoothedValue;
}

void LfoTriangle::renderMultiply(float* samples, std::int32_t frameCount)
{
    lfo_render::render<lfo_render::Op::Multiply, Kernel>(*this, samples, nullptr, frameCount, 1, false);
}

void LfoTriangle::renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount)
{
    lfo_render::render<lfo_render::Op::MultiplyStereo, Kernel>(
        *this, channels->left, channels->right, frameCount, 1, false);
}

void LfoTriangle::renderControlCombine(
    float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    lfo_render::render<lfo_render::Op::Combine, Kernel>(*this, control, nullptr, frameCount, step, replace);
}

void LfoTriangle::renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    lfo_render::render<lfo_render::Op::Add, Kernel>(*this, control, nullptr, frameCount, step, replace);
}

void LfoTriangle::renderFullRate(float* samples, std::int32_t frameCount, bool replace)
{
    lfo_render::render<lfo_render::Op::FullRate, Kernel>(*this, samples, nullptr, frameCount, 1, replace);
}

} // namespace zorvik
