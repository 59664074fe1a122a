#include <cstdint>

#include "loopslice/core/QLXDLL.h"

// The header read that asks for no audio: every field of the loop formats'
// headers comes from the bytes given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qlx::CQLXDLL dll("fuzz", "ZVERSION FileVersion=1.2.0.0;ProductName=QLX Shared Library");
    QLXLoopInfo info{};
    dll.getInfoFromBuffer(int32_t(size), data, sizeof info, &info);
    return 0;
}
