// EXS24 instruments and LM4 drum scripts imported into a slot, and what
// every importer leaves in an occupied slot when it fails or is cancelled.
#include "Engine/Import/ExsFile.h"
#include "Engine/Import/importers/ExsMapping.h"
#include "tests/Engine/Core/ScriptedProgress.h"
#include "tests/Engine/Import/importers/ImportTestFixture.h"

#include <functional>

namespace zorvik {
namespace {

using test::ExsBuilder;
using test::ExsTestZone;
using test::Sf2Builder;

// Tests take the description from instrument(), change the fields they are about, and hand it to
// importExs(), which writes it to disk and imports that file, so each case goes through the real
// file reader. A new import into the same slot takes the place of the previous instrument.
class ExsImport : public test::ImportEngine {
protected:
    /// Zones on the sample files s0..s7.wav of the sandbox, named by their
    /// folder as a Windows path would (the reader turns it into ours).
    ExsBuilder instrument(bool bigEndian = false)
    {
        ExsBuilder b;
        b.bigEndian = bigEndian;
        std::string folder = dir.string();
        for (char& c : folder)
            if (c == '/')
                c = bigEndian ? ':' : '\\';
        if (bigEndian)
            folder = folder.substr(1); // "tmp:..." : a volume named by the first folder
        b.samples = {{"s0.wav", bigEndian ? "" : folder, 44100}, {"s1.wav", "", 44100}};
        b.groups = {{}};
        ExsTestZone z;
        // The end that the cases start from. The importer stores an end relative to the sample's
        // last frame, so a case that sets 1500 instead expects 1500 - 2000 = -500.
        z.end = 2000;
        b.zones = {z};
        return b;
    }
    std::int32_t importExs(const ExsBuilder& b, std::int32_t slot = 0)
    {
        // The counter gives each import within a test its own file. It also shows in the result,
        // since the imported instrument is named after the file: the second import of a test
        // yields "inst2".
        const patchtest::fs::path file = dir / ("inst" + std::to_string(++m_files) + ".exs");
        write(file, b.build());
        return ExsImporter::import(*engine, slot, patchtest::pathOf(file));
    }
    Instrument& ins(std::int32_t slot = 0) { return *engine->multi().instrument(slot); }
    int m_files = 0;
};

TEST_F(ExsImport, BothByteOrdersBuildTheSameInstrument)
{
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian);
        ExsBuilder b = instrument(bigEndian);
        b.zones[0].root = 69;
        b.zones[0].coarse = 1;
        b.zones[0].fine = 50;
        b.zones[0].loopOn = 1;
        b.zones[0].loopStart = 100;
        b.zones[0].loopEnd = 1900;
        b.zones[0].crossfade = 1;
        ASSERT_EQ(importExs(b), 0);
        ASSERT_EQ(ins().zoneCount(), 1);
        const Zone& z = *ins().zone(0);
        EXPECT_EQ(z.rootKey, 69);
        // One semitone and 50 cents add up to 1/12 + 50/1200 = 0.125 octave, and the zone keeps
        // this as a frequency ratio, 2^0.125 or about 1.0905.
        EXPECT_NEAR(z.zoneTune, std::exp2(1.0 / 12 + 50.0 / 1200), 1e-5);
        EXPECT_EQ(z.loops[0].mode, kLoopUntilEnd);
        EXPECT_EQ(z.loops[0].loopStart, 100);
        // The file gives the loop as start and end, the zone as start and length: 1900 - 100 =
        // 1800.
        EXPECT_EQ(z.loops[0].loopLength, 1800);
        EXPECT_EQ(z.loops[0].xfadeLength, 44); // 1 ms of crossfade at 44.1 kHz
        EXPECT_EQ(ins().group(0)->name, "EXS imported #1");
        // m_files was already raised by importExs(), so it is the number of the file just
        // imported, 1 in the first round and 2 in the second.
        EXPECT_EQ(ins().name, "inst" + std::to_string(m_files));
    }
}

