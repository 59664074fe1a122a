// The note handler's index of one instrument (see KeyIndex.h).
#include "Engine/Core/KeyIndex.h"

#include "Engine/Core/Instrument.h"

#include <algorithm>

namespace zorvik {

namespace {

// How far ahead the walks over the groups and zones ask for their lines.
constexpr std::int32_t kGroupsAhead = 16;
constexpr std::int32_t kZonesAhead = 16;

} // namespace

// Leaves an index that answers as empty, not one without tables: the start arrays keep their full
// length of zeros, so looking up a key or controller still finds a valid, empty range. With no
// instrument and counts of -1, fits() fails until build() has finished.
void KeyIndex::clear()
{
    m_instrument = nullptr;
    m_zoneCount = m_groupCount = -1;
    // One entry more than the 256 keys: the zones of key k lie from entry k up to, but not
    // including, entry k + 1.
    m_keyStart.assign(257, 0);
    m_keyZones.clear();
    m_groupFlags.clear();
    m_perNoteGroups.clear();
    m_onKeyGroups.clear();
    m_controllerGroups.clear();
    m_controllerStart.assign(129, 0);
    m_controllerCriteria.clear();
    m_stamps.clear();
    m_results.clear();
    m_onKeyMask[0] = m_onKeyMask[1] = 0;
    m_maxClass = -1;
    m_randomCount = 0;
    unseenOnKey = false;
    controllerDefaultsDone = false;
    noteSerial = 0;
}

// Compares identity and counts only. An edit that keeps both, such as a new key range or a changed
// criterion, still counts as fitting, so whoever makes it has to refresh the tables.
bool KeyIndex::fits(const Instrument& ins) const noexcept
{
    return m_instrument == &ins && m_zoneCount == ins.zoneCount() && m_groupCount == ins.groupCount();
}

// Builds the key table by counting, then filling. The given range stands in for the stored one of
// the given zone, which lets the table follow a range the zone does not hold yet.
void KeyIndex::fillKeyZones(const Instrument& ins, std::int32_t zone, std::int32_t low, std::int32_t high)
{
    const std::int32_t zones = ins.zoneCount();
    // One walk over the zones counts the keys and keeps each zone's range
    // (low in the low byte, high in the next; an empty one as 1..0), so that
    // the fill pass after the prefix sums reads no zone again; the counts
    // then become the fill cursors. Scratch vectors are members so that a
    // rebuild of the same tables allocates nothing.
    constexpr std::int32_t kEmpty = 1;
    std::vector<std::int32_t>& ranges = m_scratchB;
    ranges.resize(static_cast<std::size_t>(std::max(zones, 0)));
    std::vector<std::int32_t>& counts = m_scratchA;
    counts.assign(256, 0);
    for (std::int32_t zi = 0; zi < zones; ++zi) {
        if (const Zone* ahead = ins.zone(zi + kZonesAhead))
            __builtin_prefetch(&ahead->lowKey);
        const Zone* z = ins.zone(zi);
        // A null zone keeps this reversed range and so lands in the empty case below.
        std::int32_t lo = 1, hi = 0;
        if (z) {
            lo = zi == zone ? low : z->lowKey;
            hi = zi == zone ? high : z->highKey;
        }
        if (lo > hi) {
            ranges[static_cast<std::size_t>(zi)] = kEmpty;
            continue;
        }
        // Keys 36 to 48 become 36 + 48 * 256 = 12324; the fill pass gets 48 back from the shift
        // and 36 from the mask.
        ranges[static_cast<std::size_t>(zi)] = lo | hi << 8;
        for (std::int32_t k = lo; k <= hi; ++k)
            ++counts[static_cast<std::size_t>(k)];
    }
    // With two zones on key 60 and one on key 61, and none elsewhere, the starts are 0 for key 60,
    // 2 for key 61 and 3 from key 62 on.
    m_keyStart.assign(257, 0);
    for (std::int32_t k = 0; k < 256; ++k)
        m_keyStart[static_cast<std::size_t>(k) + 1]
            = m_keyStart[static_cast<std::size_t>(k)] + counts[static_cast<std::size_t>(k)];
    m_keyZones.resize(static_cast<std::size_t>(m_keyStart[256]));
    std::vector<std::int32_t>& fill = counts;
    std::copy(m_keyStart.begin(), m_keyStart.end() - 1, fill.begin());
    // Zones are taken in rising order, so each key lists its zones by rising index.
    for (std::int32_t zi = 0; zi < zones; ++zi) {
        const std::int32_t r = ranges[static_cast<std::size_t>(zi)];
        const std::int32_t hi = r >> 8;
        for (std::int32_t k = r & 0xff; k <= hi; ++k)
            m_keyZones[static_cast<std::size_t>(fill[static_cast<std::size_t>(k)]++)]
                = static_cast<std::int16_t>(zi);
    }
}

// Only the key table depends on zone ranges, so a fitting index is copied and its group and
// controller tables are kept; otherwise everything is built first.
void KeyIndex::rebuildWithZoneRange(
    const KeyIndex& from, const Instrument& ins, std::int32_t zone, std::int32_t low, std::int32_t high)
{
    if (from.fits(ins))
        *this = from;
    else
        build(ins);
    // The high end may go down to -1 so that a range such as 0 to -1 stays empty; clamped to 0 it
    // would cover key 0.
    fillKeyZones(ins, zone, std::clamp(low, 0, 255), std::clamp(high, -1, 255));
}

// Carries the running note state over to a freshly built index. The vectors are swapped, so
// nothing is allocated and the previous index is left with this one's. Both must cover the same
// number of groups, as the vectors hold one entry per group.
void KeyIndex::takeNoteState(KeyIndex& previous) noexcept
{
    m_stamps.swap(previous.m_stamps);
    m_results.swap(previous.m_results);
    noteSerial = previous.noteSerial;
    unseenOnKey = previous.unseenOnKey;
    controllerDefaultsDone = previous.controllerDefaultsDone;
}

void KeyIndex::build(const Instrument& ins)
{
    clear();
    const std::int32_t zones = ins.zoneCount();
    const std::int32_t groups = ins.groupCount();

    // Zone -1 matches no index, so every zone counts with its stored range.
    fillKeyZones(ins, -1, 0, -1);

    // Groups and their criteria.
    m_groupFlags.assign(static_cast<std::size_t>(groups), 0);
    std::vector<std::int32_t>& ccCounts = m_scratchA;
    ccCounts.assign(128, 0);
    for (std::int32_t gi = 0; gi < groups; ++gi) {
        // The criteria of a group a few ahead are asked for now: they lie
        // in lines of their own, seldom in cache after a load.
        if (const Group* ahead = ins.group(gi + kGroupsAhead))
            for (const GroupStartCriterion& c : ahead->startCriteria)
                __builtin_prefetch(&c.mode);
        const Group* g = ins.group(gi);
        if (!g)
            continue;
        std::uint8_t flags = 0;
        for (const GroupStartCriterion& c : g->startCriteria) {
            switch (c.mode) {
            case GroupStartCriterion::kOnKey:
                flags |= kHasCriteria | kHasOnKey;
                unseenOnKey = unseenOnKey || !c.keySeen;
                // One bit per key in two 64-bit words: key 70 sets bit 6 of the second. The clamp
                // to 0..127 keeps the word index at 0 or 1.
                for (std::int32_t k = std::max(c.key_min, 0); k <= std::min(c.key_max, 127); ++k)
                    m_onKeyMask[k >> 6] |= std::uint64_t{1} << (k & 63);
                break;
            case GroupStartCriterion::kOnController:
                flags |= kHasCriteria | kHasController;
                // A controller outside 0..127 still flags its group but gets no table entry. The
                // fill pass below repeats this test, and the two must agree or the cursors would
                // run past their ranges.
                if (c.controller >= 0 && c.controller < 128)
                    ++ccCounts[static_cast<std::size_t>(c.controller)];
                break;
            case GroupStartCriterion::kRoundRobin:
                flags |= kHasCriteria | kPerNote;
                m_maxClass = std::max(m_maxClass, c.cycleClass);
                break;
            case GroupStartCriterion::kRandom:
                flags |= kHasCriteria | kPerNote;
                ++m_randomCount;
                break;
            case GroupStartCriterion::kSliceTrigger:
                flags |= kHasCriteria | kPerNote | kHasSliceTrigger;
                break;
            default:
                break;
            }
        }
        // The lists are extended after all criteria are read, so a group with several of one kind
        // is listed once. A null group keeps flags of 0 and enters no list.
        m_groupFlags[static_cast<std::size_t>(gi)] = flags;
        if (flags & kPerNote)
            m_perNoteGroups.push_back(gi);
        if (flags & kHasOnKey)
            m_onKeyGroups.push_back(gi);
        if (flags & kHasController)
            m_controllerGroups.push_back(gi);
    }
    for (std::int32_t cc = 0; cc < 128; ++cc)
        m_controllerStart[static_cast<std::size_t>(cc) + 1]
            = m_controllerStart[static_cast<std::size_t>(cc)] + ccCounts[static_cast<std::size_t>(cc)];
    m_controllerCriteria.resize(static_cast<std::size_t>(m_controllerStart[128]));
    std::vector<std::int32_t>& ccFill = m_scratchB;
    ccFill.assign(m_controllerStart.begin(), m_controllerStart.end() - 1);
    for (const std::int32_t gi : m_controllerGroups) {
        // Needs no null test, since only groups found above are in the list.
        Group* g = ins.group(gi);
        for (GroupStartCriterion& c : g->startCriteria)
            if (c.mode == GroupStartCriterion::kOnController && c.controller >= 0 && c.controller < 128)
                m_controllerCriteria[static_cast<std::size_t>(
                    ccFill[static_cast<std::size_t>(c.controller)]++)]
                    = &c;
    }

    m_stamps.assign(static_cast<std::size_t>(groups), 0);
    m_results.assign(static_cast<std::size_t>(groups), 0);
    // Set last: if an allocation above throws, the index still fits no instrument.
    m_instrument = &ins;
    m_zoneCount = zones;
    m_groupCount = groups;
}

} // namespace zorvik
