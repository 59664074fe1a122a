// The importers' group merge test, the search for an equal group, the
// settings rebuild of a new group and the loop reset of a new zone.
#include "Engine/Core/EquivalentGroups.h"
#include "Engine/Core/Instrument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace zorvik {
namespace {

/// A group as an importer leaves it: a volume envelope and a velocity assignment.
void importedGroup(Group& g)
{
    // The defaults come first because they would overwrite the fields set below.
    g.createDefault();
    InternalModulatorSlot& env = g.intMods[0];
    env.kind = kModEnvelope;
    // The -1 is the modulator index, for a target that names no modulator.
    env.routing.entries[0] = {kTargetVolume, -1, 1.0f};
    env.envelope.type = kEnvelopeAhdsr;
    env.envelope.attack = 1.0f;
    env.envelope.decay = 200.0f;
    env.envelope.sustain = 0.5f;
    env.envelope.release = 300.0f;
    ExternalModulationSlot& vel = g.extMods[0];
    vel.state = 1;
    vel.source = kSourceVelocity;
    vel.routing.entries[0] = {kTargetVolume, -1, 1.0f};
}

// Each row edits two identical imported groups and states whether they may still be merged. The
// rows come in pairs around a tolerance, or show one field that counts next to one that does not.
TEST(GroupEquivalence, ComparesWhatChangesTheSound)
{
    // NaN compares unequal even to itself, so two groups that share a NaN tune or attack count as
    // different and are not merged.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        // setNew edits the group that asks and setOld the one it is compared with. The sides are
        // not interchangeable: a gap of 0.0525 passes against an old attack of 1.0525 but not
        // against 1.0. That fits a tolerance of 5% of the old value, which is 0.0526 in the first
        // case and 0.05 in the second.
        std::function<void(Group&)> setNew, setOld;
        bool same;
    } const cases[] = {
        {"volume only", [](Group& g) { g.volume = 0.9f; }, [](Group& g) { g.volume = 0.1f; }, true},
        {"tune 2e-6 apart", [](Group& g) { g.tune = 1.000002f; }, [](Group&) {}, false},
        {"tune 1e-7 apart", [](Group& g) { g.tune = 1.0000001f; }, [](Group&) {}, true},
        {"attack 1.0 / 1.04", [](Group& g) { g.intMods[0].envelope.attack = 1.04f; }, [](Group&) {}, true},
        {"attack 1.0 / 1.06", [](Group& g) { g.intMods[0].envelope.attack = 1.06f; }, [](Group&) {}, false},
        {"attack 0.005 / 0.009", [](Group& g) { g.intMods[0].envelope.attack = 0.005f; },
            [](Group& g) { g.intMods[0].envelope.attack = 0.009f; }, true},
        {"attack 0.005 / 0.02", [](Group& g) { g.intMods[0].envelope.attack = 0.005f; },
            [](Group& g) { g.intMods[0].envelope.attack = 0.02f; }, false},
        {"new 1.0 against old 1.0525", [](Group&) {},
            [](Group& g) { g.intMods[0].envelope.attack = 1.0525f; }, true},
        {"new 1.0525 against old 1.0", [](Group& g) { g.intMods[0].envelope.attack = 1.0525f; },
            [](Group&) {}, false},
        {"attack NaN on both", [=](Group& g) { g.intMods[0].envelope.attack = nan; },
            [=](Group& g) { g.intMods[0].envelope.attack = nan; }, false},
        {"tune NaN on both", [=](Group& g) { g.tune = nan; }, [=](Group& g) { g.tune = nan; }, false},
        {"lp2pole cutoff 0.50 / 0.54",
            [](Group& g) {
                g.inserts.filter.type = 3;
                g.inserts.filter.cutoff = 0.5f;
            },
            [](Group& g) {
                g.inserts.filter.type = 3;
                // A cutoff gap of 0.04 still counts as equal, while the 0.06 of the next row does
                // not.
                g.inserts.filter.cutoff = 0.54f;
            },
            true},
        {"lp2pole cutoff 0.50 / 0.56",
            [](Group& g) {
                g.inserts.filter.type = 3;
                g.inserts.filter.cutoff = 0.5f;
            },
            [](Group& g) {
                g.inserts.filter.type = 3;
                g.inserts.filter.cutoff = 0.56f;
            },
            false},
        {"eq values not compared",
            [](Group& g) {
                // With this filter type neither cutoff nor resonance takes part: 0.1 against 0.9
                // still gives equal groups.
                g.inserts.filter.type = 16;
                g.inserts.filter.cutoff = 0.1f;
                g.inserts.filter.resonance = 0.9f;
            },
            [](Group& g) {
                g.inserts.filter.type = 16;
                g.inserts.filter.cutoff = 0.9f;
            },
            true},
        {"on_controller of different controllers",
            [](Group& g) {
                g.startCriteria[0].mode = GroupStartCriterion::kOnController;
                g.startCriteria[0].controller = 1;
            },
            [](Group& g) {
                g.startCriteria[0].mode = GroupStartCriterion::kOnController;
                // Both criteria have the same mode, so the controller, 1 against 64, is what tells
                // the groups apart.
                g.startCriteria[0].controller = 64;
            },
            false},
        {"on_controller of one controller",
            [](Group& g) { g.startCriteria[1].mode = GroupStartCriterion::kOnController; },
            [](Group& g) { g.startCriteria[1].mode = GroupStartCriterion::kOnController; }, true},
        {"release trigger counter only when triggered", [](Group& g) { g.rlsTrigCounter = 3; }, [](Group&) {},
            true},
        {"external source", [](Group& g) { g.extMods[0].source = kSourceKeyPos; }, [](Group&) {}, false},
        {"Giga dimension regions 4 and 6", [](Group& g) { g.gigaDimensionRegion = 4; },
            [](Group& g) { g.gigaDimensionRegion = 6; }, false},
        {"Giga dimension region 4 and none", [](Group& g) { g.gigaDimensionRegion = 4; }, [](Group&) {},
            false},
        {"Giga dimension region 4 twice", [](Group& g) { g.gigaDimensionRegion = 4; },
            [](Group& g) { g.gigaDimensionRegion = 4; }, true},
        {"Giga round robin and random over the same bits",
            [](Group& g) {
                g.gigaDimensionRegion = 4;
                g.gigaAlternationMask = 4;
            },
            [](Group& g) {
                g.gigaDimensionRegion = 4;
                g.gigaAlternationMask = 4;
                // Region and mask agree on both sides, so this flag alone must keep the groups
                // apart.
                g.gigaAlternationRandom = 1;
            },
            false},
        {"cc number of a controller source",
            [](Group& g) {
                g.extMods[0].source = kSourceMidiCC;
                g.extMods[0].ccNumber = 1;
            },
            [](Group& g) {
                g.extMods[0].source = kSourceMidiCC;
                g.extMods[0].ccNumber = 2;
            },
            false},
        {"routing intensity", [](Group& g) { g.intMods[0].routing.entries[0].intensity = 0.9f; },
            [](Group&) {}, false},
        {"insert effect", [](Group& g) { g.inserts.shaper.shape = 0.5f; }, [](Group&) {}, false},
        {"qz5 release point beyond the 32 stages",
            [](Group& g) {
                g.intMods[0].envelope.type = kEnvelopeQz5;
                // 1000 points far past the 32 stages. The comparison has to stay inside the stage
                // arrays and still find two equal records equal.
                g.intMods[0].envelope.releaseEnd = 1000;
            },
            [](Group& g) {
                g.intMods[0].envelope.type = kEnvelopeQz5;
                g.intMods[0].envelope.releaseEnd = 1000;
            },
            true},
        {"qz5 point time",
            [](Group& g) {
                g.intMods[0].envelope.type = kEnvelopeQz5;
                // The release point includes its own stage, so with 3 the times at index 3 are
                // compared, and 100 against 120 makes the groups differ.
                g.intMods[0].envelope.releaseEnd = 3;
                g.intMods[0].envelope.time[3] = 100.0f;
            },
            [](Group& g) {
                g.intMods[0].envelope.type = kEnvelopeQz5;
                g.intMods[0].envelope.releaseEnd = 3;
                g.intMods[0].envelope.time[3] = 120.0f;
            },
            false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New groups for each row, so no edit carries over into the next one.
        Group fresh, old;
        importedGroup(fresh);
        importedGroup(old);
        c.setNew(fresh);
        c.setOld(old);
        EXPECT_EQ(fresh.hasSameSettings(old), c.same);
    }
}

// Shows that the search returns the lowest matching index, wherever the asking group stands in the
// list.
TEST(GroupEquivalence, FindsTheFirstEqualGroupAndSkipsTheGroupItself)
{
    Instrument ins;
    for (int i = 0; i < 4; ++i) {
        Group* g = ins.addGroup(-1, 44100.0f, 120.0f);
        ASSERT_NE(g, nullptr);
        // Groups 0 and 1 get tune 1.0, groups 2 and 3 get 2.0, which makes two pairs of equals.
        g->tune = i < 2 ? 1.0f : 2.0f;
    }
    EXPECT_EQ(ins.findEquivalentGroup(*ins.group(3)), 2);
    // The match may lie behind the asking group: 0 and 1 differ in tune, 2 is the group itself, so
    // the answer is 3.
    EXPECT_EQ(ins.findEquivalentGroup(*ins.group(2)), 3);
    EXPECT_EQ(ins.findEquivalentGroup(*ins.group(1)), 0);
    // A tune that no other group has leaves nothing to find, which is reported as -1.
    ins.group(3)->tune = 3.0f;
    EXPECT_EQ(ins.findEquivalentGroup(*ins.group(3)), -1);
}

/// Random settings from a small space, so that equal groups, tunes on both
/// sides of the tolerance, NaN and huge tunes, and differences in exactly
/// compared fields (filter type, a source, a controller range) all occur.
/// Sets every field it varies, over a group made by importedGroup.
void randomSettings(Group& g, std::mt19937& rng)
{
    // Gives 0 to n - 1. The raw generator output is fixed by the standard, while the library's
    // distributions may differ between platforms, so the modulo keeps the sequence the same
    // everywhere.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The values around 1.0 lie 5e-7 apart, close to the tolerance. The two zeros compare equal
    // although their bits differ, so a bucket key made from raw bits would separate them.
    static const float kTunes[]
        = {1.0f, 1.0000005f, 1.000001f, 1.0000015f, 0.9999995f, 2.0f, -0.0f, 0.0f, 1.0e7f, 1.0e7f + 1.0f,
            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    // The 12 is the length of kTunes; the two must change together.
    g.tune = kTunes[pick(12)];
    g.pan = pick(4) == 0 ? 0.3f : 0.5f;
    g.intMods[0].envelope.attack = pick(3) == 0 ? 1.03f : 1.0f;
    g.inserts.filter.type = pick(3) == 0 ? 3 : 0;
    g.inserts.filter.cutoff = pick(2) == 0 ? 0.5f : 0.53f;
    g.extMods[1].state = static_cast<std::uint8_t>(pick(2));
    g.extMods[1].source = pick(2) == 0 ? kSourceMidiCC : kSourceVelocity;
    // The number varies even when the slot is off or its source is velocity, so both searches must
    // also agree on when it counts.
    g.extMods[1].ccNumber = static_cast<std::uint8_t>(pick(2) + 1);
    g.extMods[1].routing.entries[0] = {kTargetFilterCutoff, -1, 1.0f};
    g.startCriteria[0].mode = pick(4) == 0 ? GroupStartCriterion::kOnController : GroupStartCriterion::kNone;
    g.startCriteria[0].controller = pick(2) + 1;
    g.voiceGroup = pick(5) == 0 ? 1 : 0;
}

// The buckets give the linear walk's answer: 10,000 random groups, searched
// as an import searches (each new group against those before it, merged or
// kept), and then each against the whole instrument.
TEST(GroupEquivalence, BucketsAnswerAsTheLinearWalk)
{
    // A fixed seed makes a failing group number reproducible.
    std::mt19937 rng(20261213);
    Instrument ins;
    EquivalentGroups buckets;
    int merged = 0, kept = 0, searches = 0;
    // A merged group is dropped, as an import drops it; the test gives its
    // place to the next group rather than making a new one.
    auto fresh = [&ins] {
        Group* made = ins.addGroup(-1, 44100.0f, 120.0f);
        if (made != nullptr)
            importedGroup(*made);
        return made;
    };
    Group* g = fresh();
    for (int n = 0; n < 10000 && g != nullptr; ++n) {
        randomSettings(*g, rng);
        // The group being tried is the last one in the instrument throughout the loop: fresh
        // appends it, and a merged one is overwritten in place. Its index is therefore the count
        // minus one.
        const std::int32_t self = ins.groupCount() - 1;
        // The linear walk is the reference. The group already stands in the instrument but not yet
        // in the buckets, and neither search may return the group itself.
        const std::int32_t expected = ins.findEquivalentGroup(*g);
        ASSERT_EQ(buckets.find(ins, *g), expected) << "group " << n;
        ++searches;
        if (expected >= 0) {
            ++merged;
        } else {
            // Added only after its own search came back empty. From here on its settings stay as
            // they are, because the next round works on a new group.
            buckets.add(ins, self);
            ++kept;
            g = fresh();
        }
    }
    // The loop ends with one group that was never added to the buckets, either merged or newly
    // made. It is dropped before the whole instrument is searched.
    ins.removeGroup(ins.groupCount() - 1);
    // Guards against a run that proves little: if nearly all groups merged, or nearly none, the
    // comparison above would have tested one outcome only.
    EXPECT_GT(merged, 1000);
    EXPECT_GT(kept, 50);
    // Unlike in the loop above, a group can now also match one that stands behind it.
    for (std::int32_t i = 0; i < ins.groupCount(); ++i)
        ASSERT_EQ(buckets.find(ins, *ins.group(i)), ins.findEquivalentGroup(*ins.group(i))) << i;
    // A group list changed behind the buckets' back is indexed again.
    ins.group(0)->tune = 5.0f;
    // Removing group 1 moves the later groups down by one, so indices stored in the buckets would
    // be off, while the edited tune puts group 0 under different settings.
    ins.removeGroup(1);
    for (std::int32_t i = 0; i < ins.groupCount(); ++i)
        ASSERT_EQ(buckets.find(ins, *ins.group(i)), ins.findEquivalentGroup(*ins.group(i))) << i;
    EXPECT_GE(searches, 1000);
}

TEST(GroupEquivalence, ApplyAllSettingsBuildsTheRecordsObjects)
{
    Instrument ins;
    Group* g = ins.addGroup(-1, 44100.0f, 120.0f);
    ASSERT_NE(g, nullptr);
    // Fills records only. The envelope, filter and velocity state checked below come from
    // applyAllSettings.
    importedGroup(*g);
    g->inserts.filter.type = 3;
    g->inserts.filter.cutoff = 0.5f;
    EXPECT_TRUE(g->applyAllSettings());
    EXPECT_NE(g->modulatorAt(0), nullptr);
    EXPECT_NE(g->filterObject(), nullptr);
    EXPECT_NE(g->externalState(0), nullptr);
}

TEST(GroupEquivalence, ResetLoopsGivesTheLoopsOfANewZone)
{
    Zone z;
    for (ZoneLoop& l : z.loops) {
        // Each field gets a value other than its reset value, so a field that resetLoops forgot
        // would show.
        l = {5, 6, 7, 1, kLoopUntilEnd, 1, 0.5f, 3};
    }
    z.resetLoops();
    for (const ZoneLoop& l : z.loops) {
        EXPECT_EQ(l.loopStart, 0);
        EXPECT_EQ(l.loopLength, 0);
        EXPECT_EQ(l.loopCount, 0);
        EXPECT_EQ(l.mode, kLoopNone);
        EXPECT_EQ(l.alternatingLoop, 0);
        EXPECT_EQ(l.edited, 0);
        // The neutral tuning is 1, not 0 as for the lengths and counts around it.
        EXPECT_EQ(l.loopTuning, 1.0f);
        EXPECT_EQ(l.xfadeLength, 0);
    }
}

} // namespace
} // namespace zorvik
