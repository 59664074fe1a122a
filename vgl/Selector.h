#pragma once
// The knob and fader: a position in [0, 1] quantised into `steps` intervals
// and mapped onto [minimum, maximum], drawn as one frame of a strip (knob) or
// as a handle that slides along the control (fader) over a Background.
//
// Listeners get 100001 with SelectorMessage on every press, release,
// double-click and wheel step, and on moves and keys that change the value.
//
// Record (after the control record), version 12 written: u32 12, u32 1,
// u32 picture id, Background record, f32 minimum, maximum, u32 steps, u8
// strip, vertical, arrowKeys, inactiveFrame, u32 interaction, f32
// sensitivity, u32 margin, i32 centreX, centreY, u8 endless, f32 fineFactor,
// f32 defaultValue, u32 resetMode. Versions 7..11 are read.
//
// Threads: user-interface thread only.

#include "vgl/Background.h"
#include "vgl/Control.h"

#include <cstdint>

namespace vgl {

struct SelectorMessage {
    SourceEvent source;
    std::uint32_t step = 0;
    float value = 0.0f;
};

class Selector : public Control {
public:
    enum Interaction : std::uint32_t { RelativeDrag = 0, Jump = 1, Turn = 2 };

    Selector();
    ~Selector() override;

    bool doEvent(int code, void* data) override;
    bool isTransparent() const override;
    bool opaqueRegion(Region& out) const override;
    void attach(Form* form) override;
    void detach() override;
    void paint(uia::Picture& picture) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;

    void setValue(float v);
    float value() const;
    /// trunc(position x steps + 0.5).
    std::uint32_t stepIndex() const;
    void setMinimum(float v);
    void setMaximum(float v);
    void setDefaultValue(float v);
    void setResetMode(std::uint32_t mode) { m_resetMode = mode; }
    void setPicture(std::uint32_t id);

    void setSteps(std::uint32_t steps) { m_steps = steps == 0 ? 1 : steps; }
    void setStrip(bool on) { m_strip = on; }
    void setVertical(bool on) { m_vertical = on; }
    void setArrowKeys(bool on) { m_arrowKeys = on; }
    void setInactiveFrame(bool on) { m_inactiveFrame = on; }
    void setInteraction(std::uint32_t i) { m_interaction = i; }
    void setSensitivity(float s) { m_sensitivity = s; }
    void setMargin(std::uint32_t m) { m_margin = m; }
    void setCentreOffset(std::int32_t x, std::int32_t y)
    {
        m_centreX = x;
        m_centreY = y;
    }
    void setEndless(bool on) { m_endless = on; }
    void setFineFactor(float f) { m_fineFactor = f; }
    /// Sets the position directly (tests, the application's own mappings).
    void setPosition(float p) { m_position = p; }

    float position() const { return m_position; }
    float minimum() const { return m_minimum; }
    float maximum() const { return m_maximum; }
    std::uint32_t steps() const { return m_steps; }
    bool strip() const { return m_strip; }
    bool vertical() const { return m_vertical; }
    bool arrowKeys() const { return m_arrowKeys; }
    bool inactiveFrame() const { return m_inactiveFrame; }
    std::uint32_t interaction() const { return m_interaction; }
    float sensitivity() const { return m_sensitivity; }
    std::uint32_t margin() const { return m_margin; }
    std::int32_t centreX() const { return m_centreX; }
    std::int32_t centreY() const { return m_centreY; }
    bool endless() const { return m_endless; }
    float fineFactor() const { return m_fineFactor; }
    float defaultValue() const { return m_defaultValue; }
    std::uint32_t resetMode() const { return m_resetMode; }
    std::uint32_t pictureId() const { return m_pictureId; }
    uia::Picture* picture() const { return m_picture; }
    Background& background() { return m_background; }
    const Background& background() const { return m_background; }

    static const char* staticClassName() { return "Selector"; }
    static Control* create() { return new Selector; }

private:
    void fitBounds();
    void releasePicture();
    void notifyChange(int code, void* data);
    float jumpPosition(int x, int y) const;
    float turnPosition(int x, int y) const;
    bool readOld(StreamReader& in, std::uint32_t version);

    Background m_background;
    std::uint32_t m_pictureId = 0;
    uia::Picture* m_picture = nullptr;
    float m_position = 0.0f;
    float m_minimum = 0.0f, m_maximum = 1.0f;
    std::uint32_t m_steps = 1;
    bool m_strip = false;
    bool m_vertical = true;
    bool m_arrowKeys = false;
    bool m_inactiveFrame = false;
    std::uint32_t m_interaction = RelativeDrag;
    float m_sensitivity = 1.0f;
    std::uint32_t m_margin = 8;
    std::int32_t m_centreX = 2, m_centreY = 2;
    bool m_endless = false;
    float m_fineFactor = 0.2f;
    std::uint32_t m_resetMode = 0;
    float m_defaultValue = 0.0f;
    int m_dragAnchor = 0;
    float m_dragStart = 0.0f;
};

void registerSelector();

} // namespace vgl
