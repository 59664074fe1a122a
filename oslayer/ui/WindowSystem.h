#pragma once
// The window system under the program's windows, menus and dialogs.
//
// One interface, two backends, chosen once at the first call of windowSystem():
// - X11 (Xlib, XShm, Xft) when $DISPLAY is set and ZORVIK_UI is not "headless";
// - headless otherwise: an in-memory window tree with a framebuffer per window,
//   input injected at screen coordinates and routed by hit test, and a clock
//   the test drives. Every test that needs no real display uses it.
//
// Windows are named by a WindowId (0 = none). Geometry is the client area in
// the parent's client coordinates (screen coordinates for a top-level window).
// Events come out of nextEvent on the user-interface thread; wake() may be
// called from any thread to end a wait early (the controller's tick thread
// does).
//
// Threads: everything but wake() on the user-interface thread.
//
// @code
//   auto& ws = oslayer::ui::windowSystem();
//   oslayer::ui::WindowParams p; p.width = 400; p.height = 300; p.title = "Zorvik";
//   auto id = ws.createWindow(p);
//   ws.showWindow(id, true);
//   oslayer::ui::WsEvent ev;
//   while (ws.nextEvent(ev, 40)) { ... }
// @endcode

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace oslayer::ui {

class AlertBackend;
class DialogBackend;
struct CursorImage;

using WindowId = std::uint32_t;

struct WsRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

/// The twelve shared cursors.
enum class WsCursor : int {
    Arrow,
    Cross,
    Hand,
    IBeam,
    No,
    SizeAll,
    SizeNESW,
    SizeNS,
    SizeNWSE,
    SizeWE,
    UpArrow,
    Wait
};
constexpr int kWsCursorCount = 12;

/// Modifier and button bits of modifierState() and of events.
enum WsModifier : unsigned {
    WsShift = 0x01,
    WsCtrl = 0x02,
    WsAlt = 0x04,
    WsSuper = 0x08,
    WsLeftButton = 0x100,
    WsRightButton = 0x200,
    WsMiddleButton = 0x400,
};

enum class WsWindowState : int { Normal, Maximized, Minimized };

struct WindowParams {
    WindowId parent = 0; ///< 0: a top-level window
    int x = 0, y = 0, width = 100, height = 100;
    bool popup = false; ///< override-redirect: menus, no decoration, not managed
    bool fixedSize = false; ///< the user cannot resize it
    bool frameless = false; ///< no decoration
    bool dialog = false; ///< a dialog box (transient for `transientFor`)
    WindowId transientFor = 0;
    std::string title;
};

struct WsEvent {
    enum Kind : int {
        None,
        ButtonDown,
        ButtonUp,
        Motion,
        Wheel,
        KeyDown,
        KeyUp,
        Char,
        Expose,
        Resized,
        Moved,
        CloseRequest,
        Destroyed,
        FocusIn,
        FocusOut,
        Activated,
        Deactivated,
        CaptureLost,
        StateChanged,
        Drop,
        Wake,
    };
    Kind kind = None;
    WindowId window = 0;
    std::uint32_t timeMs = 0;
    int x = 0, y = 0; ///< client coordinates (Drop: the drop point)
    int button = 0; ///< 1 left, 2 right, 4 middle
    int delta = 0; ///< wheel: +120 per notch away from the user
    unsigned modifiers = 0; ///< WsModifier bits at the time of the event
    int vk = 0; ///< keys: the virtual key number of the key (0: none)
    int scan = 0; ///< keys: the PC scan code of the key position
    bool extended = false; ///< keys: the key is one of the extended (grey) keys
    bool repeat = false; ///< key down: the key was already down
    unsigned char character = 0; ///< Char
    WsRect rect; ///< Expose: the area; Resized: the new client rect
    WsWindowState state = WsWindowState::Normal; ///< StateChanged
    std::vector<std::string> files; ///< Drop: local paths in the order given
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    virtual const char* name() const = 0;

    virtual WindowId createWindow(const WindowParams& params) = 0;
    virtual void destroyWindow(WindowId id) = 0;
    virtual bool exists(WindowId id) const = 0;
    virtual void showWindow(WindowId id, bool show) = 0;
    virtual bool isVisible(WindowId id) const = 0;
    virtual void raiseWindow(WindowId id) = 0;
    virtual void setTitle(WindowId id, const std::string& title) = 0;
    /// The window's icon for the desktop: width x height pixels, 0xAARRGGBB,
    /// rows from the top.
    virtual void setIcon(WindowId id, int width, int height, const std::vector<std::uint32_t>& argb)
    {
        (void)id, (void)width, (void)height, (void)argb;
    }
    virtual void setGeometry(WindowId id, const WsRect& client) = 0;
    /// The client area; false for an unknown window.
    virtual bool geometry(WindowId id, WsRect& client) const = 0;
    virtual void setWindowState(WindowId id, WsWindowState state) = 0;
    virtual WsWindowState windowState(WindowId id) const = 0;
    /// Screen position of a client point of the window.
    virtual bool clientToScreen(WindowId id, int& x, int& y) const = 0;
    /// The usable screen area.
    virtual WsRect workArea() const = 0;
    /// Dialog base units (horizontal, vertical) of the dialog font.
    virtual void dialogBaseUnits(int& horizontal, int& vertical) const = 0;

    /// Copies `dest.width() x dest.height()` pixels (0xAARRGGBB, alpha ignored)
    /// from (srcX, srcY) of an image `stride` pixels wide to `dest` of the window.
    virtual void putPixels(WindowId id, const std::uint32_t* pixels, int stride, int rows, int srcX, int srcY,
        const WsRect& dest)
        = 0;
    /// Asks for an Expose of the area.
    virtual void invalidate(WindowId id, const WsRect& area) = 0;
    /// Fills a rectangle and draws text (menus and dialogs of the layer).
    virtual void fillRect(WindowId id, const WsRect& area, std::uint32_t rgb) = 0;
    virtual void drawText(WindowId id, int x, int baseline, const std::string& text, std::uint32_t rgb) = 0;
    /// Width, ascent and height of a text in the layer's font.
    virtual void textExtent(const std::string& text, int& width, int& ascent, int& height) const = 0;

    virtual void setCursor(WindowId id, WsCursor cursor) = 0;
    /// A cursor of the program's own pictures; false where the backend shows
    /// only the shared shapes (the caller then sets the nearest one).
    virtual bool setCursorImage(WindowId /*id*/, const CursorImage& /*image*/) { return false; }
    virtual bool grabPointer(WindowId id) = 0;
    virtual void ungrabPointer() = 0;
    /// Ends a grab some window holds and tells that window (a CaptureLost
    /// event), as when a modal dialog takes the input; nothing without one.
    virtual void cancelPointerGrab() = 0;
    virtual void setFocus(WindowId id) = 0;
    virtual void acceptDrops(WindowId id, bool accept) = 0;

    virtual unsigned modifierState() const = 0;
    virtual bool pointerPosition(int& x, int& y) const = 0;
    virtual std::uint32_t nowMs() const = 0;

    /// The next event, waiting up to timeoutMs (0: do not wait, <0: forever).
    virtual bool nextEvent(WsEvent& event, int timeoutMs) = 0;
    /// Ends a wait of nextEvent early (any thread); the wait returns a Wake event.
    virtual void wake() = 0;
    virtual void flush() = 0;
};

/// The backend of this process, chosen at the first call.
WindowSystem& windowSystem();
/// Replaces the backend (tests; not owned; null: choose again at the next call).
void setWindowSystem(WindowSystem* system);
/// Every modal loop calls this as it starts (main thread): a pointer grab the
/// backend in use holds ends, and its holder is told (CaptureLost), or the
/// dialog could never be clicked. Nothing before a backend is chosen.
void endPointerGrab();
/// True when $DISPLAY is set and ZORVIK_UI is not "headless".
bool displayRequested();
/// A new X11 backend, or null when the display cannot be opened.
std::unique_ptr<WindowSystem> openX11WindowSystem(const char* display = nullptr);

/// The alert box on X11 (each alert opens a connection of its own to the
/// display, so any thread may show one). The X11 window system installs one
/// with setAlertBackend while it is open.
std::unique_ptr<AlertBackend> makeX11AlertBackend(const char* display);

/// Dialogs and file and folder choosers drawn by the layer in windows of the
/// given window system (the X11 window system installs one with
/// setDialogBackend while it is open; tests use it on the headless one).
/// `cursor` receives the shape for the program's windows when the engine
/// sets one, with the picture of one of the program's own shapes when the
/// cursor module holds it (see setCursorModule).
std::unique_ptr<DialogBackend> makeWindowDialogBackend(
    WindowSystem& system, std::function<void(WsCursor, const CursorImage*)> cursor = {});

/// X11 only (false or 0 elsewhere): copies to windows through shared memory
/// or plain XPutImage (benchmarks), and the X window of a window (tests).
bool setX11SharedMemory(WindowSystem& system, bool on);
unsigned long x11WindowOf(const WindowSystem& system, WindowId id);

/// Opens a document or link with the desktop's handler (xdg-open, started with
/// an argument vector, never a shell). Accepted: http://, https:// and mailto:
/// links, existing folders, and paths of existing regular files that are
/// neither executable nor desktop launchers (".desktop"), also written as
/// "file://" + path (the scheme in any case); a
/// text starting with '-' or holding control characters is refused. True
/// when the handler was started.
bool openDocument(const std::string& target);
/// Test hook: replaces the program started (null restores "xdg-open").
void setDocumentOpener(const char* program);

/// Strict parsing of a text/uri-list (XDND drops): local file:// URIs (empty
/// host or "localhost"), percent-decoded; other schemes, remote hosts, bad
/// escapes, NUL bytes and lines beyond 4096 entries are left out.
std::vector<std::string> parseUriList(const std::string& text);

/// The headless backend, its input injection and inspection.
namespace headless {

class HeadlessWindowSystem;
/// A new headless backend (a process may hold several; tests install one).
std::unique_ptr<HeadlessWindowSystem> create();

class HeadlessWindowSystem : public WindowSystem {
public:
    virtual void setScreenSize(int width, int height) = 0;
    virtual void setClock(std::uint32_t nowMs) = 0;
    virtual void advanceClock(std::uint32_t ms) = 0;
    virtual void setModifiers(unsigned modifiers) = 0;
    /// Input at screen coordinates, routed to the window under the point (or
    /// to the window holding the pointer grab).
    virtual void mouseMove(int x, int y) = 0;
    virtual void mouseButton(int x, int y, int button, bool down) = 0;
    virtual void mouseWheel(int x, int y, int notches) = 0;
    /// Keys go to the focus window (else the newest visible top-level window).
    virtual void key(int vk, int scan, bool extended, bool down, bool repeat = false) = 0;
    virtual void character(unsigned char c) = 0;
    virtual void requestClose(WindowId id) = 0;
    virtual void drop(WindowId id, int x, int y, std::vector<std::string> files) = 0;
    /// The framebuffer of a window (client size, 0x00RRGGBB).
    virtual const std::vector<std::uint32_t>& framebuffer(WindowId id) const = 0;
    virtual WindowId windowAt(int x, int y) const = 0;
    virtual WindowId grabWindow() const = 0;
    virtual WsCursor cursorOf(WindowId id) const = 0;
    virtual std::vector<WindowId> windows() const = 0;
    virtual std::string titleOf(WindowId id) const = 0;
    /// The icon a window was given (empty when none).
    virtual const std::vector<std::uint32_t>& iconOf(WindowId id, int& width, int& height) const = 0;
    /// Called when nextEvent finds no event (a test's script of user actions).
    virtual void setIdleHook(std::function<void()> hook) = 0;
};

} // namespace headless

} // namespace oslayer::ui
