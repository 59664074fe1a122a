// Glide modulator (module class 12): a ramp between pitches.
#pragma once

#include "Engine/Modulation/LfoIdleRender.h"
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
    ZORVIK_IDLE_RENDER_OPERATIONS
    float currentValue() const override { return 1.0f - (signedDepth * ramp + offset); }
    std::size_t objectSize() const override { return sizeof(GlideModulator); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    float ramp = 0.0f;
    float offset = 0.0f;
    float signedDepth = 0.0f;
    std::int32_t direction = 0;
    std::int32_t countdown = 0;
    float glideTime = 0.0f;  ///< ms (time mode) or the speed setting
    bool timeMode = false;   ///< glideTime is the duration of a glide
};

} // namespace zorvik
