// Control base behaviour, the control record and the control registry.
#include "vgl/Control.h"

#include "gp/ByteStream.h"
#include "uia/Picture.h"
#include "vgl/Form.h"
#include "vgl/src/RegionRects.h"

#include <algorithm>
#include <cstring>

namespace vgl {

namespace {

// Gives controls their shared behaviour: setters that mark a control dirty or tell its form,
// painting within a clip, listener messages, the base record, and a registry that creates controls
// by name. Dirty flags only gather in redraw; the form later takes them with takeDirty and turns
// them into an area through dirtyRegion. Requests such as capture, timers and cursor pass on to
// the form and return false while there is none. The two hooks are shared by all controls and are
// skipped while null.
Control::OverlayHook g_focusHook = nullptr;
Control::OverlayHook g_overlayHook = nullptr;

struct RegistryEntry {
    std::string name;
    ControlFactory factory;
};

// Built on first use, so classes can register while other files' statics are still being
// initialised.
std::vector<RegistryEntry>& registry()
{
    static std::vector<RegistryEntry> entries;
    return entries;
}

bool inRange(int v)
{
    return v >= -kMaxFormCoordinate && v <= kMaxFormCoordinate;
}

bool sameRect(const uia::Rect& a, const uia::Rect& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

} // namespace

void Control::setFocusHook(OverlayHook hook)
{
    g_focusHook = hook;
}

void Control::setOverlayHook(OverlayHook hook)
{
    g_overlayHook = hook;
}

bool Control::doEvent(int code, void* data)
{
    if (code == uia::EvMouseButton && data != nullptr) {
        const auto* mouse = static_cast<const uia::MouseEvent*>(data);
        // A button 1 event other than action 2 asks for the focus; a control that cannot take it
        // passes false. The event still counts as unhandled, so the form offers it to the control
        // beneath.
        if (mouse->button == 1 && mouse->action != 2 && m_form != nullptr)
            m_form->setFocusControl(this, m_focusable);
        return false;
    }
    if (code == EvKeyboardTaken) {
        deactivate();
        return true;
    }
    return false;
}

void Control::setLayer(std::uint32_t layer)
{
    if (layer > 7)
        layer = 6;
    if (layer == m_layer)
        return;
    m_layer = layer;
    // The form's list is ordered by layer, so a change has to move the control there.
    if (m_form != nullptr)
        m_form->reorderControl(this);
}

void Control::raise()
{
    if (m_form != nullptr)
        m_form->bringToFront(this);
}

void Control::setBounds(const uia::Rect& rect)
{
    if (sameRect(rect, m_bounds))
        return;
    redraw(0);
    if (m_form == nullptr) {
        m_bounds = rect;
        return;
    }
    // The dirty flags are resolved against the new bounds later, so the strip left behind must be
    // invalidated here: moved from 0..10 to 5..15, that is 0..5.
    Region oldArea(m_bounds.left, m_bounds.top, m_bounds.right, m_bounds.bottom);
    Region newArea(rect.left, rect.top, rect.right, rect.bottom);
    Region uncovered;
    Region::subtract(uncovered, oldArea, newArea);
    m_form->invalidateRegion(uncovered);
    m_bounds = rect;
    m_form->invalidateAll();
}

// False means transparent and leaves out untouched; an empty control counts as opaque with an
// empty region.
bool Control::opaqueRegion(Region& out) const
{
    if (isTransparent())
        return false;
    if (m_bounds.isEmpty())
        out.setEmpty();
    else
        out.setRect(RegionRect{m_bounds.left, m_bounds.top, m_bounds.right, m_bounds.bottom});
    return true;
}

void Control::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    // Set before the form is told, because the form reads the flag to decide which roles the
    // control loses.
    m_enabled = enabled;
    if (m_form != nullptr)
        m_form->controlEnabledChanged(this);
}

void Control::setVisible(bool visible)
{
    if (visible == m_visible)
        return;
    m_visible = visible;
    if (m_form != nullptr)
        m_form->controlVisibilityChanged(this);
    // Shown, it is drawn; hidden, its area is drawn again without it.
    redraw(0);
}

int Control::indexAt(int /*x*/, int /*y*/) const
{
    return index(0);
}

void Control::setState(int /*part*/, int state)
{
    if (state == m_state)
        return;
    m_state = state;
    redraw(0);
}

int Control::state(int /*part*/) const
{
    return m_state;
}

void Control::redraw(std::uint32_t flags)
{
    // 0 asks for everything and becomes a full mask, since 0 in m_dirty means there is nothing to
    // draw.
    m_dirty |= flags == 0 ? 0xFFFFu : flags;
}

// The flags only say whether something is dirty; the area is the whole control whichever bits are
// set.
bool Control::dirtyRegion(Region& out, std::uint32_t flags) const
{
    if (flags == 0)
        return false;
    if (m_bounds.isEmpty())
        out.setEmpty();
    else
        out.setRect(RegionRect{m_bounds.left, m_bounds.top, m_bounds.right, m_bounds.bottom});
    return true;
}

std::uint32_t Control::takeDirty()
{
    const std::uint32_t flags = m_dirty;
    m_dirty = 0;
    return flags;
}

void Control::paint(uia::Picture& picture)
{
    if (m_focused && g_focusHook != nullptr)
        g_focusHook(picture, *this);
    if (m_marked && g_overlayHook != nullptr)
        g_overlayHook(picture, *this);
}

bool Control::paintRegion(uia::Picture& picture, const Region& region)
{
    forEachRect(region, [&](const uia::Rect& r) {
        uia::PictureStateSaver saver(picture);
        uia::Rect clip = r;
        // Each piece is cut to the clip already in force, so a nested control cannot draw outside
        // its surroundings.
        if (picture.clipOn()) {
            clip.left = std::max(clip.left, picture.clipLeft());
            clip.top = std::max(clip.top, picture.clipTop());
            clip.right = std::min(clip.right, picture.clipRight());
            clip.bottom = std::min(clip.bottom, picture.clipBottom());
        }
        // Edges that do not meet give a reversed rectangle, say left 50 and right 20; it becomes a
        // plain empty clip.
        if (clip.isEmpty())
            clip = uia::Rect{0, 0, 0, 0};
        picture.setClip(clip);
        paint(picture);
    });
    if (isIndexed() && g_overlayHook != nullptr)
        paintFocusOverlay(picture, region);
    return true;
}

bool Control::paintFocusOverlay(uia::Picture& picture, const Region& region)
{
    if (g_overlayHook == nullptr)
        return false;
    forEachRect(region, [&](const uia::Rect& r) {
        uia::PictureStateSaver saver(picture);
        picture.setClip(r);
        g_overlayHook(picture, *this);
    });
    return true;
}

void Control::removeListener(ControlListener* listener)
{
    const auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end())
        m_listeners.erase(it);
}

