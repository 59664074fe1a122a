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
double levelFor(float r) noexcept
{
    return (1.0 - r) * 0.550000011920929 + 0.44999998807907104;
}
constexpr double kResonanceScale = 2.687000036239624;
} // namespace

// ---------------------------------------------------------------------------

void TwoPoleFilter::responseCurve(float* out, int count) const noexcept
{
    const double num[3] = {coefficients[4], coefficients[0], coefficients[1]};
    const double den[3] = {1.0, coefficients[2], coefficients[3]};
    FilterDesign::polynomialResponse(num, den, 2, out, count, 1.0f, true);
}

void TwoPoleFilter::swapHistory() noexcept { std::swap(historyA, historyB); }

void TwoPoleFilter::getState(FilterState* out) const noexcept
{
    putCommonState(out);
    for (int i = 0; i < 5; ++i)
        putStateFloat(out, 4 + i, coefficients[i]);
}

void TwoPoleFilter::setState(const FilterState* in) noexcept
{
    takeCommonState(in);
    for (int i = 0; i < 5; ++i)
        coefficients[i] = stateFloat(in, 4 + i);
}

void TwoPoleFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    FilterDesign::prototypeSection(0, 2, 0.0f, prototype);
}

void TwoPoleFilter::reset() noexcept
{
    for (int i = 0; i < 4; ++i)
        historyA[i] = historyB[i] = 0.0f;
    sampleCounter = 0;
    cutoff = targetCutoff;
}

void TwoPoleFilter::copyLiveCoefficients(const CutoffFilter& source) noexcept
{
    const auto& s = static_cast<const TwoPoleFilter&>(source);
    for (int i = 0; i < 5; ++i)
        coefficients[i] = s.coefficients[i];
}

void TwoPoleFilter::clearCurrentHistory() noexcept
{
    for (float& h : historyA)
        h = 0.0f;
}

void TwoPoleFilter::filterBlock(float* samples, int count) noexcept
{
    filterKernels().section(samples, count, coefficients, &historyA[0], &historyA[2]);
}

void TwoPoleFilter::designLowpassAngle(double w, float r) noexcept
{
    double s[5];
    transformSection(prototype, lowpassShift(w), 1.0, 1.0 + kResonanceScale * r, false, s);
    double k = levelFor(r) * (1.0 - (s[2] + s[3])) / (s[4] + s[0] + s[1]);
    s[0] *= k;
    s[1] *= k;
    s[4] *= k;
    storeSection(s, coefficients);
}

void TwoPoleFilter::designHighpassAngle(double w, float r) noexcept
{
    double s[5];
    transformSection(prototype, highpassShift(w), 1.0, 1.0 + kResonanceScale * r, true, s);
    double k = levelFor(r) * (1.0 - (s[3] - s[2])) / ((s[4] - s[0]) + s[1]);
    s[0] *= k;
    s[1] *= k;
    s[4] *= k;
    storeSection(s, coefficients);
}

void Lp2PoleFilter::design(float c, float q) noexcept
{
    designLowpassAngle(0.99 * cutoffCurve(c, scale), foldResonance(q));
}

void Lp2PoleFilter::setCutoffResonance(float c, float q) noexcept
{
    cutoff = targetCutoff = c;
    resonance = q;
    design(c, q);
}

void Lp2PoleFilter::process(float* samples, int count) noexcept
{
    runModes(
        samples, count, [this](float c, float r) { design(c, r); },
        [this](float* p, int n) { filterBlock(p, n); });
}

void Hp2PoleFilter::design(float c, float q) noexcept
{
    designHighpassAngle(0.92 * cutoffCurve(c, scale), foldResonance(q));
}

void Hp2PoleFilter::setCutoffResonance(float c, float q) noexcept
{
    cutoff = targetCutoff = c;
    resonance = q;
    design(c, q);
}

