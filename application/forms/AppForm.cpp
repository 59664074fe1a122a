/*
 * Gives the panel forms their way to the main panel and to the engine. The forwarding operations
 * look the main panel up afresh through mainForm(), pass the call on and fall back to a fixed
 * value when none is found; only the engine pointer is cached. Automation takes another path:
 * findAutomation turns the current selection into an engine lookup, and applyControlValue moves a
 * selector by the change stored in the object found. PendingForm stands apart from this and just
 * paints a framed label in a panel's place.
 */
#include "application/forms/AppForm.h"

#include "Engine/Core/SamplerEngine.h"
#include "Engine/Parameters/AutomationObject.h"
#include "application/forms/MainForm.h"
#include "gp/Assert.h"
#include "uia/Picture.h"
#include "vgl/BitmapFont.h"
#include "vgl/FormHost.h"
#include "vgl/FormView.h"
#include "vgl/Selector.h"
#include "vgl/SkinResources.h"
#include "vgl/SubForm.h"

namespace zorvik {

MainForm* AppForm::mainForm() const
{
    // A form may sit in a sub-form (or a page view inside one) of a panel:
    // the main panel is then the host of the form holding that sub-form.
    vgl::FormHost* h = host();
    // Each pass climbs one host. For a form in a sub-form of a panel, the first host is the
    // SubForm, the next is the host of the form holding it, which is the main panel. Eight steps
    // bound the walk, so a circular chain of hosts cannot hang it.
    for (int depth = 0; h && depth < 8; ++depth) {
        if (auto* m = dynamic_cast<MainForm*>(h))
            return m;
        if (auto* view = dynamic_cast<vgl::FormView*>(h))
            h = view->host();
        else if (auto* sub = dynamic_cast<vgl::SubForm*>(h))
            h = sub->form() ? sub->form()->host() : nullptr;
        else
            break;
    }
    return nullptr;
}

SamplerEngine* AppForm::engine()
{
    // The first engine found is kept, so later calls skip the walk. A null result is not kept: a
    // form asked before it is hosted tries again on the next call.
    if (!m_engine)
        if (MainForm* m = mainForm())
            m_engine = m->engine();
    return m_engine;
}

std::int32_t AppForm::currentInstrument() const
{
    const MainForm* m = mainForm();
    return m ? m->currentInstrument() : -1;
}

std::int32_t AppForm::currentGroup() const
{
    const MainForm* m = mainForm();
    return m ? m->currentGroup() : -1;
}

std::int32_t AppForm::currentZone() const
{
    const MainForm* m = mainForm();
    return m ? m->currentZone() : -1;
}

std::int32_t AppForm::linkedZone() const
{
    const MainForm* m = mainForm();
    return m ? m->linkedZone() : -1;
}

std::int32_t AppForm::linkedZoneOrCurrent()
{
    const std::int32_t slot = currentInstrument();
    SamplerEngine* e = engine();
    const std::int32_t z = currentZone();
    // Without an instrument, an engine or a current zone the answer is -1, which callers must test
    // before using it as an index.
    if (slot < 0 || !e || z < 0)
        return -1;
    if (Zone* linked = e->linkedZone(slot, z))
        if (Instrument* ins = e->instrument(slot)) {
            // The linked zone comes back as a pointer and is turned into an index of the same
            // instrument. If it is not in that instrument's list, the current zone is the answer
            // instead.
            const std::int32_t i = ins->indexOfZone(linked);
            if (i >= 0)
                return i;
        }
    return z;
}

Zone* AppForm::zoneAtKey(std::int32_t key) const
{
    const MainForm* m = mainForm();
    return m ? m->zoneAtKey(key) : nullptr;
}

std::int32_t AppForm::nextZoneByKey(bool up) const
{
    MainForm* m = mainForm();
    return m ? m->nextZoneByKey(up) : -1;
}

std::int32_t AppForm::selectZoneAtKey(std::int32_t key) const
{
    // The answer is 0 whether or not a zone holds the key, so it tells the caller nothing about
    // success.
    if (MainForm* m = mainForm())
        m->selectZoneAtKey(key);
    return 0;
}

std::int32_t AppForm::zoneToRemove() const
{
    const MainForm* m = mainForm();
    return m ? m->zoneToRemove() : -1;
}

void AppForm::setCurrentGroup(std::int32_t g) const
{
    if (MainForm* m = mainForm())
        m->setCurrentGroup(g);
}

void AppForm::selectZone(std::int32_t z) const
{
    if (MainForm* m = mainForm())
        m->selectZone(z);
}

void AppForm::selectInstrument(std::int32_t slot) const
{
    if (MainForm* m = mainForm())
        m->selectInstrument(slot);
}

void AppForm::refreshEditSelection(std::int32_t slot) const
{
    if (MainForm* m = mainForm())
        m->refreshEditSelection(slot);
}

bool AppForm::isBusy() const
{
    const MainForm* m = mainForm();
    // Without a main panel the form counts as busy, unlike the other flags, which fall back to
    // false or 0.
    return m ? m->isBusy() : true;
}

std::int32_t AppForm::sourceMode() const
{
    const MainForm* m = mainForm();
    return m ? m->sourceMode() : 0;
}

bool AppForm::isEditAll() const
{
    const MainForm* m = mainForm();
    return m ? m->isEditAll() : false;
}

std::int32_t AppForm::queryParameter(std::int32_t& out, std::int32_t id, std::int32_t a, std::int32_t b) const
{
    // Cleared first, so that both the reference and the result read 0 when there is no main panel
    // to fill it.
    out = 0;
    if (const MainForm* m = mainForm())
        m->queryParameter(out, id, a, b);
    return out;
}

void AppForm::setGroupParameter(
    std::int32_t id, ParameterWord value, std::int32_t group, std::int32_t flag) const
{
    MainForm* m = mainForm();
    if (!m)
        return;
    if (gpTraceEnabled())
        gpDebugPrint(
            "panel FRM %d sets parameter %d = 0x%08X (group %d)\n", resourceId(), id, value.bits, group);
    m->setGroupParameter(id, value, group, flag);
}

void AppForm::moveEffectSlot(std::int32_t x, std::int32_t effect) const
{
    if (MainForm* m = mainForm())
        m->moveEffectSlot(x, effect);
}

std::int32_t AppForm::selectedEffect() const
{
    const MainForm* m = mainForm();
    return m ? m->selectedEffect() : 0;
}

void AppForm::setSelectedEffect(std::int32_t e) const
{
    if (MainForm* m = mainForm())
        m->setSelectedEffect(e);
}

std::int32_t AppForm::mapSlices() const
{
    MainForm* m = mainForm();
    return m ? m->mapSlices() : 0;
}

void AppForm::exportSlicesMidi(std::int32_t slot, std::int32_t zone) const
{
    if (MainForm* m = mainForm())
        m->exportSlicesMidi(slot, zone);
}

void AppForm::selectAllSlices(std::int32_t slot, std::int32_t zone) const
{
    if (MainForm* m = mainForm())
        m->selectAllSlices(slot, zone);
}

void AppForm::notifyMainForm(std::int32_t flags) const
{
    if (MainForm* m = mainForm())
        m->notify(flags);
}

void AppForm::markSourceFormDirty() const
{
    if (MainForm* m = mainForm())
        m->markSourceFormDirty();
}

void AppForm::showSourceMessage(const std::string& text) const
{
    if (MainForm* m = mainForm())
        if (SourceRole* s = m->role<SourceRole>(MainForm::kSource))
            s->showMessage(text);
}

AutomationObject* AppForm::findAutomation(
    std::int32_t target, bool instrumentLevel, std::int32_t modulator, std::int32_t type)
{
    SamplerEngine* e = engine();
    const std::int32_t slot = currentInstrument();
    if (!e || slot < 0)
        return nullptr;
    // Group -1 stands for the instrument level. At group level a negative group must therefore
    // stop the search, or it would find the instrument's automation instead.
    const std::int32_t group = instrumentLevel ? -1 : currentGroup();
    if (!instrumentLevel && group < 0)
        return nullptr;
    return e->findAutomation(slot, group, modulator, type, target);
}

AutomationObject* AppForm::findMidiAutomation(
    std::int32_t target, bool instrumentLevel, std::int32_t modulator)
{
    return findAutomation(target, instrumentLevel, modulator, AutomationObject::kMidiController);
}

AutomationObject* AppForm::findHostAutomation(
    std::int32_t target, bool instrumentLevel, std::int32_t modulator)
{
    return findAutomation(target, instrumentLevel, modulator, AutomationObject::kHostAutomation);
}

bool AppForm::takeAutomationValue(AutomationObject* source, float& value)
{
    return source && source->takeChange(value);
}

bool AppForm::applyControlValue(AutomationObject* source, vgl::Selector* target, float scale, float offset)
{
    // Tested before the value is taken: a missing or disabled control returns without asking the
    // object for its change, so the change is not used up on a control that cannot show it.
    if (!target || !target->isEnabled())
        return false;
    float value = 0.0f;
    if (!takeAutomationValue(source, value))
        return false;
    // With scale 100 and offset -50, a stored value of 0.75 puts the control at 25.
    target->setValue(value * scale + offset);
    if (gpTraceEnabled())
        gpDebugPrint(
            "automation moves control %d to %g\n", target->id(), static_cast<double>(value * scale + offset));
    return true;
}

// ---------------------------------------------------------------------------

PendingForm::PendingForm(std::string label, int width, int height)
    : m_label(std::move(label))
{
    setSize({width, height});
    setPreferredSize({width, height});
}

void PendingForm::paintBackground(uia::Picture& picture, const Region&)
{
    constexpr std::uint32_t kFill = 0xFF1E2227, kEdge = 0xFF4A525D;
    // Painted in form coordinates, like every form's background.
    const uia::Rect r{0, 0, width(), height()};
    const int w = r.width(), h = r.height();
    picture.fillRect(r.left, r.top, w, h, kFill);
    picture.drawHLine(r.left, r.top, w, kEdge);
    // The right and bottom edges of the rectangle lie one past the last pixel, hence the -1 here
    // and for the right-hand line.
    picture.drawHLine(r.left, r.bottom - 1, w, kEdge);
    picture.drawVLine(r.left, r.top, h, kEdge);
    picture.drawVLine(r.right - 1, r.top, h, kEdge);
    if (vgl::FontMapLoader* fonts = fontLoader())
        if (vgl::BitmapFont* font = fonts->get(10, true)) {
            const int tw = font->textWidth(m_label.c_str(), static_cast<int>(m_label.size()));
            const int th = font->height();
            // Centres the label but keeps 4 pixels free at each side: in a frame 796 wide, a text
            // of 200 starts at 298. A text wider than the frame less 8 starts at 4 and is given
            // only that reduced width.
            font->drawText(picture, r.left + std::max(4, (w - tw) / 2), r.top + std::max(0, (h - th) / 2), 0,
                0, std::min(tw, w - 8), std::min(th, h), m_label.c_str(), false);
        }
}

} // namespace zorvik
