// Network sync figures: the per-block step with queued and scheduled packets
// (and the allocations it makes: none), loopback datagrams per second until the
// first drop, and CPU use while idle. Loopback only.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "dsp/osc/OscPortManager.h"
#include "support/AllocationCounter.h"

namespace {

// Times the sync code in three ways: single blocks with prepared packets, a rising datagram rate
// over a real socket, and process CPU time while nothing arrives. All three build a Rig, which
// starts a manager and activates an engine link on it, and give up if its socket did not open.
// Packets enter either through queueDatagram on the calling thread or through a UDP sender to the
// manager's local port. The link's processBlock is the step that is timed or paced.
constexpr double kRate = 44100.0;
constexpr int kBlock = 512;
constexpr uint32_t kLoopback = 0x7F000001u;

// Keeps the tempo it is given and ignores transport and MIDI, so handled packets cost next to
// nothing beyond the sync code itself.
struct NullEngine : IOscEngine {
    double bpm = 120;
    double tempo() const override { return bpm; }
    void setTempo(double t) override { bpm = t; }
    void setTransportRunning(bool) override { }
    void playNetworkMidi(uint8_t, uint8_t, uint8_t) override { }
};

/// A manager with its engine link on a free loopback-reachable port.
struct Rig {
    TOSCPortManager manager;
    NullEngine engine;
    // Takes the manager and the engine, so it must be declared after both: members are built in
    // this order and destroyed in reverse.
    TOSCEngineLink link{manager, engine};
    bool open = false;
    Rig()
    {
        manager.setLocalPort(0);
        // The result is only recorded. Users of a Rig must check open before they rely on the
        // socket.
        open = manager.start();
        link.activate();
    }
};

// Builds a bundle holding one tempo message. In OSC, tag 1 means "at once"; other tags are points
// in time. The bytes are copied out, because the writer fills a buffer on this stack frame.
std::vector<uint8_t> bpmBundle(uint64_t tag)
{
    uint8_t buffer[256];
    TOSCPacketWriter w;
    w.begin(buffer, sizeof buffer);
    w.beginBundle(tag);
    w.beginMessage("/__BPM", 1);
    w.addFloat(120.0f);
    w.endMessage();
    return std::vector<uint8_t>(buffer, buffer + w.length());
}

// User plus system time of the whole process, so the network thread is counted along with the
// caller.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
        + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The engine's per-block step: pending sends, clock step, flush, packet ring
// to scheduler, due packets to the handlers.
void BM_BlockStep(benchmark::State& state)
{
    const int queued = int(state.range(0));
    const int scheduled = int(state.range(1));
    Rig rig;
    if (!rig.open) {
        state.SkipWithError("no socket");
        return;
    }
    TOSCPortManager& manager = rig.manager;
    TOSCEngineLink& link = rig.link;
    manager.setState(TOSCPortManager::kStateFollower);
    manager.timeSync().becomeMaster();
    const TUdpAddress from(kLoopback, 4242);
    const auto now = bpmBundle(1);
    const auto later = bpmBundle(OSC::tagFromSeconds(30.0)); // waits in the scheduler
    uint64_t blocks = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The waiting packets are tagged for 30 s. Acting once the clock passes 20 leaves ten
        // seconds of margin before they would fall due.
        if (manager.timeSync().clock() > 20.0)
            manager.timeSync().becomeMaster(); // keep the waiting packets waiting
        while (manager.scheduler().size() < scheduled) {
            // The scheduler's size doesn't change while packets are merely queued, so i stands for
            // those added in this batch. Filling up to 512 from empty takes batches of 200, 200
            // and 112, with a process call after each to move them on.
            for (int i = 0; i < 200 && manager.scheduler().size() + i < scheduled; ++i)
                manager.queueDatagram(later.data(), int(later.size()), from);
            manager.process(0, kRate);
        }
        for (int i = 0; i < queued; ++i)
            manager.queueDatagram(now.data(), int(now.size()), from);
        // Counting starts after the refill above and stops right after the block, so the
        // allocations of the preparation are left out.
        testsupport::startCountingAllocations();
        state.ResumeTiming();
        link.processBlock(kBlock, kRate);
        state.PauseTiming();
        allocations += testsupport::stopCountingAllocations();
        ++blocks;
        state.ResumeTiming();
    }
    state.counters["allocs_per_block"] = double(allocations) / double(blocks ? blocks : 1);
}
BENCHMARK(BM_BlockStep)
    ->ArgsProduct({{0, 16, 255}, {0, 512}})
    ->ArgNames({"queued", "scheduled"})
    ->Unit(benchmark::kMicrosecond);

