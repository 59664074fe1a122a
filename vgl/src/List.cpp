// List: geometry, painting, selection, sorting, editing, pointer and records.
#include "vgl/List.h"

#include "gp/ByteStream.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/Form.h"
#include "vgl/TextEdit.h"

#include <algorithm>
#include <cstdlib>

namespace vgl {

namespace {

// Lays out rows and columns from clientRect and the scroll offsets, draws them, and turns pointer
// input into selection, sorting, column resizing, drags and in-place editing. doEvent first
// settles an open editor, then lets the scroll base act, then hands mouse events to pointerMove
// and pointerButton. Those two share the rubber band, resize and pending drag state, which a press
// sets and a move, a release or a lost capture ends. Hit testing and drawing walk the columns
// separately, so a change of geometry has to be made in each walk. The list must be attached to a
// form before it has an editor.
constexpr std::size_t kWorkingBuffer = 1023;
/// How far (pixels, either way) the pointer moves from a press before the
/// press becomes a drag of the selected rows.
constexpr int kDragDistance = 4;

int frameWidthOf(const uia::Picture* p)
{
    // A missing picture counts as 0 wide, so callers need no null test of their own.
    return p != nullptr ? p->frameWidth() : 0;
}

int frameHeightOf(const uia::Picture* p)
{
    return p != nullptr ? p->frameHeight() : 0;
}

uia::Rect intersect(const uia::Rect& a, const uia::Rect& b)
{
    // If the two do not meet, the edges cross: 0 to 10 with 20 to 30 gives left 20 and right 10.
    // Callers have to test isEmpty.
    return uia::Rect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
        std::min(a.bottom, b.bottom)};
}

uia::Rect normalised(const uia::Rect& r)
{
    // A rubber band may be pulled up or left. From (50, 80) to (20, 30) it becomes 20, 30, 50, 80.
    return uia::Rect{std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
        std::max(r.top, r.bottom)};
}

// Byte-wise comparison with unsigned bytes; a prefix sorts first.
int compareBytes(const std::string& a, const std::string& b)
{
    return a.compare(b);
}

} // namespace

List::List()
{
    // A negative width marks a column that is not shown, so a new list shows none until widths are
    // set.
    columnWidth.fill(-1);
    columnMinWidth.fill(0);
    // A header click flips the direction before sorting, so the first click on a column sorts with
    // -1, descending.
    columnSortDirection.fill(1);
    columnEditable.fill(0);
}

List::~List() = default;

// ---- geometry ---------------------------------------------------------------

int List::iconHeight() const
{
    return std::max(frameHeightOf(iconPicture1), frameHeightOf(iconPicture2));
}

// Counts the loaded pictures and not the frames of a row, so text lines up in rows without icons
// too. Two pictures 16 wide with a gap of 2 give 36.
int List::iconsWidth() const
{
    int w = 0;
    if (iconPicture1 != nullptr)
        w += frameWidthOf(iconPicture1) + iconGap;
    if (iconPicture2 != nullptr)
        w += frameWidthOf(iconPicture2) + iconGap;
    return w;
}

int List::lineHeight() const
{
    // This is the distance from one row to the next and includes the gap. Text 14 high, icons 16
    // and a gap of 1 give 17, of which the cell itself takes 16.
    return std::max(rowStyle.preferredHeight(), iconHeight()) + rowGap;
}

int List::columnsWidth() const
{
    int w = 0;
    // The spacing follows each shown column, the last one included: widths 50 and 30 with spacing
    // 2 give 84.
    for (int c = 0; c < kListColumns; ++c)
        if (columnWidth[static_cast<std::size_t>(c)] >= 0)
            w += columnWidth[static_cast<std::size_t>(c)] + columnSpacing;
    return w;
}

void List::contentSize(int& width, int& height) const
{
    width = columnsWidth();
    // The header takes up one line of the same height as a row.
    const int count = static_cast<int>(rows.size()) + (headerHidden ? 0 : 1);
    height = count * lineHeight();
}

int List::editorId() const
{
    // Sets the top bit of the list's own id, so id 5 gives 0x80000005. detach finds the editor
    // again by this number.
    return static_cast<int>(static_cast<std::uint32_t>(id()) | 0x80000000u);
}

int List::rowsTop() const
{
    return clientRect.top + (headerHidden ? 0 : lineHeight());
}

uia::Rect List::cellRect(int rowIndex, int column) const
{
    if (column < 0 || column >= kListColumns)
        return uia::Rect{};
    // Scroll offsets are added, so a negative offset moves the content left or up.
    int left = clientRect.left + scrollX;
    for (int c = 0; c < column; ++c)
        if (columnWidth[static_cast<std::size_t>(c)] > 0)
            left += columnWidth[static_cast<std::size_t>(c)] + columnSpacing;
    const int h = lineHeight();
    // The row index is not checked. With rows starting at 17, scrollY -34 and a line height of 17,
    // row 3 has its top at 34.
    const int top = rowsTop() + scrollY + rowIndex * h;
    return uia::Rect{left, top, left + columnWidth[static_cast<std::size_t>(column)], top + h - rowGap};
}

