/*
 * Designs and runs first-order lowpass and highpass filters. setSampleRate fills the prototype,
 * design warps it to the wanted cutoff through one shared routine, and filterBlock hands the
 * resulting three coefficients and the history to a kernel. The prototype must therefore be in
 * place before a design is made.
 */
#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/FilterKernels.h"

namespace zorvik {

namespace {
// Shared tail of the two one-pole designs, from the substitution coefficient.
void designFromAlpha(double alpha, const float* proto, bool highpass, float* out) noexcept
{
    // Replaces the unit delay of the prototype by a first-order allpass in alpha and collects the
    // terms, with g scaling the leading denominator term to 1.
    const double b0 = proto[0], b1 = proto[1], f1 = proto[2];
    double u0 = b0 - b1 * alpha;
    double u1 = b1 - b0 * alpha;
    double g = 1.0 / (1.0 + alpha * f1);
    if (!highpass) {
        double c2 = (alpha + f1) * g;
        // Sets the gain at zero frequency to 1: with b0 = b1 = 0.5, f1 = 0 and alpha = 0.5 the
        // result is 0.25, 0.25 and 0.5, and 0.5 / (1 - 0.5) = 1.
        double k = (1.0 - c2) / (u0 * g + u1 * g);
        out[0] = static_cast<float>(u0 * g * k);
        out[1] = static_cast<float>(u1 * g * k);
        out[2] = static_cast<float>(c2);
    } else {
        // Negating the odd terms mirrors the spectrum, so k here sets unit gain at half the sample
        // rate.
        double c2 = -(alpha + f1) * g;
        double k = (1.0 + c2) / (u0 * g + u1 * g);
        out[0] = static_cast<float>(u0 * g * k);
        out[1] = static_cast<float>(-u1 * g * k);
        out[2] = static_cast<float>(c2);
    }
}
} // namespace

void designOnePoleLowpass(float cutoff, float frequencyScale, const float* prototype, float* out) noexcept
{
    double w = kLowpassCurveShare * cutoffCurve(cutoff, frequencyScale);
    designFromAlpha(lowpassShift(w), prototype, false, out);
}

void designOnePoleHighpass(float cutoff, float frequencyScale, const float* prototype, float* out) noexcept
{
    double w = kBandCurveShare * cutoffCurve(cutoff, frequencyScale);
    designFromAlpha(highpassShift(w), prototype, true, out);
}

void OnePoleFilter::responseCurve(float* out, int count) const noexcept
{
    const double num[2] = {coefficients[0], coefficients[1]};
    const double den[2] = {1.0, coefficients[2]};
    FilterDesign::polynomialResponse(num, den, 1, out, count, 1.0f, true);
}

void OnePoleFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    FilterDesign::onePolePrototype(prototype);
}

bool OnePoleFilter::filterBlock(float* samples, int count) noexcept
{
    return filterKernels().firstOrder(
        samples, count, coefficients[0], coefficients[1], coefficients[2], &historyA[0], &historyA[1]);
}

// The unnamed second argument has no effect on this design.
void Lp1PoleFilter::design(float c, float) noexcept
{
    designOnePoleLowpass(c, scale, prototype, coefficients);
}

void Hp1PoleFilter::design(float c, float) noexcept
{
    designOnePoleHighpass(c, scale, prototype, coefficients);
}

} // namespace zorvik
