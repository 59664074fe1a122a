/*
 * Drives an automation table through a fake host that records what reaches it, and checks both
 * directions of travel. A source value enters through receiveValue, must match controller, type
 * and level, pass the enabled flag and any soft take-over, and then moves the object's curve one
 * step towards it; later smooth calls finish the glide, and every applied step reaches the host
 * and sets the change mark. A parameter change goes the other way through applyValue or setValue,
 * which store the value, note on which side of the curve's control it lies and echo it to the
 * source. The remaining tests pin down how entries are filled, freed and found, and which objects
 * a playback mode or filter type switches on.
 */
#include "Engine/Parameters/AutomationTable.h"
#include "FakeAutomationHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zorvik {
namespace {

using testing::FakeAutomationHost;
using testing::MidiMessage;
constexpr std::int32_t kMidi = AutomationObject::kMidiController;
constexpr std::int32_t kHost = AutomationObject::kHostAutomation;
// A wildcard for lookups, removals and applyValue: it matches both a MIDI and a host object of the
// same target.
constexpr std::int32_t kAny = AutomationObject::kAnyType;

// Assigns an object and gives it a controller and no delay. Without delay the smoothing is 1, so a
// single received value takes the curve the whole way and tests can compare results at once
// instead of running a glide first.
AutomationObject* add(AutomationTable& t, FakeAutomationHost& h, std::int32_t target, std::int32_t type,
    std::int32_t controller, std::int32_t group = 0, std::int32_t mod = 0)
{
    // The object keeps the host pointer and calls it later from setValue and receiveValue, so the
    // host has to outlive that use. The tests declare the host before the table for this order.
    AutomationObject* o = t.assign(&h, target, type, 0, group, mod);
    // A refused assign returns null, which is handed on so that the caller can assert on it.
    if (o) {
        o->controller = controller;
        o->setDelay(0.0f);
    }
    return o;
}

TEST(AutomationTable, ApplyValueRecordsTakeOverAndEchoesMatchingObjects)
{
    FakeAutomationHost h;
    // Channels count from 1 here, so channel 3 becomes the low nibble 2 of the status byte 0xB2
    // expected below.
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
    // The state tells where the parameter lies against the curve's control, which is still 0.5: 0
    // for equal, 1 for below, 2 for above. Here 0.75 is above, so the state is 2.
    EXPECT_EQ(midi->takeOverState.load(), 2);
    EXPECT_EQ(host->parameterValue.load(), 0.75f);
    ASSERT_EQ(h.midi.size(), 1u);
    // The data byte is the value times 127, cut off and not rounded: 0.75 * 127 = 95.25 gives 95.
    EXPECT_EQ(h.midi[0], (MidiMessage{0xB2, 7, 95}));
    ASSERT_EQ(h.hostValues.size(), 1u);
    EXPECT_EQ(h.hostValues[0].first, 12);
    EXPECT_EQ(h.hostValues[0].second, 0.75f);
    // The control and target of the curve stay where they were.
    EXPECT_EQ(midi->curve.control, 0.5f);
    EXPECT_EQ(midi->curve.targetControl, 0.5f);

    // Type and modulator index must match.
    h.forget();
    // Only the object in modulator slot 2 may react. The one in slot 0 shares target and type, so
    // its state staying at 0 and the single echo prove that the slot is compared. 0.25 lies below
    // the control of 0.5, hence state 1.
    t.applyValue(123, kMidi, 2, 0.25f);
    EXPECT_EQ(otherMod->takeOverState.load(), 1);
    EXPECT_EQ(sameMod0->takeOverState.load(), 0);
    EXPECT_EQ(h.midi.size(), 1u);
    t.applyValue(116, kHost, 0, 0.5f);
    EXPECT_EQ(host->takeOverState.load(), 0); // equal to control
    // The call named the host type, so the MIDI object of the same target keeps the 0.75 from the
    // first call.
    EXPECT_EQ(midi->parameterValue.load(), 0.75f);
}

TEST(AutomationTable, ApplyValueReachesDisabledObjects)
{
    FakeAutomationHost h;
    AutomationTable t;
    AutomationObject* smooth = add(t, h, 30, kMidi, 5);
    // Mode 0 switches target 30 off. That stops values from the source, but a change of the
    // parameter itself must still be stored and echoed, or the controller would show a stale value
    // after the mode changes back.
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
        {true, true, true, false, false, false}, // tone machine
        {true, false, true, true, false, false}, // time machine
        {false, false, false, false, false, false}, // streaming
        {false, false, true, false, true, true}, // slice machine
        {false, false, true, false, false, false}, // time machine 2
    };
    for (std::int32_t mode = 0; mode < 6; ++mode) {
        // All modes run on the same table, so each call has to switch objects on as well as off.
        // Target 31, for example, is on in mode 1 and must be off again in mode 2.
        t.enableForPlaybackMode(mode);
        for (std::int32_t k = 0; k < 6; ++k)
            EXPECT_EQ(t.find(targets[k], kMidi, 0)->enabled.load(), expected[mode][k])
                << mode << " " << targets[k];
        EXPECT_TRUE(t.find(36, kMidi, 0)->enabled.load());
        EXPECT_TRUE(t.find(116, kMidi, 0)->enabled.load());
    }
    // A disabled object ignores incoming values.
    t.enableForPlaybackMode(3);
    h.forget();
    // Each object was given its own target number as controller, so controller 30 reaches only the
    // disabled object and controller 36 only the one that no mode touches.
    t.receiveValue(30, kMidi, 1.0f, true);
    EXPECT_EQ(h.appliedTotal, 0u);
    t.receiveValue(36, kMidi, 1.0f, true);
    EXPECT_EQ(h.appliedTotal, 1u);
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

TEST(AutomationTable, HoldsAtMost255ObjectsAndReusesFreedEntries)
{
    FakeAutomationHost h;
    AutomationTable t;
    // 255 distinct triples: targets 122..127 over 16 slots, then others.
    std::int32_t made = 0;
    // The first pass makes a MIDI and a host object in slot 0 for each target that has a family.
    // The loop after it tops the table up with slots 1 to 15 of four modulator targets, which are
    // new triples and so take new entries instead of replacing old ones.
    for (std::int32_t target = 2; target <= 158 && made < 255; ++target) {
        if (automationFamily(target) == AutomationFamily::kNone)
            continue;
        for (std::int32_t type : {kMidi, kHost}) {
            if (made < 255 && t.assign(&h, target, type, 0, 0, 0))
                ++made;
        }
    }
    for (std::int32_t target : {123, 124, 125, 127}) {
        for (std::int32_t mod = 1; mod < 16 && made < 255; ++mod) {
            ASSERT_NE(t.assign(&h, target, kMidi, 0, 0, mod), nullptr);
            ++made;
        }
    }
    ASSERT_EQ(made, 255);
    EXPECT_EQ(t.count(), 255);
    // A full table refuses the object with null and leaves its count alone; nothing is pushed out
    // to make room.
    EXPECT_EQ(t.assign(&h, 125, kMidi, 0, 0, 9), nullptr);
    EXPECT_EQ(t.count(), 255);

    AutomationObject* middle = t.entry(100);
    ASSERT_NE(middle, nullptr);
    // Frees an entry in the middle. The count is the end of the used range and not the number of
    // live objects, so it stays at 255 with only 254 objects left.
    t.remove(middle->targetId(), middle->type, middle->modulatorIndex);
    EXPECT_EQ(t.entry(100), nullptr);
    EXPECT_EQ(t.count(), 255);
    AutomationObject* again = t.assign(&h, 125, kMidi, 0, 0, 9);
    ASSERT_NE(again, nullptr);
    // The new object has to land in the hole at entry 100, since there is no room past the end.
    EXPECT_EQ(t.entry(100), again);
    EXPECT_EQ(t.count(), 255);
}

TEST(AutomationTable, RemoveShrinksCountOnlyFromTheEnd)
{
    FakeAutomationHost h;
    AutomationTable t;
    for (std::int32_t target : {116, 117, 118, 2, 3})
        ASSERT_NE(add(t, h, target, kMidi, 1), nullptr);
    t.remove(2, kMidi, 0); // entry 3
    // Entry 4 is still in use, so the count cannot drop below 5 although entry 3 is now empty.
    EXPECT_EQ(t.count(), 5);
    EXPECT_EQ(t.entry(3), nullptr);
    AutomationObject* o = add(t, h, 30, kMidi, 1);
    EXPECT_EQ(t.entry(3), o);
    t.remove(30, kAny, 0);
    t.remove(3, kAny, 0); // entry 4 with entry 3 free
    // Removing the last entry must step back over the hole before it too: entries 4 and 3 are both
    // free, so the count falls from 5 to 3 and not just to 4. A count of 4 would leave an empty
    // entry at the end.
    EXPECT_EQ(t.count(), 3);
    t.remove(42, kAny, 0); // not there
    EXPECT_EQ(t.count(), 3);
    t.clear();
    EXPECT_EQ(t.count(), 0);
    EXPECT_FALSE(t.hasMidiObjects());
}

// The table walks only its first count() entries when it is cleared or
// destroyed: no sequence of assignments and removals may leave an object at
// or past count(). Under the leak checker an object left there is also
// reported when the table goes.
TEST(AutomationTable, NoObjectLivesAtOrPastTheCount)
{
    FakeAutomationHost h;
    std::vector<std::int32_t> targets;
    for (std::int32_t target = 2; target <= 158 && targets.size() < 40; ++target)
        if (automationFamily(target) != AutomationFamily::kNone)
            targets.push_back(target);
    ASSERT_GE(targets.size(), 20u);
    std::uint32_t seed = 12345;
    // A small linear congruential generator with a fixed seed, so a failing round and step come up
    // again on the next run. The shift drops the low bits, which repeat after short periods in
    // such a generator.
    const auto next = [&seed](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 20; ++round) {
        auto t = std::make_unique<AutomationTable>();
        for (int step = 0; step < 200; ++step) {
            // Few targets and many steps make repeats common, so the sequence mixes replacing,
            // filling holes and removing what is not there.
            const std::int32_t target = targets[next(static_cast<std::uint32_t>(targets.size()))];
            const std::int32_t type = next(2) ? kMidi : kHost;
            if (next(3) == 0)
                t->remove(target, kAny, 0);
            else
                t->assign(&h, target, type, 0, 0, 0);
            // Looks at the whole range from the count to the end after every step, so a failure
            // names the very step that broke the rule.
            for (std::int32_t i = t->count(); i < AutomationTable::kEntries; ++i)
                ASSERT_EQ(t->entry(i), nullptr) << "round " << round << " step " << step << " entry " << i;
        }
        // Even rounds empty the table through clear, odd rounds leave the objects to the
        // destructor, so both ways of freeing them are exercised.
        if (round % 2 == 0)
            t->clear();
        EXPECT_TRUE(round % 2 != 0 || t->count() == 0);
    }
}

// A table that never held an object, one cleared and one whose objects were
// all removed answer every reader as empty, and each takes a new object at
// its first entry that then receives values.
TEST(AutomationTable, EmptyTablesAnswerEveryReaderAndTakeANewObject)
{
    // The three ways to be empty. The last two have held objects of both types, so any leftover in
    // the entries or in the marks for MIDI and host objects would show in the checks below.
    enum class Emptied { kNever, kCleared, kRemoved };
    for (Emptied how : {Emptied::kNever, Emptied::kCleared, Emptied::kRemoved}) {
        SCOPED_TRACE(static_cast<int>(how));
        FakeAutomationHost h;
        AutomationTable t;
        if (how != Emptied::kNever) {
            ASSERT_NE(add(t, h, 116, kMidi, 7), nullptr);
            ASSERT_NE(add(t, h, 117, kHost, 7), nullptr);
            if (how == Emptied::kCleared) {
                t.clear();
            } else {
                t.remove(117, kAny, 0);
                t.remove(116, kAny, 0);
            }
        }
        EXPECT_EQ(t.count(), 0);
        // Includes one index before the first entry and one past the last: both must give null and
        // not read outside the entries.
        for (std::int32_t i : {-1, 0, 1, AutomationTable::kEntries - 1, AutomationTable::kEntries})
            EXPECT_EQ(t.entry(i), nullptr) << i;
        EXPECT_EQ(t.find(116, kAny, 0), nullptr);
        EXPECT_EQ(t.findByController(7, kMidi), nullptr);
        // From here to smooth, each call has nothing to work on. None of them may fail or reach
        // the host, which the checks after them confirm.
        t.remove(116, kAny, 0);
        t.swapModulatorIndices(0, 1);
        t.enableForPlaybackMode(2);
        t.enableForFilterType(15);
        t.applyValue(116, kAny, 0, 0.5f);
        t.receiveValue(7, kMidi, 0.5f, true);
        t.receiveValue(7, kHost, 0.5f, true);
        t.smooth();
        EXPECT_EQ(h.appliedTotal, 0u);
        EXPECT_TRUE(h.midi.empty());
        EXPECT_FALSE(t.hasMidiObjects());
        EXPECT_FALSE(t.hasHostObjects());

        AutomationObject* o = add(t, h, 118, kMidi, 9);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(t.count(), 1);
        EXPECT_EQ(t.entry(0), o);
        EXPECT_EQ(t.entry(1), nullptr);
        EXPECT_TRUE(t.hasMidiObjects());
        t.receiveValue(9, kMidi, 1.0f, true);
        ASSERT_EQ(h.appliedCount, 1u);
        EXPECT_EQ(h.applied[0].target, 118);
    }
}

TEST(AutomationTable, AssignReplacesTheSameTripleAndFindMatchesAnyType)
{
    FakeAutomationHost h;
    AutomationTable t;
    AutomationObject* first = add(t, h, 116, kMidi, 7);
    AutomationObject* second = add(t, h, 116, kMidi, 8);
    EXPECT_EQ(t.count(), 1);
    EXPECT_EQ(t.find(116, kMidi, 0), second);
    // The second assign with the same target, type and slot takes over the entry, so the count
    // stays at 1. Only the second pointer is used from here on, as the first no longer stands for
    // anything in the table.
    EXPECT_EQ(t.entry(0), second);
    (void)first;
    AutomationObject* host = add(t, h, 116, kHost, 3);
    EXPECT_EQ(t.count(), 2);
    EXPECT_EQ(t.find(116, kHost, 0), host);
    // Both types match and slot -1 counts as 0, so two objects qualify; the answer is the one in
    // the lower entry.
    EXPECT_EQ(t.find(116, kAny, -1), second);
    EXPECT_EQ(t.findByController(3, kHost), host);
    EXPECT_EQ(t.findByController(3, kMidi), nullptr);
    EXPECT_TRUE(t.hasMidiObjects());
    EXPECT_TRUE(t.hasHostObjects());
    // The test for MIDI objects must follow the removal while the host object stays, so the two
    // types are tracked apart.
    t.remove(116, kMidi, 0);
    EXPECT_FALSE(t.hasMidiObjects());
    EXPECT_TRUE(t.hasHostObjects());
}

TEST(AutomationTable, AssignRefusesTargetsItCannotServe)
{
    FakeAutomationHost h;
    AutomationTable t;
    // Nothing automates these ids.
    for (std::int32_t target : {0, 1, 28, 37, 119, 155, 159, 277, -5})
        EXPECT_EQ(t.assign(&h, target, kMidi, 0, 0, 0), nullptr) << target;
    // Playback, send levels and modulators need a group.
    for (std::int32_t target : {30, 109, 123, 139, 152, 158})
        EXPECT_EQ(t.assign(&h, target, kMidi, 0, -1, 0), nullptr) << target;
    // Modulator slots: 0..15 internal, 0..31 external.
    EXPECT_EQ(t.assign(&h, 123, kMidi, 0, 0, 16), nullptr);
    // The slot limit also holds for indices far out of range, and external modulators have their
    // own, higher limit: 32 is the first refused and 31 the last accepted.
    EXPECT_EQ(t.assign(&h, 154, kMidi, 0, 0, 1000), nullptr);
    EXPECT_EQ(t.assign(&h, 158, kMidi, 0, 0, 32), nullptr);
    EXPECT_EQ(t.count(), 0);
    EXPECT_NE(t.assign(&h, 123, kMidi, 0, 0, 15), nullptr);
    EXPECT_NE(t.assign(&h, 158, kMidi, 0, 0, 31), nullptr);
    // A negative modulator index is slot 0; instrument-level effect targets work.
    AutomationObject* o = t.assign(&h, 2, kMidi, 0, -1, -4);
    // This target works at instrument level, with group -1, and the slot of -4 is stored as 0
    // rather than refused.
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->modulatorIndex, 0);
    EXPECT_NE(t.assign(&h, 72, kMidi, 0, -1, 0), nullptr);
}

