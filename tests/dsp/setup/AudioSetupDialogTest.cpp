// The audio setup dialog on the headless window system, over the test ASIO
// driver and the fake ALSA backend: its forms, the pages' choices, what OK
// stores and what Cancel restores.
//
// ZORVIK_UPDATE_GOLDENS=1 rewrites the golden images of the forms.
#include "dsp/setup/AudioSetupDialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "dsp/devices/AudioHostSupport.h"
#include "dsp/devices/DeviceTestSupport.h"
#include "dsp/devices/FakePcm.h"
#include "dsp/devices/JackStatus.h"
#include "gp/Settings.h"
#include "uia/UiaTestSupport.h"
#include "vgl/FormHost.h"
#include "vgl/GoldenImage.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/ProgramSkin.h"
#include "vgl/Selector.h"

namespace {

namespace fs = std::filesystem;

// Eight outputs, so that rows beyond the device's first ports exist.
class WideHost : public TestHost {
public:
    int outputChannelCount() override { return 8; }
};

// Gives each test its own settings directory, a fake set of devices and MIDI ports, and a fresh
// host. Tests store settings first and then call loadSettings(), because stored values take effect
// when the host loads them.
class AudioSetupTest : public uia::test::HeadlessFixture {
protected:
    // The host is made last, once the settings, the built-in driver, the MIDI ports and the PCM
    // backend are in place, so that it works with the fakes.
    void SetUp() override
    {
        HeadlessFixture::SetUp();
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        audioSetupRegisterControls();
        ASSERT_TRUE(skin.open(1000, 1000));
        // The process id and test name keep parallel runs and separate tests from sharing stored
        // settings.
        dir = fs::temp_directory_path()
            / ("zorvik-setup-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        // Set before gpCreateSettings(), so that the store is opened with the test's own directory
        // in force.
        setenv("ZORVIK_CONFIG_DIR", dir.c_str(), 1);
        gpCreateSettings("ZorvikSetupTests");
        cfg.inputs = 2;
        cfg.outputs = 8;
        cfg.sampleType = kAsioFloat32LSB;
        // The registration holds a pointer to cfg, so cfg is a fixture member and TearDown()
        // unregisters the driver before it goes away.
        asioRegisterBuiltinDriver("Test Driver", &TTestAsioDriver::create, &cfg);
        midiSetExtraPortProvider(&midiPorts, false);
        fake.devices.push_back({"default", "", true, true});
        previous = dspPcmBackend();
        dspSetPcmBackend(&fake);
        AudioSystem::resetInstanceCountForTest();
        host = std::make_unique<WideHost>();
        host->registerSetupControls(0);
    }
    // Undoes SetUp() with the host first: it is stopped and destroyed while the backend, the
    // driver and the settings it uses still exist. The previous backend returns only after the
    // device manager is gone.
    void TearDown() override
    {
        host->stop();
        host.reset();
        dspDestroyDeviceManager();
        dspSetPcmBackend(previous);
        midiSetExtraPortProvider(nullptr);
        asioUnregisterBuiltinDriver("Test Driver");
        gpDestroySettings();
        fs::remove_all(dir);
        unsetenv("ZORVIK_CONFIG_DIR");
        vgl::clearControlRegistry();
        HeadlessFixture::TearDown();
    }
    AudioSystem& sys() { return *host->audioSystem(); }
    // settingsName() turns the short key into the name the audio system uses, so the test and the
    // host meet at the same entry. It needs a live host.
    void store(const std::string& key, int v) { gpSettings->writeInt(sys().settingsName(key).c_str(), v, 0); }
    void store(const std::string& key, const std::string& v)
    {
        gpSettings->writeString(sys().settingsName(key).c_str(), v, 0);
    }
    int storedInt(const std::string& key)
    {
        // -999 marks a missing entry. -1 could not do so, because it is a real stored value for an
        // unconnected channel.
        int32_t v = -999;
        gpSettings->readInt(sys().settingsName(key).c_str(), -999, &v, SettingsScopeUser);
        return v;
    }
    std::string storedText(const std::string& key)
    {
        std::string v;
        gpSettings->readString(sys().settingsName(key).c_str(), "", &v, SettingsScopeUser);
        return v;
    }
    // Asks the running audio system, not the settings, so a test can tell the device in use from
    // the stored one.
    std::string deviceNow()
    {
        std::string n;
        if (sys().audioDevice() >= 0)
            sys().getDeviceName(sys().audioDevice(), n);
        return n;
    }
    static std::string label(vgl::Form& f, int id)
    {
        auto* l = dynamic_cast<vgl::Label*>(f.control(id));
        return l ? l->text() : "<none>";
    }
    static std::string cell(vgl::Form& f, int list, int row, int column)
    {
        auto* l = dynamic_cast<vgl::List*>(f.control(list));
        return l && l->row(row) ? l->row(row)->text[size_t(column)] : "<none>";
    }
    // The routing is crossed, channel 0 to port 1 and channel 1 to port 0, so it cannot be
    // confused with the default of channel i to port i. Only MIDI input 1 is stored as on, which
    // leaves input 0 for tests to switch.
    void storeTestDriver()
    {
        store("AudioDevice", "Test Driver");
        store("OutputChannel 0", 1);
        store("OutputChannel 1", 0);
        store("SampleRate", 48000);
        store("MidiInPort 1", 1);
    }

    vgltest::ProgramSkin skin;
    fs::path dir;
    TTestAsioConfig cfg;
    TestMidiPorts midiPorts;
    TFakePcmBackend fake;
    TPcmBackend* previous = nullptr;
    std::unique_ptr<WideHost> host;
};

} // namespace

TEST_F(AudioSetupTest, FormsPaintAsTheirGoldenImages)
{
    // Form resource numbers with the picture size that each must produce.
    struct Case {
        int form, width, height;
    } cases[] = {{1001, 400, 205}, {1002, 400, 40}, {1006, 400, 205}, {1007, 400, 32}, {1008, 400, 205}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        vgl::FormWindow window;
        window.setSkin(&skin);
        window.setOwnsForms(true);
        // Never deleted here: setOwnsForms(true) hands the form to the window.
        auto* form = new vgl::Form;
        window.appendFormResource(form, c.form, true);
        ASSERT_FALSE(form->controls().empty());
        for (const vgl::Control* ctl : form->controls())
            EXPECT_NE(ctl->className(), "") << "control " << ctl->id();
        ASSERT_TRUE(window.repaint(window.picture(), false));
        const uia::Picture& p = window.picture();
        ASSERT_EQ(p.width(), c.width);
        ASSERT_EQ(p.height(), c.height);
        std::vector<std::uint32_t> painted(size_t(p.width()) * size_t(p.height()));
        for (int y = 0; y < p.height(); ++y)
            for (int x = 0; x < p.width(); ++x)
                painted[size_t(y * p.width() + x)] = p.pixel(x, y);
        const fs::path golden = fs::path(ZORVIK_SOURCE_DIR) / "tests/dsp/setup/golden"
            / ("form" + std::to_string(c.form) + ".png");
        const char* update = std::getenv("ZORVIK_UPDATE_GOLDENS");
        // In update mode the painted picture becomes the new golden image and the comparison is
        // skipped, so such a run says nothing about whether the forms changed.
        if (update && std::string(update) == "1") {
            fs::create_directories(golden.parent_path());
            ASSERT_TRUE(vgltest::writePng(golden, p.width(), p.height(), painted));
            continue;
        }
        int w = 0, h = 0;
        std::vector<std::uint32_t> expected;
        ASSERT_TRUE(vgltest::readPng(golden, w, h, expected)) << golden;
        ASSERT_EQ(w, p.width());
        ASSERT_EQ(h, p.height());
        // The match must be exact. Counting all differing pixels, rather than stopping at the
        // first, makes the failure show how large the change is.
        size_t differing = 0;
        for (size_t i = 0; i < painted.size(); ++i)
            differing += painted[i] != expected[i];
        EXPECT_EQ(differing, 0u);
    }
    // The routing and MIDI lists are of the dialog's own classes.
    vgl::Form routing, midi;
    // These forms are loaded without a window, so they are given the skin's resources directly,
    // before load().
    routing.setSkinResources(&skin);
    midi.setSkinResources(&skin);
    ASSERT_TRUE(routing.load(1006));
    ASSERT_TRUE(midi.load(1008));
    EXPECT_NE(dynamic_cast<AudioRoutingList*>(routing.control(1)), nullptr);
    EXPECT_NE(dynamic_cast<AudioMidiList*>(midi.control(1)), nullptr);
    EXPECT_NE(dynamic_cast<AudioMidiList*>(midi.control(2)), nullptr);
}

TEST_F(AudioSetupTest, OpeningShowsTheStoredDeviceAndTheTypeAndDeviceMenus)
{
    storeTestDriver();
    ASSERT_TRUE(host->loadSettings());
    AudioSetupDialog dialog(&skin);
    // prepare() and finish() stand in for run(), so the pages can be driven directly without a
    // modal loop.
    dialog.prepare(host.get(), false);

    // Show-all false: the tab bar is hidden and the sound card page is shown.
    EXPECT_FALSE(dialog.tabBar().isActive());
    EXPECT_TRUE(dialog.soundCardPage().isActive());
    EXPECT_FALSE(dialog.routingPage().isActive());
    vgl::Form& page = dialog.soundCardPage();
    // Label 6 shows the device, 8 the interface type and 22 the sample rate. The test driver
    // counts as type JACK.
    EXPECT_EQ(label(page, 6), "Test Driver");
    EXPECT_EQ(label(page, 8), "JACK");
    EXPECT_EQ(label(page, 22), "48000");

    const AudioMenuItems types = dialog.soundCardPage().typeMenu();
    // Each entry pairs a text with the value that chooseType() takes, which is not its position:
    // ALSA comes third in the menu but has value 2.
    EXPECT_EQ(types, (AudioMenuItems{{"JACK", 1}, {"ALSA timer", 3}, {"ALSA", 2}}));
    // The menu lists only devices of the current type, but the values number the devices across
    // types. That is why "ALSA default", alone in its menu below, has value 3.
    EXPECT_EQ(dialog.soundCardPage().deviceMenu(), (AudioMenuItems{{"JACK", 0}, {"Test Driver", 1}}));
    const AudioMenuItems rates = dialog.soundCardPage().rateMenu();
    EXPECT_EQ(rates, (AudioMenuItems{{"44100", 44100}, {"48000", 48000}}));

    // The test driver has a control panel of its own: its button shows.
    EXPECT_TRUE(page.control(103)->isVisible());

    // Choosing a type selects its (last) device and shows it.
    dialog.soundCardPage().chooseType(2);
    EXPECT_EQ(label(page, 6), "ALSA default");
    // An ALSA device has no control panel: the button has no meaning there.
    EXPECT_FALSE(page.control(103)->isVisible());
    EXPECT_EQ(label(page, 8), "ALSA");
    EXPECT_EQ(deviceNow(), "ALSA default");
    EXPECT_EQ(dialog.soundCardPage().deviceMenu(), (AudioMenuItems{{"ALSA default", 3}}));
    dialog.soundCardPage().chooseType(3);
    EXPECT_EQ(label(page, 6), "ALSA timer default");
    // Its capture choice is offered.
    EXPECT_EQ(
        dialog.soundCardPage().inputMenu(), (AudioMenuItems{{"no device", 0}, {"ALSA timer default", 1}}));

    // With show-all the tabs switch the pages.
    AudioSetupDialog all(&skin);
    all.prepare(host.get(), true);
    EXPECT_TRUE(all.tabBar().isActive());
    vgl::ValueMessage v{1, 0};
    // Sends the message a pressed tab would send. Ids belong to a form: 103 is a tab of the dialog
    // here, while 103 on the sound card page is the control panel button.
    all.handle(103, vgl::MsgValueChanged, &v);
    EXPECT_TRUE(all.routingPage().isActive());
    EXPECT_FALSE(all.soundCardPage().isActive());
    all.handle(104, vgl::MsgValueChanged, &v);
    EXPECT_TRUE(all.midiPage().isActive());
    EXPECT_FALSE(all.routingPage().isActive());
    dialog.finish(0);
}

TEST_F(AudioSetupTest, RoutingAPortTakesItFromTheRowThatHeldIt)
{
    storeTestDriver();
    ASSERT_TRUE(host->loadSettings());
    AudioSetupDialog dialog(&skin);
    dialog.prepare(host.get(), true);
    AudioRoutingPage& r = dialog.routingPage();
    EXPECT_EQ(r.outputs[0], 1); // copied from the system
    EXPECT_EQ(r.outputs[1], 0);
    const AudioMenuItems ports = r.portMenu();
    // Eight outputs plus the "- not connected -" entry in front, so port p is found at ports[p +
    // 1].
    ASSERT_EQ(ports.size(), 9u);
    EXPECT_EQ(ports[0], (std::pair<std::string, int>{"- not connected -", -1}));

    r.choosePort(5, 3);
    EXPECT_EQ(r.outputs[5], 3);
    // Port 3 is held by row 5 at this point. A port feeds from one row at a time, so row 0 takes
    // it and row 5 falls back to -1.
    r.choosePort(0, 3);
    EXPECT_EQ(r.outputs[0], 3);
    EXPECT_EQ(r.outputs[5], -1);
    EXPECT_EQ(cell(r, 1, 5, 1), "- not connected -");
    // ports[4] is port 3. The list cell puts a space in front of the menu text.
    EXPECT_EQ(cell(r, 1, 0, 1), " " + ports[4].first);
    EXPECT_EQ(cell(r, 1, 0, 0), "out 0");
    // "- not connected -" clears the row only.
    r.choosePort(1, -1);
    // -1 is no port, so several rows may hold it at once; row 5 already does.
    EXPECT_EQ(r.outputs[1], -1);
    EXPECT_EQ(r.outputs[0], 3);
    // The inputs are a table of their own.
    r.showOutputs(false);
    // The same list control now shows the inputs, with a row for each of the two.
    EXPECT_EQ(cell(r, 1, 0, 0), "in 0");
    EXPECT_EQ(dynamic_cast<vgl::List*>(r.control(1))->rowCount(), 2);
    dialog.finish(0);
}

TEST_F(AudioSetupTest, OkStoresTheDeviceRoutingPortsRateAndLatency)
{
    storeTestDriver();
    ASSERT_TRUE(host->loadSettings());
    {
        AudioSetupDialog dialog(&skin);
        dialog.prepare(host.get(), true);
        dialog.soundCardPage().chooseType(2); // "ALSA default"
        dialog.soundCardPage().chooseRate(48000);
        dialog.soundCardPage().setOutputLatency(20);
        // A new device starts with its default routing: channel i to port i.
        EXPECT_EQ(dialog.routingPage().outputs[0], 0);
        EXPECT_EQ(dialog.routingPage().outputs[1], 1);
        EXPECT_EQ(dialog.routingPage().outputs[2], -1);
        // Port 0 moves from channel 0 to channel 3, so the stored routing below must read -1 for
        // channel 0, 1 for channel 1 and 0 for channel 3.
        dialog.routingPage().choosePort(3, 0);
        // The flag selects the direction and the number the port. Both ports start off, so one
        // toggle turns each on; input 1 is left alone and must still be stored as on.
        dialog.midiPage().toggle(false, 0);
        dialog.midiPage().toggle(true, 0);
        EXPECT_EQ(cell(dialog.midiPage(), 1, 0, 1), "on");
        EXPECT_EQ(cell(dialog.midiPage(), 1, 1, 1), "on"); // stored on
        EXPECT_EQ(cell(dialog.midiPage(), 2, 0, 0), "Test Out 1");
        // Ending with 1 is OK, which writes the settings; ending with 0 is Cancel.
        dialog.finish(1);
    }
    EXPECT_EQ(storedText("AudioDevice"), "ALSA default");
    EXPECT_EQ(storedInt("OutputChannel 0"), -1);
    EXPECT_EQ(storedInt("OutputChannel 1"), 1);
    EXPECT_EQ(storedInt("OutputChannel 3"), 0);
    EXPECT_EQ(storedInt("MidiInPort 0"), 1);
    EXPECT_EQ(storedInt("MidiInPort 1"), 1);
    EXPECT_EQ(storedInt("MidiOutPort 0"), 1);
    EXPECT_EQ(storedInt("SampleRate"), 48000);
    EXPECT_EQ(storedInt("Latency"), 20);
    EXPECT_TRUE(dspIsDevicePrimed(uint32_t(sys().audioDevice())));

    // The next start opens the stored device without asking.
    host->stop();
    // Repeats the registration from SetUp() on the stopped host, so that loadSettings() has only
    // the stored values to go by, as at a program start.
    host->registerSetupControls(0);
    ASSERT_TRUE(host->loadSettings());
    EXPECT_EQ(deviceNow(), "ALSA default");
    EXPECT_EQ(sys().getSampleRate(sys().audioDevice()), 48000);
    EXPECT_EQ(sys().getLatency(sys().audioDevice()), 20);
}

TEST_F(AudioSetupTest, CancelRestoresTheStoredStateOrTheFreshConfiguration)
{
    storeTestDriver();
    ASSERT_TRUE(host->loadSettings());
    {
        AudioSetupDialog dialog(&skin);
        dialog.prepare(host.get(), true);
        dialog.soundCardPage().chooseType(3);
        dialog.soundCardPage().chooseRate(22050);
        dialog.routingPage().choosePort(0, 0);
        // A choice acts on the running system at once, before OK. Cancel therefore has to bring
        // back the device, rate and routing, not merely skip the storing.
        EXPECT_EQ(deviceNow(), "ALSA timer default");
        dialog.finish(0);
    }
    EXPECT_EQ(deviceNow(), "Test Driver");
    EXPECT_EQ(sys().getSampleRate(sys().audioDevice()), 48000);
    // The crossed routing of storeTestDriver(), not the default that the chosen device brought
    // along.
    EXPECT_EQ(sys().outputRouting(0), 1);
    EXPECT_EQ(sys().outputRouting(1), 0);
    EXPECT_TRUE(dspIsDevicePrimed(uint32_t(sys().audioDevice())));
    EXPECT_EQ(storedText("AudioDevice"), "Test Driver");

    // Nothing stored: Cancel comes back to the fresh configuration and stores nothing.
    gpDestroySettings();
    // The settings object is destroyed before its directory is removed and created again
    // afterwards, so no old value survives in memory or on disk.
    fs::remove_all(dir);
    fs::create_directories(dir);
    gpCreateSettings("ZorvikSetupTests");
    ASSERT_TRUE(host->loadSettings());
    // The fresh choice depends on whether a JACK server runs on the machine, so the expected name
    // is worked out at run time.
    const std::string fresh = dspJackServerRunning() ? "JACK" : "ALSA default";
    EXPECT_EQ(deviceNow(), fresh);
    {
        AudioSetupDialog dialog(&skin);
        dialog.prepare(host.get(), false);
        dialog.soundCardPage().chooseType(3);
        dialog.finish(0);
    }
    EXPECT_EQ(deviceNow(), fresh);
    EXPECT_EQ(storedText("AudioDevice"), "");
}

TEST_F(AudioSetupTest, AStoredLatencyOutsideTheRangeIsClampedAndApplied)
{
    store("AudioDevice", "ALSA timer default");
    store("Latency", 500);
    // Routed outputs: the device starts (one without any plays nothing and
    // is a failed load).
    store("OutputChannel 0", 0);
    store("OutputChannel 1", 1);
    ASSERT_TRUE(host->loadSettings());
    AudioSetupDialog dialog(&skin);
    dialog.prepare(host.get(), false);
    // Control 2 of the sound card page is the latency selector.
    auto* selector = dynamic_cast<vgl::Selector*>(dialog.soundCardPage().control(2));
    ASSERT_NE(selector, nullptr);
    // 128 .. 4096 frames at 44.1 kHz, plus 5 ms: 7 .. 97 ms.
    EXPECT_EQ(selector->minimum(), 7.0f);
    EXPECT_EQ(selector->maximum(), 97.0f);
    EXPECT_EQ(selector->value(), 97.0f);
    // The stored 500 must be clamped to the same 97 in the selector, the dialog's state, the
    // running device and the label.
    EXPECT_EQ(dialog.state().latency, 97);
    EXPECT_EQ(sys().getLatency(sys().audioDevice()), 97);
    EXPECT_EQ(label(dialog.soundCardPage(), 19), "97 ms");
    dialog.soundCardPage().setOutputLatency(3);
    // 3 lies below the range and is raised to the minimum of 7, which the device must receive too.
    EXPECT_EQ(dialog.state().latency, 7);
    EXPECT_EQ(sys().getLatency(sys().audioDevice()), 7);
    dialog.finish(0);
}

TEST_F(AudioSetupTest, TheModalRunEndsWithTheButtonPressed)
{
    storeTestDriver();
    ASSERT_TRUE(host->loadSettings());
    // 2 is Cancel and 1 is OK; the stored device has to be the same after both.
    for (int button : {2, 1}) {
        SCOPED_TRACE(button);
        AudioSetupDialog dialog(&skin);
        bool pressed = false;
        // run() does not return until the dialog ends, so the press has to come from the idle
        // hook. The hook waits until both the dialog and its view have a peer, and the flag keeps
        // it from pressing twice.
        ws->setIdleHook([&] {
            if (!pressed && dialog.peer != nullptr && dialog.view().peer != nullptr) {
                pressed = true;
                vgl::ValueMessage v{1, 0};
                dialog.handle(button, vgl::MsgValueChanged, &v);
            }
        });
        const int result = dialog.run(host.get(), nullptr, true);
        // The hook refers to locals of this loop pass, so it must be removed before they go out of
        // scope.
        ws->setIdleHook(nullptr);
        EXPECT_EQ(result, button == 1 ? 1 : 0);
        EXPECT_EQ(dialog.peer, nullptr);
    }
    EXPECT_EQ(storedText("AudioDevice"), "Test Driver");
}

TEST_F(AudioSetupTest, TheOwnerTakesNoClickWhileTheDialogRuns)
{
    storeTestDriver();
    ASSERT_TRUE(host->loadSettings());
    uia::test::Recorder owner;
    ASSERT_TRUE(open(owner, uia::Rect{0, 0, 300, 200}));
    AudioSetupDialog dialog(&skin);
    bool clicked = false;
    ws->setIdleHook([&] {
        if (dialog.peer == nullptr || dialog.view().peer == nullptr)
            return;
        // The click and the Cancel happen in separate idle passes, which lets the loop deliver the
        // click while the dialog is still running.
        if (!clicked) {
            clicked = true;
            ws->mouseButton(100, 100, 1, true); // the owner, beside the centred dialog
            ws->mouseButton(100, 100, 1, false);
        } else {
            vgl::ValueMessage v{1, 0};
            dialog.handle(2, vgl::MsgValueChanged, &v); // Cancel
        }
    });
    EXPECT_EQ(dialog.run(host.get(), &owner, false), 0);
    ws->setIdleHook(nullptr);
    EXPECT_TRUE(clicked);
    EXPECT_EQ(owner.count(uia::EvMouseButton), 0);
    // The same press and release now reach the owner and count as two events. This also shows that
    // the point lies on the owner, so the zero above was not a missed target.
    ws->mouseButton(100, 100, 1, true);
    ws->mouseButton(100, 100, 1, false);
    pump();
    EXPECT_EQ(owner.count(uia::EvMouseButton), 2);
}

TEST_F(AudioSetupTest, AudioIoReachesTheDialogOnlyThroughTheInstalledHooks)
{
    // Without hooks there is nothing to open, so the call returns false straight away.
    AudioIO::setSetupHooks({});
    EXPECT_FALSE(host->showSetupDialog(nullptr, true));
    audioSetupInstall();
    bool closed = false;
    ws->setIdleHook([&] {
        // Cancel through the window system: the dialog closes with 0.
        if (!closed) {
            // The test holds no dialog object here, so it finds the window by its title.
            for (auto id : ws->windows())
                if (ws->titleOf(id) == "Audio Setup") {
                    closed = true;
                    ws->requestClose(id);
                }
        }
    });
    EXPECT_FALSE(host->showSetupDialog(nullptr, true));
    ws->setIdleHook(nullptr);
    // The call returns false with or without hooks; this flag is what shows that a dialog really
    // opened.
    EXPECT_TRUE(closed);
}

TEST_F(AudioSetupTest, ThePointerReachesThePageAndTheButtons)
{
    storeTestDriver();
    ASSERT_TRUE(host->loadSettings());
    AudioSetupDialog dialog(&skin);
    // Each idle pass performs one step, so the loop can process the events of a step before the
    // next one looks at the result.
    int step = 0;
    bool menuShown = false;
    ws->setIdleHook([&] {
        if (dialog.peer == nullptr || dialog.view().peer == nullptr)
            return;
        uia::Point origin;
        // Mouse events are given in screen coordinates, while the click positions below are
        // relative to the dialog's view.
        dialog.view().clientToScreen(origin);
        const auto click = [&](int x, int y) {
            ws->mouseButton(origin.x + x, origin.y + y, 1, true);
            ws->mouseButton(origin.x + x, origin.y + y, 1, false);
        };
        if (step == 0) {
            click(366, 26); // the interface type's arrow
            ++step;
        } else if (step == 1) {
            // The open menu is found as control 5558 of the page; the null check covers the case
            // where the click opened nothing.
            const vgl::Control* menu = dialog.soundCardPage().control(5558);
            menuShown = menu != nullptr && menu->isVisible();
            // Escape, pressed and released, must close the menu only, because the dialog is still
            // needed for the click on Cancel.
            ws->key(0x1B, 1, false, true);
            ws->key(0x1B, 1, false, false);
            ++step;
        } else if (step == 2) {
            // The sound card page is 205 pixels high, so this point lies 20 pixels into the strip
            // below it.
            click(347, 205 + 20); // Cancel
            ++step;
        }
    });
    const int result = dialog.run(host.get(), nullptr, false);
    ws->setIdleHook(nullptr);
    EXPECT_TRUE(menuShown);
    // All three steps must have run; the result alone would also be 0 if the dialog had ended
    // early.
    EXPECT_EQ(step, 3);
    EXPECT_EQ(result, 0);
}
