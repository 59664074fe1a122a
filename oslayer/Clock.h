#pragma once
// Monotonic time for the whole program.
//
// Ticks count CLOCK_MONOTONIC in units of 100 ns (10 MHz), so that the 32-bit
// difference of two tick counts covers 429 s before it wraps. The tick source
// can be replaced for tests; every thread may call these functions.

#include <cstdint>

namespace oslayer {

/// Ticks per second of monotonicTicks().
constexpr uint64_t kTicksPerSecond = 10'000'000;

/// The current monotonic time in 100 ns ticks.
uint64_t monotonicTicks();

/// A replacement clock for tests: returns ticks like monotonicTicks().
using TickSource = uint64_t (*)();

/// Installs a tick source; null restores the monotonic clock. Set it before
/// other threads read the clock.
void setTickSource(TickSource source);

/// Sleeps the calling thread for at least `milliseconds` (0 yields).
void sleepMilliseconds(uint32_t milliseconds);

} // namespace oslayer
