#pragma once
// Alert boxes, independent of the display.
//
// Every alert of the program goes through one backend. The headless backend is
// the default (and what every test uses): it writes the alert to stderr and
// takes its answer from a script queue that tests fill; with an empty queue it
// answers "not shown" and the caller applies its own failure answer. A display
// backend (X11) installs itself with setAlertBackend when the window system
// starts.
//
// Threads: showAlert may be called from any thread; it blocks the caller until
// the backend answers. The script queue and the record of shown alerts are
// guarded by a lock of their own.
//
// @code
//   oslayer::ui::AlertRequest req{"Velmora", "Disk full", oslayer::ui::AlertButtons::Ok, 0};
//   auto answer = oslayer::ui::showAlert(req);   // std::nullopt: could not be shown
// @endcode

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oslayer::ui {

/// The button sets of an alert, in the order their buttons are shown.
enum class AlertButtons : int {
    Ok, //!< OK
    OkCancel, //!< OK, Cancel
    YesNo, //!< Yes, No
    YesNoCancel, //!< Yes, No, Cancel
    RetryCancel, //!< Retry, Cancel
    AbortRetryIgnore, //!< Abort, Retry, Ignore
};

/// The button the user pressed.
enum class AlertButton : int { Ok = 0, Cancel = 1, Yes = 2, No = 3, Abort = 4, Retry = 5, Ignore = 6 };

/// The label of a button ("OK", "Cancel", "Yes", ...).
const char* alertButtonName(AlertButton button);

/// The buttons of a set, in display order.
std::vector<AlertButton> buttonsOf(AlertButtons set);

struct AlertRequest {
    std::string title;
    std::string text;
    AlertButtons buttons = AlertButtons::Ok;
    int defaultIndex = 0; ///< Index into buttonsOf(buttons) of the default button.
};

class AlertBackend {
public:
    virtual ~AlertBackend() = default;
    /// Shows the alert and waits for the answer; empty when it cannot be shown.
    virtual std::optional<AlertButton> show(const AlertRequest& request) = 0;
};

/// Installs a backend (not owned; it must outlive its use). Null restores the headless one.
void setAlertBackend(AlertBackend* backend);

/// Shows an alert through the installed backend.
std::optional<AlertButton> showAlert(const AlertRequest& request);

/// The headless backend's script and record (used by tests).
namespace headless {

/// Queues the answer for the next alert shown headless. An answer that is not
/// one of the alert's buttons makes that alert "not shown".
void pushAnswer(AlertButton answer);
/// Queues "not shown" for the next alert.
void pushNotShown();
/// Empties the script queue and the record.
void reset();
/// Every alert shown headless since the last reset or take, oldest first.
std::vector<AlertRequest> takeShown();
/// Silences (or restores) the copy of each alert on stderr.
void setEcho(bool echo);

} // namespace headless

} // namespace oslayer::ui