TEST(AutomationTable, NewObjectsTakeTheirCurveFromTheDescriptor)
{
    FakeAutomationHost h;
    AutomationTable t;
    // The last three arguments are the instrument slot, the group and the modulator slot; the
    // values 2, 1 and 3 differ so that a mix-up would show below.
    AutomationObject* o = t.assign(&h, 125, kHost, 2, 1, 3);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->targetId(), 125);
    EXPECT_STREQ(o->curve.name, "Decay");
    EXPECT_EQ(o->curve.kind, ParameterCurve::kLogOffset);
    EXPECT_EQ(o->curve.control, 0.5f);
    EXPECT_EQ(o->instrumentSlot, 2);
    EXPECT_EQ(o->groupIndex, 1);
    EXPECT_EQ(o->modulatorIndex, 3);
    EXPECT_EQ(o->type, kHost);
    EXPECT_EQ(o->family(), AutomationFamily::kEnvelopeAhdsr);
    EXPECT_TRUE(o->enabled.load());
    EXPECT_FALSE(o->applied);
    EXPECT_FALSE(o->autoCreated);
}

TEST(AutomationObject, DelaySetsTheGlideCoefficient)
{
    FakeAutomationHost h;
    AutomationTable t;
    AutomationObject* o = t.assign(&h, 116, kMidi, 0, 0, 0);
    const struct {
        float delay;
        float smoothing;
        float expectedDelay;
    } cases[] = {
        {0.0f, 1.0f, 0.0f},
        {10.0f, 0.9952356f, 10.0f},
        {25.0f, 0.88218f, 25.0f},
        // Hostile delays glide at once rather than diverge or give NaN.
        {-3.0f, 1.0f, 0.0f},
        {std::nanf(""), 1.0f, 0.0f},
        {-INFINITY, 1.0f, 0.0f},
        {INFINITY, 1.0f, 0.0f},
    };
    // A longer delay gives a smaller coefficient and a slower glide. One object runs through all
    // cases, so each bad delay has to overwrite what the case before it left, in both the stored
    // delay and the smoothing.
    for (const auto& k : cases) {
        o->setDelay(k.delay);
        EXPECT_NEAR(o->curve.smoothing, k.smoothing, 1e-5f) << k.delay;
        EXPECT_EQ(o->delayMs, k.expectedDelay) << k.delay;
        // The coefficient has to stay in (0, 1]: at 0 the glide would never arrive, and above 1 it
        // would overshoot its target.
        EXPECT_GT(o->curve.smoothing, 0.0f);
        EXPECT_LE(o->curve.smoothing, 1.0f);
    }
}

