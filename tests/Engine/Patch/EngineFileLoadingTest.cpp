// SamplerEngine::loadFile: dispatch to the patch loader and to importers
// (stubs here), the first free slot, the results and what the user sees for
// each, and multis that fail to load leaving the previous multi as it was.
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Core/EngineServices.h"
#include "Engine/Patch/FileImporter.h"
#include "Engine/Patch/PatchInstrumentBuilder.h"
#include "Engine/Patch/PatchTextWriter.h"
#include "tests/Engine/Patch/PatchEngineFixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace zorvik {
namespace {

using namespace patchtest;

/// Records what it was asked and answers with a fixed result; a bank
/// importer clears the multi only when the file "passes".
class StubImporter : public FileImporter {
public:
    // The call is recorded before anything is decided, so a test sees one entry even when the bank
    // is turned down. The path must have at least one item, because lastItem() is dereferenced to
    // get the name.
    std::int32_t importFile(SamplerEngine&, const ImportRequest& request) override
    {
        calls.push_back(
            {request.format, request.slot, request.akaiOption, request.path.lastItem()->name.c_str()});
        // clearMulti is a callback that may be unset, so it is tested before the call. With
        // bankPasses false it is not called and the multi stays. If the engine refuses the clear,
        // the stub gives 10, the code the loader also uses for a file it cannot open.
        if (request.clearMulti && bankPasses && !request.clearMulti())
            return 10;
        return result;
    }
    // Holds copies of the request's fields, the name as its own string, so that a test can read
    // them after loadFile has returned and the request is gone.
    struct Call {
        ForeignFormat format;
        std::int32_t slot;
        std::int32_t akaiOption;
        std::string name;
    };
    std::vector<Call> calls;
    std::int32_t result = 0;
    bool bankPasses = true;
};

// One stub stands in for every foreign format, so only the format recorded in a call tells which
// way the loader dispatched. The stub is registered by address, which ties its registration to the
// life of the fixture.
class EngineFileLoading : public PatchEngine {
protected:
    void SetUp() override
    {
        PatchEngine::SetUp();
        installPatchFileSupport();
        oslayer::ui::headless::reset();
        // The loop goes through the enum by number from 0 to kForeignFormats - 1, so a newly added
        // format gets the stub too as long as the count covers it.
        for (int f = 0; f < kForeignFormats; ++f)
            setFileImporter(static_cast<ForeignFormat>(f), &stub);
    }
    void TearDown() override
    {
        // The registry holds a plain pointer to a member of this fixture. It must be emptied
        // before the fixture is destroyed, or a later test's load would call into a dead object.
        for (int f = 0; f < kForeignFormats; ++f)
            setFileImporter(static_cast<ForeignFormat>(f), nullptr);
        PatchEngine::TearDown();
    }

    // Taking the alerts also removes them, so each call returns just those shown since the last
    // one. The loops over cases rely on this when they expect exactly one text per pass.
    std::vector<std::string> shown()
    {
        std::vector<std::string> texts;
        for (const auto& a : oslayer::ui::headless::takeShown())
            texts.push_back(a.text);
        return texts;
    }

    // Fixes the arguments that few tests vary: Akai option 0 and, as the last argument, true for a
    // load without the progress window.
    std::int32_t loadFile(std::int32_t slot, const fs::path& p, bool checkOutputs = false)
    {
        return engine->loadFile(slot, pathOf(p), 0, false, checkOutputs, true);
    }