TEST_F(ExsImport, ZoneAndGroupRecordEdges)
{
    // One table row: change edits a fresh description before it is written, check looks at the
    // instrument that came out. The text goes into SCOPED_TRACE, so a failure names its row.
    struct Case {
        const char* what;
        std::function<void(ExsBuilder&)> change;
        std::function<void(const Instrument&)> check;
    };
    // The explicit return type matters: with plain deduction the lambda would return a Zone by
    // value instead of a reference to the one in the instrument.
    const auto zone = [](const Instrument& i) -> const Zone& { return *i.zone(0); };
    const Case cases[] = {
        {"reversed keys are swapped",
            [](ExsBuilder& b) {
                // Low 72 and high 60 come out as 60 to 72. The low velocity of 0 in the same row
                // is raised to 1, the lowest a zone holds here.
                b.zones[0].lowKey = 72;
                b.zones[0].highKey = 60;
                b.zones[0].lowVelocity = 0;
            },
            [&](const Instrument& i) {
                EXPECT_EQ(zone(i).lowKey, 60);
                EXPECT_EQ(zone(i).highKey, 72);
                EXPECT_EQ(zone(i).lowVelocity, 1);
            }},
        {"one-shot wins over the loop",
            [](ExsBuilder& b) {
                b.zones[0].options = 8 | 1;
                b.zones[0].loopOn = 1;
                b.zones[0].loopEnd = 1000;
            },
            [&](const Instrument& i) { EXPECT_EQ(zone(i).loops[0].mode, kLoopOneShot); }},
        {"a loop under 5 frames is not set",
            [](ExsBuilder& b) {
                // 104 - 100 = 4 frames, one short of the minimum, so the zone is still imported
                // but without a loop.
                b.zones[0].loopOn = 1;
                b.zones[0].loopStart = 100;
                b.zones[0].loopEnd = 104;
            },
            [&](const Instrument& i) { EXPECT_EQ(zone(i).loops[0].mode, kLoopNone); }},
        {"crossfade cut to the loop start",
            [](ExsBuilder& b) {
                // 100 ms at 44.1 kHz would be 4410 frames, but only 10 frames lie before the loop
                // start, so the fade is cut to 10.
                b.zones[0].loopOn = 1;
                b.zones[0].loopStart = 10;
                b.zones[0].loopEnd = 1000;
                b.zones[0].crossfade = 100;
            },
            [&](const Instrument& i) { EXPECT_EQ(zone(i).loops[0].xfadeLength, 10); }},
        {"crossfade of a sample without rate is 0",
            [](ExsBuilder& b) {
                // Without a rate the 100 ms cannot be turned into frames. Only the crossfade is
                // dropped; the loop itself must survive.
                b.samples[0].rate = 0;
                b.zones[0].loopOn = 1;
                b.zones[0].loopStart = 500;
                b.zones[0].loopEnd = 1000;
                b.zones[0].crossfade = 100;
            },
            [&](const Instrument& i) {
                EXPECT_EQ(zone(i).loops[0].mode, kLoopUntilEnd);
                EXPECT_EQ(zone(i).loops[0].xfadeLength, 0);
            }},
        {"loop length beyond 32 bits is not set",
            [](ExsBuilder& b) {
                // Each bound fits in 32 bits but their distance, 4000000000, does not: the largest
                // signed value is 2147483647, and a wrapped result would be a negative length.
                b.zones[0].loopOn = 1;
                b.zones[0].loopStart = -2000000000;
                b.zones[0].loopEnd = 2000000000;
            },
            [&](const Instrument& i) { EXPECT_EQ(zone(i).loops[0].mode, kLoopNone); }},
        {"pans add up and stop at the right",
            [](ExsBuilder& b) {
                // 90 + 30 = 120 lies beyond full right, so the sum of zone and group pan is held
                // at 1.0.
                b.zones[0].pan = 90;
                b.groups[0].pan = 30;
            },
            [&](const Instrument& i) { EXPECT_FLOAT_EQ(zone(i).zonePan, 1.0f); }},
        {"volume stops at -96",
            [](ExsBuilder& b) {
                // -100 and -50 add up to -150, which is held at -96. The zone stores a linear
                // factor that halves every 6 dB, hence 2^(-96/6) = 2^-16.
                b.zones[0].volume = -100;
                b.groups[0].volume = -50;
            },
            [&](const Instrument& i) { EXPECT_FLOAT_EQ(zone(i).zoneVolume, std::exp2(-16.0f)); }},
        {"group velocities unless the zone has its own",
            [](ExsBuilder& b) {
                // With options at 0 the zone does not claim a velocity range of its own, so the 20
                // to 90 of its group reaches the zone.
                b.zones[0].options = 0;
                b.groups[0].lowVelocity = 20;
                b.groups[0].highVelocity = 90;
            },
            [&](const Instrument& i) {
                EXPECT_EQ(zone(i).lowVelocity, 20);
                EXPECT_EQ(zone(i).highVelocity, 90);
            }},
        {"end counts back from the sample's end",
            [](ExsBuilder& b) {
                b.zones[0].start = 10;
                b.zones[0].end = 1500;
            },
            [&](const Instrument& i) {
                EXPECT_EQ(zone(i).sampleStart, 10);
                EXPECT_EQ(zone(i).sampleEnd, -500);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row starts from a new description, so the changes of one case cannot leak into the
        // next.
        ExsBuilder b = instrument();
        c.change(b);
        ASSERT_EQ(importExs(b), 0);
        ASSERT_EQ(ins().zoneCount(), 1);
        c.check(ins());
    }
}

TEST_F(ExsImport, GroupsMergeAndShareVoiceGroups)
{
    ExsBuilder b = instrument();
    b.groups = {{-6, 10, 0}, {3, -10, 0}};
    ExsTestZone second = b.zones[0];
    second.group = 1;
    second.sample = 1;
    second.lowKey = 61;
    ExsTestZone badSample = second;
    // Only two samples are described, so index 7 points nowhere. The zone is left out without
    // failing the import: three zones go in, two come out.
    badSample.sample = 7;
    b.zones.push_back(second);
    b.zones.push_back(badSample);
    ASSERT_EQ(importExs(b), 0);
    // Volume and pan go into the zones: one group.
    EXPECT_EQ(ins().groupCount(), 1);
    EXPECT_EQ(ins().zoneCount(), 2);

    // A polyphony of 4 takes voice group 1 once; the second group reuses it.
    b.groups[0].polyphony = 4;
    b.groups[1].polyphony = 4;
    ASSERT_EQ(importExs(b), 0);
    // Unlike volume and pan, polyphony is not a zone setting, so the two groups stay apart now
    // although the limit is the same for both.
    ASSERT_EQ(ins().groupCount(), 2);
    EXPECT_EQ(ins().group(0)->voiceGroup, 1);
    EXPECT_EQ(ins().group(1)->voiceGroup, 1);
    EXPECT_EQ(ins().voiceGroups[1].maxNumVoices, 4);
    // The voice group carries the name of the first group that took it; the second one only refers
    // to it.
    EXPECT_EQ(ins().voiceGroups[1].name, "EXS imported #1");

    // Every sample index out of range: one empty group.
    for (ExsTestZone& z : b.zones)
        z.sample = -1;
    ASSERT_EQ(importExs(b), 0);
    EXPECT_EQ(ins().zoneCount(), 0);
    ASSERT_EQ(ins().groupCount(), 1);
    EXPECT_EQ(ins().group(0)->name, "EXS imported <empty>");
}

TEST_F(ExsImport, StopsAtTheInstrumentLimitOnce)
{
    ExsBuilder b = instrument();
    b.zones.assign(4097, b.zones[0]);
    ASSERT_EQ(importExs(b), 0);
    // Going over the limit is not a failure: the import still returns 0 and keeps as many zones as
    // an instrument can hold.
    EXPECT_EQ(ins().zoneCount(), Instrument::kMaxZones);
    const auto texts = alerts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "instrument limit reached"), 1);
}

