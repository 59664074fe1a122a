// Dialogs and choosers drawn in windows of the window system, driven on the
// headless window system with input at screen coordinates.
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/CursorImage.h"
#include "oslayer/ui/Dialog.h"
#include "oslayer/ui/WindowSystem.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace oslayer::ui {
namespace {

namespace fs = std::filesystem;

// Colours the dialogs draw with.
constexpr std::uint32_t kField = 0xFFFFFF, kFocusFrame = 0x3070C0, kBarFill = 0x3C8CD0;

// Headless metrics: base units 8 x 16 make a dialog unit 2 x 2 pixels; text
// lines are 14 pixels high, list rows 18.
constexpr int kUnit = 2;
constexpr int kRow = 18;

// Plays input into dialogs that run their own loop. runModal and the choosers return only when the
// dialog has ended, so a test queues closures in steps beforehand and the idle hook runs them from
// inside that loop, one for each call. Positions are given in dialog units and turned into screen
// points from the window's current geometry.
class DrawnDialogs : public ::testing::Test {
public:
    void SetUp() override
    {
        ws = headless::create();
        backend = makeWindowDialogBackend(*ws);
        ws->setIdleHook([this] {
            if (!steps.empty()) {
                // The step leaves the queue before it runs, so if it causes another idle call,
                // that call gets the next step and not the same one again.
                auto step = std::move(steps.front());
                steps.pop_front();
                step();
            } else if (++idleWithoutScript > 1000) {
                // A dialog that waits for more than the script gives: close it.
                for (WindowId id : ws->windows())
                    ws->requestClose(id);
            }
        });
        // Alerts raised by the choosers go through the headless alert queue, which is shared by
        // the whole process, so each test starts with it cleared and its echo off.
        headless::reset();
        headless::setEcho(false);
    }
    void TearDown() override
    {
        // The hook captures this fixture, so it is taken out before the members go away.
        ws->setIdleHook({});
        headless::setEcho(true);
    }

    WindowId dialogWindow() const
    {
        // Takes the last window in the system's list as the newest; 0 stands for no window.
        const auto all = ws->windows();
        return all.empty() ? 0 : all.back();
    }

    /// Screen point of a dialog-unit point of the newest window.
    std::pair<int, int> at(int duX, int duY, int pxY = 0) const
    {
        WsRect r;
        ws->geometry(dialogWindow(), r);
        // pxY is added after scaling because list rows are measured in pixels: duY 22 with pxY 10
        // is 54 pixels below the window's top.
        return {r.left + duX * kUnit, r.top + duY * kUnit + pxY};
    }

    void click(int duX, int duY, int pxY = 0)
    {
        // The point is worked out once, so the release lands where the press did even if the press
        // moves or closes the window.
        const auto [x, y] = at(duX, duY, pxY);
        ws->mouseButton(x, y, 1, true);
        ws->mouseButton(x, y, 1, false);
    }

    void press(int vk) { ws->key(vk, 0, false, true); }
    void type(const std::string& text)
    {
        // One call for each byte; the unsigned type keeps bytes above 127 from turning negative.
        for (unsigned char c : text)
            ws->character(c);
    }

    // Unlike click, this takes pixels relative to the window, not dialog units. The framebuffer is
    // read row by row, so the point must lie inside the window.
    std::uint32_t pixel(int x, int y) const
    {
        WsRect r;
        ws->geometry(dialogWindow(), r);
        return ws->framebuffer(dialogWindow())[static_cast<std::size_t>(y * r.width() + x)];
    }

