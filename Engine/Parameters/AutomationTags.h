#pragma once

#include <cstdint>
#include <string_view>

namespace zorvik {

/// The patch word of an automation target: the `targetTag` of an AutObj
/// element and the name the read-back uses. Null for ids without a word (the
/// automatable ids 4, 16, 27, 34, 35, 36 and 56 among them).
const char* automationTargetTag(std::int32_t targetId) noexcept;
/// The target id a word names (exact, case-sensitive); -1 for any other text.
std::int32_t automationTargetFromTag(std::string_view tag) noexcept;

} // namespace zorvik
