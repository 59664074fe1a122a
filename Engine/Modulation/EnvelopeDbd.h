// DBD envelope (module class 8): a one-shot curve of exponential factors for
// per-sample targets such as pitch. Its value is 2^(I x), where x falls in a
// straight line from 1.0 to the break level over the first decay and from the
// break level to 0.0 over the second; after that the value stays at 1.0. It
// has no sustain and no release.
//
// Only renderFullRate produces values: the multiply operations do nothing,
// the control operations contribute 0.0 and currentValue is 0.0.
//
// Each stage is one running double multiplied by a constant factor per sample;
// stage time is a 31-bit fixed-point phase (2^31 units a stage). Powers are
// taken only in the setters, trigger and setPhase.
//
//   env.setSampleRate(44100.0f);
//   env.setIntensity(1.0f, false);      // octaves
//   env.setBreak(0.25f, false);
//   env.setDecay1Time(20.0f);
//   env.setDecay2Time(300.0f);
//   env.trigger();
//   env.renderFullRate(factors, 256, true);
#pragma once

#include "Engine/Modulation/Modulator.h"

#include <cstdint>

namespace zorvik {

class EnvelopeDbd final : public Modulator {
public:
    enum Stage : std::int32_t { kDecay1 = 0, kDecay2 = 1, kEnd = 2 };
    static constexpr int kStages = 3;

    EnvelopeDbd() noexcept;

    void setSmoothing(float) override { }
    void storeDisplayState(ModulationDisplayState* display, std::int32_t index) override;
    /// Base behaviour, then the curve reset (end factor 1.0, increments 0).
    void setSampleRate(float rate) override;
    /// The envelope intensity rule; with `recompute` also both decay factors.
    void setIntensity(float intensity, bool recompute) override;
    void trigger() override;
    void release(std::int32_t) override { }
    void setReleased(bool) override { }
    void setRenderStep(std::int32_t step) override;
    bool isFinished() const override { return stage == kEnd; }
    /// Stage and fraction of it; the stage is limited to 0..2.
    void setPhase(const ModulatorPosition* position) override;
    ModulatorPosition* getPhase(ModulatorPosition* position) const override;
    void advancePhase(std::int32_t) override { }
    void copySettings(const Modulator* other) override;
    void copyState(const Modulator* other) override;

    void renderMultiply(float*, std::int32_t) override { }
    void renderMultiplyStereo(const StereoBuffers*, std::int32_t) override { }
    /// With replace: ceil(frameCount / step) zeros; otherwise nothing.
    void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;

    float currentValue() const override { return 0.0f; }
    std::int32_t getFamily() const override { return kFamilyEnvelope; }
    std::size_t objectSize() const override { return sizeof(EnvelopeDbd); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    void skipSustain() { }

    // Setters (main thread, or an envelope of the curve displays). Call
    // order: intensity and break, then the two times, then trigger. Times in
    // milliseconds; a time shorter than one sample (a negative or undefined
    // one included) gives a one-sample stage.
    void setDecay1Time(float milliseconds);
    /// Both the parameter and the level the curve uses.
    void setBreak(float level, bool recompute);
    void setDecay2Time(float milliseconds);

    /// One step of one sample: returns the value, then moves.
    float step();

    // ---- fields (the first three are common to all envelopes) -------------
    // The setters write the settings (Relaxed) while the audio thread may copy
    // the group's object for a starting voice: a copy takes each one whole.
    Relaxed<float> offset{0.0f};
    Relaxed<float> renderStepReciprocal{1.0f};
    Relaxed<std::int32_t> renderStep{1};
    double stageValue[kStages] = {};
    Relaxed<double> multiplier[kStages] = {};
    std::int32_t stage = 0;
    std::uint32_t phase = 0;
    Relaxed<std::uint32_t> increment[kStages] = {};
    Relaxed<float> breakLevel{0.0f};
    float output = 0.0f;
    float startValue[2] = {};
    Relaxed<std::int32_t> decay1Samples{1};
    Relaxed<std::int32_t> decay2Samples{1};
    Relaxed<float> decay1Time{0.0f};
    Relaxed<float> breakParameter{0.0f};
    Relaxed<float> decay2Time{0.0f};

private:
    void curveReset();
    void computeMultiplier0();
    void computeMultiplier1();
};

} // namespace zorvik
