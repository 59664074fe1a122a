/*
 * Simulates a window system in memory, without a display. Window records sit in a map keyed by id,
 * and calls that change them queue events where the owner must react. Simulated input goes through
 * route() to the grabbing window or the topmost one under the point, while keys go to keyWindow();
 * nextEvent() then hands the queue out in order. Time moves only through setClock() and
 * advanceClock(). Only the wake flag is guarded by a lock, so apart from wake() the calls belong
 * on one thread.
 */
#include "oslayer/ui/WindowSystem.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace oslayer::ui::headless {
namespace {

// State of one window. pixels holds width times height values row by row and must be reallocated
// whenever the size of rect changes, because the drawing calls compute indexes from rect.
struct Win {
    WindowParams params;
    WsRect rect; // client rect in the parent's coordinates
    bool visible = false;
    WsWindowState state = WsWindowState::Normal;
    WsCursor cursor = WsCursor::Arrow;
    bool drops = false;
    std::vector<std::uint32_t> pixels;
    std::uint64_t stacking = 0; // higher: nearer the top among siblings
    int iconWidth = 0, iconHeight = 0;
    std::vector<std::uint32_t> icon;
};

class Headless final : public HeadlessWindowSystem {
public:
    const char* name() const override { return "headless"; }

    WindowId createWindow(const WindowParams& params) override
    {
        // Parent 0 means a top-level window. An unknown parent yields 0, which is never a valid id
        // because m_next starts at 1.
        if (params.parent != 0 && !m_windows.count(params.parent))
            return 0;
        WindowId id = m_next++;
        Win& w = m_windows[id];
        w.params = params;
        // Width and height are raised to at least 1, so a 0 by 0 window at (10, 20) gets the rect
        // (10, 20, 11, 21) and still owns one pixel.
        w.rect = {
            params.x, params.y, params.x + std::max(params.width, 1), params.y + std::max(params.height, 1)};
        w.pixels.assign(
            static_cast<std::size_t>(w.rect.width()) * static_cast<std::size_t>(w.rect.height()), 0);
        // The counter only grows, so a new window starts above its existing siblings.
        w.stacking = ++m_stackCounter;
        return id;
    }

    void destroyWindow(WindowId id) override
    {
        if (!m_windows.count(id))
            return;
        // Ids are collected first because the recursive calls erase from m_windows, which must not
        // happen while the loop is iterating over it.
        std::vector<WindowId> children;
        for (auto& [cid, c] : m_windows)
            if (c.params.parent == id)
                children.push_back(cid);
        // Children go before their parent, so their Destroyed events are queued first.
        for (WindowId c : children)
            destroyWindow(c);
        m_windows.erase(id);
        // A stale grab would make route() keep sending input to an id that no longer exists.
        if (m_grab == id)
            m_grab = 0;
        if (m_focus == id)
            m_focus = 0;
        // Posted after the erase: exists(id) is already false when the receiver reads this event,
        // and older events for the id may still be ahead of it in the queue.
        WsEvent ev;
        ev.kind = WsEvent::Destroyed;
        ev.window = id;
        post(std::move(ev));
    }

    bool exists(WindowId id) const override { return m_windows.count(id) != 0; }

    void showWindow(WindowId id, bool show) override
    {
        Win* w = find(id);
        // Showing a visible window again posts nothing, so repeated calls cause no extra repaint.
        if (!w || w->visible == show)
            return;
        w->visible = show;
        // Showing asks for a repaint of the whole client area, in the window's own coordinates.
        // Hiding posts no event.
        if (show) {
            WsEvent ev;
            ev.kind = WsEvent::Expose;
            ev.window = id;
            ev.rect = {0, 0, w->rect.width(), w->rect.height()};
            post(std::move(ev));
        }
    }

    bool isVisible(WindowId id) const override
    {
        const Win* w = find(id);
        return w && w->visible;
    }

    void raiseWindow(WindowId id) override
    {
        if (Win* w = find(id))
            w->stacking = ++m_stackCounter;
    }

    void setTitle(WindowId id, const std::string& title) override
    {
        if (Win* w = find(id))
            w->params.title = title;
    }

