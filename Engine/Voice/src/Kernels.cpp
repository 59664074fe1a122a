// Interpolation and mixing kernels: portable, SSE2 and (the interpolation
// only) AVX2 and AVX-512.
//
// Positions run in double within a call and are read as floats: at a
// constant rate the position of output frame k is float(start + k * rate);
// with a per-frame rate the steps are summed in double (the SSE2 path sums
// four at a time, which differs from the frame-by-frame sum only in double
// rounding). Both paths therefore read the same windows, and a call never
// collects the rounding of a float running sum.
#include "Engine/Voice/InterpolationKernels.h"
#include "Engine/Voice/SampleWords.h"

#include "gp/CpuDispatch.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>
#define ZORVIK_RENDER_SSE2 1
#endif

namespace zorvik::render {
namespace {

// ---- portable ---------------------------------------------------------------

inline double nonNegative(double step) noexcept
{
    return step > 0.0 ? step : 0.0; // also for NaN
}

/// Frames k .. frames - 1 at a constant rate: frame k at float(start + k x step).
/// Returns the position of the next frame; k ends at the first frame not produced.
template <class W, bool B>
float cubicFrom(float* out, const std::uint8_t* origin, double start, double step, std::int32_t& k,
    std::int32_t frames, std::int32_t bound) noexcept
{
    float r = static_cast<float>(start + static_cast<double>(k) * step);
    while (k < frames) {
        const auto i = static_cast<std::int32_t>(r);
        if (i >= bound)
            break;
        out[k] = interpolateAt<W, B>(origin, i, r - static_cast<float>(i));
        ++k;
        r = static_cast<float>(start + static_cast<double>(k) * step);
    }
    return r;
}

/// Frames k .. frames - 1, the step after frame k being rate x factors[k], summed in `at`.
template <class W, bool B>
float pitchedFrom(float* out, const float* factors, const std::uint8_t* origin, double& at, double rate,
    std::int32_t& k, std::int32_t frames, std::int32_t bound) noexcept
{
    float r = static_cast<float>(at);
    while (k < frames) {
        const auto i = static_cast<std::int32_t>(r);
        if (i >= bound)
            break;
        out[k] = interpolateAt<W, B>(origin, i, r - static_cast<float>(i));
        at += nonNegative(rate * static_cast<double>(factors[k]));
        r = static_cast<float>(at);
        ++k;
    }
    return r;
}

template <class W, bool B>
KernelRun cubicPortable(float* out, const std::uint8_t* origin, float position, float rate,
    std::int32_t frames, std::int32_t bound) noexcept
{
    std::int32_t k = 0;
    const float next = cubicFrom<W, B>(
        out, origin, static_cast<double>(position), nonNegative(static_cast<double>(rate)), k, frames, bound);
    return {next, frames - k};
}

template <class W, bool B>
KernelRun pitchedPortable(float* out, const float* factors, const std::uint8_t* origin, float position,
    float rate, std::int32_t frames, std::int32_t bound) noexcept
{
    double at = static_cast<double>(position);
    std::int32_t k = 0;
    const float next
        = pitchedFrom<W, B>(out, factors, origin, at, static_cast<double>(rate), k, frames, bound);
    return {next, frames - k};
}

template <class W, bool B>
CopyRun copyPortable(float* out, const std::uint8_t* origin, std::int32_t position, std::int32_t frames,
    std::int32_t bound) noexcept
{
    const std::int32_t n = std::max(0, std::min(frames, bound - position));
    const std::int32_t first = position - 1;
    for (std::int32_t k = 0; k < n; ++k)
        out[k] = frameAt<W, B>(origin, first + k);
    return {position + n, frames - n};
}

// ---- SSE2 ---------------------------------------------------------------------

#if ZORVIK_RENDER_SSE2

/// (f[i-2], f[i-1], f[i], f[i+1]).
template <class W, bool B> inline __m128 window(const std::uint8_t* origin, std::int32_t i) noexcept
{
    return _mm_setr_ps(frameAt<W, B>(origin, i - 2), frameAt<W, B>(origin, i - 1), frameAt<W, B>(origin, i),
        frameAt<W, B>(origin, i + 1));
}

template <> inline __m128 window<FloatWords, false>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    return _mm_loadu_ps(reinterpret_cast<const float*>(origin) + i - 2);
}

template <> inline __m128 window<FloatWords, true>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(origin) - i - 1);
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

inline __m128 widen16(__m128i words) noexcept
{
    const __m128i wide = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
    return _mm_mul_ps(_mm_cvtepi32_ps(wide), _mm_set1_ps(Int16Words::kScale));
}

template <> inline __m128 window<Int16Words, false>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    return widen16(_mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(reinterpret_cast<const std::int16_t*>(origin) + i - 2)));
}

template <> inline __m128 window<Int16Words, true>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    const __m128 v = widen16(_mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(reinterpret_cast<const std::int16_t*>(origin) - i - 1)));
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

/// Four packed 24-bit words: each read as the 32-bit word that ends with it
/// (one byte of the word before, which the guard frames always provide) and
/// shifted down with its sign.
inline __m128 widen24(
    const std::uint8_t* w0, const std::uint8_t* w1, const std::uint8_t* w2, const std::uint8_t* w3) noexcept
{
    std::int32_t v[4];
    std::memcpy(&v[0], w0 - 1, 4);
    std::memcpy(&v[1], w1 - 1, 4);
    std::memcpy(&v[2], w2 - 1, 4);
    std::memcpy(&v[3], w3 - 1, 4);
    const __m128i words = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), 8);
    return _mm_mul_ps(_mm_cvtepi32_ps(words), _mm_set1_ps(Int24Words::kScale));
}

template <> inline __m128 window<Int24Words, false>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    const std::uint8_t* p = origin + 3 * (static_cast<std::ptrdiff_t>(i) - 2);
    return widen24(p, p + 3, p + 6, p + 9);
}

template <> inline __m128 window<Int24Words, true>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    const std::uint8_t* p = origin - 3 * (static_cast<std::ptrdiff_t>(i) - 2);
    return widen24(p, p - 3, p - 6, p - 9);
}

/// The cubic of four windows at four fractions, in the operation order of cubic().
inline __m128 cubic4(__m128 w0, __m128 w1, __m128 w2, __m128 w3, __m128 x) noexcept
{
    _MM_TRANSPOSE4_PS(w0, w1, w2, w3); // w0 = y-1, w1 = y0, w2 = y1, w3 = y2
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 t1 = _mm_add_ps(x, one);
    const __m128 t2 = x;
    const __m128 t3 = _mm_sub_ps(x, one);
    const __m128 t4 = _mm_sub_ps(x, _mm_set1_ps(2.0f));
    const __m128 a = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(w3, t1), t2), t3);
    const __m128 b = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(w0, t2), t3), t4);
    const __m128 c = _mm_mul_ps(_mm_mul_ps(w1, t1), t3);
    const __m128 d = _mm_mul_ps(_mm_mul_ps(w2, t1), t2);
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(a, b), _mm_set1_ps(1.0f / 6.0f)),
        _mm_mul_ps(_mm_mul_ps(t4, _mm_sub_ps(c, d)), _mm_set1_ps(0.5f)));
}

