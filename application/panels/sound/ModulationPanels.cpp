/*
 * Lets the user edit the five modulation modules of the current group, an AHDSR and a DBD
 * envelope, two LFOs and an envelope follower, and switch each of them on or off. Tables link
 * control ids to a parameter and a module slot; an edit runs through them to the engine, and
 * refreshModule() reads the stored values back into the controls. A timer applies controller links
 * found beforehand by resetModules(), and painting draws the envelopes mostly from the knobs and
 * the LFOs from the group's data. A second form holds the on/off switches, which work on the
 * inverted bypass parameter, and has the first one refreshed after a change. Both forms see to it
 * that a module newly set or switched to the cutoff bypasses the others that drive it.
 */
#include "application/panels/sound/ModulationPanels.h"

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/ModulationSlots.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/EnvelopeDbd.h"
#include "Engine/Parameters/AutomationObject.h"
#include "Engine/Parameters/ParameterCurveTable.h"
#include "application/forms/MainForm.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/ButtonMenu.h"
#include "vgl/PopupMenu.h"
#include "vgl/Scope.h"
#include "vgl/Selector.h"
#include "vgl/Switch.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

namespace zorvik {

namespace {

// One id serves several modules: the slot sent along with it says which module is meant.
constexpr std::int32_t kBypass = 244, kTarget = 245, kTargetParameter = 246, kSync = 247, kRetrigger = 248,
                       kWaveform = 251, kAmount = 152, kIntensity = 158;
constexpr std::int32_t kVelocitySlot = 4; // external modulation slot of the VEL knob
constexpr std::int16_t kCutoff = 4;

/// Curve parameters in the order of the panel's value holders.
constexpr std::int32_t kCurveIds[14] = {123, 124, 125, 126, 127, 122, 130, 132, 131, 153, 153, 146, 147, 148};

using KnobRow = ModulationForm::Knob;
// Columns: control id, parameter, slot, index into m_curves (-1: the value is stored as it is).
// The curve index must point at the same parameter in kCurveIds, as 18 does with 131 at index 8.
// Row 27 is an exception: its slot counts external modulations, and its 4 is also the follower's
// number here, so loops over modules have to skip it. The row order also fixes the order of
// m_links.
constexpr KnobRow kKnobs[] = {
    {21, 122, 0, 5},
    {22, 123, 0, 0},
    {23, 124, 0, 1},
    {24, 125, 0, 2},
    {25, 126, 0, 3},
    {26, 127, 0, 4},
    {27, kIntensity, kVelocitySlot, -1},
    {28, kAmount, 0, -1},
    {17, 130, 1, 6},
    {18, 131, 1, 8},
    {19, 132, 1, 7},
    {20, kAmount, 1, -1},
    {29, 153, 2, 9},
    {30, kAmount, 2, -1},
    {31, 153, 3, 10},
    {32, kAmount, 3, -1},
    {34, 146, 4, 11},
    {35, 147, 4, 12},
    {36, 148, 4, 13},
    {33, kAmount, 4, -1},
};

// `names` and `items` run in parallel and both hold `count` entries; the item's index is what the
// menu reports back.
struct Menu {
    int id;
    std::int32_t slot;
    const char* const* names;
    const Destination* items;
    int count;
};
constexpr const char* kAhdsrNames[]
    = {"Volume", "Pan", "Tune", "LFO1 Amt.", "LFO1 Spd.", "LFO2 Amt.", "LFO2 Spd.", "Reso", "Cutoff"};
// For targets 11 and 13 the second number is the slot of the LFO being modulated: {13, 3} is the
// speed of LFO2. The order must match the item numbers returned by destinationItem().
constexpr Destination kAhdsrItems[]
    = {{1, -1}, {2, -1}, {3, -1}, {11, 2}, {13, 2}, {11, 3}, {13, 3}, {5, 2}, {kCutoff, 2}};
constexpr const char* kLfo1Names[] = {"Volume", "Pan", "Tune"};
constexpr Destination kLfo1Items[] = {{1, -1}, {2, -1}, {3, -1}};
constexpr const char* kLfo2Names[] = {"Reso", "Cutoff"};
constexpr Destination kLfo2Items[] = {{5, -1}, {kCutoff, -1}};
constexpr const char* kFollowerNames[] = {"Volume", "Pan", "Tune", "Reso", "Cutoff"};
constexpr Destination kFollowerItems[] = {{1, -1}, {2, -1}, {3, -1}, {5, -1}, {kCutoff, -1}};
constexpr Menu kMenus[] = {
    {3, 0, kAhdsrNames, kAhdsrItems, 9},
    {4, 2, kLfo1Names, kLfo1Items, 3},
    {5, 3, kLfo2Names, kLfo2Items, 2},
    {6, 4, kFollowerNames, kFollowerItems, 5},
};

const Menu* menuOf(int id)
{
    for (const Menu& m : kMenus)
        if (m.id == id)
            return &m;
    return nullptr;
}

/// Waveform switches: (id, slot, waveform).
struct WaveSwitch {
    int id;
    std::int32_t slot, waveform;
};
// Waveforms 2 and 4 have no switch here, so for a module that uses one of them all three of its
// switches show off.
constexpr WaveSwitch kWaveSwitches[]
    = {{15, 2, 0}, {11, 2, 1}, {13, 2, 3}, {16, 3, 0}, {14, 3, 1}, {12, 3, 3}};

// Falls back to the control when there is no message, and to 0 when there is no control either.
float selectorValue(const void* data, vgl::Selector* s)
{
    return data ? static_cast<const vgl::SelectorMessage*>(data)->value : (s ? s->value() : 0.0f);
}

// A missing message counts as "off".
std::uint32_t switchState(const void* data)
{
    return data ? static_cast<const vgl::SwitchMessage*>(data)->switchState : 0;
}

bool among(std::int32_t v, std::initializer_list<std::int32_t> set)
{
    return std::find(set.begin(), set.end(), v) != set.end();
}

} // namespace

// ---------------------------------------------------------------------------

ModulationForm::ModulationForm()
{
    // Each holder takes its parameter's range from the table; where no descriptor is found it
    // stays as init() left it. Parameter 153 occurs twice in kCurveIds so that each LFO has a
    // holder of its own.
    for (std::size_t i = 0; i < m_curves.size(); ++i) {
        ParameterCurve& c = m_curves[i];
        c.init();
        if (const ParameterDescriptor* d = parameterDescriptor(kCurveIds[i]))
            c.setRange(d->kind, d->lo, d->hi, d->kindParameter, 0.0f);
    }
}

vgl::Form* ModulationForm::create()
{
    return new (std::nothrow) ModulationForm;
}

// A null result is how handle() learns that a control is not a knob.
const ModulationForm::Knob* ModulationForm::knobOf(int id)
{
    for (const KnobRow& k : kKnobs)
        if (k.id == id)
            return &k;
    return nullptr;
}

void ModulationForm::loadBackground()
{
    // Has to be asked before the base class runs. The set-up below is meant for the first load
    // only, as a repeat would add the listeners and fill the menus once more.
    const bool first = !isReady();
    vgl::Form::loadBackground();
    if (!first)
        return;
    for (const KnobRow& k : kKnobs)
        if (auto* s = dynamic_cast<vgl::Selector*>(control(k.id))) {
            s->addListener(this);
            // Knob 27 gets no default here: it shows the reverse of what is stored, see
            // editKnob().
            if (k.id != 27 && engine())
                s->setDefaultValue(engine()->automatableParameterValue(k.parameter));
        }
    optionsChanged();
    for (int id : {2, 1, 9, 10, 7, 8, 15, 11, 13, 16, 14, 12})
        if (vgl::Control* c = control(id))
            c->addListener(this);
    for (const Menu& m : kMenus)
        if (auto* b = dynamic_cast<vgl::ButtonMenu*>(control(m.id))) {
            b->menu().clear();
            // The index given to each item comes back in the choice message and selects the row in
            // Menu::items.
            for (int i = 0; i < m.count; ++i)
                b->menu().addItemWithText(m.names[i], nullptr, i);
            b->setSelectedItem(0);
            b->addListener(this);
        }
    m_bound = true;
}

void ModulationForm::optionsChanged()
{
    for (const KnobRow& k : kKnobs)
        if (k.id != 27)
            applyResetMode(dynamic_cast<vgl::Selector*>(control(k.id)));
}

// Tells whether a slot holds the kind of modulator this panel can show: the kind must fit and the
// first routing must go to a target that its menu offers. An LFO1 slot routed to the cutoff (4),
// for example, counts as absent. The DBD slot has no such test. Without a group, or for a slot out
// of range, the answer is no.
bool ModulationForm::isPresent(std::int32_t slot)
{
    Group* g = engine() ? engine()->group(currentInstrument(), editGroup()) : nullptr;
    if (!g || slot < 0 || slot >= kSlots)
        return false;
    const InternalModulatorSlot& m = g->intMods[slot];
    const std::int32_t target = m.routing.entries[0].target;
    switch (slot) {
    case kAhdsr:
        return m.kind == kModEnvelope && m.envelope.type == 0 && among(target, {1, 2, 3, 4, 5, 11, 13});
    case kDbd:
        return true;
    case kLfo1:
        return m.kind == kModLfo && among(target, {1, 2, 3});
    case kLfo2:
        return m.kind == kModLfo && among(target, {4, 5});
    default:
        return m.kind == kModEnvFollow && among(target, {4, 5, 1, 2, 3});
    }
}

// Lifts the bypass of a module being edited, if the user's option asks for it and the module is
// bypassed. The change is made with processing suspended; if that fails the bypass stays, but the
// calling edit still goes on to send its value.
void ModulationForm::autoEnableModule(std::int32_t slot)
{
    const std::int32_t group = editGroup();
    if (!gProgramSettings.autoEnableFX || (readInt(kBypass, group, slot) & 0xFF) == 0 || !engine())
        return;
    ProcessingSuspension bracket(*engine());
    if (!bracket.ok())
        return;
    send(kBypass, ParameterWord::ofInt(0), slot, group, 0);
    notifyMainForm(31);
}

// Sends one knob's value. Knobs with a curve deliver a position from 0 to 1, which the holder
// turns into the parameter's unit; the others deliver the stored value itself. `origin` is the
// knob being moved, left alone by the refresh at the end so that it is not set under the user's
// hand.
void ModulationForm::editKnob(const Knob& k, float v, bool ctrl, vgl::Selector* origin)
{
    const std::int32_t group = editGroup();
    if (k.slot != kDbd && k.slot != kFollower && k.id != 27 && !isPresent(k.slot))
        return;
    if (ctrl)
        openAutomation(k.parameter, 0, false, k.id == 27 ? kVelocitySlot : k.slot);
    if (k.id == 27) {
        // The control position of the -v the knob stores.
        send(kAutomationFeedback, ParameterWord::ofFloat(0.5f - 0.5f * v), kVelocitySlot, group, kIntensity);
        // The sign is turned round: a knob at 0.3 stores -0.3, with 0.35 as its control position.
        // refreshModule() shows the absolute value, 0.3 again.
        send(kIntensity, ParameterWord::ofFloat(-v), kVelocitySlot, group, 0);
        return;
    }
    autoEnableModule(k.slot);
    if (k.curve < 0) {
        // Maps an amount of -1 to 1 onto a position of 0 to 1: -0.5 is reported as 0.25.
        send(kAutomationFeedback, ParameterWord::ofFloat(0.5f + 0.5f * v), k.slot, group, kAmount);
        send(kAmount, ParameterWord::ofFloat(v), k.slot, group, 0);
        if (k.slot == kAhdsr || k.slot == kDbd)
            return;
    } else {
        ParameterCurve& c = m_curves[static_cast<std::size_t>(k.curve)];
        // Both members are set so that the holder is at the new position at once, since
        // unitValue() is read just below.
        c.control = c.targetControl = std::clamp(v, 0.0f, 1.0f);
        send(kAutomationFeedback, ParameterWord::ofFloat(c.control), k.slot, group, k.parameter);
        send(k.parameter, ParameterWord::ofFloat(c.unitValue()), k.slot, group, 0);
    }
    refreshModule(k.slot, origin);
}

// Finds the menu item for a stored target, the reverse of the item tables, and must be changed
// together with them. The AHDSR menu gives -1 for a target it does not offer, while the other
// menus fall back to an item: Volume for LFO1 and the follower, Cutoff for LFO2. Only targets 11
// and 13 look at the parameter: 13 with 3 gives item 6, "LFO2 Spd.".
int ModulationForm::destinationItem(int menuId, std::int32_t target, std::int32_t parameter)
{
    switch (menuId) {
    case 3:
        switch (target) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 3:
            return 2;
        case 4:
            return 8;
        case 5:
            return 7;
        case 11:
            return parameter == 2 ? 3 : parameter == 3 ? 5 : -1;
        case 13:
            return parameter == 2 ? 4 : parameter == 3 ? 6 : -1;
        default:
            return -1;
        }
    case 4:
        return target == 2 ? 1 : target == 3 ? 2 : 0;
    case 5:
        return target == 5 ? 0 : 1;
    case 6:
        return target == 2 ? 1 : target == 3 ? 2 : target == 4 ? 4 : target == 5 ? 3 : 0;
    default:
        return -1;
    }
}