List::Hit List::hitTest(int x, int y) const
{
    Hit hit;
    if (!rectHolds(clientRect, x, y))
        return hit;
    const int h = lineHeight();
    // The header does not scroll vertically, so it is tested before scrollY comes into play.
    if (!headerHidden && y < clientRect.top + h) {
        int cx = clientRect.left + scrollX;
        for (int c = 0; c < kListColumns; ++c) {
            const int w = columnWidth[static_cast<std::size_t>(c)];
            if (w < 0)
                continue;
            // The spacing to the right of a column belongs to that column.
            if (x >= cx && x < cx + w + columnSpacing) {
                hit.column = c;
                break;
            }
            cx += w + columnSpacing;
        }
        hit.inHeader = true;
        return hit;
    }
    const int rel = y - (rowsTop() + scrollY);
    // Tested before the division, because integer division rounds towards zero: -5 / 17 is 0 and
    // would hit the first row.
    if (rel < 0)
        return hit;
    const int index = rel / h;
    const int left = clientRect.left + scrollX;
    if (index >= static_cast<int>(rows.size()) || x < left || x >= left + columnsWidth())
        return hit;
    // Columns advance exactly as the cells are laid out (cellRect).
    int cx = left;
    for (int c = 0; c < kListColumns; ++c) {
        const int w = columnWidth[static_cast<std::size_t>(c)];
        if (w <= 0)
            continue;
        if (x >= cx && x < cx + w + columnSpacing) {
            hit.column = c;
            break;
        }
        cx += w + columnSpacing;
    }
    if (hit.column < 0)
        return hit;
    // The row is set once a column has been found, so a hit with a valid row also has a valid
    // column. pointerButton relies on this when it indexes columnEditable.
    hit.row = index;
    // The icon zone spans both pictures and their gaps, whether or not this row shows a frame
    // there.
    hit.onIcon = columnWidth[0] > 0 && x >= left && x < left + iconsWidth();
    return hit;
}

int List::borderAt(int x, int y) const
{
    if (headerHidden || !rectHolds(clientRect, x, y) || y >= clientRect.top + lineHeight())
        return -1;
    int cx = clientRect.left + scrollX;
    for (int c = 0; c < kListColumns; ++c) {
        const int w = columnWidth[static_cast<std::size_t>(c)];
        if (w < 0)
            continue;
        // The grip is one pixel wider than the spacing on either side. A column from 0, 50 wide
        // with spacing 2, is gripped from x 49 to 52.
        if (x >= cx + w - 1 && x < cx + w + columnSpacing + 1)
            return c;
        cx += w + columnSpacing;
    }
    return -1;
}

// ---- rows -------------------------------------------------------------------

int List::addRow()
{
    rows.push_back(std::make_unique<ListRow>());
    redraw(0);
    // The index holds until the rows are sorted or cleared.
    return static_cast<int>(rows.size()) - 1;
}

void List::clear()
{
    // Frees the rows, so pointers from row and selectedRows end here. A sort moves just the owning
    // pointers and leaves them valid.
    rows.clear();
    anchorRow = -1;
    redraw(0);
}

ListRow* List::row(int index) const
{
    if (index < 0 || index >= static_cast<int>(rows.size()))
        return nullptr;
    return rows[static_cast<std::size_t>(index)].get();
}

bool List::setCell(int rowIndex, int column, const char* text, const char* sortKey)
{
    ListRow* r = row(rowIndex);
    if (r == nullptr || column < 0 || column >= kListColumns)
        return false;
    // Keeps an open editor in step when its cell is changed from outside.
    if (editor != nullptr && rowIndex == editRow && column == editColumn)
        editor->setText(text);
    r->text[static_cast<std::size_t>(column)] = text != nullptr ? text : "";
    // A null key is stored as empty, and sortByColumn then compares the cell by its text.
    r->sortKey[static_cast<std::size_t>(column)] = sortKey != nullptr ? sortKey : "";
    redraw(0);
    return true;
}

bool List::setRowData(int rowIndex, void* data)
{
    ListRow* r = row(rowIndex);
    if (r == nullptr)
        return false;
    r->data = data;
    return true;
}

int List::firstSelectedRow() const
{
    // Answers in single selection (mode 1) and gives -1 in the other modes, even with rows
    // selected.
    if (selectionMode != 1)
        return -1;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i]->selected)
            return static_cast<int>(i);
    return -1;
}

void List::selectedRows(std::vector<ListRow*>& out) const
{
    out.clear();
    // The result is in row order; the order of selecting is kept in selectionOrder.
    for (const auto& r : rows)
        if (r->selected)
            out.push_back(r.get());
}

// ---- selection ----------------------------------------------------------------

void List::send(int message, int code, void* record, int rowIndex, int column, bool first, bool second)
{
    // The event lives on the stack for the length of the call, so a listener must copy what it
    // wants to keep.
    ListItemEvent e{SourceEvent{code, record}, rowIndex, column, first, second};
    notify(message, &e, false);
}