template <class W, bool B> inline __m128 value4(const std::uint8_t* origin, __m128 r) noexcept
{
    const __m128i i = _mm_cvttps_epi32(r);
    alignas(16) std::int32_t idx[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(idx), i);
    return cubic4(window<W, B>(origin, idx[0]), window<W, B>(origin, idx[1]), window<W, B>(origin, idx[2]),
        window<W, B>(origin, idx[3]), _mm_sub_ps(r, _mm_cvtepi32_ps(i)));
}

template <class W, bool B>
KernelRun cubicSse2(float* out, const std::uint8_t* origin, float position, float rate, std::int32_t frames,
    std::int32_t bound) noexcept
{
    const double start = static_cast<double>(position);
    const double step = nonNegative(static_cast<double>(rate));
    std::int32_t k = 0;
    // Positions k .. k + 3 in double, rounded to float as the portable path does.
    const __m128d startV = _mm_set1_pd(start);
    const __m128d stepV = _mm_set1_pd(step);
    while (frames - k >= 4) {
        const double kd = static_cast<double>(k);
        const __m128d lo = _mm_add_pd(startV, _mm_mul_pd(_mm_set_pd(kd + 1.0, kd), stepV));
        const __m128d hi = _mm_add_pd(startV, _mm_mul_pd(_mm_set_pd(kd + 3.0, kd + 2.0), stepV));
        const __m128 r = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
        // Positions never fall, so the fourth lane decides for all four.
        if (static_cast<std::int32_t>(_mm_cvtss_f32(_mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 3, 3, 3)))) >= bound)
            break;
        _mm_storeu_ps(out + k, value4<W, B>(origin, r));
        k += 4;
    }
    const float next = cubicFrom<W, B>(out, origin, start, step, k, frames, bound);
    return {next, frames - k};
}

template <class W, bool B>
KernelRun pitchedSse2(float* out, const float* factors, const std::uint8_t* origin, float position,
    float rate, std::int32_t frames, std::int32_t bound) noexcept
{
    double at = static_cast<double>(position);
    std::int32_t k = 0;
    const __m128d rateV = _mm_set1_pd(static_cast<double>(rate));
    const __m128d zero = _mm_setzero_pd();
    while (frames - k >= 4) {
        // Steps of the four frames in double, their running sums, and the four positions.
        const __m128 f = _mm_loadu_ps(factors + k);
        const __m128d s01 = _mm_max_pd(_mm_mul_pd(_mm_cvtps_pd(f), rateV), zero);
        const __m128d s23 = _mm_max_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), rateV), zero);
        const __m128d p01 = _mm_add_pd(s01, _mm_unpacklo_pd(zero, s01)); // s0, s0+s1
        const __m128d p23 = _mm_add_pd(_mm_add_pd(s23, _mm_unpacklo_pd(zero, s23)), // s2, s2+s3
            _mm_unpackhi_pd(p01, p01)); // + s0+s1
        const __m128d atV = _mm_set1_pd(at);
        const __m128d r01 = _mm_add_pd(atV, _mm_unpacklo_pd(zero, p01)); // at, at+s0
        const __m128d r23 = _mm_add_pd(atV, _mm_shuffle_pd(p01, p23, 1)); // at+s0+s1, at+s0+s1+s2
        const __m128 r = _mm_movelh_ps(_mm_cvtpd_ps(r01), _mm_cvtpd_ps(r23));
        if (static_cast<std::int32_t>(_mm_cvtss_f32(_mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 3, 3, 3)))) >= bound)
            break;
        _mm_storeu_ps(out + k, value4<W, B>(origin, r));
        at += _mm_cvtsd_f64(_mm_unpackhi_pd(p23, p23));
        k += 4;
    }
    const float next
        = pitchedFrom<W, B>(out, factors, origin, at, static_cast<double>(rate), k, frames, bound);
    return {next, frames - k};
}

template <class W, bool B>
CopyRun copySse2(float* out, const std::uint8_t* origin, std::int32_t position, std::int32_t frames,
    std::int32_t bound) noexcept
{
    const std::int32_t n = std::max(0, std::min(frames, bound - position));
    const std::int32_t first = position - 1;
    std::int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        // window(i) holds frames i-2 .. i+1: frames first+k .. first+k+3 at i = first+k+2.
        _mm_storeu_ps(out + k, window<W, B>(origin, first + k + 2));
    }
    for (; k < n; ++k)
        out[k] = frameAt<W, B>(origin, first + k);
    return {position + n, frames - n};
}

// ---- AVX2 -----------------------------------------------------------------------
//
// Eight frames per step: the positions as on the SSE2 path (in double, the
// pitched steps summed four at a time in the same order), each frame's window
// fetched with one unaligned load (24-bit words spread by one byte shuffle),
// and the cubic of cubic4 in the same operation order. No fused multiply-add,
// so every value equals the SSE2 path's bit for bit.

#define ZORVIK_RENDER_AVX2 __attribute__((target("avx2")))

/// The window of frame i (as window()). 24-bit words: the twelve bytes of
/// the four words and the byte before them (the bytes the SSE2 path reads),
/// by two 8-byte loads and one shuffle that puts each word into the top
/// three bytes of its lane; shifted down with its sign.
template <class W, bool B>
ZORVIK_RENDER_AVX2 inline __m128 windowAvx2(const std::uint8_t* origin, std::int32_t i) noexcept
{
    if constexpr (std::is_same_v<W, Int24Words>) {
        const std::ptrdiff_t first = 3 * (static_cast<std::ptrdiff_t>(i) - 2);
        // Bytes 0..7 of the pair are low - 1 .. low + 6, bytes 8..15 are low + 4 .. low + 11.
        const std::uint8_t* low = B ? origin - first - 9 : origin + first;
        const __m128i bytes = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(low - 1)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(low + 4)));
        const __m128i spread = B ? _mm_setr_epi8(-1, 13, 14, 15, -1, 10, 11, 12, -1, 4, 5, 6, -1, 1, 2, 3)
                                 : _mm_setr_epi8(-1, 1, 2, 3, -1, 4, 5, 6, -1, 10, 11, 12, -1, 13, 14, 15);
        const __m128i words = _mm_srai_epi32(_mm_shuffle_epi8(bytes, spread), 8);
        return _mm_mul_ps(_mm_cvtepi32_ps(words), _mm_set1_ps(Int24Words::kScale));
    } else {
        return window<W, B>(origin, i);
    }
}

/// The cubic of eight frames from their windows w[0..7] at fractions x, in
/// the operation order of cubic4.
ZORVIK_RENDER_AVX2 inline __m256 cubic8(const __m128* w, __m256 x) noexcept
{
    // Frame k's window in lane k % 4 of a (k / 4 selects the half), transposed to one vector per tap.
    const __m256 a0 = _mm256_set_m128(w[4], w[0]);
    const __m256 a1 = _mm256_set_m128(w[5], w[1]);
    const __m256 a2 = _mm256_set_m128(w[6], w[2]);
    const __m256 a3 = _mm256_set_m128(w[7], w[3]);
    const __m256 t0 = _mm256_unpacklo_ps(a0, a1);
    const __m256 t1 = _mm256_unpacklo_ps(a2, a3);
    const __m256 t2 = _mm256_unpackhi_ps(a0, a1);
    const __m256 t3 = _mm256_unpackhi_ps(a2, a3);
    const __m256 ym1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 y0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 y1 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 y2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 t1x = _mm256_add_ps(x, one);
    const __m256 t2x = x;
    const __m256 t3x = _mm256_sub_ps(x, one);
    const __m256 t4x = _mm256_sub_ps(x, _mm256_set1_ps(2.0f));
    const __m256 a = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(y2, t1x), t2x), t3x);
    const __m256 b = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(ym1, t2x), t3x), t4x);
    const __m256 c = _mm256_mul_ps(_mm256_mul_ps(y0, t1x), t3x);
    const __m256 d = _mm256_mul_ps(_mm256_mul_ps(y1, t1x), t2x);
    return _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(a, b), _mm256_set1_ps(1.0f / 6.0f)),
        _mm256_mul_ps(_mm256_mul_ps(t4x, _mm256_sub_ps(c, d)), _mm256_set1_ps(0.5f)));
}

