/*
 * Binds the controls of the source panel and keeps them in step with the edited zone, its group
 * and its instrument in the engine. Changes come in through handle() and doEvent(), go to the
 * engine as parameters or direct calls, and come back to the display through update(),
 * refreshValues() and syncSampleEditor(). The target of an edit is worked out afresh by slot(),
 * editedZone() and group(), from the main form's selection if there is one and otherwise from
 * m_slot. bindControls() has to run first, because update() and tick() do nothing until it has set
 * m_bound. The timer calls tick() for meters, play cursor, automation and a tempo changed
 * elsewhere.
 */
#include "application/panels/source/SourceForm.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/FileDialogs.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Parameters/ParameterCurveTable.h"
#include "Engine/Patch/PatchConverter.h"
#include "Engine/Patch/PatchWriter.h"
#include "Engine/Samples/SampleData.h"
#include "application/forms/Dialogs.h"
#include "application/forms/MainForm.h"
#include "application/panels/source/ModeForms.h"
#include "application/panels/source/SampleEditor.h"
#include "gp/Assert.h"
#include "uia/DragDrop.h"
#include "uia/Events.h"
#include "vgl/ButtonMenu.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/Selector.h"
#include "vgl/SubForm.h"
#include "vgl/Switch.h"
#include "vgl/TextEdit.h"
#include "vgl/ValueEdit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace zorvik {

namespace {

constexpr const char* kFormFile = "ZorvikUI/SourceForm";
// Event code on which doEvent() runs tick().
constexpr int kTimerEvent = 2;

// Reads a parameter raw and takes its word as a float, so it suits parameters stored as floats.
// Group -1 is what the instrument-wide volume is read with. Callers put the result through a
// ParameterCurve to get a knob position.
float readFloat(SamplerEngine& e, std::int32_t slot, std::int32_t id, std::int32_t group)
{
    return e.getParameter(slot, id, kReadRaw, -1, group, 0).word.asFloat();
}

/// The modifier keys of the pointer event that carried a change (0 for none).
std::uint32_t modifiersOf(void* data)
{
    const auto* source = static_cast<const vgl::SourceEvent*>(data);
    // The payload is a MouseEvent only under this event code, so the code has to be tested before
    // the cast that follows. A change that came from anything but a mouse button counts as having
    // no modifiers.
    if (!source || !source->data || source->code != uia::EvMouseButton)
        return 0;
    return static_cast<const uia::MouseEvent*>(source->data)->modifiers;
}

void setVisibleActive(vgl::Control* c, bool on)
{
    if (!c)
        return;
    c->setVisible(on);
    c->setEnabled(on);
}

} // namespace

void SourceForm::registerClass()
{
    // The editor and the mode host are registered along with the form, since bindControls()
    // expects controls of these two classes on it.
    vgl::registerFormClass(kClassName, &SourceForm::create);
    SampleEditor::registerClass();
    SourceSub::registerClass();
}

SourceForm::SourceForm()
{
    // Volume, speed and tune take their ranges from the descriptors of the parameters they write.
    // The tempo is set through setSongTempo() and not through a parameter, so its curve gets an
    // explicit range of 0 to 320, the same top that beatThreshold() uses.
    m_curveVolume.setFromDescriptor(116);
    m_curveSpeed.setFromDescriptor(32);
    m_curveTempo.setRange(ParameterCurve::kLinear, 0.0f, 320.0f, 1.0f, 120.0f);
    m_curveTune.setFromDescriptor(118);
}

SourceForm::~SourceForm() = default;

// --- Binding ----------------------------------------------------------------------

void SourceForm::loadBackground()
{
    AppForm::loadBackground();
    // Any other resource id binds nothing, and the m_bound tests in update(), tick() and
    // showMemory() then keep the control pointers from being used.
    if (resourceId() == kFormId)
        bindControls();
}

void SourceForm::bindControls()
{
// The static_cast relies on the control being of the class whose name is passed next to the id, so
// Type and cls have to name the same class in each binding.
#define ZV_BIND(var, Type, id, cls) var = static_cast<Type*>(typedControl(id, cls, kFormFile, __LINE__))
    ZV_BIND(m_modeHost, SourceSub, 5, SourceSub::kClassName);
    ZV_BIND(m_global, vgl::Switch, 9, "Switch");
    ZV_BIND(m_memory, vgl::Label, 13, "Label");
    ZV_BIND(m_sampler, vgl::Switch, 15, "Switch");
    ZV_BIND(m_slicing, vgl::Switch, 18, "Switch");
    ZV_BIND(m_stretch, vgl::Switch, 19, "Switch");
    ZV_BIND(m_editMenu, vgl::ButtonMenu, 21, "ButtonMenu");
    ZV_BIND(m_name, vgl::TextEdit, 22, "TextEdit");
    ZV_BIND(m_groupMenu, vgl::ButtonMenu, 25, "ButtonMenu");
    ZV_BIND(m_tempoDialog, vgl::Switch, 26, "Switch");
    ZV_BIND(m_mapped, vgl::Switch, 27, "Switch");
    ZV_BIND(m_barLength, vgl::Switch, 28, "Switch");
    ZV_BIND(m_transport, vgl::Switch, 29, "Switch");
    ZV_BIND(m_sync, vgl::Switch, 30, "Switch");
    ZV_BIND(m_play, vgl::Switch, 31, "Switch");
    ZV_BIND(m_beat, vgl::LevelMonitor, 32, "LevelMonitor");
    ZV_BIND(m_browser, vgl::Switch, 33, "Switch");
    ZV_BIND(m_knob, vgl::Selector, 34, "Selector");
    ZV_BIND(m_options, vgl::Switch, 45, "Switch");
    ZV_BIND(m_volume, vgl::Selector, 50, "Selector");
    ZV_BIND(m_meterLeft, vgl::LevelMonitor, 54, "LevelMonitor");
    ZV_BIND(m_meterRight, vgl::LevelMonitor, 55, "LevelMonitor");
    ZV_BIND(m_tempoKnob, vgl::Selector, 58, "Selector");
    ZV_BIND(m_channelMenu, vgl::ButtonMenu, 65, "ButtonMenu");
    ZV_BIND(m_knobValue, vgl::ValueEdit, 66, "ValueEdit");
    ZV_BIND(m_activityLed, vgl::Switch, 70, "Switch");
    ZV_BIND(m_zoneTempo, vgl::ValueEdit, 72, "ValueEdit");
    ZV_BIND(m_voices, vgl::ValueEdit, 77, "ValueEdit");
    ZV_BIND(m_tempo, vgl::ValueEdit, 81, "ValueEdit");
    ZV_BIND(m_instrumentMenu, vgl::ButtonMenu, 82, "ButtonMenu");
#undef ZV_BIND
    // The editor is looked up with dynamic_cast and may be null, which is why its uses are guarded
    // by a test. The controls bound above are dereferenced without one in most places, so they
    // have to exist on the form.
    m_editor = dynamic_cast<SampleEditor*>(control(12));

    const std::uint32_t reset = gProgramSettings.enableDefaultClick ? 4 : 1;
    for (vgl::Selector* s : {m_volume, m_tempoKnob, m_knob})
        s->setResetMode(reset);
    m_volume->setDefaultValue(engine() ? engine()->automatableParameterValue(116) : 0.5f);
    m_tempoKnob->setDefaultValue(0.5f);
    m_knob->setDefaultValue(0.5f);

    for (vgl::Control* c : std::initializer_list<vgl::Control*>{m_global, m_memory, m_sampler, m_slicing,
             m_stretch, m_editMenu, m_name, m_groupMenu, m_tempoDialog, m_mapped, m_barLength, m_transport,
             m_sync, m_play, m_knob, m_options, m_volume, m_tempoKnob, m_channelMenu, m_knobValue,
             m_activityLed, m_zoneTempo, m_voices, m_tempo, m_instrumentMenu})
        c->addListener(this);
    if (m_editor)
        m_editor->addListener(this);
    // The two logos are optional and have no member: they are found by id here, and handle()
    // answers both ids in the same way.
    for (int id : {23, 24})
        if (vgl::Control* logo = control(id))
            logo->addListener(this);

    // These three depend on the source mode, which is not known before the first update(), so they
    // start hidden and disabled.
    for (vgl::Switch* s : {m_sync, m_global, m_mapped})
        setVisibleActive(s, false);
    m_knobValue->setMinimum(0.0f);
    m_transport->setSwitchState(1);
    m_voices->setVisible(false);
    updateModeSwitches();

    if (m_editor) {
        m_editor->setFontIds(6, 7);
        m_editor->setEngine(engine());
        m_editor->setSlot(m_slot);
    }
    // Passing false lets the editor keep its view unless another zone is shown; update() later
    // passes true and forces a fit.
    attachSampleEditor(false);
    m_editMenu->setSelectedItem(m_editMode);
    m_tempo->setValue(120.0f);
    m_curveTempo.setFromValue(120.0f, true);
    m_tempoKnob->setValue(m_curveTempo.control);
    // Set last on purpose: update(), tick() and showMemory() return while it is false, so none of
    // them can run on half-bound controls.
    m_bound = true;
}

