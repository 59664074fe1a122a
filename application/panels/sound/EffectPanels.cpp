/*
 * Runs the effect area of the sound page: heads that switch effects and move them, the filter
 * panel with its response curve, and two holders that each place five member forms. A member binds
 * its controls on its first background load, turns control messages into engine parameters, and
 * reads them back when updated. Members tell one another of changes through flags sent by the main
 * form, and each holder maps a flag to one member or updates them all. Both holders work out
 * positions from the same three order parameters of the group, so heads and panels stay aligned.
 */
#include "application/panels/sound/EffectPanels.h"

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/File.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Parameters/AutomationObject.h"
#include "application/forms/MainForm.h"
#include "application/forms/ModulePresets.h"
#include "application/panels/sound/AutomationDialog.h"
#include "application/panels/sound/KeyboardPanels.h"
#include "application/panels/sound/ModulationPanels.h"
#include "gp/Assert.h"
#include "uia/Picture.h"
#include "vgl/ButtonMenu.h"
#include "vgl/Selector.h"
#include "vgl/SubForm.h"
#include "vgl/Switch.h"
#include "vgl/ValueEdit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace zorvik {

namespace {

constexpr std::uint32_t kBarColour = 0xFF4381BC, kEdgeColour = 0xFF98D4EB, kDropMarker = 0xFFFF0000;

// Gives null when the control is missing or has another class, which is why the bound pointers are
// tested before use.
template <typename T> T* bound(vgl::Form& form, int id)
{
    return dynamic_cast<T*>(form.control(id));
}

/// The state a switch message carries.
std::uint32_t switchState(const void* data)
{
    return data ? static_cast<const vgl::SwitchMessage*>(data)->switchState : 0;
}

// Without message data the knob itself is asked, so the knob must exist in that case. editValue()
// follows the same rule.
float selectorValue(const void* data, vgl::Selector* knob)
{
    return data ? static_cast<const vgl::SelectorMessage*>(data)->value : knob->value();
}

float editValue(const void* data, vgl::ValueEdit* field)
{
    return data ? static_cast<const vgl::ValueEditMessage*>(data)->value : field->value();
}

} // namespace

// ---------------------------------------------------------------------------
// Layout

EffectLayout layoutEffects(std::int32_t filter, std::int32_t lofi, std::int32_t distortion, std::int32_t x0,
    std::int32_t filterWidth, std::int32_t lofiWidth)
{
    EffectLayout out;
    // The stored positions count from 1 and become 0..2 here. A stored 0 becomes -1 and is caught
    // as out of range.
    std::array<std::int32_t, 3> p{filter - 1, lofi - 1, distortion - 1};
    for (int i = 0; i < 3; ++i)
        if (p[static_cast<std::size_t>(i)] < 0 || p[static_cast<std::size_t>(i)] > 2) {
            // A position out of range falls back to the effect's own index, which may collide with
            // another. Stored 2, 0, 1 gives 1, -1, 0 and then 1, 1, 0, so the check for duplicates
            // below resets all three to 0, 1, 2.
            p[static_cast<std::size_t>(i)] = i;
            out.repaired = true;
        }
    if (p[0] == p[1] || p[0] == p[2] || p[1] == p[2]) {
        p = {0, 1, 2};
        out.repaired = true;
    }
    std::array<std::int32_t, 3> slotX{};
    // Lofi and distortion share one width, so the place of the filter alone decides where the
    // slots begin. With x0 = 0, a filter width of 200 and a lofi width of 100, the slots start at
    // 0, 200, 300 with the filter first, at 0, 100, 300 with it second, and at 0, 100, 200 with it
    // last.
    switch (p[0]) {
    case 0:
        slotX = {x0, x0 + filterWidth, x0 + filterWidth + lofiWidth};
        break;
    case 1:
        slotX = {x0, x0 + lofiWidth, x0 + lofiWidth + filterWidth};
        break;
    default:
        slotX = {x0, x0 + lofiWidth, x0 + 2 * lofiWidth};
        break;
    }
    out.position = p;
    // Turns slot starts into effect starts. With positions 1, 0, 2 and the widths above, the
    // filter goes to 100, lofi to 0 and distortion to 300.
    for (std::size_t i = 0; i < 3; ++i)
        out.x[i] = slotX[static_cast<std::size_t>(p[i])];
    return out;
}

// ---------------------------------------------------------------------------
// Members

void EffectSubForm::loadBackground()
{
    // Asked before the base call so that bind() runs on the first load alone. Binding again would
    // add the listeners a second time.
    const bool first = !isReady();
    vgl::Form::loadBackground();
    if (first)
        bind();
}

void EffectSubForm::paintDropMarker(uia::Picture& picture)
{
    // A non-zero selected effect means that a head's handle is being dragged. The line at the left
    // edge then shows where the effect can be dropped.
    if (selectedEffect() != 0)
        picture.drawVLine(0, 0, 108, kDropMarker);
}

