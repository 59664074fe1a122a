// The one place where modulator objects are made: a module class number 1..13
// becomes an object of its class, built in place in a group's module slot.
//
//   bool changed;
//   if (!createModulator(&slot, kModulatorClassSine, &changed, group.sampleRate)) ...
//   Modulator* m = slotModulator(slot);   // null when the build failed
//
// Main thread only, while the engine is suspended. The group destroys its
// modulator slots with releaseModulator (DspModuleSlot::release alone would
// skip the object's destructor and leak its shared record buffer).
#pragma once

#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Modulation/Modulator.h"

#include <cstdint>

namespace zorvik {

/// Module class numbers of the modulators (0: empty slot).
enum ModulatorClass : std::int32_t {
    kModulatorClassNone = 0,
    kModulatorClassRandom = 1,
    kModulatorClassMulti = 2,
    kModulatorClassRectangle = 3,
    kModulatorClassSawtooth = 4,
    kModulatorClassSine = 5,
    kModulatorClassTriangle = 6,
    kModulatorClassAhdsr = 7,
    kModulatorClassDbd = 8,
    kModulatorClassQz5 = 9,
    kModulatorClassStep = 10,
    kModulatorClassFollower = 11,
    kModulatorClassGlide = 12,
    kModulatorClassExternal = 13,
};
constexpr std::int32_t kLastModulatorClass = 13;

/// True when this build has a class for module class `type`.
bool modulatorClassAvailable(std::int32_t type) noexcept;

/// Brings `slot` to class `type`, replacing its object only when the class
/// changes (same class: true, changed false, object untouched). The new
/// object has the group's sample rate and its class number in `type`; it is
/// not triggered. True when the slot holds what was asked (nothing for 0).
/// False for a number outside 0..13, for a class this build lacks and when
/// memory is short; the slot is then empty with class number 0, so that a
/// retry builds again. `changed`: the slot's object was released or replaced.
bool createModulator(DspModuleSlot* slot, std::int32_t type, bool* changed, float groupSampleRate) noexcept;

/// The modulator held by a slot of a modulator class, or null.
Modulator* slotModulator(const DspModuleSlot& slot) noexcept;

/// Destroys the slot's modulator (which frees its shared record buffer),
/// frees the memory and sets the class number to 0.
void releaseModulator(DspModuleSlot* slot) noexcept;

} // namespace zorvik
