// Float to integer conversion without undefined behaviour: the value is
// truncated toward zero and held inside the integer type's range; an
// undefined value (NaN) gives 0. Every conversion of a rate, time or position
// that comes from a patch or a control input goes through here.
#pragma once

#include <concepts>
#include <limits>

namespace zorvik {

template <std::integral I, std::floating_point F> constexpr I saturatingCast(F value) noexcept
{
    // 2^digits is exact in every floating type and is the first value beyond
    // the type's largest; its negative is the smallest of a signed type.
    constexpr F beyond = [] {
        F v = 1;
        for (int i = 0; i < std::numeric_limits<I>::digits; ++i)
            v *= 2;
        return v;
    }();
    if (!(value == value))
        return 0;
    if (value >= beyond)
        return std::numeric_limits<I>::max();
    if constexpr (std::numeric_limits<I>::is_signed) {
        if (value <= -beyond)
            return std::numeric_limits<I>::min();
    } else {
        if (!(value > F(0)))
            return 0;
    }
    return static_cast<I>(value);
}

} // namespace zorvik