void EffectSubForm::setPresetButton(vgl::ButtonMenu* button, const char* caption, const char* moduleFolder)
{
    m_presetButton = button;
    m_presetFolder = moduleFolder;
    if (button) {
        // The caption stays: a chosen preset is loaded, not shown.
        button->setText(caption);
        button->setShowSelection(false);
        button->addListener(this);
        // Hidden until buildPresetMenu() has found at least one preset.
        button->setVisible(false);
    }
}

void EffectSubForm::buildPresetMenu()
{
    if (!m_presetButton)
        return;
    DiskFile library;
    // If the library cannot be opened, the method leaves before the menu is cleared, so the
    // earlier entries and visibility stay.
    if (library.open(ProgramSettings::contentFilePath(), false, false, false) != 0)
        return;
    vgl::PopupMenu& menu = m_presetButton->menu();
    // Cleared first, so building the menu again does not double its entries.
    menu.clear();
    ModulePresets::buildMenu(library, ModulePresets::moduleFolderPath(m_presetFolder), menu);
    library.close();
    m_hasPresets = menu.count() > 0;
    // The delay and master filter panels hide it again while the groups
    // have their own outputs (their refresh).
    m_presetButton->setVisible(m_hasPresets);
}

void EffectSubForm::loadChosenPreset(bool groupLevel)
{
    if (m_presetButton)
        ModulePresets::handleMenu(mainForm(), m_presetButton->menu(), m_presetFolder, groupLevel);
}

// Collects the id and shown text of each visible value field in one line, such as 10='1.5kHz'. The
// early return avoids building the string when tracing is off.
void EffectSubForm::traceFields(const char* what) const
{
    if (!gpTraceEnabled())
        return;
    std::string line = "panel FRM " + std::to_string(resourceId()) + " fields after " + what + ":";
    for (vgl::Control* c : controls())
        if (const auto* f = dynamic_cast<const vgl::ValueEdit*>(c); f && f->isVisible())
            line += " " + std::to_string(f->id()) + "='" + f->text() + "'";
    gpDebugPrint("%s\n", line.c_str());
}

// The nothrow form returns null when memory runs out instead of throwing. The other create
// functions here do the same.
vgl::Form* EffectsSubTitel::create()
{
    return new (std::nothrow) EffectsSubTitel;
}

// --- movable heads ---

MovableEffectHead::MovableEffectHead(
    std::int32_t bypassId, std::int32_t panelFlag, std::int32_t effect, int handleId)
    : m_bypassId(bypassId)
    , m_panelFlag(panelFlag)
    , m_effect(effect)
    , m_handleId(handleId)
{
}

// Without this, a head destroyed while the pointer is over its handle would leave the move cursor
// behind.
MovableEffectHead::~MovableEffectHead()
{
    if (m_cursorSet)
        MouseCursor::apply(MouseCursor::kArrow, nullptr, nullptr);
}

void MovableEffectHead::bind()
{
    m_switch = bound<vgl::Switch>(*this, 2);
    m_handle = bound<vgl::Switch>(*this, m_handleId);
    for (vgl::Switch* s : {m_switch, m_handle})
        if (s)
            s->addListener(this);
}

void MovableEffectHead::update()
{
    if (currentInstrument() < 0 || !m_switch)
        return;
    // The parameter stores bypass, so the switch shows its opposite: a low byte of 0 means on.
    // Higher bits are masked off. The handle mirrors the switch so that both look alike.
    const std::uint32_t on = (readInt(m_bypassId, currentGroup()) & 0xFF) == 0 ? 1u : 0u;
    m_switch->setSwitchState(on);
    if (m_handle)
        m_handle->setSwitchState(on);
}

bool MovableEffectHead::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || currentInstrument() < 0)
        return false;
    if (controlId == 2 && m_switch) {
        const std::uint32_t on = switchState(data);
        // Switching on stores 0 and switching off stores 1. The write goes to the edit group,
        // while update() reads the current group.
        send(m_bypassId, ParameterWord::ofInt(on ? 0 : 1), -1, editGroup(), 0);
        if (m_handle)
            m_handle->setSwitchState(on);
        notifyMainForm(m_panelFlag);
        return true;
    }
    if (controlId == m_handleId) {
        std::int32_t x = 0, y = 0;
        if (isLeftRelease(data, &x, &y) && mainForm()) {
            uia::Point p{x, y};
            // The release point is relative to this head, but the drop may lie over another one,
            // so it is converted to host coordinates before the slot is chosen.
            if (host())
                host()->pointToHost(this, p);
            moveEffectSlot(p.x, m_effect);
            // A move shifts more than one effect, so all panels are notified; the holders answer
            // this flag with a full update, which lays the members out again.
            notifyMainForm(change::kAllPanels);
        }
        return true;
    }
    return false;
}

