/*
 * Gives monotonic time in ticks and a sleep. One atomic pointer shared by the process chooses the
 * tick source: null means the system clock. The sleep does not consult that source.
 */
#include "oslayer/Clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sched.h>

namespace oslayer {
namespace {

std::atomic<TickSource> g_source{nullptr};

uint64_t systemTicks()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kTicksPerSecond + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

} // namespace

uint64_t monotonicTicks()
{
    const TickSource source = g_source.load(std::memory_order_acquire);
    return source ? source() : systemTicks();
}

void setTickSource(TickSource source)
{
    g_source.store(source, std::memory_order_release);
}

void sleepMilliseconds(uint32_t milliseconds)
{
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    ts.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1'000'000L;
    // A signal ends the call early with EINTR and the unslept time written back to ts, so the loop
    // sleeps only the remainder.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) { }
}

} // namespace oslayer
