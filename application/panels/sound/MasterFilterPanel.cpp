// The master filter panel: the instrument's filter effect with its response
// display and the handles the user drags on it.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Parameters/AutomationObject.h"
#include "application/forms/MainForm.h"
#include "application/panels/sound/EffectPanels.h"
#include "gp/Assert.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/ButtonMenu.h"
#include "vgl/Switch.h"
#include "vgl/ValueEdit.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

namespace {

constexpr std::uint32_t kBarColour = 0xFF4381BC, kEdgeColour = 0xFF98D4EB;
constexpr std::int32_t kCtrlFlag = 0x20000000;
constexpr int kHandleSize = 8;

// Each row ties a type switch to the code stored in parameter 184. bind() and refresh() index
// m_types and this table with the same i, so the table must have at least as many rows as m_types
// has entries.
struct TypeButton {
    int id;
    std::int32_t type;
};
constexpr TypeButton kTypeButtons[4] = {{3, 6}, {4, 7}, {5, 8}, {6, EffectsSubMasterfilter::kEqualiser}};

// NaN, infinity, zero and negative values all fail, so whatever passes can go into a logarithm.
bool positiveFinite(float v)
{
    return std::isfinite(v) && v > 0.0f;
}

/// Band b's parameter ids: frequency, bandwidth, gain.
constexpr std::int32_t frequencyId(int b)
{
    // The bands lie three ids apart: band 0 has 18, 19 and 20, band 2 has 24, 25 and 26.
    return 18 + 3 * b;
}
constexpr std::int32_t bandwidthId(int b)
{
    return 19 + 3 * b;
}
constexpr std::int32_t gainId(int b)
{
    return 20 + 3 * b;
}

// Without a message the field's own value is taken, so `field` must not be null in that case;
// applyFieldValue() relies on this.
float editValue(const void* data, vgl::ValueEdit* field)
{
    return data ? static_cast<const vgl::ValueEditMessage*>(data)->value : field->value();
}

} // namespace

// There is one value holder for each kind of value, not for each band: the band 0 ids supply the
// curves, and the same holders then serve whichever band is edited. A holder's content is
// therefore only good for the edit in progress.
EffectsSubMasterfilter::EffectsSubMasterfilter()
    : m_frequency(curveOf(18))
    , m_gain(curveOf(20))
    , m_bandwidth(curveOf(19))
    , m_cutoff(curveOf(2))
    , m_resonance(curveOf(3))
{
    for (ParameterCurve* c : {&m_frequency, &m_gain, &m_bandwidth, &m_cutoff, &m_resonance})
        c->defaultValue = 0.0f;
}

// Gives null instead of throwing when memory runs out.
vgl::Form* EffectsSubMasterfilter::create()
{
    return new (std::nothrow) EffectsSubMasterfilter;
}

// Finds the controls by id. One that is absent or of another class leaves a null pointer, which is
// why the rest of the panel tests these members before use.
void EffectsSubMasterfilter::bind()
{
    for (std::size_t i = 0; i < m_types.size(); ++i)
        m_types[i] = dynamic_cast<vgl::Switch*>(control(kTypeButtons[i].id));
    m_field12 = dynamic_cast<vgl::ValueEdit*>(control(12));
    m_field9 = dynamic_cast<vgl::ValueEdit*>(control(9));
    m_field10 = dynamic_cast<vgl::ValueEdit*>(control(10));
    for (vgl::Switch* s : m_types)
        if (s)
            s->addListener(this);
    for (vgl::ValueEdit* f : {m_field12, m_field9, m_field10})
        if (f)
            f->addListener(this);
    // A typed frequency below 20 Hz or above 22 kHz has no place on the
    // display's scale.
    setFieldRange(m_field12, 20.0f, 22000.0f);
    // The same span, a third to three octaves, that a right-button drag can reach in dragTo().
    setFieldRange(m_field10, 1.0f / 3.0f, 3.0f);
    setPresetButton(dynamic_cast<vgl::ButtonMenu*>(control(11)), "PRESET", "insert effects\\filter");
    // The curve, the handles and the drags are all measured from this rectangle, which is copied
    // once here.
    if (vgl::Control* area = control(18))
        m_display = area->bounds();
}

void EffectsSubMasterfilter::setFieldRange(vgl::ValueEdit* field, float lo, float hi)
{
    if (!field)
        return;
    field->setMinimum(lo);
    field->setMaximum(hi);
}