template <class W, bool B>
ZORVIK_RENDER_AVX2 inline __m256 value8(const std::uint8_t* origin, __m256 r) noexcept
{
    const __m256i i = _mm256_cvttps_epi32(r);
    alignas(32) std::int32_t idx[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(idx), i);
    __m128 w[8];
    for (int k = 0; k < 8; ++k)
        w[k] = windowAvx2<W, B>(origin, idx[k]);
    return cubic8(w, _mm256_sub_ps(r, _mm256_cvtepi32_ps(i)));
}

/// value8 with the windows read from frames decoded once: run[n] holds frame first + n.
ZORVIK_RENDER_AVX2 inline __m256 value8Decoded(const float* run, std::int32_t first, __m256 r) noexcept
{
    const __m256i i = _mm256_cvttps_epi32(r);
    alignas(32) std::int32_t idx[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(idx), i);
    __m128 w[8];
    for (int k = 0; k < 8; ++k)
        w[k] = _mm_loadu_ps(run + (idx[k] - 2 - first));
    return cubic8(w, _mm256_sub_ps(r, _mm256_cvtepi32_ps(i)));
}

/// True when lane 7 (the furthest position: positions never fall) reaches the bound.
ZORVIK_RENDER_AVX2 inline bool lastReaches(__m256 r, std::int32_t bound) noexcept
{
    const __m128 high = _mm256_extractf128_ps(r, 1);
    return static_cast<std::int32_t>(_mm_cvtss_f32(_mm_shuffle_ps(high, high, _MM_SHUFFLE(3, 3, 3, 3))))
        >= bound;
}

/// Positions of frames k .. k + 7 at a constant rate (as cubicSse2 rounds them).
ZORVIK_RENDER_AVX2 inline __m256 positions8(__m256d start, __m256d step, std::int32_t k) noexcept
{
    const __m256d kd = _mm256_set1_pd(static_cast<double>(k));
    const __m256d low = _mm256_add_pd(kd, _mm256_setr_pd(0.0, 1.0, 2.0, 3.0));
    const __m256d high = _mm256_add_pd(kd, _mm256_setr_pd(4.0, 5.0, 6.0, 7.0));
    return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_add_pd(start, _mm256_mul_pd(high, step))),
        _mm256_cvtpd_ps(_mm256_add_pd(start, _mm256_mul_pd(low, step))));
}

/// Frames a decoded run holds: 64 output frames at rates up to about 3.9.
constexpr std::int32_t kDecodedRunFrames = 256;

/// Up to eight groups of eight positions whose windows lie in one decoded
/// run of frames first .. last.
struct DecodedGroups {
    __m256 r[8];
    int count = 0;
    std::int32_t first = 0;
    std::int32_t last = 0;

    /// Takes group g when the run can hold its windows as well.
    ZORVIK_RENDER_AVX2 bool add(__m256 g) noexcept
    {
        const auto low = static_cast<std::int32_t>(_mm256_cvtss_f32(g));
        const __m128 high = _mm256_extractf128_ps(g, 1);
        const auto top
            = static_cast<std::int32_t>(_mm_cvtss_f32(_mm_shuffle_ps(high, high, _MM_SHUFFLE(3, 3, 3, 3))));
        const std::int32_t from = count == 0 ? low - 2 : first;
        if (top + 1 - from >= kDecodedRunFrames)
            return false;
        first = from;
        last = top + 1;
        r[count++] = g;
        return true;
    }
};

/// Decodes the groups' frames (integer words read forward) once into `run`
/// and writes the groups' 8 x count values to out: the conversion of
/// windowAvx2, so the values of value8. Frames up to `bound` may be read
/// (the window of the last position a kernel may reach ends there).
template <class W>
ZORVIK_RENDER_AVX2 inline void renderDecoded(const DecodedGroups& groups, const std::uint8_t* origin,
    float* run, float* out, std::int32_t bound) noexcept
{
    const std::int32_t count = groups.last - groups.first + 1;
    std::int32_t n = 0;
    for (; n + 4 <= count; n += 4) // window(i) holds frames i - 2 .. i + 1
        _mm_store_ps(run + n, windowAvx2<W, false>(origin, groups.first + n + 2));
    // The last one to three frames: one more window where its frames past
    // the run may be read (the run has room for them), else frame by frame.
    if (n < count && groups.first + n + 3 <= bound)
        _mm_store_ps(run + n, windowAvx2<W, false>(origin, groups.first + n + 2));
    else
        for (; n < count; ++n)
            run[n] = frameAt<W, false>(origin, groups.first + n);
    for (int g = 0; g < groups.count; ++g)
        _mm256_storeu_ps(out + 8 * g, value8Decoded(run, groups.first, groups.r[g]));
}

template <class W, bool B>
ZORVIK_RENDER_AVX2 KernelRun cubicAvx2(float* out, const std::uint8_t* origin, float position, float rate,
    std::int32_t frames, std::int32_t bound) noexcept
{
    const double start = static_cast<double>(position);
    const double step = nonNegative(static_cast<double>(rate));
    std::int32_t k = 0;
    const __m256d startV = _mm256_set1_pd(start);
    const __m256d stepV = _mm256_set1_pd(step);
    // Integer words read forward are decoded once into a run of floats for up
    // to eight groups of eight frames: their windows overlap, and at a rate
    // near 1 every word would otherwise be decoded four times.
    constexpr bool decodeOnce = !B && !std::is_same_v<W, FloatWords>;
    alignas(32) float run[decodeOnce ? kDecodedRunFrames + 4 : 4];
    while (frames - k >= 8) {
        if constexpr (decodeOnce) {
            DecodedGroups groups;
            bool atBound = false;
            while (groups.count < 8 && frames - k - 8 * groups.count >= 8) {
                const __m256 g = positions8(startV, stepV, k + 8 * groups.count);
                atBound = lastReaches(g, bound);
                if (atBound || !groups.add(g))
                    break;
            }
            if (groups.count > 0) {
                renderDecoded<W>(groups, origin, run, out + k, bound);
                k += 8 * groups.count;
                continue;
            }
            if (atBound)
                break;
            // One group alone spans more than a run (a very high rate): its windows are read directly.
        }
        const __m256 r = positions8(startV, stepV, k);
        if (lastReaches(r, bound))
            break;
        _mm256_storeu_ps(out + k, value8<W, B>(origin, r));
        k += 8;
    }
    // The tail runs in code built without AVX: leave the upper halves clean
    // (the compiler does not always do it before this call), or every SSE
    // instruction after the return pays for the dirty state.
    _mm256_zeroupper();
    // Usually no frame is left: the next position without the call, as cubicFrom would give it.
    const float next = k < frames ? cubicFrom<W, B>(out, origin, start, step, k, frames, bound)
                                  : static_cast<float>(start + static_cast<double>(k) * step);
    return {next, frames - k};
}

