// The flat routing list of a voice: the same routes, in the same order, as a
// walk over every existing modulator's table; the input mask; and the cases
// in which it gives way to the tables.
#include "Engine/Modulation/RoutingPlan.h"
#include "Engine/Modulation/LfoSine.h"
#include "ModulationTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvik {
namespace {

constexpr int kVoiceSlots = 48;

struct Tables {
    test::Built<LfoSine> objects[4];
    Modulator* modulators[kVoiceSlots] = {};
    ModulationRouting routing[kVoiceSlots];

    void set(int i, int object, std::initializer_list<RoutingEntry> entries, int count = -1)
    {
        modulators[i] = objects[object].get();
        routing[i].clear();
        int n = 0;
        for (const RoutingEntry& e : entries)
            routing[i].entries[n++] = e;
        routing[i].count = count >= 0 ? count : n;
    }
};

/// (modulator, entry, target) of the table walk the render stages did before.
std::vector<RoutingPlan::Route> walk(const Tables& t, int count)
{
    std::vector<RoutingPlan::Route> out;
    for (int i = 0; i < count; ++i) {
        if (!t.modulators[i])
            continue;
        for (int j = 0; j < t.routing[i].activeCount(); ++j)
            out.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j),
                t.routing[i].entries[j].target, t.routing[i].entries[j]});
    }
    return out;
}

void expectSameRoutes(const RoutingPlan& plan, const std::vector<RoutingPlan::Route>& expected)
{
    ASSERT_TRUE(plan.valid);
    ASSERT_EQ(plan.routeCount, static_cast<std::int32_t>(expected.size()));
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(plan.routes[k].modulator, expected[k].modulator) << k;
        EXPECT_EQ(plan.routes[k].entry, expected[k].entry) << k;
        EXPECT_EQ(plan.routes[k].target, expected[k].target) << k;
        EXPECT_EQ(plan.routes[k].routing.target, expected[k].routing.target) << k;
        EXPECT_EQ(plan.routes[k].routing.targetModIdx, expected[k].routing.targetModIdx) << k;
        EXPECT_EQ(plan.routes[k].routing.intensity, expected[k].routing.intensity) << k;
    }
    // Each mask names exactly the first routes that go to its target.
    for (std::int16_t t = 0; t < RoutingPlan::kIndexedTargets; ++t) {
        unsigned mask = 0;
        for (std::size_t k = 0; k < expected.size() && k < RoutingPlan::kIndexedRoutes; ++k)
            if (expected[k].target == t)
                mask |= 1u << k;
        EXPECT_EQ(plan.routesTo[t], mask) << "target " << t;
    }
}

TEST(RoutingPlan, HoldsTheRoutesOfTheTableWalkInItsOrder)
{
    Tables t;
    t.set(0, 0, {{kTargetVolume, -1, 1.0f}, {kTargetPan, -1, 0.3f}, {kTargetNone, -1, 1.0f}});
    // 1: a null place (a switched-off modulator) whose table still has entries.
    t.routing[1].entries[0] = {kTargetPitch, -1, 1.0f};
    t.set(2, 1, {{kTargetFilterCutoff, -1, 1.0f}}, 99); // a count past 16 walks all 16
    t.set(3, 2, {{kTargetPitch, -1, 1.0f}});
    t.routing[3].count = -5; // a negative count walks none
    t.set(5, 3, {{kTargetIntensity, 2, 0.5f}, {kTargetFrequency, 0, 1.0f}, {kTargetPulseWidth, 5, 1.0f}});
    RoutingPlan plan;
    plan.build(t.modulators, t.routing, 6);
    expectSameRoutes(plan, walk(t, 6));
    EXPECT_EQ(plan.routeCount, 3 + 16 + 3) << "entries in use, target 0 included, as the walk visits them";
    EXPECT_EQ(plan.inputTargets, (1u << 2) | (1u << 0)) << "a modulator feeding its own input is no input";
    EXPECT_TRUE(plan.mayHaveInputs(0));
    EXPECT_TRUE(plan.mayHaveInputs(2));
    EXPECT_FALSE(plan.mayHaveInputs(1));
    EXPECT_FALSE(plan.mayHaveInputs(5));
    EXPECT_EQ(plan.severalRoutings, (1u << 0) | (1u << 2) | (1u << 5))
        << "modulators with more than one routing in use; a null place counts none";

    plan.build(t.modulators, t.routing, 2); // only the first two places in use
    expectSameRoutes(plan, walk(t, 2));
    EXPECT_EQ(plan.inputTargets, 0u);
}

