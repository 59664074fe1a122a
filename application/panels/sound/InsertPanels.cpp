// The lofi and distortion panels of the effect panel area.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Parameters/AutomationObject.h"
#include "Engine/Parameters/ParameterCurveTable.h"
#include "application/panels/sound/EffectPanels.h"
#include "uia/Events.h"
#include "vgl/ButtonMenu.h"
#include "vgl/PopupMenu.h"
#include "vgl/Selector.h"
#include "vgl/Switch.h"
#include "vgl/ValueEdit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zorvik {

namespace {

/// The slider's start: -8 dB on the 0..24 dB output curve.
constexpr float kOutputStart = 0.39685f;

// Gives the value carried by the change message, or the control's own value when the message has
// no payload; with neither, the result is 0. The payload is cast without a check, so this may only
// be called for messages that a Selector sent.
float selectorValue(const void* data, vgl::Selector* s)
{
    return data ? static_cast<const vgl::SelectorMessage*>(data)->value : (s ? s->value() : 0.0f);
}

// Uses the same order for an edit field: payload, then field, then 0. The number is in the field's
// own unit, so a percent value still has to be multiplied by 0.01 before it can serve as a curve
// position.
float editValue(const void* data, vgl::ValueEdit* f)
{
    return data ? static_cast<const vgl::ValueEditMessage*>(data)->value : (f ? f->value() : 0.0f);
}

// A missing payload counts as switched off, so callers that act only on a nonzero state do nothing
// without one.
std::uint32_t switchState(const void* data)
{
    return data ? static_cast<const vgl::SwitchMessage*>(data)->switchState : 0;
}

// Expects a position on the curve, not a value in bits, Hz or ms: 1.2 is cut to 1. The current and
// the target position get the same number, so no difference is left between them.
void setControl(ParameterCurve& holder, float position)
{
    holder.control = holder.targetControl = std::clamp(position, 0.0f, 1.0f);
}

} // namespace

// Builds a curve with the range and default value of parameter `id`. For an id without a
// descriptor the curve stays as init() left it, and the caller is not told.
ParameterCurve curveOf(std::int32_t id)
{
    ParameterCurve c{};
    c.init();
    if (const ParameterDescriptor* d = parameterDescriptor(id))
        c.setRange(d->kind, d->lo, d->hi, d->kindParameter, d->defaultValue);
    return c;
}

// ---------------------------------------------------------------------------
// Lofi

EffectsSubLofi::EffectsSubLofi()
    : m_bits(curveOf(45))
    , m_rate(curveOf(46))
    , m_output(curveOf(49))
{
}

// Returns null when the allocation fails, so the caller has to test the result.
vgl::Form* EffectsSubLofi::create()
{
    return new (std::nothrow) EffectsSubLofi;
}

// Looks up the controls by id. dynamic_cast gives null for an absent id as well as for a control
// of another class, so each pointer kept here can be null and must be tested before it is
// dereferenced.
void EffectsSubLofi::bind()
{
    m_bitsKnob = dynamic_cast<vgl::Selector*>(control(3));
    m_rateKnob = dynamic_cast<vgl::Selector*>(control(4));
    m_outputSlider = dynamic_cast<vgl::Selector*>(control(13));
    m_bitsField = dynamic_cast<vgl::ValueEdit*>(control(9));
    m_rateField = dynamic_cast<vgl::ValueEdit*>(control(10));
    bool clamped = false;
    // The knobs start at the positions of 8 bits and 2500 Hz. Nothing is sent to the engine here;
    // these positions stand until refresh() reads the stored values of an instrument.
    if (m_bitsKnob)
        m_bitsKnob->setValue(m_bits.toControl(8.0f, false, clamped));
    if (m_rateKnob)
        m_rateKnob->setValue(m_rate.toControl(2500.0f, false, clamped));
    if (m_outputSlider)
        m_outputSlider->setValue(kOutputStart);
    optionsChanged();
    if (m_bitsField) {
        m_bitsField->setMinimum(0.0f);
        m_bitsField->setMaximum(16.0f);
        m_bitsField->setDragScale(0.16f);
    }
    if (m_rateField) {
        m_rateField->setMinimum(50.0f);
        m_rateField->setMaximum(16000.0f);
        m_rateField->setDragScale(80.0f);
    }
    for (int id : {3, 4, 13, 9, 10})
        if (vgl::Control* c = control(id))
            c->addListener(this);
    setPresetButton(dynamic_cast<vgl::ButtonMenu*>(control(16)), "preset", "insert effects\\lofi");
    if (m_bitsField)
        m_bitsField->setValue(16.0f);
}