    // Declared before the backend, which is built on it, so that it is destroyed after the
    // backend.
    std::unique_ptr<headless::HeadlessWindowSystem> ws;
    std::unique_ptr<DialogBackend> backend;
    // Closures often capture a test's locals by reference, so they must have run or been dropped
    // before those locals end.
    std::deque<std::function<void()>> steps;
    std::vector<WsCursor> cursors;
    // Counts idle calls with an empty script over the whole test and is not set back between
    // dialogs. From call 1001 on, the windows are asked to close, so a dialog that nothing ends
    // leads to a failed check and not to an endless wait.
    int idleWithoutScript = 0;
};

ControlLayout control(int id, ControlKind kind, const char* text, int x, int y, int w, int h)
{
    ControlLayout c;
    c.id = id;
    c.kind = kind;
    c.text = text;
    c.x = x;
    c.y = y;
    c.width = w;
    c.height = h;
    return c;
}

// The dialog shared by the tests, 400 by 200 pixels at two pixels a unit. The order of the
// controls is also the Tab order that the keyboard cases rely on.
DialogLayout form()
{
    DialogLayout l;
    l.id = 900;
    l.width = 200;
    l.height = 100;
    l.title = "Options";
    l.controls = {control(10, ControlKind::Edit, "", 10, 10, 100, 12),
        control(11, ControlKind::CheckBox, "Loop", 10, 30, 80, 10),
        control(12, ControlKind::RadioButton, "Left", 10, 45, 60, 10),
        control(13, ControlKind::RadioButton, "Right", 80, 45, 60, 10),
        control(20, ControlKind::ProgressBar, "", 10, 62, 100, 8),
        control(1, ControlKind::DefaultButton, "OK", 90, 80, 50, 14),
        control(2, ControlKind::Button, "Cancel", 145, 80, 50, 14),
        control(3, ControlKind::Button, "Never", 10, 80, 50, 14)};
    // These indexes follow the list above: 4 is the progress bar with id 20, 7 is the button with
    // id 3. Moving a control means changing them.
    l.controls[4].rangeMax = 10;
    l.controls[7].disabled = true;
    return l;
}

// Notes commands and timer ticks in order. OK ends the dialog with 7, a value that differs from
// its id 1, so a test can tell the result given to end() from the id of the button.
struct Recorder : DialogHandler {
    std::vector<int> commands;
    std::vector<int> ticks;
    std::function<void(Dialog&, int)> onTick;
    void onInit(Dialog& d) override { d.setBarValue(20, 5); }
    void onCommand(Dialog& d, int id) override
    {
        commands.push_back(id);
        if (id == 1)
            d.end(7);
        if (id == 2)
            d.end(2);
    }
    void onTimer(Dialog& d, int id) override
    {
        ticks.push_back(id);
        if (onTick)
            onTick(d, id);
    }
};

TEST_F(DrawnDialogs, ControlsAnswerThePointerAndTheKeys)
{
    Dialog dialog(form());
    Recorder handler;
    steps = {
        [&] {
            // Half a bar of 100 units: 5 of 10 filled, the default button framed.
            const int barLeft = 10 * kUnit + 1, inner = 100 * kUnit - 2;
            // The bar's inside starts at pixel 21 and is 198 wide, so half of it ends at 21 + 99 =
            // 120. Pixel 119 must be filled and pixel 121 must not.
            EXPECT_EQ(pixel(barLeft + inner / 2 - 1, 66 * kUnit), kBarFill);
            EXPECT_EQ(pixel(barLeft + inner / 2 + 1, 66 * kUnit), kField);
            EXPECT_EQ(pixel(90 * kUnit, 85 * kUnit), kFocusFrame);
            // The click puts the focus in the edit control; "ab", Backspace and "c" then leave
            // "ac".
            click(15, 15);
            type("ab");
            press(8); // Backspace
            type("c");
        },
        [&] { click(12, 35); }, // the box
        [&] { click(85, 50); }, // the right radio button
        [&] { click(12, 85); }, // a disabled button does not answer
        [&] { press(13); }, // Enter: the default button
    };
    EXPECT_EQ(backend->runModal(dialog, handler), 7);
    // Neither typing in the edit nor the click on disabled button 3 shows up here; Enter arrives
    // as command 1, which ends the dialog with 7.
    EXPECT_EQ(handler.commands, (std::vector<int>{11, 13, 1}));
    EXPECT_EQ(dialog.text(10), "ac");
    EXPECT_TRUE(dialog.isChecked(11));
    EXPECT_FALSE(dialog.isChecked(12));
    EXPECT_TRUE(dialog.isChecked(13));
    EXPECT_TRUE(ws->windows().empty()) << "the box is gone once the dialog has ended";
}

TEST_F(DrawnDialogs, EscapeTheCloseBoxAndTabSpaceEndAsExpected)
{
    struct Case {
        const char* name;
        // The scripts take the fixture as an argument, so the table captures nothing; the loop
        // below binds them to this test.
        std::vector<std::function<void(DrawnDialogs&)>> script;
        int result;
        std::vector<int> commands;
    };
    const std::vector<Case> cases = {
        {"escape", {[](DrawnDialogs& t) { t.press(27); }}, 0, {}},
        {"close box", {[](DrawnDialogs& t) { t.ws->requestClose(t.dialogWindow()); }}, 0, {}},
        // Focus starts on the edit; Tab goes box, left, right, OK, Cancel.
        {"tab to cancel", {[](DrawnDialogs& t) {
             // Five presses are enough because the progress bar and the disabled button are passed
             // over. Space then presses the focused Cancel.
             for (int i = 0; i < 5; ++i)
                 t.press(9);
             t.press(32);
         }},
            2, {2}},
        {"shift tab back to OK", {[](DrawnDialogs& t) {
             // Backwards from the edit the focus wraps round to Cancel, then reaches OK.
             t.ws->setModifiers(WsShift);
             t.press(9);
             t.press(9);
             // Modifiers stay set in the window system until changed, so Shift is released before
             // Enter and before any later case.
             t.ws->setModifiers(0);
             t.press(13);
         }},
            7, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialog dialog(form());
        Recorder handler;
        // Drops steps that an earlier case did not use, so they cannot act on this case's dialog.
        steps.clear();
        for (const auto& s : c.script)
            steps.push_back([this, s] { s(*this); });
        EXPECT_EQ(backend->runModal(dialog, handler), c.result);
        EXPECT_EQ(handler.commands, c.commands);
    }
}

TEST_F(DrawnDialogs, TimersTickOnTheWindowSystemsClock)
{
    // Replaces the recorder's onInit, so the timer is started and the bar is left alone.
    struct Ticking : Recorder {
        void onInit(Dialog& d) override { d.setTimer(5, 100); }
    } handler;
    Dialog dialog(form());
    std::vector<std::uint32_t> times;
    // Tick times are taken relative to this, so the test does not depend on where the clock
    // starts.
    const std::uint32_t start = ws->nowMs();
    handler.onTick = [&](Dialog& d, int) {
        times.push_back(ws->nowMs() - start);
        if (times.size() == 3)
            d.end(1);
    };
    // Time moves only by these steps of 50 ms, so the 100 ms timer is due at every second one. The
    // third tick, at 300, ends the dialog; the 20 steps reach 1000 ms and leave room to spare.
    for (int i = 0; i < 20; ++i)
        steps.push_back([this] { ws->advanceClock(50); });
    EXPECT_EQ(backend->runModal(dialog, handler), 1);
    EXPECT_EQ(times, (std::vector<std::uint32_t>{100, 200, 300}));
    EXPECT_EQ(handler.ticks, (std::vector<int>{5, 5, 5}));
}

TEST_F(DrawnDialogs, ModelessDialogsAnswerThroughPumpAndTheProgramsLoop)
{
    Dialog dialog(form());
    Recorder handler;
    ASSERT_TRUE(backend->openModeless(dialog, handler));
    // Kept because the number is needed after the dialog has closed, when dialogWindow() can no
    // longer find it.
    const WindowId window = dialogWindow();
    dialog.setBarValue(20, 10);
    backend->pump(dialog, handler);
    // With 10 of 10 the fill must reach the last inner pixel, 21 + 198 - 1 = 218.
    const int barLeft = 10 * kUnit + 1, inner = 100 * kUnit - 2;
    EXPECT_EQ(pixel(barLeft + inner - 1, 66 * kUnit), kBarFill) << "the pump shows the caller's changes";

    click(100, 85); // OK, delivered by the pump
    backend->pump(dialog, handler);
    EXPECT_EQ(handler.commands, (std::vector<int>{1}));

    // The program's own loop hands events of windows it does not know over.
    click(150, 85);
    WsEvent e;
    int taken = 0;
    // Here the test drains the queue itself instead of calling pump. The two events taken are the
    // press and the release over Cancel.
    while (ws->nextEvent(e, 0))
        taken += dispatchDialogEvent(e) ? 1 : 0;
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(handler.commands, (std::vector<int>{1, 2}));

    backend->closeModeless(dialog);
    EXPECT_FALSE(ws->exists(window));
    // Reuses the last event with the old window number: once the dialog is closed, its events are
    // no longer claimed.
    e.window = window;
    EXPECT_FALSE(dispatchDialogEvent(e));
}

// Adds a folder with known contents to the dialog fixture. The tests address list rows by number,
// so a change to the files or folders made here shifts the rows they click.
class Choosers : public DrawnDialogs {
protected:
    void SetUp() override
    {
        DrawnDialogs::SetUp();
        // The process id keeps test runs at the same time apart; remove_all clears what an earlier
        // run with the same id may have left.
        dir = fs::path(::testing::TempDir()) / ("chooser-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "sub" / "deeper");
        // One name for each listing rule: A.WAV matches "*.wav" despite its case, notes.txt fails
        // the filter, and the name with a leading dot does not get a row.
        for (const char* name : {"b.wav", "A.WAV", "notes.txt", ".hidden.wav"})
            std::ofstream(dir / name) << "x";
        // Links in the temporary path are resolved first, because the answers are compared as
        // strings.
        dir = fs::canonical(dir);
    }
    void TearDown() override
    {
        fs::remove_all(dir);
        DrawnDialogs::TearDown();
    }

    /// A list row of the chooser (the list starts 22 units down).
    void clickRow(int row, bool twice)
    {
        // Aims at the middle of a row: row 2 is 1 + 36 + 9 = 46 pixels below the top of the list.
        // The clock does not move between the two clicks, so they count as a double click.
        click(20, 22, 1 + row * kRow + kRow / 2);
        if (twice)
            click(20, 22, 1 + row * kRow + kRow / 2);
    }

    fs::path dir;
};

TEST_F(Choosers, OpenListsFoldersThenMatchingFilesAndAsksThePanelBeforeAccepting)
{
    FileChooserRequest request;
    request.filters = {{"Audio", "*.wav;*.aif"}, {"All", "*.*"}};
    request.initialFolder = dir.string();
    request.fileMustExist = true;

    DialogLayout panelLayout;
    panelLayout.id = 901;
    panelLayout.width = 280;
    panelLayout.height = 20;
    panelLayout.controls = {control(40, ControlKind::CheckBox, "Keep loops", 7, 4, 100, 10)};
    Dialog panel(panelLayout);
    struct PanelHandler : DialogHandler {
        int accepted = 0;
        void onAccept(Dialog&) override { ++accepted; }
    } panelHandler;

    // Going into "sub" and back up brings the list to its first state, which the row number in the
    // last step depends on.
    steps = {
        [&] { clickRow(0, true); }, // "sub/": into the folder
        [&] { click(250, 10); }, // Up
        [&] { click(10, 200, 12); }, // the panel's box, below the chooser
        [&] {
            click(60, 160); // the name field
            type("missing.wav");
            press(13); // not found: an alert, the chooser stays
        },
        [&] {
            // "missing.wav" has 11 characters, so this empties the name field, which still has the
            // focus after the alert.
            for (int i = 0; i < 11; ++i)
                press(8);
            clickRow(2, true); // rows: sub/, A.WAV, b.wav
        },
    };
    const auto answer = backend->chooseFile(request, &panel, &panelHandler);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (dir / "b.wav").string());
    // Exactly one: neither opening a folder nor the refused name reached onAccept.
    EXPECT_EQ(panelHandler.accepted, 1);
    EXPECT_TRUE(panel.isChecked(40));
    const auto alerts = headless::takeShown();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].text.find("missing.wav"), std::string::npos);
}

