#include "Engine/Dsp/CharacterFilters.h"

#include "Engine/Dsp/FilterDesign.h"
#include "SectionTransform.h"

namespace zorvik {

namespace {
// Resonance factors of the two sections (first and second feedback
// coefficient), float values.
constexpr double kA1 = 0.647f, kA2 = 6.294f, kB1 = 0.3f, kB2 = 0.796f;
constexpr double kLevelSlope = 0.68f, kLevelBase = 0.32f;
constexpr double kResonanceBaseA = 0.85, kResonanceBaseB = 0.2;
} // namespace

void designVowelSections(const VowelProfile& profile, float c, float r, float frequencyScale,
    const float* prototype, float* coefficients) noexcept
{
    const double cn = static_cast<double>(clampUnit(c));
    const double q = static_cast<double>(detail::foldResonance(r));
    const double k1 = profile.resonanceSlopeA * q + kResonanceBaseA;
    const double k2 = profile.resonanceSlopeB * q + kResonanceBaseB;
    const double g = (1.0 - k2) * kLevelSlope + kLevelBase;
    const double w = (cn + static_cast<double>(detail::kCurveFloor)) * static_cast<double>(frequencyScale)
        * detail::kHalfPi;

    // First formant: a low-pass whose corner is 2t radians per sample, level
    // g at 0 Hz.
    double a[5];
    const double t = (profile.firstSlope * w + profile.firstOffset) * kLowpassShiftScale;
    const double alpha = FastSinCos::sine(0.5 - t) / FastSinCos::sine(0.5 + t);
    detail::transformSection(prototype, alpha, 1.0 + kA1 * k1, 1.0 + kA2 * k1, false, a);
    const double levelA = g * (1.0 - (a[2] + a[3])) / (a[4] + a[0] + a[1]);
    a[0] *= levelA;
    a[1] *= levelA;
    a[4] *= levelA;

    // Second formant: a high-pass at 2v, level g at the Nyquist frequency.
    double b[5];
    const double v = (profile.secondSlope * w + profile.secondOffset) * kHighpassShiftScale;
    const double beta = -FastSinCos::cosine(0.5 + v) / FastSinCos::cosine(v - 0.5);
    detail::transformSection(prototype + 5, beta, 1.0 + kB1 * k2, 1.0 + kB2 * k2, true, b);
    const double levelB = g * (1.0 - (b[3] - b[2])) / (b[4] - b[0] + b[1]);
    b[0] *= levelB;
    b[1] *= levelB;
    b[4] *= levelB;

    detail::storeSection(a, coefficients);
    detail::storeSection(b, coefficients + 5);
}

} // namespace zorvik
