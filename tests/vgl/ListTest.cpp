// List: shortened cell texts, sorting (against a bubble-sort reference),
// selection by click, Shift, Ctrl and rubber band, activation, in-place
// editing, the row hit test against the cell layout, and records.
#include "vgl/List.h"
#include "ScrollingTestSupport.h"
#include "VglTestSupport.h"
#include "uia/Picture.h"
#include "vgl/BitmapFont.h"
#include "vgl/TextEdit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace vgltest;

namespace {

// Keeps the text each cell is painted with, which is the text after shortening, then paints as
// usual.
class RecordingList : public vgl::List {
public:
    void drawCell(uia::Picture& picture, int row, int column, const uia::Rect& cell, const char* text,
        bool highlighted) override
    {
        drawn.push_back(text);
        vgl::List::drawCell(picture, row, column, cell, text, highlighted);
    }
    std::vector<std::string> drawn;
};

class ListTest : public ScrollingFixture {
protected:
    // Adds a list with the given number of rows, texts "row0", "row1" and so on in column 0.
    // Column 1 has width 0, which is why the tests use columns 0, 2 and 3. Mode 0 selects nothing,
    // 1 is the default, and 2 allows several rows.
    RecordingList* add(int rowCount, int mode = 1)
    {
        auto* l = new RecordingList;
        l->setId(3);
        l->setBounds({0, 0, 300, 200});
        l->rowStyle.setFontId(1001);
        l->headerStyle.setFontId(1001);
        l->selectionMode = mode;
        l->columnWidth[0] = 60;
        l->columnWidth[1] = 0;
        l->columnWidth[2] = 50;
        l->columnWidth[3] = 40;
        form.addControl(l);
        for (int i = 0; i < rowCount; ++i) {
            const int r = l->addRow();
            l->setCell(r, 0, ("row" + std::to_string(i)).c_str(), nullptr);
        }
        // Copies the row and column out of the event while it is being delivered; the tests read
        // them later as the entry's a and b.
        log.decode = [](int id, int message, void* data) {
            const auto* e = static_cast<vgl::ListItemEvent*>(data);
            return MessageLog::Entry{id, message, e->row, e->column, e->source.code};
        };
        // Attached after the rows are filled in, so the log holds what the test itself causes.
        l->addListener(&log);
        return l;
    }
    // A point inside the first column of a row.
    static int rowY(const vgl::List& l, int row) { return l.cellRect(row, 0).top + 1; }
    // Row indexes in ascending order, whatever order the rows were selected in.
    std::vector<int> selected(const vgl::List& l) const
    {
        std::vector<int> out;
        for (int i = 0; i < l.rowCount(); ++i)
            if (l.row(i)->selected)
                out.push_back(i);
        return out;
    }
    MessageLog log;
};

TEST_F(ListTest, TextsWiderThanTheirColumnEndInATilde)
{
    RecordingList* l = add(1);
    const vgl::BitmapFont* font = l->rowStyle.font();
    ASSERT_NE(font, nullptr);
    // The exact width of the shortened text, so one pixel less must cost another letter.
    const int room = font->textWidth("abc~", -1);
    EXPECT_EQ(vgl::List::fitText(*font, "abcdef", room), "abc~");
    EXPECT_EQ(vgl::List::fitText(*font, "abcdef", room - 1), "ab~");
    // One pixel is too narrow for any letter; the tilde is kept as the shortest result.
    EXPECT_EQ(vgl::List::fitText(*font, "abcdef", 1), "~");
    EXPECT_EQ(vgl::List::fitText(*font, "abc", room), "abc");
    // Through painting: the column's room is its width.
    l->columnWidth[0] = room;
    l->setCell(0, 0, "abcdef", nullptr);
    uia::Picture picture;
    ASSERT_TRUE(picture.resize(600, 400, true));
    l->paint(picture);
    ASSERT_FALSE(l->drawn.empty());
    // The first cell drawn is row 0, column 0.
    EXPECT_EQ(l->drawn.front(), "abc~");
}

// The reference: repeated passes over adjacent pairs until nothing moves.
void bubbleSort(std::vector<std::pair<std::string, int>>& rows, int direction)
{
    // Only a result strictly above 0 swaps, so equal texts keep their order in both directions;
    // multiplying by -1 leaves a tie at 0. Writing i + 1 < size() avoids the unsigned underflow
    // that size() - 1 would give for no rows.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (std::size_t i = 0; i + 1 < rows.size(); ++i)
            if (rows[i].first.compare(rows[i + 1].first) * direction > 0) {
                std::swap(rows[i], rows[i + 1]);
                swapped = true;
            }
    }
}

