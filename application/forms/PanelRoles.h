// What the main panel asks of the panels it hosts, one interface per role.
//
// A panel form implements the role of its place in the main panel and
// registers its class and form resource; the main panel finds the role with
// a cast and skips a role whose panel is not there (its place then shows a
// pending frame). Every call runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <string>

namespace uia {
struct DragInfo;
}

namespace zorvik {

class LocationPath;
class MainForm;

/// The source panel (sample editor, source modes, instrument menu).
class SourceRole {
public:
    virtual ~SourceRole() = default;
    virtual void update(std::int32_t flags) = 0;
    virtual void signalActivity() { }
    virtual void applyEditSelection(bool reset) { (void)reset; }
    /// 0 single, 1 multi, 2 all groups.
    virtual std::int32_t editMode() const { return 0; }
    /// 0 sampler, 1 and 3 beat slicing, 2 time stretch.
    virtual std::int32_t sourceMode() const { return 0; }
    virtual bool isEditAll() const { return editMode() == 2; }
    virtual bool hasActiveEdit() const { return false; }
    virtual void createSourceSubForms() { }
    virtual void attachMainForm(MainForm* form) { (void)form; }
    virtual void resetSampleZoom() { }
    virtual void selectAllSlices(std::int32_t zone) { (void)zone; }
    virtual void refresh(std::int32_t what) { (void)what; }
    virtual void showMessage(const std::string& text) { (void)text; }
    /// Removes the zone marked for removal (asks the user first).
    virtual void removeZone() { }
};

/// The mapping panel (keyboard, zones, pitch-bend and wheel displays).
class MappingRole {
public:
    virtual ~MappingRole() = default;
    virtual void refresh() = 0;
    virtual void resetEditors() { }
    virtual void setPitchBendDisplay(float value) { (void)value; }
    virtual void setModWheelDisplay(float value) { (void)value; }
    /// Key -1 clears every highlight.
    virtual void highlightKey(std::int32_t key, bool on) { (void)key, (void)on; }
    virtual std::int32_t countHighlightedKeys() const { return 0; }
    virtual void playKey(std::int32_t key, bool down, std::int32_t a, std::int32_t b)
    {
        (void)key, (void)down, (void)a, (void)b;
    }
    virtual std::int32_t currentKey() const { return 36; }
    /// Adds the dragged samples as zones, on the keys at the point (x, y)
    /// in the panel, or from the first free key without a point (-1, -1).
    /// The slot that received them, or -1.
    virtual std::int32_t dropSamples(const uia::DragInfo& drag, int x, int y)
    {
        (void)drag, (void)x, (void)y;
        return -1;
    }
};

/// A panel that is brought up to date as a whole (module switch bar,
/// modulation panel, keyboard bar).
class RefreshRole {
public:
    virtual ~RefreshRole() = default;
    virtual void refreshPanel() = 0;
};

/// The effect head bar and the effect panel.
class EffectRole {
public:
    virtual ~EffectRole() = default;
    virtual void update() = 0;
    virtual void onNotify(std::int32_t flags) { (void)flags; }
    virtual void buildPresetMenus() { }
    virtual bool hasActiveEdit() const { return false; }
};

/// The browser's two set-up steps after creation.
class BrowserRole {
public:
    virtual ~BrowserRole() = default;
    virtual void setUp() = 0;
    /// Opens a SoundFont file in the tree and lists its programs, as a
    /// click on its "<Programs>" does. False when the tree cannot reach the
    /// file; an unreadable file is said so and counts as handled.
    virtual bool openSoundFont(const LocationPath& file) = 0;
};

/// The options-changed notice some panels take.
class OptionsRole {
public:
    virtual ~OptionsRole() = default;
    virtual void optionsChanged() = 0;
};

} // namespace zorvik
