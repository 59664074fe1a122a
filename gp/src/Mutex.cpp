#include "gp/Mutex.h"

#include "gp/BlockPool.h"

#include <mutex>

struct MutexRecord {
    CriticalSection section;
};

namespace {

LockedBlockPool g_recordPool;
// Guards setting the pool up on demand and tearing it down.
std::mutex g_poolSetup;

bool ensurePool()
{
    std::lock_guard<std::mutex> guard(g_poolSetup);
    if (g_recordPool.isInitialised())
        return true;
    return g_recordPool.init(sizeof(MutexRecord), 40, 20480, 0);
}

} // namespace

bool gpMutexPoolInit()
{
    return ensurePool();
}

void gpMutexPoolExit()
{
    std::lock_guard<std::mutex> guard(g_poolSetup);
    if (g_recordPool.isInitialised())
        g_recordPool.exit();
}

bool Mutex::create()
{
    if (record_)
        return true;
    if (!ensurePool())
        return false;
    void* memory = nullptr;
    {
        PoolLock lock(g_recordPool);
        memory = g_recordPool.allocate();
    }
    if (!memory)
        return false;
    MutexRecord* record = new (memory) MutexRecord();
    if (!record->section.init()) {
        record->~MutexRecord();
        PoolLock lock(g_recordPool);
        g_recordPool.free(memory);
        return false;
    }
    record_ = record;
    return true;
}

void Mutex::destroy()
{
    if (!record_)
        return;
    record_->section.destroy();
    record_->~MutexRecord();
    {
        PoolLock lock(g_recordPool);
        g_recordPool.free(record_);
    }
    record_ = nullptr;
}

void Mutex::lock()
{
    if (record_)
        record_->section.enter();
}

void Mutex::unlock()
{
    if (record_)
        record_->section.leave();
}

bool Mutex::tryLock()
{
    return record_ && record_->section.tryEnter();
}