// Raises the send rate step by step while a real-time audio thread runs
// 512-frame blocks; reports the highest rate that lost nothing.
void BM_LoopbackUntilFirstDrop(benchmark::State& state)
{
    for (auto _ : state) {
        Rig rig;
        if (!rig.open) {
            state.SkipWithError("no socket");
            return;
        }
        TOSCPortManager& manager = rig.manager;
        TOSCEngineLink& link = rig.link;
        std::atomic<bool> run{true};
        std::thread audio([&] {
            const auto block = std::chrono::duration<double>(kBlock / kRate);
            auto next = std::chrono::steady_clock::now();
            while (run) {
                link.processBlock(kBlock, kRate);
                // The deadline moves on by a fixed 11.6 ms instead of being taken from the current
                // time. A late wake-up therefore doesn't slow the average pace; the next blocks
                // catch up.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(block);
                std::this_thread::sleep_until(next);
            }
        });
        TUdpSocket sender;
        sender.open(nullptr, nullptr, nullptr);
        const TUdpAddress to(kLoopback, manager.getLocalPort());
        const auto datagram = bpmBundle(1);
        double lastClean = 0;
        uint64_t sent = 0;
        // Steps of 25 percent: 1000, 1250, 1562.5 and so on, up to about 169000 as the last value
        // below the limit.
        for (double rate = 1000; rate <= 200000; rate *= 1.25) {
            const auto start = std::chrono::steady_clock::now();
            // Each rate is held for 0.4 s, which is 400 datagrams at the first step.
            const int count = int(rate * 0.4);
            for (int i = 0; i < count; ++i) {
                // Send times are measured from the start of the step, so the delay of one send
                // doesn't add to all later ones.
                std::this_thread::sleep_until(start
                    + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(i / rate)));
                sender.send(datagram.data(), int(datagram.size()), to);
                ++sent;
            }
            // About five audio blocks, time for datagrams still on their way to be received and
            // drained before the counters are read.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            // These totals are compared with sent, which also runs on across the rate steps and is
            // never reset.
            const auto st = manager.stats();
            if (st.droppedRingFull + st.droppedNoRecord > 0 || st.received < sent)
                break;
            // Reached only by a step without loss. If the first rate already loses something, the
            // result stays 0.
            lastClean = rate;
        }
        // The thread uses link and run by reference, so it has to end before they go out of scope;
        // destroying an unjoined std::thread would also terminate the program.
        run = false;
        audio.join();
        state.counters["datagrams_per_s_without_drop"] = lastClean;
        // Datagrams per audio block at that rate: 10000 per second come to about 116.
        state.counters["per_block"] = lastClean * kBlock / kRate;
    }
}
BENCHMARK(BM_LoopbackUntilFirstDrop)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU while nothing arrives: the network thread sleeps in poll; with audio
// running the per-block step with nothing to do.
void BM_IdleCpu(benchmark::State& state)
{
    const bool audioRuns = state.range(0) != 0;
    for (auto _ : state) {
        Rig rig;
        if (!rig.open) {
            state.SkipWithError("no socket");
            return;
        }
        TOSCEngineLink& link = rig.link;
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const auto block = std::chrono::duration<double>(kBlock / kRate);
        auto next = t0;
        // Both variants wake at the block pace for one second, so the difference between their
        // rows is the cost of processBlock.
        while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
            if (audioRuns)
                link.processBlock(kBlock, kRate);
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(block);
            std::this_thread::sleep_until(next);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A share of one processor; several busy threads could bring it above 100.
        state.counters["cpu_%"] = 100.0 * (cpuSeconds() - cpu0) / wall;
    }
}
BENCHMARK(BM_IdleCpu)->Arg(0)->Arg(1)->ArgName("audio")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
