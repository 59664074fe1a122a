// The send effects of an instrument: delay, chorus, flanger, phaser and reverb.
//
// Each reads its send signal from `left`/`right` (times inputGain) and adds
// its wet output times outputGain into `outLeft`/`outRight`. All memory,
// delay lines included, is part of the object and allocated with it; process
// allocates nothing. The instrument's effect set-up builds the object in one
// of its memory blocks, calls setSampleRate (which empties the lines),
// setOutputGain with the return level, copies bypass, calls applyParameters
// and sets enabled.
#pragma once

#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Dsp/EffectProcessor.h"
#include "Engine/Dsp/TempoSync.h"

#include <cstdint>

namespace zorvik {

/// The head of every send parameter block of an instrument.
struct SendParameters {
    bool on = false;
    bool bypass = false;
    float returnLevel = 1.0f;
};

struct DelayParameters : SendParameters {
    float time = 500.0f; ///< milliseconds
    TempoSync sync; ///< noteValue_time
    float feedback = 0.4f;
    float damping = 0.2f;
    float panning = 0.2f;
};

struct ReverbParameters : SendParameters {
    float preDelay = 25.0f; ///< milliseconds
    float roomsize = 0.75f;
    float color = 0.5f;
    float stereo = 0.8f;
    float filter = 0.5f;
};

struct ChorusParameters : SendParameters {
    float delay = 20.0f; ///< base delay, milliseconds (no patch value sets it)
    float depth = 0.75f;
    float speed = 0.85f; ///< hertz
    float phase = 0.85f;
    TempoSync sync; ///< noteValue_speed
};

struct FlangerParameters : SendParameters {
    float color = 1.5f; ///< base delay, milliseconds
    float depth = 0.5f;
    float speed = 0.5f; ///< hertz
    float phase = 0.25f;
    float feedback = 0.5f;
    TempoSync sync; ///< noteValue_speed
};

struct PhaserParameters : SendParameters {
    float depth = 0.5f;
    float speed = 0.6f; ///< hertz
    float phase = 0.5f;
    float feedback = 0.25f;
    TempoSync sync; ///< noteValue_speed
};

/// The sine oscillator that moves a modulated delay tap: a two-value
/// rotation with a smoothed output, run once per frame.
struct TapOscillator {
    float rate = 0.0f;
    float amplitude = 0.0f; ///< half the intensity
    float s = 0.0f, c = 1.0f, k = 0.0f, m = 0.0f;
    static constexpr float kSmoothing = 0.075f;

    /// Phase 0: s 0, c 1, smoothed output 0.
    void setSampleRate(float r) noexcept
    {
        rate = r;
        s = 0.0f;
        c = 1.0f;
        m = 0.0f;
    }
    void setFrequency(float hz) noexcept;
    void setIntensity(float v) noexcept { amplitude = 0.5f * v; }
    /// Phase in cycles (0..1).
    void setPhase(double phase) noexcept;
    double phase() const noexcept;
    /// Advances one frame; the tap's offset in frames (-depth .. +depth).
    float step() noexcept
    {
        s = s - k * c;
        c = c + k * s;
        m = m + (s - m) * kSmoothing;
        return 2.0f * amplitude * m;
    }
};

/// The line and oscillators shared by the chorus (four taps) and the flanger
/// (two taps).
template <int Taps> class ModulatedDelayEffect : public SendEffect {
public:
    static constexpr std::uint32_t kLineFrames = 4096;
    static constexpr std::uint32_t kIndexMask = kLineFrames - 1;

    void reset() noexcept override;
    /// Stores the rate, resets, and puts every oscillator back to phase 0.
    void setSampleRate(float rate) noexcept override;
    void storeSampleRate(float rate) noexcept override;

    /// Base delay and depth in frames of a setting: a value that is not a
    /// number gives 0; the depth stays below the base delay, and the base
    /// delay leaves every interpolation point inside the line.
    void delayAndDepth(
        float milliseconds, double depthFrames, std::int32_t& base, double& depth) const noexcept;
    /// Four-point Lagrange read of channel ch at position p (offset by n).
    float tap(int ch, float p, std::int32_t n) const noexcept;

    float line[kLineFrames][2] = {};
    std::uint32_t tapIndex = 0;
    std::uint32_t writeIndex = 0;
    std::uint32_t indexMask = kIndexMask;
    TapOscillator lfo[Taps];
};

/// Four smoothed taps at the full and half base delay; no feedback.
///
/// The four taps run side by side in four lanes on processors with SSE2, one
/// frame per step; with AVX-512, four frames per step in sixteen lanes. Both
/// equal the frame loop bit for bit; setPath switches them for tests.
class ChorusEffect final : public ModulatedDelayEffect<4> {
public:
    enum class Path { FourLanes, SixteenLanes };

    void process() noexcept override;
    void reset() noexcept override;
    void applyParameters(const ChorusParameters& block, float tempo) noexcept;

    float tapPosition = 0.0f;
    float phaseOffset = 0.25f;
    std::int32_t baseDelay = 0;
    std::int32_t halfDelay = 0;
    float tapSmoothing[4] = {};

    static Path path() noexcept;
    /// Configuration and tests only: never while audio runs. SixteenLanes
    /// falls back to FourLanes where the processor lacks AVX-512.
    static void setPath(Path path) noexcept;
};

/// One tap per channel fed back into the line with inverted sign.
class FlangerEffect final : public ModulatedDelayEffect<2> {
public:
    void process() noexcept override;
    void applyParameters(const FlangerParameters& block, float tempo) noexcept;

