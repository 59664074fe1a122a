// Property records carry counts and sizes that the devices must check
// against the buffer they are given: port lists, stream, rate and clock
// lists, 4-byte values. The first byte picks a property and get or set, the
// rest is the record, passed with its true size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/devices/Devices.h"
#include "dsp/devices/MidiDevice.h"
#include "dsp/devices/TestAsioDriver.h"

namespace {

struct NoPorts : TMidiPortProvider {
    void listPorts(std::vector<std::unique_ptr<TMidiPortBackend>>& in,
        std::vector<std::unique_ptr<TMidiPortBackend>>& out) override
    {
        struct Port : TMidiPortBackend {
            std::string name() const override { return "fuzz port"; }
            bool open(TMidiInPort*) override { return true; }
            void close() override { }
        };
        in.push_back(std::make_unique<Port>());
        out.push_back(std::make_unique<Port>());
    }
};

struct Setup {
    TTestAsioConfig cfg;
    NoPorts ports;
    uint32_t asio = 0, midi = 0;
    Setup()
    {
        cfg.clocks = {"A", "B", "C"};
        asioRegisterBuiltinDriver("Fuzz Driver", &TTestAsioDriver::create, &cfg);
        midiSetExtraPortProvider(&ports, false);
        dspCreateDeviceManager(0x00010001, 0);
        uint32_t size = 0, flags = 0;
        dspGetManagerPropertyInfo("AudioDeviceList", &size, &flags);
        std::vector<uint32_t> ids(size / 4);
        dspGetManagerProperty("AudioDeviceList", ids.data(), &size);
        asio = ids.back();
        size = 4;
        dspGetManagerProperty("MIDIDeviceList", &midi, &size);
        dspAcquireDevice(asio, 1);
        dspAcquireDevice(midi, 1);
    }
};

const char* const kNames[]
    = {"PortDescription", "EnableAudioPort", "ActiveAudioPort", "StreamDescription", "SampleRateList",
        "SampleRate", "ClockList", "Clock", "BufferSize", "Latency", "DeviceName", "DeviceDescription"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup s;
    if (size < 1)
        return 0;
    const uint8_t op = data[0];
    const char* name = kNames[(op >> 2) % (sizeof kNames / sizeof kNames[0])];
    const uint32_t device = (op & 1) ? s.midi : s.asio;
    std::vector<uint8_t> record(data + 1, data + size);
    uint32_t n = uint32_t(record.size());
    if (op & 2) {
        dspSetProperty(name, device, record.data(), n);
    } else {
        dspGetProperty(name, device, record.data(), &n);
    }
    return 0;
}
