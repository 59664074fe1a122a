/*
 * Wraps the platform layer's events and threads in objects that can be closed while others still
 * use what lies beneath. Both hold it through shared pointers: an event call works on its own
 * copy, and a running thread owns a share of its State, so closing a handle neither stops the
 * thread nor frees what it needs. No call here ends a thread by force.
 */
#include "Engine/Base/EngineThreads.h"

#include <cstdio>

namespace zorvik {

void Win32Event::create(bool manualReset, bool initiallySet)
{
    m_manualReset = manualReset;
    // An event that already exists is kept with its present state.
    if (!m_handle)
        m_handle = std::make_shared<oslayer::Event>(manualReset, initiallySet);
}

void Win32Event::set()
{
    if (std::shared_ptr<oslayer::Event> e = m_handle)
        e->set();
}

bool Win32Event::trySet()
{
    std::shared_ptr<oslayer::Event> e = m_handle;
    return e && e->trySet();
}

void Win32Event::reset()
{
    if (std::shared_ptr<oslayer::Event> e = m_handle)
        e->reset();
}

// Returns at once when there is no event, whereas waitTimeout reports false in that case.
void Win32Event::wait()
{
    if (std::shared_ptr<oslayer::Event> e = m_handle)
        e->wait(kNoTimeLimit);
}

bool Win32Event::waitTimeout(std::uint32_t milliseconds)
{
    return waitTimeout(std::chrono::milliseconds(milliseconds));
}

bool Win32Event::waitTimeout(std::chrono::milliseconds timeout)
{
    // This copy keeps the event alive until the wait returns, even if close drops the member after
    // it was taken.
    std::shared_ptr<oslayer::Event> e = m_handle;
    return e && e->wait(timeout);
}

void Win32Event::close()
{
    m_handle.reset();
}

// ---------------------------------------------------------------------------

// What the thread and its owner share: the platform thread and the routine's result.
struct Win32Thread::State {
    oslayer::NativeThreadRef native;
    Routine routine = nullptr;
    void* parameter = nullptr;
    std::uint32_t exitCode = 0; // written by the thread before it counts as finished
};

Win32Thread::~Win32Thread()
{
    // Nobody asked for the end: never block the owner's destruction, never kill.
    closeHandle();
}

void Win32Thread::entry(void* raw)
{
    // The thread holds the shared state until its routine has returned.
    std::unique_ptr<std::shared_ptr<State>> keep(static_cast<std::shared_ptr<State>*>(raw));
    State& s = **keep;
    s.exitCode = s.routine(s.parameter);
}

bool Win32Thread::start(Routine routine, void* parameter)
{
    // A handle still held blocks a new start, even if its thread has finished.
    if (m_handle || !routine)
        return false;
    auto state = std::make_shared<State>();
    state->routine = routine;
    state->parameter = parameter;
    auto* forThread = new std::shared_ptr<State>(state);
    // The gate holds the routine back until native and the thread id are stored. From here on
    // entry owns forThread, so it is deleted below only when no thread was created.
    state->native = oslayer::createGatedThread(&Win32Thread::entry, forThread, 0);
    if (!state->native) {
        delete forThread;
        return false;
    }
    m_threadId = oslayer::nativeThreadId(*state->native);
    oslayer::releaseGate(*state->native);
    m_handle = std::move(state);
    return true;
}

void Win32Thread::setPriority(int step)
{
    if (!m_handle)
        return;
    oslayer::ThreadPriorityValue value;
    switch (step) {
    case kBelowNormal:
        value = oslayer::kPriorityBelowNormal;
        break;
    case kNormal:
        value = oslayer::kPriorityNormal;
        break;
    case kAboveNormal:
        value = oslayer::kPriorityAboveNormal;
        break;
    default:
        return;
    }
    oslayer::applyThreadPriority(*m_handle->native, value);
}

bool Win32Thread::wait(std::uint32_t milliseconds, bool close)
{
    return wait(std::chrono::milliseconds(milliseconds), close);
}

// Closes the handle only if the thread ended in time; after a timeout the caller can wait again.
bool Win32Thread::wait(std::chrono::milliseconds timeout, bool close)
{
    std::shared_ptr<State> s = m_handle;
    if (!s)
        return false;
    const bool ended = oslayer::waitFinished(*s->native, timeout);
    if (ended && close)
        closeHandle();
    return ended;
}

void Win32Thread::closeHandle()
{
    // The platform thread is detached from the start: letting go of it neither
    // waits for it nor stops it.
    m_handle.reset();
}

// Despite its name it only reports a thread that is still running and, if asked, lets go of the
// handle.
void Win32Thread::terminate(bool close)
{
    std::shared_ptr<State> s = m_handle;
    if (!s)
        return;
    if (!oslayer::hasFinished(*s->native)) {
        std::fprintf(stderr, "engine thread %u did not end in time; left to finish on its own\n",
            static_cast<unsigned>(m_threadId));
    }
    if (close)
        closeHandle();
}

void Win32Thread::stop()
{
    wait(kStopTime, true);
    // Does nothing after a successful wait, which has already closed the handle.
    terminate(true);
}

bool Win32Thread::exitCode(std::uint32_t& out) const
{
    std::shared_ptr<State> s = m_handle;
    // The result is read only once the thread has finished, since the thread writes it without a
    // lock.
    if (!s || !oslayer::hasFinished(*s->native))
        return false;
    out = s->exitCode;
    return true;
}

} // namespace zorvik
