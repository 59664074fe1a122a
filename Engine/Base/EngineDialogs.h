// The engine's own small dialogs, usable from any code path of the engine and
// the loaders: the shared mouse cursors, the modeless progress window with its
// Cancel button, and the question asked about a sample that cannot be found.
// Main thread only. The dialog templates are resources of the program's module
// (set once by the application's init); what is drawn lies behind oslayer/ui.
#pragma once

#include "Engine/Base/String.h"
#include "oslayer/Resources.h"
#include "oslayer/ui/Dialog.h"

#include <cstdint>
#include <memory>

namespace zorvik {

/// The program's module, whose resources hold the dialog templates. Dialogs
/// answer "not shown" while it is not set.
void setEngineModuleHandle(oslayer::ModuleHandle module);
oslayer::ModuleHandle engineModuleHandle();

/// Template ids.
enum : std::uint16_t { kSaveOptionsDialog = 200, kProgressDialog = 300, kMissingSampleDialog = 400 };

/// A control of the form toolkit that shows its own cursor while the pointer is over it.
class CursorControl {
public:
    virtual ~CursorControl() = default;
    /// True when the control sits on a form that has a native window.
    virtual bool hasNativeWindow() const = 0;
    /// Shows the cursor (a MouseCursor slot, kHandCursor, or any index handed over) for the data.
    virtual void setCursor(void* data, int cursor) = 0;
};

/// The shared cursor table (slots 1..11) and a cursor set by a caller.
class MouseCursor {
public:
    enum Slot : int {
        kArrow = 1,
        kSizeNWSE,
        kSizeNESW,
        kSizeNS,
        kSizeWE,
        kSizeAll,
        kCross,
        kSplitHorizontal,
        kSplitVertical,
        kDragCopy,
        kWait,
    };
    /// What a control receives for slot kDragCopy: the windowing layer's hand cursor.
    static constexpr int kHandCursor = 100;

    CursorControl* control = nullptr;
    void* data = nullptr;

    static void loadCursors();
    static MouseCursor& set(MouseCursor& cursor, int index, CursorControl* control, void* data);
    static void apply(int index, CursorControl* control, void* data);
    static void restore(MouseCursor& cursor);
    /// The slot last shown through set/restore without a control.
    static int current();
    /// Forgets the table and the current slot (tests).
    static void unload();
};

/// A modeless progress window with a bar, a heading, a detail line and Cancel.
class ProgressWindow {
public:
    ProgressWindow();
    ~ProgressWindow();
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    static ProgressWindow& open(
        ProgressWindow& window, const String& heading, bool cancelAllowed, const String& headingPrefix);
    /// Null texts and negative positions keep the stored ones. With pump the
    /// window's input and its timer are served and the cancel state is
    /// answered; without it the answer is always false.
    static bool update(ProgressWindow& window, const char* detail, float position, float subPosition,
        bool pump, const char* detailPrefix);
    static void close(ProgressWindow& window);
    /// Number of open progress windows.
    static int openCount();

    bool isOpen() const { return m_dialog != nullptr; }
    bool cancelled() const { return m_cancelled; }
    void clearCancelled() { m_cancelled = false; }
    oslayer::ui::Dialog* dialog() { return m_dialog.get(); }

    String headingText, headingPrefix, detailText, detailPrefix;
    float position = 0.0f;
    float subPosition = 0.0f;
    float scale = 1.0f;

private:
    class Procedure;
    void tick();

    bool m_changed = false;
    bool m_cancelled = false;
    bool m_cancelAllowed = false;
    bool m_listed = false;
    int m_timer = 0;
    std::unique_ptr<oslayer::ui::Dialog> m_dialog;
    std::unique_ptr<Procedure> m_procedure;
};

/// Sets a control's text to prefix + text, the text shortened with "..." to the
/// room the prefix leaves.
void setFittedText(oslayer::ui::Dialog& dialog, int controlId, const String& text, const char* prefix);

/// The question about a missing sample.
class QuestionDialog {
public:
    enum Answer : int { kClosed = 0, kIgnore = 1, kFind = 2, kAutoFind = 3, kAbort = 4, kRetry = 5 };

    String sampleText;
    bool findAllowed = true;
    bool autoFindAllowed = true;
    /// "non-interactive" box: shown checked when set, updated when clicked
    /// (the caller keeps it in the program option).
    bool nonInteractive = false;

    static int run(QuestionDialog& request, const String& sampleText);
};

} // namespace zorvik
