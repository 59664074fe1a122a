/*
 * Edits the current instrument's groups through three exchangeable panels (sampler, time-stretch,
 * beat-slice) and hosts them in one control that shows the panel for the playback mode. A control
 * change enters a panel's handle(), which serves its own controls and passes the rest to
 * handleCommon(). From there values go to the engine, and the refresh methods read the engine's
 * state back into the controls, so the engine and not the panel holds the truth. Timer events run
 * tick(), which follows automation and ends temporary messages. Controls must be bound in
 * loadBackground() before any of this works, hence the bound() tests.
 */
#include "application/panels/source/ModeForms.h"

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Parameters/AutomationObject.h"
#include "Engine/Samples/SampleData.h"
#include "application/forms/MainForm.h"
#include "gp/Assert.h"
#include "uia/Events.h"
#include "vgl/ButtonMenu.h"
#include "vgl/FormView.h"
#include "vgl/Label.h"
#include "vgl/Selector.h"
#include "vgl/Switch.h"
#include "vgl/TextEdit.h"
#include "vgl/ValueEdit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace zorvik {

namespace {

// Event code on which each panel's doEvent() runs tick().
constexpr int kTimerEvent = 2;

// Milliseconds of the monotonic clock cut to 32 bits, the start value for the slice shuffle. 2 s
// and 500000000 ns give 2500; the result wraps after about 49.7 days, which does not matter for a
// seed.
std::uint32_t monotonicSeed()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

/// The left button of the event that carried a change, and what it did.
const uia::MouseEvent* mouseOf(void* data)
{
    const auto* source = static_cast<const vgl::SourceEvent*>(data);
    // The payload is read as a MouseEvent for these three codes alone, so the code is tested
    // before the cast. A change from another source, or with no payload, gives null and callers
    // have to test for it.
    if (!source || !source->data
        || (source->code != uia::EvMouseButton && source->code != uia::EvMouseMove
            && source->code != uia::EvMouseWheel))
        return nullptr;
    return static_cast<const uia::MouseEvent*>(source->data);
}

// True for action 2 of button 1 with Ctrl held, the same action value that sensitivityChanged()
// treats as the release. A non-null result of mouseOf() implies a non-null source, which makes the
// read of source->code valid.
bool ctrlClick(void* data)
{
    const auto* source = static_cast<const vgl::SourceEvent*>(data);
    const uia::MouseEvent* m = mouseOf(data);
    return m && source->code == uia::EvMouseButton && m->button == 1 && m->action == 2
        && (m->modifiers & uia::KeyCtrl) != 0;
}

// The cast itself checks nothing, so the class name passed in has to match T. File and line are
// handed on with the lookup.
template <typename T> T* bindControl(vgl::Form& f, int id, const char* cls, const char* file, int line)
{
    return static_cast<T*>(f.typedControl(id, cls, file, line));
}

// Replaces the whole item list. All items get the same id 0, so users of these menus must tell the
// items apart by index, as setLoop() and runCommand() do.
void setMenuItems(vgl::ButtonMenu* menu, const std::vector<std::string>& items)
{
    vgl::PopupMenu& m = menu->menu();
    m.clear();
    for (const std::string& text : items)
        m.addItemWithText(text, nullptr, 0);
}

} // namespace

// --- The shared part ------------------------------------------------------------

AmpSubForm::AmpSubForm()
{
    // The curves use the descriptors of the parameters that the knobs write. That lets one curve
    // convert both ways: setKnob() goes from knob position to value, refreshCommon() from value to
    // position.
    m_curveVolume.setFromDescriptor(116);
    m_curvePan.setFromDescriptor(117);
    m_curveTune.setFromDescriptor(118);
}

AmpSubForm::~AmpSubForm() = default;

// Inside a main form the panel follows its current instrument; standing alone it uses its own slot
// number. A negative result means no instrument, and callers test for that before they use it.
std::int32_t AmpSubForm::slot() const
{
    return mainForm() ? currentInstrument() : m_slot;
}

std::int32_t AmpSubForm::group() const
{
    // Without a main form the group is that of the instrument's current zone. An instrument with
    // no valid current zone falls back to group 0, and no instrument gives -1.
    if (mainForm())
        return currentGroup();
    SamplerEngine* e = const_cast<AmpSubForm*>(this)->engine();
    Instrument* ins = e && m_slot >= 0 ? e->instrument(m_slot) : nullptr;
    const Zone* z = ins ? ins->zone(ins->currentZoneIdx) : nullptr;
    return z ? z->groupIndex : (ins ? 0 : -1);
}

// The group for writing, as opposed to reading: while all groups are edited, writes name group 0,
// but readFloat() and readInt() still ask for group(). With group 5 current, edit-all writes to 0
// and shows the values of 5.
std::int32_t AmpSubForm::targetGroup() const
{
    return isEditAll() ? 0 : group();
}

// Without a main form the stored zone number is returned only if the instrument really has that
// zone; otherwise the result is -1, so a leftover number is not passed on.
std::int32_t AmpSubForm::zoneIndex() const
{
    if (mainForm())
        return currentZone();
    SamplerEngine* e = const_cast<AmpSubForm*>(this)->engine();
    Instrument* ins = e && m_slot >= 0 ? e->instrument(m_slot) : nullptr;
    return ins && ins->zone(ins->currentZoneIdx) ? ins->currentZoneIdx : -1;
}

// Writes a float parameter and does nothing without an engine. For id 277, which carries a bare
// knob position, extra names the parameter the position belongs to; the other calls pass 0.
void AmpSubForm::send(std::int32_t id, float value, std::int32_t g, std::int32_t extra)
{
    if (SamplerEngine* e = engine()) {
        if (gpTraceEnabled())
            gpDebugPrint("panel FRM %d sets parameter %d = %g (group %d, extra %d)\n", resourceId(), id,
                static_cast<double>(value), g, extra);
        e->setParameter(slot(), id, ParameterWord::ofFloat(value), -1, g, extra);
    }
}

// The integer counterpart of send(). A parameter written here is read back with readInt(), because
// the word is filled and read as an integer.
void AmpSubForm::sendInt(std::int32_t id, std::int32_t value, std::int32_t g)
{
    if (SamplerEngine* e = engine()) {
        if (gpTraceEnabled())
            gpDebugPrint("panel FRM %d sets parameter %d = %d (group %d)\n", resourceId(), id,
                static_cast<int>(value), g);
        e->setParameter(slot(), id, ParameterWord::ofInt(value), -1, g, 0);
    }
}

void AmpSubForm::sendToGroupOnly(std::int32_t id, std::int32_t value, std::int32_t g)
{
    // The engine applies a value to every edit-selected group; a value that
    // belongs to one group (a slice's position) is sent with only that group
    // selected, and the marks are put back.
    SamplerEngine* e = engine();
    Instrument* ins = e && slot() >= 0 ? e->instrument(slot()) : nullptr;
    // An unknown group ends the call before any mark is touched.
    if (!ins || !ins->group(g))
        return;
    // Holds one mark per group, indexed by group number. The group count must not change during
    // sendInt() below, since the restoring loop uses the count again to index this vector.
    std::vector<std::uint8_t> marks(static_cast<std::size_t>(ins->groupCount()));
    for (std::int32_t i = 0; i < ins->groupCount(); ++i) {
        marks[static_cast<std::size_t>(i)] = ins->group(i)->selectedForEdit;
        // With marks 1, 1, 0 and g = 2 the groups hold 0, 0, 1 while the value is sent, and 1, 1,
        // 0 again afterwards.
        ins->group(i)->selectedForEdit = i == g ? 1 : 0;
    }
    sendInt(id, value, g);
    for (std::int32_t i = 0; i < ins->groupCount(); ++i)
        ins->group(i)->selectedForEdit = marks[static_cast<std::size_t>(i)];
}

