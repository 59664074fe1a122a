// The effect section of the main panel: the effect head bar (FRM 18) and the
// effect panel area (FRM 20), and the members their SubForms make by class
// name: one head per effect, the title strip and the effect panels.
//
// The holders fan the main panel's change flags out to their members and
// lay out the three movable insert effects (filter, lofi, distortion) in the
// order of the group's effect chain (parameters 186, 220, 218). A member
// edits the engine only through SamplerEngine::setParameter and shows only
// what it reads back.
//
// Threads: user-interface thread only.
#pragma once

#include "Engine/Parameters/ParameterCurve.h"
#include "application/forms/PanelRoles.h"
#include "application/panels/sound/SoundPanel.h"

#include <array>
#include <cstdint>

namespace vgl {
class ButtonMenu;
class Selector;
class SubForm;
class Switch;
class ValueEdit;
} // namespace vgl

namespace zorvik {

class AutomationObject;

/// Registers every form class of the sound-shaping panels (start-up).
void registerSoundPanels();

/// Layout of the movable effects: the x of the filter, lofi and distortion
/// members for the chain positions 1..3 read from the group. A position
/// outside 1..3, or two equal ones, gives the default order 1, 2, 3;
/// `repaired` tells whether that happened.
struct EffectLayout {
    std::array<std::int32_t, 3> position{}; ///< 0-based chain places of filter, lofi, distortion
    std::array<std::int32_t, 3> x{}; ///< left edges in the holder
    bool repaired = false;
};
EffectLayout layoutEffects(std::int32_t filter, std::int32_t lofi, std::int32_t distortion, std::int32_t x0,
    std::int32_t filterWidth, std::int32_t lofiWidth);

/// An effect sub-form: a panel or head of the effect section.
class EffectSubForm : public SoundPanel {
public:
    virtual void update() { }
    virtual bool hasActiveEdit() const { return false; }
    void loadBackground() final;
    /// Fills the preset button's menu from the module's folder below
    /// "Presets" in the content library container; the button shows only
    /// while the menu holds something. A library that cannot be opened
    /// leaves the menu as it was. Nothing for a member without presets.
    void buildPresetMenu();
    vgl::ButtonMenu* presetButton() const { return m_presetButton; }
    bool hasPresets() const { return m_hasPresets; }

protected:
    /// Looks up and configures the controls; runs on the first load only.
    virtual void bind() { }
    /// The red drop marker while an effect head is being dragged.
    void paintDropMarker(uia::Picture& picture);
    /// Names the preset button (hidden until a menu with presets is built),
    /// its caption and the module's folder ("insert effects\lofi").
    void setPresetButton(vgl::ButtonMenu* button, const char* caption, const char* moduleFolder);
    /// Loads the preset chosen in the button's menu into the current
    /// group's module (groupLevel) or the instrument's.
    void loadChosenPreset(bool groupLevel);
    /// With ZORVIK_TRACE, one line with the text of each field the panel
    /// shows, after `what` (e.g. a preset load).
    void traceFields(const char* what) const;

private:
    vgl::ButtonMenu* m_presetButton = nullptr;
    const char* m_presetFolder = "";
    bool m_hasPresets = false;
};

/// The decorative strip at the left of the effect panel area.
class EffectsSubTitel : public EffectSubForm {
public:
    static vgl::Form* create();
};

/// A head of one of the three movable insert effects: an on/off switch
/// (bypass parameter) and a drag handle that doubles as a lamp.
class MovableEffectHead : public EffectSubForm {
public:
    MovableEffectHead(std::int32_t bypassId, std::int32_t panelFlag, std::int32_t effect, int handleId);
    ~MovableEffectHead() override;
    void update() override;
    bool handle(int controlId, int message, void* data) override;
    bool doEvent(int code, void* data) override;

protected:
    void bind() override;

private:
    std::int32_t m_bypassId, m_panelFlag, m_effect;
    int m_handleId;
    vgl::Switch* m_switch = nullptr;
    vgl::Switch* m_handle = nullptr;
    bool m_cursorSet = false;
};

class EffectsSubFilterHead : public MovableEffectHead {
public:
    EffectsSubFilterHead();
    static vgl::Form* create();
};
class EffectsSubLofiHead : public MovableEffectHead {
public:
    EffectsSubLofiHead();
    static vgl::Form* create();
};
class EffectsSubDistortionHead : public MovableEffectHead {
public:
    EffectsSubDistortionHead();
    static vgl::Form* create();
};

/// The current group's send to the instrument's delay (never group 0 in
/// edit-all mode: the send is the group's own).
class EffectsSubDelayHead : public EffectSubForm {
public:
    static vgl::Form* create();
    void update() override;
    bool handle(int controlId, int message, void* data) override;

protected:
    void bind() override;

private:
    vgl::Switch* m_switch = nullptr;
};

/// The instrument's master filter on/off.
class EffectsSubMasterFilterHead : public EffectSubForm {
public:
    static vgl::Form* create();
    void update() override;
    bool handle(int controlId, int message, void* data) override;

protected:
    void bind() override;

private:
    vgl::Switch* m_switch = nullptr;
};

/// The group's filter: type, cutoff, resonance, velocity and key amounts
/// and its response curve.
class EffectsSubFilter : public EffectSubForm, public OptionsRole {
public:
    EffectsSubFilter();
    static vgl::Form* create();
    void update() override;
    bool hasActiveEdit() const override;
    bool handle(int controlId, int message, void* data) override;
    bool doEvent(int code, void* data) override;
    bool paint(uia::Picture& picture, const Region& region) override;
    void optionsChanged() override;
    /// Sets every control from the engine except `origin`.
    void refresh(vgl::Control* origin);

