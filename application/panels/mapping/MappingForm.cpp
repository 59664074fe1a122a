// The mapping panel's keyboard and its two zone strips (see MappingForm.h).
#include "application/panels/mapping/MappingForm.h"

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Samples/SampleData.h"
#include "application/forms/MainForm.h"
#include "application/panels/mapping/ZoneEditors.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/Label.h"
#include "vgl/Selector.h"
#include "vgl/Switch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zorvik {

// Shows the current instrument's zones on a keyboard, plays notes from it and lets the mouse remap
// zones. refreshKeys() rebuilds the key frames from zones and groups, and playKey() and
// highlightKey() light keys on top. dispatchPointer() is a drag state machine: a press picks the
// action, moves preview it in m_first and m_last, and the release commits it, except that a root
// marker commits while moving. Positions count from the left key, and adding m_lowest gives the
// MIDI key. This table maps a position to its control id, which does not rise in step.
const std::array<int, MappingForm::kKeys> MappingForm::kKeyIds = {5, 6, 7, 8, 9, 11, 10, 12, 13, 14, 15, 16,
    17, 18, 19, 22, 20, 21, 23, 24, 25, 26, 27, 28, 29, 30, 31, 52, 32, 33, 53, 34, 54, 35, 55, 36, 37, 56,
    38, 57, 39, 40, 58, 41, 59, 42, 60, 43, 44, 61, 45, 62, 46, 47, 63, 48, 64, 49, 65, 50, 51};

// Both are static, so hold and the drag anchor, a key position, are shared by all instances of the
// form until resetSharedState() clears them.
bool MappingForm::s_hold = false;
int MappingForm::s_anchor = 0;

