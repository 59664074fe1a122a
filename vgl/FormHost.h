#pragma once
// The surface on which forms appear, and the form window.
//
// FormHost keeps up to 64 forms, each at a rectangle in host coordinates,
// passes events to them, converts coordinates and arbitrates the window-wide
// roles (form capture, control focus, keyboard target, cursor). A 65th form is
// refused. FormWindow double-buffers all its forms in one off-screen picture,
// stacks its active forms vertically, repaints on every tick only what the
// forms report as dirty and carries an overlay form for one popup control.
//
// Threads: user-interface thread only.

#include "gp/Region.h"
#include "uia/DrawContext.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "uia/Window.h"
#include "vgl/Form.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vgl {

class Control;
class FormHostRef;
class SkinResources;

class FormHost : public uia::EventTarget {
public:
    static constexpr std::uint32_t kMaxForms = 64;

    FormHost() = default;
    ~FormHost() override;
    FormHost(const FormHost&) = delete;
    FormHost& operator=(const FormHost&) = delete;

    virtual void setLinkedObject(FormHost* linked) { m_linked = linked; }
    bool doEvent(int code, void* data) override { return dispatch(code, data); }
    /// Hosts `form` at the rectangle; the new count (unchanged when the host is full).
    virtual std::uint32_t addForm(Form* form, int left, int top, int right, int bottom, bool active);
    /// Hosts `form` below the active forms at its own size.
    virtual std::uint32_t appendForm(Form* form, bool active);
    virtual std::uint32_t addFormResource(
        Form* form, int frmId, int left, int top, int right, int bottom, bool active);
    virtual std::uint32_t appendFormResource(Form* form, int frmId, bool active);
    virtual std::uint32_t removeForm(Form* form);
    virtual void removeAllForms();
    virtual void formResized(Form* form) { relayout(form); }
    virtual void setFormActive(Form* form, bool flag);
    virtual void switchForms(Form* off, Form* on);
    virtual bool resizeForm(Form* form, int width, int height);
    virtual void controlEnabledChanged(Control* control) = 0;
    virtual void controlVisibilityChanged(Control* control) = 0;
    virtual void setFocus(Control* control, Form* form, bool flag) = 0;
    virtual void setKeyTarget(Control* control, bool flag) = 0;
    virtual void formInvalidated() { }
    virtual bool captureForm(Form* form);
    virtual bool releaseFormCapture();
    virtual void setCursor(Form* form, uia::Cursor cursor);
    virtual void restoreCursor() { m_cursorForm = nullptr; }
    virtual void dropKeyTarget();
    virtual void formChanged(Form* form);
    virtual void relayout(Form* form);
    virtual void tick(void* data);
    virtual bool rectToHost(const Form* form, uia::Rect& rect) const;
    virtual bool pointToHost(const Form* form, uia::Point& point) const;
    virtual bool pointToForm(const Form* form, uia::Point& point) const;
    virtual bool rectToScreen(const Form* form, uia::Rect& rect) = 0;
    virtual bool rectToWindow(const Form* form, uia::Rect& rect) = 0;
    virtual bool pointToScreen(const Form* form, uia::Point& point) = 0;
    virtual bool pointToWindow(const Form* form, uia::Point& point) = 0;
    /// The skin given to forms added without one.
    virtual SkinResources* skinResources() const;
    virtual Control* indexedControlAt(int x, int y, int* index) const;
    virtual Control* findByIndex(int index) const;
    virtual bool dispatch(int code, void* data);
    virtual bool dispatchPointer(int code, void* data);

    std::uint32_t findForm(const Form* form) const;
    Form* formAt(std::uint32_t i) const { return m_entries[i].form; }
    uia::Rect formRect(std::uint32_t i) const { return m_entries[i].rect; }
    std::uint32_t count() const { return m_count; }
    void setOwnsForms(bool owns) { m_ownsForms = owns; }
    void setSkin(SkinResources* skin) { m_skin = skin; }
    Form* captureFormOf() const { return m_captureForm; }
    Form* hoverForm() const { return m_hoverForm; }
    Form* cursorForm() const { return m_cursorForm; }

protected:
    struct Entry {
        Form* form = nullptr;
        uia::Rect rect;
    };
    /// Entry of the first active form whose rectangle holds the point, or -1.
    int entryAt(int x, int y) const;

