// Patch files onto the engine: random instruments saved and loaded back field
// by field, the damaged-file matrix loaded into an occupied slot, saves that
// fail, and the element readers' rules. Sample files are written by python3's
// wave module; damaged patch files by python3's struct and zlib.
#include "tests/Engine/Patch/PatchEngineFixture.h"

#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Dsp/FilterSelection.h"

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/resource.h>

namespace zorvik {
namespace {

using namespace patchtest;

// Slot 0 keeps the instrument as built, slot 5 takes the first load and slot 6 the load of the
// file saved from slot 5. Both loads are compared with slot 0, so a field lost in either direction
// shows up, as does one that changes only on the second trip.
TEST_F(PatchEngine, RandomInstrumentsSurviveSaveAndLoadFieldByField)
{
    // The trace puts the seed into each failure message, so the failing instrument can be built
    // again on its own.
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const Instrument& original = randomInstrument(0, seed);
        const fs::path file = save(0, "round trip.mvi");
        PatchLoader loader;
        ASSERT_EQ(loader.loadInstrumentFile(*engine, pathOf(file), false, 5, false), PatchLoadResult::Loaded);
        EXPECT_EQ(loader.loadedSlot(), 5);
        const Instrument* loaded = engine->multi().instrument(5);
        ASSERT_NE(loaded, nullptr);
        // The expected name is the file name without its extension.
        EXPECT_EQ(loaded->name, "round trip");
        EXPECT_TRUE(loaded->isPresent());
        expectSameInstrument(original, *loaded);
        // Saved again, the text is the same.
        const fs::path again = save(5, "round trip.mvi2");
        // The first 36 bytes are the header, so this asks for a compressed body after it. On a
        // file shorter than 36 bytes substr throws and the test fails there.
        EXPECT_EQ(readFile(file).substr(36).size() > 0, true);
        PatchLoader check;
        EXPECT_EQ(check.loadInstrumentFile(*engine, pathOf(again), false, 6, false), PatchLoadResult::Loaded);
        expectSameInstrument(original, *engine->multi().instrument(6));
        engine->multi().refreshSlot(0);
    }
}

// Saves one instrument and has a Python script unpack it with its own zlib and struct, so an error
// shared by the program's writer and reader cannot hide itself.
TEST_F(PatchEngine, WrittenTextIsWhatAnIndependentReaderSees)
{
    Instrument& ins = randomInstrument(0, 7);
    // 0.1f has no exact binary form and needs many digits: the script expects
    // 0.10000000149011611938477, the stored float printed to 23 significant digits. A writer that
    // rounds to fewer digits fails the check.
    ins.masterVolume = 0.1f;
    // Written under a locale with a decimal comma (when it is installed).
    const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    // This save still runs under the comma locale if it could be set. Number formatting that
    // follows the locale would put a comma into the values here, and the script's text comparison
    // would catch it.
    const fs::path file = save(0, "plain.mvi");
    // The load runs under the comma locale too, so parsing is covered as well as writing. The
    // checks in this block are EXPECTs, which do not return early, so the "C" locale is set again
    // even after a failure.
    if (comma) {
        PatchLoader loader;
        EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(file), false, 1, false), PatchLoadResult::Loaded);
        EXPECT_EQ(engine->multi().instrument(1)->masterVolume, 0.1f);
        std::setlocale(LC_ALL, "C");
    }
    // The stream is a temporary that ends with this statement, so the script is flushed and closed
    // before python3 opens it.
    std::ofstream(dir / "check.py") << R"PY(
import sys, zlib, struct
d = open(sys.argv[1], 'rb').read()
magic, size, version = struct.unpack('<IIH', d[:10])
assert magic == 0x7fa89012 and size == 36 and version == 0x70, (hex(magic), size, version)
t = zlib.decompress(d[36:]).decode('latin-1')
assert t.startswith('<?xml version="1.0"?>\n<VmSS_Program index="0" name="'), t[:80]
tenth = '%.23g' % struct.unpack('<f', struct.pack('<f', 0.1))[0]
assert '<V name="masterVolume" value="%s"/>' % tenth in t, tenth
assert '<V name="kPlayerKnobLabel_2" value="R&#233;sonance &quot;q&quot;"/>' in t
assert t.count('<VmSS_Group ') == 3 and t.count('<VmSS_Zone ') == 8, (t.count('<VmSS_Group '), t.count('<VmSS_Zone '))
assert t.endswith('</VmSS_Program>\n')
print('ok')
)PY";
    const std::string cmd = "python3 " + (dir / "check.py").string() + " '" + file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[16] = {};
    // At most 15 bytes are read, enough for "ok" and its newline. Python's error text goes to
    // stderr and is not captured here.
    const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
    // A failed assert ends the script with a nonzero exit status, which pclose hands back, so this
    // line reports mismatches even when nothing was printed.
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(std::string(out, n), "ok\n");
}

