// A voice's loop bookkeeping: the current loop in the voice's reading
// direction, moving on to the next loop, and the release rules.
#include "Engine/Core/Voice.h"
#include "Engine/Rendering/Voice/VoiceRenderer.h"

#include <algorithm>

namespace zorvik::render {
namespace {

const ZoneLoop* currentRecord(const Voice& v) noexcept
{
    return v.loops && v.loopIndex >= 0 && v.loopIndex < kZoneLoops ? &v.loops[v.loopIndex] : nullptr;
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

} // namespace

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
    const ZoneLoop* r = currentRecord(v);
    return r && r->mode >= kLoopUntilEnd && std::int64_t{v.loopStart} + v.loopLength >= v.playStart;
}

std::int32_t crossfadeLength(const Voice& v) noexcept
{
    const ZoneLoop* r = currentRecord(v);
    if (!r || r->alternatingLoop || !loopActive(v))
        return 0;
    // Never more than the material before the loop nor the loop itself, so
    // the crossfade starts inside the loop.
    return std::max(0, std::min({v.loopStart, r->xfadeLength, v.loopLength}));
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
    v.keyDown = 0;
    const ZoneLoop* r = currentRecord(v);
    if (r && r->mode == kLoopUntilRelease)
        v.repeatsLeft = (r->alternatingLoop && v.direction < 0) ? 2 : 1;
}

} // namespace zorvik::render
