// Effect chains: taking effects out, renumbering old chains, dropping
// bypassed effects; send modes and tempo dependence of an instrument.
#include "Engine/Core/EffectOrder.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"

#include <gtest/gtest.h>

using namespace zorvik;

namespace {
// An effect record's place in the chain, bypass switch and element version.
void place(EffectParameters& r, std::int32_t order, bool bypass, std::uint16_t version)
{
    // Touches these three fields and nothing else, so for a filter the type has to be set
    // separately.
    r.executionOrder = order;
    r.bypass = bypass;
    r.version = version;
}
} // namespace

TEST(EffectChain, RemoveClosesTheGap)
{
    // These cases call removeEffect on the insert records directly, without an engine. In the
    // first case the lo-fi leaves place 2, so stereo moves from 3 to 2 and the filter from 4 to 3,
    // while the compressor stays at 1. An effect at 0 leaves no gap: closing one there would
    // wrongly move every other effect down.
    struct Case {
        const char* what;
        std::int32_t remove;
        // compressor, lo-fi, stereo, filter before; after
        std::int32_t before[4], after[4];
    } cases[] = {
        {"lo-fi out of four", kFxLoFi, {1, 2, 3, 4}, {1, 0, 2, 3}},
        {"first out", kFxCompressor, {1, 2, 3, 4}, {0, 1, 2, 3}},
        {"last out", kFxFilter, {1, 2, 3, 4}, {1, 2, 3, 0}},
        {"not in the chain", kFxInverter, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"number outside 1..7", 9, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"effect at 0", kFxLoFi, {1, 0, 2, 3}, {1, 0, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh records in each round keep one case's places out of the next.
        InstrumentInserts ins;
        ins.compressor.executionOrder = c.before[0];
        ins.loFi.executionOrder = c.before[1];
        ins.stereo.executionOrder = c.before[2];
        ins.filter.executionOrder = c.before[3];
        ins.removeEffect(c.remove);
        EXPECT_EQ(ins.compressor.executionOrder, c.after[0]);
        EXPECT_EQ(ins.loFi.executionOrder, c.after[1]);
        EXPECT_EQ(ins.stereo.executionOrder, c.after[2]);
        EXPECT_EQ(ins.filter.executionOrder, c.after[3]);

        GroupInserts g;
        // A type other than 0 lets the last check see that only the removal of the filter itself
        // clears it.
        g.filter.type = 3;
        g.compressor.executionOrder = c.before[0];
        g.loFi.executionOrder = c.before[1];
        g.stereo.executionOrder = c.before[2];
        g.filter.executionOrder = c.before[3];
        g.removeEffect(c.remove);
        EXPECT_EQ(g.compressor.executionOrder, c.after[0]);
        EXPECT_EQ(g.loFi.executionOrder, c.after[1]);
        EXPECT_EQ(g.stereo.executionOrder, c.after[2]);
        EXPECT_EQ(g.filter.executionOrder, c.after[3]);
        EXPECT_EQ(g.filter.type, c.remove == kFxFilter ? 0 : 3);
    }
}

TEST(EffectChain, BypassedEffectsDropped)
{
    InstrumentInserts ins;
    // The compressor at 1 and the filter at 3 are bypassed, so the shaper moves from 2 to 1 and
    // ends up alone in the chain. The inverter is bypassed at place 0 and must not cause another
    // shift.
    place(ins.compressor, 1, 1, 0);
    place(ins.shaper, 2, 0, 0);
    place(ins.filter, 3, 1, 0);
    place(ins.inverter, 0, 1, 0);
    ins.removeBypassedEffects();
    EXPECT_EQ(ins.compressor.executionOrder, 0);
    EXPECT_EQ(ins.shaper.executionOrder, 1);
    EXPECT_EQ(ins.filter.executionOrder, 0);
    GroupInserts g;
    // The values are type, version, place and bypass, so this is a bypassed filter of type 5 at
    // the head of the chain.
    g.filter = {5, 0, 1, 1};
    place(g.stereo, 2, 0, 0);
    g.removeBypassedEffects();
    EXPECT_EQ(g.filter.type, 0);
    EXPECT_EQ(g.stereo.executionOrder, 1);
}

TEST(EffectChain, OldChainsRenumbered)
{
    GroupInserts g;
    place(g.loFi, 3, 0, 0x50);
    place(g.stereo, 1, 0, 0x50);
    g.upgradeEffectOrder();
    // The stored places do not carry over in their order: the lo-fi stood at 3 and comes first,
    // the stereo effect stood at 1 and comes second.
    EXPECT_EQ(g.loFi.executionOrder, 1);
    EXPECT_EQ(g.stereo.executionOrder, 2);

    GroupInserts newer = g;
    // With a filter of version 0x60 and no two effects on one place, the chain stays as it is,
    // even though nothing stands at place 1.
    newer.filter = {2, 0x60, 4, 0};
    newer.loFi.executionOrder = 3;
    newer.upgradeEffectOrder();
    EXPECT_EQ(newer.loFi.executionOrder, 3);
    EXPECT_EQ(newer.filter.executionOrder, 4);

    InstrumentInserts ins;
    place(ins.compressor, 2, 0, 0x50);
    place(ins.distortion, 3, 0, 0x50);
    place(ins.filter, 2, 0, 0x60); // clashes with the compressor
    ins.upgradeEffectOrder();
    // The distortion goes from 3 to 1, the compressor keeps 2, and the filter that shared place 2
    // with it moves to 3.
    EXPECT_EQ(ins.distortion.executionOrder, 1);
    EXPECT_EQ(ins.compressor.executionOrder, 2);
    EXPECT_EQ(ins.filter.executionOrder, 3);
    // The nested filter record must follow the effect's new place.
    EXPECT_EQ(ins.filter.filter.executionOrder, 3);
}

TEST(SendModes, SharedOrPerGroup)
{
    struct Case {
        const char* what;
        int groups;
        float level2;
        std::int8_t output;
        bool present;
        std::int32_t modulation;
        // Mode 0 is no send, 1 is one level shared by the whole instrument, and 2 is a level for
        // each group. An output of -1 gives the groups their own outputs, which forces mode 2 once
        // there are two groups, even at equal levels. Modulation forces it with a single group.
        std::int16_t mode;
    } cases[] = {
        {"equal levels", 2, 0.7f, 0, true, 0, 1},
        {"one group differs", 2, 0.6f, 0, true, 0, 2},
        {"own outputs, two groups", 2, 0.7f, -1, true, 0, 2},
        {"own outputs, one group", 1, 0.7f, -1, true, 0, 1},
        {"send switched off", 2, 0.6f, 0, false, 0, 0},
        {"modulated send", 1, 0.7f, 0, true, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Instrument ins;
        ins.output = c.output;
        ins.sendPresent[SendLevels::kDelay] = c.present;
        for (int i = 0; i < c.groups; ++i) {
            Group* g = ins.addGroup(-1, 44100.0f, 0.0f);
            // Only the second group takes level2, so cases with one group ignore that column.
            g->sendLevels.level[SendLevels::kDelay] = i == 1 ? c.level2 : 0.7f;
        }
        ins.group(0)->sendModulationCount[SendLevels::kDelay] = c.modulation;
        ins.updateGroupParameters();
        EXPECT_EQ(ins.sendModes[SendLevels::kDelay], c.mode);
        // The instrument's own level is checked just for the shared mode, where it must equal the
        // groups' common level.
        if (c.mode == 1) {
            EXPECT_FLOAT_EQ(ins.sendLevels[SendLevels::kDelay], 0.7f);
        }
        EXPECT_EQ(ins.sendModes[SendLevels::kReverb], 0); // no reverb processor
    }
}

TEST(TempoDependence, FromGroupsAndSends)
{
    SamplerEngine e;
    Instrument* ins = e.multi().createSlot(1, 44100.0f, 0.0f, &e.voicePool(), 0);
    e.updateTempoDependence();
    EXPECT_EQ(e.tempoDependent(), 0);
    ins->group(0)->playback.noteValue_speed.synced = 1;
    // A synced group counts with the argument false but not with true. A synced send, set further
    // down, counts with true as well.
    EXPECT_TRUE(ins->needsProcessing(false));
    EXPECT_FALSE(ins->needsProcessing(true));
    // The engine's flag is a stored result, so it is compared only after updateTempoDependence has
    // run again.
    e.updateTempoDependence();
    EXPECT_EQ(e.tempoDependent(), 1);
    ins->group(0)->playback.noteValue_speed.synced = 0;
    ins->sendTempoSync[2] = 1;
    EXPECT_TRUE(ins->needsProcessing(true));
}
