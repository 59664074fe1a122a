// Form views: a form whose area shows one of its hosted pages.
#include "vgl/FormView.h"

#include "uia/Picture.h"

#include <algorithm>

namespace vgl {

FormView::~FormView()
{
    // With no current page, the removals below do not pick and activate a successor while the view
    // is going away.
    m_current = nullptr;
    FormHost::removeAllForms();
}

// --- the form side ---

bool FormView::doEvent(int code, void* data)
{
    // Pages share the view's origin, so event data goes on without any shift.
    return m_current != nullptr && m_current->handleEvent(code, data);
}

bool FormView::load(int /*frmId*/)
{
    return true;
}

bool FormView::read(StreamReader& /*in*/)
{
    return true;
}

bool FormView::write(StreamReader& /*out*/) const
{
    return true;
}

void FormView::setSize(uia::Size size)
{
    Form::setSize(size);
    // Hidden pages are resized too, so showForm() can switch to one without adjusting its size.
    for (std::uint32_t i = 0; i < count(); ++i)
        formAt(i)->resize(size);
}

void FormView::setActive(bool active)
{
    Form::setActive(active);
    // Only the current page follows the view. The others stay as they are until showForm() or
    // setFormActive() picks them.
    if (m_current != nullptr)
        m_current->setActive(active);
}

bool FormView::isTransparent() const
{
    return m_current != nullptr && m_current->isTransparent();
}

void FormView::setHost(FormHost* host)
{
    // The outer host serves both sides: as the form's host, and as the linked host where
    // skinResources() and dropKeyTarget() continue their search.
    FormHost::setLinkedObject(host);
    Form::setHost(host);
}

bool FormView::takeUpdateRegion(Region& out)
{
    Region own;
    Form::takeUpdateRegion(own);
    if (m_current == nullptr) {
        own.copyTo(out);
        return !out.isEmpty();
    }
    Region page;
    m_current->takeUpdateRegion(page);
    // Damage of the view and of its page is joined without an offset, because both use the same
    // coordinates.
    Region::unite(out, own, page);
    return !out.isEmpty();
}

void FormView::clearUpdate()
{
    Form::clearUpdate();
    if (m_current != nullptr)
        m_current->clearUpdate();
}

void FormView::addControl(Control* /*control*/)
{
    // A view has no controls of its own.
}

void FormView::controlEnabledChanged(Control* control)
{
    if (Form::host() != nullptr)
        Form::host()->controlEnabledChanged(control);
}

void FormView::controlVisibilityChanged(Control* control)
{
    if (Form::host() != nullptr)
        Form::host()->controlVisibilityChanged(control);
}

void FormView::setKeyTarget(Control* control, bool flag)
{
    if (Form::host() != nullptr)
        Form::host()->setKeyTarget(control, flag);
}

// Cursor requests go to the outer host through the overload that takes a Form.
void FormView::setCursor(Control* /*control*/, uia::Cursor /*cursor*/) { }

void FormView::restoreCursor()
{
    Form::restoreCursor();
    m_cursorForm = nullptr;
}

void FormView::hostChanged()
{
    if (m_current != nullptr)
        m_current->hostChanged();
}

bool FormView::paint(uia::Picture& picture, const Region& region)
{
    if (m_current == nullptr)
        return Form::paint(picture, region);
    uia::PictureStateSaver saver(picture);
    // The page may draw only where the view's area and the clip already set overlap. For a view of
    // 200 by 100 and a clip of 150,50,300,300 that leaves 150,50,200,100. An empty overlap counts
    // as painted.
    uia::Rect clip{0, 0, width(), height()};
    if (picture.clipOn()) {
        clip.left = std::max(clip.left, picture.clipLeft());
        clip.top = std::max(clip.top, picture.clipTop());
        clip.right = std::min(clip.right, picture.clipRight());
        clip.bottom = std::min(clip.bottom, picture.clipBottom());
    }
    if (clip.isEmpty())
        return true;
    picture.setClip(clip);
    return m_current->paint(picture, region);
}

Control* FormView::indexedControlAt(int x, int y, int* index) const
{
    return m_current != nullptr ? m_current->indexedControlAt(x, y, index) : nullptr;
}

Control* FormView::findByIndex(int index) const
{
    return m_current != nullptr ? m_current->findByIndex(index) : nullptr;
}

// Shows the first page with this resource id; an unknown id changes nothing.
void FormView::showForm(int frmId)
{
    for (std::uint32_t i = 0; i < count(); ++i) {
        Form* page = formAt(i);
        if (page->resourceId() != frmId)
            continue;
        // Remembers the page to go back to when the new one is removed, or -1 if there was none.
        // Showing the current page again stores its own id, a case that removeForm() checks for.
        m_returnId = m_current != nullptr ? m_current->resourceId() : -1;
        // In an inactive view only the choice is recorded; setActive() passes activation to that
        // page later.
        if (isActive())
            setFormActive(page, true);
        else
            m_current = page;
        return;
    }
}

// --- the host side ---

void FormView::setLinkedObject(FormHost* linked)
{
    FormHost::setLinkedObject(linked);
}

std::uint32_t FormView::appendForm(Form* form, bool active)
{
    if (form == nullptr)
        return count();
    // Once inactive, the old page no longer counts in FormHost::appendForm(), which would
    // otherwise place the new one below it.
    if (active && m_current != nullptr && m_current != form)
        FormHost::setFormActive(m_current, false);
    if (form->skin() == nullptr)
        form->setSkinResources(skinResources());
    // A resizable page takes the view's size. If the first page has a fixed size, the view takes
    // that size instead: a 300 by 200 page makes the view 300 by 200.
    if (form->isResizable())
        form->resize(uia::Size{width(), height()});
    else if (count() == 0)
        Form::setSize(uia::Size{form->width(), form->height()});
    const std::uint32_t n = FormHost::appendForm(form, active);
    // The base call may refuse the form when the table is full, so it becomes current only if it
    // is really in the table.
    if (active && findForm(form) < count()) {
        m_current = form;
        if (count() == 1 && isActive())
            markAllDirty();
    }
    return n;
}

std::uint32_t FormView::removeForm(Form* form)
{
    if (form == nullptr || findForm(form) == count())
        return count();
    // A successor is chosen before the current page leaves. With no page to return to, or only the
    // page itself, the first other page takes over; removing the last page leaves the view empty
    // and marks it for repainting.
    if (form == m_current) {
        if (m_returnId == -1 || m_returnId == form->resourceId()) {
            if (count() == 1) {
                m_current = nullptr;
                markAllDirty();
            } else {
                Form* other = formAt(0) != form ? formAt(0) : formAt(1);
                m_current = other;
                if (isActive())
                    FormHost::setFormActive(other, true);
            }
        } else {
            showForm(m_returnId);
        }
        // showForm() may have just stored the id of the leaving page. Example: page 20 was shown
        // from page 10; removing 20 shows 10 and stores 20, which must not stay as the page to
        // return to.
        m_returnId = -1;
    }
    if (form->isActive())
        FormHost::setFormActive(form, false);
    // This call deletes the form if the host owns its forms, so nothing may use `form` after it.
    return FormHost::removeForm(form);
}

void FormView::removeAllForms()
{
    m_current = nullptr;
    m_returnId = -1;
    FormHost::removeAllForms();
}

void FormView::setFormActive(Form* form, bool flag)
{
    // The old page is switched off before the new one comes on. Deactivating a page leaves
    // m_current alone, so the view can activate the same page again.
    if (flag && form != m_current) {
        if (m_current != nullptr)
            FormHost::setFormActive(m_current, false);
        m_current = form;
    }
    FormHost::setFormActive(form, flag);
}

bool FormView::resizeForm(Form* /*form*/, int /*width*/, int /*height*/)
{
    // Pages get their size from the view, so a request for a single page is refused.
    return false;
}

void FormView::setFocus(Control* control, Form* /*form*/, bool flag)
{
    // The outer host has only the view in its table, not the pages, so the view names itself in
    // place of the page. The capture, cursor and coordinate calls below do the same.
    if (Form::host() != nullptr)
        Form::host()->setFocus(control, this, flag);
}

bool FormView::captureForm(Form* form)
{
    // Capture is held on two levels: here for the page and in the outer host for the view. If the
    // page already has it, the outer host is not asked again.
    if (!FormHost::captureForm(form))
        return false;
    return Form::host() == nullptr || Form::host()->captureForm(this);
}

bool FormView::releaseFormCapture()
{
    if (!FormHost::releaseFormCapture())
        return false;
    return Form::host() == nullptr || Form::host()->releaseFormCapture();
}

void FormView::setCursor(Form* /*form*/, uia::Cursor cursor)
{
    if (Form::host() != nullptr)
        Form::host()->setCursor(this, cursor);
}

void FormView::formChanged(Form* form)
{
    // The base call first brings the page's entry up to date; then the outer host checks the view
    // itself for a new size.
    FormHost::formChanged(form);
    if (Form::host() != nullptr)
        Form::host()->formChanged(this);
}

bool FormView::rectToScreen(const Form* /*form*/, uia::Rect& rect)
{
    return Form::host() != nullptr && Form::host()->rectToScreen(this, rect);
}

bool FormView::rectToWindow(const Form* /*form*/, uia::Rect& rect)
{
    return Form::host() != nullptr && Form::host()->rectToWindow(this, rect);
}

bool FormView::pointToScreen(const Form* /*form*/, uia::Point& point)
{
    return Form::host() != nullptr && Form::host()->pointToScreen(this, point);
}

bool FormView::pointToWindow(const Form* /*form*/, uia::Point& point)
{
    return Form::host() != nullptr && Form::host()->pointToWindow(this, point);
}

bool FormView::dispatch(int code, void* data)
{
    // Goes straight to the current page, without the hit testing, hover tracking and coordinate
    // shifts of FormHost::dispatch().
    return m_current != nullptr && m_current->handleEvent(code, data);
}

} // namespace vgl
