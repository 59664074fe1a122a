// The X11 backend of the window system: Xlib windows, XShm images (XPutImage
// when shared memory is not available), Xft text, the CLIPBOARD selection and
// XDND drops.
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Clipboard.h"
#include "oslayer/ui/CursorImage.h"
#include "oslayer/ui/Dialog.h"
#include "oslayer/ui/WindowSystem.h"

// Xlib's macros reuse three of our event names.
namespace {
// Implements the window system on one X connection: window ids stand for X windows, calls become
// Xlib requests, and X events are translated into WsEvents that wait in a queue for nextEvent. The
// same class is the clipboard backend; while it waits for another program's data it keeps
// translating unrelated events, so they are queued and not lost. Its constructor registers it for
// clipboard, alerts and dialogs, and its destructor withdraws that before freeing X resources.
// These constants take the enum values before the X headers define macros of the same names, so
// they must stay above those includes.
constexpr auto kEvExpose = oslayer::ui::WsEvent::Expose;
constexpr auto kEvFocusOut = oslayer::ui::WsEvent::FocusOut;
constexpr auto kEvNone = oslayer::ui::WsEvent::None;
} // namespace

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

namespace oslayer::ui {
namespace {

constexpr std::size_t kClipboardLimit = 64u * 1024u * 1024u; // outside data: 64 MB at most
constexpr int kSelectionTimeoutMs = 2000; // per answer or INCR chunk
constexpr long kXdndVersion = 5;

// The 32 bits wrap after about 49 days. Spans are taken by unsigned subtraction, which stays right
// across the wrap: 5 - 0xFFFFFFFB is 10.
std::uint32_t monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// Xlib's default handler ends the process on a protocol error. With this one, a request to a
// window that has just gone, such as that of a clipboard requestor, simply has no effect.
int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

// Global because an X error handler receives no user data. It is not reset, so after one failure
// putPixels stays with XPutImage for the rest of the process.
bool g_shmFailed = false;
int shmError(Display*, XErrorEvent*)
{
    g_shmFailed = true;
    return 0;
}

/// Virtual key number of an X key symbol (0: none).
int vkOfKeysym(KeySym ks)
{
    // Both cases of a letter give the same key: XK_a and XK_A are 65.
    if (ks >= XK_a && ks <= XK_z)
        return static_cast<int>(ks - XK_a) + 'A';
    if (ks >= XK_A && ks <= XK_Z)
        return static_cast<int>(ks - XK_A) + 'A';
    if (ks >= XK_0 && ks <= XK_9)
        return static_cast<int>(ks - XK_0) + '0';
    // F1 is 112, so F24 is 135.
    if (ks >= XK_F1 && ks <= XK_F24)
        return static_cast<int>(ks - XK_F1) + 112;
    // The keypad digits have numbers of their own, 96 to 105, apart from 48 to 57 for the top row.
    if (ks >= XK_KP_0 && ks <= XK_KP_9)
        return static_cast<int>(ks - XK_KP_0) + 96;
    switch (ks) {
    case XK_Escape:
        return 27;
    case XK_Return:
    case XK_KP_Enter:
        return 13;
    case XK_Tab:
    case XK_ISO_Left_Tab:
        return 9;
    case XK_BackSpace:
        return 8;
    case XK_space:
        return 32;
    // With Num Lock off the keypad sends the KP_ forms, which share the number of the navigation
    // key. The extended bit still tells them apart: Insert is scan 82 with the bit, keypad 0 is
    // scan 82 without it.
    case XK_Insert:
    case XK_KP_Insert:
        return 45;
    case XK_Delete:
    case XK_KP_Delete:
        return 46;
    case XK_Home:
    case XK_KP_Home:
        return 36;
    case XK_End:
    case XK_KP_End:
        return 35;
    case XK_Prior:
    case XK_KP_Prior:
        return 33;
    case XK_Next:
    case XK_KP_Next:
        return 34;
    case XK_Up:
    case XK_KP_Up:
        return 38;
    case XK_Down:
    case XK_KP_Down:
        return 40;
    case XK_Left:
    case XK_KP_Left:
        return 37;
    case XK_Right:
    case XK_KP_Right:
        return 39;
    // The 5 of the keypad with Num Lock off.
    case XK_KP_Begin:
        return 12;
    case XK_KP_Multiply:
        return 106;
    case XK_KP_Add:
        return 107;
    case XK_KP_Separator:
        return 108;
    case XK_KP_Subtract:
        return 109;
    case XK_KP_Decimal:
        return 110;
    case XK_KP_Divide:
        return 111;
    case XK_Num_Lock:
        return 144;
    case XK_Scroll_Lock:
        return 145;
    case XK_Caps_Lock:
        return 20;
    // Left and right forms share one number here; a caller that needs the side can look at the
    // scan code and the extended bit.
    case XK_Shift_L:
    case XK_Shift_R:
        return 16;
    case XK_Control_L:
    case XK_Control_R:
        return 17;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
        return 18;
    case XK_Super_L:
        return 91;
    case XK_Super_R:
        return 92;
    case XK_Menu:
        return 93;
    case XK_Print:
        return 44;
    case XK_Pause:
        return 19;
    case XK_grave:
        return 192;
    case XK_minus:
        return 189;
    case XK_equal:
        return 187;
    case XK_bracketleft:
        return 219;
    case XK_bracketright:
        return 221;
    case XK_semicolon:
        return 186;
    case XK_apostrophe:
        return 222;
    case XK_backslash:
        return 220;
    case XK_comma:
        return 188;
    case XK_period:
        return 190;
    case XK_slash:
        return 191;
    case XK_less:
        return 226;
    // On 0 translate tries once more with the symbol that has the modifiers applied.
    default:
        return 0;
    }
}

/// PC scan code and extended bit of an evdev key code (X key code - 8).
void scanOfEvdev(int evdev, int& scan, bool& extended)
{
    extended = false;
    scan = 0;
    // Up to 88 the evdev codes are the PC scan codes themselves: the A key is 30 in both.
    if (evdev > 0 && evdev <= 88) {
        scan = evdev;
        return;
    }
    struct Ext {
        int evdev, scan;
    };
    // Keys that share a scan code with another key and differ by the extended bit, or exist in
    // that form alone. The left arrow, evdev 105, becomes scan 75 with the bit, while keypad 4 is
    // plain 75. A code not listed leaves scan 0.
    static const Ext ext[] = {
        {96, 28},
        {97, 29},
        {98, 53},
        {99, 55},
        {100, 56},
        {102, 71},
        {103, 72},
        {104, 73},
        {105, 75},
        {106, 77},
        {107, 79},
        {108, 80},
        {109, 81},
        {110, 82},
        {111, 83},
        {125, 91},
        {126, 92},
        {127, 93},
    };
    for (const Ext& e : ext) {
        if (e.evdev == evdev) {
            scan = e.scan;
            extended = true;
            return;
        }
    }
}

// Takes the state mask of an X event or of XQueryPointer. In a button event X gives the state from
// just before it, so a press does not yet include its own button. Button 2 is the middle one and 3
// the right one; Mod1 and Mod4 are taken as Alt and Super.
unsigned modifiersOf(unsigned state)
{
    unsigned m = 0;
    if (state & ShiftMask)
        m |= WsShift;
    if (state & ControlMask)
        m |= WsCtrl;
    if (state & Mod1Mask)
        m |= WsAlt;
    if (state & Mod4Mask)
        m |= WsSuper;
    if (state & Button1Mask)
        m |= WsLeftButton;
    if (state & Button3Mask)
        m |= WsRightButton;
    if (state & Button2Mask)
        m |= WsMiddleButton;
    return m;
}

// What this side remembers of one X window. The record appears in createWindow and ends in forget;
// draw is made by the first drawText, and drops is set on top-level windows.
struct XWin {
    Window xid = 0;
    WindowId parent = 0;
    WindowParams params;
    bool visible = false;
    WsWindowState state = WsWindowState::Normal;
    // Last size that the server reported, at first the size asked for. setGeometry leaves it
    // alone, so the ConfigureNotify that follows still shows a difference and yields Resized.
    int width = 0, height = 0;
    XftDraw* draw = nullptr;
    bool drops = false;
};

class X11 final : public WindowSystem, public ClipboardBackend {
public:
    // Takes over an open connection, which the destructor closes.
    explicit X11(Display* dpy)
        : m_dpy(dpy)
    {
        m_screen = DefaultScreen(dpy);
        m_root = RootWindow(dpy, m_screen);
        m_visual = DefaultVisual(dpy, m_screen);
        m_depth = DefaultDepth(dpy, m_screen);
        m_colormap = DefaultColormap(dpy, m_screen);
        // Lets wake interrupt the poll in nextEvent. Being non-blocking, neither the read nor the
        // write can hold up a thread.
        m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // Applies to the whole process, the alert box's connection included.
        XSetErrorHandler(ignoreXError);
        int event = 0, error = 0;
        // putPixels copies 32-bit pixels, so shared images are left out on screens of fewer than
        // 24 bits.
        m_shm = XShmQueryExtension(dpy) && m_depth >= 24;
        (void)event;
        (void)error;
        Bool supported = False;
        // Without this a held key sends pairs of KeyRelease and KeyPress. With it the presses
        // repeat alone, and translate can tell a repeat from a new press by m_down.
        XkbSetDetectableAutoRepeat(dpy, True, &supported);
        m_font = XftFontOpenName(dpy, m_screen, "DejaVu Sans:size=9");
        // Must stand in the order of AtomIndex, because atom() picks by position. The
        // static_assert notices a missing name but not two that are swapped.
        static const char* names[] = {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_WM_STATE",
            "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WORKAREA", "_NET_WM_NAME",
            "UTF8_STRING", "_MOTIF_WM_HINTS", "CLIPBOARD", "TARGETS", "INCR", "ZORVIK_SELECTION", "XdndAware",
            "XdndEnter", "XdndPosition", "XdndStatus", "XdndLeave", "XdndDrop", "XdndFinished",
            "XdndSelection", "XdndActionCopy", "XdndTypeList", "text/uri-list", "ZORVIK_DROP",
            "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_ICON", "CARDINAL"};
        static_assert(sizeof names / sizeof names[0] == kAtomCount);
        XInternAtoms(dpy, const_cast<char**>(names), kAtomCount, False, m_atoms);
        // The position in this array is the numeric value of WsCursor, by which setCursor chooses.
        static const unsigned shapes[kWsCursorCount]
            = {XC_left_ptr, XC_crosshair, XC_hand2, XC_xterm, XC_X_cursor, XC_fleur, XC_bottom_left_corner,
                XC_sb_v_double_arrow, XC_bottom_right_corner, XC_sb_h_double_arrow, XC_sb_up_arrow, XC_watch};
        for (int i = 0; i < kWsCursorCount; ++i)
            m_cursors[i] = XCreateFontCursor(dpy, shapes[i]);
        // A tiny helper window that is not mapped. It owns the clipboard and receives converted
        // data; PropertyChangeMask is needed to learn of each INCR chunk.
        XSetWindowAttributes a{};
        a.event_mask = PropertyChangeMask;
        m_selWin
            = XCreateWindow(dpy, m_root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &a);
        m_gc = XCreateGC(dpy, m_root, 0, nullptr);
        // Comes after the atoms and m_selWin, which the clipboard calls use.
        setClipboardBackend(this);
        m_alerts = makeX11AlertBackend(DisplayString(dpy));
        setAlertBackend(m_alerts.get());
        // The engine's cursor goes to every top-level window of the program.
        m_dialogs = makeWindowDialogBackend(*this, [this](WsCursor cursor, const CursorImage* image) {
            for (const auto& [id, w] : m_windows)
                if (w.parent == 0 && !w.params.popup && !(image && setCursorImage(id, *image)))
                    setCursor(id, cursor);
        });
        setDialogBackend(m_dialogs.get());
    }

