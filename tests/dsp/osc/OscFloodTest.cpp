// Load: 100,000 datagrams at full speed, valid and damaged mixed, against a
// simulated audio thread. Memory stays bounded, drops are counted, nothing
// crashes, and a valid message afterwards is applied within two blocks.
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "OscTestSupport.h"
#include "dsp/osc/OscPortManager.h"

using osctest::Bytes;
using osctest::kLoopback;

namespace {

long residentKiB()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

std::vector<std::vector<uint8_t>> floodMix()
{
    const auto msg = [](const char* a) { return Bytes().str(a); };
    std::vector<std::vector<uint8_t>> mix;
    mix.push_back(Bytes().bundle(1).element(msg("/__BPM").str(",f").f32(121)).b);
    mix.push_back(msg("/__REALTIME").str(",f").f32(250).b);
    mix.push_back(msg("/oscmidi").str(",iiif").i32(1).i32(1).i32(60).f32(1).b);
    mix.push_back(msg("/__BPM").str(",f").f32(NAN).b);
    mix.push_back(msg("/__REALTIME").str(",f").f32(1e30f).b);
    mix.push_back(Bytes().bundle(1).i32(-4).raw("/x\0\0").b);
    mix.push_back(Bytes().bundle(1).i32(INT32_MIN).b);
    mix.push_back(Bytes().bundle(0xEEC7CAFD00000000ull).element(msg("/t").str(",")).b);
    mix.push_back(msg("/__PONG").str(",s").str(std::string(4000, 'p')).b);
    mix.push_back(std::vector<uint8_t>(4097, '/'));
    mix.push_back(Bytes().raw(std::string("#time\0\1\0", 8)).u64(1).u64(1).b);
    mix.push_back({});
    std::mt19937 random(1234);
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> noise(16 + random() % 200);
        for (auto& b : noise)
            b = uint8_t(random());
        noise[0] = (i % 2) ? '/' : '#';
        mix.push_back(noise);
    }
    return mix;
}

} // namespace

TEST(OscFlood, HundredThousandDatagrams)
{
    TOSCPortManager manager;
    osctest::FakeEngine engine;
    TOSCEngineLink link(manager, engine);
    manager.setLocalPort(0);
    ASSERT_TRUE(manager.start());
    manager.setState(TOSCPortManager::kStateFollower);
    manager.timeSync().becomeMaster();
    link.activate();
    link.processBlock(512, 44100);
    const long rssBefore = residentKiB();

    std::atomic<bool> audioRuns{true};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        while (audioRuns) {
            link.processBlock(512, 44100);
            ++blocks;
            engine.midi.clear();
            std::this_thread::sleep_for(std::chrono::microseconds(2900)); // 4x real time
        }
    });

    const auto mix = floodMix();
    constexpr int kDatagrams = 100000;
    TUdpSocket sender;
    sender.open(nullptr, nullptr, nullptr);
    const TUdpAddress to(kLoopback, manager.getLocalPort());
    int sendFailures = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kDatagrams; ++i) {
        const auto& d = mix[size_t(i) % mix.size()];
        if (sender.send(d.data(), int(d.size()), to) < 0)
            ++sendFailures;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Let the backlog of the socket drain, then stop the audio thread.
    uint64_t last = ~0ull;
    while (last != manager.stats().received) {
        last = manager.stats().received;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    audioRuns = false;
    audio.join();
    for (int i = 0; i < 8; ++i)
        link.processBlock(512, 44100);

    const auto st = manager.stats();
    const long rssAfter = residentKiB();
    std::printf(
        "[ flood ] %d datagrams in %.3f s (%.0f/s), %d send failures; received %llu, dropped: ring full "
        "%llu, "
        "oversize %llu, no record %llu, scheduler %llu; kernel %llu; handler errors %llu; dispatched %llu; "
        "%d blocks; RSS %+ld KiB\n",
        kDatagrams, seconds, kDatagrams / seconds, sendFailures, (unsigned long long)st.received,
        (unsigned long long)st.droppedRingFull, (unsigned long long)st.droppedOversize,
        (unsigned long long)st.droppedNoRecord, (unsigned long long)st.droppedScheduler,
        (unsigned long long)(kDatagrams - sendFailures - st.received - st.droppedOversize),
        (unsigned long long)st.handlerErrors, (unsigned long long)st.dispatched, blocks.load(),
        rssAfter - rssBefore);
    EXPECT_GT(st.received, 0u);
    EXPECT_LE(st.received + st.droppedOversize, uint64_t(kDatagrams));
    EXPECT_EQ(manager.scheduler().size(), 0);
    EXPECT_EQ(manager.packetRingFree(), 255u);
    EXPECT_LE(manager.hostList().entryCount(), TOSCHostList::kCapacity);
    // Unbounded growth would be hundreds of MB (4 KB a datagram); sanitizer shadow memory accounts for the
    // rest.
    EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "memory grew with the traffic";

    // Let the kernel hand over what it still holds of the flood, so that the
    // tempo message below is the next datagram to arrive.
    for (uint64_t last = ~uint64_t{0}; manager.stats().received != last;) {
        last = manager.stats().received;
        link.processBlock(512, 44100);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // After the flood a valid tempo is applied within two blocks of its arrival.
    engine.bpm = 100;
    const uint64_t before = manager.stats().received;
    osctest::sendTo(manager.getLocalPort(), Bytes().str("/__BPM").str(",f").f32(123).b);
    // Arrival is the datagram's place in the ring, taken just after it is counted.
    ASSERT_TRUE(osctest::waitFor(
        [&] { return manager.stats().received == before + 1 && manager.packetRingFree() == 254u; }));
    link.processBlock(512, 44100);
    link.processBlock(512, 44100);
    EXPECT_EQ(engine.bpm, 123);
}
