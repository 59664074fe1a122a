// PopupMenu and ButtonMenu: opening and placement, scrolling, sub-menus,
// choosing (message order, checks, the selected path), closing by a press
// outside, capture loss and Esc; records.
#include "vgl/PopupMenu.h"
#include "VglTestSupport.h"
#include "uia/Picture.h"
#include "vgl/ButtonMenu.h"
#include "vgl/FormHost.h"

#include <gtest/gtest.h>

using namespace vgltest;

namespace {

// One listener call flattened to plain values, so a test can check order and contents after the
// menu has closed and the data behind the call is gone.
struct Message {
    int message;
    int code; // 100101: the event code; 100001: the item index
    void* menu; // 100001 only
};

// Keeps two kinds of message and drops the rest, so the exact sizes the tests assert count only
// choices and pointer-finished messages.
struct Recorder : vgl::ControlListener {
    std::vector<Message> seen;
    bool handle(int, int message, void* data) override
    {
        // The message number decides what data points to, so it must be tested before the cast: a
        // MenuChoice here, a SourceEvent for the pointer-finished message.
        if (message == vgl::MsgValueChanged) {
            const auto* m = static_cast<const vgl::MenuChoice*>(data);
            seen.push_back({message, m->index, m->menu});
        } else if (message == vgl::MsgPointerFinished) {
            seen.push_back({message, static_cast<const vgl::SourceEvent*>(data)->code, nullptr});
        }
        return false;
    }
};

// A menu on a form of 200 x 100. Mouse events enter through the form, not the menu, so the tests
// also cover the capture that brings presses outside the menu's rectangle back to it.
class PopupMenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        form.setSize({200, 100});
        form.loadBackground();
        menu = new vgl::PopupMenu;
        menu->setId(5);
        menu->setBounds({0, 0, 200, 100});
        form.addControl(menu);
        menu->addListener(&recorder);
    }
    // The open menu is static state shared by all tests. TearDown runs before the fixture's
    // members are destroyed, so the menu closes while its form still exists and the next test
    // starts with none open.
    void TearDown() override { vgl::PopupMenu::closeAll(); }

    void fill(vgl::PopupMenu& m, int n, const char* prefix = "Item")
    {
        // The id equals the index. Items 0 to 9 have labels of five characters and later ones six,
        // which decides the measured width of the menu.
        for (int i = 0; i < n; ++i)
            m.addItemWithText(prefix + std::to_string(i), nullptr, i);
    }
    void mouse(int code, int x, int y, int action = 0, int button = 1, int modifiers = 0)
    {
        // The event's field order differs from the parameter order. As used here, action 1 is a
        // press and 2 a release; for a wheel event the distance travels in the button argument, so
        // -120 is passed there.
        uia::MouseEvent e{x, y, modifiers, button, action};
        form.handleEvent(code, &e);
    }
    /// The middle of row i of menu m.
    static int rowY(const vgl::PopupMenu& m, int i)
    {
        // scrollY is zero or negative, so adding it moves the rows up. With the items area at 14,
        // no scrolling and rows of 12, row 2 gives 14 + 24 + 5 = 43.
        return m.itemsArea().top + m.scrollY() + i * m.rowHeight() + 5;
    }

    vgl::Form form;
    vgl::PopupMenu* menu = nullptr;
    Recorder recorder;
};

} // namespace

