#pragma once

#include <cstdint>

namespace zorvik::parameters {

// One id space serves the parameter setter, the read-back and the automation
// targets. An id of kNormalisedOffset or more names the same parameter with a
// control value from 0 to 1 in place of its own unit.
inline constexpr std::int32_t kFirstParameterId = 2;
inline constexpr std::int32_t kLastParameterId = 277;
inline constexpr std::int32_t kNormalisedOffset = 278;
// Ids 1 .. kLastCurveId can have a parameter curve; the rest pass their value word unchanged.
inline constexpr std::int32_t kLastCurveId = 163;

} // namespace zorvik::parameters
