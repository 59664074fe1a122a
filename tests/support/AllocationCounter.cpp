#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

// Per thread: a path counts what it allocates itself, not what another
// thread (a main thread editing beside an audio thread) does meanwhile.
thread_local bool tCounting = false;
thread_local uint64_t tAllocations = 0;

void* countedAllocation(std::size_t size) noexcept
{
    if (tCounting)
        ++tAllocations;
    return std::malloc(size ? size : 1);
}

} // namespace

namespace testsupport {

void startCountingAllocations()
{
    tAllocations = 0;
    tCounting = true;
}

uint64_t stopCountingAllocations()
{
    tCounting = false;
    const uint64_t n = tAllocations;
    tAllocations = 0;
    return n;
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
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
