/*
 * Opens dialogs on top of the native peer, runs them modally or modelessly, and closes them.
 * openDialog() creates a DialogWindow, whose open() turns the description into a template in
 * dialog units, then back into pixels for the window system. A modal open() pumps events itself
 * and returns once the dialog has ended; a modeless one returns at once and leaves the events to
 * the controller's loop. Every close passes through DialogWindow::close(), which stores the result
 * and destroys the window, while the busy count keeps the peer alive until its running handlers
 * have returned.
 */
#include "uia/Dialog.h"

#include "oslayer/ui/Dialog.h"
#include "uia/Application.h"
#include "uia/Controller.h"

#include <algorithm>
#include <string>

namespace uia {
namespace {

using oslayer::ui::WsEvent;

// True just while open() is inside createWindow(); a dialog opened from there is refused and its
// peer deleted.
bool g_dialogPending = false;

// Widens byte by byte without decoding and cuts at 256 bytes; open() narrows each unit back, so
// the bytes reach the window title unchanged.
std::u16string widen(const std::string& text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size() && i < 256; ++i)
        out.push_back(static_cast<unsigned char>(text[i]));
    return out;
}

} // namespace

DialogTemplate DialogTemplate::build(const WindowDescription& d, int baseX, int baseY)
{
    DialogTemplate t;
    baseX = std::max(baseX, 1);
    baseY = std::max(baseY, 1);
    t.style = kCentre | ((d.windowFlags & DialogPopup) ? kPopup : kCaption);
    if (!(d.windowFlags & DialogFixedFrame))
        t.style |= (d.windowFlags & DialogResizable) ? kThickFrame : kModalFrame;
    if (d.windowFlags & DialogSystemMenu)
        t.style |= kSystemMenu;
    // Without a position the dialog stays centred on the work area, even when it has a parent.
    if (d.flags & WindowDescription::HasPosition) {
        int left = d.rect.left, top = d.rect.top;
        if ((d.flags & WindowDescription::HasParent) && d.parent) {
            Point p;
            d.parent->getPosition(p, false);
            left -= p.x;
            top -= p.y;
        }
        // Dialog units are a quarter of baseX across and an eighth of baseY down, and division
        // truncates: with baseX 8, an offset of 31 pixels becomes 15 units, which open() turns
        // back into 30 pixels.
        t.x = left * 4 / baseX;
        t.y = top * 8 / baseY;
        t.style &= ~kCentre;
    }
    if (d.flags & WindowDescription::HasSize) {
        t.cx = d.rect.width() * 4 / baseX;
        t.cy = d.rect.height() * 8 / baseY;
    }
    if (d.flags & WindowDescription::HasTitle)
        t.title = widen(d.title);
    return t;
}

Dialog::~Dialog()
{
    // Passing the stored result back leaves it unchanged while the window is taken down.
    if (auto* dw = dynamic_cast<DialogWindow*>(peer))
        dw->close(result);
}

bool Dialog::doEvent(int code, void* data)
{
    if (code == EvMayClose || code == EvMayCancel) {
        // Bit 1 of allowed permits closing and bit 2 cancelling: with allowed at 1 the close box
        // works and Esc is refused.
        const std::uint32_t bit = code == EvMayClose ? 1u : 2u;
        if (data)
            static_cast<QueryEvent*>(data)->allowed = (allowed & bit) != 0;
        return true;
    }
    return false;
}

bool UIObject::openDialog(WindowDescription& description, int flags)
{
    // Both mode bits together are refused, as is an object that already has a peer; neither bit
    // means modal. With autoDelete the object may already be deleted when this returns.
    if (peer || (flags & 3) == 3)
        return false;
    const int mode = (flags & 2) ? 2 : 1;
    if (auto* dialog = dynamic_cast<Dialog*>(this))
        dialog->mode = mode;
    auto* dw = new DialogWindow(*this);
    return dw->open(mode, description);
}

void UIObject::closeDialog()
{
    if (auto* dw = dynamic_cast<DialogWindow*>(peer))
        dw->close(1);
}

