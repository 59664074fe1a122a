// Selector: quantised position, drag, jump and turn interactions, wheel,
// keys, reset gestures, painting and records.
#include "vgl/Selector.h"

#include "gp/ByteStream.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/Form.h"
#include "vgl/SkinResources.h"

#include <algorithm>
#include <cmath>

namespace vgl {

namespace {

// The key flags are cast to signed once here, so that the modifier tests in doEvent() mask signed
// values with signed constants.
constexpr std::int32_t kShift = static_cast<std::int32_t>(uia::KeyShift);
constexpr std::int32_t kCtrl = static_cast<std::int32_t>(uia::KeyCtrl);
constexpr float kPi = 3.14159265358979f;

float clamp01(float p)
{
    return p > 1.0f ? 1.0f : (p < 0.0f ? 0.0f : p);
}

} // namespace

// setDefaultValue() clamps to the bounds, so m_minimum and m_maximum must already hold their
// initial values when this body runs.
Selector::Selector()
{
    setFocusable(true);
    setDefaultValue(0.0f);
}

// After detach() the picture is already given back and this does nothing. Otherwise form() must
// still be alive here, because the release goes through its loader.
Selector::~Selector()
{
    releasePicture();
}

// A non-null m_picture stands for one use held in the loader. The use is returned by id, so this
// has to run before m_pictureId is changed. The id itself is kept, which lets attach() load the
// same picture again.
void Selector::releasePicture()
{
    if (m_picture == nullptr)
        return;
    if (form() != nullptr && form()->pictureLoader() != nullptr)
        form()->pictureLoader()->release(m_pictureId);
    m_picture = nullptr;
}

// Rounds the position to the nearest of n + 1 stops, 0 to n. With 4 steps a position of 0.6 gives
// 0.6 * 4 + 0.5 = 2.9, so index 2. Zero steps count as one, which leaves the two ends.
std::uint32_t Selector::stepIndex() const
{
    const std::uint32_t n = m_steps == 0 ? 1 : m_steps;
    const float k = m_position * static_cast<float>(n) + 0.5f;
    // The test comes before the cast because converting a negative float to an unsigned integer is
    // undefined.
    return k <= 0.0f ? 0u : static_cast<std::uint32_t>(k);
}

// Computed from the step and not from the raw position, so it can differ from what setValue() was
// given. With bounds 0 to 10 and 4 steps, setValue(6) stores 0.6, the index is 2 and the value
// read back is 5.
float Selector::value() const
{
    const std::uint32_t n = m_steps == 0 ? 1 : m_steps;
    return m_minimum + static_cast<float>(stepIndex()) * (m_maximum - m_minimum) / static_cast<float>(n);
}

// Stores the unrounded position and redraws but sends no message; event handlers that need one
// call notifyChange() afterwards.
void Selector::setValue(float v)
{
    const float range = m_maximum - m_minimum;
    // Equal bounds leave one possible value: the minimum, at position 0.
    const float p = range == 0.0f ? 0.0f : (v - m_minimum) / range;
    // The tolerance is a fraction of the range: a smaller move is neither stored nor drawn, which
    // absorbs float noise when a value is set back to itself.
    if (std::fabs(p - m_position) > 0.0001f) {
        m_position = p;
        redraw(0);
    }
}

// The position stays, so the value moves with the bound: at 0.5 between 0 and 10 with 10 steps, a
// new minimum of 4 turns 5 into 7. The default is pulled up so that it does not fall below the
// range. No message is sent.
void Selector::setMinimum(float v)
{
    if (v == m_minimum)
        return;
    m_minimum = v;
    if (m_defaultValue < v)
        m_defaultValue = v;
    redraw(0);
}

// Mirrors setMinimum(): the position stays, the value shifts, and a default above the new maximum
// is pulled down.
void Selector::setMaximum(float v)
{
    if (v == m_maximum)
        return;
    m_maximum = v;
    if (m_defaultValue > v)
        m_defaultValue = v;
    redraw(0);
}

// The maximum is applied last, so it wins if the bounds are reversed.
void Selector::setDefaultValue(float v)
{
    m_defaultValue = std::min(std::max(v, m_minimum), m_maximum);
}

// Without a form or loader only the id is recorded, and attach() does the loading. Id 0 leaves the
// control without a picture. Setting the id of a picture already held takes no second use; it just
// fits and redraws.
void Selector::setPicture(std::uint32_t id)
{
    PictureMapLoader* loader = form() != nullptr ? form()->pictureLoader() : nullptr;
    if (id != m_pictureId) {
        // The old picture goes back under its old id, hence before the new id is stored.
        releasePicture();
        m_pictureId = id;
    }
    if (m_picture == nullptr && loader != nullptr && m_pictureId != 0)
        m_picture = loader->get(m_pictureId, form()->pictureVariant());
    fitBounds();
    redraw(0);
}

// A strip shows one whole frame, so both sides take the frame size. A moving picture fixes just
// the side across its travel: the width when vertical, the height when horizontal. The other side
// is the length of the track and is left alone.
void Selector::fitBounds()
{
    if (m_picture == nullptr)
        return;
    uia::Rect r = bounds();
    const int fw = m_picture->frameWidth(), fh = m_picture->frameHeight();
    if (m_strip || m_vertical)
        r.right = r.left + fw;
    if (m_strip || !m_vertical)
        r.bottom = r.top + fh;
    // Comparing first avoids a setBounds() call when the size already fits.
    if (r.left != bounds().left || r.top != bounds().top || r.right != bounds().right
        || r.bottom != bounds().bottom)
        setBounds(r);
}

// An id set or read before there was a form has no picture yet, so it is loaded here. The fit
// comes last because it needs the frame size. The null test on m_picture prevents taking a second
// use.
void Selector::attach(Form* f)
{
    Control::attach(f);
    if (f != nullptr && f->pictureLoader() != nullptr) {
        if (m_pictureId != 0 && m_picture == nullptr)
            m_picture = f->pictureLoader()->get(m_pictureId, f->pictureVariant());
        m_background.loadPicture(f->pictureLoader(), f->pictureVariant());
    }
    fitBounds();
}

// Both pictures are returned before Control::detach(), while form() still leads to the loader that
// counts their uses.
void Selector::detach()
{
    if (form() != nullptr)
        m_background.releasePicture(form()->pictureLoader());
    releasePicture();
    Control::detach();
}

// A moving picture covers part of the bounds at most, so even one without alpha leaves the control
// transparent. Only an opaque background or a strip without alpha fills the whole area.
bool Selector::isTransparent() const
{
    if (!m_background.isTransparent())
        return false;
    if (m_picture != nullptr && m_strip)
        return m_picture->hasAlpha;
    return true;
}

// Gives the whole bounds for an opaque background or strip, the rectangle of the moving picture if
// that is opaque, and otherwise an empty region. The result is true in every case, so callers must
// look at the region itself.
bool Selector::opaqueRegion(Region& out) const
{
    const uia::Rect& b = bounds();
    uia::Rect r{};
    if (!m_background.isTransparent() || (m_picture != nullptr && !m_picture->hasAlpha && m_strip)) {
        r = b;
    } else if (m_picture != nullptr && !m_picture->hasAlpha) {
        const int fw = m_picture->frameWidth(), fh = m_picture->frameHeight();
        if (m_vertical) {
            // This must match the arithmetic in paint(), or the region would not lie under the
            // drawn picture. With top 0, height 100 and a frame 20 high, position 0 gives y = 80,
            // 0.5 gives 40 and 1 gives 1: the vertical travel runs upwards.
            const int y = static_cast<int>(static_cast<float>(b.top + (b.height() - fh))
                - m_position * static_cast<float>(b.height() - fh - 1));
            r = uia::Rect{b.left, y, b.left + fw, y + fh};
        } else {
            const int x = b.left + static_cast<int>(static_cast<float>(b.width() - fw - 1) * m_position);
            r = uia::Rect{x, b.top, x + fw, b.top + fh};
        }
    }
    if (r.isEmpty())
        out.setEmpty();
    else
        out.setRect(RegionRect{r.left, r.top, r.right, r.bottom});
    return true;
}

// The order is the stacking order: background, then picture, then the base class on top when the
// control is focused or marked.
void Selector::paint(uia::Picture& picture)
{
    const uia::Rect& b = bounds();
    m_background.draw(picture, b, 0, b);
    if (m_picture != nullptr) {
        const int n = static_cast<int>(m_picture->frameCount);
        if (m_strip) {
            // With an inactive frame the last one is reserved for the disabled state. For 11
            // frames, position 0.5 gives 9 * 0.5 = 4.5, so frame 4, and position 1 gives frame 9;
            // frame 10 is drawn when disabled.
            int frame = static_cast<int>(static_cast<float>(m_inactiveFrame ? n - 2 : n - 1) * m_position);
            if (!isEnabled() && m_inactiveFrame)
                frame = n - 1;
            // Covers a strip of one frame with m_inactiveFrame set, where n - 2 is -1, and
            // positions outside 0 to 1.
            frame = std::max(0, std::min(frame, n - 1));
            picture.drawFrame(b.left, b.top, *m_picture, frame, nullptr);
        } else {
            const int fw = m_picture->frameWidth(), fh = m_picture->frameHeight();
            int x = b.left, y = b.top;
            if (m_vertical)
                y = static_cast<int>(static_cast<float>(b.top + (b.height() - fh))
                    - m_position * static_cast<float>(b.height() - fh - 1));
            else
                x = b.left + static_cast<int>(static_cast<float>(b.width() - fw - 1) * m_position);
            // For a moving picture the disabled look is the second frame, not the last as in a
            // strip. With a single frame that one is used in both states.
            const int frame = (!isEnabled() && m_inactiveFrame && n > 1) ? 1 : 0;
            picture.drawFrame(x, y, *m_picture, frame, nullptr);
        }
    }
    if (isFocused() || isMarked())
        Control::paint(picture);
}

// The step and value are read here, so m_position must be updated before the call. The message
// lives on the stack: its address is good only until this method returns.
void Selector::notifyChange(int code, void* data)
{
    SelectorMessage message{SourceEvent{code, data}, stepIndex(), value()};
    notify(MsgValueChanged, &message, false);
}

// Maps the distance from the margin to 0 to 1. Width 121 and margin 10 give a span of 100, so a
// point 35 pixels from the left gives 0.25. Vertically the same distance from the top gives 0.75,
// since the value grows upwards. Points inside a margin clamp to the end.
float Selector::jumpPosition(int x, int y) const
{
    const uia::Rect& b = bounds();
    const int m = static_cast<int>(m_margin);
    // The span is taken as unsigned: a control shorter than its margins
    // gives positions near 0 rather than a negative span.
    std::uint32_t span = static_cast<std::uint32_t>((m_vertical ? b.height() : b.width()) - 2 * m - 1);
    // Reached when the side is exactly two margins plus one pixel long; it avoids a division by
    // zero.
    if (span == 0)
        span = 1;
    float p = 0.0f;
    if (m_vertical)
        p = 1.0f - static_cast<float>(y - b.top - m) / static_cast<float>(span);
    else
        p = static_cast<float>(x - b.left - m) / static_cast<float>(span);
    return clamp01(p);
}

// Turns the pointer into a fraction of a full turn, clockwise from the bottom: left is 0.25, top
// 0.5, right 0.75. The centre offsets shift the pointer so that the middle of the dial lies at 16,
// 16.
float Selector::turnPosition(int x, int y) const
{
    const uia::Rect& b = bounds();
    int dx = x - b.left + m_centreX, dy = y - b.top + m_centreY;
    bool left = false, above = false;
    // A negative distance is mirrored to the opposite side to keep it positive, and the flag lets
    // the angle be mirrored back below.
    if (dx < 0) {
        dx = b.width() - dx;
        left = true;
    }
    if (dy < 0) {
        dy = b.height() - dy;
        above = true;
    }
    const float a = static_cast<float>(dx) / 16.0f - 1.0f, c = 1.0f - static_cast<float>(dy) / 16.0f;
    const float r = std::sqrt(a * a + c * c);
    // Exactly on the centre there is no angle, so 0 is used. The clamp keeps rounding errors from
    // pushing the argument outside the range of acos, which would give NaN.
    float f = r == 0.0f ? 0.0f : std::acos(std::max(-1.0f, std::min(1.0f, -c / r))) / (2.0f * kPi);
    // acos covers half a turn only; points on the right get the other half. A point mirrored from
    // the left is left out, because it just looks as if it were on the right.
    if (!left && dx > 16)
        f = 1.0f - f;
    if (above) {
        // Undoes the vertical mirroring: 0.1 becomes 0.4, and 0.9 becomes -0.4, which wraps to
        // 0.6.
        f = 0.5f - f;
        if (f < 0.0f)
            f += 1.0f;
    }
    if (f >= 1.0f || f < 0.0f)
        f = 0.0f;
    // Without endless turning the seam at the bottom may not be crossed: at position 0.1 a pointer
    // at 0.9 leaves 0.1 in place, so the value cannot leap from one end to the other.
    if (!m_endless) {
        if ((f >= 0.75f && m_position <= 0.25f) || (f <= 0.25f && m_position >= 0.75f))
            return m_position;
    }
    return f;
}

// The base class sees the event first, and its answer is returned wherever the event is not used
// here. Reset gestures run next, then the interaction set by m_interaction. A press takes the
// capture that mouse moves depend on.
bool Selector::doEvent(int code, void* data)
{
    // Handled ahead of the base class. The drag ends where it stands, without a further message.
    if (code == EvCaptureCancelled) {
        releaseCapture();
        return true;
    }
    const bool base = Control::doEvent(code, data);
    if (code == uia::EvMouseButton && data != nullptr) {
        const auto* e = static_cast<const uia::MouseEvent*>(data);
        const bool leftDouble = e->button == 1 && e->action == 3;
        // A reset changes just the position; the notifyChange() below reports it. It comes before
        // the press handling, so a relative drag begun by the same click starts from the reset
        // position. Mode 0 goes to zero if that lies strictly inside the bounds, modes 2 to 4 go
        // to the default, and other modes do nothing.
        switch (m_resetMode) {
        case 0:
            if (leftDouble && m_minimum < 0.0f && 0.0f < m_maximum)
                setValue(0.0f);
            break;
        case 2:
            if (leftDouble)
                setValue(m_defaultValue);
            break;
        case 3:
            if ((e->modifiers & kCtrl) != 0)
                setValue(m_defaultValue);
            break;
        case 4:
            if (e->button == 2 && (e->action == 1 || e->action == 3))
                setValue(m_defaultValue);
            break;
        default:
            break;
        }
        if (e->action == 1) {
            if (m_interaction == RelativeDrag) {
                // Position and pointer are stored as a pair; moves are measured from them.
                m_dragStart = m_position;
                m_dragAnchor = m_vertical ? e->y : e->x;
            } else if (m_interaction == Jump) {
                m_position = jumpPosition(e->x, e->y);
                redraw(0);
            } else if (m_interaction == Turn) {
                m_position = turnPosition(e->x, e->y);
                redraw(0);
            }
            // Sent for a press even if the position did not change, and after the position is set,
            // because the message carries the resulting value.
            notifyChange(code, data);
            capture();
        } else {
            // Releases and double clicks end up here. The message goes out even without a change,
            // so a listener can tell that the gesture ended.
            notifyChange(code, data);
            releaseCapture();
        }
        return true;
    }
    if (code == uia::EvMouseMove && data != nullptr) {
        if (!isCapturing())
            return base;
        const auto* e = static_cast<const uia::MouseEvent*>(data);
        const float factor = (e->modifiers & kShift) != 0 ? m_fineFactor : 1.0f;
        float p = m_position;
        if (m_interaction == RelativeDrag) {
            const float s = factor * m_sensitivity;
            const int coordinate = m_vertical ? e->y : e->x;
            // Keeps a control one pixel long from dividing by zero.
            const int length = std::max(1, (m_vertical ? bounds().height() : bounds().width()) - 1);
            const float moved
                = s * static_cast<float>(coordinate - m_dragAnchor) / static_cast<float>(length);
            // Screen y grows downwards, so it is subtracted for an upward drag to raise the value.
            // At a sensitivity of 1 and a height of 101, moving up 10 pixels adds 0.1.
            const float q = m_vertical ? m_dragStart - moved : m_dragStart + moved;
            // At an end the anchor stays, so the way back starts where the end was reached.
            if (q > 1.0f) {
                p = 1.0f;
            } else if (q < 0.0f) {
                p = 0.0f;
            } else {
                // Start and anchor move along with the pointer. Pressing or letting go of Shift
                // during a drag therefore scales only the movement that follows and causes no
                // leap.
                p = q;
                m_dragStart = q;
                m_dragAnchor = coordinate;
            }
        } else if (m_interaction == Jump) {
            p = jumpPosition(e->x, e->y);
        } else if (m_interaction == Turn) {
            p = turnPosition(e->x, e->y);
        }
        // Compares raw positions, not steps, so successive messages may carry the same step index.
        if (p != m_position) {
            m_position = p;
            notifyChange(code, data);
            redraw(0);
        }
        return true;
    }
    if (code == uia::EvMouseWheel && data != nullptr) {
        const auto* e = static_cast<const uia::MouseEvent*>(data);
        // One notch is 120 units; the integer division drops anything smaller. A notch moves a
        // tenth of the travel, 0.35 to 0.45, or the full travel with Shift.
        const int notches = e->delta() / 120;
        const float step = static_cast<float>(notches) * ((e->modifiers & kShift) != 0 ? 1.0f : 0.1f);
        const float p = clamp01(m_position + step);
        if (std::fabs(p - m_position) > 0.0001f)
            m_position = p;
        notifyChange(code, data);
        redraw(0);
        return true;
    }
    if (code == uia::EvKeyDown && data != nullptr && m_arrowKeys && isFocused()) {
        const int key = static_cast<const uia::KeyEvent*>(data)->keyCode & 0xFFFF;
        const float v = value();
        // One step in value units: bounds 0 to 10 with 5 steps give 2. Keys start from the rounded
        // value and so move from stop to stop, even if a drag left the position between two.
        const float t = (m_maximum - m_minimum) / static_cast<float>(m_steps == 0 ? 1 : m_steps);
        float r = v;
        switch (key) {
        case 129:
            r = v + t;
            break;
        case 130:
            r = v - t;
            break;
        case 24:
            r = v + 10.0f * t;
            break;
        case 25:
            r = v - 10.0f * t;
            break;
        case 22:
            r = m_maximum;
            break;
        case 23:
            r = m_minimum;
            break;
        // Follows the reset mode like the mouse gestures: mode 0 goes to zero if it is strictly
        // inside the bounds, mode 1 does nothing, other modes take the default.
        case 149:
            if (m_resetMode == 0)
                r = (m_minimum < 0.0f && 0.0f < m_maximum) ? 0.0f : v;
            else if (m_resetMode != 1)
                r = m_defaultValue;
            break;
        default:
            return base;
        }
        r = std::min(std::max(r, m_minimum), m_maximum);
        // At a bound nothing changes, so no message is sent and the base class's answer stands.
        if (r != v) {
            setValue(r);
            notifyChange(code, data);
            return true;
        }
        return base;
    }
    return base;
}

// Reads the record layouts 7 to 9. It relies on read() having set a vertical relative drag first
// and changes m_interaction only where the record says otherwise. Reads whose result is dropped
// keep the stream in step.
bool Selector::readOld(StreamReader& in, std::uint32_t version)
{
    auto flag8 = [&] { return in.readU8() != 0; };
    std::uint32_t pictureId = 0;
    if (version == 7) {
        std::uint32_t w[25];
        for (std::uint32_t& v : w)
            v = in.readU32();
        const bool strip = w[0] != 0, turn = w[15] != 0, relative = w[24] != 0;
        m_strip = strip;
        m_centreX = static_cast<std::int32_t>(w[8]);
        m_centreY = static_cast<std::int32_t>(w[9]);
        m_endless = w[16] != 0;
        m_vertical = w[19] != 0;
        m_inactiveFrame = w[20] != 0;
        m_margin = w[22];
        // Strips and moving pictures have their own words for picture id and step count. A strip
        // is dragged vertically whatever the stored direction says.
        if (strip) {
            pictureId = w[2];
            setSteps(w[4]);
            m_vertical = true;
            if (turn)
                m_interaction = Turn;
        } else {
            pictureId = w[17];
            setSteps(w[21]);
        }
        // Turning counts for strips only. For example, a moving picture with the turn word set but
        // not the relative one becomes Jump.
        if (!(strip && turn) && !relative)
            m_interaction = Jump;
    } else {
        m_minimum = in.readFloat();
        m_maximum = in.readFloat();
        setSteps(in.readU32());
        pictureId = in.readU32();
        m_strip = flag8();
        in.readU32();
        m_centreX = static_cast<std::int32_t>(in.readU32());
        m_centreY = static_cast<std::int32_t>(in.readU32());
        if (version == 9) {
            const std::uint32_t style = in.readU32();
            m_endless = flag8();
            const bool vertical = flag8();
            m_inactiveFrame = flag8();
            in.readU32();
            m_margin = in.readU32();
            m_sensitivity = in.readFloat();
            // The style fixes both interaction and direction; only style 4 uses the stored
            // direction flag. An unknown style refuses the record.
            switch (style) {
            case 0:
                m_interaction = Jump;
                m_vertical = true;
                break;
            case 1:
                m_interaction = Jump;
                m_vertical = false;
                break;
            case 2:
                m_interaction = RelativeDrag;
                m_vertical = true;
                break;
            case 3:
                m_interaction = RelativeDrag;
                m_vertical = false;
                break;
            case 4:
                m_interaction = Turn;
                m_vertical = vertical;
                break;
            default:
                return false;
            }
        } else {
            const bool turn = flag8();
            m_endless = flag8();
            m_vertical = flag8();
            m_inactiveFrame = flag8();
            in.readU32();
            m_margin = in.readU32();
            const bool relative = flag8();
            if (m_strip) {
                m_vertical = true;
                if (turn)
                    m_interaction = Turn;
            }
            if (!(m_strip && turn) && !relative)
                m_interaction = Jump;
        }
    }
    setPicture(pictureId);
    return true;
}

bool Selector::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    const std::uint32_t version = in.readU32();
    if (version < 7 || version > 12)
        return false;
    // Older records lack some of these fields, and readOld() leaves them alone when they already
    // fit, so they are set before the version is looked at.
    m_vertical = true;
    m_resetMode = 0;
    m_interaction = RelativeDrag;
    if (version <= 9) {
        if (!readOld(in, version))
            return false;
    } else {
        in.readU32();
        const std::uint32_t pictureId = in.readU32();
        // Only the id is stored here; attach() loads the picture. The old one is released first,
        // while m_pictureId still names it.
        if (pictureId != m_pictureId) {
            releasePicture();
            m_pictureId = pictureId;
        }
        if (version >= 11)
            m_background.read(in);
        m_minimum = in.readFloat();
        m_maximum = in.readFloat();
        setSteps(in.readU32());
        m_strip = in.readU8() != 0;
        m_vertical = in.readU8() != 0;
        m_arrowKeys = in.readU8() != 0;
        m_inactiveFrame = in.readU8() != 0;
        m_interaction = in.readU32();
        m_sensitivity = in.readFloat();
        m_margin = in.readU32();
        m_centreX = static_cast<std::int32_t>(in.readU32());
        m_centreY = static_cast<std::int32_t>(in.readU32());
        m_endless = in.readU8() != 0;
        // Records before 12 leave the fine factor and the default value as they were.
        if (version == 12) {
            m_fineFactor = in.readFloat();
            m_defaultValue = in.readFloat();
            m_resetMode = in.readU32();
        }
    }
    fitBounds();
    // Covers the stream reads above. On failure, fields may already have been overwritten, so the
    // object should not be used as if unchanged.
    return in.ok();
}

