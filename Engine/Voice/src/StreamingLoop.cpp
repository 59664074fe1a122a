// The streaming voice loop: one chunk of a voice whose sample is held in
// memory only in part (its head); the rest reaches the voice through a ring of
// four quarters that the disk-streaming thread refills on request.
//
// Relative frame r (sample frame - the sample's preload start) lies at ring
// frame (r + Q x quarterBase) mod R. Until the streaming thread has made the
// ring ready, the voice reads the head in the sample's memory. A quarter is
// read only once its loaded start (acquire) equals both the start the voice
// asked for and the start the mapping expects there: the streaming thread
// stores a quarter's loaded start (release) after its frames, and writes only
// quarters whose requested and loaded starts differ, so the two threads never
// touch the same frames at once. Frames that are not there when the voice
// needs them end the voice with its chunk faded out; the loop never waits.
//
// The loop plays forward only, with loops, their repeats and loop tuning; no
// crossfades, alternating loops or loop-point modulation. An envelope
// follower on pitch is stepped frame by frame on channel 0 (FrameRead.h).
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Core/EngineBuffer.h"
#include "Engine/Core/Voice.h"
#include "Engine/Voice/InterpolationKernels.h"
#include "Engine/Voice/SampleWords.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "Engine/Voice/src/FrameRead.h"
#include "Engine/Voice/src/LoopCommon.h"

#include <algorithm>
#include <cmath>

namespace zorvik::render {
namespace {

std::int64_t floorMod(std::int64_t a, std::int64_t m) noexcept
{
    const std::int64_t r = a % m;
    return r < 0 ? r + m : r;
}

enum class Reader { copy, cubic, pitched };

/// Reads one channel from a ring of R frames whose frame `o` is the read
/// origin (position 1.0 / index 1), wrapping at R. Windows that lie inside
/// low .. R - 1 go through the kernels; the few frames whose window crosses
/// the ring's end (or its start, without lead-in) are read modulo R here.
/// With a follower (follow not kFollowNone) the pitched reads run frame by
/// frame; chunkFrame is the chunk index of out[0].
template <class W>
void readRing(const KernelSet& kernels, Reader reader, float* out, float* factors, const std::uint8_t* ring,
    std::int64_t ringFrames, std::int64_t low, std::int64_t o, float& r, std::int32_t& i, float rate,
    std::int32_t& frames, std::int32_t bound, FollowMode follow, FollowerTap* tap,
    std::int32_t chunkFrame) noexcept
{
    const ReadFramesFn followed = reader == Reader::pitched && follow != kFollowNone
        ? followerReader<W>(follow, false, false)
        : nullptr;
    const bool copy = reader == Reader::copy;
    std::int32_t k = 0;
    while (frames > 0) {
        const std::int32_t at = copy ? i : static_cast<std::int32_t>(r);
        if (at >= bound)
            break;
        const std::int64_t first = o + at - (copy ? 1 : 2);
        const std::int64_t last = o + at + (copy ? -1 : 1);
        if (first >= ringFrames) {
            o -= ringFrames; // the window has passed the ring's end: read on from its start
            continue;
        }
        if (first >= low && last < ringFrames) {
            const auto linear = static_cast<std::int32_t>(
                std::min<std::int64_t>(bound, copy ? ringFrames - o + 1 : ringFrames - o - 1));
            const std::uint8_t* origin = ring + o * W::kBytes;
            std::int32_t n = frames;
            if (copy)
                runKernel(kernels.copy[0], out + k, origin, i, n, linear);
            else if (reader == Reader::cubic)
                runKernel(kernels.cubic[0], out + k, origin, r, rate, n, linear);
            else if (followed) {
                float unused = 0.0f;
                followed(out + k, factors + k, origin, nullptr, r, rate, n, linear, unused, 0.0f, tap,
                    chunkFrame + k);
            } else
                runKernel(kernels.pitched[0], out + k, factors + k, origin, r, rate, n, linear);
            k += frames - n;
            frames = n;
            continue;
        }
        auto word = [&](std::int64_t n) { return W::decode(ring + floorMod(o + n, ringFrames) * W::kBytes); };
        if (copy) {
            out[k] = word(i - 1);
            ++i;
        } else {
            out[k] = cubic(word(at - 2), word(at - 1), word(at), word(at + 1), r - static_cast<float>(at));
            double step = rate;
            if (reader == Reader::pitched) {
                if (follow == kFollowReplace || follow == kFollowMultiply)
                    tap->follow(factors[k], out[k], chunkFrame + k, follow == kFollowReplace);
                step = static_cast<double>(rate) * static_cast<double>(factors[k]);
            }
            r = static_cast<float>(static_cast<double>(r) + (step > 0.0 ? step : 0.0));
        }
        ++k;
        --frames;
    }
}

/// The ring of one call: where its frames are, how they map and what is there.
struct RingState {
    const std::uint8_t* base[2] = {nullptr, nullptr}; ///< ring frame 0 of each channel
    std::int64_t frames = 0; ///< R, or the head's frames before the ring is ready
    std::int64_t quarter = 0;
    std::int64_t offset = 0; ///< Q x quarterBase, plus R when negative
    std::int64_t origin = 0; ///< the sample's preload start
    std::int64_t headEnd = 0; ///< before the ring is ready: the first relative frame not held
    bool ready = false;
    StreamingVoice* ring = nullptr;

