// The main panel's commands on a real engine with real files: samples added
// as zones, a dropped patch, the slice export read back by python3-mido, and
// the module preset menus of a container written here.
#include "Engine/Base/ContainerFile.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/Zone.h"
#include "Engine/Patch/PatchWriter.h"
#include "Engine/Samples/SampleData.h"
#include "application/forms/Dialogs.h"
#include "application/forms/MainForm.h"
#include "application/forms/ModulePresets.h"
#include "support/RequireTool.h"
#include "tests/Engine/Base/TempFolder.h"
#include "tests/Engine/Core/SampleFileEngine.h"
#include "vgl/PopupMenu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Drives the main panel's commands against a live engine and checks what they leave behind: zones,
// loaded instruments, a MIDI file and a popup menu. The Commands fixture attaches a MainForm to
// the engine of its base class, and its tests call the panel directly, with a registered lambda
// standing in for the save dialog. Two of them shell out to external tools, one to make its input
// and one to read the output back. The preset menu test needs no engine and builds its container
// byte by byte.
bool haveTool(const char* command)
{
    return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& command)
{
    // Stays empty if the pipe can't be opened, so a comparison with expected output then fails.
    // Lines longer than the buffer arrive in pieces and are joined again.
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    return out;
}

class Commands : public test::SampleFileEngine {
protected:
    void SetUp() override
    {
        if (!engineHeapExists())
            createEngineHeap();
        // A fatal assertion in the base SetUp only returns from that function, so the check after
        // it keeps the panel from being attached to a half-built engine.
        test::SampleFileEngine::SetUp();
        if (HasFatalFailure())
            return;
        engine->attachEditor(&panel);
    }
    void TearDown() override
    {
        // The engine lets go of the panel before the sub-forms are destroyed, and the base class
        // is torn down last. The registry is cleared because a dialog lambda may hold references
        // to a finished test's locals.
        engine->attachEditor(nullptr);
        panel.destroySubForms();
        clearDialogRegistry();
        test::SampleFileEngine::TearDown();
    }
    MainForm panel;
};

TEST_F(Commands, ASampleAtKey120WithTwelveKeysEndsAtTheTopKey)
{
    const fs::path wav = root / "tone.wav";
    if (!haveTool("sox --version")) {
        ZORVIK_REQUIRE_TOOL("sox is missing");
    }
    ASSERT_EQ(
        std::system(("sox -n -r 44100 -b 16 -c 1 '" + wav.string() + "' synth 0.5 sine 440").c_str()), 0);
    ASSERT_EQ(engine->createEmptyInstrument(), 0);
    panel.selectInstrument(0);
    ASSERT_EQ(panel.currentInstrument(), 0);
    // Twelve keys from 120 would reach 120 + 12 - 1 = 131; the range is cut at 127.
    EXPECT_EQ(panel.addSampleZones(0, test::locationOf(wav), 0, 0, 120, 12), 0);
    Instrument& ins = *engine->instrument(0);
    ASSERT_EQ(ins.zoneCount(), 1);
    const Zone& z = *ins.zone(0);
    EXPECT_EQ(z.lowKey, 120);
    EXPECT_EQ(z.highKey, 127);
    EXPECT_EQ(z.rootKey, 120);
    EXPECT_EQ(z.lowVelocity, 1);
    EXPECT_EQ(z.highVelocity, 127);
    EXPECT_EQ(panel.currentZone(), 0); // selected although key follow is off
    // Key 128 is already off the keyboard: the call is refused and no zone is added.
    EXPECT_EQ(panel.addSampleZones(0, test::locationOf(wav), 0, 0, 128, 1), -2);
    EXPECT_EQ(ins.zoneCount(), 1);
}

TEST_F(Commands, ADroppedPatchLoadsIntoSlotZeroOnChannelOne)
{
    ASSERT_EQ(engine->createEmptyInstrument(), 0);
    ASSERT_GE(addZone(0, "a.wav"), 0);
    const fs::path patch = root / "Kit.mvi";
    std::string error;
    ASSERT_EQ(savePatchFile(*engine, 0, patch.string(), &error), PatchSaveResult::Saved) << error;
    // Empties the slot, so an instrument found there later can only come from the dropped file.
    engine->refreshSlot(0);
    ASSERT_FALSE(engine->hasInstrument(0));

    // The patch goes to slot 0 although 5 is passed. The call returns -2 here too, the same value
    // as for a refused key, so success has to be read from the engine's state.
    EXPECT_EQ(panel.addSampleZones(5, test::locationOf(patch), 0, 0, 36, 1), -2);
    ASSERT_TRUE(engine->hasInstrument(0));
    EXPECT_EQ(engine->instrument(0)->midiChannel.load(), 1);
    EXPECT_EQ(engine->instrument(0)->zoneCount(), 1);
    EXPECT_EQ(panel.currentInstrument(), 0);
    EXPECT_FALSE(panel.isBusy());
}

