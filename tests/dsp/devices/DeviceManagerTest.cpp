/*
 * Checks the device facade from the outside: return codes, device ids, list sizes, acquire and
 * prime state, and the MIDI path in both directions. Tests create a manager, look a device up by
 * id, acquire it and then read or set its properties. Incoming MIDI is pushed into the fake port's
 * sink and comes back through a listener that writes to a shared record; outgoing MIDI is
 * collected by the fake ports once the device's thread has sent it. Buffers and sizes are often
 * preset to odd values so that an untouched output can be told from one that was written.
 */
#include "DeviceTestSupport.h"

#include "dsp/devices/DeviceClock.h"

TEST(DeviceFacade, WithoutManagerEveryCallAnswersZero)
{
    // The presets show that a call answering 0 without a manager also leaves its outputs alone:
    // size is still 7 and state still 99 at the end.
    uint32_t size = 7, flags = 7, state = 99;
    char buf[8];
    EXPECT_EQ(dspGetPropertyInfo("DeviceName", 1, &size, &flags), 0);
    EXPECT_EQ(dspGetProperty("DeviceName", 1, buf, &size), 0);
    EXPECT_EQ(dspSetProperty("DeviceName", 1, buf, 4), 0);
    EXPECT_EQ(dspGetManagerPropertyInfo("AudioDeviceList", &size, &flags), 0);
    EXPECT_EQ(dspGetManagerProperty("AudioDeviceList", buf, &size), 0);
    EXPECT_EQ(dspAcquireDevice(1, 1), 0);
    EXPECT_EQ(dspIsDeviceAcquired(1), 0);
    EXPECT_EQ(dspPrimeDevice(1, 1), 0);
    EXPECT_EQ(dspIsDevicePrimed(1), 0);
    EXPECT_EQ(dspSendMidi(nullptr), 0);
    EXPECT_EQ(dspSetDeviceCallback(1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(dspGetState(&state), 0);
    EXPECT_EQ(state, 99u);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(dspDestroyDeviceManager(), 0);
}

TEST_F(DeviceLayerTest, FacadeCodesAndIds)
{
    const uint32_t test = createAndFind();
    ASSERT_NE(test, 0u);
    EXPECT_EQ(dspCreateDeviceManager(0x00010001, 0), kDspManagerExists);
    EXPECT_EQ(findDeviceNamed("Test Driver"), test); // the first manager stays

    // Ids are sequential from 1 and unique; the default is the first ASIO device.
    auto audio = deviceIds("AudioDeviceList");
    // Numbering runs on from the audio list into the MIDI list, so two audio devices take 1 and 2
    // and the MIDI device gets 3.
    auto midi = deviceIds("MIDIDeviceList");
    ASSERT_EQ(audio.size(), 2u); // JACK and the test driver
    ASSERT_EQ(midi.size(), 1u);
    EXPECT_EQ(audio[0], 1u);
    EXPECT_EQ(audio[1], 2u);
    EXPECT_EQ(midi[0], 3u);
    uint32_t state = 0;
    dspGetState(&state);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(deviceName(midi[0]), "WinMidi");

    // No device has this id. Setting a property on it still answers 0, while reading, acquiring
    // and priming report the unknown device, so a 0 from a set does not prove that the device
    // exists.
    const uint32_t unknown = 77;
    uint32_t size = 4, flags = 0;
    int32_t value = 0;
    EXPECT_EQ(dspSetProperty("SampleRate", unknown, &value, 4), 0);
    EXPECT_EQ(dspGetProperty("SampleRate", unknown, &value, &size), kDspUnknownDevice);
    EXPECT_EQ(dspGetPropertyInfo("SampleRate", unknown, &size, &flags), kDspUnknownDevice);
    EXPECT_EQ(dspAcquireDevice(unknown, 1), kDspUnknownDevice);
    EXPECT_EQ(dspIsDeviceAcquired(unknown), kDspUnknownDevice);
    EXPECT_EQ(dspPrimeDevice(unknown, 1), kDspUnknownDevice);
    EXPECT_EQ(dspIsDevicePrimed(unknown), kDspUnknownDevice);
    EXPECT_EQ(dspGetManagerPropertyInfo("NoSuchList", &size, &flags), kDspUnknownProperty);
    EXPECT_EQ(dspGetManagerProperty("NoSuchList", &value, &size), kDspUnknownProperty);
    EXPECT_EQ(dspGetPropertyInfo("NoSuchProperty", test, &size, &flags), kDspUnknownProperty);

    // List sizes: more than all devices writes nothing; fewer writes that many.
    uint32_t ids[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    // Size is in bytes: 16 asks for four ids where only two exist, so the array keeps its 0xAA.
    // With 4 bytes one id is written and the second slot stays untouched.
    size = 4 * 4;
    EXPECT_EQ(dspGetManagerProperty("AudioDeviceList", ids, &size), 0);
    EXPECT_EQ(ids[0], 0xAAu);
    size = 4;
    EXPECT_EQ(dspGetManagerProperty("AudioDeviceList", ids, &size), 0);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 0xAAu);

    // Acquire state answers exactly 0 or 1; ActiveAudioDevice follows it.
    EXPECT_EQ(dspIsDeviceAcquired(test), 0);
    uint32_t active = 5;
    size = 4;
    dspGetManagerProperty("ActiveAudioDevice", &active, &size);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(active, 0u);
    EXPECT_EQ(dspAcquireDevice(test, 1), 0);
    EXPECT_EQ(dspIsDeviceAcquired(test), 1);
    // Size has to be set again because the previous call, made with nothing acquired, brought it
    // down to 0.
    size = 4;
    dspGetManagerProperty("ActiveAudioDevice", &active, &size);
    EXPECT_EQ(active, test);
    EXPECT_EQ(size, 4u);
}

TEST_F(DeviceLayerTest, DestroyingTheManagerStopsAndReleasesAPrimedDevice)
{
    const uint32_t test = createAndFind();
    ASSERT_EQ(dspAcquireDevice(test, 1), 0);
    ASSERT_EQ(dspPrimeDevice(test, 1), 0);
    TTestAsioDriver* driver = TTestAsioDriver::live();
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(driver->started());
    // The device is still primed and acquired here; no call undoes either step first, so
    // destroying the manager has to do both.
    dspDestroyDeviceManager();
    EXPECT_EQ(TTestAsioDriver::live(), nullptr); // stopped, disposed and released
    EXPECT_EQ(currentAsioDriver.load(), nullptr);
}

// ---- the MIDI device -----------------------------------------------------------

namespace {
// The three vectors grow together in the listener, so one index describes one event until a test
// clears only some of them.
struct Heard {
    std::vector<std::vector<uint8_t>> messages;
    std::vector<int32_t> kinds;
    std::vector<uint64_t> times;
};
// The listener is a plain function and ignores its context arguments, so it finds the current
// test's record through this pointer. It doesn't check for null, so the pointer must be set before
// events can arrive.
Heard* gHeard = nullptr;
int listen(TMidiEvent* e, int, void*, void*)
{
    const uint8_t* b = e->bytes();
    // Copies the bytes, so the record doesn't depend on the event's storage after the call
    // returns.
    gHeard->messages.emplace_back(b, b + e->length);
    gHeard->kinds.push_back(e->kind);
    gHeard->times.push_back(e->time);
    return 0;
}
} // namespace

class MidiDeviceTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        gHeard = &heard;
        createAndFind();
        midi = deviceIds("MIDIDeviceList").at(0);
        dspSetMidiListener(&listen);
        // Acquiring comes before opening a port, because the port list is not ready on a device
        // that hasn't been acquired.
        ASSERT_EQ(dspAcquireDevice(midi, 1), 0);
        PortList open(1);
        open.set(0, 0, false, true, true);
        // 80 bytes are the 4-byte count plus one 76-byte port entry.
        ASSERT_EQ(dspSetProperty("PortDescription", midi, open.bytes.data(), 80), 0);
        // The sink is filled in by opening input 0 and goes back to null when that input is
        // closed, so it can't be fetched earlier.
        port = midiPorts.sinks[0];
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override
    {
        // The base class tears down first, so the listener still has a valid record if an event
        // arrives meanwhile.
        DeviceLayerTest::TearDown();
        gHeard = nullptr;
    }
    Heard heard;
    uint32_t midi = 0;
    TMidiInPort* port = nullptr;
};

TEST_F(MidiDeviceTest, ShortMessagesReachRingAndListenerOnlyWhilePrimed)
{
    const uint8_t on[] = {0x90, 60, 100};
    port->onShortMessage(on, 3, 1000);
    EXPECT_TRUE(heard.messages.empty()); // not primed: nothing
    dspPrimeDevice(midi, 1);
    port->onShortMessage(on, 3, 1000);
    const uint8_t sensing[] = {0xFE};
    port->onShortMessage(sensing, 1, 1000); // active sensing is never queued
    port->onShortMessage(on, 0, 1000); // length 0: lost, nothing written
    // Ten seconds ahead in microseconds. The event must be heard with an earlier time than this
    // stamp, whereas the past stamp of 1000 is kept as it is.
    const uint64_t future = dspNowUs() + 10'000'000;
    port->onShortMessage(on, 3, future); // stamped later than its arrival
    // Five messages went in; the unprimed one, the active sensing and the empty one are missing.
    ASSERT_EQ(heard.messages.size(), 2u);
    EXPECT_EQ(heard.messages[0], (std::vector<uint8_t>{0x90, 60, 100}));
    EXPECT_EQ(heard.kinds[0], 2);
    EXPECT_EQ(heard.times[0], 1000u);
    EXPECT_LT(heard.times[1], future);
}

TEST_F(MidiDeviceTest, SysExAssembly)
{
    dspPrimeDevice(midi, 1);
    // The chunks are fed in order to one port, and a message is delivered only when its F7
    // arrives, so the first case yields one message from two chunks.
    struct Case {
        std::vector<std::vector<uint8_t>> chunks;
        std::vector<std::vector<uint8_t>> delivered;
    } cases[] = {
        {{{0xF0, 0x7E, 0x7F}, {0x09, 0x01, 0xF7}}, {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}},
        {{{0xF0, 0x7D, 0xF7}}, {{0xF0, 0x7D, 0xF7}}}, // 3 bytes, inline
        {{{0x12, 0x34, 0xF0, 0x01, 0xF7, 0x55, 0xF0, 0x02, 0xF7}},
            {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}}}, // stray bytes ignored
    };
    for (const Case& c : cases) {
        heard.messages.clear();
        for (const auto& chunk : c.chunks)
            port->collectSysEx(chunk.data(), int(chunk.size()));
        EXPECT_EQ(heard.messages, c.delivered);
        // Kinds are not cleared between cases, so this also rechecks the earlier ones; SysEx has
        // kind 0 where short messages have 2.
        for (int32_t k : heard.kinds)
            EXPECT_EQ(k, 0);
    }
    // 32767 bytes are delivered; 32768 are dropped and the next F0 starts afresh.
    for (size_t total : {size_t(32767), size_t(32768)}) {
        heard.messages.clear();
        // The filler is below 0x80, so only the first and last bytes act as start and end marks.
        std::vector<uint8_t> big(total, 0x11);
        big.front() = 0xF0;
        big.back() = 0xF7;
        port->collectSysEx(big.data(), int(big.size()));
        const uint8_t small[] = {0xF0, 0x42, 0xF7};
        port->collectSysEx(small, 3);
        if (total == 32767) {
            ASSERT_EQ(heard.messages.size(), 2u);
            EXPECT_EQ(heard.messages[0].size(), 32767u);
        } else {
            ASSERT_EQ(heard.messages.size(), 1u);
            EXPECT_EQ(heard.messages[0], (std::vector<uint8_t>{0xF0, 0x42, 0xF7}));
        }
    }
}