    std::int64_t ringIndex(std::int64_t relative) const noexcept
    {
        return floorMod(relative + offset, frames);
    }

    /// The first relative frame from `from` on that cannot be read: the end
    /// of the run of quarters (from the one holding `from`) whose loaded start
    /// is the start asked for and the one the mapping puts there.
    std::int64_t readableEnd(std::int64_t from) const noexcept
    {
        if (!ready)
            return headEnd; // the head in the sample's memory
        std::int64_t r = std::max<std::int64_t>(from, 0);
        for (int n = 0; n < 5; ++n) {
            const std::int64_t x = ringIndex(r);
            const auto k = static_cast<std::size_t>(x / quarter);
            const std::int64_t start = origin + r - x % quarter;
            if (ring->loaded[k].load(std::memory_order_acquire) != start
                || ring->wanted[k].load(std::memory_order_relaxed) != start)
                break;
            r += quarter - x % quarter;
        }
        return r;
    }

    void request(std::int32_t k, std::int64_t relative) const noexcept
    {
        ring->wanted[static_cast<std::size_t>(k & 3)].store(
            static_cast<std::int32_t>(relative + origin), std::memory_order_relaxed);
    }
};

/// Integer remainder and division that keep the dividend's sign.
std::int64_t rem(std::int64_t a, std::int64_t m) noexcept
{
    return a % m;
}

/// The requests of a ready ring after a pass: the half ahead of the voice,
/// or the loop start before the loop wraps (into the quarters that follow
/// the loop end, with the mapping offset the wrap will take). False while the
/// position is within the first 4 frames of its quarter and the loop end is
/// not in that quarter: nothing is asked then. readsBehind: the last pass
/// interpolated, so the next may read the frame before the position.
bool scheduleRequests(const RingState& g, Voice& v, bool loopPlays, bool readsBehind) noexcept
{
    const std::int64_t R = g.frames;
    const std::int64_t Q = g.quarter;
    const std::int64_t H = 2 * Q;
    const std::int64_t qo = Q * v.streamQuarterBase;
    const std::int64_t p = v.position - g.origin;
    const std::int64_t ls = v.loopStart - g.origin;
    const std::int64_t le = std::int64_t{v.loopStart} + v.loopLength - g.origin;
    const std::int64_t A = p - rem(p + qo, H);
    const std::int64_t B = le - rem(le + qo, H);
    const std::int64_t C = ls - rem(ls + qo, H);
    const std::int64_t D = ls - rem(ls, Q);
    const std::int64_t qp = rem(p, R) / Q;
    const std::int64_t qle = rem(le, R) / Q;
    std::int64_t qls = rem(ls, R) / Q;
    if (qls < 0)
        qls += 4;
    const auto rqp = static_cast<std::int32_t>(floorMod(qp + v.streamQuarterBase, 4));
    const auto rqle = static_cast<std::int32_t>(floorMod(qle + v.streamQuarterBase, 4));
    const std::int64_t inQuarter = rem(p, R) - Q * qp;
    if (inQuarter < 4) {
        // The quarter behind is not rewritten while a window may still read it.
        // A loop end in this quarter is an exception: the voice may never be 4
        // frames into it before the wrap, and the loop start's second quarter
        // must be asked for now.
        const bool loopEndHere = loopPlays && rqle == rqp && le >= p && le - p < Q;
        if (!loopEndHere || (readsBehind && inQuarter < 1))
            return false;
    }
    const std::int32_t hp = rqp >> 1;
    const std::int32_t other = 2 - 2 * hp;
    auto linear = [&] {
        g.request(other, A + H);
        g.request(other + 1, A + H + Q);
    };
    if (!loopPlays || B - A > H) {
        linear();
    } else {
        const std::int32_t d = static_cast<std::int32_t>(floorMod(rqle - rqp, 4));
        if (C == A) {
            if (B == A + H)
                linear();
        } else if (B == A && C == A - H) {
            // loop end in this half, loop start in the other, still held
        } else if (rqle & 1) {
            if (d >= 2) {
                linear();
            } else {
                g.request(other, D);
                g.request(other + 1, D + Q);
                v.streamNextQuarterBase = static_cast<std::int32_t>(other - qls);
            }
        } else if (d >= 2) {
            g.request(other, A + H);
        } else if (d == 1) {
            g.request(2 * hp, D);
            v.streamNextQuarterBase = static_cast<std::int32_t>(2 * hp - qls);
        } else {
            g.request(other + 1, D + Q);
        }
    }
    return true;
}

/// Raises the refill flags when a quarter still waits for its frames.
void raiseRefill(const RingState& g, EngineBuffer& scratch) noexcept
{
    for (std::size_t k = 0; k < 4; ++k) {
        if (g.ring->wanted[k].load(std::memory_order_relaxed)
            != g.ring->loaded[k].load(std::memory_order_acquire)) {
            g.ring->refillRequested.store(1, std::memory_order_release);
            scratch.streamRefillRequested.store(1, std::memory_order_release);
            return;
        }
    }
}

template <class W>
void streamingLoop(const KernelSet& kernels, EngineBuffer& scratch, Voice& v, std::int32_t& frames,
    bool pitchPerFrame, PitchFollower pitchFollower) noexcept
{
    const SampleData& s = *v.sample;
    const std::int32_t wanted = frames;
    frames = 0;
    const std::int32_t channels = std::min(s.channels, 2);
    const StreamGeometry geometry = streamGeometry(v.streamHeadBytes, v.streamRingBytes, W::kBytes, channels);
    if (!v.streamRing || !geometry.valid || channels < 1) {
        v.fadeState = kSilent; // no usable ring: the voice does not stream
        return;
    }
    RingState g;
    g.ring = v.streamRing;
    g.origin = s.preloadStart;
    g.ready = g.ring->initialised.load(std::memory_order_acquire) != 0;
    if (g.ready) {
        void* const rings[2] = {g.ring->buffer1, g.ring->buffer2};
        for (std::int32_t c = 0; c < channels; ++c)
            g.base[c]
                = rings[c] ? static_cast<const std::uint8_t*>(rings[c]) + kGuardFrames * W::kBytes : nullptr;
        g.frames = geometry.ring;
        g.quarter = geometry.quarter;
    } else {
        std::int64_t held = geometry.headFrames;
        std::int64_t memory = held;
        for (std::int32_t c = 0; c < channels; ++c) {
            const SampleChannel* ch = s.channelBuffer(c);
            g.base[c] = ch ? static_cast<const std::uint8_t*>(ch->firstFrame()) : nullptr;
            memory = ch ? std::max(ch->frameCount(), 0) : 0;
            held = std::min(held, memory);
        }
        // A head that holds the whole sample also has its zero guard frames after it.
        g.frames = held;
        g.headEnd = held >= memory ? memory + kGuardFrames : held;
    }
    for (std::int32_t c = 0; c < channels; ++c)
        if (!g.base[c]) {
            v.fadeState = kSilent;
            return;
        }

    float* const areas[2] = {scratch.left, scratch.right};
    const double ratio = sampleRateRatio(v, scratch);
    FollowerTap tap(pitchFollower, wanted, pitchPerFrame);
    const std::int64_t total = std::max(s.frames, 0);
    const std::int64_t playEnd = std::min<std::int64_t>(total + v.playEndOffset, total);
    std::int32_t done = 0;
    bool dry = false;
    bool scheduled = false;
    bool interpolated = false;

    for (;;) {
        const ZoneLoop* rec
            = v.loops && v.loopIndex >= 0 && v.loopIndex < kZoneLoops ? &v.loops[v.loopIndex] : nullptr;
        if (rec && rec->edited)
            refreshLoopBounds(v);
        const bool active = loopActive(v);
        const std::int64_t stop = active ? std::int64_t{v.loopStart} + v.loopLength : playEnd;
        const std::int64_t segmentBound = std::clamp<std::int64_t>(stop - v.position + 1, 0, 1 << 30);

        const float rate = playbackRate(v, ratio);
        const bool interp = pitchPerFrame || std::fabs(rate - 1.0f) > 0.000001f;
        const Reader reader = !interp ? Reader::copy : pitchPerFrame ? Reader::pitched : Reader::cubic;
        interpolated = interp;
        g.offset = g.ready ? floorMod(g.quarter * v.streamQuarterBase, g.frames) : 0;
        const std::int64_t p = std::int64_t{v.position} - g.origin;
        const std::int64_t back = interp ? p - 1 : p;
        const std::int64_t readable = g.readableEnd(back);
        // Copy reads relative frame i - 1, the cubic frames up to i + 1.
        const std::int64_t dataBound = readable - p + (interp ? -1 : 1);
        const std::int64_t low = !g.ready || v.streamLeadIn ? -kGuardFrames : 0;
        const auto bound = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(std::min(segmentBound, dataBound), 0, 1 << 30));
        std::int64_t o = std::max<std::int64_t>(p, -kGuardFrames);
        if (g.ready)
            o = o + g.offset >= g.frames ? floorMod(o + g.offset, g.frames) : o + g.offset;

        const std::int32_t remaining = wanted - done;
        std::int32_t left = remaining;
        float endPosition = 1.0f;
        for (std::int32_t c = 0; c < channels; ++c) {
            left = remaining;
            float r = interp ? 1.0f + v.fraction : 1.0f;
            std::int32_t i = 1;
            readRing<W>(kernels, reader, areas[c] + done, scratch.work1 + done, g.base[c],
                g.ready ? g.frames : g.headEnd, low, o, r, i, rate, left, bound, tap.mode(c), &tap, done);
            endPosition = interp ? r : static_cast<float>(i);
        }
        const auto whole = static_cast<std::int32_t>(endPosition);
        if (g.ready && whole > 8)
            v.streamLeadIn = 0;
        v.position += whole - 1;
        v.fraction = interp ? endPosition - static_cast<float>(whole) : 0.0f;
        done += remaining - left;

        if (left > 0 && bound < segmentBound && v.position < stop) {
            dry = true; // the frames ahead have not arrived
            break;
        }
        if (g.ready)
            scheduled = scheduleRequests(g, v, active, interp) || scheduled;
        if (wanted - done < 1 || !active || v.position < v.loopStart)
            break;
        // Wrap.
        v.hasWrapped = 1;
        bool usedUp = false;
        if (v.repeatsLeft >= 1) {
            --v.repeatsLeft;
            usedUp = v.repeatsLeft == 0;
        }
        v.position -= v.loopLength;
        v.streamQuarterBase = v.streamNextQuarterBase;
        if (g.ready) {
            // The loop start's second quarter: a loop end within the first
            // frames of its quarter leaves no chunk that could have asked for
            // it before the wrap. The voice has left the frames it replaces.
            g.offset = floorMod(g.quarter * v.streamQuarterBase, g.frames);
            const std::int64_t ls = std::int64_t{v.loopStart} - g.origin;
            const std::int64_t x = g.ringIndex(ls);
            const std::int64_t next = ls - x % g.quarter + g.quarter;
            if (ls + v.loopLength > next) {
                g.request(static_cast<std::int32_t>(x / g.quarter + 1), next);
                scheduled = true;
            }
        }
        if (usedUp)
            selectNextLoop(v);
    }