TEST_F(PopupMenuTest, ARightPressOpensAtThePointUnlessTheModeForbidsIt)
{
    fill(*menu, 3); // labels of 5 characters: 30 pixels without a font
    // Mode 0 must come first: the same press is then repeated in mode 1, so only the mode can
    // explain the different result.
    menu->setOpenMode(0);
    mouse(uia::EvMouseButton, 30, 20, 1, 2);
    EXPECT_FALSE(menu->isOpen());
    menu->setOpenMode(1);
    mouse(uia::EvMouseButton, 30, 20, 1, 2);
    ASSERT_TRUE(menu->isOpen());
    EXPECT_EQ(vgl::PopupMenu::openMenu(), menu);
    EXPECT_EQ(form.captureControl(), menu);
    const uia::Rect r = menu->openRect();
    EXPECT_EQ(r.left, 30);
    EXPECT_EQ(r.top, 20);
    // 30 of text, a margin of 4 on both sides and one more pixel make 39; three rows of 12 make 45
    // in the same way. The extra pixel is the right column and bottom row that hold the shadow.
    EXPECT_EQ(r.width(), 30 + 2 * 4 + 1);
    EXPECT_EQ(r.height(), 3 * 12 + 2 * 4 + 1);
    EXPECT_EQ(menu->itemsArea().left, 34);
    // The bottom gives up the margin and the shadow row: the menu spans 20 to 65, so the items end
    // at 60, which is 24 + 3 * 12.
    EXPECT_EQ(menu->itemsArea().bottom, r.bottom - 4 - 1);
}

TEST_F(PopupMenuTest, PlacementAtTheEdgesOfTheForm)
{
    // Unless a width is fixed, the menu measures 39 x 45. At 190, 90 it would end at 229, 135, so
    // it moves to 200 - 39 = 161 and 100 - 45 = 55. A fixed width of -1 means the measured one.
    fill(*menu, 3);
    struct Case {
        int x, y, fixedWidth;
        uia::Rect expected;
    } cases[] = {
        {190, 90, -1, {161, 55, 200, 100}}, // moved left and up
        {-20, -5, -1, {0, 0, 39, 45}}, // moved right and down
        {50, 10, 300, {0, 10, 200, 55}}, // wider than the form: cut, at x = 0
    };
    for (const Case& c : cases) {
        menu->setFixedWidth(c.fixedWidth);
        menu->popup(c.x, c.y, nullptr, false, false);
        const uia::Rect r = menu->openRect();
        EXPECT_EQ(r.left, c.expected.left) << c.x;
        EXPECT_EQ(r.top, c.expected.top) << c.x;
        EXPECT_EQ(r.right, c.expected.right) << c.x;
        EXPECT_EQ(r.bottom, c.expected.bottom) << c.x;
        // Each case has to open from the closed state, otherwise a rectangle could be left over
        // from the case before.
        vgl::PopupMenu::closeAll();
    }
}

