/*
 * Builds threads that start held at a gate, waitable events and priority changes on pthreads and
 * Linux scheduling calls. A created thread publishes its kernel id and then blocks until the gate
 * is opened or cancelled; only an opened gate runs the body, but both paths end with the thread
 * marked finished. Creator, owner and thread share one reference-counted record, whose mutex
 * guards the gate, flags and id, and whose single condition variable announces every change.
 * Thread waits and event waits go through the same timeout helper.
 */
#include "oslayer/Threading.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace oslayer {

struct NativeThread {
    std::mutex lock;
    std::condition_variable changed;
    // Leaves Closed at most once: whichever of releaseGate and cancelGate comes first wins, and
    // the later call changes nothing.
    enum class Gate { Closed, Open, Cancelled } gate = Gate::Closed;
    bool finished = false;
    bool started = false;
    uint32_t tid = 0;
    pthread_t handle{};
    void (*body)(void*) = nullptr;
    void* arg = nullptr;
    // The running thread holds a reference to itself until it ends, so the
    // record outlives an owner that detached from it.
    std::shared_ptr<NativeThread> self;
};

namespace {

// On Linux the scheduling calls take a thread's kernel id, so any thread's
// priority can be set from any other thread.
bool applyPolicy(uint32_t tid, int windowsPriority)
{
    const pid_t target = static_cast<pid_t>(tid);
    // Priorities from kPriorityHighest up ask for real-time scheduling; everything lower uses the
    // normal policy with a nice value.
    if (windowsPriority >= kPriorityHighest) {
        sched_param param{};
        param.sched_priority = windowsPriority >= kPriorityTimeCritical ? 80 : 40;
        if (::sched_setscheduler(target, SCHED_FIFO, &param) == 0)
            return true;
        // Not permitted: fall back to a raised nice value, then to nothing.
        const int nice = windowsPriority >= kPriorityTimeCritical ? -10 : -5;
        return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
    }
    sched_param param{};
    // SCHED_OTHER accepts only priority 0. The policy is switched before the nice value is set,
    // because nice has no effect on a thread still under SCHED_FIFO.
    param.sched_priority = 0;
    ::sched_setscheduler(target, SCHED_OTHER, &param);
    int nice = 0;
    switch (windowsPriority) {
    case kPriorityAboveNormal:
        nice = -2;
        break;
    case kPriorityNormal:
        nice = 0;
        break;
    case kPriorityBelowNormal:
        nice = 5;
        break;
    case kPriorityLowest:
        nice = 10;
        break;
    default:
        // Values without a case of their own land here: kPriorityIdle and below get 19, the
        // weakest nice value, and the rest are treated as normal.
        nice = windowsPriority <= kPriorityIdle ? 19 : 0;
        break;
    }
    // Going back up from a lowered value may be refused without rights.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

void* threadMain(void* raw)
{
    NativeThread* t = static_cast<NativeThread*>(raw);
    std::shared_ptr<NativeThread> keep;
    bool run = false;
    {
        std::unique_lock<std::mutex> guard(t->lock);
        // Taking the self reference over into a local breaks the record's cycle with itself, yet
        // keeps the record alive until this function returns.
        keep = std::move(t->self);
        t->tid = static_cast<uint32_t>(::syscall(SYS_gettid));
        t->started = true;
        t->changed.notify_all();
        // The predicate also covers a gate that was opened or cancelled before this wait began,
        // and spurious wakeups. Waiting releases the lock, which lets the creator see started.
        t->changed.wait(guard, [t] { return t->gate != NativeThread::Gate::Closed; });
        run = t->gate == NativeThread::Gate::Open;
    }
    if (run)
        t->body(t->arg);
    {
        std::lock_guard<std::mutex> guard(t->lock);
        t->finished = true;
    }
    // The owner may drop its reference as soon as finished is visible; keep still holds the
    // record, so the condition variable is valid here.
    t->changed.notify_all();
    return nullptr;
}

} // namespace

NativeThreadRef createGatedThread(void (*body)(void*), void* arg, std::size_t stackSize)
{
    auto t = std::make_shared<NativeThread>();
    t->body = body;
    t->arg = arg;
    // Set before pthread_create, since the new thread receives only a raw pointer and may run at
    // once.
    t->self = t;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0)
        return nullptr;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize > 0) {
        // pthread_attr_setstacksize rejects sizes below the minimum, so smaller requests are
        // raised to it. A size of 0 leaves the system default.
        const std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        ::pthread_attr_setstacksize(&attr, stackSize < minimum ? minimum : stackSize);
    }
    const int rc = ::pthread_create(&t->handle, &attr, threadMain, t.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread exists to take this reference, so it must be dropped here or the record would
        // keep itself alive forever.
        t->self.reset();
        return nullptr;
    }
    // Wait until the thread knows its kernel id, so that priorities can be set
    // on it while it is still held at the gate.
    std::unique_lock<std::mutex> guard(t->lock);
    t->changed.wait(guard, [&t] { return t->started; });
    return t;
}

