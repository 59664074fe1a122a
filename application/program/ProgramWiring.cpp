#include "application/program/ProgramWiring.h"

#include "Engine/Base/DiskStreamer.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "application/host/OscNetworkSync.h"
#include "application/osc/OscSetupDialog.h"
#include "application/shell/SamplerApp.h"

#include <memory>

namespace zorvik {

ProgramWiring::ProgramWiring()
{
    // The menu's network sync command opens the OSC setup dialog for this manager.
    registerOscSetupDialog(m_oscPorts);
    SamplerApp::servicesFactory() = [this] {
        EngineServices services;
        // The streamer runs once the extension was bound at start-up with
        // streaming enabled; the engine joins it and registers as a client
        // of the extension when it is activated.
        services.diskStreamer = DiskStreamer::instance().started() ? &DiskStreamer::instance() : nullptr;
        services.createNetworkSync = [this] { return std::make_unique<OscNetworkSync>(m_oscPorts); };
        return services;
    };
    SamplerApp::configureEngine() = [this](SamplerEngine& engine) {
        installSampleReaders();
        installPatchFileSupport();
        engine.setRenderer(render::voiceRenderer());
        engine.setBatchRenderer(render::voicesRenderer());
        engine.setStreamStarter(&render::attachStream);
        engine.voicePool().setContainerReaders(&m_soundFontReader, &m_containerReader);
        installImporters(m_soundFontReader);
    };
}

ProgramWiring::~ProgramWiring()
{
    SamplerApp::servicesFactory() = nullptr;
    SamplerApp::configureEngine() = nullptr;
    m_oscPorts.shutdown();
}

} // namespace zorvik
