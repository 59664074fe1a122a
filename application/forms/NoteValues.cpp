/*
 * Converts by a shift of one; index 20 becomes code 5, which maps back to item 4.
 */
#include "application/forms/NoteValues.h"

namespace zorvik {

std::int32_t noteValueCodeFromIndex(std::int32_t index)
{
    return index >= 0 && index <= 13 ? index + 1 : 5;
}

std::int32_t noteValueIndexFromCode(std::int32_t code)
{
    return code >= 1 && code <= 14 ? code - 1 : -1;
}

} // namespace zorvik
