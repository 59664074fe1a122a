/*
 * Keeps menus as trees of items and shows them as popup windows it draws and runs itself. Menu
 * handles are plain pointers, checked against a shared set of live menus before use, so a
 * destroyed menu is refused instead of read. A menu that has a parent is destroyed with that
 * parent, while a popup without one destroys its own. Tracking a popup first lets the target and
 * the controller update the items, then measures, draws and runs a nested event loop, and finally
 * sends the chosen command to the same two receivers.
 */
#include "uia/Menu.h"

#include "oslayer/ui/WindowSystem.h"
#include "uia/Controller.h"
#include "uia/Events.h"
#include "uia/Window.h"

#include <algorithm>
#include <set>

namespace uia {

// Gives the text to display: it stops at the tab that separates the accelerator, drops a single
// '&' and turns a double one into one. "&Open\tCtrl+O" gives "Open" and "Cut && Paste" gives "Cut
// & Paste".
std::string menuItemLabel(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size() && text[i] != '\t'; ++i) {
        if (text[i] == '&' && i + 1 < text.size() && text[i + 1] != '&')
            continue;
        if (text[i] == '&')
            ++i;
        out.push_back(text[i]);
    }
    return out;
}

namespace {

using oslayer::ui::WsEvent;
using oslayer::ui::WsRect;

// The registry behind isMenu. newMenu adds a pointer and destroyHandle takes it out, and a menu
// missing here is treated as dead.
std::set<MenuData*>& liveMenus()
{
    static std::set<MenuData*> s;
    return s;
}

// How many track calls are running now, nested ones included.
int g_tracking = 0;

// Drawing, hit testing and sizing share these measures. kTextLeft leaves a column for the check
// mark, which is drawn at x = 6.
constexpr int kPad = 2;
constexpr int kRowHeight = 20;
constexpr int kSeparatorHeight = 8;
constexpr int kTextLeft = 22;
constexpr std::uint32_t kMenuBack = 0x2A2F36, kMenuText = 0xDCE0E6, kMenuGrey = 0x7A828E, kMenuHot = 0x3D6FA8,
                        kMenuHotText = 0xFFFFFF, kMenuBorder = 0x4A525E;

MenuHandle newMenu()
{
    auto* m = new MenuData;
    liveMenus().insert(m);
    return m;
}

// Any position outside the present items, such as -1, appends and returns the new count: with
// three items the result is 4. A dead handle gives 0 and the item is dropped.
int insertAt(MenuHandle m, int position, MenuItem item)
{
    if (!Menu::isMenu(m))
        return 0;
    auto& items = m->items;
    if (position < 0 || position >= static_cast<int>(items.size())) {
        items.push_back(std::move(item));
        return static_cast<int>(items.size());
    }
    items.insert(items.begin() + position, std::move(item));
    return position;
}

// The one source of row heights. If drawing, itemAt and the popup's height did not all use it,
// clicks would land on the wrong row.
int rowHeight(const MenuItem& item)
{
    return item.kind == MenuItem::Separator ? kSeparatorHeight : kRowHeight;
}

/// The item under a point of the popup, or -1.
int itemAt(MenuHandle m, int y)
{
    // Adds up row heights from the top padding. For a command, a separator and a command the rows
    // start at 2, 22 and 30, so y = 25 is item 1 and y = 1 is none.
    int top = kPad;
    for (std::size_t i = 0; i < m->items.size(); ++i) {
        const int h = rowHeight(m->items[i]);
        if (y >= top && y < top + h)
            return static_cast<int>(i);
        top += h;
    }
    return -1;
}

// Separators, submenu rows and disabled commands are not highlighted, and neither mouse nor
// keyboard can choose them.
bool selectable(const MenuItem& item)
{
    return item.kind == MenuItem::Command && !item.disabled;
}

// Repaints the whole popup. Filling the window with the border colour and then an area one pixel
// smaller on each side leaves the frame line.
void drawPopup(
    oslayer::ui::WindowSystem& ws, oslayer::ui::WindowId w, MenuHandle m, int width, int height, int hot)
{
    ws.fillRect(w, WsRect{0, 0, width, height}, kMenuBorder);
    ws.fillRect(w, WsRect{1, 1, width - 1, height - 1}, kMenuBack);
    int top = kPad;
    for (std::size_t i = 0; i < m->items.size(); ++i) {
        const MenuItem& item = m->items[i];
        const int h = rowHeight(item);
        if (item.kind == MenuItem::Separator) {
            ws.fillRect(w, WsRect{4, top + h / 2, width - 4, top + h / 2 + 1}, kMenuGrey);
        } else {
            const bool isHot = static_cast<int>(i) == hot && selectable(item);
            if (isHot)
                ws.fillRect(w, WsRect{2, top, width - 2, top + h}, kMenuHot);
            const std::uint32_t colour = item.disabled ? kMenuGrey : isHot ? kMenuHotText : kMenuText;
            int tw = 0, ascent = 0, th = 0;
            const auto tab = item.text.find('\t');
            const std::string label = menuItemLabel(item.text);
            ws.textExtent(label, tw, ascent, th);
            // Centres the text height in the row and goes down by the ascent to the baseline. The
            // accelerator reuses this baseline, although measuring it overwrites ascent and th.
            const int baseline = top + (h - th) / 2 + ascent;
            if (item.checked)
                ws.drawText(w, 6, baseline, "x", colour);
            ws.drawText(
                w, kTextLeft, baseline, item.kind == MenuItem::SubMenu ? label + "  >" : label, colour);
            if (tab != std::string::npos) {
                const std::string accel = item.text.substr(tab + 1);
                int aw = 0;
                ws.textExtent(accel, aw, ascent, th);
                // Right-aligned, ending 10 pixels before the popup's edge.
                ws.drawText(w, width - aw - 10, baseline, accel, colour);
            }
        }
        top += h;
    }
    ws.flush();
}

} // namespace

