/*
 * Shows the program options and writes each change straight into gProgramSettings. The form fills
 * its controls from the settings once, when its background loads, and from then on handle()
 * carries changes the other way. Switches go through one table used in both directions, while the
 * tune has two controls that are kept in step. The tune is stored as a frequency factor but shown
 * in cents, so both directions convert. The library folder is chosen by a static function that
 * needs no open dialog, and the label is refreshed afterwards.
 */
#include "application/browser/OptionsDialog.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/ProgramSettings.h"
#include "application/browser/FolderChooser.h"
#include "application/forms/Dialogs.h"
#include "application/forms/ProductConfiguration.h"
#include "gp/Assert.h"
#include "vgl/FormHost.h"
#include "vgl/Label.h"
#include "vgl/Selector.h"
#include "vgl/SkinResources.h"
#include "vgl/Switch.h"
#include "vgl/ValueEdit.h"

#include <cmath>
#include <sys/stat.h>

namespace zorvik {

namespace {

constexpr int kValueChanged = 100001;

/// The switches and the settings they write.
struct SwitchSetting {
    int id;
    std::uint8_t ProgramSettingsValues::*setting;
};
// Each row ties a control to a settings field through a member pointer; showSwitches() reads the
// rows and handle() writes through them. A new switch needs a row here and also a listener in
// loadBackground().
constexpr SwitchSetting kSwitches[] = {
    {OptionsForm::kInflate, &ProgramSettingsValues::inflateSamplesTo32Bit},
    {OptionsForm::kKeyboardMapping, &ProgramSettingsValues::showKeyboardMapping},
    {OptionsForm::kStdCc7, &ProgramSettingsValues::useStdCCs},
    {OptionsForm::kComputerKeyboard, &ProgramSettingsValues::activateComputerKeyboard},
    {OptionsForm::kLog2Zoom, &ProgramSettingsValues::useLog2Zoom},
    {OptionsForm::kCloneGroup, &ProgramSettingsValues::cloneNewGroup},
    {OptionsForm::kAutoEnable, &ProgramSettingsValues::autoEnableFX},
    {OptionsForm::kGroupOutput, &ProgramSettingsValues::useGroupOutput},
    {OptionsForm::kDefaultClick, &ProgramSettingsValues::enableDefaultClick},
    {OptionsForm::kAutoCombine, &ProgramSettingsValues::autoCombineImportedSamples},
};

// Turns cents into a factor, with 1200 cents to the octave: 0 gives 1.0, 1200 gives 2.0 and -1200
// gives 0.5. Relaxed order is enough for the atomic value itself, but it orders no other data for
// a reading thread.
void setTuneCents(double cents)
{
    gProgramSettings.tuneFactor.store(
        static_cast<float>(std::exp2(cents / 1200.0)), std::memory_order_relaxed);
}

} // namespace

// ---------------------------------------------------------------------------
// The form

void OptionsForm::loadBackground()
{
    AppForm::loadBackground();
    // Later calls return here, so listeners are added once.
    if (m_bound)
        return;
    m_bound = true;
    m_slider = dynamic_cast<vgl::Selector*>(control(kTuneSlider));
    m_value = dynamic_cast<vgl::ValueEdit*>(control(kTuneValue));
    m_library = dynamic_cast<vgl::Label*>(control(kLibraryLabel));
    // The clone switch is hidden but stays connected, and its table row still applies.
    if (vgl::Control* c = control(kCloneGroup)) {
        c->addListener(this);
        c->setVisible(false);
    }
    for (int id : {kTuneSlider, kTuneValue, kLog2Zoom, kClose, kInflate, kKeyboardMapping, kStdCc7,
             kLibraryButton, kComputerKeyboard, kAutoEnable, kGroupOutput, kDefaultClick, kAutoCombine})
        if (vgl::Control* c = control(id))
            c->addListener(this);
    showLibraryFolder();
    // Zero is neither tune control's id, so both get the value.
    showTune(0);
    showSwitches();
}

// The inverse of setTuneCents(). A factor of zero or below has no usable logarithm and is shown as
// 0 cents.
double OptionsForm::tuneCents()
{
    const double f = gProgramSettings.tuneFactor.load(std::memory_order_relaxed);
    return f > 0.0 ? std::log2(f) * 1200.0 : 0.0;
}

// The control the change came from is left alone: its number has passed through a float factor and
// back, and writing it again could alter slightly what the user entered.
void OptionsForm::showTune(int sourceControl)
{
    const auto cents = static_cast<float>(tuneCents());
    if (m_value && sourceControl != kTuneValue)
        m_value->setValue(cents);
    if (m_slider && sourceControl != kTuneSlider)
        m_slider->setValue(cents);
}

void OptionsForm::showSwitches()
{
    for (const SwitchSetting& s : kSwitches)
        if (auto* sw = dynamic_cast<vgl::Switch*>(control(s.id)))
            sw->setSwitchState(gProgramSettings.*s.setting != 0 ? 1 : 0);
}

std::string OptionsForm::libraryFolderText()
{
    const std::string dir = gProgramSettings.ContentDir.c_str();
    if (dir.empty() || dir == "[not set]")
        return "[not set]";
    std::string native;
    // If the folder cannot be turned into a native path, the stored text is shown as it is.
    if (ProgramSettings::contentFolder().toNativePath(native) && !native.empty())
        return native;
    return dir;
}

void OptionsForm::showLibraryFolder()
{
    if (m_library)
        m_library->setText(libraryFolderText());
}

bool OptionsForm::handle(int controlId, int message, void* data)
{
    (void)message;
    (void)data;
    // Table switches are handled first, whatever the message; a control without a row goes on to
    // the cases below.
    for (const SwitchSetting& s : kSwitches) {
        if (s.id != controlId)
            continue;
        const auto* sw = dynamic_cast<const vgl::Switch*>(control(controlId));
        // A missing switch reads as state 0 and so stores the option as off.
        const std::uint32_t state = sw ? sw->switchState() : 0;
        // The zoom switch counts any state but 0 as on; the others only 1.
        gProgramSettings.*s.setting = (controlId == kLog2Zoom ? state != 0 : state == 1) ? 1 : 0;
        return true;
    }
    switch (controlId) {
    case kTuneSlider:
        if (m_slider) {
            setTuneCents(m_slider->value());
            showTune(kTuneSlider);
        }
        return true;
    case kTuneValue:
        if (m_value) {
            const int type = m_value->type();
            const double entered = m_value->value();
            // Type 0 keeps fractions, types 1 to 3 cut them off towards zero, so -12.7 becomes
            // -12, and any other type sets the tune to 0.
            const double v = type == 0 ? entered : type >= 1 && type <= 3 ? std::trunc(entered) : 0.0;
            setTuneCents(v);
            showTune(kTuneValue);
        }
        return true;
    case kLibraryButton:
        if (message == kValueChanged) {
            // The label is refreshed after a cancel too, which simply shows the unchanged setting
            // again.
            OptionsDialog::chooseLibraryFolder();
            showLibraryFolder();
        }
        return true;
    default:
        return true;
    }
}

// ---------------------------------------------------------------------------
// The dialog

OptionsDialog::OptionsDialog(uia::UIObject* owner, vgl::SkinResources* skin)
    : vgl::FormDialog(nullptr, nullptr, true)
    , m_owner(owner)
{
    setSkinResources(skin);
    m_form.setSkinResources(skin);
    if (host())
        host()->appendFormResource(&m_form, OptionsForm::kFormId, true);
    // The form listens to this switch as well but ignores it; closing is the dialog's part.
    if (vgl::Control* c = m_form.control(OptionsForm::kClose))
        c->addListener(this);
}

OptionsDialog::~OptionsDialog()
{
    // The host refers to m_form, which is destroyed before the FormDialog base, so it is taken out
    // first.
    if (host())
        host()->removeForm(&m_form);
}

bool OptionsDialog::handle(int controlId, int message, void*)
{
    if (controlId == OptionsForm::kClose && message == kValueChanged)
        closeDialog();
    return true;
}

void OptionsDialog::run()
{
    showModal("Options", m_owner);
}

void OptionsDialog::chooseLibraryFolder()
{
    FolderChooser chooser;
    chooser.setTitle("select library folder");
    std::string start;
    // Without a configured folder the start stays empty, and the chooser opens at "/".
    if (OptionsForm::libraryFolderText() != "[not set]")
        ProgramSettings::contentFolder().toNativePath(start);
    chooser.setStart(FilePath(start.empty() || start.back() == '/' ? start : start + "/"));
    if (!chooser.run(2, nullptr))
        return;
    std::string folder = chooser.result().nativePath();
    if (folder.empty())
        return;
    // The separator is needed for joining the file name and is also part of the stored setting.
    if (folder.back() != '/')
        folder += '/';
    const std::string file = folder + gProgramSettings.ContentFile.c_str();
    struct stat st { };
    // The folder is accepted only if the configured content file is a regular file in it, or a
    // link to one. Otherwise an alert appears and the old setting stays.
    if (gProgramSettings.ContentFile.isEmpty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        AlertBox::show(
            AlertBox(), String("no suitable contentfile was found at the selected location!"), 0x10);
        return;
    }
    char text[128];
    std::snprintf(text, sizeof text, "please restart %s!", ProductConfiguration::pluginName);
    AlertBox::show(AlertBox(), String(text), AlertBox::kOkInformation);
    // A path from the root: read back as a plain POSIX path at the next start.
    gProgramSettings.ContentDir = String(folder.c_str());
}

void OptionsDialog::registerDialog()
{
    zorvik::registerDialog(dialog::kOptions, [](DialogRequest& request) -> std::int32_t {
        vgl::SkinResources skin;
        if (!skin.open(1, 1))
            return 1;
        {
            // The inner block destroys the dialog before the skin is closed, since the dialog and
            // its form hold pointers to that skin.
            OptionsDialog dialog(request.owner, &skin);
            dialog.run();
        }
        skin.close();
        return 0;
    });
}

} // namespace zorvik