void List::selectRow(int rowIndex, bool select, bool notifyListeners, bool onIcon)
{
    ListRow* r = row(rowIndex);
    if (r == nullptr)
        return;
    // Outside mode 2 a new selection replaces the old one. Mode 0 stops after clearing, so no row
    // becomes selected in it.
    if (select && selectionMode != 2) {
        deselectAll(notifyListeners);
        if (selectionMode == 0)
            return;
    }
    // Without a change no event goes out, so rubberMove can call this for all rows on each move.
    if (r->selected == select)
        return;
    if (!select) {
        if (anchorRow == rowIndex)
            anchorRow = -1;
        r->selected = false;
        r->selectionOrder = 0;
        if (notifyListeners)
            send(ListRowDeselected, 0, nullptr, rowIndex, -1, false, onIcon);
    } else {
        anchorRow = rowIndex;
        int highest = 0;
        for (const auto& other : rows)
            if (other->selected)
                highest = std::max(highest, other->selectionOrder);
        r->selected = true;
        // One above the highest number in use. With 1 and 3 selected the new row gets 4, and the
        // gap does no harm to the order.
        r->selectionOrder = highest + 1;
        if (notifyListeners)
            send(ListRowSelected, 0, nullptr, rowIndex, -1, false, onIcon);
    }
    redraw(0);
}

void List::deselectAll(bool notifyListeners)
{
    // The events go out before the flags are cleared, so a listener still sees the rows as
    // selected. No redraw is asked for here; that is left to the callers.
    if (notifyListeners)
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->selected)
                send(ListRowDeselected, 0, nullptr, static_cast<int>(i), -1);
    for (auto& r : rows) {
        r->selected = false;
        r->selectionOrder = 0;
    }
    anchorRow = -1;
}

// ---- sorting ------------------------------------------------------------------

void List::sortByColumn(int column)
{
    if (column < 0 || column >= kListColumns)
        return;
    const auto c = static_cast<std::size_t>(column);
    const int direction = columnSortDirection[c];
    // Adjacent rows are swapped when compare(a, b) x direction > 0 and equal
    // rows keep their order: a stable sort by the same comparison. The text
    // or key each row is compared by is gathered first, so that the sort
    // moves small records instead of touching whole rows.
    struct Entry {
        // Both pointers refer to strings inside the rows. The sort moves entries and not rows, so
        // they stay valid until it is done.
        const std::string* text;
        const std::string* key;
        bool hasKey;
        std::size_t index;
    };
    std::vector<Entry> entries;
    entries.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        entries.push_back(Entry{&rows[i]->text[c], &rows[i]->sortKey[c], !rows[i]->sortKey[c].empty(), i});
    const auto compare = [](const Entry& a, const Entry& b) {
        // Keys count when both rows have one; otherwise the two texts are compared.
        if (a.hasKey && b.hasKey)
            return compareBytes(*a.key, *b.key);
        return compareBytes(*a.text, *b.text);
    };
    // Held as a pointer because the index is about to change.
    const ListRow* anchor = row(anchorRow);
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        const int r = compare(a, b);
        // Strict comparisons, as std::stable_sort requires; equal rows give false both ways. A
        // direction of 0 gives false throughout and leaves the order as it was.
        return direction > 0 ? r < 0 : (direction < 0 ? r > 0 : false);
    });
    std::vector<std::unique_ptr<ListRow>> sorted;
    sorted.reserve(rows.size());
    for (const Entry& e : entries)
        sorted.push_back(std::move(rows[e.index]));
    rows.swap(sorted);
    // The anchor of Shift ranges follows its row.
    if (anchor != nullptr)
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].get() == anchor)
                anchorRow = static_cast<int>(i);
    redraw(0);
}

// ---- editing ------------------------------------------------------------------

bool List::beginEdit(int rowIndex, int column)
{
    // An edit still open elsewhere is closed first, without an event, and its typed text is kept.
    endEdit(false, 0, nullptr);
    ListRow* r = row(rowIndex);
    if (editor == nullptr || r == nullptr || column < 0 || column >= kListColumns)
        return false;
    uia::Rect cell = cellRect(rowIndex, column);
    if (column == 0) {
        // Both edges move, so the editor starts to the right of the icons and keeps the column's
        // width.
        cell.left += iconsWidth();
        cell.right += iconsWidth();
    }
    cell = uia::Rect{cell.left + rowStyle.leftInset, cell.top + rowStyle.topInset,
        cell.right - rowStyle.rightInset, cell.bottom - rowStyle.bottomInset};
    editor->setBounds(cell);
    editor->layout();
    editor->setText(r->text[static_cast<std::size_t>(column)].c_str());
    editor->setVisible(true);
    editor->setEnabled(true);
    editor->takeKeyboard();
    // If the editor refuses, it is already visible, and endEdit needs just that to hide it and
    // give the keyboard back.
    if (!editor->beginEditAt(uia::Point{cell.left, cell.top})) {
        editRow = rowIndex;
        endEdit(false, 0, nullptr);
        return false;
    }
    // Set after the text was loaded: while editRow is negative, handle ignores change messages
    // from the editor.
    editRow = rowIndex;
    editColumn = column;
    redraw(0);
    return true;
}

