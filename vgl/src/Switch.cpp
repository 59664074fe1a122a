// Switch: frame tables, press and release, auto-repeat, records.
#include "vgl/Switch.h"

#include "gp/Assert.h"
#include "gp/ByteStream.h"
#include "uia/Application.h"
#include "uia/Picture.h"
#include "vgl/Form.h"

#include <algorithm>

namespace vgl {

// Draws one frame of a multi-frame picture and turns pointer and timer events into presses,
// releases and repeated notifications. The frames lie in blocks of m_framesPerState: normal, then
// pressed, then hover, with a single disabled frame at the very end; the last three are optional.
// That block size is derived from the picture and the flags, so fitToPicture and setDown work it
// out again. doEvent drives press and release, which are paired by m_pressed, and paint shows what
// the state and the counters select.
Switch::Switch()
{
    m_style.setMode(1);
}

Switch::~Switch() = default;

std::uint32_t Switch::frameCount() const
{
    return m_style.picture() != nullptr ? m_style.picture()->frameCount : 0;
}

// Takes off the disabled frame and divides the rest among the blocks: 7 frames with hover, pressed
// and disabled give (7 - 1) / 3 = 2. A remainder is dropped.
std::uint32_t Switch::computeFramesPerState() const
{
    const std::uint32_t n = frameCount();
    if (n <= 1)
        return 1;
    const std::uint32_t blocks = 1u + (m_hoverFrames ? 1u : 0u) + (m_pressedFrames ? 1u : 0u);
    return (n - (m_disabledFrame ? 1u : 0u)) / blocks;
}

// Pressed wins over hover. With 7 frames, 2 per block and state 1, the result is 1 normally, 3
// when pressed, 5 under the pointer and 6 when disabled. The min calls hold a state that is too
// large at the last frame of its block.
std::uint32_t Switch::frameIndex() const
{
    const std::uint32_t n = frameCount();
    if (n <= 1)
        return 0;
    if (!isEnabled() && m_disabledFrame)
        return n - 1;
    const std::uint32_t p = std::max<std::uint32_t>(m_framesPerState, 1);
    const std::uint32_t s = m_switchState;
    if (m_pressedCount > 0 && m_pressedFrames)
        return std::min(s + p, 2 * p - 1);
    if (m_hoverCount > 0 && m_hoverFrames)
        return m_pressedFrames ? std::min(s + 2 * p, 3 * p - 1) : std::min(s + p, 2 * p - 1);
    return std::min(s, p - 1);
}

void Switch::fitToPicture()
{
    if (m_style.picture() != nullptr) {
        uia::Rect r = bounds();
        m_style.fitToPicture(r);
        setBounds(r);
    }
    m_framesPerState = computeFramesPerState();
}

void Switch::setEnabled(bool enabled)
{
    Control::setEnabled(enabled);
    redraw(0);
}

void Switch::attach(Form* f)
{
    Control::attach(f);
    if (f != nullptr)
        m_style.loadPictures(f->pictureLoader(), f->fontLoader(), f->pictureVariant());
    // Comes after the loading, because the frame count is read from the loaded picture.
    fitToPicture();
}

void Switch::detach()
{
    // The loaders are reached through form(), so the release stands before Control::detach.
    if (form() != nullptr)
        m_style.releasePictures(form()->pictureLoader(), form()->fontLoader());
    m_framesPerState = 1;
    Control::detach();
}

bool Switch::setText(const std::string& text)
{
    if (!m_style.setText(text))
        return false;
    fitToPicture();
    redraw(0);
    return true;
}

bool Switch::setBackgroundMode(std::uint32_t mode)
{
    if (!m_style.setMode(mode))
        return false;
    fitToPicture();
    redraw(0);
    return true;
}

bool Switch::setBackgroundColour(std::uint32_t colour)
{
    if (!m_style.setColour(colour))
        return false;
    fitToPicture();
    redraw(0);
    return true;
}

bool Switch::setBackgroundPicture(std::uint32_t id)
{
    if (id == m_style.pictureId())
        return false;
    PictureMapLoader* loader = form() != nullptr ? form()->pictureLoader() : nullptr;
    // The old picture is released while the style still holds its id. Without a form the new id is
    // just stored, and attach loads it.
    m_style.releasePicture(loader);
    m_style.setPictureId(id);
    if (loader != nullptr)
        m_style.loadPicture(loader, form()->pictureVariant());
    fitToPicture();
    redraw(0);
    return true;
}

void Switch::setSwitchState(std::uint32_t s)
{
    if (s == m_switchState)
        return;
    m_switchState = s;
    redraw(0);
}

// Presses are counted, not flagged: two calls with true need two with false. press and release use
// the same counter, which stops at 0.
void Switch::setPressed(bool pressed)
{
    if (pressed)
        ++m_pressedCount;
    else if (m_pressedCount > 0)
        --m_pressedCount;
    redraw(0);
}

// Switches the block of pressed frames on or off, not the press itself. Six frames without hover
// or disabled ones are 6 per state without it and 3 with it.
void Switch::setDown(bool pressedFrames)
{
    m_pressedFrames = pressedFrames;
    m_framesPerState = computeFramesPerState();
}

bool Switch::notifyState(int code, void* data)
{
    SwitchMessage message{SourceEvent{code, data}, m_switchState};
    return notify(MsgValueChanged, &message, false);
}

bool Switch::press(void* data)
{
    m_pressed = true;
    const bool wantCapture = m_mode == Both || m_mode == Repeat || m_mode == OnRelease || m_pressedFrames;
    if (m_mode == Repeat) {
        m_repeatCountdown = m_repeatDelay;
        addTimer(0, static_cast<int>(m_repeatPeriod));
    }
    // In OnRelease mode with pressed frames the state is left alone here, and release changes it.
    if (m_toggles && !(m_pressedFrames && m_mode == OnRelease))
        m_switchState = m_switchState == 0 ? 1 : 0;
    if (wantCapture && !isCapturing()) {
        if (m_pressedFrames)
            ++m_pressedCount;
        capture();
    }
    if (m_mode != OnRelease && !m_silent)
        notifyState(uia::EvMouseButton, data);
    redraw(0);
    // Without the capture the matching release might not arrive, so the press can be ended at
    // once. The test follows the notification and so also catches a capture lost during it.
    if (wantCapture && !isCapturing() && releaseWhenNotCaptured())
        release(uia::EvMouseButton, data);
    return true;
}

bool Switch::release(int code, void* data)
{
    if (!m_pressed)
        return false;
    // Cleared before releaseCapture, so that a cancel event raised by that call finds no press and
    // does not run the release twice.
    m_pressed = false;
    releaseCapture();
    if (m_pressedFrames) {
        if (m_toggles && m_mode != Push)
            m_switchState = m_switchState == 0 ? 1 : 0;
        if (m_pressedCount > 0)
            --m_pressedCount;
    }
    // A cancelled capture arrives with null data: it ends the press and the timer but notifies
    // nobody and opens no link.
    if (m_mode == Repeat) {
        removeTimer(0);
    } else if ((m_mode == Both || m_mode == OnRelease || m_mode == Link) && !m_silent && data != nullptr) {
        const bool handled = notifyState(code, data);
        // The link is opened here only if no listener has handled the notification.
        if (m_mode == Link && !handled) {
            uia::Application* app = uia::Application::instance();
            if (app == nullptr || !app->openDocument(m_url.c_str()))
                gpAlert("Problems while starting the Internet browser!", 0, 7);
        }
    }
    redraw(0);
    return true;
}

bool Switch::doEvent(int code, void* data)
{
    if (code == EvCaptureCancelled) {
        release(0, nullptr);
        return true;
    }
    const bool base = Control::doEvent(code, data);
    if (code >= 1000 && code <= 1099) {
        auto* mouse = static_cast<uia::MouseEvent*>(data);
        if (code == uia::EvMouseButton && mouse != nullptr) {
            // Action 3 is run again as action 1 on a copy, which leaves the caller's record
            // unchanged. The second pass cannot come back here, since its action is 1.
            if (m_doubleClickAsPress && mouse->action == 3) {
                uia::MouseEvent copy = *mouse;
                copy.action = 1;
                return doEvent(code, &copy);
            }
            if (m_mode == Every) {
                if (!m_silent)
                    notifyState(code, data);
                return true;
            }
            if (mouse->action == 1 && (!m_leftButtonOnly || mouse->button == 1))
                return press(data);
            if (mouse->action == 2)
                return release(code, data);
            return false;
        }
        if (code == EvPointerEntered) {
            if (m_hoverFrames) {
                ++m_hoverCount;
                redraw(0);
            }
            return true;
        }
        if (code == EvPointerLeft) {
            if (m_hoverFrames) {
                if (m_hoverCount > 0)
                    --m_hoverCount;
                redraw(0);
            }
            return true;
        }
        return false;
    }
    if (code == uia::EvTimer) {
        if (m_mode == Repeat) {
            // The delay counts ticks, not time: with m_repeatDelay 3 the first three ticks are
            // silent and the fourth is the first to notify.
            if (m_repeatCountdown > 0)
                --m_repeatCountdown;
            else if (!m_silent)
                notifyState(uia::EvTimer, data);
        }
        return true;
    }
    return base;
}

void Switch::paint(uia::Picture& picture)
{
    Style& s = m_style;
    const std::int32_t l = s.leftInset, t = s.topInset, r = s.rightInset, b = s.bottomInset;
    // Raising one inset and lowering the opposite one moves the content without resizing it:
    // offset 2 turns 5 and 5 into 7 and 3. The insets belong to the style and are put back below,
    // or the shift would add up with each paint.
    if (m_pressedCount > 0) {
        s.leftInset += m_pressOffsetX;
        s.topInset += m_pressOffsetY;
        s.rightInset -= m_pressOffsetX;
        s.bottomInset -= m_pressOffsetY;
    }
    s.draw(picture, bounds(), static_cast<int>(frameIndex()), bounds());
    if (isFocused() || isMarked())
        Control::paint(picture);
    s.leftInset = l;
    s.topInset = t;
    s.rightInset = r;
    s.bottomInset = b;
}

bool Switch::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    const std::uint32_t version = in.readU32();
    if (version < 5 || version > 10)
        return false;
    auto flag8 = [&] { return in.readU8() != 0; };
    auto flag32 = [&] { return in.readU32() != 0; };
    if (version >= 9) {
        m_style.read(in);
        m_switchState = in.readU32();
        m_toggles = flag8();
        m_hoverFrames = flag8();
        m_pressedFrames = flag8();
        m_disabledFrame = flag8();
        m_leftButtonOnly = flag8();
        m_mode = in.readU32();
        m_repeatPeriod = in.readU32();
        m_repeatDelay = in.readU32();
        m_doubleClickAsPress = flag8();
        if (version == 10)
            m_url = in.readString();
        return in.ok();
    }
    if (version == 5)
        in.readU32();
    m_switchState = in.readU32();
    const std::uint32_t pictureId = in.readU32();
    // The older layouts differ in flag size: bytes in 7 and 8, 32-bit words in 5 and 6. Values
    // read and not stored keep the stream in step for the fields that follow.
    if (version == 8) {
        m_toggles = flag8();
        m_hoverFrames = flag8();
        m_pressedFrames = flag8();
        m_disabledFrame = flag8();
        m_leftButtonOnly = flag8();
    } else if (version == 7) {
        in.readU32();
        in.readU32();
        in.readU32();
        in.readU8();
        m_toggles = flag8();
        m_hoverFrames = flag8();
        m_pressedFrames = flag8();
        m_disabledFrame = flag8();
        in.readU8();
        m_leftButtonOnly = flag8();
    } else {
        for (int i = 0; i < 4; ++i)
            in.readU32();
        m_toggles = flag32();
        m_hoverFrames = flag32();
        m_pressedFrames = flag32();
        m_disabledFrame = flag32();
        in.readU32();
        m_leftButtonOnly = flag32();
    }
    m_mode = in.readU32();
    m_repeatPeriod = in.readU32();
    m_repeatDelay = in.readU32();
    if (version >= 7)
        m_doubleClickAsPress = flag8();
    m_style.setMode(2);
    setBackgroundPicture(pictureId);
    return in.ok();
}

// Writes layout 10 whatever version was read. The order must match the branch for 9 and 10 in
// read; press and hover counters are not stored.
bool Switch::write(StreamReader& out) const
{
    Control::write(out);
    out.writeU32(10);
    m_style.write(out);
    out.writeU32(m_switchState);
    out.writeU8(m_toggles ? 1 : 0);
    out.writeU8(m_hoverFrames ? 1 : 0);
    out.writeU8(m_pressedFrames ? 1 : 0);
    out.writeU8(m_disabledFrame ? 1 : 0);
    out.writeU8(m_leftButtonOnly ? 1 : 0);
    out.writeU32(m_mode);
    out.writeU32(m_repeatPeriod);
    out.writeU32(m_repeatDelay);
    out.writeU8(m_doubleClickAsPress ? 1 : 0);
    out.writeString(m_url);
    return out.ok();
}

} // namespace vgl
