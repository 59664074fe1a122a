// ValueEdit: formatting, dragging, keys, text editing, painting and records.
#include "vgl/ValueEdit.h"

#include "gp/ByteStream.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/BitmapFont.h"
#include "vgl/Form.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vgl {

namespace {

constexpr std::int32_t kShift = static_cast<std::int32_t>(uia::KeyShift);
constexpr int kBlinkTimer = 0;
constexpr int kBlinkPeriod = 10;

// The names are built once, on first use, and then stay in place, so noteName can hand out
// pointers into them. Number 0 is C-2, 60 is C3 (60 / 12 - 2 = 3) and 127 is G8.
const std::array<std::string, 128>& noteNames()
{
    static const std::array<std::string, 128> names = [] {
        static const char* const pitch[12]
            = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
        std::array<std::string, 128> n;
        for (int i = 0; i < 128; ++i)
            n[static_cast<std::size_t>(i)] = std::string(pitch[i % 12]) + std::to_string(i / 12 - 2);
        return n;
    }();
    return names;
}

bool isFlag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

bool isFloatConversion(char c)
{
    return c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G';
}

/// A decimal number (sign, digits, point, exponent) followed only by white space.
bool parseDecimal(const std::string& text, double& out)
{
    // The syntax is checked by hand because strtod alone would also take inf, nan and hexadecimal
    // text, and would stop quietly at trailing letters.
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    const std::size_t start = i;
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            ++digits;
        }
    }
    // Digits on both sides of the point are counted together, so 5. and .5 pass while a lone sign
    // or point fails.
    if (digits == 0)
        return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-'))
            ++j;
        std::size_t expDigits = 0;
        while (j < n && std::isdigit(static_cast<unsigned char>(text[j]))) {
            ++j;
            ++expDigits;
        }
        // An e without exponent digits is not consumed, so in 1e the letter is left over and the
        // check for the end of the text fails.
        if (expDigits > 0)
            i = j;
    }
    const std::size_t end = i;
    while (i < n && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i != n)
        return false;
    out = std::strtod(text.substr(start, end - start).c_str(), nullptr);
    // A number such as 1e999 turns into infinity and is refused here. out has already been written
    // by then, so callers must test the result first.
    return std::isfinite(out);
}

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// Expands at most one float conversion and copies everything else as text, so a format string
// cannot make snprintf read an argument that was not passed. With %.2f dB, 1.5 gives 1.50 dB,
// while %d, %s or a second %f come out as written.
std::string formatNumber(const std::string& format, double value)
{
    std::string out;
    bool converted = false;
    const std::size_t n = format.size();
    std::size_t i = 0;
    while (i < n && out.size() < kMaxValueText) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < n && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        if (!converted) {
            std::size_t j = i + 1;
            // The specification is put together from parsed parts instead of copied from the
            // format, so only flags, width, precision and a float letter reach snprintf.
            std::string spec = "%";
            while (j < n && isFlag(format[j]) && spec.size() < 8)
                spec += format[j++];
            int width = 0;
            while (j < n && std::isdigit(static_cast<unsigned char>(format[j]))) {
                // Limiting the width at each digit keeps a long run of digits from overflowing the
                // int.
                width = std::min(width * 10 + (format[j] - '0'), static_cast<int>(kMaxValueText));
                ++j;
            }
            // -1 means that no precision was given. A point without digits means 0, as in printf.
            int precision = -1;
            if (j < n && format[j] == '.') {
                precision = 0;
                ++j;
                while (j < n && std::isdigit(static_cast<unsigned char>(format[j]))) {
                    precision = std::min(precision * 10 + (format[j] - '0'), 60);
                    ++j;
                }
            }
            // The l is dropped, since it changes nothing for a double.
            if (j < n && format[j] == 'l')
                ++j;
            if (j < n && isFloatConversion(format[j])) {
                if (width > 0)
                    spec += std::to_string(width);
                if (precision >= 0)
                    spec += "." + std::to_string(precision);
                spec += format[j];
                char buffer[512];
                const int written = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
                // snprintf returns the length the full text needs, which can exceed the buffer, so
                // the count is held to the 511 characters that fit.
                if (written > 0)
                    out.append(buffer, std::min(static_cast<std::size_t>(written), sizeof buffer - 1));
                converted = true;
                i = j + 1;
                continue;
            }
        }
        // Reached when no float conversion follows or one has already been used. Only the percent
        // sign is copied, and the scan goes on right behind it.
        out += '%';
        ++i;
    }
    // The loop checks the length only between steps, and one conversion can add many characters at
    // once.
    if (out.size() > kMaxValueText)
        out.resize(kMaxValueText);
    return out;
}

