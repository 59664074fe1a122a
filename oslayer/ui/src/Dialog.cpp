/*
 * Parses dialog layouts from text, keeps the live state of a dialog's controls and timers, and
 * runs dialogs and choosers through a replaceable backend. A DialogLayout becomes a Dialog, which
 * a backend drives by calling a DialogHandler; the handler in turn changes the Dialog and calls
 * end() to finish it. Without an installed backend, the headless one plays actions queued per
 * dialog id and records the outcome for the take functions. Its queues and records share one
 * mutex, which is not held while a handler runs, because handlers may call back into this code.
 */
#include "oslayer/ui/Dialog.h"
#include "oslayer/ui/WindowSystem.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

namespace oslayer::ui {
namespace {

// Metrics of the dialog font: 8-point text is 6 pixels a character, and a
// horizontal dialog unit is a quarter of that.
constexpr int kCharPixels = 6;

// Matches the whole word, case included; out is left as it was when nothing matches.
bool parseKind(const std::string& word, ControlKind& out)
{
    static const std::pair<const char*, ControlKind> kinds[] = {
        {"STATIC", ControlKind::Static},
        {"EDIT", ControlKind::Edit},
        {"BUTTON", ControlKind::Button},
        {"DEFBUTTON", ControlKind::DefaultButton},
        {"RADIO", ControlKind::RadioButton},
        {"CHECKBOX", ControlKind::CheckBox},
        {"GROUPBOX", ControlKind::GroupBox},
        {"PROGRESS", ControlKind::ProgressBar},
    };
    for (const auto& k : kinds) {
        if (word == k.first) {
            out = k.second;
            return true;
        }
    }
    return false;
}

// Splits a line into words; "..." is one word (\" and \\ inside it), and is
// marked quoted so that an empty text stays a word.
bool splitLine(const std::string& line, std::vector<std::string>& words)
{
    std::size_t i = 0;
    while (i < line.size()) {
        if (std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        std::string word;
        // A quote opens a quoted word only at the start of a word; further in, it is an ordinary
        // character. An empty "" is pushed as an empty word, so the words after it keep their
        // positions.
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash takes the next character as it stands, so "a \"b\"" becomes a "b".
                // This also keeps an escaped quote from ending the word.
                if (c == '\\' && i < line.size())
                    c = line[i++];
                word.push_back(c);
            }
            // A missing end quote fails the line, and with it the whole layout.
            if (!closed)
                return false;
        } else {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
                word.push_back(line[i++]);
        }
        words.push_back(std::move(word));
    }
    return true;
}

// Converts a whole decimal word within lo to hi, both included; out is written only on success. A
// leading minus is accepted, a plus sign is not.
bool toInt(const std::string& s, int& out, int lo, int hi)
{
    // Seven characters are enough for -100000, the longest bound used here, and keep v at 9999999
    // or less, so the sum cannot overflow.
    if (s.empty() || s.size() > 7)
        return false;
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '-') {
        negative = true;
        i = 1;
        if (s.size() == 1)
            return false;
    }
    long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    if (negative)
        v = -v;
    if (v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

// Builds the layout line by line and gives nullopt at the first line that does not fit. DIALOG
// must come once and before any TITLE or CONTROL, which the header flag enforces.
std::optional<DialogLayout> parseDialogLayout(const char* text, std::size_t size)
{
    if (!text)
        return std::nullopt;
    DialogLayout t;
    bool header = false;
    std::istringstream in(std::string(text, size));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w;
        if (!splitLine(line, w))
            return std::nullopt;
        if (w.empty() || w[0][0] == '#')
            continue;
        if (w[0] == "DIALOG") {
            int id = 0;
            // Word order is id, width, height, font, font size. A font name with spaces has to be
            // quoted to count as one word and keep the total at six.
            if (header || w.size() != 6 || !toInt(w[1], id, 0, 65535) || !toInt(w[2], t.width, 1, 10000)
                || !toInt(w[3], t.height, 1, 10000) || !toInt(w[5], t.fontSize, 1, 100))
                return std::nullopt;
            t.id = static_cast<std::uint16_t>(id);
            t.font = w[4];
            header = true;
        } else if (w[0] == "TITLE") {
            if (!header || w.size() != 2)
                return std::nullopt;
            t.title = w[1];
        } else if (w[0] == "CONTROL") {
            ControlLayout c;
            // The first eight words are fixed: keyword, id, kind, x, y, width, height, text. The
            // text must be there even if it is "", since options are read from the ninth word on.
            if (!header || w.size() < 8 || !toInt(w[1], c.id, -1, 65535) || !parseKind(w[2], c.kind)
                || !toInt(w[3], c.x, 0, 10000) || !toInt(w[4], c.y, 0, 10000)
                || !toInt(w[5], c.width, 0, 10000) || !toInt(w[6], c.height, 0, 10000))
                return std::nullopt;
            c.text = w[7];
            for (std::size_t i = 8; i < w.size(); ++i) {
                if (w[i] == "READONLY") {
                    c.readOnly = true;
                } else if (w[i] == "DISABLED") {
                    // RANGE takes the two words after it, and i then skips them: in "RANGE 0 100"
                    // the loop goes on after 100. A missing, unreadable or reversed bound falls
                    // through to the rejection below.
                    c.disabled = true;
                } else if (w[i] == "RANGE" && i + 2 < w.size() && toInt(w[i + 1], c.rangeMin, -100000, 100000)
                    && toInt(w[i + 2], c.rangeMax, -100000, 100000) && c.rangeMin <= c.rangeMax) {
                    i += 2;
                } else {
                    return std::nullopt;
                }
            }
            // An id of -1 marks a control that is not looked up, so it may repeat. Other ids must
            // be unique, because lookups stop at the first match.
            if (c.id >= 0) {
                for (const auto& other : t.controls)
                    if (other.id == c.id)
                        return std::nullopt;
            }
            t.controls.push_back(std::move(c));
        } else {
            return std::nullopt;
        }
    }
    if (!header)
        return std::nullopt;
    return t;
}

std::optional<DialogLayout> loadDialogLayout(ModuleHandle module, std::uint16_t id)
{
    const ResourceEntry* e = findResource(module, "DIALOG", id);
    if (!e || !e->data)
        return std::nullopt;
    auto t = parseDialogLayout(reinterpret_cast<const char*>(e->data), e->size);
    // A layout stored under one id but declaring another is refused. Queued actions and records go
    // by the declared id.
    if (t && t->id != id)
        return std::nullopt;
    return t;
}

// ---------------------------------------------------------------------------

Dialog::Dialog(const DialogLayout& layout)
    : m_layout(layout)
{
    // Copies each control into a state of its own, so later changes leave m_layout as it was
    // parsed. A bar starts at the low end of its range.
    for (const auto& c : m_layout.controls) {
        ControlState s;
        s.layout = c;
        s.text = c.text;
        s.enabled = !c.disabled;
        s.value = c.rangeMin;
        m_controls.push_back(std::move(s));
    }
}

// The lookup behind the getters and setters. It gives null for an unknown id, which setters turn
// into no action and getters into an empty, false or zero result.
ControlState* Dialog::mutableControl(int controlId)
{
    // Controls with id -1 may be many, so asking for -1 finds none of them rather than the first.
    if (controlId < 0)
        return nullptr;
    for (auto& c : m_controls)
        if (c.layout.id == controlId)
            return &c;
    return nullptr;
}

const ControlState* Dialog::control(int controlId) const
{
    // The cast only shares the lookup, which changes nothing; the result is const again for the
    // caller.
    return const_cast<Dialog*>(this)->mutableControl(controlId);
}

bool Dialog::has(int controlId) const
{
    return control(controlId) != nullptr;
}

void Dialog::setText(int controlId, const std::string& text)
{
    if (ControlState* c = mutableControl(controlId)) {
        c->text = text;
        // Each call is logged, even if the text is the same as before, so the history shows every
        // update and not just the last state.
        c->textHistory.push_back(text);
    }
}

std::string Dialog::text(int controlId) const
{
    const ControlState* c = control(controlId);
    return c ? c->text : std::string();
}

void Dialog::setEnabled(int controlId, bool enabled)
{
    if (ControlState* c = mutableControl(controlId))
        c->enabled = enabled;
}

bool Dialog::isEnabled(int controlId) const
{
    const ControlState* c = control(controlId);
    return c && c->enabled;
}

void Dialog::setChecked(int controlId, bool checked)
{
    ControlState* c = mutableControl(controlId);
    if (!c)
        return;
    // All radio buttons of a dialog form one group: checking one first clears them all, itself
    // included, and the line after the loop sets it. Unchecking one leaves the others alone.
    if (checked && c->layout.kind == ControlKind::RadioButton) {
        for (auto& other : m_controls)
            if (other.layout.kind == ControlKind::RadioButton)
                other.checked = false;
    }
    c->checked = checked;
}

bool Dialog::isChecked(int controlId) const
{
    const ControlState* c = control(controlId);
    return c && c->checked;
}

void Dialog::setBarValue(int controlId, int value)
{
    ControlState* c = mutableControl(controlId);
    if (!c)
        return;
    // With a range of 0 to 100, a value of 150 is stored and logged as 100. std::clamp needs min
    // <= max, which the parser checks for RANGE.
    c->value = std::clamp(value, c->layout.rangeMin, c->layout.rangeMax);
    c->valueHistory.push_back(c->value);
}

int Dialog::barValue(int controlId) const
{
    const ControlState* c = control(controlId);
    return c ? c->value : 0;
}

void Dialog::end(int result)
{
    // Only marks the dialog; the loop that runs it sees the mark through hasEnded() once the
    // handler has returned. A later call replaces the result.
    m_ended = true;
    m_result = result;
}

void Dialog::setTimer(int timerId, int intervalMs)
{
    // Setting a timer that exists changes its interval and keeps its place, so an id occurs once
    // in the list.
    for (auto& t : m_timers) {
        if (t.first == timerId) {
            t.second = intervalMs;
            return;
        }
    }
    m_timers.emplace_back(timerId, intervalMs);
}

void Dialog::killTimer(int timerId)
{
    m_timers.erase(
        std::remove_if(m_timers.begin(), m_timers.end(), [&](const auto& t) { return t.first == timerId; }),
        m_timers.end());
}

bool Dialog::hasTimer(int timerId) const
{
    return std::any_of(m_timers.begin(), m_timers.end(), [&](const auto& t) { return t.first == timerId; });
}

std::vector<int> Dialog::timers() const
{
    std::vector<int> ids;
    for (const auto& t : m_timers)
        ids.push_back(t.first);
    return ids;
}

int Dialog::timerInterval(int timerId) const
{
    for (const auto& t : m_timers)
        if (t.first == timerId)
            return t.second;
    return 0;
}

int Dialog::controlPixelWidth(int controlId) const
{
    const ControlState* c = control(controlId);
    // Multiplies before dividing, to lose less: 5 units give 30 / 4 = 7 pixels, while 40 units
    // give 60, the width textPixelWidth() reports for 10 characters.
    return c ? c->layout.width * kCharPixels / 4 : 0;
}

int Dialog::textPixelWidth(const std::string& text) const
{
    return static_cast<int>(text.size()) * kCharPixels;
}

// ---------------------------------------------------------------------------

namespace {

class HeadlessDialogs final : public DialogBackend {
public:
    // Takes the next action queued for this dialog id, or nullopt when there is none. The lock is
    // released on return, before the action is played, so a handler can queue actions or run
    // another dialog without deadlock.
    std::optional<headless::DialogAction> nextAction(std::uint16_t id)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = actions.find(id);
        if (it == actions.end() || it->second.empty())
            return std::nullopt;
        headless::DialogAction a = std::move(it->second.front());
        it->second.pop_front();
        return a;
    }