    ~X11() override
    {
        // The registrations go first so that no new call reaches an object being taken down. The
        // dialog backend holds a reference to this object and is destroyed while windows and
        // connection still exist.
        setClipboardBackend(nullptr);
        setAlertBackend(nullptr);
        setDialogBackend(nullptr);
        m_dialogs.reset();
        for (auto& [id, w] : m_windows)
            if (w.draw)
                XftDrawDestroy(w.draw);
        // The server destroys the children along with their top-level window.
        for (auto& [id, w] : m_windows)
            if (w.parent == 0)
                XDestroyWindow(m_dpy, w.xid);
        // Needs the connection, as the server has to detach from the segment too.
        releaseShm();
        if (m_font)
            XftFontClose(m_dpy, m_font);
        for (Cursor c : m_cursors)
            XFreeCursor(m_dpy, c);
        for (const auto& [id, c] : m_imageCursors)
            XFreeCursor(m_dpy, c);
        XFreeGC(m_dpy, m_gc);
        XDestroyWindow(m_dpy, m_selWin);
        XCloseDisplay(m_dpy);
        // Xft keeps fontconfig's configuration for the process; the last
        // display gone, it is released too.
        FcFini();
        if (m_wake >= 0)
            ::close(m_wake);
    }

    const char* name() const override { return "x11"; }

    // --- windows ---

