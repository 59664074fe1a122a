#include "Engine/Dsp/FilterKernels.h"

#include "Engine/Dsp/FilterDesign.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define ZORVIK_DSP_X86 1
#include <immintrin.h>
#endif

namespace zorvik {

namespace {

constexpr double kDenormalGuard = 1e-28;

// ---------------------------------------------------------------------------
// Portable loops: the reference.

void sectionPortable(float* io, int n, const float* c, float* hx, float* hy)
{
    const double b1 = c[0], b2 = c[1], f1 = c[2], f2 = c[3], b0 = c[4];
    double x1 = hx[0], x2 = hx[1], y1 = hy[0], y2 = hy[1];
    for (int i = 0; i < n; ++i) {
        double x = io[i];
        double fir = ((b0 * x + b1 * x1) + b2 * x2) + kDenormalGuard;
        float y = static_cast<float>((fir + f2 * y2) + f1 * y1);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        io[i] = y;
    }
    hx[0] = static_cast<float>(x1);
    hx[1] = static_cast<float>(x2);
    hy[0] = static_cast<float>(y1);
    hy[1] = static_cast<float>(y2);
}

void limitedSectionPortable(float* io, int n, const float* c, float* hx, float* hy, float slope)
{
    const double b1 = c[0], b2 = c[1], f1 = c[2], f2 = c[3], b0 = c[4];
    double x1 = hx[0], x2 = hx[1], y1 = hy[0], y2 = hy[1];
    for (int i = 0; i < n; ++i) {
        double x = io[i];
        double fir = ((b0 * x + b1 * x1) + b2 * x2) + kDenormalGuard;
        float y = softLimit((fir + f2 * y2) + f1 * y1, slope);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        io[i] = y;
    }
    hx[0] = static_cast<float>(x1);
    hx[1] = static_cast<float>(x2);
    hy[0] = static_cast<float>(y1);
    hy[1] = static_cast<float>(y2);
}

void firstOrderPortable(float* io, int n, float c0f, float c1f, float c2f, float* hx, float* hy)
{
    const double c0 = c0f, c1 = c1f, c2 = c2f;
    double x1 = *hx, y1 = *hy;
    for (int i = 0; i < n; ++i) {
        double x = io[i];
        double fir = (c0 * x + c1 * x1) + kDenormalGuard;
        float y = static_cast<float>(fir + c2 * y1);
        x1 = x;
        y1 = y;
        io[i] = y;
    }
    *hx = static_cast<float>(x1);
    *hy = static_cast<float>(y1);
}

void scalePortable(float* io, int n, float gain)
{
    for (int i = 0; i < n; ++i)
        io[i] = static_cast<float>(static_cast<double>(io[i]) * gain);
}

void limitPortable(float* io, int n, float slope)
{
    for (int i = 0; i < n; ++i)
        io[i] = softLimit(io[i], slope);
}

void addPortable(float* io, const float* other, int n)
{
    for (int i = 0; i < n; ++i)
        io[i] = io[i] + other[i];
}

constexpr FilterKernels kPortable = {sectionPortable, limitedSectionPortable, firstOrderPortable,
                                     scalePortable,   limitPortable,          addPortable};

#if ZORVIK_DSP_X86
// ---------------------------------------------------------------------------
// Vectorised loops. The non-recursive part of a block of up to kChunk
// samples goes into a double scratch array, several samples at a time; the
// recursion then runs over it with the same operation order as above.

constexpr int kChunk = 64;

// fir[i] = ((b0 x[i] + b1 x[i-1]) + b2 x[i-2]) + 1e-28 for i in [0, n),
// ext holding x[-2], x[-1], x[0] ... x[n-1].
void firSse2(const float* ext, int n, double b0, double b1, double b2, double* fir)
{
    const __m128d vb0 = _mm_set1_pd(b0), vb1 = _mm_set1_pd(b1), vb2 = _mm_set1_pd(b2);
    const __m128d guard = _mm_set1_pd(kDenormalGuard);
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        __m128d x0 = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ext + i + 2))));
        __m128d xm1 = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ext + i + 1))));
        __m128d xm2 = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ext + i))));
        __m128d acc = _mm_add_pd(_mm_mul_pd(vb0, x0), _mm_mul_pd(vb1, xm1));
        acc = _mm_add_pd(_mm_add_pd(acc, _mm_mul_pd(vb2, xm2)), guard);
        _mm_storeu_pd(fir + i, acc);
    }
    for (; i < n; ++i)
        fir[i] = ((b0 * ext[i + 2] + b1 * ext[i + 1]) + b2 * ext[i]) + kDenormalGuard;
}