    // Plays one action; false when it closed the dialog.
    static bool play(Dialog& d, DialogHandler& h, const headless::DialogAction& a)
    {
        switch (a.kind) {
        case headless::DialogAction::Close:
            return false;
        case headless::DialogAction::SetText:
            d.setText(a.controlId, a.text);
            return true;
        case headless::DialogAction::Click: {
            const ControlState* c = d.control(a.controlId);
            if (!c || !c->enabled)
                return true; // a disabled or missing control does not answer
            // The state changes before onCommand(), so the handler already sees the new check
            // mark. Clicking a checked radio button leaves it checked.
            if (c->layout.kind == ControlKind::CheckBox)
                d.setChecked(a.controlId, !c->checked);
            else if (c->layout.kind == ControlKind::RadioButton)
                d.setChecked(a.controlId, true);
            h.onCommand(d, a.controlId);
            return true;
        }
        }
        return true;
    }

    // Copies the current state of the controls into a record that no longer depends on the Dialog.
    // Controls with id -1 are left out, because control() finds nothing for them.
    void record(const Dialog& d, int result)
    {
        headless::DialogRecord r;
        r.id = d.id();
        r.result = result;
        for (const auto& c : d.layout().controls)
            if (const ControlState* s = d.control(c.id))
                r.controls.push_back(*s);
        std::lock_guard<std::mutex> guard(lock);
        dialogs.push_back(std::move(r));
    }

