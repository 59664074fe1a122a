// The mapping panel: the keyboard strip of the main window.
//
// 61 key switches show which keys of the current instrument are mapped and
// in which playback mode, play the instrument when clicked (with a latching
// hold mode) and light up for keys played from MIDI. Above the keys the zone
// strip draws every zone's key range as a bar, below them the root key strip
// a marker under every root key; dragging on them moves, stretches and
// copies zones. A right click opens the zone menu (remove, copy, paste
// through the zone clipboard); files dropped on the keys become zones.
//
// Key colours are frames of the key pictures: 0 free, 1 sampler or
// streaming (also on_key ranges), 2 drag or drop preview, 3 the stretching
// machines, 4 slice machine, 5 linked zone; +6 when lit.
//
// Committed key edits go through SamplerEngine::setZoneMapping, so notes
// that play go on and the next note finds the zone at its new keys; copies,
// pastes, removals and drops run inside one suspend bracket each.
//
// Threads: user-interface thread only. The engine's key, bend and wheel
// displays reach the panel through the main panel's tick.
#pragma once

#include "Engine/Base/LocationPath.h"
#include "application/forms/AppForm.h"
#include "application/forms/PanelRoles.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace uia {
class Picture;
struct DragInfo;
struct MouseEvent;
} // namespace uia

namespace vgl {
class Label;
class Selector;
class Switch;
} // namespace vgl

namespace zorvik {

class LocationPath;
class RootKeyEditor;
class ZoneEditor;
class ZoneClipboard;
struct ZoneRecord;
struct ZoneExtra;

class MappingForm : public AppForm, public MappingRole {
public:
    static constexpr int kFormId = 4;
    static constexpr int kKeys = 61;
    /// Control ids of the key switches, key index 0 first.
    static const std::array<int, kKeys> kKeyIds;
    enum ControlId : int {
        kPitchBend = 3,
        kModWheel = 4,
        kClose = 66,
        kZoneStrip = 68,
        kOctaveDown = 69,
        kHold = 70,
        kOctaveUp = 71,
        kOctaveLabel = 74,
        kKeyboardOptions = 75,
        kRootStrip = 76,
    };
    enum MenuCommand : int { kRemoveZone = 1000, kCopyZone = 1001, kPasteZone = 1002 };
    enum DragState : int { kIdle = 0, kMove = 1, kLowEdge = 2, kHighEdge = 3, kPlace = 4, kRootKey = 5 };

    MappingForm();
    ~MappingForm() override;
    static vgl::Form* create() { return new MappingForm; }

    // --- Form ------------------------------------------------------------
    bool load(int frmId) override;
    bool doEvent(int code, void* data) override;
    bool dispatchPointer(int code, void* data) override;
    bool handle(int id, int message, void* data) override { return onControlChanged(id, message, data); }

    // --- What the main panel calls -----------------------------------------
    void refresh() override;
    void resetEditors() override;
    void setPitchBendDisplay(float value) override;
    void setModWheelDisplay(float value) override;
    void highlightKey(std::int32_t key, bool on) override;
    std::int32_t countHighlightedKeys() const override;
    void playKey(std::int32_t key, bool down, std::int32_t ignoreHold, std::int32_t selectZone) override
    {
        playKey(key, down, ignoreHold != 0, selectZone != 0, false);
    }
    std::int32_t playKey(std::int32_t key, bool on, bool ignoreHold, bool selectZone, bool silent);

    // --- Keyboard ------------------------------------------------------------
    bool onControlChanged(int id, int message, void* data);
    void refreshKeys();
    void clearHighlight();
    void showOctaveLabel();
    void sendPitchBend();
    /// Key index (0..60) under a horizontal position, or -1.
    std::int32_t keyIndexAt(int x) const;
    /// MIDI key of a key switch, or -1.
    std::int32_t keyIndexOfControl(int id) const;
    bool isBlackKey(int id) const;
    vgl::Switch* keySwitch(int index) const;
    std::int32_t lowestKey() const { return m_lowest; }
    std::int32_t keyFrame(int index) const;
    std::int32_t dragState() const { return m_drag; }
    std::pair<int, int> highlight() const { return {m_first, m_last}; }
    static bool holdMode() { return s_hold; }
    static void resetSharedState();

