// The application's start-up and shut-down order, the main window's menu,
// commands and link rewriting, run headless with the real engine.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "application/forms/MainForm.h"
#include "application/host/EngineAudioHost.h"
#include "application/shell/AppMainWindow.h"
#include "application/shell/LinkRewrite.h"
#include "application/shell/SamplerApp.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/WindowSystem.h"
#include "resources/ProgramResources.h"
#include "support/NoJackServer.h"
#include "uia/Events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace zorvik {
namespace {

namespace fs = std::filesystem;

/// The program's one application object (the first constructed is global).
SamplerApp& application()
{
    static SamplerApp app;
    return app;
}

class Shell : public ::testing::Test {
protected:
    void SetUp() override
    {
        configDir = fs::path(::testing::TempDir()) / ("shell-" + std::to_string(::getpid()));
        fs::remove_all(configDir);
        fs::create_directories(configDir);
        ::setenv("ZORVIK_CONFIG_DIR", configDir.c_str(), 1);
        ::setenv("ZORVIK_UI", "headless", 1);
        ws = oslayer::ui::headless::create();
        oslayer::ui::setWindowSystem(ws.get());
        oslayer::ui::headless::reset();
        oslayer::ui::headless::setEcho(false);
        AppMainWindow::showAboutAtStart() = false;
        SamplerApp::stepObserver() = [this](const char* name) { steps.push_back(name); };
    }
    void TearDown() override
    {
        SamplerApp::stepObserver() = nullptr;
        AppMainWindow::setupDialogRunner() = [](EngineAudioHost&, uia::UIObject*) {};
        oslayer::ui::setWindowSystem(nullptr);
        fs::remove_all(configDir);
    }
    AppMainWindow& mainWindow() { return *static_cast<AppMainWindow*>(application().controller()); }
    std::vector<std::string> alerts()
    {
        std::vector<std::string> texts;
        for (const auto& a : oslayer::ui::headless::takeShown())
            texts.push_back(a.text);
        return texts;
    }

    // The menu and the start-up order need no sound: the program runs without
    // JACK here, off the run's shared server.
    NoJackServer noJack;
    fs::path configDir;
    std::unique_ptr<oslayer::ui::headless::HeadlessWindowSystem> ws;
    std::vector<std::string> steps;
};

TEST_F(Shell, StartAndQuitRunEveryStepOnceInOrderAndWriteTheSettings)
{
    SamplerApp& app = application();
    app.moduleHandle = programResources();
    ASSERT_TRUE(initApplication(app));
    AppMainWindow& main = mainWindow();
    ASSERT_NE(main.engine(), nullptr);
    EXPECT_EQ(main.engine()->editor(), main.mainForm());
    EXPECT_TRUE(main.mainForm()->isReady());
    // The window carries the program's icon for the desktop.
    int iconWidth = 0, iconHeight = 0;
    std::size_t iconPixels = 0;
    std::uint32_t iconCorner = 1, iconInside = 0;
    for (auto id : ws->windows())
        if (ws->titleOf(id) == "Velmora Zorvik") {
            const auto& icon = ws->iconOf(id, iconWidth, iconHeight);
            iconPixels = icon.size();
            if (!icon.empty()) {
                iconCorner = icon.front();
                iconInside = icon[icon.size() / 2];
            }
        }
    EXPECT_EQ(iconWidth, 48);
    EXPECT_EQ(iconHeight, 48);
    EXPECT_EQ(iconPixels, 48u * 48u);
    EXPECT_EQ(iconCorner >> 24, 0u) << "the rounded corner is transparent";
    EXPECT_EQ(iconInside >> 24, 0xFFu);
    shutdownApplication(app);
    const std::vector<std::string> expected
        = {"alert caption", "libraries", "settings", "form classes", "button menus", "standard controls",
            "akai library", "zone clipboard", "engine heap", "patch format", "engine cursors", "main window",
            // the main window's own init
            "window title", "menu", "skin", "panel window", "audio host", "attach editor", "show window",
            "audio settings",
            // back in the application
            "engine alert caption",
            // shut-down
            "close main window", "release heap", "save settings", "close settings", "akai library exit",
            "library exits"};
    EXPECT_EQ(steps, expected);
    // Written back although nothing changed.
    bool written = false;
    for (const auto& e : fs::recursive_directory_iterator(configDir))
        written = written || e.path().extension() == ".json";
    EXPECT_TRUE(written);
    EXPECT_EQ(app.controller(), nullptr);
}

TEST_F(Shell, OutOfMemoryInStartUpIsReportedAndShutDownStillRuns)
{
    SamplerApp::stepObserver() = [this](const char* name) {
        steps.push_back(name);
        if (std::string(name) == "engine alert caption")
            throw std::bad_alloc();
    };
    // applicationMain would run the loop after a successful init; the loop
    // would wait for ever here, so reaching the end shows it did not run.
    EXPECT_EQ(applicationMain(application(), programResources()), 0);
    const auto shown = alerts();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "Out of memory:\nCannot initialize application!\n");
    ASSERT_GE(steps.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(steps.end() - 6, steps.end()),
        (std::vector<std::string>{"close main window", "release heap", "save settings", "close settings",
            "akai library exit", "library exits"}));
}