    int runModal(Dialog& d, DialogHandler& h) override
    {
        h.onInit(d);
        int result = 0;
        // Ends when the handler has called end(), on a Close action, or when the queue runs dry,
        // so a script that is too short cannot hang the caller. The last two give result 0. Since
        // the mark is tested first, end() called in onInit() means no action is played.
        while (!d.hasEnded()) {
            auto a = nextAction(d.id());
            if (!a || !play(d, h, *a))
                break;
        }
        if (d.hasEnded())
            result = d.result();
        record(d, result);
        return result;
    }

    bool openModeless(Dialog& d, DialogHandler& h) override
    {
        h.onInit(d);
        return true;
    }

    void pump(Dialog& d, DialogHandler& h) override
    {
        // Plays what is queued up to a Close action. Actions after the Close stay queued for the
        // next call.
        while (auto a = nextAction(d.id())) {
            if (!play(d, h, *a))
                break;
        }
        // Each pump is one tick of every timer of the dialog.
        for (int t : d.timers())
            h.onTimer(d, t);
    }

    // A modeless dialog is recorded only here, with its final state and a result of 0.
    void closeModeless(Dialog& d) override { record(d, 0); }

    std::optional<std::string> chooseFile(
        const FileChooserRequest& request, Dialog* panel, DialogHandler* panelHandler) override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            fileRequests.push_back(request);
        }
        // The panel is an optional dialog shown with the chooser. Its actions are played before
        // the answer is taken, so its handler can still queue that answer.
        if (panel && panelHandler) {
            panelHandler->onInit(*panel);
            while (auto a = nextAction(panel->id()))
                if (!play(*panel, *panelHandler, *a))
                    break;
        }
        std::optional<std::string> answer;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!fileAnswers.empty()) {
                answer = std::move(fileAnswers.front());
                fileAnswers.pop_front();
            }
        }
        // An empty path cannot name an existing file, so it counts as a cancelled chooser when the
        // request demands one.
        if (answer && request.fileMustExist && answer->empty())
            answer.reset();
        // onAccept() runs only when a path was chosen, and before record(), so what it changes in
        // the panel is part of the record.
        if (answer && panel && panelHandler)
            panelHandler->onAccept(*panel);
        if (panel)
            record(*panel, answer ? 1 : 0);
        return answer;
    }

    std::optional<std::string> chooseFolder(const FolderChooserRequest& request) override
    {
        std::lock_guard<std::mutex> guard(lock);
        folderRequests.push_back(request);
        // An empty queue and a queued nullopt both mean that no folder was chosen.
        if (folderAnswers.empty())
            return std::nullopt;
        auto answer = std::move(folderAnswers.front());
        folderAnswers.pop_front();
        return answer;
    }

    void setCursor(CursorShape shape) override
    {
        std::lock_guard<std::mutex> guard(lock);
        cursors.push_back(shape);
    }

    std::mutex lock;
    std::map<std::uint16_t, std::deque<headless::DialogAction>> actions;
    std::deque<std::optional<std::string>> fileAnswers, folderAnswers;
    std::vector<headless::DialogRecord> dialogs;
    std::vector<FileChooserRequest> fileRequests;
    std::vector<FolderChooserRequest> folderRequests;
    std::vector<CursorShape> cursors;
};

