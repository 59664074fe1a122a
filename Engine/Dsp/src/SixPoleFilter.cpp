#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/FilterKernels.h"
#include "SectionTransform.h"

#include <utility>

namespace zorvik {

using detail::foldResonance;
using detail::storeSection;
using detail::transformSection;

namespace {
constexpr float kFactors[3][2] = {{0.771f, 7.786f}, {0.572f, 2.388f}, {0.149f, 0.473f}};
constexpr float kLimiterSlope = 0.7f;
} // namespace

void Lp6PoleFilter::responseCurve(float* out, int count) const noexcept
{
    FilterDesign::sectionResponse(coefficients, 3, false, out, count, outputGain, true);
}

void Lp6PoleFilter::swapHistory() noexcept { std::swap(historyA, historyB); }

// As with the four-pole filters, the output gain travels with the
// coefficients so that both channels of a stereo voice start alike.
void Lp6PoleFilter::getState(FilterState* out) const noexcept
{
    putCommonState(out);
    for (int i = 0; i < 15; ++i)
        putStateFloat(out, 4 + i, coefficients[i]);
    putStateFloat(out, 19, outputGain);
}

void Lp6PoleFilter::setState(const FilterState* in) noexcept
{
    takeCommonState(in);
    for (int i = 0; i < 15; ++i)
        coefficients[i] = stateFloat(in, 4 + i);
    outputGain = stateFloat(in, 19);
}

void Lp6PoleFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    for (int k = 0; k < 3; ++k)
        FilterDesign::prototypeSection(k, 6, 0.0f, prototype + 5 * k);
}

void Lp6PoleFilter::reset() noexcept
{
    for (int i = 0; i < 12; ++i)
        historyA[i] = historyB[i] = 0.0f;
    sampleCounter = 0;
    cutoff = targetCutoff;
}

void Lp6PoleFilter::copyLiveCoefficients(const CutoffFilter& source) noexcept
{
    const auto& s = static_cast<const Lp6PoleFilter&>(source);
    for (int i = 0; i < 15; ++i)
        coefficients[i] = s.coefficients[i];
    outputGain = s.outputGain;
}

void Lp6PoleFilter::design(float c, float r) noexcept
{
    double R = foldResonance(r);
    double q = 1.0 - R * R;
    double gain = 0.550000011920929 * q + 0.44999998807907104;
    double alpha = lowpassShift(0.99 * cutoffCurve(c, scale));
    double s[3][5];
    double feedback = 0.0, numerator = 0.0;
    for (int k = 0; k < 3; ++k) {
        transformSection(prototype + 5 * k, alpha, 1.0 + kFactors[k][0] * R, 1.0 + kFactors[k][1] * R, false, s[k]);
        feedback += s[k][2] + s[k][3];
        numerator += s[k][4] + s[k][0] + s[k][1];
    }
    double kNorm = gain * (3.0 - feedback) / numerator;
    for (int k = 0; k < 3; ++k) {
        s[k][0] *= kNorm;
        s[k][1] *= kNorm;
        s[k][4] *= kNorm;
        storeSection(s[k], coefficients + 5 * k);
    }
    outputGain = static_cast<float>(0.25 * q + 0.75);
}

void Lp6PoleFilter::setCutoffResonance(float c, float r) noexcept
{
    cutoff = targetCutoff = c;
    resonance = r;
    design(c, r);
}

void Lp6PoleFilter::clearCurrentHistory() noexcept
{
    for (float& h : historyA)
        h = 0.0f;
}

void Lp6PoleFilter::filterBlock(float* p, int n) noexcept
{
    filterKernels().seriesLimitSecond3(p, n, coefficients, historyA, kLimiterSlope, outputGain);
}

void Lp6PoleFilter::process(float* samples, int count) noexcept
{
    runModes(
        samples, count, [this](float c, float r) { design(c, r); },
        [this](float* p, int n) { filterBlock(p, n); });
}

} // namespace zorvik
