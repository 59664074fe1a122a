// The controller learn word between the MIDI handling and the automation
// dialog: only while listening, the first controller wins, number and value
// come from one message, and a reader racing a sender never sees a torn pair.
#include "tests/Engine/Core/OneZoneEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zorvik {
namespace {

/// A controller message, then the end-of-block flush that routes it.
void controller(SamplerEngine& engine, std::uint8_t number, std::uint8_t value)
{
    engine.handleMidi(0xB0, number, value, 0, 0);
    engine.handleMidi(0, 0, 0, 0, 0);
}

TEST(ControllerLearn, OnlyWhileListeningAndTheFirstControllerWins)
{
    testrig::OneZoneEngine rig;
    rig.build(4800);
    rig.activate();
    Instrument& ins = *rig.ins;
    std::int32_t number = -1, value = -1;

    controller(*rig.engine, 74, 100);
    EXPECT_FALSE(ins.takeLearnedController(number, value)) << "not listening";

    ins.listenForController(true);
    EXPECT_FALSE(ins.takeLearnedController(number, value)) << "nothing arrived yet";
    controller(*rig.engine, 74, 100);
    controller(*rig.engine, 10, 5); // later ones wait for the next take
    ASSERT_TRUE(ins.takeLearnedController(number, value));
    EXPECT_EQ(number, 74);
    EXPECT_EQ(value, 100);
    EXPECT_FALSE(ins.takeLearnedController(number, value)) << "taken once";

    // Numbers outside 0..127 never land; the next real one does.
    for (std::int32_t bad : {-1, 128, 255, 1 << 20})
        ins.learnController(bad, 1);
    EXPECT_FALSE(ins.takeLearnedController(number, value));
    controller(*rig.engine, 127, 0);
    ASSERT_TRUE(ins.takeLearnedController(number, value));
    EXPECT_EQ(number, 127);
    EXPECT_EQ(value, 0);

    ins.listenForController(false);
    controller(*rig.engine, 1, 1);
    EXPECT_FALSE(ins.takeLearnedController(number, value));
}

TEST(ControllerLearn, AReaderRacingASenderSeesWholeMessages)
{
    testrig::OneZoneEngine rig;
    rig.build(4800);
    Instrument& ins = *rig.ins;
    ins.listenForController(true);
    std::atomic<bool> stop{false};
    // Every message carries its number as its value, so a pair taken from
    // two messages would show.
    std::thread sender([&] {
        for (std::int32_t n = 0; !stop.load(std::memory_order_relaxed); n = (n + 1) % 128)
            ins.learnController(n, n);
    });
    int taken = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (taken < 2000 && std::chrono::steady_clock::now() < until) {
        std::int32_t number = -1, value = -1;
        if (ins.takeLearnedController(number, value)) {
            ++taken;
            ASSERT_EQ(number, value);
            ASSERT_GE(number, 0);
            ASSERT_LE(number, 127);
        }
    }
    stop.store(true);
    sender.join();
    EXPECT_GT(taken, 0);
}

} // namespace
} // namespace zorvik
