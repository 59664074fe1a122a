/*
 * Integer arithmetic for lengths, positions and tempo that saturates at the int32_t limits where a
 * result could overflow. Products and sums are formed in a wider type and narrowed last, and the
 * divisions give a defined answer for a zero divisor.
 */
#include "loopslice/core/Helpers.h"

#include <climits>

namespace qlx {

namespace {
int32_t clamp32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}
} // namespace

int32_t makeU16(int32_t high, int32_t low)
{
    return (high & 0xFF) * 256 + (low & 0xFF);
}
int32_t minInt(int32_t a, int32_t b)
{
    return a < b ? a : b;
}
int32_t maxInt(int32_t a, int32_t b)
{
    return a > b ? a : b;
}
int32_t absInt(int32_t a)
{
    // Negating as unsigned avoids signed overflow; INT32_MIN comes back unchanged.
    return a >= 0 ? a : int32_t(0u - uint32_t(a));
}
int32_t clampInt(int32_t v, int32_t low, int32_t high)
{
    return v < low ? low : v > high ? high : v;
}

int32_t mulDiv(int64_t a, int64_t b, int64_t c)
{
    if (c == 0)
        return 0;
    const __int128 p = static_cast<__int128>(a) * b;
    const __int128 q = p / c;
    return q > INT32_MAX ? INT32_MAX : q < INT32_MIN ? INT32_MIN : int32_t(q);
}

int32_t mulDivUp(int64_t a, int64_t b, int64_t c)
{
    if (c == 0)
        return 0;
    const __int128 p = static_cast<__int128>(a) * b;
    __int128 q;
    // Only a positive quotient needs the push upwards, since truncation already rounds a negative
    // one up: 7 / 2 gives 4, -7 / 2 gives -3.
    if (p > 0 && c > 0)
        q = (p + c - 1) / c;
    else if (p < 0 && c < 0)
        q = (p + c + 1) / c;
    else
        q = p / c;
    return q > INT32_MAX ? INT32_MAX : q < INT32_MIN ? INT32_MIN : int32_t(q);
}

int32_t floorToMultiple(int32_t a, int32_t m)
{
    if (m == 0 || a % m == 0)
        return a;
    // The remainder takes the sign of a, so a negative value needs one more step down: -7 with m =
    // 5 gives -7 + 2 - 5 = -10.
    return clamp32(a < 0 ? int64_t(a) - a % m - m : int64_t(a) - a % m);
}

int32_t ceilToMultiple(int32_t a, int32_t m)
{
    if (m == 0 || a % m == 0)
        return a;
    return clamp32(a < 0 ? int64_t(a) - a % m : int64_t(a) + m - a % m);
}

int32_t roundToMultiple(int32_t a, int32_t m)
{
    const int64_t half = uint32_t(m) / 2;
    // Halves go away from zero: with m = 4, 6 becomes 8 and -6 becomes -8.
    if (a > 0)
        return floorToMultiple(clamp32(a + half), m);
    if (a < 0)
        return ceilToMultiple(clamp32(a - half), m);
    return 0;
}

int32_t divRoundUp(int32_t a, int32_t b)
{
    // A zero divisor counts as 1, so a is returned.
    const int64_t x = a, y = b == 0 ? 1 : b;
    if (x > 0 && y > 0)
        return clamp32((x + y - 1) / y);
    if (x < 0 && y < 0)
        return clamp32((x + y + 1) / y);
    return clamp32(x / y);
}

int32_t truncToInt(double v)
{
    // Written negated so that NaN lands here too and becomes 0.
    if (!(v > -2147483648.0))
        return v != v ? 0 : INT32_MIN;
    if (v >= 2147483647.0)
        return INT32_MAX;
    return int32_t(v);
}

int64_t loopLengthInBeats(int32_t bars, int32_t numerator, int32_t beats)
{
    return int64_t(bars) * numerator + beats;
}

} // namespace qlx
