#include "dsp/devices/MidiEventRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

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
