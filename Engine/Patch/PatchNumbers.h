// Number texts that patch files write, independent of the process locale:
// floats as "%.23g" would in the "C" locale, and version words. Numbers are
// read with patchInt and patchFloat (Engine/Core/PatchValues.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

/// "%.23g" of the value, with a point as decimal separator in every locale.
std::string patchFloatText(double value);
/// The version word of a "%hx.%hx" text: major * 256 + minor, 16 bits; a
/// missing or unreadable part counts as 0.
std::uint16_t patchVersionWord(std::string_view text);

} // namespace zorvik
