/*
 * Runs the cursor, progress window, question dialog and file chooser code against a headless user
 * interface that replays queued input and records what was shown. Each test queues clicks, closes
 * or chooser answers first, then makes the call that consumes them, and last takes the records to
 * compare. Taking a record also empties it, so a later take in the same test sees only what
 * happened since. The dialogs further depend on process-wide state: the engine module handle, the
 * count of open progress windows and the remembered save mode.
 */
#include "DialogTestSupport.h"

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/FileDialogs.h"
#include "Engine/Base/ProgramSettings.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik {
namespace {

namespace ui = oslayer::ui;
namespace hl = oslayer::ui::headless;
using test::HeadlessDialogs;

// --- cursors -----------------------------------------------------------------

class FakeControl : public CursorControl {
public:
    // Decides whether the control path hands anything over; a test clears it to play a control
    // that has no window yet.
    bool hasNativeWindow() const override { return native; }
    // Keeps the calls in order together with the caller's data pointer, so a test can check both
    // the sequence and the pointer passed through.
    void setCursor(void* data, int cursor) override { calls.emplace_back(data, cursor); }
    bool native = true;
    std::vector<std::pair<void*, int>> calls;
};

// Gives each cursor test a freshly loaded table: unloading before loading drops whatever was
// loaded earlier, and the table is unloaded again before the base fixture is torn down.
class Cursors : public HeadlessDialogs {
protected:
    void SetUp() override
    {
        HeadlessDialogs::SetUp();
        MouseCursor::unload();
        MouseCursor::loadCursors();
    }
    void TearDown() override
    {
        MouseCursor::unload();
        HeadlessDialogs::TearDown();
    }
};

TEST_F(Cursors, WaitCursorIsShownOnceAndRestoredToTheArrow)
{
    MouseCursor c;
    MouseCursor::set(c, MouseCursor::kWait, nullptr, nullptr);
    // Setting the cursor that is already shown must send nothing; a repeated request would put a
    // second Wait into the list compared below.
    MouseCursor::set(c, MouseCursor::kWait, nullptr, nullptr);
    EXPECT_EQ(hl::takeCursors(), std::vector<ui::CursorShape>{ui::CursorShape::Wait});
    MouseCursor::restore(c);
    // The second restore finds the arrow already current and stays silent, so exactly one Arrow is
    // recorded after the Wait was taken.
    MouseCursor::restore(c);
    EXPECT_EQ(hl::takeCursors(), std::vector<ui::CursorShape>{ui::CursorShape::Arrow});
    EXPECT_EQ(MouseCursor::current(), MouseCursor::kArrow);
    MouseCursor::set(c, 12, nullptr, nullptr); // outside the table: nothing
    // Cursor 0 also produces no request at this point, where the arrow is already current.
    MouseCursor::set(c, 0, nullptr, nullptr);
    EXPECT_TRUE(hl::takeCursors().empty());
}

TEST_F(Cursors, ControlPathHandsTheCursorToTheControl)
{
    FakeControl control;
    int tag = 0;
    MouseCursor c;
    MouseCursor::set(c, MouseCursor::kSizeWE, &control, &tag);
    // The control path translates this one: the control receives kHandCursor, while kSizeWE before
    // it and 40 after it arrive as given.
    MouseCursor::set(c, MouseCursor::kDragCopy, &control, &tag);
    MouseCursor::set(c, 40, &control, &tag); // handed over unchanged
    // No control or tag is passed here, yet the control gets the arrow with the same tag, so both
    // have to be remembered from the preceding set.
    MouseCursor::restore(c);
    const std::vector<std::pair<void*, int>> expected{{&tag, MouseCursor::kSizeWE},
        {&tag, MouseCursor::kHandCursor}, {&tag, 40}, {&tag, MouseCursor::kArrow}};
    EXPECT_EQ(control.calls, expected);
    EXPECT_TRUE(hl::takeCursors().empty()) << "the control path leaves the global cursor alone";

    FakeControl offscreen;
    offscreen.native = false;
    // Without a native window the request is dropped for this control and its setCursor is not
    // called.
    MouseCursor::set(c, MouseCursor::kCross, &offscreen, nullptr);
    EXPECT_TRUE(offscreen.calls.empty());
}

// --- progress window ------------------------------------------------------

using ProgressWindows = HeadlessDialogs;

TEST_F(ProgressWindows, BarAndDetailAreDrawnAtTheTick)
{
    ProgressWindow w;
    // The line in control 302 is the last argument followed by the text, "Patch: " + "loading".
    // The boolean decides whether the cancel button 303 is enabled.
    ProgressWindow::open(w, String("loading"), true, String("Patch: "));
    ASSERT_TRUE(w.isOpen());
    EXPECT_EQ(ProgressWindow::openCount(), 1);
    EXPECT_EQ(w.dialog()->text(302), "Patch: loading");
    EXPECT_TRUE(w.dialog()->isEnabled(303));
    EXPECT_TRUE(w.dialog()->hasTimer(1));

    // The fifth argument is the message pump. With false the call only stores the detail, the
    // prefix and the two fractions; nothing reaches the controls yet.
    EXPECT_FALSE(ProgressWindow::update(w, "piano.wav", 0.25f, 0.5f, false, "file: "));
    EXPECT_EQ(w.dialog()->barValue(301), 0) << "drawn only at the timer";
    // Null texts and negative fractions leave the stored values in place, so this pumped call
    // draws what the previous one left: 0.25 + 0.5 gives 75, and the detail is "file: piano.wav".
    EXPECT_FALSE(ProgressWindow::update(w, nullptr, -1.0f, -1.0f, true, nullptr));
    EXPECT_EQ(w.dialog()->barValue(301), 75);
    EXPECT_EQ(w.dialog()->text(304), "file: piano.wav");

    // Negative values keep the stored ones; a new position moves the bar.
    ProgressWindow::update(w, nullptr, 0.5f, -1.0f, true, nullptr);
    // The first fraction is now 0.5 and the second keeps its stored 0.5, which together fill the
    // bar to 100.
    EXPECT_EQ(w.dialog()->barValue(301), 100);
    // The history proves that the update without a pump wrote no position: 75 is the first entry,
    // not a 0 or an earlier 75.
    const auto history = w.dialog()->control(301)->valueHistory;
    EXPECT_EQ(history, (std::vector<int>{75, 100}));

    ProgressWindow::close(w);
    EXPECT_FALSE(w.isOpen());
    EXPECT_EQ(ProgressWindow::openCount(), 0);
    // Closing twice is allowed and must not count down again, or the number of open windows would
    // drop below zero.
    ProgressWindow::close(w);
    EXPECT_EQ(ProgressWindow::openCount(), 0);
}

TEST_F(ProgressWindows, LongDetailIsShortenedToTheRoomTheprefixLeaves)
{
    ProgressWindow w;
    ProgressWindow::open(w, String(""), false, String(""));
    EXPECT_FALSE(w.dialog()->isEnabled(303));
    const std::string folder
        = "/very/long/folder/name/that/does/not/fit/into/the/detail/line/of/the/window/x.wav";
    ProgressWindow::update(w, folder.c_str(), 0.0f, 0.0f, true, "searching: ");
    const std::string shown = w.dialog()->text(304);
    // Shortening applies to the path alone. The prefix stays whole at the start, and the pixel
    // width of prefix and path together has to fit control 304.
    ASSERT_EQ(shown.rfind("searching: ", 0), 0u);
    EXPECT_NE(shown.find("..."), std::string::npos);
    EXPECT_LE(w.dialog()->textPixelWidth(shown), w.dialog()->controlPixelWidth(304));
    // The end of the path survives the cut, so the file name remains readable after the dots.
    EXPECT_EQ(shown.substr(shown.size() - 5), "x.wav");
}

TEST_F(ProgressWindows, CancelNeedsAYesToTheQuestion)
{
    struct Case {
        ui::AlertButton answer;
        bool cancelled;
    };
    for (const Case& c : {Case{ui::AlertButton::No, false}, Case{ui::AlertButton::Yes, true}}) {
        ProgressWindow w;
        ProgressWindow::open(w, String("x"), true, String(""));
        // The click waits in the queue until an update pumps messages; the answer queued next is
        // then used up by the question that the click raises.
        hl::pushClick(kProgressDialog, 303);
        ui::headless::pushAnswer(c.answer);
        // The pumped update reports the cancel in the same call that asked the question: Yes gives
        // true, No gives false and the work goes on.
        EXPECT_EQ(ProgressWindow::update(w, nullptr, 0.1f, 0.0f, true, nullptr), c.cancelled);
        EXPECT_FALSE(ProgressWindow::update(w, nullptr, 0.1f, 0.0f, false, nullptr))
            << "no pump: no cancel state";
        auto alerts = ui::headless::takeShown();
        // One click leads to one question, and the second update does not ask again. Taking the
        // alerts here also leaves the list empty for the next case.
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].text, "Do you really want to cancel?");
    }
}