// The same good file is loaded into slots 2 and 3. Slot 2 is then the target of each damaged load
// while slot 3 stays untouched as the reference to compare with.
TEST_F(PatchEngine, DamagedFilesLeaveTheOccupiedSlotAsItWas)
{
    randomInstrument(0, 11);
    const fs::path good = save(0, "good.mvi");
    ASSERT_EQ(load(good, 2), PatchLoadResult::Loaded);
    ASSERT_EQ(load(good, 3), PatchLoadResult::Loaded);
    // The address is kept as well as the contents: a failed load must leave the very same object
    // in the slot, not an equal one built anew.
    Instrument* const before = engine->multi().instrument(2);
    // Each file breaks one thing. Two spoil the header: a wrong first word, and version 0x81 where
    // the writer puts 0x70. Two spoil the zlib stream: cut in half, or 40 bytes flipped. Two hold
    // valid streams with bad XML: an unknown element, or a missing closing tag. The last unpacks
    // to 96 MiB of blanks from a small file.
    ASSERT_TRUE(python(R"PY(
import sys, os, zlib, struct
d = sys.argv[1]
raw = open(os.path.join(d, 'good.mvi'), 'rb').read()
head, text = raw[:36], zlib.decompress(raw[36:])
def put(name, body, h=head):
    open(os.path.join(d, name), 'wb').write(h + body)
put('garbage.mvi', zlib.compress(text), struct.pack('<I', 0x12345678) + head[4:])
put('toonew.mvi', zlib.compress(text), head[:8] + struct.pack('<H', 0x81) + head[10:])
z = zlib.compress(text)
put('truncated.mvi', z[:len(z) // 2])
put('corrupt.mvi', z[:20] + bytes(b ^ 0xA5 for b in z[20:60]) + z[60:])
# a syntax error inside the second group, on a line of its own
lines = text.split(b'\n')
groups = [i for i, l in enumerate(lines) if l.strip().startswith(b'<VmSS_Group ')]
bad = lines[:groups[1] + 1] + [b'<Bogus/>'] + lines[groups[1] + 1:]
open(os.path.join(d, 'badline.txt'), 'w').write(str(groups[1] + 2))
put('syntax.mvi', zlib.compress(b'\n'.join(bad)))
put('unclosed.mvi', zlib.compress(text.replace(b'</VmSS_Program>', b'')))
bomb = zlib.compressobj(9)
body = bomb.compress(b'<?xml version="1.0"?>\n')
chunk = b' ' * (1 << 20)
for _ in range(96):
    body += bomb.compress(chunk)
put('bomb.mvi', body + bomb.flush())
)PY"));
    const std::int64_t badLine = std::stoll(readFile(dir / "badline.txt"));
    struct Case {
        const char* file;
        PatchLoadResult result;
    } cases[] = {
        {"missing.mvi", PatchLoadResult::CannotOpen},
        {"garbage.mvi", PatchLoadResult::NotAPatch},
        {"toonew.mvi", PatchLoadResult::TooNew},
        {"truncated.mvi", PatchLoadResult::ParseFailed},
        {"corrupt.mvi", PatchLoadResult::ParseFailed},
        {"syntax.mvi", PatchLoadResult::ParseFailed},
        {"unclosed.mvi", PatchLoadResult::ParseFailed},
        {"bomb.mvi", PatchLoadResult::ParseFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A fresh loader for each case keeps the slot and the error line of one failure from being
        // read as the result of the next.
        PatchLoader loader;
        EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(dir / c.file), false, 2, false), c.result);
        EXPECT_EQ(loader.loadedSlot(), -1);
        // Only this case has a line known in advance, so the error line is checked for it alone.
        if (std::string(c.file) == "syntax.mvi") {
            EXPECT_EQ(loader.errorLine(), badLine);
        }
        // This has to be an ASSERT: if the slot held another object, before could point to freed
        // memory, and the next lines read through it.
        ASSERT_EQ(engine->multi().instrument(2), before);
        expectSameInstrument(*engine->multi().instrument(3), *before);
        EXPECT_EQ(before->name, "good");
        // A failed load must not leave a half-built instrument in another slot either. These slots
        // were empty at the start; 0, 2 and 3 are the occupied ones.
        for (std::int32_t s : {1, 4, 5, 15})
            EXPECT_EQ(engine->multi().instrument(s), nullptr);
    }
    // After eight failures in a row the same slot must still accept the good file, which shows
    // that the failures left no lasting state behind.
    EXPECT_EQ(load(good, 2), PatchLoadResult::Loaded);
    expectSameInstrument(*engine->multi().instrument(3), *engine->multi().instrument(2));
}

// Makes a save fail in two ways, by a file size limit and by a folder without write permission,
// and checks after each that the old file is byte for byte the same and the flag still set.
TEST_F(PatchEngine, FailedSaveKeepsTheOldFileAndTheModifiedFlag)
{
    randomInstrument(0, 5);
    const fs::path file = save(0, "keep.mvi");
    const std::string old = readFile(file);
    Instrument& ins = *engine->multi().instrument(0);
    // The volume is changed after the first save so that the later good save has something new to
    // write; the last comparison with the old bytes depends on it.
    ins.masterVolume = 0.25f;
    ins.modified.store(1);

    // The disk fills up while the temporary file is written.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered, since a process without privileges cannot raise its hard
    // limit again. With SIGXFSZ ignored, a write past 100 bytes fails with an error instead of
    // ending the test process.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    const PatchSaveResult r = savePatchFile(*engine, 0, file.string(), &error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The checks wait until the old limit is back, because files written by the test program
    // itself, such as a redirected log, fall under the limit too.
    EXPECT_EQ(r, PatchSaveResult::WriteFailed);
    // The message must say which step failed, not just that the save did.
    EXPECT_NE(error.find("writing"), std::string::npos) << error;
    EXPECT_EQ(readFile(file), old);
    EXPECT_EQ(ins.modified.load(), 1);

    // A folder that does not take new files (for users other than root).
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    const fs::path lockedFile = locked / "keep.mvi";
    std::ofstream(lockedFile, std::ios::binary) << old;
    // Read and execute without write lets the file inside be opened and read but no new entry be
    // made, so a save that goes through a temporary file in that folder cannot begin.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // Root passes this check whatever the mode bits say, and the save would then succeed, so the
    // block is skipped for root.
    if (::access(locked.c_str(), W_OK) != 0) {
        EXPECT_EQ(savePatchFile(*engine, 0, lockedFile.string(), &error), PatchSaveResult::WriteFailed);
        EXPECT_EQ(readFile(lockedFile), old);
        EXPECT_EQ(ins.modified.load(), 1);
    }
    // The folder needs its write permission back before the file in it can be removed.
    fs::permissions(locked, fs::perms::owner_all);

    // No temporary file is left behind, and a good save clears the flag.
    std::size_t files = 0;
    // The dot at the end of the prefix leaves keep.mvi itself out of the count, so only names that
    // extend it are found. The iterator does not go down into the locked folder.
    for (const auto& e : fs::directory_iterator(dir))
        files += e.path().filename().string().rfind("keep.mvi.", 0) == 0 ? 1 : 0;
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(savePatchFile(*engine, 0, file.string(), &error), PatchSaveResult::Saved) << error;
    EXPECT_EQ(ins.modified.load(), 0);
    EXPECT_NE(readFile(file), old);
    // Slot 9 was never filled. Saving it reports that there is nothing to write, which is a result
    // of its own and not a failed write.
    EXPECT_EQ(savePatchFile(*engine, 9, file.string(), &error), PatchSaveResult::NothingToWrite);
}

/// A program of the given groups and zones, everything else in its shortest form.
std::string program(const std::string& groups, const std::string& zones, const std::string& index = "9",
    const std::string& sends = "<FXDelay version=\"0.50\"/>\n<FXChorus version=\"0.50\"/>\n")
{
    // The caller passes whole elements, such as a Groups element with its tags, and they go in
    // unchanged. Groups stand before zones in the text, so the groups a zone's groupIdx refers to
    // have been read by then. The index is the slot the text asks for, which a builder's
    // targetSlot can override.
    return "<?xml version=\"1.0\"?>\n<VmSS_Program index=\"" + index
        + "\" name=\"Text\" version=\"0.70\">\n<Parameters>\n<V name=\"masterVolume\" value=\"0.3\"/>\n"
          "</Parameters>\n<Polyphony>\n<VoiceGroup index=\"64\" version=\"0.60\">\n<V name=\"name\" "
          "value=\"x\"/>\n</VoiceGroup>\n</Polyphony>\n"
        + sends
        + "<FXFlanger version=\"0.50\"/>\n<FXPhaser version=\"0.50\"/>\n<FXReverb version=\"0.50\"/>\n"
        + groups + zones + "</VmSS_Program>\n";
}

// Each group is written with index 0, yet two of them in a row load as groups 0 and 1, so the
// order in the text decides the number. The extra text goes between the stereo and distortion
// elements. The type tone_machine is read back as playbackMode 1.
std::string group(const std::string& name, const std::string& extra = "")
{
    return "<VmSS_Group index=\"0\" name=\"" + name
        + "\" version=\"0.70\">\n<Parameters>\n<V name=\"volume\" value=\"0.7\"/>\n</Parameters>\n"
          "<PlayPosOffset version=\"0.70\"/>\n<LoopOffset version=\"0.70\"/>\n<SendLevels "
          "version=\"0.70\"/>\n"
          "<Grain version=\"0.70\">\n<V name=\"type\" value=\"tone_machine\"/>\n</Grain>\n"
          "<Filter version=\"0.70\"/>\n<FXCompressor version=\"0.70\"/>\n<FXLoFi version=\"0.70\"/>\n"
          "<FXShaper version=\"0.70\"/>\n<FXStereo version=\"0.70\"/>\n"
        + extra
        + "<FXDistortion version=\"0.70\"/>\n<IntModulators>\n<VmSS_IntMod index=\"0\" version=\"0.70\">\n"
          "<V name=\"x\" value=\"1\"/>\n<LFO type=\"1\" version=\"0.70\">\n<V name=\"rate\" value=\"2\"/>\n"
          "</LFO>\n</VmSS_IntMod>\n</IntModulators>\n<ExtModulators/>\n</VmSS_Group>\n";
}

// The path is serialized and then escaped because it lands inside a quoted attribute, where a raw
// quote or ampersand would break the XML. The index is 0 for each zone here too; groupIdx is what
// ties the zone to its group.
std::string zone(int groupIdx, const fs::path& sample)
{
    return "<VmSS_Zone index=\"0\" groupIdx=\"" + std::to_string(groupIdx)
        + "\" version=\"0.70\">\n<Parameters>\n<V name=\"rootKey\" value=\"61\"/>\n</Parameters>\n<Loops/>\n"
          "<Sample>\n<V name=\"file_ex\" value=\""
        + patchEscapedText(pathOf(sample).serialize().c_str()) + "\"/>\n</Sample>\n</VmSS_Zone>\n";
}

TEST_F(PatchEngine, HandlersBuildWhatTheTextNames)
{
    const std::string sample = (dir / "s1.wav").string();
    // Two groups and five zones. Groups 7 and -1 lie on either side of the valid range 0 to 1, and
    // the missing sample stands before a good zone to show that reading goes on after it.
    const std::string text
        = program("<Groups>\n" + group("A", "<FXFilter version=\"0.70\"/>\n") + group("B") + "</Groups>\n",
            "<Zones>\n" + zone(1, dir / "s1.wav") + zone(7, dir / "s2.wav") + zone(-1, dir / "s2.wav")
                + zone(0, dir / "missing.wav") + zone(0, dir / "s3.wav") + "</Zones>\n");
    PatchLoader loader;
    PatchInstrumentBuilder builder(*engine, loader);
    // The text asks for slot 9, the default index of program(), and the target slot must win: the
    // instrument lands in 3 and slot 9 stays empty.
    builder.targetSlot = 3;
    builder.patchFolder = pathOf(dir);
    // This entry point takes the XML as it is, without the header and compression of a patch file,
    // so the text can be written by hand.
    ASSERT_EQ(loader.loadPlainText(text, &builder), PatchLoadResult::Loaded);
    EXPECT_EQ(builder.lastSlot(), 3);
    EXPECT_EQ(engine->multi().instrument(9), nullptr);
    const Instrument* ins = engine->multi().instrument(3);
    ASSERT_NE(ins, nullptr);
    EXPECT_EQ(ins->name, "Text");
    EXPECT_FLOAT_EQ(ins->masterVolume, 0.3f);
    ASSERT_EQ(ins->groupCount(), 2);
    EXPECT_EQ(ins->group(0)->name, "A");
    EXPECT_FLOAT_EQ(ins->group(1)->volume, 0.7f);
    EXPECT_EQ(ins->group(1)->playback.playbackMode, 1);
    // Zones naming groups 7 and -1 are skipped; the zone whose sample is
    // missing leaves; the next zone loads normally.
    ASSERT_EQ(ins->zoneCount(), 2);
    // The survivors are the first and the last of the five: group 1 with s1.wav and group 0 with
    // s3.wav. They close up to positions 0 and 1.
    EXPECT_EQ(ins->zone(0)->groupIndex, 1);
    EXPECT_EQ(ins->zone(0)->rootKey, 61);
    EXPECT_EQ(ins->zone(1)->groupIndex, 0);
    EXPECT_TRUE(ins->zone(1)->sample->path == pathOf(dir / "s3.wav"));
    // Two zones named group 0, but the one with the missing sample must not stay in the count.
    EXPECT_EQ(ins->group(0)->zoneCount, 1);
}

// A zone is marked when a zone before it plays another sample of the same
// file name; zones naming one sample in a row keep the marks a lookup gives.
TEST_F(PatchEngine, NameClashMarksOfZonesNamingOneSampleInARow)
{
    // The copy has the same bytes and file name in another folder, so only the full path tells the
    // two samples apart.
    fs::create_directories(dir / "other");
    fs::copy_file(dir / "s1.wav", dir / "other" / "s1.wav");
    const struct {
        fs::path sample;
        // The expected mark, or -1 for a zone that is dropped. The first s1.wav gets 0 as nothing
        // precedes it; the fifth entry names the same file but gets 1, since other/s1.wav now
        // comes before it. The s2.wav after the missing sample keeps 0, so a dropped zone must not
        // disturb the result for the next one.
        int clash;
    } zones[] = {
        {dir / "s1.wav", 0},
        {dir / "s1.wav", 0},
        {dir / "other" / "s1.wav", 1},
        {dir / "other" / "s1.wav", 1},
        {dir / "s1.wav", 1},
        {dir / "s2.wav", 0},
        {dir / "s2.wav", 0},
        {dir / "missing.wav", -1}, // leaves the instrument
        {dir / "s2.wav", 0},
        {dir / "other" / "s1.wav", 1},
    };
    std::string text = "<Zones>\n";
    for (const auto& z : zones)
        text += zone(0, z.sample);
    text += "</Zones>\n";
    PatchLoader loader;
    PatchInstrumentBuilder builder(*engine, loader);
    builder.targetSlot = 2;
    builder.patchFolder = pathOf(dir);
    ASSERT_EQ(loader.loadPlainText(program("<Groups>\n" + group("A") + "</Groups>\n", text), &builder),
        PatchLoadResult::Loaded);
    const Instrument* ins = engine->multi().instrument(2);
    ASSERT_NE(ins, nullptr);
    // Counts loaded zones only. It stands still for a dropped row, so after the missing sample the
    // row number is one ahead of the zone number.
    std::int32_t at = 0;
    for (const auto& z : zones) {
        if (z.clash < 0)
            continue;
        SCOPED_TRACE(at);
        ASSERT_LT(at, ins->zoneCount());
        const Zone* loaded = ins->zone(at++);
        ASSERT_NE(loaded->sample, nullptr);
        EXPECT_TRUE(loaded->sample->path == pathOf(z.sample));
        EXPECT_EQ(loaded->nameClash, z.clash);
    }
    // Catches zones left over at the end, such as a dropped one that stayed in the instrument.
    EXPECT_EQ(at, ins->zoneCount());
}

TEST_F(PatchEngine, InstrumentWithoutGroupsGetsTheDefaultGroupAndOneAlert)
{
    // Alerts shown by earlier tests would otherwise be counted in the size check below.
    oslayer::ui::headless::reset();
    PatchLoader loader;
    // No target slot is set here, so the index 4 written in the text decides where the instrument
    // goes.
    PatchInstrumentBuilder builder(*engine, loader);
    ASSERT_EQ(
        loader.loadPlainText(program("<Groups/>\n", "<Zones/>\n", "4"), &builder), PatchLoadResult::Loaded);
    const Instrument* ins = engine->multi().instrument(4);
    ASSERT_NE(ins, nullptr);
    EXPECT_EQ(ins->groupCount(), 1);
    const auto shown = oslayer::ui::headless::takeShown();
    // An ASSERT, because the next line reads the first entry and an empty list has none.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "ERROR: the loaded instrument contains no groups!\ncreating default group");
}

// Loading over the only instrument of the engine: the groups taken apart
// leave their memory to the groups read, so a reload maps no new group
// memory, and the instrument read is the one saved.
TEST_F(PatchEngine, ReloadOverTheOnlyInstrumentBuildsItsGroupsInTheFreedMemory)
{
    Instrument& ins = randomInstrument(0, 7);
    // Taken before the loop, as groupCount grows with each added group and the modulo must keep
    // cycling over the random groups alone.
    const std::int32_t randomGroups = ins.groupCount();
    for (int g = 0; g < 400; ++g) // several chunks of the group store
        ins.addGroup(g % randomGroups, 44100.0f, 120.0f);
    const fs::path file = save(0, "reload.mvi");
    PatchLoader loader;
    // This load replaces the instrument that ins refers to, so ins is not used from here on.
    ASSERT_EQ(loader.loadInstrumentFile(*engine, pathOf(file), false, 0, false), PatchLoadResult::Loaded);
    // The baseline is taken after one load over the slot, when the store already holds a loaded
    // instrument. The two reloads must then leave the mapped, chunk and live counts exactly as
    // they are.
    const Group::StorageCounts first = Group::storageCounts();
    for (int reload = 0; reload < 2; ++reload) {
        ASSERT_EQ(loader.loadInstrumentFile(*engine, pathOf(file), false, 0, false), PatchLoadResult::Loaded);
        const Group::StorageCounts now = Group::storageCounts();
        EXPECT_EQ(now.mapped, first.mapped) << "reload " << reload;
        EXPECT_EQ(now.chunks, first.chunks);
        EXPECT_EQ(now.live, first.live);
    }
    const Instrument* loaded = engine->multi().instrument(0);
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->groupCount(), randomGroups + 400);
    // The saved instrument is gone, so a second load into an unused slot serves as the reference.
    // It comes after the counts were compared because its own groups need memory as well.
    PatchLoader other;
    ASSERT_EQ(other.loadInstrumentFile(*engine, pathOf(file), false, 1, false), PatchLoadResult::Loaded);
    expectSameInstrument(*engine->multi().instrument(1), *loaded);
}

// A loaded group makes modulator objects only when a record asks for one: a
// modulator, an assignment that is on or a playback engine. A plain group has
// none and reads as one whose slots are all empty; a filter is built in the
// group itself and asks for none.
TEST_F(PatchEngine, PlainGroupsLoadWithoutModulatorObjects)
{
    Instrument& ins = randomInstrument(0, 11);
    const std::int32_t randomGroups = ins.groupCount();
    // A source of -1 adds a plain group, while an index of 0 or more copies that group.
    for (int g = 0; g < 3; ++g)
        ins.addGroup(-1, 44100.0f, 120.0f);
    Group* filtered = ins.group(randomGroups + 1);
    ASSERT_NE(filtered, nullptr);
    // Only the middle one of the three plain groups gets a filter, so it can be checked beside two
    // neighbours that have none.
    filtered->inserts.filter.type = 1;
    const fs::path file = save(0, "plain.mvi");
    PatchLoader loader;
    ASSERT_EQ(loader.loadInstrumentFile(*engine, pathOf(file), false, 1, false), PatchLoadResult::Loaded);
    const Instrument* loaded = engine->multi().instrument(1);
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->groupCount(), randomGroups + 3);
    expectSameInstrument(ins, *loaded);
    for (std::int32_t i = 0; i < loaded->groupCount(); ++i) {
        SCOPED_TRACE("group " + std::to_string(i));
        const Group& g = *loaded->group(i);
        // Works out from the records alone whether the group needs modulator objects: a playback
        // engine, an internal modulator that is not empty, or an external assignment in state 1.
        // One of these is enough. The filter is left out on purpose and checked separately.
        bool asks = Group::playbackEngineClass(g.playback) != kEngineNone;
        for (const InternalModulatorSlot& m : g.intMods)
            asks = asks || m.kind != kModEmpty;
        for (const ExternalModulationSlot& m : g.extMods)
            asks = asks || m.state == 1;
        EXPECT_EQ(static_cast<bool>(g.modulatorObjects), asks);
        EXPECT_EQ(g.filterObject() != nullptr, filterClassForSetting(g.inserts.filter.type) != 0);
        if (asks)
            continue;
        // Without modulator objects the accessors must answer null for the slots, not read through
        // the missing objects.
        for (std::int32_t k = 0; k < Group::kModulatorSlots; ++k)
            EXPECT_EQ(g.modulatorAt(k), nullptr);
        EXPECT_EQ(g.externalState(0), nullptr);
        EXPECT_EQ(g.playbackEngine(), nullptr);
    }
    EXPECT_NE(loaded->group(randomGroups + 1)->filterObject(), nullptr);
    EXPECT_FALSE(loaded->group(randomGroups + 1)->modulatorObjects) << "a filter alone asks for none";
    EXPECT_FALSE(loaded->group(randomGroups)->modulatorObjects);
    EXPECT_FALSE(loaded->group(randomGroups + 2)->modulatorObjects);
}

