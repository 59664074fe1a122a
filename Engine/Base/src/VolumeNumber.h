// The volume item of a disk path: a non-negative decimal number of at most
// nine digits, shared by the path text reader and the disk path resolver.
#pragma once

#include "Engine/Base/String.h"

#include <cstdint>
#include <cstring>

namespace zorvik::location_detail {

/// The item's value; -1 when it is empty, longer than nine digits or holds
/// anything but the digits 0 to 9.
inline std::int32_t volumeNumber(const String& s)
{
    const char* t = s.c_str();
    const std::size_t n = std::strlen(t);
    if (n == 0 || n > 9)
        return -1;
    std::int32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (t[i] < '0' || t[i] > '9')
            return -1;
        v = v * 10 + (t[i] - '0');
    }
    return v;
}

} // namespace zorvik::location_detail
