// Internal helpers of the cutoff filter designs.
#pragma once

#include "Engine/Dsp/FilterDesign.h"

#include <cstdint>

namespace zorvik::detail {

/// Folded resonance: clampUnit(1 - (1 - r)^2); 0 at r <= 0 and r >= 2, 1 at r = 1.
inline float foldResonance(float r) noexcept
{
    const float d = 1.0f - r;
    return clampUnit(1.0f - d * d);
}

/// Moves a prototype section {b1, b2, f1, f2, b0} by the first-order
/// all-pass substitution with coefficient alpha, after scaling its feedback
/// coefficients by k1 and k2. out is {b1, b2, f1, f2, b0} in double; for a
/// high-pass b1 and f1 change sign.
inline void transformSection(
    const float* proto, double alpha, double k1, double k2, bool highpass, double* out) noexcept
{
    const double b1 = static_cast<double>(proto[0]), b2 = static_cast<double>(proto[1]),
                 f1 = static_cast<double>(proto[2]) * k1, f2 = static_cast<double>(proto[3]) * k2,
                 b0 = static_cast<double>(proto[4]);
    const double a2 = alpha * alpha;
    const double n = 1.0 / (1.0 + alpha * f1 - a2 * f2);
    double ob1 = (b1 * (1.0 + a2) - 2.0 * alpha * (b0 + b2)) * n;
    const double ob2 = (a2 * b0 - alpha * b1 + b2) * n;
    const double ob0 = (a2 * b2 - alpha * b1 + b0) * n;
    double of1 = (2.0 * alpha + f1 * (1.0 + a2) - 2.0 * alpha * f2) * n;
    const double of2 = (f2 - alpha * f1 - a2) * n;
    if (highpass) {
        ob1 = -ob1;
        of1 = -of1;
    }
    out[0] = ob1;
    out[1] = ob2;
    out[2] = of1;
    out[3] = of2;
    out[4] = ob0;
}

/// Two doubles side by side (two sections of one design), one operation on
/// both at once where the processor has such registers; each lane rounds as
/// a plain double does.
typedef double SectionPair __attribute__((vector_size(16)));

/// transformSection on two sections at once, lane 0 and lane 1 (each with its
/// own alpha and feedback scales); the same operations in the same order, so
/// each lane gives what transformSection gives. out[i] is coefficient i of
/// the section layout for both sections.
inline void transformSectionPair(const float* protoA, const float* protoB, SectionPair alpha, SectionPair k1,
    SectionPair k2, bool highpass, SectionPair* out) noexcept
{
    auto lanes = [&](int i) {
        return SectionPair{static_cast<double>(protoA[i]), static_cast<double>(protoB[i])};
    };
    const SectionPair b1 = lanes(0), b2 = lanes(1), f1 = lanes(2) * k1, f2 = lanes(3) * k2, b0 = lanes(4);
    const SectionPair a2 = alpha * alpha;
    const SectionPair n = 1.0 / (1.0 + alpha * f1 - a2 * f2);
    SectionPair ob1 = (b1 * (1.0 + a2) - 2.0 * alpha * (b0 + b2)) * n;
    const SectionPair ob2 = (a2 * b0 - alpha * b1 + b2) * n;
    const SectionPair ob0 = (a2 * b2 - alpha * b1 + b0) * n;
    SectionPair of1 = (2.0 * alpha + f1 * (1.0 + a2) - 2.0 * alpha * f2) * n;
    const SectionPair of2 = (f2 - alpha * f1 - a2) * n;
    if (highpass) {
        ob1 = -ob1;
        of1 = -of1;
    }
    out[0] = ob1;
    out[1] = ob2;
    out[2] = of1;
    out[3] = of2;
    out[4] = ob0;
}

/// Stores lane 0 of a pair of sections as section A, lane 1 as section B.
inline void storeSectionPair(const SectionPair* in, float* a, float* b) noexcept
{
    for (int i = 0; i < 5; ++i) {
        a[i] = static_cast<float>(in[i][0]);
        b[i] = static_cast<float>(in[i][1]);
    }
}

/// Level of a resonant design: `floor` (a float) at full resonance
/// (open = 0) up to 1 without resonance (open = 1), as floor + (1 - floor) open.
constexpr double resonanceLevel(float floor, double open) noexcept
{
    return (1.0 - static_cast<double>(floor)) * open + static_cast<double>(floor);
}

/// Output gain of the multi-section designs: 0.75 at full resonance up to 1.
constexpr double sectionOutputGain(double open) noexcept
{
    return 0.25 * open + 0.75;
}

/// Stores a double section as floats.
inline void storeSection(const double* in, float* out) noexcept
{
    for (int i = 0; i < 5; ++i)
        out[i] = static_cast<float>(in[i]);
}

} // namespace zorvik::detail
