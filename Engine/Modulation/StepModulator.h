// Step modulator (module class 10): a sequence of up to 32 step values.
#pragma once

#include "Engine/Modulation/Modulator.h"

#include <cstdint>

namespace zorvik {

class StepModulator final : public PeriodicModulator {
public:
    static constexpr int kMaxSteps = 32;

    StepModulator() noexcept;

    void setSmoothing(float s) override { smoothing = s; }
    void setSampleRate(float rate) override;
    /// The LFO rule: depth x / 2, halfDepth |x / 2|.
    void setIntensity(float intensity, bool flag) override;
    void trigger() override { stepPhase = 0; }
    void release(std::int32_t) override { }
    void setRenderStep(std::int32_t step) override { renderStep = static_cast<float>(step); }
    /// position: fraction of the whole sequence.
    void setPhase(const ModulatorPosition* position) override;
    ModulatorPosition* getPhase(ModulatorPosition* position) const override;
    void copySettings(const Modulator* other) override;
    void copyState(const Modulator* other) override;
    void renderMultiply(float* samples, std::int32_t frameCount) override;
    void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) override;
    void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;
    /// 1 - (halfDepth - depth * stepValue).
    float currentValue() const override;
    std::int32_t getFamily() const override { return kFamilyLfo; }
    std::size_t objectSize() const override { return sizeof(StepModulator); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }
    /// Steps per second; a rate that would give no usable increment is held
    /// inside 1 .. 2^26 - 1, so that the sequence moves at most one step a frame.
    void setFrequency(float rate) override;

    /// intensity x, depth x / 2, and the pitch factors 2^(value x) of the active steps.
    void setPitchIntensity(float x);
    void setSingleTrigger(bool single) { repeatMask = single ? 0u : 0xFFFFFFFFu; }
    /// Indices outside 0..31 are ignored. Clears pitchTableValid.
    void setStepValue(std::int32_t index, float value);
    /// Active steps, limited to 1..32.
    void setNumSteps(std::int32_t n);
    void setPitchStepValue(std::int32_t index, float value);

    float renderStep = 1.0f;
    float stepValues[kMaxSteps] = {};
    float pitchFactors[kMaxSteps] = {};
    std::uint32_t stepMasks[kMaxSteps + 1] = {};
    std::int16_t numSteps = 0;
    float stepValue = 0.0f;
    std::uint32_t stepPhase = 0;
    std::uint32_t repeatMask = 0;
    std::uint32_t increment = 0;
    /// pitchFactors hold 2^(step value x intensity) for the intensity in
    /// force: set by setPitchIntensity and setPitchStepValue, cleared by
    /// setIntensity and setStepValue. Only then may the ratio render glide
    /// between the factors themselves.
    bool pitchTableValid = false;
};

} // namespace zorvik
