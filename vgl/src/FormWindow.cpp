// The form window: stacked forms, focus and key target, overlay, double-buffered repaint.
#include "gp/ByteStream.h"
#include "uia/DragDrop.h"
#include "uia/DrawContext.h"
#include "vgl/Control.h"
#include "vgl/FormDialog.h"
#include "vgl/FormHost.h"
#include "vgl/src/RegionRects.h"

#include <algorithm>

namespace vgl {

namespace {

// Stacks the active forms from top to bottom, routes events to the overlay, the key target and the
// forms in that order, and repaints changed areas into one picture that paintTo copies to the
// screen. A size change enters through formResized, which restacks the forms and resizes the
// picture; tick then runs the timers and the incremental repaint. m_reentry, m_batch and
// m_inLayout are shared guards that stop painting and layout from running inside themselves. Focus
// and key target are separate pointers, but dropping the focus drops the key target too.
int rectCount(const Region& region)
{
    int n = 0;
    forEachRect(region, [&](const uia::Rect&) { ++n; });
    return n;
}

} // namespace

FormWindow::FormWindow()
{
    m_overlay.setHost(this);
}

FormWindow::~FormWindow()
{
    // The overlay and the forms are taken down while the overlay still has its host; the host link
    // is cut last.
    hideOverlay();
    removeAllForms();
    m_overlay.setHost(nullptr);
}

bool FormWindow::doEvent(int code, void* data)
{
    if (m_overlay.isActive()) {
        // The overlay can consume codes 1000 to 1199. Other codes go on to the forms even while it
        // is shown.
        if (code >= 1000 && code <= 1199 && m_overlay.handleEvent(code, data))
            return true;
        // There is no return here, so the forms hear of the lost capture as well.
        if (code == uia::EvCaptureLost)
            m_overlay.handleEvent(EvCaptureCancelled, nullptr);
    }
    // The key target is asked before the forms, but just for codes 1100 to 1199.
    if (m_keyTarget != nullptr && code >= 1100 && code <= 1199 && m_keyTarget->handleEvent(code, data))
        return true;
    if (code < 1000000 || code > 1000999) {
        const bool handled = dispatch(code, data);
        // A button event other than a release (action 2) that nobody handled takes the keyboard
        // away from the key target.
        if (!handled && m_keyTarget != nullptr && code == uia::EvMouseButton && data != nullptr
            && static_cast<const uia::MouseEvent*>(data)->action != 2) {
            Control* target = m_keyTarget;
            // Cleared before the call, so a handler that sets a new target is not overwritten
            // afterwards.
            m_keyTarget = nullptr;
            target->handleEvent(EvKeyboardTaken, nullptr);
        }
        return handled;
    }
    if (code == uia::EvCaptureLost) {
        dispatch(EvCaptureCancelled, nullptr);
        return true;
    }
    if (code == uia::EvFocusLost) {
        // Losing the window focus ends keyboard input, but m_focusControl stays as it is.
        if (m_keyTarget != nullptr) {
            Control* target = m_keyTarget;
            m_keyTarget = nullptr;
            target->handleEvent(EvKeyboardTaken, nullptr);
        }
        return true;
    }
    // Remaining window codes reach a form when there is exactly one. Its answer is ignored and the
    // event counts as unhandled.
    if (m_count == 1)
        m_entries[0].form->handleEvent(code, data);
    return false;
}

void FormWindow::dropKeyTarget()
{
    if (m_keyTarget == nullptr)
        return;
    Control* target = m_keyTarget;
    m_keyTarget = nullptr;
    target->deactivate();
}

void FormWindow::dropFocus()
{
    // The fields are cleared before setFocused(false), so code called from there already finds no
    // focused control.
    Control* old = m_focusControl;
    m_focusControl = nullptr;
    m_focusForm = nullptr;
    if (old != nullptr)
        old->setFocused(false);
    dropKeyTarget();
}

void FormWindow::setFocus(Control* control, Form* form, bool flag)
{
    // With flag false the current focus is dropped, whichever control was passed.
    if (!flag) {
        dropFocus();
        return;
    }
    if (control == nullptr)
        return;
    // Focusing the same control again skips dropFocus and so keeps the key target.
    if (control != m_focusControl) {
        dropFocus();
        m_focusControl = control;
        m_focusForm = form;
    }
    control->setFocused(true);
}

void FormWindow::controlEnabledChanged(Control* control)
{
    // Being either disabled or hidden is enough to lose the focus.
    if (control == m_focusControl && !(control->isEnabled() && control->isVisible()))
        dropFocus();
}

void FormWindow::controlVisibilityChanged(Control* control)
{
    controlEnabledChanged(control);
}

void FormWindow::setKeyTarget(Control* control, bool flag)
{
    // With flag false the target is cleared whoever held it, and deactivate is not called, unlike
    // in dropKeyTarget.
    m_keyTarget = flag ? control : nullptr;
}

std::uint32_t FormWindow::removeForm(Form* form)
{
    // The focus goes first, so m_focusForm does not outlast the form's place in the host.
    if (form != nullptr && form == m_focusForm)
        dropFocus();
    return FormHost::removeForm(form);
}

void FormWindow::relayout(Form* form)
{
    std::uint32_t start = 0;
    if (form != nullptr) {
        start = findForm(form);
        // findForm answers m_count for an unknown form; everything is then restacked from the top.
        if (start == m_count)
            start = 0;
    }
    int y = 0;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        Entry& e = m_entries[i];
        if (!e.form->isActive())
            continue;
        // Forms above the start keep their place but still add their height. With heights 100, 50
        // and 30, a call for the second form leaves the first at 0 and puts the others at 100 and
        // 150.
        if (i >= start) {
            const int w = e.rect.width(), h = e.rect.height();
            e.rect = uia::Rect{0, y, w, y + h};
            e.form->markAllDirty();
        }
        y += e.rect.height();
    }
}

