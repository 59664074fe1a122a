/*
 * Orders two C strings byte by byte, taking null as empty; the exact comparison gives -1, 0 or 1,
 * the case-blind one a byte difference.
 */
#include "gp/StringCompare.h"

int32_t gpCompareText(const char* a, const char* b, bool caseSensitive)
{
    if (!caseSensitive)
        return gpCompareTextNoCase(a, b);
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a ? a : "");
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b ? b : "");
    for (;; ++x, ++y) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
        if (*x == 0)
            return 0;
    }
}

int32_t gpCompareTextNoCase(const char* a, const char* b)
{
    const char* x = a ? a : "";
    const char* y = b ? b : "";
    for (;; ++x, ++y) {
        // Signed bytes put 0x80 and above before ASCII here, while the exact comparison puts them
        // after it.
        int32_t cx = static_cast<signed char>(*x);
        int32_t cy = static_cast<signed char>(*y);
        if (cx >= 'a' && cx <= 'z')
            cx -= 'a' - 'A';
        if (cy >= 'a' && cy <= 'z')
            cy -= 'a' - 'A';
        if (cx != cy)
            return cx - cy;
        if (cx == 0)
            return 0;
    }
}
