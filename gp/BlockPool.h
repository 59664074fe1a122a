#pragma once
// Pools of fixed-size items carved from large blocks.
//
// Small records that are made and freed often (mutex records, region nodes)
// cost no heap call each: items come from blocks that double in size as the
// pool fills (capped by a byte limit), an empty block goes back to the heap at
// once (except the oldest), and freeing finds an item's block in constant time
// through the word stored in front of the item.
//
// Block layout: a header of seven pointer-sized words (previous/next in the list
// of all blocks, previous/next in the list of blocks with free items, first free
// slot, items in use, slot count), then the slots. Each slot starts with a prefix
// that links to the next free slot while the item is free and holds the block's
// address while it is in use. The sizes the pool reports (stride, header and
// prefix sizes) are those of the 32-bit layout the pool was designed with; in
// memory the header and prefix are widened to hold 64-bit pointers, and items
// are aligned to at least 8 bytes (32 with BlockPoolAlign32).
//
// BlockPool takes no lock. Users of a LockedBlockPool hold its critical section
// around every allocate() and free() (PoolLock does that).

#include <cstddef>
#include <cstdint>
#include <pthread.h>

/// Pool flags.
enum : uint32_t {
    BlockPoolOneBlock = 1u, ///< never more than the first block
    BlockPoolAlign32 = 4u, ///< items start on 32-byte boundaries
};

/// A re-entrant lock with an initialised flag.
class CriticalSection {
public:
    CriticalSection() = default;
    ~CriticalSection() { destroy(); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    bool init();
    void destroy();
    void enter();
    void leave();
    bool tryEnter();
    bool isInitialised() const { return initialised_; }

private:
    pthread_mutex_t mutex_{};
    bool initialised_ = false;
};

class BlockPool {
public:
    BlockPool() = default;
    virtual ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    /// Sets the pool up and adds the first block. A byte limit of 0 or less means
    /// 0x10000000. A second call on an initialised pool does nothing. Returns true.
    bool init(uint32_t itemSize, uint32_t firstCount, int32_t byteLimit, uint32_t flags);
    /// An item; throws std::bad_alloc ("bad allocation") when no block can be added.
    void* allocate();
    /// Gives an item back (null is ignored). It must come from this pool.
    void free(void* item);
    /// Frees every block; the pool is no longer initialised.
    void release();

    bool isInitialised() const { return initialised_; }
    uint32_t itemSize() const { return itemSize_; }
    uint32_t stride() const { return stride_; }
    uint32_t nextBlockCount() const { return nextCount_; }
    uint32_t largestBlockCount() const { return largestCount_; }
    uint32_t maximumBlockCount() const { return maxCount_; }
    uint32_t headerSize() const { return headerSize_; }
    uint32_t prefixSize() const { return prefixSize_; }
    uint32_t flags() const { return flags_; }
    /// Bytes of all blocks held now.
    uint64_t totalBytes() const { return totalBytes_; }
    /// Number of blocks held now, and the slot count of the i-th (oldest first; 0 when out of range).
    uint32_t blockCount() const;
    uint32_t blockSlots(uint32_t index) const;
    /// Items in use over all blocks.
    uint64_t itemsInUse() const;

protected:
    virtual void* allocateBlock(std::size_t bytes) = 0;
    virtual void freeBlock(void* block) = 0;

private:
    struct Block;
    Block* grow();
    void unlinkAll(Block* b);
    void unlinkFree(Block* b);
    void appendFree(Block* b);

    uint32_t itemSize_ = 0;
    uint32_t stride_ = 0;
    uint32_t nextCount_ = 0;
    uint32_t largestCount_ = 0;
    uint32_t maxCount_ = 0;
    uint64_t totalBytes_ = 0;
    uint32_t headerSize_ = 0;
    uint32_t prefixSize_ = 0;
    uint32_t flags_ = 0;
    bool initialised_ = false;
    // What the slots really take in memory (64-bit prefix and header).
    std::size_t slotBytes_ = 0;
    std::size_t prefixBytes_ = 0;
    std::size_t headerBytes_ = 0;
    Block* firstAll_ = nullptr;
    Block* lastAll_ = nullptr;
    Block* firstFree_ = nullptr;
    Block* lastFree_ = nullptr;
};

/// A pool on the general heap.
class HeapBlockPool : public BlockPool {
public:
    ~HeapBlockPool() override;

protected:
    void* allocateBlock(std::size_t bytes) override;
    void freeBlock(void* block) override;
};

/// A heap pool with a critical section that its users hold around every call.
class LockedBlockPool : public HeapBlockPool {
public:
    /// Initialises the critical section, then the pool.
    bool init(uint32_t itemSize, uint32_t firstCount, int32_t byteLimit, uint32_t flags);
    /// Releases the pool, then deletes the critical section.
    void exit();
    CriticalSection& lock() { return section_; }

private:
    CriticalSection section_;
};

/// Holds a pool's critical section for a scope (released also when an exception passes).
class PoolLock {
public:
    explicit PoolLock(LockedBlockPool& pool)
        : section_(pool.lock())
    {
        section_.enter();
    }
    ~PoolLock() { section_.leave(); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    CriticalSection& section_;
};