TEST_F(PopupMenuTest, AMenuTallerThanTheFormScrolls)
{
    // 20 rows of 12 plus 9 need 249 pixels and the form has 100, so the height is cut and the top
    // moves from 10 to 0.
    fill(*menu, 20);
    menu->popup(10, 10, nullptr, false, true);
    EXPECT_TRUE(menu->hasScrollBar());
    EXPECT_EQ(menu->openRect().top, 0);
    EXPECT_EQ(menu->openRect().height(), 100);
    const int plain = 36 + 2 * 4 + 1; // "Item10": 36 pixels
    // The bar adds its own 12 and a gap of 4 to the plain width: 45 + 16 = 61.
    EXPECT_EQ(menu->openRect().width(), plain + 12 + 4);
    EXPECT_EQ(menu->itemsArea().right, menu->openRect().right - 4 - 12 - 4);
    vgl::PopupMenu::closeAll();
    // A maximum height as well: the bar and its border are counted once.
    menu->setMaximumHeight(60);
    menu->popup(10, 10, nullptr, false, true);
    EXPECT_EQ(menu->openRect().height(), 60);
    EXPECT_EQ(menu->openRect().width(), plain + 12 + 4);

    // One notch scrolls one row; Ctrl scrolls the width of the items area; never past the ends.
    mouse(uia::EvMouseWheel, 20, 20, 0, -120);
    // Scrolling down makes the offset negative; one notch of -120 is one row of 12.
    EXPECT_EQ(menu->scrollY(), -12);
    mouse(uia::EvMouseWheel, 20, 20, 0, 120, static_cast<int>(uia::KeyCtrl));
    // Ctrl would move much further than the 12 pixels left, so this also checks the limit at the
    // top.
    EXPECT_EQ(menu->scrollY(), 0);
    mouse(uia::EvMouseWheel, 20, 20, 0, -120 * 100);
    // The items area is 60 - 9 = 51 high, so the lowest offset is -(240 - 51) = -189. The hundred
    // notches ask for -1200 and stop there.
    const int view = menu->itemsArea().height();
    EXPECT_EQ(menu->scrollY(), -(20 * 12 - view));

    // Dragging the thumb up by d pixels scrolls by d / (visible fraction).
    const uia::Rect thumb = menu->thumbRect();
    ASSERT_FALSE(thumb.isEmpty());
    const int start = menu->scrollY();
    // The press is one pixel below the thumb's top and the move ends nine above it, which makes a
    // drag of 10 pixels up.
    mouse(uia::EvMouseButton, thumb.left + 1, thumb.top + 1, 1);
    mouse(uia::EvMouseMove, thumb.left + 1, thumb.top - 9);
    const float fraction = static_cast<float>(view) / 240.0f;
    // The visible fraction is 51 / 240 = 0.2125, so 10 pixels scroll by about 47.06. The sum is
    // about -141.94 and the cast cuts towards zero, giving -141; rounding to nearest would give
    // -142.
    EXPECT_EQ(menu->scrollY(), static_cast<int>(static_cast<float>(start) + 10.0f / fraction));
    mouse(uia::EvMouseButton, thumb.left + 1, thumb.top - 9, 2);
    EXPECT_TRUE(menu->isOpen()); // the end of a thumb drag chooses nothing
    EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(PopupMenuTest, SubMenusOpenOnHoverAndAChoiceGivesThePath)
{
    menu->addItemWithText("Volume", nullptr, 0);
    menu->addItemWithText("Filter", nullptr, 1);
    auto* sub = new vgl::PopupMenu;
    // The ids 10 and 11 differ from the indices 0 and 1, so the code checked after the choice can
    // only be the index.
    sub->addItemWithText("Wave", nullptr, 10);
    sub->addItemWithText("Noise", nullptr, 11);
    ASSERT_TRUE(menu->setSubMenu(1, sub));
    // The sub-menu is never added to the form; it is reached through its parent, and root() leads
    // back to the top menu.
    EXPECT_EQ(sub->root(), menu);
    menu->popup(10, 10, nullptr, false, true);

    mouse(uia::EvMouseMove, 20, rowY(*menu, 1));
    ASSERT_TRUE(sub->isOpen());
    // The sub-menu stands one pixel beyond the parent's right edge, and its outer top lines up
    // with the top of row 1. Its own first row therefore lies lower by the margin.
    EXPECT_EQ(sub->openRect().left, menu->openRect().right + 1);
    EXPECT_EQ(sub->openRect().top, menu->itemsArea().top + 12);
    mouse(uia::EvMouseMove, 20, rowY(*menu, 0));
    // Hovering a row without a sub-menu closes the open one, so the next move onto row 1 has to
    // open it again.
    EXPECT_FALSE(sub->isOpen());
    mouse(uia::EvMouseMove, 20, rowY(*menu, 1));
    ASSERT_TRUE(sub->isOpen());
    // A press on the item with the sub-menu chooses nothing.
    mouse(uia::EvMouseButton, 20, rowY(*menu, 1), 1);
    EXPECT_TRUE(recorder.seen.empty());

    mouse(uia::EvMouseMove, sub->itemsArea().left + 2, rowY(*sub, 0));
    mouse(uia::EvMouseButton, sub->itemsArea().left + 2, rowY(*sub, 0), 1);
    EXPECT_FALSE(menu->isOpen());
    EXPECT_FALSE(sub->isOpen());
    EXPECT_EQ(vgl::PopupMenu::openMenu(), nullptr);
    // The recorder listens to the top menu only, so a choice in a sub-menu is reported through the
    // root. The menu field names the sub-menu, and the index counts within that menu.
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0].message, vgl::MsgValueChanged);
    EXPECT_EQ(recorder.seen[0].code, 0);
    EXPECT_EQ(recorder.seen[0].menu, sub);
    EXPECT_EQ(recorder.seen[1].message, vgl::MsgPointerFinished);
    EXPECT_EQ(recorder.seen[1].code, uia::EvMouseButton);
    EXPECT_EQ(menu->selectedMenu(), sub);
    std::string path;
    ASSERT_TRUE(menu->selectedPath(path));
    // Every level adds a backslash and the item's text, starting with the top-level item that
    // leads to the sub-menu.
    EXPECT_EQ(path, "\\Filter\\Wave");

    // A later choice in the top menu clears the sub-menu's selection.
    menu->popup(10, 10, nullptr, false, true);
    mouse(uia::EvMouseButton, 20, rowY(*menu, 0), 1);
    // -1 means no selection. Were the sub-menu's old index kept, selectedPath could still follow
    // it down to Wave.
    EXPECT_EQ(sub->selectedIndex(), -1);
    ASSERT_TRUE(menu->selectedPath(path));
    EXPECT_EQ(path, "\\Volume");
}

