// SoundFont 2 presets imported: generators of both levels, the groups and
// zones they make, stereo pairs, merging, and the files and locations that
// import nothing. The importer is called as the file loader calls it; the
// loader's own conversion afterwards is the patch files' concern.
#include "tests/Engine/Import/importers/ImportTestFixture.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace zorvik {
namespace {

using test::Sf2Builder;
using test::Sf2Gen;
using test::Sf2ZoneGens;

enum Gen : std::uint16_t {
    kEndOffset = 1,
    kModLfoToPitch = 5,
    kVibLfoToPitch = 6,
    kModEnvToPitch = 7,
    kModEnvToFilter = 11,
    kDelayModLfo = 21,
    kDelayVibLfo = 23,
    kSustainModEnv = 29,
    kAttackVolEnv = 34,
    kInstrument = 41,
    kKeyRange = 43,
    kVelRange = 44,
    kInitialAttenuation = 48,
    kFineTune = 52,
    kSampleId = 53,
    kSampleModes = 54,
    kScaleTuning = 56,
    kOverridingRootKey = 58,
};

/// Four samples of 2000 points: a mono sine, a linked left/right pair and
/// a mono sine whose header gives root key 255.
Sf2Builder bank()
{
    Sf2Builder b;
    b.points = test::sinePoints(8000, 100.0);
    b.samples = {
        {"Sine", 0, 2000, 100, 1900, 44100, 60, 0, 0, 1},
        {"Left", 2000, 4000, 2100, 3900, 44100, 60, 0, 2, 4},
        {"Right", 4000, 6000, 4100, 5900, 44100, 60, 0, 1, 2},
        {"Root255", 6000, 8000, 6100, 7900, 44100, 255, 0, 0, 1},
    };
    return b;
}

class Sf2Import : public test::ImportEngine {
protected:
    /// One preset "P" whose zone names instrument 0 with the given zones.
    std::int32_t importPreset(
        const Sf2ZoneGens& presetGens, const std::vector<Sf2ZoneGens>& instrumentZones, std::int32_t slot = 0)
    {
        Sf2Builder b = bank();
        b.presets = {"P"};
        Sf2ZoneGens pz = presetGens;
        pz.push_back({kInstrument, 0});
        b.presetZones = {{pz}};
        b.instruments = {{"Inst", instrumentZones}};
        const patchtest::fs::path file = dir / ("bank" + std::to_string(++m_files) + ".sf2");
        write(file, b.build());
        return importSf2IntoSlot(*engine, sf2, slot, presetLocation(file, "P"));
    }
    Instrument& ins(std::int32_t slot = 0) { return *engine->multi().instrument(slot); }

