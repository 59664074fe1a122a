// AHDSR envelope (module class 7): attack with an adjustable curve, hold,
// decay, sustain, release and an end stage at 0.
//
// Each stage is an exponential segment of one running double (stages[s].value)
// that a constant factor multiplies at every step, mapped to the output by a
// per-stage scale and offset. Stage time is a 31-bit fixed-point phase: a stage
// ends when phase + increment reaches 2^31. A step is one multiplication, one
// addition and a bit test; powers and divisions happen only in the setters,
// release and setPhase.
//
// A control-rate envelope (renderStep 32) steps once per 32 samples, on a grid
// that starts at the trigger and runs on across chunks: any chunk advances it
// by exactly its own length, and its stage changes fall on the same frames
// whatever the chunk size.
//
//   EnvelopeAhdsr env;                    // in zero-filled memory
//   env.setSampleRate(44100.0f);
//   env.setRenderStep(1);
//   env.setIntensity(1.0f, false);
//   env.setSustain(0.5f);
//   env.setAttackCurve(0.0f);
//   env.setAttackTime(10.0f); env.setHoldTime(0.0f);
//   env.setDecayTime(200.0f); env.setReleaseTime(300.0f);
//   env.trigger();
//   env.renderMultiply(samples, 441);     // audio thread
#pragma once

#include "Engine/Modulation/Modulator.h"

#include <cstdint>

namespace zorvik {

class EnvelopeAhdsr final : public Modulator {
public:
    enum Stage : std::int32_t { kAttack = 0, kHold = 1, kDecay = 2, kSustain = 3, kRelease = 4, kEnd = 5 };
    static constexpr int kStages = 6;

    static constexpr double kCurveFloor = 0.075;
    static constexpr double kSegmentTop = 1.075;
    static constexpr double kDecayRatio = 14.333333333333334;
    static constexpr std::uint32_t kWholeStage = 0x80000000u;
    static constexpr double kDenormalGuard = 1e-28;

    EnvelopeAhdsr() noexcept;

    void setSmoothing(float) override { }
    void storeDisplayState(ModulationDisplayState* display, std::int32_t index) override;
    void setSampleRate(float rate) override;
    void setIntensity(float intensity, bool flag) override;
    void trigger() override;
    void release(std::int32_t frames) override;
    bool isReleased() const override { return released != 0; }
    void setReleased(bool on) override { released = on ? 1 : 0; }
    void setRenderStep(std::int32_t step) override;
    bool isFinished() const override { return stage == kEnd; }
    void setPhase(const ModulatorPosition* position) override;
    ModulatorPosition* getPhase(ModulatorPosition* position) const override;
    void advancePhase(std::int32_t) override { }
    void copySettings(const Modulator* other) override;
    void copyState(const Modulator* other) override;

    void renderMultiply(float* samples, std::int32_t frameCount) override;
    void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) override;
    /// A call of whole 64-frame pairs of blocks (the usual 64 frames, or a
    /// longer block) inside a held sustain or a slow decay or release where
    /// the processor has 512-bit vectors; every other call declines.
    bool renderMultiplyMix(float* samples, float* left, float* right, float leftGain, float rightGain,
        std::int32_t frameCount) override;
    void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;