    /// An instrument of one group holding `zones` zones that all play s1.wav,
    /// saved by the engine (through slot 0) as `name`.
    fs::path oneGroupOfZones(int zones, const std::string& name)
    {
        // The serialized path goes into an XML attribute value, so characters with a meaning in
        // XML must be escaped first.
        const std::string sample = patchEscapedText(pathOf(dir / "s1.wav").serialize().c_str());
        std::string text
            = "<?xml version=\"1.0\"?>\n<VmSS_Program index=\"0\" name=\"One group\" version=\"0.70\">\n"
              "<Parameters>\n<V name=\"masterVolume\" value=\"0.3\"/>\n</Parameters>\n<Polyphony>\n"
              "<VoiceGroup index=\"64\" version=\"0.60\">\n<V name=\"name\" value=\"x\"/>\n</VoiceGroup>\n"
              "</Polyphony>\n<FXDelay version=\"0.50\"/>\n<FXChorus version=\"0.50\"/>\n"
              "<FXFlanger version=\"0.50\"/>\n<FXPhaser version=\"0.50\"/>\n<FXReverb version=\"0.50\"/>\n"
              "<Groups>\n<VmSS_Group index=\"0\" name=\"All\" version=\"0.70\">\n<Parameters>\n"
              "<V name=\"volume\" value=\"0.7\"/>\n</Parameters>\n<PlayPosOffset version=\"0.70\"/>\n"
              "<LoopOffset version=\"0.70\"/>\n<SendLevels version=\"0.70\"/>\n<Grain version=\"0.70\"/>\n"
              "<Filter version=\"0.70\"/>\n<FXCompressor version=\"0.70\"/>\n<FXLoFi version=\"0.70\"/>\n"
              "<FXShaper version=\"0.70\"/>\n<FXStereo version=\"0.70\"/>\n<FXDistortion version=\"0.70\"/>\n"
              "<IntModulators/>\n<ExtModulators/>\n</VmSS_Group>\n</Groups>\n<Zones>\n";
        // Each zone covers the single key z % 128, so keys stay within 0 to 127 however many zones
        // are asked for: zone 127 gets key 127 and zone 128 starts again at key 0.
        for (int z = 0; z < zones; ++z) {
            const std::string key = std::to_string(z % 128);
            text += "<VmSS_Zone index=\"" + std::to_string(z)
                + "\" groupIdx=\"0\" version=\"0.70\">\n<Parameters>\n<V name=\"rootKey\" value=\"" + key
                + "\"/>\n<V name=\"lowKey\" value=\"" + key + "\"/>\n<V name=\"highKey\" value=\"" + key
                + "\"/>\n</Parameters>\n<Loops/>\n<Sample>\n<V name=\"file_ex\" value=\"" + sample
                + "\"/>\n</Sample>\n</VmSS_Zone>\n";
        }
        text += "</Zones>\n</VmSS_Program>\n";
        // The text goes straight to the loader and builder instead of through loadFile, whose
        // conversion gives each zone a group of its own. The saved file should hold one group with
        // all the zones, so that later loads have something to split.
        PatchLoader loader;
        PatchInstrumentBuilder builder(*engine, loader);
        builder.targetSlot = 0;
        builder.patchFolder = pathOf(dir);
        // A fatal ASSERT returns without a value and cannot be used in a function that returns a
        // path, hence EXPECT with the loader's message.
        EXPECT_EQ(loader.loadPlainText(text, &builder), PatchLoadResult::Loaded) << loader.errorMessage();
        EXPECT_EQ(engine->multi().instrument(0)->zoneCount(), zones);
        return save(0, name);
    }

