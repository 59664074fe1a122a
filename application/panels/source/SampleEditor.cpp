/*
 * Shows the waveform of one zone's sample with loops, slice markers, start, end and tempo tabs, a
 * ruler and a play cursor, and turns mouse input on them into SampleEditorMessage notices for its
 * listeners. Columns are found by dividing frames by framesPerPixel() and adding scrollX, which is
 * zero or negative; vertical scrolling carries the amplitude zoom. The zone holds its own view
 * settings: fitView restores the scroll from them and paint writes it back. Zooming relies on
 * earlier work, since fitView sets the widest zoom allowed and paint records the centre frame that
 * keepCentre returns to. A press stores starting values, moves are computed from those, and the
 * release sends a closing message.
 */
#include "application/panels/source/SampleEditor.h"

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/WaveformData.h"
#include "Engine/Core/Zone.h"
#include "Engine/Samples/SampleData.h"
#include "application/forms/MainForm.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/BitmapFont.h"
#include "vgl/Form.h"
#include "vgl/SkinResources.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zorvik {

namespace {

constexpr std::uint32_t kWaveColour = 0xff95d4dc, kBoxColour = 0xff59959e, kTickColour = 0xff00161a,
                        kGuideColour = 0xff59959e, kRulerLineColour = 0xff40696f, kTempoColour = 0xfffaa751,
                        kStartColour = 0xff00c400, kEndColour = 0xffc40000;
constexpr std::uint32_t kBackground = 0xff00161a, kLoopFill = 0x60f0c88b, kLoopEdge = 0xff9b9b9b,
                        kSliceFill = 0x41ffffff, kSliceMarkerColour = 0xffffffff, kSliceSelected = 0xffff0000,
                        kSliceLocked = 0xff0000ff, kAfterEnd = 0x80808080, kCursor = 0xffff0000;

// Frame counts are 32-bit signed, so 2^31 frames per pixel already puts the longest possible
// sample in a single column.
constexpr int kMaxExponent = 31;

// Chooses between two separate zoom values of a zone: the power-of-two viewZoomExponent or the
// free viewFramesPerPixel. It is read afresh on each call, and zooming in one mode leaves the
// other mode's value as it was.
bool log2Zoom()
{
    return gProgramSettings.useLog2Zoom != 0;
}

/// Frames per pixel that can be divided by: finite and at least 1.
double validFramesPerPixel(double f)
{
    // A stored 0, 0.4, NaN or infinity all become 1.
    return std::isfinite(f) && f >= 1.0 ? f : 1.0;
}

int width(const uia::Rect& r)
{
    // The right edge is exclusive: 10 to 20 is 10 wide. A reversed rectangle gives a negative
    // result, which is why paint limits it to 0.
    return r.right - r.left;
}

int height(const uia::Rect& r)
{
    return r.bottom - r.top;
}

/// Clips `p` to `r` for the life of the object, restoring the clip before.
class ClipScope {
public:
    // The clip is saved in the initialiser list, before the body narrows it, so nested scopes
    // unwind in reverse order to the clip that the outermost one found.
    ClipScope(uia::Picture& p, const uia::Rect& r)
        : m_picture(p)
        , m_saved(vgl::clipOf(p))
    {
        vgl::clipWithin(p, r);
    }
    ~ClipScope() { m_picture.setClip(m_saved); }
    // A copy would restore the saved clip a second time, at the end of its own life.
    ClipScope(const ClipScope&) = delete;
    ClipScope& operator=(const ClipScope&) = delete;

private:
    uia::Picture& m_picture;
    uia::Rect m_saved;
};

} // namespace

void SampleEditor::registerClass()
{
    vgl::registerControlClass(kClassName, &SampleEditor::create);
}

vgl::Control* SampleEditor::create()
{
    // Yields null instead of throwing when the allocation fails, so the caller has to allow for a
    // null control.
    return new (std::nothrow) SampleEditor;
}

SampleEditor::SampleEditor()
{
    setClassName(kClassName);
    // Choices from the slice menu come back through handle().
    m_menu.addListener(this);
    alwaysShowHorizontal = true;
    // The vertical bar does not move a taller picture into view; paint reads its position as the
    // amplitude zoom.
    alwaysShowVertical = true;
    horizontalButtons = true;
    backgroundColour = kBackground;
}

SampleEditor::~SampleEditor() = default;

// Only stores the ids; attach fetches the fonts. Set them before attach and leave them until
// detach, which releases by the ids held at that time. Id 0 means no font.
void SampleEditor::setFontIds(std::uint32_t labelFont, std::uint32_t rulerFont)
{
    m_labelFont.id = labelFont;
    m_rulerFont.id = rulerFont;
}

void SampleEditor::attach(vgl::Form* form)
{
    vgl::ScrollControl::attach(form);
    // A font is fetched only when a ref has an id and holds none yet, which pairs one get with one
    // release in detach. Without a form or a loader the fonts stay null and drawText draws
    // nothing.
    if (vgl::FontMapLoader* loader = form ? form->fontLoader() : nullptr)
        for (FontRef* f : {&m_labelFont, &m_rulerFont})
            if (f->id != 0 && !f->font)
                f->font = loader->get(f->id, true);
    barColour = kWaveColour;
    // Until this is set, contentSize reports 0 by 0.
    m_attached = true;
}

void SampleEditor::detach()
{
    // The loader is reached through the form, so the fonts go back before the base class detaches.
    if (vgl::Form* f = form())
        if (vgl::FontMapLoader* loader = f->fontLoader())
            for (FontRef* ref : {&m_labelFont, &m_rulerFont})
                if (ref->font) {
                    loader->release(ref->id);
                    ref->font = nullptr;
                }
    m_attached = false;
    vgl::ScrollControl::detach();
}

// Index -1 means the selected loop, and an index outside 0 to 7 is ignored. The start is not
// compared with the loop's end, and no redraw is requested here or in setLoopEnd.
void SampleEditor::setLoopStart(std::int32_t frame, std::int32_t n)
{
    if (n == -1)
        n = m_selectedLoop;
    if (n >= 0 && n < 8)
        m_loopStart[n] = frame;
}

void SampleEditor::setLoopEnd(std::int32_t frame, std::int32_t n)
{
    if (n == -1)
        n = m_selectedLoop;
    if (n >= 0 && n < 8)
        m_loopEnd[n] = frame;
}

// Takes a literal index: unlike in setLoopStart, -1 is rejected and does not mean the selected
// loop.
void SampleEditor::setLoop(std::int32_t index, std::int32_t start, std::int32_t end, bool active)
{
    if (index < 0 || index >= 8)
        return;
    m_loopStart[index] = start;
    m_loopEnd[index] = end;
    m_loopActive[index] = active;
}

// --- The shown zone -----------------------------------------------------------

std::int32_t SampleEditor::currentSlot() const
{
    // The main form's instrument wins when there is a main form; m_slot counts only without one.
    return m_main ? m_main->currentInstrument() : m_slot;
}

std::int32_t SampleEditor::displayedZoneIndex() const
{
    // A slice zone is replaced by the zone it was cut from, so the whole sample stays in view
    // while one of its slices is current. With current zone 5 and sourceZoneIdx 2, the result is
    // 2, or 5 if zone 2 does not exist. Only one step back is followed. -1 means nothing to show.
    const std::int32_t slot = currentSlot();
    Instrument* ins = m_engine && slot >= 0 ? m_engine->instrument(slot) : nullptr;
    if (!ins)
        return -1;
    const std::int32_t z = ins->currentZoneIdx;
    Zone* zone = ins->zone(z);
    if (!zone)
        return -1;
    if (zone->sourceZoneIdx >= 0 && ins->zone(zone->sourceZoneIdx))
        return zone->sourceZoneIdx;
    return z;
}

Zone* SampleEditor::displayedZone() const
{
    // An index of 0 or more proves that m_engine is set, because displayedZoneIndex gives -1
    // without an engine.
    const std::int32_t z = displayedZoneIndex();
    return z >= 0 ? m_engine->zone(currentSlot(), z) : nullptr;
}

std::int32_t SampleEditor::sampleFrameCount() const
{
    const Zone* z = displayedZone();
    return z && z->sample ? std::max(z->sample->frames, 0) : 0;
}

