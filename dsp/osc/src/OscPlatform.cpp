#include "dsp/osc/OscPlatform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace OSC {

uint64_t stopwatchNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * kStopwatchFrequency + uint64_t(ts.tv_nsec) / 100u;
}

void debugPrint(const char* format, ...)
{
    static const bool enabled = std::getenv("ZORVIK_OSC_TRACE") != nullptr;
    if (!enabled)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fputs(text, stderr);
}

} // namespace OSC