TEST_F(PopupMenuTest, ChoosingAToggleFlipsItsCheckThen100001Then100101)
{
    fill(*menu, 3);
    // The separator takes index 3 and a full row of 12, so rowY finds it like any other item.
    menu->addSeparator();
    // 0 is an item without a check; 1 and 2 are the two states that a choice switches between. A
    // single checkable item is enough to reserve the column of 8.
    menu->setItemCheck(2, 1);
    EXPECT_EQ(menu->checkColumn(), 8);
    // An index past the end is refused on writing and reads as 0; the list does not grow.
    EXPECT_FALSE(menu->setItemCheck(9, 1));
    EXPECT_EQ(menu->itemCheck(9), 0);
    menu->popup(10, 10, nullptr, false, true);
    mouse(uia::EvMouseButton, 20, rowY(*menu, 3), 1); // the separator
    EXPECT_TRUE(menu->isOpen());
    mouse(uia::EvMouseButton, 20, rowY(*menu, 2), 1);
    EXPECT_EQ(menu->itemCheck(2), 2);
    // Exactly two messages also show that the earlier press on the separator sent none.
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0].message, vgl::MsgValueChanged);
    EXPECT_EQ(recorder.seen[0].code, 2);
    EXPECT_EQ(recorder.seen[1].message, vgl::MsgPointerFinished);
    menu->popup(10, 10, nullptr, false, true);
    // No pointer move has happened since popup, so the highlight comes from the stored selection.
    EXPECT_EQ(menu->hoverIndex(), 2); // the last choice is highlighted again
    mouse(uia::EvMouseButton, 20, rowY(*menu, 2), 1);
    EXPECT_EQ(menu->itemCheck(2), 1);
}

TEST_F(PopupMenuTest, APressOutsideOrCaptureLossClosesWithOnly100101)
{
    fill(*menu, 3);
    menu->popup(10, 10, nullptr, false, true);
    // The menu covers 10 to 49 across and 10 to 55 down, so this point is outside it but still on
    // the form.
    mouse(uia::EvMouseButton, 150, 90, 1);
    EXPECT_FALSE(menu->isOpen());
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].message, vgl::MsgPointerFinished);
    EXPECT_EQ(recorder.seen[0].code, uia::EvMouseButton);
    EXPECT_EQ(form.captureControl(), nullptr);

    // Without this the size below would also count the message from the first closing.
    recorder.seen.clear();
    menu->popup(10, 10, nullptr, false, true);
    // The event goes straight to the menu with no data. The closing message then carries the code
    // of whichever event caused it, so a listener can tell the two ways apart.
    menu->handleEvent(vgl::EvCaptureCancelled, nullptr);
    EXPECT_FALSE(menu->isOpen());
    EXPECT_EQ(vgl::PopupMenu::openMenu(), nullptr);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].code, vgl::EvCaptureCancelled);
}

