// A stream slot a voice gave back is not handed out again while the
// streaming thread may still be filling its ring.
#include "Engine/Core/SamplerEngine.h"
#include "tests/Engine/Core/GainRender.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvik {
namespace {

TEST(StreamSlotBusy, AGivenBackSlotWaitsForTheStreamingThreadToGoIdle)
{
    SamplerEngine e;
    e.setRenderer(&testrender::gainRender);
    ASSERT_TRUE(e.voicePool().setStreamingSlots(1, 0));
    std::vector<float> l(64), r(64);
    float* outs[2] = {l.data(), r.data()};

    ASSERT_TRUE(e.voicePool().activateVoice(0, true));
    StreamSlot* slot = e.voicePool().streamSlot(0);
    EXPECT_EQ(slot->free, 0);
    e.voicePool().resetVoice(0);
    EXPECT_EQ(slot->free, 1);
    EXPECT_EQ(slot->busy, 1) << "the ring may still be in the streaming thread's hands";
    EXPECT_FALSE(e.voicePool().activateVoice(0, true)) << "a busy slot is not handed out";
    EXPECT_EQ(e.voicePool().activeVoiceCount.load(), 0);

    // A refill is pending (or running): the slot stays busy over the block.
    e.streamingEngine().refillPending.store(1);
    e.processBlock(outs, nullptr, 64, true);
    EXPECT_EQ(slot->busy, 1);

    // The streaming thread finished its pass: the next block frees the slot.
    e.streamingEngine().refillPending.store(0);
    e.processBlock(outs, nullptr, 64, true);
    EXPECT_EQ(slot->busy, 0);
    ASSERT_TRUE(e.voicePool().activateVoice(0, true));
    EXPECT_EQ(e.voicePool().voicesByActivity[0]->streamSlotIndex, 0);
}

TEST(StreamSlotBusy, TheSuspendBracketLeavesNoSlotBusy)
{
    SamplerEngine e;
    ASSERT_TRUE(e.voicePool().setStreamingSlots(2, 0));
    ASSERT_TRUE(e.voicePool().activateVoice(0, true));
    ASSERT_TRUE(e.voicePool().activateVoice(1, true));
    e.streamingEngine().refillPending.store(1);
    {
        ProcessingSuspension s(e);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(e.voicePool().activeVoiceCount.load(), 0);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(e.voicePool().streamSlot(i)->free, 1);
            EXPECT_EQ(e.voicePool().streamSlot(i)->busy, 0) << "slot " << i;
        }
    }
}

} // namespace
} // namespace zorvik
