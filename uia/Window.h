#pragma once
// Window objects and their native peers.
//
// A UIObject (Window, MainWindow, ApplicationWindow, Dialog) owns a peer, a
// NativeWindow, that wraps one window of the window system. The peer creates
// the window, turns the window system's events into the layer's event codes,
// hands them to its owner and bubbles unhandled key and command events to the
// controller. A peer is deleted when its window is gone and no handler of its
// own runs (busy count 0); with autoDelete the owner is deleted with it.
//
// Rectangles are left, top, right, bottom in the parent's client coordinates
// (screen coordinates for top-level windows).
//
// Threads: user-interface thread.

#include "gp/Region.h"
#include "oslayer/ui/WindowSystem.h"
#include "uia/Events.h"
#include "uia/Menu.h"

#include <cstdint>
#include <string>

namespace uia {

class DrawContext;
class Controller;
using DragType = int;
using Cursor = oslayer::ui::WsCursor;

struct Point {
    int x = 0, y = 0;
};
struct Size {
    int width = 0, height = 0;
};
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool isEmpty() const { return right <= left || bottom <= top; }
};

/// What a window or dialog is opened with.
struct WindowDescription {
    enum Flag : std::uint32_t {
        HasSize = 0x01,
        HasPosition = 0x02,
        ClientSize = 0x04,
        ClientPosition = 0x08,
        HasTitle = 0x10,
        HasColour = 0x20,
        HasParent = 0x40,
    };
    std::uint32_t flags = 0;
    std::uint32_t windowFlags = 0; ///< windows: 0x01 fixed size, 0x80 frameless; dialogs: see Dialog.h
    Rect rect;
    std::string title;
    std::uint32_t colour = 0;
    class UIObject* parent = nullptr;
    int dialogResourceId = 0;
    void setTitle(const char* text)
    {
        title = text ? text : "";
        flags |= HasTitle;
    }
};

class NativeWindow;

class UIObject : public EventTarget {
public:
    UIObject() = default;
    ~UIObject() override;
    UIObject(const UIObject&) = delete;
    UIObject& operator=(const UIObject&) = delete;

    virtual void setCursor(Cursor cursor);
    virtual void restoreCursor();

    bool isVisible() const;
    void setIcon(int reserved, int id);
    bool show(bool visible);
    bool closeWindow();
    void invalidate();
    void invalidateRect(const Rect& rect);
    bool getRect(Rect& rect, bool client) const;
    void getPosition(Point& point, bool client) const;
    void getSize(Size& size, bool client) const;
    bool setSize(const Size& size, bool client);
    void clientToScreen(Point& point) const;
    void rectToScreen(Rect& rect) const;
    void setCapture();
    bool releaseCapture();
    void setFocus();
    bool releaseFocus();
    void acceptDrops(DragType type);
    void setAutoDelete(bool autoDelete);
    oslayer::ui::WindowId nativeHandle() const;

    /// UI timers of this object (interval 0: the tick period).
    TimerEntry* startTimer(int interval, int order);
    void stopTimer(TimerEntry* entry);

    /// Dialogs (Dialog.h).
    bool openDialog(WindowDescription& description, int flags);
    void closeDialog();

    NativeWindow* peer = nullptr;
    UIObject* parent = nullptr;
    bool autoDelete = false;
};

/// True while some object holds the pointer capture.
bool captureHeld();
/// Ends the pointer capture whoever holds it; the holder receives
/// EvCaptureLost. A modal dialog does this as it opens: the control whose
/// press opened it must not keep the pointer from it.
void cancelCapture();

/// A modal dialog's run: for its scope the owner's top-level window, with
/// the windows inside it, takes no input (buttons, pointer, wheel, keys,
/// drops, a close request); it still paints. Scopes nest: the dialog a modal
/// dialog opens blocks that dialog in turn, and every owner stays blocked
/// until its own dialog ends. Main thread only.
class ModalOwner {
public:
    explicit ModalOwner(UIObject* owner);
    ~ModalOwner();
    ModalOwner(const ModalOwner&) = delete;
    ModalOwner& operator=(const ModalOwner&) = delete;

private:
    bool m_held = false;
};

class Window : public UIObject { };

class MainWindow : public Window {
public:
    bool doEvent(int code, void* data) override;
};

class ApplicationWindow : public MainWindow { };

