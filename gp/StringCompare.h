#pragma once
// Text comparison of the platform library. Pure functions; any thread.

#include <cstdint>

/// With `caseSensitive` set: bytes compared as unsigned values, -1, 0 or 1.
/// Without: gpCompareTextNoCase. Null counts as an empty text.
int32_t gpCompareText(const char* a, const char* b, bool caseSensitive);

/// The difference of the first differing pair of characters after upper-casing
/// ASCII 'a'..'z' (characters taken as signed bytes; 0x80 and above are
/// negative and never folded); 0 when equal. Null counts as an empty text.
int32_t gpCompareTextNoCase(const char* a, const char* b);
