#include "Engine/Dsp/FilterKernels.h"

#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/VoiceFilter.h"
#include "LaneVectors.h"
#include "gp/CpuDispatch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define ZORVIK_DSP_X86 1
#include <immintrin.h>
#endif

namespace zorvik {

namespace {

// Added to every section sum: keeps a decaying state on normal floats.
constexpr double kDenormalGuard = 1e-28;

// The two channels of a stereo voice as the two lanes of one vector: every
// operation of a lane is the scalar operation, so a stereo pass gives bit for
// bit what two mono passes give.
typedef double V2d __attribute__((vector_size(16)));
typedef float V2f __attribute__((vector_size(8)));
typedef std::int32_t V2i __attribute__((vector_size(8)));

inline __attribute__((always_inline)) double widen(float v)
{
    return static_cast<double>(v);
}
inline __attribute__((always_inline)) V2d widen(V2f v)
{
    return __builtin_convertvector(v, V2d);
}
inline __attribute__((always_inline)) float narrow(double v)
{
    return static_cast<float>(v);
}
inline __attribute__((always_inline)) V2f narrow(V2d v)
{
    return __builtin_convertvector(v, V2f);
}
template <class V> inline __attribute__((always_inline)) V splat(double v)
{
    if constexpr (sizeof(V) == sizeof(double))
        return v;
    else
        return V{v, v};
}
inline __attribute__((always_inline)) float magnitude(float v)
{
    return __builtin_fabsf(v);
}
inline __attribute__((always_inline)) V2f magnitude(V2f v)
{
    return reinterpret_cast<V2f>(reinterpret_cast<V2i>(v) & 0x7fffffff);
}

// The runaway watch of one call: the largest output magnitude so far, kept
// beside the feedback path. A NaN leaves the peak alone but stays in the
// history, so the last output of the call shows it. ranAway answers one bit
// per channel.
template <class F> struct RunawayWatch {
    F peak{};
    inline __attribute__((always_inline)) void see(F out)
    {
        const F a = magnitude(out);
        peak = a > peak ? a : peak;
    }
    inline __attribute__((always_inline)) int ranAway(F last) const
    {
        const F m = magnitude(last);
        if constexpr (sizeof(F) == sizeof(float)) {
            return !(peak <= kRunawayLevel) || !(m <= kRunawayLevel) ? 1 : 0;
        } else {
            int bits = 0;
            for (int lane = 0; lane < 2; ++lane)
                if (!(peak[lane] <= kRunawayLevel) || !(m[lane] <= kRunawayLevel))
                    bits |= 1 << lane;
            return bits;
        }
    }
};

inline __attribute__((always_inline)) double limitSample(double s, float slope) noexcept
{
    // Inside (-1, 1) the formula gives s exactly; one test on the magnitude
    // (false for a NaN, like the two-sided test).
    if (__builtin_expect(__builtin_fabs(s) < 1.0, 1))
        return s;
    double t = 2.0 * s;
    // |2s| >= 2 (or not finite) by the sign-and-exponent test of clampUnit:
    // the value then counts as 2 with its sign.
    std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(t));
    double k = t;
    if (bits & 0x40000000u)
        k = (bits & 0x80000000u) ? -2.0 : 2.0;
    return 0.5 * (k + static_cast<double>(slope) * (t - k));
}

inline __attribute__((always_inline)) V2d limitSample(V2d s, float slope) noexcept
{
    typedef std::int64_t V2l __attribute__((vector_size(16)));
    const V2d a = reinterpret_cast<V2d>(reinterpret_cast<V2l>(s) & 0x7fffffffffffffffLL);
    const V2l inside = a < V2d{1.0, 1.0};
    if (__builtin_expect((inside[0] & inside[1]) != 0, 1))
        return s;
    return V2d{limitSample(s[0], slope), limitSample(s[1], slope)};
}

// One channel: samples in place, section inputs and outputs in two history
// blocks (two words per section each).
struct MonoChannel {
    using V = double;
    using F = float;
    float* io;
    float* hIn;
    float* hOut;
    F load(int i) const { return io[i]; }
    void store(int i, F v) const { io[i] = v; }
    V in(int w) const { return hIn[w]; }
    V out(int w) const { return hOut[w]; }
    void setIn(int w, V v) const { hIn[w] = narrow(v); }
    void setOut(int w, V v) const { hOut[w] = narrow(v); }
};

// Both channels of a voice, each with its own history blocks.
struct StereoChannels {
    using V = V2d;
    using F = V2f;
    float* left;
    float* right;
    float* aIn;
    float* aOut;
    float* bIn;
    float* bOut;
    F load(int i) const { return F{left[i], right[i]}; }
    void store(int i, F v) const
    {
        left[i] = v[0];
        right[i] = v[1];
    }
    V in(int w) const { return V{aIn[w], bIn[w]}; }
    V out(int w) const { return V{aOut[w], bOut[w]}; }
    void setIn(int w, V v) const
    {
        aIn[w] = static_cast<float>(v[0]);
        bIn[w] = static_cast<float>(v[1]);
    }
    void setOut(int w, V v) const
    {
        aOut[w] = static_cast<float>(v[0]);
        bOut[w] = static_cast<float>(v[1]);
    }
};

// ---------------------------------------------------------------------------
// The loops, written once for both tables. mac(f, y, t) is t + f y, rounded
// twice (plain) or once (fused); a section sum reads
//     fir = ((1e-28 + b0 x) + b1 x1) + b2 x2,   y = (fir + f2 y2) + f1 y1.

struct PlainMac {
    template <class V> static inline __attribute__((always_inline)) V mac(V f, V y, V t) { return t + f * y; }
};
struct FusedMac {
    // Expanded to fused multiply-adds inside the AVX2 functions below (the
    // two lanes of a stereo pass to one packed instruction).
    static inline __attribute__((always_inline)) double mac(double f, double y, double t)
    {
        return __builtin_fma(f, y, t);
    }
    static inline __attribute__((always_inline)) V2d mac(V2d f, V2d y, V2d t)
    {
        return V2d{__builtin_fma(f[0], y[0], t[0]), __builtin_fma(f[1], y[1], t[1])};
    }
};

template <class M>
inline __attribute__((always_inline)) bool firstOrderLoop(
    float* io, int n, float c0f, float c1f, float c2f, float* hx, float* hy)
{
    const double c0 = c0f, c1 = c1f, c2 = c2f;
    double x1 = *hx, y1 = *hy;
    RunawayWatch<float> watch;
    for (int i = 0; i < n; ++i) {
        double x = io[i];
        double y = M::mac(c2, y1, M::mac(c1, x1, M::mac(c0, x, kDenormalGuard)));
        x1 = x;
        y1 = y;
        io[i] = static_cast<float>(y);
        watch.see(io[i]);
    }
    *hx = static_cast<float>(x1);
    *hy = static_cast<float>(y1);
    return watch.ranAway(*hy);
}

void scalePortable(float* io, int n, float gain)
{
    for (int i = 0; i < n; ++i)
        io[i] = static_cast<float>(static_cast<double>(io[i]) * static_cast<double>(gain));
}

void limitPortable(float* io, int n, float slope)
{
    for (int i = 0; i < n; ++i)
        io[i] = static_cast<float>(limitSample(io[i], slope));
}

void addPortable(float* io, const float* other, int n)
{
    for (int i = 0; i < n; ++i)
        io[i] = io[i] + other[i];
}

// ---------------------------------------------------------------------------
// Whole structures, sections interleaved per sample.

// N sections in series (or side by side when Parallel), the limiter on
// section Limited's sum (-1: none) or on the input, times gain when Gain.
// One second-order section is N = 1 without gain. Ch is MonoChannel or
// StereoChannels.
template <class M, int N, int Limited, bool InputLimit, bool Parallel, bool Gain, class Ch>
inline __attribute__((always_inline)) int sectionsLoop(Ch ch, int n, const float* c, float slope, float gain)
{
    using V = typename Ch::V;
    using F = typename Ch::F;
    V b0[N], b1[N], b2[N], f1[N], f2[N], x1[N], x2[N], y1[N], y2[N];
    for (int k = 0; k < N; ++k) {
        b1[k] = splat<V>(static_cast<double>(c[5 * k]));
        b2[k] = splat<V>(static_cast<double>(c[5 * k + 1]));
        f1[k] = splat<V>(static_cast<double>(c[5 * k + 2]));
        f2[k] = splat<V>(static_cast<double>(c[5 * k + 3]));
        b0[k] = splat<V>(static_cast<double>(c[5 * k + 4]));
        x1[k] = ch.in(2 * k);
        x2[k] = ch.in(2 * k + 1);
        y1[k] = ch.out(2 * k);
        y2[k] = ch.out(2 * k + 1);
    }
    const V guard = splat<V>(kDenormalGuard);
    const V g = splat<V>(static_cast<double>(gain));
    RunawayWatch<F> watch;
    F last = narrow(y1[N - 1]);
    // Two samples a turn: the history shifts then become register renames.
#pragma GCC unroll 2
    for (int i = 0; i < n; ++i) {
        F in = ch.load(i);
        if (InputLimit)
            in = narrow(limitSample(widen(in), slope));
        F sum{};
        for (int k = 0; k < N; ++k) {
            const V x = widen(in);
            const V fir = M::mac(b2[k], x2[k], M::mac(b1[k], x1[k], M::mac(b0[k], x, guard)));
            V y = M::mac(f1[k], y1[k], M::mac(f2[k], y2[k], fir));
            if (k == Limited)
                y = limitSample(y, slope);
            x2[k] = x1[k];
            x1[k] = x;
            y2[k] = y1[k];
            y1[k] = y;
            if (Parallel)
                sum = k == 0 ? narrow(y) : sum + narrow(y);
            else
                in = narrow(y);
        }
        if constexpr (Parallel)
            last = sum;
        else if constexpr (Gain)
            last = narrow(widen(in) * g);
        else
            last = in;
        ch.store(i, last);
        watch.see(last);
    }
    for (int k = 0; k < N; ++k) {
        ch.setIn(2 * k, x1[k]);
        ch.setIn(2 * k + 1, x2[k]);
        ch.setOut(2 * k, y1[k]);
        ch.setOut(2 * k + 1, y2[k]);
    }
    return watch.ranAway(Parallel || Gain ? last : narrow(y1[N - 1]));
}

template <class M>
inline __attribute__((always_inline)) bool firstOrderPairLoop(float* io, int n, const float* c, float* h)
{
    const double a0 = c[0], a1 = c[1], p1 = c[2], h0 = c[3], h1 = c[4], p2 = c[5];
    double xa = h[0], xb = h[1], ya = h[2], yb = h[3];
    RunawayWatch<float> watch;
    for (int i = 0; i < n; ++i) {
        double x = io[i];
        double s = M::mac(p1, ya, M::mac(a1, xa, M::mac(a0, x, kDenormalGuard)));
        float sf = static_cast<float>(s);
        double u = sf;
        double y = M::mac(p2, yb, M::mac(h1, xb, M::mac(h0, u, kDenormalGuard)));
        xa = x;
        ya = s;
        xb = u;
        yb = y;
        io[i] = static_cast<float>(y);
        watch.see(io[i]);
    }
    h[0] = static_cast<float>(xa);
    h[1] = static_cast<float>(xb);
    h[2] = static_cast<float>(ya);
    h[3] = static_cast<float>(yb);
    return watch.ranAway(h[3]);
}

#define ZORVIK_STRUCTURES(Prefix, Mac, Attr)                                                                 \
    Attr bool Prefix##Section(float* io, int n, const float* c, float* hx, float* hy)                        \
    {                                                                                                        \
        return sectionsLoop<Mac, 1, -1, false, false, false>(MonoChannel{io, hx, hy}, n, c, 0.0f, 1.0f)      \
            != 0;                                                                                            \
    }                                                                                                        \
    Attr bool Prefix##LimitedSection(float* io, int n, const float* c, float* hx, float* hy, float slope)    \
    {                                                                                                        \
        return sectionsLoop<Mac, 1, 0, false, false, false>(MonoChannel{io, hx, hy}, n, c, slope, 1.0f)      \
            != 0;                                                                                            \
    }                                                                                                        \
    Attr bool Prefix##FirstOrder(float* io, int n, float c0, float c1, float c2, float* hx, float* hy)       \
    {                                                                                                        \
        return firstOrderLoop<Mac>(io, n, c0, c1, c2, hx, hy);                                               \
    }                                                                                                        \
    Attr bool Prefix##SeriesLimitFirst(float* io, int n, const float* c, float* h, float slope, float gain)  \
    {                                                                                                        \
        return sectionsLoop<Mac, 2, 0, false, false, true>(MonoChannel{io, h, h + 4}, n, c, slope, gain)     \
            != 0;                                                                                            \
    }                                                                                                        \
    Attr bool Prefix##SeriesLimitInput(float* io, int n, const float* c, float* h, float slope, float gain)  \
    {                                                                                                        \
        return sectionsLoop<Mac, 2, -1, true, false, true>(MonoChannel{io, h, h + 4}, n, c, slope, gain)     \
            != 0;                                                                                            \
    }                                                                                                        \
    Attr bool Prefix##SeriesLimitSecond3(                                                                    \
        float* io, int n, const float* c, float* h, float slope, float gain)                                 \
    {                                                                                                        \
        return sectionsLoop<Mac, 3, 1, false, false, true>(MonoChannel{io, h, h + 6}, n, c, slope, gain)     \
            != 0;                                                                                            \
    }                                                                                                        \
    Attr bool Prefix##ParallelPair(float* io, int n, const float* c, float* h)                               \
    {                                                                                                        \
        return sectionsLoop<Mac, 2, -1, false, true, false>(MonoChannel{io, h, h + 4}, n, c, 0.0f, 1.0f)     \
            != 0;                                                                                            \
    }                                                                                                        \
    Attr bool Prefix##FirstOrderPair(float* io, int n, const float* c, float* h)                             \
    {                                                                                                        \
        return firstOrderPairLoop<Mac>(io, n, c, h);                                                         \
    }                                                                                                        \
    Attr int Prefix##SectionStereo(float* l, float* r, int n, const float* c, float* hA, float* hB)          \
    {                                                                                                        \
        return sectionsLoop<Mac, 1, -1, false, false, false>(                                                \
            StereoChannels{l, r, hA, hA + 2, hB, hB + 2}, n, c, 0.0f, 1.0f);                                 \
    }                                                                                                        \
    Attr int Prefix##SeriesLimitFirstStereo(                                                                 \
        float* l, float* r, int n, const float* c, float* hA, float* hB, float slope, float gain)            \
    {                                                                                                        \
        return sectionsLoop<Mac, 2, 0, false, false, true>(                                                  \
            StereoChannels{l, r, hA, hA + 4, hB, hB + 4}, n, c, slope, gain);                                \
    }                                                                                                        \
    Attr int Prefix##SeriesLimitInputStereo(                                                                 \
        float* l, float* r, int n, const float* c, float* hA, float* hB, float slope, float gain)            \
    {                                                                                                        \
        return sectionsLoop<Mac, 2, -1, true, false, true>(                                                  \
            StereoChannels{l, r, hA, hA + 4, hB, hB + 4}, n, c, slope, gain);                                \
    }                                                                                                        \
    Attr int Prefix##SeriesLimitSecond3Stereo(                                                               \
        float* l, float* r, int n, const float* c, float* hA, float* hB, float slope, float gain)            \
    {                                                                                                        \
        return sectionsLoop<Mac, 3, 1, false, false, true>(                                                  \
            StereoChannels{l, r, hA, hA + 6, hB, hB + 6}, n, c, slope, gain);                                \
    }                                                                                                        \
    Attr int Prefix##ParallelPairStereo(float* l, float* r, int n, const float* c, float* hA, float* hB)     \
    {                                                                                                        \
        return sectionsLoop<Mac, 2, -1, false, true, false>(                                                 \
            StereoChannels{l, r, hA, hA + 4, hB, hB + 4}, n, c, 0.0f, 1.0f);                                 \
    }

