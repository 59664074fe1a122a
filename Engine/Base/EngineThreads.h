// The engine's worker-thread primitives: an event and a thread with the
// conventions the engine's workers (the disk-streaming thread, the stand-by
// render thread) rely on.
//
// Both are thin faces over the platform layer's event and thread
// (oslayer/Threading.h) and follow its rule for every wait: 0 looks once
// without waiting, a time-out answers false, true means the event was set or
// the thread ended. A wait without a limit is wait() for an event and
// wait(kNoTimeLimit, ...) for a thread.
//
// - A Win32Event or Win32Thread without a handle (never created, or closed)
//   ignores every operation; waits on it answer false at once.
// - Auto-reset events release one waiter and fall back to unset, manual-reset
//   events stay set until reset.
// - Threads run at once when started. A thread is never killed: terminate()
//   logs, detaches the thread and lets it run to its end on its own; the
//   thread's shared state lives until the routine returns.
//
// Creating, closing, starting and stopping are the owner's business on one
// thread; set, reset and the waits may be called from any thread.
//
//   Win32Event wake; wake.create(false, false);
//   Win32Thread worker; worker.start(&routine, &state);
//   ...; wake.set();
//   worker.stop();          // bounded wait, then detach
#pragma once

#include "oslayer/Threading.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace zorvik {

/// A wait without a time limit.
inline constexpr std::chrono::milliseconds kNoTimeLimit = oslayer::kNoTimeLimit;

class Win32Event {
public:
    Win32Event() = default;
    ~Win32Event() { close(); }
    Win32Event(const Win32Event&) = delete;
    Win32Event& operator=(const Win32Event&) = delete;

    /// Creates the event unless one exists already (then only the kind is noted).
    void create(bool manualReset, bool initiallySet);
    void set();
    /// Sets the event unless its lock is held at this moment (then false and
    /// nothing changes). For real-time threads, which must not wait on a lock.
    bool trySet();
    void reset();
    /// Waits without limit until the event is set (auto-reset: and takes it).
    void wait();
    /// True when the event was set within the time (0: looks once); false on
    /// time-out or without an event.
    bool waitTimeout(std::uint32_t milliseconds);
    bool waitTimeout(std::chrono::milliseconds timeout);
    void close();

    bool isCreated() const { return m_handle != nullptr; }
    bool isManualReset() const { return m_manualReset; }

private:
    bool m_manualReset = false;
    std::shared_ptr<oslayer::Event> m_handle;
};

class Win32Thread {
public:
    using Routine = std::uint32_t (*)(void* parameter);

    /// Priority steps of setPriority (they stand for oslayer's below normal,
    /// normal and above normal).
    enum Priority : int { kBelowNormal = 0, kNormal = 1, kAboveNormal = 2 };

    Win32Thread() = default;
    ~Win32Thread();
    Win32Thread(const Win32Thread&) = delete;
    Win32Thread& operator=(const Win32Thread&) = delete;

    /// Starts the routine on a new thread; false while a handle exists (also
    /// when that thread has ended) or when the thread cannot be made.
    bool start(Routine routine, void* parameter);
    /// 0 below normal, 1 normal, 2 above normal; other values do nothing.
    /// Silent when the system refuses.
    void setPriority(int step);
    /// Waits for the end: true when the thread has ended, false on time-out or
    /// without a handle; 0 looks once. With close set and the thread ended the
    /// handle is closed.
    bool wait(std::uint32_t milliseconds, bool close);
    bool wait(std::chrono::milliseconds timeout, bool close);
    /// Forgets the handle; a thread still running is detached, never stopped.
    void closeHandle();
    /// With a running thread: logs it and lets it go (detached). The handle is
    /// closed when close is set.
    void terminate(bool close);
    /// The owner's last word: wait up to kStopTime, then terminate, both closing.
    void stop();
    static constexpr std::chrono::milliseconds kStopTime{5000};

    bool hasHandle() const { return m_handle != nullptr; }
    std::uint32_t threadId() const { return m_threadId; }
    /// The routine's result once it has ended.
    bool exitCode(std::uint32_t& out) const;

    struct State;

private:
    std::shared_ptr<State> m_handle;
    std::uint32_t m_threadId = 0;
    static void entry(void* state);
};

} // namespace zorvik
