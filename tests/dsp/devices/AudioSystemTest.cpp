#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "AudioHostSupport.h"
#include "DeviceTestSupport.h"
#include "dsp/devices/DeviceClock.h"
#include "dsp/devices/FakePcm.h"
#include "dsp/devices/JackStatus.h"
#include "gp/Settings.h"
#include "oslayer/ui/Alert.h"
#include "support/NoJackServer.h"

namespace {

using zorvik::NoJackServer;

std::atomic<uint64_t> gFakeNow{0};
uint64_t fakeClock()
{
    return gFakeNow.load();
}
} // namespace

class AudioSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path()
            / ("zorvik-devices-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        setenv("ZORVIK_CONFIG_DIR", dir.c_str(), 1);
        gpCreateSettings("ZorvikDeviceTests");
        cfg.inputs = 4;
        cfg.outputs = 4;
        cfg.sampleType = kAsioFloat32LSB;
        cfg.rates = {44100, 48000};
        asioRegisterBuiltinDriver("Test Driver", &TTestAsioDriver::create, &cfg);
        midiSetExtraPortProvider(&midiPorts, false);
        gFakeNow = 1'000'000'000;
        dspSetClockSource(&fakeClock);
        AudioSystem::resetInstanceCountForTest();
        host = std::make_unique<TestHost>();
    }
    void TearDown() override
    {
        host.reset();
        dspDestroyDeviceManager();
        dspSetClockSource(nullptr);
        midiSetExtraPortProvider(nullptr);
        asioUnregisterBuiltinDriver("Test Driver");
        gpDestroySettings();
        std::filesystem::remove_all(dir);
        unsetenv("ZORVIK_CONFIG_DIR");
    }
    AudioSystem& sys() { return *host->audioSystem(); }
    void store(const std::string& key, int v) { gpSettings->writeInt(sys().settingsName(key).c_str(), v, 0); }
    void store(const std::string& key, const std::string& v)
    {
        gpSettings->writeString(sys().settingsName(key).c_str(), v, 0);
    }
    void standardSettings()
    {
        store("AudioDevice", "Test Driver");
        store("OutputChannel 0", 1);
        store("OutputChannel 1", 40); // beyond the 32 routable ports: not connected
        store("OutputChannel 2", 3);
        store("InputChannel 0", 0);
        store("SampleRate", 48000);
        store("MidiInPort 0", 1);
        store("MidiOutPort 0", 1);
    }
    std::filesystem::path dir;
    TTestAsioConfig cfg;
    TestMidiPorts midiPorts;
    std::unique_ptr<TestHost> host;
};

TEST_F(AudioSystemTest, LoadSettingsSelectsRoutesAndStreams)
{
    standardSettings();
    host->registerSetupControls(0);
    ASSERT_TRUE(host->loadSettings());
    TTestAsioDriver* d = TTestAsioDriver::live();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->started());
    EXPECT_EQ(cfg.rate, 48000.0);
    EXPECT_EQ(sys().outputRouting(0), 1);
    EXPECT_EQ(sys().outputRouting(1), -1);
    EXPECT_EQ(d->bufferedChannels(false), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(d->bufferedChannels(true), (std::vector<int32_t>{0}));

    float** mapped = nullptr;
    host->onProcess = [&](float**, float** out, int, int nOut, int) { mapped = host->mapOutputs(out, nOut); };
    host->outputValue = 0.5f;
    d->tick();
    d->tick();
    ASSERT_FALSE(host->nOuts.empty());
    EXPECT_EQ(host->nOuts.back(), 2);
    EXPECT_EQ(host->activeOutputChannels()[0], 1);
    ASSERT_NE(mapped, nullptr);
    EXPECT_NE(mapped[0], nullptr); // host 0 -> port 1
    EXPECT_EQ(mapped[1], nullptr); // not connected
    EXPECT_NE(mapped[2], nullptr); // host 2 -> port 3
    float v;
    std::memcpy(&v, d->buffer(false, 1, 1), 4);
    EXPECT_EQ(v, 0.5f);

    // A muted host channel silences its port and keeps it out of the block.
    sys().setChannelMuted(true, 0, true);
    d->tick();
    EXPECT_EQ(host->nOuts.back(), 1);
    std::memcpy(&v, d->buffer(false, 1, d->currentHalf() ^ 1), 4);
    EXPECT_EQ(v, 0.0f);
}