void List::endEdit(bool notifyListeners, int sourceCode, void* sourceRecord)
{
    // The editor's visibility serves as the sign that an edit is open, so a second call does
    // nothing.
    if (editor == nullptr || !editor->isVisible())
        return;
    // Leaving the cell keeps what was typed.
    editor->deactivate();
    editor->setVisible(false);
    editor->setEnabled(false);
    editor->releaseKeyboard();
    // The event needs the cell's position, so editRow and editColumn are reset after it. They must
    // also still hold during deactivate, or handle would drop the last value.
    if (notifyListeners)
        send(ListEditEnded, sourceCode, sourceRecord, editRow, editColumn);
    editRow = -1;
    editColumn = -1;
    redraw(0);
}

bool List::handle(int controlId, int message, void* /*data*/)
{
    if (editor == nullptr || controlId != editorId() || message != MsgValueChanged || editRow < 0)
        return false;
    // The null key clears the cell's sort key, so an edited cell is sorted by its new text.
    setCell(editRow, editColumn, editor->text().c_str(), nullptr);
    return false;
}

void List::scrollToRow(int rowIndex, bool centre)
{
    const int h = lineHeight();
    const int top = rowIndex * h + (headerHidden ? 0 : h);
    const int ch = clientRect.height();
    int y = scrollY;
    // Puts the row's top at half the height. With a height of 200, lines of 20 and a header, row
    // 10 has top 220 and y becomes -120.
    if (centre)
        y = ch / 2 - top;
    else if (top + scrollY < 0)
        y = -top;
    else if (top + h + scrollY > ch)
        y = ch - (top + h);
    if (y == scrollY)
        return;
    const int before = scrollY;
    scrollTo(scrollX, y);
    // The distance is measured afterwards, so the rubber band's anchor moves by what scrollTo
    // really did.
    const int moved = scrollY - before;
    rubberBand.top += moved;
    redraw(0);
}

// ---- painting -----------------------------------------------------------------

std::string List::fitText(const BitmapFont& font, const std::string& text, int room)
{
    // At most 1023 bytes are measured or drawn, however long the cell's text is.
    std::string s = text.size() > kWorkingBuffer ? text.substr(0, kWorkingBuffer) : text;
    if (font.textWidth(s.c_str(), -1) <= room)
        return s;
    const int tilde = font.textWidth("~", -1);
    // Prefix widths grow one character at a time; the longest prefix that
    // leaves room for "~" wins, down to a lone "~".
    int keep = 0, width = 0;
    // Stops short of the last character, as the whole text is known not to fit. With 8 pixels a
    // character and room for 30, "ABCDE" becomes "AB~": two characters and the tilde take 24,
    // three would take 32.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        width += font.textWidth(s.c_str() + i, 1);
        if (width + tilde > room)
            break;
        keep = static_cast<int>(i) + 1;
    }
    s.resize(static_cast<std::size_t>(keep));
    s += '~';
    return s;
}

void List::drawCell(
    uia::Picture& picture, int /*row*/, int column, const uia::Rect& cell, const char* text, bool highlighted)
{
    const std::uint32_t colour = rowStyle.colour();
    const int leftInset = rowStyle.leftInset;
    // The row's highlight is already painted beneath, so the style's own colour is set to 0 for
    // this cell.
    if (highlightBehind && highlighted)
        rowStyle.setColour(0);
    // The text of column 0 starts after the icons.
    if (column == 0)
        rowStyle.leftInset += iconsWidth();
    rowStyle.draw(picture, cell, 0, cell, text, false);
    // rowStyle is shared by all cells and by the height calculation, so both borrowed settings are
    // put back after the draw.
    rowStyle.setColour(colour);
    rowStyle.leftInset = leftInset;
}

void List::drawRow(uia::Picture& picture, int x, int y, int rowIndex, const uia::Rect& clip)
{
    const ListRow& r = *rows[static_cast<std::size_t>(rowIndex)];
    const int h = lineHeight();
    const int hc = h - rowGap;
    const int total = columnsWidth();
    // Marked comes before selected, so a row that is both gets the selected colour on top.
    // highlightBehind decides whether this runs before the text or over it.
    const auto fills = [&] {
        if (r.marked)
            picture.fillRect(x, y, total, hc, markedColour);
        if (r.selected)
            picture.fillRect(x, y, total, hc, selectedColour);
    };
    if (highlightBehind)
        fills();
    const BitmapFont* font = rowStyle.font();
    bool first = true;
    int left = x;
    for (int c = 0; c < kListColumns; ++c) {
        const int w = columnWidth[static_cast<std::size_t>(c)];
        if (w <= 0)
            continue;
        // Columns run from left to right, so nothing after this one can be visible either.
        if (left >= clip.right)
            break;
        const bool present = first;
        first = false;
        if (left + w + columnSpacing >= clip.left) {
            const int room = w - (present ? iconsWidth() : 0);
            // The text of the cell being edited is left out, since the editor stands in its place.
            const bool editing = rowIndex == editRow && c == editColumn;
            if (!editing && room > 0 && font != nullptr) {
                const std::string shown = fitText(*font, r.text[static_cast<std::size_t>(c)], room);
                drawCell(picture, rowIndex, c, uia::Rect{left, y, left + w, y + hc}, shown.c_str(),
                    r.selected || r.marked);
            }
            if (gridLines)
                picture.fillRect(left + w, y, columnSpacing, hc, gridColour);
        }
        left += w + columnSpacing;
    }
    // The line fills the gap that lineHeight adds below the cells; with rowGap 0 it has no height.
    if (gridLines)
        picture.fillRect(x, y + hc, total, rowGap, gridColour);
    if (iconPicture1 != nullptr && r.iconFrame1 >= 0)
        picture.drawFrame(x, y, *iconPicture1, r.iconFrame1, nullptr);
    // A missing first picture counts as 0 wide. With a first picture 16 wide and a gap of 2, the
    // second icon starts at x + 18. A negative frame draws nothing.
    if (iconPicture2 != nullptr && r.iconFrame2 >= 0)
        picture.drawFrame(x + iconGap + frameWidthOf(iconPicture1), y, *iconPicture2, r.iconFrame2, nullptr);
    if (!highlightBehind)
        fills();
}