// Not cached: parameter 184 is read anew at each call. Codes 6 to 8 are the filters with a single
// handle; kEqualiser has three bands.
std::int32_t EffectsSubMasterfilter::type()
{
    return readInt(184, -1);
}

bool EffectsSubMasterfilter::hasActiveEdit() const
{
    for (const vgl::ValueEdit* f : {m_field12, m_field9, m_field10})
        if (f && f->editState() != 0)
            return true;
    return false;
}

// Turns a response factor into a fraction of the display's height. Equaliser: 1 gives 0.5, 8 gives
// 0.75, 1/8 gives 0.25. Filters: 0.5 gives 0.25, 1 gives 0.5, 8 gives 1. Results may leave 0 to 1,
// so the callers limit them to the display.
float EffectsSubMasterfilter::responseHeight(float v, bool eq)
{
    if (!positiveFinite(v))
        return 0.0f;
    // Equaliser: 0 dB at half height, a sixth of an octave of gain per unit
    // of the logarithm; filters: linear up to unity, then compressed.
    if (eq)
        return (1.0f + std::log(v) * 0.2404491734814939f) * 0.5f;
    return (v <= 1.0f ? v : 1.0f + std::log(v) * 0.4808983469629878f) * 0.5f;
}

// Column of a frequency on a ten-octave logarithmic scale that starts at 2^4.4285, about 21.5 Hz,
// and ends near 22 kHz. 1000 Hz gives (9.966 - 4.4285) * 0.1, a little over 55 % of the points.
// The result is a valid index into m_heights, or -1 for a frequency that has no logarithm.
int EffectsSubMasterfilter::handleOffset(float hz)
{
    if (!positiveFinite(hz))
        return -1;
    const double x = (std::log2(static_cast<double>(hz)) - 4.4285) * 0.1 * kResponsePoints;
    return static_cast<int>(std::clamp(x, 0.0, static_cast<double>(kResponsePoints - 1)));
}

// Control position 0 to 1 of a typed cutoff: 1000 Hz gives (6.908 - 3.807) * 0.1614, about 0.5.
// Anything from 20 to 45 Hz ends at 0. The -1 means "unusable" and must be tested before sending.
float EffectsSubMasterfilter::cutoffOfTyped(float hz)
{
    if (!positiveFinite(hz))
        return -1.0f;
    // ln 45 = 3.8067: the scale runs from 45 Hz to about 22 kHz.
    const double x = (std::log(static_cast<double>(hz)) - 3.8066624897703196) * 0.16144190590580623;
    return static_cast<float>(std::clamp(x, 0.0, 1.0));
}

// m_handle counts y upwards from the display's bottom edge; this turns it into form coordinates.
// The result is the top left corner of the handle's box, which both drawing and hit testing start
// from.
uia::Point EffectsSubMasterfilter::handlePoint(int i) const
{
    const uia::Point& h = m_handle[static_cast<std::size_t>(std::clamp(i, 0, 2))];
    return {m_display.left + h.x, m_display.bottom - h.y};
}

// --- edits ---

void EffectsSubMasterfilter::sendHeld(std::int32_t id, ParameterCurve& holder, float value)
{
    send(kAutomationFeedback, ParameterWord::ofFloat(holder.control), -1, -1, id);
    send(id, ParameterWord::ofFloat(value), -1, -1, 0);
}

// Field 9 has two meanings, gain in dB for the equaliser and resonance from 0 to 1 for the
// filters, so its limits depend on the type now stored.
void EffectsSubMasterfilter::applyFieldRanges()
{
    if (equaliser())
        setFieldRange(m_field9, -18.0f, 18.0f);
    else
        setFieldRange(m_field9, 0.0f, 1.0f);
}

