/*
 * Checks a pool of fixed-size items that takes memory in growing blocks, and the mutexes whose
 * records come from such a pool. The pool tests set a size, a first block count, a byte limit and
 * flags, then allocate and free in chosen orders and compare the list of block sizes. That list
 * shows when the pool grows, which blocks it gives back and which one it keeps. The mutex tests
 * cover creation, re-entrant locking and exclusion between threads.
 */
#include "gp/BlockPool.h"
#include "gp/Mutex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

// Slots per block, oldest block first, so one comparison shows both the growth and which blocks
// remain.
std::vector<uint32_t> blockSizes(const BlockPool& pool)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < pool.blockCount(); ++i)
        out.push_back(pool.blockSlots(i));
    return out;
}

TEST(BlockPool, GrowthStrideAndLimit)
{
    HeapBlockPool pool;
    // Items of 28 bytes, 40 in the first block, at most 20480 bytes of items per block. With the
    // 4-byte prefix an item takes 32 bytes, so a block holds up to 20480 / 32 = 640 items and the
    // doubling from 40 stops there.
    ASSERT_TRUE(pool.init(28, 40, 20480, 0));
    EXPECT_EQ(pool.stride(), 32u);
    EXPECT_EQ(pool.maximumBlockCount(), 640u);
    EXPECT_EQ(pool.headerSize(), 28u);
    EXPECT_EQ(pool.prefixSize(), 4u);
    std::vector<void*> items;
    for (int i = 0; i < 40 + 80 + 160 + 320 + 640 + 640; ++i)
        items.push_back(pool.allocate());
    EXPECT_EQ(blockSizes(pool), (std::vector<uint32_t>{40, 80, 160, 320, 640, 640}));
    // Every item is usable on its own.
    for (std::size_t i = 0; i < items.size(); ++i)
        std::memset(items[i], static_cast<int>(i & 0xFF), 28);
    // All items are filled before any is checked, so items that overlapped would show the value of
    // a later write.
    for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(static_cast<unsigned char*>(items[i])[27], static_cast<unsigned char>(i & 0xFF));
    for (void* p : items)
        pool.free(p);
    // Only the oldest block stays.
    EXPECT_EQ(blockSizes(pool), (std::vector<uint32_t>{40}));
    EXPECT_EQ(pool.itemsInUse(), 0u);
    // A second init does nothing.
    EXPECT_TRUE(pool.init(4, 1, 0, 0));
    EXPECT_EQ(pool.stride(), 32u);
}

TEST(BlockPool, StrideTable)
{
    // The stride is the item plus its prefix, rounded up: 1 + 4 = 5 becomes 8, and with 32-byte
    // alignment 10 + 32 = 42 becomes 64. The largest count divides the limit by the size before
    // rounding, so 100 / 5 = 20 and not 100 / 8 = 12. A limit of zero or less stands for
    // 0x10000000 bytes.
    struct Case {
        uint32_t item;
        uint32_t flags;
        int32_t limit;
        uint32_t stride;
        uint32_t maxCount;
    } const cases[] = {
        {0, 0, 0, 4, 0x10000000u / 4}, {1, 0, 100, 8, 20}, {28, 0, -5, 32, 0x10000000u / 32},
        {10, BlockPoolAlign32, 0, 64, 0x10000000u / 42},
        {40, 0, 10, 44, 1}, // a limit below one item still allows one per block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "item " << c.item);
        HeapBlockPool pool;
        pool.init(c.item, 2, c.limit, c.flags);
        EXPECT_EQ(pool.stride(), c.stride);
        EXPECT_EQ(pool.maximumBlockCount(), c.maxCount);
        void* p = pool.allocate();
        EXPECT_NE(p, nullptr);
        pool.free(p);
    }
}

TEST(BlockPool, EmptyBlocksGoBackAndTheLargestSizeReturns)
{
    HeapBlockPool pool;
    pool.init(16, 4, 0, 0);
    std::vector<void*> first, second, third;
    for (int i = 0; i < 4; ++i)
        first.push_back(pool.allocate());
    for (int i = 0; i < 8; ++i)
        second.push_back(pool.allocate());
    for (int i = 0; i < 16; ++i)
        third.push_back(pool.allocate());
    EXPECT_EQ(blockSizes(pool), (std::vector<uint32_t>{4, 8, 16}));
    // The size for the next block is already doubled, although no block of 32 exists yet.
    EXPECT_EQ(pool.nextBlockCount(), 32u);
    const uint64_t bytesWithThree = pool.totalBytes();
    for (void* p : third)
        pool.free(p);
    EXPECT_EQ(blockSizes(pool), (std::vector<uint32_t>{4, 8}));
    EXPECT_LT(pool.totalBytes(), bytesWithThree);
    // The block of the largest size was returned: the next block has that size again.
    EXPECT_EQ(pool.nextBlockCount(), 16u);
    third.clear();
    // The first two blocks are still full with 12 items, so these 16 need a new block and fill it
    // exactly.
    for (int i = 0; i < 16; ++i)
        third.push_back(pool.allocate());
    EXPECT_EQ(blockSizes(pool), (std::vector<uint32_t>{4, 8, 16}));
    // Freeing the last item of the first block keeps it.
    for (void* p : first)
        pool.free(p);
    EXPECT_EQ(blockSizes(pool), (std::vector<uint32_t>{4, 8, 16}));
    // Freeing null is allowed and changes nothing.
    pool.free(nullptr);
    for (void* p : second)
        pool.free(p);
    for (void* p : third)
        pool.free(p);
    EXPECT_EQ(blockSizes(pool), (std::vector<uint32_t>{4}));
}

