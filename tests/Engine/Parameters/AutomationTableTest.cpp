#include "Engine/Parameters/AutomationTable.h"
#include "FakeAutomationHost.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

using testing::FakeAutomationHost;
using testing::MidiMessage;
constexpr std::int32_t kMidi = AutomationObject::kMidiController;
constexpr std::int32_t kHost = AutomationObject::kHostAutomation;
constexpr std::int32_t kAny = AutomationObject::kAnyType;

AutomationObject* add(AutomationTable& t, FakeAutomationHost& h, std::int32_t target, std::int32_t type,
                      std::int32_t controller, std::int32_t group = 0, std::int32_t mod = 0)
{
    AutomationObject* o = t.assign(&h, target, type, 0, group, mod);
    if (o) {
        o->controller = controller;
        o->setDelay(0.0f);
    }
    return o;
}

TEST(AutomationTable, ApplyValueRecordsTakeOverAndEchoesMatchingObjects)
{
    FakeAutomationHost h;
    h.instrumentChannel = 3;
    AutomationTable t;
    AutomationObject* midi = add(t, h, 116, kMidi, 7);
    AutomationObject* host = add(t, h, 116, kHost, 12);
    AutomationObject* otherMod = add(t, h, 123, kMidi, 20, 0, 2);
    AutomationObject* sameMod0 = add(t, h, 123, kMidi, 21, 0, 0);
    ASSERT_TRUE(midi && host && otherMod && sameMod0);

    // Any type, modulator index -1 (= 0): both objects of 116.
    t.applyValue(116, kAny, -1, 0.75f);
    EXPECT_EQ(midi->parameterValue.load(), 0.75f);
    EXPECT_EQ(midi->takeOverState.load(), 2);
    EXPECT_EQ(host->parameterValue.load(), 0.75f);
    ASSERT_EQ(h.midi.size(), 1u);
    EXPECT_EQ(h.midi[0], (MidiMessage{0xB2, 7, 95}));
    ASSERT_EQ(h.hostValues.size(), 1u);
    EXPECT_EQ(h.hostValues[0].first, 12);
    EXPECT_EQ(h.hostValues[0].second, 0.75f);
    // The control and target of the curve stay where they were.
    EXPECT_EQ(midi->curve.control, 0.5f);
    EXPECT_EQ(midi->curve.targetControl, 0.5f);

    // Type and modulator index must match.
    h.forget();
    t.applyValue(123, kMidi, 2, 0.25f);
    EXPECT_EQ(otherMod->takeOverState.load(), 1);
    EXPECT_EQ(sameMod0->takeOverState.load(), 0);
    EXPECT_EQ(h.midi.size(), 1u);
    t.applyValue(116, kHost, 0, 0.5f);
    EXPECT_EQ(host->takeOverState.load(), 0); // equal to control
    EXPECT_EQ(midi->parameterValue.load(), 0.75f);
}

TEST(AutomationTable, ApplyValueReachesDisabledObjects)
{
    FakeAutomationHost h;
    AutomationTable t;
    AutomationObject* smooth = add(t, h, 30, kMidi, 5);
    t.enableForPlaybackMode(0);
    ASSERT_FALSE(smooth->enabled.load());
    t.applyValue(30, kAny, 0, 1.0f);
    EXPECT_EQ(smooth->parameterValue.load(), 1.0f);
    ASSERT_EQ(h.midi.size(), 1u);
    EXPECT_EQ(h.midi[0].data2, 127);
}

TEST(AutomationTable, EnableForPlaybackModeFollowsTheModeTable)
{
    FakeAutomationHost h;
    AutomationTable t;
    const std::int32_t targets[] = {30, 31, 32, 33, 34, 35, 36, 116};
    for (std::int32_t target : targets)
        ASSERT_NE(add(t, h, target, kMidi, target), nullptr);
    // Per mode 0..5: enabled state of 30, 31, 32, 33, 34, 35 (36 and 116 never change).
    const bool expected[6][6] = {
        {false, false, false, false, false, false}, // sampler
        {true, true, true, false, false, false},    // tone machine
        {true, false, true, true, false, false},    // time machine
        {false, false, false, false, false, false}, // streaming
        {false, false, true, false, true, true},    // slice machine
        {false, false, true, false, false, false},  // time machine 2
    };
    for (std::int32_t mode = 0; mode < 6; ++mode) {
        t.enableForPlaybackMode(mode);
        for (std::int32_t k = 0; k < 6; ++k)
            EXPECT_EQ(t.find(targets[k], kMidi, 0)->enabled.load(), expected[mode][k]) << mode << " " << targets[k];
        EXPECT_TRUE(t.find(36, kMidi, 0)->enabled.load());
        EXPECT_TRUE(t.find(116, kMidi, 0)->enabled.load());
    }
    // A disabled object ignores incoming values.
    t.enableForPlaybackMode(3);
    h.forget();
    t.receiveValue(30, kMidi, 1.0f, true);
    EXPECT_EQ(h.appliedTotal, 0u);
    t.receiveValue(36, kMidi, 1.0f, true);
    EXPECT_EQ(h.appliedTotal, 1u);
}

} // namespace
} // namespace zorvik
