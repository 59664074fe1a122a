#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/FilterKernels.h"

#include <utility>

namespace zorvik {

namespace {
// Shared tail of the two one-pole designs, from the substitution coefficient.
void designFromAlpha(double alpha, const float* proto, bool highpass, float* out) noexcept
{
    const double b0 = proto[0], b1 = proto[1], f1 = proto[2];
    double u0 = b0 - b1 * alpha;
    double u1 = b1 - b0 * alpha;
    double g = 1.0 / (1.0 + alpha * f1);
    if (!highpass) {
        double c2 = (alpha + f1) * g;
        double k = (1.0 - c2) / (u0 * g + u1 * g);
        out[0] = static_cast<float>(u0 * g * k);
        out[1] = static_cast<float>(u1 * g * k);
        out[2] = static_cast<float>(c2);
    } else {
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
    double w = 0.99 * cutoffCurve(cutoff, frequencyScale);
    designFromAlpha(lowpassShift(w), prototype, false, out);
}

void designOnePoleHighpass(float cutoff, float frequencyScale, const float* prototype, float* out) noexcept
{
    double w = 0.82 * cutoffCurve(cutoff, frequencyScale);
    designFromAlpha(highpassShift(w), prototype, true, out);
}

void OnePoleFilter::responseCurve(float* out, int count) const noexcept
{
    const double num[2] = {coefficients[0], coefficients[1]};
    const double den[2] = {1.0, coefficients[2]};
    FilterDesign::polynomialResponse(num, den, 1, out, count, 1.0f, true);
}

void OnePoleFilter::swapHistory() noexcept
{
    std::swap(historyA, historyB);
}

void OnePoleFilter::getState(FilterState* out) const noexcept
{
    putCommonState(out);
    for (int i = 0; i < 3; ++i)
        putStateFloat(out, 4 + i, coefficients[i]);
}

void OnePoleFilter::setState(const FilterState* in) noexcept
{
    takeCommonState(in);
    for (int i = 0; i < 3; ++i)
        coefficients[i] = stateFloat(in, 4 + i);
}

void OnePoleFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    FilterDesign::onePolePrototype(prototype);
}

void OnePoleFilter::reset() noexcept
{
    historyA[0] = historyA[1] = 0.0f;
    historyB[0] = historyB[1] = 0.0f;
    sampleCounter = 0;
    cutoff = targetCutoff;
}

void OnePoleFilter::copyLiveCoefficients(const CutoffFilter& source) noexcept
{
    const auto& s = static_cast<const OnePoleFilter&>(source);
    for (int i = 0; i < 3; ++i)
        coefficients[i] = s.coefficients[i];
}

void OnePoleFilter::clearCurrentHistory() noexcept { historyA[0] = historyA[1] = 0.0f; }

void OnePoleFilter::filterBlock(float* samples, int count) noexcept
{
    filterKernels().firstOrder(samples, count, coefficients[0], coefficients[1], coefficients[2], &historyA[0],
                               &historyA[1]);
}

void Lp1PoleFilter::design(float c) noexcept { designOnePoleLowpass(c, scale, prototype, coefficients); }

void Lp1PoleFilter::setCutoffResonance(float c, float r) noexcept
{
    cutoff = targetCutoff = c;
    resonance = r;
    design(c);
}

void Lp1PoleFilter::process(float* samples, int count) noexcept
{
    runModes(
        samples, count, [this](float c, float) { design(c); },
        [this](float* p, int n) { filterBlock(p, n); });
}

void Hp1PoleFilter::design(float c) noexcept { designOnePoleHighpass(c, scale, prototype, coefficients); }

void Hp1PoleFilter::setCutoffResonance(float c, float r) noexcept
{
    cutoff = targetCutoff = c;
    resonance = r;
    design(c);
}

void Hp1PoleFilter::process(float* samples, int count) noexcept
{
    runModes(
        samples, count, [this](float c, float) { design(c); },
        [this](float* p, int n) { filterBlock(p, n); });
}

} // namespace zorvik