TEST_F(ExsImport, ParametersBecomeModulation)
{
    ExsBuilder b = instrument();
    b.parameterChunk = true;
    // The checks below depend on the order in which modulators are added: pitch bend lands in
    // extMods[0] and velocity in extMods[1], so an importer change that adds another one earlier
    // would shift them.
    b.parameters = {{3, 2}, {89, 6}, {90, 0}, {45, 24}};
    ASSERT_EQ(importExs(b), 0);
    const Group& g = *ins().group(0);
    EXPECT_EQ(g.extMods[0].source, kSourcePitchBend);
    // The intensity is a fraction of an octave: a bend of 2 semitones gives 2/12.
    EXPECT_FLOAT_EQ(g.extMods[0].routing.entries[0].intensity, 2.0f / 12.0f);
    EXPECT_EQ(g.intMods[0].kind, kModEnvelope);
    EXPECT_NEAR(g.intMods[0].envelope.attack, 5.7f, 0.1f);
    EXPECT_NEAR(g.intMods[0].envelope.decay, 11.3f, 0.1f);
    EXPECT_EQ(g.extMods[1].source, kSourceVelocity);
    // The expected depth is 1 - 2^-0.5, about 0.293.
    EXPECT_NEAR(g.extMods[1].routing.entries[0].intensity, 1.0f - std::exp2(-0.5f), 1e-6);
    EXPECT_FLOAT_EQ(ins().masterTune, 2.0f);
    EXPECT_FLOAT_EQ(g.tune, 2.0f);
}

