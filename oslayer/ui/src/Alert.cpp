/*
 * Shows alerts through a replaceable backend and falls back to a built-in one that opens no
 * window. showAlert() hands the request to the installed backend or, when none is set, to the
 * headless one, which records it and answers from a queue filled beforehand. The functions in the
 * headless namespace reach only that built-in backend, whatever is installed. Its queue and its
 * record share one mutex, while the backend pointer and the echo switch are atomics.
 */
#include "oslayer/ui/Alert.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

namespace oslayer::ui {

const char* alertButtonName(AlertButton b)
{
    switch (b) {
    case AlertButton::Ok:
        return "OK";
    case AlertButton::Cancel:
        return "Cancel";
    case AlertButton::Yes:
        return "Yes";
    case AlertButton::No:
        return "No";
    case AlertButton::Abort:
        return "Abort";
    case AlertButton::Retry:
        return "Retry";
    case AlertButton::Ignore:
        return "Ignore";
    }
    return "?";
}

namespace {

class HeadlessBackend final : public AlertBackend {
public:
    std::optional<AlertButton> show(const AlertRequest& request) override
    {
        // The outer optional tells whether the queue had an entry at all, the inner one whether
        // that entry is a button or "not shown".
        std::optional<std::optional<AlertButton>> scripted;
        {
            std::lock_guard<std::mutex> guard(lock_);
            shown_.push_back(request);
            if (!script_.empty()) {
                scripted = script_.front();
                script_.pop_front();
            }
        }
        std::optional<AlertButton> answer;
        if (scripted && *scripted) {
            // A queued button counts only if the request offers it: Yes queued for an OkCancel
            // request is used up and gives nullopt.
            const auto buttons = buttonsOf(request.buttons);
            if (std::find(buttons.begin(), buttons.end(), **scripted) != buttons.end())
                answer = *scripted;
        }
        // Runs after lock_ is released, so writing to stderr does not hold up threads that queue
        // answers or take the record.
        if (echo_.load(std::memory_order_relaxed)) {
            std::fprintf(stderr, "[alert] %s: %s [%s]\n", request.title.c_str(), request.text.c_str(),
                answer ? alertButtonName(*answer) : "not shown");
        }
        return answer;
    }

    std::mutex lock_;
    std::deque<std::optional<AlertButton>> script_;
    std::vector<AlertRequest> shown_;
    std::atomic<bool> echo_{true};
};

HeadlessBackend& headlessBackend()
{
    static HeadlessBackend backend;
    return backend;
}

std::atomic<AlertBackend*> g_backend{nullptr};

} // namespace

std::vector<AlertButton> buttonsOf(AlertButtons set)
{
    switch (set) {
    case AlertButtons::Ok:
        return {AlertButton::Ok};
    case AlertButtons::OkCancel:
        return {AlertButton::Ok, AlertButton::Cancel};
    case AlertButtons::YesNo:
        return {AlertButton::Yes, AlertButton::No};
    case AlertButtons::YesNoCancel:
        return {AlertButton::Yes, AlertButton::No, AlertButton::Cancel};
    case AlertButtons::RetryCancel:
        return {AlertButton::Retry, AlertButton::Cancel};
    case AlertButtons::AbortRetryIgnore:
        return {AlertButton::Abort, AlertButton::Retry, AlertButton::Ignore};
    }
    // Reached only by a value that is no enumerator; the caller still gets one button.
    return {AlertButton::Ok};
}

void setAlertBackend(AlertBackend* backend)
{
    // Release pairs with the acquire in showAlert(): a thread that sees the pointer also sees the
    // object built behind it. The pointer is not owned, and null brings the headless backend back.
    g_backend.store(backend, std::memory_order_release);
}

std::optional<AlertButton> showAlert(const AlertRequest& request)
{
    AlertBackend* backend = g_backend.load(std::memory_order_acquire);
    return backend ? backend->show(request) : headlessBackend().show(request);
}

namespace headless {

void pushAnswer(AlertButton answer)
{
    std::lock_guard<std::mutex> guard(headlessBackend().lock_);
    headlessBackend().script_.push_back(answer);
}

void pushNotShown()
{
    std::lock_guard<std::mutex> guard(headlessBackend().lock_);
    headlessBackend().script_.push_back(std::nullopt);
}

void reset()
{
    std::lock_guard<std::mutex> guard(headlessBackend().lock_);
    headlessBackend().script_.clear();
    headlessBackend().shown_.clear();
}

std::vector<AlertRequest> takeShown()
{
    std::lock_guard<std::mutex> guard(headlessBackend().lock_);
    std::vector<AlertRequest> out;
    out.swap(headlessBackend().shown_);
    return out;
}

void setEcho(bool echo)
{
    headlessBackend().echo_.store(echo, std::memory_order_relaxed);
}

} // namespace headless

} // namespace oslayer::ui
