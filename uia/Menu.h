#pragma once
// Menus of the layer: the main window's menu bar and context menus.
//
// A menu is a list of items held by the layer and named by a handle; Menu
// objects wrap a handle without owning it (MenuBar hands its handle to the
// controller and the main window; NativePopupMenu destroys its own unless it
// was inserted as a sub-menu, which then belongs to its parent menu). An item
// carries a command id and a key code whose accelerator label is appended to
// its text; the controller's accelerator map is built from the same key codes.
// Before a menu shows, its items are refreshed through events 1202 and 1201;
// a choice arrives as command event 1200. Popups are drawn by the layer in a
// pop-up window of the window system and tracked with the pointer grabbed.
//
// Threads: user-interface thread.

#include <cstdint>
#include <string>
#include <vector>

namespace uia {

class UIObject;
struct Point;
struct MenuData;
using MenuHandle = MenuData*;

struct MenuItem {
    enum Kind { Command = 0, SubMenu = 1, Separator = 2 };
    Kind kind = Command;
    std::string text;
    std::int32_t id = 0;
    std::uint32_t keyCode = 0; ///< the item data
    bool disabled = false;
    bool checked = false;
    bool newColumn = false;
    MenuHandle sub = nullptr;
};

struct MenuData {
    std::vector<MenuItem> items;
    MenuData* parent = nullptr;
};

class Menu {
public:
    static constexpr std::size_t kTextLimit = 1000;
    enum ItemFlag { ItemDisabled = 1, ItemChecked = 2, ItemNewColumn = 4 };

    Menu() = default;
    explicit Menu(MenuHandle h)
        : handle(h)
    {
    }
    virtual ~Menu() = default;

    int insertItem(int position, const char* text, int commandId, int flags, std::uint32_t keyCode);
    int insertSubMenu(int position, const char* text, class NativePopupMenu& popup);
    int insertSeparator(int position);
    int itemCount() const;
    int itemId(int position) const;
    int itemKind(int position) const;
    Menu subMenu(int position) const;
    const MenuItem* item(int position) const;
    bool findCommand(int commandId, Menu& outMenu, int& outPosition) const;
    void checkItem(int position, bool checked);
    void checkCommand(int commandId, bool checked);

    /// 1202 then 1201 for each item, to the target and then the controller.
    static void updateItems(Menu menu, UIObject* target);

    /// Whether a handle names a live menu.
    static bool isMenu(MenuHandle h);
    /// Destroys a menu and its sub-menus.
    static void destroyHandle(MenuHandle h);

    MenuHandle handle = nullptr;
};

class MenuBar : public Menu {
public:
    bool create();
};

/// An item's label as shown: the text before its tab (the accelerator
/// column) without mnemonic marks ("&File" shows "File", "&&" an ampersand).
std::string menuItemLabel(const std::string& text);

class NativePopupMenu : public Menu {
public:
    ~NativePopupMenu() override;
    bool create();
    void destroy();
    /// Shows the menu at point (screen) or the pointer, tracks it and returns
    /// the chosen command id, or -1.
    int track(UIObject* target, UIObject* owner, bool sendCommand, const Point* point);
    bool firstSubmenu = false;
};

/// Raised while a popup is tracked.
int popupTrackingCount();

/// Geometry of a shown popup (for tests and input scripts): item rows from the
/// top of the popup window.
int menuItemTop(MenuHandle menu, int position);
int menuItemHeight(MenuHandle menu, int position);

} // namespace uia
