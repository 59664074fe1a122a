// Parses arbitrary text as a mount table.
#include "oslayer/Mounts.h"

#include <cstdint>
#include <cstdlib>
#include <string>

// Parses the input as a mount table and aborts unless each returned entry has a /dev/ device and
// an absolute, non-empty mount path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& m : oslayer::parseMountInfo(text)) {
        if (m.device.compare(0, 5, "/dev/") != 0 || m.mountPath.empty() || m.mountPath[0] != '/')
            std::abort();
    }
    return 0;
}
