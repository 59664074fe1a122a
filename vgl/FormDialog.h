#pragma once
// Dialogs whose whole client area shows the forms of one FormWindow.
//
// FormHostRef holds the host of a dialog (a FormWindow it creates and owns
// when none is given) and the skin its forms draw with. A FormDialog is a
// dialog of the windowing layer and a host reference; its view, a child
// window filling the client area, borrows the same FormWindow, receives the
// input, drives the FormWindow's ticks and copies its off-screen picture to
// the window when the window system asks for a paint.
//
// Threads: user-interface thread only.

#include "uia/Dialog.h"
#include "uia/Window.h"

namespace uia {
class DrawContext;
struct TimerEntry;
} // namespace uia

namespace vgl {

class FormHost;
class FormWindow;
class SkinResources;

class FormHostRef {
public:
    /// Without a host a new FormWindow is created and owned; the skin is the owner's.
    FormHostRef(FormHostRef* owner, FormHost* host, bool owned);
    virtual ~FormHostRef();
    FormHostRef(const FormHostRef&) = delete;
    FormHostRef& operator=(const FormHostRef&) = delete;

    /// The window that shows the host's forms, and the dialog around them.
    virtual uia::UIObject* window() = 0;
    virtual uia::UIObject* dialog() = 0;
    /// Replaces the host (an owned old host is deleted).
    virtual void setHost(FormHost* host, bool owned);
    virtual void setSkinResources(SkinResources* skin) { m_skin = skin; }

    FormHostRef* owner() const { return m_owner; }
    FormHost* host() const { return m_host; }
    /// The host as a FormWindow, or null when it is another kind of host.
    FormWindow* formWindow() const;
    SkinResources* skin() const { return m_skin; }
    bool ownsHost() const { return m_owned; }

private:
    FormHostRef* m_owner;
    FormHost* m_host = nullptr;
    SkinResources* m_skin = nullptr;
    bool m_owned = false;
};

/// The child window of a form dialog.
class FormDialogPeer : public uia::Window {
public:
    FormDialogPeer() = default;
    ~FormDialogPeer() override = default;
    bool doEvent(int code, void* data) override;
    /// Creates the window; unless both size and position are given it fills
    /// the parent's client area.
    bool create(const uia::WindowDescription& description);
};

class FormDialogView : public FormHostRef, public FormDialogPeer {
public:
    /// Borrows `host`; `owner` is the dialog.
    FormDialogView(FormHostRef* owner, FormHost* host);
    ~FormDialogView() override;

    uia::UIObject* window() override { return static_cast<FormDialogPeer*>(this); }
    uia::UIObject* dialog() override { return static_cast<FormDialogPeer*>(this); }
    bool doEvent(int code, void* data) override;
    /// Opens the view in its dialog, sized to the forms unless a size is given.
    bool open(const uia::WindowDescription& description);

private:
    uia::TimerEntry* m_timer = nullptr;
};

class FormDialog : public uia::Dialog, public FormHostRef {
public:
    /// `formWindow` null: the dialog creates and owns one.
    FormDialog(FormHostRef* owner, FormWindow* formWindow, bool owned);
    ~FormDialog() override;

    uia::UIObject* window() override { return this; }
    uia::UIObject* dialog() override { return this; }
    void setHost(FormHost* host, bool owned) override;
    void setSkinResources(SkinResources* skin) override;
    bool doEvent(int code, void* data) override;

    /// Opens the dialog (sized to its forms when the description gives no
    /// size); modal: returns the dialog's result once it has closed,
    /// modeless: the result so far (-1); -1 when it could not be opened.
    int show(const uia::WindowDescription& description, bool modal);
    /// Opens the dialog modal with a title bar, as a child of the window
    /// `over` when one is given; returns as show() does.
    int showModal(const char* title, uia::UIObject* over);

    FormDialogView& view() { return m_view; }

private:
    FormDialogView m_view;
    bool m_sizeToContent = false;
};

} // namespace vgl