TEST_F(Choosers, SaveAddsTheExtensionAndConfirmsAReplacement)
{
    FileChooserRequest request;
    request.save = true;
    request.defaultExtension = "wav";
    request.initialFolder = dir.string();
    // Must be queued before the chooser runs, since the alert takes its answer from the queue
    // while chooseFile is still busy.
    headless::pushAnswer(AlertButton::No);
    steps = {
        [&] {
            type("b");
            press(13);
        }, // b.wav exists: "No" keeps the chooser
        [&] {
            // The refused name is still in the field, so one Backspace and "c" turn "b" into "c".
            press(8);
            type("c");
            press(13);
        }, // c.wav is new
    };
    const auto answer = backend->chooseFile(request, nullptr, nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (dir / "c.wav").string());
    const auto alerts = headless::takeShown();
    // A single alert shows that the new name c.wav was accepted without a question.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].buttons, AlertButtons::YesNo);

    steps = {[&] { press(27); }};
    EXPECT_FALSE(backend->chooseFile(request, nullptr, nullptr)) << "Escape cancels";
}

TEST_F(Choosers, FolderChooserStaysInsideItsRoot)
{
    FolderChooserRequest request;
    request.root = dir.string();
    request.initialSelection = "/etc"; // outside the root: the chooser starts at the root
    // If Up worked at the root, the list would show the parent folder and the later row clicks
    // would lead elsewhere. A double click enters "sub", a single one only selects "deeper", and
    // Enter takes the selection.
    steps = {
        [&] { click(250, 10); }, // Up is disabled at the root
        [&] { clickRow(0, true); }, // the only folder, "sub"
        [&] { clickRow(0, false); }, // select "deeper"
        [&] { press(13); },
    };
    const auto answer = backend->chooseFolder(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (dir / "sub" / "deeper").string());
}

