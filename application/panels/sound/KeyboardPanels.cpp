/*
 * Lets the user set pitch bend range, mod wheel routing, input quantize and key follow for one
 * instrument group, and links the keyboard panel to the mapping view. The registered dialog
 * handler checks the request, opens a skin and builds a KeyboardDialog, which owns the form and
 * hands it engine, slot and group. The form must have this target before it is refreshed or
 * handles a change, because both stop early without a valid one. Edits go straight to the engine
 * or the program settings, and there is no cancel that takes them back.
 */
#include "application/panels/sound/KeyboardPanels.h"

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "application/forms/Dialogs.h"
#include "application/forms/MainForm.h"
#include "gp/Assert.h"
#include "vgl/ButtonMenu.h"
#include "vgl/FormHost.h"
#include "vgl/Selector.h"
#include "vgl/SkinResources.h"
#include "vgl/Switch.h"
#include "vgl/ValueEdit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zorvik {

namespace {

/// External modulation slots of the keyboard: pitch bend and mod wheel.
constexpr std::int32_t kPitchBendSlot = 0, kModWheelSlot = 9;
// Both parameters exist once per modulation slot, so calls that use them also pass kPitchBendSlot
// or kModWheelSlot.
constexpr std::int32_t kIntensity = 158, kTarget = 271;

} // namespace

// Lengths in beats, where a quarter note is 1. Straight and triplet values alternate, a triplet
// being two thirds of the one before it: 4, then 8/3. The order must match kLengthNames, since a
// menu index is used for both.
const float KeyboardDialogForm::kLengths[14] = {4.0f, 8.0f / 3.0f, 2.0f, 4.0f / 3.0f, 1.0f, 2.0f / 3.0f, 0.5f,
    1.0f / 3.0f, 0.25f, 1.0f / 6.0f, 0.125f, 1.0f / 12.0f, 0.0625f, 1.0f / 24.0f};
const char* const KeyboardDialogForm::kLengthNames[14] = {"1/1", "1/1 3", "1/2", "1/2 3", "1/4", "1/4 3",
    "1/8", "1/8 3", "1/16", "1/16 3", "1/32", "1/32 3", "1/64", "1/64 3"};
const char* const KeyboardDialogForm::kDestinationNames[5]
    = {"volume", "pan", "filter cutoff", "filter resonance", "delay amount"};
// Engine codes in the order of kDestinationNames; the two tables must be changed together.
const std::int32_t KeyboardDialogForm::kDestinationCodes[5] = {1, 2, 4, 5, 27};

// The search can start at 1 because item 0 is also the fallback: code 1 and unknown codes both end
// up on "volume".
int KeyboardDialogForm::destinationItem(std::int32_t code)
{
    for (int i = 1; i < 5; ++i)
        if (kDestinationCodes[i] == code)
            return i;
    return 0;
}

// Turns a stored length back into a menu index. The small tolerance absorbs float rounding in
// values such as 1/3; a length that matches nothing gives 4, the quarter.
int KeyboardDialogForm::lengthItem(float beats)
{
    for (int i = 0; i < 14; ++i)
        if (std::fabs(beats - kLengths[i]) <= 1e-6f)
            return i;
    // 1/64 beat is the last note value, which the menu does not offer.
    if (std::fabs(beats - 1.0f / 64.0f) <= 1e-6f)
        return -1;
    return 4;
}

void KeyboardDialogForm::setTarget(SamplerEngine* engine, std::int32_t slotIndex, std::int32_t groupIndex)
{
    setEngineCache(engine);
    slot = slotIndex;
    group = groupIndex;
}

bool KeyboardDialogForm::load(int frmId)
{
    if (!AppForm::load(frmId))
        return false;
    m_pitchBend = dynamic_cast<vgl::Selector*>(control(kPitchBend));
    m_modWheel = dynamic_cast<vgl::Selector*>(control(kModWheel));
    m_pitchBendText = dynamic_cast<vgl::ValueEdit*>(control(kPitchBendText));
    m_modWheelText = dynamic_cast<vgl::ValueEdit*>(control(kModWheelText));
    m_destination = dynamic_cast<vgl::ButtonMenu*>(control(kDestination));
    m_mode = dynamic_cast<vgl::ButtonMenu*>(control(kMode));
    m_length = dynamic_cast<vgl::ButtonMenu*>(control(kLength));
    m_keyFollow = dynamic_cast<vgl::Switch*>(control(kKeyFollow));
    // The two texts only show the knobs' values.
    for (vgl::ValueEdit* text : {m_pitchBendText, m_modWheelText})
        if (text)
            text->setFocusable(false);
    for (int id : {kPitchBend, kModWheel, kDestination, kClose, kMode, kLength, kKeyFollow})
        if (vgl::Control* c = control(id))
            c->addListener(this);
    if (m_destination) {
        // Emptied first so that loading again does not repeat the items. The index given to each
        // one is what menuItem() later returns.
        m_destination->menu().clear();
        for (int i = 0; i < 5; ++i)
            m_destination->menu().addItemWithText(kDestinationNames[i], nullptr, i);
    }
    if (m_length) {
        m_length->menu().clear();
        for (int i = 0; i < 14; ++i)
            m_length->menu().addItemWithText(kLengthNames[i], nullptr, i);
    }
    return true;
}

