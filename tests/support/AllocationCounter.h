#pragma once
// Counts the allocations a thread makes through operator new while it counts,
// so a test or benchmark can show that a real-time path allocates nothing.
// Each thread counts for itself: start and stop on the thread that runs the
// path.
//
// Link tests/support/AllocationCounter.cpp into the program (it replaces the
// global operator new and delete; every form takes its memory from malloc).
#include <cstdint>

namespace testsupport {

/// Starts counting from zero on the calling thread.
void startCountingAllocations();

/// Stops counting and returns how many allocations the calling thread made
/// since the start.
uint64_t stopCountingAllocations();

} // namespace testsupport
