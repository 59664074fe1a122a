/*
 * Ports made by listPorts keep a raw pointer back to their provider, which holds the shared state:
 * an opened input leaves its sink in the provider's table for a test to push events into, and an
 * output adds what it is sent to the provider's log. The fixture installs the provider and driver
 * before a test creates the manager, and removes them once the manager is gone. The free functions
 * look devices up through the manager's property calls.
 */
#pragma once
// Helpers shared by the device-layer tests: a test MIDI port provider whose
// input ports the test feeds directly, and a manager fixture with the test
// ASIO driver registered.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsp/devices/AudioDevice.h"
#include "dsp/devices/Devices.h"
#include "dsp/devices/MidiDevice.h"
#include "dsp/devices/TestAsioDriver.h"

struct TestMidiPorts : TMidiPortProvider {
    struct In : TMidiPortBackend {
        TestMidiPorts* owner;
        int index;
        In(TestMidiPorts* o, int i)
            : owner(o)
            , index(i)
        {
        }
        std::string name() const override { return "Test In " + std::to_string(index + 1); }
        bool open(TMidiInPort* sink) override
        {
            if (owner->failOpen)
                return false;
            owner->sinks[size_t(index)] = sink;
            return true;
        }
        // Clearing the slot lets a test tell a closed port from an open one.
        void close() override { owner->sinks[size_t(index)] = nullptr; }
    };
    struct Out : TMidiPortBackend {
        TestMidiPorts* owner;
        int index;
        Out(TestMidiPorts* o, int i)
            : owner(o)
            , index(i)
        {
        }
        std::string name() const override { return "Test Out " + std::to_string(index + 1); }
        bool open(TMidiInPort*) override { return !owner->failOpen; }
        void close() override { }
        bool send(const uint8_t* b, int n) override
        {
            // Copies the bytes, so each send stays a separate entry after the caller reuses its
            // buffer.
            owner->sent.emplace_back(b, b + n);
            return true;
        }
    };
    int inputs = 2, outputs = 1;
    // Read when a port is opened, not when it is listed, so it also affects ports already handed
    // out.
    bool failOpen = false;
    // Indexed by input port without a range check, so inputs must not exceed 8.
    std::vector<TMidiInPort*> sinks = std::vector<TMidiInPort*>(8, nullptr);
    std::vector<std::vector<uint8_t>> sent;
    void listPorts(std::vector<std::unique_ptr<TMidiPortBackend>>& in,
        std::vector<std::unique_ptr<TMidiPortBackend>>& out) override
    {
        for (int i = 0; i < inputs; ++i)
            in.push_back(std::make_unique<In>(this, i));
        for (int i = 0; i < outputs; ++i)
            out.push_back(std::make_unique<Out>(this, i));
    }
};

inline std::vector<uint32_t> deviceIds(const char* list)
{
    // The first call yields the list's size in bytes, the second fills it: 12 bytes make 3 ids.
    uint32_t size = 0, flags = 0;
    dspGetManagerPropertyInfo(list, &size, &flags);
    std::vector<uint32_t> ids(size / 4);
    dspGetManagerProperty(list, ids.data(), &size);
    return ids;
}

inline std::string deviceName(uint32_t id)
{
    // Zero-filled, so a lookup that writes nothing gives an empty name.
    char name[128] = {};
    uint32_t size = sizeof name;
    dspGetProperty("DeviceName", id, name, &size);
    return name;
}

// Returns the first match, or 0 when no device has that name.
inline uint32_t findDeviceNamed(const std::string& wanted)
{
    for (uint32_t id : deviceIds("AudioDeviceList"))
        if (deviceName(id) == wanted)
            return id;
    return 0;
}

// One test-driver ASIO device and the MIDI device on the test ports.
class DeviceLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        asioRegisterBuiltinDriver("Test Driver", &TTestAsioDriver::create, &cfg);
        midiSetExtraPortProvider(&midiPorts, false);
    }
    void TearDown() override
    {
        // The manager goes first, while the driver registration and the port provider it may still
        // use are in place.
        dspDestroyDeviceManager();
        midiSetExtraPortProvider(nullptr);
        asioUnregisterBuiltinDriver("Test Driver");
    }
    uint32_t createAndFind()
    {
        // EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(dspCreateDeviceManager(0x00010001, 0), 0);
        return findDeviceNamed("Test Driver");
    }
    TTestAsioConfig cfg;
    TestMidiPorts midiPorts;
};

// Port-list buffer helpers.
struct PortList {
    std::vector<uint8_t> bytes;
    // A 4-byte count, then 76 bytes per entry: two entries take 156 bytes, and entry 1 starts at
    // byte 80.
    explicit PortList(int count)
        : bytes(size_t(4 + 76 * count), 0)
    {
        std::memcpy(bytes.data(), &count, 4);
    }
    uint8_t* entry(int k) { return bytes.data() + 4 + 76 * k; }
    void set(int k, int index, bool output, bool active, bool enabled)
    {
        std::memcpy(entry(k), &index, 4);
        entry(k)[4] = output ? 1 : 0;
        entry(k)[5] = active;
        entry(k)[6] = enabled;
    }
    // A single-entry request is 80 bytes.
    uint32_t size() const { return bytes.size() == 80 ? 80u : uint32_t(bytes.size()); }
};
