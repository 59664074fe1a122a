// Dialogs and file and folder choosers drawn by the layer itself, in windows
// of any window system: the X11 window system installs this backend while it
// is open, and tests drive it on the headless one with synthetic input.
//
// A dialog's controls are placed from their dialog units with the window
// system's base units and drawn with its fillRect and drawText. The keys are
// the usual ones: Tab and Shift+Tab move the focus, Enter takes the focused
// button or else the default button, Space presses the focused button or box,
// Escape and the close box close the dialog (result 0, as on the headless
// backend). While a modal dialog runs, input for the program's other windows
// is dropped and their paint requests are repeated once it has closed.
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/CursorImage.h"
#include "oslayer/ui/Dialog.h"
#include "oslayer/ui/WindowSystem.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fnmatch.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace oslayer::ui {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFace = 0xECECEC, kText = 0x101010, kDimText = 0x8C8C8C, kFrame = 0x909090,
                        kFocusFrame = 0x3070C0, kField = 0xFFFFFF, kPressed = 0xD4D4D4, kHighlight = 0xCFE0F5,
                        kBarFill = 0x3C8CD0;

// Virtual key numbers of the keys the dialogs answer.
enum : int {
    kVkBack = 8,
    kVkTab = 9,
    kVkReturn = 13,
    kVkEscape = 27,
    kVkSpace = 32,
    kVkPageUp = 33,
    kVkPageDown = 34,
    kVkEnd = 35,
    kVkHome = 36,
    kVkUp = 38,
    kVkDown = 40,
};

constexpr std::size_t kEditLimit = 1024;
constexpr std::uint32_t kDoubleClickMs = 500;

// --- drawing helpers --------------------------------------------------------

void frame(WindowSystem& ws, WindowId id, const WsRect& r, std::uint32_t rgb, int thickness = 1)
{
    ws.fillRect(id, {r.left, r.top, r.right, r.top + thickness}, rgb);
    ws.fillRect(id, {r.left, r.bottom - thickness, r.right, r.bottom}, rgb);
    ws.fillRect(id, {r.left, r.top, r.left + thickness, r.bottom}, rgb);
    ws.fillRect(id, {r.right - thickness, r.top, r.right, r.bottom}, rgb);
}

int textWidth(const WindowSystem& ws, const std::string& text)
{
    int w = 0, ascent = 0, height = 0;
    ws.textExtent(text, w, ascent, height);
    return w;
}

// The text cut (at a character boundary) to fit the width.
std::string fitted(const WindowSystem& ws, std::string text, int width)
{
    while (!text.empty() && textWidth(ws, text) > width) {
        text.pop_back();
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
            text.pop_back();
    }
    return text;
}

// The last characters of the text that fit the width (an edit field shows
// the end it is typed at).
std::string fittedTail(const WindowSystem& ws, std::string text, int width)
{
    while (!text.empty() && textWidth(ws, text) > width) {
        std::size_t n = 1;
        while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            ++n;
        text.erase(0, n);
    }
    return text;
}

enum class Align { Left, Centre };

void label(WindowSystem& ws, WindowId id, const WsRect& r, const std::string& text, std::uint32_t rgb,
    Align align = Align::Left)
{
    int w = 0, ascent = 0, height = 0;
    const std::string shown = fitted(ws, text, r.width());
    ws.textExtent(shown, w, ascent, height);
    const int x = align == Align::Centre ? r.left + (r.width() - w) / 2 : r.left;
    ws.drawText(id, x, r.top + (r.height() - height) / 2 + ascent, shown, rgb);
}

// Breaks a text at its line ends and between words to fit the width.
std::vector<std::string> wrapped(const WindowSystem& ws, const std::string& text, int width)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string paragraph = text.substr(pos, end - pos);
        std::string line;
        std::size_t w = 0;
        while (w <= paragraph.size()) {
            std::size_t space = paragraph.find(' ', w);
            if (space == std::string::npos)
                space = paragraph.size();
            const std::string word = paragraph.substr(w, space - w);
            const std::string tried = line.empty() ? word : line + " " + word;
            if (!line.empty() && textWidth(ws, tried) > width) {
                lines.push_back(line);
                line = word;
            } else {
                line = tried;
            }
            w = space + 1;
        }
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

bool clickable(ControlKind k)
{
    return k == ControlKind::Button || k == ControlKind::DefaultButton || k == ControlKind::CheckBox
        || k == ControlKind::RadioButton || k == ControlKind::Edit;
}

bool isButton(ControlKind k)
{
    return k == ControlKind::Button || k == ControlKind::DefaultButton;
}

// --- one dialog's controls in a window ----------------------------------------

class Pane {
public:
    Pane(const WindowSystem& ws, Dialog& dialog, DialogHandler* handler, int originX, int originY)
        : m_dialog(dialog)
        , m_handler(handler)
        , m_originX(originX)
        , m_originY(originY)
    {
        ws.dialogBaseUnits(m_baseX, m_baseY);
        m_baseX = std::max(m_baseX, 1);
        m_baseY = std::max(m_baseY, 1);
    }