/// Frames first .. first + 7 in reading order (the values of window()).
template <class W, bool B>
ZORVIK_RENDER_AVX2 inline __m256 frames8(const std::uint8_t* origin, std::int32_t first) noexcept
{
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    if constexpr (std::is_same_v<W, Int24Words>) {
        // window(i) holds frames i - 2 .. i + 1.
        return _mm256_set_m128(windowAvx2<W, B>(origin, first + 6), windowAvx2<W, B>(origin, first + 2));
    } else if constexpr (std::is_same_v<W, Int16Words>) {
        const std::ptrdiff_t at = B ? -(static_cast<std::ptrdiff_t>(first) + 7) : first;
        __m256i words = _mm256_cvtepi16_epi32(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(reinterpret_cast<const std::int16_t*>(origin) + at)));
        if constexpr (B)
            words = _mm256_permutevar8x32_epi32(words, reverse);
        return _mm256_mul_ps(_mm256_cvtepi32_ps(words), _mm256_set1_ps(Int16Words::kScale));
    } else {
        const std::ptrdiff_t at = B ? -(static_cast<std::ptrdiff_t>(first) + 7) : first;
        const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(origin) + at);
        return B ? _mm256_permutevar8x32_ps(v, reverse) : v;
    }
}

template <class W, bool B>
ZORVIK_RENDER_AVX2 CopyRun copyAvx2(float* out, const std::uint8_t* origin, std::int32_t position,
    std::int32_t frames, std::int32_t bound) noexcept
{
    const std::int32_t n = std::max(0, std::min(frames, bound - position));
    const std::int32_t first = position - 1;
    std::int32_t k = 0;
    for (; k + 8 <= n; k += 8)
        _mm256_storeu_ps(out + k, frames8<W, B>(origin, first + k));
    _mm256_zeroupper(); // as in cubicAvx2
    for (; k < n; ++k)
        out[k] = frameAt<W, B>(origin, first + k);
    return {position + n, frames - n};
}

/// The positions of four frames from `at` with the steps rate x factors (as
/// pitchedSse2), and `at` moved past them.
ZORVIK_RENDER_AVX2 inline __m128 pitchedPositions4(const float* factors, __m128d rateV, double& at) noexcept
{
    const __m128d zero = _mm_setzero_pd();
    const __m128 f = _mm_loadu_ps(factors);
    const __m128d s01 = _mm_max_pd(_mm_mul_pd(_mm_cvtps_pd(f), rateV), zero);
    const __m128d s23 = _mm_max_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), rateV), zero);
    const __m128d p01 = _mm_add_pd(s01, _mm_unpacklo_pd(zero, s01));
    const __m128d p23 = _mm_add_pd(_mm_add_pd(s23, _mm_unpacklo_pd(zero, s23)), _mm_unpackhi_pd(p01, p01));
    const __m128d atV = _mm_set1_pd(at);
    const __m128d r01 = _mm_add_pd(atV, _mm_unpacklo_pd(zero, p01));
    const __m128d r23 = _mm_add_pd(atV, _mm_shuffle_pd(p01, p23, 1));
    at += _mm_cvtsd_f64(_mm_unpackhi_pd(p23, p23));
    return _mm_movelh_ps(_mm_cvtpd_ps(r01), _mm_cvtpd_ps(r23));
}

template <class W, bool B>
ZORVIK_RENDER_AVX2 KernelRun pitchedAvx2(float* out, const float* factors, const std::uint8_t* origin,
    float position, float rate, std::int32_t frames, std::int32_t bound) noexcept
{
    double at = static_cast<double>(position);
    std::int32_t k = 0;
    const __m128d rateV = _mm_set1_pd(static_cast<double>(rate));
    constexpr bool decodeOnce = !B && !std::is_same_v<W, FloatWords>;
    alignas(32) float run[decodeOnce ? kDecodedRunFrames + 4 : 4];
    while (frames - k >= 8) {
        if constexpr (decodeOnce) {
            DecodedGroups groups;
            bool atBound = false;
            double reached = at;
            while (groups.count < 8 && frames - k - 8 * groups.count >= 8) {
                double next = reached;
                const float* f = factors + k + 8 * groups.count;
                const __m128 lo = pitchedPositions4(f, rateV, next);
                const __m128 hi = pitchedPositions4(f + 4, rateV, next);
                const __m256 g = _mm256_set_m128(hi, lo);
                atBound = lastReaches(g, bound);
                if (atBound || !groups.add(g))
                    break;
                reached = next;
            }
            if (groups.count > 0) {
                renderDecoded<W>(groups, origin, run, out + k, bound);
                k += 8 * groups.count;
                at = reached;
                continue;
            }
            if (atBound)
                break;
        }
        double next = at;
        const __m128 lo = pitchedPositions4(factors + k, rateV, next);
        const __m128 hi = pitchedPositions4(factors + k + 4, rateV, next);
        const __m256 r = _mm256_set_m128(hi, lo);
        if (lastReaches(r, bound))
            break;
        _mm256_storeu_ps(out + k, value8<W, B>(origin, r));
        at = next;
        k += 8;
    }
    _mm256_zeroupper(); // as in cubicAvx2
    const float next
        = pitchedFrom<W, B>(out, factors, origin, at, static_cast<double>(rate), k, frames, bound);
    return {next, frames - k};
}

// ---- AVX-512 --------------------------------------------------------------------
//
// Sixteen frames per step. The frames the sixteen windows reach (at most 32
// from the first window's first frame, which holds at rates up to about 1.8)
// are read once, with masked loads, into two registers in reading order; each
// of the four taps is then one two-register permute. Near the bound the masks
// touch no byte outside those frames; a request that ends far before it
// reads under constant masks (frames past the windows, never past the
// bound). Positions are those of the AVX2 path, the cubic keeps cubic8's
// operation order, and contraction into fused multiply-adds (which AVX-512
// brings with it) is switched off, so every value equals the SSE2 path's bit
// for bit. A group whose windows spread wider takes the AVX2 step per half.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

// The zero-masked forms with every lane set are the plain instructions; the
// plain intrinsics start from an undefined register that this compiler warns about.
constexpr __mmask16 kAll16 = 0xFFFF;

#define ZORVIK_RENDER_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi")))

/// Byte spread of sixteen packed 24-bit words into the top three bytes of
/// their 32-bit lanes: lane q takes word q (forward) or word 15 - q (a block
/// read backward, whose words lie in falling frame order). The low byte of
/// each lane is cleared by the mask the spread runs under.
template <bool B> struct Spread24 {
    alignas(64) std::uint8_t bytes[64];
    constexpr Spread24()
        : bytes()
    {
        for (int q = 0; q < 16; ++q) {
            const int word = B ? 15 - q : q;
            bytes[4 * q] = 0;
            bytes[4 * q + 1] = static_cast<std::uint8_t>(3 * word);
            bytes[4 * q + 2] = static_cast<std::uint8_t>(3 * word + 1);
            bytes[4 * q + 3] = static_cast<std::uint8_t>(3 * word + 2);
        }
    }
};
template <bool B> constexpr Spread24<B> kSpread24{};

