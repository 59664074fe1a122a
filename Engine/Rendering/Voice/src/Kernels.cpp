// Interpolation and mixing kernels, portable and SSE2.
//
// Positions run in double within a call and are read as floats: at a
// constant rate the position of output frame k is float(start + k * rate);
// with a per-frame rate the steps are summed in double (the SSE2 path sums
// four at a time, which differs from the frame-by-frame sum only in double
// rounding). Both paths therefore read the same windows, and a call never
// collects the rounding of a float running sum.
#include "Engine/Rendering/Voice/InterpolationKernels.h"
#include "Engine/Rendering/Voice/SampleWords.h"

#include "gp/CpuDispatch.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
// Left undefined without SSE2; the preprocessor then reads it as 0 in each #if and only the
// portable kernels are built.
#define ZORVIK_RENDER_SSE2 1
#endif

namespace zorvik::render {
namespace {

// ---- portable ---------------------------------------------------------------

inline double nonNegative(double step) noexcept
{
    // Positions must never fall: the kernels test only an upper bound, and the SSE2 loops let the
    // last of four positions speak for the others. A step of -0.5 becomes 0 and holds the
    // position.
    return step > 0.0 ? step : 0.0; // also for NaN
}

/// Frames k .. frames - 1 at a constant rate: frame k at float(start + k x step).
/// Returns the position of the next frame; k ends at the first frame not produced.
template <class W, bool B>
float cubicFrom(float* out, const std::uint8_t* origin, double start, double step, std::int32_t& k,
    std::int32_t frames, std::int32_t bound) noexcept
{
    // Multiplied out from k rather than accumulated, so a caller may enter at any k and get the
    // same positions. With start 2.25 and step 0.5, frame 3 reads at 3.75: index 3, fraction 0.75.
    float r = static_cast<float>(start + static_cast<double>(k) * step);
    while (k < frames) {
        const auto i = static_cast<std::int32_t>(r);
        // bound is exclusive and tested before the window is read, so k still names the first
        // frame not produced when the loop stops.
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
        // Frame k is read before its own factor is applied: factors[k] sets the distance from
        // frame k to frame k + 1, and the factor of a frame that was not produced is not used.
        out[k] = interpolateAt<W, B>(origin, i, r - static_cast<float>(i));
        at += nonNegative(rate * static_cast<double>(factors[k]));
        r = static_cast<float>(at);
        ++k;
    }
    return r;
}

template <class W, bool B>
void cubicPortable(float* out, const std::uint8_t* origin, float& position, float rate, std::int32_t& frames,
    std::int32_t bound) noexcept
{
    std::int32_t k = 0;
    position = cubicFrom<W, B>(out, origin, position, nonNegative(rate), k, frames, bound);
    // frames goes out as the count still to produce: with 64 asked and the bound reached after 40,
    // it becomes 24.
    frames -= k;
}

template <class W, bool B>
void pitchedPortable(float* out, const float* factors, const std::uint8_t* origin, float& position,
    float rate, std::int32_t& frames, std::int32_t bound) noexcept
{
    double at = position;
    std::int32_t k = 0;
    // The rate goes in unclamped, since pitchedFrom() clamps each product of rate and factor.
    position = pitchedFrom<W, B>(out, factors, origin, at, rate, k, frames, bound);
    frames -= k;
}

template <class W, bool B>
void copyPortable(float* out, const std::uint8_t* origin, std::int32_t& position, std::int32_t& frames,
    std::int32_t bound) noexcept
{
    // Zero when the position is already at or past the bound. With position 100, bound 110 and 64
    // frames asked, 10 are copied, position becomes 110 and 54 frames remain.
    const std::int32_t n = std::max(0, std::min(frames, bound - position));
    // The cubic at index i and fraction 0 yields frame i - 1, so the copy starts one frame back to
    // line up with the interpolating kernels.
    const std::int32_t first = position - 1;
    for (std::int32_t k = 0; k < n; ++k)
        out[k] = frameAt<W, B>(origin, first + k);
    position += n;
    frames -= n;
}

// ---- SSE2 ---------------------------------------------------------------------

#if ZORVIK_RENDER_SSE2

/// (f[i-2], f[i-1], f[i], f[i+1]).
template <class W, bool B> inline __m128 window(const std::uint8_t* origin, std::int32_t i) noexcept
{
    // _mm_setr_ps puts its first argument in lane 0, so the lanes run in reading order.
    return _mm_setr_ps(frameAt<W, B>(origin, i - 2), frameAt<W, B>(origin, i - 1), frameAt<W, B>(origin, i),
        frameAt<W, B>(origin, i + 1));
}

template <> inline __m128 window<FloatWords, false>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    return _mm_loadu_ps(reinterpret_cast<const float*>(origin) + i - 2);
}

template <> inline __m128 window<FloatWords, true>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    // Backward, frame j lies at origin - j, so the window's last frame has the lowest address. For
    // i = 5 the load brings in frames 6, 5, 4, 3 and the shuffle turns them into 3, 4, 5, 6.
    const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(origin) - i - 1);
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