    Dialog& dialog() const { return m_dialog; }
    DialogHandler* handler() const { return m_handler; }
    int pixelWidth() const { return m_dialog.layout().width * m_baseX / 4; }
    int pixelHeight() const { return m_dialog.layout().height * m_baseY / 8; }

    WsRect rectOf(const ControlLayout& c) const
    {
        return {m_originX + c.x * m_baseX / 4, m_originY + c.y * m_baseY / 8,
            m_originX + (c.x + c.width) * m_baseX / 4, m_originY + (c.y + c.height) * m_baseY / 8};
    }

    const ControlState* state(const ControlLayout& c) const
    {
        return c.id >= 0 ? m_dialog.control(c.id) : nullptr;
    }

    bool enabled(const ControlLayout& c) const
    {
        const ControlState* s = state(c);
        return s ? s->enabled : !c.disabled;
    }

    /// The clickable, enabled control under a point, or -1.
    int controlAt(int x, int y) const
    {
        const auto& controls = m_dialog.layout().controls;
        for (auto it = controls.rbegin(); it != controls.rend(); ++it)
            if (it->id >= 0 && clickable(it->kind) && enabled(*it) && rectOf(*it).contains(x, y))
                return it->id;
        return -1;
    }

    /// The controls that take the focus, in template order.
    std::vector<int> focusOrder() const
    {
        std::vector<int> ids;
        for (const auto& c : m_dialog.layout().controls)
            if (c.id >= 0 && clickable(c.kind) && enabled(c))
                ids.push_back(c.id);
        return ids;
    }

    ControlKind kindOf(int id) const
    {
        const ControlState* s = m_dialog.control(id);
        return s ? s->layout.kind : ControlKind::Static;
    }

    int defaultButton() const
    {
        for (const auto& c : m_dialog.layout().controls)
            if (c.id >= 0 && c.kind == ControlKind::DefaultButton && enabled(c))
                return c.id;
        return -1;
    }

    /// What a click does: boxes toggle, radio buttons check, buttons and boxes
    /// tell the handler. Edits only take the focus.
    void click(int id)
    {
        const ControlState* c = m_dialog.control(id);
        if (!c || !c->enabled || c->layout.kind == ControlKind::Edit)
            return;
        if (c->layout.kind == ControlKind::CheckBox)
            m_dialog.setChecked(id, !c->checked);
        else if (c->layout.kind == ControlKind::RadioButton)
            m_dialog.setChecked(id, true);
        if (m_handler)
            m_handler->onCommand(m_dialog, id);
    }

    void type(int id, unsigned char c)
    {
        ControlState* s = m_dialog.mutableControl(id);
        if (!s || s->layout.kind != ControlKind::Edit || s->layout.readOnly || !s->enabled)
            return;
        if (c >= 0x20 && c != 0x7F && s->text.size() < kEditLimit)
            s->text.push_back(static_cast<char>(c));
    }

    void erase(int id)
    {
        ControlState* s = m_dialog.mutableControl(id);
        if (!s || s->layout.kind != ControlKind::Edit || s->layout.readOnly || !s->enabled)
            return;
        while (!s->text.empty()) {
            const unsigned char last = static_cast<unsigned char>(s->text.back());
            s->text.pop_back();
            if ((last & 0xC0) != 0x80)
                break;
        }
    }

