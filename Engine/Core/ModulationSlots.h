// The settings records of a group's 16 internal modulators and 32 external
// modulation assignments: what each one is, where its routing sends it, and
// every setting of every kind side by side (switching the kind keeps the
// settings of the others). The modulator objects built from these records
// live in the group's module slots.
#pragma once

#include "Engine/Dsp/TempoSync.h"
#include "Engine/Modulation/EnvelopeSettings.h"
#include "Engine/Modulation/ModulationRouting.h"
#include "Engine/Modulation/StageValues.h"
#include "gp/Relaxed.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

namespace zorvik {

/// Kinds of internal modulator.
enum ModulatorKind : std::int32_t {
    kModEmpty = 0,
    kModLfo = 1,
    kModEnvelope = 2,
    kModArpeggiator = 3,
    kModEnvFollow = 4,
    kModGlide = 5,
    kModXSync = 6,
};

/// What a modulator object reports as its kind: envelopes 1, the periodic
/// modulators (the LFOs and the step modulator) 2, every other kind 0.
enum ModulatorObjectKind : std::int32_t {
    kModulatorObjectOther = 0,
    kModulatorObjectEnvelope = 1,
    kModulatorObjectPeriodic = 2,
};

/// External modulation sources.
enum ModulationSource : std::uint8_t {
    kSourceNone = 0,
    kSourcePitchBend = 1,
    kSourcePolyAfterTouch = 2,
    kSourceMonoAfterTouch = 3,
    kSourceMidiCC = 4,
    kSourceKeyPos = 5,
    kSourceVelocity = 6,
    kSourceReleaseVelocity = 7,
    kSourceRlsTrigCounter = 8,
};

/// The steps a new step modulator record holds: a pattern of eight, four times.
inline constexpr float kDefaultSteps[32] = {0.25f, -0.5f, 0.5f, 0.0f, 0.8f, -0.8f, -0.25f, 0.5f, 0.25f, -0.5f,
    0.5f, 0.0f, 0.8f, -0.8f, -0.25f, 0.5f, 0.25f, -0.5f, 0.5f, 0.0f, 0.8f, -0.8f, -0.25f, 0.5f, 0.25f, -0.5f,
    0.5f, 0.0f, 0.8f, -0.8f, -0.25f, 0.5f};

struct InternalModulatorSlot {
    static constexpr int kSteps = 32;
    static_assert(StageValues<kDefaultSteps>::kCount == kSteps);

    ModulationRouting routing;
    // The byte-sized switches sit together, where alignment leaves no gap.
    std::uint8_t bypass = 0;
    std::uint8_t singleTrigger = 0; ///< step modulator
    std::uint8_t retrigger = 0; ///< 1: restarts with every note
    // LFO
    std::int32_t waveform = 0; ///< 0 sine, 1 rectangle, 2 triangle, 3 sawtooth, 4 random, 5 multi
    float delay = 0.0f; ///< fade-in, ms
    TempoSync delaySync;
    float levelSine = 0.0f;
    float levelRectangle = 0.0f;
    float levelTriangle = 0.0f;
    float levelSawtooth = 0.0f;
    float levelRandom = 0.0f;
    // Envelope (type 0 ahdsr, 1 qz5, 2 dbd)
    EnvelopeSettings envelope;
    // Step modulator
    std::int32_t stepType = 0; ///< 0: 32 steps, the only type
    std::int32_t numSteps = 0;
    StageValues<kDefaultSteps> steps; ///< made on the first write
    // Envelope follower (type 0 typeA, 1 typeB)
    std::int32_t followerType = 0;
    float followerAttack = 0.0f;
    float followerDecay = 0.0f;
    float gain = 0.0f;
    float adaptionSpeed = 0.0f;
    // Glide (type 0 speed, 1 time)
    std::int32_t glideType = 0;
    float coef = 0.0f; ///< ms
    TempoSync coefSync;

