// Glide modulator (module class 12): a ramp between pitches.
#pragma once

#include "Engine/Modulation/Modulator.h"

#include <cstdint>

namespace zorvik {

class GlideModulator final : public Modulator {
public:
    GlideModulator() noexcept { family = kFamilyGlide; }

    /// intensity and depth x; signedDepth keeps the sign of depth for a
    /// negative direction, inverts it otherwise; offset from signedDepth.
    void setIntensity(float intensity, bool flag) override;
    void trigger() override { }
    void release(std::int32_t) override { }
    void setRenderStep(std::int32_t) override { }
    bool isFinished() const override { return countdown <= 0; }
    void setPhase(const ModulatorPosition*) override { }
    ModulatorPosition* getPhase(ModulatorPosition* position) const override { return position; }
    void copyState(const Modulator*) override { }
    void renderMultiply(float* samples, std::int32_t frameCount) override;
    void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) override;
    void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;
    float currentValue() const override { return 1.0f - (signedDepth * ramp + offset); }
    std::size_t objectSize() const override { return sizeof(GlideModulator); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    /// Starts a glide at a voice start: from `previousKey` (none when
    /// negative) to `key`, over glideTime ms (time mode) or glideTime ms per
    /// semitone. Sets the ramp, the pitch ratio and the countdown.
    void start(std::int32_t previousKey, std::int32_t key) noexcept;

    float ramp = 0.0f; ///< linear ramp, 0 at the start, 1 at the end
    float offset = 0.0f;
    float signedDepth = 0.0f; ///< slope of the modulation amount
    std::int32_t direction = 0; ///< previous key minus new key, in semitones
    std::int32_t countdown = 0; ///< frames of ramp still to run
    float glideTime = 0.0f; ///< ms (time mode) or the speed setting
    bool timeMode = false; ///< glideTime is the duration of a glide
    float glideRatio = 1.0f; ///< current pitch ratio of renderFullRate
    float ratioFactor = 1.0f; ///< per-frame factor of glideRatio during the ramp
    float rampIncrement = 0.0f; ///< per-frame step of ramp during the ramp
    /// Block snapshot: a modulator rendered for several routings in one chunk
    /// renders each from the same point and advances once.
    std::int32_t savedCountdown = 0;
    float savedRatio = 1.0f;
    float savedValue = 0.0f;
};

} // namespace zorvik
