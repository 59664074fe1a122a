#include "Engine/Core/PatchValues.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zorvik {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The forms a writer puts down ("0.5", "-12", "440.25"): at most 15 digits
// and no exponent. The digits and the power of ten are then exact doubles,
// so their quotient is the correctly rounded value from_chars gives.
constexpr double kPowersOfTen[]
    = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

bool shortDecimal(const char* text, double& out)
{
    std::uint64_t digits = 0;
    int count = 0;
    int fraction = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p, ++count)
        digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p, ++count, ++fraction)
            digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
    if (count == 0 || count > 15 || *p == 'e' || *p == 'E')
        return false;
    out = static_cast<double>(digits) / kPowersOfTen[fraction];
    return true;
}

} // namespace

std::int32_t patchInt(const std::string& text)
{
    // The form a writer puts down: an optional minus and 1 to 9 digits, the
    // whole text. Anything else goes the general way.
    const char* const p = text.data();
    const std::size_t n = text.size();
    const std::size_t first = n > 0 && p[0] == '-' ? 1 : 0;
    if (n > first && n - first <= 9) {
        std::int32_t value = 0;
        std::size_t i = first;
        for (; i < n; ++i) {
            const auto digit = static_cast<unsigned char>(p[i] - '0');
            if (digit > 9)
                break;
            value = value * 10 + digit;
        }
        if (i == n)
            return first != 0 ? -value : value;
    }
    return patchInt(p);
}

float patchFloat(const std::string& text)
{
    // The whole text as an optional minus, digits, a point and digits (15
    // digits at most): worked out as shortDecimal does, the same float.
    const char* const p = text.data();
    const std::size_t n = text.size();
    const bool negative = n > 0 && p[0] == '-';
    std::size_t i = negative ? 1 : 0;
    std::uint64_t digits = 0;
    int count = 0;
    int fraction = 0;
    for (; i < n && count < 16 && p[i] >= '0' && p[i] <= '9'; ++i, ++count)
        digits = digits * 10 + static_cast<std::uint64_t>(p[i] - '0');
    if (i < n && p[i] == '.')
        for (++i; i < n && count < 16 && p[i] >= '0' && p[i] <= '9'; ++i, ++count, ++fraction)
            digits = digits * 10 + static_cast<std::uint64_t>(p[i] - '0');
    if (i != n || count == 0 || count > 15)
        return patchFloat(p);
    const double value = static_cast<double>(digits) / kPowersOfTen[fraction];
    return static_cast<float>(negative ? -value : value);
}

std::int32_t patchInt(const char* text)
{
    if (!text)
        return 0;
    while (isBlank(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    std::int64_t value = 0;
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > limit)
            value = limit; // keeps consuming digits, stays saturated
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

float patchFloat(const char* text)
{
    if (!text)
        return 0.0f;
    while (isBlank(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    if (*text == '+' || *text == '-')
        return 0.0f; // a second sign is no number
    double value = 0.0;
    // atof also reads hexadecimal numbers ("0x1p3").
    std::chars_format format = std::chars_format::general;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
        format = std::chars_format::hex;
    }
    if (format == std::chars_format::general && shortDecimal(text, value)) {
        // read; the sign and the range below
    } else if (auto [ptr, ec] = std::from_chars(text, text + std::strlen(text), value, format);
               ec == std::errc::result_out_of_range) {
        // Too large saturates, too small is zero: small when the exponent is
        // negative, or without exponent when the integer part is all zeros.
        bool tiny = true;
        bool exponent = false;
        for (const char* p = text; p < ptr; ++p) {
            if (*p == 'e' || *p == 'E' || *p == 'p' || *p == 'P') {
                exponent = true;
                tiny = p + 1 < ptr && p[1] == '-';
                break;
            }
        }
        if (!exponent)
            for (const char* p = text; p < ptr && *p != '.'; ++p)
                if (*p >= '1' && *p <= '9')
                    tiny = false;
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return 0.0f; // no number (also "0x" without digits)
    }
    if (std::isnan(value))
        return 0.0f;
    if (negative)
        value = -value;
    const double top = std::numeric_limits<float>::max();
    if (value > top)
        return std::numeric_limits<float>::max();
    if (value < -top)
        return -std::numeric_limits<float>::max();
    return static_cast<float>(value);
}

std::int32_t roundHalfUpSaturated(double value)
{
    if (std::isnan(value))
        return 0;
    const double r = std::trunc(value + 0.5);
    if (r >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

} // namespace zorvik
