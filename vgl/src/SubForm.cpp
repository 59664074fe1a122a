// SubForm: an embedded form shown by a control that is also its host.
#include "vgl/SubForm.h"

#include "gp/ByteStream.h"
#include "uia/DragDrop.h"
#include "uia/Picture.h"
#include "vgl/Form.h"

namespace vgl {

// Shows a whole form inside a control. Events, painting and hit tests go down to the inner form in
// its own coordinates, and its requests come back up to the outer form with the control's top left
// corner added. The inner form is built by the first attach to an outer form that has a skin;
// until then m_form is null, which the methods have to allow for. Choosing another resource
// deletes it and attaches again.
SubForm::SubForm()
{
    setTransparent(false);
}

SubForm::~SubForm()
{
    // The member is cleared before the delete, so calls that come back to this host during the
    // form's destruction find no form.
    Form* f = m_form;
    m_form = nullptr;
    m_count = 0;
    delete f;
}

// An empty class name gives null and an unknown one a plain Form. attach replaces the null with a
// plain Form too, so it ends up with a form either way.
Form* SubForm::createForm()
{
    if (m_formClassName.empty())
        return nullptr;
    Form* f = createFormByName(m_formClassName);
    return f != nullptr ? f : new Form;
}

void SubForm::attach(Form* outer)
{
    Control::attach(outer);
    setLinkedObject(outer != nullptr ? outer->host() : nullptr);
    if (outer == nullptr || outer->skin() == nullptr)
        return;
    // Runs once per inner form: a form kept through a detach is reused and its resource is not
    // appended again.
    if (m_form == nullptr) {
        m_form = createForm();
        if (m_form == nullptr)
            m_form = new Form;
        m_form->setSkinResources(outer->skin());
        const uia::Rect b = bounds();
        if (m_formResourceId != 0) {
            appendFormResource(m_form, static_cast<int>(m_formResourceId), true);
            // A resizable form takes the control's size; otherwise the control takes the form's,
            // so left 10 and a form 200 wide give right 210. The base setBounds is called directly
            // because the override would push the size back into the form.
            if (m_form->isResizable())
                m_form->setSize(uia::Size{b.width(), b.height()});
            else
                Control::setBounds(
                    uia::Rect{b.left, b.top, b.left + m_form->width(), b.top + m_form->height()});
        } else {
            m_form->setSize(uia::Size{b.width(), b.height()});
            appendForm(m_form, true);
        }
    }
    m_form->loadBackground();
    outer->invalidateAll();
    addTimer(0, 0);
}

// Keeps the inner form and just unloads its skin, so a later attach finds m_form set and skips the
// creation.
void SubForm::detach()
{
    removeTimer(0);
    if (m_form != nullptr)
        m_form->unloadSkin();
    Control::detach();
}

void SubForm::setFormResource(std::uint32_t id)
{
    if (id == m_formResourceId)
        return;
    m_formResourceId = id;
    if (m_form == nullptr)
        return;
    m_count = 0;
    // None of these may be left pointing at the form that is about to be freed.
    m_captureForm = m_hoverForm = m_cursorForm = nullptr;
    delete m_form;
    m_form = nullptr;
    if (Form* outer = form()) {
        removeTimer(0);
        attach(outer);
    }
}

void SubForm::hostChanged()
{
    setLinkedObject(form() != nullptr ? form()->host() : nullptr);
    if (m_form != nullptr)
        m_form->hostChanged();
}

bool SubForm::doEvent(int code, void* data)
{
    if (m_form == nullptr)
        return Control::doEvent(code, data);
    const uia::Rect b = bounds();
    if (code >= 1000 && code <= 1099) {
        if (data == nullptr)
            return false;
        auto* mouse = static_cast<uia::MouseEvent*>(data);
        // The record is shifted in place and put back afterwards, because the caller goes on using
        // it. With the control at left 40, x 55 reaches the inner form as 15 and is 55 again on
        // return.
        const int x = mouse->x, y = mouse->y;
        mouse->x -= b.left;
        mouse->y -= b.top;
        const bool handled = m_form->handleEvent(code, data);
        mouse->x = x;
        mouse->y = y;
        return handled;
    }
    if (code == uia::EvDragOver) {
        if (data == nullptr)
            return false;
        auto* drag = static_cast<uia::DragInfo*>(data);
        const int x = drag->x, y = drag->y;
        drag->x -= b.left;
        drag->y -= b.top;
        const bool handled = m_form->handleEvent(code, data);
        drag->x = x;
        drag->y = y;
        return handled;
    }
    if (code == uia::EvDrop)
        return false;
    // The inner form hears of the loss first, then the control gives up its own capture; the inner
    // form's answer is ignored.
    if (code == EvCaptureCancelled) {
        m_form->handleEvent(code, data);
        Control::releaseCapture();
        return true;
    }
    return m_form->handleEvent(code, data);
}

void SubForm::setBounds(const uia::Rect& rect)
{
    // The comparison has to come before Control::setBounds stores the new rectangle. A mere move
    // counts as a difference too.
    const uia::Rect& b = bounds();
    const bool differs
        = rect.left != b.left || rect.top != b.top || rect.right != b.right || rect.bottom != b.bottom;
    if (differs && m_form != nullptr) {
        m_form->markAllDirty();
        m_form->setSize(uia::Size{rect.width(), rect.height()});
        m_form->invalidateAll();
    }
    Control::setBounds(rect);
}

bool SubForm::isTransparent() const
{
    return m_form == nullptr || m_form->isTransparent();
}

bool SubForm::opaqueRegion(Region& out) const
{
    const uia::Rect& b = bounds();
    if (isTransparent()) {
        // A transparent form may still have opaque parts; they come in its own coordinates and are
        // moved to the control's place.
        if (m_form == nullptr || !m_form->opaqueRegion(out))
            return false;
        out.offset(b.left, b.top);
        return true;
    }
    if (b.isEmpty())
        out.setEmpty();
    else
        out.setRect(RegionRect{b.left, b.top, b.right, b.bottom});
    return true;
}

bool SubForm::dirtyRegion(Region& out, std::uint32_t flags) const
{
    Region inner;
    const bool any = m_form != nullptr && m_form->takeUpdateRegion(inner);
    inner.offset(bounds().left, bounds().top);
    if (Control::dirtyRegion(out, flags)) {
        Region united;
        Region::unite(united, out, inner);
        out.takeFrom(united);
        return true;
    }
    out.takeFrom(inner);
    return any && !out.isEmpty();
}

void SubForm::clearDirty()
{
    Control::clearDirty();
    if (m_form != nullptr)
        m_form->clearUpdate();
}

bool SubForm::paintRegion(uia::Picture& picture, const Region& region)
{
    bool painted = false;
    if (m_form != nullptr) {
        uia::PictureStateSaver saver(picture);
        const uia::Rect b = bounds();
        // The origin moves to the control's corner and the region the opposite way: at corner (30,
        // 20) a region starting at (35, 20) becomes one starting at (5, 0).
        picture.setOrigin(picture.originX() + b.left, picture.originY() + b.top);
        Region shifted;
        region.copyTo(shifted);
        shifted.offset(-b.left, -b.top);
        painted = m_form->paint(picture, shifted);
    }
    // The base call stands on the left of the test so that it runs even when the inner form has
    // painted.
    return Control::paintRegion(picture, region) || painted;
}

bool SubForm::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    if (in.readU32() != 1)
        return false;
    m_formClassName = in.readString();
    // Stored directly rather than through setFormResource, so reading builds no form; attach does
    // that later.
    m_formResourceId = in.readU32();
    return in.ok();
}

