/*
 * Ties one engine parameter to a MIDI controller or a host automation slot and hands the choice
 * back through a dialog request. The registered callback opens a skin, builds the window, runs it
 * and copies the form's public fields into the request. Controls report to two listeners: the form
 * records what was chosen in result and selected, and the window around it reads those fields to
 * decide whether to close. The timer offers a second way to an answer, by watching how far each
 * controller moves. The form must be loaded into the host before its context is set.
 */
#include "application/panels/sound/AutomationDialog.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Parameters/AutomationObject.h"
#include "application/forms/Dialogs.h"
#include "gp/Assert.h"
#include "gp/Settings.h"
#include "uia/Events.h"
#include "vgl/FormHost.h"
#include "vgl/List.h"
#include "vgl/SkinResources.h"
#include "vgl/Switch.h"
#include "vgl/ValueEdit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zorvik {

namespace {

const char* const kSource = "ZorvikUI/AutDialog";

/// The envelope times and levels of the modulation panel take a controller
/// at once: no smoothing.
bool envelopeTarget(std::int32_t target)
{
    // The two ranges leave a gap: 127 and 130 qualify, while 128 and 129 do not and keep their
    // smoothing.
    return (target >= 122 && target <= 127) || (target >= 130 && target <= 132);
}

} // namespace

// The limits start outside the range of MIDI values, so the first value of a controller replaces
// both. An untouched controller has a span of -1 - 129 = -130 and cannot pass the test in
// learnController().
AutDialogForm::AutDialogForm()
{
    m_minimum.fill(129);
    m_maximum.fill(-1);
}

bool AutDialogForm::load(int frmId)
{
    if (!AppForm::load(frmId))
        return false;
    typedControl(kClose, "Switch", kSource, 185);
    typedControl(kSet, "Switch", kSource, 186);
    typedControl(kRemove, "Switch", kSource, 187);
    m_softSwitch = static_cast<vgl::Switch*>(typedControl(kSoftTakeOver, "Switch", kSource, 188));
    m_smoothingField = static_cast<vgl::ValueEdit*>(typedControl(kSmoothing, "ValueEdit", kSource, 189));
    m_list = static_cast<vgl::List*>(typedControl(kList, "List", kSource, 191));
    typedControl(28, "Label", kSource, 192);
    typedControl(6, "Label", kSource, 193);
    for (int id : {kList, kClose, kSet, kRemove, kSoftTakeOver, kSmoothing})
        if (vgl::Control* c = control(id))
            c->addListener(this);
    // Shows the defaults for now. setContext() writes both controls again once it knows whether an
    // assignment exists.
    if (m_softSwitch)
        m_softSwitch->setSwitchState(softTakeOver ? 1u : 0u);
    if (m_smoothingField)
        m_smoothingField->setValue(smoothing);
    return true;
}

// A group of -1 is accepted, but the slot must hold an instrument. learnController() relies on
// this check before it uses the instrument pointer. The cast is there because engine() cannot be
// called on a const object.
bool AutDialogForm::valid() const
{
    SamplerEngine* e = const_cast<AutDialogForm*>(this)->engine();
    return e && slot >= 0 && group >= -1 && e->instrument(slot) != nullptr;
}

// Reads the field according to its number type: type 0 is taken as it is, types 1 to 3 lose their
// fraction (75.9 becomes 75), and other types give 0. Negative, infinite and NaN results also end
// as 0.
void AutDialogForm::takeSmoothing()
{
    if (!m_smoothingField)
        return;
    const float v = m_smoothingField->value();
    switch (m_smoothingField->type()) {
    case 0:
        smoothing = v;
        break;
    case 1:
    case 2:
    case 3:
        smoothing = std::trunc(v);
        break;
    default:
        smoothing = 0.0f;
        break;
    }
    if (!std::isfinite(smoothing) || smoothing < 0.0f)
        smoothing = 0.0f;
}

