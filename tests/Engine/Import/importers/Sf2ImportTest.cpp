// SoundFont 2 presets imported: generators of both levels, the groups and
// zones they make, stereo pairs, merging, and the files and locations that
// import nothing. The importer is called as the file loader calls it; the
// loader's own conversion afterwards is the patch files' concern.
#include "Engine/Voice/VoiceRenderer.h"
#include "support/PitchEstimate.h"
#include "support/RequireTool.h"
#include "tests/Engine/Import/importers/ImportTestFixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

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
    kModLfoToVolume = 13,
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
    kExclusiveClass = 57,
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
    std::int32_t importPreset(const Sf2ZoneGens& presetGens, const std::vector<Sf2ZoneGens>& instrumentZones,
        std::int32_t slot = 0, const std::function<void(Sf2Builder&)>& edit = nullptr)
    {
        Sf2Builder b = bank();
        if (edit)
            edit(b);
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
        {"attenuation in centibels", {}, {{kInitialAttenuation, 60}},
            [&](const Instrument& i) {
                EXPECT_NEAR(zone(i).zoneVolume, std::pow(10.0, -6.0 / 20.0), 1e-6);
                EXPECT_EQ(group(i).inserts.filter.type, 0);
            }},
        {"the preset's attenuation adds to the instrument's", {{kInitialAttenuation, 200}},
            {{kInitialAttenuation, 300}},
            [&](const Instrument& i) {
                EXPECT_NEAR(zone(i).zoneVolume, std::pow(10.0, -50.0 / 20.0), 1e-9);
            }},
        {"a negative attenuation does not amplify", {{kInitialAttenuation, -100}},
            {{kInitialAttenuation, 40}},
            [&](const Instrument& i) { EXPECT_FLOAT_EQ(zone(i).zoneVolume, 1.0f); }},
        {"attenuation stops at 144 dB", {}, {{kInitialAttenuation, 30000}},
            [&](const Instrument& i) {
                EXPECT_NEAR(zone(i).zoneVolume, std::pow(10.0, -144.0 / 20.0), 1e-12);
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

// Through the file loader the program's conversion runs after the import.
// It must leave the SoundFont's modulators where the importer put them: the
// fixed layout has no pitch envelope with attack nor a second pitch LFO, and
// arranging them silenced both (a delayed LFO played at once, a pitch
// envelope was lost). The same holds when that instrument is saved as a
// patch and loaded again: the file is this program's own.
TEST_F(Sf2Import, ThroughTheFileLoaderTheModulatorsStayAsImported)
{
    Sf2Builder b = bank();
    b.presets = {"P"};
    b.presetZones = {{{{kInstrument, 0}}}};
    b.instruments = {{"Inst",
        {{{kModEnvToFilter, 1200}, {kModEnvToPitch, -600}, {kSustainModEnv, 500}, {kModLfoToPitch, 100},
            {kModLfoToVolume, 60}, {kDelayModLfo, -1200}, {kVibLfoToPitch, 120}, {kAttackVolEnv, -7973},
            {kSampleId, 0}, {kSampleModes, 1}}}}};
    const patchtest::fs::path file = dir / "loaded.sf2";
    write(file, b.build());
    ASSERT_EQ(importSf2IntoSlot(*engine, sf2, 1, presetLocation(file, "P")), 0);
    ASSERT_EQ(engine->loadFile(0, presetLocation(file, "P"), 0, true, false, true), 0);
    const patchtest::fs::path patch = dir / "saved.mvp";
    std::string error;
    ASSERT_EQ(savePatchFile(*engine, 0, patch.string(), &error), PatchSaveResult::Saved) << error;
    ASSERT_EQ(engine->loadFile(2, patchtest::pathOf(patch), 0, true, false, true), 0);

    const Group& imported = *ins(1).group(0);
    for (const std::int32_t slot : {0, 2}) {
        SCOPED_TRACE(slot == 0 ? "loaded from the bank" : "saved as a patch and loaded again");
        const Group& loaded = *ins(slot).group(0);
        for (std::int32_t m = 0; m < Group::kIntMods; ++m) {
            SCOPED_TRACE(m);
            const InternalModulatorSlot& a = imported.intMods[m];
            const InternalModulatorSlot& got = loaded.intMods[m];
            ASSERT_EQ(got.kind, a.kind);
            EXPECT_EQ(got.envelope.type, a.envelope.type);
            EXPECT_EQ(got.waveform, a.waveform);
            EXPECT_FLOAT_EQ(got.delay, a.delay);
            EXPECT_FLOAT_EQ(got.envelope.sustain, a.envelope.sustain);
            EXPECT_NEAR(got.envelope.attack, a.envelope.attack, 1e-3f);
            ASSERT_EQ(got.routing.count, a.routing.count);
            for (int r = 0; r < a.routing.activeCount(); ++r) {
                EXPECT_EQ(got.routing.entries[r].target, a.routing.entries[r].target);
                EXPECT_FLOAT_EQ(got.routing.entries[r].intensity, a.routing.entries[r].intensity);
            }
        }
        // All seven of the importer's slots are in use, the negative pitch
        // envelope depth included.
        EXPECT_EQ(loaded.intMods[2].routing.entries[0].target, kTargetPitch);
        EXPECT_LT(loaded.intMods[2].routing.entries[0].intensity, 0.0f);
        EXPECT_EQ(loaded.intMods[6].kind, kModLfo);
        for (std::int32_t m = 0; m < Group::kExtMods; ++m) {
            SCOPED_TRACE(m);
            EXPECT_EQ(loaded.extMods[m].state, imported.extMods[m].state);
            EXPECT_EQ(loaded.extMods[m].source, imported.extMods[m].source);
            EXPECT_FLOAT_EQ(loaded.extMods[m].delay, imported.extMods[m].delay);
        }
        // The instrument rules still apply: a bypassed master equaliser and delay.
        EXPECT_EQ(ins(slot).inserts.filter.filter.type, 18);
        EXPECT_TRUE(ins(slot).sendSettings.delay.on);
    }
}

// The loader's conversion gives every zone a group of its own; a kit's
// choke classes must survive that, or an open hi-hat rings on under the
// closed one.
TEST_F(Sf2Import, ThroughTheFileLoaderEveryZoneKeepsItsExclusiveClass)
{
    Sf2Builder b = bank();
    b.presets = {"Kit"};
    b.presetZones = {{{{kInstrument, 0}}}};
    const auto pad = [](int key, int exclusiveClass, std::int16_t sample) {
        Sf2ZoneGens z = {Sf2Gen::range(kKeyRange, key, key)};
        if (exclusiveClass > 0)
            z.push_back({kExclusiveClass, static_cast<std::int16_t>(exclusiveClass)});
        z.push_back({kSampleId, sample});
        return z;
    };
    // Hi-hats in class 1, snare and rim in class 2, the kick in none. The
    // open hi-hat is a stereo sample whose halves do not link (two zones).
    b.samples[1].link = 0;
    b.samples[2].link = 0;
    const std::map<int, int> classOfKey = {{36, 0}, {37, 2}, {38, 2}, {42, 1}, {44, 1}, {46, 1}};
    std::vector<Sf2ZoneGens> zones;
    for (const auto& [key, exclusiveClass] : classOfKey)
        zones.push_back(pad(key, exclusiveClass, 0));
    zones.push_back(pad(46, 1, 1));
    zones.push_back(pad(46, 1, 2));
    b.instruments = {{"Drums", zones}};
    write(dir / "kit.sf2", b.build());
    ASSERT_EQ(engine->loadFile(0, presetLocation(dir / "kit.sf2", "Kit"), 0, true, false, true), 0);

    const Instrument& kit = ins(0);
    ASSERT_EQ(kit.zoneCount(), 8);
    EXPECT_EQ(kit.groupCount(), 8); // one zone per group
    for (std::int32_t i = 0; i < kit.zoneCount(); ++i) {
        const Zone& z = *kit.zone(i);
        SCOPED_TRACE(static_cast<int>(z.lowKey));
        const int exclusiveClass = classOfKey.at(z.lowKey);
        EXPECT_EQ(z.group->voiceGroup, exclusiveClass > 0 ? exclusiveClass : -1);
        EXPECT_EQ(z.group->zoneCount, 1);
    }
    // One open hi-hat note starts three voices; they must not cut each
    // other, while the next hit of the class still cuts them.
    EXPECT_EQ(kit.voiceGroups[1].maxNumVoices, 3);
    EXPECT_EQ(kit.voiceGroups[2].maxNumVoices, 1);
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

// Links that do not make a pair leave two mono zones with their own pan,
// even with combining on: many banks leave every link at 0, which must not
// join each left sample to sample 0.
TEST_F(Sf2Import, OnlyRealStereoPairsCombine)
{
    gProgramSettings.autoCombineImportedSamples = 1;
    const std::vector<Sf2ZoneGens> pair = {{{17, -500}, {kSampleId, 1}}, {{17, 500}, {kSampleId, 2}}};
    struct Case {
        const char* what;
        std::function<void(Sf2Builder&)> edit;
    } const cases[] = {
        {"both links 0",
            [](Sf2Builder& b) {
                b.samples[1].link = 0;
                b.samples[2].link = 0;
            }},
        {"the right half links elsewhere", [](Sf2Builder& b) { b.samples[2].link = 3; }},
        {"both halves left", [](Sf2Builder& b) { b.samples[2].type = 4; }},
        {"linked to a mono sample",
            [](Sf2Builder& b) {
                b.samples[1].link = 0;
                b.samples[0].link = 1;
            }},
        {"halves of different length", [](Sf2Builder& b) { b.samples[2].end = 5990; }},
        {"halves of different rate", [](Sf2Builder& b) { b.samples[2].rate = 22050; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(importPreset({}, pair, 0, c.edit), 0);
        ASSERT_EQ(ins().zoneCount(), 2);
        for (std::int32_t z = 0; z < 2; ++z) {
            const Zone& zone = *ins().zone(z);
            ASSERT_NE(zone.sample, nullptr);
            EXPECT_EQ(zone.sample->channels, 1);
            EXPECT_TRUE(zone.sample->path.lastItem()->memberName.isEmpty());
            EXPECT_FLOAT_EQ(zone.zonePan, z == 0 ? 0.0f : 1.0f);
        }
        EXPECT_STREQ(ins().zone(0)->sample->path.lastItem()->name.c_str(), "Left");
        EXPECT_STREQ(ins().zone(1)->sample->path.lastItem()->name.c_str(), "Right");
    }
}

// Banks' loops as they come: the loop ends on whole periods, and the points
// the file holds after the loop end do not continue it (a release tail of
// their own). Played for many passes at a pitch that puts the wraps between
// frames, mono and as a stereo pair, the output is as smooth at every wrap
// as anywhere in the loop: at the engine's rate, and from banks the engine
// resamples as they load, also where the loop comes to no whole number of
// the engine's frames (500 points at 22.05 kHz are 1088.4 at 48 kHz, at
// 44.1 kHz 544.2 at 48 kHz).
TEST_F(Sf2Import, LoopsWrapWithoutAStep)
{
    constexpr std::uint32_t kPeriod = 50, kLoopStart = 1000, kLoopEnd = 1500, kFrames = 1600;
    constexpr double kAmplitude = 16000.0;
    const std::pair<std::int32_t, std::uint32_t> rates[]
        = {{44100, 44100}, {44100, 22050}, {48000, 22050}, {48000, 44100}};
    for (const auto& [engineRate, bankRate] : rates) {
        SCOPED_TRACE(std::to_string(bankRate) + " Hz bank at " + std::to_string(engineRate) + " Hz");
        engine->setSampleRate(engineRate);
        Sf2Builder b;
        for (int sample = 0; sample < 3; ++sample) {
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                const double phase = 2.0 * M_PI * (i + 7.0 * sample) / kPeriod;
                // After the loop: a tail that starts far from the loop's start.
                const double v = i < kLoopEnd ? kAmplitude * std::sin(phase) : -kAmplitude * 0.8;
                b.points.push_back(static_cast<std::int16_t>(std::lround(v)));
            }
        }
        const auto header = [&](const char* name, std::uint32_t at, std::uint16_t link, std::uint16_t type) {
            return test::Sf2TestSample{
                name, at, at + kFrames, at + kLoopStart, at + kLoopEnd, bankRate, 60, 0, link, type};
        };
        b.samples
            = {header("Mono", 0, 0, 1), header("Left", kFrames, 2, 4), header("Right", 2 * kFrames, 1, 2)};
        b.presets = {"P"};
        b.presetZones = {{{{kInstrument, 0}}}};
        b.instruments = {{"Inst",
            {{Sf2Gen::range(kKeyRange, 0, 63), {kSampleId, 0}, {kSampleModes, 1}},
                {Sf2Gen::range(kKeyRange, 64, 127), {17, -500}, {kSampleId, 1}, {kSampleModes, 1}},
                {Sf2Gen::range(kKeyRange, 64, 127), {17, 500}, {kSampleId, 2}, {kSampleModes, 1}}}}};
        const patchtest::fs::path file = dir / ("loops" + std::to_string(bankRate) + ".sf2");
        write(file, b.build());
        gProgramSettings.autoCombineImportedSamples = 1;
        ASSERT_EQ(importSf2IntoSlot(*engine, sf2, 0, presetLocation(file, "P")), 0);
        ASSERT_EQ(ins().zoneCount(), 2);
        ASSERT_EQ(ins().zone(1)->sample->channels, 2);
        ASSERT_NEAR(ins().zone(0)->frames(), kFrames * double(engineRate) / bankRate, 1.0);
        Instrument& instrument = ins();
        instrument.masterVolume = 1.0f;
        instrument.present.store(1);
        engine->setRenderer(render::voiceRenderer());
        engine->setBatchRenderer(render::voicesRenderer());
        engine->activate();

        for (const std::uint8_t key : {61, 66}) {
            SCOPED_TRACE(static_cast<int>(key));
            const double rate = std::exp2((key - 60) / 12.0);
            constexpr std::int32_t kBlock = 64, kBlocks = 800; // 50 to 100 passes of the loop
            std::vector<float> out[2];
            std::vector<float> left(kBlock), right(kBlock);
            for (std::int32_t n = 0; n < kBlocks; ++n) {
                const SamplerEngine::BlockMidiEvent on{0x90, key, 100, 0};
                float* outs[2] = {left.data(), right.data()};
                engine->runBlock(outs, 2, kBlock, n == 0 ? &on : nullptr, n == 0 ? 1 : 0);
                out[0].insert(out[0].end(), left.begin(), left.end());
                out[1].insert(out[1].end(), right.begin(), right.end());
            }
            // The release rings out before the next note.
            const SamplerEngine::BlockMidiEvent off{0x80, key, 0, 0};
            for (std::int32_t n = 0; n < 1000; ++n) {
                float* outs[2] = {left.data(), right.data()};
                engine->runBlock(outs, 2, kBlock, n == 0 ? &off : nullptr, n == 0 ? 1 : 0);
            }
            for (int c = 0; c < 2; ++c) {
                SCOPED_TRACE(c);
                // Past the attack and the first wrap; a sine's second difference
                // is at most its peak times the squared step of its phase.
                const std::size_t from = 4000;
                double peak = 0.0, worst = 0.0;
                std::size_t at = 0;
                for (std::size_t i = from; i + 1 < out[c].size(); ++i) {
                    peak = std::max(peak, std::fabs(double(out[c][i])));
                    const double d2 = std::fabs(double(out[c][i + 1]) - 2.0 * out[c][i] + out[c][i - 1]);
                    if (d2 > worst) {
                        worst = d2;
                        at = i;
                    }
                }
                const double step = 2.0 * M_PI * rate * bankRate / (kPeriod * double(engineRate));
                ASSERT_GT(peak, 0.05);
                EXPECT_LT(worst, 1.25 * peak * step * step) << "at frame " << at;
            }
        }
        engine->deactivate();
    }
}

// A loop that comes to no whole number of the engine's frames is held in
// whole frames all the same (so that it wraps in phase), and the voice plays
// those frames that much faster or slower: the note sounds at the bank's
// pitch. 4 periods of 53 points at 44.1 kHz are 230.75 frames at 48 kHz,
// held as 231: played at the held frames' own rate, 1.9 cents flat.
TEST_F(Sf2Import, LoopsResampledAtLoadKeepTheirPitch)
{
    constexpr std::uint32_t kPeriod = 53, kLoopStart = 1000, kLoopEnd = kLoopStart + 4 * kPeriod;
    constexpr std::uint32_t kFrames = kLoopEnd + 100, kBankRate = 44100;
    constexpr std::int32_t kEngineRate = 48000;
    engine->setSampleRate(kEngineRate);
    Sf2Builder b;
    for (std::uint32_t i = 0; i < kFrames; ++i)
        b.points.push_back(
            static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2.0 * M_PI * i / kPeriod))));
    b.samples = {{"Organ", 0, kFrames, kLoopStart, kLoopEnd, kBankRate, 60, 0, 0, 1}};
    b.presets = {"P"};
    b.presetZones = {{{{kInstrument, 0}}}};
    b.instruments = {{"Inst", {{{kSampleId, 0}, {kSampleModes, 1}}}}};
    const patchtest::fs::path file = dir / "pitch.sf2";
    write(file, b.build());
    ASSERT_EQ(importSf2IntoSlot(*engine, sf2, 0, presetLocation(file, "P")), 0);
    ASSERT_EQ(ins().zoneCount(), 1);
    ins().masterVolume = 1.0f;
    ins().present.store(1);
    engine->setRenderer(render::voiceRenderer());
    engine->setBatchRenderer(render::voicesRenderer());
    engine->activate();

    for (const std::uint8_t key : {60, 67}) {
        SCOPED_TRACE(static_cast<int>(key));
        constexpr std::int32_t kBlock = 64, kBlocks = 750; // 1 s
        std::vector<float> out, left(kBlock), right(kBlock);
        for (std::int32_t n = 0; n < kBlocks; ++n) {
            const SamplerEngine::BlockMidiEvent on{0x90, key, 100, 0};
            float* outs[2] = {left.data(), right.data()};
            engine->runBlock(outs, 2, kBlock, n == 0 ? &on : nullptr, n == 0 ? 1 : 0);
            out.insert(out.end(), left.begin(), left.end());
        }
        // The release rings out before the next note.
        const SamplerEngine::BlockMidiEvent off{0x80, key, 0, 0};
        for (std::int32_t n = 0; n < 1000; ++n) {
            float* outs[2] = {left.data(), right.data()};
            engine->runBlock(outs, 2, kBlock, n == 0 ? &off : nullptr, n == 0 ? 1 : 0);
        }
        // From 0.1 s on: past the attack, well into the loop.
        const double hz = kEngineRate / testsupport::framesPerPeriod(out, 4800);
        const double expected = double(kBankRate) / kPeriod * std::exp2((key - 60) / 12.0);
        EXPECT_NEAR(1200.0 * std::log2(hz / expected), 0.0, 0.1) << hz << " Hz";
    }
    engine->deactivate();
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

/// One zone as sf2dump's regions describe it: root key, and the loop in the
/// sample's own frames (start and end; both 0 for a one-shot).
struct DumpedZone {
    int root = 0;
    long loopStart = 0, loopEnd = 0;
    bool operator<(const DumpedZone& o) const
    {
        return std::tie(root, loopStart, loopEnd) < std::tie(o.root, o.loopStart, o.loopEnd);
    }
    bool operator==(const DumpedZone& o) const
    {
        return root == o.root && loopStart == o.loopStart && loopEnd == o.loopEnd;
    }
};

struct DumpedRegion {
    std::string item; // the sample (instrument level) or the instrument (preset level)
    int keyLow = 0, keyHigh = 127;
    int root = -1; // overriding root key, -1 for none
    long loopStart = 0, loopEnd = 0;
    bool looped = false;
};

/// The zones sf2dump's listing gives each preset: every instrument region
/// whose key range meets the preset region's (the bank has no velocity
/// ranges, and every instrument region names a sample).
std::map<std::string, std::vector<DumpedZone>> zonesOfTheDump(const std::string& text)
{
    std::map<std::string, int> pitchOf;
    std::map<std::string, std::vector<DumpedRegion>> instruments, presets;
    std::vector<DumpedRegion>* regions = nullptr;
    enum { kNone, kSamples, kInstruments, kPresets } section = kNone;
    std::istringstream in(text);
    std::string line;
    auto range = [](const std::string& l, const char* key, int& lo, int& hi) {
        const std::size_t at = l.find(key);
        if (at != std::string::npos)
            std::sscanf(l.c_str() + at + std::strlen(key), "%d-%d", &lo, &hi);
    };
    while (std::getline(in, line)) {
        if (line.rfind("Samples (", 0) == 0)
            section = kSamples;
        else if (line.rfind("Instruments (", 0) == 0)
            section = kInstruments;
        else if (line.rfind("Presets (", 0) == 0)
            section = kPresets;
        const bool head = line.size() > 1 && line[0] == '\t' && line[1] != '\t' && line[1] != ' ';
        if (section == kSamples && head) {
            const std::size_t at = line.rfind(" (Depth: ");
            int pitch = 0;
            if (at != std::string::npos
                && std::sscanf(line.c_str() + at, " (Depth: %*d, SampleRate: %*d, Pitch: %d", &pitch) == 1)
                pitchOf[line.substr(1, at - 1)] = pitch;
        } else if (section != kSamples && head) {
            const std::size_t at = line.rfind(section == kInstruments ? " (Instrument bag: " : " (Preset: ");
            if (at != std::string::npos)
                regions = &(section == kInstruments ? instruments : presets)[line.substr(1, at - 1)];
        } else if (regions != nullptr && line.find("\t\tRegion ") == 0) {
            regions->push_back({});
        } else if (regions != nullptr && !regions->empty()) {
            DumpedRegion& r = regions->back();
            const std::size_t sample = line.find("Sample: ");
            if (section == kInstruments && sample != std::string::npos) {
                r.item = line.substr(sample + 8, line.find(", Fine Tune:") - sample - 8);
                if (const std::size_t at = line.find("Overriding Root Key: "); at != std::string::npos)
                    r.root = std::atoi(line.c_str() + at + 21);
                if (const std::size_t at = line.find("Loop Start: "); at != std::string::npos) {
                    r.looped = std::sscanf(line.c_str() + at, "Loop Start: %ld, Loop End: %ld", &r.loopStart,
                                   &r.loopEnd)
                        == 2;
                }
            }
            if (const std::size_t at = line.find("Instrument: ");
                section == kPresets && at != std::string::npos)
                r.item = line.substr(at + 12);
            range(line, "Key range=", r.keyLow, r.keyHigh);
        }
    }
    std::map<std::string, std::vector<DumpedZone>> out;
    for (const auto& [preset, presetRegions] : presets) {
        std::vector<DumpedZone>& zones = out[preset];
        for (const DumpedRegion& p : presetRegions)
            for (const DumpedRegion& r : instruments[p.item]) {
                if (r.keyHigh < p.keyLow || r.keyLow > p.keyHigh)
                    continue;
                const int root = r.root >= 0 ? r.root : pitchOf[r.item];
                zones.push_back(
                    {root == 255 ? 60 : root, r.looped ? r.loopStart : 0, r.looped ? r.loopEnd : 0});
            }
        std::sort(zones.begin(), zones.end());
    }
    return out;
}

std::string output(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// Debian's General MIDI bank (timgm6mb-soundfont): every preset imports,
// every zone plays a listed sample with its root and loop inside it, and
// each preset's zones (count, root keys, loops) are the ones the regions of
// gigtools' sf2dump make.
TEST_F(Sf2Import, EveryPresetOfAGeneralMidiBankImports)
{
    const char* const bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    const std::string dumpText = output(std::string("sf2dump ") + bank + " 2>/dev/null");
    if (!patchtest::fs::exists(bank) || dumpText.empty()) {
        ZORVIK_REQUIRE_TOOL(bank << " or sf2dump is missing (timgm6mb-soundfont, gigtools)");
    }
    const std::map<std::string, std::vector<DumpedZone>> dumped = zonesOfTheDump(dumpText);
    ASSERT_TRUE(sf2.open(patchtest::pathOf(bank)));
    const std::int32_t presets = sf2.presetCount - 1;
    EXPECT_EQ(presets, 136);
    ASSERT_EQ(dumped.size(), 136u);
    std::int32_t zones = 0;
    for (std::int32_t p = 0; p < presets; ++p) {
        const String name = sf2.presetName(p);
        SCOPED_TRACE(name.c_str());
        ASSERT_EQ(importSf2IntoSlot(*engine, sf2, 0, presetLocation(bank, name.c_str())), 0);
        const Instrument& i = ins();
        EXPECT_GT(i.zoneCount(), 0);
        EXPECT_EQ(i.name, name.c_str());
        std::vector<DumpedZone> made;
        for (std::int32_t z = 0; z < i.zoneCount(); ++z) {
            const Zone& zone = *i.zone(z);
            ASSERT_NE(zone.sample, nullptr);
            EXPECT_TRUE(zone.isReady());
            EXPECT_LE(zone.lowKey, zone.highKey);
            const ZoneLoop& l = zone.loops[0];
            DumpedZone d{zone.rootKey, 0, 0};
            if (l.isActive() && l.mode != kLoopOneShot) {
                EXPECT_GE(l.loopStart, 0);
                EXPECT_LE(std::int64_t{l.loopStart} + l.loopLength, zone.frames());
                // The loop back in the file's frames (the pool may have
                // resampled the sample to the engine's rate).
                const double toFile = zone.sample->loadRatio;
                d.loopStart = std::lround(l.loopStart * toFile);
                d.loopEnd = std::lround((std::int64_t{l.loopStart} + l.loopLength) * toFile);
            }
            made.push_back(d);
        }
        std::sort(made.begin(), made.end());
        const auto found = dumped.find(name.c_str());
        ASSERT_NE(found, dumped.end());
        ASSERT_EQ(made.size(), found->second.size());
        for (std::size_t k = 0; k < made.size(); ++k) {
            EXPECT_EQ(made[k].root, found->second[k].root) << k;
            EXPECT_NEAR(made[k].loopStart, found->second[k].loopStart, 1) << k;
            EXPECT_NEAR(made[k].loopEnd, found->second[k].loopEnd, 1) << k;
        }
        zones += i.zoneCount();
    }
    std::printf("[ TimGM6mb ] %d presets imported, %d zones, as the dump's regions\n", presets, zones);
}

} // namespace
} // namespace zorvik
