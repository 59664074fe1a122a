// Form hosts: the form table, role arbitration, coordinates, event routing.
#include "vgl/FormHost.h"

#include "gp/Assert.h"
#include "uia/DragDrop.h"
#include "vgl/Control.h"

namespace vgl {

namespace {

// Left and top belong to the rectangle, right and bottom do not. Of two forms spanning 0 to 100
// and 100 to 200, x = 100 hits only the second.
bool holds(const uia::Rect& r, int x, int y)
{
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

} // namespace

FormHost::~FormHost()
{
    if (m_ownsForms) {
        for (std::uint32_t i = 0; i < m_count; ++i) {
            Form* f = m_entries[i].form;
            // A form can sit in several entries but may be deleted only once, at its first one.
            // With entries A, B, A the third finds A at j = 0 and is skipped. Only addresses are
            // compared, so a deleted form is not touched.
            bool first = true;
            for (std::uint32_t j = 0; j < i; ++j)
                first = first && m_entries[j].form != f;
            if (first)
                delete f;
        }
    }
    m_count = 0;
}

// Returns the number of entries afterwards. A null form or a full table leaves the count as it
// was, which is how a caller can tell that the form was refused.
std::uint32_t FormHost::addForm(Form* form, int left, int top, int right, int bottom, bool active)
{
    if (form == nullptr)
        return m_count;
    if (m_count >= kMaxForms) {
        gpDebugPrint("FormHost: a host holds at most %u forms; form refused\n", kMaxForms);
        return m_count;
    }
    if (form->skin() == nullptr)
        form->setSkinResources(skinResources());
    // The entry must be in the table before the calls below, because formChanged() looks the form
    // up there. If the form settles on another size than asked, that call corrects the entry: 200
    // by 100 requested and 200 by 80 taken moves bottom to top + 80.
    m_entries[m_count] = Entry{form, uia::Rect{left, top, right, bottom}};
    ++m_count;
    form->setHost(this);
    form->resize(uia::Size{right - left, bottom - top});
    form->setActive(active);
    formChanged(form);
    formResized(form);
    return m_count;
}

std::uint32_t FormHost::appendForm(Form* form, bool active)
{
    if (form == nullptr)
        return m_count;
    // The new form goes below the lowest active one; inactive forms take no room. With active
    // bottoms at 40 and 90 and an inactive one at 200, a form 30 high spans 90 to 120.
    int top = 0;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].form->isActive() && m_entries[i].rect.bottom > top)
            top = m_entries[i].rect.bottom;
    }
    return addForm(form, 0, top, form->width(), top + form->height(), active);
}

std::uint32_t FormHost::addFormResource(
    Form* form, int frmId, int left, int top, int right, int bottom, bool active)
{
    if (form == nullptr)
        return m_count;
    // The skin is set here because load() runs next; the same check in addForm() would come after
    // loading.
    if (form->skin() == nullptr)
        form->setSkinResources(skinResources());
    form->load(frmId);
    return addForm(form, left, top, right, bottom, active);
}

std::uint32_t FormHost::appendFormResource(Form* form, int frmId, bool active)
{
    if (form == nullptr)
        return m_count;
    if (form->skin() == nullptr)
        form->setSkinResources(skinResources());
    // Loading comes first because appendForm() reads the form's width and height to build its
    // rectangle.
    form->load(frmId);
    return appendForm(form, active);
}

std::uint32_t FormHost::removeForm(Form* form)
{
    if (form == nullptr || findForm(form) == m_count)
        return m_count;
    // Deactivation runs while the form is still in the table, so formChanged() and formResized()
    // work on a complete host.
    if (form->isActive())
        setFormActive(form, false);
    std::uint32_t kept = 0;
    // Packs the table in place, dropping every entry of this form and keeping the order of the
    // others.
    for (std::uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].form != form)
            m_entries[kept++] = m_entries[i];
    }
    m_count = kept;
    // The role pointers are cleared before a possible delete, so later pointer events cannot reach
    // a form that has gone.
    if (m_captureForm == form)
        m_captureForm = nullptr;
    if (m_hoverForm == form)
        m_hoverForm = nullptr;
    if (m_cursorForm == form)
        m_cursorForm = nullptr;
    form->unloadSkin();
    form->setHost(nullptr);
    if (m_ownsForms)
        delete form;
    return m_count;
}

void FormHost::removeAllForms()
{
    if (m_ownsForms) {
        // This ends because the last entry's form is found each time, so every pass drops at least
        // one entry. Going through removeForm() also deletes each owned form once, even if it has
        // several entries.
        while (m_count > 0)
            removeForm(m_entries[m_count - 1].form);
    }
    m_count = 0;
    m_hoverForm = nullptr;
    m_captureForm = nullptr;
    m_cursorForm = nullptr;
}