    void setIcon(WindowId id, int width, int height, const std::vector<std::uint32_t>& argb) override
    {
        if (Win* w = find(id)) {
            w->iconWidth = width;
            w->iconHeight = height;
            w->icon = argb;
        }
    }

    void setGeometry(WindowId id, const WsRect& client) override
    {
        Win* w = find(id);
        if (!w)
            return;
        // An empty or inverted rect is widened to one pixel, keeping left and top: (5, 5, 3, 9)
        // becomes (5, 5, 6, 9).
        WsRect r = client;
        if (r.right <= r.left)
            r.right = r.left + 1;
        if (r.bottom <= r.top)
            r.bottom = r.top + 1;
        bool resized = r.width() != w->rect.width() || r.height() != w->rect.height();
        w->rect = r;
        // A pure move keeps the pixels and posts nothing. A new size clears the buffer to 0 and
        // reports the rect in the parent's coordinates, unlike Expose, which uses client
        // coordinates.
        if (resized) {
            w->pixels.assign(static_cast<std::size_t>(r.width()) * static_cast<std::size_t>(r.height()), 0);
            WsEvent ev;
            ev.kind = WsEvent::Resized;
            ev.window = id;
            ev.rect = r;
            post(std::move(ev));
        }
    }

    bool geometry(WindowId id, WsRect& client) const override
    {
        const Win* w = find(id);
        if (!w)
            return false;
        client = w->rect;
        return true;
    }

    void setWindowState(WindowId id, WsWindowState state) override
    {
        Win* w = find(id);
        if (!w || w->state == state)
            return;
        w->state = state;
        WsEvent ev;
        ev.kind = WsEvent::StateChanged;
        ev.window = id;
        ev.state = state;
        post(std::move(ev));
    }

    WsWindowState windowState(WindowId id) const override
    {
        const Win* w = find(id);
        return w ? w->state : WsWindowState::Normal;
    }

    // Converts x and y in place by adding each window's offset up to the top level. With a child
    // at (5, 5) in a window at (100, 50), the point (1, 2) becomes (106, 57). For an unknown id
    // the values stay as they were and the result is false.
    bool clientToScreen(WindowId id, int& x, int& y) const override
    {
        const Win* w = find(id);
        while (w) {
            x += w->rect.left;
            y += w->rect.top;
            w = w->params.parent ? find(w->params.parent) : nullptr;
        }
        return exists(id);
    }

    WsRect workArea() const override { return {0, 0, m_screenW, m_screenH}; }
    void dialogBaseUnits(int& horizontal, int& vertical) const override
    {
        horizontal = 8;
        vertical = 16;
    }

    // The source pixel (srcX, srcY) lands on the top left corner of dest. stride counts pixels,
    // not bytes, and also serves as the width of the source.
    void putPixels(WindowId id, const std::uint32_t* pixels, int stride, int rows, int srcX, int srcY,
        const WsRect& dest) override
    {
        Win* w = find(id);
        if (!w || !pixels)
            return;
        const int ww = w->rect.width(), wh = w->rect.height();
        for (int y = dest.top; y < dest.bottom; ++y) {
            int sy = srcY + (y - dest.top);
            // Clipping skips pixels but keeps the mapping: with dest.left = -2 and srcX = 0,
            // window column 0 is read from source column 2.
            if (y < 0 || y >= wh || sy < 0 || sy >= rows)
                continue;
            for (int x = dest.left; x < dest.right; ++x) {
                int sx = srcX + (x - dest.left);
                if (x < 0 || x >= ww || sx < 0 || sx >= stride)
                    continue;
                // The top byte is dropped, so stored pixels can be compared as plain 24-bit
                // colours whatever alpha the source had.
                w->pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(ww)
                    + static_cast<std::size_t>(x)]
                    = pixels[static_cast<std::size_t>(sy) * static_cast<std::size_t>(stride)
                          + static_cast<std::size_t>(sx)]
                    & 0xFFFFFFu;
            }
        }
    }

    void invalidate(WindowId id, const WsRect& area) override
    {
        // Each call queues its own Expose; areas are neither merged nor clipped to the window.
        if (!isVisible(id) || area.empty())
            return;
        WsEvent ev;
        ev.kind = WsEvent::Expose;
        ev.window = id;
        ev.rect = area;
        post(std::move(ev));
    }