__attribute__((target("avx2"))) void firAvx2(const float* ext, int n, double b0, double b1, double b2, double* fir)
{
    const __m256d vb0 = _mm256_set1_pd(b0), vb1 = _mm256_set1_pd(b1), vb2 = _mm256_set1_pd(b2);
    const __m256d guard = _mm256_set1_pd(kDenormalGuard);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(ext + i + 2));
        __m256d xm1 = _mm256_cvtps_pd(_mm_loadu_ps(ext + i + 1));
        __m256d xm2 = _mm256_cvtps_pd(_mm_loadu_ps(ext + i));
        __m256d acc = _mm256_add_pd(_mm256_mul_pd(vb0, x0), _mm256_mul_pd(vb1, xm1));
        acc = _mm256_add_pd(_mm256_add_pd(acc, _mm256_mul_pd(vb2, xm2)), guard);
        _mm256_storeu_pd(fir + i, acc);
    }
    for (; i < n; ++i)
        fir[i] = ((b0 * ext[i + 2] + b1 * ext[i + 1]) + b2 * ext[i]) + kDenormalGuard;
}

using FirFn = void (*)(const float*, int, double, double, double, double*);

template <FirFn Fir, bool Limited>
void sectionVector(float* io, int n, const float* c, float* hx, float* hy, float slope)
{
    const double b1 = c[0], b2 = c[1], f1 = c[2], f2 = c[3], b0 = c[4];
    alignas(32) float ext[kChunk + 2];
    alignas(32) double fir[kChunk];
    double y1 = hy[0], y2 = hy[1];
    ext[0] = hx[1];
    ext[1] = hx[0];
    for (int start = 0; start < n; start += kChunk) {
        int m = n - start < kChunk ? n - start : kChunk;
        float* p = io + start;
        std::memcpy(ext + 2, p, sizeof(float) * static_cast<unsigned>(m));
        Fir(ext, m, b0, b1, b2, fir);
        for (int i = 0; i < m; ++i) {
            double acc = (fir[i] + f2 * y2) + f1 * y1;
            float y = Limited ? softLimit(acc, slope) : static_cast<float>(acc);
            y2 = y1;
            y1 = y;
            p[i] = y;
        }
        // carry the last two inputs into the next chunk
        float last1 = ext[m + 1], last2 = ext[m];
        ext[0] = last2;
        ext[1] = last1;
    }
    hx[0] = ext[1];
    hx[1] = ext[0];
    hy[0] = static_cast<float>(y1);
    hy[1] = static_cast<float>(y2);
}

template <FirFn Fir>
void sectionV(float* io, int n, const float* c, float* hx, float* hy)
{
    sectionVector<Fir, false>(io, n, c, hx, hy, 0.0f);
}

template <FirFn Fir>
void limitedSectionV(float* io, int n, const float* c, float* hx, float* hy, float slope)
{
    sectionVector<Fir, true>(io, n, c, hx, hy, slope);
}

