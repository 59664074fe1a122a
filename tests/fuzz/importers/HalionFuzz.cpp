// HALion programs from hostile bytes: the record walk over sizes, counts and
// texts of any value, then the import of what was read (sample paths lead
// nowhere, so every zone ends at its load, after its group was built).
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/importers/Halion.h"
#include "oslayer/ui/Alert.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/zv_halion_fuzz_" + std::to_string(::getpid()) + ".fxp";
    static SamplerEngine* engine = [] {
        createEngineHeap();
        installSampleReaders();
        oslayer::ui::headless::setEcho(false);
        return new SamplerEngine;
    }();

    HalionProgram program;
    if (program.parse(data, size) != 0)
        return 0;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    LocationPath location;
    location.fromText(path.c_str(), path.size(), LocationPath::kSlash);
    HalionImporter::import(*engine, 0, location, kProductFeatureFlags | kFeatureImporters);
    oslayer::ui::headless::reset();
    std::remove(path.c_str());
    return 0;
}