TEST_F(ProgressWindows, WindowsMayCloseInAnyOrder)
{
    // Held by pointer so that the window opened first can be destroyed first; plain locals would
    // be destroyed in reverse order.
    auto a = std::make_unique<ProgressWindow>();
    auto b = std::make_unique<ProgressWindow>();
    ProgressWindow::open(*a, String("a"), false, String(""));
    ProgressWindow::open(*b, String("b"), false, String(""));
    EXPECT_EQ(ProgressWindow::openCount(), 2);
    a.reset(); // the destructor closes
    EXPECT_EQ(ProgressWindow::openCount(), 1);
    // The remaining window must still receive timer ticks and draw its own detail after the other
    // one has gone.
    ProgressWindow::update(*b, "still b", 0.5f, 0.0f, true, nullptr);
    EXPECT_EQ(b->dialog()->text(304), "still b");
    b.reset();
    EXPECT_EQ(ProgressWindow::openCount(), 0);
}

TEST_F(ProgressWindows, WithoutTheModuleNoDialogIsShown)
{
    // Without a module handle open creates no dialog and does not raise the count. The later
    // update and close must cope with a window that was never opened.
    setEngineModuleHandle(nullptr);
    ProgressWindow w;
    ProgressWindow::open(w, String("x"), true, String(""));
    EXPECT_FALSE(w.isOpen());
    EXPECT_FALSE(ProgressWindow::update(w, "d", 0.5f, 0.0f, true, nullptr));
    ProgressWindow::close(w);
    EXPECT_EQ(ProgressWindow::openCount(), 0);
}

