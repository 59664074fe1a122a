// Fields and non-render operations of the random, rectangle and multi-wave LFOs
// (their render operations: LfoWaveRender.cpp).
#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/LfoRandom.h"
#include "Engine/Modulation/LfoRectangle.h"
#include "Engine/Modulation/ModulatorClock.h"
#include "gp/SaturatingCast.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zorvik {

namespace {

constexpr double kPi = 3.141592653589793;

/// A position wrapped into one cycle (p - floor(p)), on 2^32 units.
std::uint32_t phaseOfPosition(double position)
{
    // Position 0.75 becomes 0xC0000000.
    return saturatingCast<std::uint32_t>(Lfo::wrapCyclePosition(position) * 4294967296.0);
}

/// p with bit 31 inverted when bit 31 of (p - threshold) is set.
std::uint32_t pulseFlip(std::uint32_t p, std::int32_t threshold)
{
    // Keeps p in the window of 2^31 units that starts at the threshold, as RectangleKernel does
    // after each advance. With threshold 0x40000000, p = 0x10000000 differs by 0xD0000000, so it
    // becomes 0x90000000. The subtraction is unsigned and may wrap.
    if ((p - static_cast<std::uint32_t>(threshold)) & 0x80000000u)
        p ^= 0x80000000u;
    return p;
}

float signedByBit31(float magnitude, std::uint32_t p)
{
    return std::copysign(magnitude, (p & 0x80000000u) ? -1.0f : 1.0f);
}

// The negated comparison sends NaN to 0 as well, which a plain width <= 0 would let through. A
// width of 0.25 gives 0x20000000.
std::int32_t thresholdOfWidth(float width)
{
    // A width from settings lies in 0..1; anything else is held there. A full
    // width is 2^31 units, the bit pattern 0x80000000 of the signed field.
    if (!(width > 0.0f))
        width = 0.0f;
    if (width > 1.0f)
        width = 1.0f;
    // The cast goes through the unsigned type because 2^31 does not fit a signed 32-bit value;
    // users of the threshold cast it back to unsigned.
    return static_cast<std::int32_t>(
        saturatingCast<std::uint32_t>(static_cast<double>(width) * 2147483648.0));
}

/// The held and next levels of a sample-and-hold: the output reads one of two
/// slots, chosen by a phase bit. When a new position moves that bit, the
/// other slot becomes the one read.
void followSlot(float& held, float& next, std::uint32_t oldPhase, std::uint32_t newPhase, std::uint32_t bit)
{
    // Only the two end points are compared: for bit 31, going from 0x70000000 to 0x90000000 swaps,
    // going to 0x10000000 does not.
    if ((oldPhase ^ newPhase) & bit)
        std::swap(held, next);
}

/// The rate in the 2^31-unit scale of Lfo::phaseIncrement for an LFO that
/// counts 2^32 units a cycle; a huge rate stays huge (not infinite) doubled.
float doubledRate(float hz)
{
    return (hz > 1e30f ? 1e30f : hz) * 2.0f;
}

} // namespace

// ---- random ------------------------------------------------------------------

LfoRandom::LfoRandom() noexcept
{
    smoothing = 0.05f;
}

void LfoRandom::reseed()
{
    // The tick count is the seed, so the sequence after a restart depends on when it happens.
    lfo_random::seed(modulatorTickCount(), generatorState, heldValue, nextValue, generatorBits);
    phase = 0;
}

void LfoRandom::setSampleRate(float rate)
{
    Modulator::setSampleRate(rate);
    reseed();
}

void LfoRandom::trigger()
{
    Lfo::trigger();
    reseed();
}

void LfoRandom::setPhase(const ModulatorPosition* position)
{
    const std::uint32_t p = phaseOfPosition(position->position);
    // Needs the old phase, so it has to run before phase is overwritten.
    followSlot(heldValue, nextValue, phase, p, 0x80000000u);
    phase = p;
    // The stage field carries the generator state bit for bit, as getPhase stored it, so the draws
    // continue from there.
    generatorState = static_cast<std::uint32_t>(position->stage);
}

