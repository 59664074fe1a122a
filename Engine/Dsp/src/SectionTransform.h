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

/// The first-order all-pass substitution with coefficient alpha on a
/// section {b1, b2, f1, f2, b0} whose feedback coefficients are already
/// scaled: out is {b1, b2, f1, f2, b0}; for a high-pass b1 and f1 change
/// sign. T is double, or SectionPair for two sections at once (each lane
/// rounds as a plain double does, so both give the same values).
///
/// EqualEnds: the caller knows b0 and b2 to be the same value (as in every
/// Butterworth prototype section), so that b0 and b2 of the result are one
/// expression of the same operands, formed once.
template <class T, bool EqualEnds = false>
inline __attribute__((always_inline)) void substituteSection(
    T b1, T b2, T f1, T f2, T b0, T alpha, bool highpass, T* out) noexcept
{
    const T a2 = alpha * alpha;
    const T n = 1.0 / (1.0 + alpha * f1 - a2 * f2);
    T ob1 = (b1 * (1.0 + a2) - 2.0 * alpha * (b0 + b2)) * n;
    const T ob2 = (a2 * b0 - alpha * b1 + b2) * n;
    T ob0;
    if constexpr (EqualEnds)
        ob0 = ob2;
    else
        ob0 = (a2 * b2 - alpha * b1 + b0) * n;
    T of1 = (2.0 * alpha + f1 * (1.0 + a2) - 2.0 * alpha * f2) * n;
    const T of2 = (f2 - alpha * f1 - a2) * n;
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
/// both at once where the processor has such registers.
typedef double SectionPair __attribute__((vector_size(16)));

/// Moves a prototype section {b1, b2, f1, f2, b0} by the first-order
/// all-pass substitution with coefficient alpha, after scaling its feedback
/// coefficients by k1 and k2. out is {b1, b2, f1, f2, b0} in double; for a
/// high-pass b1 and f1 change sign.
inline void transformSection(
    const float* proto, double alpha, double k1, double k2, bool highpass, double* out) noexcept
{
    substituteSection<double>(static_cast<double>(proto[0]), static_cast<double>(proto[1]),
        static_cast<double>(proto[2]) * k1, static_cast<double>(proto[3]) * k2, static_cast<double>(proto[4]),
        alpha, highpass, out);
}

/// transformSection on two sections at once, lane 0 and lane 1 (each with its
/// own alpha and feedback scales). out[i] is coefficient i of the section
/// layout for both sections.
inline void transformSectionPair(const float* protoA, const float* protoB, SectionPair alpha, SectionPair k1,
    SectionPair k2, bool highpass, SectionPair* out) noexcept
{
    auto lanes = [&](int i) {
        return SectionPair{static_cast<double>(protoA[i]), static_cast<double>(protoB[i])};
    };
    substituteSection<SectionPair>(
        lanes(0), lanes(1), lanes(2) * k1, lanes(3) * k2, lanes(4), alpha, highpass, out);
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
