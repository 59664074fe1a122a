// QZ5 envelope (module class 9): a break-point envelope of up to 32 stages.
// Each stage moves from wherever the envelope is to its level in its time,
// along an exponential curve whose bend its shape sets (1.0: a straight
// line). A note starts at the level of the last stage (releaseEnd); while the
// key is held, the stages after loopStart up to loopEnd repeat; a note-off
// continues after loopEnd; after releaseEnd the value holds and the envelope
// reports that it has finished.
//
// The stage recursion (value = value * coefficient + increment) runs once per
// update period (32 samples by default) and is ramped linearly and smoothed
// in between. Powers, logarithms and divisions happen only on entering a stage.
//
// In this product the five render operations are switched off: they leave
// the signal as it is, and as the first writer of a control or factor buffer
// they write its neutral value (0, or 1 for factors) so that the buffer never
// keeps what an earlier chunk or voice left there. Triggering, release, the stage machine (tick and
// update), the queries and the copies work as in any product.
//
// Indices from settings are limited where they are used: releaseEnd to
// -1..31 (-1: no stage table), loopStart and loopEnd to -1..releaseEnd.
#pragma once

#include "Engine/Modulation/LfoIdleRender.h"
#include "Engine/Modulation/Modulator.h"

#include <cstdint>

namespace zorvik {

/// One stage's settings: the setters write them while the audio thread may
/// copy the group's object for a starting voice, so each is Relaxed.
struct Qz5Stage {
    Qz5Stage() = default;
    constexpr Qz5Stage(float seconds, float end, float ratio) noexcept
        : time(seconds)
        , level(end)
        , shape(ratio)
    {
    }

    Relaxed<float> time{0.0f}; ///< seconds
    Relaxed<float> level{0.0f}; ///< value at the end of the stage
    Relaxed<float> shape{1.0f}; ///< curve ratio > 0; 1.0 is a straight line
};

class EnvelopeQz5 final : public Modulator {
public:
    static constexpr int kMaxStages = 32;
    static constexpr std::int32_t kIdleCountdown = 65535;
    static constexpr std::int32_t kDefaultUpdatePeriod = 32;

    EnvelopeQz5() noexcept;

    void setSmoothing(float) override { }
    void setIntensity(float intensity, bool flag) override;
    void trigger() override;
    /// The note-off: after one more update of the current stage, the stage
    /// after the loop. The frame argument is not used.
    void release(std::int32_t frames) override;
    bool isReleased() const override { return released != 0; }
    void setReleased(bool on) override { released = on ? 1 : 0; }
    void setRenderStep(std::int32_t step) override;
    bool isFinished() const override { return finished; }
    /// position = stageValue; stage = nextStage in bits 26..30, countdown in
    /// bits 0..25; stageCoefficient and stageIncrement.
    void setPhase(const ModulatorPosition* position) override;
    ModulatorPosition* getPhase(ModulatorPosition* position) const override;
    void advancePhase(std::int32_t) override { }
    void copySettings(const Modulator* other) override;
    void copyState(const Modulator* other) override;

    // Switched off, but a first writer still leaves the neutral value.
    ZORVIK_IDLE_RENDER_OPERATIONS

    /// interpolatedValue * depth + offset.
    float currentValue() const override;
    std::int32_t getFamily() const override { return kFamilyEnvelope; }
    std::size_t objectSize() const override { return sizeof(EnvelopeQz5); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    /// The loop is not repeated until the next trigger (release-trigger voices).
    void skipSustain() { sustainDisabled = 1; }

    /// Enters stage `requested` from the current stageValue (-1: the first
    /// stage, after a short hold when its time exceeds 0.1 s).
    void enterStage(std::int32_t requested);
    /// One sample: an update at the start of every period, then the ramp and
    /// the smoother. Returns the smoothed value.
    float tick();
    /// One update standing for one control value of a period. Returns the
    /// smoothed value.
    float update();

    // ---- fields (the first three are common to all envelopes) -------------
    // Settings (Relaxed, as the stages): see Qz5Stage.
    Relaxed<float> offset{0.0f};
    Relaxed<float> renderStepReciprocal{1.0f};
    Relaxed<std::int32_t> renderStep{1};
    Qz5Stage stages[kMaxStages] = {};
    Relaxed<std::uint8_t> controlRate{0};
    Relaxed<std::int32_t> updatePeriod{kDefaultUpdatePeriod};
    std::int32_t tickCounter = 0;
    Relaxed<float> updatePeriodInverse{0.03125f};
    Relaxed<std::int32_t> loopEnd{-1};
    Relaxed<std::int32_t> loopStart{-1};
    Relaxed<std::int32_t> releaseEnd{-1};
    float stageValue = 0.0f;
    float interpolatedValue = 0.0f;
    float rampIncrement = 0.0f;
    float smoothedValue = 0.0f;
    std::int32_t stageCountdown = 0;
    float timeCarry = 0.0f;
    std::int32_t nextStage = 0;
    float stageCoefficient = 1.0f;
    float stageIncrement = 0.0f;
    std::uint8_t released = 0;
    std::uint8_t sustainDisabled = 0;

private:
    /// releaseEnd in -1..31, loopStart and loopEnd in -1..releaseEnd.
    void limitIndices() noexcept;
    void advanceStage();
};

} // namespace zorvik
