#pragma once
// The base of every control whose content is larger than its bounds.
//
// A ScrollControl keeps a content offset (scrollX, scrollY; always <= 0) and
// draws a horizontal bar along its bottom edge and a vertical bar along its
// right edge, each with a track, a thumb and optionally a pair of minus/plus
// buttons. Derived classes report their content size and line height, draw
// their content in clientRect shifted by the offsets and call paint() for the
// bars.
//
// Form timers of the scrolling controls (ids are per control):
//   0 the caret blink of a TextEdit, 1 the every-tick timer of List and
//   TreeView, 2 the auto-repeat of a track click (kRepeatTimerId).
// The form does not tell a control which of its timers fired, so every timer
// tick counts down the track repeat.
//
// Threads: user-interface thread only.

#include "vgl/Control.h"

#include <cstdint>

namespace vgl {

class ScrollControl : public Control {
public:
    static constexpr int kRepeatTimerId = 2;
    static constexpr std::int32_t kShiftFlag = 0x10000000;
    static constexpr std::int32_t kCtrlFlag = 0x20000000;

    ScrollControl() = default;
    ~ScrollControl() override;

    bool doEvent(int code, void* data) override;
    void attach(Form* form) override;
    void paint(uia::Picture& picture) override;

    /// The full size of the content in pixels.
    virtual void contentSize(int& width, int& height) const = 0;
    /// The wheel's line unit.
    virtual int lineHeight() const { return 1; }
    virtual bool fineDragHorizontal(float /*amount*/) { return false; }
    virtual bool fineDragVertical(float /*amount*/) { return false; }
    virtual bool plusHorizontal() { return false; }
    virtual bool minusHorizontal() { return false; }
    virtual bool plusVertical() { return false; }
    virtual bool minusVertical() { return false; }
    virtual void endFineDrag() { }

    /// Recomputes clientRect and the shown bars, then re-clamps the offsets.
    void layout();
    /// Sets the offsets, clamped so that the content covers the client area.
    void scrollTo(int x, int y);
    /// The visible fraction of the content per axis (after a layout).
    void thumbRatio(float& horizontal, float& vertical);
    int frameWidth() const { return barWidth + borderWidth; }

    bool alwaysShowHorizontal = false;
    bool alwaysShowVertical = false;
    bool horizontalShown = false;
    bool verticalShown = false;
    bool horizontalButtons = false;
    bool verticalButtons = false;
    uia::Rect minusHorizontalRect, plusHorizontalRect, plusVerticalRect, minusVerticalRect;
    bool plusHorizontalPressed = false;
    bool minusHorizontalPressed = false;
    bool plusVerticalPressed = false;
    bool minusVerticalPressed = false;
    bool fineDrag = false;
    bool dragShift = false;
    float slowFactorHorizontal = 0.1f;
    float slowFactorVertical = 0.1f;
    std::int32_t wheelMode = 1;
    std::int32_t barWidth = 12;
    std::int32_t borderWidth = 3;
    uia::Rect horizontalTrack, verticalTrack, horizontalThumb, verticalThumb;
    bool draggingHorizontal = false;
    bool draggingVertical = false;
    std::int32_t dragStartX = 0, dragStartY = 0;
    std::int32_t savedScrollX = 0, savedScrollY = 0;
    std::uint32_t backgroundColour = 0xFFD0D0E0u;
    std::uint32_t barColour = 0xFF516861u;
    bool repeatActive = false;
    std::int32_t repeatStepX = 0, repeatStepY = 0;
    std::int32_t repeatPointX = 0, repeatPointY = 0;
    bool repeatForward = false;
    std::int32_t repeatCounter = 0;
    uia::Rect clientRect;
    std::int32_t scrollX = 0, scrollY = 0;

protected:
    /// Draws the outline of `r` in barColour without its corner pixels.
    void drawOutline(uia::Picture& picture, const uia::Rect& r) const;

private:
    bool pointerDown(int x, int y, std::int32_t modifiers);
    bool pointerMove(int x, int y, std::int32_t modifiers);
    bool pointerUp(int x, int y);
    bool wheel(int delta, std::int32_t modifiers);
    void timerTick();
    /// Computes the tracks, thumbs and buttons; false (rectangles kept) when
    /// the client area is too small to show them.
    bool computeBars();
    void computeButtonRects();
    void paintButton(uia::Picture& picture, const uia::Rect& r, bool pressed, bool plus) const;
    void startRepeat(int stepX, int stepY, int x, int y);

    uia::Rect m_horizontalOuter, m_verticalOuter;
};

/// The clip in force on `picture` (the whole picture when none is set).
uia::Rect clipOf(const uia::Picture& picture);
/// Clips `picture` to `r` within the clip already in force.
void clipWithin(uia::Picture& picture, const uia::Rect& r);

/// Whether (x, y) lies in r (right and bottom exclusive).
inline bool rectHolds(const uia::Rect& r, int x, int y)
{
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

} // namespace vgl
