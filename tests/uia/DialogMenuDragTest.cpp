// Dialogs, popup menus and drag and drop on the headless window system.
#include "UiaTestSupport.h"
#include "uia/Dialog.h"
#include "uia/DragDrop.h"
#include "uia/Menu.h"
#include "uia/Picture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace uia {
namespace {

using test::HeadlessFixture;
using test::Recorder;

// Logs every event code before the Dialog handling runs, so a test can check both the order and
// the number of events after the dialog has closed. The object lives on the test's stack and
// outlives its native window, which is why events can still be read then.
class TestDialog : public Dialog {
public:
    bool doEvent(int code, void* data) override
    {
        events.push_back(code);
        // Action 1 is the press, and the release comes as action 2. The hook runs before the
        // Dialog base sees the event, so it may already have closed the dialog when the call below
        // passes the same press on.
        if (code == EvMouseButton && onPress && static_cast<MouseEvent*>(data)->action == 1)
            onPress();
        return Dialog::doEvent(code, data);
    }
    std::vector<int> events;
    std::function<void()> onPress;
};

class DialogTest : public HeadlessFixture { };

// Builds templates only; no window is opened. The last two arguments are the base unit sizes in
// pixels: a horizontal dialog unit is a quarter of the first, a vertical one an eighth of the
// second. So 300 x 200 pixels give 300 * 4 / 8 = 150 and 200 * 8 / 16 = 100.
TEST_F(DialogTest, TemplateFromTheDescription)
{
    WindowDescription d;
    d.flags = WindowDescription::HasSize | WindowDescription::HasTitle;
    d.rect = Rect{0, 0, 300, 200};
    d.title = "Audio Setup";
    d.windowFlags = DialogSystemMenu;
    const DialogTemplate t = DialogTemplate::build(d, 8, 16);
    EXPECT_EQ(t.cx, 150);
    EXPECT_EQ(t.cy, 100);
    // With no HasPosition flag the template asks to be centred, the title brings the caption, and
    // a box that is not resizable gets the modal frame.
    EXPECT_EQ(t.style,
        DialogTemplate::kCentre | DialogTemplate::kCaption | DialogTemplate::kModalFrame
            | DialogTemplate::kSystemMenu);
    EXPECT_EQ(t.title, u"Audio Setup");
    // The title flag stays set from above, yet the expected style has no caption: DialogPopup
    // replaces it. DialogResizable swaps the modal frame for the thick one, and a given position
    // drops the centring. The position converts like the size: 80 * 4 / 8 = 40 and 160 * 8 / 16 =
    // 80.
    d.flags |= WindowDescription::HasPosition;
    d.rect = Rect{80, 160, 380, 360};
    d.windowFlags = DialogPopup | DialogResizable;
    const DialogTemplate p = DialogTemplate::build(d, 8, 16);
    EXPECT_EQ(p.x, 40);
    EXPECT_EQ(p.y, 80);
    EXPECT_EQ(p.style, DialogTemplate::kPopup | DialogTemplate::kThickFrame);
}

// openDialog in mode 1 returns only after the dialog has ended, so the test has to act from the
// idle hook, which runs inside the dialog's own loop. The geometry must be taken there too, as the
// window is gone by the time the call returns.
TEST_F(DialogTest, ModalDialogOpensCentredAndReturnsAfterClose)
{
    TestDialog dlg;
    WindowDescription d;
    d.flags = WindowDescription::HasSize;
    d.rect = Rect{0, 0, 300, 200};
    oslayer::ui::WsRect seen;
    ws->setIdleHook([&] {
        // The user closes the box once it is up.
        if (dlg.peer && ws->exists(dlg.nativeHandle())) {
            ws->geometry(dlg.nativeHandle(), seen);
            ws->requestClose(dlg.nativeHandle());
        }
    });
    EXPECT_TRUE(dlg.openDialog(d, 1));
    ws->setIdleHook(nullptr);
    EXPECT_EQ(seen.width(), 300); // 150 x 100 dialog units
    EXPECT_EQ(seen.height(), 200);
    EXPECT_EQ(seen.left, (1024 - 300) / 2);
    EXPECT_EQ(seen.top, (768 - 200) / 2);
    EXPECT_EQ(dlg.mode, 1);
    EXPECT_EQ(dlg.peer, nullptr);
    EXPECT_EQ(dlg.events.front(), EvCreated);
    // The close box asks for permission exactly once, and EvDestroyed is the last event the object
    // sees.
    EXPECT_EQ(std::count(dlg.events.begin(), dlg.events.end(), EvMayClose), 1);
    EXPECT_EQ(dlg.events.back(), EvDestroyed);
    WindowDescription again;
    EXPECT_FALSE(dlg.openDialog(again, 3)); // both modes
}

// Mode 2 is modeless: openDialog returns at once with the dialog still open and listed in the
// loop, and pump drives it from here. Cancelling and closing ask separate questions, so a refusal
// of one leaves the other working.
TEST_F(DialogTest, CancelRefusedButCloseBoxStillCloses)
{
    TestDialog dlg;
    dlg.allowed = 1; // may close, may not cancel
    WindowDescription d;
    ASSERT_TRUE(dlg.openDialog(d, 2));
    ASSERT_EQ(controller->loop().modelessDialogs.size(), 1u);
    EXPECT_FALSE(dlg.openDialog(d, 2)); // has a peer already
    // Key 27 is Escape. It must reach the dialog as a cancel request, asked once and refused, with
    // the window left standing.
    ws->key(27, 1, false, true);
    pump();
    EXPECT_NE(dlg.peer, nullptr);
    EXPECT_EQ(std::count(dlg.events.begin(), dlg.events.end(), EvMayCancel), 1);
    ws->requestClose(dlg.nativeHandle());
    pump();
    EXPECT_EQ(dlg.peer, nullptr);
    EXPECT_TRUE(controller->loop().modelessDialogs.empty());
}

// Closing from code, without the close box, must also end the modal loop. The result of 1 is what
// tells the caller that closeDialog ended it.
TEST_F(DialogTest, CloseDialogEndsAModalDialogWithOne)
{
    TestDialog dlg;
    WindowDescription d;
    ws->setIdleHook([&] {
        if (dlg.peer)
            dlg.closeDialog();
    });
    EXPECT_TRUE(dlg.openDialog(d, 0)); // the default mode is modal
    ws->setIdleHook(nullptr);
    EXPECT_EQ(dlg.result, 1);
}

TEST_F(DialogTest, AModalDialogsOwnerTakesNoInputUntilItEnds)
{
    // The owner: a main window with a child window inside it. The dialog
    // names the child as its parent; the whole main window is its owner.
    test::Recorder mainWindow, child;
    ASSERT_TRUE(open(mainWindow, Rect{0, 0, 600, 400}));
    WindowDescription inner;
    inner.flags = WindowDescription::HasSize | WindowDescription::HasPosition | WindowDescription::HasParent;
    inner.rect = Rect{10, 10, 110, 60};
    inner.parent = &mainWindow;
    auto* peer = new NativeWindow(child);
    ASSERT_TRUE(peer->create(inner, false, true));
    child.show(true);
    pump();

    // Centred on the 1024 x 768 screen: 362..662 x 284..484, over the main
    // window's lower right. A press on it takes the pointer and closes the
    // dialog, as a button that acts on its press does.
    TestDialog dlg;
    WindowDescription d;
    d.flags = WindowDescription::HasSize | WindowDescription::HasParent;
    d.rect = Rect{0, 0, 300, 200};
    d.parent = &child;
    int stage = 0;
    ws->setIdleHook([&] {
        if (!dlg.peer || !ws->exists(dlg.nativeHandle()))
            return;
        // The first idle pass sends input to the blocked owner and the second closes the dialog.
        // Splitting them lets the loop work through the whole first batch while the dialog is
        // still up; otherwise the zero counts below would prove little.
        if (stage++ == 0) {
            // The points are chosen to miss the dialog, which begins at x = 362: (300, 100) and
            // (320, 120) lie on the main window alone, and (50, 50) lies in the child's 10..110 x
            // 10..60.
            ws->mouseButton(300, 100, 1, true); // the main window
            ws->mouseButton(300, 100, 1, false);
            ws->mouseButton(50, 50, 1, true); // the child
            ws->mouseButton(50, 50, 1, false);
            ws->mouseMove(320, 120);
            ws->mouseWheel(300, 100, 1);
            ws->setFocus(mainWindow.nativeHandle());
            ws->key(65, 30, false, true);
            ws->key(65, 30, false, false);
            // A request to close the owner has to be dropped as well: EvMayClose is not even
            // asked, and the main window still has its peer afterwards.
            ws->requestClose(mainWindow.nativeHandle());
        } else {
            // Capture is taken first and the dialog closed while holding it, so that the checks
            // after openDialog can show that the capture does not outlive the window.
            dlg.onPress = [&] {
                dlg.setCapture();
                dlg.closeDialog();
            };
            ws->mouseButton(400, 300, 1, true);
        }
    });
    EXPECT_TRUE(dlg.openDialog(d, 1));
    ws->setIdleHook(nullptr);
    EXPECT_EQ(dlg.result, 1);
    for (const test::Recorder* w : {&mainWindow, &child}) {
        EXPECT_EQ(w->count(EvMouseButton), 0);
        EXPECT_EQ(w->count(EvMouseMove), 0);
        EXPECT_EQ(w->count(EvMouseWheel), 0);
        EXPECT_EQ(w->count(EvKeyDown), 0);
        EXPECT_EQ(w->count(EvMayClose), 0);
    }
    ASSERT_NE(mainWindow.peer, nullptr);

    // The capture ended with the dialog's window. The release of the press
    // that closed the dialog reaches the window under the pointer: the main
    // window, which never had the press.
    EXPECT_FALSE(captureHeld());
    ws->mouseButton(400, 300, 1, false);
    pump();
    EXPECT_EQ(mainWindow.count(EvMouseButton), 0);

    // The dialog has ended: the owner takes its input again.
    ws->mouseButton(300, 100, 1, true);
    ws->mouseButton(300, 100, 1, false);
    ws->mouseButton(50, 50, 1, true);
    ws->mouseButton(50, 50, 1, false);
    pump();
    // Only the main window's own click is in its list, as press (1) and release (2). The click at
    // (50, 50) goes to the child and is not repeated to the parent.
    ASSERT_EQ(mainWindow.mice.size(), 2u);
    EXPECT_EQ(mainWindow.mice[0].action, 1);
    EXPECT_EQ(mainWindow.mice[1].action, 2);
    EXPECT_EQ(child.count(EvMouseButton), 2);
}

// --- menus ---

class MenuTest : public HeadlessFixture { };

// Appending gives the new item's place counted from 1, and 0 means the item was refused, which the
// unchanged itemCount confirms. The separator call also gives 0 here though it succeeded, as
// itemKind shows, so its result must not be read the same way.
TEST_F(MenuTest, ItemsLabelsAndLookups)
{
    NativePopupMenu menu;
    menu.create();
    EXPECT_EQ(menu.insertItem(-1, "Save", 12, 0, KeyCtrl | 83), 1);
    EXPECT_EQ(menu.item(0)->text, "Save\tCtrl+S");
    EXPECT_EQ(menu.item(0)->keyCode, KeyCtrl | 83u);
    EXPECT_EQ(menu.insertItem(-1, "Pad", 13, 0, 144 | KeyKeypad), 0); // cannot be labelled
    EXPECT_EQ(menu.insertItem(-1, std::string(1000, 'x').c_str(), 14, 0, 0), 0);
    EXPECT_EQ(menu.itemCount(), 1);
    EXPECT_EQ(menu.insertSeparator(0), 0);
    EXPECT_EQ(menu.itemKind(0), 2);
    NativePopupMenu sub;
    sub.create();
    sub.insertItem(-1, "Deep", 40, Menu::ItemDisabled, 0);
    // The separator went in at index 0 and moved "Save" to index 1, so the submenu is the third
    // entry: the result is 3 and its index 2.
    EXPECT_EQ(menu.insertSubMenu(-1, "More", sub), 3);
    EXPECT_EQ(menu.itemKind(2), 1);
    // Command 40 exists only in the submenu, so checking it through the parent shows that the
    // search goes down into submenus. findCommand does the same and reports the menu that holds
    // the item, not the one it was asked on.
    menu.checkCommand(40, true);
    EXPECT_TRUE(sub.item(0)->checked);
    menu.checkCommand(99, true); // nowhere: nothing changes
    Menu where;
    int pos = -1;
    EXPECT_TRUE(menu.findCommand(40, where, pos));
    EXPECT_EQ(where.handle, sub.handle);
    EXPECT_FALSE(menu.findCommand(99, where, pos));
}

TEST_F(MenuTest, MenuBarIsDrawnAboveTheClientAndOpensItsMenus)
{
    MenuBar bar;
    bar.create();
    NativePopupMenu file;
    file.create();
    file.insertItem(-1, "Open", 12, 0, KeyCtrl | 79);
    file.insertItem(-1, "Quit", 13, 0, 0);
    bar.insertSubMenu(-1, "&File", file);
    bar.insertItem(-1, "&Help", 20, 0, 0);
    controller->setMenuBar(bar);

    Picture picture;
    ASSERT_TRUE(picture.resize(300, 200, false));
    // Each pixel holds its own coordinates, so a framebuffer value tells which picture row landed
    // there. The checks read column 7, where x fits in the low eight bits: picture row 0 gives 7,
    // and window row 199 must show picture row 199 - band.
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x)
            picture.pixel(x, y) = static_cast<std::uint32_t>(y << 8 | x);
    Recorder main;
    main.onEvent = [&](int code, void* data) {
        if (code != EvPaint)
            return false;
        static_cast<DrawContext*>(data)->drawPicture(picture);
        return true;
    };
    ASSERT_TRUE(createNativeWindowForTest(main));
    NativeWindow& peer = *main.peer;
    // The height is read from the peer, and later positions are worked out from it, so the test
    // holds for whatever height the band has.
    const int band = peer.menuBandHeight();
    ASSERT_GT(band, 0);

