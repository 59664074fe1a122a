// The browser panel loaded from its own form resources on a real engine:
// folders in the tree, the file list with its kinds, sizes and filters, the
// layout, and the info and preview panels.
#include "application/browser/BrowserForm.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/Favourites.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Samples/DlsReader.h"
#include "Engine/Samples/containers/GigaBuilder.h"
#include "application/browser/BrowserPanels.h"
#include "application/forms/Dialogs.h"
#include "dsp/akai/Akai.h"
#include "dsp/akai/AkaiImageWriter.h"
#include "gp/Init.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Dialog.h"
#include "oslayer/ui/WindowSystem.h"
#include "tests/Engine/Core/SampleFileEngine.h"
#include "tests/Engine/Import/Sf2Builder.h"
#include "tests/vgl/GoldenImage.h"
#include "tests/vgl/ProgramSkin.h"
#include "uia/DragDrop.h"
#include "uia/Events.h"
#include "vgl/ButtonMenu.h"
#include "vgl/FormHost.h"
#include "vgl/LevelMonitor.h"
#include "vgl/List.h"
#include "vgl/PopupMenu.h"
#include "vgl/Selector.h"
#include "vgl/Switch.h"
#include "vgl/TreeView.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <unistd.h>

namespace zorvik {
namespace {

namespace fs = std::filesystem;

/// A PCM WAV file of silence with the given format.
void writeWav(const fs::path& file, int channels, int bits, int rate, int frames)
{
    // The whole file is built in memory because its length fields come before the samples: a
    // 44-byte header, then the data. For the mono, 16-bit, 44100 Hz file of 22050 frames, data is
    // 44100 bytes and the RIFF size field holds 44136.
    std::vector<unsigned char> out;
    // WAV numbers are little-endian, so the lowest byte goes out first, whatever the byte order of
    // the host.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    // Takes a 32-bit value so that callers need one cast, and keeps its low 16 bits.
    auto u16 = [&](std::uint32_t v) {
        out.push_back(static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(v >> 8));
    };
    // Bytes per frame over all channels: 2 channels of 24 bits give 6.
    const std::uint32_t block = static_cast<std::uint32_t>(channels * bits / 8);
    const std::uint32_t data = block * static_cast<std::uint32_t>(frames);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF length leaves out its own eight-byte chunk header. The 36 is the rest of the
    // header: 4 for WAVE, 24 for the fmt chunk and 8 for the data chunk's name and length.
    u32(36 + data);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    // A fmt body of 16 bytes with format tag 1 is plain PCM, with no extension fields after the
    // bit depth.
    u32(16);
    u16(1);
    u16(static_cast<std::uint32_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * block);
    u16(block);
    u16(static_cast<std::uint32_t>(bits));
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    u32(data);
    // The added bytes are zero, which is silence for the signed 16-bit and 24-bit samples the
    // tests ask for.
    out.resize(out.size() + data);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the function returns.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

// Writes a file that has a name and a size but no valid content, which is enough wherever the list
// goes by extension and length. With n = 0 the file is empty.
void writeBytes(const fs::path& file, std::size_t n)
{
    std::ofstream(file, std::ios::binary) << std::string(n, 'x');
}

// Fixture that runs a real form on a real engine but replaces what depends on the machine: the
// desktop is a folder under the test's root, and there are no documents or drives. Tests put their
// files in desk, call open(), then send the form the messages its tree and list would send. Much
// of what it touches is global (settings, registries, roots), so SetUp sets known values and
// TearDown puts the roots back.
class Browser : public test::SampleFileEngine {
protected:
    void SetUp() override
    {
        // The heap belongs to the process and TearDown leaves it in place, so a second test in the
        // same run finds it already there.
        if (!engineHeapExists())
            createEngineHeap();
        test::SampleFileEngine::SetUp();
        // A fatal assertion in the base set-up leaves just that function. Without this check the
        // set-up would go on with an engine that may not exist.
        if (HasFatalFailure())
            return;
        // The settings are global and tests change them (the filter test turns WAV off), so the
        // filters start from fixed values here. LM4 and unknown files start hidden.
        ProgramSettingsValues& s = gProgramSettings;
        s.showWAV = s.showAIFF = s.showSD2 = s.showMVI = s.showMVM = s.showEXS = s.showQLX = s.showKIT = 1;
        s.showLM4 = s.showUnknown = 0;
        s.showNetworkDrivesInBrowser = 1;
        s.seekRemovableMedia = 0;
        gpSetModuleHandle(programResources());
        // The registries are global too. They are emptied before registering so that classes left
        // by another test are not mixed in, and the library controls and form classes must be
        // registered before open() loads a form.
        vgl::clearControlRegistry();
        vgl::clearFormRegistry();
        vgl::registerLibraryControls();
        BrowserForm::registerClasses();
        ASSERT_TRUE(skin.open(1, 1));
        desk = root / "desk";
        fs::create_directories(desk);
        // current() gives access to the shared roots themselves, so a copy is taken before the
        // three functions are replaced.
        saved = BrowserRoots::current();
        // This function captures the fixture, so it must not stay installed once the fixture is
        // gone; TearDown restores the saved roots.
        BrowserRoots::current().desktop = [this] { return desk.string(); };
        BrowserRoots::current().documents = [] { return std::string(); };
        BrowserRoots::current().drives = [] { return std::vector<BrowserRoots::Drive>{}; };
    }
    void TearDown() override
    {
        // The form was given plain pointers to the skin and the engine, so it goes before the skin
        // is closed and before the base class ends the engine.
        form.reset();
        BrowserRoots::current() = saved;
        skin.close();
        vgl::clearControlRegistry();
        vgl::clearFormRegistry();
        test::SampleFileEngine::TearDown();
    }
    /// The browser loaded and set up (after the files are in place).
    BrowserForm& open()
    {
        // The skin and the engine cache are handed over before load() and setUp(). Files must
        // already be on disk by now, because setting up reads the folders. Calling open() again
        // replaces the earlier form, and with it the nodes and entries tests hold pointers to.
        form = std::make_unique<BrowserForm>();
        form->setSkinResources(&skin);
        form->setEngineCache(engine.get());
        EXPECT_TRUE(form->load(25));
        form->setUp();
        return *form;
    }
    vgl::TreeNode* child(vgl::TreeNode& parent, const std::string& text)
    {
        // Looks at direct children only and returns the first one whose text matches exactly, or
        // null. The parent keeps ownership, so the pointer is good until the tree is rebuilt or
        // the form is reset.
        for (auto& c : parent.children)
            if (c->text == text)
                return c.get();
        return nullptr;
    }
    // Searches the top level alone; anything deeper takes one child() call per level, after its
    // parent has been filled.
    vgl::TreeNode* node(const std::string& text) { return child(form->tree()->root, text); }
    /// A tree message as the tree view sends it; modifiers of a left click.
    void treeMessage(int message, vgl::TreeNode* n, int modifiers = -1)
    {
        // The default of -1 stands for a message with no mouse behind it: the source event type is
        // 0. A value of 0 or more makes it a left click with those modifiers, so 0 is a plain
        // click and 1 a click with a modifier key held.
        uia::MouseEvent m;
        m.button = 1;
        m.action = 1;
        m.modifiers = modifiers < 0 ? 0 : modifiers;
        vgl::TreeItemEvent e{vgl::SourceEvent{modifiers < 0 ? 0 : uia::EvMouseButton, &m}, 0, 0, n};
        // The message skips the tree view, so the flag that belongs to it is set by hand before
        // the form reads the node. An expand message does not set selected here; marking the node
        // is then left to the form.
        if (message == vgl::TreeNodeSelected)
            n->selected = true;
        if (message == vgl::TreeNodeExpanded)
            n->expanded = true;
        // The event and the mouse data inside it live on this stack frame, so they are valid just
        // for the duration of the call.
        form->handle(BrowserForm::kTree, message, &e);
    }
    void selectRow(int row)
    {
        // Sends the message only. The row's own selected flag stays as it was, which is why the
        // drag test sets that flag itself.
        vgl::ListItemEvent e;
        e.row = row;
        form->handle(BrowserForm::kList, vgl::ListRowSelected, &e);
    }
    int rowOf(const std::string& name) const
    {
        // Compares the text of the first column. A missing name gives -1, so a test that is not
        // sure of its row has to check before using the index.
        for (int i = 0; i < form->list()->rowCount(); ++i)
            if (form->list()->row(i)->text[0] == name)
                return i;
        return -1;
    }
    /// name -> kind and size text of every row.
    std::map<std::string, std::pair<int, std::string>> rows() const
    {
        // Keyed by name, so the result says nothing about row order, and two rows of the same name
        // would count as one. Tests that care about order read the rows directly.
        std::map<std::string, std::pair<int, std::string>> out;
        // The list's row i and the form's entry i describe the same file: the text comes from the
        // list, the kind from the form.
        for (int i = 0; i < form->list()->rowCount(); ++i)
            out[form->list()->row(i)->text[0]] = {form->rowEntry(i)->kind, form->list()->row(i)->text[1]};
        return out;
    }

    // Members are destroyed in reverse order, so the form, declared last, goes before the skin it
    // points to.
    vgltest::ProgramSkin skin;
    fs::path desk;
    BrowserRoots saved;
    std::unique_ptr<BrowserForm> form;
};

TEST_F(Browser, TheDesktopListsItsFilesByKindSizeAndFilter)
{
    // Mixed-case extensions check that kinds do not depend on case: Drum.WAV is kind 1 and b.AIF
    // is kind 2, like a.aiff.
    for (const char* name : {"Drum.WAV", "loop.ql2", "kit.kit", "notes.txt", "a.aiff", "b.AIF", "README"})
        writeBytes(desk / name, 100);
    // The sizes sit on both sides of each change of unit. 10240 is still shown in bytes and 10241
    // in kB; 524288 is still in kB and 524289 in MB.
    const std::pair<const char*, std::size_t> sizes[] = {{"s10240.wav", 10240}, {"s10241.wav", 10241},
        {"s524288.wav", 524288}, {"s524289.wav", 524289}, {"s0.wav", 0}};
    for (const auto& [name, n] : sizes)
        writeBytes(desk / name, n);
    // A sparse file of 3 GB takes no room on the disk.
    const int fd = ::open((desk / "big.wav").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 3 GB is 3 × 1073741824 = 3221225472 bytes, more than a signed 32-bit number holds, so a size
    // squeezed into one would show up here.
    ASSERT_EQ(::ftruncate(fd, 3221225472LL), 0);
    ::close(fd);
    fs::create_directories(desk / "sub");

    open();
    vgl::TreeNode* d = node("<desktop>");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(form->tree()->root.text, "<workspace>");
    treeMessage(vgl::TreeNodeSelected, d);
    using Row = std::pair<int, std::string>;
    const std::map<std::string, Row> want = {{"Drum.WAV", {1, "100"}}, {"loop.ql2", {8, "100"}},
        {"kit.kit", {11, "100"}}, {"a.aiff", {2, "100"}}, {"b.AIF", {2, "100"}}, {"s10240.wav", {1, "10240"}},
        {"s10241.wav", {1, "10.00 kB"}}, {"s524288.wav", {1, "512.00 kB"}}, {"s524289.wav", {1, "0.50 MB"}},
        {"s0.wav", {1, "???"}}, {"big.wav", {1, "3.00 GB"}}};
    EXPECT_EQ(rows(), want); // no folder, no text file, no file without a kind
    // The size column sorts by the plain byte count, since the shown texts mix units and "3.00 GB"
    // would not order correctly against "512.00 kB".
    EXPECT_EQ(form->list()->row(rowOf("big.wav"))->sortKey[1], "3221225472");
    EXPECT_EQ(form->list()->row(rowOf("Drum.WAV"))->iconFrame1, 0);
    EXPECT_EQ(form->list()->row(rowOf("kit.kit"))->iconFrame1, 3);

    // The tools menu switches filters and refills from the same selection.
    form->onToolsMenu(12, true);
    // Together the two calls leave showLM4 on and showWAV off; the second argument is the new
    // state of the filter.
    form->onToolsMenu(2, false);
    EXPECT_EQ(gProgramSettings.showLM4, 1);
    EXPECT_EQ(gProgramSettings.showWAV, 0);
    // No tree message is sent in between, so the new rows show that the menu refilled the list
    // itself. notes.txt appears as kind 10 now that the LM4 filter is on, Drum.WAV is gone, and
    // loop.ql2 is untouched by either filter.
    const auto after = rows();
    EXPECT_EQ(after.count("notes.txt"), 1u);
    EXPECT_EQ(after.at("notes.txt").first, 10);
    EXPECT_EQ(after.count("Drum.WAV"), 0u);
    EXPECT_EQ(after.count("loop.ql2"), 1u);
    // The menu shows each filter's state as its check mark.
    const vgl::PopupMenu& menu = form->toolsButton()->menu();
    ASSERT_EQ(menu.count(), 3);
    EXPECT_EQ(menu.item(0).text, "refresh browser...  ");
    ASSERT_NE(menu.item(1).subMenu, nullptr);
    EXPECT_EQ(menu.item(1).subMenu->count(), 9); // eight filters and a separator after the third
    EXPECT_TRUE(menu.item(1).subMenu->item(3).separator);
}

TEST_F(Browser, TreeMarkingListsLocationsInTreeOrderAndSetsIcons)
{
    // Three shapes of folder: A holds a subfolder, Sf2Only holds a SoundFont and no folder, and B
    // holds nothing but a sample. The first two can be opened further in the tree, B cannot.
    fs::create_directories(desk / "A" / "deeper");
    fs::create_directories(desk / "B");
    fs::create_directories(desk / "Sf2Only");
    writeBytes(desk / "A" / "a.wav", 10);
    writeBytes(desk / "B" / "b.wav", 20);
    writeBytes(desk / "Sf2Only" / "bank.SF2", 30);
    writeBytes(desk / "My Bank.sf2", 30);
    open();
    vgl::TreeNode* d = node("<desktop>");
    ASSERT_NE(d, nullptr);
    // Marking fills the node; expanding it afterwards adds nothing twice.
    treeMessage(vgl::TreeNodeSelected, d);
    treeMessage(vgl::TreeNodeExpanded, d, 0);
    std::vector<std::string> children;
    for (auto& c : d->children)
        children.push_back(c->text);
    // Folders and SoundFont files share one alphabetical order, so the bank stands between B and
    // Sf2Only. Its text is the file name without the extension, plus the suffix.
    EXPECT_EQ(children, (std::vector<std::string>{"A", "B", "My Bank (SF2 file)", "Sf2Only"}));
    vgl::TreeNode* a = child(*d, "A");
    vgl::TreeNode* b = child(*d, "B");
    vgl::TreeNode* s = child(*d, "Sf2Only");
    ASSERT_TRUE(a && b && s);
    // A folder with sub-entries (a folder or an SF2 file) has the folder pair.
    EXPECT_EQ(std::make_pair(s->iconFrame, s->openIconFrame), std::make_pair(9, 8));
    EXPECT_EQ(std::make_pair(a->iconFrame, a->openIconFrame), std::make_pair(9, 8));
    // B has no sub-entries, so its icon is the same open or closed.
    EXPECT_EQ(std::make_pair(b->iconFrame, b->openIconFrame), std::make_pair(16, 16));

    // B marked first, then A with a modifier: A comes first, in tree order.
    treeMessage(vgl::TreeNodeExpanded, b, 0);
    // Marking changes the icons: 16 becomes 17 for a plain folder, and the pair 9 and 8 becomes 11
    // and 10 for one with sub-entries, as A shows below.
    EXPECT_EQ(std::make_pair(b->iconFrame, b->openIconFrame), std::make_pair(17, 17));
    treeMessage(vgl::TreeNodeExpanded, a, 1); // with a modifier key
    // The count is a fatal check because the next lines read rows 0 and 1.
    ASSERT_EQ(form->list()->rowCount(), 2);
    EXPECT_EQ(form->list()->row(0)->text[0], "a.wav");
    EXPECT_EQ(form->list()->row(1)->text[0], "b.wav");
    EXPECT_EQ(std::make_pair(a->iconFrame, a->openIconFrame), std::make_pair(11, 10));
    // A plain click expands B alone again.
    treeMessage(vgl::TreeNodeExpanded, b, 0);
    ASSERT_EQ(form->list()->rowCount(), 1);
    EXPECT_EQ(form->list()->row(0)->text[0], "b.wav");
    EXPECT_EQ(std::make_pair(a->iconFrame, a->openIconFrame), std::make_pair(9, 8));
    // The marked folders are the recent paths the next start opens again.
    ASSERT_EQ(ProgramSettings::lastPathCount(), 1);
    // One path is remembered although two folders were marked a moment ago: the plain click on B
    // replaced the earlier set.
    LocationPath last;
    ProgramSettings::lastPath(0, last);
    std::string native;
    ASSERT_TRUE(last.toNativePath(native));
    // Joining with an empty part ends the expected path in a separator. lexically_normal keeps
    // that separator, so the stored path must be written as a folder too.
    EXPECT_EQ(fs::path(native).lexically_normal(), (desk / "B" / "").lexically_normal());

    // Refresh rebuilds the tree and opens the remembered folder again.
    form->onToolsMenu(BrowserForm::kRefresh, false);
    // The refresh has built new nodes, so d, a, b and s must not be used from here on. The row
    // shows that B was found again by its path.
    ASSERT_EQ(form->list()->rowCount(), 1);
    EXPECT_EQ(form->list()->row(0)->text[0], "b.wav");
    // The remembered paths are global, and a later open() would try to mark them again.
    ProgramSettings::clearLastPaths();
}

TEST_F(Browser, ASoundFontThatCannotBeReadIsSaidSoOnceAndOpensNoSections)
{
    test::Sf2Builder sound;
    sound.points.assign(200, 1000);
    sound.samples = {{"Tone", 0, 100, 10, 90}};
    // The damaged cases are cut from these same good bytes, so the cut is the single difference
    // between them and the readable one.
    const std::string bytes = sound.build();
    struct Case {
        const char* name;
        std::string content;
        bool readable;
    };
    // Foreign is a well-formed RIFF header of another type. Its length of 12 is passed explicitly
    // because the text contains zero bytes; without it the string would end after five characters.
    const Case cases[] = {
        {"Sound", bytes, true},
        {"Empty", std::string(), false},
        // Cut inside the sample headers (the last chunk), then inside the sample data.
        {"CutHeaders", bytes.substr(0, bytes.size() - 30), false},
        {"CutData", bytes.substr(0, bytes.size() / 4), false},
        {"Foreign", std::string("RIFF\x04\0\0\0WAVE", 12), false},
    };
    for (const Case& c : cases)
        std::ofstream(desk / (std::string(c.name) + ".sf2"), std::ios::binary) << c.content;
    // The engine's SoundFont reader, as the program gives it.
    Sf2File sf2;
    // The pool keeps a plain pointer to the reader, which is a local of this test, so the previous
    // reader is noted here and put back before the local goes.
    Sf2File* const before = engine->voicePool().sf2Reader();
    engine->voicePool().setContainerReaders(&sf2, nullptr);
    // With no remembered folder, open() marks nothing by itself, and the messages below are the
    // sole cause of what is read.
    ProgramSettings::clearLastPaths();
    open();
    vgl::TreeNode* d = node("<desktop>");
    ASSERT_NE(d, nullptr);
    treeMessage(vgl::TreeNodeExpanded, d, 0);
    // Empties the record of shown alerts, so that the counts in the loop start from zero.
    oslayer::ui::headless::takeShown();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vgl::TreeNode* bank = child(*d, std::string(c.name) + " (SF2 file)");
        ASSERT_NE(bank, nullptr);
        // The first message reads the file and the second repeats it on the same node. The alerts
        // are collected after both, so a bank that complains twice would give two.
        treeMessage(vgl::TreeNodeExpanded, bank, 0);
        // Collapsing and opening it again reads nothing twice and says nothing twice.
        treeMessage(vgl::TreeNodeExpanded, bank, 0);
        std::vector<std::string> children;
        for (auto& n : bank->children)
            children.push_back(n->text);
        const std::vector<oslayer::ui::AlertRequest> alerts = oslayer::ui::headless::takeShown();
        if (c.readable) {
            EXPECT_EQ(children, (std::vector<std::string>{"<Programs>", "<Samples>"}));
            EXPECT_TRUE(alerts.empty());
            continue;
        }
        // A bank that cannot be read keeps its node in the tree but gets no <Programs> or
        // <Samples> below it.
        EXPECT_TRUE(children.empty());
        ASSERT_EQ(alerts.size(), 1u);
        // The text begins with the full path, so the user can tell which of several banks is
        // meant.
        EXPECT_EQ(alerts[0].text,
            (desk / (std::string(c.name) + ".sf2")).string()
                + "\ncannot be read as a SoundFont (.sf2) file!\nIt is empty, cut short or damaged.");
    }
    // The form goes while the reader is still alive. Leaving this to TearDown would be too late,
    // because the locals of the test are destroyed before it runs.
    form.reset();
    engine->voicePool().setContainerReaders(before, nullptr);
    ProgramSettings::clearLastPaths();
}

TEST_F(Browser, ASoundFontOpenedFromOutsideShowsItsProgramsMarked)
{
    test::Sf2Builder sound;
    sound.points.assign(200, 1000);
    sound.samples = {{"Tone", 0, 100, 10, 90}};
    // Two banks in a folder the tree reaches, one good and one empty, and a good one of the same
    // file name in a folder beside the desktop. The last must be told apart by its path, not its
    // name.
    fs::create_directories(desk / "Banks");
    std::ofstream(desk / "Banks" / "Set.sf2", std::ios::binary) << sound.build();
    std::ofstream(desk / "Banks" / "Empty.sf2", std::ios::binary);
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "elsewhere" / "Set.sf2", std::ios::binary) << sound.build();
    Sf2File sf2;
    Sf2File* const before = engine->voicePool().sf2Reader();
    engine->voicePool().setContainerReaders(&sf2, nullptr);
    ProgramSettings::clearLastPaths();
    open();
    oslayer::ui::headless::takeShown();

    // Nothing has been expanded yet, so the form has to open the desktop, Banks and the bank on
    // its own way down to the programs.
    EXPECT_TRUE(form->openSoundFont(test::locationOf(desk / "Banks" / "Set.sf2")));
    EXPECT_TRUE(oslayer::ui::headless::takeShown().empty());
    const auto listed = rows();
    ASSERT_EQ(listed.size(), 2u);
    // Piano and Strings are the builder's own programs; this test set nothing but the sample.
    EXPECT_EQ(listed.at("Piano").first, BrowserEntry::kInstrument);
    EXPECT_EQ(listed.at("Strings").first, BrowserEntry::kInstrument);
    vgl::TreeNode* banks = child(*node("<desktop>"), "Banks");
    ASSERT_NE(banks, nullptr);
    vgl::TreeNode* set = child(*banks, "Set (SF2 file)");
    ASSERT_NE(set, nullptr);
    vgl::TreeNode* programs = child(*set, "<Programs>");
    ASSERT_NE(programs, nullptr);
    // The programs node is marked, while the nodes above it are merely expanded.
    EXPECT_TRUE(programs->selected);
    EXPECT_TRUE(banks->expanded && set->expanded);

    // An unreadable file is said so once and changes neither tree nor list.
    EXPECT_TRUE(form->openSoundFont(test::locationOf(desk / "Banks" / "Empty.sf2")));
    // The call returned true for a file that failed, so true means that the browser has dealt with
    // the file, not that its programs are shown. The two rows are still those of Set.sf2.
    EXPECT_EQ(oslayer::ui::headless::takeShown().size(), 1u);
    EXPECT_EQ(form->list()->rowCount(), 2);
    // A file the tree does not reach is left to the caller.
    EXPECT_FALSE(form->openSoundFont(test::locationOf(root / "elsewhere" / "Set.sf2")));
    form.reset();
    engine->voicePool().setContainerReaders(before, nullptr);
    ProgramSettings::clearLastPaths();
}

TEST_F(Browser, TheSplitterAndTheInfoSwitchLayTheFormOut)
{
    open();
    vgl::Control* tree = form->tree();
    vgl::Control* list = form->list();
    const vgl::Control* frame = form->control(BrowserForm::kTreeFrame);
    const vgl::Control* split = form->splitter();
    ASSERT_TRUE(frame && split);
    EXPECT_FLOAT_EQ(form->splitter()->value(), 0.4f);
    // The splitter's bounds cover its whole travel. Taking 9 off the height leaves the span that
    // passes from one pane to the other.
    const int span = split->bounds().height() - 9;
    // The two ends of the travel. With a span of 200, value 0 gives the tree 200 pixels more than
    // its minimum, and value 1 gives them to the list. In both cases tree, gap of 10 and list add
    // up to the height of the frame.
    for (float v : {0.0f, 1.0f}) {
        form->splitter()->setValue(v);
        // Setting the value does not lay the form out; the message does, so the test sends it as a
        // drag would.
        form->handle(BrowserForm::kSplitter, vgl::MsgValueChanged, nullptr);
        // Offset and margin are the parts of the frame above and below the travel, the least
        // height left to the tree and to the list.
        const int offset = split->bounds().top - frame->bounds().top;
        const int margin = frame->bounds().bottom - split->bounds().bottom - 1;
        EXPECT_EQ(tree->bounds().height(), offset + (v == 0.0f ? span : 0)) << v;
        EXPECT_EQ(list->bounds().height(), margin + (v == 1.0f ? span : 0)) << v;
        EXPECT_EQ(list->bounds().top, tree->bounds().bottom + 10) << v;
    }
    const vgl::Control* panelFrame = form->control(BrowserForm::kPanelFrame);
    EXPECT_FALSE(form->infoHolder()->isVisible());
    // With the info panel off, the preview follows directly below the panel frame, four pixels
    // apart.
    EXPECT_EQ(form->previewHolder()->bounds().top, panelFrame->bounds().bottom + 4);
    EXPECT_EQ(panelFrame->bounds().height(), form->height() - 71);

    form->infoSwitch()->setSwitchState(1);
    form->handle(BrowserForm::kInfoSwitch, vgl::MsgValueChanged, nullptr);
    EXPECT_TRUE(form->infoHolder()->isVisible());
    // Switched on, the info panel takes the place below the frame and pushes the preview down; the
    // last check makes sure the preview still ends inside the form.
    EXPECT_EQ(form->infoHolder()->bounds().top, panelFrame->bounds().bottom + 4);
    EXPECT_EQ(form->previewHolder()->bounds().top, form->infoHolder()->bounds().bottom + 4);
    EXPECT_LE(form->previewHolder()->bounds().bottom, form->height());

    form->infoSwitch()->setSwitchState(0);
    form->handle(BrowserForm::kInfoSwitch, vgl::MsgValueChanged, nullptr);
    // Off again, the panel is moved to the top of the form rather than left where it was, and the
    // preview takes its place back.
    EXPECT_EQ(form->infoHolder()->bounds().top, 0);
    EXPECT_EQ(form->previewHolder()->bounds().top, panelFrame->bounds().bottom + 4);
}

// Switched off, the info panel is parked over the tree's first rows; a click
// there is the tree's, however often the panel was switched on and off.
TEST_F(Browser, TheTreesFirstRowsTakeClicksWhileTheInfoPanelIsOff)
{
    open();
    vgl::TreeView* tree = form->tree();
    vgl::TreeNode* d = node("<desktop>");
    ASSERT_NE(d, nullptr);
    // The node's rectangle is relative to the tree's client area, so that area's corner is added
    // below. The point lies two pixels inside the text and halfway down the row.
    const uia::Rect text = tree->nodeRect(d);
    ASSERT_FALSE(text.isEmpty());
    const int x = tree->clientRect.left + text.left + 2;
    const int y = tree->clientRect.top + (text.top + text.bottom) / 2;
    // Sends the events to the form as a whole, so that the form itself picks the control under the
    // point. treeMessage() would pass over the very step tested here.
    auto press = [&] {
        uia::MouseEvent m;
        m.x = x;
        m.y = y;
        m.button = 1;
        m.action = 1;
        form->handleEvent(uia::EvMouseButton, &m);
        m.action = 2;
        form->handleEvent(uia::EvMouseButton, &m);
    };
    // Off as first loaded, then on, then off after having been on; the last round is the one that
    // checks the state is properly undone.
    for (int on : {0, 1, 0}) {
        form->infoSwitch()->setSwitchState(on);
        form->handle(BrowserForm::kInfoSwitch, vgl::MsgValueChanged, nullptr);
        EXPECT_EQ(form->infoHolder()->isEnabled(), on == 1);
        if (on)
            continue;
        // Makes sure the parked panel really covers the height of the click. Without the overlap
        // the test would pass without testing anything.
        ASSERT_TRUE(form->infoHolder()->bounds().top <= y && y < form->infoHolder()->bounds().bottom);
        // Clears earlier marks, so that a mark found afterwards can come from this click alone.
        for (vgl::TreeNode* n : form->markedNodes())
            n->selected = false;
        press();
        EXPECT_TRUE(d->selected);
        EXPECT_EQ(form->markedNodes(), std::vector<vgl::TreeNode*>{d});
    }
}

// The program's story crops the info panel from a screenshot of the running
// program showing a.wav and compares it with this same image.
TEST_F(Browser, TheInfoPanelOfAWavPaintsAsItsGoldenImage)
{
    // 22050 frames at 44100 Hz are half a second of sound.
    writeWav(desk / "a.wav", 1, 16, 44100, 22050);
    vgl::FormWindow window;
    window.setSkin(&skin);
    // The window takes over the sub-form created below, which is why the test does not delete it.
    window.setOwnsForms(true);
    auto* info = new InfoSubForm;
    window.appendFormResource(info, 26, true);
    info->setEngineCache(engine.get());
    const LocationPath a = test::locationOf(desk / "a.wav");
    info->showInfo(&a, true);
    // The text is checked before the picture, so wrong content is reported as such and not as a
    // count of differing pixels.
    ASSERT_EQ(info->lineText(2), "1 Channel, 16 bits");
    ASSERT_TRUE(window.repaint(window.picture(), false));
    const uia::Picture& p = window.picture();
    ASSERT_EQ(std::make_pair(p.width(), p.height()), std::make_pair(190, 58));
    // Pixels are stored row by row, at y * width + x. Alpha is forced to opaque here and again on
    // the expected side, so that colours alone are compared.
    std::vector<std::uint32_t> painted(static_cast<std::size_t>(p.width() * p.height()));
    for (int y = 0; y < p.height(); ++y)
        for (int x = 0; x < p.width(); ++x)
            painted[static_cast<std::size_t>(y * p.width() + x)] = p.pixel(x, y) | 0xFF000000u;
    const fs::path golden
        = fs::path(ZORVIK_SOURCE_DIR) / "tests" / "application" / "browser" / "golden" / "info-a-wav.png";
    // With this variable set, the test writes the picture into the source tree and is reported as
    // skipped, since it has compared nothing.
    if (std::getenv("ZORVIK_UPDATE_GOLDENS")) {
        fs::create_directories(golden.parent_path());
        ASSERT_TRUE(vgltest::writePng(golden, p.width(), p.height(), painted));
        GTEST_SKIP() << "golden image rewritten: " << golden;
    }
    int w = 0, h = 0;
    std::vector<std::uint32_t> expected;
    ASSERT_TRUE(vgltest::readPng(golden, w, h, expected)) << golden;
    // Equal sizes are required first, because the loop below uses one index for both pictures.
    ASSERT_EQ(std::make_pair(w, h), std::make_pair(p.width(), p.height()));
    int differing = 0;
    // Adds one for each pixel that differs in any way. There is no tolerance, so one shade of
    // difference in one pixel fails the test.
    for (std::size_t i = 0; i < painted.size(); ++i)
        differing += painted[i] != (expected[i] | 0xFF000000u);
    EXPECT_EQ(differing, 0);
}

TEST_F(Browser, TheInfoPanelDescribesSamplesAndCompanionFiles)
{
    writeWav(desk / "a.wav", 1, 16, 44100, 22050);
    // 75 seconds plus 12000 / 48000 = 0.25 of a second, shown as 01:15.25.
    writeWav(desk / "st.wav", 2, 24, 48000, 48000 * 75 + 12000);
    // Named as a WAV but without a RIFF header, so no format can be read from it.
    writeBytes(desk / "bad.wav", 80);
    writeBytes(desk / "Two.mvi", 10);
    std::ofstream(desk / "Two.info") << "Caption\nhttp://example.com\n";
    writeBytes(desk / "Doc.mvi", 10);
    // The first line becomes the caption, the second the link, and the following lines fill the
    // panel from its top. The link has an upper-case scheme and a roundabout relative path, which
    // must still come out as the plain path of manual.txt.
    std::ofstream(desk / "Doc.info") << "Manual\nFILE://../desk/./manual.txt\nDoc patch\nby us\n";
    std::ofstream(desk / "manual.txt") << "read me";
    open();
    treeMessage(vgl::TreeNodeSelected, node("<desktop>"));
    InfoSubForm* info = form->infoPanel();
    ASSERT_NE(info, nullptr);
    struct Case {
        const char* file;
        const char* duration;
        const char* rate;
        const char* format;
        const char* caption;
    };
    const Case cases[] = {
        {"a.wav", "00:00.50", "44100 Hz", "1 Channel, 16 bits", ""},
        {"st.wav", "01:15.25", "48000 Hz", "2 Channels, 24 bits", ""},
        {"bad.wav", "no info available", "", "", ""},
        {"Two.mvi", "no info available", "", "", "n / a"}, // lines 3 to 5 are needed
        {"Doc.mvi", "Doc patch", "by us", "", "Manual"},
    };
    // The order matters at the end: Doc.mvi comes last, so the link checked after the loop is the
    // one from Doc.info.
    for (const Case& c : cases) {
        const int row = rowOf(c.file);
        ASSERT_GE(row, 0) << c.file;
        selectRow(row);
        EXPECT_EQ(info->lineText(0), c.duration) << c.file;
        EXPECT_EQ(info->lineText(1), c.rate) << c.file;
        EXPECT_EQ(info->lineText(2), c.format) << c.file;
        EXPECT_EQ(info->lineText(3), c.caption) << c.file;
    }
    EXPECT_EQ(info->link(), "file://" + (desk / "manual.txt").string());

    // The link goes to the document opener, which refuses what it must not
    // start; a refusal shows the alert.
    const fs::path log = root / "opened.txt";
    const fs::path fake = root / "fake-open";
    // A small script takes the place of the system's opener, so that no real program starts. It
    // serves a second time as the executable that a link must not start.
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    // The execute permission is needed for both uses: to run as the opener and to be refused as a
    // link target.
    fs::permissions(fake, fs::perms::owner_all);
    std::ofstream(desk / "run.desktop") << "[Desktop Entry]\n";
    // The opener is a global setting, put back with a null at the end of the test.
    oslayer::ui::setDocumentOpener(fake.c_str());
    std::vector<std::string> alerts;
    // The handler is global but captures a local list by reference, so it has to be removed before
    // the test returns.
    InfoSubForm::failureAlert() = [&](const std::string& text) { alerts.push_back(text); };
    struct Link {
        std::string text; // line 2 of the companion file
        std::string target; // what the panel opens
        bool opened;
    };
    const std::string base = "file://" + desk.string();
    const Link links[] = {
        {"file://manual.txt", base + "/manual.txt", true},
        {"https://example.com/a?b=1", "https://example.com/a?b=1", true},
        {"mailto:us@example.com", "mailto:us@example.com", true},
        {"File://.", base, true}, // a folder
        {"file://../fake-open", "file://" + fake.string(), false}, // executable
        {"file://run.desktop", base + "/run.desktop", false}, // launcher
        {"ftp://example.com/x", "ftp://example.com/x", false},
        {"-rf", "-rf", false},
    };
    int expectAlerts = 0;
    // The same two files are written anew in each round, so the panel has to read the .info file
    // again and not rely on what it showed for that path before.
    for (const Link& l : links) {
        std::ofstream(desk / "L.info") << "Link\n" << l.text << "\nline\n";
        writeBytes(desk / "L.mvi", 1);
        const LocationPath entry = test::locationOf(desk / "L.mvi");
        info->showInfo(&entry, false);
        EXPECT_EQ(info->link(), l.target);
        info->handle(3, vgl::MsgValueChanged, nullptr);
        // Alerts pile up over the rounds, so the expected number is a running total: it stays at 0
        // for the first four links and ends at 4.
        expectAlerts += l.opened ? 0 : 1;
        EXPECT_EQ(static_cast<int>(alerts.size()), expectAlerts) << l.target;
    }
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts[0], "Problems when starting the Internet browser.");
    oslayer::ui::setDocumentOpener(nullptr);
    InfoSubForm::failureAlert() = nullptr;
}

TEST_F(Browser, ThePreviewKeepsItsOwnEntryAndItsVolumeIsACube)
{
    // Real sine files, because auto-play below makes the engine load them; c.mvm just needs its
    // extension.
    test::writeSineWav(desk / "a.wav", 22050, 440.0);
    test::writeSineWav(desk / "b.wav", 22050, 220.0);
    writeBytes(desk / "c.mvm", 10);
    open();
    treeMessage(vgl::TreeNodeSelected, node("<desktop>"));
    PreviewSubForm* preview = form->previewPanel();
    ASSERT_NE(preview, nullptr);

    // Volume: 0.5 on the selector is a gain of 0.125 and back; 0 mutes.
    preview->volumeSelector()->setValue(0.5f);
    // The gain is the cube of the position: 0.5 × 0.5 × 0.5 = 0.125.
    preview->handle(14, vgl::MsgValueChanged, nullptr);
    EXPECT_FLOAT_EQ(engine->previewGain(), 0.125f);
    // The selector is first moved away from the right place, so that 0.5 can come back only from
    // the engine's gain. The cube root is not exact, hence the tolerance.
    preview->volumeSelector()->setValue(1.0f);
    preview->showVolume();
    EXPECT_NEAR(preview->volumeSelector()->value(), 0.5f, 1e-3f);
    preview->volumeSelector()->setValue(0.0f);
    preview->handle(14, vgl::MsgValueChanged, nullptr);
    EXPECT_EQ(engine->previewGain(), 0.0f);
    // Working out the volume again must not undo the mute.
    engine->updatePreviewVolume();
    EXPECT_EQ(engine->previewGain(), 0.0f);

    // Auto-play starts another entry, not the same one again.
    preview->autoSwitch()->setSwitchState(1);
    selectRow(rowOf("a.wav"));
    EXPECT_TRUE(preview->hasEntry());
    // The record of loads keeps growing, so the checks compare its length before and after a step.
    const std::size_t loads = test::sampleLoads().size();
    EXPECT_GE(loads, 1u);
    // False says that the entry is the one already held, and the unchanged count shows that
    // nothing was loaded again.
    EXPECT_FALSE(preview->setEntry(&form->rowEntry(rowOf("a.wav"))->path));
    EXPECT_EQ(test::sampleLoads().size(), loads);
    selectRow(rowOf("b.wav"));
    EXPECT_GT(test::sampleLoads().size(), loads);
    // A non-sample row makes the preview forget its entry.
    selectRow(rowOf("c.mvm"));
    EXPECT_FALSE(preview->hasEntry());

    // A refresh deletes every row's entry; the preview then holds none, and
    // Play afterwards reads nothing that was freed.
    preview->autoSwitch()->setSwitchState(0);
    selectRow(rowOf("a.wav"));
    ASSERT_TRUE(preview->hasEntry());
    // Used here because a change of filter refills the list and so deletes the row entries.
    form->onToolsMenu(3, false);
    EXPECT_FALSE(preview->hasEntry());
    preview->playSwitch()->setSwitchState(1);
    preview->handle(7, vgl::MsgValueChanged, nullptr);
    preview->tick();
    // The play switch falls back by itself on the next tick when no voice is sounding.
    EXPECT_EQ(preview->playSwitch()->switchState(), 0u); // nothing sounds
}

TEST_F(Browser, ADragCarriesTheSelectedRowsUntilTheListIsRefilled)
{
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        writeBytes(desk / name, 10);
    open();
    treeMessage(vgl::TreeNodeSelected, node("<desktop>"));
    ASSERT_EQ(form->list()->rowCount(), 3);
    EXPECT_TRUE(form->list()->dragEnabled); // the list starts drags only when asked
    vgl::ListItemEvent e;
    // Nothing selected: handled, no drag.
    EXPECT_TRUE(form->handle(BrowserForm::kList, vgl::ListDragStart, &e));
    EXPECT_FALSE(uia::DragDrop::active());
    const int a = rowOf("a.wav"), c = rowOf("c.wav");
    // Selected in the opposite order, so the check below shows that the drag follows the rows and
    // not the order of selection.
    form->list()->row(c)->selected = true;
    form->list()->row(a)->selected = true;
    EXPECT_TRUE(form->handle(BrowserForm::kList, vgl::ListDragStart, &e));
    ASSERT_TRUE(uia::DragDrop::active());
    EXPECT_EQ(uia::DragDrop::kind(), 2);
    EXPECT_EQ(uia::DragDrop::info().type, browserDragType());
    // The drag carries the address of the form's own list, not a copy, so the form must outlive
    // the drag and can still empty that list while it runs.
    ASSERT_EQ(uia::DragDrop::info().data, &form->dragList());
    // In row order, the rows' own entries.
    const std::vector<const BrowserEntry*> want
        = {form->rowEntry(std::min(a, c)), form->rowEntry(std::max(a, c))};
    // Compares pointers, so the drag must name the very entries the rows hold.
    EXPECT_EQ(form->dragList().entries, want);
    // A refill deletes the entries: the drag forgets them first.
    form->refreshList();
    EXPECT_TRUE(form->dragList().entries.empty());
    // The drag is global and is still active here; left open, it would carry over into the next
    // test.
    uia::DragDrop::end();
}

TEST_F(Browser, FoldersAndListsAreReadUnderTheBusyCursor)
{
    fs::create_directories(desk / "sub");
    writeBytes(desk / "a.wav", 10);
    // The cursors must be loaded before the form reads anything, and are released at the end.
    MouseCursor::loadCursors();
    open();
    // Drops the cursor changes recorded while the browser opened, so the lists below hold one
    // action each.
    oslayer::ui::headless::resetDialogs();
    using Shape = oslayer::ui::CursorShape;
    // Expanding a folder reads it and lists it: one busy span, not one per step.
    treeMessage(vgl::TreeNodeExpanded, node("<desktop>"), 0);
    // Reading the folder and filling the list may each ask for the busy cursor, but just the
    // outermost request may change it. Two separate spans would give four entries here.
    EXPECT_EQ(oslayer::ui::headless::takeCursors(), (std::vector<Shape>{Shape::Wait, Shape::Arrow}));
    form->refreshList();
    EXPECT_EQ(oslayer::ui::headless::takeCursors(), (std::vector<Shape>{Shape::Wait, Shape::Arrow}));
    MouseCursor::unload();
}

TEST_F(Browser, TheFavouritesMenuAddsTheMarkedFoldersAndRevealsThem)
{
    fs::create_directories(desk / "Kits");
    writeBytes(desk / "Kits" / "k.wav", 5);
    // The favourites are global and the menu is built from them when the form is set up, so they
    // are emptied before open().
    gFavouritesRoot.clear();
    open();
    vgl::PopupMenu& menu = form->favouritesButton()->menu();
    auto texts = [&] {
        std::vector<std::string> out;
        for (int i = 0; i < menu.count(); ++i)
            out.push_back(menu.item(i).separator ? "-" : menu.item(i).text);
        return out;
    };
    EXPECT_EQ(texts(),
        (std::vector<std::string>{"add to favourites... ", "configure favourites...  ", "-", "<empty>"}));
    // Wraps a choice the way the button menu reports it: the index together with the menu it
    // belongs to.
    auto choose = [&](vgl::PopupMenu* m, int index) {
        vgl::MenuChoice c;
        c.index = index;
        c.menu = m;
        vgl::ButtonMenuChoice sent{vgl::MsgValueChanged, &c, 0};
        form->handle(BrowserForm::kFavouritesMenu, vgl::MsgValueChanged, &sent);
    };
    choose(&menu, 3); // "<empty>" does nothing
    EXPECT_EQ(menu.count(), 4);

    // Nothing marked: the alert, nothing added.
    std::vector<std::string> alerts;
    // The handler captures a local list, so it is taken out again at the end of the test.
    BrowserForm::informationAlert() = [&](const std::string& text) { alerts.push_back(text); };
    choose(&menu, 0);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0],
        "please select the folder(s) you want to add!\nalternatively, you can simply right-click\non a "
        "folder in "
        "order to add it.");
    EXPECT_TRUE(gFavouritesRoot.entries.isEmpty());

    // The marked folder becomes a favourite; choosing it later marks it again.
    treeMessage(vgl::TreeNodeExpanded, node("<desktop>"), 0);
    // The child exists only now that the desktop has been expanded. Expanding Kits with a plain
    // click then marks it in place of the desktop.
    vgl::TreeNode* kits = child(*node("<desktop>"), "Kits");
    ASSERT_NE(kits, nullptr);
    treeMessage(vgl::TreeNodeExpanded, kits, 0);
    choose(&menu, 0);
    ASSERT_EQ(gFavouritesRoot.entries.count(), 1u);
    // Still four items: the new favourite has replaced the "<empty>" line instead of following it.
    ASSERT_EQ(menu.count(), 4);
    EXPECT_NE(menu.item(3).text, "<empty>");
    treeMessage(vgl::TreeNodeExpanded, node("<desktop>"), 0); // mark something else
    // The desktop holds a folder but no files, so an empty list proves that Kits is no longer
    // marked.
    EXPECT_EQ(form->list()->rowCount(), 0);
    choose(&menu, 3);
    ASSERT_EQ(form->list()->rowCount(), 1);
    EXPECT_EQ(form->list()->row(0)->text[0], "k.wav");
    EXPECT_TRUE(kits->selected);
    EXPECT_FALSE(node("<desktop>")->selected);
    // "configure favourites..." runs the dialog, then the menu shows its changes.
    registerDialog(BrowserForm::kFavouritesDialog, [](DialogRequest&) -> std::int32_t {
        // The function plays the user's part, swapping the favourite for a folder named Loops. It
        // returns 0, and the menu is rebuilt all the same.
        gFavouritesRoot.entries.clear();
        gFavouritesRoot.folders.append(new FavouritesFolder(String("Loops")));
        return 0;
    });
    choose(&menu, 1);
    ASSERT_EQ(menu.count(), 4);
    EXPECT_EQ(menu.item(3).text, "Loops");
    BrowserForm::informationAlert() = nullptr;
    gFavouritesRoot.clear();
    ProgramSettings::clearLastPaths();
}