TEST_F(PopupMenuTest, PaintingBodyShadowRowsSeparatorAndCheck)
{
    fill(*menu, 3);
    menu->addSeparator();
    menu->setItemCheck(0, 1);
    menu->popup(10, 10, nullptr, false, true);
    // Without a font: rows of 12, labels of 30 plus the check column of 8.
    ASSERT_EQ(menu->openRect().right, 10 + 38 + 9);
    ASSERT_EQ(menu->openRect().bottom, 10 + 48 + 9);
    mouse(uia::EvMouseMove, 30, rowY(*menu, 1));
    ASSERT_EQ(menu->hoverIndex(), 1);
    uia::Picture p;
    p.resize(100, 100, true);
    const std::uint32_t black = 0xFF000000u, back = 0xFFB0B0B0u, light = 0xFFFFFFFFu, shadow = 0xFF0F0F0Fu,
                        line = 0xFFF0F0F0u;
    // The picture starts black, so a black sample means that the menu left the pixel alone.
    p.fillRect(0, 0, 100, 100, black);
    menu->paint(p);
    struct Case {
        int x, y;
        std::uint32_t colour;
        // Rows start at 14: row 1 covers 26 to 37 and the separator's row 50 to 61, with its line
        // at 56. Column 11 lies in the left margin, which the highlight of row 1 does not reach.
        const char* what;
    } cases[] = {
        {10, 10, black, "the rounded corner"},
        {11, 10, back, "the top row"},
        {11, 30, back, "the left margin"},
        {30, 20, back, "row 0"},
        {30, 30, light, "the hovered row 1"},
        {30, 14 + 36 + 6, line, "the separator"},
        {56, 11, black, "no shadow on the first row"},
        {56, 30, shadow, "the right shadow"},
        {20, 66, shadow, "the bottom shadow"},
        {11, 66, black, "the bottom shadow starts further right"},
        {16, 18, line, "the check mark's middle line"},
        {16, 17, back, "above the check mark"},
        {58, 30, black, "outside"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p.pixel(c.x, c.y), c.colour) << c.what;
}

TEST_F(PopupMenuTest, RecordsHoldTextItemsAndSeparators)
{
    vgl::PopupMenu a;
    a.addItemWithText("One", "1", 7);
    a.addSeparator();
    a.addItemWithText("Two", nullptr, 9);
    // The check is set only to show that it is not stored: item 0 reads back as 0.
    a.setItemCheck(0, 1);
    const auto bytes = writeBytes([&](StreamReader& out) { EXPECT_TRUE(a.write(out)); });
    MemoryReader in;
    in.open(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    vgl::PopupMenu b;
    ASSERT_TRUE(b.read(in));
    ASSERT_EQ(b.count(), 3);
    EXPECT_EQ(b.item(0).text, "One");
    EXPECT_EQ(b.item(0).buttonText, "One"); // not stored: a copy of the text
    EXPECT_EQ(b.item(0).id, 7);
    EXPECT_EQ(b.item(0).check, 0);
    EXPECT_TRUE(b.item(1).separator);
    EXPECT_EQ(b.item(2).id, 9);

    // A count larger than the record stops at the end of the stream.
    Bytes damaged;
    // The stream holds one whole item although the count promises far more. Reading keeps that
    // item, runs out of data on the second and returns false, so a failed read can leave a partly
    // filled menu.
    damaged.record6(0, 0, 0, 0, 7).u32(1).u32(0xFFFFFFFFu).u8(0).str("A").u32(0);
    MemoryReader bad;
    bad.open(damaged.data.data(), static_cast<std::uint32_t>(damaged.data.size()));
    vgl::PopupMenu c;
    EXPECT_FALSE(c.read(bad));
    EXPECT_EQ(c.count(), 1);
}

namespace {

// The opening flag starts as true, so a false afterwards proves that the handler ran and found the
// menu still closed.
struct ButtonRecorder : vgl::ControlListener {
    std::vector<int> messages;
    std::vector<std::uint32_t> states;
    bool menuOpenAtOpening = true;
    bool handle(int, int message, void* data) override
    {
        messages.push_back(message);
        // A ButtonMenu sends other data with this message than a PopupMenu does, a
        // ButtonMenuOpening, so the two recorders cannot share their casts.
        if (message == vgl::MsgPointerFinished)
            menuOpenAtOpening = static_cast<vgl::ButtonMenuOpening*>(data)->menu->isOpen();
        if (message == vgl::MsgValueChanged)
            states.push_back(static_cast<vgl::ButtonMenuChoice*>(data)->switchState);
        return false;
    }
};

// Events go through a FormWindow, because the open menu is a guest in the window's overlay and not
// a control of the button's form.
class ButtonMenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The placement is a static setting, so TearDown has to put 0 back for the tests that
        // follow.
        vgl::ButtonMenu::setPopupPlacement(1);
        auto* f = new vgl::Form;
        f->setSize({200, 120});
        form = f;
        // The window takes over the form, which is why the fixture keeps a plain pointer and
        // deletes nothing.
        window.setOwnsForms(true);
        window.appendForm(f, true);
        f->loadBackground();
        button = new vgl::ButtonMenu;
        button->setId(7);
        button->setBounds({20, 10, 80, 30});
        button->setDown(true);
        // The bracketed button text differs from the row text, so the tests can tell which of the
        // two became the caption. The id is the count before the item is added, 0 to 4.
        for (const char* text : {"Sine", "Saw", "Square", "Noise", "Off"})
            button->menu().addItemWithText(
                text, (std::string("[") + text + "]").c_str(), button->menu().count());
        f->addControl(button);
        button->addListener(&recorder);
    }
    void TearDown() override
    {
        vgl::PopupMenu::closeAll();
        vgl::ButtonMenu::setPopupPlacement(0);
    }
    void mouse(int code, int x, int y, int action = 0, int buttonNo = 1)
    {
        uia::MouseEvent e{x, y, 0, buttonNo, action};
        window.handleEvent(code, &e);
    }
    int rowY(int i) const
    {
        // No scroll offset is needed: five rows make 69 pixels, and from 30 down they fit in the
        // form's 120.
        const vgl::PopupMenu& m = button->menu();
        return m.itemsArea().top + i * m.rowHeight() + 5;
    }

    vgl::FormWindow window;
    vgl::Form* form = nullptr;
    vgl::ButtonMenu* button = nullptr;
    ButtonRecorder recorder;
};

} // namespace