// Sends what field 12, 9 or 10 now holds, by way of the matching holder. Under a filter type field
// 10 has no effect; under the equaliser nothing is sent until a band is selected. A value that is
// not finite is dropped.
void EffectsSubMasterfilter::applyFieldValue(int field)
{
    if (currentInstrument() < 0)
        return;
    vgl::ValueEdit* edit = field == 12 ? m_field12 : field == 9 ? m_field9 : m_field10;
    if (!edit)
        return;
    const float v = editValue(nullptr, edit);
    if (!std::isfinite(v))
        return;
    if (!equaliser()) {
        if (field == 12) {
            const float x = cutoffOfTyped(v);
            if (x < 0.0f)
                return;
            m_cutoff.setFromValue(x, false);
            sendHeld(2, m_cutoff, x);
        } else if (field == 9) {
            // The field shows 0 to 1 but the parameter uses 0 to 0.5: a typed 0.8 is sent as 0.4.
            // showFieldValues() doubles it again.
            const float resonance = std::clamp(v, 0.0f, 1.0f) * 0.5f;
            m_resonance.setFromValue(resonance, false);
            sendHeld(3, m_resonance, resonance);
        }
        return;
    }
    const int b = m_selectedBand;
    if (b < 0)
        return;
    if (field == 12) {
        m_frequency.setFromValue(v, true);
        sendHeld(frequencyId(b), m_frequency, v);
    } else if (field == 9) {
        m_gain.setFromValue(v, true);
        // Six decibels count as one doubling: +6 is sent as 2, -18 as 1/8. showFieldValues() does
        // the reverse with 6 * log2.
        sendHeld(gainId(b), m_gain, std::exp2(v / 6.0f));
    } else {
        m_bandwidth.setFromValue(v, true);
        sendHeld(bandwidthId(b), m_bandwidth, v);
    }
}

// Takes the value changes of the type switches, the preset menu and the three fields. Each
// accepted edit first calls autoEnable() for parameter 185, then changes the engine, and only then
// refreshes the panel, because the display is built from what the engine holds.
bool EffectsSubMasterfilter::handle(int controlId, int message, void* data)
{
    if (message != vgl::MsgValueChanged || currentInstrument() < 0)
        return false;
    for (const TypeButton& t : kTypeButtons)
        if (controlId == t.id) {
            autoEnable(185, -1, -1, change::kAllPanels);
            // The type has to be stored before the lines below: refresh() reads it back to choose
            // the visible controls, and the field limits and values depend on it too.
            send(184, ParameterWord::ofInt(t.type), -1, -1, 0);
            applyFieldRanges();
            refresh(nullptr);
            showFieldValues();
            return true;
        }
    if (controlId == 11) {
        autoEnable(185, -1, -1, change::kAllPanels);
        loadChosenPreset(false);
        refresh(nullptr);
        showFieldValues();
        findAutomation();
        refresh(nullptr);
        traceFields("preset");
        // The head's switch shows the bypass, which a preset keeps.
        if (MainForm* m = mainForm())
            if (auto* heads = m->role<EffectRole>(MainForm::kEfxHead))
                heads->update();
        return true;
    }
    if (controlId == 12 || controlId == 9 || controlId == 10) {
        // applyFieldValue() reads the field and not the message, so the message's value must be
        // put there first.
        if (vgl::ValueEdit* f = dynamic_cast<vgl::ValueEdit*>(control(controlId)); f && data)
            f->setValue(editValue(data, f));
        autoEnable(185, -1, -1, change::kAllPanels);
        applyFieldValue(controlId);
        refresh(nullptr);
        return true;
    }
    return false;
}

// --- display ---

void EffectsSubMasterfilter::showFieldValues()
{
    if (currentInstrument() < 0)
        return;
    if (gProgramSettings.useGroupOutput) {
        for (vgl::ValueEdit* f : {m_field12, m_field9, m_field10})
            if (f)
                f->setValue(0.0f);
        return;
    }
    const int b = m_selectedBand;
    if (equaliser() && b >= 0) {
        if (m_field12)
            m_field12->setValue(readFloat(frequencyId(b), -1));
        if (m_field9) {
            // A factor of 0 (or a damaged value) shows as the bottom of the range.
            const float factor = readFloat(gainId(b), -1);
            m_field9->setValue(positiveFinite(factor) ? 6.0f * std::log2(factor) : -18.0f);
        }
        if (m_field10)
            m_field10->setValue(readFloat(bandwidthId(b), -1));
        return;
    }
    // The cutoff is shown as the engine's own frequency, not as the 0 to 1 position that parameter
    // 2 takes.
    if (m_field12 && engine())
        m_field12->setValue(engine()->moduleValue(currentInstrument(), -1));
    if (m_field9)
        m_field9->setValue(readFloat(3, -1) * 2.0f);
}

