// Waves of hostile Giga files read and decoded through the Giga file stream:
// the input is written as a file in a private folder, every wave it lists
// (up to 8) is loaded.
#include "Engine/Samples/GigaSampleReader.h"

#include "Engine/Base/MemoryBlock.h"
#include "fuzz/FuzzBytes.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace zorvik;

namespace {

const std::string& file()
{
    static const std::string f = [] {
        if (!engineHeapExists())
            createEngineHeap();
        return std::string(fuzzing::privateFolder("giga")) + "/bank.gig";
    }();
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (FILE* f = std::fopen(file().c_str(), "wb")) {
        if (size > 0)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    LocationPath path;
    path.fromText(String(file().c_str()), LocationPath::kSlash);
    DlsReader reader(kProductFeatureFlags | kFeatureGigaDls);
    const int r = reader.read(path);
    if (r != kDlsOk && r != kDlsUnknownChunk)
        return 0;
    const DlsCollection* c = reader.collection();
    for (int w = 0; c && w < c->waveCount() && w < 8; ++w) {
        const DlsWave* wave = c->wave(w);
        LocationPath item;
        if (!item.makeGigaItemPath(path, wave->name.c_str(), nullptr, w, -1))
            continue;
        SampleData sample;
        sample.dlsReader = &reader;
        readGigaSample(sample, item, true, kProductFeatureFlags | kFeatureGigaDls);
    }
    return 0;
}
