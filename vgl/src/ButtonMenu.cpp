// ButtonMenu: opening its menu, the choice and the caption, records.
#include "vgl/ButtonMenu.h"

#include "gp/ByteStream.h"
#include "uia/Events.h"

namespace vgl {

namespace {

// Opens a popup menu from a switch-like button and turns the choice made there into the button's
// own state, message and caption. A press in doEvent first notifies the button's listeners and
// then pops the menu up. The menu reports back through handle, which accepts the message because
// attach gave the menu the button's id and registered the button as its listener. The corner the
// menu opens from is one value shared by all buttons. detach and the destructor close the menu and
// end the listening.
int g_placement = 0;

} // namespace

void ButtonMenu::setPopupPlacement(int placement)
{
    g_placement = placement;
}

int ButtonMenu::popupPlacement()
{
    return g_placement;
}

ButtonMenu::ButtonMenu()
{
    setToggles(false);
    setSilent(true);
    m_menu.setOpenMode(0);
}

ButtonMenu::~ButtonMenu()
{
    if (m_menu.isOpen())
        m_menu.close(true);
    if (m_listening)
        m_menu.removeListener(this);
}

void ButtonMenu::updateCaption()
{
    if (!m_showSelection)
        return;
    PopupMenu* m = m_menu.selectedMenu();
    // With no selected menu reported, the root's own index is used; an index out of range leaves
    // the old caption.
    if (m == nullptr)
        m = &m_menu;
    const int i = m->selectedIndex();
    if (i >= 0 && i < m->count())
        setText(m->item(i).buttonText);
}

void ButtonMenu::setSelectedItem(int index)
{
    setSwitchState(static_cast<std::uint32_t>(index));
    m_menu.setSelectedIndex(index);
    updateCaption();
}

bool ButtonMenu::doEvent(int code, void* data)
{
    if (code == uia::EvMouseButton && data != nullptr) {
        const auto* e = static_cast<const uia::MouseEvent*>(data);
        if (e->action == 1 && (!leftButtonOnly() || e->button == 1)) {
            ButtonMenuOpening opening{uia::EvMouseButton, data, &m_menu};
            // Listeners get the menu before it pops up, and their answer does not stop it from
            // opening.
            notify(MsgPointerFinished, &opening, true);
            const uia::Rect& b = bounds();
            // 0 opens at the top left corner, 1 just below the button; other values open nothing
            // here.
            if (g_placement == 0)
                m_menu.popup(b.left, b.top, form(), true, false);
            else if (g_placement == 1)
                m_menu.popup(b.left, b.bottom, form(), true, false);
            return Switch::doEvent(code, data);
        }
        if (e->action == 2 && m_menu.isOpen())
            m_menu.capture();
        return Switch::doEvent(code, data);
    }
    if (code == uia::EvMouseMove && m_menu.isOpen()) {
        release(uia::EvMouseMove, data);
        m_menu.capture();
        m_menu.handleEvent(code, data);
        return true;
    }
    if (code == uia::EvKeyDown && data != nullptr && m_menu.isOpen()
        && (static_cast<const uia::KeyEvent*>(data)->keyCode & 0xFFFF) == 1) {
        // Esc closes the whole tree, open sub-menus included.
        PopupMenu::closeAll();
        // closeAll may have closed this menu already, so it is asked again.
        if (m_menu.isOpen())
            m_menu.close(true);
        return true;
    }
    return Switch::doEvent(code, data);
}

bool ButtonMenu::handle(int controlId, int message, void* data)
{
    if (controlId != id())
        return false;
    if (message == MsgValueChanged) {
        auto* choice = static_cast<MenuChoice*>(data);
        if (choice != nullptr && choice->index >= 0) {
            // Stored before notify, so that the message carries the new state. A negative index
            // skips this block but still releases the button below.
            setSwitchState(static_cast<std::uint32_t>(choice->index));
            ButtonMenuChoice sent{MsgValueChanged, choice, switchState()};
            notify(MsgValueChanged, &sent, false);
            updateCaption();
        }
    }
    if (message == MsgValueChanged || message == MsgPointerFinished) {
        if (mode() == Push)
            setPressed(false);
        releaseCapture();
    }
    return true;
}

void ButtonMenu::attach(Form* f)
{
    Switch::attach(f);
    m_menu.setId(id());
    // A second attach must not register the button twice.
    if (!m_listening) {
        m_menu.addListener(this);
        m_listening = true;
    }
    updateCaption();
}

void ButtonMenu::detach()
{
    if (m_menu.isOpen())
        m_menu.close(true);
    if (m_listening) {
        m_menu.removeListener(this);
        m_listening = false;
    }
    Switch::detach();
}

bool ButtonMenu::read(StreamReader& in)
{
    if (!Switch::read(in))
        return false;
    const std::uint32_t version = in.readU32();
    if (version >= 2)
        m_showSelection = in.readU8() != 0;
    return m_menu.read(in);
}

bool ButtonMenu::write(StreamReader& out) const
{
    Switch::write(out);
    out.writeU32(2);
    out.writeU8(m_showSelection ? 1 : 0);
    return m_menu.write(out);
}

} // namespace vgl