void SourceForm::attachMainForm(MainForm* form)
{
    buildInstrumentMenu();
    if (m_editor)
        m_editor->setMainForm(form);
}

// Fills the instrument menu with two fixed commands, a separator and then the patches found in the
// "Instruments" folder of the content folder. If the content folder is empty or the path cannot be
// appended, the fixed part remains alone.
void SourceForm::buildInstrumentMenu()
{
    if (!m_instrumentMenu)
        return;
    vgl::PopupMenu& menu = m_instrumentMenu->menu();
    menu.clear();
    menu.addItemWithText("Delete Instrument", nullptr, kDeleteInstrumentId);
    menu.addItemWithText("save instrument", nullptr, kSaveInstrumentId);
    menu.addSeparator();
    // Kept as a member because loadInstrumentFile() later asks it for the path behind a chosen
    // item id. Builder and menu are renewed together, so ids from an earlier fill do not mix with
    // the new ones.
    m_patchMenu = std::make_unique<PatchMenuBuilder>(false);
    LocationPath folder = ProgramSettings::contentFolder();
    if (!folder.isEmpty() && folder.append(LocationPath(String("Instruments"), true)))
        m_patchMenu->fill(folder, menu);
}

// Turns a menu id back into a path through the builder that made the menu, loads it into slot s
// and selects that slot. An id without a path ends here with nothing changed.
void SourceForm::loadInstrumentFile(std::int32_t s, std::int32_t itemId)
{
    SamplerEngine* e = engine();
    MainForm* m = mainForm();
    const LocationPath* path = m_patchMenu ? m_patchMenu->location(itemId) : nullptr;
    if (!e || !m || !path)
        return;
    // While the main form is busy, doEvent() skips tick(), so the timer does not read meters or
    // zones of a slot that is being loaded.
    m->setBusy(true);
    const std::int32_t result = e->loadFile(s, *path);
    m->setBusy(false);
    if (gpTraceEnabled()) {
        std::string native;
        path->toNativePath(native);
        gpDebugPrint("instrument menu loads %s into slot %d: %d\n", native.c_str(), static_cast<int>(s),
            static_cast<int>(result));
    }
    // A file that failed leaves the slot, and its channel, as they were.
    if (result == 0)
        if (Instrument* ins = e->instrument(s))
            ins->midiChannel.store(static_cast<std::int8_t>(s + 1));
    // Reached after a failed load as well: the slot is then selected with whatever it held before.
    selectInstrument(s);
}

void SourceForm::newInstrument(std::int32_t s)
{
    SamplerEngine* e = engine();
    MainForm* m = mainForm();
    if (!e || !m || !e->instrument(s))
        return;
    m->setBusy(true);
    if (AlertBox::show(AlertBox(), String("New Instrument?"), 0x24) != AlertBox::kOk)
        return;
    // The main form lets go of its zone in slot s before the slot is refreshed, and the instrument
    // selection is cleared after it. removeZone() keeps the same order when an instrument has lost
    // its last zone.
    m->selectZoneObject(s, nullptr, true);
    e->refreshSlot(s);
    selectInstrument(-1);
    // The engine picks the slot, which need not be s, so everything after this works with the
    // returned index. If no instrument stands there, the selection stays at -1.
    const std::int32_t fresh = e->createEmptyInstrument();
    if (Instrument* ins = e->instrument(fresh)) {
        PatchConverter::convertInstrumentV0(*e, fresh);
        ins->name = "New Instrument";
        m->selectZoneObject(fresh, nullptr, true);
        selectInstrument(fresh);
        m->addToCurrentGroup = true;
    }
    m->setBusy(false);
}

// Asks for a file name and writes the instrument of slot s to it; a failure is reported to the
// user in an alert.
void SourceForm::saveInstrument(std::int32_t s)
{
    SamplerEngine* e = engine();
    Instrument* ins = e ? e->instrument(s) : nullptr;
    if (!ins)
        return;
    // The instrument's name proposes the file name; a slash would make it a
    // folder.
    std::string name = ins->name.empty() ? std::string("Instrument") : ins->name;
    std::replace(name.begin(), name.end(), '/', '_');
    DialogRequest request;
    request.engine = e;
    request.slot = s;
    request.values["kind"] = FileDialogs::kSaveInstrumentPlain;
    request.text = name + ".mvi";
    // The dialog returns the chosen path in request.text. A non-zero result or an empty path ends
    // the save without a message.
    if (runDialog(dialog::kSaveFile, request, -1) != 0 || request.text.empty())
        return;
    // savePatchFile() may put a reason in here; if it leaves the text empty, the alert below falls
    // back on a general sentence.
    std::string error;
    const PatchSaveResult result = savePatchFile(*e, s, request.text, &error);
    if (gpTraceEnabled())
        gpDebugPrint("instrument of slot %d saved to %s: %d\n", static_cast<int>(s), request.text.c_str(),
            static_cast<int>(result));
    if (result != PatchSaveResult::Saved) {
        const std::string text = "The instrument could not be saved to\n" + request.text + "\n"
            + (error.empty() ? std::string("the patch could not be written") : error);
        AlertBox::show(AlertBox(), String(text.c_str()), 0x10);
    }
}

// Called when a name is typed while no instrument is current. Unlike newInstrument() it asks
// nothing and empties no slot: it takes a new slot, names the instrument and selects it.
void SourceForm::createNamedInstrument(const std::string& name)
{
    SamplerEngine* e = engine();
    MainForm* m = mainForm();
    if (!e || !m)
        return;
    const std::int32_t fresh = e->createEmptyInstrument();
    Instrument* ins = e->instrument(fresh);
    if (!ins)
        return;
    PatchConverter::convertInstrumentV0(*e, fresh);
    ins->name = name;
    if (gpTraceEnabled())
        gpDebugPrint(
            "source panel: named instrument in slot %d: \"%s\"\n", static_cast<int>(fresh), name.c_str());
    m->selectZoneObject(fresh, nullptr, true);
    selectInstrument(fresh);
    m->addToCurrentGroup = true;
    notifyMainForm(31);
}

// --- Selection ---------------------------------------------------------------------

std::int32_t SourceForm::slot() const
{
    // With a main form the instrument selection is shared between panels; without one the panel
    // works alone on its own m_slot.
    return mainForm() ? currentInstrument() : m_slot;
}

Instrument* SourceForm::instrument() const
{
    // engine() is not callable on a const object, hence the cast here and in editedZone(); nothing
    // is modified through it.
    SamplerEngine* e = const_cast<SourceForm*>(this)->engine();
    const std::int32_t s = slot();
    return e && s >= 0 ? e->instrument(s) : nullptr;
}

// Gives the zone that edits apply to, or -1. A mapped slice stands for the zone it was cut from:
// if the current zone is 3 and its sourceZoneIdx is 1, the result is 1. A source index that no
// longer leads to a zone falls back on the current zone. With a main form, linkedZoneOrCurrent()
// makes the choice.
std::int32_t SourceForm::editedZone() const
{
    if (mainForm())
        return const_cast<SourceForm*>(this)->linkedZoneOrCurrent();
    Instrument* ins = instrument();
    if (!ins || !ins->zone(ins->currentZoneIdx))
        return -1;
    const Zone* z = ins->zone(ins->currentZoneIdx);
    return z->sourceZoneIdx >= 0 && ins->zone(z->sourceZoneIdx) ? z->sourceZoneIdx : ins->currentZoneIdx;
}

// Gives the group that parameters are written to, -1 without an instrument. In edit mode 2, where
// applyEditSelection() marks all groups, it is group 0 whatever zone is current. Otherwise the
// edited zone decides, and without such a zone the main form's current group, or 0.
std::int32_t SourceForm::group() const
{
    Instrument* ins = instrument();
    if (!ins)
        return -1;
    if (m_editMode == 2)
        return 0;
    if (const Zone* z = ins->zone(editedZone()))
        return z->groupIndex;
    return mainForm() ? currentGroup() : 0;
}

// --- Display ----------------------------------------------------------------------

void SourceForm::showZoneControls(bool show)
{
    // Name, instrument menu, memory figure, browser and options switches are not in this list:
    // they stay usable with an empty slot, so that an instrument can still be named or loaded into
    // it.
    for (vgl::Control* c : std::initializer_list<vgl::Control*>{m_editMenu, m_groupMenu, m_channelMenu,
             m_sampler, m_slicing, m_stretch, m_transport, m_tempoDialog, m_play, m_barLength, m_volume,
             m_tempoKnob, m_knob, m_tempo, m_knobValue, m_zoneTempo, m_modeHost})
        c->setVisible(show);
    // The source-mode forms' caption goes with them.
    if (vgl::Control* caption = control(kModeCaption))
        caption->setVisible(show);
    // The sync switch and the two slice switches follow the mode as well.
    if (!show)
        for (vgl::Switch* s : {m_sync, m_global, m_mapped})
            s->setVisible(false);
    // Hidden in both cases, although showMemory() keeps writing the voice count to it.
    m_voices->setVisible(false);
}