    if (!dry && v.fadeState == kPlaying && (loopActive(v) || v.position < playEnd)) {
        // The frames the next call starts with must be there now: the
        // window of its first frame, or the frame itself when copying.
        const std::int64_t p = std::int64_t{v.position} - g.origin;
        if (interpolated ? g.readableEnd(p - 1) < p + 3 : g.readableEnd(p) < p + 1)
            dry = true;
    }
    if (g.ready) {
        if (scheduled)
            raiseRefill(g, scratch);
    } else {
        g.ring->refillRequested.store(1, std::memory_order_release);
        scratch.streamRefillRequested.store(1, std::memory_order_release);
    }
    if (dry) {
        // Ramp the frames produced to silence and end the voice.
        v.fadeState = kSilent;
        const float step = done > 0 ? 1.0f / static_cast<float>(done) : 0.0f;
        for (std::int32_t c = 0; c < channels; ++c)
            for (std::int32_t k = 0; k < done; ++k)
                areas[c][k] *= 1.0f - static_cast<float>(k) * step;
    }
    if (!loopActive(v) && v.position >= playEnd)
        v.fadeState = kSilent;
    tap.unbind(scratch.left);
    frames = done;
}

} // namespace

StreamGeometry streamGeometry(
    std::int32_t headBytes, std::int32_t ringBytes, std::int32_t bytesPerWord, std::int32_t channels) noexcept
{
    StreamGeometry g;
    const std::int64_t frameBytes = std::int64_t{bytesPerWord} * channels;
    if (frameBytes <= 0 || headBytes < 0 || ringBytes <= 0)
        return g;
    const std::int64_t ring = ringBytes / frameBytes;
    // Four quarters of at least 4 frames that tile the ring exactly.
    if (ring < 16 || ring % 4 != 0)
        return g;
    g.headFrames = static_cast<std::int32_t>(headBytes / frameBytes);
    g.ring = static_cast<std::int32_t>(ring);
    g.half = g.ring >> 1;
    g.quarter = g.ring >> 2;
    g.valid = true;
    return g;
}

