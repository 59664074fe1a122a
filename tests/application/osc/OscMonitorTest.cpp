// The setup dialog's monitor: messages formatted on the audio thread into a
// fixed ring without allocating, shown by mode on the main thread's tick.
#include "application/osc/OscMonitor.h"
#include "support/AllocationCounter.h"
#include "tests/dsp/osc/OscTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace zorvik {
namespace {

using osctest::Bytes;
using namespace testsupport;

/// Hands one message to the monitor as the port manager would.
bool deliver(OscMonitor& monitor, const std::vector<uint8_t>& bytes)
{
    std::unique_ptr<TOSCMessage> packet(osctest::makePacket(bytes));
    TOSCPacketReader reader;
    if (!reader.nextMessage(*packet))
        return false;
    return monitor.push(reader);
}

TEST(OscMonitor, FormatsNumbersAndSkipsWhatItCannotRead)
{
    OscMonitor m;
    m.setMode(OscMonitor::kNewLine);
    struct Case {
        std::vector<uint8_t> bytes;
        const char* shown; // null: not shown
    };
    const Case cases[] = {
        {Bytes().str("/hello").str(",i").i32(7).b, "/hello 7 \n"},
        {Bytes().str("/m").str(",fi").f32(2.5f).i32(-3).b, "/m 2.5 -3 \n"},
        {Bytes().str("/pi").str(",f").f32(3.14159274f).b, "/pi 3.14159 \n"}, // six digits, as a stream
        {Bytes().str("/none").str(",").b, "/none \n"},
        {Bytes().str("/s").str(",is").i32(1).str("x").b, nullptr}, // a string ends the formatting
    };
    for (const Case& c : cases) {
        const std::string before = m.text();
        EXPECT_EQ(deliver(m, c.bytes), c.shown != nullptr);
        m.take();
        EXPECT_EQ(m.text(), c.shown ? c.shown : before);
    }
}

TEST(OscMonitor, AppendKeepsFiveLinesOffKeepsTheTextAndClearEmptiesIt)
{
    OscMonitor m;
    EXPECT_EQ(m.mode(), OscMonitor::kAppendLine);
    for (int i = 1; i <= 7; ++i)
        ASSERT_TRUE(deliver(m, Bytes().str("/n").str(",i").i32(i).b));
    EXPECT_TRUE(m.take());
    EXPECT_EQ(m.text(), "/n 3 \n/n 4 \n/n 5 \n/n 6 \n/n 7 \n");
    m.setMode(OscMonitor::kOff);
    deliver(m, Bytes().str("/n").str(",i").i32(8).b);
    EXPECT_FALSE(m.take());
    EXPECT_EQ(m.text(), "/n 3 \n/n 4 \n/n 5 \n/n 6 \n/n 7 \n");
    m.setMode(OscMonitor::kClear);
    EXPECT_EQ(m.text(), "");
    EXPECT_EQ(m.mode(), OscMonitor::kOff); // Clear is an action, not a mode
}

TEST(OscMonitor, TheAudioSideNeverAllocatesAndAFullRingDropsAndCounts)
{
    OscMonitor m;
    // A long address is cut to the slot; what fits is shown.
    const std::string longAddress = "/" + std::string(400, 'a');
    std::vector<std::unique_ptr<TOSCMessage>> packets;
    for (std::size_t i = 0; i < OscMonitor::kSlots + 3; ++i)
        packets.emplace_back(osctest::makePacket(
            Bytes().str(i == 0 ? longAddress : "/x").str(",if").i32(static_cast<int>(i)).f32(0.5f).b));
    int queued = 0;
    startCountingAllocations();
    for (auto& p : packets) {
        TOSCPacketReader reader;
        if (reader.nextMessage(*p) && OscMonitor::handler(&m, &reader) == false && m.dropped() == 0)
            ++queued;
    }
    EXPECT_EQ(stopCountingAllocations(), 0u) << lastAllocationCounts();
    EXPECT_EQ(queued, static_cast<int>(OscMonitor::kSlots));
    EXPECT_EQ(m.dropped(), 3u);
    m.setMode(OscMonitor::kNewLine);
    m.take();
    EXPECT_EQ(m.text(), "/x 63 0.5 \n");
    // Room again after the tick.
    EXPECT_TRUE(deliver(m, Bytes().str("/y").str(",i").i32(1).b));
}

} // namespace
} // namespace zorvik