int popupTrackingCount()
{
    return g_tracking;
}

// Position 2 after a command and a separator gives 2 + 20 + 8 = 30. A position past the end gives
// the bottom of the last row, and a dead menu gives -1.
int menuItemTop(MenuHandle menu, int position)
{
    int top = kPad;
    if (!Menu::isMenu(menu))
        return -1;
    for (int i = 0; i < position && i < static_cast<int>(menu->items.size()); ++i)
        top += rowHeight(menu->items[static_cast<std::size_t>(i)]);
    return top;
}

int menuItemHeight(MenuHandle menu, int position)
{
    if (!Menu::isMenu(menu) || position < 0 || position >= static_cast<int>(menu->items.size()))
        return 0;
    return rowHeight(menu->items[static_cast<std::size_t>(position)]);
}

// Compares the pointer value only and does not read through it, so it may be asked about a handle
// that is already destroyed.
bool Menu::isMenu(MenuHandle h)
{
    return h && liveMenus().count(h) != 0;
}

void Menu::destroyHandle(MenuHandle h)
{
    if (!isMenu(h))
        return;
    // Taken out before the submenus are visited: their link back to this menu then counts as dead,
    // so they do not walk its items, and a loop of menus cannot recurse without end.
    liveMenus().erase(h);
    for (MenuItem& item : h->items)
        if (item.kind == MenuItem::SubMenu)
            destroyHandle(item.sub);
    // A parent that lives on keeps the item but loses the link, which would otherwise point to
    // freed memory.
    if (h->parent && isMenu(h->parent))
        for (MenuItem& item : h->parent->items)
            if (item.sub == h)
                item.sub = nullptr;
    delete h;
}

// Returns 0 without inserting when the text reaches kTextLimit or appendLabel fails for the key
// code. A null text counts as empty.
int Menu::insertItem(int position, const char* text, int commandId, int flags, std::uint32_t keyCode)
{
    std::string composed = text ? text : "";
    if (composed.size() >= kTextLimit || !Keys::appendLabel(composed, keyCode))
        return 0;
    MenuItem item;
    item.kind = MenuItem::Command;
    item.text = std::move(composed);
    item.id = commandId;
    item.keyCode = keyCode;
    item.disabled = (flags & ItemDisabled) != 0;
    item.checked = (flags & ItemChecked) != 0;
    item.newColumn = (flags & ItemNewColumn) != 0;
    return insertAt(handle, position, std::move(item));
}

// The popup must be live and must not be this very menu. It is linked, not copied, so later
// changes to the popup show up in the submenu.
int Menu::insertSubMenu(int position, const char* text, NativePopupMenu& popup)
{
    if (!isMenu(popup.handle) || popup.handle == handle)
        return 0;
    MenuItem item;
    item.kind = MenuItem::SubMenu;
    item.text = text ? text : "";
    item.sub = popup.handle;
    const int r = insertAt(handle, position, std::move(item));
    if (r)
        popup.handle->parent = handle; // the parent destroys it from now on
    return r;
}

int Menu::insertSeparator(int position)
{
    MenuItem item;
    item.kind = MenuItem::Separator;
    return insertAt(handle, position, std::move(item));
}

// -1 marks a dead menu, so that 0 can mean a live one without items.
int Menu::itemCount() const
{
    return isMenu(handle) ? static_cast<int>(handle->items.size()) : -1;
}