/// The peer of a window-system window.
class NativeWindow {
public:
    explicit NativeWindow(UIObject& owner);
    virtual ~NativeWindow();
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    virtual bool isVisible() const;
    virtual DrawContext* getDC();
    virtual void releaseDC(DrawContext* dc);
    virtual void setTitle(const char* text);
    virtual void setMenuBar(MenuHandle menu);
    virtual bool setIcon(int reserved, int iconId);
    virtual void setCursor(Cursor cursor);
    virtual void restoreCursor();
    virtual void show(bool visible);
    virtual void bringToTop();
    virtual void destroy();
    virtual void maximize();
    virtual void minimize();
    virtual void restore();
    virtual bool isMaximized() const;
    virtual bool isMinimized() const;
    virtual bool isNormal() const;
    virtual void invalidate();
    virtual void invalidateRect(const Rect& rect);
    virtual void invalidateRegion(const Region& region);
    virtual void update();
    virtual bool getUpdateRect(Rect& rect) const;
    virtual bool getRect(Rect& rect, bool client) const;
    virtual void setRect(const Rect& rect, bool client);
    virtual void getPosition(Point& point, bool client) const;
    virtual void setPosition(const Point& point, bool client);
    virtual void getSize(Size& size, bool client) const;
    virtual void setSize(const Size& size, bool client);
    virtual void getRestoredRect(Rect& rect, bool client) const;
    virtual void setRestoredRect(const Rect& rect, bool client);
    virtual void rectToScreen(Rect& rect) const;
    virtual void pointToScreen(Point& point) const;
    virtual void setCapture();
    virtual bool releaseCapture();
    virtual void setFocus();
    virtual bool releaseFocus();
    virtual void acceptDrops(DragType type);
    virtual bool dispatchEvent(int code, void* data, bool bubble);

    /// Creates the window (see WindowDescription). False when another creation
    /// is pending or the window system refuses. A child window lies inside
    /// its parent's client area (the description's parent, position relative
    /// to it); any other window is top-level, its position kept on the work area.
    bool create(WindowDescription& description, bool popup = false, bool child = false);

    /// The menu bar is drawn by the layer in a band across the top of the
    /// window; the client area starts below it. Its height (0: no bar), and
    /// the band rectangle of the bar's item at a position (window coordinates;
    /// empty when there is none).
    int menuBandHeight() const { return m_band; }
    Rect menuBandItemRect(int position) const;
    /// Handles one event of the window system for this window.
    virtual void handleSystemEvent(const oslayer::ui::WsEvent& event);
    /// The peer of a window-system window, or null.
    static NativeWindow* fromHandle(oslayer::ui::WindowId id);
    /// Whether the window lies inside its parent's client area.
    bool isChild() const { return m_child; }
    /// False for an input event (see ModalOwner) while the window's
    /// top-level window owns a modal dialog that runs, and for the release
    /// of a button whose press went to another window that no capture
    /// holds: the press's window has gone (a dialog that closes as its
    /// button is pressed), and the release is none of this window's.
    bool takesEvent(const oslayer::ui::WsEvent& event) const;

    UIObject* owner;
    bool autoDelete = false;
    int busy = 0;
    oslayer::ui::WindowId handle = 0;
    bool hasCursor = false;
    Cursor cursor = Cursor::Arrow;
    bool destroyed = false;

protected:
    void attach(oslayer::ui::WindowId id);
    /// The window is gone: detach and delete when idle.
    virtual void windowGone();
    /// Deletes this peer (and an autoDelete owner) when gone and idle.
    void deleteWhenIdle();
    void paint(const Rect& area);
    void drawMenuBand();
    /// Opens the bar's item under a point of the band (a command item is chosen at once).
    void openMenuBandItem(int x);

    Rect m_update; ///< pending update area (empty: none)
    Rect m_restored;
    MenuHandle m_menu = nullptr;
    int m_band = 0; ///< height of the menu bar's band
    DrawContext* m_dc = nullptr;
    std::uint32_t m_background = 0x1000000; ///< 0xRRGGBB, or none
    int m_fixedWidth = -1, m_fixedHeight = -1;
    // Double-click detection.
    std::uint32_t m_lastDownTime = 0;
    int m_lastDownButton = 0, m_lastDownX = -100, m_lastDownY = -100;
    bool m_lastWasDouble = false;
    bool m_child = false;

    friend class Controller;
};

/// Opens the main window for an object: a frame peer, the controller's main
/// window and menu bar. False when the window cannot be created.
bool createNativeWindow(UIObject& object, WindowDescription& description);

/// Windows and the window classes of the layer (uiaInit/uiaExit).
bool registerWindowClasses();
void unregisterWindowClasses();
bool windowClassesRegistered();

} // namespace uia