TEST_F(Browser, AkaiMediaAreBrowsedDownToRowsThatPlayAndLoad)
{
    akaitest::AkaiMediumBuilder b;
    const int a = b.addPartition(120);
    const int v = b.addVolume(a, "DRUMS");
    // The names ending in -L and -R form a stereo pair that becomes one row, PIANO, when imported
    // samples are combined; KICK stays on its own.
    for (const char* name : {"PIANO-L", "PIANO-R", "KICK"}) {
        akaitest::SampleSpec s;
        s.name = name;
        // A sawtooth that repeats every 200 frames and runs from -10000 to 9900, so the samples
        // are not silent.
        for (int i = 0; i < 2000; ++i)
            s.frames.push_back(static_cast<std::int16_t>(i % 200 * 100 - 10000));
        b.addSample(a, v, s);
    }
    akaitest::ProgramSpec kit;
    kit.name = "KIT";
    kit.keygroups.resize(1);
    kit.keygroups[0].zones[0].sample = "KICK";
    b.addProgram(a, v, kit);
    b.addPartition(60);
    const fs::path image = root / "media.img";
    b.build().save(image.string());
    // The library has to exist before an image can be added, and the image has to be added before
    // open() for its root to be in the tree.
    akaiLibraryCreate();
    std::int32_t device = -1;
    ASSERT_EQ(akaiAddDiskImage(image.c_str(), &device), kAkaiOk);
    // The setting is global and is restored at the end; switched on, it is what joins the two
    // PIANO samples.
    const std::uint8_t combine = gProgramSettings.autoCombineImportedSamples;
    gProgramSettings.autoCombineImportedSamples = 1;
    // Browsing does not need these two; they are for loading the program into the engine at the
    // end of the test.
    installPatchFileSupport();
    Sf2File sf2;
    installImporters(sf2);

    open();
    // The image is a root beside the folders, with the CD-ROM pair of icons.
    vgl::TreeNode* medium = node("<IMAGE media.img>");
    ASSERT_NE(medium, nullptr);
    EXPECT_EQ(std::make_pair(medium->iconFrame, medium->openIconFrame), std::make_pair(7, 6));
    // A level's nodes can be looked up only after the level above has been expanded, so the path
    // is walked one step at a time: medium, partition, volume, samples.
    treeMessage(vgl::TreeNodeExpanded, medium, 0);
    std::vector<std::string> parts;
    for (auto& c : medium->children)
        parts.push_back(c->text);
    EXPECT_EQ(parts, (std::vector<std::string>{"<all Partitions>", "Partition A", "Partition B"}));
    vgl::TreeNode* partition = child(*medium, "Partition A");
    ASSERT_NE(partition, nullptr);
    treeMessage(vgl::TreeNodeExpanded, partition, 0);
    vgl::TreeNode* volume = child(*partition, "DRUMS");
    ASSERT_NE(volume, nullptr);
    treeMessage(vgl::TreeNodeExpanded, volume, 0);
    vgl::TreeNode* samples = child(*volume, "<Samples>");
    vgl::TreeNode* programs = child(*volume, "<Programs>");
    ASSERT_TRUE(samples && programs);
    EXPECT_EQ(std::make_pair(samples->iconFrame, samples->openIconFrame), std::make_pair(16, 16));

    // Marking <Samples> lists the pair as one row, as AKAI samples; with the
    // WAVE filter off it lists nothing.
    treeMessage(vgl::TreeNodeExpanded, samples, 0);
    const auto listed = rows();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.at("PIANO").first, BrowserEntry::kAkaiSample);
    EXPECT_EQ(listed.at("KICK").first, BrowserEntry::kAkaiSample);
    // Auto-play loads the selected AKAI sample for the preview.
    PreviewSubForm* preview = form->previewPanel();
    ASSERT_NE(preview, nullptr);
    preview->autoSwitch()->setSwitchState(1);
    // Taken just before the selection, so any growth comes from the preview.
    const std::size_t loads = test::sampleLoads().size();
    selectRow(rowOf("PIANO"));
    EXPECT_TRUE(preview->hasEntry());
    EXPECT_GT(test::sampleLoads().size(), loads);
    // Switched off again so that the remaining steps load nothing for the preview.
    preview->autoSwitch()->setSwitchState(0);
    gProgramSettings.showWAV = 0;
    // Changing the setting directly does not refill the list; marking the node again does.
    treeMessage(vgl::TreeNodeExpanded, samples, 0);
    EXPECT_EQ(form->list()->rowCount(), 0);
    gProgramSettings.showWAV = 1;

    // A program row is an AKAI program whose path the engine loads.
    treeMessage(vgl::TreeNodeExpanded, programs, 0);
    ASSERT_EQ(form->list()->rowCount(), 1);
    const BrowserEntry* program = form->rowEntry(0);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->kind, BrowserEntry::kAkaiProgram);
    EXPECT_TRUE(program->isPatch());
    // The path is one inside the medium, not a file on disk, and goes to the engine exactly as the
    // row holds it. A return of 0 means it was loaded.
    EXPECT_EQ(engine->loadFile(0, program->path, 0, true, false, true), 0);
    EXPECT_TRUE(engine->hasInstrument(0));

    // The form goes first because its rows refer to the medium. The importers follow while their
    // SoundFont reader still exists, and the library is closed last.
    form.reset();
    uninstallImporters();
    gProgramSettings.autoCombineImportedSamples = combine;
    akaiLibraryDestroy();
}

