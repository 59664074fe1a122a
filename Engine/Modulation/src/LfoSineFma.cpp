// Everything this file needs from other headers is included before the target
// switch, so that no inline function shared with other files is compiled here
// for the wider instruction set.
#include "Engine/Modulation/src/LfoSineFma.h"

#include "Engine/Modulation/Modulator.h"

#include <cmath>
#include <cstdint>

#include "Engine/Modulation/src/FmaTargetBegin.h"

#include "Engine/Modulation/LfoRender.h"

namespace zorvik::sine_fma {

namespace {

// The same rotation as the portable kernel, each multiply-add rounded once.
struct SineKernel : LfoSine::Kernel {
    using LfoSine::Kernel::Kernel;
    float step()
    {
#ifdef ZORVIK_HAVE_FMA_TARGET
        s = __builtin_fma(-k, c, s);
        c = __builtin_fma(k, s, c);
#else
        s = s - k * c;
        c = c + k * s;
#endif
        return static_cast<float>(s);
    }
    float peek() const
    {
#ifdef ZORVIK_HAVE_FMA_TARGET
        return static_cast<float>(__builtin_fma(-k, c, s));
#else
        return static_cast<float>(s - k * c);
#endif
    }
    /// The portable kernel's leap with each product fused into the sum
    /// that follows it, in a fixed order, so that the steady call's loop and
    /// its two-group form round alike wherever the compiler places them.
    [[gnu::always_inline]] float leapFused(float y)
    {
#ifdef ZORVIK_HAVE_FMA_TARGET
        const LfoSine::Leap& m = *jump;
        const double s0 = s, c0 = c;
        s = __builtin_fma(s0, m.ss, c0 * m.sc);
        c = __builtin_fma(s0, m.cs, c0 * m.cc);
        return static_cast<float>(
            __builtin_fma(static_cast<double>(y), m.yy, __builtin_fma(s0, m.ys, c0 * m.yc)));
#else
        return LfoSine::Kernel::leap(y);
#endif
    }
    static float smooth(float y, float w, float a)
    {
#ifdef ZORVIK_HAVE_FMA_TARGET
        return __builtin_fmaf(w - y, a, y);
#else
        return y + (w - y) * a;
#endif
    }