    void paint(WindowSystem& ws, WindowId id, int focus, int pressed) const
    {
        int unusedWidth = 0, ascent = 0, lineHeight = 0;
        ws.textExtent("Ag", unusedWidth, ascent, lineHeight);
        for (const auto& c : m_dialog.layout().controls) {
            const WsRect r = rectOf(c);
            const ControlState* s = state(c);
            const std::string& text = s ? s->text : c.text;
            const bool on = enabled(c);
            const std::uint32_t ink = on ? kText : kDimText;
            const bool focused = c.id >= 0 && c.id == focus;
            switch (c.kind) {
            case ControlKind::Static: {
                int y = r.top;
                for (const auto& line : wrapped(ws, text, r.width())) {
                    if (y + lineHeight > r.bottom && y != r.top)
                        break;
                    ws.drawText(id, r.left, y + ascent, fitted(ws, line, r.width()), ink);
                    y += lineHeight;
                }
                break;
            }
            case ControlKind::Edit: {
                ws.fillRect(id, r, c.readOnly || !on ? kFace : kField);
                frame(ws, id, r, focused ? kFocusFrame : kFrame);
                const WsRect inner{r.left + 3, r.top, r.right - 5, r.bottom};
                const std::string shown = fittedTail(ws, text, inner.width());
                label(ws, id, inner, shown, ink);
                if (focused) {
                    const int x = inner.left + textWidth(ws, shown) + 1;
                    ws.fillRect(id, {x, r.top + 3, x + 1, r.bottom - 3}, kText);
                }
                break;
            }
            case ControlKind::Button:
            case ControlKind::DefaultButton: {
                ws.fillRect(id, r, c.id == pressed && c.id >= 0 ? kPressed : kField);
                const bool strong = focused || (c.kind == ControlKind::DefaultButton && on);
                frame(ws, id, r, strong ? kFocusFrame : kFrame, strong ? 2 : 1);
                label(ws, id, r, text, ink, Align::Centre);
                break;
            }
            case ControlKind::CheckBox:
            case ControlKind::RadioButton: {
                const int size = std::min(13, r.height());
                const WsRect box{r.left, r.top + (r.height() - size) / 2, r.left + size,
                    r.top + (r.height() - size) / 2 + size};
                ws.fillRect(id, box, on ? kField : kFace);
                frame(ws, id, box, focused ? kFocusFrame : kFrame);
                if (s && s->checked) {
                    const int inset = c.kind == ControlKind::CheckBox ? 3 : 4;
                    ws.fillRect(
                        id, {box.left + inset, box.top + inset, box.right - inset, box.bottom - inset}, ink);
                }
                label(ws, id, {box.right + 5, r.top, r.right, r.bottom}, text, ink);
                break;
            }
            case ControlKind::GroupBox: {
                const int top = r.top + lineHeight / 2;
                frame(ws, id, {r.left, top, r.right, r.bottom}, kFrame);
                if (!text.empty()) {
                    const std::string shown = fitted(ws, text, r.width() - 16);
                    const int w = textWidth(ws, shown);
                    ws.fillRect(id, {r.left + 6, r.top, r.left + 10 + w, r.top + lineHeight}, kFace);
                    ws.drawText(id, r.left + 8, r.top + ascent, shown, ink);
                }
                break;
            }
            case ControlKind::ProgressBar: {
                ws.fillRect(id, r, kField);
                frame(ws, id, r, kFrame);
                const int range = c.rangeMax - c.rangeMin;
                const int value = s ? s->value : c.rangeMin;
                if (range > 0 && r.width() > 2) {
                    const long long filled
                        = static_cast<long long>(value - c.rangeMin) * (r.width() - 2) / range;
                    ws.fillRect(id,
                        {r.left + 1, r.top + 1, r.left + 1 + static_cast<int>(filled), r.bottom - 1},
                        kBarFill);
                }
                break;
            }
            }
        }
    }

private:
    Dialog& m_dialog;
    DialogHandler* m_handler;
    int m_originX, m_originY;
    int m_baseX = 8, m_baseY = 16;
};

// --- a window holding one or more panes ---------------------------------------

class Box {
public:
    explicit Box(WindowSystem& ws)
        : m_ws(ws)
    {
    }
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;
    virtual ~Box();

    WindowSystem& ws() const { return m_ws; }
    WindowId window() const { return m_window; }
    bool closeRequested() const { return m_closeRequested; }

    Pane& addPane(Dialog& dialog, DialogHandler* handler, int originX, int originY)
    {
        m_panes.push_back(std::make_unique<Pane>(m_ws, dialog, handler, originX, originY));
        return *m_panes.back();
    }

    /// Opens the window centred on the work area; false when it cannot be made.
    bool open(const std::string& title, int width, int height);

    void paint();
    void markDirty() { m_dirty = true; }
    void paintIfDirty()
    {
        if (m_dirty)
            paint();
    }

    /// One event of this box's window.
    void handle(const WsEvent& e);

    /// Ticks every timer that is due; the wait until the next one (-1: none).
    int tickTimers();

    /// Focus on the first edit, else the default button, else the first
    /// control that takes the focus.
    void chooseFirstFocus();

protected:
    /// Hooks of the file and folder choosers.
    virtual void paintExtra() { }
    virtual bool handleExtra(const WsEvent&) { return false; }
    virtual void onReturn();
    virtual void onEscape() { m_closeRequested = true; }

    struct Focus {
        Pane* pane = nullptr;
        int id = -1;
    };
    std::vector<Focus> focusRing() const;
    void moveFocus(int step);
    Pane* paneAt(int x, int y, int& id) const;

    WindowSystem& m_ws;
    WindowId m_window = 0;
    std::vector<std::unique_ptr<Pane>> m_panes;
    Focus m_focus;
    Focus m_pressed;
    bool m_closeRequested = false;
    bool m_dirty = true;
    // (pane index, timer id) -> when it is due next
    std::map<std::pair<std::size_t, int>, std::uint32_t> m_due;
};

// The boxes open at the moment, by window (user-interface thread only).
std::map<WindowId, Box*>& openBoxes()
{
    static std::map<WindowId, Box*> boxes;
    return boxes;
}

Box::~Box()
{
    if (m_window) {
        openBoxes().erase(m_window);
        m_ws.destroyWindow(m_window);
        m_ws.flush();
    }
}

bool Box::open(const std::string& title, int width, int height)
{
    const WsRect area = m_ws.workArea();
    WindowParams p;
    p.dialog = true;
    p.fixedSize = true;
    p.title = title;
    p.width = std::max(width, 1);
    p.height = std::max(height, 1);
    p.x = area.left + std::max(0, (area.width() - p.width) / 2);
    p.y = area.top + std::max(0, (area.height() - p.height) / 2);
    m_window = m_ws.createWindow(p);
    if (!m_window)
        return false;
    openBoxes()[m_window] = this;
    m_ws.showWindow(m_window, true);
    m_ws.raiseWindow(m_window);
    m_ws.setFocus(m_window);
    return true;
}

