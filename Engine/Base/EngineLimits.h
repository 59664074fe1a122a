// Sizes every layer of the engine agrees on.
#pragma once

#include <cstdint>

namespace zorvik {

/// Instruments a multi holds, one per slot.
inline constexpr std::int32_t kInstrumentSlots = 16;

} // namespace zorvik
