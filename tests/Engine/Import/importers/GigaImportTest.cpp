// GigaSampler programs written by libgig (an independent writer; gigdump and
// gigextract check what it wrote) imported into a slot: velocity, stereo,
// key, controller, layer and release-trigger dimensions, the zone values,
// the articulation roles, the failures that leave the slot alone, Cancel,
// the product's feature word, and the conversion to WAV files on disk.
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/Sf2SampleReader.h"
#include "Engine/Import/importers/Giga.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Samples/ContainerSampleReader.h"
#include "Engine/Samples/DlsReader.h"
#include "Engine/Samples/GigaSampleReader.h"
#include "Engine/Samples/SampleFiles.h"
#include "Engine/Samples/containers/ToolRun.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Dialog.h"
#include "support/RequireTool.h"
#include "tests/Engine/Base/streaming/DialogTestSupport.h"
#include "tests/Engine/Core/PlayedInstrument.h"
#include "tests/Engine/Import/importers/WaveReading.h"
#include "tests/Engine/Patch/PatchEngineFixture.h"
#include "tests/support/PitchEstimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>

namespace zorvik {
namespace {

namespace fs = std::filesystem;
namespace hl = oslayer::ui::headless;

// The product's own feature word lacks what the Giga import needs, since an import that is given
// no word returns 10. So the tests pass this one explicitly wherever they expect an import to
// work.
constexpr std::uint32_t kImportersOn = kProductFeatureFlags | kFeatureImporters | kFeatureGigaDls;

// ---- the arithmetic of splits, counters and controller codes ------------------------------------

TEST(GigaConversion, SplitsCountersAndControllerCodes)
{
    // One expected split: zone index, number of zones, and the inclusive low and high value that
    // zone should cover.
    struct Range {
        std::int32_t z, zones, low, high;
    };
    // 128 / zone count wide; 3 zones leave 126 and 127 out.
    for (const Range& r : {Range{0, 4, 0, 31}, Range{1, 4, 32, 63}, Range{3, 4, 96, 127}, Range{0, 3, 0, 41},
             Range{1, 3, 42, 83}, Range{2, 3, 84, 125}, Range{1, 2, 64, 127}}) {
        // No expected bound is negative, so a call that left either output unset would fail the
        // comparisons below.
        std::int32_t low = -1, high = -1;
        // The width is a whole-number division. With 3 zones, 128 / 3 is 42, so zone 2 starts at 2
        // * 42 = 84 and ends at 84 + 41 = 125.
        GigaImporter::controllerSplitRange(r.z, r.zones, low, high);
        EXPECT_EQ(low, r.low) << r.z << "/" << r.zones;
        EXPECT_EQ(high, r.high) << r.z << "/" << r.zones;
    }
    // Keys 36..47 in four; two keys in four give zones a key wide from low + z.
    for (const Range& r :
        {Range{0, 4, 36, 38}, Range{1, 4, 39, 41}, Range{2, 4, 42, 44}, Range{3, 4, 45, 47}}) {
        std::int32_t low = -1, high = -1;
        // The twelve keys 36..47 in four zones are three keys each, so zone 2 starts at 36 + 2 * 3
        // = 42 and ends at 44.
        GigaImporter::keySplitRange(r.z, r.zones, 36, 47, low, high);
        EXPECT_EQ(low, r.low);
        EXPECT_EQ(high, r.high);
    }
    std::int32_t low = -1, high = -1;
    // Zone 3 lands on key 63, above the high key 61 that was passed in: the result is not clamped
    // to the given range.
    GigaImporter::keySplitRange(3, 4, 60, 61, low, high);
    EXPECT_EQ(low, 63);
    EXPECT_EQ(high, 63);

    // Indexes 0 and 7 are the two decay values that the release trigger test meets again as group
    // counters. Index 8 is out of range and yields 0.
    EXPECT_EQ(GigaImporter::releaseTriggerCounter(0), 400);
    EXPECT_EQ(GigaImporter::releaseTriggerCounter(7), 26719);
    EXPECT_EQ(GigaImporter::releaseTriggerCounter(8), 0);
    // With no bit set the answer is 32, one more than the highest possible bit index, so it cannot
    // be mistaken for a real bit. 0x18 is binary 11000, whose lowest set bit is 3.
    EXPECT_EQ(GigaImporter::lowestSetBit(0), 32);
    EXPECT_EQ(GigaImporter::lowestSetBit(0x18), 3);
    EXPECT_EQ(GigaImporter::lowestSetBit(0x80000000u), 31);

    // The stored controller bytes (as libgig writes them for these sources).
    const std::pair<std::int32_t, std::int32_t> codes[]
        = {{0xFF, 128}, {0x03, 1}, {0x05, 2}, {0x83, 3}, {0x07, 4}, {0x8A, 10}, {0x8B, 11}, {0x0D, 12},
            {0x01, 64}, {0x09, 67}, {0xC4, 68}, {0x2D, 95}, {0xF7, 119}, {0x00, -1}, {0x2F, -1}, {0x02, -1}};
    // A code without a controller maps to -1. 0xFF maps to 128, just outside the 0..127 of MIDI
    // controller numbers, so both can be told from an ordinary controller.
    for (const auto& [code, controller] : codes)
        EXPECT_EQ(GigaImporter::controllerOfCode(code), controller) << std::hex << code;
}

// ---- programs of a libgig-written file ---------------------------------------------------------

#ifdef ZORVIK_LIBGIG_WRITER
constexpr bool kHaveWriter = true;
// The path comes from the build. Both branches define the same two names, so the fixture compiles
// with or without the writer and decides at run time.
constexpr const char* kWriter = ZORVIK_LIBGIG_WRITER;
#else
constexpr bool kHaveWriter = false;
constexpr const char* kWriter = "";
#endif

/// Program numbers of the writer's programs.gig, in its order.
enum Program : std::int32_t { kVel, kVel41, kStereo, kKeyCC, kRlsLayer, kDup, kTuned, kRoundRobin, kRandom };
// Indexed by Program, so the two lists must stay in the same order. An item path carries both the
// name from here and the number.
const char* const kProgramNames[]
    = {"Vel", "Vel41", "Stereo", "KeyCC", "RlsLayer", "Dup", "Tuned", "RoundRobin", "Random"};

// Gives each test an engine, a freshly written programs.gig and the hooks that Giga reading needs.
// Tests either call the importer directly through import() and imported(), or go through the
// engine's loader with load(), which depends on the registered importers. Hooks, importers and
// headless dialogs are reached through free functions and so are shared by the whole process,
// which is why TearDown has to put them back.
class GigaImport : public test::PlayedInstrument {
protected:
    static void SetUpTestSuite()
    {
        // The heap belongs to the process and not to this suite: another suite may already have
        // made it, and nothing here destroys it.
        if (!engineHeapExists())
            createEngineHeap();
    }
    void SetUp() override
    {
        if (!kHaveWriter)
            ZORVIK_REQUIRE_TOOL("libgig is not installed: the Giga fixtures cannot be written");
        PlayedInstrument::SetUp();
        // A fatal assertion in the base SetUp only returns from that function. Without this check
        // the code below would go on to use an engine that may not exist.
        if (HasFatalFailure())
            return;
        installPatchFileSupport();
        installSampleReaders();
        // Giga samples are read with the bits the tests switch on.
        SampleReaderHooks hooks;
        // All three readers are set because the whole hook structure is handed over at once. It
        // follows installSampleReaders() so that these hooks are the ones in force.
        hooks.readSf2Sample = &readSf2Sample;
        hooks.readContainerSample = &readContainerSample;
        // The hook's signature has no place for a feature word, so the lambda supplies it. It
        // captures nothing.
        hooks.readGigaSample = [](SampleData& s, const LocationPath& p, bool loadData) {
            return readGigaSample(s, p, loadData, kImportersOn);
        };
        setSampleReaderHooks(hooks);
        // Registers the importers for the loader, which load() relies on. import() passes its own
        // feature word straight to GigaImporter instead.
        installImporters(sf2, kImportersOn);
        // The voice pool is given the addresses of two fixture members, so the engine must be gone
        // before they are. TearDown sees to that.
        engine->voicePool().setContainerReaders(&sf2, &reader);
        hl::reset();
        hl::resetDialogs();
        hl::setEcho(false);
        setEngineModuleHandle(module.handle());
        dir = root / "giga";
        fs::create_directories(dir);
        int status = 0;
        std::istringstream lines(test::runTool(std::string(kWriter) + " --programs " + dir.string(), status));
        // A fatal failure in SetUp keeps the test body from running, so no test starts without its
        // files.
        ASSERT_EQ(status, 0) << "the libgig writer failed";
        file = dir / "programs.gig";
    }
    void TearDown() override
    {
        // The same check as in SetUp, so that a run without the writer does not take down what was
        // not set up.
        if (!kHaveWriter)
            return;
        // The engine is inherited, and C++ destroys the members of this class before those of its
        // base. Left alone, the engine would outlive sf2 and reader, whose addresses its voice
        // pool holds.
        engine.reset();
        setEngineModuleHandle(nullptr);
        // The importers were registered with sf2, so they have to go while it still exists. The
        // standard sample readers then replace the hooks of this fixture for later suites.
        uninstallImporters();
        installSampleReaders();
        hl::reset();
        hl::resetDialogs();
        hl::setEcho(true);
        PlayedInstrument::TearDown();
    }

