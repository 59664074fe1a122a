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
// Resonance factors of the two sections (first and second feedback
// coefficient), as floats.
constexpr float kA1 = 0.647f, kA2 = 6.294f, kB1 = 0.3f, kB2 = 0.796f;
constexpr float kLimiterSlope = 0.6f;

double sumAtDc(const double* s) { return s[4] + s[0] + s[1]; }
double sumAtNyquist(const double* s) { return (s[4] - s[0]) + s[1]; }
void scaleNumerator(double* s, double k)
{
    s[0] *= k;
    s[1] *= k;
    s[4] *= k;
}
} // namespace

// ---------------------------------------------------------------------------

void FourPoleFilter::responseCurve(float* out, int count) const noexcept
{
    FilterDesign::sectionResponse(coefficients, 2, false, out, count, outputGain, true);
}

void FourPoleFilter::parallelResponseCurve(float* out, int count) const noexcept
{
    FilterDesign::sectionResponse(coefficients, 2, true, out, count, 1.0f, true);
}

void FourPoleFilter::swapHistory() noexcept { std::swap(historyA, historyB); }

// The output gain follows the ten coefficients in the record: it changes
// with the resonance at every update point, and the second channel of a
// stereo voice must start from the same gain as the first did.
void FourPoleFilter::getState(FilterState* out) const noexcept
{
    putCommonState(out);
    for (int i = 0; i < 10; ++i)
        putStateFloat(out, 4 + i, coefficients[i]);
    putStateFloat(out, 14, outputGain);
}

void FourPoleFilter::setState(const FilterState* in) noexcept
{
    takeCommonState(in);
    for (int i = 0; i < 10; ++i)
        coefficients[i] = stateFloat(in, 4 + i);
    outputGain = stateFloat(in, 14);
}

void FourPoleFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    FilterDesign::prototypeSection(0, 4, 0.0f, prototype);
    FilterDesign::prototypeSection(1, 4, 0.0f, prototype + 5);
    sampleCounter = 0;
}

void FourPoleFilter::reset() noexcept
{
    for (int i = 0; i < 8; ++i)
        historyA[i] = historyB[i] = 0.0f;
    sampleCounter = 0;
    cutoff = targetCutoff;
}

void FourPoleFilter::copyLiveCoefficients(const CutoffFilter& source) noexcept
{
    const auto& s = static_cast<const FourPoleFilter&>(source);
    for (int i = 0; i < 10; ++i)
        coefficients[i] = s.coefficients[i];
    outputGain = s.outputGain;
}

void FourPoleFilter::clearCurrentHistory() noexcept
{
    for (float& h : historyA)
        h = 0.0f;
}

// ---------------------------------------------------------------------------
// Low-pass and high-pass: the two sections are normalised together.

void Lp4PoleFilter::design(float c, float r) noexcept
{
    double R = foldResonance(r);
    double q = 1.0 - R * R;
    double gain = 0.35000002384185791 * q + 0.64999997615814209;
    double alpha = lowpassShift(0.99 * cutoffCurve(c, scale));
    double a[5], b[5];
    transformSection(prototype, alpha, 1.0 + kA1 * R, 1.0 + kA2 * R, false, a);
    transformSection(prototype + 5, alpha, 1.0 + kB1 * R, 1.0 + kB2 * R, false, b);
    double k = gain * (2.0 - (a[2] + a[3] + b[2] + b[3])) / (sumAtDc(a) + sumAtDc(b));
    scaleNumerator(a, k);
    scaleNumerator(b, k);
    storeSection(a, coefficients);
    storeSection(b, coefficients + 5);
    outputGain = static_cast<float>(0.25 * q + 0.75);
}

void Lp4PoleFilter::setCutoffResonance(float c, float r) noexcept
{
    cutoff = targetCutoff = c;
    resonance = r;
    design(c, r);
}

void Lp4PoleFilter::filterBlock(float* p, int n) noexcept
{
    filterKernels().seriesLimitFirst(p, n, coefficients, historyA, kLimiterSlope, outputGain);
}

void Lp4PoleFilter::process(float* samples, int count) noexcept
{
    runModes(
        samples, count, [this](float c, float r) { design(c, r); },
        [this](float* p, int n) { filterBlock(p, n); });
}

