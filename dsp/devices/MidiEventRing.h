#pragma once
// The MIDI event ring: MIDI input threads write, the audio thread reads.
//
// 4096 fixed 64-byte slots. Writers never wait for the reader: the 4097th
// event after a slot was written overwrites it. Every slot carries a 64-bit
// sequence word (odd while being written, 2 * (n + 1) once event n is in it),
// so a reader that fell behind by more than the capacity - the audio stopped
// while a MIDI clock kept running - notices that it was lapped and resumes at
// the oldest event that is still intact instead of reading torn records.
//
// Readers keep their own 64-bit read count (events read since the ring was
// made). The block time is written by the audio device just before each
// block callback and read by the audio system inside it.
//
// Several input threads may write (the JACK process thread, the ALSA
// sequencer thread), and no writer ever waits for another: a write claims
// its count with one atomic add and takes its slot with one compare-and-swap.
// In the rare case that the slot is still held by a writer a whole lap
// behind, the new event is given up and marked so that readers pass over it.
// A reader that reaches an event whose writer is still at work stops there
// and reads it on its next look. Reading takes no lock and never waits.
#include <atomic>
#include <cstdint>

#include "dsp/devices/DeviceTypes.h"

struct TMidiEventRingProbe;

struct TMidiEventRing {
    static constexpr int32_t kCapacity = 4096;

    TMidiEventRing();
    ~TMidiEventRing();
    TMidiEventRing(const TMidiEventRing&) = delete;
    TMidiEventRing& operator=(const TMidiEventRing&) = delete;

    int32_t capacity() const { return kCapacity; }

    // Block time in microseconds (device time base).
    void setBlockTime(uint64_t us) { blockTime_.store(us, std::memory_order_relaxed); }
    uint64_t blockTime() const { return blockTime_.load(std::memory_order_relaxed); }

    // Slot the next event goes to (0..4095), and the number of events written
    // (claimed: a write in progress counts).
    int32_t writeIndex() const { return int32_t(written_.load(std::memory_order_acquire) % kCapacity); }
    uint64_t writeCount() const { return written_.load(std::memory_order_acquire); }

    // Writes one event and returns the count it was written as. Never waits.
    uint64_t write(const TMidiEvent& event);

    // Reads the event at *readCount without advancing. False when nothing is
    // there yet. When the reader was lapped, *readCount moves up to the
    // oldest intact event first (and `lapped` counts it); an event its writer
    // gave up is passed over the same way.
    bool peek(uint64_t* readCount, TMidiEvent* out) const;

    // Events lost by readers that were lapped (diagnostics).
    uint64_t lappedReads() const { return lapped_.load(std::memory_order_relaxed); }

private:
    friend struct TMidiEventRingProbe;
    struct Slot {
        std::atomic<uint64_t> sequence{0};
        // n + 1 of the latest event n given up at this slot (0: none).
        std::atomic<uint64_t> givenUp{0};
        std::atomic<uint64_t> words[8];
    };
    // A write in two halves: the claim of a count and its slot (slot null
    // when the event is given up), then the event's publication.
    struct Claim {
        uint64_t count = 0;
        Slot* slot = nullptr;
    };
    Claim claim();
    void publish(const Claim& claim, const TMidiEvent& event);

    Slot* slots_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> blockTime_{0};
    mutable std::atomic<uint64_t> lapped_{0};
};