// A number outside 0 to 127 gives an empty string, not null.
const char* noteName(int n)
{
    return n >= 0 && n < 128 ? noteNames()[static_cast<std::size_t>(n)].c_str() : "";
}

ValueEdit::ValueEdit()
{
    setFocusable(true);
}

ValueEdit::~ValueEdit() = default;

// Whole-number types drop the fraction toward zero, so 2.9 is shown as 2. An unknown type leaves
// the text empty.
void ValueEdit::formatValue(std::string& out, float v) const
{
    out.clear();
    switch (m_type) {
    case Number:
        if (!(m_hideZero && v == 0.0f))
            out = formatNumber(m_format, static_cast<double>(v));
        break;
    case Integer: {
        const int n = static_cast<int>(v);
        // The whole number goes in as a double because formatNumber expands only float
        // conversions, for example %.0f. With m_hideZero set, 0.4 is hidden too, as it truncates
        // to 0.
        if (!(m_hideZero && n == 0))
            out = formatNumber(m_format, static_cast<double>(n));
        break;
    }
    case Note: {
        const int n = static_cast<int>(v);
        out = n >= 0 && n < 128 ? noteName(n) : "???";
        break;
    }
    case Channel: {
        const int n = static_cast<int>(v);
        out = n == 0 ? "omni" : (v < 17.0f ? std::to_string(n) : "???");
        break;
    }
    default:
        break;
    }
}

// Limits and stores the value, refreshes the text and only then notifies, so listeners find the
// new state in place. The message goes out even if the value did not change; key compares first to
// avoid that.
void ValueEdit::setValue(float v, bool notifyListeners, int code, void* event, bool final)
{
    if (v < m_minimum)
        v = m_minimum;
    // The maximum is applied last, so it wins if the two limits are crossed.
    if (v > m_maximum)
        v = m_maximum;
    m_value = v;
    std::string shown;
    formatValue(shown, v);
    if (m_style.setText(shown))
        redraw(0);
    if (notifyListeners) {
        // Only the sent value loses its fraction. m_value keeps it, so small drag steps on
        // whole-number types add up: five steps of 0.2 make 1.
        const float sent = m_type >= Integer && m_type <= Channel ? std::trunc(v) : v;
        ValueEditMessage message{SourceEvent{code, event}, sent, static_cast<std::uint8_t>(final ? 1 : 0)};
        notify(MsgValueChanged, &message, false);
    }
}

// Note and Channel replace the limits with their own range and bring the value into it. Number and
// Integer keep the limits and the value they find.
void ValueEdit::setType(int type)
{
    m_type = type;
    if (type == Note) {
        m_minimum = 0.0f;
        m_maximum = 127.0f;
    } else if (type == Channel) {
        m_minimum = 0.0f;
        m_maximum = 16.0f;
    }
    if (type == Note || type == Channel)
        setValue(m_value);
}

// Ignored for Note and Channel, whose range belongs to setType. Setting the value again brings it
// inside the new limit and updates the text.
void ValueEdit::setMinimum(float v)
{
    if (m_type != Number && m_type != Integer)
        return;
    m_minimum = v;
    setValue(m_value);
}

void ValueEdit::setMaximum(float v)
{
    if (m_type != Number && m_type != Integer)
        return;
    m_maximum = v;
    setValue(m_value);
}

// Replaces the shown text and leaves m_value alone. The selection offsets belong to the old text,
// so they go back to -1, which means no selection.
void ValueEdit::setText(const std::string& text)
{
    if (!m_style.setText(text))
        return;
    uia::Rect r = bounds();
    // The fitting works on a copy of the bounds, and setBounds is called only if an edge has
    // moved.
    m_style.fitToPicture(r);
    if (r.left != bounds().left || r.top != bounds().top || r.right != bounds().right
        || r.bottom != bounds().bottom)
        setBounds(r);
    m_selStart = m_selEnd = -1;
    redraw(0);
}