// Sets visibility, type switches and repainting, but leaves the numbers to showFieldValues().
// Visibility comes first so that it is also right when no instrument is selected. Of the controls,
// `origin` matters only for the type switches, where it keeps the one just clicked from being set
// again.
void EffectsSubMasterfilter::refresh(vgl::Control* origin)
{
    const bool shown = !gProgramSettings.useGroupOutput;
    for (int id : {3, 4, 5, 6, 12, 9, 10, 8, 16, 15, 17, 19, 20, 21, 24})
        if (vgl::Control* c = control(id))
            c->setVisible(shown);
    if (vgl::ButtonMenu* presets = presetButton())
        presets->setVisible(shown && hasPresets());
    if (currentInstrument() < 0)
        return;
    invalidateRect(m_display);
    const std::int32_t stored = type();
    for (std::size_t i = 0; i < m_types.size(); ++i)
        if (m_types[i] && m_types[i] != origin)
            m_types[i]->setSwitchState(stored == kTypeButtons[i].type ? 1u : 0u);
    const bool eq = stored == kEqualiser;
    // The controls only the equaliser uses. The first loop has already shown them along with the
    // others, so this narrowing must come after it.
    for (int id : {10, 21, 24, 15})
        if (vgl::Control* c = control(id)) {
            c->setVisible(shown && eq);
            c->setEnabled(eq);
        }
    markAllDirty();
}

void EffectsSubMasterfilter::update()
{
    refresh(nullptr);
    showFieldValues();
    findAutomation();
}

// Order in m_auto: cutoff, resonance, then frequency, gain and bandwidth for each band. Gain comes
// before bandwidth here, unlike in the parameter ids: for band 1 entries 5, 6 and 7 belong to
// parameters 21, 23 and 22. doEvent() uses the same positions.
void EffectsSubMasterfilter::findAutomation()
{
    m_auto[0] = findHostAutomation(2, true, -1);
    m_auto[1] = findHostAutomation(3, true, -1);
    for (int b = 0; b < 3; ++b) {
        m_auto[static_cast<std::size_t>(2 + 3 * b)] = findHostAutomation(frequencyId(b), true, -1);
        m_auto[static_cast<std::size_t>(3 + 3 * b)] = findHostAutomation(gainId(b), true, -1);
        m_auto[static_cast<std::size_t>(4 + 3 * b)] = findHostAutomation(bandwidthId(b), true, -1);
    }
}

// On each timer event, takes over values that automation has moved, unless the form is busy or
// inactive. Only the selected band's numbers appear in the fields; a change to another band just
// causes a repaint, so that its curve and handle follow. The base class gets the event in every
// case.
bool EffectsSubMasterfilter::doEvent(int code, void* data)
{
    if (code == uia::EvTimer && !isBusy() && isActive() && currentInstrument() >= 0) {
        float v = 0.0f;
        const std::int32_t t = type();
        if (t >= 6 && t <= 8) {
            if (takeAutomationValue(m_auto[0], v)) {
                // The automated value is only a position; the frequency to show is asked from the
                // engine.
                if (m_field12 && engine())
                    m_field12->setValue(engine()->moduleValue(currentInstrument(), -1));
                refresh(m_field12);
            }
            if (takeAutomationValue(m_auto[1], v)) {
                m_resonance.control = m_resonance.targetControl = std::clamp(v, 0.0f, 1.0f);
                if (m_field9)
                    m_field9->setValue(m_resonance.unitValue() * 2.0f);
                refresh(m_field9);
            }
        } else {
            for (int b = 0; b < 3; ++b) {
                const bool selected = b == m_selectedBand;
                if (takeAutomationValue(m_auto[static_cast<std::size_t>(2 + 3 * b)], v)) {
                    if (selected && m_field12) {
                        m_frequency.control = m_frequency.targetControl = std::clamp(v, 0.0f, 1.0f);
                        m_field12->setValue(m_frequency.unitValue());
                    }
                    refresh(m_field12);
                }
                if (takeAutomationValue(m_auto[static_cast<std::size_t>(3 + 3 * b)], v)) {
                    // Position 0 to 1 spread over -18 to +18 dB: 0.5 shows 0, 0.75 shows 9.
                    if (selected && m_field9)
                        m_field9->setValue(v * 36.0f - 18.0f);
                    refresh(m_field9);
                }
                if (takeAutomationValue(m_auto[static_cast<std::size_t>(4 + 3 * b)], v)) {
                    if (selected && m_field10) {
                        m_bandwidth.control = m_bandwidth.targetControl = std::clamp(v, 0.0f, 1.0f);
                        m_field10->setValue(m_bandwidth.unitValue());
                    }
                    refresh(m_field10);
                }
            }
        }
    }
    return vgl::Form::doEvent(code, data);
}