TEST_F(MidiDeviceTest, PortDescriptionAndSending)
{
    uint32_t size = 0, flags = 0;
    ASSERT_EQ(dspGetPropertyInfo("PortDescription", midi, &size, &flags), 0);
    // Two inputs and one output make three entries: 3 * 76 + 4 = 232 bytes. Inputs come first, so
    // the output's entry starts at 4 + 152.
    EXPECT_EQ(size, 76u * 3 + 4);
    std::vector<uint8_t> all(size);
    ASSERT_EQ(dspGetProperty("PortDescription", midi, all.data(), &size), 0);
    EXPECT_EQ(all[4 + 5], 1); // input 0 open
    EXPECT_EQ(all[4 + 76 + 5], 0); // input 1 closed
    EXPECT_EQ(all[4 + 152 + 4], 1); // output direction
    EXPECT_STREQ(reinterpret_cast<char*>(&all[4 + 12]), "Test In 1");

    PortList one(1);
    one.set(0, 0, true, false, false);
    size = 80;
    EXPECT_EQ(dspGetProperty("PortDescription", midi, one.bytes.data(), &size), 0);
    EXPECT_EQ(one.entry(0)[5], 0); // output 0 not open yet
    // There is no output 5, so the single-entry query fails instead of answering with a closed
    // port.
    one.set(0, 5, true, false, false);
    EXPECT_EQ(dspGetProperty("PortDescription", midi, one.bytes.data(), &size), kDspNotReady);
    PortList two(2);
    two.entry(0)[5] = 0x77;
    size = two.size();
    EXPECT_EQ(dspGetProperty("PortDescription", midi, two.bytes.data(), &size), 0);
    EXPECT_EQ(two.entry(0)[5], 0x77); // two entries: nothing filled

    // Open output 0 and send: 3 bytes go out, 2 bytes do not.
    one.set(0, 0, true, true, true);
    ASSERT_EQ(dspSetProperty("PortDescription", midi, one.bytes.data(), 80), 0);
    // All three sends answer 0 but only the first goes out: the second is too short and the third
    // names a port that isn't open. The return value therefore doesn't tell whether anything was
    // sent.
    TMidiEvent e;
    e.length = 3;
    e.data[0] = 0x90;
    e.data[1] = 0x3C;
    e.data[2] = 0x40;
    EXPECT_EQ(dspSendMidi(&e), 0);
    e.length = 2;
    EXPECT_EQ(dspSendMidi(&e), 0);
    e.port = 4;
    e.length = 3;
    EXPECT_EQ(dspSendMidi(&e), 0);
    // Sending happens on another thread, so the sent list may only be read after this wait.
    ASSERT_TRUE(midiWaitForOutput()); // the device's MIDI thread sends
    ASSERT_EQ(midiPorts.sent.size(), 1u);
    EXPECT_EQ(midiPorts.sent[0], (std::vector<uint8_t>{0x90, 0x3C, 0x40}));

    // A port that fails to open answers -9366.
    midiPorts.failOpen = true;
    // Input 1 is still closed, so this request really tries to open a port and meets the failure.
    one.set(0, 1, false, true, true);
    EXPECT_EQ(dspSetProperty("PortDescription", midi, one.bytes.data(), 80), kDspUnknownDevice);
    // Closing twice answers true both times.
    one.set(0, 0, false, false, false);
    EXPECT_EQ(dspSetProperty("PortDescription", midi, one.bytes.data(), 80), 0);
    EXPECT_EQ(dspSetProperty("PortDescription", midi, one.bytes.data(), 80), 0);
    EXPECT_EQ(midiPorts.sinks[0], nullptr);
}

TEST_F(DeviceLayerTest, MidiDeviceWithoutPorts)
{
    // Must be set before the manager is created; the MIDI device is still listed without ports.
    midiPorts.inputs = midiPorts.outputs = 0;
    createAndFind();
    const uint32_t midi = deviceIds("MIDIDeviceList").at(0);
    uint32_t size = 9, flags = 9;
    EXPECT_EQ(dspGetPropertyInfo("PortDescription", midi, &size, &flags), kDspNotReady);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(dspAcquireDevice(midi, 1), 0);
    ASSERT_EQ(dspGetPropertyInfo("PortDescription", midi, &size, &flags), 0);
    // With no ports the list is just its 4-byte count, which reads back as 0 over the preset -1.
    EXPECT_EQ(size, 4u);
    int32_t count = -1;
    EXPECT_EQ(dspGetProperty("PortDescription", midi, &count, &size), 0);
    EXPECT_EQ(count, 0);
    TMidiEvent e;
    e.length = 3;
    EXPECT_EQ(dspSendMidi(&e), 0); // no output port: nothing sent, still 0
}
