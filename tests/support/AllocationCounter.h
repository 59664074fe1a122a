#pragma once
// Counts the allocations made through operator new while counting is on, so a
// test or benchmark can show that a real-time path allocates nothing.
//
// Link tests/support/AllocationCounter.cpp into the program (it replaces the
// global operator new and delete; every form takes its memory from malloc).
#include <cstdint>

namespace testsupport {

/// Starts counting from zero.
void startCountingAllocations();

/// Stops counting and returns how many allocations were made since the start.
uint64_t stopCountingAllocations();

} // namespace testsupport
