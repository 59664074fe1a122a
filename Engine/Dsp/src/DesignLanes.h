// The cutoff designs of several update points at once, one per vector lane.
//
// A design is a long chain of dependent series, divisions and clamps; one
// chain leaves the processor waiting on latencies. Two designs side by side
// cost little more than one. Every lane runs exactly the scalar operations of
// FilterDesign.h and SectionTransform.h in the same order (plain IEEE adds,
// multiplies, divisions and conversions, no fused multiply-add, selects
// instead of branches), so each lane equals the scalar design bit for bit.
#pragma once

#include "Engine/Dsp/FilterDesign.h"
#include "SectionTransform.h"

#include <cstdint>

namespace zorvik::detail {

/// Two designs per register of every x86-64 processor; the designs of
/// successive lane groups are independent, so the processor overlaps them.
inline constexpr int kDesignLanes = 2;

typedef double DesignD __attribute__((vector_size(8 * kDesignLanes)));
typedef float DesignF __attribute__((vector_size(4 * kDesignLanes)));
typedef std::int32_t DesignI __attribute__((vector_size(4 * kDesignLanes)));
typedef std::int64_t DesignL __attribute__((vector_size(8 * kDesignLanes)));

#define ZORVIK_LANES inline __attribute__((always_inline))

ZORVIK_LANES DesignD lanesOf(double v) noexcept
{
    return DesignD{} + v;
}
ZORVIK_LANES DesignF lanesOf(float v) noexcept
{
    return DesignF{} + v;
}
ZORVIK_LANES DesignD widenLanes(DesignF v) noexcept
{
    return __builtin_convertvector(v, DesignD);
}
ZORVIK_LANES DesignF narrowLanes(DesignD v) noexcept
{
    return __builtin_convertvector(v, DesignF);
}

/// clampTwo per lane: |v| < 2 keeps v, anything else (a NaN too) becomes 2
/// with v's sign.
ZORVIK_LANES DesignF clampTwoLanes(DesignF v) noexcept
{
    const DesignI bits = reinterpret_cast<DesignI>(v);
    const DesignF a = reinterpret_cast<DesignF>(bits & 0x7fffffff);
    const DesignF two
        = reinterpret_cast<DesignF>((bits & static_cast<std::int32_t>(0x80000000u)) | 0x40000000);
    return a < 2.0f ? v : two;
}

ZORVIK_LANES DesignF clampUnitLanes(DesignF x) noexcept
{
    return (clampTwoLanes(4.0f * x - 2.0f) + 2.0f) * 0.25f;
}

/// FastExp per lane.
ZORVIK_LANES DesignD fastExpLanes(DesignD x) noexcept
{
    constexpr FastExp e;
    DesignD p = lanesOf(static_cast<double>(e.c[6]));
    for (int k = 5; k >= 0; --k)
        p = p * x + static_cast<double>(e.c[k]);
    const DesignD v = 1.0 + x * (1.0 + x * p);
    return ((x > -0.0001) & (x < 0.0001)) ? lanesOf(1.0) : v;
}

/// FastSinCos::sine per lane.
ZORVIK_LANES DesignD fastSineLanes(DesignD x) noexcept
{
    const DesignD x2 = x * x;
    const DesignD v = x
        * (1.0
            + x2
                * (static_cast<double>(FastSinCos::s3)
                    + x2 * (static_cast<double>(FastSinCos::s5) + x2 * static_cast<double>(FastSinCos::s7))));
    return ((x > -0.0001) & (x < 0.0001)) ? lanesOf(0.0) : v;
}

/// cutoffCurve per lane.
ZORVIK_LANES DesignD cutoffCurveLanes(DesignF cutoff, float frequencyScale) noexcept
{
    const DesignF p = clampUnitLanes(cutoff);
    const DesignD e = fastExpLanes(kCurveExponent * widenLanes(p));
    const DesignF v = clampUnitLanes(narrowLanes((e - 1.0) * kCurveNorm));
    const DesignD w
        = (widenLanes(v) + static_cast<double>(kCurveFloor)) * static_cast<double>(frequencyScale) * kHalfPi;
    return w <= kCurveLimit ? w : lanesOf(kCurveLimit);
}

/// lowpassShift per lane.
ZORVIK_LANES DesignD lowpassShiftLanes(DesignD w) noexcept
{
    const DesignD a = kLowpassShiftScale * w;
    return fastSineLanes(0.5 - a) / fastSineLanes(0.5 + a);
}

/// foldResonance per lane.
ZORVIK_LANES DesignF foldResonanceLanes(DesignF r) noexcept
{
    const DesignF d = 1.0f - r;
    return clampUnitLanes(1.0f - d * d);
}

/// transformSection per lane: one prototype section, each lane with its own
/// alpha and feedback scales.
ZORVIK_LANES void transformSectionLanes(
    const float* proto, DesignD alpha, DesignD k1, DesignD k2, bool highpass, DesignD* out) noexcept
{
    substituteSection<DesignD>(lanesOf(static_cast<double>(proto[0])), lanesOf(static_cast<double>(proto[1])),
        static_cast<double>(proto[2]) * k1, static_cast<double>(proto[3]) * k2,
        lanesOf(static_cast<double>(proto[4])), alpha, highpass, out);
}

/// Loads up to kDesignLanes floats; the lanes past n repeat the last value
/// (their designs are made and thrown away).
ZORVIK_LANES DesignF loadLanes(const float* v, int n) noexcept
{
    DesignF out{};
    for (int k = 0; k < kDesignLanes; ++k)
        out[k] = v[k < n ? k : n - 1];
    return out;
}

#undef ZORVIK_LANES

} // namespace zorvik::detail
