/*
 * Exercises TOSCTimeSync switched off, as master and as follower. Some cases hand it a time triple
 * through pushSample() and then call step(), which acts on the sample and moves the clock, so the
 * expected numbers are exact. Others talk to it over UDP on this machine, with Peer as the far end
 * and Master supplying the host entry that replies must come from. Those cases open the socket
 * first, and the followers also set the master host before startFollowing() and step(). Times are
 * seconds in the calls and 64-bit tags in the datagrams.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "OscTestSupport.h"
#include "dsp/osc/OscTimeSync.h"

using osctest::kLoopback;

namespace {

constexpr double kRate = 44100.0;
constexpr int kBlock = 512;

/// A socket on 127.0.0.1 standing in for the peer at the other end.
struct Peer {
    TUdpSocket socket;
    int port = 0;
    explicit Peer(uint32_t address = kLoopback)
    {
        // Port 0 lets the system choose a free port, so the number has to be read back after the
        // bind.
        TUdpAddress local(address, 0);
        EXPECT_EQ(socket.open(&local, nullptr, nullptr), 0);
        port = socket.boundPort();
    }
    /// Waits for one clock datagram.
    bool receive(int& kind, uint64_t& a, uint64_t& b, TUdpAddress* from = nullptr)
    {
        // Larger than the 24-byte datagram on purpose: an overlong one keeps its real length and
        // is refused by the parser instead of being cut to fit.
        uint8_t buffer[64];
        int n = kUdpWouldBlock;
        // The wait ends on data or on a socket error; the check of n below tells the two apart.
        osctest::waitFor(
            [&] { return (n = socket.receive(buffer, sizeof buffer, from)) != kUdpWouldBlock; }, 1000);
        return n > 0 && OSC::parseTimeDatagram(buffer, size_t(n), kind, a, b);
    }
    void send(int toPort, int kind, uint64_t a, uint64_t b)
    {
        uint8_t d[24];
        OSC::encodeTimeDatagram(d, kind, a, b);
        socket.send(d, 24, TUdpAddress(kLoopback, toPort));
    }
};

/// A host table with one master entry pointing at the peer.
struct Master {
    TOSCHostList list;
    // Obtained from the list, so the table must outlive the sync object that is given this
    // pointer. The tests declare it first for that reason.
    TOSCHost* host;
    explicit Master(int port)
    {
        list.update("master", TUdpAddress(kLoopback, port));
        host = list.find("master");
    }
};

} // namespace

TEST(OscTimeDatagram, LayoutAndValidation)
{
    uint8_t d[24];
    // The two extreme tags are never written as they are: 0 goes out as 1 and all ones as all ones
    // minus 1, which gives the final 0xFE below. The kind sits in byte 6 and the tags start at
    // bytes 8 and 16, high byte first.
    OSC::encodeTimeDatagram(d, 1, 0, ~0ull);
    const uint8_t expected[24] = {'#', 't', 'i', 'm', 'e', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(0, std::memcmp(d, expected, 24));
    int kind;
    uint64_t a, b;
    EXPECT_TRUE(OSC::parseTimeDatagram(d, 24, kind, a, b));
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, ~0ull - 1);
    // The length must be exactly 24, and the letters of the header are compared with their case.
    EXPECT_FALSE(OSC::parseTimeDatagram(d, 23, kind, a, b));
    EXPECT_FALSE(OSC::parseTimeDatagram(d, 25, kind, a, b));
    d[4] = 'E';
    EXPECT_FALSE(OSC::parseTimeDatagram(d, 24, kind, a, b));
}

TEST(OscTimeSync, FollowerCorrectionTable)
{
    struct Case {
        const char* what;
        // Request sent, master's time, reply received. With 1.000, 1.012 and 1.010 the one-way
        // delay is (1.010 - 1.000) / 2 = 0.005 and the offset is 1.012 - 1.005 = 0.007.
        double t1, t2, t3, lastDelay;
        double clock; // after one step, when >= 0
        int status;
        bool locked;
        double correction;
    };
    const double block = kBlock / kRate;
    // The delay is 0.005 in all three rows. It is below a last delay of 0.02, so rows one and two
    // are used, with offsets 0.995 and 0.007; it is above 0.004, so row three is refused.
    const std::vector<Case> cases = {
        {"offset beyond the window jumps", 1.000, 2.000, 1.010, 0.02, 2.0025, 1, false, 0.0},
        {"small offset is slewed", 1.000, 1.012, 1.010, 0.02, -1, 0, true, (0.007 + 0.0007) * block},
        {"grown round trip is not used", 1.000, 1.012, 1.010, 0.004, -1, 2, false, 0.0},
    };
    for (const Case& c : cases) {
        TOSCTimeSync sync;
        sync.startFollowing();
        sync.setLastDelay(c.lastDelay);
        ASSERT_TRUE(sync.pushSample(c.t1, c.t2, c.t3));
        sync.step(kBlock, kRate);
        const auto st = sync.status();
        EXPECT_EQ(st.status, c.status) << c.what;
        EXPECT_EQ(st.locked, c.locked) << c.what;
        EXPECT_TRUE(st.answered) << c.what;
        EXPECT_NEAR(sync.correction(), c.correction, 1e-12) << c.what;
        if (c.clock >= 0) {
            EXPECT_NEAR(sync.clock(), c.clock, 1e-12) << c.what;
        }
        // The average takes in a tenth of the new delay, even when the sample itself is refused.
        EXPECT_NEAR(st.averageDelay, 0.1 * 0.005, 1e-12) << c.what;
    }
    // The accepted case: integral 0.007, and the clock ran one block plus the correction.
    TOSCTimeSync sync;
    sync.startFollowing();
    sync.pushSample(1.000, 1.012, 1.010);
    sync.step(kBlock, kRate);
    EXPECT_NEAR(sync.integral(), 0.007, 1e-12);
    // (0.007 + 0.0007) * 512 / 44100 is about 0.0000894 s, the amount added to this block.
    EXPECT_NEAR(sync.correction(), 0.0000894, 5e-8);
    EXPECT_NEAR(sync.clock(), block + sync.correction(), 1e-12);
}

TEST(OscTimeSync, GrownRoundTripSendsTheNextRequestAtOnce)
{
    Peer master;
    Master table(master.port);
    TOSCTimeSync sync;
    ASSERT_EQ(sync.openSocket(), 0);
    sync.setMasterHost(table.host);
    sync.startFollowing();
    sync.setLastDelay(0.004);
    // A delay of 0.005 against the last 0.004 counts as grown, so the step below has to send a
    // request without waiting for the resend period.
    sync.pushSample(1.000, 1.012, 1.010);
    sync.step(kBlock, kRate);
    int kind;
    uint64_t a, b;
    ASSERT_TRUE(master.receive(kind, a, b));
    EXPECT_EQ(kind, OSC::kTimeRequest);
    EXPECT_EQ(b, 1u); // 0 on the wire becomes 1
}

TEST(OscTimeSync, ModeOffTagsAndMasterClock)
{
    TOSCTimeSync sync;
    // While off, the tags are fixed values and ignore the seconds passed in. A tag of 1 means
    // "immediately" in OSC.
    EXPECT_EQ(sync.timeTagAfter(0.01), ~0ull - 1);
    EXPECT_EQ(sync.scheduleTag(5.0), 1u);
    sync.step(kBlock, kRate);
    EXPECT_EQ(sync.clock(), 0.0); // mode 0: the clock stands

    sync.becomeMaster();
    for (int i = 0; i < 3; ++i)
        sync.step(kBlock, kRate);
    // Three steps give two blocks: the first one only sets the starting point at 0.
    EXPECT_DOUBLE_EQ(sync.clock(), 2 * kBlock / kRate);
    EXPECT_EQ(sync.scheduleTag(1.0), OSC::tagFromSeconds(sync.clock() + 1.0));
    sync.step(kBlock, 48000.0); // a new rate starts the count again
    EXPECT_EQ(sync.clock(), 0.0);

    sync.setTempo(120);
    sync.setRunning(true);
    sync.step(kBlock, 48000.0);
    sync.step(kBlock, 48000.0);
    EXPECT_NEAR(sync.startPhase(), 2.0 * (2 * kBlock / 48000.0), 1e-12); // 2 beats a second
}

TEST(OscTimeSync, MasterAnswersRequestsWithItsClock)
{
    TOSCTimeSync sync;
    ASSERT_EQ(sync.openSocket(), 0);
    Peer follower;
    uint8_t request[24];
    OSC::encodeTimeDatagram(request, OSC::kTimeRequest, 0, 0);
    // The encoder would have turned the 0 into 1, so the byte is cleared by hand to get a true 0
    // into the request. The reply then carries 1.
    request[8 + 7] = 0; // tag A 0 on the wire
    const TUdpAddress from(kLoopback, follower.port);

    EXPECT_TRUE(sync.answerRequest(from, request, 24)); // not master: consumed, no answer
    EXPECT_FALSE(sync.answerRequest(from, request, 23)); // not a clock datagram
    sync.becomeMaster();
    sync.step(kBlock, kRate);
    sync.step(kBlock, kRate);
    EXPECT_TRUE(sync.answerRequest(from, request, 24));
    int kind;
    uint64_t a, b;
    ASSERT_TRUE(follower.receive(kind, a, b));
    EXPECT_EQ(kind, OSC::kTimeReply);
    EXPECT_EQ(a, 1u);
    // Two steps put the clock at one block, 512 / 44100 or about 0.0116 s. An answer to the
    // earlier request, sent before the role was taken, would have been read first and failed here.
    EXPECT_EQ(b, OSC::tagFromSeconds(kBlock / kRate));
    EXPECT_TRUE(sync.takeAnswered());
    // Reading the flag clears it.
    EXPECT_FALSE(sync.takeAnswered());
}

TEST(OscTimeSync, RepliesAreTakenOnlyFromTheMasterForOurRequests)
{
    Peer master;
    Peer stranger(0x7F000002u); // another address on this machine
    Master table(master.port);
    TOSCTimeSync sync;
    ASSERT_EQ(sync.openSocket(), 0);
    sync.setMasterHost(table.host);
    // With no waiting time the single step below sends a request, whose tag and sender address the
    // replies need.
    sync.setResendPeriod(0.0);
    sync.startFollowing();
    sync.step(kBlock, kRate);
    int kind;
    uint64_t a, b;
    TUdpAddress follower;
    ASSERT_TRUE(master.receive(kind, a, b, &follower));

    stranger.send(follower.port, OSC::kTimeReply, a, OSC::tagFromSeconds(500)); // right tag, wrong host
    master.send(
        follower.port, OSC::kTimeReply, a + 12345, OSC::tagFromSeconds(500)); // right host, no such request
    ASSERT_TRUE(osctest::waitFor([&] { return sync.refusedReplies() == 2; }));
    // A long period keeps the next steps from sending further requests, so the tag in a still
    // belongs to the open one.
    sync.setResendPeriod(100.0);
    sync.step(kBlock, kRate);
    EXPECT_FALSE(sync.status().answered);
    EXPECT_LT(sync.clock(), 1.0); // nobody could steer it

    // Same host and same tag, so this one counts. An offset of almost 500 s is far outside the
    // slewing window and the clock jumps.
    master.send(follower.port, OSC::kTimeReply, a, OSC::tagFromSeconds(500));
    osctest::waitFor([&] {
        sync.step(kBlock, kRate);
        return sync.status().answered;
    });
    // The tolerance leaves room for the blocks stepped while waiting.
    EXPECT_NEAR(sync.clock(), 500.0, 0.1);
}

TEST(OscTimeSync, SocketThatCouldNotOpenIsReported)
{
    TOSCTimeSync sync; // openSocket never called
    EXPECT_NE(sync.socketResult(), 0);
    EXPECT_LT(sync.sendTimePacket(TUdpAddress(kLoopback, 9), 1, 1, 1), 0);
}

TEST(OscTimeSync, AnsweredFallsAfterSevenSilentPeriods)
{
    // Simulated stopwatch: a slow machine between two steps must not count
    // as a silent period.
    TOSCTimeSync sync;
    uint64_t ticks = OSC::stopwatchNow();
    // The stopwatch reads ticks through the pointer, so time moves only where the loop below adds
    // to it.
    sync.setTickSource([](void* t) { return *static_cast<uint64_t*>(t); }, &ticks);
    sync.setResendPeriod(0.002);
    sync.startFollowing();
    sync.pushSample(1.0, 1.0, 1.0);
    sync.step(kBlock, kRate);
    ASSERT_TRUE(sync.status().answered);
    // Longer than the 2 ms period, so each step finds one period over. Seven steps cover 21 ms,
    // more than ten periods, yet seven are expected: a step counts one silent period at most,
    // however late it comes.
    const uint64_t threeMs = OSC::stopwatchFrequency() * 3 / 1000;
    int periods = 0;
    // The limit of 50 ends the loop if the flag never falls.
    while (sync.status().answered && periods < 50) {
        ticks += threeMs;
        sync.step(kBlock, kRate);
        ++periods;
    }
    EXPECT_EQ(periods, 7);
}
