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

#include <algorithm>
#include <atomic>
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
    /// Entry i of channel ch into lo and hi; false past the overview (or
    /// before it, or for a channel it does not hold).
    bool read(std::int64_t i, std::int32_t ch, std::int32_t& lo, std::int32_t& hi) const
    {
        if (i < 0 || i >= columns || ch >= channels)
            return false;
        const std::int64_t e = i * channels + ch;
        lo = std::min<std::int32_t>(lo, pairs[2 * e]);
        hi = std::max<std::int32_t>(hi, pairs[2 * e + 1]);
        return true;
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

    if (f < kEntryFrames) {
        // Frame by frame: x counts frames from startFrame.
        const double limit = std::trunc(columns * f + 0.5);
        std::int32_t done = 0;
        for (std::int32_t ch = 0; ch < channels; ++ch) {
            double x = 0.0;
            done = 0;
            for (std::int32_t k = 0; k < columns; ++k) {
                std::int32_t lo = 32767, hi = -32768;
                const double end = x + f;
                bool stopped = false;
                while (x < end) {
                    const double i = std::trunc(x + 0.5);
                    const double frame = r.startFrame + i;
                    if (i >= limit || frame >= static_cast<double>(frames)) {
                        stopped = true;
                        break;
                    }
                    const std::int32_t v
                        = frame < 0.0 ? 0 : sampleValueAt(*sample, static_cast<std::uint32_t>(frame), ch);
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                    x += 1.0;
                }
                if (stopped)
                    break;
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
        for (std::int32_t ch = 0; ch < channels; ++ch) {
            double x0 = first;
            for (std::int32_t k = 0; k < columns; ++k) {
                std::int32_t lo = 32767, hi = -32768;
                for (double x = x0; x < x0 + step; x += 1.0) {
                    const double i = std::trunc(x + 0.5);
                    if (i >= overview.columns)
                        break;
                    overview.read(static_cast<std::int64_t>(i), ch, lo, hi);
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
                for (std::int64_t i = position; i < position + p && !ended; ++i) {
                    if (i >= frames) {
                        ended = true;
                        break;
                    }
                    const std::int32_t v
                        = i < 0 ? 0 : sampleValueAt(*sample, static_cast<std::uint32_t>(i), ch);
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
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
                for (std::int64_t i = e; i < e + perColumn && !ended; ++i) {
                    if (i >= overview.columns) {
                        ended = true;
                        break;
                    }
                    overview.read(i, ch, lo, hi);
                }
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
    const auto load = [](const auto& field) {
        using T = std::remove_cvref_t<decltype(field)>;
        return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
    };
    const Voice* newest = nullptr;
    std::int32_t newestAge = 0;
    for (std::int32_t i = 0; i < kMaxVoices; ++i) {
        const Voice* v = voicePool.voicesByIndex[i];
        if (!v || !v->active || v->instrumentSlot != slot)
            continue;
        if (load(v->zoneIndex) != zoneIndex && load(v->sliceZoneIndex) != zoneIndex)
            continue;
        const std::int32_t age = load(v->age);
        if (!newest || age < newestAge) {
            newest = v;
            newestAge = age;
        }
    }
    if (!newest)
        return 0.0f;
    const float p
        = static_cast<float>(load(newest->position)) * (1.0f / static_cast<float>(z->sample->frames));
    return load(newest->direction) <= 0 ? 1.0f - p : p;
}

} // namespace zorvik