bool MovableEffectHead::doEvent(int code, void* data)
{
    if (!isBusy() && isActive() && currentInstrument() >= 0 && m_handle) {
        if (code == uia::EvTimer) {
            // The timer notices that the handle is held. The test for 0 makes this happen once per
            // drag, and the four notified panels then repaint with their drop markers.
            if (m_handle->isPressed() && selectedEffect() == 0) {
                setSelectedEffect(1);
                for (std::int32_t f :
                    {change::kFilterPanel, change::kLofiPanel, change::kDistortionPanel, change::kDelayPanel})
                    notifyMainForm(f);
            }
        } else if ((code == uia::EvMouseButton || code == uia::EvMouseMove) && data) {
            const auto* e = static_cast<const uia::MouseEvent*>(data);
            const uia::Rect& r = m_handle->bounds();
            // Right and bottom edges lie outside the handle, so neighbouring areas do not both
            // claim a pixel.
            if (e->x >= r.left && e->x < r.right && e->y >= r.top && e->y < r.bottom) {
                MouseCursor::apply(MouseCursor::kSizeAll, nullptr, nullptr);
                m_cursorSet = true;
            } else if (selectedEffect() == 0 && m_cursorSet) {
                // The arrow returns just when this head changed the cursor itself and no drag is
                // running. During a drag the move cursor stays although the pointer has left the
                // handle.
                MouseCursor::apply(MouseCursor::kArrow, nullptr, nullptr);
                m_cursorSet = false;
            }
        }
    }
    return vgl::Form::doEvent(code, data);
}

// The arguments are the bypass parameter, the panel to notify, the effect index and the id of the
// handle. The indices 0, 1 and 2 for filter, lofi and distortion follow the order used by
// layoutEffects().
EffectsSubFilterHead::EffectsSubFilterHead()
    : MovableEffectHead(185, change::kFilterPanel, 0, 4)
{
}
vgl::Form* EffectsSubFilterHead::create()
{
    return new (std::nothrow) EffectsSubFilterHead;
}
EffectsSubLofiHead::EffectsSubLofiHead()
    : MovableEffectHead(219, change::kLofiPanel, 1, 5)
{
}
vgl::Form* EffectsSubLofiHead::create()
{
    return new (std::nothrow) EffectsSubLofiHead;
}
EffectsSubDistortionHead::EffectsSubDistortionHead()
    : MovableEffectHead(217, change::kDistortionPanel, 2, 4)
{
}
vgl::Form* EffectsSubDistortionHead::create()
{
    return new (std::nothrow) EffectsSubDistortionHead;
}

// --- delay head ---

vgl::Form* EffectsSubDelayHead::create()
{
    return new (std::nothrow) EffectsSubDelayHead;
}

void EffectsSubDelayHead::bind()
{
    if ((m_switch = bound<vgl::Switch>(*this, 2)))
        m_switch->addListener(this);
}

// While the groups have their own outputs, the switch is hidden and parameter 234 is held at 1. A
// 1 found later without group outputs therefore marks the return from that mode, and the reset
// below runs once because it writes 0.
void EffectsSubDelayHead::update()
{
    if (currentInstrument() < 0 || !m_switch)
        return;
    const bool groupOutput = gProgramSettings.useGroupOutput != 0;
    m_switch->setVisible(!groupOutput);
    if (groupOutput) {
        // Sent only when it is still 0, so repeated updates do not write the same value again.
        if ((readInt(234, -1) & 0xFF) == 0)
            send(234, ParameterWord::ofInt(1), -1, -1, 0);
        m_switch->setSwitchState(0);
        return;
    }
    if ((readInt(234, -1) & 0xFF) == 1) {
        // Coming back from group outputs: no group sends until the user asks.
        // Every group, not only the edit-selected ones a parameter reaches.
        if (SamplerEngine* e = engine())
            e->setEveryGroupSend(currentInstrument(), SendLevels::kDelay, 0.0f);
        if (gpTraceEnabled())
            gpDebugPrint("panel FRM %d sets the delay send of every group to 0\n", resourceId());
        send(234, ParameterWord::ofInt(0), -1, -1, 0);
    }
    const float level = readFloat(113, currentGroup());
    // The switch shows on from a full send of 1.0 upwards; a send of 0.5 shows as off.
    m_switch->setSwitchState(level >= 1.0f ? 1u : 0u);
}

bool EffectsSubDelayHead::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || currentInstrument() < 0 || controlId != 2)
        return false;
    const std::int32_t group = currentGroup();
    // The send needs a real group. Without one the click is consumed and nothing is written.
    if (group < 0)
        return true;
    // The send belongs to the current group alone, also in edit-all mode.
    send(113, ParameterWord::ofFloat(switchState(data) ? 1.0f : 0.0f), -1, group, 0);
    notifyMainForm(change::kDelayPanel);
    return true;
}

// --- master filter head ---

vgl::Form* EffectsSubMasterFilterHead::create()
{
    return new (std::nothrow) EffectsSubMasterFilterHead;
}

void EffectsSubMasterFilterHead::bind()
{
    if ((m_switch = bound<vgl::Switch>(*this, 2)))
        m_switch->addListener(this);
}

