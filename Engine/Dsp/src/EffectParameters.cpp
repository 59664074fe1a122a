#include "Engine/Dsp/EffectParameters.h"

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
    effect.outLevel = outLevel;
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
    effect.noiseLevel = noiseLevel;
    if (b >= 1.0f)
        effect.takeBits(b);
    if (s >= 1.0f) {
        const float n = effect.sampleRate / s;
        const std::int32_t period
            = (std::isfinite(n) && n >= 0.0f && n < 2147483647.0f) ? static_cast<std::int32_t>(n) : 1;
        effect.holdPeriod = effect.holdCounter = period;
    }
    if (noiseColor >= 0.0f)
        effect.noiseColorCoefficient = noiseColor * -0.9f + 1.0f;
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
    effect.amount = effect.amountNow = shape;
}

bool ShaperParameters::differs(const ShaperParameters& o) const noexcept
{
    return headDiffers(o) || floatDiffers(shape, o.shape);
}

void StereoParameters::applyTo(StereoEffect& effect) const noexcept
{
    applyHeadTo(effect);
    effect.amount = effect.amountNow = spread * 0.5f + 0.5f;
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
