// The program's dialogs that panels and the main panel open by name.
//
// Each dialog lives with the area that builds it and registers a runner
// under its name at start-up. A command whose dialog is not registered only
// writes a trace line and changes nothing, as a cancelled dialog would.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace uia {
class UIObject;
}

namespace zorvik {

class SamplerEngine;

/// What a dialog is opened with and what it answers: the selection it works
/// on, named numbers both ways and a text (a title or a chosen path).
struct DialogRequest {
    SamplerEngine* engine = nullptr;
    uia::UIObject* owner = nullptr;
    std::int32_t slot = -1, group = -1, zone = -1;
    std::map<std::string, double> values;
    std::string text;

    double value(const std::string& name, double fallback = 0.0) const
    {
        const auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

/// Runs the dialog modally; the result is the dialog's own (0 = OK for
/// most of them).
using DialogRunner = std::function<std::int32_t(DialogRequest&)>;

namespace dialog {
constexpr const char* kOptions = "OptionsDialog";
constexpr const char* kFolderChooser = "FolderChooser";
constexpr const char* kTempo = "TempoDialog";
constexpr const char* kSliceMap = "SliceMapDialog";
constexpr const char* kKeyboard = "KeyboardDialog";
constexpr const char* kAutomation = "AutomationDialog";
constexpr const char* kNetworkSync = "NetworkSyncDialog";
constexpr const char* kSaveFile = "SaveFileDialog";
} // namespace dialog

void registerDialog(const char* name, DialogRunner runner);
bool hasDialog(const char* name);
/// The dialog's result, or `absent` (and a trace line) when none is registered.
std::int32_t runDialog(const char* name, DialogRequest& request, std::int32_t absent);
void clearDialogRegistry();

} // namespace zorvik
