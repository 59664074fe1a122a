// Internal helpers of the cutoff filter designs.
#pragma once

#include <cstdint>

namespace zorvik::detail {

/// Folded resonance: clampUnit(1 - (1 - r)^2); 0 at r <= 0 and r >= 2, 1 at r = 1.
float foldResonance(float r) noexcept;

/// Moves a prototype section {b1, b2, f1, f2, b0} by the first-order
/// all-pass substitution with coefficient alpha, after scaling its feedback
/// coefficients by k1 and k2. out is {b1, b2, f1, f2, b0} in double; for a
/// high-pass b1 and f1 change sign.
void transformSection(
    const float* proto, double alpha, double k1, double k2, bool highpass, double* out) noexcept;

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
void storeSection(const double* in, float* out) noexcept;

} // namespace zorvik::detail