    // The client area starts below the band: sizes, points, paint and the mouse.
    Rect client;
    peer.getRect(client, true);
    EXPECT_EQ(client.height(), 200 - band);
    Point origin{0, 0};
    peer.pointToScreen(origin);
    oslayer::ui::WsRect window;
    ws->geometry(main.nativeHandle(), window);
    EXPECT_EQ(origin.y, window.top + band);
    const auto& fb = ws->framebuffer(main.nativeHandle());
    EXPECT_EQ(fb[static_cast<std::size_t>(band * 300 + 7)], 7u)
        << "the picture's first row lies under the band";
    EXPECT_EQ(fb[static_cast<std::size_t>(199 * 300 + 7)], static_cast<std::uint32_t>((199 - band) << 8 | 7));
    EXPECT_EQ(fb[static_cast<std::size_t>((band - 1) * 300 + 299)], 0x3A414Bu) << "the band's lower edge";
    // A click 10 pixels below the band must arrive with y = 10, counted from the client's top and
    // not from the window's.
    ws->mouseButton(window.left + 30, window.top + band + 10, 1, true);
    ws->mouseButton(window.left + 30, window.top + band + 10, 1, false);
    pump();
    ASSERT_EQ(main.mice.size(), 2u);
    EXPECT_EQ(main.mice[0].y, 10);