void List::paint(uia::Picture& picture)
{
    const uia::Rect& b = bounds();
    // The top byte is the opacity; at 0 the background is left as it is.
    if ((backgroundColour >> 24) != 0)
        picture.fillRect(b.left, b.top, b.width(), b.height(), backgroundColour);
    ScrollControl::paint(picture);
    uia::PictureStateSaver saver(picture);
    // Kept so that the clip for the rows can start again from the caller's clip and not from the
    // header's.
    const uia::Rect outer = clipOf(picture);
    clipWithin(picture, clientRect);
    const int h = lineHeight();
    const BitmapFont* headerFont = headerStyle.font();
    if (!headerHidden && headerFont != nullptr) {
        const uia::Rect clip = clipOf(picture);
        const int bandTop = clientRect.top, bandBottom = clientRect.top + headerStyle.preferredHeight();
        int x = clientRect.left + scrollX;
        for (int c = 0; c < kListColumns; ++c) {
            const int w = columnWidth[static_cast<std::size_t>(c)];
            if (w < 0)
                continue;
            const uia::Rect cell{x, bandTop, x + w, bandBottom};
            // Columns outside the clip are not drawn, but x still moves past them below.
            if (w > 0 && !intersect(cell, clip).isEmpty()) {
                const std::string title = fitText(*headerFont, columnTitle[static_cast<std::size_t>(c)],
                    w - headerStyle.leftInset - headerStyle.rightInset);
                headerStyle.draw(picture, cell, 0, cell, title.c_str(), false);
            }
            x += w + columnSpacing;
        }
    }
    const int top = rowsTop();
    picture.setClip(outer);
    // Starts the clip under the header, so rows scrolled upwards do not draw over the titles.
    clipWithin(picture, uia::Rect{clientRect.left, top, clientRect.right, clientRect.bottom});
    const uia::Rect clip = clipOf(picture);
    // Only the rows that meet the row area are visited.
    const int first = std::max(0, (-scrollY) / std::max(h, 1) - 1);
    for (int i = first; i < static_cast<int>(rows.size()); ++i) {
        const int y = top + scrollY + i * h;
        if (y > clientRect.bottom)
            break;
        if (y + h < top)
            continue;
        drawRow(picture, clientRect.left + scrollX, y, i, clip);
    }
    if (rubberBandActive) {
        const uia::Rect r = normalised(rubberBand);
        picture.drawHLine(r.left, r.top, r.width(), rubberBandColour);
        picture.drawHLine(r.left, r.bottom, r.width(), rubberBandColour);
        picture.drawVLine(r.left, r.top, r.height(), rubberBandColour);
        // The extra pixel closes the lower right corner, which the horizontal lines stop short of.
        picture.drawVLine(r.right, r.top, r.height() + 1, rubberBandColour);
    }
}

// ---- events -------------------------------------------------------------------

void List::setCursorState(int state)
{
    // pointerMove calls this on each move, so an unchanged state returns before the cursor is
    // touched.
    if (state == cursorState)
        return;
    cursorState = state;
    switch (state) {
    case 1:
        setCursor(uia::Cursor::Arrow);
        break;
    case 2:
        setCursor(uia::Cursor::SizeWE);
        break;
    case 4:
        setCursor(uia::Cursor::Cross);
        break;
    default:
        restoreCursor();
        break;
    }
}

bool List::endRubberOrResize()
{
    // The result tells pointerButton whether the release ended something and is thereby used up.
    if (!rubberBandActive && resizeColumn < 0)
        return false;
    // The state is cleared before the capture is released, so a cancel event arriving from that
    // call finds nothing left to end.
    rubberBandActive = false;
    resizeColumn = -1;
    dragPending = false;
    if (isCapturing())
        releaseCapture();
    redraw(0);
    return true;
}

