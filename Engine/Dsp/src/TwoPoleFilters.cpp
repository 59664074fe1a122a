/*
 * Designs and runs second-order low-pass, high-pass and band-pass filters. The low-pass and
 * high-pass share one prototype section, which setSampleRate prepares and the angle methods shift,
 * sharpen and level. The band-pass instead builds a first-order low-pass and a first-order
 * high-pass from a one-pole prototype and runs them as a pair. In both cases setSampleRate comes
 * before design, and filtering and response curves read the stored coefficients.
 */
#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/FilterKernels.h"
#include "SectionTransform.h"

namespace zorvik {

using detail::foldResonance;
using detail::resonanceLevel;
using detail::storeSection;
using detail::transformSection;

namespace {
// Level at full resonance.
constexpr float kLevelFloor = 0.45f;
// Expects a resonance that foldResonance has already treated, as the design methods pass it.
double levelFor(float r) noexcept
{
    return resonanceLevel(kLevelFloor, 1.0 - static_cast<double>(r));
}
// Scale of the second feedback coefficient at full resonance (2.687, a float).
constexpr double kResonanceScale = 2.687f;
// The band-pass's high-pass side sits just below the low-pass corner.
constexpr double kBandPassHighSideShare = 0.99;
} // namespace

// ---------------------------------------------------------------------------

void TwoPoleFilter::responseCurve(float* out, int count) const noexcept
{
    // Element 4 is the undelayed numerator term; elements 0 and 1 belong to one and two samples of
    // delay.
    const double num[3] = {coefficients[4], coefficients[0], coefficients[1]};
    const double den[3] = {1.0, coefficients[2], coefficients[3]};
    FilterDesign::polynomialResponse(num, den, 2, out, count, 1.0f, true);
}

void TwoPoleFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    FilterDesign::prototypeSection(0, 2, 0.0f, prototype);
}

bool TwoPoleFilter::filterBlock(float* samples, int count) noexcept
{
    return filterKernels().section(samples, count, coefficients, &historyA[0], &historyA[2]);
}

int TwoPoleFilter::filterStereo(float* left, float* right, int count) noexcept
{
    return filterKernels().sectionStereo(left, right, count, coefficients, historyA, historyB);
}

void TwoPoleFilter::designLowpassAngle(double w, float r) noexcept
{
    double s[5];
    transformSection(
        prototype, lowpassShift(w), 1.0, 1.0 + kResonanceScale * static_cast<double>(r), false, s);
    // At 0 Hz a delay has factor 1, so the gain is the numerator sum over 1 minus the feedback
    // sum. k brings that gain to levelFor(r).
    double k = levelFor(r) * (1.0 - (s[2] + s[3])) / (s[4] + s[0] + s[1]);
    s[0] *= k;
    s[1] *= k;
    s[4] *= k;
    storeSection(s, coefficients);
}

void TwoPoleFilter::designHighpassAngle(double w, float r) noexcept
{
    double s[5];
    transformSection(
        prototype, highpassShift(w), 1.0, 1.0 + kResonanceScale * static_cast<double>(r), true, s);
    // At the Nyquist frequency one sample of delay has factor -1, so the one-sample terms s[0] and
    // s[2] change sign. k sets the level there, in the pass band.
    double k = levelFor(r) * (1.0 - (s[3] - s[2])) / ((s[4] - s[0]) + s[1]);
    s[0] *= k;
    s[1] *= k;
    s[4] *= k;
    storeSection(s, coefficients);
}

void Lp2PoleFilter::design(float c, float q) noexcept
{
    designLowpassAngle(kLowpassCurveShare * cutoffCurve(c, scale), foldResonance(q));
}

void Hp2PoleFilter::design(float c, float q) noexcept
{
    designHighpassAngle(kTwoPoleHighpassCurveShare * cutoffCurve(c, scale), foldResonance(q));
}

// ---------------------------------------------------------------------------

void Bp2PoleFilter::responseCurve(float* out, int count) const noexcept
{
    const double a0 = coefficients[0], a1 = coefficients[1], p1 = coefficients[2];
    const double h0 = coefficients[3], h1 = coefficients[4], p2 = coefficients[5];
    // The pair is multiplied out into one second-order section. Feedback terms are given with the
    // sign they are added with, so (1 - p1 z)(1 - p2 z) becomes p1 + p2 and -p1 * p2.
    const double num[3] = {a0 * h0, a0 * h1 + a1 * h0, a1 * h1};
    const double den[3] = {1.0, p1 + p2, -p1 * p2};
    FilterDesign::polynomialResponse(num, den, 2, out, count, 1.0f, true);
}

void Bp2PoleFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    FilterDesign::onePolePrototype(prototype);
}

void Bp2PoleFilter::design(float c, float) noexcept
{
    const double b0 = prototype[0], b1 = prototype[1], f1 = prototype[2];
    double w = kBandCurveShare * cutoffCurve(c, scale);

    double alpha1 = lowpassShift(w);
    // Makes the leading denominator term 1 again after the shift.
    double n1 = 1.0 / (alpha1 * f1 + 1.0);
    double a0 = (b0 - alpha1 * b1) * n1;
    double a1 = (b1 - alpha1 * b0) * n1;
    double p1 = (f1 + alpha1) * n1;
    // Unity gain at 0 Hz for the low-pass side.
    double k1 = (1.0 - p1) / (a0 + a1);
    a0 *= k1;
    a1 *= k1;

    double alpha2 = kBandPassHighSideShare * highpassShift(w);
    double n2 = 1.0 / (alpha2 * f1 + 1.0);
    double h0 = (b0 - alpha2 * b1) * n2;
    // Negating the one-sample terms, here and in p2, mirrors the spectrum and turns the low-pass
    // prototype into a high-pass.
    double h1 = -(b1 - alpha2 * b0) * n2;
    double p2 = -(f1 + alpha2) * n2;
    // Unity gain at the Nyquist frequency, where the delayed terms change sign.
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

bool Bp2PoleFilter::filterBlock(float* samples, int count) noexcept
{
    return filterKernels().firstOrderPair(samples, count, coefficients, historyA);
}

} // namespace zorvik
