// The patch converter's chain edits on a live engine: inserting behind an
// effect (groups and instrument), taking effects out, switching a send on,
// and the filter display queries. Places are checked together with the
// objects the edits must build or release.
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Dsp/VoiceFilter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace zorvik {
namespace {

// Drives the chain edits of a live engine on one instrument in slot 2 that has three groups. A
// test writes a layout with setPlaces, makes one engine call and reads the chain back with
// placesOf, so a check also covers the effects that should have kept their place. A place of 0
// means the effect is off, and 1 to 7 is its position in the chain. Group edits find their targets
// through selectedForEdit unless a removal gives a group index, so tests set that flag first.
// Other checks look at what an edit built or released, such as prototypes, filter objects and send
// processors, and at the filter display answers.
struct ChainEdits : ::testing::Test {
    SamplerEngine engine;
    Instrument* ins = nullptr;

    void SetUp() override
    {
        engine.setSampleRate(48000);
        ins = engine.multi().createSlot(2, 48000.0f, 0.0f, nullptr, 0);
        // A fatal failure here leaves SetUp, and gtest then skips the test body, so no test runs
        // on a null instrument.
        ASSERT_NE(ins, nullptr);
        // createSlot already supplies group 0, so two more make the three groups that g(0) to g(2)
        // reach.
        for (int i = 1; i < 3; ++i)
            ASSERT_NE(ins->addGroup(-1, 48000.0f, 0.0f), nullptr);
    }
    // Dereferences without a check, so i must be 0 to 2 in this fixture.
    Group& g(std::int32_t i) { return *ins->group(i); }
};

// Places as {compressor, inverter, shaper, filter, lo-fi, stereo, distortion}
// (the effect numbers 1..7 in order).
using Places = std::array<std::int32_t, 7>;

// A template because group and instrument inserts are different types with the same field names.
// It writes places alone: the filter type and the built objects stay as they were, so tests that
// need them set them separately.
template <class Inserts> void setPlaces(Inserts& fx, const Places& p)
{
    fx.compressor.executionOrder = p[0];
    fx.inverter.executionOrder = p[1];
    fx.shaper.executionOrder = p[2];
    fx.filter.executionOrder = p[3];
    fx.loFi.executionOrder = p[4];
    fx.stereo.executionOrder = p[5];
    fx.distortion.executionOrder = p[6];
}

template <class Inserts> Places placesOf(const Inserts& fx)
{
    // The order must match setPlaces, or a layout would not survive being written and read back.
    return {fx.compressor.executionOrder, fx.inverter.executionOrder, fx.shaper.executionOrder,
        fx.filter.executionOrder, fx.loFi.executionOrder, fx.stereo.executionOrder,
        fx.distortion.executionOrder};
}

TEST_F(ChainEdits, InsertBehindAnEffectInGroupsAndInstrument)
{
    struct Case {
        const char* what;
        // The field after is the effect number to insert behind, with 0 for the head of the chain,
        // while after_ is the layout expected afterwards.
        std::int32_t kind, after;
        Places before, after_;
    } cases[] = {
        {"lo-fi behind the compressor", kFxLoFi, kFxCompressor, {1, 0, 2, 3, 0, 0, 0}, {1, 0, 3, 4, 2, 0, 0}},
        {"behind nothing goes first", kFxStereo, 0, {1, 0, 2, 3, 0, 0, 0}, {2, 0, 3, 4, 0, 1, 0}},
        {"behind an effect that is off goes first", kFxStereo, kFxInverter, {1, 0, 2, 0, 0, 0, 0},
            {2, 0, 3, 0, 0, 1, 0}},
        {"behind the last one", kFxDistortion, kFxShaper, {1, 0, 2, 0, 0, 0, 0}, {1, 0, 2, 0, 0, 0, 3}},
        {"behind an effect at 7: unchanged", kFxLoFi, kFxDistortion, {1, 2, 3, 4, 0, 6, 7},
            {1, 2, 3, 4, 0, 6, 7}},
        {"a full chain drops nothing off its end", kFxLoFi, kFxCompressor, {1, 2, 3, 4, 0, 5, 6},
            {1, 3, 4, 5, 2, 6, 7}},
        {"an unknown kind still makes room", 9, kFxCompressor, {1, 0, 2, 3, 0, 0, 0}, {1, 0, 3, 4, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // First case traced: the compressor stands at 1, so the lo-fi takes 2, the shaper moves
        // from 2 to 3 and the filter from 3 to 4. Kind 9 shifts the same two effects, but no
        // record receives the freed place 2.
        SCOPED_TRACE(c.what);
        for (std::int32_t i = 0; i < 3; ++i) {
            setPlaces(g(i).inserts, c.before);
            // Keeps a group's filter type in step with its place, since type 0 stands for no
            // filter.
            g(i).inserts.filter.type = c.before[3] > 0 ? 1 : 0;
            // The unselected group lies between two selected ones, so an edit that ignored the
            // flag or stopped at the first unselected group would fail.
            g(i).selectedForEdit = i != 1;
        }
        engine.insertGroupEffect(2, c.kind, c.after, 5);
        EXPECT_EQ(placesOf(g(0).inserts), c.after_);
        EXPECT_EQ(placesOf(g(2).inserts), c.after_);
        EXPECT_EQ(placesOf(g(1).inserts), c.before) << "a group not selected is left alone";

        setPlaces(ins->inserts, c.before);
        engine.insertInstrumentEffect(2, c.kind, c.after);
        EXPECT_EQ(placesOf(ins->inserts), c.after_);
        // The instrument's filter effect holds a second place in its nested filter record, and
        // both must agree after every edit.
        EXPECT_EQ(ins->inserts.filter.filter.executionOrder, ins->inserts.filter.executionOrder);
    }
}

TEST_F(ChainEdits, InsertBuildsTheObjectsTheVoicesCopy)
{
    for (std::int32_t i = 0; i < 3; ++i)
        g(i).selectedForEdit = i == 0;
    // A moduleClass of 0 means that no prototype has been built yet.
    EXPECT_EQ(g(0).effectModules.loFi.moduleClass, 0);
    engine.insertGroupEffect(2, kFxLoFi, 0, 0);
    EXPECT_EQ(g(0).inserts.loFi.executionOrder, 1);
    EXPECT_NE(g(0).effectModules.loFi.moduleClass, 0);
    EXPECT_EQ(g(1).effectModules.loFi.moduleClass, 0);

    // The filter takes the type asked for and is built behind the lo-fi.
    engine.insertGroupEffect(2, kFxFilter, kFxLoFi, 1);
    EXPECT_EQ(g(0).inserts.filter.type, 1);
    EXPECT_EQ(g(0).inserts.filter.executionOrder, 2);
    ASSERT_NE(g(0).filterObject(), nullptr);
    // The object's class is compared through filterClassForSetting because the setting number and
    // the module class are separate numberings.
    EXPECT_EQ(g(0).filterObject()->moduleClass, filterClassForSetting(1));
    EXPECT_EQ(g(1).filterObject(), nullptr);
    EXPECT_TRUE(ins->modified.load() != 0);

    // The instrument's filter effect gets its filter when switched on.
    engine.insertInstrumentEffect(2, kFxFilter, 0);
    EXPECT_EQ(ins->inserts.filter.executionOrder, 1);
}

TEST_F(ChainEdits, RemoveClosesTheGapOnlyWhereAsked)
{
    const Places start = {1, 0, 2, 3, 0, 0, 0}; // compressor 1, shaper 2, filter 3
    for (std::int32_t i = 0; i < 3; ++i) {
        setPlaces(g(i).inserts, start);
        // The filter stands at place 3 in the start layout, so it gets a type that is not 0 as
        // well.
        g(i).inserts.filter.type = 1;
        // Group 2 stays unselected to show that a removal by index does not look at the selection.
        g(i).selectedForEdit = i != 2;
    }
    // Only the shaper objects matter here, because the loop after it writes the start layout
    // again.
    engine.insertGroupEffect(2, kFxShaper, kFxCompressor, 0); // builds the shapers (places kept)
    for (std::int32_t i = 0; i < 3; ++i)
        setPlaces(g(i).inserts, start);

    engine.removeGroupEffect(2, kFxShaper, 2); // one group by index, selected or not
    // The shaper goes from 2 to 0 and the filter closes up from 3 to 2, while the compressor in
    // front of the gap stays at 1.
    EXPECT_EQ(placesOf(g(2).inserts), (Places{1, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(placesOf(g(0).inserts), start);

    engine.removeGroupEffect(2, kFxInverter, -1); // off already: no place moves
    EXPECT_EQ(placesOf(g(0).inserts), start);
    EXPECT_EQ(placesOf(g(1).inserts), start);

    // The index -1 stands for the selection, here groups 0 and 1.
    engine.removeGroupEffect(2, kFxShaper, -1); // every selected group
    EXPECT_EQ(placesOf(g(0).inserts), (Places{1, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(placesOf(g(1).inserts), (Places{1, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(g(0).effectModules.shaper.moduleClass, 0) << "the prototype is released";

    // Puts a filter into the slot first, so that the null filterObject() after the removal shows a
    // release.
    ASSERT_NE(g(0).filterSlot(), nullptr);
    bool changed = false;
    ASSERT_TRUE(setFilterType(&g(0).inserts.filter, g(0).filterSlot(), &changed, 48000.0f));
    engine.removeGroupEffect(2, kFxFilter, 0);
    // Taking out a group's filter clears its type as well as its place.
    EXPECT_EQ(g(0).inserts.filter.type, 0);
    EXPECT_EQ(g(0).inserts.filter.executionOrder, 0);
    EXPECT_EQ(g(0).filterObject(), nullptr);
    // Each suspend taken by the edits must have been matched by a resume, otherwise the depth
    // would stay above 0.
    EXPECT_EQ(engine.suspendDepth(), 0);

    setPlaces(ins->inserts, start);
    engine.removeInstrumentEffect(2, kFxShaper);
    EXPECT_EQ(placesOf(ins->inserts), (Places{1, 0, 0, 2, 0, 0, 0}));
    engine.removeInstrumentEffect(2, kFxLoFi);
    EXPECT_EQ(placesOf(ins->inserts), (Places{1, 0, 0, 2, 0, 0, 0}));
}

TEST_F(ChainEdits, EnableSendEffectBuildsItsProcessor)
{
    struct Case {
        std::int32_t kind;
        int send;
    } cases[] = {{1, SendLevels::kPhaser}, {2, SendLevels::kFlanger}, {3, SendLevels::kChorus},
        {4, SendLevels::kReverb}, {5, SendLevels::kDelay}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_FALSE(ins->sendSettings.head(c.send)->on);
        // The return value is 0 for an empty slot too, so it does not tell success. The on flag,
        // the processor and sendPresent do.
        EXPECT_EQ(engine.enableSendEffect(2, c.kind), 0);
        EXPECT_TRUE(ins->sendSettings.head(c.send)->on);
        EXPECT_NE(ins->sendEffects.processor(c.send), nullptr);
        EXPECT_EQ(ins->sendPresent[c.send], 1);
    }
    // Switched off again so that the out-of-range kinds 6 and 0 would show if they turned the
    // reverb on.
    ins->sendSettings.reverb.on = false;
    engine.enableSendEffect(2, 6);
    engine.enableSendEffect(2, 0);
    EXPECT_FALSE(ins->sendSettings.reverb.on);
    EXPECT_EQ(engine.enableSendEffect(7, 1), 0) << "an empty slot";
}

TEST_F(ChainEdits, FilterDisplayQueries)
{
    // Filled with -1 so that a point left unwritten fails the v >= 0 check further down.
    std::vector<float> curve(103, -1.0f);
    EXPECT_EQ(engine.filterResponse(2, 0, 103, curve.data()), -1) << "no filter built";
    EXPECT_EQ(engine.moduleValue(2, 0), 0.0f);

    g(0).selectedForEdit = 1;
    g(0).inserts.filter.cutoff = 0.5f;
    engine.insertGroupEffect(2, kFxFilter, 0, 1);
    ASSERT_NE(g(0).filterObject(), nullptr);
    EXPECT_EQ(engine.filterResponse(2, 0, 103, curve.data()), 0);
    for (float v : curve)
        EXPECT_TRUE(std::isfinite(v) && v >= 0.0f);
    EXPECT_GT(curve.front(), curve.back()) << "a low-pass falls towards the top";
    // No points, no buffer and a group index that does not exist are each refused with -1.
    EXPECT_EQ(engine.filterResponse(2, 0, 0, curve.data()), -1);
    EXPECT_EQ(engine.filterResponse(2, 0, 103, nullptr), -1);
    EXPECT_EQ(engine.filterResponse(2, 9, 103, curve.data()), -1);

    const float hz = engine.moduleValue(2, 0);
    EXPECT_GT(hz, 20.0f);
    // 24000 Hz is half the 48 kHz sample rate, the highest frequency the filter can work at.
    EXPECT_LT(hz, 24000.0f);
    g(0).inserts.filter.cutoff = 0.8f;
    bool changed = false;
    // The changed cutoff is handed to the filter through setFilterType, followed by a reset,
    // before the value is read again.
    ASSERT_TRUE(setFilterType(&g(0).inserts.filter, g(0).filterSlot(), &changed, 48000.0f));
    g(0).filterObject()->reset();
    EXPECT_GT(engine.moduleValue(2, 0), hz) << "a higher cutoff shows a higher frequency";

    for (std::int32_t eq : {16, 17, 18}) {
        g(0).inserts.filter.type = eq;
        ASSERT_TRUE(setFilterType(&g(0).inserts.filter, g(0).filterSlot(), &changed, 48000.0f));
        EXPECT_EQ(engine.moduleValue(2, 0), 0.0f) << eq;
    }

    // Instrument level: off is -1; on, the effect's filter answers.
    ins->inserts.filter.filter.type = 1;
    // A type alone does not switch the instrument's filter on, as its place is still 0. The group
    // index -1 selects the instrument level.
    EXPECT_EQ(engine.moduleValue(2, -1), -1.0f);
    EXPECT_EQ(engine.filterResponse(2, -1, 103, curve.data()), -1);
    engine.insertInstrumentEffect(2, kFxFilter, 0);
    EXPECT_EQ(engine.filterResponse(2, -1, 103, curve.data()), 0);
    EXPECT_GT(engine.moduleValue(2, -1), 20.0f);
}

// The frequency the displays show for a cutoff is where the filter's own
// response turns down: a low-pass at 48 kHz is 3 dB down within a third of an
// octave of it, for low and high cutoffs alike.
TEST_F(ChainEdits, DisplayedCutoffIsWhereTheResponseTurnsDown)
{
    g(0).selectedForEdit = 1;
    g(0).inserts.filter.cutoff = 0.5f;
    engine.insertGroupEffect(2, kFxFilter, 0, 3);
    constexpr int n = 400;
    std::vector<float> curve(n);
    for (float cutoff : {0.1f, 0.243f, 0.5f, 0.8f}) {
        g(0).inserts.filter.cutoff = cutoff;
        // Without resonance there is no peak near the corner to move the point where the curve
        // falls below 0.707 of its start.
        g(0).inserts.filter.resonance = 0.0f;
        bool changed = false;
        ASSERT_TRUE(setFilterType(&g(0).inserts.filter, g(0).filterSlot(), &changed, 48000.0f));
        g(0).filterObject()->reset();
        ASSERT_EQ(engine.filterResponse(2, 0, n, curve.data()), 0);
        // Point i lies at 2^(10 i / n + 4.4285) Hz on the 44.1 kHz scale.
        double corner = 0.0;
        // Stops at the first point that is 3 dB below point 0. Points lie 10/400 = 0.025 octave
        // apart, far finer than the tolerance of a third of an octave. For i = 200 the exponent is
        // 9.4285, about 689 Hz, which becomes 750 Hz at 48 kHz.
        for (int i = 1; i < n && corner == 0.0; ++i)
            if (curve[static_cast<std::size_t>(i)] < 0.70710678f * curve[0])
                corner = std::exp2(10.0 * i / n + 4.4285) * 48000.0 / 44100.0;
        // A curve that never falls that far leaves corner at 0, and the division below would then
        // be meaningless.
        ASSERT_GT(corner, 0.0) << cutoff;
        const float hz = engine.moduleValue(2, 0);
        EXPECT_FLOAT_EQ(hz, cutoffFrequency(cutoff, 48000.0f)) << cutoff;
        // log2 of the ratio is the distance in octaves, so a third either way allows a factor of
        // about 1.26.
        EXPECT_NEAR(std::log2(hz / corner), 0.0, 1.0 / 3.0)
            << "cutoff " << cutoff << " shows " << hz << " Hz, the response turns at " << corner;
    }
    // Equal in hertz at every rate; nothing for a rate that is not one.
    EXPECT_NEAR(cutoffFrequency(0.243f, 44100.0f), cutoffFrequency(0.243f, 48000.0f), 0.5f);
    // The top of the range hangs on 22050 Hz even at a 48 kHz rate: 0.99 * 22050 is 21829.5 Hz.
    EXPECT_NEAR(cutoffFrequency(1.0f, 48000.0f), 0.99f * 22050.0f, 30.0f);
    EXPECT_EQ(cutoffFrequency(0.5f, 0.0f), 0.0f);
    EXPECT_EQ(cutoffFrequency(0.5f, std::nanf("")), 0.0f);
}

} // namespace
} // namespace zorvik
