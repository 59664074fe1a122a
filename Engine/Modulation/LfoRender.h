// The five render operations of the waveform LFOs, shared by every LFO class.
//
// An LFO class L supplies its waveform as a small kernel that lives in
// registers for the length of one call:
//
//   struct Kernel {
//       explicit Kernel(const L&);      // load the waveform state
//       float step();                   // advance one frame, return the raw value
//                                       // (or a double, for a mix of waveforms)
//       static float smooth(float y, float w, float s);   // y + (w - y) * s
//       void store(L&) const;           // write the state back
//   };
//
// A file compiled for a processor-specific instruction set may include this
// header with ZORVIK_LFO_RENDER_ISA defined to its own name: its instantiations
// then live in a namespace of their own and never mix with the portable ones.
//
// and a member `smoothedValue` (the smoothed waveform y). Per frame the
// operations run: fade-in, waveform step, smoothing, optional recording, output;
// every 32 frames the rate, intensity and (for classes with a pulse width) shape
// inputs are applied; a replay applies the intensity input alone. Each combination of
// operation, recording and bound inputs is its own instantiation, so the frame
// loop tests nothing but the fade bit and, with inputs, the 32-frame condition.
#pragma once

#include "Engine/Modulation/Modulator.h"

#include <cmath>
#include <cstdint>

#ifndef ZORVIK_LFO_RENDER_ISA
#define ZORVIK_LFO_RENDER_ISA portable
#endif