TEST(AutomationObject, MidiEchoBytes)
{
    FakeAutomationHost h;
    AutomationTable t;
    AutomationObject* o = add(t, h, 116, kMidi, 7, 0);
    const struct {
        std::int32_t instrumentChannel, groupChannel, controller;
        float value;
        MidiMessage expected;
    } cases[] = {
        {0, 0, 7, 1.0f, {0xB0, 7, 127}},
        {0, 0, 7, 0.5f, {0xB0, 7, 63}},
        {0, 0, 7, 0.999f, {0xB0, 7, 126}},
        {3, 0, 7, 0.0f, {0xB2, 7, 0}},
        {-1, 10, 7, 0.5f, {0xB9, 7, 63}},
        {16, 0, 127, 0.5f, {0xBF, 127, 63}},
        // Data bytes stay below 0x80 whatever the value.
        {1, 0, 7, 1.5f, {0xB0, 7, 127}},
        {1, 0, 7, -0.5f, {0xB0, 7, 0}},
        {1, 0, 7, std::nanf(""), {0xB0, 7, 0}},
    };
    // The channels change between calls on the same object, so they are read when the echo is sent
    // and not when the object is assigned. An instrument channel of -1 defers to the group's, so
    // group channel 10 gives 0xB9; channel 0 is sent as channel 1.
    for (const auto& k : cases) {
        h.forget();
        h.instrumentChannel = k.instrumentChannel;
        h.groupChannel = k.groupChannel;
        o->controller = k.controller;
        o->setValue(k.value);
        ASSERT_EQ(h.midi.size(), 1u) << k.value;
        EXPECT_EQ(h.midi[0], k.expected) << k.instrumentChannel << " " << k.value;
    }
    // Without a group, channel -1 sends on channel 1.
    AutomationTable instrumentTable;
    AutomationObject* inst = add(instrumentTable, h, 116, kMidi, 7, -1);
    h.forget();
    h.instrumentChannel = -1;
    inst->setValue(0.5f);
    ASSERT_EQ(h.midi.size(), 1u);
    EXPECT_EQ(h.midi[0], (MidiMessage{0xB0, 7, 63}));
    // A controller number beyond the seven data bits has no message.
    for (std::int32_t bad : {128, 255, -1, 100000}) {
        h.forget();
        o->controller = bad;
        o->setValue(0.5f);
        EXPECT_TRUE(h.midi.empty()) << bad;
        // Only the message is dropped; the parameter value is still stored.
        EXPECT_EQ(o->parameterValue.load(), 0.5f);
    }
}