void EffectsSubLofi::optionsChanged()
{
    for (vgl::Selector* k : {m_bitsKnob, m_rateKnob, m_outputSlider})
        applyResetMode(k);
}

// Only the two number fields count as an edit; a knob or slider being dragged is not reported
// here.
bool EffectsSubLofi::hasActiveEdit() const
{
    return (m_bitsField && m_bitsField->editState() != 0) || (m_rateField && m_rateField->editState() != 0);
}

// Sends what the holder contains, so the caller has to store the new value in it first. The
// position and the value in real units are both passed on.
void EffectsSubLofi::setHeld(std::int32_t id, ParameterCurve& holder, std::int32_t group)
{
    autoEnable(219, group, -1, change::kLofiHead);
    // The automation assignments take the control position, like a controller.
    sendEdit(id, holder.control, holder.unitValue(), -1, group);
}

// An edit takes three steps: store the value in its holder, send it with setHeld(), then call
// refresh() with the moved control as origin. The partner control and the text follow, while the
// origin is not set again under the user's hand.
bool EffectsSubLofi::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || currentInstrument() < 0)
        return false;
    const std::int32_t group = editGroup();
    // The index is the control id and the entry is its parameter id, with 0 for none. Knob 3 and
    // field 9 both lead to 45. The bound of 14 in the next test must match the length of this
    // table; control 16 lies outside it.
    const std::int32_t ids[] = {0, 0, 0, 45, 46, 0, 0, 0, 0, 45, 46, 0, 0, 49};
    if (controlId >= 0 && controlId < 14 && ids[controlId] != 0 && isCtrlRelease(data))
        openAutomation(ids[controlId], 0, false, -1);
    switch (controlId) {
    case 3:
        setControl(m_bits, selectorValue(data, m_bitsKnob));
        setHeld(45, m_bits, group);
        refresh(m_bitsKnob);
        return true;
    case 9: {
        const float bits = editValue(data, m_bitsField);
        // A value that is not finite leaves the holder alone. The old value is then sent again and
        // refresh() rewrites the text from it.
        if (std::isfinite(bits))
            m_bits.setFromValue(bits, false);
        setHeld(45, m_bits, group);
        refresh(m_bitsField);
        return true;
    }
    case 4:
        setControl(m_rate, selectorValue(data, m_rateKnob));
        setHeld(46, m_rate, group);
        refresh(m_rateKnob);
        return true;
    case 10: {
        const float hz = editValue(data, m_rateField);
        if (std::isfinite(hz))
            m_rate.setFromValue(hz, false);
        setHeld(46, m_rate, group);
        refresh(m_rateField);
        return true;
    }
    case 13:
        setControl(m_output, selectorValue(data, m_outputSlider));
        setHeld(49, m_output, group);
        refresh(m_outputSlider);
        return true;
    case 16:
        autoEnable(219, group, -1, change::kLofiHead);
        loadChosenPreset(true);
        // A preset can change several parameters at once, so there is no origin and the controls
        // are all set from the stored values.
        refresh(nullptr);
        traceFields("preset");
        return false;
    default:
        return false;
    }
}

