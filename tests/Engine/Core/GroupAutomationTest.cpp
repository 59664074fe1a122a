// The automation tables that groups own: they follow a swap of modulator
// slots and stay with the group when its settings are assigned.
#include "Engine/Core/Group.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

// Assigns automation objects straight into a group's table, keeps the returned pointers and then
// checks those same objects after operations on the group. Swapping slots may renumber an object
// but does not replace it, and new settings leave the table alone.
TEST(GroupAutomation, SwappedModulatorSlotsTakeTheirAutomation)
{
    Group g;
    AutomationObject* lfo = g.automation.assign(nullptr, 139, AutomationObject::kMidiController, 0, 0, 2);
    AutomationObject* env = g.automation.assign(nullptr, 123, AutomationObject::kMidiController, 0, 0, 5);
    AutomationObject* ext = g.automation.assign(nullptr, 158, AutomationObject::kMidiController, 0, 0, 2);
    AutomationObject* cutoff = g.automation.assign(nullptr, 2, AutomationObject::kMidiController, 0, 0, 0);
    ASSERT_TRUE(lfo && env && ext && cutoff);
    g.swapModulators(2, 5);
    EXPECT_EQ(lfo->modulatorIndex, 5);
    EXPECT_EQ(env->modulatorIndex, 2);
    // ext held index 2 like lfo, yet the swap does not renumber it: 139 and 123 follow the slots,
    // 158 does not.
    EXPECT_EQ(ext->modulatorIndex, 2);
    g.swapModulators(0, 7);
    EXPECT_EQ(cutoff->modulatorIndex, 0);
    EXPECT_EQ(g.automation.find(2, AutomationObject::kAnyType, 0), cutoff);
}

TEST(GroupAutomation, TableStaysWithTheGroupWhenSettingsAreAssigned)
{
    Group g;
    AutomationObject* o = g.automation.assign(nullptr, 116, AutomationObject::kHostAutomation, 0, 0, 0);
    ASSERT_NE(o, nullptr);
    Group other;
    other.volume = 0.25f;
    g = other;
    EXPECT_EQ(g.volume, 0.25f);
    EXPECT_EQ(g.automation.find(116, AutomationObject::kHostAutomation, 0), o);
    g.createDefault();
    EXPECT_EQ(g.automation.count(), 1);
    // Copy construction, like assignment, does not carry the source's table over; the copy starts
    // empty.
    const Group copy(g);
    EXPECT_EQ(copy.automation.count(), 0);
}

} // namespace
} // namespace zorvik
