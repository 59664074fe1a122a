// Near-limit reference kernels that the filter and modulator benchmarks run
// beside the engine's code in the same process, so that every figure comes
// with its ratio:
//   ReferenceBiquad   a float direct-form biquad, fused multiply-adds where
//                     the processor has them, the y1 term last (one
//                     multiply-add on the feedback path), and the textbook
//                     low-pass design from the library's sin and cos;
//   referenceSine     a vectorisable polynomial sine of a running phase;
//   referenceSegment  a vectorisable exponential segment (one multiply per
//                     value from a table of powers).
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define ZORVIK_REFERENCE_FMA __attribute__((target("avx2,fma")))
#define ZORVIK_REFERENCE_FMA_CHECK() (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
#else
#define ZORVIK_REFERENCE_FMA
#define ZORVIK_REFERENCE_FMA_CHECK() false
#endif

namespace zorvik::reference {

struct Biquad {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    /// The textbook low-pass at `hz` with quality q.
    void designLowpass(double hz, double rate, double q) noexcept
    {
        const double w = 2.0 * 3.141592653589793 * hz / rate;
        const double alpha = std::sin(w) / (2.0 * q);
        const double c = std::cos(w);
        const double n = 1.0 / (1.0 + alpha);
        b0 = static_cast<float>((1.0 - c) * 0.5 * n);
        b1 = static_cast<float>((1.0 - c) * n);
        b2 = b0;
        a1 = static_cast<float>(-2.0 * c * n);
        a2 = static_cast<float>((1.0 - alpha) * n);
    }
    /// The same design in float throughout, as a float kernel redesigning
    /// while it runs would do it.
    void designLowpassFloat(float hz, float rate, float q) noexcept
    {
        const float w = 6.2831853f * hz / rate;
        const float alpha = std::sin(w) / (2.0f * q);
        const float c = std::cos(w);
        const float n = 1.0f / (1.0f + alpha);
        b0 = (1.0f - c) * 0.5f * n;
        b1 = (1.0f - c) * n;
        b2 = b0;
        a1 = -2.0f * c * n;
        a2 = (1.0f - alpha) * n;
    }
};

template <bool Fused> inline __attribute__((always_inline)) float mac(float a, float b, float c)
{
    if constexpr (Fused)
        return __builtin_fmaf(a, b, c);
    else
        return c + a * b;
}

template <bool Fused, int N>
inline __attribute__((always_inline)) void biquadsLoop(Biquad* q, float* io, int n)
{
    Biquad s[N];
    for (int k = 0; k < N; ++k)
        s[k] = q[k];
    for (int i = 0; i < n; ++i) {
        float v = io[i];
        for (int k = 0; k < N; ++k) {
            const float t = mac<Fused>(
                -s[k].a2, s[k].y2, mac<Fused>(s[k].b2, s[k].x2, mac<Fused>(s[k].b1, s[k].x1, s[k].b0 * v)));
            const float y = mac<Fused>(-s[k].a1, s[k].y1, t);
            s[k].x2 = s[k].x1;
            s[k].x1 = v;
            s[k].y2 = s[k].y1;
            s[k].y1 = y;
            v = y;
        }
        io[i] = v;
    }
    for (int k = 0; k < N; ++k)
        q[k] = s[k];
}

template <int N> ZORVIK_REFERENCE_FMA void biquadsFused(Biquad* q, float* io, int n)
{
    biquadsLoop<true, N>(q, io, n);
}
template <int N> void biquadsPlain(Biquad* q, float* io, int n)
{
    biquadsLoop<false, N>(q, io, n);
}

/// N biquads in series over io.
template <int N> void biquads(Biquad* q, float* io, int n)
{
    static const bool fused = ZORVIK_REFERENCE_FMA_CHECK();
    if (fused)
        biquadsFused<N>(q, io, n);
    else
        biquadsPlain<N>(q, io, n);
}

inline __attribute__((always_inline)) void sineLoop(float* out, int n, float p0, float inc, float depth)
{
    for (int i = 0; i < n; ++i) {
        float p = p0 + inc * static_cast<float>(i);
        // -0.5 .. 0.5: rounding by the float magic number (|p| < 2^22), so
        // that the loop vectorises without a rounding instruction.
        p -= (p + 12582912.0f) - 12582912.0f;
        const float x = p * 6.2831853f;
        const float x2 = x * x;
        out[i] = depth * x
            * (1.0f
                + x2 * (-0.16666667f + x2 * (0.0083333331f + x2 * (-0.00019840874f + x2 * 2.7525562e-06f))));
    }
}
ZORVIK_REFERENCE_FMA inline void sineWide(float* out, int n, float p0, float inc, float depth)
{
    sineLoop(out, n, p0, inc, depth);
}
inline void sineNarrow(float* out, int n, float p0, float inc, float depth)
{
    sineLoop(out, n, p0, inc, depth);
}

/// out[i] = depth * sin(2 pi (phase + i increment)), phase kept in [0, 1);
/// packed over the widest vectors the processor has.
inline void referenceSine(float* out, int n, double& phase, double increment, float depth)
{
    static const bool wide = ZORVIK_REFERENCE_FMA_CHECK();
    const float p0 = static_cast<float>(phase), inc = static_cast<float>(increment);
    if (wide)
        sineWide(out, n, p0, inc, depth);
    else
        sineNarrow(out, n, p0, inc, depth);
    phase += increment * n;
    phase -= std::floor(phase);
}

/// out[i] = offset + scale * value * ratio^i (i < n <= 512), value moved on.
struct ReferenceSegment {
    float powers[512];
    float value = 1.0f;
    float ratioN = 1.0f;
    void setRatio(double ratio, int n)
    {
        double p = 1.0;
        for (int i = 0; i < n; ++i, p *= ratio)
            powers[i] = static_cast<float>(p);
        ratioN = static_cast<float>(p);
    }
    void values(float* out, int n, float scale, float offset)
    {
        const float v = value * scale;
        for (int i = 0; i < n; ++i)
            out[i] = offset + v * powers[i];
        value *= ratioN;
    }
    void multiply(float* left, float* right, int n, float scale, float offset)
    {
        const float v = value * scale;
        for (int i = 0; i < n; ++i) {
            const float g = offset + v * powers[i];
            left[i] *= g;
            if (right)
                right[i] *= g;
        }
        value *= ratioN;
    }
};

} // namespace zorvik::reference
