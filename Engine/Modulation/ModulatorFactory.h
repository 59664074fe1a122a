// The one place where modulator objects are made: a module class number 1..13
// becomes an object of its class, built in place in a group's module slot.
//
//   ModulatorSlot slot;                   // one of the group's 48
//   bool changed;
//   if (!createModulator(&slot, kModulatorClassSine, &changed, group.sampleRate)) ...
//   Modulator* m = slot.modulator();      // null when the build failed
//
// Main thread only, while the engine is suspended.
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

/// A group's slot for one modulator: a DspModuleSlot whose release runs the
/// modulator's destructor before freeing the memory, because a modulator owns
/// memory of its own (its shared record buffer, an external source's mapping
/// table). Destroying the slot releases what it holds.
class ModulatorSlot : public DspModuleSlot {
public:
    ModulatorSlot() noexcept = default;
    ~ModulatorSlot() override;
    ModulatorSlot(const ModulatorSlot&) = delete;
    ModulatorSlot& operator=(const ModulatorSlot&) = delete;

    /// Destroys the modulator held and frees the memory; the class number stays.
    void release() noexcept;
    /// release, then class number 0.
    void clear() noexcept override;
    /// The modulator held, or null.
    Modulator* modulator() const noexcept;
};

/// True when this build has a class for module class `type`.
bool modulatorClassAvailable(std::int32_t type) noexcept;

/// Brings `slot` to class `type`, replacing its object only when the class
/// changes (same class: true, changed false, object untouched). The new
/// object has the group's sample rate and its class number in `type`; it is
/// not triggered. True when the slot holds what was asked (nothing for 0).
/// False for a number outside 0..13, for a class this build lacks and when
/// memory is short; the slot is then empty with class number 0, so that a
/// retry builds again. `changed`: the slot's object was released or replaced.
bool createModulator(ModulatorSlot* slot, std::int32_t type, bool* changed, float groupSampleRate) noexcept;

} // namespace zorvik
