/*
 * Checks the dialog text format and the dialogs and choosers that run from scripts without a
 * display. Layout text is parsed into a DialogLayout, a Dialog holds the state of its controls,
 * and a DialogHandler hears of the start, commands and timer ticks. Actions are queued by dialog
 * id before the dialog runs, and what happened is collected afterwards with the take functions.
 * Queues and records are shared by the process, so the fixture resets them around each test.
 */
#include "oslayer/ui/Dialog.h"
#include "oslayer/ui/WindowSystem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace oslayer::ui {
namespace {

std::optional<DialogLayout> parse(const std::string& text)
{
    return parseDialogLayout(text.data(), text.size());
}

std::string readResource(const char* name)
{
    // Binary mode hands the parser the bytes as they are in the file, line ends included.
    std::ifstream in(std::string(ZORVIK_SOURCE_DIR) + "/resources/dialogs/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(DialogLayout, ReadsHeaderControlsAndFlags)
{
    // Covers escaped quotes in a title, two flags on one control, the negative id -1 and a range
    // given after the text.
    auto t = parse("# comment\n"
                   "DIALOG 12 100 50 \"MS Sans Serif\" 8\n"
                   "TITLE \"a \\\"quoted\\\" title\"\n"
                   "CONTROL 5 EDIT 1 2 30 12 \"\" READONLY DISABLED\n"
                   "CONTROL -1 STATIC 1 20 40 8 \"label\"\n"
                   "CONTROL 6 PROGRESS 1 30 90 8 \"\" RANGE 0 100\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, 12);
    EXPECT_EQ(t->width, 100);
    EXPECT_EQ(t->font, "MS Sans Serif");
    EXPECT_EQ(t->title, "a \"quoted\" title");
    ASSERT_EQ(t->controls.size(), 3u);
    EXPECT_EQ(t->controls[0].kind, ControlKind::Edit);
    EXPECT_TRUE(t->controls[0].readOnly);
    EXPECT_TRUE(t->controls[0].disabled);
    EXPECT_EQ(t->controls[1].id, -1);
    EXPECT_EQ(t->controls[2].rangeMax, 100);
}

TEST(DialogLayout, RefusesMalformedText)
{
    const char* bad[] = {
        "", // no header
        "CONTROL 1 STATIC 1 1 1 1 \"x\"\n", // control before the header
        "DIALOG 1 10 10 \"f\" 8\nDIALOG 2 10 10 \"f\" 8\n", // two headers
        "DIALOG 70000 10 10 \"f\" 8\n", // id out of range
        "DIALOG 1 10 10 \"f\" 8\nCONTROL 1 SLIDER 1 1 1 1 \"x\"\n", // unknown kind
        "DIALOG 1 10 10 \"f\" 8\nCONTROL 1 STATIC 1 1 1 1 \"open\n", // unterminated text
        "DIALOG 1 10 10 \"f\" 8\nCONTROL 1 STATIC 1 1 1 \"x\"\n", // missing height
        "DIALOG 1 10 10 \"f\" 8\nCONTROL 1 STATIC 1 1 1 1 \"x\" BOLD\n", // unknown flag
        "DIALOG 1 10 10 \"f\" 8\nCONTROL 3 STATIC 1 1 1 1 \"x\"\nCONTROL 3 EDIT 1 1 1 1 \"y\"\n", // id twice
        "DIALOG 1 10 10 \"f\" 8\nCONTROL 3 PROGRESS 1 1 1 1 \"\" RANGE 9 1\n",
        "DIALOG 1 10 10 \"f\" 8\nTEXT x\n",
    };
    // A text that is wrongly accepted is printed, which tells the cases apart.
    for (const char* text : bad)
        EXPECT_FALSE(parse(text)) << text;
    // A null pointer is refused even when the length says there are bytes.
    EXPECT_FALSE(parseDialogLayout(nullptr, 4));
}

TEST(DialogLayout, ProgramTemplatesParse)
{
    const std::pair<const char*, std::size_t> files[]
        = {{"save_options.dlg", 10}, {"progress.dlg", 4}, {"missing_sample.dlg", 9}};
    for (const auto& f : files) {
        auto t = parse(readResource(f.first));
        ASSERT_TRUE(t) << f.first;
        EXPECT_EQ(t->controls.size(), f.second) << f.first;
        EXPECT_EQ(t->font, "MS Sans Serif");
    }
}

// Gives control 2 a text at the start and ends the dialog with 42 on command 9; other commands are
// only noted, so the dialog goes on.
class Recorder : public DialogHandler {
public:
    void onInit(Dialog& d) override
    {
        d.setText(2, "initial");
        ++inits;
    }
    void onCommand(Dialog& d, int id) override
    {
        commands.push_back(id);
        if (id == 9)
            d.end(42);
    }
    void onTimer(Dialog&, int id) override { ticks.push_back(id); }
    int inits = 0;
    std::vector<int> commands, ticks;
};

// The text must parse, because the result is used without a check. Ids are out of order on purpose
// of lookup by id: control 2 is the fourth in the list, and the radio buttons are 1 and 3.
DialogLayout sample()
{
    return *parse("DIALOG 77 100 50 \"f\" 8\n"
                  "CONTROL 1 RADIO 0 0 10 10 \"a\"\n"
                  "CONTROL 3 RADIO 0 0 10 10 \"b\"\n"
                  "CONTROL 4 CHECKBOX 0 0 10 10 \"c\"\n"
                  "CONTROL 2 EDIT 0 0 40 10 \"\"\n"
                  "CONTROL 8 BUTTON 0 0 10 10 \"off\" DISABLED\n"
                  "CONTROL 6 PROGRESS 0 0 10 10 \"\" RANGE 0 100\n"
                  "CONTROL 9 BUTTON 0 0 10 10 \"OK\"\n");
}

class HeadlessDialog : public ::testing::Test {
protected:
    void SetUp() override { headless::resetDialogs(); }
    void TearDown() override { headless::resetDialogs(); }
};

TEST_F(HeadlessDialog, ModalScriptPlaysUntilTheDialogEnds)
{
    headless::pushClick(77, 1);
    headless::pushClick(77, 4);
    headless::pushClick(77, 8); // disabled: no command
    headless::pushClick(77, 3);
    headless::pushClick(77, 9);
    // Command 9 has ended the first dialog by then, so this click stays queued under id 77 and
    // reaches the second dialog.
    headless::pushClick(77, 4); // left for the next dialog 77
    Dialog d(sample());
    Recorder r;
    EXPECT_EQ(runModal(d, r), 42);
    EXPECT_EQ(r.inits, 1);
    // The click on disabled button 8 is used up without a command, and the script goes on with the
    // next one.
    EXPECT_EQ(r.commands, (std::vector<int>{1, 4, 3, 9}));
    EXPECT_FALSE(d.isChecked(1)) << "checking one radio button unchecks the others";
    EXPECT_TRUE(d.isChecked(3));
    EXPECT_TRUE(d.isChecked(4));

    auto records = headless::takeDialogs();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result, 42);
    ASSERT_TRUE(records[0].control(2));
    // The history holds the text set in onInit, so changes made by the handler are recorded as
    // well.
    EXPECT_EQ(records[0].control(2)->textHistory, std::vector<std::string>{"initial"});

    Dialog again(sample());
    Recorder r2;
    // The leftover click gives command 4, which does not end the dialog; with nothing more queued
    // it closes with 0.
    EXPECT_EQ(runModal(again, r2), 0) << "a dialog whose actions run out is closed";
    EXPECT_EQ(r2.commands, std::vector<int>{4});
}

TEST_F(HeadlessDialog, AModalDialogEndsAPointerGrab)
{
    // A grab held as a modal dialog opens (the button whose press opened it)
    // would keep every click from the dialog: it ends, and its holder hears so.
    const auto ws = headless::create();
    // The dialog finds the grab through this setting. It is cleared at the end, before the window
    // system itself is destroyed.
    setWindowSystem(ws.get());
    WindowParams p;
    p.width = p.height = 40;
    const auto owner = ws->createWindow(p);
    ASSERT_TRUE(ws->grabPointer(owner));
    WsEvent ev;
    // Empties the queue, so that events read after the dialog has run come from the dialog.
    while (ws->nextEvent(ev, 0)) { }
    Dialog d(sample());
    Recorder r;
    // No actions are queued, so the dialog closes at once; opening it is enough to end the grab.
    runModal(d, r);
    EXPECT_EQ(ws->grabWindow(), 0u);
    bool told = false;
    while (ws->nextEvent(ev, 0))
        told = told || (ev.kind == WsEvent::CaptureLost && ev.window == owner);
    EXPECT_TRUE(told);
    // Without a grab a dialog changes nothing.
    runModal(d, r);
    EXPECT_FALSE(ws->nextEvent(ev, 0));
    setWindowSystem(nullptr);
}

TEST_F(HeadlessDialog, ControlStateIsKeptWithinItsLimits)
{
    Dialog d(sample());
    // Values are held to the control's range of 0 to 100: 150 becomes 100 and -3 becomes 0.
    d.setBarValue(6, 150);
    EXPECT_EQ(d.barValue(6), 100);
    d.setBarValue(6, -3);
    EXPECT_EQ(d.barValue(6), 0);
    d.setText(99, "nothing"); // a missing control is skipped
    EXPECT_EQ(d.text(99), "");
    EXPECT_FALSE(d.isEnabled(99));
    EXPECT_FALSE(d.isEnabled(8));
    d.setTimer(1, 100);
    // Setting a timer again under the same id replaces it, so the list holds 1 once.
    d.setTimer(1, 50);
    EXPECT_EQ(d.timers(), std::vector<int>{1});
    d.killTimer(1);
    EXPECT_FALSE(d.hasTimer(1));
}

TEST_F(HeadlessDialog, ModelessPumpTakesActionsAndTicksTimers)
{
    Dialog d(sample());
    Recorder r;
    ASSERT_TRUE(openModeless(d, r));
    // Each pump ticks the timer once here, whatever its interval: no time is advanced, yet two
    // pumps give two ticks.
    d.setTimer(5, 100);
    headless::pushDialogAction(77, {headless::DialogAction::SetText, 2, "typed"});
    headless::pushClick(77, 4);
    pump(d, r);
    EXPECT_EQ(d.text(2), "typed");
    // The scripted text change reaches the control but gives no command; only the click does.
    EXPECT_EQ(r.commands, std::vector<int>{4});
    EXPECT_EQ(r.ticks, std::vector<int>{5});
    pump(d, r);
    EXPECT_EQ(r.ticks.size(), 2u);
    closeModeless(d);
    EXPECT_EQ(headless::takeDialogs().size(), 1u);
}

TEST_F(HeadlessDialog, ChoosersAnswerFromTheirScriptsAndRecordRequests)
{
    FileChooserRequest f;
    f.title = "Open";
    EXPECT_FALSE(chooseFile(f)) << "no answer queued: cancelled";
    headless::pushFileAnswer(std::string("/tmp/a.wav"));
    EXPECT_EQ(chooseFile(f).value_or(""), "/tmp/a.wav");
    // An empty optional in the queue is a scripted cancel and takes its turn like any other
    // answer.
    headless::pushFolderAnswer(std::nullopt);
    headless::pushFolderAnswer(std::string("/tmp"));
    FolderChooserRequest folder;
    EXPECT_FALSE(chooseFolder(folder));
    EXPECT_EQ(chooseFolder(folder).value_or(""), "/tmp");
    // Cancelled calls are recorded too, so both calls of each chooser count.
    EXPECT_EQ(headless::takeFileRequests().size(), 2u);
    EXPECT_EQ(headless::takeFolderRequests().size(), 2u);
    setCursor(CursorShape::Wait);
    EXPECT_EQ(headless::takeCursors(), std::vector<CursorShape>{CursorShape::Wait});
}

} // namespace
} // namespace oslayer::ui