TEST(BlockPool, OneBlockOnlyThrowsWhenFull)
{
    HeapBlockPool pool;
    pool.init(8, 3, 0, BlockPoolOneBlock);
    void* a = pool.allocate();
    void* b = pool.allocate();
    void* c = pool.allocate();
    // All three slots of the only block are taken and this flag forbids a second one, so the
    // fourth request must throw.
    try {
        pool.allocate();
        FAIL() << "no exception";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), "bad allocation");
    }
    // The failed request is not counted as an item.
    EXPECT_EQ(pool.itemsInUse(), 3u);
    pool.free(b);
    // The slot of b is the only free one, so the same address must come back; the later free of b
    // releases this new item.
    EXPECT_EQ(pool.allocate(), b); // the pool is unchanged and serves again
    pool.free(a);
    pool.free(b);
    pool.free(c);
}

TEST(BlockPool, AlignedItemsStartOn32Bytes)
{
    HeapBlockPool pool;
    pool.init(20, 5, 0, BlockPoolAlign32);
    EXPECT_EQ(pool.headerSize(), 32u);
    EXPECT_EQ(pool.prefixSize(), 32u);
    std::vector<void*> items;
    // A hundred items need several blocks when the first holds 5, so the alignment is checked in
    // more than one. Header and prefix are 32 bytes each, which keeps items on the boundary.
    for (int i = 0; i < 100; ++i) {
        items.push_back(pool.allocate());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(items.back()) % 32, 0u) << i;
    }
    for (void* p : items)
        pool.free(p);
}

TEST(BlockPool, ReleaseFreesEverything)
{
    HeapBlockPool pool;
    pool.init(8, 2, 0, 0);
    for (int i = 0; i < 10; ++i)
        pool.allocate(); // released below, not one by one
    // Items still in use go with their blocks, so their pointers are dead after this. The pool
    // then counts as uninitialised and allocate throws.
    pool.release();
    EXPECT_FALSE(pool.isInitialised());
    EXPECT_EQ(pool.blockCount(), 0u);
    EXPECT_THROW(pool.allocate(), std::bad_alloc);
}

TEST(MutexPool, RecordsComeFromThePool)
{
    ASSERT_TRUE(gpMutexPoolInit());
    Mutex m;
    EXPECT_FALSE(m.isCreated());
    m.destroy(); // an empty mutex: nothing
    ASSERT_TRUE(m.create());
    MutexRecord* record = m.record();
    // Creating twice succeeds but keeps the first record.
    EXPECT_TRUE(m.create());
    EXPECT_EQ(m.record(), record);
    m.lock();
    m.lock(); // re-entrant
    // The same thread now holds the mutex three times, so it takes three unlocks to let go.
    EXPECT_TRUE(m.tryLock());
    m.unlock();
    m.unlock();
    m.unlock();
    m.destroy();
    EXPECT_FALSE(m.isCreated());
    // Many mutexes at once: the pool grows.
    std::vector<Mutex> many(200);
    for (Mutex& x : many)
        ASSERT_TRUE(x.create());
    // The records belong to the pool, so they are given back before the pool is shut down.
    for (Mutex& x : many)
        x.destroy();
    gpMutexPoolExit();
}

TEST(MutexPool, ExcludesOtherThreads)
{
    Mutex m;
    ASSERT_TRUE(m.create());
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // Without the guard, increments from the four threads could be lost and the total
                // could fall short of 4 * 20000.
                MutexGuard guard(m);
                ++counter;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 80000);
    m.lock();
    // Starts as true, so the check passes only if the other thread really tried and was refused.
    // The owner's own tryLock would succeed, since the mutex is re-entrant.
    bool otherGot = true;
    std::thread([&] { otherGot = m.tryLock(); }).join();
    EXPECT_FALSE(otherGot);
    m.unlock();
    m.destroy();
}

} // namespace