    // Builds the path of a program, in programs.gig unless another file is given. The number must
    // be a valid index of kProgramNames. The null name and the -1 fill the sample half of the
    // path, which a program leaves unused.
    LocationPath programPath(std::int32_t program, const fs::path& of = {})
    {
        LocationPath p;
        p.makeGigaItemPath(
            test::locationOf(of.empty() ? file : of), nullptr, kProgramNames[program], -1, program);
        return p;
    }
    // Calls the importer itself, without the loader. 0 means success; the tests below also meet 9
    // and 10 as failures.
    std::int32_t import(std::int32_t program, std::int32_t slot = 0)
    {
        return GigaImporter::import(*engine, slot, programPath(program), kImportersOn);
    }
    // Imports into slot 0 and returns a reference to what the slot holds, so it should not be kept
    // across another import. EXPECT is used because gtest's ASSERT macros cannot stand in a
    // function that returns a value.
    const Instrument& imported(std::int32_t program)
    {
        EXPECT_EQ(import(program), 0) << kProgramNames[program];
        return *engine->multi().instrument(0);
    }
    // Takes the user's route through the engine's loader, where the registered importers, the
    // alerts and the progress window come into play.
    std::int32_t load(std::int32_t slot, const LocationPath& l)
    {
        return engine->loadFile(slot, l, 0, true, false, true);
    }
    std::vector<std::string> shown()
    {
        std::vector<std::string> texts;
        for (const auto& a : hl::takeShown())
            texts.push_back(a.text);
        return texts;
    }
    /// gigdump's "VelocityUpperLimit=" values of one program, in order.
    std::vector<int> dumpedUpperLimits(const char* program)
    {
        int status = 0;
        // The result stays empty when gigdump fails or is not installed. The caller takes that as
        // "nothing to compare" and not as an error.
        const std::string text = test::runTool("gigdump '" + file.string() + "'", status);
        std::vector<int> out;
        if (status != 0)
            return out;
        // The closing quote and comma are part of the search, so that "Vel" does not match the
        // entry of "Vel41".
        const std::size_t at = text.find(std::string("\"") + program + "\",");
        // The next instrument heading bounds the search. For the last program there is none and
        // end is npos, which every found position is below.
        const std::size_t end = text.find("Instrument ", at + 1);
        // The 19 added to the position is the length of "VelocityUpperLimit=", so atoi starts at
        // the first digit.
        for (std::size_t p = text.find("VelocityUpperLimit=", at); p < end && p != std::string::npos;
             p = text.find("VelocityUpperLimit=", p + 1))
            out.push_back(std::atoi(text.c_str() + p + 19));
        return out;
    }

