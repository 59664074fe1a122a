// The alert box on X11: a small dialog window of its own, on a connection of
// its own, so that any thread may show one while the user-interface thread
// keeps its connection. Enter takes the default button, Escape and the close
// box the Cancel (or No, or the last) button, Tab and the arrows move between
// buttons, a click takes the button under the pointer.
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/WindowSystem.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <string>
#include <vector>

namespace oslayer::ui {
namespace {

// Shows a modal message box and holds the calling thread until a button is chosen. The backend
// opens a connection, measures the text into a Layout, creates the window and then loops over its
// events. Drawing and hit testing work from the same Layout and the same button positions, so what
// is seen and what can be clicked agree. Focus and the pressed button live in that loop alone, and
// a change of focus redraws the whole box. An empty result means that no box could be shown: no
// display, no buttons or no font.
constexpr unsigned long kFace = 0x2A2F36, kText = 0xDCE0E6, kFocus = 0x3D6FA8, kButtonEdge = 0x4A525E,
                        kButtonFace = 0x353B44;
constexpr int kMargin = 16;
constexpr int kButtonWidth = 84;
constexpr int kButtonHeight = 26;
constexpr int kButtonGap = 10;
constexpr int kMaxTextWidth = 420;

// The object keeps just the display name. Connection, window and font are locals of show and run,
// so one box leaves nothing behind for the next.
class X11AlertBackend final : public AlertBackend {
public:
    explicit X11AlertBackend(std::string display)
        : m_display(std::move(display))
    {
    }

    // Blocks until run has an answer. The connection lives for this one call, and nullopt tells
    // the caller that nobody was asked.
    std::optional<AlertButton> show(const AlertRequest& request) override
    {
        Display* dpy = XOpenDisplay(m_display.empty() ? nullptr : m_display.c_str());
        if (!dpy)
            return std::nullopt;
        auto answer = run(dpy, request);
        XCloseDisplay(dpy);
        return answer;
    }

private:
    // Filled once by layout and constant while the box is open. That holds because the size hints
    // set in run forbid resizing.
    struct Layout {
        std::vector<std::string> lines;
        int width = 0, height = 0, lineHeight = 16, ascent = 12, buttonsTop = 0;
    };

    // Measures the advance (xOff) and not the width of the ink, so spaces at the end count too.
    static int textWidth(Display* dpy, XftFont* font, const std::string& text)
    {
        XGlyphInfo info{};
        XftTextExtentsUtf8(
            dpy, font, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()), &info);
        return info.xOff;
    }

    /// Breaks the text at its line ends and between words to fit the box.
    static Layout layout(Display* dpy, XftFont* font, const AlertRequest& request, int buttonCount)
    {
        Layout l;
        l.ascent = font->ascent;
        // Two extra pixels keep the lines apart: ascent 12 and descent 3 give a line height of 17.
        l.lineHeight = font->ascent + font->descent + 2;
        std::size_t pos = 0;
        const std::string& text = request.text;
        // The test is <= so that an empty text still gives one line and a final line break gives
        // an empty last line. For "a\nb" pos goes 0, 2, 4 and the loop ends as 4 > 3.
        while (pos <= text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string paragraph = text.substr(pos, end - pos);
            std::string line;
            std::size_t w = 0;
            // Again <=, so an empty paragraph runs once with an empty word and stays as a blank
            // line. Two spaces inside a line give an empty word and are kept, while leading spaces
            // vanish because line is still empty.
            while (w <= paragraph.size()) {
                std::size_t space = paragraph.find(' ', w);
                if (space == std::string::npos)
                    space = paragraph.size();
                const std::string word = paragraph.substr(w, space - w);
                const std::string tried = line.empty() ? word : line + " " + word;
                // A word that is too wide by itself is not broken: with line empty it is taken
                // whole, and the box grows to hold it.
                if (!line.empty() && textWidth(dpy, font, tried) > kMaxTextWidth) {
                    l.lines.push_back(line);
                    line = word;
                } else {
                    line = tried;
                }
                w = space + 1;
            }
            l.lines.push_back(line);
            pos = end + 1;
        }
        int widest = 0;
        for (const auto& line : l.lines)
            widest = std::max(widest, textWidth(dpy, font, line));
        const int buttons = buttonCount * kButtonWidth + (buttonCount - 1) * kButtonGap;
        l.width = std::max(widest, buttons) + 2 * kMargin;
        // Two buttons need 2 * 84 + 10 = 178 pixels, with margins 210, which is raised to 240
        // here.
        l.width = std::max(l.width, 240);
        // Two lines of 17 pixels put the buttons at 16 + 34 + 16 = 66 and make the box 66 + 26 +
        // 16 = 108 high.
        l.buttonsTop = kMargin + static_cast<int>(l.lines.size()) * l.lineHeight + kMargin;
        l.height = l.buttonsTop + kButtonHeight + kMargin;
        return l;
    }