// Reads from the current group even while all groups are edited; 0 without an engine.
float AmpSubForm::readFloat(std::int32_t id) const
{
    SamplerEngine* e = const_cast<AmpSubForm*>(this)->engine();
    return e ? e->getParameter(slot(), id, kReadRaw, -1, group(), 0).word.asFloat() : 0.0f;
}

// Callers that want an on/off state mask the low byte of this result, except for parameter 196,
// which is compared with 1.
std::int32_t AmpSubForm::readInt(std::int32_t id) const
{
    SamplerEngine* e = const_cast<AmpSubForm*>(this)->engine();
    return e ? e->getParameter(slot(), id, kReadRaw, -1, group(), 0).word.asInt() : 0;
}

// Key tracking and the loop controls sit at different ids in the three panels, so the ids are
// passed in. An id of 0 means the panel has no such control, and later code tests those pointers.
// The sampler panel passes 24, 26, 0 and gets a loop menu; the beat panel passes 26, 0, 7 and gets
// a loop switch.
void AmpSubForm::bindCommon(const char* file, int keyTrackingId, int loopMenuId, int loopSwitchId)
{
    m_volume = bindControl<vgl::Selector>(*this, 18, "Selector", file, __LINE__);
    m_pan = bindControl<vgl::Selector>(*this, 43, "Selector", file, __LINE__);
    m_tune = bindControl<vgl::Selector>(*this, 47, "Selector", file, __LINE__);
    m_velocity = bindControl<vgl::Selector>(*this, 20, "Selector", file, __LINE__);
    m_output = bindControl<vgl::ButtonMenu>(*this, 25, "ButtonMenu", file, __LINE__);
    m_keyTracking = bindControl<vgl::Switch>(*this, keyTrackingId, "Switch", file, __LINE__);
    if (loopMenuId > 0)
        m_loopMenu = bindControl<vgl::ButtonMenu>(*this, loopMenuId, "ButtonMenu", file, __LINE__);
    if (loopSwitchId > 0)
        m_loopSwitch = bindControl<vgl::Switch>(*this, loopSwitchId, "Switch", file, __LINE__);
    SamplerEngine* e = engine();
    const std::pair<vgl::Selector*, std::int32_t> defaults[]
        = {{m_volume, 116}, {m_pan, 117}, {m_tune, 118}, {m_velocity, 158}};
    // A knob reset returns to the engine's value for the parameter; without an engine it returns
    // to 0.5.
    for (const auto& [knob, id] : defaults)
        knob->setDefaultValue(e ? e->automatableParameterValue(id) : 0.5f);
    // The loop controls in this list may be null, depending on the panel, hence the test in the
    // loop.
    for (vgl::Control* c : std::initializer_list<vgl::Control*>{
             m_volume, m_pan, m_tune, m_velocity, m_output, m_keyTracking, m_loopMenu, m_loopSwitch})
        if (c)
            c->addListener(this);
    applyClickOptions();
}

// Takes the click setting from the program settings as they are now, so it can be called again
// after they change. Knobs that are not bound are skipped.
void AmpSubForm::applyClickOptions()
{
    const std::uint32_t mode = gProgramSettings.enableDefaultClick ? 4 : 1;
    for (vgl::Selector* s : {m_volume, m_pan, m_tune, m_velocity})
        if (s)
            s->setResetMode(mode);
}

// Sends the knob twice: first its bare position under 277 with the parameter's id as extra, then
// the value that the curve makes of it. The message shown is formatted from the same curve, so it
// agrees with what was sent.
void AmpSubForm::setKnob(std::int32_t id, vgl::Selector* knob, ParameterCurve& curve, const char* suffix)
{
    if (slot() < 0)
        return;
    const float v = knob->value();
    const std::int32_t g = targetGroup();
    send(277, v, g, id);
    // The position has to be in the curve before unitValue() and format(), which take no argument
    // and work from the curve's state.
    curve.control = curve.targetControl = v;
    send(id, curve.unitValue(), g, 0);
    char text[64] = {};
    curve.format(text, sizeof text);
    showSourceMessage(std::string(text) + suffix);
}

// Serves the controls that all three panels share; false tells the caller that the id is unknown
// here. The controls must be bound, because m_keyTracking is read directly to learn its id.
bool AmpSubForm::handleCommon(int controlId, void* data)
{
    if (controlId == 18 || controlId == 43 || controlId == 47) {
        const std::int32_t id = controlId == 18 ? 116 : controlId == 43 ? 117 : 118;
        // MIDI learn for the parameter: the main panel runs the dialog and
        // applies its answer to the current group's assignments.
        if (ctrlClick(data))
            if (MainForm* m = mainForm())
                m->openAutomationDialog(id, 0, false, -1);
        // Reached after a Ctrl-click too, so opening the dialog does not replace the normal
        // update: the knob's present value is still sent.
        if (controlId == 18)
            setKnob(116, m_volume, m_curveVolume, " dB");
        else if (controlId == 43)
            setKnob(117, m_pan, m_curvePan, "");
        else
            setKnob(118, m_tune, m_curveTune, " Semitones");
        return true;
    }
    if (controlId == 20) {
        const float v = m_velocity->value();
        if (slot() >= 0) {
            SamplerEngine* e = engine();
            const std::int32_t g = targetGroup();
            // Velocity has no curve: the value sent is the knob's own, and the position under 277
            // is scaled so that v = -1, 0, 1 become 0, 0.5, 1. Both calls pass 1 where the other
            // knobs pass -1. The read in refreshCommon() and the automation lookup do the same and
            // have to stay in step.
            e->setParameter(slot(), 277, ParameterWord::ofFloat(0.5f + 0.5f * v), 1, g, 158);
            e->setParameter(slot(), 158, ParameterWord::ofFloat(v), 1, g, 0);
            char text[32];
            // Truncated toward zero, not rounded: 0.557 shows as 55 %.
            std::snprintf(text, sizeof text, "%d %%", static_cast<int>(std::trunc(v * 100.0f)));
            showSourceMessage(text);
        }
        return true;
    }
    // Compared with the control's own id because it is 24 in the sampler and time panels but 26 in
    // the beat panel. The panels' other uses of these numbers are caught in their handle() first.
    if (controlId == m_keyTracking->id()) {
        sendInt(173, m_keyTracking->switchState() ? 1 : 0, targetGroup());
        return true;
    }
    if (controlId == 25) {
        setOutput();
        return true;
    }
    if (m_loopSwitch && controlId == m_loopSwitch->id()) {
        SamplerEngine* e = engine();
        if (e) {
            // The suspension lasts to the end of this block and so spans all zones that setLoop()
            // changes. If it is not granted the loop stays as it was, though the event still
            // counts as handled.
            ProcessingSuspension bracket(*e);
            if (bracket.ok())
                setLoop(m_loopSwitch->switchState() != 0);
        }
        return true;
    }
    if (m_loopMenu && controlId == m_loopMenu->id()) {
        setLoop(true);
        return true;
    }
    return false;
}

void AmpSubForm::setOutput()
{
    SamplerEngine* e = engine();
    if (!e || slot() < 0)
        return;
    std::int32_t k = m_output->menu().selectedIndex();
    // A negative index means nothing is chosen, and the output is kept.
    if (k < 0)
        return;
    const std::int32_t listed = gProgramSettings.numOutStereo + gProgramSettings.numOutMono;
    // Indexes past the listed outputs are numbered from 64 on: with 10 listed outputs, index 11
    // becomes 65.
    if (k >= listed)
        k = k - listed + 64;
    if (gProgramSettings.useGroupOutput) {
        // An instrument output of 0 or more takes precedence over the group's in refreshCommon().
        // It is cleared first, or the group's new choice would not show.
        if (Instrument* ins = e->instrument(slot()))
            ins->output.store(-1);
        sendInt(167, k, group());
    } else {
        sendInt(167, k, -1);
    }
    notifyMainForm(31);
}

