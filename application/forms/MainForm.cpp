/*
 * Fills a table of places with panel forms, stacks them beside the browser and carries selection,
 * parameters and commands between them and the engine. createSubForms has to run first: notify
 * does nothing until it sets m_ready, and destroySubForms clears that flag before deleting the
 * forms. Panels are reached as roles of a place, and an absent role is skipped. Key, bend and
 * wheel events are only stored in atomics when they arrive; applyAudioDisplays later moves them to
 * the mapping panel. Commands open dialogs by name, and one that is not registered has the effect
 * of a cancelled one.
 */
#include "application/forms/MainForm.h"

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/Zone.h"
#include "Engine/Patch/PatchConverter.h"
#include "Engine/Samples/SampleData.h"
#include "application/forms/AboutDialog.h"
#include "application/forms/AppForm.h"
#include "application/forms/Dialogs.h"
#include "application/forms/ProductConfiguration.h"
#include "dsp/devices/AudioIO.h"
#include "gp/Assert.h"
#include "gp/Settings.h"
#include "uia/Controller.h"
#include "uia/DragDrop.h"
#include "vgl/SkinResources.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace zorvik {

namespace {

constexpr std::int32_t kAllFlags = 31;

const MainForm::PlaceInfo kPlaces[MainForm::kPlaceCount] = {
    {25, "BrowserForm", "Browser", false, MainForm::kBrowserWidth, 591},
    {3, "SourceForm", "Source panel", true, 796, 222},
    {2, "ModSwitchForm", "Module switch bar", true, 796, 15},
    {1, "ModulationForm", "Modulation panel", true, 796, 95},
    {21, "PlaceholderForm", "Modulation placeholder", false, 796, 95},
    {18, "EfxHeadForm", "Effect head bar", true, 796, 15},
    {20, "EfxForm", "Effect panel", true, 796, 116},
    {19, "EffectPlaceholderForm", "Effect placeholder", false, 796, 116},
    {4, "MappingForm", "Mapping panel", true, 796, 116},
    {7, "KeyboardForm", "Keyboard bar", false, 796, 22},
};

// The order must match the flag arrays in createSubForms and destroySubForms, which pair names and
// flags by index.
const char* const kViewSettings[] = {"ShowKeyboard", "ShowEffects", "ShowModulation", "ShowTheBrowser"};

bool zoneHoldsKey(const Zone& z, std::int32_t key)
{
    // Both ends belong to the zone: one from 36 to 47 holds twelve keys.
    return key >= z.lowKey && key <= z.highKey;
}

} // namespace

// ---------------------------------------------------------------------------

MainFormBase::~MainFormBase()
{
    if (m_audioIO)
        m_audioIO->suspend(true);
}

void MainFormBase::chooseLibraryFolder(bool showRestartNote)
{
    DialogRequest request;
    request.text = "Select library folder";
    request.values["restartNote"] = showRestartNote ? 1.0 : 0.0;
    runDialog(dialog::kFolderChooser, request, -1);
}

// ---------------------------------------------------------------------------

const MainForm::PlaceInfo& MainForm::placeInfo(int place)
{
    // An index outside the table is clamped to its first or last row, so the reference is valid
    // for any argument.
    return kPlaces[std::clamp(place, 0, kPlaceCount - 1)];
}

MainForm::MainForm() = default;

MainForm::~MainForm()
{
    // Does nothing when the forms were already destroyed by an earlier call.
    destroySubForms();
}

void MainForm::createSubForms()
{
    for (int p = 0; p < kPlaceCount; ++p) {
        const PlaceInfo& info = kPlaces[p];
        if (p == kBrowser && ProductConfiguration::embedded)
            continue;
        vgl::Form* form = vgl::createFormByName(info.className);
        // Hands the engine over before load(), so a form that needs it while loading does not
        // depend on being hosted yet.
        if (auto* app = dynamic_cast<AppForm*>(form))
            app->setEngineCache(m_engine);
        if (form) {
            if (!form->skin())
                form->setSkinResources(skinResources());
            if (form->load(info.frmId)) {
                addForm(form, 0, 0, form->width(), form->height(), info.shown);
            } else {
                delete form;
                form = nullptr;
            }
        }
        if (!form) {
            char label[96];
            std::snprintf(label, sizeof label, "%s (FRM %d): not built yet", info.label, info.frmId);
            form = new PendingForm(label, info.width, info.height);
            addForm(form, 0, 0, info.width, info.height, info.shown);
        }
        m_forms[static_cast<std::size_t>(p)] = form;
    }
    // The steps from here on reach other panels through their roles, so they wait until the loop
    // has filled the table. The source panel's own sub-forms are created before the main form is
    // attached to it.
    if (SourceRole* s = source())
        s->createSourceSubForms();
    if (BrowserRole* b = role<BrowserRole>(kBrowser))
        b->setUp();
    if (SourceRole* s = source())
        s->attachMainForm(this);
    if (EffectRole* e = efx())
        e->buildPresetMenus();
    // Must be set before the selection below, because notify ignores calls while it is false.
    m_ready = true;
    if (ProductConfiguration::hostMode == 1 && gpSettings) {
        bool* flags[] = {&m_showKeyboard, &m_showEffects, &m_showModulation, &m_showBrowser};
        for (int i = 0; i < 4; ++i) {
            // A setting that cannot be read leaves the view shown, as 1 is both the default passed
            // and the starting value.
            std::int32_t v = 1;
            gpSettings->readInt(kViewSettings[i], 1, &v, SettingsScopeUserThenMachine);
            *flags[i] = v != 0;
        }
    }
    gProgramSettings.cloneNewGroup = 0;
    selectInstrument(0);
    // Needed although selectInstrument notifies too: with no instrument in slot 0 that call
    // returns early, and the panels and views would not be brought up to date.
    notify(kAllFlags);
}