void Box::paint()
{
    m_dirty = false;
    WsRect client;
    if (!m_window || !m_ws.geometry(m_window, client))
        return;
    m_ws.fillRect(m_window, {0, 0, client.width(), client.height()}, kFace);
    for (const auto& pane : m_panes)
        pane->paint(m_ws, m_window, m_focus.pane == pane.get() ? m_focus.id : -1,
            m_pressed.pane == pane.get() ? m_pressed.id : -1);
    paintExtra();
    m_ws.flush();
}

std::vector<Box::Focus> Box::focusRing() const
{
    std::vector<Focus> ring;
    for (const auto& pane : m_panes)
        for (int id : pane->focusOrder())
            ring.push_back({pane.get(), id});
    return ring;
}

void Box::chooseFirstFocus()
{
    const auto ring = focusRing();
    for (const auto& f : ring)
        if (f.pane->kindOf(f.id) == ControlKind::Edit) {
            m_focus = f;
            return;
        }
    for (const auto& pane : m_panes)
        if (int id = pane->defaultButton(); id >= 0) {
            m_focus = {pane.get(), id};
            return;
        }
    m_focus = ring.empty() ? Focus{} : ring.front();
}

void Box::moveFocus(int step)
{
    const auto ring = focusRing();
    if (ring.empty())
        return;
    int at = -1;
    for (std::size_t i = 0; i < ring.size(); ++i)
        if (ring[i].pane == m_focus.pane && ring[i].id == m_focus.id)
            at = static_cast<int>(i);
    const int n = static_cast<int>(ring.size());
    at = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
    m_focus = ring[static_cast<std::size_t>(at)];
}

Pane* Box::paneAt(int x, int y, int& id) const
{
    for (auto it = m_panes.rbegin(); it != m_panes.rend(); ++it) {
        id = (*it)->controlAt(x, y);
        if (id >= 0)
            return it->get();
    }
    id = -1;
    return nullptr;
}

void Box::onReturn()
{
    if (m_focus.pane && isButton(m_focus.pane->kindOf(m_focus.id))) {
        m_focus.pane->click(m_focus.id);
        return;
    }
    Pane* pane = m_focus.pane;
    if (pane && pane->defaultButton() >= 0) {
        pane->click(pane->defaultButton());
        return;
    }
    for (const auto& p : m_panes)
        if (int id = p->defaultButton(); id >= 0) {
            p->click(id);
            return;
        }
}

void Box::handle(const WsEvent& e)
{
    if (handleExtra(e)) {
        m_dirty = true;
        return;
    }
    switch (e.kind) {
    case WsEvent::Expose:
        m_dirty = true;
        break;
    case WsEvent::CloseRequest:
        onEscape();
        break;
    case WsEvent::ButtonDown:
        if (e.button == 1) {
            int id = -1;
            Pane* pane = paneAt(e.x, e.y, id);
            m_pressed = {pane, id};
            if (pane)
                m_focus = {pane, id};
            m_dirty = true;
        }
        break;
    case WsEvent::ButtonUp:
        if (e.button == 1 && m_pressed.pane) {
            int id = -1;
            Pane* pane = paneAt(e.x, e.y, id);
            const Focus pressed = m_pressed;
            m_pressed = {};
            if (pane == pressed.pane && id == pressed.id)
                pane->click(id);
            m_dirty = true;
        }
        break;
    case WsEvent::KeyDown:
        switch (e.vk) {
        case kVkTab:
            moveFocus((e.modifiers & WsShift) ? -1 : 1);
            break;
        case kVkReturn:
            onReturn();
            break;
        case kVkEscape:
            onEscape();
            break;
        case kVkSpace:
            if (m_focus.pane && m_focus.pane->kindOf(m_focus.id) != ControlKind::Edit)
                m_focus.pane->click(m_focus.id);
            break;
        case kVkBack:
            if (m_focus.pane)
                m_focus.pane->erase(m_focus.id);
            break;
        default:
            break;
        }
        m_dirty = true;
        break;
    case WsEvent::Char:
        if (m_focus.pane)
            m_focus.pane->type(m_focus.id, e.character);
        m_dirty = true;
        break;
    default:
        break;
    }
}

int Box::tickTimers()
{
    const std::uint32_t now = m_ws.nowMs();
    int wait = -1;
    for (std::size_t i = 0; i < m_panes.size(); ++i) {
        Pane& pane = *m_panes[i];
        // Timers set or killed since the last call join or leave the schedule.
        for (auto it = m_due.begin(); it != m_due.end();) {
            if (it->first.first == i && !pane.dialog().hasTimer(it->first.second))
                it = m_due.erase(it);
            else
                ++it;
        }
        for (int timer : pane.dialog().timers()) {
            const int interval = std::max(pane.dialog().timerInterval(timer), 1);
            auto [it, added] = m_due.try_emplace({i, timer}, now + static_cast<std::uint32_t>(interval));
            if (!added && static_cast<std::int32_t>(now - it->second) >= 0) {
                it->second += static_cast<std::uint32_t>(interval);
                if (static_cast<std::int32_t>(now - it->second) >= 0)
                    it->second = now + static_cast<std::uint32_t>(interval); // no burst after a stall
                if (pane.handler())
                    pane.handler()->onTimer(pane.dialog(), timer);
                m_dirty = true;
            }
            if (pane.dialog().hasTimer(timer)) {
                const auto left = static_cast<std::int32_t>(it->second - now);
                wait = wait < 0 ? std::max(left, 0) : std::min(wait, std::max(left, 0));
            }
        }
    }
    return wait;
}

