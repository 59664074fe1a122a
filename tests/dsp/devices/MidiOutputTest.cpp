// MIDI output from the audio thread: the block only queues, the device's MIDI
// thread sends, and releasing the device while blocks still send is safe.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dsp/devices/MidiDevice.h"
#include "support/AllocationCounter.h"
#include "tests/dsp/devices/DeviceTestSupport.h"

namespace {

// Output ports that record which thread sent what; `gate` holds a send until
// the test opens it (a port whose system call blocks).
struct RecordingPorts : TMidiPortProvider {
    struct Out : TMidiPortBackend {
        RecordingPorts* owner;
        explicit Out(RecordingPorts* o)
            : owner(o)
        {
        }
        std::string name() const override { return "Recording Out"; }
        bool open(TMidiInPort*) override { return true; }
        void close() override { }
        bool send(const uint8_t* b, int n) override
        {
            std::unique_lock<std::mutex> lock(owner->mutex);
            owner->cv.wait(lock, [&] { return owner->gateOpen; });
            owner->senders.push_back(std::this_thread::get_id());
            owner->sent.emplace_back(b, b + n);
            return true;
        }
    };
    void listPorts(std::vector<std::unique_ptr<TMidiPortBackend>>&,
        std::vector<std::unique_ptr<TMidiPortBackend>>& out) override
    {
        out.push_back(std::make_unique<Out>(this));
    }
    void openGate()
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = true;
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool gateOpen = true;
    std::vector<std::thread::id> senders;
    std::vector<std::vector<uint8_t>> sent;
};

struct MidiOutput : ::testing::Test {
    void SetUp() override { midiSetExtraPortProvider(&ports, false); }
    void TearDown() override { midiSetExtraPortProvider(nullptr); }
    void acquireWithOpenOutput(TWinMidiDevice& d)
    {
        ASSERT_EQ(d.acquire(true), 0);
        PortList list(1);
        list.set(0, 0, true, true, true);
        ASSERT_EQ(d.setProperty("PortDescription", list.bytes.data(), list.size()), 0);
    }
    static TMidiEvent message(uint8_t status, uint8_t data1)
    {
        TMidiEvent e;
        e.length = 3;
        e.port = 0;
        e.data[0] = status;
        e.data[1] = data1;
        e.data[2] = 0x40;
        return e;
    }
    RecordingPorts ports;
    std::atomic<TMidiEventCallback> listener{nullptr};
};

// A port whose send blocks does not hold up the block that sent to it: the
// block only queues, allocating nothing; the MIDI thread sends in order.
TEST_F(MidiOutput, TheBlockQueuesAndTheMidiThreadSendsInOrder)
{
    TWinMidiDevice device{1, &listener};
    acquireWithOpenOutput(device);
    {
        std::lock_guard<std::mutex> lock(ports.mutex);
        ports.gateOpen = false;
    }

    std::thread::id blockThread;
    testsupport::AllocationCounts counts;
    std::thread block([&] {
        blockThread = std::this_thread::get_id();
        testsupport::startCountingAllocations();
        for (uint8_t k = 0; k < 100; ++k) {
            const TMidiEvent e = message(0x90, k);
            device.sendMidi(&e);
        }
        testsupport::stopCountingAllocations();
        counts = testsupport::lastAllocationCounts();
    });
    block.join(); // returns although the port is blocked
    EXPECT_EQ(counts.total(), 0u) << counts;

    ports.openGate();
    ASSERT_TRUE(midiWaitForOutput(5000));
    std::lock_guard<std::mutex> lock(ports.mutex);
    ASSERT_EQ(ports.sent.size(), 100u);
    for (uint8_t k = 0; k < 100; ++k) {
        EXPECT_EQ(ports.sent[k], (std::vector<uint8_t>{0x90, k, 0x40}));
        EXPECT_NE(ports.senders[k], blockThread) << "sent on the block's thread";
    }
}

// The device is released while a block keeps sending: the output list goes
// away under the sender's feet without a read of a freed port (ASan, TSan).
TEST_F(MidiOutput, ReleaseWhileABlockSendsIsSafe)
{
    TWinMidiDevice device{1, &listener};
    for (int round = 0; round < 50; ++round) {
        acquireWithOpenOutput(device);
        std::atomic<bool> stop{false};
        std::thread block([&] {
            const TMidiEvent e = message(0xF8, 0);
            while (!stop.load(std::memory_order_relaxed))
                device.sendMidi(&e);
        });
        device.acquire(false);
        stop = true;
        block.join();
    }
    const TMidiEvent e = message(0x90, 1);
    EXPECT_EQ(device.sendMidi(&e), 0) << "a released device takes nothing";
}

// Messages to ports that do not exist or are not 3 bytes long are dropped
// at once; a full queue drops the newest instead of waiting.
TEST(MidiOutQueue, DropsWhenFullAndKeepsOrder)
{
    TMidiOutQueue q;
    TMidiOutQueue::Message m;
    for (uint32_t i = 0; i < TMidiOutQueue::kCapacity; ++i) {
        m.port = int32_t(i);
        ASSERT_TRUE(q.push(m));
    }
    EXPECT_FALSE(q.push(m));
    EXPECT_EQ(q.dropped(), 1u);
    for (uint32_t i = 0; i < TMidiOutQueue::kCapacity; ++i) {
        ASSERT_TRUE(q.pop(m));
        EXPECT_EQ(m.port, int32_t(i));
    }
    EXPECT_FALSE(q.pop(m));
    EXPECT_TRUE(q.push(m)) << "room again after the reader caught up";
}

} // namespace