TEST_F(ListTest, SortingMatchesTheStableReferenceAndASecondSortReverses)
{
    RecordingList* l = add(0);
    // A fixed seed gives the same rows on each run.
    std::mt19937 random(31);
    std::vector<std::pair<std::string, int>> reference;
    for (int i = 0; i < 400; ++i) {
        // Few distinct texts: many ties, mixed case, prefixes and bytes above 127.
        static const char* texts[] = {"a", "ab", "B", "b", "", "\xe9t\xe9", "abc", "A"};
        const std::string t = texts[random() % 8];
        const int r = l->addRow();
        l->setCell(r, 2, t.c_str(), nullptr);
        // The running number tells rows with equal texts apart, so the comparison below also
        // checks the order of ties.
        l->setCell(r, 3, std::to_string(i).c_str(), nullptr);
        reference.emplace_back(t, i);
    }
    // Neither side is reset between rounds: each sort starts from the order the last one left, and
    // ties carry over in the same way in both.
    for (int direction : {1, -1, 1}) {
        l->columnSortDirection[2] = direction;
        l->sortByColumn(2);
        bubbleSort(reference, direction);
        for (int i = 0; i < l->rowCount(); ++i) {
            ASSERT_EQ(l->row(i)->text[2], reference[static_cast<std::size_t>(i)].first) << i;
            ASSERT_EQ(l->row(i)->text[3], std::to_string(reference[static_cast<std::size_t>(i)].second)) << i;
        }
    }
    // Sort keys win when both rows have one.
    l->clear();
    for (const char* key : {"2", "1", "3"}) {
        const int r = l->addRow();
        // The texts are all equal, so the order can come from the keys alone.
        l->setCell(r, 0, "same", key);
    }
    l->columnSortDirection[0] = 1;
    l->sortByColumn(0);
    EXPECT_EQ(l->row(0)->sortKey[0], "1");
    EXPECT_EQ(l->row(2)->sortKey[0], "3");
}

TEST_F(ListTest, TitleClicksSortAndReverseKeepingTiesInOrder)
{
    RecordingList* l = add(0);
    const char* texts[] = {"b", "a", "b", "a"};
    for (int i = 0; i < 4; ++i) {
        const int r = l->addRow();
        l->setCell(r, 2, texts[i], nullptr);
        l->setCell(r, 3, std::to_string(i).c_str(), nullptr);
    }
    const uia::Rect title = l->cellRect(0, 2);
    // The title row lies at the top of the client area, above row 0, so only the x position is
    // taken from the cell.
    const int hx = title.left + 5, hy = l->clientRect.top + 2;
    const auto order = [&] {
        std::string s;
        for (int i = 0; i < 4; ++i)
            s += l->row(i)->text[3];
        return s;
    };
    ASSERT_TRUE(press(hx, hy));
    release(hx, hy);
    // The rows start as b0 a1 b2 a3. Descending puts both b first, in their old order: b0 b2 a1
    // a3.
    EXPECT_EQ(order(), "0213"); // descending first (the direction flips before sorting)
    ASSERT_TRUE(press(hx, hy));
    release(hx, hy);
    // Ascending gives a1 a3 b0 b2. Merely turning the list round would have given 3120.
    EXPECT_EQ(order(), "1302"); // reversed, equal texts still in their first order
    std::vector<int> sorts;
    for (const auto& e : log.entries)
        if (e.message == vgl::ListSorted)
            sorts.push_back(e.b);
    // One message per click, carrying the sorted column.
    EXPECT_EQ(sorts, (std::vector<int>{2, 2}));
}

TEST_F(ListTest, RowHitTestFollowsTheCellLayout)
{
    RecordingList* l = add(3);
    l->columnWidth[4] = 30;
    l->layout();
    // Column 1 is left out because its width is 0 and no point lies in it.
    for (int column : {0, 2, 3, 4}) {
        const uia::Rect cell = l->cellRect(1, column);
        // The right edge is exclusive, so it is not tested as part of the cell.
        for (int x = cell.left; x < cell.right; ++x) {
            const vgl::List::Hit hit = l->hitTest(x, cell.top + 1);
            ASSERT_EQ(hit.row, 1) << column << " " << x;
            ASSERT_EQ(hit.column, column) << x;
        }
    }
    // Beyond the last column: no row.
    const uia::Rect last = l->cellRect(1, 4);
    // Adding the spacing skips the gap behind the last column, so the point is clearly past the
    // cells.
    EXPECT_EQ(l->hitTest(last.right + l->columnSpacing, last.top + 1).row, -1);
}

