#pragma once
// Display controls without input: LevelMonitor shows a value as one frame of
// a picture strip; ShadeArea fills its rectangle with a colour.
//
// LevelMonitor record (after the control record), version 3 written: u32 3,
// u32 reference version 1, u32 picture id, u32 maximum, u32 overlay frames.
// Version 2: u32 ignored, picture id, 3 x u32 ignored, overlay frames,
// maximum, u32 ignored. ShadeArea record: u32 1, u32 ARGB colour.

#include "vgl/Control.h"

#include <cstdint>

namespace vgl {

class LevelMonitor : public Control {
public:
    LevelMonitor() = default;
    ~LevelMonitor() override;

    bool isTransparent() const override;
    void attach(Form* form) override;
    void detach() override;
    void paint(uia::Picture& picture) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;

    void setLevel(std::uint32_t level);
    /// Changes the picture; the new one is acquired through the form's loader.
    void setPicture(std::uint32_t id);
    /// Recomputes the frames shown; true when either changed. A maximum of 0 shows frame 0.
    bool computeFrames();

    std::uint32_t level() const { return m_level; }
    std::uint32_t maximum() const { return m_maximum; }
    void setMaximum(std::uint32_t maximum) { m_maximum = maximum; }
    std::uint32_t levelFrame() const { return m_levelFrame; }
    std::uint32_t levelFrames() const { return m_levelFrames; }
    std::uint32_t pictureId() const { return m_pictureId; }

    static Control* create() { return new LevelMonitor; }

private:
    void releaseHeldPicture();

    std::uint32_t m_pictureId = 0;
    uia::Picture* m_picture = nullptr;
    std::uint32_t m_maximum = 255;
    std::uint32_t m_level = 0;
    std::uint32_t m_levelFrames = 0;
    std::uint32_t m_overlayFrames = 0;
    std::uint32_t m_overlayValue = 0;
    std::uint32_t m_levelFrame = 0;
    std::uint32_t m_overlayFrame = 0;
};

class ShadeArea : public Control {
public:
    ShadeArea();
    ~ShadeArea() override = default;

    bool isTransparent() const override { return m_colour < 0xFF000000u; }
    void paint(uia::Picture& picture) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;

    std::uint32_t colour() const { return m_colour; }
    void setColour(std::uint32_t colour);

    static Control* create() { return new ShadeArea; }

private:
    std::uint32_t m_colour = 0xFF800000u;
};

/// Registers the library's own control classes under their names and old library names.
void registerLibraryControls();

} // namespace vgl
