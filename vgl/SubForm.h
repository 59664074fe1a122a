#pragma once
// A control that shows a whole form inside another form, and is that form's
// host: it paints the embedded form at its own position, passes events with
// translated coordinates and hands capture, focus, keyboard and cursor
// requests on to the outer form.
//
// Record (after the control record): u32 1, form class name (u32 length +
// bytes), u32 FRM id (0: an empty form sized to the control).

#include "vgl/Control.h"
#include "vgl/FormHost.h"

#include <string>

namespace vgl {

class SubForm : public Control, public FormHost {
public:
    SubForm();
    ~SubForm() override;

    // Control side.
    bool doEvent(int code, void* data) override;
    void setBounds(const uia::Rect& rect) override;
    bool isTransparent() const override;
    bool opaqueRegion(Region& out) const override;
    bool dirtyRegion(Region& out, std::uint32_t flags) const override;
    void clearDirty() override;
    void attach(Form* form) override;
    void detach() override;
    void hostChanged() override;
    bool paintRegion(uia::Picture& picture, const Region& region) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;
    FormHost* hostPart() const override { return const_cast<SubForm*>(this); }
    virtual void applyCursor(uia::Cursor cursor) { Control::setCursor(cursor); }
    /// The embedded form of the class name; null for an empty name.
    virtual Form* createForm();

    // Host side.
    bool dispatch(int code, void* data) override { return doEvent(code, data); }
    void controlEnabledChanged(Control* control) override;
    void controlVisibilityChanged(Control* control) override;
    void setFocus(Control* control, Form* form, bool flag) override;
    void setKeyTarget(Control* control, bool flag) override;
    void formInvalidated() override;
    bool captureForm(Form* form) override;
    bool releaseFormCapture() override;
    void setCursor(Form* form, uia::Cursor cursor) override;
    void restoreCursor() override;
    bool rectToHost(const Form* form, uia::Rect& rect) const override;
    bool pointToHost(const Form* form, uia::Point& point) const override;
    bool pointToForm(const Form* form, uia::Point& point) const override;
    bool rectToScreen(const Form* form, uia::Rect& rect) override;
    bool rectToWindow(const Form* form, uia::Rect& rect) override;
    bool pointToScreen(const Form* form, uia::Point& point) override;
    bool pointToWindow(const Form* form, uia::Point& point) override;
    Control* indexedControlAt(int x, int y, int* index) const override;
    Control* findByIndex(int index) const override;

    void setFormResource(std::uint32_t id);
    void setFormClassName(std::string name) { m_formClassName = std::move(name); }
    Form* embeddedForm() const { return m_form; }
    std::uint32_t formResourceId() const { return m_formResourceId; }

    static Control* create() { return new SubForm; }

private:
    std::uint32_t m_formResourceId = 0;
    Form* m_form = nullptr;
    std::string m_formClassName;
};

} // namespace vgl
