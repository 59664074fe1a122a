// The numbered parameter setter and its read-back: where a value goes (walk
// order, edit selection, matching modulator slots), what each family stores
// under which condition and conversion, indices that name nothing, the
// suspend bracket (once per call, balanced on every exit), and the round trip
// through getParameter.
#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Core/SamplerEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace zorvik {
namespace {

// Packs a float into the untyped word the setter takes. The word holds bits without a type, so the
// parameter id decides how they are read; passing f where n belongs is not an error but reads the
// float's bit pattern.
ParameterWord f(float v)
{
    return ParameterWord::ofFloat(v);
}
// Packs an integer; flags take the low byte of it and orders or choices the whole word.
ParameterWord n(std::int32_t v)
{
    return ParameterWord::ofInt(v);
}

// An engine that is never activated, with an instrument in slot 0, so the tests see the effect of
// a call in the records themselves. New groups start selected for edit, which is why many tests
// narrow the selection first.
struct Setter : ::testing::Test {
    SamplerEngine engine;
    Instrument* ins = nullptr;

    void SetUp() override { make(4); }

    // Fills slot 0 with a new instrument of the given number of groups. The loop starts at 1
    // because createSlot already brings one group. A second call changes ins, so references taken
    // earlier through g must not be used afterwards.
    void make(std::int32_t groups)
    {
        engine.multi().refreshSlot(0);
        ins = engine.multi().createSlot(0, 48000.0f, 0.0f, nullptr, 0);
        ASSERT_NE(ins, nullptr);
        for (std::int32_t i = 1; i < groups; ++i)
            ASSERT_NE(ins->addGroup(-1, 48000.0f, 0.0f), nullptr);
    }
    Group& g(std::int32_t i) { return *ins->group(i); }
    // Takes the group before the modulator slot, the reverse of setParameter, so that most calls
    // can leave the last two out. The group here is the given group; which groups change still
    // depends on the selection.
    void set(std::int32_t id, ParameterWord v, std::int32_t group = 0, std::int32_t mod = 0,
        std::int32_t second = 0)
    {
        EXPECT_EQ(engine.setParameter(0, id, v, mod, group, second), 0);
    }
    // Clears all flags before setting the named ones, so nothing from an earlier selection is
    // left.
    void selectOnly(std::initializer_list<std::int32_t> groups)
    {
        for (std::int32_t i = 0; i < ins->groupCount(); ++i)
            g(i).selectedForEdit = 0;
        for (std::int32_t i : groups)
            g(i).selectedForEdit = 1;
    }
    // Fills a slot's record with an LFO that has one route at intensity 0.5. It only writes the
    // record: the modulator object appears when updateModulator or a setter call builds it.
    static void lfo(
        Group& group, std::int32_t slot, std::int32_t waveform, std::int16_t target = kTargetPitch)
    {
        InternalModulatorSlot& m = group.intMods[slot];
        m.kind = kModLfo;
        m.waveform = waveform;
        m.routing.clear();
        // The entry holds target, targetModIdx and intensity; -1 means the route aims at no other
        // modulator.
        m.routing.entries[0] = {target, -1, 0.5f};
        m.routing.count = 1;
    }
    // Reads the stored value back unconverted, as a float. Like set, it takes the group before the
    // modulator slot.
    float raw(std::int32_t id, std::int32_t group = 0, std::int32_t mod = 0, std::int32_t sub = 0)
    {
        return engine.getParameter(0, id, kReadRaw, mod, group, sub).word.asFloat();
    }
    // The same reading taken as an integer; the caller has to know which of the two an id stores.
    std::int32_t rawInt(std::int32_t id, std::int32_t group = 0, std::int32_t mod = 0, std::int32_t sub = 0)
    {
        return engine.getParameter(0, id, kReadRaw, mod, group, sub).word.asInt();
    }
};

/// Raw bytes of every record a group-level case may write.
std::vector<unsigned char> snapshot(const Group& group)
{
    std::vector<unsigned char> out;
    const auto add = [&](const void* p, std::size_t size) {
        const auto* b = static_cast<const unsigned char*>(p);
        out.insert(out.end(), b, b + size);
    };
    // Whole records are copied as bytes, so two snapshots compare meaningfully only when they come
    // from the same group, before and after a call.
    add(group.intMods.begin(), sizeof(InternalModulatorSlot) * Group::kIntMods);
    add(group.extMods.begin(), sizeof(ExternalModulationSlot) * Group::kExtMods);
    for (const ExternalModulationSlot& m : group.extMods) // the tables live apart
        add(m.mappingTable.data(), sizeof(float) * ExternalModulationSlot::kTableEntries);
    add(group.startCriteria, sizeof group.startCriteria);
    add(&group.playback, sizeof group.playback);
    add(&group.inserts, sizeof group.inserts);
    add(&group.sendLevels, sizeof group.sendLevels);
    return out;
}

// ---------------------------------------------------------------------------
// Dispatch

struct Visits {
    std::vector<std::int32_t> groups;
    // Number of the visit that throws, counted from 1. The default -1 never equals a size, so
    // nothing is thrown.
    std::int32_t throwAt = -1;
    // Called by the engine for each group it visits. It is static and finds its object through the
    // context pointer, so the Visits object must outlive its registration.
    static void record(void* context, std::int32_t, std::int32_t group)
    {
        auto* self = static_cast<Visits*>(context);
        // The group is recorded before the check, so the visit that throws is part of the count.
        self->groups.push_back(group);
        if (static_cast<std::int32_t>(self->groups.size()) == self->throwAt)
            throw std::bad_alloc();
    }
};

TEST_F(Setter, GroupsAreVisitedInIndexOrderWithTheGivenGroupLast)
{
    // The given group trades places with the last one and the rest keep index order: with group 1
    // given, 0 1 2 3 becomes 0 3 2 1, and with group 3 given nothing moves.
    const struct {
        std::int32_t given;
        std::vector<std::int32_t> order;
    } cases[] = {{1, {0, 3, 2, 1}}, {3, {0, 1, 2, 3}}, {0, {3, 1, 2, 0}}};
    for (const auto& c : cases) {
        Visits visits;
        engine.setParameterVisitObserver(&Visits::record, &visits);
        set(116, f(0.3f), c.given);
        EXPECT_EQ(visits.groups, c.order) << "given group " << c.given;
    }
    // Unselected groups are passed over, the given one too.
    selectOnly({0, 2});
    Visits visits;
    engine.setParameterVisitObserver(&Visits::record, &visits);
    set(116, f(0.7f), 1);
    EXPECT_EQ(visits.groups, (std::vector<std::int32_t>{0, 2}));
    // 0.3 is what the loop above stored in group 1; the 0.7 passed it by because it is not
    // selected, even though it is the given group.
    EXPECT_FLOAT_EQ(g(1).volume, 0.3f);
    EXPECT_FLOAT_EQ(g(2).volume, 0.7f);
    // Id 275 visits every group, selected or not.
    visits.groups.clear();
    set(275, n(1), 1, 0);
    // The selection is still 0 and 2, yet all four groups are visited, in the same exchanged order
    // for given group 1.
    EXPECT_EQ(visits.groups, (std::vector<std::int32_t>{0, 3, 2, 1}));
    // The observer points to a local object, so it is taken off before that object goes out of
    // scope.
    engine.setParameterVisitObserver(nullptr, nullptr);
}

// An id the setter does not know stores nothing but still counts as an edit of the instrument. 279
// is 278 + 1, the normalised form of id 1, and so falls through as id 1 does.
TEST_F(Setter, IdsWithoutACaseOnlyMarkTheInstrumentChanged)
{
    const auto before = snapshot(g(0));
    for (std::int32_t id : {0, 1, 276, 600, 556, 279}) {
        ins->modified.store(0);
        set(id, n(5), 0);
        set(id, n(5), -1);
        EXPECT_EQ(ins->modified.load(), 1) << id;
    }
    EXPECT_EQ(snapshot(g(0)), before);
    // An empty slot is left alone.
    EXPECT_EQ(engine.setParameter(7, 116, f(0.1f), 0, 0, 0), 0);
}

// Checks the limits of every index a call can carry: group, modulator slot, second index and, for
// some ids, the value itself.
TEST_F(Setter, IndicesThatNameNothingChangeNothing)
{
    // The slots are filled with kinds that would accept these ids, so the bad index is what stops
    // the write and not an empty slot.
    for (std::int32_t i = 0; i < 4; ++i) {
        lfo(g(i), 0, 0);
        g(i).intMods[1].kind = kModArpeggiator;
        g(i).extMods[0].state = 1;
        g(i).extMods[0].source = kSourceVelocity;
    }
    // The limits covered are 4 groups, 16 internal and 32 external slots, 128 table points, 4
    // start criteria and 32 steps, mostly by the first index past the end and by -1.
    const struct {
        std::int32_t id, group, mod, second;
        ParameterWord value;
    } cases[] = {
        {116, 4, 0, 0, f(0.1f)}, // group index past the last group
        {116, 4096, 0, 0, f(0.1f)},
        {152, 0, 16, 0, f(0.1f)}, // internal modulator slot
        {152, 0, -1, 0, f(0.1f)},
        {158, 0, 32, 0, f(0.1f)}, // external modulation slot
        {158, 0, -1, 0, f(0.1f)},
        {269, 0, 0, 128, f(0.1f)}, // table point
        {269, 0, 0, -1, f(0.1f)},
        {270, 0, 0, 200, n(0)},
        {272, 0, 0, 0, n(16)}, // slot named by the value
        {272, 0, 0, 0, n(-3)},
        {246, 0, 0, 0, n(16)},
        {200, 0, 0, 4, n(60)}, // start criterion
        {200, 0, 0, -1, n(60)},
        {261, 0, 1, 32, f(0.5f)}, // step
        {261, 0, 1, -1, f(0.5f)},
    };
    for (const auto& c : cases) {
        // All four groups are compared, since a bad index could also end up in a neighbouring
        // group's records.
        std::vector<std::vector<unsigned char>> before;
        for (std::int32_t i = 0; i < 4; ++i)
            before.push_back(snapshot(g(i)));
        EXPECT_EQ(engine.setParameter(0, c.id, c.value, c.mod, c.group, c.second), 0);
        for (std::int32_t i = 0; i < 4; ++i)
            EXPECT_EQ(snapshot(g(i)), before[i]) << "id " << c.id << " group " << i;
    }
}

// ---------------------------------------------------------------------------
// Modulator slots across groups

TEST_F(Setter, ModulatorSlotsMatchByKindRoutesAndOrdinal)
{
    // Given group 3: slot 3 is its second sine LFO to pitch.
    lfo(g(3), 1, 0);
    // Slot 1 is the first sine LFO to pitch in group 3, which makes slot 3 the second. That
    // ordinal, not the slot number, is looked up in the other groups.
    lfo(g(3), 3, 0);
    lfo(g(0), 0, 0);
    // The match in group 0 is therefore slot 5, while slot 0, its first, keeps its value.
    lfo(g(0), 5, 0); // group 0's second matching LFO
    lfo(g(1), 2, 0); // only one: passed over
    lfo(g(2), 4, 1); // a rectangle: no match
    // A sine again, but routed to volume: the route must agree as well as the kind and waveform.
    lfo(g(2), 6, 0, kTargetVolume);
    // The value of a fresh slot, which the slots passed over must still have.
    const float initial = InternalModulatorSlot{}.pulseWidth;
    set(154, f(0.25f), 3, 3);
    EXPECT_FLOAT_EQ(g(3).intMods[3].pulseWidth, 0.25f);
    EXPECT_FLOAT_EQ(g(0).intMods[5].pulseWidth, 0.25f);
    EXPECT_FLOAT_EQ(g(0).intMods[0].pulseWidth, initial);
    EXPECT_FLOAT_EQ(g(1).intMods[2].pulseWidth, initial);
    EXPECT_FLOAT_EQ(g(2).intMods[4].pulseWidth, initial);
    EXPECT_FLOAT_EQ(g(2).intMods[6].pulseWidth, initial);

    // An empty given slot changes only the given group; XSync changes nothing.
    set(154, f(0.5f), 3, 9);
    // The empty slot has no kind to look for in other groups, yet the value is kept in its record
    // and would apply once the slot is used.
    EXPECT_FLOAT_EQ(g(3).intMods[9].pulseWidth, 0.5f);
    g(3).intMods[9].kind = kModXSync;
    set(154, f(0.75f), 3, 9);
    EXPECT_FLOAT_EQ(g(3).intMods[9].pulseWidth, 0.5f);
}

// ---------------------------------------------------------------------------
// Families: one table each (id, level, condition, stored value)

TEST_F(Setter, FilterValuesLandOnlyWhereTheTypeUsesThem)
{
    // The two groups get different filter types and the same calls. Each group is judged by its
    // own type, so a value can land in one and be dropped by the other.
    selectOnly({0, 1});
    g(0).inserts.filter.type = 3; // lp2pole
    g(1).inserts.filter.type = 17; // eq2band
    set(2, f(0.9f), 1);
    set(18, f(3000.0f), 1);
    set(5, f(0.2f), 1); // versatile only
    set(24, f(9000.0f), 1); // all three bands accepted on any equaliser
    EXPECT_FLOAT_EQ(g(0).inserts.filter.cutoff, 0.9f);
    // The equaliser has no cutoff, so its field keeps the default although group 1 is the given
    // group.
    EXPECT_FLOAT_EQ(g(1).inserts.filter.cutoff, FilterParameters{}.cutoff);
    EXPECT_FLOAT_EQ(g(0).inserts.filter.freq_1, FilterParameters{}.freq_1);
    EXPECT_FLOAT_EQ(g(1).inserts.filter.freq_1, 3000.0f);
    EXPECT_FLOAT_EQ(g(0).inserts.filter.shiftB, 0.0f);
    // A two-band equaliser stores the third band's frequency too, ready for a later change to a
    // type with three bands.
    EXPECT_FLOAT_EQ(g(1).inserts.filter.freq_3, 9000.0f);
    set(2, f(-5.0f), 0); // out-of-range values are stored unchanged
    // The setter does not clamp: whoever reads the cutoff has to cope with a value such as -5.
    EXPECT_FLOAT_EQ(g(0).inserts.filter.cutoff, -5.0f);

    // Instrument level: the filter inside the filter effect.
    ins->inserts.filter.filter.type = 15;
    set(6, f(0.4f), -1);
    set(2, f(0.3f), -1);
    // Type 15 takes both the shift values and the cutoff, so the two writes land side by side in
    // the effect's filter.
    EXPECT_FLOAT_EQ(ins->inserts.filter.filter.shiftC, 0.4f);
    EXPECT_FLOAT_EQ(ins->inserts.filter.filter.cutoff, 0.3f);
    // A write at level -1 ends in the instrument's record and leaves the groups' own filters
    // alone.
    EXPECT_FLOAT_EQ(g(2).inserts.filter.cutoff, FilterParameters{}.cutoff);
}

// As with the filter, a playback value is stored only in groups whose mode uses it: smooth needs
// the tone machine here and slice release the slice machine, so each call changes one of the two
// groups.
TEST_F(Setter, PlaybackValuesFollowTheMode)
{
    selectOnly({0, 1});
    g(0).playback.playbackMode = kModeToneMachine;
    g(1).playback.playbackMode = kModeSliceMachine;
    set(30, f(0.3f), 1);
    set(35, f(20.0f), 1);
    set(31, f(1.5f), 1);
    EXPECT_FLOAT_EQ(g(0).playback.smooth, 0.3f);
    EXPECT_FLOAT_EQ(g(1).playback.smooth, PlaybackRecord{}.smooth);
    EXPECT_FLOAT_EQ(g(0).playback.sliceRelease, PlaybackRecord{}.sliceRelease);
    EXPECT_FLOAT_EQ(g(1).playback.sliceRelease, 20.0f);
    EXPECT_FLOAT_EQ(g(0).playback.formantShift, 1.5f);

    g(0).playback.playbackMode = kModeTimeMachine2;
    set(36, f(7.9f), 0);
    // The float is cut towards zero to an integer: 7.9 gives 7, and -2.5 below gives -2 rather
    // than -3.
    EXPECT_EQ(g(0).playback.transientSize, 7);
    set(36, f(-2.5f), 0);
    EXPECT_EQ(g(0).playback.transientSize, -2);
    set(30, f(0.9f), -1); // no instrument case
    EXPECT_FLOAT_EQ(g(0).playback.smooth, 0.3f);
}

// Changing between a free and a synced speed computes scale / (speed x note length in ms). With a
// scale of 0 that would come to 0, so the setter then keeps the speed it has.
TEST_F(Setter, SpeedWithoutAScaleIsNeverLost)
{
    selectOnly({0});
    PlaybackRecord& p = g(0).playback;
    p.playbackMode = kModeToneMachine;
    p.speed = 2.0f;
    p.noteValue_speed.scale = 0.0f;
    set(32, f(1.5f), 0); // unsynced: stored as given
    EXPECT_FLOAT_EQ(p.speed, 1.5f);
    p.noteValue_speed.synced = 1;
    set(32, f(3.0f), 0); // synced: kept
    // Even a direct new value of 3.0 is refused while synced without a scale; the 1.5 from the
    // unsynced call stays.
    EXPECT_FLOAT_EQ(p.speed, 1.5f);
    set(193, n(5), 0); // a new note value keeps it too
    EXPECT_FLOAT_EQ(p.speed, 1.5f);
    EXPECT_EQ(p.noteValue_speed.synced, 1);
    // The note value itself is taken over, one beat for choice 5; only the conversion of the speed
    // is left out.
    EXPECT_FLOAT_EQ(p.noteValue_speed.noteLength, 1.0f);

    // With a scale, the note count follows the rate.
    p.noteValue_speed = TempoSync{};
    p.noteValue_speed.scale = 1000.0f;
    p.speed = 0.5f;
    engine.setSongTempo(120.0f);
    set(193, n(5), 0); // 0.5 x (1 beat = 500 ms): 1000 / (0.5 x 500)
    // Read the other way: 1000 ms of material at half speed lasts 2000 ms, which is 4 beats of 500
    // ms.
    EXPECT_FLOAT_EQ(p.speed, 4.0f);
    set(193, n(0), 0);
    EXPECT_EQ(p.noteValue_speed.synced, 0);
    // Turning sync off applies the same formula again: 1000 / (4 x 500) brings back 0.5, so
    // switching there and back loses nothing.
    EXPECT_FLOAT_EQ(p.speed, 0.5f);
}

TEST_F(Setter, InsertEffectValuesAndSwitches)
{
    // Rows sit on both sides of the two limits: 15 bits are kept and 15.5 is stored as 0, a rate
    // of 15999 is kept and 16000 is stored as 0.
    const struct {
        std::int32_t id;
        float value, stored;
        float GroupEffectParameters::*unused;
    } limits[] = {{45, 15.0f, 15.0f, nullptr}, {45, 15.5f, 0.0f, nullptr}, {45, 0.5f, 0.5f, nullptr},
        {46, 15999.0f, 15999.0f, nullptr}, {46, 16000.0f, 0.0f, nullptr}};
    // Both levels are written and compared, since the groups and the instrument have loFi records
    // of their own that follow one rule.
    for (const auto& c : limits) {
        set(c.id, f(c.value), 0);
        set(c.id, f(c.value), -1);
        const float groupValue = c.id == 45 ? g(0).inserts.loFi.bits : g(0).inserts.loFi.downSample;
        const float insValue = c.id == 45 ? ins->inserts.loFi.bits : ins->inserts.loFi.downSample;
        EXPECT_FLOAT_EQ(groupValue, c.stored) << c.id << " " << c.value;
        EXPECT_FLOAT_EQ(insValue, c.stored) << c.id << " " << c.value;
    }
    set(64, f(80.0f), 0);
    set(52, f(-1.0f), 0);
    EXPECT_FLOAT_EQ(g(0).inserts.compressor.release, 80.0f);
    EXPECT_FLOAT_EQ(g(0).inserts.stereo.spread, -1.0f);

    // Switches: low byte for flags, the whole word for orders and choices.
    set(219, n(0x100), 0);
    // The flag looks at the low byte alone: 0x100 has 0 there and leaves the bypass off, 0x101 has
    // 1 and turns it on.
    EXPECT_FALSE(g(0).inserts.loFi.bypass);
    set(219, n(0x101), 0);
    EXPECT_TRUE(g(0).inserts.loFi.bypass);
    set(216, n(5), 0);
    EXPECT_EQ(g(0).inserts.distortion.type, 5);
    set(224, n(2), 0);
    // A non-zero order puts the compressor in the chain, so the same call also builds its module;
    // order 0 below takes both away again.
    EXPECT_EQ(g(0).inserts.compressor.executionOrder, 2);
    EXPECT_NE(g(0).effectModules.compressor.moduleClass, 0); // built by the rebuild
    set(224, n(0), 0);
    EXPECT_EQ(g(0).effectModules.compressor.moduleClass, 0); // emptied
}

TEST_F(Setter, SendEffectsAndSendLevels)
{
    engine.setSongTempo(120.0f);
    InstrumentSendSettings& s = ins->sendSettings;
    set(73, f(2.0f), -1);
    EXPECT_FLOAT_EQ(s.chorus.speed, 2.0f);
    s.chorus.sync.synced = 1;
    set(73, f(2.0f), -1);
    // The same 2.0 is now turned into note values: 1000 / (2.0 x 500 ms) = 1 beat at 120 BPM.
    EXPECT_FLOAT_EQ(s.chorus.speed, 1.0f);
    s.delay.sync.synced = 1;
    engine.setSongTempo(0.0f); // below 0.1: 120
    set(101, f(500.0f), -1);
    // A tempo too low to divide by is replaced by 120, so 500 ms again make one beat of 500 ms.
    EXPECT_FLOAT_EQ(s.delay.time, 1.0f);
    set(72, f(0.3f), 0); // no group case
    EXPECT_FLOAT_EQ(s.chorus.depth, ChorusParameters{}.depth);

    // Note values keep the effective speed.
    s.chorus = ChorusParameters{};
    s.chorus.speed = 0.5f;
    engine.setSongTempo(120.0f);
    set(236, n(5), -1);
    EXPECT_EQ(s.chorus.sync.synced, 1);
    // 1000 / (0.5 x 500) = 4 beats, the same period as before, now in note values.
    EXPECT_FLOAT_EQ(s.chorus.speed, 4.0f);
    set(236, n(0), -1);
    EXPECT_EQ(s.chorus.sync.synced, 0);
    // Back to free running: 1000 / (4 x 500) = 0.5.
    EXPECT_FLOAT_EQ(s.chorus.speed, 0.5f);

    // Group send levels, in the id order chorus, flanger, phaser, reverb, delay.
    const int order[] = {SendLevels::kChorus, SendLevels::kFlanger, SendLevels::kPhaser, SendLevels::kReverb,
        SendLevels::kDelay};
    // The ids run from 109 to 113 in the order of the array above, which is looked up because the
    // constants that index the stored levels need not follow the id order.
    for (std::int32_t k = 0; k < 5; ++k) {
        set(109 + k, f(0.1f * static_cast<float>(k + 1)), 0);
        EXPECT_FLOAT_EQ(g(0).sendLevels.level[order[k]], 0.1f * static_cast<float>(k + 1)) << 109 + k;
    }
}

// The same id can mean different fields at the two levels: 116 is a group's volume or the
// instrument's master volume. Ids that exist at one level only are ignored at the other.
TEST_F(Setter, VolumePanTuneAndPlayingSettings)
{
    set(116, f(0.8f), 0);
    set(116, f(0.6f), -1);
    EXPECT_FLOAT_EQ(g(0).volume, 0.8f);
    EXPECT_FLOAT_EQ(ins->masterVolume, 0.6f);
    set(168, n(-2), -1);
    EXPECT_EQ(ins->transpose, -2);
    set(168, f(1.0f), -1); // the low byte of the float's bits
    // 1.0f has the bits 0x3F800000, whose low byte is 0, so the transpose goes from -2 to 0 and
    // not to 1.
    EXPECT_EQ(ins->transpose, 0);
    set(169, n(200), -1);
    // 200 lies above the highest MIDI key, 127, and is stored all the same: the setter does not
    // check the key range.
    EXPECT_EQ(ins->lowKey, 200);
    set(169, n(5), 0); // no group case
    EXPECT_EQ(ins->lowKey, 200);
    set(175, n(7), 0);
    set(172, n(-1), 0);
    EXPECT_EQ(g(0).rlsTrigCounter, 7);
    // The negative channel survives the conversion with its sign.
    EXPECT_EQ(g(0).midiChannel, -1);
    set(173, n(0), -1); // no instrument case
    EXPECT_EQ(g(0).keyTracking, 1);
}

// Covers modulator values whose storage depends on something else in the slot: the envelope's type
// and sync, the LFO's waveform, and the target of the route.
TEST_F(Setter, EnvelopeLfoAndIntensityValues)
{
    selectOnly({0});
    engine.setSongTempo(120.0f);
    InternalModulatorSlot& m = g(0).intMods[0];
    m.kind = kModEnvelope;
    m.envelope.type = kEnvelopeAhdsr;
    m.envelope.attackSync.synced = 1;
    set(123, f(500.0f), 0, 0);
    // A synced attack is stored in note values: 500 ms at 120 BPM is one beat.
    EXPECT_FLOAT_EQ(m.envelope.attack, 1.0f);
    const float breakBefore = m.envelope.breakLevel;
    set(131, f(0.5f), 0, 0); // dbd only
    EXPECT_FLOAT_EQ(m.envelope.breakLevel, breakBefore);

    lfo(g(0), 1, 0);
    const float sineBefore = g(0).intMods[1].levelSine;
    set(139, f(0.4f), 0, 1); // sine: no levels
    // A sine uses no mix levels, so the write is dropped; with waveform 5 set below, the same call
    // is stored.
    EXPECT_FLOAT_EQ(g(0).intMods[1].levelSine, sineBefore);
    g(0).intMods[1].waveform = 5;
    set(139, f(0.4f), 0, 1);
    EXPECT_FLOAT_EQ(g(0).intMods[1].levelSine, 0.4f);

    // Intensity: route selector and the twelfth snap.
    ModulationRouting& r = g(0).intMods[1].routing;
    // Two routes that differ only in target: formant shift snaps its intensity to twelfths, pitch
    // takes it as given.
    r.entries[2] = {kTargetFormantShift, -1, 0.0f};
    r.entries[3] = {kTargetPitch, -1, 0.0f};
    // Selector 2 snaps because of its target: 0.49 x 12 = 5.88, rounded to 6, gives 0.5, and 0.04
    // x 12 = 0.48 gives 0. Selector 19 is route 3 (19 - 16) with the snap forced, so -0.55 x 12 =
    // -6.6 becomes -7 twelfths. -1 and 40 name no route and fall back to route 0, and 40 still
    // snaps.
    const struct {
        std::int32_t selector;
        float value;
        int route;
        float stored;
    } cases[] = {{2, 0.49f, 2, 0.5f}, {2, -0.49f, 2, -0.5f}, {2, 0.04f, 2, 0.0f}, {3, 0.49f, 3, 0.49f},
        {19, 0.49f, 3, 0.5f}, {19, -0.55f, 3, -7.0f * (1.0f / 12.0f)}, {-1, 0.3f, 0, 0.3f},
        {40, 0.3f, 0, 4.0f * (1.0f / 12.0f)}};
    for (const auto& c : cases) {
        set(152, f(c.value), 0, 1, c.selector);
        EXPECT_FLOAT_EQ(r.entries[c.route].intensity, c.stored) << c.selector << " " << c.value;
    }
}

// Choosing a source also switches the slot on or off, and the first edit of a point turns the
// mapping table from an unused default into a filled one.
TEST_F(Setter, ExternalSlotSourceAndTable)
{
    selectOnly({0});
    ExternalModulationSlot& x = g(0).extMods[2];
    // The source keeps the low byte but the active state looks at the whole word: 256 stores
    // source 0 and still leaves the slot active.
    const struct {
        std::int32_t value;
        std::uint8_t source, active;
    } sources[] = {{4, 4, 1}, {0, 0, 0}, {256, 0, 1}};
    for (const auto& c : sources) {
        set(267, n(c.value), 0, 2);
        EXPECT_EQ(x.source, c.source) << c.value;
        EXPECT_EQ(x.state, c.active) << c.value;
    }
    x.source = kSourceVelocity;
    set(269, f(0.7f), 0, 2, 10);
    EXPECT_EQ(x.tableReady, 1);
    // The rest of the table was filled with a straight ramp, point i at i / 128, before point 10
    // received its own value.
    EXPECT_FLOAT_EQ(x.mappingTable[5], 5.0f / 128.0f);
    EXPECT_FLOAT_EQ(x.mappingTable[10], 0.7f);
    // The mask marks the fixed points, 32 to a word. Besides the edited point 10, the first point
    // is marked from the start.
    EXPECT_EQ(x.setEntryMask[0], (1u << 0) | (1u << 10));

    ExternalModulationSlot& y = g(0).extMods[3];
    y.source = kSourcePitchBend;
    set(270, n(0), 0, 3, 0);
    // Pitch bend runs both ways, so its ramp begins at -1 and not at 0.
    EXPECT_FLOAT_EQ(y.mappingTable[0], -1.0f);
    EXPECT_EQ(y.setEntryMask[0], 0u);
    // Bit 31 of word 3 is point 3 x 32 + 31 = 127, the last one, which is still marked after point
    // 0 has been released.
    EXPECT_EQ(y.setEntryMask[3], 1u << 31);
}

// The criteria form a list without gaps: taking one out moves the later ones up, and the edits
// that follow must use the new positions.
TEST_F(Setter, StartCriteriaCompactAndStore)
{
    selectOnly({0});
    GroupStartCriterion* c = g(0).startCriteria;
    for (int i = 0; i < 4; ++i) {
        c[i].mode = GroupStartCriterion::kOnKey;
        // The keys 0, 10, 20 and 30 tell the four criteria apart after the move.
        c[i].key_min = 10 * i;
    }
    set(199, n(0), 0, 0, 1);
    // Mode 0 removed criterion 1, so the one with key 20 now stands in its place, 30 follows and
    // the last place is empty.
    EXPECT_EQ(c[1].key_min, 20);
    EXPECT_EQ(c[2].key_min, 30);
    EXPECT_EQ(c[3].mode, 0);
    set(205, n(3), 0, 0, 0); // not round robin: dropped
    EXPECT_EQ(c[0].cycleClass, 0);
    // The same value is accepted once the criterion's mode uses it, so the mode has to be set
    // before its details.
    c[0].mode = GroupStartCriterion::kRoundRobin;
    set(205, n(3), 0, 0, 0);
    EXPECT_EQ(c[0].cycleClass, 3);
    set(208, n(0x301), 0, 0, 2);
    // 0x301 has 1 in its low byte, which is the part a flag takes.
    EXPECT_EQ(c[2].sequencerOnly, 1);
    // The note handler's index follows: the call's bracket rebuilt it.
    EXPECT_EQ(engine.suspendDepth(), 0);
    EXPECT_FALSE(engine.processingSuspended());
}

TEST_F(Setter, RoutingSwitchesAndNoteValues)
{
    selectOnly({0, 1});
    engine.setSongTempo(120.0f);
    lfo(g(0), 0, 0);
    lfo(g(1), 0, 0);
    set(245, n(kTargetGrainSpeed), 1, 0, 20); // no grains in mode 0
    // The group's mode plays no grains, so this target is refused and the route keeps its old one.
    EXPECT_EQ(g(1).intMods[0].routing.entries[0].target, kTargetPitch);
    // Target and counter are written by hand and must agree: one route to the delay send, one
    // counted.
    g(0).intMods[0].routing.entries[0].target = kTargetSendLevelDelay;
    g(0).sendModulationCount[SendLevels::kDelay] = 1;
    set(245, n(kTargetVolume), 0, 0, 0);
    // Moving the route away from the send takes it out of the count, 1 to 0. The setter has to
    // keep this counter in step with the routes.
    EXPECT_EQ(g(0).sendModulationCount[SendLevels::kDelay], 0);

    // targetModIdx needs a slot in use that routes somewhere.
    set(246, n(3), 0, 0, 0);
    // Slot 3 is still empty, so the route does not point to it and stays at -1; the same call
    // works once the slot holds an LFO with a route.
    EXPECT_EQ(g(0).intMods[0].routing.entries[0].targetModIdx, -1);
    lfo(g(0), 3, 0, kTargetVolume);
    set(246, n(3), 0, 0, 0);
    EXPECT_EQ(g(0).intMods[0].routing.entries[0].targetModIdx, 3);

    // Decay 500 ms, then 1/4 beat at 120: 4 note values; back: 500 ms.
    InternalModulatorSlot& env = g(0).intMods[5];
    env.kind = kModEnvelope;
    env.envelope.decay = 500.0f;
    selectOnly({0});
    set(253, n(9), 0, 5);
    EXPECT_EQ(env.envelope.decaySync.synced, 1);
    EXPECT_FLOAT_EQ(env.envelope.decay, 4.0f);
    set(253, n(0), 0, 5);
    // 4 note values of 125 ms are 500 ms again.
    EXPECT_FLOAT_EQ(env.envelope.decay, 500.0f);

    // Step values only where the step count matches the given group's.
    selectOnly({0, 1, 2});
    for (int i = 0; i < 3; ++i) {
        g(i).intMods[6].kind = kModArpeggiator;
        // Group 1 has 8 steps and the others 16. Step 5 exists in all three, so it is the
        // differing count that keeps group 1 out and not the index.
        g(i).intMods[6].numSteps = i == 1 ? 8 : 16;
        g(i).intMods[6].routing.clear();
    }
    const float stepBefore = g(1).intMods[6].steps[5];
    set(261, f(0.75f), 0, 6, 5);
    EXPECT_FLOAT_EQ(g(0).intMods[6].steps[5], 0.75f);
    EXPECT_FLOAT_EQ(g(2).intMods[6].steps[5], 0.75f);
    EXPECT_FLOAT_EQ(g(1).intMods[6].steps[5], stepBefore);
}

// ---------------------------------------------------------------------------
// The suspend bracket

TEST_F(Setter, StructuralChangesInThreeGroupsShareOneBracket)
{
    selectOnly({0, 1, 2});
    for (int i = 0; i < 3; ++i)
        lfo(g(i), 0, 0);
    // The modulator objects are built beforehand, so that the counted calls below contain nothing
    // but the change under test.
    for (int i = 0; i < 3; ++i) {
        bool changed = false;
        g(i).updateModulator(0, changed);
    }
    const std::uint32_t before = engine.parameterSuspensions();
    set(251, n(2), 0, 0);
    // The counter goes up by one for the call, not by one for each of the three groups: processing
    // stops once for the whole edit.
    EXPECT_EQ(engine.parameterSuspensions(), before + 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(g(i).intMods[0].waveform, 2) << i;
    set(251, n(2), 0, 0); // unchanged: no bracket
    EXPECT_EQ(engine.parameterSuspensions(), before + 1);

    // A filter class change in three groups: one bracket; values alone: none.
    set(184, n(7), 0);
    // The groups had no filter object before, so choosing a type has to build one in each, again
    // within one bracket.
    EXPECT_EQ(engine.parameterSuspensions(), before + 2);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(g(i).filterObject(), nullptr) << i;
    set(2, f(0.5f), 0);
    set(3, f(0.5f), 0);
    // Cutoff and resonance are plain values written into the records while processing goes on, so
    // they cost no interruption.
    EXPECT_EQ(engine.parameterSuspensions(), before + 2);
    EXPECT_EQ(engine.suspendDepth(), 0);
    EXPECT_FALSE(engine.processingSuspended());
}

// An interruption is due only where turning retrigger off needs a buffer that does not exist yet.
// The glide is the counterpart: a modulator object that needs no such buffer.
TEST_F(Setter, RetriggerBracketsOnlyWhenARecordBufferIsMade)
{
    selectOnly({0});
    lfo(g(0), 0, 4); // random LFO
    g(0).intMods[1].kind = kModGlide; // records no curve
    g(0).intMods[1].routing.clear();
    g(0).intMods[1].routing.entries[0] = {kTargetPitch, -1, 0.5f};
    for (std::int32_t slot : {0, 1}) {
        // Both objects are built as retriggered, which leaves them without a buffer; the rows
        // below rely on that starting point.
        g(0).intMods[slot].retrigger = 1;
        bool changed = false;
        g(0).updateModulator(slot, changed);
        ASSERT_NE(g(0).modulatorAt(slot), nullptr);
        ASSERT_FALSE(g(0).modulatorAt(slot)->sharedBuffer.isAllocated());
    }
    // The rows build on one another, since neither the objects nor the buffer are reset between
    // them. Changing their order changes what is expected.
    const struct {
        std::int32_t slot, value;
        bool brackets, buffer;
    } cases[] = {
        {0, 1, false, false}, // stays retriggered: nothing to allocate
        {0, 0, true, true}, // free-running without a buffer: allocate inside the bracket
        {0, 0, false, true}, // the buffer is there already
        {0, 1, false, true}, // back to retriggered: the buffer stays, no bracket
        {1, 0, false, false}, // glide: free-running needs no buffer
    };
    for (const auto& c : cases) {
        const std::uint32_t before = engine.parameterSuspensions();
        set(248, n(c.value), 0, c.slot);
        EXPECT_EQ(engine.parameterSuspensions(), before + (c.brackets ? 1u : 0u)) << c.slot << " " << c.value;
        EXPECT_EQ(g(0).intMods[c.slot].retrigger, c.value);
        EXPECT_EQ(g(0).modulatorAt(c.slot)->sharedBuffer.isAllocated(), c.buffer) << c.slot << " " << c.value;
        EXPECT_EQ(engine.suspendDepth(), 0);
    }
}

// Lets the observer throw on the second of three groups, in the middle of the walk, to show that
// suspension and progress window are undone on the way out of the exception as well.
TEST_F(Setter, AFailingCaseLeavesTheBracketBalancedAndTheWindowClosed)
{
    selectOnly({0, 1, 2});
    for (int i = 0; i < 3; ++i)
        lfo(g(i), 0, 0);
    // 251 changes a waveform and 189 the playback mode; the latter also opens the analysis window,
    // so the two ids leave through different clean-up.
    for (std::int32_t id : {251, 189}) {
        Visits visits;
        visits.throwAt = 2;
        engine.setParameterVisitObserver(&Visits::record, &visits);
        const ParameterWord value = id == 251 ? n(3) : n(kModeToneMachine);
        EXPECT_THROW(engine.setParameter(0, id, value, 0, 0, 0), std::bad_alloc) << id;
        EXPECT_EQ(engine.suspendDepth(), 0) << id;
        EXPECT_FALSE(engine.processingSuspended()) << id;
        // The instrument has a suspension state of its own besides the engine's depth, and both
        // must be back at 0.
        EXPECT_EQ(ins->suspended.load(), 0) << id;
        EXPECT_EQ(ProgressWindow::openCount(), 0) << id;
    }
    // The observer still points to the last loop's object, which no longer exists, so it has to go
    // before the next edit visits a group.
    engine.setParameterVisitObserver(nullptr, nullptr);
    // The engine takes the next edit as usual.
    set(116, f(0.2f), 0);
    EXPECT_FLOAT_EQ(g(0).volume, 0.2f);
}

TEST_F(Setter, PlaybackModeSwitchOpensTheAnalysisWindowForTheCall)
{
    make(5);
    // Five groups with the even ones selected lets the loop below tell them apart by i % 2.
    selectOnly({0, 2, 4});
    // Notes how many progress windows are open during a visit, which cannot be seen from outside
    // once the call has returned. The initial -1 would show that no visit took place.
    struct Seen {
        int windows = -1;
        static void record(void* context, std::int32_t, std::int32_t)
        {
            static_cast<Seen*>(context)->windows = ProgressWindow::openCount();
        }
    } seen;
    engine.setParameterVisitObserver(&Seen::record, &seen);
    set(189, n(kModeToneMachine), 0);
    // One window stood open during the walk and none is left after it.
    EXPECT_EQ(seen.windows, 1);
    EXPECT_EQ(ProgressWindow::openCount(), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(g(i).playback.playbackMode, i % 2 == 0 ? kModeToneMachine : kModeSampler) << i;
        // The group's engine, which the voices copy, follows the mode.
        const PlaybackEngine* e = g(i).playbackEngine();
        // A group in sampler mode has no playback engine at all, hence the null check before
        // reading its class.
        EXPECT_EQ(e ? e->moduleClass : 0, i % 2 == 0 ? kEngineToneMachine : 0) << i;
    }
    set(189, n(kModeSampler), 0);
    // Going back to the sampler needs no analysis, so the visits saw no window.
    EXPECT_EQ(seen.windows, 0);
    EXPECT_EQ(g(0).playbackEngine(), nullptr);
    set(189, n(kModeToneMachine), -1); // no instrument case, no window
    EXPECT_EQ(g(0).playback.playbackMode, kModeSampler);
    engine.setParameterVisitObserver(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Read-back

TEST_F(Setter, SetterValuesReadBack)
{
    // Filter type, playback mode, effects and slots are chosen so that every id in the lists below
    // has something to read. An id whose type or mode is missing would not give back its value.
    selectOnly({0});
    g(0).inserts.filter.type = 15;
    g(0).playback.playbackMode = kModeSliceMachine;
    for (auto* e : {&g(0).inserts.distortion.executionOrder, &g(0).inserts.loFi.executionOrder,
             &g(0).inserts.compressor.executionOrder, &g(0).inserts.inverter.executionOrder})
        *e = 1;
    lfo(g(0), 0, 5);
    g(0).extMods[0].state = 1;
    g(0).extMods[0].source = kSourceMidiCC;
    const struct {
        std::int32_t id;
        ParameterWord value;
        std::int32_t mod, second;
    } floats[] = {{2, f(0.25f), 0, 0}, {3, f(0.5f), 0, 0}, {7, f(0.1f), 0, 0}, {15, f(0.6f), 0, 0},
        {34, f(4.0f), 0, 0}, {40, f(0.3f), 0, 0}, {45, f(8.0f), 0, 0}, {47, f(0.2f), 0, 0},
        {63, f(5.0f), 0, 0}, {56, f(0.9f), 0, 0}, {109, f(0.4f), 0, 0}, {116, f(0.7f), 0, 0},
        {118, f(1.5f), 0, 0}, {138, f(20.0f), 0, 0}, {141, f(0.3f), 0, 0}, {152, f(0.6f), 0, 0},
        {153, f(3.0f), 0, 0}, {154, f(0.4f), 0, 0}, {158, f(0.2f), 0, 0}, {273, f(12.0f), 0, 0}};
    for (const auto& c : floats) {
        set(c.id, c.value, 0, c.mod, c.second);
        EXPECT_FLOAT_EQ(raw(c.id, 0, c.mod, c.second), c.value.asFloat()) << c.id;
    }
    const struct {
        std::int32_t id, value, sub;
    } ints[] = {{166, 1, 0}, {171, 12, 0}, {172, -1, 0}, {175, 3, 0}, {186, 2, 0}, {190, 0, 0}, {192, 1, 0},
        {195, 64, 0}, {199, 2, 0}, {201, 90, 0}, {209, 2, 0}, {216, 1, 0}, {224, 3, 0}, {226, 1, 0},
        {244, 1, 0}, {247, 7, 0}, {251, 5, 0}, {267, 4, 0}, {268, 74, 0}, {274, 1, 0}, {275, 1, 0}};
    // The rows share one group and nothing is reset between them, so each one sees what the rows
    // before it stored.
    for (const auto& c : ints) {
        set(c.id, n(c.value), 0, 0, c.sub);
        const std::int32_t got = rawInt(c.id, 0, 0, c.sub);
        EXPECT_EQ(got, c.value) << c.id;
        // Settings answer the same whatever the mode.
        EXPECT_EQ(engine.getParameter(0, c.id, kReadText, 0, 0, c.sub).word.asInt(), got) << c.id;
    }
    // Instrument level.
    set(117, f(0.2f), -1);
    set(168, n(-3), -1);
    EXPECT_FLOAT_EQ(raw(117, -1), 0.2f);
    EXPECT_EQ(rawInt(168, -1), -3);
    // 72 belongs to the instrument's chorus, so asking a group for it yields 0 rather than an
    // error.
    EXPECT_EQ(rawInt(72, 0), 0); // a send id at group level answers nothing

    // Texts of the constant and number kinds.
    set(45, f(0.5f), 0);
    // A bit depth this small counts as switched off: it is reported as 15.1, just above the
    // largest usable depth of 15, and as the text off.
    EXPECT_FLOAT_EQ(raw(45), 15.1f);
    EXPECT_STREQ(engine.getParameter(0, 45, kReadText, 0, 0, 0).text, "off");
    set(152, f(0.5f), 0, 0, 0); // route 0, target pitch: intensity x 12
    // 0.5 x 12 = 6: for pitch the text shows semitones instead of the stored fraction.
    EXPECT_STREQ(engine.getParameter(0, 152, kReadText, 0, 0, 20).text, "  6.0");
    set(66, f(0.25f), 0);
    // The stored 0.25 is shown as its reciprocal, 1 / 0.25 = 4.
    EXPECT_STREQ(engine.getParameter(0, 66, kReadText, 0, 0, 0).text, "  4.0");
    // The ids moved up by 278 are for writing; the read-back answers them with an empty word.
    EXPECT_EQ(engine.getParameter(0, 280, kReadRaw, 0, 0, 0).word.bits, 0u);
    // Defaults of the automatable parameters.
    EXPECT_EQ(engine.automatableParameterValue(0), 0.0f);
    // Ids 0 and 164 stand for no automatable parameter and give 0, while a real one gives the
    // default position of its curve.
    EXPECT_EQ(engine.automatableParameterValue(164), 0.0f);
    EXPECT_FLOAT_EQ(engine.automatableParameterValue(2), engine.parameterCurves().defaultControl(2));
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

// An id raised by 278 takes a control position from 0 to 1 and has the curve of the base id turn
// it into the stored unit: 280 - 278 = 2, the cutoff.
TEST_F(Setter, NormalisedIdsGoThroughTheParameterCurve)
{
    selectOnly({0});
    g(0).inserts.filter.type = 3;
    const float expected = engine.parameterCurves().fromControl(2, 0.5f);
    set(280, f(0.5f), 0);
    EXPECT_FLOAT_EQ(g(0).inserts.filter.cutoff, expected);
    EXPECT_FLOAT_EQ(engine.parameterCurves().curve(2)->control, 0.5f);
    // Read back: the raw value, its control position and the curve's text.
    EXPECT_FLOAT_EQ(raw(2), expected);
    // The conversion back from the stored value has to meet the position it came from, within
    // rounding.
    EXPECT_NEAR(engine.getParameter(0, 2, kReadControl, 0, 0, 0).word.asFloat(), 0.5f, 1e-6f);
    const ParameterReading text = engine.getParameter(0, 3, kReadText, 0, 0, 0);
    ASSERT_NE(text.text, nullptr);
    EXPECT_STRNE(text.text, "-");
    // Ids without a curve take the word unchanged (189 + 278).
    set(467, n(kModeStreaming), 0);
    EXPECT_EQ(g(0).playback.playbackMode, kModeStreaming);
}

// Id 277 writes no parameter but hands the value to the automation objects of the parameter named
// by the last argument, here 2. The level decides whose table is searched.
TEST_F(Setter, AutomationValueReachesTheTablesOfTheLevel)
{
    selectOnly({0, 1});
    AutomationObject* groupObject
        = g(1).automation.assign(nullptr, 2, AutomationObject::kMidiController, 0, 1, 0);
    AutomationObject* insObject
        = ins->automation.assign(nullptr, 2, AutomationObject::kMidiController, 0, -1, 0);
    ASSERT_NE(groupObject, nullptr);
    ASSERT_NE(insObject, nullptr);
    set(277, f(0.25f), 1, -1, 2);
    EXPECT_FLOAT_EQ(groupObject->parameterValue.load(), 0.25f);
    // The instrument's object keeps its initial 0.5: a group-level value does not spread to the
    // instrument, nor the other way round below.
    EXPECT_FLOAT_EQ(insObject->parameterValue.load(), 0.5f);
    set(277, f(0.75f), -1, -1, 2);
    EXPECT_FLOAT_EQ(insObject->parameterValue.load(), 0.75f);
    EXPECT_FLOAT_EQ(groupObject->parameterValue.load(), 0.25f);
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

// The change to slice machine is decided for each group by its zones, so one call can be refused
// in group 0 and carried out in group 1.
TEST_F(Setter, SliceMachineNeedsSlicesOrASingleZoneToSlice)
{
    selectOnly({0, 1});
    // Group 0: two zones without slices, so the switch is refused.
    ASSERT_NE(ins->addZone(0), nullptr);
    ASSERT_NE(ins->addZone(0), nullptr);
    // Group 1: one zone without slices: the switch goes through.
    ASSERT_NE(ins->addZone(1), nullptr);
    // A mode that differs from both the default and the requested one, so a refusal can be told
    // from a reset.
    g(0).playback.playbackMode = kModeTimeMachine;
    const std::uint32_t before = engine.parameterSuspensions();
    set(189, n(kModeSliceMachine), 1);
    EXPECT_EQ(g(0).playback.playbackMode, kModeTimeMachine);
    EXPECT_EQ(g(1).playback.playbackMode, kModeSliceMachine);
    EXPECT_EQ(engine.parameterSuspensions(), before + 1) << "one bracket for both groups";

    // Speed on the slice_machine group with its slices played as notes: the
    // slice playback is rebuilt inside a bracket that is closed again.
    g(1).playback.sliceAutoPlay = 0;
    // A scale other than 0 gives the slice playback a length to work with when the speed changes.
    g(1).playback.noteValue_speed.scale = 1.0f;
    set(32, f(2.0f), 1);
    EXPECT_FLOAT_EQ(g(1).playback.speed, 2.0f);
    EXPECT_EQ(engine.suspendDepth(), 0);
    EXPECT_FALSE(engine.processingSuspended());
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

/// A group and an instrument in which every id the read-back answers exists:
/// each filter family's type, effects inserted, sends on, one modulator of
/// each kind in its own slot, an active external slot.
struct RoundTrip : Setter {
    // Internal slots by kind: envelope ahdsr, envelope dbd, glide, multi LFO, follower, step.
    static constexpr std::int32_t kAhdsr = 0, kDbd = 1, kGlide = 2, kLfo = 3, kFollower = 4, kStep = 5;

    // Gives group and instrument the filter type and mode that make the id readable. Id 6 leads to
    // type 15, id 20 to the equaliser 17 and id 2 to type 3; id 34 needs the slice machine and id
    // 36 the second time machine.
    void prepare(std::int32_t id)
    {
        Group& group = g(0);
        group.inserts.filter.type = in(id, 5, 15) ? 15 : in(id, 18, 26) ? 17 : 3;
        ins->inserts.filter.filter.type = group.inserts.filter.type;
        ins->inserts.filter.executionOrder = 1;
        group.playback.playbackMode = in(id, 34, 35) ? kModeSliceMachine
            : id == 36                               ? kModeTimeMachine2
                                                     : kModeToneMachine;
        // Without a scale the speed could not be converted to note values, as the speed test above
        // shows.
        group.playback.noteValue_speed.scale = 1.0f;
    }
    static bool in(std::int32_t id, std::int32_t lo, std::int32_t hi) { return id >= lo && id <= hi; }
    // Finds the slot whose modulator kind uses the id, for example 123 in the AHDSR envelope and
    // 147 in the follower. What is left goes to slot 3, which suits the LFO ids and also the
    // external ones, because SetUp places the external modulation at that same index.
    static std::int32_t slotOf(std::int32_t id)
    {
        if (in(id, 122, 127) || in(id, 252, 255))
            return kAhdsr;
        if (in(id, 130, 132) || id == 256 || id == 257)
            return kDbd;
        if (id == 135 || id == 263 || id == 264)
            return kGlide;
        if (in(id, 146, 149))
            return kFollower;
        if (in(id, 260, 262))
            return kStep;
        return kLfo;
    }
    void SetUp() override
    {
        // The base fixture has to run first: it creates the instrument and groups that the rest of
        // this method fills.
        Setter::SetUp();
        selectOnly({0});
        Group& group = g(0);
        for (auto* e : {&group.inserts.distortion.executionOrder, &group.inserts.loFi.executionOrder,
                 &group.inserts.stereo.executionOrder, &group.inserts.inverter.executionOrder,
                 &group.inserts.shaper.executionOrder, &group.inserts.compressor.executionOrder,
                 &ins->inserts.distortion.executionOrder, &ins->inserts.loFi.executionOrder,
                 &ins->inserts.stereo.executionOrder, &ins->inserts.inverter.executionOrder,
                 &ins->inserts.shaper.executionOrder, &ins->inserts.compressor.executionOrder})
            *e = 1;
        ins->inserts.filter.executionOrder = 1;
        InstrumentSendSettings& s = ins->sendSettings;
        s.chorus.on = s.flanger.on = s.phaser.on = s.reverb.on = s.delay.on = true;
        // The second column has two meanings, the envelope type for envelopes and the waveform for
        // the LFO; for the other kinds it is 0. The row number is the slot and must agree with the
        // constants at the top.
        const std::int32_t kinds[][2] = {{kModEnvelope, kEnvelopeAhdsr}, {kModEnvelope, kEnvelopeDbd},
            {kModGlide, 0}, {kModLfo, 5}, {kModEnvFollow, 0}, {kModArpeggiator, 0}};
        for (std::int32_t i = 0; i < 6; ++i) {
            InternalModulatorSlot& m = group.intMods[i];
            m.kind = kinds[i][0];
            m.envelope.type = kinds[i][1];
            m.waveform = kinds[i][0] == kModLfo ? kinds[i][1] : 0;
            m.routing.clear();
            m.routing.entries[0] = {kTargetVolume, -1, 0.5f};
        }
        // Index 3 is shared on purpose between internal and external slots, which are separate
        // arrays, so slotOf can answer both with one number.
        ExternalModulationSlot& x = group.extMods[kLfo];
        x.state = 1;
        x.source = kSourceMidiCC;
        x.routing.clear();
        x.routing.entries[0] = {kTargetVolume, -1, 0.5f};
    }
};

// Writes the control position 0.3 through the normalised ids and reads it back in all three forms,
// at each level where the parameter exists.
TEST_F(RoundTrip, ContinuousParametersReadBackRawControlAndText)
{
    const std::int32_t ids[] = {2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25,
        26, 30, 31, 32, 33, 34, 35, 36, 40, 41, 42, 45, 46, 47, 48, 49, 52, 53, 56, 59, 60, 63, 64, 65, 66,
        67, 72, 73, 74, 75, 78, 79, 80, 81, 82, 83, 86, 87, 88, 89, 90, 93, 94, 95, 96, 97, 98, 101, 102, 103,
        104, 105, 109, 110, 111, 112, 113, 116, 117, 118, 122, 123, 124, 125, 126, 127, 130, 131, 132, 135,
        138, 139, 140, 141, 142, 143, 146, 147, 148, 149, 152, 153, 154, 158};
    for (std::int32_t id : ids) {
        // Ids 72 to 105 belong to the send effects and exist for the instrument alone. Playback,
        // send levels and modulators exist for groups alone, and the remaining ids are tested at
        // both levels.
        const bool instrumentOnly = in(id, 72, 105);
        const bool groupOnly = in(id, 30, 36) || in(id, 109, 113) || id >= 122;
        for (std::int32_t level : {0, -1}) {
            if ((level < 0 && groupOnly) || (level >= 0 && instrumentOnly))
                continue;
            // Repeated for each pass, because the type and mode one id needs would hide another.
            prepare(id);
            const std::int32_t mod = slotOf(id);
            // The control value 0.3 in the parameter's unit; the setter's own
            // normalised form writes it.
            set(id + 278, f(0.3f), level, mod, 0);
            const ParameterReading rawValue = engine.getParameter(0, id, kReadRaw, mod, level, 0);
            const ParameterReading control = engine.getParameter(0, id, kReadControl, mod, level, 0);
            const ParameterReading text = engine.getParameter(0, id, kReadText, mod, level, 0);
            // A parameter the read-back does not recognise answers with zero bits, so any other
            // word shows that it was found.
            EXPECT_NE(rawValue.word.bits, 0u) << "id " << id << " level " << level;
            // An id without a curve has no control position to compare, so only its value and text
            // are checked.
            if (engine.parameterCurves().curve(id)) {
                EXPECT_NEAR(control.word.asFloat(), 0.3f, 2e-3f) << "id " << id << " level " << level;
            }
            EXPECT_NE(text.text, nullptr) << "id " << id << " level " << level;
        }
    }
}

// Settings are whole numbers without a curve, so the three reading modes must return the same
// integer.
TEST_F(RoundTrip, SettingsReadBackWhateverTheMode)
{
    // Criterion 1 is put in round robin first, as the cycle class is dropped in any other mode.
    g(0).startCriteria[1].mode = GroupStartCriterion::kRoundRobin;
    // The rows run from top to bottom on the same instrument and leave their values behind, so a
    // new row must fit the state the earlier ones created.
    const struct {
        std::int32_t id, level, value, sub;
    } cases[] = {
        {166, 0, 1, 0},
        {167, 0, 3, 0},
        {167, -1, -2, 0},
        {168, -1, -5, 0},
        {169, -1, 12, 0},
        {170, -1, 99, 0},
        {171, 0, 9, 0},
        {172, 0, 4, 0},
        {172, -1, 6, 0},
        {173, 0, 0, 0},
        {174, 0, 1, 0},
        {175, 0, 8, 0},
        {176, 0, 0, 0},
        {184, 0, 7, 0},
        {184, -1, 6, 0},
        {185, 0, 1, 0},
        {185, -1, 1, 0},
        {186, 0, 2, 0},
        {189, 0, kModeTimeMachine2, 0},
        {190, 0, 0, 0},
        {191, 0, 1, 0},
        {192, 0, 0, 0},
        {193, 0, 9, 0},
        {194, 0, 0, 0},
        {195, 0, 32, 0},
        {196, 0, 1, 0},
        {200, 0, 40, 1},
        {201, 0, 80, 1},
        {202, 0, 7, 1},
        {203, 0, 10, 1},
        {204, 0, 90, 1},
        {205, 0, 2, 1},
        {206, 0, 3, 1},
        {207, 0, 4, 1},
        {208, 0, 1, 1},
        {209, 0, 2, 1},
        {199, 0, 1, 0},
        {212, 0, 1, 0},
        {213, 0, 2, 0},
        {214, -1, 1, 0},
        {215, -1, 3, 0},
        {216, 0, 1, 0},
        {217, 0, 1, 0},
        {218, 0, 4, 0},
        {219, -1, 1, 0},
        {220, -1, 5, 0},
        {221, 0, 1, 0},
        {222, 0, 1, 0},
        {223, 0, 1, 0},
        {224, 0, 6, 0},
        {225, -1, 1, 0},
        {226, -1, 1, 0},
        {227, 0, 1, 0},
        {228, 0, 7, 0},
        {231, -1, 1, 0},
        {232, -1, 1, 0},
        {233, -1, 1, 0},
        {234, -1, 1, 0},
        {235, -1, 1, 0},
        {236, -1, 3, 0},
        {237, -1, 11, 0},
        {238, -1, 5, 0},
        {239, -1, 9, 0},
        {244, 0, 1, 0},
        {245, 0, 2, 4},
        {246, 0, kAhdsr, 0},
        {247, 0, 7, 0},
        {248, 0, 1, 0},
        {250, 0, 10, 0},
        {251, 0, 5, 0},
        {252, 0, 5, 0},
        {253, 0, 9, 0},
        {254, 0, 3, 0},
        {255, 0, 15, 0},
        {256, 0, 2, 0},
        {257, 0, 4, 0},
        {260, 0, 1, 0},
        {262, 0, 12, 0},
        {263, 0, 1, 0},
        {264, 0, 6, 0},
        {267, 0, 4, 0},
        {268, 0, 74, 0},
        {271, 0, 2, 3},
        {272, 0, kLfo, 0},
        {274, 0, 1, 0},
        {275, 0, 1, 0},
    };
    for (const auto& c : cases) {
        // Only ids 242 to 275 concern a modulator slot; the others are given 0.
        const std::int32_t mod = in(c.id, 242, 275) ? slotOf(c.id) : 0;
        set(c.id, n(c.value), c.level, mod, c.sub);
        for (std::int32_t mode : {kReadRaw, kReadControl, kReadText})
            EXPECT_EQ(engine.getParameter(0, c.id, mode, mod, c.level, c.sub).word.asInt(), c.value)
                << "id " << c.id << " level " << c.level << " mode " << mode;
    }
    // Floats among the settings: a step, a table point, a delay.
    set(261, f(0.625f), 0, kStep, 7);
    set(269, f(0.125f), 0, kLfo, 64);
    set(273, f(40.0f), 0, kLfo, 0);
    // The step goes to the arpeggiator's slot, the table point and the delay to the external slot,
    // and each is read from the slot it was written to.
    EXPECT_FLOAT_EQ(raw(261, 0, kStep, 7), 0.625f);
    EXPECT_FLOAT_EQ(raw(269, 0, kLfo, 64), 0.125f);
    EXPECT_FLOAT_EQ(raw(273, 0, kLfo, 0), 40.0f);
}

} // namespace
} // namespace zorvik
