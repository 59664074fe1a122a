// The ALSA device classes on the fake PCM backend: sizes and timing rules,
// property errors, streaming through the ring and the two buffers, and the
// manager's list of them.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "DeviceTestSupport.h"
#include "dsp/devices/AlsaDevices.h"
#include "dsp/devices/FakePcm.h"
#include "dsp/pcm/SampleFormatConverter.h"

namespace {

// Every test of this program starts without ALSA PCMs, so that the device
// lists of the other tests hold only their own drivers.
TFakePcmBackend gNoPcms;
struct NoPcmEnvironment : ::testing::Environment {
    void SetUp() override { dspSetPcmBackend(&gNoPcms); }
};
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new NoPcmEnvironment);

int32_t getInt(TAudioDevice& d, const char* name, int* result = nullptr)
{
    int32_t v = -12345;
    uint32_t size = 4;
    const int r = d.getProperty(name, &v, &size);
    if (result)
        *result = r;
    return v;
}
int setInt(TAudioDevice& d, const char* name, int32_t v)
{
    return d.setProperty(name, &v, 4);
}

// Waits (without a fixed sleep) until `done` holds, at most a few seconds.
template <class F> bool eventually(F done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The value a test host writes at frame k of channel c: a ramp through
// -1.5 .. 1.5 (so samples past full scale occur) with NaN now and then.
float rampValue(uint64_t k, int c)
{
    if (k % 997 == 500)
        return std::nanf("");
    return float(int64_t((k * 7 + uint64_t(c) * 131) % 3001) - 1500) / 1000.0f;
}

struct RampHost {
    uint64_t frame = 0;
    std::atomic<int> calls{0};
    std::atomic<long> writtenAtFirstCall{-1};
    TFakePcmBackend* fake = nullptr;
    static int callback(TDeviceIOBlock* b, int, void* user, void*)
    {
        auto* self = static_cast<RampHost*>(user);
        if (self->calls.fetch_add(1) == 0 && self->fake)
            self->writtenAtFirstCall = long(self->fake->lastStream(false).written.size());
        for (int32_t f = 0; f < b->frames; ++f)
            for (int32_t c = 0; c < b->outputCount; ++c)
                b->outputs[c][f] = rampValue(self->frame + uint64_t(f), c);
        self->frame += uint64_t(b->frames);
        return 0;
    }
};

class AlsaFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        TFakePcmBackend::Device def;
        def.name = "default";
        def.capture = true;
        def.maxChannels = 16;
        fake.devices.push_back(def);
        dspSetPcmBackend(&fake);
        captures.devices = {{"default", ""}};
    }
    void TearDown() override { dspSetPcmBackend(&gNoPcms); }
    TFakePcmBackend fake;
    TCaptureList captures;
};

} // namespace

