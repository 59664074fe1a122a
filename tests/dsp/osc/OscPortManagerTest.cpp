/*
 * Tests the OSC port manager and what works with it: host list, settings, network MIDI decoding,
 * engine link and clock following. Many message tests call feed(), which passes a built packet
 * straight to handleMessage without a socket. Others send real datagrams over loopback; these are
 * received outside the audio block, wait in the packet ring and are dispatched by block(), so such
 * tests call block() inside their waitFor condition. Learning hosts depends on order: scan targets
 * first, then pingAll, then the answers.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "OscTestSupport.h"
#include "dsp/osc/OscPortManager.h"
#include "gp/Settings.h"

using osctest::Bytes;
using osctest::kLoopback;
using osctest::Node;

namespace {

constexpr double kRate = 44100.0;
// 512 frames at 44.1 kHz last about 11.6 ms, the step in which these tests let time pass for the
// manager.
constexpr int kBlock = 512;
// Port 4242 lies outside the scanned ports 10000 to 10015, so an answer from here does not count
// as one to a broadcast ping.
const TUdpAddress kPeer(kLoopback, 4242);

/// Feeds one datagram straight to the manager's own handler, as the dispatch would.
bool feed(TOSCPortManager& m, const Bytes& message, TUdpAddress from = kPeer)
{
    // The reader works on the packet, so p has to live until handleMessage returns. The result
    // says whether the manager took the message, not whether its arguments were usable.
    std::unique_ptr<TOSCMessage> p(osctest::makePacket(message.b, from));
    TOSCPacketReader r;
    EXPECT_TRUE(r.nextMessage(*p));
    return m.handleMessage(r);
}

// Writes the address alone; callers append type tags and arguments. Leaving out even the comma
// gives a message without a type-tag string, which is a case of its own.
Bytes msg(const char* address)
{
    return Bytes().str(address);
}

/// The scan targets init() sets: the broadcast address at ports 10000..10015.
void broadcastTargets(TOSCPortManager& m)
{
    for (int i = 0; i < TOSCPortManager::kScanTargets; ++i) {
        TUdpAddress t;
        t.setSpecial(2, 10000 + i);
        m.setScanTarget(i, t);
    }
}

} // namespace

TEST(OscPortManager, TempoMessages)
{
    struct Case {
        const char* what;
        Bytes message;
        bool received;
        double tempo;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"integer 120", msg("/__BPM").str(",i").i32(120), true, 120},
        {"float 120.0", msg("/__BPM").str(",f").f32(120.0f), true, 120},
        {"string", msg("/__BPM").str(",s").str("120"), false, 0},
        {"no arguments", msg("/__BPM").str(","), false, 0},
        {"no type tags", msg("/__BPM"), false, 0},
        {"NaN", msg("/__BPM").str(",f").f32(float(nan)), false, 0},
        {"infinity", msg("/__BPM").str(",f").f32(INFINITY), false, 0},
        {"zero", msg("/__BPM").str(",i").i32(0), false, 0},
        {"negative", msg("/__BPM").str(",f").f32(-90), false, 0},
        {"truncated float", msg("/__BPM").str(",f").raw("\x42\xf0"), false, 0},
    };
    // A bad argument still leaves the message taken, because the address is one the manager
    // handles; only the flag and the tempo stay untouched. A new manager for each case makes 0
    // mean that no tempo was set.
    for (const Case& c : cases) {
        TOSCPortManager m;
        EXPECT_TRUE(feed(m, c.message)) << c.what;
        EXPECT_EQ(m.takeTempoReceived(), c.received) << c.what;
        EXPECT_EQ(m.timeSync().tempo(), c.tempo) << c.what;
    }
}

TEST(OscPortManager, TransportMessages)
{
    struct Case {
        const char* what;
        // States 0 and 1 ignore transport messages, while 2 and 4 obey them.
        int state;
        Bytes message;
        bool start, cont, stop;
    };
    // The number is cut to a whole one, so 250.7 counts as 250 and starts; 251 continues, 252
    // stops, and the other values do nothing. NaN, the infinity and 2^40 are listed because
    // converting them to a 32-bit int is undefined in C++.
    const std::vector<Case> cases = {
        {"250.7 acts as start", 2, msg("/__REALTIME").str(",f").f32(250.7f), true, false, false},
        {"integer start, state 4", 4, msg("/__REALTIME").str(",i").i32(250), true, false, false},
        {"continue", 2, msg("/__REALTIME").str(",i").i32(251), false, true, false},
        {"stop", 2, msg("/__REALTIME").str(",f").f32(252), false, false, true},
        {"state 0 ignores", 0, msg("/__REALTIME").str(",f").f32(250), false, false, false},
        {"state 1 ignores", 1, msg("/__REALTIME").str(",f").f32(250), false, false, false},
        {"clock tick 248", 2, msg("/__REALTIME").str(",i").i32(248), false, false, false},
        {"253", 2, msg("/__REALTIME").str(",f").f32(253.0f), false, false, false},
        {"NaN", 2, msg("/__REALTIME").str(",f").f32(NAN), false, false, false},
        {"-infinity", 2, msg("/__REALTIME").str(",f").f32(-INFINITY), false, false, false},
        {"2^40", 2, msg("/__REALTIME").str(",f").f32(1099511627776.0f), false, false, false},
        {"INT_MIN", 2, msg("/__REALTIME").str(",i").i32(std::numeric_limits<int32_t>::min()), false, false,
            false},
        {"no arguments", 2, msg("/__REALTIME").str(","), false, false, false},
    };
    for (const Case& c : cases) {
        TOSCPortManager m;
        m.setState(c.state);
        // Offset and tempo have to be in place before the message arrives, because the start phase
        // is worked out from them: half a second at 120 beats a minute is one beat.
        m.setTimeOffset(0.5);
        m.timeSync().setTempo(120);
        EXPECT_TRUE(feed(m, c.message)) << c.what;
        EXPECT_EQ(m.takeStartReceived(), c.start) << c.what;
        EXPECT_EQ(m.takeContinueReceived(), c.cont) << c.what;
        EXPECT_EQ(m.takeStopReceived(), c.stop) << c.what;
        if (c.start) {
            EXPECT_TRUE(m.timeSync().running()) << c.what;
            EXPECT_DOUBLE_EQ(m.timeSync().startPhase(), -1.0) << c.what; // -120 * 0.5 / 60
        }
    }
    // Addresses the manager does not handle are left untaken, which feed() reports as false.
    TOSCPortManager m;
    EXPECT_FALSE(feed(m, msg("/other").str(",")));
    EXPECT_FALSE(feed(m, msg("/__bpm").str(",i").i32(1))); // case-sensitive
}

TEST(OscPortManager, PongsFillTheHostTable)
{
    TOSCPortManager m; // local port 10000
    m.markActive();
    broadcastTargets(m);
    m.pingAll(); // the answers below answer this round's broadcast to ports 10000..10015
    const TUdpAddress answerer(kLoopback, 10002);
    const auto pong = [](const std::string& ident) { return msg("/__PONG").str(",s").str(ident); };
    // Refused on address and port together: the next sender has the same address, differs only in
    // its port and is listed.
    feed(m, pong("me"), TUdpAddress(kLoopback, 10000)); // our own broadcast answered by ourselves
    EXPECT_EQ(m.hostList().find("me"), nullptr);
    feed(m, pong("twin"), TUdpAddress(kLoopback, 10001)); // another instance on this computer
    ASSERT_NE(m.hostList().find("twin"), nullptr);
    feed(m, pong("twin"), TUdpAddress(0x0A000007u, 10001)); // its name from elsewhere: not moved
    EXPECT_EQ(m.hostList().entryCount(), 1);
    EXPECT_EQ(m.hostList().find("twin")->address().address, kLoopback);
    feed(m, msg("/__PONG").str(","), answerer); // no arguments: taken, nothing added
    feed(m, msg("/__PONG").str(",i").i32(5), answerer); // wrong type: taken, nothing added
    // The vertical bar separates name, address and port in a stored host, so a name holding one
    // would be split in the wrong place. The control character is replaced too.
    feed(m, pong("a|b\x01"), answerer); // made safe for the settings text
    EXPECT_NE(m.hostList().find("a_b_"), nullptr);
    for (int i = 0; i < 100; ++i) // a flood of new names from one sender
        feed(m, pong("spoof" + std::to_string(i)), answerer); // keeps only that sender's share
    int fromPeer = 0;
    // The port is compared as well, since "twin" has the same address on port 10001 and must not
    // count here.
    for (TOSCHost* h : m.hostList().activeHosts())
        fromPeer += h->address().address == answerer.address && h->address().port == answerer.port;
    EXPECT_EQ(fromPeer, TOSCHostList::kMaxPerSender);
    // A sender above its share pushes out its own oldest name for each new one.
    EXPECT_NE(m.hostList().find("spoof99"), nullptr); // the newest names win
    EXPECT_EQ(m.hostList().find("spoof0"), nullptr);
}

// A flood of "/__PONG" names, from one sender or from many (forged) ones,
// cannot keep a genuine peer out: it is listed at its first answer, and the
// flood's names go once they have let three pings go by unanswered. Time is
// counted in pings, which the test sends itself.
TEST(OscPortManager, AFloodOfNamesCannotLockOutAGenuinePeer)
{
    const auto pong = [](const std::string& ident) { return msg("/__PONG").str(",s").str(ident); };
    const TUdpAddress genuine(0x0A000002u, 10000);
    // In the first run all 200 names come from one sender whose port was not pinged, so none is
    // learnt. In the forged run each has its own address and the pinged port 10000, so the share
    // per sender does not help and the table fills up.
    for (const bool forged : {false, true}) {
        TOSCPortManager m;
        m.markActive();
        broadcastTargets(m);
        m.hostList().update("desk", TUdpAddress(0x0A000009u, 9000)); // entered by the user
        m.pingAll(); // the flood answers it from a pinged port (forged) or not
        for (int i = 0; i < 200; ++i) {
            const TUdpAddress from = forged ? TUdpAddress(0xC0A80000u + uint32_t(i), 10000) : kPeer;
            feed(m, pong("flood" + std::to_string(i)), from);
        }
        if (forged) {
            EXPECT_EQ(m.hostList().activeHosts().size(), size_t(TOSCHostList::kCapacity));
        }
        m.pingAll(); // the next ping: the genuine peer answers it
        // In the forged run the table is full at this point, so the genuine peer gets in only by
        // displacing one of the flood's names; the host entered by the user has to stay.
        feed(m, pong("genuine"), genuine);
        ASSERT_NE(m.hostList().find("genuine"), nullptr) << forged;
        EXPECT_NE(m.hostList().find("desk"), nullptr) << forged;
        // The flood answered only the first ping. The second, third and fourth pass in silence,
        // and the fifth, which is the last of this loop, removes its names. The genuine peer
        // answers after each ping and stays; "desk" stays without answering.
        for (int round = 0; round < TOSCHostList::kMissedRounds; ++round) {
            m.pingAll();
            feed(m, pong("genuine"), genuine);
        }
        std::vector<std::string> left;
        for (TOSCHost* h : m.hostList().activeHosts())
            left.push_back(h->identifier());
        EXPECT_EQ(left, (std::vector<std::string>{"desk", "genuine"})) << forged;
        EXPECT_TRUE(m.isKnownPeer(TUdpAddress(genuine.address, 4711))); // any port of a listed host
        EXPECT_FALSE(m.isKnownPeer(kPeer));
    }
}

// A host is learnt only from an answer to a ping of ours: not before any
// ping, not from a port the round did not ping, not once the round's window
// has passed. An answer naming a listed host never moves it, so the real
// peer's notes still play.
TEST(OscPortManager, OnlyAnswersToOurPingsAreLearntAndNoneMovesAListedHost)
{
    const auto pong = [](const std::string& ident) { return msg("/__PONG").str(",s").str(ident); };
    // The stranger sends from the pinged port 10003, so its port alone would let it in. It is
    // turned away because the names it claims are already listed.
    const TUdpAddress genuine(0x0A000002u, 10003), stranger(0x0A0000FEu, 10003);
    TOSCPortManager m;
    m.markActive();
    broadcastTargets(m);
    m.hostList().update("desk", TUdpAddress(0x0A000009u, 9000)); // entered by the user
    m.hostList().update("rack", TUdpAddress(0x0A000003u, 4400)); // the pinged computer, another port
    struct Case {
        const char* what;
        TUdpAddress from;
        const char* name;
        bool learnt;
    };
    feed(m, pong("early"), genuine);
    EXPECT_EQ(m.hostList().find("early"), nullptr) << "unsolicited: no ping yet";
    // Replaces the broadcast to port 10001, so port 4500 is pinged at this one address and nowhere
    // else.
    m.setScanTarget(1, TUdpAddress(0x0A000003u, 4500)); // one target by address
    m.pingAll();
    // The order matters: "genuine" is learnt in the first case and claimed by the stranger in the
    // last.
    const Case cases[] = {
        {"broadcast port answered", genuine, "genuine", true},
        {"port nobody pinged", TUdpAddress(0x0A000004u, 4242), "odd-port", false},
        {"pinged address and port", TUdpAddress(0x0A000003u, 4500), "direct", true},
        {"pinged port, other address", TUdpAddress(0x0A000005u, 4500), "other", false},
        {"entered name from another computer", stranger, "desk", false},
        {"entered name from the pinged endpoint, another port", TUdpAddress(0x0A000003u, 4500), "rack",
            false},
        {"learnt name from another computer", stranger, "genuine", false},
    };
    for (const Case& c : cases) {
        feed(m, pong(c.name), c.from);
        const TOSCHost* h = m.hostList().find(c.name);
        // Learnt means that the entry holds exactly the sender's address and port. The one test
        // thus covers both a name that was not added and a listed one that was not moved.
        EXPECT_EQ(h != nullptr && h->address().address == c.from.address && h->address().port == c.from.port,
            c.learnt)
            << c.what;
    }
    ASSERT_NE(m.hostList().find("genuine"), nullptr);
    EXPECT_EQ(m.hostList().find("desk")->address().address, 0x0A000009u);
    EXPECT_EQ(m.hostList().find("rack")->address().port, 4400) << "the entered port stays";
    EXPECT_EQ(m.hostList().find("genuine")->address().address, genuine.address);
    EXPECT_TRUE(m.isKnownPeer(genuine)) << "the real peer still plays";
    EXPECT_FALSE(m.isKnownPeer(stranger)) << "the claimant does not";

    // The round's answers are taken for a while of processed audio only.
    const int blocks = int(TOSCPortManager::kPongWindowSeconds * kRate / kBlock) + 2;
    // A second is 44100 / 512, about 86 blocks. The cast cuts off the fraction, and the two extra
    // blocks carry the count past the end of the window.
    for (int i = 0; i < blocks; ++i)
        m.process(kBlock, kRate);
    feed(m, pong("late"), genuine);
    EXPECT_EQ(m.hostList().find("late"), nullptr) << "after the window";
    // Sender and port are the same as in the refused answer; only the new round makes the
    // difference.
    m.pingAll();
    feed(m, pong("late"), genuine);
    EXPECT_NE(m.hostList().find("late"), nullptr) << "the next round's answer";
}

TEST(OscHostList, LearntHostsExpireAfterThreeSilentRoundsEnteredOnesNever)
{
    TOSCHostList list;
    // Without further arguments update() enters a host that does not expire. kDiscovered marks one
    // as learnt, and keep() makes a learnt one stay like an entered one.
    list.update("entered", TUdpAddress(osctest::kLoopback, 1));
    list.update("learnt", TUdpAddress(osctest::kLoopback, 2), false, TOSCHostList::kDiscovered);
    list.update("chosen", TUdpAddress(osctest::kLoopback, 3), false, TOSCHostList::kDiscovered);
    list.keep(list.find("chosen"));
    for (int round = 1; round <= TOSCHostList::kMissedRounds; ++round) {
        // beginPingRound() returns how many hosts it removed. Three silent rounds are allowed, and
        // the removal comes as the fourth begins.
        EXPECT_EQ(list.beginPingRound(), 0) << round;
        EXPECT_NE(list.find("learnt"), nullptr) << round;
    }
    EXPECT_EQ(list.beginPingRound(), 1); // the third round went by unanswered
    EXPECT_EQ(list.find("learnt"), nullptr);
    EXPECT_NE(list.find("entered"), nullptr);
    EXPECT_NE(list.find("chosen"), nullptr);
    // hasAddress() looks at the address without the port, and two loopback entries are still
    // listed after "learnt" has gone.
    EXPECT_FALSE(list.hasAddress(0x0A000001u));
    EXPECT_TRUE(list.hasAddress(osctest::kLoopback));
}

TEST(OscPortManager, PingIsAnsweredWithOurIdentifierWithinOneSlot)
{
    Node node("unused");
    node.manager.setLocalIdent(std::string(4000, 'n')); // kept at 243 characters
    EXPECT_EQ(node.manager.localIdent().size(), 243u);
    TUdpSocket asker;
    // Port 0 lets the system choose a free port. boundPort() then tells which one, and the ping
    // below names it as its sender.
    TUdpAddress any(kLoopback, 0);
    ASSERT_EQ(asker.open(&any, nullptr, nullptr), 0);
    node.block();
    // The answer goes to the sender recorded in the packet. Handling the ping only queues it; the
    // block that follows sends it.
    feed(node.manager, msg("/__PING").str(","), TUdpAddress(kLoopback, asker.boundPort()));
    node.block();
    // Twice the expected size, so an answer longer than 256 bytes would show in n instead of being
    // cut to fit.
    uint8_t reply[512];
    int n = kUdpWouldBlock;
    osctest::waitFor([&] { return (n = asker.receive(reply, sizeof reply, nullptr)) != kUdpWouldBlock; });
    // Address 8 bytes, type tags 4, then 243 characters and one NUL make 256.
    ASSERT_EQ(n, 256); // the largest answer a 12-byte ping can draw
    std::unique_ptr<TOSCMessage> p(osctest::makePacket(std::vector<uint8_t>(reply, reply + n)));
    TOSCPacketReader r;
    ASSERT_TRUE(r.nextMessage(*p));
    EXPECT_STREQ(r.address(), "/__PONG");
    EXPECT_EQ(r.readString(), std::string(243, 'n'));
    // A spoofed sender of port 0 or address 0 gets nothing queued.
    feed(node.manager, msg("/__PING").str(","), TUdpAddress(kLoopback, 0));
    feed(node.manager, msg("/__PING").str(","), TUdpAddress(0, 5));
    EXPECT_EQ(node.manager.stats().outputDropped, 0u);
}

TEST(OscPortManager, SettingsAreReadAndWritten)
{
    // Declared before the manager that is given its address, so it is destroyed after the manager.
    osctest::MemorySettings s;
    s.texts["OscLocalIdent"] = "studio|A";
    s.ints["OscLocalPort"] = 10007;
    // A negative offset is read as 0, while the 0.25 in the next test is kept.
    s.floats["OscTimeOffset"] = -0.5;
    s.texts["OscTarget1"] = "left|127.0.0.1|9001";
    s.texts["OscTarget2"] = "right|127.0.0.2|99999"; // port out of range: listed, never sent to
    // Yields no host. Only two hosts are then listed, so writeSettings() removes this key.
    s.texts["OscTarget3"] = "garbage";
    // The master is stored by name, so init() has to resolve it against the hosts it has read.
    s.texts["OscTimeMasterIdent"] = "left";
    s.ints["OscNetSyncState"] = 2;
    TOSCPortManager m;
    m.setSettingsStore(&s);
    ASSERT_TRUE(m.init());
    EXPECT_EQ(m.localIdent(), "studio_A");
    EXPECT_EQ(m.getLocalPort(), 10007);
    EXPECT_EQ(m.timeOffset(), 0.0);
    ASSERT_NE(m.hostList().find("left"), nullptr);
    EXPECT_EQ(m.hostList().find("left")->address().port, 9001);
    ASSERT_NE(m.hostList().find("right"), nullptr);
    EXPECT_TRUE(m.hostList().find("right")->address().isMissing());
    EXPECT_EQ(m.hostList().activeHosts().size(), 2u);
    EXPECT_EQ(m.timeMaster(), m.hostList().find("left"));
    EXPECT_EQ(m.timeSync().mode(), TOSCTimeSync::kFollower);
    EXPECT_EQ(m.state(), 2);

    m.writeSettings();
    EXPECT_EQ(s.texts["OscTarget1"], "left|127.0.0.1|9001");
    EXPECT_EQ(s.texts["OscTarget2"], "right|127.0.0.2|99999"); // a missing address leaves its key alone
    // count() is used because operator[] would create the very key it asks about.
    EXPECT_EQ(s.texts.count("OscTarget3"), 0u);
    EXPECT_EQ(s.texts["OscTimeMasterIdent"], "left");
    EXPECT_EQ(s.ints["OscNetSyncState"], 2);
    EXPECT_EQ(s.texts["OscLocalIdent"], "studio_A");
}

TEST(OscPortManager, SettingsDefaultsAndLimits)
{
    {
        osctest::MemorySettings s;
        s.texts["OscLocalIdent"] = "only an identifier"; // without a port: not taken
        s.floats["OscTimeOffset"] = 0.25;
        s.ints["OscNetSyncState"] = 1;
        TOSCPortManager m;
        m.setSettingsStore(&s);
        m.init();
        const std::string dotted = m.localAddress().toString();
        // The default name ends in the last part of the local address: one ending in .37 gives
        // "Generic-37".
        EXPECT_EQ(m.localIdent(), "Generic-" + dotted.substr(dotted.rfind('.') + 1));
        EXPECT_EQ(m.getLocalPort(), 10000);
        EXPECT_EQ(m.timeOffset(), 0.25);
        EXPECT_EQ(m.timeSync().mode(), TOSCTimeSync::kMaster);
        EXPECT_NE(m.localAddress().address, kLoopback); // from the interface table, not the host name
    }
    {
        osctest::MemorySettings s;
        // This time a port is stored as well, so the name is taken and then cut to 243 characters.
        // Port 70000 and state 9 are out of range and fall back to 10000 and 0.
        s.texts["OscLocalIdent"] = std::string(4000, 'x');
        s.ints["OscLocalPort"] = 70000;
        s.ints["OscNetSyncState"] = 9;
        TOSCPortManager m;
        m.setSettingsStore(&s);
        m.init();
        EXPECT_EQ(m.localIdent().size(), 243u);
        EXPECT_EQ(m.getLocalPort(), 10000);
        EXPECT_EQ(m.state(), 0);
        EXPECT_FALSE(m.setLocalPort(-1));
        EXPECT_FALSE(m.setLocalPort(65536));
        EXPECT_TRUE(m.setLocalPort(65535));
    }
    // There are eight keys. Nine hosts fill them all and the ninth is not written. Three hosts
    // fill keys 1 to 3, and the old text in 4 to 8 has to go, or it would be read as a host at the
    // next init().
    for (int hosts : {9, 3}) {
        osctest::MemorySettings s;
        for (int n = 1; n <= 8; ++n)
            s.texts["OscTarget" + std::to_string(n)] = "old|127.0.0.1|1";
        TOSCPortManager m;
        for (int i = 0; i < hosts; ++i)
            m.hostList().update(("h" + std::to_string(i)).c_str(), TUdpAddress(kLoopback, 2000 + i));
        m.setSettingsStore(&s);
        m.writeSettings();
        for (int n = 1; n <= 8; ++n) {
            const std::string key = "OscTarget" + std::to_string(n);
            // Keys count from 1 and hosts from 0: OscTarget1 holds h0 with port 2000.
            if (n <= hosts)
                EXPECT_EQ(
                    s.texts[key], "h" + std::to_string(n - 1) + "|127.0.0.1|" + std::to_string(2000 + n - 1));
            else
                EXPECT_EQ(s.texts.count(key), 0u) << key;
        }
        EXPECT_EQ(s.texts.count("OscTarget9"), 0u);
    }
}

TEST(OscPortManager, DatagramsBeforeTheFirstBlockAreReadAndDropped)
{
    TOSCPortManager m;
    // Port 0 avoids a clash with whatever else runs on the machine; after start() getLocalPort()
    // gives the real port.
    m.setLocalPort(0);
    ASSERT_TRUE(m.start());
    osctest::sendTo(m.getLocalPort(), msg("/__BPM").str(",i").i32(99).b);
    // Read (so the level-triggered poll goes quiet) and dropped, though no
    // audio block has run yet.
    EXPECT_TRUE(osctest::waitFor([&] { return m.stats().droppedInactive == 1; }));
    // A datagram dropped as inactive takes no place in the ring, so all 255 are free.
    EXPECT_EQ(m.packetRingFree(), 255u);
}

TEST(OscPortManager, PacketRingHolds255)
{
    TOSCPortManager m;
    m.setLocalPort(0);
    ASSERT_TRUE(m.start());
    // Takes the place of a first audio block, without which the datagrams would be dropped as
    // inactive. No block runs afterwards, so nothing empties the ring.
    m.markActive();
    TUdpSocket sender;
    sender.open(nullptr, nullptr, nullptr);
    const auto bytes = msg("/x").str(",").b;
    // One datagram more than the ring holds, so exactly one is dropped. The pause after each 32 is
    // needed because UDP loses datagrams silently when the socket buffer is full, and received
    // would then not reach 256.
    for (int i = 0; i < 256; ++i) {
        sender.send(bytes.data(), int(bytes.size()), TUdpAddress(kLoopback, m.getLocalPort()));
        if (i % 32 == 31) // let the network thread keep up with the socket buffer
            osctest::waitFor([&] { return m.stats().received == uint64_t(i + 1); });
    }
    // The drop is counted after the datagram, so wait for both.
    ASSERT_TRUE(
        osctest::waitFor([&] { return m.stats().received == 256 && m.stats().droppedRingFull >= 1; }));
    EXPECT_EQ(m.stats().droppedRingFull, 1u);
    EXPECT_EQ(m.packetRingFree(), 0u);
}

TEST(OscPortManager, AThrowingHandlerSkipsOnlyItsMessage)
{
    Node node("n");
    // Reaches the handler through the void pointer given at registration, since the lambda itself
    // captures nothing.
    struct Seen {
        std::vector<double> values;
    } seen;
    // Throws for the second element only; the walk must go on to the third.
    node.manager.addMessageHandler(
        [](void* p, TOSCPacketReader* r) {
            if (!r->addressIs("/t"))
                return false;
            const double v = r->readNumber();
            if (v == 2)
                throw OSC::TParseError();
            static_cast<Seen*>(p)->values.push_back(v);
            return true;
        },
        &seen);
    node.block();
    const auto element = [](float v) { return msg("/t").str(",f").f32(v); };
    // Element 2 fails by the handler's own throw and the string by the one in readNumber, which
    // makes the two errors awaited below. The values 1 and 3 show that the rest of the bundle was
    // delivered.
    osctest::sendTo(
        node.port(), Bytes().bundle(1).element(element(1)).element(element(2)).element(element(3)).b);
    osctest::sendTo(node.port(), msg("/t").str(",s").str("not a number").b); // readNumber throws
    ASSERT_TRUE(osctest::waitFor([&] {
        node.block();
        return node.manager.stats().handlerErrors == 2;
    }));
    EXPECT_EQ(seen.values, (std::vector<double>{1, 3}));
}

TEST(OscPortManager, StopWhileTheAudioThreadRunsIsSafe)
{
    // Whether stop() meets a flush is a matter of timing, so the race is tried 20 times, each with
    // a fresh node.
    for (int round = 0; round < 20; ++round) {
        auto node = std::make_unique<Node>("n");
        node->manager.hostList().update("sink", TUdpAddress(kLoopback, 9)); // discard port: sends go nowhere
        std::atomic<bool> run{true};
        std::thread audio([&] {
            while (run) {
                node->manager.setTempo(100 + round); // keeps the flush busy
                node->block();
            }
        });
        // Gives the audio thread time to get into its loop before stop() is called.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        node->manager.stop(); // must not free the socket under a flush (ASan)
        EXPECT_FALSE(node->manager.isOpen());
        // Until this point the thread goes on calling block(), so blocks on a closed manager are
        // exercised too. It has to be joined before node goes out of scope. The check above is an
        // EXPECT because returning early with a joinable thread would terminate the program.
        run = false;
        audio.join();
    }
}

TEST(OscPortManager, ForeignTimeTagsDoNotStallReception)
{
    Node node("n");
    node.manager.timeSync().becomeMaster(); // mode 1: tags are compared with our clock
    std::atomic<int> seen{0};
    node.manager.addMessageHandler(
        [](void* p, TOSCPacketReader* r) {
            ++*static_cast<std::atomic<int>*>(p);
            return r->addressIs("/t");
        },
        &seen);
    node.block();
    const uint64_t ntp = 0xEEC7CAFD3DA9EB20ull; // seconds since 1900, as liblo stamps them
    TUdpSocket sender;
    sender.open(nullptr, nullptr, nullptr);
    const auto bundle = Bytes().bundle(ntp).element(msg("/t").str(",")).b;
    // 12 * 50 = 600 bundles. If their tags were waited for, they would stay queued, the scheduler
    // would fill up and seen would stop short of 600.
    for (int batch = 1; batch <= 12; ++batch) { // more than the scheduler holds
        for (int i = 0; i < 50; ++i)
            sender.send(bundle.data(), int(bundle.size()), TUdpAddress(kLoopback, node.port()));
        // Waiting after each batch of 50 keeps the socket buffer and the 255 places of the packet
        // ring from overflowing.
        ASSERT_TRUE(osctest::waitFor([&] {
            node.block();
            return node.manager.stats().received == uint64_t(batch * 50);
        }));
    }
    ASSERT_TRUE(osctest::waitFor([&] {
        node.block();
        return seen == 600;
    }));
    EXPECT_EQ(node.manager.scheduler().size(), 0);
}

TEST(OscNetworkMidi, DecodeTable)
{
    struct Case {
        const char* what;
        Bytes message;
        // 1 for a decoded event, 0 for a message at this address that cannot be used, -1 for
        // another address.
        int rc;
        TOSCMidiEvent event;
    };
    const auto m4 = [](float ch, float kind, float d1, float v) {
        return msg("/oscmidi").str(",ffff").f32(ch).f32(kind).f32(d1).f32(v);
    };
    // The status is 0x80 + 16 * kind + channel - 1: kind 3 on channel 16 gives 0x80 + 0x30 + 15 =
    // 0xBF. The last argument runs from 0 to 1 and is scaled to 127 with the fraction cut off, so
    // 0.5 gives 63. A note on with value 0 turns into status 0x80.
    const std::vector<Case> cases = {
        {"note on", msg("/oscmidi").str(",iiif").i32(1).i32(1).i32(60).f32(1.0f), 1, {0x90, 60, 127}},
        {"note on velocity 0 is note off", m4(1, 1, 60, 0), 1, {0x80, 60, 0}},
        {"controller on channel 16", m4(16, 3, 7, 0.5f), 1, {0xBF, 7, 63}},
        {"pitch bend", m4(2, 6, 0, 1), 1, {0xE1, 0, 127}},
        {"three arguments", msg("/oscmidi").str(",iii").i32(1).i32(1).i32(60), 0, {}},
        {"string argument", msg("/oscmidi").str(",iiis").i32(1).i32(1).i32(60).str("x"), 0, {}},
        {"cut short", msg("/oscmidi").str(",iiii").i32(1).i32(1).i32(60), 0, {}},
        {"channel 0", m4(0, 1, 60, 1), 0, {}},
        {"channel 17", m4(17, 1, 60, 1), 0, {}},
        {"kind 4 (no MIDI status)", m4(1, 4, 60, 1), 0, {}},
        {"kind 1e30", m4(1, 1e30f, 60, 1), 0, {}},
        {"data 128", m4(1, 1, 128, 1), 0, {}},
        {"data -1", m4(1, 1, -1, 1), 0, {}},
        {"value 2", m4(1, 1, 60, 2), 0, {}},
        {"value NaN", m4(1, 1, 60, NAN), 0, {}},
        {"channel infinity", m4(INFINITY, 1, 60, 1), 0, {}},
        {"other address", msg("/oscmidix").str(",ffff").f32(1).f32(1).f32(1).f32(1), -1, {}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TOSCMessage> p(osctest::makePacket(c.message.b));
        TOSCPacketReader r;
        ASSERT_TRUE(r.nextMessage(*p)) << c.what;
        TOSCMidiEvent e{};
        EXPECT_EQ(decodeNetworkMidi(r, e), c.rc) << c.what;
        // The event means something only after a result of 1; the refused rows leave theirs empty.
        if (c.rc == 1) {
            EXPECT_EQ(e.status, c.event.status) << c.what;
            EXPECT_EQ(e.data1, c.event.data1) << c.what;
            EXPECT_EQ(e.data2, c.event.data2) << c.what;
        }
    }
}

TEST(OscEngineLink, FollowerAppliesOnlyTemposTheEngineAccepts)
{
    Node node("n");
    node.manager.setState(TOSCPortManager::kStateFollower);
    node.block();
    struct Case {
        float tempo;
        double expected;
    };
    // The cases build on one another: 5000 and 0.5 are refused, so the engine still holds the 140
    // of the first case.
    for (const Case& c : std::vector<Case>{{140, 140}, {5000, 140}, {0.5f, 140}, {90, 90}}) {
        osctest::sendTo(node.port(), msg("/__BPM").str(",f").f32(c.tempo).b);
        const uint64_t before = node.manager.stats().dispatched;
        osctest::waitFor([&] {
            node.block();
            return node.manager.stats().dispatched > before;
        });
        // One more block after the dispatch, so that the link has had its turn before the engine's
        // tempo is looked at.
        node.block();
        EXPECT_EQ(node.engine.bpm, c.expected) << c.tempo;
    }
    // States that lead do not follow.
    node.manager.setState(TOSCPortManager::kStateTimeMaster);
    osctest::sendTo(node.port(), msg("/__BPM").str(",f").f32(100).b);
    const uint64_t before = node.manager.stats().dispatched;
    osctest::waitFor([&] {
        node.block();
        return node.manager.stats().dispatched > before;
    });
    node.block();
    EXPECT_EQ(node.engine.bpm, 90);
}

// Two instances on this machine find each other, share tempo and transport,
// and the follower's clock converges on the master's.
TEST(OscTwoInstances, DiscoveryTempoTransportAndClock)
{
    Node a("alpha"), b("beta");
    // Each pings the other's actual port, so finding each other depends on neither a broadcast nor
    // a fixed port.
    a.manager.setScanTarget(0, TUdpAddress(kLoopback, b.port()));
    b.manager.setScanTarget(0, TUdpAddress(kLoopback, a.port()));
    a.block();
    b.block();
    a.manager.pingAll();
    b.manager.pingAll();
    // Both sides have to run in turn, because the ping, its answer and the learning take blocks on
    // both nodes.
    ASSERT_TRUE(osctest::waitFor([&] {
        a.block();
        b.block();
        return a.manager.hostList().find("beta") && b.manager.hostList().find("alpha");
    }));
    EXPECT_EQ(a.manager.hostList().find("beta")->address().port, b.port());
    EXPECT_EQ(a.manager.hostList().find("alpha"), nullptr); // never lists itself

    a.manager.setState(TOSCPortManager::kStateTimeMaster);
    a.manager.timeSync().becomeMaster();
    b.manager.setState(TOSCPortManager::kStateFollower);
    // Simulated time: blocks of 512 frames at 44.1 kHz in lock step, one
    // request a second as in use, each reply let in before the next block (a
    // network much faster than a block).
    TOSCTimeSync& follower = b.manager.timeSync();
    // The follower reads its ticks from here instead of the machine's stopwatch, so its time moves
    // only as the loop below adds to it.
    std::atomic<uint64_t> ticks{OSC::stopwatchNow()};
    follower.setTickSource([](void* t) { return static_cast<std::atomic<uint64_t>*>(t)->load(); }, &ticks);
    // The master is looked up in b's host list, so this has to come after the discovery above.
    b.manager.setTimeMaster(b.manager.hostList().find("alpha"));
    // 512 / 44100 is about 11.61 ms; with a stopwatch of 1 GHz that makes 11609977 ticks, the
    // fraction cut off.
    const uint64_t ticksPerBlock = uint64_t(kBlock * double(OSC::stopwatchFrequency()) / kRate);
    std::vector<double> offsets;
    // 6000 blocks are about 70 simulated seconds. The first 5000, some 58 s, let the clock settle,
    // and the last 1000 are measured.
    for (int i = 0; i < 6000; ++i) {
        a.block();
        b.block();
        // No request may stay open while the ticks move on, or its round trip would look longer by
        // a whole block.
        ASSERT_TRUE(
            osctest::waitFor([&] { return follower.repliesTaken() >= follower.requestsSent(); }, 5000));
        if (i >= 5000)
            offsets.push_back(follower.clock() - a.manager.timeSync().clock());
        ticks += ticksPerBlock;
    }
    // The mean is the steady error against the master's clock, the jitter the standard deviation
    // around that mean.
    double mean = 0, var = 0;
    for (double o : offsets)
        mean += o;
    mean /= double(offsets.size());
    for (double o : offsets)
        var += (o - mean) * (o - mean);
    const double jitter = std::sqrt(var / double(offsets.size()));
    std::printf(
        "[ clock ] steady-state offset %.3f us, jitter %.3f us (blocks 5000-6000 of 512 at 44.1 kHz)\n",
        mean * 1e6, jitter * 1e6);
    RecordProperty("offset_us", std::to_string(mean * 1e6));
    RecordProperty("jitter_us", std::to_string(jitter * 1e6));
    EXPECT_TRUE(b.manager.timeSync().locked());
    // Both limits are 0.5 ms, about 22 samples at 44.1 kHz.
    EXPECT_LT(std::fabs(mean), 0.0005);
    EXPECT_LT(jitter, 0.0005);

    // Tempo and transport from the master reach the follower's engine.
    a.link.engineTempoChanged(133);
    a.link.engineTransportChanged(true);
    // Beats above 0 show that the follower's position moves, not merely that the running flag came
    // across.
    ASSERT_TRUE(osctest::waitFor([&] {
        a.block();
        b.block();
        return b.engine.bpm == 133 && b.engine.running && b.engine.beats > 0;
    }));
    EXPECT_TRUE(b.manager.timeSync().running());
    a.link.engineTransportChanged(false);
    ASSERT_TRUE(osctest::waitFor([&] {
        a.block();
        b.block();
        return !b.engine.running;
    }));
}

TEST(OscEngineLink, OnlyTheLeadingStatesSendTheEnginesTempoAndTransport)
{
    // States 1 and 3 lead. In the others the engine's reports change nothing, so a fresh manager
    // keeps tempo 0 and stays stopped. No socket is opened; the result is read from the time sync.
    for (int state = 0; state <= 4; ++state) {
        TOSCPortManager m;
        // Manager and engine are declared before the link that works with both, so the link is
        // destroyed first.
        osctest::FakeEngine engine;
        TOSCEngineLink link(m, engine);
        m.setState(state);
        link.engineTempoChanged(100);
        link.engineTransportChanged(true);
        const bool leads = state == 1 || state == 3;
        EXPECT_EQ(m.timeSync().tempo(), leads ? 100 : 0) << state;
        EXPECT_EQ(m.timeSync().running(), leads) << state;
        // NaN must not replace the last good tempo: a leading state keeps 100.
        link.engineTempoChanged(std::numeric_limits<double>::quiet_NaN());
        EXPECT_EQ(m.timeSync().tempo(), leads ? 100 : 0) << state;
    }
}

// Through the program's own settings store, on disk in a scratch folder.
TEST(OscPortManager, SettingsSurviveTheProgramSettingsStore)
{
    // mkdtemp overwrites the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char folder[] = "/tmp/zorvik_osc_settings_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ::setenv("ZORVIK_CONFIG_DIR", folder, 1);
    // The variable has to be set before this call, so that the store is made in the scratch folder
    // and not among the user's own settings.
    ASSERT_TRUE(gpCreateSettings("ZorvikOscTest"));
    {
        // No store is set on the manager, so it uses the program's own. The inner scope ends its
        // life before that store is destroyed.
        TOSCPortManager m;
        m.init();
        m.setLocalIdent("desk");
        m.setLocalPort(10003);
        m.setTimeOffset(0.125);
        m.hostList().update("stage", TUdpAddress(kLoopback, 10004));
        m.setState(TOSCPortManager::kStateClockFollower);
        // writeSettings() is not called here, so what the second manager reads was stored by the
        // setters or by shutdown().
        m.shutdown();
    }
    // Destroying the store and creating it anew makes the values pass through the disk; otherwise
    // memory alone could satisfy the checks below.
    gpDestroySettings();
    ASSERT_TRUE(gpCreateSettings("ZorvikOscTest"));
    {
        TOSCPortManager m;
        m.init();
        EXPECT_EQ(m.localIdent(), "desk");
        EXPECT_EQ(m.getLocalPort(), 10003);
        EXPECT_EQ(m.timeOffset(), 0.125);
        ASSERT_NE(m.hostList().find("stage"), nullptr);
        EXPECT_EQ(m.hostList().find("stage")->address().port, 10004);
        EXPECT_EQ(m.state(), TOSCPortManager::kStateClockFollower);
    }
    // The store has to go before its folder is deleted.
    gpDestroySettings();
    ::unsetenv("ZORVIK_CONFIG_DIR");
    std::filesystem::remove_all(folder);
}

TEST(OscPortManager, StartFailsOnATakenPortAndStopsCleanly)
{
    TUdpSocket holder;
    // Address 0 stands for any interface and port 0 for one of the system's choice. The holder
    // keeps that port busy while the manager tries to open it.
    TUdpAddress any(0, 0);
    ASSERT_EQ(holder.open(&any, nullptr, nullptr), 0);
    TOSCPortManager m;
    ASSERT_TRUE(m.setLocalPort(holder.boundPort()));
    EXPECT_FALSE(m.start());
    EXPECT_FALSE(m.isOpen());
    m.stop(); // nothing open: nothing to do
    // A failed start leaves the manager usable: another port is enough for the next attempt.
    ASSERT_TRUE(m.setLocalPort(0));
    EXPECT_TRUE(m.start());
    EXPECT_TRUE(m.start()); // already open
    // Gives the port the system chose, not the 0 that was asked for.
    EXPECT_NE(m.getLocalPort(), 0);
    m.stop();
    EXPECT_FALSE(m.isOpen());
    EXPECT_TRUE(m.start()); // and again
}