    WindowId createWindow(const WindowParams& p) override
    {
        // The new window is not mapped yet; showWindow does that. Ids start at 1, so 0 can mean
        // "no parent" in the parameters and "failed" in the result.
        Window parentX = m_root;
        if (p.parent) {
            const XWin* parent = find(p.parent);
            if (!parent)
                return 0;
            parentX = parent->xid;
        }
        XSetWindowAttributes a{};
        a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask
            | KeyReleaseMask | StructureNotifyMask | FocusChangeMask | PropertyChangeMask;
        // The window manager leaves an override-redirect window alone: a popup gets no frame and
        // stays at the position given.
        a.override_redirect = p.popup ? True : False;
        // With no background the server does not clear an exposed area before the program paints
        // it, and NorthWestGravity keeps the old picture when the size changes. Both avoid
        // flicker.
        a.background_pixmap = None;
        a.bit_gravity = NorthWestGravity;
        a.save_under = p.popup ? True : False;
        const unsigned long mask
            = CWEventMask | CWOverrideRedirect | CWBackPixmap | CWBitGravity | CWSaveUnder;
        // X refuses a window whose width or height is zero.
        const int w = std::max(p.width, 1), h = std::max(p.height, 1);
        Window xid = XCreateWindow(m_dpy, parentX, p.x, p.y, static_cast<unsigned>(w),
            static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent, mask, &a);
        if (!xid)
            return 0;
        const WindowId id = m_next++;
        XWin& win = m_windows[id];
        win.xid = xid;
        win.parent = p.parent;
        win.params = p;
        win.width = w;
        win.height = h;
        // Reverse map for translate; forget removes both entries together.
        m_byX[xid] = id;
        // The hints below speak to the window manager, which handles neither children nor popups.
        if (!p.parent && !p.popup) {
            Atom protocols[] = {atom(kWmDeleteWindow)};
            // The close box now sends a message, which clientMessage turns into CloseRequest; the
            // window stays until the program destroys it.
            XSetWMProtocols(m_dpy, xid, protocols, 1);
            XSizeHints* hints = XAllocSizeHints();
            // USPosition says that the user chose the place, which keeps window managers from
            // placing the window by their own rules.
            hints->flags = PPosition | USPosition | PSize;
            hints->x = p.x;
            hints->y = p.y;
            hints->width = w;
            hints->height = h;
            if (p.fixedSize) {
                hints->flags |= PMinSize | PMaxSize;
                hints->min_width = hints->max_width = w;
                hints->min_height = hints->max_height = h;
            }
            XSetWMNormalHints(m_dpy, xid, hints);
            XFree(hints);
            XClassHint cls{const_cast<char*>("zorvik"), const_cast<char*>("Zorvik")};
            XSetClassHint(m_dpy, xid, &cls);
            if (p.frameless) {
                // The first field flags which of the others count, here the decorations in the
                // third.
                long motif[5] = {2, 0, 0, 0, 0}; // decorations: none
                XChangeProperty(m_dpy, xid, atom(kMotifHints), atom(kMotifHints), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(motif), 5);
            }
            // An unknown owner is passed over; the window is still created.
            if (p.transientFor)
                if (const XWin* owner = find(p.transientFor))
                    XSetTransientForHint(m_dpy, xid, owner->xid);
            if (p.dialog) {
                Atom type = atom(kWindowTypeDialog);
                XChangeProperty(m_dpy, xid, atom(kWindowType), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
            }
        }
        setTitle(id, p.title);
        return id;
    }

    void destroyWindow(WindowId id) override
    {
        XWin* w = find(id);
        if (!w)
            return;
        // Collected first, because forget erases from m_windows and would break an iteration over
        // it.
        std::vector<WindowId> children;
        for (auto& [cid, c] : m_windows)
            if (c.parent == id)
                children.push_back(cid);
        for (WindowId c : children)
            forget(c);
        // forget erases the record that w points to, so the X id is saved before it. Forgetting
        // first also means that the DestroyNotify finds no id and is dropped: a window destroyed
        // by the program itself sends no Destroyed event.
        const Window xid = w->xid;
        forget(id);
        // Ends the grab without a CaptureLost, as the window it would go to is gone.
        if (m_grab == id)
            ungrabPointer();
        XDestroyWindow(m_dpy, xid);
        XFlush(m_dpy);
    }

    bool exists(WindowId id) const override { return m_windows.count(id) != 0; }

    void showWindow(WindowId id, bool show) override
    {
        XWin* w = find(id);
        if (!w)
            return;
        if (show)
            XMapRaised(m_dpy, w->xid);
        else
            XUnmapWindow(m_dpy, w->xid);
        // Recorded at once so that isVisible agrees with the call; MapNotify and UnmapNotify
        // update it later, also when the window manager acts by itself.
        w->visible = show;
        XFlush(m_dpy);
    }

    bool isVisible(WindowId id) const override
    {
        const XWin* w = find(id);
        return w && w->visible;
    }

    void raiseWindow(WindowId id) override
    {
        if (XWin* w = find(id)) {
            XRaiseWindow(m_dpy, w->xid);
            XFlush(m_dpy);
        }
    }

    void setTitle(WindowId id, const std::string& title) override
    {
        XWin* w = find(id);
        if (!w || w->parent)
            return;
        // WM_NAME serves older window managers, _NET_WM_NAME those that read UTF-8.
        XStoreName(m_dpy, w->xid, title.c_str());
        XChangeProperty(m_dpy, w->xid, atom(kNetWmName), atom(kUtf8String), 8, PropModeReplace,
            reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    }

    void setIcon(WindowId id, int width, int height, const std::vector<std::uint32_t>& argb) override
    {
        XWin* w = find(id);
        // The pixels must match the size exactly. A 16 by 16 icon needs 256 of them and is sent as
        // 258 values, with width and height in front.
        if (!w || w->parent || width <= 0 || height <= 0
            || argb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
            return;
        // Format 32 properties travel as longs in Xlib.
        std::vector<unsigned long> data;
        data.reserve(argb.size() + 2);
        data.push_back(static_cast<unsigned long>(width));
        data.push_back(static_cast<unsigned long>(height));
        for (std::uint32_t p : argb)
            data.push_back(p);
        XChangeProperty(m_dpy, w->xid, atom(kNetWmIcon), atom(kCardinal), 32, PropModeReplace,
            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        XFlush(m_dpy);
    }

    void setGeometry(WindowId id, const WsRect& r) override
    {
        XWin* w = find(id);
        if (!w)
            return;
        const int width = std::max(r.width(), 1), height = std::max(r.height(), 1);
        // The hints go first: with the old size still set as minimum and maximum, a window manager
        // could refuse the new one.
        if (w->params.fixedSize && !w->parent && !w->params.popup) {
            XSizeHints* hints = XAllocSizeHints();
            hints->flags = PMinSize | PMaxSize;
            hints->min_width = hints->max_width = width;
            hints->min_height = hints->max_height = height;
            XSetWMNormalHints(m_dpy, w->xid, hints);
            XFree(hints);
        }
        XMoveResizeWindow(
            m_dpy, w->xid, r.left, r.top, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XFlush(m_dpy);
    }

    bool geometry(WindowId id, WsRect& client) const override
    {
        const XWin* w = find(id);
        if (!w)
            return false;
        Window rootRet = 0, child = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        // Gives the position relative to the parent. For a framed top-level window that is the
        // frame, so the position is replaced by that on the root window; a child keeps its
        // parent's coordinates.
        if (!XGetGeometry(m_dpy, w->xid, &rootRet, &x, &y, &width, &height, &border, &depth))
            return false;
        if (!w->parent)
            XTranslateCoordinates(m_dpy, w->xid, m_root, 0, 0, &x, &y, &child);
        client = WsRect{x, y, x + static_cast<int>(width), y + static_cast<int>(height)};
        return true;
    }

    void setWindowState(WindowId id, WsWindowState state) override
    {
        XWin* w = find(id);
        if (!w || w->parent)
            return;
        const WsWindowState old = w->state;
        // Recorded and announced without waiting for the window manager. When its PropertyNotify
        // comes, readWmState finds the state already set and posts nothing more.
        w->state = state;
        if (state == WsWindowState::Minimized) {
            XIconifyWindow(m_dpy, w->xid, m_screen);
        } else {
            // An iconified window is unmapped and has to be mapped again before it can show its
            // new state.
            if (old == WsWindowState::Minimized)
                XMapRaised(m_dpy, w->xid);
            // Once a window is mapped, its state is changed by asking the window manager through a
            // message to the root window: 1 adds and 0 removes the two maximized atoms in l[1] and
            // l[2].
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w->xid;
            e.xclient.message_type = atom(kNetWmState);
            e.xclient.format = 32;
            e.xclient.data.l[0] = state == WsWindowState::Maximized ? 1 : 0;
            e.xclient.data.l[1] = static_cast<long>(atom(kMaxVert));
            e.xclient.data.l[2] = static_cast<long>(atom(kMaxHorz));
            e.xclient.data.l[3] = 1;
            // The window manager selects these two masks on the root window, which is how the
            // message reaches it.
            XSendEvent(m_dpy, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        }
        XFlush(m_dpy);
        WsEvent ev;
        ev.kind = WsEvent::StateChanged;
        ev.window = id;
        ev.state = state;
        post(std::move(ev));
    }

    WsWindowState windowState(WindowId id) const override
    {
        const XWin* w = find(id);
        return w ? w->state : WsWindowState::Normal;
    }

    bool clientToScreen(WindowId id, int& x, int& y) const override
    {
        const XWin* w = find(id);
        if (!w)
            return false;
        Window child = 0;
        int sx = 0, sy = 0;
        XTranslateCoordinates(m_dpy, w->xid, m_root, x, y, &sx, &sy, &child);
        x = sx;
        y = sy;
        return true;
    }

    WsRect workArea() const override
    {
        // The whole screen is the answer when the window manager does not publish a work area.
        WsRect r{0, 0, DisplayWidth(m_dpy, m_screen), DisplayHeight(m_dpy, m_screen)};
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_dpy, m_root, atom(kNetWorkarea), 0, 4, False, XA_CARDINAL, &type, &format,
                &count, &after, &data)
                == Success
            && data) {
            // The property holds left, top, width and height as longs, and its first four values
            // are used. For example 0, 27, 1920, 1053 becomes a rectangle with right 1920 and
            // bottom 27 + 1053 = 1080.
            if (format == 32 && count >= 4) {
                const long* v = reinterpret_cast<const long*>(data);
                r = WsRect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[0] + v[2]),
                    static_cast<int>(v[1] + v[3])};
            }
            XFree(data);
        }
        return r;
    }

    void dialogBaseUnits(int& horizontal, int& vertical) const override
    {
        // Fixed values that do not depend on m_font, so dialog sizes stay the same whichever font
        // was found.
        horizontal = 8;
        vertical = 16;
    }

    // --- drawing ---

    bool setSharedMemory(bool on)
    {
        m_useShm = on;
        // Reports whether shared images can be used on this display, not the setting just made.
        return m_shm;
    }
    bool sharedMemoryAvailable() const { return m_shm && !g_shmFailed; }

    // stride and rows count pixels and lines of the source, not bytes. Part of that source, from
    // srcX and srcY on, goes to dest in the window without scaling.
    void putPixels(WindowId id, const std::uint32_t* pixels, int stride, int rows, int srcX, int srcY,
        const WsRect& dest) override
    {
        XWin* win = find(id);
        // Refuses a rectangle that would read outside the source: srcX 10 with a dest 100 wide
        // needs a stride of at least 110.
        if (!win || !pixels || dest.empty() || srcX < 0 || srcY < 0 || srcX + dest.width() > stride
            || srcY + dest.height() > rows)
            return;
        const int w = dest.width(), h = dest.height();
        // ensureShm stands last because it may allocate. If it fails, the same call goes on to
        // XPutImage, so the picture is still drawn.
        if (m_shm && m_useShm && !g_shmFailed && ensureShm(w, h)) {
            auto* out = reinterpret_cast<std::uint32_t*>(m_shmImage->data);
            const int outStride = m_shmImage->bytes_per_line / 4;
            // Row by row, since the shared image may be wider than this copy and its rows lie
            // further apart.
            for (int y = 0; y < h; ++y)
                std::memcpy(out + static_cast<std::size_t>(y) * static_cast<std::size_t>(outStride),
                    pixels + static_cast<std::size_t>(srcY + y) * static_cast<std::size_t>(stride) + srcX,
                    static_cast<std::size_t>(w) * 4);
            XShmPutImage(m_dpy, win->xid, m_gc, m_shmImage, 0, 0, dest.left, dest.top,
                static_cast<unsigned>(w), static_cast<unsigned>(h), False);
            XSync(m_dpy, False); // the segment is reused by the next copy
            return;
        }
        // Plain XPutImage straight from the caller's rows.
        XImage* image = XCreateImage(m_dpy, m_visual, static_cast<unsigned>(m_depth), ZPixmap, 0,
            reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels)), static_cast<unsigned>(stride),
            static_cast<unsigned>(rows), 32, stride * 4);
        if (!image)
            return;
        XPutImage(m_dpy, win->xid, m_gc, image, srcX, srcY, dest.left, dest.top, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
        // XDestroyImage would otherwise free the pixels, which belong to the caller.
        image->data = nullptr;
        XDestroyImage(image);
        XFlush(m_dpy);
    }

    void invalidate(WindowId id, const WsRect& area) override
    {
        XWin* w = find(id);
        // An unmapped window gets no Expose. An empty area must stop here, because XClearArea
        // takes a width or height of 0 as "up to the edge".
        if (!w || !w->visible || area.empty())
            return;
        // The last argument asks for an Expose, so the repaint takes the same path as one caused
        // by the server. As the window has no background, the old picture stays until then.
        XClearArea(m_dpy, w->xid, area.left, area.top, static_cast<unsigned>(area.width()),
            static_cast<unsigned>(area.height()), True);
        XFlush(m_dpy);
    }

    void fillRect(WindowId id, const WsRect& area, std::uint32_t rgb) override
    {
        XWin* w = find(id);
        if (!w || area.empty())
            return;
        // Neither this nor drawText flushes, so a series of small drawings can go out together;
        // flush sends them.
        XSetForeground(m_dpy, m_gc, rgb & 0xFFFFFFu);
        XFillRectangle(m_dpy, w->xid, m_gc, area.left, area.top, static_cast<unsigned>(area.width()),
            static_cast<unsigned>(area.height()));
    }

    void drawText(WindowId id, int x, int baseline, const std::string& text, std::uint32_t rgb) override
    {
        XWin* w = find(id);
        if (!w || !m_font || text.empty())
            return;
        // Made at the first text in this window and kept for later calls until forget or the
        // destructor frees it.
        if (!w->draw)
            w->draw = XftDrawCreate(m_dpy, w->xid, m_visual, m_colormap);
        // Widens each 8-bit part to 16 bits: 0x80 * 257 is 0x8080.
        XRenderColor rc{static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257),
            static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257),
            static_cast<unsigned short>((rgb & 0xFF) * 257), 0xFFFF};
        XftColor colour;
        XftColorAllocValue(m_dpy, m_visual, m_colormap, &rc, &colour);
        XftDrawStringUtf8(w->draw, &colour, m_font, x, baseline,
            reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()));
        XftColorFree(m_dpy, m_visual, m_colormap, &colour);
    }

