// The zone most engine tests play: one zone over every key and velocity.
#pragma once

#include "Engine/Core/Instrument.h"
#include "Engine/Core/Zone.h"

#include <cstdint>

namespace zorvik::test {

/// Adds to `group` a zone over every key and velocity playing `sample`.
inline Zone* addFullRangeZone(
    Instrument& ins, std::int32_t group, SampleData* sample, std::uint8_t rootKey = 60)
{
    Zone* z = ins.addZone(group);
    if (!z)
        return nullptr;
    z->sample = sample;
    z->lowKey = 0;
    z->highKey = 127;
    z->lowVelocity = 1;
    z->highVelocity = 127;
    z->rootKey = rootKey;
    return z;
}

} // namespace zorvik::test