bool SubForm::write(StreamReader& out) const
{
    Control::write(out);
    out.writeU32(1);
    out.writeString(m_formClassName);
    out.writeU32(m_formResourceId);
    return out.ok();
}

void SubForm::controlEnabledChanged(Control* control)
{
    if (form() != nullptr)
        form()->controlEnabledChanged(control);
}

void SubForm::controlVisibilityChanged(Control* control)
{
    if (form() != nullptr)
        form()->controlVisibilityChanged(control);
}

void SubForm::setFocus(Control* control, Form* /*inner*/, bool flag)
{
    if (form() != nullptr)
        form()->setFocusControl(control, flag);
}

void SubForm::setKeyTarget(Control* control, bool flag)
{
    if (form() != nullptr)
        form()->setKeyTarget(control, flag);
}

void SubForm::formInvalidated()
{
    if (form() != nullptr)
        form()->invalidateAll();
}

bool SubForm::captureForm(Form* f)
{
    if (FormHost::captureForm(f))
        Control::capture();
    return true;
}

bool SubForm::releaseFormCapture()
{
    if (FormHost::releaseFormCapture())
        Control::releaseCapture();
    return true;
}

void SubForm::setCursor(Form* f, uia::Cursor cursor)
{
    FormHost::setCursor(f, cursor);
    applyCursor(cursor);
}

void SubForm::restoreCursor()
{
    Control::restoreCursor();
    FormHost::restoreCursor();
}

bool SubForm::rectToHost(const Form* /*f*/, uia::Rect& rect) const
{
    const uia::Rect& b = bounds();
    rect = uia::Rect{rect.left + b.left, rect.top + b.top, rect.right + b.left, rect.bottom + b.top};
    return true;
}

bool SubForm::pointToHost(const Form* /*f*/, uia::Point& point) const
{
    point.x += bounds().left;
    point.y += bounds().top;
    return true;
}

bool SubForm::pointToForm(const Form* /*f*/, uia::Point& point) const
{
    point.x -= bounds().left;
    point.y -= bounds().top;
    return true;
}

// Goes in two steps, into the outer form's coordinates and from there to the screen. Without an
// outer form the rectangle stays as it was; if the second step fails it has already been shifted.
bool SubForm::rectToScreen(const Form* f, uia::Rect& rect)
{
    return form() != nullptr && rectToHost(f, rect) && form()->rectToScreen(rect);
}

bool SubForm::rectToWindow(const Form* f, uia::Rect& rect)
{
    return form() != nullptr && rectToHost(f, rect) && form()->rectToWindow(rect);
}

bool SubForm::pointToScreen(const Form* f, uia::Point& point)
{
    return form() != nullptr && pointToHost(f, point) && form()->pointToScreen(point);
}

bool SubForm::pointToWindow(const Form* f, uia::Point& point)
{
    return form() != nullptr && pointToHost(f, point) && form()->pointToWindow(point);
}

Control* SubForm::indexedControlAt(int x, int y, int* index) const
{
    return m_form != nullptr ? m_form->indexedControlAt(x - bounds().left, y - bounds().top, index) : nullptr;
}

Control* SubForm::findByIndex(int index) const
{
    return m_form != nullptr ? m_form->findByIndex(index) : nullptr;
}

} // namespace vgl