    void textExtent(const std::string& text, int& width, int& ascent, int& height) const override
    {
        // Without a font an estimate keeps layouts usable: 7 pixels a byte, so "abcd" is 28 wide.
        // It counts bytes, not characters.
        if (!m_font) {
            width = static_cast<int>(text.size()) * 7;
            ascent = 11;
            height = 14;
            return;
        }
        XGlyphInfo info{};
        XftTextExtentsUtf8(m_dpy, m_font, reinterpret_cast<const FcChar8*>(text.data()),
            static_cast<int>(text.size()), &info);
        // The advance, so that text drawn at x + width follows on without a gap or overlap.
        width = info.xOff;
        ascent = m_font->ascent;
        height = m_font->ascent + m_font->descent;
    }

    // --- pointer, focus, drops ---

    void setCursor(WindowId id, WsCursor cursor) override
    {
        XWin* w = find(id);
        const int i = static_cast<int>(cursor);
        if (!w || i < 0 || i >= kWsCursorCount)
            return;
        XDefineCursor(m_dpy, w->xid, m_cursors[i]);
        XFlush(m_dpy);
    }

    bool setCursorImage(WindowId id, const CursorImage& image) override
    {
        XWin* w = find(id);
        if (!w || image.width <= 0 || image.height <= 0)
            return false;
        // Cursors are kept by id until the destructor runs. An id must therefore stand for one
        // image: a second image with the same id would get the first one's cursor.
        auto it = m_imageCursors.find(image.id);
        if (it == m_imageCursors.end()) {
            // Two bitmaps, rows padded to bytes, lowest bit first: the black
            // pixels, and every pixel that is not transparent.
            const int stride = (image.width + 7) / 8;
            std::vector<char> ink(static_cast<std::size_t>(stride * image.height)), shape(ink.size());
            for (int y = 0; y < image.height; ++y)
                for (int x = 0; x < image.width; ++x) {
                    const auto p = image.at(x, y);
                    // With a stride of 4, pixel 10 of row 2 is in byte 2 * 4 + 1 = 9, bit 10 % 8 =
                    // 2.
                    const std::size_t at = static_cast<std::size_t>(y * stride + x / 8);
                    const char bit = static_cast<char>(1 << (x % 8));
                    if (p == CursorImage::Black)
                        ink[at] = static_cast<char>(ink[at] | bit);
                    if (p != CursorImage::Transparent)
                        shape[at] = static_cast<char>(shape[at] | bit);
                }
            const auto w32 = static_cast<unsigned>(image.width), h32 = static_cast<unsigned>(image.height);
            Pixmap source = XCreateBitmapFromData(m_dpy, m_root, ink.data(), w32, h32);
            Pixmap mask = XCreateBitmapFromData(m_dpy, m_root, shape.data(), w32, h32);
            // A set mask bit makes the pixel visible, and the source bit picks black over white.
            // Pixels that are neither Black nor Transparent have the mask bit alone and so come
            // out white.
            XColor black{}, white{};
            white.red = white.green = white.blue = 0xFFFF;
            black.flags = white.flags = DoRed | DoGreen | DoBlue;
            const Cursor c = XCreatePixmapCursor(m_dpy, source, mask, &black, &white,
                static_cast<unsigned>(image.hotX), static_cast<unsigned>(image.hotY));
            // The cursor does not need the two bitmaps once it exists.
            XFreePixmap(m_dpy, source);
            XFreePixmap(m_dpy, mask);
            // Nothing is stored on failure, so the next call tries again; the dialog callback
            // falls back to a stock cursor.
            if (!c)
                return false;
            it = m_imageCursors.emplace(image.id, c).first;
        }
        XDefineCursor(m_dpy, w->xid, it->second);
        XFlush(m_dpy);
        return true;
    }