// intensity() and refresh() dereference the engine and the instrument without further tests, so
// this has to succeed before they do.
bool KeyboardDialogForm::valid()
{
    return engine() && slot >= 0 && group >= 0 && engine()->instrument(slot) != nullptr;
}

float KeyboardDialogForm::intensity(std::int32_t modulator)
{
    return engine()->getParameter(slot, kIntensity, kReadRaw, modulator, group, 0).word.asFloat();
}

// A choice in the message wins over the menu's own state. `data` may only be passed with the id of
// the menu that sent it, because the cast depends on that id. Returns -1 when no item is selected.
int KeyboardDialogForm::menuItem(vgl::ButtonMenu* menu, const void* data, int id) const
{
    if (data && (id == kDestination || id == kMode || id == kLength)) {
        const auto* choice = static_cast<const vgl::ButtonMenuChoice*>(data);
        if (choice->choice)
            return choice->choice->index;
    }
    if (!menu)
        return -1;
    const auto item = static_cast<std::int32_t>(menu->switchState());
    return item >= 0 && item < menu->menu().count() ? item : -1;
}

bool KeyboardDialogForm::handle(int id, int message, void* data)
{
    if (message != vgl::MsgValueChanged || !valid())
        return false;
    SamplerEngine& e = *engine();
    switch (id) {
    case kPitchBend: {
        const float value
            = data ? static_cast<const vgl::SelectorMessage*>(data)->value : m_pitchBend->value();
        // Only whole semitones are stored, as a fraction of an octave: 2.7 is cut to 2 and saved
        // as 2/12.
        const float semitones = std::isfinite(value) ? std::trunc(value) : 0.0f;
        e.setParameter(slot, kIntensity, ParameterWord::ofFloat(semitones / 12.0f), kPitchBendSlot, group, 0);
        refresh(m_pitchBend);
        return true;
    }
    case kModWheel: {
        const float value
            = data ? static_cast<const vgl::SelectorMessage*>(data)->value : m_modWheel->value();
        e.setParameter(slot, kIntensity, ParameterWord::ofFloat(value), kModWheelSlot, group, 0);
        refresh(m_modWheel);
        return true;
    }
    case kDestination: {
        const int item = menuItem(m_destination, data, id);
        const std::int32_t code = item >= 0 && item < 5 ? kDestinationCodes[item] : -1;
        e.setParameter(slot, kTarget, ParameterWord::ofInt(code), kModWheelSlot, group, 0);
        return true;
    }
    case kMode:
    case kLength: {
        // Mode and length are written in one call, so a change in one menu also needs the other's
        // current item. The other menu gets null, since the message does not belong to it.
        const int mode = menuItem(m_mode, id == kMode ? data : nullptr, id);
        const int length = menuItem(m_length, id == kLength ? data : nullptr, id);
        if (mode < 0 || mode > 2 || length < 0 || length >= 14)
            return true; // both menus need an item
        e.setInputQuantize(slot, mode, kLengths[length]);
        return true;
    }
    case kKeyFollow:
        // This is a program setting, not part of the instrument; an absent switch stores 0.
        gProgramSettings.keyFollow = m_keyFollow && m_keyFollow->switchState() == 1 ? 1 : 0;
        return true;
    // Nothing to do here: KeyboardDialog listens to the same button and closes the window.
    case kClose:
        return true;
    default:
        return false;
    }
}

