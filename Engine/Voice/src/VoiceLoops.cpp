// A voice's loop bookkeeping: the current loop in the voice's reading
// direction, moving on to the next loop, and the release rules.
#include "Engine/Core/Voice.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "Engine/Voice/src/LoopCommon.h"

#include <algorithm>
#include <cmath>

namespace zorvik::render {
namespace {

const ZoneLoop* currentRecord(const Voice& v) noexcept
{
    return currentLoop(v);
}

std::int32_t sampleFrames(const Voice& v) noexcept
{
    return v.sample ? std::max(v.sample->frames, 0) : 0;
}

/// Start of record r in the voice's reading direction (forward: as stored;
/// backward: frames - start - max(length, 4)), in 64 bits.
std::int64_t directionStart(const Voice& v, const ZoneLoop& r) noexcept
{
    if (v.direction >= 0)
        return r.loopStart;
    return std::int64_t{sampleFrames(v)} - r.loopStart - std::max<std::int64_t>(r.loopLength, 4);
}

/// A control value (a signed fraction of the sample) as frames, truncated
/// toward zero; NaN and huge values stay inside the 32-bit range.
std::int64_t controlOffset(float value, std::int32_t frames) noexcept
{
    const double offset = static_cast<double>(value) * static_cast<double>(frames);
    if (!(offset > -2147483648.0))
        return offset < 0.0 ? -2147483647 : 0; // -inf or NaN
    return static_cast<std::int64_t>(std::trunc(std::min(offset, 2147483647.0)));
}

/// Snaps a point (in the voice's reading direction) to a zero crossing:
/// mode 0 the nearest; mode 1 the first at or beyond it in reading direction.
/// Without a zero crossing to snap to the point stays as it is.
std::int64_t snapPoint(const Voice& v, std::int64_t point, std::int32_t& hint, bool end) noexcept
{
    const MarkerList& crossings = zeroCrossings(*v.sample);
    if (!v.snapToZero || crossings.count() < 1)
        return point;
    const std::int32_t frames = sampleFrames(v);
    const bool forward = v.direction >= 0;
    const std::int64_t at = std::clamp<std::int64_t>(forward ? point : frames - point, 0, frames);
    const std::uint8_t mode = !end ? MarkerList::kNearest
        : forward                  ? MarkerList::kAtOrAfter
                                   : MarkerList::kBefore;
    const std::int32_t k = crossings.findNearestIndex(static_cast<std::int32_t>(at), hint, mode);
    if (k < 0 || k >= crossings.count())
        return point;
    hint = k;
    const std::int64_t marker = crossings.position(k);
    return forward ? marker : frames - marker;
}

} // namespace

const MarkerList& zeroCrossings(const SampleData& sample) noexcept
{
    return sample.zeroCrossingList();
}

void applyLoopPointModulation(Voice& v, const float* startValue, const float* lengthValue) noexcept
{
    const ZoneLoop* r = currentRecord(v);
    const std::int32_t frames = sampleFrames(v);
    if (!r || frames < 4 || (!startValue && !lengthValue))
        return;
    const std::int64_t baseLength = std::max<std::int64_t>(r->loopLength, 4);
    std::int64_t start = v.loopStart;
    if (startValue) {
        std::int64_t s
            = std::max<std::int64_t>(directionStart(v, *r) + controlOffset(*startValue, frames), 0);
        s = std::min<std::int64_t>(s, std::int64_t{frames} - v.loopLength - 1);
        // A working loop is never longer than the sample, so this only keeps the
        // reads inside the guard frames should one ever be.
        s = std::max<std::int64_t>(s, -1);
        start = snapPoint(v, s, v.loopStartHint, false);
        v.loopStart = static_cast<std::int32_t>(start);
        if (!lengthValue) {
            const std::int64_t e = snapPoint(v, start + v.loopLength, v.loopEndHint, true);
            v.loopLength = static_cast<std::int32_t>(std::clamp<std::int64_t>(e - start, 4, frames));
            return;
        }
    }
    std::int64_t e = std::max<std::int64_t>(start + baseLength + controlOffset(*lengthValue, frames), 0);
    e = std::min<std::int64_t>(e, std::int64_t{frames} - 1);
    e = snapPoint(v, e, v.loopEndHint, true);
    v.loopLength = static_cast<std::int32_t>(std::clamp<std::int64_t>(e - start, 4, frames));
}

void loadLoop(Voice& v) noexcept
{
    v.loopLoaded = 1;
    v.hasWrapped = 0;
    v.inCrossfade = 0;
    const ZoneLoop* r = currentRecord(v);
    v.repeatsLeft = r ? r->loopCount : 0;
    refreshLoopBounds(v);
}

void refreshLoopBounds(Voice& v) noexcept
{
    const std::int32_t frames = sampleFrames(v);
    if (currentRecord(v) && v.loadLoop(v.loopIndex, frames)) {
        // The working loop is the record clamped into the sample.
        v.loopLength = v.workingLoop.length;
        v.loopStart
            = v.direction >= 0 ? v.workingLoop.start : frames - v.workingLoop.start - v.workingLoop.length;
        return;
    }
    v.loopLength = 4;
    v.loopStart = v.direction >= 0 ? 0 : frames - 4;
}

bool loopActive(const Voice& v) noexcept
{
    return loopActiveWith(v, currentRecord(v));
}

std::int32_t crossfadeLength(const Voice& v) noexcept
{
    const ZoneLoop* r = currentRecord(v);
    return crossfadeLengthWith(v, r, loopActiveWith(v, r));
}

void selectNextLoop(Voice& v) noexcept
{
    if (v.audition) {
        v.loopIndex = kZoneLoops;
        v.fadeProgress[0] = v.fadeProgress[1] = 0;
        v.fadeParameters[0] = v.fadeParameters[1] = -1.0f;
        v.fadeTimeMs = 10.0f;
        v.fadeState = kFadingOut;
        return;
    }
    const std::int64_t end = std::int64_t{sampleFrames(v)} + v.playEndOffset;
    std::int32_t next = kZoneLoops;
    if (v.loops) {
        for (std::int32_t i = std::max(v.loopIndex + 1, 0); i < kZoneLoops; ++i) {
            const ZoneLoop& r = v.loops[i];
            if (r.mode == kLoopNone || (!v.keyDown && r.mode == kLoopUntilRelease))
                continue;
            if (directionStart(v, r) < end) {
                next = i;
                break;
            }
        }
    }
    v.loopIndex = next;
    loadLoop(v);
    if (loopActive(v) && std::int64_t{v.loopStart} + v.loopLength < v.position)
        v.position = v.loopStart;
}

void updateLoopState(Voice& v) noexcept
{
    // The release rule lives with the voice record, where the note-off reaches it.
    v.updateLoopState();
}

} // namespace zorvik::render
