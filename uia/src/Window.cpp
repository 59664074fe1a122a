/*
 * Ties each UIObject to a window of the window system through a NativeWindow peer, and turns that
 * system's events into the program's own event codes. The UIObject methods mostly forward to the
 * peer and fall back to a default when there is none. System events enter at handleSystemEvent(),
 * pass the modal and button checks of takesEvent(), and go through dispatchEvent() to the owner
 * and, for some, on to the Controller. Coordinates given to owners are client ones, starting below
 * the menu band, so m_band is added or taken off wherever they meet the window system. A handler
 * may destroy the window it is called for, so peers are freed by deleteWhenIdle() once no Busy
 * guard holds them.
 */
#include "uia/Window.h"

#include "gp/Assert.h"
#include "gp/ByteStream.h"
#include "uia/Application.h"
#include "uia/Controller.h"
#include "uia/DragDrop.h"
#include "uia/DrawContext.h"
#include "uia/Menu.h"
#include "uia/Picture.h"

#include <algorithm>
#include <map>
#include <new>
#include <string>

namespace uia {
namespace {

using oslayer::ui::WsEvent;
using oslayer::ui::WsRect;

// Filled by attach() and emptied by windowGone(), so an id is found here just as long as its peer
// has the handle. Being a local static, the map is built on first use.
std::map<oslayer::ui::WindowId, NativeWindow*>& peers()
{
    static std::map<oslayer::ui::WindowId, NativeWindow*> m;
    return m;
}

// True only while create() is inside the window system's createWindow(); a create() reached from
// there fails instead of nesting.
bool g_creating = false;
// One flag for the whole program. While it is set, motion and releases over the menu band still
// reach the client, and a release is accepted by a window that did not get the press.
bool g_capture = false;
// The window whose object holds the capture: its going ends the capture (the
// window system's grab ends with it).
oslayer::ui::WindowId g_captureWindow = 0;
bool g_classes = false;
// A second press counts as a double click up to and including 500 ms and 4 pixels on each axis.
constexpr std::uint32_t kDoubleClickMs = 500;
constexpr int kDoubleClickDistance = 4;
// The menu bar's band.
constexpr int kBandPad = 4, kBandItemPad = 8;
// The dark palette of the program's forms.
constexpr std::uint32_t kBandFace = 0x2A2F36, kBandLine = 0x3A414B, kBandText = 0xDCE0E6,
                        kBandGreyText = 0x7A828E;

oslayer::ui::WindowSystem& ws()
{
    return oslayer::ui::windowSystem();
}

Rect toRect(const WsRect& r)
{
    return Rect{r.left, r.top, r.right, r.bottom};
}
/// A client rectangle in window coordinates: the client starts `top` pixels down (below the menu bar).
WsRect toWindow(const Rect& r, int top)
{
    return WsRect{r.left, r.top + top, r.right, r.bottom + top};
}

// The top-level windows of the owners of the modal dialogs now running,
// innermost last (ModalOwner). Nesting deeper than this blocks nothing more.
constexpr int kModalDepth = 16;
// Entries are only compared by address in takesEvent(), never followed.
const UIObject* g_modalOwners[kModalDepth] = {};
int g_modalCount = 0;

// The window each button's last press went to (left, right, middle), until
// its release.
oslayer::ui::WindowId g_pressedIn[3] = {};

/// The record of a button's press; null for a button the layer does not name.
oslayer::ui::WindowId* pressSlot(int button)
{
    switch (button) {
    case 1:
        return &g_pressedIn[0];
    case 2:
        return &g_pressedIn[1];
    case 4:
        return &g_pressedIn[2];
    // handleSystemEvent() asks for a slot with every kind of event, so values that are no button
    // must be answered too.
    default:
        return nullptr;
    }
}

/// The object whose window holds `o`'s: itself unless its window is a child.
const UIObject* topLevelOf(const UIObject* o)
{
    // Climbs one parent per step while the window is a child. The limit of 64 ends the walk even
    // if the parent links form a ring.
    for (int depth = 0; o && o->peer && o->peer->isChild() && o->parent && depth < 64; ++depth)
        o = o->parent;
    return o;
}

// The kinds a window does not get while a modal dialog runs over it. CloseRequest is among them,
// so the user cannot close the dialog's owner beneath it; exposes, resizes and activation still
// pass.
bool isInput(WsEvent::Kind kind)
{
    switch (kind) {
    case WsEvent::ButtonDown:
    case WsEvent::ButtonUp:
    case WsEvent::Motion:
    case WsEvent::Wheel:
    case WsEvent::KeyDown:
    case WsEvent::KeyUp:
    case WsEvent::Char:
    case WsEvent::Drop:
    case WsEvent::CloseRequest:
        return true;
    default:
        return false;
    }
}

/// Raises a peer's busy count for a scope.
struct Busy {
    explicit Busy(NativeWindow* p)
        : peer(p)
    {
        // While the count is above zero deleteWhenIdle() does nothing, so a handler may destroy
        // the window and the code that called it can still use its members.
        if (peer)
            ++peer->busy;
    }
    ~Busy()
    {
        // Lowers the count but frees nothing. Code that wants the peer freed must call
        // deleteWhenIdle() after the guard's scope has closed, as destroy() and
        // handleSystemEvent() do with an inner block.
        if (peer)
            --peer->busy;
    }
    NativeWindow* peer;
};

} // namespace

bool captureHeld()
{
    return g_capture;
}

// Needs no object or peer, unlike UIObject::releaseCapture(), and does nothing when no capture is
// recorded.
void cancelCapture()
{
    if (!g_capture)
        return;
    oslayer::ui::endPointerGrab();
    g_capture = false;
    g_captureWindow = 0;
}

// --- UIObject facade ---

UIObject::~UIObject()
{
    if (peer) {
        NativeWindow* p = peer;
        p->autoDelete = false; // this object is going already
        // With the owner cut off before destroy(), EvDestroyed cannot reach this half-destroyed
        // object, and deleteWhenIdle() frees the peer alone.
        p->owner = nullptr;
        peer = nullptr;
        p->destroy();
    }
}

void UIObject::setCursor(Cursor cursor)
{
    if (peer)
        peer->setCursor(cursor);
}

void UIObject::restoreCursor()
{
    if (peer)
        peer->restoreCursor();
}

bool UIObject::isVisible() const
{
    return peer ? peer->isVisible() : false;
}

void UIObject::setIcon(int reserved, int id)
{
    if (peer)
        peer->setIcon(reserved, id);
}

bool UIObject::show(bool visible)
{
    if (!peer)
        return visible;
    peer->show(visible);
    return true;
}

bool UIObject::closeWindow()
{
    if (!peer)
        return false;
    peer->destroy();
    return true;
}

void UIObject::invalidate()
{
    if (peer)
        peer->invalidate();
}

void UIObject::invalidateRect(const Rect& rect)
{
    if (peer)
        peer->invalidateRect(rect);
}

bool UIObject::getRect(Rect& rect, bool client) const
{
    if (!peer) {
        rect = Rect{};
        return false;
    }
    return peer->getRect(rect, client);
}

void UIObject::getPosition(Point& point, bool client) const
{
    if (!peer) {
        // A missing window gives -1, -1 here, which differs from a window at the origin; getSize()
        // gives an empty size instead.
        point = Point{-1, -1};
        return;
    }
    peer->getPosition(point, client);
}

void UIObject::getSize(Size& size, bool client) const
{
    if (!peer) {
        size = Size{};
        return;
    }
    peer->getSize(size, client);
}

bool UIObject::setSize(const Size& size, bool client)
{
    if (!peer)
        return client;
    peer->setSize(size, client);
    return true;
}

void UIObject::clientToScreen(Point& point) const
{
    if (peer)
        peer->pointToScreen(point);
}

void UIObject::rectToScreen(Rect& rect) const
{
    if (peer)
        peer->rectToScreen(rect);
}

void UIObject::setCapture()
{
    if (!peer)
        return;
    peer->setCapture();
    g_capture = true;
    // Remembered so that windowGone() can drop the capture when this very window goes.
    g_captureWindow = peer->handle;
}

bool UIObject::releaseCapture()
{
    if (!peer)
        return false;
    // The grab is not checked against this object: any object with a peer ends it, whichever
    // window holds it.
    const bool ok = peer->releaseCapture();
    if (ok) {
        g_capture = false;
        g_captureWindow = 0;
    }
    return ok;
}

void UIObject::setFocus()
{
    if (peer)
        peer->setFocus();
}

bool UIObject::releaseFocus()
{
    return peer ? peer->releaseFocus() : false;
}

void UIObject::acceptDrops(DragType type)
{
    if (peer)
        peer->acceptDrops(type);
}

void UIObject::setAutoDelete(bool on)
{
    // Stored on the object as well, since create() copies it into a peer made later.
    autoDelete = on;
    if (peer)
        peer->autoDelete = on;
}

oslayer::ui::WindowId UIObject::nativeHandle() const
{
    return peer ? peer->handle : 0;
}

TimerEntry* UIObject::startTimer(int interval, int order)
{
    Controller* c = currentController();
    if (!c)
        return nullptr;
    // An interval of 0 stands for the controller's own tick period.
    return c->addTimer(this, interval == 0 ? c->tickPeriod() : interval, order);
}

void UIObject::stopTimer(TimerEntry* entry)
{
    Controller* c = currentController();
    // An entry belonging to another object is left alone. The entry is read here, so it must still
    // exist.
    if (c && entry && entry->target == this)
        c->removeTimer(entry);
}

// --- MainWindow ---

bool MainWindow::doEvent(int code, void* data)
{
    Controller* c = currentController();
    // Holds the peer's address itself, because the member may be null by the end if a handler
    // closes the window.
    Busy guard(peer);
    if (code == EvMayClose) {
        // Closing the main window means quitting: the question goes to the controller as
        // EvMayQuit, and the answer is copied into the caller's query. With no controller the
        // query's initial answer stands.
        QueryEvent query;
        if (c) {
            UIObject* source = this;
            c->dispatch(EvMayQuit, &query, &source);
        }
        if (data)
            static_cast<QueryEvent*>(data)->allowed = query.allowed;
        return true;
    }
    // The main window's end asks the controller to quit. Returning false leaves the event open to
    // other handlers.
    if (code == EvDestroyed) {
        if (c)
            c->quitRequested = true;
        return false;
    }
    // Codes 1300 to 1399 are passed on to the controller with this window as their source.
    if (code >= 1300 && code <= 1399) {
        if (!c)
            return false;
        UIObject* source = this;
        return c->dispatch(code, data, &source);
    }
    return false;
}

// --- NativeWindow ---

NativeWindow::NativeWindow(UIObject& o)
    : owner(&o)
{
}

NativeWindow::~NativeWindow()
{
    // After windowGone() the handle is already 0; this covers a peer deleted while still attached,
    // so the map keeps no dangling pointer. The system's window is not destroyed here.
    if (handle)
        peers().erase(handle);
    delete m_dc;
}

NativeWindow* NativeWindow::fromHandle(oslayer::ui::WindowId id)
{
    // Uses find(), as indexing the map would add a null entry for each unknown id.
    auto it = peers().find(id);
    return it == peers().end() ? nullptr : it->second;
}

void NativeWindow::attach(oslayer::ui::WindowId id)
{
    // The old entry goes first, so a peer is never listed under two ids. An id of 0 just detaches.
    if (handle)
        peers().erase(handle);
    handle = id;
    if (id)
        peers()[id] = this;
}

// Returns false with owner->peer still unset if the window cannot be made; the peer then remains
// the caller's to delete.
bool NativeWindow::create(WindowDescription& d, bool popup, bool child)
{
    if (g_creating || handle)
        return false;
    autoDelete = owner->autoDelete;
    // Colour 0 is taken as white, so black has to be asked for with a higher bit set: 0 gives
    // 0xFFFFFF, 0xFF000000 gives 0, 0xFF102030 gives 0x102030.
    if (d.flags & WindowDescription::HasColour)
        m_background = d.colour == 0 ? 0xFFFFFFu : (d.colour & 0xFFFFFFu);
    oslayer::ui::WindowParams p;
    if (d.flags & WindowDescription::HasParent) {
        owner->parent = d.parent;
        if (d.parent)
            p.transientFor = d.parent->nativeHandle();
    }
    // A child lives inside its parent's window, so that window must exist already, and the child
    // is not transient for it. Its position is relative to the parent and is not clamped to the
    // work area.
    if (child) {
        if (!owner->parent || !owner->parent->nativeHandle())
            return false;
        p.parent = owner->parent->nativeHandle();
        p.transientFor = 0;
    }
    m_child = child;
    const WsRect work = ws().workArea();
    p.x = work.left + 64;
    p.y = work.top + 64;
    p.width = 640;
    p.height = 480;
    if (d.flags & WindowDescription::HasSize) {
        // At least one pixel each way, even for an empty or inverted rectangle.
        p.width = std::max(d.rect.width(), 1);
        p.height = std::max(d.rect.height(), 1);
    }
    if (d.flags & WindowDescription::HasPosition) {
        // Pulls the top left corner into the work area: with one of 0 to 1920, -50 becomes 0 and
        // 2000 becomes 1920. The inner max keeps the upper bound from falling below the lower one,
        // which std::clamp does not allow.
        p.x = child ? d.rect.left : std::clamp(d.rect.left, work.left, std::max(work.left, work.right));
        p.y = child ? d.rect.top : std::clamp(d.rect.top, work.top, std::max(work.top, work.bottom));
    } else if (child) {
        p.x = 0;
        p.y = 0;
    }
    p.title = (d.flags & WindowDescription::HasTitle) ? d.title : std::string();
    p.fixedSize = (d.windowFlags & 0x01u) != 0;
    p.frameless = (d.windowFlags & 0x80u) != 0;
    p.popup = popup;
    if (p.fixedSize) {
        m_fixedWidth = p.width;
        m_fixedHeight = p.height;
    }
    g_creating = true;
    const auto id = ws().createWindow(p);
    g_creating = false;
    if (!id)
        return false;
    // The map entry and owner->peer are set before EvCreated goes out, so its handler can already
    // use the window through the object.
    attach(id);
    owner->peer = this;
    Busy guard(this);
    int unused = 0;
    dispatchEvent(EvCreated, &unused, false);
    return true;
}

// Shared by destroy() and the Destroyed event. It clears the records and the link from the owner
// but neither destroys the system's window nor frees the peer; it leaves the state
// deleteWhenIdle() waits for.
void NativeWindow::windowGone()
{
    if (handle && handle == g_captureWindow) {
        g_capture = false;
        g_captureWindow = 0;
    }
    if (handle)
        peers().erase(handle);
    handle = 0;
    destroyed = true;
    if (owner)
        owner->peer = nullptr;
}

// May free this peer, so callers make it their last step and touch no member afterwards. An owner
// with auto-delete goes too; windowGone() has already cleared its peer pointer, so its destructor
// does not come back here.
void NativeWindow::deleteWhenIdle()
{
    if (!destroyed || handle || busy > 0)
        return;
    if (autoDelete && owner) {
        UIObject* o = owner;
        owner = nullptr;
        delete o;
    }
    delete this;
}

bool NativeWindow::isVisible() const
{
    return handle && ws().isVisible(handle);
}

DrawContext* NativeWindow::getDC()
{
    if (!handle)
        return nullptr;
    // One context per peer, made on first need and kept until the destructor. paint() attaches the
    // same one, so calling this inside EvPaint attaches the context being painted with anew.
    if (!m_dc)
        m_dc = new DrawContext;
    const Rect all{0, 0, 0, 0};
    m_dc->attach(handle, &all);
    return m_dc;
}

void NativeWindow::releaseDC(DrawContext* dc)
{
    if (dc)
        dc->detach();
}

void NativeWindow::setTitle(const char* text)
{
    if (handle)
        ws().setTitle(handle, text ? text : "");
}

void NativeWindow::setMenuBar(MenuHandle menu)
{
    // An object whose parent has a window gets no menu band.
    if (!handle || (owner && owner->parent && owner->parent->peer))
        return;
    // The window owns its menu: the one replaced is destroyed, unless the same handle is set
    // again.
    if (m_menu && m_menu != menu)
        Menu::destroyHandle(m_menu);
    m_menu = menu;
    // The window keeps its size; the client area gives the band its rows.
    int width = 0, ascent = 0, height = 0;
    ws().textExtent("Ag", width, ascent, height);
    // Text 16 pixels high gives a band of 24. Without a valid menu the band is 0, and client and
    // window coordinates are the same.
    m_band = Menu::isMenu(menu) ? height + 2 * kBandPad : 0;
    WsRect r;
    // The whole window is repainted, since a change of band height moves the client's origin.
    if (ws().geometry(handle, r))
        ws().invalidate(handle, WsRect{0, 0, r.width(), r.height()});
}

// In window coordinates. Widths add up from the left: labels 30 and 40 pixels wide give 4 to 50
// and 50 to 106. A separator takes up its width but returns an empty rectangle, which drawing and
// clicking both skip.
Rect NativeWindow::menuBandItemRect(int position) const
{
    if (!m_band || !Menu::isMenu(m_menu) || position < 0
        || position >= static_cast<int>(m_menu->items.size()))
        return Rect{};
    int left = kBandPad;
    for (int i = 0; i <= position; ++i) {
        const MenuItem& item = m_menu->items[static_cast<std::size_t>(i)];
        int width = 0, ascent = 0, height = 0;
        ws().textExtent(menuItemLabel(item.text), width, ascent, height);
        const int right = left + width + 2 * kBandItemPad;
        if (i == position)
            return item.kind == MenuItem::Separator ? Rect{} : Rect{left, 0, right, m_band};
        left = right;
    }
    return Rect{};
}

void NativeWindow::drawMenuBand()
{
    WsRect r;
    if (!m_band || !ws().geometry(handle, r))
        return;
    // The last row of the band is kept for the line: a band of 24 has face rows 0 to 22 and the
    // line in row 23.
    ws().fillRect(handle, WsRect{0, 0, r.width(), m_band - 1}, kBandFace);
    ws().fillRect(handle, WsRect{0, m_band - 1, r.width(), m_band}, kBandLine);
    if (!Menu::isMenu(m_menu))
        return;
    for (int i = 0; i < static_cast<int>(m_menu->items.size()); ++i) {
        const Rect item = menuBandItemRect(i);
        if (item.isEmpty())
            continue;
        const MenuItem& m = m_menu->items[static_cast<std::size_t>(i)];
        int width = 0, ascent = 0, height = 0;
        const std::string text = menuItemLabel(m.text);
        ws().textExtent(text, width, ascent, height);
        // The text is placed by its baseline: band 24, height 16 and ascent 12 give 4 + 12 = 16.
        ws().drawText(handle, item.left + kBandItemPad, (m_band - height) / 2 + ascent, text,
            m.disabled ? kBandGreyText : kBandText);
    }
}

void NativeWindow::openMenuBandItem(int x)
{
    if (!Menu::isMenu(m_menu))
        return;
    for (int i = 0; i < static_cast<int>(m_menu->items.size()); ++i) {
        const Rect r = menuBandItemRect(i);
        if (r.isEmpty() || x < r.left || x >= r.right)
            continue;
        // Taken as a copy, because a handler run below may set another menu bar and so destroy the
        // items.
        const MenuItem item = m_menu->items[static_cast<std::size_t>(i)];
        if (item.disabled)
            return;
        if (item.kind == MenuItem::SubMenu && Menu::isMenu(item.sub)) {
            // The bar owns the sub-menu: track it through a wrapper that does not destroy it.
            NativePopupMenu popup;
            popup.handle = item.sub;
            Point below{r.left, m_band};
            // The point is already in window coordinates, so the band is not added again as
            // pointToScreen() would do.
            if (handle)
                ws().clientToScreen(handle, below.x, below.y);
            popup.track(owner, owner, true, &below);
            popup.handle = nullptr;
        } else if (item.kind == MenuItem::Command && item.id != 0) {
            CommandEvent ce{item.id};
            // The owner gets the command first, the controller only if the owner does not handle
            // it.
            if (!(owner && owner->handleEvent(EvCommand, &ce)))
                if (Controller* c = currentController())
                    c->handleEvent(EvCommand, &ce);
        }
        return;
    }
}

bool NativeWindow::setIcon(int, int id)
{
    // The icon is a 32-bit TGA resource of type ICON; the desktop shows it
    // in the title bar and the task switcher.
    if (!handle || id < 0 || id > 0xFFFF)
        return false;
    const Application* app = Application::instance();
    ResourceFile in;
    if (!in.open(app ? app->moduleHandle : nullptr, static_cast<std::uint16_t>(id), "ICON"))
        return false;
    Picture picture;
    if (!picture.readTarga(in, 0, true) || picture.width() <= 0 || picture.height() <= 0)
        return false;
    std::vector<std::uint32_t> argb(static_cast<std::size_t>(picture.width()) * picture.height());
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            argb[static_cast<std::size_t>(y) * picture.width() + x] = picture.pixel(x, y);
    ws().setIcon(handle, picture.width(), picture.height(), argb);
    return true;
}

void NativeWindow::setCursor(Cursor c)
{
    // Tells restoreCursor() that there is something to undo; without it that call does nothing.
    hasCursor = true;
    cursor = c;
    if (handle)
        ws().setCursor(handle, c);
}

void NativeWindow::restoreCursor()
{
    if (!hasCursor)
        return;
    hasCursor = false;
    if (handle)
        ws().setCursor(handle, sharedCursor(Cursor::Arrow));
}

void NativeWindow::show(bool visible)
{
    if (handle)
        ws().showWindow(handle, visible);
}

void NativeWindow::bringToTop()
{
    if (!handle)
        return;
    ws().raiseWindow(handle);
    Busy guard(this);
    int unused = 0;
    dispatchEvent(EvRaised, &unused, false);
}

void NativeWindow::destroy()
{
    if (!handle)
        return;
    {
        Busy guard(this);
        const auto id = handle;
        if (m_menu) {
            Menu::destroyHandle(m_menu);
            m_menu = nullptr;
        }
        int unused = 0;
        // Sent while the handle is still valid. windowGone() then takes the peer out of the map
        // before the system's window goes, so later events for the id find no peer.
        dispatchEvent(EvDestroyed, &unused, false);
        windowGone();
        ws().destroyWindow(id);
    }
    deleteWhenIdle();
}

void NativeWindow::maximize()
{
    if (!handle)
        return;
    // Saved only when leaving the normal state: going from maximized to minimized keeps the
    // earlier normal rectangle.
    if (isNormal())
        getRect(m_restored, false);
    ws().setWindowState(handle, oslayer::ui::WsWindowState::Maximized);
}

void NativeWindow::minimize()
{
    if (!handle)
        return;
    if (isNormal())
        getRect(m_restored, false);
    ws().setWindowState(handle, oslayer::ui::WsWindowState::Minimized);
}

void NativeWindow::restore()
{
    if (handle)
        ws().setWindowState(handle, oslayer::ui::WsWindowState::Normal);
}

bool NativeWindow::isMaximized() const
{
    return handle && ws().windowState(handle) == oslayer::ui::WsWindowState::Maximized;
}

bool NativeWindow::isMinimized() const
{
    return handle && ws().windowState(handle) == oslayer::ui::WsWindowState::Minimized;
}

bool NativeWindow::isNormal() const
{
    return !isMaximized() && !isMinimized();
}

void NativeWindow::invalidate()
{
    Rect r;
    // getRect() gives the window's place, so just its size is used, moved to the client's own
    // origin.
    if (getRect(r, true))
        invalidateRect(Rect{0, 0, r.width(), r.height()});
}

void NativeWindow::invalidateRect(const Rect& rect)
{
    if (!handle || rect.isEmpty())
        return;
    // Keeps one bounding rectangle: 0,0,10,10 joined with 20,20,30,30 becomes 0,0,30,30. update()
    // paints it at once, and paint() empties it.
    if (m_update.isEmpty())
        m_update = rect;
    else
        m_update = Rect{std::min(m_update.left, rect.left), std::min(m_update.top, rect.top),
            std::max(m_update.right, rect.right), std::max(m_update.bottom, rect.bottom)};
    ws().invalidate(handle, toWindow(rect, m_band));
}

void NativeWindow::invalidateRegion(const Region& region)
{
    // A region without a node list is a single rectangle held in the region itself.
    if (region.head) {
        for (const RegionNode* n = region.head; n; n = n->next)
            invalidateRect(Rect{n->left, n->top, n->right, n->bottom});
    } else if (!region.bounds().isEmpty()) {
        invalidateRect(Rect{region.left, region.top, region.right, region.bottom});
    }
}

void NativeWindow::update()
{
    // m_update is in client coordinates but paint() takes window ones, hence the band.
    if (handle && !m_update.isEmpty() && isVisible())
        paint(Rect{m_update.left, m_update.top + m_band, m_update.right, m_update.bottom + m_band});
}

bool NativeWindow::getUpdateRect(Rect& rect) const
{
    rect = m_update;
    return !m_update.isEmpty();
}

bool NativeWindow::getRect(Rect& rect, bool) const
{
    WsRect r;
    if (!handle || !ws().geometry(handle, r)) {
        rect = Rect{};
        return false;
    }
    // The window system's decorations belong to its window manager: the
    // window rectangle of the layer is its client area, below the menu bar.
    rect = toRect(r);
    // A window shorter than its band yields an empty rectangle, not an inverted one: 100 to 120
    // with a band of 24 gives a top of 120.
    rect.top = std::min(rect.top + m_band, rect.bottom);
    return true;
}

void NativeWindow::setRect(const Rect& rect, bool)
{
    if (!handle)
        return;
    if (isNormal()) {
        // The rectangle is the client's, so the window reaches one band further up.
        ws().setGeometry(handle, WsRect{rect.left, rect.top - m_band, rect.right, rect.bottom});
        return;
    }
    // Maximized or minimized, the real geometry is left alone; only the rectangle
    // getRestoredRect() reports changes, and the owner still gets EvResized.
    m_restored = rect;
    Busy guard(this);
    std::int32_t maximized = 0;
    dispatchEvent(EvResized, &maximized, false);
}

void NativeWindow::getPosition(Point& point, bool client) const
{
    Rect r;
    getRect(r, client);
    point = Point{r.left, r.top};
}

void NativeWindow::setPosition(const Point& point, bool)
{
    if (!handle)
        return;
    Rect r;
    if (isNormal()) {
        getRect(r, false);
        const WsRect work = ws().workArea();
        // Keeps 4 pixels within the work area's right and bottom edges: with a right edge of 1920,
        // x = 3000 becomes 1916. The left and top are not limited.
        const int x = std::min(point.x, work.right - 4), y = std::min(point.y, work.bottom - 4);
        ws().setGeometry(handle, WsRect{x, y - m_band, x + r.width(), y + r.height()});
        return;
    }
    // Moves the stored rectangle and keeps its size; no event is sent.
    m_restored = Rect{point.x, point.y, point.x + m_restored.width(), point.y + m_restored.height()};
}

void NativeWindow::getSize(Size& size, bool client) const
{
    Rect r;
    getRect(r, client);
    size = Size{r.width(), r.height()};
}

void NativeWindow::setSize(const Size& size, bool)
{
    if (!handle)
        return;
    if (isNormal()) {
        Rect r;
        getRect(r, false);
        // The size is the client's: 300 rows at client top 124 with a band of 24 make a window
        // from 100 to 424.
        ws().setGeometry(handle, WsRect{r.left, r.top - m_band, r.left + size.width, r.top + size.height});
        return;
    }
    m_restored.right = m_restored.left + size.width;
    m_restored.bottom = m_restored.top + size.height;
    Busy guard(this);
    std::int32_t maximized = 0;
    dispatchEvent(EvResized, &maximized, false);
}

void NativeWindow::getRestoredRect(Rect& rect, bool client) const
{
    if (isNormal())
        getRect(rect, client);
    else
        rect = m_restored;
}

void NativeWindow::setRestoredRect(const Rect& rect, bool client)
{
    // Stored in any state, but applied to the window at once only in the normal one.
    m_restored = rect;
    if (handle && isNormal())
        setRect(rect, client);
}

void NativeWindow::rectToScreen(Rect& rect) const
{
    Point a{rect.left, rect.top}, b{rect.right, rect.bottom};
    pointToScreen(a);
    pointToScreen(b);
    rect = Rect{a.x, a.y, b.x, b.y};
}

void NativeWindow::pointToScreen(Point& point) const
{
    if (handle) {
        point.y += m_band;
        ws().clientToScreen(handle, point.x, point.y);
    }
}

void NativeWindow::setCapture()
{
    if (handle)
        ws().grabPointer(handle);
}

bool NativeWindow::releaseCapture()
{
    ws().ungrabPointer();
    // UIObject::releaseCapture() clears the capture record only on true.
    return true;
}

void NativeWindow::setFocus()
{
    if (handle)
        ws().setFocus(handle);
}

bool NativeWindow::releaseFocus()
{
    return true;
}

void NativeWindow::acceptDrops(DragType type)
{
    // Only the file list type is announced to the window system; other types change nothing here.
    if (handle && type == kFileListDragType)
        ws().acceptDrops(handle, true);
}

// Returns whether the event was handled. A running drag is asked first, then the owner, then the
// controller if `bubble` is set.
bool NativeWindow::dispatchEvent(int code, void* data, bool bubble)
{
    try {
        // During a drag, codes 1000 to 1099 are offered to it before the owner, and a key press
        // whose low 16 bits are 1 ends the drag and goes no further.
        if (DragDrop::active() && code >= 1000) {
            if (code < 1100) {
                if (Controller* c = currentController())
                    c->loop().mouseSeen = true;
                if (owner && DragDrop::mouseEvent(owner, code, data))
                    return true;
            } else if (code == EvKeyDown && data && (static_cast<KeyEvent*>(data)->keyCode & 0xFFFF) == 1) {
                DragDrop::end();
                return true;
            }
        }
        if (owner && owner->handleEvent(code, data))
            return true;
        if (bubble) {
            if (Controller* c = currentController())
                return c->handleEvent(code, data);
        }
        // Only running out of memory is caught here; other exceptions pass through to the caller.
        return false;
    } catch (const std::bad_alloc&) {
        gpOutOfMemory("Cannot process GUI event!");
        return false;
    }
}

void NativeWindow::paint(const Rect& area)
{
    if (!handle)
        return;
    if (!m_dc)
        m_dc = new DrawContext;
    // Emptied before the handler runs, so areas it invalidates while painting are kept for the
    // next update().
    m_update = Rect{};
    Rect client = area;
    if (m_band) {
        // `area` is in window coordinates: the band first, then the client part.
        if (area.top < m_band)
            drawMenuBand();
        // With a band of 24, an area from 10 to 100 becomes client rows 0 to 76. An area wholly
        // inside the band leaves nothing for the client.
        client = Rect{area.left, std::max(area.top, m_band) - m_band, area.right, area.bottom - m_band};
        if (client.isEmpty())
            return;
    }
    m_dc->attach(handle, &client, m_band);
    const bool handled = dispatchEvent(EvPaint, m_dc, false);
    // The handler may have destroyed the window, so the handle is tested again before it is used.
    if (handle)
        m_dc->detach();
    // The background is filled only when the owner did not paint. 0x1000000 turns the fill off;
    // create() cannot store it, as it masks colours to 24 bits.
    if (!handled && handle && m_background != 0x1000000)
        ws().fillRect(handle, toWindow(client, m_band), m_background);
}

ModalOwner::ModalOwner(UIObject* owner)
{
    if (!owner || g_modalCount >= kModalDepth)
        return;
    // The top-level object is stored, so that input to its child windows is blocked as well.
    g_modalOwners[g_modalCount++] = topLevelOf(owner);
    m_held = true;
}

ModalOwner::~ModalOwner()
{
    // Takes off the last entry, whichever it is, so these objects must end in the reverse order of
    // their making. One that added nothing removes nothing.
    if (m_held && g_modalCount > 0)
        --g_modalCount;
}

bool NativeWindow::takesEvent(const WsEvent& ev) const
{
    if (!isInput(ev.kind))
        return true;
    // The owner of any running dialog is blocked, not just that of the innermost one.
    if (g_modalCount > 0) {
        const UIObject* top = topLevelOf(owner);
        if (std::find(g_modalOwners, g_modalOwners + g_modalCount, top) != g_modalOwners + g_modalCount)
            return false;
    }
    if (ev.kind == WsEvent::ButtonUp) {
        const oslayer::ui::WindowId* pressed = pressSlot(ev.button);
        // A release goes to the window that took the press: pressed in A and let go over B, it is
        // dropped for B. With a capture, or with no press on record, it passes.
        if (pressed && *pressed && *pressed != handle && !g_capture)
            return false;
    }
    return true;
}

void NativeWindow::handleSystemEvent(const WsEvent& ev)
{
    if (!handle)
        return;
    // Asked before the press record is changed below, since the answer for a release depends on
    // it.
    const bool taken = takesEvent(ev);
    if (oslayer::ui::WindowId* pressed = pressSlot(ev.button);
        pressed && (ev.kind == WsEvent::ButtonDown || ev.kind == WsEvent::ButtonUp))
        *pressed = ev.kind == WsEvent::ButtonDown && taken ? handle : 0;
    if (!taken)
        return;
    {
        Busy guard(this);
        switch (ev.kind) {
        case WsEvent::ButtonDown:
        case WsEvent::ButtonUp: {
            if (ev.y < m_band) {
                // The band is not the client's: only a capture sees the mouse there.
                if (ev.kind == WsEvent::ButtonDown && ev.button == 1)
                    openMenuBandItem(ev.x);
                // A press on the band ends here. A release there goes on only under a capture and
                // then has a negative y: row 10 with a band of 24 gives -14.
                if (ev.kind == WsEvent::ButtonDown || !g_capture)
                    break;
            }
            if (ev.kind == WsEvent::ButtonDown && ev.button == 2)
                bringToTop();
            MouseEvent me;
            me.x = ev.x;
            me.y = ev.y - m_band;
            me.modifiers = static_cast<std::int32_t>(modifierFlagsOf(ev.modifiers));
            me.button = ev.button;
            // 1 is a press, 2 a release, and 3, set below, the second press of a double click.
            me.action = ev.kind == WsEvent::ButtonDown ? 1 : 2;
            if (ev.kind == WsEvent::ButtonDown) {
                // A press right after a double click starts afresh: three quick presses in one
                // place give 1, 3, 1.
                const bool dbl = !m_lastWasDouble && ev.button == m_lastDownButton
                    && ev.timeMs - m_lastDownTime <= kDoubleClickMs
                    && std::abs(ev.x - m_lastDownX) <= kDoubleClickDistance
                    && std::abs(ev.y - m_lastDownY) <= kDoubleClickDistance;
                if (dbl)
                    me.action = 3;
                m_lastWasDouble = dbl;
                m_lastDownTime = ev.timeMs;
                m_lastDownButton = ev.button;
                m_lastDownX = ev.x;
                m_lastDownY = ev.y;
            }
            // bringToTop() sends an event of its own, whose handler may already have destroyed the
            // window.
            if (handle)
                dispatchEvent(EvMouseButton, &me, false);
            break;
        }
        case WsEvent::Motion: {
            if (ev.y < m_band && !g_capture)
                break;
            MouseEvent me;
            me.x = ev.x;
            me.y = ev.y - m_band;
            me.modifiers = static_cast<std::int32_t>(modifierFlagsOf(ev.modifiers));
            dispatchEvent(EvMouseMove, &me, false);
            break;
        }
        case WsEvent::Wheel: {
            if (ev.y < m_band)
                break;
            MouseEvent me;
            me.x = ev.x;
            me.y = ev.y - m_band;
            me.modifiers = static_cast<std::int32_t>(modifierFlagsOf(ev.modifiers));
            // For the wheel, the button field carries the amount turned.
            me.button = ev.delta;
            dispatchEvent(EvMouseWheel, &me, false);
            break;
        }
        case WsEvent::KeyDown:
        case WsEvent::KeyUp: {
            const bool alt = (ev.modifiers & oslayer::ui::WsAlt) != 0;
            const bool system = alt || ev.vk == 121;
            if (system && ev.vk == 18)
                break; // the Alt key itself
            // Laid out like the lParam of a Win32 key message: scan code in bits 16 to 23,
            // extended key in bit 24, repeat in bit 30. Scan 0x1C on an extended key gives
            // 0x011C0000.
            const std::uint32_t lParam = (static_cast<std::uint32_t>(ev.scan & 0xFF) << 16)
                | (ev.extended ? 1u << 24 : 0u) | (ev.repeat ? 1u << 30 : 0u);
            KeyEvent ke;
            ke.keyCode = translateKeyMessage(ev.vk, lParam, &ke.positionKey, modifierFlagsOf(ev.modifiers));
            if (ke.keyCode == -1)
                break;
            if (ev.kind == WsEvent::KeyUp) {
                dispatchEvent(EvKeyUp, &ke, true);
                break;
            }
            ke.firstPress = !ev.repeat;
            const bool handled = dispatchEvent(EvKeyDown, &ke, true);
            Controller* c = currentController();
            // Accelerators are tried only for a first press that nobody handled and whose window
            // still exists, so holding a key down does not repeat its command.
            if (!handled && ke.firstPress && c && handle) {
                CommandEvent ce{c->acceleratorCommand(
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(ke.keyCode) & 0xFF00FFFFu))};
                // Command 0 counts only for a system key; a negative id is never sent.
                if (ce.commandId >= 1 || (system && ce.commandId >= 0))
                    dispatchEvent(EvCommand, &ce, true);
            }
            break;
        }
        case WsEvent::Char: {
            CharEvent ce{ev.character};
            dispatchEvent(EvChar, &ce, true);
            break;
        }
        case WsEvent::Expose:
            paint(toRect(ev.rect));
            break;
        case WsEvent::Resized:
        case WsEvent::StateChanged: {
            const auto state = ws().windowState(handle);
            // Minimizing sends no EvResized. Otherwise the event's data is 1 for a maximized
            // window and 0 for a normal one.
            if (state == oslayer::ui::WsWindowState::Minimized)
                break;
            std::int32_t maximized = state == oslayer::ui::WsWindowState::Maximized ? 1 : 0;
            dispatchEvent(EvResized, &maximized, false);
            break;
        }
        case WsEvent::CloseRequest: {
            QueryEvent q;
            dispatchEvent(EvMayClose, &q, false);
            // The owner can refuse through the query, or may have destroyed the window while
            // answering. destroy() cannot free the peer here because the guard still holds it.
            if (q.allowed && handle)
                destroy();
            break;
        }
        case WsEvent::Destroyed: {
            int unused = 0;
            dispatchEvent(EvDestroyed, &unused, false);
            // The system's window is already gone, so unlike destroy() nothing asks for its
            // destruction.
            windowGone();
            break;
        }
        case WsEvent::FocusOut: {
            int unused = 0;
            dispatchEvent(EvFocusLost, &unused, false);
            break;
        }
        case WsEvent::Activated:
        case WsEvent::Deactivated: {
            int unused = 0;
            const bool on = ev.kind == WsEvent::Activated;
            dispatchEvent(on ? EvActivated : EvDeactivated, &unused, false);
            if (Controller* c = currentController())
                c->handleEvent(on ? EvAppActivated : EvAppDeactivated, &unused);
            break;
        }
        case WsEvent::CaptureLost: {
            int unused = 0;
            dispatchEvent(EvCaptureLost, &unused, false);
            break;
        }
        case WsEvent::Drop:
            if (owner)
                DragDrop::dropFiles(owner, ev.x, ev.y - m_band, ev.files);
            break;
        default:
            break;
        }
    }
    // The guard has ended, so a peer whose window went during the event is freed here; nothing may
    // follow.
    deleteWhenIdle();
}

bool createNativeWindow(UIObject& object, WindowDescription& description)
{
    if (object.peer)
        return false;
    auto* peer = new NativeWindow(object);
    if (!peer->create(description)) {
        // create() did not link the object to this peer, so the object stays usable for another
        // try.
        delete peer;
        return false;
    }
    if (Controller* c = currentController()) {
        // EvCreated has already been handled by now, so its handler runs before the controller
        // hears of the window and before the menu band takes its rows.
        c->setMainWindow(&object);
        if (c->menuBar())
            peer->setMenuBar(c->menuBar());
    }
    return true;
}

// No class is registered with the window system; just the flag that windowClassesRegistered()
// reports is set, so this cannot fail.
bool registerWindowClasses()
{
    g_classes = true;
    return true;
}

void unregisterWindowClasses()
{
    g_classes = false;
}

bool windowClassesRegistered()
{
    return g_classes;
}

} // namespace uia