ZORVIK_STRUCTURES(portable, PlainMac, )

constexpr FilterKernels kPortable
    = {portableSection, portableLimitedSection, portableFirstOrder, scalePortable, limitPortable, addPortable,
        portableSeriesLimitFirst, portableSeriesLimitInput, portableSeriesLimitSecond3, portableParallelPair,
        portableFirstOrderPair, portableSectionStereo, portableSeriesLimitFirstStereo,
        portableSeriesLimitInputStereo, portableSeriesLimitSecond3Stereo, portableParallelPairStereo};

#if ZORVIK_DSP_X86
// ---------------------------------------------------------------------------
// Vectorised loops. A section's feedback recursion is serial by nature: a
// sample needs the previous output. The processors with AVX2 also have fused
// multiply-adds, which leave a single multiply-add on the feedback path and
// save an operation per term; the sections of a structure run interleaved so
// that their feedback paths overlap. (Computing the non-recursive part for a
// block with packed instructions first, then running the recursion over it,
// measured slower than these single passes.) The block-wide operations use
// packed instructions.

void scaleSse2(float* io, int n, float gain)
{
    const __m128d g = _mm_set1_pd(gain);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 x = _mm_loadu_ps(io + i);
        __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(x), g));
        __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), g));
        _mm_storeu_ps(io + i, _mm_movelh_ps(lo, hi));
    }
    for (; i < n; ++i)
        io[i] = static_cast<float>(static_cast<double>(io[i]) * static_cast<double>(gain));
}

__attribute__((target("avx2"))) void scaleAvx2(float* io, int n, float gain)
{
    const __m256d g = _mm256_set1_pd(gain);
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(io + i, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(io + i)), g)));
    for (; i < n; ++i)
        io[i] = static_cast<float>(static_cast<double>(io[i]) * static_cast<double>(gain));
}

void addSse2(float* io, const float* other, int n)
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(io + i, _mm_add_ps(_mm_loadu_ps(io + i), _mm_loadu_ps(other + i)));
    for (; i < n; ++i)
        io[i] = io[i] + other[i];
}

__attribute__((target("avx2"))) void addAvx2(float* io, const float* other, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(io + i, _mm256_add_ps(_mm256_loadu_ps(io + i), _mm256_loadu_ps(other + i)));
    for (; i < n; ++i)
        io[i] = io[i] + other[i];
}

// Without fused multiply-adds the portable recursion is as fast as any.
ZORVIK_STRUCTURES(fused, FusedMac, __attribute__((target("avx2,fma"))))

__attribute__((target("avx2,fma"))) inline __attribute__((always_inline)) double fusedSectionSum(double x,
    double x1, double x2, double y1, double y2, double b0, double b1, double b2, double f1, double f2)
{
    const double fir = __builtin_fma(b2, x2, __builtin_fma(b1, x1, __builtin_fma(b0, x, kDenormalGuard)));
    return __builtin_fma(f1, y1, __builtin_fma(f2, y2, fir));
}