void MainForm::destroySubForms()
{
    // Makes a second call harmless, for example the destructor's after an explicit one, and keeps
    // view flags from being written before they were read.
    if (!m_ready)
        return;
    if (ProductConfiguration::hostMode == 1 && gpSettings) {
        const bool flags[] = {m_showKeyboard, m_showEffects, m_showModulation, m_showBrowser};
        for (int i = 0; i < 4; ++i)
            gpSettings->writeInt(kViewSettings[i], flags[i] ? 1 : 0, SettingsScopeUser);
    }
    // Cleared before the forms go, so a notification sent during the teardown cannot reach a panel
    // that is already deleted.
    m_ready = false;
    for (vgl::Form*& f : m_forms) {
        if (!f)
            continue;
        // Taken out of the window's list before it is deleted, so that the list never holds a
        // dangling pointer.
        removeForm(f);
        delete f;
        f = nullptr;
    }
    m_engine = nullptr;
}

// Stacks the active forms from top to bottom, with the browser as a column to their left when it
// is shown. With `from` given, only that form and the ones after it are moved; the earlier ones
// keep their rectangles but still count towards the height.
void MainForm::relayout(vgl::Form* from)
{
    if (ProductConfiguration::embedded) {
        FormWindow::relayout(from);
        return;
    }
    vgl::Form* browser = subForm(kBrowser);
    // count() doubles as "not found". With no browser it equals no index, so the loop below skips
    // nothing on its account.
    const std::uint32_t browserEntry = browser ? findForm(browser) : count();
    const bool browserShown = browserEntry < count() && browser->isActive();
    const int x = browserShown ? m_entries[browserEntry].rect.width() : 0;
    std::uint32_t start = 0;
    if (from) {
        start = findForm(from);
        // A form that is not in the list causes a full layout rather than none.
        if (start == count())
            start = 0;
    }
    int y = 0;
    for (std::uint32_t i = 0; i < count(); ++i) {
        Entry& e = m_entries[i];
        if (i == browserEntry || !e.form->isActive())
            continue;
        if (i >= start) {
            const int w = e.rect.width(), h = e.rect.height();
            e.rect = uia::Rect{x, y, x + w, y + h};
            e.form->markAllDirty();
        }
        // Inactive forms add no height, so the next one closes the gap. After active forms of 222,
        // 15 and 95 pixels the fourth starts at y = 332.
        y += e.rect.height();
    }
    if (browserShown) {
        Entry& b = m_entries[browserEntry];
        const int w = b.rect.width();
        // The browser is placed last because it takes the full height of the stack, known only
        // after the loop.
        b.rect = uia::Rect{0, 0, w, y};
        b.form->setSize({w, y});
        b.form->markAllDirty();
    }
}

bool MainForm::routeDrag(int code, uia::DragInfo& drag)
{
    const int i = entryAt(drag.x, drag.y);
    if (i < 0)
        return false;
    const Entry& e = m_entries[static_cast<std::size_t>(i)];
    const int x = drag.x, y = drag.y;
    // The form expects positions relative to its own corner. The caller's record is changed for
    // the call and restored afterwards, so the caller can go on using it in window coordinates.
    drag.x -= e.rect.left;
    drag.y -= e.rect.top;
    const bool taken = e.form->handleEvent(code, &drag);
    drag.x = x;
    drag.y = y;
    return taken;
}

// ---------------------------------------------------------------------------
// Change flags and views

void MainForm::refreshPlace(int place) const
{
    if (RefreshRole* r = role<RefreshRole>(place))
        r->refreshPanel();
}

void MainForm::notify(std::int32_t flags)
{
    if (!m_ready)
        return;
    SourceRole* s = source();
    MappingRole* m = mapping();
    // The value is compared as a whole, not bit by bit: 31 is a case of its own, and a combination
    // such as 3 matches no case and does nothing.
    switch (flags) {
    case 31:
        if (s)
            s->update(31);
        refreshPlace(kModSwitch);
        refreshPlace(kModulation);
        if (m)
            m->refresh();
        refreshPlace(kKeyboard);
        if (EffectRole* h = efxHead())
            h->update();
        if (EffectRole* e = efx())
            e->update();
        if (m)
            m->refresh();
        // Comes last in the full refresh: it makes the visible forms match the view flags, and a
        // panel it brings back is refreshed once more by its show method.
        applyViewFlags();
        break;
    case 256:
        if (s)
            s->update(256);
        refreshPlace(kModSwitch);
        refreshPlace(kModulation);
        if (EffectRole* h = efxHead())
            h->update();
        if (EffectRole* e = efx())
            e->update();
        // Unlike the full refresh, this case only resets the mapping panel's editors and leaves
        // the view flags alone.
        if (m)
            m->resetEditors();
        break;
    case 512:
        if (s)
            s->update(512);
        if (m)
            m->refresh();
        break;
    case 1024:
        if (s)
            s->update(1024);
        break;
    case 64:
        if (m)
            m->refresh();
        break;
    case 1:
    case 2:
    case 4:
    case 16:
    case 32:
        if (EffectRole* e = efx())
            e->onNotify(flags);
        // The master filter's head shows the same state as its panel.
        if (flags == 32)
            if (EffectRole* h = efxHead())
                h->onNotify(flags);
        break;
    case 4096:
    case 8192:
    case 0x4000:
    case 0x10000:
        if (EffectRole* h = efxHead())
            h->onNotify(flags);
        break;
    default:
        break;
    }
}

void MainForm::swapIn(int off, int on)
{
    vgl::Form* a = subForm(off);
    vgl::Form* b = subForm(on);
    // Does nothing when the wanted form is already showing, so the show methods can be called
    // repeatedly without causing a new layout.
    if (b && !b->isActive())
        switchForms(a, b);
}

void MainForm::showModulation(bool on)
{
    if (on) {
        // Has to be read before the swap, since afterwards the panel is active in either case.
        // Only a panel that was really hidden is refreshed.
        const bool wasHidden = subForm(kModulation) && !subForm(kModulation)->isActive();
        swapIn(kModulationPlaceholder, kModulation);
        if (wasHidden)
            refreshPlace(kModulation);
    } else {
        swapIn(kModulation, kModulationPlaceholder);
    }
    m_showModulation = on;
}

