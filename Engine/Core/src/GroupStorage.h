// Taking an instrument's groups apart through the group store.
#pragma once

#include "Engine/Core/InstrumentEffects.h"
#include "Engine/Dsp/FilterSelection.h"

#include <cstdint>
#include <iterator>

namespace zorvik {

class Group;
class InsertEffect;
class VoiceFilter;

/// The insert-effect slots of a group, in the visiting order of the upkeep.
inline constexpr DspModuleSlot GroupEffectModules::*kGroupEffectSlots[]
    = {&GroupEffectModules::loFi, &GroupEffectModules::compressor, &GroupEffectModules::inverter,
        &GroupEffectModules::stereo, &GroupEffectModules::shaper, &GroupEffectModules::distortion};
inline constexpr int kGroupEffectSlotCount = static_cast<int>(std::size(kGroupEffectSlots));

/// The memory of the filter and the insert-effect prototypes of a group taken
/// apart for a new group built in its block (the objects in it already taken
/// apart). A split makes its groups in the blocks of the groups the load
/// replaced, with prototypes of the same sizes: a copy made here takes a
/// block of the right size over instead of the old one being freed and a new
/// one asked for. What no copy took is freed with this. Main thread.
class ReusableGroupBlocks {
public:
    ReusableGroupBlocks() noexcept = default;
    ReusableGroupBlocks(const ReusableGroupBlocks&) = delete;
    ReusableGroupBlocks& operator=(const ReusableGroupBlocks&) = delete;
    ~ReusableGroupBlocks() = default;

    /// Takes the filter and insert-effect memory out of a group about to be
    /// destroyed, running the effects' destructors; its slots are left empty.
    void takeFrom(Group& old) noexcept;
    /// Makes the empty `slot` a copy of `source` under `moduleClass`, as
    /// DspModuleSlot::cloneFrom does (zero-filled memory, the same failures),
    /// in the kept block `index` (0..5, kGroupEffectSlots order) when it is
    /// the copy's size.
    bool cloneEffect(
        int index, DspModuleSlot& slot, const InsertEffect& source, std::int32_t moduleClass) noexcept;
    /// The same for the filter slot.
    bool cloneFilter(DspModuleSlot& slot, const VoiceFilter& source, std::int32_t moduleClass) noexcept;

private:
    DspModuleSlot m_filter;
    DspModuleSlot m_effects[kGroupEffectSlotCount];
};

/// While a Group::StorageHold lives, the store keeps the group whole for the
/// next group it builds and answers true: that one is built in its block
/// right after its destructor has run there, so a load that replaces an
/// instrument reads each old group once, hot, instead of walking all of them
/// cold first. The groups no new one took are deleted when the last hold
/// ends. False without a hold: the caller deletes the group. The group must
/// be out of every table the audio thread reads.
bool keepGroupForReuse(Group* group) noexcept;

/// A new group holding what a default group given copyFrom(from) holds,
/// at the rate and tempo given, its effect prototypes and playback engine
/// built; null without memory. Built in one pass over the records instead of
/// a default group written and then copied over. With builtLike, a group
/// holding from's records at the same rate, the effect prototypes are copies
/// of builtLike's. With reusable, a group the store takes apart for the new
/// one leaves its filter and effect memory there, and the effect copies take
/// what fits.
Group* newGroupCopy(const Group& from, float sampleRate, float tempo, const Group* builtLike = nullptr,
    ReusableGroupBlocks* reusable = nullptr);

/// Makes the empty effect slots of `group` copies of those of `like`, a
/// group whose insert records and rate are `group`'s: what
/// updateEffectParameters would build, without setting each up again. Kept
/// memory from `reusable` (may be null) is taken where it fits. False when
/// memory is short (the slots not copied stay empty).
bool copyEffectPrototypes(Group& group, const Group& like, ReusableGroupBlocks* reusable) noexcept;

/// Asks for the cache lines a group's destructor reads first (the pointers
/// to its owned objects, its name); only a hint, the group may be null.
void prefetchForTeardown(const Group* group) noexcept;

} // namespace zorvik