TEST_F(PatchEngine, CancelLeavesTheSlotEmptyAndTheNextLoadStartsClean)
{
    // Cancel pressed once the program has begun (the progress is shown per percent).
    struct CancelLater : PatchLoadProgress {
        int calls = 0;
        // True asks the loader to stop, and it is returned on the 20th call alone. The loader must
        // therefore act on that one answer or remember it, as later calls would say false again.
        bool update(const char*, float) override { return ++calls == 20; }
    } cancel;
    randomInstrument(2, 4);
    const fs::path good = save(2, "cancel.mvi");
    PatchLoader loader;
    loader.setProgress(&cancel);
    EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(good), false, 2, false), PatchLoadResult::Cancelled);
    // Unlike a damaged file, which leaves the old instrument in place, a cancelled load ends with
    // the slot empty, even though it was occupied before.
    EXPECT_EQ(engine->multi().instrument(2), nullptr);
    // The progress object is taken off but the loader is reused, so the second load shows that the
    // cancelled state is reset when a load starts.
    loader.setProgress(nullptr);
    EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(good), false, 2, false), PatchLoadResult::Loaded);
    EXPECT_FALSE(loader.cancelled());
    ASSERT_NE(engine->multi().instrument(2), nullptr);
    EXPECT_EQ(engine->multi().instrument(2)->zoneCount(), 8);
}