    // "File" opens below its title; the chosen item arrives as a command.
    const Rect fileTitle = peer.menuBandItemRect(0);
    const Rect helpTitle = peer.menuBandItemRect(1);
    ASSERT_FALSE(fileTitle.isEmpty());
    ASSERT_GT(helpTitle.left, fileTitle.left);
    std::vector<int> updates;
    // Replaces the painting handler. Returning false leaves each event to the normal handling, so
    // the updates are only observed.
    main.onEvent = [&](int code, void* data) {
        if (code == EvMenuItemUpdate)
            updates.push_back(static_cast<MenuItemUpdate*>(data)->commandId);
        return false;
    };
    int step = 0;
    ws->setIdleHook([&] {
        // Only the first idle pass clicks. The popup hangs from the band's lower edge, so the y of
        // "Quit" is the window's top plus the band plus that item's top; the extra 5 pixels land
        // inside the row.
        if (step++ == 0) {
            const int x = window.left + fileTitle.left + 5;
            const int y = window.top + band + menuItemTop(file.handle, 1) + 5;
            ws->mouseButton(x, y, 1, true);
            ws->mouseButton(x, y, 1, false);
        }
    });
    ws->mouseButton(window.left + fileTitle.left + 2, window.top + 3, 1, true);
    ws->mouseButton(window.left + fileTitle.left + 2, window.top + 3, 1, false);
    // The open menu is tracked within this call, and the hook's click on "Quit" is what lets it
    // finish. The hook is removed before the next click.
    pump();
    ws->setIdleHook({});
    EXPECT_EQ(updates, (std::vector<int>{12, 13})) << "the menu's items are refreshed as it opens";
    // A command of the bar itself is chosen at once.
    ws->mouseButton(window.left + helpTitle.left + 2, window.top + 3, 1, true);
    ws->mouseButton(window.left + helpTitle.left + 2, window.top + 3, 1, false);
    pump();
    EXPECT_EQ(controller->commands, (std::vector<int>{13, 20}));
    EXPECT_EQ(main.mice.size(), 2u) << "clicks on the band are not the client's";
    EXPECT_EQ(popupTrackingCount(), 0);
}

