// The audio-thread paths of the device layer allocate nothing: the block
// process in each of its modes (straight, rational and cubic rate
// conversion, fixed-size blocks, clipping), the audio system's device
// callback with MIDI clock placement, and the MIDI event ring.
#include <gtest/gtest.h>

#include <vector>

#include "AudioHostSupport.h"
#include "DeviceTestSupport.h"
#include "dsp/devices/AudioSystem.h"
#include "dsp/devices/MidiDevice.h"
#include "dsp/devices/MidiEventRing.h"
#include "support/AllocationCounter.h"

namespace {

// While alive, the MIDI device lists no port at all: these tests feed the
// event ring themselves, and the system's ports would open a JACK client
// whose close can wait on the server.
struct NoSystemMidiPorts {
    TestMidiPorts none;
    NoSystemMidiPorts()
    {
        none.inputs = none.outputs = 0;
        midiSetExtraPortProvider(&none, false);
    }
    ~NoSystemMidiPorts() { midiSetExtraPortProvider(nullptr); }
};

// A host whose process() only writes: the test host of the other files
// records every call in vectors, which would count as allocations here.
class QuietHost : public AudioIO {
    NoSystemMidiPorts noSystemPorts_;

public:
    std::vector<int> rates{44100, 48000};
    long processed = 0;
    void process(float**, float** out, int, int nOut, int n) override
    {
        ++processed;
        for (int j = 0; j < nOut; ++j)
            if (out[j])
                for (int i = 0; i < n; ++i)
                    out[j][i] = 2.0f * float(i % 3) - 2.0f;
    }
    bool acceptSampleRate(float r) override
    {
        for (int x : rates)
            if (x == int(r))
                return true;
        return false;
    }
    void inputChannelName(int, std::string&) override { }
    void outputChannelName(int, std::string&) override { }
    int inputChannelCount() override { return 2; }
    int outputChannelCount() override { return 2; }
    void setSampleRate(float) override { }
};

struct Mode {
    const char* name;
    int deviceRate;
    std::vector<int> hostRates;
    int fixedSize; // 0: none
    std::vector<int> blocks;
};

} // namespace

TEST(DeviceRealTime, BlockProcessAllocatesNothingInAnyMode)
{
    const Mode modes[] = {
        {"straight", 44100, {44100}, 0, {64, 128, 37}},
        {"rational 1:2", 88200, {44100}, 0, {64, 100, 37}},
        {"cubic 48000 to 44100", 48000, {44100}, 0, {64, 480, 37}},
        {"fixed 64", 44100, {44100}, 64, {64, 100, 37, 256}},
        {"fixed 32 in conversion", 88200, {44100}, 32, {64, 100, 37}},
    };
    for (const Mode& m : modes) {
        QuietHost host;
        host.rates = m.hostRates;
        AudioSystem& s = *host.audioSystem();
        s.enableRateConversion(true);
        s.setDeviceSampleRate(m.deviceRate);
        if (m.fixedSize > 0) {
            ASSERT_TRUE(s.setFixedBlockSize(true, m.fixedSize, false));
        }
        s.enableOutputClipping(true);
        Buffers in(2, 1024, 0.5f), out(2, 1024);
        for (int frames : m.blocks)
            s.processBlock(in.p(), out.p(), 2, 2, frames); // warm-up
        testsupport::startCountingAllocations();
        for (int round = 0; round < 20; ++round)
            for (int frames : m.blocks)
                s.processBlock(in.p(), out.p(), 2, 2, frames);
        EXPECT_EQ(testsupport::stopCountingAllocations(), 0u) << m.name;
        EXPECT_GT(host.processed, 0) << m.name;
        for (const auto& channel : out.data)
            for (float x : channel)
                ASSERT_TRUE(x >= -1.0f && x <= 1.0f) << m.name;
    }
}

TEST(DeviceRealTime, DeviceCallbackAndMidiRingAllocateNothing)
{
    QuietHost host;
    AudioSystem& s = *host.audioSystem();
    s.setDeviceSampleRate(48000);
    ASSERT_TRUE(s.start(0));
    TMidiEventRing ring;
    DeviceBlock block(2, 256, &ring);
    uint64_t now = 1000000;
    auto runBlocks = [&](int count) {
        for (int b = 0; b < count; ++b) {
            // MIDI clock at 120 BPM (one every 20.8 ms) and a note, then the block.
            TMidiEvent clock;
            clock.length = 1;
            clock.data[0] = 0xF8;
            clock.time = now - 2000;
            clock.kind = 2;
            ring.write(clock);
            TMidiEvent note;
            note.length = 3;
            note.data[0] = 0x90;
            note.data[1] = 60;
            note.data[2] = 100;
            note.time = now - 1000;
            note.kind = 2;
            ring.write(note);
            now += 5333; // 256 frames at 48 kHz
            ring.setBlockTime(now);
            block.run(s);
        }
    };
    runBlocks(8); // warm-up
    testsupport::startCountingAllocations();
    runBlocks(64);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
    EXPECT_GT(host.processed, 0);
    s.stop();
}

// A day of audio into the run the device frame counter wraps; the clock
// placement of the block goes on across it (undefined arithmetic would stop
// a sanitizer build here).
TEST(DeviceRealTime, MidiClockPlacementCrossesTheFrameCounterWrap)
{
    QuietHost host;
    AudioSystem& s = *host.audioSystem();
    s.setDeviceSampleRate(48000);
    ASSERT_TRUE(s.start(0));
    s.setSampleCounterForTest(0x7FFFFFFFu - 100u); // the clock lands past the signed limit
    TMidiEventRing ring;
    DeviceBlock block(2, 256, &ring);
    uint64_t now = 4'000'000'000'000ull; // a device time whose milliseconds pass 2^31
    for (int b = 0; b < 40; ++b) {
        TMidiEvent clock;
        clock.length = 1;
        clock.data[0] = 0xF8;
        clock.time = now + 4000; // 192 frames into the block
        clock.kind = 2;
        ring.write(clock);
        now += 5333;
        ring.setBlockTime(now);
        block.run(s);
    }
    EXPECT_LT(s.sampleCounter(), 0x80000000u + 40u * 256u);
    EXPECT_GT(s.sampleCounter(), 0x7FFFFFFFu);
    s.stop();
}