// The stages skip a modulator nothing drives, so the build clears what an
// earlier plan's inputs left attached to it; one that is driven, and every
// modulator of a plan that gives way to the tables, keeps its pointers for
// the input walk.
TEST(RoutingPlan, ClearsTheInputsOfTheModulatorsNothingDrives)
{
    float control[3];
    auto attach = [&](Tables& t) {
        for (auto& o : t.objects) {
            ASSERT_TRUE(o->hasIntensityInput);
            o->intensityControl = control;
            o->rateControl = control + 1;
            o->shapeControl = control + 2;
        }
    };
    auto attached = [&](const LfoSine& o) {
        return o.intensityControl == control && o.rateControl == control + 1 && o.shapeControl == control + 2;
    };
    auto cleared = [](const LfoSine& o) { return !o.intensityControl && !o.rateControl && !o.shapeControl; };
    Tables t;
    t.set(0, 0, {{kTargetVolume, -1, 1.0f}});
    t.set(1, 1, {{kTargetPitch, -1, 1.0f}});
    t.set(2, 2, {{kTargetIntensity, 1, 0.5f}}); // drives place 1
    t.set(3, 3, {{kTargetFrequency, 3, 1.0f}}); // its own input: no input
    attach(t);
    RoutingPlan plan;
    plan.build(t.modulators, t.routing, 4);
    ASSERT_TRUE(plan.valid);
    EXPECT_TRUE(cleared(*t.objects[0]));
    EXPECT_TRUE(attached(*t.objects[1])) << "driven: the input walk sets and clears them";
    EXPECT_TRUE(cleared(*t.objects[2]));
    EXPECT_TRUE(cleared(*t.objects[3]));

    Tables full;
    for (int i = 0; i < 5; ++i)
        full.set(i, i % 4, {{kTargetVolume, -1, 1.0f}}, 16);
    attach(full);
    plan.build(full.modulators, full.routing, 5);
    ASSERT_FALSE(plan.valid);
    for (auto& o : full.objects)
        EXPECT_TRUE(attached(*o)) << "the tables' walk clears them itself";
}

TEST(RoutingPlan, GivesWayToTheTablesWhenItCannotDescribeTheVoice)
{
    Tables t;
    RoutingPlan plan;
    EXPECT_FALSE(plan.valid) << "never built";
    EXPECT_TRUE(plan.mayHaveInputs(3)) << "an invalid plan sends every caller to the tables";

    // 5 full tables are 80 routes: more than the plan holds.
    for (int i = 0; i < 5; ++i)
        t.set(i, i % 4, {{kTargetVolume, -1, 1.0f}}, 16);
    plan.build(t.modulators, t.routing, 5);
    EXPECT_FALSE(plan.valid);
    EXPECT_TRUE(plan.mayHaveInputs(0));
    plan.build(t.modulators, t.routing, 4); // 64 fit exactly
    EXPECT_TRUE(plan.valid);
    EXPECT_EQ(plan.routeCount, RoutingPlan::kMaxRoutes);

    // An input to an index the mask cannot hold keeps every input walk.
    Tables u;
    u.set(0, 0, {{kTargetIntensity, 70, 1.0f}});
    plan.build(u.modulators, u.routing, 1);
    EXPECT_TRUE(plan.valid);
    EXPECT_TRUE(plan.mayHaveInputs(1));

    plan.build(nullptr, u.routing, 1);
    EXPECT_FALSE(plan.valid);
    // More modulators than the masks name (nothing past the count is read).
    plan.build(u.modulators, u.routing, RoutingPlan::kMaskBits + 1);
    EXPECT_FALSE(plan.valid);
    plan.build(u.modulators, u.routing, 1);
    plan.clear();
    EXPECT_FALSE(plan.valid);
    EXPECT_EQ(plan.routeCount, 0);
}

