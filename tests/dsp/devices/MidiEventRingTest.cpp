#include "dsp/devices/MidiEventRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

// A writer stopped between taking its slot and publishing its event (a
// thread preempted in the middle of its write).
struct TMidiEventRingProbe {
    static auto stopAfterClaim(TMidiEventRing& ring) { return ring.claim(); }
    template <class Claim> static void resume(TMidiEventRing& ring, const Claim& c, const TMidiEvent& e)
    {
        ring.publish(c, e);
    }
};

namespace {
TMidiEvent note(uint32_t n)
{
    TMidiEvent e;
    e.length = 3;
    e.data[0] = 0x90;
    e.data[1] = uint8_t(n & 0x7F);
    e.data[2] = uint8_t((n >> 7) & 0x7F);
    e.time = n;
    e.kind = 2;
    return e;
}
} // namespace

TEST(MidiEventRing, WrapsAfterTheLastSlot)
{
    TMidiEventRing ring;
    for (uint32_t i = 0; i < 4095; ++i)
        ring.write(note(i));
    EXPECT_EQ(ring.writeIndex(), 4095);
    ring.write(note(4095)); // the 4096th event went to slot 4095
    EXPECT_EQ(ring.writeIndex(), 0);
    ring.write(note(4096));
    EXPECT_EQ(ring.writeIndex(), 1);
}

// A reader more than 4096 events behind (audio stopped while a MIDI clock kept
// running) resumes at the oldest intact event instead of reading overwritten
// slots, and a reader that is up to date sees "empty", not "full".
TEST(MidiEventRing, LappedReaderResyncsToOldestIntactEvent)
{
    struct Case {
        uint32_t written;
        uint64_t readFrom;
        uint64_t expectFirst;
    } cases[] = {
        {10, 0, 0}, // plain
        {4096, 0, 0}, // exactly full: nothing lost
        {4097, 0, 1}, // one overwritten
        {5000 * 17, 3, 5000 * 17 - 4096}, // lapped many times
    };
    for (const Case& c : cases) {
        TMidiEventRing ring;
        for (uint32_t i = 0; i < c.written; ++i)
            ring.write(note(i));
        uint64_t r = c.readFrom;
        TMidiEvent e;
        ASSERT_TRUE(ring.peek(&r, &e));
        EXPECT_EQ(r, c.expectFirst);
        EXPECT_EQ(e.time, c.expectFirst);
        uint64_t count = 0;
        while (ring.peek(&r, &e)) {
            EXPECT_EQ(e.time, r);
            ++r;
            ++count;
        }
        EXPECT_EQ(count, c.written - c.expectFirst);
        EXPECT_FALSE(ring.peek(&r, &e)); // up to date: empty
    }
}

// One writer, one reader running concurrently: every event read is intact
// (its bytes match its sequence number) and the sequence only increases.
TEST(MidiEventRing, ConcurrentWriterNeverYieldsTornEvents)
{
    TMidiEventRing ring;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::mt19937 rng(7);
        for (uint32_t i = 0; i < 200000; ++i) {
            ring.write(note(i));
            if ((rng() & 1023) == 0)
                std::this_thread::yield();
        }
        done = true;
    });
    uint64_t r = 0, last = 0, reads = 0;
    bool first = true;
    TMidiEvent e;
    while (!done.load() || ring.peek(&r, &e)) {
        if (!ring.peek(&r, &e))
            continue;
        ASSERT_EQ(e.data[1], uint8_t(r & 0x7F));
        ASSERT_EQ(e.data[2], uint8_t((r >> 7) & 0x7F));
        ASSERT_EQ(e.time, r);
        if (!first) {
            ASSERT_GT(r, last);
        }
        first = false;
        last = r;
        ++r;
        ++reads;
    }
    writer.join();
    EXPECT_GT(reads, 0u);
}