    // Draws everything again, background included, so it serves an Expose and a change of focus
    // alike and needs no record of what was drawn before.
    static void paint(Display* dpy, Window win, XftDraw* draw, XftFont* font, GC gc, const Layout& l,
        const std::vector<AlertButton>& buttons, int focus)
    {
        const auto colour = [&](std::uint32_t rgb) {
            // Times 257 spreads 8 bits over the 16 that XRender wants: 0xDC becomes 0xDCDC and
            // 0xFF becomes 0xFFFF.
            XRenderColor rc{static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257),
                static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257),
                static_cast<unsigned short>((rgb & 0xFF) * 257), 0xFFFF};
            XftColor c;
            XftColorAllocValue(dpy, DefaultVisual(dpy, DefaultScreen(dpy)),
                DefaultColormap(dpy, DefaultScreen(dpy)), &rc, &c);
            return c;
        };
        // The dark palette of the program's forms.
        XSetForeground(dpy, gc, kFace);
        XFillRectangle(dpy, win, gc, 0, 0, static_cast<unsigned>(l.width), static_cast<unsigned>(l.height));
        XftColor text = colour(kText);
        for (std::size_t i = 0; i < l.lines.size(); ++i)
            XftDrawStringUtf8(draw, &text, font, kMargin,
                kMargin + static_cast<int>(i) * l.lineHeight + l.ascent,
                reinterpret_cast<const FcChar8*>(l.lines[i].data()), static_cast<int>(l.lines[i].size()));
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            const int x = buttonLeft(l, static_cast<int>(buttons.size()), static_cast<int>(i));
            // The full rectangle is drawn in the frame colour first; the smaller face on top
            // leaves two pixels of it as the border.
            XSetForeground(dpy, gc, static_cast<int>(i) == focus ? kFocus : kButtonEdge);
            XFillRectangle(dpy, win, gc, x, l.buttonsTop, kButtonWidth, kButtonHeight);
            XSetForeground(dpy, gc, kButtonFace);
            XFillRectangle(dpy, win, gc, x + 2, l.buttonsTop + 2, kButtonWidth - 4, kButtonHeight - 4);
            const std::string label = alertButtonName(buttons[i]);
            const int tw = textWidth(dpy, font, label);
            // Xft places text by its baseline, hence the added ascent: ascent 12 and descent 3
            // give (26 - 15) / 2 + 12 = 17 below the button's top.
            XftDrawStringUtf8(draw, &text, font, x + (kButtonWidth - tw) / 2,
                l.buttonsTop + (kButtonHeight - (font->ascent + font->descent)) / 2 + font->ascent,
                reinterpret_cast<const FcChar8*>(label.data()), static_cast<int>(label.size()));
        }
        XftColorFree(
            dpy, DefaultVisual(dpy, DefaultScreen(dpy)), DefaultColormap(dpy, DefaultScreen(dpy)), &text);
        XFlush(dpy);
    }

    // Centres the row of buttons. In a box 240 wide with two buttons the first starts at (240 -
    // 178) / 2 = 31 and the second at 31 + 94 = 125. The hit test in run uses it as well as paint.
    static int buttonLeft(const Layout& l, int count, int index)
    {
        const int total = count * kButtonWidth + (count - 1) * kButtonGap;
        return (l.width - total) / 2 + index * (kButtonWidth + kButtonGap);
    }

    /// The button that Escape and the close box choose.
    static int escapeIndex(const std::vector<AlertButton>& buttons)
    {
        // The outer loop runs over the preferences, so Cancel wins over No wherever the two stand
        // in the row. A lone button of another kind is reached by the fallback.
        for (AlertButton b : {AlertButton::Cancel, AlertButton::No, AlertButton::Abort})
            for (std::size_t i = 0; i < buttons.size(); ++i)
                if (buttons[i] == b)
                    return static_cast<int>(i);
        return static_cast<int>(buttons.size()) - 1;
    }

    std::optional<AlertButton> run(Display* dpy, const AlertRequest& request)
    {
        const auto buttons = buttonsOf(request.buttons);
        // The rest of run relies on at least one button: the clamp of the focus, the modulo in the
        // key handling and the index from escapeIndex.
        if (buttons.empty())
            return std::nullopt;
        const int screen = DefaultScreen(dpy);
        XftFont* font = XftFontOpenName(dpy, screen, "DejaVu Sans:size=10");
        if (!font)
            return std::nullopt;
        const Layout l = layout(dpy, font, request, static_cast<int>(buttons.size()));
        // A third of the free height puts the box above the middle: (1080 - 108) / 3 = 324.
        const int x = (DisplayWidth(dpy, screen) - l.width) / 2,
                  y = (DisplayHeight(dpy, screen) - l.height) / 3;
        XSetWindowAttributes a{};
        // StructureNotifyMask brings the MapNotify on which the loop below sets the focus.
        a.event_mask
            = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask;
        a.background_pixel = kFace;
        Window win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(l.width),
            static_cast<unsigned>(l.height), 0, CopyFromParent, InputOutput, CopyFromParent,
            CWEventMask | CWBackPixel, &a);
        // XStoreName sets the older WM_NAME; _NET_WM_NAME carries the same title marked as UTF-8.
        XStoreName(dpy, win, request.title.c_str());
        Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
            reinterpret_cast<const unsigned char*>(request.title.data()),
            static_cast<int>(request.title.size()));
        Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
            PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
        // The state may be written directly because the window is not mapped yet; a window manager
        // reads it when the window appears.
        Atom above = XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
            reinterpret_cast<unsigned char*>(&above), 1);
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = PPosition | PMinSize | PMaxSize;
        hints->x = x;
        hints->y = y;
        hints->min_width = hints->max_width = l.width;
        hints->min_height = hints->max_height = l.height;
        XSetWMNormalHints(dpy, win, hints);
        XFree(hints);
        // Without this protocol a window manager would close the box by cutting the connection,
        // which Xlib by default answers by ending the process.
        Atom deleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(dpy, win, &deleteWindow, 1);
        XftDraw* draw = XftDrawCreate(dpy, win, DefaultVisual(dpy, screen), DefaultColormap(dpy, screen));
        GC gc = XCreateGC(dpy, win, 0, nullptr);
        XMapRaised(dpy, win);

        // An index out of range moves to the nearest button: with two buttons, 5 becomes 1 and -1
        // becomes 0.
        int focus = std::clamp(request.defaultIndex, 0, static_cast<int>(buttons.size()) - 1);
        // Button under the last left press, or -1. The release must hit the same one, so the user
        // can slide off a button to back out.
        int pressed = -1;
        std::optional<AlertButton> answer;
        while (!answer) {
            XEvent e;
            XNextEvent(dpy, &e);
            switch (e.type) {
            case MapNotify:
                // X rejects the focus for a window that is not viewable, so this waits for the
                // MapNotify.
                XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
                break;
            case Expose:
                // count tells how many Expose events still follow; as paint draws the whole box,
                // the last of them is enough.
                if (e.xexpose.count == 0)
                    paint(dpy, win, draw, font, gc, l, buttons, focus);
                break;
            case ButtonPress:
            case ButtonRelease: {
                int hit = -1;
                for (int i = 0; i < static_cast<int>(buttons.size()); ++i) {
                    const int bx = buttonLeft(l, static_cast<int>(buttons.size()), i);
                    if (e.xbutton.x >= bx && e.xbutton.x < bx + kButtonWidth && e.xbutton.y >= l.buttonsTop
                        && e.xbutton.y < l.buttonsTop + kButtonHeight)
                        hit = i;
                }
                // The wheel arrives as buttons too and must not choose an answer.
                if (e.xbutton.button != Button1)
                    break;
                if (e.type == ButtonPress)
                    pressed = hit;
                else if (hit >= 0 && hit == pressed)
                    answer = buttons[static_cast<std::size_t>(hit)];
                break;
            }
            case KeyPress: {
                const KeySym ks = XLookupKeysym(&e.xkey, 0);
                const int n = static_cast<int>(buttons.size());
                if (ks == XK_Return || ks == XK_KP_Enter || ks == XK_space) {
                    answer = buttons[static_cast<std::size_t>(focus)];
                } else if (ks == XK_Escape) {
                    answer = buttons[static_cast<std::size_t>(escapeIndex(buttons))];
                } else if (ks == XK_Tab || ks == XK_Right) {
                    focus = (focus + 1) % n;
                    paint(dpy, win, draw, font, gc, l, buttons, focus);
                } else if (ks == XK_ISO_Left_Tab || ks == XK_Left) {
                    // Adding n keeps the remainder from going negative: with three buttons, 0
                    // moves to (0 + 3 - 1) % 3 = 2.
                    focus = (focus + n - 1) % n;
                    paint(dpy, win, draw, font, gc, l, buttons, focus);
                }
                break;
            }
            case ClientMessage:
                if (static_cast<Atom>(e.xclient.data.l[0]) == deleteWindow)
                    answer = buttons[static_cast<std::size_t>(escapeIndex(buttons))];
                break;
            default:
                break;
            }
        }
        // The draw object refers to the window and goes before it; XSync then waits until the
        // server has taken the box off the screen.
        XftDrawDestroy(draw);
        XFreeGC(dpy, gc);
        XDestroyWindow(dpy, win);
        XftFontClose(dpy, font);
        XSync(dpy, False);
        return answer;
    }

    // A copy of its own, since show opens the display long after the pointer given to
    // makeX11AlertBackend may be gone.
    std::string m_display;
};

} // namespace

// A null name and an empty one both select the default display.
std::unique_ptr<AlertBackend> makeX11AlertBackend(const char* display)
{
    return std::make_unique<X11AlertBackend>(display ? display : "");
}

} // namespace oslayer::ui
