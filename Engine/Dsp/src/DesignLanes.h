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
#include "LaneVectors.h"
#include "SectionTransform.h"

#include <bit>
#include <cstdint>
#include <type_traits>

namespace zorvik::detail {

/// Two designs per register of every x86-64 processor, four in the AVX
/// registers, eight in the AVX-512 ones; the designs of successive lane
/// groups are independent, so the processor overlaps them.
inline constexpr int kDesignLanes = 2;
inline constexpr int kWideDesignLanes = 4;
inline constexpr int kZmmDesignLanes = 8;
inline constexpr int kPairZmmDesignLanes = 16;

template <int N> using DesignVectors = LaneVectors<N>;

typedef DesignVectors<kDesignLanes>::D DesignD;
typedef DesignVectors<kDesignLanes>::F DesignF;
typedef DesignVectors<kWideDesignLanes>::D WideDesignD;
typedef DesignVectors<kWideDesignLanes>::F WideDesignF;
typedef DesignVectors<kZmmDesignLanes>::F ZmmDesignF;
typedef DesignVectors<kPairZmmDesignLanes>::F PairZmmDesignF;

#define ZORVIK_LANES inline __attribute__((always_inline))

/// Sixteen designs' doubles as two halves of eight (two AVX-512 registers):
/// every operation is one per half, the two written next to each other, so
/// the two design chains interleave in the instruction stream. One chain of
/// eight designs fills the processor's window by itself, so two groups of
/// eight one after the other do not overlap.
struct PairD {
    DesignVectors<kZmmDesignLanes>::D lo, hi;
};
#define ZORVIK_PAIR_OPERATOR(op)                                                                             \
    ZORVIK_LANES PairD operator op(PairD a, PairD b) noexcept                                                \
    {                                                                                                        \
        return PairD{a.lo op b.lo, a.hi op b.hi};                                                            \
    }                                                                                                        \
    ZORVIK_LANES PairD operator op(double a, PairD b) noexcept                                               \
    {                                                                                                        \
        return PairD{a op b.lo, a op b.hi};                                                                  \
    }                                                                                                        \
    ZORVIK_LANES PairD operator op(PairD a, double b) noexcept                                               \
    {                                                                                                        \
        return PairD{a.lo op b, a.hi op b};                                                                  \
    }
ZORVIK_PAIR_OPERATOR(+)
ZORVIK_PAIR_OPERATOR(-)
ZORVIK_PAIR_OPERATOR(*)
ZORVIK_PAIR_OPERATOR(/)
#undef ZORVIK_PAIR_OPERATOR
ZORVIK_LANES PairD operator-(PairD a) noexcept
{
    return PairD{-a.lo, -a.hi};
}
ZORVIK_LANES PairD& operator*=(PairD& a, PairD b) noexcept
{
    a = a * b;
    return a;
}

/// The double vector of N designs side by side.
template <int N> struct DesignDoubleOf {
    using type = typename DesignVectors<N>::D;
};
template <> struct DesignDoubleOf<kPairZmmDesignLanes> {
    using type = PairD;
};
template <int N> using DesignDouble = typename DesignDoubleOf<N>::type;

/// The lane count of a float or double lane vector.
template <class V> inline constexpr int kLanesOf = static_cast<int>(sizeof(V) / sizeof(V{}[0]));
template <> inline constexpr int kLanesOf<PairD> = kPairZmmDesignLanes;

template <class V, class S> ZORVIK_LANES V lanesOf(S v) noexcept
{
    if constexpr (std::is_same_v<V, PairD>) {
        using Half = decltype(PairD::lo);
        return PairD{Half{} + static_cast<double>(v), Half{} + static_cast<double>(v)};
    } else {
        return V{} + static_cast<decltype(V{}[0] + 0)>(v);
    }
}
template <class F> ZORVIK_LANES DesignDouble<kLanesOf<F>> widenLanes(F v) noexcept
{
    if constexpr (kLanesOf<F> == kPairZmmDesignLanes) {
        using Half = DesignVectors<kZmmDesignLanes>::F;
        const Half lo = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
        const Half hi = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
        return PairD{widenLanes(lo), widenLanes(hi)};
    } else {
        return __builtin_convertvector(v, typename DesignVectors<kLanesOf<F>>::D);
    }
}
template <class D> ZORVIK_LANES typename DesignVectors<kLanesOf<D>>::F narrowLanes(D v) noexcept
{
    return __builtin_convertvector(v, typename DesignVectors<kLanesOf<D>>::F);
}
ZORVIK_LANES PairZmmDesignF narrowLanes(PairD v) noexcept
{
    const ZmmDesignF lo = narrowLanes(v.lo), hi = narrowLanes(v.hi);
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

/// clampTwo per lane: |v| < 2 keeps v, anything else (a NaN too) becomes 2
/// with v's sign.
template <class F> ZORVIK_LANES F clampTwoLanes(F v) noexcept
{
    using I = typename DesignVectors<kLanesOf<F>>::I;
    const I bits = reinterpret_cast<I>(v);
    const F a = reinterpret_cast<F>(bits & 0x7fffffff);
    const F two = reinterpret_cast<F>((bits & static_cast<std::int32_t>(0x80000000u)) | 0x40000000);
    return a < 2.0f ? v : two;
}

template <class F> ZORVIK_LANES F clampUnitLanes(F x) noexcept
{
    return (clampTwoLanes(4.0f * x - 2.0f) + 2.0f) * 0.25f;
}

/// Whether |x| < 0.0001 per lane, which is x > -0.0001 and x < 0.0001 (a
/// NaN neither): one compare on the magnitude, where two compares joined by
/// an and leave the compiler scalar code in the wider registers.
template <class D> ZORVIK_LANES auto nearZeroLanes(D x) noexcept
{
    using L = typename DesignVectors<kLanesOf<D>>::L;
    const D magnitude = reinterpret_cast<D>(reinterpret_cast<L>(x) & 0x7fffffffffffffffLL);
    return magnitude < 0.0001;
}

/// FastExp per lane.
template <class D> ZORVIK_LANES D fastExpLanes(D x) noexcept
{
    constexpr FastExp e;
    D p = lanesOf<D>(static_cast<double>(e.c[6]));
    for (int k = 5; k >= 0; --k)
        p = p * x + static_cast<double>(e.c[k]);
    const D v = 1.0 + x * (1.0 + x * p);
    return nearZeroLanes(x) ? lanesOf<D>(1.0) : v;
}
ZORVIK_LANES PairD fastExpLanes(PairD x) noexcept
{
    return PairD{fastExpLanes(x.lo), fastExpLanes(x.hi)};
}

/// FastSinCos::sine per lane.
template <class D> ZORVIK_LANES D fastSineLanes(D x) noexcept
{
    const D x2 = x * x;
    const D v = x
        * (1.0
            + x2
                * (static_cast<double>(FastSinCos::s3)
                    + x2 * (static_cast<double>(FastSinCos::s5) + x2 * static_cast<double>(FastSinCos::s7))));
    return nearZeroLanes(x) ? lanesOf<D>(0.0) : v;
}
ZORVIK_LANES PairD fastSineLanes(PairD x) noexcept
{
    return PairD{fastSineLanes(x.lo), fastSineLanes(x.hi)};
}

/// The curve's limit per lane (a NaN becomes the limit).
template <class D> ZORVIK_LANES D limitCurveLanes(D w) noexcept
{
    return w <= kCurveLimit ? w : lanesOf<D>(kCurveLimit);
}
ZORVIK_LANES PairD limitCurveLanes(PairD w) noexcept
{
    return PairD{limitCurveLanes(w.lo), limitCurveLanes(w.hi)};
}

/// cutoffCurve per lane.
template <class F> ZORVIK_LANES auto cutoffCurveLanes(F cutoff, float frequencyScale) noexcept
{
    using D = DesignDouble<kLanesOf<F>>;
    const F p = clampUnitLanes(cutoff);
    const D e = fastExpLanes(kCurveExponent * widenLanes(p));
    const F v = clampUnitLanes(narrowLanes((e - 1.0) * kCurveNorm));
    const D w
        = (widenLanes(v) + static_cast<double>(kCurveFloor)) * static_cast<double>(frequencyScale) * kHalfPi;
    return limitCurveLanes(w);
}

/// lowpassShift per lane.
template <class D> ZORVIK_LANES D lowpassShiftLanes(D w) noexcept
{
    const D a = kLowpassShiftScale * w;
    return fastSineLanes(0.5 - a) / fastSineLanes(0.5 + a);
}

/// foldResonance per lane.
template <class F> ZORVIK_LANES F foldResonanceLanes(F r) noexcept
{
    const F d = 1.0f - r;
    return clampUnitLanes(1.0f - d * d);
}

/// transformSection per lane: one prototype section, each lane with its own
/// alpha and feedback scales. EqualEnds: the section's b0 and b2 are the
/// same value (sectionEndsEqual), and so are those of every result.
template <class D, bool EqualEnds = false>
ZORVIK_LANES void transformSectionLanes(
    const float* proto, D alpha, D k1, D k2, bool highpass, D* out) noexcept
{
    substituteSection<D, EqualEnds>(lanesOf<D>(static_cast<double>(proto[0])),
        lanesOf<D>(static_cast<double>(proto[1])), static_cast<double>(proto[2]) * k1,
        static_cast<double>(proto[3]) * k2, lanesOf<D>(static_cast<double>(proto[4])), alpha, highpass, out);
}

/// Whether a prototype section's b0 and b2 are the same bits (Butterworth
/// sections are), so that transformSectionLanes may form b0 and b2 of the
/// result once: both are then one expression of the same operands.
inline bool sectionEndsEqual(const float* proto) noexcept
{
    return std::bit_cast<std::uint32_t>(proto[1]) == std::bit_cast<std::uint32_t>(proto[4]);
}

/// Loads up to N floats; the lanes past n repeat the last value (their
/// designs are made and thrown away).
template <class F> ZORVIK_LANES F loadLanes(const float* v, int n) noexcept
{
    F out{};
    if (n >= kLanesOf<F>) {
        __builtin_memcpy(&out, v, sizeof out);
        return out;
    }
    for (int k = 0; k < kLanesOf<F>; ++k)
        out[k] = v[k < n ? k : n - 1];
    return out;
}

/// Eight designs' ten words (five rows of section A, five of section B, a
/// row a word) stored as ten consecutive floats per design: rows 0-7 and 2-9
/// are transposed and stored overlapping, where word by word the lanes cost
/// two operations per word.
ZORVIK_LANES void storeEightDesigns(const ZmmDesignF* a, const ZmmDesignF* b, float* out) noexcept
{
    ZmmDesignF low[8] = {a[0], a[1], a[2], a[3], a[4], b[0], b[1], b[2]};
    ZmmDesignF high[8] = {a[2], a[3], a[4], b[0], b[1], b[2], b[3], b[4]};
    transposeEightRows(low);
    transposeEightRows(high);
    for (int lane = 0; lane < 8; ++lane) {
        __builtin_memcpy(out + 10 * lane, &low[lane], sizeof low[lane]);
        __builtin_memcpy(out + 10 * lane + 2, &high[lane], sizeof high[lane]);
    }
}

/// Lanes 8 h .. 8 h + 7 of an eight- or sixteen-float lane vector.
template <class F> ZORVIK_LANES ZmmDesignF eightLanes(F v, int h) noexcept
{
    if constexpr (kLanesOf<F> == kZmmDesignLanes)
        return v;
    else
        return h != 0 ? __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15)
                      : __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
}

#undef ZORVIK_LANES

} // namespace zorvik::detail