TEST_F(AudioSystemTest, StoredDeviceNameMatchesExactlyBeforeByPrefix)
{
    TTestAsioConfig a = cfg, b = cfg;
    asioRegisterBuiltinDriver("Studio Interface Number A", &TTestAsioDriver::create, &a);
    asioRegisterBuiltinDriver("Studio Interface Number B", &TTestAsioDriver::create, &b);
    host->registerSetupControls(0);
    struct Case {
        std::string stored;
        std::string chosen; // "" = none
    } cases[] = {
        {"Studio Interface Number B", "Studio Interface Number B"},
        {"Studio Interface Number Z", "Studio Interface Number A"}, // same first 20 characters
        {"Studio", ""},
        // Nothing stored: the fresh configuration (no ALSA PCMs here).
        {"", dspJackServerRunning() ? "JACK" : ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        store("AudioDevice", c.stored);
        EXPECT_EQ(host->loadSettings(), !c.chosen.empty());
        std::string name;
        if (!c.chosen.empty()) {
            ASSERT_TRUE(sys().getDeviceName(sys().audioDevice(), name));
            EXPECT_EQ(name, c.chosen);
        } else {
            EXPECT_EQ(sys().audioDevice(), -1);
        }
    }
    host->stop();
    asioUnregisterBuiltinDriver("Studio Interface Number A");
    asioUnregisterBuiltinDriver("Studio Interface Number B");
}

TEST_F(AudioSystemTest, BlockMidiArrivesAtFrameOffsets)
{
    standardSettings();
    host->registerSetupControls(0);
    ASSERT_TRUE(host->loadSettings());
    TTestAsioDriver* d = TTestAsioDriver::live();
    d->tick(); // first switch
    // 256 frames at 48000 Hz: the block spans 5333 us before its end time.
    const uint64_t end = 2'000'000'000, start = end - 5333;
    cfg.blockEndUs = end;
    gFakeNow = end + 2000;
    TMidiInPort* in = midiPorts.sinks[0];
    ASSERT_NE(in, nullptr);
    const uint8_t early[] = {0x90, 60, 100}, mid[] = {0x80, 60, 0}, late[] = {0x90, 62, 90};
    in->onShortMessage(early, 3, start - 1000); // before the block: offset 0
    in->onShortMessage(mid, 3, start + 2000); // 2 ms in: 96 frames
    in->onShortMessage(late, 3, end + 1500); // belongs to the next block
    const uint8_t sysex[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    in->collectSysEx(sysex, 6);
    std::vector<std::pair<int, int>> seen; // (frame, status)
    bool firstFalse = false;
    host->onProcess = [&](float**, float**, int, int, int) {
        AudioMidiEvent ev;
        int next = -1;
        for (int f = 0;;) {
            while (host->nextMidiEvent(f, &ev, &next))
                seen.emplace_back(ev.frameOffset, ev.bytes[0]);
            if (next < 0)
                break;
            f = next;
        }
        host->rewindMidi();
        firstFalse = !host->nextMidiEvent(5, &ev, &next) && next == 0;
        for (int f = 0; next >= 0; f = next) // walk it again so the events are consumed
            while (host->nextMidiEvent(f, &ev, &next)) { }
    };
    d->tick();
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0x90}, {96, 0x80}}));
    EXPECT_TRUE(firstFalse); // rewound: the first event is at frame 0 again
    ASSERT_EQ(host->midi.size(), 3u); // every short message also went to onMidiEvent
    ASSERT_EQ(host->sysex.size(), 1u);
    EXPECT_EQ(host->sysex[0].length, 6u);
    EXPECT_EQ(host->sysex[0].type, 2);
    // The next block starts with the late event.
    seen.clear();
    cfg.blockEndUs = end + 5333;
    d->tick();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::pair<int, int>{48, 0x90})); // 1.5 ms in: whole milliseconds

    // A block without MIDI: the first ask answers false with next frame -1.
    host->onProcess = [&](float**, float**, int, int, int) {
        AudioMidiEvent ev;
        int next = 7;
        EXPECT_FALSE(host->nextMidiEvent(0, &ev, &next));
        EXPECT_EQ(next, -1);
    };
    cfg.blockEndUs = end + 2 * 5333;
    d->tick();
}