std::int32_t SampleEditor::sampleRate() const
{
    // The fallback of 44100 keeps the result above zero, so the rulers can divide by it.
    const Zone* z = displayedZone();
    return z && z->sample && z->sample->rate > 0 ? z->sample->rate : 44100;
}

double SampleEditor::framesPerPixel() const
{
    // Both modes give at least 1, so callers divide by the result without a check. Exponent 3
    // means 8 frames per pixel; stored exponents outside 0 to 31 are limited first.
    const Zone* z = displayedZone();
    if (!z)
        return 1.0;
    if (log2Zoom())
        return std::ldexp(1.0, std::clamp(z->viewZoomExponent, 0, kMaxExponent));
    return validFramesPerPixel(z->viewFramesPerPixel);
}

uia::Rect SampleEditor::waveArea() const
{
    uia::Rect r = clientRect;
    // In a control lower than the ruler the area shrinks to height 0 instead of turning upside
    // down.
    r.top = std::min(r.bottom, r.top + kRulerHeight);
    return r;
}

std::int32_t SampleEditor::frameAtColumn(int x) const
{
    // The reverse of the drawing rule. With scrollX -100 and 8 frames per pixel, x 20 is frame
    // 960. No left edge is subtracted from x.
    return static_cast<std::int32_t>(std::trunc((x - scrollX) * framesPerPixel()));
}

void SampleEditor::contentSize(int& w, int& h) const
{
    if (!m_attached) {
        w = h = 0;
        return;
    }
    const int cw = width(clientRect), ch = height(clientRect);
    // The width is the sample's length in columns, but at least the view: 1,000,000 frames at 1000
    // per pixel need 1000 columns. The limit of 1.0e9 keeps the conversion to int in range.
    const double frames = sampleFrameCount();
    const double content = std::trunc(frames / framesPerPixel());
    w = std::max(cw, static_cast<int>(std::min(content, 1.0e9)));
    // The height does not measure anything drawn. It only gives the vertical bar some travel,
    // which paint turns into the amplitude zoom.
    h = std::max(0, 8 * (ch - frameWidth()) - 8);
}

// --- Zoom -----------------------------------------------------------------------

void SampleEditor::refresh(bool force)
{
    const std::int32_t slot = currentSlot();
    Instrument* ins = m_engine && slot >= 0 ? m_engine->instrument(slot) : nullptr;
    if (!ins)
        return;
    // Compares the instrument's current zone, not the displayed one, so stepping between two
    // slices of one source also fits the view again. The new index is stored before the early
    // return, and force skips the comparison.
    const std::int32_t c = ins->currentZoneIdx;
    const std::int32_t previous = m_lastShownZone;
    m_lastShownZone = c;
    if (c == previous && !force)
        return;
    fitView();
}

void SampleEditor::resetZoom()
{
    // These are the editor's own working values. The zoom stored in the zone survives the reset
    // unless fitView finds it out of range or, in the free mode, coarser than the whole sample
    // needs.
    m_exponentBase = 0;
    m_zoomBase = 2.0;
    m_zoomAnchored = false;
    m_lowestScroll = 0;
    refresh(true);
}

void SampleEditor::fitView()
{
    Zone* z = displayedZone();
    if (!z || !z->sample)
        return;
    // The view's width decides the zoom below, so the layout has to be current first.
    layout();
    const double frames = std::max(z->sample->frames, 1);
    const int w = width(clientRect);
    if (!log2Zoom()) {
        // A zone without a usable zoom gets the whole sample across the view: 106,600 frames over
        // 533 columns give 200. The 533 serves only while the view has no width.
        if (!(z->viewFramesPerPixel >= 1.0f) || !std::isfinite(z->viewFramesPerPixel))
            z->viewFramesPerPixel = static_cast<float>(std::max(1.0, frames / (w < 1 ? 533 : w)));
        scrollX = scrollY = 0;
        m_zoomBase = static_cast<double>(z->viewFramesPerPixel);
        // The content width follows from the zoom just chosen, so the layout is done again before
        // the width is read and the view scrolled.
        layout();
        m_fitFramesPerPixel = std::max(1.0, frames / std::max(w, 1));
        // A stored zoom coarser than the whole sample needs is pulled back. With 100,000 frames in
        // 1000 columns the limit is 100, so a stored 250 becomes 100.
        if (m_fitFramesPerPixel < static_cast<double>(z->viewFramesPerPixel)) {
            z->viewFramesPerPixel = static_cast<float>(m_fitFramesPerPixel);
            m_zoomBase = m_fitFramesPerPixel;
        }
    } else {
        const double cols = w <= 0 ? 538.0 : w;
        const double r = std::max(1.0, frames / cols);
        // The exponent rounded down. For 100,000 frames in 1000 columns the ratio is 100, its
        // logarithm about 6.64, and n is 6.
        const int n = std::clamp(static_cast<int>(std::trunc(std::log(r) / std::log(2.0))), 0, kMaxExponent);
        // The smallest exponent that shows the whole sample, used as the limit by zoomOut. In the
        // same example 64 * 1000 columns hold only 64,000 frames, so the limit is 7, while a zone
        // with no valid exponent starts at 6.
        m_fitExponent = frames <= std::ldexp(1.0, n) * cols ? n : std::min(n + 1, kMaxExponent);
        m_fitFramesPerPixel = std::ldexp(1.0, m_fitExponent);
        if (z->viewZoomExponent < 0 || z->viewZoomExponent > kMaxExponent)
            z->viewZoomExponent = n;
        scrollX = scrollY = 0;
        m_exponentBase = z->viewZoomExponent;
        layout();
    }
    const double f = framesPerPixel();
    // Turns the zone's remembered first frame into a scroll offset: frame 6400 at 64 frames per
    // pixel gives -100. A negative frame counts as 0.
    const int x = static_cast<int>(std::trunc(-std::max(z->viewFirstFrame, 0) / f));
    // The huge negative y asks for the far end of the vertical travel. The value scrollTo settles
    // on is read back as m_lowestScroll, the reference for the amplitude here and in paint.
    scrollTo(x, -1000000000);
    m_lowestScroll = scrollY;
    const double v = static_cast<double>(z->viewAmplitude);
    // Places the amplitude v on the travel: 0 is the lowest scroll and 1 is scroll 0. With a
    // lowest scroll of -700 and v 0.25 the result is -525, from which paint computes 0.25 again.
    scrollTo(x, static_cast<int>(std::trunc(m_lowestScroll + (0.0 - v) * m_lowestScroll)));
    redraw(0);
}

void SampleEditor::keepCentre()
{
    // Puts the centre frame of the last paint back in the middle after a zoom change. In a view
    // 800 wide with centre frame 40,000, going from 100 to 50 frames per pixel moves scrollX from
    // 0 to -400. The zoom must be stored in the zone before the call.
    const double f = framesPerPixel();
    layout();
    scrollTo(static_cast<int>(std::trunc(width(clientRect) / 2 + (-m_centreFrame) / f)), scrollY);
    redraw(0);
}

bool SampleEditor::zoomIn()
{
    Zone* z = displayedZone();
    if (!z)
        return true;
    if (!log2Zoom()) {
        // Halves and drops the fraction, ending at 1: 7 becomes 3, then 1. The base follows, so
        // that a later fine drag starts from the new zoom.
        z->viewFramesPerPixel = static_cast<float>(std::max(1.0, std::trunc(framesPerPixel() * 0.5)));
        m_zoomBase = static_cast<double>(z->viewFramesPerPixel);
    } else {
        z->viewZoomExponent = std::max(0, std::clamp(z->viewZoomExponent, 0, kMaxExponent) - 1);
        m_exponentBase = z->viewZoomExponent;
    }
    keepCentre();
    return true;
}

