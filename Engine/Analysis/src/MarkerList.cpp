/*
 * Holds markers as pairs of 32-bit words (position, flags) behind two header words, the length and
 * the count, and edits, searches and builds such lists. Inserting and merging collect the new
 * pairs in a vector and then replace the whole block through assign and resize, which free the old
 * one first. Inserting, merging and searching rely on ascending positions. The two builders read
 * audio in runs through a channel reader and place markers at zero crossings or at the steps of a
 * self-similarity scan.
 */
#include "Engine/Analysis/MarkerList.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace zorvik {

namespace {

// Two 32-bit integers with no padding, the same layout as the words behind the list header, so a
// vector of these can be passed to assign as a flat integer array.
struct Pair {
    std::int32_t position;
    std::int32_t attribute;
};

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so NaN becomes 0
// and large values stop at the limits: 3e9 gives 2147483647, while -2.7 simply gives -2.
std::int32_t truncToInt32(double v) noexcept
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Frames are read in runs of this size by the builders.
constexpr std::int32_t kReadRun = 4096;

} // namespace

// Frames before the start or past the end read as 0, so callers may ask for a run that overlaps
// either edge. The index is 64 bits wide and does not wrap near the 32-bit limit.
void ChannelReader::readFrames(std::int64_t first, std::int32_t count, float* out) const
{
    const std::int64_t frames = frameCount();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int64_t f = first + i;
        out[i] = f >= 0 && f < frames ? valueAt(static_cast<std::int32_t>(f)) : 0.0f;
    }
}

void FloatChannelReader::readFrames(std::int64_t first, std::int32_t count, float* out) const
{
    const std::int64_t frames = frameCount();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int64_t f = first + i;
        out[i] = f >= 0 && f < frames ? m_frames[f] : 0.0f;
    }
}

MarkerList::MarkerList() noexcept = default;

MarkerList::~MarkerList()
{
    free();
}

// The old contents are dropped even when n is refused. On success only the two header words are
// set here; the caller fills in the markers.
bool MarkerList::resize(std::int32_t n, std::int32_t length)
{
    free();
    if (n < 0 || n > kMaxMarkers)
        return false;
    const std::uint32_t bytes = 8u + 8u * static_cast<std::uint32_t>(n);
    if (allocate(bytes, true) != kMemoryOk || !isAllocated())
        return false;
    mutableWords()[0] = length;
    mutableWords()[1] = n;
    return true;
}

// count is in pairs, not words. The source must not lie in this list's own block, because resize
// frees that before the copy.
bool MarkerList::assign(const std::int32_t* pairs, std::int32_t count, std::int32_t length)
{
    if (!resize(count, length))
        return false;
    if (count > 0)
        std::memcpy(mutableWords() + 2, pairs, static_cast<std::size_t>(count) * 8u);
    return true;
}

// Copies the markers and puts a new one with flags 0 in front of the first later marker: 20 into
// 10, 30 gives 10, 20, 30 and returns 1. If the position already exists, nothing is added and its
// index is returned. With no later marker nothing is inserted and the result is -1.
std::int32_t MarkerList::insertSorted(std::int32_t at, bool* found, bool dropBoundary)
{
    bool foundLocal = false;
    std::int32_t index = -1;
    const std::int32_t n = count();
    std::vector<Pair> out;
    out.reserve(static_cast<std::size_t>(n) + 1);
    for (std::int32_t i = 0; i < n; ++i) {
        const Pair m{position(i), flags(i)};
        // Dropped markers are skipped before the comparison, so a boundary marker exactly at the
        // wanted position does not count as found.
        if (dropBoundary && (m.attribute & kBoundary))
            continue;
        if (m.position == at) {
            foundLocal = true;
            index = static_cast<std::int32_t>(out.size());
        } else if (m.position > at && index == -1) {
            index = static_cast<std::int32_t>(out.size());
            out.push_back({at, 0});
        }
        out.push_back(m);
    }
    if (found)
        *found = foundLocal;
    const std::int32_t len = length();
    if (!assign(
            reinterpret_cast<const std::int32_t*>(out.data()), static_cast<std::int32_t>(out.size()), len))
        return -1;
    return index;
}

// Walks both sorted lists side by side. A position present in both yields one marker, with
// takeOtherFlags choosing whose flags survive: 10, 30 merged with 10, 20 gives 10, 20, 30.
void MarkerList::merge(const MarkerList& other, bool takeOtherFlags)
{
    const std::int32_t n = count();
    const std::int32_t m = other.count();
    std::vector<Pair> out;
    out.reserve(static_cast<std::size_t>(n) + static_cast<std::size_t>(m));
    std::int32_t j = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t p = position(i);
        while (j < m && other.position(j) < p) {
            out.push_back({other.position(j), other.flags(j)});
            ++j;
        }
        if (j < m && other.position(j) == p) {
            out.push_back({p, takeOtherFlags ? other.flags(j) : flags(i)});
            ++j;
        } else {
            out.push_back({p, flags(i)});
        }
    }
    for (; j < m; ++j)
        out.push_back({other.position(j), other.flags(j)});
    const std::int32_t len = length();
    assign(reinterpret_cast<const std::int32_t*>(out.data()), static_cast<std::int32_t>(out.size()), len);
}

