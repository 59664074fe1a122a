// What the sample editor draws: per screen column the lowest and highest
// value of a zone's sample, and the play cursor of the zone's newest voice.
//
// Columns narrower than 128 frames read the frames; wider ones read only the
// sample's overview (one 16-bit minimum and maximum per 128 frames and
// channel), so drawing a long sample never touches its frames.
#include "Engine/Core/WaveformData.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SampleAnalysis.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleSideFiles.h"
#include "gp/Relaxed.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace zorvik {

namespace {

constexpr float kScale = 3.0517578125e-05f; // 1 / 32768
constexpr std::int32_t kEntryFrames = kOverviewFramesPerColumn;

// The overview's pairs, checked against its shape once per request.
struct OverviewView {
    const std::int16_t* pairs = nullptr;
    std::int32_t columns = 0;
    std::int32_t channels = 0;

    explicit OverviewView(const SampleOverview& o)
    {
        const std::int64_t needed = std::int64_t{std::max(o.points, 0)} * std::max(o.channels, 0);
        if (o.entries.data() && needed > 0 && std::int64_t{o.entries.count()} >= needed) {
            pairs = static_cast<const std::int16_t*>(o.entries.data());
            columns = o.points;
            channels = o.channels;
        }
    }
    /// Entries [begin, end) of channel ch into lo and hi; those outside the
    /// overview are left out.
    void range(
        std::int64_t begin, std::int64_t end, std::int32_t ch, std::int32_t& lo, std::int32_t& hi) const
    {
        begin = std::max<std::int64_t>(begin, 0);
        end = std::min<std::int64_t>(end, columns);
        if (begin >= end || ch >= channels)
            return;
        std::int16_t l = static_cast<std::int16_t>(std::clamp(lo, -32768, 32767));
        std::int16_t h = static_cast<std::int16_t>(std::clamp(hi, -32768, 32767));
        const std::int16_t* e = pairs + 2 * (begin * channels + ch);
        const std::int64_t stride = 2 * std::int64_t{channels};
        for (std::int64_t i = begin; i < end; ++i, e += stride) {
            l = std::min(l, e[0]);
            h = std::max(h, e[1]);
        }
        lo = l;
        hi = h;
    }
};

bool overviewLoaded(const SampleData& s)
{
    const SampleOverview& o = s.overview;
    return o.points > 0 && o.entries.data() && o.channels == std::clamp(s.channels, 0, 2);
}

// The zone's sample with its overview up to date, or null (also for no request).
SampleData* waveformSample(const SamplerEngine& engine, const WaveformRequest* r)
{
    Zone* z = r ? engine.zone(r->slot, r->zone) : nullptr;
    if (!z || !z->sample)
        return nullptr;
    if (!overviewLoaded(*z->sample))
        updateSampleSideFiles(*z->sample);
    return z->sample;
}

bool heldWhole(const SampleData& s)
{
    return s.isLoaded() && !s.preloaded && s.windowState == WindowState::Whole;
}

template <typename T> void minMax(const T* v, std::int64_t n, T& lo, T& hi)
{
    T l = lo, h = hi;
    for (std::int64_t i = 0; i < n; ++i) {
        l = std::min(l, v[i]);
        h = std::max(h, v[i]);
    }
    lo = l;
    hi = h;
}

// The 16-bit values of frames [start, start + n) of channel ch folded into
// lo and hi, as sampleValueAt gives them frame by frame (frames before the
// sample and past its buffer read 0). Each format's conversion to 16 bits
// keeps the order of the values, so the extremes are converted only once.
void frameRange(
    SampleData& s, std::int32_t ch, std::int64_t start, std::int64_t n, std::int32_t& lo, std::int32_t& hi)
{
    const SampleChannel* c = heldWhole(s) && ch >= 0 && ch <= 1 ? s.channelBuffer(ch) : nullptr;
    if (!c || !c->isAllocated() || start > INT32_MAX) {
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t frame = start + i;
            const std::int32_t v = frame < 0 ? 0 : sampleValueAt(s, static_cast<std::uint32_t>(frame), ch);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        return;
    }
    std::int64_t begin = start, end = start + n;
    if (begin < 0 || end > c->frameCount()) {
        lo = std::min(lo, 0);
        hi = std::max(hi, 0);
    }
    begin = std::max<std::int64_t>(begin, 0);
    end = std::min<std::int64_t>(end, c->frameCount());
    if (begin >= end)
        return;
    const std::int64_t count = end - begin;
    switch (s.format) {
    case kSampleFormat16: {
        std::int16_t l = 32767, h = -32768;
        minMax(static_cast<const SampleChannel16*>(c)->frames() + begin, count, l, h);
        lo = std::min<std::int32_t>(lo, l);
        hi = std::max<std::int32_t>(hi, h);
        break;
    }
    case kSampleFormat24: {
        const auto* c24 = static_cast<const SampleChannel24*>(c);
        std::int32_t l = INT32_MAX, h = INT32_MIN;
        for (std::int64_t i = begin; i < end; ++i) {
            const std::int32_t w = c24->wordAt(static_cast<std::int32_t>(i));
            l = std::min(l, w);
            h = std::max(h, w);
        }
        lo = std::min(lo, l >> 8);
        hi = std::max(hi, h >> 8);
        break;
    }
    case kSampleFormatFloat: {
        const float* v = static_cast<const SampleChannelFloat*>(c)->frames() + begin;
        float l = v[0], h = v[0];
        minMax(v, count, l, h);
        const auto to16
            = [](float x) { return static_cast<std::int32_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f); };
        if (l == l && h == h) {
            lo = std::min(lo, to16(l));
            hi = std::max(hi, to16(h));
        } else {
            for (std::int64_t i = 0; i < count; ++i)
                if (v[i] == v[i]) {
                    lo = std::min(lo, to16(v[i]));
                    hi = std::max(hi, to16(v[i]));
                }
        }
        break;
    }
    default:
        lo = std::min(lo, 0);
        hi = std::max(hi, 0);
        break;
    }
}