// First order: fir[i] = (c0 x[i] + c1 x[i-1]) + 1e-28, written through the
// second-order helper with b2 = 0 would change the rounding; kept separate.
void firstFirSse2(const float* ext, int n, double c0, double c1, double* fir)
{
    const __m128d v0 = _mm_set1_pd(c0), v1 = _mm_set1_pd(c1), guard = _mm_set1_pd(kDenormalGuard);
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        __m128d x0 = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ext + i + 1))));
        __m128d xm1 = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ext + i))));
        _mm_storeu_pd(fir + i, _mm_add_pd(_mm_add_pd(_mm_mul_pd(v0, x0), _mm_mul_pd(v1, xm1)), guard));
    }
    for (; i < n; ++i)
        fir[i] = (c0 * ext[i + 1] + c1 * ext[i]) + kDenormalGuard;
}

__attribute__((target("avx2"))) void firstFirAvx2(const float* ext, int n, double c0, double c1, double* fir)
{
    const __m256d v0 = _mm256_set1_pd(c0), v1 = _mm256_set1_pd(c1), guard = _mm256_set1_pd(kDenormalGuard);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(ext + i + 1));
        __m256d xm1 = _mm256_cvtps_pd(_mm_loadu_ps(ext + i));
        _mm256_storeu_pd(fir + i, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(v0, x0), _mm256_mul_pd(v1, xm1)), guard));
    }
    for (; i < n; ++i)
        fir[i] = (c0 * ext[i + 1] + c1 * ext[i]) + kDenormalGuard;
}

using FirstFirFn = void (*)(const float*, int, double, double, double*);

template <FirstFirFn Fir>
void firstOrderV(float* io, int n, float c0f, float c1f, float c2f, float* hx, float* hy)
{
    const double c2 = c2f;
    alignas(32) float ext[kChunk + 1];
    alignas(32) double fir[kChunk];
    double y1 = *hy;
    ext[0] = *hx;
    for (int start = 0; start < n; start += kChunk) {
        int m = n - start < kChunk ? n - start : kChunk;
        float* p = io + start;
        std::memcpy(ext + 1, p, sizeof(float) * static_cast<unsigned>(m));
        Fir(ext, m, c0f, c1f, fir);
        for (int i = 0; i < m; ++i) {
            float y = static_cast<float>(fir[i] + c2 * y1);
            y1 = y;
            p[i] = y;
        }
        ext[0] = ext[m];
    }
    *hx = ext[0];
    *hy = static_cast<float>(y1);
}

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
        io[i] = static_cast<float>(static_cast<double>(io[i]) * gain);
}

__attribute__((target("avx2"))) void scaleAvx2(float* io, int n, float gain)
{
    const __m256d g = _mm256_set1_pd(gain);
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(io + i, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(io + i)), g)));
    for (; i < n; ++i)
        io[i] = static_cast<float>(static_cast<double>(io[i]) * gain);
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

constexpr FilterKernels kSse2 = {sectionV<firSse2>, limitedSectionV<firSse2>, firstOrderV<firstFirSse2>,
                                 scaleSse2,         limitPortable,            addSse2};
constexpr FilterKernels kAvx2 = {sectionV<firAvx2>, limitedSectionV<firAvx2>, firstOrderV<firstFirAvx2>,
                                 scaleAvx2,         limitPortable,            addAvx2};

bool hasAvx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

const FilterKernels& vectorisedTable() noexcept
{
#if ZORVIK_DSP_X86
    static const bool avx2 = hasAvx2();
    return avx2 ? kAvx2 : kSse2;
#else
    return kPortable;
#endif
}

FilterKernelPath initialPath() noexcept
{
    const char* env = std::getenv("ZORVIK_DSP_PORTABLE");
    if (env && env[0] && env[0] != '0')
        return FilterKernelPath::Portable;
    return filterKernelsVectorised() ? FilterKernelPath::Vectorised : FilterKernelPath::Portable;
}

std::atomic<const FilterKernels*> g_table{nullptr};

} // namespace

float softLimit(double s, float slope) noexcept
{
    double t = 2.0 * s;
    double k = clampTwo(static_cast<float>(t));
    return static_cast<float>(0.5 * (k + slope * (t - k)));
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
    return &vectorisedTable() == &kAvx2 ? "avx2" : "sse2";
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