void KeyboardDialogForm::refresh(vgl::Control* origin)
{
    if (!valid())
        return;
    char text[32];
    const float bend = intensity(kPitchBendSlot);
    // Undoes the division by 12. The added half keeps float error from losing a step: 2/12 gives
    // about 2.5, which is cut to 2.
    const int semitones = std::isfinite(bend) ? static_cast<int>(bend * 12.0f + 0.5f) : 0;
    if (m_pitchBend && origin != m_pitchBend)
        m_pitchBend->setValue(static_cast<float>(semitones));
    if (m_pitchBendText) {
        std::snprintf(text, sizeof text, "%d st", semitones);
        m_pitchBendText->setText(text);
    }
    const float amount = intensity(kModWheelSlot);
    if (m_modWheel && origin != m_modWheel)
        m_modWheel->setValue(amount);
    if (m_modWheelText) {
        std::snprintf(text, sizeof text, "%.f %%", static_cast<double>(amount) * 100.0);
        m_modWheelText->setText(text);
    }
    SamplerEngine& e = *engine();
    if (m_destination && origin != m_destination)
        m_destination->setSelectedItem(
            destinationItem(e.getParameter(slot, kTarget, kReadRaw, kModWheelSlot, group, 0).word.asInt()));
    const Instrument* ins = e.instrument(slot);
    if (m_mode && origin != m_mode)
        m_mode->setSelectedItem(std::clamp(ins->inputQuantizeMode, 0, 2));
    if (m_length && origin != m_length) {
        // The length starts from the instrument's setting.
        const int item = lengthItem(ins->inputQuantizeNoteValue);
        // For a length of 1/64 beat the item is -1, and the text is then emptied so that the menu
        // does not name a length that is not set.
        m_length->setSelectedItem(item);
        if (item < 0)
            m_length->setText("");
    }
    if (m_keyFollow && origin != m_keyFollow)
        m_keyFollow->setSwitchState(gProgramSettings.keyFollow ? 1u : 0u);
}

// ---------------------------------------------------------------------------

KeyboardDialog::KeyboardDialog(uia::UIObject* owner, vgl::SkinResources* skin, SamplerEngine* engine,
    std::int32_t slot, std::int32_t group)
    : vgl::FormDialog(nullptr, nullptr, true)
    , m_owner(owner)
{
    setSkinResources(skin);
    m_form.setSkinResources(skin);
    m_form.setTarget(engine, slot, group);
    if (host())
        host()->appendFormResource(&m_form, KeyboardDialogForm::kFormId, true);
    // The form listens to this button as well. The lookup comes after the form was appended to the
    // host.
    if (vgl::Control* c = m_form.control(KeyboardDialogForm::kClose))
        c->addListener(this);
}

// The host was given the address of a member, so it has to let go of the form before that member
// is destroyed.
KeyboardDialog::~KeyboardDialog()
{
    if (host())
        host()->removeForm(&m_form);
}

bool KeyboardDialog::handle(int id, int message, void*)
{
    if (id != KeyboardDialogForm::kClose || message != vgl::MsgValueChanged)
        return false;
    closeDialog();
    return true;
}

// The controls are filled from the engine before the window appears. Without an owner the window
// gets no parent.
void KeyboardDialog::run()
{
    m_form.refresh(nullptr);
    uia::WindowDescription d;
    d.flags = uia::WindowDescription::HasColour | uia::WindowDescription::HasTitle;
    d.setTitle("KEYBOARD OPTIONS");
    if (m_owner) {
        d.flags |= uia::WindowDescription::HasParent;
        d.parent = m_owner;
    }
    d.windowFlags = 32;
    FormDialog::show(d, true);
}

// ---------------------------------------------------------------------------

vgl::Form* KeyboardForm::create()
{
    return new (std::nothrow) KeyboardForm;
}

void KeyboardForm::loadBackground()
{
    // Has to be read before the base call, which may change it. It keeps the listener from being
    // added again when the background is reloaded.
    const bool first = !isReady();
    vgl::Form::loadBackground();
    if (!first)
        return;
    if ((m_expand = dynamic_cast<vgl::Switch*>(control(11))))
        m_expand->addListener(this);
}

bool KeyboardForm::handle(int id, int, void*)
{
    if (id != 11)
        return false;
    if (MainForm* m = mainForm())
        m->showMapping(true);
    return true;
}

void KeyboardForm::refreshPanel()
{
    MainForm* m = mainForm();
    if (!m || !m_expand)
        return;
    // The switch is off while the mapping form is active and on otherwise, also when that form
    // does not exist.
    const vgl::Form* mapping = m->subForm(MainForm::kMapping);
    const bool mappingShown = mapping && mapping->isActive();
    m_expand->setSwitchState(mappingShown ? 0u : 1u);
}

void registerKeyboardPanels()
{
    vgl::registerFormClass("KeyboardForm", &KeyboardForm::create);
    // Returns -1 when the request lacks an engine, slot or group or the skin cannot be opened, and
    // 0 once the dialog has run.
    registerDialog(dialog::kKeyboard, [](DialogRequest& r) -> std::int32_t {
        if (!r.engine || r.slot < 0 || r.group < 0)
            return -1;
        vgl::SkinResources skin;
        if (!skin.open(1, 1))
            return -1;
        {
            // The inner block destroys the dialog before skin.close(), because the dialog and its
            // form hold a pointer to this local skin.
            KeyboardDialog dialog(r.owner, &skin, r.engine, r.slot, r.group);
            dialog.run();
        }
        skin.close();
        return 0;
    });
}

} // namespace zorvik