void EffectsSubMasterFilterHead::update()
{
    if (currentInstrument() < 0 || !m_switch)
        return;
    const bool groupOutput = gProgramSettings.useGroupOutput != 0;
    m_switch->setVisible(!groupOutput);
    // This is the same parameter the filter head uses, but with group -1 in place of a group's
    // index.
    const bool bypassed = (readInt(185, -1) & 0xFF) != 0;
    if (groupOutput) {
        m_switch->setSwitchState(0);
        // Bypass is switched on for as long as group outputs are used. Unlike the delay head,
        // nothing here switches it off again afterwards, so the filter stays off until the user
        // clicks the switch.
        if (!bypassed)
            send(185, ParameterWord::ofInt(1), -1, -1, 0);
        return;
    }
    m_switch->setSwitchState(bypassed ? 0u : 1u);
}

bool EffectsSubMasterFilterHead::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || currentInstrument() < 0 || controlId != 2)
        return false;
    send(185, ParameterWord::ofInt(switchState(data) ? 0 : 1), -1, -1, 0);
    notifyMainForm(change::kMasterFilter);
    return true;
}

// ---------------------------------------------------------------------------
// Filter panel

namespace {

// Pairs the id of a type switch with the value written to parameter 184. The table index is also
// the index into m_types, so binding, handling and refreshing must keep the same order.
struct FilterType {
    int id;
    std::int32_t type;
};
constexpr FilterType kFilterTypes[6] = {{19, 3}, {20, 6}, {21, 10}, {22, 4}, {24, 9}, {23, 8}};

} // namespace

EffectsSubFilter::EffectsSubFilter()
{
    m_cutoff.init();
    m_cutoff.setRange(ParameterCurve::kLinear, 0.0f, 1.0f, 1.0f, 0.25f);
    m_resonance.init();
    m_resonance.setRange(ParameterCurve::kLinear, 0.0f, 1.0f, 100.0f, 0.0f);
}

vgl::Form* EffectsSubFilter::create()
{
    return new (std::nothrow) EffectsSubFilter;
}

void EffectsSubFilter::bind()
{
    m_cutoffKnob = bound<vgl::Selector>(*this, 4);
    m_resonanceKnob = bound<vgl::Selector>(*this, 3);
    m_velocityKnob = bound<vgl::Selector>(*this, 12);
    m_keyKnob = bound<vgl::Selector>(*this, 13);
    m_cutoffField = bound<vgl::ValueEdit>(*this, 10);
    m_resonanceField = bound<vgl::ValueEdit>(*this, 9);
    if (m_cutoffKnob)
        m_cutoffKnob->setValue(1.0f);
    // Comes after the knobs are bound, because it applies the reset mode through those pointers.
    optionsChanged();
    if (m_cutoffField) {
        // The field works in hertz, while the knob and the stored parameter run from 0 to 1.
        // handle() converts between the two.
        m_cutoffField->setMinimum(50.0f);
        m_cutoffField->setMaximum(22000.0f);
        m_cutoffField->setDragScale(110.0f);
    }
    if (m_resonanceField) {
        m_resonanceField->setMinimum(0.0f);
        m_resonanceField->setMaximum(100.0f);
        m_resonanceField->setDragScale(0.5f);
    }
    for (std::size_t i = 0; i < m_types.size(); ++i)
        m_types[i] = bound<vgl::Switch>(*this, kFilterTypes[i].id);
    for (vgl::Control* c :
        {static_cast<vgl::Control*>(m_cutoffKnob), static_cast<vgl::Control*>(m_resonanceKnob),
            static_cast<vgl::Control*>(m_velocityKnob), static_cast<vgl::Control*>(m_keyKnob),
            static_cast<vgl::Control*>(m_cutoffField), static_cast<vgl::Control*>(m_resonanceField)})
        if (c)
            c->addListener(this);
    for (vgl::Switch* s : m_types)
        if (s)
            s->addListener(this);
    // Control 18 serves as a placeholder: its bounds tell paint() where to draw the response
    // curve.
    if (vgl::Control* area = control(18))
        m_display = area->bounds();
}

void EffectsSubFilter::optionsChanged()
{
    for (vgl::Selector* k : {m_cutoffKnob, m_resonanceKnob, m_keyKnob, m_velocityKnob})
        applyResetMode(k);
}

bool EffectsSubFilter::hasActiveEdit() const
{
    return (m_cutoffField && m_cutoffField->editState() != 0)
        || (m_resonanceField && m_resonanceField->editState() != 0);
}

// Guards the velocity and key knobs. If there is no group, or the slot is inactive or wired to
// something else, the knob neither shows nor changes the slot's amount, so another assignment in
// that slot is left alone. Callers pass slot 2 or 3.
bool EffectsSubFilter::amountSlotReady(std::int32_t slot)
{
    Group* g = engine() ? engine()->group(currentInstrument(), currentGroup()) : nullptr;
    if (!g)
        return false;
    const ExternalModulationSlot& ext = g->extMods[slot];
    // Velocity (source kind 6) on slot 2, key (5) on slot 3, both to the cutoff.
    const std::uint8_t kind = slot == 2 ? 6 : 5;
    return ext.state == 1 && ext.source == kind && ext.routing.entries[0].target == 4;
}

