// Rectangle LFO (module class 3): +-1.0 with an adjustable pulse width. The
// phase counts 2^31 units a cycle; positions scale by 2^32, and the top bit of
// (phase - pulseThreshold) tells the half of the cycle.
#pragma once

#include "Engine/Modulation/Modulator.h"

#include <cstdint>

namespace zorvik {

class LfoRectangle final : public Lfo {
public:
    LfoRectangle() noexcept;

    void setSampleRate(float rate) override;
    void trigger() override;
    void setPhase(const ModulatorPosition* position) override;
    ModulatorPosition* getPhase(ModulatorPosition* position) const override;
    void copySettings(const Modulator* other) override;
    void copyState(const Modulator* other) override;
    /// The render operations apply a pulse-width input (after frequency and
    /// intensity, every 32 frames).
    static constexpr bool kReadsShapeInput = true;

    void renderMultiply(float* samples, std::int32_t frameCount) override;
    void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) override;
    void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;
    float currentValue() const override { return levelFor(smoothedValue); }
    std::size_t objectSize() const override { return sizeof(LfoRectangle); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }
    void setFrequency(float hz) override;
    /// pulseThreshold = width * 2^31 (width limited to 0..1).
    void setPulseWidth(float width) override;

    float value = -1.0f;
    std::uint32_t phase = 0;
    float smoothedValue = -1.0f;
    Relaxed<std::uint32_t> increment{0};
    Relaxed<std::int32_t> pulseThreshold{0x40000000};
};

} // namespace zorvik
