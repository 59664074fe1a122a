/*
 * Turns blocks of audio into a list of segment boundaries, each with the strength of a level rise.
 * OnsetAnalyser sums block autocorrelations and derives a window size from the strongest lag;
 * OnsetDetector cuts the mixed signal at correlation lags and appends one boundary per segment to
 * an OnsetResultList. The detector keeps a plain pointer to that list, so the list must stay alive
 * through feeding and finishing. The order is create, feed until the input ends, then finish,
 * which pads the tail and trims the results.
 */
#include "Engine/Analysis/OnsetAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zorvik {

namespace {

// The trailing parentheses zero the array. A failed allocation gives null, which the create
// functions test for.
float* allocateFloats(std::int32_t n)
{
    return new (std::nothrow) float[static_cast<std::size_t>(n)]();
}

// Adds the plain sum of the channels' samples (no scaling) behind out.
void mixInto(float* out, const float* const* channels, std::int32_t count, std::int32_t frames)
{
    for (std::int32_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        // A null channel pointer counts as silence.
        for (std::int32_t c = 0; c < count; ++c)
            sum += channels[c] ? channels[c][i] : 0.0f;
        out[i] = sum;
    }
}

float peakOf(const float* v, std::int32_t n)
{
    float peak = 0.0f;
    for (std::int32_t i = 0; i < n; ++i)
        peak = std::max(peak, std::fabs(v[i]));
    return peak;
}

// The strength of a rise from the previous peak to this one.
double riseStrength(double a, double previous)
{
    constexpr double eps = 1e-31;
    // The ratio to the previous peak favours rises out of quiet: 0.1 to 0.2 gives tanh(0.667),
    // about 0.58, and 0.1 to 0.5 gives tanh(3.33), about 0.997. The tiny eps keeps both divisions
    // finite when the previous peak is zero; the result is then close to 1.
    return std::tanh(((a - previous) * (eps + a) / (eps + previous) + eps) / (eps + a + previous));
}

} // namespace

// ---------------------------------------------------------------------------
// Result list

OnsetResultList::~OnsetResultList()
{
    std::free(m_items);
}

int OnsetResultList::reserve(std::int32_t capacity)
{
    // The capacity can be set once; a second call changes nothing.
    if (m_reserved)
        return kAlreadyReserved;
    if (capacity < 0)
        return kOutOfMemory;
    // Going below m_count would cut off stored results. The minimum of one element avoids a
    // zero-size realloc, which may free the block and return null.
    const std::int32_t keep = std::max(capacity, m_count);
    auto* grown = static_cast<OnsetResult*>(std::realloc(m_items, sizeof(OnsetResult) * std::max(keep, 1)));
    if (!grown)
        return kOutOfMemory;
    m_items = grown;
    m_capacity = keep;
    m_reserved = true;
    return 0;
}

bool OnsetResultList::append(std::int32_t position, std::int32_t reserved, float strength)
{
    // After one failed growth later results are refused too, so the list stays an unbroken run
    // from the start instead of having gaps.
    if (m_failed)
        return false;
    if (m_count >= m_capacity) {
        // Capacity doubles from at least 16, computed in 64 bits so that the doubling cannot
        // overflow before the cap applies. Once the count has reached the cap, next is no longer
        // above it and the append fails.
        const std::int64_t wanted = std::max<std::int64_t>(16, 2 * static_cast<std::int64_t>(m_capacity));
        const std::int32_t next = static_cast<std::int32_t>(std::min<std::int64_t>(wanted, 0x7FFFFFF));
        OnsetResult* grown = next > m_count ? static_cast<OnsetResult*>(
                                 std::realloc(m_items, sizeof(OnsetResult) * static_cast<std::size_t>(next)))
                                            : nullptr;
        if (!grown) {
            m_failed = true;
            return false;
        }
        m_items = grown;
        m_capacity = next;
    }
    m_items[m_count++] = OnsetResult{position, reserved, strength};
    return true;
}

// Returns 0 even when the allocation fails; callers learn of that from the null pointer. The other
// create functions here report failure in the same way.
int createOnsetList(OnsetResultList** out)
{
    *out = new (std::nothrow) OnsetResultList;
    return 0;
}

void destroyOnsetList(OnsetResultListBase* list)
{
    delete list;
}

void destroyOnsetObject(OnsetObject* object)
{
    delete object;
}

// ---------------------------------------------------------------------------
// Filters

void TwoTapFilter::processBlock(const float* in, float* out, std::int32_t count)
{
    float previous = m_previous;
    for (std::int32_t i = 0; i < count; ++i) {
        // The input is read before the output is written, so both may be the same buffer. The last
        // input carries over to the next block through m_previous.
        const float x = in[i];
        out[i] = m_c * previous + m_gain * x;
        previous = x;
    }
    m_previous = previous;
}