TEST_F(Browser, AnAkaiDiskImageIsAddedFromTheToolsMenuAndShownMarked)
{
    akaitest::AkaiMediumBuilder b;
    const int a = b.addPartition(60);
    const int v = b.addVolume(a, "BASS");
    akaitest::SampleSpec s;
    s.name = "SUB";
    s.frames.assign(500, 1000);
    b.addSample(a, v, s);
    const fs::path image = root / "bass.img";
    b.build().save(image.string());
    writeBytes(root / "zeros.img", 8192); // readable, but no AKAI medium
    akaiLibraryCreate();
    namespace ui = oslayer::ui;
    // Clears recorded requests and alerts, so that the counts below belong to this test.
    ui::headless::resetDialogs();
    ui::headless::takeShown();

    open();
    const vgl::PopupMenu& menu = form->toolsButton()->menu();
    ASSERT_EQ(menu.count(), 3);
    EXPECT_EQ(menu.item(2).text, "add AKAI disk image...  ");
    EXPECT_EQ(menu.item(2).id, BrowserForm::kAddDiskImage);
    treeMessage(vgl::TreeNodeSelected, node("<desktop>"));
    const std::size_t roots = form->tree()->root.children.size();

    // Cancelled, unreadable and not an AKAI medium: the tree stays as it was.
    const struct {
        // No value stands for a cancelled dialog, which must stay silent. The third answer is a
        // folder: it exists, but cannot be read as an image.
        std::optional<std::string> answer;
        const char* alert;
    } refused[] = {
        {std::nullopt, nullptr},
        {(root / "missing.img").string(), "the disk image cannot be read!"},
        {root.string(), "the disk image cannot be read!"},
        {(root / "zeros.img").string(), "no AKAI medium was found in the disk image!"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.answer.value_or("cancelled"));
        // The answer is queued beforehand, and the file dialog opened by the next call takes it
        // instead of waiting for a user.
        ui::headless::pushFileAnswer(r.answer);
        form->onToolsMenu(BrowserForm::kAddDiskImage, false);
        const std::vector<ui::AlertRequest> alerts = ui::headless::takeShown();
        ASSERT_EQ(alerts.size(), r.alert ? 1u : 0u);
        if (r.alert) {
            EXPECT_EQ(alerts[0].text, r.alert);
        }
        // A refused image must neither add a root nor take the mark from the desktop.
        EXPECT_EQ(form->tree()->root.children.size(), roots);
        EXPECT_TRUE(node("<desktop>")->selected);
    }
    // Four cases, four requests; they are collected before the successful rounds add more.
    const std::vector<ui::FileChooserRequest> asked = ui::headless::takeFileRequests();
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0].title, "select AKAI disk image");
    EXPECT_TRUE(asked[0].fileMustExist);
    EXPECT_FALSE(asked[0].save);

    // The image: a root of its own, marked and open down to its partitions,
    // in place of the folder marked before; adding it again changes nothing.
    for (int round = 0; round < 2; ++round) {
        // The second round gives the same file again and must find the medium already there: one
        // root, still marked and open.
        ui::headless::pushFileAnswer(image.string());
        form->onToolsMenu(BrowserForm::kAddDiskImage, false);
        EXPECT_TRUE(ui::headless::takeShown().empty());
        int images = 0;
        for (auto& c : form->tree()->root.children)
            images += c->text == "<IMAGE bass.img>";
        EXPECT_EQ(images, 1);
        vgl::TreeNode* medium = node("<IMAGE bass.img>");
        ASSERT_NE(medium, nullptr);
        EXPECT_TRUE(medium->selected);
        EXPECT_TRUE(medium->expanded);
        EXPECT_FALSE(node("<desktop>")->selected);
        std::vector<std::string> parts;
        for (auto& c : medium->children)
            parts.push_back(c->text);
        EXPECT_EQ(parts, (std::vector<std::string>{"<all Partitions>", "Partition A"}));
    }
    // Down to its samples, which list as AKAI samples.
    vgl::TreeNode* partition = child(*node("<IMAGE bass.img>"), "Partition A");
    ASSERT_NE(partition, nullptr);
    treeMessage(vgl::TreeNodeExpanded, partition, 0);
    vgl::TreeNode* volume = child(*partition, "BASS");
    ASSERT_NE(volume, nullptr);
    treeMessage(vgl::TreeNodeExpanded, volume, 0);
    vgl::TreeNode* samples = child(*volume, "<Samples>");
    ASSERT_NE(samples, nullptr);
    treeMessage(vgl::TreeNodeSelected, samples);
    ASSERT_EQ(form->list()->rowCount(), 1);
    EXPECT_EQ(rows().at("SUB").first, BrowserEntry::kAkaiSample);

    // The rows and nodes refer to the medium, so the form is removed before the library.
    form.reset();
    akaiLibraryDestroy();
}