TEST_F(DrawnDialogs, EngineCursorsMapToTheSharedShapesOrTheProgramsPictures)
{
    static const char kSplit[] = "CURSOR 500 2 2 0 0\n|#.|\n| #|\n";
    // The size leaves out the terminating null, so the parser sees just the text.
    static const ResourceEntry entries[]
        = {{"CURSOR", 500, reinterpret_cast<const unsigned char*>(kSplit), sizeof kSplit - 1}};
    static const ResourceTable module{"test", entries, 1};
    std::vector<std::uint16_t> images;
    // Replaces the fixture's backend with one that reports cursors to this callback. A null image
    // means a plain shared shape and is noted as 0.
    backend = makeWindowDialogBackend(*ws, [&](WsCursor c, const CursorImage* image) {
        cursors.push_back(c);
        images.push_back(image ? image->id : 0);
    });
    // The module is set for the whole process, so it is cleared again below. Asking for
    // SplitHorizontal once more after that must give the plain shape, not the picture seen before.
    setCursorModule(&module);
    for (CursorShape s :
        {CursorShape::Wait, CursorShape::SplitHorizontal, CursorShape::SplitVertical, CursorShape::DragCopy})
        backend->setCursor(s);
    setCursorModule(nullptr);
    backend->setCursor(CursorShape::SplitHorizontal);
    EXPECT_EQ(cursors,
        (std::vector<WsCursor>{
            WsCursor::Wait, WsCursor::SizeNS, WsCursor::SizeWE, WsCursor::Hand, WsCursor::SizeNS}));
    EXPECT_EQ(images, (std::vector<std::uint16_t>{0, 500, 0, 0, 0})) << "a picture where the module has one";
}

} // namespace
} // namespace oslayer::ui