void FormHost::setFormActive(Form* form, bool flag)
{
    {
        // The inner block closes the batch before formResized() runs. switchForms() and
        // resizeForm() follow the same order.
        HostBatch batch(m_batch);
        form->setActive(flag);
        formChanged(form);
    }
    formResized(form);
}

void FormHost::switchForms(Form* off, Form* on)
{
    {
        HostBatch batch(m_batch);
        // Walking the table means that only forms hosted here change state. Either argument may be
        // null, since addForm() lets no null entry in.
        for (std::uint32_t i = 0; i < m_count; ++i) {
            if (m_entries[i].form == off)
                off->setActive(false);
            if (m_entries[i].form == on)
                on->setActive(true);
        }
        if (off != nullptr)
            formChanged(off);
        if (on != nullptr)
            formChanged(on);
    }
    // One call with null covers both forms, instead of one resize notice for each.
    formResized(nullptr);
}

bool FormHost::resizeForm(Form* form, int width, int height)
{
    bool matched = false;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].form == form) {
            // The entries take the new size before the form does, so formChanged() finds a
            // difference only if the form settles on another size.
            m_entries[i].rect.right = m_entries[i].rect.left + width;
            m_entries[i].rect.bottom = m_entries[i].rect.top + height;
            matched = true;
        }
    }
    if (!matched)
        return false;
    {
        HostBatch batch(m_batch);
        form->resize(uia::Size{width, height});
        formChanged(form);
    }
    formResized(form);
    return true;
}

bool FormHost::captureForm(Form* form)
{
    if (m_captureForm == form)
        return false;
    releaseFormCapture();
    m_captureForm = form;
    return true;
}

bool FormHost::releaseFormCapture()
{
    if (m_captureForm == nullptr)
        return false;
    Form* f = m_captureForm;
    // Cleared before the form is told, so a nested call from releaseCapture() finds no capture and
    // returns false instead of recursing.
    m_captureForm = nullptr;
    f->releaseCapture();
    return true;
}

void FormHost::setCursor(Form* form, uia::Cursor /*cursor*/)
{
    // Only the form is remembered here. dispatchPointer() uses it to restore the cursor once the
    // pointer moves to another form or to none.
    m_cursorForm = form;
}

void FormHost::dropKeyTarget()
{
    if (m_linked != nullptr)
        m_linked->dropKeyTarget();
}

void FormHost::formChanged(Form* form)
{
    if (form == nullptr)
        return;
    uia::Size size;
    form->size(size);
    for (std::uint32_t i = 0; i < m_count; ++i) {
        Entry& e = m_entries[i];
        // The form's own size is the truth and the entry follows it, with left and top fixed.
        // hostChanged() is called even when the sizes already agree.
        if (e.form == form && (e.rect.width() != size.width || e.rect.height() != size.height)) {
            e.rect.right = e.rect.left + size.width;
            e.rect.bottom = e.rect.top + size.height;
            formResized(form);
            break;
        }
    }
    form->hostChanged();
}

void FormHost::relayout(Form* /*form*/)
{
    for (std::uint32_t i = 0; i < m_count; ++i)
        m_entries[i].form->markAllDirty();
}

void FormHost::tick(void* data)
{
    // A form's timer handler may lead back here; the nested tick is dropped rather than run the
    // forms inside each other.
    if (m_reentry > 0)
        return;
    ++m_reentry;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        if (i < m_count && m_entries[i].form->isActive())
            m_entries[i].form->handleEvent(uia::EvTimer, data);
    }
    --m_reentry;
}

std::uint32_t FormHost::findForm(const Form* form) const
{
    // Gives the first entry of the form, or m_count when it has none, so callers must compare with
    // the count before indexing.
    for (std::uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].form == form)
            return i;
    }
    return m_count;
}

bool FormHost::rectToHost(const Form* form, uia::Rect& rect) const
{
    const std::uint32_t i = findForm(form);
    if (i == m_count)
        return false;
    // Both edges move by the form's origin, so the size stays. For a form at 100,50 the rectangle
    // 10,10,30,20 becomes 110,60,130,70. An unknown form leaves it unchanged.
    rect.left += m_entries[i].rect.left;
    rect.right += m_entries[i].rect.left;
    rect.top += m_entries[i].rect.top;
    rect.bottom += m_entries[i].rect.top;
    return true;
}

bool FormHost::pointToHost(const Form* form, uia::Point& point) const
{
    const std::uint32_t i = findForm(form);
    if (i == m_count)
        return false;
    point.x += m_entries[i].rect.left;
    point.y += m_entries[i].rect.top;
    return true;
}