// --- the file and folder choosers ---------------------------------------------

enum ChooserControl : int {
    kOk = 1,
    kCancel = 2,
    kFolderLine = 10,
    kUp = 11,
    kName = 12,
    kFilter = 13,
};

class Chooser final : public Box, private DialogHandler {
public:
    struct Entry {
        std::string name;
        bool folder = false;
    };

    Chooser(WindowSystem& ws, bool folders, bool save)
        : Box(ws)
        , m_foldersOnly(folders)
        , m_save(save)
        , m_own(layout(folders, save))
    {
    }

    /// The file chooser.
    bool openFor(const FileChooserRequest& request, Dialog* panel, DialogHandler* panelHandler)
    {
        m_request = request;
        m_panelHandler = panelHandler;
        m_panel = panel;
        m_filter = m_request.filters.empty()
            ? 0
            : std::clamp(m_request.filterIndex, 1, static_cast<int>(m_request.filters.size())) - 1;
        std::string folder = request.initialFolder;
        std::string name = request.initialName;
        if (!name.empty() && name.front() == '/') {
            const fs::path p(name);
            folder = p.parent_path().string();
            name = p.filename().string();
        }
        m_own.setText(kName, name);
        if (!openBox(request.title.empty() ? (m_save ? "Save As" : "Open") : request.title))
            return false;
        enter(folder);
        return true;
    }

    /// The folder chooser.
    bool openFor(const FolderChooserRequest& request)
    {
        std::error_code ec;
        if (!request.root.empty()) {
            const fs::path root = fs::weakly_canonical(request.root, ec);
            m_root = ec ? request.root : root.string();
        }
        if (!openBox(request.title.empty() ? "Choose a Folder" : request.title))
            return false;
        std::string start = request.initialSelection;
        if (!insideRoot(start))
            start = m_root;
        enter(start);
        return true;
    }

    bool finished() const { return m_finished || closeRequested(); }
    const std::optional<std::string>& answer() const { return m_answer; }
    const std::string& folder() const { return m_folder; }

private:
    WsRect rowRect(int i) const
    {
        const WsRect list = listRect();
        const int top = list.top + 1 + (i - m_top) * rowHeight();
        return {list.left + 1, top, list.right - 1, top + rowHeight()};
    }

    static DialogLayout layout(bool folders, bool save)
    {
        DialogLayout l;
        l.width = 280;
        l.height = folders ? 186 : 200;
        const auto add = [&](int id, ControlKind kind, const char* text, int x, int y, int w, int h) {
            ControlLayout c;
            c.id = id;
            c.kind = kind;
            c.text = text;
            c.x = x;
            c.y = y;
            c.width = w;
            c.height = h;
            l.controls.push_back(c);
        };
        add(kFolderLine, ControlKind::Static, "", 7, 8, 220, 10);
        add(kUp, ControlKind::Button, "Up", 232, 5, 41, 14);
        if (!folders) {
            add(-1, ControlKind::Static, "File name:", 7, 159, 45, 10);
            add(kName, ControlKind::Edit, "", 55, 157, 218, 13);
            add(kFilter, ControlKind::Button, "", 7, 178, 150, 14);
        }
        const int buttons = folders ? 164 : 178;
        add(kOk, ControlKind::DefaultButton, folders ? "Choose" : (save ? "Save" : "Open"), 167, buttons, 50,
            14);
        add(kCancel, ControlKind::Button, "Cancel", 223, buttons, 50, 14);
        return l;
    }

    bool openBox(const std::string& title)
    {
        Pane& own = addPane(m_own, this, 0, 0);
        int width = own.pixelWidth(), height = own.pixelHeight();
        if (m_panel) {
            Pane& panel = addPane(*m_panel, m_panelHandler, 0, height);
            width = std::max(width, panel.pixelWidth());
            height += panel.pixelHeight();
        }
        if (!open(title, width, height))
            return false;
        if (m_panel && m_panelHandler)
            m_panelHandler->onInit(*m_panel);
        chooseFirstFocus();
        return true;
    }

    WsRect listRect() const
    {
        const Pane& own = *m_panes.front();
        ControlLayout area;
        area.x = 7;
        area.y = 22;
        area.width = 266;
        area.height = m_foldersOnly ? 136 : 128;
        return own.rectOf(area);
    }

    int rowHeight() const
    {
        int w = 0, ascent = 0, height = 0;
        m_ws.textExtent("Ag", w, ascent, height);
        return std::max(height + 4, 8);
    }

    int visibleRows() const { return std::max((listRect().height() - 2) / rowHeight(), 1); }

    bool insideRoot(const std::string& path) const
    {
        if (m_root.empty() || m_root == "/")
            return !path.empty();
        return path == m_root
            || (path.size() > m_root.size() && path.compare(0, m_root.size(), m_root) == 0
                && path[m_root.size()] == '/');
    }

