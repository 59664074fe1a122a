// A zone's slice cursor: the zone's slices played one after the other in
// time, each as a note of its own. The note-on of a slice_machine group that
// does not play its slices itself starts the cursor and queues the zone; the
// engine then advances every queued cursor once per block (one note-on per
// slice at the slice's frame, the note-off of the previous slice at the same
// frame) until the note-off of the key that started it, or its end.
//
// The table of slice start times is built on the main thread from the zone's
// slice markers and the group's time scale (build, inside the suspend
// bracket); start, advance and clear run on the audio thread and never
// allocate. A slice loop (start and length in slices, mode above 2, count 0
// endless) sends the cursor back to its first slice and moves `time` back by
// the same distance, so the loop's slices sound again in time.
#pragma once

#include <cstdint>
#include <vector>

namespace zorvik {

class MarkerList;
struct SliceLoop;

class SliceCursor {
public:
    /// Repeats left of an endless slice loop.
    static constexpr std::int32_t kEndless = 2147483647;

    /// Main thread: the slice start times from the markers, each position
    /// times timeScale (output frames per sample frame), truncated; the
    /// list's slice loops and its start and end markers. An empty list
    /// leaves a cursor that never starts.
    void build(const MarkerList& markers, double timeScale);
    /// Main thread: inactive, no table.
    void reset();

    /// Starts the sequence of the note (key, velocity, channel) at frame
    /// `frameOffset` of the current block; pitchFactor goes to each slice's
    /// voice when its group tracks the key. Nothing without slices.
    void start(std::uint8_t noteKey, std::uint8_t noteVelocity, std::uint8_t noteChannel,
        std::int32_t frameOffset, float notePitchFactor) noexcept;
    /// The current slice becomes the previous one; the next slice follows,
    /// or the first of the slice loop in force when its end is passed.
    void nextSlice() noexcept;
    /// The sequence stops (the table stays for the next start).
    void clear() noexcept { active = 0; }
    bool hasSlices() const noexcept { return count > 0 && !sliceStarts.empty(); }

    std::uint8_t active = 0;
    std::int32_t time = 0; ///< frames of the sequence already played
    std::int32_t position = 0; ///< the slice whose note-on is due next
    std::int32_t previousSlice = -1;
    std::int32_t endPosition = 0; ///< the sequence ends when position reaches it
    std::int32_t offset = 0; ///< frame offset of the start in its first block
    std::int32_t count = 0; ///< number of slices
    std::vector<std::int32_t> sliceStarts;
    std::int32_t previousVoice = -1;
    float pitchFactor = 1.0f;
    std::uint8_t key = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;

private:
    bool loopEndReached() const noexcept;
    void selectLoop() noexcept;

    const SliceLoop* m_loops = nullptr; // the slice list's eight slice loops
    std::int32_t m_loopIndex = 8;
    std::int32_t m_repeatsLeft = 0;
    std::int32_t m_startMarker = -1;
};

} // namespace zorvik
