/*
 * Drives the ASIO device through the public dsp calls while a test driver plays the hardware, and
 * checks both what the driver was told and what the callback received. The fixture acquires the
 * device, installs capture() and primes it; a test then calls tick() for a buffer switch and reads
 * the results right after. cfg describes the driver and is filled before the device is created;
 * some tests change or read it later to see the driver's side. Ports travel as packed lists, a
 * 4-byte count followed by 76-byte entries.
 */
#include "DeviceTestSupport.h"

#include <atomic>
#include <chrono>
#include <cmath>

#include "dsp/devices/AsioDevice.h"
#include "dsp/devices/DeviceClock.h"

namespace {

// Handed to capture() as its user pointer. calls adds up, the channel lists describe the latest
// block alone, and outputValue goes the other way, from the test to the device.
struct Captured {
    int calls = 0;
    std::vector<int32_t> inChannels, outChannels;
    std::vector<float> firstInput;
    float outputValue = 0.0f;
};

int capture(TDeviceIOBlock* b, int, void* user, void*)
{
    auto* c = static_cast<Captured*>(user);
    ++c->calls;
    c->inChannels.assign(b->inputChannels, b->inputChannels + b->inputCount);
    c->outChannels.assign(b->outputChannels, b->outputChannels + b->outputCount);
    // With no input enabled there is no inputs[0] to read; firstInput then keeps what an earlier
    // block left.
    if (b->inputCount > 0)
        c->firstInput.assign(b->inputs[0], b->inputs[0] + b->inputFrames);
    for (int j = 0; j < b->outputCount; ++j)
        for (int i = 0; i < b->frames; ++i)
            b->outputs[j][i] = c->outputValue;
    return 0;
}

} // namespace

class AsioDeviceTest : public DeviceLayerTest {
protected:
    // The callback is installed before priming so that it is in place for the first switch. The
    // checks are EXPECT because ASSERT needs a void function, and this one returns the id.
    uint32_t startDevice(bool prime = true)
    {
        const uint32_t id = createAndFind();
        EXPECT_NE(id, 0u);
        EXPECT_EQ(dspAcquireDevice(id, 1), 0);
        dspSetDeviceCallback(id, &capture, &cap, nullptr);
        if (prime) {
            EXPECT_EQ(dspPrimeDevice(id, 1), 0);
        }
        return id;
    }
    // Sends a one-entry list, 4 + 76 = 80 bytes. The last argument of set() is the enable mark;
    // the one before it, the active mark, stays true.
    void enable(uint32_t id, int channel, bool output, bool on)
    {
        PortList one(1);
        one.set(0, channel, output, true, on);
        EXPECT_EQ(dspSetProperty("EnableAudioPort", id, one.bytes.data(), 80), 0);
    }
    TTestAsioDriver* driver() { return TTestAsioDriver::live(); }
    Captured cap;
};

