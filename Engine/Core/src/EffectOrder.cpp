/*
 * Keeps the play order of effects in an instrument's or a group's insert chain as a place stored
 * in each effect, where 1 is first and 0 means the effect is not in the chain. Inserting and
 * removing hand a table of pointers to those places to shared helpers, which shift the neighbours
 * by writing straight into the effects. Insertion returns a bit mask of effect numbers whose
 * places were changed. Both chains can also drop their bypassed effects and renumber effects saved
 * with an old version. A group's filter differs from the rest: its type, not its place, tells
 * whether it is in use.
 */
#include "Engine/Core/EffectOrder.h"

#include <algorithm>

namespace zorvik {

namespace {

// Both the number of effects and the highest place: tables are indexed 0 to 6, places run from 1
// to 7.
constexpr int kChainPlaces = 7;

// Closes the gap left at place p: for q = p+1..7 the first effect (in the
// given test order) at q moves to q-1.
void closeGap(std::int32_t p, std::int32_t* const* orders)
{
    // An effect that was not in the chain leaves no gap, so the others must stay put.
    if (p < 1)
        return;
    // Going upward, each step fills the place just vacated: with place 2 removed from 1, 2, 3, 4,
    // the effect at 3 moves to 2, then the one at 4 moves to 3.
    for (std::int32_t q = p + 1; q <= kChainPlaces; ++q)
        for (int i = 0; i < kChainPlaces; ++i)
            if (*orders[i] == q) {
                *orders[i] = q - 1;
                break;
            }
}

// Makes room behind place `after` (the place of the effect to follow) and
// puts *target there (see InstrumentInserts::insertEffect). The orders are
// given in test order with their effect numbers; target may be null (an
// unknown number).
std::uint32_t insertBehind(
    std::int32_t* target, std::int32_t after, std::int32_t* const* orders, const std::int32_t* numbers)
{
    // Nothing can follow the last place, so the chain stays unchanged and the mask is empty.
    if (after >= kChainPlaces)
        return 0;
    // With nothing to follow, the base is 0 and the target goes to place 1.
    const std::int32_t base = std::max(after, 0);
    std::uint32_t moved = 0;
    // Runs downward so that an effect just moved up is not met again and pushed further. With
    // compressor 1, inverter 2 and filter 3, inserting the shaper behind the compressor moves the
    // filter to 4 and the inverter to 3, then puts the shaper at 2; the mask holds those three.
    for (std::int32_t p = kChainPlaces - 1; p >= base + 1; --p)
        for (int i = 0; i < kChainPlaces; ++i)
            if (*orders[i] == p) {
                *orders[i] = p + 1;
                moved |= 1u << numbers[i];
                break;
            }
    if (target) {
        // The target's number is looked up by its address, and its place compared before the new
        // one overwrites it.
        for (int i = 0; i < kChainPlaces; ++i)
            if (orders[i] == target && *target != base + 1)
                moved |= 1u << numbers[i];
        *target = base + 1;
    }
    return moved;
}

// Effect numbers in test order: compressor, inverter, stereo, lo-fi, shaper,
// distortion, filter.
constexpr std::int32_t kTestOrder[kChainPlaces]
    = {kFxCompressor, kFxInverter, kFxStereo, kFxLoFi, kFxShaper, kFxDistortion, kFxFilter};

// The place of effect `number` in a chain given in test order; 0 for none.
std::int32_t placeIn(std::int32_t number, std::int32_t* const* orders)
{
    for (int i = 0; i < kChainPlaces; ++i)
        if (kTestOrder[i] == number)
            return *orders[i];
    return 0;
}

} // namespace

std::uint32_t InstrumentInserts::insertEffect(std::int32_t number, std::int32_t after)
{
    // Must list the effects in the same sequence as kTestOrder, because the helpers pair the two
    // tables by index.
    std::int32_t* const orders[kChainPlaces]
        = {&compressor.executionOrder, &inverter.executionOrder, &stereo.executionOrder, &loFi.executionOrder,
            &shaper.executionOrder, &distortion.executionOrder, &filter.executionOrder};
    EffectParameters* r = byNumber(number);
    // Here `after` is an effect number; placeIn turns it into the place insertBehind expects. An
    // unknown effect, or one outside the chain, gives the front.
    const std::uint32_t moved
        = insertBehind(r ? &r->executionOrder : nullptr, placeIn(after, orders), orders, kTestOrder);
    // The nested filter holds a second copy of the place, which has to follow every change,
    // including a shift caused by another effect.
    filter.filter.executionOrder = filter.executionOrder;
    return moved;
}

std::int32_t* GroupInserts::placeOf(std::int32_t number)
{
    switch (number) {
    case kFxCompressor:
        return &compressor.executionOrder;
    case kFxInverter:
        return &inverter.executionOrder;
    case kFxShaper:
        return &shaper.executionOrder;
    case kFxFilter:
        return &filter.executionOrder;
    case kFxLoFi:
        return &loFi.executionOrder;
    case kFxStereo:
        return &stereo.executionOrder;
    case kFxDistortion:
        return &distortion.executionOrder;
    default:
        return nullptr;
    }
}

std::uint32_t GroupInserts::insertEffect(std::int32_t number, std::int32_t after)
{
    std::int32_t* const orders[kChainPlaces]
        = {&compressor.executionOrder, &inverter.executionOrder, &stereo.executionOrder, &loFi.executionOrder,
            &shaper.executionOrder, &distortion.executionOrder, &filter.executionOrder};
    return insertBehind(placeOf(number), placeIn(after, orders), orders, kTestOrder);
}

EffectParameters* InstrumentInserts::byNumber(std::int32_t number)
{
    switch (number) {
    case kFxCompressor:
        return &compressor;
    case kFxInverter:
        return &inverter;
    case kFxShaper:
        return &shaper;
    case kFxFilter:
        return &filter;
    case kFxLoFi:
        return &loFi;
    case kFxStereo:
        return &stereo;
    case kFxDistortion:
        return &distortion;
    default:
        return nullptr;
    }
}

void InstrumentInserts::removeEffect(std::int32_t number)
{
    EffectParameters* r = byNumber(number);
    if (!r)
        return;
    // Read before it is cleared, since closeGap needs the old place.
    const std::int32_t p = r->executionOrder;
    r->executionOrder = 0;
    std::int32_t* const orders[kChainPlaces]
        = {&compressor.executionOrder, &inverter.executionOrder, &stereo.executionOrder, &loFi.executionOrder,
            &shaper.executionOrder, &distortion.executionOrder, &filter.executionOrder};
    closeGap(p, orders);
    filter.filter.executionOrder = filter.executionOrder;
}

void InstrumentInserts::removeBypassedEffects()
{
    const std::pair<EffectParameters*, std::int32_t> order[]
        = {{&compressor, kFxCompressor}, {&inverter, kFxInverter}, {&loFi, kFxLoFi}, {&shaper, kFxShaper},
            {&stereo, kFxStereo}, {&distortion, kFxDistortion}, {&filter, kFxFilter}};
    // Places are read afresh on each pass, so shifts from earlier removals are taken into account.
    for (const auto& [r, number] : order)
        if (r->executionOrder > 0 && r->bypass)
            removeEffect(number);
}

void InstrumentInserts::upgradeEffectOrder()
{
    const EffectParameters* const all[]
        = {&compressor, &inverter, &loFi, &shaper, &stereo, &distortion, &filter};
    std::int32_t highest = 0;
    for (const EffectParameters* r : all)
        if (r->executionOrder >= 1 && r->executionOrder <= kChainPlaces)
            highest = std::max(highest, r->executionOrder);
    // A filter sharing its place with another effect goes to the highest place in use.
    if (filter.executionOrder > 0)
        for (const EffectParameters* r : all)
            if (r != &filter && r->executionOrder == filter.executionOrder) {
                filter.executionOrder = highest;
                filter.filter.executionOrder = highest;
                break;
            }
    EffectParameters* const renumber[]
        = {&loFi, &distortion, &compressor, &inverter, &shaper, &stereo, &filter};
    std::int32_t next = 1;
    // For old effects the stored place only tells that they are in use; the table gives the order.
    // Lo-fi at 3, compressor at 1 and filter at 2 become 1, 2 and 3. Newer effects keep their
    // places and use up no number.
    for (EffectParameters* r : renumber)
        if (r->executionOrder > 0 && r->version <= kOldEffectOrderVersion)
            r->executionOrder = next++;
    filter.filter.executionOrder = filter.executionOrder;
}

void GroupInserts::removeEffect(std::int32_t number)
{
    std::int32_t* target = placeOf(number);
    if (!target)
        return;
    // Clearing the place alone would leave the filter in use, as the type decides that.
    if (number == kFxFilter)
        filter.type = 0;
    const std::int32_t p = *target;
    *target = 0;
    std::int32_t* const orders[kChainPlaces]
        = {&compressor.executionOrder, &inverter.executionOrder, &stereo.executionOrder, &loFi.executionOrder,
            &shaper.executionOrder, &distortion.executionOrder, &filter.executionOrder};
    closeGap(p, orders);
}

void GroupInserts::removeBypassedEffects()
{
    const std::pair<EffectParameters*, std::int32_t> order[]
        = {{&compressor, kFxCompressor}, {&inverter, kFxInverter}, {&loFi, kFxLoFi}, {&shaper, kFxShaper},
            {&stereo, kFxStereo}, {&distortion, kFxDistortion}};
    for (const auto& [r, number] : order)
        if (r->executionOrder > 0 && r->bypass)
            removeEffect(number);
    // Tested by type, unlike the effects above.
    if (filter.type != 0 && filter.bypass)
        removeEffect(kFxFilter);
}

void GroupInserts::upgradeEffectOrder()
{
    std::int32_t next = 1;
    // An old filter in use goes first and the others count from 2; a newer one leaves the whole
    // chain as stored.
    if (filter.type != 0) {
        if (filter.version > kOldEffectOrderVersion)
            return;
        filter.executionOrder = 1;
        next = 2;
    }
    EffectParameters* const renumber[] = {&loFi, &compressor, &inverter, &distortion, &shaper, &stereo};
    // With the filter at 1, an old compressor at 4 and shaper at 2 become 2 and 3. Unused effects
    // are passed over whatever their version; a newer one in use ends the renumbering there.
    for (EffectParameters* r : renumber) {
        if (r->executionOrder <= 0)
            continue;
        if (r->version > kOldEffectOrderVersion)
            return;
        r->executionOrder = next++;
    }
}

} // namespace zorvik