// The answers the render asks of the plan in every chunk: whether its masks
// cover every route and whether the back may take the gains as they stand
// (no route to the pan). The second needs the masks.
TEST(RoutingPlan, AnswersWhetherTheMasksCoverTheRoutesAndThePanIsRouted)
{
    struct Case {
        const char* what;
        std::int16_t target;
        int routes; ///< entries of the one table
        bool masked;
        bool panFree;
    };
    const Case cases[] = {
        {"volume only", kTargetVolume, 1, true, true},
        {"pitch", kTargetPitch, 1, true, true},
        {"loop start", kTargetLoopStart, 1, true, true},
        {"loop length", kTargetLoopLength, 1, true, true},
        {"pan", kTargetPan, 1, true, false},
        {"16 routes, as many as the masks cover", kTargetVolume, 15, true, true},
        {"17 routes, more than the masks cover", kTargetVolume, 16, false, false},
    };
    for (const Case& c : cases) {
        Tables t;
        t.set(0, 0, {{kTargetFilterCutoff, -1, 1.0f}});
        t.set(1, 1, {{c.target, -1, 1.0f}}, c.routes);
        RoutingPlan plan;
        plan.build(t.modulators, t.routing, 2);
        ASSERT_TRUE(plan.valid) << c.what;
        EXPECT_EQ(plan.masked, c.masked) << c.what;
        EXPECT_EQ(plan.panFree, c.panFree) << c.what;
        plan.clear();
        EXPECT_FALSE(plan.masked || plan.panFree) << c.what << ", cleared";
    }
    RoutingPlan never;
    EXPECT_FALSE(never.masked || never.panFree);
}

// Only the copies that link their curve to others (shared, or recorded once
// for several routings) take the block framing. The render frames no other
// copy, so the build leaves each of those at "none", whatever link state an
// earlier mode of a kept copy left behind.
TEST(RoutingPlan, NamesTheCopiesThatTakeTheBlockFraming)
{
    Tables t;
    t.set(0, 0, {{kTargetVolume, -1, 1.0f}});
    t.set(1, 1, {{kTargetPitch, -1, 1.0f}, {kTargetPan, -1, 0.5f}});
    t.set(3, 2, {{kTargetFilterCutoff, -1, 1.0f}});
    t.set(4, 3, {{kTargetPan, -1, 1.0f}});
    struct Case {
        int object;
        std::int8_t syncMode;
        std::int8_t leftBehind;
        std::int8_t after;
    };
    const Case cases[] = {
        {0, kSyncFree, kLinkReplay, kLinkNone}, // was recorded for several routings
        {1, kSyncOwn, kLinkReplay, kLinkReplay}, // its framing sets it in every chunk
        {2, kSyncShared, kLinkShared, kLinkShared}, // and so is this one's
        {3, kSyncFree, kLinkDetached, kLinkNone}, // was shared
    };
    for (const Case& c : cases) {
        t.objects[c.object]->syncMode = c.syncMode;
        t.objects[c.object]->linkState = c.leftBehind;
    }
    RoutingPlan plan;
    plan.build(t.modulators, t.routing, 5);
    ASSERT_TRUE(plan.valid);
    EXPECT_EQ(plan.framed, (1u << 1) | (1u << 3)) << "places 1 and 3; a null place is none";
    for (const Case& c : cases)
        EXPECT_EQ(t.objects[c.object]->linkState, c.after) << "object " << c.object;

    plan.clear();
    EXPECT_EQ(plan.framed, 0u);
}

} // namespace
} // namespace zorvik
