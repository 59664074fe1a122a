#include "Engine/Dsp/EffectParameters.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

namespace {

/// Float tolerance of the group comparison (difference formed in float).
bool floatDiffers(float a, float b) noexcept
{
    return !(static_cast<double>(std::fabs(a - b)) < 0.000001);
}

} // namespace

void EffectParameters::applyHeadTo(InsertEffect& effect) const noexcept
{
    effect.executionOrder = executionOrder;
    // An undefined or infinite level from a damaged patch plays at unity.
    effect.outLevel = std::isfinite(outLevel) ? outLevel : 1.0f;
    effect.bypass = bypass;
}

bool EffectParameters::headDiffers(const EffectParameters& other) const noexcept
{
    return executionOrder != other.executionOrder
        || !(std::fabs(static_cast<double>(outLevel) - static_cast<double>(other.outLevel)) < 1e-12);
}

bool CompressorParameters::differs(const CompressorParameters& o) const noexcept
{
    return headDiffers(o) || floatDiffers(threshold, o.threshold) || floatDiffers(ratio, o.ratio)
        || floatDiffers(attack, o.attack) || floatDiffers(release, o.release) || model != o.model
        || stereoLink != o.stereoLink;
}

namespace {

/// Frames of a time constant in milliseconds, at least 1.
std::uint32_t constantFrames(float milliseconds, float rate) noexcept
{
    const float n = milliseconds * 0.001f * rate;
    if (!(n >= 1.0f))
        return 1;
    if (n >= 4294967295.0f)
        return 4294967295u;
    return static_cast<std::uint32_t>(n);
}

} // namespace

void CompressorParameters::applyTo(CompressorEffect& effect) const noexcept
{
    applyHeadTo(effect);
    // An infinite threshold from a damaged patch would make the detector's
    // excess infinite; it counts as 0.
    effect.threshold = std::isfinite(threshold) ? threshold : 0.0f;
    effect.stereoLink = stereoLink;
    effect.model = model;
    const double r = effect.sampleRate;
    if (model == 0) {
        double gain;
        if (threshold > 0.0f) {
            const double d = -std::log(static_cast<double>(threshold)) / std::log(2.0) * 6.0;
            gain = std::pow(2.0, d * (static_cast<double>(ratio) - 1.0) / 6.0);
        } else if (ratio < 1.0f) {
            gain = 0.0;
        } else if (ratio == 1.0f) {
            gain = 1.0;
        } else {
            gain = std::pow(0.0004, 1.0 - static_cast<double>(ratio));
        }
        if (!std::isfinite(static_cast<float>(gain)))
            gain = 1.0;
        effect.minimumGain = static_cast<float>(gain);
        effect.attackFactor = std::pow(0.625, 1.0 / constantFrames(attack, effect.sampleRate));
        effect.releaseFactor = std::pow(1.0 / 3.0, 1.0 / constantFrames(release, effect.sampleRate));
    } else if (model == 1) {
        // The float constants of the mapping, widened once.
        constexpr double kSpeed = static_cast<double>(2513.2f);
        constexpr double kRelease = static_cast<double>(1778.3f);
        constexpr double kRatioOffset = static_cast<double>(0.13f);
        constexpr double kRatioBase = static_cast<double>(0.884f);
        const float t = std::max(effect.threshold.load(), 0.0004f);
        effect.detectorSpeed
            = static_cast<float>(attack >= 1.0f ? kSpeed / (r * static_cast<double>(attack)) : kSpeed / r);
        effect.peakRelease
            = static_cast<float>(release >= 50.0f ? 1.0 - kRelease / (r * static_cast<double>(release))
                                                  : 1.0 - kRelease / (r * 50.0));
        const double a
            = 1.0 + 2.0 * 0.14476472536076904 * std::log(attack >= 1.0f ? static_cast<double>(attack) : 1.0);
        const double k = ratio < 0.04f ? 5.0 : 1.0 / (static_cast<double>(ratio) + kRatioOffset) - kRatioBase;
        const float scale = static_cast<float>(k * a / static_cast<double>(t));
        // A negative scale (a ratio beyond the model's range) would turn the
        // detector into an unbounded amplifier: it compresses nothing then.
        effect.curveScale = std::isfinite(scale) && scale > 0.0f ? scale : 0.0f;
        // The floor is the curve's only: the detector measures above the
        // threshold as it was set.
    }
}