    float tapPosition = 0.0f;
    float feedbackGain = 0.0f;
    float phaseOffset = 0.0f;
    std::int32_t baseDelay = 0;
};

/// Four first-order all-passes per channel whose common coefficient a sine
/// oscillator sweeps along an exponential curve, the fourth stage fed back to
/// the input. Only the chain's output is added (no dry signal): the notches
/// appear where it meets the instrument's dry sound.
///
/// Both channels run in one packed pass on processors with SSE2 (each lane
/// the portable loop's operations in its order); setPhaserEffectPath
/// switches it for tests.
class PhaserEffect final : public SendEffect {
public:
    enum class Path { Portable, Vectorised };
    /// Largest |depth| and |feedback| a record may give: beyond them the
    /// sweep's series leaves the float range or the feedback loop its
    /// stability. Values that are not numbers count as 0.
    static constexpr float kDepthLimit = 10.0f;
    static constexpr float kFeedbackLimit = 1.0f;
    static constexpr float kFeedbackScale = 0.85f;

    void process() noexcept override;
    /// Nothing: the all-pass states are cleared by setSampleRate only.
    void reset() noexcept override { }
    /// Stores the rate, puts both oscillators back to phase 0 and clears the
    /// all-pass states.
    void setSampleRate(float rate) noexcept override;
    /// Stores the rate and hands it to both oscillators without a reset; the
    /// next applyParameters sets their speed for it.
    void storeSampleRate(float rate) noexcept override;
    void applyParameters(const PhaserParameters& block, float tempo) noexcept;

    static Path path() noexcept;
    /// Configuration and tests only: never while audio runs.
    static void setPath(Path path) noexcept;

    float stageInput[2][4] = {};
    float stageOutput[2][4] = {};
    float feedbackGain = 0.0f;
    float depth = 0.0f;
    float phaseOffset = 0.0f;
    TapOscillator lfo[2];

private:
    void processPortable(std::int32_t frames) noexcept;
    void processPacked(std::int32_t frames) noexcept;
};

/// Stereo echo with damped, cross-fed feedback.
class DelayEffect final : public SendEffect {
public:
    static constexpr std::uint32_t kLineFrames = 262144;
    static constexpr std::uint32_t kIndexMask = kLineFrames - 1;
    /// Longest delay time a tempo-synced setting may give, milliseconds.
    static constexpr float kMaxSyncedTime = 5800.0f;

    void process() noexcept override;
    /// Empties the line; silent until the parameters are applied again.
    void reset() noexcept override;
    void applyParameters(const DelayParameters& block, float tempo) noexcept;

    /// Delay in frames of a time in milliseconds at sampleRate: 0 for a
    /// value that is not a number or negative, at most kIndexMask.
    std::uint32_t delayFrames(double milliseconds) const noexcept;

    float line[kLineFrames][2] = {};
    std::uint32_t readIndex = 0;
    std::uint32_t writeIndex = 0;
    std::uint32_t indexMask = kIndexMask;
    float dampingCoefficient = 1.0f;
    float echoLeft = 0.0f, echoRight = 0.0f;
    float feedbackGain = 0.0f;
    float crossFeed = 0.0f;
};

/// Eight parallel damped combs and four series all-passes per channel, with
/// pre-delay, input cross-mix, a two-pole low-pass on the input and an output
/// cross-mix. All 26 lines share one interleaved table of 8192 frames.
class ReverbEffect final : public SendEffect {
public:
    static constexpr std::uint32_t kFrames = 8192;
    static constexpr int kCombs = 16; ///< left 1, right 1, left 2, ...
    static constexpr int kAllpasses = 8; ///< left 1, right 1, ...
    static constexpr int kWordsPerFrame = 26;
    static constexpr int kAllpassWord = 16;
    static constexpr int kPreDelayWord = 24;
    /// Comb and all-pass lengths of the left channel in milliseconds; the
    /// right combs add kRightCombOffset, the right all-passes have their own.
    static const double kCombMs[8];
    static const double kAllpassLeftMs[4];
    static const double kAllpassRightMs[4];
    static constexpr double kRightCombOffset = 0.5215419501133787;

    void process() noexcept override;
    /// Empties every line and computes the line lengths from sampleRate.
    void reset() noexcept override;
    void setSampleRate(float rate) noexcept override;
    void setOutputGain(float gain) noexcept override { outputGain = returnGain(gain) * 3.0f; }
    void applyParameters(const ReverbParameters& block) noexcept;

    /// Length in frames of comb c (0..15) or all-pass a (0..7).
    std::uint32_t combLength(int c) const noexcept { return kFrames - combSpan[c]; }
    std::uint32_t allpassLength(int a) const noexcept { return kFrames - allpassSpan[a]; }

    float memory[kFrames][kWordsPerFrame] = {};
    std::uint32_t allpassIndex[kAllpasses] = {};
    std::uint32_t allpassSpan[kAllpasses] = {};
    std::uint32_t combIndex[kCombs] = {};
    std::uint32_t combSpan[kCombs] = {};
    std::uint32_t preDelayIndex = 0;
    std::uint32_t preDelaySpan = kFrames;
    float combStore[kCombs] = {};
    float roomFeedback = 0.0f;
    float allpassFeedback = 0.5f;
    float combDamping = 1.0f;
    float stereoMix = 0.0f;
    Lp2PoleFilter inputFilter;

    /// process() a frame at a time over every line: what process() runs for
    /// lines of fewer than two frames, and the outcome its stretched loop
    /// equals bit for bit.
    void processFrameByFrame(std::int32_t frames) noexcept;

private:
    /// True when every comb and all-pass line moves on by one row per frame.
    bool lineLengthsWalkable() const noexcept;
};

} // namespace zorvik