void AutDialogForm::setContext(SamplerEngine* e, std::int32_t slotIndex, std::int32_t groupIndex,
    std::int32_t modulatorIndex, std::int32_t targetId)
{
    midi = 1;
    setEngineCache(e);
    slot = slotIndex;
    group = groupIndex;
    modulator = modulatorIndex;
    target = targetId;
    // For envelope targets the smoothing field and its two labels are hidden, and smoothing is
    // forced to 0. The delay of an existing assignment is skipped below for the same reason.
    if (envelopeTarget(target)) {
        for (int id : {static_cast<int>(kSmoothing), 28, 6})
            if (vgl::Control* c = control(id)) {
                c->setVisible(false);
                c->setEnabled(false);
            }
        smoothing = 0.0f;
    }
    // The search accepts either kind of automation. The type that is found then decides which list
    // is shown, so midi has to be settled before fillList() runs.
    existing = e ? e->findAutomation(slot, group, modulator, AutomationObject::kAnyType, target) : nullptr;
    if (existing) {
        midi = existing->type == AutomationObject::kHostAutomation ? 0 : 1;
        softTakeOver = existing->softTakeOver;
        if (!envelopeTarget(target))
            smoothing = existing->delayMs;
    }
    if (m_softSwitch)
        m_softSwitch->setSwitchState(softTakeOver ? 1u : 0u);
    if (m_smoothingField) {
        // The value is read back after it is written, so smoothing equals what the field really
        // holds, including the loss of a fraction in a whole-number field.
        m_smoothingField->setValue(smoothing);
        takeSmoothing();
    }
    fillList();
    // Listening starts last, when the form is filled. The window's destructor ends it through
    // stopListening().
    if (Instrument* ins = e ? e->instrument(slot) : nullptr)
        ins->listenForController(true);
}

void AutDialogForm::stopListening()
{
    SamplerEngine* e = engine();
    if (Instrument* ins = e && slot >= 0 ? e->instrument(slot) : nullptr)
        ins->listenForController(false);
}

// MIDI has a fixed 128 rows. The host count comes from a setting with 64 as default and is held to
// 0..1024, so a stored 5000 gives 1024 rows.
std::int32_t AutDialogForm::rowCount() const
{
    if (midi)
        return 128;
    std::int32_t n = 64;
    if (gpSettings)
        gpSettings->readInt("numAutomatableParameters", 64, &n, SettingsScopeUserThenMachine);
    return std::clamp(n, 0, 1024);
}

void AutDialogForm::fillList()
{
    // Cleared before anything else, so needsSource() holds after a refill unless the existing
    // assignment is found again at the end.
    selected = -1;
    if (!m_list)
        return;
    m_list->clear();
    m_list->columnTitle[0] = midi ? "CC#" : "ID";
    m_list->columnTitle[1] = "mapped to";
    m_list->columnTitle[2] = "g";
    m_list->columnWidth[0] = 30;
    m_list->columnWidth[1] = 150;
    m_list->columnWidth[2] = 16;
    SamplerEngine* e = engine();
    char text[16];
    const std::int32_t rows = rowCount();
    // Rows are added in number order to a cleared list, so a row index is also the controller or
    // slot number. The handler for the list stores a row index in selected and depends on this.
    for (std::int32_t i = 0; i < rows; ++i) {
        const int row = m_list->addRow();
        std::snprintf(text, sizeof text, "%d", i);
        m_list->setCell(row, 0, text, nullptr);
        AutomationObject* o = e ? e->findAutomationObject(i, midi != 0) : nullptr;
        if (o) {
            m_list->setCell(row, 1, o->targetName(true), nullptr);
            if (gpTraceEnabled())
                gpDebugPrint(
                    "automation dialog row %d: %s group %d\n", i, o->targetName(true), o->groupIndex);
            if (o->groupIndex >= 0) {
                std::snprintf(text, sizeof text, "%d", o->groupIndex);
                m_list->setCell(row, 2, text, nullptr);
            }
        } else {
            m_list->setCell(row, 1, "unused", nullptr);
        }
        // The row keeps a bare pointer to the engine's object, or null when the number is unused.
        // The remove button casts it back to learn what to remove.
        m_list->setRowData(row, o);
    }
    const std::int32_t type = midi ? AutomationObject::kMidiController : AutomationObject::kHostAutomation;
    // The existing assignment is selected just when it belongs to the kind on show and its number
    // has a row. With 64 host rows, one on number 70 leaves nothing selected and the list at its
    // top.
    if (existing && existing->type == type && existing->controller >= 0 && existing->controller < rows) {
        selected = existing->controller;
        if (gpTraceEnabled())
            gpDebugPrint("automation dialog selects row %d\n", selected);
        m_list->selectRow(selected, true, false, false);
        m_list->scrollToRow(selected, false);
    } else {
        m_list->scrollToRow(0, false);
    }
}

