// MIDI output from the audio thread: the block only queues, the device's MIDI
// thread sends, and releasing the device while blocks still send is safe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dsp/devices/MidiDevice.h"
#include "dsp/devices/MidiEventRing.h"
#include "gp/Assert.h"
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
            if (owner->refuse)
                return false;
            owner->senders.push_back(std::this_thread::get_id());
            owner->sent.emplace_back(b, b + n);
            return true;
        }
        bool sendsWithoutBlocking() const override { return owner->withoutBlocking; }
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
    // A port of the kind a JACK MIDI port is (its send fills a queue of its
    // own), and one that refuses every message (that queue full).
    bool withoutBlocking = false;
    bool refuse = false;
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
// away under the sender's feet without a read of a freed port (ASan, TSan),
// whether the block queues or sends to the port itself.
TEST_F(MidiOutput, ReleaseWhileABlockSendsIsSafe)
{
    for (const bool withoutBlocking : {false, true}) {
        SCOPED_TRACE(withoutBlocking ? "the block sends to the port" : "the block queues");
        ports.withoutBlocking = withoutBlocking;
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

namespace {

// Dropped output is told once per burst: at the first look that finds no
// further drop, with the burst's own count.
TEST(MidiDropReport, TellsEachBurstOnceWhenItEnds)
{
    struct Look {
        uint64_t dropped;
        uint64_t told;
    } looks[] = {
        {0, 0},
        {0, 0}, // nothing dropped
        {5, 0},
        {9, 0},
        {9, 9}, // a burst grows, then ends
        {9, 0},
        {9, 0}, // told once
        {12, 0},
        {12, 3},
        {12, 0}, // the next burst alone
        {13, 0},
        {20, 0},
        {20, 8},
    };
    TMidiDropReport report;
    for (const Look& l : looks)
        EXPECT_EQ(report.look(l.dropped), l.told) << "at " << l.dropped;
}

std::atomic<uint64_t> gToldBursts{0};
std::atomic<uint64_t> gToldMessages{0};
void countDropped(uint64_t count)
{
    gToldBursts.fetch_add(1);
    gToldMessages.fetch_add(count);
}

bool waitFor(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A port that blocks while a block sends more than the queue holds: what was
// dropped is told once, by the MIDI thread, after the burst.
TEST_F(MidiOutput, ADroppedBurstIsToldOnceByTheMidiThread)
{
    gToldBursts = 0;
    gToldMessages = 0;
    midiSetDropSink(&countDropped);
    TWinMidiDevice device{1, &listener};
    acquireWithOpenOutput(device);
    {
        std::lock_guard<std::mutex> lock(ports.mutex);
        ports.gateOpen = false;
    }
    const int burst = int(TMidiOutQueue::kCapacity) + 300;
    for (int k = 0; k < burst; ++k) {
        const TMidiEvent e = message(0x90, uint8_t(k & 0x7F));
        device.sendMidi(&e);
    }
    ports.openGate();
    ASSERT_TRUE(midiWaitForOutput(5000));
    ASSERT_TRUE(waitFor([] { return gToldBursts.load() > 0; }));
    size_t sent = 0;
    {
        std::lock_guard<std::mutex> lock(ports.mutex);
        sent = ports.sent.size();
    }
    EXPECT_EQ(gToldMessages.load(), uint64_t(burst) - sent) << "every message is either sent or told";
    EXPECT_GE(gToldMessages.load(), 299u);

    // Sends that fit are not told again.
    for (uint8_t k = 0; k < 10; ++k) {
        const TMidiEvent e = message(0x80, k);
        device.sendMidi(&e);
    }
    ASSERT_TRUE(midiWaitForOutput(5000));
    device.acquire(false); // the MIDI thread has stopped and looked a last time
    EXPECT_EQ(gToldBursts.load(), 1u);
    midiSetDropSink(nullptr);
}

// What the process writes to stderr while the capture lives.
class StderrCapture {
public:
    StderrCapture()
    {
        if (pipe(m_pipe) != 0)
            return;
        fcntl(m_pipe[0], F_SETFL, O_NONBLOCK);
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        dup2(m_pipe[1], STDERR_FILENO);
    }
    ~StderrCapture()
    {
        if (m_saved >= 0) {
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
        }
        close(m_pipe[0]);
        close(m_pipe[1]);
    }
    bool ok() const { return m_saved >= 0; }
    std::string drain()
    {
        std::string text;
        char buf[256];
        for (ssize_t n; (n = read(m_pipe[0], buf, sizeof buf)) > 0;)
            text.append(buf, size_t(n));
        return text;
    }

private:
    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
};

// A message that arrives empty on the audio thread (JACK input) is only
// counted there: the MIDI thread writes the trace, once for the burst.
TEST_F(MidiOutput, AnEmptyInputMessageIsTracedByTheMidiThread)
{
    gpSetTraceOverride(1);
    TMidiEventRing ring;
    TWinMidiDevice device{1, &listener};
    device.attach(7, &ring, nullptr);
    device.prime(true);
    StderrCapture err;
    ASSERT_TRUE(err.ok());
    // Not acquired yet: no MIDI thread runs, so any write is the caller's.
    device.receiveShort(0, nullptr, 0, 1000);
    device.receiveShort(0, nullptr, 0, 1000);
    EXPECT_EQ(err.drain(), "");
    EXPECT_EQ(device.lostInput(), 2u);
    EXPECT_EQ(ring.writeCount(), 0u);

    ASSERT_EQ(device.acquire(true), 0);
    std::string told;
    EXPECT_TRUE(waitFor([&] {
        told += err.drain();
        return told.find("!!lost!!") != std::string::npos;
    }));
    device.acquire(false);
    told += err.drain();
    EXPECT_EQ(told, "\n!!lost!! (2 messages)");
    gpSetTraceOverride(-1);
}

// The MIDI thread sleeps while nothing is queued, and a message sent just as
// it goes to sleep still wakes it: each round sends one message from another
// thread once the MIDI thread has said it is asleep, and each costs exactly
// one wake-up (no polling in between).
TEST_F(MidiOutput, TheMidiThreadSleepsUntilAMessageIsQueued)
{
    TWinMidiDevice device{1, &listener};
    acquireWithOpenOutput(device);
    ASSERT_TRUE(waitFor([&] { return device.outputAsleep(); }));
    const uint64_t before = device.outputWakeups();
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(waitFor([&] { return device.outputAsleep(); })) << round;
        std::thread block([&] {
            const TMidiEvent e = message(0x90, uint8_t(round & 0x7F));
            device.sendMidi(&e);
        });
        block.join();
        ASSERT_TRUE(midiWaitForOutput(5000)) << "lost wake-up in round " << round;
    }
    ASSERT_TRUE(waitFor([&] { return device.outputAsleep(); }));
    EXPECT_EQ(device.outputWakeups() - before, uint64_t(kRounds));
    {
        std::lock_guard<std::mutex> lock(ports.mutex);
        EXPECT_EQ(ports.sent.size(), size_t(kRounds));
    }
    device.acquire(false); // the stop wakes the sleeping thread
    EXPECT_FALSE(device.isAcquired());
}

// A port whose send only fills a queue of its own takes each message on the
// sender's thread, in order, before sendMidi returns: the sleeping MIDI
// thread is not woken (no system call on the audio thread). A message such a
// port refuses is told as a drop, by the MIDI thread.
TEST_F(MidiOutput, APortThatSendsWithoutBlockingTakesTheMessageAtOnce)
{
    gToldBursts = 0;
    gToldMessages = 0;
    midiSetDropSink(&countDropped);
    ports.withoutBlocking = true;
    TWinMidiDevice device{1, &listener};
    acquireWithOpenOutput(device);
    ASSERT_TRUE(waitFor([&] { return device.outputAsleep(); }));
    const uint64_t wakeups = device.outputWakeups();
    std::thread::id blockThread;
    std::thread block([&] {
        blockThread = std::this_thread::get_id();
        for (uint8_t k = 0; k < 20; ++k) {
            const TMidiEvent e = message(0x90, k);
            device.sendMidi(&e);
        }
    });
    block.join();
    {
        std::lock_guard<std::mutex> lock(ports.mutex);
        ASSERT_EQ(ports.sent.size(), 20u);
        for (uint8_t k = 0; k < 20; ++k) {
            EXPECT_EQ(ports.sent[k], (std::vector<uint8_t>{0x90, k, 0x40}));
            EXPECT_EQ(ports.senders[k], blockThread);
        }
        ports.sent.clear();
        ports.senders.clear();
    }
    EXPECT_TRUE(midiWaitForOutput(0)) << "nothing is left waiting";
    EXPECT_TRUE(device.outputAsleep());
    EXPECT_EQ(device.outputWakeups(), wakeups);

    ports.refuse = true;
    for (uint8_t k = 0; k < 5; ++k) {
        const TMidiEvent e = message(0x80, k);
        device.sendMidi(&e);
    }
    ASSERT_TRUE(waitFor([] { return gToldBursts.load() > 0; }));
    EXPECT_EQ(gToldMessages.load(), 5u);
    device.acquire(false);
    EXPECT_EQ(gToldBursts.load(), 1u);
    midiSetDropSink(nullptr);
}

} // namespace
