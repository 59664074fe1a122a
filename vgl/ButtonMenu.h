#pragma once
// The drop-down button: a Switch that owns a PopupMenu, opens it when pressed
// and shows the chosen item's button text as its caption.
//
// Listeners get 100101 with ButtonMenuOpening (stop at the first listener
// that handles it) before a press opens the menu, and 100001 with
// ButtonMenuChoice when an item was chosen.
//
// Record (after the Switch record): u32 2, u8 showSelection (version 2), the
// menu's record.
//
// Threads: user-interface thread only.

#include "vgl/PopupMenu.h"
#include "vgl/Switch.h"

#include <cstdint>

namespace vgl {

struct ButtonMenuOpening {
    std::int32_t code = 1000;
    void* event = nullptr;
    PopupMenu* menu = nullptr;
};

struct ButtonMenuChoice {
    std::int32_t code = MsgValueChanged;
    MenuChoice* choice = nullptr;
    std::uint32_t switchState = 0;
};

class ButtonMenu : public Switch, public ControlListener {
public:
    ButtonMenu();
    ~ButtonMenu() override;

    bool doEvent(int code, void* data) override;
    void attach(Form* form) override;
    void detach() override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;
    bool releaseWhenNotCaptured() const override { return false; }
    bool handle(int controlId, int message, void* data) override;

    /// Sets the switch state and the menu's selection; no message.
    void setSelectedItem(int index);
    using Switch::setState;
    void setState(std::uint32_t s) { setSwitchState(s); }
    void setShowSelection(bool on) { m_showSelection = on; }
    bool showSelection() const { return m_showSelection; }
    PopupMenu& menu() { return m_menu; }
    const PopupMenu& menu() const { return m_menu; }

    /// 0: the menu opens over the button; 1: below it; anything else opens nothing.
    static void setPopupPlacement(int placement);
    static int popupPlacement();

    static Control* create() { return new ButtonMenu; }

private:
    void updateCaption();

    bool m_showSelection = true;
    PopupMenu m_menu;
    bool m_listening = false;
};

} // namespace vgl