    bool matchesFilter(const std::string& name) const
    {
        if (m_request.filters.empty())
            return true;
        const std::string& patterns = m_request.filters[static_cast<std::size_t>(m_filter)].second;
        std::size_t pos = 0;
        while (pos <= patterns.size()) {
            std::size_t end = patterns.find(';', pos);
            if (end == std::string::npos)
                end = patterns.size();
            std::string pattern = patterns.substr(pos, end - pos);
            pattern.erase(0, pattern.find_first_not_of(' '));
            pattern.erase(pattern.find_last_not_of(' ') + 1);
            if (pattern == "*.*" || pattern == "*")
                return true;
            if (!pattern.empty() && ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0)
                return true;
            pos = end + 1;
        }
        return false;
    }

    /// Shows a folder; one that cannot be read shows the nearest one above it
    /// that can (and the root at worst).
    void enter(std::string folder)
    {
        std::error_code ec;
        if (folder.empty())
            folder = fs::current_path(ec).string();
        fs::path p = fs::weakly_canonical(folder, ec);
        if (ec)
            p = fs::path(folder);
        while (true) {
            std::error_code probe;
            if (fs::is_directory(p, probe) && insideRoot(p.string())) {
                fs::directory_iterator it(p, fs::directory_options::skip_permission_denied, probe);
                if (!probe)
                    break;
            }
            if (p == p.root_path() || p.empty() || !p.has_parent_path()) {
                p = m_root.empty() ? fs::path("/") : fs::path(m_root);
                break;
            }
            p = p.parent_path();
        }
        m_folder = p.string();
        list();
        m_own.setText(kFolderLine, m_folder);
        m_own.setEnabled(kUp, m_folder != "/" && !(!m_root.empty() && m_folder == m_root));
        if (!m_foldersOnly && !m_request.filters.empty())
            m_own.setText(kFilter, m_request.filters[static_cast<std::size_t>(m_filter)].first);
        else if (!m_foldersOnly)
            m_own.setText(kFilter, "All files");
        markDirty();
    }