    void fillRect(WindowId id, const WsRect& area, std::uint32_t rgb) override
    {
        Win* w = find(id);
        if (!w)
            return;
        // The loop bounds clip the area to the window, so an area wholly outside paints nothing.
        for (int y = std::max(area.top, 0); y < std::min(area.bottom, w->rect.height()); ++y)
            for (int x = std::max(area.left, 0); x < std::min(area.right, w->rect.width()); ++x)
                w->pixels[static_cast<std::size_t>(y * w->rect.width() + x)] = rgb & 0xFFFFFFu;
    }

    // Text leaves no pixels, so framebuffer() shows only what putPixels() and fillRect() wrote.
    void drawText(WindowId, int, int, const std::string&, std::uint32_t) override { }
    // Fixed metrics of 7 pixels per byte: "abc" is 21 wide, and a two-byte UTF-8 character counts
    // as 14.
    void textExtent(const std::string& text, int& width, int& ascent, int& height) const override
    {
        width = static_cast<int>(text.size()) * 7;
        ascent = 11;
        height = 14;
    }

    void setCursor(WindowId id, WsCursor cursor) override
    {
        if (Win* w = find(id))
            w->cursor = cursor;
    }
    bool grabPointer(WindowId id) override
    {
        if (!exists(id))
            return false;
        // The previous holder is told that it lost the pointer. Grabbing again with the same
        // window is silent.
        if (m_grab != 0 && m_grab != id)
            lostCapture(m_grab);
        m_grab = id;
        return true;
    }
    // A voluntary release posts nothing, whereas cancelPointerGrab() sends CaptureLost to the
    // holder.
    void ungrabPointer() override { m_grab = 0; }
    void cancelPointerGrab() override
    {
        if (m_grab == 0)
            return;
        lostCapture(m_grab);
        m_grab = 0;
    }
    void setFocus(WindowId id) override
    {
        // Id 0 never exists, so focus cannot be cleared through this call; it goes away when the
        // focused window is destroyed.
        if (!exists(id) || m_focus == id)
            return;
        if (m_focus != 0) {
            WsEvent ev;
            ev.kind = WsEvent::FocusOut;
            ev.window = m_focus;
            post(std::move(ev));
        }
        m_focus = id;
    }
    void acceptDrops(WindowId id, bool accept) override
    {
        if (Win* w = find(id))
            w->drops = accept;
    }

    unsigned modifierState() const override { return m_modifiers; }
    bool pointerPosition(int& x, int& y) const override
    {
        x = m_pointerX;
        y = m_pointerY;
        return true;
    }
    std::uint32_t nowMs() const override { return m_now; }

    // Never blocks: the wait argument is ignored, and false means that nothing is queued even
    // after the idle hook has run.
    bool nextEvent(WsEvent& event, int) override
    {
        {
            std::lock_guard<std::mutex> guard(m_wakeLock);
            // One wake flag is used up per call. With events waiting, no separate Wake is
            // delivered, since the caller gets an event anyway.
            if (m_woken) {
                m_woken = false;
                if (m_queue.empty()) {
                    event = WsEvent{};
                    event.kind = WsEvent::Wake;
                    return true;
                }
            }
        }
        // Runs outside the lock, so the hook may call wake() without deadlocking. Events it posts
        // are delivered by this same call.
        if (m_queue.empty() && m_idleHook) {
            auto hook = m_idleHook; // the hook may replace itself
            hook();
        }
        if (m_queue.empty())
            return false;
        event = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }
    // Several calls before the next nextEvent() collapse into one wake.
    void wake() override
    {
        std::lock_guard<std::mutex> guard(m_wakeLock);
        m_woken = true;
    }
    void flush() override { }

    // --- test side ---
    void setScreenSize(int width, int height) override
    {
        m_screenW = width;
        m_screenH = height;
    }
    void setClock(std::uint32_t nowMs) override { m_now = nowMs; }
    void advanceClock(std::uint32_t ms) override { m_now += ms; }
    void setModifiers(unsigned modifiers) override
    {
        // Replaces the low byte and keeps the bits in 0xF00: state 0x101 with argument 0x02
        // becomes 0x102.
        m_modifiers = (m_modifiers & 0xF00u) | (modifiers & 0xFFu);
    }

