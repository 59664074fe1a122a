// The send effects of an instrument: delay and reverb.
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
#include "Engine/Modulation/TempoSync.h"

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
    void setOutputGain(float gain) noexcept override { outputGain = gain * 3.0f; }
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
};

} // namespace zorvik