namespace {

// Several writers at once (the JACK thread and the sequencer thread) with a
// reader running beside them: every event read is whole and each writer's
// events come in the order written; every event is either read or counted
// as lost, never both and never neither.
TEST(MidiEventRing, ConcurrentWritersAndAReaderAccountForEveryEvent)
{
    constexpr uint32_t kWriters = 4;
    constexpr uint32_t kEach = 50000;
    TMidiEventRing ring;
    std::atomic<uint32_t> running{kWriters};
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < kWriters; ++w)
        writers.emplace_back([&ring, &running, w] {
            for (uint32_t i = 0; i < kEach; ++i) {
                TMidiEvent e = note(i);
                e.port = int32_t(w);
                e.time = uint64_t(w) << 32 | i;
                ring.write(e);
            }
            running.fetch_sub(1);
        });
    uint64_t r = 0, reads = 0;
    std::vector<int64_t> last(kWriters, -1);
    TMidiEvent e;
    for (;;) {
        const bool writing = running.load() > 0;
        if (!ring.peek(&r, &e)) {
            if (!writing)
                break;
            continue;
        }
        const uint32_t w = uint32_t(e.time >> 32), i = uint32_t(e.time);
        ASSERT_LT(w, kWriters);
        ASSERT_EQ(e.port, int32_t(w));
        ASSERT_EQ(e.data[1], uint8_t(i & 0x7F));
        ASSERT_EQ(e.data[2], uint8_t((i >> 7) & 0x7F));
        ASSERT_GT(int64_t(i), last[w]) << "writer " << w;
        last[w] = i;
        ++r;
        ++reads;
    }
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(r, uint64_t(kWriters) * kEach);
    EXPECT_EQ(reads + ring.lappedReads(), uint64_t(kWriters) * kEach);
    EXPECT_GT(reads, 0u);
}

// A writer stopped in the middle of its write holds up no other writer. The
// reader does not read past the unfinished event and reads it once it is
// there; a writer a whole lap behind costs the one event that needed its slot.
TEST(MidiEventRing, AWriterStoppedMidWriteHoldsNoOneUp)
{
    {
        TMidiEventRing ring;
        const auto stopped = TMidiEventRingProbe::stopAfterClaim(ring);
        std::thread other([&] {
            for (uint32_t i = 1; i <= 3; ++i)
                ring.write(note(i));
        });
        other.join(); // returns while the first write is unfinished
        uint64_t r = 0;
        TMidiEvent e;
        EXPECT_FALSE(ring.peek(&r, &e));
        EXPECT_EQ(r, 0u);
        TMidiEventRingProbe::resume(ring, stopped, note(0));
        for (uint64_t i = 0; i <= 3; ++i) {
            ASSERT_TRUE(ring.peek(&r, &e));
            EXPECT_EQ(e.time, i);
            ++r;
        }
        EXPECT_FALSE(ring.peek(&r, &e));
        EXPECT_EQ(ring.lappedReads(), 0u);
    }
    {
        TMidiEventRing ring;
        const auto stopped = TMidiEventRingProbe::stopAfterClaim(ring);
        std::thread other([&] {
            for (uint32_t i = 1; i <= 4096; ++i)
                ring.write(note(i)); // the last one needs the stopped writer's slot
        });
        other.join();
        uint64_t r = 0, reads = 0;
        TMidiEvent e;
        while (ring.peek(&r, &e)) {
            ASSERT_EQ(e.time, r);
            ++r;
            ++reads;
        }
        EXPECT_EQ(reads, 4095u); // 1..4095
        EXPECT_EQ(ring.lappedReads(), 2u); // 0, overwritten in count, and 4096, given up
        TMidiEventRingProbe::resume(ring, stopped, note(0));
        EXPECT_FALSE(ring.peek(&r, &e)) << "the late event is behind the reader";
        ring.write(note(4097));
        ASSERT_TRUE(ring.peek(&r, &e));
        EXPECT_EQ(e.time, 4097u);
    }
}

} // namespace
