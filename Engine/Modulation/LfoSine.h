// Sine LFO (module class 5). The waveform is -sin(2*pi*phase), produced by a
// two-value rotation: two multiply-adds per frame, no table and no
// trigonometric call while rendering.
#pragma once

#include "Engine/Modulation/Modulator.h"

namespace zorvik {

class LfoSine final : public Lfo {
public:
    LfoSine() noexcept;

    void setSampleRate(float rate) override;
    void trigger() override;
    /// Uses only `position` (fraction of a cycle).
    void setPhase(const ModulatorPosition* position) override;
    ModulatorPosition* getPhase(ModulatorPosition* position) const override;
    void copySettings(const Modulator* other) override;
    void copyState(const Modulator* other) override;

    void renderMultiply(float* samples, std::int32_t frameCount) override;
    void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) override;
    void renderControlCombine(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;

    float currentValue() const override;
    std::size_t objectSize() const override { return sizeof(LfoSine); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    /// rotation = 2 sin(pi * f * renderStep / sampleRate). No limit is applied.
    void setFrequency(float hz) override;

    float sine = 0.0f;
    float cosine = 1.0f;
    float rotation = 0.0f;
    float smoothedValue = 0.0f;

    /// The rotation state held in registers during a render call (portable).
    struct Kernel {
        float s, c, k;
        explicit Kernel(const LfoSine& l) : s(l.sine), c(l.cosine), k(l.rotation) {}
        float step()
        {
            s = s - k * c;
            c = c + k * s;
            return s;
        }
        static float smooth(float y, float w, float a) { return y + (w - y) * a; }
        void store(LfoSine& l) const
        {
            l.sine = s;
            l.cosine = c;
        }
    };
};

} // namespace zorvik
