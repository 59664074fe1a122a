/*
 * Reads the platform's monotonic tick counter, keeps the latest start and stop readings, and turns
 * two readings into an elapsed tick count.
 */
#include "gp/Stopwatch.h"

#include "oslayer/Clock.h"

int64_t Stopwatch::start()
{
    startCount_ = now();
    return startCount_;
}

int64_t Stopwatch::stop()
{
    stopCount_ = now();
    return stopCount_;
}

int64_t Stopwatch::now()
{
    return static_cast<int64_t>(oslayer::monotonicTicks());
}

uint32_t Stopwatch::frequency()
{
    return static_cast<uint32_t>(oslayer::kTicksPerSecond);
}

uint32_t Stopwatch::ticksBetween(int64_t earlier, int64_t later)
{
    // Unsigned subtraction wraps, and only the low 32 bits are kept: a gap of 2^32 + 5 ticks gives
    // 5.
    return static_cast<uint32_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
}

int64_t Stopwatch::ticksBetween64(int64_t earlier, int64_t later)
{
    return static_cast<int64_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
}