// --- question dialog --------------------------------------------------------

using Question = HeadlessDialogs;

TEST_F(Question, ButtonsGiveTheirAnswers)
{
    struct Case {
        int button; // 0: the dialog is closed
        int answer;
    };
    // Pairs of control id and expected answer. Closing the dialog without a button has its own
    // answer, kClosed, distinct from kAbort.
    const Case cases[]
        = {{405, QuestionDialog::kIgnore}, {402, QuestionDialog::kFind}, {403, QuestionDialog::kAutoFind},
            {404, QuestionDialog::kAbort}, {406, QuestionDialog::kRetry}, {0, QuestionDialog::kClosed}};
    for (const Case& c : cases) {
        if (c.button)
            hl::pushClick(kMissingSampleDialog, c.button);
        else
            hl::pushClose(kMissingSampleDialog);
        QuestionDialog q;
        EXPECT_EQ(QuestionDialog::run(q, String("C:\\Samples\\snare.wav")), c.answer) << c.button;
        // The record outlives the dialog, so its controls can still be read after run has
        // returned; one run shows exactly one dialog.
        auto records = hl::takeDialogs();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].control(401)->text, "C:\\Samples\\snare.wav");
    }
}

TEST_F(Question, DisabledChoicesCannotBeTakenAndTheBoxFollowsTheOption)
{
    QuestionDialog q;
    q.findAllowed = false;
    q.autoFindAllowed = false;
    q.nonInteractive = true;
    // Clicks on disabled buttons are skipped and the dialog stays open, so the third click
    // decides. Had the first one counted, run would return kFind instead of kIgnore.
    hl::pushClick(kMissingSampleDialog, 402); // disabled
    hl::pushClick(kMissingSampleDialog, 403); // disabled
    hl::pushClick(kMissingSampleDialog, 405);
    EXPECT_EQ(QuestionDialog::run(q, String("A:/x.wav")), QuestionDialog::kIgnore);
    auto r = hl::takeDialogs().at(0);
    EXPECT_FALSE(r.control(402)->enabled);
    EXPECT_FALSE(r.control(403)->enabled);
    EXPECT_FALSE(r.control(407)->enabled);
    // The box is disabled in this set-up but still shows the option that was passed in.
    EXPECT_TRUE(r.control(407)->checked);

    QuestionDialog p;
    // Clicking the box changes the option without ending the dialog; the next click ends it. The
    // option is written back even though the answer is kAbort.
    hl::pushClick(kMissingSampleDialog, 407);
    hl::pushClick(kMissingSampleDialog, 404);
    EXPECT_EQ(QuestionDialog::run(p, String("x.wav")), QuestionDialog::kAbort);
    EXPECT_TRUE(p.nonInteractive);
}