bool SampleEditor::zoomOut()
{
    Zone* z = displayedZone();
    if (!z)
        return true;
    if (!log2Zoom()) {
        // Doubling stops at the zoom that shows the whole sample, as set by fitView. With a limit
        // of 100, 60 goes to 100 and not to 120.
        const double fit = std::max(1.0, m_fitFramesPerPixel);
        z->viewFramesPerPixel = static_cast<float>(std::clamp(std::trunc(2.0 * framesPerPixel()), 1.0, fit));
        m_zoomBase = static_cast<double>(z->viewFramesPerPixel);
    } else {
        z->viewZoomExponent = std::min(m_fitExponent, std::clamp(z->viewZoomExponent, 0, kMaxExponent) + 1);
        m_exponentBase = z->viewZoomExponent;
    }
    keepCentre();
    return true;
}

bool SampleEditor::fineDragHorizontal(float amount)
{
    // Works in the free zoom only; with power-of-two zoom the call changes nothing and still
    // returns true.
    Zone* z = displayedZone();
    if (!z || log2Zoom())
        return true;
    // Stops paint from taking a new centre frame during the drag. Otherwise the rounding of each
    // step would feed into the next and the picture would drift. endFineDrag lifts it.
    m_zoomAnchored = true;
    const double fit = std::max(1.0, m_fitFramesPerPixel);
    // The amount counts from the start of the drag, not from the last call, because m_zoomBase
    // stays fixed meanwhile. With base 200 and limit 400, 0.25 gives 100 and -0.5 gives 400.
    double f = std::max(1.0, m_zoomBase - static_cast<double>(amount) * fit);
    f = std::max(1.0, std::trunc(f + 0.5));
    // Only a negative amount raises the value above the base, so only then is the limit applied:
    // -0.75 in the example above would give 500 and is held at 400.
    if (amount < 0)
        f = std::min(f, fit);
    z->viewFramesPerPixel = static_cast<float>(f);
    keepCentre();
    return true;
}

void SampleEditor::endFineDrag()
{
    // Makes the zoom reached the base of the next drag. Each fine drag has to end here, or the
    // centre frame stays frozen.
    if (const Zone* z = displayedZone()) {
        if (!log2Zoom())
            m_zoomBase = framesPerPixel();
        else
            m_exponentBase = z->viewZoomExponent;
    } else {
        m_exponentBase = 1;
    }
    m_zoomAnchored = false;
}

void SampleEditor::updatePlayPosition()
{
    const std::int32_t z = displayedZoneIndex();
    // The position is a fraction of the sample, as drawPlayPosition compares it with the visible
    // fractions: 0.5 is the middle. Without a zone it is 0, which draws no cursor. An unchanged
    // position requests no painting.
    const double p = z >= 0 ? static_cast<double>(m_engine->zonePlayPosition(currentSlot(), z)) : 0.0;
    if (p != m_playPosition) {
        m_playPosition = p;
        vgl::ScrollControl::redraw(0); // the cursor only: the columns stay
    }
}

void SampleEditor::redraw(std::uint32_t flags)
{
    // Forces the next paint to compute the columns anew. The column key cannot notice sample data
    // altered in place under the same pointer and length, so such a change has to come through
    // here.
    m_fullRedraw = true;
    vgl::ScrollControl::redraw(flags);
}

// --- Editing ---------------------------------------------------------------------

double SampleEditor::playbackSpeed() const
{
    const Zone* z = displayedZone();
    if (!z || !z->group)
        return 1.0;
    // A zero, negative or non-finite speed becomes 1, because the tempo tab's drag divides by the
    // result.
    const double speed = static_cast<double>(z->group->playback.speed);
    return std::isfinite(speed) && speed > 0.0 ? speed : 1.0;
}

bool SampleEditor::slicesAreZones() const
{
    // Decides where a slice's selected state lives: on the zones cut from the source and their
    // groups, or in m_selection alone. Mode 3 always uses zones; otherwise a 0 in the group's
    // parameter 194 does.
    if (m_sourceMode == 3)
        return true;
    const Zone* z = displayedZone();
    if (!z || !m_engine)
        return false;
    return m_engine->getParameter(currentSlot(), 194, kReadRaw, -1, z->groupIndex, 0).word.asInt() == 0;
}

void SampleEditor::send(
    std::int32_t action, std::int32_t value1, std::int32_t value2, void* event, std::int32_t loop)
{
    // The message lives on the stack, so a listener must not keep its address. Loop -2 is replaced
    // by the selected loop, while the -1 sent with sample bounds and slices goes through
    // unchanged.
    SampleEditorMessage m;
    m.eventCode = uia::EvMouseButton;
    m.eventData = event;
    m.loop = loop == -2 ? m_selectedLoop : loop;
    m.action = action;
    m.value1 = value1;
    m.value2 = value2;
    notify(vgl::MsgValueChanged, &m, false);
}

int SampleEditor::sliceColumn(std::int32_t i) const
{
    // Counts from the sample's first frame, without scroll or left edge, which hitTest adds
    // itself. The columnOf helper in drawSlices does include the scroll.
    const Zone* z = displayedZone();
    return z ? static_cast<int>(std::trunc(z->sliceMarkers.position(i) / framesPerPixel())) : 0;
}

// Finds what lies under a point. The order of the tests is the priority: start tab, ruler, tempo
// tab, end tab, loop, then slices, so a small tab stays reachable on top of a loop or slice. With
// update set, a slice that is hit also becomes the current one.
SampleEditor::DragMode SampleEditor::hitTest(int x, int y, bool update)
{
    const Zone* zone = displayedZone();
    if (!zone || !zone->sample || !vgl::rectHolds(clientRect, x, y))
        return kNone;
    const double p = framesPerPixel();
    // The x of frame 0, which lies left of the view once it is scrolled.
    const int l = clientRect.left + scrollX, t = clientRect.top, h = kRulerHeight;
    const int xs = l + static_cast<int>(std::trunc(m_sampleStart / p));
    // The tab is a 10 by 10 square right of the start line at the top, while the end tab is left
    // of its line at the bottom. They can therefore both be reached on a short range. drawMarkers
    // must keep the same places.
    if (x >= xs && x < xs + 10 && y >= t + h && y < t + h + 10)
        return kStartTab;
    if (y >= t && y < t + h)
        return kRuler;
    if (m_tempoLength > 0 && zone && zone->viewTempoLength) {
        const int xr
            = l + static_cast<int>(std::trunc((m_sampleStart + m_tempoLength * playbackSpeed()) / p));
        if (x >= xr - 10 && x < xr && y >= t + h && y < t + h + 10)
            return kTempoTab;
    }
    // The end is exclusive, so its line stands on the last frame played, one before m_sampleEnd.
    const int xe = l + static_cast<int>(std::trunc((m_sampleEnd - 1) / p));
    if (x >= xe - 10 && x < xe && y >= clientRect.bottom - 10 && y < clientRect.bottom)
        return kEndTab;
    if (loopActive(m_selectedLoop) && m_loopStart[m_selectedLoop] != m_loopEnd[m_selectedLoop]) {
        // With slices shown, the loop leaves 25 pixels free above and below, where the slices can
        // still be clicked. drawLoops uses the same inset.
        const int inset = (m_sourceMode == 1 || m_sourceMode == 3) ? 25 : 0;
        const int x1 = l + static_cast<int>(std::trunc(m_loopStart[m_selectedLoop] / p));
        const int x2 = l + static_cast<int>(std::trunc(m_loopEnd[m_selectedLoop] / p));
        const int top = t + h + inset, bottom = clientRect.bottom - inset;
        const int a = x1 + 2, b = std::max(x2 - 2, a);
        // The body is tested first and wins over the edges. For lines at 100 and 200 it covers x
        // 102 to 197, which leaves 198 to 201 for the end and 99 to 101 for the start. In the
        // inset strips the edges alone count and reach 3 pixels to both sides.
        if (x >= a && x < b && y >= top && y < bottom)
            return kLoopBody;
        // Tested before the start, so on a loop too short to have a body the end is taken and can
        // be pulled out.
        if (std::abs(x - b) < 4)
            return kLoopEnd;
        if (std::abs(x - a) < 4)
            return kLoopStart;
    }
    if ((m_sourceMode == 1 || m_sourceMode == 3) && zone->sliceMarkers.isAllocated()) {
        const MarkerList& m = zone->sliceMarkers;
        const std::int32_t n = m.count();
        for (std::int32_t i = 0; i < n; ++i) {
            // Boundary markers can be neither grabbed nor selected.
            if (m.flags(i) & MarkerList::kBoundary)
                continue;
            const int xi = sliceColumn(i);
            // The last marker has no successor, so its body is empty and only the 4 columns at its
            // line respond.
            const int next = i + 1 < n ? sliceColumn(i + 1) : xi;
            DragMode mode = kNone;
            if (x >= l + xi && x < l + xi + 4 && y >= t + h)
                mode = kSliceMarker;
            else if (x >= l + xi && x < l + next)
                mode = kSliceBody;
            if (mode == kNone)
                continue;
            if (update) {
                // The slice that was current becomes the anchor of a shift range. Pressing 2 and
                // then shift-pressing 5 selects 2 to 5. Where slices are zones, several selected
                // ones keep the anchor, so a further shift-press on 7 gives 2 to 7; otherwise it
                // gives 5 to 7.
                if (!slicesAreZones() || selectedSliceGroups() <= 1)
                    m_anchorSlice = m_currentSlice;
                m_currentSlice = i;
                m_slicePosition = m.position(i);
            }
            return mode;
        }
    }
    return kNone;
}