void onset::OnePoleFilter::processBlock(const float* in, float* out, std::int32_t count)
{
    float y = m_previous;
    for (std::int32_t i = 0; i < count; ++i) {
        // Here the previous output is fed back, unlike the two-tap filter, which uses the previous
        // input.
        y = m_feedback * y + m_gain * in[i];
        out[i] = y;
    }
    m_previous = y;
}

// ---------------------------------------------------------------------------
// Window choice

int createAutocorrelationSum(AutocorrelationSum** out, std::int32_t lags)
{
    *out = nullptr;
    auto* s = new (std::nothrow) AutocorrelationSum;
    if (!s)
        return 0;
    // add() reads this many values from a scratch buffer of kLength floats, so the lag count must
    // not exceed it.
    s->m_lags = std::clamp(lags, 1, AutocorrelationSum::kLength);
    s->m_scratch = allocateFloats(AutocorrelationSum::kLength);
    s->m_sums = allocateFloats(s->m_lags);
    createBlockAutocorrelator(&s->m_correlator, AutocorrelationSum::kLength);
    if (!s->m_scratch || !s->m_sums || !s->m_correlator) {
        delete s;
        return 0;
    }
    *out = s;
    return 0;
}

AutocorrelationSum::~AutocorrelationSum()
{
    delete m_correlator;
    delete[] m_scratch;
    delete[] m_sums;
}

void AutocorrelationSum::add(const float* block, std::int32_t count)
{
    m_correlator->process(block, m_scratch, std::min(count, kLength));
    for (std::int32_t i = 0; i < m_lags; ++i)
        m_sums[i] += m_scratch[i];
}

// Returns 0 when no sum from first onwards is positive. On a tie the shorter lag wins.
std::int32_t AutocorrelationSum::strongestLag(std::int32_t first) const
{
    float best = 0.0f;
    std::int32_t lag = 0;
    for (std::int32_t i = std::max(first, 0); i < m_lags; ++i) {
        if (m_sums[i] > best) {
            best = m_sums[i];
            lag = i;
        }
    }
    return lag;
}

int createOnsetAnalyser(OnsetAnalyser** out, std::int32_t channels)
{
    *out = nullptr;
    auto* a = new (std::nothrow) OnsetAnalyser;
    if (!a)
        return 0;
    a->m_channels = std::max(channels, 1);
    createAutocorrelationSum(&a->m_sums, AutocorrelationSum::kLags);
    // Less than one block stays behind after each round and at most one block is added, so two
    // blocks of room are enough.
    a->m_buffer = allocateFloats(2 * OnsetAnalyser::kBlock);
    if (!a->m_sums || !a->m_buffer) {
        delete a;
        return 0;
    }
    *out = a;
    return 0;
}

OnsetAnalyser::~OnsetAnalyser()
{
    delete m_sums;
    delete[] m_buffer;
}

void OnsetAnalyser::feed(const float* const* channels, std::int32_t frames)
{
    std::int32_t done = 0;
    while (done < frames) {
        const std::int32_t part = std::min(frames - done, kBlock);
        const float* offset[8];
        // Channels after the eighth are left out of the mix.
        const std::int32_t n = std::min(m_channels, 8);
        for (std::int32_t c = 0; c < n; ++c)
            offset[c] = channels[c] ? channels[c] + done : nullptr;
        mixInto(m_buffer + m_buffered, offset, n, part);
        m_buffered += part;
        done += part;
        while (m_buffered >= kBlock) {
            m_sums->add(m_buffer, kBlock);
            m_buffered -= kBlock;
            std::memmove(m_buffer, m_buffer + kBlock, static_cast<std::size_t>(m_buffered) * sizeof(float));
        }
    }
}

std::int32_t OnsetAnalyser::chooseWindowSize()
{
    const std::int32_t k = m_sums->strongestLag(64);
    std::int32_t size = 128;
    if (k > 1) {
        // Rounds the lag up to a power of two. A lag of 300 stops at log 8 and gives 512, while
        // 256 gives exactly 256. Without a positive peak the size stays at 128.
        int log = 0;
        while ((std::int64_t{1} << (log + 1)) <= k - 1)
            ++log;
        size = 1 << (log + 1);
    }
    return std::clamp(size, 128, 2048);
}

// ---------------------------------------------------------------------------
// Detector