namespace zorvik::lfo_render {
inline namespace ZORVIK_LFO_RENDER_ISA {

enum class Op { Multiply, MultiplyStereo, Combine, Add, FullRate };

constexpr bool isGainForm(Op op)
{
    return op == Op::Multiply || op == Op::MultiplyStereo || op == Op::Combine;
}

/// 2^x by the truncated series of the modulator's coefficients, 1.0 near 0.
inline float fullRateFactor(const float* c, float u)
{
    const float u2 = u * u;
    const float u3 = u2 * u;
    const float e = 1.0f + u + u2 * c[0] + u3 * c[1] + u2 * u2 * c[2] + u3 * u2 * c[3] + u3 * u3 * c[4];
    // A select rather than a branch, so that loops over it vectorise.
    return (u > -9.99999975e-6f && u < 9.99999975e-6f) ? 1.0f : e;
}

/// The rate input: position q = rateNormalised + v on the 0..1 scale to Hz.
inline float frequencyFromControl(float rateNormalised, float v)
{
    float t = (rateNormalised + v) * 4.0f - 2.0f;
    if (!(std::fabs(t) < 2.0f))
        t = std::copysign(2.0f, t);
    const float u = (t + 2.0f) * 0.25f * 10.695f - 2.74f;
    float e = 1.0f;
    if (!(u > -0.0001f && u < 0.0001f)) {
        e = 1.0f
            + u
                * (1.0f
                    + u
                        * (0.5f
                            + u
                                * (0.16666667f
                                    + u
                                        * (0.041666668f
                                            + u
                                                * (0.008333334f
                                                    + u
                                                        * (0.0013888889f
                                                            + u * (0.0001984127f + u * 0.000024801588f)))))));
    }
    return e * 0.125f;
}

/// The intensity input m applied to the unmodulated intensity; `intensity`
/// itself is restored afterwards.
template <class L> inline void applyIntensityInput(L& lfo, float m)
{
    const float x = lfo.intensity;
    if (lfo.linearIntensityControl) {
        lfo.setIntensity(x * m, false);
    } else {
        float v = 2.0f * (1.0f - (1.0f - m) * (1.0f - std::fabs(x)));
        if (!(std::fabs(v) < 2.0f))
            v = std::copysign(2.0f, v);
        const float s = std::signbit(x) ? -1.0f : 1.0f;
        lfo.setIntensity(v * 0.5f * s, false);
    }
    lfo.intensity = x;
}

/// The pulse-width refresh: the input v moves the configured width on the
/// 0..1 scale; `pulseWidth` itself is restored afterwards.
template <class L> inline void applyShapeInput(L& lfo, float v)
{
    const float w = lfo.pulseWidth;
    float t = (w + v) * 4.0f - 2.0f;
    if (!(std::fabs(t) < 2.0f))
        t = std::copysign(2.0f, t);
    lfo.setPulseWidth((2.0f + t) * 0.25f);
    lfo.pulseWidth = w;
}

/// Classes with a pulse width declare `static constexpr bool kReadsShapeInput
/// = true`; every other class leaves a bound shape input unread and uncounted.
template <class L> constexpr bool readsShapeInput()
{
    if constexpr (requires { L::kReadsShapeInput; })
        return L::kReadsShapeInput;
    else
        return false;
}

/// True when a stepped block runs control-rate refreshes at all.
template <class L> inline bool hasControlInputs(const L& lfo)
{
    if constexpr (readsShapeInput<L>())
        return lfo.intensityControl || lfo.rateControl || lfo.shapeControl;
    else
        return lfo.intensityControl || lfo.rateControl;
}

/// The output scale: `depth` and `halfDepth`, or for a class that mixes
/// several waveforms the depth normalised by its mix (`mixDepth`,
/// `mixHalfDepth`).
struct Level {
    float depth, halfDepth, offset, twoLn2;
    template <class L>
    explicit Level(const L& lfo)
        : offset(lfo.offset)
        , twoLn2(lfo.twoLn2)
    {
        if constexpr (requires { lfo.mixDepth; }) {
            depth = lfo.mixDepth;
            halfDepth = lfo.mixHalfDepth;
        } else {
            depth = lfo.depth;
            halfDepth = lfo.halfDepth;
        }
    }
};

/// Output of the value of one frame or group, from the waveform (y, F) or
/// from a recorded value r.
template <Op op> struct Out {
    static float fromWave(const Level& l, float y, float f)
    {
        if constexpr (isGainForm(op))
            return (l.depth * y + l.halfDepth) * f + l.offset; // m
        else if constexpr (op == Op::Add)
            return 2.0f * l.depth * y * f; // b
        else
            return l.depth * y * f * l.twoLn2; // u
    }
    static float fromRecord(const Level& l, float r)
    {
        if constexpr (isGainForm(op))
            return r * l.depth + l.halfDepth + l.offset;
        else if constexpr (op == Op::Add)
            return 2.0f * l.depth * r;
        else
            return r * l.depth * l.twoLn2;
    }
    static float record(float y, float f)
    {
        if constexpr (isGainForm(op))
            return (1.0f + y) * f - 1.0f;
        else
            return y * f;
    }
};

struct Buffers {
    float* a; // samples, left channel or control values
    float* b; // right channel (stereo only)
    bool replace;
    const float* series;
};

template <Op op> inline void write(const Buffers& out, std::int32_t i, float value)
{
    if constexpr (op == Op::Multiply) {
        out.a[i] *= 1.0f - value;
    } else if constexpr (op == Op::MultiplyStereo) {
        const float g = 1.0f - value;
        out.a[i] *= g;
        out.b[i] *= g;
    } else if constexpr (op == Op::Combine) {
        out.a[i] = out.replace ? value : 1.0f - (1.0f - out.a[i]) * (1.0f - value);
    } else if constexpr (op == Op::Add) {
        out.a[i] = out.replace ? value : out.a[i] + value;
    } else {
        const float e = fullRateFactor(out.series, value);
        out.a[i] = out.replace ? e : out.a[i] * e;
    }
}

/// Input updates of one frame or group: frequency first, then intensity, then
/// (for the classes that read it) the pulse width. Each
/// input has one value per update, at most ceil(frameCount / 32) in a call.
struct InputIndex {
    std::int32_t index = 0;
    std::int32_t last = 0;
    explicit InputIndex(std::int32_t frameCount)
        : last(frameCount > 32 ? (frameCount + 31) / 32 - 1 : 0)
    {
    }
    std::int32_t next()
    {
        const std::int32_t i = index < last ? index : last;
        ++index;
        return i;
    }
};

template <class L> inline void applyInputs(L& lfo, std::int32_t i, bool rate)
{
    if (rate && lfo.rateControl)
        lfo.setFrequency(frequencyFromControl(lfo.rateNormalised, lfo.rateControl[i]));
    if (lfo.intensityControl)
        applyIntensityInput(lfo, lfo.intensityControl[i]);
    if constexpr (readsShapeInput<L>()) {
        if (rate && lfo.shapeControl)
            applyShapeInput(lfo, lfo.shapeControl[i]);
    }
}

template <Op op, bool Record, bool HasInputs, class K, class L>
void generate(L& lfo, const Buffers& out, std::int32_t frameCount, std::int32_t step)
{
    K wave(lfo);
    const float factor[2] = {lfo.fadeFactor, lfo.fadeHoldFactor};
    const std::uint32_t increment[2] = {lfo.fadeIncrement, lfo.fadeHoldIncrement};
    float level = lfo.fadeLevel;
    std::uint32_t counter = lfo.fadeCounter;
    float y = lfo.smoothedValue;
    const float smoothing = lfo.smoothing;
    float* const rec = lfo.recordBuffer;
    Level lv(lfo);
    InputIndex inputs(frameCount);

    // One frame: returns the output value (only used at the group's first frame).
    auto frame = [&](std::int32_t i) -> float {
        const std::uint32_t h = counter >> 31;
        level *= factor[h];
        counter += increment[h];
        const float f = level - L::kFadeStart;
        const auto w = wave.step(); // a kernel may hand its mix over in double precision
        y = K::smooth(y, w, smoothing);
        if constexpr (Record) {
            const float r = Out<op>::record(y, f);
            rec[i] = r;
            return Out<op>::fromRecord(lv, r);
        } else {
            (void)i;
            return Out<op>::fromWave(lv, y, f);
        }
    };
    // Every 32 frames: the waveform state goes back into the object, so that
    // setFrequency sees it, and is loaded again with the new rate.
    auto control = [&](std::int32_t advance) {
        if ((lfo.controlCounter & (L::kControlInterval - 1)) == 0) {
            wave.store(lfo);
            lfo.smoothedValue = y;
            applyInputs(lfo, inputs.next(), true);
            wave = K(lfo);
            lv = Level(lfo);
        }
        lfo.controlCounter += advance;
    };

    // A kernel that computes blocks of frames in lanes (prepareBlock,
    // blockGain) takes a gain call whose fade has settled a block at a time;
    // the frames left over at the end run one by one.
    if constexpr ((op == Op::Multiply || op == Op::MultiplyStereo) && !Record && !HasInputs
        && requires(K & k, L & l, float* v) {
               k.prepareBlock(l);
               k.blockGain(0.0f, v, v, 0.0f, 0.0f, 0.0f, 0.0f);
               K::kBlockFrames;
           }) {
        if ((counter >> 31) != 0 && increment[1] == 0 && factor[1] == 1.0f) {
            constexpr std::int32_t n = K::kBlockFrames;
            wave.prepareBlock(lfo);
            const float f = level - L::kFadeStart;
            std::int32_t i = 0;
            for (; i + n <= frameCount; i += n) {
                float* const right = op == Op::MultiplyStereo ? out.b + i : nullptr;
                y = wave.blockGain(y, out.a + i, right, lv.depth, lv.halfDepth, lv.offset, f);
            }
            for (; i < frameCount; ++i)
                write<op>(out, i, frame(i));
            wave.store(lfo);
            lfo.smoothedValue = y;
            return;
        }
    }

    // A waveform whose kernel can leap over frames (prepareLeap, peek, leap)
    // runs the groups of a control-rate call as one leap each once the fade
    // has settled: only a group's first frame is written, and neither the
    // fade level nor its counter moves any more. The written value is the
    // smoothed first step taken from the group's starting state; the state
    // then leaps over the whole group at once, so that consecutive groups
    // wait on one leap rather than on a step, the smoother and a leap.
    if constexpr ((op == Op::Combine || op == Op::Add) && !Record && !HasInputs && requires(K & k, L & l) {
                      k.prepareLeap(l, std::int32_t{1});
                      k.peek();
                      k.leap(0.0f);
                  }) {
        if (step > 1 && (counter >> 31) != 0 && increment[1] == 0 && factor[1] == 1.0f) {
            wave.prepareLeap(lfo, step);
            const float f = level - L::kFadeStart;
            std::int32_t j = 0;
            std::int32_t p = 0;
            for (; p + step <= frameCount; p += step, ++j) {
                write<op>(out, j, Out<op>::fromWave(lv, K::smooth(y, wave.peek(), smoothing), f));
                y = wave.leap(y);
            }
            if (p < frameCount) {
                write<op>(out, j, frame(p));
                for (std::int32_t i = p + 1; i < frameCount; ++i)
                    frame(i);
            }
            wave.store(lfo);
            lfo.smoothedValue = y;
            return;
        }
    }

    if constexpr (op == Op::Combine || op == Op::Add) {
        std::int32_t j = 0;
        for (std::int32_t p = 0; p < frameCount; p += step, ++j) {
            write<op>(out, j, frame(p));
            const std::int32_t end = p + step < frameCount ? p + step : frameCount;
            for (std::int32_t i = p + 1; i < end; ++i)
                frame(i);
            if constexpr (HasInputs)
                control(step);
        }
    } else {
        for (std::int32_t i = 0; i < frameCount; ++i) {
            write<op>(out, i, frame(i));
            if constexpr (HasInputs)
                control(1);
        }
    }

    wave.store(lfo);
    lfo.smoothedValue = y;
    lfo.fadeLevel = level;
    lfo.fadeCounter = counter;
}

template <Op op, class L> void replay(L& lfo, const Buffers& out, std::int32_t frameCount, std::int32_t step)
{
    const float* const src = lfo.replayBuffer;
    Level lv(lfo);
    const bool hasInput = lfo.intensityControl != nullptr;
    InputIndex inputs(frameCount);
    const bool perGroup = op == Op::Combine || op == Op::Add;
    const std::int32_t stride = perGroup ? step : 1;
    if (!hasInput) {
        // Independent frames: a loop the compiler can vectorise.
        if (out.replace) {
            const Buffers o{out.a, out.b, true, out.series};
            for (std::int32_t p = 0, j = 0; p < frameCount; p += stride, ++j)
                write<op>(o, j, Out<op>::fromRecord(lv, src[p]));
        } else {
            const Buffers o{out.a, out.b, false, out.series};
            for (std::int32_t p = 0, j = 0; p < frameCount; p += stride, ++j)
                write<op>(o, j, Out<op>::fromRecord(lv, src[p]));
        }
        return;
    }
    std::int32_t j = 0;
    for (std::int32_t p = 0; p < frameCount; p += stride, ++j) {
        write<op>(out, j, Out<op>::fromRecord(lv, src[p]));
        if (hasInput) {
            if ((lfo.controlCounter & (L::kControlInterval - 1)) == 0) {
                applyInputs(lfo, inputs.next(), false);
                lv = Level(lfo);
            }
            lfo.controlCounter += stride;
        }
    }
}

template <Op op, bool Record, class K, class L>
void generateWithInputs(L& lfo, const Buffers& out, std::int32_t frameCount, std::int32_t step)
{
    if (hasControlInputs(lfo))
        generate<op, Record, true, K>(lfo, out, frameCount, step);
    else
        generate<op, Record, false, K>(lfo, out, frameCount, step);
}

/// One render call: framing, the start-of-call intensity update, then replay
/// or generation.
template <Op op, class K, class L>
void render(L& lfo, float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace)
{
    lfo.beginBlock(frameCount);
    if (lfo.intensityControl && lfo.multiTarget) {
        const std::int32_t saved = lfo.controlCounter;
        lfo.controlCounter = 0;
        applyIntensityInput(lfo, lfo.intensityControl[0]);
        lfo.controlCounter = saved;
    }
    if (step < 1)
        step = 1;
    const Buffers out{a, b, replace, lfo.expSeries};
    if (lfo.replayBuffer) {
        if (frameCount > 0)
            replay<op>(lfo, out, frameCount, step);
        return;
    }
    if (frameCount > 0) {
        if (lfo.recordBuffer)
            generateWithInputs<op, true, K>(lfo, out, frameCount, step);
        else
            generateWithInputs<op, false, K>(lfo, out, frameCount, step);
    }
    lfo.updateSyncSource();
}

} // namespace ZORVIK_LFO_RENDER_ISA
} // namespace zorvik::lfo_render