std::int32_t SampleEditor::selectedSliceGroups() const
{
    const std::int32_t source = displayedZoneIndex();
    Instrument* ins = m_engine && currentSlot() >= 0 ? m_engine->instrument(currentSlot()) : nullptr;
    std::int32_t n = 0;
    if (!ins)
        return 0;
    // Counts zones, not distinct groups: two slice zones in one selected group count as 2. The
    // source zone itself is left out.
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
        const Zone* z = ins->zone(i);
        if (z && i != source && z->sourceZoneIdx == source && z->group && z->group->selectedForEdit)
            ++n;
    }
    return n;
}

void SampleEditor::selectSliceZones(std::int32_t slice, bool on)
{
    const std::int32_t source = displayedZoneIndex();
    Instrument* ins = m_engine && currentSlot() >= 0 ? m_engine->instrument(currentSlot()) : nullptr;
    if (!ins)
        return;
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
        Zone* z = ins->zone(i);
        // A negative slice stands for all slices of the source. The source zone is passed over,
        // and so are zones cut from another one.
        if (!z || i == source || z->sourceZoneIdx != source || (slice >= 0 && z->sourceZoneSliceIdx != slice))
            continue;
        z->selectedForEdit = on ? 1 : 0;
        if (z->group)
            z->group->selectedForEdit = on ? 1 : 0;
    }
}

bool SampleEditor::sliceZoneSelected(std::int32_t slice) const
{
    const std::int32_t source = displayedZoneIndex();
    Instrument* ins = m_engine && currentSlot() >= 0 ? m_engine->instrument(currentSlot()) : nullptr;
    if (!ins)
        return false;
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
        const Zone* z = ins->zone(i);
        // The first matching zone that has a group decides; a slice without such a zone counts as
        // not selected.
        if (z && i != source && z->sourceZoneIdx == source && z->sourceZoneSliceIdx == slice && z->group)
            return z->group->selectedForEdit != 0;
    }
    return false;
}

void SampleEditor::deselectAllSlices()
{
    // m_selection is filled in both modes, so it is cleared even when the zones carry the state.
    if (slicesAreZones())
        selectSliceZones(-1, false);
    m_selection.clear();
}

void SampleEditor::addToSliceSelection(std::int32_t slice)
{
    // Keeps each slice in the list once when it is added this way.
    if (std::find(m_selection.begin(), m_selection.end(), slice) == m_selection.end())
        m_selection.push_back(slice);
}

void SampleEditor::pointerPressed(int x, int y, bool shift, bool ctrl, void* event)
{
    const Zone* zone = displayedZone();
    if (!zone || !zone->sample)
        return;
    m_drag = hitTest(x, y, true);
    // A click on the ruler switches between time and bars and starts no drag.
    if (m_drag == kRuler) {
        m_barRuler = !m_barRuler;
        m_drag = kNone;
        redraw(0);
        return;
    }
    if (m_drag == kNone)
        return;
    // With the capture, moves and the release still arrive when the pointer leaves the control.
    capture();
    m_anchorX = x;
    // Moves are computed from these starting values and not from the previous step, so dropped
    // fractions do not add up during a drag.
    m_pressLoopStart = loopStart(m_selectedLoop);
    m_pressLoopEnd = loopEnd(m_selectedLoop);
    m_pressSampleStart = m_sampleStart;
    m_pressSampleEnd = m_sampleEnd;
    m_pressSlicePosition = m_slicePosition;
    m_pressTempoFrame
        = static_cast<std::int32_t>(std::trunc(m_sampleStart + m_tempoLength * playbackSpeed()));
    if (m_drag != kSliceMarker && m_drag != kSliceBody)
        return;
    const std::int32_t i = m_currentSlice;
    const bool zones = slicesAreZones();
    if (shift) {
        deselectAllSlices();
        // The range runs from the lower to the higher index, so the anchor may lie on either side
        // of the slice pressed.
        for (std::int32_t k = std::min(m_anchorSlice, i); k <= std::max(m_anchorSlice, i); ++k) {
            m_selection.push_back(k);
            if (zones)
                selectSliceZones(k, true);
        }
    } else if (ctrl) {
        if (zones)
            selectSliceZones(i, !sliceZoneSelected(i));
        addToSliceSelection(i);
    } else {
        deselectAllSlices();
        if (zones)
            selectSliceZones(i, true);
        m_selection.push_back(i);
    }
    send(18, i, 2, event, -1);
    redraw(0);
}

void SampleEditor::pointerMoved(int x, int y, void* event)
{
    const Zone* zone = displayedZone();
    if (!zone || !zone->sample)
        return;
    if (m_drag == kNone) {
        (void)y;
        return;
    }
    // Auto-scroll while the pointer is outside the view.
    int overshoot = 0;
    // Pointing left of the view gives a positive value, which raises scrollX towards 0 and shows
    // earlier frames. The further out the pointer is, the larger the step.
    if (x < clientRect.left)
        overshoot = clientRect.left - x;
    else if (x >= clientRect.right)
        overshoot = clientRect.right - 1 - x;
    if (overshoot != 0) {
        const int before = scrollX;
        scrollTo(scrollX + overshoot, scrollY);
        // Moves the anchor by the scroll that really happened, which may be less than requested at
        // the end of the travel. If the content moves 30 columns left under a still pointer, the
        // drag grows by 30 columns.
        m_anchorX += scrollX - before;
        redraw(0);
    }
    const double d = x - m_anchorX;
    const double p = framesPerPixel();
    // Pressed at frame 1000 and moved 5 columns at 64 frames per pixel, the result is 1320. It is
    // not limited to the sample here.
    auto moved = [&](std::int32_t from) { return static_cast<std::int32_t>(std::trunc(from + d * p)); };
    switch (m_drag) {
    case kNewLoop:
        // A new loop needs 8 columns of movement to the right; until then nothing is sent. After
        // that the drag goes on as one of the loop's end.
        if (d < 8)
            return;
        m_drag = kLoopEnd;
        if (m_selectedLoop >= 0 && m_selectedLoop < 8 && !m_loopActive[m_selectedLoop]) {
            m_loopActive[m_selectedLoop] = true;
            send(7, m_loopStart[m_selectedLoop], m_loopStart[m_selectedLoop] + 4, event);
            send(2, m_loopStart[m_selectedLoop], m_loopStart[m_selectedLoop] + 4, event);
        }
        return;
    case kLoopBody:
        // Both edges move by the same offset from their pressed places, so the loop keeps its
        // length.
        setLoopStart(moved(m_pressLoopStart), -1);
        setLoopEnd(moved(m_pressLoopEnd), -1);
        redraw(0);
        send(1, loopStart(m_selectedLoop), loopEnd(m_selectedLoop), event);
        return;
    case kLoopStart:
        setLoopStart(moved(m_pressLoopStart), -1);
        // Puts the end back where it was at the press, so this drag moves the start alone even if
        // the loop was changed in between.
        setLoopEnd(m_pressLoopEnd, -1);
        redraw(0);
        send(2, loopStart(m_selectedLoop), loopEnd(m_selectedLoop), event);
        return;
    case kLoopEnd:
        setLoopEnd(moved(m_pressLoopEnd), -1);
        redraw(0);
        send(4, loopStart(m_selectedLoop), loopEnd(m_selectedLoop), event);
        return;
    case kStartTab:
        m_sampleStart = moved(m_pressSampleStart);
        redraw(0);
        send(10, m_sampleStart, -1, event, -1);
        return;
    case kEndTab:
        m_sampleEnd = moved(m_pressSampleEnd);
        redraw(0);
        send(11, m_sampleEnd, -1, event, -1);
        return;
    case kSliceMarker:
        // The marker in the zone is not written here. Since drawSlices reads the zone, the line
        // moves on screen only once a listener has applied message 13.
        m_slicePosition = moved(m_pressSlicePosition);
        redraw(0);
        send(13, m_slicePosition, m_currentSlice, event, -1);
        return;
    case kTempoTab: {
        // The reverse of the press computation, and m_tempoLength is left alone: the new length
        // travels in the message. At speed 2 with start 1000, a tab dragged from frame 2000 to
        // 2200 changes the length from 500 to 600.
        const std::int32_t frame = moved(m_pressTempoFrame);
        redraw(0);
        send(19, static_cast<std::int32_t>(std::trunc((frame - m_sampleStart) / playbackSpeed())), -1, event,
            -1);
        return;
    }
    default:
        return;
    }
}

