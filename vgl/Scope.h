#pragma once
// The plot control: one height per pixel column, drawn as a line, as bars
// from the bottom, or as bars around the middle, over a Background.
//
// A data entry is a height in pixels above the bottom row; -1 marks a column
// without a value. The array follows the control's width: attaching fills it
// with a flat line in the middle, and a change of width while attached
// reallocates it (new columns start on the middle line).
//
// Record (after the control record), version 4 written: u32 4, u32 colour,
// u32 second colour, u32 mode, Background record. Versions 1..3 are read.
//
// Threads: user-interface thread only.

#include "vgl/Background.h"
#include "vgl/Control.h"

#include <cstdint>
#include <vector>

namespace vgl {

class Scope : public Control {
public:
    enum Mode : std::uint32_t { Line = 0, Bars = 1, BarsAndLine = 2, MiddleBarsAndLine = 3 };

    Scope() = default;
    ~Scope() override;

    bool isTransparent() const override { return m_background.isTransparent(); }
    void setBounds(const uia::Rect& rect) override;
    void attach(Form* form) override;
    void detach() override;
    void paint(uia::Picture& picture) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;

    void setColour(std::uint32_t argb);
    void setSecondColour(std::uint32_t argb);
    void setMode(std::uint32_t mode);
    /// Copies one value per column of the current width from `values`, which
    /// must hold at least that many.
    void setData(const std::int32_t* values);

    std::uint32_t colour() const { return m_colour; }
    std::uint32_t secondColour() const { return m_secondColour; }
    std::uint32_t mode() const { return m_mode; }
    const std::vector<std::int32_t>& data() const { return m_data; }
    bool hasData() const { return m_hasData; }
    Background& background() { return m_background; }
    const Background& background() const { return m_background; }

    static Control* create() { return new Scope; }

private:
    void drawLine(uia::Picture& picture, std::uint32_t colour) const;
    void drawBars(uia::Picture& picture) const;
    void drawMiddleBars(uia::Picture& picture) const;

    Background m_background;
    std::uint32_t m_colour = 0xFFFFFFFFu;
    std::uint32_t m_secondColour = 0xFFFFFFFFu;
    std::vector<std::int32_t> m_data;
    bool m_hasData = false;
    std::uint32_t m_mode = Line;
};

void registerScope();

} // namespace vgl