TEST_F(Question, WithoutTheModuleTheAnswerIsClosed)
{
    setEngineModuleHandle(nullptr);
    // This click would give kIgnore if a dialog ran, so the kClosed below shows that none did.
    hl::pushClick(kMissingSampleDialog, 405);
    QuestionDialog q;
    EXPECT_EQ(QuestionDialog::run(q, String("x")), QuestionDialog::kClosed);
}

// --- file and folder choosers ----------------------------------------------

class Choosers : public HeadlessDialogs {
protected:
    void SetUp() override
    {
        HeadlessDialogs::SetUp();
        // The remembered mode lives in the program settings and outlasts a test, so it is put back
        // to patch only with relative paths before each one.
        FileDialogs reset;
        reset.saveMode = 0;
        reset.absolutePaths = false;
        FileDialogs::storeMode(reset);
    }
};

TEST_F(Choosers, KindsPickDialogFiltersAndTitles)
{
    struct Case {
        std::int32_t kind;
        bool save;
        const char* title;
        const char* firstFilter;
        std::size_t filterCount;
        const char* extension;
    };
    // The open kinds, those with save false, carry no default extension, and kinds 8 and 11 pass
    // an empty title as well.
    const Case cases[] = {
        {0, true, "Save Instrument", "Marvok Instruments (*.mvi)", 1, "mvi"},
        {3, true, "Save Multi-Instrument", "Marvok Multi-Instruments (*.mvm)", 1, "mvm"},
        {4, true, "Save Preset", "Marvok Module Presets (*.mvp)", 1, "mvp"},
        {5, true, "Save MIDI file", "MIDI files (*.mid)", 1, "mid"},
        {6, false, "Locate Sample", "All Sample Types", 7, ""},
        {8, false, "", "SampleCell Instruments (*.ins)", 1, ""},
        {11, false, "", "All Marvok Patch Types (*.mvi / *.mvm)", 3, ""},
    };
    for (const Case& c : cases) {
        hl::pushFileAnswer(std::string("/tmp/chosen"));
        FileDialogs r;
        r.kind = c.kind;
        r.initialFolder = "/tmp";
        ASSERT_TRUE(FileDialogs::run(r, String("name"))) << c.kind;
        EXPECT_STREQ(r.result.c_str(), "/tmp/chosen");
        auto req = hl::takeFileRequests().at(0);
        EXPECT_EQ(req.save, c.save) << c.kind;
        EXPECT_EQ(req.title, c.title) << c.kind;
        ASSERT_EQ(req.filters.size(), c.filterCount) << c.kind;
        EXPECT_EQ(req.filters[0].first, c.firstFilter);
        // The preselected filter is 1 whether the list holds one, three or seven entries.
        EXPECT_EQ(req.filterIndex, 1);
        EXPECT_EQ(req.defaultExtension, c.extension);
        EXPECT_EQ(req.fileMustExist, !c.save) << "open choosers take only existing files";
        EXPECT_EQ(req.initialFolder, "/tmp");
        EXPECT_EQ(req.initialName, "name");
    }
    FileDialogs unknown;
    // A kind without a table entry makes run fail; no answer is queued because no chooser is
    // expected.
    unknown.kind = 13;
    EXPECT_FALSE(FileDialogs::run(unknown, String("")));
}

TEST_F(Choosers, CancelKeepsTheOldResult)
{
    FileDialogs r;
    r.kind = FileDialogs::kLocateSample;
    r.result = "old";
    // An empty answer stands for a cancelled chooser. run then returns false and leaves the
    // earlier result untouched, unlike the folder chooser, which clears it.
    hl::pushFileAnswer(std::nullopt);
    EXPECT_FALSE(FileDialogs::run(r, String("x.wav")));
    EXPECT_STREQ(r.result.c_str(), "old");
}

