// The forms below the sample editor that follow the source mode: the host
// (SourceSub) shows one of the sampler form (FRM 23), the time-stretch form
// (FRM 24) and the beat-slice form (FRM 22). All three share the group's
// volume, pan, tune and velocity knobs, key tracking, loop and output.
//
// Threads: user-interface thread only.
#pragma once

#include "Engine/Parameters/ParameterCurve.h"
#include "application/forms/AppForm.h"
#include "vgl/SubForm.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vgl {
class ButtonMenu;
class FormView;
class Label;
class Selector;
class Switch;
class TextEdit;
class ValueEdit;
} // namespace vgl

namespace zorvik {

class SampleData;

class SuspensionToken;

/// What the mode forms share.
class AmpSubForm : public AppForm {
public:
    static constexpr int kMessageTicks = 30;

    AmpSubForm();
    ~AmpSubForm() override;

    virtual void refresh() = 0;
    virtual bool isEditingName() const { return false; }
    /// Shows a text in the title field for 30 ticks of the form's timer.
    virtual void showMessage(const std::string& text);
    /// The output menu as the last refresh built it (texts, caption).
    vgl::ButtonMenu* outputMenu() const { return m_output; }
    std::int32_t messageTicks() const { return m_messageTicks; }
    /// The form resource was loaded and its controls bound.
    bool bound() const { return m_output != nullptr; }
    /// The slot shown without a main panel (tests).
    void setSlot(std::int32_t slot) { m_slot = slot; }

protected:
    std::int32_t slot() const;
    std::int32_t group() const;
    /// The group changes are sent to: 0 in the edit-all mode.
    std::int32_t targetGroup() const;
    std::int32_t zoneIndex() const;
    void send(std::int32_t id, float value, std::int32_t group, std::int32_t extra);
    void sendInt(std::int32_t id, std::int32_t value, std::int32_t group);
    void sendToGroupOnly(std::int32_t id, std::int32_t value, std::int32_t group);
    float readFloat(std::int32_t id) const;
    std::int32_t readInt(std::int32_t id) const;
    /// Binds the shared controls (ids of the form given).
    void bindCommon(const char* file, int keyTrackingId, int loopMenuId, int loopSwitchId);
    /// A shared control's change; false for another id.
    bool handleCommon(int controlId, void* data);
    void refreshCommon(vgl::Control* except);
    void setKnob(std::int32_t id, vgl::Selector* knob, ParameterCurve& curve, const char* suffix);
    void setOutput();
    void setLoop(bool loopOn);
    void findAutomation();
    /// The timer work: MIDI follow and the message count-down.
    void tick(bool followVelocity);
    void applyClickOptions();
    vgl::TextEdit* titleField() const { return m_title; }

    vgl::Selector *m_volume = nullptr, *m_pan = nullptr, *m_tune = nullptr, *m_velocity = nullptr;
    vgl::Switch* m_keyTracking = nullptr;
    vgl::ButtonMenu* m_loopMenu = nullptr;
    vgl::ButtonMenu* m_output = nullptr;
    vgl::Switch* m_loopSwitch = nullptr;
    vgl::TextEdit* m_title = nullptr;
    AutomationObject *m_autoVolume = nullptr, *m_autoPan = nullptr, *m_autoTune = nullptr,
                     *m_autoVelocity = nullptr;
    ParameterCurve m_curveVolume, m_curvePan, m_curveTune;
    bool m_nameShown = false;
    std::int32_t m_messageTicks = 0;
    std::int32_t m_slot = -1;
};

/// Source mode 0: plain sampler playback.
class AmpSubSamplerForm : public AmpSubForm {
public:
    static constexpr int kFormId = 23;
    void loadBackground() override;
    bool doEvent(int code, void* data) override;
    bool handle(int controlId, int message, void* data) override;
    void refresh() override;
    bool isEditingName() const override;
    /// The information field's three lines: the file's own rate, bits and channels.
    static std::string sampleInfoText(const SampleData& sample);

private:
    vgl::Switch* m_reverse = nullptr;
    vgl::TextEdit* m_info = nullptr;
};

/// Source mode 2: time stretch.
class AmpSubTimeForm : public AmpSubForm {
public:
    static constexpr int kFormId = 24;
    AmpSubTimeForm();
    void loadBackground() override;
    bool doEvent(int code, void* data) override;
    bool handle(int controlId, int message, void* data) override;
    void refresh() override { refreshExcept(nullptr); }
    void refreshExcept(vgl::Control* except);
    bool isEditingName() const override;

private:
    vgl::Selector* m_transientSize = nullptr;
    vgl::Switch* m_transientCopy = nullptr;
    vgl::ButtonMenu* m_grainSize = nullptr;
    vgl::Switch* m_retrigger = nullptr;
    ParameterCurve m_curveTransient;
};

/// Source modes 1 and 3: beat slicing.
class AmpSubBeatForm : public AmpSubForm {
public:
    static constexpr int kFormId = 22;
    /// Seeds of the slice-order shuffle; the monotonic clock unless a test
    /// sets its own.
    using SeedSource = std::function<std::uint32_t()>;

