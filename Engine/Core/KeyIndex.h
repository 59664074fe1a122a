// The note handler's index of one instrument: which zones a key can reach,
// and which groups' start criteria a note-on or a controller has to look at.
//
// Without it a note-on walks every zone and every group of every slot, and a
// controller change every criterion: with 16 instruments of 4096 groups and
// zones that is several block periods. The index keeps, per key, the zones
// whose key range holds it (in zone order, so voices start in the order the
// full walk starts them), the groups whose criteria change from note to note,
// the on_key ranges as a key mask, and per controller number the on_controller
// criteria that listen to it.
//
// Threads: built on the main thread while the engine is suspended (the end of
// every suspend bracket rebuilds it, so every edit of zones, ranges or
// criteria made inside a bracket is seen). The audio thread reads it, and
// writes only its per-note stamps, while the engine is not suspended. An
// index that was built for other zone or group counts is not used: the note
// handler then walks the tables as they are.
#pragma once

#include <cstdint>
#include <vector>

namespace zorvik {

class Instrument;
struct GroupStartCriterion;

class KeyIndex {
public:
    /// Per-group flags.
    enum : std::uint8_t {
        kHasCriteria = 1, ///< at least one criterion in use
        kHasSliceTrigger = 2, ///< a slice_trigger criterion
        kPerNote = 4, ///< random, round robin or slice trigger: looked at every note
        kHasOnKey = 8,
        kHasController = 16,
    };

    /// Rebuilds the index from the instrument's tables (main thread, engine
    /// suspended). Allocates.
    void build(const Instrument& ins);
    /// Forgets everything: the note handler walks the tables.
    void clear();
    /// The zones-by-key part again from `from` with zone `zone` given the
    /// key range low..high (its fields are not written yet); everything else
    /// is copied. Main thread; allocates.
    void rebuildWithZoneRange(
        const KeyIndex& from, const Instrument& ins, std::int32_t zone, std::int32_t low, std::int32_t high);
    /// Takes over the note state (stamps, results, serial, on_key and
    /// controller marks) of the index it replaces: swaps, allocates nothing.
    void takeNoteState(KeyIndex& previous) noexcept;
    /// True when the index describes ins's tables as they are counted now.
    bool fits(const Instrument& ins) const noexcept;

    /// Zone indices whose key range holds key (0..255), in zone order.
    const std::int16_t* zonesBegin(std::int32_t key) const noexcept
    {
        return m_keyZones.data() + m_keyStart[key];
    }
    const std::int16_t* zonesEnd(std::int32_t key) const noexcept
    {
        return m_keyZones.data() + m_keyStart[key + 1];
    }

    std::uint8_t groupFlags(std::int32_t g) const noexcept
    {
        return m_groupFlags[static_cast<std::size_t>(g)];
    }
    bool keyInOnKeyRange(std::int32_t key) const noexcept
    {
        return key >= 0 && key < 128 && (m_onKeyMask[key >> 6] >> (key & 63) & 1u) != 0;
    }

    /// Groups with criteria that change per note (flag kPerNote), in order.
    const std::vector<std::int32_t>& perNoteGroups() const noexcept { return m_perNoteGroups; }
    const std::vector<std::int32_t>& onKeyGroups() const noexcept { return m_onKeyGroups; }
    const std::vector<std::int32_t>& controllerGroups() const noexcept { return m_controllerGroups; }
    /// The on_controller criteria listening to controller cc (0..127).
    GroupStartCriterion* const* controllerBegin(std::int32_t cc) const noexcept
    {
        return m_controllerCriteria.data() + m_controllerStart[cc];
    }
    GroupStartCriterion* const* controllerEnd(std::int32_t cc) const noexcept
    {
        return m_controllerCriteria.data() + m_controllerStart[cc + 1];
    }

    std::int32_t maxRoundRobinClass() const noexcept { return m_maxClass; }
    std::int32_t randomCriteria() const noexcept { return m_randomCount; }

    // ---- note state (audio thread) -------------------------------------
    /// An on_key criterion no note-on has seen yet exists (the first pass
    /// must look for the initial key switch).
    bool unseenOnKey = false;
    /// The on_controller criteria no controller reached yet have taken
    /// their default (cc_min == 0) since the last build.
    bool controllerDefaultsDone = false;
    /// Stamps of the cached group start results: a group's result holds for
    /// the note-on whose serial equals its stamp.
    std::uint32_t noteSerial = 0;
    std::uint32_t* stamps() noexcept { return m_stamps.data(); }
    std::uint8_t* results() noexcept { return m_results.data(); }

private:
    /// Zones by key from the instrument's ranges, zone `zone` taken as
    /// low..high instead of its fields (-1: none).
    void fillKeyZones(const Instrument& ins, std::int32_t zone, std::int32_t low, std::int32_t high);

    const Instrument* m_instrument = nullptr;
    std::int32_t m_zoneCount = -1;
    std::int32_t m_groupCount = -1;
    std::vector<std::int32_t> m_keyStart; // 257 offsets into m_keyZones
    std::vector<std::int16_t> m_keyZones;
    std::vector<std::uint8_t> m_groupFlags;
    std::vector<std::int32_t> m_perNoteGroups;
    std::vector<std::int32_t> m_onKeyGroups;
    std::vector<std::int32_t> m_controllerGroups;
    std::vector<std::int32_t> m_controllerStart; // 129 offsets
    std::vector<GroupStartCriterion*> m_controllerCriteria;
    std::vector<std::uint32_t> m_stamps;
    std::vector<std::uint8_t> m_results;
    std::vector<std::int32_t> m_scratchA, m_scratchB;
    std::uint64_t m_onKeyMask[2] = {0, 0};
    std::int32_t m_maxClass = -1;
    std::int32_t m_randomCount = 0;
};

} // namespace zorvik