TEST_F(Choosers, InitialTextOfAnyLengthIsHandedOverWhole)
{
    // A name longer than any fixed file-name buffer reaches the chooser unchanged.
    const std::string longName(3000, 'n');
    FileDialogs r;
    r.kind = FileDialogs::kSaveMidi;
    hl::pushFileAnswer(std::string("/tmp/out.mid"));
    EXPECT_TRUE(FileDialogs::run(r, String(longName.c_str())));
    EXPECT_EQ(hl::takeFileRequests().at(0).initialName, longName);
}

TEST_F(Choosers, PanelOpensWithTheStoredModeAndForcedModes)
{
    struct Case {
        std::int32_t kind;
        std::int32_t stored;
        bool forceSamples, forcePatchOnly;
        int checked;
        std::vector<int> on, off;
    };
    // Control 201 is patch only and 202 is patch with samples. Patch with samples enables the
    // sample folder controls 204 and 206 and disables the absolute paths box 207; patch only does
    // the reverse. A forced mode overrides the stored one: in the third row the stored 1 would
    // check 202, but 201 is checked and 202 disabled.
    const Case cases[] = {
        {0, 1, false, false, 202, {201, 202, 204, 206}, {203, 205, 207, 208}},
        {0, 0, false, false, 201, {201, 202, 207, 208}, {203, 204, 205, 206}},
        {2, 1, false, true, 201, {201, 207, 208}, {202, 203, 204, 206}},
        {2, 0, true, false, 202, {202, 204, 206}, {201, 203, 207}},
        {0, 0, true, true, 201, {207}, {201, 202, 203, 204}}, // both forced: patch only wins
    };
    for (const Case& c : cases) {
        FileDialogs stored;
        stored.saveMode = c.stored;
        FileDialogs::storeMode(stored);
        FileDialogs r;
        // Carries the mode stored just above through the program settings into a new object, the
        // same route a later save takes.
        restoreFileDialogMode(r);
        r.kind = c.kind;
        r.forceSamples = c.forceSamples;
        r.forcePatchOnly = c.forcePatchOnly;
        // The chooser is cancelled because only the panel matters here; its record is kept even
        // when run returns false.
        hl::pushFileAnswer(std::nullopt);
        EXPECT_FALSE(FileDialogs::run(r, String("")));
        auto panel = hl::takeDialogs().at(0);
        EXPECT_EQ(panel.id, kSaveOptionsDialog);
        EXPECT_TRUE(panel.control(c.checked)->checked) << c.kind << "/" << c.stored;
        for (int id : c.on)
            EXPECT_TRUE(panel.control(id)->enabled) << id;
        for (int id : c.off)
            EXPECT_FALSE(panel.control(id)->enabled) << id;
        EXPECT_EQ(panel.control(204)->text, "<use default>");
    }
}