// The pointer leads into the menu's own item storage, so do not keep it across an insertion.
const MenuItem* Menu::item(int position) const
{
    if (!isMenu(handle) || position < 0 || position >= static_cast<int>(handle->items.size()))
        return nullptr;
    return &handle->items[static_cast<std::size_t>(position)];
}

int Menu::itemId(int position) const
{
    const MenuItem* i = item(position);
    return i && i->kind == MenuItem::Command ? i->id : -1;
}

int Menu::itemKind(int position) const
{
    const MenuItem* i = item(position);
    return i ? static_cast<int>(i->kind) : 0;
}

// For any other item the result holds a null handle, which isMenu refuses in later calls.
Menu Menu::subMenu(int position) const
{
    const MenuItem* i = item(position);
    return Menu(i && i->kind == MenuItem::SubMenu ? i->sub : nullptr);
}

// Searches depth first in item order, and the first match wins. outMenu may be a nested submenu,
// and outPosition counts within it. Both stay unchanged when nothing is found.
bool Menu::findCommand(int commandId, Menu& outMenu, int& outPosition) const
{
    if (!isMenu(handle))
        return false;
    for (std::size_t p = 0; p < handle->items.size(); ++p) {
        const MenuItem& i = handle->items[p];
        if (i.kind == MenuItem::Command && i.id == commandId) {
            outMenu = Menu(handle);
            outPosition = static_cast<int>(p);
            return true;
        }
        if (i.kind == MenuItem::SubMenu && Menu(i.sub).findCommand(commandId, outMenu, outPosition))
            return true;
    }
    return false;
}

void Menu::checkItem(int position, bool checked)
{
    if (const MenuItem* i = item(position))
        const_cast<MenuItem*>(i)->checked = checked;
}

void Menu::checkCommand(int commandId, bool checked)
{
    Menu where;
    int position = -1;
    if (findCommand(commandId, where, position))
        where.checkItem(position, checked);
}

// Asks twice: first once for the whole menu, with id -1, then per command. Each time the target
// comes before the controller, and a true answer ends that question. A true answer for the whole
// menu skips its items and submenus too.
void Menu::updateItems(Menu menu, UIObject* target)
{
    if (!isMenu(menu.handle))
        return;
    Controller* c = currentController();
    MenuItemUpdate all{-1, &menu};
    if (target && target->handleEvent(EvMenuUpdate, &all))
        return;
    if (c && c->handleEvent(EvMenuUpdate, &all))
        return;
    // Walks by index and copies the id out first, because a handler receives the menu and may add
    // items during the walk.
    for (std::size_t p = 0; p < menu.handle->items.size(); ++p) {
        const MenuItem& i = menu.handle->items[p];
        if (i.kind == MenuItem::SubMenu) {
            updateItems(Menu(i.sub), target);
        } else if (i.kind == MenuItem::Command) {
            MenuItemUpdate one{i.id, &menu};
            if (!(target && target->handleEvent(EvMenuItemUpdate, &one)) && c)
                c->handleEvent(EvMenuItemUpdate, &one);
        }
    }
}

bool MenuBar::create()
{
    if (!handle)
        handle = newMenu();
    return true;
}

// A second call keeps the existing menu and its items but still clears firstSubmenu.
bool NativePopupMenu::create()
{
    if (!handle)
        handle = newMenu();
    firstSubmenu = false;
    return true;
}

void NativePopupMenu::destroy()
{
    // isMenu has to come first: once a parent has destroyed this menu, reading handle->parent
    // would touch freed memory. A menu with a living parent is left to it.
    if (isMenu(handle) && !handle->parent)
        destroyHandle(handle);
    handle = nullptr;
}

NativePopupMenu::~NativePopupMenu()
{
    destroy();
}

