/*
 * Looks up a resource by type name and id in a module's table with a linear search. The first
 * match wins, and the result points into that table, so it must not outlive it.
 */
#include "oslayer/Resources.h"

namespace oslayer {
namespace {

bool sameType(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        char x = *a;
        char y = *b;
        // Only a to z are folded, so the locale has no influence.
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
        if (x == 0)
            return true;
    }
}

} // namespace

const ResourceEntry* findResource(ModuleHandle module, const char* type, uint16_t id)
{
    if (!module || !type || !module->entries)
        return nullptr;
    for (uint32_t i = 0; i < module->count; ++i) {
        const ResourceEntry& e = module->entries[i];
        if (e.id == id && e.type && sameType(e.type, type))
            return &e;
    }
    return nullptr;
}

} // namespace oslayer