TEST(AutomationObject, SetValueSetsTakeOverAndEchoesEvenWhenEqual)
{
    FakeAutomationHost h;
    AutomationTable t;
    AutomationObject* o = add(t, h, 116, kHost, 4);
    // The value equals the control, so there is nothing to catch up with, yet the echo still goes
    // out. The control stays at 0.5 through all three calls, so 0.2 then gives state 1 and 0.9
    // gives state 2.
    o->setValue(0.5f);
    EXPECT_EQ(o->takeOverState.load(), 0);
    ASSERT_EQ(h.hostValues.size(), 1u);
    EXPECT_EQ(h.hostValues[0], (std::pair<std::int32_t, float>{4, 0.5f}));
    o->setValue(0.2f);
    EXPECT_EQ(o->takeOverState.load(), 1);
    o->setValue(0.9f);
    EXPECT_EQ(o->takeOverState.load(), 2);
    EXPECT_TRUE(h.midi.empty());
}

// Soft take-over gate: parameterValue, state, incoming value, passes.
TEST(AutomationTable, SoftTakeOverGate)
{
    const struct {
        float parameter;
        std::uint16_t state;
        float incoming;
        bool passes;
    } cases[] = {
        {0.6f, 2, 0.5f, false},
        {0.6f, 2, 0.6005f, false},
        {0.6f, 2, 0.601f, false},
        {0.6f, 2, 0.61f, true},
        {0.995f, 2, 0.99f, true},
        {0.3f, 1, 0.2995f, false},
        {0.3f, 1, 0.29f, true},
        {0.005f, 1, 1.0f / 127.0f, true},
        {0.5f, 0, 0.1f, true},
        {0.5f, 7, 0.1f, false},
    };
    for (const auto& k : cases) {
        FakeAutomationHost h;
        AutomationTable t;
        AutomationObject* o = add(t, h, 116, kMidi, 7);
        o->softTakeOver = true;
        // Value and state are stored directly because setValue would work out the state itself,
        // and combinations such as state 7 could not be set up.
        o->parameterValue.store(k.parameter);
        o->takeOverState.store(k.state);
        t.receiveValue(7, kMidi, k.incoming, true);
        EXPECT_EQ(h.appliedTotal == 1, k.passes) << k.parameter << " " << k.state << " " << k.incoming;
        // A value that passes clears the state, so later ones are no longer held back. A blocked
        // one must leave both the state and the curve's target untouched.
        EXPECT_EQ(o->takeOverState.load(), k.passes ? 0 : k.state);
        EXPECT_EQ(o->curve.targetControl, k.passes ? k.incoming : 0.5f);
    }
    // Without soft take-over every value passes.
    FakeAutomationHost h;
    AutomationTable t;
    AutomationObject* o = add(t, h, 116, kMidi, 7);
    // State and value are those of a parameter far above the source, which would block 0.1 if soft
    // take-over were on.
    o->takeOverState.store(2);
    o->parameterValue.store(0.9f);
    t.receiveValue(7, kMidi, 0.1f, true);
    EXPECT_EQ(h.appliedTotal, 1u);
}

