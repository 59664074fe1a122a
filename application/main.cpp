// The program's entry: the one application object, the engine's services
// and readers, then the application's run (start-up, the message loop,
// shut-down). The program takes no command line: sounds come in by drops on
// the main window and through the panels.
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Samples/DlsReader.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "application/host/OscNetworkSync.h"
#include "application/osc/OscSetupDialog.h"
#include "application/shell/SamplerApp.h"
#include "resources/ProgramResources.h"

#include <memory>

namespace {

zorvik::SamplerApp g_application; // the first Application constructed is the program's

} // namespace

int main()
{
    using namespace zorvik;
    Sf2File soundFontReader;
    DlsReader containerReader;
    TOSCPortManager oscPorts;
    // The menu's network sync command opens the OSC setup dialog for this manager.
    registerOscSetupDialog(oscPorts);
    SamplerApp::servicesFactory() = [&oscPorts] {
        EngineServices services;
        services.diskStreamer = DiskStreamer::instance().started() ? &DiskStreamer::instance() : nullptr;
        services.createNetworkSync = [&oscPorts] { return std::make_unique<OscNetworkSync>(oscPorts); };
        return services;
    };
    SamplerApp::configureEngine() = [&](SamplerEngine& engine) {
        installSampleReaders();
        installPatchFileSupport();
        engine.setRenderer(render::voiceRenderer());
        engine.setBatchRenderer(render::voicesRenderer());
        engine.setStreamStarter(&render::attachStream);
        engine.voicePool().setContainerReaders(&soundFontReader, &containerReader);
        installImporters(soundFontReader);
    };
    const int result = applicationMain(g_application, programResources());
    oscPorts.shutdown();
    return result;
}