bool FormHost::pointToForm(const Form* form, uia::Point& point) const
{
    const std::uint32_t i = findForm(form);
    if (i == m_count)
        return false;
    // The reverse of pointToHost(): for a form at 100,50 the host point 120,70 becomes 20,20.
    point.x -= m_entries[i].rect.left;
    point.y -= m_entries[i].rect.top;
    return true;
}

SkinResources* FormHost::skinResources() const
{
    // The host's own skin wins; otherwise the search climbs the linked hosts and ends with null if
    // none has one.
    if (m_skin != nullptr)
        return m_skin;
    return m_linked != nullptr ? m_linked->skinResources() : nullptr;
}

int FormHost::entryAt(int x, int y) const
{
    // Where active forms overlap, the one earlier in the table wins.
    for (std::uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].form->isActive() && holds(m_entries[i].rect, x, y))
            return static_cast<int>(i);
    }
    return -1;
}

Control* FormHost::indexedControlAt(int x, int y, int* index) const
{
    const int i = entryAt(x, y);
    if (i < 0)
        return nullptr;
    const Entry& e = m_entries[static_cast<std::size_t>(i)];
    return e.form->indexedControlAt(x - e.rect.left, y - e.rect.top, index);
}

Control* FormHost::findByIndex(int index) const
{
    for (std::uint32_t i = 0; i < m_count; ++i) {
        if (!m_entries[i].form->isActive())
            continue;
        if (Control* c = m_entries[i].form->findByIndex(index))
            return c;
    }
    return nullptr;
}

bool FormHost::dispatch(int code, void* data)
{
    if (code >= 1000 && code <= 1099)
        return dispatchPointer(code, data);
    // In this range the first active form that handles the event ends the search; codes that reach
    // the end of the method go to every active form.
    if (code >= 1100 && code <= 1199) {
        for (std::uint32_t i = 0; i < m_count; ++i) {
            if (m_entries[i].form->isActive() && m_entries[i].form->handleEvent(code, data))
                return true;
        }
        return false;
    }
    if (code == uia::EvTimer) {
        tick(data);
        return true;
    }
    if (code == EvCaptureCancelled) {
        for (std::uint32_t i = 0; i < m_count; ++i) {
            if (m_entries[i].form->isActive())
                m_entries[i].form->handleEvent(code, data);
        }
        // The capture is released only after the active forms have seen the event.
        releaseFormCapture();
        return true;
    }
    if (code == uia::EvDragOver) {
        if (data == nullptr)
            return false;
        auto* drag = static_cast<uia::DragInfo*>(data);
        const int i = entryAt(drag->x, drag->y);
        if (i < 0)
            return false;
        const Entry& e = m_entries[static_cast<std::size_t>(i)];
        const int x = drag->x, y = drag->y;
        // The caller's structure is shifted to form coordinates for the call and then restored, so
        // the caller gets back its own values.
        drag->x -= e.rect.left;
        drag->y -= e.rect.top;
        const bool handled = e.form->handleEvent(code, data);
        drag->x = x;
        drag->y = y;
        return handled;
    }
    if (code == uia::EvDrop)
        return false;
    bool handled = false;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].form->isActive() && m_entries[i].form->handleEvent(code, data))
            handled = true;
    }
    return handled;
}

bool FormHost::dispatchPointer(int code, void* data)
{
    if (data == nullptr)
        return false;
    auto* mouse = static_cast<uia::MouseEvent*>(data);
    const int x = mouse->x, y = mouse->y;
    auto deliver = [&](Form* form, int c) {
        uia::Point p{x, y};
        pointToForm(form, p);
        mouse->x = p.x;
        mouse->y = p.y;
        const bool handled = form->handleEvent(c, mouse);
        mouse->x = x;
        mouse->y = y;
        return handled;
    };
    // The capturing form gets the event wherever the pointer is, so its coordinates can be
    // negative: for a form at left 100, x = 90 arrives as -10. Hover tracking stands still
    // meanwhile.
    if (m_captureForm != nullptr)
        return deliver(m_captureForm, code);
    const int i = entryAt(x, y);
    Form* under = i < 0 ? nullptr : m_entries[static_cast<std::size_t>(i)].form;
    // Moving from form A to form B sends EvPointerLeft to A, restores a cursor set by a form,
    // sends EvPointerEntered to B and then delivers the move itself to B. Other codes do not
    // change the hover form.
    if (code == uia::EvMouseMove && under != m_hoverForm) {
        if (m_hoverForm != nullptr)
            deliver(m_hoverForm, EvPointerLeft);
        if (m_cursorForm != nullptr)
            restoreCursor();
        if (under != nullptr)
            deliver(under, EvPointerEntered);
        m_hoverForm = under;
    }
    if (under == nullptr)
        return false;
    return deliver(under, code);
}

} // namespace vgl
