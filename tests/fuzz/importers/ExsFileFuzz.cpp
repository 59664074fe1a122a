// The EXS24 reader over hostile files: signatures anywhere, counts and
// parameter chunks that claim more than the file holds, both byte orders.
#include "Engine/Import/ExsFile.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zorvik::ExsFile exs;
    if (exs.parse(data, size) != 0)
        return 0;
    std::int64_t sum = 0;
    for (const auto& z : exs.zones)
        sum += std::int64_t{z.sampleIndex()} + z.loopEnd() - z.loopStart();
    for (const auto& s : exs.samples)
        sum += static_cast<std::int64_t>(s.folder().size() + s.fileName().size());
    for (int id = 0; id < zorvik::ExsParameters::kIdentifiers; ++id)
        sum += exs.parameters[id];
    return sum == 42 ? 0 : 0;
}