// An unknown menu or item gives target 0, which none of the tables contains.
Destination ModulationForm::destinationOf(int menuId, int item)
{
    const Menu* m = menuOf(menuId);
    if (!m || item < 0 || item >= m->count)
        return {0, -1};
    return m->items[item];
}

// Routes a module to the chosen destination. If that is the cutoff, the other modules that drive
// it are bypassed first, and only then is this one enabled and given its target. With LFO2 set to
// Cutoff while the AHDSR menu shows Cutoff and the envelope is on, slot 0 gets bypass 1.
void ModulationForm::chooseDestination(int menuId, int item)
{
    const Menu* m = menuOf(menuId);
    if (!m || !isPresent(m->slot) || item < 0 || item >= m->count)
        return;
    const std::int32_t group = editGroup();
    const Destination d = m->items[item];
    if (d.target == kCutoff && menuId != 4)
        // Only one of the AHDSR envelope, LFO2 and the follower moves the cutoff.
        for (int other : {3, 5, 6}) {
            const Menu* o = menuOf(other);
            auto* b = dynamic_cast<vgl::ButtonMenu*>(control(other));
            // switchState() serves as the item index here, so it must be checked against the
            // table's count before it is used.
            if (other == menuId || !b || b->switchState() >= static_cast<std::uint32_t>(o->count))
                continue;
            if (o->items[b->switchState()].target == kCutoff
                && (readInt(kBypass, group, o->slot) & 0xFF) == 0)
                send(kBypass, ParameterWord::ofInt(1), o->slot, group, 0);
        }
    autoEnableModule(m->slot);
    send(kTarget, ParameterWord::ofInt(d.target), m->slot, group, 0);
    // Sent only for the AHDSR menu; Volume, Pan and Tune carry -1 and leave the stored parameter
    // as it was.
    if (menuId == 3 && d.parameter >= 0)
        send(kTargetParameter, ParameterWord::ofInt(d.parameter), m->slot, group, 0);
    // The modules behind the other menus may just have bypassed one another, which concerns more
    // than this module's controls, so the main form is told instead.
    if (menuId == 4)
        refreshModule(kLfo1, nullptr);
    else
        notifyMainForm(256);
}