// The mapping panel and the keyboard bar share one position: exactly one is meant to show, and
// switching the panel off brings the bar in. The state is kept in m_showKeyboard, which is saved
// as "ShowKeyboard".
void MainForm::showMapping(bool on)
{
    if (on) {
        const bool wasHidden = subForm(kMapping) && !subForm(kMapping)->isActive();
        swapIn(kKeyboard, kMapping);
        if (wasHidden)
            if (MappingRole* m = mapping())
                m->refresh();
    } else {
        swapIn(kMapping, kKeyboard);
    }
    m_showKeyboard = on;
}

void MainForm::showEffects(bool on)
{
    if (on) {
        const bool wasHidden = subForm(kEfx) && !subForm(kEfx)->isActive();
        swapIn(kEfxPlaceholder, kEfx);
        if (wasHidden)
            if (EffectRole* e = efx())
                e->update();
    } else {
        swapIn(kEfx, kEfxPlaceholder);
    }
    m_showEffects = on;
}

void MainForm::showBrowser(bool on)
{
    if (ProductConfiguration::embedded)
        return;
    if (vgl::Form* b = subForm(kBrowser)) {
        if (b->isActive() != on)
            setFormActive(b, on);
        // Stored only when there is a browser form, so a call without one leaves the remembered
        // choice as it was.
        m_showBrowser = on;
    }
}

void MainForm::applyViewFlags()
{
    showModulation(m_showModulation);
    showMapping(m_showKeyboard);
    showEffects(m_showEffects);
    if (!ProductConfiguration::embedded)
        showBrowser(m_showBrowser);
}

// ---------------------------------------------------------------------------
// The audio thread's displays

void MainForm::onKey(std::int32_t key, bool on)
{
    // Lets one call in at a time. A call that overlaps another takes its count back and returns
    // without recording its key, so this method never waits.
    if (m_keyReentry.fetch_add(1, std::memory_order_acquire) > 0) {
        m_keyReentry.fetch_sub(1, std::memory_order_release);
        return;
    }
    // A negative key asks for all highlights to be cleared. Keys above 127 have no bit and only
    // count as activity.
    if (key < 0) {
        m_clearKeys.store(true, std::memory_order_release);
    } else if (key < 128) {
        if (on)
            m_lastPlayedKey.store(key, std::memory_order_relaxed);
        // One bit for each key in words of 32: key 60 is bit 28 of word 1, as 60 >> 5 is 1 and 60
        // & 31 is 28.
        const std::uint32_t bit = 1u << (key & 31);
        auto& word = m_keysDown[static_cast<std::size_t>(key >> 5)];
        if (on)
            word.fetch_or(bit, std::memory_order_relaxed);
        else
            word.fetch_and(~bit, std::memory_order_relaxed);
        // Set after the down bit and with release order, so that whoever takes this mark with
        // acquire order also sees the key state stored before it.
        m_keysChanged[static_cast<std::size_t>(key >> 5)].fetch_or(bit, std::memory_order_release);
    }
    m_activity.store(true, std::memory_order_relaxed);
    stirTimers();
    m_keyReentry.fetch_sub(1, std::memory_order_release);
}

void MainForm::stirTimers() noexcept
{
    // The pointer may be null, and then there is no controller to wake; the stored changes stay
    // until applyAudioDisplays is next called.
    if (uia::Controller* c = m_timerStir.load(std::memory_order_acquire))
        c->stir();
}

void MainForm::showPitchBend(float value)
{
    // The value is stored before the flag, whose release order publishes it. The other way round,
    // the reader could take the flag and show the old value.
    m_bend.store(value, std::memory_order_relaxed);
    m_bendChanged.store(true, std::memory_order_release);
    m_activity.store(true, std::memory_order_relaxed);
    stirTimers();
}

void MainForm::showModWheel(float value)
{
    // Same order as for the pitch bend: value first, then the flag that announces it.
    m_wheel.store(value, std::memory_order_relaxed);
    m_wheelChanged.store(true, std::memory_order_release);
    m_activity.store(true, std::memory_order_relaxed);
    stirTimers();
}

// Takes over what onKey, showPitchBend and showModWheel stored, and tells whether there was
// anything to show. Several events between two calls merge: a key pressed and released in that
// time is shown only in its last state.
bool MainForm::applyAudioDisplays()
{
    MappingRole* m = mapping();
    bool shown = false;
    // exchange reads and clears in one step, so a request arriving at this moment is either
    // handled now or left for the next call, not lost. The clearing goes first so that key changes
    // taken below are drawn on top of it.
    if (m_clearKeys.exchange(false, std::memory_order_acq_rel)) {
        shown = true;
        if (m)
            m->highlightKey(-1, false);
    }
    for (std::size_t w = 0; w < m_keysChanged.size(); ++w) {
        std::uint32_t changed = m_keysChanged[w].exchange(0, std::memory_order_acq_rel);
        shown = shown || changed != 0;
        // Read after the change marks were taken; together with the release order in onKey this
        // gives a state at least as new as the mark.
        const std::uint32_t down = m_keysDown[w].load(std::memory_order_relaxed);
        while (changed) {
            const int bit = __builtin_ctz(changed);
            // Clears the lowest set bit, so the loop runs once for each changed key. Bit 28 of
            // word 1 gives key 1 * 32 + 28 = 60 again.
            changed &= changed - 1;
            if (m)
                m->highlightKey(
                    static_cast<std::int32_t>(w * 32 + static_cast<std::size_t>(bit)), (down >> bit) & 1u);
        }
    }
    if (m_bendChanged.exchange(false, std::memory_order_acq_rel)) {
        shown = true;
        if (m)
            m->setPitchBendDisplay(m_bend.load(std::memory_order_relaxed));
    }
    if (m_wheelChanged.exchange(false, std::memory_order_acq_rel)) {
        shown = true;
        if (m)
            m->setModWheelDisplay(m_wheel.load(std::memory_order_relaxed));
    }
    // Relaxed order is enough here, as no other data is read on the strength of this flag.
    if (m_activity.exchange(false, std::memory_order_relaxed)) {
        shown = true;
        markSourceFormDirty();
    }
    return shown;
}

// ---------------------------------------------------------------------------
// Selection

