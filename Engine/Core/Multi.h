// The engine's multi: sixteen instrument slots, the multi's name, its output
// counts, one voice limit for the whole multi and two change flags.
//
// An instrument is built in place in its slot's aligned block and never moves
// while the audio thread reads it. Slots are created, reset and freed on the
// main thread inside the engine's suspend bracket; the audio thread only
// reads instrument(i).
#pragma once

#include "Engine/Base/EngineLimits.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/PatchValues.h"
#include "Engine/Core/ZoneLoop.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace zorvik {

class SamplePool;
class CompressedStream;

/// A slot's memory: freeing it destroys the instrument that lives in it.
class InstrumentSlotBlock : public AlignedMemoryBlock {
public:
    InstrumentSlotBlock() noexcept
        : AlignedMemoryBlock(true)
    {
    }
    ~InstrumentSlotBlock() override { free(); }
    void free() noexcept override;
};

class Multi {
public:
    static constexpr std::int32_t kSlots = kInstrumentSlots;
    static constexpr const char* kNewName = "New Multi";

    Multi();
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;
    ~Multi();

    Instrument* instrument(std::int32_t slot) const
    {
        return slot >= 0 && slot < kSlots ? m_instruments[slot].load(std::memory_order_acquire) : nullptr;
    }

    /// Frees every slot and renames the multi "New Multi".
    void clear();
    /// Empties one slot (0..15), destroying its instrument.
    void refreshSlot(std::int32_t slot);
    /// A new instrument with its first group; null when the slot is taken,
    /// out of range, or its memory cannot be had.
    Instrument* createSlot(
        std::int32_t slot, float sampleRate, float tempo, SamplePool* pool, std::int32_t fingerPrint);
    /// The loaders' path: an occupied slot is emptied and kept, an empty one
    /// gets a new instrument without groups. autoMute applies in product variant 1.
    Instrument* prepareSlot(std::int32_t slot, SamplePool* pool, bool autoMute, std::int32_t fingerPrint,
        bool keepOldSettings = false, std::int32_t productVariant = 0);

    /// numOutStereo and numOutMono of a bank element's Parameters; 0.
    std::int32_t readBankParameters(ValuePairList pairs, std::uint16_t version);
    /// The bank head, its Parameters and the program of every occupied slot.
    /// False when a program cannot be written.
    bool writeBankElement(CompressedStream& out, std::int32_t indent);

    std::int32_t numOutStereo = 4;
    std::int32_t numOutMono = 4;
    std::string name = kNewName;
    VoiceGroupSettings voiceLimits;
    std::atomic<std::uint8_t> slotsChanged{0};
    std::atomic<std::uint8_t> modified{0};

private:
    Instrument* buildIn(std::int32_t slot);
    InstrumentSlotBlock m_slots[kSlots];
    std::atomic<Instrument*> m_instruments[kSlots] = {};
};

} // namespace zorvik
