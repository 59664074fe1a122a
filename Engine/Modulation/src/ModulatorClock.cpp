/*
 * Supplies a millisecond tick count, taken from an installed source function or, while none is
 * set, from the system's monotonic clock.
 */
#include "Engine/Modulation/ModulatorClock.h"

#include <atomic>
#include <ctime>

namespace zorvik {

namespace {

std::uint32_t monotonicMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms
        = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    // Wraps to 0 after 4294967296 ms, about 49.7 days, so ticks compare correctly only by unsigned
    // difference.
    return static_cast<std::uint32_t>(ms);
}

std::atomic<ModulatorTickSource> gSource{nullptr};
static_assert(std::atomic<ModulatorTickSource>::is_always_lock_free);

} // namespace

std::uint32_t modulatorTickCount() noexcept
{
    // Loaded once, so the pointer tested is the pointer called.
    const ModulatorTickSource s = gSource.load(std::memory_order_acquire);
    return s ? s() : monotonicMilliseconds();
}

void setModulatorTickSource(ModulatorTickSource source) noexcept
{
    gSource.store(source, std::memory_order_release);
}

} // namespace zorvik
