/*
 * Checks the lookup between modulation target ids and names in both directions, the classes an id
 * falls into, and what a routing table derives from its entries. The name tests send ids through
 * modulationTargetName and back through modulationTargetFromName. The table tests fill a
 * ModulationRouting by hand and read its render step, active count and target flag, with counts
 * below and above its 16 entries.
 */
#include "Engine/Modulation/ModulationRouting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zorvik {
namespace {

TEST(ModulationRouting, TargetNames)
{
    struct Case {
        int id;
        const char* name;
    };
    const Case cases[] = {
        {1, "volume"},
        {2, "pan"},
        {3, "pitch"},
        {11, "intensity"},
        {12, "intensity_upper"},
        {26, "vfBypass"},
        {27, "sendLevelDelay"},
        {37, "noiselevel"},
        {39, "playPos"},
        {40, "playDirection"},
        {42, "ahdsr_attack"},
        {49, "dbd_decay2"},
        {50, "qz5_level1"},
        {57, "qz5_level8"},
        {58, "qz5_time1"},
        {65, "qz5_time8"},
        {66, "arp32step_v1"},
        {97, "arp32step_v32"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(modulationTargetName(c.id), nullptr) << c.id;
        EXPECT_STREQ(modulationTargetName(c.id), c.name);
        // -5 belongs to no target, so the match below proves that the lookup wrote its result.
        std::int16_t id = -5;
        EXPECT_TRUE(modulationTargetFromName(c.name, id));
        EXPECT_EQ(id, c.id);
    }
    for (int unnamed : {0, 38, 41, -1, 98, 1000})
        EXPECT_EQ(modulationTargetName(unnamed), nullptr) << unnamed;

    // Every id 1..97 except the reserved ones has a distinct name that reads back.
    for (int id = 1; id <= 97; ++id) {
        // Reading back to the same id also proves the names distinct: if two ids shared one, the
        // lookup could return only one of them and the other would fail.
        const char* n = modulationTargetName(id);
        if (id == 38 || id == 41)
            continue;
        ASSERT_NE(n, nullptr) << id;
        std::int16_t back = 0;
        EXPECT_TRUE(modulationTargetFromName(n, back));
        EXPECT_EQ(back, id);
    }
}

TEST(ModulationRouting, AliasAndUnknownNames)
{
    std::int16_t id = 7;
    EXPECT_TRUE(modulationTargetFromName("intensity_nc", id));
    EXPECT_EQ(id, 11);
    EXPECT_STREQ(modulationTargetName(id), "intensity"); // written back under its own name

    id = 7;
    // Matching covers the whole string and its case, and the arp steps end at 32. With id reset to
    // 7, the loop shows that a failed lookup leaves the output alone.
    for (const char* bad : {"", "Volume", "volume ", "arp32step_v33", "none"}) {
        EXPECT_FALSE(modulationTargetFromName(bad, id)) << bad;
        EXPECT_EQ(id, 7);
    }
    EXPECT_FALSE(modulationTargetFromName(nullptr, id));
}

TEST(ModulationRouting, TargetProperties)
{
    for (int id = 0; id <= 97; ++id) {
        const bool namesModulator = (id >= 11 && id <= 14) || id >= 42;
        EXPECT_EQ(targetNamesModulator(id), namesModulator) << id;
        const bool control
            = id == 4 || id == 5 || (id >= 9 && id <= 26) || (id >= 32 && id <= 37) || id >= 42;
        EXPECT_EQ(isControlRateTarget(id), control) << id;
    }
}

TEST(ModulationRouting, RenderStepFromRoutings)
{
    struct Case {
        int count;
        int t0;
        int t1;
        int step;
    };
    // A single control-rate routing gives step 32, a single routing to the other targets listed
    // gives 1. With count 1 the t1 column is not active.
    const Case cases[] = {
        {1, kTargetPlayPos, 0, 1}, {1, kTargetPlayDirection, 0, 1}, {1, kTargetAhdsrAttack, 0, 32},
        {1, kTargetSendLevelDelay, 0, 1}, {1, kTargetFilterCutoff, 0, 32}, {1, kTargetIntensity, 0, 32},
        {1, kTargetVolume, 0, 1},
        {2, kTargetFilterCutoff, kTargetFilterQ, 1}, // two control-rate routings: step 1
    };
    for (const Case& c : cases) {
        ModulationRouting r;
        // clear() sets count to 1 and the targets to 0, so it has to come before the case's own
        // values.
        r.clear();
        r.count = c.count;
        r.entries[0].target = static_cast<std::int16_t>(c.t0);
        r.entries[1].target = static_cast<std::int16_t>(c.t1);
        EXPECT_EQ(r.renderStep(), c.step) << c.t0 << "," << c.t1;
    }
}

TEST(ModulationRouting, ClearedTableIsOneRoutingToNothing)
{
    ModulationRouting r;
    r.count = 5;
    r.entries[3] = {kTargetPitch, 4, 0.25f};
    r.clear();
    EXPECT_EQ(r.count, 1);
    for (const RoutingEntry& e : r.entries) {
        EXPECT_EQ(e.target, 0);
        EXPECT_EQ(e.targetModIdx, -1);
        EXPECT_FLOAT_EQ(e.intensity, 1.0f);
    }
    EXPECT_FALSE(r.hasTarget());
    r.entries[0].target = kTargetVolume;
    EXPECT_TRUE(r.hasTarget());
    r.count = 40; // from a damaged patch: only 16 entries exist
    EXPECT_EQ(r.activeCount(), 16);
    EXPECT_TRUE(r.hasTarget());
    // Entry 0 still targets volume, but a negative count makes no entry active.
    r.count = -3;
    EXPECT_FALSE(r.hasTarget());
}

} // namespace
} // namespace zorvik
