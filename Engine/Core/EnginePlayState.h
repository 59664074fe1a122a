// The engine's play state beside its voices: the local MIDI queue, the
// per-key records of the note handler, the retrigger and slice-sequence
// lists, the audition requests and the per-slot level meters.
//
// Threads: everything here belongs to the audio thread except the producer
// sides of the local MIDI queue and the audition requests, which any thread
// may fill through the claim/publish protocol described at each record.
#pragma once

#include <atomic>
#include <cstdint>

namespace zorvik {

class SampleData;
struct ZoneLoop;

/// One entry of the engine's local MIDI queue. `used` is the claim word:
/// 0 free, 1 claimed by a producer that is filling it, 2 ready for the audio
/// thread. A producer claims with a compare-and-swap 0 -> 1, fills the bytes
/// and publishes 2 with release; the audio thread reads a ready entry with
/// acquire and frees it (0, release) once it has handled it. Two producers
/// can therefore never pick the same entry.
struct LocalMidiEvent {
    static constexpr std::uint8_t kFree = 0;
    static constexpr std::uint8_t kClaimed = 1;
    static constexpr std::uint8_t kReady = 2;

    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint8_t channel = 0; ///< 1..16, or 0 = from the status byte
    std::atomic<std::uint8_t> used{kFree};
};

constexpr std::int32_t kLocalMidiEvents = 32;

/// The last note-on of one key.
struct KeyState {
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;
};

/// A zone that re-strikes its note on the clock.
struct RetriggerEntry {
    std::int32_t instrumentSlot = 0;
    std::int32_t zoneIndex = 0;
    float dueTick = 0.0f;
    std::uint8_t channel = 0;
    std::uint8_t key = 0;
    std::uint8_t velocity = 0;
};

/// A zone whose slice cursor runs.
struct SliceSequence {
    std::int32_t instrumentSlot = 0;
    std::int32_t zoneIndex = 0;
};

constexpr std::int32_t kRetriggerEntries = 128;
constexpr std::int32_t kSliceSequences = 128;

/// A preview of a sample asked for by the editing side. The producer fills
/// the fields, then sets `pending` with release; the audio thread consumes a
/// pending request (started or dropped) and clears `pending` with release.
/// A request that holds a pool reference (`releaseSample`) gives it back
/// whenever it is consumed, whether its voice started or not.
struct AuditionRequest {
    SampleData* sample = nullptr;
    const ZoneLoop* loops = nullptr;
    std::int32_t loopIndex = -1;
    std::int32_t startFrame = 0;
    std::int32_t endOffset = 0;
    std::int16_t voiceGroup = -1;
    std::int16_t instrumentSlot = -1;
    std::int16_t groupIndex = -1;
    std::int16_t outputLeft = 0;
    std::int16_t outputRight = 1;
    std::uint8_t releaseSample = 0;
    std::atomic<std::uint8_t> pending{0};
};

/// Per-block peaks of one instrument side. The audio thread writes them once
/// per block; the rack reads them (and resets clipHold) on the main thread,
/// word by word, without a lock.
struct LevelMeter {
    static constexpr std::int32_t kRing = 32;
    static constexpr std::uint8_t kClipHoldMax = 32;
    std::atomic<float> peaks[kRing] = {};
    /// 0 no clip; 1 in the block of a sample above 1.0, then one more per
    /// block up to kClipHoldMax, until the reader resets it.
    std::atomic<std::uint8_t> clipHold{0};
    /// The slot the next block writes is ring mod kRing (wraps, never negative
    /// in effect: readers use the unsigned remainder).
    std::atomic<std::uint32_t> ring{0};
};

} // namespace zorvik