void ValueEdit::attach(Form* f)
{
    Control::attach(f);
    if (f != nullptr)
        m_style.loadPictures(f->pictureLoader(), f->fontLoader(), f->pictureVariant());
    // The flag holds the result of addTimer, so a timer that did not start is tried again on the
    // next attach, and detach removes only one that runs.
    if (!m_timerRunning)
        m_timerRunning = addTimer(kBlinkTimer, kBlinkPeriod);
}

void ValueEdit::detach()
{
    if (m_timerRunning) {
        removeTimer(kBlinkTimer);
        m_timerRunning = false;
    }
    // The loaders come from the form, so the pictures are released before Control::detach.
    if (form() != nullptr)
        m_style.releasePictures(form()->pictureLoader(), form()->fontLoader());
    Control::detach();
}

uia::Rect ValueEdit::textArea() const
{
    const uia::Rect& b = bounds();
    return uia::Rect{b.left + m_style.leftInset, b.top + m_style.topInset, b.right - m_style.rightInset,
        b.bottom - m_style.bottomInset};
}

// Turns a mouse x into a position from 0 to the text length. Inset, centring and scroll offset
// have to match paint, or the caret would appear beside the click.
int ValueEdit::cursorFromX(int x) const
{
    const std::string& t = m_style.text();
    const int length = static_cast<int>(t.size());
    const int first = std::min(std::max(m_firstVisible, 0), length);
    const BitmapFont* font = m_style.font();
    int xr = x - bounds().left - m_style.leftInset;
    if (m_style.hAlign() == 1 && first == 0) {
        const int textWidth = font != nullptr ? font->textWidth(t.c_str(), -1) : 0;
        xr -= (textArea().width() - textWidth) / 2;
    }
    int index = 0;
    if (font != nullptr)
        index = font->query(t.c_str() + first, xr);
    else
        index = std::min(std::max(xr, 0) / 6, length - first);
    int cursor = index + first;
    // Left of scrolled text the position steps back by one. paint then moves m_firstVisible to the
    // cursor, so a drag to the left brings hidden characters into view.
    if (first > 0 && xr < 0 && cursor > 0)
        --cursor;
    return std::min(cursor, length);
}

// The caret goes to the front, so paint scrolls a long text back to its start.
void ValueEdit::selectAll()
{
    m_selStart = 0;
    m_selEnd = static_cast<int>(m_style.text().size());
    m_cursor = 0;
}

void ValueEdit::beginEditing()
{
    // cancelEditing restores the text as it stands at this moment.
    m_savedText = m_style.text();
    m_editState = Editing;
    takeKeyboard();
}

void ValueEdit::cancelEditing()
{
    m_style.setText(m_savedText);
    m_cursor = -1;
    // Idle is set before the keyboard is given up, so if that leads to deactivate, there is
    // nothing left to commit.
    m_editState = Idle;
    m_firstVisible = 0;
    m_selStart = m_selEnd = -1;
    releaseKeyboard();
    redraw(0);
}

// Sets the parsed number through setValue, which limits it, and marks the message as final. If the
// text is not a number, the text of the current value returns and no message is sent.
bool ValueEdit::applyNumber(int code, void* data)
{
    double parsed = 0.0;
    if (!parseDecimal(m_style.text(), parsed)) {
        std::string shown;
        formatValue(shown, m_value);
        m_style.setText(shown);
        return false;
    }
    setValue(static_cast<float>(parsed), true, code, data, true);
    return true;
}

// Tries the words of the type first and a plain number second. For a Note, c#3 is raised to C#3
// and found at index 61, and typing 61 gives the same value.
void ValueEdit::commit(int code, void* data)
{
    const std::string typed = upper(m_style.text());
    if (m_type == Note) {
        const auto& names = noteNames();
        const auto it = std::find(names.begin(), names.end(), typed);
        if (it != names.end())
            setValue(static_cast<float>(it - names.begin()), true, code, data, true);
        else
            applyNumber(code, data);
    } else if (m_type == Channel && typed == "OMNI") {
        setValue(0.0f, true, code, data, true);
    } else {
        applyNumber(code, data);
    }
    // The text always shows the value that is now set.
    std::string shown;
    formatValue(shown, m_value);
    m_style.setText(shown);
    m_editState = Idle;
    m_cursor = 0;
    m_firstVisible = 0;
    releaseKeyboard();
    m_selStart = m_selEnd = -1;
    redraw(0);
}