/// The spread of words 16 .. 20 of a 64-byte read into lanes 0 .. 4 (the
/// other lanes take bytes no tap reads).
struct Spread24High {
    alignas(64) std::uint8_t bytes[64];
    constexpr Spread24High()
        : bytes()
    {
        for (int q = 0; q < 16; ++q) {
            const int word = q < 5 ? 16 + q : 0;
            bytes[4 * q] = 0;
            bytes[4 * q + 1] = static_cast<std::uint8_t>(3 * word);
            bytes[4 * q + 2] = static_cast<std::uint8_t>(3 * word + 1);
            bytes[4 * q + 3] = static_cast<std::uint8_t>(3 * word + 2);
        }
    }
};
constexpr Spread24High kSpread24High{};

/// Every byte of a lane but its lowest.
constexpr __mmask64 kHighBytes = 0xEEEEEEEEEEEEEEEEull;

/// What frames16Raw's lanes are to be multiplied by for the sample values: a
/// power of two, so that the product is exact, and a sum of products scaled
/// at the end rounds exactly as one of scaled values (24-bit words sit in
/// the top of their lanes, 256 times their value).
template <class W> constexpr float kRawScale = 1.0f;
template <> constexpr float kRawScale<Int16Words> = Int16Words::kScale;
template <> constexpr float kRawScale<Int24Words> = Int24Words::kScale / 256.0f;

/// Frames first .. first + count - 1 (count 0 .. 16) in lanes 0 .. count - 1,
/// zero in the others, each kRawScale<W> short of its value (every integer
/// word as an exact float); no byte of any other frame is read.
template <class W, bool B>
ZORVIK_RENDER_AVX512 inline __m512 frames16Raw(
    const std::uint8_t* origin, std::int32_t first, std::int32_t count) noexcept
{
    count = std::clamp(count, 0, 16);
    const auto lanes = static_cast<__mmask16>((1u << count) - 1u);
    // Backward, the block of sixteen frames first + 15 .. first lies in rising
    // memory order from frame first + 15: its top `count` elements are wanted.
    const auto high = static_cast<__mmask16>(lanes << (16 - count));
    const std::ptrdiff_t at = B ? -(static_cast<std::ptrdiff_t>(first) + 15) : first;
    const __m512i reverse = _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    if constexpr (std::is_same_v<W, FloatWords>) {
        const float* p = reinterpret_cast<const float*>(origin) + at;
        if constexpr (B)
            return _mm512_maskz_permutexvar_ps(kAll16, reverse, _mm512_maskz_loadu_ps(high, p));
        else
            return _mm512_maskz_loadu_ps(lanes, p);
    } else if constexpr (std::is_same_v<W, Int16Words>) {
        const std::int16_t* p = reinterpret_cast<const std::int16_t*>(origin) + at;
        __m512i words = _mm512_maskz_cvtepi16_epi32(kAll16, _mm256_maskz_loadu_epi16(B ? high : lanes, p));
        if constexpr (B)
            words = _mm512_maskz_permutexvar_epi32(kAll16, reverse, words);
        return _mm512_maskz_cvtepi32_ps(kAll16, words);
    } else {
        const std::uint8_t* p = origin + 3 * at;
        const std::uint64_t bytes = (std::uint64_t{1} << (3 * count)) - 1u;
        const __mmask64 mask = B ? bytes << (3 * (16 - count)) : bytes;
        const __m512i packed = _mm512_maskz_loadu_epi8(mask, p);
        // Word << 8: below 2^31 in magnitude with 24 significant bits, so its float is exact.
        return _mm512_maskz_cvtepi32_ps(
            kAll16, _mm512_maskz_permutexvar_epi8(kHighBytes, _mm512_load_si512(kSpread24<B>.bytes), packed));
    }
}

/// frames16Raw as sample values.
template <class W, bool B>
ZORVIK_RENDER_AVX512 inline __m512 frames16(
    const std::uint8_t* origin, std::int32_t first, std::int32_t count) noexcept
{
    const __m512 raw = frames16Raw<W, B>(origin, first, count);
    if constexpr (std::is_same_v<W, FloatWords>)
        return raw;
    else
        return _mm512_mul_ps(raw, _mm512_set1_ps(kRawScale<W>));
}

/// The cubic of sixteen frames from their taps at fractions x, in cubic8's
/// operation order, for taps `scale` short of their values (a power of two):
/// the two last constants carry it, which gives the same bits as taps
/// scaled first.
ZORVIK_RENDER_AVX512 inline __m512 cubic16(
    __m512 ym1, __m512 y0, __m512 y1, __m512 y2, __m512 x, float scale) noexcept
{
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 t1 = _mm512_add_ps(x, one);
    const __m512 t2 = x;
    const __m512 t3 = _mm512_sub_ps(x, one);
    const __m512 t4 = _mm512_sub_ps(x, _mm512_set1_ps(2.0f));
    const __m512 a = _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(y2, t1), t2), t3);
    const __m512 b = _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(ym1, t2), t3), t4);
    const __m512 c = _mm512_mul_ps(_mm512_mul_ps(y0, t1), t3);
    const __m512 d = _mm512_mul_ps(_mm512_mul_ps(y1, t1), t2);
    const float sixth = (1.0f / 6.0f) * scale;
    const float half = 0.5f * scale;
    return _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(a, b), _mm512_set1_ps(sixth)),
        _mm512_mul_ps(_mm512_mul_ps(t4, _mm512_sub_ps(c, d)), _mm512_set1_ps(half)));
}

ZORVIK_RENDER_AVX512 inline __m512 join(__m256 low, __m256 high) noexcept
{
    return _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
}

ZORVIK_RENDER_AVX512 inline float lane15(__m512 r) noexcept
{
    const __m128 top = _mm512_maskz_extractf32x4_ps(0xF, r, 3);
    return _mm_cvtss_f32(_mm_shuffle_ps(top, top, _MM_SHUFFLE(3, 3, 3, 3)));
}

/// value16 for windows beyond two registers: the AVX2 step per half. Out of
/// line, so that the usual step keeps its constants in registers.
template <class W, bool B>
ZORVIK_RENDER_AVX512 __attribute__((noinline)) __m512 value16Spread(
    const std::uint8_t* origin, __m512 r) noexcept
{
    return join(value8<W, B>(origin, _mm512_maskz_extractf32x8_ps(0xFF, r, 0)),
        value8<W, B>(origin, _mm512_maskz_extractf32x8_ps(0xFF, r, 1)));
}

/// Frames past a group's first window frame that a read under a constant
/// mask may reach: two whole registers of sixteen.
constexpr std::int32_t kWideReadFrames = 32;