HeadlessDialogs& headlessDialogs()
{
    static HeadlessDialogs backend;
    return backend;
}

DialogBackend* g_backend = nullptr;

DialogBackend& backend()
{
    // Chosen anew on each call, so a backend set between openModeless() and pump() takes over from
    // there. The pointer is not owned and must stay valid while set.
    return g_backend ? *g_backend : headlessDialogs();
}

} // namespace

void setDialogBackend(DialogBackend* b)
{
    g_backend = b;
}
int runModal(Dialog& dialog, DialogHandler& handler)
{
    // Comes before the backend, so the grab has been ended by the time onInit() or any other
    // handler code runs. The two choosers keep the same order.
    endPointerGrab();
    return backend().runModal(dialog, handler);
}
bool openModeless(Dialog& dialog, DialogHandler& handler)
{
    return backend().openModeless(dialog, handler);
}
void pump(Dialog& dialog, DialogHandler& handler)
{
    backend().pump(dialog, handler);
}
void closeModeless(Dialog& dialog)
{
    backend().closeModeless(dialog);
}
std::optional<std::string> chooseFile(
    const FileChooserRequest& request, Dialog* panel, DialogHandler* panelHandler)
{
    endPointerGrab();
    return backend().chooseFile(request, panel, panelHandler);
}
std::optional<std::string> chooseFolder(const FolderChooserRequest& request)
{
    endPointerGrab();
    return backend().chooseFolder(request);
}
void setCursor(CursorShape shape)
{
    backend().setCursor(shape);
}

