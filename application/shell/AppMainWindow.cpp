#include "application/shell/AppMainWindow.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "application/browser/BrowserEntry.h"
#include "application/forms/Dialogs.h"
#include "application/forms/MainForm.h"
#include "application/forms/ProductConfiguration.h"
#include "application/host/EngineAudioHost.h"
#include "application/shell/LinkRewrite.h"
#include "application/shell/SamplerApp.h"
#include "dsp/devices/AudioSystem.h"
#include "dsp/setup/AudioSetupDialog.h"
#include "gp/Assert.h"
#include "gp/FilePath.h"
#include "uia/DragDrop.h"
#include "uia/DrawContext.h"
#include "uia/Menu.h"

#include <cmath>
#include <cstring>
#include <unistd.h>

namespace zorvik {

namespace {

constexpr std::uint32_t kKeyE = 69, kKeyQ = 81;

std::string programFolder()
{
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

// ---------------------------------------------------------------------------

MainPanelHost::MainPanelHost(vgl::SkinResources* skin)
    : vgl::FormHostRef(nullptr, new MainForm, true)
    , m_panel(static_cast<MainForm*>(host()))
{
    setSkinResources(skin);
    m_panel->setSkin(skin);
    m_panel->setOwner(this);
    m_panel->setTimerStir(uia::currentController());
}

MainPanelHost::~MainPanelHost()
{
    if (m_timer)
        stopTimer(m_timer);
    // The engine must not call into the panel once it is gone: detach it and
    // let a block that may still be in a display call end first.
    if (SamplerEngine* e = m_panel->engine()) {
        e->attachEditor(nullptr);
        e->waitForBlockBoundary();
    }
    if (auto* main = dynamic_cast<AppMainWindow*>(uia::currentController()))
        if (main->panelWindow() == this)
            main->forgetPanelWindow();
}

void MainPanelHost::repaintAll()
{
    const uia::Size size = m_panel->contentSize();
    if (size.width > 0 && size.height > 0
        && (m_panel->picture().width() != size.width || m_panel->picture().height() != size.height))
        m_panel->picture().resize(size.width, size.height, false);
    m_panel->repaint(m_panel->picture(), false);
}

void MainPanelHost::tick()
{
    if (m_rested && gpTraceEnabled())
        gpDebugPrint("main panel: the timers work again\n");
    m_rested = false;
    bool moved = m_panel->applyAudioDisplays();
    // A tempo the audio thread received (network sync, host) reaches the groups here.
    if (SamplerEngine* engine = m_panel->engine()) {
        moved = engine->applyPendingTempo() || moved;
        // Sounding voices move the meters (a beat display that moves with
        // the clock leaves parts to draw).
        moved = moved || engine->voicePool().activeVoiceCount.load(std::memory_order_relaxed) > 0
            || engine->isAuditioning(nullptr);
    }
    // A panel shown or hidden (the browser) changes the window's size.
    const uia::Size size = m_panel->contentSize();
    if (size.width != m_panel->picture().width() || size.height != m_panel->picture().height()) {
        repaintAll();
        setSize(size, true);
        invalidate();
        m_quietTicks = 0;
        return;
    }
    uia::TimerEvent t;
    m_panel->tick(&t);
    const std::vector<uia::Rect> dirty = m_panel->takeInvalidated();
    for (const uia::Rect& r : dirty)
        invalidateRect(r);
    // Nothing moved for a while: the timer rests until input or the audio
    // thread's displays stir it, so an idle program does not wake.
    m_quietTicks = moved || !dirty.empty() ? 0 : m_quietTicks + 1;
    if (m_quietTicks >= kQuietTicksBeforeRest && m_timer)
        if (uia::Controller* c = uia::currentController(); c && !c->timersResting()) {
            c->setResting(m_timer, true);
            m_rested = true;
            if (gpTraceEnabled())
                gpDebugPrint("main panel: nothing moves, the timers rest\n");
        }
}

bool MainPanelHost::doEvent(int code, void* data)
{
    // A panel that takes dragged files (the mapping panel's keys) comes
    // before the window's own loading of dropped files.
    if ((code == uia::EvDragOver || code == uia::EvDrop) && data
        && m_panel->routeDrag(code, *static_cast<uia::DragInfo*>(data))) {
        static_cast<uia::DragInfo*>(data)->target = this;
        return true;
    }
    bool handled = uia::ApplicationWindow::doEvent(code, data);
    switch (code) {
    case uia::EvCreated:
        repaintAll();
        if (uia::Controller* c = uia::currentController())
            m_timer = startTimer(c->tickPeriod(), -10);
        return true;
    case uia::EvDestroyed:
        if (m_timer) {
            stopTimer(m_timer);
            m_timer = nullptr;
        }
        return handled;
    case uia::EvTimer:
        tick();
        return true;
    case uia::EvPaint:
        if (data)
            m_panel->paintTo(*static_cast<uia::DrawContext*>(data));
        return true;
    case uia::EvDragOver:
        // Files dropped anywhere on the window are the main window's to load:
        // this window takes the drop, whose event the window passes on to the
        // controller like its other events.
        if (uia::Controller* c = uia::currentController(); c && c->doEvent(code, data)) {
            static_cast<uia::DragInfo*>(data)->target = this;
            return true;
        }
        break;
    default:
        break;
    }
    return m_panel->doEvent(code, data) || handled;
}

// ---------------------------------------------------------------------------

std::function<void(EngineAudioHost&, uia::UIObject*)>& AppMainWindow::setupDialogRunner()
{
    // The device layer's "Audio Setup" dialog; tests put a stand-in here.
    static std::function<void(EngineAudioHost&, uia::UIObject*)> runner
        = [](EngineAudioHost& host, uia::UIObject* owner) { host.showSetupDialog(owner, false); };
    return runner;
}

bool& AppMainWindow::showAboutAtStart()
{
    static bool show = true;
    return show;
}

AppMainWindow::AppMainWindow() = default;

AppMainWindow::~AppMainWindow()
{
    m_skin.close();
}

SamplerEngine* AppMainWindow::engine() const
{
    return m_audioHost ? &m_audioHost->samplerEngine() : nullptr;
}

MainForm* AppMainWindow::mainForm() const
{
    return m_panelWindow ? &m_panelWindow->panel() : nullptr;
}

void AppMainWindow::buildMenu()
{
    uia::MenuBar bar;
    bar.create();
    uia::NativePopupMenu file;
    file.create();
    file.insertItem(-1, "S&etup", ProductConfiguration::setupCommand, 0, uia::KeyCtrl | kKeyE);
    if (ProductConfiguration::networkSyncOffered())
        file.insertItem(-1, "OSC", kNetworkSync, 0, 0);
    file.insertItem(-1, "&Quit", kQuit, 0, uia::KeyCtrl | kKeyQ);
    bar.insertSubMenu(-1, "&File", file);
    if (ProductConfiguration::productVariant == 0) {
        uia::NativePopupMenu sync;
        sync.create();
        sync.insertItem(-1, "&Midi Clock Out", kMidiClockOut,
            gProgramSettings.midiClockOut ? uia::Menu::ItemChecked : 0, 0);
        bar.insertSubMenu(-1, "&Sync", sync);
    }
    setMenuBar(bar);
}

bool AppMainWindow::init()
{
    SamplerApp::step("window title");
    setTitle(ProductConfiguration::fullName);
    SamplerApp::step("menu");
    buildMenu();
    SamplerApp::step("skin");
    if (!m_skin.open(ProductConfiguration::pictureMapId, ProductConfiguration::fontMapId))
        gpDebugPrint("skin set %d cannot be opened\n", ProductConfiguration::pictureMapId);
    SamplerApp::step("panel window");
    m_panelWindow = new MainPanelHost(&m_skin);
    SamplerApp::step("audio host");
    m_audioHost = std::make_unique<EngineAudioHost>(SamplerApp::engineServices());
    m_audioHost->setOutputLayout(
        gProgramSettings.workingOutStereo.load(), gProgramSettings.workingOutMono.load());
    if (SamplerApp::configureEngine())
        SamplerApp::configureEngine()(m_audioHost->samplerEngine());
    SamplerApp::step("attach editor");
    MainForm& panel = m_panelWindow->panel();
    panel.setAudioIO(m_audioHost.get());
    m_audioHost->samplerEngine().attachEditor(&panel);
    // The window takes the panel's size: created once the panel has its forms.
    SamplerApp::step("show window");
    uia::WindowDescription d;
    const uia::Size size = panel.contentSize();
    d.flags = uia::WindowDescription::HasSize | uia::WindowDescription::ClientSize
        | uia::WindowDescription::HasColour;
    d.rect = uia::Rect{0, 0, std::max(size.width, 1), std::max(size.height, 1)};
    d.colour = 0xFF1E2227;
    d.windowFlags = 0x01; // fixed size: no maximise box
    d.setTitle(ProductConfiguration::fullName);
    if (uia::createNativeWindow(*m_panelWindow, d)) {
        m_panelWindow->setAutoDelete(true);
        m_panelWindow->setIcon(0, ProductConfiguration::iconId);
        // Drops are dispatched once the program has a drag type of its own:
        // the one the panels drag among themselves (zones, browser entries).
        if (uia::DragTypes::counter() == 0)
            uia::DragTypes::allocate();
        m_panelWindow->acceptDrops(uia::kFileListDragType);
        setMainWindow(m_panelWindow);
        m_panelWindow->show(true);
        // The menu band takes rows of the client area: the panel keeps its size below it.
        if (m_panelWindow->peer && m_panelWindow->peer->menuBandHeight() > 0)
            m_panelWindow->setSize(size, true);
    }
    audioSetupInstall();
    m_audioHost->registerSetupControls(m_panelWindow->peer ? m_panelWindow->nativeHandle() : 0);
    SamplerApp::step("audio settings");
    // A device that fails to open says so in an alert that holds this thread:
    // the window is drawn before, not left black behind it.
    pumpUntilQuiet(40, 400);
    if (!m_audioHost->loadSettings()) {
        openAudioSetup();
        const AudioSystem* system = m_audioHost->audioSystem();
        if (!system || !system->audioStreaming()) {
            pumpUntilQuiet(40, 400);
            std::string text = "No audio device could be opened: ";
            text += ProductConfiguration::pluginName;
            text += " runs without sound.\nChoose a device with File > Setup (Ctrl+E).";
            gpAlert(text.c_str(), AlertTypeOk, AlertResultNone);
        }
    }
    if (showAboutAtStart()) {
        SamplerApp::step("about");
        panel.showAbout();
    }
    return true;
}

void AppMainWindow::forgetPanelWindow()
{
    if (mainWindow == m_panelWindow)
        setMainWindow(nullptr);
    m_panelWindow = nullptr;
}

void AppMainWindow::exit(bool initResult)
{
    if (m_audioHost)
        m_audioHost->stop();
    // The panel still shown (no loop ran): it goes before the host it uses.
    if (MainPanelHost* w = m_panelWindow) {
        if (w->peer)
            w->peer->destroy();
        if (m_panelWindow == w) {
            forgetPanelWindow();
            delete w;
        }
    }
    m_audioHost.reset();
    m_skin.close();
    uia::Controller::exit(initResult);
}

bool AppMainWindow::doEvent(int code, void* data)
{
    if (code == uia::EvMayQuit) {
        SamplerEngine* e = engine();
        EngineEditor* editor = e ? e->editor() : nullptr;
        if (data)
            static_cast<uia::QueryEvent*>(data)->allowed = editor ? editor->quitAllowed() : true;
        return true;
    }
    if (uia::Controller::doEvent(code, data))
        return true;
    switch (code) {
    case uia::EvCommand:
        return data && handleCommand(static_cast<uia::CommandEvent*>(data)->commandId);
    case uia::EvMenuItemUpdate:
        if (data && static_cast<uia::MenuItemUpdate*>(data)->commandId == kMidiClockOut
            && ProductConfiguration::productVariant == 0) {
            static_cast<uia::MenuItemUpdate*>(data)->setChecked(gProgramSettings.midiClockOut != 0);
            return true;
        }
        return false;
    case uia::EvDragOver:
        return data
            && (static_cast<uia::DragInfo*>(data)->type == uia::kFileListDragType
                || static_cast<uia::DragInfo*>(data)->type == browserDragType());
    case uia::EvDrop:
        if (data && static_cast<uia::DragInfo*>(data)->type == uia::kFileListDragType) {
            loadDroppedFiles(static_cast<uia::DragInfo*>(data)->data);
            return true;
        }
        if (data && static_cast<uia::DragInfo*>(data)->type == browserDragType()) {
            loadDroppedEntries(static_cast<uia::DragInfo*>(data)->data);
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool AppMainWindow::handleCommand(int command)
{
    SamplerEngine* e = engine();
    EngineEditor* editor = e ? e->editor() : nullptr;
    switch (command) {
    case ProductConfiguration::setupCommand:
        openAudioSetup();
        return true;
    case kOptions:
        if (editor)
            editor->openOptions();
        return true;
    case kAbout:
        if (editor)
            editor->showAbout();
        return true;
    case kNetworkSync:
        if (ProductConfiguration::networkSyncOffered())
            openNetworkSync();
        return true;
    case kMidiClockOut:
        if (ProductConfiguration::productVariant == 0)
            gProgramSettings.midiClockOut = gProgramSettings.midiClockOut ? 0 : 1;
        return true;
    default:
        return false;
    }
}

void AppMainWindow::loadDroppedFiles(void* data)
{
    auto* list = static_cast<FileList*>(data);
    MainForm* panel = mainForm();
    if (!list || !panel || !engine())
        return;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string native = list->at(i).nativePath();
        gpDebugPrint("drop: %s\n", native.c_str());
        LocationPath path;
        path.fromText(native.c_str(), native.size(), 2);
        // A SoundFont holds many programs: it opens in the browser, which
        // lists them for a double-click or a drag.
        String ext = path.extension();
        ext.toUpper();
        if (std::strcmp(ext.c_str(), "SF2") == 0) {
            BrowserRole* browser = panel->role<BrowserRole>(MainForm::kBrowser);
            if (!browser || !browser->openSoundFont(path))
                AlertBox::show(AlertBox(),
                    String("SoundFonts are opened in the browser: open the .sf2 file's folder there, then "
                           "its\n\"<Programs>\" and double-click a program or drag it onto the keyboard."),
                    AlertBox::kOkInformation);
            continue;
        }
        // A patch loads into slot 0; a sample becomes a zone of the current
        // instrument from the first free key.
        const std::int32_t slot = std::max(panel->currentInstrument(), 0);
        const std::int32_t key = panel->firstFreeKey(36, 61);
        panel->addSampleZones(slot, path, 0, 0, key, 1);
    }
    panel->notify(31);
}

void AppMainWindow::loadDroppedEntries(void* data)
{
    const auto* list = static_cast<const BrowserDragList*>(data);
    MainForm* panel = mainForm();
    if (!list || !panel || !engine())
        return;
    // Copies first: loading may refresh the browser, whose rows own the entries.
    std::vector<BrowserEntry> entries;
    for (const BrowserEntry* entry : list->entries)
        if (entry)
            entries.push_back(*entry);
    for (const BrowserEntry& entry : entries) {
        // Browser rows load as their double-click does: a patch into slot 0,
        // a sample as a zone of the current instrument from the first free key.
        if (entry.isPatch()) {
            panel->loadFileIntoSlot(0, entry.path);
        } else if (entry.isSample()) {
            const std::int32_t slot = std::max(panel->currentInstrument(), 0);
            panel->addSampleZones(slot, entry.path, 0, 0, panel->firstFreeKey(36, 61), 1);
        }
    }
    panel->notify(31);
}

void AppMainWindow::openAudioSetup()
{
    if (!m_panelWindow || !m_audioHost)
        return;
    SamplerEngine& e = m_audioHost->samplerEngine();
    const auto before = static_cast<std::int32_t>(e.sampleRate());
    setupDialogRunner()(*m_audioHost, m_panelWindow);
    const auto after = static_cast<std::int32_t>(e.sampleRate());
    if (after != before) {
        std::string text = ProductConfiguration::pluginName;
        text += " was not able to change to the new\nsamplerate configuration. Please close and re-open\nthe "
                "application for the new samplerate to become effective!";
        gpAlert(text.c_str(), AlertTypeOk, AlertResultNone);
    }
}

void AppMainWindow::openNetworkSync()
{
    SamplerEngine* e = engine();
    if (!e)
        return;
    DialogRequest request;
    request.engine = e;
    request.owner = m_panelWindow;
    runDialog(dialog::kNetworkSync, request, -1);
}

bool AppMainWindow::openUrl(std::string& text, bool flag)
{
    if (!flag)
        return false;
    std::string installDir = gProgramSettings.InstallDir.c_str();
    if (installDir.empty())
        installDir = programFolder();
    rewriteInstallLink(text, installDir);
    return false;
}

} // namespace zorvik