// Applies the choice to the zones of all edit-selected groups, not just to the current zone,
// though a current zone must exist. A zone that is linked to a source zone passes the change on to
// that source.
void AmpSubForm::setLoop(bool loopOn)
{
    SamplerEngine* e = engine();
    Instrument* ins = e && slot() >= 0 ? e->instrument(slot()) : nullptr;
    if (!ins || zoneIndex() < 0)
        return;
    const std::int32_t s = slot();
    // Gives a loop of two frames or less the whole sample, so that switching the loop on has
    // something to repeat. A length of 0 in a sample of 44100 frames gets its end at 44100; a
    // length of 3 is kept.
    auto lengthFix = [&](std::int32_t z) {
        const ZoneLoop* loop = e->zoneLoop(s, z, 0);
        const Zone* zone = ins->zone(z);
        if (loop && loop->loopLength <= 2 && zone && zone->sample)
            e->setLoopEnd(s, z, 0, zone->sample->frames, false);
    };
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
        const Zone* zone = ins->zone(i);
        if (!zone || !zone->group || !zone->group->selectedForEdit)
            continue;
        // Falls back to the zone itself when it has no source or the source number no longer names
        // a zone. Several slices of one source repeat the same calls on it.
        const std::int32_t z
            = zone->sourceZoneIdx >= 0 && ins->zone(zone->sourceZoneIdx) ? zone->sourceZoneIdx : i;
        const Zone* target = ins->zone(z);
        // The playback mode tested is that of the source zone's group. When it is not 0 the loop
        // is simply on (3) or off (0) and never alternating, and the menu is not consulted.
        if (target->group && target->group->playback.playbackMode.load() != 0) {
            lengthFix(z);
            e->setLoopMode(s, z, 0, loopOn ? 3 : 0, false);
            continue;
        }
        // 0 is off, 1 forward and 2 alternating, the order of the items that refreshCommon() puts
        // in the menu. In mode 0 the menu's selection replaces the argument; with nothing selected
        // the zone is left alone.
        std::int32_t b = loopOn ? 1 : 0;
        if (sourceMode() == 0 && m_loopMenu) {
            b = m_loopMenu->menu().selectedIndex();
            if (b < 0)
                continue;
        }
        if (b == 0) {
            e->setLoopMode(s, z, 0, 0, false);
        } else if (b == 1 || b == 2) {
            lengthFix(z);
            e->setLoopMode(s, z, 0, 3, b == 2);
        }
    }
    notifyMainForm(31);
}

// Looks up the automation objects that tick() lets the knobs follow. Without a main form or an
// instrument the pointers are cleared, so that tick() does not work with objects from an earlier
// lookup.
void AmpSubForm::findAutomation()
{
    if (!mainForm() || slot() < 0) {
        m_autoVolume = m_autoPan = m_autoTune = m_autoVelocity = nullptr;
        return;
    }
    m_autoVolume = findMidiAutomation(116, false, -1);
    m_autoPan = findMidiAutomation(117, false, -1);
    m_autoTune = findMidiAutomation(118, false, -1);
    m_autoVelocity = findMidiAutomation(158, false, 1);
}

// Reads the shared controls back from the engine. except names a volume, pan or tune knob to leave
// alone: tick() passes the knob it has just moved, so that the readback does not fight with it.
void AmpSubForm::refreshCommon(vgl::Control* except)
{
    SamplerEngine* e = engine();
    const std::int32_t s = slot();
    Instrument* ins = e && s >= 0 ? e->instrument(s) : nullptr;
    if (!bound() || !ins || !ins->group(group()))
        return;
    // The mask binds tighter than the conditional, so the switch is on when the low byte is not 0.
    m_keyTracking->setSwitchState(readInt(173) & 0xFF ? 1 : 0);
    m_velocity->setValue(e->getParameter(s, 158, kReadRaw, 1, group(), 0).word.asFloat());
    const std::tuple<vgl::Selector*, std::int32_t, ParameterCurve*> knobs[]
        = {{m_volume, 116, &m_curveVolume}, {m_pan, 117, &m_curvePan}, {m_tune, 118, &m_curveTune}};
    for (const auto& [knob, id, curve] : knobs) {
        if (knob == except)
            continue;
        // The reverse of setKnob(): the curve takes the engine's value and yields the knob
        // position for it.
        curve->setFromValue(readFloat(id), false);
        knob->setValue(curve->control);
    }
    std::int32_t z = zoneIndex();
    if (z >= 0) {
        // In mode 3 the zone shown can be a slice, whose loop setLoop() writes to the source zone;
        // the display has to read it from there as well.
        if (sourceMode() == 3 && ins->zone(z)->sourceZoneIdx >= 0 && ins->zone(ins->zone(z)->sourceZoneIdx))
            z = ins->zone(z)->sourceZoneIdx;
        const Zone* zone = ins->zone(z);
        if (!zone->sample)
            return;
        const ZoneLoop& loop = zone->loops[0];
        if (sourceMode() != 0 && m_loopSwitch)
            m_loopSwitch->setSwitchState(loop.mode != 0 ? 1 : 0);
        if (sourceMode() == 0 && m_loopMenu) {
            setMenuItems(m_loopMenu, {"OFF", "->", "<->"});
            vgl::PopupMenu& m = m_loopMenu->menu();
            // 1 checks an item and 2 clears it. Forward and alternating both have loop mode 3 and
            // differ in the flag alone; a mode other than 0 and 3 leaves all three items
            // unchecked.
            m.setItemCheck(0, loop.mode == 0 ? 1 : 2);
            m.setItemCheck(1, loop.mode == 3 && !loop.alternatingLoop ? 1 : 2);
            m.setItemCheck(2, loop.mode == 3 && loop.alternatingLoop ? 1 : 2);
            m_loopMenu->setText("Loop");
        }
    }
    // Outputs: the stereo pairs, then the mono outputs.
    const std::int32_t own = ins->output.load();
    // The instrument's own output wins when it is set (0 or more); otherwise the group's is shown.
    const std::int32_t o = own >= 0 ? own : ins->group(group())->output.load();
    const std::int32_t stereo = gProgramSettings.numOutStereo, mono = gProgramSettings.numOutMono;
    vgl::PopupMenu& menu = m_output->menu();
    menu.clear();
    char text[48];
    // With 4 stereo pairs and 2 mono outputs the items read "Output 1 2" to "Output 7 8", then
    // "Output 9 [mono]" and "Output 10 [mono]". Their ids run from 0 to 5 and equal their
    // positions, which setOutput() and the check marks below rely on.
    for (std::int32_t k = 0; k < stereo; ++k) {
        std::snprintf(
            text, sizeof text, "Output %d %d", static_cast<int>(2 * k + 1), static_cast<int>(2 * k + 2));
        menu.addItemWithText(text, nullptr, k);
    }
    for (std::int32_t m = 0; m < mono; ++m) {
        std::snprintf(text, sizeof text, "Output %d [mono]", static_cast<int>(2 * stereo + m + 1));
        menu.addItemWithText(text, nullptr, stereo + m);
    }
    for (int i = 0; i < menu.count(); ++i)
        menu.setItemCheck(i, i == o ? 1 : 2);
    // The wording gets shorter as the numbers get longer: output 3 shows "Out 7 8", output 4 shows
    // "9 / 10". An output outside the listed range leaves the button's text as it was.
    if (o >= 0 && o < stereo) {
        std::snprintf(text, sizeof text, o < 4 ? "Out %d %d" : "%d / %d", static_cast<int>(2 * o + 1),
            static_cast<int>(2 * o + 2));
        m_output->setText(text);
    } else if (o >= stereo && o < stereo + mono) {
        // With 4 stereo pairs, output 5 is the second mono output and shows "Out 10" (8 + 1 + 1).
        std::snprintf(text, sizeof text, "Out %d", static_cast<int>(2 * stereo + (o - stereo) + 1));
        m_output->setText(text);
    }
}