// Runs the popup until a choice or a cancel and returns the command id, or -1. The id is returned
// whether or not sendCommand also sends it.
int NativePopupMenu::track(UIObject* target, UIObject* owner, bool sendCommand, const Point* point)
{
    // A destructor lowers the count, so every early return is covered. It stays raised while the
    // command handler below runs.
    struct Counter {
        Counter() { ++g_tracking; }
        ~Counter() { --g_tracking; }
    } counter;
    auto& ws = oslayer::ui::windowSystem();
    int x = 0, y = 0;
    if (point) {
        x = point->x;
        y = point->y;
    } else if (!ws.pointerPosition(x, y)) {
        return -1;
    }
    Menu shown(handle);
    if (firstSubmenu && isMenu(handle) && !handle->items.empty()
        && handle->items[0].kind == MenuItem::SubMenu)
        shown = Menu(handle->items[0].sub);
    if (!isMenu(shown.handle))
        return -1;
    // Must precede measuring, since handlers may change the items that set the popup's size.
    updateItems(shown, target);
    MenuHandle m = shown.handle;

    int width = 120, height = 2 * kPad;
    for (const MenuItem& item : m->items) {
        int tw = 0, ascent = 0, th = 0;
        ws.textExtent(item.text, tw, ascent, th);
        width = std::max(width, tw + kTextLeft + 40);
        height += rowHeight(item);
    }
    const WsRect work = ws.workArea();
    // The upper limit is applied first and the lower last, so a popup larger than the work area
    // keeps its top left corner visible. With a right edge of 1920 and a width of 200, x = 1900
    // becomes 1720.
    x = std::max(work.left, std::min(x, work.right - width));
    y = std::max(work.top, std::min(y, work.bottom - height));
    oslayer::ui::WindowParams params;
    params.popup = true;
    params.x = x;
    params.y = y;
    params.width = width;
    params.height = height;
    params.transientFor = owner ? owner->nativeHandle() : 0;
    const auto popup = ws.createWindow(params);
    if (!popup)
        return -1;
    ws.showWindow(popup, true);
    ws.grabPointer(popup);
    int hot = -1;
    int chosen = -1;
    bool done = false;
    bool pressedInside = false;
    drawPopup(ws, popup, m, width, height, hot);
    while (!done) {
        WsEvent ev;
        if (!ws.nextEvent(ev, 100)) {
            if (ws.name() == std::string("headless"))
                break; // nobody will ever choose: closed without a choice
            continue;
        }
        // Keys belong to the popup while it is up, whichever window has the focus.
        if (ev.window != popup && ev.kind != WsEvent::KeyDown && ev.kind != WsEvent::KeyUp) {
            // Windows behind the popup still have to repaint and close. Their other events are
            // dropped, which makes the popup modal.
            if (ev.kind == WsEvent::Expose || ev.kind == WsEvent::Destroyed) {
                if (Controller* c = currentController())
                    c->routeEvent(ev);
            }
            continue;
        }
        const bool inside = ev.x >= 0 && ev.y >= 0 && ev.x < width && ev.y < height;
        switch (ev.kind) {
        case WsEvent::Expose:
            drawPopup(ws, popup, m, width, height, hot);
            break;
        case WsEvent::Motion: {
            const int h = inside ? itemAt(m, ev.y) : -1;
            if (h != hot) {
                hot = h;
                drawPopup(ws, popup, m, width, height, hot);
            }
            break;
        }
        case WsEvent::ButtonDown:
            if (!inside)
                done = true;
            else
                pressedInside = true;
            break;
        case WsEvent::ButtonUp:
            if (inside) {
                const int i = itemAt(m, ev.y);
                if (i >= 0 && selectable(m->items[static_cast<std::size_t>(i)])) {
                    chosen = m->items[static_cast<std::size_t>(i)].id;
                    // A release over a command chooses it even without a press in the popup, so
                    // press, drag and release works. A release outside closes only after a press
                    // inside; otherwise letting go of the button that opened the popup could close
                    // it at once.
                    done = true;
                }
            } else if (pressedInside) {
                done = true;
            }
            break;
        case WsEvent::KeyDown:
            if (ev.vk == 27) {
                done = true;
            } else if (ev.vk == 13 && hot >= 0 && selectable(m->items[static_cast<std::size_t>(hot)])) {
                chosen = m->items[static_cast<std::size_t>(hot)].id;
                done = true;
            } else if (ev.vk == 38 || ev.vk == 40) {
                // Steps over rows that cannot be selected and wraps at both ends: of 5 items, code
                // 40 goes from 4 to 0, and code 38 goes from -1 to 4. At most n steps, so a menu
                // with nothing selectable ends the search.
                const int n = static_cast<int>(m->items.size());
                for (int step = 0; step < n; ++step) {
                    hot = ev.vk == 40 ? (hot + 1) % n : (hot <= 0 ? n - 1 : hot - 1);
                    if (selectable(m->items[static_cast<std::size_t>(hot)]))
                        break;
                }
                drawPopup(ws, popup, m, width, height, hot);
            }
            break;
        case WsEvent::Destroyed:
            done = true;
            break;
        default:
            break;
        }
    }
    // The grab and the window go before the command is sent, so a handler that opens a dialog is
    // not blocked by the popup.
    ws.ungrabPointer();
    ws.destroyWindow(popup);
    // An id of 0 counts as no choice and sends nothing.
    if (chosen == 0)
        chosen = -1;
    if (sendCommand && chosen != -1) {
        CommandEvent ce{chosen};
        if (!(target && target->handleEvent(EvCommand, &ce)))
            if (Controller* c = currentController())
                c->handleEvent(EvCommand, &ce);
    }
    return chosen;
}

} // namespace uia