TEST(ExsMapping, RatesAndCurves)
{
    // Frequencies begin at index 35. Index 34, just below, and -1 and 128, outside the range, must
    // give a frequency of 0 instead of reading past the table.
    EXPECT_FLOAT_EQ(exsLfoRate(35).frequency, 0.125f);
    EXPECT_FLOAT_EQ(exsLfoRate(125).frequency, 30.0f);
    EXPECT_FLOAT_EQ(exsLfoRate(126).frequency, 35.0f);
    EXPECT_FLOAT_EQ(exsLfoRate(127).frequency, 35.0f); // one past the list: its last
    EXPECT_FLOAT_EQ(exsLfoRate(34).frequency, 0.0f);
    EXPECT_FLOAT_EQ(exsLfoRate(128).frequency, 0.0f);
    EXPECT_FLOAT_EQ(exsLfoRate(-1).frequency, 0.0f);
    EXPECT_FLOAT_EQ(exsLfoRate(0).noteValue, 4.0f / 24.0f);
    // Curve inputs outside 0..127 stay on the curve's ends.
    EXPECT_FLOAT_EQ(exsEnvelopeTime(32767.0f, 0.25f), exsEnvelopeTime(127.0f, 0.25f));
    // The large inputs are the ends of the signed 16-bit range, far outside the curve, and must
    // end up at its limits and not run on beyond them.
    EXPECT_FLOAT_EQ(exsSustainLevel(-32768.0f), 0.0f);
    EXPECT_FLOAT_EQ(exsSustainLevel(127.0f), 1.0f);
    EXPECT_TRUE(std::isfinite(exsGlideTime(30000.0f)));
}

// Scripts are passed as plain text and written to a numbered file. Unlike an EXS import, the
// instrument takes its name from the script's second item, "Kit", and not from the file.
class Lm4Import : public test::ImportEngine {
protected:
    std::int32_t importScript(const std::string& text, std::int32_t slot = 0)
    {
        const patchtest::fs::path file = dir / ("kit" + std::to_string(++m_files) + ".txt");
        write(file, text);
        return Lm4Importer::import(*engine, slot, patchtest::pathOf(file));
    }
    Instrument& ins(std::int32_t slot = 0) { return *engine->multi().instrument(slot); }
    int m_files = 0;
};

/// A pad entry of 14 items.
std::string pad(const std::string& file, const std::string& root, const std::string& vel,
    const std::string& keys, const std::string& voice)
{
    // vel, keys and voice each carry two items, so the entry for "s0.wav" with "0,0", "0,50" and
    // "0,1" reads 1,0,0,36,text,s0.wav,0,0,0,50,1,1,0,1 and has its 14 items. A caller that passes
    // one value too few would move everything after it.
    return "1," + std::string("0,0,") + root + ",text," + file + "," + vel + "," + keys + ",1,1," + voice
        + ",\n";
}