// The caller must have put the new position into m_cutoff first. The same number is sent as
// control position and as value because the stored cutoff is linear; setResonance() passes the two
// separately.
void EffectsSubFilter::setCutoff(std::int32_t group)
{
    autoEnable(185, group, -1, change::kFilterHead);
    const float value = m_cutoff.unitValue();
    sendEdit(2, value, value, -1, group);
}

void EffectsSubFilter::setResonance(float value, std::int32_t group)
{
    autoEnable(185, group, -1, change::kFilterHead);
    value = std::clamp(value, 0.0f, 1.0f);
    m_resonance.control = m_resonance.targetControl = value;
    sendEdit(3, value, m_resonance.unitValue(), -1, group);
}

bool EffectsSubFilter::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || currentInstrument() < 0)
        return false;
    // Edits go to the edit group, while refresh() shows the current group.
    const std::int32_t group = editGroup();
    // A release with Ctrl opens the automation dialog for the parameter. The value is still
    // applied afterwards.
    const bool ctrl = isCtrlRelease(data);
    switch (controlId) {
    case 4:
        if (ctrl)
            openAutomation(2, 0, false, -1);
        m_cutoff.control = m_cutoff.targetControl = std::clamp(selectorValue(data, m_cutoffKnob), 0.0f, 1.0f);
        setCutoff(group);
        // The control being moved is passed as the origin, so refresh() updates the others without
        // writing a value back into it.
        refresh(m_cutoffKnob);
        return true;
    case 10: {
        if (ctrl)
            openAutomation(2, 0, false, -1);
        // The stored cutoff runs linearly over 0..22 kHz.
        const float hz = editValue(data, m_cutoffField);
        // An entry of 11000 Hz becomes 0.5, and anything above 22000 Hz is held at 1. A value that
        // is not finite keeps the present position.
        const float v = std::isfinite(hz) ? std::clamp(hz / 22000.0f, 0.0f, 1.0f) : m_cutoff.control;
        m_cutoff.control = m_cutoff.targetControl = v;
        setCutoff(group);
        refresh(m_cutoffField);
        return true;
    }
    case 3:
        if (ctrl)
            openAutomation(3, 0, false, -1);
        setResonance(selectorValue(data, m_resonanceKnob), group);
        refresh(m_resonanceKnob);
        return true;
    case 9: {
        if (ctrl)
            openAutomation(3, 0, false, -1);
        const float percent = editValue(data, m_resonanceField);
        // The field holds percent: 50 becomes 0.5, and setResonance() limits the result to 0..1.
        setResonance(std::isfinite(percent) ? percent * 0.01f : m_resonance.control, group);
        refresh(m_resonanceField);
        return true;
    }
    case 12:
    case 13: {
        const std::int32_t slot = controlId == 12 ? 2 : 3;
        vgl::Selector* knob = controlId == 12 ? m_velocityKnob : m_keyKnob;
        // A slot that is not ready ignores the change, but the message still counts as handled.
        if (amountSlotReady(slot)) {
            autoEnable(185, group, -1, change::kFilterHead);
            const float amount = std::clamp(selectorValue(data, knob), -1.0f, 1.0f);
            // The feedback runs from 0 to 1 and the amount from -1 to 1, so an amount of -0.5 is
            // reported as 0.25 and 0 as 0.5. The parameter itself receives the signed amount.
            send(kAutomationFeedback, ParameterWord::ofFloat(0.5f + 0.5f * amount), slot, group, 158);
            send(158, ParameterWord::ofFloat(amount), slot, group, 0);
            if (ctrl)
                openAutomation(158, 0, false, slot);
        }
        return true;
    }
    default:
        break;
    }
    for (std::size_t i = 0; i < m_types.size(); ++i)
        if (controlId == kFilterTypes[i].id) {
            autoEnable(185, group, -1, change::kFilterHead);
            send(184, ParameterWord::ofInt(kFilterTypes[i].type), -1, group, 0);
            // No origin is given, so the clicked switch is set too. The six switches then act as
            // one choice, with just the one matching the stored type on.
            refresh(nullptr);
            return true;
        }
    return false;
}

// Chooses unit and decimals by size: 1500 gives 1.5kHz, 440 gives 440.0Hz and 0.5 gives 0.50Hz.
// The unit is chosen before rounding, so 999.96 reads 1000.0Hz.
void EffectsSubFilter::formatCutoff(char* text, std::size_t size, float hz)
{
    if (hz >= 1000.0f)
        std::snprintf(text, size, "%.1fkHz", static_cast<double>(hz) * 0.001);
    else if (hz < 1.0f)
        std::snprintf(text, size, "%.2fHz", static_cast<double>(hz));
    else
        std::snprintf(text, size, "%.1fHz", static_cast<double>(hz));
}

// Small values get a second decimal: 0.05 reads 5.00 % and 0.5 reads 50.0 %.
void EffectsSubFilter::formatResonance(char* text, std::size_t size, float resonance)
{
    const double percent = static_cast<double>(resonance) * 100.0;
    std::snprintf(text, size, resonance < 0.1f ? "%.2f %%" : "%.1f %%", percent);
}

