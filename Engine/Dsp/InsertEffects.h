// The insert effects: lo-fi, shaper, stereo, inverter and the filter effect.
//
// Each processes `left` and, when not null, `right` in place, returns at once
// while executionOrder is 0 or less, and ends with the output gains
// (EffectProcessor.h). Modulated effects read one control value per 32
// frames, at the frames where controlCounter is a multiple of 32.
//
// The fields a value edit writes (the settings and what they set up) are
// Relaxed: the group's effect is updated in place while starting voices copy
// it. Loops load them into locals once per call.
#pragma once

#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Dsp/EffectProcessor.h"
#include "Engine/Dsp/FilterSelection.h"

#include <cstdint>

namespace zorvik {

/// Sample-and-hold rate reduction, bit reduction by truncation and added
/// coloured noise.
class LoFiEffect final : public InsertEffectOf<LoFiEffect> {
public:
    void process() noexcept override;
    /// Clears the hold and noise states and reseeds the noise generator.
    void reset() noexcept override;
    void copySettings(const InsertEffect& other) noexcept override;
    bool hasModulation() const noexcept override { return bitsMod || downSampleMod || noiseLevelMod; }

    /// Derived values of a bit depth (>= 1): quantScale 2^bits, quantStep.
    void takeBits(float bitDepth) noexcept;
    /// Hold period of a target rate (>= 1) at sampleRate; 1 when negative.
    static std::int32_t holdPeriodFor(float rate, float sampleRate) noexcept;

    Relaxed<float> quantScale{0.0f};
    Relaxed<float> quantStep{0.0f};
    Relaxed<float> bits{0.0f};
    const float* bitsMod = nullptr;
    Relaxed<float> downSample{0.0f};
    const float* downSampleMod = nullptr;
    Relaxed<float> noiseLevel{0.0f};
    const float* noiseLevelMod = nullptr;
    Relaxed<float> downSampleNow{0.0f};
    Relaxed<float> bitsNow{0.0f};
    Relaxed<std::int32_t> holdPeriod{0};
    Relaxed<std::int32_t> holdCounter{0};
    float heldLeft = 0.0f, heldRight = 0.0f;
    float noiseLeft = 0.0f, noiseRight = 0.0f;
    Relaxed<float> noiseColorCoefficient{0.0f};
    Relaxed<float> noiseLevelNow{0.0f};
    std::uint32_t noiseSeed = 0;
    std::uint32_t noiseBits = 0;

private:
    void controlPoint(int index) noexcept;
    void processStretch(std::int32_t start, std::int32_t length) noexcept;
};

/// Shared fields of the shaper and the stereo effect.
class AmountEffect : public InsertEffect {
public:
    void copySettings(const InsertEffect& other) noexcept override;
    bool hasModulation() const noexcept override { return amountMod != nullptr; }

    Relaxed<float> amountNow{0.0f};
    Relaxed<float> amount{0.0f};
    const float* amountMod = nullptr;
};

/// Waveshaper: cubic expansion (shape < 0), identity (0), parabolic soft
/// clipper driven up to four times (shape > 0).
class ShaperEffect final : public InsertEffectOf<ShaperEffect, AmountEffect> {
public:
    void process() noexcept override;
    void reset() noexcept override { amountNow = 0.0f; }
    /// Shapes count samples in place with the setting a (-0.5..0.5 nominal).
    static void shape(float* samples, std::int32_t count, float a) noexcept;
};

/// Stereo width: below 0.5 towards mono, above 0.5 adds the difference.
class StereoEffect final : public InsertEffectOf<StereoEffect, AmountEffect> {
public:
    void process() noexcept override;
    void reset() noexcept override { amountNow = 0.5f; }
};

/// Polarity inversion and channel exchange.
class InverterEffect final : public InsertEffectOf<InverterEffect> {
public:
    void process() noexcept override;
    void reset() noexcept override { invertPhase = swapChannels = false; }
    void copySettings(const InsertEffect& other) noexcept override;

