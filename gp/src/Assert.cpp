/*
 * Shows alerts to the user and writes an optional trace to standard error. gpAssertFailed and
 * gpOutOfMemory format a message and pass it to gpAlert, which adds the caption, turns the type
 * into a button set and returns the answer as a number. Afterwards gpAssertFailed ends the
 * process, while gpOutOfMemory returns to its caller. The caption is shared under a mutex; the
 * trace switches and the report counter are atomics.
 */
#include "gp/Assert.h"

#include "oslayer/ui/Alert.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kDefaultCaption = "Velmora";

std::mutex g_captionLock;
char g_caption[256] = "Velmora";

// Starts at 1, so the first failure takes it to 0 and reports; a second one gets -1, puts the 0
// back and halts.
std::atomic<int32_t> g_reportCounter{1};

// -1 not read yet, 0 off, 1 on.
std::atomic<int> g_traceState{-1};
std::atomic<int> g_traceOverride{-1};

// Returns a copy, so the lock is not held while the alert is on screen.
std::string currentCaption()
{
    std::lock_guard<std::mutex> guard(g_captionLock);
    return g_caption;
}

} // namespace

bool gpSetAppCaption(const char* caption)
{
    std::lock_guard<std::mutex> guard(g_captionLock);
    const char* source = caption ? caption : kDefaultCaption;
    std::size_t n = std::strlen(source);
    if (n > sizeof g_caption - 1)
        n = sizeof g_caption - 1;
    std::memcpy(g_caption, source, n);
    g_caption[n] = '\0';
    return true;
}

void gpGetAppCaption(char* out, uint32_t size)
{
    if (!out || size == 0)
        return;
    std::lock_guard<std::mutex> guard(g_captionLock);
    std::size_t n = std::strlen(g_caption);
    // The zero size was refused above, so size - 1 cannot wrap; size 4 with "Velmora" gives "Vel".
    if (n > size - 1)
        n = size - 1;
    std::memcpy(out, g_caption, n);
    out[n] = '\0';
}

int32_t gpAlert(const char* text, int32_t type, int32_t kind)
{
    using oslayer::ui::AlertButton;
    using oslayer::ui::AlertButtons;
    AlertButtons set = AlertButtons::Ok;
    switch (type) {
    case AlertTypeOkCancel:
        set = AlertButtons::OkCancel;
        break;
    case AlertTypeYesNo:
        set = AlertButtons::YesNo;
        break;
    case AlertTypeYesNoCancel:
        set = AlertButtons::YesNoCancel;
        break;
    case AlertTypeRetryCancel:
        set = AlertButtons::RetryCancel;
        break;
    case AlertTypeAbortRetryIgnore:
        set = AlertButtons::AbortRetryIgnore;
        break;
    default:
        set = AlertButtons::Ok;
        break;
    }
    oslayer::ui::AlertRequest request;
    request.title = currentCaption();
    request.text = text ? text : "";
    request.buttons = set;
    request.defaultIndex = 0;
    const auto buttons = oslayer::ui::buttonsOf(set);
    // The kind names the default button; only the second or third button of a set
    // moves the default away from the first.
    for (std::size_t i = 1; i < buttons.size(); ++i) {
        if (static_cast<int32_t>(buttons[i]) == kind)
            request.defaultIndex = static_cast<int>(i);
    }
    if (gpTraceEnabled()) {
        std::string line = request.text;
        std::replace(line.begin(), line.end(), '\n', ' ');
        gpDebugPrint("alert: %s\n", line.c_str());
    }
    try {
        const auto answer = oslayer::ui::showAlert(request);
        // Without an answer, or after an exception, the result is AlertResultOk even for a set
        // that has no OK button, such as Yes/No.
        return answer ? static_cast<int32_t>(*answer) : AlertResultOk;
    } catch (...) {
        return AlertResultOk;
    }
}

void gpAssertFailed(const char* sourcePath, int32_t line)
{
    if (g_reportCounter.fetch_sub(1) - 1 < 0) {
        g_reportCounter.fetch_add(1);
        // A report is under way on another thread and will end the process; halt
        // here without a second report.
        for (;;)
            ::pause();
    }
    char text[100];
    std::snprintf(text, sizeof text, "Error %s:%d", sourcePath ? sourcePath : "", line);
    gpAlert(text, AlertTypeOk, AlertResultNone);
    // _exit flushes no stdio buffers and runs no atexit handlers, so pending output must be
    // written first.
    std::fflush(nullptr);
    ::fcloseall();
    ::_exit(1);
}

void gpOutOfMemory(const char* detail)
{
    if (!detail) {
        gpAlert("Out of memory!", AlertTypeOk, AlertResultNone);
        return;
    }
    char text[2048];
    std::snprintf(text, sizeof text, "Out of memory:\n%s\n", detail);
    gpAlert(text, AlertTypeOk, AlertResultNone);
}

bool gpTraceEnabled()
{
    const int forced = g_traceOverride.load(std::memory_order_relaxed);
    if (forced >= 0)
        return forced != 0;
    // The environment is read once and cached; an unset or empty variable or "0" means off, other
    // text, even "false", means on.
    int state = g_traceState.load(std::memory_order_relaxed);
    if (state < 0) {
        const char* value = std::getenv("ZORVIK_TRACE");
        state = value && *value && std::strcmp(value, "0") != 0 ? 1 : 0;
        g_traceState.store(state, std::memory_order_relaxed);
    }
    return state != 0;
}

void gpSetTraceOverride(int state)
{
    // Any negative state removes the override, so the cached environment setting counts again.
    g_traceOverride.store(state < 0 ? -1 : (state ? 1 : 0), std::memory_order_relaxed);
}

void gpDebugPrint(const char* format, ...)
{
    if (!format || !gpTraceEnabled())
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0)
        return;
    // vsnprintf returns the length of the whole text, not of what fitted: for 700 characters, 511
    // are written.
    const std::size_t length
        = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
    std::size_t done = 0;
    // write may accept only part of the text, so the loop continues from there; an error drops the
    // rest.
    while (done < length) {
        const ssize_t w = ::write(STDERR_FILENO, text + done, length - done);
        if (w <= 0)
            break;
        done += static_cast<std::size_t>(w);
    }
}