TEST(AutomationTable, ReceiveValueMatchesControllerTypeAndLevel)
{
    FakeAutomationHost h;
    AutomationTable instrumentTable;
    AutomationTable groupTable;
    AutomationObject* inst = add(instrumentTable, h, 116, kMidi, 7, -1);
    AutomationObject* grp = add(groupTable, h, 117, kMidi, 7, 0);
    add(groupTable, h, 118, kHost, 7, 0);
    // The instrument's dispatch: its own table first, then each group's.
    instrumentTable.receiveValue(7, kMidi, 1.0f, false);
    groupTable.receiveValue(7, kMidi, 1.0f, true);
    ASSERT_EQ(h.appliedCount, 2u);
    EXPECT_EQ(h.applied[0].target, 116);
    EXPECT_EQ(h.applied[0].group, -1);
    EXPECT_EQ(h.applied[1].target, 117);
    EXPECT_EQ(h.applied[1].family, AutomationFamily::kLevel);
    EXPECT_TRUE(inst->applied);
    EXPECT_TRUE(grp->applied);
    // Wrong level, controller or type: nothing.
    h.forget();
    instrumentTable.receiveValue(7, kMidi, 0.3f, true);
    groupTable.receiveValue(8, kMidi, 0.3f, true);
    // Type 9 is neither MIDI nor host, so it matches no object even though the controller number
    // fits.
    groupTable.receiveValue(7, 9, 0.3f, true);
    EXPECT_EQ(h.appliedTotal, 0u);
    // A table without host objects leaves at once.
    instrumentTable.receiveValue(7, kHost, 0.3f, false);
    EXPECT_EQ(h.appliedTotal, 0u);
    groupTable.receiveValue(7, kHost, 0.3f, true);
    EXPECT_EQ(h.appliedTotal, 1u);
}