// Mode 3 is slicing with the slices mapped to zones of their own. It is not passed in by update()
// but found here: if the current zone is linked, 3 replaces whatever mode was asked for.
void SourceForm::setSourceMode(std::int32_t mode)
{
    m_sourceMode = mode;
    SamplerEngine* e = engine();
    Instrument* ins = instrument();
    if (e && ins && e->linkedZone(slot(), ins->currentZoneIdx))
        m_sourceMode = 3;
}

void SourceForm::updateModeSwitches()
{
    // The three switches act as one choice, and each tests different mode values so that no two
    // are lit together. Modes 1 and 3 both light the slicing switch; the global and mapped
    // switches tell them apart.
    m_sampler->setSwitchState(m_sourceMode == 0 ? 1 : 0);
    m_slicing->setSwitchState(m_sourceMode == 1 || m_sourceMode == 3 ? 1 : 0);
    m_stretch->setSwitchState(m_sourceMode == 2 ? 1 : 0);
}

// Looks up the automation entries that tick() follows. Volume prefers a host entry and falls back
// on a MIDI one, while speed and tune look for MIDI entries alone. Without an instrument or a main
// form the pointers are cleared, so that tick() does not go on with entries found for an earlier
// instrument.
void SourceForm::findAutomation()
{
    if (!instrument() || !mainForm()) {
        m_autoVolume = m_autoSpeed = m_autoTune = nullptr;
        return;
    }
    m_autoVolume = findHostAutomation(116, true, -1);
    if (!m_autoVolume)
        m_autoVolume = findMidiAutomation(116, true, -1);
    m_autoSpeed = findMidiAutomation(32, false, -1);
    m_autoTune = findMidiAutomation(118, false, -1);
}

// Lists the zones that are not mapped slices, each under its group's name. The running number
// counts listed entries, not zones: with zones in groups 0 and 3 and a mapped slice stored between
// them, the entries are "1 - ..." and "2 - ...".
void SourceForm::rebuildGroupMenu()
{
    vgl::PopupMenu& menu = m_groupMenu->menu();
    menu.clear();
    Instrument* ins = instrument();
    const std::int32_t z = editedZone();
    if (!ins || z < 0)
        return;
    const std::int32_t g = ins->zone(z)->groupIndex;
    std::int32_t n = 1;
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
        const Zone* zone = ins->zone(i);
        if (!zone || zone->sourceZoneIdx >= 0)
            continue;
        const Group* group = ins->group(zone->groupIndex);
        char text[160];
        std::snprintf(text, sizeof text, "%d - %s", static_cast<int>(n), group ? group->name.c_str() : "");
        // The item id carries the group index, which handle() reads back when an entry is chosen;
        // position in the menu and group index need not agree.
        const int item = menu.addItemWithText(text, nullptr, zone->groupIndex);
        menu.setItemCheck(item, zone->groupIndex == g ? 1 : 2);
        if (zone->groupIndex == g)
            m_groupMenu->setSelectedItem(item);
        ++n;
    }
}

// Shows the engine's state. 1024 stops after visibility, memory figure and waveform; 31 also
// reloads name, channel, clock state and group menu; 256 reloads the group menu alone. All values
// but 1024 then go on to the source mode, the tempo, the knobs and the mode form, as far as there
// is an instrument, a group and an edited zone.
void SourceForm::update(std::int32_t flags)
{
    SamplerEngine* e = engine();
    if (!e || !m_bound)
        return;
    Instrument* ins = instrument();
    const bool valid = ins != nullptr;
    showZoneControls(valid && editedZone() >= 0);
    // The timer keeps the memory figure only while a slot is current: a slot
    // just emptied shows what it holds now, not the last instrument's size.
    showMemory();
    if (flags == 1024) {
        if (m_editor)
            m_editor->redraw(0);
        return;
    }
    findAutomation();
    if (MainForm* m = mainForm())
        m_browser->setSwitchState(m->browserShown() ? 1 : 0);
    if (flags == 31) {
        m_channelMenu->setSelectedItem(ins ? std::clamp<int>(ins->midiChannel.load(), 0, 16) : 0);
        if (gpTraceEnabled() && ins)
            gpDebugPrint("source panel: channel shown %d, listening on %d\n",
                static_cast<int>(m_channelMenu->switchState()), static_cast<int>(ins->midiChannel.load()));
        m_name->setTextString(ins ? ins->name : std::string("EMPTY"));
        if (valid)
            m_transport->setSwitchState(e->clockRunning() ? 1 : 0);
        rebuildGroupMenu();
    } else if (flags == 256 && valid) {
        rebuildGroupMenu();
    }
    if (!valid) {
        if (m_editor)
            m_editor->redraw(0);
        return;
    }
    const std::int32_t g = mainForm() ? currentGroup() : group();
    const Group* grp = ins->group(g);
    if (!grp)
        return;
    // The group's playback mode decides the source mode: 0 and 3 give 0, 4 gives 1, and 1, 2 and 5
    // give 2. An unlisted value leaves the mode as it was. setSourceMode() can still turn the
    // result into 3.
    switch (grp->playback.playbackMode.load()) {
    case 0:
    case 3:
        setSourceMode(0);
        break;
    case 4:
        setSourceMode(1);
        break;
    case 1:
    case 2:
    case 5:
        setSourceMode(2);
        break;
    default:
        break;
    }
    const bool slicing = m_sourceMode == 1 || m_sourceMode == 3;
    setVisibleActive(m_global, slicing);
    setVisibleActive(m_mapped, slicing);
    // Has to come before editedZone() is asked again: an instrument that has zones but no current
    // one would otherwise show nothing.
    if (ins->zoneCount() > 0 && ins->currentZoneIdx < 0)
        ins->currentZoneIdx = 0;
    const std::int32_t z = editedZone();
    if (z < 0) {
        if (m_editor)
            m_editor->redraw(0);
        return;
    }
    attachSampleEditor(true);
    if (slicing) {
        // Starts at 1 so that a query that writes nothing leaves the global switch on. Global and
        // mapped are two views of this one value, and 0 also raises mode 1 to the mapped mode 3.
        std::int32_t onePlace = 1;
        queryParameter(onePlace, 194, slot(), ins->zone(z)->groupIndex);
        m_global->setSwitchState(onePlace ? 1 : 0);
        m_mapped->setSwitchState(onePlace ? 0 : 1);
        if (!onePlace && m_sourceMode == 1)
            m_sourceMode = 3;
    }
    float tempo = e->songTempo();
    // A song tempo below 10 is replaced by 120 and written back to the engine, not just displayed.
    // tick() ignores tempos below the same limit.
    if (tempo < 10.0f) {
        tempo = 120.0f;
        e->setSongTempo(tempo);
        e->updateTempo();
    }
    // Remembered so that the next tick() does not take this tempo for a change made elsewhere.
    m_cachedTempo = tempo;
    m_tempo->setValue(tempo);
    m_curveTempo.setFromValue(tempo, true);
    m_tempoKnob->setValue(m_curveTempo.control);
    {
        // The bar-length flag of the source zone when a mapped slice is
        // selected, the tempo sync of that zone's group.
        const Zone* shown = ins->zone(z);
        if (slicing && shown->sourceZoneIdx >= 0 && ins->zone(shown->sourceZoneIdx))
            shown = ins->zone(shown->sourceZoneIdx);
        m_barLength->setSwitchState(shown->mRetriggerInfo.active ? 1 : 0);
        const Group* syncGroup = ins->group(m_sourceMode == 3 ? shown->groupIndex : g);
        m_sync->setSwitchState(syncGroup && syncGroup->playback.noteValue_speed.synced ? 1 : 0);
    }
    setVisibleActive(m_sync, m_sourceMode != 0);
    refreshValues(nullptr);
    m_modeHost->showModeForm(m_sourceMode);
    m_modeHost->refresh();
    // Placed after the slice query above, which can still change m_sourceMode.
    updateModeSwitches();
    invalidateAll();
}

