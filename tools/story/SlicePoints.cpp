// Cuts a sample into slices the way the beat-slicing mode does, without the
// program: one zone plays the sample, the engine detects its slices at a
// given sensitivity and the tool prints the marker frames, one line:
//
//   zorvik_slice_points <sample.wav> <sensitivity 0..1>
//   -> "8 slices at frames 0 12000 ... 96000"
//
// The stories compare the program's traced markers with this line.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Samples/SampleData.h"
#include "gp/Settings.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    using namespace zorvik;
    char* end = nullptr;
    const float sensitivity = argc == 3 ? std::strtof(argv[2], &end) : -1.0f;
    if (argc != 3 || end == argv[2] || *end != '\0' || !(sensitivity >= 0.0f && sensitivity <= 1.0f)) {
        std::fputs("usage: zorvik_slice_points <sample.wav> <sensitivity 0..1>\n", stderr);
        return 2;
    }
    std::error_code ec;
    const std::string sample = std::filesystem::absolute(argv[1], ec).string();

    // Settings of a throw-away folder: the tool must not touch the user's.
    char folder[] = "/tmp/zorvik-slices-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("zorvik_slice_points: temporary folder");
        return 1;
    }
    ::setenv("ZORVIK_CONFIG_DIR", folder, 1);
    int status = 1;
    if (gpCreateSettings(kProductKeyName)) {
        ProgramSettings::resetToInitialState();
        createEngineHeap();
        installSampleReaders();
        {
            SamplerEngine engine;
            Instrument* ins = engine.multi().createSlot(0, 48000.0f, 0.0f, &engine.voicePool(), 0);
            Zone* z = ins ? ins->addZone(0) : nullptr;
            if (z) {
                LocationPath path;
                path.fromText(sample.c_str(), sample.size(), LocationPath::kSlash);
                z->sample = engine.voicePool().findOrLoad(path, true, 0, 0, nullptr, true);
            }
            if (!z || !z->sample || !z->sample->isLoaded()) {
                std::fprintf(stderr, "zorvik_slice_points: %s cannot be loaded\n", sample.c_str());
            } else {
                z->lowKey = 0, z->highKey = 127, z->lowVelocity = 1, z->highVelocity = 127;
                z->setSampleRate(48000.0f);
                ins->present.store(1);
                if (!engine.detectZoneSlices(0, 0, sensitivity) || !z->sliceMarkers.isAllocated()) {
                    std::fputs("zorvik_slice_points: no slices detected\n", stderr);
                } else {
                    std::printf("%d slices at frames", static_cast<int>(z->sliceMarkers.count() - 1));
                    for (std::int32_t i = 0; i < z->sliceMarkers.count(); ++i)
                        std::printf(" %d", static_cast<int>(z->sliceMarkers.position(i)));
                    std::printf("\n");
                    status = 0;
                }
            }
        }
        destroyEngineHeap();
        gpDestroySettings();
    }
    std::filesystem::remove_all(folder, ec);
    return status;
}
