// SoundFont presets imported from hostile files: bags, generators and
// instrument headers pointing anywhere, samples that cannot be read.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/importers/Importers.h"
#include "fuzz/samples/MemorySf2File.h"
#include "oslayer/ui/Alert.h"

#include <cstdint>

using namespace zorvik;

// Opens the input as an in-memory SoundFont and imports up to its first four presets into slot 0
// of a new engine. The file path only names the bank, as the bytes come from the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        createEngineHeap();
        installSampleReaders();
        oslayer::ui::headless::setEcho(false);
        return true;
    }();
    (void)ready;
    LocationPath file;
    file.fromText(String("/fuzz/bank.sf2"), LocationPath::kSlash);
    fuzz::MemorySf2File sf(data, size);
    if (!sf.open(file))
        return 0;
    // Declared after the SoundFont, so the engine is destroyed first and its container reader
    // pointer never outlives the object.
    SamplerEngine engine;
    engine.voicePool().setContainerReaders(&sf, nullptr);
    // Four presets at most keep a large claimed presetCount from stretching the run.
    for (int i = 0; i < sf.presetCount && i < 4; ++i) {
        LocationPath preset;
        preset.makeSf2ItemPath(file, nullptr, nullptr, sf.presetName(i).c_str());
        importSf2IntoSlot(engine, sf, 0, preset);
        oslayer::ui::headless::reset();
    }
    return 0;
}
