// The main panel: the form window that fills the main window and hosts every
// other panel as a sub-form, the selection the whole user interface works on
// (instrument slot, group, zone, key position, held keys) and the engine's
// editor.
//
// Panels are made by class name through the form registry and found again
// through their role interfaces (PanelRoles.h). A place whose class or form
// resource is not there shows a pending frame of the panel's size, so a panel
// only has to register its class and form to appear.
//
// Panels tell each other about changes only through notify() and its change
// flags: 31 everything, 256 the zone selection, 512 and 1024 the source
// panel, 64 the mapping, 1..32 an effect module, 4096..0x10000 an effect head.
//
// Threads: the engine calls filterMidiMessage, showKey, showPitchBend,
// showModWheel and showControllerPair on the audio thread. They store atomics
// only (a bitmap of keys, the bend and wheel values, an activity mark and the
// last played key); applyAudioDisplays() on the user-interface tick shows
// them. Everything else runs on the user-interface thread.
#pragma once

#include "Engine/Core/SamplerEngine.h"
#include "application/forms/PanelRoles.h"
#include "vgl/Control.h"
#include "vgl/FormHost.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class AudioIO;
namespace uia {
class Controller;
struct DragInfo;
} // namespace uia

namespace zorvik {

class Instrument;
class LocationPath;
class SamplerEngine;
class Zone;

/// The editor side of the main panel: the audio bridge it suspends when it
/// goes away, and the editor calls with their default answers.
class MainFormBase : public vgl::FormWindow, public EngineEditor {
public:
    MainFormBase() = default;
    ~MainFormBase() override;
    void setAudioIO(AudioIO* io) { m_audioIO = io; }
    AudioIO* audioIO() const { return m_audioIO; }
    bool quitAllowed() override = 0;
    /// Asks for the content library folder (the engine, when the content
    /// file cannot be opened at start).
    void chooseLibraryFolder(bool showRestartNote);

private:
    AudioIO* m_audioIO = nullptr;
};

class MainForm : public MainFormBase, public vgl::ControlListener {
public:
    /// The places of the sub-forms, in creation order.
    enum Place : int {
        kBrowser,
        kSource,
        kModSwitch,
        kModulation,
        kModulationPlaceholder,
        kEfxHead,
        kEfx,
        kEfxPlaceholder,
        kMapping,
        kKeyboard,
        kPlaceCount
    };
    struct PlaceInfo {
        int frmId;
        const char* className;
        const char* label;
        bool shown;
        int width, height;
    };
    static const PlaceInfo& placeInfo(int place);
    static constexpr int kBrowserWidth = 194;

    MainForm();
    ~MainForm() override;
    static MainForm* create() { return new MainForm; }

    bool handle(int, int, void*) override { return false; }

    // --- Editor ---------------------------------------------------------
    void setEngine(SamplerEngine* engine) override { m_engine = engine; }
    SamplerEngine* engine() const { return m_engine; }
    void showKey(std::int32_t key, bool on) override { onKey(key, on); }
    void onKey(std::int32_t key, bool on);
    void refreshAll() override { notify(31); }
    void showPitchBend(float value) override;
    void showModWheel(float value) override;
    void tickWorkPending() noexcept override { stirTimers(); }
    void createSubForms() override;
    void selectInstrument(std::int32_t slot) override;
    bool quitAllowed() override { return true; }
    void openOptions() override { openOptionsDialog(); }
    void showAbout() override;

    /// User-interface tick: shows what the audio thread stored; true when
    /// there was anything to show.
    bool applyAudioDisplays();
    /// The controller whose resting timers a display from the audio thread
    /// stirs (null: none).
    void setTimerStir(uia::Controller* controller)
    {
        m_timerStir.store(controller, std::memory_order_release);
    }

    // --- Sub-forms and layout --------------------------------------------
    void destroySubForms();
    void relayout(vgl::Form* from) override;
    /// A drag over (1300) or drop (1301) at a window point, given to the
    /// panel under it in its own coordinates; true when that panel takes it.
    bool routeDrag(int code, uia::DragInfo& drag);
    vgl::Form* subForm(int place) const { return m_forms[static_cast<std::size_t>(place)]; }
    bool isReady() const { return m_ready; }
    void notify(std::int32_t flags);
    void applyViewFlags();
    void showModulation(bool on);
    void showMapping(bool on);
    void showEffects(bool on);
    void showBrowser(bool on);
    bool browserShown() const { return m_showBrowser; }
    bool effectsShown() const { return m_showEffects; }
    bool modulationShown() const { return m_showModulation; }