TEST_F(Browser, GigaFilesAreFoldersOnlyWhileTheEngineReadsThem)
{
    std::ofstream(desk / "Bank.gig", std::ios::binary) << test::smallGigaBank().build();
    // Only the second reader is exchanged in this test; the SoundFont reader is passed back in
    // unchanged.
    Sf2File* sf2 = engine->voicePool().sf2Reader();
    for (const bool reads : {false, true}) {
        SCOPED_TRACE(reads);
        // The same flags with the Giga bit forced on or off, so both outcomes are tested whatever
        // the product's own flags are.
        DlsReader reader(
            reads ? kProductFeatureFlags | kFeatureGigaDls : kProductFeatureFlags & ~kFeatureGigaDls);
        engine->voicePool().setContainerReaders(sf2, &reader);
        ProgramSettings::clearLastPaths();
        open();
        vgl::TreeNode* d = node("<desktop>");
        ASSERT_NE(d, nullptr);
        // Only a readable Giga file makes the desktop a folder with sub-entries.
        EXPECT_EQ(d->iconFrame, reads ? 9 : 16);
        treeMessage(vgl::TreeNodeExpanded, d, 0);
        vgl::TreeNode* bank = child(*d, "Bank (Gigasampler file)");
        EXPECT_EQ(bank != nullptr, reads);
        // In the round without Giga support the file has no node at all, so there is nothing
        // further to open.
        if (bank) {
            treeMessage(vgl::TreeNodeExpanded, bank, 0);
            vgl::TreeNode* samples = child(*bank, "<Samples>");
            vgl::TreeNode* programs = child(*bank, "<Programs>");
            ASSERT_TRUE(samples && programs);
            treeMessage(vgl::TreeNodeExpanded, samples, 0);
            const auto listed = rows();
            // Samples inside the bank are listed like WAV files on disk, with their size in bytes.
            ASSERT_EQ(listed.size(), 3u);
            EXPECT_EQ(listed.at("Kick").first, BrowserEntry::kWav);
            EXPECT_EQ(listed.at("Kick").second, "200");
            treeMessage(vgl::TreeNodeExpanded, programs, 0);
            ASSERT_EQ(form->list()->rowCount(), 2);
            EXPECT_EQ(form->rowEntry(0)->kind, BrowserEntry::kInstrument);
        }
        // The reader ends with this round of the loop, so the form is removed and the pool is
        // given a null before that happens.
        form.reset();
        engine->voicePool().setContainerReaders(sf2, nullptr);
    }
    ProgramSettings::clearLastPaths();
}

} // namespace
} // namespace zorvik