// Sorts a value change by the tables: knobs first, then menus, then the switches. The return value
// is false on every path, including those where the edit was carried out.
bool ModulationForm::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || currentInstrument() < 0 || !engine())
        return false;
    const std::int32_t group = editGroup();
    if (const Knob* k = knobOf(controlId)) {
        auto* s = dynamic_cast<vgl::Selector*>(control(controlId));
        editKnob(*k, selectorValue(data, s), isCtrlRelease(data), s);
        return false;
    }
    if (menuOf(controlId)) {
        const auto* choice = static_cast<const vgl::ButtonMenuChoice*>(data);
        if (choice && choice->choice)
            chooseDestination(controlId, choice->choice->index);
        return false;
    }
    const std::uint32_t state = switchState(data);
    switch (controlId) {
    case 1: // DBD retrigger: the DBD envelope is always there
    case 2:
    case 9:
    case 10: {
        const std::int32_t slot = controlId == 1 ? kDbd
            : controlId == 2                     ? kAhdsr
            : controlId == 9                     ? kLfo1
                                                 : kLfo2;
        if (slot != kDbd && !isPresent(slot))
            return false;
        autoEnableModule(slot);
        send(kRetrigger, ParameterWord::ofInt(state == 1 ? 1 : 0), slot, group, 0);
        return false;
    }
    case 7:
    case 8: {
        const std::int32_t slot = controlId == 7 ? kLfo1 : kLfo2;
        autoEnableModule(slot);
        // Off is stored as -1, not 0; refreshModule() accordingly shows on only for values above
        // 0.
        send(kSync, ParameterWord::ofInt(state != 0 ? 1 : -1), slot, group, 0);
        refreshModule(slot, nullptr);
        return false;
    }
    default:
        break;
    }
    for (const WaveSwitch& w : kWaveSwitches)
        if (w.id == controlId) {
            if (!isPresent(w.slot))
                return false;
            // The auto-enable inside nests in this bracket.
            ProcessingSuspension bracket(*engine());
            if (!bracket.ok())
                return false;
            // Bypass and waveform change under the same suspension, so processing does not run
            // between the two.
            autoEnableModule(w.slot);
            send(kWaveform, ParameterWord::ofInt(w.waveform), w.slot, group, 0);
            refreshModule(w.slot, nullptr);
            return false;
        }
    return false;
}