    void list()
    {
        m_entries.clear();
        std::error_code ec;
        fs::directory_iterator it(m_folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name[0] == '.')
                continue;
            std::error_code kind;
            const bool folder = it->is_directory(kind);
            if (folder || (!m_foldersOnly && matchesFilter(name)))
                m_entries.push_back({name, folder});
        }
        std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
            if (a.folder != b.folder)
                return a.folder;
            const auto lower = [](std::string s) {
                for (char& c : s)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return s;
            };
            const std::string la = lower(a.name), lb = lower(b.name);
            return la != lb ? la < lb : a.name < b.name;
        });
        m_selected = -1;
        m_top = 0;
    }

    std::string childPath(const std::string& name) const
    {
        return m_folder == "/" ? "/" + name : m_folder + "/" + name;
    }

    void select(int i)
    {
        if (m_entries.empty())
            return;
        m_selected = std::clamp(i, 0, static_cast<int>(m_entries.size()) - 1);
        if (m_selected < m_top)
            m_top = m_selected;
        if (m_selected >= m_top + visibleRows())
            m_top = m_selected - visibleRows() + 1;
        const Entry& e = m_entries[static_cast<std::size_t>(m_selected)];
        if (!m_foldersOnly && !e.folder)
            m_own.setText(kName, e.name);
    }

    void activate(int i)
    {
        select(i);
        if (m_selected < 0)
            return;
        const Entry& e = m_entries[static_cast<std::size_t>(m_selected)];
        if (e.folder) {
            enter(childPath(e.name));
            if (!m_foldersOnly)
                m_own.setText(kName, "");
        } else {
            accept();
        }
    }

    bool ask(const std::string& text, AlertButtons buttons, AlertButton yes)
    {
        const auto answer = showAlert({m_save ? "Save As" : "Open", text, buttons, 0});
        return answer && *answer == yes;
    }

    void accept()
    {
        if (m_foldersOnly) {
            if (m_selected >= 0 && m_entries[static_cast<std::size_t>(m_selected)].folder)
                finish(childPath(m_entries[static_cast<std::size_t>(m_selected)].name));
            else
                finish(m_folder);
            return;
        }
        std::string name = m_own.text(kName);
        if (name.empty()) {
            if (m_selected >= 0 && m_entries[static_cast<std::size_t>(m_selected)].folder)
                activate(m_selected);
            return;
        }
        std::string path = name.front() == '/' ? name : childPath(name);
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            enter(path);
            m_own.setText(kName, "");
            return;
        }
        const fs::path p(path);
        if (m_save && !m_request.defaultExtension.empty() && !p.has_extension())
            path += "." + m_request.defaultExtension;
        const bool exists = fs::exists(path, ec);
        if (m_request.pathMustExist && !fs::is_directory(fs::path(path).parent_path(), ec)) {
            ask(fs::path(path).parent_path().string() + "\nThe folder does not exist.", AlertButtons::Ok,
                AlertButton::Ok);
            return;
        }
        if (!m_save && m_request.fileMustExist && !exists) {
            ask(name + "\nThe file cannot be found. Check the name and try again.", AlertButtons::Ok,
                AlertButton::Ok);
            return;
        }
        if (m_save && exists && m_request.confirmOverwrite
            && !ask(fs::path(path).filename().string() + " already exists.\nDo you want to replace it?",
                AlertButtons::YesNo, AlertButton::Yes))
            return;
        if (m_panel && m_panelHandler)
            m_panelHandler->onAccept(*m_panel);
        finish(path);
    }

    void finish(std::string path)
    {
        m_answer = std::move(path);
        m_finished = true;
    }

    // The chooser's own controls.
    void onCommand(Dialog&, int id) override
    {
        switch (id) {
        case kOk:
            accept();
            break;
        case kCancel:
            m_finished = true;
            break;
        case kUp:
            enter(fs::path(m_folder).parent_path().string());
            break;
        case kFilter:
            if (!m_request.filters.empty()) {
                m_filter = (m_filter + 1) % static_cast<int>(m_request.filters.size());
                enter(m_folder);
            }
            break;
        default:
            break;
        }
    }

    void onReturn() override
    {
        if (m_focus.pane && m_focus.pane != m_panes.front().get()
            && isButton(m_focus.pane->kindOf(m_focus.id))) {
            m_focus.pane->click(m_focus.id);
            return;
        }
        if (m_focus.pane == m_panes.front().get()
            && (m_focus.id == kCancel || m_focus.id == kUp || m_focus.id == kFilter)) {
            m_focus.pane->click(m_focus.id);
            return;
        }
        if (m_foldersOnly || !m_own.text(kName).empty())
            accept();
        else if (m_selected >= 0)
            activate(m_selected);
    }

    void onEscape() override { m_finished = true; }

    bool handleExtra(const WsEvent& e) override
    {
        const WsRect list = listRect();
        switch (e.kind) {
        case WsEvent::ButtonDown:
            if (e.button != 1 || !list.contains(e.x, e.y))
                return false;
            {
                const int row = m_top + (e.y - list.top - 1) / rowHeight();
                if (row < 0 || row >= static_cast<int>(m_entries.size()))
                    return true;
                const bool twice = row == m_lastClickRow && e.timeMs - m_lastClickMs <= kDoubleClickMs;
                m_lastClickRow = twice ? -1 : row;
                m_lastClickMs = e.timeMs;
                if (twice)
                    activate(row);
                else
                    select(row);
            }
            return true;
        case WsEvent::Wheel:
            if (!list.contains(e.x, e.y))
                return false;
            m_top = std::clamp(
                m_top - e.delta / 40, 0, std::max(static_cast<int>(m_entries.size()) - visibleRows(), 0));
            return true;
        case WsEvent::KeyDown:
            switch (e.vk) {
            case kVkUp:
                select(m_selected - 1);
                return true;
            case kVkDown:
                select(m_selected + 1);
                return true;
            case kVkPageUp:
                select(m_selected - visibleRows());
                return true;
            case kVkPageDown:
                select(m_selected + visibleRows());
                return true;
            case kVkHome:
                select(0);
                return true;
            case kVkEnd:
                select(static_cast<int>(m_entries.size()) - 1);
                return true;
            default:
                return false;
            }
        default:
            return false;
        }
    }

    void paintExtra() override
    {
        const WsRect list = listRect();
        m_ws.fillRect(m_window, list, kField);
        frame(m_ws, m_window, list, kFrame);
        const int rows = visibleRows();
        for (int i = m_top; i < static_cast<int>(m_entries.size()) && i < m_top + rows; ++i) {
            const WsRect r = rowRect(i);
            if (i == m_selected)
                m_ws.fillRect(m_window, r, kHighlight);
            const Entry& e = m_entries[static_cast<std::size_t>(i)];
            label(m_ws, m_window, {r.left + 4, r.top, r.right - 4, r.bottom},
                e.folder ? e.name + "/" : e.name, kText);
        }
    }

    const bool m_foldersOnly;
    const bool m_save;
    Dialog m_own;
    FileChooserRequest m_request;
    Dialog* m_panel = nullptr;
    DialogHandler* m_panelHandler = nullptr;
    std::string m_root;
    std::string m_folder;
    std::vector<Entry> m_entries;
    int m_filter = 0;
    int m_selected = -1;
    int m_top = 0;
    int m_lastClickRow = -1;
    std::uint32_t m_lastClickMs = 0;
    bool m_finished = false;
    std::optional<std::string> m_answer;
};

// --- the backend ----------------------------------------------------------------

class WindowDialogs final : public DialogBackend {
public:
    WindowDialogs(WindowSystem& ws, std::function<void(WsCursor, const CursorImage*)> cursor)
        : m_ws(ws)
        , m_cursor(std::move(cursor))
    {
    }

    int runModal(Dialog& dialog, DialogHandler& handler) override
    {
        Box box(m_ws);
        Pane& pane = box.addPane(dialog, &handler, 0, 0);
        if (!box.open(dialog.layout().title, pane.pixelWidth(), pane.pixelHeight()))
            return 0;
        handler.onInit(dialog);
        box.chooseFirstFocus();
        run(box, [&] { return dialog.hasEnded() || box.closeRequested(); });
        return dialog.hasEnded() ? dialog.result() : 0;
    }