// Ends an open edit through commit. Code 0 and a null record show listeners that no input event
// caused the change.
void ValueEdit::deactivate()
{
    if (m_editState != Idle)
        commit(0, nullptr);
}

// Turns the vertical distance from the anchor into a new value; moving up lowers y and so raises
// the value. These messages are not final, as pointer sends the final one on release.
void ValueEdit::dragStep(const uia::MouseEvent& e, void* data)
{
    const bool shift = (e.modifiers & kShift) != 0;
    // When shift changes, the anchor moves to this point. dy is then 0 for this event, and the
    // value does not jump as the scale changes.
    if (shift != m_fine) {
        m_fine = shift;
        m_anchorX = e.x;
        m_anchorY = e.y;
    }
    const float dy = static_cast<float>(e.y - m_anchorY);
    // With an m_dragScale of 0.5, ten pixels up add 5, or 1 while shift is held.
    const float s = m_fine ? m_dragScale * 0.2f : m_dragScale;
    float v = m_value;
    if (m_dragMode == 1 || (m_dragMode == 2 && m_minimum <= 0.0f)) {
        // A range that reaches 0 or below has no logarithm: it drags linearly.
        v = m_value - dy * s;
    } else if (m_dragMode == 2) {
        // Equal distances multiply the value by equal factors. With limits 10 and 10000, a value
        // of 100 and s at 0.01, 100 pixels up take the logarithm from 2 to 3 and the value to
        // 1000.
        const float lo = std::log10(m_minimum), hi = std::log10(m_maximum);
        float l = std::log10(std::max(m_value, m_minimum)) - dy * s;
        l = std::min(std::max(l, lo), hi);
        v = std::pow(10.0f, l);
    }
    if (m_dragMode == 1 || m_dragMode == 2) {
        // m_value already contains this step, so the next one is measured from here. After a push
        // past a limit, turning back therefore acts at once.
        m_anchorX = e.x;
        m_anchorY = e.y;
    }
    setValue(v, true, uia::EvMouseMove, data, false);
}

void ValueEdit::startSelecting(int x)
{
    m_editState = Selecting;
    m_cursor = cursorFromX(x);
    // The selection stays empty until the mouse moves. Until then only m_cursor remembers where
    // the press was.
    m_selStart = m_selEnd = -1;
    capture();
    redraw(0);
}

// Runs the mouse side of the edit states. From Idle a press leads to Dragging or Selecting,
// depending on the settings; a release turns Selecting into Editing and Dragging back into Idle.
bool ValueEdit::pointer(int code, const uia::MouseEvent& e, void* data)
{
    const bool press = code == uia::EvMouseButton && e.action == 1;
    const bool release = code == uia::EvMouseButton && e.action == 2;
    const bool leftDouble = code == uia::EvMouseButton && e.action == 3 && e.button == 1;
    const bool move = code == uia::EvMouseMove;
    switch (m_editState) {
    case Idle:
        // Drag mode is tested first, so m_editOnClick has no effect while it is on. Text editing
        // is then reached by a double click.
        if (m_dragMode != 0) {
            if (leftDouble) {
                selectAll();
                beginEditing();
                redraw(0);
                return true;
            }
            if (press) {
                m_editState = Dragging;
                capture();
                m_anchorX = e.x;
                m_anchorY = e.y;
                m_fine = false;
                return true;
            }
        } else if (m_editOnClick) {
            if (press) {
                startSelecting(e.x);
                return true;
            }
        } else if (leftDouble) {
            // The value goes to 0 only if 0 lies strictly between the limits. Otherwise the double
            // click is consumed without a change.
            if (m_minimum < 0.0f && 0.0f < m_maximum)
                setValue(0.0f, true, code, data, true);
            return true;
        }
        break;
    case Editing:
        if (leftDouble) {
            selectAll();
            redraw(0);
            return true;
        }
        if (press && e.button == 1) {
            startSelecting(e.x);
            return true;
        }
        break;
    case Selecting:
        if (leftDouble) {
            selectAll();
            beginEditing();
            redraw(0);
            return true;
        }
        if (release) {
            m_selEnd = m_cursor;
            releaseCapture();
            beginEditing();
            return true;
        }
        if (move) {
            // The first move fixes the start at the pressed position. After that only the end
            // follows the mouse, and it may lie left of the start.
            if (m_selStart < 0)
                m_selStart = m_cursor;
            const int c = cursorFromX(e.x);
            m_selEnd = c;
            if (c != m_cursor) {
                m_cursor = c;
                redraw(0);
            }
            return true;
        }
        break;
    case Dragging:
        if (move) {
            dragStep(e, data);
            return true;
        }
        if (release) {
            // The value is sent once more, now marked final, so listeners can tell that the drag
            // is over.
            setValue(m_value, true, code, data, true);
            releaseCapture();
            m_editState = Idle;
            return true;
        }
        break;
    default:
        break;
    }
    // Button events count as handled even if no state used them; unused moves do not.
    return code == uia::EvMouseButton;
}