bool Control::notify(int message, void* data, bool stopAtFirst)
{
    // The count is fixed first, so a listener appended during the call waits for the next message.
    const std::size_t count = m_listeners.size();
    bool handled = false;
    for (std::size_t i = 0; i < count; ++i) {
        // A listener that removed listeners of this control shortens the list.
        if (i >= m_listeners.size())
            break;
        if (m_listeners[i]->handle(m_id, message, data)) {
            handled = true;
            if (stopAtFirst)
                break;
        }
    }
    return handled;
}

bool Control::notifyValue(int value, int extra)
{
    ValueMessage message{value, extra};
    return notify(MsgValueExtra, &message, false);
}

// Bounds from a record must lie within the form limit on both sides and must not be reversed; zero
// width or height passes.
bool boundsInRange(const uia::Rect& r)
{
    return inRange(r.left) && inRange(r.top) && inRange(r.right) && inRange(r.bottom) && r.right >= r.left
        && r.bottom >= r.top;
}

bool Control::read(StreamReader& in)
{
    const std::uint32_t version = in.readU32();
    if (version >= 6) {
        uia::Rect r;
        r.left = in.readS32();
        r.top = in.readS32();
        r.right = in.readS32();
        r.bottom = in.readS32();
        const std::uint8_t transparent = in.readU8();
        const std::uint32_t anchors = in.readU32();
        const std::uint32_t layer = in.readU32();
        // Checked before anything is stored, so a bad record leaves the control as it was.
        if (!in.ok() || !boundsInRange(r))
            return false;
        setBounds(r);
        m_transparent = transparent != 0;
        m_anchors = anchors;
        // Stored directly, without reordering: the control gets its place when Form::addControl
        // inserts it after the read.
        m_layer = layer;
        return true;
    }
    // Records before version 6 hold no bounds; the form entry around them supplies those.
    // Form::readControl has already used the name to pick the class, so it is dropped here.
    delete[] in.readShortString();
    in.readU32();
    m_anchors = 0;
    switch (version) {
    case 2:
        in.readU32();
        break;
    case 3:
        m_transparent = in.readU32() != 0;
        in.readU32();
        break;
    case 4:
        m_transparent = in.readU32() != 0;
        break;
    case 5:
        m_transparent = in.readU32() != 0;
        m_anchors = in.readU32();
        break;
    default:
        break;
    }
    return in.ok();
}