    // --- Selection --------------------------------------------------------
    std::int32_t currentSlot() const;
    std::int32_t currentInstrument() const;
    Instrument* instrument() const;
    std::int32_t currentGroup() const;
    void setCurrentGroup(std::int32_t g);
    std::int32_t currentZone() const;
    void selectZone(std::int32_t z);
    void selectZoneObject(std::int32_t slot, Zone* zone, bool force);
    Zone* zoneAtKey(std::int32_t key) const;
    void selectZoneAtKey(std::int32_t key);
    void selectZoneOfPlayedKey();
    std::int32_t nextZoneByKey(bool up);
    std::int32_t firstFreeKey(std::int32_t start, std::int32_t n) const;
    void setCurrentKey(std::int32_t k) { m_keyPosition = k; }
    std::int32_t keyPosition() const { return m_keyPosition; }
    std::int32_t linkedZone() const;
    void selectOnlyGroup(std::int32_t slot, std::int32_t g);
    void refreshEditSelection(std::int32_t slot);
    std::int32_t zoneToRemove() const { return m_zoneToRemove; }
    void setZoneToRemove(std::int32_t z) { m_zoneToRemove = z; }
    bool isKeyHeld(std::int32_t key) const;
    void setKeyHeld(std::int32_t key, bool held);
    bool isBusy() const { return m_busy; }
    void setBusy(bool busy) { m_busy = busy; }
    std::int32_t lastPlayedKey() const { return m_lastPlayedKey.load(std::memory_order_relaxed); }
    void markSourceFormDirty();
    void updateMapping(std::int32_t key, bool down, std::int32_t a, std::int32_t b);
    bool hasActiveEdit() const;
    std::int32_t selectedEffect() const { return m_selectedEffect; }
    void setSelectedEffect(std::int32_t e);
    /// The source panel's answers, or their defaults without one.
    std::int32_t sourceMode() const;
    std::int32_t editMode() const;
    bool isEditAll() const;

    // --- Parameters -------------------------------------------------------
    void queryParameter(std::int32_t& out, std::int32_t id, std::int32_t a, std::int32_t b) const;
    void setGroupParameter(std::int32_t id, ParameterWord value, std::int32_t group, std::int32_t flag);
    void moveEffectSlot(std::int32_t x, std::int32_t effect);

    // --- Commands -----------------------------------------------------------
    std::int32_t addSampleZones(std::int32_t slot, const LocationPath& path, std::int32_t a, std::int32_t b,
        std::int32_t key, std::int32_t n);
    void loadFileIntoSlot(std::int32_t slot, const LocationPath& path);
    std::int32_t mapSlices();
    /// The first key above the zone's range that no zone covers (at most
    /// 127); min(high + 1, 127) when every one is covered.
    std::int32_t firstSliceKey(const Zone& zone) const;
    void exportSlicesMidi(std::int32_t slot, std::int32_t zone);
    void selectAllSlices(std::int32_t slot, std::int32_t zone);
    void openOptionsDialog();
    void openKeyboardOptions(std::int32_t group);
    /// Runs the automation assignment dialog for a parameter of the
    /// instrument (instrumentLevel) or of the current group; result 1
    /// assigns the chosen controller, 2 removes the assignment; then 31.
    void openAutomationDialog(
        std::int32_t id, std::int32_t extra, bool instrumentLevel, std::int32_t modulator);
    void openTempoDialog(std::int32_t zone, std::int32_t group);
    void openNetworkSync();
    bool addToCurrentGroup = false;

    /// The role of a place, or null while its panel is missing.
    template <typename Role> Role* role(int place) const { return dynamic_cast<Role*>(subForm(place)); }

private:
    void swapIn(int off, int on);
    SourceRole* source() const { return role<SourceRole>(kSource); }
    MappingRole* mapping() const { return role<MappingRole>(kMapping); }
    EffectRole* efx() const { return role<EffectRole>(kEfx); }
    EffectRole* efxHead() const { return role<EffectRole>(kEfxHead); }
    void refreshPlace(int place) const;

    SamplerEngine* m_engine = nullptr;
    std::int32_t m_currentSlot = -1;
    std::int32_t m_currentGroup = 0;
    bool m_ready = false;
    bool m_busy = true;
    std::atomic<std::int32_t> m_keyReentry{0};
    std::int32_t m_selectedEffect = 0;
    std::atomic<std::int32_t> m_lastPlayedKey{-1};
    std::int32_t m_keyPosition = 0;
    std::vector<std::int32_t> m_heldKeys;
    bool m_showKeyboard = true, m_showEffects = true, m_showModulation = true, m_showBrowser = false;
    std::array<vgl::Form*, kPlaceCount> m_forms{};
    std::int32_t m_zoneToRemove = -1;

    // Written on the audio thread, shown on the user-interface tick.
    std::array<std::atomic<std::uint32_t>, 4> m_keysDown{};
    std::array<std::atomic<std::uint32_t>, 4> m_keysChanged{};
    std::atomic<bool> m_clearKeys{false};
    std::atomic<float> m_bend{0.0f};
    std::atomic<float> m_wheel{0.0f};
    std::atomic<bool> m_bendChanged{false}, m_wheelChanged{false};
    std::atomic<bool> m_activity{false};
    std::atomic<uia::Controller*> m_timerStir{nullptr};
    void stirTimers() noexcept;
};

} // namespace zorvik
