// Loop slices of hostile AIFF files read through readQlxAiffData over the
// file in memory. The first four bytes give the sample's frame count.
#include "Engine/Samples/AiffLoopSlices.h"

#include "fuzz/engine_base/MemoryFile.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    SampleData sample;
    sample.frames = static_cast<std::int32_t>(std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8
        | std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 24);
    fuzz::MemoryFile file(data + 4, size - 4);
    ChainedList<QlxAiffSliceEntry> entries;
    if (readQlxAiffData(sample, entries, file) != 0)
        return 0;
    // No listed boundary passes the sample's end.
    for (const QlxAiffSliceEntry* e : entries)
        if (e->boundary > sample.frames)
            std::abort();
    return 0;
}