    StubImporter stub;
};

TEST_F(EngineFileLoading, ForeignFilesGoToTheirImportersWithTheirResult)
{
    // The SoundFont and Giga paths start as copies of a file path and gain an item inside it,
    // while the Akai path has no file, just a volume and a program. The kind of the item picks the
    // importer here, not the extension.
    const LocationPath file = pathOf(dir / "bank.sf2");
    LocationPath sf2(file), giga(file), akai;
    sf2.appendItem(LocationItem(LocationItem::kSf2Item, "piano"));
    giga.appendItem(LocationItem(LocationItem::kGigaItem, "strings"));
    akai.appendItem(LocationItem(LocationItem::kVolume, "A"));
    akai.appendItem(LocationItem(LocationItem::kAkaiItem, "prog"));
    // Some extensions are written in upper or mixed case, such as a.EXS and a.Ins, since the
    // dispatch must not depend on case.
    struct Case {
        LocationPath path;
        ForeignFormat format;
    } cases[] = {
        {pathOf(dir / "kit.txt"), ForeignFormat::Lm4},
        {pathOf(dir / "a.EXS"), ForeignFormat::Exs},
        {pathOf(dir / "a.fxp"), ForeignFormat::Halion},
        {pathOf(dir / "a.Ins"), ForeignFormat::SampleCellInstrument},
        {sf2, ForeignFormat::SoundFontItem},
        {giga, ForeignFormat::GigaItem},
        {akai, ForeignFormat::AkaiMedia},
    };
    // The loader's own results in these tests are small codes such as 4, 5, 8 and 10, so a 42
    // coming back can be told apart as the importer's answer passed on unchanged.
    stub.result = 42;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        stub.calls.clear();
        EXPECT_EQ(engine->loadFile(7, c.path, 3, false, false, true), 42);
        ASSERT_EQ(stub.calls.size(), 1u);
        EXPECT_EQ(stub.calls[0].format, c.format);
        EXPECT_EQ(stub.calls[0].slot, 7);
        EXPECT_EQ(stub.calls[0].akaiOption, 3);
        EXPECT_FALSE(engine->loadingFile());
    }
    // An empty path loads nothing; a format without an importer cannot be opened.
    stub.calls.clear();
    // This result of 0 comes without an importer call. The check on stub.calls further down covers
    // this load and the following one together.
    EXPECT_EQ(engine->loadFile(0, LocationPath(), 0, false, false, true), 0);
    setFileImporter(ForeignFormat::Exs, nullptr);
    EXPECT_EQ(loadFile(0, dir / "b.exs"), 10);
    EXPECT_TRUE(stub.calls.empty());
    // The alerts were not taken earlier in this test, so a single text also shows that the imports
    // with result 42 and the empty path stayed silent.
    const auto texts = shown();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "cannot open " + (dir / "b.exs").string());
}

TEST_F(EngineFileLoading, BankEmptiesTheMultiOnlyWhenTheImporterAcceptsIt)
{
    randomInstrument(2, 31);
    // First pass: the importer turns the file down and does not call clearMulti, so the instrument
    // in slot 2 must survive the load.
    stub.bankPasses = false;
    stub.result = 10;
    EXPECT_EQ(loadFile(5, dir / "set.bnk"), 10);
    ASSERT_EQ(stub.calls.size(), 1u);
    // The caller named slot 5, but a bank is meant for the whole multi, so the importer is handed
    // -1 in place of the slot.
    EXPECT_EQ(stub.calls[0].slot, -1);
    EXPECT_NE(engine->multi().instrument(2), nullptr);
    stub.bankPasses = true;
    stub.result = 0;
    // Second pass: the stub calls clearMulti, which empties slot 2 and gives the multi its default
    // name. The upper-case extension must lead to the same importer.
    EXPECT_EQ(loadFile(5, dir / "set.BNK"), 0);
    EXPECT_EQ(engine->multi().instrument(2), nullptr);
    EXPECT_EQ(engine->multi().name, Multi::kNewName);
}

