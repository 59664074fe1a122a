/*
 * Builds modulators by class number inside the memory blocks of slots and destroys them again.
 * createModulator() empties the slot, allocates a block of the size listed for the class, runs the
 * constructor in place and records the class number after that. The slot then owns the object:
 * release() runs its destructor before the block goes back, and modulator() returns it only while
 * the slot has both a valid class and a block.
 */
#include "Engine/Modulation/ModulatorFactory.h"

#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/EnvelopeDbd.h"
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/EnvelopeQz5.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/LfoRandom.h"
#include "Engine/Modulation/LfoRectangle.h"
#include "Engine/Modulation/LfoSawtooth.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/LfoTriangle.h"
#include "Engine/Modulation/StepModulator.h"

#include <new>

namespace zorvik {

namespace {

using Build = Modulator* (*)(void* place);

template <class T> Modulator* construct(void* place)
{
    // The slot later casts the block's address straight to Modulator*, so the Modulator base has
    // to sit at the start of T.
    return ::new (place) T();
}

struct ClassEntry {
    Build build;
    std::uint32_t size;
};

template <class T> constexpr ClassEntry entry()
{
    return {construct<T>, static_cast<std::uint32_t>(sizeof(T))};
}

// Classes 1..13.
constexpr ClassEntry kClasses[kLastModulatorClass] = {
    entry<LfoRandom>(), // 1
    entry<LfoMulti>(), // 2
    entry<LfoRectangle>(), // 3
    entry<LfoSawtooth>(), // 4
    entry<LfoSine>(), // 5
    entry<LfoTriangle>(), // 6
    entry<EnvelopeAhdsr>(), // 7
    entry<EnvelopeDbd>(), // 8
    entry<EnvelopeQz5>(), // 9
    entry<StepModulator>(), // 10
    entry<EnvelopeFollower>(), // 11
    entry<GlideModulator>(), // 12
    entry<ExternalModSource>(), // 13
};

bool isModulatorClass(std::int32_t type)
{
    return type >= 1 && type <= kLastModulatorClass;
}

} // namespace

bool modulatorClassAvailable(std::int32_t type) noexcept
{
    // The range test must run first, since class numbers start at 1 and the table index is type -
    // 1.
    return isModulatorClass(type) && kClasses[type - 1].build != nullptr;
}

ModulatorSlot::~ModulatorSlot()
{
    release();
}

Modulator* ModulatorSlot::modulator() const noexcept
{
    if (!isModulatorClass(moduleClass) || !isAllocated())
        return nullptr;
    return static_cast<Modulator*>(data());
}

void ModulatorSlot::release() noexcept
{
    // Whatever class number the slot shows, a block it holds was built by the
    // factory as a modulator.
    if (isAllocated())
        static_cast<Modulator*>(data())->~Modulator();
    DspModuleSlot::release();
}

void ModulatorSlot::clear() noexcept
{
    release();
    // Without this a later request for the same class would return early and leave the slot empty.
    moduleClass = 0;
}

bool createModulator(ModulatorSlot* slot, std::int32_t type, bool* changed, float groupSampleRate) noexcept
{
    *changed = false;
    // An object already of this class stays as it is: neither its state nor its sample rate is
    // touched.
    if (type == slot->moduleClass)
        return true;
    if (slot->isAllocated()) {
        *changed = true;
        // From here on changed stays true even if the new build fails, because the old object is
        // gone.
        slot->release();
    }
    slot->moduleClass = 0;
    if (type == 0)
        return true;
    // Only a built object records its class: a failed build leaves 0, so that
    // the next request for the class builds again instead of reporting
    // success with an empty slot.
    if (!modulatorClassAvailable(type))
        return false;
    const ClassEntry& c = kClasses[type - 1];
    if (slot->allocate(c.size, true) != kMemoryOk || !slot->data()) {
        // Calls the base version, because no object was built in the block and no destructor may
        // run on it.
        slot->DspModuleSlot::release();
        return false;
    }
    Modulator* m = c.build(slot->data());
    m->setSampleRate(groupSampleRate);
    m->type = type;
    slot->moduleClass = type;
    *changed = true;
    return true;
}

} // namespace zorvik