// Start and end may come in either order: 5 and 2 remove three characters from position 2 and
// leave the cursor there. Both are held inside the text before they serve as offsets.
void ValueEdit::deleteSelection()
{
    const int a = std::min(m_selStart, m_selEnd), b = std::max(m_selStart, m_selEnd);
    std::string t = m_style.text();
    const int length = static_cast<int>(t.size());
    const int from = std::min(std::max(a, 0), length), to = std::min(std::max(b, 0), length);
    t.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    m_style.setText(t);
    m_cursor = from;
    m_selStart = m_selEnd = -1;
}

// In Idle and Dragging, keys step the value; in the other states they edit the text. The same code
// can differ between the two: 22 sets the maximum in the first and goes to the start of the text
// in the second. data must not be null, which doEvent checks.
bool ValueEdit::key(int code, void* data)
{
    if (m_editState == Idle || m_editState == Dragging) {
        if (code != uia::EvKeyDown || !m_arrowKeys || !isFocused())
            return false;
        const int k = static_cast<const uia::KeyEvent*>(data)->keyCode & 0xFFFF;
        // a is the small step and b the large one. For a Number both follow m_dragScale, so 0.1
        // gives 0.5 and 5. For a Note b is 12, one octave.
        float a = 1.0f, b = 10.0f;
        if (m_type == Number) {
            a = 5.0f * m_dragScale;
            b = 10.0f * a;
        } else if (m_type == Note) {
            b = 12.0f;
        }
        float v = m_value;
        switch (k) {
        case 129:
            v += a;
            break;
        case 130:
            v -= a;
            break;
        case 24:
            v += b;
            break;
        case 25:
            v -= b;
            break;
        case 22:
            v = m_maximum;
            break;
        case 23:
            v = m_minimum;
            break;
        case 149:
            if (m_minimum < 0.0f && 0.0f < m_maximum)
                v = 0.0f;
            break;
        default:
            return false;
        }
        v = std::min(std::max(v, m_minimum), m_maximum);
        // The value is limited before the comparison, so a key pressed at the limit sends no
        // message, though it still counts as handled.
        if (v != m_value)
            setValue(v, true, code, data, true);
        return true;
    }
    std::string t = m_style.text();
    const int length = static_cast<int>(t.size());
    // cancelEditing leaves -1 in m_cursor and the text may have become shorter, so the cursor is
    // brought into range before it is used as an offset.
    m_cursor = std::min(std::max(m_cursor, 0), length);
    if (code == uia::EvChar) {
        if (m_editState != Editing)
            return false;
        const std::uint8_t ch = static_cast<const uia::CharEvent*>(data)->character;
        // Codes below 32 are consumed but not inserted, so control characters do not end up in the
        // text.
        if (ch < 32)
            return true;
        if (hasSelection()) {
            const int a = std::max(0, std::min(m_selStart, m_selEnd));
            const int b = std::min(length, std::max(m_selStart, m_selEnd));
            // Typing replaces the selection in one step. With positions 1 to 3 selected in 12.5, a
            // 7 gives 175 and the cursor goes to 2.
            t.replace(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a), 1, static_cast<char>(ch));
            m_cursor = a + 1;
        } else {
            t.insert(static_cast<std::size_t>(m_cursor), 1, static_cast<char>(ch));
            ++m_cursor;
        }
        m_style.setText(t);
        m_selStart = m_selEnd = -1;
        redraw(0);
        return true;
    }
    if (code != uia::EvKeyDown)
        return false;
    const auto* ke = static_cast<const uia::KeyEvent*>(data);
    const int k = ke->keyCode & 0xFFFF;
    const bool shift = (ke->keyCode & kShift) != 0;
    switch (k) {
    case 6:
    case 13:
        commit(code, data);
        return true;
    case 1:
        cancelEditing();
        return true;
    case 5:
        // A selection is removed as a whole. Without one, this code takes the character before the
        // cursor, and code 21 the one after it.
        if (hasSelection()) {
            deleteSelection();
        } else if (m_cursor > 0) {
            t.erase(static_cast<std::size_t>(m_cursor - 1), 1);
            m_style.setText(t);
            --m_cursor;
        }
        redraw(0);
        return true;
    case 21:
        if (hasSelection()) {
            deleteSelection();
        } else if (m_cursor < length) {
            t.erase(static_cast<std::size_t>(m_cursor), 1);
            m_style.setText(t);
        }
        redraw(0);
        return true;
    case 22:
    case 23:
    case 131:
    case 132: {
        int target = m_cursor;
        if (k == 22)
            target = 0;
        else if (k == 23)
            target = length;
        else if (k == 131)
            target = std::max(0, m_cursor - 1);
        else
            target = std::min(length, m_cursor + 1);
        // At an end of the text the cursor cannot move, but a key without shift still drops the
        // selection.
        if (target == m_cursor) {
            if (!shift)
                m_selStart = m_selEnd = -1;
        } else if (shift) {
            // The old cursor becomes the fixed end when a selection begins; later shifted moves
            // change only m_selEnd.
            if (!hasSelection())
                m_selStart = m_cursor;
            m_cursor = target;
            m_selEnd = target;
        } else {
            m_cursor = target;
            m_selStart = m_selEnd = -1;
        }
        redraw(0);
        return true;
    }
    default:
        return false;
    }
}

