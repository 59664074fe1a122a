// The sample editor's and zone panels' edits of a zone's loops and played range.
#include "Engine/Core/SamplerEngine.h"

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Samples/SampleData.h"

#include <algorithm>
#include <utility>

namespace zorvik {

namespace {

constexpr std::int32_t kMinLoopFrames = 4;

// The end of a loop never lies past the sample: a loop that would is
// shortened; one whose start lies past the end keeps its length and moves
// back, never before frame 0.
void fitLoopEnd(ZoneLoop& l, std::int64_t frames)
{
    if (static_cast<std::int64_t>(l.loopStart) + l.loopLength > frames)
        l.loopLength = static_cast<std::int32_t>(std::max<std::int64_t>(frames - l.loopStart, 0));
}

} // namespace

ZoneLoop* SamplerEngine::zoneLoop(std::int32_t slot, std::int32_t zone, std::int32_t loop)
{
    Instrument* ins = m_multi.instrument(slot);
    Zone* z = ins ? ins->zone(zone) : nullptr;
    if (!z || loop < 0 || loop >= kZoneLoops)
        return nullptr;
    return &z->loops[loop];
}

namespace {

// The zone and loop a loop setter works on, or nulls.
std::pair<Zone*, ZoneLoop*> loopTarget(
    SamplerEngine& e, std::int32_t slot, std::int32_t zone, std::int32_t loop)
{
    Instrument* ins = e.multi().instrument(slot);
    Zone* z = ins ? ins->zone(zone) : nullptr;
    if (!z || !z->sample || loop < 0 || loop >= kZoneLoops)
        return {nullptr, nullptr};
    return {z, &z->loops[loop]};
}

// What every loop setter does after storing its value.
std::int32_t finishLoopEdit(Zone& z, ZoneLoop& l, bool noClamp, bool prepare)
{
    if (prepare && !z.sample->preloaded)
        l.edited = 1; // its crossfade and render data are prepared again
    if (!noClamp)
        z.clampLoops();
    return 0;
}

} // namespace

std::int32_t SamplerEngine::setLoopStart(
    std::int32_t slot, std::int32_t zone, std::int32_t loop, std::int32_t start, bool noClamp)
{
    auto [z, l] = loopTarget(*this, slot, zone, loop);
    if (!z)
        return -1;
    markChanged(slot);
    const std::int64_t frames = z->sample->frames;
    l->loopStart = std::max(start, 0);
    if (static_cast<std::int64_t>(l->loopStart) + l->loopLength > frames) {
        if (l->loopStart < frames) {
            l->loopLength = static_cast<std::int32_t>(frames - l->loopStart);
        } else {
            // The loop keeps its length and ends at the sample's end; one
            // longer than the sample starts at frame 0 and spans it.
            l->loopStart = static_cast<std::int32_t>(std::max<std::int64_t>(frames - l->loopLength, 0));
            fitLoopEnd(*l, frames);
        }
    }
    return finishLoopEdit(*z, *l, noClamp, true);
}

std::int32_t SamplerEngine::setLoopEnd(
    std::int32_t slot, std::int32_t zone, std::int32_t loop, std::int32_t end, bool noClamp)
{
    auto [z, l] = loopTarget(*this, slot, zone, loop);
    if (!z)
        return -1;
    markChanged(slot);
    const std::int64_t length = static_cast<std::int64_t>(end) - l->loopStart;
    l->loopLength = static_cast<std::int32_t>(std::clamp<std::int64_t>(length, kMinLoopFrames, INT32_MAX));
    fitLoopEnd(*l, z->sample->frames);
    return finishLoopEdit(*z, *l, noClamp, true);
}

std::int32_t SamplerEngine::setLoopLength(
    std::int32_t slot, std::int32_t zone, std::int32_t loop, std::int32_t length, bool noClamp)
{
    auto [z, l] = loopTarget(*this, slot, zone, loop);
    if (!z)
        return -1;
    markChanged(slot);
    l->loopLength = std::max(length, kMinLoopFrames);
    fitLoopEnd(*l, z->sample->frames);
    return finishLoopEdit(*z, *l, noClamp, true);
}

std::int32_t SamplerEngine::setLoopMode(
    std::int32_t slot, std::int32_t zone, std::int32_t loop, std::uint8_t mode, bool alternating)
{
    auto [z, l] = loopTarget(*this, slot, zone, loop);
    if (!z)
        return -1;
    markChanged(slot);
    l->mode = static_cast<std::int8_t>(mode);
    const std::int32_t playback = z->group ? z->group->playback.playbackMode : kModeSampler;
    const bool grainOrSlices = playback == kModeToneMachine || playback == kModeTimeMachine
        || playback == kModeSliceMachine || playback == kModeTimeMachine2;
    l->alternatingLoop = alternating && !grainOrSlices && !z->sample->preloaded ? 1 : 0;
    return finishLoopEdit(*z, *l, false, false);
}

namespace {

// The shared wait cursor for as long as the object lives.
class WaitCursor {
public:
    WaitCursor() { MouseCursor::set(m_cursor, MouseCursor::kWait, nullptr, nullptr); }
    ~WaitCursor() { MouseCursor::restore(m_cursor); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    MouseCursor m_cursor;
};

} // namespace

namespace {

// The range edit of a zone without a streamed sample: `store` at once, or,
// with slice markers, inside the bracket on the drag's last call only.
template <class Store> void moveRange(SamplerEngine& engine, Zone& z, bool noRefresh, Store&& store)
{
    if (!z.sliceMarkers.isAllocated()) {
        store(z);
        return;
    }
    // The boundary markers move with the range, once, on the drag's last call.
    if (noRefresh)
        return;
    ProcessingSuspension suspension(engine);
    if (!suspension.ok())
        return;
    store(z);
    z.insertBoundaryMarkers();
    z.clampLoops();
}

} // namespace

std::int32_t SamplerEngine::setZoneSampleStart(
    std::int32_t slot, std::int32_t zone, std::int32_t start, bool noRefresh)
{
    Instrument* ins = m_multi.instrument(slot);
    Zone* z = ins ? ins->zone(zone) : nullptr;
    if (!z || !z->sample)
        return 0;
    markChanged(slot);
    if (z->sample->preloaded) {
        if (noRefresh)
            return 0;
        // The preloaded head starts at the sample start: load it again.
        WaitCursor wait;
        ProcessingSuspension suspension(*this);
        if (!suspension.ok())
            return 0;
        z->setSampleStart(start);
        const LocationPath path = z->sample->path;
        reloadStreamedSample(path);
        return 0;
    }
    moveRange(*this, *z, noRefresh, [start](Zone& zz) { zz.setSampleStart(start); });
    return 0;
}

std::int32_t SamplerEngine::setZoneSampleEnd(
    std::int32_t slot, std::int32_t zone, std::int32_t end, bool noRefresh)
{
    Instrument* ins = m_multi.instrument(slot);
    Zone* z = ins ? ins->zone(zone) : nullptr;
    if (!z || !z->sample)
        return 0;
    markChanged(slot);
    moveRange(*this, *z, noRefresh, [end](Zone& zz) { zz.setSampleEnd(end); });
    return 0;
}

} // namespace zorvik
