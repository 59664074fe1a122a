// The main window: the program's controller in the windowing layer. It owns
// the skin set of the main panel, the audio host (and through it the engine)
// and the panel window, builds the menu, answers the menu commands and the
// may-quit query, and rewrites installation-folder links before they open.
//
// Threads: user-interface thread; the audio thread starts in init (when the
// audio settings are loaded) and stops in exit before the host is deleted.
#pragma once

#include "uia/Controller.h"
#include "uia/Window.h"
#include "vgl/FormDialog.h"
#include "vgl/SkinResources.h"

#include <functional>
#include <memory>
#include <string>

namespace uia {
struct TimerEntry;
}

namespace zorvik {

class EngineAudioHost;
class MainForm;
class SamplerEngine;

/// The window that shows the main panel: it holds the panel (and owns it),
/// repaints it off screen, copies it on paints and runs its user-interface
/// tick. It deletes itself when its native window is destroyed.
class MainPanelHost : public vgl::FormHostRef, public uia::ApplicationWindow {
public:
    explicit MainPanelHost(vgl::SkinResources* skin);
    ~MainPanelHost() override;

    uia::UIObject* window() override { return this; }
    uia::UIObject* dialog() override { return this; }
    bool doEvent(int code, void* data) override;
    MainForm& panel() { return *m_panel; }
    /// Full repaint of the panel into its off-screen picture.
    void repaintAll();
    /// One user-interface tick: the audio thread's displays, then the dirty parts.
    void tick();

    /// Ticks in a row with nothing moving after which the timer rests.
    static constexpr int kQuietTicksBeforeRest = 25;

private:
    MainForm* m_panel;
    uia::TimerEntry* m_timer = nullptr;
    int m_quietTicks = 0;
    bool m_rested = false;
};

class AppMainWindow : public uia::Controller {
public:
    /// The command numbers of the menu.
    static constexpr int kSetup = 106, kNetworkSync = 128, kMidiClockOut = 129, kOptions = 30001,
                         kQuit = 30002, kAbout = 30003;

    AppMainWindow();
    ~AppMainWindow() override;

    bool init() override;
    void exit(bool initResult) override;
    bool doEvent(int code, void* data) override;
    void documentOpening(std::string& text, bool flag) override { openUrl(text, flag); }

    /// Rewrites an installation-folder link in place before it opens; false.
    bool openUrl(std::string& text, bool flag);
    void openAudioSetup();
    void openNetworkSync();

    EngineAudioHost* audioHost() const { return m_audioHost.get(); }
    void forgetPanelWindow();
    SamplerEngine* engine() const;
    MainPanelHost* panelWindow() const { return m_panelWindow; }
    MainForm* mainForm() const;
    vgl::SkinResources& skin() { return m_skin; }

    /// The audio setup dialog (the device layer's); replaceable by tests.
    static std::function<void(EngineAudioHost&, uia::UIObject* owner)>& setupDialogRunner();
    /// Whether init shows the About dialog at its end (tests switch it off).
    static bool& showAboutAtStart();

private:
    void buildMenu();
    bool handleCommand(int command);
    void loadDroppedFiles(void* data);
    /// Browser rows dropped on the window outside a panel that takes them.
    void loadDroppedEntries(void* data);

    vgl::SkinResources m_skin;
    std::unique_ptr<EngineAudioHost> m_audioHost;
    MainPanelHost* m_panelWindow = nullptr;
};

} // namespace zorvik
