#pragma once
// High-resolution time stamps.
//
// Counts are ticks of the monotonic clock at 10 MHz (oslayer/Clock.h), so a
// 32-bit difference of two counts covers 429 s before it wraps. A Stopwatch
// belongs to one thread; now() and frequency() may be called from any thread,
// the audio and network threads included (no lock, no allocation).

#include <cstdint>

class Stopwatch {
public:
    /// Start and stop set to 0.
    void reset() { startCount_ = stopCount_ = 0; }
    /// Stores the current count as start and returns it.
    int64_t start();
    /// Stores the current count as stop and returns it.
    int64_t stop();

    int64_t startCount() const { return startCount_; }
    int64_t stopCount() const { return stopCount_; }
    /// stop - start in ticks.
    int64_t elapsedTicks() const { return stopCount_ - startCount_; }

    /// The current count.
    static int64_t now();
    /// Ticks per second (low 32 bits): 10,000,000.
    static uint32_t frequency();
    /// The low 32 bits of later - earlier.
    static uint32_t ticksBetween(int64_t earlier, int64_t later);
    /// later - earlier, 64-bit.
    static int64_t ticksBetween64(int64_t earlier, int64_t later);

private:
    int64_t startCount_ = 0;
    int64_t stopCount_ = 0;
};