TEST(AutomationTable, GlideStepsUntilWithinTheThreshold)
{
    FakeAutomationHost h;
    AutomationTable t;
    // smoothing 1: one step reaches the target and stops.
    AutomationObject* jump = add(t, h, 116, kMidi, 1, 0);
    t.receiveValue(1, kMidi, 1.0f, true);
    EXPECT_NEAR(jump->curve.control, 1.0f, 1e-6f);
    EXPECT_FALSE(jump->curve.moving);
    // The host receives the value in the parameter's own unit, here 4, and not the control
    // position of 1.
    EXPECT_NEAR(h.lastApplied().value, 4.0f, 1e-5f);
    h.forget();
    t.smooth();
    t.smooth();
    EXPECT_EQ(h.appliedTotal, 0u);
    EXPECT_FALSE(t.anyMoving());

    // A MIDI object stops within 1/128, a host object within 1/32768.
    for (std::int32_t type : {kMidi, kHost}) {
        AutomationTable g;
        AutomationObject* o = add(g, h, 117, type, 2, 0);
        // Set directly to get a slow glide with easy numbers: each step covers a tenth of what is
        // left, so the first goes from 0.5 to 0.55.
        o->curve.smoothing = 0.1f;
        h.forget();
        g.receiveValue(2, type, 1.0f, true);
        EXPECT_NEAR(o->curve.control, 0.55f, 1e-6f);
        EXPECT_TRUE(o->curve.moving);
        // Starts at 1 because receiveValue already applied the first step itself. The bound of
        // 1000 ends the loop if the glide never settles.
        int steps = 1;
        while (g.anyMoving() && steps < 1000) {
            g.smooth();
            ++steps;
        }
        const float limit = type == kMidi ? 0.0078125f : 0.000030517578125f;
        const float left = 1.0f - o->curve.control;
        EXPECT_LE(left, limit);
        // After n steps 0.5 * 0.9^n is left. For MIDI, n = 40 is the first to fit, with about
        // 0.0074 against a limit of 0.0078. A first fit is above 0.9 times the limit; the second
        // factor allows one more step.
        EXPECT_GT(left, limit * 0.9f * 0.9f) << "the glide stops at the first step within the limit";
        EXPECT_EQ(h.appliedTotal, static_cast<std::uint64_t>(steps));
        EXPECT_EQ(h.lastApplied().value, o->unitValue);
        const std::uint64_t applied = h.appliedTotal;
        g.smooth();
        EXPECT_EQ(h.appliedTotal, applied);
    }
}

