// The source panel: the instrument strip of the main window. It shows and
// edits the current slot's instrument (name, MIDI channel, volume and output
// meters, group, edit mode, source mode, tempo, tune or speed, memory) and
// hosts the sample editor of the edited zone.
//
// Threads: user-interface thread only.
#pragma once

#include "Engine/Parameters/ParameterCurve.h"
#include "application/forms/AppForm.h"
#include "application/forms/PanelRoles.h"
#include "application/panels/source/InstrumentMenu.h"

#include <cstdint>
#include <memory>
#include <string>

namespace uia {
struct DragInfo;
}

namespace vgl {
class ButtonMenu;
class LevelMonitor;
class Label;
class Selector;
class SubForm;
class Switch;
class TextEdit;
class ValueEdit;
} // namespace vgl

namespace zorvik {

class SampleEditor;
class SourceSub;
struct SampleEditorMessage;

class SourceForm : public AppForm, public SourceRole {
public:
    static constexpr int kFormId = 3;
    static constexpr const char* kClassName = "SourceForm";
    static void registerClass();
    static vgl::Form* create() { return new SourceForm; }

    SourceForm();
    ~SourceForm() override;

    void loadBackground() override;
    bool doEvent(int code, void* data) override;
    bool handle(int controlId, int message, void* data) override;

    // --- SourceRole -------------------------------------------------------------
    void update(std::int32_t flags) override;
    void signalActivity() override { m_activity = true; }
    void applyEditSelection(bool resetEditAll) override;
    std::int32_t editMode() const override { return m_editMode; }
    std::int32_t sourceMode() const override { return m_sourceMode; }
    bool hasActiveEdit() const override;
    void attachMainForm(MainForm* form) override;
    void resetSampleZoom() override;
    /// Rebuilds the instrument menu from the content folder's "Instruments".
    void buildInstrumentMenu();
    /// Loads a file of the instrument menu (its item id) into the slot.
    void loadInstrumentFile(std::int32_t slot, std::int32_t itemId);
    /// "Delete Instrument": a new empty instrument after asking.
    void newInstrument(std::int32_t slot);
    /// A name typed while the slot is empty: a new instrument with that name
    /// in the first free slot, made current; its first sample joins its group.
    void createNamedInstrument(const std::string& name);
    /// The caption "MODE" over the source-mode forms (decoration of form 3).
    static constexpr int kModeCaption = 71;
    static constexpr std::int32_t kDeleteInstrumentId = -2;
    /// "save instrument": asks for a file in the Save Instrument chooser and
    /// writes the slot's instrument there (through a temporary file, so a
    /// failed save leaves an older file whole); a failure is shown.
    void saveInstrument(std::int32_t slot);
    static constexpr std::int32_t kSaveInstrumentId = -3;
    void createSourceSubForms() override;
    void showMessage(const std::string& text) override;
    SourceSub* modeHost() const { return m_modeHost; }
    void selectAllSlices(std::int32_t zone) override;

    /// Carries out one edit the sample editor reported.
    void onSampleEditorAction(const SampleEditorMessage& message);
    /// Removes the zone the main panel marked for removal, with its mapped
    /// slices, after asking (the Delete key and the mapping panel's menu).
    void removeZone() override;
    /// Plays (down) or releases the preview of slice `slice` of zone `zone`
    /// through the zone the slice is mapped to; nothing without one.
    void playZone(std::int32_t zone, std::int32_t slice, bool down);
    /// The memory label's text for a byte count ("4999 B", "4.88 kB", "0.49 MB").
    static std::string memoryText(std::int64_t bytes);
    /// Timer ticks per beat frame at a tempo (0 for 320 and above).
    static std::int32_t beatThreshold(float tempo);
    /// The timer's memory, activity and voice displays.
    void showMemory();
    /// The timer's beat indicator step.
    void updateBeat();
    std::int32_t beatFrame() const { return m_beatFrame; }
    /// Makes `loop` the zone's and the editor's selected loop.
    void selectZoneLoop(std::int32_t loop, bool force);
    /// The note a computer key plays (key code with its modifier flags), or
    /// -1 for none.
    static std::int32_t computerKeyNote(std::uint32_t keyCode);