    std::int32_t kind = kModEmpty;
    std::int32_t modIdx = -1; ///< cross-sync: the slot this one follows
    float frequency = 0.0f; ///< LFO and step rate, Hz
    float pulseWidth = 0.0f;
    float frequencyPosition = 0.0f; ///< normalised log rate 0..1, written by the setup
    TempoSync frequencySync;
    std::uint16_t version = 0; ///< of the stored element

    /// A new slot holds the reset values (copied from a slot built once).
    InternalModulatorSlot() noexcept;
    /// The values of an empty modulator: cleared routing, kind 0, the
    /// default settings of every kind. modIdx, the version and the stages
    /// from 3 on keep theirs; a stage or step table made keeps its memory.
    void reset();

private:
    struct ResetValues { };
    /// The member defaults, then reset(): what every new slot holds.
    explicit InternalModulatorSlot(ResetValues) { reset(); }
    static const InternalModulatorSlot& resetSlot() noexcept;
};

/// An assignment's 128-entry mapping table, made when it is first written:
/// most assignments never use one, and a group holds 32 of them. A table
/// never made reads 0 in every entry, the values a new table starts with.
/// Copies are deep. Reading never makes the table; writing through the
/// non-const operator[] or begin() makes it and throws std::bad_alloc when
/// it cannot, values() answers nullptr instead.
class MappingTable {
public:
    static constexpr int kEntries = 128;

    MappingTable() noexcept = default;
    MappingTable(const MappingTable& other);
    MappingTable& operator=(const MappingTable& other);
    MappingTable(MappingTable&& other) noexcept = default;
    MappingTable& operator=(MappingTable&& other) noexcept = default;
    ~MappingTable() = default;

    /// True once an entry has been written.
    bool made() const noexcept { return m_values != nullptr; }
    /// The entries to read: 128 zeros while the table is not made.
    const float* data() const noexcept { return m_values ? m_values.get() : zeros(); }
    float operator[](int i) const noexcept { return data()[i]; }
    /// The entries to write, made (all 0) on first use; nullptr when there
    /// is no memory for them.
    float* values() noexcept;

    float& operator[](int i) { return writable()[i]; }
    float* begin() { return writable(); }
    float* end() { return writable() + kEntries; }
    const float* begin() const noexcept { return data(); }
    const float* end() const noexcept { return data() + kEntries; }

private:
    float* writable();
    static const float* zeros() noexcept;
    std::unique_ptr<float[]> m_values;
};

struct ExternalModulationSlot {
    static constexpr int kTableEntries = MappingTable::kEntries;

    ModulationRouting routing;
    std::uint8_t bypass = 0;
    std::uint16_t version = 0; ///< of the stored element
    MappingTable mappingTable;
    std::uint32_t setEntryMask[4] = {}; ///< bit i: entry i was set explicitly
    std::uint8_t tableUsed = 0;
    std::uint8_t tableReady = 0;
    std::uint8_t editorFlag = 0;
    std::uint8_t state = 0; ///< 0 off, 1 on
    std::uint8_t source = kSourceNone;
    std::uint8_t ccNumber = 0;
    float delay = 0.0f; ///< smoothing, ms