void MarkerList::resetSliceLoops() noexcept
{
    for (SliceLoop& l : sliceLoops)
        l = SliceLoop{};
}

// Translates a loop given in frames into marker indices. With markers at 0, 100, 200, 300, start
// 100 and length 150, loopStart is 1; the end, 250, is first reached by marker 3, so loopLength is
// 2. Modes up to 2 leave the slot untouched, and k must be a valid slot index.
void MarkerList::mapLoop(
    int k, std::int8_t mode, std::int32_t loopCount, std::int32_t start, std::int32_t length) noexcept
{
    if (mode <= 2)
        return;
    SliceLoop& r = sliceLoops[k];
    r.mode = mode;
    r.loopCount = loopCount;
    const std::int64_t end = static_cast<std::int64_t>(start) + length;
    const std::int32_t n = count();
    bool haveStart = false;
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t p = position(i);
        if (!haveStart && p >= start) {
            r.loopStart = i;
            haveStart = true;
        }
        if (haveStart && p >= end) {
            r.loopLength = i - r.loopStart;
            break;
        }
    }
}

// Walks from the hint g to the markers around p, then lets mode choose between them. The hint is
// clamped, so a poor one only lengthens the walk. For markers 0, 100, 200 and p = 130, kNearest
// compares distances 30 and 70 and returns 1. On a tie it keeps the marker where the walk stopped.
std::int32_t MarkerList::search(std::int32_t p, std::int32_t g, std::uint8_t mode) const noexcept
{
    const std::int32_t n = count();
    if (n <= 0)
        return -1;
    g = std::clamp(g, 0, n - 1);
    const std::int64_t pp = p;
    if (pp > position(g)) {
        while (g + 1 < n && pp > position(g))
            ++g;
        if (g >= 1) {
            if (mode == kNearest)
                return pp - position(g - 1) < position(g) - pp ? g - 1 : g;
            if (mode == kBefore)
                return g - 1;
            return g;
        }
        // Reached only with a single marker; otherwise the walk has raised g to at least 1.
        return g;
    }
    if (pp < position(g)) {
        if (g > 0) {
            --g;
            while (g - 1 >= 0 && pp < position(g))
                --g;
        }
        if (g + 1 < n) {
            if (mode == kNearest)
                return static_cast<std::int64_t>(position(g + 1)) - pp < pp - position(g) ? g + 1 : g;
            if (mode == kAtOrAfter)
                return g + 1;
            return g;
        }
        return g;
    }
    return g;
}

// Assumes roughly even spacing to start the walk close to its goal: 8 markers over a length of
// 1024 with p = 512 start at index 4.
std::int32_t MarkerList::findNearest(std::int32_t p, std::uint8_t mode) const noexcept
{
    const std::int32_t n = count();
    if (n <= 0)
        return -1;
    // The proportional first guess, in single precision; a list of length 0
    // (a damaged side file can hold one) starts at the first marker.
    const std::uint32_t len = static_cast<std::uint32_t>(length());
    std::int32_t g = 0;
    if (len != 0) {
        const float guess = static_cast<float>(static_cast<std::uint32_t>(n))
            * (static_cast<float>(p) * (1.0f / static_cast<float>(len)));
        const float t = std::trunc(guess);
        // The range is tested on the float, before the cast, so a position past the length or
        // below 0 still gives a valid index.
        if (t >= static_cast<float>(n))
            g = n - 1;
        else if (t > 0.0f)
            g = static_cast<std::int32_t>(t);
    }
    return search(p, g, mode);
}

std::int32_t MarkerList::findNearestIndex(std::int32_t p, std::int32_t hint, std::uint8_t mode) const noexcept
{
    // An unallocated list hands the position itself back, whereas an allocated but empty one gives
    // -1.
    if (!isAllocated())
        return p;
    return search(p, hint, mode);
}

void MarkerList::dividePositions(double factor) noexcept
{
    if (!(factor != 0.0) || !std::isfinite(factor))
        return;
    const std::int32_t n = count();
    for (std::int32_t i = 0; i < n; ++i)
        setPosition(i, truncToInt32(static_cast<double>(position(i)) / factor));
}