/// The values of sixteen frames at positions r (positions never fall).
/// Wide: frames up to kWideReadFrames - 1 past the first window frame may be
/// read, so the loads take constant masks instead of ones cut to the frames
/// the taps use (the values are the same: no tap reads the other lanes).
/// Near: lane 15's whole frames are at most 17 past lane 0's (kNearRate),
/// and `nearFirst` holds lane 0's whole frames, reckoned by the caller
/// apart from the vector: the reads then need not wait for the positions.
template <class W, bool B, bool Wide = false, bool Near = false>
ZORVIK_RENDER_AVX512 inline __m512 value16(
    const std::uint8_t* origin, __m512 r, std::int32_t nearFirst = 0) noexcept
{
    static_assert(Wide || !Near);
    const __m512i i = _mm512_maskz_cvttps_epi32(kAll16, r);
    const auto first = Near ? nearFirst : static_cast<std::int32_t>(_mm512_cvtss_f32(r)); // lane 0 of i
    // Lane 15's index less lane 0's.
    const std::int32_t reach = Near ? 17 : static_cast<std::int32_t>(lane15(r)) - first;
    if (reach > 28)
        return value16Spread<W, B>(origin, r);
    // Frames first - 2 .. first + reach + 1, in two registers.
    const std::int32_t base = first - 2;
    const std::int32_t count = reach + 4;
    // Forward 24-bit words of up to 21 frames (rates up to about 1.1) lie
    // in one 64-byte read: the bytes of the two reads below in one, spread twice.
    constexpr bool oneRead = std::is_same_v<W, Int24Words> && !B;
    __m512 low, high;
    if (oneRead && count <= 21) {
        const __mmask64 bytes = Wide ? (std::uint64_t{1} << 63) - 1u : (std::uint64_t{1} << (3 * count)) - 1u;
        const __m512i packed = _mm512_maskz_loadu_epi8(bytes, origin + 3 * static_cast<std::ptrdiff_t>(base));
        low = _mm512_maskz_cvtepi32_ps(kAll16,
            _mm512_maskz_permutexvar_epi8(kHighBytes, _mm512_load_si512(kSpread24<false>.bytes), packed));
        high = _mm512_maskz_cvtepi32_ps(kAll16,
            _mm512_maskz_permutexvar_epi8(kHighBytes, _mm512_load_si512(kSpread24High.bytes), packed));
    } else if constexpr (Wide) {
        low = frames16Raw<W, B>(origin, base, 16);
        high = frames16Raw<W, B>(origin, base + 16, 16);
    } else {
        low = frames16Raw<W, B>(origin, base, count);
        high = frames16Raw<W, B>(origin, base + 16, count - 16);
    }
    // Tap y-1 of lane k at index d (lane 0's index spread from its lane, or
    // the caller's, which is the same).
    const __m512i d = _mm512_sub_epi32(i,
        Near ? _mm512_set1_epi32(first) : _mm512_maskz_permutexvar_epi32(kAll16, _mm512_setzero_si512(), i));
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i d1 = _mm512_add_epi32(d, one);
    const __m512i d2 = _mm512_add_epi32(d1, one);
    const __m512i d3 = _mm512_add_epi32(d2, one);
    // The fractions. Near positions lie below kNearLimit, where r less its
    // truncation in one instruction is r less its whole frames as a float.
    constexpr int kTruncateKeepNoBits = 0x0B; // truncate, no fraction bits kept, no exception
    const __m512 x = Near ? _mm512_maskz_reduce_ps(kAll16, r, kTruncateKeepNoBits)
                          : _mm512_sub_ps(r, _mm512_maskz_cvtepi32_ps(kAll16, i));
    return cubic16(_mm512_permutex2var_ps(low, d, high), _mm512_permutex2var_ps(low, d1, high),
        _mm512_permutex2var_ps(low, d2, high), _mm512_permutex2var_ps(low, d3, high), x, kRawScale<W>);
}

ZORVIK_RENDER_AVX512 inline bool lastReaches16(__m512 r, std::int32_t bound) noexcept
{
    return static_cast<std::int32_t>(lane15(r)) >= bound;
}

/// cubicAvx512 for any request: every step tests the bound, and the last
/// frames take the AVX2 step and the portable loop.
template <class W, bool B>
ZORVIK_RENDER_AVX512 __attribute__((noinline)) KernelRun cubicAvx512Bounded(float* out,
    const std::uint8_t* origin, double start, double step, std::int32_t frames, std::int32_t bound) noexcept
{
    std::int32_t k = 0;
    const __m256d startV = _mm256_set1_pd(start);
    const __m256d stepV = _mm256_set1_pd(step);
    // Frame numbers k + 0 .. 15 as doubles (exact), stepped by 16: the
    // positions of positions8 with one product and one sum per eight.
    const __m512d start8 = _mm512_set1_pd(start);
    const __m512d step8 = _mm512_set1_pd(step);
    const __m512d sixteen = _mm512_set1_pd(16.0);
    __m512d low = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7);
    __m512d high = _mm512_setr_pd(8, 9, 10, 11, 12, 13, 14, 15);
    while (frames - k >= 16) {
        const __m512 r = join(_mm512_maskz_cvtpd_ps(0xFF, _mm512_add_pd(start8, _mm512_mul_pd(low, step8))),
            _mm512_maskz_cvtpd_ps(0xFF, _mm512_add_pd(start8, _mm512_mul_pd(high, step8))));
        if (lastReaches16(r, bound))
            break;
        _mm512_storeu_ps(out + k, value16<W, B>(origin, r));
        k += 16;
        low = _mm512_add_pd(low, sixteen);
        high = _mm512_add_pd(high, sixteen);
    }
    if (frames - k >= 8) {
        const __m256 r = positions8(startV, stepV, k);
        if (!lastReaches(r, bound)) {
            _mm256_storeu_ps(out + k, value8<W, B>(origin, r));
            k += 8;
        }
    }
    _mm256_zeroupper(); // as in cubicAvx2
    // Usually no frame is left: the next position without the call, as cubicFrom would give it.
    const float next = k < frames ? cubicFrom<W, B>(out, origin, start, step, k, frames, bound)
                                  : static_cast<float>(start + static_cast<double>(k) * step);
    return {next, frames - k};
}

/// Rates up to this (two semitones above 1 and a little more) and positions
/// below kNearLimit keep lane 15's whole frames at most 17 past lane 0's:
/// 15 steps make at most 16.875, and each position's rounding to float below
/// 2^20 moves it by 1/32 of a frame at most, so the two lie less than 17
/// apart.
constexpr double kNearRate = 1.125;
constexpr float kNearLimit = 1048576.0f;

/// Requests up to this many frames: a frame number times a step that came
/// from a float (24 significant bits) fits the 53 of a double.
constexpr std::int32_t kExactProductFrames = 1 << 28;