    /// A straight line through the table, -1 .. 0.984375 when bipolar, else
    /// 0 .. 0.9921875, with entries 0 and 127 marked set. The flags stay.
    /// Without memory for the table only the marks are set.
    void resetMappingTable(bool bipolar);
    /// Files before version 0x60 inverted a velocity, release-velocity or
    /// release-counter assignment by a negative intensity; the table now
    /// does it.
    void upgradeInvertedMapping();
};

/// What the voice code reads of an assignment applied directly at note
/// start (no source object). The table copy is owned. A value edit rewrites
/// the fields while notes start, hence relaxed.
struct ExternalModulationState {
    Relaxed<std::uint8_t> source{kSourceNone};
    Relaxed<std::uint8_t> ccNumber{0};
    Relaxed<std::int32_t> target{kTargetNone};
    Relaxed<std::uint8_t> targetModIdx{0};
    Relaxed<float> intensity{1.0f};
    Relaxed<float> value{1.0f};
    std::unique_ptr<float[]> mappingTable;
    Relaxed<std::int32_t> counter{0};
};

/// A group's table of N slot records, which a copy of a group made for a
/// load's split may share with the group it copies until either writes:
/// the copies (most never edited) then take the records without copying
/// kilobytes of them, and groups whose records were never written share one
/// table of reset records.
///
/// Reading (the const operators) never allocates and is what the audio
/// thread does. The non-const operators are for the main thread and the
/// in-place automation of a group whose records are its own: they first
/// give a shared table a block of its own (a deep copy, so every group owns
/// what it writes), throwing std::bad_alloc when there is no memory for it.
/// A plain copy or assignment copies the records into a block of its own.
/// A block is freed with the last table holding it, so one that the voices
/// may read through one group is never freed while another is edited.
template <class T, int N> class SharedSlotRecords {
public:
    struct ShareTag { };

    SharedSlotRecords() noexcept
        : m_block(retain(resetBlock()))
    {
    }
    /// Shares `other`'s records until one of the two writes.
    SharedSlotRecords(const SharedSlotRecords& other, ShareTag) noexcept
        : m_block(retain(other.block()))
    {
    }
    SharedSlotRecords(const SharedSlotRecords& other)
        : m_block(new Block(*other.block()))
    {
    }
    SharedSlotRecords& operator=(const SharedSlotRecords& other)
    {
        if (this == &other)
            return *this;
        Block* const b = block();
        if (b->refs.load(std::memory_order_acquire) == 1) {
            std::copy(other.begin(), other.end(), b->slots);
        } else {
            m_block.store(new Block(*other.block()), std::memory_order_release);
            release(b);
        }
        return *this;
    }
    ~SharedSlotRecords() { release(block()); }

    static constexpr int size() noexcept { return N; }

    const T& operator[](int i) const noexcept { return block()->slots[i]; }
    const T* begin() const noexcept { return block()->slots; }
    const T* end() const noexcept { return block()->slots + N; }

    T& operator[](int i) { return own()->slots[i]; }
    T* begin() { return own()->slots; }
    T* end() { return own()->slots + N; }

    /// True while another table holds the same records.
    bool shared() const noexcept { return block()->refs.load(std::memory_order_acquire) != 1; }
    /// Gives the table records of its own unless it has them; false (and
    /// the records left shared) when there is no memory for them.
    bool makeOwn() noexcept
    {
        try {
            own();
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

private:
    struct Block {
        std::atomic<std::int32_t> refs{1};
        T slots[N];
        Block() = default;
        Block(const Block& other) { std::copy(other.slots, other.slots + N, slots); }
    };

    Block* block() const noexcept { return m_block.load(std::memory_order_acquire); }

    static Block* resetBlock() noexcept
    {
        // Made once and held here for good, so it is never freed.
        static Block* const reset = new Block();
        return reset;
    }
    static Block* retain(Block* b) noexcept
    {
        b->refs.fetch_add(1, std::memory_order_relaxed);
        return b;
    }
    static void release(Block* b) noexcept
    {
        if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete b;
    }
    /// The block, made this table's own first while another table shares it.
    /// The shared block stays with its other holders.
    Block* own()
    {
        Block* const b = block();
        if (b->refs.load(std::memory_order_acquire) == 1)
            return b;
        Block* const mine = new Block(*b);
        m_block.store(mine, std::memory_order_release);
        release(b);
        return mine;
    }

    std::atomic<Block*> m_block;
};

/// Same kind of modulator with the same targets.
bool slotsMatch(const InternalModulatorSlot& a, const InternalModulatorSlot& b);
bool slotsMatch(const ExternalModulationSlot& a, const ExternalModulationSlot& b);

} // namespace zorvik