// Starts a second load from inside the progress callback of the first. The inner one must fail
// without touching its slot, and the outer one must still finish with its eight zones.
TEST_F(PatchEngine, LoadStartedInsideALoadIsRefused)
{
    randomInstrument(2, 6);
    const fs::path good = save(2, "outer.mvi");
    struct NestedLoad : PatchLoadProgress {
        SamplerEngine* engine = nullptr;
        fs::path file;
        std::vector<PatchLoadResult> results;
        bool update(const char*, float) override
        {
            // The callback runs many times during the outer load; the empty list lets only the
            // first call try the inner load, so there is exactly one result to check.
            if (results.empty()) {
                PatchLoader inner;
                results.push_back(inner.loadInstrumentFile(*engine, pathOf(file), false, 7, false));
            }
            return false;
        }
    } nested;
    // Both fields must be set before the outer load starts, since its first progress call already
    // uses them.
    nested.engine = engine.get();
    nested.file = good;
    PatchLoader loader;
    loader.setProgress(&nested);
    EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(good), false, 4, false), PatchLoadResult::Loaded);
    ASSERT_EQ(nested.results.size(), 1u);
    // The refusal comes back as ParseFailed although the file is good; the outer load reads the
    // same file without trouble.
    EXPECT_EQ(nested.results[0], PatchLoadResult::ParseFailed);
    EXPECT_EQ(engine->multi().instrument(7), nullptr);
    ASSERT_NE(engine->multi().instrument(4), nullptr);
    EXPECT_EQ(engine->multi().instrument(4)->zoneCount(), 8);
}

