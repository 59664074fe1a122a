// The bookkeeping of the insert-effect chains of instruments and groups: the
// records' places in the chain (executionOrder 0 = not in the chain, 1..7 its
// place), taking an effect out, renumbering chains of older files and
// dropping bypassed effects. The records are the DSP layer's parameter
// records (Engine/Dsp/EffectParameters.h); the effect objects built from them
// are held by the instrument and the group.
#pragma once

#include "Engine/Dsp/EffectParameters.h"
#include "Engine/Dsp/FilterSelection.h"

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

/// The seven insert-effect records of an instrument: the six a group has too,
/// and the filter effect's. The filter record's second copy of its place is
/// filter.filter.executionOrder.
struct InstrumentInserts : GroupEffectParameters {
    FilterEffectParameters filter;

    EffectParameters* byNumber(std::int32_t number);
    /// Puts effect `number` directly behind effect `after` (at place 1 when
    /// `after` is 0 or no effect number): the effects from that place to 6
    /// move back one place. Nothing changes when that place would be beyond
    /// 7. The effects whose place changed, as bits (1 << number).
    std::uint32_t insertEffect(std::int32_t number, std::int32_t after);
    /// Takes effect 1..7 out of the chain and closes the gap.
    void removeEffect(std::int32_t number);
    /// Every effect in the chain with its bypass set is taken out.
    void removeBypassedEffects();
    /// Renumbers the effects read from old elements.
    void upgradeEffectOrder();
};

/// The six insert-effect records and the filter of a group.
struct GroupInserts : GroupEffectParameters {
    FilterParameters filter;

    /// The place word of effect 1..7; null for other numbers.
    std::int32_t* placeOf(std::int32_t number);
    /// As for the instrument; the filter's type is left to the caller.
    std::uint32_t insertEffect(std::int32_t number, std::int32_t after);

    /// Takes effect 1..7 out of the chain; the filter also loses its type.
    void removeEffect(std::int32_t number);
    void removeBypassedEffects();
    void upgradeEffectOrder();
};

} // namespace zorvik
