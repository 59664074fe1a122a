#pragma once

#include "Engine/Parameters/AutomationObject.h"

#include <array>
#include <cstdint>
#include <memory>

namespace zorvik {

/// The automation objects of one instrument or one group: up to 255 in 256
/// entries. An object is identified by (target id, type, modulator index).
///
/// Threads: receiveValue and smooth run on the audio thread and allocate
/// nothing. Every call that creates, deletes or re-enables objects (assign,
/// remove, clear, swapModulatorIndices, enableForPlaybackMode,
/// enableForFilterType) runs on the main thread with the engine's processing
/// suspended, so the audio thread never walks a table that is being changed;
/// the table has no lock of its own. applyValue touches only the objects'
/// atomic take-over fields and may run while the audio thread plays.
class AutomationTable {
public:
    static constexpr std::int32_t kEntries = 256;
    static constexpr std::int32_t kMaxObjects = 255;

    AutomationTable() noexcept = default;
    AutomationTable(const AutomationTable&) = delete;
    AutomationTable& operator=(const AutomationTable&) = delete;
    /// Deletes the objects.
    ~AutomationTable();

    /// Deletes every object (engine suspended).
    void clear() noexcept;

    /// Creates the object for target `targetId` of the given type, replacing
    /// an object of the same target, type and modulator index. Null when the
    /// table is full, when nothing can automate the target, when the target
    /// needs a group and `groupIndex` < 0, or when `modulatorIndex` names no
    /// slot of the target's modulator family. The caller sets controller,
    /// soft take-over and delay next. Engine suspended.
    AutomationObject* assign(AutomationHost* host, std::int32_t targetId, std::int32_t type,
        std::int32_t instrumentSlot, std::int32_t groupIndex, std::int32_t modulatorIndex);
    /// The first object of the target with modulator index max(0, m) and the
    /// type (5: any type), or null.
    AutomationObject* find(
        std::int32_t targetId, std::int32_t type, std::int32_t modulatorIndex) const noexcept;
    /// Deletes the object find() returns (engine suspended).
    void remove(std::int32_t targetId, std::int32_t type, std::int32_t modulatorIndex) noexcept;
    /// The first object with that controller (or host slot) and type.
    AutomationObject* findByController(std::int32_t controller, std::int32_t type) const noexcept;
    /// After a group exchanged internal modulator slots a and b: the objects
    /// of internal-modulator targets follow their slot (engine suspended).
    void swapModulatorIndices(std::int32_t a, std::int32_t b) noexcept;
    /// Enables the playback-mode targets that exist in `mode` (0..5) and
    /// disables the others.
    void enableForPlaybackMode(std::int32_t mode) noexcept;
    /// Enables the filter targets that exist with filter setting `filterType`.
    void enableForFilterType(std::int32_t filterType) noexcept;
    /// The parameter side changed target `targetId` to control value `value`:
    /// every matching object records it, sets its take-over state and echoes
    /// it to its source (main thread).
    void applyValue(
        std::int32_t targetId, std::int32_t type, std::int32_t modulatorIndex, float value) noexcept;
    /// One incoming source value (audio thread): gated, glided one step and
    /// applied by every enabled object of the controller and type whose level
    /// (group or instrument) matches.
    void receiveValue(std::int32_t controller, std::int32_t type, float value, bool groupLevel) noexcept;
    /// One glide step for every moving object (audio thread, once per block).
    void smooth() noexcept;

    /// Recomputes the type flags after objects were changed from outside.
    void updateTypeFlags() noexcept;

    std::int32_t count() const noexcept { return m_count; }
    AutomationObject* entry(std::int32_t i) const noexcept
    {
        return i >= 0 && i < kEntries && m_entries ? m_entries[static_cast<std::size_t>(i)].get() : nullptr;
    }
    bool hasMidiObjects() const noexcept { return m_hasMidiObjects; }
    bool hasHostObjects() const noexcept { return m_hasHostObjects; }
    bool anyMoving() const noexcept { return m_anyMoving; }

private:
    std::int32_t indexOf(
        std::int32_t targetId, std::int32_t type, std::int32_t modulatorIndex) const noexcept;
    void glide(AutomationObject& o) noexcept;
    /// Sets `enabled` of every object whose target the rule decides (the
    /// rule gives 1 or 0; -1 leaves the object as it is).
    template <typename Rule> void setEnabledBy(Rule rule) noexcept;

    // Every entry from m_count on is empty: assign fills the first empty
    // entry below m_count or the one at it, remove lowers m_count past the
    // empty entries at its end. The entries are made by the first assign and
    // kept until the table ends; before that m_count is 0 and nothing reads
    // them. A group's table is made, copied past and taken apart with every
    // group, nearly always empty: holding its 2 KB of entries in place cost
    // every group the writing and reading of them.
    using Entries = std::unique_ptr<AutomationObject>[];
    std::unique_ptr<Entries> m_entries;
    std::int32_t m_count = 0;
    bool m_hasMidiObjects = false;
    bool m_hasHostObjects = false;
    bool m_anyMoving = false;
};

} // namespace zorvik