std::int32_t MainForm::currentSlot() const
{
    // Slots run from 0 to 7; without an engine no slot is current, whatever the stored number is.
    return m_engine && m_currentSlot >= 0 && m_currentSlot <= 7 ? m_currentSlot : -1;
}

std::int32_t MainForm::currentInstrument() const
{
    const std::int32_t slot = currentSlot();
    // Stricter than currentSlot: the slot must also hold an instrument. A result of 0 or more
    // therefore also means that m_engine is not null, which callers rely on.
    return slot >= 0 && m_engine->hasInstrument(slot) ? slot : -1;
}

Instrument* MainForm::instrument() const
{
    const std::int32_t slot = currentInstrument();
    return slot >= 0 ? m_engine->instrument(slot) : nullptr;
}

std::int32_t MainForm::currentGroup() const
{
    return instrument() ? m_currentGroup : -1;
}

void MainForm::setCurrentGroup(std::int32_t g)
{
    Instrument* ins = instrument();
    if (!ins || g == m_currentGroup)
        return;
    // The index is kept both here and in the instrument, so changes should go through this method
    // to keep the two in step.
    m_currentGroup = g;
    ins->activeGroupIdx = g;
}

std::int32_t MainForm::currentZone() const
{
    const Instrument* ins = instrument();
    return ins ? ins->currentZoneIdx : -1;
}

std::int32_t MainForm::sourceMode() const
{
    const SourceRole* s = source();
    return s ? s->sourceMode() : 0;
}

std::int32_t MainForm::editMode() const
{
    const SourceRole* s = source();
    return s ? s->editMode() : 0;
}

bool MainForm::isEditAll() const
{
    const SourceRole* s = source();
    return s ? s->isEditAll() : false;
}

// Makes the slot current and repairs its selection before the panels are refreshed. An empty or
// invalid slot only sets "no instrument" and sends no notification, so a caller that needs a
// refresh then must ask for it.
void MainForm::selectInstrument(std::int32_t slot)
{
    if (slot < 0 || !m_engine || !m_engine->hasInstrument(slot)) {
        m_currentSlot = -1;
        return;
    }
    m_currentSlot = slot;
    Instrument* ins = m_engine->instrument(slot);
    // An index outside the zone list becomes the first zone, or -1 when the instrument has none.
    if (ins->currentZoneIdx < 0 || ins->currentZoneIdx >= ins->zoneCount())
        ins->currentZoneIdx = ins->zoneCount() > 0 ? 0 : -1;
    if (ins->currentZoneIdx >= 0) {
        selectZone(ins->currentZoneIdx);
    } else {
        // With no zone to take the group from, the index left by the previous instrument is kept
        // if it fits this one, and otherwise becomes 0.
        if (m_currentGroup < 0 || m_currentGroup >= ins->groupCount())
            m_currentGroup = 0;
        ins->setActiveGroup(m_currentGroup);
        if (SourceRole* s = source())
            s->applyEditSelection(false);
    }
    // Cleared before the notification, so panels that ask isBusy() while refreshing are not turned
    // away.
    m_busy = false;
    notify(kAllFlags);
}

// Chooses a zone, marks the groups to be edited with it according to the edit mode, and makes its
// group current. An index without a zone changes nothing.
void MainForm::selectZone(std::int32_t z)
{
    Instrument* ins = instrument();
    Zone* zone = ins ? ins->zone(z) : nullptr;
    if (!zone)
        return;
    // nextZoneByKey steps on from here. The division drops the half: a zone from 36 to 47 gives
    // 41.
    m_keyPosition = (zone->lowKey + zone->highKey) / 2;
    const std::int32_t mode = editMode();
    // True for a zone that is not linked to another itself, whose group has playback mode 4 and to
    // which other zones are linked. Its edit marks then go to the groups of those linked zones
    // rather than to its own.
    const bool sliceSource = zone->sourceZoneIdx < 0 && zone->group
        && zone->group->playback.playbackMode.load() == 4
        && m_engine->hasZonesLinkedTo(currentInstrument(), z);
    // Edit mode 2 keeps the existing marks, whichever zone is chosen.
    if (mode != 2) {
        if (sliceSource) {
            for (std::int32_t g = 0; g < ins->groupCount(); ++g)
                ins->group(g)->selectedForEdit = 0;
            bool any = false;
            for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
                Zone* other = ins->zone(i);
                // Linked zones that were already marked decide which groups are edited, so an
                // earlier choice among them survives selecting the source zone again.
                if (other->sourceZoneIdx == z && other->selectedForEdit && other->group) {
                    other->group->selectedForEdit = 1;
                    any = true;
                }
            }
            // With no linked zone marked, all of them that have a group are marked; otherwise this
            // selection would leave no group to edit.
            if (!any)
                for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
                    Zone* other = ins->zone(i);
                    if (other->sourceZoneIdx == z && other->group) {
                        other->group->selectedForEdit = 1;
                        other->selectedForEdit = 1;
                    }
                }
        } else if (mode == 1 && mapping() && mapping()->countHighlightedKeys() > 1) {
            // With several keys highlighted in edit mode 1 the group is added to the marks instead
            // of replacing them.
            if (zone->group)
                zone->group->selectedForEdit = 1;
        } else {
            selectOnlyGroup(currentInstrument(), zone->groupIndex);
        }
    }
    // Not forced, so with keyFollow off the current zone stays where it is, while the marks above
    // and the group below still follow the chosen zone.
    selectZoneObject(currentInstrument(), zone, false);
    setCurrentGroup(zone->groupIndex);
}

void MainForm::selectZoneObject(std::int32_t slot, Zone* zone, bool force)
{
    Instrument* ins = m_engine ? m_engine->instrument(slot) : nullptr;
    if (!ins)
        return;
    // A null zone clears the selection regardless of keyFollow; only choosing a zone depends on
    // that setting or on `force`.
    if (!zone)
        ins->currentZoneIdx = -1;
    else if (gProgramSettings.keyFollow || force)
        ins->currentZoneIdx = ins->indexOfZone(zone);
}