inline __m128 widen16(__m128i words) noexcept
{
    // Each word is doubled into both halves of a 32-bit lane, and the arithmetic shift keeps the
    // upper copy with its sign: 0xFF00 becomes 0xFF00FF00, then -256.
    const __m128i wide = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
    return _mm_mul_ps(_mm_cvtepi32_ps(wide), _mm_set1_ps(Int16Words::kScale));
}

template <> inline __m128 window<Int16Words, false>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    // Loads eight bytes, exactly the four words of the window, so nothing beyond frame i + 1 is
    // touched.
    return widen16(_mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(reinterpret_cast<const std::int16_t*>(origin) + i - 2)));
}

template <> inline __m128 window<Int16Words, true>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    // Starts at frame i + 1, the lowest address when reading backward; the shuffle then restores
    // reading order.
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
    // memcpy because packed 24-bit words are not aligned for a 32-bit read.
    std::memcpy(&v[0], w0 - 1, 4);
    std::memcpy(&v[1], w1 - 1, 4);
    std::memcpy(&v[2], w2 - 1, 4);
    std::memcpy(&v[3], w3 - 1, 4);
    // In little-endian order the borrowed byte is the lowest, so the shift drops it and extends
    // the sign: bytes xx 00 00 80 give 0x800000xx, then -8388608.
    const __m128i words = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), 8);
    return _mm_mul_ps(_mm_cvtepi32_ps(words), _mm_set1_ps(Int24Words::kScale));
}

template <> inline __m128 window<Int24Words, false>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    // Widened before the multiplication, as three times a 32-bit index overflows from about 715
    // million frames on.
    const std::uint8_t* p = origin + 3 * (static_cast<std::ptrdiff_t>(i) - 2);
    return widen24(p, p + 3, p + 6, p + 9);
}

template <> inline __m128 window<Int24Words, true>(const std::uint8_t* origin, std::int32_t i) noexcept
{
    // Only the order of the frames is reversed, not the bytes within one, so the pointers step
    // down by 3 while each word is read as in the forward case. For i = 5 they are origin - 9, -
    // 12, - 15 and - 18.
    const std::uint8_t* p = origin - 3 * (static_cast<std::ptrdiff_t>(i) - 2);
    return widen24(p, p - 3, p - 6, p - 9);
}

/// The cubic of four windows at four fractions, in the operation order of cubic().
inline __m128 cubic4(__m128 w0, __m128 w1, __m128 w2, __m128 w3, __m128 x) noexcept
{
    // Turns four windows, one per output frame, into four registers with one window place each, so
    // that a single pass evaluates all four frames.
    _MM_TRANSPOSE4_PS(w0, w1, w2, w3); // w0 = y-1, w1 = y0, w2 = y1, w3 = y2
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 t1 = _mm_add_ps(x, one);
    const __m128 t2 = x;
    const __m128 t3 = _mm_sub_ps(x, one);
    const __m128 t4 = _mm_sub_ps(x, _mm_set1_ps(2.0f));
    // Float products depend on their grouping, so reordering these factors could make the result
    // differ from cubic() in the last bits.
    const __m128 a = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(w3, t1), t2), t3);
    const __m128 b = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(w0, t2), t3), t4);
    const __m128 c = _mm_mul_ps(_mm_mul_ps(w1, t1), t3);
    const __m128 d = _mm_mul_ps(_mm_mul_ps(w2, t1), t2);
    // This is the cubic through the four points at -1, 0, 1 and 2. At x = 0.5 the weights are
    // -0.0625, 0.5625, 0.5625 and -0.0625, which sum to 1; at x = 0 only y0 remains.
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(a, b), _mm_set1_ps(1.0f / 6.0f)),
        _mm_mul_ps(_mm_mul_ps(t4, _mm_sub_ps(c, d)), _mm_set1_ps(0.5f)));
}

