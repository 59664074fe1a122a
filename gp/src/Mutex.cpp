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
    // Blocks of 40, 80, 160, 320, then 640 records at most: the byte limit was
    // 20480 for 28-byte records, and a record here is larger, so the limit
    // follows the record size to keep those block sizes.
    constexpr int32_t kMaxRecordsPerBlock = 640;
    const int32_t limit = kMaxRecordsPerBlock * static_cast<int32_t>(sizeof(MutexRecord) + 4);
    return g_recordPool.init(sizeof(MutexRecord), 40, limit, 0);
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
    if (!g_recordPool.isInitialised()) {
        // The pool was released with every record in it.
        record_ = nullptr;
        return;
    }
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
