#include "Engine/Dsp/FilterKernels.h"

#include "Engine/Dsp/FilterDesign.h"

#include <atomic>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#define ZORVIK_DSP_X86 1
#include <immintrin.h>
#endif

namespace zorvik {

namespace {

constexpr double kDenormalGuard = 1e-28;

inline double limitSample(double s, float slope) noexcept
{
    if (s > -1.0 && s < 1.0) // the common case, exactly what the formula gives there
        return s;
    double t = 2.0 * s;
    float test = static_cast<float>(t);
    double k = clampTwo(test) == test ? t : static_cast<double>(clampTwo(test));
    return 0.5 * (k + slope * (t - k));
}

// ---------------------------------------------------------------------------
// Portable loops: the reference.

template <bool Limited>
void sectionLoop(float* io, int n, const float* c, float* hx, float* hy, float slope)
{
    const double b1 = c[0], b2 = c[1], f1 = c[2], f2 = c[3], b0 = c[4];
    double x1 = hx[0], x2 = hx[1], y1 = hy[0], y2 = hy[1];
    for (int i = 0; i < n; ++i) {
        double x = io[i];
        double fir = ((b0 * x + b1 * x1) + b2 * x2) + kDenormalGuard;
        double y = (fir + f2 * y2) + f1 * y1;
        if (Limited)
            y = limitSample(y, slope);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        io[i] = static_cast<float>(y);
    }
    hx[0] = static_cast<float>(x1);
    hx[1] = static_cast<float>(x2);
    hy[0] = static_cast<float>(y1);
    hy[1] = static_cast<float>(y2);
}

void sectionPortable(float* io, int n, const float* c, float* hx, float* hy)
{
    sectionLoop<false>(io, n, c, hx, hy, 0.0f);
}

void limitedSectionPortable(float* io, int n, const float* c, float* hx, float* hy, float slope)
{
    sectionLoop<true>(io, n, c, hx, hy, slope);
}

void firstOrderPortable(float* io, int n, float c0f, float c1f, float c2f, float* hx, float* hy)
{
    const double c0 = c0f, c1 = c1f, c2 = c2f;
    double x1 = *hx, y1 = *hy;
    for (int i = 0; i < n; ++i) {
        double x = io[i];
        double fir = (c0 * x + c1 * x1) + kDenormalGuard;
        double y = fir + c2 * y1;
        x1 = x;
        y1 = y;
        io[i] = static_cast<float>(y);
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
        io[i] = static_cast<float>(limitSample(io[i], slope));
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
// Vectorised loops. A section's feedback recursion is serial by nature: a
// sample needs the previous output. The processors with AVX2 also have fused
// multiply-adds, which leave a single multiply-add on the feedback path; the
// non-recursive part overlaps with it in the out-of-order core. (Computing
// the non-recursive part for a block with packed instructions first, then
// running the recursion over it, measured slower than this single pass.) The
// block-wide operations use packed instructions.

template <bool Limited>
__attribute__((target("avx2,fma"))) void sectionFusedLoop(float* io, int n, const float* c, float* hx, float* hy,
                                                          float slope)
{
    const double b1 = c[0], b2 = c[1], f1 = c[2], f2 = c[3], b0 = c[4];
    double x1 = hx[0], x2 = hx[1], y1 = hy[0], y2 = hy[1];
    for (int i = 0; i < n; ++i) {
        double x = io[i];
        double fir = __builtin_fma(b2, x2, __builtin_fma(b1, x1, b0 * x)) + kDenormalGuard;
        double y = __builtin_fma(f1, y1, __builtin_fma(f2, y2, fir));
        if (Limited)
            y = limitSample(y, slope);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        io[i] = static_cast<float>(y);
    }
    hx[0] = static_cast<float>(x1);
    hx[1] = static_cast<float>(x2);
    hy[0] = static_cast<float>(y1);
    hy[1] = static_cast<float>(y2);
}

__attribute__((target("avx2,fma"))) void sectionFused(float* io, int n, const float* c, float* hx, float* hy)
{
    sectionFusedLoop<false>(io, n, c, hx, hy, 0.0f);
}

__attribute__((target("avx2,fma"))) void limitedSectionFused(float* io, int n, const float* c, float* hx, float* hy,
                                                             float slope)
{
    sectionFusedLoop<true>(io, n, c, hx, hy, slope);
}

__attribute__((target("avx2,fma"))) void firstOrderFused(float* io, int n, float c0f, float c1f, float c2f,
                                                         float* hx, float* hy)
{
    const double c0 = c0f, c1 = c1f, c2 = c2f;
    double x1 = *hx, y1 = *hy;
    for (int i = 0; i < n; ++i) {
        double x = io[i];
        double fir = __builtin_fma(c1, x1, c0 * x) + kDenormalGuard;
        double y = __builtin_fma(c2, y1, fir);
        x1 = x;
        y1 = y;
        io[i] = static_cast<float>(y);
    }
    *hx = static_cast<float>(x1);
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

// Without fused multiply-adds the portable recursion is as fast as any.
constexpr FilterKernels kSse2 = {sectionPortable, limitedSectionPortable, firstOrderPortable,
                                 scaleSse2,       limitPortable,          addSse2};
constexpr FilterKernels kAvx2 = {sectionFused, limitedSectionFused, firstOrderFused, scaleAvx2, limitPortable, addAvx2};

bool hasAvx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

const FilterKernels& vectorisedTable() noexcept
{
#if ZORVIK_DSP_X86
    return hasAvx2() ? kAvx2 : kSse2;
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

// Choose at program start; filterKernels() still chooses on first use should
// a filter run during another file's start-up.
const bool g_chosen = [] {
    g_table.store(&filterKernelsFor(initialPath()), std::memory_order_release);
    return true;
}();

} // namespace

double softLimit(double s, float slope) noexcept { return limitSample(s, slope); }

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
