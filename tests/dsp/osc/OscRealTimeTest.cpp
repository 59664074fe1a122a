// The per-block step runs on the audio thread: it must not allocate, whatever
// arrives. Every allocation through operator new is counted while a block runs
// (tests/support/AllocationCounter).
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "OscTestSupport.h"
#include "support/AllocationCounter.h"

using osctest::Bytes;
using osctest::kLoopback;

TEST(OscRealTime, BlockStepAllocatesNothing)
{
    osctest::Node node("rt");
    node.manager.setState(TOSCPortManager::kStateFollower);
    node.manager.timeSync().becomeMaster();
    node.manager.hostList().update("peer", TUdpAddress(kLoopback, 9));
    node.engine.midi.reserve(64);
    node.block();
    node.manager.setScanTarget(0, TUdpAddress(kLoopback, 4242)); // the pongs below answer our ping
    node.manager.pingAll();

    const auto msg = [](const char* a) { return Bytes().str(a); };
    const std::vector<Bytes> traffic = {
        msg("/__PING").str(","),
        msg("/__PONG").str(",s").str("newcomer"),
        msg("/__PONG").str(",s").str(std::string(600, 'x')),
        Bytes().bundle(1).element(msg("/__BPM").str(",f").f32(128)),
        msg("/__REALTIME").str(",i").i32(250),
        msg("/__REALTIME").str(",f").f32(NAN),
        msg("/oscmidi").str(",iiif").i32(1).i32(1).i32(64).f32(0.5f),
        msg("/oscmidi").str(",iiis").i32(1).i32(1).i32(64).str("x"),
        msg("/unknown").str(",s").str("text"),
        Bytes().bundle(1).i32(-4),
        Bytes().bundle(0xEEC7CAFD00000000ull).element(msg("/__BPM").str(",i").i32(90)),
    };
    int allocations = 0;
    for (int round = 0; round < 3; ++round) {
        for (const Bytes& b : traffic)
            ASSERT_TRUE(node.manager.queueDatagram(b.b.data(), int(b.size()), TUdpAddress(kLoopback, 4242)));
        node.manager.setTempo(140); // a send to every host as well
        testsupport::startCountingAllocations();
        node.block();
        node.block();
        allocations += int(testsupport::stopCountingAllocations());
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_NE(node.manager.hostList().find("newcomer"), nullptr);
    EXPECT_EQ(node.engine.bpm, 90); // the last tempo of the round reached the engine
    EXPECT_FALSE(node.engine.midi.empty());
}