    // Blocks of frames in lanes, for gain calls whose fade has settled.
    static constexpr int kBlockFrames = LfoSine::kBlockFrames;
    const LfoSine::Block* form = nullptr;
    void prepareBlock(LfoSine& l)
    {
        form = &l.blockForm();
    }
    /// Multiplies the next block of frames of `a` (and of `b`, when given) by
    /// the gain 1 - ((depth y + halfDepth) f + offset) of each frame's
    /// smoothed value y, and advances the pair; returns the smoothed value at
    /// the block's end.
    float blockGain(float y, float* a, float* b, float depth, float halfDepth, float offset, float f)
    {
        using Lanes = float __attribute__((vector_size(32)));
        constexpr int width = static_cast<int>(sizeof(Lanes) / sizeof(float));
        static_assert(kBlockFrames % width == 0);
        const LfoSine::Block& m = *form;
        const float sf = static_cast<float>(s), cf = static_cast<float>(c);
        for (int h = 0; h < kBlockFrames; h += width) {
            Lanes ys, yc, yy, x;
            __builtin_memcpy(&ys, m.ys + h, sizeof(Lanes));
            __builtin_memcpy(&yc, m.yc + h, sizeof(Lanes));
            __builtin_memcpy(&yy, m.yy + h, sizeof(Lanes));
            const Lanes w = ys * sf + yc * cf + yy * y;
            const Lanes g = 1.0f - ((depth * w + halfDepth) * f + offset);
            __builtin_memcpy(&x, a + h, sizeof(Lanes));
            x *= g;
            __builtin_memcpy(a + h, &x, sizeof(Lanes));
            if (b) {
                __builtin_memcpy(&x, b + h, sizeof(Lanes));
                x *= g;
                __builtin_memcpy(b + h, &x, sizeof(Lanes));
            }
        }
        const LfoSine::Leap& j = m.over;
        const double s0 = s, c0 = c;
        s = j.ss * s0 + j.sc * c0;
        c = j.cs * s0 + j.cc * c0;
        return static_cast<float>(j.yy * static_cast<double>(y) + j.ys * s0 + j.yc * c0);
    }
};

using lfo_render::Op;

// The general render of a control call, out of line, so that a steady call
// (below) does not save the registers it needs.
template <Op op>
[[gnu::noinline]] void renderGeneral(
    LfoSine& l, float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    lfo_render::render<op, SineKernel>(l, control, nullptr, frameCount, step, replace);
}

// The steady control call of a note: the object computes on its own (no
// recording or replay), no input moves it, the fade-in has settled and the
// call is in groups of more than one frame. Such a call is the leap path of
// the general render with nothing else to decide: taken here first, with the
// same kernel and the same arithmetic, it skips the general render's setup.
[[gnu::always_inline]] inline bool isSteady(const LfoSine& l, std::int32_t frameCount, std::int32_t step)
{
    // linkState none or detached: beginBlock clears the buffers and links
    // nothing, so the general render may run it again when this declines.
    return (l.linkState == kLinkNone || l.linkState == kLinkDetached) && step > 1 && frameCount > 0
        && !l.intensityControl && !l.rateControl && (l.fadeCounter >> 31) != 0 && l.fadeHoldIncrement == 0
        && l.fadeHoldFactor == 1.0f;
}

// beginBlock of a copy that links nothing.
[[gnu::always_inline]] inline void beginSteady(LfoSine& l, std::int32_t frameCount)
{
    l.replayBuffer = nullptr;
    l.recordBuffer = nullptr;
    if (frameCount > l.chunkLength)
        l.chunkLength = frameCount;
}

// A steady call (isSteady) of any length, group by group.
template <Op op>
[[gnu::noinline]] void steadyLeaps(
    LfoSine& l, float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    beginSteady(l, frameCount);
    SineKernel wave(l);
    wave.prepareLeap(l, step);
    const float smoothing = l.smoothing;
    // The fade is settled: its level stays as it is, frame after frame.
    const float f = l.fadeLevel - LfoSine::kFadeStart;
    float y = l.smoothedValue;
    const lfo_render::Level lv(l);
    const lfo_render::Buffers out{control, nullptr, replace, l.expSeries};
    std::int32_t j = 0;
    std::int32_t p = 0;
    for (; p + step <= frameCount; p += step, ++j) {
        lfo_render::write<op>(
            out, j, lfo_render::Out<op>::fromWave(lv, SineKernel::smooth(y, wave.peek(), smoothing), f));
        y = wave.leapFused(y);
    }
    if (p < frameCount) {
        y = SineKernel::smooth(y, wave.step(), smoothing);
        lfo_render::write<op>(out, j, lfo_render::Out<op>::fromWave(lv, y, f));
        for (std::int32_t i = p + 1; i < frameCount; ++i)
            y = SineKernel::smooth(y, wave.step(), smoothing);
    }
    wave.store(l);
    l.smoothedValue = y;
    // Nothing to hand over: only a copy linked to a shared curve does.
}

#ifdef ZORVIK_HAVE_FMA_TARGET
// A voice's usual steady block of an addition: two groups, nothing left
// over, inline in the call. The value of a group is 2 depth y f (the level's
// depth alone), added with one rounding. The group loop rounds the product
// before the sum, so the same groups added through other calls may differ
// from these in the last place; the sine's state is the same either way.
//
// Held: the leap for this step, rotation and smoothing is held (holdsLeap),
// and the call takes it without looking again.
template <bool Held>
[[gnu::always_inline]] inline void steadyAddPair(LfoSine& l, float* control, std::int32_t step, bool replace)
{
    beginSteady(l, 2 * step);
    SineKernel wave(l);
    if constexpr (Held)
        wave.jump = &l.leap;
    else
        wave.prepareLeap(l, step);
    const float smoothing = l.smoothing;
    const float f = l.fadeLevel - LfoSine::kFadeStart;
    float y = l.smoothedValue;
    const float twoDepth = 2.0f * static_cast<float>(l.depth);
    const float x0 = twoDepth * SineKernel::smooth(y, wave.peek(), smoothing);
    y = wave.leapFused(y);
    const float x1 = twoDepth * SineKernel::smooth(y, wave.peek(), smoothing);
    y = wave.leapFused(y);
    if (replace) {
        control[0] = x0 * f;
        control[1] = x1 * f;
    } else {
        control[0] = __builtin_fmaf(x0, f, control[0]);
        control[1] = __builtin_fmaf(x1, f, control[1]);
    }
    wave.store(l);
    l.smoothedValue = y;
}

// The pair that derives its leap first (a new note's first call, or one after
// a change of rate or smoothing), out of line: the call of the held leap then
// keeps no registers across a call.
[[gnu::noinline]] void steadyAddPairDeriving(LfoSine& l, float* control, std::int32_t step, bool replace)
{
    steadyAddPair<false>(l, control, step, replace);
}
#endif

} // namespace

void renderMultiply(LfoSine& l, float* samples, std::int32_t frameCount)
{
    lfo_render::render<Op::Multiply, SineKernel>(l, samples, nullptr, frameCount, 1, false);
}

void renderMultiplyStereo(LfoSine& l, float* left, float* right, std::int32_t frameCount)
{
    lfo_render::render<Op::MultiplyStereo, SineKernel>(l, left, right, frameCount, 1, false);
}

void renderControlCombine(
    LfoSine& l, float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    if (isSteady(l, frameCount, step))
        return steadyLeaps<Op::Combine>(l, control, frameCount, step, replace);
    renderGeneral<Op::Combine>(l, control, frameCount, step, replace);
}

void renderControlAdd(LfoSine& l, float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    if (!isSteady(l, frameCount, step))
        return renderGeneral<Op::Add>(l, control, frameCount, step, replace);
#ifdef ZORVIK_HAVE_FMA_TARGET
    if (frameCount - step == step) {
        if (l.holdsLeap(step, l.rotation))
            return steadyAddPair<true>(l, control, step, replace);
        return steadyAddPairDeriving(l, control, step, replace);
    }
#endif
    steadyLeaps<Op::Add>(l, control, frameCount, step, replace);
}

void renderFullRate(LfoSine& l, float* samples, std::int32_t frameCount, bool replace)
{
    lfo_render::render<Op::FullRate, SineKernel>(l, samples, nullptr, frameCount, 1, replace);
}

} // namespace zorvik::sine_fma

#include "Engine/Modulation/src/FmaTargetEnd.h"
