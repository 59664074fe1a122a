/*
 * Hands out fixed-size items carved from larger blocks. init() works out the slot layout and asks
 * grow() for a first block; allocate() takes a slot from the first block with room, or calls
 * grow() when there is none, and free() finds the owning block through a pointer stored in front
 * of the item. Blocks sit on a list of all blocks and, while they have a free slot, on a second
 * list. The heap pool supplies the memory and the locked pool owns a recursive mutex.
 */
#include "gp/BlockPool.h"

#include <new>

// A second call keeps the live mutex. The mutex is recursive, so a thread that holds it may enter
// again and must leave as many times.
bool CriticalSection::init()
{
    if (initialised_)
        return true;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const bool ok = pthread_mutex_init(&mutex_, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    initialised_ = ok;
    return ok;
}

void CriticalSection::destroy()
{
    if (!initialised_)
        return;
    pthread_mutex_destroy(&mutex_);
    initialised_ = false;
}

void CriticalSection::enter()
{
    pthread_mutex_lock(&mutex_);
}

void CriticalSection::leave()
{
    pthread_mutex_unlock(&mutex_);
}

bool CriticalSection::tryEnter()
{
    return pthread_mutex_trylock(&mutex_) == 0;
}

// Header at the start of each block's memory. The All links chain the blocks in creation order;
// the Free links are used just while the block has a free slot. inUse runs from 0 to count, and
// freeSlot is null when the two are equal.
struct BlockPool::Block {
    Block* prevAll;
    Block* nextAll;
    Block* prevFree;
    Block* nextFree;
    unsigned char* freeSlot;
    uint32_t inUse;
    uint32_t count;
    std::size_t bytes;
};

namespace {

constexpr uint32_t kDefaultByteLimit = 0x10000000u;

std::size_t roundUp(std::size_t v, std::size_t to)
{
    return (v + to - 1) / to * to;
}

// The pool's allocation failure, with the text callers have always seen.
class PoolExhausted : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "bad allocation"; }
};

// A free slot's first bytes hold the next free slot; allocate() overwrites them with the owning
// block.
unsigned char*& slotLink(unsigned char* slot)
{
    return *reinterpret_cast<unsigned char**>(slot);
}

} // namespace

BlockPool::~BlockPool() = default;

bool BlockPool::init(uint32_t itemSize, uint32_t firstCount, int32_t byteLimit, uint32_t flags)
{
    if (initialised_)
        return true;
    flags_ = flags;
    const bool align = (flags & BlockPoolAlign32) != 0;
    headerSize_ = align ? 32 : 28;
    prefixSize_ = align ? 32 : 4;
    uint64_t raw = static_cast<uint64_t>(itemSize) + prefixSize_;
    if (raw < 4)
        raw = 4;
    stride_ = static_cast<uint32_t>(roundUp(raw, align ? 32 : 4));
    const uint32_t limit = byteLimit <= 0 ? kDefaultByteLimit : static_cast<uint32_t>(byteLimit);
    // Caps the doubling in grow(), not the first block. With 12-byte items, no alignment and a
    // limit of 1600, raw is 16 and maxCount_ is 100.
    maxCount_ = static_cast<uint32_t>(limit / raw);
    if (maxCount_ < 1)
        maxCount_ = 1;
    itemSize_ = itemSize;
    totalBytes_ = 0;
    nextCount_ = largestCount_ = firstCount < 1 ? 1 : firstCount;
    // In memory the prefix holds a pointer and items keep at least 8-byte alignment.
    prefixBytes_ = align ? 32 : sizeof(void*);
    slotBytes_ = roundUp(static_cast<std::size_t>(itemSize) + prefixBytes_, align ? 32 : 8);
    headerBytes_ = roundUp(sizeof(Block), align ? 32 : 16);
    firstAll_ = lastAll_ = firstFree_ = lastFree_ = nullptr;
    // A failure here is not reported: allocate() finds no block with room and tries grow() again.
    grow();
    initialised_ = true;
    return true;
}

BlockPool::Block* BlockPool::grow()
{
    if ((flags_ & BlockPoolOneBlock) && firstAll_)
        return nullptr;
    const bool align = (flags_ & BlockPoolAlign32) != 0;
    const uint32_t count = nextCount_;
    // The extra 31 bytes leave room to move the first slot up to a 32-byte boundary.
    const std::size_t bytes = slotBytes_ * count + headerBytes_ + (align ? 31 : 0);
    void* memory = nullptr;
    try {
        memory = allocateBlock(bytes);
    } catch (const std::bad_alloc&) {
        memory = nullptr;
    }
    if (!memory)
        return nullptr;
    Block* b = static_cast<Block*>(memory);
    b->freeSlot = nullptr;
    b->inUse = 0;
    b->count = count;
    b->bytes = bytes;
    totalBytes_ += bytes;
    b->prevAll = lastAll_;
    b->nextAll = nullptr;
    if (lastAll_)
        lastAll_->nextAll = b;
    else
        firstAll_ = b;
    lastAll_ = b;
    b->prevFree = b->nextFree = nullptr;
    appendFree(b);
    unsigned char* first = static_cast<unsigned char*>(memory) + headerBytes_;
    if (align)
        first = reinterpret_cast<unsigned char*>(roundUp(reinterpret_cast<std::uintptr_t>(first), 32));
    // The last slot comes first in the free list.
    for (uint32_t i = 0; i < count; ++i)
        slotLink(first + slotBytes_ * i) = i == 0 ? nullptr : first + slotBytes_ * (i - 1);
    b->freeSlot = first + slotBytes_ * (count - 1);
    if (count > largestCount_)
        largestCount_ = count;
    // Block sizes double up to maxCount_: a first count of 16 gives blocks of 16, 32 and 64.
    if (nextCount_ >= largestCount_) {
        const uint64_t doubled = static_cast<uint64_t>(nextCount_) * 2;
        nextCount_ = doubled > maxCount_ ? maxCount_ : static_cast<uint32_t>(doubled);
    }
    return b;
}

