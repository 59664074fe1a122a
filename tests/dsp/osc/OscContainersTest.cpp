/*
 * Pins down how the OSC containers behave at their limits: full, empty, refused and reused. The
 * rings hand over values or packets in order and refuse when full, the output ring being filled by
 * reserve, then commit, and emptied by flush through a sender. The callback list, host table and
 * message pool are checked for who gets called, which entries stay visible and when a record can
 * be taken again. A scripted sender stands in for the socket, so that send errors come at chosen
 * packets.
 */
#include <thread>

#include <gtest/gtest.h>

#include "OscTestSupport.h"
#include "dsp/osc/OscContainers.h"

namespace {

/// Records sends; answers from a script of result codes (then success).
struct ScriptedSender : IUdpSender {
    std::vector<int> script;
    std::vector<std::string> sent;
    int send(const void* data, int length, const TUdpAddress&) override
    {
        // Each send uses up one code. A negative one is returned before the packet is recorded, so
        // sent lists only what went out; 0, or an empty script, counts as success.
        if (!script.empty()) {
            const int rc = script.front();
            script.erase(script.begin());
            if (rc < 0)
                return rc;
        }
        sent.emplace_back(static_cast<const char*>(data), size_t(length));
        return length;
    }
};

// Queues one packet. The text must fit the ring's slot, since nothing here checks its length. A
// failed ASSERT_NE leaves only this helper, not the test that called it.
void put(TOSCOutputRing& ring, const std::string& text, TUdpAddress to = TUdpAddress(osctest::kLoopback, 9))
{
    uint8_t* slot = ring.reserve(to);
    ASSERT_NE(slot, nullptr);
    std::memcpy(slot, text.data(), text.size());
    ring.commit(int(text.size()));
}

} // namespace

TEST(OscRing, SizeRoundsUpToAPowerOfTwoAndKeepsOnePlaceFree)
{
    TRingBuffer<int> r(100);
    EXPECT_EQ(r.size(), 128u);
    int pushed = 0;
    // pushed is both the value and the count, so the loop ends at the first refusal with the
    // number of values that fitted.
    while (r.push(pushed))
        ++pushed;
    EXPECT_EQ(pushed, 127);
    EXPECT_EQ(r.freePlaces(), 0u);
    TRingBuffer<int> exact(64);
    EXPECT_EQ(exact.size(), 64u);
}

TEST(OscRing, TwoThreadsHandOverEveryValueInOrder)
{
    // 200000 values through 64 places make the indices go round thousands of times.
    TRingBuffer<uint64_t> r(64);
    constexpr uint64_t kCount = 200000;
    std::thread producer([&] {
        // i moves on only after a successful push, so a value refused by a full ring is tried
        // again and none is skipped.
        for (uint64_t i = 1; i <= kCount;)
            if (r.push(i * 2654435761u))
                ++i;
    });
    uint64_t expected = 1;
    while (expected <= kCount) {
        uint64_t v;
        if (r.pop(v)) {
            ASSERT_EQ(v, expected * 2654435761u);
            ++expected;
        }
    }
    producer.join();
}

TEST(OscOutputRing, HoldsSlotCountMinusOne)
{
    TOSCOutputRing ring(128, 256);
    for (int i = 0; i < 127; ++i) {
        ASSERT_NE(ring.reserve(TUdpAddress(osctest::kLoopback, 9)), nullptr);
        ring.commit(4);
    }
    // A refused reserve counts as one dropped packet and leaves nothing to commit.
    EXPECT_EQ(ring.reserve(TUdpAddress(osctest::kLoopback, 9)), nullptr);
    EXPECT_EQ(ring.dropped(), 1u);
}

TEST(OscOutputRing, NeverReservesForAMissingDestination)
{
    TOSCOutputRing ring(8, 256);
    // A zero host or a zero port is enough to make the destination missing.
    EXPECT_EQ(ring.reserve(TUdpAddress(0, 10000)), nullptr);
    EXPECT_EQ(ring.reserve(TUdpAddress(osctest::kLoopback, 0)), nullptr);
    EXPECT_EQ(ring.pending(), 0u);
}

TEST(OscOutputRing, FlushKeepsWouldBlockAndDropsHardErrors)
{
    struct Case {
        const char* what;
        std::vector<int> script;
        std::vector<std::string> firstFlush, secondFlush;
    };
    // In the first case a goes out and b would block, so b and c wait for the second flush. In the
    // second b is discarded, and c still goes out in the same flush because the script has run
    // out. In the third each packet meets its own hard error, so nothing is left to retry.
    const std::vector<Case> cases = {
        {"second send would block", {0, kUdpWouldBlock}, {"a"}, {"b", "c"}},
        {"second send fails for good", {0, kUdpGenericError}, {"a", "c"}, {}},
        {"unreachable host every time", {kUdpGenericError, kUdpGenericError, kUdpGenericError}, {}, {}},
    };
    for (const Case& c : cases) {
        TOSCOutputRing ring(8, 256);
        put(ring, "a");
        put(ring, "b");
        put(ring, "c");
        ScriptedSender s;
        s.script = c.script;
        ring.flush(s);
        EXPECT_EQ(s.sent, c.firstFlush) << c.what;
        s.sent.clear();
        ring.flush(s);
        EXPECT_EQ(s.sent, c.secondFlush) << c.what;
        EXPECT_EQ(ring.pending(), 0u) << c.what;
    }
}

