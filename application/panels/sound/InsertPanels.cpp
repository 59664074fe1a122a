// The lofi and distortion panels of the effect panel area.
#include "Engine/Parameters/AutomationObject.h"
#include "Engine/Parameters/ParameterCurveTable.h"
#include "application/panels/sound/EffectPanels.h"
#include "uia/Events.h"
#include "vgl/ButtonMenu.h"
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

float selectorValue(const void* data, vgl::Selector* s)
{
    return data ? static_cast<const vgl::SelectorMessage*>(data)->value : (s ? s->value() : 0.0f);
}

float editValue(const void* data, vgl::ValueEdit* f)
{
    return data ? static_cast<const vgl::ValueEditMessage*>(data)->value : (f ? f->value() : 0.0f);
}

std::uint32_t switchState(const void* data)
{
    return data ? static_cast<const vgl::SwitchMessage*>(data)->switchState : 0;
}

void setControl(ParameterCurve& holder, float position)
{
    holder.control = holder.targetControl = std::clamp(position, 0.0f, 1.0f);
}

} // namespace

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

vgl::Form* EffectsSubLofi::create()
{
    return new (std::nothrow) EffectsSubLofi;
}

void EffectsSubLofi::bind()
{
    m_bitsKnob = dynamic_cast<vgl::Selector*>(control(3));
    m_rateKnob = dynamic_cast<vgl::Selector*>(control(4));
    m_outputSlider = dynamic_cast<vgl::Selector*>(control(13));
    m_bitsField = dynamic_cast<vgl::ValueEdit*>(control(9));
    m_rateField = dynamic_cast<vgl::ValueEdit*>(control(10));
    bool clamped = false;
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
    // The preset menu is filled from the content library; without one the
    // button stays hidden, as for an empty preset folder.
    if (vgl::Control* presets = control(16))
        presets->setVisible(false);
    if (m_bitsField)
        m_bitsField->setValue(16.0f);
}

void EffectsSubLofi::optionsChanged()
{
    for (vgl::Selector* k : {m_bitsKnob, m_rateKnob, m_outputSlider})
        applyResetMode(k);
}

bool EffectsSubLofi::hasActiveEdit() const
{
    return (m_bitsField && m_bitsField->editState() != 0) || (m_rateField && m_rateField->editState() != 0);
}

void EffectsSubLofi::setHeld(std::int32_t id, ParameterCurve& holder, std::int32_t group)
{
    autoEnable(219, group, -1, change::kLofiHead);
    // The automation assignments take the control position, like a controller.
    sendEdit(id, holder.control, holder.unitValue(), -1, group);
}

bool EffectsSubLofi::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || currentInstrument() < 0)
        return false;
    const std::int32_t group = editGroup();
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
    default:
        return false;
    }
}

void EffectsSubLofi::formatBits(char* text, std::size_t size, float bits)
{
    if (bits > 0.0f)
        std::snprintf(text, size, "%.2f", static_cast<double>(bits));
    else
        std::snprintf(text, size, "Off");
}

void EffectsSubLofi::formatRate(char* text, std::size_t size, float hz)
{
    if (hz >= 1000.0f)
        std::snprintf(text, size, "%.1fkHz", static_cast<double>(hz) * 0.001);
    else if (hz > 0.0f)
        std::snprintf(text, size, "%.0fHz", static_cast<double>(hz));
    else
        std::snprintf(text, size, "Off");
}

void EffectsSubLofi::refresh(vgl::Control* origin)
{
    if (currentInstrument() < 0)
        return;
    const std::int32_t group = currentGroup();
    char text[32];
    // No reduction is stored as 0 and read back as the top of the range.
    float bits = readFloat(45, group);
    if (bits > 15.0f)
        bits = 0.0f;
    m_bits.setFromValue(bits, false);
    if (m_bitsKnob && origin != m_bitsKnob)
        m_bitsKnob->setValue(bits <= 0.0f ? 1.0f : m_bits.control);
    formatBits(text, sizeof text, bits);
    if (m_bitsField) {
        if (origin != m_bitsField)
            m_bitsField->setValue(bits <= 0.0f ? 16.0f : m_bits.unitValue());
        m_bitsField->setText(text);
    }
    float rate = readFloat(46, group);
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
    if (m_outputSlider && origin != m_outputSlider) {
        m_output.setFromValue(readFloat(49, group), false);
        m_outputSlider->setValue(m_output.control);
    }
}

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
    if (m_driveKnob)
        m_driveKnob->setValue(m_drive.control);
    if (m_dampingKnob)
        m_dampingKnob->setValue(m_damping.control);
    optionsChanged();
    for (vgl::ValueEdit* f : {m_driveField, m_dampingField})
        if (f) {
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
        refresh(nullptr);
        return true;
    default:
        return false;
    }
}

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
        ParameterCurve& holder;
        vgl::Selector* knob;
        vgl::ValueEdit* field;
    };
    for (const Row& r :
        {Row{40, m_drive, m_driveKnob, m_driveField}, Row{41, m_damping, m_dampingKnob, m_dampingField}}) {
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
    const std::int32_t type = readInt(216, group);
    if (m_tube && origin != m_tube)
        m_tube->setSwitchState(type == 0 ? 1u : 0u);
    if (m_transistor && origin != m_transistor)
        m_transistor->setSwitchState(type == 1 ? 1u : 0u);
}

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

} // namespace zorvik
