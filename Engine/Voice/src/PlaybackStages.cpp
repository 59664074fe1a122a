// The render stages of the playback-mode engines: the frame loops around the
// voice's engine copy for the grain engines, the slice machine and the time
// machine 2, one template per stage over the sample's word format.
#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Voice/src/LoopCommon.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace zorvik::render {
namespace {

ChannelFrames channelFrames(const SampleData& s, std::int32_t c) noexcept
{
    const SampleChannel* ch = s.channelBuffer(c);
    ChannelFrames f;
    f.frame0 = ch ? static_cast<const std::uint8_t*>(ch->firstFrame()) : nullptr;
    f.frames = std::max(s.frames, 0);
    return f;
}

/// The sample's channels the stages read (1 or 2), 0 when one of them has
/// no frames to read.
std::int32_t readableChannels(const SampleData& s, ChannelFrames (&channels)[2]) noexcept
{
    const std::int32_t n = std::min(s.channels, 2);
    for (std::int32_t c = 0; c < n; ++c) {
        channels[c] = channelFrames(s, c);
        if (!channels[c].frame0 || channels[c].frames < 1)
            return 0;
    }
    return n;
}

// ---- grain engines ------------------------------------------------------------

template <class W, class E>
void renderGrainWith(E& e, EngineBuffer& scratch, Voice& v, std::int32_t& frames, bool pitchModulated,
    bool grainModulated, bool speedModulated) noexcept
{
    ChannelFrames channels[2];
    const std::int32_t count = readableChannels(*v.sample, channels);
    const std::int32_t chunk = frames;
    if (count < 1) {
        frames = 0;
        return;
    }
    float* const areas[2] = {scratch.left, scratch.right};
    constexpr bool tone = std::is_base_of_v<ToneMachineEngine, E>;
    std::int32_t left = chunk;
    std::int32_t done = 0;
    for (;;) {
        if (loopActive(v)) {
            e.loopStart = v.loopStart;
            e.loopEnd = static_cast<double>(v.loopStart) + v.loopLength;
            e.loopEnabled = e.loopEnd >= 1.0;
        } else {
            e.loopEnabled = false;
            e.loopStart = e.loopEnd = 0.0;
        }
        // The rate inside the grains and what feeds the engine: the tone
        // machines read at their formant rate (times the grain area) and take
        // the pitch as their modulation input; the time machine reads at the
        // voice's pitch (times the pitch area) and takes the grain area as
        // its grain-size input.
        double rate = 0.0;
        if constexpr (tone)
            rate = e.readRate;
        else
            rate = playbackRate(v, 1.0);
        const float* rateArea
            = tone ? (grainModulated ? scratch.work2 : nullptr) : (pitchModulated ? scratch.work1 : nullptr);
        const float* inputArea
            = tone ? (pitchModulated ? scratch.work1 : nullptr) : (grainModulated ? scratch.work2 : nullptr);
        const float* speedArea = speedModulated ? scratch.work3 : nullptr;
        const bool fractional = rateArea || std::fabs(static_cast<float>(rate) - 1.0f) > 1e-6f;

        std::int32_t remembered = left;
        std::int32_t p = v.position;
        double x = static_cast<double>(v.position) + static_cast<double>(v.fraction);
        for (std::int32_t c = 0; c < count; ++c) {
            if (c == 0) {
                e.saveState();
                remembered = left;
            } else {
                e.restoreState();
                left = remembered;
            }
            float* out = areas[c] + done;
            p = v.position;
            x = static_cast<double>(v.position) + static_cast<double>(v.fraction);
            if (fractional)
                p = saturatingTrunc(x);
            std::int32_t k = 0;
            while (left >= 1 && e.framesLeft(p) >= 1) {
                if (!fractional) {
                    out[k] = e.template read<W>(channels[c], p);
                    ++p;
                } else {
                    out[k] = e.template readAt<W>(channels[c], x);
                    x += rateArea ? rate * static_cast<double>(rateArea[done + k]) : rate;
                    p = saturatingTrunc(x);
                }
                if (inputArea)
                    e.modulationInput = inputArea[done + k];
                if (speedArea) {
                    const double s = speedArea[done + k];
                    const bool moved = std::fabs(s - e.speedExponent) > 1e-9;
                    e.speedExponent = s;
                    if (moved)
                        e.updateSpeed();
                }
                --left;
                ++k;
            }
            if (count == 2)
                e.swapChannelState();
        }
        v.position = p;
        v.fraction = fractional ? static_cast<float>(x - static_cast<double>(p)) : 0.0f;
        if (left < 1) {
            frames = chunk;
            return;
        }
        done = chunk - left;
        if (e.framesLeft(p) >= 1) {
            frames = done;
            return;
        }
        bool wrapped = false;
        if (!e.advanceGrain(
                static_cast<float>(static_cast<double>(v.position) + static_cast<double>(v.fraction)),
                &wrapped)) {
            v.fadeState = kSilent;
            frames = done;
            return;
        }
        v.position = 0;
        if constexpr (tone)
            v.fraction = 0.0f; // the time machine keeps its fraction
        if (wrapped && v.repeatsLeft > 0 && --v.repeatsLeft == 0)
            selectNextLoop(v);
    }
}

template <class W>
void renderGrainWords(EngineBuffer& scratch, Voice& v, std::int32_t& frames, bool pitchModulated,
    bool grainModulated, bool speedModulated) noexcept
{
    switch (v.engine->moduleClass) {
    case kEngineToneMachine:
        renderGrainWith<W>(*static_cast<ToneMachineEngine*>(v.engine), scratch, v, frames, pitchModulated,
            grainModulated, speedModulated);
        break;
    case kEngineFilteredToneMachine:
        renderGrainWith<W>(*static_cast<FilteredToneMachineEngine*>(v.engine), scratch, v, frames,
            pitchModulated, grainModulated, speedModulated);
        break;
    case kEngineTimeMachine:
        renderGrainWith<W>(*static_cast<TimeMachineEngine*>(v.engine), scratch, v, frames, pitchModulated,
            grainModulated, speedModulated);
        break;
    default:
        frames = 0;
        break;
    }
}

// ---- reading at a moving position ---------------------------------------------

/// A read position inside a sample: the whole frame and the fraction, moved
/// by a constant step or by step x the frame's pitch factor.
struct Cursor {
    double at; // absolute source position
    float step;
    const float* factors;

