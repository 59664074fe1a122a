#pragma once
// Worker threads.
//
// A class derives from Thread and overrides run(). start() creates the thread
// behind a start gate (it exists but does not run), applies the priority and,
// unless asked to stay suspended, opens the gate; resume() opens it later.
// Threads are never killed: wait() has no time-out; waitFor() gives up after a
// time-out (0 looks once without waiting), and the owner then logs, detaches
// (closeHandle) and goes on. The thread itself is oslayer's (oslayer/Threading.h).
//
// Priorities are Windows-style values (ThreadPriority turns the program's
// nine-step scale into them); oslayer/Threading.h maps them to SCHED_FIFO for
// the two highest when permitted, else to nice values, silently.
//
// run() executes on the new thread. With autoDelete set, the thread closes its
// handle and deletes its own object after run() returns; nothing else may touch
// such an object afterwards. The main-thread object stands for the thread that
// started the platform library (Thread::initMainThread at gpInit).

#include "oslayer/Threading.h"

#include <chrono>
#include <cstdint>

/// Windows thread priority values: the platform layer's one priority scale
/// under the names the platform library's callers use.
enum : int32_t {
    THREAD_PRIORITY_IDLE = oslayer::kPriorityIdle,
    THREAD_PRIORITY_LOWEST = oslayer::kPriorityLowest,
    THREAD_PRIORITY_BELOW_NORMAL = oslayer::kPriorityBelowNormal,
    THREAD_PRIORITY_NORMAL = oslayer::kPriorityNormal,
    THREAD_PRIORITY_ABOVE_NORMAL = oslayer::kPriorityAboveNormal,
    THREAD_PRIORITY_HIGHEST = oslayer::kPriorityHighest,
    THREAD_PRIORITY_TIME_CRITICAL = oslayer::kPriorityTimeCritical,
};

/// The nine-step priority scale, held as its Windows priority value.
class ThreadPriority {
public:
    ThreadPriority() = default;
    /// 0 normal, 1 highest, 2 lowest, 3 and 4 time-critical, 5 idle, 6 and 7 below
    /// normal, 8 and any other value normal.
    explicit ThreadPriority(int32_t step)
        : value_(toWin32(step))
    {
    }
    static int32_t toWin32(int32_t step);
    int32_t value() const { return value_; }

private:
    int32_t value_ = THREAD_PRIORITY_NORMAL;
};

/// The running thread: its native record and its kernel id (both empty while none runs).
struct ThreadHandle {
    oslayer::NativeThreadRef native;
    uint32_t id = 0;

    bool isOpen() const { return native != nullptr; }
    /// The handle when it can be used from the calling thread, else null.
    oslayer::NativeThread* usable() const { return native.get(); }
};

class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    /// The thread's body.
    virtual void run() = 0;

    /// Creates the thread at the gate, sets `windowsPriority`, and opens the gate
    /// unless `startSuspended`. `stackSize` 0 takes the default. False when the
    /// thread cannot be created (nothing changes).
    bool start(int32_t windowsPriority, uint32_t stackSize, bool startSuspended);
    /// Opens the gate of a thread started suspended; false when there is none to open.
    bool resume();
    /// Applies a Windows priority to the running thread.
    void setPriority(int32_t windowsPriority);
    /// Waits, without time-out, until run() has returned; at once when no thread was started.
    void wait();
    /// Waits at most `milliseconds` (0: looks once); true when run() has returned
    /// (or no thread runs), false on time-out.
    bool waitFor(uint32_t milliseconds);
    bool waitFor(std::chrono::milliseconds timeout);
    /// Lets go of the thread: true when a handle was open. A thread still held at
    /// its gate ends without running; a running one goes on detached.
    bool closeHandle();

    /// Sleeps the calling thread.
    static void sleep(uint32_t milliseconds);
    /// The Windows value of a priority step (see ThreadPriority).
    static int32_t toWin32Priority(int32_t step) { return ThreadPriority::toWin32(step); }

    /// Creates the main-thread object; false when it exists already.
    static bool initMainThread();
    /// Deletes the main-thread object.
    static void releaseMainThread();
    /// The current main-thread object, or null.
    static Thread* mainThread();

    uint32_t userWord = 0;
    ThreadPriority priority;
    ThreadHandle handle;
    bool autoDelete = false;

private:
    static void threadEntry(void* self);
};

/// Stands for the thread that started the platform library; run() does nothing.
class MainThread final : public Thread {
public:
    MainThread();
    ~MainThread() override;
    void run() override { }
};
