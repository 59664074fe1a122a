// The program's entry.
//
// Start-up runs the libraries' init in the order of the layers and shut-down runs
// it in reverse. The program creates its engine with the container readers
// in its sample pool, its render path and its network sync, attaches the
// audio host and opens the stored audio device, then shows the main window
// until the user closes it (without a display it stops again at once).
#include "Engine/Base/AlertBox.h"
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/ZoneClipboard.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Rendering/Voice/VoiceRenderer.h"
#include "Engine/Samples/DlsReader.h"
#include "application/host/EngineAudioHost.h"
#include "application/host/OscNetworkSync.h"
#include "dsp/Init_DSP.h"
#include "dsp/akai/Akai.h"
#include "gp/Assert.h"
#include "gp/ByteStream.h"
#include "gp/Init.h"
#include "gp/Settings.h"
#include "resources/ProgramResources.h"
#include "uia/Application.h"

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
    const bool windowing = uiaInit(uia::kUiaVersionWord, kGpBuildWord);
    if (!windowing)
        std::fputs("Zorvik: the windowing layer could not be started.\n", stderr);

    {
        // The engine, its container readers and the audio host.
        Sf2File soundFontReader;
        DlsReader containerReader;
        TOSCPortManager oscPorts;
        EngineServices services;
        services.diskStreamer = streaming ? &DiskStreamer::instance() : nullptr;
        services.createNetworkSync = [&oscPorts] { return std::make_unique<OscNetworkSync>(oscPorts); };
        SamplerEngine engine(std::move(services));
        engine.setRenderer(render::voiceRenderer());
        engine.setStreamStarter(&render::attachStream);
        installPatchFileSupport();
        engine.voicePool.setContainerReaders(&soundFontReader, &containerReader);
        installImporters(soundFontReader);
        EngineAudioHost host(engine);
        host.setOutputLayout(gProgramSettings.workingOutStereo.load(), gProgramSettings.workingOutMono.load());
        host.registerSetupControls(0);
        const bool audio = host.loadSettings();
        engine.activate();
        std::printf("Zorvik: engine started (audio %s, disk streaming %s).\n", audio ? "open" : "unavailable",
                    streaming ? "available" : "off");
        // The main window runs until the user closes it; without a display it
        // says so and returns at once.
        if (windowing)
            uia::runMainWindow(kCaption, 1000, 700, programResources());
        engine.deactivate();
        host.stop();
        oscPorts.shutdown();
    }

    // Shut-down in reverse.
    unloadStreamingExtension();
    destroyEngineHeap();
    ProgramSettings::save();
    ProgramSettings::freeAll();
    gpDestroySettings();
    akaiLibraryDestroy();
    if (windowing)
        uiaExit();
    exitDsp();
    gpExit(); // last
    return 0;
}