    float stepAt(std::int32_t k) const noexcept { return factors ? step * factors[k] : step; }
};

template <class W> inline float valueAt(const ChannelFrames& c, double q) noexcept
{
    return GrainEngine::interpolatedTap<W>(c, q);
}

// ---- slice machine --------------------------------------------------------------

/// One call of the slice stage for one channel: frames are written from out
/// on and counted off `count` until the current slice's time is up (a slice
/// change with frames left returns so that the caller calls again).
template <class W>
void renderSlice(SliceMachineEngine& e, const ChannelFrames& ch, float* out, std::int32_t& count, float ratio,
    const float* factors) noexcept
{
    SliceMachineEngine::Running& s = e.live;
    if (s.finished) {
        zeroFillFrames(out, count);
        return;
    }
    if (e.timeScale == 0.0)
        e.timeScale = e.pendingTimeScale;
    const std::int32_t entry = count;
    // The slice, its tail and the gap all land in a cleared span: the tail
    // adds onto whatever the slice left, and the gap needs no writes.
    std::fill(out, out + entry, 0.0f);
    const std::int64_t next = e.nextStartScaled();
    const std::int64_t outputAtEntry = s.outputPosition;
    const std::int32_t len = e.sliceLength();
    const std::int32_t fo = std::min(e.releaseFrames, len);
    const std::int32_t fi = std::min(e.attackFrames, len);
    const float fadeInStep = 1.0f / static_cast<float>(fi);
    const float fadeOutStep = 1.0f / static_cast<float>(fo);
    const Cursor step{0.0, ratio, factors};

    std::int32_t k = 0;
    if (!e.isLast()) {
        const std::int32_t n
            = static_cast<std::int32_t>(std::clamp<std::int64_t>(next - s.outputPosition, 0, count));
        const std::int64_t end = e.currentSliceEnd();
        double q = static_cast<double>(s.readPosition) + static_cast<double>(s.readFraction);
        auto index = [&] { return static_cast<std::int64_t>(std::floor(q)); };
        // Fade-in.
        while (k < n && index() < end - fo && s.fadeInGain < 1.0f) {
            out[k] = s.fadeInGain * valueAt<W>(ch, q);
            const float r = step.stepAt(k);
            s.fadeInGain += r * fadeInStep;
            q += static_cast<double>(r);
            ++k;
        }
        // Body; the last slice of the list ends its body early enough that
        // its fade-out ends with its scaled length.
        std::int64_t plainEnd = end - fo;
        if (s.sliceIndex >= e.markerCount() - 2) {
            const double start = e.currentSliceStart();
            plainEnd = std::min<std::int64_t>(
                plainEnd, saturatingTrunc(start - fo + static_cast<double>(len) * e.timeScale));
        }
        while (k < n && index() < plainEnd) {
            out[k] = valueAt<W>(ch, q);
            q += static_cast<double>(step.stepAt(k));
            ++k;
        }
        // Fade-out.
        while (k < n && index() < end && s.sliceGain > 0.0f) {
            out[k] = s.sliceGain * valueAt<W>(ch, q);
            const float r = step.stepAt(k);
            s.sliceGain -= r * fadeOutStep;
            q += static_cast<double>(r);
            ++k;
        }
        if (e.isLastButOne() && !e.inRepeatLoop() && (k < n || s.sliceGain <= 0.0f))
            s.finished = true;
        const double whole = std::floor(q);
        s.readPosition = saturatingTrunc(whole);
        s.readFraction = static_cast<float>(q - whole);
        s.outputPosition += k;
        count -= k;
    }

    // The previous slice's remainder fades out under the start of this one.
    if (s.sliceIndex > 0 && s.tailGain > 0.0f && s.sliceGain == 1.0f) {
        const std::int64_t t = e.isLast() ? entry : std::clamp<std::int64_t>(next - outputAtEntry, 0, entry);
        const std::int64_t limit = e.currentSliceStart();
        double q = static_cast<double>(s.tailPosition) + static_cast<double>(s.tailFraction);
        std::int64_t j = 0;
        while (j < t && static_cast<std::int64_t>(std::floor(q)) < limit && s.tailGain >= 0.0f) {
            out[j] += s.tailGain * valueAt<W>(ch, q);
            const float r = step.stepAt(static_cast<std::int32_t>(j));
            s.tailGain -= r * fadeOutStep;
            q += static_cast<double>(r);
            ++j;
        }
        if (e.isLast() && !e.inRepeatLoop() && (j < t || s.tailGain < 0.0f))
            s.finished = true;
        const double whole = std::floor(q);
        s.tailPosition = saturatingTrunc(whole);
        s.tailFraction = static_cast<float>(q - whole);
    } else if (e.isLast() && !e.inRepeatLoop()) {
        // Past the last slice with no tail left to play: nothing more sounds.
        s.finished = true;
    }

    // Silence until the next slice's place on the timeline.
    while (s.outputPosition < next && count > 0) {
        ++s.outputPosition;
        --count;
    }
    if (s.outputPosition >= next && !(e.isLast() && !e.loopEndReached()))
        e.advance();
}

// ---- time machine 2 -----------------------------------------------------------

/// Renders count frames (counted down) of the current segments from out on.
/// Each new segment is phase-aligned on `guide` (the first channel, so that
/// both channels of a stereo voice jump alike).
template <class W>
void renderSegments(TimeMachine2Engine& e, const ChannelFrames& ch, const ChannelFrames& guide, float* out,
    std::int32_t& count, float ratio, const float* factors) noexcept
{
    TimeMachine2Engine::Running& s = e.live;
    std::int32_t offset = 0;
    std::int32_t idlePasses = 0;
    while (count > 0) {
        if (e.speedArea)
            e.speedExponent = e.speedArea[offset];
        const Cursor step{0.0, ratio, factors ? factors + offset : nullptr};
        // The current segment.
        const std::int64_t limit = static_cast<std::int64_t>(s.segmentFramesLeft);
        double rel = s.segmentFraction;
        std::int32_t c = 0;
        while (c < count && static_cast<std::int64_t>(rel) < limit) {
            out[offset + c] = valueAt<W>(ch, static_cast<double>(s.segmentPosition) + rel);
            rel += static_cast<double>(step.stepAt(c));
            ++c;
        }
        // The previous segment's continuation fades out under it.
        if (s.crossfadeFramesLeft >= 1.0f) {
            const std::int64_t crossLimit = static_cast<std::int64_t>(s.crossfadeFramesLeft);
            double crossRel = s.crossfadeFraction;
            std::int32_t j = 0;
            while (j < c && static_cast<std::int64_t>(crossRel) < crossLimit) {
                const float g = s.crossfadeGain;
                const float cont = valueAt<W>(ch, static_cast<double>(s.crossfadePosition) + crossRel);
                out[offset + j] = g * out[offset + j] + (1.0f - g) * cont;
                const float r = step.stepAt(j);
                s.crossfadeGain += s.crossfadeStep * r;
                crossRel += static_cast<double>(r);
                ++j;
            }
            const double consumed = std::floor(crossRel);
            s.crossfadePosition += saturatingTrunc(consumed);
            s.crossfadeFraction = static_cast<float>(crossRel - consumed);
            s.crossfadeFramesLeft -= static_cast<float>(consumed);
        }
        const double consumed = std::floor(rel);
        s.segmentPosition += saturatingTrunc(consumed);
        s.segmentFraction = static_cast<float>(rel - consumed);
        s.segmentFramesLeft -= static_cast<float>(consumed);

        e.advanceByFrames(c);
        count -= c;
        offset += c;
        if (count <= 0)
            return;
        // A run of empty segments (markers on one frame, segments cut to
        // nothing at the end) moves the stretch on by a frame each, and a
        // chunk never spins on them: after a few the rest of it is silent.
        if (c == 0) {
            s.stretchPosition += 1.0;
            if (++idlePasses > 64) {
                zeroFillFrames(out + offset, count);
                return;
            }
        }
        if (!e.advance()) {
            s.finished = true;
            zeroFillFrames(out + offset, count);
            return;
        }
        e.alignToContinuation<W>(guide);
    }
}

template <class W>
void renderTimeMachine2Words(
    EngineBuffer& scratch, Voice& v, std::int32_t& frames, bool pitchModulated, bool speedModulated) noexcept
{
    auto& e = *static_cast<TimeMachine2Engine*>(v.engine);
    ChannelFrames channels[2];
    const std::int32_t count = readableChannels(*v.sample, channels);
    const std::int32_t chunk = frames;
    if (count < 1) {
        frames = 0;
        return;
    }
    if (loopActive(v)) {
        e.loopStart = v.loopStart;
        e.loopEnd = v.loopStart + v.loopLength;
    } else {
        e.loopStart = e.loopEnd = -1;
    }
    e.sampleEnd = v.sample->frames + v.playEndOffset;
    e.speedArea = speedModulated ? scratch.work3 : nullptr;
    float* const areas[2] = {scratch.left, scratch.right};
    const float ratio = playbackRate(v, 1.0);
    std::int32_t left = chunk;
    for (std::int32_t c = 0; c < count; ++c) {
        if (c == 0)
            e.saveState();
        else
            e.restoreState();
        left = chunk;
        if (e.live.finished) {
            v.fadeState = kSilent;
            continue;
        }
        renderSegments<W>(
            e, channels[c], channels[0], areas[c], left, ratio, pitchModulated ? scratch.work1 : nullptr);
    }
    e.speedArea = nullptr;
    if (e.wrapped && v.repeatsLeft > 0 && --v.repeatsLeft == 0)
        selectNextLoop(v);
    v.position = saturatingTrunc(e.live.stretchPosition);
    frames = v.fadeState == kSilent ? 0 : chunk - left;
}

template <class W>
void renderSliceMachineWords(
    EngineBuffer& scratch, Voice& v, std::int32_t& frames, bool pitchModulated) noexcept
{
    auto& e = *static_cast<SliceMachineEngine*>(v.engine);
    ChannelFrames channels[2];
    const std::int32_t count = readableChannels(*v.sample, channels);
    const std::int32_t chunk = frames;
    if (count < 1) {
        frames = 0;
        return;
    }
    if (e.live.finished) {
        v.fadeState = kSilent;
        frames = 0;
        return;
    }
    float* const areas[2] = {scratch.left, scratch.right};
    const float ratio = playbackRate(v, 1.0);
    std::int32_t left = chunk;
    for (std::int32_t c = 0; c < count; ++c) {
        // Both channels of a stereo voice take the same decisions; a mono
        // voice keeps no copy, so it takes a new tempo over at its next slice.
        if (count == 2) {
            if (c == 0)
                e.saveState();
            else
                e.restoreState();
        }
        left = chunk;
        float* out = areas[c];
        const float* factors = pitchModulated ? scratch.work1 : nullptr;
        // Slice changes inside the chunk: call on from where the last call
        // stopped (bounded, for lists of empty slices).
        for (std::int32_t calls = 0; left > 0 && calls < 256; ++calls) {
            const std::int32_t before = left;
            renderSlice<W>(e, channels[c], out, left, ratio, factors);
            const std::int32_t written = before - left;
            out += written;
            if (factors)
                factors += written;
            if (e.live.finished && left > 0) {
                zeroFillFrames(out, left);
                break;
            }
        }
    }
    v.position = e.live.readPosition;
    frames = chunk - left;
}

template <class Body> void forWords(const Voice& v, Body&& body) noexcept
{
    switch (v.sample->format) {
    case Int16Words::kFormat:
        body.template operator()<Int16Words>();
        break;
    case Int24Words::kFormat:
        body.template operator()<Int24Words>();
        break;
    default:
        body.template operator()<FloatWords>();
        break;
    }
}

} // namespace

