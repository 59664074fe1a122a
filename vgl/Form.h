#pragma once
// A rectangular panel of controls loaded from a form resource ("FRM").
//
// The form owns its controls, keeps them sorted by layer (bottom first, within
// a layer in insertion order), paints its background and the dirty parts of
// its controls, routes pointer, key, drag and timer events to them and keeps
// the capture, hover and cursor roles. It never owns a window: a FormHost
// shows it.
//
// Resource (little-endian, 32-bit words): version 1..4 (4 written); v1: the
// background picture id; v2+: the background record; v3+: width, height; then
// the count and the control entries. A v4 entry: u32 1, i32 id, class name and
// instance name (u32 length + bytes), the control's record. A v1..3 entry: id,
// four bounds words, the control's record (which names its library in a short
// string after its version word).
//
// Threads: user-interface thread only.

#include "gp/Region.h"
#include "uia/Events.h"
#include "uia/Window.h"
#include "vgl/Background.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class StreamReader;

namespace uia {
class Picture;
}

namespace vgl {

class Control;
class FormHost;
class FontMapLoader;
class PictureMapLoader;
class SkinResources;

class Form : public uia::EventTarget {
public:
    Form();
    ~Form() override;
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    bool doEvent(int code, void* data) override;
    /// Loads FRM `frmId` through the skin; false when missing or damaged (the
    /// controls read before the damage stay).
    virtual bool load(int frmId);
    virtual void setSize(uia::Size size);
    virtual void setActive(bool active);
    virtual void size(uia::Size& out) const { out = {m_width, m_height}; }
    virtual void resize(uia::Size size) { setSize(size); }
    virtual void preferredSize(uia::Size& out) const { out = {m_preferredWidth, m_preferredHeight}; }
    virtual void setPreferredSize(uia::Size size);
    virtual bool isTransparent() const { return m_transparent; }
    virtual bool opaqueRegion(Region& out) const;
    virtual void setSkinResources(SkinResources* skin) { m_skin = skin; }
    virtual void setHost(FormHost* host) { m_host = host; }
    virtual void loadBackground();
    virtual void unloadSkin();
    virtual void markAllDirty() { m_allDirty = true; }
    virtual void invalidateRegion(const Region& region);
    virtual void invalidateRect(const uia::Rect& rect);
    virtual bool takeUpdateRegion(Region& out);
    virtual void clearUpdate();
    virtual void addControl(Control* control);
    virtual void bringToFront(Control* control);
    virtual void removeControl(int id);
    virtual void deleteControl(int id);
    virtual void clear();
    virtual void reorderControl(Control* control);
    virtual void controlEnabledChanged(Control* control);
    virtual void controlVisibilityChanged(Control* control);
    virtual void setFocusControl(Control* control, bool flag);
    virtual void setKeyTarget(Control* control, bool flag);
    virtual void setCursor(Control* control, uia::Cursor cursor);
    virtual void restoreCursor();
    virtual void hostChanged();
    virtual bool paint(uia::Picture& picture, const Region& region);
    virtual bool read(StreamReader& in);
    virtual bool write(StreamReader& out) const;
    virtual bool pointToScreen(uia::Point& point) const;
    virtual bool pointToWindow(uia::Point& point) const;
    virtual bool rectToScreen(uia::Rect& rect) const;
    virtual bool rectToWindow(uia::Rect& rect) const;
    virtual Control* indexedControlAt(int x, int y, int* index) const;
    virtual Control* findByIndex(int index) const;
    virtual bool dispatchPointer(int code, void* data);
    virtual void applyAnchors(uia::Size oldSize);
    virtual void drawBackground(uia::Picture& picture, const uia::Rect& extent, const uia::Rect& rect);
    virtual void paintBackground(uia::Picture& picture, const Region& region);

    /// The first control with `id`, or null.
    Control* control(int id) const;
    /// The control with `id` when it is of the class registered as `className`;
    /// anything else is a failed assertion reported with `file` and `line`.
    Control* typedControl(int id, const char* className, const char* file, int line) const;
    void setResizable(bool resizable, uia::Size minimum);
    void setBackgroundMode(std::uint32_t mode);
    void setBackgroundPicture(std::uint32_t id);
    void setBackgroundColour(std::uint32_t colour);
    /// The skin's picture loader; null without a skin.
    PictureMapLoader* pictureLoader() const;
    FontMapLoader* fontLoader() const;
    void setCapture(Control* control);
    void releaseCapture();
    void invalidateAll();
    bool addTimer(Control* control, int timerId, int period);
    bool removeTimer(Control* control, int timerId);
    /// Delivers `code` to the visible (and unless includeDisabled, enabled)
    /// controls from topmost down; a change of the list during a call resumes
    /// the walk at the control recorded before it.
    bool broadcast(int code, void* data, bool stopAtFirst, bool includeDisabled);

    const std::vector<Control*>& controls() const { return m_controls; }
    const Background& background() const { return m_background; }
    int resourceId() const { return m_resourceId; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    bool isReady() const { return m_ready; }
    bool isActive() const { return m_active; }
    bool isResizable() const { return m_resizable; }
    bool pictureVariant() const { return m_pictureVariant; }
    SkinResources* skin() const { return m_skin; }
    FormHost* host() const { return m_host; }
    Control* captureControl() const { return m_captureControl; }
    Control* hoverControl() const { return m_hoverControl; }
    Control* cursorControl() const { return m_cursorControl; }
    std::size_t timerCount() const { return m_timers.size(); }

private:
    struct TimerSlot {
        Control* control;
        int id;
        int period;
        int countdown;
    };

    bool readControl(StreamReader& in, bool oldLayout);
    bool writeControl(StreamReader& out, const Control& control) const;
    void insertByLayer(Control* control);
    bool contains(const Control* control) const;
    void tick(void* data);
    void dropRoles(Control* control);
    void unlinkControl(int id, bool destroy);

    bool m_ready = false;
    int m_resourceId = -1;
    int m_width = 300, m_height = 200;
    int m_minWidth = 0, m_minHeight = 0;
    int m_preferredWidth = 0, m_preferredHeight = 0;
    Background m_background;
    bool m_active = false;
    bool m_resizable = false;
    bool m_transparent = false;
    bool m_pictureVariant = false;
    SkinResources* m_skin = nullptr;
    FormHost* m_host = nullptr;
    std::vector<Control*> m_controls;
    Control* m_captureControl = nullptr;
    Control* m_hoverControl = nullptr;
    Control* m_pendingHover = nullptr;
    Control* m_cursorControl = nullptr;
    bool m_allDirty = true;
    Region m_updateRegion;
    std::vector<TimerSlot> m_timers;
    /// The index of the control a walk visits after the one at i had its
    /// event call; -1 ends the walk.
    std::ptrdiff_t nextAfterCall(std::ptrdiff_t i) const;

    bool m_listChanged = false;
    Control* m_resumeAfter = nullptr;
};

using FormFactory = Form* (*)();
/// Appends {name, factory}; the first entry of a name wins on lookup.
void registerFormClass(const char* name, FormFactory factory);
Form* createFormByName(const std::string& name);
void clearFormRegistry();
std::size_t formRegistrySize();

} // namespace vgl
