#pragma once
// Dialogs, file and folder choosers and the mouse cursor, independent of the
// display.
//
// A dialog is built from a template of ours (resource type "DIALOG", a small
// text form, see parseDialogLayout) and driven by a handler that sees the
// same moments a native dialog procedure sees: creation, commands from its
// controls, timer ticks. What is drawn lives behind DialogBackend: the headless
// backend (the default, used by every test) keeps each control's state and
// plays a script of user actions queued per dialog id; a display backend
// installs itself with setDialogBackend when the window system starts.
//
// Threads: dialogs belong to the main thread. The headless script and records
// are guarded by a lock of their own, so a test may queue answers from any
// thread.
//
// @code
//   auto layout = oslayer::ui::loadDialogLayout(module, 400);
//   oslayer::ui::Dialog dlg(*layout);
//   int r = oslayer::ui::runModal(dlg, handler);     // the id passed to end(), 0 when closed
// @endcode

#include "oslayer/Resources.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oslayer::ui {

struct WsEvent;

enum class ControlKind : int {
    Static,
    Edit,
    Button,
    DefaultButton,
    RadioButton,
    CheckBox,
    GroupBox,
    ProgressBar
};

struct ControlLayout {
    int id = -1; ///< -1: a control that is never addressed
    ControlKind kind = ControlKind::Static;
    std::string text;
    int x = 0, y = 0, width = 0, height = 0; ///< dialog units
    bool readOnly = false;
    bool disabled = false;
    int rangeMin = 0, rangeMax = 100; ///< progress bars
};

struct DialogLayout {
    std::uint16_t id = 0;
    int width = 0, height = 0; ///< dialog units
    std::string font;
    int fontSize = 8;
    std::string title;
    std::vector<ControlLayout> controls;
};

/// Reads the text form of a dialog template:
///   DIALOG <id> <width> <height> "<font>" <point size>
///   TITLE "<text>"                                     (optional)
///   CONTROL <id> <kind> <x> <y> <w> <h> "<text>" [READONLY] [DISABLED] [RANGE <min> <max>]
/// kinds: STATIC EDIT BUTTON DEFBUTTON RADIO CHECKBOX GROUPBOX PROGRESS; '#'
/// starts a comment line. Empty when the text does not follow this form.
std::optional<DialogLayout> parseDialogLayout(const char* text, std::size_t size);
/// The template "DIALOG" <id> of a module's resources, parsed.
std::optional<DialogLayout> loadDialogLayout(ModuleHandle module, std::uint16_t id);

/// The live state of one control.
struct ControlState {
    ControlLayout layout;
    std::string text;
    bool enabled = true;
    bool checked = false;
    int value = 0; ///< progress bars
    std::vector<std::string> textHistory; ///< every text set after creation, oldest first
    std::vector<int> valueHistory; ///< every bar value set, oldest first
};

/// One open (or prepared) dialog and its controls. Operations on a control id
/// the template lacks do nothing and read as empty.
class Dialog {
public:
    explicit Dialog(const DialogLayout& layout);

    const DialogLayout& layout() const { return m_layout; }
    std::uint16_t id() const { return m_layout.id; }

    bool has(int controlId) const;
    void setText(int controlId, const std::string& text);
    std::string text(int controlId) const;
    void setEnabled(int controlId, bool enabled);
    bool isEnabled(int controlId) const;
    /// Checks a box or radio button; checking a radio button unchecks the others.
    void setChecked(int controlId, bool checked);
    bool isChecked(int controlId) const;
    /// Sets a progress bar, kept within its range.
    void setBarValue(int controlId, int value);
    int barValue(int controlId) const;
    const ControlState* control(int controlId) const;

    /// Ends a modal dialog with the result.
    void end(int result);
    bool hasEnded() const { return m_ended; }
    int result() const { return m_result; }

    /// Timers of the dialog (id -> interval); the backend ticks them.
    void setTimer(int timerId, int intervalMs);
    void killTimer(int timerId);
    bool hasTimer(int timerId) const;
    std::vector<int> timers() const;
    /// The interval of a timer in milliseconds, 0 when it is not set.
    int timerInterval(int timerId) const;

    /// Width in pixels of a control, and of a text in the dialog's font.
    int controlPixelWidth(int controlId) const;
    int textPixelWidth(const std::string& text) const;

    ControlState* mutableControl(int controlId);

private:
    DialogLayout m_layout;
    std::vector<ControlState> m_controls;
    std::vector<std::pair<int, int>> m_timers;
    bool m_ended = false;
    int m_result = 0;
};

/// The code behind a dialog: what a native dialog procedure would do.
class DialogHandler {
public:
    virtual ~DialogHandler() = default;
    virtual void onInit(Dialog&) { }
    /// A button was pressed or a box or radio button clicked (its check state
    /// already changed).
    virtual void onCommand(Dialog&, int /*controlId*/) { }
    virtual void onTimer(Dialog&, int /*timerId*/) { }
    /// The owning file chooser is about to accept a file (options panels).
    virtual void onAccept(Dialog&) { }
};

