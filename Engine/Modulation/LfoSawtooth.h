// Sawtooth LFO (module class 4): a falling ramp from +1.0 to -1.0 per cycle
// that jumps back to +1.0 at the end of the cycle.
//
// Integer-phased: a 31-bit phase counts the cycle (2^31 units), the ramp moves
// by a fixed negative slope per frame, and the carry into the top bit of the
// phase sum marks the end of a cycle. There the ramp is re-derived from the
// phase (one division per cycle), so that it stays within +-1.0 (plus one
// slope) however long it runs, even when the cycles alternate between two
// whole frame counts. The smoother (coefficient 0.015) rounds the jump.
#pragma once

#include "Engine/Modulation/Modulator.h"

namespace zorvik {

class LfoSawtooth final : public Lfo {
public:
    LfoSawtooth() noexcept;

    /// Base behaviour, then the ramp at its top (+1.0, phase 0). The increment
    /// stays: the old one runs at the new rate until the next setFrequency.
    void setSampleRate(float rate) override;
    /// Restarts the fade and the ramp (+1.0, phase 0); controlCounter stays.
    void trigger() override;
    /// Uses only `position`: the waveform is 1 - 2((q + 0.5) mod 1).
    void setPhase(const ModulatorPosition* position) override;
    ModulatorPosition* getPhase(ModulatorPosition* position) const override;
    void copySettings(const Modulator* other) override;
    /// Fade, ramp, phase and smoother; never slope or increment.
    void copyState(const Modulator* other) override;

    void renderMultiply(float* samples, std::int32_t frameCount) override;
    void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) override;
    void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;

    float currentValue() const override { return levelFor(smoothedValue); }
    std::size_t objectSize() const override { return sizeof(LfoSawtooth); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    /// Sets increment, stepFrequency and slope for `hz`, and realigns the ramp
    /// with the phase (no jump of the phase). A rate of 0 or less, an
    /// undefined one or one at or above the sample rate is held inside the
    /// increments 2 .. 2^31 - 1.
    void setFrequency(float hz) override;

    /// The ramp value at `phase` for the given increment and slope:
    /// -1 - n * slope with n the frames left in the cycle, counting the frame
    /// that ends it.
    static float rampAt(std::uint32_t phase, std::uint32_t increment, float slope) noexcept
    {
        const std::uint32_t n = (0x80000000u - phase) / increment + 1u;
        return -1.0f - static_cast<float>(n) * slope;
    }

    Relaxed<float> value{1.0f};
    Relaxed<float> slope{0.0f};
    std::uint32_t phase = 0;
    float smoothedValue = 1.0f;
    Relaxed<std::uint32_t> increment{0};

    /// The ramp state held in registers during a render call.
    struct Kernel {
        float v, d;
        std::uint32_t p, inc;
        explicit Kernel(const LfoSawtooth& l)
            : v(l.value)
            , d(l.slope)
            , p(l.phase)
            , inc(l.increment)
        {
        }
        /// Returns the value from before this frame's move (the smoother
        /// follows the ramp one frame late).
        float step()
        {
            const float w = v;
            v += d;
            const std::uint32_t s = p + inc;
            p = s & 0x7FFFFFFFu;
            if (s & 0x80000000u) [[unlikely]]
                v = rampAt(p, inc, d);
            return w;
        }
        static float smooth(float y, float w, float a) { return y + (w - y) * a; }
        void store(LfoSawtooth& l) const
        {
            l.value = v;
            l.phase = p;
        }
    };
};

} // namespace zorvik