// Update requests are logged as positive ids and commands as negative ones, so a single list shows
// the order: 21 and 22 are refreshed first, then -22 is the chosen command.
TEST_F(MenuTest, PopupReturnsTheChosenCommandOrMinusOne)
{
    Recorder owner;
    ASSERT_TRUE(open(owner, Rect{0, 0, 400, 300}));
    NativePopupMenu menu;
    menu.create();
    menu.insertItem(-1, "Cut", 21, 0, 0);
    menu.insertItem(-1, "Copy", 22, 0, 0);
    std::vector<int> updates;
    owner.onEvent = [&](int code, void* data) {
        if (code == EvMenuItemUpdate)
            updates.push_back(static_cast<MenuItemUpdate*>(data)->commandId);
        if (code == EvCommand)
            updates.push_back(-static_cast<CommandEvent*>(data)->commandId);
        // Claims the command as handled by the owner; the updates are left unhandled.
        return code == EvCommand;
    };
    // Click on the second item of the popup at (50, 60).
    int step = 0;
    ws->setIdleHook([&] {
        if (step++ == 0) {
            const int y = 60 + menuItemTop(menu.handle, 1) + 5;
            ws->mouseMove(70, y);
            ws->mouseButton(70, y, 1, true);
            ws->mouseButton(70, y, 1, false);
        }
    });
    const Point at{50, 60};
    EXPECT_EQ(menu.track(&owner, &owner, true, &at), 22);
    EXPECT_EQ(updates, (std::vector<int>{21, 22, -22}));
    EXPECT_EQ(popupTrackingCount(), 0);

    // A click outside closes it without a choice; nothing is sent.
    updates.clear();
    step = 0;
    ws->setIdleHook([&] {
        if (step++ == 0)
            ws->mouseButton(390, 290, 1, true);
    });
    EXPECT_EQ(menu.track(&owner, &owner, true, &at), -1);
    EXPECT_EQ(updates, (std::vector<int>{21, 22}));
    // With sendCommand false the choice is only returned.
    step = 0;
    updates.clear();
    ws->setIdleHook([&] {
        if (step++ == 0) {
            // Down (40) selects the first item, as nothing was selected before, and Enter (13)
            // chooses it: "Cut", 21. No negative entry may follow in the log.
            ws->key(40, 80, true, true);
            ws->key(13, 28, false, true);
        }
    });
    EXPECT_EQ(menu.track(&owner, &owner, false, &at), 21);
    EXPECT_EQ(updates, (std::vector<int>{21, 22}));
    ws->setIdleHook(nullptr);
}