// Copies one module's stored values to its controls. An absent module is left as it looks, since
// its parameters would not fit this panel. `origin`, if given, is the control that caused the
// refresh and is skipped.
void ModulationForm::refreshModule(std::int32_t slot, vgl::Control* origin)
{
    if (currentInstrument() < 0 || !isPresent(slot))
        return;
    const std::int32_t group = editGroup();
    // Retrigger switch for each slot, in slot order; the follower has none.
    const int retrigger[kSlots] = {2, 1, 9, 10, -1};
    if (retrigger[slot] >= 0)
        if (auto* s = dynamic_cast<vgl::Switch*>(control(retrigger[slot])); s && s != origin)
            s->setSwitchState((readInt(kRetrigger, group, slot) & 0xFF) != 0 ? 1u : 0u);
    for (const KnobRow& k : kKnobs) {
        if (k.slot != slot || k.id == 27)
            continue;
        auto* s = dynamic_cast<vgl::Selector*>(control(k.id));
        if (!s || s == origin)
            continue;
        const float stored = readFloat(k.parameter, group, slot);
        if (k.curve < 0) {
            s->setValue(stored);
        } else {
            ParameterCurve& c = m_curves[static_cast<std::size_t>(k.curve)];
            // The stored value is in the parameter's unit, so the holder is used backwards here to
            // get the knob's position.
            c.setFromValue(stored, false);
            s->setValue(c.control);
        }
    }
    // The velocity knob lives in the external slot and is not reached by the loop above; it is
    // refreshed along with the AHDSR envelope. The absolute value undoes the sign that editKnob()
    // stores.
    if (slot == kAhdsr)
        if (auto* vel = dynamic_cast<vgl::Selector*>(control(27)); vel && vel != origin)
            vel->setValue(std::fabs(readFloat(kIntensity, group, kVelocitySlot)));
    for (const Menu& m : kMenus)
        if (m.slot == slot)
            if (auto* b = dynamic_cast<vgl::ButtonMenu*>(control(m.id)); b && b != origin) {
                // A target the menu cannot show gives -1 and leaves the last selection in place.
                const int item = destinationItem(
                    m.id, readInt(kTarget, group, slot), readInt(kTargetParameter, group, slot));
                if (item >= 0 && item < m.count)
                    b->setSelectedItem(item);
            }
    if (slot == kLfo1 || slot == kLfo2) {
        // The three switches behave like radio buttons: setting each from the stored waveform also
        // turns off the one chosen before.
        const std::int32_t waveform = readInt(kWaveform, group, slot);
        for (const WaveSwitch& w : kWaveSwitches)
            if (w.slot == slot)
                if (auto* s = dynamic_cast<vgl::Switch*>(control(w.id)); s && s != origin)
                    s->setSwitchState(waveform == w.waveform ? 1u : 0u);
        if (auto* sync = dynamic_cast<vgl::Switch*>(control(slot == kLfo1 ? 7 : 8)); sync && sync != origin)
            sync->setSwitchState(readInt(kSync, group, slot) > 0 ? 1u : 0u);
    }
    markAllDirty();
}

