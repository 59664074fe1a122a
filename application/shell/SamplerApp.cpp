#include "application/shell/SamplerApp.h"
#include "application/panels/source/SourceForm.h"

#include "application/panels/mapping/ZoneEditors.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/FileDialogs.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/ZoneClipboard.h"
#include "application/browser/BrowserForm.h"
#include "application/forms/AppForm.h"
#include "application/forms/Dialogs.h"
#include "application/forms/ProductConfiguration.h"
// Sound-shaping panels
#include "application/panels/sound/EffectPanels.h"
#include "application/shell/AppMainWindow.h"
#include "dsp/Init_DSP.h"
#include "dsp/akai/Akai.h"
#include "gp/Assert.h"
#include "gp/ByteStream.h"
#include "gp/Init.h"
#include "gp/Settings.h"
#include "uia/Controller.h"
#include "vgl/ButtonMenu.h"
#include "vgl/Init.h"
#include "vgl/LevelMonitor.h"
#include "vgl/PopupMenu.h"
#include "vgl/Scope.h"

#include <new>

namespace zorvik {

void SamplerApp::step(const char* name)
{
    if (gpTraceEnabled())
        gpDebugPrint("start-up: %s\n", name);
    if (stepObserver())
        stepObserver()(name);
}

std::function<void(const char*)>& SamplerApp::stepObserver()
{
    static std::function<void(const char*)> observer;
    return observer;
}

std::function<EngineServices()>& SamplerApp::servicesFactory()
{
    static std::function<EngineServices()> factory;
    return factory;
}

EngineServices SamplerApp::engineServices()
{
    return servicesFactory() ? servicesFactory()() : EngineServices{};
}

std::function<void(SamplerEngine&)>& SamplerApp::configureEngine()
{
    static std::function<void(SamplerEngine&)> configure;
    return configure;
}

SamplerApp::~SamplerApp() = default;

void SamplerApp::registerFormClasses()
{
    // Menus in the skin's palette: the button slate behind the light text of
    // font 10, the accent blue under the pointed item, mid grey for rules
    // and ticks, a faint shadow.
    vgl::PopupMenu::setColours(10, 0xFF3A424C, 0xFF2F80ED, 0x40000000, 0xFF8A94A0, false);
    vgl::registerScope();
    // The panels register their own form and control classes; the two
    // placeholders of the main panel are the shell's.
    vgl::registerFormClass("PlaceholderForm", &PlaceholderForm::create);
    vgl::registerFormClass("EffectPlaceholderForm", &EffectPlaceholderForm::create);
    // The save chooser of the panels' exports: the request's "kind" is the
    // chooser's kind, its text the suggested name and then the chosen path.
    registerDialog(dialog::kSaveFile, [](DialogRequest& r) -> std::int32_t {
        FileDialogs request;
        request.kind = static_cast<std::int32_t>(r.value("kind", FileDialogs::kSaveMidi));
        if (!FileDialogs::run(request, String(r.text.c_str())) || request.result.isEmpty())
            return 1;
        r.text = request.result.c_str();
        return 0;
    });
    // Mapping panel: its form, its two strips, the tempo and slice-map dialogs.
    registerMappingPanel();
    // Sound-shaping panels: effect section, modulation panels, dialogs.
    registerSoundPanels();
    // File browser: its panel, the info and preview panels and their holders.
    if (!ProductConfiguration::embedded)
        BrowserForm::registerClasses();
    // Source panel: its form and the sample editor control.
    SourceForm::registerClass();
}

bool SamplerApp::init()
{
    step("alert caption");
    gpSetAppCaption(ProductConfiguration::caption);
    step("libraries");
    gpInit(kGpVersionWord, kGpBuildWord);
    uiaInit(uia::kUiaVersionWord, kGpBuildWord);
    vglInit(vgl::kVglVersion, vgl::kBuildWord);
    initDsp(kDspVersionWord, kGpBuildWord);
    m_libraries = true;
    if (!m_settingsOpen) {
        step("settings");
        gpCreateSettings(kProductKeyName);
        ProgramSettings::load();
        m_settingsOpen = true;
    }
    step("form classes");
    registerFormClasses();
    step("button menus");
    vgl::ButtonMenu::setPopupPlacement(1);
    step("standard controls");
    vgl::registerLibraryControls();
    step("akai library");
    akaiLibraryCreate();
    m_akai = true;
    step("zone clipboard");
    ZoneClipboard::registerFormat();
    step("engine heap");
    createEngineHeap();
    m_heap = true;
    loadStreamingExtension();
    step("patch format");
    selectPatchFormatV070(); // this program's variant always writes the older format
    step("engine cursors");
    setEngineModuleHandle(moduleHandle);
    MouseCursor::loadCursors();
    step("main window");
    setController(new AppMainWindow);
    step("engine alert caption");
    AlertBox::setCaption(ProductConfiguration::caption);
    return true;
}

void SamplerApp::exit(bool)
{
    step("close main window");
    deleteController();
    if (m_heap) {
        step("release heap");
        unloadStreamingExtension();
        destroyEngineHeap();
        m_heap = false;
    }
    if (m_settingsOpen) {
        step("save settings");
        ProgramSettings::save();
        ProgramSettings::freeAll();
        step("close settings");
        gpDestroySettings();
        m_settingsOpen = false;
    }
    if (m_akai) {
        step("akai library exit");
        akaiLibraryDestroy();
        m_akai = false;
    }
    if (m_libraries) {
        step("library exits");
        exitDsp();
        vglExit();
        uiaExit();
        gpExit();
        m_libraries = false;
    }
}

// ---------------------------------------------------------------------------

bool initApplication(SamplerApp& app)
{
    try {
        return app.start();
    } catch (const std::bad_alloc&) {
        gpOutOfMemory("Cannot initialize application!");
        app.initResult = false;
        return false;
    }
}

void runApplication(SamplerApp& app)
{
    try {
        if (uia::Controller* c = app.controller())
            c->run();
    } catch (const std::bad_alloc&) {
        gpOutOfMemory(nullptr);
    }
}

void shutdownApplication(SamplerApp& app)
{
    try {
        app.stop();
    } catch (const std::bad_alloc&) {
        gpOutOfMemory("Cannot shut down application!");
    }
}

int applicationMain(SamplerApp& app, oslayer::ModuleHandle module)
{
    app.moduleHandle = module;
    gpSetModuleHandle(module);
    if (initApplication(app))
        runApplication(app);
    shutdownApplication(app);
    return 0;
}

} // namespace zorvik