// Reads volume, zone tempo and the knob's parameter back from the engine into the controls. skip
// names the control the user is moving: it keeps the position the user gave it, and the others
// follow.
void SourceForm::refreshValues(vgl::Control* skip)
{
    SamplerEngine* e = engine();
    Instrument* ins = instrument();
    const std::int32_t z = editedZone();
    if (!e || !ins || z < 0)
        return;
    m_curveVolume.setFromValue(readFloat(*e, slot(), 116, -1), false);
    if (skip != m_volume)
        m_volume->setValue(m_curveVolume.control);
    const float zoneTempo = ins->zone(z)->origTempo;
    // A negative zone tempo is shown as 120, but the zone itself keeps its value.
    if (skip != m_zoneTempo)
        m_zoneTempo->setValue(zoneTempo < 0.0f ? 120.0f : zoneTempo);
    const std::int32_t id = knobParameter();
    float value = readFloat(*e, slot(), id, group());
    // A tempo-synced speed is stored as a note value: shown as the rate.
    if (const Group* grp = ins->group(group()); id == 32 && grp && grp->playback.noteValue_speed.synced) {
        // The conversion needs a positive tempo. Written as a negated comparison, the test also
        // catches a value that is not a number.
        float tempo = e->songTempo();
        if (!(tempo > 0.0f))
            tempo = 120.0f;
        value = static_cast<float>(
            grp->playback.noteValue_speed.scaledRateFromNotes(value, tempo, 0.125f, 8.0f));
    }
    ParameterCurve& curve = knobCurve();
    curve.setFromValue(value, false);
    if (skip != m_knob)
        m_knob->setValue(curve.control);
    if (skip != m_knobValue)
        m_knobValue->setValue(value);
}

// Pushes the edited zone's markers, loop and bar grid into the editor and redraws it. It runs
// after engine calls made for an editor action as well, so the editor ends up with the values the
// engine accepted and not with those the pointer asked for.
void SourceForm::syncSampleEditor()
{
    SamplerEngine* e = engine();
    Instrument* ins = instrument();
    const std::int32_t z = editedZone();
    Zone* zone = ins ? ins->zone(z) : nullptr;
    if (!m_editor || !e || !zone || !zone->sample || ins->currentZoneIdx < 0)
        return;
    // The zone keeps its end as an offset from the end of the sample, while the editor wants a
    // frame: with 1000 frames and sampleEnd -100 it gets 900. onSampleEditorAction() does the
    // reverse for the end marker.
    m_editor->setSampleRange(zone->sampleStart, zone->sample->frames + zone->sampleEnd);
    const ZoneLoop& loop = zone->loops[0];
    // The zone stores start and length, the editor start and end. A loop counts as active from
    // mode 3 upwards, which is the mode a newly drawn loop gets.
    m_editor->setLoop(0, loop.loopStart, loop.loopStart + loop.loopLength, loop.mode > 2);
    // The pointer edits the zone's selected loop; an editor left without one
    // could neither drag a loop's edges nor draw a new loop.
    m_editor->setSelectedLoop(m_selectedLoop);
    // The bar grid: 96 units are one 4/4 bar; the tempo marker shows the
    // zone's bar length while its bar-length flag is on.
    float tempo = e->songTempo();
    if (!(tempo > 0.0f))
        tempo = 120.0f;
    const RetriggerInfo& bar = zone->mRetriggerInfo;
    const std::int32_t units = bar.active && bar.clockCount > 0 ? bar.clockCount : 96;
    // At 44100 Hz and tempo 120 one unit is 44100 / (120 * 0.4) = 918.75 frames, so 96 units are
    // 88200 frames, two seconds. A bar length of 48 units gives 44100.
    const double step = static_cast<double>(e->sampleRate()) * (1.0 / (static_cast<double>(tempo) * 0.4))
        * static_cast<double>(units);
    // A very low tempo can push the length past the 32-bit range, where the cast would be
    // undefined, so it is capped first.
    m_editor->setTempoLength(static_cast<std::int32_t>(std::min(step, 2147483647.0)));
    zone->viewTempoLength = bar.active ? 1 : 0;
    m_editor->setSourceMode(m_sourceMode);
    m_editor->redraw(0);
}

void SourceForm::attachSampleEditor(bool reload)
{
    if (!m_editor)
        return;
    // The sync returns early if no zone with a sample is shown. Engine and slot are set
    // regardless, so the editor also follows a change to an empty slot.
    syncSampleEditor();
    m_editor->setEngine(engine());
    m_editor->setSlot(slot());
    m_editor->refresh(reload);
}

// Marks the groups that edits reach: all of them in edit mode 2, otherwise the current one alone.
// With resetEditAll, mode 2 is left first, as happens when the user picks a group from the menu.
void SourceForm::applyEditSelection(bool resetEditAll)
{
    Instrument* ins = instrument();
    if (!ins)
        return;
    if (resetEditAll && m_editMode == 2) {
        m_editMode = 0;
        m_editMenu->setSelectedItem(0);
    }
    // No current group (-1) counts as group 0.
    const std::int32_t current = std::max(mainForm() ? currentGroup() : group(), 0);
    for (std::int32_t g = 0; g < ins->groupCount(); ++g)
        if (Group* grp = ins->group(g))
            grp->selectedForEdit = (m_editMode == 2 || g == current) ? 1 : 0;
}

bool SourceForm::hasActiveEdit() const
{
    // Covers the typed fields of the panel itself and, through the mode host, those of the mode
    // form.
    return m_name->isEditing() || m_tempo->editState() != 0 || m_zoneTempo->editState() != 0
        || m_knobValue->editState() != 0 || m_modeHost->isEditing();
}

void SourceForm::createSourceSubForms()
{
    if (m_modeHost)
        m_modeHost->createModeForms(engine());
}

void SourceForm::showMessage(const std::string& text)
{
    if (m_modeHost)
        m_modeHost->showMessage(text);
}

void SourceForm::resetSampleZoom()
{
    if (m_editor)
        m_editor->resetZoom();
}

// --- Control actions -----------------------------------------------------------------

void SourceForm::sendParameter(std::int32_t id, ParameterWord value, std::int32_t group, std::int32_t extra)
{
    SamplerEngine* e = engine();
    if (!e || slot() < 0)
        return;
    if (gpTraceEnabled())
        gpDebugPrint("panel FRM %d sets parameter %d = 0x%08X (group %d, extra %d)\n", resourceId(), id,
            value.bits, group, extra);
    e->setParameter(slot(), id, value, -1, group, extra);
}

// Takes a knob position from 0 to 1, converts it with the curve of the parameter the knob now
// stands for, and sends both forms. skip keeps the control that caused the change from being
// rewritten.
void SourceForm::sendKnob(float control, vgl::Control* skip)
{
    if (!engine() || slot() < 0)
        return;
    const std::int32_t id = knobParameter();
    const std::int32_t g = group();
    ParameterCurve& curve = knobCurve();
    // Position and target are set together, here and for the volume and tempo knobs in handle(),
    // so the curve does not hold on to an older target.
    curve.control = curve.targetControl = std::clamp(control, 0.0f, 1.0f);
    const float unit = curve.unitValue();
    // The automation table takes the control value (0..1): it is what a
    // controller's soft take-over compares with and what its echo sends.
    if (m_sourceMode != 0) {
        // Parameter 277 carries the position and names the automated parameter in its last
        // argument. The parameter itself follows in its own unit.
        setGroupParameter(277, ParameterWord::ofFloat(curve.control), g, id);
        setGroupParameter(id, ParameterWord::ofFloat(unit), g, 0);
    } else {
        sendParameter(277, ParameterWord::ofFloat(curve.control), g, id);
        sendParameter(id, ParameterWord::ofFloat(unit), g, 0);
    }
    if (skip != m_knobValue)
        m_knobValue->setValue(unit);
    if (skip != m_knob)
        m_knob->setValue(curve.control);
}

// Changes the source mode of the edited zone's group. Choosing the mode already set alters nothing
// in the engine, but the panels are still told, and so are switches that the click has just
// flipped.
void SourceForm::switchSourceMode(std::int32_t mode)
{
    SamplerEngine* e = engine();
    Instrument* ins = instrument();
    const std::int32_t z = editedZone();
    if (!e || !ins || z < 0)
        return;
    // The mapped mode 3 counts as slicing too, so pressing the slicing switch does not throw a
    // mapping back to mode 1.
    const bool same = mode == 1 ? (m_sourceMode == 1 || m_sourceMode == 3) : m_sourceMode == mode;
    if (!same) {
        // One nesting bracket for the whole change: the engine's own
        // brackets inside (slicing, the mode setter) do not end it early.
        ProcessingSuspension bracket(*e);
        // Leaving here keeps m_sourceMode and the engine as they were.
        if (!bracket.ok())
            return;
        Zone* zone = ins->zone(z);
        if (mode == 1) {
            m_sourceMode = 1;
            // Slices are detected just for a zone without a marker list, so markers set by hand
            // survive a change to another mode and back. Detection comes before the mode is
            // written, so that the group enters slicing with its markers in place.
            if (!zone->sliceMarkers.isAllocated())
                e->detectZoneSlices(slot(), z, 0.4f);
            setGroupParameter(189, ParameterWord::ofInt(kModeSliceMachine), zone->groupIndex, 0);
        } else {
            setGroupParameter(
                189, ParameterWord::ofInt(mode == 0 ? kModeSampler : kModeTimeMachine2), zone->groupIndex, 0);
            m_sourceMode = mode;
        }
    }
    if (mainForm())
        selectZone(ins->currentZoneIdx);
    notifyMainForm(31);
    if (!mainForm())
        update(31);
}