void DistortionParameters::applyTo(DistortionEffect& effect) const noexcept
{
    applyHeadTo(effect);
    effect.drive = drive;
    effect.setDrive(drive, damping, type);
}

void InverterParameters::applyTo(InverterEffect& effect) const noexcept
{
    applyHeadTo(effect);
    effect.invertPhase = phase;
    effect.swapChannels = panorama;
}

bool InverterParameters::differs(const InverterParameters& o) const noexcept
{
    return phase != o.phase || panorama != o.panorama;
}

void LoFiParameters::applyTo(LoFiEffect& effect) const noexcept
{
    applyHeadTo(effect);
    const float b = (bits >= 1.0f && bits <= 15.0f) ? bits : 0.0f;
    const float s = (downSample >= 1.0f && downSample < 15500.0f) ? downSample : 0.0f;
    effect.bits = effect.bitsNow = b;
    effect.downSample = effect.downSampleNow = s;
    effect.noiseLevel = std::isfinite(noiseLevel) ? noiseLevel : 0.0f;
    if (b >= 1.0f)
        effect.takeBits(b);
    if (s >= 1.0f) {
        const float n = effect.sampleRate / s;
        const std::int32_t period
            = (std::isfinite(n) && n >= 0.0f && n < 2147483647.0f) ? static_cast<std::int32_t>(n) : 1;
        effect.holdPeriod = effect.holdCounter = period;
    }
    // A colour above 1 would make the noise low-pass unstable (coefficient
    // below 0.1 down to negative values); it is taken as 1.
    if (noiseColor >= 0.0f)
        effect.noiseColorCoefficient = std::min(noiseColor, 1.0f) * -0.9f + 1.0f;
    effect.noiseLevelNow = effect.noiseLevel;
}

bool LoFiParameters::differs(const LoFiParameters& o) const noexcept
{
    return headDiffers(o) || floatDiffers(downSample, o.downSample) || floatDiffers(noiseLevel, o.noiseLevel)
        || floatDiffers(noiseColor, o.noiseColor);
}

void ShaperParameters::applyTo(ShaperEffect& effect) const noexcept
{
    applyHeadTo(effect);
    // A value that is not a number (damaged patch) shapes nothing. Below
    // -0.5 the cubic's normalisation 1 / (1 + a) passes through a pole, so
    // the value is limited there; above 0.5 the clipper stays bounded.
    effect.amount = effect.amountNow = std::isfinite(shape) ? std::max(shape, -0.5f) : 0.0f;
}

bool ShaperParameters::differs(const ShaperParameters& o) const noexcept
{
    return headDiffers(o) || floatDiffers(shape, o.shape);
}

void StereoParameters::applyTo(StereoEffect& effect) const noexcept
{
    applyHeadTo(effect);
    // Limited like a modulated value: a damaged spread would otherwise widen
    // the image without bound and drive the output to inf.
    effect.amount = effect.amountNow
        = std::isfinite(spread) ? std::clamp(spread * 0.5f + 0.5f, 0.0f, 1.0f) : 0.5f;
}

bool StereoParameters::differs(const StereoParameters& o) const noexcept
{
    return headDiffers(o) || floatDiffers(spread, o.spread);
}

bool DistortionParameters::differs(const DistortionParameters& o) const noexcept
{
    return headDiffers(o) || floatDiffers(drive, o.drive) || floatDiffers(damping, o.damping)
        || type != o.type;
}

bool GroupEffectParameters::differs(const GroupEffectParameters& o) const noexcept
{
    return loFi.differs(o.loFi) || shaper.differs(o.shaper) || stereo.differs(o.stereo)
        || compressor.differs(o.compressor) || distortion.differs(o.distortion)
        || inverter.differs(o.inverter);
}

} // namespace zorvik