/// A request for the standard open or save file chooser.
struct FileChooserRequest {
    bool save = false;
    std::string title; ///< empty: the chooser's own
    std::vector<std::pair<std::string, std::string>> filters; ///< description, patterns ("*.wav;*.aif")
    int filterIndex = 1; ///< 1-based, the filter shown first
    std::string defaultExtension;
    std::string initialFolder;
    std::string initialName;
    bool fileMustExist = false;
    bool pathMustExist = true;
    bool confirmOverwrite = true;
};

struct FolderChooserRequest {
    std::string title;
    std::string root; ///< empty: the whole file system
    std::string initialSelection;
    bool fileSystemOnly = true;
};

/// Cursor shapes of the system's cursor set, and the program's own three.
enum class CursorShape : int {
    Arrow,
    SizeNWSE,
    SizeNESW,
    SizeNS,
    SizeWE,
    SizeAll,
    Cross,
    SplitHorizontal,
    SplitVertical,
    DragCopy,
    Wait,
    Hand,
};

class DialogBackend {
public:
    virtual ~DialogBackend() = default;
    /// Runs the dialog modally; the result given to Dialog::end, 0 when closed otherwise.
    virtual int runModal(Dialog& dialog, DialogHandler& handler) = 0;
    virtual bool openModeless(Dialog& dialog, DialogHandler& handler) = 0;
    /// Delivers pending input and due timer ticks of a modeless dialog.
    virtual void pump(Dialog& dialog, DialogHandler& handler) = 0;
    virtual void closeModeless(Dialog& dialog) = 0;
    /// The chosen file, empty when cancelled. A panel (may be null) is shown
    /// below the chooser; its handler hears onAccept before a file is accepted.
    virtual std::optional<std::string> chooseFile(
        const FileChooserRequest& request, Dialog* panel, DialogHandler* panelHandler)
        = 0;
    virtual std::optional<std::string> chooseFolder(const FolderChooserRequest& request) = 0;
    virtual void setCursor(CursorShape shape) = 0;
};

/// Installs a backend (not owned). Null restores the headless one.
void setDialogBackend(DialogBackend* backend);

/// Gives an event of the window system to the drawn dialog (of the backend
/// made by makeWindowDialogBackend) that owns its window. True when one did;
/// the controller's loop offers it every event of a window it does not know,
/// so modeless dialogs answer while the program's loop runs.
bool dispatchDialogEvent(const WsEvent& event);

int runModal(Dialog& dialog, DialogHandler& handler);
bool openModeless(Dialog& dialog, DialogHandler& handler);
void pump(Dialog& dialog, DialogHandler& handler);
void closeModeless(Dialog& dialog);
std::optional<std::string> chooseFile(
    const FileChooserRequest& request, Dialog* panel = nullptr, DialogHandler* panelHandler = nullptr);
std::optional<std::string> chooseFolder(const FolderChooserRequest& request);
void setCursor(CursorShape shape);
/// The module whose "CURSOR" resources 500, 501 and 502 picture the program's
/// own shapes (split horizontal, split vertical, drag copy).
void setCursorModule(ModuleHandle module);
ModuleHandle cursorModule();

/// The headless backend's script and records.
namespace headless {

/// A user action on a dialog.
struct DialogAction {
    enum Kind { Click, SetText, Close } kind = Click;
    int controlId = -1;
    std::string text;
};

/// Queues an action for the next dialog with this template id. Modal dialogs
/// play their actions until one ends them (a dialog whose actions run out is
/// closed); modeless dialogs take theirs at each pump; options panels take
/// theirs before the chooser's answer.
void pushDialogAction(std::uint16_t dialogId, DialogAction action);
inline void pushClick(std::uint16_t dialogId, int controlId)
{
    pushDialogAction(dialogId, {DialogAction::Click, controlId, {}});
}
inline void pushClose(std::uint16_t dialogId)
{
    pushDialogAction(dialogId, {DialogAction::Close, -1, {}});
}
/// Queues the answer of the next file chooser; nullopt cancels. With no answer queued it is cancelled.
void pushFileAnswer(std::optional<std::string> path);
void pushFolderAnswer(std::optional<std::string> path);

/// A dialog as it stood when it closed (modal) or was closed (modeless).
struct DialogRecord {
    std::uint16_t id = 0;
    int result = 0;
    std::vector<ControlState> controls;
    const ControlState* control(int controlId) const;
};
std::vector<DialogRecord> takeDialogs();
std::vector<FileChooserRequest> takeFileRequests();
std::vector<FolderChooserRequest> takeFolderRequests();
/// Every cursor set since the last reset, oldest first.
std::vector<CursorShape> takeCursors();
/// Empties the dialog, chooser and cursor scripts and records.
void resetDialogs();

} // namespace headless

} // namespace oslayer::ui