TEST(AlsaTimerRules, BlockFramesAreTheNextMultipleOf128UpTo8192)
{
    struct Case {
        int32_t ms;
        float rate;
        int32_t block;
    } cases[] = {
        {30, 44100, 1408}, // 1323 frames
        {10, 44100, 512}, // 441 frames
        {1000, 8063, 8064}, // the last step below the cap
        {1000, 8064, 8192}, // 8064 frames and more: the cap
        {1000, 96000, 8192},
        {0, 44100, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(TDirectSoundDevice::blockRule(c.ms, c.rate), c.block);
    }
}

TEST_F(AlsaFake, TimerDeviceLatencyBlockAndPeriod)
{
    TDirectSoundDevice d({"default", ""}, &captures);
    EXPECT_EQ(setInt(d, "Latency", 35), kDspNotReady); // released
    ASSERT_EQ(d.acquire(true), 0);

    // "Latency" reads and writes the latency plus 5 ms; below the minimum
    // (128 frames, 2 ms at 44.1 kHz) the minimum is stored.
    EXPECT_EQ(getInt(d, "Latency"), 35);
    EXPECT_EQ(setInt(d, "Latency", 6), 0);
    EXPECT_EQ(getInt(d, "Latency"), 7);
    EXPECT_EQ(d.latencyMs(), 2);
    int32_t range[3] = {};
    uint32_t size = 12;
    ASSERT_EQ(d.getProperty("Latency", range, &size), 0);
    EXPECT_EQ(range[0], 2);
    EXPECT_EQ(range[1], 7);
    EXPECT_EQ(range[2], 97);

    struct Case {
        int32_t latencySet; // as "Latency" takes it
        int32_t frames, block, period;
    } cases[] = {{35, 1323, 1408, 7}, {15, 441, 512, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latencySet);
        ASSERT_EQ(setInt(d, "Latency", c.latencySet), 0);
        ASSERT_EQ(d.prime(true), 0);
        EXPECT_EQ(d.latencyBytes(), c.frames * 4);
        EXPECT_EQ(d.blockFrames(), c.block);
        EXPECT_EQ(getInt(d, "BufferSize"), c.block);
        EXPECT_EQ(d.timerPeriodMs(), c.period);
        ASSERT_EQ(d.prime(false), 0);
    }

    // "BufferSize" caps the block at 8192 and derives the latency from it;
    // no frames at all is refused and changes nothing.
    EXPECT_EQ(setInt(d, "BufferSize", 10000), 0);
    EXPECT_EQ(getInt(d, "BufferSize"), 8192);
    EXPECT_EQ(d.latencyMs(), 185);
    for (int32_t bad : {0, -64}) {
        EXPECT_EQ(setInt(d, "BufferSize", bad), kDspNotReady);
        EXPECT_EQ(getInt(d, "BufferSize"), 8192);
        EXPECT_EQ(d.latencyMs(), 185);
    }
    ASSERT_EQ(d.prime(true), 0);
    EXPECT_EQ(d.blockFrames(), 8192);
    d.prime(false);
}

TEST_F(AlsaFake, RatesOfZeroOrBelowAreRefusedByBothClasses)
{
    TDirectSoundDevice ds({"default", ""}, &captures);
    TMmeDevice mme({"default", ""}, &captures);
    for (TAudioDevice* d : {static_cast<TAudioDevice*>(&ds), static_cast<TAudioDevice*>(&mme)}) {
        ASSERT_EQ(d->acquire(true), 0);
        ASSERT_EQ(setInt(*d, "SampleRate", 48000), 0);
        for (int32_t bad : {0, -44100, INT32_MIN}) {
            SCOPED_TRACE(bad);
            EXPECT_EQ(setInt(*d, "SampleRate", bad), kDspNotReady);
            EXPECT_EQ(getInt(*d, "SampleRate"), 48000);
        }
        // Every derived length stays defined.
        EXPECT_GT(getInt(*d, "Latency"), 0);
    }
}

TEST_F(AlsaFake, TimerDeviceStartErrorsAndInputList)
{
    fake.devices.push_back({"hw2", "", true, true});
    captures.devices.push_back({"hw2", "Card Two"});
    TDirectSoundDevice d({"default", ""}, &captures);
    ASSERT_EQ(d.acquire(true), 0);

    // One entry short: nothing written and -9368; the full list names the backend.
    std::vector<TDeviceEntry> list(3);
    uint32_t size = 68 * 2;
    list[0].index = 77;
    EXPECT_EQ(d.getProperty("AudioInDeviceList", list.data(), &size), kDspNotReady);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(list[0].index, 77);
    size = 68 * 3;
    ASSERT_EQ(d.getProperty("AudioInDeviceList", list.data(), &size), 0);
    EXPECT_EQ(list[0].index, -1);
    EXPECT_STREQ(list[0].name, "no device");
    EXPECT_STREQ(list[2].name, "ALSA timer hw2 (Card Two)");

    // No output channel marked: nothing to pace the stream. With capture
    // channels only, the same.
    PortList off(2);
    off.set(0, 0, true, false, false);
    off.set(1, 1, true, false, false);
    ASSERT_EQ(d.setProperty("ActiveAudioPort", off.bytes.data(), off.size()), 0);
    EXPECT_EQ(d.prime(true), kDspUnknownProperty);
    TDeviceEntry in{1, "ALSA timer hw2 (Card Two)"};
    ASSERT_EQ(d.setProperty("AudioInDevice", &in, 68), 0);
    PortList inputs(1);
    inputs.set(0, 0, false, true, true);
    PortList outputsOff(2);
    outputsOff.set(0, 0, true, false, false);
    outputsOff.set(1, 1, true, false, false);
    ASSERT_EQ(d.setProperty("PortDescription", inputs.bytes.data(), inputs.size()), 0);
    ASSERT_EQ(d.setProperty("PortDescription", outputsOff.bytes.data(), outputsOff.size()), 0);
    EXPECT_EQ(d.prime(true), kDspUnknownProperty);
    EXPECT_FALSE(d.isPrimed());

    // Selecting an input device re-acquires: the marks are back to their defaults.
    TDeviceEntry active{};
    size = 68;
    ASSERT_EQ(d.getProperty("ActiveAudioInDevice", &active, &size), 0);
    EXPECT_EQ(active.index, 1);
    TDeviceEntry none{-1, "no device"};
    EXPECT_EQ(d.setProperty("AudioInDevice", &none, 68), 0);
    size = 68;
    d.getProperty("ActiveAudioInDevice", &active, &size);
    EXPECT_EQ(active.index, -1);
    EXPECT_EQ(d.prime(true), 0);
    d.prime(false);
}

TEST_F(AlsaFake, TimerDeviceStreamsEveryBlockInOrderSaturated)
{
    TDirectSoundDevice d({"default", ""}, &captures);
    RampHost host;
    host.fake = &fake;
    ASSERT_EQ(d.acquire(true), 0);
    d.setCallback(&RampHost::callback, &host, nullptr);
    ASSERT_EQ(setInt(d, "Latency", 35), 0);
    ASSERT_EQ(d.prime(true), 0);

    // The first pass of the first tick prepares a block before any frame is written.
    d.tick();
    EXPECT_EQ(host.writtenAtFirstCall.load(), 0);
    EXPECT_EQ(fake.lastStream(false).written.size(), size_t(1323 * 2));

    // The virtual clock plays one timer period per tick, with an uneven
    // stretch now and then; the ring wraps many times.
    for (int t = 0; t < 400; ++t) {
        fake.advance(t % 50 == 0 ? 700 : 308);
        d.tick();
        // Halfway the stream underruns once: the device prepares it again and goes on.
        if (t == 200)
            fake.underrunNext();
    }
    d.prime(false);
    const auto st = fake.lastStream(false);
    const size_t frames = st.written.size() / 2;
    ASSERT_GT(frames, size_t(100000));
    EXPECT_LE(frames, size_t(host.frame));
    size_t wrong = 0;
    for (size_t k = 0; k < frames; ++k)
        for (int c = 0; c < 2; ++c)
            wrong += st.written[k * 2 + size_t(c)] != pcm::floatToInt16(rampValue(k, c));
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(d.xruns(), 1u);
    EXPECT_EQ(st.underruns, 1);
    // Always at most the latency ahead of the play cursor.
    EXPECT_LE(long(frames) - st.played, 1323 + 1);
}

TEST_F(AlsaFake, BufferDeviceProbesChannelsAndRates)
{
    TFakePcmBackend::Device six{"six", "", true, false};
    six.maxChannels = 6;
    TFakePcmBackend::Device mute{"mute", "", true, false};
    mute.rates.clear();
    mute.maxChannels = 0;
    fake.devices.push_back(six);
    fake.devices.push_back(mute);
    struct Case {
        const char* name;
        int32_t channels;
        size_t rates;
    } cases[] = {{"default", 2, 10}, {"six", 6, 10}, {"mute", 0, 0}, {"missing", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMmeDevice d({c.name, ""}, &captures);
        ASSERT_EQ(d.acquire(true), 0);
        EXPECT_EQ(d.outputChannels(), c.channels);
        EXPECT_EQ(d.rates().size(), c.rates);
        uint32_t size = 0, flags = 0;
        ASSERT_EQ(d.propertyInfo("SampleRateList", &size, &flags), 0);
        EXPECT_EQ(size, 4 * c.rates + 8);
        ASSERT_EQ(d.propertyInfo("PortDescription", &size, &flags), 0);
        EXPECT_EQ(size, 4 + 80 * uint32_t(c.channels));
    }
}

TEST_F(AlsaFake, BufferDeviceLengthsAndInputSelection)
{
    TMmeDevice d({"default", ""}, &captures);
    EXPECT_EQ(setInt(d, "Latency", 10), kDspNotReady);
    ASSERT_EQ(d.acquire(true), 0);
    EXPECT_EQ(setInt(d, "Latency", 10), 0);
    EXPECT_EQ(d.outputFrames(), 441);
    EXPECT_EQ(getInt(d, "Latency"), 10);
    for (int32_t v : {0, -5}) {
        EXPECT_EQ(setInt(d, "BufferSize", v), 0);
        EXPECT_EQ(getInt(d, "BufferSize"), 1);
    }
    // The active mark is descriptive here: setting it changes nothing.
    PortList off(1);
    off.set(0, 1, true, false, false);
    EXPECT_EQ(d.setProperty("ActiveAudioPort", off.bytes.data(), off.size()), 0);
    PortList one(1);
    one.set(0, 1, true, false, false);
    uint32_t size = 80;
    ASSERT_EQ(d.getProperty("PortDescription", one.bytes.data(), &size), 0);
    EXPECT_EQ(one.entry(0)[5], 1);
    EXPECT_EQ(one.entry(0)[6], 1);

    TDeviceEntry none{-1, "no device"};
    EXPECT_EQ(d.setProperty("AudioInDevice", &none, 68), kDspNoSuchDevice);
    EXPECT_EQ(d.inputChannels(), 0);
    TDeviceEntry first{0, ""};
    EXPECT_EQ(d.setProperty("AudioInDevice", &first, 68), 0);
    EXPECT_EQ(d.inputChannels(), 2);
    TDeviceEntry active{};
    size = 68;
    ASSERT_EQ(d.getProperty("ActiveAudioInDevice", &active, &size), 0);
    EXPECT_STREQ(active.name, "ALSA default");
}

// Every length and latency a property sets is held to the buffer lengths
// before any arithmetic: a latency of seconds or of INT32_MAX milliseconds
// neither overflows a conversion nor sizes the buffers by itself, and the
// latency read back is computed without overflow.
TEST_F(AlsaFake, BufferDeviceLengthsAreHeldToTheBufferRange)
{
    TMmeDevice d({"default", ""}, &captures);
    ASSERT_EQ(d.acquire(true), 0);
    ASSERT_EQ(setInt(d, "SampleRate", 48000), 0);
    constexpr int32_t kMost = TMmeDevice::kMaxBufferFrames;
    struct Case {
        const char* property;
        int32_t value;
        int32_t frames; // output frames, or input frames for the input properties
        bool input;
    } cases[] = {
        {"Latency", 10, 480, false},
        {"Latency", 110000000, kMost, false},
        {"Latency", INT32_MAX, kMost, false},
        {"Latency", INT32_MIN, 48, false}, // below 1 ms reads as 1 ms
        {"SetInLatency", INT32_MAX, kMost, true},
        {"BufferSize", INT32_MAX, kMost, false},
        {"BufferSize", 740000000, kMost, false},
        {"InBufferSize", INT32_MAX, kMost, true},
        {"BufferSize", 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " " + std::to_string(c.value));
        ASSERT_EQ(setInt(d, c.property, c.value), 0);
        EXPECT_EQ(c.input ? d.inputFrames() : d.outputFrames(), c.frames);
    }
    ASSERT_EQ(setInt(d, "BufferSize", kMost), 0);
    EXPECT_EQ(getInt(d, "Latency"), int32_t(int64_t(kMost) * 1000 / 48000));
    // The smallest rate makes the longest latency of the longest buffer.
    ASSERT_EQ(setInt(d, "SampleRate", 1), 0);
    EXPECT_EQ(getInt(d, "Latency"), kMost * 1000);
    ASSERT_EQ(setInt(d, "Latency", INT32_MAX), 0);
    EXPECT_EQ(d.outputFrames(), kMost);
}

TEST(AlsaBufferConversion, SixteenBitRules)
{
    const int16_t in[4] = {int16_t(0x8000), 0x7FFF, 0, 16384};
    float a[4], b[4];
    float* out[2] = {a, b};
    TMmeDevice::convertInput(in, 2, 2, out, 4);
    EXPECT_EQ(a[0], -1.0f);
    EXPECT_FLOAT_EQ(b[0], 32767.0f / 32768.0f);
    EXPECT_EQ(a[1], 0.0f);
    EXPECT_EQ(b[1], 0.5f);
    // Past the input's frames the block is silent.
    EXPECT_EQ(a[2], 0.0f);
    EXPECT_EQ(b[3], 0.0f);

    float x[6] = {1.0f, -1.0f, 1.5f, -1.5f, std::nanf(""), 0.5f};
    float* src[1] = {x};
    int16_t pcm[6];
    TMmeDevice::convertOutput(src, 1, 6, pcm);
    const int16_t want[6] = {32767, -32767, 32767, -32768, 0, 16383};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(pcm[i], want[i]) << i;
}

TEST_F(AlsaFake, BufferDeviceStreamsTheHostAfterTwoSilentBuffers)
{
    fake.unpaced = true;
    TMmeDevice d({"default", ""}, &captures);
    RampHost host;
    ASSERT_EQ(d.acquire(true), 0);
    ASSERT_EQ(setInt(d, "Latency", 10), 0);
    d.setCallback(&RampHost::callback, &host, nullptr);
    ASSERT_EQ(d.prime(true), 0);
    ASSERT_TRUE(eventually([&] { return host.calls.load() >= 50; }));
    ASSERT_EQ(d.prime(false), 0);
    const auto st = fake.lastStream(false);
    EXPECT_FALSE(st.open);
    const size_t silent = 2 * 441;
    ASSERT_GE(st.written.size() / 2, silent + 40 * 441);
    size_t wrong = 0;
    for (size_t k = 0; k < silent * 2; ++k)
        wrong += st.written[k] != 0;
    for (size_t k = silent; k < st.written.size() / 2; ++k)
        for (int c = 0; c < 2; ++c)
            wrong += st.written[k * 2 + size_t(c)] != pcm::floatToInt16(rampValue(k - silent, c));
    EXPECT_EQ(wrong, 0u);
}

// An input shorter than the output block: the callback sees the input's
// frames and zeros after them, and nothing reads past a buffer (ASan).
TEST_F(AlsaFake, ShortInputFillsTheRestOfTheBlockWithZeros)
{
    fake.unpaced = true;
    TMmeDevice d({"default", ""}, &captures);
    ASSERT_EQ(d.acquire(true), 0);
    TDeviceEntry first{0, ""};
    ASSERT_EQ(d.setProperty("AudioInDevice", &first, 68), 0);
    ASSERT_EQ(setInt(d, "BufferSize", 441), 0);
    ASSERT_EQ(setInt(d, "InBufferSize", 100), 0);
    struct Check {
        std::atomic<int> calls{0};
        std::atomic<int> bad{0};
        static int cb(TDeviceIOBlock* b, int, void* u, void*)
        {
            auto* self = static_cast<Check*>(u);
            if (b->inputFrames != 100 || b->frames != 441 || b->inputCount != 2)
                ++self->bad;
            // After the first buffer the input holds the fake's ramp (never all zero).
            float sum = 0;
            for (int32_t f = 0; f < b->frames; ++f) {
                if (f >= 100 && b->inputs[1][f] != 0.0f)
                    ++self->bad;
                sum += std::fabs(b->inputs[1][f]);
            }
            if (self->calls.fetch_add(1) > 2 && sum == 0.0f)
                ++self->bad;
            for (int32_t c = 0; c < b->outputCount; ++c)
                for (int32_t f = 0; f < b->frames; ++f)
                    b->outputs[c][f] = 0.0f;
            return 0;
        }
    } check;
    d.setCallback(&Check::cb, &check, nullptr);
    ASSERT_EQ(d.prime(true), 0);
    ASSERT_TRUE(eventually([&] { return check.calls.load() >= 20; }));
    d.prime(false);
    EXPECT_EQ(check.bad.load(), 0);
}

// A driver write that never comes back: stop gives up after its bound and
// the device can start again; the stuck stream closes once the write returns.
TEST_F(AlsaFake, StopIsBoundedWhenAWriteIsStuck)
{
    fake.unpaced = true;
    TMmeDevice d({"default", ""}, &captures);
    RampHost host;
    ASSERT_EQ(d.acquire(true), 0);
    ASSERT_EQ(setInt(d, "Latency", 10), 0);
    d.setCallback(&RampHost::callback, &host, nullptr);
    ASSERT_EQ(d.prime(true), 0);
    fake.holdWrites();
    ASSERT_TRUE(eventually([&] { return fake.blockedWrites() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d.prime(false), 0);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(d.isPrimed());
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
    fake.release();
    ASSERT_TRUE(eventually([&] {
        for (const auto& s : fake.streams())
            if (s.open)
                return false;
        return true;
    }));
    ASSERT_EQ(d.prime(true), 0);
    EXPECT_EQ(d.prime(false), 0);
}

// The manager lists the timer devices (at most 16) after the MIDI device,
// then a buffer device per playback PCM; the default stays the first ASIO
// device and names keep to 63 characters.
TEST_F(DeviceLayerTest, AlsaDevicesJoinTheListInOrder)
{
    TFakePcmBackend fake;
    fake.devices.push_back({"default", "", true, true});
    fake.devices.push_back({"plughw:CARD=PCH,DEV=0", "HDA Intel PCH", true, true});
    fake.devices.push_back({"plughw:CARD=Wide,DEV=3",
        "A card with a rather long name that does not fit in the list", true, false});
    for (int i = 0; i < 17; ++i)
        fake.devices.push_back({"extra" + std::to_string(i), "", true, false});
    dspSetPcmBackend(&fake);
    ASSERT_NE(createAndFind(), 0u);
    const auto audio = deviceIds("AudioDeviceList");
    ASSERT_EQ(audio.size(), 2u + 16u + 20u);
    EXPECT_EQ(deviceName(audio[0]), "JACK");
    EXPECT_EQ(deviceName(audio[2]), "ALSA timer default");
    EXPECT_EQ(deviceName(audio[3]), "ALSA timer plughw:CARD=PCH,DEV=0 (HDA Intel PCH)");
    EXPECT_EQ(deviceName(audio[18]), "ALSA default");
    EXPECT_EQ(deviceName(audio[19]), "ALSA plughw:CARD=PCH,DEV=0 (HDA Intel PCH)");
    EXPECT_EQ(deviceName(audio[17]), "ALSA timer extra12"); // the 16th
    EXPECT_EQ(deviceName(audio.back()), "ALSA extra16");
    const std::string wide = deviceName(audio[20]);
    EXPECT_EQ(wide.size(), 63u);
    EXPECT_EQ(wide.rfind("ALSA plughw:CARD=Wide,DEV=3 (A card", 0), 0u);
    auto type = [](uint32_t id) {
        int32_t desc[2] = {};
        uint32_t size = 8;
        dspGetProperty("DeviceDescription", id, desc, &size);
        return desc[1];
    };
    EXPECT_EQ(type(audio[0]), 1);
    EXPECT_EQ(type(audio[2]), 3);
    EXPECT_EQ(type(audio[18]), 2);
    uint32_t state = 0;
    dspGetState(&state);
    EXPECT_EQ(state, audio[0]);
    dspDestroyDeviceManager();
    dspSetPcmBackend(&gNoPcms);
}
