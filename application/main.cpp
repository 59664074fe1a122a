// The program's entry.
//
// Start-up runs the libraries' init in the order of the layers and shut-down runs
// it in reverse. Until the application shell exists, the program starts the
// libraries that are built, stops them again and exits.
#include "Engine/Base/AlertBox.h"
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/ZoneClipboard.h"
#include "Engine/Import/SampleReaders.h"
#include "dsp/Init_DSP.h"
#include "dsp/akai/Akai.h"
#include "gp/Assert.h"
#include "gp/ByteStream.h"
#include "gp/Init.h"
#include "gp/Settings.h"
#include "resources/ProgramResources.h"

#include <cstdio>

namespace {

constexpr const char* kCaption = "Zorvik";

} // namespace

int main()
{
    using namespace zorvik;

    gpSetAppCaption(kCaption);
    gpSetModuleHandle(programResources());
    if (!gpInit(kGpVersionWord, kGpBuildWord)) {
        std::fputs("Zorvik: the platform library could not be started.\n", stderr);
        return 1;
    }
    if (!initDsp(kDspVersionWord, kGpBuildWord)) {
        std::fputs("Zorvik: the device library could not be started.\n", stderr);
        gpExit();
        return 1;
    }
    gpCreateSettings(kProductKeyName);
    ProgramSettings::load();
    akaiLibraryCreate();
    ZoneClipboard::registerFormat();
    createEngineHeap(); // before the streaming extension and before any sample
    const bool streaming = loadStreamingExtension();
    installSampleReaders();
    selectPatchFormatV070();
    AlertBox::setCaption(kCaption);
    setEngineModuleHandle(programResources());
    MouseCursor::loadCursors();

    std::printf("Zorvik: libraries started (disk streaming %s) and stopped; the user interface is not built yet.\n",
                streaming ? "available" : "off");

    // Shut-down in reverse.
    unloadStreamingExtension();
    destroyEngineHeap();
    ProgramSettings::save();
    ProgramSettings::freeAll();
    gpDestroySettings();
    akaiLibraryDestroy();
    exitDsp();
    gpExit(); // last
    return 0;
}