// One second-order section, two samples a turn with the roles of the two
// history words swapped by name instead of moved: the feedback path is then
// the one multiply-add and nothing else (a register move there would cost a
// cycle a sample, as GCC writes scalar double moves as merges). The same
// operations as sectionsLoop, so the same results bit for bit.
__attribute__((target("avx2,fma"))) bool fusedSectionRenamed(
    float* io, int n, const float* c, float* hx, float* hy)
{
    if (n < 2)
        return fusedSection(io, n, c, hx, hy);
    const double b1 = c[0], b2 = c[1], f1 = c[2], f2 = c[3], b0 = c[4];
    double x1 = hx[0], x2 = hx[1], y1 = hy[0], y2 = hy[1];
    float peak = 0.0f;
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        const double xa = io[i];
        const double ya = fusedSectionSum(xa, x1, x2, y1, y2, b0, b1, b2, f1, f2);
        const double xb = io[i + 1];
        const double yb = fusedSectionSum(xb, xa, x1, ya, y1, b0, b1, b2, f1, f2);
        const float oa = static_cast<float>(ya), ob = static_cast<float>(yb);
        io[i] = oa;
        io[i + 1] = ob;
        const float ma = __builtin_fabsf(oa), mb = __builtin_fabsf(ob);
        peak = ma > peak ? ma : peak;
        peak = mb > peak ? mb : peak;
        x2 = xa;
        x1 = xb;
        y2 = ya;
        y1 = yb;
    }
    if (i < n) {
        const double x = io[i];
        const double y = fusedSectionSum(x, x1, x2, y1, y2, b0, b1, b2, f1, f2);
        const float o = static_cast<float>(y);
        io[i] = o;
        const float m = __builtin_fabsf(o);
        peak = m > peak ? m : peak;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
    hx[0] = static_cast<float>(x1);
    hx[1] = static_cast<float>(x2);
    hy[0] = static_cast<float>(y1);
    hy[1] = static_cast<float>(y2);
    RunawayWatch<float> watch;
    watch.peak = peak;
    return watch.ranAway(hy[0]) != 0;
}

// The four-pole series form (limiter on the first section's sum) with its two
// sections in the lanes of one vector: the first section at sample i beside
// the second at sample i - kLag, which reads the first one's float outputs
// from a small ring. Both recursions then take one packed multiply-add per
// term, and the lag keeps the hand-over out of the feedback path: from a
// first-section output to the second section's sum the way is long (two
// conversions, a store and a load, five multiply-adds), but it is spread over
// kLag samples. Each lane runs exactly the scalar operations of the
// interleaved loop, so the results are those of sectionsLoop bit for bit. The
// first kLag samples of the first section and the last kLag of the second
// run alone before and after.
constexpr int kLag = 12;
constexpr int kRing = 16; // > kLag, a power of two

__attribute__((target("avx2,fma"))) inline __attribute__((always_inline)) double fusedSectionStep(
    double x, double* s, const double* k)
{
    // s = {x1, x2, y1, y2}, k = {b1, b2, f1, f2, b0}
    const double fir
        = __builtin_fma(k[1], s[1], __builtin_fma(k[0], s[0], __builtin_fma(k[4], x, kDenormalGuard)));
    const double y = __builtin_fma(k[2], s[2], __builtin_fma(k[3], s[3], fir));
    s[1] = s[0];
    s[0] = x;
    s[3] = s[2];
    s[2] = y;
    return y;
}

__attribute__((target("avx2,fma"))) bool fusedSeriesLimitFirstLagged(
    float* io, int n, const float* c, float* h, float slope, float gain)
{
    if (n < 2 * kLag)
        return fusedSeriesLimitFirst(io, n, c, h, slope, gain);
    double k1[5], k2[5], s1[4] = {h[0], h[1], h[4], h[5]}, s2[4] = {h[2], h[3], h[6], h[7]};
    for (int j = 0; j < 5; ++j) {
        k1[j] = c[j];
        k2[j] = c[5 + j];
    }
    float ring[kRing];
    RunawayWatch<float> watch;
    // The first section alone.
    for (int i = 0; i < kLag; ++i) {
        const double y = limitSample(fusedSectionStep(io[i], s1, k1), slope);
        s1[2] = y;
        ring[i] = static_cast<float>(y);
    }
    // Both, the second kLag samples behind.
    const __m128d guard = _mm_set1_pd(kDenormalGuard);
    const __m128d b1 = _mm_setr_pd(k1[0], k2[0]), b2 = _mm_setr_pd(k1[1], k2[1]),
                  f1 = _mm_setr_pd(k1[2], k2[2]), f2 = _mm_setr_pd(k1[3], k2[3]),
                  b0 = _mm_setr_pd(k1[4], k2[4]);
    __m128d x1 = _mm_setr_pd(s1[0], s2[0]), x2 = _mm_setr_pd(s1[1], s2[1]), y1 = _mm_setr_pd(s1[2], s2[2]),
            y2 = _mm_setr_pd(s1[3], s2[3]);
    const __m128 g = _mm_set_ss(gain);
    for (int i = kLag; i < n; ++i) {
        const __m128d x = _mm_cvtps_pd(
            _mm_unpacklo_ps(_mm_load_ss(io + i), _mm_load_ss(ring + ((i - kLag) & (kRing - 1)))));
        const __m128d fir = _mm_fmadd_pd(b2, x2, _mm_fmadd_pd(b1, x1, _mm_fmadd_pd(b0, x, guard)));
        __m128d y = _mm_fmadd_pd(f1, y1, _mm_fmadd_pd(f2, y2, fir));
        const double first = _mm_cvtsd_f64(y);
        if (__builtin_expect(!(__builtin_fabs(first) < 1.0), 0))
            y = _mm_move_sd(y, _mm_set_sd(limitSample(first, slope)));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        const __m128 out = _mm_cvtpd_ps(y);
        _mm_store_ss(ring + (i & (kRing - 1)), out);
        const float v = _mm_cvtss_f32(_mm_mul_ss(_mm_movehdup_ps(out), g));
        io[i - kLag] = v;
        watch.see(v);
    }
    const __m128d words[4] = {x1, x2, y1, y2};
    for (int w = 0; w < 4; ++w) {
        alignas(16) double lane[2];
        _mm_store_pd(lane, words[w]);
        s1[w] = lane[0];
        s2[w] = lane[1];
    }
    // The second section alone.
    float last = 0.0f;
    for (int i = n - kLag; i < n; ++i) {
        const double x = ring[i & (kRing - 1)];
        const float y = static_cast<float>(fusedSectionStep(x, s2, k2));
        last = y * gain;
        io[i] = last;
        watch.see(last);
    }
    for (int j = 0; j < 2; ++j) {
        h[j] = static_cast<float>(s1[j]);
        h[2 + j] = static_cast<float>(s2[j]);
        h[4 + j] = static_cast<float>(s1[2 + j]);
        h[6 + j] = static_cast<float>(s2[2 + j]);
    }
    return watch.ranAway(last) != 0;
}

// fusedSeriesLimitFirstLagged over consecutive runs, each with its own
// coefficients and gain, the second section kLag samples behind across the
// run edges as well: the first section takes run k's coefficients at the
// run's first sample, the second section kLag samples later. At its run edge
// each section's outputs pass through float, as they do in the history
// between two calls, so every sample and the final history equal one call
// per run. Needs every run but the last at least kLag long.
__attribute__((target("avx2,fma"))) bool fusedSeriesLimitFirstRuns(
    float* io, const int* lengths, int runs, const float* c, const float* gains, float* h, float slope)
{
    int n = 0;
    bool spaced = lengths[0] >= kLag;
    for (int k = 0; k < runs; ++k) {
        n += lengths[k];
        spaced = spaced && (k + 1 == runs || lengths[k] >= kLag);
    }
    if (!spaced || n < 2 * kLag) {
        bool ranAway = false;
        for (int k = 0, pos = 0; k < runs; pos += lengths[k++])
            ranAway |= fusedSeriesLimitFirstLagged(io + pos, lengths[k], c + 10 * k, h, slope, gains[k]);
        return ranAway;
    }
    double k1[5], k2[5], s1[4] = {h[0], h[1], h[4], h[5]}, s2[4] = {h[2], h[3], h[6], h[7]};
    for (int j = 0; j < 5; ++j)
        k1[j] = c[j];
    float ring[kRing];
    RunawayWatch<float> watch;
    // The first section alone (all in the first run).
    for (int i = 0; i < kLag; ++i) {
        const double y = limitSample(fusedSectionStep(io[i], s1, k1), slope);
        s1[2] = y;
        ring[i] = static_cast<float>(y);
    }
    // Both, the second kLag samples behind; run1 and run2 are the runs of
    // the two lanes' samples, edge1 and edge2 the loop positions at which
    // they move to the next run.
    int run1 = 0, run2 = 0;
    constexpr int kNever = 0x7fffffff;
    int edge1 = runs > 1 ? lengths[0] : kNever;
    int edge2 = runs > 1 ? lengths[0] + kLag : kNever;
    auto lanes = [&](int j) { return _mm_setr_pd(c[10 * run1 + j], c[10 * run2 + 5 + j]); };
    const __m128d guard = _mm_set1_pd(kDenormalGuard);
    __m128d b1 = lanes(0), b2 = lanes(1), f1 = lanes(2), f2 = lanes(3), b0 = lanes(4);
    __m128d x1 = _mm_setr_pd(s1[0], s2[0]), x2 = _mm_setr_pd(s1[1], s2[1]), y1 = _mm_setr_pd(s1[2], s2[2]),
            y2 = _mm_setr_pd(s1[3], s2[3]);
    __m128 g = _mm_set_ss(gains[0]);
    int i = kLag;
    for (;;) {
        const int end = std::min(n, std::min(edge1, edge2));
        for (; i < end; ++i) {
            const __m128d x = _mm_cvtps_pd(
                _mm_unpacklo_ps(_mm_load_ss(io + i), _mm_load_ss(ring + ((i - kLag) & (kRing - 1)))));
            const __m128d fir = _mm_fmadd_pd(b2, x2, _mm_fmadd_pd(b1, x1, _mm_fmadd_pd(b0, x, guard)));
            __m128d y = _mm_fmadd_pd(f1, y1, _mm_fmadd_pd(f2, y2, fir));
            const double first = _mm_cvtsd_f64(y);
            if (__builtin_expect(!(__builtin_fabs(first) < 1.0), 0))
                y = _mm_move_sd(y, _mm_set_sd(limitSample(first, slope)));
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            const __m128 out = _mm_cvtpd_ps(y);
            _mm_store_ss(ring + (i & (kRing - 1)), out);
            const float v = _mm_cvtss_f32(_mm_mul_ss(_mm_movehdup_ps(out), g));
            io[i - kLag] = v;
            watch.see(v);
        }
        if (i >= n)
            break;
        const __m128d roundedY1 = _mm_cvtps_pd(_mm_cvtpd_ps(y1)), roundedY2 = _mm_cvtps_pd(_mm_cvtpd_ps(y2));
        if (i == edge1) {
            ++run1;
            edge1 = run1 + 1 < runs ? edge1 + lengths[run1] : kNever;
            y1 = _mm_move_sd(y1, roundedY1);
            y2 = _mm_move_sd(y2, roundedY2);
        }
        if (i == edge2) {
            ++run2;
            edge2 = run2 + 1 < runs ? edge2 + lengths[run2] : kNever;
            y1 = _mm_blend_pd(y1, roundedY1, 2);
            y2 = _mm_blend_pd(y2, roundedY2, 2);
            g = _mm_set_ss(gains[run2]);
        }
        b1 = lanes(0);
        b2 = lanes(1);
        f1 = lanes(2);
        f2 = lanes(3);
        b0 = lanes(4);
    }
    const __m128d words[4] = {x1, x2, y1, y2};
    for (int w = 0; w < 4; ++w) {
        alignas(16) double lane[2];
        _mm_store_pd(lane, words[w]);
        s1[w] = lane[0];
        s2[w] = lane[1];
    }
    // The second section alone; its last run edge may fall here.
    for (int j = 0; j < 5; ++j)
        k2[j] = c[10 * run2 + 5 + j];
    float gain = gains[run2];
    const int edgeSample = edge2 == kNever ? kNever : edge2 - kLag;
    float last = 0.0f;
    for (int t = n - kLag; t < n; ++t) {
        if (t == edgeSample) {
            ++run2;
            for (int j = 0; j < 5; ++j)
                k2[j] = c[10 * run2 + 5 + j];
            gain = gains[run2];
            s2[2] = static_cast<float>(s2[2]);
            s2[3] = static_cast<float>(s2[3]);
        }
        const double x = ring[t & (kRing - 1)];
        const float y = static_cast<float>(fusedSectionStep(x, s2, k2));
        last = y * gain;
        io[t] = last;
        watch.see(last);
    }
    for (int j = 0; j < 2; ++j) {
        h[j] = static_cast<float>(s1[j]);
        h[2 + j] = static_cast<float>(s2[j]);
        h[4 + j] = static_cast<float>(s1[2 + j]);
        h[6 + j] = static_cast<float>(s2[2 + j]);
    }
    return watch.ranAway(last) != 0;
}

