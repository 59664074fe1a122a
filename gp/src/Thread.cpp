/*
 * Runs a thread object's run() on a native thread that is created waiting at a gate, and tracks
 * one process-wide main-thread object. start() fills in handle and the priority, then opens the
 * gate, or leaves that to resume() when started suspended. The main-thread globals have no lock,
 * so initMainThread() and releaseMainThread() must not overlap.
 */
#include "gp/Thread.h"

#include "oslayer/Clock.h"

#include <pthread.h>

namespace {

Thread* g_currentMain = nullptr;
MainThread* g_ownedMain = nullptr;
bool g_mainFlag = false;

} // namespace

int32_t ThreadPriority::toWin32(int32_t step)
{
    // Steps are codes rather than a rising scale: 1 is highest, 2 is lowest, and unknown values
    // give normal.
    switch (step) {
    case 0:
        return THREAD_PRIORITY_NORMAL;
    case 1:
        return THREAD_PRIORITY_HIGHEST;
    case 2:
        return THREAD_PRIORITY_LOWEST;
    case 3:
    case 4:
        return THREAD_PRIORITY_TIME_CRITICAL;
    case 5:
        return THREAD_PRIORITY_IDLE;
    case 6:
    case 7:
        return THREAD_PRIORITY_BELOW_NORMAL;
    default:
        return THREAD_PRIORITY_NORMAL;
    }
}

Thread::Thread() = default;

Thread::~Thread()
{
    // A thread still held at its gate would otherwise wait for ever on an object
    // that is gone; a running one keeps running detached (never killed).
    if (handle.native)
        oslayer::cancelGate(*handle.native);
}

void Thread::threadEntry(void* self)
{
    Thread* thread = static_cast<Thread*>(self);
    if (!thread)
        return;
    thread->run();
    // With autoDelete the object frees itself on its own thread once run() returns. Emptying
    // handle first makes the destructor skip cancelGate().
    if (thread->autoDelete) {
        thread->handle.native.reset();
        thread->handle.id = 0;
        delete thread;
    }
}

bool Thread::start(int32_t windowsPriority, uint32_t stackSize, bool startSuspended)
{
    oslayer::NativeThreadRef native = oslayer::createGatedThread(&Thread::threadEntry, this, stackSize);
    if (!native)
        return false;
    // The handle and priority are set while the thread is still gated, because once released it
    // may finish and delete this object.
    handle.native = native;
    handle.id = oslayer::nativeThreadId(*native);
    oslayer::applyThreadPriority(*native, windowsPriority);
    if (!startSuspended)
        oslayer::releaseGate(*native); // the object may be gone after this with autoDelete
    return true;
}

bool Thread::resume()
{
    oslayer::NativeThreadRef native = handle.native;
    return native && oslayer::releaseGate(*native);
}

void Thread::setPriority(int32_t windowsPriority)
{
    if (oslayer::NativeThread* native = handle.usable())
        oslayer::applyThreadPriority(*native, windowsPriority);
    else if (handle.id != 0)
        oslayer::applyThreadPriorityById(handle.id, windowsPriority); // the main-thread object
}

void Thread::wait()
{
    oslayer::NativeThreadRef native = handle.native;
    // A thread waiting for its own end would never return, so that case is skipped.
    if (native && !oslayer::isCurrentThread(*native))
        oslayer::waitFinished(*native, oslayer::kNoTimeLimit);
}

bool Thread::waitFor(uint32_t milliseconds)
{
    return waitFor(std::chrono::milliseconds(milliseconds));
}

bool Thread::waitFor(std::chrono::milliseconds timeout)
{
    oslayer::NativeThreadRef native = handle.native;
    // True also covers having no native thread and being called from the thread itself; neither
    // waits.
    if (!native || oslayer::isCurrentThread(*native))
        return true;
    return oslayer::waitFinished(*native, timeout);
}

bool Thread::closeHandle()
{
    if (!handle.native)
        return false;
    // The gate is reached through the native reference, so it is cancelled before the reference is
    // dropped. A second call returns false.
    oslayer::cancelGate(*handle.native);
    handle.native.reset();
    handle.id = 0;
    return true;
}

void Thread::sleep(uint32_t milliseconds)
{
    oslayer::sleepMilliseconds(milliseconds);
}

bool Thread::initMainThread()
{
    if (g_mainFlag)
        return false;
    // A main-thread object that already exists stays in use and is not recorded as owned here.
    if (!g_currentMain)
        g_ownedMain = new MainThread();
    g_mainFlag = true;
    return true;
}

void Thread::releaseMainThread()
{
    if (g_mainFlag && g_ownedMain && g_ownedMain == g_currentMain) {
        delete g_ownedMain;
        g_ownedMain = nullptr;
    }
    g_mainFlag = false;
}

Thread* Thread::mainThread()
{
    return g_currentMain;
}

MainThread::MainThread()
{
    // The id is that of the constructing thread, so construct this on the thread it should stand
    // for.
    handle.id = oslayer::currentThreadId();
    g_currentMain = this;
}

MainThread::~MainThread()
{
    handle.id = 0;
    // Clearing only its own registration keeps a later MainThread object current when an earlier
    // one is destroyed.
    if (g_currentMain == this)
        g_currentMain = nullptr;
}
