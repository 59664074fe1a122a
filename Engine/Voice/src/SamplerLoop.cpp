// The sampler-mode voice loop: one chunk of a voice whose sample is held in
// memory, written channel by channel into the scratch's left and right areas.
//
// The chunk is rendered in segments, each from the current position up to the
// stop point (the loop end while the loop is active, else the end of the play
// region), the start of the loop crossfade, or the end of the request. Plain
// segments run through the interpolation kernels; crossfade segments run per
// frame (FrameRead.h). One body serves the three word formats and both directions:
// positions and loop bounds count in the voice's reading direction, so a
// backward voice crossfades its loop exactly like a forward one, mirrored.
// A voice whose pitch follows its own envelope follower is read frame by
// frame in every kind of segment.
#include "Engine/Core/EngineBuffer.h"
#include "Engine/Core/Voice.h"
#include "Engine/Voice/InterpolationKernels.h"
#include "Engine/Voice/SampleWords.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "Engine/Voice/src/FrameRead.h"
#include "Engine/Voice/src/LoopCommon.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zorvik::render {
namespace {

/// Control values per chunk: one per started 32 frames of 512.
constexpr std::int32_t kControlValues = EngineBuffer::kAreaFrames / 32;

/// The loop-point control steps of one segment of one channel.
struct ControlSteps {
    LoopPointModulation values;
    std::int32_t index = 0; ///< the next control value, from 0 at every segment
    bool frozen = false; ///< a crossfade holds the loop points

    /// Frames up to and including the next frame that ends with a step.
    static std::int32_t runLength(std::int32_t counter) noexcept { return ((32 - (counter & 31)) & 31) + 1; }

    void step(Voice& v) noexcept
    {
        const std::int32_t q = std::min(index, kControlValues - 1);
        ++index;
        if (!frozen)
            applyLoopPointModulation(
                v, values.start ? values.start + q : nullptr, values.length ? values.length + q : nullptr);
    }
};

/// The first frame of channel c (0 or 1) of a sample in word format W (the
/// format forWordFormat chose by), or null; the channel's class is final, so
/// this is one load.
static_assert(Int16Words::kFormat == kSampleFormat16 && Int24Words::kFormat == kSampleFormat24
    && FloatWords::kFormat == kSampleFormatFloat);
template <class W> const void* firstFrameOf(const SampleData& s, std::int32_t c) noexcept
{
    if constexpr (W::kFormat == kSampleFormat16)
        return s.channels16[c].firstFrame();
    else if constexpr (W::kFormat == kSampleFormat24)
        return s.channels24[c].firstFrame();
    else
        return s.channelsFloat[c].firstFrame();
}

/// Loop fields the control steps change, saved before the first channel so
/// that every channel runs the same steps from the same state.
struct LoopPointState {
    std::int32_t loopStart, loopLength, startHint, endHint, counter;

