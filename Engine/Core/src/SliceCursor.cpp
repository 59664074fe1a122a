// A zone's slice cursor (see SliceCursor.h).
#include "Engine/Core/SliceCursor.h"

#include "Engine/Analysis/MarkerList.h"

#include <cmath>

namespace zorvik {

void SliceCursor::reset()
{
    active = 0;
    time = position = offset = count = 0;
    previousSlice = -1;
    endPosition = 0;
    sliceStarts.clear();
    sliceStarts.shrink_to_fit();
    previousVoice = -1;
    pitchFactor = 1.0f;
    m_loops = nullptr;
    m_loopIndex = 8;
    m_repeatsLeft = 0;
    m_startMarker = -1;
}

void SliceCursor::build(const MarkerList& markers, double timeScale)
{
    reset();
    const std::int32_t n = markers.count();
    if (n <= 0 || !(timeScale > 0.0) || !std::isfinite(timeScale))
        return;
    sliceStarts.resize(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(markers.position(i)) * timeScale;
        sliceStarts[static_cast<std::size_t>(i)]
            = t >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(t > 0.0 ? t : 0.0);
    }
    count = n;
    m_loops = markers.sliceLoops;
    m_startMarker
        = markers.startMarkerIndex >= 0 && markers.startMarkerIndex < n ? markers.startMarkerIndex : 0;
    // Without an end marker the sequence runs to the last slice.
    endPosition = markers.endMarkerIndex > 0 && markers.endMarkerIndex < n ? markers.endMarkerIndex : n;
}

void SliceCursor::start(std::uint8_t noteKey, std::uint8_t noteVelocity, std::uint8_t noteChannel,
    std::int32_t frameOffset, float notePitchFactor) noexcept
{
    active = 0;
    if (!hasSlices())
        return;
    offset = frameOffset;
    position = m_startMarker;
    time = sliceStarts[static_cast<std::size_t>(position)];
    previousSlice = -1;
    previousVoice = -1;
    key = noteKey;
    velocity = noteVelocity;
    channel = noteChannel;
    pitchFactor = notePitchFactor;
    active = 1;
    m_loopIndex = 0;
    m_repeatsLeft = 0;
    selectLoop();
}

bool SliceCursor::loopEndReached() const noexcept
{
    if (!m_loops || m_loopIndex >= 8 || m_repeatsLeft <= 0)
        return false;
    const SliceLoop& l = m_loops[m_loopIndex];
    return position >= l.loopStart + l.loopLength;
}

void SliceCursor::selectLoop() noexcept
{
    if (m_loopIndex < 8 && m_repeatsLeft > 0)
        return;
    if (!m_loops) {
        m_loopIndex = 8;
        return;
    }
    for (; m_loopIndex < 8; ++m_loopIndex) {
        const SliceLoop& l = m_loops[m_loopIndex];
        // A loop must lie inside the slices and hold one at least, or the
        // jump back could leave the table.
        if (l.mode > 2 && l.loopLength > 0 && l.loopStart >= 0 && l.loopStart < count
            && l.loopStart + l.loopLength <= count) {
            m_repeatsLeft = l.loopCount > 0 ? l.loopCount : kEndless;
            return;
        }
    }
}

void SliceCursor::nextSlice() noexcept
{
    previousSlice = position;
    ++position;
    if (loopEndReached()) {
        // The count is the number of passes: the last pass goes on past the
        // loop's end instead of jumping back.
        if (m_repeatsLeft != kEndless && --m_repeatsLeft == 0) {
            ++m_loopIndex;
            selectLoop();
            return;
        }
        const SliceLoop& l = m_loops[m_loopIndex];
        position = l.loopStart;
        // The loop's first slice sounds when the slice after the loop would
        // have (previousSlice + 1 lies inside the table: the loop ends there).
        const std::int64_t moved = static_cast<std::int64_t>(time)
            + sliceStarts[static_cast<std::size_t>(position)]
            - sliceStarts[static_cast<std::size_t>(
                previousSlice + 1 < count ? previousSlice + 1 : count - 1)];
        time = static_cast<std::int32_t>(moved < -2147483647 ? -2147483647 : moved);
    }
    selectLoop();
}

} // namespace zorvik