    /// Writes volume, zone tempo and the tune or speed knob from the engine;
    /// `skip` is the control being edited (not overwritten).
    void refreshValues(vgl::Control* skip);
    void syncSampleEditor();
    void attachSampleEditor(bool reload);
    /// The timer's work: meters, play position, automation echo, play switch.
    void tick();

    SampleEditor* sampleEditor() const { return m_editor; }
    /// The slot shown without a main panel (tests, dialogs).
    void setSlot(std::int32_t slot) { m_slot = slot; }

private:
    std::int32_t slot() const;
    std::int32_t group() const;
    std::int32_t editedZone() const;
    Instrument* instrument() const;
    void bindControls();
    void showZoneControls(bool show);
    void setSourceMode(std::int32_t mode);
    void updateModeSwitches();
    void rebuildGroupMenu();
    void findAutomation();
    void switchSourceMode(std::int32_t mode);
    /// The parameter the tune/speed knob edits in the current mode.
    std::int32_t knobParameter() const { return m_sourceMode == 0 ? 118 : 32; }
    ParameterCurve& knobCurve() { return m_sourceMode == 0 ? m_curveTune : m_curveSpeed; }
    void sendKnob(float control, vgl::Control* skip);
    bool handleKey(bool down, const void* data);
    /// Whether a drag at its point (in this form) is over the name field or
    /// the sample editor, which pass dropped samples to the mapping panel.
    bool takesDropAt(const uia::DragInfo& drag) const;
    /// Notifies the main panel, or updates this panel when there is none.
    void notifyOrUpdate(std::int32_t flags);
    void playComputerKey(std::uint32_t keyCode, bool down);
    /// Sets a parameter of the current slot (group -1: the instrument); with
    /// ZORVIK_TRACE a trace line names what was sent.
    void sendParameter(std::int32_t id, ParameterWord value, std::int32_t group, std::int32_t extra);
    /// Rows 9, 27, 30 and 31 of the switch actions.
    void switchGlobal();
    void switchMapped();
    void switchTempoSync();
    void switchPlay();
    /// Writes a tempo the user chose into the engine (the engine reacts only
    /// to a change).
    void writeTempo(float tempo, vgl::Control* skip);

    std::int32_t m_sourceMode = 0;
    std::int32_t m_editMode = 0;
    std::int32_t m_slot = -1;
    bool m_activity = false;
    std::int32_t m_activityTicks = 0;
    float m_cachedTempo = 120.0f;
    bool m_bound = false;
    std::int32_t m_beatTicks = 0, m_beatFrame = 0;
    std::int32_t m_voicesShown = -1;
    std::string m_memoryText;

    ParameterCurve m_curveVolume, m_curveSpeed, m_curveTempo, m_curveTune;
    AutomationObject* m_autoVolume = nullptr;
    AutomationObject* m_autoSpeed = nullptr;
    AutomationObject* m_autoTune = nullptr;
    float m_holdLeft = 0.0f, m_holdRight = 0.0f;
    std::int32_t m_selectedLoop = 0;
    std::unique_ptr<PatchMenuBuilder> m_patchMenu;

    SampleEditor* m_editor = nullptr;
    SourceSub* m_modeHost = nullptr;
    vgl::Switch *m_global = nullptr, *m_sampler = nullptr, *m_slicing = nullptr, *m_stretch = nullptr;
    vgl::Switch *m_tempoDialog = nullptr, *m_mapped = nullptr, *m_barLength = nullptr, *m_transport = nullptr;
    vgl::Switch *m_sync = nullptr, *m_play = nullptr, *m_browser = nullptr, *m_options = nullptr;
    vgl::Switch* m_activityLed = nullptr;
    vgl::Label* m_memory = nullptr;
    vgl::ButtonMenu *m_editMenu = nullptr, *m_groupMenu = nullptr, *m_channelMenu = nullptr,
                    *m_instrumentMenu = nullptr;
    vgl::TextEdit* m_name = nullptr;
    vgl::LevelMonitor *m_beat = nullptr, *m_meterLeft = nullptr, *m_meterRight = nullptr;
    vgl::Selector *m_knob = nullptr, *m_volume = nullptr, *m_tempoKnob = nullptr;
    vgl::ValueEdit *m_knobValue = nullptr, *m_zoneTempo = nullptr, *m_voices = nullptr, *m_tempo = nullptr;
};

} // namespace zorvik
