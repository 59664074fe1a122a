// The About dialog: the program's version, whether the streaming extension
// is present and whether the engine runs its SSE path, on form FRM 10001 of
// skin set 10000. Shown modally and deleted by the main panel.
//
// Threads: user-interface thread only.
#pragma once

#include "vgl/Control.h"
#include "vgl/Form.h"
#include "vgl/FormDialog.h"

#include <cstdint>
#include <string>

namespace vgl {
class Label;
class SkinResources;
} // namespace vgl

namespace zorvik {

class AboutDialog : public vgl::FormDialog, public vgl::ControlListener {
public:
    static constexpr int kFormId = 10001;
    enum ControlId : int { kProcessorLine = 17, kExtensionLine = 15, kVersionLine = 14, kCloseSwitch = 1 };

    /// `extensionVersion`: major, minor, build of the streaming extension, or null.
    AboutDialog(std::string caption, uia::UIObject* owner, vgl::SkinResources* skin,
        const std::int32_t* extensionVersion, bool sseEnabled);
    ~AboutDialog() override;

    bool handle(int controlId, int message, void* data) override;
    /// Shows the dialog modally; its result flag.
    int show();
    int result() const { return m_result; }
    vgl::Form& form() { return m_form; }
    /// The text of one of the three lines set at construction.
    std::string lineText(int id) const;

    /// The texts the dialog shows.
    static std::string extensionText(const std::int32_t* version);
    static const char* processorText(bool sseEnabled);

private:
    /// The hosted form's listener: answers a click as handled.
    struct FormListener : vgl::ControlListener {
        bool handle(int, int message, void*) override { return message == 100001; }
    };
    vgl::Label* labelById(int id) const;

    std::string m_caption;
    uia::UIObject* m_owner;
    vgl::Form m_form;
    FormListener m_formListener;
    int m_result = 0;
};

} // namespace zorvik