void SampleEditor::pointerReleased(void* event)
{
    // Each drag ends with another code than its moves used: the start tab sends 10 while moving
    // and 9 here, the loop body 1 and then 0. Slices end with 18 and value 0, where the press sent
    // 18 with 2. A new loop that never reached its 8 columns sends nothing.
    switch (m_drag) {
    case kStartTab:
        send(9, m_sampleStart, -1, event, -1);
        break;
    case kEndTab:
        send(12, m_sampleEnd, -1, event, -1);
        break;
    case kTempoTab:
        send(20, m_tempoLength, -1, event, -1);
        break;
    case kSliceMarker:
    case kSliceBody:
        send(18, m_currentSlice, 0, event, -1);
        break;
    case kLoopEnd:
        send(5, loopStart(m_selectedLoop), loopEnd(m_selectedLoop), event);
        break;
    case kLoopStart:
        send(3, loopStart(m_selectedLoop), loopEnd(m_selectedLoop), event);
        break;
    case kLoopBody:
        send(0, loopStart(m_selectedLoop), loopEnd(m_selectedLoop), event);
        break;
    default:
        break;
    }
    if (isCapturing())
        releaseCapture();
    m_drag = kNone;
}

void SampleEditor::doubleClicked(int x, int y, void* event)
{
    // Double clicks on the ruler are left out.
    if (vgl::rectHolds(waveArea(), x, y))
        send(8, 0, 0, event, -1);
}

std::int32_t SampleEditor::selectedSlicesLockState() const
{
    const Zone* z = displayedZone();
    if (!z || !z->sliceMarkers.isAllocated() || m_selection.empty())
        return 0;
    // Gives 1 when all selected slices are locked, 2 when none is, and 0 for a mixture, an empty
    // selection or a zone without markers. sliceMenuItems offers both Lock and Unlock for 0.
    bool all = true, none = true;
    for (std::int32_t s : m_selection) {
        const bool locked = (z->sliceMarkers.flags(s) & MarkerList::kLocked) != 0;
        all = all && locked;
        none = none && !locked;
    }
    return all ? 1 : none ? 2 : 0;
}

std::vector<SampleEditor::SliceMenuItem> SampleEditor::sliceMenuItems() const
{
    const std::string noun = m_selection.size() > 1 ? "Slices" : "Slice";
    const std::int32_t lock = selectedSlicesLockState();
    // Command 0 marks the separator. Adding and removing need mode 1, while locking depends only
    // on the state of the selection.
    return {{"Add Slice", kAddSlice, m_sourceMode == 1}, {"Remove " + noun, kRemoveSlice, m_sourceMode == 1},
        {"", 0, false}, {"Lock " + noun, kLock, lock != 1}, {"Unlock " + noun, kUnlock, lock != 2}};
}

void SampleEditor::sliceMenu(int x, int y)
{
    m_drag = hitTest(x, y, true);
    if (m_drag == kNone) {
        // A new loop in the selected slot, made by the drag that follows.
        m_anchorX = x;
        capture();
        const std::int32_t f
            = static_cast<std::int32_t>(std::trunc((x - scrollX - bounds().left) * framesPerPixel()));
        // Both pressed edges start at the same frame, so the end follows the pointer from there.
        // The 4 frames set below only give the loop a length before the drag begins.
        m_pressLoopStart = m_pressLoopEnd = f;
        setLoopStart(f, -1);
        setLoopEnd(f + 4, -1);
        m_drag = kNewLoop;
        return;
    }
    // Tabs, the ruler and the loop have no menu.
    if (m_drag != kSliceMarker && m_drag != kSliceBody) {
        m_drag = kNone;
        return;
    }
    // Kept because kAddSlice needs the place where the menu was opened, not where the choice was
    // made.
    m_menuPoint = x;
    m_menuItems = sliceMenuItems();
    m_menu.clear();
    for (const SliceMenuItem& item : m_menuItems) {
        if (item.command == 0)
            m_menu.addSeparator();
        else
            m_menu.addItemWithText(item.enabled ? item.text : "(" + item.text + ")", nullptr, item.command);
    }
    m_menu.setId(id());
    m_menu.popup(x, y, form(), true, false);
}

bool SampleEditor::handle(int, int message, void* data)
{
    if (message != vgl::MsgValueChanged || !data)
        return false;
    const auto* choice = static_cast<const vgl::MenuChoice*>(data);
    // Choices from other menus are declined, and the index is checked before the item is read.
    if (choice->menu != &m_menu || choice->index < 0 || choice->index >= m_menu.count())
        return false;
    runSliceCommand(m_menu.item(choice->index).id);
    return true;
}

void SampleEditor::runSliceCommand(std::int32_t command)
{
    // The items are built again, so a command is judged by the present mode and locks and not by
    // those at the time the menu opened. A disabled or unknown command only ends the drag state.
    const auto items = sliceMenuItems();
    const auto it = std::find_if(
        items.begin(), items.end(), [&](const SliceMenuItem& i) { return i.command == command; });
    if (it == items.end() || !it->enabled) {
        m_drag = kNone;
        return;
    }
    switch (command) {
    case kAddSlice:
        send(15,
            static_cast<std::int32_t>(std::trunc((m_menuPoint - scrollX - bounds().left) * framesPerPixel())),
            -1, nullptr, -1);
        // The point lies right of the current marker and before the next, so in order of position
        // the added slice is one further on.
        ++m_currentSlice;
        break;
    case kRemoveSlice:
        send(16, m_currentSlice, -1, nullptr, -1);
        break;
    case kLock:
    case kUnlock:
        send(17, m_currentSlice, command == kLock ? 1 : 0, nullptr, -1);
        break;
    default:
        break;
    }
    redraw(0);
    if (isCapturing())
        releaseCapture();
    m_drag = kNone;
}

void SampleEditor::applySliceSelection()
{
    const Zone* z = displayedZone();
    if (!slicesAreZones() || !z || !z->sliceMarkers.isAllocated())
        return;
    Instrument* ins = m_engine->instrument(currentSlot());
    // Clears the marks of the whole instrument, not just of this source's slices, then sets them
    // again from m_selection. Afterwards only zones of the listed slices are selected, without the
    // boundary markers.
    for (std::int32_t i = 0; ins && i < ins->zoneCount(); ++i)
        if (Zone* other = ins->zone(i)) {
            other->selectedForEdit = 0;
            if (other->group)
                other->group->selectedForEdit = 0;
        }
    for (std::int32_t s : m_selection)
        if (!(z->sliceMarkers.flags(s) & MarkerList::kBoundary))
            selectSliceZones(s, true);
}

