// Compressed patch bodies from outside: header bytes, then a zlib stream.
#include "Engine/Base/CompressedStream.h"

#include <cstdint>

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool heap = createEngineHeap() == 0;
    (void)heap;
    CompressedMemoryStream s;
    if (s.openMemory(data, size, false) != 0)
        return 0;
    const std::int64_t start = size >= 36 ? 36 : 0;
    s.seek(start, false);
    s.countLines(start);
    char buf[4096];
    while (s.read(buf, sizeof buf) > 0) { }
    s.close();
    return 0;
}
