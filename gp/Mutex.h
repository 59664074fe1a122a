#pragma once
// Mutexes whose records come from one process-wide pool.
//
// A Mutex is a re-entrant lock (the owning thread may lock it again; each lock
// needs its unlock). It holds nothing until create() and again after destroy();
// the destructor does not destroy it (the owner calls destroy() first).
// create() and destroy() serialise on the record pool's own lock; lock(),
// unlock() and tryLock() may be called from any thread. The audio thread uses
// tryLock() only and treats failure as "skip this block".
//
// The pool exists from gpInit (gpMutexPoolInit) to gpExit (gpMutexPoolExit).
// A create() before gpInit sets the pool up on demand.

#include <cstdint>

struct MutexRecord;

class Mutex {
public:
    Mutex() = default;
    ~Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    /// Takes and initialises a record when the mutex has none; true when it has one.
    bool create();
    /// Returns the record to the pool; nothing when there is none.
    void destroy();
    /// Enters the lock (blocking; re-entrant).
    void lock();
    /// Leaves the lock.
    void unlock();
    /// Enters the lock when that is possible without waiting.
    bool tryLock();

    bool isCreated() const { return record_ != nullptr; }
    MutexRecord* record() const { return record_; }

private:
    MutexRecord* record_ = nullptr;
};

/// Holds a Mutex for a scope; releases it also when an exception passes.
class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex)
        : mutex_(mutex)
    {
        mutex_.lock();
    }
    ~MutexGuard() { mutex_.unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex_;
};

/// Sets up the mutex record pool (blocks of 40, 80, 160, 320, then 640 records).
bool gpMutexPoolInit();
/// Releases the pool and every record in it.
void gpMutexPoolExit();