    Sf2File sf2;
    // Has its own copy of the feature word. The voice pool reads through it, and the last test
    // uses it directly to open a file.
    DlsReader reader{kImportersOn};
    test::DialogModule module;
    fs::path dir, file;
};

// The file stores only upper limits, so each range starts one above the limit before it and the
// first starts at 1. For Vel, 40, 80 and 127 give 1..40, 41..80 and 81..127. The fourth limit,
// again 127, would have to start at 128 and yields no zone.
TEST_F(GigaImport, VelocityLimitsBecomeVelocityRanges)
{
    struct Case {
        Program program;
        std::vector<int> limits; // as gigdump lists them
        std::vector<std::pair<int, int>> ranges;
    };
    const Case cases[] = {
        {kVel, {40, 80, 127, 127}, {{1, 40}, {41, 80}, {81, 127}}},
        // 41..41 is dropped and its velocity joins the next zone.
        {kVel41, {40, 41, 127, 127}, {{1, 40}, {41, 127}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kProgramNames[c.program]);
        const std::vector<int> dumped = dumpedUpperLimits(kProgramNames[c.program]);
        // Checks the fixture itself against an independent tool, but only where that tool gave an
        // answer.
        if (!dumped.empty()) {
            EXPECT_EQ(dumped, c.limits);
        }
        const Instrument& ins = imported(c.program);
        EXPECT_EQ(ins.name, kProgramNames[c.program]);
        // Fatal on purpose, because the loop below uses the zone index on c.ranges as well.
        ASSERT_EQ(ins.zoneCount(), static_cast<std::int32_t>(c.ranges.size()));
        for (std::int32_t i = 0; i < ins.zoneCount(); ++i) {
            const Zone* z = ins.zone(i);
            EXPECT_EQ(z->lowVelocity, c.ranges[static_cast<std::size_t>(i)].first) << i;
            EXPECT_EQ(z->highVelocity, c.ranges[static_cast<std::size_t>(i)].second) << i;
            EXPECT_EQ(z->lowKey, 0);
            EXPECT_EQ(z->highKey, 127);
            EXPECT_EQ(z->rootKey, 69);
        }
    }
}

TEST_F(GigaImport, AStereoPairIsOneZone)
{
    const Instrument& ins = imported(kStereo);
    ASSERT_EQ(ins.zoneCount(), 1);
    ASSERT_EQ(ins.groupCount(), 1);
    // The two halves become one two-channel sample. The stereo dimension therefore adds neither a
    // second zone nor a second group.
    EXPECT_EQ(ins.zone(0)->sample->channels, 2);
    EXPECT_EQ(ins.group(0)->gigaDimensionRegion, -1);
    // The trailing space is part of the name: the list of dimensions that would follow in brackets
    // is empty here.
    EXPECT_EQ(ins.group(0)->name, "Giga #1 ");
}

TEST_F(GigaImport, KeyAndControllerSplitsBecomeStartCriteria)
{
    const Instrument& ins = imported(kKeyCC);
    // Keyboard in bits 0-1, the modulation wheel in bits 2-3: sixteen groups.
    ASSERT_EQ(ins.groupCount(), 16);
    ASSERT_EQ(ins.zoneCount(), 16);
    // Group names count from 1 while indexes count from 0, so index 2 is "#3".
    EXPECT_EQ(ins.group(2)->name, "Giga #3 (key, CC#1)");
    for (std::int32_t n = 0; n < 16; ++n) {
        SCOPED_TRACE(n);
        const Group& g = *ins.group(n);
        // The criteria follow the order of the dimensions in the index bits, the keyboard first
        // and the controller second.
        const GroupStartCriterion& key = g.startCriteria[0];
        const GroupStartCriterion& cc = g.startCriteria[1];
        EXPECT_EQ(key.mode, GroupStartCriterion::kOnKey);
        // For n = 6, binary 0110, the low two bits are 2 and give keys 42..44, while the high two
        // bits are 1 and give controller values 32..63.
        EXPECT_EQ(key.key_min, 36 + 3 * (n & 3));
        EXPECT_EQ(key.key_max, 38 + 3 * (n & 3));
        EXPECT_EQ(cc.mode, GroupStartCriterion::kOnController);
        EXPECT_EQ(cc.controller, 1);
        EXPECT_EQ(cc.cc_min, 32 * (n >> 2));
        EXPECT_EQ(cc.cc_max, 32 * (n >> 2) + 31);
        // An unused criterion is marked by its mode, which shows that the two dimensions take up
        // exactly two entries.
        EXPECT_EQ(g.startCriteria[2].mode, GroupStartCriterion::kNone);
        // Each zone keeps the full key range of its region. The key split lives only in the
        // group's criterion, so narrowing the zones too would state it twice.
        EXPECT_EQ(ins.zone(n)->lowKey, 36);
        EXPECT_EQ(ins.zone(n)->highKey, 47);
    }
}

TEST_F(GigaImport, ReleaseTriggerAndLayerCrossfade)
{
    const Instrument& ins = imported(kRlsLayer);
    ASSERT_EQ(ins.groupCount(), 4);
    // Bit 0 release trigger (decay 0 in region 1, 7 in region 3), bit 1 the layer.
    const Group& plain = *ins.group(0);
    const Group& release0 = *ins.group(1);
    // Index 2 has only bit 1 set: the second layer without the release trigger. Index 3 has both
    // bits.
    const Group& layer = *ins.group(2);
    const Group& release7 = *ins.group(3);
    EXPECT_EQ(plain.name, "Giga #1 (layer)");
    EXPECT_EQ(release0.name, "Giga #2 (rls.trig. , layer)");
    EXPECT_EQ(plain.releaseTrigger, 0);
    EXPECT_EQ(release0.releaseTrigger, 1);
    EXPECT_EQ(release0.rlsTrigCounter, 400);
    EXPECT_EQ(release7.rlsTrigCounter, 26719);

    // Slot 0 the crossfade of controller 11, then velocity to volume and to
    // cutoff (libgig's velocity scale 0), bend, and the release counter.
    for (const Group* g : {&plain, &release0, &layer, &release7}) {
        // The crossfade takes slot 0 in all four groups and pushes the others up by one. Without a
        // crossfade, as in the Tuned program, velocity to volume sits in slot 0.
        const ExternalModulationSlot& x = g->extMods[0];
        EXPECT_EQ(x.state, 1);
        EXPECT_EQ(x.source, kSourceMidiCC);
        EXPECT_EQ(x.ccNumber, 11);
        EXPECT_EQ(x.routing.entries[0].target, kTargetVolume);
        EXPECT_EQ(g->extMods[1].source, kSourceVelocity);
        EXPECT_EQ(g->extMods[2].source, kSourceVelocity);
        EXPECT_EQ(g->extMods[3].source, kSourcePitchBend);
    }
    // Only a release group needs the counter, so it takes the next free slot after the pitch bend.
    // The plain group leaves that slot inactive.
    EXPECT_EQ(release0.extMods[4].source, kSourceRlsTrigCounter);
    EXPECT_EQ(release0.extMods[4].routing.entries[0].target, kTargetVolume);
    EXPECT_FLOAT_EQ(release0.extMods[4].routing.entries[0].intensity, 1.0f);
    EXPECT_EQ(plain.extMods[4].state, 0);

    // Layer 0 fades out over 0..63; layer 1 (inverted) fades in over 64..127.
    const ExternalModulationSlot& out = plain.extMods[0];
    EXPECT_EQ(out.tableUsed, 1);
    // Entry i of the falling ramp is 1 - i / 63, so entry 21 is about 0.667. Past the end of the
    // ramp the table stays at 0, which silences the layer for controller values 64..127.
    EXPECT_FLOAT_EQ(out.routing.entries[0].intensity, 1.0f);
    EXPECT_FLOAT_EQ(out.mappingTable[0], 1.0f);
    EXPECT_NEAR(out.mappingTable[21], 1.0f - 21.0f / 63.0f, 1e-6);
    EXPECT_FLOAT_EQ(out.mappingTable[63], 0.0f);
    EXPECT_FLOAT_EQ(out.mappingTable[100], 0.0f);
    // The mask has one bit per table entry in words of 32. Entry 0 is bit 0 of word 0, and entry
    // 63 is bit 31 of word 1, since 63 = 32 + 31. These are the two ends of the ramp.
    EXPECT_TRUE(out.setEntryMask[0] & 1u);
    EXPECT_TRUE(out.setEntryMask[1] & (1u << 31));
    const ExternalModulationSlot& in = layer.extMods[0];
    // The inverted layer is told by the sign of the intensity. The table itself rises from 0 at 64
    // to 1 at 127, so entry 95 is (95 - 64) / 63, about 0.492.
    EXPECT_FLOAT_EQ(in.routing.entries[0].intensity, -1.0f);
    EXPECT_FLOAT_EQ(in.mappingTable[63], 0.0f);
    EXPECT_FLOAT_EQ(in.mappingTable[64], 0.0f);
    EXPECT_NEAR(in.mappingTable[95], 31.0f / 63.0f, 1e-6);
    EXPECT_FLOAT_EQ(in.mappingTable[127], 1.0f);
    // The ends of the rising ramp: entry 64 is bit 0 of word 2, and entry 127 is bit 31 of word 3.
    EXPECT_TRUE(in.setEntryMask[2] & 1u);
    EXPECT_TRUE(in.setEntryMask[3] & (1u << 31));
}

TEST_F(GigaImport, ZoneValuesAndTheDefaultArticulation)
{
    const Instrument& ins = imported(kTuned);
    ASSERT_EQ(ins.zoneCount(), 1);
    const Zone& z = *ins.zone(0);
    // The tune is a frequency ratio and not cents: 50 cents are 2^(50/1200), about 1.0293.
    EXPECT_NEAR(z.zoneTune, std::exp2(50.0 / 1200.0), 1e-6);
    // The stored attenuation is -6 dB (libgig's gain): the level doubles.
    EXPECT_NEAR(z.zoneVolume, 2.0, 1e-6);
    // Together with the Pan cases of the articulation test this fits (pan + 64) / 128 for a signed
    // pan: -64 gives 0, -1 gives 63/128, 0 gives 0.5 and 63 gives 127/128. The right end therefore
    // never quite reaches 1.
    EXPECT_FLOAT_EQ(z.zonePan, 0.0f); // hard left: stored 127
    EXPECT_EQ(z.loops[0].mode, kLoopUntilEnd);
    // 100 and 1000 frames at 44.1 kHz, kept in frames of the engine's 48 kHz.
    EXPECT_EQ(z.loops[0].loopStart, 109);
    // The factor is 48000 / 44100. 100 frames become 108.84 and 1000 become 1088.44, so the
    // expected 109 and 1088 mean rounding to the nearest frame; cutting off would have given 108
    // for the start.
    EXPECT_EQ(z.loops[0].loopLength, 1088);

    // libgig's defaults: amplitude envelope decay 5 ms, sustain 100 %,
    // release 0.3 s; filter off (no filter envelope; slot 1's entry would
    // carry the cutoff 0.4, but velocity scale 0 routes velocity to the
    // cutoff at 1.0, which leaves max(0, 0.85 - 1.0) for it); velocity
    // response depth 3 gives 0.5.
    const Group& g = *ins.group(0);
    EXPECT_EQ(g.name, "Giga #1 ");
    // The internal modulators have fixed places: 0 the amplitude envelope, 1 the filter envelope,
    // 2 the pitch envelope and 3 the LFO. An unused one stays in its place as kModEmpty, so the
    // later ones do not move up.
    EXPECT_EQ(g.intMods[0].kind, kModEnvelope);
    EXPECT_NEAR(g.intMods[0].envelope.decay, 5.0, 0.01);
    EXPECT_NEAR(g.intMods[0].envelope.release, 300.0, 0.1);
    EXPECT_FLOAT_EQ(g.intMods[0].envelope.sustain, 1.0f);
    // The slot has no envelope, yet its routing entry is still aimed at the cutoff. Kind and
    // routing have to be checked separately.
    EXPECT_EQ(g.intMods[1].kind, kModEmpty);
    EXPECT_EQ(g.intMods[1].routing.entries[0].target, kTargetFilterCutoff);
    EXPECT_FLOAT_EQ(g.intMods[1].routing.entries[0].intensity, 0.0f);
    EXPECT_FLOAT_EQ(g.inserts.filter.cutoff, 0.0f);
    EXPECT_EQ(g.intMods[2].kind, kModEmpty);
    EXPECT_EQ(g.intMods[3].kind, kModEmpty);
    // The values fit (6 - depth) / 6: depth 3 gives 0.5, and the probes below expect 1.0 for depth
    // 0 and 2/6 for depth 4. A smaller depth means a stronger velocity response.
    EXPECT_NEAR(g.extMods[0].routing.entries[0].intensity, 0.5, 1e-6);
    EXPECT_EQ(g.extMods[1].source, kSourceVelocity);
    EXPECT_EQ(g.extMods[1].routing.entries[0].target, kTargetFilterCutoff);
    EXPECT_FLOAT_EQ(g.extMods[1].routing.entries[0].intensity, 1.0f);
    // The external slots are filled without gaps. Here the pitch bend is third, after velocity to
    // volume and velocity to cutoff.
    EXPECT_NEAR(g.extMods[2].routing.entries[0].intensity, 1.0 / 12.0, 1e-6);
    EXPECT_EQ(g.keyTracking, 1);
}

TEST_F(GigaImport, ArticulationRolesBecomeGroupSettings)
{
    using Check = std::function<void(const Group&, const Zone&)>;
    // One probe: the fields handed to the writer, and the check of the single group and zone that
    // come out of the import.
    struct Case {
        const char* fields; // of the writer's probe program
        Check check;
    };
    // Velocity scale 100 keeps velocity off the cutoff where the case is about something else.
    const Case cases[] = {
        {"EG1Attack=2,EG1Decay1=0.5,EG1Sustain=250,EG1Release=3",
            [](const Group& g, const Zone&) {
                // The file's times are in seconds and the engine's in milliseconds, so 2 becomes
                // 2000. The sustain is stored in thousandths, so 250 becomes 0.25.
                const EnvelopeSettings& e = g.intMods[0].envelope;
                EXPECT_EQ(g.intMods[0].kind, kModEnvelope);
                EXPECT_EQ(g.intMods[0].routing.entries[0].target, kTargetVolume);
                EXPECT_NEAR(e.attack, 2000.0, 0.5);
                EXPECT_NEAR(e.decay, 500.0, 0.5);
                EXPECT_FLOAT_EQ(e.sustain, 0.25f);
                EXPECT_NEAR(e.release, 3000.0, 0.5);
                EXPECT_FLOAT_EQ(e.hold, 0.0f);
            }},
        {"VCFEnabled=1,VCFCutoff=127,VCFResonance=110,VCFVelocityScale=100,EG2Attack=0.5,EG2Sustain=500",
            [](const Group& g, const Zone&) {
                EXPECT_EQ(g.inserts.filter.type, 3);
                // The group's own cutoff stays at 0 even though the file says 127. The cutoff is
                // carried by the intensity of the filter envelope's routing, checked below.
                EXPECT_FLOAT_EQ(g.inserts.filter.cutoff, 0.0f);
                EXPECT_NEAR(g.inserts.filter.resonance, 0.5, 1e-6);
                EXPECT_EQ(g.intMods[1].kind, kModEnvelope);
                EXPECT_NEAR(g.intMods[1].routing.entries[0].intensity, std::log(3.0) / 1.7, 1e-5);
                // Very short filter attacks are dropped. Two probes below fix the border: 0.007 s
                // becomes 0, while 0.008 s is kept as 8 ms.
                EXPECT_NEAR(g.intMods[1].envelope.attack, 500.0, 0.5);
                EXPECT_FLOAT_EQ(g.intMods[1].envelope.sustain, 0.5f);
                // With velocity scale 100 there is no velocity-to-cutoff slot, so the pitch bend
                // moves up from slot 2 to slot 1.
                EXPECT_EQ(g.extMods[1].source, kSourcePitchBend);
            }},
        {"VCFEnabled=1,VCFType=255,VCFVelocityScale=100",
            [](const Group& g, const Zone&) { EXPECT_EQ(g.inserts.filter.type, 6); }},
        {"VCFEnabled=1,VCFType=1,VCFVelocityScale=100",
            [](const Group& g, const Zone&) { EXPECT_EQ(g.inserts.filter.type, 5); }},
        {"VCFEnabled=1,VCFType=2,VCFVelocityScale=100",
            [](const Group& g, const Zone&) { EXPECT_EQ(g.inserts.filter.type, 4); }},
        {"VCFEnabled=1,VCFType=3,VCFVelocityScale=100",
            [](const Group& g, const Zone&) { EXPECT_EQ(g.inserts.filter.type, 9); }},
        {"VCFType=3,VCFVelocityScale=100",
            [](const Group& g, const Zone&) {
                EXPECT_EQ(g.inserts.filter.type, 0); // a disabled filter stays as it is
                EXPECT_EQ(g.intMods[1].kind, kModEmpty);
                // Without an envelope the entry still carries the default cutoff of 0.4. Scale 100
                // takes nothing from it, whereas scale 0 in the test above brought it down to 0.
                EXPECT_FLOAT_EQ(g.intMods[1].routing.entries[0].intensity, 0.4f);
            }},
        {"VCFEnabled=1,VCFVelocityScale=100,EG2Attack=0.007",
            [](const Group& g, const Zone&) { EXPECT_FLOAT_EQ(g.intMods[1].envelope.attack, 0.0f); }},
        {"VCFEnabled=1,VCFVelocityScale=100,EG2Attack=0.008",
            [](const Group& g, const Zone&) { EXPECT_NEAR(g.intMods[1].envelope.attack, 8.0, 0.01); }},
        {"VCFEnabled=1,VCFCutoff=127,VCFVelocityScale=40",
            [](const Group& g, const Zone&) {
                EXPECT_EQ(g.extMods[1].source, kSourceVelocity);
                EXPECT_EQ(g.extMods[1].routing.entries[0].target, kTargetFilterCutoff);
                // 0.36 equals (1 - 40/100) squared, and the same formula gives the 1.0 that scale
                // 0 produced in the test above.
                EXPECT_NEAR(g.extMods[1].routing.entries[0].intensity, 0.36, 1e-6);
                // Velocity and envelope share the cutoff's travel: what velocity takes is missing
                // here, 0.85 - 0.36 = 0.49.
                EXPECT_NEAR(g.intMods[1].routing.entries[0].intensity, 0.49, 1e-6);
            }},
        {"EG3Depth=600,EG3Attack=2",
            [](const Group& g, const Zone&) {
                const InternalModulatorSlot& m = g.intMods[2];
                EXPECT_EQ(m.kind, kModEnvelope);
                EXPECT_EQ(m.envelope.type, kEnvelopeDbd);
                EXPECT_EQ(m.routing.entries[0].target, kTargetPitch);
                // The depth is in cents, and an intensity of 1 stands for 3600 of them, or three
                // octaves. 600 cents give about 0.167.
                EXPECT_NEAR(m.routing.entries[0].intensity, 600.0 / 3600.0, 1e-6);
                // This envelope type has no attack in the usual sense, so the file's attack time
                // is expected in its first decay stage.
                EXPECT_NEAR(m.envelope.decay1, 2000.0, 0.5);
            }},
        {"LFO1InternalDepth=300,LFO1Frequency=5",
            [](const Group& g, const Zone&) {
                const InternalModulatorSlot& m = g.intMods[3];
                EXPECT_EQ(m.kind, kModLfo);
                EXPECT_EQ(m.waveform, 2);
                EXPECT_EQ(m.routing.entries[0].target, kTargetVolume);
                // 300 / 1200 = 0.25, the same scale that turns the 600 of LFO3 into 0.5 below.
                EXPECT_NEAR(m.routing.entries[0].intensity, 0.25, 1e-6);
                EXPECT_NEAR(m.frequency, 5.0, 1e-4);
            }},
        {"LFO2InternalDepth=300",
            [](const Group& g, const Zone&) {
                EXPECT_EQ(g.intMods[3].routing.entries[0].target, kTargetFilterCutoff);
            }},
        // A later active LFO replaces an earlier one.
        {"LFO1InternalDepth=300,LFO3InternalDepth=600",
            [](const Group& g, const Zone&) {
                // The three LFOs aim at volume, cutoff and pitch in turn but share slot 3, so only
                // one survives. Slot 4 has to stay empty, or the earlier one would still be
                // playing.
                EXPECT_EQ(g.intMods[3].routing.entries[0].target, kTargetPitch);
                EXPECT_NEAR(g.intMods[3].routing.entries[0].intensity, 0.5, 1e-6);
                EXPECT_EQ(g.intMods[4].kind, kModEmpty);
            }},
        {"PitchTrack=0", [](const Group& g, const Zone&) { EXPECT_EQ(g.keyTracking, 0); }},
        {"VelocityResponseDepth=0",
            [](const Group& g, const Zone&) {
                EXPECT_FLOAT_EQ(g.extMods[0].routing.entries[0].intensity, 1.0f);
            }},
        {"VelocityResponseDepth=4",
            [](const Group& g, const Zone&) {
                EXPECT_NEAR(g.extMods[0].routing.entries[0].intensity, 2.0 / 6.0, 1e-6);
            }},
        {"Pan=63", [](const Group&, const Zone& z) { EXPECT_FLOAT_EQ(z.zonePan, 0.9921875f); }},
        {"Pan=-1", [](const Group&, const Zone& z) { EXPECT_FLOAT_EQ(z.zonePan, 0.4921875f); }},
        {"Pan=0", [](const Group&, const Zone& z) { EXPECT_FLOAT_EQ(z.zonePan, 0.5f); }},
    };
    const fs::path probes = dir / "probes";
    fs::create_directories(probes);
    // One run of the writer produces all probes. The fields are separate words on the command line
    // and also name the files, so a case must not contain spaces or characters the shell treats
    // specially.
    std::string command = std::string(kWriter) + " --fields " + probes.string();
    for (const Case& c : cases)
        command += std::string(" ") + c.fields;
    int status = 0;
    test::runTool(command, status);
    ASSERT_EQ(status, 0) << command;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        LocationPath p;
        p.makeGigaItemPath(
            test::locationOf(probes / (std::string(c.fields) + ".gig")), nullptr, "probe", -1, 0);
        // Each case is imported over the previous one in slot 0, so a failed import must end the
        // test; otherwise the checks would look at the instrument of the case before.
        ASSERT_EQ(GigaImporter::import(*engine, 0, p, kImportersOn), 0);
        const Instrument& ins = *engine->multi().instrument(0);
        ASSERT_EQ(ins.groupCount(), 1);
        ASSERT_EQ(ins.zoneCount(), 1);
        c.check(*ins.group(0), *ins.zone(0));
    }
}

TEST_F(GigaImport, FailuresLeaveTheSlotAndCancelEmptiesIt)
{
    // The same program goes into two slots. Slot 1 is not touched again and serves as the
    // reference for whether a failed import changed slot 0.
    ASSERT_EQ(load(0, programPath(kDup)), 0);
    ASSERT_EQ(load(1, programPath(kDup)), 0);
    EXPECT_TRUE(shown().empty());
    std::ofstream(dir / "empty.gig").close();
    LocationPath samples;
    // The other half of the path is used here: sample name and index are set, while the program is
    // null and -1.
    samples.makeGigaItemPath(test::locationOf(file), "mono", nullptr, 0, -1);
    LocationPath beyond;
    // Number 40 lies far beyond the nine programs of the file.
    beyond.makeGigaItemPath(test::locationOf(file), nullptr, "Far", -1, 40);
    struct Case {
        const char* what;
        LocationPath path;
        std::int32_t result;
    };
    // The codes keep two kinds of failure apart: 9 when the path names no program of the file, 10
    // when the file itself cannot be read.
    const Case cases[] = {
        {"a sample, not a program", samples, 9},
        {"no such program", beyond, 9},
        {"missing file", programPath(kVel, dir / "none.gig"), 10},
        {"empty file", programPath(kVel, dir / "empty.gig"), 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(GigaImporter::import(*engine, 0, c.path, kImportersOn), c.result);
        patchtest::expectSameInstrument(*engine->multi().instrument(0), *engine->multi().instrument(1));
    }

    // The product's word: 10 at once; registered with it, the loader has no
    // importer and cannot open the program.
    EXPECT_EQ(GigaImporter::import(*engine, 0, programPath(kVel)), 10);
    uninstallImporters();
    installImporters(sf2);
    EXPECT_EQ(load(0, programPath(kVel)), 10);
    const std::vector<std::string> alerts = shown();
    // Exactly one alert, although several imports failed before this load: the direct calls report
    // only through their result, and it is the loader that tells the user.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("cannot open"), std::string::npos) << alerts[0];
    patchtest::expectSameInstrument(*engine->multi().instrument(0), *engine->multi().instrument(1));
    // The importers go back in with the full word, since the load that is cancelled next has to
    // get as far as the progress window.
    uninstallImporters();
    installImporters(sf2, kImportersOn);

    // Cancel in the progress window: the slot is emptied, 1.
    hl::pushClick(kProgressDialog, 303);
    // Both the click and the answer are queued before the load, because the dialogs come up while
    // it runs and the test has no chance to step in.
    hl::pushAnswer(oslayer::ui::AlertButton::Yes);
    EXPECT_EQ(load(0, programPath(kDup)), 1);
    // An empty slot may be either a null pointer or an instrument without zones; both count.
    EXPECT_TRUE(engine->multi().instrument(0) == nullptr || engine->multi().instrument(0)->zoneCount() == 0);
}

TEST_F(GigaImport, SavedToDiskTheWavesAreWrittenOnceUnderTheirNames)
{
    // Two equal copies again: slot 1 is the target of the cancelled import, and slot 2 shows what
    // it should still contain.
    ASSERT_EQ(load(1, programPath(kTuned)), 0);
    ASSERT_EQ(load(2, programPath(kTuned)), 0);
    // Puts the global settings back when the test ends, also when an ASSERT leaves it early. The
    // initialisers save the old values, and the exchange switches streaming on in the same step,
    // so this must be constructed before the settings are changed below.
    struct Settings {
        std::uint8_t streaming = gProgramSettings.enableQVT.exchange(1);
        std::int32_t buffer = gProgramSettings.bufferSizeQVT.load();
        std::int32_t voiceBuffer = gProgramSettings.bufferSizeVoiceQVT.load();
        ~Settings()
        {
            gProgramSettings.activateQVTOnLoad_Giga = 0;
            gProgramSettings.lastLoadSavePath.clear();
            gProgramSettings.enableQVT.store(streaming);
            gProgramSettings.bufferSizeQVT.store(buffer);
            gProgramSettings.bufferSizeVoiceQVT.store(voiceBuffer);
        }
    } restore;
    ProgramSettings::setStreamingBufferSize(0);
    // Makes the importer ask for a place on disk and write the samples there as WAV files.
    gProgramSettings.activateQVTOnLoad_Giga = 1;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    gProgramSettings.lastLoadSavePath = patchtest::pathOf(out);

    // Cancelling the chooser: 10, the slot as it was, nothing written.
    hl::pushFileAnswer(std::nullopt);
    EXPECT_EQ(GigaImporter::import(*engine, 1, programPath(kDup), kImportersOn), 10);
    patchtest::expectSameInstrument(*engine->multi().instrument(1), *engine->multi().instrument(2));
    EXPECT_TRUE(test::filesIn(out).empty());
    // Drops the request of the cancelled chooser, so that the count further down covers only the
    // second import.
    hl::takeFileRequests();

    // Two waves of the pool named "N": N.wav and N(1).wav, equal to what
    // gigextract writes of samples 3 and 4.
    hl::pushFileAnswer((out / "Dup.mvi").string());
    ASSERT_EQ(GigaImporter::import(*engine, 0, programPath(kDup), kImportersOn), 0);
    EXPECT_EQ(shown(), std::vector<std::string>());
    const auto requests = hl::takeFileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].initialName, "Dup");
    // The folder is named after the file chosen in the dialog and lies beside it. In the listing
    // "N(1).wav" comes before "N.wav", because "(" sorts before ".".
    const std::vector<fs::path> waves = test::filesIn(out / "Dup Samples");
    ASSERT_EQ(waves.size(), 2u);
    EXPECT_EQ(waves[0].filename(), "N(1).wav");
    EXPECT_EQ(waves[1].filename(), "N.wav");
    EXPECT_TRUE(fs::exists(out / "Dup.mvi"));
    const Instrument& ins = *engine->multi().instrument(0);
    for (std::int32_t i = 0; i < ins.groupCount(); ++i)
        EXPECT_EQ(ins.group(i)->playback.playbackMode, kModeStreaming);
    // The zones now read their samples from those files.
    ASSERT_EQ(ins.zoneCount(), 2);
    for (std::int32_t i = 0; i < ins.zoneCount(); ++i) {
        ASSERT_NE(ins.zone(i)->sample, nullptr);
        // A plain path is an ordinary file and not an item inside a container, so playing these
        // zones no longer needs the .gig file.
        EXPECT_EQ(ins.zone(i)->sample->path.kind(), LocationPath::kPlain);
    }

