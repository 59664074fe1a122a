#include "support/AllocationCounter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// The engine heap lives in a library that not every counting program links:
// its per-thread block count is referenced weakly and read only when present.
namespace zorvik {
std::uint64_t engineHeapBlocksTakenOnThisThread() noexcept __attribute__((weak));
}

// The real allocator behind the linker's --wrap of the malloc family.
extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t n, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
int __real_posix_memalign(void** p, std::size_t alignment, std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
}

namespace {

// Per thread: a path counts what it allocates itself, not what another
// thread (a main thread editing beside an audio thread) does meanwhile.
thread_local bool tCounting = false;
thread_local uint64_t tNew = 0;
thread_local uint64_t tMalloc = 0;
thread_local uint64_t tHeapAtStart = 0;
thread_local testsupport::AllocationCounts tLast;
thread_local std::size_t tRefusedSize = 0;
std::atomic<bool> gMallocWrapped{false};

uint64_t engineHeapBlocks()
{
    return zorvik::engineHeapBlocksTakenOnThisThread ? zorvik::engineHeapBlocksTakenOnThisThread() : 0;
}

// operator new takes its memory from the real malloc, so it counts once.
void* countedAllocation(std::size_t size) noexcept
{
    if (tCounting)
        ++tNew;
    return __real_malloc(size ? size : 1);
}

} // namespace

extern "C" {
void* __wrap_malloc(std::size_t size)
{
    gMallocWrapped.store(true, std::memory_order_relaxed);
    if (tCounting)
        ++tMalloc;
    return __real_malloc(size);
}
void* __wrap_calloc(std::size_t n, std::size_t size)
{
    if (tCounting)
        ++tMalloc;
    return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, std::size_t size)
{
    if (tCounting)
        ++tMalloc;
    return __real_realloc(p, size);
}
int __wrap_posix_memalign(void** p, std::size_t alignment, std::size_t size)
{
    if (tCounting)
        ++tMalloc;
    return __real_posix_memalign(p, alignment, size);
}
void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size)
{
    if (tCounting)
        ++tMalloc;
    return __real_aligned_alloc(alignment, size);
}
}

namespace testsupport {

void startCountingAllocations()
{
    tNew = 0;
    tMalloc = 0;
    tHeapAtStart = engineHeapBlocks();
    tCounting = true;
}

uint64_t stopCountingAllocations()
{
    tCounting = false;
    tLast = AllocationCounts{tNew, tMalloc, engineHeapBlocks() - tHeapAtStart};
    tNew = 0;
    tMalloc = 0;
    return tLast.total();
}

AllocationCounts lastAllocationCounts()
{
    return tLast;
}

bool countsMallocFamily()
{
    // This file's own call goes through the wrap when the program has it
    // (kept through a volatile, or the pair could be optimised away).
    void* volatile probe = std::malloc(1);
    std::free(probe);
    return gMallocWrapped.load(std::memory_order_relaxed);
}

void refuseNothrowAllocationsOf(std::size_t size)
{
    tRefusedSize = size;
}

} // namespace testsupport

// Every plain and array form takes its memory from malloc, so free is the
// matching release for all of them.
void* operator new(std::size_t size)
{
    if (void* p = countedAllocation(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = countedAllocation(size))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return size != 0 && size == tRefusedSize ? nullptr : countedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return size != 0 && size == tRefusedSize ? nullptr : countedAllocation(size);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