// Places one handle for a filter, three for the equaliser. It reads m_heights, so paint() must
// have filled that from the current response, and it uses engine() untested because paint() has
// checked it.
void EffectsSubMasterfilter::layOutHandles()
{
    m_handleCount = 0;
    const std::int32_t t = type();
    const bool eq = t == kEqualiser;
    float hz[3] = {};
    int count = 0;
    if (t >= 6 && t <= 8) {
        hz[0] = engine()->moduleValue(currentInstrument(), -1);
        count = 1;
    } else if (eq) {
        for (int b = 0; b < 3; ++b)
            hz[b] = readFloat(frequencyId(b), -1);
        count = 3;
    }
    const int height = m_display.height();
    m_present = {};
    for (int i = 0; i < count; ++i) {
        const int x = handleOffset(hz[i]);
        if (x < 0)
            continue; // no place on the scale: no handle
        m_present[static_cast<std::size_t>(i)] = true;
        const float column = m_heights[static_cast<std::size_t>(x)];
        // The box hangs down from its point, so 3 pixels of lift put the curve near the middle of
        // the 8 pixel box.
        const int y = static_cast<int>(static_cast<float>(height) * column) + (eq ? 3 : 0);
        m_handle[static_cast<std::size_t>(i)] = {x, std::clamp(y, 0, height)};
        // The last present index plus one, not the number of handles: if band 1 has no usable
        // frequency, the count is still 3 and m_present is true, false, true. Users of the count
        // therefore also ask handlePresent(), and an index stays equal to its band.
        m_handleCount = i + 1;
    }
}

// Draws each present handle as an 8 pixel box with open corners; the equaliser's selected band is
// filled.
void EffectsSubMasterfilter::drawHandles(uia::Picture& picture)
{
    for (int i = 0; i < m_handleCount; ++i) {
        if (!handlePresent(i))
            continue;
        uia::Point p = handlePoint(i);
        // Keeps the whole box inside the display for points at the right or bottom edge.
        p.x = std::min(p.x, m_display.right - kHandleSize);
        p.y = std::min(p.y, m_display.bottom - kHandleSize);
        picture.drawHLine(p.x + 1, p.y, 6, kEdgeColour);
        picture.drawHLine(p.x + 1, p.y + 7, 6, kEdgeColour);
        picture.drawVLine(p.x, p.y + 1, 6, kEdgeColour);
        picture.drawVLine(p.x + 7, p.y + 1, 6, kEdgeColour);
        if (i == m_selectedBand && equaliser())
            picture.fillRect(p.x + 1, p.y + 1, 6, 6, kEdgeColour);
    }
}

// The order matters: the form paints first, the response is turned into heights, layOutHandles()
// reads those heights, and the handles go on top of the bars. The pointer code later uses the
// handles left by this step.
bool EffectsSubMasterfilter::paint(uia::Picture& picture, const Region& region)
{
    const bool result = vgl::Form::paint(picture, region);
    if (gProgramSettings.useGroupOutput || isBusy())
        return result;
    if (currentInstrument() < 0 || !engine())
        return result;
    const RegionRect r{m_display.left, m_display.top, m_display.right, m_display.bottom};
    if (region.testRect(r) == RegionTestOutside)
        return result;
    if (engine()->filterResponse(currentInstrument(), -1, kResponsePoints, m_response.data()) != 0) {
        // Without a response there is no curve to hold a handle, so none may be grabbed either.
        m_handleCount = 0;
        return result;
    }
    const bool eq = equaliser();
    for (std::size_t i = 0; i < m_response.size(); ++i)
        m_heights[i] = responseHeight(m_response[i], eq);
    layOutHandles();
    const int height = m_display.height();
    for (int i = 0; i < kResponsePoints && m_display.left + i < m_display.right; ++i) {
        const float scaled = static_cast<float>(height) * m_heights[static_cast<std::size_t>(i)];
        // At least one pixel, so that the edge line stays visible along the bottom where the
        // response is near zero.
        const int h = std::clamp(static_cast<int>(std::min(scaled, static_cast<float>(height))), 1, height);
        const int x = m_display.left + i;
        picture.drawVLine(x, m_display.bottom - h, h, kBarColour);
        picture.drawVLine(x, m_display.bottom - h, 1, kEdgeColour);
    }
    drawHandles(picture);
    return result;
}

// --- handles ---