// The same for both channels of a voice: lanes {left first, right first,
// left second, right second} of a four-double vector.
__attribute__((target("avx2,fma"))) inline __attribute__((always_inline)) __m128d limitPair(
    __m128d y, float slope)
{
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), y);
    if (__builtin_expect(_mm_movemask_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(1.0))) == 3, 1))
        return y;
    alignas(16) double lane[2];
    _mm_store_pd(lane, y);
    return _mm_setr_pd(limitSample(lane[0], slope), limitSample(lane[1], slope));
}

// The same for both channels of a voice: lanes {left first, right first,
// left second, right second} of a four-double vector; the first section's
// lead-in and the second one's tail run both channels in two lanes.
__attribute__((target("avx2,fma"))) int fusedSeriesLimitFirstStereoLagged(
    float* left, float* right, int n, const float* c, float* hA, float* hB, float slope, float gain)
{
    if (n < 2 * kLag)
        return fusedSeriesLimitFirstStereo(left, right, n, c, hA, hB, slope, gain);
    // Section j of both channels: state words {x1, x2, y1, y2} as {left, right}.
    __m128d k[2][5], s[2][4];
    for (int j = 0; j < 2; ++j) {
        for (int w = 0; w < 5; ++w)
            k[j][w] = _mm_set1_pd(static_cast<double>(c[5 * j + w]));
        const int at[4] = {2 * j, 2 * j + 1, 4 + 2 * j, 5 + 2 * j};
        for (int w = 0; w < 4; ++w)
            s[j][w] = _mm_setr_pd(static_cast<double>(hA[at[w]]), static_cast<double>(hB[at[w]]));
    }
    const __m128d guard2 = _mm_set1_pd(kDenormalGuard);
    alignas(16) float ring[kRing][2];
    // The first section alone.
    {
        __m128d x1 = s[0][0], x2 = s[0][1], y1 = s[0][2], y2 = s[0][3];
        for (int i = 0; i < kLag; ++i) {
            const __m128d x = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(left + i), _mm_load_ss(right + i)));
            const __m128d fir
                = _mm_fmadd_pd(k[0][1], x2, _mm_fmadd_pd(k[0][0], x1, _mm_fmadd_pd(k[0][4], x, guard2)));
            const __m128d y = limitPair(_mm_fmadd_pd(k[0][2], y1, _mm_fmadd_pd(k[0][3], y2, fir)), slope);
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            _mm_storel_pi(reinterpret_cast<__m64*>(ring[i]), _mm_cvtpd_ps(y));
        }
        s[0][0] = x1;
        s[0][1] = x2;
        s[0][2] = y1;
        s[0][3] = y2;
    }
    // Both, the second kLag samples behind.
    const __m256d guard = _mm256_set1_pd(kDenormalGuard);
    __m256d kk[5], st[4];
    for (int w = 0; w < 5; ++w)
        kk[w] = _mm256_set_m128d(k[1][w], k[0][w]);
    for (int w = 0; w < 4; ++w)
        st[w] = _mm256_set_m128d(s[1][w], s[0][w]);
    const __m256d b1 = kk[0], b2 = kk[1], f1 = kk[2], f2 = kk[3], b0 = kk[4];
    __m256d x1 = st[0], x2 = st[1], y1 = st[2], y2 = st[3];
    const __m128 g = _mm_set1_ps(gain);
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 peak = _mm_setzero_ps();
    for (int i = kLag; i < n; ++i) {
        const __m128 now = _mm_unpacklo_ps(_mm_load_ss(left + i), _mm_load_ss(right + i));
        const __m128 lagged
            = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(ring[(i - kLag) & (kRing - 1)])));
        const __m256d x = _mm256_cvtps_pd(_mm_movelh_ps(now, lagged));
        const __m256d fir = _mm256_fmadd_pd(b2, x2, _mm256_fmadd_pd(b1, x1, _mm256_fmadd_pd(b0, x, guard)));
        __m256d y = _mm256_fmadd_pd(f1, y1, _mm256_fmadd_pd(f2, y2, fir));
        const __m128d first = _mm256_castpd256_pd128(y);
        const __m128d limited = limitPair(first, slope);
        if (__builtin_expect(_mm_movemask_pd(_mm_cmpneq_pd(limited, first)) != 0, 0))
            y = _mm256_insertf128_pd(y, limited, 0);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        const __m128 out = _mm256_cvtpd_ps(y);
        _mm_storel_pi(reinterpret_cast<__m64*>(ring[i & (kRing - 1)]), out);
        const __m128 v = _mm_mul_ps(_mm_movehl_ps(out, out), g);
        _mm_store_ss(left + i - kLag, v);
        _mm_store_ss(right + i - kLag, _mm_movehdup_ps(v));
        peak = _mm_max_ps(_mm_andnot_ps(sign, v), peak);
    }
    s[0][0] = _mm256_castpd256_pd128(x1);
    s[0][1] = _mm256_castpd256_pd128(x2);
    s[0][2] = _mm256_castpd256_pd128(y1);
    s[0][3] = _mm256_castpd256_pd128(y2);
    // The second section alone.
    __m128d sx1 = _mm256_extractf128_pd(x1, 1), sx2 = _mm256_extractf128_pd(x2, 1),
            sy1 = _mm256_extractf128_pd(y1, 1), sy2 = _mm256_extractf128_pd(y2, 1);
    __m128 out = _mm_setzero_ps();
    for (int i = n - kLag; i < n; ++i) {
        const __m128d x = _mm_cvtps_pd(
            _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(ring[i & (kRing - 1)]))));
        const __m128d fir
            = _mm_fmadd_pd(k[1][1], sx2, _mm_fmadd_pd(k[1][0], sx1, _mm_fmadd_pd(k[1][4], x, guard2)));
        const __m128d y = _mm_fmadd_pd(k[1][2], sy1, _mm_fmadd_pd(k[1][3], sy2, fir));
        sx2 = sx1;
        sx1 = x;
        sy2 = sy1;
        sy1 = y;
        out = _mm_mul_ps(_mm_cvtpd_ps(y), g);
        _mm_store_ss(left + i, out);
        _mm_store_ss(right + i, _mm_movehdup_ps(out));
        peak = _mm_max_ps(_mm_andnot_ps(sign, out), peak);
    }
    s[1][0] = sx1;
    s[1][1] = sx2;
    s[1][2] = sy1;
    s[1][3] = sy2;
    for (int j = 0; j < 2; ++j) {
        const int at[4] = {2 * j, 2 * j + 1, 4 + 2 * j, 5 + 2 * j};
        for (int w = 0; w < 4; ++w) {
            alignas(16) double lane[2];
            _mm_store_pd(lane, s[j][w]);
            hA[at[w]] = static_cast<float>(lane[0]);
            hB[at[w]] = static_cast<float>(lane[1]);
        }
    }
    alignas(16) float peaks[4], last[4];
    _mm_store_ps(peaks, peak);
    _mm_store_ps(last, out);
    RunawayWatch<float> watch[2];
    watch[0].peak = peaks[0];
    watch[1].peak = peaks[1];
    return watch[0].ranAway(last[0]) | (watch[1].ranAway(last[1]) << 1);
}