bool Control::write(StreamReader& out) const
{
    out.writeU32(6);
    out.writeU32(static_cast<std::uint32_t>(m_bounds.left));
    out.writeU32(static_cast<std::uint32_t>(m_bounds.top));
    out.writeU32(static_cast<std::uint32_t>(m_bounds.right));
    out.writeU32(static_cast<std::uint32_t>(m_bounds.bottom));
    out.writeU8(m_transparent ? 1 : 0);
    out.writeU32(m_anchors);
    out.writeU32(m_layer);
    return out.ok();
}

void Control::setFocused(bool focused)
{
    if (!m_focusable)
        return;
    m_focused = focused;
    // Losing the focus also ends the mark, so paint stops calling the overlay hook.
    if (!focused)
        m_marked = false;
    redraw(0);
    FocusMessage message;
    message.focused = focused ? 1 : 0;
    notify(MsgFocusChanged, &message, false);
}

bool Control::capture()
{
    if (m_form == nullptr)
        return false;
    m_form->setCapture(this);
    return true;
}

// Drops the form's capture even when another control holds it; isCapturing tells whether it is
// this one.
bool Control::releaseCapture()
{
    if (m_form == nullptr)
        return false;
    m_form->releaseCapture();
    return true;
}

bool Control::isCapturing() const
{
    return m_form != nullptr && m_form->captureControl() == this;
}

bool Control::takeKeyboard()
{
    if (m_form == nullptr)
        return false;
    // Focus comes first, then the keys; releaseKeyboard gives back only the keys.
    m_form->setFocusControl(this, true);
    m_form->setKeyTarget(this, true);
    return true;
}

bool Control::releaseKeyboard()
{
    if (m_form == nullptr)
        return false;
    m_form->setKeyTarget(this, false);
    return true;
}

bool Control::setCursor(uia::Cursor cursor)
{
    if (m_form == nullptr)
        return false;
    m_form->setCursor(this, cursor);
    return true;
}

bool Control::restoreCursor()
{
    if (m_form == nullptr)
        return false;
    m_form->restoreCursor();
    return true;
}

bool Control::addTimer(int timerId, int periodTicks)
{
    return m_form != nullptr && m_form->addTimer(this, timerId, periodTicks);
}

bool Control::removeTimer(int timerId)
{
    return m_form != nullptr && m_form->removeTimer(this, timerId);
}

bool Control::pointToScreen(uia::Point& point) const
{
    return m_form != nullptr && m_form->pointToScreen(point);
}

namespace {

// Moves one axis's edges for an anchor mode: stretch moves the far edge,
// move shifts both, centre shifts both by the change of the half size.
void anchorAxis(int& nearEdge, int& farEdge, std::uint32_t mode, int oldLength, int newLength)
{
    switch (mode) {
    case AnchorStretch:
        farEdge += newLength - oldLength;
        break;
    case AnchorMove:
        nearEdge += newLength - oldLength;
        farEdge += newLength - oldLength;
        break;
    case AnchorCentre:
        // Each half is rounded on its own so that single steps add up: 100 to 101 shifts by 0 and
        // 101 to 102 by 1, where halving the difference would give 0 twice.
        nearEdge += newLength / 2 - oldLength / 2;
        farEdge += newLength / 2 - oldLength / 2;
        break;
    default:
        break;
    }
}

} // namespace

uia::Rect anchoredBounds(const uia::Rect& bounds, std::uint32_t anchors, uia::Size oldSize, uia::Size newSize)
{
    uia::Rect r = bounds;
    // The low four bits steer left and right, the bits above them top and bottom: 0x21 means mode
    // 1 across and mode 2 down.
    anchorAxis(r.left, r.right, anchors & 0xF, oldSize.width, newSize.width);
    anchorAxis(r.top, r.bottom, anchors >> 4, oldSize.height, newSize.height);
    return r;
}

void registerControlClass(const char* name, ControlFactory factory)
{
    if (name == nullptr || factory == nullptr)
        return;
    // Duplicates are kept; createControl takes the first match, so an earlier registration wins.
    registry().push_back(RegistryEntry{name, factory});
}

void registerControlClassByGetter(ClassNameGetter getter, ControlFactory factory)
{
    if (getter != nullptr)
        registerControlClass(getter(), factory);
}

Control* createControl(const std::string& name)
{
    for (const RegistryEntry& entry : registry()) {
        if (entry.name == name) {
            Control* control = entry.factory();
            // The control remembers the name it was found under, which Form::writeControl stores
            // and a later read looks up again.
            if (control != nullptr)
                control->setClassName(entry.name);
            return control;
        }
    }
    return nullptr;
}

void clearControlRegistry()
{
    registry().clear();
}

std::size_t controlRegistrySize()
{
    return registry().size();
}

} // namespace vgl