// Borrows the title for a message. tick() counts the ticks down and then refreshes, which brings
// the title back; a new message restarts the count.
void AmpSubForm::showMessage(const std::string& text)
{
    if (m_title)
        m_title->setTextString(text);
    m_messageTicks = kMessageTicks;
}

// Follows automation, swaps the title for editing and ends messages. Nothing of this happens while
// the main form is busy or the panel is not active, so a message's countdown stands still
// meanwhile. followVelocity is true for the sampler panel alone.
void AmpSubForm::tick(bool followVelocity)
{
    const MainForm* m = mainForm();
    if (!bound() || (m && m->isBusy()) || !isActive() || slot() < 0)
        return;
    const std::pair<AutomationObject*, vgl::Selector*> follows[]
        = {{m_autoVolume, m_volume}, {m_autoPan, m_pan}, {m_autoTune, m_tune}, {m_autoVelocity, m_velocity}};
    for (const auto& [object, knob] : follows) {
        if (knob == m_velocity && !followVelocity)
            continue;
        // A true result means the knob was moved, so the other shared controls are read back while
        // this knob keeps its new position.
        if (applyControlValue(object, knob, 1.0f, 0.0f))
            refreshCommon(knob);
    }
    // When editing starts, the numbered title is replaced by the bare group name, so that the
    // number does not become part of the name. m_nameShown lets this happen once per edit; without
    // it each tick would overwrite the typing.
    if (m_title && isEditingName() && !m_nameShown && group() >= 0) {
        SamplerEngine* e = engine();
        if (const Group* g = e->instrument(slot()) ? e->instrument(slot())->group(group()) : nullptr) {
            m_nameShown = true;
            m_title->setTextString(g->name);
        }
    }
    if (m_messageTicks > 0) {
        // The refresh comes on the last tick: a count of 3 goes to 2, then to 1, and the third
        // tick refreshes and leaves 0.
        if (m_messageTicks == 1)
            refresh();
        --m_messageTicks;
    }
}

// --- Sampler mode ------------------------------------------------------------------

void AmpSubSamplerForm::loadBackground()
{
    AmpSubForm::loadBackground();
    // The control ids bound below belong to this resource; under another one the panel stays
    // without its controls.
    if (resourceId() != kFormId)
        return;
    constexpr const char* kFile = "AmpSubSamplerForm";
    bindCommon(kFile, 24, 26, 0);
    m_reverse = bindControl<vgl::Switch>(*this, 23, "Switch", kFile, __LINE__);
    m_title = bindControl<vgl::TextEdit>(*this, 2, "TextEdit", kFile, __LINE__);
    m_info = bindControl<vgl::TextEdit>(*this, 1, "TextEdit", kFile, __LINE__);
    m_info->setMultiLine(true);
    m_info->setReadOnly(true);
    m_info->setText("");
    // The info field is read-only and sends nothing of interest, so it gets no listener.
    for (vgl::Control* c : std::initializer_list<vgl::Control*>{m_reverse, m_title})
        c->addListener(this);
}

bool AmpSubSamplerForm::isEditingName() const
{
    return m_title && m_title->isEditing();
}

bool AmpSubSamplerForm::doEvent(int code, void* data)
{
    if (code == kTimerEvent)
        tick(true);
    // The base class still sees the timer event after tick() has run.
    return AmpSubForm::doEvent(code, data);
}

bool AmpSubSamplerForm::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || !bound())
        return false;
    // Without an instrument the change is consumed without effect, so that no later handler acts
    // on it.
    if (slot() < 0)
        return true;
    if (controlId == 23) {
        sendInt(166, m_reverse->switchState() ? 1 : 0, targetGroup());
        return true;
    }
    if (controlId == 2) {
        // Ends the edit: the next one may swap in the bare name again. The refresh below restores
        // the numbering, so group 2 renamed to "Bass" shows "3 - Bass".
        m_nameShown = false;
        SamplerEngine* e = engine();
        if (Group* g = e && e->instrument(slot()) ? e->instrument(slot())->group(group()) : nullptr)
            g->name = m_title->text();
        refresh();
        return true;
    }
    if (!handleCommon(controlId, data))
        return false;
    // Of the shared controls tune alone does this, and in this panel alone.
    if (controlId == 47)
        markSourceFormDirty();
    return true;
}

std::string AmpSubSamplerForm::sampleInfoText(const SampleData& sample)
{
    // The file's own rate: a sample converted to the engine's rate on loading
    // holds the engine's rate, and its load ratio tells by how much.
    const double ratio = sample.loadRatio > 0.0 && std::isfinite(sample.loadRatio) ? sample.loadRatio : 1.0;
    // A sample held at 48000 with a load ratio of 0.91875 is reported as 44100. A ratio that is
    // zero, negative or not finite counts as 1.
    const auto rate = static_cast<long>(std::lround(static_cast<double>(sample.rate) * ratio));
    // The longest text the format can give is about 70 characters, so nothing is cut.
    char info[96];
    std::snprintf(info, sizeof info, "sample rate %ld\nbits %d\nChannels %d", rate,
        static_cast<int>(sample.bits), static_cast<int>(sample.channels));
    return info;
}

// Reads all controls of the panel back from the engine. It stops early unless the current group
// exists, because the title is built from that group's name.
void AmpSubSamplerForm::refresh()
{
    SamplerEngine* e = engine();
    Instrument* ins = e && slot() >= 0 ? e->instrument(slot()) : nullptr;
    if (!bound() || !ins || !ins->group(group()))
        return;
    findAutomation();
    refreshCommon(nullptr);
    m_reverse->setSwitchState(readInt(166) & 0xFF ? 1 : 0);
    char text[160];
    std::snprintf(
        text, sizeof text, "%d - %s", static_cast<int>(group() + 1), ins->group(group())->name.c_str());
    m_title->setTextString(text);
    // No current zone shows "---"; a zone without a sample leaves the earlier text in place.
    const Zone* z = ins->zone(zoneIndex());
    if (!z) {
        m_info->setText("---");
    } else if (z->sample) {
        const std::string info = sampleInfoText(*z->sample);
        // Traced only when the text differs from what is shown, since refresh() runs after many
        // kinds of change. The line breaks become " | " to keep the trace on one line; the
        // inserted text holds no break, so the loop ends.
        if (info != m_info->text() && gpTraceEnabled()) {
            std::string line = info;
            for (std::size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at))
                line.replace(at, 1, " | ");
            gpDebugPrint("sampler form: %s\n", line.c_str());
        }
        m_info->setTextString(info);
    }
}

// --- Time-stretch mode --------------------------------------------------------------

AmpSubTimeForm::AmpSubTimeForm()
{
    m_curveTransient.setFromDescriptor(36);
}