bool releaseGate(NativeThread& thread)
{
    {
        std::lock_guard<std::mutex> guard(thread.lock);
        // Only the call that actually opens the gate returns true; a second release, or one after
        // a cancel, returns false.
        if (thread.gate != NativeThread::Gate::Closed)
            return false;
        thread.gate = NativeThread::Gate::Open;
    }
    thread.changed.notify_all();
    return true;
}

void cancelGate(NativeThread& thread)
{
    {
        std::lock_guard<std::mutex> guard(thread.lock);
        if (thread.gate != NativeThread::Gate::Closed)
            return;
        // The held thread wakes, skips its body and still sets finished, so waitFinished also
        // completes for a cancelled thread.
        thread.gate = NativeThread::Gate::Cancelled;
    }
    thread.changed.notify_all();
}

bool hasFinished(const NativeThread& thread)
{
    std::lock_guard<std::mutex> guard(const_cast<NativeThread&>(thread).lock);
    return thread.finished;
}

namespace {

// Waits on `cv` until `done` holds, by the rule of every wait (see the header).
template <class Done>
bool waitUntilDone(std::condition_variable& cv, std::unique_lock<std::mutex>& guard,
    std::chrono::milliseconds timeout, Done done)
{
    // Testing the condition before the timeout makes a zero timeout a plain poll that still
    // succeeds when the condition already holds. The caller must hold the lock, and holds it again
    // on return.
    if (done())
        return true;
    if (timeout <= std::chrono::milliseconds::zero())
        return false;
    if (timeout == kNoTimeLimit) {
        cv.wait(guard, done);
        return true;
    }
    // Returns the condition's value at the deadline, so a change that arrives just as time runs
    // out still counts as success.
    return cv.wait_for(guard, timeout, done);
}

} // namespace

bool waitFinished(NativeThread& thread, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(thread.lock);
    return waitUntilDone(thread.changed, guard, timeout, [&thread] { return thread.finished; });
}

void Event::set()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        set_ = true;
    }
    // A manual-reset event stays set and lets every waiter through; otherwise one waiter consumes
    // the signal, so waking one is enough.
    if (manualReset_)
        changed_.notify_all();
    else
        changed_.notify_one();
}

bool Event::trySet()
{
    {
        // Never blocks: if the lock is held elsewhere, it returns false and leaves the event
        // unchanged, so the caller must retry or give up.
        std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
        if (!guard.owns_lock())
            return false;
        set_ = true;
    }
    if (manualReset_)
        changed_.notify_all();
    else
        changed_.notify_one();
    return true;
}

void Event::reset()
{
    std::lock_guard<std::mutex> guard(lock_);
    set_ = false;
}

bool Event::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock_);
    if (!waitUntilDone(changed_, guard, timeout, [this] { return set_; }))
        return false;
    // Cleared under the same lock that saw it set, so one signal releases exactly one waiter. Two
    // set() calls before any wait count as one signal.
    if (!manualReset_)
        set_ = false;
    return true;
}

uint32_t nativeThreadId(const NativeThread& thread)
{
    std::lock_guard<std::mutex> guard(const_cast<NativeThread&>(thread).lock);
    return thread.tid;
}

bool isCurrentThread(const NativeThread& thread)
{
    // Needs no lock: the handle is written during creation, before the record is handed out, and
    // does not change afterwards.
    return ::pthread_equal(thread.handle, ::pthread_self()) != 0;
}

bool applyThreadPriority(NativeThread& thread, int windowsPriority)
{
    std::lock_guard<std::mutex> guard(thread.lock);
    // The kernel may reuse the id once a thread has ended. Holding the lock across the call stops
    // the thread from passing its finished step, so the id still belongs to it.
    if (thread.finished)
        return false;
    return applyPolicy(thread.tid, windowsPriority);
}

bool applyCurrentThreadPriority(int windowsPriority)
{
    return applyPolicy(currentThreadId(), windowsPriority);
}

bool applyThreadPriorityById(uint32_t threadId, int windowsPriority)
{
    // Id 0 is refused because the scheduling calls take it to mean the calling thread.
    return threadId != 0 && applyPolicy(threadId, windowsPriority);
}

uint32_t currentThreadId()
{
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

} // namespace oslayer