/// The frames of a request clear of its bound (see cubicAvx512): no step
/// tests the bound, the reads take constant masks, and the last partial
/// group runs under a store mask, its unused lanes held at the last frame's
/// position (so they read no further).
template <class W, bool B, bool Near>
ZORVIK_RENDER_AVX512 inline __attribute__((always_inline)) KernelRun clearRequest16(
    float* out, const std::uint8_t* origin, double start, double step, std::int32_t frames) noexcept
{
    const __m512d start8 = _mm512_set1_pd(start);
    const __m512d step8 = _mm512_set1_pd(step);
    const __m512d sixteen = _mm512_set1_pd(16.0);
    __m512d low = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7);
    __m512d high = _mm512_setr_pd(8, 9, 10, 11, 12, 13, 14, 15);
    std::int32_t k = 0;
    // Near: each group's first whole frame as its lane 0 has it, in scalars.
    // The first group's is the start's own (the step is a number here, and
    // start + 0 x step is start), so that its reads go out before the rate
    // has turned into positions.
    std::int32_t first = static_cast<std::int32_t>(static_cast<float>(start));
    double nextGroup = 0.0; // k as a double
    // A frame number (below kExactProductFrames) times the step is exact in a
    // double, so the fused multiply-add rounds once, as the sum alone does.
    for (; frames - k >= 16; k += 16) {
        const __m512 r = join(_mm512_maskz_cvtpd_ps(0xFF, _mm512_fmadd_pd(low, step8, start8)),
            _mm512_maskz_cvtpd_ps(0xFF, _mm512_fmadd_pd(high, step8, start8)));
        _mm512_storeu_ps(out + k, value16<W, B, true, Near>(origin, r, first));
        low = _mm512_add_pd(low, sixteen);
        high = _mm512_add_pd(high, sixteen);
        nextGroup += 16.0;
        first = static_cast<std::int32_t>(static_cast<float>(__builtin_fma(nextGroup, step, start)));
    }
    if (k < frames) {
        const __m512d lastFrame = _mm512_set1_pd(static_cast<double>(frames - 1));
        const __m512 r = join(_mm512_maskz_cvtpd_ps(0xFF,
                                  _mm512_fmadd_pd(_mm512_maskz_min_pd(0xFF, low, lastFrame), step8, start8)),
            _mm512_maskz_cvtpd_ps(
                0xFF, _mm512_fmadd_pd(_mm512_maskz_min_pd(0xFF, high, lastFrame), step8, start8)));
        _mm512_mask_storeu_ps(out + k, static_cast<__mmask16>((1u << (frames - k)) - 1u),
            value16<W, B, true, Near>(origin, r, first));
    }
    _mm256_zeroupper(); // as in cubicAvx2
    return {static_cast<float>(start + static_cast<double>(frames) * step), 0};
}

template <class W, bool B>
ZORVIK_RENDER_AVX512 __attribute__((noinline)) KernelRun cubicAvx512Clear(
    float* out, const std::uint8_t* origin, double start, double step, std::int32_t frames) noexcept
{
    return clearRequest16<W, B, false>(out, origin, start, step, frames);
}

template <class W, bool B>
ZORVIK_RENDER_AVX512 KernelRun cubicAvx512(float* out, const std::uint8_t* origin, float position, float rate,
    std::int32_t frames, std::int32_t bound) noexcept
{
    const double start = static_cast<double>(position);
    const double step = nonNegative(static_cast<double>(rate));
    if (frames < 1)
        return {position, frames};
    // The usual request: its last frame lies so far before the bound that
    // every group may read kWideReadFrames frames from its first window
    // frame (two before its first position's whole frames). Positions never
    // fall, so the last frame's decides for all; the tests are false for a
    // position that is no number. The other requests take the steps that
    // test the bound, and those above kNearRate or far from the origin the
    // steps that measure each group's spread.
    const auto last = static_cast<float>(start + static_cast<double>(frames - 1) * step);
    if (!(static_cast<double>(last) < static_cast<double>(bound) - kWideReadFrames)
        || frames > kExactProductFrames)
        return cubicAvx512Bounded<W, B>(out, origin, start, step, frames, bound);
    if (!(step <= kNearRate && last < kNearLimit))
        return cubicAvx512Clear<W, B>(out, origin, start, step, frames);
    return clearRequest16<W, B, true>(out, origin, start, step, frames);
}

template <class W, bool B>
ZORVIK_RENDER_AVX512 KernelRun pitchedAvx512(float* out, const float* factors, const std::uint8_t* origin,
    float position, float rate, std::int32_t frames, std::int32_t bound) noexcept
{
    double at = static_cast<double>(position);
    std::int32_t k = 0;
    const __m128d rateV = _mm_set1_pd(static_cast<double>(rate));
    while (frames - k >= 8) {
        double next = at;
        const bool sixteen = frames - k >= 16;
        const __m128 p0 = pitchedPositions4(factors + k, rateV, next);
        const __m128 p1 = pitchedPositions4(factors + k + 4, rateV, next);
        const __m256 low = _mm256_set_m128(p1, p0);
        if (sixteen) {
            const __m128 p2 = pitchedPositions4(factors + k + 8, rateV, next);
            const __m128 p3 = pitchedPositions4(factors + k + 12, rateV, next);
            const __m512 r = join(low, _mm256_set_m128(p3, p2));
            if (!lastReaches16(r, bound)) {
                _mm512_storeu_ps(out + k, value16<W, B>(origin, r));
                at = next;
                k += 16;
                continue;
            }
        }
        // Fewer than sixteen frames left, or the bound inside them: eight.
        next = at;
        const __m128 q0 = pitchedPositions4(factors + k, rateV, next);
        const __m128 q1 = pitchedPositions4(factors + k + 4, rateV, next);
        const __m256 r = _mm256_set_m128(q1, q0);
        if (lastReaches(r, bound))
            break;
        _mm256_storeu_ps(out + k, value8<W, B>(origin, r));
        at = next;
        k += 8;
    }
    _mm256_zeroupper(); // as in cubicAvx2
    const float next
        = pitchedFrom<W, B>(out, factors, origin, at, static_cast<double>(rate), k, frames, bound);
    return {next, frames - k};
}

template <class W, bool B>
ZORVIK_RENDER_AVX512 CopyRun copyAvx512(float* out, const std::uint8_t* origin, std::int32_t position,
    std::int32_t frames, std::int32_t bound) noexcept
{
    const std::int32_t n = std::max(0, std::min(frames, bound - position));
    const std::int32_t first = position - 1;
    std::int32_t k = 0;
    for (; k + 16 <= n; k += 16)
        _mm512_storeu_ps(out + k, frames16<W, B>(origin, first + k, 16));
    if (k < n)
        _mm512_mask_storeu_ps(
            out + k, static_cast<__mmask16>((1u << (n - k)) - 1u), frames16<W, B>(origin, first + k, n - k));
    _mm256_zeroupper();
    return {position + n, frames - n};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

#endif

template <class W> constexpr KernelSet portableSet()
{
    return {{&cubicPortable<W, false>, &cubicPortable<W, true>},
        {&pitchedPortable<W, false>, &pitchedPortable<W, true>},
        {&copyPortable<W, false>, &copyPortable<W, true>}};
}

#if ZORVIK_RENDER_SSE2
template <class W> constexpr KernelSet avx2Set()
{
    return {{&cubicAvx2<W, false>, &cubicAvx2<W, true>}, {&pitchedAvx2<W, false>, &pitchedAvx2<W, true>},
        {&copyAvx2<W, false>, &copyAvx2<W, true>}};
}

template <class W> constexpr KernelSet avx512Set()
{
    return {{&cubicAvx512<W, false>, &cubicAvx512<W, true>},
        {&pitchedAvx512<W, false>, &pitchedAvx512<W, true>}, {&copyAvx512<W, false>, &copyAvx512<W, true>}};
}

template <class W> constexpr KernelSet sse2Set()
{
    return {{&cubicSse2<W, false>, &cubicSse2<W, true>}, {&pitchedSse2<W, false>, &pitchedSse2<W, true>},
        {&copySse2<W, false>, &copySse2<W, true>}};
}
#endif

constexpr KernelSet kPortable[3]
    = {portableSet<Int16Words>(), portableSet<Int24Words>(), portableSet<FloatWords>()};
#if ZORVIK_RENDER_SSE2
constexpr KernelSet kSse2[3] = {sse2Set<Int16Words>(), sse2Set<Int24Words>(), sse2Set<FloatWords>()};
constexpr KernelSet kAvx2[3] = {avx2Set<Int16Words>(), avx2Set<Int24Words>(), avx2Set<FloatWords>()};
constexpr KernelSet kAvx512[3] = {avx512Set<Int16Words>(), avx512Set<Int24Words>(), avx512Set<FloatWords>()};
#endif

// ---- mixing -------------------------------------------------------------------

void addScaledPortable(float* dst, const float* src, float gain, std::int32_t frames) noexcept
{
    std::int32_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        dst[i] += gain * src[i];
        dst[i + 1] += gain * src[i + 1];
        dst[i + 2] += gain * src[i + 2];
        dst[i + 3] += gain * src[i + 3];
    }
    for (; i < frames; ++i)
        dst[i] += gain * src[i];
}