Zone* MainForm::zoneAtKey(std::int32_t key) const
{
    const Instrument* ins = instrument();
    if (!ins)
        return nullptr;
    // Where zones overlap, the first in the instrument's order is the answer, even if the current
    // zone holds the key too.
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i)
        if (zoneHoldsKey(*ins->zone(i), key))
            return ins->zone(i);
    return nullptr;
}

void MainForm::selectZoneAtKey(std::int32_t key)
{
    if (Zone* z = zoneAtKey(key))
        selectZone(instrument()->indexOfZone(z));
    // Without keyFollow the current zone did not move, so the panels are not refreshed.
    if (gProgramSettings.keyFollow)
        notify(256);
}

void MainForm::selectZoneOfPlayedKey()
{
    const std::int32_t key = m_lastPlayedKey.load(std::memory_order_relaxed);
    if (key > 0) {
        selectZoneAtKey(key);
        // Marks the key as used, so one played note selects its zone once and does not override a
        // later choice by the user.
        m_lastPlayedKey.store(-1, std::memory_order_relaxed);
    }
}

// Walks the keyboard from m_keyPosition until it meets a zone other than the one it started in.
// With zones 36 to 47 and 48 to 59 and the position at 41, stepping up passes 42 to 47 and answers
// the second zone at 48. It returns an index and moves the key position, but does not select the
// zone.
std::int32_t MainForm::nextZoneByKey(bool up)
{
    Instrument* ins = instrument();
    const std::int32_t selected = currentZone();
    if (!ins || selected < 0 || ins->zoneCount() <= 1)
        return selected;
    const Zone* start = zoneAtKey(m_keyPosition);
    for (int step = 0; step < 128; ++step) {
        m_keyPosition += up ? 1 : -1;
        // The position runs from 0 to 128 and wraps at both ends, so the search goes on from the
        // other end of the keyboard.
        if (m_keyPosition < 0)
            m_keyPosition = 128;
        else if (m_keyPosition > 128)
            m_keyPosition = 0;
        const Zone* z = zoneAtKey(m_keyPosition);
        if (z && z != start)
            return ins->indexOfZone(z);
    }
    // No other zone was met within 128 steps, so the selection stays.
    return selected;
}

std::int32_t MainForm::firstFreeKey(std::int32_t start, std::int32_t n) const
{
    if (!instrument())
        return start;
    for (std::int32_t k = start; k < start + n; ++k)
        if (!zoneAtKey(k))
            return k;
    // Every key in the range is taken. The answer is then the same as for a free `start`, so a
    // caller that must tell them apart has to check the key itself.
    return start;
}

std::int32_t MainForm::linkedZone() const
{
    const std::int32_t slot = currentInstrument();
    const std::int32_t z = currentZone();
    if (slot < 0 || z < 0)
        return -1;
    // For a zone linked to another the answer is that other zone's index; otherwise, or if it is
    // not in this instrument, it is the current zone itself.
    if (Zone* linked = m_engine->linkedZone(slot, z)) {
        const std::int32_t i = instrument()->indexOfZone(linked);
        if (i >= 0)
            return i;
    }
    return z;
}

void MainForm::selectOnlyGroup(std::int32_t slot, std::int32_t g)
{
    Instrument* ins = m_engine ? m_engine->instrument(slot) : nullptr;
    if (!ins)
        return;
    // Writes the mark of every group, so an index that matches none, such as -1, clears them all.
    for (std::int32_t i = 0; i < ins->groupCount(); ++i)
        ins->group(i)->selectedForEdit = i == g ? 1 : 0;
}

void MainForm::refreshEditSelection(std::int32_t slot)
{
    if (currentSlot() >= 0 && m_engine && m_engine->hasInstrument(slot))
        if (SourceRole* s = source())
            s->applyEditSelection(false);
}

bool MainForm::isKeyHeld(std::int32_t key) const
{
    return std::find(m_heldKeys.begin(), m_heldKeys.end(), key) != m_heldKeys.end();
}

void MainForm::setKeyHeld(std::int32_t key, bool held)
{
    if (!zoneAtKey(key))
        return;
    const bool listed = isKeyHeld(key);
    // The list holds a key at most once: it is added only when absent and removed only when
    // present, so repeated calls with the same state change nothing.
    if (listed && !held)
        m_heldKeys.erase(std::remove(m_heldKeys.begin(), m_heldKeys.end(), key), m_heldKeys.end());
    else if (!listed && held)
        m_heldKeys.push_back(key);
}

void MainForm::markSourceFormDirty()
{
    if (SourceRole* s = source())
        s->signalActivity();
}

void MainForm::updateMapping(std::int32_t key, bool down, std::int32_t a, std::int32_t b)
{
    if (MappingRole* m = mapping())
        m->playKey(key, down, a, b);
    markSourceFormDirty();
}

bool MainForm::hasActiveEdit() const
{
    const SourceRole* s = source();
    const EffectRole* e = efx();
    return (s && s->hasActiveEdit()) || (e && e->hasActiveEdit());
}

void MainForm::setSelectedEffect(std::int32_t e)
{
    m_selectedEffect = e;
    if (EffectRole* r = efx())
        r->update();
}

// ---------------------------------------------------------------------------
// Parameters

void MainForm::queryParameter(std::int32_t& out, std::int32_t id, std::int32_t a, std::int32_t b) const
{
    const std::int32_t slot = currentInstrument();
    // Reading with no current instrument gives 0, which cannot be told from a parameter whose
    // value is 0.
    out = slot < 0 ? 0 : m_engine->getParameter(slot, id, kReadRaw, -1, a, b).word.asInt();
}