// Takes a tempo from the knob or the number field. Zero, negative and not-a-number values are
// refused. The engine is written only on a real change, but the displays are brought up to date
// either way.
void SourceForm::writeTempo(float tempo, vgl::Control* skip)
{
    SamplerEngine* e = engine();
    if (!e || !(tempo > 0.0f))
        return;
    if (e->songTempo() != tempo) {
        e->setSongTempo(tempo);
        e->updateTempo();
    }
    m_cachedTempo = tempo;
    // A synced speed is shown as a rate that depends on the tempo, and the editor's bar grid does
    // too, so both are computed again.
    refreshValues(skip);
    syncSampleEditor();
}

// Goes back from mapped slices to one common setting. The user is asked first, because the mapped
// zones are removed; a refusal flips the switch back and leaves the mapping alone. Outside mode 3
// nothing is removed and the call ends in a refresh.
void SourceForm::switchGlobal()
{
    SamplerEngine* e = engine();
    Instrument* ins = instrument();
    const std::int32_t z = editedZone();
    if (e && ins && z >= 0 && m_global->switchState() != 0 && m_sourceMode == 3) {
        const int answer = AlertBox::show(AlertBox(),
            String("Going back to Global Edit Mode requires all previous Slice Mapping to be removed"), 0x24);
        if (answer != AlertBox::kOk) {
            m_global->setSwitchState(0);
        } else {
            // The zone, not its index: slices stored before it go with the
            // mapping and renumber it.
            Zone* zone = ins->zone(z);
            {
                ProcessingSuspension bracket(*e);
                if (!bracket.ok()) {
                    m_global->setSwitchState(0);
                    return;
                }
                e->removeSliceZones(slot(), z);
                const std::int32_t g = zone->groupIndex;
                // With the slice zones gone, the source zone's group becomes the one group marked
                // for editing; the branch without a main form sets the flags by hand.
                if (MainForm* m = mainForm())
                    m->selectOnlyGroup(slot(), g);
                else
                    for (std::int32_t i = 0; i < ins->groupCount(); ++i)
                        ins->group(i)->selectedForEdit = i == g ? 1 : 0;
                sendParameter(194, ParameterWord::ofInt(1), g, 0);
            }
            m_mapped->setSwitchState(0);
            // The index is looked up again from the pointer: a source zone at index 5 whose mapped
            // slices stood at 2 and 3 is now at 3.
            if (mainForm())
                selectZone(ins->indexOfZone(zone));
            else
                ins->currentZoneIdx = ins->indexOfZone(zone);
        }
    }
    notifyOrUpdate(31);
}

// Turns on separate settings for each slice. If mapped zones exist already, changing parameter 194
// is enough. Otherwise mapSlices() has to create them, which needs a main form; if it makes none,
// the switch goes back and nobody is notified.
void SourceForm::switchMapped()
{
    SamplerEngine* e = engine();
    Instrument* ins = instrument();
    const std::int32_t z = editedZone();
    if (e && ins && z >= 0 && m_mapped->switchState() != 0) {
        const std::int32_t g = ins->zone(z)->groupIndex;
        if (e->hasZonesLinkedTo(slot(), z)) {
            setGroupParameter(194, ParameterWord::ofInt(0), g, 0);
        } else {
            if (!mainForm() || mapSlices() == 0) {
                m_mapped->setSwitchState(0);
                return;
            }
            setGroupParameter(194, ParameterWord::ofInt(0), g, 0);
            selectZone(z);
        }
        m_global->setSwitchState(0);
    }
    notifyOrUpdate(31);
}

// Ties the speed to the song tempo or releases it. With a song at 120 and a zone at 100 the speed
// becomes 1.2; switching off returns it to 1. A zone without a positive tempo gives no ratio, so
// its speed stays and just the sync parameter is written.
void SourceForm::switchTempoSync()
{
    SamplerEngine* e = engine();
    Instrument* ins = instrument();
    const std::int32_t z = editedZone();
    if (!e || !ins || z < 0)
        return;
    const bool on = m_sync->switchState() != 0;
    const float zoneTempo = ins->zone(z)->origTempo;
    const std::int32_t g = group();
    if (zoneTempo > 0.0f) {
        float tempo = e->songTempo();
        if (!(tempo > 0.0f))
            tempo = 120.0f;
        const float ratio = on ? tempo / zoneTempo : 1.0f;
        setGroupParameter(277, ParameterWord::ofFloat(ratio), g, 32);
        m_curveSpeed.setFromValue(ratio, false);
        setGroupParameter(32, ParameterWord::ofFloat(m_curveSpeed.unitValue()), g, 0);
        m_knob->setValue(m_curveSpeed.control);
    }
    setGroupParameter(193, ParameterWord::ofInt(on ? 15 : 0), g, 0);
    notifyOrUpdate(31);
}

// Plays the zone from the panel through the main form's key mapping. In the mapped mode, a slice
// zone found at the root key is replaced by its source, whose keys are then used.
void SourceForm::switchPlay()
{
    Instrument* ins = instrument();
    MainForm* m = mainForm();
    const std::int32_t z = editedZone();
    const Zone* zone = ins ? ins->zone(z) : nullptr;
    if (!zone || !m)
        return;
    std::int32_t key = zone->rootKey, low = zone->lowKey, high = zone->highKey;
    if (m_sourceMode == 3)
        if (const Zone* slice = zoneAtKey(key); slice && slice->sourceZoneIdx >= 0)
            if (const Zone* source = ins->zone(slice->sourceZoneIdx)) {
                key = source->rootKey;
                low = source->lowKey;
                high = source->highKey;
            }
    if (m_play->switchState() != 0)
        m->updateMapping(key, true, 1, 0);
    else
        for (std::int32_t k = low; k <= high; ++k)
            m->updateMapping(k, false, 1, 0);
}

