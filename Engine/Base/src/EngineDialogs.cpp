/*
 * Holds the engine's mouse cursor state, its progress window and its missing-sample question.
 * Dialogs are built from layouts in the module given to setEngineModuleHandle, which has to be
 * called first; without it a progress window runs unseen and the question answers kClosed. A long
 * task calls open, then update repeatedly, then close: update only stores values, and the dialog's
 * timer shows them through tick while messages are pumped. The cursor state, the module and the
 * list of open windows are plain globals without locks.
 */
#include "Engine/Base/EngineDialogs.h"

#include "Engine/Base/AlertBox.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zorvik {

namespace ui = oslayer::ui;

namespace {

oslayer::ModuleHandle g_module = nullptr;

// Cursor table: slot -> shape; slot 0 stays empty.
bool g_cursorsLoaded = false;
int g_currentCursor = 0;
// Slots 0 and 1 both hold the arrow, but set without a control accepts only 1 to 11, so slot 0 is
// not reached there.
constexpr ui::CursorShape kCursorShapes[12] = {
    ui::CursorShape::Arrow,
    ui::CursorShape::Arrow,
    ui::CursorShape::SizeNWSE,
    ui::CursorShape::SizeNESW,
    ui::CursorShape::SizeNS,
    ui::CursorShape::SizeWE,
    ui::CursorShape::SizeAll,
    ui::CursorShape::Cross,
    ui::CursorShape::SplitHorizontal,
    ui::CursorShape::SplitVertical,
    ui::CursorShape::DragCopy,
    ui::CursorShape::Wait,
};

std::vector<ProgressWindow*>& openWindows()
{
    static std::vector<ProgressWindow*> windows;
    return windows;
}

std::unique_ptr<ui::Dialog> makeDialog(std::uint16_t id)
{
    if (!g_module)
        return nullptr;
    auto layout = ui::loadDialogLayout(g_module, id);
    if (!layout)
        return nullptr;
    return std::make_unique<ui::Dialog>(*layout);
}

// Callback for String::abbreviate in setFittedText; user is the dialog that measures the text.
int measure(const char* text, void* user)
{
    return user ? static_cast<ui::Dialog*>(user)->textPixelWidth(text) : 0;
}

} // namespace

void setEngineModuleHandle(oslayer::ModuleHandle module)
{
    g_module = module;
    ui::setCursorModule(module); // its own three cursor pictures
}
oslayer::ModuleHandle engineModuleHandle()
{
    return g_module;
}

// --- cursors ----------------------------------------------------------------

void MouseCursor::loadCursors()
{
    g_cursorsLoaded = true;
}

void MouseCursor::unload()
{
    g_cursorsLoaded = false;
    g_currentCursor = 0;
}

int MouseCursor::current()
{
    return g_currentCursor;
}

// With a control the cursor goes to that control and g_currentCursor stays as it was. Without one
// the shape is set for the whole application, and an unchanged or out-of-range index is ignored.
MouseCursor& MouseCursor::set(MouseCursor& cursor, int index, CursorControl* control, void* data)
{
    cursor.control = control;
    cursor.data = data;
    if (control) {
        apply(index, control, data);
    } else if (index != g_currentCursor && index >= 1 && index <= 11) {
        // Remembered even while the cursors are not loaded; only the call that shows the shape is
        // left out.
        g_currentCursor = index;
        if (g_cursorsLoaded)
            ui::setCursor(kCursorShapes[index]);
    }
    return cursor;
}

void MouseCursor::apply(int index, CursorControl* control, void* data)
{
    if (!control || !control->hasNativeWindow())
        return;
    control->setCursor(data, index == kDragCopy ? kHandCursor : index);
}

// Goes by the control stored in the last set, so the arrow returns to the same place the other
// cursor was given to.
void MouseCursor::restore(MouseCursor& cursor)
{
    if (cursor.control) {
        apply(kArrow, cursor.control, cursor.data);
    } else if (g_currentCursor != kArrow) {
        g_currentCursor = kArrow;
        if (g_cursorsLoaded)
            ui::setCursor(ui::CursorShape::Arrow);
    }
}

// --- progress window --------------------------------------------------------

class ProgressWindow::Procedure final : public ui::DialogHandler {
public:
    explicit Procedure(ProgressWindow& w)
        : window(w)
    {
    }
    void onInit(ui::Dialog& d) override
    {
        setFittedText(d, 302, window.headingText, window.headingPrefix.c_str());
        d.setEnabled(303, window.m_cancelAllowed);
    }
    void onTimer(ui::Dialog&, int) override { window.tick(); }
    void onCommand(ui::Dialog&, int id) override
    {
        // Only the cancel button matters here. A confirmed answer just raises m_cancelled; the
        // task learns of it from update and has to stop by itself.
        if (id != 303)
            return;
        AlertBox box;
        if (AlertBox::show(box, String("Do you really want to cancel?"), AlertBox::kYesNoQuestion)
            == AlertBox::kYes)
            window.m_cancelled = true;
    }
    ProgressWindow& window;
};

ProgressWindow::ProgressWindow() = default;

ProgressWindow::~ProgressWindow()
{
    close(*this);
}

int ProgressWindow::openCount()
{
    return static_cast<int>(openWindows().size());
}

