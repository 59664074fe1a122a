/*
 * Transforms blocks of floats between time and frequency in place and builds two correlators on
 * that. Both forward-transform a zero-padded block, reshape the spectrum and transform back: one
 * on its magnitude alone, the other on the product of two spectra, whose peak is then searched for
 * a lag. Objects come from create functions that leave a null pointer on failure. Each transform
 * overwrites its object's work buffer, so one object cannot serve two threads at once.
 */
#include "Engine/Analysis/RealFft.h"

#include <srfftw.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace zorvik {

namespace {

// The FFTW 2 planner keeps process-wide tables: one lock for every plan made
// or destroyed.
std::mutex g_planLock;

// Sizes below 8 are refused too. A power of two shares no bit with its predecessor: 16 & 15 is 0,
// while 12 & 11 is 8.
bool isPowerOfTwo(std::int32_t n)
{
    return n >= 8 && (n & (n - 1)) == 0;
}

float* allocateFloats(std::int32_t n)
{
    return new (std::nothrow) float[static_cast<std::size_t>(n)]();
}

} // namespace

int RealFft::create(RealFft** out, std::int32_t n)
{
    *out = nullptr;
    if (!isPowerOfTwo(n))
        return 1;
    RealFft* fft = new (std::nothrow) RealFft;
    if (!fft)
        return 1;
    fft->m_size = n;
    fft->m_work = allocateFloats(n);
    {
        // The inner scope must end before the failure path below, because the destructor takes
        // this same non-recursive mutex.
        std::lock_guard<std::mutex> lock(g_planLock);
        fft->m_forward = rfftw_create_plan(n, FFTW_REAL_TO_COMPLEX, FFTW_ESTIMATE | FFTW_OUT_OF_PLACE);
        fft->m_backward = rfftw_create_plan(n, FFTW_COMPLEX_TO_REAL, FFTW_ESTIMATE | FFTW_OUT_OF_PLACE);
    }
    if (!fft->m_work || !fft->m_forward || !fft->m_backward) {
        delete fft;
        return 1;
    }
    *out = fft;
    return 0;
}

RealFft::~RealFft()
{
    {
        std::lock_guard<std::mutex> lock(g_planLock);
        if (m_forward)
            rfftw_destroy_plan(static_cast<rfftw_plan>(m_forward));
        if (m_backward)
            rfftw_destroy_plan(static_cast<rfftw_plan>(m_backward));
    }
    delete[] m_work;
}

void RealFft::forward(float* data)
{
    // The plans are out of place, so the result needs a buffer distinct from the input before it
    // is copied back.
    rfftw_one(static_cast<rfftw_plan>(m_forward), data, m_work);
    std::memcpy(data, m_work, static_cast<std::size_t>(m_size) * sizeof(float));
}

// FFTW does not normalise: forward followed by inverse multiplies every sample by m_size, so with
// size 8 a 1 returns as 8.
void RealFft::inverse(float* data)
{
    rfftw_one(static_cast<rfftw_plan>(m_backward), data, m_work);
    std::memcpy(data, m_work, static_cast<std::size_t>(m_size) * sizeof(float));
}

// Expects forward's half-complex order, with the real part of bin k at k and its imaginary part at
// n - k. For n = 8, 3 at index 1 and 4 at index 7 become 5 and 0.
void RealFft::magnitudeSpectrum(float* data) const
{
    const std::int32_t n = m_size;
    data[0] = std::fabs(data[0]);
    for (std::int32_t k = 1; k < n / 2; ++k) {
        const float re = data[k];
        const float im = data[n - k];
        data[k] = std::sqrt(re * re + im * im);
        data[n - k] = 0.0f;
    }
}

// ---------------------------------------------------------------------------

int createBlockAutocorrelator(BlockAutocorrelator** out, std::int32_t n)
{
    *out = nullptr;
    BlockAutocorrelator* a = new (std::nothrow) BlockAutocorrelator;
    if (!a)
        return 0;
    a->m_size = n;
    if (RealFft::create(&a->m_fft, n) != 0) {
        delete a;
        return 0;
    }
    *out = a;
    return 0;
}