bool attachStream(Voice& voice, StreamingVoice& ring, std::int32_t headBytes, std::int32_t ringBytes) noexcept
{
    const std::int32_t format = voice.sample ? voice.sample->format : 0;
    const std::int32_t word = format == 1 ? 2 : format == 2 ? 3 : format == 3 ? 4 : 0;
    if (!streamGeometry(headBytes, ringBytes, word, voice.sample ? std::min(voice.sample->channels, 2) : 0)
             .valid) {
        voice.streamRing = nullptr;
        return false;
    }
    voice.streamRing = &ring;
    voice.streamHeadBytes = headBytes;
    voice.streamRingBytes = ringBytes;
    voice.streamQuarterBase = voice.streamNextQuarterBase = 0;
    voice.streamLeadIn = 1;
    for (std::size_t k = 0; k < 4; ++k) {
        ring.wanted[k].store(-1, std::memory_order_relaxed);
        ring.loaded[k].store(-1, std::memory_order_relaxed);
    }
    ring.initialised.store(0, std::memory_order_relaxed);
    ring.refillRequested.store(0, std::memory_order_release);
    return true;
}

void renderStreamingLoop(const RenderPath& path, EngineBuffer& scratch, Voice& voice, std::int32_t& frames,
    bool pitchPerFrame, PitchFollower follower) noexcept
{
    forWordFormat(path, voice, frames, [&]<class W>(const KernelSet& kernels) {
        streamingLoop<W>(kernels, scratch, voice, frames, pitchPerFrame, follower);
    });
}

} // namespace zorvik::render