    bool grabPointer(WindowId id) override
    {
        XWin* w = find(id);
        if (!w)
            return false;
        // With owner_events False the pointer events go to this window in its own coordinates,
        // even while the pointer is over another window of the program.
        const int r
            = XGrabPointer(m_dpy, w->xid, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
        // m_grab is left as it was when the server refuses.
        if (r != GrabSuccess)
            return false;
        // Tells the former holder that it lost the pointer. A repeated grab by the same window
        // sends nothing.
        if (m_grab && m_grab != id) {
            WsEvent ev;
            ev.kind = WsEvent::CaptureLost;
            ev.window = m_grab;
            post(std::move(ev));
        }
        m_grab = id;
        XFlush(m_dpy);
        return true;
    }

    // Posts no event: the caller gives the pointer up itself. cancelPointerGrab is the form that
    // tells the window.
    void ungrabPointer() override
    {
        XUngrabPointer(m_dpy, CurrentTime);
        m_grab = 0;
        XFlush(m_dpy);
    }

    void cancelPointerGrab() override
    {
        if (!m_grab)
            return;
        WsEvent ev;
        ev.kind = WsEvent::CaptureLost;
        // Read before ungrabPointer, which sets m_grab to 0.
        ev.window = m_grab;
        ungrabPointer();
        post(std::move(ev));
    }

    void setFocus(WindowId id) override
    {
        XWin* w = find(id);
        // X answers a focus request for an unmapped window with an error.
        if (!w || !w->visible)
            return;
        XSetInputFocus(m_dpy, w->xid, RevertToParent, CurrentTime);
        XFlush(m_dpy);
    }

    void acceptDrops(WindowId id, bool accept) override
    {
        XWin* w = find(id);
        if (!w)
            return;
        // XDND talks to the top-level window.
        XWin* top = w;
        while (top && top->parent)
            top = find(top->parent);
        if (!top)
            return;
        // The property announces the window to drag sources. The flag is kept as well because
        // clientMessage checks it at each position and at the drop.
        top->drops = accept;
        if (accept) {
            long version = kXdndVersion;
            XChangeProperty(m_dpy, top->xid, atom(kXdndAware), XA_ATOM, 32, PropModeReplace,
                reinterpret_cast<unsigned char*>(&version), 1);
        } else {
            XDeleteProperty(m_dpy, top->xid, atom(kXdndAware));
        }
        XFlush(m_dpy);
    }

    unsigned modifierState() const override
    {
        Window r = 0, c = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // Asks the server for the state at this moment, which may be ahead of the key and button
        // events still waiting in the queue.
        XQueryPointer(m_dpy, m_root, &r, &c, &rx, &ry, &wx, &wy, &mask);
        return modifiersOf(mask);
    }

    bool pointerPosition(int& x, int& y) const override
    {
        Window r = 0, c = 0;
        int wx = 0, wy = 0;
        unsigned mask = 0;
        // False when the pointer is on another screen of the display.
        return XQueryPointer(m_dpy, m_root, &r, &c, &x, &y, &wx, &wy, &mask) == True;
    }

    std::uint32_t nowMs() const override { return monotonicMs(); }

    // --- events ---

    bool nextEvent(WsEvent& event, int timeoutMs) override
    {
        // A negative timeoutMs waits without limit, 0 just looks, and a positive value bounds the
        // whole call and not a single poll.
        const std::uint32_t start = monotonicMs();
        for (;;) {
            // Done on each turn, so a drop whose source stays silent is closed even when no other
            // event comes.
            checkDropTimeout();
            if (!m_queue.empty()) {
                event = std::move(m_queue.front());
                m_queue.pop_front();
                return true;
            }
            // Xlib may already have read events into its own queue, which a poll of the socket
            // would not show, so they are drained before waiting.
            while (XPending(m_dpy)) {
                XEvent xe;
                XNextEvent(m_dpy, &xe);
                translate(xe);
                // One X event can queue several of ours, and they are handed out first. What stays
                // in Xlib's queue can still be merged, as translate does with pointer moves.
                if (!m_queue.empty())
                    break;
            }
            if (!m_queue.empty())
                continue;
            int wait = timeoutMs;
            if (timeoutMs > 0) {
                // With a limit of 50 and 30 already spent, the next poll gets 20.
                const int spent = static_cast<int>(monotonicMs() - start);
                if (spent >= timeoutMs)
                    return false;
                wait = timeoutMs - spent;
            }
            if (timeoutMs == 0)
                return false;
            // A pending drop needs checkDropTimeout even if nothing arrives, so the wait is cut
            // into slices of 100 ms.
            if (m_dropPending)
                wait = wait < 0 ? 100 : std::min(wait, 100);
            pollfd fds[2] = {{ConnectionNumber(m_dpy), POLLIN, 0}, {m_wake, POLLIN, 0}};
            const int r = ::poll(fds, 2, wait);
            if (r > 0 && (fds[1].revents & POLLIN)) {
                // Reading sets the counter back to 0, so several wake calls before this point give
                // a single Wake event.
                std::uint64_t v = 0;
                [[maybe_unused]] auto n = ::read(m_wake, &v, sizeof v);
                event = WsEvent{};
                event.kind = WsEvent::Wake;
                return true;
            }
        }
    }

    void wake() override
    {
        // Touches just the descriptor and no Xlib call or member that changes, so another thread
        // can call it while nextEvent waits in poll.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_wake, &one, sizeof one);
    }

    void flush() override { XFlush(m_dpy); }

    // --- clipboard ---

    bool open() override { return true; }
    // X has no clipboard to lock, so open and close have nothing to do.
    void close() override { }
    void empty() override
    {
        // With m_clipOwned off, answerSelectionRequest refuses requests, although the server still
        // names m_selWin as the owner.
        m_clip.clear();
        m_clipOwned = false;
    }
    bool set(ClipboardFormat format, std::vector<unsigned char> data) override
    {
        const std::string name = clipboardFormatName(format);
        if (name.empty())
            return false;
        // Adds one format beside those already offered. The bytes stay here and are sent when a
        // program asks; the atom of the format's name is the target under which it will ask.
        m_clip[XInternAtom(m_dpy, name.c_str(), False)] = std::move(data);
        XSetSelectionOwner(m_dpy, atom(kClipboard), m_selWin, CurrentTime);
        // XSetSelectionOwner has no result, so the owner is read back to see whether the claim
        // worked.
        m_clipOwned = XGetSelectionOwner(m_dpy, atom(kClipboard)) == m_selWin;
        XFlush(m_dpy);
        return m_clipOwned;
    }
    std::optional<std::vector<unsigned char>> get(ClipboardFormat format) override
    {
        const std::string name = clipboardFormatName(format);
        if (name.empty())
            return std::nullopt;
        const Atom target = XInternAtom(m_dpy, name.c_str(), False);
        // Our own data is returned without a round trip. The server is asked as well because a
        // SelectionClear may still wait in the queue while m_clipOwned is out of date.
        if (m_clipOwned && XGetSelectionOwner(m_dpy, atom(kClipboard)) == m_selWin) {
            auto it = m_clip.find(target);
            if (it == m_clip.end())
                return std::nullopt;
            return it->second;
        }
        return convertSelection(atom(kClipboard), target, m_selWin, CurrentTime);
    }

    // --- test side ---
    Display* display() const { return m_dpy; }
    Window xidOf(WindowId id) const
    {
        const XWin* w = find(id);
        return w ? w->xid : 0;
    }

private:
    // A new entry goes before kAtomCount and at the same place in the constructor's list of names.
    enum AtomIndex {
        kWmProtocols,
        kWmDeleteWindow,
        kNetWmState,
        kMaxVert,
        kMaxHorz,
        kNetWorkarea,
        kNetWmName,
        kUtf8String,
        kMotifHints,
        kClipboard,
        kTargets,
        kIncr,
        kSelectionProperty,
        kXdndAware,
        kXdndEnter,
        kXdndPosition,
        kXdndStatus,
        kXdndLeave,
        kXdndDrop,
        kXdndFinished,
        kXdndSelection,
        kXdndActionCopy,
        kXdndTypeList,
        kUriList,
        kDropProperty,
        kWindowType,
        kWindowTypeDialog,
        kNetWmIcon,
        kCardinal,
        kAtomCount
    };
    Atom atom(AtomIndex i) const { return m_atoms[i]; }

    // The pointer stays valid while other windows are added or removed, as std::map does not move
    // its elements; forget for this id ends it.
    XWin* find(WindowId id)
    {
        auto it = m_windows.find(id);
        return it == m_windows.end() ? nullptr : &it->second;
    }
    const XWin* find(WindowId id) const
    {
        auto it = m_windows.find(id);
        return it == m_windows.end() ? nullptr : &it->second;
    }
    // Gives 0 for a window that is not in the table, such as m_selWin or a window of another
    // program, and find then gives null.
    WindowId idOf(Window xid) const
    {
        auto it = m_byX.find(xid);
        return it == m_byX.end() ? 0 : it->second;
    }
    // Drops the records on this side; destroying the X window is left to the caller, or has
    // already happened. Pointers that find gave for this id are dead afterwards.
    void forget(WindowId id)
    {
        XWin* w = find(id);
        if (!w)
            return;
        if (w->draw)
            XftDrawDestroy(w->draw);
        m_byX.erase(w->xid);
        m_windows.erase(id);
    }
    void post(WsEvent ev)
    {
        // Fills in the time of events made here; those with a time from the server keep it.
        if (ev.timeMs == 0)
            ev.timeMs = monotonicMs();
        m_queue.push_back(std::move(ev));
    }

    bool ensureShm(int w, int h)
    {
        // A segment that is large enough is kept, and smaller pictures use its upper left part.
        // Width and height must both fit.
        if (m_shmImage && m_shmImage->width >= w && m_shmImage->height >= h)
            return true;
        releaseShm();
        // The lower bound of 256 saves a new segment for each slightly larger small picture.
        const int aw = std::max(w, 256), ah = std::max(h, 256);
        m_shmImage = XShmCreateImage(m_dpy, m_visual, static_cast<unsigned>(m_depth), ZPixmap, nullptr,
            &m_shmInfo, static_cast<unsigned>(aw), static_cast<unsigned>(ah));
        if (!m_shmImage)
            return false;
        m_shmInfo.shmid = shmget(
            IPC_PRIVATE, static_cast<std::size_t>(m_shmImage->bytes_per_line) * ah, IPC_CREAT | 0600);
        // No segment to be had: the flag keeps later calls from trying again.
        if (m_shmInfo.shmid < 0) {
            XDestroyImage(m_shmImage);
            m_shmImage = nullptr;
            g_shmFailed = true;
            return false;
        }
        m_shmInfo.shmaddr = m_shmImage->data = static_cast<char*>(shmat(m_shmInfo.shmid, nullptr, 0));
        m_shmInfo.readOnly = False;
        // A failed attach, as on a remote display, comes back as an asynchronous error. XSync
        // brings it in while shmError is still installed, and only then is the old handler put
        // back.
        auto old = XSetErrorHandler(shmError);
        XShmAttach(m_dpy, &m_shmInfo);
        XSync(m_dpy, False);
        XSetErrorHandler(old);
        // Must follow the XSync, since the server has to be attached before the id is removed.
        // From here on the system frees the memory even if the process ends abruptly.
        shmctl(m_shmInfo.shmid, IPC_RMID, nullptr); // freed when both sides detach
        if (g_shmFailed) {
            shmdt(m_shmInfo.shmaddr);
            m_shmImage->data = nullptr;
            XDestroyImage(m_shmImage);
            m_shmImage = nullptr;
            return false;
        }
        return true;
    }
    void releaseShm()
    {
        if (!m_shmImage)
            return;
        // The server detaches first, and XSync waits until it has done so, before the memory is
        // unmapped on this side.
        XShmDetach(m_dpy, &m_shmInfo);
        XSync(m_dpy, False);
        shmdt(m_shmInfo.shmaddr);
        m_shmImage->data = nullptr;
        XDestroyImage(m_shmImage);
        m_shmImage = nullptr;
    }

    // Runs for events from nextEvent and from waitFor alike and posts none, one or several
    // WsEvents. The first switch takes what may concern windows outside the table, such as
    // m_selWin or a clipboard requestor's; the second deals with our own and drops events of
    // unknown ones.
    void translate(XEvent& xe)
    {
        switch (xe.type) {
        case SelectionRequest:
            answerSelectionRequest(xe.xselectionrequest);
            return;
        case SelectionClear:
            if (xe.xselectionclear.selection == atom(kClipboard)) {
                // Another program has taken the clipboard, so our data is no longer wanted.
                m_clipOwned = false;
                m_clip.clear();
            }
            return;
        case PropertyNotify:
            // The requestor of a large block deletes the property to ask for the next piece. The
            // case goes on to the second switch, because a property of one of our own windows may
            // have changed.
            if (xe.xproperty.state == PropertyDelete)
                continueIncrSend(xe.xproperty.window, xe.xproperty.atom);
            break;
        case SelectionNotify:
            // An answer for the clipboard is normally picked up in waitFor; one that arrives after
            // its time-out ends here and is dropped.
            if (xe.xselection.selection == atom(kXdndSelection))
                finishDrop(xe.xselection);
            return;
        case ClientMessage:
            clientMessage(xe.xclient);
            return;
        default:
            break;
        }
        const WindowId id = idOf(xe.xany.window);
        XWin* w = find(id);
        if (!w)
            return;
        WsEvent ev;
        ev.window = id;
        switch (xe.type) {
        case Expose:
            ev.kind = kEvExpose;
            // X gives a size, WsRect wants edges: x 10 and width 20 make right 30.
            ev.rect = WsRect{xe.xexpose.x, xe.xexpose.y, xe.xexpose.x + xe.xexpose.width,
                xe.xexpose.y + xe.xexpose.height};
            break;
        case ButtonPress:
        case ButtonRelease: {
            const unsigned b = xe.xbutton.button;
            ev.x = xe.xbutton.x;
            ev.y = xe.xbutton.y;
            ev.modifiers = modifiersOf(xe.xbutton.state);
            ev.timeMs = static_cast<std::uint32_t>(xe.xbutton.time);
            // The wheel arrives as button 4 (up) or 5 (down), pressed and released at once. The
            // release is dropped so that one step counts once.
            if (b == 4 || b == 5) {
                if (xe.type == ButtonRelease)
                    return;
                ev.kind = WsEvent::Wheel;
                ev.delta = b == 4 ? 120 : -120;
                break;
            }
            // Higher numbers, such as those of a sideways wheel, are not passed on.
            if (b > 3)
                return;
            ev.kind = xe.type == ButtonPress ? WsEvent::ButtonDown : WsEvent::ButtonUp;
            // X counts left, middle, right as 1, 2, 3; here they become 1, 4, 2.
            ev.button = b == 1 ? 1 : b == 3 ? 2 : 4;
            break;
        }
        case MotionNotify: {
            // Only the newest of the waiting moves matters.
            XEvent next;
            // Takes the waiting moves of this window without blocking: three in the queue give one
            // Motion with the last position.
            while (XCheckTypedWindowEvent(m_dpy, xe.xmotion.window, MotionNotify, &next))
                xe = next;
            ev.kind = WsEvent::Motion;
            ev.x = xe.xmotion.x;
            ev.y = xe.xmotion.y;
            ev.modifiers = modifiersOf(xe.xmotion.state);
            ev.timeMs = static_cast<std::uint32_t>(xe.xmotion.time);
            break;
        }
        case KeyPress:
        case KeyRelease: {
            XKeyEvent& k = xe.xkey;
            char text[16] = {};
            KeySym looked = 0;
            // looked has the modifiers applied, base below has not: Shift with the A key gives
            // XK_A and XK_a. text receives Latin-1 bytes.
            const int n = XLookupString(&k, text, sizeof text, &looked, nullptr);
            KeySym base = XLookupKeysym(&k, 0);
            const bool keypad = IsKeypadKey(looked) || IsKeypadKey(base);
            // On the keypad the digit shows only in the modified symbol, so its 7 key is 103 with
            // Num Lock on and 36, Home, with it off. Other keys go by the plain symbol, so Shift
            // with 1 is still 49 on a US layout.
            ev.vk = vkOfKeysym(keypad ? looked : base);
            if (ev.vk == 0)
                ev.vk = vkOfKeysym(looked);
            scanOfEvdev(static_cast<int>(k.keycode) - 8, ev.scan, ev.extended);
            ev.modifiers = modifiersOf(k.state);
            ev.timeMs = static_cast<std::uint32_t>(k.time);
            if (xe.type == KeyPress) {
                ev.kind = WsEvent::KeyDown;
                // insert reports whether the key was new; a key already in the set is being held
                // and repeats.
                ev.repeat = !m_down.insert(k.keycode).second;
                post(ev);
                // The characters follow their KeyDown in the queue, one event a byte. Ctrl with A
                // gives a KeyDown and then a Char with the value 1.
                for (int i = 0; i < n; ++i) {
                    WsEvent ch;
                    ch.kind = WsEvent::Char;
                    ch.window = id;
                    ch.character = static_cast<unsigned char>(text[i]);
                    ch.timeMs = ev.timeMs;
                    post(std::move(ch));
                }
                return;
            }
            m_down.erase(k.keycode);
            ev.kind = WsEvent::KeyUp;
            break;
        }
        case ConfigureNotify:
            // A mere move also sends ConfigureNotify and is dropped here.
            if (xe.xconfigure.width == w->width && xe.xconfigure.height == w->height)
                return;
            w->width = xe.xconfigure.width;
            w->height = xe.xconfigure.height;
            ev.kind = WsEvent::Resized;
            ev.rect = WsRect{
                xe.xconfigure.x, xe.xconfigure.y, xe.xconfigure.x + w->width, xe.xconfigure.y + w->height};
            break;
        case MapNotify:
            w->visible = true;
            return;
        case UnmapNotify:
            w->visible = false;
            return;
        case FocusIn:
            // These modes come from a keyboard grab starting or ending, where the focus itself has
            // not moved for the program.
            if (xe.xfocus.mode == NotifyGrab || xe.xfocus.mode == NotifyUngrab)
                return;
            // Only top-level windows are activated; for a child kEvNone is a mark to leave without
            // posting.
            ev.kind = w->parent ? kEvNone : WsEvent::Activated;
            if (ev.kind == kEvNone)
                return;
            break;
        case FocusOut:
            if (xe.xfocus.mode == NotifyGrab || xe.xfocus.mode == NotifyUngrab)
                return;
            // The releases of keys held now will go elsewhere. If they stayed in the set, their
            // next press would pass for a repeat.
            m_down.clear();
            ev.kind = kEvFocusOut;
            // Posted as a copy, because a top-level window sends a second event, Deactivated,
            // after its FocusOut.
            post(ev);
            if (!w->parent) {
                ev.kind = WsEvent::Deactivated;
                post(ev);
            }
            return;
        case DestroyNotify:
            // Reached when the window went without destroyWindow having forgotten it. w is dead
            // after this call; ev already holds the id.
            forget(id);
            ev.kind = WsEvent::Destroyed;
            break;
        case PropertyNotify:
            if (xe.xproperty.atom == atom(kNetWmState))
                readWmState(id, *w);
            return;
        default:
            return;
        }
        post(std::move(ev));
    }

    // Follows changes that the window manager makes, such as a double click on the title bar. It
    // posts an event only if the state differs from the recorded one.
    void readWmState(WindowId id, XWin& w)
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool maxed = false;
        if (XGetWindowProperty(
                m_dpy, w.xid, atom(kNetWmState), 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data)
                == Success
            && data) {
            const Atom* a = reinterpret_cast<const Atom*>(data);
            // One of the two directions is enough to count as maximized.
            for (unsigned long i = 0; i < count; ++i)
                maxed = maxed || a[i] == atom(kMaxVert) || a[i] == atom(kMaxHorz);
            XFree(data);
        }
        // Missing maximized atoms do not end Minimized, as an iconified window has none either;
        // they do turn Maximized into Normal.
        const WsWindowState s = maxed
            ? WsWindowState::Maximized
            : (w.state == WsWindowState::Minimized ? w.state : WsWindowState::Normal);
        if (s == w.state)
            return;
        w.state = s;
        WsEvent ev;
        ev.kind = WsEvent::StateChanged;
        ev.window = id;
        ev.state = s;
        post(std::move(ev));
    }