constexpr FilterKernels kSse2 = {portableSection, portableLimitedSection, portableFirstOrder, scaleSse2,
    limitPortable, addSse2, portableSeriesLimitFirst, portableSeriesLimitInput, portableSeriesLimitSecond3,
    portableParallelPair, portableFirstOrderPair, portableSectionStereo, portableSeriesLimitFirstStereo,
    portableSeriesLimitInputStereo, portableSeriesLimitSecond3Stereo, portableParallelPairStereo};
constexpr FilterKernels kAvx2 = {fusedSectionRenamed, fusedLimitedSection, fusedFirstOrder, scaleAvx2,
    limitPortable, addAvx2, fusedSeriesLimitFirstLagged, fusedSeriesLimitInput, fusedSeriesLimitSecond3,
    fusedParallelPair, fusedFirstOrderPair, fusedSectionStereo, fusedSeriesLimitFirstStereoLagged,
    fusedSeriesLimitInputStereo, fusedSeriesLimitSecond3Stereo, fusedParallelPairStereo};

bool hasAvx2() noexcept
{
    const CpuSimd& cpu = cpuSimd();
    return cpu.avx2 && cpu.fma;
}
#endif

// The processor's best table (tests compare it with the portable one even
// when the environment asks for portable loops).
const FilterKernels& vectorisedTable() noexcept
{
#if ZORVIK_DSP_X86
    return hasAvx2() ? kAvx2 : kSse2;
#else
    return kPortable;
#endif
}

// What every filter uses unless a test switches: the vectorised table when
// the one processor-feature query allows SSE2 at all.
FilterKernelPath initialPath() noexcept
{
    return filterKernelsVectorised() && allowedSimd().sse2 ? FilterKernelPath::Vectorised
                                                           : FilterKernelPath::Portable;
}

std::atomic<const FilterKernels*> g_table{nullptr};

// Choose at program start; filterKernels() still chooses on first use should
// a filter run during another file's start-up.
const bool g_chosen = [] {
    g_table.store(&filterKernelsFor(initialPath()), std::memory_order_release);
    return true;
}();

// ---------------------------------------------------------------------------
// Voices in lanes: the four-pole series structure of four or eight voices,
// one voice per lane of a four-double vector (every table) or an eight-double
// one (the AVX-512 registers). Each lane runs the operations of sectionsLoop
// in their order (the limiter as selects instead of a branch: inside (-1, 1)
// it keeps the sum, beyond it gives limitSample's value), so every lane
// equals the single-voice loop of the same table bit for bit. The samples are
// interleaved into one buffer first (sample i of the voices side by side) and
// taken apart afterwards.

using detail::LaneVectors;
using detail::transposeEightRows;
typedef LaneVectors<4>::D V4d;
typedef LaneVectors<4>::F V4f;
typedef LaneVectors<4>::I V4i;
typedef LaneVectors<8>::D V8d;
typedef LaneVectors<8>::F V8f;
typedef LaneVectors<8>::I V8i;

#define ZORVIK_LANES_AVX512 __attribute__((target("avx2,fma,avx512f,avx512vl,avx512dq,avx512bw")))

struct PlainLanes {
    template <class V> static inline __attribute__((always_inline)) V mac(V f, V y, V t) { return t + f * y; }
};
struct FusedLanes {
    static inline __attribute__((always_inline)) V4d mac(V4d f, V4d y, V4d t)
    {
        return V4d{__builtin_fma(f[0], y[0], t[0]), __builtin_fma(f[1], y[1], t[1]),
            __builtin_fma(f[2], y[2], t[2]), __builtin_fma(f[3], y[3], t[3])};
    }
    // Eight lanes only run in the AVX-512 form, compiled with FMA on: the
    // compiler fuses the product and the sum into one multiply-add with one
    // rounding, as __builtin_fma does per lane above (lane by lane here it
    // would not keep the vector).
    static inline __attribute__((always_inline)) V8d mac(V8d f, V8d y, V8d t) { return t + f * y; }
};

template <class D> inline __attribute__((always_inline)) D limitLanes(D s, D slope)
{
    constexpr int N = static_cast<int>(sizeof(D) / sizeof(double));
    using F = typename LaneVectors<N>::F;
    using I = typename LaneVectors<N>::I;
    using L = typename LaneVectors<N>::L;
    const D magnitude = reinterpret_cast<D>(reinterpret_cast<L>(s) & 0x7fffffffffffffffLL);
    const L inside = magnitude < 1.0;
    const D t = 2.0 * s;
    const I bits = reinterpret_cast<I>(__builtin_convertvector(t, F));
    const L beyond = __builtin_convertvector((bits & 0x40000000) != 0, L);
    const L negative = __builtin_convertvector(bits < 0, L);
    const D two = negative ? D{} - 2.0 : D{} + 2.0;
    const D k = beyond ? two : t;
    const D limited = 0.5 * (k + slope * (t - k));
    return inside ? s : limited;
}

// Whether every lane's magnitude is below 1 (false for a NaN).
inline __attribute__((always_inline)) bool allInsideUnit(V4f v)
{
    const V4i inside = (reinterpret_cast<V4i>(v) & 0x7fffffff) < 0x3f800000;
#if ZORVIK_DSP_X86
    return _mm_movemask_ps(reinterpret_cast<__m128>(inside)) == 0xf;
#else
    return inside[0] && inside[1] && inside[2] && inside[3];
#endif
}
inline __attribute__((always_inline)) bool allInsideUnit(V8f v)
{
    // Eight lanes run only in the AVX-512 form: one test of the lanes at or
    // beyond 1.
    const V8i beyond = (reinterpret_cast<V8i>(v) & 0x7fffffff) > 0x3f7fffff;
#if ZORVIK_DSP_X86 && !defined(__clang__)
    // Clang checks a builtin's target against the function it is written
    // in, not the one it is inlined into: it takes the loop below.
    typedef long long V4q __attribute__((vector_size(32)));
    return __builtin_ia32_ptestz256(reinterpret_cast<V4q>(beyond), reinterpret_cast<V4q>(beyond)) != 0;
#else
    for (int l = 0; l < 8; ++l)
        if (beyond[l])
            return false;
    return true;
#endif
}

// Four rows of four floats transposed in place (rows a..d become columns).
inline __attribute__((always_inline)) void transpose4(V4f& a, V4f& b, V4f& c, V4f& d)
{
    const V4f ab0 = __builtin_shufflevector(a, b, 0, 4, 1, 5),
              ab1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const V4f cd0 = __builtin_shufflevector(c, d, 0, 4, 1, 5),
              cd1 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5);
    b = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
    c = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5);
    d = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
}

// Coefficient rows of the lanes that take none (read, never used).
alignas(64) constexpr float kNoCoefficients[16] = {};