TEST_F(PatchEngine, ModulePresetsChangeSettingsButNotBypassOrRouting)
{
    Instrument& ins = randomInstrument(1, 8);
    ins.sendSettings.chorus.on = true;
    // The preset will say bypass "no" and depth 0.9 against true and 0.1 here, so each field shows
    // whether the preset's value was taken.
    ins.sendSettings.chorus.bypass = true;
    ins.sendSettings.chorus.depth = 0.1f;
    // This reference is read again after the presets are loaded, which works only because a preset
    // changes the group in place and does not rebuild it.
    Group& g = *ins.group(1);
    g.playback.playbackMode = 0;
    // The presets start with another magic number than instrument files do. In bad.mvp the Grain
    // element is still open when VmSS_Preset closes, so the error comes only after its settings
    // have been read.
    ASSERT_TRUE(python(R"PY(
import sys, os, zlib, struct
d = sys.argv[1]
def put(name, module):
    text = '<?xml version="1.0"?>\n<VmSS_Preset version="0.0">\n' + module + '</VmSS_Preset>\n'
    h = struct.pack('<IIHHIIHHIII', 0x10874353, 36, 0x50, 1, 0, 0, 17, 0, 0, 0, 0)
    open(os.path.join(d, name), 'wb').write(h + zlib.compress(text.encode()))
put('chorus.mvp', '<FXChorus version="0.50">\n<V name="bypass" value="no"/>\n<V name="depth" value="0.9"/>\n</FXChorus>\n')
put('grain.mvp', '<Grain version="0.70">\n<V name="type" value="time_machine"/>\n<V name="grainLength" value="20"/>\n</Grain>\n')
put('bad.mvp', '<Grain version="0.70">\n<V name="type" value="time_machine"/>\n')
)PY"));
    PatchLoader loader;
    // The chorus belongs to the instrument's sends, so no group is named and -1 stands in its
    // place; the grain preset below names group 1.
    EXPECT_EQ(
        loader.loadModulePreset(*engine, pathOf(dir / "chorus.mvp"), 1, -1, -1), PatchLoadResult::Loaded);
    EXPECT_TRUE(ins.sendSettings.chorus.bypass);
    EXPECT_FLOAT_EQ(ins.sendSettings.chorus.depth, 0.9f);
    EXPECT_EQ(engine->multi().instrument(1), &ins);
    EXPECT_EQ(ins.groupCount(), 3);
    EXPECT_EQ(ins.zoneCount(), 8);
    EXPECT_EQ(loader.loadModulePreset(*engine, pathOf(dir / "grain.mvp"), 1, 1, -1), PatchLoadResult::Loaded);
    // The type time_machine is read as mode 2. The mode was set to 0 beforehand, so the value can
    // only come from the preset.
    EXPECT_EQ(g.playback.playbackMode, 2);
    EXPECT_FLOAT_EQ(g.playback.grainLength, 20.0f);
    // A damaged preset changes nothing, least of all the instrument it targets.
    EXPECT_EQ(
        loader.loadModulePreset(*engine, pathOf(dir / "bad.mvp"), 1, 1, -1), PatchLoadResult::ParseFailed);
    EXPECT_EQ(engine->multi().instrument(1), &ins);
    EXPECT_EQ(ins.zoneCount(), 8);
    EXPECT_EQ(g.playback.playbackMode, 2);
    // An instrument file is not a preset.
    const fs::path file = save(1, "not a preset.mvi");
    EXPECT_EQ(loader.loadModulePreset(*engine, pathOf(file), 1, 1, -1), PatchLoadResult::NotAPatch);
}

TEST_F(PatchEngine, BankProgramsKeepTheirOwnSlots)
{
    randomInstrument(0, 21);
    randomInstrument(6, 22);
    // Slot -1 saves the whole multi with both instruments instead of a single slot.
    const fs::path file = save(-1, "bank.mvm");
    // Emptied first, so whatever is found in the slots afterwards came from the file.
    engine->multi().clear();
    PatchLoader loader;
    // With the multi flag set, the slot argument 3 is not used as a target: the programs go back
    // to 0 and 6 and slot 3 stays empty.
    ASSERT_EQ(loader.loadInstrumentFile(*engine, pathOf(file), true, 3, false), PatchLoadResult::Loaded);
    EXPECT_EQ(engine->multi().name, "bank");
    ASSERT_NE(engine->multi().instrument(0), nullptr);
    ASSERT_NE(engine->multi().instrument(6), nullptr);
    EXPECT_EQ(engine->multi().instrument(3), nullptr);
    EXPECT_EQ(engine->multi().instrument(6)->zoneCount(), 8);
    // An instrument file is not a multi, and the other way round.
    EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(file), false, 3, false), PatchLoadResult::NotAPatch);
}

