#include "Engine/Dsp/InsertEffects.h"

#include "oslayer/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace zorvik {

void InsertEffect::applyOutputGains() noexcept
{
    const float l = gainLeft * outLevel;
    for (std::int32_t i = 0; i < frameCount; ++i)
        left[i] *= l;
    if (right) {
        const float r = gainRight * outLevel;
        for (std::int32_t i = 0; i < frameCount; ++i)
            right[i] *= r;
    }
}

// ---------------------------------------------------------------------------
// Lo-fi

namespace {

/// Truncation toward zero of a double that may lie outside the int range.
double truncated(double v) noexcept
{
    return std::trunc(v);
}

float noiseValue(std::uint32_t& seed, std::uint32_t& bitsOut) noexcept
{
    seed = seed * 196314165u + 907633515u;
    bitsOut = (seed & 0x7FFFFFu) | 0x40000000u;
    float v;
    std::memcpy(&v, &bitsOut, sizeof v);
    return v - 3.0f;
}

} // namespace

void LoFiEffect::reset() noexcept
{
    holdCounter = 0;
    heldLeft = heldRight = 0.0f;
    noiseLeft = noiseRight = 0.0f;
    noiseSeed = static_cast<std::uint32_t>(oslayer::monotonicTicks() / 10000u);
}

void LoFiEffect::takeBits(float bitDepth) noexcept
{
    quantScale = std::pow(2.0f, bitDepth);
    quantStep = 1.0f / quantScale;
}

std::int32_t LoFiEffect::holdPeriodFor(float rate, float rateOfEffect) noexcept
{
    const double n = 1.0 / static_cast<double>(rate) * static_cast<double>(rateOfEffect);
    // A rate that is not a number, or a period beyond the int range, holds
    // for one frame rather than converting an undefined value.
    if (!std::isfinite(n) || n < 0.0 || n > 2147483647.0)
        return 1;
    return static_cast<std::int32_t>(n);
}

void LoFiEffect::copySettings(const InsertEffect& other) noexcept
{
    InsertEffect::copySettings(other);
    const auto& o = static_cast<const LoFiEffect&>(other);
    bits = o.bits;
    downSample = o.downSample;
    noiseLevel = o.noiseLevel;
    if (!hasModulation()) {
        bitsNow = o.bitsNow;
        downSampleNow = o.downSampleNow;
        quantScale = o.quantScale;
        quantStep = o.quantStep;
        holdPeriod = o.holdPeriod;
        noiseLevelNow = o.noiseLevelNow;
    }
    noiseColorCoefficient = o.noiseColorCoefficient;
}

void LoFiEffect::controlPoint(int j) noexcept
{
    bitsNow = bits;
    if (bits >= 1.0f && bitsMod)
        bitsNow = std::clamp((15.0f - bits) * bitsMod[j] + bits, 1.1f, 15.0f);
    if (bitsNow >= 1.0f)
        takeBits(bitsNow);
    downSampleNow = downSample;
    if (downSample > 1.0f && downSampleMod)
        downSampleNow = std::clamp((16000.0f - downSample) * downSampleMod[j] + downSample, 50.0f, 16000.0f);
    if (downSampleNow >= 1.0f) {
        holdPeriod = holdPeriodFor(downSampleNow, sampleRate);
        holdCounter = holdPeriod;
    }
    noiseLevelNow = noiseLevel;
    if (noiseLevelMod)
        noiseLevelNow = std::clamp((1.0f - noiseLevel) * noiseLevelMod[j] + noiseLevel, 0.01f, 1.0f);
}

void LoFiEffect::processStretch(std::int32_t start, std::int32_t length) noexcept
{
    float* l = left + start;
    float* r = right ? right + start : nullptr;
    if (downSampleNow >= 1.0f) {
        for (std::int32_t i = 0; i < length; ++i) {
            if (holdCounter < holdPeriod) {
                l[i] = heldLeft;
                if (r)
                    r[i] = heldRight;
                ++holdCounter;
            } else {
                holdCounter = 0;
                heldLeft = l[i];
                heldRight = r ? r[i] : l[i];
            }
        }
    }
    if (bitsNow >= 1.0f) {
        const double qs = quantScale, qp = quantStep;
        for (std::int32_t i = 0; i < length; ++i)
            l[i] = static_cast<float>(truncated(static_cast<double>(l[i]) * qs) * qp);
        if (r)
            for (std::int32_t i = 0; i < length; ++i)
                r[i] = static_cast<float>(truncated(static_cast<double>(r[i]) * qs) * qp);
    }
    if (noiseLevelNow >= 0.01f) {
        const float level = static_cast<float>(static_cast<double>(noiseLevelNow) * 0.075);
        const float k = noiseColorCoefficient;
        for (std::int32_t i = 0; i < length; ++i) {
            noiseLeft += (noiseValue(noiseSeed, noiseBits) - noiseLeft) * k;
            l[i] += noiseLeft * level;
        }
        if (r)
            for (std::int32_t i = 0; i < length; ++i) {
                noiseRight += (noiseValue(noiseSeed, noiseBits) - noiseRight) * k;
                r[i] += noiseRight * level;
            }
    }
}