BlockAutocorrelator::~BlockAutocorrelator()
{
    delete m_fft;
}

// The destination must hold m_size floats even when count is smaller. It is cleared before the
// copy, so it must not overlap the source.
void BlockAutocorrelator::process(const float* source, float* destination, std::int32_t count)
{
    const std::int32_t n = m_size;
    if (count > n)
        count = n;
    std::memset(destination, 0, static_cast<std::size_t>(n) * sizeof(float));
    if (count > 0)
        std::memcpy(destination, source, static_cast<std::size_t>(count) * sizeof(float));
    m_fft->forward(destination);
    m_fft->magnitudeSpectrum(destination);
    m_fft->inverse(destination);
}

// ---------------------------------------------------------------------------

int createFrameCorrelator(FrameCorrelator** out, std::int32_t m)
{
    *out = nullptr;
    FrameCorrelator* c = new (std::nothrow) FrameCorrelator;
    if (!c)
        return 0;
    c->m_size = m;
    c->m_half = m / 2;
    if (RealFft::create(&c->m_fft, m) != 0) {
        delete c;
        return 0;
    }
    c->m_a = allocateFloats(m);
    c->m_b = allocateFloats(m);
    c->m_result = allocateFloats(m);
    if (!c->m_a || !c->m_b || !c->m_result) {
        delete c;
        return 0;
    }
    *out = c;
    return 0;
}

FrameCorrelator::~FrameCorrelator()
{
    delete m_fft;
    delete[] m_a;
    delete[] m_b;
    delete[] m_result;
}

void FrameCorrelator::correlate(const float* a, const float* b, std::int32_t countA, std::int32_t countB)
{
    const std::int32_t m = m_size;
    const std::size_t bytes = static_cast<std::size_t>(m) * sizeof(float);
    // Clamp before the casts below, where a negative count would turn into a huge size.
    countA = countA < 0 ? 0 : (countA > m ? m : countA);
    countB = countB < 0 ? 0 : (countB > m ? m : countB);
    std::memset(m_a, 0, bytes);
    std::memset(m_b, 0, bytes);
    std::memcpy(m_a, a, static_cast<std::size_t>(countA) * sizeof(float));
    std::memcpy(m_b, b, static_cast<std::size_t>(countB) * sizeof(float));
    m_fft->forward(m_a);
    m_fft->forward(m_b);

    // C_k = (-1)^k X_k conj(Y_k): the sign moves lag 0 to the middle.
    float* r = m_result;
    r[0] = m_a[0] * m_b[0];
    // Bins 0 and m_half have no imaginary part. Their sign is +1, as m_half is even for every size
    // accepted by RealFft::create.
    r[m_half] = m_a[m_half] * m_b[m_half];
    for (std::int32_t k = 1; k < m_half; ++k) {
        const float xr = m_a[k], xi = m_a[m - k];
        const float yr = m_b[k], yi = m_b[m - k];
        const float sign = (k & 1) ? -1.0f : 1.0f;
        r[k] = (xr * yr + xi * yi) * sign;
        r[m - k] = (xi * yr - xr * yi) * sign;
    }
    m_fft->inverse(r);
}

// A positive lag means a trails b. With m = 8, an impulse at 2 in a and at 0 in b peaks at index
// 6, giving 6 - 4 = 2.
std::int32_t FrameCorrelator::findLag(std::int32_t limit) const
{
    if (limit < 0)
        limit = 0;
    if (limit > m_half - 1)
        limit = m_half - 1;
    float best = -FLT_MAX;
    std::int32_t bestIndex = m_half;
    for (std::int32_t i = m_half - limit; i <= m_half + limit; ++i) {
        // The strict comparison lets the lowest lag win a tie.
        if (m_result[i] > best) {
            best = m_result[i];
            bestIndex = i;
        }
    }
    // With silent input the first index would win and report -limit, so a zero peak gives lag 0.
    if (best == 0.0f)
        return 0;
    return bestIndex - m_half;
}

} // namespace zorvik