namespace {
std::atomic<ModuleHandle> g_cursorModule{nullptr};
}
void setCursorModule(ModuleHandle module)
{
    g_cursorModule.store(module, std::memory_order_relaxed);
}
ModuleHandle cursorModule()
{
    return g_cursorModule.load(std::memory_order_relaxed);
}

namespace headless {

// The pointer leads into this record's own list and is valid only as long as the record is kept
// unchanged. A control recorded without an id cannot turn up, since record() skips it.
const ControlState* DialogRecord::control(int controlId) const
{
    for (const auto& c : controls)
        if (c.layout.id == controlId)
            return &c;
    return nullptr;
}

void pushDialogAction(std::uint16_t dialogId, DialogAction action)
{
    std::lock_guard<std::mutex> guard(headlessDialogs().lock);
    // Creates the queue on first use. Actions may be queued before the dialog exists, because only
    // the id links them.
    headlessDialogs().actions[dialogId].push_back(std::move(action));
}

void pushFileAnswer(std::optional<std::string> path)
{
    std::lock_guard<std::mutex> guard(headlessDialogs().lock);
    headlessDialogs().fileAnswers.push_back(std::move(path));
}

void pushFolderAnswer(std::optional<std::string> path)
{
    std::lock_guard<std::mutex> guard(headlessDialogs().lock);
    headlessDialogs().folderAnswers.push_back(std::move(path));
}

// Hands over the whole log and leaves it empty, so a second call returns only what was added
// since. It takes the lock itself, so callers must not hold it.
template <class T> static std::vector<T> takeAll(std::vector<T>& v)
{
    std::lock_guard<std::mutex> guard(headlessDialogs().lock);
    std::vector<T> out;
    out.swap(v);
    return out;
}

std::vector<DialogRecord> takeDialogs()
{
    return takeAll(headlessDialogs().dialogs);
}
std::vector<FileChooserRequest> takeFileRequests()
{
    return takeAll(headlessDialogs().fileRequests);
}
std::vector<FolderChooserRequest> takeFolderRequests()
{
    return takeAll(headlessDialogs().folderRequests);
}
std::vector<CursorShape> takeCursors()
{
    return takeAll(headlessDialogs().cursors);
}

void resetDialogs()
{
    auto& h = headlessDialogs();
    // One hold of the lock covers all seven lists, so no other thread sees old answers next to
    // cleared records.
    std::lock_guard<std::mutex> guard(h.lock);
    h.actions.clear();
    h.fileAnswers.clear();
    h.folderAnswers.clear();
    h.dialogs.clear();
    h.fileRequests.clear();
    h.folderRequests.clear();
    h.cursors.clear();
}

} // namespace headless

} // namespace oslayer::ui
