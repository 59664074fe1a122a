#pragma once
// The menu that draws itself: text items, separators, check marks and
// sub-menus; it opens at a point of a form (or raised, in the overlay form of
// the top-level form window), scrolls when it does not fit and reports the
// chosen item to its listeners. One menu tree is open in the process at a
// time; pointer handling always works on that tree.
//
// Listeners get 100001 with MenuChoice after a choice (once the tree has
// closed), and 100101 with a SourceEvent when the menu finished: after a
// choice, a press outside every open menu (code 1000) or capture loss
// (code 100001).
//
// Record (after the control record): u32 1, u32 count, per item u8 separator
// and for a text item the text (u32 length + bytes) and u32 id. Check states,
// sub-menus and button texts are not stored.
//
// Threads: user-interface thread only.

#include "vgl/Control.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vgl {

class BitmapFont;
class PopupMenu;

struct MenuChoice {
    std::int32_t zero = 0;
    void* event = nullptr;
    std::int32_t index = -1;
    PopupMenu* menu = nullptr;
};

struct MenuStyle {
    std::uint32_t fontId = 1;
    std::uint32_t background = 0xFFB0B0B0u;
    std::uint32_t highlight = 0xFFFFFFFFu;
    std::uint32_t shadow = 0xFF0F0F0Fu;
    std::uint32_t line = 0xFFF0F0F0u;
    bool highlightedTextOnBackground = false;
};

class PopupMenu : public Control {
public:
    struct Item {
        std::string text;
        std::string buttonText;
        std::int32_t id = -1;
        bool separator = false;
        std::int32_t check = 0;
        std::unique_ptr<PopupMenu> subMenu;
    };

    PopupMenu();
    ~PopupMenu() override;

    bool doEvent(int code, void* data) override;
    void attach(Form* form) override;
    void detach() override;
    void paint(uia::Picture& picture) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;
    virtual uia::Rect homeBounds() const { return m_homeBounds; }
    /// Width (check column and widest label) and height (rows) of the items.
    virtual void contentSize(int& width, int& height) const;

    int addItem();
    int addItemWithText(const std::string& text, const char* buttonText, std::int32_t id);
    int addSeparator();
    bool setItemText(int index, const std::string& text, const char* buttonText);
    bool setItemId(int index, std::int32_t id);
    bool setItemCheck(int index, std::int32_t check);
    std::int32_t itemCheck(int index) const;
    bool makeSeparator(int index);
    /// Hangs `subMenu` under the item, which owns it from then on.
    bool setSubMenu(int index, PopupMenu* subMenu);
    void clear();
    static void setColours(std::uint32_t fontId, std::uint32_t background, std::uint32_t highlight,
        std::uint32_t shadow, std::uint32_t line, bool highlightedTextOnBackground);

    void popup(int x, int y, Form* form, bool raised, bool capture);
    void close(bool clearOpenMenu);
    static void closeAll();
    PopupMenu* selectedMenu();
    bool selectedPath(std::string& out) const;

    /// Makes `index` the tree's selection (held by this menu alone).
    void setSelectedIndex(int index);
    void setOpenMode(int mode) { m_openMode = mode; }
    void setFixedWidth(int w) { m_fixedWidth = w; }
    void setMaximumHeight(int h) { m_maximumHeight = h; }

    int count() const { return static_cast<int>(m_items.size()); }
    const Item& item(int index) const { return m_items[static_cast<std::size_t>(index)]; }
    bool isOpen() const { return m_open; }
    bool isRaised() const { return m_raised; }
    bool hasScrollBar() const { return m_hasScrollBar; }
    bool itemChosen() const { return m_itemChosen; }
    int selectedIndex() const { return m_selected; }
    int lastChosenIndex() const { return m_lastChosen; }
    int hoverIndex() const { return m_hover; }
    int openMode() const { return m_openMode; }
    int scrollY() const { return m_scrollY; }
    int rowHeight() const;
    int checkColumn() const;
    const uia::Rect& openRect() const { return m_openRect; }
    const uia::Rect& itemsArea() const { return m_itemsArea; }
    /// The thumb of the scroll bar of the current opening (empty without one).
    uia::Rect thumbRect() const;
    PopupMenu* root() const { return m_root; }

    static PopupMenu* openMenu();
    static PopupMenu* hoverMenu();

private:
    PopupMenu* top();
    const PopupMenu* top() const;
    const BitmapFont* menuFont() const;
    void layout(int x, int y);
    void clampScroll();
    int itemAt(int x, int y) const;
    void invalidateOpenArea();
    void collectOpenArea(uia::Rect& area) const;
    void closeBranch();
    void clearSelection();
    void chooseAt(int x, int y, void* event);
    bool thumbHit(int x, int y) const;
    void paintMenu(uia::Picture& picture);
    bool pathStep(std::string& path) const;
    void releaseFont();
    bool leftPress(const uia::MouseEvent& e, void* data);
    bool pointerMove(const uia::MouseEvent& e);

    PopupMenu* m_root = nullptr;
    int m_itemSpacing = 2;
    int m_border = 4;
    int m_markSize = 3;
    int m_shadow = 1;
    int m_fixedWidth = -1;
    int m_maximumHeight = -1;
    bool m_raised = false;
    int m_scrollBarWidth = 12;
    int m_scrollX = 0, m_scrollY = 0;
    bool m_dragging = false;
    bool m_hasScrollBar = false;
    int m_dragStartY = 0, m_dragStartScrollX = 0, m_dragStartScrollY = 0;
    uia::Rect m_itemsArea{};
    std::vector<Item> m_items;
    int m_lastChosen = -1;
    int m_selected = -1;
    int m_hover = -1;
    int m_openMode = 1;
    uia::Rect m_openRect{};
    bool m_open = false;
    uia::Rect m_homeBounds{};
    bool m_itemChosen = false;
    MenuStyle m_style;
    BitmapFont* m_font = nullptr;
};

} // namespace vgl