uia::Size FormWindow::contentSize() const
{
    uia::Size size;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        if (!m_entries[i].form->isActive())
            continue;
        size.width = std::max(size.width, m_entries[i].rect.right);
        size.height = std::max(size.height, m_entries[i].rect.bottom);
    }
    return size;
}

void FormWindow::formResized(Form* form)
{
    // Forms that report a new size during the layout would start it again; such calls are dropped.
    if (m_inLayout)
        return;
    m_inLayout = true;
    {
        // repaint refuses to run while m_batch is above zero, so nothing is painted while the
        // rects and the picture size disagree.
        HostBatch batch(m_batch);
        relayout(form);
        if (m_focusForm != nullptr && !m_focusForm->isActive())
            dropFocus();
        const uia::Size size = contentSize();
        // With no active form the size is 0 by 0, and the picture is left as it was.
        if (size.width > 0 && size.height > 0)
            m_picture.resize(size.width, size.height, !m_keepPicture);
    }
    m_inLayout = false;
}

void FormWindow::tick(void* data)
{
    if (m_reentry > 0)
        return;
    // Overlay and form timers run before the repaint, so what they change is painted in the same
    // tick.
    if (m_overlay.isActive())
        m_overlay.handleEvent(uia::EvTimer, data);
    FormHost::tick(data);
    repaint(m_picture, true);
}