void AmpSubTimeForm::loadBackground()
{
    AmpSubForm::loadBackground();
    if (resourceId() != kFormId)
        return;
    constexpr const char* kFile = "AmpSubTimeForm";
    // This panel has a loop switch at 7 and no loop menu.
    bindCommon(kFile, 24, 0, 7);
    m_title = bindControl<vgl::TextEdit>(*this, 1, "TextEdit", kFile, __LINE__);
    m_transientSize = bindControl<vgl::Selector>(*this, 22, "Selector", kFile, __LINE__);
    m_transientCopy = bindControl<vgl::Switch>(*this, 30, "Switch", kFile, __LINE__);
    m_grainSize = bindControl<vgl::ButtonMenu>(*this, 9, "ButtonMenu", kFile, __LINE__);
    m_retrigger = bindControl<vgl::Switch>(*this, 26, "Switch", kFile, __LINE__);
    // A reset returns the knob to the transient size's own default (1500).
    m_transientSize->setDefaultValue(engine() ? engine()->automatableParameterValue(36) : 0.5f);
    m_transientSize->setResetMode(gProgramSettings.enableDefaultClick ? 4 : 1);
    for (vgl::Control* c : std::initializer_list<vgl::Control*>{
             m_title, m_transientSize, m_transientCopy, m_grainSize, m_retrigger})
        c->addListener(this);
    vgl::PopupMenu& m = m_grainSize->menu();
    m.clear();
    // The first text of a pair is the menu item, the second its short form. The ids 0 to 4 given
    // below are the values sent for parameter 195, so the order of the rows must not change.
    const char* const items[][2]
        = {{"default", "def."}, {"tiny (e.g. female vocals)", "tiny"}, {"small (e.g. male vocals)", "small"},
            {"medium (e.g. bass, drums)", "medium"}, {"large (e.g. polyphonic)", "large"}};
    for (int i = 0; i < 5; ++i)
        m.addItemWithText(items[i][0], items[i][1], i);
}

bool AmpSubTimeForm::isEditingName() const
{
    return m_title && m_title->isEditing();
}

bool AmpSubTimeForm::doEvent(int code, void* data)
{
    if (code == kTimerEvent)
        tick(false);
    return AmpSubForm::doEvent(code, data);
}

bool AmpSubTimeForm::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || !bound())
        return false;
    if (slot() < 0)
        return true;
    const std::int32_t g = targetGroup();
    switch (controlId) {
    case 1: {
        m_nameShown = false;
        SamplerEngine* e = engine();
        if (Group* grp = e && e->instrument(slot()) ? e->instrument(slot())->group(group()) : nullptr)
            grp->name = m_title->text();
        refreshExcept(nullptr);
        return true;
    }
    case 9: {
        // selectedMenu() may return null, in which case the selection is looked up in the top
        // menu. The value sent is the item's id, not its index.
        vgl::PopupMenu* m = m_grainSize->menu().selectedMenu();
        if (!m)
            m = &m_grainSize->menu();
        const int i = m->selectedIndex();
        if (i >= 0 && i < m->count())
            sendInt(195, m->item(i).id, g);
        refreshExcept(m_grainSize);
        return true;
    }
    case 22: {
        const float v = m_transientSize->value();
        // The same pair as in setKnob(), bare position first and curve value second, but without a
        // message in the title.
        send(277, v, g, 36);
        m_curveTransient.control = m_curveTransient.targetControl = v;
        send(36, m_curveTransient.unitValue(), g, 0);
        // The knob being turned is left out, so the value read back from the engine does not move
        // it under the pointer.
        refreshExcept(m_transientSize);
        return true;
    }
    case 26:
        sendInt(192, m_retrigger->switchState() ? 1 : 0, g);
        return true;
    case 30:
        sendInt(196, m_transientCopy->switchState() ? 1 : 0, g);
        refreshExcept(m_transientCopy);
        return true;
    default:
        return handleCommon(controlId, data);
    }
}

// Reads the panel back from the engine. except is honoured for the transient size knob and the
// transient copy switch; the other controls are set regardless.
void AmpSubTimeForm::refreshExcept(vgl::Control* except)
{
    SamplerEngine* e = engine();
    Instrument* ins = e && slot() >= 0 ? e->instrument(slot()) : nullptr;
    Group* g = ins ? ins->group(group()) : nullptr;
    if (!bound() || !g)
        return;
    if (except != m_transientSize) {
        m_curveTransient.setFromValue(readFloat(36), false);
        m_transientSize->setValue(m_curveTransient.control);
    }
    if (except != m_transientCopy)
        m_transientCopy->setSwitchState(readInt(196) == 1 ? 1 : 0);
    char text[160];
    std::snprintf(text, sizeof text, "%d - %s", static_cast<int>(group() + 1), g->name.c_str());
    m_title->setTextString(text);
    const std::int32_t grain = readInt(195);
    // A value that has no menu item leaves the selection as it was.
    if (grain >= 0 && grain < m_grainSize->menu().count())
        m_grainSize->setSelectedItem(grain);
    m_retrigger->setSwitchState(readInt(192) & 0xFF ? 1 : 0);
    findAutomation();
    refreshCommon(nullptr);
}

// --- Beat-slice mode ----------------------------------------------------------------

AmpSubBeatForm::AmpSubBeatForm()
    : m_seeds(&monotonicSeed)
{
    m_curveAttack.setFromDescriptor(34);
    m_curveRelease.setFromDescriptor(35);
}

AmpSubBeatForm::~AmpSubBeatForm() = default;

void AmpSubBeatForm::loadBackground()
{
    AmpSubForm::loadBackground();
    if (resourceId() != kFormId)
        return;
    constexpr const char* kFile = "AmpSubBeatForm";
    bindCommon(kFile, 26, 0, 7);
    m_loopMenu30 = bindControl<vgl::ButtonMenu>(*this, 30, "ButtonMenu", kFile, __LINE__);
    m_reverse = bindControl<vgl::Switch>(*this, 23, "Switch", kFile, __LINE__);
    m_commands = bindControl<vgl::ButtonMenu>(*this, 29, "ButtonMenu", kFile, __LINE__);
    m_sensitivity = bindControl<vgl::Selector>(*this, 27, "Selector", kFile, __LINE__);
    m_title = bindControl<vgl::TextEdit>(*this, 8, "TextEdit", kFile, __LINE__);
    m_mapSlices = bindControl<vgl::Switch>(*this, 1, "Switch", kFile, __LINE__);
    m_position = bindControl<vgl::ButtonMenu>(*this, 2, "ButtonMenu", kFile, __LINE__);
    m_cover = bindControl<vgl::Label>(*this, 3, "Label", kFile, __LINE__);
    m_key = bindControl<vgl::ValueEdit>(*this, 4, "ValueEdit", kFile, __LINE__);
    m_attack = bindControl<vgl::Selector>(*this, 35, "Selector", kFile, __LINE__);
    m_release = bindControl<vgl::Selector>(*this, 36, "Selector", kFile, __LINE__);
    m_envelopePage = bindControl<vgl::Switch>(*this, 24, "Switch", kFile, __LINE__);
    const std::uint32_t reset = gProgramSettings.enableDefaultClick ? 4 : 1;
    for (vgl::Selector* s : {m_sensitivity, m_attack, m_release})
        s->setResetMode(reset);
    for (vgl::Control* c :
        std::initializer_list<vgl::Control*>{m_loopMenu30, m_reverse, m_commands, m_sensitivity, m_title,
            m_mapSlices, m_position, m_cover, m_key, m_attack, m_release, m_envelopePage})
        c->addListener(this);
    m_title->setReadOnly(true);
    m_position->menu().clear();
    m_position->setText("Pos 0");
    m_commands->menu().clear();
    // The knob's position until refresh() meets a zone with a stored sensitivity above 0.
    m_sensitivity->setValue(0.4f);
    m_key->setVisible(false);
    // Has to come after the binding, as it uses the envelope switch and the knobs.
    showAutoPlayPage(true);
}

// True only while the drag's token exists and really holds the engine.
bool AmpSubBeatForm::sensitivityDragHeld() const
{
    return m_drag && m_drag->held();
}

void AmpSubBeatForm::endSensitivityDrag()
{
    if (m_drag)
        m_drag->release();
    m_drag.reset();
}