template <class W, bool B> inline __m128 value4(const std::uint8_t* origin, __m128 r) noexcept
{
    // Truncates as the portable path's static_cast does, so both split a position into the same
    // index and fraction.
    const __m128i i = _mm_cvttps_epi32(r);
    alignas(16) std::int32_t idx[4];
    // The indices go through memory because SSE2 has no gather load; each window is fetched by its
    // own address.
    _mm_store_si128(reinterpret_cast<__m128i*>(idx), i);
    return cubic4(window<W, B>(origin, idx[0]), window<W, B>(origin, idx[1]), window<W, B>(origin, idx[2]),
        window<W, B>(origin, idx[3]), _mm_sub_ps(r, _mm_cvtepi32_ps(i)));
}

template <class W, bool B>
void cubicSse2(float* out, const std::uint8_t* origin, float& position, float rate, std::int32_t& frames,
    std::int32_t bound) noexcept
{
    const double start = position;
    const double step = nonNegative(rate);
    std::int32_t k = 0;
    // Positions k .. k + 3 in double, rounded to float as the portable path does.
    const __m128d startV = _mm_set1_pd(start);
    const __m128d stepV = _mm_set1_pd(step);
    while (frames - k >= 4) {
        const double kd = static_cast<double>(k);
        // _mm_set_pd takes the high lane first, so lo holds the positions of frames k and k + 1,
        // and hi those of k + 2 and k + 3.
        const __m128d lo = _mm_add_pd(startV, _mm_mul_pd(_mm_set_pd(kd + 1.0, kd), stepV));
        const __m128d hi = _mm_add_pd(startV, _mm_mul_pd(_mm_set_pd(kd + 3.0, kd + 2.0), stepV));
        const __m128 r = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
        // Positions never fall, so the fourth lane decides for all four.
        if (static_cast<std::int32_t>(_mm_cvtss_f32(_mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 3, 3, 3)))) >= bound)
            break;
        _mm_storeu_ps(out + k, value4<W, B>(origin, r));
        k += 4;
    }
    // Finishes the last one to three frames, and also a block whose fourth position reached the
    // bound. From 100 at step 1 with bound 102 the block is refused, and this call still produces
    // the frames at 100 and 101 and returns 102.
    position = cubicFrom<W, B>(out, origin, start, step, k, frames, bound);
    frames -= k;
}

template <class W, bool B>
void pitchedSse2(float* out, const float* factors, const std::uint8_t* origin, float& position, float rate,
    std::int32_t& frames, std::int32_t bound) noexcept
{
    // The running position stays in double across the whole call and is rounded to float only for
    // reading and on return.
    double at = position;
    std::int32_t k = 0;
    const __m128d rateV = _mm_set1_pd(rate);
    const __m128d zero = _mm_setzero_pd();
    while (frames - k >= 4) {
        // Steps of the four frames in double, their running sums, and the four positions.
        const __m128 f = _mm_loadu_ps(factors + k);
        // _mm_max_pd returns its second operand when either is NaN, so zero must stay second to
        // match nonNegative().
        const __m128d s01 = _mm_max_pd(_mm_mul_pd(_mm_cvtps_pd(f), rateV), zero);
        const __m128d s23 = _mm_max_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), rateV), zero);
        // Running sums by adding a copy shifted up one lane. With at = 10 and steps 1, 0.5, 0.5,
        // 2, p01 is (1, 1.5) and p23 is (2, 4); the four positions are 10, 11, 11.5, 12 and the
        // next block starts at 14.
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
        // Advanced by the sum of all four steps, and only after the block is stored: a refused
        // block leaves `at` at frame k, where pitchedFrom() takes over.
        at += _mm_cvtsd_f64(_mm_unpackhi_pd(p23, p23));
        k += 4;
    }
    position = pitchedFrom<W, B>(out, factors, origin, at, rate, k, frames, bound);
    frames -= k;
}