// Zero and below read as "Off", which relies on refresh() having turned an unreduced value into 0
// first. 8 bits give "8.00".
void EffectsSubLofi::formatBits(char* text, std::size_t size, float bits)
{
    if (bits > 0.0f)
        std::snprintf(text, size, "%.2f", static_cast<double>(bits));
    else
        std::snprintf(text, size, "Off");
}

// Switches the unit at 1000: 2500 gives "2.5kHz", 440 gives "440Hz" and 0 gives "Off".
void EffectsSubLofi::formatRate(char* text, std::size_t size, float hz)
{
    if (hz >= 1000.0f)
        std::snprintf(text, size, "%.1fkHz", static_cast<double>(hz) * 0.001);
    else if (hz > 0.0f)
        std::snprintf(text, size, "%.0fHz", static_cast<double>(hz));
    else
        std::snprintf(text, size, "Off");
}

// Reads the stored values back instead of relying on the holders, so the panel shows what was
// really kept. The origin is only spared the setValue() call; a null origin updates all the
// controls.
void EffectsSubLofi::refresh(vgl::Control* origin)
{
    if (currentInstrument() < 0)
        return;
    const std::int32_t group = currentGroup();
    char text[32];
    // No reduction is stored as 0 and read back as the top of the range.
    float bits = readFloat(45, group);
    // Above 15 counts as no reduction: 15.5 becomes 0 and shows "Off", while exactly 15 stays and
    // shows "15.00".
    if (bits > 15.0f)
        bits = 0.0f;
    m_bits.setFromValue(bits, false);
    // No reduction belongs at the top of the knob, not where the curve would put 0, so position 1
    // is set directly. The field gets 16 for the same reason.
    if (m_bitsKnob && origin != m_bitsKnob)
        m_bitsKnob->setValue(bits <= 0.0f ? 1.0f : m_bits.control);
    formatBits(text, sizeof text, bits);
    if (m_bitsField) {
        if (origin != m_bitsField)
            m_bitsField->setValue(bits <= 0.0f ? 16.0f : m_bits.unitValue());
        // The text is written even when the field itself is the origin, so a typed 8 turns into
        // "8.00".
        m_bitsField->setText(text);
    }
    float rate = readFloat(46, group);
    // The limit lies 1 Hz below the field's maximum of 16000, so dragging the field to its top
    // ends in "Off".
    if (rate > 15999.0f)
        rate = 0.0f;
    m_rate.setFromValue(rate, false);
    if (m_rateKnob && origin != m_rateKnob)
        m_rateKnob->setValue(rate <= 0.0f ? 1.0f : m_rate.control);
    formatRate(text, sizeof text, rate);
    if (m_rateField) {
        if (origin != m_rateField)
            m_rateField->setValue(rate <= 0.0f ? 16000.0f : m_rate.unitValue());
        m_rateField->setText(text);
    }
    // The slider has no text beside it. When it is the origin nothing is left to update, because
    // the edit has already put its position into m_output.
    if (m_outputSlider && origin != m_outputSlider) {
        m_output.setFromValue(readFloat(49, group), false);
        m_outputSlider->setValue(m_output.control);
    }
}

// The automation objects found here are kept for doEvent(), which does not search for them again
// on each timer event. After the assignments change, this has to run again or the knobs follow the
// old ones.
void EffectsSubLofi::update()
{
    refresh(nullptr);
    m_autoBits = findMidiAutomation(45, false, -1);
    m_autoRate = findMidiAutomation(46, false, -1);
    m_autoOutput = findMidiAutomation(49, false, -1);
    markAllDirty();
}