bool SampleEditor::doEvent(int code, void* data)
{
    // The base class goes first; what it handles, such as its scroll bars, never reaches the
    // waveform.
    if (vgl::ScrollControl::doEvent(code, data))
        return true;
    if (!data || (code != uia::EvMouseMove && code != uia::EvMouseButton))
        return false;
    const auto* e = static_cast<const uia::MouseEvent*>(data);
    const bool shift = (e->modifiers & kShiftFlag) != 0, ctrl = (e->modifiers & kCtrlFlag) != 0;
    if (code == uia::EvMouseMove) {
        pointerMoved(e->x, e->y, data);
        return true;
    }
    if (e->button == 1) {
        // Actions 1, 2 and 3 are treated as press, release and double click. The second button
        // acts on action 2 only.
        if (e->action == 1)
            pointerPressed(e->x, e->y, shift, ctrl, data);
        else if (e->action == 3)
            doubleClicked(e->x, e->y, data);
        else if (e->action == 2)
            pointerReleased(data);
    } else if (e->button == 2 && e->action == 2) {
        sliceMenu(e->x, e->y);
    }
    return true;
}

// --- Painting ---------------------------------------------------------------------

void SampleEditor::paint(uia::Picture& picture)
{
    // A paint that starts while another is running returns at once. Leave lowers the count again
    // on every way out, including the early returns below.
    if (m_paintDepth > 0)
        return;
    ++m_paintDepth;
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{m_paintDepth};

    Zone* zone = displayedZone();
    SampleData* sample = zone ? zone->sample : nullptr;
    const double f = framesPerPixel();
    const int w = std::max(0, width(clientRect));
    const double frames = sample ? std::max(sample->frames, 0) : 0;
    const double totalPixels = frames / f;
    // The visible part as fractions of the sample, for the play cursor. With 1000 columns in all,
    // 200 before the view and 400 in it, the part is 0.2 to 0.6. A sample that fits gives 0 to 1.
    if (w <= totalPixels && totalPixels > 0.0) {
        const double first = m_firstFrame / f;
        m_visibleStart = first / totalPixels;
        m_visibleEnd = (first + w) / totalPixels;
    } else {
        m_visibleStart = 0.0;
        m_visibleEnd = 1.0;
    }

    picture.fillRect(bounds().left, bounds().top, width(bounds()), height(bounds()), kBackground);
    vgl::ScrollControl::paint(picture);
    // Without a sample only the background and the base control are painted.
    if (!sample || w <= 0 || height(clientRect) <= kRulerHeight)
        return;

    if (!m_zoomAnchored)
        m_centreFrame = static_cast<std::int32_t>(std::trunc((w / 2 - scrollX) * f));
    // Scroll times zoom can exceed 32 bits, hence the limit before the conversion. The frame is
    // also stored in the zone, from where fitView restores it.
    m_firstFrame = static_cast<std::int32_t>(std::min(std::trunc(-scrollX * f), 2147483647.0));
    zone->viewFirstFrame = m_firstFrame;

    // Two lanes of room whatever the zone shows; grown only when wider.
    const std::size_t need = static_cast<std::size_t>(w) * 4;
    if (m_columns.size() < need) {
        m_columns.resize(need);
        m_fullRedraw = true;
    }
    // The key lists what the columns depend on, so a paint for the cursor alone can reuse them.
    // Anything new that affects the columns has to be added here or announced through redraw().
    ColumnKey key;
    key.sample = sample;
    key.frames = sample->frames;
    key.slot = currentSlot();
    key.zone = displayedZoneIndex();
    key.first = m_firstFrame;
    key.width = w;
    key.framesPerPixel = f;
    key.twoLanes = zone->stereo != 0;
    key.log2 = log2Zoom();
    key.exponent = key.log2 ? std::clamp(zone->viewZoomExponent, 0, kMaxExponent) : 0;
    const bool reuse = !m_fullRedraw && key == m_columnKey;
    m_fullRedraw = false;
    if (!reuse) {
        // The key is emptied first and set only after success, so a failed request leaves no match
        // behind and the next paint tries again.
        m_columnKey = ColumnKey{};
        std::memset(m_columns.data(), 0, need * sizeof(float));
        WaveformRequest request;
        request.slot = key.slot;
        request.zone = key.zone;
        request.startFrame = m_firstFrame;
        request.columns = w;
        request.out = m_columns.data();
        request.overlapStereo = zone->stereo ? 0 : 1;
        std::int32_t result;
        if (key.log2) {
            request.zoomExponent = key.exponent;
            result = m_engine->computeWaveformLog(&request);
        } else {
            request.framesPerColumn = static_cast<float>(f);
            result = m_engine->computeWaveform(&request);
        }
        ++m_columnRequests;
        if (result < 0)
            return;
        m_columnKey = key;
    }

    // The reverse of the placement in fitView: lowest scroll gives 0 and scroll 0 gives 1. Without
    // any travel the result is 1, which also avoids dividing by zero.
    const double v = m_lowestScroll == 0
        ? 1.0
        : static_cast<double>(scrollY - m_lowestScroll) / static_cast<double>(-m_lowestScroll);
    zone->viewAmplitude = static_cast<float>(v);
    // Spreads 0 to 1 over a magnification of 1 to kMaxAmplitudeZoom.
    m_amplitude = (static_cast<double>(kMaxAmplitudeZoom) - 1.0) * v + 1.0;

    const uia::Rect area = waveArea();
    const bool twoLanes = zone->stereo != 0;
    uia::Rect lane1 = area, lane2 = area;
    if (twoLanes) {
        // Two lanes of equal height with a gap of 4. For an area from 20 to 220, they run from 20
        // to 118 and from 122 to 220.
        lane1.bottom = area.top + height(area) / 2 - 2;
        lane2.top = lane1.bottom + 4;
        lane2.bottom = lane2.top + height(lane1);
    }
    {
        ClipScope clip(picture, area);
        drawGuides(picture, lane1);
        if (twoLanes)
            drawGuides(picture, lane2);
        drawLane(picture, lane1, m_columns.data(), w);
        // The second lane's pairs follow the first lane's, which take two floats per column: at
        // 100 columns they begin at float 200.
        if (twoLanes)
            drawLane(picture, lane2, m_columns.data() + 2 * static_cast<std::size_t>(w), w);
        drawLoops(picture, area);
    }
    {
        ClipScope clip(picture, clientRect);
        drawSlices(picture, *zone, area);
    }
    {
        ClipScope clip(picture, area);
        // The columns right of the sample's last frame. In a view 800 wide from frame 4000 of
        // 10,000, at 10 frames per pixel, 600 hold sound and 200 are shaded. A single column is
        // left out, as it may come from dropped fractions.
        const int after = w - static_cast<int>(std::trunc((frames - m_firstFrame) / f));
        if (after >= 2)
            picture.fillRect(area.right - after, area.top, after, height(area), kAfterEnd);
        drawMarkers(picture, area, static_cast<std::int32_t>(frames));
    }
    if (m_barRuler)
        drawBarRuler(picture);
    else
        drawTimeRuler(picture);
    if (zone && zone->viewTempoLength)
        drawTempoMarker(picture);
    drawZoomLabel(picture);
    drawPlayPosition(picture);
}

void SampleEditor::drawGuides(uia::Picture& p, const uia::Rect& lane) const
{
    ClipScope clip(p, lane);
    const int h = height(lane);
    const int centre = static_cast<int>(std::trunc(lane.top + h * 0.5));
    // The outer lines mark a sample value of plus and minus 0.5, using the scale of drawLane. In a
    // lane 200 high at amplitude 1 they lie 50 from the centre; above amplitude 2 they leave the
    // lane and the clip hides them.
    const double half = h * 0.5 * 0.5 * m_amplitude;
    const int ys[]
        = {centre, static_cast<int>(std::trunc(centre - half)), static_cast<int>(std::trunc(centre + half))};
    const int w = width(clientRect);
    for (int y : ys) {
        if (!log2Zoom()) {
            p.drawHLine(clientRect.left, y, w, kGuideColour);
        } else {
            // Every second pixel is drawn, so the lines are dotted in the power-of-two zoom and
            // solid in the free one.
            for (int x = 0; x < w; x += 2)
                p.drawHLine(clientRect.left + x, y, 1, kGuideColour);
        }
    }
}

