// Marker lists: ascending sample-frame positions, each with one 32-bit
// attribute word, held in one aligned memory block of the engine heap.
//
// The engine keeps four kinds: every zone's slice list (attribute: the flags
// below), and every sample's zero-crossing list (attribute 0), period list
// (attribute: the float32 level of the period starting at the marker) and
// onset list (attribute: the float32 onset strength).
//
// Block layout, 32-bit words: [0] length (the sample frames the list covers),
// [1] count, then count pairs {position, attribute}. An unallocated block is
// "no list": count() and every accessor read 0.
//
// Threads: the builders (resize, insertSorted, merge, the detectors) run on the
// main thread and may allocate. The searches (findNearest, findNearestIndex)
// and the accessors allocate nothing, take no lock and are used on the audio
// thread; whoever rebuilds a list that voices read brackets the change with the
// engine's suspend and resume.
//
//   MarkerList slices;
//   slices.resize(3, frames);           // three markers, all {0, 0}
//   slices.setPosition(1, 1000); slices.setPosition(2, frames);
//   bool found = false;
//   int32_t at = slices.insertSorted(500, &found, false);   // 1
//   int32_t near = slices.findNearestIndex(playPos, lastIndex, MarkerList::kNearest);
#pragma once

#include "Engine/Base/MemoryBlock.h"

#include <cstdint>
#include <cstring>

namespace zorvik {

/// What the list builders read of one channel of a sample.
class ChannelReader {
public:
    virtual ~ChannelReader() = default;
    virtual std::int32_t frameCount() const = 0;
    /// True when the channel holds data (its buffer is allocated).
    virtual bool isValid() const = 0;
    virtual float valueAt(std::int32_t frame) const = 0;
    /// count values from frame first on into out; frames outside
    /// [0, frameCount) read 0. The default asks valueAt frame by frame.
    virtual void readFrames(std::int64_t first, std::int32_t count, float* out) const;
};

/// A reader over a plain array of float frames (not owned).
class FloatChannelReader final : public ChannelReader {
public:
    FloatChannelReader(const float* frames, std::int32_t count) noexcept
        : m_frames(frames)
        , m_count(count)
    {
    }
    std::int32_t frameCount() const override { return m_frames ? m_count : 0; }
    bool isValid() const override { return m_frames != nullptr; }
    float valueAt(std::int32_t frame) const override
    {
        return m_frames && frame >= 0 && frame < m_count ? m_frames[frame] : 0.0f;
    }
    void readFrames(std::int64_t first, std::int32_t count, float* out) const override;

private:
    const float* m_frames;
    std::int32_t m_count;
};

/// Progress of a long analysis: update answers true when the user cancelled.
class AnalysisProgress {
public:
    virtual ~AnalysisProgress() = default;
    virtual bool update(float fraction) = 0;
    /// Marks the progress display cancelled (after the analysis gave up).
    virtual void markCancelled() = 0;
};

/// A loop whose start and length count slices instead of frames. The fields
/// and their order are those of a zone's loop record.
struct SliceLoop {
    std::int32_t loopStart = 0;
    std::int32_t loopLength = 0;
    std::int32_t loopCount = 0;
    std::uint8_t alternatingLoop = 0;
    std::int8_t mode = 0;
    std::uint8_t edited = 0;
    float loopTuning = 1.0f;
    std::int32_t xfadeLength = 0;
};

class MarkerList : public AlignedMemoryBlock {
public:
    /// Slice-list flags.
    static constexpr std::int32_t kLocked = 1;
    static constexpr std::int32_t kBoundary = 2;

    /// Search modes.
    enum SearchMode : std::uint8_t { kNearest = 0, kAtOrAfter = 1, kBefore = 2 };

    /// Most markers one list can hold (the block size must fit 32 bits).
    static constexpr std::int32_t kMaxMarkers = static_cast<std::int32_t>((0xFFFFFFFFu - 2 * 64u - 8u) / 8u);

    MarkerList() noexcept;
    ~MarkerList() override;
    MarkerList(const MarkerList&) = delete;
    MarkerList& operator=(const MarkerList&) = delete;

    std::int32_t length() const noexcept { return isAllocated() ? words()[0] : 0; }
    std::int32_t count() const noexcept { return isAllocated() ? words()[1] : 0; }

    /// The pair at i clamped into [0, count - 1]; 0 without markers.
    std::int32_t position(std::int32_t i) const noexcept
    {
        const std::int32_t* p = pair(i);
        return p ? p[0] : 0;
    }
    std::int32_t flags(std::int32_t i) const noexcept
    {
        const std::int32_t* p = pair(i);
        return p ? p[1] : 0;
    }
    /// The attribute of marker i read as a float32 (levels, onset strengths).
    float level(std::int32_t i) const noexcept
    {
        const std::int32_t bits = flags(i);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }

    /// Frees the block and allocates one of n zero markers covering length
    /// frames. False (the list unallocated) for a negative or too large n or
    /// when the block cannot be allocated.
    bool resize(std::int32_t n, std::int32_t length);
    /// Writes marker i; i must lie in [0, count - 1] of an allocated list.
    void setPosition(std::int32_t i, std::int32_t position) noexcept { mutablePair(i)[0] = position; }
    void setFlags(std::int32_t i, std::int32_t attribute) noexcept { mutablePair(i)[1] = attribute; }
    void setLevel(std::int32_t i, float value) noexcept
    {
        std::int32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        setFlags(i, bits);
    }

    /// Inserts a marker {position, 0} before the first marker greater than it.
    /// An equal marker sets *found and gives its index (the marker is kept as
    /// it is). With dropBoundary every boundary marker is removed first. A
    /// position beyond every remaining marker is not inserted: -1.
    std::int32_t insertSorted(std::int32_t position, bool* found, bool dropBoundary);
    /// Merges another ascending list into this one; an equal marker is kept
    /// once, with the other's attribute when takeOtherFlags is set.
    void merge(const MarkerList& other, bool takeOtherFlags);

    /// Fills sliceLoops from a zone's 8 loops (any record with the fields
    /// loopStart, loopLength, loopCount and mode): every loop whose mode is
    /// above 2 gets its start and length as slice indices.
    template <typename Loop> void mapLoops(const Loop* loops)
    {
        resetSliceLoops();
        for (int k = 0; k < 8; ++k)
            mapLoop(k, static_cast<std::int8_t>(loops[k].mode), loops[k].loopCount, loops[k].loopStart,
                loops[k].loopLength);
    }

    /// The marker nearest to position (by mode), starting from the position's
    /// proportional place in the list. -1 for a list without markers.
    std::int32_t findNearest(std::int32_t position, std::uint8_t mode) const noexcept;
    /// The same search from the caller's hint (clamped into the list). An
    /// unallocated list answers position itself, a list without markers -1.
    std::int32_t findNearestIndex(std::int32_t position, std::int32_t hint, std::uint8_t mode) const noexcept;

    /// Every position becomes position / factor, truncated toward zero (kept
    /// inside the 32-bit range); length is not changed. A factor of 0 or one
    /// that is not finite changes nothing.
    void dividePositions(double factor) noexcept;

    /// Zero crossings at threshold 0: upward crossings (taken at the frame
    /// after) for direction >= 1, downward ones (taken at the frame before)
    /// otherwise, each at least minGap frames after the previous one. The list
    /// is 0, the crossings, the frame count.
    void findZeroCrossings(const ChannelReader* channel, std::int32_t minGap, std::int32_t direction);

    /// One marker per waveform period (5 ms comparison window, lags below
    /// 30 ms of sampleRate), each with the RMS level of its period. A sample
    /// rate below 200 builds no list. A cancelled run leaves no list and marks
    /// the progress cancelled.
    void detectPeriods(const ChannelReader* channel, AnalysisProgress* progress);

    /// Onset markers from the onset analysis (attribute: the float32 onset
    /// strength), framed by markers at 0 and at the frame count. analysisType
    /// chooses the window: 1 256, 2 512, 3 1024, 4 2048, 0 chosen from the
    /// sample itself, any other 512. A request of the type that built the
    /// current list changes nothing. second is null for a mono sample.
    void detectOnsets(const ChannelReader* first, const ChannelReader* second, std::int32_t analysisType);

    /// Frames per second of the sample the list belongs to.
    float sampleRate = 44100.0f;
    std::int32_t startMarkerIndex = -1;
    std::int32_t endMarkerIndex = -1;
    /// The analysis type of the last onset detection; -1 when none ran.
    std::int32_t lastOnsetAnalysis = -1;
    SliceLoop sliceLoops[9];

    /// Replaces the list by count pairs (position, attribute interleaved). False
    /// (the list unallocated) when the block cannot be allocated.
    bool assign(const std::int32_t* pairs, std::int32_t count, std::int32_t length);
    /// The nine slice-loop records back to their reset state.
    void resetSliceLoops() noexcept;

private:
    const std::int32_t* words() const noexcept { return static_cast<const std::int32_t*>(data()); }
    std::int32_t* mutableWords() noexcept { return static_cast<std::int32_t*>(data()); }
    const std::int32_t* pair(std::int32_t i) const noexcept
    {
        if (!isAllocated())
            return nullptr;
        const std::int32_t n = words()[1];
        if (n <= 0)
            return nullptr;
        if (i < 0)
            i = 0;
        else if (i >= n)
            i = n - 1;
        return words() + 2 + 2 * static_cast<std::int64_t>(i);
    }
    std::int32_t* mutablePair(std::int32_t i) noexcept
    {
        return mutableWords() + 2 + 2 * static_cast<std::int64_t>(i);
    }
    void mapLoop(
        int k, std::int8_t mode, std::int32_t loopCount, std::int32_t start, std::int32_t length) noexcept;
    std::int32_t search(std::int32_t position, std::int32_t guess, std::uint8_t mode) const noexcept;
};

} // namespace zorvik
