// The two thin strips of the mapping panel: zone bars above the keys and
// root key markers below them. They only draw through their panel, which
// handles the pointer for both (MappingForm::dispatchPointer).
#pragma once

#include "vgl/Control.h"

#include <cstdint>

namespace zorvik {

class MappingForm;
class SamplerEngine;

class ZoneStripControl : public vgl::UserControl {
public:
    void attach(vgl::Form* form) override;
    void detach() override;
    void setPanel(MappingForm* panel, SamplerEngine* engine)
    {
        m_panel = panel;
        m_engine = engine;
    }
    MappingForm* panel() const { return m_panel; }
    bool isAttached() const { return m_attached; }
    std::uint32_t colour() const { return m_colour; }

protected:
    bool m_attached = false;
    std::uint32_t m_colour = 0xFFD0D0E0;
    SamplerEngine* m_engine = nullptr;
    MappingForm* m_panel = nullptr;
};

class ZoneEditor : public ZoneStripControl {
public:
    static constexpr const char* kClassName = "ZoneEditor";
    static vgl::Control* create() { return new ZoneEditor; }
    void paint(uia::Picture& picture) override;
};

class RootKeyEditor : public ZoneStripControl {
public:
    static constexpr const char* kClassName = "RootKeyEditor";
    static vgl::Control* create() { return new RootKeyEditor; }
    void paint(uia::Picture& picture) override;
};

/// Registers the panel's form class, its two strips and its dialogs.
void registerMappingPanel();

} // namespace zorvik