    const fs::path extracted = dir / "extracted";
    fs::create_directories(extracted);
    int status = 0;
    test::runTool("gigextract '" + file.string() + "' '" + extracted.string() + "' 3 4", status);
    // 127 is the shell's status for a command it cannot find. The check for the file also covers a
    // tool that ran without writing it.
    if (status == 127 || !fs::exists(extracted / "3_N.wav")) {
        ZORVIK_REQUIRE_TOOL("gigextract (gigtools) is not installed");
    } else {
        const test::WaveRead mine0 = test::readWave(out / "Dup Samples" / "N.wav");
        const test::WaveRead mine1 = test::readWave(out / "Dup Samples" / "N(1).wav");
        const test::WaveRead theirs0 = test::readWave(extracted / "3_N.wav");
        const test::WaveRead theirs1 = test::readWave(extracted / "4_N.wav");
        EXPECT_EQ(mine0.rate, 44100);
        EXPECT_EQ(mine0.frames.size(), 4410u);
        EXPECT_EQ(mine0.frames, theirs0.frames);
        EXPECT_EQ(mine1.frames, theirs1.frames);
        // Both waves have the same name in the pool. If they were equal in content too, a mix-up
        // of the two files would go unnoticed.
        EXPECT_NE(mine0.frames, mine1.frames);
    }
}

TEST_F(GigaImport, AProgramBeyondTheInstrumentsLimitStopsThereOnce)
{
    int status = 0;
    test::runTool(std::string(kWriter) + " --many " + dir.string(), status);
    ASSERT_EQ(status, 0);
    LocationPath many;
    many.makeGigaItemPath(test::locationOf(dir / "many.gig"), nullptr, "Many", -1, 0);
    // 140 regions x 32 dimension regions: the import keeps what fits and
    // says so once.
    ASSERT_EQ(GigaImporter::import(*engine, 0, many, kImportersOn), 0);
    const std::vector<std::string> alerts = shown();
    EXPECT_EQ(alerts.size(), 1u);
    const Instrument& ins = *engine->multi().instrument(0);
    // 140 * 32 would be 4480 zones. The limit of 4096 is reached after 128 full regions, and the
    // other 384 zones are left out under a single alert.
    EXPECT_EQ(ins.zoneCount(), 4096);
    EXPECT_EQ(ins.groupCount(), 32); // one per dimension region, shared by the regions
    EXPECT_EQ(ins.group(5)->name, "Giga #6 unsupported dimension");
    // The dimension region is recorded as the group's index here, unlike the stereo program, whose
    // only group has -1.
    EXPECT_EQ(ins.group(5)->gigaDimensionRegion, 5);
}

TEST_F(GigaImport, LoadedProgramPlaysItsWaves)
{
    ASSERT_EQ(load(0, programPath(kDup)), 0);
    // Region 0..59 plays the 440 Hz "N", 60..127 the 880 Hz one; both at root 69.
    noteOn(57, 100);
    const std::vector<float> low = render(kRate / 8);
    // Note 57 is twelve semitones below the root 69, so the 440 Hz wave sounds at 220 Hz. The wave
    // of the upper region would have given 440 Hz, well outside the tolerance.
    EXPECT_NEAR(testsupport::estimatePitch(low, kRate / 40, kRate / 20, kRate), 220.0, 3.0);
}

/// The amplitude of the hz component of x (one DFT bin).
double levelAt(const std::vector<float>& x, double hz, double rate)
{
    // Correlating with both cosine and sine makes the result independent of the phase of the wave.
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        re += x[i] * std::cos(2.0 * M_PI * hz * static_cast<double>(i) / rate);
        im += x[i] * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate);
    }
    // A sine of amplitude A sums to about A * N / 2, and the factor 2 / N turns that back into A.
    // The input must not be empty, because its size is the divisor.
    return 2.0 * std::hypot(re, im) / static_cast<double>(x.size());
}