bool EffectsSubLofi::doEvent(int code, void* data)
{
    // Knobs follow automation only while the panel is active, not busy and has an instrument. When
    // a control was moved, refresh() gets it as origin, so the text catches up and the control is
    // left where it is. The event goes on to the base class in either case.
    if (code == uia::EvTimer && !isBusy() && isActive() && currentInstrument() >= 0) {
        if (applyControlValue(m_autoBits, m_bitsKnob, 1.0f, 0.0f))
            refresh(m_bitsKnob);
        if (applyControlValue(m_autoRate, m_rateKnob, 1.0f, 0.0f))
            refresh(m_rateKnob);
        if (applyControlValue(m_autoOutput, m_outputSlider, 1.0f, 0.0f))
            refresh(m_outputSlider);
    }
    return vgl::Form::doEvent(code, data);
}

bool EffectsSubLofi::paint(uia::Picture& picture, const Region& region)
{
    // The base class paints first so that the drop marker lies on top of the controls.
    const bool result = vgl::Form::paint(picture, region);
    if (!isBusy())
        paintDropMarker(picture);
    return result;
}

// ---------------------------------------------------------------------------
// Distortion

EffectsSubDistortion::EffectsSubDistortion()
    : m_drive(curveOf(40))
    , m_damping(curveOf(41))
    , m_output(curveOf(42))
{
}

vgl::Form* EffectsSubDistortion::create()
{
    return new (std::nothrow) EffectsSubDistortion;
}

void EffectsSubDistortion::bind()
{
    m_driveKnob = dynamic_cast<vgl::Selector*>(control(3));
    m_dampingKnob = dynamic_cast<vgl::Selector*>(control(4));
    m_outputSlider = dynamic_cast<vgl::Selector*>(control(13));
    m_driveField = dynamic_cast<vgl::ValueEdit*>(control(9));
    m_dampingField = dynamic_cast<vgl::ValueEdit*>(control(10));
    m_tube = dynamic_cast<vgl::Switch*>(control(16));
    m_transistor = dynamic_cast<vgl::Switch*>(control(17));
    if (m_outputSlider)
        m_outputSlider->setValue(kOutputStart);
    // The knob starts where curveOf() left the curve, so no separate start value is needed here.
    if (m_driveKnob)
        m_driveKnob->setValue(m_drive.control);
    if (m_dampingKnob)
        m_dampingKnob->setValue(m_damping.control);
    optionsChanged();
    for (vgl::ValueEdit* f : {m_driveField, m_dampingField})
        if (f) {
            // Both fields count in percent, while the knobs and holders work with 0 to 1. handle()
            // multiplies by 0.01 and refresh() by 100; changing this range means changing both.
            f->setMinimum(0.0f);
            f->setMaximum(100.0f);
            f->setDragScale(0.5f);
        }
    for (int id : {13, 3, 4, 16, 17, 9, 10})
        if (vgl::Control* c = control(id))
            c->addListener(this);
}

void EffectsSubDistortion::optionsChanged()
{
    for (vgl::Selector* k : {m_outputSlider, m_driveKnob, m_dampingKnob})
        applyResetMode(k);
}

bool EffectsSubDistortion::hasActiveEdit() const
{
    return (m_driveField && m_driveField->editState() != 0)
        || (m_dampingField && m_dampingField->editState() != 0);
}

// Common path of the knobs, fields and slider: enable the effect, store the position, send it. A
// position that is not finite is replaced by the held one, so the old value is sent again.
// setControl() limits the range.
void EffectsSubDistortion::setPosition(
    std::int32_t id, ParameterCurve& holder, float position, std::int32_t group)
{
    autoEnable(217, group, -1, change::kDistortionHead);
    setControl(holder, std::isfinite(position) ? position : holder.control);
    sendEdit(id, holder.control, holder.unitValue(), -1, group);
}

