#pragma once
// Dialogs of the windowing layer.
//
// A Dialog object is opened modal (openDialog returns when it has closed) or
// modeless (it returns at once and the controller's loop serves the dialog).
// The box is a window of the window system sized from an in-memory template
// built from the WindowDescription (dialog units from the dialog font's base
// units), centred on the screen unless a position is given. The GUI library's
// form dialogs derive from Dialog and fill the box with their own controls.
//
// Threads: user-interface thread.

#include "uia/Window.h"

#include <cstdint>
#include <string>

namespace uia {

/// windowFlags of a dialog's description.
enum DialogWindowFlag : std::uint32_t {
    DialogResizable = 0x02,
    DialogPopup = 0x08,
    DialogSystemMenu = 0x10,
    DialogFixedFrame = 0x80,
};

/// The in-memory dialog template.
struct DialogTemplate {
    static constexpr std::uint32_t kCentre = 0x800, kPopup = 0x80000000u, kCaption = 0x00C00000u,
                                   kThickFrame = 0x40000, kModalFrame = 0x80, kSystemMenu = 0x80000;
    std::uint32_t style = 0;
    std::uint32_t exStyle = 0;
    int itemCount = 0;
    int x = 0, y = 0, cx = 100, cy = 100;
    std::u16string title;
    /// Builds the template from a description with the given base units.
    static DialogTemplate build(const WindowDescription& description, int baseX, int baseY);
};

class Dialog : public Window {
public:
    Dialog() = default;
    ~Dialog() override;
    bool doEvent(int code, void* data) override;

    std::uint32_t allowed = 3; ///< bit 0 may close, bit 1 may cancel
    int mode = 0; ///< 1 modal, 2 modeless
    int result = -1;
};

/// The dialog peer.
class DialogWindow : public NativeWindow {
public:
    explicit DialogWindow(UIObject& o)
        : NativeWindow(o)
    {
    }
    DrawContext* getDC() override { return nullptr; }
    void releaseDC(DrawContext*) override { }
    void show(bool) override { }
    void maximize() override { }
    void minimize() override { }
    void restore() override { }
    bool isMaximized() const override { return false; }
    bool isMinimized() const override { return false; }
    bool isNormal() const override { return true; }
    void bringToTop() override;
    void destroy() override;
    void getRestoredRect(Rect& rect, bool) const override { rect = Rect{}; }
    void setRestoredRect(const Rect&, bool) override { }
    void handleSystemEvent(const oslayer::ui::WsEvent& event) override;

    bool open(int flags, WindowDescription& description);
    /// Ends a modal dialog (its loop returns) or destroys a modeless one.
    void close(int result);
    bool isModeless() const { return m_mode == 2; }
    const DialogTemplate& dialogTemplate() const { return m_template; }

protected:
    void windowGone() override;

private:
    void askToClose(int queryCode);
    int m_mode = 0;
    bool m_ended = false;
    DialogTemplate m_template;
};

} // namespace uia