TEST_F(ListTest, ShiftRangesStartAtTheAnchorOrAtTheClickedRow)
{
    RecordingList* l = add(8, 2);
    // -1 means that no row has been clicked yet, so the first Shift press has no start and takes
    // row 3 for both ends.
    ASSERT_EQ(l->anchorRow, -1);
    ASSERT_TRUE(press(10, rowY(*l, 3), kShift));
    release(10, rowY(*l, 3), kShift);
    EXPECT_EQ(selected(*l), (std::vector<int>{3}));
    EXPECT_EQ(l->anchorRow, 3);
    ASSERT_TRUE(press(10, rowY(*l, 6), kShift));
    release(10, rowY(*l, 6), kShift);
    EXPECT_EQ(selected(*l), (std::vector<int>{3, 4, 5, 6}));
    // The anchor moves to the row just clicked, so another Shift click would start at 6, not at 3.
    EXPECT_EQ(l->anchorRow, 6);
    ASSERT_TRUE(press(10, rowY(*l, 4), kCtrl));
    // Ctrl toggles the one row: 4 was selected and drops out, the others stay.
    EXPECT_EQ(selected(*l), (std::vector<int>{3, 5, 6}));
    // A plain click replaces the selection.
    ASSERT_TRUE(press(10, rowY(*l, 0)));
    release(10, rowY(*l, 0));
    EXPECT_EQ(selected(*l), (std::vector<int>{0}));
    // The order count starts again at 1 when the selection is replaced.
    EXPECT_EQ(l->row(0)->selectionOrder, 1);
}

TEST_F(ListTest, RubberBandReplacesTheSelectionOrAddsToItWithShift)
{
    RecordingList* l = add(4, 2);
    for (int r : {0, 1})
        l->setCell(r, 0, "x", nullptr); // short texts leave room right of them
    const int x = l->cellRect(0, 3).right + 20; // right of every column: no row
    // Presses beside the columns, where no row is hit and a band can start, then drags left into
    // column 0 so the band crosses the cells of all rows between the two heights.
    const auto band = [&](int from, int to, std::int32_t modifiers) {
        ASSERT_TRUE(press(x, rowY(*l, from), modifiers));
        ASSERT_TRUE(l->rubberBandActive);
        move(l->cellRect(0, 0).left + 2, rowY(*l, to), modifiers);
        release(l->cellRect(0, 0).left + 2, rowY(*l, to), modifiers);
        EXPECT_FALSE(l->rubberBandActive);
    };
    band(2, 3, 0);
    EXPECT_EQ(selected(*l), (std::vector<int>{2, 3}));
    // A band that stays within row 0 selects that row; with Shift, rows 2 and 3 remain from the
    // band before.
    band(0, 0, kShift);
    EXPECT_EQ(selected(*l), (std::vector<int>{0, 2, 3}));
    band(1, 1, 0);
    EXPECT_EQ(selected(*l), (std::vector<int>{1}));
    // The list must give the pointer back after the last release, or later events would still go
    // to it.
    EXPECT_EQ(form.captureControl(), nullptr);
}

TEST_F(ListTest, WithoutSelectionEveryPressActivatesTheRow)
{
    RecordingList* l = add(3, 0);
    // Row 2 is pressed twice to show that a repeated press on the same row activates it again.
    for (int r : {0, 2, 2}) {
        ASSERT_TRUE(press(10, rowY(*l, r)));
        release(10, rowY(*l, r));
    }
    EXPECT_TRUE(selected(*l).empty());
    std::vector<int> activated;
    for (const auto& e : log.entries)
        if (e.message == vgl::ListRowActivated)
            activated.push_back(e.a);
    EXPECT_EQ(activated, (std::vector<int>{0, 2, 2}));
}