bool ValueEdit::doEvent(int code, void* data)
{
    // The base class sees the event first, but its result does not stop the handling below. It
    // only feeds into the return value.
    const bool base = Control::doEvent(code, data);
    if (code == uia::EvTimer) {
        // The caret flips only outside Idle, so an idle control is not redrawn at each tick.
        if (m_editState != Idle) {
            m_caretOn = !m_caretOn;
            redraw(0);
        }
        return true;
    }
    if (code == EvCaptureCancelled) {
        releaseCapture();
        return true;
    }
    if (code >= 1000 && code <= 1099) {
        // Only button and move events are cast to MouseEvent. Other codes in this range keep the
        // base class's answer.
        if (data == nullptr || (code != uia::EvMouseButton && code != uia::EvMouseMove))
            return base;
        return pointer(code, *static_cast<const uia::MouseEvent*>(data), data) || base;
    }
    if (code >= 1100 && code <= 1199) {
        if (data == nullptr)
            return base;
        return key(code, data) || base;
    }
    return base;
}

void ValueEdit::paint(uia::Picture& picture)
{
    const uia::Rect& b = bounds();
    if (m_editState == Idle || m_editState == Dragging) {
        m_style.draw(picture, b, 0, b);
    } else {
        // During editing the style gets an empty text, because the text, selection and caret are
        // drawn below with their own scroll offset.
        m_style.draw(picture, b, 0, b, "");
        const BitmapFont* font = m_style.font();
        const std::string& t = m_style.text();
        const int length = static_cast<int>(t.size());
        const uia::Rect area = textArea();
        if (font != nullptr && area.width() > 0 && area.height() > 0) {
            const int cursor = std::min(std::max(m_cursor, 0), length);
            m_firstVisible = std::min(std::max(m_firstVisible, 0), length);
            if (cursor < m_firstVisible)
                m_firstVisible = cursor;
            // Scrolls on until the text before the cursor is narrower than the area. With
            // characters of 6 pixels, a width of 60 and the cursor at 15, m_firstVisible stops at
            // 6, since nine characters take 54.
            while (m_firstVisible < cursor
                && font->textWidth(t.c_str() + m_firstVisible, cursor - m_firstVisible) >= area.width())
                ++m_firstVisible;
            const char* shown = t.c_str() + m_firstVisible;
            const int textWidth = font->textWidth(shown, -1);
            int dx = 0;
            // Centring applies only while nothing is scrolled off the left, the same rule as in
            // cursorFromX.
            if (m_style.hAlign() == 1 && m_firstVisible == 0)
                dx = (area.width() - textWidth) / 2;
            const int dy = m_style.vAlign() == 1 ? (area.height() - font->height()) / 2 : 0;
            if (hasSelection()) {
                // The start is cut at the first visible character, because shown begins there and
                // the offset into it must not be negative.
                const int a = std::max(m_firstVisible, std::min(m_selStart, m_selEnd));
                const int e = std::min(length, std::max(m_selStart, m_selEnd));
                const int x0 = area.left + dx + font->textWidth(shown, a - m_firstVisible);
                const int x1 = std::min(b.right, area.left + dx + font->textWidth(shown, e - m_firstVisible));
                if (font->selectionPicture().picture != nullptr) {
                    // With a selection picture the whole text is drawn first and the selected part
                    // again on top, with its background. With a plain colour the fill has to come
                    // before the text, or it would cover it.
                    font->drawText(
                        picture, area.left, area.top, dx, dy, area.width(), area.height(), shown, false);
                    if (x1 > x0) {
                        const std::string selected = t.substr(
                            static_cast<std::size_t>(a), static_cast<std::size_t>(std::max(0, e - a)));
                        font->drawTextOnBackground(
                            picture, x0, area.top, 0, dy, x1 - x0, area.height(), selected.c_str(), false);
                    }
                } else {
                    if (x1 > x0)
                        picture.fillRect(x0, area.top + dy, x1 - x0, font->height(), font->selectionColour);
                    font->drawText(
                        picture, area.left, area.top, dx, dy, area.width(), area.height(), shown, false);
                }
            } else {
                font->drawText(
                    picture, area.left, area.top, dx, dy, area.width(), area.height(), shown, false);
            }
            if (m_caretOn)
                font->drawGlyphs(
                    picture, area.left + dx + font->textWidth(shown, cursor - m_firstVisible), area.top + dy);
        }
    }
    if (isFocused() || isMarked())
        Control::paint(picture);
}

