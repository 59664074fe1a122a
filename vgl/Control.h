#pragma once
// The base of every element a form shows, and the control registry.
//
// A control has a class name (under which the registry created it), an
// instance name (an application class name, written back unchanged), an id
// (negative ids are never written to a form record), bounds in form
// coordinates (right and bottom exclusive), a layer 0..7, anchors, state
// flags, a dirty word and listeners. It lives in one Form, reached through the
// pointer set by attach; capture, keyboard, cursor, timers and coordinates go
// through that form and do nothing without one.
//
// Record (little-endian), written as version 6 (29 bytes): u32 version, i32
// left, top, right, bottom, u8 transparent, u32 anchors, u32 layer. Versions
// 0..5 begin with a short string (library path) and carry no bounds.
// Bounds read from a record must lie within ±32767 with no negative size
// (boundsInRange); a record outside is refused.
//
// Threads: user-interface thread only.

#include "gp/Region.h"
#include "uia/Events.h"
#include "uia/Window.h"

#include <cstdint>
#include <string>
#include <vector>

class StreamReader;

namespace uia {
class Picture;
}

namespace vgl {

class Form;
class FormHost;

/// The largest coordinate a stored control rectangle may carry.
constexpr int kMaxFormCoordinate = 32767;
/// True when every coordinate lies within ±kMaxFormCoordinate and the width
/// and height are not negative.
bool boundsInRange(const uia::Rect& r);

/// Control messages shared by every class.
enum ControlMessage : int {
    MsgValueChanged = 100001,
    MsgFocusChanged = 100002,
    MsgValueExtra = 100003,
    MsgEditStarted = 100004,
    MsgEditEnded = 100005,
    /// The input event that concluded a pointer interaction (menus, lists, trees).
    MsgPointerFinished = 100101,
};

/// Events the library delivers to controls besides those of the windowing layer.
enum ControlEvent : int {
    EvPointerEntered = 1003,
    EvPointerLeft = 1004,
    EvCaptureCancelled = 100001,
    EvKeyboardTaken = 100002,
};

/// The causing event at the head of a message's data.
struct SourceEvent {
    std::int32_t code = 0;
    void* data = nullptr;
};

struct FocusMessage {
    SourceEvent source;
    std::uint8_t focused = 0;
};

struct ValueMessage {
    std::int32_t value = 0;
    std::int32_t extra = 0;
};

class ControlListener {
public:
    virtual ~ControlListener() = default;
    virtual bool handle(int controlId, int message, void* data) = 0;
};

/// Anchor values per axis (horizontal: anchors & 0xF, vertical: anchors >> 4).
enum Anchor : std::uint32_t { AnchorNone = 0, AnchorStretch = 1, AnchorMove = 2, AnchorCentre = 3 };

class Control : public uia::EventTarget {
public:
    Control() = default;
    ~Control() override = default;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    bool doEvent(int code, void* data) override;
    virtual void setId(int id) { m_id = id; }
    virtual void setLayer(std::uint32_t layer);
    virtual void raise();
    virtual void setBounds(const uia::Rect& rect);
    virtual bool isTransparent() const { return m_transparent; }
    virtual bool opaqueRegion(Region& out) const;
    virtual void setEnabled(bool enabled);
    virtual void setVisible(bool visible);
    virtual bool isIndexed() const { return index(0) >= 0; }
    virtual int index(int part) const { return part == 0 ? m_index : -1; }
    virtual int indexAt(int x, int y) const;
    virtual bool hasIndex(int i) const { return index(0) >= 0 && index(0) == i; }
    virtual void setIndex(int i) { m_index = i; }
    virtual void setState(int part, int state);
    virtual int state(int part) const;
    virtual void redraw(std::uint32_t flags);
    virtual bool dirtyRegion(Region& out, std::uint32_t flags) const;
    virtual void clearDirty() { m_dirty = 0; }
    virtual void attach(Form* form) { m_form = form; }
    virtual void detach() { m_form = nullptr; }
    virtual void hostChanged() { }
    virtual void paint(uia::Picture& picture);
    virtual bool paintRegion(uia::Picture& picture, const Region& region);
    virtual void deactivate() { }
    virtual void addListener(ControlListener* listener) { m_listeners.push_back(listener); }
    virtual void removeListener(ControlListener* listener);
    virtual bool read(StreamReader& in);
    virtual bool write(StreamReader& out) const;
    virtual FormHost* hostPart() const { return nullptr; }
    virtual bool notify(int message, void* data, bool stopAtFirst);
    virtual bool notifyValue(int value, int extra);
    virtual bool paintFocusOverlay(uia::Picture& picture, const Region& region);

