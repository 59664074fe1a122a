// SampleCell instruments and banks from hostile bytes: the chunk walk in any
// byte order, sizes, counts and strides of any value, then the instrument
// import of what was read (its samples cannot be found, so every layer ends
// at its load, after its group was built).
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/importers/SampleCell.h"
#include "oslayer/ui/Alert.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/zv_samplecell_fuzz_" + std::to_string(::getpid()) + ".ins";
    static SamplerEngine* engine = [] {
        createEngineHeap();
        installSampleReaders();
        oslayer::ui::headless::setEcho(false);
        return new SamplerEngine;
    }();

    SampleCellFile bank;
    bank.parse(data, size, SampleCellFile::kBank);
    SampleCellFile instrument;
    if (instrument.parse(data, size, SampleCellFile::kInstrument) != 0)
        return 0;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    LocationPath location;
    location.fromText(path.c_str(), path.size(), LocationPath::kSlash);
    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Yes);
    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Yes);
    SampleCellImporter::importInstrument(*engine, 0, location);
    oslayer::ui::headless::reset();
    std::remove(path.c_str());
    return 0;
}
