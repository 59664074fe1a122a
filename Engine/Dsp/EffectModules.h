// Building insert effects in a group's module slots, and the group's effect
// upkeep.
//
// A group owns one DspModuleSlot per insert-effect kind. updateEffectParameters
// brings the slots in line with the group's records: a record with a positive
// executionOrder gets an object of its class (built only when the slot holds
// none or another class) and then its record through applyTo; a record that is
// off gets an empty slot. Voices copy the objects (cloneInto), so the group's
// objects are prototypes and releasing one while voices play is safe.
//
// Threads: main thread, inside the engine's suspend bracket.
//
// Failure: a build that cannot get its memory, or a class outside 37..43,
// reports false and leaves the slot empty with class number 0, so a
// repeated request builds again instead of reporting success with no object.
#pragma once

#include "Engine/Dsp/EffectParameters.h"

namespace zorvik {

/// The insert effect in a slot, or null.
inline InsertEffect* slotEffect(const DspModuleSlot& slot) noexcept
{
    return static_cast<InsertEffect*>(slot.data());
}

/// Largest insert effect a voice may hold a copy of.
std::size_t maxInsertEffectObjectSize() noexcept;

/// Builds an insert effect of moduleClass (37..43) in slot, or empties the
/// slot for class 0; the new object gets sampleRate through setSampleRate.
/// changed reports whether an object was released or built.
bool createEffectModule(DspModuleSlot* slot, int moduleClass, bool* changed, float sampleRate) noexcept;

/// The group's six effect slots (owned by the group), in the visiting order
/// of the upkeep.
struct GroupEffectSlots {
    DspModuleSlot* loFi;
    DspModuleSlot* compressor;
    DspModuleSlot* inverter;
    DspModuleSlot* stereo;
    DspModuleSlot* shaper;
    DspModuleSlot* distortion;
};

/// Group::updateEffectParameters over the group's records, slots and sample
/// rate: true when every slot could be brought in line (the kinds after a
/// failed build are not visited); changed reports whether any slot's object
/// was released or built.
bool updateEffectParameters(const GroupEffectParameters& records, const GroupEffectSlots& slots,
    float sampleRate, bool* changed) noexcept;

} // namespace zorvik