int createOnsetDetector(
    OnsetDetector** out, OnsetResultList* list, std::int32_t window, std::int32_t hop, std::int32_t channels)
{
    *out = nullptr;
    if (!list)
        return 0;
    // Window sizes outside 8..2048 (or not powers of two) are not ones the
    // correlation can take.
    const std::int32_t n = window == 0 ? 512 : window;
    if (n < 8 || n > 2048 || (n & (n - 1)) != 0)
        return 0;
    auto* d = new (std::nothrow) OnsetDetector;
    if (!d)
        return 0;
    // The list opens with a zero-strength result at frame 0, the boundary the first segment is
    // measured from.
    list->append(0, 0, 0.0f);
    d->m_list = list;
    d->m_window = n;
    d->m_channels = std::max(channels, 1);
    // With a given window and hop 0, a window of 256 allows boundaries 64 frames apart, and 512 or
    // more needs 128.
    if (window != 0 && hop != 0)
        d->m_minSpacing = 128;
    else if (window == 0)
        d->m_minSpacing = 64;
    else
        d->m_minSpacing = window < 256 ? 32 : (window < 512 ? 64 : 128);
    d->m_previousHop = n / 2;
    d->m_buffer = allocateFloats(OnsetDetector::kBufferLength);
    d->m_scratch = allocateFloats(4 * n);
    createFrameCorrelator(&d->m_correlator, 2 * n);
    if (!d->m_buffer || !d->m_scratch || !d->m_correlator) {
        delete d;
        return 0;
    }
    *out = d;
    return 0;
}

OnsetDetector::~OnsetDetector()
{
    delete m_correlator;
    delete[] m_buffer;
    delete[] m_scratch;
}

// Takes one segment off the front of the buffer. The correlation lag decides its length, the
// filtered peaks decide its strength, and the rest of the buffer moves down for the next call.
void OnsetDetector::measureSegment()
{
    const std::int32_t n = m_window;
    const std::int32_t half = n / 2;
    m_correlator->correlate(m_buffer, m_buffer + half, n, n);
    const std::int32_t tau = m_correlator->findLag(half - 1);
    std::int32_t hop = half - tau;
    std::int64_t boundary = m_lastBoundary + hop;
    // With window 512 a lag of 56 gives a hop of 200. A lag of 200 gives 56, which is below the
    // spacing of 128, so the previous hop is repeated.
    if (boundary - m_lastBoundary < m_minSpacing) {
        hop = m_previousHop;
        boundary = m_lastBoundary + hop;
    }

    // Filtering just the hop passes each sample through once, so the filter state runs on without
    // a break into the next segment.
    m_high.processBlock(m_buffer, m_scratch, hop);
    const float a = peakOf(m_scratch, hop);
    double s1 = 0.0;
    // A rise counts when the peak is above its floor and neither of the last two segments was an
    // onset, which keeps one attack from being reported several times.
    if (a > m_previousHighPeak && a > 0.01f && m_onset == 0 && m_previousOnset == 0)
        s1 = riseStrength(a, m_previousHighPeak);
    // Updated even when no rise was counted, so the comparison is between neighbouring segments.
    m_previousHighPeak = a;
    m_highPeak = a;

    m_low.processBlock(m_buffer, m_scratch, hop);
    const float b = peakOf(m_scratch, hop);
    double s2 = 0.0;
    if (b > m_previousLowPeak && b > 0.1f && m_onset == 0 && m_previousOnset == 0)
        s2 = riseStrength(b, m_previousLowPeak);
    m_previousLowPeak = b;
    m_lowPeak = b;

    const double s = std::max(s1, s2);
    m_buffered -= hop;
    std::memmove(m_buffer, m_buffer + hop, static_cast<std::size_t>(m_buffered) * sizeof(float));
    m_lastBoundary = boundary;
    m_previousHop = hop;
    m_list->append(static_cast<std::int32_t>(boundary), 0, static_cast<float>(s));
    // The old flag must move on before it is replaced. Leaving eps aside, 0.7 is passed when a
    // peak is a little more than 2.25 times the one before.
    m_previousOnset = m_onset;
    m_onset = s > 0.7 ? 1 : 0;
}

void OnsetDetector::drain()
{
    while (m_buffered >= kBlock)
        measureSegment();
}

int OnsetDetector::feed(const float* const* channels, std::int32_t frames)
{
    if (channels) {
        std::int32_t done = 0;
        while (done < frames) {
            const std::int32_t part = std::min(frames - done, kBlock);
            const float* offset[8];
            const std::int32_t n = std::min(m_channels, 8);
            for (std::int32_t c = 0; c < n; ++c)
                offset[c] = channels[c] ? channels[c] + done : nullptr;
            mixInto(m_buffer + m_buffered, offset, n, part);
            m_buffered += part;
            done += part;
            // Draining after each part leaves less than one block in the buffer before the next
            // part is mixed in behind it.
            drain();
        }
    }
    drain();
    return 0;
}

int OnsetDetector::finish()
{
    // Taken before any padding, so it marks the end of the real input.
    const std::int64_t end = m_lastBoundary + m_buffered;
    // Every segment is at least one sample long, so this ends.
    while (m_lastBoundary < end) {
        std::memset(m_buffer + m_buffered, 0, static_cast<std::size_t>(kBlock - m_buffered) * sizeof(float));
        m_buffered = kBlock;
        drain();
    }
    // Padding can push the last boundaries beyond the real end. Those are dropped; one exactly at
    // the end stays.
    while (m_list->count() > 0 && m_list->lastPosition() > end)
        m_list->removeLast();
    return 0;
}

} // namespace zorvik