bool AmpSubBeatForm::doEvent(int code, void* data)
{
    // When the pointer is taken away, no button release reaches sensitivityChanged(). The token is
    // given back here, or the engine would stay held after the drag.
    if (code == uia::EvCaptureLost || code == vgl::EvCaptureCancelled)
        endSensitivityDrag();
    if (code == kTimerEvent) {
        // A drag whose knob no longer holds the pointer has ended somewhere
        // this form did not see.
        if (sensitivityDragHeld() && !m_sensitivity->isCapturing())
            endSensitivityDrag();
        tick(false);
    }
    return AmpSubForm::doEvent(code, data);
}

void AmpSubBeatForm::showMessage(const std::string& text)
{
    // In mode 3 these controls are disabled while the message shows; the refresh() that ends the
    // message enables them again.
    if (sourceMode() == 3)
        for (int id : {4, 6, 74})
            if (vgl::Control* c = control(id))
                c->setEnabled(false);
    AmpSubForm::showMessage(text);
}

void AmpSubBeatForm::showAutoPlayPage(bool page)
{
    // The envelope switch counts only while the page is shown. If it was left on, the four shared
    // knobs still come back when the page goes: page off always gives env = false. With page and
    // switch both on, attack and release take the place of those knobs.
    const bool env = page && m_envelopePage->switchState() != 0;
    m_cover->setEnabled(!page);
    m_sensitivity->setVisible(page);
    m_reverse->setVisible(!page);
    m_reverse->setEnabled(!page);
    m_envelopePage->setVisible(page);
    m_envelopePage->setEnabled(page);
    for (vgl::Selector* s : {m_attack, m_release}) {
        s->setVisible(env);
        s->setEnabled(env);
    }
    for (vgl::Selector* s : {m_volume, m_pan, m_tune, m_velocity}) {
        s->setVisible(!env);
        s->setEnabled(!env);
    }
    // The knobs' captions share their places: only the shown knobs' draw.
    for (int id : {48, 49, 19, 21})
        if (vgl::Control* c = control(id)) {
            c->setVisible(!env);
            c->setEnabled(!env);
        }
    for (int id : {50, 51})
        if (vgl::Control* c = control(id)) {
            c->setVisible(env);
            c->setEnabled(env);
        }
}

void AmpSubBeatForm::refresh()
{
    SamplerEngine* e = engine();
    Instrument* ins = e && slot() >= 0 ? e->instrument(slot()) : nullptr;
    if (!bound() || !ins || zoneIndex() < 0)
        return;
    // Slice data belongs to the zone the main form reports as linked; a panel without a main form
    // uses its current zone.
    const std::int32_t l = mainForm() ? linkedZone() : zoneIndex();
    const Zone* linked = ins->zone(l);
    findAutomation();
    refreshCommon(nullptr);
    m_reverse->setSwitchState(readInt(166) & 0xFF ? 1 : 0);
    const bool mode3 = sourceMode() == 3;
    // A zone whose sensitivity is 0 or less does not move the knob.
    if (linked && linked->slicerSens > 0.0f)
        m_sensitivity->setValue(linked->slicerSens);
    m_mapSlices->setSwitchState(linked && e->hasExpandedLinkedZones(slot(), l) ? 1 : 0);
    // Mode 3 never shows this page, whatever parameter 194 holds.
    const bool page = !mode3 && (readInt(194) & 0xFF) != 0;
    showAutoPlayPage(page);
    if (page) {
        m_curveAttack.setFromValue(readFloat(34), false);
        m_attack->setValue(m_curveAttack.control);
        m_curveRelease.setFromValue(readFloat(35), false);
        m_release->setValue(m_curveRelease.control);
    }
    // runCommand() goes by the item's index, so the order here and its cases must be changed
    // together. The empty fourth text holds index 3 for the separator, and "Select All Slices" is
    // index 0 in both lists.
    if (page)
        setMenuItems(m_commands, {"Select All Slices"});
    else
        setMenuItems(m_commands,
            {"Select All Slices", "Export Midifile", "Remove all Slice-Zones", "", "Randomize Slice Order",
                "Sort Slice Order"});
    if (!page)
        m_commands->menu().makeSeparator(3);
    m_commands->setText("COMMAND");
    m_key->setEnabled(mode3);
    m_position->setVisible(mode3);
    m_position->setEnabled(mode3);
    for (int id : {6, 74})
        if (vgl::Control* c = control(id))
            c->setEnabled(mode3);
    if (!mode3) {
        // Markers bound the slices, so there is one more marker than slices: 17 markers mean 16
        // slices. An empty list would give -1, which max() turns into 0 below.
        const std::int32_t count
            = linked && linked->sliceMarkers.isAllocated() ? linked->sliceMarkers.count() - 1 : 0;
        char text[32];
        std::snprintf(text, sizeof text, "slices: %d", static_cast<int>(std::max(count, 0)));
        m_title->setTextString(text);
    } else {
        refreshSlicePosition();
    }
}

// Builds the position menu of a slice. Parameter 206 is used as the number of the source zone and
// 207 as the slice's position in the playing order, with a negative position for a muted slice.
// Without a valid source the menu stays empty.
void AmpSubBeatForm::refreshSlicePosition()
{
    SamplerEngine* e = engine();
    Instrument* ins = e && slot() >= 0 ? e->instrument(slot()) : nullptr;
    if (!ins)
        return;
    vgl::PopupMenu& menu = m_position->menu();
    menu.clear();
    const std::int32_t source = readInt(206);
    const Zone* s = ins->zone(source);
    if (source < 0 || !s)
        return;
    // Taking index 0 for "mute" with id -1 moves position k to index k + 1, which the check marks
    // at the end allow for.
    menu.addItemWithText("mute", "n/a", -1);
    const std::int32_t n = s->sliceMarkers.isAllocated() ? s->sliceMarkers.count() - 1 : 0;
    if (const Zone* z = ins->zone(zoneIndex())) {
        m_key->setValue(z->rootKey);
        if (z->sourceZoneSliceIdx >= 0) {
            char title[32];
            std::snprintf(title, sizeof title, "Slice %d:", static_cast<int>(z->sourceZoneSliceIdx + 1));
            m_title->setTextString(title);
        }
    }
    char text[48], shortText[16];
    for (std::int32_t k = 0; k < n; ++k) {
        std::snprintf(text, sizeof text, "position #%d / %d", static_cast<int>(k + 1), static_cast<int>(n));
        std::snprintf(shortText, sizeof shortText, "s:%d", static_cast<int>(k + 1));
        menu.addItemWithText(text, shortText, k);
    }
    // Position 2 shows "Pos 3" and checks index 3; position -1 shows "muted" and checks index 0.
    const std::int32_t p = readInt(207);
    if (p >= 0) {
        std::snprintf(text, sizeof text, "Pos %d", static_cast<int>(p + 1));
        m_position->setText(text);
    } else {
        m_position->setText("muted");
    }
    for (int i = 0; i < menu.count(); ++i)
        menu.setItemCheck(i, i == p + 1 ? 1 : 2);
}

// Moves the current slice to the chosen position. Any slice of the same source that already holds
// the position is muted first, so one slice plays there: if A is at 4 and B is moved to 4, A gets
// -1 and B gets 4. Choosing "mute" needs no such search.
void AmpSubBeatForm::choosePosition()
{
    SamplerEngine* e = engine();
    Instrument* ins = e ? e->instrument(slot()) : nullptr;
    const int k = m_position->menu().selectedIndex();
    if (!ins || k < 0 || k >= m_position->menu().count())
        return;
    const std::int32_t id = m_position->menu().item(k).id;
    std::int32_t source = zoneIndex();
    if (const Zone* z = ins->zone(source); z && z->sourceZoneIdx >= 0 && ins->zone(z->sourceZoneIdx))
        source = z->sourceZoneIdx;
    if (id >= 0)
        for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
            const Zone* z = ins->zone(i);
            if (z && z->sourceZoneIdx == source
                && e->getParameter(slot(), 207, kReadRaw, -1, z->groupIndex, 0).word.asInt() == id)
                sendToGroupOnly(207, -1, z->groupIndex);
        }
    // Must follow the loop, which also mutes the current slice if it already holds this position.
    sendToGroupOnly(207, id, group());
    refresh();
}

