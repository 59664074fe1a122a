/*
 * Answers whether the system is Linux 3.2 or newer, unless a forced answer is set, which then
 * replaces the check.
 */
#include "oslayer/OsSupport.h"

#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace oslayer {

namespace {
// -1: ask the system; 0 or 1: forced by a test.
std::atomic<int> gOverride{-1};
} // namespace

bool isSupportedSystem()
{
    const int forced = gOverride.load(std::memory_order_relaxed);
    if (forced >= 0)
        return forced == 1;
    utsname info{};
    if (uname(&info) != 0 || std::strcmp(info.sysname, "Linux") != 0)
        return false;
    int major = 0, minor = 0;
    // Only the leading numbers count: "5.15.0-generic" gives 5 and 15. Compared as numbers, 3.10
    // passes and 3.1 does not.
    if (std::sscanf(info.release, "%d.%d", &major, &minor) != 2)
        return false;
    return major > 3 || (major == 3 && minor >= 2);
}

void setSupportedSystemOverride(std::optional<bool> answer)
{
    gOverride.store(answer ? (*answer ? 1 : 0) : -1, std::memory_order_relaxed);
}

} // namespace oslayer
