// The zone and root key strips, and the panel's registration.
#include "application/panels/mapping/ZoneEditors.h"

#include "application/panels/mapping/MappingDialogs.h"
#include "application/panels/mapping/MappingForm.h"
#include "vgl/Form.h"
#include "vgl/FormHost.h"

namespace zorvik {

void ZoneStripControl::attach(vgl::Form* form)
{
    // Set after the base call, so isAttached() turns true once the base class has finished
    // attaching.
    vgl::UserControl::attach(form);
    m_attached = true;
}

void ZoneStripControl::detach()
{
    vgl::UserControl::detach();
    m_attached = false;
}

// The base class paints first, so the bars the panel draws lie on top. Until setPanel() has
// supplied a panel, the strip shows just the base painting.
void ZoneEditor::paint(uia::Picture& picture)
{
    vgl::UserControl::paint(picture);
    if (m_panel)
        m_panel->drawZoneBars(picture);
}

void RootKeyEditor::paint(uia::Picture& picture)
{
    vgl::UserControl::paint(picture);
    if (m_panel)
        m_panel->drawRootKeys(picture);
}

void registerMappingPanel()
{
    // The strips' class names are registered along with MappingForm and its dialogs, so one call
    // covers the whole panel.
    vgl::registerControlClass(ZoneEditor::kClassName, &ZoneEditor::create);
    vgl::registerControlClass(RootKeyEditor::kClassName, &RootKeyEditor::create);
    vgl::registerFormClass("MappingForm", &MappingForm::create);
    registerMappingDialogs();
}

} // namespace zorvik