    // Handles the close box and the receiving side of a drag: XdndEnter says who drags what,
    // XdndPosition comes repeatedly and is answered, and XdndLeave or XdndDrop ends it. The m_dnd
    // members carry the state from one message to the next.
    void clientMessage(const XClientMessageEvent& m)
    {
        const WindowId id = idOf(m.window);
        if (m.message_type == atom(kWmProtocols) && static_cast<Atom>(m.data.l[0]) == atom(kWmDeleteWindow)) {
            if (!id)
                return;
            WsEvent ev;
            ev.kind = WsEvent::CloseRequest;
            ev.window = id;
            post(std::move(ev));
            return;
        }
        XWin* w = find(id);
        if (!w)
            return;
        // All the XDND messages handled below carry the source's window here.
        const Window source = static_cast<Window>(m.data.l[0]);
        if (m.message_type == atom(kXdndEnter)) {
            m_dndSource = source;
            m_dndTarget = id;
            // The top byte is the version and the lowest bit says that there are more than three
            // types: 0x05000001 is version 5 with the list in a property of the source window.
            // Without the bit, l[2] to l[4] hold the types.
            m_dndVersion = static_cast<long>(static_cast<unsigned long>(m.data.l[1]) >> 24);
            m_dndHasUris = false;
            if (m.data.l[1] & 1) {
                Atom type = 0;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(m_dpy, source, atom(kXdndTypeList), 0, 256, False, XA_ATOM, &type,
                        &format, &count, &after, &data)
                        == Success
                    && data) {
                    const Atom* a = reinterpret_cast<const Atom*>(data);
                    for (unsigned long i = 0; i < count; ++i)
                        m_dndHasUris = m_dndHasUris || a[i] == atom(kUriList);
                    XFree(data);
                }
            } else {
                for (int i = 2; i <= 4; ++i)
                    m_dndHasUris = m_dndHasUris || static_cast<Atom>(m.data.l[i]) == atom(kUriList);
            }
            return;
        }
        if (m.message_type == atom(kXdndPosition)) {
            // Ignores a source that has not sent XdndEnter, or whose drag is already over.
            if (source != m_dndSource)
                return;
            // Both root coordinates share one value, x in the upper 16 bits: 0x00640032 is x 100,
            // y 50.
            const int rx = static_cast<int>((static_cast<unsigned long>(m.data.l[2]) >> 16) & 0xFFFF);
            const int ry = static_cast<int>(static_cast<unsigned long>(m.data.l[2]) & 0xFFFF);
            Window child = 0;
            // Kept in the window's own coordinates for finishDrop, because XdndDrop brings no
            // position.
            XTranslateCoordinates(m_dpy, m_root, w->xid, rx, ry, &m_dndX, &m_dndY, &child);
            const bool accept = w->drops && m_dndHasUris;
            // The source needs this answer to each position; it shows the user whether a drop
            // would be taken. The rectangle in l[2] and l[3] stays empty, so it goes on reporting
            // moves.
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = source;
            e.xclient.message_type = atom(kXdndStatus);
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(w->xid);
            e.xclient.data.l[1] = accept ? 1 : 0;
            e.xclient.data.l[4] = accept ? static_cast<long>(atom(kXdndActionCopy)) : 0;
            XSendEvent(m_dpy, source, False, NoEventMask, &e);
            XFlush(m_dpy);
            return;
        }
        if (m.message_type == atom(kXdndLeave)) {
            if (source == m_dndSource)
                m_dndSource = 0;
            return;
        }
        if (m.message_type == atom(kXdndDrop)) {
            if (source != m_dndSource)
                return;
            // The source may send a drop although the last status refused it, so the conditions
            // are checked again.
            if (!w->drops || !m_dndHasUris) {
                sendFinished(false);
                return;
            }
            // Version 0 has no time stamp in the message.
            const Time time = m_dndVersion >= 1 ? static_cast<Time>(m.data.l[2]) : CurrentTime;
            // Removes what an earlier transfer may have left, so that it cannot be taken for the
            // new data.
            XDeleteProperty(m_dpy, w->xid, atom(kDropProperty));
            XConvertSelection(m_dpy, atom(kXdndSelection), atom(kUriList), atom(kDropProperty), w->xid, time);
            XFlush(m_dpy);
            // The data comes later as a SelectionNotify, on which translate calls finishDrop. The
            // event loop runs on meanwhile, and checkDropTimeout limits the wait.
            m_dropPending = true;
            m_dropStarted = monotonicMs();
            return;
        }
    }

    /// Every drop ends with XdndFinished, accepted or not, so the source can
    /// release its data.
    void sendFinished(bool accepted)
    {
        if (!m_dndSource)
            return;
        // The target may have been destroyed since XdndEnter; the message then carries 0 for it.
        const XWin* w = find(m_dndTarget);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = m_dndSource;
        e.xclient.message_type = atom(kXdndFinished);
        e.xclient.format = 32;
        e.xclient.data.l[0] = w ? static_cast<long>(w->xid) : 0;
        e.xclient.data.l[1] = accepted ? 1 : 0;
        e.xclient.data.l[2] = accepted ? static_cast<long>(atom(kXdndActionCopy)) : 0;
        XSendEvent(m_dpy, m_dndSource, False, NoEventMask, &e);
        XFlush(m_dpy);
        // Ends the drag on this side. With m_dropPending off, finishDrop ignores data that arrives
        // late.
        m_dndSource = 0;
        m_dropPending = false;
    }

    void checkDropTimeout()
    {
        // Uses the same limit of two seconds as the clipboard; a source that stays silent longer
        // is told that the drop failed.
        if (m_dropPending && monotonicMs() - m_dropStarted > static_cast<std::uint32_t>(kSelectionTimeoutMs))
            sendFinished(false);
    }

    void finishDrop(const XSelectionEvent& s)
    {
        if (!m_dropPending)
            return;
        XWin* w = find(m_dndTarget);
        std::vector<std::string> files;
        // A property of None means that the source could not deliver the type asked for.
        if (w && s.property != None) {
            auto data = readProperty(w->xid, s.property, true);
            if (data)
                files = parseUriList(std::string(data->begin(), data->end()));
        }
        // A list without a usable local file counts as a refused drop: no event is posted and the
        // source learns of it.
        const bool ok = w && !files.empty();
        if (ok) {
            WsEvent ev;
            ev.kind = WsEvent::Drop;
            ev.window = m_dndTarget;
            ev.x = m_dndX;
            ev.y = m_dndY;
            ev.files = std::move(files);
            post(std::move(ev));
        }
        sendFinished(ok);
    }

    /// Reads (and deletes) a property of format 8; INCR transfers are followed
    /// chunk by chunk. Empty when it is missing, too large or a chunk is late.
    std::optional<std::vector<unsigned char>> readProperty(Window win, Atom property, bool allowIncr)
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts units of 4 bytes: 64 MB / 4 + 1 is 16777217, just over the limit, so
        // that data that is too large can be recognized. True deletes the property once it has
        // been read to its end.
        if (XGetWindowProperty(m_dpy, win, property, 0, static_cast<long>(kClipboardLimit / 4 + 1), True,
                AnyPropertyType, &type, &format, &count, &after, &data)
            != Success)
            return std::nullopt;
        std::vector<unsigned char> out;
        // The first property is just an announcement. Deleting it, which the read above did, is
        // the sign for the owner to send the first chunk, and XFlush gets that sign out.
        if (type == atom(kIncr)) {
            if (data)
                XFree(data);
            if (!allowIncr)
                return std::nullopt;
            XFlush(m_dpy);
            for (;;) {
                XEvent xe;
                // Waits for a new value and not for a deletion, as our own reads delete the
                // property and cause such events too. Each chunk gets a fresh time-out.
                if (!waitFor(
                        [&](XEvent& e) {
                            return e.type == PropertyNotify && e.xproperty.window == win
                                && e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
                        },
                        xe))
                    return std::nullopt; // the owner stopped sending
                if (XGetWindowProperty(m_dpy, win, property, 0, static_cast<long>(kClipboardLimit / 4 + 1),
                        True, AnyPropertyType, &type, &format, &count, &after, &data)
                    != Success)
                    return std::nullopt;
                // A chunk of no bytes is the owner's end mark; what was gathered is complete.
                if (!data || count == 0) {
                    if (data)
                        XFree(data);
                    return out;
                }
                // The limit holds for the sum of the chunks. Format 8 is required because count is
                // a number of bytes in that format alone.
                if (format != 8 || out.size() + count > kClipboardLimit) {
                    XFree(data);
                    return std::nullopt;
                }
                out.insert(out.end(), data, data + count);
                XFree(data);
            }
        }
        if (!data)
            return std::nullopt;
        // A remainder in after means that the property was larger than the read allowed.
        const bool ok = format == 8 && after == 0 && count <= kClipboardLimit;
        if (ok)
            out.assign(data, data + count);
        XFree(data);
        if (!ok)
            return std::nullopt;
        return out;
    }

    /// Waits for an event that `match` accepts; every other event is handled
    /// as usual (queued for nextEvent). False after the time-out.
    template <typename Match> bool waitFor(Match match, XEvent& out)
    {
        const std::uint32_t start = monotonicMs();
        for (;;) {
            while (XPending(m_dpy)) {
                XEvent xe;
                XNextEvent(m_dpy, &xe);
                if (match(xe)) {
                    out = xe;
                    return true;
                }
                // Requests from other programs are still answered here, so their pastes do not
                // stall while this one waits.
                translate(xe);
            }
            const int spent = static_cast<int>(monotonicMs() - start);
            if (spent >= kSelectionTimeoutMs)
                return false;
            // Sleeps until something arrives on the connection, at most for the time that is left
            // of the two seconds.
            pollfd fd{ConnectionNumber(m_dpy), POLLIN, 0};
            ::poll(&fd, 1, kSelectionTimeoutMs - spent);
        }
    }

    // Blocks the caller for up to two seconds until the owner answers, and in a large transfer for
    // up to two more before each chunk. nullopt covers no owner, a refusal and a time-out alike.
    std::optional<std::vector<unsigned char>> convertSelection(
        Atom selection, Atom target, Window win, Time time)
    {
        if (XGetSelectionOwner(m_dpy, selection) == None)
            return std::nullopt;
        const Atom property = atom(kSelectionProperty);
        // Clears a leftover of an earlier, abandoned transfer, which could otherwise be read as
        // this answer.
        XDeleteProperty(m_dpy, win, property);
        XConvertSelection(m_dpy, selection, target, property, win, time);
        XFlush(m_dpy);
        XEvent xe;
        if (!waitFor(
                [&](XEvent& e) {
                    return e.type == SelectionNotify && e.xselection.requestor == win
                        && e.xselection.selection == selection;
                },
                xe))
            return std::nullopt;
        // The owner refused, for example because it does not have this format.
        if (xe.xselection.property == None)
            return std::nullopt;
        return readProperty(win, property, true);
    }

    // Our side of the selection.
    struct IncrSend {
        // One large clipboard block on its way to another program. answerSelectionRequest creates
        // the entry, and continueIncrSend sends the pieces and removes it.
        Window requestor;
        Atom property;
        Atom type;
        // A copy, so the transfer can finish even if the clipboard is emptied or replaced
        // meanwhile.
        std::vector<unsigned char> data;
        std::size_t offset = 0;
        // When the last piece went out, by which an abandoned transfer is recognized.
        std::uint32_t lastMs = 0;
    };

    std::size_t maxChunk() const
    {
        // Counts units of 4 bytes and is 0 when the server lacks the extension for big requests.
        // The result is in bytes and stays at about a quarter of the limit: 65535 units give
        // (262140 - 1024) / 4 = 65279. It is at least 1024.
        long m = XExtendedMaxRequestSize(m_dpy);
        if (m == 0)
            m = XMaxRequestSize(m_dpy);
        return static_cast<std::size_t>(std::max<long>(m * 4 - 1024, 4096)) / 4;
    }

    void answerSelectionRequest(const XSelectionRequestEvent& r)
    {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        // None means refusal and stays unless data is stored below. The reply is sent in either
        // case, or the requestor would wait for nothing.
        reply.xselection.property = None;
        // Old clients may leave the property out; the name of the target is then used in its
        // place.
        const Atom property = r.property != None ? r.property : r.target;
        if (r.selection == atom(kClipboard) && m_clipOwned) {
            // TARGETS asks which formats there are; the answer names TARGETS itself and the key of
            // each stored block.
            if (r.target == atom(kTargets)) {
                std::vector<Atom> targets = {atom(kTargets)};
                for (auto& [a, d] : m_clip)
                    targets.push_back(a);
                XChangeProperty(m_dpy, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
                reply.xselection.property = property;
            } else if (auto it = m_clip.find(r.target); it != m_clip.end()) {
                const auto& data = it->second;
                if (data.size() > maxChunk()) {
                    // Large blocks go in pieces: the requestor deletes the
                    // property after each one.
                    long size = static_cast<long>(data.size());
                    // Needed to hear of deletions in a window of another program. It comes before
                    // the property is set, so that the first deletion cannot be missed.
                    XSelectInput(m_dpy, r.requestor, PropertyChangeMask);
                    XChangeProperty(m_dpy, r.requestor, property, atom(kIncr), 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
                    // Nothing is sent yet: offset 0 waits for the requestor to delete the
                    // announcement.
                    m_incr.push_back(IncrSend{r.requestor, property, r.target, data, 0, monotonicMs()});
                } else {
                    XChangeProperty(m_dpy, r.requestor, property, r.target, 8, PropModeReplace, data.data(),
                        static_cast<int>(data.size()));
                }
                reply.xselection.property = property;
            }
        }
        // Comes after the property is written, because the requestor reads it as soon as it gets
        // this event.
        XSendEvent(m_dpy, r.requestor, False, NoEventMask, &reply);
        XFlush(m_dpy);
    }

    void continueIncrSend(Window requestor, Atom property)
    {
        const std::uint32_t now = monotonicMs();
        for (auto it = m_incr.begin(); it != m_incr.end();) {
            // Checked for each entry, whichever transfer the event belongs to. After ten seconds
            // without a new piece the block is given up and its memory freed.
            if (now - it->lastMs > static_cast<std::uint32_t>(kSelectionTimeoutMs) * 5) {
                it = m_incr.erase(it); // the requestor went away
                continue;
            }
            if (it->requestor != requestor || it->property != property) {
                ++it;
                continue;
            }
            // With pieces of 65279, a block of 150000 bytes goes out as 65279, 65279 and 19442,
            // and the next deletion makes n 0.
            const std::size_t n = std::min(maxChunk(), it->data.size() - it->offset);
            XChangeProperty(m_dpy, requestor, property, it->type, 8, PropModeReplace,
                it->data.data() + it->offset, static_cast<int>(n));
            it->offset += n;
            it->lastMs = now;
            XFlush(m_dpy);
            if (n == 0)
                it = m_incr.erase(it); // the empty piece ends the transfer
            else
                ++it;
        }
    }

    Display* m_dpy;
    int m_screen = 0;
    Window m_root = 0;
    Visual* m_visual = nullptr;
    int m_depth = 24;
    Colormap m_colormap = 0;
    GC m_gc = nullptr;
    XftFont* m_font = nullptr;
    Cursor m_cursors[kWsCursorCount] = {};
    std::map<std::uint16_t, Cursor> m_imageCursors; ///< the program's own cursors, by resource id
    Atom m_atoms[kAtomCount] = {};
    Window m_selWin = 0;
    int m_wake = -1;

    // m_windows holds the records and m_byX finds the id for an X window; createWindow and forget
    // keep the two in step.
    std::map<WindowId, XWin> m_windows;
    std::map<Window, WindowId> m_byX;
    // Counts up and is not set back, so the id of a destroyed window is not soon given to another.
    WindowId m_next = 1;
    // Window that holds the pointer grab, 0 for none.
    WindowId m_grab = 0;
    // Filled by translate and by calls such as setWindowState and cancelPointerGrab; nextEvent
    // takes from the front, so the order is kept.
    std::deque<WsEvent> m_queue;
    // X key codes now held down, by which translate marks repeats.
    std::set<unsigned> m_down;

    bool m_shm = false;
    bool m_useShm = true;
    XShmSegmentInfo m_shmInfo{};
    XImage* m_shmImage = nullptr;

    std::unique_ptr<AlertBackend> m_alerts;
    std::unique_ptr<DialogBackend> m_dialogs;
    // One block for each offered format, by its target atom.
    std::map<Atom, std::vector<unsigned char>> m_clip;
    bool m_clipOwned = false;
    std::vector<IncrSend> m_incr;

    // Window of the program that is dragging, 0 when no drag is under way; it is set by XdndEnter.
    Window m_dndSource = 0;
    WindowId m_dndTarget = 0;
    long m_dndVersion = 0;
    bool m_dndHasUris = false;
    int m_dndX = 0, m_dndY = 0;
    bool m_dropPending = false;
    std::uint32_t m_dropStarted = 0;
};

} // namespace

