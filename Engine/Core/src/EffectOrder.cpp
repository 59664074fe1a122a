#include "Engine/Core/EffectOrder.h"

#include <algorithm>

namespace zorvik {

namespace {

constexpr int kChainPlaces = 7;

// Closes the gap left at place p: for q = p+1..7 the first effect (in the
// given test order) at q moves to q-1.
void closeGap(std::int32_t p, std::int32_t* const* orders)
{
    if (p < 1)
        return;
    for (std::int32_t q = p + 1; q <= kChainPlaces; ++q)
        for (int i = 0; i < kChainPlaces; ++i)
            if (*orders[i] == q) {
                *orders[i] = q - 1;
                break;
            }
}

} // namespace

EffectParameters* InstrumentInserts::byNumber(std::int32_t number)
{
    switch (number) {
    case kFxCompressor: return &compressor;
    case kFxInverter: return &inverter;
    case kFxShaper: return &shaper;
    case kFxFilter: return &filter;
    case kFxLoFi: return &loFi;
    case kFxStereo: return &stereo;
    case kFxDistortion: return &distortion;
    default: return nullptr;
    }
}

void InstrumentInserts::removeEffect(std::int32_t number)
{
    EffectParameters* r = byNumber(number);
    if (!r)
        return;
    const std::int32_t p = r->executionOrder;
    r->executionOrder = 0;
    std::int32_t* const orders[kChainPlaces] = {&compressor.executionOrder, &inverter.executionOrder,
                                                &stereo.executionOrder,     &loFi.executionOrder,
                                                &shaper.executionOrder,     &distortion.executionOrder,
                                                &filter.executionOrder};
    closeGap(p, orders);
    filter.filter.executionOrder = filter.executionOrder;
}

void InstrumentInserts::removeBypassedEffects()
{
    const std::pair<EffectParameters*, std::int32_t> order[] = {
        {&compressor, kFxCompressor}, {&inverter, kFxInverter},     {&loFi, kFxLoFi}, {&shaper, kFxShaper},
        {&stereo, kFxStereo},         {&distortion, kFxDistortion}, {&filter, kFxFilter}};
    for (const auto& [r, number] : order)
        if (r->executionOrder > 0 && r->bypass)
            removeEffect(number);
}

void InstrumentInserts::upgradeEffectOrder()
{
    const EffectParameters* const all[] = {&compressor, &inverter, &loFi, &shaper, &stereo, &distortion, &filter};
    std::int32_t highest = 0;
    for (const EffectParameters* r : all)
        if (r->executionOrder >= 1 && r->executionOrder <= kChainPlaces)
            highest = std::max(highest, r->executionOrder);
    if (filter.executionOrder > 0)
        for (const EffectParameters* r : all)
            if (r != &filter && r->executionOrder == filter.executionOrder) {
                filter.executionOrder = highest;
                filter.filter.executionOrder = highest;
                break;
            }
    EffectParameters* const renumber[] = {&loFi, &distortion, &compressor, &inverter, &shaper, &stereo, &filter};
    std::int32_t next = 1;
    for (EffectParameters* r : renumber)
        if (r->executionOrder > 0 && r->version <= kOldEffectOrderVersion)
            r->executionOrder = next++;
    filter.filter.executionOrder = filter.executionOrder;
}

void GroupInserts::removeEffect(std::int32_t number)
{
    std::int32_t* target = nullptr;
    switch (number) {
    case kFxCompressor: target = &compressor.executionOrder; break;
    case kFxInverter: target = &inverter.executionOrder; break;
    case kFxShaper: target = &shaper.executionOrder; break;
    case kFxFilter: target = &filter.executionOrder; filter.type = 0; break;
    case kFxLoFi: target = &loFi.executionOrder; break;
    case kFxStereo: target = &stereo.executionOrder; break;
    case kFxDistortion: target = &distortion.executionOrder; break;
    default: return;
    }
    const std::int32_t p = *target;
    *target = 0;
    std::int32_t* const orders[kChainPlaces] = {&compressor.executionOrder, &inverter.executionOrder,
                                                &stereo.executionOrder,     &loFi.executionOrder,
                                                &shaper.executionOrder,     &distortion.executionOrder,
                                                &filter.executionOrder};
    closeGap(p, orders);
}

void GroupInserts::removeBypassedEffects()
{
    const std::pair<EffectParameters*, std::int32_t> order[] = {
        {&compressor, kFxCompressor}, {&inverter, kFxInverter}, {&loFi, kFxLoFi},
        {&shaper, kFxShaper},         {&stereo, kFxStereo},     {&distortion, kFxDistortion}};
    for (const auto& [r, number] : order)
        if (r->executionOrder > 0 && r->bypass)
            removeEffect(number);
    if (filter.type != 0 && filter.bypass)
        removeEffect(kFxFilter);
}

void GroupInserts::upgradeEffectOrder()
{
    std::int32_t next = 1;
    if (filter.type != 0) {
        if (filter.version > kOldEffectOrderVersion)
            return;
        filter.executionOrder = 1;
        next = 2;
    }
    EffectParameters* const renumber[] = {&loFi, &compressor, &inverter, &distortion, &shaper, &stereo};
    for (EffectParameters* r : renumber) {
        if (r->executionOrder <= 0)
            continue;
        if (r->version > kOldEffectOrderVersion)
            return;
        r->executionOrder = next++;
    }
}

} // namespace zorvik