TEST_F(ListTest, ADragStartsOnlyWhenTheHeldButtonMovesAway)
{
    RecordingList* l = add(3);
    l->dragEnabled = true;
    const int y = rowY(*l, 1);
    const auto drags = [&] {
        int n = 0;
        for (const auto& e : log.entries)
            n += e.message == vgl::ListDragStart ? 1 : 0;
        return n;
    };
    // A click, then the pointer passes over the list: no drag.
    ASSERT_TRUE(press(10, y));
    release(10, y);
    // No button is held here, so even 30 pixels must not start a drag from the earlier press.
    move(40, y + 30);
    EXPECT_EQ(drags(), 0);
    // Held, a jitter of a few pixels is still a click; further away it drags.
    ASSERT_TRUE(press(10, y));
    // 3 across and 4 up is still within the tolerance; the next move, 5 across from the press, is
    // beyond it.
    move(13, y - 4);
    EXPECT_EQ(drags(), 0);
    move(15, y);
    EXPECT_EQ(drags(), 1);
    // Starting the drag leaves the pressed row selected.
    EXPECT_EQ(selected(*l), (std::vector<int>{1}));
}

TEST_F(ListTest, AnInPlaceEditCommitStoresTheCell)
{
    RecordingList* l = add(3);
    l->columnEditable[2] = 1;
    l->setCell(1, 2, "old", nullptr);
    const uia::Rect cell = l->cellRect(1, 2);
    // The first click selects the row; the double click that follows opens the editor on the cell
    // under the pointer.
    ASSERT_TRUE(press(cell.left + 2, cell.top + 1));
    release(cell.left + 2, cell.top + 1);
    ASSERT_EQ(selected(*l), (std::vector<int>{1}));
    ASSERT_TRUE(doubleClick(cell.left + 2, cell.top + 1));
    ASSERT_EQ(l->editRow, 1);
    ASSERT_EQ(l->editColumn, 2);
    vgl::TextEdit* editor = l->editorControl();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->text(), "old");
    // Typing replaces the old text, as the stored cell shows: "new", not "oldnew".
    type(*editor, "new");
    // Key 13 stores the text at once, while the editor stays open until the list handles its next
    // event.
    EXPECT_TRUE(key(*editor, 13));
    EXPECT_EQ(l->row(1)->text[2], "new");
    // The next event ends the edit and says so.
    move(5, 5);
    EXPECT_FALSE(editor->isVisible());
    EXPECT_EQ(l->editRow, -1);
    EXPECT_EQ(log.messages().back(), vgl::ListEditEnded);
    // A press elsewhere while typing keeps what was typed.
    ASSERT_TRUE(l->beginEdit(0, 2));
    type(*editor, "typed");
    // The press lands on another row, and the list must store the pending text before it closes
    // the editor.
    ASSERT_TRUE(press(10, rowY(*l, 2)));
    EXPECT_EQ(l->row(0)->text[2], "typed");
    EXPECT_FALSE(editor->isVisible());
}

TEST_F(ListTest, RecordsRoundTripAndOldVersionsKeepDefaults)
{
    vgl::List l;
    l.setBounds({1, 2, 100, 80});
    // The values differ from a new list's where the test shows those (mode 1, spacing 3), so a
    // field that was not restored would be noticed.
    l.selectionMode = 2;
    l.columnSpacing = 5;
    l.iconGap = 4;
    l.gridLines = true;
    l.sortable = false;
    l.highlightBehind = true;
    l.iconPictureId2 = 77;
    const auto bytes = writeBytes([&](StreamReader& out) { EXPECT_TRUE(l.write(out)); });
    MemoryReader in;
    in.open(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    vgl::List back;
    ASSERT_TRUE(back.read(in));
    EXPECT_EQ(back.selectionMode, 2);
    EXPECT_EQ(back.columnSpacing, 5);
    EXPECT_EQ(back.iconGap, 4);
    EXPECT_TRUE(back.gridLines);
    EXPECT_FALSE(back.sortable);
    EXPECT_TRUE(back.highlightBehind);
    EXPECT_EQ(back.iconPictureId2, 77u);

    // These records stop right after the version. Version 1 is accepted that way and version 10 is
    // not; in both cases the fields not read keep their starting values.
    for (std::uint32_t version : {1u, 10u}) {
        Bytes b;
        b.record6(0, 0, 50, 20).u32(version);
        MemoryReader r;
        r.open(b.data.data(), static_cast<std::uint32_t>(b.data.size()));
        vgl::List old;
        EXPECT_EQ(old.read(r), version == 1) << version;
        EXPECT_EQ(old.selectionMode, 1);
        EXPECT_EQ(old.columnSpacing, 3);
    }
}

} // namespace