void Hp2PoleFilter::process(float* samples, int count) noexcept
{
    runModes(
        samples, count, [this](float c, float r) { design(c, r); },
        [this](float* p, int n) { filterBlock(p, n); });
}

// ---------------------------------------------------------------------------

void Bp2PoleFilter::responseCurve(float* out, int count) const noexcept
{
    const double a0 = coefficients[0], a1 = coefficients[1], p1 = coefficients[2];
    const double h0 = coefficients[3], h1 = coefficients[4], p2 = coefficients[5];
    const double num[3] = {a0 * h0, a0 * h1 + a1 * h0, a1 * h1};
    const double den[3] = {1.0, p1 + p2, -p1 * p2};
    FilterDesign::polynomialResponse(num, den, 2, out, count, 1.0f, true);
}

void Bp2PoleFilter::swapHistory() noexcept { std::swap(historyA, historyB); }

void Bp2PoleFilter::getState(FilterState* out) const noexcept
{
    putCommonState(out);
    for (int i = 0; i < 6; ++i)
        putStateFloat(out, 4 + i, coefficients[i]);
}

void Bp2PoleFilter::setState(const FilterState* in) noexcept
{
    takeCommonState(in);
    for (int i = 0; i < 6; ++i)
        coefficients[i] = stateFloat(in, 4 + i);
}

void Bp2PoleFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    FilterDesign::onePolePrototype(prototype);
}

void Bp2PoleFilter::reset() noexcept
{
    for (int i = 0; i < 4; ++i)
        historyA[i] = historyB[i] = 0.0f;
    sampleCounter = 0;
    cutoff = targetCutoff;
}

void Bp2PoleFilter::copyLiveCoefficients(const CutoffFilter& source) noexcept
{
    const auto& s = static_cast<const Bp2PoleFilter&>(source);
    for (int i = 0; i < 6; ++i)
        coefficients[i] = s.coefficients[i];
}

void Bp2PoleFilter::design(float c) noexcept
{
    const double b0 = prototype[0], b1 = prototype[1], f1 = prototype[2];
    double w = 0.82 * cutoffCurve(c, scale);

    double alpha1 = lowpassShift(w);
    double n1 = 1.0 / (alpha1 * f1 + 1.0);
    double a0 = (b0 - alpha1 * b1) * n1;
    double a1 = (b1 - alpha1 * b0) * n1;
    double p1 = (f1 + alpha1) * n1;
    double k1 = (1.0 - p1) / (a0 + a1);
    a0 *= k1;
    a1 *= k1;

    double alpha2 = 0.99 * highpassShift(w);
    double n2 = 1.0 / (alpha2 * f1 + 1.0);
    double h0 = (b0 - alpha2 * b1) * n2;
    double h1 = -(b1 - alpha2 * b0) * n2;
    double p2 = -(f1 + alpha2) * n2;
    double k2 = (1.0 + p2) / (h0 - h1);
    h0 *= k2;
    h1 *= k2;

    coefficients[0] = static_cast<float>(a0);
    coefficients[1] = static_cast<float>(a1);
    coefficients[2] = static_cast<float>(p1);
    coefficients[3] = static_cast<float>(h0);
    coefficients[4] = static_cast<float>(h1);
    coefficients[5] = static_cast<float>(p2);
}

void Bp2PoleFilter::setCutoffResonance(float c, float q) noexcept
{
    cutoff = targetCutoff = c;
    resonance = q;
    design(c);
}

void Bp2PoleFilter::clearCurrentHistory() noexcept
{
    for (float& h : historyA)
        h = 0.0f;
}

void Bp2PoleFilter::filterBlock(float* samples, int count) noexcept
{
    filterKernels().firstOrderPair(samples, count, coefficients, historyA);
}

void Bp2PoleFilter::process(float* samples, int count) noexcept
{
    runModes(
        samples, count, [this](float c, float) { design(c); },
        [this](float* p, int n) { filterBlock(p, n); });
}

} // namespace zorvik
