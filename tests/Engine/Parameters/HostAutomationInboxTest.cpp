// The hand-over of host automation values to the audio thread: the latest
// value of a slot arrives once for the union of its instruments, hostile
// slots and values are dropped or clamped, instruments that cannot take a
// value now get it later, and a host thread posting while the audio thread
// takes loses no final value.
#include "Engine/Parameters/HostAutomationInbox.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

// The mask has one bit for each instrument, so instrument 3 is 0x0008.
struct Delivery {
    std::int32_t hostSlot;
    float value;
    std::uint16_t mask;
    bool operator==(const Delivery&) const = default;
};

// Collects one take in delivery order. The bits the callback returns stay pending for a later
// take; masking keep with the delivered bits means that only instruments just offered can be held
// back.
std::vector<Delivery> takeAll(HostAutomationInbox& inbox, std::uint16_t keep = 0)
{
    std::vector<Delivery> out;
    inbox.take([&](std::int32_t slot, float value, std::uint16_t mask) -> std::uint16_t {
        out.push_back({slot, value, mask});
        return static_cast<std::uint16_t>(mask & keep);
    });
    return out;
}

TEST(HostAutomationInbox, LatestValueOnceForEveryInstrumentAskedFor)
{
    HostAutomationInbox inbox;
    EXPECT_FALSE(inbox.pending());
    // Posted out of order to show that delivery goes by rising slot. For slot 0 the later 0.75
    // replaces 0.5 while the instruments add up: bit 2 and bit 15 give 0x8004. Instrument -1
    // stands for all sixteen.
    EXPECT_TRUE(inbox.post(511, 0.25f, 3));
    EXPECT_TRUE(inbox.post(0, 0.5f, 2));
    EXPECT_TRUE(inbox.post(0, 0.75f, 15));
    EXPECT_TRUE(inbox.post(64, 0.125f, -1));
    EXPECT_TRUE(inbox.pending());
    const std::vector<Delivery> expected
        = {{0, 0.75f, 0x8004}, {64, 0.125f, HostAutomationInbox::kAllInstruments}, {511, 0.25f, 0x0008}};
    EXPECT_EQ(takeAll(inbox), expected);
    EXPECT_FALSE(inbox.pending());
    EXPECT_TRUE(takeAll(inbox).empty());
}

TEST(HostAutomationInbox, HostileSlotsAndValues)
{
    HostAutomationInbox inbox;
    // The limits are slots 0 to 511 and instruments -1 to 15, so 512 and 16 are the first values
    // refused. NaN has no nearest end of the range and is dropped, unlike the infinities below,
    // which clamp.
    const struct {
        std::int32_t hostSlot;
        float value;
        std::int32_t instrument;
    } dropped[] = {
        {-1, 0.5f, 0},
        {512, 0.5f, 0},
        {1 << 30, 0.5f, -1},
        {3, 0.5f, 16},
        {3, 0.5f, -2},
        {3, std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& d : dropped)
        EXPECT_FALSE(inbox.post(d.hostSlot, d.value, d.instrument)) << d.hostSlot << " " << d.instrument;
    EXPECT_FALSE(inbox.pending());

    inbox.post(1, 7.0f, 0);
    inbox.post(2, -0.5f, 0);
    inbox.post(3, std::numeric_limits<float>::infinity(), 0);
    inbox.post(4, -std::numeric_limits<float>::infinity(), 0);
    const std::vector<Delivery> expected = {{1, 1.0f, 1}, {2, 0.0f, 1}, {3, 1.0f, 1}, {4, 0.0f, 1}};
    EXPECT_EQ(takeAll(inbox), expected);
}

TEST(HostAutomationInbox, InstrumentsNotServedNowGetTheValueLaterWithoutAllocating)
{
    HostAutomationInbox inbox;
    inbox.post(9, 0.5f, -1);
    // Counting covers both takes and their callbacks, not the post. The callbacks write to plain
    // locals because a growing vector, as in takeAll, would be counted too.
    testsupport::startCountingAllocations();
    std::uint16_t first = 0;
    std::uint16_t second = 0;
    inbox.take([&](std::int32_t, float, std::uint16_t mask) -> std::uint16_t {
        first = mask;
        return 0x0030; // slots 4 and 5 are in the middle of an edit
    });
    EXPECT_TRUE(inbox.pending());
    inbox.take([&](std::int32_t, float, std::uint16_t mask) -> std::uint16_t {
        second = mask;
        return 0;
    });
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
    EXPECT_EQ(first, 0xFFFF);
    EXPECT_EQ(second, 0x0030);
    EXPECT_FALSE(inbox.pending());
}

TEST(HostAutomationInbox, ConcurrentPostsEndOnTheLastValue)
{
    HostAutomationInbox inbox;
    constexpr int kPosts = 20000;
    // Starts below every posted value, so the first delivery of a slot passes the comparison. Only
    // this thread touches the vector.
    std::vector<float> latest(8, -1.0f);
    std::thread host([&] {
        for (int i = 1; i <= kPosts; ++i)
            inbox.post(i % 8, static_cast<float>(i) / kPosts, i % 16);
    });
    auto drain = [&] {
        inbox.take([&](std::int32_t slot, float value, std::uint16_t) -> std::uint16_t {
            EXPECT_GE(value, latest[static_cast<std::size_t>(slot)])
                << "a value never goes back to an older one";
            latest[static_cast<std::size_t>(slot)] = value;
            return 0;
        });
    };
    // An inbox found empty ends the loop, perhaps before the host thread has finished; the drain
    // after the join collects whatever came later.
    while (latest[7] < 1.0f && inbox.pending())
        drain();
    host.join();
    drain();
    // The last post to slot k is the largest i up to 20000 with i % 8 == k. For k = 3, (20000 - 3)
    // % 8 is 5, which gives i = 19995. Both sides do the same float division, so exact equality
    // holds.
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(
            latest[static_cast<std::size_t>(k)], static_cast<float>(kPosts - ((kPosts - k) % 8)) / kPosts)
            << k;
}

} // namespace
} // namespace zorvik