void ModulationForm::refresh()
{
    if (!isActive())
        return;
    for (std::int32_t slot = 0; slot < kSlots; ++slot)
        refreshModule(slot, nullptr);
    resetModules();
}

// Looks up the controller link of each knob. The links are stored densely in row order without
// knob 27, so knob 28, the eighth row, has link 6. doEvent() must walk the table with the same
// skip or the values would reach the wrong knobs. With no instrument all links are null.
void ModulationForm::resetModules()
{
    m_links.fill(nullptr);
    if (currentInstrument() < 0)
        return;
    std::size_t i = 0;
    for (const KnobRow& k : kKnobs) {
        if (k.id == 27)
            continue;
        m_links[i++] = findMidiAutomation(k.parameter, false, k.slot);
    }
}

// Called by the switch form after a module went on or off; the links are looked up again before
// the controls are filled.
void ModulationForm::refreshModuleAfterSwitch(std::int32_t slot)
{
    resetModules();
    refreshModule(slot, nullptr);
}

// Timer events bring linked controller values to the knobs. The modules touched are only noted in
// the loop and refreshed afterwards, so that several moving knobs of one module cost a single
// refresh.
bool ModulationForm::doEvent(int code, void* data)
{
    if (code == uia::EvTimer && !isBusy() && isActive() && currentInstrument() >= 0) {
        bool moved[kSlots] = {};
        std::size_t i = 0;
        for (const KnobRow& k : kKnobs) {
            if (k.id == 27)
                continue;
            // The index advances in the argument itself, so it also moves on when the control does
            // not exist.
            if (applyControlValue(m_links[i++], dynamic_cast<vgl::Selector*>(control(k.id)), 1.0f, 0.0f))
                moved[k.slot] = true;
        }
        for (std::int32_t slot = 0; slot < kSlots; ++slot)
            if (moved[slot])
                refreshModule(slot, nullptr);
    }
    return vgl::Form::doEvent(code, data);
}

// ---------------------------------------------------------------------------
// LFO pictures

void addLfoShape(
    std::int32_t waveform, float* buffer, int n, float a, float t, float c, std::minstd_rand& random)
{
    // The shape is added to the buffer, so the caller has to clear it first. In all the waveforms
    // `c` counts half periods across the n samples: 2 gives one full wave, 4 gives two.
    if (!buffer || n <= 0 || !std::isfinite(c))
        return;
    const float step = c / static_cast<float>(n);
    switch (waveform) {
    case 0:
        for (int i = 0; i < n; ++i)
            buffer[i] += -a * std::sin(3.14159265358979f * c * static_cast<float>(i) / static_cast<float>(n));
        break;
    case 1: {
        // p covers one period from 0 to 1 and advances by c / (2n): the output is -a until p
        // passes t, then +a. With t = 0.5 both parts are about equally long.
        float p = 0.0f;
        for (int i = 0; i < n; ++i) {
            buffer[i] += p > t ? a : -a;
            p += 0.5f * step;
            if (p >= 1.0f)
                p = 0.0f;
        }
        break;
    }
    case 2: {
        // A rise from -1 to 1 takes n / c samples. At either end the value is cut to the limit and
        // the direction turns.
        float v = -1.0f, d = 2.0f * step;
        for (int i = 0; i < n; ++i) {
            buffer[i] += v * a;
            v += d;
            if (v > 1.0f)
                v = 1.0f, d = -d;
            else if (v < -1.0f)
                v = -1.0f, d = -d;
        }
        break;
    }
    case 3: {
        // The same range at half the triangle's step, with a jump back to -1 instead of a turn, so
        // a period is again 2n / c samples.
        float v = -1.0f;
        for (int i = 0; i < n; ++i) {
            buffer[i] += v * a;
            v += step;
            if (v > 1.0f)
                v = -1.0f;
            else if (v < -1.0f)
                v = 1.0f;
        }
        break;
    }
    case 4: {
        // A new value every k samples, k at least 1 (a fast rate must not
        // divide by zero or stall).
        const double periods
            = c > 0.0f ? static_cast<double>(n) / static_cast<double>(c) : static_cast<double>(n);
        // With n = 100, c = 4 holds each value for 25 samples, c = 250 for 1. The upper limit is
        // applied before the cast, so a tiny c cannot exceed the range of int.
        const int k = std::max(1, static_cast<int>(std::min(periods, static_cast<double>(n))));
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        float v = uniform(random);
        for (int i = 0; i < n; ++i) {
            if (i % k == 0)
                v = uniform(random);
            buffer[i] += v * a;
        }
        break;
    }
    default:
        break;
    }
}