bool EffectsSubDistortion::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || currentInstrument() < 0)
        return false;
    const std::int32_t group = editGroup();
    // The automation dialog is requested before the edit is applied, and the edit still goes
    // through afterwards. Knob and field of one parameter pass the same id.
    const auto dialogFor = [&](std::int32_t id) {
        if (isCtrlRelease(data))
            openAutomation(id, 0, false, -1);
    };
    switch (controlId) {
    case 3:
        dialogFor(40);
        setPosition(40, m_drive, selectorValue(data, m_driveKnob), group);
        refresh(m_driveKnob);
        return true;
    case 9:
        dialogFor(40);
        // A field value of 35 becomes position 0.35. Both controls of the drive therefore share
        // setPosition() and its limits.
        setPosition(40, m_drive, editValue(data, m_driveField) * 0.01f, group);
        refresh(m_driveField);
        return true;
    case 4:
        dialogFor(41);
        setPosition(41, m_damping, selectorValue(data, m_dampingKnob), group);
        refresh(m_dampingKnob);
        return true;
    case 10:
        dialogFor(41);
        setPosition(41, m_damping, editValue(data, m_dampingField) * 0.01f, group);
        refresh(m_dampingField);
        return true;
    case 13:
        dialogFor(42);
        setPosition(42, m_output, selectorValue(data, m_outputSlider), group);
        refresh(m_outputSlider);
        return true;
    case 16:
    case 17:
        autoEnable(217, group, -1, change::kDistortionHead);
        // Only the switch turned on chooses; turning one off changes nothing.
        if (switchState(data) != 0)
            send(216, ParameterWord::ofInt(controlId == 16 ? 0 : 1), -1, group, 0);
        // The null origin matters here. If type 0 is stored and the user turns the tube switch
        // off, nothing is sent, and this call turns it on again, so one of the two stays lit.
        refresh(nullptr);
        return true;
    default:
        return false;
    }
}

// Rounds instead of cutting off, because a float position often lies just under the wanted
// percent: 0.29f times 100 is about 28.999999, which would otherwise show as 28.
void EffectsSubDistortion::formatPercent(char* text, std::size_t size, float position)
{
    std::snprintf(text, size, "%d %%", static_cast<int>(std::lround(static_cast<double>(position) * 100.0)));
}

void EffectsSubDistortion::refresh(vgl::Control* origin)
{
    if (currentInstrument() < 0)
        return;
    const std::int32_t group = currentGroup();
    char text[32];
    struct Row {
        std::int32_t id;
        // A reference, so that the loop below updates m_drive and m_damping themselves and not
        // copies of them.
        ParameterCurve& holder;
        vgl::Selector* knob;
        vgl::ValueEdit* field;
    };
    for (const Row& r :
        {Row{40, m_drive, m_driveKnob, m_driveField}, Row{41, m_damping, m_dampingKnob, m_dampingField}}) {
        // The holder is reread even when its knob is the origin, because the text and the partner
        // field are derived from it.
        r.holder.setFromValue(readFloat(r.id, group), false);
        const float p = r.holder.control;
        if (r.knob && origin != r.knob)
            r.knob->setValue(p);
        if (r.field) {
            if (origin != r.field)
                r.field->setValue(p * 100.0f);
            formatPercent(text, sizeof text, p);
            r.field->setText(text);
        }
    }
    if (m_outputSlider && origin != m_outputSlider) {
        m_output.setFromValue(readFloat(42, group), false);
        m_outputSlider->setValue(m_output.control);
    }
    // Type 0 lights the tube switch and type 1 the transistor switch; with another number both are
    // off.
    const std::int32_t type = readInt(216, group);
    if (m_tube && origin != m_tube)
        m_tube->setSwitchState(type == 0 ? 1u : 0u);
    if (m_transistor && origin != m_transistor)
        m_transistor->setSwitchState(type == 1 ? 1u : 0u);
}

// Must run again when the automation assignments change, since doEvent() uses the three pointers
// stored here.
void EffectsSubDistortion::update()
{
    refresh(nullptr);
    m_autoOutput = findMidiAutomation(42, false, -1);
    m_autoDrive = findMidiAutomation(40, false, -1);
    m_autoDamping = findMidiAutomation(41, false, -1);
    markAllDirty();
}