// Reads the parameters of the current group and writes them to each control except the origin,
// whose value the user is changing. Without an instrument, knobs and switches go to 0 and the
// field texts are emptied.
void EffectsSubFilter::refresh(vgl::Control* origin)
{
    char text[32];
    if (currentInstrument() < 0) {
        for (vgl::Selector* k : {m_cutoffKnob, m_resonanceKnob, m_velocityKnob, m_keyKnob})
            if (k)
                k->setValue(0.0f);
        for (vgl::ValueEdit* f : {m_cutoffField, m_resonanceField})
            if (f)
                f->setText("");
        for (vgl::Switch* s : m_types)
            if (s)
                s->setSwitchState(0);
        return;
    }
    // The curve depends on the values read here, so its area is marked for repainting on each
    // refresh.
    invalidateRect(m_display);
    const std::int32_t group = currentGroup();

    const float resonance = readFloat(3, group);
    m_resonance.setFromValue(resonance, false);
    if (m_resonanceField) {
        if (origin != m_resonanceField)
            m_resonanceField->setValue(m_resonance.control * 100.0f);
        // The formatted text is written after the value, also for the origin, so that a typed
        // number gets its unit and decimals.
        formatResonance(text, sizeof text, resonance);
        m_resonanceField->setText(text);
    }
    if (m_resonanceKnob && origin != m_resonanceKnob)
        m_resonanceKnob->setValue(m_resonance.control);

    m_cutoff.setFromValue(readFloat(2, group), false);
    // The field shows the frequency the engine reports, whereas the knob uses the stored position
    // from 0 to 1.
    const float hz = engine() ? engine()->moduleValue(currentInstrument(), group) : 0.0f;
    if (m_cutoffField) {
        if (origin != m_cutoffField)
            m_cutoffField->setValue(hz);
        formatCutoff(text, sizeof text, hz);
        m_cutoffField->setText(text);
    }
    if (m_cutoffKnob && origin != m_cutoffKnob)
        m_cutoffKnob->setValue(m_cutoff.control);

    const std::int32_t type = readInt(184, group);
    for (std::size_t i = 0; i < m_types.size(); ++i)
        if (m_types[i] && m_types[i] != origin)
            m_types[i]->setSwitchState(type == kFilterTypes[i].type ? 1u : 0u);

    // When the slot is not ready, the knob keeps its last position.
    if (m_velocityKnob && origin != m_velocityKnob && amountSlotReady(2))
        m_velocityKnob->setValue(readFloat(158, group, 2));
    if (m_keyKnob && origin != m_keyKnob && amountSlotReady(3))
        m_keyKnob->setValue(readFloat(158, group, 3));
}

void EffectsSubFilter::update()
{
    refresh(nullptr);
    // The automation lookups are done here and kept, so the timer does not search on each tick. A
    // changed assignment takes effect after the next update(). The last argument is the modulation
    // slot, 2 for velocity and 3 for key.
    m_autoCutoff = findMidiAutomation(2, false, -1);
    m_autoResonance = findMidiAutomation(3, false, -1);
    m_autoVelocity = findMidiAutomation(158, false, 2);
    m_autoKey = findMidiAutomation(158, false, 3);
    markAllDirty();
}

bool EffectsSubFilter::doEvent(int code, void* data)
{
    if (code == uia::EvTimer && !isBusy() && isActive() && currentInstrument() >= 0) {
        // One control follows automation per tick.
        if (applyControlValue(m_autoVelocity, m_velocityKnob, 1.0f, 0.0f)
            || applyControlValue(m_autoKey, m_keyKnob, 1.0f, 0.0f)
            || applyControlValue(m_autoCutoff, m_cutoffKnob, 1.0f, 0.0f)
            || applyControlValue(m_autoResonance, m_resonanceKnob, 1.0f, 0.0f))
            refresh(nullptr);
    }
    return vgl::Form::doEvent(code, data);
}

// Gives the bar height as a share of the display. Up to unity it is linear and ends at one half; 2
// gives about 0.67 and 8 gives 1.0, since 1 + ln 8 * 0.4809 = 2 before halving. Larger values
// exceed 1 and paint() cuts them off. Zero, negative and non-finite values give no bar.
float EffectsSubFilter::responseHeight(float v)
{
    if (!std::isfinite(v) || v <= 0.0f)
        return 0.0f;
    // Above unity the curve is compressed to a third of an octave per doubling.
    const float h = v <= 1.0f ? v : 1.0f + std::log(v) * 0.4808983469629878f;
    return h * 0.5f;
}