    bool openModeless(Dialog& dialog, DialogHandler& handler) override
    {
        auto box = std::make_unique<Box>(m_ws);
        Pane& pane = box->addPane(dialog, &handler, 0, 0);
        if (!box->open(dialog.layout().title, pane.pixelWidth(), pane.pixelHeight()))
            return false;
        handler.onInit(dialog);
        box->chooseFirstFocus();
        box->paint();
        m_modeless[&dialog] = std::move(box);
        return true;
    }

    void pump(Dialog& dialog, DialogHandler&) override
    {
        auto it = m_modeless.find(&dialog);
        if (it == m_modeless.end())
            return;
        Box& box = *it->second;
        WsEvent e;
        while (m_ws.nextEvent(e, 0))
            route(e);
        if (m_modeless.count(&dialog)) {
            box.tickTimers();
            // The caller changes texts and bars between pumps.
            box.paint();
        }
        repeatDeferredPaints();
    }

    void closeModeless(Dialog& dialog) override { m_modeless.erase(&dialog); }

    std::optional<std::string> chooseFile(
        const FileChooserRequest& request, Dialog* panel, DialogHandler* panelHandler) override
    {
        Chooser chooser(m_ws, false, request.save);
        if (!chooser.openFor(request, panel, panelHandler))
            return std::nullopt;
        run(chooser, [&] { return chooser.finished(); });
        return chooser.answer();
    }

    std::optional<std::string> chooseFolder(const FolderChooserRequest& request) override
    {
        Chooser chooser(m_ws, true, false);
        if (!chooser.openFor(request))
            return std::nullopt;
        run(chooser, [&] { return chooser.finished(); });
        return chooser.answer();
    }

    void setCursor(CursorShape shape) override
    {
        if (!m_cursor)
            return;
        // The program's own three have pictures; the nearest shared shape stands in without them.
        std::optional<CursorImage> image;
        const auto own = [&](std::uint16_t id, WsCursor nearest) {
            image = loadCursorImage(cursorModule(), id);
            m_cursor(nearest, image ? &*image : nullptr);
        };
        switch (shape) {
        case CursorShape::Arrow:
            m_cursor(WsCursor::Arrow, nullptr);
            break;
        case CursorShape::SizeNWSE:
            m_cursor(WsCursor::SizeNWSE, nullptr);
            break;
        case CursorShape::SizeNESW:
            m_cursor(WsCursor::SizeNESW, nullptr);
            break;
        case CursorShape::SizeNS:
            m_cursor(WsCursor::SizeNS, nullptr);
            break;
        case CursorShape::SizeWE:
            m_cursor(WsCursor::SizeWE, nullptr);
            break;
        case CursorShape::SizeAll:
            m_cursor(WsCursor::SizeAll, nullptr);
            break;
        case CursorShape::Cross:
            m_cursor(WsCursor::Cross, nullptr);
            break;
        case CursorShape::Hand:
            m_cursor(WsCursor::Hand, nullptr);
            break;
        case CursorShape::Wait:
            m_cursor(WsCursor::Wait, nullptr);
            break;
        case CursorShape::SplitHorizontal:
            own(500, WsCursor::SizeNS);
            break;
        case CursorShape::SplitVertical:
            own(501, WsCursor::SizeWE);
            break;
        case CursorShape::DragCopy:
            own(502, WsCursor::Hand);
            break;
        }
    }

private:
    /// An event of a drawn box goes to it; the program's other windows lose
    /// their input while a dialog runs and get their paint requests later.
    void route(const WsEvent& e)
    {
        auto& boxes = openBoxes();
        if (auto it = boxes.find(e.window); it != boxes.end()) {
            it->second->handle(e);
            it->second->paintIfDirty();
            return;
        }
        if (e.kind == WsEvent::Expose)
            m_deferred.emplace_back(e.window, e.rect);
    }

    void repeatDeferredPaints()
    {
        auto deferred = std::move(m_deferred);
        m_deferred.clear();
        for (const auto& [id, rect] : deferred)
            if (m_ws.exists(id))
                m_ws.invalidate(id, rect);
    }

    void run(Box& box, const std::function<bool()>& done)
    {
        box.paint();
        while (!done()) {
            const int wait = box.tickTimers();
            box.paintIfDirty();
            if (done())
                break;
            WsEvent e;
            if (m_ws.nextEvent(e, wait))
                route(e);
        }
        repeatDeferredPaints();
    }

    WindowSystem& m_ws;
    std::function<void(WsCursor, const CursorImage*)> m_cursor;
    std::map<Dialog*, std::unique_ptr<Box>> m_modeless;
    std::vector<std::pair<WindowId, WsRect>> m_deferred;
};

} // namespace

std::unique_ptr<DialogBackend> makeWindowDialogBackend(
    WindowSystem& system, std::function<void(WsCursor, const CursorImage*)> cursor)
{
    return std::make_unique<WindowDialogs>(system, std::move(cursor));
}

bool dispatchDialogEvent(const WsEvent& event)
{
    auto& boxes = openBoxes();
    auto it = boxes.find(event.window);
    if (it == boxes.end())
        return false;
    it->second->handle(event);
    it->second->paintIfDirty();
    return true;
}

} // namespace oslayer::ui
