// Form dialogs: the host reference, the dialog, its view and the paint join.
#include "vgl/FormDialog.h"

#include "uia/DrawContext.h"
#include "uia/Events.h"
#include "vgl/FormHost.h"

namespace vgl {

namespace {

using Description = uia::WindowDescription;

/// Gives a description without a size the content size of `host` as client size.
bool sizeToContent(Description& d, FormHost* host)
{
    auto* fw = dynamic_cast<FormWindow*>(host);
    // A size given by the caller wins, and a host that is not a FormWindow cannot be asked for
    // one. A null host also ends here, since dynamic_cast of null yields null.
    if ((d.flags & Description::HasSize) != 0 || fw == nullptr)
        return false;
    const uia::Size content = fw->contentSize();
    // The origin stays: left 10 with a content width of 300 gives right 310.
    d.rect.right = d.rect.left + content.width;
    d.rect.bottom = d.rect.top + content.height;
    d.flags |= Description::HasSize | Description::ClientSize;
    return true;
}

} // namespace

// --- FormHostRef ---

FormHostRef::FormHostRef(FormHostRef* owner, FormHost* host, bool owned)
    : m_owner(owner)
    , m_host(host)
    , m_owned(owned)
{
    // Without a host the reference makes its own FormWindow and owns it, whatever `owned` said, so
    // m_host is not null after construction.
    if (m_host == nullptr) {
        m_host = new FormWindow;
        m_owned = true;
    }
    if (owner != nullptr)
        m_skin = owner->skin();
}

FormHostRef::~FormHostRef()
{
    if (m_owned)
        delete m_host;
}

void FormHostRef::setHost(FormHost* host, bool owned)
{
    // Setting the same host again changes only the ownership; going on would delete the object
    // that m_host is about to keep.
    if (host == m_host) {
        m_owned = owned;
        return;
    }
    if (m_owned)
        delete m_host;
    // A null host is stored as it is, with no replacement made as in the constructor. formWindow()
    // then returns null, which callers have to check.
    m_host = host;
    m_owned = owned;
}

FormWindow* FormHostRef::formWindow() const
{
    return dynamic_cast<FormWindow*>(m_host);
}

// --- FormDialogPeer ---

bool FormDialogPeer::doEvent(int /*code*/, void* /*data*/)
{
    return false;
}

bool FormDialogPeer::create(const Description& description)
{
    Description d = description;
    constexpr std::uint32_t sizeAndPosition = Description::HasSize | Description::HasPosition;
    // Unless both size and position are given, the parent's whole client area at 0,0 replaces the
    // rectangle, even when one of the two was set.
    if ((d.flags & sizeAndPosition) != sizeAndPosition) {
        uia::Size client;
        if (d.parent != nullptr)
            d.parent->getSize(client, true);
        d.rect = uia::Rect{0, 0, client.width, client.height};
        d.flags = (d.flags & ~0x0Fu) | sizeAndPosition;
    }
    // The view is a child window filling the dialog's client area.
    auto* native = new uia::NativeWindow(*this);
    if (!native->create(d, false, true)) {
        delete native;
        return false;
    }
    show(true);
    return true;
}

// --- FormDialogView ---

FormDialogView::FormDialogView(FormHostRef* owner, FormHost* host)
    : FormHostRef(owner, host, false)
{
    if (FormWindow* fw = formWindow())
        fw->setOwner(this);
}

FormDialogView::~FormDialogView()
{
    if (m_timer != nullptr)
        stopTimer(m_timer);
    m_timer = nullptr;
    // The view does not own its host, which can live on, so a link back to this view must go. A
    // link to a later owner stays.
    if (FormWindow* fw = formWindow(); fw != nullptr && fw->owner() == this)
        fw->setOwner(nullptr);
}

bool FormDialogView::open(const Description& description)
{
    Description d = description;
    if ((d.flags & Description::HasParent) == 0 && owner() != nullptr) {
        d.parent = owner()->window();
        d.flags |= Description::HasParent;
    }
    sizeToContent(d, host());
    return create(d);
}

bool FormDialogView::doEvent(int code, void* data)
{
    FormDialogPeer::doEvent(code, data);
    FormWindow* fw = formWindow();
    if (fw == nullptr)
        return false;
    switch (code) {
    case uia::EvCreated:
        // The first repaint fills the picture before the timer starts. The damage it gathered is
        // taken and dropped, so the loop below passes on only what comes later.
        fw->repaint(fw->picture(), false);
        fw->takeInvalidated();
        m_timer = startTimer(0, -10);
        break;
    case uia::EvDestroyed:
        if (m_timer != nullptr)
            stopTimer(m_timer);
        m_timer = nullptr;
        break;
    case uia::EvPaint:
        // For this code `data` must point to a DrawContext. Returning here skips the invalidation
        // loop, so a paint does not ask for another one.
        fw->paintTo(*static_cast<uia::DrawContext*>(data));
        return true;
    default:
        break;
    }
    const bool handled = fw->doEvent(code, data);
    // What the tick repainted goes to the window system as damage; its paint
    // copies those parts of the picture.
    for (const uia::Rect& r : fw->takeInvalidated())
        invalidateRect(r);
    return handled;
}

// --- FormDialog ---

FormDialog::FormDialog(FormHostRef* owner, FormWindow* formWindow, bool owned)
    : FormHostRef(owner, formWindow, owned)
    , m_view(this, host())
{
}

FormDialog::~FormDialog()
{
    // The view goes first (its window, then its reference), then the host.
    if (m_view.peer != nullptr)
        m_view.peer->destroy();
}

void FormDialog::setHost(FormHost* newHost, bool owned)
{
    // The old window is unlinked while it still exists, because the base call may delete it. The
    // view's own pointer is replaced right after that.
    if (FormWindow* old = formWindow(); old != nullptr && old->owner() == &m_view)
        old->setOwner(nullptr);
    FormHostRef::setHost(newHost, owned);
    m_view.setHost(newHost, false);
    if (FormWindow* fw = formWindow())
        fw->setOwner(&m_view);
}

void FormDialog::setSkinResources(SkinResources* skin)
{
    FormHostRef::setSkinResources(skin);
    m_view.setSkinResources(skin);
}

int FormDialog::show(const Description& description, bool modal)
{
    Description d = description;
    if ((d.flags & Description::HasParent) == 0 && owner() != nullptr) {
        d.parent = owner()->window();
        d.flags |= Description::HasParent;
    }
    // Stored before the dialog opens, because the EvCreated handler reads it to decide whether to
    // correct the client area.
    m_sizeToContent = sizeToContent(d, host());
    if (!openDialog(d, modal ? 1 : 2))
        return -1;
    return result;
}

// No size is set, so show() takes it from the forms. Without `over` the parent falls back to the
// owner's window, if there is an owner.
int FormDialog::showModal(const char* title, uia::UIObject* over)
{
    Description d;
    d.flags = Description::HasColour | Description::HasTitle;
    d.setTitle(title);
    if (over != nullptr) {
        d.flags |= Description::HasParent;
        d.parent = over;
    }
    d.windowFlags = 32;
    return show(d, true);
}

bool FormDialog::doEvent(int code, void* data)
{
    if (Dialog::doEvent(code, data))
        return true;
    FormWindow* fw = formWindow();
    if (fw == nullptr)
        return false;
    if (code == uia::EvCreated) {
        const uia::Size content = fw->contentSize();
        // Dialog units round the box; the client area is made exactly the forms' size.
        if (m_sizeToContent)
            setSize(content, true);
        Description d;
        // HasPosition is left out, so FormDialogPeer::create() swaps this rectangle for the
        // dialog's client area, which was fitted to the forms above if m_sizeToContent is set.
        d.flags = Description::HasColour | Description::HasParent | Description::HasSize;
        d.colour = 0;
        d.parent = this;
        d.rect = uia::Rect{0, 0, content.width, content.height};
        m_view.open(d);
        fw->repaint(fw->picture(), false);
        m_view.setFocus();
        return true;
    }
    if (code == uia::EvDestroyed) {
        // Closing the dialog destroys its view.
        if (m_view.peer != nullptr)
            m_view.peer->destroy();
        return false;
    }
    if (code == uia::EvCaptureLost || code == uia::EvFocusLost)
        return fw->doEvent(code, data);
    return false;
}

} // namespace vgl