bool AutDialogForm::handle(int id, int message, void* data)
{
    // Handled ahead of the valid() check, so the smoothing value is taken over even without a
    // usable instrument.
    if (id == kSmoothing) {
        if (message == vgl::MsgValueChanged)
            takeSmoothing();
        return false;
    }
    if (!valid())
        return true;
    switch (id) {
    case kSet:
        // The selection is not checked here. The window's handler sets result back to kNone when
        // no source has been picked.
        if (message == vgl::MsgValueChanged)
            result = kAssign;
        return true;
    case kClose:
        if (message == vgl::MsgValueChanged)
            result = kClosed;
        return true;
    case kRemove: {
        if (message != vgl::MsgValueChanged || !m_list)
            return true;
        const vgl::ListRow* row = m_list->row(m_list->firstSelectedRow());
        if (const auto* o = row ? static_cast<const AutomationObject*>(row->data) : nullptr) {
            // The group, modulator and target of the selected row replace those the dialog was
            // opened for, because the row may drive a quite different parameter.
            group = o->groupIndex;
            modulator = o->modulatorIndex;
            target = o->targetId();
            result = kRemoveAssignment;
        } else {
            // An unused row has nothing to remove. Clearing the selection makes needsSource()
            // true, so the window asks for a source instead of closing.
            selected = -1;
        }
        return true;
    }
    case kList: {
        if (message != vgl::ListButton || !m_list)
            return true;
        const int row = m_list->firstSelectedRow();
        // With no row selected, the earlier choice stays.
        if (row >= 0)
            selected = row;
        const auto* e = data ? static_cast<const vgl::ListItemEvent*>(data) : nullptr;
        const auto* pointer = e && e->source.code == uia::EvMouseButton
            ? static_cast<const uia::MouseEvent*>(e->source.data)
            : nullptr;
        // The list message wraps the original event. Just a mouse button event with action 3 on a
        // selected row assigns at once; other clicks merely move the selection.
        if (pointer && pointer->action == 3 && row >= 0)
            result = kAssign;
        return true;
    }
    case kSoftTakeOver:
        if (m_softSwitch)
            softTakeOver = m_softSwitch->switchState() > 0;
        return true;
    default:
        return false;
    }
}

// Each tick takes at most one value from the instrument and widens that controller's limits, which
// add up over the whole time the dialog is open. A controller seen at 40 and later at 70 has a
// span of 30 and is learned. If several qualify in one tick, the lowest number wins.
bool AutDialogForm::learnController()
{
    if (!midi || !valid())
        return false;
    Instrument* ins = engine()->instrument(slot);
    std::int32_t number = -1, value = 0;
    if (ins->takeLearnedController(number, value) && number >= 0 && number < 128) {
        auto& lo = m_minimum[static_cast<std::size_t>(number)];
        auto& hi = m_maximum[static_cast<std::size_t>(number)];
        lo = static_cast<std::int16_t>(std::min<std::int32_t>(lo, value));
        hi = static_cast<std::int16_t>(std::max<std::int32_t>(hi, value));
    }
    for (int c = 0; c <= kLastLearnable; ++c) {
        const auto i = static_cast<std::size_t>(c);
        if (m_maximum[i] - m_minimum[i] < kLearnSpan)
            continue;
        // The switch and the smoothing field are read here because a learned controller closes the
        // dialog without a click on "set".
        if (m_softSwitch)
            softTakeOver = m_softSwitch->switchState() > 0;
        takeSmoothing();
        selected = c;
        // The result must be set before onClose(), which closes the window whose run() returns it.
        result = kAssign;
        if (onClose)
            onClose();
        return true;
    }
    return false;
}

bool AutDialogForm::doEvent(int code, void* data)
{
    // Learning stops once a result is set, so a moving controller cannot replace a choice already
    // made.
    if (code == uia::EvTimer && result == kNone)
        learnController();
    return vgl::Form::doEvent(code, data);
}

// ---------------------------------------------------------------------------