TEST_F(Shell, MenuCommandsAndAccelerators)
{
    SamplerApp& app = application();
    ASSERT_TRUE(initApplication(app));
    AppMainWindow& main = mainWindow();
    EXPECT_EQ(main.acceleratorCommand(static_cast<std::int32_t>(uia::KeyCtrl | 69)), 106);
    EXPECT_EQ(main.acceleratorCommand(static_cast<std::int32_t>(uia::KeyCtrl | 81)), 30002);
    EXPECT_STREQ(main.title(), "Velmora Zorvik");

    // Midi Clock Out: twice back to where it was, the check mark following.
    uia::Menu bar(main.menuBar());
    uia::Menu sync;
    int position = -1;
    ASSERT_TRUE(bar.findCommand(AppMainWindow::kMidiClockOut, sync, position));
    const std::uint8_t before = gProgramSettings.midiClockOut;
    for (int i = 1; i <= 2; ++i) {
        uia::CommandEvent command{AppMainWindow::kMidiClockOut};
        EXPECT_TRUE(main.doEvent(uia::EvCommand, &command));
        uia::MenuItemUpdate update;
        update.commandId = AppMainWindow::kMidiClockOut;
        update.menu = &sync;
        EXPECT_TRUE(main.doEvent(uia::EvMenuItemUpdate, &update));
        EXPECT_EQ(gProgramSettings.midiClockOut, i == 1 ? !before : before);
        EXPECT_EQ(sync.item(position)->checked, gProgramSettings.midiClockOut != 0);
    }
    // Commands without a built dialog answer handled and change nothing.
    for (int c : {AppMainWindow::kOptions, AppMainWindow::kAbout, AppMainWindow::kNetworkSync}) {
        uia::CommandEvent command{c};
        EXPECT_TRUE(main.doEvent(uia::EvCommand, &command)) << c;
    }
    uia::CommandEvent unknown{4711};
    EXPECT_FALSE(main.doEvent(uia::EvCommand, &unknown));
    // The panel always lets the program quit.
    uia::QueryEvent query;
    query.allowed = false;
    EXPECT_TRUE(main.doEvent(uia::EvMayQuit, &query));
    EXPECT_TRUE(query.allowed);
    shutdownApplication(app);
}

TEST_F(Shell, AChangedRateAfterSetupAsksForARestart)
{
    SamplerApp& app = application();
    ASSERT_TRUE(initApplication(app));
    AppMainWindow& main = mainWindow();
    // A device the start opened (an ALSA device may run) sets the engine to
    // its own rate at its first block, on its own thread: stopped here, it
    // cannot change the rate under the setup's before-and-after compare.
    main.audioHost()->stop();
    main.engine()->setSampleRate(44100);
    alerts();
    int rate = 44100;
    AppMainWindow::setupDialogRunner()
        = [&rate](EngineAudioHost& host, uia::UIObject*) { host.samplerEngine().setSampleRate(rate); };
    main.openAudioSetup(); // same rate: nothing to say
    EXPECT_EQ(alerts(), std::vector<std::string>{});
    rate = 48000;
    uia::CommandEvent setup{106};
    EXPECT_TRUE(main.doEvent(uia::EvCommand, &setup));
    EXPECT_EQ(alerts(),
        std::vector<std::string>{"Zorvik was not able to change to the new\nsamplerate "
                                 "configuration. Please close and re-open\nthe application for "
                                 "the new samplerate to become effective!"});
    shutdownApplication(app);
}

TEST(LinkRewrite, InstallFolderLinksStayInsideTheFolder)
{
    struct Case {
        const char* link;
        const char* opened;
    };
    const Case cases[] = {
        {"instdir://Docs/Manual/guide.pdf", "file:////opt/Velmora Zorvik/Docs/Manual/guide.pdf"},
        {"instdir://Docs\\Manual\\guide.pdf", "file:////opt/Velmora Zorvik/Docs/Manual/guide.pdf"},
        {"https://example.com/instdir://x", "https://example.com/instdir://x"},
        {"", ""},
        {"instdir://../../etc/passwd", ""},
        {"instdir://Docs/../../x", ""},
        {"instdir:///etc/passwd", ""},
        {"instdir://C:/Windows/x.exe", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.link;
        rewriteInstallLink(text, "/opt/Velmora Zorvik");
        EXPECT_EQ(text, c.opened) << c.link;
    }
    // Without the notice flag the text is left alone.
    AppMainWindow main;
    std::string text = "instdir://a.txt";
    EXPECT_FALSE(main.openUrl(text, false));
    EXPECT_EQ(text, "instdir://a.txt");
    gProgramSettings.InstallDir = "/srv/z";
    EXPECT_FALSE(main.openUrl(text, true));
    EXPECT_EQ(text, "file:////srv/z/a.txt");
}

} // namespace
} // namespace zorvik