// Divides the current zone into slices anew for the knob's value. A plain change detects slices in
// the sample; with Ctrl an even grid is laid instead.
void AmpSubBeatForm::sensitivityChanged(void* data)
{
    SamplerEngine* e = engine();
    Instrument* ins = e && slot() >= 0 ? e->instrument(slot()) : nullptr;
    const std::int32_t z = zoneIndex();
    if (!ins || z < 0)
        return;
    const auto* source = static_cast<const vgl::SourceEvent*>(data);
    const uia::MouseEvent* mouse = mouseOf(data);
    const bool ctrl = mouse && (mouse->modifiers & uia::KeyCtrl) != 0;
    // A move event counts as a left drag whatever its button field says; the wheel never does.
    const bool leftDrag = mouse && source->code != uia::EvMouseWheel
        && (mouse->button == 1 || source->code == uia::EvMouseMove);
    const bool release = mouse && source->code == uia::EvMouseButton && mouse->action == 2;
    const float v = m_sensitivity->value();
    // Only a left drag keeps the engine held between its steps; a wheel step
    // or a reset is one edit inside a bracket of its own.
    if (leftDrag && !release && !m_drag)
        m_drag = std::make_unique<SuspensionToken>();
    if (ctrl) {
        std::unique_ptr<ProcessingSuspension> own;
        // During a drag the token already holds the engine, so a bracket is made only without one.
        // The pointer keeps it alive to the end of this branch, past setZoneSliceGrid().
        if (!m_drag)
            own = std::make_unique<ProcessingSuspension>(*e);
        // refresh() below sets the knob from this field; without the store the knob could jump
        // back to the earlier value.
        ins->zone(z)->slicerSens = v;
        // The argument grows with the knob and is at least 2 for v = 0: v = 0.5 gives 64 + 2 = 66.
        e->setZoneSliceGrid(slot(), z, static_cast<std::int32_t>(std::trunc(v * 128.0f)) + 2);
    } else if (m_drag) {
        // All steps of one drag share this token, so the engine need not be released between them.
        e->detectZoneSlices(slot(), z, v, *m_drag);
    } else {
        e->detectZoneSlices(slot(), z, v);
    }
    if (gpTraceEnabled())
        traceSlices(v);
    notifyMainForm(1024);
    refresh();
    // Comes last, so the hold covers the refresh too. A wheel step or reset also clears a token
    // left over from a drag.
    if (release || !leftDrag)
        endSensitivityDrag();
}

void AmpSubBeatForm::traceSlices(float sensitivity)
{
    const Instrument* ins = engine() ? engine()->instrument(slot()) : nullptr;
    const Zone* z = ins ? ins->zone(zoneIndex()) : nullptr;
    if (!z || !z->sliceMarkers.isAllocated())
        return;
    std::string frames;
    char number[16];
    for (std::int32_t i = 0; i < z->sliceMarkers.count(); ++i) {
        // Space, sign and ten digits fit the 16 bytes.
        std::snprintf(number, sizeof number, " %d", static_cast<int>(z->sliceMarkers.position(i)));
        frames += number;
    }
    // Nine significant digits are enough to give the float back exactly, so a traced run can be
    // repeated with the same sensitivity.
    gpDebugPrint("slice detection at sensitivity %.9g: %d slices at frames%s\n",
        static_cast<double>(sensitivity), static_cast<int>(z->sliceMarkers.count() - 1), frames.c_str());
}

// index is the position in the command menu. The separator (3), no selection (-1) and unknown
// indexes do nothing.
void AmpSubBeatForm::runCommand(int index)
{
    SamplerEngine* e = engine();
    const std::int32_t s = slot();
    const std::int32_t z = zoneIndex();
    switch (index) {
    case 0:
        selectAllSlices(s, z);
        break;
    case 1:
        exportSlicesMidi(s, z);
        break;
    case 2: {
        // Read before the move to the source zone, because setCurrentGroup() changes what group()
        // returns.
        const std::int32_t g = group();
        std::int32_t target = z;
        if (Instrument* ins = e ? e->instrument(s) : nullptr)
            if (const Zone* zone = ins->zone(z);
                zone && zone->sourceZoneIdx >= 0 && ins->zone(zone->sourceZoneIdx)) {
                // Called on a slice, the command works on its source zone. The selection moves
                // there first, so that it does not rest on a slice zone while those are removed.
                target = zone->sourceZoneIdx;
                setCurrentGroup(ins->zone(target)->groupIndex);
                selectZone(target);
            }
        if (e)
            e->removeSliceZones(s, target);
        setGroupParameter(194, ParameterWord::ofInt(1), g, 0);
        notifyMainForm(31);
        break;
    }
    case 4:
        randomizeSliceOrder();
        break;
    case 5:
        sortSliceOrder();
        break;
    default:
        break;
    }
}

// Numbers the slice zones of the source 0, 1, 2 and so on in zone order: linked zones 5, 6 and 9
// get positions 0, 1 and 2. Zones of other sources are passed over and use up no number.
void AmpSubBeatForm::sortSliceOrder()
{
    SamplerEngine* e = engine();
    Instrument* ins = e && slot() >= 0 ? e->instrument(slot()) : nullptr;
    const std::int32_t source = mainForm() ? linkedZoneOrCurrent() : zoneIndex();
    const Zone* s = ins ? ins->zone(source) : nullptr;
    if (!s || !s->sample || !s->sliceMarkers.isAllocated())
        return;
    std::int32_t n = 0;
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i)
        if (ins->zone(i)->sourceZoneIdx == source)
            sendToGroupOnly(207, n++, ins->zone(i)->groupIndex);
    refresh();
}

// Shuffles in two stages: the slice groups are put in a random order, then each in turn draws from
// the positions still free. A position is removed once it is given out, so no two slices get the
// same one.
void AmpSubBeatForm::randomizeSliceOrder()
{
    SamplerEngine* e = engine();
    Instrument* ins = e && slot() >= 0 ? e->instrument(slot()) : nullptr;
    const std::int32_t source = mainForm() ? linkedZoneOrCurrent() : zoneIndex();
    Zone* s = ins ? ins->zone(source) : nullptr;
    if (!s || !s->sample || !s->sliceMarkers.isAllocated())
        return;
    const std::int32_t n = s->sliceMarkers.count() - 1;
    std::vector<std::int32_t> free;
    for (std::int32_t i = 0; i < n; ++i)
        free.push_back(i);
    std::uint32_t x = m_seeds ? m_seeds() : monotonicSeed();
    auto draw = [&x] {
        // A linear congruential step; the unsigned overflow is defined and part of the generator.
        x = x * 196314165u + 907633515u;
        // Puts 23 random bits under a fixed exponent, which makes a float from 2 up to but not
        // including 4. Less 3 and without sign this lies in 0 to 1, both included: all bits 0 give
        // 2.0 and so 1.0, while 0x400000 gives 3.0 and so 0.
        const std::uint32_t bits = (x & 0x7FFFFFu) | 0x40000000u;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return std::fabs(f - 3.0f);
    };
    std::vector<std::int32_t> groups;
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i)
        if (ins->zone(i)->sourceZoneIdx == source) {
            const float r = draw();
            // An r of exactly 1 gives the list's size, which is a valid place to insert: the end.
            const auto at = static_cast<std::size_t>(std::trunc(static_cast<float>(groups.size()) * r));
            groups.insert(groups.begin() + static_cast<std::ptrdiff_t>(std::min(at, groups.size())),
                ins->zone(i)->groupIndex);
        }
    for (std::int32_t g : groups) {
        // With more slice groups than positions, the remaining groups keep what they have.
        if (free.empty())
            break;
        const float r = draw();
        const auto k = static_cast<std::int32_t>(std::trunc(r * static_cast<float>(free.size())));
        // k is compared with the positions themselves, not used as an index: with 0, 3, 4 free and
        // r = 0.5, k is 1 and position 3 is taken. The list stays ascending, so its last entry is
        // at least its size less one and any smaller k finds a match.
        const auto it = std::find_if(free.begin(), free.end(), [k](std::int32_t p) { return p >= k; });
        if (it == free.end())
            continue;
        sendToGroupOnly(207, *it, g);
        free.erase(it);
    }
    // Runs once, after all the positions have been sent.
    s->updateSlicePlayback();
    refresh();
}