bool playsThroughEngine(const Voice& v) noexcept
{
    // A sample that streams from disk holds only its head in memory: it plays
    // in sampler mode.
    return v.engine && v.engine->source && v.engine->source->isAllocated() && v.sample
        && !v.sample->preloaded;
}

void renderPlaybackEngine(EngineBuffer& scratch, Voice& v, std::int32_t& frames, bool pitchModulated,
    bool grainModulated, bool speedModulated) noexcept
{
    frames = std::clamp(frames, 0, EngineBuffer::kAreaFrames);
    if (frames == 0 || !playsThroughEngine(v))
        return;
    switch (v.engine->moduleClass) {
    case kEngineToneMachine:
    case kEngineFilteredToneMachine:
    case kEngineTimeMachine:
        forWords(v, [&]<class W>() {
            renderGrainWords<W>(scratch, v, frames, pitchModulated, grainModulated, speedModulated);
        });
        break;
    case kEngineSliceMachine:
        forWords(v, [&]<class W>() { renderSliceMachineWords<W>(scratch, v, frames, pitchModulated); });
        break;
    case kEngineTimeMachine2:
        forWords(v, [&]<class W>() {
            renderTimeMachine2Words<W>(scratch, v, frames, pitchModulated, speedModulated);
        });
        break;
    default:
        frames = 0;
        break;
    }
}

} // namespace zorvik::render