namespace {

// Frames 0 to 5 show an unlit key and 6 to 11 the same key lit. Adding or taking away 6 switches
// the light, and a frame of 6 or more means lit.
constexpr std::int32_t kLit = 6;
constexpr std::uint32_t kBarColour = 0xFFD0D0E0, kSelectedBarColour = 0xFFFF0000;

bool inside(const uia::Rect& r, int x, int y)
{
    // The right and bottom edges lie outside, so a point on the border of two adjoining rectangles
    // falls in just one.
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

/// The frame a zone gives its keys by its group's playback mode.
std::int32_t modeFrame(std::int32_t mode, bool linked)
{
    // Linking changes the frame in modes 0 and 3 only. A zone without a group is passed in as -1
    // and gets frame 0.
    switch (mode) {
    case 0:
    case 3:
        return linked ? 5 : 1;
    case 1:
    case 2:
    case 5:
        return 3;
    case 4:
        return 4;
    default:
        return 0;
    }
}

} // namespace

MappingForm::MappingForm() = default;

MappingForm::~MappingForm()
{
    // setStripCursor() may have changed the cursor, so it is put back before the form goes.
    restoreCursor();
}

void MappingForm::resetSharedState()
{
    s_hold = false;
    s_anchor = 0;
}

bool MappingForm::load(int frmId)
{
    if (!AppForm::load(frmId))
        return false;
    bind();
    return true;
}

void MappingForm::bind()
{
    for (int i = 0; i < kKeys; ++i) {
        // A missing control, or one that is no switch, leaves null here, so code that goes through
        // keySwitch() has to test for it.
        m_keys[static_cast<std::size_t>(i)]
            = dynamic_cast<vgl::Switch*>(control(kKeyIds[static_cast<std::size_t>(i)]));
        if (vgl::Switch* k = m_keys[static_cast<std::size_t>(i)]) {
            k->addListener(this);
            k->setDown(false);
        }
    }
    auto sw = [&](int id) { return dynamic_cast<vgl::Switch*>(control(id)); };
    m_close = sw(kClose);
    m_options = sw(kKeyboardOptions);
    m_down = sw(kOctaveDown);
    m_up = sw(kOctaveUp);
    m_hold = sw(kHold);
    m_octave = dynamic_cast<vgl::Label*>(control(kOctaveLabel));
    m_bend = dynamic_cast<vgl::Selector*>(control(kPitchBend));
    m_wheel = dynamic_cast<vgl::Selector*>(control(kModWheel));
    // The strips are kept as plain controls for bounds and redrawing; the casts further down hand
    // them this panel if they are strip editors.
    m_rootStrip = control(kRootStrip);
    m_zoneStrip = control(kZoneStrip);
    for (vgl::Control* c : {static_cast<vgl::Control*>(m_close), static_cast<vgl::Control*>(m_down),
             static_cast<vgl::Control*>(m_up), static_cast<vgl::Control*>(m_bend),
             static_cast<vgl::Control*>(m_wheel), static_cast<vgl::Control*>(m_options),
             static_cast<vgl::Control*>(m_hold)})
        if (c)
            c->addListener(this);
    // 0 is the middle position, which sendPitchBend() turns into 8192.
    if (m_bend)
        m_bend->setValue(0.0f);
    if (m_wheel) {
        // The modulation message scales this range of 0 to 1 up to 0 to 127.
        m_wheel->setMinimum(0.0f);
        m_wheel->setMaximum(1.0f);
    }
    m_rootEditor = dynamic_cast<RootKeyEditor*>(m_rootStrip);
    m_zoneEditor = dynamic_cast<ZoneEditor*>(m_zoneStrip);
    for (ZoneStripControl* s :
        {static_cast<ZoneStripControl*>(m_rootEditor), static_cast<ZoneStripControl*>(m_zoneEditor)})
        if (s) {
            s->setPanel(this, engine());
            s->addListener(this);
        }
}

// ---------------------------------------------------------------------------
// Keys

vgl::Switch* MappingForm::keySwitch(int index) const
{
    // Positions out of range give null, so callers can ask for the neighbours of the first and
    // last key without a check of their own.
    return index >= 0 && index < kKeys ? m_keys[static_cast<std::size_t>(index)] : nullptr;
}

bool MappingForm::isBlackKey(int id) const
{
    const vgl::Control* c = control(id);
    // Height alone decides: a key less than 75 high is black. A missing control counts as white.
    return c && c->bounds().height() < 75;
}

std::int32_t MappingForm::keyIndexOfControl(int id) const
{
    // Gives a MIDI key, not a position: id 11 sits at position 5, so with m_lowest at 36 the
    // result is 41. The -1 tells onControlChanged() that the control is no key.
    for (int i = 0; i < kKeys; ++i)
        if (kKeyIds[static_cast<std::size_t>(i)] == id)
            return i + m_lowest;
    return -1;
}

std::int32_t MappingForm::keyFrame(int index) const
{
    const vgl::Switch* k = keySwitch(index);
    // The -1 of a missing key is below kLit, so the light tests take it as unlit.
    return k ? static_cast<std::int32_t>(k->switchState()) : -1;
}

void MappingForm::setKeyFrame(int index, std::int32_t frame)
{
    if (vgl::Switch* k = keySwitch(index))
        k->setSwitchState(static_cast<std::uint32_t>(std::clamp(frame, 0, 11)));
}

std::int32_t MappingForm::keyIndexAt(int x) const
{
    for (int i = 0; i < kKeys; ++i) {
        const vgl::Switch* k = keySwitch(i);
        if (!k)
            continue;
        // Only x is known, so a white key is narrowed to the part between its black neighbours.
        // Both edges count as inside, and on a shared edge the left key wins because the scan runs
        // left to right.
        int left = k->bounds().left, right = k->bounds().right;
        if (const vgl::Switch* before = keySwitch(i - 1); before && isBlackKey(before->id()))
            left = before->bounds().right;
        if (const vgl::Switch* after = i < kKeys - 1 ? keySwitch(i + 1) : nullptr;
            after && isBlackKey(after->id()))
            right = after->bounds().left;
        if (x >= left && x <= right)
            return i;
    }
    return -1;
}

std::uint8_t MappingForm::channel() const
{
    const std::int32_t slot = currentInstrument();
    SamplerEngine* e = const_cast<MappingForm*>(this)->engine();
    const Instrument* ins = e && slot >= 0 ? e->instrument(slot) : nullptr;
    const int ch = ins ? ins->midiChannel : 1;
    // A missing instrument or a channel outside 1 to 16 falls back to channel 1.
    return static_cast<std::uint8_t>(ch >= 1 && ch <= 16 ? ch : 1);
}

void MappingForm::sendMidi(std::uint8_t status, std::uint8_t a, std::uint8_t b, bool markDirty)
{
    SamplerEngine* e = engine();
    if (!e)
        return;
    // MIDI counts channels from 0 in the low four bits, so note-on 0x90 for channel 3 becomes
    // 0x92.
    e->playMidiEvent(static_cast<std::uint8_t>(status + channel() - 1), a, b, channel());
    if (markDirty)
        markSourceFormDirty();
}

void MappingForm::showOctaveLabel()
{
    // Octaves are counted from key 36: a lowest key of 36 shows +0, 60 shows +2 and 0 shows -3.
    const int n = m_lowest / 12 - 3;
    char text[16];
    std::snprintf(text, sizeof text, n >= 0 ? "+%d" : "%d", n);
    if (m_octave)
        m_octave->setText(text);
}

void MappingForm::sendPitchBend()
{
    if (currentInstrument() < 0 || !m_bend)
        return;
    // Maps -1 to 1 onto the 14-bit MIDI range: 0 gives 8192, and 1 would give 16384, hence the
    // cap. The low seven bits go first.
    const int v = std::min(static_cast<int>((m_bend->value() + 1.0f) * 8192.0f), 16383);
    sendMidi(0xE0, static_cast<std::uint8_t>(v & 0x7F), static_cast<std::uint8_t>((v >> 7) & 0x7F));
}

bool MappingForm::onControlChanged(int id, int message, void* data)
{
    const bool instrument = currentInstrument() >= 0;
    switch (id) {
    case kPitchBend:
        if (instrument)
            sendPitchBend();
        return true;
    case kModWheel:
        if (instrument && m_wheel)
            sendMidi(0xB0, 1, static_cast<std::uint8_t>(static_cast<int>(m_wheel->value() * 127.0f) & 0x7F));
        return true;
    case kClose:
        if (MainForm* m = mainForm())
            m->showMapping(false);
        return true;
    case kOctaveDown:
    case kOctaveUp:
        if (instrument) {
            // Moving by whole octaves keeps the pattern of black and white keys true to the notes.
            // With 61 keys the limit of 60 puts the last one at 120.
            m_lowest = std::clamp(m_lowest + (id == kOctaveUp ? 12 : -12), 0, 60);
            refresh();
        }
        return true;
    case kHold:
        s_hold = m_hold && m_hold->switchState() == 1;
        // Turning hold off silences everything, because key releases were ignored while it was on.
        if (!s_hold)
            playKey(-1, false, false, true, false);
        return true;
    case kKeyboardOptions:
        if (MainForm* m = mainForm())
            m->openKeyboardOptions(currentGroup());
        return true;
    default:
        break;
    }
    const std::int32_t key = keyIndexOfControl(id);
    if (key < 0)
        return false;
    (void)message;
    const auto* msg = static_cast<const vgl::SwitchMessage*>(data);
    const auto* mouse = msg ? static_cast<const uia::MouseEvent*>(msg->source.data) : nullptr;
    // The zone under the key is passed on for releases as well as presses; -1 stands for no zone.
    if (MainForm* m = mainForm()) {
        std::int32_t zi = -1;
        zoneAt(key, &zi);
        m->setZoneToRemove(instrument ? zi : -1);
    }
    // A pointer over the root strip belongs to marker dragging, so no note is played.
    if (m_rootStrip && mouse && inside(m_rootStrip->bounds(), mouse->x, mouse->y))
        return true;
    // Action 2 is the button going up. A message without mouse data counts as a release too.
    const bool on = mouse && mouse->button == 1 && mouse->action != 2;
    playKey(key, on, false, true, false);
    return true;
}

std::int32_t MappingForm::playKey(std::int32_t key, bool on, bool ignoreHold, bool selectZone, bool silent)
{
    if (!host() || currentInstrument() < 0)
        return 0;
    const bool hold = ignoreHold ? false : s_hold;
    if (key == -1) {
        // Key -1 stands for all keys: the lights go out and controller 123, all notes off in MIDI,
        // is sent without marking anything dirty.
        for (int i = 0; i < kKeys; ++i)
            if (keyFrame(i) >= kLit)
                setKeyFrame(i, keyFrame(i) - kLit);
        sendMidi(0xB0, 123, 0, false);
        return 0;
    }
    const int index = key - m_lowest;
    // A key outside the displayed range is neither lit nor sent.
    if (index < 0 || index >= kKeys)
        return 0;
    const bool lit = keyFrame(index) >= kLit;
    bool sounds = false;
    if (on) {
        // Under hold a press toggles: an unlit key starts and a lit one stops. Without hold a
        // press sounds even if the key is lit already.
        sounds = hold ? !lit : true;
        if (sounds && !lit)
            setKeyFrame(index, keyFrame(index) + kLit);
        else if (!sounds && lit)
            setKeyFrame(index, keyFrame(index) - kLit);
    } else {
        // Returning before the note-off is sent keeps the held note sounding.
        if (hold && lit)
            return keyFrame(index);
        if (lit)
            setKeyFrame(index, keyFrame(index) - kLit);
    }
    // refreshKeys() asks the main form which keys are held when it decides whether to light a
    // playing zone.
    if (MainForm* m = mainForm())
        m->setKeyHeld(key, sounds);
    // A press that ends a held note goes out as note-on with velocity 0, which MIDI treats as
    // note-off.
    if (!silent)
        sendMidi(on ? 0x90 : 0x80, static_cast<std::uint8_t>(key), sounds ? 100 : 0);
    if (selectZone && sounds)
        return selectZoneAtKey(key);
    return selectZone ? 1 : 0;
}

void MappingForm::highlightKey(std::int32_t key, bool on)
{
    // Changes lights only and sends no MIDI. Key -1 clears them all unless hold is on, when lit
    // keys stand for notes that were left sounding.
    if (!host() || !isActive())
        return;
    if (key == -1) {
        if (!s_hold)
            for (int i = 0; i < kKeys; ++i)
                if (keyFrame(i) >= kLit)
                    setKeyFrame(i, keyFrame(i) - kLit);
        return;
    }
    const int index = key - m_lowest;
    if (index < 0 || index >= kKeys)
        return;
    const bool lit = keyFrame(index) >= kLit;
    if (on && !lit)
        setKeyFrame(index, keyFrame(index) + kLit);
    else if (!on && lit)
        setKeyFrame(index, keyFrame(index) - kLit);
}

void MappingForm::setPitchBendDisplay(float value)
{
    if (host() && m_bend)
        m_bend->setValue(value);
}

void MappingForm::setModWheelDisplay(float value)
{
    if (host() && m_wheel)
        m_wheel->setValue(value);
}

std::int32_t MappingForm::countHighlightedKeys() const
{
    std::int32_t n = 0;
    for (int i = 0; i < kKeys; ++i)
        n += keyFrame(i) > 5 ? 1 : 0;
    return n;
}

void MappingForm::refresh()
{
    if (host() && isActive()) {
        showOctaveLabel();
        refreshKeys();
        resetEditors();
        invalidateAll();
    }
    // Updated even while the panel is inactive, because another instance may have changed the
    // shared hold state.
    if (m_hold)
        m_hold->setSwitchState(s_hold ? 1 : 0);
}

void MappingForm::resetEditors()
{
    if (!host() || !isActive())
        return;
    if (m_zoneStrip)
        m_zoneStrip->redraw(0);
    if (m_rootStrip)
        m_rootStrip->redraw(0);
}

void MappingForm::refreshKeys()
{
    // Starts from blank, and later passes overwrite earlier ones: zones in index order, then the
    // groups' start keys, then the drag preview. Where zones overlap, the last one decides the
    // frame.
    for (int i = 0; i < kKeys; ++i)
        setKeyFrame(i, 0);
    SamplerEngine* e = engine();
    const std::int32_t slot = currentInstrument();
    Instrument* ins = e && slot >= 0 && slot < 16 ? e->instrument(slot) : nullptr;
    if (ins && gProgramSettings.showKeyboardMapping) {
        const MainForm* m = mainForm();
        for (std::int32_t zi = 0; zi < ins->zoneCount(); ++zi) {
            const Zone* z = ins->zone(zi);
            if (!z || z->lowKey > z->highKey)
                continue;
            const Group* g = ins->group(z->groupIndex);
            const bool linked = e->linkedZone(slot, zi) != nullptr;
            const std::int32_t base = modeFrame(g ? g->playback.playbackMode.load() : -1, linked);
            for (int key = z->lowKey; key <= z->highKey; ++key) {
                const int index = key - m_lowest;
                if (index < 0 || index >= kKeys)
                    continue;
                // A linked zone is not lit here; others need the key held and the zone sounding. A
                // zone in mode 1 then goes from frame 3 to 9.
                const bool playing = !linked && m && m->isKeyHeld(key) && e->isZonePlaying(slot, zi);
                setKeyFrame(index, base + (playing ? kLit : 0));
            }
        }
        for (std::int32_t gi = 0; gi < ins->groupCount(); ++gi) {
            const Group* g = ins->group(gi);
            if (!g || g->startCriteria[0].mode != GroupStartCriterion::kOnKey)
                continue;
            // The range is cut to the displayed keys beforehand, so the loop needs no position
            // check.
            for (int key = std::max(g->startCriteria[0].key_min, m_lowest);
                 key <= std::min(g->startCriteria[0].key_max, m_lowest + kKeys - 1); ++key)
                setKeyFrame(key - m_lowest, 1);
        }
    }
    // m_first below 0 means nothing is drawn. m_last can lie past the right edge when a zone runs
    // off the display, so it is capped.
    if (m_first >= 0)
        for (int i = m_first; i <= std::min(m_last, kKeys - 1); ++i)
            setKeyFrame(i, 2);
}

void MappingForm::clearHighlight()
{
    // With no preview set nothing is rebuilt, so callers that have changed a mapping call
    // refreshKeys() themselves as well.
    if (m_first == -1 && m_last == -1)
        return;
    m_first = m_last = -1;
    refreshKeys();
    invalidateAll();
}

void MappingForm::lightPreview()
{
    // Paints over the frames without restoring older ones, so a moving preview needs
    // clearHighlight() first.
    if (m_first < 0)
        return;
    for (int i = m_first; i <= std::min(m_last, kKeys - 1); ++i)
        setKeyFrame(i, 2);
}

Zone* MappingForm::zoneAt(std::int32_t key, std::int32_t* index) const
{
    if (index)
        *index = -1;
    SamplerEngine* e = const_cast<MappingForm*>(this)->engine();
    const std::int32_t slot = currentInstrument();
    Instrument* ins = e && slot >= 0 ? e->instrument(slot) : nullptr;
    if (!ins)
        return nullptr;
    // Takes a MIDI key, and where zones overlap the lowest index wins.
    for (std::int32_t zi = 0; zi < ins->zoneCount(); ++zi) {
        Zone* z = ins->zone(zi);
        if (z && key >= z->lowKey && key <= z->highKey) {
            if (index)
                *index = zi;
            return z;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Strips

MappingForm::Column MappingForm::zoneColumn(int index) const
{
    Column c;
    const vgl::Switch* k = keySwitch(index);
    if (!k)
        return c;
    // A white key's column ends where a black neighbour begins. Elsewhere the key's own edge is
    // used, drawn in by 2 on both sides of a black key and on the right of a white key that
    // another key follows.
    const bool black = isBlackKey(k->id());
    const vgl::Switch* before = keySwitch(index - 1);
    const vgl::Switch* after = keySwitch(index + 1);
    if (before && isBlackKey(before->id()))
        c.left = before->bounds().right;
    else
        c.left = k->bounds().left + (black ? 2 : 0);
    if (after && isBlackKey(after->id()))
        c.right = after->bounds().left;
    else
        c.right = k->bounds().right - ((black || after) ? 2 : 0);
    return c;
}

void MappingForm::drawZoneBars(uia::Picture& picture)
{
    SamplerEngine* e = engine();
    const std::int32_t slot = currentInstrument();
    Instrument* ins = e && slot >= 0 ? e->instrument(slot) : nullptr;
    // The outermost keys supply the edges for bars that run off the display, so both must exist.
    if (!ins || !m_zoneStrip || !keySwitch(0) || !keySwitch(kKeys - 1))
        return;
    const int y = m_zoneStrip->bounds().top + 3;
    for (std::int32_t zi = 0; zi < ins->zoneCount(); ++zi) {
        const Zone* z = ins->zone(zi);
        if (!z)
            continue;
        // With m_lowest at 36 a zone from 24 to 40 has positions -12 to 4: its bar starts at the
        // left edge without an end tick and stops at position 4.
        const int lowIndex = z->lowKey - m_lowest, highIndex = z->highKey - m_lowest;
        int x1 = 0, x2 = 0;
        bool openLeft = false, openRight = false;
        if (lowIndex >= 0 && lowIndex < kKeys) {
            x1 = zoneColumn(lowIndex).left;
        } else {
            // With the keyboard at its lowest no zone can start to the left of it, so either test
            // means the zone starts past the right edge.
            if (m_lowest == 0 || lowIndex >= kKeys)
                continue;
            x1 = keySwitch(0)->bounds().left;
            openLeft = true;
        }
        if (highIndex >= 0 && highIndex < kKeys) {
            x2 = zoneColumn(highIndex).right;
        } else {
            // A zone that ends below the first displayed key has nothing to draw.
            if (highIndex < 0)
                continue;
            x2 = keySwitch(kKeys - 1)->bounds().right;
            openRight = true;
        }
        const Group* g = ins->group(z->groupIndex);
        const std::uint32_t colour = g && g->selectedForEdit ? kSelectedBarColour : kBarColour;
        picture.drawHLine(x1, y, x2 - x1, colour);
        if (!openLeft)
            picture.drawVLine(x1, y, 4, colour);
        if (!openRight)
            picture.drawVLine(x2, y, 4, colour);
    }
}

namespace {
/// Where a key's root marker sits: under a white key's middle, just left of
/// the key after a black one.
bool markerPosition(const MappingForm& f, int index, int& x)
{
    const vgl::Switch* k = f.keySwitch(index);
    if (!k)
        return false;
    if (f.isBlackKey(k->id())) {
        // A black key's marker is placed from its right neighbour, so without one it has no
        // position.
        const vgl::Switch* after = f.keySwitch(index + 1);
        if (!after)
            return false;
        x = after->bounds().left - 3;
    } else {
        x = k->bounds().left + k->bounds().width() / 2 - 3;
    }
    return true;
}
} // namespace

void MappingForm::drawRootKeys(uia::Picture& picture)
{
    SamplerEngine* e = engine();
    const std::int32_t slot = currentInstrument();
    Instrument* ins = e && slot >= 0 ? e->instrument(slot) : nullptr;
    if (!ins || !m_rootStrip)
        return;
    // c is the height of the triangle's tip and d that of its base, three further down around the
    // strip's middle.
    const int c = m_rootStrip->bounds().top + m_rootStrip->bounds().height() / 2 - 2, d = c + 3;
    for (std::int32_t zi = 0; zi < ins->zoneCount(); ++zi) {
        const Zone* z = ins->zone(zi);
        int x = 0;
        // Roots outside the displayed keys get no position and are skipped.
        if (!z || !markerPosition(*this, z->rootKey - m_lowest, x))
            continue;
        picture.drawLine(x - 1, d, x + 2, c, kBarColour);
        picture.drawLine(x + 2, c, x + 6, d, kBarColour);
        picture.drawLine(x - 1, d, x + 6, d, kBarColour);
    }
}

std::int32_t MappingForm::rootMarkerKeyAt(int x) const
{
    // Tests where a marker would sit, whether or not a zone has its root there; isOnRootMarker()
    // checks that part. Sharing markerPosition() with the drawing keeps the two aligned. The
    // result is a position, not a MIDI key.
    for (int i = 0; i < kKeys; ++i) {
        int p = 0;
        if (markerPosition(*this, i, p) && x >= p && x <= p + 6)
            return i;
    }
    return -1;
}

bool MappingForm::isOnRootMarker(int x, int y) const
{
    if (!m_rootStrip || !inside(m_rootStrip->bounds(), x, y))
        return false;
    const std::int32_t index = rootMarkerKeyAt(x);
    if (index < 0)
        return false;
    // Only the first zone covering the key is considered, so a root lying outside its own zone's
    // range cannot be grabbed.
    const Zone* z = zoneAt(index + m_lowest);
    return z && z->rootKey == index + m_lowest;
}

bool MappingForm::dropTargetAt(int x, int y, int& start, int& count) const
{
    // start and count carry the previous target in and the new one out, and the result tells
    // whether they differ. Away from the keys both become -1.
    const int oldStart = start, oldCount = count;
    bool onKey = false;
    for (int i = 0; i < kKeys && !onKey; ++i)
        if (const vgl::Switch* k = keySwitch(i))
            onKey = inside(k->bounds(), x, y);
    const vgl::Switch* first = keySwitch(0);
    if (!onKey || !first) {
        start = count = -1;
        return !(oldStart == -1 && oldCount == -1);
    }
    // Height above the bottom in percent, measured on the first key so that black and white keys
    // share one scale.
    const int h = static_cast<int>(100.0 - 100.0 * (y - first->bounds().top) / first->bounds().height());
    start = keyIndexAt(x);
    // The higher the pointer, the more keys: 25 percent gives 5, 50 gives 11, 51 gives 12 and 100
    // gives 61. The very bottom still gives one key.
    count = std::max(h <= 50 ? 22 * h / 100 : h - 39, 1);
    return start != oldStart || count != oldCount;
}

void MappingForm::setStripCursor(int cursor)
{
    // Codes other than 5, 6 and 10, such as the 1 that dispatchPointer() starts with, show the
    // arrow.
    uia::Cursor shape = uia::Cursor::Arrow;
    if (cursor == 5)
        shape = uia::Cursor::SizeWE;
    else if (cursor == 6)
        shape = uia::Cursor::SizeAll;
    else if (cursor == 10)
        shape = uia::Cursor::Hand;
    if (m_rootStrip)
        setCursor(m_rootStrip, shape);
}

void MappingForm::commitMapping(Zone& z, std::int32_t low, std::int32_t high, std::int32_t root)
{
    SamplerEngine* e = engine();
    const std::int32_t slot = currentInstrument();
    Instrument* ins = e && slot >= 0 ? e->instrument(slot) : nullptr;
    if (!ins)
        return;
    // The order matters: low is settled first, high cannot fall below it, and the root is then
    // held between the two. 120, 140 and 130 become 120, 127 and 127.
    low = std::clamp(low, 0, 127);
    high = std::clamp(high, low, 127);
    root = std::clamp(std::max(root, low), 0, high);
    // A positive slice key moves along with the root; 0 or less is passed on unchanged.
    const std::int32_t slice = z.expandedSliceKey > 0 ? root : z.expandedSliceKey;
    e->setZoneMapping(slot, ins->indexOfZone(&z), low, high, root, slice);
}

bool MappingForm::dispatchPointer(int code, void* data)
{
    auto* mouse = static_cast<uia::MouseEvent*>(data);
    if (!mouse || (code != uia::EvMouseButton && code != uia::EvMouseMove))
        return AppForm::dispatchPointer(code, data);
    const bool button = code == uia::EvMouseButton;
    const bool leftRelease = button && mouse->button == 1 && mouse->action == 2;
    // A left release springs the bend back to the middle and sends it, wherever the pointer is.
    if (leftRelease && m_bend) {
        m_bend->setValue(0.0f);
        sendPitchBend();
    }
    if (button && mouse->button == 2) {
        // The right button selects the zone on the press and calls the menu on the release, so the
        // selection comes first.
        if (mouse->action == 2)
            return zoneMenu(*mouse) != 0;
        if (mouse->action == 1) {
            const std::int32_t index = keyIndexAt(mouse->x);
            if (index >= 0) {
                selectZoneAtKey(index + m_lowest);
                notifyMainForm(31);
            }
            return true;
        }
    }
    const bool press = button && mouse->button == 1 && mouse->action == 1;
    if (code == uia::EvMouseMove || (button && mouse->button == 1)) {
        int cursor = 1;
        const int j = keyIndexAt(mouse->x);
        switch (m_drag) {
        case kIdle:
            // While idle, a move only picks the cursor that tells what a press would grab.
            if (isOnRootMarker(mouse->x, mouse->y)) {
                cursor = 5;
                if (press) {
                    m_grabbedMarker = rootMarkerKeyAt(mouse->x);
                    m_drag = kRootKey;
                }
            } else if (Zone* z = j >= 0 ? zoneAt(j + m_lowest) : nullptr;
                       z && m_zoneStrip && inside(m_zoneStrip->bounds(), mouse->x, mouse->y)) {
                const Column col = zoneColumn(j);
                int next = kIdle;
                // Within 3 of a bar's end the pointer takes that edge, the low one first if both
                // are near. Elsewhere it moves the whole zone, or with Shift places it by pointer
                // height.
                if (z->lowKey == j + m_lowest && mouse->x >= col.left - 3 && mouse->x <= col.left + 3) {
                    cursor = 5;
                    next = kLowEdge;
                } else if (z->highKey == j + m_lowest && mouse->x >= col.right - 3
                    && mouse->x <= col.right + 3) {
                    cursor = 5;
                    next = kHighEdge;
                } else {
                    const bool shift = (mouse->modifiers & uia::KeyShift) != 0;
                    cursor = shift ? 10 : 6;
                    next = shift ? kPlace : kMove;
                }
                if (press) {
                    m_drag = next;
                    // Later events find the zone again through this position, which works because
                    // its mapping stays unchanged until the release.
                    s_anchor = j;
                    m_first = z->lowKey - m_lowest;
                    m_last = z->highKey - m_lowest;
                }
            }
            break;
        case kMove: {
            // Comes before the test for a key, so a release away from the keys ends the drag as
            // well.
            if (leftRelease)
                m_drag = kIdle;
            else
                cursor = 6;
            Zone* z = zoneAt(s_anchor + m_lowest);
            if (j < 0 || !z)
                break;
            // Both ends stay inside the key range: keys are bytes.
            const int delta
                = std::clamp(j - s_anchor, -static_cast<int>(z->lowKey), 127 - static_cast<int>(z->highKey));
            // A zone on keys 100 to 120 dragged 12 keys right gets a delta of 7 and lands on 107
            // to 127, its width intact.
            if (!leftRelease) {
                clearHighlight();
                m_first = std::max(z->lowKey + delta - m_lowest, 0);
                m_last = std::min(z->highKey + delta - m_lowest, kKeys - 1);
                lightPreview();
            } else if ((mouse->modifiers & uia::KeyCtrl) != 0) {
                // The copy reads m_first and m_last, so it has to come before clearHighlight()
                // resets them.
                copyZoneToKeys(z, m_first + m_lowest, m_last + m_lowest);
                clearHighlight();
                refreshKeys();
            } else {
                commitMapping(*z, z->lowKey + delta, z->highKey + delta, z->rootKey + delta);
                clearHighlight();
                refreshKeys();
            }
            break;
        }
        case kLowEdge:
        case kHighEdge: {
            if (leftRelease)
                m_drag = kIdle;
            else
                cursor = 5;
            Zone* z = zoneAt(s_anchor + m_lowest);
            if (j < 0 || !z)
                break;
            if (!leftRelease) {
                clearHighlight();
                if (m_drag == kLowEdge) {
                    m_last = z->highKey - m_lowest;
                    // The dragged end stops at the fixed one, so the range cannot invert: the low
                    // edge of 60 to 72 pulled 20 keys right stops at 72 and leaves a single key.
                    m_first = std::min(z->lowKey + (j - s_anchor) - m_lowest, m_last);
                } else {
                    m_first = z->lowKey - m_lowest;
                    m_last = std::max(z->highKey + (j - s_anchor) - m_lowest, m_first);
                }
                lightPreview();
            } else {
                // The old root is passed along, and commitMapping() pulls it into the new range if
                // needed.
                commitMapping(*z, m_first + m_lowest, m_last + m_lowest, z->rootKey);
                clearHighlight();
                refreshKeys();
            }
            break;
        }
        case kPlace:
            if (code == uia::EvMouseMove) {
                cursor = 10;
                int start = m_first, count = m_last - m_first + 1;
                dropTargetAt(mouse->x, mouse->y, start, count);
                // Away from the keys start is -1 and the last preview stays, and a release there
                // places the zone on it.
                if (start >= 0) {
                    clearHighlight();
                    m_first = start;
                    m_last = std::min(start + count - 1, kKeys - 1);
                    lightPreview();
                }
            } else if (leftRelease) {
                // A moved zone's root keeps its distance from the low key: low 60 with root 64,
                // dropped at 48, gets root 52. With Ctrl the zone is copied instead.
                if (Zone* z = zoneAt(s_anchor + m_lowest); z && m_first >= 0) {
                    if ((mouse->modifiers & uia::KeyCtrl) != 0)
                        copyZoneToKeys(z, m_first + m_lowest, m_last + m_lowest);
                    else
                        commitMapping(*z, m_first + m_lowest, m_last + m_lowest,
                            z->rootKey + (m_first + m_lowest - z->lowKey));
                }
                clearHighlight();
                m_drag = kIdle;
            }
            break;
        case kRootKey: {
            if (leftRelease)
                m_drag = kIdle;
            else
                cursor = 5;
            const std::int32_t k = rootMarkerKeyAt(mouse->x);
            if (k < 0)
                break;
            // The grabbed position does not follow the pointer, yet it still finds the zone
            // because a root change leaves the key range alone.
            std::int32_t zi = -1, grabbed = -2;
            Zone* z = zoneAt(k + m_lowest, &zi);
            zoneAt(m_grabbedMarker + m_lowest, &grabbed);
            // The new root has to lie in the grabbed zone, and the last test keeps further moves
            // over the same key from committing again.
            if (z && zi == grabbed && z->rootKey != k + m_lowest)
                commitMapping(*z, z->lowKey, z->highKey, k + m_lowest);
            break;
        }
        default:
            break;
        }
        setStripCursor(cursor);
    }
    // The event also goes on to the base class, so the drag handling does not take it away from
    // the controls.
    resetEditors();
    return AppForm::dispatchPointer(code, data);
}

void MappingForm::copyZoneToKeys(Zone* source, std::int32_t low, std::int32_t high)
{
    SamplerEngine* e = engine();
    const std::int32_t slot = currentInstrument();
    if (!e || slot < 0 || !source || !source->sample)
        return;
    // Bounding both to 0 to 127, with high at least low, makes them fit the byte casts below.
    low = std::clamp(low, 0, 127);
    high = std::clamp(high, low, 127);
    std::int32_t newGroup = -1;
    Zone* z = nullptr;
    {
        // Groups and zones are added within this scope, which closes before the main form is
        // updated. If it is not ok, nothing is changed.
        ProcessingSuspension bracket(*e);
        if (!bracket.ok())
            return;
        newGroup = e->addGroup(slot, std::max(currentGroup(), 0));
        if (newGroup < 0)
            return;
        // The sample is added by its path, so the copy is a zone in a new group. It then covers
        // velocities 1 to 127, with its root on the low key.
        const std::int32_t zi = e->addSamplesToGroup(slot, source->sample->path, newGroup, 0, 1, nullptr);
        Instrument* ins = e->instrument(slot);
        z = zi >= 0 && ins ? ins->zone(zi) : nullptr;
        if (!z)
            return;
        z->lowKey = static_cast<std::uint8_t>(low);
        z->highKey = static_cast<std::uint8_t>(high);
        z->lowVelocity = 1;
        z->highVelocity = 127;
        z->rootKey = static_cast<std::uint8_t>(low);
        z->selectedForEdit = 1;
        const std::int32_t markers = source->sliceMarkers.count();
        // Markers are copied only if the new list could be sized. Positions are held within the
        // new sample's frames, and slice playback is updated once all of them are in place.
        if (markers > 0 && z->sample && z->sliceMarkers.resize(markers, z->sample->frames)) {
            for (std::int32_t m = 0; m < markers; ++m) {
                z->sliceMarkers.setPosition(
                    m, std::clamp(source->sliceMarkers.position(m), 0, z->sample->frames));
                z->sliceMarkers.setFlags(m, source->sliceMarkers.flags(m));
            }
            z->updateSlicePlayback();
        }
        // The bar and beat record travels with the copy, so the tempo dialog opens on it with the
        // same length and signature.
        z->mRetriggerInfo = source->mRetriggerInfo;
        if (Group* g = ins->group(newGroup))
            g->applyAllSettings();
    }
    if (MainForm* m = mainForm()) {
        m->selectZoneObject(slot, z, true);
        m->setCurrentGroup(newGroup);
        m->refreshEditSelection(0);
    }
}

} // namespace zorvik
