// The 14-item note-length menu of the effect and modulation panels and the
// note-length codes the engine parameters hold (1..14).
#pragma once

#include <cstdint>

namespace zorvik {

/// Code of menu item `index` (0..13 → 1..14); any other index gives 5, the
/// code of the fifth item (a menu without a selection).
std::int32_t noteValueCodeFromIndex(std::int32_t index);
/// Menu item of `code` (1..14 → 0..13); -1 (no item) for any other value.
std::int32_t noteValueIndexFromCode(std::int32_t code);

} // namespace zorvik
