// Envelope follower (module class 11): follows the level of the voice's own audio.
#pragma once

#include "Engine/Modulation/Modulator.h"

namespace zorvik {

class EnvelopeFollower final : public InputModulator {
public:
    EnvelopeFollower() noexcept;

    /// Base behaviour, adaptionSpeed 0.5, and the level halving in 25 ms
    /// rising and in 0.75 s falling.
    void setSampleRate(float rate) override;
    void setIntensity(float intensity, bool flag) override;
    void trigger() override
    {
        detectorState = 0.0f;
        envelope = 0.0f;
    }
    void release(std::int32_t) override { }
    void setRenderStep(std::int32_t) override { }
    void setPhase(const ModulatorPosition*) override { }
    ModulatorPosition* getPhase(ModulatorPosition* position) const override { return position; }
    void copySettings(const Modulator* other) override;
    void copyState(const Modulator* other) override;
    void renderMultiply(float* samples, std::int32_t frameCount) override;
    void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) override;
    void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;
    void takeInputBuffer(float* samples) override { inputBuffer = samples; }
    float currentValue() const override { return envelope * depth + offset; }
    /// The pitch ratio for frame `index` of the chunk, for a voice loop that
    /// modulates its own pitch frame by frame: the recorded value when this
    /// render replays, else one follower step on the sample under inputBuffer
    /// (which stays where it is).
    double ratioAt(std::int32_t index) noexcept;
    std::size_t objectSize() const override { return sizeof(EnvelopeFollower); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    float offset = 0.0f;
    float gain = 0.0f;
    float detectorState = 0.0f; ///< peak stage: jumps up, falls by decayFactor
    float envelope = 0.0f; ///< output stage: rises by attackFactor, never above the peak
    float attackFactor = 0.0f;
    float decayFactor = 0.0f;
    float adaptionSpeed = 0.0f;
    float* inputBuffer = nullptr;
};

} // namespace zorvik