// Spreads the slices over zones or folds them up. Switching off collapses existing slice zones and
// does not remove them, so switching on again expands the same zones; only a source without any
// goes through mapSlices(). After expanding or collapsing, parameter 194 is 0 and refresh() hides
// the auto-play page.
void AmpSubBeatForm::setMapSlices(bool on)
{
    SamplerEngine* e = engine();
    Instrument* ins = e && slot() >= 0 ? e->instrument(slot()) : nullptr;
    const std::int32_t z = mainForm() ? linkedZoneOrCurrent() : zoneIndex();
    const Zone* zone = ins ? ins->zone(z) : nullptr;
    if (!zone || !zone->sample || !zone->sliceMarkers.isAllocated())
        return;
    const bool mapped = e->hasZonesLinkedTo(slot(), z);
    if (on) {
        if (mapped) {
            e->expandSliceZones(slot(), z);
            sendInt(194, 0, group());
        } else {
            mapSlices();
        }
    } else if (mapped) {
        e->collapseSliceZones(slot(), z);
        sendInt(194, 0, group());
    }
    notifyMainForm(31);
}

bool AmpSubBeatForm::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || !bound())
        return false;
    if (slot() < 0)
        return true;
    const std::int32_t g = targetGroup();
    switch (controlId) {
    case 1:
        setMapSlices(m_mapSlices->switchState() != 0);
        return true;
    case 2:
        choosePosition();
        return true;
    case 23:
        sendInt(166, m_reverse->switchState() ? 1 : 0, g);
        return true;
    case 24:
        // The switch changes no engine value: refresh() leads to showAutoPlayPage(), which reads
        // it and swaps the knobs.
        refresh();
        invalidateAll();
        return true;
    case 27:
        sensitivityChanged(data);
        return true;
    case 29:
        runCommand(m_commands->menu().selectedIndex());
        // The commands change zones, groups or the selection, so the panel is read back after
        // each.
        refresh();
        return true;
    case 35:
    case 36: {
        // Control and parameter numbers are shifted by one here: knob 35 writes parameter 34
        // (attack) and knob 36 writes parameter 35 (release).
        const std::int32_t p = controlId == 35 ? 34 : 35;
        ParameterCurve& curve = controlId == 35 ? m_curveAttack : m_curveRelease;
        const float v = (controlId == 35 ? m_attack : m_release)->value();
        send(277, v, g, p);
        curve.control = curve.targetControl = v;
        send(p, curve.unitValue(), g, 0);
        char text[64] = {};
        curve.format(text, sizeof text);
        showMessage(std::string(text) + " ms");
        return true;
    }
    case 30:
        return true;
    default:
        return handleCommon(controlId, data);
    }
}

// --- The host ------------------------------------------------------------------------

void SourceSub::registerClass()
{
    vgl::registerControlClass(kClassName, &SourceSub::create);
}

vgl::Control* SourceSub::create()
{
    // Gives null instead of throwing when memory runs out.
    return new (std::nothrow) SourceSub;
}

SourceSub::SourceSub()
{
    setClassName(kClassName);
}

SourceSub::~SourceSub()
{
    // The view hosts the forms but does not own them.
    if (m_view)
        m_view->removeAllForms();
    // The forms go after the view has let go of them, or it would be left with dangling pointers.
    // Deleting null is allowed, so this also holds if createModeForms() never ran.
    delete m_sampler;
    delete m_time;
    delete m_beat;
    m_sampler = nullptr;
    m_time = nullptr;
    m_beat = nullptr;
}

bool SourceSub::read(StreamReader& in)
{
    return vgl::Control::read(in);
}

vgl::Form* SourceSub::createForm()
{
    setFormResource(0);
    // Kept as well as returned, because the forms are later added and switched through it. It is
    // null if the allocation fails, which the other methods test for.
    m_view = new (std::nothrow) vgl::FormView;
    return m_view;
}

void SourceSub::createModeForms(SamplerEngine* engine)
{
    // Needs the view from createForm(). m_sampler also marks that the forms exist, so a second
    // call does nothing and no form is made twice.
    if (!m_view || m_sampler)
        return;
    m_sampler = new AmpSubSamplerForm;
    // The engine is handed over before the form joins the view, since binding the controls reads
    // the knobs' default values from it.
    m_sampler->setEngineCache(engine);
    m_sampler->setSkinResources(m_view->skin());
    m_view->appendFormResource(m_sampler, AmpSubSamplerForm::kFormId, true);
    m_time = new AmpSubTimeForm;
    m_time->setEngineCache(engine);
    m_time->setSkinResources(m_view->skin());
    m_view->appendFormResource(m_time, AmpSubTimeForm::kFormId, false);
    m_beat = new AmpSubBeatForm;
    m_beat->setEngineCache(engine);
    m_beat->setSkinResources(m_view->skin());
    m_view->appendFormResource(m_beat, AmpSubBeatForm::kFormId, false);
}

// Modes 1 and 3 share the beat panel, which tells them apart through sourceMode(). An unknown mode
// keeps the panel that is shown.
void SourceSub::showModeForm(std::int32_t mode)
{
    if (!m_view || !m_sampler)
        return;
    switch (mode) {
    case 0:
        m_view->showForm(AmpSubSamplerForm::kFormId);
        break;
    case 1:
    case 3:
        m_view->showForm(AmpSubBeatForm::kFormId);
        break;
    case 2:
        m_view->showForm(AmpSubTimeForm::kFormId);
        break;
    default:
        break;
    }
}

// Null when no form is active, which includes the time before createModeForms().
AmpSubForm* SourceSub::shownForm() const
{
    for (AmpSubForm* f : std::initializer_list<AmpSubForm*>{m_sampler, m_time, m_beat})
        if (f && f->isActive())
            return f;
    return nullptr;
}

void SourceSub::refresh()
{
    // Forms that are not active are skipped and keep what they last showed.
    for (AmpSubForm* f : std::initializer_list<AmpSubForm*>{m_sampler, m_time, m_beat})
        if (f && f->isActive())
            f->refresh();
}

bool SourceSub::isEditing() const
{
    // The beat panel is not asked, as its title is read-only.
    return (m_sampler && m_sampler->isEditingName()) || (m_time && m_time->isEditingName());
}

void SourceSub::showMessage(const std::string& text)
{
    // Hidden forms get the message as well. Their tick() returns early while they are inactive, so
    // their countdown starts when they are shown.
    for (AmpSubForm* f : std::initializer_list<AmpSubForm*>{m_sampler, m_beat, m_time})
        if (f)
            f->showMessage(text);
}

} // namespace zorvik