void writeColumn(
    float* out, std::int32_t columns, std::int32_t ch, std::int32_t k, std::int32_t lo, std::int32_t hi)
{
    const std::int64_t at = 2 * (std::int64_t{ch} * columns + k);
    out[at] = static_cast<float>(lo) * kScale;
    out[at + 1] = static_cast<float>(hi) * kScale;
}

// The second channel's columns narrowed to what both channels share.
void overlapChannels(float* out, std::int32_t columns, std::int32_t done)
{
    for (std::int32_t k = 0; k < done; ++k) {
        const float* first = out + 2 * static_cast<std::int64_t>(k);
        float* second = out + 2 * (static_cast<std::int64_t>(columns) + k);
        second[0] = std::max(second[0], first[0]);
        second[1] = std::min(second[1], first[1]);
    }
}

void finish(WaveformRequest& r, std::int32_t channels)
{
    r.channelsDone = channels;
    if (r.overlapStereo && channels == 2)
        overlapChannels(r.out, r.columns, r.columnsDone);
}

} // namespace

std::int32_t SamplerEngine::computeWaveform(WaveformRequest* request)
{
    SampleData* sample = waveformSample(*this, request);
    if (!sample)
        return -1;
    WaveformRequest& r = *request;
    const std::int32_t channels = std::clamp(sample->channels, 0, 2);
    const std::int32_t columns = r.out ? std::max(r.columns, 0) : 0;
    const double f = r.framesPerColumn;
    const std::int64_t frames = sample->frames;
    // A column starting at x (in frames or entries) reads the ceil(width)
    // consecutive positions trunc(x + 0.5), trunc(x + 1.5), ...
    const auto positions = [](double width) -> std::int64_t {
        return width > 0.0 && width < 1e15 ? static_cast<std::int64_t>(std::ceil(width)) : 0;
    };

    if (f < kEntryFrames) {
        // Frame by frame: x counts frames from startFrame.
        const double limit = std::trunc(columns * f + 0.5);
        const std::int64_t n = positions(f);
        std::int32_t done = 0;
        for (std::int32_t ch = 0; ch < channels; ++ch) {
            double x = 0.0;
            done = 0;
            for (std::int32_t k = 0; k < columns; ++k) {
                std::int32_t lo = 32767, hi = -32768;
                const double end = x + f;
                if (n > 0) {
                    const auto first = static_cast<std::int64_t>(std::trunc(x + 0.5));
                    const std::int64_t last = first + n - 1;
                    // A column that reaches past the request or the sample
                    // ends the channel unwritten.
                    if (static_cast<double>(last) >= limit || r.startFrame + last >= frames)
                        break;
                    frameRange(*sample, ch, r.startFrame + first, n, lo, hi);
                }
                writeColumn(r.out, columns, ch, k, lo, hi);
                ++done;
                x = end;
            }
        }
        r.columnsDone = done;
    } else {
        // From the overview: x counts its entries.
        const OverviewView overview(sample->overview);
        const double step = f / kEntryFrames;
        const double first = static_cast<double>(r.startFrame) / kEntryFrames;
        const std::int64_t n = positions(step);
        for (std::int32_t ch = 0; ch < channels; ++ch) {
            double x0 = first;
            for (std::int32_t k = 0; k < columns; ++k) {
                std::int32_t lo = 32767, hi = -32768;
                if (n > 0) {
                    const auto i = static_cast<std::int64_t>(std::trunc(x0 + 0.5));
                    overview.range(i, i + n, ch, lo, hi);
                }
                writeColumn(r.out, columns, ch, k, lo, hi);
                x0 += step;
            }
        }
        r.columnsDone = columns;
    }
    finish(r, channels);
    return 0;
}