bool EffectsSubDistortion::doEvent(int code, void* data)
{
    if (code == uia::EvTimer && !isBusy() && isActive() && currentInstrument() >= 0) {
        if (applyControlValue(m_autoDrive, m_driveKnob, 1.0f, 0.0f))
            refresh(m_driveKnob);
        if (applyControlValue(m_autoDamping, m_dampingKnob, 1.0f, 0.0f))
            refresh(m_dampingKnob);
        if (applyControlValue(m_autoOutput, m_outputSlider, 1.0f, 0.0f))
            refresh(m_outputSlider);
    }
    return vgl::Form::doEvent(code, data);
}

bool EffectsSubDistortion::paint(uia::Picture& picture, const Region& region)
{
    const bool result = vgl::Form::paint(picture, region);
    if (!isBusy())
        paintDropMarker(picture);
    return result;
}

// ---------------------------------------------------------------------------
// Delay

const char* const EffectsSubDelay::kNoteNames[14] = {"whole", "whole triplet", "half", "half triplet",
    "quarter", "quarter triplet", "eighth", "eighth triplet", "sixteenth", "sixteenth triplet", "32'th",
    "32'th triplet", "64'th", "64'th triplet"};

EffectsSubDelay::EffectsSubDelay()
    : m_time(curveOf(101))
    , m_feedback(curveOf(104))
    , m_return(curveOf(105))
{
}

vgl::Form* EffectsSubDelay::create()
{
    return new (std::nothrow) EffectsSubDelay;
}

void EffectsSubDelay::bind()
{
    m_timeKnob = dynamic_cast<vgl::Selector*>(control(3));
    m_feedbackKnob = dynamic_cast<vgl::Selector*>(control(4));
    m_returnSlider = dynamic_cast<vgl::Selector*>(control(13));
    m_timeField = dynamic_cast<vgl::ValueEdit*>(control(9));
    m_feedbackField = dynamic_cast<vgl::ValueEdit*>(control(10));
    m_notes = dynamic_cast<vgl::ButtonMenu*>(control(16));
    m_sync = dynamic_cast<vgl::Switch*>(control(17));
    if (m_timeKnob)
        m_timeKnob->setValue(m_time.control);
    if (m_feedbackKnob)
        m_feedbackKnob->setValue(m_feedback.control);
    if (m_returnSlider)
        m_returnSlider->setValue(kOutputStart);
    optionsChanged();
    if (m_timeField) {
        m_timeField->setMinimum(5.0f);
        m_timeField->setMaximum(2900.0f);
        m_timeField->setDragScale(0.01f);
        m_timeField->setDragMode(2);
    }
    if (m_feedbackField) {
        m_feedbackField->setMinimum(0.0f);
        m_feedbackField->setMaximum(100.0f);
        m_feedbackField->setDragScale(0.5f);
    }
    if (m_notes) {
        // Emptied first so that a second bind() does not double the entries. Each item carries its
        // index into kNoteNames; the stored code is that index plus 1.
        m_notes->menu().clear();
        for (int i = 0; i < 14; ++i)
            m_notes->menu().addItemWithText(kNoteNames[i], nullptr, i);
    }
    for (int id : {3, 4, 13, 17, 16, 9, 10})
        if (vgl::Control* c = control(id))
            c->addListener(this);
    setPresetButton(dynamic_cast<vgl::ButtonMenu*>(control(14)), "PRE", "insert effects\\delay");
}

void EffectsSubDelay::optionsChanged()
{
    for (vgl::Selector* k : {m_timeKnob, m_feedbackKnob, m_returnSlider})
        applyResetMode(k);
}

bool EffectsSubDelay::hasActiveEdit() const
{
    return (m_timeField && m_timeField->editState() != 0)
        || (m_feedbackField && m_feedbackField->editState() != 0);
}

