// The bookkeeping of the insert-effect chains of instruments and groups: the
// records' places in the chain (executionOrder 0 = not in the chain, 1..7 its
// place), taking an effect out, renumbering chains of older files and
// dropping bypassed effects. The records are the DSP layer's parameter
// records (Engine/Dsp/EffectParameters.h); the effect objects built from them
// are held by the instrument and the group.
#pragma once

#include "Engine/Dsp/EffectParameters.h"

#include <cstdint>

namespace zorvik {

/// Effect numbers, the same for instruments and groups.
enum EffectNumber : std::int32_t {
    kFxCompressor = 1,
    kFxInverter = 2,
    kFxShaper = 3,
    kFxFilter = 4,
    kFxLoFi = 5,
    kFxStereo = 6,
    kFxDistortion = 7,
};

/// Chains of elements of this version or older are renumbered after loading.
constexpr std::uint16_t kOldEffectOrderVersion = 0x50;

/// A group's filter: its type (0 none) comes first.
struct GroupFilterRecord {
    static constexpr std::int32_t kVersatile = 15;

    std::int32_t filterType = 0;
    std::uint16_t version = 0;
    std::int32_t executionOrder = 0;
    std::uint8_t bypass = 0;
    float cutoff = 0.4f;
    float resonance = 0.0f;
    // The versatile filter's stage values.
    float shiftB = 0.0f, shiftC = 0.0f, resB = 0.0f, resC = 0.0f;
    float typeA = 0.0f, typeB = 0.0f, typeC = 0.0f;
    float bypA = 0.0f, bypB = 0.0f, bypC = 0.0f;
    float gain = 0.5f;
    float bands[3][3] = {{250.0f, 0.5f, 1.0f}, {1450.0f, 0.5f, 1.0f}, {7500.0f, 0.5f, 1.0f}};
};

/// The seven insert-effect records of an instrument: the six a group has too,
/// and the filter effect's. The filter record's second copy of its place is
/// filter.filter.executionOrder.
struct InstrumentInserts : GroupEffectParameters {
    FilterEffectParameters filter;

    EffectParameters* byNumber(std::int32_t number);
    /// Takes effect 1..7 out of the chain and closes the gap.
    void removeEffect(std::int32_t number);
    /// Every effect in the chain with its bypass set is taken out.
    void removeBypassedEffects();
    /// Renumbers the effects read from old elements.
    void upgradeEffectOrder();
};

/// The six insert-effect records and the filter of a group.
struct GroupInserts : GroupEffectParameters {
    GroupFilterRecord filter;

    /// Takes effect 1..7 out of the chain; the filter also loses its type.
    void removeEffect(std::int32_t number);
    void removeBypassedEffects();
    void upgradeEffectOrder();
};

} // namespace zorvik