TEST_F(Commands, SlicesOfTwoSecondsExportAsFourBeatsWithoutATempo)
{
    if (!haveTool("/usr/bin/python3 -c 'import mido'")) {
        ZORVIK_REQUIRE_TOOL("python3-mido is missing");
    }
    ASSERT_EQ(engine->createEmptyInstrument(), 0);
    const std::int32_t zi = engine->addSamplesToGroup(0, sampleFile("loop.wav", 88200), 0, 0, 1, nullptr);
    ASSERT_GE(zi, 0);
    ASSERT_TRUE(engine->setZoneSliceGrid(0, zi, 4));
    ASSERT_TRUE(engine->createSliceZones(0, zi, 60, false, 0.0f, 0.0f, true, false, 0.0f));
    // With no tempo set, 88200 frames at 44100 Hz last 2 seconds and are expected to count as 4
    // beats, which is 120 beats per minute.
    engine->setSongTempo(0.0f);
    panel.selectInstrument(0);
    engine->instrument(0)->currentZoneIdx = zi;

    const fs::path midi = root / "loop.mid";
    int asked = 0;
    // Returning 0 accepts the dialog, with the path handed back in the request's text; returning
    // 1, as further down, cancels it.
    registerDialog(dialog::kSaveFile, [&](DialogRequest& r) {
        ++asked;
        EXPECT_EQ(r.value("kind"), 5.0);
        r.text = midi.string();
        return 0;
    });
    panel.exportSlicesMidi(0, zi);
    ASSERT_EQ(asked, 1);
    ASSERT_TRUE(fs::exists(midi));
    // Message times are delta ticks, so a track's sum is its length; the longest track divided by
    // the ticks per beat gives beats. At 480 ticks per beat, 1920 ticks print as 4.
    const std::string beats = run("/usr/bin/python3 -c \"import mido; m = mido.MidiFile('" + midi.string()
        + "'); print(round(max(sum(e.time for e in t) for t in m.tracks) / m.ticks_per_beat))\"");
    EXPECT_EQ(beats, "4\n");

    // Cancelled: nothing written.
    fs::remove(midi);
    registerDialog(dialog::kSaveFile, [](DialogRequest&) { return 1; });
    panel.exportSlicesMidi(0, zi);
    EXPECT_FALSE(fs::exists(midi));
}

// A directory of the container at `at`: entries {name, offset, type}.
void directory(
    test::Bytes& b, std::initializer_list<std::tuple<const char*, std::uint32_t, std::uint16_t>> entries)
{
    // The header takes 4 + 2 + 8 + 4 + 4 = 22 bytes, a size the offsets in the test below rely on.
    b.le32(ContainerFile::kDirectoryMagic)
        .le16(1)
        .fill(8)
        .le32(static_cast<std::uint32_t>(entries.size()))
        .fill(4);
    for (const auto& [name, offset, type] : entries) {
        std::string n = name;
        // Names are padded to a fixed field and must not be longer than it, or the unsigned
        // subtraction wraps. With the offset and type, an entry takes 135 bytes.
        b.text(n).fill(ContainerFile::kNameSize - n.size());
        b.le32(offset).le16(type);
    }
}

TEST(ModulePresets, TheMenuMirrorsTheFoldersAndSkipsFoldersThatLoopBack)
{
    // root: Delay/
    // Delay: A/, B/, Loop/ (-> Delay again), One.mvp, Two.mvp, Three.mvp, notes.txt (a patch, no preset)
    // A: Up/ (-> root), Deep.mvp     B: (empty)
    constexpr std::uint32_t dir1 = 22 + 135, dirN = 22 + 7 * 135;
    // Offsets count from the start of the file, with the root at 0: Delay at 157, A at 1124, B at
    // 1416 and the first patch at 1438. The blocks must be written in this same order.
    const std::uint32_t delay = dir1, a = delay + dirN, b = a + 22 + 2 * 135, items = b + 22;
    // Each patch is 4 + 2 + 21 = 27 bytes long.
    const std::uint32_t one = items, two = one + 27, three = two + 27, notes = three + 27, deep = notes + 27;
    test::Bytes f;
    directory(f, {{"Delay", delay, 1}});
    // Loop carries Delay's own offset, so a menu builder that followed it would never come to an
    // end.
    directory(f,
        {{"A", a, 1}, {"B", b, 1}, {"Loop", delay, 1}, {"One.mvp", one, 3}, {"Two.mvp", two, 3},
            {"Three.mvp", three, 3}, {"notes.txt", notes, 3}});
    directory(f, {{"Up", 0, 1}, {"Deep.mvp", deep, 3}});
    directory(f, {});
    for (int i = 0; i < 5; ++i)
        f.le32(ContainerFile::kPatchMagic).le16(1).fill(21);
    test::TempFolder dir;
    // The stream is a temporary, closed at the end of its statement, so the data is on file before
    // the container is opened.
    const fs::path file = fs::path(dir.native()) / "Content.mvs";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.b.data()), static_cast<std::streamsize>(f.b.size()));

    DiskFile container;
    ASSERT_EQ(container.open(test::locationOf(file), false, false, false), 0);
    LocationPath folder;
    folder.appendItem(LocationItem(LocationItem::kDirectory, "Delay"));
    vgl::PopupMenu menu;
    EXPECT_TRUE(ModulePresets::buildMenu(container, folder, menu));
    std::vector<std::string> texts;
    for (int i = 0; i < menu.count(); ++i)
        texts.push_back(menu.item(i).text + (menu.item(i).subMenu ? "/" : ""));
    // Presets lose their extension and keep the directory's order, as Two before Three shows. The
    // empty folder B stays, while Loop and notes.txt are left out.
    EXPECT_EQ(texts, (std::vector<std::string>{"A/", "B/", "One", "Two", "Three"}));
    const vgl::PopupMenu& sub = *menu.item(0).subMenu;
    ASSERT_EQ(sub.count(), 1); // "Up" leads back to the root, which is on the way: left out
    EXPECT_EQ(sub.item(0).text, "Deep");
}

} // namespace
} // namespace zorvik