// Raises the current group's send to 1 when an edit would otherwise stay unheard. It acts only if
// the program setting allows it, a group is selected and the send is exactly 0, so a level the
// user has chosen is kept.
void EffectsSubDelay::autoEnableSend()
{
    const std::int32_t group = currentGroup();
    if (!gProgramSettings.autoEnableFX || group < 0 || readFloat(113, group) != 0.0f)
        return;
    send(113, ParameterWord::ofFloat(1.0f), -1, group, 0);
    notifyMainForm(change::kDelayHead);
}

// The delay's own parameters are sent with group -1, whereas the send opened before them belongs
// to the current group.
void EffectsSubDelay::setHeld(std::int32_t id, ParameterCurve& holder)
{
    autoEnableSend();
    // The automation assignments take the control position, like a controller.
    sendEdit(id, holder.control, holder.unitValue(), -1, -1);
}

bool EffectsSubDelay::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || currentInstrument() < 0)
        return false;
    // The third argument is true, as in the lookups of update(); the lofi and distortion panels
    // pass false in both places.
    const auto dialogFor = [&](std::int32_t id) {
        if (isCtrlRelease(data))
            openAutomation(id, 0, true, -1);
    };
    switch (controlId) {
    case 3:
        dialogFor(101);
        setControl(m_time, selectorValue(data, m_timeKnob));
        setHeld(101, m_time);
        refresh(m_timeKnob);
        return true;
    case 9: {
        dialogFor(101);
        const float ms = editValue(data, m_timeField);
        if (std::isfinite(ms))
            m_time.setFromValue(ms, false);
        setHeld(101, m_time);
        refresh(m_timeField);
        return true;
    }
    case 4:
        dialogFor(104);
        setControl(m_feedback, selectorValue(data, m_feedbackKnob));
        setHeld(104, m_feedback);
        refresh(m_feedbackKnob);
        return true;
    case 10: {
        dialogFor(104);
        const float percent = editValue(data, m_feedbackField);
        // Brings percent to a position, so 40 becomes 0.4. A value that is not finite keeps the
        // held position, which is then sent again.
        setControl(m_feedback, std::isfinite(percent) ? percent * 0.01f : m_feedback.control);
        setHeld(104, m_feedback);
        refresh(m_feedbackField);
        return true;
    }
    case 13:
        dialogFor(105);
        setControl(m_return, selectorValue(data, m_returnSlider));
        setHeld(105, m_return);
        refresh(m_returnSlider);
        return true;
    case 14: {
        // A preset never changes the return level.
        autoEnableSend();
        // Must be read before the preset is loaded, since loading may overwrite it. The saved
        // level is written back right after.
        const float level = readFloat(105, -1);
        loadChosenPreset(false);
        send(105, ParameterWord::ofFloat(level), -1, -1, 0);
        refresh(nullptr);
        traceFields("preset");
        return false;
    }
    case 16:
    case 17: {
        autoEnableSend();
        // Starts from the menu's current item, which is what the sync switch needs when it is
        // turned on. Without a menu, item 4, the quarter, is used.
        std::int32_t item = m_notes ? static_cast<std::int32_t>(m_notes->switchState()) : 4;
        if (controlId == 16) {
            // Only control 16 sends a menu choice; for control 17 the same pointer is a switch
            // message, so this cast must stay inside the test.
            const auto* choice = static_cast<const vgl::ButtonMenuChoice*>(data);
            item = choice && choice->choice ? choice->choice->index : item;
        }
        // Codes run from 1 to 14: item 6, the eighth, is stored as 7. An item outside the menu
        // becomes 5, the quarter.
        const std::int32_t code = item >= 0 && item < 14 ? item + 1 : 5;
        // Picking a note length also turns sync on. Turning the switch off stores -1, so the
        // length survives only in the menu.
        const bool on = controlId == 16 || switchState(data) != 0;
        send(239, ParameterWord::ofInt(on ? code : -1), -1, -1, 0);
        refresh(nullptr);
        return true;
    }
    default:
        return false;
    }
}

