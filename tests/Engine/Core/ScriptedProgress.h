// A user before the engine's progress window, for the tests: each pump
// serves the window's timers, notes the bar and the detail line, and presses
// Cancel on the pump the script chooses (the question that follows is
// answered by the alert script).
#pragma once

#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Dialog.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::test {

class ScriptedProgress : public oslayer::ui::DialogBackend {
public:
    static constexpr int kBar = 301;
    static constexpr int kCancelButton = 303;
    static constexpr int kDetail = 304;

    ScriptedProgress() { oslayer::ui::setDialogBackend(this); }
    ~ScriptedProgress() override { oslayer::ui::setDialogBackend(nullptr); }

    int runModal(oslayer::ui::Dialog&, oslayer::ui::DialogHandler&) override { return 0; }
    bool openModeless(oslayer::ui::Dialog& d, oslayer::ui::DialogHandler& h) override
    {
        h.onInit(d);
        return true;
    }
    void pump(oslayer::ui::Dialog& d, oslayer::ui::DialogHandler& h) override
    {
        for (int t : d.timers())
            h.onTimer(d, t);
        bars.push_back(d.barValue(kBar));
        details.push_back(d.text(kDetail));
        if (cancelWhen && cancelWhen(details.back()))
            h.onCommand(d, kCancelButton);
    }
    void closeModeless(oslayer::ui::Dialog&) override { }
    std::optional<std::string> chooseFile(
        const oslayer::ui::FileChooserRequest&, oslayer::ui::Dialog*, oslayer::ui::DialogHandler*) override
    {
        return std::nullopt;
    }
    std::optional<std::string> chooseFolder(const oslayer::ui::FolderChooserRequest&) override
    {
        return std::nullopt;
    }
    void setCursor(oslayer::ui::CursorShape) override { }

    /// Cancel on the n-th pump whose detail line contains `text`.
    void cancelOnPump(const std::string& text, int n)
    {
        cancelWhen = [text, n, seen = 0](const std::string& detail) mutable {
            return detail.find(text) != std::string::npos && ++seen == n;
        };
        oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Yes);
    }

    std::vector<int> bars;
    std::vector<std::string> details;
    std::function<bool(const std::string&)> cancelWhen;
};

} // namespace zorvik::test