bool ValueEdit::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    // Records before version 3 carry no type and are read as Number. Version 1 holds only the
    // style.
    int type = Number;
    const std::uint32_t version = in.readU32();
    if (version < 1 || version > 3)
        return false;
    m_style.read(in);
    if (version >= 2) {
        m_minimum = in.readFloat();
        m_maximum = in.readFloat();
        m_format = in.readString();
        m_editOnClick = in.readU8() != 0;
        m_hideZero = in.readU8() != 0;
        m_dragMode = static_cast<int>(in.readU32());
        m_dragScale = in.readFloat();
        m_arrowKeys = in.readU8() != 0;
        if (version == 3)
            type = static_cast<int>(in.readU32());
    }
    // The type is set after the limits are read, because for Note and Channel setType replaces
    // them with the fixed range.
    setType(type);
    return in.ok();
}

bool ValueEdit::write(StreamReader& out) const
{
    Control::write(out);
    // Version 3 is always written, with the fields in the order read takes them, so the two
    // methods must change together.
    out.writeU32(3);
    m_style.write(out);
    out.writeFloat(m_minimum);
    out.writeFloat(m_maximum);
    out.writeString(m_format);
    out.writeU8(m_editOnClick ? 1 : 0);
    out.writeU8(m_hideZero ? 1 : 0);
    out.writeU32(static_cast<std::uint32_t>(m_dragMode));
    out.writeFloat(m_dragScale);
    out.writeU8(m_arrowKeys ? 1 : 0);
    out.writeU32(static_cast<std::uint32_t>(m_type));
    return out.ok();
}

void registerValueEdit()
{
    registerControlClass("ValueEdit", ValueEdit::create);
}

} // namespace vgl