// A null name selects the default display. Returns null if no connection can be made; otherwise
// the object owns it.
std::unique_ptr<WindowSystem> openX11WindowSystem(const char* display)
{
    Display* dpy = XOpenDisplay(display);
    if (!dpy)
        return nullptr;
    return std::make_unique<X11>(dpy);
}

// False also when the system is another backend.
bool setX11SharedMemory(WindowSystem& system, bool on)
{
    auto* x = dynamic_cast<X11*>(&system);
    return x ? x->setSharedMemory(on) : false;
}

// 0 stands for another backend as well as for an unknown id.
unsigned long x11WindowOf(const WindowSystem& system, WindowId id)
{
    const auto* x = dynamic_cast<const X11*>(&system);
    return x ? x->xidOf(id) : 0;
}

std::vector<std::string> parseUriList(const std::string& text)
{
    constexpr std::size_t kMaxEntries = 4096;
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size() && out.size() < kMaxEntries) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // The lines of this format end in CR LF, and the search above cut at the LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // file://<host>/<path>, host empty or localhost.
        static const std::string scheme = "file://";
        if (line.compare(0, scheme.size(), scheme) != 0)
            continue;
        std::string rest = line.substr(scheme.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string host = rest.substr(0, slash);
        // A file on another host cannot be opened under its path here.
        if (!host.empty() && host != "localhost")
            continue;
        std::string path;
        bool bad = false;
        // Starts at the slash itself, so the path stays absolute.
        for (std::size_t i = slash; i < rest.size() && !bad; ++i) {
            char c = rest[i];
            if (c == '%') {
                // Exactly two hex digits.
                unsigned value = 0;
                const char* first = rest.data() + i + 1;
                // The length is tested first, so a "%4" at the very end is rejected without
                // reading past it.
                const bool two = i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(first[0]))
                    && std::isxdigit(static_cast<unsigned char>(first[1]));
                if (!two || std::from_chars(first, first + 2, value, 16).ptr != first + 2) {
                    bad = true;
                    break;
                }
                c = static_cast<char>(value);
                // Skips the two digits; the loop's own step passes the last character.
                i += 2;
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                bad = true;
                break;
            }
            // Decoded or raw, a control byte never becomes part of a path.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                bad = true;
                break;
            }
            path.push_back(c);
        }
        // An entry with a bad character is dropped whole, since a shortened path could name
        // another file.
        if (!bad && !path.empty())
            out.push_back(path);
    }
    return out;
}

} // namespace oslayer::ui
