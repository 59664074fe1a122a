#pragma once
// Walks the rectangles of a region.

#include "gp/Region.h"
#include "uia/Window.h"

namespace vgl {

/// Calls `fn` with every rectangle of `region` (none for an empty region).
template <typename Fn> void forEachRect(const Region& region, Fn fn)
{
    if (region.head == nullptr) {
        const RegionRect b = region.bounds();
        if (!b.isEmpty())
            fn(uia::Rect{b.left, b.top, b.right, b.bottom});
        return;
    }
    for (const RegionNode* n = region.head; n != nullptr; n = n->next) {
        fn(uia::Rect{n->left, n->top, n->right, n->bottom});
        if (n == region.tail)
            break;
    }
}

} // namespace vgl