TEST_F(AudioSystemTest, MidiOutAndListenerRules)
{
    standardSettings();
    host->registerSetupControls(0);
    ASSERT_TRUE(host->loadSettings());
    AudioMidiEvent ev;
    ev.bytes[0] = 0x90;
    ev.bytes[1] = 0x3C;
    ev.bytes[2] = 0x40;
    ev.port = 0;
    host->sendMidi(&ev);
    ev.port = 1; // not enabled
    host->sendMidi(&ev);
    ev.port = 40;
    host->sendMidi(&ev);
    ASSERT_TRUE(midiWaitForOutput()); // the device's MIDI thread sends
    ASSERT_EQ(midiPorts.sent.size(), 1u);
    EXPECT_EQ(midiPorts.sent[0], (std::vector<uint8_t>{0x90, 0x3C, 0x40}));
    TMidiEvent sensing;
    sensing.length = 3;
    sensing.data[0] = 0xFE;
    AudioSystem::midiListener(&sensing, 0, &sys(), nullptr);
    EXPECT_TRUE(host->midi.empty());
    host->suspend(true);
    TMidiEvent note;
    note.length = 3;
    note.data[0] = 0x90;
    AudioSystem::midiListener(&note, 0, &sys(), nullptr);
    EXPECT_TRUE(host->midi.empty()); // suspended: not forwarded
    host->suspend(false);
    AudioSystem::midiListener(&note, 0, &sys(), nullptr);
    EXPECT_EQ(host->midi.size(), 1u);
}

TEST_F(AudioSystemTest, SaveSettingsAndInstanceNames)
{
    host->registerSetupControls(0);
    host->audioSystem()->saveSettings(); // no device: writes nothing
    int32_t v = 0;
    EXPECT_FALSE(gpSettings->readInt("AB SampleRate", 0, &v, SettingsScopeUser));
    standardSettings();
    ASSERT_TRUE(host->loadSettings());
    sys().saveSettings();
    EXPECT_TRUE(gpSettings->readInt("AB OutputChannel 0", 0, &v, SettingsScopeUser));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(gpSettings->readInt("AB OutputChannel 1", 0, &v, SettingsScopeUser));
    EXPECT_EQ(v, -1);
    EXPECT_TRUE(gpSettings->readInt("AB SampleRate", 0, &v, SettingsScopeUser));
    EXPECT_EQ(v, 48000);
    std::string name;
    EXPECT_TRUE(gpSettings->readString("AB AudioDevice", "", &name, SettingsScopeUser));
    EXPECT_EQ(name, "Test Driver");
    TestHost second;
    EXPECT_EQ(second.audioSystem()->instance(), 1);
    EXPECT_EQ(second.audioSystem()->settingsName("SampleRate"), "AB 1 SampleRate");
}

// Device channels numbered 32 or more cannot be routed: their outputs are
// silenced and they never reach the host, even when the device streams them.
TEST_F(AudioSystemTest, ChannelsBeyondThirtyTwoAreSilencedNotPassedOn)
{
    cfg.outputs = 40;
    standardSettings();
    host->registerSetupControls(0);
    ASSERT_TRUE(host->loadSettings());
    const int32_t dev = sys().audioDevice();
    PortList one(1);
    one.set(0, 35, true, true, true);
    ASSERT_EQ(dspSetProperty("PortDescription", dev, one.bytes.data(), 80), 0);
    TTestAsioDriver* d = TTestAsioDriver::live();
    host->outputValue = 0.5f;
    d->tick();
    d->tick();
    EXPECT_EQ(host->nOuts.back(), 2); // ports 1 and 3 only
    for (int h = 0; h < 2; ++h) {
        float v35, v1;
        std::memcpy(&v35, d->buffer(false, 35, h), 4);
        std::memcpy(&v1, d->buffer(false, 1, h), 4);
        EXPECT_EQ(v35, 0.0f);
        EXPECT_EQ(v1, 0.5f);
    }
}