// --- drag and drop ---

/// A window that accepts drags (optionally with its own cursor) or refuses them.
class DropTarget : public Window {
public:
    bool doEvent(int code, void* data) override
    {
        events.push_back(code);
        // Accepting means both naming itself as the target and returning true. A refusing window
        // falls through to false and leaves the drag info untouched.
        if (code == EvDragOver && accepts) {
            auto* info = static_cast<DragInfo*>(data);
            info->target = this;
            if (ownCursor) {
                info->cursor = Cursor::Cross;
                info->hasCursor = true;
            }
            return true;
        }
        if (code == EvDrop) {
            auto* info = static_cast<DragInfo*>(data);
            // The type must be checked before the cast, since data is a FileList only for this
            // drag type. The paths are stored in the object so that the test can read them after
            // the drag is over.
            if (info->type == kFileListDragType) {
                const auto* list = static_cast<FileList*>(info->data);
                for (std::size_t i = 0; i < list->size(); ++i)
                    files.push_back(list->at(i));
            }
        }
        return false;
    }
    int count(int code) const { return static_cast<int>(std::count(events.begin(), events.end(), code)); }
    bool accepts = false;
    bool ownCursor = false;
    std::vector<int> events;
    std::vector<FilePath> files;
};

class DragTest : public HeadlessFixture {
protected:
    // Drag state and allocated types are static and would leak into the next test. The drag is
    // ended while the fixture's window system still stands, so the base TearDown comes last. end()
    // also runs here when no drag is active.
    void TearDown() override
    {
        DragDrop::end();
        DragTypes::resetForTest();
        HeadlessFixture::TearDown();
    }
};