ModulatorPosition* LfoRandom::getPhase(ModulatorPosition* position) const
{
    position->position = static_cast<double>(phase) * 2.3283064365386963e-10;
    position->stage = static_cast<std::int32_t>(generatorState);
    return position;
}

void LfoRandom::copySettings(const Modulator* other)
{
    const auto* o = dynamic_cast<const LfoRandom*>(other);
    if (!o)
        return;
    copyLfoSettings(*o);
    if (!rateControl)
        increment = limitIncrement(o->increment);
}

void LfoRandom::copyState(const Modulator* other)
{
    // The cast is unchecked: other must be an LfoRandom. generatorBits is left out because the
    // kernel derives it from the state before each use.
    const auto* o = static_cast<const LfoRandom*>(other);
    fadeLevel = o->fadeLevel;
    fadeCounter = o->fadeCounter;
    generatorState = o->generatorState;
    heldValue = o->heldValue;
    nextValue = o->nextValue;
    phase = o->phase;
    smoothedValue = o->smoothedValue;
}

void LfoRandom::setFrequency(float hz)
{
    increment = phaseIncrement(doubledRate(hz));
    // Whole frames in a cycle of 2^32 units: increment 0x01000000 gives 255. The kernel changes
    // level when bit 31 changes, so twice a cycle.
    stepFrequency = static_cast<float>(static_cast<double>(sampleRate) / (0xFFFFFFFFu / increment));
}

// ---- rectangle ---------------------------------------------------------------

LfoRectangle::LfoRectangle() noexcept
{
    smoothing = 0.05f;
    hasShapeInput = true;
    pulseThreshold = 0x40000000;
}

void LfoRectangle::setSampleRate(float rate)
{
    Modulator::setSampleRate(rate);
    value = -1.0f;
    smoothedValue = -1.0f;
    phase = 0;
}

void LfoRectangle::trigger()
{
    Lfo::trigger();
    value = -1.0f;
    smoothedValue = -1.0f;
    phase = 0;
}

void LfoRectangle::setPhase(const ModulatorPosition* position)
{
    // Uses the current threshold, so a width change belongs before this call. With threshold
    // 0x40000000, positions 0 and 0.5 both give phase 0x80000000 and level -1.
    const std::uint32_t p = pulseFlip(phaseOfPosition(position->position), pulseThreshold);
    phase = p;
    value = signedByBit31(std::fabs(value), p);
}

ModulatorPosition* LfoRectangle::getPhase(ModulatorPosition* position) const
{
    position->position = static_cast<double>(phase) * 2.3283064365386963e-10;
    return position;
}

void LfoRectangle::copySettings(const Modulator* other)
{
    const auto* o = dynamic_cast<const LfoRectangle*>(other);
    if (!o)
        return;
    copyLfoSettings(*o);
    pulseWidth = o->pulseWidth;
    if (!rateControl)
        increment = limitIncrement(o->increment);
    // A threshold driven by the shape input stays as it is.
    if (!shapeControl)
        pulseThreshold = o->pulseThreshold;
}

void LfoRectangle::copyState(const Modulator* other)
{
    const auto* o = static_cast<const LfoRectangle*>(other);
    fadeLevel = o->fadeLevel;
    fadeCounter = o->fadeCounter;
    value = o->value;
    phase = o->phase;
    smoothedValue = o->smoothedValue;
}

void LfoRectangle::setFrequency(float hz)
{
    // 2^31 units a cycle.
    increment = phaseIncrement(hz);
    // An increment of 0x00100000 gives 2048 frames a cycle, so 23.4375 at a sample rate of 48000.
    stepFrequency = static_cast<float>(static_cast<double>(sampleRate) / (0x80000000u / increment));
}

void LfoRectangle::setPulseWidth(float width)
{
    // Kept as given, while the threshold is limited: 1.5 stays 1.5 here but counts as full width
    // below.
    pulseWidth = width;
    pulseThreshold = thresholdOfWidth(width);
}

// ---- multi-wave --------------------------------------------------------------