TEST_F(ButtonMenuTest, APressOpensTheMenuBelowAfterTelling100101)
{
    mouse(uia::EvMouseButton, 30, 20, 1);
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_EQ(recorder.messages[0], vgl::MsgPointerFinished);
    EXPECT_FALSE(recorder.menuOpenAtOpening);
    ASSERT_TRUE(button->menu().isOpen());
    EXPECT_TRUE(button->menu().isRaised());
    // The button spans 20 to 80 and 10 to 30, so the menu shares its left edge and starts at its
    // bottom edge.
    EXPECT_EQ(button->menu().openRect().left, 20);
    EXPECT_EQ(button->menu().openRect().top, 30);
}

TEST_F(ButtonMenuTest, ChoosingItemThreeSetsStateCaptionAndReleases)
{
    mouse(uia::EvMouseButton, 30, 20, 1);
    mouse(uia::EvMouseButton, 30, 20, 2); // the menu takes the capture
    EXPECT_TRUE(button->menu().isOpen());
    mouse(uia::EvMouseMove, 30, rowY(3));
    mouse(uia::EvMouseButton, 30, rowY(3), 1);
    EXPECT_FALSE(button->menu().isOpen());
    // The state is the index of the chosen item, and the caption is that item's button text.
    EXPECT_EQ(button->switchState(), 3u);
    EXPECT_EQ(button->style().text(), "[Noise]");
    EXPECT_EQ(recorder.states, std::vector<std::uint32_t>{3});
    EXPECT_EQ(form->captureControl(), nullptr);
    // Closing has to take the menu out of the overlay as well as give up the capture.
    EXPECT_EQ(window.overlay().controls().size(), 0u);

    // A press outside closes without a choice: state and caption stay.
    recorder.states.clear();
    mouse(uia::EvMouseButton, 30, 20, 1);
    mouse(uia::EvMouseButton, 30, 20, 2);
    // The menu ends at column 65 and row 99, so this point is outside both it and the button.
    mouse(uia::EvMouseButton, 190, 110, 1);
    EXPECT_FALSE(button->menu().isOpen());
    EXPECT_EQ(button->switchState(), 3u);
    EXPECT_EQ(button->style().text(), "[Noise]");
    EXPECT_TRUE(recorder.states.empty());
}