TEST(AutomationTable, SwapRenumbersOnlyInternalModulatorObjects)
{
    FakeAutomationHost h;
    AutomationTable t;
    AutomationObject* env = add(t, h, 123, kMidi, 1, 0, 2);
    AutomationObject* lfo = add(t, h, 139, kMidi, 2, 0, 5);
    AutomationObject* mod = add(t, h, 153, kMidi, 3, 0, 0);
    AutomationObject* filter = add(t, h, 2, kMidi, 4, 0, 0);
    AutomationObject* level = add(t, h, 116, kMidi, 5, 0, 0);
    AutomationObject* ext = add(t, h, 158, kMidi, 6, 0, 5);
    AutomationObject* extZero = add(t, h, 158, kMidi, 7, 0, 2);
    // The swap goes both ways at once: slot 2 becomes 5 and slot 5 becomes 2. External modulators
    // have slots of their own, so the two objects of target 158 keep their numbers although they
    // match.
    t.swapModulatorIndices(2, 5);
    EXPECT_EQ(env->modulatorIndex, 5);
    EXPECT_EQ(lfo->modulatorIndex, 2);
    EXPECT_EQ(mod->modulatorIndex, 0);
    EXPECT_EQ(ext->modulatorIndex, 5);
    EXPECT_EQ(extZero->modulatorIndex, 2);
    // The filter and level objects also carry index 0, but only because they have no modulator.
    // Renumbering them would make later lookups with slot 0 miss them.
    t.swapModulatorIndices(0, 9);
    EXPECT_EQ(mod->modulatorIndex, 9);
    EXPECT_EQ(filter->modulatorIndex, 0);
    EXPECT_EQ(level->modulatorIndex, 0);
    // The objects that did not move are still found where they were.
    EXPECT_EQ(t.find(2, kMidi, 0), filter);
    EXPECT_EQ(t.find(116, kMidi, 0), level);
    EXPECT_EQ(t.find(158, kMidi, 5), ext);
    EXPECT_EQ(t.find(153, kMidi, 9), mod);
}