// Dispatches value changes by control id. A known id returns true even if there was nothing to act
// on, for instance without an instrument; an unknown id or another message returns false.
bool SourceForm::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged)
        return false;
    SamplerEngine* e = engine();
    Instrument* ins = instrument();
    const bool valid = e && ins;
    switch (controlId) {
    case 15:
        switchSourceMode(0);
        return true;
    case 18:
        switchSourceMode(1);
        return true;
    case 19:
        switchSourceMode(2);
        return true;
    case 21: {
        const auto* choice = static_cast<const vgl::ButtonMenuChoice*>(data);
        const int item = choice && choice->choice ? choice->choice->index : -1;
        // The index in the edit menu is the edit mode itself. Choosing the mode already set does
        // nothing.
        if (item >= 0 && item != m_editMode) {
            m_editMode = item;
            applyEditSelection(false);
        }
        return true;
    }
    case 22:
        if (valid)
            ins->name = m_name->text();
        else
            createNamedInstrument(m_name->text());
        return true;
    case 25: {
        const auto* choice = static_cast<const vgl::ButtonMenuChoice*>(data);
        if (!valid || !choice || !choice->choice)
            return true;
        const int index = choice->choice->index;
        // Translates the menu position into the group index stored by rebuildGroupMenu(). A
        // position outside the menu gives -1 and ends the case.
        const std::int32_t g = index >= 0 && choice->choice->index < m_groupMenu->menu().count()
            ? m_groupMenu->menu().item(choice->choice->index).id
            : -1;
        if (g < 0)
            return true;
        setCurrentGroup(g);
        // The first zone of the chosen group becomes the current one, because the panel finds what
        // it shows through the zone.
        for (std::int32_t i = 0; i < ins->zoneCount(); ++i)
            if (ins->zone(i)->groupIndex == g) {
                ins->currentZoneIdx = i;
                break;
            }
        // Choosing a single group ends the mode in which all groups are edited.
        applyEditSelection(true);
        notifyMainForm(256);
        return true;
    }
    case 33:
        if (MainForm* m = mainForm())
            m->showBrowser(m_browser->switchState() == 1);
        return true;
    case 34:
        if (valid)
            sendKnob(m_knob->value(), m_knob);
        // Reads the value back from the engine, so the number field shows what was accepted while
        // the knob stays where the pointer holds it.
        refreshValues(m_knob);
        if (m_editor)
            m_editor->redraw(0);
        return true;
    case 66:
        if (valid) {
            ParameterCurve& curve = knobCurve();
            // The typed value is turned into a knob position first and takes the same way as a
            // turned knob, so sendKnob() clamps it to the same range.
            curve.setFromValue(m_knobValue->value(), false);
            sendKnob(curve.control, m_knobValue);
        }
        refreshValues(m_knobValue);
        return true;
    case 50:
        if (valid) {
            const float v = m_volume->value();
            sendParameter(277, ParameterWord::ofFloat(v), -1, 116);
            m_curveVolume.control = m_curveVolume.targetControl = v;
            sendParameter(116, ParameterWord::ofFloat(m_curveVolume.unitValue()), -1, 0);
            refreshValues(m_volume);
        }
        return true;
    case 58:
        m_curveTempo.control = m_curveTempo.targetControl = m_tempoKnob->value();
        m_tempo->setValue(m_curveTempo.unitValue());
        if (valid)
            writeTempo(m_curveTempo.unitValue(), m_tempoKnob);
        return true;
    case 81:
        m_curveTempo.setFromValue(m_tempo->value(), true);
        m_tempoKnob->setValue(m_curveTempo.control);
        if (valid)
            writeTempo(m_tempo->value(), m_tempo);
        return true;
    case 9:
        switchGlobal();
        return true;
    case 23:
    case 24:
        if (MainForm* m = mainForm()) {
            const std::uint32_t both = uia::KeyCtrl | uia::KeyShift;
            // Both keys have to be down, so the masked value is compared with the full mask and
            // not just with zero. Without network sync the same click opens the about box.
            if ((modifiersOf(data) & both) == both && e && e->networkSync())
                m->openNetworkSync();
            else
                m->showAbout();
        }
        return true;
    case 26:
        if (MainForm* m = mainForm(); m && valid && editedZone() >= 0)
            m->openTempoDialog(editedZone(), ins->zone(editedZone())->groupIndex);
        return true;
    case 27:
        switchMapped();
        return true;
    case 28:
        if (valid && editedZone() >= 0) {
            e->setZoneBarLengthFlag(slot(), editedZone(), m_barLength->switchState() != 0);
            syncSampleEditor();
        }
        return true;
    case 29:
        if (valid)
            e->setTransportState(m_transport->switchState() != 0);
        return true;
    case 30:
        switchTempoSync();
        return true;
    case 31:
        switchPlay();
        return true;
    case 45:
        if (MainForm* m = mainForm())
            m->openOptionsDialog();
        return true;
    case 65:
        if (valid) {
            const auto* choice = static_cast<const vgl::ButtonMenuChoice*>(data);
            // If the message carries no choice, the menu's own selection is taken. Positions 0 to
            // 16 are sent as they are.
            const int item
                = choice && choice->choice ? choice->choice->index : m_channelMenu->menu().selectedIndex();
            if (item >= 0 && item <= 16)
                sendParameter(172, ParameterWord::ofInt(item), -1, 0);
        }
        return true;
    case 72:
        if (valid && editedZone() >= 0) {
            ins->zone(editedZone())->origTempo = m_zoneTempo->value();
            refreshValues(m_zoneTempo);
            if (m_editor)
                m_editor->redraw(0);
        }
        return true;
    // The activity light is a pure display; a click on it is taken and has no effect.
    case 70:
        return true;
    case 82: {
        const auto* choice = static_cast<const vgl::ButtonMenuChoice*>(data);
        const vgl::MenuChoice* c = choice ? choice->choice : nullptr;
        if (!c || !c->menu || c->index < 0 || c->index >= c->menu->count())
            return true;
        // The index counts within the menu that was clicked, which can be a submenu of the patch
        // list, so the id is read from that menu and not from the button's own.
        const std::int32_t id = c->menu->item(c->index).id;
        MainForm* m = mainForm();
        if (id == kDeleteInstrumentId) {
            if (m)
                m->setBusy(true);
            newInstrument(0);
            notifyOrUpdate(31);
            if (m)
                m->setBusy(false);
        } else if (id == kSaveInstrumentId) {
            saveInstrument(slot());
        } else if (id >= 0) {
            loadInstrumentFile(0, id);
            notifyOrUpdate(31);
        } else {
            notifyOrUpdate(31);
        }
        return true;
    }
    case 12:
        if (data)
            onSampleEditorAction(*static_cast<const SampleEditorMessage*>(data));
        return true;
    default:
        return false;
    }
}

// --- Sample editor actions -------------------------------------------------------

void SourceForm::onSampleEditorAction(const SampleEditorMessage& m)
{
    // Applies an edit reported by the waveform editor to the engine. value1 and value2 are mostly
    // frame positions, but for some actions a slice index or an on/off flag. Most actions end in
    // syncSampleEditor(), which returns the accepted values to the editor.
    SamplerEngine* e = engine();
    Instrument* ins = instrument();
    if (!e || !ins || ins->currentZoneIdx < 0)
        return;
    const std::int32_t s = slot();
    const std::int32_t z = editedZone();
    Zone* zone = ins->zone(z);
    if (!zone)
        return;
    // Null if the zone has no such loop, which is why the loop actions test it. The pointer leads
    // to the live loop, so reading loopStart after setLoopStart() gives the start the engine
    // accepted.
    ZoneLoop* loop = e->zoneLoop(s, z, m.loop);
    const std::int32_t a = m.value1, b = m.value2;
    switch (m.action) {
    case 0:
    case 1:
        if (loop) {
            // Moving the whole loop: the length is taken before the start changes and added to the
            // accepted start. A loop 1000 frames long moved to 500 ends at 1500.
            const std::int32_t length = loop->loopLength;
            e->setLoopStart(s, z, m.loop, a, true);
            e->setLoopEnd(s, z, m.loop, loop->loopStart + length, m.action == 1);
        }
        syncSampleEditor();
        break;
    case 2:
    case 3:
        if (loop) {
            e->setLoopStart(s, z, m.loop, a, true);
            // The length is measured from the accepted start, so the end stays at the requested
            // frame even if the engine adjusted the start.
            e->setLoopLength(s, z, m.loop, b - loop->loopStart, m.action == 2);
        }
        syncSampleEditor();
        break;
    case 4:
    case 5:
        if (loop)
            e->setLoopEnd(s, z, m.loop, b, m.action == 4);
        syncSampleEditor();
        break;
    case 6:
        selectZoneLoop(m.loop, false);
        break;
    case 7:
        // The slot is reset to a default loop first, so the new one inherits nothing from a loop
        // that was there before. Mode 3 then makes it count as active in syncSampleEditor().
        if (loop) {
            *loop = ZoneLoop{};
            e->setLoopStart(s, z, m.loop, a, true);
            e->setLoopEnd(s, z, m.loop, b, false);
            e->setLoopMode(s, z, m.loop, 3, false);
        }
        syncSampleEditor();
        notifyOrUpdate(31);
        break;
    case 9:
    case 10:
        // Start marker, end marker and slice marker each have a pair of actions, and one of the
        // two (9, 12 and 14) also writes the accepted position back to the editor.
        e->setZoneSampleStart(s, z, a, m.action == 10);
        if (m.action == 9)
            syncSampleEditor();
        break;
    case 11:
    case 12:
        // Turns the frame back into an offset from the sample's end: frame 900 of 1000 is stored
        // as -100.
        if (zone->sample)
            e->setZoneSampleEnd(s, z, a - zone->sample->frames, m.action == 11);
        if (m.action == 12)
            syncSampleEditor();
        break;
    case 13:
    case 14:
        // A drag that has not left the frame does not bother the engine.
        if (e->sliceMarkerPosition(s, z, b) != a)
            e->moveSliceMarker(s, z, b, a);
        if (m.action == 14)
            syncSampleEditor();
        break;
    case 15:
        e->addSliceMarker(s, z, a);
        if (m_editor)
            m_editor->redraw(0);
        notifyOrUpdate(31);
        break;
    case 16:
        if (m_editor) {
            // Highest index first: a removal the engine refuses (a fixed or
            // an end marker) then shifts none of the indices still to go.
            std::vector<std::int32_t> chosen = m_editor->sliceSelection();
            std::sort(chosen.begin(), chosen.end());
            chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
            {
                ProcessingSuspension bracket(*e);
                if (bracket.ok())
                    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it)
                        e->removeSliceMarker(s, z, *it);
            }
            m_editor->clearSliceSelection();
        }
        syncSampleEditor();
        notifyOrUpdate(31);
        break;
    case 17:
        if (m_editor && zone->sliceMarkers.isAllocated()) {
            // The engine call is a toggle, so it is made just for slices whose lock differs from
            // the wanted one; called on all, it would unlock those already locked. The comparison
            // with 1 relies on kLocked being the lowest bit.
            for (std::int32_t slice : m_editor->sliceSelection())
                if ((zone->sliceMarkers.flags(slice) & MarkerList::kLocked) != (b ? 1 : 0))
                    e->toggleSliceMarkerFlag(s, z, slice);
            m_editor->redraw(0);
        }
        break;
    case 18:
        // Mapped slices are played as zones and need both press and release. Otherwise the slice
        // is auditioned on the press, and the release does nothing.
        if (m_editor && m_editor->slicesAreZones()) {
            playZone(z, a, b != 0);
            notifyOrUpdate(256);
        } else if (b != 0) {
            e->requestAudition(s, z, nullptr, -1, a, false, true);
        }
        break;
    case 19:
    case 20: {
        float tempo = e->songTempo();
        if (!(tempo > 0.0f))
            tempo = 120.0f;
        const double rate = e->sampleRate();
        // The reverse of the bar grid in syncSampleEditor(), rounded to the nearest unit: at 44100
        // Hz and tempo 120, frame 90000 is 97.96 units, plus 0.5 and truncated gives 98.
        const double bar = static_cast<double>(a) / (rate / (0.4 * static_cast<double>(tempo))) + 0.5;
        e->setZoneBarLength(s, z, static_cast<std::int32_t>(std::trunc(bar)));
        syncSampleEditor();
        break;
    }
    default:
        break;
    }
}

