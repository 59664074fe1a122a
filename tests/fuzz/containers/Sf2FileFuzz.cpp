// The SoundFont file model over hostile files: directory, preset and sample
// headers, and the points of the listed samples.
#include "Engine/Import/Sf2File.h"

#include "fuzz/samples/MemorySf2File.h"

#include <cstdint>

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LocationPath path;
    path.fromText(String("/fuzz/bank.sf2"), LocationPath::kSlash);
    fuzz::MemorySf2File sf(data, size);
    if (!sf.readSampleHeaders(path))
        return 0;
    for (int i = 0; i < sf.presetCount; ++i)
        (void)sf.presetName(i);
    int read = 0;
    std::vector<std::int16_t> points;
    for (Sf2SampleHeader* h : sf.sampleHeaders) {
        if (++read > 64)
            break;
        sf.readSamplePoints(*h, points);
        (void)sf.findSample(h->name().c_str());
    }
    return 0;
}
