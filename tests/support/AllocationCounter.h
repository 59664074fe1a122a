#pragma once
// Counts the allocations a thread makes while it counts, so a test or
// benchmark can show that a real-time path allocates nothing. Three sources
// are counted: operator new (every form), the malloc family (malloc, calloc,
// realloc, aligned forms) called from our own code, and blocks taken from the
// engine heap. Each thread counts for itself: start and stop on the thread
// that runs the path.
//
// Link tests/support/AllocationCounter.cpp into the program (it replaces the
// global operator new and delete; every form takes its memory from malloc).
// The build wraps the malloc family of a program that links it
// (cmake/Zorvik.cmake), so calls from our static libraries land here too.
#include <cstddef>
#include <cstdint>
#include <ostream>

namespace testsupport {

/// What one counting span saw, by source.
struct AllocationCounts {
    uint64_t operatorNew = 0;
    uint64_t mallocFamily = 0;
    uint64_t engineHeap = 0;
    uint64_t total() const { return operatorNew + mallocFamily + engineHeap; }
};

inline std::ostream& operator<<(std::ostream& os, const AllocationCounts& c)
{
    return os << "new " << c.operatorNew << ", malloc family " << c.mallocFamily << ", engine heap "
              << c.engineHeap;
}

/// Starts counting from zero on the calling thread.
void startCountingAllocations();

/// Stops counting and returns how many allocations the calling thread made
/// since the start, from all three sources together: a zero asserts on every
/// one of them.
uint64_t stopCountingAllocations();

/// The last span's counts by source (after stopCountingAllocations).
AllocationCounts lastAllocationCounts();

/// True when the malloc family of this program is routed through the counter
/// (false in a program linked without the wrap options).
bool countsMallocFamily();

/// Makes the calling thread's nothrow operator new answer null for blocks of
/// exactly `size` bytes, as when memory runs short; 0 ends it.
void refuseNothrowAllocationsOf(std::size_t size);

} // namespace testsupport