// Sounds or releases the zone mapped to one slice and makes it the current zone. Nothing happens
// unless the source zone has a sample, markers and linked zones, and one of those zones stands for
// this slice.
void SourceForm::playZone(std::int32_t zoneIndex, std::int32_t slice, bool down)
{
    SamplerEngine* e = engine();
    Instrument* ins = instrument();
    const std::int32_t s = slot();
    Zone* zone = ins ? ins->zone(zoneIndex) : nullptr;
    if (!e || !zone || !zone->sample || !zone->sliceMarkers.isAllocated() || slice < 0
        || !e->hasZonesLinkedTo(s, zoneIndex))
        return;
    Zone* mapped = nullptr;
    for (std::int32_t i = 0; i < ins->zoneCount() && !mapped; ++i) {
        Zone* k = ins->zone(i);
        if (k != zone && k->sourceZoneIdx == zoneIndex && k->sourceZoneSliceIdx == slice)
            mapped = k;
    }
    if (!mapped)
        return;
    // The stored channel can be 0, which would make the status byte below wrong, so it is played
    // as channel 1.
    const std::int32_t channel = std::clamp<std::int32_t>(ins->midiChannel.load(), 1, 16);
    std::int32_t key = mapped->rootKey;
    MainForm* m = mainForm();
    if (e->hasExpandedLinkedZones(s, zoneIndex)) {
        if (m)
            m->updateMapping(key, down, 0, 0);
    } else {
        // A collapsed slice shares its source's keys: it is moved to key 127
        // alone while it sounds, and back under the source's key after.
        {
            ProcessingSuspension bracket(*e);
            if (!bracket.ok())
                return;
            const std::uint8_t k = down ? 127 : zone->rootKey;
            mapped->rootKey = mapped->lowKey = mapped->highKey = k;
        }
        key = 127;
        // The MIDI status holds the channel counted from 0: channel 1 gives 0x90 for the press and
        // 0x80 for the release.
        const std::uint8_t status = static_cast<std::uint8_t>((down ? 0x90 : 0x80) | (channel - 1));
        e->playMidiEvent(
            status, static_cast<std::uint8_t>(key), down ? 100 : 0, static_cast<std::uint8_t>(channel));
    }
    if (m) {
        m->setCurrentKey(key);
        m->selectZoneObject(s, mapped, true);
    } else {
        ins->currentZoneIdx = ins->indexOfZone(mapped);
    }
    setCurrentGroup(mapped->groupIndex);
}

// With a main form the change is announced there; a panel on its own refreshes itself.
void SourceForm::notifyOrUpdate(std::int32_t flags)
{
    if (mainForm())
        notifyMainForm(flags);
    else
        update(flags);
}

// Accepts loops 0 to 7. Choosing the selected loop again does nothing unless force asks for the
// editor to be set once more.
void SourceForm::selectZoneLoop(std::int32_t loop, bool force)
{
    Instrument* ins = instrument();
    if (!ins || ins->currentZoneIdx < 0 || loop < 0 || loop > 7)
        return;
    if (loop == m_selectedLoop && !force)
        return;
    m_selectedLoop = loop;
    if (m_editor) {
        m_editor->setSelectedLoop(loop);
        m_editor->redraw(0);
    }
}

// Adds all slices of a zone to the editor's selection. For a mapped slice the source zone is used,
// since the editor lists that zone's markers. Boundary markers are left out, and slices selected
// before stay selected.
void SourceForm::selectAllSlices(std::int32_t zoneIndex)
{
    Instrument* ins = instrument();
    Zone* zone = ins ? ins->zone(zoneIndex) : nullptr;
    if (!zone || !m_editor)
        return;
    if (zone->sourceZoneIdx >= 0 && ins->zone(zone->sourceZoneIdx))
        zone = ins->zone(zone->sourceZoneIdx);
    const MarkerList& m = zone->sliceMarkers;
    for (std::int32_t i = 0; i < m.count(); ++i)
        if (!(m.flags(i) & MarkerList::kBoundary))
            m_editor->addToSliceSelection(i);
    m_editor->applySliceSelection();
    m_editor->redraw(0);
}

// Removes the zone the main form has marked, after asking, together with its mapped slices and its
// group. Without a valid mark it does nothing.
void SourceForm::removeZone()
{
    SamplerEngine* e = engine();
    Instrument* ins = instrument();
    MainForm* m = mainForm();
    const std::int32_t s = slot();
    const std::int32_t marked = m ? m->zoneToRemove() : -1;
    if (!e || !ins || !m || !ins->zone(marked))
        return;
    // The zone itself, not its index: removing its mapped slices renumbers
    // the zones stored before it.
    Zone* target = ins->zone(marked);
    std::int32_t slices = 0;
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i)
        if (i != marked && ins->zone(i)->sourceZoneIdx == marked)
            ++slices;
    char question[96];
    if (slices > 0)
        std::snprintf(question, sizeof question, "Warning: Current Zone has %d mapped slices. Remove Zone?",
            static_cast<int>(slices));
    else
        std::snprintf(question, sizeof question, "Remove current Zone?");
    if (AlertBox::show(AlertBox(), String(question), 0x24) != AlertBox::kOk)
        return;
    {
        ProcessingSuspension bracket(*e);
        if (!bracket.ok())
            return;
        // Each removal can renumber zones, the target included, so the target's index is looked up
        // and the scan started again after every one. With the target at 4 and slices at 1 and 2,
        // removing 1 moves the target to 3. The loop ends when no linked zone is left or when the
        // engine refuses a removal, so a refusal cannot make it run forever.
        for (bool removed = true; removed;) {
            removed = false;
            const std::int32_t z = ins->indexOfZone(target);
            for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
                const Zone* other = ins->zone(i);
                if (other && other != target && other->sourceZoneIdx == z) {
                    removed = e->removeZone(s, i);
                    break;
                }
            }
        }
        // Read before the zone is removed, because target must not be used afterwards.
        const std::int32_t group = target->groupIndex;
        e->removeZone(s, ins->indexOfZone(target));
        e->removeGroup(s, group);
    }
    // An instrument without zones is refreshed and deselected; otherwise the selection falls back
    // on the first zone and group.
    if (ins->zoneCount() == 0) {
        m->selectZoneObject(s, nullptr, true);
        e->refreshSlot(s);
        m->selectInstrument(-1);
    } else {
        m->selectZoneObject(s, ins->zone(0), true);
        setCurrentGroup(0);
    }
    // Clears the mark, so that pressing the key again does not remove whatever zone has moved to
    // this index.
    m->setZoneToRemove(-1);
    notifyMainForm(31);
}

// --- Keys -------------------------------------------------------------------------

std::int32_t SourceForm::computerKeyNote(std::uint32_t keyCode)
{
    // Maps a key to a note, or -1. The lower letter row gives offsets 0 to 11 and the upper one 12
    // to 28, to which the modifiers add a base: Z is 36, Q is 48, Shift+Z is 60 and Ctrl+Shift+Z
    // is 12.
    const std::uint32_t key = keyCode & 0xFFFFu;
    const bool shift = (keyCode & uia::KeyShift) != 0, ctrl = (keyCode & uia::KeyCtrl) != 0;
    // Ctrl without Shift plays nothing.
    if (ctrl && !shift)
        return -1;
    static const char low[] = "ZSXDCVGBHNJM";
    static const char high[] = "Q2W3ER5T6Y7UI9O0P";
    std::int32_t offset = -1;
    for (int i = 0; low[i]; ++i)
        if (key == static_cast<std::uint32_t>(low[i]))
            offset = i;
    for (int i = 0; offset < 0 && high[i]; ++i)
        if (key == static_cast<std::uint32_t>(high[i]))
            offset = 12 + i;
    // Keys outside the two strings. The first five repeat offsets 12 to 16, continuing the lower
    // row after M, and the last three go on above P, which is 28.
    const std::pair<std::uint32_t, std::int32_t> others[]
        = {{15, 12}, {'L', 13}, {16, 14}, {10, 15}, {17, 16}, {7, 29}, {4, 30}, {8, 31}};
    for (const auto& [code, o] : others)
        if (offset < 0 && key == code)
            offset = o;
    if (offset < 0)
        return -1;
    return offset + (ctrl ? 12 : shift ? 60 : 36);
}

