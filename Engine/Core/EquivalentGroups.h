// Buckets of an instrument's groups by the settings that the merge test
// compares exactly, so that an import of thousands of zones finds a group
// with equal settings without walking every group. The answer is the one of
// Instrument::findEquivalentGroup: the first equal group in index order.
//
// An importer adds a group once its settings are final; it is hashed as it
// stands at the first search that needs the buckets (a search first
// compares the first few groups one by one). A group removed from or
// inserted into the instrument's list elsewhere is seen at the next search
// and the buckets are built again; a group whose settings change after it
// was hashed, or one replaced in place, is not seen: call clear() after
// such edits.
// Main thread.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace zorvik {

class Group;
class Instrument;

class EquivalentGroups {
public:
    /// The first group of `instrument` other than `group` with the same
    /// settings, -1 when none.
    std::int32_t find(const Instrument& instrument, const Group& group);
    /// Group `index` of the instrument, now final, joins its bucket.
    void add(const Instrument& instrument, std::int32_t index);
    /// Forgets every group (a new import).
    void clear();

    /// A hash of the settings the merge test compares exactly.
    static std::uint64_t settingsKey(const Group& group);
    /// The bucket key: `settingsKey` mixed with the tune on a grid of the
    /// merge test's tolerance (`tuneCell`).
    static std::uint64_t keyOf(std::uint64_t settings, std::int64_t tuneCell);
    /// The tune's grid cell; false for a tune that equals nothing (not finite).
    static bool tuneCellOf(const Group& group, std::int64_t& cell);

private:
    /// Groups compared one by one before a search hashes anything.
    static constexpr std::int32_t kProbedGroups = 4;

    void rebuild(const Instrument& instrument);
    /// Puts the indexed groups not yet hashed into their buckets.
    void hashPending(const Instrument& instrument);
    bool inStep(const Instrument& instrument) const;

    std::unordered_map<std::uint64_t, std::vector<std::int32_t>> m_buckets;
    std::vector<const Group*> m_groups; ///< what the buckets index, by group index
    std::size_t m_hashed = 0; ///< m_groups[0, m_hashed) are in their buckets
};

} // namespace zorvik
