// Whole patch files from outside: header (either byte order, every kind),
// zlib body, both passes of the loader.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Patch/PatchLoader.h"

#include <cstdint>

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool heap = createEngineHeap() == 0;
    (void)heap;
    PatchElementHandler handler;
    for (PatchKind kind : {PatchKind::Instrument, PatchKind::Multi, PatchKind::ModulePreset}) {
        PatchLoader loader;
        loader.loadPatchData(data, size, kind, &handler);
    }
    return 0;
}