TEST_F(ButtonMenuTest, EscClosesAndSetSelectedItemIsSilent)
{
    mouse(uia::EvMouseButton, 30, 20, 1);
    ASSERT_TRUE(button->menu().isOpen());
    uia::KeyEvent esc{1, -1, true};
    // The key goes to the button itself, which closes its menu and reports the event as handled.
    EXPECT_TRUE(button->handleEvent(uia::EvKeyDown, &esc));
    EXPECT_FALSE(button->menu().isOpen());
    EXPECT_EQ(vgl::PopupMenu::openMenu(), nullptr);

    // Opening the menu has already sent a message, which must not count against the silent call
    // below.
    recorder.messages.clear();
    button->setSelectedItem(2);
    EXPECT_EQ(button->switchState(), 2u);
    EXPECT_EQ(button->style().text(), "[Square]");
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(ButtonMenuTest, RecordsKeepTheMenuAndAVersionOneRecordShowsTheSelection)
{
    // False is not the default, so finding it in the copy proves that it was stored.
    button->setShowSelection(false);
    const auto bytes = writeBytes([&](StreamReader& out) { EXPECT_TRUE(button->write(out)); });
    MemoryReader in;
    in.open(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    vgl::ButtonMenu copy;
    ASSERT_TRUE(copy.read(in));
    EXPECT_FALSE(copy.showSelection());
    ASSERT_EQ(copy.menu().count(), 5);
    EXPECT_EQ(copy.menu().item(4).text, "Off");

    // A version 1 record put together by hand: the switch part, the number 1 and the menu, with no
    // field for showing the selection.
    const auto v1 = writeBytes([&](StreamReader& out) {
        vgl::Switch plain;
        plain.write(out);
        out.writeU32(1);
        button->menu().write(out);
    });
    MemoryReader in1;
    in1.open(v1.data(), static_cast<std::uint32_t>(v1.size()));
    vgl::ButtonMenu old;
    old.setShowSelection(false);
    ASSERT_TRUE(old.read(in1));
    EXPECT_FALSE(old.showSelection()); // version 1 leaves the field as it was
    // A new object shows the selection by default, and the older record leaves that untouched. It
    // needs its own reader because the first one has used up its stream.
    vgl::ButtonMenu fresh;
    MemoryReader in1b;
    in1b.open(v1.data(), static_cast<std::uint32_t>(v1.size()));
    ASSERT_TRUE(fresh.read(in1b));
    EXPECT_TRUE(fresh.showSelection());
    EXPECT_EQ(fresh.menu().count(), 5);
}