void SourceForm::playComputerKey(std::uint32_t keyCode, bool down)
{
    if (!gProgramSettings.activateComputerKeyboard)
        return;
    const std::int32_t note = computerKeyNote(keyCode);
    if (note >= 0 && note <= 127)
        if (MainForm* m = mainForm())
            m->updateMapping(note, down, 0, 1);
}

// Returns true if the key is used up; doEvent() then does not pass it on. Notes are started and
// released here, but the event still travels on, so false is the usual answer.
bool SourceForm::handleKey(bool down, const void* data)
{
    const auto* k = static_cast<const uia::KeyEvent*>(data);
    if (!k)
        return false;
    const std::uint32_t code = static_cast<std::uint32_t>(k->keyCode);
    const std::uint32_t key = code & 0xFFFFu;
    const std::uint32_t mods = code & (uia::KeyShift | uia::KeyCtrl | uia::KeyAlt);
    // Shift may come with other modifiers, because computerKeyNote() has a base of its own for
    // Ctrl+Shift. Ctrl or Alt without Shift is not plain.
    const bool plain = mods == 0 || (mods & uia::KeyShift) != 0;
    MainForm* m = mainForm();
    SamplerEngine* e = engine();
    if (!down) {
        if (plain && m && !m->hasActiveEdit())
            playComputerKey(code, false);
        return false;
    }
    // Repeats of a held key are dropped, so a note is not started again and again.
    if (!k->firstPress)
        return false;
    if (key == 21 && mods == 0) {
        removeZone(); // brackets the removal itself
        return false;
    }
    if (!plain || !m || m->hasActiveEdit() || !e)
        return false;
    playComputerKey(code, true);
    if (key == 132 || key == 131) {
        selectZone(nextZoneByKey(key == 132));
        notifyMainForm(256);
        return true;
    }
    if (key == 19) {
        // The switch still shows the old state, so the new one is its opposite.
        const bool running = m_transport->switchState() == 0;
        e->setTransportState(running);
        m_transport->setSwitchState(running ? 1 : 0);
        return true;
    }
    return false;
}

// --- Timer ---------------------------------------------------------------------------

bool SourceForm::doEvent(int code, void* data)
{
    // Keys that handleKey() uses up stop here. Timer events and the remaining ones go on to the
    // base form after this panel has done its part.
    if ((code == uia::EvKeyDown || code == uia::EvKeyUp) && handleKey(code == uia::EvKeyDown, data))
        return true;
    if ((code == uia::EvDragOver || code == uia::EvDrop) && data
        && takesDropAt(*static_cast<uia::DragInfo*>(data))) {
        auto& drag = *static_cast<uia::DragInfo*>(data);
        if (code == uia::EvDragOver)
            return true;
        // Samples dropped on the name or the waveform become zones the way
        // the keyboard takes them, on the first free keys.
        if (const MainForm* m = mainForm())
            if (MappingRole* mapping = m->role<MappingRole>(MainForm::kMapping))
                mapping->dropSamples(drag, -1, -1);
        AppForm::doEvent(code, data);
        return true;
    }
    if (code == kTimerEvent) {
        const MainForm* m = mainForm();
        if ((!m || !m->isBusy()) && slot() >= 0)
            tick();
    }
    return AppForm::doEvent(code, data);
}

// Tells whether a drag lies over the visible name field or waveform. Left and top edges belong to
// the area, right and bottom ones do not. Without a main form no drop is taken, because the
// mapping role that receives the samples is found through it.
bool SourceForm::takesDropAt(const uia::DragInfo& drag) const
{
    if (!mainForm())
        return false;
    for (const vgl::Control* c :
        {static_cast<const vgl::Control*>(m_name), static_cast<const vgl::Control*>(m_editor)})
        if (c && c->isVisible()) {
            const uia::Rect& r = c->bounds();
            if (drag.x >= r.left && drag.x < r.right && drag.y >= r.top && drag.y < r.bottom)
                return true;
        }
    return false;
}

// The periodic refresh: meters, beat, play cursor, memory, automation, tempo and transport are
// read from the engine and shown.
void SourceForm::tick()
{
    SamplerEngine* e = engine();
    if (!e || !m_bound)
        return;
    float levels[2] = {0.0f, 0.0f};
    bool clipped[2] = {false, false};
    // A negative result means there is no reading, and the meters keep their last level. Levels
    // are clamped to 0 to 1 and shown as 0 to 100, so 0.5 gives 50.
    if (e->readSlotMeters(slot(), levels, clipped) >= 0) {
        m_meterLeft->setLevel(static_cast<std::uint32_t>(std::clamp(levels[0], 0.0f, 1.0f) * 100.0f));
        m_meterRight->setLevel(static_cast<std::uint32_t>(std::clamp(levels[1], 0.0f, 1.0f) * 100.0f));
    }
    updateBeat();
    if (m_editor)
        m_editor->updatePlayPosition();
    showMemory();
    // Volume comes first, then what the knob stands for: speed in modes other than 0, tune in mode
    // 0. The first one that reports a movement ends the chain for this tick.
    bool moved = applyControlValue(m_autoVolume, m_volume, 1.0f, 0.0f);
    if (!moved && m_sourceMode != 0)
        moved = applyControlValue(m_autoSpeed, m_knob, 1.0f, 0.0f);
    if (!moved && m_sourceMode == 0)
        moved = applyControlValue(m_autoTune, m_knob, 1.0f, 0.0f);
    if (moved) {
        refreshValues(nullptr);
        if (m_editor)
            m_editor->redraw(0);
    }
    // A tempo set elsewhere (the tempo dialog, a followed peer) shows here.
    const float tempo = e->songTempo();
    if (tempo >= 10.0f && tempo != m_cachedTempo) {
        m_cachedTempo = tempo;
        m_tempo->setValue(tempo);
        m_curveTempo.setFromValue(tempo, true);
        m_tempoKnob->setValue(m_curveTempo.control);
        syncSampleEditor();
    }
    m_transport->setSwitchState(e->clockRunning() ? 1 : 0);
    const std::int32_t z = editedZone();
    const bool playing = z >= 0 && e->isZonePlaying(slot(), z);
    // Written just when the state differs, so the switch is left alone while nothing changes.
    if ((m_play->switchState() != 0) != playing)
        m_play->setSwitchState(playing ? 1 : 0);
}

// --- Memory, activity and beat displays ----------------------------------------------

std::string SourceForm::memoryText(std::int64_t bytes)
{
    // Formats a size with the unit chosen by its magnitude: 4999 is "4999 B", 5000 is "4.88 kB"
    // and 512000 is "0.49 MB". The switch to MB comes before a full megabyte is reached.
    char text[32];
    if (bytes < 5000)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    else if (bytes < 512000)
        std::snprintf(text, sizeof text, "%.2f kB", static_cast<double>(bytes) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

std::int32_t SourceForm::beatThreshold(float tempo)
{
    // Gives the number of ticks per beat frame, fewer at higher tempos: 120 gives 200 / 35 = 5,
    // and 320 gives 0, which moves on at every tick. A tempo that is not positive counts as 0 and
    // gives 9.
    const std::int32_t t = tempo > 0.0f ? static_cast<std::int32_t>(std::min(tempo, 320.0f)) : 0;
    return (320 - t) / 35;
}

void SourceForm::showMemory()
{
    SamplerEngine* e = engine();
    if (!e || !m_bound)
        return;
    const Instrument* ins = slot() >= 0 ? instrument() : nullptr;
    // No slot shows "n/a", an empty slot "0 B".
    std::string text = slot() < 0 ? std::string("n/a") : memoryText(ins ? ins->sampleMemorySize(false) : 0);
    // The label is set only when its text differs, since this runs on every timer tick.
    if (text != m_memoryText) {
        m_memoryText = std::move(text);
        m_memory->setText(m_memoryText);
    }
    // m_activity is a request that is consumed here: the light goes on and the counter starts at
    // 2, so it goes out on the second call after the last request.
    if (m_activity) {
        m_activityLed->setSwitchState(1);
        m_activityTicks = 2;
        m_activity = false;
    } else if (m_activityTicks > 0 && --m_activityTicks == 0) {
        m_activityLed->setSwitchState(0);
    }
    const std::int32_t voices = ins ? e->countVoices(slot()) : 0;
    if (voices != m_voicesShown) {
        m_voicesShown = voices;
        m_voices->setValue(static_cast<float>(voices));
    }
}

void SourceForm::updateBeat()
{
    SamplerEngine* e = engine();
    if (!e || !m_bound)
        return;
    // Moves the beat picture through frames 1 to 4 and back to 1. The count goes on while the
    // clock stands still, but level 0 is shown then.
    if (++m_beatTicks >= beatThreshold(e->songTempo())) {
        m_beatTicks = 0;
        if (++m_beatFrame >= 5)
            m_beatFrame = 1;
    }
    const bool running = e->clockRunning() != 0;
    m_beat->setLevel(running ? static_cast<std::uint32_t>(m_beatFrame) : 0u);
}

} // namespace zorvik