void List::rubberMove(int x, int y, bool shift)
{
    // Scroll towards a pointer outside the row area; the band's anchor moves
    // with the content.
    const uia::Rect area{clientRect.left, rowsTop(), clientRect.right, clientRect.bottom};
    int dx = 0, dy = 0;
    // The overshoot sets the scroll distance. With the area ending at 200, a pointer at y 205
    // gives dy = 199 - 205 = -6, which moves the rows up by 6.
    if (x < area.left)
        dx = area.left - x;
    else if (x >= area.right)
        dx = area.right - 1 - x;
    if (y < area.top)
        dy = area.top - y;
    else if (y >= area.bottom)
        dy = area.bottom - 1 - y;
    if (dx != 0 || dy != 0) {
        const int beforeX = scrollX, beforeY = scrollY;
        scrollTo(scrollX + dx, scrollY + dy);
        // The left and top edges are the fixed corner and follow the content by the distance
        // really scrolled; right and bottom follow the pointer.
        rubberBand.left += scrollX - beforeX;
        rubberBand.top += scrollY - beforeY;
    }
    rubberBand.right = x;
    rubberBand.bottom = y;
    const uia::Rect band = normalised(rubberBand);
    const int h = lineHeight();
    const int left = clientRect.left + scrollX;
    const int width = columnsWidth();
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const int top = rowsTop() + scrollY + i * h;
        // The added 1 lets a band without size still touch the row it lies on: a band at y 30
        // meets a row from 17 to 34.
        const bool overlaps = left < band.right + 1 && left + width > band.left && top < band.bottom + 1
            && top + h > band.top;
        // With Shift held, rows outside the band keep their selection; without it they lose it as
        // the band shrinks.
        if (overlaps)
            selectRow(i, true, true, false);
        else if (!shift)
            selectRow(i, false, true, false);
    }
}

bool List::pointerMove(void* data)
{
    if (data == nullptr)
        return false;
    auto* m = static_cast<uia::MouseEvent*>(data);
    const bool shift = (m->modifiers & kShiftFlag) != 0;
    // A running band comes before a resize, and both come before a pending drag, so a move serves
    // one of them.
    if (rubberBandActive) {
        rubberMove(m->x, m->y, shift);
        redraw(0);
        setCursorState(4);
        return true;
    }
    if (resizeColumn >= 0) {
        const auto c = static_cast<std::size_t>(resizeColumn);
        // Measured from the press and not from the last move: pressed at 100 with width 50, a
        // pointer at 120 gives 70. The default minimum of 0 keeps the width from turning negative,
        // which would hide the column.
        columnWidth[c] = std::max(m->x - resizeStartX + resizeStartWidth, columnMinWidth[c]);
        send(ListColumnResized, 0, nullptr, -1, resizeColumn);
        layout();
        redraw(0);
        setCursorState(2);
        return true;
    }
    // A drag starts once the held button has moved the pointer a few pixels
    // from the press, so a click that jitters stays a click.
    if (dragPending
        && (std::abs(m->x - dragFromX) > kDragDistance || std::abs(m->y - dragFromY) > kDragDistance)) {
        // Pressed at x 100, 104 is still a click and 105 starts the drag. The flag is cleared
        // before the event, so further moves do not start another one.
        dragPending = false;
        send(ListDragStart, uia::EvMouseMove, data, -1, -1);
        setCursorState(0);
        return true;
    }
    int state = 0;
    // Over the header a border shows the resize cursor and the rest the arrow; elsewhere the
    // cursor is restored.
    if (!headerHidden && rectHolds(clientRect, m->x, m->y) && m->y < clientRect.top + lineHeight())
        state = borderAt(m->x, m->y) >= 0 ? 2 : 1;
    setCursorState(state);
    return false;
}

