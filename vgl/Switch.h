#pragma once
// The button of the toolkit: push buttons, toggles, multi-position switches,
// auto-repeat buttons and link buttons.
//
// Its style's background picture is a strip: a block of normal frames (one
// per position), optionally a pressed block, a hover block and one disabled
// frame, in that order. Listeners get 100001 with SwitchMessage.
//
// Record (after the control record), version 10 written: u32 10, Style record,
// u32 switchState, u8 toggles, hoverFrames, pressedFrames, disabledFrame,
// leftButtonOnly, u32 mode, repeatPeriod, repeatDelay, u8 doubleClickAsPress,
// url (u32 length + bytes). Versions 5..9 are read.

#include "vgl/Control.h"
#include "vgl/Style.h"

#include <cstdint>
#include <string>

namespace vgl {

struct SwitchMessage {
    SourceEvent source;
    std::uint32_t switchState = 0;
};

class Switch : public Control {
public:
    enum Mode : std::uint32_t { Push = 0, Both = 1, Repeat = 2, Every = 3, OnRelease = 4, Link = 5 };

    Switch();
    ~Switch() override;

    bool doEvent(int code, void* data) override;
    bool isTransparent() const override { return m_style.isTransparent(); }
    void setEnabled(bool enabled) override;
    void attach(Form* form) override;
    void detach() override;
    void paint(uia::Picture& picture) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;
    /// Whether a press that could not take the capture is released at once.
    virtual bool releaseWhenNotCaptured() const { return true; }

    bool setText(const std::string& text);
    bool setBackgroundMode(std::uint32_t mode);
    bool setBackgroundColour(std::uint32_t colour);
    bool setBackgroundPicture(std::uint32_t id);
    void setSwitchState(std::uint32_t s);
    void setPressed(bool pressed);
    void setToggles(bool toggles) { m_toggles = toggles; }
    void setDown(bool pressedFrames);
    void setHoverFrames(bool on) { m_hoverFrames = on; }
    void setDisabledFrame(bool on) { m_disabledFrame = on; }
    void setMode(std::uint32_t mode) { m_mode = mode; }
    void setRepeat(std::uint32_t delay, std::uint32_t period)
    {
        m_repeatDelay = delay;
        m_repeatPeriod = period;
    }
    void setLeftButtonOnly(bool on) { m_leftButtonOnly = on; }
    bool leftButtonOnly() const { return m_leftButtonOnly; }
    void setDoubleClickAsPress(bool on) { m_doubleClickAsPress = on; }
    void setSilent(bool on) { m_silent = on; }
    void setUrl(std::string url) { m_url = std::move(url); }

    /// Ends a pending press; false when none is pending.
    bool release(int code, void* data);
    void fitToPicture();
    std::uint32_t computeFramesPerState() const;
    std::uint32_t frameIndex() const;

    std::uint32_t switchState() const { return m_switchState; }
    std::uint32_t framesPerState() const { return m_framesPerState; }
    std::uint32_t mode() const { return m_mode; }
    bool isPressed() const { return m_pressed; }
    const Style& style() const { return m_style; }
    /// The style to fill in before the control is attached (the form compiler).
    Style& style() { return m_style; }

    static Control* create() { return new Switch; }

private:
    bool press(void* data);
    bool notifyState(int code, void* data);
    std::uint32_t frameCount() const;

    Style m_style;
    bool m_hoverFrames = false;
    bool m_pressedFrames = false;
    bool m_disabledFrame = false;
    bool m_toggles = true;
    bool m_leftButtonOnly = false;
    bool m_doubleClickAsPress = false;
    bool m_silent = false;
    std::string m_url;
    std::uint32_t m_mode = Push;
    std::uint32_t m_repeatDelay = 1;
    std::uint32_t m_repeatPeriod = 0;
    std::int32_t m_pressOffsetX = 1, m_pressOffsetY = 1;
    std::uint32_t m_switchState = 0;
    std::uint32_t m_framesPerState = 0;
    std::uint32_t m_pressedCount = 0;
    std::uint32_t m_hoverCount = 0;
    std::uint32_t m_repeatCountdown = 0;
    bool m_pressed = false;
};

} // namespace vgl