void LoFiEffect::process() noexcept
{
    if (!active())
        return;
    if (!hasModulation()) {
        processStretch(0, frameCount);
    } else {
        forEachControlStretch([this](std::int32_t start, std::int32_t length, int j, bool atPoint) {
            if (atPoint)
                controlPoint(j);
            processStretch(start, length);
        });
    }
    applyOutputGains();
}

// ---------------------------------------------------------------------------
// Shaper and stereo

void AmountEffect::copySettings(const InsertEffect& other) noexcept
{
    InsertEffect::copySettings(other);
    const auto& o = static_cast<const AmountEffect&>(other);
    amount = o.amount;
    if (!hasModulation())
        amountNow = o.amountNow;
}

void ShaperEffect::shape(float* x, std::int32_t count, float a) noexcept
{
    const float s = (0.5f + a) * 8.0f;
    if (s >= 5.0f) {
        const float k = s - 4.0f;
        for (std::int32_t i = 0; i < count; ++i) {
            const float u = std::min(std::fabs(k * x[i]), 1.0f);
            x[i] = std::copysign(2.0f * u - u * u, x[i]);
        }
    } else if (s < 4.0f) {
        const float c = s * 0.975f + 0.1f;
        const float g = 1.0f / (1.0f + c);
        for (std::int32_t i = 0; i < count; ++i) {
            const float v = x[i];
            x[i] = (c * v + v * v * v) * g;
        }
    } else {
        const float m = s - 4.0f;
        for (std::int32_t i = 0; i < count; ++i) {
            const float v = x[i];
            const float u = std::min(std::fabs(v), 1.0f);
            x[i] = std::copysign(2.0f * u - u * u, v) * m + (1.0f - m) * v;
        }
    }
}

void ShaperEffect::process() noexcept
{
    if (!active())
        return;
    if (!hasModulation()) {
        shape(left, frameCount, amountNow);
        if (right)
            shape(right, frameCount, amountNow);
    } else {
        forEachControlStretch([this](std::int32_t start, std::int32_t length, int j, bool atPoint) {
            if (atPoint)
                amountNow = std::clamp(amountMod[j] * 0.5f + amount, -0.5f, 0.5f);
            shape(left + start, length, amountNow);
            if (right)
                shape(right + start, length, amountNow);
        });
    }
    applyOutputGains();
}

namespace {

void spreadStereo(float* l, float* r, std::int32_t count, float amountNow) noexcept
{
    if (amountNow == 0.5f)
        return;
    if (amountNow >= 0.5f) {
        const float w = (amountNow - 0.5f) * 2.0f;
        for (std::int32_t i = 0; i < count; ++i) {
            const float a = l[i], b = r[i];
            l[i] = a + w * a - w * b;
            r[i] = b + w * b - w * a;
        }
    } else {
        const float a = 0.5f - amountNow, b = 1.0f - a;
        for (std::int32_t i = 0; i < count; ++i) {
            const float x = l[i], y = r[i];
            l[i] = y * a + x * b;
            r[i] = y * b + x * a;
        }
    }
}

} // namespace

void StereoEffect::process() noexcept
{
    if (!active())
        return;
    if (!hasModulation()) {
        if (right)
            spreadStereo(left, right, frameCount, amountNow);
    } else {
        forEachControlStretch([this](std::int32_t start, std::int32_t length, int j, bool atPoint) {
            if (atPoint)
                amountNow = std::clamp(amountMod[j] * 0.5f + amount, 0.0f, 1.0f);
            if (right)
                spreadStereo(left + start, right + start, length, amountNow);
        });
    }
    applyOutputGains();
}

// ---------------------------------------------------------------------------
// Inverter

void InverterEffect::copySettings(const InsertEffect& other) noexcept
{
    InsertEffect::copySettings(other);
    const auto& o = static_cast<const InverterEffect&>(other);
    invertPhase = o.invertPhase;
    swapChannels = o.swapChannels;
}

void InverterEffect::process() noexcept
{
    if (!active())
        return;
    if (invertPhase) {
        for (std::int32_t i = 0; i < frameCount; ++i)
            left[i] = -left[i];
        if (right)
            for (std::int32_t i = 0; i < frameCount; ++i)
                right[i] = -right[i];
    }
    if (swapChannels && right)
        std::swap_ranges(left, left + frameCount, right);
    applyOutputGains();
}

// ---------------------------------------------------------------------------
// Filter effect

void FilterEffect::reset() noexcept
{
    if (VoiceFilter* f = filter())
        f->reset();
}

void FilterEffect::storeSampleRate(float rate) noexcept
{
    sampleRate = rate;
    if (VoiceFilter* f = filter())
        f->updateRate(rate);
}

void FilterEffect::copySettings(const InsertEffect& other) noexcept
{
    InsertEffect::copySettings(other);
    const auto& o = static_cast<const FilterEffect&>(other);
    VoiceFilter* mine = filter();
    const VoiceFilter* theirs = o.filter();
    if (mine && theirs && mine->moduleClass == theirs->moduleClass)
        mine->copyFrom(theirs);
}

void FilterEffect::process() noexcept
{
    if (!active())
        return;
    if (VoiceFilter* f = filter()) {
        f->process(left, frameCount);
        if (right) {
            f->swapHistory();
            f->process(right, frameCount);
            f->swapHistory();
        }
    }
    applyOutputGains();
}

} // namespace zorvik