// Takes the mode (1 modal, 2 modeless) as flags. The peer owns itself: each failure path deletes
// it, so the caller must not touch it afterwards.
bool DialogWindow::open(int flags, WindowDescription& d)
{
    auto& ws = oslayer::ui::windowSystem();
    if (g_dialogPending) {
        delete this;
        return false;
    }
    m_mode = flags;
    autoDelete = owner->autoDelete;
    oslayer::ui::WindowParams p;
    p.dialog = true;
    if (d.flags & WindowDescription::HasParent) {
        owner->parent = d.parent;
        if (d.parent)
            p.transientFor = d.parent->nativeHandle();
    }
    int baseX = 8, baseY = 16;
    ws.dialogBaseUnits(baseX, baseY);
    if (d.windowFlags & DialogFixedFrame) {
        // A template of the program's resources.
        const Application* app = Application::instance();
        const auto layout = oslayer::ui::loadDialogLayout(
            app ? app->moduleHandle : nullptr, static_cast<std::uint16_t>(d.dialogResourceId));
        if (!layout) {
            delete this;
            return false;
        }
        m_template = DialogTemplate::build(d, baseX, baseY);
        // The resource's size replaces any size in the description, whereas a title in the
        // description wins over the resource's.
        m_template.cx = layout->width;
        m_template.cy = layout->height;
        if (!(d.flags & WindowDescription::HasTitle))
            m_template.title = widen(layout->title);
    } else {
        m_template = DialogTemplate::build(d, baseX, baseY);
    }
    p.width = std::max(m_template.cx * baseX / 4, 1);
    p.height = std::max(m_template.cy * baseY / 8, 1);
    const auto work = ws.workArea();
    if (m_template.style & DialogTemplate::kCentre) {
        p.x = work.left + (work.width() - p.width) / 2;
        p.y = work.top + (work.height() - p.height) / 2;
    } else {
        p.x = m_template.x * baseX / 4;
        p.y = m_template.y * baseY / 8;
        // Adds back the parent position that build() subtracted.
        if ((d.flags & WindowDescription::HasParent) && d.parent) {
            Point origin;
            d.parent->getPosition(origin, false);
            p.x += origin.x;
            p.y += origin.y;
        }
    }
    for (char16_t c : m_template.title)
        p.title.push_back(static_cast<char>(c));
    p.fixedSize = !(d.windowFlags & DialogResizable);
    p.frameless = (d.windowFlags & DialogPopup) != 0;

    g_dialogPending = true;
    const auto id = ws.createWindow(p);
    g_dialogPending = false;
    if (!id) {
        owner->peer = nullptr;
        delete this;
        return false;
    }
    attach(id);
    owner->peer = this;
    // Held through the EvCreated handler and the modal loop, so a dialog closed from inside either
    // is not deleted while this function still uses its members.
    ++busy;
    std::int32_t created = -1;
    dispatchEvent(EvCreated, &created, false);
    ws.showWindow(id, true);
    Controller* c = currentController();
    if (m_mode == 2) {
        if (c)
            c->loop().modelessDialogs.push_back(this);
        --busy;
        deleteWhenIdle();
        return true;
    }
    // Modal: the dialog takes the input. A capture held elsewhere (the knob
    // whose press opened it, say) ends, and its holder is told; otherwise the
    // pointer would stay with that window and the dialog could never be
    // clicked.
    cancelCapture();
    // Modal to its owner: the owner's window takes no input until the
    // dialog has ended.
    const ModalOwner blocking((d.flags & WindowDescription::HasParent) ? d.parent : nullptr);
    // A loop of its own until the dialog has ended. It keeps the controller's
    // tick going, so the dialog's controls repaint and the program's timers
    // run while it is open.
    while (!m_ended && handle) {
        WsEvent ev;
        const bool got = ws.nextEvent(ev, 50);
        if (!got && std::string(ws.name()) == "headless") {
            close(-1); // a script that runs out closes the dialog
            continue;
        }
        if (got && ev.kind != WsEvent::Wake) {
            if (c)
                c->routeEvent(ev);
            else if (NativeWindow* w = NativeWindow::fromHandle(ev.window))
                w->handleSystemEvent(ev);
        }
        // The event just routed may have ended the dialog, hence the second look before ticking.
        if (c && handle && !m_ended)
            c->runDueTick();
    }
    --busy;
    deleteWhenIdle();
    return true;
}

void DialogWindow::close(int resultCode)
{
    // Once the window is gone a further close does nothing, so the first result stands. A code of
    // -1 closes without touching the result.
    if (!handle)
        return;
    if (auto* dialog = dynamic_cast<Dialog*>(owner); dialog && resultCode != -1)
        dialog->result = resultCode;
    m_ended = true;
    NativeWindow::destroy();
}

void DialogWindow::bringToTop()
{
    if (m_mode == 2)
        NativeWindow::bringToTop();
}

// Ignored for a modal dialog, which must end through close(); that calls the base version directly
// to get past this override.
void DialogWindow::destroy()
{
    if (m_mode == 2)
        NativeWindow::destroy();
}

void DialogWindow::windowGone()
{
    // Leaves the list before the base call, which may delete this peer.
    if (Controller* c = currentController())
        c->loop().modelessDialogs.remove(this);
    NativeWindow::windowGone();
}

void DialogWindow::askToClose(int queryCode)
{
    QueryEvent q;
    const bool handled = dispatchEvent(queryCode, &q, false);
    // An unhandled query keeps the dialog open. The handle is tested because the handler may have
    // closed the window itself.
    if (handled && q.allowed && handle)
        close(-1);
}

void DialogWindow::handleSystemEvent(const WsEvent& ev)
{
    // The close box and Esc ask the dialog to close or cancel, unless it
    // owns a modal dialog of its own; every other event, and those two when
    // refused, go the usual way.
    const bool close = ev.kind == WsEvent::CloseRequest;
    if ((close || (ev.kind == WsEvent::KeyDown && ev.vk == 27)) && takesEvent(ev)) {
        // Closing inside the query would otherwise delete this peer before the call returns.
        ++busy;
        askToClose(close ? EvMayClose : EvMayCancel);
        --busy;
        deleteWhenIdle();
        return;
    }
    NativeWindow::handleSystemEvent(ev);
}

} // namespace uia
