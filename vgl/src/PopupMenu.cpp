// PopupMenu: items, layout at a point, painting, the open tree's pointer
// handling, choosing and closing, records.
#include "vgl/PopupMenu.h"

#include "gp/ByteStream.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/BitmapFont.h"
#include "vgl/Form.h"
#include "vgl/FormHost.h"
#include "vgl/SkinResources.h"

#include <algorithm>
#include <climits>

namespace vgl {

namespace {

// Style that setColours replaces and the constructor copies into m_style. A menu that already
// exists keeps the style it was built with.
MenuStyle g_sharedStyle;
// Root of the menu tree that is open now, or null. Submenus opened from it leave this pointer
// alone, so hit testing, repainting and closing can all start here and walk down through the
// items. It must stay set until the last repaint request of a closing tree, because
// invalidateOpenArea does nothing without it.
PopupMenu* g_openMenu = nullptr;
// Menu the pointer last moved over, so that the wheel scrolls that one and not the root. Closing
// any menu resets it to null.
PopupMenu* g_hoverMenu = nullptr;

/// Width of a label when the menu has no font.
constexpr int kFallbackCharWidth = 6;
// The event modifiers are tested as a signed 32-bit mask, so the key constant is converted once
// here.
constexpr std::int32_t kCtrl = static_cast<std::int32_t>(uia::KeyCtrl);

// Right and bottom edges are exclusive: with left 0 and right 10, x = 9 is inside and x = 10 is
// not. Neighbouring rectangles therefore never both claim a point.
bool inside(const uia::Rect& r, int x, int y)
{
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// An empty rectangle is skipped instead of merged; otherwise a menu that has not been laid out
// would stretch the union to its unset coordinates.
uia::Rect unite(const uia::Rect& a, const uia::Rect& b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    return uia::Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
        std::max(a.bottom, b.bottom)};
}

/// The window of the outermost form: a form on a page view or inside a
/// sub-form control opens its menus over the window that shows it.
FormWindow* windowOf(Form* form)
{
    // Climbs one host per step. The limit of 16 steps ends the walk even if the hosts form a loop,
    // and the result is then null, as it is for a form without a host.
    for (int depth = 0; form != nullptr && depth < 16; ++depth) {
        FormHost* host = form->host();
        if (auto* window = dynamic_cast<FormWindow*>(host))
            return window;
        if (auto* view = dynamic_cast<Form*>(host))
            form = view;
        else if (auto* holder = dynamic_cast<Control*>(host))
            form = holder->form();
        else
            return nullptr;
    }
    return nullptr;
}

} // namespace

// Null when no tree is open. While a submenu is showing this is still the root of the tree.
PopupMenu* PopupMenu::openMenu()
{
    return g_openMenu;
}

PopupMenu* PopupMenu::hoverMenu()
{
    return g_hoverMenu;
}

PopupMenu::PopupMenu()
{
    storeLayer(7);
    m_style = g_sharedStyle;
}

// The globals are cleared first so that they never point at a destroyed menu. Clearing the items
// then destroys the owned submenus, which do the same for themselves.
PopupMenu::~PopupMenu()
{
    if (g_openMenu == this)
        g_openMenu = nullptr;
    if (g_hoverMenu == this)
        g_hoverMenu = nullptr;
    m_items.clear();
    releaseFont();
}

// Affects menus constructed after the call, since the constructor takes a copy of the shared
// style.
void PopupMenu::setColours(std::uint32_t fontId, std::uint32_t background, std::uint32_t highlight,
    std::uint32_t shadow, std::uint32_t line, bool highlightedTextOnBackground)
{
    g_sharedStyle = MenuStyle{fontId, background, highlight, shadow, line, highlightedTextOnBackground};
}

// Follows m_root until it is null. More than one step can be needed: a submenu linked before its
// parent joined a larger tree still points at that parent, which in turn points further up.
PopupMenu* PopupMenu::top()
{
    PopupMenu* m = this;
    while (m->m_root != nullptr)
        m = m->m_root;
    return m;
}

const PopupMenu* PopupMenu::top() const
{
    const PopupMenu* m = this;
    while (m->m_root != nullptr)
        m = m->m_root;
    return m;
}

// Submenus measure and paint with the root's font; their own m_font is not consulted.
const BitmapFont* PopupMenu::menuFont() const
{
    return top()->m_font;
}

// Gives the font back through the form's loader, so it has to run while form() is still set. The
// pointer is cleared in either case, which makes a second call harmless.
void PopupMenu::releaseFont()
{
    if (m_font != nullptr && form() != nullptr && form()->fontLoader() != nullptr)
        form()->fontLoader()->release(m_style.fontId);
    m_font = nullptr;
}

// The font is fetched only when none is held, so one get is matched by one release. The home
// bounds are stored after the base class has attached, because popup later overwrites bounds()
// with the open area.
void PopupMenu::attach(Form* f)
{
    if (f != nullptr && f->fontLoader() != nullptr && m_style.fontId != 0 && m_font == nullptr)
        m_font = f->fontLoader()->get(m_style.fontId, f->pictureVariant());
    Control::attach(f);
    m_homeBounds = bounds();
}

// The font goes first: once the base class has detached, the form and its loader may no longer be
// reachable.
void PopupMenu::detach()
{
    releaseFont();
    Control::detach();
}

// Used by measuring, painting and hit testing alike, so the three agree on where a row lies.
// Without a font a text height of 10 is assumed; with a spacing of 4 a row is then 14 high.
int PopupMenu::rowHeight() const
{
    const BitmapFont* font = menuFont();
    return font != nullptr ? font->height() + m_itemSpacing : m_itemSpacing + 10;
}

// One item with a non-zero check indents the text of the whole menu. State 2, which paints no
// mark, reserves the column too, so the labels don't shift when an item is toggled.
int PopupMenu::checkColumn() const
{
    for (const Item& it : m_items)
        if (it.check != 0)
            return m_markSize + 5;
    return 0;
}

// Size of the rows alone, without border, shadow or scroll bar. Separators take a full row, and an
// empty menu has no height. For example, without a font "Open" is 4 * 6 = 24 wide; with a submenu
// and a mark size of 5 the arrow adds 14, giving 38.
void PopupMenu::contentSize(int& width, int& height) const
{
    const BitmapFont* font = menuFont();
    int widest = 0;
    for (const Item& it : m_items) {
        int w = font != nullptr ? font->textWidth(it.text.c_str(), -1)
                                : kFallbackCharWidth * static_cast<int>(it.text.size());
        if (it.subMenu)
            w += 2 * m_markSize + 4;
        widest = std::max(widest, w);
    }
    width = checkColumn() + widest;
    height = count() * rowHeight();
}

// Returns the index of the new item, which stays valid for the setters until clear() is called.
int PopupMenu::addItem()
{
    m_items.emplace_back();
    return count() - 1;
}

int PopupMenu::addItemWithText(const std::string& text, const char* buttonText, std::int32_t id)
{
    const int i = addItem();
    setItemText(i, text, buttonText);
    setItemId(i, id);
    return i;
}

int PopupMenu::addSeparator()
{
    const int i = addItem();
    makeSeparator(i);
    return i;
}

// A null buttonText means the button shows the same text as the item. A bad index changes nothing
// and returns false, as in the other item setters.
bool PopupMenu::setItemText(int index, const std::string& text, const char* buttonText)
{
    if (index < 0 || index >= count())
        return false;
    Item& it = m_items[static_cast<std::size_t>(index)];
    it.text = text;
    it.buttonText = buttonText != nullptr ? std::string(buttonText) : text;
    return true;
}

bool PopupMenu::setItemId(int index, std::int32_t id)
{
    if (index < 0 || index >= count())
        return false;
    m_items[static_cast<std::size_t>(index)].id = id;
    return true;
}

bool PopupMenu::setItemCheck(int index, std::int32_t check)
{
    if (index < 0 || index >= count())
        return false;
    m_items[static_cast<std::size_t>(index)].check = check;
    return true;
}

std::int32_t PopupMenu::itemCheck(int index) const
{
    return index < 0 || index >= count() ? 0 : m_items[static_cast<std::size_t>(index)].check;
}

// The text is emptied as well as the flag set, because painting recognises a separator row by its
// empty text while choosing tests the flag.
bool PopupMenu::makeSeparator(int index)
{
    if (index < 0 || index >= count())
        return false;
    Item& it = m_items[static_cast<std::size_t>(index)];
    it.text.clear();
    it.buttonText.clear();
    it.separator = true;
    return true;
}

// Takes ownership of subMenu and drops the one the item had before; null just removes it. The new
// submenu is linked to the highest root known now, and top() follows any links added above that
// later.
bool PopupMenu::setSubMenu(int index, PopupMenu* subMenu)
{
    if (index < 0 || index >= count())
        return false;
    Item& it = m_items[static_cast<std::size_t>(index)];
    it.subMenu.reset(subMenu);
    if (subMenu != nullptr)
        subMenu->m_root = m_root != nullptr ? m_root : this;
    return true;
}

// Destroys the submenus along with the items. Both indexes are reset because they would otherwise
// refer to rows that are gone.
void PopupMenu::clear()
{
    m_items.clear();
    m_selected = -1;
    m_hover = -1;
}

void PopupMenu::clampScroll()
{
    int w = 0, h = 0;
    contentSize(w, h);
    // Scroll offsets are zero or negative. With an area 100 high and 260 of content, the range is
    // -160 to 0; when the content fits, the lower limit is 0 and the menu can't move.
    m_scrollY = std::max(std::min(0, m_itemsArea.height() - h), std::min(m_scrollY, 0));
    m_scrollX = std::max(std::min(0, m_itemsArea.width() - w), std::min(m_scrollX, 0));
}

// Computes the open rectangle and the items area for a wanted top left corner. The size is settled
// first, then the rectangle is shifted back into the form, and scrolling restarts at the first
// row.
void PopupMenu::layout(int x, int y)
{
    int w = 0, h = 0;
    contentSize(w, h);
    w += 2 * m_border + m_shadow;
    h += 2 * m_border + m_shadow;
    const Form* limits = top()->form();
    // Without a form there is no limit. A quarter of INT_MAX leaves room for adding positions and
    // sizes without overflow.
    const int formW = limits != nullptr ? limits->width() : INT_MAX / 4;
    const int formH = limits != nullptr ? limits->height() : INT_MAX / 4;
    bool scrolls = false;
    if (m_maximumHeight != -1 && h > m_maximumHeight) {
        h = m_maximumHeight;
        scrolls = true;
    }
    if (h > formH) {
        h = formH;
        scrolls = true;
    }
    // The bar's width is added before the fixed width is applied, so a fixed width is the total
    // and includes the bar.
    if (scrolls)
        w += m_scrollBarWidth + m_border;
    if (m_fixedWidth != -1)
        w = m_fixedWidth;
    w = std::min(w, formW);
    uia::Rect r{x, y, x + w, y + h};
    // Moves the rectangle instead of cutting it: in a form 300 wide, x = 250 with width 100 gives
    // right = 350, so left becomes 200 and right 300.
    if (r.right > formW) {
        r.left -= r.right - formW;
        r.right = formW;
    }
    if (r.left < 0) {
        r.right -= r.left;
        r.left = 0;
    }
    if (r.bottom > formH) {
        r.top -= r.bottom - formH;
        r.bottom = formH;
    }
    if (r.top < 0) {
        r.bottom -= r.top;
        r.top = 0;
    }
    m_openRect = r;
    m_itemsArea
        = uia::Rect{r.left + m_border, r.top + m_border, r.right - m_border, r.bottom - m_border - m_shadow};
    if (scrolls)
        m_itemsArea.right -= m_scrollBarWidth + m_border;
    m_hasScrollBar = scrolls;
    m_scrollX = m_scrollY = 0;
    clampScroll();
}

// Opens this menu at a point. A null form means the root's form, without raising, which is how
// submenus and mouse presses open it. Capture is taken only by the menu that becomes the root of
// the open tree, so takeCapture has no effect on a submenu.
void PopupMenu::popup(int x, int y, Form* f, bool raised, bool takeCapture)
{
    if (f == nullptr) {
        f = top()->form();
        raised = false;
    }
    m_raised = raised;
    if (m_raised) {
        FormWindow* window = windowOf(f);
        if (window != nullptr) {
            uia::Point p{x, y};
            // The overlay belongs to the window, so the point is converted from form to window
            // coordinates before layout uses it.
            f->pointToWindow(p);
            x = p.x;
            y = p.y;
            window->showOverlay(this);
        } else {
            m_raised = false;
        }
    }
    layout(x, y);
    // The menus linked above grow to cover the submenu, and the union is carried upward. Otherwise
    // a pointer position over the submenu would lie outside the root's bounds, which doEvent tests
    // before choosing.
    if (m_root != nullptr) {
        uia::Rect u = unite(bounds(), m_openRect);
        setBounds(u);
        for (PopupMenu* m = m_root; m != nullptr; m = m->m_root) {
            u = unite(m->bounds(), u);
            m->setBounds(u);
        }
    } else {
        setBounds(m_openRect);
    }
    // The selected item starts out highlighted; with no selection this is -1 and no row is.
    m_hover = m_selected;
    m_open = true;
    if (g_openMenu == nullptr) {
        g_openMenu = this;
        if (takeCapture)
            capture();
        invalidateOpenArea();
    }
}

// Closed menus count too. Their m_openRect survives closing, so the area a menu has just left is
// also repainted.
void PopupMenu::collectOpenArea(uia::Rect& area) const
{
    area = unite(area, m_openRect);
    for (const Item& it : m_items)
        if (it.subMenu)
            it.subMenu->collectOpenArea(area);
}

// Asks the root's form to repaint the home bounds and the area of the whole tree. Without an open
// tree or a form nothing happens.
void PopupMenu::invalidateOpenArea()
{
    PopupMenu* t = g_openMenu;
    if (t == nullptr || t->form() == nullptr)
        return;
    uia::Rect area = t->m_homeBounds;
    t->collectOpenArea(area);
    if (!area.isEmpty())
        t->form()->invalidateRect(area);
}

// Closes this menu alone. The repaint request comes before g_openMenu is cleared because it
// depends on that pointer. With clearOpenMenu false the tree stays registered, which is what
// closing a branch needs.
void PopupMenu::close(bool clearOpenMenu)
{
    m_open = false;
    m_dragging = false;
    releaseCapture();
    invalidateOpenArea();
    if (m_raised) {
        m_raised = false;
        if (FormWindow* window = windowOf(form()))
            window->hideOverlay();
    }
    if (clearOpenMenu && g_openMenu == this)
        g_openMenu = nullptr;
    g_hoverMenu = nullptr;
}

// Closes the deepest menus first and leaves g_openMenu in place, so the rest of the tree remains
// usable.
void PopupMenu::closeBranch()
{
    for (Item& it : m_items)
        if (it.subMenu)
            it.subMenu->closeBranch();
    if (m_open)
        close(false);
}

// Submenus close before the root, while g_openMenu can still serve their repaint requests. Callers
// that need the tree afterwards must copy g_openMenu before this call.
void PopupMenu::closeAll()
{
    PopupMenu* t = g_openMenu;
    if (t == nullptr)
        return;
    t->releaseCapture();
    for (Item& it : t->m_items)
        if (it.subMenu)
            it.subMenu->closeBranch();
    t->close(true);
    g_openMenu = nullptr;
    g_hoverMenu = nullptr;
}

namespace {

// Depth-first search of the submenus: a submenu is tested before the ones below it, and null means
// none of them holds the point.
PopupMenu* openMenuAt(PopupMenu* m, int x, int y)
{
    for (int i = 0; i < m->count(); ++i) {
        PopupMenu* sub = m->item(i).subMenu.get();
        if (sub == nullptr)
            continue;
        if (sub->isOpen() && inside(sub->openRect(), x, y))
            return sub;
        if (PopupMenu* deeper = openMenuAt(sub, x, y))
            return deeper;
    }
    return nullptr;
}

PopupMenu* menuUnder(int x, int y)
{
    if (g_openMenu == nullptr)
        return nullptr;
    if (inside(g_openMenu->openRect(), x, y))
        return g_openMenu;
    return openMenuAt(g_openMenu, x, y);
}

} // namespace

// Returns the row under a point, or -1 outside the items area. The result can reach count() or
// more when the area is taller than the rows, so callers check the upper end. With top = 20,
// scroll = -30, rows of 20 and y = 35, (35 + 30 - 20) / 20 gives row 2.
int PopupMenu::itemAt(int x, int y) const
{
    if (!inside(m_itemsArea, x, y))
        return -1;
    return (y - m_scrollY - m_itemsArea.top) / rowHeight();
}

void PopupMenu::clearSelection()
{
    m_selected = -1;
    for (Item& it : m_items)
        if (it.subMenu)
            it.subMenu->clearSelection();
}

// Clears the whole tree first, so at most one menu in it has a selection; selectedMenu and
// pathStep rely on that.
void PopupMenu::setSelectedIndex(int index)
{
    top()->clearSelection();
    m_selected = index;
}

// Chooses the item under the point in whichever open menu holds it. Separators, items with a
// submenu and points outside the rows leave the tree open and send nothing.
void PopupMenu::chooseAt(int x, int y, void* event)
{
    m_itemChosen = false;
    PopupMenu* m = menuUnder(x, y);
    if (m == nullptr)
        return;
    const int i = m->itemAt(x, y);
    if (i < 0 || i >= m->count())
        return;
    Item& it = m->m_items[static_cast<std::size_t>(i)];
    if (it.separator || it.subMenu)
        return;
    // Kept because closeAll sets g_openMenu to null, while both notifications still go out through
    // the root.
    PopupMenu* tree = g_openMenu;
    tree->clearSelection();
    m_itemChosen = true;
    m->m_selected = i;
    m->m_lastChosen = i;
    // Toggles between marked (1) and unmarked (2). An item with 0 isn't checkable and stays as it
    // is.
    if (it.check == 1)
        it.check = 2;
    else if (it.check == 2)
        it.check = 1;
    invalidateOpenArea();
    closeAll();
    // Sent after closing, so a handler already sees the menu closed and may open another. The
    // choice names the submenu and its row, since the notification itself comes from the root. The
    // root must survive the first handler, as the second notification uses it too.
    MenuChoice choice{0, event, i, m};
    tree->notify(MsgValueChanged, &choice, false);
    SourceEvent finished{uia::EvMouseButton, event};
    tree->notify(MsgPointerFinished, &finished, false);
}

uia::Rect PopupMenu::thumbRect() const
{
    if (!m_hasScrollBar)
        return uia::Rect{};
    int cw = 0, ch = 0;
    contentSize(cw, ch);
    const uia::Rect track{m_itemsArea.right + m_border, m_itemsArea.top,
        m_itemsArea.right + m_border + m_scrollBarWidth, m_itemsArea.bottom};
    const uia::Rect inner{track.left + 2, track.top + 2, track.right - 2, track.bottom - 2};
    // The thumb takes the same share of the track as the track does of the content. With inner
    // height 100 and content 400 it is 25 high; halfway through the hidden part it sits 0.5 * (100
    // - 25), cut to 37, below the top.
    const float visible = ch == 0 ? 1.0f : static_cast<float>(inner.height()) / static_cast<float>(ch);
    int thumbH = static_cast<int>(visible * static_cast<float>(inner.height()));
    thumbH = std::min(std::max(thumbH, 4), m_itemsArea.height() - 4);
    const int hidden = ch - m_itemsArea.height();
    const int thumbTop = inner.top
        + (hidden <= 0 ? 0
                       : static_cast<int>(static_cast<float>(-m_scrollY) / static_cast<float>(hidden)
                           * static_cast<float>(inner.height() - thumbH)));
    return uia::Rect{inner.left, thumbTop, inner.right, thumbTop + thumbH};
}

bool PopupMenu::thumbHit(int x, int y) const
{
    uia::Rect t = thumbRect();
    if (t.isEmpty() && t.right <= t.left)
        return false;
    // A small thumb gets a 16 pixel target around its centre: 100 to 108 becomes 96 to 112.
    if (t.height() < 16) {
        const int top = (t.top + t.bottom + 16) / 2 - 16;
        t.top = top;
        t.bottom = top + 16;
    }
    return inside(t, x, y);
}

bool PopupMenu::pointerMove(const uia::MouseEvent& e)
{
    PopupMenu* m = menuUnder(e.x, e.y);
    if (m == nullptr)
        return false;
    if (m->m_dragging) {
        int cw = 0, ch = 0;
        m->contentSize(cw, ch);
        const int view = m->m_itemsArea.height();
        // Pointer distance is divided by the visible share, so the content moves faster than the
        // thumb. With 100 of 400 visible, dragging down 10 gives -10 / 0.25 = -40. Measuring from
        // the drag start keeps rounding errors from adding up.
        const float f = ch > view && ch > 0 ? static_cast<float>(view) / static_cast<float>(ch) : 1.0f;
        m->m_scrollX = m->m_dragStartScrollX;
        m->m_scrollY = static_cast<int>(
            static_cast<float>(m->m_dragStartScrollY) + static_cast<float>(m->m_dragStartY - e.y) / f);
        m->m_scrollY = ch > view ? std::min(0, std::max(m->m_scrollY, -(ch - view))) : 0;
        invalidateOpenArea();
        return true;
    }
    // Set before the row test, so the wheel also works while the pointer is over the border or
    // scroll bar.
    g_hoverMenu = m;
    const int i = m->itemAt(e.x, e.y);
    if (i < 0)
        return false;
    bool changed = false, opened = false;
    if (i != m->m_hover) {
        if (m->m_hover >= 0 && m->m_hover < m->count()) {
            if (PopupMenu* sub = m->m_items[static_cast<std::size_t>(m->m_hover)].subMenu.get())
                sub->closeBranch();
            // Closing a branch forgets the hover menu; the pointer is still over m.
            g_hoverMenu = m;
        }
        m->m_hover = i;
        changed = true;
    }
    if (i < m->count()) {
        PopupMenu* sub = m->m_items[static_cast<std::size_t>(i)].subMenu.get();
        // Tested even when the row hasn't changed, so a closed submenu opens again on the next
        // move. It appears one pixel right of this menu, level with its row, scrolling included.
        if (sub != nullptr && !sub->m_open) {
            sub->popup(m->m_openRect.right + 1, m->m_itemsArea.top + m->m_scrollY + i * m->rowHeight(),
                nullptr, false, true);
            opened = true;
        }
    }
    if (changed || opened) {
        invalidateOpenArea();
        return true;
    }
    return false;
}

// With no tree open, modes 2 and 3 open the menu. Otherwise the thumb is tried first, then the
// item under the pointer, and a press outside every open menu closes the tree and reports the end
// without a choice.
bool PopupMenu::leftPress(const uia::MouseEvent& e, void* data)
{
    if (g_openMenu == nullptr) {
        if (m_openMode != 2 && m_openMode != 3)
            return false;
        popup(e.x, e.y, nullptr, false, true);
        invalidateOpenArea();
        return true;
    }
    PopupMenu* under = menuUnder(e.x, e.y);
    PopupMenu* m = under != nullptr ? under : this;
    if (m->m_hasScrollBar && m->thumbHit(e.x, e.y)) {
        m->m_dragStartY = e.y;
        m->m_dragStartScrollX = m->m_scrollX;
        m->m_dragStartScrollY = m->m_scrollY;
        m->m_dragging = true;
        return true;
    }
    if (under != nullptr) {
        chooseAt(e.x, e.y, data);
        return true;
    }
    PopupMenu* tree = g_openMenu;
    invalidateOpenArea();
    closeAll();
    SourceEvent finished{uia::EvMouseButton, data};
    tree->notify(MsgPointerFinished, &finished, false);
    return true;
}

bool PopupMenu::doEvent(int code, void* data)
{
    // Losing the capture ends the menu without a choice. The listener is told with the cancel code
    // as the source instead of a mouse button.
    if (code == EvCaptureCancelled) {
        PopupMenu* tree = g_openMenu;
        if (tree == nullptr)
            return false;
        invalidateOpenArea();
        closeAll();
        SourceEvent finished{EvCaptureCancelled, data};
        tree->notify(MsgPointerFinished, &finished, false);
        return true;
    }
    // The codes from EvMouseButton to EvMouseWheel carry a MouseEvent in data; anything else, or
    // null data, must not reach the cast below.
    if (data == nullptr || code < uia::EvMouseButton || code > uia::EvMouseWheel)
        return Control::doEvent(code, data);
    const auto& e = *static_cast<const uia::MouseEvent*>(data);
    if (code == uia::EvMouseButton) {
        if (e.action == 1 && e.button == 1)
            return leftPress(e, data);
        if (e.action == 1 && e.button == 2) {
            if (g_openMenu == nullptr && (m_openMode == 1 || m_openMode == 3)) {
                popup(e.x, e.y, nullptr, false, true);
                invalidateOpenArea();
                return true;
            }
            return false;
        }
        // Ends a thumb drag before anything can be chosen. Otherwise it chooses the item under the
        // pointer, so one can press, move and let go on an item. If the press has already closed
        // the tree, chooseAt finds no menu and sends nothing.
        if (e.action == 2) {
            PopupMenu* under = menuUnder(e.x, e.y);
            PopupMenu* m = under != nullptr ? under : this;
            if (m->m_dragging) {
                m->m_dragging = false;
                return true;
            }
            if (inside(bounds(), e.x, e.y))
                chooseAt(e.x, e.y, data);
            return true;
        }
        return false;
    }
    if (code == uia::EvMouseMove)
        return g_openMenu != nullptr && pointerMove(e);
    // Wheel.
    PopupMenu* m = g_hoverMenu != nullptr ? g_hoverMenu : this;
    const int delta = e.delta();
    // A delta of 120 moves one row. With rows of 20, a delta of -60 scrolls by -10, and
    // clampScroll then stops at the ends.
    const int step
        = (e.modifiers & kCtrl) != 0 ? delta * m->m_itemsArea.width() / 120 : delta * m->rowHeight() / 120;
    m->m_scrollY += step;
    m->clampScroll();
    invalidateOpenArea();
    return true;
}

void PopupMenu::paint(uia::Picture& picture)
{
    if (isFocused() || isMarked())
        Control::paint(picture);
    paintMenu(picture);
}

// Paints this menu if open, then its submenus, so that they lie on top of it. Colours and font
// come from the root.
void PopupMenu::paintMenu(uia::Picture& picture)
{
    const PopupMenu* t = top();
    const MenuStyle& st = t->m_style;
    if (m_open) {
        const uia::Rect& o = m_openRect;
        const int bodyR = o.right - m_shadow, bodyB = o.bottom - m_shadow;
        for (int y = o.top; y < bodyB; ++y) {
            // The first and last body lines are one pixel shorter at both ends, which rounds the
            // corners.
            const int c = (y == o.top || y == bodyB - 1) ? 1 : 0;
            if (y < m_itemsArea.top || y >= m_itemsArea.bottom) {
                picture.drawHLine(o.left + c, y, (bodyR - o.left) - 2 * c, st.background);
            } else {
                // Beside the items area only the side strips are filled, as the rows paint their
                // own background.
                picture.drawHLine(o.left + c, y, m_itemsArea.left - (o.left + c), st.background);
                picture.drawHLine(m_itemsArea.right, y, (bodyR - c) - m_itemsArea.right, st.background);
            }
            // The right shadow starts m_shadow lines down. With a shadow of 3 its first line is 2
            // long, the next ones 3, and the last 4, starting one pixel further left to fill the
            // cut corner.
            if (y - o.top >= m_shadow) {
                const int length = m_shadow + c - (y - o.top == m_shadow ? 1 : 0);
                picture.drawHLine(bodyR - c, y, length, st.shadow);
            }
        }
        for (int y = bodyB; y < bodyB + m_shadow; ++y) {
            const int c = y == bodyB + m_shadow - 1 ? 1 : 0;
            picture.drawHLine(o.left + m_shadow + c, y, (bodyR - o.left) - 2 * c, st.shadow);
        }
        if (m_hasScrollBar) {
            const uia::Rect track{m_itemsArea.right + m_border, m_itemsArea.top,
                m_itemsArea.right + m_border + m_scrollBarWidth, m_itemsArea.bottom};
            picture.drawHLine(track.left + 1, track.top, track.width() - 2, st.line);
            picture.drawHLine(track.left + 1, track.bottom - 1, track.width() - 2, st.line);
            picture.drawVLine(track.left, track.top + 1, track.height() - 2, st.line);
            picture.drawVLine(track.right - 1, track.top + 1, track.height() - 2, st.line);
            const uia::Rect thumb = thumbRect();
            picture.fillRect(thumb.left, thumb.top, thumb.width(), thumb.height(), st.line);
        }
        {
            uia::PictureStateSaver saver(picture);
            uia::Rect clip = m_itemsArea;
            // Intersected with the clip already in force, so the rows don't paint outside what the
            // caller allowed.
            if (picture.clipOn()) {
                clip.left = std::max(clip.left, picture.clipLeft());
                clip.top = std::max(clip.top, picture.clipTop());
                clip.right = std::min(clip.right, picture.clipRight());
                clip.bottom = std::min(clip.bottom, picture.clipBottom());
            }
            if (!clip.isEmpty()) {
                picture.setClip(clip);
                const BitmapFont* font = t->m_font;
                const int rowH = rowHeight();
                const int check = checkColumn();
                const int fontH = font != nullptr ? font->height() : 0;
                for (int i = 0; i < count(); ++i) {
                    const Item& it = m_items[static_cast<std::size_t>(i)];
                    const int rowTop = m_itemsArea.top + m_scrollY + i * rowH;
                    // Rows wholly above or below the visible area are skipped; partly visible ones
                    // are painted and cut by the clip.
                    if (rowTop >= m_itemsArea.bottom || rowTop + rowH <= m_itemsArea.top)
                        continue;
                    const bool hovered = i == m_hover;
                    picture.fillRect(m_itemsArea.left, rowTop, m_itemsArea.width(), rowH,
                        hovered ? st.highlight : st.background);
                    if (it.text.empty()) {
                        picture.drawHLine(m_itemsArea.left, rowTop + rowH / 2, m_itemsArea.width(), st.line);
                        continue;
                    }
                    if (font != nullptr) {
                        const int x = m_itemsArea.left + check;
                        if (hovered && st.highlightedTextOnBackground)
                            font->drawTextOnBackground(
                                picture, x, rowTop, 0, 0, m_itemsArea.width(), fontH, it.text.c_str(), false);
                        else
                            font->drawText(
                                picture, x, rowTop, 0, 0, m_itemsArea.width(), fontH, it.text.c_str(), false);
                    }
                    if (it.subMenu) {
                        // Four vertical lines of 7, 5, 3 and 1 pixels form an arrow pointing
                        // right. For a row at 40 that is 20 high, y0 is 46 and the tip lies at 49.
                        const int y0 = static_cast<int>(
                            static_cast<float>(rowTop) + static_cast<float>(rowH) * 0.5f - 3.5f);
                        for (int j = 0; j < 4; ++j)
                            picture.drawVLine(
                                m_itemsArea.right - m_markSize - 4 + j, y0 + j, 7 - 2 * j, st.line);
                    }
                    if (it.check == 1) {
                        const int m
                            = static_cast<int>(static_cast<float>(rowTop) + static_cast<float>(rowH) * 0.5f);
                        // Five columns of 1, 3, 5, 3 and 1 pixels, centred on the middle of the
                        // row, form a diamond.
                        const int starts[5] = {m, m - 1, m - 2, m - 1, m};
                        const int lengths[5] = {1, 3, 5, 3, 1};
                        for (int j = 0; j < 5; ++j)
                            picture.drawVLine(m_itemsArea.left + j, starts[j], lengths[j], st.line);
                    }
                }
            }
        }
    }
    for (Item& it : m_items)
        if (it.subMenu)
            it.subMenu->paintMenu(picture);
}

// Searches depth first and returns the menu that holds the selection, or null if the tree has
// none.
PopupMenu* PopupMenu::selectedMenu()
{
    if (m_selected != -1)
        return this;
    for (Item& it : m_items)
        if (it.subMenu)
            if (PopupMenu* m = it.subMenu->selectedMenu())
                return m;
    return nullptr;
}

// Appends a backslash and the label for each level down to the selected item: "\", "\File",
// "\File\", "\File\Open". A branch without the selection is undone by restoring the saved path.
bool PopupMenu::pathStep(std::string& path) const
{
    path += '\\';
    if (m_selected != -1) {
        if (m_selected >= 0 && m_selected < count())
            path += m_items[static_cast<std::size_t>(m_selected)].text;
        return true;
    }
    for (const Item& it : m_items) {
        if (!it.subMenu)
            continue;
        const std::string kept = path;
        path += it.text;
        if (it.subMenu->pathStep(path))
            return true;
        path = kept;
    }
    return false;
}

// With nothing selected it returns false and out holds a single backslash, so the result has to be
// checked.
bool PopupMenu::selectedPath(std::string& out) const
{
    out.clear();
    return pathStep(out);
}

// Items are appended to those already present. The first number after the base record is read past
// without being used.
bool PopupMenu::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    in.readU32();
    const std::uint32_t n = in.readU32();
    // Each item takes at least one byte: a count larger than the stream stops at its end.
    for (std::uint32_t i = 0; i < n && in.ok(); ++i) {
        if (in.readU8() != 0) {
            addSeparator();
            continue;
        }
        std::string text = in.readString();
        const std::int32_t id = static_cast<std::int32_t>(in.readU32());
        // Checked before adding, so an item cut off by the end of the stream isn't kept.
        if (!in.ok())
            break;
        addItemWithText(text, nullptr, id);
    }
    return in.ok();
}

// Must keep the order that read expects: a number, the count, then per item a separator byte,
// followed by text and id for the others. Check states, button texts and submenus are not part of
// the record.
bool PopupMenu::write(StreamReader& out) const
{
    if (!Control::write(out))
        return false;
    out.writeU32(1);
    out.writeU32(static_cast<std::uint32_t>(m_items.size()));
    for (const Item& it : m_items) {
        out.writeU8(it.separator ? 1 : 0);
        if (it.separator)
            continue;
        out.writeString(it.text);
        out.writeU32(static_cast<std::uint32_t>(it.id));
    }
    return out.ok();
}

} // namespace vgl
