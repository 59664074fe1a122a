// Forms: control list, FRM reading and writing, event routing, update regions, timers.
#include "vgl/Form.h"

#include "gp/Assert.h"
#include "gp/ByteStream.h"
#include "uia/DragDrop.h"
#include "uia/Picture.h"
#include "vgl/Control.h"
#include "vgl/FormHost.h"
#include "vgl/SkinResources.h"
#include "vgl/src/RegionRects.h"

#include <algorithm>
#include <stdexcept>

namespace vgl {

namespace {

// Keeps a form's controls in one list ordered by layer, lowest first: painting runs forwards,
// while pointer search and event offers run backwards from the top. load reads the record, then
// loadBackground sizes the form and attaches the controls that are still waiting. Events enter at
// doEvent, which sends them to the timers, to a captured or hit control, or on a walk over the
// list, and handlers may change that list meanwhile. Dirty areas collect until takeUpdateRegion
// hands them over. Focus, cursor and capture requests also go to the host when there is one.
struct FormRegistryEntry {
    std::string name;
    FormFactory factory;
};

std::vector<FormRegistryEntry>& formRegistry()
{
    static std::vector<FormRegistryEntry> entries;
    return entries;
}

// Right and bottom edges lie outside, so two controls that merely share an edge never both take a
// point.
bool holds(const uia::Rect& r, int x, int y)
{
    return !r.isEmpty() && x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

/// The file name and extension of a library path ("C:\x\switch.dll" -> "switch.dll").
std::string fileNameOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\:");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

Form::Form() = default;

Form::~Form()
{
    // The host goes first, so the form's own calls below no longer reach it.
    m_host = nullptr;
    unloadSkin();
    while (!m_controls.empty()) {
        Control* c = m_controls.back();
        // Off the list before detach, so a search made during detach does not find it.
        m_controls.pop_back();
        c->detach();
        delete c;
    }
}

// ---- resources ----------------------------------------------------------

bool Form::load(int frmId)
{
    // Stays -1 when there is no skin or no such resource; a damaged record still gets its id.
    m_resourceId = -1;
    clear();
    unloadSkin();
    if (m_skin == nullptr)
        return false;
    std::unique_ptr<StreamReader> in = m_skin->openResource(frmId, "FRM");
    if (!in)
        return false;
    // A damaged form reports failure; the controls read before the damage stay.
    const bool ok = read(*in);
    in.reset();
    m_resourceId = frmId;
    // Runs for a damaged form too, so the controls that were read get attached.
    loadBackground();
    return ok;
}

bool Form::read(StreamReader& in)
{
    const std::uint32_t version = in.readU32();
    // Version 1 knows only a picture. These setters can already run loadBackground, and then
    // addControl attaches each control as it is read.
    if (version == 1) {
        const std::uint32_t pictureId = in.readU32();
        setBackgroundMode(2);
        setBackgroundPicture(pictureId);
    } else {
        m_background.read(in);
        // Version 2 carries no size, so the current one stays until loadBackground fits it.
        if (version >= 3) {
            m_width = in.readS32();
            m_height = in.readS32();
        }
    }
    const std::uint32_t count = in.readU32();
    clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        // The stream is tested on each turn, so a count larger than the record ends the loop
        // early; controls already added stay.
        if (!in.ok() || !readControl(in, version <= 3))
            return false;
    }
    return in.ok();
}

bool Form::readControl(StreamReader& in, bool oldLayout)
{
    Control* control = nullptr;
    uia::Rect bounds;
    int id = 0;
    try {
        if (oldLayout) {
            id = in.readS32();
            bounds.left = in.readS32();
            bounds.top = in.readS32();
            bounds.right = in.readS32();
            bounds.bottom = in.readS32();
            if (!in.ok() || in.stream == nullptr || !boundsInRange(bounds))
                return false;
            // The name sits inside the control's own record, so it is read ahead and the stream
            // then goes back, letting control->read start at the version.
            const std::int32_t position = in.stream->position();
            const std::uint32_t recordVersion = in.readU32();
            char* library = in.readShortString();
            std::string name(library);
            delete[] library;
            if (!in.ok())
                return false;
            // Record versions below 4 store a library path, of which only the file name is looked
            // up.
            if (recordVersion < 4)
                name = fileNameOf(name);
            control = createControl(name);
            in.stream->seek(position, 0);
        } else {
            in.readU32(); // entry version
            id = in.readS32();
            const std::string className = in.readString();
            const std::string instanceName = in.readString();
            if (!in.ok())
                return false;
            // A class registered under the instance name wins; the general class name is the
            // fallback.
            if (!instanceName.empty())
                control = createControl(instanceName);
            if (control == nullptr)
                control = createControl(className);
            if (control != nullptr && !className.empty() && !instanceName.empty())
                control->setInstanceName(instanceName);
        }
        if (control == nullptr)
            return false;
        if (!control->read(in)) {
            delete control;
            return false;
        }
    } catch (const std::length_error&) {
        // The control is still null when the exception came before createControl, and deleting
        // null does nothing.
        delete control;
        return false;
    }
    // Id and bounds are set before addControl, because a ready form attaches at once and attach
    // may use them. Old control records hold no bounds, so the entry's are applied after the read.
    control->setId(id);
    if (oldLayout)
        control->setBounds(bounds);
    addControl(control);
    return in.ok();
}

bool Form::write(StreamReader& out) const
{
    out.writeU32(4);
    m_background.write(out);
    out.writeU32(static_cast<std::uint32_t>(m_width));
    out.writeU32(static_cast<std::uint32_t>(m_height));
    // Controls with negative ids are not stored. The count must leave out the same ones as the
    // loop below, or a reader would expect the wrong number of entries.
    const auto count
        = std::count_if(m_controls.begin(), m_controls.end(), [](const Control* c) { return c->id() >= 0; });
    out.writeU32(static_cast<std::uint32_t>(count));
    for (const Control* c : m_controls) {
        if (c->id() >= 0 && !writeControl(out, *c))
            return false;
    }
    return out.ok();
}

bool Form::writeControl(StreamReader& out, const Control& control) const
{
    // Entry version, then id and both names: the order readControl expects.
    out.writeU32(1);
    out.writeU32(static_cast<std::uint32_t>(control.id()));
    out.writeString(control.className());
    out.writeString(control.instanceName());
    if (!out.ok())
        return false;
    return control.write(out);
}

// ---- size and background ------------------------------------------------

void Form::setSize(uia::Size size)
{
    if (size.width == m_width && size.height == m_height)
        return;
    // A fixed form takes the size as given and leaves its controls where they are.
    if (!m_resizable) {
        m_width = size.width;
        m_height = size.height;
    } else {
        size.width = std::max(size.width, m_minWidth);
        size.height = std::max(size.height, m_minHeight);
        // Clamping may bring back the present size: at width and minimum width 200, a request for
        // 150 becomes 200 and changes nothing.
        if (size.width == m_width && size.height == m_height)
            return;
        // Anchors need the size before the change, so it is kept until the controls have moved.
        const uia::Size old{m_width, m_height};
        m_width = size.width;
        m_height = size.height;
        applyAnchors(old);
    }
    markAllDirty();
    invalidateAll();
}

void Form::setPreferredSize(uia::Size size)
{
    m_preferredWidth = size.width;
    m_preferredHeight = size.height;
}

void Form::setResizable(bool resizable, uia::Size minimum)
{
    m_resizable = resizable;
    if (resizable) {
        m_minWidth = minimum.width;
        m_minHeight = minimum.height;
    } else {
        // A fixed form has its present size as minimum.
        m_minWidth = m_width;
        m_minHeight = m_height;
    }
}

void Form::setBackgroundMode(std::uint32_t mode)
{
    if (m_background.setMode(mode)) {
        loadBackground();
        markAllDirty();
    }
}

PictureMapLoader* Form::pictureLoader() const
{
    return m_skin != nullptr ? m_skin->pictureLoader() : nullptr;
}

FontMapLoader* Form::fontLoader() const
{
    return m_skin != nullptr ? m_skin->fontLoader() : nullptr;
}

void Form::setBackgroundPicture(std::uint32_t id)
{
    if (id != m_background.pictureId()) {
        // The old picture goes back before its id is overwritten.
        m_background.releasePicture(pictureLoader());
        m_background.setPictureId(id);
        loadBackground();
        markAllDirty();
    }
}

void Form::setBackgroundColour(std::uint32_t colour)
{
    if (m_background.setColour(colour)) {
        loadBackground();
        markAllDirty();
    }
}

void Form::setActive(bool active)
{
    m_active = active;
    if (!active) {
        releaseCapture();
        restoreCursor();
        // An inactive form has no hover target; the next pointer event over it finds one anew.
        m_hoverControl = nullptr;
        m_pendingHover = nullptr;
    }
}

bool Form::opaqueRegion(Region& out) const
{
    if (m_transparent)
        return false;
    out.setRect(RegionRect{0, 0, m_width, m_height});
    return true;
}

void Form::loadBackground()
{
    m_background.loadPicture(pictureLoader(), m_pictureVariant);
    m_transparent = m_background.isTransparent();
    // The background may change this rectangle, and the form takes its size from the result.
    uia::Rect r{0, 0, m_width, m_height};
    m_background.fitToPicture(r);
    m_width = r.width();
    m_height = r.height();
    if (!m_resizable) {
        m_preferredWidth = m_minWidth = m_width;
        m_preferredHeight = m_minHeight = m_height;
    }
    if (m_host != nullptr)
        m_host->formChanged(this);
    const bool wasReady = m_ready;
    // Set before the attaching below, or addControl would leave a control added meanwhile
    // unattached.
    m_ready = true;
    if (!wasReady) {
        // A control may add controls of its own while it attaches (the list's
        // cell editor); those are attached by addControl.
        const std::vector<Control*> attaching = m_controls;
        for (Control* c : attaching)
            c->attach(this);
    }
    invalidateAll();
}

void Form::unloadSkin()
{
    m_captureControl = nullptr;
    m_hoverControl = nullptr;
    m_pendingHover = nullptr;
    m_cursorControl = nullptr;
    for (Control* c : m_controls) {
        if (c->isFocused())
            setFocusControl(c, false);
    }
    m_background.releasePicture(pictureLoader());
    // From here on the next loadBackground attaches the listed controls again.
    m_ready = false;
}

// ---- update regions -----------------------------------------------------

void Form::invalidateRegion(const Region& region)
{
    // A separate result keeps the input region apart from the output while uniting.
    Region united;
    Region::unite(united, m_updateRegion, region);
    m_updateRegion.takeFrom(united);
}

void Form::invalidateRect(const uia::Rect& rect)
{
    if (rect.isEmpty())
        return;
    invalidateRegion(Region(rect.left, rect.top, rect.right, rect.bottom));
}

void Form::invalidateAll()
{
    // Only a transparent form reports to the host here; for an opaque one the changes wait in the
    // update region.
    if (m_host != nullptr && m_transparent)
        m_host->formInvalidated();
}

bool Form::takeUpdateRegion(Region& out)
{
    // A fully dirty form outweighs all smaller areas, so those are cleared rather than united, and
    // the answer is true even for a form without area.
    if (m_allDirty) {
        m_allDirty = false;
        m_updateRegion.setEmpty();
        for (Control* c : m_controls)
            c->clearDirty();
        if (m_width < 1 || m_height < 1)
            out.setEmpty();
        else
            out.setRect(RegionRect{0, 0, m_width, m_height});
        return true;
    }
    // Otherwise the result is the gathered region plus the area of each control with dirty flags.
    // Taking the flags clears them, so the next call starts empty.
    out.takeFrom(m_updateRegion);
    m_updateRegion.setEmpty();
    for (Control* c : m_controls) {
        Region part;
        if (c->dirtyRegion(part, c->takeDirty())) {
            Region united;
            Region::unite(united, out, part);
            out.takeFrom(united);
        }
    }
    return !out.isEmpty();
}

void Form::clearUpdate()
{
    m_allDirty = false;
    m_updateRegion.setEmpty();
    for (Control* c : m_controls)
        c->clearDirty();
}

// ---- control list -------------------------------------------------------

bool Form::contains(const Control* control) const
{
    return std::find(m_controls.begin(), m_controls.end(), control) != m_controls.end();
}

void Form::insertByLayer(Control* control)
{
    // The control goes before the first higher layer, so equal layers keep the order in which they
    // came: a new 1 in the layers 0, 1, 2 lands between 1 and 2.
    const auto at = std::find_if(m_controls.begin(), m_controls.end(),
        [&](const Control* c) { return c->layer() > control->layer(); });
    m_controls.insert(at, control);
}

Control* Form::control(int id) const
{
    // With duplicate ids the one lowest in the list wins.
    for (Control* c : m_controls) {
        if (c->id() == id)
            return c;
    }
    return nullptr;
}

Control* Form::typedControl(int id, const char* className, const char* file, int line) const
{
    Control* c = control(id);
    // The class name is the one createControl found the control under, so one created as
    // switch.dll does not match Switch. A null name counts as a mismatch.
    if (c == nullptr || className == nullptr || c->className() != className)
        gpAssertFailed(file, line);
    return c;
}

void Form::addControl(Control* control)
{
    if (control == nullptr)
        return;
    control->setEnabled(true);
    control->setVisible(true);
    // Listed before attach, so that the control can be found while it attaches.
    insertByLayer(control);
    m_listChanged = true;
    // A form not yet ready leaves this to loadBackground.
    if (m_ready)
        control->attach(this);
    control->redraw(0);
    invalidateAll();
}

void Form::bringToFront(Control* control)
{
    const auto it = std::find(m_controls.begin(), m_controls.end(), control);
    if (it == m_controls.end())
        return;
    // Raising stays within the layer: with A, B, C on layer 1 and D on 2, raising A gives B, C, A,
    // D.
    auto last = it;
    while (last + 1 != m_controls.end() && (*(last + 1))->layer() == control->layer())
        ++last;
    if (last == it)
        return;
    std::rotate(it, it + 1, last + 1);
    m_listChanged = true;
    control->redraw(0);
}

// These pointers do not own the control, so a removal must clear them. A null m_resumeAfter ends
// the walk in progress once the list has changed.
void Form::dropRoles(Control* control)
{
    if (m_hoverControl == control)
        m_hoverControl = nullptr;
    if (m_pendingHover == control)
        m_pendingHover = nullptr;
    if (m_resumeAfter == control)
        m_resumeAfter = nullptr;
}

void Form::unlinkControl(int id, bool destroy)
{
    const auto it
        = std::find_if(m_controls.begin(), m_controls.end(), [&](const Control* c) { return c->id() == id; });
    if (it == m_controls.end())
        return;
    Control* c = *it;
    dropRoles(c);
    releaseCapture();
    if (m_cursorControl == c)
        restoreCursor();
    if (c->isFocused())
        setFocusControl(c, false);
    c->detach();
    const uia::Rect oldBounds = c->bounds();
    // Searched again, because focus loss or detach may have changed the list and made the first
    // iterator stale.
    m_controls.erase(std::find(m_controls.begin(), m_controls.end(), c));
    // Timers hold plain pointers; one left behind would make tick call a control that is gone.
    m_timers.erase(
        std::remove_if(m_timers.begin(), m_timers.end(), [&](const TimerSlot& t) { return t.control == c; }),
        m_timers.end());
    if (destroy)
        delete c;
    m_listChanged = true;
    invalidateRect(oldBounds);
    invalidateAll();
}

// The control stays alive and is the caller's to delete; deleteControl frees it.
void Form::removeControl(int id)
{
    unlinkControl(id, false);
}

void Form::deleteControl(int id)
{
    unlinkControl(id, true);
}

void Form::clear()
{
    markAllDirty();
    m_hoverControl = nullptr;
    m_pendingHover = nullptr;
    // Also ends an event walk whose handler called clear.
    m_resumeAfter = nullptr;
    releaseCapture();
    if (m_cursorControl != nullptr)
        restoreCursor();
    while (!m_controls.empty()) {
        Control* c = m_controls.back();
        if (c->isFocused())
            setFocusControl(c, false);
        c->detach();
        m_controls.pop_back();
        delete c;
    }
    m_timers.clear();
    m_listChanged = true;
    invalidateAll();
}

void Form::reorderControl(Control* control)
{
    const auto it = std::find(m_controls.begin(), m_controls.end(), control);
    if (it == m_controls.end())
        return;
    m_controls.erase(it);
    insertByLayer(control);
    m_listChanged = true;
    invalidateAll();
}

void Form::controlEnabledChanged(Control* control)
{
    // The control has already changed its flag; one that is now hidden or disabled gives up
    // capture, hover and cursor.
    if (!(control->isEnabled() && control->isVisible())) {
        if (m_captureControl == control)
            releaseCapture();
        if (m_hoverControl == control)
            m_hoverControl = nullptr;
        if (m_pendingHover == control)
            m_pendingHover = nullptr;
        if (m_cursorControl == control)
            restoreCursor();
    }
    if (m_host != nullptr)
        m_host->controlEnabledChanged(control);
}

void Form::controlVisibilityChanged(Control* control)
{
    invalidateAll();
    if (!(control->isEnabled() && control->isVisible())) {
        if (m_captureControl == control)
            releaseCapture();
        if (m_hoverControl == control)
            m_hoverControl = nullptr;
        if (m_pendingHover == control)
            m_pendingHover = nullptr;
        if (m_cursorControl == control)
            restoreCursor();
    }
    if (m_host != nullptr)
        m_host->controlVisibilityChanged(control);
}

void Form::setFocusControl(Control* control, bool flag)
{
    if (m_host != nullptr)
        m_host->setFocus(control, this, flag);
}

void Form::setKeyTarget(Control* control, bool flag)
{
    if (m_host != nullptr)
        m_host->setKeyTarget(control, flag);
}

void Form::setCursor(Control* control, uia::Cursor cursor)
{
    m_cursorControl = control;
    if (m_host != nullptr)
        m_host->setCursor(this, cursor);
}

void Form::restoreCursor()
{
    if (m_cursorControl == nullptr)
        return;
    m_cursorControl = nullptr;
    if (m_host != nullptr)
        m_host->restoreCursor();
}

void Form::setCapture(Control* control)
{
    // A repeated request must not release and retake the host's capture.
    if (m_captureControl == control)
        return;
    releaseCapture();
    m_captureControl = control;
    if (m_host != nullptr)
        m_host->captureForm(this);
}

void Form::releaseCapture()
{
    if (m_captureControl == nullptr)
        return;
    // Cleared before the host is called, so a call that comes back here ends at the test above.
    m_captureControl = nullptr;
    if (m_host != nullptr)
        m_host->releaseFormCapture();
}

void Form::hostChanged()
{
    for (Control* c : m_controls)
        c->hostChanged();
}

// ---- coordinates and index search ---------------------------------------

bool Form::pointToScreen(uia::Point& point) const
{
    // Without a host the answer is false and the point stays as it is.
    return m_host != nullptr && m_host->pointToScreen(this, point);
}

bool Form::pointToWindow(uia::Point& point) const
{
    return m_host != nullptr && m_host->pointToWindow(this, point);
}

bool Form::rectToScreen(uia::Rect& rect) const
{
    return m_host != nullptr && m_host->rectToScreen(this, rect);
}

bool Form::rectToWindow(uia::Rect& rect) const
{
    return m_host != nullptr && m_host->rectToWindow(this, rect);
}

Control* Form::indexedControlAt(int x, int y, int* index) const
{
    // Topmost first; a control that answers with a negative index lets the search go on beneath
    // it.
    for (auto it = m_controls.rbegin(); it != m_controls.rend(); ++it) {
        Control* c = *it;
        if (!c->isEnabled() || !holds(c->bounds(), x, y))
            continue;
        if (c->isIndexed()) {
            const int i = c->indexAt(x, y);
            if (i >= 0) {
                if (index != nullptr)
                    *index = i;
                return c;
            }
        } else if (FormHost* part = c->hostPart()) {
            // Embedded hosts search with the same point; when they find nothing, the search
            // continues here.
            if (Control* found = part->indexedControlAt(x, y, index))
                return found;
        }
    }
    return nullptr;
}

Control* Form::findByIndex(int index) const
{
    // -1 stands for no index and must not match a control.
    if (index == -1)
        return nullptr;
    for (auto it = m_controls.rbegin(); it != m_controls.rend(); ++it) {
        Control* c = *it;
        if (c->isIndexed()) {
            if (c->hasIndex(index))
                return c;
        } else if (FormHost* part = c->hostPart()) {
            if (Control* found = part->findByIndex(index))
                return found;
        }
    }
    return nullptr;
}

// ---- timers -------------------------------------------------------------

bool Form::addTimer(Control* control, int timerId, int period)
{
    // The period is stored twice: one copy counts down, the other refills it.
    m_timers.push_back(TimerSlot{control, timerId, period, period});
    return true;
}

bool Form::removeTimer(Control* control, int timerId)
{
    const auto it = std::find_if(m_timers.begin(), m_timers.end(),
        [&](const TimerSlot& t) { return t.control == control && t.id == timerId; });
    if (it == m_timers.end())
        return false;
    m_timers.erase(it);
    return true;
}

void Form::tick(void* data)
{
    // Indexes, not iterators: a handler may add or remove entries.
    for (std::size_t i = 0; i < m_timers.size(); ++i) {
        // With period 2 the countdown runs 2, 1, 0 and the third tick fires; period 0 fires on
        // each tick.
        if (m_timers[i].countdown != 0) {
            --m_timers[i].countdown;
            continue;
        }
        // Refilled before the handler runs, since the handler may add or remove slots and shift
        // this one.
        m_timers[i].countdown = m_timers[i].period;
        Control* c = m_timers[i].control;
        c->handleEvent(uia::EvTimer, data);
    }
}

// ---- event routing ------------------------------------------------------

std::ptrdiff_t Form::nextAfterCall(std::ptrdiff_t i) const
{
    if (!m_listChanged)
        return i - 1;
    // The call changed the list: go on at the control that was next, if it is still there.
    if (m_resumeAfter == nullptr)
        return -1;
    // Positions may have shifted, so the control is searched by pointer; if it is gone, the walk
    // ends.
    const auto at = std::find(m_controls.begin(), m_controls.end(), m_resumeAfter);
    return at == m_controls.end() ? -1 : at - m_controls.begin();
}

bool Form::broadcast(int code, void* data, bool stopAtFirst, bool includeDisabled)
{
    // Saved because a handler can start another walk on this form.
    Control* const outerResume = m_resumeAfter;
    bool handled = false;
    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(m_controls.size()) - 1;
    while (i >= 0) {
        Control* c = m_controls[static_cast<std::size_t>(i)];
        Control* next = i > 0 ? m_controls[static_cast<std::size_t>(i - 1)] : nullptr;
        // Hidden controls are passed over even when disabled ones are included.
        if (!c->isVisible() || (!includeDisabled && !c->isEnabled())) {
            --i;
            continue;
        }
        m_resumeAfter = next;
        m_listChanged = false;
        if (c->handleEvent(code, data)) {
            handled = true;
            if (stopAtFirst)
                break;
        }
        i = nextAfterCall(i);
    }
    m_resumeAfter = outerResume;
    return handled;
}

bool Form::dispatchPointer(int code, void* data)
{
    if (code == EvPointerLeft) {
        // The hovered control alone hears that the pointer left; the form then forgets it.
        if (m_hoverControl != nullptr)
            m_hoverControl->handleEvent(EvPointerLeft, data);
        m_hoverControl = nullptr;
        m_pendingHover = nullptr;
        if (m_cursorControl != nullptr)
            restoreCursor();
        return false;
    }
    // While captured, these mouse events go straight to the holder wherever the pointer is, and
    // hover does not change.
    if (code >= uia::EvMouseButton && code <= uia::EvMouseWheel && m_captureControl != nullptr)
        return m_captureControl->handleEvent(code, data);
    if (data == nullptr)
        return false;
    const auto* mouse = static_cast<const uia::MouseEvent*>(data);
    const int x = mouse->x, y = mouse->y;
    m_pendingHover = nullptr;
    Control* const outerResume = m_resumeAfter;
    bool handled = false;
    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(m_controls.size()) - 1;
    while (i >= 0) {
        Control* c = m_controls[static_cast<std::size_t>(i)];
        Control* next = i > 0 ? m_controls[static_cast<std::size_t>(i - 1)] : nullptr;
        // A hidden control takes no pointer: what shows beneath it does.
        if (!c->isEnabled() || !c->isVisible() || !holds(c->bounds(), x, y)) {
            --i;
            continue;
        }
        // The first hit is the topmost and becomes the hover target, even if a control below
        // handles the event. Being a member, it is cleared when a handler removes that control.
        if (m_pendingHover == nullptr)
            m_pendingHover = c;
        m_resumeAfter = next;
        m_listChanged = false;
        if (c->handleEvent(code, data)) {
            handled = true;
            break;
        }
        i = nextAfterCall(i);
    }
    m_resumeAfter = outerResume;
    // Leave goes out before enter, with the cursor restored in between, so a cursor set on
    // entering stays. Each pointer is tested again because the calls may remove controls.
    if (m_pendingHover != m_hoverControl) {
        if (m_hoverControl != nullptr)
            m_hoverControl->handleEvent(EvPointerLeft, data);
        if (m_cursorControl != nullptr)
            restoreCursor();
        if (m_pendingHover != nullptr)
            m_pendingHover->handleEvent(EvPointerEntered, data);
        m_hoverControl = m_pendingHover;
    }
    return handled;
}

bool Form::doEvent(int code, void* data)
{
    if (code == uia::EvTimer) {
        tick(data);
        return true;
    }
    // Codes 1000 to 1099 go by position. 1100 to 1199 go from the top down to the first enabled
    // control that takes them. What matches none of the tests here reaches all visible controls,
    // disabled ones too.
    if (code >= 1000 && code <= 1099)
        return dispatchPointer(code, data);
    if (code >= 1100 && code <= 1199)
        return broadcast(code, data, true, false);
    if (code == EvCaptureCancelled) {
        if (m_captureControl != nullptr) {
            Control* c = m_captureControl;
            // Told while it still holds the capture; the release that follows does nothing if the
            // handler has already let go.
            c->handleEvent(EvCaptureCancelled, data);
            releaseCapture();
        }
        return true;
    }
    if (code == uia::EvDragOver) {
        if (data == nullptr)
            return false;
        const auto* drag = static_cast<const uia::DragInfo*>(data);
        for (auto it = m_controls.rbegin(); it != m_controls.rend(); ++it) {
            Control* c = *it;
            if (c->isVisible() && c->isEnabled() && holds(c->bounds(), drag->x, drag->y)
                && c->handleEvent(code, data))
                return true;
        }
        return false;
    }
    if (code == uia::EvDrop)
        return false;
    return broadcast(code, data, false, true);
}

// ---- anchors and painting -----------------------------------------------

void Form::applyAnchors(uia::Size oldSize)
{
    const uia::Size newSize{m_width, m_height};
    // A copy, because setBounds may lead to changes of the list.
    const std::vector<Control*> list = m_controls;
    for (Control* c : list) {
        const std::uint32_t a = c->anchors();
        const uia::Rect r = anchoredBounds(c->bounds(), a, oldSize, newSize);
        const uia::Rect& b = c->bounds();
        if (r.left != b.left || r.top != b.top || r.right != b.right || r.bottom != b.bottom)
            c->setBounds(r);
    }
}

void Form::drawBackground(uia::Picture& picture, const uia::Rect& extent, const uia::Rect& rect)
{
    m_background.draw(picture, extent, 0, rect);
}

void Form::paintBackground(uia::Picture& picture, const Region& region)
{
    const uia::Rect extent{0, 0, m_width, m_height};
    forEachRect(region, [&](const uia::Rect& r) { drawBackground(picture, extent, r); });
}

bool Form::paint(uia::Picture& picture, const Region& region)
{
    paintBackground(picture, region);
    // List order is bottom to top, so higher layers cover lower ones; each control gets only its
    // share of the region.
    for (Control* c : m_controls) {
        if (!c->isVisible() || c->bounds().isEmpty())
            continue;
        const uia::Rect& b = c->bounds();
        Region part;
        Region::intersect(part, region, Region(b.left, b.top, b.right, b.bottom));
        if (!part.isEmpty())
            c->paintRegion(picture, part);
    }
    return true;
}

// ---- form registry ------------------------------------------------------

void registerFormClass(const char* name, FormFactory factory)
{
    if (name == nullptr || factory == nullptr)
        return;
    formRegistry().push_back(FormRegistryEntry{name, factory});
}

Form* createFormByName(const std::string& name)
{
    // The first entry with the name wins; an unknown name gives null.
    for (const FormRegistryEntry& e : formRegistry()) {
        if (e.name == name)
            return e.factory();
    }
    return nullptr;
}

void clearFormRegistry()
{
    formRegistry().clear();
}

std::size_t formRegistrySize()
{
    return formRegistry().size();
}

} // namespace vgl