void EffectsSubMasterfilter::dragTo(const uia::MouseEvent& e)
{
    autoEnable(185, -1, -1, change::kAllPanels);
    const float dx = static_cast<float>(std::max(0, e.x - m_display.left));
    const float dy = static_cast<float>(std::max(0, m_display.bottom - e.y));
    const float w = static_cast<float>(m_display.width());
    const float h = static_cast<float>(std::max(1, m_display.height()));
    const std::int32_t t = type();
    if (t >= 6 && t <= 8) {
        const float cutoff = std::clamp((dx - 30.0f) / (w - 25.0f), 0.0f, 0.9f);
        m_cutoff.setFromValue(cutoff, false);
        sendHeld(2, m_cutoff, cutoff);
        const float resonance = std::clamp((dy - 25.0f) / h * 0.75f, 0.0f, 0.5f);
        m_resonance.setFromValue(resonance, false);
        sendHeld(3, m_resonance, resonance);
    } else if (t == kEqualiser && m_dragged >= 0) {
        const int b = m_dragged;
        if (m_rightDrag) {
            // Height above the handle's top at the press: 75 pixels up give 1 and so 3 octaves, no
            // rise gives a third of an octave.
            const float rise = std::clamp(static_cast<float>(m_dragStartY - e.y) * 0.013333f, 0.0f, 1.0f);
            const float octaves = rise * 2.6667f + 0.3333f;
            m_bandwidth.setFromValue(octaves, true);
            sendHeld(bandwidthId(b), m_bandwidth, octaves);
        } else {
            const float fx = std::min((dx - 3.0f) / w, 1.0f);
            // The reverse of the scale in handleOffset(): half way across gives 2^9.4285, about
            // 689 Hz.
            const float hz = std::exp2(10.0f * fx + 4.4285f);
            m_frequency.setFromValue(hz, true);
            sendHeld(frequencyId(b), m_frequency, hz);
            const float g = std::clamp(2.0f * ((dy + 3.0f) / h - 0.5f), -1.0f, 1.0f);
            // The holder gets whole decibels, the engine the unrounded factor: g = 0.55 gives 9 dB
            // for the control position and 2^1.65, about 3.14, as the gain.
            m_gain.setFromValue(std::trunc(18.0f * g), true);
            sendHeld(gainId(b), m_gain, std::exp2(3.0f * g));
        }
    }
    showFieldValues();
    invalidateRect(m_display);
}

// A press on a handle selects its band and starts the drag, moves go to dragTo() while m_dragged
// is not negative, and the release ends it. Where handles overlap the lowest index wins. Events
// that concern no handle go on to the base class.
bool EffectsSubMasterfilter::dispatchPointer(int code, void* data)
{
    vgl::Control* area = control(18);
    // Only button and move events carry a MouseEvent.
    if (!data || !area || (code != uia::EvMouseButton && code != uia::EvMouseMove))
        return vgl::Form::dispatchPointer(code, data);
    const auto& e = *static_cast<const uia::MouseEvent*>(data);
    if (code == uia::EvMouseButton && e.action == 1) {
        for (int i = 0; i < m_handleCount; ++i) {
            const uia::Point p = handlePoint(i);
            if (!handlePresent(i) || e.x < p.x || e.x >= p.x + kHandleSize || e.y < p.y
                || e.y >= p.y + kHandleSize)
                continue;
            setCapture(area);
            const bool changed = m_selectedBand != i;
            m_dragged = m_selectedBand = i;
            // The handle's top, not the pointer, is the zero point of a bandwidth drag.
            m_dragStartY = p.y;
            m_rightDrag = e.button == 2;
            if (changed)
                markAllDirty();
            if ((e.modifiers & kCtrlFlag) != 0 && equaliser()) {
                // Ctrl+click puts the band back to 0 dB without a drag.
                m_dragged = -1;
                releaseCapture();
                if (currentInstrument() >= 0) {
                    m_gain.setFromValue(0.0f, true);
                    sendHeld(gainId(i), m_gain, 1.0f);
                    invalidateRect(m_display);
                }
            }
            showFieldValues();
            return true;
        }
        return vgl::Form::dispatchPointer(code, data);
    }
    // Only a release that belongs to a capture set by the press above is taken.
    if (code == uia::EvMouseButton && e.action == 2 && captureControl() == area) {
        releaseCapture();
        m_dragged = -1;
        return true;
    }
    if (code == uia::EvMouseMove && m_dragged >= 0) {
        if (currentInstrument() >= 0)
            dragTo(e);
        return true;
    }
    return vgl::Form::dispatchPointer(code, data);
}

} // namespace zorvik
