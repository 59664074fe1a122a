// MIDI input bytes as a port delivers them: short messages and SysEx chunks
// split the way the JACK input does it, time stamps that may run ahead of
// or behind the clock, through the input port into the event ring and the
// listener, then audio blocks of any size that place the ring's events and
// feed the MIDI clock tracker.
//
// Input: records of one opcode byte and its operands.
//   op % 4 == 0  event: length byte, then that many bytes (at most 64), then
//                a signed time offset byte (milliseconds from now); sent
//                through the port's splitter
//   op % 4 == 1  time passes: one byte of milliseconds
//   op % 4 == 2  an audio block: one byte, frames = 1 + byte * 4
//   op % 4 == 3  the device rate: one byte picks from a table of rates
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dsp/devices/AudioIO.h"
#include "dsp/devices/AudioSystem.h"
#include "dsp/devices/DeviceClock.h"
#include "dsp/devices/MidiDevice.h"
#include "dsp/devices/MidiEventRing.h"

namespace {

uint64_t gNow = 1000000;
uint64_t fuzzClock()
{
    return gNow;
}

// Reads every event the block offers, as an engine would.
class ReadingHost : public AudioIO {
public:
    void process(float**, float** out, int, int nOut, int n) override
    {
        AudioMidiEvent ev;
        int next = -1;
        for (int f = 0, guard = 0; guard < 4 * 4096; ++guard) {
            while (nextMidiEvent(f, &ev, &next)) { }
            if (next < 0 || next <= f)
                break;
            f = next;
        }
        for (int j = 0; j < nOut; ++j)
            if (out[j])
                std::memset(out[j], 0, sizeof(float) * size_t(n));
    }
    bool acceptSampleRate(float) override { return true; }
    void inputChannelName(int, std::string&) override { }
    void outputChannelName(int, std::string&) override { }
    int inputChannelCount() override { return 1; }
    int outputChannelCount() override { return 1; }
    void setSampleRate(float) override { }
};

struct Backend : TMidiPortBackend {
    std::string name() const override { return "fuzz in"; }
    bool open(TMidiInPort*) override { return true; }
    void close() override { }
    bool timesFromAudioClock() const override { return true; } // keep the fuzzed times
};

struct Setup {
    ReadingHost host;
    AudioSystem& system = *host.audioSystem();
    TMidiEventRing ring;
    std::atomic<TMidiEventCallback> listener{&AudioSystem::midiListener};
    TWinMidiDevice device{1, &listener};
    TMidiInPort port{0, std::make_unique<Backend>(), &device};
    float in[4096] = {}, out[4096] = {};
    float* ins[1] = {in};
    float* outs[1] = {out};
    int32_t channels[1] = {0};

    Setup()
    {
        dspSetClockSource(&fuzzClock);
        system.start(0);
        device.attach(1, &ring, nullptr);
        device.setCallback(&AudioSystem::ioCallback, &system, nullptr);
        device.prime(true);
        port.open(true);
    }

    void block(int frames)
    {
        TDeviceIOBlock b;
        b.frames = b.inputFrames = b.outputFrames = frames;
        b.inputCount = b.outputCount = 1;
        b.inputs = ins;
        b.outputs = outs;
        b.inputChannels = b.outputChannels = channels;
        b.ring = &ring;
        ring.setBlockTime(gNow);
        AudioSystem::ioCallback(&b, 0, &system, nullptr);
    }
};

constexpr int kRates[] = {44100, 48000, 96000, 22050, 8000, 192000, 1, 0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup s;
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        switch (op % 4) {
        case 0: {
            if (i >= size)
                return 0;
            const size_t wanted = data[i++] % 65;
            const size_t n = std::min(wanted, size - i);
            const uint8_t* bytes = data + i;
            i += n;
            const int8_t offsetMs = i < size ? int8_t(data[i++]) : 0;
            if (n == 0)
                break;
            // The JACK input's split: SysEx starts, continuations and ends go to
            // the collector, everything else is a short message of up to 3 bytes.
            if (bytes[0] == 0xF0 || bytes[0] < 0x80 || bytes[0] == 0xF7) {
                s.port.collectSysEx(bytes, int(n));
            } else {
                const uint64_t t = gNow + uint64_t(int64_t(offsetMs) * 1000);
                s.port.onShortMessage(bytes, int(n < 3 ? n : 3), t);
            }
            break;
        }
        case 1:
            if (i < size)
                gNow += uint64_t(data[i++]) * 1000;
            break;
        case 2: {
            if (i >= size)
                return 0;
            const int frames = 1 + data[i++] * 4;
            gNow += uint64_t(frames) * 1000000u / 48000u;
            s.block(frames);
            break;
        }
        default:
            if (i < size)
                s.system.setDeviceSampleRate(kRates[data[i++] % 8]);
            break;
        }
    }
    return 0;
}