TEST_F(Lm4Import, ScriptsAndTheirPads)
{
    const std::string head = "vst samples,Kit,,unused,\n";
    struct Case {
        const char* what;
        std::string script;
        std::int32_t result;
        // Null means that the row does not look at alerts at all, not that it demands there be
        // none.
        const char* alert;
        std::function<void(const Instrument&)> check;
    };
    const Case cases[] = {
        {"blank before the first comma", "vst samples ,Kit,,x,-1,", 8, "Not a valid LM4 script file",
            nullptr},
        {"capitals", "VST SAMPLES,Kit,,x,-1,", 8, "Not a valid LM4 script file", nullptr},
        {"no closing entry", head + pad("s0.wav", "36", "0,0", "0,0", "0,1"), 8, "Error in LM4 script file",
            nullptr},
        {"empty first item", head + ",", 8, "Error in LM4 script file", nullptr},
        {"no pads", head + "-1,", 0, nullptr,
            [](const Instrument& i) {
                EXPECT_EQ(i.zoneCount(), 0);
                ASSERT_EQ(i.groupCount(), 1);
                EXPECT_EQ(i.group(0)->name, "LM4 imported <empty>");
                EXPECT_EQ(i.name, "Kit");
            }},
        {"keys 0 give the root, velocities 0 the full range",
            head + pad("s0.wav", "36", "0,0", "0,50", "0,1") + "-1,", 0, nullptr,
            [](const Instrument& i) {
                ASSERT_EQ(i.zoneCount(), 1);
                const Zone& z = *i.zone(0);
                // A low key of 0 makes the pad a single key: the high key of 50 in the script is
                // ignored and both ends become the root, 36.
                EXPECT_EQ(z.lowKey, 36);
                EXPECT_EQ(z.highKey, 36);
                EXPECT_EQ(z.lowVelocity, 1);
                EXPECT_EQ(z.highVelocity, 127);
                EXPECT_EQ(z.loops[0].mode, kLoopOneShot);
                const Group& g = *i.group(0);
                EXPECT_EQ(g.keyTracking, 0);
                EXPECT_EQ(g.extMods[0].source, kSourceVelocity);
                EXPECT_FLOAT_EQ(g.extMods[0].routing.entries[0].intensity, 0.8f);
            }},
        {"voice groups and voices are held in range",
            head + pad("s0.wav", "36", "1,127", "36,36", "70,100")
                + pad("s1.wav", "38", "1,127", "38,38", "0,0") + "-1,",
            0, nullptr,
            [](const Instrument& i) {
                ASSERT_EQ(i.groupCount(), 2);
                // The script asks for voice group 70 with 100 voices and gets the highest of each,
                // 63 and 64. The second pad, with 0 and 0, gets no voice group, stored as -1.
                EXPECT_EQ(i.group(0)->voiceGroup, 63);
                EXPECT_EQ(i.voiceGroups[63].maxNumVoices, 64);
                EXPECT_EQ(i.group(1)->voiceGroup, -1);
            }},
        {"pads with equal settings share a group",
            head + pad("s0.wav", "36", "1,127", "36,36", "0,1") + pad("s1.wav", "38", "1,127", "38,38", "0,1")
                + "-1,",
            0, nullptr, [](const Instrument& i) { EXPECT_EQ(i.groupCount(), 1); }},
        {"a blank before a comma shifts the items", head + "1,0,0,36,text,s0.wav,10 ,127,36,36,1,1,0,\n-1,",
            0, nullptr,
            [](const Instrument& i) {
                // The line has 13 written items, and the blank after 10 splits off an empty
                // fourteenth. That one is taken as the high velocity, so the written 127 moves on
                // to the keys.
                ASSERT_EQ(i.zoneCount(), 1);
                EXPECT_EQ(i.zone(0)->lowVelocity, 10);
                EXPECT_EQ(i.zone(0)->highVelocity, 127); // the empty item read as 0
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Discards alerts left from an earlier case; otherwise the count of exactly one below
        // would include them.
        alerts();
        EXPECT_EQ(importScript(c.script), c.result);
        const auto texts = alerts();
        if (c.alert != nullptr) {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0], c.alert);
        }
        // Rows that expect a rejected script have no check, and a std::function made from nullptr
        // tests as false. An ASSERT that fails inside a check leaves only that lambda, so the loop
        // goes on with the next row.
        if (c.check)
            c.check(ins());
    }
}

/// Every importer, an occupied slot: a failure leaves the instrument as it
/// was, Cancel leaves the slot empty.
class ImportFailures : public test::ImportEngine { };

