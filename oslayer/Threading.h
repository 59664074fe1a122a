#pragma once
// Native threads and events on pthreads: the one implementation under every
// thread and event type of the program (gp/Thread.h, Engine/Base/EngineThreads.h).
//
// Every wait follows one rule: it takes a std::chrono duration, 0 looks once
// without waiting, kNoTimeLimit waits as long as it takes, and the answer is
// true when what was waited for happened, false on time-out.
//
// A thread is created behind a start gate: it exists but does not run its body
// until the gate is opened (releaseGate). An owner that never opens the gate
// cancels it instead (cancelGate), and the thread then ends without running
// the body. Threads are never killed: waitFinished() takes a time-out, after
// which the owner logs, detaches and goes on.
//
// Priorities are given in the nine Windows-style steps the program uses
// (-15 idle ... 15 time-critical). The two highest map to SCHED_FIFO when the
// process may use it, otherwise to a negative nice value, otherwise to nothing;
// the lower ones map to positive nice values. Failures are silent: a thread
// always runs, perhaps at normal priority.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace oslayer {

/// A wait without a time limit.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

/// The program's thread priorities, as Windows-style values (every priority
/// scale of the program maps to these).
enum ThreadPriorityValue : int {
    kPriorityIdle = -15,
    kPriorityLowest = -2,
    kPriorityBelowNormal = -1,
    kPriorityNormal = 0,
    kPriorityAboveNormal = 1,
    kPriorityHighest = 2,
    kPriorityTimeCritical = 15,
};

struct NativeThread;
using NativeThreadRef = std::shared_ptr<NativeThread>;

/// Creates a thread that waits at its gate, then runs body(arg). Null when the
/// thread cannot be created. `stackSize` 0 takes the default.
NativeThreadRef createGatedThread(void (*body)(void*), void* arg, std::size_t stackSize);

/// Opens the gate: the thread runs its body. False when it was already opened or cancelled.
bool releaseGate(NativeThread& thread);

/// Cancels a gate that was never opened: the thread ends without running its body.
void cancelGate(NativeThread& thread);

/// True once the thread's body has returned (or the gate was cancelled).
bool hasFinished(const NativeThread& thread);

/// Waits until the body has returned (see the rule at the top). False on time-out.
bool waitFinished(NativeThread& thread, std::chrono::milliseconds timeout);

/// The thread's kernel id (0 until the thread has started up).
uint32_t nativeThreadId(const NativeThread& thread);

/// True when the calling thread is this thread.
bool isCurrentThread(const NativeThread& thread);

/// Applies a Windows-style priority (see the enum) to the thread. Silent on failure;
/// returns whether the wanted policy or nice value was applied.
bool applyThreadPriority(NativeThread& thread, int windowsPriority);

/// Applies a Windows-style priority to the calling thread.
bool applyCurrentThreadPriority(int windowsPriority);

/// Applies a Windows-style priority to the thread with this kernel id.
bool applyThreadPriorityById(uint32_t threadId, int windowsPriority);

/// The calling thread's kernel id.
uint32_t currentThreadId();

/// An event: a flag that threads wait for. An auto-reset event lets one wait
/// through per set and falls back to unset; a manual-reset event stays set
/// until reset. Any thread may set, reset and wait.
class Event {
public:
    Event(bool manualReset, bool initiallySet)
        : manualReset_(manualReset)
        , set_(initiallySet)
    {
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    /// Sets the event unless its lock is held at this moment (then false and
    /// nothing changes): for real-time threads, which must not wait on a lock.
    bool trySet();
    void reset();
    /// Waits for the event (see the rule at the top); an auto-reset event is
    /// taken by the wait that sees it set.
    bool wait(std::chrono::milliseconds timeout = kNoTimeLimit);
    bool manualReset() const { return manualReset_; }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    const bool manualReset_;
    bool set_;
};

} // namespace oslayer
