/*
 * Supplies the shared behaviour of voice filters: rate handling, copying from a source filter,
 * bit-exact state records and stereo processing built on the mono method. Several virtual-style
 * hooks do nothing here, so an unfiltered block passes through unchanged. CutoffFilter adds cutoff
 * tracking and the silencing of runaway output.
 */
#include "Engine/Dsp/VoiceFilter.h"

#include "Engine/Dsp/FilterDesign.h"

#include <bit>
#include <cmath>

namespace zorvik {

void putStateFloat(FilterState* s, int index, float v) noexcept
{
    s->word[index] = std::bit_cast<std::uint32_t>(v);
}

float stateFloat(const FilterState* s, int index) noexcept
{
    return std::bit_cast<float>(s->word[index]);
}

void VoiceFilter::responseCurve(float*, int) const noexcept { }

void VoiceFilter::process(float*, int) noexcept { }

// Both channels must start from the same settings, so the record taken before the left run is
// restored before the right one. The record must not contain histories, or restoring it would undo
// the left channel's.
void VoiceFilter::processStereo(float* left, float* right, int count) noexcept
{
    FilterState saved;
    getState(&saved);
    process(left, count);
    setState(&saved);
    swapHistory();
    process(right, count);
    swapHistory();
}

void VoiceFilter::storeRate(float newRate) noexcept
{
    rate = newRate;
    scale = frequencyScaleFor(newRate);
}

void VoiceFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
}

void VoiceFilter::updateRate(float newRate) noexcept
{
    // Unlike setSampleRate, this keeps the histories.
    storeRate(newRate);
}

void VoiceFilter::copyFrom(const VoiceFilter* source) noexcept
{
    bypass = source->bypass;
    executionOrder = source->executionOrder;
    rate = source->rate;
    scale = source->scale;
}

void VoiceFilter::setBand(int, float, float, float) noexcept { }

void VoiceFilter::setHoldFactor(float) noexcept { }

void VoiceFilter::applyStageParameters(const FilterParameters&) noexcept { }

void CutoffFilter::copyFrom(const VoiceFilter* sourceFilter) noexcept
{
    VoiceFilter::copyFrom(sourceFilter);
    const auto& source = static_cast<const CutoffFilter&>(*sourceFilter);
    if (cutoffMod || resonanceMod) {
        cutoff = source.cutoff;
        targetCutoff = source.cutoff;
    } else {
        // A distant cutoff is passed on as a target alone, leaving the current cutoff in place.
        // Within the threshold the source's coefficients are copied directly.
        float d = std::fabs(cutoff - source.cutoff);
        if (static_cast<double>(d) >= kCopyCoefficientsDistance)
            targetCutoff = source.cutoff;
        else
            copyLiveCoefficients(source);
    }
    if (copiesResonance())
        resonance = source.resonance;
}

void CutoffFilter::silenceRunaway(float* samples, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        samples[i] = 0.0f;
    // Without this the bad state would feed the next run.
    clearCurrentHistory();
}

void CutoffFilter::putCommonState(FilterState* out) const noexcept
{
    putStateFloat(out, 0, cutoff);
    putStateFloat(out, 1, targetCutoff);
    out->word[2] = sampleCounter;
}

void CutoffFilter::takeCommonState(const FilterState* in) noexcept
{
    cutoff = stateFloat(in, 0);
    targetCutoff = stateFloat(in, 1);
    sampleCounter = in->word[2];
}

} // namespace zorvik
