// The overview and marker side-file readers over hostile files: the input is
// written as "s.vov" and "s.vac" next to a sample "s.wav" in a private folder.
#include "Engine/Samples/SampleSideFiles.h"

#include "Engine/Base/MemoryBlock.h"
#include "fuzz/FuzzBytes.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace zorvik;

namespace {

const std::string& folder()
{
    static const std::string f = [] {
        if (!engineHeapExists())
            createEngineHeap();
        const std::string path = fuzzing::privateFolder("side");
        if (FILE* s = std::fopen((path + "/s.wav").c_str(), "wb")) {
            std::fputs("RIFF", s);
            std::fclose(s);
        }
        return path;
    }();
    return f;
}

void put(const std::string& name, const uint8_t* data, size_t size)
{
    if (FILE* f = std::fopen((folder() + "/" + name).c_str(), "wb")) {
        if (size > 0)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    put("s.vov", data, size);
    put("s.vac", data, size);
    // Side files as new as the sample or newer are read.
    SampleData sample;
    sample.allocate(2, 16, 44100.0f, 300);
    sample.path.fromText(String((folder() + "/s.wav").c_str()), LocationPath::kSlash);
    sample.rateRatio = size > 0 ? 0.5 + data[0] / 64.0 : 1.0;
    readSampleOverviewFile(sample, sample.path);
    readSampleMarkerFile(sample);
    return 0;
}