// While a block hangs the loader cannot hold the audio side off: the load is
// refused before it changes anything, whatever it loads into.
TEST_F(EngineFileLoading, ALoadThatCannotHoldTheAudioSideOffChangesNothing)
{
    double now = 0.0;
    EngineServices services;
    // Every reading of this clock is 50 later than the last, so a wait timed by it runs out after
    // a few readings and the test need not spend real time on it.
    services.clock = [&now] { return now += 50.0; };
    // The clock is handed over at construction, so the fixture's engine is replaced. Instruments
    // have to be made after this line, as those of the former engine are gone.
    engine = std::make_unique<SamplerEngine>(std::move(services));
    randomInstrument(2, 3);
    const fs::path instrument = save(2, "good.mvi");
    const fs::path multi = save(-1, "good.mvm");
    // The names are changed after saving. A load that went ahead would put the file's name,
    // "good", in their place, so an unchanged name is evidence that nothing was written.
    engine->multi().name = "current";
    Instrument* const two = engine->multi().instrument(2);
    two->name = "before";
    const std::string busy
        = "The patch was not loaded: the audio engine did not pause for it.\nNothing was changed.";

    engine->activate();
    ASSERT_TRUE(engine->beginBlock()); // the audio side stops inside this block
    struct Case {
        const char* what;
        std::int32_t slot;
        fs::path file;
    } cases[] = {
        {"into an occupied slot", 2, instrument},
        {"into the first free slot", -1, instrument},
        {"a multi", -1, multi},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::int32_t result = 0;
        // The block was begun on this thread and is still open, so the load runs on another one,
        // as an edit does while audio is being processed. Joining before result is read keeps the
        // plain integer free of a data race.
        std::thread editor([&] { result = loadFile(c.slot, c.file); });
        editor.join();
        EXPECT_EQ(result, 10);
        const auto texts = shown();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], busy);
        EXPECT_EQ(engine->multi().name, "current");
        // Comparing pointers catches both kinds of change: slot 2 given a new object, and an empty
        // slot filled, which is what the load with slot -1 would do.
        for (std::int32_t s = 0; s < Multi::kSlots; ++s)
            EXPECT_EQ(engine->multi().instrument(s), s == 2 ? two : nullptr) << s;
        EXPECT_EQ(two->name, "before");
        EXPECT_EQ(two->zoneCount(), 8);
        EXPECT_FALSE(engine->loadingFile());
        // A refused load has to take back its request to suspend. A depth left above 0 would keep
        // the audio side held off after the block has ended.
        EXPECT_EQ(engine->suspendDepth(), 0);
    }
    engine->endOfBlock();

    // Once the block has ended the same load goes through.
    EXPECT_EQ(loadFile(2, instrument), 0);
    ASSERT_NE(engine->multi().instrument(2), nullptr);
    EXPECT_EQ(engine->multi().instrument(2)->name, "good");
    EXPECT_TRUE(shown().empty());
    engine->deactivate();
}

// Loading over an instrument the conversion had split: the groups it takes
// apart leave their memory to the groups the new one's conversion splits
// off, so reloading maps no new group memory.
TEST_F(EngineFileLoading, ReloadSplitsItsGroupsInTheMemoryTheOldOnesFreed)
{
    constexpr int kZones = 300; // several chunks of the group store once split
    const fs::path file = oneGroupOfZones(kZones, "one group.mvi");
    // Building the file left an instrument in slot 0. Its groups must go first, so that the counts
    // taken below cover just the instrument being reloaded in slot 1.
    engine->multi().clear();
    ASSERT_EQ(loadFile(1, file), 0);
    ASSERT_NE(engine->multi().instrument(1), nullptr);
    ASSERT_EQ(engine->multi().instrument(1)->groupCount(), kZones) << "one zone per group";
    // The baseline is taken after the first load, when the store has already grown to hold the 300
    // split groups. From here on the mapped amount may not rise.
    const Group::StorageCounts first = Group::storageCounts();
    for (int reload = 0; reload < 2; ++reload) {
        ASSERT_EQ(loadFile(1, file), 0);
        const Group::StorageCounts now = Group::storageCounts();
        // If all new groups were built before the old ones went, 600 would be alive at once and
        // the store would have to map more. An equal count shows that the freed places were used
        // again.
        EXPECT_EQ(now.mapped, first.mapped) << "reload " << reload;
        EXPECT_EQ(now.live, first.live);
    }
    EXPECT_EQ(engine->multi().instrument(1)->groupCount(), kZones);
}