void SampleEditor::drawLane(uia::Picture& p, const uia::Rect& lane, const float* pairs, int count) const
{
    ClipScope clip(p, lane);
    const double half = height(lane) * 0.5;
    const int centre = static_cast<int>(std::trunc(lane.top + half));
    const double scale = half * m_amplitude;
    int previousTop = 0, previousBottom = 0;
    for (int c = 0; c < count; ++c) {
        const int x = clientRect.left + c;
        // Positive values go up, so they are subtracted from the centre. The swap below means the
        // two values of a pair may come in either order.
        int y1 = centre - static_cast<int>(std::trunc(static_cast<double>(pairs[2 * c]) * scale));
        int y2 = centre - static_cast<int>(std::trunc(static_cast<double>(pairs[2 * c + 1]) * scale));
        if (y1 > y2)
            std::swap(y1, y2);
        // Silence would give a line of length 0; this keeps it one pixel high.
        if (y1 == y2)
            y2 = y1 + 1;
        p.drawVLine(x, y1, y2 - y1, kWaveColour);
        if (c > 0) {
            // When two neighbouring columns do not overlap vertically, a line joins their nearest
            // ends, so a steep wave shows no gaps.
            if (previousBottom < y1)
                p.drawLine(x - 1, previousBottom, x, y1, kWaveColour);
            if (y2 < previousTop)
                p.drawLine(x - 1, previousTop, x, y2, kWaveColour);
        }
        previousTop = y1;
        previousBottom = y2;
    }
}

void SampleEditor::drawLoops(uia::Picture& p, const uia::Rect& area) const
{
    const double f = framesPerPixel();
    const int inset = (m_sourceMode == 1 || m_sourceMode == 3) ? 25 : 0;
    const int top = area.top + inset, bottom = area.bottom - inset;
    for (int i = 0; i < 8; ++i) {
        // Every active loop is drawn, although hitTest reacts to the selected one only.
        if (!m_loopActive[i])
            continue;
        const int xs = clientRect.left + scrollX + static_cast<int>(std::trunc(m_loopStart[i] / f));
        const int xe = clientRect.left + scrollX + static_cast<int>(std::trunc(m_loopEnd[i] / f));
        // A loop whose edges fall in the same column is not drawn.
        if (xs >= xe || bottom <= top)
            continue;
        p.fillRect(xs + 1, top, xe - xs - 1, bottom - top, kLoopFill);
        p.drawVLine(xs, top, bottom - top, kLoopEdge);
        p.drawVLine(xe, top, bottom - top, kLoopEdge);
    }
}

void SampleEditor::drawSlices(uia::Picture& p, const Zone& zone, const uia::Rect& area) const
{
    if ((m_sourceMode != 1 && m_sourceMode != 3) || !zone.sliceMarkers.isAllocated())
        return;
    const double f = framesPerPixel();
    const MarkerList& m = zone.sliceMarkers;
    const std::int32_t n = m.count();
    const int boundsWidth = width(bounds());
    auto columnOf = [&](std::int32_t i) { return static_cast<int>(std::trunc(m.position(i) / f)) + scrollX; };
    const int top = area.top;
    const bool zones = slicesAreZones();
    for (std::int32_t i = 0; i < n; ++i) {
        if (m.flags(i) & MarkerList::kBoundary)
            continue;
        const int x = columnOf(i);
        if (x < 0 || x >= boundsWidth)
            continue;
        const int px = clientRect.left + x;
        const bool selected = zones
            ? sliceZoneSelected(i)
            : std::find(m_selection.begin(), m_selection.end(), i) != m_selection.end();
        std::uint32_t colour = kSliceMarkerColour;
        if (selected) {
            // The highlight reaches to the next marker, boundary or not; the last one has none and
            // gets an empty fill.
            const int next = i + 1 < n ? columnOf(i + 1) : x;
            p.fillRect(px, top + 5, std::max(0, next - x), area.bottom - 1 - (top + 5), kSliceFill);
            colour = kSliceSelected;
        }
        // A locked slice gets a plain full-height line in its own colour, without the arrow head.
        // If it is also selected, the fill drawn above still shows it.
        if (m.flags(i) & MarkerList::kLocked) {
            p.drawVLine(px, top, area.bottom - top, kSliceLocked);
            continue;
        }
        p.drawVLine(px, top + 5, area.bottom - top - 5, colour);
        // Rows of 7, 5, 3 and 1 pixels form an arrow head pointing down at the marker's column.
        for (int row = 0; row < 4; ++row)
            p.drawHLine(px - 3 + row, top + row, 7 - 2 * row, colour);
    }
}

void SampleEditor::drawMarkers(uia::Picture& p, const uia::Rect& area, std::int32_t frames) const
{
    (void)frames;
    const double f = framesPerPixel();
    const int h = height(area);
    const int xs = clientRect.left + scrollX + static_cast<int>(std::trunc(m_sampleStart / f));
    const int xe = clientRect.left + scrollX + static_cast<int>(std::trunc((m_sampleEnd - 1) / f));
    p.drawVLine(xs, area.top, h, kStartColour);
    // The tab is 7 pixels wide plus two shorter lines that round its outer edge. With the marker
    // line it makes the 10 by 10 square that hitTest looks for.
    p.fillRect(xs + 1, area.top, 7, 10, kStartColour);
    p.drawVLine(xs + 8, area.top + 1, 8, kStartColour);
    p.drawVLine(xs + 9, area.top + 2, 6, kStartColour);
    drawText(p, m_labelFont, xs + 1, area.top, 9, 9, "s");
    p.drawVLine(xe, area.top, h, kEndColour);
    p.fillRect(xe - 7, area.bottom - 10, 7, 10, kEndColour);
    p.drawVLine(xe - 8, area.bottom - 9, 8, kEndColour);
    p.drawVLine(xe - 9, area.bottom - 8, 6, kEndColour);
    drawText(p, m_labelFont, xe - 7, area.bottom - 10, 9, 9, "e");
}

void SampleEditor::drawText(
    uia::Picture& p, const FontRef& f, int x, int y, int w, int h, const char* text) const
{
    // Without a font, text is left out and the rest of the drawing goes on.
    if (f.font)
        f.font->drawText(p, x, y, 0, 0, w, h, text, false);
}

void SampleEditor::drawTick(uia::Picture& p, int x, int length, std::uint32_t colour) const
{
    p.drawVLine(clientRect.left + x, clientRect.top, length, colour);
}

void SampleEditor::drawTimeRuler(uia::Picture& p) const
{
    const int w = width(clientRect);
    const uia::Rect strip{
        clientRect.left, clientRect.top, clientRect.left + w, clientRect.top + kRulerHeight};
    ClipScope clip(p, strip);
    p.fillRect(strip.left, strip.top, w, kRulerHeight - 2, kBoxColour);
    p.drawHLine(strip.left, strip.top, w, kRulerLineColour);
    const double f = framesPerPixel();
    const double rate = sampleRate();
    const double t0 = m_firstFrame / rate;
    const double visible = w * f / rate;
    if (!(visible > 0.0))
        return;
    // Picks a power of 3 near the visible time, then a step of 3^1.5 below it. For 9 visible
    // seconds n is 2 and the step about 1.73 s, which gives about five labelled ticks.
    const int n = static_cast<int>(std::trunc(std::log(visible) / std::log(3.0) + 0.5));
    const double step = std::pow(3.0, n - 1.5);
    const int major = static_cast<int>(std::trunc(step * rate / f + 0.5));
    const float minor = static_cast<float>(major) * 0.1f;
    if (major < 1)
        return;
    char text[48];
    // Starts at the tick nearest to the left edge, up to half a step outside the view, so its
    // small ticks can still reach in. Each time is computed from k and not summed up, which keeps
    // rounding errors from growing.
    for (std::int64_t k = static_cast<std::int64_t>(std::trunc(t0 / step + 0.5));; ++k) {
        const double t = static_cast<double>(k) * step;
        const int x = static_cast<int>(std::trunc((t - t0) * rate / f + 0.5));
        if (x >= w)
            break;
        drawTick(p, x, kRulerHeight - 4, kTickColour);
        // Labels use milliseconds below half a second and minutes from 60 s on. In between, the
        // decimals follow the step, so that neighbouring labels differ.
        if (t < 0.5) {
            std::snprintf(text, sizeof text, "%.1fms", t * 1000.0);
        } else if (t >= 60.0) {
            const int m = static_cast<int>(std::trunc(t / 60.0));
            const double s = t - 60.0 * m;
            if (step <= static_cast<double>(0.05f))
                std::snprintf(text, sizeof text, "%dm%.2fs", m, s);
            else if (step > 0.5)
                std::snprintf(text, sizeof text, "%dm%ds", m, static_cast<int>(std::trunc(s)));
            else
                std::snprintf(text, sizeof text, "%dm%.1fs", m, s);
        } else if (step <= static_cast<double>(0.005f)) {
            std::snprintf(text, sizeof text, "%.3fs", t);
        } else if (step > static_cast<double>(0.05f)) {
            std::snprintf(text, sizeof text, "%.1fs", t);
        } else {
            std::snprintf(text, sizeof text, "%.2fs", t);
        }
        drawText(p, m_rulerFont, clientRect.left + x + 2, clientRect.top + 1, 1000, kRulerHeight - 2, text);
        // Ten small ticks per step, with the middle one longer.
        for (int j = 0; j < 10; ++j)
            drawTick(p, x + static_cast<int>(std::trunc(j * minor)), j == 5 ? 6 : 3, kTickColour);
    }
}

