#pragma once
// Native threads on pthreads.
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

#include <cstddef>
#include <cstdint>
#include <memory>

namespace oslayer {

/// Windows-style thread priority values (what the program's priority steps map to).
enum : int {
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

/// Waits until the body has returned; `timeoutMs` < 0 waits without limit.
/// False on time-out.
bool waitFinished(NativeThread& thread, int64_t timeoutMs);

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

} // namespace oslayer
