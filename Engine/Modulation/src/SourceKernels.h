// Render kernels of the glide, the external source, the envelope follower and
// the step modulator. Like LfoRender.h this header is compiled twice: once
// portable (SourceRender.cpp) and once for fused multiply-add
// (SourceRenderFma.cpp), each instantiation in a namespace of its own.
//
// Every option fixed for a call (mode, replace, recording, bound inputs, the
// step modulator's table path) selects its own instantiation, so that the
// frame loops test nothing but the 32-frame input schedule.
#pragma once

#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/LfoRender.h"
#include "Engine/Modulation/StepModulator.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace zorvik::source_render {
inline namespace ZORVIK_LFO_RENDER_ISA {

/// The five render operations, in table order.
enum Mode : int { kGain = 0, kGainStereo = 1, kScreen = 2, kAdd = 3, kRatio = 4 };

constexpr bool perFrame(int mode)
{
    return mode == kGain || mode == kGainStereo || mode == kRatio;
}

/// Writes value v at index i by the mode's rule: gain modes multiply v in,
/// the screen mode writes or combines 1 - (1 - c)(1 - v), the add mode writes
/// or adds, the ratio mode writes or multiplies.
template <int M, bool Replace> inline void put(float* a, float* b, std::int32_t i, float v)
{
    if constexpr (M == kGain) {
        a[i] *= v;
    } else if constexpr (M == kGainStereo) {
        a[i] *= v;
        b[i] *= v;
    } else if constexpr (M == kScreen) {
        a[i] = Replace ? v : 1.0f - (1.0f - a[i]) * (1.0f - v);
    } else if constexpr (M == kAdd) {
        a[i] = Replace ? v : a[i] + v;
    } else {
        a[i] = Replace ? v : a[i] * v;
    }
}

/// Calls f(mode, replace) with both as compile-time constants.
template <class F> inline void withMode(int mode, bool replace, F&& f)
{
    const auto go = [&](auto m) {
        if (replace)
            f(m, std::true_type{});
        else
            f(m, std::false_type{});
    };
    switch (mode) {
    case kGain:
        go(std::integral_constant<int, kGain>{});
        break;
    case kGainStereo:
        go(std::integral_constant<int, kGainStereo>{});
        break;
    case kScreen:
        go(std::integral_constant<int, kScreen>{});
        break;
    case kAdd:
        go(std::integral_constant<int, kAdd>{});
        break;
    default:
        go(std::integral_constant<int, kRatio>{});
        break;
    }
}

/// Calls f(a, b) with two runtime flags as compile-time constants.
template <class F> inline void withFlags(bool a, bool b, F&& f)
{
    if (a) {
        if (b)
            f(std::true_type{}, std::true_type{});
        else
            f(std::true_type{}, std::false_type{});
    } else if (b) {
        f(std::false_type{}, std::true_type{});
    } else {
        f(std::false_type{}, std::false_type{});
    }
}

/// z when |z| < 2, else 2 with the sign of z (also for infinities and NaNs).
inline float lim2(float z)
{
    return std::fabs(z) < 2.0f ? z : std::copysign(2.0f, z);
}

/// True when a - b has its sign bit set.
inline bool below(float a, float b)
{
    return std::signbit(a - b);
}

// ---- glide --------------------------------------------------------------------

template <int M, bool Replace>
void renderMode(GlideModulator& g, float* a, float* b, std::int32_t frameCount, std::int32_t step)
{
    g.beginBlock(frameCount);
    if (g.replayBuffer) {
        g.countdown = g.savedCountdown;
        if constexpr (M == kRatio)
            g.glideRatio = g.savedRatio;
        else
            g.ramp = g.savedValue;
    }
    if (g.recordBuffer) {
        g.savedCountdown = g.countdown;
        g.savedRatio = g.glideRatio;
        g.savedValue = g.ramp;
    }
    const std::int32_t k = g.countdown < frameCount ? g.countdown : frameCount;
    const std::int32_t ramped = k > 0 ? k : 0;
    const std::int32_t n = frameCount > 0 ? frameCount : 0;

    if constexpr (M == kRatio) {
        float r = g.glideRatio;
        const float factor = g.ratioFactor;
        for (std::int32_t i = 0; i < ramped; ++i) {
            put<M, Replace>(a, b, i, r);
            r *= factor;
        }
        for (std::int32_t i = ramped; i < n; ++i)
            put<M, Replace>(a, b, i, r);
        g.glideRatio = r;
    } else if constexpr (perFrame(M)) {
        const float depth = g.signedDepth;
        const float off = g.offset;
        const float inc = g.rampIncrement;
        float v = g.ramp;
        for (std::int32_t i = 0; i < ramped; ++i) {
            put<M, Replace>(a, b, i, 1.0f - (v * depth + off));
            v += inc;
        }
        const float hold = 1.0f - (v * depth + off);
        for (std::int32_t i = ramped; i < n; ++i)
            put<M, Replace>(a, b, i, hold);
        g.ramp = v;
    } else {
        const float depth = g.signedDepth;
        const float off = g.offset;
        const float inc = g.rampIncrement;
        if (step < 1)
            step = 1;
        float v = g.ramp;
        std::int32_t j = 0;
        for (std::int32_t p = 0; p < n; p += step, ++j) {
            const float o = M == kScreen ? v * depth + off : 2.0f * depth * v;
            put<M, Replace>(a, b, j, o);
            const std::int32_t end = p + step < ramped ? p + step : ramped;
            for (std::int32_t c = p; c < end; ++c)
                v += inc;
        }
        g.ramp = v;
    }
    g.countdown -= ramped;
    g.updateSyncSource();
}

// ---- external source ----------------------------------------------------------

/// Settled once the smoother has caught up with the ramp, or once it can no
/// longer move toward a ramp that has arrived: with a long smoothing time the
/// per-frame step (x - s) c falls below half a float step of s while x - s is
/// still above 1e-5 (near 1.0 with 250 ms at 48 kHz at about 8e-5), and the
/// distance alone would never settle the source.
inline void settleCheck(ExternalModSource& e, float smoothedBefore, bool rendered)
{
    const float x = e.rampValue;
    const float s = e.smoothedValue;
    if (std::fabs(x - s) <= 1e-5f || (rendered && x == e.targetValue && s == smoothedBefore))
        e.settled = true;
}

template <int M, bool Replace>
void renderMode(ExternalModSource& e, float* a, float* b, std::int32_t frameCount, std::int32_t step)
{
    if constexpr (!perFrame(M)) {
        if (step < 1)
            step = 1;
        if (step != e.rampPending) {
            e.smoothingCoefficient = e.coefficientFor(step);
            e.rampPending = step;
        }
    }
    const float before = e.smoothedValue;
    if (frameCount <= 0) {
        settleCheck(e, before, false);
        return;
    }
    float x = e.rampValue;
    float s = e.smoothedValue;
    const float c = e.smoothingCoefficient;
    const float t = e.targetValue;
    const float perCount = 1.0f / static_cast<float>(frameCount);

    if constexpr (M == kRatio) {
        const float depth = e.depth;
        const float ln2 = e.ln2;
        const float inc = (t - x) * perCount;
        const float x0 = x;
        const float s0 = s;
        float f = lfo_render::fullRateFactor(e.expSeries, s0 * depth * ln2);
        if (std::fabs(t - s0) < 8.3e-5f) {
            for (std::int32_t i = 0; i < frameCount; ++i) {
                s = s + (x - s) * c;
                put<M, Replace>(a, b, i, f);
                x += inc;
            }
        } else {
            // The smoother's value at the end of the call in closed form; the
            // ratios move geometrically from R(s0) toward R(end).
            const double q = 1.0 - static_cast<double>(c);
            double end = static_cast<double>(s0);
            if (q != 1.0) {
                const double p = q >= 1e-5 ? std::pow(q, static_cast<double>(frameCount)) : 0.0;
                const double kq = 1.0 / (q - 1.0);
                const double cd = static_cast<double>(c);
                end = p * q * static_cast<double>(s0) + cd * static_cast<double>(x0) * (p * q - 1.0) * kq
                    + cd * static_cast<double>(inc) * kq * ((p - 1.0) * kq - frameCount);
            }
            // The per-frame factor is far below the polynomial's dead zone
            // (|y| < 1e-5 counts as 1) for any ordinary bend speed: taken
            // through it the ratio would stand still for a call and jump at the
            // next one. The series is summed without the dead zone.
            const float y = (static_cast<float>(end) - s0) * depth * perCount * ln2;
            const float* k = e.expSeries;
            const float g = 1.0f + y * (1.0f + y * (k[0] + y * (k[1] + y * (k[2] + y * (k[3] + y * k[4])))));
            for (std::int32_t i = 0; i < frameCount; ++i) {
                s = s + (x - s) * c;
                put<M, Replace>(a, b, i, f);
                f *= g;
                x += inc;
            }
        }
    } else {
        if (e.bipolar != 0 && e.bipolar != 1) {
            settleCheck(e, before, false);
            return;
        }
        float scale;
        float base;
        if constexpr (M == kAdd) {
            scale = e.depth;
            base = 0.0f;
        } else if (e.bipolar == 1) {
            scale = e.bipolarDepth;
            base = e.bipolarOffset;
        } else {
            scale = e.depth;
            base = M == kScreen ? e.offset : e.gainOffset;
        }
        if constexpr (perFrame(M)) {
            const float inc = (t - x) * perCount;
            for (std::int32_t i = 0; i < frameCount; ++i) {
                s = s + (x - s) * c;
                put<M, Replace>(a, b, i, scale * s + base);
                x += inc;
            }
        } else {
            // The ramp moves once per value.
            const float inc = static_cast<float>(step) * (t - x) * perCount;
            std::int32_t j = 0;
            for (std::int32_t p = 0; p < frameCount; p += step, ++j) {
                s = s + (x - s) * c;
                put<M, Replace>(a, b, j, scale * s + base);
                x += inc;
            }
        }
    }
    e.rampValue = x;
    e.smoothedValue = s;
    settleCheck(e, before, true);
}

// ---- envelope follower --------------------------------------------------------

/// The follower's two stages in registers for one call.
struct FollowerStages {
    float peak, envelope, attack, decay, gain;

    explicit FollowerStages(const EnvelopeFollower& f)
        : peak(f.detectorState)
        , envelope(f.envelope)
        , attack(f.attackFactor)
        , decay(f.decayFactor)
        , gain(f.gain)
    {
    }
    void store(EnvelopeFollower& f) const
    {
        f.detectorState = peak;
        f.envelope = envelope;
    }
    /// One input sample in, the new output stage out. The decisions are
    /// selects on sign bits, so the step has no data-dependent branch.
    float step(float input)
    {
        const float r = std::fabs(lim2(2.0f * input * gain) * 0.5f);
        const float fallen = peak * decay;
        const float held = below(r, fallen) ? fallen : r;
        peak = below(r, peak) ? held : r;
        const float rise = 1.0f - (1.0f - envelope) * attack;
        const float risen = below(rise, peak) ? rise : peak;
        envelope = below(envelope, peak) ? risen : peak;
        return envelope;
    }
};

/// The follower's scale for one call, held in registers; reloaded after an
/// intensity update.
struct FollowerLevel {
    float depth, offset, ln2;
    const float* series;

    explicit FollowerLevel(const EnvelopeFollower& f)
        : depth(f.depth)
        , offset(f.offset)
        , ln2(f.ln2)
        , series(f.expSeries)
    {
    }
    /// E scaled by the mode's rule.
    template <int M> float value(float e) const
    {
        if constexpr (M == kGain || M == kGainStereo)
            return 1.0f - e * depth - offset;
        else if constexpr (M == kScreen)
            return e * depth + offset;
        else if constexpr (M == kAdd)
            return e * depth;
        else
            return lfo_render::fullRateFactor(series, e * depth * ln2);
    }
};

/// The intensity input's update every 32 counted frames; `level` follows it.
template <class T, class L>
inline void countInput(
    T& m, std::uint32_t& counter, lfo_render::InputIndex& inputs, std::int32_t advance, L& level)
{
    if ((counter & 31u) == 0) {
        lfo_render::applyIntensityInput(m, m.intensityControl[inputs.next()]);
        level = L(m);
    }
    counter += static_cast<std::uint32_t>(advance);
}

template <int M, bool Replace, bool Record, bool HasInput>
void followerCompute(EnvelopeFollower& f, float* a, float* b, std::int32_t frameCount, std::int32_t step)
{
    static constexpr float kSilence = 0.0f;
    const float* in = f.inputBuffer ? f.inputBuffer : &kSilence;
    const std::int32_t stride = f.inputBuffer ? 1 : 0;
    float* const rec = f.recordBuffer;
    FollowerStages st(f);
    FollowerLevel level(f);
    auto counter = static_cast<std::uint32_t>(f.controlCounter);
    lfo_render::InputIndex inputs(frameCount);

    // Recordings always hold one value per frame, whichever mode records, so
    // that a reader of any mode finds its frames.
    const auto next = [&](std::int32_t i) -> float {
        float e = st.step(in[i * stride]);
        if constexpr (Record) {
            rec[i] = e;
            e = rec[i];
        }
        return e;
    };

    if constexpr (perFrame(M)) {
        for (std::int32_t i = 0; i < frameCount; ++i) {
            put<M, Replace>(a, b, i, level.template value<M>(next(i)));
            if constexpr (HasInput)
                countInput(f, counter, inputs, 1, level);
        }
    } else {
        std::int32_t j = 0;
        for (std::int32_t p = 0; p < frameCount; p += step, ++j) {
            put<M, Replace>(a, b, j, level.template value<M>(next(p)));
            if constexpr (HasInput)
                countInput(f, counter, inputs, 1, level);
            const std::int32_t end = p + step < frameCount ? p + step : frameCount;
            for (std::int32_t c = p + 1; c < end; ++c) {
                next(c);
                if constexpr (HasInput)
                    countInput(f, counter, inputs, 1, level);
            }
        }
    }
    st.store(f);
    f.controlCounter = static_cast<std::int32_t>(counter);
    if (f.inputBuffer)
        f.inputBuffer += frameCount;
}

template <int M, bool Replace, bool HasInput>
void followerReplay(EnvelopeFollower& f, float* a, float* b, std::int32_t frameCount, std::int32_t step)
{
    const float* const src = f.replayBuffer;
    lfo_render::InputIndex inputs(frameCount);
    FollowerLevel level(f);
    auto counter = static_cast<std::uint32_t>(f.controlCounter);
    const std::int32_t stride = perFrame(M) ? 1 : step;
    for (std::int32_t p = 0, j = 0; p < frameCount; p += stride, ++j) {
        put<M, Replace>(a, b, j, level.template value<M>(src[p]));
        if constexpr (HasInput)
            countInput(f, counter, inputs, stride, level);
    }
    f.controlCounter = static_cast<std::int32_t>(counter);
}

template <int M, bool Replace>
void renderMode(EnvelopeFollower& f, float* a, float* b, std::int32_t frameCount, std::int32_t step)
{
    f.beginBlock(frameCount);
    if (f.intensityControl && f.multiTarget)
        lfo_render::applyIntensityInput(f, f.intensityControl[0]);
    if (step < 1)
        step = 1;
    const bool input = f.intensityControl != nullptr;
    if (f.replayBuffer) {
        if (frameCount <= 0)
            return;
        if (input)
            followerReplay<M, Replace, true>(f, a, b, frameCount, step);
        else
            followerReplay<M, Replace, false>(f, a, b, frameCount, step);
        return;
    }
    if (frameCount > 0) {
        withFlags(f.recordBuffer != nullptr, input, [&](auto record, auto hasInput) {
            followerCompute<M, Replace, decltype(record)::value, decltype(hasInput)::value>(
                f, a, b, frameCount, step);
        });
    }
    f.updateSyncSource();
}

// ---- step modulator -------------------------------------------------------------

/// The step oscillator in registers for one call.
///
/// Per frame: wrap at the end marker, glide toward the step's target, advance
/// unless a single run stands on its last step. Inside one step nothing but
/// the glide and the phase move, so after each full step the oscillator
/// counts the frames left in that step and runs them without the two
/// dependent table reads; the results are the same frame for frame.
struct StepOscillator {
    std::uint32_t phase, increment, loop;
    const std::uint32_t* masks;
    const float* targets;
    float value, smoothing;
    /// Frames the fast path may still run in the current step.
    std::uint32_t left = 0;
    float target = 0.0f;
    std::uint32_t advance = 0;

    static std::uint32_t limited(std::uint32_t increment)
    {
        return increment < 0x04000000u ? increment : 0x03FFFFFFu;
    }

    StepOscillator(const StepModulator& s, const float* table)
        : phase(s.stepPhase)
        , increment(limited(s.increment))
        , loop(s.repeatMask)
        , masks(s.stepMasks)
        , targets(table)
        , value(s.stepValue)
        , smoothing(s.smoothing)
    {
    }
    void store(StepModulator& s) const
    {
        s.stepPhase = phase;
        s.stepValue = value;
    }
    void setIncrement(std::uint32_t i)
    {
        increment = limited(i);
        left = 0;
    }
    float step()
    {
        if (left != 0) {
            --left;
            value = value + (target - value) * smoothing;
            phase += advance;
            return value;
        }
        // Bits 26-31 of a phase set from outside may name any of 64 steps;
        // entry 32 stands for all beyond the table. The masks keep the step
        // below 32, so the next step's mask is always inside the table.
        const std::uint32_t i = phase >> 26;
        phase &= masks[i < 33u ? i : 32u];
        const std::uint32_t s = phase >> 26;
        target = targets[s];
        value = value + (target - value) * smoothing;
        advance = increment & ((0u - (masks[s + 1] >> 31)) | loop);
        phase += advance;
        // Frames after this one that start inside step s, when the step's own
        // mask leaves the phase alone.
        if (masks[s] == 0xFFFFFFFFu) {
            const std::uint64_t end = static_cast<std::uint64_t>(s + 1) << 26;
            if (advance == 0)
                left = 0xFFFFFFFFu;
            else if (phase < end)
                left = static_cast<std::uint32_t>((end - phase + advance - 1) / advance);
        }
        return value;
    }
};

/// The step modulator's scale for one call, held in registers; reloaded after
/// an intensity update.
struct StepLevel {
    float depth, halfDepth, offset, twoLn2;
    const float* series;

    explicit StepLevel(const StepModulator& s)
        : depth(s.depth)
        , halfDepth(s.halfDepth)
        , offset(s.offset)
        , twoLn2(s.twoLn2)
        , series(s.expSeries)
    {
    }
    template <int M> float value(float v, bool table) const
    {
        if constexpr (M == kGain || M == kGainStereo)
            return 1.0f - halfDepth + depth * v;
        else if constexpr (M == kScreen)
            return depth * v + halfDepth + offset;
        else if constexpr (M == kAdd)
            return v * depth * 2.0f;
        else
            return table ? v : lfo_render::fullRateFactor(series, v * depth * twoLn2);
    }
};

template <int M, bool Replace, bool Record, bool HasInputs, bool Table>
void stepCompute(StepModulator& s, float* a, float* b, std::int32_t frameCount, std::int32_t step)
{
    StepOscillator osc(s, Table ? s.pitchFactors : s.stepValues);
    StepLevel level(s);
    float* const rec = s.recordBuffer;
    auto counter = static_cast<std::uint32_t>(s.controlCounter);
    lfo_render::InputIndex intensityInputs(frameCount);
    lfo_render::InputIndex rateInputs(frameCount);
    const std::int32_t advance = perFrame(M) ? 1 : step;

    const auto next = [&](std::int32_t i) -> float {
        float v = osc.step();
        if constexpr (Record) {
            rec[i] = v;
            v = rec[i];
        }
        return v;
    };
    const auto update = [&] {
        if ((counter & 31u) == 0) {
            if (s.rateControl) {
                s.setFrequency(
                    lfo_render::frequencyFromControl(s.rateNormalised, s.rateControl[rateInputs.next()]));
                osc.setIncrement(s.increment);
            }
            if (s.intensityControl) {
                lfo_render::applyIntensityInput(s, s.intensityControl[intensityInputs.next()]);
                level = StepLevel(s);
            }
        }
        counter += static_cast<std::uint32_t>(advance);
    };

    if constexpr (M == kRatio && !Table && !HasInputs) {
        // The oscillator is a serial chain; the ratio polynomial is not. Run
        // the chain over a stretch first, then the polynomial over the whole
        // stretch, which the compiler vectorises. Same operations, same order.
        constexpr std::int32_t kStretch = 128;
        float values[kStretch];
        for (std::int32_t at = 0; at < frameCount; at += kStretch) {
            const std::int32_t n = frameCount - at < kStretch ? frameCount - at : kStretch;
            for (std::int32_t i = 0; i < n; ++i)
                values[i] = next(at + i);
            float* const out = a + at;
            for (std::int32_t i = 0; i < n; ++i)
                put<M, Replace>(out, b, i, level.template value<M>(values[i], false));
        }
    } else if constexpr (perFrame(M)) {
        for (std::int32_t i = 0; i < frameCount; ++i) {
            put<M, Replace>(a, b, i, level.template value<M>(next(i), Table));
            if constexpr (HasInputs)
                update();
        }
    } else {
        std::int32_t j = 0;
        for (std::int32_t p = 0; p < frameCount; p += step, ++j) {
            put<M, Replace>(a, b, j, level.template value<M>(next(p), false));
            const std::int32_t end = p + step < frameCount ? p + step : frameCount;
            for (std::int32_t c = p + 1; c < end; ++c)
                next(c);
            if constexpr (HasInputs)
                update();
        }
    }
    osc.store(s);
    s.controlCounter = static_cast<std::int32_t>(counter);
}

template <int M, bool Replace>
void stepReplay(StepModulator& s, float* a, float* b, std::int32_t frameCount, std::int32_t step)
{
    const float* const src = s.replayBuffer;
    lfo_render::InputIndex inputs(frameCount);
    StepLevel level(s);
    auto counter = static_cast<std::uint32_t>(s.controlCounter);
    const std::int32_t stride = perFrame(M) ? 1 : step;
    const bool input = s.intensityControl != nullptr;
    for (std::int32_t p = 0, j = 0; p < frameCount; p += stride, ++j) {
        put<M, Replace>(a, b, j, level.template value<M>(src[p], false));
        if (input)
            countInput(s, counter, inputs, stride, level);
    }
    s.controlCounter = static_cast<std::int32_t>(counter);
}

template <int M, bool Replace>
void renderMode(StepModulator& s, float* a, float* b, std::int32_t frameCount, std::int32_t step)
{
    s.beginBlock(frameCount);
    if (s.intensityControl && s.multiTarget)
        lfo_render::applyIntensityInput(s, s.intensityControl[0]);
    if (step < 1)
        step = 1;
    if (s.replayBuffer) {
        if (frameCount > 0)
            stepReplay<M, Replace>(s, a, b, frameCount, step);
        return;
    }
    if (frameCount > 0) {
        const bool inputs = s.intensityControl || s.rateControl;
        // The factors are the ratio itself only when this call records nothing,
        // no input moves the intensity, and they were computed for it.
        const bool table = M == kRatio && !s.recordBuffer && !s.intensityControl && s.pitchTableValid;
        withFlags(s.recordBuffer != nullptr, inputs, [&](auto record, auto hasInputs) {
            constexpr bool R = decltype(record)::value;
            constexpr bool I = decltype(hasInputs)::value;
            if constexpr (M == kRatio && !R) {
                if (table) {
                    stepCompute<M, Replace, R, I, true>(s, a, b, frameCount, step);
                    return;
                }
            }
            stepCompute<M, Replace, R, I, false>(s, a, b, frameCount, step);
        });
    }
    s.updateSyncSource();
}

// ---- the follower's single frame ----------------------------------------------------

/// EnvelopeFollower::ratioAt: the recorded value of frame `index` when this
/// chunk replays, else one follower step on the sample under inputBuffer
/// (recorded when this chunk records); the ratio of that value.
inline double followerRatioAt(EnvelopeFollower& f, std::int32_t index)
{
    const bool inChunk = index >= 0 && index < kModulatorChunkFrames;
    float e;
    if (f.replayBuffer && inChunk) {
        e = f.replayBuffer[index];
    } else {
        FollowerStages st(f);
        e = st.step(f.inputBuffer ? *f.inputBuffer : 0.0f);
        st.store(f);
        if (f.recordBuffer && inChunk) {
            f.recordBuffer[index] = e;
            e = f.recordBuffer[index];
        }
    }
    return static_cast<double>(FollowerLevel(f).value<kRatio>(e));
}

// ---- entry point ---------------------------------------------------------------------

/// One render call of any of the four classes: `mode` and `replace` select the
/// class's renderMode instantiation.
template <class T>
inline void render(T& m, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace)
{
    withMode(mode, replace,
        [&](auto md, auto r) { renderMode<decltype(md)::value, decltype(r)::value>(m, a, b, n, step); });
}

} // namespace ZORVIK_LFO_RENDER_ISA
} // namespace zorvik::source_render