TEST_F(GigaImport, RoundRobinAndRandomPlayOneAlternativePerNote)
{
    // Alternative 0 plays the 440 Hz wave, alternative 1 the 880 Hz one. The
    // program goes through the loader, which splits the groups as this
    // product keeps them.
    for (const Program p : {kRoundRobin, kRandom}) {
        SCOPED_TRACE(kProgramNames[p]);
        ASSERT_EQ(load(0, programPath(p)), 0);
        std::vector<int> played;
        for (int note = 0; note < 16; ++note) {
            noteOn(69, 100);
            // An eighth of a second holds 55 whole periods of 440 Hz and 110 of 880 Hz, so a
            // steady tone at one hardly shows up in the level of the other.
            const std::vector<float> x = render(kRate / 8);
            noteOff(69);
            // A second is rendered after the note-off and thrown away, so that the tail of this
            // note does not count as the other alternative in the next one.
            render(kRate);
            const double a = levelAt(x, 440.0, kRate), b = levelAt(x, 880.0, kRate);
            // One of the two, never both.
            ASSERT_GT(std::max(a, b), 0.05) << note;
            // A share of one percent allows for leakage between the two measurements, but not for
            // both waves sounding together.
            ASSERT_LT(std::min(a, b), 0.01 * std::max(a, b)) << note << ": " << a << " " << b;
            played.push_back(a > b ? 0 : 1);
        }
        if (p == kRoundRobin) {
            // The strict order starts at alternative 0, so the counter has to be fresh after the
            // load and move on by one with every note.
            for (std::size_t i = 0; i < played.size(); ++i)
                EXPECT_EQ(played[i], static_cast<int>(i % 2)) << i;
        } else {
            // No order can be expected from random choice, so it is enough that both alternatives
            // turn up within the 16 notes.
            EXPECT_GT(std::count(played.begin(), played.end(), 0), 0);
            EXPECT_GT(std::count(played.begin(), played.end(), 1), 0);
        }
    }
}

