#include <atomic>
#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "OscTestSupport.h"
#include "dsp/osc/UdpSocket.h"

using osctest::kLoopback;

namespace {

/// A resolver that knows one name and queries nothing: tests send no DNS traffic.
int fakeResolver(const char* name, uint32_t* out)
{
    if (std::strcmp(name, "peer.test") == 0) {
        *out = 0x0A000005u;
        return 0;
    }
    return std::strcmp(name, "broken.test") == 0 ? kUdpGenericError : kUdpHostNotFound;
}

struct ResolverScope {
    ResolverScope() { udpSetResolver(&fakeResolver); }
    ~ResolverScope() { udpSetResolver(nullptr); }
};

int boundSocket(TUdpSocket& s, TUdpSocket::Callback cb = nullptr, void* user = nullptr)
{
    TUdpAddress any;
    any.setSpecial(1, 0);
    EXPECT_EQ(s.open(&any, cb, user), 0);
    return s.boundPort();
}

} // namespace

TEST(UdpAddress, SpecialAddressesTextAndCopies)
{
    struct Case {
        int kind;
        int rc;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{0, 0, "0.0.0.0"}, {1, 0, "127.0.0.1"}, {2, 0, "255.255.255.255"},
             {3, kUdpBadSpecial, "0.0.0.0"}, {-1, kUdpBadSpecial, "0.0.0.0"}}) {
        TUdpAddress a;
        EXPECT_EQ(a.setSpecial(c.kind, 10000), c.rc) << c.kind;
        EXPECT_EQ(a.toString(), c.text) << c.kind;
        EXPECT_EQ(a.port, c.rc == 0 ? 10000 : 0) << c.kind;
    }
    EXPECT_EQ(TUdpAddress(0x0A000105u, 1).toString(), "10.0.1.5");

    ResolverScope scope;
    TUdpAddress named;
    ASSERT_EQ(named.fromHostName("peer.test", 9000), 0);
    EXPECT_STREQ(named.name, "peer.test");
    TUdpAddress copy(named);
    EXPECT_EQ(copy.address, named.address);
    EXPECT_EQ(copy.port, 9000);
    EXPECT_STREQ(copy.name, "");
    copy.clear();
    EXPECT_TRUE(copy.isMissing());
}

TEST(UdpAddress, ResolutionResults)
{
    ResolverScope scope;
    TUdpAddress a;
    EXPECT_EQ(a.fromHostName("nowhere.test", 5), kUdpHostNotFound);
    EXPECT_EQ(a.address, 0xFFFFFFFFu);
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.fromHostName("broken.test", 5), kUdpGenericError);
    EXPECT_EQ(a.port, 0);
    // "localhost" is this computer's network address, never 127.0.0.1 when
    // there is a network interface, and the same every time.
    ASSERT_EQ(a.fromHostName("localhost", 7), 0);
    EXPECT_EQ(a.address, udpLocalNetworkAddress());
    EXPECT_TRUE(udpIsOwnAddress(a.address));
    EXPECT_TRUE(udpIsOwnAddress(0x7F000101u));
    EXPECT_FALSE(udpIsOwnAddress(0x0A0A0A0Au == a.address ? 0x0A0A0A0Bu : 0x0A0A0A0Au));
}

TEST(UdpSocket, OpenBindAndReceiveResults)
{
    TUdpSocket first;
    const int port = boundSocket(first);
    ASSERT_GT(port, 0);
    TUdpAddress same(kLoopback, port);
    EXPECT_EQ(first.open(&same, nullptr, nullptr), kUdpGenericError); // already open

    TUdpSocket second;
    EXPECT_EQ(second.open(&same, nullptr, nullptr), kUdpAddressInUse);

    uint8_t buffer[16];
    EXPECT_EQ(first.receive(buffer, sizeof buffer, nullptr), kUdpWouldBlock);

    // The first binding still works.
    osctest::sendTo(port, {1, 2, 3});
    TUdpAddress from;
    ASSERT_TRUE(osctest::waitFor([&] { return first.receive(buffer, sizeof buffer, &from) == 3; }));
    EXPECT_EQ(from.address, kLoopback);

    // Longer than the buffer: consumed and reported as message-too-long.
    osctest::sendTo(port, std::vector<uint8_t>(17, 0));
    int rc = kUdpWouldBlock;
    osctest::waitFor([&] { return (rc = first.receive(buffer, sizeof buffer, nullptr)) != kUdpWouldBlock; });
    EXPECT_EQ(rc, kUdpGenericError - EMSGSIZE);
    EXPECT_EQ(first.receive(buffer, sizeof buffer, nullptr), kUdpWouldBlock);

    TUdpSocket closed;
    EXPECT_LT(closed.send(buffer, 1, TUdpAddress(kLoopback, port)), 0);
    EXPECT_LT(closed.receive(buffer, 1, nullptr), 0);
}

TEST(UdpSocket, CallbackRunsWhileDatagramsWaitAndDestructionIsPrompt)
{
    struct Counter {
        TUdpSocket* socket = nullptr;
        std::atomic<int> datagrams{0};
    } counter;
    auto* socket = new TUdpSocket;
    counter.socket = socket;
    // Reads one datagram per call: the loop must call again while more wait.
    const int port = boundSocket(
        *socket,
        [](void* p) {
            auto* c = static_cast<Counter*>(p);
            uint8_t b[8];
            if (c->socket->receive(b, sizeof b, nullptr) >= 0)
                ++c->datagrams;
        },
        &counter);
    ASSERT_TRUE(osctest::waitFor([&] { return socket->isRunning(); }));
    for (int i = 0; i < 5; ++i)
        osctest::sendTo(port, {1});
    EXPECT_TRUE(osctest::waitFor([&] { return counter.datagrams == 5; }));

    const auto t0 = std::chrono::steady_clock::now();
    delete socket; // the thread sleeps in poll: the stop event wakes it
    // The poll has no timeout, so a lost wake-up would hang here; the bound
    // only has to tell a prompt wake from none and is wide for loaded
    // sanitizer runs.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(UdpSocket, ACallbackThrowingUdpErrorEndsTheLoop)
{
    TUdpSocket socket;
    const int port = boundSocket(
        socket, [](void*) { throw UDP::Error("stop"); }, nullptr);
    ASSERT_TRUE(osctest::waitFor([&] { return socket.isRunning(); }));
    osctest::sendTo(port, {1});
    EXPECT_TRUE(osctest::waitFor([&] { return !socket.isRunning(); }));
}