    FormHost* m_linked = nullptr;
    std::array<Entry, kMaxForms> m_entries{};
    std::uint32_t m_count = 0;
    bool m_ownsForms = false;
    int m_reentry = 0;
    int m_batch = 0;
    Form* m_captureForm = nullptr;
    Form* m_hoverForm = nullptr;
    Form* m_cursorForm = nullptr;
    SkinResources* m_skin = nullptr;
};

/// Enters a batch of layout changes for its lifetime.
class HostBatch {
public:
    explicit HostBatch(int& batch)
        : m_batch(batch)
    {
        ++m_batch;
    }
    ~HostBatch() { --m_batch; }
    HostBatch(const HostBatch&) = delete;
    HostBatch& operator=(const HostBatch&) = delete;

private:
    int& m_batch;
};

class FormWindow : public FormHost {
public:
    FormWindow();
    ~FormWindow() override;

    bool doEvent(int code, void* data) override;
    void controlEnabledChanged(Control* control) override;
    void controlVisibilityChanged(Control* control) override;
    void setFocus(Control* control, Form* form, bool flag) override;
    void setKeyTarget(Control* control, bool flag) override;
    void dropKeyTarget() override;
    void formResized(Form* form) override;
    void relayout(Form* form) override;
    void tick(void* data) override;
    std::uint32_t removeForm(Form* form) override;
    /// A form's capture grabs the pointer for the window: a drag ends where
    /// the button is released, inside the window or not.
    bool captureForm(Form* form) override;
    bool releaseFormCapture() override;
    bool rectToScreen(const Form* form, uia::Rect& rect) override;
    bool rectToWindow(const Form* form, uia::Rect& rect) override;
    bool pointToScreen(const Form* form, uia::Point& point) override;
    bool pointToWindow(const Form* form, uia::Point& point) override;
    /// The owner's skin, else the one given with setSkin.
    SkinResources* skinResources() const override;

    /// Runs after the picture was copied to the window in a paint.
    virtual void paintHook(uia::DrawContext& dc);
    virtual void showOverlay(Control* control);
    virtual void hideOverlay();

    /// Paints what the forms report as dirty (incremental) or everything
    /// into `picture`; false while a tick, a repaint or a batch is running.
    bool repaint(uia::Picture& picture, bool incremental);
    uia::Size contentSize() const;
    /// Copies the picture to the window of a paint, then runs paintHook;
    /// ticks and repaints wait while it runs.
    void paintTo(uia::DrawContext& dc);
    /// The reference that shows this window (a dialog's view), and its window.
    void setOwner(FormHostRef* owner) { m_owner = owner; }
    FormHostRef* owner() const { return m_owner; }
    uia::UIObject* ownerWindow() const;
    uia::Picture& picture() { return m_picture; }
    /// The rectangles invalidated by the last repaints (host coordinates); taken by the window's paint.
    std::vector<uia::Rect> takeInvalidated();
    void setMaxRects(int maxRects) { m_maxRects = maxRects; }
    Control* focusControl() const { return m_focusControl; }
    Form* focusForm() const { return m_focusForm; }
    Control* keyTarget() const { return m_keyTarget; }
    Form& overlay() { return m_overlay; }

private:
    void dropFocus();
    void invalidate(const uia::Rect& rect) { m_invalidated.push_back(rect); }

    FormHostRef* m_owner = nullptr;
    bool m_resizeEnabled = true;
    bool m_keepPicture = false;
    int m_maxRects = 50;
    uia::Picture m_picture;
    bool m_inLayout = false;
    Form* m_focusForm = nullptr;
    Control* m_focusControl = nullptr;
    Control* m_keyTarget = nullptr;
    Form m_overlay;
    int m_overlayControlId = 0;
    std::vector<uia::Rect> m_invalidated;
};

} // namespace vgl
