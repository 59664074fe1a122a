#pragma once
// The engine's heap for tests and benchmarks: made once per process, with
// its low-memory warning silenced.
#include "Engine/Base/MemoryBlock.h"

namespace testsupport {

inline void ensureQuietEngineHeap()
{
    static const bool made = [] {
        zorvik::EngineHeapHooks hooks;
        hooks.showWarning = [] {};
        zorvik::setEngineHeapHooks(hooks);
        zorvik::createEngineHeap();
        return true;
    }();
    (void)made;
}

} // namespace testsupport