    /// The display height 0..1 of a response value (1 = unity at half).
    static float responseHeight(float v);
    /// The cutoff field's text for a frequency in Hz.
    static void formatCutoff(char* text, std::size_t size, float hz);
    static void formatResonance(char* text, std::size_t size, float resonance);

    static constexpr int kResponsePoints = 103;

protected:
    void bind() override;

private:
    void setCutoff(std::int32_t group);
    void setResonance(float value, std::int32_t group);
    bool amountSlotReady(std::int32_t slot);
    void traceResponse();

    ParameterCurve m_cutoff{}, m_resonance{};
    vgl::Selector *m_cutoffKnob = nullptr, *m_resonanceKnob = nullptr;
    vgl::Selector *m_velocityKnob = nullptr, *m_keyKnob = nullptr;
    vgl::ValueEdit *m_cutoffField = nullptr, *m_resonanceField = nullptr;
    std::array<vgl::Switch*, 6> m_types{};
    AutomationObject *m_autoCutoff = nullptr, *m_autoResonance = nullptr;
    AutomationObject *m_autoVelocity = nullptr, *m_autoKey = nullptr;
    uia::Rect m_display{};
    std::array<float, kResponsePoints> m_response{}, m_tracedResponse{};
};

/// A value holder of a parameter, set up from the engine's descriptor row.
ParameterCurve curveOf(std::int32_t id);

/// The group's lofi insert: bit depth, sample rate, output level.
class EffectsSubLofi : public EffectSubForm, public OptionsRole {
public:
    EffectsSubLofi();
    static vgl::Form* create();
    void update() override;
    bool hasActiveEdit() const override;
    bool handle(int controlId, int message, void* data) override;
    bool doEvent(int code, void* data) override;
    bool paint(uia::Picture& picture, const Region& region) override;
    void optionsChanged() override;
    void refresh(vgl::Control* origin);
    /// Field texts: "Off" for a stored 0 (the engine's "no reduction").
    static void formatBits(char* text, std::size_t size, float bits);
    static void formatRate(char* text, std::size_t size, float hz);

protected:
    void bind() override;

private:
    void setHeld(std::int32_t id, ParameterCurve& holder, std::int32_t group);

