// The (name, value) text pairs of one patch element, and the conversions the
// sound model's readers apply to the values.
//
// Patch text comes from files: a value may be any text. Numbers are read
// like the C library's atoi/atof (leading blanks skipped, the longest valid
// prefix taken, 0 when there is none) but independently of the locale and
// without undefined behaviour: integers saturate at the int32 limits, floats
// at the largest finite float (NaN reads as 0). In-range input reads exactly
// as atoi/atof would.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zorvik {

/// One (name, value) pair of an element, in file order.
struct ValuePairNode {
    std::string name;
    std::string value;
    bool operator==(const ValuePairNode&) const = default;
};

using ValuePairList = std::span<const ValuePairNode>;

/// Decimal integer prefix, saturated to int32.
std::int32_t patchInt(const char* text);
/// As patchInt(text.c_str()); a plain number ("5", "-12") is read in place.
std::int32_t patchInt(const std::string& text);
/// Decimal floating-point prefix as a finite float.
float patchFloat(const char* text);
/// As patchFloat(text.c_str()); a plain number ("0.5", "-12") is read in
/// place, to the same float.
float patchFloat(const std::string& text);
/// A switch is on only for the exact text "yes".
inline bool patchFlag(const std::string& text)
{
    return text == "yes";
}

/// trunc(value + 0.5) of a double, saturated to int32 (NaN gives 0).
std::int32_t roundHalfUpSaturated(double value);

} // namespace zorvik