    Relaxed<bool> invertPhase{false};
    Relaxed<bool> swapChannels{false};
};

/// Level compressor with two detector models: 0 classic (triggered
/// envelope, linear gain towards minimumGain), 1 enhanced (bent excess,
/// resonant detector low-pass, peak hold, gain 1 / (1 + peak)). Any other
/// model leaves the block untouched.
class CompressorEffect final : public InsertEffectOf<CompressorEffect> {
public:
    void process() noexcept override;
    /// Clears the classic envelopes; the enhanced detector keeps its state.
    void reset() noexcept override;
    void copySettings(const InsertEffect& other) noexcept override;

    /// The enhanced model's piecewise-linear curve of a scaled excess v >= 0.
    static float curve(float v) noexcept;

    Relaxed<float> threshold{0.0f};
    Relaxed<bool> stereoLink{false};
    Relaxed<std::int32_t> model{0};
    Relaxed<double> attackFactor{0.0};
    Relaxed<double> releaseFactor{0.0};
    double envelopeLeft = 0.0, envelopeRight = 0.0;
    double smoothLeft = 0.0, smoothRight = 0.0;
    Relaxed<float> minimumGain{1.0f};
    Relaxed<float> detectorSpeed{0.0f};
    Relaxed<float> peakRelease{0.0f};
    Relaxed<float> curveScale{0.0f};
    float lowpassLeft1 = 0.0f, lowpassRight1 = 0.0f, lowpassLeft2 = 0.0f, lowpassRight2 = 0.0f;
    float peakLeft = 0.0f, peakRight = 0.0f;
    float gainNowLeft = 1.0f, gainNowRight = 1.0f;

private:
    void classic(float* x, std::int32_t n, double& envelope, double& smooth, float& gainNow) noexcept;
    void classicLinked() noexcept;
    void enhanced(float* x, std::int32_t n, float& l1, float& l2, float& peak) noexcept;
    void enhancedLinked() noexcept;
};

/// Asymmetric waveshaper (0 tube, 1 transistor) followed by a one-pole
/// damping low-pass and a 15 Hz DC-blocking high-pass.
class DistortionEffect final : public InsertEffectOf<DistortionEffect> {
public:
    void process() noexcept override;
    void reset() noexcept override;
    /// Also prepares both filters, designs the DC filter and sets type 0.
    void setSampleRate(float rate) noexcept override;
    void copySettings(const InsertEffect& other) noexcept override;
    bool hasModulation() const noexcept override { return driveMod != nullptr; }

    /// driveNow (limited to 0..1; a value that is not a number gives 0) and
    /// type; a damping of 0 or more redesigns the damping filter.
    void setDrive(float driveValue, float damping, std::int32_t curveType) noexcept;
    /// The shaped sample of the present curve.
    float shapeSample(float x) const noexcept;

    Relaxed<float> driveNow{0.0f};
    Relaxed<std::int32_t> type{0};
    Lp1PoleFilter dampingFilter;
    Hp2PoleFilter dcFilter;
    Relaxed<float> drive{0.0f};
    const float* driveMod = nullptr;

private:
    void shapeAndDamp(float* x, std::int32_t n) noexcept;
    void dcAndGain(float* x, float gain) noexcept;
};

/// Any voice filter type as an insert effect of an instrument. The filter
/// lives in the active block; the spare keeps the previous one until the
/// next rebuild (FilterSelection.h). Only instruments own one; it is never
/// copied into a voice (cloneInto gives null).
class FilterEffect final : public InsertEffect {
public:
    void process() noexcept override;
    void reset() noexcept override;
    void storeSampleRate(float rate) noexcept override;
    /// The base settings, then the other effect's filter settings when both
    /// hold a filter of the same class.
    void copySettings(const InsertEffect& other) noexcept override;
    std::size_t objectSize() const noexcept override { return sizeof(FilterEffect); }
    InsertEffect* cloneInto(void*, std::size_t) const noexcept override { return nullptr; }

    VoiceFilter* filter() const noexcept { return static_cast<VoiceFilter*>(activeFilter.data()); }

    DspModuleSlot activeFilter;
    DspModuleSlot spareFilter;
};

} // namespace zorvik