LfoMulti::LfoMulti() noexcept
{
    smoothing = 0.015f;
    triangleSlope = 1.0f;
    hasShapeInput = true;
}

// Puts the generators at the start of the cycle: the triangle at its lowest point and rising, the
// sine at angle 0. Levels, rate and pulse threshold are untouched.
void LfoMulti::resetWaveforms()
{
    pulsePhase = 0;
    pulseValue = -1.0f;
    sine = 0.0;
    cosine = 1.0;
    triangleValue = -1.0f;
    trianglePhase = 0;
    triangleSlope = std::fabs(triangleSlope);
    lfo_random::seed(modulatorTickCount(), randomState, randomValue, randomNext, randomBits);
}

void LfoMulti::setSampleRate(float rate)
{
    Modulator::setSampleRate(rate);
    resetWaveforms();
    smoothedValue = 0.0f;
    pulseThreshold = 0x40000000;
}

void LfoMulti::trigger()
{
    Lfo::trigger();
    resetWaveforms();
    smoothedValue = -1.0f;
}

void LfoMulti::setIntensity(float x, bool flag)
{
    Lfo::setIntensity(x, flag);
    renormalise();
}

void LfoMulti::renormalise()
{
    // Scales the depth so that the weighted sum cannot exceed it. Levels 1, 1 and 0.5 add up to
    // 2.5, so depth 0.5 becomes 0.2. A sum below 1 is not boosted, and the floor of 1 also avoids
    // dividing by zero when all levels are 0.
    const float sum = std::fabs(levelSine) + std::fabs(levelRectangle) + std::fabs(levelTriangle)
        + std::fabs(levelSawtooth) + std::fabs(levelRandom);
    mixDepth = depth / std::max(sum, 1.0f);
    mixHalfDepth = std::fabs(mixDepth);
    offset = inverted ? 1.0f - 2.0f * mixHalfDepth : 0.0f;
}

void LfoMulti::setLevels(
    float sineLevel, float rectangleLevel, float triangleLevel, float sawtoothLevel, float randomLevel)
{
    levelSine = sineLevel;
    levelRectangle = rectangleLevel;
    levelTriangle = triangleLevel;
    levelSawtooth = sawtoothLevel;
    levelRandom = randomLevel;
    renormalise();
}

void LfoMulti::realignTriangle()
{
    // Counts the steps left to the turning point and works back from the level there. The kernel
    // only adds the slope and never resets the level, so a misaligned value would carry the
    // triangle past its limits. Phase 0x40000000 with increment 0x07000000 leaves 9 + 1 = 10
    // steps; rising by 2 / 18 a step, the value is 1 - 10 / 9, about -0.11.
    const std::uint32_t k = (0x80000000u - trianglePhase) / increment + 1u;
    const float turn = triangleFalling() ? -1.0f : 1.0f;
    triangleValue = turn - static_cast<float>(k) * triangleSlope;
}

void LfoMulti::setFrequency(float hz)
{
    increment = phaseIncrement(doubledRate(hz));
    stepFrequency = static_cast<float>(static_cast<double>(sampleRate) / (0xFFFFFFFFu / increment));
    const std::uint32_t h = 0x80000000u / increment;
    triangleSlope = std::copysign(static_cast<float>(2.0 / h), triangleSlope);
    // Reads both increment and triangleSlope, so both must already hold the new rate.
    realignTriangle();
    // A half cycle of h frames turns the sine by pi / h a frame, and the kernel's two-multiply
    // rotation takes twice the sine of half that angle.
    rotation = 2.0 * std::sin(kPi / (2.0 * h));
}

void LfoMulti::setPulseWidth(float width)
{
    pulseWidth = width;
    pulseThreshold = thresholdOfWidth(width);
}