void MainForm::setGroupParameter(std::int32_t id, ParameterWord value, std::int32_t group, std::int32_t flag)
{
    Instrument* ins = instrument();
    if (!ins || group < 0)
        return;
    const std::int32_t slot = currentInstrument();
    // In the other source modes the engine receives the group directly and the edit marks stay
    // untouched.
    if (sourceMode() != 3) {
        m_engine->setParameter(slot, id, value, -1, group, flag);
        return;
    }
    // Only the given group: the edit marks are set aside for the call.
    std::vector<std::int32_t> marked;
    for (std::int32_t g = 0; g < ins->groupCount(); ++g)
        if (ins->group(g)->selectedForEdit) {
            // Remembers the marks in a list while clearing them, so that they can be put back
            // exactly after the call.
            marked.push_back(g);
            ins->group(g)->selectedForEdit = 0;
        }
    if (Group* target = ins->group(group))
        target->selectedForEdit = 1;
    m_engine->setParameter(slot, id, value, -1, group, flag);
    // Cleared again before the restore: if the target was marked earlier, it is in the list and
    // gets its mark back; if not, it ends unmarked as it began.
    if (Group* target = ins->group(group))
        target->selectedForEdit = 0;
    for (std::int32_t g : marked)
        ins->group(g)->selectedForEdit = 1;
}

void MainForm::moveEffectSlot(std::int32_t x, std::int32_t effect)
{
    const std::int32_t slot = currentInstrument();
    if (slot < 0 || effect < 0 || effect > 2)
        return;
    // When all groups are edited, group 0 stands for them in reading and writing; otherwise it is
    // the current group, with 0 in place of -1.
    const std::int32_t group = isEditAll() ? 0 : std::max(currentGroup(), 0);
    const std::int32_t ids[3] = {186, 220, 218};
    std::int32_t position[3];
    // The parameters hold positions from 1 to 3; the code works with 0 to 2 and adds the 1 again
    // when writing.
    for (int i = 0; i < 3; ++i)
        position[i] = m_engine->getParameter(slot, ids[i], kReadRaw, -1, group, 0).word.asInt() - 1;
    // The borders between the three positions depend on where effect 0 stands now: 206 and 318
    // when it is first, 140 and 318 when second, 140 and 252 when third.
    int first = 206, second = 318;
    if (position[0] + 1 == 2)
        first = 140, second = 318;
    else if (position[0] + 1 == 3)
        first = 140, second = 252;
    // x is in the effect head bar's coordinates (the head converts its
    // release point to its host), so the browser's width plays no part.
    const std::int32_t target = x <= first ? 0 : x <= second ? 1 : 2;
    // The effect already at the target takes the moved one's old position, so no two end up in the
    // same place. From positions 0, 1, 2, dropping effect 0 at x = 400 gives target 2 and the
    // order 2, 1, 0, written as 3, 2, 1.
    for (int i = 0; i < 3; ++i)
        if (i != effect && position[i] == target)
            position[i] = position[effect];
    position[effect] = target;
    for (int i = 0; i < 3; ++i)
        m_engine->setParameter(slot, ids[i], ParameterWord::ofInt(position[i] + 1), -1, group, 0);
    m_selectedEffect = 0;
    if (EffectRole* e = efx())
        e->update();
}

// ---------------------------------------------------------------------------
// Commands

std::int32_t MainForm::addSampleZones(std::int32_t slot, const LocationPath& path, std::int32_t a,
    std::int32_t, std::int32_t key, std::int32_t n)
{
    // Answers -2 for a key above 127, an MVI file, a zone over the whole keyboard or a -2 from the
    // engine. Otherwise it answers 0, whether a zone was added or the attempt failed, so 0 is no
    // proof of success.
    if (!m_engine)
        return 0;
    std::int32_t group = std::max(currentGroup(), 0);
    if (key > 127)
        return -2;
    // At least one key is covered. The upper end stops at 127: key 120 with 12 keys would reach
    // 131 and gives 120 to 127.
    n = std::max(n, 1);
    const std::int32_t low = std::min(key, 127);
    const std::int32_t high = std::min(key + n - 1, 127);
    const bool wholeKeyboard = n == 128 && key == 0;
    std::string ext = path.extension().c_str();
    for (char& c : ext)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool loopFile = ext == "QL2" || ext == "QLX";
    // Loaded into slot 0 by loadFileIntoSlot instead of being added as a sample; the slot and key
    // arguments play no part.
    if (ext == "MVI") {
        loadFileIntoSlot(0, path);
        return -2;
    }
    if (!m_engine->hasInstrument(slot))
        return 0;
    // The normal case puts the sample into a new group. addToCurrentGroup asks for the current one
    // instead, and it holds for a single addition because it is reset below.
    if (!addToCurrentGroup) {
        group = m_engine->addGroup(slot, -1);
        if (group < 0)
            return 0;
        PatchConverter::convertGroupV0(*m_engine, slot, group);
    }
    addToCurrentGroup = false;
    const std::int32_t zi = m_engine->addSamplesToGroup(slot, path, group, 0, a, nullptr);
    if (zi == -2)
        return -2;
    if (zi < 0)
        return 0;
    Instrument* ins = m_engine->instrument(slot);
    Zone* z = ins->zone(zi);
    if (!z)
        return 0;
    // The new zone gets its whole basic state here: the key range, full velocity range, no fades,
    // the uncut sample and neutral volume, pan and tune.
    z->lowKey = static_cast<std::uint8_t>(low);
    z->highKey = static_cast<std::uint8_t>(high);
    z->lowVelocity = 1;
    z->highVelocity = 127;
    // Over the whole keyboard the lowest key would be 0, so the root key comes from the settings,
    // limited to 0 to 127. In a narrower range it is the lowest key.
    z->rootKey = static_cast<std::uint8_t>(
        wholeKeyboard ? std::clamp(gProgramSettings.defaultRootKey, 0, 127) : low);
    z->fadeLowKey = z->fadeHighKey = z->fadeLowVelo = z->fadeHighVelo = 0;
    z->sampleStart = z->sampleEnd = 0;
    z->zoneVolume = 1.0f;
    z->zonePan = 0.5f;
    z->zoneTune = 1.0f;
    z->selectedForEdit = 1;
    // The key range was written straight into the zone, so the engine's key indices have to be
    // rebuilt to match it.
    m_engine->rebuildKeyIndices();
    if (wholeKeyboard)
        return -2;
    // Forced, so a newly added zone becomes current even with keyFollow off.
    selectZoneObject(slot, z, true);
    setCurrentGroup(group);
    refreshEditSelection(0);
    if (loopFile) {
        // The slices are ensured before the two group parameters are set for the file.
        m_engine->ensureZoneSlices(slot, zi, 0.4f);
        setGroupParameter(189, ParameterWord::ofInt(4), group, 0);
        setGroupParameter(194, ParameterWord::ofInt(1), group, 0);
    }
    return 0;
}

