/*
 * Gives microsecond time from an installed source, or from the monotonic clock when there is none,
 * and sleeps for milliseconds.
 */
#include "dsp/devices/DeviceClock.h"

#include <atomic>
#include <ctime>

static std::atomic<DspClockSource> gClock{nullptr};

uint64_t dspNowUs()
{
    if (DspClockSource s = gClock.load(std::memory_order_acquire))
        return s();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void dspSetClockSource(DspClockSource source)
{
    gClock.store(source, std::memory_order_release);
}

void dspSleepMs(uint32_t ms)
{
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // An interrupted sleep leaves the unslept time in ts for the retry.
    while (nanosleep(&ts, &ts) != 0) { }
}
