// Multi-wave LFO (module class 2): mixes sine, rectangle, triangle, sawtooth
// and random waveforms by five levels. The whole-cycle phase is the direction
// bit of triangleSlope above the 31 bits of trianglePhase.
#pragma once

#include "Engine/Modulation/Modulator.h"

#include <cmath>
#include <cstdint>

namespace zorvik {

class LfoMulti final : public Lfo {
public:
    LfoMulti() noexcept;

    void setSampleRate(float rate) override;
    void trigger() override;
    /// The Lfo rule, then renormalise.
    void setIntensity(float intensity, bool flag) override;
    /// position: fraction of the cycle; stage: the generator state.
    void setPhase(const ModulatorPosition* position) override;
    ModulatorPosition* getPhase(ModulatorPosition* position) const override;
    void copySettings(const Modulator* other) override;
    /// Every running component, the triangle's included, so that a shared
    /// curve continues without a jump when another voice records it.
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
    /// 1 - (y * mixDepth + mixHalfDepth) * (fadeLevel - 0.3).
    float currentValue() const override;
    std::size_t objectSize() const override { return sizeof(LfoMulti); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }
    void setFrequency(float hz) override;
    void setPulseWidth(float width) override;

    /// The five mixing levels, then renormalise.
    void setLevels(
        float sineLevel, float rectangleLevel, float triangleLevel, float sawtoothLevel, float randomLevel);
    /// mixDepth = depth / max(sum of |levels|, 1); mixHalfDepth; offset.
    void renormalise();

    bool triangleFalling() const noexcept { return std::signbit(triangleSlope); }

    Relaxed<float> levelSine{0.0f};
    Relaxed<float> levelRectangle{0.0f};
    Relaxed<float> levelTriangle{0.0f};
    Relaxed<float> levelSawtooth{0.0f};
    Relaxed<float> levelRandom{0.0f};
    Relaxed<float> mixDepth{0.0f};
    Relaxed<float> mixHalfDepth{0.0f};
    double sine = 0.0;
    double cosine = 1.0;
    Relaxed<double> rotation{0.0};
    Relaxed<std::int32_t> pulseThreshold{0x40000000};
    std::uint32_t pulsePhase = 0;
    float pulseValue = -1.0f;
    float randomValue = 0.0f;
    float randomNext = 0.0f;
    std::uint32_t randomState = 0;
    std::uint32_t randomBits = 0;
    Relaxed<float> triangleValue{-1.0f};
    Relaxed<float> triangleSlope{1.0f};
    std::uint32_t trianglePhase = 0;
    Relaxed<std::uint32_t> increment{0};
    std::int32_t turnMask = 0;
    float smoothedValue = 0.0f;

private:
    void resetWaveforms();
    void realignTriangle();
};

} // namespace zorvik
