/*
 * Fills an about box with version and processor texts and shows it modally. The constructor does
 * the set-up: it attaches the form to the host, then looks up the labels and connects the
 * listeners. show() blocks until the dialog ends and returns the result that handle() stored.
 */
#include "application/forms/AboutDialog.h"

#include "gp/Assert.h"
#include "uia/Application.h"
#include "vgl/FormHost.h"
#include "vgl/Label.h"

#include <cstdio>

namespace zorvik {

namespace {
constexpr int kSwitchClicked = 100001;
}

// A non-null pointer must refer to three integers; 1, 2, 3 gives "QVT extension v1.2.3".
std::string AboutDialog::extensionText(const std::int32_t* version)
{
    if (!version)
        return "- none -";
    char text[64];
    std::snprintf(text, sizeof text, "QVT extension v%d.%d.%d", version[0], version[1], version[2]);
    return text;
}

const char* AboutDialog::processorText(bool sseEnabled)
{
    return sseEnabled ? "SSE support enabled" : "SSE support NOT enabled";
}

AboutDialog::AboutDialog(std::string caption, uia::UIObject* owner, vgl::SkinResources* skin,
    const std::int32_t* extensionVersion, bool sseEnabled)
    : vgl::FormDialog(nullptr, nullptr, true)
    , m_caption(std::move(caption))
    , m_owner(owner)
{
    setSkinResources(skin);
    m_form.setSkinResources(skin);
    if (host())
        host()->appendFormResource(&m_form, kFormId, true);
    std::string version;
    // Without an application object, a placeholder of question marks stands in for the version.
    if (uia::Application* app = uia::Application::instance())
        app->versionString(version);
    else
        version = "?.??.???";
    if (vgl::Label* l = labelById(kVersionLine))
        l->setText(version);
    if (vgl::Label* l = labelById(kExtensionLine))
        l->setText(extensionText(extensionVersion));
    if (vgl::Label* l = labelById(kProcessorLine))
        l->setText(processorText(sseEnabled));
    if (vgl::Control* close = m_form.control(kCloseSwitch))
        close->addListener(this);
    // The close switch is left out because the dialog itself listens to it; the other controls
    // report to m_formListener.
    for (vgl::Control* c : m_form.controls())
        if (c->id() != kCloseSwitch)
            c->addListener(&m_formListener);
}

AboutDialog::~AboutDialog()
{
    // The host must drop its pointer before m_form is destroyed along with the members.
    if (host())
        host()->removeForm(&m_form);
}

vgl::Label* AboutDialog::labelById(int id) const
{
    // The unchecked cast relies on typedControl() having matched the type name "Label"; callers
    // still test for null.
    return static_cast<vgl::Label*>(m_form.typedControl(id, "Label", "ZorvikUI/AboutDialog", __LINE__));
}

std::string AboutDialog::lineText(int id) const
{
    // Here the type is checked by the cast, so an absent or different control gives an empty text.
    const auto* l = dynamic_cast<const vgl::Label*>(m_form.control(id));
    return l ? l->text() : std::string();
}

bool AboutDialog::handle(int controlId, int message, void*)
{
    if (message != kSwitchClicked)
        return false;
    if (controlId == kCloseSwitch) {
        // The result is stored before closing, so it is in place when showModal() returns to
        // show().
        m_result = 1;
        closeDialog();
    }
    return true;
}

int AboutDialog::show()
{
    showModal(m_caption.c_str(), m_owner);
    return m_result;
}

} // namespace zorvik