TEST_F(AsioDeviceTest, OnlyActiveChannelsGetBuffersAndOnlyEnabledOnesReachTheBlock)
{
    cfg.inputs = 4;
    cfg.outputs = 4;
    const uint32_t id = startDevice();
    // After acquire the first two channels each way are active, none enabled.
    EXPECT_EQ(driver()->bufferedChannels(true), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(driver()->bufferedChannels(false), (std::vector<int32_t>{0, 1}));
    driver()->tick();
    EXPECT_EQ(cap.calls, 1);
    EXPECT_TRUE(cap.outChannels.empty());
    // Enabling while running takes effect at the next switch without a restart.
    enable(id, 1, true, true);
    enable(id, 0, false, true);
    const int starts = driver()->starts;
    driver()->tick();
    EXPECT_EQ(cap.outChannels, (std::vector<int32_t>{1}));
    EXPECT_EQ(cap.inChannels, (std::vector<int32_t>{0}));
    EXPECT_EQ(driver()->starts, starts);
}

TEST_F(AsioDeviceTest, TwoOutputsWithOneActiveGetBothBuffers)
{
    cfg.outputs = 2;
    const uint32_t id = createAndFind();
    ASSERT_EQ(dspAcquireDevice(id, 1), 0);
    PortList one(1);
    one.set(0, 0, true, false, false); // output 0 inactive
    ASSERT_EQ(dspSetProperty("ActiveAudioPort", id, one.bytes.data(), 80), 0);
    ASSERT_EQ(dspPrimeDevice(id, 1), 0);
    // The active output comes first and the inactive one fills the second place, so the driver
    // still gets a pair: {1, 0}, not {1}.
    EXPECT_EQ(driver()->bufferedChannels(false), (std::vector<int32_t>{1, 0}));
}

TEST_F(AsioDeviceTest, PortDescriptionSetRestartsAndRoutesTheOutput)
{
    cap.outputValue = 0.5f;
    const uint32_t id = startDevice();
    uint32_t size = 0, flags = 0;
    ASSERT_EQ(dspGetPropertyInfo("PortDescription", id, &size, &flags), 0);
    EXPECT_EQ(size, 80u * 4 + 4);
    std::vector<uint8_t> all(size);
    ASSERT_EQ(dspGetProperty("PortDescription", id, all.data(), &size), 0);
    int32_t count;
    std::memcpy(&count, all.data(), 4);
    EXPECT_EQ(count, 4);
    const int32_t wantIndex[] = {0, 1, 0, 1};
    const uint8_t wantDir[] = {0, 0, 1, 1};
    for (int k = 0; k < 4; ++k) {
        const uint8_t* e = all.data() + 4 + 76 * k;
        int32_t index;
        std::memcpy(&index, e, 4);
        EXPECT_EQ(index, wantIndex[k]);
        EXPECT_EQ(e[4], wantDir[k]);
        // Byte 5 is the active mark and byte 6 the enable mark: after acquiring, all four ports
        // are active and none is enabled.
        EXPECT_EQ(e[5], 1);
        EXPECT_EQ(e[6], 0);
    }
    PortList one(1);
    one.set(0, 1, true, true, true);
    const int starts = driver()->starts;
    ASSERT_EQ(dspSetProperty("PortDescription", id, one.bytes.data(), 80), 0);
    EXPECT_EQ(driver()->starts, starts + 1);
    driver()->tick();
    EXPECT_EQ(cap.outChannels, (std::vector<int32_t>{1}));
    int32_t raw;
    // The switches begin with half 0 again after the restart, so this first tick filled half 0 of
    // output 1.
    std::memcpy(&raw, driver()->buffer(false, 1, 0), 4);
    EXPECT_EQ(raw, 1073741696); // 0.5 * 2147483392
    // A one-port query with a channel out of range.
    one.set(0, 9, true, false, false);
    size = 80;
    EXPECT_EQ(dspGetProperty("PortDescription", id, one.bytes.data(), &size), kDspNotReady);
    size = 79;
    EXPECT_EQ(dspGetProperty("PortDescription", id, one.bytes.data(), &size), kDspNotReady);
    EXPECT_EQ(dspSetProperty("PortDescription", id, one.bytes.data(), 79), kDspNotReady);
}

// Driver samples of every type convert to the same floats and back: chosen by
// the sample type, not by its byte size alone.
TEST_F(AsioDeviceTest, ConversionFollowsTheDriversSampleType)
{
    // For 16 bits, input is divided by 32768 and output multiplied by 32767: 0x8000 reads as -1.0,
    // while 1.0 goes out as 0x7FFF. The full 32-bit type scales output by 0x7FFFFF00, which leaves
    // its low byte 0. The types with fewer bits in a 32-bit word keep the value in the low bits,
    // sign extended: 0xFFC00000 with 24 bits is -4194304 / 8388608 = -0.5.
    struct Case {
        int32_t type;
        std::vector<uint8_t> inBytes; // first input sample
        float expectIn;
        std::vector<uint8_t> outBytes; // first output sample for output 1.0
    } cases[] = {
        {kAsioInt16LSB, {0x00, 0x80}, -1.0f, {0xFF, 0x7F}},
        {kAsioInt16MSB, {0x80, 0x00}, -1.0f, {0x7F, 0xFF}},
        {kAsioInt24LSB, {0x00, 0x00, 0x80}, -1.0f, {0xFF, 0xFF, 0x7F}},
        {kAsioInt24MSB, {0x40, 0x00, 0x00}, 0.5f, {0x7F, 0xFF, 0xFF}},
        {kAsioInt32LSB, {0x00, 0x00, 0x00, 0xC0}, -0.5f, {0x00, 0xFF, 0xFF, 0x7F}},
        {kAsioFloat32LSB, {0x00, 0x00, 0x00, 0x3F}, 0.5f, {0x00, 0x00, 0x80, 0x3F}},
        {kAsioFloat32MSB, {0x3F, 0x00, 0x00, 0x00}, 0.5f, {0x3F, 0x80, 0x00, 0x00}},
        {kAsioFloat64LSB, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, 0.5f, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {kAsioInt32LSB16, {0x00, 0x40, 0x00, 0x00}, 0.5f, {0xFF, 0x7F, 0x00, 0x00}},
        {kAsioInt32LSB24, {0x00, 0x00, 0xC0, 0xFF}, -0.5f, {0xFF, 0xFF, 0x7F, 0x00}},
        {kAsioInt32MSB20, {0x00, 0x04, 0x00, 0x00}, 0.5f, {0x00, 0x07, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        cfg.sampleType = c.type;
        // Empties firstInput, so the assertion below proves that an input arrived in this round;
        // the address given to the device stays the same.
        cap = Captured{};
        cap.outputValue = 1.0f;
        const uint32_t id = startDevice();
        enable(id, 0, false, true);
        enable(id, 0, true, true);
        driver()->tick(); // the first switch clears every buffer
        // Written between the two ticks: any earlier and the clearing would wipe it, any later and
        // half 1 would have been read already.
        std::memcpy(driver()->buffer(true, 0, 1), c.inBytes.data(), c.inBytes.size());
        driver()->tick(); // half 1 with our input
        ASSERT_FALSE(cap.firstInput.empty());
        EXPECT_FLOAT_EQ(cap.firstInput[0], c.expectIn);
        const uint8_t* out = static_cast<const uint8_t*>(driver()->buffer(false, 0, 1));
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.outBytes.size()), c.outBytes);
        dspDestroyDeviceManager();
    }
}

TEST_F(AsioDeviceTest, OneChannelDirectionStillConverts)
{
    cfg.inputs = 0;
    cfg.outputs = 1;
    cfg.sampleType = kAsioInt16LSB;
    cap.outputValue = -1.0f;
    const uint32_t id = startDevice();
    enable(id, 0, true, true);
    driver()->tick();
    int16_t v;
    std::memcpy(&v, driver()->buffer(false, 0, 0), 2);
    // -1.0 * 32767: the output scale is the same on both sides of zero, so -1.0 does not become
    // -32768.
    EXPECT_EQ(v, -32767);
    // A direction without channels: marks answer -9368, counts 0.
    PortList one(1);
    one.set(0, 0, false, true, true);
    EXPECT_EQ(dspSetProperty("EnableAudioPort", id, one.bytes.data(), 80), 0); // skipped
}

namespace {
// A clock that moves 10 ms at every look: the stop wait sees its bound pass
// after a few looks, however slow the machine.
std::atomic<uint64_t> gSteppingNow{0};
uint64_t steppingClock()
{
    // fetch_add returns the old value, so the step is added again to get the new one. From a start
    // of 5000000 the calls return 5010000, 5020000 and so on, in microseconds.
    return gSteppingNow.fetch_add(10000) + 10000;
}
} // namespace

TEST_F(AsioDeviceTest, StopReturnsWithinItsBoundWhenTheDriverNeverCallsBack)
{
    cfg.bufferFrames = 4410; // 100 ms at 44100 Hz: bound = 200 ms + 100 ms
    const uint32_t id = startDevice();
    TTestAsioDriver* d = driver();
    gSteppingNow = 5'000'000;
    dspSetClockSource(&steppingClock);
    const uint64_t t0 = gSteppingNow.load();
    EXPECT_EQ(dspPrimeDevice(id, 0), 0);
    // load() does not advance the clock, so the difference counts the looks taken by the stop
    // alone: 300000 us are 30 of them.
    const uint64_t waitedUs = gSteppingNow.load() - t0;
    // Removes the stepping clock, which would otherwise stay installed for later tests.
    dspSetClockSource(nullptr);
    EXPECT_GE(waitedUs, 300000u); // the whole bound ...
    EXPECT_LE(waitedUs, 320000u); // ... and not much more
    // The stop is carried through after the wait has run out: driver stopped once, buffers
    // disposed, device no longer primed.
    EXPECT_FALSE(d->started());
    EXPECT_EQ(d->stops, 1);
    EXPECT_TRUE(d->bufferedChannels(false).empty()); // disposed
    EXPECT_EQ(dspIsDevicePrimed(id), 0);
}

TEST_F(AsioDeviceTest, PropertiesOfTheDevice)
{
    cfg.clocks = {"Internal", "Word Clock", "ADAT"};
    cfg.currentClock = 1;
    const uint32_t id = createAndFind();
    int32_t desc[2] = {9, 9};
    // Goes both ways: the room in the buffer on entry, the bytes written on return.
    uint32_t size = 8, flags = 0;
    EXPECT_EQ(dspGetProperty("DeviceDescription", id, desc, &size), 0); // also before acquire
    EXPECT_EQ(desc[0], 0);
    EXPECT_EQ(desc[1], 1);
    EXPECT_EQ(dspGetPropertyInfo("SampleRate", id, &size, &flags), kDspUnknownProperty);
    EXPECT_EQ(dspSetProperty("BufferSize", id, desc, 4), kDspUnknownProperty);
    int32_t rate[2] = {0, 0};
    size = 4;
    // The rate needs an acquired device. The refusal also sets size to 0, so it has to be filled
    // in again before the next call.
    EXPECT_EQ(dspGetProperty("SampleRate", id, rate, &size), kDspNotReady);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(dspAcquireDevice(id, 1), 0);
    // More room than needed is refused as well: this property takes exactly 4 bytes.
    size = 8;
    EXPECT_EQ(dspGetProperty("SampleRate", id, rate, &size), kDspNotReady);
    size = 4;
    EXPECT_EQ(dspGetProperty("SampleRate", id, rate, &size), 0);
    EXPECT_EQ(rate[0], 44100);
    // Rates of 0 or below are refused and change nothing.
    for (int32_t bad : {0, -48000}) {
        EXPECT_EQ(dspSetProperty("SampleRate", id, &bad, 4), kDspNotReady);
    }
    int32_t r48 = 48000;
    EXPECT_EQ(dspSetProperty("SampleRate", id, &r48, 4), 0);
    // The driver turns this rate down, and the 48000 accepted before stays in cfg, which it shares
    // with the test.
    int32_t refused = 96000;
    EXPECT_NE(dspSetProperty("SampleRate", id, &refused, 4), 0);
    EXPECT_EQ(cfg.rate, 48000.0);

    ASSERT_EQ(dspGetPropertyInfo("SampleRateList", id, &size, &flags), 0);
    EXPECT_EQ(size, 4u * 2 + 8);
    EXPECT_EQ(flags, 1u);
    std::vector<int32_t> rates(size / 4);
    ASSERT_EQ(dspGetProperty("SampleRateList", id, rates.data(), &size), 0);
    EXPECT_EQ(rates[0], 2);
    EXPECT_EQ(rates[1], 44100);
    EXPECT_EQ(rates[2], 48000);

    ASSERT_EQ(dspGetPropertyInfo("ClockList", id, &size, &flags), 0);
    EXPECT_EQ(size, 132u * 3 + 4);
    std::vector<uint8_t> clocks(size);
    ASSERT_EQ(dspGetProperty("ClockList", id, clocks.data(), &size), 0);
    for (int k = 0; k < 3; ++k) {
        int32_t index;
        std::memcpy(&index, clocks.data() + 4 + 132 * k, 4);
        EXPECT_EQ(index, k);
    }
    // Entry 1 starts at 4 + 132 = 136, and its name follows the 4-byte index, at 140.
    EXPECT_STREQ(reinterpret_cast<char*>(clocks.data() + 4 + 132 + 4), "Word Clock");
    uint8_t cur[36];
    size = 36;
    ASSERT_EQ(dspGetProperty("Clock", id, cur, &size), 0);
    int32_t curIndex;
    std::memcpy(&curIndex, cur, 4);
    EXPECT_EQ(curIndex, 1);
    EXPECT_STREQ(reinterpret_cast<char*>(cur + 4), "Word Clock");

    // Latency: 441 frames at 44100 Hz are 10 ms; a later report of 0 keeps it.
    int32_t r44 = 44100;
    // The rate is still 48000 from above, where 441 frames would last 9.19 ms, so it is put back
    // first.
    dspSetProperty("SampleRate", id, &r44, 4);
    int32_t ms = 0;
    size = 4;
    ASSERT_EQ(dspGetProperty("Latency", id, &ms, &size), 0);
    EXPECT_EQ(ms, 10);
    cfg.outputLatency = 0;
    ASSERT_EQ(dspGetProperty("Latency", id, &ms, &size), 0);
    EXPECT_EQ(ms, 10);

    char name[8];
    size = sizeof name;
    ASSERT_EQ(dspGetProperty("DeviceName", id, name, &size), 0);
    EXPECT_STREQ(name, "Test Dr"); // cut and terminated
    EXPECT_EQ(size, 8u);

    // StreamDescription lists the channels with both marks.
    PortList one(1);
    one.set(0, 1, true, true, true);
    dspSetProperty("EnableAudioPort", id, one.bytes.data(), 80);
    ASSERT_EQ(dspGetPropertyInfo("StreamDescription", id, &size, &flags), 0);
    // A fixed part of 16 bytes and 28 for the one channel with both marks, 44 bytes or 11 values
    // in all.
    EXPECT_EQ(size, 16u + 28);
    std::vector<int32_t> stream(size / 4);
    ASSERT_EQ(dspGetProperty("StreamDescription", id, stream.data(), &size), 0);
    EXPECT_EQ(stream[0], 1);
    EXPECT_EQ(stream[1], 256);
    EXPECT_EQ(stream[2], 44100);
    EXPECT_EQ(stream[3] & 0xFF, 1); // direction output
    EXPECT_EQ(stream[4], 0); // stream 0
    EXPECT_EQ(stream[5], 1); // channel 1
}

TEST_F(AsioDeviceTest, HostMessagesRatesAndControlPanel)
{
    cfg.rates = {44100, 48000};
    const uint32_t id = startDevice();
    // The answer depends on the value as well as the selector: selector 1 gives 0 for 4 but 1 for
    // 7 and 10.
    struct {
        int32_t selector, value, answer;
    } msgs[] = {{1, 4, 0}, {1, 7, 1}, {1, 10, 1}, {2, 0, 2}, {4, 0, 0}, {5, 0, 1}, {9, 0, 0}, {42, 0, 0}};
    for (auto m : msgs) {
        EXPECT_EQ(driver()->sendMessage(m.selector, m.value), m.answer);
    }
    // Sent apart from the table because it leaves a request pending, which the first ControlPanel
    // query below reports and acts on.
    EXPECT_EQ(driver()->sendMessage(3, 0), 1); // reset request
    int32_t panel = 0;
    uint32_t size = 4;
    ASSERT_EQ(dspGetProperty("ControlPanel", id, &panel, &size), 0);
    EXPECT_EQ(panel, 1);
    EXPECT_EQ(dspIsDevicePrimed(id), 1); // running again afterwards
    ASSERT_EQ(dspGetProperty("ControlPanel", id, &panel, &size), 0);
    EXPECT_EQ(panel, 0); // the request was cleared by the reload
    // A refused rate does not stop the running host.
    const int stops = driver()->stops;
    // This rate is not in cfg.rates. The stop count was read after the reload, which may have
    // stopped the driver itself.
    int32_t bad = 22050;
    EXPECT_NE(dspSetProperty("SampleRate", id, &bad, 4), 0);
    EXPECT_EQ(driver()->stops, stops);
}