// Blocks, MIDI input and configuration changes at the same time: the audio
// thread never waits for a configuration and nothing it reads is freed under
// it (run under ThreadSanitizer in CI's sanitizer builds as well).
TEST_F(AudioSystemTest, BlocksMidiAndConfigurationConcurrently)
{
    standardSettings();
    host->registerSetupControls(0);
    ASSERT_TRUE(host->loadSettings());
    TTestAsioDriver* d = TTestAsioDriver::live();
    TMidiInPort* in = midiPorts.sinks[0];
    ASSERT_NE(in, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    host->onProcess = [&](float**, float**, int, int, int) {
        AudioMidiEvent ev;
        int next = -1;
        for (int f = 0;;) {
            while (host->nextMidiEvent(f, &ev, &next)) { }
            if (next < 0)
                break;
            f = next;
        }
        AudioTimeInfo info;
        host->getTimeInfo(&info);
    };
    std::thread audio([&] {
        while (!stop.load()) {
            d->tick();
            ++blocks;
        }
    });
    std::thread midi([&] {
        const uint8_t clock[] = {0xF8, 0, 0}, note[] = {0x90, 60, 100};
        uint64_t t = 1'000'000'000;
        while (!stop.load()) {
            in->onShortMessage(clock, 1, t);
            in->onShortMessage(note, 3, t);
            t += 500;
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 40; ++round) {
        host->enableRateConversion(round % 2 == 0);
        sys().setDeviceSampleRate(round % 3 == 0 ? 44100 : 48000);
        host->rates = round % 4 == 0 ? std::set<int>{44100} : std::set<int>{44100, 48000};
        sys().setFixedBlockSize(round % 5 == 0, 128, round % 2 == 1);
        host->suspend(true);
        host->suspend(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    audio.join();
    midi.join();
    EXPECT_GT(blocks.load(), 0);
}

// Two audio systems in one process: each runs its own blocks, the second
// keeps its own settings names and no MIDI device, and stopping one leaves
// the other running on the shared device manager.
TEST_F(AudioSystemTest, TwoAudioSystemsLiveInOneProcess)
{
    TestHost second;
    AudioSystem& a = sys();
    AudioSystem& b = *second.audioSystem();
    EXPECT_EQ(a.settingsName("SampleRate"), "AB SampleRate");
    EXPECT_EQ(b.settingsName("SampleRate"), "AB 1 SampleRate");
    ASSERT_TRUE(a.start(0));
    ASSERT_TRUE(b.start(0));
    EXPECT_GE(a.midiDevice(), 0);
    EXPECT_EQ(b.midiDevice(), -1); // the first system owns MIDI input
    a.setDeviceSampleRate(48000);
    b.setDeviceSampleRate(44100);
    host->outputValue = 0.25f;
    second.outputValue = 0.5f;
    auto runBlock = [](AudioSystem& s) {
        DeviceBlock b(1, 64);
        b.run(s);
        return b.out.data[0][0];
    };
    EXPECT_EQ(runBlock(a), 0.25f);
    EXPECT_EQ(runBlock(b), 0.5f);
    EXPECT_EQ(host->hostRate, 48000.0f);
    EXPECT_EQ(second.hostRate, 44100.0f);

    a.stop();
    EXPECT_FALSE(a.running());
    EXPECT_TRUE(AudioSystem::audioRunning());
    EXPECT_EQ(runBlock(a), 0.0f); // stopped: silence
    EXPECT_EQ(runBlock(b), 0.5f); // the other one goes on
    EXPECT_FALSE(deviceIds("AudioDeviceList").empty()) << "the shared manager went with the first stop";
    b.stop();
    EXPECT_FALSE(AudioSystem::audioRunning());
    EXPECT_TRUE(deviceIds("AudioDeviceList").empty());
}

// Without stored settings the system opens ALSA's default PCM when no JACK
// server runs, routes the first channels straight through, turns every MIDI
// input on and the outputs off, and stores nothing.
TEST_F(AudioSystemTest, FreshConfigurationOpensAlsaDefaultWithoutStoringIt)
{
    NoJackServer noJack;
    ASSERT_FALSE(dspJackServerRunning());
    TFakePcmBackend fake;
    fake.devices.push_back({"default", "", true, false});
    fake.unpaced = true;
    std::atomic<int> processed{0};
    host->onProcess = [&](float**, float**, int, int, int) { ++processed; };
    TPcmBackend* before = dspPcmBackend();
    dspSetPcmBackend(&fake);
    host->registerSetupControls(0);
    ASSERT_TRUE(host->loadSettings());
    std::string name;
    ASSERT_TRUE(sys().getDeviceName(sys().audioDevice(), name));
    EXPECT_EQ(name, "ALSA default");
    EXPECT_TRUE(dspIsDevicePrimed(uint32_t(sys().audioDevice())));
    EXPECT_EQ(sys().outputRouting(0), 0);
    EXPECT_EQ(sys().outputRouting(1), 1);
    EXPECT_EQ(sys().outputRouting(2), -1); // the device has two outputs
    EXPECT_EQ(sys().midiPortFlag(false, 0), 1);
    EXPECT_EQ(sys().midiPortFlag(false, 1), 1);
    EXPECT_EQ(sys().midiPortFlag(true, 0), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (processed.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_GT(processed.load(), 0);
    std::string stored;
    EXPECT_FALSE(gpSettings->readString("AB AudioDevice", "", &stored, SettingsScopeUser));
    host->stop();

    // Nothing opens: false, and the program shows the setup dialog.
    fake.devices.clear();
    host->registerSetupControls(0);
    EXPECT_FALSE(host->loadSettings());
    host->stop();
    dspSetPcmBackend(before);
}

TEST_F(AudioSystemTest, ADeviceThatDoesNotStartFailsTheLoadAndIsReportedOnce)
{
    NoJackServer noJack;
    TFakePcmBackend fake;
    // Listed, but opening it fails: as ALSA's default without a sound card.
    fake.devices.push_back({"default", "", true, false});
    fake.devices.back().openError = -2;
    TPcmBackend* before = dspPcmBackend();
    dspSetPcmBackend(&fake);
    oslayer::ui::headless::reset();
    oslayer::ui::headless::setEcho(false);
    host->registerSetupControls(0);
    // The fresh configuration and the stored one alike: a device that is
    // chosen but does not start is a failed load, so the program offers the
    // setup instead of playing silence as if all were well.
    EXPECT_FALSE(host->loadSettings());
    EXPECT_GE(sys().audioDevice(), 0);
    EXPECT_FALSE(sys().audioStreaming());
    store("AudioDevice", "ALSA default");
    EXPECT_FALSE(host->loadSettings());
    EXPECT_FALSE(sys().audioStreaming());
    // The same failure, met again when the settings are reloaded, is told once.
    const auto shown = oslayer::ui::headless::takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].text.find("Could not open ALSA output device !"), std::string::npos);
    host->stop();
    oslayer::ui::headless::setEcho(true);
    dspSetPcmBackend(before);
}

TEST_F(AudioSystemTest, ADeviceChosenAfterAnotherRunsTheHostAtItsOwnRate)
{
    NoJackServer noJack;
    TFakePcmBackend fake;
    fake.devices.push_back({"default", "", true, false});
    fake.unpaced = true;
    TPcmBackend* before = dspPcmBackend();
    dspSetPcmBackend(&fake);
    standardSettings(); // the test driver at 48000
    host->registerSetupControls(0);
    ASSERT_TRUE(host->loadSettings());
    EXPECT_EQ(host->hostRate, 48000.0f);

    // The ALSA device opens at its own 44100: the host must render at that
    // rate, not at the rate of the device it replaces.
    int32_t alsa = -1;
    for (int32_t id : sys().audioDevices()) {
        std::string name;
        if (sys().getDeviceName(id, name) && name == "ALSA default")
            alsa = id;
    }
    ASSERT_GE(alsa, 0);
    sys().selectAudioDevice(sys().audioDevice(), false);
    ASSERT_TRUE(sys().selectAudioDevice(alsa, true));
    EXPECT_EQ(sys().getSampleRate(alsa), 44100);
    EXPECT_EQ(host->hostRate, 44100.0f);
    host->stop();
    dspSetPcmBackend(before);
}