void SampleEditor::drawBarRuler(uia::Picture& p) const
{
    if (currentSlot() < 0 || !m_engine)
        return;
    const int w = width(clientRect);
    const uia::Rect strip{
        clientRect.left, clientRect.top, clientRect.left + w, clientRect.top + kRulerHeight};
    ClipScope clip(p, strip);
    p.fillRect(strip.left, strip.top, w, kRulerHeight - 2, kBoxColour);
    p.drawHLine(strip.left, strip.top, w, kRulerLineColour);
    float tempo = m_engine->songTempo();
    // The negated test also catches NaN, so a tempo that cannot be used becomes 120.
    if (!(tempo > 0.0f))
        tempo = 120.0f;
    const double speed = playbackSpeed();
    const double rate = sampleRate(), f = framesPerPixel();
    const Zone* zone = displayedZone();
    const int beatsPerBar = zone && zone->viewBarNumerator > 0 ? zone->viewBarNumerator : 4;
    const int divisor = zone && zone->viewBarDivisor > 0 ? zone->viewBarDivisor : 4;
    // The length of a bar in seconds of the sample: 4 beats at tempo 120 take 2 s, or 4 s at speed
    // 2, as the sample is then used up twice as fast.
    const double bar = speed * beatsPerBar * 60.0 * (1.0 / static_cast<double>(tempo));
    if (bar <= 0.1)
        return;
    const int spacing = static_cast<int>(std::trunc(bar * rate / f + 0.5));
    const double sub = static_cast<double>(spacing) / (beatsPerBar * divisor);
    // Bar 1 begins at the sample start, not at frame 0; the offset is negative once the start is
    // scrolled out on the left.
    const double offset = (m_sampleStart - m_firstFrame) / rate;
    char text[16];
    // Bars before the view are skipped arithmetically, not one by one.
    std::int64_t b = 0;
    // Begins one bar early, so that its small ticks can reach into the view. With an offset of -10
    // s and bars of 2 s, b starts at 4, which lies 2 s before the left edge.
    if (spacing > 0 && offset < 0)
        b = std::max<std::int64_t>(0, static_cast<std::int64_t>(-offset / bar) - 1);
    for (;; ++b) {
        const int x = static_cast<int>(std::trunc((static_cast<double>(b) * bar + offset) * rate / f + 0.5));
        if (x >= w || spacing <= 0)
            break;
        drawTick(p, x, kRulerHeight - 4, kTickColour);
        // Bars closer than 20 columns get a line but no number.
        if (spacing < 20)
            continue;
        std::snprintf(text, sizeof text, "%d", static_cast<int>(b + 1));
        drawText(p, m_rulerFont, clientRect.left + x + 2, clientRect.top + 1, 1000, kRulerHeight - 2, text);
        for (int j = 0; j < beatsPerBar * divisor; ++j) {
            const int tx = x + static_cast<int>(std::trunc(j * sub));
            // The detail depends on the room: from 8 columns per subdivision all ticks are drawn,
            // from 4 only the beats, and below that only the bar itself.
            if (sub >= 8.0)
                drawTick(p, tx, j % divisor == 0 ? 6 : 3, kTickColour);
            else if (sub >= 4.0 && j % divisor == 0)
                drawTick(p, tx, 6, kTickColour);
            else if (j == 0)
                drawTick(p, tx, 6, kTickColour);
        }
    }
}

void SampleEditor::drawTempoMarker(uia::Picture& p) const
{
    const double rate = sampleRate(), f = framesPerPixel();
    if (!(rate > 0.0))
        return;
    const double ts = (m_sampleStart - m_firstFrame) / rate;
    // The length is scaled by the speed, so the marker shows where in the sample the tempo length
    // ends. Its tab lies left of the line, as hitTest expects.
    const double tl = playbackSpeed() * m_tempoLength / rate;
    const int xs = clientRect.left + static_cast<int>(std::trunc(ts * rate / f + 0.5));
    const int xr = clientRect.left + static_cast<int>(std::trunc((ts + tl) * rate / f + 0.5));
    const int length = static_cast<int>(std::trunc(tl * rate / f + 0.5));
    const int rulerBottom = clientRect.top + kRulerHeight;
    ClipScope clip(p, clientRect);
    p.drawHLine(xs, clientRect.top, length, kTempoColour);
    p.drawVLine(xr, rulerBottom, clientRect.bottom - rulerBottom, kTempoColour);
    p.fillRect(xr - 7, rulerBottom, 7, 10, kTempoColour);
    p.drawVLine(xr - 8, rulerBottom + 1, 8, kTempoColour);
    p.drawVLine(xr - 9, rulerBottom + 2, 6, kTempoColour);
    drawText(p, m_labelFont, xr - 7, rulerBottom, 9, 9, "r");
}

void SampleEditor::drawZoomLabel(uia::Picture& p) const
{
    char text[32];
    // Fractions are dropped: 12.7 frames per pixel reads "1 : 12".
    std::snprintf(text, sizeof text, "1 : %d", static_cast<int>(std::trunc(framesPerPixel())));
    const vgl::BitmapFont* font = m_labelFont.font;
    const int tw = font ? font->textWidth(text, static_cast<int>(std::strlen(text))) : 0;
    const int th = font ? font->height() : 0;
    p.fillRect(clientRect.right - tw - 4, clientRect.bottom - th - 4, tw + 4, th + 4, kBoxColour);
    drawText(p, m_labelFont, clientRect.right - tw - 2, clientRect.bottom - th - 2, tw, th, text);
}

void SampleEditor::drawPlayPosition(uia::Picture& p) const
{
    // Position 0 means that there is nothing to show, on the wave or on the bar.
    if (m_playPosition == 0.0 || currentSlot() < 0)
        return;
    const double f = framesPerPixel();
    const double total = sampleFrameCount() / f;
    const int w = width(clientRect);
    if (m_visibleStart < m_playPosition && m_playPosition < m_visibleEnd) {
        // Maps the visible part onto its columns. With 0.2 to 0.6 visible in 400 columns, position
        // 0.4 lands on column 200. The minimum serves samples narrower than the view, whose whole
        // length covers only total columns.
        const int x = static_cast<int>(std::trunc(std::min(total, static_cast<double>(w))
            / (m_visibleEnd - m_visibleStart) * (m_playPosition - m_visibleStart)));
        const uia::Rect area = waveArea();
        p.drawVLine(clientRect.left + x, area.top, height(area), kCursor);
    }
    if (horizontalShown) {
        const uia::Rect& bar = horizontalTrack;
        // The bar stands for the whole sample, so here the position fills from the left whatever
        // part is in view.
        p.fillRect(bar.left, bar.top + 3, static_cast<int>(std::trunc(m_playPosition * width(bar))),
            height(bar) - 6, kCursor);
    }
}

} // namespace zorvik
