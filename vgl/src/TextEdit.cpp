// TextEdit: wrapping, caret moves, keys, pointer selection, painting, records.
#include "vgl/TextEdit.h"

#include "gp/ByteStream.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/Form.h"

#include <algorithm>

namespace vgl {

namespace {

// Edits a string held by the style, on one line or wrapped over several. Keys and pointer events
// enter through doEvent and change the text, the caret and the selection. editState is 0 outside
// an edit, 1 during one and 2 while a selection is dragged; commit reports the text and ends the
// edit, cancel puts back savedText. The wrapped lines are a cache: replaceText notes where an edit
// took place, and lines() repairs that part when next asked. Positions are char indices, and
// caretAtLineEnd tells the end of a wrapped line from the start of the next, which share one
// index.
constexpr int kKeyMask = 0xFFFF;
// These are compared with the low 16 bits of the key code. The letter keys have their upper case
// ASCII values.
enum Key : int {
    KeyEsc = 1,
    KeyBackspace = 5,
    KeyTab = 6,
    KeyEnter = 13,
    KeyDel = 21,
    KeyHome = 22,
    KeyEnd = 23,
    KeyUp = 129,
    KeyDown = 130,
    KeyLeft = 131,
    KeyRight = 132,
    KeyTabAlt = 159,
    KeyA = 65,
    KeyC = 67,
    KeyV = 86,
    KeyX = 88,
};

// The character is put into a terminated string because the font measures strings.
int glyphWidth(const BitmapFont& font, char c)
{
    const char s[2] = {c, 0};
    return font.textWidth(s, 1);
}

} // namespace

// One buffer shared by the TextEdit objects of the process, so text can be pasted into another
// field. It is not the platform's clipboard.
std::string& TextEdit::clipboardText()
{
    static std::string buffer;
    return buffer;
}

TextEdit::TextEdit()
{
    setFocusable(true);
}

TextEdit::~TextEdit() = default;

// ---- text and selection ---------------------------------------------------

bool TextEdit::hasSelection() const
{
    // A negative anchor means that nothing is selected; an anchor equal to the end is an empty
    // selection and counts as none.
    return selectionAnchor >= 0 && selectionAnchor != selectionEnd;
}

// Puts the two ends in order, since a selection can be made backwards, and limits them to the
// text: anchor 8 and end 3 in a text of 6 characters give 3 to 6.
void TextEdit::selectionSpan(int& lo, int& hi) const
{
    const int n = static_cast<int>(text().size());
    lo = std::clamp(std::min(selectionAnchor, selectionEnd), 0, n);
    hi = std::clamp(std::max(selectionAnchor, selectionEnd), 0, n);
}

// Gives up the cached lines altogether, so the next call of lines() wraps the whole text.
void TextEdit::textChanged()
{
    m_linesValid = false;
    m_editPending = false;
}

// The position must lie within 0 and the text's length, or std::string::replace throws; keyDown
// and character get it from a caret that doEvent has clamped.
void TextEdit::replaceText(int at, int count, const std::string& with)
{
    std::string t = text();
    t.replace(static_cast<std::size_t>(at), static_cast<std::size_t>(count), with);
    style.setText(t);
    // The cache can describe one unprocessed edit; a second one before lines() has run drops it.
    // Replacing 2 characters at 5 by 3 others gives old end 7 and new end 8, so the text behind
    // moves by 1.
    if (m_linesValid && !m_editPending) {
        // The lines are brought up to date around the edit when next asked for.
        m_editPending = true;
        m_editAt = at;
        m_editOldEnd = at + count;
        m_editNewEnd = at + static_cast<int>(with.size());
    } else {
        textChanged();
    }
}

// Callers test hasSelection first: a negative anchor would be clamped to 0 here and could delete
// from the start of the text.
void TextEdit::deleteSelection()
{
    int lo = 0, hi = 0;
    selectionSpan(lo, hi);
    replaceText(lo, hi - lo, std::string());
    caret = lo;
    clearSelection();
    // A single line is drawn from firstVisible on, so a caret before it would be out of view.
    if (!multiLine && caret < firstVisible)
        firstVisible = caret;
}

void TextEdit::refit()
{
    if (style.mode() >= 2 && style.picture() != nullptr) {
        uia::Rect r = bounds();
        style.fitToPicture(r);
        setBounds(r);
    }
    layout();
}

void TextEdit::setTextString(const std::string& t)
{
    if (!style.setText(t))
        return;
    // Must come before refit: lines() compares the width and the font but not the text, and would
    // hand out the old lines.
    textChanged();
    refit();
    clearSelection();
    redraw(0);
}

void TextEdit::setText(const char* t)
{
    setTextString(t != nullptr ? std::string(t) : std::string());
}

void TextEdit::setTextIfChanged(const char* t)
{
    const std::string next = t != nullptr ? std::string(t) : std::string();
    if (next != text())
        setTextString(next);
}

void TextEdit::setFont(std::uint32_t fontId)
{
    if (fontId == style.fontId())
        return;
    FontMapLoader* fonts = form() != nullptr ? form()->fontLoader() : nullptr;
    style.setFont(fontId, fonts, form() != nullptr && form()->pictureVariant());
    textChanged();
    refit();
    clearSelection();
    redraw(0);
}

void TextEdit::setMultiLine(bool on)
{
    if (on == multiLine)
        return;
    multiLine = on;
    textChanged();
    layout();
    redraw(0);
}

void TextEdit::setReadOnly(bool on)
{
    readOnly = on;
    // Once readOnly is set, keys and clicks are refused and could no longer end the edit, so it is
    // committed here.
    if (on && editState != 0)
        commit(0, nullptr);
}

// ---- edits ----------------------------------------------------------------

void TextEdit::startEdit()
{
    // This is the text that cancel restores, so it has to be taken before the first change. The
    // callers set editState themselves.
    savedText = text();
    caretAtLineEnd = false;
}

// The point just decides whether the control was hit. The caret goes to the start with the whole
// text selected, wherever the point lies.
bool TextEdit::beginEditAt(uia::Point point)
{
    const uia::Rect& b = bounds();
    if (b.isEmpty() || !rectHolds(b, point.x, point.y))
        return false;
    if (editState == 0) {
        startEdit();
        SourceEvent none;
        notify(MsgEditStarted, &none, false);
    }
    if (editState != 1) {
        selectionAnchor = 0;
        selectionEnd = static_cast<int>(text().size());
        caret = 0;
        editState = 1;
        takeKeyboard();
    }
    redraw(0);
    return true;
}

void TextEdit::endEditState()
{
    // A caret of -1 is not painted, and doEvent clamps it before a key can use it as an index.
    // editState is left to the callers.
    caret = -1;
    caretAtLineEnd = false;
    firstVisible = 0;
    clearSelection();
    releaseKeyboard();
}

void TextEdit::commit(int sourceCode, void* sourceRecord)
{
    // The event points into the text's own buffer, so a listener that needs the text after a
    // change has to copy it.
    TextEditEvent event{SourceEvent{sourceCode, sourceRecord}, text().c_str()};
    notify(MsgValueChanged, &event, false);
    endEditState();
    if (editState != 0) {
        // Cleared before the notification, so a listener that calls setReadOnly finds no running
        // edit to commit again.
        editState = 0;
        SourceEvent ended{sourceCode, sourceRecord};
        notify(MsgEditEnded, &ended, false);
    }
    redraw(0);
}

// Sends no notification of its own; the KeyEsc branch sends MsgEditEnded before it calls this.
void TextEdit::cancel()
{
    style.setText(savedText);
    textChanged();
    endEditState();
    editState = 0;
    redraw(0);
}

void TextEdit::deactivate()
{
    if (editState == 1)
        commit(0, nullptr);
}

// ---- lines ----------------------------------------------------------------

int TextEdit::wrapWidth() const
{
    // Multi-line text always leaves room for the vertical bar, so that the
    // lines do not change when the bar comes and goes.
    const int client = multiLine ? bounds().width() - 2 * borderWidth - frameWidth() : clientRect.width();
    return client - style.leftInset - style.rightInset;
}

// Finds one line from start on, sets its length and width, and returns the start of the next or -1
// after the last. With 40 available and glyphs 10 wide, "ab cdef" overflows at the d, goes back to
// the break before the c and gives count 3, width 30 and next start 3.
int TextEdit::nextLine(int start, int& count, int& width) const
{
    const std::string& t = text();
    const int n = static_cast<int>(t.size());
    const BitmapFont* font = style.font();
    const int available = wrapWidth();
    int breakAt = -1, breakWidth = 0;
    bool afterSpace = false;
    width = 0;
    for (int i = start; i < n; ++i) {
        const char c = t[static_cast<std::size_t>(i)];
        // The new line belongs to the line it ends but adds no width. A text ending in one gets no
        // further, empty line.
        if (c == '\n') {
            count = i + 1 - start;
            return i + 1 < n ? i + 1 : -1;
        }
        // A line may be broken at a space or at the first character after spaces. The later place
        // wins, so the spaces stay with the line before.
        if (c == ' ') {
            breakAt = i;
            breakWidth = width;
            afterSpace = true;
        } else if (afterSpace) {
            breakAt = i;
            breakWidth = width;
            afterSpace = false;
        }
        const int w = font != nullptr ? glyphWidth(*font, c) : 0;
        // The test on i leaves at least one character in each line. Without it a field narrower
        // than a glyph would return the same start again and again, and wrapFrom would not end.
        if (width + w > available && i > start) {
            // A space that does not fit hangs at the end of its line, so that
            // the next line does not begin with it.
            if (c == ' ') {
                count = i + 1 - start;
                return i + 1 < n ? i + 1 : -1;
            }
            if (breakAt > start) {
                count = breakAt - start;
                width = breakWidth;
                return breakAt;
            }
            // A word longer than the line has no place to break and is split before the character
            // that does not fit.
            count = i - start;
            return i;
        }
        width += w;
    }
    count = n - start;
    return -1;
}

// Appends lines from start on. Once a new line starts where an old one did, moved by delta, the
// remaining old lines are copied instead of measured. Inserting 3 characters at 10 makes delta 3,
// so a new line at 20 matches an old one at 17.
void TextEdit::wrapFrom(int start, const std::vector<Line>& old) const
{
    const int delta = m_editNewEnd - m_editOldEnd;
    for (;;) {
        Line line;
        line.start = start;
        const int next = nextLine(start, line.count, line.width);
        m_lines.push_back(line);
        if (next < 0)
            return;
        start = next;
        if (old.empty() || next < m_editNewEnd)
            continue;
        const int oldStart = next - delta;
        const auto match = std::lower_bound(
            old.begin(), old.end(), oldStart, [](const Line& l, int p) { return l.start < p; });
        // The old line must start behind the replaced text; one that starts inside it was measured
        // on characters that are gone. The search relies on line starts in ascending order.
        if (match != old.end() && match->start == oldStart && oldStart >= m_editOldEnd) {
            for (auto it = match; it != old.end(); ++it) {
                Line shifted = *it;
                shifted.start += delta;
                m_lines.push_back(shifted);
            }
            return;
        }
    }
}

// A line depends only on the text from its start on, and the line before the
// edited one reads at most the first character of the next: wrapping again
// from that line until a line starts where an old one (shifted by the edit)
// started gives the lines of the whole text.
const std::vector<TextEdit::Line>& TextEdit::lines() const
{
    const int available = wrapWidth();
    // A new width or font makes the cached lines useless, and then a pending edit is covered by
    // wrapping everything again.
    if (m_linesValid && m_linesWidth == available && m_linesFont == style.font()) {
        if (m_editPending) {
            m_editPending = false;
            std::vector<Line> old;
            old.swap(m_lines);
            const auto after = std::upper_bound(
                old.begin(), old.end(), m_editAt, [](int p, const Line& l) { return p < l.start; });
            const auto keep = std::max<std::ptrdiff_t>(0, (after - old.begin()) - 2);
            m_lines.assign(old.begin(), old.begin() + keep);
            wrapFrom(keep < static_cast<std::ptrdiff_t>(old.size())
                    ? old[static_cast<std::size_t>(keep)].start
                    : 0,
                old);
        }
        return m_lines;
    }
    m_editPending = false;
    m_lines.clear();
    // An empty old list turns the matching off, so the edit positions are not used. Even an empty
    // text yields one line, which currentLine and lineStart rely on.
    wrapFrom(0, {});
    m_linesValid = true;
    m_linesWidth = available;
    m_linesFont = style.font();
    return m_lines;
}

// Leaves out a closing new line, so that it is neither drawn nor passed by a caret placed at the
// end of the line.
int TextEdit::visibleEnd(const Line& line) const
{
    const int end = line.start + line.count;
    if (line.count > 0 && text()[static_cast<std::size_t>(end - 1)] == '\n')
        return end - 1;
    return end;
}

int TextEdit::currentLine(int* start) const
{
    const auto& ls = lines();
    const int last = static_cast<int>(ls.size()) - 1;
    // Binary search for the last line starting at or before the caret.
    int lo = 0, hi = last;
    while (lo < hi) {
        // Rounded up so that mid is always above lo: with lo 3 and hi 4, rounding down would give
        // 3 and the loop would not end.
        const int mid = (lo + hi + 1) / 2;
        if (ls[static_cast<std::size_t>(mid)].start <= caret)
            lo = mid;
        else
            hi = mid - 1;
    }
    int index = lo;
    // An index that ends one line and starts the next belongs to the first
    // only while the caret is shown at line ends.
    if (index > 0 && caretAtLineEnd && ls[static_cast<std::size_t>(index)].start == caret)
        --index;
    if (start != nullptr)
        *start = ls[static_cast<std::size_t>(index)].start;
    return index;
}

int TextEdit::lineStart(int n) const
{
    const auto& ls = lines();
    if (n <= 0)
        return 0;
    if (n >= static_cast<int>(ls.size()))
        return ls.back().start;
    return ls[static_cast<std::size_t>(n)].start;
}

int TextEdit::lineHeight() const
{
    const BitmapFont* font = style.font();
    if (font == nullptr)
        return 8;
    const int h = font->height();
    // The gap between lines is at least 2: height 5 gives 7, while height 20 gives 24.
    return std::max(h + 2, h * 12 / 10);
}

void TextEdit::contentSize(int& width, int& height) const
{
    if (!multiLine) {
        width = height = 1;
        return;
    }
    const int count = static_cast<int>(lines().size());
    if (count <= 1) {
        width = height = 1;
        return;
    }
    width = bounds().width() - 2 * frameWidth() - style.leftInset - style.rightInset;
    height = count * lineHeight();
}

void TextEdit::scrollToLine(int n)
{
    const int h = lineHeight();
    const int visible = clientRect.height() - style.topInset - style.bottomInset;
    int y = scrollY;
    if (n * h + y < 0)
        y = -n * h;
    else if ((n + 1) * h + y > visible)
        y = visible - h - n * h;
    scrollTo(scrollX, y);
}

void TextEdit::ensureCaretVisible()
{
    layout();
    scrollToLine(currentLine(nullptr));
}

void TextEdit::caretFromPoint(int px, int py)
{
    const BitmapFont* font = style.font();
    const std::string& t = text();
    if (!multiLine) {
        const int x = px - bounds().left - style.leftInset;
        firstVisible = std::clamp(firstVisible, 0, static_cast<int>(t.size()));
        int fit = font != nullptr ? font->query(t.c_str() + firstVisible, x) : 0;
        int c = firstVisible + fit;
        // Left of the field the caret goes one character back, and paintSingle then moves
        // firstVisible with it, so dragging past the left edge scrolls the text.
        if (x < 0 && c > 0)
            --c;
        caret = c;
        return;
    }
    const int x = px - clientRect.left - style.leftInset;
    const int h = lineHeight();
    const int rel = py - (clientRect.top + style.topInset + scrollY);
    const auto& ls = lines();
    const int index = rel < 0 ? 0 : rel / h;
    if (index >= static_cast<int>(ls.size())) {
        caret = static_cast<int>(t.size());
        caretAtLineEnd = false;
        return;
    }
    const Line& line = ls[static_cast<std::size_t>(index)];
    caret = positionInLine(index, x - alignOffset(wrapWidth(), line.width), caretAtLineEnd);
}

// Expects x measured from the start of the line's text, without the alignment offset. Clicks and
// the up and down keys share it.
int TextEdit::positionInLine(int index, int x, bool& atEnd) const
{
    const auto& ls = lines();
    const Line& line = ls[static_cast<std::size_t>(index)];
    const int end = visibleEnd(line);
    const BitmapFont* font = style.font();
    const std::string part
        = text().substr(static_cast<std::size_t>(line.start), static_cast<std::size_t>(end - line.start));
    const int position = line.start + (font != nullptr ? font->query(part.c_str(), x) : 0);
    atEnd = false;
    if (position < end)
        return position;
    // The end of a wrapped line (not one ended by a new line) is shown there.
    atEnd = end == line.start + line.count && index + 1 < static_cast<int>(ls.size());
    return end;
}

// Centring rounds up: a line of 41 in an area of 100 starts at (100 - 41 + 1) / 2 = 30.
int TextEdit::alignOffset(int areaWidth, int lineWidth) const
{
    if (style.hAlign() == 1)
        return (areaWidth - lineWidth + 1) / 2;
    if (style.hAlign() == 2)
        return areaWidth - lineWidth;
    return 0;
}

// ---- keys -----------------------------------------------------------------

void TextEdit::moveTo(int position, bool shift)
{
    if (shift) {
        // The first step with shift fixes the anchor at the old caret, so the caret must be
        // changed last. Going from 4 to 5 gives anchor 4 and end 5; further steps just move the
        // end.
        if (!hasSelection())
            selectionAnchor = caret;
        selectionEnd = position;
    } else {
        clearSelection();
    }
    caret = position;
}

// Expects a caret within the text, which doEvent sees to. A false result means that the key was
// not used here.
bool TextEdit::keyDown(int code, const uia::KeyEvent& key)
{
    const int k = code & kKeyMask;
    const bool shift = (code & static_cast<int>(uia::KeyShift)) != 0;
    const bool ctrl = (code & static_cast<int>(uia::KeyCtrl)) != 0;
    const int n = static_cast<int>(text().size());
    std::string& clip = clipboardText();
    if (ctrl && k == KeyA) {
        selectionAnchor = 0;
        selectionEnd = n;
        caret = n;
        caretAtLineEnd = false;
        if (multiLine)
            ensureCaretVisible();
        redraw(0);
        return true;
    }
    if (ctrl && (k == KeyX || k == KeyC || k == KeyV)) {
        if (k == KeyC || k == KeyX) {
            if (hasSelection()) {
                int lo = 0, hi = 0;
                selectionSpan(lo, hi);
                clip = text().substr(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
                if (k == KeyX)
                    deleteSelection();
            }
        } else if (!clip.empty()) {
            // deleteSelection leaves the caret at the start of the gap, which is where the pasted
            // text then goes.
            if (hasSelection())
                deleteSelection();
            replaceText(caret, 0, clip);
            caret += static_cast<int>(clip.size());
        }
        caretAtLineEnd = false;
        if (multiLine)
            ensureCaretVisible();
        redraw(0);
        return true;
    }
    switch (k) {
    case KeyEnter:
        // Plain Enter is refused here so that its character 13 can reach character(), which
        // inserts the new line. With ctrl it commits.
        if (multiLine && !ctrl)
            return false;
        [[fallthrough]];
    case KeyTab:
    case KeyTabAlt:
        // Repeats of a held key are swallowed, so the edit is committed once.
        if (key.firstPress)
            commit(uia::EvKeyDown, const_cast<uia::KeyEvent*>(&key));
        return true;
    case KeyEsc:
        if (key.firstPress) {
            SourceEvent ended{uia::EvKeyDown, const_cast<uia::KeyEvent*>(&key)};
            // Sent before cancel restores the text, so listeners still find the edited one.
            notify(MsgEditEnded, &ended, false);
            cancel();
        }
        return true;
    case KeyBackspace:
        caretAtLineEnd = false;
        if (hasSelection()) {
            deleteSelection();
        } else if (caret > 0) {
            --caret;
            replaceText(caret, 1, std::string());
            if (!multiLine && caret < firstVisible)
                firstVisible = caret;
        }
        if (multiLine)
            ensureCaretVisible();
        break;
    case KeyDel:
        caretAtLineEnd = false;
        if (hasSelection())
            deleteSelection();
        else if (caret < n)
            replaceText(caret, 1, std::string());
        if (multiLine)
            ensureCaretVisible();
        break;
    case KeyLeft:
        if (caret == 0) {
            if (!shift)
                clearSelection();
            break;
        }
        if (multiLine) {
            int start = 0;
            currentLine(&start);
            // At the start of a wrapped line the first step keeps the index and shows the caret at
            // the end of the line above. After a new line the two places have different indices,
            // so a normal step does. The caret is above 0 here, which makes the index valid.
            const bool wrappedStart
                = caret == start && !caretAtLineEnd && text()[static_cast<std::size_t>(caret - 1)] != '\n';
            if (wrappedStart) {
                moveTo(caret, shift);
                caretAtLineEnd = true;
            } else {
                moveTo(caret - 1, shift);
                caretAtLineEnd = false;
            }
            ensureCaretVisible();
        } else {
            moveTo(caret - 1, shift);
        }
        break;
    case KeyRight:
        if (caret == n) {
            if (!shift)
                clearSelection();
            break;
        }
        if (!multiLine) {
            moveTo(caret + 1, shift);
            break;
        }
        // The mirror of KeyLeft. If the second line starts at 6 by wrapping, a step from 5 goes to
        // 6 shown at the end of the first line, and the next step keeps 6 but shows it on the
        // second.
        if (caretAtLineEnd) {
            moveTo(caret, shift);
            caretAtLineEnd = false;
        } else {
            const int before = currentLine(nullptr);
            moveTo(caret + 1, shift);
            caretAtLineEnd = false;
            const int after = currentLine(nullptr);
            // The end of a wrapped line is shown before moving on to the next.
            if (after != before && text()[static_cast<std::size_t>(caret - 1)] != '\n') {
                caretAtLineEnd = true;
            }
        }
        ensureCaretVisible();
        break;
    case KeyUp:
    case KeyDown: {
        if (!multiLine)
            return false;
        int start = 0;
        const int line = currentLine(&start);
        const auto& ls = lines();
        const int target = k == KeyUp ? line - 1 : line + 1;
        // On the first or last line the caret stays, but the key still counts as used.
        if (target < 0 || target >= static_cast<int>(ls.size()))
            break;
        const BitmapFont* font = style.font();
        const std::string& t = text();
        // The column is measured anew from the current caret at each step, so after a short line
        // the caret keeps the smaller offset.
        const int offset = font != nullptr ? font->textWidth(t.c_str() + start, caret - start) : 0;
        bool atEnd = false;
        const int position = positionInLine(target, offset, atEnd);
        moveTo(position, shift);
        caretAtLineEnd = atEnd;
        scrollToLine(target);
        break;
    }
    case KeyHome:
        if (caret == 0) {
            if (!shift)
                clearSelection();
            break;
        }
        if (!multiLine || ctrl) {
            moveTo(0, shift);
            caretAtLineEnd = false;
            if (multiLine)
                scrollToLine(0);
        } else {
            int start = 0;
            // currentLine takes caretAtLineEnd into account, so a caret shown at the end of a
            // wrapped line goes to the start of that line, not of the next.
            currentLine(&start);
            moveTo(start, shift);
            caretAtLineEnd = false;
            ensureCaretVisible();
        }
        break;
    case KeyEnd:
        if (caret == n) {
            // With the caret at the end, the key is used only to drop a selection; otherwise it is
            // reported as unused.
            if (!shift && hasSelection()) {
                clearSelection();
                break;
            }
            return false;
        }
        if (!multiLine || ctrl) {
            moveTo(n, shift);
            caretAtLineEnd = false;
            if (multiLine)
                ensureCaretVisible();
        } else {
            const int index = currentLine(nullptr);
            const auto& ls = lines();
            const Line& line = ls[static_cast<std::size_t>(index)];
            const int end = visibleEnd(line);
            moveTo(end, shift);
            // The end of a wrapped line has the index of the next line's start; without the flag
            // the caret would appear one line lower.
            caretAtLineEnd = end == line.start + line.count && index + 1 < static_cast<int>(ls.size());
            ensureCaretVisible();
        }
        break;
    default:
        return false;
    }
    redraw(0);
    return true;
}

bool TextEdit::character(std::uint8_t c)
{
    // Control characters are swallowed as handled, except 13 in multi-line text.
    if (c < 32 && !(multiLine && c == 13))
        return true;
    const char inserted = c == 13 ? '\n' : static_cast<char>(c);
    const std::string& t = text();
    bool stepBack = false;
    // Worked out before the text changes. Enter at the end of "ab\n" gives "ab\n\n" and a caret of
    // 4, but no line starts there; going back to 3 puts it on the line that the second new line
    // forms.
    if (inserted == '\n' && (caretAtLineEnd || caret == static_cast<int>(t.size())))
        stepBack = caret > 0 && t[static_cast<std::size_t>(caret - 1)] == '\n';
    if (hasSelection())
        deleteSelection();
    replaceText(caret, 0, std::string(1, inserted));
    ++caret;
    caretAtLineEnd = false;
    if (multiLine) {
        if (stepBack)
            --caret;
        ensureCaretVisible();
    }
    redraw(0);
    return true;
}

// ---- pointer --------------------------------------------------------------

bool TextEdit::mouse(int code, const uia::MouseEvent& m)
{
    if (readOnly)
        return false;
    if (code == uia::EvMouseMove) {
        if (editState != 2)
            return false;
        // The first move of a drag fixes the anchor where the press put the caret; later moves
        // shift the end alone.
        if (!hasSelection() && selectionAnchor < 0)
            selectionAnchor = caret;
        const int before = caret;
        caretFromPoint(m.x, m.y);
        selectionEnd = caret;
        if (caret != before) {
            if (multiLine)
                ensureCaretVisible();
            redraw(0);
        }
        return false;
    }
    if (code != uia::EvMouseButton || m.button != 1)
        return false;
    switch (m.action) {
    case 1:
        if (editState == 0) {
            // The first click into a field that is not being edited takes the
            // whole text, so that typing replaces it; later clicks place the
            // caret.
            startEdit();
            selectionAnchor = 0;
            selectionEnd = static_cast<int>(text().size());
            caret = selectionEnd;
            caretVisible = true;
            editState = 1;
            takeKeyboard();
            redraw(0);
            return true;
        }
        // State 2 lasts until the button is released and is what makes moves extend the selection.
        editState = 2;
        capture();
        caretFromPoint(m.x, m.y);
        caretVisible = true;
        clearSelection();
        redraw(0);
        return true;
    case 2:
        if (editState != 2)
            return false;
        releaseCapture();
        editState = 1;
        takeKeyboard();
        return true;
    case 3:
        if (editState == 0)
            startEdit();
        selectionAnchor = 0;
        selectionEnd = static_cast<int>(text().size());
        caret = selectionEnd;
        editState = 1;
        takeKeyboard();
        redraw(0);
        return true;
    default:
        return false;
    }
}

bool TextEdit::doEvent(int code, void* data)
{
    if (code == EvCaptureCancelled) {
        releaseCapture();
        return true;
    }
    // The base class is asked first, and an event it uses for itself does not reach the caret or
    // the text.
    const bool base = multiLine ? ScrollControl::doEvent(code, data) : Control::doEvent(code, data);
    if (base)
        return true;
    if (code == uia::EvTimer) {
        if (editState != 0) {
            caretVisible = !caretVisible;
            redraw(0);
        }
        return true;
    }
    if (code >= 1000 && code <= 1099)
        return data != nullptr && mouse(code, *static_cast<const uia::MouseEvent*>(data));
    if (code >= 1100 && code <= 1199) {
        if (readOnly || editState == 0 || data == nullptr)
            return false;
        // The caret can be -1 or lie behind a text that has since become shorter, and the key code
        // uses it as an index.
        caret = std::clamp(caret, 0, static_cast<int>(text().size()));
        if (code == uia::EvKeyDown)
            return keyDown(
                static_cast<const uia::KeyEvent*>(data)->keyCode, *static_cast<const uia::KeyEvent*>(data));
        if (code == uia::EvChar)
            return character(static_cast<const uia::CharEvent*>(data)->character);
        return false;
    }
    return false;
}

// ---- attach, paint --------------------------------------------------------

void TextEdit::attach(Form* f)
{
    ScrollControl::attach(f);
    if (f != nullptr)
        style.loadPictures(f->pictureLoader(), f->fontLoader(), f->pictureVariant());
    BitmapFont* font = style.font();
    // Settings from a version 2 record have to wait for a loaded font. The top byte of the colour
    // is forced to 255, so 0x00112233 becomes 0xFF112233.
    if (pendingFontSettings && font != nullptr) {
        font->setSelectionPicture(highlightPictureId);
        font->selectionColour = markColour | 0xFF000000u;
        font->caretColour = markColour | 0xFF000000u;
        font->setCaretPicture(caretPictureId);
        pendingFontSettings = false;
    }
    textChanged();
    layout();
    // The flag keeps a second attach without a detach from adding another timer.
    if (!timerRunning && f != nullptr) {
        addTimer(kBlinkTimerId, kBlinkPeriod);
        timerRunning = true;
    }
}

void TextEdit::detach()
{
    if (timerRunning) {
        removeTimer(kBlinkTimerId);
        timerRunning = false;
    }
    if (repeatActive) {
        removeTimer(kRepeatTimerId);
        repeatActive = false;
    }
    if (form() != nullptr)
        style.releasePictures(form()->pictureLoader(), form()->fontLoader());
    // lines() recognises the font by its address, and a font loaded later may get the old one, so
    // the cache is dropped here.
    textChanged();
    Control::detach();
}

void TextEdit::paintSingle(uia::Picture& picture, const BitmapFont& font)
{
    const uia::Rect& b = bounds();
    const uia::Rect area{b.left + style.leftInset, b.top + style.topInset, b.right - style.rightInset,
        b.bottom - style.bottomInset};
    const std::string& t = text();
    const int n = static_cast<int>(t.size());
    firstVisible = std::clamp(firstVisible, 0, n);
    const int c = std::clamp(caret, 0, n);
    // During an edit the scroll position follows the caret: it jumps back to a caret on its left,
    // or drops characters one by one until the caret lies left of the area's right edge.
    if (editState != 0 && n > 0) {
        if (c < firstVisible)
            firstVisible = c;
        while (firstVisible < c
            && area.left + font.textWidth(t.c_str() + firstVisible, c - firstVisible) >= area.right)
            ++firstVisible;
    }
    int dy = 0;
    if (style.vAlign() == 1)
        dy = (area.height() - font.height()) / 2;
    else if (style.vAlign() == 2)
        dy = area.height() - font.height();
    const char* shown = t.c_str() + firstVisible;
    font.drawText(picture, area.left, area.top, 0, dy, area.width(), area.height(), shown, false);
    if (hasSelection()) {
        int lo = 0, hi = 0;
        selectionSpan(lo, hi);
        // The selected part that is scrolled out on the left is skipped, and the offset is
        // measured from the first character drawn.
        lo = std::max(lo, firstVisible);
        if (hi > lo) {
            const int x = font.textWidth(shown, lo - firstVisible);
            const std::string part
                = t.substr(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
            font.drawTextOnBackground(
                picture, area.left, area.top, x, dy, area.width(), area.height(), part.c_str(), false);
        }
    }
    // Tests the caret itself, because c has been clamped and no longer shows a caret of -1.
    if (editState != 0 && caretVisible && caret >= 0)
        font.drawGlyphs(picture, area.left + font.textWidth(shown, c - firstVisible), area.top + dy);
}

void TextEdit::paintMulti(uia::Picture& picture, const BitmapFont& font)
{
    uia::PictureStateSaver saver(picture);
    // Keeps partly scrolled lines from being drawn outside the client area; the saver limits the
    // new clip to this method.
    clipWithin(picture, clientRect);
    const uia::Rect clip = clipOf(picture);
    const std::string& t = text();
    const auto& ls = lines();
    const int h = lineHeight();
    const int left = clientRect.left + style.leftInset;
    const int top = clientRect.top + style.topInset + scrollY;
    const int width = wrapWidth();
    int lo = 0, hi = 0;
    const bool selection = hasSelection();
    if (selection)
        selectionSpan(lo, hi);
    const int first = std::max(0, (clip.top - top) / std::max(h, 1));
    for (int i = first; i < static_cast<int>(ls.size()); ++i) {
        const int y = top + i * h;
        if (y >= clip.bottom)
            break;
        const Line& line = ls[static_cast<std::size_t>(i)];
        const int end = visibleEnd(line);
        const std::string part
            = t.substr(static_cast<std::size_t>(line.start), static_cast<std::size_t>(end - line.start));
        const int x = left + scrollX + alignOffset(width, line.width);
        font.drawText(picture, x, y, 0, 0, clip.right - x, h, part.c_str(), false);
        // Draws the selected part over the plain text, cut to this line: selection 15 to 30 on a
        // line from 10 to 20 gives 15 to 20.
        if (selection && hi > line.start && lo < end) {
            const int a = std::max(lo, line.start), z = std::min(hi, end);
            const int dx = font.textWidth(part.c_str(), a - line.start);
            const std::string sel = t.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(z - a));
            font.drawTextOnBackground(picture, x + dx, y, 0, 0, clip.right - x - dx, h, sel.c_str(), false);
        }
    }
    if (editState != 0 && caretVisible && caret >= 0) {
        int start = 0;
        const int index = currentLine(&start);
        const int c = std::clamp(caret, start, static_cast<int>(t.size()));
        const Line& line = ls[static_cast<std::size_t>(index)];
        const int x
            = left + scrollX + alignOffset(width, line.width) + font.textWidth(t.c_str() + start, c - start);
        font.drawGlyphs(picture, x, top + index * h);
    }
}

void TextEdit::paint(uia::Picture& picture)
{
    style.draw(picture, bounds(), 0, bounds(), "");
    // In multi-line mode the base class paints beneath the text, in single-line mode on top of it.
    if (multiLine)
        ScrollControl::paint(picture);
    const BitmapFont* font = style.font();
    if (font != nullptr) {
        if (multiLine)
            paintMulti(picture, *font);
        else
            paintSingle(picture, *font);
    }
    if (!multiLine)
        Control::paint(picture);
}

// ---- records --------------------------------------------------------------

bool TextEdit::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    const std::uint32_t version = in.readU32();
    // Reads the common tail of versions 1 to 3. The font id comes earlier in the stream, so the
    // caller reads it and passes it in; a nonzero alignment byte becomes 1.
    const auto oldCaption = [&](std::uint32_t fontId) {
        const std::string t = in.readString();
        const std::uint8_t h = in.readU8();
        const std::uint8_t v = in.readU8();
        style.setFontId(fontId);
        style.setText(t);
        style.setAlignment(h != 0 ? 1 : 0, v != 0 ? 1 : 0);
    };
    switch (version) {
    case 4:
        style.read(in);
        break;
    case 3: {
        in.readU32();
        const std::uint32_t fontId = in.readU32();
        oldCaption(fontId);
        break;
    }
    case 2: {
        const std::uint32_t fontId = in.readU32();
        highlightPictureId = in.readU32();
        markColour = in.readU32();
        caretPictureId = in.readU32();
        oldCaption(fontId);
        pendingFontSettings = true;
        break;
    }
    case 1: {
        const std::uint32_t fontId = in.readU32();
        oldCaption(fontId);
        break;
    }
    default:
        return false;
    }
    // The style was filled directly, so the cached lines have to be dropped here.
    textChanged();
    return in.ok();
}

// Writes version 4, where the style holds the text and its look. multiLine and readOnly are not
// written here, so whoever reads the record has to set them.
bool TextEdit::write(StreamReader& out) const
{
    Control::write(out);
    out.writeU32(4);
    style.write(out);
    return out.ok();
}

void registerTextEdit()
{
    registerControlClass("TextEdit", TextEdit::create);
}

} // namespace vgl