// A new group's constructor is all of its set-up: no clearing comes first, so
// a group built over a reused block's leftover bytes must be the group built
// over cleared memory, in every record and in the per-note state, empty
// modulator slots included.
TEST(GroupConstruction, LeftoverBytesDoNotReachANewGroup)
{
    // Raw storage with the size and alignment of a group. Its owner frees only the bytes, so the
    // groups built in it have to be destroyed by hand.
    struct alignas(Group) Block {
        unsigned char bytes[sizeof(Group)];
    };
    // Fills the storage first and then constructs in place, so a member the constructor forgets
    // would still show the fill pattern.
    const auto build = [](Block& block, unsigned char fill) {
        std::memset(block.bytes, fill, sizeof block.bytes);
        return ::new (static_cast<void*>(block.bytes)) Group();
    };
    const auto cleared = std::make_unique<Block>();
    const auto used = std::make_unique<Block>();
    // Built once over zeroes and kept alive as the reference for all three fills.
    const Group& a = *build(*cleared, 0x00);
    for (const unsigned char fill : {0xA5, 0xFF, 0x5A}) {
        SCOPED_TRACE(static_cast<int>(fill));
        const Group& b = *build(*used, fill);
        expectSameGroup(a, b);
        expectSameGroupState(a, b);
        EXPECT_FALSE(b.modulatorObjects);
        // Compares bytes, not values: 0.0 and -0.0 count as different, and a NaN equals itself
        // when its bits match, neither of which holds for ==.
        const auto sameBytes
            = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
        for (int i = 0; i < Group::kIntMods; ++i) {
            SCOPED_TRACE("modulator " + std::to_string(i));
            const InternalModulatorSlot& x = a.intMods[i];
            const InternalModulatorSlot& y = b.intMods[i];
            EXPECT_TRUE(sameBytes(x.routing.entries, y.routing.entries));
            EXPECT_EQ(x.routing.count, y.routing.count);
            // For members that hold their values behind data(), where comparing the objects' own
            // bytes could compare pointers or bookkeeping instead of the floats.
            const auto sameValues = [](const auto& x, const auto& y) {
                return std::memcmp(x.data(), y.data(), sizeof(float) * x.kCount) == 0;
            };
            EXPECT_TRUE(sameValues(x.steps, y.steps));
            EXPECT_TRUE(sameValues(x.envelope.level, y.envelope.level));
            EXPECT_TRUE(sameValues(x.envelope.time, y.envelope.time));
            EXPECT_TRUE(sameValues(x.envelope.slope, y.envelope.slope));
            // Single fields are gathered into arrays so that one call compares them without
            // touching padding between members. The lists for x and y must name the same fields in
            // the same order; a new field has to be added to both.
            const float xs[] = {x.delay, x.levelSine, x.levelRectangle, x.levelTriangle, x.levelSawtooth,
                x.levelRandom, x.envelope.sustain, x.envelope.attack, x.envelope.decay, x.envelope.release,
                x.envelope.breakLevel, x.envelope.decay1, x.envelope.decay2, x.followerAttack,
                x.followerDecay, x.gain, x.adaptionSpeed, x.coef, x.frequency, x.pulseWidth,
                x.frequencyPosition, x.frequencySync.noteLength, x.delaySync.noteLength};
            const float ys[] = {y.delay, y.levelSine, y.levelRectangle, y.levelTriangle, y.levelSawtooth,
                y.levelRandom, y.envelope.sustain, y.envelope.attack, y.envelope.decay, y.envelope.release,
                y.envelope.breakLevel, y.envelope.decay1, y.envelope.decay2, y.followerAttack,
                y.followerDecay, y.gain, y.adaptionSpeed, y.coef, y.frequency, y.pulseWidth,
                y.frequencyPosition, y.frequencySync.noteLength, y.delaySync.noteLength};
            EXPECT_TRUE(sameBytes(xs, ys));
            const std::int32_t xi[] = {x.waveform, x.stepType, x.numSteps, x.followerType, x.glideType,
                x.kind, x.modIdx, x.envelope.type, x.envelope.loopStart, x.envelope.loopEnd,
                x.envelope.releaseEnd, x.bypass, x.singleTrigger, x.retrigger, x.version,
                x.frequencySync.wholeCounts, x.coefSync.wholeCounts, x.envelope.gridSync.wholeCounts};
            const std::int32_t yi[] = {y.waveform, y.stepType, y.numSteps, y.followerType, y.glideType,
                y.kind, y.modIdx, y.envelope.type, y.envelope.loopStart, y.envelope.loopEnd,
                y.envelope.releaseEnd, y.bypass, y.singleTrigger, y.retrigger, y.version,
                y.frequencySync.wholeCounts, y.coefSync.wholeCounts, y.envelope.gridSync.wholeCounts};
            EXPECT_TRUE(sameBytes(xi, yi));
        }
        for (int i = 0; i < Group::kExtMods; ++i) {
            SCOPED_TRACE("assignment " + std::to_string(i));
            const ExternalModulationSlot& x = a.extMods[i];
            const ExternalModulationSlot& y = b.extMods[i];
            EXPECT_TRUE(sameBytes(x.routing.entries, y.routing.entries));
            EXPECT_EQ(x.routing.count, y.routing.count);
            EXPECT_FALSE(y.mappingTable.made()) << "a new assignment makes no table";
            // data() must give a full table of readable values even though none was made, and
            // those values must match as well.
            EXPECT_EQ(std::memcmp(x.mappingTable.data(), y.mappingTable.data(),
                          sizeof(float) * ExternalModulationSlot::kTableEntries),
                0);
            EXPECT_TRUE(sameBytes(x.setEntryMask, y.setEntryMask));
            const std::int32_t xi[] = {
                x.bypass, x.version, x.tableUsed, x.tableReady, x.editorFlag, x.state, x.source, x.ccNumber};
            const std::int32_t yi[] = {
                y.bypass, y.version, y.tableUsed, y.tableReady, y.editorFlag, y.state, y.source, y.ccNumber};
            EXPECT_TRUE(sameBytes(xi, yi));
            EXPECT_EQ(x.delay, y.delay);
        }
        // Must run before the next round fills the same block, or the group would be overwritten
        // while still alive.
        b.~Group();
    }
    a.~Group();
}