TEST(OscOutputRing, APacketLargerThanItsSlotIsNotCommitted)
{
    TOSCOutputRing ring(8, 16);
    ASSERT_NE(ring.reserve(TUdpAddress(osctest::kLoopback, 9)), nullptr);
    // One byte more than the 16-byte slot: the commit is refused and the packet never becomes
    // pending.
    ring.commit(17);
    EXPECT_EQ(ring.pending(), 0u);
}

TEST(OscCallbackList, FirstTakerEndsTheWalkAndRemoveDropsEveryCopy)
{
    TCallbackList<int*> list;
    auto take = [](void*, int* n) {
        ++*n;
        return true;
    };
    auto pass = [](void*, int* n) {
        *n += 100;
        return false;
    };
    int calls = 0;
    // The unary plus turns the lambda into a plain function pointer, which remove is later given
    // again to find the entry.
    list.add(+take, nullptr);
    list.add(+pass, nullptr);
    EXPECT_TRUE(list.call(&calls));
    // take returned true, so pass was not reached; otherwise the count would be 101.
    EXPECT_EQ(calls, 1);
    list.remove(+take, nullptr);
    list.remove(+take, nullptr); // not listed any more: nothing
    calls = 0;
    EXPECT_FALSE(list.call(&calls));
    EXPECT_EQ(calls, 100);
    list.add(nullptr, nullptr);
    EXPECT_FALSE(list.call(&calls)); // an empty function counts as false
}

TEST(OscHostList, UpdateFindDeactivate)
{
    TOSCHostList list;
    int changes = 0;
    list.addListener(
        [](void* n, TOSCHostList*) {
            ++*static_cast<int*>(n);
            return true;
        },
        &changes);
    EXPECT_EQ(list.update("A", TUdpAddress(osctest::kLoopback, 1)), TOSCHostList::kAdded);
    EXPECT_EQ(list.update("A", TUdpAddress(osctest::kLoopback, 2)), TOSCHostList::kUpdated);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(list.entryCount(), 1);
    ASSERT_NE(list.find("A"), nullptr);
    EXPECT_EQ(list.find("A")->address().port, 2);
    EXPECT_EQ(list.find("a"), nullptr); // case-sensitive

    // The pointer is fetched now because find no longer returns the host once it is deactivated,
    // while the object itself must stay readable.
    TOSCHost* old = list.find("A");
    EXPECT_TRUE(list.deactivate("A"));
    EXPECT_FALSE(old->isActive());
    EXPECT_TRUE(old->address().isMissing());
    EXPECT_EQ(list.find("A"), nullptr);
    list.update("A", TUdpAddress(osctest::kLoopback, 3)); // a new entry; the old one stays hidden
    // entryCount includes the hidden entry, while activeHosts returns only the new one.
    EXPECT_EQ(list.entryCount(), 2);
    EXPECT_NE(list.find("A"), old);
    EXPECT_EQ(list.activeHosts().size(), 1u);
}

TEST(OscHostList, TableIsBoundedAndIdentifiersAreMadeSafe)
{
    TOSCHostList list;
    for (int i = 0; i < TOSCHostList::kCapacity; ++i)
        ASSERT_EQ(
            list.update(("peer" + std::to_string(i)).c_str(), TUdpAddress(osctest::kLoopback, 1000 + i)),
            TOSCHostList::kAdded);
    EXPECT_EQ(list.update("one too many", TUdpAddress(osctest::kLoopback, 1)), TOSCHostList::kRefusedFull);
    EXPECT_EQ(list.update("peer3", TUdpAddress(osctest::kLoopback, 7)),
        TOSCHostList::kUpdated); // known still updates
    EXPECT_EQ(list.entryCount(), TOSCHostList::kCapacity);

    TOSCHostList safe;
    // The bar, the newline and the control byte each become an underscore, giving a_b__z, and the
    // 4005 characters are cut to kMaxIdentifier. The name is altered and accepted, not refused.
    const std::string hostile = "a|b\n\x01" + std::string(4000, 'z');
    ASSERT_EQ(safe.update(hostile.c_str(), TUdpAddress(osctest::kLoopback, 1)), TOSCHostList::kAdded);
    const std::string stored = safe.activeHosts()[0]->identifier();
    EXPECT_EQ(stored.size(), TOSCHost::kMaxIdentifier);
    EXPECT_EQ(stored.substr(0, 6), "a_b__z");
    EXPECT_EQ(safe.update("", TUdpAddress(osctest::kLoopback, 1)), TOSCHostList::kRefusedEmpty);
}

TEST(OscMessagePool, RecordsGoRoundWithoutAllocation)
{
    TOSCMessagePool pool(3);
    TOSCMessage* a = pool.take();
    TOSCMessage* b = pool.take();
    TOSCMessage* c = pool.take();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool.take(), nullptr);
    // A complete OSC message without arguments: address and type tags are each padded with zeros
    // to four bytes.
    const uint8_t bytes[] = {'/', 'x', 0, 0, ',', 0, 0, 0};
    std::memcpy(pool.bufferOf(b), bytes, sizeof bytes);
    b->assign(pool.bufferOf(b), sizeof bytes, TUdpAddress());
    TOSCMessage::dispose(b);
    // b is the only free record, so take has to return that same one. It is in use again
    // afterwards, which is why it is disposed of a second time below.
    EXPECT_EQ(pool.take(), b);
    TOSCMessage::dispose(a);
    TOSCMessage::dispose(b);
    TOSCMessage::dispose(c);
    EXPECT_EQ(pool.freeRecords(), 3u);
}