TEST_F(GigaImport, ALayoutTheReaderDoesNotKnowIsRefused)
{
    int status = 0;
    test::runTool(std::string(kWriter) + " --versions " + dir.string(), status);
    ASSERT_EQ(status, 0);
    auto vel2 = [&](const char* name) {
        LocationPath p;
        p.makeGigaItemPath(test::locationOf(dir / name), nullptr, "Vel2", -1, 0);
        return p;
    };
    // The control case: the same program in the version 2 layout loads and splits at 64, so the
    // refusal below is due to the layout and not to the program.
    ASSERT_EQ(load(1, vel2("v2.gig")), 0);
    const Instrument& two = *engine->multi().instrument(1);
    ASSERT_EQ(two.zoneCount(), 2);
    EXPECT_EQ(two.zone(0)->highVelocity, 64);
    EXPECT_EQ(two.zone(1)->lowVelocity, 65);

    // The default layout of libgig's version 3 (eight dimensions, 256 wave
    // indices per region): no programs to list, and the import leaves the
    // slot as it was.
    ASSERT_EQ(load(0, programPath(kTuned)), 0);
    const Instrument* before = engine->multi().instrument(0);
    // The file reads (its waves list); the program of the unknown layout does not import.
    const int read = reader.read(test::locationOf(dir / "v3.gig"));
    EXPECT_TRUE(read == kDlsOk || read == kDlsUnknownChunk) << read;
    EXPECT_EQ(GigaImporter::import(*engine, 0, vel2("v3.gig"), kImportersOn), 10);
    // Compares the pointers, which is stricter than comparing contents: the slot must still hold
    // the very same instrument and not an equal replacement.
    EXPECT_EQ(engine->multi().instrument(0), before);
    EXPECT_EQ(before->zoneCount(), 1);
}

} // namespace
} // namespace zorvik