// A copied group (the conversion splits zones into copies of their group) is
// built in one pass over its source's records: it holds what a default group
// given copyFrom holds, at the new rate and tempo, with what a copy leaves
// out (zone count, channel, output, voice group, release triggering, per-note
// state) at a new group's values, and the objects its records ask for.
TEST_F(PatchEngine, ACopiedGroupHoldsWhatADefaultGroupGivenCopyFromHolds)
{
    Instrument& ins = randomInstrument(0, 23);
    // Copies are added behind the existing groups, so indices 0 to 2 keep naming the original
    // random groups through the loop.
    for (std::int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Group& from = *ins.group(i);
        // One name ends in a number and the other does not, so both forms go through the two ways
        // of copying.
        from.name = i == 0 ? "Pads #9" : "Hit";
        // From here on the source gets distinct values both in fields a copy takes over and in
        // fields it leaves out. A value carried over by only one of the two ways then shows as a
        // difference.
        from.zoneCount = 5 + i;
        from.lastKey = 60;
        from.midiChannel = 7;
        from.output = 3;
        from.voiceGroup = 12;
        from.reverse = 1;
        from.releaseTrigger = 1;
        from.releaseTriggerNoteMonophonic = 0;
        from.rlsTrigCounter = 3;
        from.selectedForEdit = 0;
        from.creationFlags[0] = from.creationFlags[1] = 0;
        from.sendModulationCount[1] = 2;
        from.startResult = from.startEvaluated = from.startExcluded = 1;
        from.noteSources = {0.25f, 0.5f, 0.75f};
        from.gigaDimensionRegion = 6;
        from.gigaAlternationMask = 6;
        from.gigaAlternationRandom = 1;
        from.extMods[3].mappingTable[5] = 0.5f; // a made table is copied deep
        // The reference is built step by step: a default group, the new rate and tempo, the copied
        // records, and last the updates that make the objects those records ask for. The updates
        // have to follow copyFrom, since before it the records are still the defaults.
        auto expected = std::make_unique<Group>();
        expected->finishDefault();
        expected->sampleRate = 48000.0f;
        expected->tempo = 90.0f;
        expected->copyFrom(from);
        // The update calls need a flag to report into; its value is not checked here.
        bool rebuilt = false;
        expected->updateAllModulators(rebuilt);
        expected->updateAllExtModulators(rebuilt);
        expected->updateFilter(rebuilt);
        const Group& a = *expected;
        // The one-pass way under test, with the same rate and tempo as the reference. The source
        // is still read further down, so adding a group must not move the existing ones.
        const Group* copy = ins.addGroup(i, 48000.0f, 90.0f);
        ASSERT_NE(copy, nullptr);
        const Group& b = *copy;
        expectSameGroup(a, b);
        expectSameGroupState(a, b);
        for (int m = 0; m < Group::kExtMods; ++m) {
            // Equal contents are not enough: a copy must not make a table where the source had
            // none, nor lose one that was made.
            EXPECT_EQ(a.extMods[m].mappingTable.made(), b.extMods[m].mappingTable.made()) << m;
            EXPECT_EQ(std::memcmp(a.extMods[m].mappingTable.data(), b.extMods[m].mappingTable.data(),
                          sizeof(float) * ExternalModulationSlot::kTableEntries),
                0)
                << m;
        }
        // The copy must own its table, or an edit in one group would change the other.
        EXPECT_NE(b.extMods[3].mappingTable.data(), from.extMods[3].mappingTable.data());
        EXPECT_EQ(moduleClassesOf(a), moduleClassesOf(b));
    }
}

} // namespace
} // namespace zorvik
