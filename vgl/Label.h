#pragma once
// A control that shows a Style: a background and a caption.
//
// Record (after the control record): u32 version (1 written; any value read),
// then the Style record.

#include "vgl/Control.h"
#include "vgl/Style.h"

#include <string>

namespace vgl {

class Label : public Control {
public:
    Label();
    ~Label() override = default;

    bool isTransparent() const override { return m_style.isTransparent(); }
    void attach(Form* form) override;
    void detach() override;
    void paint(uia::Picture& picture) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;

    bool setText(const std::string& text);
    bool setBackgroundMode(std::uint32_t mode);
    bool setBackgroundColour(std::uint32_t colour);
    const std::string& text() const { return m_style.text(); }
    const Style& style() const { return m_style; }
    /// The style to fill in before the control is attached (the form compiler).
    Style& style() { return m_style; }

    static Control* create() { return new Label; }

private:
    void refit();

    Style m_style;
};

} // namespace vgl