// A load keeps the replaced instrument's groups for its own and builds each
// new group in the block of an old one, right after taking that one apart.
// Over a larger instrument, over itself and over a smaller one, the result
// is what a load into an empty slot gives, every group with its records and
// its processing objects, and no old group (nor anything it held) outlives
// the load.
TEST_F(EngineFileLoading, GroupsBuiltInTheReplacedOnesPlacesMatchAFreshLoad)
{
    randomInstrument(0, 11);
    const fs::path full = save(0, "full.mvi");
    const fs::path small = oneGroupOfZones(2, "small.mvi");
    const fs::path large = oneGroupOfZones(40, "large.mvi");
    ASSERT_EQ(loadFile(3, full), 0); // the reference, loaded into an empty slot
    // The reference remains valid through the loops because the later loads all go into slot 1 and
    // leave slot 3 alone.
    const Instrument& fresh = *engine->multi().instrument(3);
    ASSERT_GT(fresh.groupCount(), 3) << "the conversion split groups";

    // The replaced instrument has 40 zones, the same number as the new one, or just 2. So old
    // places are left over, match, or run out and have to be topped up with new ones.
    for (const fs::path& over : {large, full, small}) {
        SCOPED_TRACE(over.filename().string());
        // The same pair of loads twice: whatever a load leaves behind of the
        // instrument it replaced would pile up from the first to the second.
        ASSERT_EQ(loadFile(1, over), 0);
        ASSERT_EQ(loadFile(1, full), 0);
        const std::size_t blocks = engineHeapLiveBlocks();
        const std::size_t live = Group::storageCounts().live;
        ASSERT_EQ(loadFile(1, over), 0);
        ASSERT_EQ(loadFile(1, full), 0);
        EXPECT_EQ(Group::storageCounts().live, live) << "every replaced group went";
        EXPECT_EQ(engineHeapLiveBlocks(), blocks) << "and so did every object it held";
        const Instrument& reloaded = *engine->multi().instrument(1);
        ASSERT_EQ(reloaded.groupCount(), fresh.groupCount());
        for (std::int32_t g = 0; g < fresh.groupCount(); ++g) {
            SCOPED_TRACE(g);
            expectSameGroup(*reloaded.group(g), *fresh.group(g));
            // The classes of the processing objects are compared as well as the records, since a
            // group built in a used place could have the right values and still lack its objects.
            EXPECT_EQ(moduleClassesOf(*reloaded.group(g)), moduleClassesOf(*fresh.group(g)));
        }
    }
}

TEST_F(EngineFileLoading, InstrumentGoesIntoTheFirstFreeSlotUnmuted)
{
    randomInstrument(0, 1);
    const fs::path file = save(0, "first free.mvi");
    // Set after the file was written, so this mute belongs to slot 0 alone. The copy loaded into
    // slot 5 must come up with muteMode 0.
    engine->multi().instrument(0)->muteMode.store(1);
    // Filling slots 1 to 4 next to the one in slot 0 makes 5 the lowest free slot, which is where
    // the load with slot -1 has to go.
    for (std::int32_t s = 1; s < 5; ++s)
        ASSERT_EQ(load(file, s), PatchLoadResult::Loaded);
    // With the progress window, which is gone afterwards.
    ASSERT_EQ(engine->loadFile(-1, pathOf(file), 0, false, false, false), 0);
    EXPECT_EQ(ProgressWindow::openCount(), 0);
    Instrument* ins = engine->multi().instrument(5);
    ASSERT_NE(ins, nullptr);
    EXPECT_EQ(ins->muteMode.load(), 0);
    EXPECT_EQ(ins->name, "first free");
    for (std::int32_t s = 6; s < Multi::kSlots; ++s)
        ASSERT_EQ(load(file, s), PatchLoadResult::Loaded);
    Instrument* before[Multi::kSlots];
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        before[s] = engine->multi().instrument(s);
    // With all slots taken, a load that asks for a free one answers 4 without an alert, and the
    // pointers taken before show that no instrument was pushed out.
    EXPECT_EQ(loadFile(-1, file), 4);
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        EXPECT_EQ(engine->multi().instrument(s), before[s]);
    EXPECT_TRUE(shown().empty());
}