void EffectsSubFilter::traceResponse()
{
    // Only a changed curve is traced: the story checks a recording against
    // the curve the panel showed for each cutoff.
    if (m_response == m_tracedResponse)
        return;
    m_tracedResponse = m_response;
    const float hz = engine() ? engine()->moduleValue(currentInstrument(), currentGroup()) : 0.0f;
    gpDebugPrint("filter response cutoff %.6f (%.3f Hz) type %d (%d points)\n",
        static_cast<double>(m_cutoff.control), static_cast<double>(hz), readInt(184, currentGroup()),
        kResponsePoints);
    char line[400];
    for (int first = 0; first < kResponsePoints; first += 20) {
        int n = std::snprintf(line, sizeof line, "filter response %d:", first);
        // Each line carries up to 20 points. snprintf returns the length it wanted, so n is
        // checked before each append to keep the write position within the buffer.
        for (int i = first; i < std::min(first + 20, kResponsePoints) && n > 0 && n < 380; ++i)
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %.6g",
                static_cast<double>(m_response[static_cast<std::size_t>(i)]));
        gpDebugPrint("%s\n", line);
    }
}

bool EffectsSubFilter::paint(uia::Picture& picture, const Region& region)
{
    const bool result = vgl::Form::paint(picture, region);
    if (isBusy())
        return result;
    // Drawn before the checks for instrument and region, so the marker also appears when the curve
    // is skipped.
    paintDropMarker(picture);
    if (currentInstrument() < 0 || !engine())
        return result;
    const RegionRect r{m_display.left, m_display.top, m_display.right, m_display.bottom};
    if (region.testRect(r) == RegionTestOutside)
        return result;
    // A result other than 0 means there is no usable response, and the area stays as the base
    // class painted it.
    if (engine()->filterResponse(currentInstrument(), currentGroup(), kResponsePoints, m_response.data())
        != 0)
        return result;
    if (gpTraceEnabled())
        traceResponse();
    const int height = m_display.height();
    // Each point fills one pixel column. A display narrower than the number of points cuts off the
    // upper end of the curve.
    for (int i = 0; i < kResponsePoints && m_display.left + i < m_display.right; ++i) {
        const float scaled
            = static_cast<float>(height) * responseHeight(m_response[static_cast<std::size_t>(i)]);
        // The limit is applied while the value is still a float, because converting a float too
        // large for int is undefined.
        const int h = std::min(static_cast<int>(std::min(scaled, static_cast<float>(height))), height);
        if (h <= 0)
            continue;
        const int x = m_display.left + i;
        picture.drawVLine(x, m_display.bottom - h, h, kBarColour);
        // Drawn over the top pixel of the bar, which gives the curve its bright edge.
        picture.drawVLine(x, m_display.bottom - h, 1, kEdgeColour);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Holders

void EffectHolder::takeMembers(int firstId)
{
    // The five sub-forms have consecutive ids and a fixed order: filter, lofi, distortion, delay,
    // master filter. memberForFlag() returns indices into this order.
    for (int i = 0; i < 5; ++i) {
        auto* sub = dynamic_cast<vgl::SubForm*>(control(firstId + i));
        m_subForms[static_cast<std::size_t>(i)] = sub;
        auto* member = sub ? dynamic_cast<EffectSubForm*>(sub->embeddedForm()) : nullptr;
        if (member)
            member->setEngineCache(engine());
        m_members[static_cast<std::size_t>(i)] = member;
    }
    // Start and widths are measured before layOut() moves anything. The left edge of the filter
    // serves as the start of the row, so the resource must place the filter first.
    if (vgl::SubForm* f = m_subForms[0]) {
        m_x0 = f->bounds().left;
        m_filterWidth = f->bounds().width();
    }
    if (vgl::SubForm* l = m_subForms[1])
        m_lofiWidth = l->bounds().width();
    // Until this is set, onNotify() ignores flags, since there are no members to update yet.
    m_bound = true;
}

// Moves the first three sub-forms; the delay and master filter stay where they are. EfxHeadForm
// passes true for writeBack and EfxForm false, so just one of the two holders writes to the
// engine.
void EffectHolder::layOut(bool writeBack)
{
    const std::int32_t group = currentGroup();
    // Starts at 0, which layoutEffects() treats as out of range, so a position that could not be
    // read is repaired like a bad one.
    std::int32_t order[3] = {};
    const std::int32_t ids[3] = {186, 220, 218};
    for (int i = 0; i < 3; ++i)
        queryParameter(order[i], ids[i], group, 0);
    const EffectLayout layout = layoutEffects(order[0], order[1], order[2], m_x0, m_filterWidth, m_lofiWidth);
    if (writeBack && layout.repaired && engine())
        for (int i = 0; i < 3; ++i)
            engine()->setParameter(currentInstrument(), ids[i], ParameterWord::ofInt(i + 1), -1, group, 0);
    for (std::size_t i = 0; i < 3; ++i)
        if (vgl::SubForm* sub = m_subForms[i]) {
            uia::Rect b = sub->bounds();
            // Bounds are set just when the left edge changes, which spares needless layout work on
            // ordinary updates. The width is kept.
            if (b.left != layout.x[i]) {
                const int w = b.width();
                b.left = layout.x[i];
                b.right = b.left + w;
                sub->setBounds(b);
            }
        }
}

void EffectHolder::onNotify(std::int32_t flags)
{
    if (!m_bound)
        return;
    // Flags are compared as whole values, not as bits. A value that matches no case gives -1 and
    // updates nothing.
    if (flags == change::kAllPanels || flags == change::kRefreshAll) {
        update();
        return;
    }
    const std::int32_t i = memberForFlag(flags);
    if (i >= 0)
        if (EffectSubForm* m = member(i))
            m->update();
}

vgl::Form* EfxForm::create()
{
    return new (std::nothrow) EfxForm;
}

void EfxForm::loadBackground()
{
    const bool first = !isReady();
    vgl::Form::loadBackground();
    if (first)
        takeMembers(2);
}

void EfxForm::update()
{
    if (!isActive() || !engine())
        return;
    if (currentInstrument() < 0) {
        markAllDirty();
        return;
    }
    // Positions are settled before the members update, so they redraw in their new places.
    layOut(false);
    for (EffectSubForm* m : m_members)
        if (m)
            m->update();
}

bool EfxForm::hasActiveEdit() const
{
    return std::any_of(
        m_members.begin(), m_members.end(), [](EffectSubForm* m) { return m && m->hasActiveEdit(); });
}

void EfxForm::optionsChanged()
{
    for (int i = 0; i < 4; ++i)
        if (auto* o = dynamic_cast<OptionsRole*>(member(i)))
            o->optionsChanged();
}

void EfxForm::buildPresetMenus()
{
    for (int i : {4, 3, 1})
        if (EffectSubForm* m = member(i))
            m->buildPresetMenu();
}

std::int32_t EfxForm::memberForFlag(std::int32_t flags) const
{
    switch (flags) {
    case change::kFilterPanel:
        return 0;
    case change::kLofiPanel:
        return 1;
    case change::kDistortionPanel:
        return 2;
    case change::kDelayPanel:
        return 3;
    case change::kMasterFilter:
        return 4;
    default:
        return -1;
    }
}

vgl::Form* EfxHeadForm::create()
{
    return new (std::nothrow) EfxHeadForm;
}

void EfxHeadForm::loadBackground()
{
    const bool first = !isReady();
    vgl::Form::loadBackground();
    // Later loads leave here, so the collapse switch does not get this form as listener twice.
    if (!first)
        return;
    m_collapse = static_cast<vgl::Switch*>(typedControl(11, "Switch", "ZorvikUI/EfxHeadForm", 89));
    typedControl(1, "SubForm", "ZorvikUI/EfxHeadForm", 95);
    if (m_collapse)
        m_collapse->addListener(this);
    takeMembers(1);
}

void EfxHeadForm::update()
{
    // The collapse switch is set even without an instrument. Its state is the reverse of
    // effectsShown(): 1 means the effects are hidden, and handle() reads it the same way.
    if (MainForm* m = mainForm())
        if (m_collapse)
            m_collapse->setSwitchState(m->effectsShown() ? 0u : 1u);
    if (!engine() || currentInstrument() < 0)
        return;
    layOut(true);
    for (EffectSubForm* m : m_members)
        if (m)
            m->update();
}

bool EfxHeadForm::handle(int controlId, int message, void* data)
{
    if (controlId != 11 || message != vgl::MsgValueChanged)
        return false;
    if (MainForm* m = mainForm())
        m->showEffects(switchState(data) == 0);
    return true;
}

std::int32_t EfxHeadForm::memberForFlag(std::int32_t flags) const
{
    switch (flags) {
    case change::kFilterHead:
        return 0;
    case change::kLofiHead:
        return 1;
    case change::kDistortionHead:
        return 2;
    case change::kDelayHead:
        return 3;
    case change::kMasterFilter:
        return 4;
    default:
        return -1;
    }
}

// ---------------------------------------------------------------------------

void registerSoundPanels()
{
    // Forms are registered under strings, so a mistyped name still compiles and shows up at run
    // time only. The modulation, automation and keyboard parts register themselves through their
    // own functions, called here.
    vgl::registerFormClass("EfxHeadForm", &EfxHeadForm::create);
    vgl::registerFormClass("EfxForm", &EfxForm::create);
    vgl::registerFormClass("EffectsSubTitel", &EffectsSubTitel::create);
    vgl::registerFormClass("EffectsSubFilterHead", &EffectsSubFilterHead::create);
    vgl::registerFormClass("EffectsSubLofiHead", &EffectsSubLofiHead::create);
    vgl::registerFormClass("EffectsSubDistortionHead", &EffectsSubDistortionHead::create);
    vgl::registerFormClass("EffectsSubDelayHead", &EffectsSubDelayHead::create);
    vgl::registerFormClass("EffectsSubMasterFilterHead", &EffectsSubMasterFilterHead::create);
    vgl::registerFormClass("EffectsSubFilter", &EffectsSubFilter::create);
    vgl::registerFormClass("EffectsSubLofi", &EffectsSubLofi::create);
    registerModulationPanels();
    vgl::registerFormClass("EffectsSubDistortion", &EffectsSubDistortion::create);
    vgl::registerFormClass("EffectsSubDelay", &EffectsSubDelay::create);
    vgl::registerFormClass("EffectsSubMasterfilter", &EffectsSubMasterfilter::create);
    registerAutomationDialog();
    registerKeyboardPanels();
}

} // namespace zorvik