void EffectsSubDelay::refresh(vgl::Control* origin)
{
    // With group output the whole panel is hidden, and the branch below also clears its values.
    // Otherwise the preset button still needs presets to be shown.
    const bool groupOutput = gProgramSettings.useGroupOutput != 0;
    for (vgl::Control* c : controls())
        c->setVisible(!groupOutput && (c != presetButton() || hasPresets()));
    if (currentInstrument() < 0 || groupOutput) {
        m_time.control = m_time.targetControl = 0.0f;
        for (vgl::Selector* k : {m_timeKnob, m_feedbackKnob, m_returnSlider})
            if (k)
                k->setValue(0.0f);
        if (m_sync)
            m_sync->setSwitchState(0);
        for (vgl::ValueEdit* f : {m_timeField, m_feedbackField})
            if (f)
                f->setText("");
        return;
    }
    char text[32];
    const float ms = readFloat(101, -1);
    // A stored time that is not finite is taken as 0, and the rest is limited to 0 to 25000 before
    // it reaches the curve.
    m_time.setFromValue(std::clamp(std::isfinite(ms) ? ms : 0.0f, 0.0f, 25000.0f), false);
    if (m_timeField) {
        if (origin != m_timeField)
            m_timeField->setValue(m_time.unitValue());
        m_time.format(text, sizeof text);
        m_timeField->setText(text);
    }
    if (m_timeKnob && origin != m_timeKnob)
        m_timeKnob->setValue(m_time.control);
    const std::int32_t code = readInt(239, -1);
    if (m_sync && origin != m_sync)
        m_sync->setSwitchState(code > 0 ? 1u : 0u);
    // The menu is left alone while sync is off, so it still holds the last length for the next
    // time sync is turned on. A code above 14 selects item 4.
    if (m_notes && origin != m_notes && code > 0)
        m_notes->setSelectedItem(code >= 1 && code <= 14 ? code - 1 : 4);
    if (m_returnSlider && origin != m_returnSlider) {
        m_return.setFromValue(readFloat(105, -1), false);
        m_returnSlider->setValue(m_return.control);
    }
    m_feedback.setFromValue(readFloat(104, -1), false);
    const float p = m_feedback.control;
    if (m_feedbackKnob && origin != m_feedbackKnob)
        m_feedbackKnob->setValue(p);
    if (m_feedbackField) {
        // Rounded so that the field's number agrees with its text: position 0.347 gives 35 in
        // both.
        if (origin != m_feedbackField)
            m_feedbackField->setValue(std::round(p * 100.0f));
        EffectsSubDistortion::formatPercent(text, sizeof text, p);
        m_feedbackField->setText(text);
    }
}

void EffectsSubDelay::update()
{
    refresh(nullptr);
    // Host automation comes first; the MIDI assignment is used only when the host has none for
    // this parameter.
    const auto either = [this](std::int32_t id) {
        AutomationObject* host = findHostAutomation(id, true, -1);
        return host ? host : findMidiAutomation(id, true, -1);
    };
    m_autoTime = either(101);
    m_autoFeedback = either(104);
    m_autoReturn = either(105);
    markAllDirty();
}

bool EffectsSubDelay::doEvent(int code, void* data)
{
    if (code == uia::EvTimer && !isBusy() && isActive() && currentInstrument() >= 0) {
        if (applyControlValue(m_autoTime, m_timeKnob, 1.0f, 0.0f))
            refresh(m_timeKnob);
        if (applyControlValue(m_autoFeedback, m_feedbackKnob, 1.0f, 0.0f))
            refresh(m_feedbackKnob);
        if (applyControlValue(m_autoReturn, m_returnSlider, 1.0f, 0.0f))
            refresh(m_returnSlider);
    }
    return vgl::Form::doEvent(code, data);
}

} // namespace zorvik
