// Number conversions of patch text, independent of the process locale.
//
// Reading follows the C library's rules for atoi and atof in the "C" locale
// (leading blanks, a sign, digits up to the first other character; text that
// does not parse gives 0). Integers saturate at the 32-bit limits instead of
// overflowing; callers narrow the result as their field needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

/// atoi with the "C" rules, saturating at INT32_MIN / INT32_MAX.
std::int32_t patchTextToInt(std::string_view text);
/// atof with the "C" rules (a point is the decimal separator in every locale).
double patchTextToDouble(std::string_view text);
/// "%.23g" of the value, with a point as decimal separator in every locale.
std::string patchFloatText(double value);
/// The version word of a "%hx.%hx" text: major * 256 + minor, 16 bits; a
/// missing or unreadable part counts as 0.
std::uint16_t patchVersionWord(std::string_view text);

} // namespace zorvik