// Draws an LFO from the group's stored waveform and speed rather than from the knobs. A speed
// position of 0 shows about half a wave, a position of 1 about six and a half. The random waveform
// goes on from m_random's last state, so its picture can differ from one paint to the next.
void ModulationForm::paintLfo(
    uia::Picture& picture, const Region& region, std::int32_t slot, const uia::Rect& area)
{
    const RegionRect r{area.left, area.top, area.right, area.bottom};
    if (area.width() <= 0 || region.testRect(r) == RegionTestOutside || !isPresent(slot))
        return;
    Group* g = engine() ? engine()->group(currentInstrument(), editGroup()) : nullptr;
    if (!g)
        return;
    // addLfoShape() adds to what is there; without this the previous picture would show through.
    m_lfo.fill(0.0f);
    const InternalModulatorSlot& m = g->intMods[slot];
    addLfoShape(
        m.waveform, m_lfo.data(), kLfoColumns, 1.0f, 0.5f, 12.0f * m.frequencyPosition + 0.98186f, m_random);
    constexpr std::uint32_t kBar = 0xFF4381BC, kEdge = 0xFF98D4EB;
    const int h = area.height(), mid = area.bottom - h / 2;
    for (int i = 0; i < kLfoColumns && area.left + i < area.right; ++i) {
        const float sample = m_lfo[static_cast<std::size_t>(i)];
        int v = std::isfinite(sample) ? static_cast<int>(static_cast<float>(h) * sample * 0.5f) : 0;
        const int x = area.left + i;
        if (v > 0) {
            v = std::min(v, h / 2);
            picture.drawVLine(x, mid - v, v, kBar);
        } else if (v < 0) {
            // One pixel less than upwards: with a height of 40 the middle lies 20 above the
            // bottom, and -19 puts the edge pixel on the last row inside the area.
            v = std::max(v, 1 - h / 2);
            picture.drawVLine(x, mid, -v, kBar);
        }
        picture.drawVLine(x, mid - v, 1, kEdge);
    }
}

namespace {

/// An envelope of the engine's own class for one paint: built in zeroed
/// memory on the stack, destroyed (its memory block released) at the end.
template <class Envelope> class PictureEnvelope {
public:
    // The members' initialisers run before this body, so the storage is already zeroed when the
    // envelope is built in it.
    PictureEnvelope() noexcept { m_envelope = new (m_place) Envelope; }
    ~PictureEnvelope() { m_envelope->~Envelope(); }
    // A copy would keep a pointer into the first object's storage, and the envelope would be
    // destroyed twice.
    PictureEnvelope(const PictureEnvelope&) = delete;
    PictureEnvelope& operator=(const PictureEnvelope&) = delete;
    Envelope* operator->() { return m_envelope; }

private:
    // Plain bytes have no alignment of their own, hence the alignas for the envelope built in
    // them.
    alignas(Envelope) unsigned char m_place[sizeof(Envelope)] = {};
    Envelope* m_envelope = nullptr;
};

constexpr std::uint32_t kPictureBar = 0xFF4381BC, kPictureEdge = 0xFF98D4EB;

} // namespace

// Gives 0 for a knob that is missing or holds no finite number, so the envelope pictures can use
// the result unchecked as a factor.
float ModulationForm::knobPosition(int id)
{
    const auto* knob = dynamic_cast<const vgl::Selector*>(control(id));
    const float v = knob ? knob->value() : 0.0f;
    return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
}