void MainForm::loadFileIntoSlot(std::int32_t slot, const LocationPath& path)
{
    if (!m_engine)
        return;
    // isBusy() answers true while the file loads, and selectInstrument runs only after the flag is
    // cleared.
    m_busy = true;
    m_engine->loadStartupFile(slot, false, path, false);
    m_busy = false;
    // Channels follow the slot number plus one, so slot 0 gets channel 1. A load that leaves the
    // slot empty skips this.
    if (Instrument* ins = m_engine->instrument(slot))
        ins->midiChannel = static_cast<std::int8_t>(slot + 1);
    selectInstrument(slot);
}

std::int32_t MainForm::firstSliceKey(const Zone& zone) const
{
    // Starts just above the zone: one ending at 47 looks from 48 upwards. If no key up to 127 is
    // free, the starting key is the answer although it is occupied.
    const std::int32_t from = std::min<std::int32_t>(zone.highKey + 1, 127);
    for (std::int32_t k = from; k <= 127; ++k)
        if (!zoneAtKey(k))
            return k;
    return from;
}

std::int32_t MainForm::mapSlices()
{
    if (!m_engine)
        return 0;
    // Declared first so that it covers the whole method, the modal dialog included. If the
    // suspension did not succeed, nothing is changed and the answer is 0.
    ProcessingSuspension bracket(*m_engine);
    Instrument* ins = instrument();
    const std::int32_t zi = currentZone();
    Zone* zone = ins ? ins->zone(zi) : nullptr;
    if (!zone || !zone->sample || !bracket.ok())
        return 0;
    const std::int32_t slot = currentInstrument();
    const RetriggerInfo& r = zone->mRetriggerInfo;
    // Both signature numbers must be above 0, while bars and beats may be 0. If one fails, the
    // defaults replace the whole set, so that stored and default numbers do not mix.
    const bool ownSignature = r.signNominator > 0 && r.signDenominator > 0 && r.bars >= 0 && r.beats >= 0;
    DialogRequest request;
    request.engine = m_engine;
    request.slot = slot;
    request.zone = zi;
    // The slice count is the marker list's count word less one (its first
    // word is the sample's length); a zone without its own signature starts
    // at one bar of 4/4, never at the unset -1.
    request.values = {{"numerator", ownSignature ? r.signNominator : 4},
        {"denominator", ownSignature ? r.signDenominator : 4}, {"firstKey", firstSliceKey(*zone)},
        {"slices", std::max(zone->sliceMarkers.count() - 1, 0)},
        {"lengthMs",
            (zone->sample->frames + zone->sampleEnd - zone->sampleStart) / (zone->sample->rate * 0.001)},
        {"beats", ownSignature ? r.beats : 0}, {"bars", ownSignature ? r.bars : 1}};
    std::int32_t result = 0;
    // 0 means OK. A dialog that is not registered gives -1 and so counts as cancelled.
    if (runDialog(dialog::kSliceMap, request, -1) == 0) {
        // A dialog that returns no key gets the same proposal as before, and the key is limited to
        // 0 to 127 before use.
        const auto firstKey = static_cast<std::int32_t>(request.value("firstKey", firstSliceKey(*zone)));
        m_engine->createSliceZones(slot, zi, std::clamp(firstKey, 0, 127), request.value("envelope") != 0.0,
            static_cast<float>(request.value("attack")), static_cast<float>(request.value("release")), true,
            false, static_cast<float>(request.value("stretch")));
        m_engine->setParameter(slot, 194, ParameterWord::ofInt(0), -1, currentGroup(), 0);
        result = 1;
    }
    // Done after a cancelled dialog as well; only the result tells whether slices were mapped.
    if (SourceRole* s = source())
        s->applyEditSelection(false);
    return result;
}

void MainForm::exportSlicesMidi(std::int32_t slot, std::int32_t zoneIndex)
{
    if (!m_engine || slot < 0 || zoneIndex < 0)
        return;
    // linkedZone falls back to the current zone, so `zoneIndex` counts only when no zone is
    // current.
    const std::int32_t zi = linkedZone() >= 0 ? linkedZone() : zoneIndex;
    Zone* zone = m_engine->zone(slot, zi);
    // The rate is a divisor below, so a sample without a positive one cannot be exported.
    if (!zone || !zone->sample || zone->sample->rate <= 0.0f)
        return;
    // A negative key means there is no slice zone to write notes for, and the command ends before
    // the user is asked for a file.
    const std::int32_t firstKey = m_engine->firstSliceZoneKey(slot, zi);
    if (firstKey < 0)
        return;
    DialogRequest request;
    request.engine = m_engine;
    request.slot = slot;
    request.zone = zi;
    request.values["kind"] = 5;
    // Goes in as the suggested name and comes back as the chosen path; an empty path counts as
    // cancelled.
    request.text = "slices.mid";
    if (runDialog(dialog::kSaveFile, request, -1) != 0 || request.text.empty())
        return;
    // The length after trimming, in minutes; sampleEnd is added because it is an offset from the
    // sample's end. 88200 frames at 44100 Hz with no trimming last 2000 ms, or 1/30 minute.
    const double minutes = (zone->sample->frames + zone->sampleEnd - zone->sampleStart)
        / (static_cast<double>(zone->sample->rate) * 0.001) / 60000.0;
    const float engineTempo = m_engine->songTempo();
    // The zone's own tempo comes first, then the song's, then 120.
    const double tempo = zone->origTempo > 0.0f ? static_cast<double>(zone->origTempo)
        : engineTempo > 0.0f                    ? static_cast<double>(engineTempo)
                                                : 120.0;
    // 1/30 minute at a tempo of 120 gives 4 beats. The rounded estimate is used only if the zone
    // has no complete signature of its own.
    std::int32_t beats = static_cast<std::int32_t>(std::lround(minutes * tempo));
    std::int32_t denominator = 4;
    const RetriggerInfo& r = zone->mRetriggerInfo;
    if (r.signNominator > 0 && r.signDenominator > 0 && r.bars >= 0 && r.beats >= 0) {
        // Whole bars plus the remaining beats: two bars with numerator 4 and one beat more make 9.
        beats = r.signNominator * r.bars + r.beats;
        denominator = r.signDenominator;
    }
    LocationPath path;
    path.fromText(request.text.c_str(), request.text.size(), 2);
    m_engine->exportZoneSlicesAsMidi(slot, zi, path, String(""), static_cast<float>(firstKey),
        static_cast<float>(beats), static_cast<float>(denominator), 0.0f, 0.0);
}

