// The bookkeeping of the insert-effect chains of instruments and groups: the
// records' places in the chain (executionOrder 0 = not in the chain, 1..7 its
// place), taking an effect out, renumbering chains of older files and
// dropping bypassed effects. The effect processors themselves belong to the
// DSP layer; these records carry the settings each chain is built from.
#pragma once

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

struct InsertEffectRecord {
    std::int32_t executionOrder = 0;
    float outLevel = 1.0f;
    std::uint8_t bypass = 0;
    std::uint16_t version = 0;
};

/// The seven insert effects of an instrument, in memory order.
struct InstrumentInserts {
    InsertEffectRecord compressor, inverter, lofi, shaper, stereo, distortion, filter;
    /// The filter record's second copy of its place.
    std::int32_t filterOrderCopy = 0;

    InsertEffectRecord* byNumber(std::int32_t number);
    /// Takes effect 1..7 out of the chain and closes the gap.
    void removeEffect(std::int32_t number);
    /// Every effect in the chain with its bypass set is taken out.
    void removeBypassedEffects();
    /// Renumbers the effects read from old elements.
    void upgradeEffectOrder();
};

/// The six insert effects and the filter of a group.
struct GroupInserts {
    InsertEffectRecord compressor, inverter, lofi, shaper, stereo, distortion;
    FilterParameters filter;

    /// Takes effect 1..7 out of the chain; the filter also loses its type.
    void removeEffect(std::int32_t number);
    void removeBypassedEffects();
    void upgradeEffectOrder();
};

} // namespace zorvik