// Runs a real envelope with the knobs' settings and draws one step for each column, so the picture
// follows the knobs directly. It has no test for bypass or for an absent module.
void ModulationForm::paintAhdsr(uia::Picture& picture, const Region& region, const uia::Rect& area)
{
    const RegionRect r{area.left, area.top, area.right, area.bottom};
    if (region.testRect(r) == RegionTestOutside)
        return;
    // CRV, ATT, HLD, DEC, SUS, REL: the curve goes through the panel's own
    // value holder of parameter 122; the times are scaled so that a full
    // attack spans about 37 columns.
    ParameterCurve& curve = m_curves[5];
    // This holder is shared with knob 21. Setting it to that knob's own position keeps the two in
    // agreement.
    curve.control = curve.targetControl = knobPosition(21);
    PictureEnvelope<EnvelopeAhdsr> env;
    env->setSampleRate(kAhdsrPictureRate);
    env->setRenderStep(1);
    env->setIntensity(1.0f, false);
    env->setSustain(knobPosition(25));
    env->setAttackCurve(curve.unitValue());
    env->setAttackTime(knobPosition(22) * 2.125f);
    env->setHoldTime(knobPosition(23) * 2.125f);
    env->setDecayTime(knobPosition(24) * 2.125f);
    env->setReleaseTime(knobPosition(26) * 4.0f);
    env->trigger();
    const int height = area.height();
    for (int i = 0; i < 173 && area.left + i < area.right; ++i) {
        // The step is taken before the release below, so the release column itself still shows the
        // held level. The factor 0.95 leaves some room at the top for a full level.
        const float y = env->step() * 0.95f;
        if (i == kAhdsrReleaseColumn)
            env->release(0);
        const float scaled = std::isfinite(y) ? static_cast<float>(height) * y : 0.0f;
        const int b = std::clamp(static_cast<int>(scaled), 0, height);
        if (b == 0)
            continue;
        picture.drawVLine(area.left + i, area.bottom - b, b, kPictureBar);
        picture.drawVLine(area.left + i, area.bottom - b, 1, kPictureEdge);
    }
}

// Unlike the other pictures this one is handed to a scope control as data. The decay times come
// from the knobs, the break level from the engine; a level that is not finite is treated like the
// bypassed case, -1.
void ModulationForm::paintDbd()
{
    auto* scope = dynamic_cast<vgl::Scope*>(control(77));
    if (!scope || isBusy())
        return;
    const std::int32_t group = editGroup();
    const int w = std::min(scope->bounds().width(), static_cast<int>(m_dbd.size()));
    const int h = scope->bounds().height();
    // A bypassed module draws its curve without a break.
    const bool bypassed = (readInt(kBypass, group, kDbd) & 0xFF) != 0;
    const float level = bypassed ? -1.0f : readFloat(131, group, kDbd);
    PictureEnvelope<EnvelopeDbd> env;
    env->setSampleRate(kDbdPictureRate);
    env->setRenderStep(1);
    env->setIntensity(0.95f, false);
    env->setBreak(std::isfinite(level) ? std::clamp(level, -1.0f, 1.0f) : -1.0f, false);
    env->setDecay1Time(knobPosition(17) * 5.0f);
    env->setDecay2Time(knobPosition(19) * 5.0f);
    env->trigger();
    for (int i = 0; i < w; ++i) {
        const float factor = env->step();
        // The envelope gives a pitch factor, drawn in octaves around the middle: with a height of
        // 60, 1 lands on 30, 2 on 60 and 0.5 on 0. A factor without a logarithm is drawn as no
        // shift.
        const double octaves
            = factor > 0.0f && std::isfinite(factor) ? std::log2(static_cast<double>(factor)) : 0.0;
        m_dbd[static_cast<std::size_t>(i)]
            = static_cast<std::int32_t>(std::lround((0.5 + 0.5 * octaves) * h));
    }
    // Only new data: the scope redraws itself when it changes.
    const std::vector<std::int32_t>& shown = scope->data();
    // The size must be tested before std::equal, which reads w entries from the scope's data.
    if (!scope->hasData() || shown.size() < static_cast<std::size_t>(w)
        || !std::equal(m_dbd.begin(), m_dbd.begin() + w, shown.begin())) {
        scope->setColour(kPictureBar);
        scope->setSecondColour(kPictureEdge);
        scope->setMode(vgl::Scope::BarsAndLine);
        scope->setData(m_dbd.data());
    }
}

// The base class paints first so that the pictures lie on top. Controls 74 to 76 only supply the
// rectangles for the AHDSR envelope and the LFOs.
bool ModulationForm::paint(uia::Picture& picture, const Region& region)
{
    const bool result = vgl::Form::paint(picture, region);
    if (currentInstrument() < 0)
        return result;
    if (vgl::Control* ahdsr = control(74))
        paintAhdsr(picture, region, ahdsr->bounds());
    paintDbd();
    if (vgl::Control* lfo1 = control(75))
        paintLfo(picture, region, kLfo1, lfo1->bounds());
    if (vgl::Control* lfo2 = control(76))
        paintLfo(picture, region, kLfo2, lfo2->bounds());
    return result;
}

// ---------------------------------------------------------------------------

namespace {

// Links a switch of this form to a module slot. The ids belong to this form alone: 7 is the AHDSR
// switch here but the LFO1 sync switch in ModulationForm.
struct ModuleSwitch {
    int id;
    std::int32_t slot;
};
constexpr ModuleSwitch kModuleSwitches[] = {{7, 0}, {2, 1}, {8, 2}, {9, 3}, {10, 4}};

} // namespace