bool FormWindow::repaint(uia::Picture& picture, bool incremental)
{
    if (m_reentry > 0 || m_batch > 0)
        return false;
    ++m_reentry;
    Region overlayArea;
    // The overlay's changed area is in window coordinates. The forms beneath must be repainted
    // there before the overlay is drawn again.
    m_overlay.takeUpdateRegion(overlayArea);
    Region total;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        Form* form = m_entries[i].form;
        if (!form->isActive())
            continue;
        const uia::Rect at = m_entries[i].rect;
        Region area;
        if (incremental) {
            form->takeUpdateRegion(area);
            Region shifted;
            overlayArea.copyTo(shifted);
            // Moves the overlay area into the form's coordinates: y 120 over a form at top 100
            // becomes y 20.
            shifted.offset(-at.left, -at.top);
            Region united;
            Region::unite(united, area, shifted);
            Region::intersect(area, united, Region(0, 0, form->width(), form->height()));
            // Above m_maxRects one bounding rectangle replaces the many small ones, which paints
            // more pixels in fewer pieces.
            if (rectCount(area) > m_maxRects) {
                const RegionRect b = area.bounds();
                area.setRect(b);
            }
        } else {
            // A full repaint covers the pending changes, so they are discarded.
            form->clearUpdate();
            if (form->width() > 0 && form->height() > 0)
                area.setRect(RegionRect{0, 0, form->width(), form->height()});
        }
        if (area.isEmpty())
            continue;
        uia::PictureStateSaver saver(picture);
        // The form paints in its own coordinates; the saver puts origin and clip back at the end
        // of the pass.
        picture.setOrigin(picture.originX() + at.left, picture.originY() + at.top);
        picture.resetClip();
        form->paint(picture, area);
        forEachRect(area, [&](const uia::Rect& r) {
            invalidate(uia::Rect{r.left + at.left, r.top + at.top, r.right + at.left, r.bottom + at.top});
        });
        area.offset(at.left, at.top);
        Region united;
        Region::unite(united, total, area);
        total.takeFrom(united);
    }
    // The overlay comes last, over what the forms have just repainted.
    if (m_overlay.isActive() && !total.isEmpty()) {
        uia::PictureStateSaver saver(picture);
        m_overlay.paint(picture, total);
        forEachRect(total, [&](const uia::Rect& r) { invalidate(r); });
    }
    --m_reentry;
    return true;
}

std::vector<uia::Rect> FormWindow::takeInvalidated()
{
    std::vector<uia::Rect> out;
    // The swap empties the member list, so a rectangle is handed out once.
    out.swap(m_invalidated);
    return out;
}

bool FormWindow::rectToScreen(const Form* form, uia::Rect& rect)
{
    // The overlay's coordinates are already those of the window, so it needs no form offset.
    if (form != &m_overlay && !rectToHost(form, rect))
        return false;
    if (const uia::UIObject* w = ownerWindow())
        w->rectToScreen(rect);
    return true;
}

bool FormWindow::rectToWindow(const Form* form, uia::Rect& rect)
{
    return form == &m_overlay || rectToHost(form, rect);
}

bool FormWindow::pointToScreen(const Form* form, uia::Point& point)
{
    if (form != &m_overlay && !pointToHost(form, point))
        return false;
    if (const uia::UIObject* w = ownerWindow())
        w->clientToScreen(point);
    return true;
}

SkinResources* FormWindow::skinResources() const
{
    if (m_owner != nullptr && m_owner->skin() != nullptr)
        return m_owner->skin();
    return FormHost::skinResources();
}

bool FormWindow::captureForm(Form* form)
{
    if (!FormHost::captureForm(form))
        return false;
    if (uia::UIObject* window = ownerWindow())
        window->setCapture();
    return true;
}

bool FormWindow::releaseFormCapture()
{
    if (!FormHost::releaseFormCapture())
        return false;
    // A drag and drop that the control started keeps the pointer until its drop.
    if (uia::UIObject* window = ownerWindow(); window && !uia::DragDrop::active())
        window->releaseCapture();
    return true;
}

uia::UIObject* FormWindow::ownerWindow() const
{
    return m_owner != nullptr ? m_owner->window() : nullptr;
}

void FormWindow::paintHook(uia::DrawContext& /*dc*/) { }

void FormWindow::paintTo(uia::DrawContext& dc)
{
    // Raising the guard keeps tick and repaint from changing the picture while it is being drawn.
    ++m_reentry;
    dc.drawPicture(m_picture);
    paintHook(dc);
    --m_reentry;
}

bool FormWindow::pointToWindow(const Form* form, uia::Point& point)
{
    return form == &m_overlay || pointToHost(form, point);
}

void FormWindow::showOverlay(Control* control)
{
    hideOverlay();
    if (control == nullptr)
        return;
    m_overlay.setSkinResources(skinResources());
    m_overlay.setSize(contentSize());
    m_overlay.setHost(this);
    if (!m_overlay.isReady())
        m_overlay.loadBackground();
    m_overlay.setActive(true);
    m_overlay.addControl(control);
    // hideOverlay removes the control by this id, so no pointer to it has to stay valid.
    m_overlayControlId = control->id();
}

void FormWindow::hideOverlay()
{
    if (!m_overlay.isActive())
        return;
    m_overlay.removeControl(m_overlayControlId);
    m_overlay.setActive(false);
}

} // namespace vgl