    ParameterCurve m_bits, m_rate, m_output;
    vgl::Selector *m_bitsKnob = nullptr, *m_rateKnob = nullptr, *m_outputSlider = nullptr;
    vgl::ValueEdit *m_bitsField = nullptr, *m_rateField = nullptr;
    AutomationObject *m_autoBits = nullptr, *m_autoRate = nullptr, *m_autoOutput = nullptr;
};

/// The group's distortion insert: drive, damping, output, tube/transistor.
class EffectsSubDistortion : public EffectSubForm, public OptionsRole {
public:
    EffectsSubDistortion();
    static vgl::Form* create();
    void update() override;
    bool hasActiveEdit() const override;
    bool handle(int controlId, int message, void* data) override;
    bool doEvent(int code, void* data) override;
    bool paint(uia::Picture& picture, const Region& region) override;
    void optionsChanged() override;
    void refresh(vgl::Control* origin);
    /// "51 %": the position in percent, rounded.
    static void formatPercent(char* text, std::size_t size, float position);

protected:
    void bind() override;

private:
    void setPosition(std::int32_t id, ParameterCurve& holder, float position, std::int32_t group);

    ParameterCurve m_drive, m_damping, m_output;
    vgl::Selector *m_driveKnob = nullptr, *m_dampingKnob = nullptr, *m_outputSlider = nullptr;
    vgl::ValueEdit *m_driveField = nullptr, *m_dampingField = nullptr;
    vgl::Switch *m_tube = nullptr, *m_transistor = nullptr;
    AutomationObject *m_autoDrive = nullptr, *m_autoDamping = nullptr, *m_autoOutput = nullptr;
};

/// The instrument's delay send effect: time (free or synced), feedback and
/// return level. Hidden while the groups have their own outputs.
class EffectsSubDelay : public EffectSubForm, public OptionsRole {
public:
    EffectsSubDelay();
    static vgl::Form* create();
    void update() override;
    bool hasActiveEdit() const override;
    bool handle(int controlId, int message, void* data) override;
    bool doEvent(int code, void* data) override;
    void optionsChanged() override;
    void refresh(vgl::Control* origin);
    /// The note-value menu's item texts, code = index + 1.
    static const char* const kNoteNames[14];

protected:
    void bind() override;

private:
    /// Raises the current group's send to 1.0 when it is 0 (the delay is
    /// heard only through the sends).
    void autoEnableSend();
    void setHeld(std::int32_t id, ParameterCurve& holder);

    ParameterCurve m_time, m_feedback, m_return;
    vgl::Selector *m_timeKnob = nullptr, *m_feedbackKnob = nullptr, *m_returnSlider = nullptr;
    vgl::ValueEdit *m_timeField = nullptr, *m_feedbackField = nullptr;
    vgl::ButtonMenu* m_notes = nullptr;
    vgl::Switch* m_sync = nullptr;
    AutomationObject *m_autoTime = nullptr, *m_autoFeedback = nullptr, *m_autoReturn = nullptr;
};

/// The instrument's master filter: type, cutoff and resonance or, for the
/// three-band equaliser, each band's frequency, gain and bandwidth, through
/// three typed fields and handles dragged on the response display. Follows
/// host automation only; shows nothing while the groups have their own
/// outputs.
class EffectsSubMasterfilter : public EffectSubForm {
public:
    EffectsSubMasterfilter();
    static vgl::Form* create();
    void update() override;
    bool hasActiveEdit() const override;
    bool handle(int controlId, int message, void* data) override;
    bool doEvent(int code, void* data) override;
    bool paint(uia::Picture& picture, const Region& region) override;
    bool dispatchPointer(int code, void* data) override;
    void refresh(vgl::Control* origin);

    /// Field 9's range: -18..18 dB for the equaliser, else 0..1.
    void applyFieldRanges();
    /// Puts the current values into the three fields.
    void showFieldValues();
    /// Sends the value typed into field 12, 9 or 10.
    void applyFieldValue(int field);
    /// Looks up the host automation of the eleven parameters.
    void findAutomation();