    // The position is stored even when no window lies under the point and the event is dropped.
    void mouseMove(int x, int y) override
    {
        m_pointerX = x;
        m_pointerY = y;
        WsEvent ev;
        ev.kind = WsEvent::Motion;
        route(ev, x, y);
    }
    void mouseButton(int x, int y, int button, bool down) override
    {
        m_pointerX = x;
        m_pointerY = y;
        // Every number other than 1 and 2 counts as the middle button.
        unsigned bit = button == 1 ? WsLeftButton : button == 2 ? WsRightButton : WsMiddleButton;
        WsEvent ev;
        ev.kind = down ? WsEvent::ButtonDown : WsEvent::ButtonUp;
        ev.button = button;
        route(ev, x, y); // modifiers as before the change, like X
        // A left press therefore arrives without WsLeftButton set, and its release still carries
        // it. The state changes even if no window received the event.
        if (down)
            m_modifiers |= bit;
        else
            m_modifiers &= ~bit;
    }
    void mouseWheel(int x, int y, int notches) override
    {
        WsEvent ev;
        ev.kind = WsEvent::Wheel;
        // One notch is 120 units, so 2 notches give 240 and -1 gives -120.
        ev.delta = notches * 120;
        route(ev, x, y);
    }
    void key(int vk, int scan, bool extended, bool down, bool repeat) override
    {
        WsEvent ev;
        ev.kind = down ? WsEvent::KeyDown : WsEvent::KeyUp;
        ev.window = keyWindow();
        ev.vk = vk;
        ev.scan = scan;
        ev.extended = extended;
        ev.repeat = repeat;
        ev.modifiers = m_modifiers;
        ev.timeMs = m_now;
        // With no focused window and no suitable top-level window, the key is dropped.
        if (ev.window)
            post(std::move(ev));
    }
    void character(unsigned char c) override
    {
        WsEvent ev;
        ev.kind = WsEvent::Char;
        ev.window = keyWindow();
        ev.character = c;
        ev.timeMs = m_now;
        if (ev.window)
            post(std::move(ev));
    }
    // Only queues the request; the window stays until destroyWindow() is called.
    void requestClose(WindowId id) override
    {
        WsEvent ev;
        ev.kind = WsEvent::CloseRequest;
        ev.window = id;
        post(std::move(ev));
    }
    void drop(WindowId id, int x, int y, std::vector<std::string> files) override
    {
        const Win* w = find(id);
        // Files are discarded unless acceptDrops() enabled them for this window. The coordinates
        // are passed on unconverted.
        if (!w || !w->drops)
            return;
        WsEvent ev;
        ev.kind = WsEvent::Drop;
        ev.window = id;
        ev.x = x;
        ev.y = y;
        ev.files = std::move(files);
        post(std::move(ev));
    }
    const std::vector<std::uint32_t>& framebuffer(WindowId id) const override
    {
        static const std::vector<std::uint32_t> none;
        const Win* w = find(id);
        // Returns a reference into the window's record, not a copy. It dies with the window, and
        // later drawing or resizing shows through it.
        return w ? w->pixels : none;
    }
    WindowId windowAt(int x, int y) const override
    {
        // Top-level windows by stacking, then down the children.
        WindowId best = 0;
        std::uint64_t bestStack = 0;
        for (auto& [id, w] : m_windows) {
            if (w.params.parent != 0 || !w.visible || !w.rect.contains(x, y))
                continue;
            // Stacking values start at 1, so any candidate beats the initial 0.
            if (w.stacking >= bestStack) {
                best = id;
                bestStack = w.stacking;
            }
        }
        if (!best)
            return 0;
        // The point is made relative to the window at each level: (120, 70) in a window at (100,
        // 50) is (20, 20), and in its child at (5, 5) it is (15, 15).
        int lx = x - m_windows.at(best).rect.left, ly = y - m_windows.at(best).rect.top;
        for (;;) {
            WindowId child = 0;
            std::uint64_t childStack = 0;
            for (auto& [id, w] : m_windows) {
                if (w.params.parent != best || !w.visible || !w.rect.contains(lx, ly))
                    continue;
                if (w.stacking >= childStack) {
                    child = id;
                    childStack = w.stacking;
                }
            }
            // No visible child contains the point, so this is the deepest hit. A hidden window
            // also hides its children, since the descent never enters it.
            if (!child)
                return best;
            lx -= m_windows.at(child).rect.left;
            ly -= m_windows.at(child).rect.top;
            best = child;
        }
    }
    WindowId grabWindow() const override { return m_grab; }
    WsCursor cursorOf(WindowId id) const override
    {
        const Win* w = find(id);
        return w ? w->cursor : WsCursor::Arrow;
    }
    std::vector<WindowId> windows() const override
    {
        std::vector<WindowId> ids;
        for (auto& [id, w] : m_windows)
            ids.push_back(id);
        return ids;
    }
    std::string titleOf(WindowId id) const override
    {
        const Win* w = find(id);
        return w ? w->params.title : std::string();
    }
    const std::vector<std::uint32_t>& iconOf(WindowId id, int& width, int& height) const override
    {
        static const std::vector<std::uint32_t> none;
        const Win* w = find(id);
        width = w ? w->iconWidth : 0;
        height = w ? w->iconHeight : 0;
        return w ? w->icon : none;
    }
    // An empty function switches the hook off.
    void setIdleHook(std::function<void()> hook) override { m_idleHook = std::move(hook); }

private:
    Win* find(WindowId id)
    {
        auto it = m_windows.find(id);
        return it == m_windows.end() ? nullptr : &it->second;
    }
    const Win* find(WindowId id) const
    {
        auto it = m_windows.find(id);
        return it == m_windows.end() ? nullptr : &it->second;
    }
    // Appends in order and stamps the current clock on events whose time is still 0.
    void post(WsEvent ev)
    {
        if (ev.timeMs == 0)
            ev.timeMs = m_now;
        m_queue.push_back(std::move(ev));
    }
    // Only posts the event; the callers update m_grab themselves.
    void lostCapture(WindowId id)
    {
        WsEvent ev;
        ev.kind = WsEvent::CaptureLost;
        ev.window = id;
        post(std::move(ev));
    }
    // Falls back to the topmost visible top-level window that is not a popup, so keys work before
    // setFocus() is called. Returns 0 if there is none.
    WindowId keyWindow() const
    {
        if (m_focus && exists(m_focus))
            return m_focus;
        WindowId best = 0;
        std::uint64_t bestStack = 0;
        for (auto& [id, w] : m_windows)
            if (w.params.parent == 0 && w.visible && !w.params.popup && w.stacking >= bestStack) {
                best = id;
                bestStack = w.stacking;
            }
        return best;
    }
    // A grab wins over the position, so coordinates can lie outside the target: with a grabbing
    // window at (100, 50), the point (90, 60) arrives as (-10, 10).
    void route(WsEvent& ev, int x, int y)
    {
        WindowId target = m_grab ? m_grab : windowAt(x, y);
        if (!target)
            return;
        int ox = 0, oy = 0;
        // Mapping (0, 0) gives the target's origin on the screen, which is then subtracted.
        clientToScreen(target, ox, oy);
        ev.window = target;
        ev.x = x - ox;
        ev.y = y - oy;
        ev.modifiers = m_modifiers;
        ev.timeMs = m_now;
        post(ev);
    }

    // Map nodes do not move, so a Win pointer stays valid until that window is erased. Iteration
    // by id also gives windows() creation order.
    std::map<WindowId, Win> m_windows;
    std::deque<WsEvent> m_queue;
    WindowId m_next = 1;
    WindowId m_grab = 0;
    WindowId m_focus = 0;
    std::uint64_t m_stackCounter = 0;
    int m_screenW = 1024, m_screenH = 768;
    std::uint32_t m_now = 1000;
    unsigned m_modifiers = 0;
    int m_pointerX = 0, m_pointerY = 0;
    std::function<void()> m_idleHook;
    std::mutex m_wakeLock;
    bool m_woken = false;
};

} // namespace

std::unique_ptr<HeadlessWindowSystem> create()
{
    return std::make_unique<Headless>();
}

} // namespace oslayer::ui::headless