void scalePortable(float* samples, float gain, std::int32_t frames) noexcept
{
    std::int32_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        samples[i] *= gain;
        samples[i + 1] *= gain;
        samples[i + 2] *= gain;
        samples[i + 3] *= gain;
    }
    for (; i < frames; ++i)
        samples[i] *= gain;
}

#if ZORVIK_RENDER_SSE2
void addScaledSse2(float* dst, const float* src, float gain, std::int32_t frames) noexcept
{
    std::int32_t i = 0;
    while (i < frames && (reinterpret_cast<std::uintptr_t>(dst + i) & 15u) != 0) {
        dst[i] += gain * src[i];
        ++i;
    }
    const __m128 g = _mm_set1_ps(gain);
    for (; i + 8 <= frames; i += 8) {
        _mm_store_ps(dst + i, _mm_add_ps(_mm_load_ps(dst + i), _mm_mul_ps(g, _mm_loadu_ps(src + i))));
        _mm_store_ps(
            dst + i + 4, _mm_add_ps(_mm_load_ps(dst + i + 4), _mm_mul_ps(g, _mm_loadu_ps(src + i + 4))));
    }
    for (; i < frames; ++i)
        dst[i] += gain * src[i];
}

void scaleSse2(float* samples, float gain, std::int32_t frames) noexcept
{
    std::int32_t i = 0;
    while (i < frames && (reinterpret_cast<std::uintptr_t>(samples + i) & 15u) != 0) {
        samples[i] *= gain;
        ++i;
    }
    const __m128 g = _mm_set1_ps(gain);
    for (; i + 8 <= frames; i += 8) {
        _mm_store_ps(samples + i, _mm_mul_ps(g, _mm_load_ps(samples + i)));
        _mm_store_ps(samples + i + 4, _mm_mul_ps(g, _mm_load_ps(samples + i + 4)));
    }
    for (; i < frames; ++i)
        samples[i] *= gain;
}
#endif

void addScaledToBothPortable(float* left, float* right, const float* src, float leftGain, float rightGain,
    std::int32_t frames) noexcept
{
    for (std::int32_t i = 0; i < frames; ++i) {
        left[i] += leftGain * src[i];
        right[i] += rightGain * src[i];
    }
}

#if ZORVIK_RENDER_SSE2
void addScaledToBothSse2(float* left, float* right, const float* src, float leftGain, float rightGain,
    std::int32_t frames) noexcept
{
    const __m128 gl = _mm_set1_ps(leftGain);
    const __m128 gr = _mm_set1_ps(rightGain);
    std::int32_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128 x = _mm_loadu_ps(src + i);
        _mm_storeu_ps(left + i, _mm_add_ps(_mm_loadu_ps(left + i), _mm_mul_ps(gl, x)));
        _mm_storeu_ps(right + i, _mm_add_ps(_mm_loadu_ps(right + i), _mm_mul_ps(gr, x)));
    }
    if (i < frames)
        addScaledToBothPortable(left + i, right + i, src + i, leftGain, rightGain, frames - i);
}

ZORVIK_RENDER_AVX2 void addScaledToBothAvx2(float* left, float* right, const float* src, float leftGain,
    float rightGain, std::int32_t frames) noexcept
{
    const __m256 gl = _mm256_set1_ps(leftGain);
    const __m256 gr = _mm256_set1_ps(rightGain);
    std::int32_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256 x = _mm256_loadu_ps(src + i);
        _mm256_storeu_ps(left + i, _mm256_add_ps(_mm256_loadu_ps(left + i), _mm256_mul_ps(gl, x)));
        _mm256_storeu_ps(right + i, _mm256_add_ps(_mm256_loadu_ps(right + i), _mm256_mul_ps(gr, x)));
    }
    if (i < frames)
        addScaledToBothSse2(left + i, right + i, src + i, leftGain, rightGain, frames - i);
}
#endif

constexpr MixKernels kMixPortable = {&addScaledPortable, &scalePortable, &addScaledToBothPortable};
#if ZORVIK_RENDER_SSE2
constexpr MixKernels kMixSse2 = {&addScaledSse2, &scaleSse2, &addScaledToBothSse2};
constexpr MixKernels kMixAvx2 = {&addScaledSse2, &scaleSse2, &addScaledToBothAvx2};
#endif

} // namespace

bool sse2Available() noexcept
{
#if ZORVIK_RENDER_SSE2
    return cpuSimd().sse2;
#else
    return false;
#endif
}

bool avx2Available() noexcept
{
#if ZORVIK_RENDER_SSE2
    return allowedSimd().avx2;
#else
    return false;
#endif
}

bool avx512Available() noexcept
{
#if ZORVIK_RENDER_SSE2
    return allowedSimd().avx512;
#else
    return false;
#endif
}

const KernelSet* interpolationKernels(int format, bool vectorised) noexcept
{
    return interpolationKernels(format,
        !vectorised             ? KernelIsa::Portable
            : avx512Available() ? KernelIsa::Avx512
            : avx2Available()   ? KernelIsa::Avx2
                                : KernelIsa::Sse2);
}

const KernelSet* interpolationKernels(int format, KernelIsa isa) noexcept
{
    if (format < 1 || format > 3)
        return nullptr;
#if ZORVIK_RENDER_SSE2
    if (isa == KernelIsa::Avx512 && cpuSimd().avx512)
        return &kAvx512[format - 1];
    if ((isa == KernelIsa::Avx2 || isa == KernelIsa::Avx512) && cpuSimd().avx2)
        return &kAvx2[format - 1];
    if (isa != KernelIsa::Portable && sse2Available())
        return &kSse2[format - 1];
#else
    (void)isa;
#endif
    return &kPortable[format - 1];
}

const MixKernels& mixKernels(bool vectorised) noexcept
{
#if ZORVIK_RENDER_SSE2
    if (vectorised && avx2Available())
        return kMixAvx2;
    if (vectorised && sse2Available())
        return kMixSse2;
#else
    (void)vectorised;
#endif
    return kMixPortable;
}

} // namespace zorvik::render