    int m_files = 0;
};

TEST_F(Sf2Import, OnePresetBecomesAPlayableInstrument)
{
    ASSERT_EQ(importPreset({}, {{{kSampleId, 0}, {kSampleModes, 1}}}), 0);
    Instrument& i = ins();
    EXPECT_EQ(i.name, "P");
    ASSERT_EQ(i.groupCount(), 1);
    ASSERT_EQ(i.zoneCount(), 1);
    const Group& g = *i.group(0);
    EXPECT_EQ(g.name, "SF2 imported (Inst)");
    EXPECT_EQ(g.extMods[0].state, 1);
    EXPECT_EQ(g.extMods[0].source, kSourceVelocity);
    EXPECT_EQ(g.extMods[2].source, kSourcePitchBend);
    EXPECT_FLOAT_EQ(g.extMods[2].routing.entries[0].intensity, 1.0f / 12.0f);
    EXPECT_EQ(g.intMods[0].kind, kModEnvelope);
    EXPECT_NE(g.externalState(0), nullptr); // the importer's slots are built
    const Zone& z = *i.zone(0);
    EXPECT_TRUE(z.isReady());
    EXPECT_EQ(z.rootKey, 60);
    EXPECT_EQ(z.lowKey, 0);
    EXPECT_EQ(z.highKey, 127); // a zone without key range reaches the top key
    EXPECT_EQ(z.loops[0].mode, kLoopUntilEnd);
    EXPECT_EQ(z.loops[0].loopStart, 100);
    EXPECT_EQ(z.loops[0].loopLength, 1800);
    EXPECT_EQ(z.frames(), 2000);
}

TEST_F(Sf2Import, GeneratorsOfBothLevels)
{
    struct Case {
        const char* what;
        Sf2ZoneGens preset;
        Sf2ZoneGens zone; // the sample generator is added
        std::function<void(const Instrument&)> check;
    };
    const auto zone = [](const Instrument& i) -> const Zone& { return *i.zone(0); };
    const auto group = [](const Instrument& i) -> const Group& { return *i.group(0); };
    const Case cases[] = {
        {"preset key range limits the zone", {Sf2Gen::range(kKeyRange, 60, 72)}, {},
            [&](const Instrument& i) {
                EXPECT_EQ(zone(i).lowKey, 60);
                EXPECT_EQ(zone(i).highKey, 72);
            }},
        {"reversed ranges are put in order", {},
            {Sf2Gen::range(kKeyRange, 90, 30), Sf2Gen::range(kVelRange, 100, 20)},
            [&](const Instrument& i) {
                EXPECT_EQ(zone(i).lowKey, 30);
                EXPECT_EQ(zone(i).highKey, 90);
                EXPECT_EQ(zone(i).lowVelocity, 20);
                EXPECT_EQ(zone(i).highVelocity, 100);
            }},
        {"fine tune twice multiplies twice", {}, {{kFineTune, 50}, {kFineTune, 50}},
            [&](const Instrument& i) { EXPECT_NEAR(zone(i).zoneTune, std::exp2(100.0 / 1200.0), 1e-6); }},
        {"attenuation changes nothing", {{kInitialAttenuation, 200}}, {{kInitialAttenuation, 300}},
            [&](const Instrument& i) {
                EXPECT_FLOAT_EQ(zone(i).zoneVolume, 1.0f);
                EXPECT_EQ(group(i).inserts.filter.type, 0);
            }},
        {"scale tuning below 50 stops key tracking", {}, {{kScaleTuning, 49}},
            [&](const Instrument& i) { EXPECT_EQ(group(i).keyTracking, 0); }},
        {"scale tuning 50 keeps it", {}, {{kScaleTuning, 50}},
            [&](const Instrument& i) { EXPECT_EQ(group(i).keyTracking, 1); }},
        {"overriding root key", {}, {{kOverridingRootKey, 72}},
            [&](const Instrument& i) { EXPECT_EQ(zone(i).rootKey, 72); }},
        {"volume attack of 10 ms wants the filter", {}, {{kAttackVolEnv, -7973}},
            [&](const Instrument& i) {
                EXPECT_EQ(group(i).inserts.filter.type, 3);
                EXPECT_EQ(group(i).extMods[1].state, 1);
                EXPECT_EQ(group(i).extMods[1].routing.entries[0].target, kTargetFilterCutoff);
                EXPECT_NEAR(group(i).intMods[0].envelope.attack, 10.0f, 0.01f);
            }},
        {"volume attack of 5 ms does not", {}, {{kAttackVolEnv, -9172}},
            [&](const Instrument& i) {
                EXPECT_EQ(group(i).inserts.filter.type, 0);
                EXPECT_EQ(group(i).extMods[1].state, 0);
            }},
        {"envelope depth of exactly 0.05 makes no slot", {}, {{kModEnvToFilter, 600}},
            [&](const Instrument& i) { EXPECT_EQ(group(i).intMods[1].kind, kModEmpty); }},
        {"envelope depth of 0.06 does", {}, {{kModEnvToFilter, 720}},
            [&](const Instrument& i) {
                EXPECT_EQ(group(i).intMods[1].kind, kModEnvelope);
                EXPECT_NEAR(group(i).intMods[1].routing.entries[0].intensity, 0.06f, 1e-6);
                EXPECT_EQ(group(i).inserts.filter.type, 3);
            }},
        {"end offset shortens", {}, {{kEndOffset, -100}},
            [&](const Instrument& i) { EXPECT_EQ(zone(i).sampleEnd, -100); }},
        {"end offset beyond the sample stops at its end", {}, {{kEndOffset, 100}},
            [&](const Instrument& i) { EXPECT_EQ(zone(i).sampleEnd, 0); }},
        {"modulation LFO delay from its own generator", {}, {{kModLfoToPitch, 600}, {kDelayModLfo, 0}},
            [&](const Instrument& i) {
                EXPECT_EQ(group(i).intMods[4].kind, kModLfo);
                EXPECT_NEAR(group(i).intMods[4].delay, 1000.0f, 0.01f);
            }},
        {"vibrato delay from its own generator", {}, {{kVibLfoToPitch, 600}, {kDelayVibLfo, 1200}},
            [&](const Instrument& i) {
                EXPECT_EQ(group(i).intMods[6].kind, kModLfo);
                EXPECT_NEAR(group(i).intMods[6].delay, 2000.0f, 0.01f);
            }},
        {"modulation sustain is a decrease in 0.1 %", {}, {{kModEnvToPitch, 600}, {kSustainModEnv, 500}},
            [&](const Instrument& i) {
                EXPECT_EQ(group(i).intMods[2].kind, kModEnvelope);
                EXPECT_NEAR(group(i).intMods[2].envelope.sustain, 0.5f, 1e-6);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sf2ZoneGens gens = c.zone;
        gens.push_back({kSampleId, 0});
        ASSERT_EQ(importPreset(c.preset, {gens}), 0);
        ASSERT_EQ(ins().zoneCount(), 1);
        c.check(ins());
    }
}

TEST_F(Sf2Import, ZonesThatCannotPlayAreNotMade)
{
    struct Case {
        const char* what;
        Sf2ZoneGens preset;
        Sf2ZoneGens zone;
    } const cases[] = {
        {"sample index past the list", {}, {{kSampleId, 99}}},
        {"velocity ranges that do not meet", {Sf2Gen::range(kVelRange, 100, 127)},
            {Sf2Gen::range(kVelRange, 0, 50), {kSampleId, 0}}},
        {"key ranges that do not meet", {Sf2Gen::range(kKeyRange, 0, 40)},
            {Sf2Gen::range(kKeyRange, 50, 60), {kSampleId, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(importPreset(c.preset, {c.zone}), 0);
        EXPECT_EQ(ins().zoneCount(), 0);
        ASSERT_EQ(ins().groupCount(), 1);
        EXPECT_EQ(ins().group(0)->name, "SF2 imported <empty>");
    }
}

TEST_F(Sf2Import, RootKey255PlaysAt60AndEqualZonesShareAGroup)
{
    ASSERT_EQ(importPreset({}, {{{kSampleId, 3}}, {Sf2Gen::range(kKeyRange, 0, 59), {kSampleId, 0}}}), 0);
    ASSERT_EQ(ins().zoneCount(), 2);
    EXPECT_EQ(ins().groupCount(), 1);
    EXPECT_EQ(ins().zone(0)->rootKey, 60);
}

TEST_F(Sf2Import, GlobalZonesGiveTheirValuesToTheOthers)
{
    // The instrument's first zone without a sample is its global zone; a
    // later one without a sample changes nothing.
    ASSERT_EQ(importPreset({},
                  {{Sf2Gen::range(kKeyRange, 36, 48)}, {{kSampleId, 0}}, {{kOverridingRootKey, 10}},
                      {{kSampleId, 0}, {kOverridingRootKey, 50}}}),
        0);
    ASSERT_EQ(ins().zoneCount(), 2);
    EXPECT_EQ(ins().zone(0)->lowKey, 36);
    EXPECT_EQ(ins().zone(0)->rootKey, 60);
    EXPECT_EQ(ins().zone(1)->highKey, 48);
    EXPECT_EQ(ins().zone(1)->rootKey, 50);
}

TEST_F(Sf2Import, StereoPairsCombineOnlyWhenAsked)
{
    const std::vector<Sf2ZoneGens> pair = {{{17, -500}, {kSampleId, 1}}, {{17, 500}, {kSampleId, 2}}};
    gProgramSettings.autoCombineImportedSamples = 1;
    ASSERT_EQ(importPreset({}, pair), 0);
    ASSERT_EQ(ins().zoneCount(), 1);
    const Zone& z = *ins().zone(0);
    ASSERT_NE(z.sample, nullptr);
    EXPECT_EQ(z.sample->channels, 2);
    EXPECT_STREQ(z.sample->path.lastItem()->name.c_str(), "Left");
    EXPECT_STREQ(z.sample->path.lastItem()->memberName.c_str(), "Right");

    gProgramSettings.autoCombineImportedSamples = 0;
    ASSERT_EQ(importPreset({}, pair), 0);
    ASSERT_EQ(ins().zoneCount(), 2);
    EXPECT_FLOAT_EQ(ins().zone(0)->zonePan, 0.0f);
    EXPECT_FLOAT_EQ(ins().zone(1)->zonePan, 1.0f);
}

TEST_F(Sf2Import, LocationsThatNameNoPreset)
{
    Sf2Builder b = bank();
    b.presets = {"P", "Twin", "Twin", "Empty", "Last"};
    const Sf2ZoneGens names0 = {{kInstrument, 0}};
    const Sf2ZoneGens names1 = {{kInstrument, 1}};
    b.presetZones = {{names0}, {names0}, {names1}, {}, {names0}};
    b.instruments = {{"One", {{{kSampleId, 0}}}}, {"Two", {{{kSampleId, 3}}, {{kSampleId, 0}}}}};
    write(dir / "names.sf2", b.build());
    // Two presets of one name: the first is imported.
    ASSERT_EQ(importSf2IntoSlot(*engine, sf2, 0, presetLocation(dir / "names.sf2", "Twin")), 0);
    EXPECT_EQ(ins().zoneCount(), 1);

    LocationPath sampleItem;
    sampleItem.makeSf2ItemPath(patchtest::pathOf(dir / "names.sf2"), "Sine", nullptr, nullptr);
    struct Case {
        const char* what;
        LocationPath location;
        std::int32_t result;
    } const cases[] = {
        {"samples section", sampleItem, 9},
        {"name in other case", presetLocation(dir / "names.sf2", "twin"), 10},
        {"unknown preset", presetLocation(dir / "names.sf2", "Nope"), 10},
        {"preset without zones", presetLocation(dir / "names.sf2", "Empty"), 10},
        {"no such file", presetLocation(dir / "missing.sf2", "P"), 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(importSf2IntoSlot(*engine, sf2, 0, c.location), c.result);
        ASSERT_NE(engine->multi().instrument(0), nullptr);
        EXPECT_EQ(ins().zoneCount(), 1); // the instrument imported before stays
    }
}

TEST_F(Sf2Import, ReplacedFileIsReadAgain)
{
    ASSERT_EQ(importPreset({}, {{{kSampleId, 0}}}), 0);
    // The same path with other content: presets of the new file are found.
    Sf2Builder b = bank();
    b.presets = {"Other name"};
    b.presetZones = {{{{kInstrument, 0}}}};
    b.instruments = {{"Inst", {{{kSampleId, 3}}, {{kSampleId, 0}, Sf2Gen::range(kKeyRange, 0, 10)}}}};
    const patchtest::fs::path file = dir / ("bank" + std::to_string(m_files) + ".sf2");
    write(file, b.build());
    ASSERT_EQ(importSf2IntoSlot(*engine, sf2, 1, presetLocation(file, "Other name")), 0);
    EXPECT_EQ(ins(1).zoneCount(), 2);
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

// Debian's General MIDI bank (timgm6mb-soundfont): every preset imports,
// and every zone plays a listed sample with its root and loop inside it.
TEST_F(Sf2Import, EveryPresetOfAGeneralMidiBankImports)
{
    const char* const bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!patchtest::fs::exists(bank)) {
        if (std::getenv("CI") != nullptr)
            FAIL() << bank << " is missing";
        GTEST_SKIP() << bank << " is missing (timgm6mb-soundfont)";
    }
    ASSERT_TRUE(sf2.open(patchtest::pathOf(bank)));
    const std::int32_t presets = sf2.presetCount - 1;
    EXPECT_EQ(presets, 136);
    std::int32_t zones = 0;
    for (std::int32_t p = 0; p < presets; ++p) {
        const String name = sf2.presetName(p);
        SCOPED_TRACE(name.c_str());
        ASSERT_EQ(importSf2IntoSlot(*engine, sf2, 0, presetLocation(bank, name.c_str())), 0);
        const Instrument& i = ins();
        EXPECT_GT(i.zoneCount(), 0);
        EXPECT_EQ(i.name, name.c_str());
        for (std::int32_t z = 0; z < i.zoneCount(); ++z) {
            const Zone& zone = *i.zone(z);
            ASSERT_NE(zone.sample, nullptr);
            EXPECT_TRUE(zone.isReady());
            EXPECT_LE(zone.lowKey, zone.highKey);
            const ZoneLoop& l = zone.loops[0];
            if (l.isActive() && l.mode != kLoopOneShot) {
                EXPECT_GE(l.loopStart, 0);
                EXPECT_LE(std::int64_t{l.loopStart} + l.loopLength, zone.frames());
            }
        }
        zones += i.zoneCount();
    }
    std::printf("[ TimGM6mb ] %d presets imported, %d zones\n", presets, zones);
}

} // namespace
} // namespace zorvik