// Types can be combined as a mask, so each allocation takes the next bit: 1, 2, 4. The reset makes
// the first value certain.
TEST_F(DragTest, TypesAreSuccessiveBits)
{
    DragTypes::resetForTest();
    EXPECT_EQ(DragTypes::allocate(), 1);
    EXPECT_EQ(DragTypes::allocate(), 2);
    EXPECT_EQ(DragTypes::allocate(), 4);
}

TEST_F(DragTest, FromAcceptingToRefusingTarget)
{
    DropTarget a, b;
    a.accepts = true;
    ASSERT_TRUE(open(a, Rect{0, 0, 100, 100}));
    ASSERT_TRUE(open(b, Rect{200, 0, 300, 100}));
    ws->mouseButton(10, 10, 1, true); // the button stays down through the drag
    pump();
    DragRequest r;
    // Kind 1 follows the held button: releasing it drops. Kind 2, in the Escape test, grabs the
    // pointer at the start with no button down.
    r.kind = 1;
    r.type = DragTypes::allocate();
    r.source = &a;
    DragDrop::begin(r);
    ws->mouseMove(20, 20);
    pump();
    EXPECT_EQ(ws->cursorOf(a.nativeHandle()), oslayer::ui::WsCursor::Hand); // accepted: the accept cursor
    ws->mouseMove(250, 20);
    pump();
    // Moving onto b tells a once that the drag left it, and b's refusal shows the No cursor.
    EXPECT_EQ(a.count(EvDragLeft), 1);
    EXPECT_EQ(ws->cursorOf(b.nativeHandle()), oslayer::ui::WsCursor::No);
    ws->mouseMove(30, 30);
    a.ownCursor = true;
    ws->mouseMove(31, 31);
    pump();
    EXPECT_EQ(ws->cursorOf(a.nativeHandle()), oslayer::ui::WsCursor::Cross);
    ws->mouseButton(31, 31, 1, false);
    pump();
    EXPECT_FALSE(DragDrop::active());
    // Here a is both the source and the last target, so these counts do not tell which of the two
    // roles brought EvDragFinished.
    EXPECT_EQ(a.count(EvDrop), 1);
    EXPECT_EQ(a.count(EvDragFinished), 1);
}

// Escape cancels: the grab is released, and neither a drop nor a finished event is sent, although
// the pointer was over an accepting window.
TEST_F(DragTest, EscapeEndsACapturedDragWithoutDelivery)
{
    DropTarget a;
    a.accepts = true;
    ASSERT_TRUE(open(a, Rect{0, 0, 100, 100}));
    DragRequest r;
    r.kind = 2;
    r.type = DragTypes::allocate();
    r.source = &a;
    DragDrop::begin(r);
    EXPECT_EQ(ws->grabWindow(), a.nativeHandle());
    ws->mouseMove(20, 20);
    ws->key(27, 1, false, true);
    pump();
    EXPECT_FALSE(DragDrop::active());
    EXPECT_EQ(ws->grabWindow(), 0u);
    EXPECT_EQ(a.count(EvDrop), 0);
    EXPECT_EQ(a.count(EvDragFinished), 0);
}

TEST_F(DragTest, DroppedFilesArriveAsAFileListInOrder)
{
    // The process id keeps test programs running at the same time out of each other's directory.
    // The entries must really exist, because the test expects a directory and a file to be told
    // apart.
    const auto dir = std::filesystem::temp_directory_path() / ("uia-drop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "Kits");
    std::ofstream(dir / "kick.wav") << "x";
    DropTarget a;
    a.accepts = true;
    ASSERT_TRUE(open(a, Rect{0, 0, 100, 100}));
    a.acceptDrops(kFileListDragType);
    const std::vector<std::string> paths = {(dir / "Kits").string(), (dir / "kick.wav").string()};
    // Nobody allocated a drag type yet: the drop is answered and ignored.
    ws->drop(a.nativeHandle(), 5, 5, paths);
    pump();
    EXPECT_TRUE(a.files.empty());
    // One allocation is enough: the same drop that was ignored above is now delivered. The single
    // EvDragFinished at the end shows that the ignored one sent none.
    DragTypes::allocate();
    ws->drop(a.nativeHandle(), 5, 5, paths);
    pump();
    ASSERT_EQ(a.files.size(), 2u);
    EXPECT_EQ(a.files[0].kind(), FilePathDirectory);
    EXPECT_EQ(a.files[1].kind(), FilePathFile);
    // name() leaves out the extension, so "kick.wav" gives "kick".
    EXPECT_EQ(a.files[1].name(), "kick");
    EXPECT_EQ(a.count(EvDragFinished), 1);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace uia