    float currentValue() const override;
    std::int32_t getFamily() const override { return kFamilyEnvelope; }
    std::size_t objectSize() const override { return sizeof(EnvelopeAhdsr); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    /// The sustain stage, when reached, lasts one step (release-trigger voices).
    void skipSustain();

    // Setters (main thread, or an envelope of the curve displays). Times in
    // milliseconds; a negative or undefined time counts as 0.
    void setAttackCurve(float curving);
    void setAttackTime(float milliseconds);
    void setHoldTime(float milliseconds);
    void setDecayTime(float milliseconds);
    void setSustain(float level);
    void setReleaseTime(float milliseconds);

    /// One envelope step of renderStep samples: returns the value, then moves.
    /// The curve displays draw with it.
    float step();

    // ---- fields (the first three are common to all envelopes) -------------
    // The setters write these while the audio thread may copy the group's
    // object for a starting voice: like every setting below, each is Relaxed.
    Relaxed<float> offset{0.0f};
    Relaxed<float> renderStepReciprocal{1.0f};
    Relaxed<std::int32_t> renderStep{1};
    // The running state and the values a render call reads come next, in as
    // few cache lines as they fit: every voice renders its copies in every
    // block, and each line is a first touch there. A call reads the header
    // below and the record of the current stage, a per-frame run also
    // runPowers. The settings that only the setters, trigger and release
    // read follow them.
    std::int32_t stage = 0;
    std::uint32_t phase = 0;
    float output = 0.0f;
    /// Frames since the last step on the renderStep grid (0 = a step is due).
    std::int32_t gridFrames = 0;
    std::uint8_t released = 0;
    std::uint8_t triggered = 0;
    /// The powers of a stage's multiplier that a run of blocked steps starts
    /// from, kept for the multiplier they were taken of: a stage renders
    /// block after block with one multiplier, which changes only at a stage
    /// change or an edit, and a run with another multiplier takes them anew.
    /// Every block of a run reads the scalars, and the rise where the
    /// processor lacks 512-bit vectors (with them a slow pair forms it again
    /// in registers); the lower powers are formed again where a run needs
    /// them (a few products).
    struct RunPowers {
        double multiplier = 0.0; ///< 0: none held
        double m16 = 0.0; ///< multiplier^16, as multiplier^2, ^4, ^8 squared in turn
        double lastRise = 0.0; ///< multiplier^31 - 1
        /// The factor of the quick slow-run test, (1 + 17 lastRise) (1 - 2^-10)
        /// for lastRise in [-1/32, 0), otherwise NaN (the test fails).
        double slowFactor = 0.0;
        /// multiplier^q - 1 for q < 32, as floats: the rise of a slow block
        /// from its first value, the same for every block of the run.
        float rise[32] = {};
    };
    /// Ends 384 bytes (six lines) into the object, where the stage records
    /// begin: in a copy that starts on a line, as the first copy of a
    /// voice's area does, each record then lies within one.
    RunPowers runPowers;
    /// What a step of one stage reads, together: the running value (a double
    /// that the multiplier moves at every step), the mapping to the output
    /// (value - kCurveFloor) x scale + offset, and the phase increment.
    struct StageState {
        double value = 0.0;
        double multiplier = 0.0;
        float offset = 0.0f;
        float scale = 0.0f;
        std::uint32_t increment = 0;
    };
    StageState stages[kStages] = {};

    // Settings. The setters write them on the group's object while the audio
    // thread may copy that object for a starting voice, so each is Relaxed (a
    // copy takes every one whole, old or new); trigger takes them into the
    // stage records above, which only the copy's own thread touches.
    Relaxed<double> attackRatio{0.0};
    /// Each stage's multiplier per step (stages[].multiplier from trigger on).
    Relaxed<double> stageMultiplier[kStages] = {};
    Relaxed<std::uint32_t> stepIncrement[kStages] = {};
    Relaxed<float> sustainLevel{0.0f};
    Relaxed<double> attackScale{0.0};
    Relaxed<double> attackStart{0.0};
    Relaxed<double> attackOffset{0.0};
    Relaxed<float> attackTime{0.0f};
    Relaxed<float> holdTime{0.0f};
    Relaxed<float> decayTime{0.0f};
    Relaxed<float> sustain{0.0f};
    Relaxed<float> releaseTime{0.0f};

private:
    void curveReset();
    void setStageTime(int k, float milliseconds, double base, double exponent, bool multipliers);
    /// `n` envelope steps; emit(value) for each.
    template <class Emit> void steps(std::int32_t n, Emit&& emit);
    template <int Op>
    void render(float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace);
    template <int Op>
    void renderLinked(float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace);
    /// A per-frame call inside one stage as one blocked run; false (nothing
    /// done) when the call is not one.
    template <int Op> bool renderStageRun(float* a, float* b, std::int32_t frameCount);
    /// A control call of whole grid steps inside one stage, one value per
    /// step; false (nothing done) when the call is not one.
    bool renderGridRun(float* control, std::int32_t frameCount, std::int32_t step, bool replace);
    void renderControlRest(float* control, std::int32_t frameCount, std::int32_t step, bool replace);
    template <int Op>
    void renderFrames(float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace);
};

} // namespace zorvik