    AmpSubBeatForm();
    ~AmpSubBeatForm() override;
    void loadBackground() override;
    bool doEvent(int code, void* data) override;
    bool handle(int controlId, int message, void* data) override;
    void refresh() override;
    void showMessage(const std::string& text) override;
    void randomizeSliceOrder();
    void sortSliceOrder();
    void setMapSlices(bool on);
    void setSeedSource(SeedSource seeds) { m_seeds = std::move(seeds); }
    /// The sensitivity drag holds the engine's bracket while this is true.
    bool sensitivityDragHeld() const;

private:
    void showAutoPlayPage(bool page);
    void refreshSlicePosition();
    void choosePosition();
    /// With ZORVIK_TRACE, the markers a sensitivity step found (the stories
    /// check them against the engine run headless).
    void traceSlices(float sensitivity);
    void sensitivityChanged(void* data);
    void runCommand(int index);
    void endSensitivityDrag();

    vgl::Selector *m_sensitivity = nullptr, *m_attack = nullptr, *m_release = nullptr;
    vgl::Label* m_cover = nullptr;
    vgl::Switch *m_mapSlices = nullptr, *m_envelopePage = nullptr, *m_reverse = nullptr;
    vgl::ButtonMenu *m_position = nullptr, *m_commands = nullptr, *m_loopMenu30 = nullptr;
    vgl::ValueEdit* m_key = nullptr;
    ParameterCurve m_curveAttack, m_curveRelease;
    SeedSource m_seeds;
    /// Open from the first step of a left drag of the sensitivity knob to
    /// its release (or a lost capture).
    std::unique_ptr<SuspensionToken> m_drag;
};

/// The host of the three mode forms (control 5 of the source panel).
class SourceSub : public vgl::SubForm {
public:
    static constexpr const char* kClassName = "SourceSub";
    static void registerClass();
    static vgl::Control* create();

    SourceSub();
    ~SourceSub() override;
    /// The record is the base control record only.
    bool read(StreamReader& in) override;
    vgl::Form* createForm() override;

    void createModeForms(SamplerEngine* engine);
    /// 0 sampler, 1 and 3 beat slicing, 2 time stretch; anything else
    /// leaves the form shown.
    void showModeForm(std::int32_t mode);
    void refresh();
    bool isEditing() const;
    void showMessage(const std::string& text);

    AmpSubSamplerForm* samplerForm() const { return m_sampler; }
    AmpSubTimeForm* timeForm() const { return m_time; }
    AmpSubBeatForm* beatForm() const { return m_beat; }
    /// The form shown, or null.
    AmpSubForm* shownForm() const;

private:
    AmpSubSamplerForm* m_sampler = nullptr;
    AmpSubTimeForm* m_time = nullptr;
    AmpSubBeatForm* m_beat = nullptr;
    vgl::FormView* m_view = nullptr;
};

} // namespace zorvik