TEST_F(ImportFailures, FailuresKeepTheInstrumentAndCancelEmptiesTheSlot)
{
    Sf2Builder b;
    b.points = test::sinePoints(2000, 100.0);
    b.samples = {{"Sine", 0, 2000, 100, 1900, 44100, 60, 0, 0, 1}};
    b.presets = {"P", "Empty"};
    // "P" refers to instrument 0, while "Empty" exists in the bank but has no zones, which sets it
    // apart from the unknown preset "X".
    b.presetZones = {{{{41, 0}}}, {}};
    b.instruments = {{"Inst", {{{53, 0}}, {{53, 0}, test::Sf2Gen::range(43, 0, 10)}}}};
    write(dir / "bank.sf2", b.build());
    write(dir / "broken.exs", std::string(100, '\x01'));
    // One complete pad, but the "-1," that closes a script is missing, so the importer has already
    // read valid entries when it fails.
    write(dir / "kit.txt", "vst samples,Kit,,x,1,0,0,36,t,s0.wav,0,0,36,36,1,1,0,1,");
    write(dir / "notkit.txt", "drum samples,");
    LocationPath sampleItem;
    sampleItem.makeSf2ItemPath(patchtest::pathOf(dir / "bank.sf2"), "Sine", nullptr, nullptr);
    // Files of other samplers inside a library are not imported.
    write(dir / "lib.mvs", std::string(200, '\0'));
    LocationPath inside;
    inside.appendItem(LocationItem(LocationItem::kFile, String("broken.exs")));
    LocationPath exsItem;
    exsItem.makeContainerItemPath(patchtest::pathOf(dir / "lib.mvs"), inside);

    struct Case {
        const char* what;
        std::function<std::int32_t()> run;
        // The codes tell the failures apart: the EXS and LM4 rows expect 8 for a file that was
        // found but has unusable content, and 10 for one that is missing.
        std::int32_t result;
    } const cases[] = {
        {"sf2 samples section", [&] { return importSf2IntoSlot(*engine, sf2, 3, sampleItem); }, 9},
        {"sf2 unknown preset",
            [&] { return importSf2IntoSlot(*engine, sf2, 3, presetLocation(dir / "bank.sf2", "X")); }, 10},
        {"sf2 preset without zones",
            [&] { return importSf2IntoSlot(*engine, sf2, 3, presetLocation(dir / "bank.sf2", "Empty")); },
            10},
        {"exs without records",
            [&] { return ExsImporter::import(*engine, 3, patchtest::pathOf(dir / "broken.exs")); }, 8},
        {"exs missing", [&] { return ExsImporter::import(*engine, 3, patchtest::pathOf(dir / "none.exs")); },
            10},
        {"lm4 not a script",
            [&] { return Lm4Importer::import(*engine, 3, patchtest::pathOf(dir / "notkit.txt")); }, 8},
        {"lm4 broken entries",
            [&] { return Lm4Importer::import(*engine, 3, patchtest::pathOf(dir / "kit.txt")); }, 8},
        {"lm4 missing", [&] { return Lm4Importer::import(*engine, 3, patchtest::pathOf(dir / "none.txt")); },
            10},
        {"exs item inside a library", [&] { return ExsImporter::import(*engine, 3, exsItem); }, 10},
    };
    // The same seed fills both slots with equal instruments. No case touches slot 4, so it serves
    // as the reference for what slot 3 must still hold.
    randomInstrument(3, 77);
    randomInstrument(4, 77);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.result);
        ASSERT_NE(engine->multi().instrument(3), nullptr);
        // Slot 3 is not filled again between cases, so damage done by one importer would show up
        // in the later rows too.
        patchtest::expectSameInstrument(*engine->multi().instrument(3), *engine->multi().instrument(4));
    }

    // Cancel on the first progress update that names a sample.
    ExsBuilder exs;
    exs.samples = {{"s0.wav", "", 44100}};
    exs.groups = {{}};
    exs.zones.assign(3, test::ExsTestZone{});
    write(dir / "three.exs", exs.build());
    write(dir / "three.txt",
        "vst samples,Kit,,x,1,0,0,36,t,s0.wav,0,0,36,36,1,1,0,1,2,0,0,38,t,s1.wav,0,0,38,38,1,1,0,1,-1,");
    struct Cancel {
        const char* what;
        // The sample name the progress must show before Cancel is pressed. It has to be one that
        // the importer really reaches, or the import would run to its end.
        const char* detail;
        std::function<std::int32_t()> run;
    } const cancels[] = {
        {"sf2", "Sine",
            [&] { return importSf2IntoSlot(*engine, sf2, 3, presetLocation(dir / "bank.sf2", "P")); }},
        {"exs", "s0.wav",
            [&] { return ExsImporter::import(*engine, 3, patchtest::pathOf(dir / "three.exs")); }},
        {"lm4", "s0.wav",
            [&] { return Lm4Importer::import(*engine, 3, patchtest::pathOf(dir / "three.txt")); }},
    };
    for (const Cancel& c : cancels) {
        SCOPED_TRACE(c.what);
        engine->multi().refreshSlot(3);
        // The previous round ended with an empty slot, so it is filled again: Cancel has to be
        // seen removing an instrument that was there.
        randomInstrument(3, 78);
        // The importers are not given this object as an argument, so it has to be alive while
        // c.run() executes. A new one per round starts with its own script.
        test::ScriptedProgress user;
        user.cancelOnPump(c.detail, 1);
        EXPECT_EQ(c.run(), 1);
        // The difference to the failures above: these imports had got as far as loading samples,
        // and the old instrument does not come back.
        EXPECT_EQ(engine->multi().instrument(3), nullptr);
    }
}

} // namespace
} // namespace zorvik
