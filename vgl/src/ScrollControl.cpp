// ScrollControl: layout, clamping, bars, thumb drags, track repeat and wheel.
#include "vgl/ScrollControl.h"

#include "uia/Events.h"
#include "uia/Picture.h"

#include <algorithm>
#include <cstdint>

namespace vgl {

namespace {

// Serves both as the interval given to addTimer() and as the countdown in timerTick(), so a page
// is repeated on every fifth tick handled.
constexpr int kRepeatTicks = 5;
// A page step is less than the client size, so some old content stays in view: 200 pixels of
// client give a step of 170.
constexpr float kPageFactor = 0.85f;
constexpr int kMinThumbHit = 16;

uia::Rect inset(const uia::Rect& r, int d)
{
    return uia::Rect{r.left + d, r.top + d, r.right - d, r.bottom - d};
}

// The rows (or columns) a thumb catches the pointer on: the thumb itself, or
// 16 pixels around its centre when it is shorter.
void widenHit(int& lo, int& hi)
{
    if (hi - lo >= kMinThumbHit)
        return;
    // A thumb from 10 to 14 has its centre at 12 and is caught from 4 to 20.
    const int end = (lo + hi + kMinThumbHit) / 2;
    lo = end - kMinThumbHit;
    hi = end;
}

} // namespace

uia::Rect clipOf(const uia::Picture& picture)
{
    if (picture.clipOn())
        return uia::Rect{picture.clipLeft(), picture.clipTop(), picture.clipRight(), picture.clipBottom()};
    return uia::Rect{0, 0, picture.width(), picture.height()};
}

// Can only narrow the current clip, never widen it. The previous clip is not kept, so a caller
// that needs it back must take it from clipOf() first.
void clipWithin(uia::Picture& picture, const uia::Rect& r)
{
    const uia::Rect c = clipOf(picture);
    uia::Rect both{std::max(r.left, c.left), std::max(r.top, c.top), std::min(r.right, c.right),
        std::min(r.bottom, c.bottom)};
    // Rectangles that don't overlap would give negative sizes; they become one empty rectangle at
    // the origin.
    if (both.isEmpty())
        both = uia::Rect{};
    picture.setClip(both);
}

ScrollControl::~ScrollControl() = default;

void ScrollControl::attach(Form* f)
{
    Control::attach(f);
    layout();
}

// Decides which bars are shown, cuts their space from clientRect and clamps the scroll position
// again. Other methods rely on clientRect being current, which is why computeBars() and
// thumbRatio() call this first.
void ScrollControl::layout()
{
    const uia::Rect& b = bounds();
    clientRect = inset(b, borderWidth);
    const int span = barWidth + borderWidth;
    if (alwaysShowHorizontal && alwaysShowVertical) {
        horizontalShown = true;
        verticalShown = true;
    } else {
        int w = 0, h = 0;
        contentSize(w, h);
        int innerW = b.width() - 2 * borderWidth;
        const int innerH = b.height() - 2 * borderWidth;
        // Each bar takes room from the other axis, so the vertical need is tested first, then the
        // width that remains, then the height again. With 200x100 inside the border and a span of
        // 15, content of 210x95 needs the horizontal bar; that leaves 85 rows, so the vertical bar
        // appears too.
        const bool verticalNeeded = h > innerH || alwaysShowVertical;
        if (verticalNeeded)
            innerW -= span;
        horizontalShown = innerW < w || alwaysShowHorizontal;
        verticalShown = horizontalShown ? (verticalNeeded || h > innerH - span) : verticalNeeded;
    }
    if (horizontalShown)
        clientRect.bottom -= span;
    if (verticalShown)
        clientRect.right -= span;
    scrollTo(scrollX, scrollY);
}

// Offsets are zero or negative: a client of 100 over content of 300 allows -200 to 0. The outer
// min makes 0 win when the content is smaller than the client. Nothing is redrawn here; callers do
// that.
void ScrollControl::scrollTo(int x, int y)
{
    int w = 0, h = 0;
    contentSize(w, h);
    scrollY = std::min(0, std::max(y, clientRect.height() - h));
    scrollX = std::min(0, std::max(x, clientRect.width() - w));
}

// Gives the visible share of the content on each axis, at most 1. pointerMove() divides by it to
// turn thumb travel into content travel.
void ScrollControl::thumbRatio(float& horizontal, float& vertical)
{
    layout();
    int w = 0, h = 0;
    contentSize(w, h);
    const int cw = clientRect.width(), ch = clientRect.height();
    horizontal = w > cw ? static_cast<float>(cw) / static_cast<float>(w) : 1.0f;
    vertical = h > ch ? static_cast<float>(ch) / static_cast<float>(h) : 1.0f;
}

// Each line stops one pixel short at both ends, which leaves the four corner pixels unpainted.
void ScrollControl::drawOutline(uia::Picture& picture, const uia::Rect& r) const
{
    const int w = r.width(), h = r.height();
    picture.drawHLine(r.left + 1, r.top, w - 2, barColour);
    picture.drawHLine(r.left + 1, r.bottom - 1, w - 2, barColour);
    picture.drawVLine(r.left, r.top + 1, h - 2, barColour);
    picture.drawVLine(r.right - 1, r.top + 1, h - 2, barColour);
}

// The buttons sit at the far end of each bar, and the two of a pair share one pixel so that their
// outlines coincide. With cr 200 and bw 14, minus covers columns 173 to 186 and plus 186 to 199.
// In the vertical bar plus is above minus.
void ScrollControl::computeButtonRects()
{
    const int cr = clientRect.right, cb = clientRect.bottom, bw = barWidth;
    const int barTop = cb + borderWidth, barLeft = cr + borderWidth;
    minusHorizontalRect = uia::Rect{cr - 2 * bw + 1, barTop, cr - bw + 1, barTop + bw};
    plusHorizontalRect = uia::Rect{cr - bw, barTop, cr, barTop + bw};
    plusVerticalRect = uia::Rect{barLeft, cb - 2 * bw + 1, barLeft + bw, cb - bw + 1};
    minusVerticalRect = uia::Rect{barLeft, cb - bw, barLeft + bw, cb};
}

// Recomputes layout, tracks, thumbs and buttons from the current content and scroll position. It
// runs before painting, on a press and on each repeat, so hit tests match the bars. On false the
// bar rectangles keep their earlier values.
bool ScrollControl::computeBars()
{
    int w = 0, h = 0;
    contentSize(w, h);
    layout();
    const int cw = clientRect.width(), ch = clientRect.height();
    // The thumb's length is capped at client - 4, which has to stay positive.
    if (cw <= 4 || ch <= 4)
        return false;
    // A hidden bar must not keep the track and thumb of an earlier layout, since pointerMove()
    // tests both tracks without asking whether they are shown.
    horizontalTrack = verticalTrack = horizontalThumb = verticalThumb = uia::Rect{};
    computeButtonRects();
    // One axis: the thumb's length and offset inside a track of `track` pixels.
    const auto thumb = [](int track, int client, int content, int offset, int& length, int& position) {
        const double ratio = content <= 0 ? 1.0 : static_cast<double>(client) / static_cast<double>(content);
        // With a client of 100, content of 400 and a track of 96, the thumb is 24 long. An offset
        // of -150 is half of the 300 that can be scrolled, so the thumb starts at half of the 72
        // free pixels, at 36.
        length = static_cast<int>(ratio * track);
        length = std::min(std::max(length, 4), client - 4);
        // Content exactly as large as the client would divide by zero.
        position = content == client
            ? 0
            : static_cast<int>(static_cast<double>(-offset) / static_cast<double>(content - client)
                * static_cast<double>(track - length));
    };
    if (verticalShown) {
        const int left = clientRect.right + borderWidth;
        // Two buttons take 2 * barWidth; the 2 added back are the pixel they share and the pixel
        // the lower end of the bar shares with the first button.
        const int length = verticalButtons ? ch - 2 * barWidth + 2 : ch;
        m_verticalOuter = uia::Rect{left, clientRect.top, left + barWidth, clientRect.top + length};
        verticalTrack = inset(m_verticalOuter, 2);
        int len = 0, pos = 0;
        thumb(verticalTrack.height(), ch, h, scrollY, len, pos);
        verticalThumb = uia::Rect{
            verticalTrack.left, verticalTrack.top + pos, verticalTrack.right, verticalTrack.top + pos + len};
    }
    if (horizontalShown) {
        const int top = clientRect.bottom + borderWidth;
        const int length = horizontalButtons ? cw - 2 * barWidth + 2 : cw;
        m_horizontalOuter = uia::Rect{clientRect.left, top, clientRect.left + length, top + barWidth};
        horizontalTrack = inset(m_horizontalOuter, 2);
        int len = 0, pos = 0;
        thumb(horizontalTrack.width(), cw, w, scrollX, len, pos);
        horizontalThumb = uia::Rect{horizontalTrack.left + pos, horizontalTrack.top,
            horizontalTrack.left + pos + len, horizontalTrack.bottom};
    }
    return true;
}

void ScrollControl::paintButton(uia::Picture& picture, const uia::Rect& r, bool pressed, bool plus) const
{
    drawOutline(picture, r);
    const int w = r.width(), h = r.height();
    if (pressed)
        picture.fillRect(r.left + 1, r.top + 1, w - 2, h - 2, barColour);
    // A pressed button is filled with the bar colour, so its sign switches to the background
    // colour to stay visible.
    const std::uint32_t glyph = pressed ? backgroundColour : barColour;
    picture.drawHLine(r.left + 3, r.top + h / 2 - 1, w - 6, glyph);
    picture.drawHLine(r.left + 3, r.top + h / 2, w - 6, glyph);
    if (plus) {
        picture.drawVLine(r.left + w / 2 - 1, r.top + 3, h - 6, glyph);
        picture.drawVLine(r.left + w / 2, r.top + 3, h - 6, glyph);
    }
}

void ScrollControl::paint(uia::Picture& picture)
{
    if (!computeBars())
        return;
    if (verticalShown) {
        drawOutline(picture, m_verticalOuter);
        picture.fillRect(
            verticalThumb.left, verticalThumb.top, verticalThumb.width(), verticalThumb.height(), barColour);
    }
    if (horizontalShown) {
        drawOutline(picture, m_horizontalOuter);
        picture.fillRect(horizontalThumb.left, horizontalThumb.top, horizontalThumb.width(),
            horizontalThumb.height(), barColour);
    }
    if (horizontalShown && horizontalButtons) {
        paintButton(picture, minusHorizontalRect, minusHorizontalPressed, false);
        paintButton(picture, plusHorizontalRect, plusHorizontalPressed, true);
    }
    if (verticalShown && verticalButtons) {
        paintButton(picture, plusVerticalRect, plusVerticalPressed, true);
        paintButton(picture, minusVerticalRect, minusVerticalPressed, false);
    }
}

// Scrolls one page at once, then leaves further pages to timerTick(). The pointer position is
// stored as the target the thumb should reach.
void ScrollControl::startRepeat(int stepX, int stepY, int x, int y)
{
    repeatActive = true;
    repeatStepX = stepX;
    repeatStepY = stepY;
    // One of the two steps is zero, so the sum has the sign of the other. Positive means towards
    // the start of the content, because offsets are negative.
    repeatForward = stepX + stepY > 0;
    repeatPointX = x;
    repeatPointY = y;
    scrollTo(scrollX + stepX, scrollY + stepY);
    repeatCounter = kRepeatTicks;
    // Removing the timer first keeps a second press from adding it twice.
    removeTimer(kRepeatTimerId);
    addTimer(kRepeatTimerId, kRepeatTicks);
}

// Tries the buttons, then the vertical bar, then the horizontal one; the first hit wins. A button
// is only marked here and acts in pointerUp(), while a press on a track scrolls at once. Any hit
// captures the pointer, and pointerUp() releases it.
bool ScrollControl::pointerDown(int x, int y, std::int32_t modifiers)
{
    computeBars();
    const bool shift = (modifiers & kShiftFlag) != 0;
    const bool ctrl = (modifiers & kCtrlFlag) != 0;
    bool hit = false;
    if (horizontalShown && horizontalButtons) {
        minusHorizontalPressed = rectHolds(minusHorizontalRect, x, y);
        plusHorizontalPressed = rectHolds(plusHorizontalRect, x, y);
        hit = hit || minusHorizontalPressed || plusHorizontalPressed;
    }
    if (verticalShown && verticalButtons) {
        plusVerticalPressed = rectHolds(plusVerticalRect, x, y);
        minusVerticalPressed = rectHolds(minusVerticalRect, x, y);
        hit = hit || plusVerticalPressed || minusVerticalPressed;
    }
    // pointerMove() measures from this starting point and these offsets, not from the previous
    // move, so rounding doesn't add up during a drag.
    const auto beginDrag = [&] {
        dragStartX = x;
        dragStartY = y;
        savedScrollX = scrollX;
        savedScrollY = scrollY;
        if (ctrl)
            fineDrag = true;
        dragShift = shift;
    };
    if (!hit && verticalShown) {
        int top = verticalThumb.top, bottom = verticalThumb.bottom;
        // Only the direction along the bar is widened; across it the pointer must still be on the
        // thumb.
        widenHit(top, bottom);
        if (x >= verticalThumb.left && x < verticalThumb.right && y >= top && y < bottom) {
            beginDrag();
            draggingVertical = true;
            hit = true;
        } else if (rectHolds(verticalTrack, x, y)) {
            int step = static_cast<int>(static_cast<float>(clientRect.height()) * kPageFactor);
            // Below the thumb means further into the content, which is a more negative offset.
            if (y >= bottom)
                step = -step;
            startRepeat(0, step, x, y);
            hit = true;
        }
    }
    if (!hit && horizontalShown) {
        int left = horizontalThumb.left, right = horizontalThumb.right;
        widenHit(left, right);
        if (y >= horizontalThumb.top && y < horizontalThumb.bottom && x >= left && x < right) {
            beginDrag();
            draggingHorizontal = true;
            hit = true;
        } else if (rectHolds(horizontalTrack, x, y)) {
            // A page across is most of the client width.
            int step = static_cast<int>(static_cast<float>(clientRect.width()) * kPageFactor);
            if (x >= right)
                step = -step;
            startRepeat(step, 0, x, y);
            hit = true;
        }
    }
    if (!hit)
        return false;
    capture();
    redraw(0);
    return true;
}

bool ScrollControl::pointerMove(int x, int y, std::int32_t modifiers)
{
    const bool shift = (modifiers & kShiftFlag) != 0;
    if (draggingVertical || draggingHorizontal) {
        const bool vertical = draggingVertical;
        // When Shift changes during a drag, the drag starts anew from the current place. Otherwise
        // the new speed would apply to the distance already covered and the content would jump.
        if (shift != dragShift && !fineDrag) {
            savedScrollX = scrollX;
            savedScrollY = scrollY;
            dragStartX = x;
            dragStartY = y;
        }
        dragShift = shift;
        const float speed = shift ? (vertical ? slowFactorVertical : slowFactorHorizontal) : 1.0f;
        // Start minus current: dragging down or right gives a negative delta, matching the
        // negative offsets.
        const int delta = vertical ? dragStartY - y : dragStartX - x;
        int w = 0, h = 0;
        contentSize(w, h);
        const int cw = clientRect.width(), ch = clientRect.height();
        // With Ctrl held at the press, the drag goes to the fineDrag methods as a share of the
        // client size instead of scrolling directly. A delta of 50 over 200 pixels passes 0.25, or
        // 0.0125 with Shift. fineDrag lasts until pointerUp(), even if Ctrl is let go.
        if (fineDrag) {
            const float client = static_cast<float>(vertical ? ch : cw);
            const float amount
                = client > 0.0f ? static_cast<float>(delta) / client * (shift ? 0.05f : 1.0f) : 0.0f;
            const bool changed = vertical ? fineDragVertical(amount) : fineDragHorizontal(amount);
            if (changed) {
                scrollTo(scrollX, scrollY);
                redraw(0);
            }
            return true;
        }
        float fx = 1.0f, fy = 1.0f;
        thumbRatio(fx, fy);
        if (vertical) {
            const int maxY = std::max(0, h - ch);
            // With a client of 100 and content of 400 the ratio is 0.25, so moving the thumb down
            // 10 pixels at full speed scrolls by -40.
            const int ny = savedScrollY + static_cast<int>(static_cast<float>(delta) / fy * speed);
            scrollY = std::min(0, std::max(ny, -maxY));
            // The other axis is held at the offset it had when the drag began.
            scrollX = savedScrollX;
        } else {
            const int maxX = std::max(0, w - cw);
            const int nx = savedScrollX + static_cast<int>(static_cast<float>(delta) / fx * speed);
            scrollX = std::min(0, std::max(nx, -maxX));
            scrollY = savedScrollY;
        }
        redraw(0);
        return true;
    }
    // Without a drag nothing changes; the result only tells whether the pointer is over a button
    // or track.
    if (horizontalShown && horizontalButtons
        && (rectHolds(minusHorizontalRect, x, y) || rectHolds(plusHorizontalRect, x, y)))
        return true;
    if (verticalShown && verticalButtons
        && (rectHolds(minusVerticalRect, x, y) || rectHolds(plusVerticalRect, x, y)))
        return true;
    return rectHolds(horizontalTrack, x, y) || rectHolds(verticalTrack, x, y);
}

bool ScrollControl::pointerUp(int x, int y)
{
    // A drag ends before any button is considered, so letting go of the thumb over a button
    // doesn't trigger it.
    if (draggingVertical || draggingHorizontal) {
        if (fineDrag) {
            endFineDrag();
            fineDrag = false;
        }
        draggingVertical = draggingHorizontal = false;
        if (isCapturing())
            releaseCapture();
        return true;
    }
    bool handled = false;
    bool redrawn = false;
    // A button acts only if the pointer is released over the one that was pressed. If its method
    // returns true, the offset is clamped again, as the content size may have changed.
    const auto press = [&](const uia::Rect& r, bool (ScrollControl::*op)()) {
        if (handled || !rectHolds(r, x, y))
            return;
        if ((this->*op)()) {
            scrollTo(scrollX, scrollY);
            redraw(0);
            redrawn = true;
            handled = true;
        }
    };
    if (horizontalShown && horizontalButtons && minusHorizontalPressed)
        press(minusHorizontalRect, &ScrollControl::minusHorizontal);
    if (horizontalShown && horizontalButtons && plusHorizontalPressed)
        press(plusHorizontalRect, &ScrollControl::plusHorizontal);
    if (verticalShown && verticalButtons && minusVerticalPressed)
        press(minusVerticalRect, &ScrollControl::minusVertical);
    if (verticalShown && verticalButtons && plusVerticalPressed)
        press(plusVerticalRect, &ScrollControl::plusVertical);
    // The marks are cleared even when the pointer was released elsewhere, so leaving a button
    // before release cancels it.
    if (plusHorizontalPressed || minusHorizontalPressed || plusVerticalPressed || minusVerticalPressed) {
        plusHorizontalPressed = minusHorizontalPressed = plusVerticalPressed = minusVerticalPressed = false;
        if (isCapturing())
            releaseCapture();
        if (!redrawn)
            redraw(0);
        handled = true;
    }
    if (repeatActive) {
        if (isCapturing())
            releaseCapture();
        removeTimer(kRepeatTimerId);
        repeatActive = false;
        handled = true;
    }
    return handled;
}

// Repeats the page step while the thumb has not reached the pressed point. After that the timer
// keeps running without effect until pointerUp() removes it.
void ScrollControl::timerTick()
{
    if (!repeatActive)
        return;
    if (--repeatCounter > 0)
        return;
    repeatCounter = kRepeatTicks;
    // The previous step moved the thumb, so its rectangle must be fresh before the comparison.
    computeBars();
    bool beyond = false;
    // The comparison uses the point of the press; pointerMove() doesn't update it.
    if (repeatStepX != 0)
        beyond = repeatForward ? repeatPointX < horizontalThumb.left : repeatPointX > horizontalThumb.right;
    else
        beyond = repeatForward ? repeatPointY < verticalThumb.top : repeatPointY > verticalThumb.bottom;
    if (!beyond)
        return;
    scrollTo(scrollX + repeatStepX, scrollY + repeatStepY);
    redraw(0);
}

bool ScrollControl::wheel(int delta, std::int32_t modifiers)
{
    const bool shift = (modifiers & kShiftFlag) != 0;
    const bool ctrl = (modifiers & kCtrlFlag) != 0;
    // With Ctrl the unit is the client width, also when the vertical offset is the one that moves.
    const int unit = ctrl ? clientRect.width() : lineHeight();
    // A delta of 120 moves one full unit. The product is 64-bit so that it can't overflow, and the
    // division drops fractions: 30 with a unit of 16 gives 4, while 5 gives 0.
    const int step = static_cast<int>(static_cast<std::int64_t>(delta) * unit / 120);
    // Mode 1 scrolls vertically and Shift switches to horizontal; mode 0 is the reverse. The signs
    // differ by axis: a positive delta moves scrollY towards 0 and scrollX away from it.
    if (wheelMode == 1) {
        if (shift)
            scrollX -= step;
        else
            scrollY += step;
    } else if (wheelMode == 0) {
        if (shift)
            scrollY += step;
        else
            scrollX -= step;
    }
    scrollTo(scrollX, scrollY);
    redraw(0);
    return true;
}

// The base class sees each event first, and its result is combined with that of the pointer
// handlers; a wheel event counts as handled regardless.
bool ScrollControl::doEvent(int code, void* data)
{
    const bool base = Control::doEvent(code, data);
    // Handled before the null test because a tick needs no data. The timer's id isn't compared;
    // repeatActive decides whether the tick matters.
    if (code == uia::EvTimer) {
        timerTick();
        return base;
    }
    if (data == nullptr)
        return base;
    const auto* mouse = static_cast<const uia::MouseEvent*>(data);
    switch (code) {
    case uia::EvMouseButton:
        if (mouse->button != 1)
            return base;
        if (mouse->action == 1 || mouse->action == 3)
            return pointerDown(mouse->x, mouse->y, mouse->modifiers) || base;
        if (mouse->action == 2)
            return pointerUp(mouse->x, mouse->y) || base;
        return base;
    case uia::EvMouseMove:
        return pointerMove(mouse->x, mouse->y, mouse->modifiers) || base;
    case uia::EvMouseWheel:
        // The wheel distance is the low 16 bits of button, read as signed: 0xFF88 becomes -120.
        return wheel(static_cast<std::int16_t>(mouse->button & 0xFFFF), mouse->modifiers);
    default:
        return base;
    }
}

} // namespace vgl
