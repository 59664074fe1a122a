// The options dialog (FRM 999 on skin set 1): the master tune as a slider and
// a number, ten switches and the folder of the sound library. Every control
// writes its option into the program settings at once, which keep them
// across restarts; there is no cancel.
//
// Threads: user-interface thread only.
#pragma once

#include "application/forms/AppForm.h"
#include "vgl/FormDialog.h"

#include <cstdint>

namespace vgl {
class Label;
class Selector;
class SkinResources;
class Switch;
class ValueEdit;
} // namespace vgl

namespace zorvik {

struct ProgramSettingsValues;

class OptionsForm : public AppForm {
public:
    static constexpr int kFormId = 999;
    enum ControlId : int {
        kTuneSlider = 8,
        kTuneValue = 25,
        kClose = 22,
        kInflate = 2,
        kKeyboardMapping = 15,
        kStdCc7 = 5,
        kComputerKeyboard = 21,
        kLog2Zoom = 34,
        kCloneGroup = 39,
        kAutoEnable = 9,
        kGroupOutput = 10,
        kDefaultClick = 18,
        kAutoCombine = 26,
        kLibraryButton = 32,
        kLibraryLabel = 33,
    };

    void loadBackground() override;
    bool handle(int controlId, int message, void* data) override;

    /// The library folder as the label shows it ("[not set]" without one).
    static std::string libraryFolderText();
    void showLibraryFolder();
    /// Shows the master tune on both controls but the one it came from.
    void showTune(int sourceControl);
    void showSwitches();
    /// The master tune in cents.
    static double tuneCents();

private:
    bool m_bound = false;
    vgl::Selector* m_slider = nullptr;
    vgl::ValueEdit* m_value = nullptr;
    vgl::Label* m_library = nullptr;
};

class OptionsDialog : public vgl::FormDialog, public vgl::ControlListener {
public:
    OptionsDialog(uia::UIObject* owner, vgl::SkinResources* skin);
    ~OptionsDialog() override;
    bool handle(int controlId, int message, void* data) override;
    void run();
    OptionsForm& form() { return m_form; }

    /// Asks for the library folder; stores it when it holds the content file.
    static void chooseLibraryFolder();
    /// Registers the dialog as the program's "OptionsDialog".
    static void registerDialog();

private:
    uia::UIObject* m_owner;
    OptionsForm m_form;
};

} // namespace zorvik
