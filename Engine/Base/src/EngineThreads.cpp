#include "Engine/Base/EngineThreads.h"

#include "oslayer/Threading.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace zorvik {

struct Win32Event::State {
    std::mutex lock;
    std::condition_variable changed;
    bool manualReset = false;
    bool signalled = false;
};

void Win32Event::create(bool manualReset, bool initiallySet)
{
    m_manualReset = manualReset;
    if (m_handle)
        return;
    auto state = std::make_shared<State>();
    state->manualReset = manualReset;
    state->signalled = initiallySet;
    m_handle = std::move(state);
}

void Win32Event::set()
{
    std::shared_ptr<State> s = m_handle;
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->signalled = true;
    }
    if (s->manualReset)
        s->changed.notify_all();
    else
        s->changed.notify_one();
}

bool Win32Event::trySet()
{
    std::shared_ptr<State> s = m_handle;
    if (!s)
        return false;
    {
        std::unique_lock<std::mutex> guard(s->lock, std::try_to_lock);
        if (!guard.owns_lock())
            return false;
        s->signalled = true;
    }
    if (s->manualReset)
        s->changed.notify_all();
    else
        s->changed.notify_one();
    return true;
}

void Win32Event::reset()
{
    std::shared_ptr<State> s = m_handle;
    if (!s)
        return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->signalled = false;
}

void Win32Event::wait()
{
    std::shared_ptr<State> s = m_handle;
    if (!s)
        return;
    std::unique_lock<std::mutex> guard(s->lock);
    s->changed.wait(guard, [&] { return s->signalled; });
    if (!s->manualReset)
        s->signalled = false;
}

bool Win32Event::waitTimeout(std::uint32_t milliseconds)
{
    std::shared_ptr<State> s = m_handle;
    if (!s)
        return false;
    std::unique_lock<std::mutex> guard(s->lock);
    if (!s->changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return s->signalled; }))
        return false;
    if (!s->manualReset)
        s->signalled = false;
    return true;
}

void Win32Event::close()
{
    m_handle.reset();
}

// ---------------------------------------------------------------------------

struct Win32Thread::State {
    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;
    std::uint32_t exitCode = 0;
    std::uint32_t kernelId = 0;
    bool idKnown = false;
    std::thread thread;
};

Win32Thread::~Win32Thread()
{
    // Nobody asked for the end: never block the owner's destruction, never kill.
    closeHandle();
}

bool Win32Thread::start(Routine routine, void* parameter)
{
    if (m_handle || !routine)
        return false;
    auto state = std::make_shared<State>();
    try {
        state->thread = std::thread([state, routine, parameter] {
            {
                std::lock_guard<std::mutex> guard(state->lock);
                state->kernelId = oslayer::currentThreadId();
                state->idKnown = true;
            }
            state->ended.notify_all();
            const std::uint32_t code = routine(parameter);
            {
                std::lock_guard<std::mutex> guard(state->lock);
                state->exitCode = code;
                state->finished = true;
            }
            state->ended.notify_all();
        });
    } catch (...) {
        return false;
    }
    {
        std::unique_lock<std::mutex> guard(state->lock);
        state->ended.wait(guard, [&] { return state->idKnown; });
        m_threadId = state->kernelId;
    }
    m_handle = std::move(state);
    return true;
}

void Win32Thread::setPriority(int step)
{
    if (!m_handle)
        return;
    int windowsPriority;
    switch (step) {
    case kBelowNormal: windowsPriority = oslayer::kPriorityBelowNormal; break;
    case kNormal: windowsPriority = oslayer::kPriorityNormal; break;
    case kAboveNormal: windowsPriority = oslayer::kPriorityAboveNormal; break;
    default: return;
    }
    oslayer::applyThreadPriorityById(m_threadId, windowsPriority);
}

bool Win32Thread::wait(std::uint32_t milliseconds, bool close)
{
    std::shared_ptr<State> s = m_handle;
    if (!s)
        return false;
    bool ended;
    {
        std::unique_lock<std::mutex> guard(s->lock);
        if (milliseconds == 0) {
            s->ended.wait(guard, [&] { return s->finished; });
            ended = true;
        } else {
            ended = s->ended.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return s->finished; });
        }
    }
    if (ended && close)
        closeHandle();
    return !ended;
}

void Win32Thread::closeHandle()
{
    std::shared_ptr<State> s = std::move(m_handle);
    m_handle.reset();
    if (!s || !s->thread.joinable())
        return;
    bool finished;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        finished = s->finished;
    }
    if (finished && s->thread.get_id() != std::this_thread::get_id())
        s->thread.join();
    else
        s->thread.detach();   // still running: it ends on its own, its state with it
}

void Win32Thread::terminate(bool close)
{
    std::shared_ptr<State> s = m_handle;
    if (!s)
        return;
    bool finished;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        finished = s->finished;
    }
    if (!finished) {
        std::fprintf(stderr, "engine thread %u did not end in time; left to finish on its own\n",
                     static_cast<unsigned>(m_threadId));
    }
    if (close)
        closeHandle();
}

void Win32Thread::stop()
{
    wait(5000, true);
    terminate(true);
}

bool Win32Thread::exitCode(std::uint32_t& out) const
{
    std::shared_ptr<State> s = m_handle;
    if (!s)
        return false;
    std::lock_guard<std::mutex> guard(s->lock);
    if (!s->finished)
        return false;
    out = s->exitCode;
    return true;
}

} // namespace zorvik
