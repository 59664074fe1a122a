// How the keyboard drives an instrument: the keyboard options dialog
// (pitch-bend range, mod-wheel amount and destination of the current group,
// the instrument's input quantize, the key-follow option) and the keyboard
// bar that stands in for the collapsed mapping editor.
//
// Threads: user-interface thread only. Values take effect in the engine at
// once (there is no cancel).
#pragma once

#include "application/forms/AppForm.h"
#include "application/forms/PanelRoles.h"
#include "vgl/FormDialog.h"

#include <cstdint>

namespace vgl {
class ButtonMenu;
class Selector;
class SkinResources;
class Switch;
class ValueEdit;
} // namespace vgl

namespace zorvik {

class KeyboardDialogForm : public AppForm {
public:
    static constexpr int kFormId = 5;
    enum ControlId : int {
        kDestination = 4,
        kPitchBend = 5,
        kModWheel = 6,
        kPitchBendText = 15,
        kModWheelText = 16,
        kClose = 17,
        kLength = 19,
        kMode = 22,
        kKeyFollow = 67,
    };
    /// Quantize lengths in beats of the menu's items (note values 1..14).
    static const float kLengths[14];
    static const char* const kLengthNames[14];
    static const char* const kDestinationNames[5];
    static const std::int32_t kDestinationCodes[5];

    bool load(int frmId) override;
    bool handle(int id, int message, void* data) override;
    /// Shows the engine's values on every control but `origin`.
    void refresh(vgl::Control* origin);
    void setTarget(SamplerEngine* engine, std::int32_t slot, std::int32_t group);

    /// The destination item of a target code (anything unknown: volume).
    static int destinationItem(std::int32_t code);
    /// The length item of a quantize length in beats: the item within 1e-6,
    /// one beat for a length matching none, -1 (no item) for 1/64 beat.
    static int lengthItem(float beats);

    std::int32_t slot = -1, group = -1;

private:
    bool valid();
    float intensity(std::int32_t modulator);
    int menuItem(vgl::ButtonMenu* menu, const void* data, int id) const;

    vgl::Selector *m_pitchBend = nullptr, *m_modWheel = nullptr;
    vgl::ValueEdit *m_pitchBendText = nullptr, *m_modWheelText = nullptr;
    vgl::ButtonMenu *m_destination = nullptr, *m_mode = nullptr, *m_length = nullptr;
    vgl::Switch* m_keyFollow = nullptr;
};

class KeyboardDialog : public vgl::FormDialog, public vgl::ControlListener {
public:
    KeyboardDialog(uia::UIObject* owner, vgl::SkinResources* skin, SamplerEngine* engine, std::int32_t slot,
        std::int32_t group);
    ~KeyboardDialog() override;
    bool handle(int id, int message, void* data) override;
    void run();
    KeyboardDialogForm& form() { return m_form; }

private:
    uia::UIObject* m_owner;
    KeyboardDialogForm m_form;
};

/// FRM 7: in the mapping editor's place while it is collapsed.
class KeyboardForm : public AppForm, public RefreshRole {
public:
    static vgl::Form* create();
    void loadBackground() override;
    bool handle(int id, int message, void* data) override;
    void refreshPanel() override;

private:
    vgl::Switch* m_expand = nullptr;
};

/// Registers the keyboard bar's form class and the keyboard dialog.
void registerKeyboardPanels();

} // namespace zorvik