vgl::Form* ModSwitchForm::create()
{
    return new (std::nothrow) ModSwitchForm;
}

void ModSwitchForm::loadBackground()
{
    // As in ModulationForm, asked before the base call so that listeners are added on the first
    // load only.
    const bool first = !isReady();
    vgl::Form::loadBackground();
    if (!first)
        return;
    for (int id : {11, 7, 2, 8, 9, 10})
        if (vgl::Control* c = control(id))
            c->addListener(this);
    m_bound = true;
}

// The switches show the opposite of the stored value: bypass 0 lights the switch. Only the low
// byte is looked at.
void ModSwitchForm::setSwitchesFromBypass(vgl::Control* origin)
{
    if (currentInstrument() < 0)
        return;
    const std::int32_t group = editGroup();
    for (const ModuleSwitch& m : kModuleSwitches)
        if (auto* s = dynamic_cast<vgl::Switch*>(control(m.id)); s && s != origin)
            s->setSwitchState((readInt(kBypass, group, m.slot) & 0xFF) == 0 ? 1u : 0u);
}

void ModSwitchForm::update()
{
    setSwitchesFromBypass(nullptr);
    // Switch 11 is on while the modulation panel is hidden, the same sense in which handle() reads
    // it.
    if (MainForm* m = mainForm())
        if (auto* collapse = dynamic_cast<vgl::Switch*>(control(11)))
            collapse->setSwitchState(m->modulationShown() ? 0u : 1u);
}

// Called just before `slot` is switched on. If it is routed to the cutoff, the other modules among
// AHDSR, LFO2 and follower that are active on the cutoff get bypassed. Enabling LFO2 while the
// follower drives the cutoff, for example, switches the follower off. Here the stored targets
// decide, whereas chooseDestination() goes by the menus.
void ModSwitchForm::cutoffRule(std::int32_t slot)
{
    const std::int32_t group = editGroup();
    if (readInt(kTarget, group, slot) != kCutoff)
        return;
    for (std::int32_t other : {0, 3, 4})
        if (other != slot && readInt(kTarget, group, other) == kCutoff
            && (readInt(kBypass, group, other) & 0xFF) == 0)
            send(kBypass, ParameterWord::ofInt(1), other, group, 0);
}

// Does nothing when the main form has no modulation panel at that place.
void ModSwitchForm::refreshModulation(std::int32_t slot)
{
    if (MainForm* m = mainForm())
        if (auto* panel = dynamic_cast<ModulationForm*>(m->subForm(MainForm::kModulation)))
            panel->refreshModuleAfterSwitch(slot);
}

// Switches a module on or off through its bypass, or collapses the panel. The engine is written
// only if the switch and the stored bypass disagree, so a repeated message changes nothing there.
bool ModSwitchForm::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged)
        return false;
    const bool on = switchState(data) != 0;
    // Comes before the tests for instrument and group, so the panel can be collapsed and expanded
    // without either.
    if (controlId == 11) {
        if (MainForm* m = mainForm())
            m->showModulation(!on);
        return false;
    }
    if (currentInstrument() < 0 || currentGroup() < 0 || !engine())
        return false;
    const ModuleSwitch* sw = nullptr;
    for (const ModuleSwitch& m : kModuleSwitches)
        if (m.id == controlId)
            sw = &m;
    if (!sw)
        return false;
    const std::int32_t group = editGroup();
    const bool bypassed = (readInt(kBypass, group, sw->slot) & 0xFF) != 0;
    {
        // The AHDSR envelope always, the DBD envelope when it comes on.
        const bool bracketed = sw->slot == 0 || (sw->slot == 1 && on && bypassed);
        // The optional lets the suspension depend on a condition and still last to the end of the
        // block. It is over before the main form is notified below.
        std::optional<ProcessingSuspension> bracket;
        if (bracketed) {
            bracket.emplace(*engine());
            if (!bracket->ok())
                return false;
        }
        // cutoffRule() runs before the bypass is lifted, so two modules are not left active on the
        // cutoff in between.
        if (on && bypassed) {
            if (sw->slot == 0 || sw->slot == 3 || sw->slot == 4)
                cutoffRule(sw->slot);
            send(kBypass, ParameterWord::ofInt(0), sw->slot, group, 0);
        } else if (!on && !bypassed) {
            send(kBypass, ParameterWord::ofInt(1), sw->slot, group, 0);
        }
        refreshModulation(sw->slot);
    }
    // These three can bypass one another through cutoffRule(), so more than the clicked module may
    // have changed.
    if (sw->slot == 0 || sw->slot == 3 || sw->slot == 4)
        notifyMainForm(256);
    return false;
}

void registerModulationPanels()
{
    vgl::registerFormClass("ModulationForm", &ModulationForm::create);
    vgl::registerFormClass("ModSwitchForm", &ModSwitchForm::create);
}

} // namespace zorvik