template <class V, class T> inline __attribute__((always_inline)) V loadRow(const T* p)
{
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <class V> inline __attribute__((always_inline)) void storeRow(float* p, V v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

// Eight floats widened to doubles in one instruction where the loop runs
// in the zmm registers (the generic conversion takes two halves there).
template <class VD, class VF> inline __attribute__((always_inline)) VD widenLanes(VF v)
{
#if ZORVIK_DSP_X86 && !defined(__clang__)
    if constexpr (sizeof(VD) == 64)
        return __builtin_ia32_cvtps2pd512_mask(v, VD{}, 0xff, _MM_FROUND_CUR_DIRECTION);
#endif
    return __builtin_convertvector(v, VD);
}

template <class V> inline __attribute__((always_inline)) void storeWords(double* p, V v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

// A lane's length: its runs added up, at most the lanes' frames.
int laneLength(const SeriesLane& lane) noexcept
{
    int length = 0;
    for (int r = 0; r < lane.runs; ++r)
        length += lane.lengths[r];
    return std::min(length, kSeriesLanesFrames);
}

// One voice of the lanes run by the table's own loop, run by run, each run
// with the guard of VoiceFilter.h: what the lanes give a voice by definition.
// runDesign(r, copy, gain) sets run r's gain and returns its coefficients,
// gathered into copy where they do not lie together.
template <bool InputLimit, class RunDesign>
void guardedRuns(const SeriesLane& lane, int length, float slope, RunDesign runDesign) noexcept
{
    const FilterKernels& table = filterKernels();
    for (int r = 0, at = 0; r < lane.runs && at < length; at += lane.lengths[r++]) {
        const int count = std::min(lane.lengths[r], length - at);
        float copy[10];
        float gain;
        const float* c = runDesign(r, copy, gain);
        const bool ranAway = InputLimit ? table.seriesLimitInput(lane.io + at, count, c, lane.h, slope, gain)
                                        : table.seriesLimitFirst(lane.io + at, count, c, lane.h, slope, gain);
        if (ranAway) {
            for (int j = 0; j < count; ++j)
                lane.io[at + j] = 0.0f;
            for (int w = 0; w < 8; ++w)
                lane.h[w] = 0.0f;
        }
    }
}

template <bool InputLimit> void seriesRunsGuarded(const SeriesLane& lane, int length, float slope) noexcept
{
    guardedRuns<InputLimit>(lane, length, slope, [&](int r, float*, float& gain) {
        gain = lane.runGain(r);
        return lane.runCoefficients(r);
    });
}

// seriesRunsGuarded for a lane in step: its run coefficients gathered from
// the lane-major table.
void seriesRunsGuardedInStep(
    const SeriesLane& lane, int l, const SeriesLanesInStep& step, int length, float slope) noexcept
{
    guardedRuns<false>(lane, length, slope, [&](int r, float* c, float& gain) {
        for (int w = 0; w < 10; ++w)
            c[w] = step.coefficients[kSeriesLanes * (10 * r + w) + l];
        gain = step.gains[kSeriesLanes * r + l];
        return static_cast<const float*>(c);
    });
}

// seriesRunsGuarded for a phased lane: run r is design r - first of the
// lane-major table, where first is 1 when the lane goes on with its c and
// gain before its first switch.
void seriesRunsGuardedPhased(
    const SeriesLane& lane, int l, const SeriesLanesPhased& phased, int length, float slope) noexcept
{
    const int first = (phased.continues >> l & 1u) != 0 ? 1 : 0;
    guardedRuns<false>(lane, length, slope, [&](int r, float* c, float& gain) {
        if (r < first) {
            gain = lane.gain;
            return static_cast<const float*>(lane.c);
        }
        for (int w = 0; w < 10; ++w)
            c[w] = phased.coefficients[kSeriesLanes * (10 * (r - first) + w) + l];
        gain = phased.gains[kSeriesLanes * (r - first) + l];
        return static_cast<const float*>(c);
    });
}

// N lanes (four or eight). InputLimit: the limiter on the input instead of
// the first section's sum (the four-pole high-pass). It does not depend on
// the history, so it runs over the interleaved input before the recursion.
//
// The guard watches each lane over the whole call (the largest output
// magnitude, compared as integers so that a NaN counts as the largest):
// outputs never leave kRunawayLevel in a lane that does not run away, and a
// run that does leaves a non-finite or large output in the lane's watch. Such
// a lane (rare: a design that blew up, a spike) runs again from its saved
// history through seriesRunsGuarded, so the run edges carry no guard.
//
// InStep (eight lanes, all in use, the same runs): the coefficients come
// lane-major from step, one row a word, and the last run's words go back to
// step->live.
//
// Phased (eight lanes, all in use, one length): no lane ends a stretch; each
// section runs over the whole length in one pass, and at a sample where
// lanes switch (phased->switches) those lanes take their next design's rows
// by mask and their output words go through float, as at a run edge.
template <class M, int N, bool InputLimit, bool InStep = false, bool Phased = false>
inline __attribute__((always_inline)) void seriesLanesLoop(const SeriesLane* lanes, int count,
    float slopeValue, const SeriesLanesInStep* step = nullptr, const SeriesLanesPhased* phased = nullptr)
{
    static_assert(!InStep || (N == kSeriesLanes && !InputLimit));
    static_assert(!Phased || (N == kSeriesLanes && !InputLimit && !InStep));
    using VD = typename LaneVectors<N>::D;
    using VF = typename LaneVectors<N>::F;
    using VI = typename LaneVectors<N>::I;
    using VL = typename LaneVectors<N>::L;
    constexpr int kNever = 0x7fffffff;
    // Rounded up to whole rows of four samples; the rows past n stay unread.
    alignas(64) float buffer[N * (kSeriesLanesFrames + 4)];
    // Each lane's length (its runs added up); the loop runs to the longest.
    // A lane that ends early leaves the loop its history at its end and goes
    // on over silence; nothing of it is kept.
    // Lanes in step usually share one table of run lengths: summed once.
    int length[N] = {};
    int n = 0, shortest = kSeriesLanesFrames;
    for (int l = 0; l < count; ++l) {
        const bool shared
            = InStep && l > 0 && lanes[l].lengths == lanes[0].lengths && lanes[l].runs == lanes[0].runs;
        length[l] = shared ? length[0] : laneLength(lanes[l]);
        n = std::max(n, length[l]);
        shortest = std::min(shortest, length[l]);
    }
    // Sample i of lane l at buffer[N i + l], silence beyond a lane's end.
    // Four samples of four lanes at a time, one 4 x 4 transpose each.
    auto rowOf = [&](int l, int i) {
        V4f r{};
        if (i + 4 <= length[l])
            return loadRow<V4f>(lanes[l].io + i);
        for (int j = 0; j < 4 && i + j < length[l]; ++j)
            r[j] = lanes[l].io[i + j];
        return r;
    };
    // Eight lanes: eight samples at a time where every lane in use has them
    // (the lanes past count read as silence), one 8 x 8 transpose each.
    int whole = 0;
    if constexpr (N == 8) {
        // The running minimum above, not the array read back: its words
        // were just stored one by one.
        whole = std::min(n, shortest) & ~7;
        for (int i = 0; i < whole; i += 8) {
            V8f r[8];
            for (int l = 0; l < 8; ++l)
                r[l] = l < count ? loadRow<V8f>(lanes[l].io + i) : V8f{};
            transposeEightRows(r);
            for (int j = 0; j < 8; ++j)
                storeRow(buffer + N * (i + j), r[j]);
        }
    }
    for (int i = whole; i < n; i += 4) {
        for (int q = 0; q < N; q += 4) {
            V4f r[4];
            for (int l = 0; l < 4; ++l)
                r[l] = rowOf(q + l, i);
            transpose4(r[0], r[1], r[2], r[3]);
            for (int j = 0; j < 4; ++j)
                storeRow(buffer + N * (i + j) + q, r[j]);
        }
    }

    // Coefficients k (section A b1 b2 f1 f2 b0, then section B) and the
    // history words s (A x1 x2, B x1 x2, A y1 y2, B y1 y2) of every lane,
    // kept in registers across the run edges: a lane's words change by
    // whole-vector selects.
    VD k[10], s[8];
    VF g;
    if constexpr (InStep)
        g = VF{}; // set by the first take; the compiler cannot see that
    int run[N] = {}, edge[N];
    // The histories of lanes that end before the longest one.
    alignas(64) double words[8][N];
    for (int l = 0; l < N; ++l)
        edge[l] = kNever;
    VL laneIndex{};
    VI narrowIndex{};
    for (int l = 0; l < N; ++l) {
        laneIndex[l] = l;
        narrowIndex[l] = l;
    }
    auto laneWide = [&](int l) { return laneIndex == static_cast<std::int64_t>(l); };
    auto laneNarrow = [&](int l) { return narrowIndex == l; };
    // The lanes of a set of lane bits, as masks of both widths.
    auto setWide
        = [&](std::uint32_t set) { return ((VL{} + static_cast<std::int64_t>(set)) >> laneIndex & 1) != 0; };
    auto setNarrow = [&](std::uint32_t set) {
        return ((VI{} + static_cast<std::int32_t>(set)) >> narrowIndex & 1) != 0;
    };
    auto take = [&](int l) {
        const float* c = lanes[l].runCoefficients(run[l]);
        const VL wide = laneWide(l);
        for (int w = 0; w < 10; ++w)
            k[w] = wide ? VD{} + static_cast<double>(c[w]) : k[w];
        g = laneNarrow(l) ? VF{} + lanes[l].runGain(run[l]) : g;
    };
    // The current runs' coefficients of a set of lanes (all: every lane
    // is set, those outside the set to zero). Voices that started together
    // switch at the same samples; eight lanes then take their rows in two
    // 8 x 8 transposes (words 0-7, and 2-9 for the last two) instead of lane
    // by lane.
    auto takeLanes = [&](std::uint32_t set, bool all) __attribute__((always_inline))
    {
        if constexpr (InStep) {
            // Every lane switches here, or none does.
            if (set != 0) {
                const float* rows = step->coefficients + N * 10 * run[0];
                for (int w = 0; w < 10; ++w)
                    k[w] = widenLanes<VD>(loadRow<VF>(rows + N * w));
                g = loadRow<VF>(step->gains + N * run[0]);
            }
            return;
        }
        if constexpr (N == 8) {
            if (all || std::popcount(set) >= 3) {
                alignas(32) float gains[8];
                V8f r[8], t[8];
                for (int l = 0; l < 8; ++l) {
                    const bool in = (set >> l & 1u) != 0;
                    const float* c = in ? lanes[l].runCoefficients(run[l]) : kNoCoefficients;
                    r[l] = loadRow<V8f>(c);
                    t[l] = loadRow<V8f>(c + 2);
                    gains[l] = in ? lanes[l].runGain(run[l]) : 0.0f;
                }
                transposeEightRows(r);
                transposeEightRows(t);
                VD rows[10];
                for (int w = 0; w < 8; ++w)
                    rows[w] = widenLanes<VD>(r[w]);
                rows[8] = widenLanes<VD>(t[6]);
                rows[9] = widenLanes<VD>(t[7]);
                if (all) {
                    for (int w = 0; w < 10; ++w)
                        k[w] = rows[w];
                    g = loadRow<VF>(gains);
                    return;
                }
                const VL wide = setWide(set);
                for (int w = 0; w < 10; ++w)
                    k[w] = wide ? rows[w] : k[w];
                g = setNarrow(set) ? loadRow<VF>(gains) : g;
                return;
            }
        }
        if (all) {
            for (int w = 0; w < 10; ++w)
                k[w] = VD{};
            g = VF{};
        }
        for (int l = 0; l < count; ++l)
            if (set >> l & 1u)
                take(l);
    };
    std::uint32_t started = 0;
    for (int l = 0; l < count; ++l) {
        if (length[l] > 0) {
            // Phased lanes switch inside the passes: no stretch ends.
            if constexpr (!Phased)
                edge[l] = std::min(lanes[l].lengths[0], length[l]);
            started |= 1u << l;
        }
    }
    takeLanes(started, true);
    if constexpr (N == 8) {
        // The histories in one transpose (eight words a lane).
        V8f r[8];
        for (int l = 0; l < 8; ++l)
            r[l] = l < count ? loadRow<V8f>(lanes[l].h) : V8f{};
        transposeEightRows(r);
        for (int w = 0; w < 8; ++w)
            s[w] = widenLanes<VD>(r[w]);
    } else {
        for (int l = 0; l < N; ++l)
            for (int w = 0; w < 8; ++w)
                words[w][l] = l < count ? static_cast<double>(lanes[l].h[w]) : 0.0;
        for (int w = 0; w < 8; ++w)
            s[w] = loadRow<VD>(words[w]);
    }
    alignas(64) double ended[8][N];
    VI peak{};

    const VD guard = VD{} + kDenormalGuard;
    const VD slope = VD{} + static_cast<double>(slopeValue);
    if constexpr (InputLimit) {
        for (int j = 0; j < n; ++j) {
            const VF in = loadRow<VF>(buffer + N * j);
            if (__builtin_expect(!allInsideUnit(in), 0))
                storeRow(buffer + N * j,
                    __builtin_convertvector(limitLanes(__builtin_convertvector(in, VD), slope), VF));
        }
    }
    // Lanes in step share one edge: lane 0's, kept in a scalar (the lane
    // array would go through memory at every stretch).
    int stepEdge = InStep ? edge[0] : kNever;
    int i = 0;
    for (;;) {
        int end = n;
        if constexpr (InStep) {
            end = stepEdge < end ? stepEdge : end;
        } else {
            for (int l = 0; l < N; ++l)
                end = edge[l] < end ? edge[l] : end;
        }
        const int from = i;
        // Section A over the stretch, then section B: each pass's chain per
        // sample is short, so the processor overlaps more samples of the
        // feedback paths. Section B reads A's outputs as the float values it
        // would have taken from a register.
        {
            VD b1 = k[0], b2 = k[1], f1 = k[2], f2 = k[3], b0 = k[4];
            VD x1 = s[0], x2 = s[1], y1 = s[4], y2 = s[5];
            for (int j = from; j < end; ++j) {
                if constexpr (Phased) {
                    const std::uint32_t at = phased->switches[j % kSeriesLanesPeriod];
                    if (__builtin_expect(at != 0, 0)) {
                        const float* rows = phased->coefficients + N * 10 * (j / kSeriesLanesPeriod);
                        const VL wide = setWide(at);
                        b1 = wide ? widenLanes<VD>(loadRow<VF>(rows)) : b1;
                        b2 = wide ? widenLanes<VD>(loadRow<VF>(rows + N)) : b2;
                        f1 = wide ? widenLanes<VD>(loadRow<VF>(rows + 2 * N)) : f1;
                        f2 = wide ? widenLanes<VD>(loadRow<VF>(rows + 3 * N)) : f2;
                        b0 = wide ? widenLanes<VD>(loadRow<VF>(rows + 4 * N)) : b0;
                        y1 = wide ? widenLanes<VD>(__builtin_convertvector(y1, VF)) : y1;
                        y2 = wide ? widenLanes<VD>(__builtin_convertvector(y2, VF)) : y2;
                    }
                }
                const VD x = widenLanes<VD>(loadRow<VF>(buffer + N * j));
                const VD fir = M::mac(b2, x2, M::mac(b1, x1, M::mac(b0, x, guard)));
                VD ya = M::mac(f1, y1, M::mac(f2, y2, fir));
                VF fa = __builtin_convertvector(ya, VF);
                // The limiter changes nothing inside (-1, 1); the float test
                // below is never true for a sum outside (rounding is
                // monotonic).
                if (!InputLimit && __builtin_expect(!allInsideUnit(fa), 0)) {
                    ya = limitLanes(ya, slope);
                    fa = __builtin_convertvector(ya, VF);
                }
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = ya;
                storeRow(buffer + N * j, fa);
            }
            s[0] = x1;
            s[1] = x2;
            s[4] = y1;
            s[5] = y2;
            if constexpr (Phased) {
                k[0] = b1;
                k[1] = b2;
                k[2] = f1;
                k[3] = f2;
                k[4] = b0;
            }
        }
        {
            VD b1 = k[5], b2 = k[6], f1 = k[7], f2 = k[8], b0 = k[9];
            VD x1 = s[2], x2 = s[3], y1 = s[6], y2 = s[7];
            VF gain = g;
            VI top = peak;
            for (; i < end; ++i) {
                if constexpr (Phased) {
                    const std::uint32_t at = phased->switches[i % kSeriesLanesPeriod];
                    if (__builtin_expect(at != 0, 0)) {
                        const int design = i / kSeriesLanesPeriod;
                        const float* rows = phased->coefficients + N * (10 * design + 5);
                        const VL wide = setWide(at);
                        b1 = wide ? widenLanes<VD>(loadRow<VF>(rows)) : b1;
                        b2 = wide ? widenLanes<VD>(loadRow<VF>(rows + N)) : b2;
                        f1 = wide ? widenLanes<VD>(loadRow<VF>(rows + 2 * N)) : f1;
                        f2 = wide ? widenLanes<VD>(loadRow<VF>(rows + 3 * N)) : f2;
                        b0 = wide ? widenLanes<VD>(loadRow<VF>(rows + 4 * N)) : b0;
                        y1 = wide ? widenLanes<VD>(__builtin_convertvector(y1, VF)) : y1;
                        y2 = wide ? widenLanes<VD>(__builtin_convertvector(y2, VF)) : y2;
                        gain = setNarrow(at) ? loadRow<VF>(phased->gains + N * design) : gain;
                    }
                }
                VD x = widenLanes<VD>(loadRow<VF>(buffer + N * i));
                // Kept as widened (eight lanes, one AVX-512 register): left
                // to itself GCC widens the row again for each of its uses
                // (the products and the history), a conversion where a
                // register move would do. Clang checks the operand against
                // this template's own target, which has no 512-bit
                // registers, and refuses it.
#if !defined(__clang__)
                if constexpr (N == 8)
                    asm("" : "+v"(x));
#endif
                const VD fir = M::mac(b2, x2, M::mac(b1, x1, M::mac(b0, x, guard)));
                const VD y = M::mac(f1, y1, M::mac(f2, y2, fir));
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = y;
                const VF out = __builtin_convertvector(y, VF) * gain;
                storeRow(buffer + N * i, out);
                // The watch: beside the recursion, never on it.
                const VI a = reinterpret_cast<VI>(out) & 0x7fffffff;
                top = a > top ? a : top;
            }
            s[2] = x1;
            s[3] = x2;
            s[6] = y1;
            s[7] = y2;
            peak = top;
            if constexpr (Phased) {
                k[5] = b1;
                k[6] = b2;
                k[7] = f1;
                k[8] = f2;
                k[9] = b0;
                g = gain;
            }
        }
        if (i >= n)
            break;
        if constexpr (InStep) {
            // Every lane's run ends here; the output words go through
            // float, as below.
            for (int w = 4; w < 8; ++w)
                s[w] = widenLanes<VD>(__builtin_convertvector(s[w], VF));
            if (i < length[0] && ++run[0] < lanes[0].runs) {
                stepEdge = std::min(i + lanes[0].lengths[run[0]], length[0]);
                takeLanes(~0u, false);
            } else {
                stepEdge = kNever;
            }
            continue;
        }
        std::uint32_t at = 0;
        for (int l = 0; l < count; ++l)
            at |= edge[l] == i ? 1u << l : 0u;
        // The output words through float, as the history between two calls
        // keeps them.
        const VL wide = setWide(at);
        for (int w = 4; w < 8; ++w)
            s[w] = wide ? widenLanes<VD>(__builtin_convertvector(s[w], VF)) : s[w];
        std::uint32_t next = 0, done = 0;
        for (int l = 0; l < count; ++l) {
            if (!(at >> l & 1u))
                continue;
            if (i < length[l] && ++run[l] < lanes[l].runs) {
                edge[l] = std::min(i + lanes[l].lengths[run[l]], length[l]);
                next |= 1u << l;
            } else {
                edge[l] = kNever;
                done |= 1u << l;
            }
        }
        takeLanes(next, false);
        if (done != 0) {
            for (int w = 0; w < 8; ++w)
                storeWords(ended[w], s[w]);
            for (int l = 0; l < count; ++l)
                if (done >> l & 1u)
                    for (int w = 0; w < 8; ++w)
                        words[w][l] = ended[w][l];
        }
    }
    // The lanes that ran to the end keep the final words; the output words
    // of a lane's last run go through float here.
    std::uint32_t redo = 0;
    for (int l = 0; l < count; ++l)
        if (static_cast<std::uint32_t>(peak[l]) > std::bit_cast<std::uint32_t>(kRunawayLevel))
            redo |= 1u << l;
    V8f last[8];
    if constexpr (N == 8) {
        for (int w = 0; w < 8; ++w)
            last[w] = __builtin_convertvector(s[w], V8f);
        transposeEightRows(last);
    } else {
        for (int w = 0; w < 8; ++w)
            storeWords(ended[w], s[w]);
    }
    for (int l = 0; l < count; ++l) {
        // A lane without samples keeps its history as it was.
        if ((redo >> l & 1u) || length[l] == 0)
            continue;
        // Lanes in step all end at n.
        if (!InStep && length[l] != n) {
            for (int w = 0; w < 8; ++w)
                lanes[l].h[w] = static_cast<float>(words[w][l]);
        } else if constexpr (N == 8) {
            storeRow(lanes[l].h, last[l]);
        } else {
            for (int w = 0; w < 8; ++w)
                lanes[l].h[w] = static_cast<float>(ended[w][l]);
        }
    }

    if constexpr (InStep) {
        // The last run's words, narrowed back (they were widened from
        // floats), as rows 0-7 and 2-9 of each lane.
        V8f low[8], high[8];
        for (int w = 0; w < 8; ++w) {
            low[w] = __builtin_convertvector(k[w], V8f);
            high[w] = __builtin_convertvector(k[w + 2], V8f);
        }
        transposeEightRows(low);
        transposeEightRows(high);
        // The pointers first: the stores could reach the table they are in.
        float* live[N];
        for (int l = 0; l < N; ++l)
            live[l] = step->live[l];
        for (int l = 0; l < N; ++l) {
            storeRow(live[l], low[l]);
            storeRow(live[l] + 2, high[l]);
        }
    }

    if constexpr (N == 8) {
        // The lanes' output pointers, read once (a store could reach the
        // lanes as far as the compiler knows).
        float* outputs[N];
        for (int l = 0; l < count; ++l)
            outputs[l] = lanes[l].io;
        for (i = 0; i < whole; i += 8) {
            V8f r[8];
            for (int j = 0; j < 8; ++j)
                r[j] = loadRow<V8f>(buffer + N * (i + j));
            transposeEightRows(r);
            if (redo == 0 && count == N) {
                for (int l = 0; l < N; ++l)
                    storeRow(outputs[l] + i, r[l]);
                continue;
            }
            for (int l = 0; l < count; ++l)
                if (!(redo & (1u << l)))
                    storeRow(lanes[l].io + i, r[l]);
        }
    }
    for (i = whole; i < n; i += 4) {
        for (int q = 0; q < count; q += 4) {
            V4f r[4];
            for (int j = 0; j < 4; ++j)
                r[j] = loadRow<V4f>(buffer + N * (i + j) + q);
            transpose4(r[0], r[1], r[2], r[3]);
            for (int l = q; l < count && l < q + 4; ++l) {
                if (redo & (1u << l))
                    continue;
                if (i + 4 <= length[l]) {
                    storeRow(lanes[l].io + i, r[l - q]);
                    continue;
                }
                for (int j = 0; j < 4 && i + j < length[l]; ++j)
                    lanes[l].io[i + j] = r[l - q][j];
            }
        }
    }
    for (int l = 0; redo != 0; ++l, redo >>= 1) {
        if (redo & 1u) {
            if constexpr (InStep)
                seriesRunsGuardedInStep(lanes[l], l, *step, length[l], slopeValue);
            else if constexpr (Phased)
                seriesRunsGuardedPhased(lanes[l], l, *phased, length[l], slopeValue);
            else
                seriesRunsGuarded<InputLimit>(lanes[l], length[l], slopeValue);
        }
    }
}

template <bool InputLimit> void portableSeriesLanes(const SeriesLane* lanes, int count, float slope)
{
    seriesLanesLoop<PlainLanes, 4, InputLimit>(lanes, count, slope);
}

#if ZORVIK_DSP_X86
template <bool InputLimit>
__attribute__((target("avx2,fma"))) void fusedSeriesLanes(const SeriesLane* lanes, int count, float slope)
{
    seriesLanesLoop<FusedLanes, 4, InputLimit>(lanes, count, slope);
}

// The same loop compiled for AVX-512VL: the four-double vectors stay ymm,
// but the loop's 21 live vectors (coefficients, history, guard, slope and
// gain) fit the 32 registers, where 16 make it spill. FMA is on in both
// forms, so the compiler contracts the same products and sums (the
// limiter's, as in the per-voice loops of this table) and every lane equals
// the AVX2 form bit for bit.
template <bool InputLimit>
ZORVIK_LANES_AVX512 void wideFusedSeriesLanes(const SeriesLane* lanes, int count, float slope)
{
    seriesLanesLoop<FusedLanes, 4, InputLimit>(lanes, count, slope);
}

// Eight voices in the zmm registers: the same operations per lane, twice the
// voices per instruction.
template <bool InputLimit>
ZORVIK_LANES_AVX512 void zmmFusedSeriesLanes(const SeriesLane* lanes, int count, float slope)
{
    seriesLanesLoop<FusedLanes, 8, InputLimit>(lanes, count, slope);
}

// Eight voices in step, their designs lane-major.
ZORVIK_LANES_AVX512 void zmmFusedSeriesLanesInStep(
    const SeriesLane* lanes, const SeriesLanesInStep& step, float slope)
{
    seriesLanesLoop<FusedLanes, 8, false, true>(lanes, kSeriesLanes, slope, &step);
}

// Eight voices of one length switching at their own samples.
ZORVIK_LANES_AVX512 void zmmFusedSeriesLanesPhased(
    const SeriesLane* lanes, const SeriesLanesPhased& phased, float slope)
{
    seriesLanesLoop<FusedLanes, 8, false, false, true>(lanes, kSeriesLanes, slope, nullptr, &phased);
}

// Read at program start, so the audio thread never meets a first-use guard
// (a filter run during another file's start-up takes the AVX2 form).
const bool g_cpuAvx512 = allowedSimd().avx512;
#endif

#undef ZORVIK_LANES_AVX512

/// Up to kSeriesLanes voices through the lane loop of the table in use: eight
/// at once in the AVX-512 registers, four at a time elsewhere (and where four
/// or fewer come, which the ymm form runs at half the width).
template <bool InputLimit> void seriesLanes(const SeriesLane* lanes, int count, float slope) noexcept
{
    count = std::min(count, kSeriesLanes);
#if ZORVIK_DSP_X86
    if (&filterKernels() == &kAvx2) {
        if (laneKernelsAvx512()) {
            if (count > 4)
                zmmFusedSeriesLanes<InputLimit>(lanes, count, slope);
            else if (count > 0)
                wideFusedSeriesLanes<InputLimit>(lanes, count, slope);
            return;
        }
        for (int l = 0; l < count; l += 4)
            fusedSeriesLanes<InputLimit>(lanes + l, std::min(4, count - l), slope);
        return;
    }
#endif
    for (int l = 0; l < count; l += 4)
        portableSeriesLanes<InputLimit>(lanes + l, std::min(4, count - l), slope);
}

std::atomic<bool> g_laneAvx512Allowed{true};

} // namespace

bool laneKernelsAvx512() noexcept
{
#if ZORVIK_DSP_X86
    return g_cpuAvx512 && g_laneAvx512Allowed.load(std::memory_order_relaxed) && &filterKernels() == &kAvx2;
#else
    return false;
#endif
}

void allowLaneKernelsAvx512(bool allow) noexcept
{
    g_laneAvx512Allowed.store(allow, std::memory_order_relaxed);
}

bool seriesLimitFirstRuns(float* io, const int* lengths, int runs, const float* c, const float* gains,
    float* h, float slope) noexcept
{
    const FilterKernels& table = filterKernels();
#if ZORVIK_DSP_X86
    if (&table == &kAvx2)
        return fusedSeriesLimitFirstRuns(io, lengths, runs, c, gains, h, slope);
#endif
    bool ranAway = false;
    for (int k = 0, pos = 0; k < runs; pos += lengths[k++])
        ranAway |= table.seriesLimitFirst(io + pos, lengths[k], c + 10 * k, h, slope, gains[k]);
    return ranAway;
}

void seriesLimitFirstLanes(const SeriesLane* lanes, int count, float slope) noexcept
{
    seriesLanes<false>(lanes, count, slope);
}

void seriesLimitInputLanes(const SeriesLane* lanes, int count, float slope) noexcept
{
    seriesLanes<true>(lanes, count, slope);
}

void seriesLimitFirstLanesInStep(const SeriesLane* lanes, const SeriesLanesInStep& step, float slope) noexcept
{
#if ZORVIK_DSP_X86
    if (laneKernelsAvx512()) {
        zmmFusedSeriesLanesInStep(lanes, step, slope);
        return;
    }
#endif
    // Lane by lane through the table's own loop: each run of a lane is one
    // call of it, with the guard, as the lanes give it.
    for (int l = 0; l < kSeriesLanes; ++l) {
        seriesRunsGuardedInStep(lanes[l], l, step, laneLength(lanes[l]), slope);
        const int last = lanes[l].runs - 1;
        if (last >= 0)
            for (int w = 0; w < 10; ++w)
                step.live[l][w] = step.coefficients[kSeriesLanes * (10 * last + w) + l];
    }
}

void seriesLimitFirstLanesPhased(
    const SeriesLane* lanes, const SeriesLanesPhased& phased, float slope) noexcept
{
#if ZORVIK_DSP_X86
    if (laneKernelsAvx512()) {
        zmmFusedSeriesLanesPhased(lanes, phased, slope);
        return;
    }
#endif
    for (int l = 0; l < kSeriesLanes; ++l)
        seriesRunsGuardedPhased(lanes[l], l, phased, laneLength(lanes[l]), slope);
}

double softLimit(double s, float slope) noexcept
{
    return limitSample(s, slope);
}

bool filterKernelsVectorised() noexcept
{
#if ZORVIK_DSP_X86
    return true;
#else
    return false;
#endif
}

const char* filterKernelIsa() noexcept
{
#if ZORVIK_DSP_X86
    return &vectorisedTable() == &kAvx2 ? "avx2+fma" : "sse2";
#else
    return "none";
#endif
}

const FilterKernels& filterKernelsFor(FilterKernelPath path) noexcept
{
    return path == FilterKernelPath::Vectorised ? vectorisedTable() : kPortable;
}

const FilterKernels& filterKernels() noexcept
{
    const FilterKernels* t = g_table.load(std::memory_order_acquire);
    if (!t) {
        t = &filterKernelsFor(initialPath());
        g_table.store(t, std::memory_order_release);
    }
    return *t;
}

FilterKernelPath filterKernelPath() noexcept
{
    return &filterKernels() == &kPortable ? FilterKernelPath::Portable : FilterKernelPath::Vectorised;
}

void setFilterKernelPath(FilterKernelPath path) noexcept
{
    g_table.store(&filterKernelsFor(path), std::memory_order_release);
}

} // namespace zorvik