    static LoopPointState take(const Voice& v) noexcept
    {
        return {v.loopStart, v.loopLength, v.loopStartHint, v.loopEndHint, v.loopStepCounter};
    }
    void restore(Voice& v) const noexcept
    {
        v.loopStart = loopStart;
        v.loopLength = loopLength;
        v.loopStartHint = startHint;
        v.loopEndHint = endHint;
        v.loopStepCounter = counter;
    }
};

/// Runs `render(offset, frames)` (which lowers frames to those not produced)
/// in runs that end at the loop-point control steps, stepping after each.
template <class Render>
void renderControlled(Voice& v, ControlSteps& steps, std::int32_t& left, Render&& render) noexcept
{
    std::int32_t offset = 0;
    while (left > 0) {
        const std::int32_t run = std::min(ControlSteps::runLength(v.loopStepCounter), left);
        std::int32_t notProduced = run;
        render(offset, notProduced);
        const std::int32_t produced = run - notProduced;
        v.loopStepCounter += produced;
        offset += produced;
        left -= produced;
        if (produced > 0 && ((v.loopStepCounter - 1) & 31) == 0)
            steps.step(v);
        if (notProduced > 0)
            break; // the segment's bound
    }
}

/// The four prefetches of fetchFirstLines for one direction: lines from
/// kFrom bytes after each channel's frame `at`, kStep bytes apart.
template <class W, std::intptr_t kFrom, std::intptr_t kStep>
inline __attribute__((always_inline)) void fetchLines(
    const std::uint8_t* const first[2], std::int32_t channels, std::int64_t at) noexcept
{
    for (std::int32_t c = 0; c < channels; ++c) {
        const auto origin
            = reinterpret_cast<std::intptr_t>(first[c]) + static_cast<std::intptr_t>(at) * W::kBytes + kFrom;
        __builtin_prefetch(reinterpret_cast<const void*>(origin));
        __builtin_prefetch(reinterpret_cast<const void*>(origin + kStep));
        __builtin_prefetch(reinterpret_cast<const void*>(origin + 2 * kStep));
        __builtin_prefetch(reinterpret_cast<const void*>(origin + 3 * kStep));
    }
}

/// Asks for the first cache lines a chunk reads from (frame `at` counted
/// from the channels' first frames, the window's two frames before it
/// included), so that they arrive while the segment is worked out. A voice's
/// next chunk comes a whole block of other voices later: its lines have left
/// the nearest cache by then, and the hardware sees no stream to follow.
/// Four lines hold 64 frames of 24-bit words at the usual rates; the
/// kernel's own reading brings in the rest.
/// Forced inline, like fetchLines: the compiler counts a prefetch as no
/// effect, so a call of a function holding nothing else is found to do
/// nothing and dropped before it would be inlined; the lines were then
/// never asked for.
template <class W>
inline __attribute__((always_inline)) void fetchFirstLines(
    const std::uint8_t* const first[2], std::int32_t channels, std::int64_t at, bool backward) noexcept
{
    // Forward the chunk reads upward from two frames before `at`, backward
    // downward from two frames after it. Addresses as integers: a prefetch
    // never faults, and the last line may reach past the sample's memory.
    if (backward)
        fetchLines<W, 2 * W::kBytes, -64>(first, channels, at);
    else
        fetchLines<W, -2 * W::kBytes, 64>(first, channels, at);
}

/// Frames the interpolation window reads beyond the frame it plays.
constexpr std::int32_t kWindowAhead = 2;

/// The loop's last frames, whose window reaches past the loop's end: frames
/// from relative index `wrapAt` on are read from one loop length before, the
/// loop's first frames, as the loop goes on after the wrap. A loop's end is
/// followed by whatever the sample holds there (a bank's loop is often cut
/// from the middle of a recording, or followed by a tail of its own), so a
/// window reading it would dip at every pass. Steps and bound as the
/// kernels; `left` keeps the frames not produced.
template <class W, bool Backward>
void readLoopTail(float* out, const float* factors, const std::uint8_t* origin, float& position, float rate,
    std::int32_t& left, std::int32_t bound, std::int32_t wrapAt, std::int32_t loopLength) noexcept
{
    const auto at = [&](std::int32_t n) noexcept {
        return frameAt<W, Backward>(origin, n >= wrapAt ? n - loopLength : n);
    };
    double p = position;
    float r = position;
    std::int32_t k = 0;
    while (k < left) {
        const auto i = static_cast<std::int32_t>(r);
        if (i >= bound)
            break;
        const float x = r - static_cast<float>(i);
        out[k] = cubic(at(i - 2), at(i - 1), at(i), at(i + 1), x);
        const double step = static_cast<double>(rate) * (factors ? static_cast<double>(factors[k]) : 1.0);
        p += step > 0.0 ? step : 0.0; // also for NaN
        r = static_cast<float>(p);
        ++k;
    }
    position = r;
    left -= k;
}

/// The rate `exact` as the voice's last plain chunk kept it, and kept for
/// the next. The rate is a chain of loads, a division and four products in
/// a row, and the kernel's positions wait on it; the kept value, loaded in
/// one step, is usually the same, so the kernel starts with it while the
/// test against the chain's result runs beside it. Tested bit for bit on
/// every chunk: an edit of any of its inputs (tuning, bend, sample or engine
/// rate, the loop's tuning) is never missed.
inline __attribute__((always_inline)) float steadyRate(Voice& v, float exact) noexcept
{
    float kept = v.steadyRate;
    // The compiler is not to find that a kept value equal to `exact` may be
    // replaced by it: that would put the chain back in front of the kernel.
#if defined(__x86_64__) || defined(__i386__)
    asm("" : "+x"(kept));
#endif
    if (std::bit_cast<std::uint32_t>(kept) != std::bit_cast<std::uint32_t>(exact)) [[unlikely]] {
        v.steadyRate = exact;
        return exact;
    }
    return kept;
}

/// One channel of the plain chunk from its segment start `origin`: the
/// position after its last frame. Inline: the chunk's own path, not a call.
inline __attribute__((always_inline)) float plainRead(const KernelSet& kernels, float* out,
    const std::uint8_t* origin, bool interp, bool backward, float from, float rate, std::int32_t wanted,
    std::int32_t bound) noexcept
{
    // The bound check before the call leaves no frame unproduced.
    if (!interp)
        return static_cast<float>(kernels.copy[backward](out, origin, 1, wanted, bound).position);
    return kernels.cubic[backward](out, origin, from, rate, wanted, bound).position;
}

/// The usual chunk in one call: one plain segment (no loop-point control,
/// no follower, no crossfade under way, loop bounds current) whose wanted
/// frames all lie before the segment's bound, so that neither a wrap nor a
/// crossfade nor the end of play can come inside it. It runs the segment as
/// samplerLoop would, kernel for kernel; false, with nothing changed, when
/// the chunk needs the full loop.
template <class W>
inline __attribute__((always_inline)) bool plainChunk(const KernelSet& kernels, const EngineBuffer& scratch,
    Voice& v, std::int32_t& frames, bool pitchPerFrame, const LoopPointModulation& modulation) noexcept
{
    if (pitchPerFrame || modulation.any() || v.inCrossfade)
        return false;
    const SampleData& s = *v.sample;
    const std::int32_t wanted = frames;
    const std::int32_t channels = std::min(s.channels, 2);
    if (channels < 1 || wanted < 1)
        return false;
    const std::uint8_t* first[2] = {static_cast<const std::uint8_t*>(firstFrameOf<W>(s, 0)),
        channels > 1 ? static_cast<const std::uint8_t*>(firstFrameOf<W>(s, 1)) : nullptr};
    if (!first[0] || (channels > 1 && !first[1]))
        return false;
    const std::int32_t total = std::max(s.frames, 0);
    fetchFirstLines<W>(
        first, channels, v.direction < 0 ? std::int64_t{total} - v.position : v.position, v.direction < 0);
    const ZoneLoop* rec = currentLoop(v);
    if ((rec && rec->edited) || (v.hasWrapped && v.position < v.loopStart))
        return false;

    const std::int64_t playEnd = std::min<std::int64_t>(std::int64_t{total} + v.playEndOffset, total);
    const bool active = loopActiveWith(v, rec);
    const std::int64_t loopEnd = std::int64_t{v.loopStart} + v.loopLength;
    // A loop's last frames are left to the full loop, whose window wraps.
    const std::int64_t limit = (active ? loopEnd - 1 : playEnd) - crossfadeLengthWith(v, rec, active);
    const std::int32_t position = std::max(v.position, -(kGuardFrames - 2));
    const std::int32_t bound
        = static_cast<std::int32_t>(std::clamp<std::int64_t>(limit - position + 1, 0, 1 << 30));
    // The kernels read frame k at 1 + fraction + k x rate (the copy at 1 + k),
    // rounded to float, and stop at the first whose integer part reaches the
    // bound. Below 2^24 the rounding moves a position by half a frame at most:
    // two frames to spare keep the last one inside. The room the frames after
    // the first have is known before the rate: only its product waits on it
    // (exact: a float times a count below 2^10; the room's rounding is far
    // below the frames to spare).
    const float moving = 1.0f + v.fraction;
    const double room = std::min(static_cast<double>(bound) - 2.0, 16777216.0) - static_cast<double>(moving);
    const float rate = steadyRate(v, playbackRateWith(v, rec, rateRatio(v, scratch)));
    const bool interp = std::fabs(rate - 1.0f) > 0.000001f;
    const float from = interp ? moving : 1.0f;
    if (interp ? !(static_cast<double>(wanted - 1) * static_cast<double>(rate) < room) : wanted + 2 >= bound)
        return false;

    v.position = position;
    const bool backward = v.direction < 0;
    const std::ptrdiff_t at = backward ? std::ptrdiff_t{total} - position : position;
    const std::ptrdiff_t bytes = at * W::kBytes;
    // One channel after the other, each from the segment's start; both end
    // at the same position. The right channel first: the left one's call is
    // then the last, and a mono chunk keeps nothing across it.
    if (channels > 1)
        plainRead(kernels, scratch.right, first[1] + bytes, interp, backward, from, rate, wanted, bound);
    const float endPosition
        = plainRead(kernels, scratch.left, first[0] + bytes, interp, backward, from, rate, wanted, bound);
    const auto whole = static_cast<std::int32_t>(endPosition);
    v.position += whole - 1;
    v.fraction = interp ? endPosition - static_cast<float>(whole) : 0.0f;
    // Nothing above moved the loop or the play region.
    if (!active && v.position >= playEnd)
        v.fadeState = kSilent;
    return true;
}

template <class W>
__attribute__((noinline)) void samplerLoop(const KernelSet& kernels, EngineBuffer& scratch, Voice& v,
    std::int32_t& frames, bool pitchPerFrame, LoopPointModulation modulation,
    PitchFollower pitchFollower) noexcept
{
    const SampleData& s = *v.sample;
    const std::int32_t wanted = frames;
    frames = 0;
    const std::int32_t total = std::max(s.frames, 0);
    const std::int32_t channels = std::min(s.channels, 2);
    const std::uint8_t* first[2] = {nullptr, nullptr};
    for (std::int32_t c = 0; c < channels; ++c) {
        first[c] = static_cast<const std::uint8_t*>(firstFrameOf<W>(s, c));
        if (!first[c])
            return; // nothing to read: the driver's stall rule ends the voice
    }
    if (channels < 1 || wanted < 1)
        return;

    float* const areas[2] = {scratch.left, scratch.right};
    float* const factors = scratch.work1;
    const double ratio = rateRatio(v, scratch);
    FollowerTap tap(pitchFollower, wanted, pitchPerFrame);
    const std::int64_t playEnd = std::min<std::int64_t>(std::int64_t{total} + v.playEndOffset, total);
    std::int32_t done = 0;

    for (;;) {
        // The record stays for the whole segment: only the wrap below moves on to the next one.
        const ZoneLoop* rec = currentLoop(v);
        if (!v.inCrossfade && rec && rec->edited)
            refreshLoopBounds(v);
        // Modulated loop points: taken from the chunk's first control values
        // at every segment, then every 32 frames of play.
        const bool modulated = modulation.any() && loopActiveWith(v, rec);
        if (modulated && !v.inCrossfade)
            applyLoopPointModulation(v, modulation.start, modulation.length);
        if (!v.inCrossfade && v.hasWrapped && v.position < v.loopStart)
            v.position = v.loopStart;
        const bool active = loopActiveWith(v, rec);
        const std::int64_t loopEnd = std::int64_t{v.loopStart} + v.loopLength;
        const std::int32_t fade = crossfadeLengthWith(v, rec, active);
        if (v.inCrossfade) {
            const std::int64_t rest = loopEnd - v.position;
            if (rest < 1)
                v.inCrossfade = 0;
            else
                v.crossfadeStep = (1.0f - v.crossfadeGain) / static_cast<float>(rest);
        }
        const std::int64_t stop = active ? loopEnd : playEnd;
        const std::int64_t limit = v.inCrossfade ? stop : stop - fade;
        // The window of the first frame reaches two frames back: stay inside the guard frames.
        v.position = std::max(v.position, -(kGuardFrames - 2));
        const std::int32_t bound
            = static_cast<std::int32_t>(std::clamp<std::int64_t>(limit - v.position + 1, 0, 1 << 30));

        const float rate = playbackRate(v, ratio);
        const bool interp = pitchPerFrame || std::fabs(rate - 1.0f) > 0.000001f;
        const bool backward = v.direction < 0;
        // A plain pass through a loop that wraps to its start: the kernels
        // stop short of the loop's last frames, whose window reads across
        // the wrap.
        const bool joinWindow = active && interp && !v.inCrossfade && !modulated && fade < 1 && rec
            && !rec->alternatingLoop && tap.mode(0) == kFollowNone && v.loopLength > kWindowAhead;
        const std::int32_t kernelBound = joinWindow ? std::max(bound - kWindowAhead, 0) : bound;
        const auto wrapAt
            = static_cast<std::int32_t>(std::clamp<std::int64_t>(loopEnd - v.position, 0, 1 << 30));
        const std::int32_t remaining = wanted - done;
        const std::ptrdiff_t at = backward ? std::ptrdiff_t{total} - v.position : v.position;
        const std::ptrdiff_t partnerShift = backward ? v.loopLength : -std::ptrdiff_t{v.loopLength};
        const float startGain = v.crossfadeGain;
        float endPosition = 1.0f;
        std::int32_t left = remaining;
        const LoopPointState loopState = LoopPointState::take(v);
        ControlSteps steps{modulation, 0, v.inCrossfade != 0};

        for (std::int32_t c = 0; c < channels; ++c) {
            const std::uint8_t* origin = first[c] + at * W::kBytes;
            const std::uint8_t* partner = origin + partnerShift * W::kBytes;
            float* out = areas[c] + done;
            const FollowMode follow = tap.mode(c);
            left = remaining;
            // Only the control steps move the loop fields: without them
            // every channel finds them as the segment began.
            if (modulated)
                loopState.restore(v);
            steps.index = 0;
            if (modulated && !v.inCrossfade) {
                // The bound stays where the segment's loop ended at its start;
                // the control steps move the loop for the wrap and the next segment.
                if (!interp) {
                    std::int32_t i = 1;
                    renderControlled(v, steps, left, [&](std::int32_t k, std::int32_t& n) {
                        runKernel(kernels.copy[backward], out + k, origin, i, n, bound);
                    });
                    endPosition = static_cast<float>(i);
                } else {
                    float r = 1.0f + v.fraction;
                    renderControlled(v, steps, left, [&](std::int32_t k, std::int32_t& n) {
                        if (follow != kFollowNone) {
                            float unused = 0.0f;
                            followerReader<W>(follow, backward, false)(out + k, factors + done + k, origin,
                                nullptr, r, rate, n, bound, unused, 0.0f, &tap, done + k);
                        } else if (pitchPerFrame)
                            runKernel(kernels.pitched[backward], out + k, factors + done + k, origin, r, rate,
                                n, bound);
                        else
                            runKernel(kernels.cubic[backward], out + k, origin, r, rate, n, bound);
                    });
                    endPosition = r;
                }
            } else if (v.inCrossfade) {
                float g = startGain;
                float r = interp ? 1.0f + v.fraction : 1.0f;
                if (follow != kFollowNone) {
                    followerReader<W>(follow, backward, true)(out, factors + done, origin, partner, r, rate,
                        left, bound, g, rate * v.crossfadeStep, &tap, done);
                } else {
                    const ReadFramesFn fn = backward ? crossfadeReader<W, true>(interp, pitchPerFrame)
                                                     : crossfadeReader<W, false>(interp, pitchPerFrame);
                    fn(out, factors + done, origin, partner, r, interp ? rate : 1.0f, left, bound, g,
                        rate * v.crossfadeStep, nullptr, done);
                }
                v.crossfadeGain = g;
                endPosition = r;
            } else if (!interp) {
                std::int32_t i = 1;
                runKernel(kernels.copy[backward], out, origin, i, left, bound);
                endPosition = static_cast<float>(i);
            } else {
                float r = 1.0f + v.fraction;
                if (follow != kFollowNone) {
                    float unused = 0.0f;
                    followerReader<W>(follow, backward, false)(
                        out, factors + done, origin, nullptr, r, rate, left, bound, unused, 0.0f, &tap, done);
                } else if (pitchPerFrame)
                    runKernel(
                        kernels.pitched[backward], out, factors + done, origin, r, rate, left, kernelBound);
                else
                    runKernel(kernels.cubic[backward], out, origin, r, rate, left, kernelBound);
                if (joinWindow && left > 0) {
                    const std::int32_t produced = remaining - left;
                    const float* f = pitchPerFrame ? factors + done + produced : nullptr;
                    if (backward)
                        readLoopTail<W, true>(
                            out + produced, f, origin, r, rate, left, bound, wrapAt, v.loopLength);
                    else
                        readLoopTail<W, false>(
                            out + produced, f, origin, r, rate, left, bound, wrapAt, v.loopLength);
                }
                endPosition = r;
            }
            if (modulated && v.inCrossfade)
                v.loopStepCounter += remaining - left; // the points hold, the 32-frame phase runs on
        }

        const auto whole = static_cast<std::int32_t>(endPosition);
        v.position += whole - 1;
        v.fraction = interp ? endPosition - static_cast<float>(whole) : 0.0f;
        done += remaining - left;
        if (wanted - done < 1)
            break;
        if (!active || v.position < v.loopStart)
            break;
        if (rec && !rec->alternatingLoop && fade >= 1 && v.position >= 1 && !v.inCrossfade
            && loopEnd - v.position >= 1) {
            v.inCrossfade = 1;
            v.crossfadeGain = 0.0f;
            continue;
        }
        // Wrap.
        v.inCrossfade = 0;
        v.hasWrapped = 1;
        bool usedUp = false;
        if (v.repeatsLeft >= 1) {
            --v.repeatsLeft;
            usedUp = v.repeatsLeft == 0;
        }
        if (rec && rec->alternatingLoop) {
            v.direction = -v.direction;
            v.loopStart = static_cast<std::int32_t>(total - loopEnd);
            const std::int32_t oldPlayStart = v.playStart;
            v.playStart = -v.playEndOffset;
            v.playEndOffset = -oldPlayStart;
            v.position = total - v.position + 1;
        } else {
            v.position -= v.loopLength;
        }
        if (usedUp)
            selectNextLoop(v);
    }
    // The end of play as it stands now: an alternating wrap swaps the play region's ends.
    if (!loopActiveWith(v, currentLoop(v))
        && v.position >= std::min<std::int64_t>(std::int64_t{total} + v.playEndOffset, total))
        v.fadeState = kSilent;
    tap.unbind(scratch.left);
    frames = done;
}

} // namespace

double sampleRateRatio(const Voice& voice, const EngineBuffer& scratch) noexcept
{
    return rateRatio(voice, scratch);
}

void renderSamplerLoop(const RenderPath& path, EngineBuffer& scratch, Voice& voice, std::int32_t& frames,
    bool pitchPerFrame, const LoopPointModulation& loopModulation, const PitchFollower& follower) noexcept
{
    forWordFormat(path, voice, frames, [&]<class W>(const KernelSet& kernels) {
        if (!plainChunk<W>(kernels, scratch, voice, frames, pitchPerFrame, loopModulation))
            samplerLoop<W>(kernels, scratch, voice, frames, pitchPerFrame, loopModulation, follower);
    });
}

void renderSamplerChunk(
    const RenderPath& path, EngineBuffer& scratch, Voice& voice, std::int32_t& frames) noexcept
{
    forWordFormat(path, voice, frames, [&]<class W>(const KernelSet& kernels) {
        if (!plainChunk<W>(kernels, scratch, voice, frames, false, LoopPointModulation{}))
            samplerLoop<W>(
                kernels, scratch, voice, frames, false, LoopPointModulation{}, PitchFollower{nullptr, true});
    });
}

} // namespace zorvik::render
