// The automation assignment dialog: picks the MIDI controller (or host
// automation slot) that drives one engine parameter, from a list of every
// controller with what it drives already, or by learning a controller the
// user moves while the dialog is open.
//
// AutDialogForm holds the choice and the learning; AutDialog is the modal
// window around it. MainForm::openAutomationDialog runs it by name and
// applies the answer (1 assign, 2 remove).
//
// Threads: user-interface thread only; the learn word is the instrument's
// atomic (written by the MIDI input on the audio thread).
#pragma once

#include "application/forms/AppForm.h"
#include "vgl/FormDialog.h"

#include <array>
#include <cstdint>
#include <functional>

namespace vgl {
class List;
class SkinResources;
class Switch;
class ValueEdit;
} // namespace vgl

namespace zorvik {

class AutomationObject;
struct DialogRequest;

class AutDialogForm : public AppForm {
public:
    static constexpr int kFormId = 32;
    enum ControlId : int {
        kSmoothing = 3,
        kSet = 5,
        kClose = 8,
        kRemove = 10,
        kList = 17,
        kSoftTakeOver = 18
    };
    enum Result : std::int32_t { kNone = 0, kAssign = 1, kRemoveAssignment = 2, kClosed = 3 };
    /// Moves a controller must span while the dialog is open to be learned.
    static constexpr int kLearnSpan = 30;
    /// Controllers 123..127 (channel mode messages) are never learned.
    static constexpr int kLastLearnable = 122;

    AutDialogForm();
    bool load(int frmId) override;
    bool handle(int id, int message, void* data) override;
    bool doEvent(int code, void* data) override;

    /// What the dialog assigns; reads the existing assignment and fills the
    /// list; starts listening for a controller.
    void setContext(SamplerEngine* engine, std::int32_t slot, std::int32_t group, std::int32_t modulator,
        std::int32_t target);
    void fillList();
    /// One learning step (the timer tick): true when a controller was learned.
    bool learnController();
    /// "set" or "remove" with nothing selected: the user is asked to pick.
    bool needsSource() const { return selected < 0; }
    /// Stops listening for a controller.
    void stopListening();
    /// Called when the form decides the dialog is done (a learned controller,
    /// a double-click).
    std::function<void()> onClose;

    std::int32_t slot = -1, group = -1, modulator = 0, target = 0;
    /// 1: MIDI controller (type 2), 0: host automation (type 3).
    std::int32_t midi = 1;
    AutomationObject* existing = nullptr;
    std::int32_t result = kNone;
    bool softTakeOver = true;
    float smoothing = 75.0f;
    std::int32_t selected = -1;

private:
    bool valid() const;
    void takeSmoothing();
    std::int32_t rowCount() const;

    std::array<std::int16_t, 128> m_minimum{}, m_maximum{};
    vgl::List* m_list = nullptr;
    vgl::Switch* m_softSwitch = nullptr;
    vgl::ValueEdit* m_smoothingField = nullptr;
};

class AutDialog : public vgl::FormDialog, public vgl::ControlListener {
public:
    AutDialog(uia::UIObject* owner, vgl::SkinResources* skin, SamplerEngine* engine, std::int32_t slot,
        std::int32_t group, std::int32_t modulator, std::int32_t target);
    ~AutDialog() override;
    bool handle(int id, int message, void* data) override;
    std::int32_t run();
    AutDialogForm& form() { return m_form; }

private:
    uia::UIObject* m_owner;
    AutDialogForm m_form;
};

/// The answer of a dialog in the request: type, controller, smoothing, soft
/// take-over, and the group, modulator and target of a removed assignment.
void storeAutomationAnswer(const AutDialogForm& form, DialogRequest& request);

/// Registers the automation dialog under dialog::kAutomation.
void registerAutomationDialog();

} // namespace zorvik