ProgressWindow& ProgressWindow::open(
    ProgressWindow& w, const String& heading, bool cancelAllowed, const String& headingPrefix)
{
    // A window opened again while still open keeps its dialog and its place in the list; only its
    // values start afresh.
    if (!w.m_listed) {
        openWindows().push_back(&w);
        w.m_listed = true;
    }
    w.scale = 1.0f;
    w.m_changed = false;
    w.m_cancelled = false;
    w.m_cancelAllowed = cancelAllowed;
    w.headingText = heading;
    w.headingPrefix = headingPrefix;
    if (!w.m_dialog) {
        w.m_procedure = std::make_unique<Procedure>(w);
        w.m_dialog = makeDialog(kProgressDialog);
        if (w.m_dialog)
            ui::openModeless(*w.m_dialog, *w.m_procedure);
    }
    // Cleared again because the procedure could have set it since the dialog was opened.
    w.m_cancelled = false;
    w.position = 0.0f;
    w.subPosition = 0.0f;
    if (w.m_dialog && w.m_timer == 0) {
        w.m_dialog->setTimer(1, 100);
        w.m_timer = 1;
    }
    return w;
}

void ProgressWindow::tick()
{
    // m_changed limits the redrawing to ticks that follow an update, however often the task
    // reports progress in between.
    if (!m_changed || !m_dialog)
        return;
    // A position of 0.25 with a sub-position of 0.5 at scale 0.5 gives 0.5, shown as 50.
    const float value = subPosition * scale + position;
    const double percent = std::trunc(static_cast<double>(value) * 100.0);
    // A value outside the bar's range is kept at its ends.
    const int bar = std::isfinite(percent) ? static_cast<int>(std::clamp(percent, -1.0e6, 1.0e6)) : 0;
    m_dialog->setBarValue(301, bar);
    setFittedText(*m_dialog, 304, detailText, detailPrefix.c_str());
    m_changed = false;
}

// Null texts and negative numbers mean "keep the last value". The result is meaningful only with
// pump set: without it the answer is false even after a cancel.
bool ProgressWindow::update(
    ProgressWindow& w, const char* detail, float pos, float sub, bool pump, const char* prefix)
{
    if (detail)
        w.detailText = detail;
    if (prefix)
        w.detailPrefix = prefix;
    if (sub >= 0.0f)
        w.subPosition = sub;
    if (pos >= 0.0f)
        w.position = pos;
    w.m_changed = true;
    if (!pump)
        return false;
    if (w.m_dialog)
        ui::pump(*w.m_dialog, *w.m_procedure);
    return w.m_cancelled;
}

// Can be called repeatedly, and the destructor does so too: each half checks its own state first.
void ProgressWindow::close(ProgressWindow& w)
{
    if (w.m_dialog) {
        w.m_dialog->killTimer(1);
        w.m_timer = 0;
        ui::closeModeless(*w.m_dialog);
        w.m_dialog.reset();
    }
    // Each window leaves the list itself, whatever the order of closing.
    if (w.m_listed) {
        auto& list = openWindows();
        auto it = std::find(list.rbegin(), list.rend(), &w);
        // base() of a reverse iterator points one element further on, so the iterator is advanced
        // once to erase the entry that was found.
        if (it != list.rend())
            list.erase(std::next(it).base());
        w.m_listed = false;
    }
}

void setFittedText(ui::Dialog& dialog, int controlId, const String& text, const char* prefix)
{
    if (!dialog.has(controlId))
        return;
    const std::string pre = prefix ? prefix : "";
    // The prefix is kept whole and only the text is shortened: in a control 200 pixels wide, a
    // prefix of 60 leaves 140 for the text.
    const int room = dialog.controlPixelWidth(controlId) - dialog.textPixelWidth(pre);
    const String shortened = text.abbreviate(&measure, room, &dialog);
    dialog.setText(controlId, pre + shortened.c_str());
}

// --- missing-sample question ------------------------------------------------

namespace {

class QuestionProcedure final : public ui::DialogHandler {
public:
    explicit QuestionProcedure(QuestionDialog& r)
        : request(r)
    {
    }
    void onInit(ui::Dialog& d) override
    {
        d.setText(401, request.sampleText.c_str());
        d.setEnabled(403, request.autoFindAllowed);
        d.setEnabled(407, request.autoFindAllowed);
        d.setEnabled(402, request.findAllowed);
        d.setChecked(407, request.nonInteractive);
    }
    void onCommand(ui::Dialog& d, int id) override
    {
        // Buttons 402 to 406 close the dialog with their own id as the result, which run
        // translates. Box 407 leaves it open and is stored at once, so the choice survives
        // whichever way the dialog closes.
        if (id >= 402 && id <= 406)
            d.end(id);
        else if (id == 407)
            request.nonInteractive = d.isChecked(407);
    }
    QuestionDialog& request;
};

} // namespace

int QuestionDialog::run(QuestionDialog& request, const String& text)
{
    request.sampleText = text;
    auto dialog = makeDialog(kMissingSampleDialog);
    // A dialog that cannot be built gives the same answer as one closed without a choice.
    if (!dialog)
        return kClosed;
    QuestionProcedure procedure(request);
    switch (ui::runModal(*dialog, procedure)) {
    case 402:
        return kFind;
    case 403:
        return kAutoFind;
    case 404:
        return kAbort;
    case 405:
        return kIgnore;
    case 406:
        return kRetry;
    default:
        return kClosed;
    }
}

} // namespace zorvik