    static constexpr int kResponsePoints = 169;
    static constexpr std::int32_t kEqualiser = 18;
    /// The display height 0..1 of a response value (unity at half); 0 for a
    /// value that is not positive and finite.
    static float responseHeight(float v, bool equaliser);
    /// A handle's x offset in the display for a frequency in Hz; -1 (no
    /// handle) for a frequency that is not positive and finite.
    static int handleOffset(float hz);
    /// The cutoff position of a typed frequency: 45 Hz gives 0, limited to
    /// 0..1; -1 for a value that is not positive and finite.
    static float cutoffOfTyped(float hz);

    int handleCount() const { return m_handleCount; }
    /// False for a band whose frequency has no place on the scale.
    bool handlePresent(int i) const
    {
        return i >= 0 && i < m_handleCount && m_present[static_cast<std::size_t>(i)];
    }
    /// Top-left corner of handle i in the form, where a press grabs it.
    uia::Point handlePoint(int i) const;
    int selectedBand() const { return m_selectedBand; }
    const uia::Rect& display() const { return m_display; }

protected:
    void bind() override;

private:
    std::int32_t type();
    bool equaliser() { return type() == kEqualiser; }
    void layOutHandles();
    void drawHandles(uia::Picture& picture);
    void dragTo(const uia::MouseEvent& e);
    void sendHeld(std::int32_t id, ParameterCurve& holder, float value);
    void setFieldRange(vgl::ValueEdit* field, float lo, float hi);

    ParameterCurve m_frequency, m_gain, m_bandwidth, m_cutoff, m_resonance;
    std::array<vgl::Switch*, 4> m_types{};
    vgl::ValueEdit *m_field12 = nullptr, *m_field9 = nullptr, *m_field10 = nullptr;
    uia::Rect m_display{};
    std::array<float, kResponsePoints> m_response{};
    std::array<float, kResponsePoints> m_heights{};
    int m_handleCount = 0;
    std::array<uia::Point, 3> m_handle{}; ///< x from the left, y up from the bottom
    std::array<bool, 3> m_present{};
    int m_selectedBand = -1, m_dragged = -1, m_dragStartY = 0;
    bool m_rightDrag = false;
    /// Cutoff, resonance, then frequency, gain and bandwidth of each band.
    std::array<AutomationObject*, 11> m_auto{};
};

/// Shared part of the two holders: the five members and the layout.
class EffectHolder : public AppForm, public EffectRole {
public:
    EffectSubForm* member(int i) const { return m_members[static_cast<std::size_t>(i)]; }
    void onNotify(std::int32_t flags) override;

protected:
    /// Stores the members of SubForms firstId..firstId+4 and reads the widths.
    void takeMembers(int firstId);
    void layOut(bool writeBack);
    virtual std::int32_t memberForFlag(std::int32_t flags) const = 0;

    std::array<EffectSubForm*, 5> m_members{};
    std::array<vgl::SubForm*, 5> m_subForms{};
    std::int32_t m_x0 = 28, m_filterWidth = 178, m_lofiWidth = 112;
    bool m_bound = false;
};

/// FRM 20: the title strip and the five effect panels.
class EfxForm : public EffectHolder, public OptionsRole {
public:
    static vgl::Form* create();
    void loadBackground() override;
    void update() override;
    bool hasActiveEdit() const override;
    void optionsChanged() override;
    /// The master filter's, the delay's and the lofi's preset menus.
    void buildPresetMenus() override;

protected:
    std::int32_t memberForFlag(std::int32_t flags) const override;
};

/// FRM 18: the switch that collapses the effect section and the five heads.
class EfxHeadForm : public EffectHolder {
public:
    static vgl::Form* create();
    void loadBackground() override;
    void update() override;
    bool handle(int controlId, int message, void* data) override;

protected:
    std::int32_t memberForFlag(std::int32_t flags) const override;

private:
    vgl::Switch* m_collapse = nullptr;
};

} // namespace zorvik