TEST_F(EngineFileLoading, FailedLoadsSayWhyAndKeepTheSlot)
{
    randomInstrument(0, 3);
    const fs::path good = save(0, "good.mvi");
    ASSERT_EQ(load(good, 2), PatchLoadResult::Loaded);
    Instrument* const before = engine->multi().instrument(2);
    // A saved file is a 36-byte header followed by a zlib stream. The script changes one thing at
    // a time: the two bytes at offset 8 for the newer version, or the text, compressed again so
    // that it unpacks well and fails in the XML parser. The folder has an instrument's extension
    // but cannot be read as a file.
    ASSERT_TRUE(python(R"PY(
import sys, os, zlib, struct
d = sys.argv[1]
raw = open(os.path.join(d, 'good.mvi'), 'rb').read()
head, text = raw[:36], zlib.decompress(raw[36:])
open(os.path.join(d, 'toonew.mvi'), 'wb').write(head[:8] + struct.pack('<H', 0x81) + head[10:] + raw[36:])
open(os.path.join(d, 'garbage.mvi'), 'wb').write(b'\0' * 100)
open(os.path.join(d, 'syntax.mvi'), 'wb').write(head + zlib.compress(text.replace(b'</VmSS_Program>', b'<x')))
open(os.path.join(d, 'preset.mvp'), 'wb').write(struct.pack('<IIHHIIHHIII', 0x10874353, 36, 0x50, 1, 0, 0, 17, 0, 0, 0, 0)
    + zlib.compress(b'<?xml version="1.0"?>\n<VmSS_Preset version="0.0">\n<FXLoFi version="0.60"/>\n</VmSS_Preset>\n'))
os.mkdir(os.path.join(d, 'folder.mvi'))
)PY"));
    const std::string newer = "This patch was generated by a newer version of Marvok.\nPlease upgrade your "
                              "copy to load the patch";
    // The results tell the causes apart: 10 for a file that cannot be opened or parsed, 8 for one
    // that is no instrument, 5 for one from a newer version.
    struct Case {
        const char* file;
        std::int32_t result;
        std::string message; // empty: the parse-error alert
    } cases[] = {
        {"missing.mvi", 10, "cannot open " + (dir / "missing.mvi").string()},
        {"folder.mvi", 10, "cannot open " + (dir / "folder.mvi").string()},
        {"garbage.mvi", 8, (dir / "garbage.mvi").string() + "\nis not an instrument file"},
        {"preset.mvp", 8, (dir / "preset.mvp").string() + "\nis not an instrument file"},
        {"toonew.mvi", 5, newer},
        {"syntax.mvi", 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(loadFile(2, dir / c.file), c.result);
        const auto texts = shown();
        ASSERT_EQ(texts.size(), 1u);
        // The parse alert goes on with a position that depends on the saved text, so just its
        // beginning is compared. rfind with start 0 can match at the very front only.
        if (c.message.empty())
            EXPECT_EQ(texts[0].rfind("ERROR parsing input file at line ", 0), 0u) << texts[0];
        else
            EXPECT_EQ(texts[0], c.message);
        // The pointer shows that the slot was not given another object. The name and the 8 zones
        // show that the old one was not partly overwritten in place.
        EXPECT_EQ(engine->multi().instrument(2), before);
        EXPECT_EQ(before->name, "good");
        EXPECT_EQ(before->zoneCount(), 8);
        EXPECT_FALSE(engine->loadingFile());
    }
}

TEST_F(EngineFileLoading, DamagedMultiKeepsThePreviousMulti)
{
    randomInstrument(0, 5);
    randomInstrument(6, 6);
    engine->multi().name = "saved";
    const fs::path good = save(-1, "good.mvm");
    // These files fail at different depths: the version, the first four header bytes, half a
    // compressed stream, and a text that unpacks but has three opening group tags that no longer
    // match their closing ones. The last two can fail after part of the multi has been read.
    ASSERT_TRUE(python(R"PY(
import sys, os, zlib, struct
d = sys.argv[1]
raw = open(os.path.join(d, 'good.mvm'), 'rb').read()
head, z = raw[:36], raw[36:]
text = zlib.decompress(z)
put = lambda n, b: open(os.path.join(d, n), 'wb').write(b)
put('toonew.mvm', head[:8] + struct.pack('<H', 0x81) + head[10:] + z)
put('instrument.mvm', struct.pack('<I', 0x7FA89012) + head[4:] + z)
put('truncated.mvm', head + z[:len(z) // 2])
put('syntax.mvm', head + zlib.compress(text.replace(b'<VmSS_Group ', b'<VmSS_Grope ', 3)))
)PY"));
    // The multi in the engine now: other instruments in other slots.
    engine->multi().clear();
    // Slots 3 and 9 do not overlap the saved slots 0 and 6, so a partial load would show either as
    // a new instrument there or as a missing one here.
    randomInstrument(3, 7);
    randomInstrument(9, 8);
    engine->multi().name = "current";
    Instrument* const three = engine->multi().instrument(3);
    Instrument* const nine = engine->multi().instrument(9);
    for (const char* file : {"missing.mvm", "toonew.mvm", "instrument.mvm", "truncated.mvm", "syntax.mvm"}) {
        SCOPED_TRACE(file);
        // The causes differ and so may the codes. What counts here is that the load reports a
        // failure and the multi is untouched.
        EXPECT_NE(loadFile(-1, dir / file), 0);
        EXPECT_EQ(engine->multi().name, "current");
        for (std::int32_t s = 0; s < Multi::kSlots; ++s)
            EXPECT_EQ(engine->multi().instrument(s), s == 3 ? three : (s == 9 ? nine : nullptr)) << s;
        EXPECT_EQ(three->zoneCount(), 8);
    }
    // The good multi replaces all 16 slots.
    oslayer::ui::headless::reset();
    EXPECT_EQ(loadFile(-1, dir / "good.mvm"), 0);
    // The multi was saved under the name "saved", so "good" shows that the name is taken from the
    // file name on loading.
    EXPECT_EQ(engine->multi().name, "good");
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        EXPECT_EQ(engine->multi().instrument(s) != nullptr, s == 0 || s == 6) << s;
}

TEST_F(EngineFileLoading, OutputsAlertOnlyWhenTheMultiHasFewerOutputs)
{
    randomInstrument(0, 9);
    // Two stereo outputs saved against four present alert, as do two mono against four, but eight
    // against four do not. The last row has fewer outputs as well and stays silent because the
    // caller did not ask for the check.
    struct Case {
        std::int32_t savedStereo, savedMono, stereo, mono;
        bool check, alert;
    } cases[] = {
        {2, 4, 4, 4, true, true},
        {8, 8, 4, 4, true, false},
        {4, 4, 4, 4, true, false},
        {4, 2, 4, 4, true, true},
        {2, 2, 4, 4, false, false},
    };
    for (const Case& c : cases) {
        engine->multi().numOutStereo = c.savedStereo;
        engine->multi().numOutMono = c.savedMono;
        const fs::path file = save(-1, "outputs.mvm");
        // The current configuration is set after saving, so the file keeps the multi's own counts
        // and the two sides can differ.
        gProgramSettings.numOutStereo = c.stereo;
        gProgramSettings.numOutMono = c.mono;
        oslayer::ui::headless::reset();
        EXPECT_EQ(loadFile(-1, file, c.check), 0);
        const auto texts = shown();
        EXPECT_EQ(texts.size(), c.alert ? 1u : 0u) << c.savedStereo << " " << c.savedMono;
        // EXPECT_EQ on the size does not end the test, so the emptiness check keeps texts[0] from
        // being read when the alert is missing.
        if (c.alert && !texts.empty()) {
            EXPECT_EQ(texts[0],
                "The outputs configured in the loaded Multi\ndiffer from the current output "
                "configuration!");
        }
    }
}

TEST_F(EngineFileLoading, TempoOfTheLowestSlotAndTheOldSlotSettings)
{
    Instrument& older = randomInstrument(0, 12);
    older.songTempo = 90.0f;
    Instrument& newer = randomInstrument(1, 13);
    newer.songTempo = 120.0f;
    const std::int8_t savedChannel = newer.midiChannel;
    const fs::path file = save(1, "tempo.mvi");
    // Emptying slot 1 leaves slot 0 with tempo 90 as the lowest one in use. The file, with tempo
    // 120, then goes into slot 5, so the expected 90 shows that the slot number decides and not
    // the latest load.
    engine->multi().refreshSlot(1);
    ASSERT_EQ(load(file, 5), PatchLoadResult::Loaded);
    Instrument& old = *engine->multi().instrument(5);
    old.midiChannel = 9;
    old.output = 3;
    old.muteMode.store(1);
    // The pass without keeping comes first and must bring back the channel stored in the file. The
    // lines at the end of the loop then set the slot's own values again, so that the second pass
    // has something to keep.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        gProgramSettings.keepOldInstrumentSettings = keep ? 1 : 0;
        ASSERT_EQ(loadFile(5, file), 0);
        EXPECT_FLOAT_EQ(engine->songTempo(), 90.0f);
        Instrument& loaded = *engine->multi().instrument(5);
        if (keep) {
            EXPECT_EQ(loaded.midiChannel, 9);
            EXPECT_EQ(loaded.output, 3);
            EXPECT_EQ(loaded.muteMode.load(), 1);
        } else {
            EXPECT_EQ(loaded.midiChannel, savedChannel);
        }
        loaded.midiChannel = 9;
        loaded.output = 3;
        loaded.muteMode.store(1);
    }
}

TEST_F(EngineFileLoading, AnInstrumentRemembersTheFileItCameFrom)
{
    randomInstrument(0, 21);
    // The same instrument is saved under two names, so the files differ in their location and the
    // checks below cannot pass by way of other contents.
    const fs::path first = save(0, "first.mvi");
    const fs::path second = save(0, "second.mvi");
    randomInstrument(1, 22);
    const fs::path multi = save(-1, "both.mvm");

    ASSERT_EQ(loadFile(3, first), 0);
    EXPECT_TRUE(engine->multi().instrument(3)->fileLocation == pathOf(first));
    // A load into the same slot replaces it; one that fails leaves it.
    ASSERT_EQ(loadFile(3, second), 0);
    EXPECT_TRUE(engine->multi().instrument(3)->fileLocation == pathOf(second));
    EXPECT_EQ(loadFile(3, dir / "missing.mvi"), 10);
    EXPECT_TRUE(engine->multi().instrument(3)->fileLocation == pathOf(second));
    shown();
    // The first free slot, and an imported instrument.
    ASSERT_EQ(loadFile(-1, first), 0);
    // Slots 0, 1 and 3 are in use at this point, which makes 2 the first free one.
    EXPECT_TRUE(engine->multi().instrument(2)->fileLocation == pathOf(first));
    randomInstrument(7, 23);
    // The stub answers 0 without building anything, so an instrument must already be in slot 7.
    // That it then carries the path shows that the engine sets the location after an import, not
    // the importer.
    ASSERT_EQ(loadFile(7, dir / "kit.exs"), 0);
    EXPECT_TRUE(engine->multi().instrument(7)->fileLocation == pathOf(dir / "kit.exs"));

    // The instruments of a multi belong to the multi's file, not their own.
    ASSERT_EQ(loadFile(-1, multi), 0);
    for (std::int32_t s : {0, 1}) {
        ASSERT_NE(engine->multi().instrument(s), nullptr);
        EXPECT_TRUE(engine->multi().instrument(s)->fileLocation.isEmpty()) << s;
    }
    EXPECT_EQ(engine->multi().instrument(3), nullptr);
}

} // namespace
} // namespace zorvik