void BlockPool::appendFree(Block* b)
{
    b->nextFree = nullptr;
    b->prevFree = lastFree_;
    if (lastFree_)
        lastFree_->nextFree = b;
    else
        firstFree_ = b;
    lastFree_ = b;
}

void BlockPool::unlinkFree(Block* b)
{
    if (b->prevFree)
        b->prevFree->nextFree = b->nextFree;
    else
        firstFree_ = b->nextFree;
    if (b->nextFree)
        b->nextFree->prevFree = b->prevFree;
    else
        lastFree_ = b->prevFree;
    b->prevFree = b->nextFree = nullptr;
}

void BlockPool::unlinkAll(Block* b)
{
    if (b->prevAll)
        b->prevAll->nextAll = b->nextAll;
    else
        firstAll_ = b->nextAll;
    if (b->nextAll)
        b->nextAll->prevAll = b->prevAll;
    else
        lastAll_ = b->prevAll;
    b->prevAll = b->nextAll = nullptr;
}

void* BlockPool::allocate()
{
    Block* b = firstFree_;
    if (!b) {
        b = initialised_ ? grow() : nullptr;
        if (!b)
            throw PoolExhausted();
    }
    unsigned char* slot = b->freeSlot;
    b->freeSlot = slotLink(slot);
    *reinterpret_cast<Block**>(slot) = b;
    if (++b->inUse == b->count)
        unlinkFree(b);
    return slot + prefixBytes_;
}

void BlockPool::free(void* item)
{
    if (!item)
        return;
    unsigned char* slot = static_cast<unsigned char*>(item) - prefixBytes_;
    // Must be read before the free-list link overwrites the same bytes.
    Block* b = *reinterpret_cast<Block**>(slot);
    const bool wasFull = b->inUse == b->count;
    slotLink(slot) = b->freeSlot;
    b->freeSlot = slot;
    // A full block is off the free list. It has to be back on it before unlinkFree() below can
    // run, which matters for a one-slot block that goes from full to empty in one call.
    if (wasFull)
        appendFree(b);
    if (--b->inUse > 0)
        return;
    // The first block stays even when empty, so a small pool that drains and refills does not
    // allocate again.
    if (b == firstAll_)
        return;
    totalBytes_ -= b->bytes;
    // When a block of the largest size goes, the next one repeats that size: after 16 and 32,
    // freeing the 32 brings nextCount_ from 64 back to 32.
    if (largestCount_ <= b->count)
        nextCount_ = largestCount_;
    unlinkFree(b);
    unlinkAll(b);
    freeBlock(b);
}

// Frees blocks whether or not items are still in use, so pointers from allocate() are dead
// afterwards. init() may then be called again.
void BlockPool::release()
{
    if (!initialised_)
        return;
    while (Block* b = firstAll_) {
        unlinkAll(b);
        freeBlock(b);
    }
    firstFree_ = lastFree_ = nullptr;
    totalBytes_ = 0;
    initialised_ = false;
}

uint32_t BlockPool::blockCount() const
{
    uint32_t n = 0;
    for (Block* b = firstAll_; b; b = b->nextAll)
        ++n;
    return n;
}

uint32_t BlockPool::blockSlots(uint32_t index) const
{
    Block* b = firstAll_;
    for (uint32_t i = 0; b && i < index; ++i)
        b = b->nextAll;
    return b ? b->count : 0;
}

uint64_t BlockPool::itemsInUse() const
{
    uint64_t n = 0;
    for (Block* b = firstAll_; b; b = b->nextAll)
        n += b->inUse;
    return n;
}

// Released here because the base destructor frees nothing and could no longer reach this class's
// freeBlock().
HeapBlockPool::~HeapBlockPool()
{
    release();
}

void* HeapBlockPool::allocateBlock(std::size_t bytes)
{
    return ::operator new(bytes, std::nothrow);
}

void HeapBlockPool::freeBlock(void* block)
{
    ::operator delete(block);
}

bool LockedBlockPool::init(uint32_t itemSize, uint32_t firstCount, int32_t byteLimit, uint32_t flags)
{
    if (!section_.init())
        return false;
    if (!BlockPool::init(itemSize, firstCount, byteLimit, flags)) {
        section_.destroy();
        return false;
    }
    return true;
}

void LockedBlockPool::exit()
{
    release();
    section_.destroy();
}