AutDialog::AutDialog(uia::UIObject* owner, vgl::SkinResources* skin, SamplerEngine* engine, std::int32_t slot,
    std::int32_t group, std::int32_t modulator, std::int32_t target)
    : vgl::FormDialog(nullptr, nullptr, true)
    , m_owner(owner)
{
    setSkinResources(skin);
    m_form.setSkinResources(skin);
    // The form has to be in the host first: setContext() writes to its controls and the loop below
    // looks them up.
    if (host())
        host()->appendFormResource(&m_form, AutDialogForm::kFormId, true);
    m_form.setContext(engine, slot, group, modulator, target);
    m_form.onClose = [this] { closeDialog(); };
    for (int id : {AutDialogForm::kClose, AutDialogForm::kSet, AutDialogForm::kRemove, AutDialogForm::kList})
        if (vgl::Control* c = m_form.control(id))
            c->addListener(this);
}

// The form is a member and dies before the base class does, so the host must let go of it here.
// The callback is cleared because it holds a pointer to this window.
AutDialog::~AutDialog()
{
    m_form.stopListening();
    m_form.onClose = nullptr;
    if (host())
        host()->removeForm(&m_form);
}

bool AutDialog::handle(int id, int message, void*)
{
    switch (id) {
    case AutDialogForm::kSet:
    case AutDialogForm::kRemove:
        if (message != vgl::MsgValueChanged)
            return false;
        // The form has already set its result for this click. Going back to kNone keeps the dialog
        // open and lets learning go on after the message.
        if (m_form.needsSource()) {
            m_form.result = AutDialogForm::kNone;
            AlertBox::show(
                AlertBox(), String("please specify a source from the list"), AlertBox::kOkInformation);
            return true;
        }
        closeDialog();
        return true;
    case AutDialogForm::kClose:
        if (message != vgl::MsgValueChanged)
            return false;
        closeDialog();
        return true;
    case AutDialogForm::kList:
        // This relies on the form having handled the same list message first and set kAssign.
        if (message == vgl::ListButton && m_form.result == AutDialogForm::kAssign)
            closeDialog();
        return true;
    default:
        return false;
    }
}

std::int32_t AutDialog::run()
{
    uia::WindowDescription d;
    d.flags = uia::WindowDescription::HasColour | uia::WindowDescription::HasTitle;
    d.setTitle("MIDI CC#");
    if (m_owner) {
        d.flags |= uia::WindowDescription::HasParent;
        d.parent = m_owner;
    }
    d.windowFlags = 32;
    // The result is read after the modal window has ended. If it was closed without a decision,
    // the result is still kNone.
    FormDialog::show(d, true);
    return m_form.result;
}

// The common values are written whatever the result, so the caller must look at the result before
// using them; controller is -1 when nothing was selected. The group, modulator and target in the
// request change for a removal alone.
void storeAutomationAnswer(const AutDialogForm& form, DialogRequest& request)
{
    request.values["type"]
        = form.midi ? AutomationObject::kMidiController : AutomationObject::kHostAutomation;
    request.values["controller"] = form.selected;
    request.values["smoothing"] = form.smoothing;
    request.values["softTakeOver"] = form.softTakeOver ? 1.0 : 0.0;
    if (form.result == AutDialogForm::kRemoveAssignment) {
        request.group = form.group;
        request.values["modulator"] = form.modulator;
        request.values["target"] = form.target;
    }
}

void registerAutomationDialog()
{
    registerDialog(dialog::kAutomation, [](DialogRequest& r) -> std::int32_t {
        if (!r.engine || r.slot < 0)
            return AutDialogForm::kNone;
        vgl::SkinResources skin;
        if (!skin.open(1, 1))
            return AutDialogForm::kNone;
        // The inner block ends the dialog's life before skin.close(), since the window and its
        // form both use the skin. The answer is copied while the form still exists.
        std::int32_t result = AutDialogForm::kNone;
        {
            // The target parameter comes as "target" (the main panel) or
            // "parameter" (a panel that opens the dialog itself).
            AutDialog dialog(r.owner, &skin, r.engine, r.slot, r.group,
                static_cast<std::int32_t>(r.value("modulator", 0)),
                static_cast<std::int32_t>(r.value("target", r.value("parameter", 0))));
            result = dialog.run();
            storeAutomationAnswer(dialog.form(), r);
        }
        skin.close();
        return result;
    });
}

} // namespace zorvik
