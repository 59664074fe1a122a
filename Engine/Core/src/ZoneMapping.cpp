// Moving a zone on the keyboard while the instrument plays.
//
// A mapping edit changes four fields of one zone and which keys reach it.
// The suspend bracket would fade every voice for that; instead the slot's
// key index is rebuilt beside the one in use (main thread, allocating), and
// the fields and the two indices change hands while the block epoch is held:
// between two blocks, for the time of a few stores and a swap. Voices keep
// their zone and go on sounding; a note-on of the next block finds the zone
// at its new keys and nothing at the old ones.
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zorvik {

bool SamplerEngine::setZoneMapping(std::int32_t slot, std::int32_t zone, std::int32_t low, std::int32_t high,
    std::int32_t root, std::int32_t expandedSliceKey)
{
    Instrument* ins = m_multi.instrument(slot);
    Zone* z = ins ? ins->zone(zone) : nullptr;
    if (!z)
        return false;
    low = std::clamp(low, 0, 127);
    high = std::clamp(high, low, 127);
    root = std::clamp(root, low, high);
    expandedSliceKey = std::clamp(expandedSliceKey, -1, 127);

    // Inside this thread's bracket no block runs and the bracket's end
    // rebuilds every index: the fields are all there is to write.
    const bool bracketed = holdsEpochOnThisThread() || m_suspendDepth > 0;
    KeyIndex& live = m_keyIndex[slot];
    const bool republish = !bracketed && live.fits(*ins);
    if (republish)
        m_nextKeyIndex.rebuildWithZoneRange(live, *ins, zone, low, high);

    std::uint32_t held = 0;
    bool holding = false;
    if (!bracketed && !insideBlockOnThisThread()) {
        // A block lasts milliseconds; a hung one is given up on after about
        // a second and the fields are written as the bracket-less edits of
        // the panels always were.
        for (int attempt = 0; attempt < 20000 && !holding; ++attempt) {
            held = m_blockEpoch.load(std::memory_order_seq_cst);
            holding = (held & 1u) == 0
                && m_blockEpoch.compare_exchange_strong(held, held + 1, std::memory_order_seq_cst);
            if (!holding)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    z->lowKey = static_cast<std::uint8_t>(low);
    z->highKey = static_cast<std::uint8_t>(high);
    z->rootKey = static_cast<std::uint8_t>(root);
    z->expandedSliceKey = expandedSliceKey;
    if (republish && (holding || !isRunning())) {
        std::swap(live, m_nextKeyIndex);
        live.takeNoteState(m_nextKeyIndex);
    } else if (!bracketed && (holding || !isRunning())) {
        // An index for other tables: the note handler walks the tables,
        // which hold the new range, until a bracket builds a fresh one.
        live.clear();
    }
    if (holding)
        m_blockEpoch.store(held + 2, std::memory_order_seq_cst);
    ins->modified.store(1, std::memory_order_relaxed);
    return true;
}

} // namespace zorvik