bool List::pointerButton(int code, void* data)
{
    if (data == nullptr)
        return false;
    auto* m = static_cast<uia::MouseEvent*>(data);
    const Hit hit = hitTest(m->x, m->y);
    // Listeners hear of any button and action before the list acts on it, except while a band or a
    // resize is running.
    if (!rubberBandActive && resizeColumn < 0)
        send(ListButton, code, data, hit.row, hit.column, hit.inHeader, hit.onIcon);
    if (m->button != 1)
        return false;
    // Shift and Ctrl count in multiple selection alone; in other modes such a press is a plain
    // one.
    const bool multiple = selectionMode == 2;
    const bool shift = multiple && (m->modifiers & kShiftFlag) != 0;
    const bool ctrl = multiple && (m->modifiers & kCtrlFlag) != 0;
    if (m->action == 2) {
        dragPending = false; // released before it moved far enough: a click
        if (endRubberOrResize())
            return true;
        if (hit.row >= 0 && !shift && !ctrl) {
            const ListRow& r = *rows[static_cast<std::size_t>(hit.row)];
            // A press on a selected row leaves the others selected so that they can be dragged
            // together. If it ends as a click, the release narrows the selection to this row.
            if (r.selected || selectionMode == 0) {
                for (int i = 0; i < static_cast<int>(rows.size()); ++i)
                    if (i != hit.row && rows[static_cast<std::size_t>(i)]->selected)
                        selectRow(i, false, true, false);
                return true;
            }
        }
        return false;
    }
    if (m->action != 1 && m->action != 3)
        return false;
    const bool doubleClick = m->action == 3;
    // The later distance test in pointerMove is measured from this point.
    dragFromX = m->x;
    dragFromY = m->y;
    if (hit.inHeader) {
        // The border is tested before sorting, so grabbing a column's edge does not also sort by
        // it.
        const int border = borderAt(m->x, m->y);
        if (border >= 0) {
            resizeColumn = border;
            resizeStartWidth = columnWidth[static_cast<std::size_t>(border)];
            resizeStartX = m->x;
            capture();
            return true;
        }
        if (sortable && hit.column >= 0) {
            auto& direction = columnSortDirection[static_cast<std::size_t>(hit.column)];
            direction = -direction;
            sortByColumn(hit.column);
            send(ListSorted, code, data, -1, hit.column, true, hit.onIcon);
            redraw(0);
            return true;
        }
    }
    if (hit.row < 0) {
        if (multiple) {
            if (!shift) {
                deselectAll(false);
                // One event with row -1 stands for the whole selection, so deselectAll is told to
                // send none.
                send(ListRowDeselected, code, data, -1, -1);
            }
            if (!hit.inHeader) {
                rubberBandActive = true;
                // Starts without size at the press; rubberMove then moves the right and bottom
                // edges.
                rubberBand = uia::Rect{m->x, m->y, m->x, m->y};
                capture();
            }
        }
    } else {
        const ListRow& r = *rows[static_cast<std::size_t>(hit.row)];
        // A plain press on a selected row activates it or prepares a drag and leaves the selection
        // alone until the release.
        if (!shift && !ctrl && (r.selected || selectionMode == 0)) {
            if (hit.onIcon) {
                dragPending = dragEnabled;
            } else {
                // With dragging enabled a single press may be the start of a drag, so it takes a
                // double click to activate or edit. Without dragging a single press is enough.
                if (!dragEnabled || doubleClick) {
                    send(ListRowActivated, code, data, hit.row, hit.column);
                    if (columnEditable[static_cast<std::size_t>(hit.column)] == 1
                        && beginEdit(hit.row, hit.column))
                        return true;
                }
                dragPending = dragEnabled;
            }
        } else if (shift) {
            // Copied before the loop, because selectRow moves anchorRow with each row it selects.
            int from = anchorRow;
            // Without a usable anchor the range is just the row that was hit.
            if (from < 0 || from >= static_cast<int>(rows.size()))
                from = hit.row;
            const int lo = std::min(from, hit.row), hi = std::max(from, hit.row);
            for (int i = lo; i <= hi; ++i)
                selectRow(i, true, true, false);
        } else if (ctrl) {
            selectRow(hit.row, !r.selected, true, hit.onIcon);
        } else {
            // The old selection goes first, so listeners get its deselect events before the new
            // select event.
            deselectAll(true);
            selectRow(hit.row, true, true, hit.onIcon);
            dragPending = dragEnabled;
        }
    }
    // The second press of a double click does not begin a drag.
    if (doubleClick)
        dragPending = false;
    redraw(0);
    return true;
}

bool List::doEvent(int code, void* data)
{
    if (code == EvCaptureCancelled)
        return endRubberOrResize();
    // Timer events are left out, so a tick does not close the editor.
    if (editor != nullptr && editor->isVisible() && code != uia::EvTimer) {
        // An editor that has stopped editing by itself is closed at the next event.
        bool ends = !editor->isEditing();
        if (!ends && code == uia::EvMouseButton && data != nullptr) {
            const auto* m = static_cast<const uia::MouseEvent*>(data);
            if (m->action == 1 || m->action == 3) {
                const Hit hit = hitTest(m->x, m->y);
                // A press inside the edited cell keeps the edit open; one anywhere else ends it.
                ends = hit.row != editRow || hit.column != editColumn;
            }
        }
        // After closing, the event goes on and also does its normal work, such as selecting the
        // row that was clicked. While the edit stays open the wheel is swallowed, so the cell does
        // not scroll away from under the editor.
        if (ends)
            endEdit(true, code, data);
        else if (code == uia::EvMouseWheel)
            return true;
    }
    // The scroll base comes first, and what it handles does not reach the rows.
    if (ScrollControl::doEvent(code, data))
        return true;
    switch (code) {
    case uia::EvTimer:
        return false;
    // A pointer that has left takes the pending drag with it.
    case EvPointerLeft:
        dragPending = false;
        return false;
    case uia::EvMouseMove:
        return pointerMove(data);
    case uia::EvDragOver:
    case uia::EvDragFinished:
        return true;
    case uia::EvMouseButton:
        return pointerButton(code, data);
    default:
        return false;
    }
}

// ---- attach and records ---------------------------------------------------------

