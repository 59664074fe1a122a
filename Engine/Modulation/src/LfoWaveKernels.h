// The per-frame steps of the rectangle, random and multi-wave LFOs, as kernels
// for the render frame of LfoRender.h, and the one switch that runs any of the
// five render operations with a kernel.
//
// Included by the portable render file and, with ZORVIK_LFO_RENDER_ISA and
// ZORVIK_HAVE_FMA_TARGET defined, by the file compiled for fused multiply-add:
// everything here then lives in that instruction set's own namespace. The
// class headers are included first so that their inline functions are never
// compiled for the wider instruction set.
#pragma once

#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/LfoRandom.h"
#include "Engine/Modulation/LfoRectangle.h"
#include "Engine/Modulation/LfoRender.h"

#include <bit>
#include <cstdint>

namespace zorvik::lfo_wave {

/// The render operation of one call, as the classes pass it on.
enum RenderOperation : int { kMultiply, kMultiplyStereo, kCombine, kAdd, kFullRate };

inline namespace ZORVIK_LFO_RENDER_ISA {

/// y + (w - y) a. The fused path forms it as y (1 - a) + w a, so that the
/// chain from one frame's y to the next is a single multiply-add (w a and
/// 1 - a do not wait for y); the result differs from the portable form
/// within float rounding.
inline float smoothTowards(float y, float w, float a)
{
#ifdef ZORVIK_HAVE_FMA_TARGET
    return __builtin_fmaf(y, 1.0f - a, w * a);
#else
    return y + (w - y) * a;
#endif
}

/// +1.0 or -1.0 by bit 31 of `bits` (the levels' magnitude never changes;
/// making it anew keeps the frame's level off the previous frame's).
inline float unitWithSignOf(std::uint32_t bits)
{
    return std::bit_cast<float>(0x3F800000u | (bits & 0x80000000u));
}

/// Rectangle: the level takes the sign of the phase's top bit before the
/// advance; after it, a phase that left the window [threshold, threshold +
/// 2^31) is moved back into it by 2^31.
struct RectangleKernel {
    float v;
    std::uint32_t p, inc, threshold;
    explicit RectangleKernel(const LfoRectangle& l)
        : v(l.value)
        , p(l.phase)
        , inc(l.increment)
        , threshold(static_cast<std::uint32_t>(l.pulseThreshold))
    {
    }
    float step()
    {
        v = unitWithSignOf(p);
        p += inc;
        p ^= (p - threshold) & 0x80000000u;
        return v;
    }
    static float smooth(float y, float w, float a) { return smoothTowards(y, w, a); }
    void store(LfoRectangle& l) const
    {
        l.value = v;
        l.phase = p;
    }
};

/// Random: every frame draws a level into `next`; when the phase's top bit
/// changes, the output takes over the draw of the frame before.
struct RandomKernel {
    float held, next;
    std::uint32_t state, bits, p, inc;
    explicit RandomKernel(const LfoRandom& l)
        : held(l.heldValue)
        , next(l.nextValue)
        , state(l.generatorState)
        , bits(l.generatorBits)
        , p(l.phase)
        , inc(l.increment)
    {
    }
    float step()
    {
        state = lfo_random::next(state);
        bits = lfo_random::bitsOf(state);
        const float drawn = lfo_random::levelOf(bits);
        const std::uint32_t q = p + inc;
        held = ((q ^ p) & 0x80000000u) ? next : held;
        next = drawn;
        p = q;
        return held;
    }
    static float smooth(float y, float w, float a) { return smoothTowards(y, w, a); }
    void store(LfoRandom& l) const
    {
        l.heldValue = held;
        l.nextValue = next;
        l.generatorState = state;
        l.generatorBits = bits;
        l.phase = p;
    }
};

/// Multi-wave: the five generators advance on every frame whatever their
/// levels; the weighted sum is handed to the smoother in double precision.
struct MultiKernel {
    double s, c, k;
    double levelSine, levelRectangle, levelTriangle, levelSawtooth, levelRandom;
    float pulseValue, randomValue, randomNext, triangleValue, triangleSlope;
    std::uint32_t pulsePhase, threshold, randomState, randomBits, phase, inc;
    std::int32_t turnMask;
    explicit MultiKernel(const LfoMulti& l)
        : s(l.sine)
        , c(l.cosine)
        , k(l.rotation)
        , levelSine(l.levelSine)
        , levelRectangle(l.levelRectangle)
        , levelTriangle(l.levelTriangle)
        , levelSawtooth(l.levelSawtooth)
        , levelRandom(l.levelRandom)
        , pulseValue(l.pulseValue)
        , randomValue(l.randomValue)
        , randomNext(l.randomNext)
        , triangleValue(l.triangleValue)
        , triangleSlope(l.triangleSlope)
        , pulsePhase(l.pulsePhase)
        , threshold(static_cast<std::uint32_t>(l.pulseThreshold))
        , randomState(l.randomState)
        , randomBits(l.randomBits)
        , phase(l.trianglePhase)
        , inc(l.increment)
        , turnMask(l.turnMask)
    {
    }
    double step()
    {
        // Rectangle: the sign of its phase's top bit before the advance; the
        // top bit is then set exactly while the low 31 bits lie below the
        // threshold.
        pulseValue = unitWithSignOf(pulsePhase);
        const std::uint32_t m = pulsePhase + (inc >> 1);
        pulsePhase = m - ((m - threshold) & 0x80000000u);
        // Sawtooth: the triangle before its step, turned by the direction.
        const std::uint32_t direction = std::bit_cast<std::uint32_t>(triangleSlope) & 0x80000000u;
        const float sawtooth = std::bit_cast<float>(std::bit_cast<std::uint32_t>(triangleValue) ^ direction);
        // Random: a fresh draw for the slot not being read.
        randomState = lfo_random::next(randomState);
        randomBits = lfo_random::bitsOf(randomState);
        randomNext = lfo_random::levelOf(randomBits);
        const float random = randomValue;
        // Triangle.
        triangleValue += triangleSlope;
        // Phase: at the end of a half cycle the direction turns and the phase
        // restarts at one increment (the excess is dropped).
        const std::uint32_t sum = phase + inc;
        turnMask = -static_cast<std::int32_t>(sum >> 31);
        const std::uint32_t turn = static_cast<std::uint32_t>(turnMask);
        triangleSlope
            = std::bit_cast<float>(std::bit_cast<std::uint32_t>(triangleSlope) ^ (turn & 0x80000000u));
        const std::uint32_t next = (sum & ~turn) | (inc & turn);
        // The read slot changes with bit 30: the output takes over this
        // frame's draw, and the slot read so far is the one drawn into next.
        const bool swapSlots = ((next ^ phase) & 0x40000000u) != 0;
        const float read = randomValue;
        randomValue = swapSlots ? randomNext : read;
        randomNext = swapSlots ? read : randomNext;
        phase = next;
        // Sine: a two-multiply rotation.
        s = s - k * c;
        c = c + k * s;
        return levelRectangle * static_cast<double>(pulseValue)
            + levelSawtooth * static_cast<double>(sawtooth) + levelRandom * static_cast<double>(random)
            + levelTriangle * static_cast<double>(triangleValue) + levelSine * s;
    }
    static float smooth(float y, double w, float a)
    {
        const double yd = y;
        return static_cast<float>(yd + (w - yd) * static_cast<double>(a));
    }
    void store(LfoMulti& l) const
    {
        l.sine = s;
        l.cosine = c;
        l.pulseValue = pulseValue;
        l.pulsePhase = pulsePhase;
        l.randomValue = randomValue;
        l.randomNext = randomNext;
        l.randomState = randomState;
        l.randomBits = randomBits;
        l.triangleValue = triangleValue;
        l.triangleSlope = triangleSlope;
        l.trianglePhase = phase;
        l.turnMask = turnMask;
    }
};

/// One render operation of class L with kernel K.
template <class K, class L>
void renderWith(
    L& lfo, int operation, float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace)
{
    using lfo_render::Op;
    switch (operation) {
    case kMultiply:
        lfo_render::render<Op::Multiply, K>(lfo, a, nullptr, frameCount, 1, false);
        break;
    case kMultiplyStereo:
        lfo_render::render<Op::MultiplyStereo, K>(lfo, a, b, frameCount, 1, false);
        break;
    case kCombine:
        lfo_render::render<Op::Combine, K>(lfo, a, nullptr, frameCount, step, replace);
        break;
    case kAdd:
        lfo_render::render<Op::Add, K>(lfo, a, nullptr, frameCount, step, replace);
        break;
    default:
        lfo_render::render<Op::FullRate, K>(lfo, a, nullptr, frameCount, 1, replace);
        break;
    }
}

} // namespace ZORVIK_LFO_RENDER_ISA
} // namespace zorvik::lfo_wave