    // --- Zone and root key strips ------------------------------------------
    struct Column {
        int left = 0, right = 0;
    };
    Column zoneColumn(int index) const;
    void drawZoneBars(uia::Picture& picture);
    void drawRootKeys(uia::Picture& picture);
    bool isOnRootMarker(int x, int y) const;
    /// Key index whose root marker hit zone holds x, or -1.
    std::int32_t rootMarkerKeyAt(int x) const;
    /// Key index and keys per item at a point; true when either changed.
    bool dropTargetAt(int x, int y, int& start, int& count) const;
    void copyZoneToKeys(Zone* zone, std::int32_t low, std::int32_t high);

    // --- Zone menu, clipboard and drops --------------------------------------
    std::int32_t zoneMenu(const uia::MouseEvent& event);
    /// The chosen menu command at a key index (tests run it without a menu).
    void runZoneCommand(int command, std::int32_t keyIndex);
    void copyZone();
    void pasteZone(std::int32_t keyIndex);
    /// Fills a zone from record `index` and its markers; every value is
    /// checked against the zone's own sample first.
    static void applyClipboardRecord(SamplerEngine& engine, std::int32_t slot, std::int32_t zone,
        const std::vector<ZoneRecord>& records, const std::vector<ZoneExtra>& extras, std::size_t index);
    /// The sample locations a drag carries, in order, each once.
    static std::vector<std::string> droppedFiles(const uia::DragInfo& drag);
    /// What a drag brings as zones, in order: the files of a file list, or
    /// the browser rows of a sample kind (and, for the drop itself, of
    /// instrument kind 4). A drag of any other type brings nothing.
    static std::vector<LocationPath> droppedLocations(const uia::DragInfo& drag, bool forDrop);
    /// Adds the files as zones; the slot that took them, or -1.
    std::int32_t dropSamples(const uia::DragInfo& drag, int x, int y) override;
    std::int32_t dropSamples(const std::vector<std::string>& files, int x, int y);
    std::int32_t dropSamples(const std::vector<LocationPath>& locations, int x, int y);

private:
    void bind();
    void setKeyFrame(int index, std::int32_t frame);
    void lightPreview();
    Zone* zoneAt(std::int32_t key, std::int32_t* index = nullptr) const;
    void sendMidi(std::uint8_t status, std::uint8_t a, std::uint8_t b, bool markDirty = true);
    std::uint8_t channel() const;
    void setStripCursor(int cursor);
    void commitMapping(Zone& z, std::int32_t low, std::int32_t high, std::int32_t root);
    bool dragOver(uia::DragInfo& drag);
    bool drop(uia::DragInfo& drag);
    Zone* copiedZone(std::int32_t slot) const;

    std::array<vgl::Switch*, kKeys> m_keys{};
    vgl::Switch *m_close = nullptr, *m_options = nullptr, *m_down = nullptr, *m_up = nullptr,
                *m_hold = nullptr;
    int m_grabbedMarker = -1;
    vgl::Label* m_octave = nullptr;
    vgl::Selector *m_bend = nullptr, *m_wheel = nullptr;
    vgl::Control *m_rootStrip = nullptr, *m_zoneStrip = nullptr;
    RootKeyEditor* m_rootEditor = nullptr;
    ZoneEditor* m_zoneEditor = nullptr;
    int m_drag = kIdle;
    int m_first = -1, m_last = -1;
    /// The zone "Copy Zone" took: its slot and the zone itself, so that a
    /// paste elsewhere or after edits never borrows an unrelated zone.
    std::int32_t m_copiedSlot = -1;
    std::int32_t m_copiedZone = -1;
    const Zone* m_copiedObject = nullptr;
    std::int32_t m_lowest = 36;
    static bool s_hold;
    static int s_anchor;
};

} // namespace zorvik