    // Services through the form (nothing without one).
    void setFocused(bool focused);
    bool capture();
    bool releaseCapture();
    bool isCapturing() const;
    bool takeKeyboard();
    bool releaseKeyboard();
    bool setCursor(uia::Cursor cursor);
    bool restoreCursor();
    bool addTimer(int timerId, int periodTicks);
    bool removeTimer(int timerId);
    bool pointToScreen(uia::Point& point) const;
    /// The dirty word, cleared.
    std::uint32_t takeDirty();

    const std::string& className() const { return m_className; }
    void setClassName(std::string name) { m_className = std::move(name); }
    const std::string& instanceName() const { return m_instanceName; }
    void setInstanceName(std::string name) { m_instanceName = std::move(name); }
    int id() const { return m_id; }
    const uia::Rect& bounds() const { return m_bounds; }
    std::uint32_t layer() const { return m_layer; }
    std::uint32_t anchors() const { return m_anchors; }
    void setAnchors(std::uint32_t anchors) { m_anchors = anchors; }
    void setTransparent(bool transparent) { m_transparent = transparent; }
    bool isFocusable() const { return m_focusable; }
    void setFocusable(bool focusable) { m_focusable = focusable; }
    bool isFocused() const { return m_focused; }
    bool isMarked() const { return m_marked; }
    void setMarked(bool marked) { m_marked = marked; }
    std::uint32_t dirty() const { return m_dirty; }
    bool isEnabled() const { return m_enabled; }
    bool isVisible() const { return m_visible; }
    Form* form() const { return m_form; }
    std::size_t listenerCount() const { return m_listeners.size(); }

    /// Process-wide overlay painters (none unless installed).
    using OverlayHook = void (*)(uia::Picture& picture, Control& control);
    static void setFocusHook(OverlayHook hook);
    static void setOverlayHook(OverlayHook hook);

protected:
    /// The control's layer without reordering (readers).
    void storeLayer(std::uint32_t layer) { m_layer = layer; }

private:
    std::string m_className;
    std::string m_instanceName;
    uia::Rect m_bounds;
    int m_id = 0;
    std::uint32_t m_layer = 3;
    bool m_transparent = true;
    std::uint32_t m_anchors = 0;
    bool m_focusable = false;
    bool m_focused = false;
    bool m_marked = false;
    std::uint32_t m_dirty = 0;
    bool m_enabled = false;
    bool m_visible = false;
    int m_index = -1;
    int m_state = 0;
    Form* m_form = nullptr;
    std::vector<ControlListener*> m_listeners;
};

/// The plain concrete control from which the application derives its own.
class UserControl : public Control {
public:
    ~UserControl() override = default;
};

using ControlFactory = Control* (*)();
using ClassNameGetter = const char* (*)();

void registerControlClass(const char* name, ControlFactory factory);
void registerControlClassByGetter(ClassNameGetter getter, ControlFactory factory);
/// A new control of the first entry whose name equals `name` exactly; null when none.
Control* createControl(const std::string& name);
void clearControlRegistry();
std::size_t controlRegistrySize();

/// The new bounds of a control with `anchors` when its form goes from oldSize to newSize.
uia::Rect anchoredBounds(
    const uia::Rect& bounds, std::uint32_t anchors, uia::Size oldSize, uia::Size newSize);

} // namespace vgl
