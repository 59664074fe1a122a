// Triangle LFO (module class 6): from -1.0 at the start of the cycle up to
// +1.0 at half the cycle and back down.
//
// Integer-phased: `phase` counts the half-cycle (2^31 units) and the sign bit
// of `slope` is the direction of travel, so that the two together form a
// 32-bit whole-cycle phase. The value moves by the slope per step; where the
// phase crosses the half-cycle the direction turns and the value is re-derived
// from the phase (one division per half cycle), which keeps the peaks at
// +-1.0 (plus one slope) however long it runs. The smoother (coefficient
// 0.025) rounds the corners.
#pragma once

#include "Engine/Modulation/Modulator.h"

#include <cmath>

namespace zorvik {

class LfoTriangle final : public Lfo {
public:
    LfoTriangle() noexcept;

    /// Base behaviour, then -1.0 rising at phase 0; increment and slope size stay.
    void setSampleRate(float rate) override;
    /// Restarts the fade and the waveform (-1.0 rising, phase 0) and sets
    /// controlCounter to 0, so that the first frame applies bound inputs.
    void trigger() override;
    /// Uses only `position` (fraction of the cycle).
    void setPhase(const ModulatorPosition* position) override;
    ModulatorPosition* getPhase(ModulatorPosition* position) const override;
    void copySettings(const Modulator* other) override;
    /// Fade, value, phase, direction and smoother; never increment or slope size.
    void copyState(const Modulator* other) override;

    void renderMultiply(float* samples, std::int32_t frameCount) override;
    void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) override;
    void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;

    float currentValue() const override { return levelFor(smoothedValue); }
    std::size_t objectSize() const override { return sizeof(LfoTriangle); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    /// Sets increment, stepFrequency and the slope size for `hz` (direction
    /// kept) and realigns the value with the phase. A rate of 0 or less, an
    /// undefined one or one at or above half the sample rate is held inside
    /// the increments 2 .. 2^31 - 1.
    void setFrequency(float hz) override;

    bool falling() const noexcept { return std::signbit(slope); }

    /// The value at `phase` of the half-cycle whose direction is the sign of
    /// `signedSlope`: the turning value ahead minus n slopes, n the steps to
    /// the next turn, counting the step that makes it.
    static float valueAt(std::uint32_t phase, std::uint32_t increment, float signedSlope) noexcept
    {
        const std::uint32_t n = (0x80000000u - phase) / increment + 1u;
        const float turn = std::signbit(signedSlope) ? -1.0f : 1.0f;
        return turn - static_cast<float>(n) * signedSlope;
    }

    Relaxed<float> value{-1.0f};
    Relaxed<float> slope{1.0f};
    std::uint32_t phase = 0;
    Relaxed<std::uint32_t> increment{0};
    float smoothedValue = -1.0f;

    /// The waveform state held in registers during a render call.
    struct Kernel {
        float v, d;
        std::uint32_t p, inc;
        explicit Kernel(const LfoTriangle& l)
            : v(l.value)
            , d(l.slope)
            , p(l.phase)
            , inc(l.increment)
        {
        }
        /// Returns the value after this frame's slope (the peak in the frame
        /// of a turn).
        float step()
        {
            v += d;
            const float w = v;
            const std::uint32_t s = p + inc;
            p = s & 0x7FFFFFFFu;
            if (s & 0x80000000u) [[unlikely]] {
                d = -d;
                v = valueAt(p, inc, d);
            }
            return w;
        }
        static float smooth(float y, float w, float a) { return y + (w - y) * a; }
        void store(LfoTriangle& l) const
        {
            l.value = v;
            l.slope = d;
            l.phase = p;
        }
    };
};

} // namespace zorvik
