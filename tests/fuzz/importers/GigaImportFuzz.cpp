// Giga programs from hostile bytes: the file is read by the DLS reader and
// its first two programs imported (dimension layouts, wave indices, loops and
// articulation values of any kind), the samples read from the same bytes.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/Sf2SampleReader.h"
#include "Engine/Import/importers/Giga.h"
#include "Engine/Samples/ContainerSampleReader.h"
#include "Engine/Samples/DlsReader.h"
#include "Engine/Samples/GigaSampleReader.h"
#include "Engine/Samples/SampleFiles.h"
#include "oslayer/ui/Alert.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

using namespace zorvik;

namespace {
constexpr std::uint32_t kOn = kProductFeatureFlags | kFeatureImporters | kFeatureGigaDls;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Sf2File sf2;
    static SamplerEngine* engine = [] {
        createEngineHeap();
        installSampleReaders();
        SampleReaderHooks hooks;
        hooks.readSf2Sample = &readSf2Sample;
        hooks.readContainerSample = &readContainerSample;
        hooks.readGigaSample = [](SampleData& s, const LocationPath& p, bool loadData) {
            return readGigaSample(s, p, loadData, kOn);
        };
        setSampleReaderHooks(hooks);
        oslayer::ui::headless::setEcho(false);
        return new SamplerEngine;
    }();
    static unsigned run = 0;
    // The reader answers a path it read before from memory: every input gets
    // a path of its own.
    const std::string path
        = "/tmp/zv_giga_fuzz_" + std::to_string(::getpid()) + "_" + std::to_string(run++) + ".gig";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size > 0)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    DlsReader reader(kOn);
    engine->voicePool().setContainerReaders(&sf2, &reader);
    LocationPath file;
    file.fromText(path.c_str(), path.size(), LocationPath::kSlash);
    for (std::int32_t program = 0; program < 2; ++program) {
        LocationPath location;
        location.makeGigaItemPath(file, nullptr, "p", -1, program);
        GigaImporter::import(*engine, 0, location, kOn);
    }
    {
        // The slot's samples name this reader: empty it before the reader goes.
        ProcessingSuspension suspension(*engine);
        engine->multi().refreshSlot(0);
    }
    engine->voicePool().setContainerReaders(&sf2, nullptr);
    oslayer::ui::headless::reset();
    std::remove(path.c_str());
    return 0;
}