template <class W, bool B>
void copySse2(float* out, const std::uint8_t* origin, std::int32_t& position, std::int32_t& frames,
    std::int32_t bound) noexcept
{
    const std::int32_t n = std::max(0, std::min(frames, bound - position));
    const std::int32_t first = position - 1;
    std::int32_t k = 0;
    // Full blocks of n only, so each window loaded holds just the frames written and none at or
    // past the bound's limit.
    for (; k + 4 <= n; k += 4) {
        // window(i) holds frames i-2 .. i+1: frames first+k .. first+k+3 at i = first+k+2.
        _mm_storeu_ps(out + k, window<W, B>(origin, first + k + 2));
    }
    for (; k < n; ++k)
        out[k] = frameAt<W, B>(origin, first + k);
    position += n;
    frames -= n;
}

#endif

template <class W> constexpr KernelSet portableSet()
{
    // Within each pair, index 0 reads forward and index 1 backward.
    return {{&cubicPortable<W, false>, &cubicPortable<W, true>},
        {&pitchedPortable<W, false>, &pitchedPortable<W, true>},
        {&copyPortable<W, false>, &copyPortable<W, true>}};
}

#if ZORVIK_RENDER_SSE2
template <class W> constexpr KernelSet sse2Set()
{
    return {{&cubicSse2<W, false>, &cubicSse2<W, true>}, {&pitchedSse2<W, false>, &pitchedSse2<W, true>},
        {&copySse2<W, false>, &copySse2<W, true>}};
}
#endif

// The order is that of the format numbers 1, 2, 3, which interpolationKernels() turns into an
// index by subtracting 1; kSse2 must keep the same order.
constexpr KernelSet kPortable[3]
    = {portableSet<Int16Words>(), portableSet<Int24Words>(), portableSet<FloatWords>()};
#if ZORVIK_RENDER_SSE2
constexpr KernelSet kSse2[3] = {sse2Set<Int16Words>(), sse2Set<Int24Words>(), sse2Set<FloatWords>()};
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
    // Takes the remainder: 10 frames are done as two groups of four and two single ones. A count
    // of zero or less skips both loops.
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
    // _mm_load_ps and _mm_store_ps need a 16-byte boundary, so single samples are done until dst
    // reaches one: at most three for a float-aligned pointer. src may be offset differently and is
    // therefore loaded unaligned.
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
    // Up to seven samples are left after the blocks of eight.
    for (; i < frames; ++i)
        dst[i] += gain * src[i];
}

void scaleSse2(float* samples, float gain, std::int32_t frames) noexcept
{
    std::int32_t i = 0;
    // The same run-up to a 16-byte boundary; here one pointer is both source and target, so the
    // blocks can use aligned loads throughout.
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

constexpr MixKernels kMixPortable = {&addScaledPortable, &scalePortable};
#if ZORVIK_RENDER_SSE2
constexpr MixKernels kMixSse2 = {&addScaledSse2, &scaleSse2};
#endif

} // namespace

bool sse2Available() noexcept
{
#if ZORVIK_RENDER_SSE2
    // Being built with SSE2 is not taken as enough; the processor is asked at run time as well.
    return cpuSimd().sse2;
#else
    return false;
#endif
}

const KernelSet* interpolationKernels(int format, bool vectorised) noexcept
{
    // Formats outside 1..3 have no kernels, and the null result must be checked before use.
    if (format < 1 || format > 3)
        return nullptr;
#if ZORVIK_RENDER_SSE2
    // `vectorised` is a request only: without SSE2 the portable set is returned. Both tables are
    // constants, so the pointer stays valid and is not to be freed.
    if (vectorised && sse2Available())
        return &kSse2[format - 1];
#else
    (void)vectorised;
#endif
    return &kPortable[format - 1];
}

const MixKernels& mixKernels(bool vectorised) noexcept
{
#if ZORVIK_RENDER_SSE2
    if (vectorised && sse2Available())
        return kMixSse2;
#else
    (void)vectorised;
#endif
    return kMixPortable;
}

} // namespace zorvik::render
