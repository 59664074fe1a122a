/*
 * Builds insert effects inside memory slots, tears them down again and loads a group's stored
 * settings into them. updateEffectParameters goes through a group's effect records, has
 * createEffectModule bring each slot to the wanted class, and then applies the record to the
 * object living there. Class 0 requests an empty slot.
 */
#include "Engine/Dsp/EffectModules.h"

#include <algorithm>
#include <new>

namespace zorvik {

namespace {

// Placement new constructs the object in memory the slot owns, so it must not be deleted;
// releaseEffect calls the destructor by hand before the slot gives the memory back. An exception
// from the constructor would end the program, because this function is noexcept.
template <class Effect> bool buildIn(DspModuleSlot& slot) noexcept
{
    if (slot.allocate(sizeof(Effect), true) != kMemoryOk || !slot.data())
        return false;
    new (slot.data()) Effect();
    return true;
}

bool buildEffect(DspModuleSlot& slot, int moduleClass) noexcept
{
    switch (moduleClass) {
    case kDistortionEffect:
        return buildIn<DistortionEffect>(slot);
    case kLoFiEffect:
        return buildIn<LoFiEffect>(slot);
    case kCompressorEffect:
        return buildIn<CompressorEffect>(slot);
    case kFilterEffect:
        return buildIn<FilterEffect>(slot);
    case kShaperEffect:
        return buildIn<ShaperEffect>(slot);
    case kStereoEffect:
        return buildIn<StereoEffect>(slot);
    case kInverterEffect:
        return buildIn<InverterEffect>(slot);
    default: // not provided by this build
        return false;
    }
}

/// Runs the destructor of a slot's object (the filter effect owns two
/// blocks) and frees the memory.
void releaseEffect(DspModuleSlot& slot) noexcept
{
    if (InsertEffect* e = slotEffect(slot))
        e->~InsertEffect();
    slot.release();
}

} // namespace

std::size_t maxInsertEffectObjectSize() noexcept
{
    return std::max({sizeof(DistortionEffect), sizeof(LoFiEffect), sizeof(CompressorEffect),
        sizeof(ShaperEffect), sizeof(StereoEffect), sizeof(InverterEffect)});
}

bool createEffectModule(DspModuleSlot* slot, int moduleClass, bool* changed, float sampleRate) noexcept
{
    *changed = false;
    // Nothing to do when the class already matches and its object exists, or when an empty slot is
    // wanted and the class is already 0. An effect kept this way does not receive sampleRate from
    // this call.
    if (moduleClass == slot->moduleClass && (moduleClass == 0 || slot->data()))
        return true;
    if (slot->isAllocated()) {
        *changed = true;
        // The old effect is destroyed before the new one is built, so a failed build returns false
        // with *changed true and the slot empty.
        releaseEffect(*slot);
    }
    slot->moduleClass = 0;
    if (moduleClass == 0)
        return true;
    if (!buildEffect(*slot, moduleClass)) {
        // Nothing was built: the class number stays 0, so a repeated request
        // tries again.
        slot->release();
        return false;
    }
    InsertEffect* effect = slotEffect(*slot);
    // The rate has to be in place before a record is applied: the compressor and lo-fi records
    // compute their time constants and hold period from effect.sampleRate.
    effect->setSampleRate(sampleRate);
    effect->moduleClass = moduleClass;
    slot->moduleClass = moduleClass;
    *changed = true;
    return true;
}

bool updateEffectParameters(const GroupEffectParameters& records, const GroupEffectSlots& slots,
    float sampleRate, bool* changed) noexcept
{
    *changed = false;
    auto bring = [&](DspModuleSlot* slot, const EffectParameters& record, int moduleClass, auto apply) {
        bool slotChanged = false;
        // An executionOrder of 0 or less means the effect is off; class 0 is then requested, which
        // removes an existing object.
        const bool on = record.executionOrder > 0;
        const bool ok = createEffectModule(slot, on ? moduleClass : 0, &slotChanged, sampleRate);
        if (slotChanged)
            *changed = true;
        if (ok && on)
            apply(slotEffect(*slot));
        return ok;
    };
    // The && chain stops at the first slot that fails, leaving the later slots and their
    // parameters as they were. Each static_cast relies on bring having just ensured that class in
    // the same slot.
    return bring(slots.loFi, records.loFi, kLoFiEffect, [&](InsertEffect* e) {
        records.loFi.applyTo(*static_cast<LoFiEffect*>(e));
    }) && bring(slots.compressor, records.compressor, kCompressorEffect, [&](InsertEffect* e) {
        records.compressor.applyTo(*static_cast<CompressorEffect*>(e));
    }) && bring(slots.inverter, records.inverter, kInverterEffect, [&](InsertEffect* e) {
        records.inverter.applyTo(*static_cast<InverterEffect*>(e));
    }) && bring(slots.stereo, records.stereo, kStereoEffect, [&](InsertEffect* e) {
        records.stereo.applyTo(*static_cast<StereoEffect*>(e));
    }) && bring(slots.shaper, records.shaper, kShaperEffect, [&](InsertEffect* e) {
        records.shaper.applyTo(*static_cast<ShaperEffect*>(e));
    }) && bring(slots.distortion, records.distortion, kDistortionEffect, [&](InsertEffect* e) {
        records.distortion.applyTo(*static_cast<DistortionEffect*>(e));
    });
}

} // namespace zorvik
