#pragma once
// A form that shows one of several child forms ("pages") in its own area.
//
// To its outer host a FormView is an ordinary form; to its pages it is a
// host. It has no controls of its own: events, painting, update regions and
// lookups go to the current page, and the window-wide requests of the pages
// (focus, key target, capture, cursor, coordinate conversions) go up to the
// outer host with the view standing in for the page.
//
// Threads: user-interface thread only.

#include "vgl/Form.h"
#include "vgl/FormHost.h"

namespace vgl {

class FormView : public Form, public FormHost {
public:
    FormView() = default;
    ~FormView() override;

    // The form side. Both bases are event targets; either entry reaches the current page.
    bool handleEvent(int code, void* data) override { return doEvent(code, data); }
    bool doEvent(int code, void* data) override;
    bool load(int frmId) override;
    void setSize(uia::Size size) override;
    void setActive(bool active) override;
    bool isTransparent() const override;
    void setHost(FormHost* host) override;
    bool takeUpdateRegion(Region& out) override;
    void clearUpdate() override;
    void addControl(Control* control) override;
    void controlEnabledChanged(Control* control) override;
    void controlVisibilityChanged(Control* control) override;
    void setKeyTarget(Control* control, bool flag) override;
    void setCursor(Control* control, uia::Cursor cursor) override;
    void restoreCursor() override;
    void hostChanged() override;
    bool paint(uia::Picture& picture, const Region& region) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;
    Control* indexedControlAt(int x, int y, int* index) const override;
    Control* findByIndex(int index) const override;
    /// Shows the hosted page loaded from FRM `frmId`; the page shown so far
    /// is the one to return to when that page is removed.
    virtual void showForm(int frmId);

    // The host side.
    void setLinkedObject(FormHost* linked) override;
    std::uint32_t appendForm(Form* form, bool active) override;
    std::uint32_t removeForm(Form* form) override;
    void removeAllForms() override;
    void setFormActive(Form* form, bool flag) override;
    bool resizeForm(Form* form, int width, int height) override;
    void setFocus(Control* control, Form* form, bool flag) override;
    bool captureForm(Form* form) override;
    bool releaseFormCapture() override;
    void setCursor(Form* form, uia::Cursor cursor) override;
    void formChanged(Form* form) override;
    bool rectToScreen(const Form* form, uia::Rect& rect) override;
    bool rectToWindow(const Form* form, uia::Rect& rect) override;
    bool pointToScreen(const Form* form, uia::Point& point) override;
    bool pointToWindow(const Form* form, uia::Point& point) override;
    bool dispatch(int code, void* data) override;

    using Form::pointToScreen;
    using Form::pointToWindow;
    using Form::rectToScreen;
    using Form::rectToWindow;
    using FormHost::dispatchPointer;

    Form* current() const { return m_current; }
    int returnId() const { return m_returnId; }

private:
    Form* m_current = nullptr;
    int m_returnId = -1;
};

} // namespace vgl