void Hp4PoleFilter::design(float c, float r) noexcept
{
    double R = foldResonance(r);
    double q = 1.0 - R * R;
    double gain = 0.35000002384185791 * q + 0.64999997615814209;
    double alpha = highpassShift(0.82 * cutoffCurve(c, scale));
    double a[5], b[5];
    transformSection(prototype, alpha, 1.0 + kA1 * R, 1.0 + kA2 * R, true, a);
    transformSection(prototype + 5, alpha, 1.0 + kB1 * R, 1.0 + kB2 * R, true, b);
    double k = gain * (2.0 - ((a[3] - a[2]) + (b[3] - b[2]))) / (sumAtNyquist(a) + sumAtNyquist(b));
    scaleNumerator(a, k);
    scaleNumerator(b, k);
    storeSection(a, coefficients);
    storeSection(b, coefficients + 5);
    outputGain = static_cast<float>(0.25 * q + 0.75);
}

void Hp4PoleFilter::setCutoffResonance(float c, float r) noexcept
{
    cutoff = targetCutoff = c;
    resonance = r;
    design(c, r);
}

void Hp4PoleFilter::filterBlock(float* p, int n) noexcept
{
    filterKernels().seriesLimitInput(p, n, coefficients, historyA, kLimiterSlope, outputGain);
}

void Hp4PoleFilter::process(float* samples, int count) noexcept
{
    runModes(
        samples, count, [this](float c, float r) { design(c, r); },
        [this](float* p, int n) { filterBlock(p, n); });
}

// ---------------------------------------------------------------------------
// Band-pass and band-reject: a low-pass section A and a high-pass section B
// at nearly one frequency, each normalised by itself.

namespace {
void designBandSections(const float* prototype, float c, float scale, double q, double gain, double* a, double* b)
{
    double w = 0.82 * cutoffCurve(c, scale);
    transformSection(prototype, lowpassShift(w), 1.0 + kA1 * q, 1.0 + kA2 * q, false, a);
    scaleNumerator(a, gain * (1.0 - a[2] - a[3]) / sumAtDc(a));
    transformSection(prototype + 5, highpassShift(w), 1.0 + kB1 * q, 1.0 + kB2 * q, true, b);
    scaleNumerator(b, gain * (1.0 + b[2] - b[3]) / sumAtNyquist(b));
}
} // namespace

void Bp4PoleFilter::design(float c, float r) noexcept
{
    double q = foldResonance(r);
    double open = 1.0 - q * q;
    double a[5], b[5];
    designBandSections(prototype, c, scale, q, 0.6499999761581421 + 0.3500000238418579 * open, a, b);
    storeSection(a, coefficients);
    storeSection(b, coefficients + 5);
    outputGain = static_cast<float>(0.75 + 0.25 * open);
}

void Bp4PoleFilter::setCutoffResonance(float c, float r) noexcept
{
    cutoff = targetCutoff = c;
    resonance = r;
    design(c, r);
}

void Bp4PoleFilter::filterBlock(float* p, int n) noexcept
{
    filterKernels().seriesLimitFirst(p, n, coefficients, historyA, kLimiterSlope, outputGain);
}

void Bp4PoleFilter::process(float* samples, int count) noexcept
{
    runModes(
        samples, count, [this](float c, float r) { design(c, r); },
        [this](float* p, int n) { filterBlock(p, n); });
}

void Br4PoleFilter::responseCurve(float* out, int count) const noexcept { parallelResponseCurve(out, count); }

void Br4PoleFilter::design(float c, float r) noexcept
{
    double q = foldResonance(r);
    double a[5], b[5];
    designBandSections(prototype, c, scale, q, 0.800000011920929 + 0.19999998807907104 * (1.0 - q), a, b);
    storeSection(a, coefficients);
    storeSection(b, coefficients + 5);
    outputGain = 1.0f;
}

void Br4PoleFilter::setCutoffResonance(float c, float r) noexcept
{
    cutoff = targetCutoff = c;
    resonance = r;
    design(c, r);
}

void Br4PoleFilter::filterBlock(float* p, int n) noexcept
{
    filterKernels().parallelPair(p, n, coefficients, historyA);
}

void Br4PoleFilter::process(float* samples, int count) noexcept
{
    runModes(
        samples, count, [this](float c, float r) { design(c, r); },
        [this](float* p, int n) { filterBlock(p, n); });
}

} // namespace zorvik