std::int32_t SamplerEngine::computeWaveformLog(WaveformRequest* request)
{
    SampleData* sample = waveformSample(*this, request);
    if (!sample)
        return -1;
    WaveformRequest& r = *request;
    if (r.zoomExponent > 31)
        r.zoomExponent = 31;
    const std::int32_t channels = std::clamp(sample->channels, 0, 2);
    const std::int32_t columns = r.out ? std::max(r.columns, 0) : 0;
    const std::int64_t frames = std::max(sample->frames, 0);

    // The requested zoom, or a closer one when that still shows the whole sample.
    std::int64_t p = std::int64_t{1} << std::clamp(r.zoomExponent, 0, 31);
    while (p > 1) {
        p /= 2;
        if (r.columns < frames / p) {
            p *= 2;
            break;
        }
    }
    r.usedExponent
        = static_cast<std::int32_t>(std::trunc(std::log(static_cast<double>(p)) / std::log(2.0) + 0.5));

    // A column that reaches past the data ends the channel: it and every
    // later column read (0, 0).
    if (p < kEntryFrames) {
        for (std::int32_t ch = 0; ch < channels; ++ch) {
            std::int64_t position = r.startFrame;
            bool ended = false;
            for (std::int32_t k = 0; k < columns; ++k, position += p) {
                std::int32_t lo = 32767, hi = -32768;
                ended = ended || position + p > frames;
                if (!ended)
                    frameRange(*sample, ch, position, p, lo, hi);
                if (ended)
                    lo = hi = 0;
                writeColumn(r.out, columns, ch, k, lo, hi);
            }
        }
    } else {
        const OverviewView overview(sample->overview);
        const std::int64_t perColumn = p / kEntryFrames;
        for (std::int32_t ch = 0; ch < channels; ++ch) {
            std::int64_t e = r.startFrame / kEntryFrames;
            bool ended = false;
            for (std::int32_t k = 0; k < columns; ++k, e += perColumn) {
                std::int32_t lo = 32767, hi = -32768;
                ended = ended || e + perColumn > overview.columns;
                if (!ended)
                    overview.range(e, e + perColumn, ch, lo, hi);
                if (ended)
                    lo = hi = 0;
                writeColumn(r.out, columns, ch, k, lo, hi);
            }
        }
    }
    r.columnsDone = columns;
    finish(r, channels);
    return 0;
}

float SamplerEngine::zonePlayPosition(std::int32_t slot, std::int32_t zoneIndex) const
{
    const Zone* z = zone(slot, zoneIndex);
    if (!z || !z->sample || z->sample->frames <= 0)
        return 0.0f;
    // The audio thread writes the voices; each word is read once, relaxed.
    const Voice* newest = nullptr;
    std::int32_t newestAge = 0;
    for (std::int32_t i = 0; i < kMaxVoices; ++i) {
        const Voice* v = m_voicePool.voicesByIndex[i];
        if (!v || !v->active || v->instrumentSlot != slot)
            continue;
        if (v->zoneIndex != zoneIndex && loadRelaxed(v->sliceZoneIndex) != zoneIndex)
            continue;
        const std::int32_t age = loadRelaxed(v->age);
        if (!newest || age < newestAge) {
            newest = v;
            newestAge = age;
        }
    }
    if (!newest)
        return 0.0f;
    const float p
        = static_cast<float>(loadRelaxed(newest->position)) * (1.0f / static_cast<float>(z->sample->frames));
    return loadRelaxed(newest->direction) <= 0 ? 1.0f - p : p;
}

} // namespace zorvik