// A rising crossing is marked at its first sample at or above zero, a falling one at its last such
// sample: -0.2, 0.3 at frames 0 and 1 marks frame 1, while 0.3, -0.2 marks frame 0.
void MarkerList::findZeroCrossings(const ChannelReader* channel, std::int32_t minGap, std::int32_t direction)
{
    free();
    if (!channel || !channel->isValid())
        return;
    const std::int32_t frames = channel->frameCount();
    if (frames <= 0)
        return;

    std::vector<Pair> out;
    out.push_back({0, 0});
    std::int64_t last = 0;
    // The extra frame is the right-hand partner of the last pair. The next run reads it again as
    // its first frame, so no crossing is lost at the seam.
    std::vector<float> run(static_cast<std::size_t>(kReadRun) + 1);
    // k runs over 0 .. frames - 2 with x0 = value(k), x1 = value(k + 1).
    for (std::int64_t base = 0; base < static_cast<std::int64_t>(frames) - 1; base += kReadRun) {
        const std::int32_t pairs = static_cast<std::int32_t>(
            std::min<std::int64_t>(kReadRun, static_cast<std::int64_t>(frames) - 1 - base));
        channel->readFrames(base, pairs + 1, run.data());
        for (std::int32_t i = 0; i < pairs; ++i) {
            const float x0 = run[static_cast<std::size_t>(i)];
            const float x1 = run[static_cast<std::size_t>(i) + 1];
            const std::int64_t k = base + i;
            if (k - last + 1 < minGap)
                continue;
            if (direction >= 1) {
                if (x0 < 0.0f && x1 >= 0.0f) {
                    last = k + 1;
                    out.push_back({static_cast<std::int32_t>(k + 1), 0});
                }
            } else if (x0 >= 0.0f && x1 < 0.0f) {
                last = k;
                out.push_back({static_cast<std::int32_t>(k), 0});
            }
        }
    }
    out.push_back({frames, 0});
    // Too many markers leave the list empty rather than cut short.
    if (out.size() > static_cast<std::size_t>(kMaxMarkers))
        return;
    assign(reinterpret_cast<const std::int32_t*>(out.data()), static_cast<std::int32_t>(out.size()), frames);
}

// From each position, a 5 ms window is multiplied with the audio at lags from 5 up to 30 ms, and
// the lag with the largest sum is the next step. At 48000 frames per second the window is 240
// frames and the lags run from 240 to 1439.
void MarkerList::detectPeriods(const ChannelReader* channel, AnalysisProgress* progress)
{
    free();
    if (!channel || !channel->isValid())
        return;
    const std::int32_t frames = channel->frameCount();
    if (frames <= 0)
        return;
    // Below 200 frames per second the 5 ms window would be empty and the
    // scan would never advance; such a rate builds no list.
    const double rate = sampleRate;
    // The negated comparison also refuses a NaN rate.
    if (!(rate >= 200.0) || rate > 1.0e7)
        return;
    const std::int32_t window = static_cast<std::int32_t>(rate * 0.005);
    const std::int32_t lagBound = static_cast<std::int32_t>(rate * 0.03);

    std::vector<std::int32_t> positions{0};
    std::vector<float> run(static_cast<std::size_t>(window) + lagBound);
    std::vector<double> x(run.size());
    std::int64_t pos = 0;
    for (;;) {
        double best = 0.0;
        // In silence no sum exceeds 0, so the step falls back to one window and the scan still
        // advances.
        std::int32_t bestLag = window;
        bool over = false;
        channel->readFrames(pos, static_cast<std::int32_t>(run.size()), run.data());
        for (std::size_t i = 0; i < run.size(); ++i)
            x[i] = run[i];
        for (std::int32_t lag = window; lag < lagBound; ++lag) {
            // Once a lag would reach past the end, the whole round is abandoned, and the remaining
            // frames become the last period.
            if (static_cast<std::int64_t>(frames) <= pos + window + lag) {
                over = true;
                break;
            }
            double sum = 0.0;
            const double* a = x.data();
            const double* b = x.data() + lag;
            for (std::int32_t k = 0; k < window; ++k)
                sum += a[k] * b[k];
            if (sum > best) {
                best = sum;
                bestLag = lag;
            }
        }
        if (over)
            break;
        pos += bestLag;
        positions.push_back(static_cast<std::int32_t>(pos));
        if (progress && progress->update(static_cast<float>(pos) / static_cast<float>(frames))) {
            free();
            progress->markCancelled();
            return;
        }
    }
    positions.push_back(frames);
    const std::int32_t n = static_cast<std::int32_t>(positions.size());
    if (!resize(n, frames))
        return;
    for (std::int32_t i = 0; i < n; ++i)
        setPosition(i, positions[static_cast<std::size_t>(i)]);

    // The RMS level of every period, stored at the marker that starts it.
    std::vector<float> buf(kReadRun);
    // The closing marker starts no period, so it gets no level here.
    for (std::int32_t h = 1; h < n; ++h) {
        const std::int32_t from = positions[static_cast<std::size_t>(h) - 1];
        const std::int32_t to = positions[static_cast<std::size_t>(h)];
        double sum = 0.0;
        for (std::int64_t k = from; k < to; k += kReadRun) {
            const std::int32_t c = static_cast<std::int32_t>(std::min<std::int64_t>(kReadRun, to - k));
            channel->readFrames(k, c, buf.data());
            for (std::int32_t i = 0; i < c; ++i) {
                const double v = buf[static_cast<std::size_t>(i)];
                sum += v * v;
            }
        }
        const std::int32_t span = to - from;
        setLevel(h - 1, span > 0 ? static_cast<float>(std::sqrt(sum / span)) : 0.0f);
    }
}

} // namespace zorvik