// The order and widths must match the version 12 path of read(): flags take one byte, numbers
// four. A new field needs a new version number and a branch there.
bool Selector::write(StreamReader& out) const
{
    Control::write(out);
    out.writeU32(12);
    out.writeU32(1);
    out.writeU32(m_pictureId);
    m_background.write(out);
    out.writeFloat(m_minimum);
    out.writeFloat(m_maximum);
    out.writeU32(m_steps);
    out.writeU8(m_strip ? 1 : 0);
    out.writeU8(m_vertical ? 1 : 0);
    out.writeU8(m_arrowKeys ? 1 : 0);
    out.writeU8(m_inactiveFrame ? 1 : 0);
    out.writeU32(m_interaction);
    out.writeFloat(m_sensitivity);
    out.writeU32(m_margin);
    out.writeU32(static_cast<std::uint32_t>(m_centreX));
    out.writeU32(static_cast<std::uint32_t>(m_centreY));
    out.writeU8(m_endless ? 1 : 0);
    out.writeFloat(m_fineFactor);
    out.writeFloat(m_defaultValue);
    out.writeU32(m_resetMode);
    return out.ok();
}

// Both names lead to the same factory, so records using either one create a Selector.
void registerSelector()
{
    registerControlClass("Selector", Selector::create);
    registerControlClass("selector.dll", Selector::create);
}

} // namespace vgl