TEST_F(Choosers, PanelChoicesReachTheRequestAndAreRemembered)
{
    FileDialogs r;
    r.kind = FileDialogs::kSaveInstrument;
    r.initialFolder = "/data/patches";
    restoreFileDialogMode(r);
    // The order of the clicks matters, since disabled controls ignore them: 207 is enabled only in
    // patch-only mode, so it comes before 202, and 206 only once 202 is chosen.
    hl::pushClick(kSaveOptionsDialog, 207); // absolute paths, in patch-only mode
    hl::pushClick(kSaveOptionsDialog, 202); // patch + samples
    hl::pushClick(kSaveOptionsDialog, 206); // choose the sample sub-folder
    hl::pushFolderAnswer(std::string("/data/patches/my:samples"));
    hl::pushFileAnswer(std::string("/data/patches/piano.mvi"));
    ASSERT_TRUE(FileDialogs::run(r, String("piano.mvi")));
    EXPECT_EQ(r.saveMode, FileDialogs::kPatchAndSamples);
    // The absolute paths choice survives the switch to patch with samples, although its box is
    // disabled in that mode.
    EXPECT_TRUE(r.absolutePaths);
    // The chosen folder is first made relative to the initial folder, giving "my:samples", and
    // then the colon becomes an underscore.
    EXPECT_STREQ(r.sampleFolder.c_str(), "my_samples") << "illegal file-name characters replaced";
    auto folder = hl::takeFolderRequests().at(0);
    EXPECT_EQ(folder.title, "select sample sub-directory");
    EXPECT_EQ(folder.root, "/data/patches");

    FileDialogs next;
    // A new object picks up the choices, so the successful run must have written them to the
    // shared settings and not only to its own fields.
    restoreFileDialogMode(next);
    EXPECT_EQ(next.saveMode, FileDialogs::kPatchAndSamples);
    EXPECT_TRUE(next.absolutePaths);
    EXPECT_EQ(gProgramSettings.saveDlgMode, FileDialogs::kPatchAndSamples) << "kept in the program options";
    EXPECT_EQ(gProgramSettings.saveDlgAbsolutePaths, 1);

    // Keep mode: a successful save leaves the remembered mode alone.
    FileDialogs keep;
    keep.kind = FileDialogs::kSaveInstrument;
    // The mode picked in the panel still reaches this object, but the shared settings keep patch
    // with samples, as the restore below confirms.
    keep.keepMode = true;
    hl::pushClick(kSaveOptionsDialog, 201);
    hl::pushFileAnswer(std::string("/tmp/x.mvi"));
    ASSERT_TRUE(FileDialogs::run(keep, String("")));
    EXPECT_EQ(keep.saveMode, FileDialogs::kPatchOnly);
    restoreFileDialogMode(next);
    EXPECT_EQ(next.saveMode, FileDialogs::kPatchAndSamples);
    EXPECT_STREQ(keep.sampleFolder.c_str(), "") << "<use default> gives an empty sample folder";
}

TEST_F(Choosers, FolderChooserTitleAndRelativeResults)
{
    FileDialogs r;
    r.kind = FileDialogs::kChooseFolder;
    r.initialFolder = "/start";
    hl::pushFolderAnswer(std::string("/chosen"));
    ASSERT_TRUE(FileDialogs::run(r, String("")));
    EXPECT_STREQ(r.result.c_str(), "/chosen");
    auto req = hl::takeFolderRequests().at(0);
    EXPECT_EQ(req.title, "select target folder");
    // For this kind the initial folder is only the preselected entry, whereas the sample
    // sub-folder chooser takes it as its root.
    EXPECT_EQ(req.initialSelection, "/start");

    hl::pushFolderAnswer(std::nullopt);
    // The text argument replaces the default title when it is not empty. The cancel also clears
    // the "/chosen" left by the first run.
    EXPECT_FALSE(FileDialogs::run(r, String("Export to")));
    EXPECT_EQ(hl::takeFolderRequests().at(0).title, "Export to");
    EXPECT_TRUE(r.result.isEmpty());

    struct Case {
        const char* base;
        const char* chosen;
        const char* relative;
    };
    // The result is the part of the chosen path below the base, with or without a separator at the
    // end of the base. Choosing the base itself or a folder outside it gives an empty string, so
    // callers cannot tell those two apart.
    const Case cases[] = {
        {"C:\\Lib\\", "C:\\Lib\\Drums", "Drums"},
        {"C:\\Lib", "C:\\Lib\\Drums", "Drums"},
        {"/lib/", "/lib/drums/kick", "drums/kick"},
        {"/lib", "/lib/drums", "drums"},
        {"/lib", "/lib", ""},
        {"/lib", "/other/x", ""},
    };
    for (const Case& c : cases) {
        FileDialogs any;
        any.kind = FileDialogs::kSaveInstrument;
        hl::pushFolderAnswer(std::string(c.chosen));
        EXPECT_STREQ(FileDialogs::chooseFolder(any, String(c.base), String("t")).c_str(), c.relative)
            << c.chosen;
    }
}

TEST_F(Choosers, NothingIsShownWithoutTheModule)
{
    setEngineModuleHandle(nullptr);
    FileDialogs r;
    r.kind = FileDialogs::kLocateSample;
    // The queued answer would make run succeed if the chooser were reached; the false result and
    // the empty request list show that it stops earlier.
    hl::pushFileAnswer(std::string("/x.wav"));
    EXPECT_FALSE(FileDialogs::run(r, String("")));
    EXPECT_TRUE(hl::takeFileRequests().empty());
}

} // namespace
} // namespace zorvik