void List::attach(Form* f)
{
    ScrollControl::attach(f);
    if (f == nullptr)
        return;
    PictureMapLoader* pictures = f->pictureLoader();
    if (pictures != nullptr) {
        // Loaded when an id is set and no picture is held, so a repeated attach does not fetch it
        // a second time.
        if (iconPictureId1 != 0 && iconPicture1 == nullptr)
            iconPicture1 = pictures->get(iconPictureId1, f->pictureVariant());
        if (iconPictureId2 != 0 && iconPicture2 == nullptr)
            iconPicture2 = pictures->get(iconPictureId2, f->pictureVariant());
    }
    headerStyle.loadPictures(pictures, f->fontLoader(), f->pictureVariant());
    rowStyle.loadPictures(pictures, f->fontLoader(), f->pictureVariant());
    // Comes after the pictures and fonts, because the line height is worked out from both.
    layout();
    if (editor == nullptr) {
        editor = new TextEdit;
        editor->setClassName("TextEdit");
        editor->setId(editorId());
        // One layer above the list, so the editor lies over the cell it edits.
        editor->setLayer(layer() + 1);
        editor->style.setFontId(rowStyle.fontId());
        editor->style.setMode(0);
        editor->addListener(this);
        f->addControl(editor);
        // Hidden and disabled until beginEdit places it; endEdit relies on the visibility.
        editor->setVisible(false);
        editor->setEnabled(false);
    }
    if (!tickTimerAdded) {
        addTimer(kTickTimerId, 0);
        tickTimerAdded = true;
    }
}

void List::releaseResources()
{
    Form* f = form();
    // The loaders belong to the form, so without one nothing can be given back.
    if (f == nullptr)
        return;
    PictureMapLoader* pictures = f->pictureLoader();
    if (pictures != nullptr) {
        if (iconPicture1 != nullptr)
            pictures->release(iconPictureId1);
        if (iconPicture2 != nullptr)
            pictures->release(iconPictureId2);
    }
    // Cleared so that a later attach loads them again.
    iconPicture1 = iconPicture2 = nullptr;
    headerStyle.releasePictures(pictures, f->fontLoader());
    rowStyle.releasePictures(pictures, f->fontLoader());
}

void List::detach()
{
    if (form() != nullptr) {
        if (editor != nullptr) {
            // The form may have deleted the editor already (it clears from
            // the top layer down): find it by id only.
            editor = nullptr;
            form()->deleteControl(editorId());
        }
        if (tickTimerAdded)
            removeTimer(kTickTimerId);
        if (repeatActive)
            removeTimer(kRepeatTimerId);
        // Must run before Control::detach, while form() still answers.
        releaseResources();
    }
    tickTimerAdded = false;
    repeatActive = false;
    editRow = editColumn = -1;
    Control::detach();
}

bool List::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    const std::uint32_t version = in.readU32();
    // Fields that a lower version does not carry keep the values they had before the read.
    if (version < 1 || version > 9)
        return false;
    const auto u32 = [&] { return in.readU32(); };
    const auto s32 = [&] { return static_cast<std::int32_t>(in.readU32()); };
    if (version >= 2) {
        headerStyle.read(in);
        if (version >= 6) {
            rowStyle.read(in);
        } else {
            // Below version 6 a Caption stands in place of the row style; its font and alignment
            // are taken over and the rest is dropped.
            Caption caption;
            caption.read(in);
            rowStyle.setFontId(caption.fontId());
            rowStyle.setAlignment(caption.hAlign(), caption.vAlign());
        }
    }
    if (version >= 3)
        selectionMode = s32();
    if (version >= 4) {
        columnSpacing = s32();
        rowGap = s32();
    }
    if (version >= 7)
        iconGap = s32();
    if (version >= 5) {
        backgroundColour = u32();
        barColour = u32();
        selectedColour = u32();
        markedColour = u32();
        // Versions 5 to 7 hold one more word here. It is read and dropped, or the fields after it
        // would be out of step.
        if (version <= 7)
            u32();
        rubberBandColour = u32();
        gridLines = in.readU8() != 0;
        gridColour = u32();
    }
    if (version >= 7) {
        iconPictureId1 = u32();
        iconPictureId2 = u32();
    }
    if (version >= 8)
        sortable = in.readU8() != 0;
    if (version >= 9)
        highlightBehind = in.readU8() != 0;
    // The stream is tested once at the end, when the fields are already set, so a false result can
    // leave the list partly changed.
    return in.ok();
}

bool List::write(StreamReader& out) const
{
    Control::write(out);
    // Written in the form of version 9, so the order below must match what read expects for 9,
    // without the word it drops for 5 to 7. Rows, column widths and titles are not stored.
    out.writeU32(9);
    headerStyle.write(out);
    rowStyle.write(out);
    out.writeU32(static_cast<std::uint32_t>(selectionMode));
    out.writeU32(static_cast<std::uint32_t>(columnSpacing));
    out.writeU32(static_cast<std::uint32_t>(rowGap));
    out.writeU32(static_cast<std::uint32_t>(iconGap));
    out.writeU32(backgroundColour);
    out.writeU32(barColour);
    out.writeU32(selectedColour);
    out.writeU32(markedColour);
    out.writeU32(rubberBandColour);
    out.writeU8(gridLines ? 1 : 0);
    out.writeU32(gridColour);
    out.writeU32(iconPictureId1);
    out.writeU32(iconPictureId2);
    out.writeU8(sortable ? 1 : 0);
    out.writeU8(highlightBehind ? 1 : 0);
    return out.ok();
}

void registerList()
{
    registerControlClass("List", List::create);
}

} // namespace vgl