void LfoMulti::setPhase(const ModulatorPosition* position)
{
    const double x = wrapCyclePosition(position->position);
    const std::uint32_t p = phaseOfPosition(x);
    // The rectangle counts 2^31 units a cycle and advances by half the increment, hence the shift.
    // Position 0.25 gives 0x20000000; below a threshold of 0x40000000 it gains bit 31 and reads
    // -1.
    const std::uint32_t q = pulseFlip(p >> 1, pulseThreshold);
    pulsePhase = q;
    pulseValue = signedByBit31(std::fabs(pulseValue), q);
    triangleSlope = signedByBit31(std::fabs(triangleSlope), p);
    double v = x * 4.0 - 1.0;
    if (v > 1.0)
        v = 2.0 - v;
    triangleValue = static_cast<float>(v);
    smoothedValue = triangleValue;
    // Bit 30 chooses the random slot, as in the kernel; the old trianglePhase is needed, so this
    // precedes the assignment.
    followSlot(randomValue, randomNext, trianglePhase, p & 0x7FFFFFFFu, 0x40000000u);
    trianglePhase = p & 0x7FFFFFFFu;
    // The kernel turns the sine downwards from 0, so the angle runs backwards: position 0.25 gives
    // 1.5 pi, where the sine is -1.
    const double a = (1.0 - x) * kPi * 2.0;
    sine = std::sin(a);
    cosine = std::cos(a);
    randomState = static_cast<std::uint32_t>(position->stage);
}

ModulatorPosition* LfoMulti::getPhase(ModulatorPosition* position) const
{
    // Only the triangle's place and the random state are reported; setPhase rebuilds the rectangle
    // and sine from that position.
    const std::uint32_t whole = (triangleFalling() ? 0x80000000u : 0u) | trianglePhase;
    position->position = static_cast<double>(whole) * 2.3283064365386963e-10;
    position->stage = static_cast<std::int32_t>(randomState);
    return position;
}

void LfoMulti::copySettings(const Modulator* other)
{
    const auto* o = dynamic_cast<const LfoMulti*>(other);
    if (!o)
        return;
    copyLfoSettings(*o);
    pulseWidth = o->pulseWidth;
    if (!shapeControl)
        pulseThreshold = o->pulseThreshold;
    if (!intensityControl) {
        mixDepth = o->mixDepth;
        mixHalfDepth = o->mixHalfDepth;
    }
    // Rotation, increment and slope size come from one frequency and must change together, or the
    // sine and triangle would drift apart. The own phase and direction stay, so the triangle is
    // realigned.
    if (!rateControl) {
        rotation = o->rotation;
        increment = limitIncrement(o->increment);
        triangleSlope = std::copysign(o->triangleSlope, triangleSlope);
        realignTriangle();
    }
    levelSine = o->levelSine;
    levelRectangle = o->levelRectangle;
    levelTriangle = o->levelTriangle;
    levelSawtooth = o->levelSawtooth;
    levelRandom = o->levelRandom;
}

void LfoMulti::copyState(const Modulator* other)
{
    // Other must be an LfoMulti. randomBits and turnMask are not copied, since each kernel step
    // computes them before using them.
    const auto* o = static_cast<const LfoMulti*>(other);
    fadeLevel = o->fadeLevel;
    fadeCounter = o->fadeCounter;
    sine = o->sine;
    cosine = o->cosine;
    pulseValue = o->pulseValue;
    pulsePhase = o->pulsePhase;
    randomValue = o->randomValue;
    randomNext = o->randomNext;
    randomState = o->randomState;
    triangleValue = o->triangleValue;
    trianglePhase = o->trianglePhase;
    triangleSlope = std::copysign(triangleSlope, o->triangleSlope);
    smoothedValue = o->smoothedValue;
}

float LfoMulti::currentValue() const
{
    // The gain is 1 while fadeLevel equals kFadeStart. With mixDepth 0.5 and a fade difference of
    // 1, a smoothed level of -1 gives 1 and +1 gives 0; a negative mixDepth swaps the two ends.
    const long double v = 1.0L
        - (static_cast<long double>(smoothedValue) * mixDepth + mixHalfDepth)
            * (static_cast<long double>(fadeLevel) - static_cast<long double>(kFadeStart));
    return static_cast<float>(v);
}

} // namespace zorvik
