/*
 * Formats doubles and parses version texts without consulting the process locale; a version is
 * read as two hexadecimal parts, the first consuming its characters from the view so that the
 * second starts at the dot.
 */
#include "Engine/Patch/PatchNumbers.h"

#include <cctype>
#include <charconv>

namespace zorvik {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads hexadecimal digits as sscanf's %hx does: optional blanks, sign and 0x,
// value kept to 16 bits. False when no digit was read.
bool readHexShort(std::string_view& s, std::uint16_t& out)
{
    std::size_t i = 0;
    while (i < s.size() && isBlank(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    // The prefix is skipped only when a hex digit follows it; otherwise "0x" reads as the digit 0
    // and stops at the x.
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && i + 2 < s.size()
        && std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        i += 2;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (i < s.size()) {
        const char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // Masking at every digit keeps any length of input from overflowing, and the low 16 bits
        // stay exact.
        value = (value << 4 | static_cast<std::uint32_t>(d)) & 0xFFFFFu;
        ++digits;
        ++i;
    }
    if (digits == 0)
        return false;
    // A minus wraps modulo 65536, so "-1" gives 0xFFFF.
    out = static_cast<std::uint16_t>(negative ? 0u - value : value);
    s.remove_prefix(i);
    return true;
}

} // namespace

std::string patchFloatText(double value)
{
    char buf[64];
    // At most 23 significant digits plus sign, point and exponent fit well within 64 bytes.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 23);
    return std::string(buf, r.ptr);
}

std::uint16_t patchVersionWord(std::string_view text)
{
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    if (!readHexShort(text, major))
        return 0;
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        // The result can be ignored because a failed read leaves minor at 0.
        readHexShort(text, minor);
    }
    // "1.70" gives 0x170; a minor above FF carries into the major, so "1.100" gives 0x200.
    return static_cast<std::uint16_t>(major * 256u + minor);
}

} // namespace zorvik