void MainForm::selectAllSlices(std::int32_t slot, std::int32_t zone)
{
    if (slot >= 0)
        if (SourceRole* s = source())
            s->selectAllSlices(zone);
}

void MainForm::openOptionsDialog()
{
    // Copied before the dialog runs, so the later comparisons can tell which of the two settings
    // it changed.
    const std::uint8_t click = gProgramSettings.enableDefaultClick;
    const std::uint8_t groupOutput = gProgramSettings.useGroupOutput;
    DialogRequest request;
    request.engine = m_engine;
    runDialog(dialog::kOptions, request, -1);
    if (SourceRole* s = source())
        s->resetSampleZoom();
    // The panels are told only about a real change, and a place without an OptionsRole is passed
    // over.
    if (click != gProgramSettings.enableDefaultClick)
        for (int p : {kSource, kModulation, kEfx, kBrowser})
            if (OptionsRole* o = role<OptionsRole>(p))
                o->optionsChanged();
    if (groupOutput != gProgramSettings.useGroupOutput)
        if (Instrument* ins = instrument()) {
            if (!gProgramSettings.useGroupOutput) {
                ins->output = 0;
            } else {
                // -1 marks the instrument as having no single output of its own while the groups'
                // outputs are used; switching the option off puts it back to output 0.
                ins->output = static_cast<std::int8_t>(-1);
                m_engine->setParameter(currentInstrument(), 185, ParameterWord::ofInt(1), -1, -1, 0);
            }
        }
    refreshAll();
}

void MainForm::openKeyboardOptions(std::int32_t group)
{
    DialogRequest request;
    request.engine = m_engine;
    request.slot = currentInstrument();
    request.group = group;
    runDialog(dialog::kKeyboard, request, -1);
}

void MainForm::openAutomationDialog(
    std::int32_t id, std::int32_t extra, bool instrumentLevel, std::int32_t modulator)
{
    const std::int32_t slot = currentInstrument();
    if (!m_engine || slot < 0)
        return;
    DialogRequest request;
    request.engine = m_engine;
    request.slot = slot;
    // -1 addresses the instrument itself. The dialog may change this field, so the code below
    // reads the request again and not the current group.
    request.group = instrumentLevel ? -1 : currentGroup();
    request.values["target"] = id;
    request.values["extra"] = extra;
    request.values["modulator"] = modulator;
    // Result 1 assigns and 2 removes. A dialog that is not registered gives 0 and ends here like a
    // cancelled one.
    const std::int32_t result = runDialog(dialog::kAutomation, request, 0);
    if (result != 1 && result != 2)
        return;
    const std::int32_t type = static_cast<std::int32_t>(request.value("type", 2));
    if (result == 1) {
        // Envelope times take the controller at once; everything else glides.
        const bool envelope = (id >= 122 && id <= 127) || (id >= 130 && id <= 132);
        const float delay = envelope ? 0.0f : static_cast<float>(request.value("smoothing", 0));
        // The parameter's control position is where a soft take-over
        // controller has to arrive before it moves the parameter.
        const float position
            = m_engine->getParameter(slot, id, kReadControl, modulator, request.group, 0).word.asFloat();
        // A position that is not finite becomes 0, because clamp would let a NaN through; other
        // positions are limited to 0 to 1.
        m_engine->assignAutomation(slot, request.group, id, type,
            static_cast<std::int32_t>(request.value("controller", -1)), modulator, delay,
            std::isfinite(position) ? std::clamp(position, 0.0f, 1.0f) : 0.0f,
            request.value("softTakeOver", 1) != 0.0);
    } else {
        // The dialog names the assignment it removes: the list row's group,
        // modulator and target, which need not be the knob's.
        m_engine->assignAutomation(slot, request.group,
            static_cast<std::int32_t>(request.value("target", id)), type, -1,
            static_cast<std::int32_t>(request.value("modulator", modulator)), 0.0f, 0.0f, true);
    }
    // Both outcomes refresh all panels, as the assignment removed may belong to another control
    // than the one clicked.
    notify(31);
}

void MainForm::openTempoDialog(std::int32_t zone, std::int32_t group)
{
    if (currentInstrument() < 0)
        return;
    DialogRequest request;
    request.engine = m_engine;
    request.slot = currentInstrument();
    request.group = group;
    request.zone = zone;
    // Only a confirmed dialog refreshes the panels.
    if (runDialog(dialog::kTempo, request, -1) == 0)
        notify(256);
}

void MainForm::openNetworkSync()
{
    DialogRequest request;
    request.engine = m_engine;
    runDialog(dialog::kNetworkSync, request, -1);
}

void MainForm::showAbout()
{
    vgl::SkinResources skin;
    // The skin set is opened just for this dialog; without it the dialog is not shown and only a
    // trace line is written.
    if (!skin.open(10000, 10000)) {
        gpDebugPrint("the About dialog's skin set 10000 cannot be opened\n");
        return;
    }
    {
        // The inner block ends the dialog's life before the skin is closed, because the dialog was
        // given a pointer to it. Without an engine the SSE path is reported as off.
        AboutDialog about(std::string("About") + ProductConfiguration::caption, nullptr, &skin, nullptr,
            m_engine ? m_engine->sseEnabled() : false);
        about.show();
    }
    skin.close();
}

} // namespace zorvik