TEST(AutomationTable, EnableForFilterType)
{
    FakeAutomationHost h;
    AutomationTable t;
    const std::int32_t targets[] = {2, 5, 15, 18, 21, 24, 4, 17};
    for (std::int32_t target : targets)
        add(t, h, target, kMidi, 1, 0);
    const struct {
        std::int32_t filter;
        bool enabled[6]; // 2, 5, 15, 18, 21, 24
    } cases[] = {
        {0, {false, false, false, false, false, false}},
        {1, {true, false, false, false, false, false}},
        {15, {true, true, true, false, false, false}},
        {16, {false, false, false, true, false, false}},
        {17, {false, false, false, true, true, false}},
        {18, {false, false, false, true, true, true}},
    };
    // The cases share one table, so moving from filter 15 to 16 must switch off 2, 5 and 15 as
    // well as switch on 18. Targets 4 and 17 stay on throughout.
    for (const auto& k : cases) {
        t.enableForFilterType(k.filter);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(t.find(targets[i], kMidi, 0)->enabled.load(), k.enabled[i])
                << k.filter << " " << targets[i];
        EXPECT_TRUE(t.find(4, kMidi, 0)->enabled.load());
        EXPECT_TRUE(t.find(17, kMidi, 0)->enabled.load());
    }
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

// The change mark is what the panels poll on their timer tick: it must follow
// values the source applies and nothing else.
TEST(AutomationTable, ChangeMarkFollowsAppliedSourceValuesOnly)
{
    FakeAutomationHost h;
    AutomationTable t;
    AutomationObject* plain = add(t, h, 116, kMidi, 7);
    AutomationObject* caught = add(t, h, 118, kMidi, 8);
    AutomationObject* disabled = add(t, h, 30, kMidi, 9);
    AutomationObject* gliding = add(t, h, 117, kHost, 10);
    ASSERT_TRUE(plain && caught && disabled && gliding);
    caught->softTakeOver = true;
    gliding->setDelay(100.0f);
    t.enableForPlaybackMode(0); // 30 does not exist in the sampler mode
    float v = -1.0f;

    // Nothing moved yet, and the parameter side's own change is no change
    // by automation.
    t.applyValue(116, kAny, 0, 0.9f);
    // Puts the parameter above the control of 0.5, which arms the soft take-over that the calls on
    // controller 8 run into.
    t.applyValue(118, kAny, 0, 0.8f);
    for (AutomationObject* o : {plain, caught, disabled, gliding})
        EXPECT_FALSE(o->takeChange(v));

    // Two values before the panel looks: one change, with the newest value.
    t.receiveValue(7, kMidi, 0.25f, true);
    t.receiveValue(7, kMidi, 0.5f, true);
    EXPECT_TRUE(plain->takeChange(v));
    EXPECT_EQ(v, 0.5f);
    // Taking a change also clears the mark, so a second look finds nothing until another value is
    // applied.
    EXPECT_FALSE(plain->takeChange(v));

    // Soft take-over holds the value below the parameter: no mark until the
    // source catches up.
    t.receiveValue(8, kMidi, 0.5f, true);
    EXPECT_FALSE(caught->takeChange(v));
    t.receiveValue(8, kMidi, 0.85f, true);
    EXPECT_TRUE(caught->takeChange(v));
    EXPECT_EQ(v, 0.85f);

    t.receiveValue(9, kMidi, 1.0f, true);
    EXPECT_FALSE(disabled->takeChange(v));

    // A glide marks every step it applies, so the knob follows the glide.
    t.receiveValue(10, kHost, 1.0f, true);
    ASSERT_TRUE(gliding->takeChange(v));
    // The first step was applied inside receiveValue, so there is a change before any smooth call,
    // partway between the start at 0.5 and the target of 1.
    const float first = v;
    EXPECT_GT(first, 0.5f);
    EXPECT_LT(first, 1.0f);
    t.smooth();
    ASSERT_TRUE(gliding->takeChange(v));
    EXPECT_GT(v, first);
    EXPECT_EQ(v, gliding->curve.control);
}

} // namespace
} // namespace zorvik
